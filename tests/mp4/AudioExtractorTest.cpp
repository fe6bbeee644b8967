// Raw audio extraction from MP4/MOV: ADTS headers (HE-AAC as its AAC-LC core, oversize frames refused),
// AAC and AC-3 streams byte-equal to FFmpeg's own copy from the unit before the movie's start, and the failures: a foreign or PCM input, a
// truncated file, output = input and a full device.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "mp4/MP4AudioExtractor.h"
#include "mp4/MP4RawReader.h"
#include "tests/common/DoneReceiver.h"
#include "tests/common/TestSupport.h"

using namespace vokt::test;

namespace
{

constexpr UINT kDone = WM_APP + 0x79;

using CReceiver = vokt::test::CDoneReceiver<kDone>;

// Extracts to `out`: the completion's wParam, -1 when Open failed.
int Extract(const std::string &input, const std::string &out, CMP4AudioExtractor &x)
{
    if (!x.Open(QString::fromStdString(input)))
        return -1;
    CNewOutputFile file;
    if (!file.Create(QString::fromStdString(out)))
        return -3;
    x.SetOutput(std::move(file));
    CReceiver r;
    if (!x.Start(r.GetSafeHwnd(), kDone) || !r.WaitForDone(60000))
        return -2;
    return int(r.done.front());
}

} // namespace

TEST(MP4AudioExtractor, AdtsHeaders)
{
    struct Case {
        int32_t objectType, frequency, channels, payload;
        bool ok;
        std::array<uint8_t, 7> header;
    };
    const Case cases[] = {
        {2, 3, 2, 371, true, {0xFF, 0xF1, 0x4C, 0x80, 0x2F, 0x5F, 0xFC}},
        // HE-AAC and HE-AAC v2 carry the LC profile and the core rate (24 kHz here).
        {5, 6, 2, 371, true, {0xFF, 0xF1, 0x58, 0x80, 0x2F, 0x5F, 0xFC}},
        {29, 6, 1, 371, true, {0xFF, 0xF1, 0x58, 0x40, 0x2F, 0x5F, 0xFC}},
        {2, 4, 7, 8184, true, {0xFF, 0xF1, 0x51, 0xC3, 0xFF, 0xFF, 0xFC}}, // the largest frame, channel bit 2 set
        {2, 4, 2, 8185, false, {}},                                           // 8192 bytes do not fit 13 bits
        {2, 15, 2, 100, false, {}},                                           // an explicit rate has no index
        {42, 3, 2, 100, false, {}},
    };
    for (const Case &c : cases) {
        std::array<uint8_t, 7> h{};
        EXPECT_EQ(MakeAdtsHeader(c.objectType, c.frequency, c.channels, c.payload, &h), c.ok)
            << c.objectType << " " << c.payload;
        if (c.ok) {
            EXPECT_EQ(h, c.header) << c.objectType << " " << c.payload;
        }
    }
}

TEST(MP4AudioExtractor, StreamsEqualFfmpegsCopy)
{
    const std::string dir = ScratchDir("mp4audio_copy");
    struct Case {
        const char *input, *format, *ext;
        int32_t kind;
    };
    for (const Case &c : {Case{"h264_aac.mp4", "adts", "aac", MP4_AUDIO_AAC}, Case{"ac3.mp4", "ac3", "ac3", MP4_AUDIO_AC3},
                          Case{"faststart.mp4", "adts", "aac", MP4_AUDIO_AAC}}) {
        const std::string input = Media(c.input);
        const std::string ours = dir + "/ours_" + c.input + "." + c.ext;
        const std::string theirs = dir + "/theirs_" + c.input + "." + c.ext;
        CMP4AudioExtractor x;
        ASSERT_EQ(Extract(input, ours, x), 0) << c.input;
        EXPECT_EQ(x.AudioKind(), c.kind);
        EXPECT_EQ(x.Progress(), x.SampleCount());
        int rc = 0;
        RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(input) + " -map 0:a -c copy -f " + c.format + " " +
                       ShellQuoted(theirs),
                   &rc);
        ASSERT_EQ(rc, 0);
        // FFmpeg copies every packet; the movie's sound starts with the one that holds its start, after the
        // last packet that ends by it (AAC's priming), which its decoder needs before it.
        const std::string packets = RunCommand("ffprobe -v error -select_streams a:0 -show_entries "
                                               "packet=pts_time,duration_time,size -of csv=p=0 " + ShellQuoted(input));
        size_t skip = 0, leadIn = 0;
        std::istringstream lines(packets);
        for (std::string line; std::getline(lines, line);) {
            double pts = 0, duration = 0;
            long size = 0;
            if (std::sscanf(line.c_str(), "%lf,%lf,%ld", &pts, &duration, &size) != 3 || pts + duration > 1e-9)
                break;
            skip += leadIn;
            leadIn = size_t(size) + (c.kind == MP4_AUDIO_AAC ? 7 : 0);
        }
        if (std::string(c.input) != "ac3.mp4") {
            EXPECT_GT(leadIn, 0u) << c.input << ": FFmpeg's AAC starts with priming";
        }
        const std::vector<uint8_t> a = FileContents(ours), b = FileContents(theirs);
        ASSERT_LT(skip, b.size());
        EXPECT_TRUE(a == std::vector<uint8_t>(b.begin() + std::ptrdiff_t(skip), b.end()))
            << c.input << " differs from FFmpeg's copy from the unit before the movie's start";
        EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i " + ShellQuoted(ours) + " -f null - 2>&1"), "") << c.input;
    }
}

TEST(MP4AudioExtractor, BadInputAndOutput)
{
    const std::string dir = ScratchDir("mp4audio_bad");
    // No AAC or AC-3 sound: PCM goes through the WAV graph, a file of another kind is refused.
    for (const char *name : {"twos.mov", "plain.mp4", "dv625.dv"}) {
        CMP4AudioExtractor x;
        const bool plain = std::string(name) == "plain.mp4";
        EXPECT_EQ(x.Open(QString::fromStdString(Media(name))), plain) << name;
        if (!plain) {
            EXPECT_NE(x.Stage(), kStageNone) << name;
        }
    }
    // An input that cannot be opened gives the system's reason, not the code of success.
    {
        const std::string folder = dir + "/folder.mp4";
        QDir().mkpath(QString::fromStdString(folder));
        CMP4AudioExtractor x;
        EXPECT_FALSE(x.Open(QString::fromStdString(folder)));
        EXPECT_EQ(x.Stage(), kStageOpen);
        EXPECT_NE(x.LastError(), 0u);
        CMP4AudioExtractor gone;
        EXPECT_FALSE(gone.Open(QString::fromStdString(dir + "/missing.mp4")));
        EXPECT_EQ(gone.Stage(), kStageOpen);
        EXPECT_EQ(gone.LastError(), uint32_t(ERROR_FILE_NOT_FOUND));
    }
    // A movie box that names samples past the end of a truncated file: a read failure, not zeros.
    QFile whole(QString::fromStdString(Media("faststart.mp4")));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    const std::string truncated = dir + "/truncated.mp4";
    {
        QFile f(QString::fromStdString(truncated));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes.left(bytes.size() / 2));
    }
    CMP4AudioExtractor cut;
    ASSERT_EQ(Extract(truncated, dir + "/truncated.aac", cut), 1);
    EXPECT_EQ(cut.Stage(), kStageFormat);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir + "/truncated.aac")));

    // The output is the input.
    const std::string same = dir + "/same.mp4";
    ASSERT_TRUE(QFile::copy(QString::fromStdString(Media("h264_aac.mp4")), QString::fromStdString(same)));
    CMP4AudioExtractor self;
    const int result = Extract(same, same, self);
    EXPECT_TRUE(result == -3 || (result == 1 && self.Stage() == kStageOpen)) << result;
    int rc = 0;
    RunCommand("cmp " + ShellQuoted(same) + " " + ShellQuoted(Media("h264_aac.mp4")), &rc);
    EXPECT_EQ(rc, 0) << "the input was changed";

    if (QFile::exists("/dev/full")) {
        CMP4AudioExtractor full;
        EXPECT_EQ(Extract(Media("h264_aac.mp4"), "/dev/full", full), 1);
        EXPECT_EQ(full.Stage(), kStageWrite);
    }
}

namespace
{

// What ffprobe reads of a movie, in one start: the first audio stream's rate and channels and the first
// presentation times of the first video stream's frames and of the first audio stream's packets (the first
// that does not end by the movie's start, and the last one before it that does) and frames.
struct MovieTimes {
    int rate = 0, channels = 0;
    double picture = 1e9, audioPacket = 1e9, audioFrame = 1e9, audioLeadIn = -1e9;
};

MovieTimes ReadMovieTimes(const std::string &path)
{
    const QJsonObject probe = FfprobeJson("-show_entries stream=index,codec_type,sample_rate,channels:"
                                          "packet=stream_index,pts_time,duration_time:frame=stream_index,pts_time",
                                          path);
    MovieTimes t;
    int video = -1, audio = -1;
    for (const QJsonValue &v : probe["streams"].toArray()) {
        const QJsonObject st = v.toObject();
        const QString type = st["codec_type"].toString();
        if (type == "video" && video < 0) video = st["index"].toInt();
        if (type == "audio" && audio < 0) {
            audio = st["index"].toInt();
            t.rate = st["sample_rate"].toString().toInt();
            t.channels = st["channels"].toInt();
        }
    }
    for (const QJsonValue &v : probe["packets_and_frames"].toArray()) {
        const QJsonObject e = v.toObject();
        bool ok = false;
        const double pts = e["pts_time"].toString().toDouble(&ok);
        if (!ok) continue;
        const int index = e["stream_index"].toInt(-1);
        const bool frame = e["type"].toString() == "frame";
        // A packet that ends by the movie's start (AAC's priming) is not the movie's sound.
        if (!frame && pts + e["duration_time"].toString().toDouble() <= 1e-9) {
            if (index == audio) t.audioLeadIn = std::max(t.audioLeadIn, pts);
            continue;
        }
        double *first = frame && index == video ? &t.picture
                        : index == audio        ? (frame ? &t.audioFrame : &t.audioPacket)
                                                : nullptr;
        if (first) *first = std::min(*first, pts);
    }
    return t;
}

} // namespace

// The extracted stream decodes to the samples ffmpeg decodes from the movie itself, from the time of the
// first picture on, sample for sample (AAC keeps the priming unit before the movie's start for its decoder):
// nothing missing, nothing doubled, nothing reordered, whatever the codec, rate and channels, and when the
// pictures start after the sound.
TEST(MP4AudioExtractor, DecodesToFfmpegsSamplesFromTheFirstPicture)
{
    const std::string dir = ScratchDir("mp4audio_samples");
    struct Case {
        const char *name, *audio, *video, *ext;
    };
    const Case cases[] = {
        {"aac48", "-c:a aac -b:a 128k -ar 48000 -ac 2", "", "aac"},
        {"aac44mono", "-c:a aac -b:a 64k -ar 44100 -ac 1", "", "aac"},
        {"ac3", "-c:a ac3 -b:a 192k -ar 48000 -ac 2", "", "ac3"},
        {"late_video", "-c:a aac -b:a 128k -ar 48000 -ac 2", "-vf setpts=PTS+0.5/TB", "aac"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir + "/" + c.name + ".mp4";
        int rc = 0;
        RunCommand(
            std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=160x120:r=25:d=3 -f lavfi -i "
                        "sine=frequency=440:beep_factor=3:d=3.3 -map 0:v -map 1:a -c:v libx264 -preset ultrafast ") +
                c.video + " " + c.audio + " " + ShellQuoted(input) + " 2>&1",
            &rc);
        ASSERT_EQ(rc, 0);
        const std::string ours = dir + "/" + c.name + "." + c.ext;
        CMP4AudioExtractor x;
        ASSERT_EQ(Extract(input, ours, x), 0);

        const MovieTimes t = ReadMovieTimes(input);
        const int rate = t.rate, channels = t.channels;
        ASSERT_GT(rate, 0);
        ASSERT_GT(channels, 0);
        const double picture = t.picture;
        // Our stream starts with the packet before the one that holds the movie's start, where there is one
        // (AAC's priming); ffmpeg's decode of the movie starts with its first frame.
        const double oursStart = t.audioLeadIn > -1e9 ? t.audioLeadIn : t.audioPacket, theirsStart = t.audioFrame;
        ASSERT_LT(oursStart, 1e9);
        ASSERT_LT(theirsStart, 1e9);
        // Both decoded by one ffmpeg, each to its own file.
        const std::string oursPcm = dir + "/" + c.name + ".ours.f32", theirsPcm = dir + "/" + c.name + ".theirs.f32";
        RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(ours) + " -i " + ShellQuoted(input) +
                   " -map 0:a -f f32le " + ShellQuoted(oursPcm) + " -map 1:a -f f32le " + ShellQuoted(theirsPcm));
        const std::vector<uint8_t> a = FileContents(oursPcm), b = FileContents(theirsPcm);
        const size_t frame = size_t(channels) * 4;
        const size_t ourFirst = size_t(std::llround((picture - oursStart) * rate)) * frame;
        const size_t theirFirst = size_t(std::llround((picture - theirsStart) * rate)) * frame;
        ASSERT_LT(ourFirst, a.size());
        ASSERT_LT(theirFirst, b.size());
        const size_t length = std::min(a.size() - ourFirst, b.size() - theirFirst);
        // The sound lasts to 3.3 s: all of it after the first picture is compared.
        EXPECT_GE(length, size_t((3.2 - picture) * rate) * frame);
        size_t differ = length;
        for (size_t i = 0; i < length; ++i)
            if (a[ourFirst + i] != b[theirFirst + i]) {
                differ = i;
                break;
            }
        EXPECT_EQ(differ, length) << "first different sample " << differ / frame << " of " << length / frame;
    }
}
