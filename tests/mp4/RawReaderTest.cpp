/*
 * Exercises the raw MP4/MOV reader through its public calls, from opening a file to describing its
 * video and audio. Most tests lay out a small movie in memory, write it to a scratch file and open
 * that, which allows broken or unusual files to be made on the spot. The last test opens real
 * media instead and compares the answers with those of ffprobe, which must be installed. A reader
 * has to be opened successfully before its queries mean anything, so the tests assert on OpenFile
 * first.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>

#include "mp4/MP4RawReader.h"
#include "tests/common/TestSupport.h"
#include "tests/mp4/Mp4TestFiles.h"

using namespace mp4test;

namespace
{

// The directory carries the suite, test and file name, so tests do not overwrite each other's
// files. Within one test the same name is reused and the old content replaced. Call it only while
// a test runs, since there is no current test info otherwise.
std::string WriteScratch(const std::string &name, const Bytes &bytes)
{
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string path =
        vokt::test::ScratchDir(std::string("mp4_") + test->test_suite_name() + "_" + test->name() + "_" + name) + "/" +
        name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before any
    // reader opens the path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), long(bytes.size()));
    return path;
}

// ffprobe's key=value lines of one stream.
std::map<std::string, std::string> ProbeStream(const std::string &path, const char *which)
{
    std::string out = vokt::test::RunCommand(std::string("ffprobe -v error -select_streams ") + which +
                                             " -show_streams '" + path + "'");
    std::map<std::string, std::string> kv;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        // Splits at the first '=', so a value may contain more of them. Lines without one are
        // skipped, and when a key repeats its first value stays.
        if (eq != std::string::npos && !kv.count(line.substr(0, eq)))
            kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

double Rate(const std::string &fraction)
{
    // d starts at 1, so a plain "25" without a slash still reads as 25. "30000/1001" gives 29.97,
    // and a denominator of 0 gives 0 and not a division by zero.
    long long n = 0, d = 1;
    sscanf(fraction.c_str(), "%lld/%lld", &n, &d);
    return d ? double(n) / double(d) : 0;
}

// Gathers the thirteen outputs of GetVideoFormatInfo under names. hr starts as a failure, so a
// VideoInfo that was never filled cannot pass for a good one.
struct VideoInfo {
    QString codec, profile;
    int64_t durationMs = 0, frames = 0;
    int32_t width = 0, height = 0, aspectX = 0, aspectY = 0, rotation = 0, mode = 0, scan = 0;
    uint32_t num = 0, den = 0;
    HRESULT hr = E_FAIL;
};

VideoInfo GetVideo(CMP4RawReader &r)
{
    VideoInfo v;
    // Several neighbouring outputs have the same type, so swapping two of these pointers would
    // compile and only show up as wrong numbers.
    v.hr = r.GetVideoFormatInfo(&v.codec, &v.profile, &v.durationMs, &v.frames, &v.width, &v.height, &v.aspectX,
                                &v.aspectY, &v.rotation, &v.num, &v.den, &v.mode, &v.scan);
    return v;
}

// A baseline sequence parameter set of 64 x 48 without VUI, and a picture set.
const Bytes kSps = {0x67, 66, 0xC0, 30, 0xDA, 0x11, 0xE4};
const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};

// Three pictures of delta ticks each. The parameter sets carry no timing, so the sample durations
// are the one place a frame rate can come from, and a delta of 0 removes that too.
MovieLayout H264Movie(uint32_t delta)
{
    MovieLayout shape;
    TrackLayout t;
    t.sampleEntry = VideoEntry("avc1", 64, 48, Box("avcC", AvcC(kSps, kPps)));
    t.delta = delta;
    // Each sample is a four-byte length of 2 followed by two bytes, the 0x65 of an IDR slice and a
    // counter that makes the samples differ.
    for (int i = 0; i < 3; ++i)
        t.samples.push_back(Bytes{0, 0, 0, 2, 0x65, uint8_t(i)});
    shape.tracks.push_back(t);
    return shape;
}

} // namespace

TEST(mp4RawReader, OpensOnlyMp4AndMovFiles)
{
    MovieLayout good;
    good.tracks.push_back(VideoTrack());
    MovieLayout wide = good;
    wide.firstBox = "wide";
    MovieLayout free = good;
    free.firstBox = "free";
    MovieLayout disabled = good;
    disabled.tracks[0].tkhd = Tkhd(false);
    // A body of 292 bytes plus the 8 bytes of size and type makes the box of 300 bytes named in
    // the table.
    Bytes bigFtyp = Box("ftyp", Bytes(292, 0));
    Bytes withBigFtyp = MakeMovieFile(good);
    // 20 is the size of the ftyp box that MakeMovieFile writes at the front. If that box ever
    // changes length, this number must follow, or the case would test a damaged file instead of a
    // long ftyp.
    withBigFtyp.erase(withBigFtyp.begin(), withBigFtyp.begin() + 20);
    withBigFtyp.insert(withBigFtyp.begin(), bigFtyp.begin(), bigFtyp.end());
    struct Case {
        const char *name;
        Bytes bytes;
        HRESULT expected;
    };
    const Case cases[] = {
        {"ftyp first", MakeMovieFile(good), S_OK},
        {"wide first", MakeMovieFile(wide), S_OK},
        {"free first", MakeMovieFile(free), VFW_E_TYPE_NOT_ACCEPTED},
        {"ftyp of 300 bytes", withBigFtyp, VFW_E_TYPE_NOT_ACCEPTED},
        {"only a disabled track", MakeMovieFile(disabled), VFW_E_TYPE_NOT_ACCEPTED},
        {"shorter than a box header", Bytes{0, 0, 0}, VFW_E_TYPE_NOT_ACCEPTED},
    };
    // Every file is tried twice, once by path and once through a handle opened here, and both ways
    // must give the same result.
    for (const Case &c : cases) {
        std::string path = WriteScratch("open.mp4", c.bytes);
        CMP4RawReader reader;
        EXPECT_EQ(reader.OpenFile(QString::fromStdString(path)), c.expected) << c.name;
        // A handle the caller passes in stays the caller's, whatever the outcome.
        FileHandle h = OpenFileForRead(QString::fromStdString(path));
        ASSERT_NE(h, nullptr);
        {
            CMP4RawReader borrowed;
            EXPECT_EQ(borrowed.Open(h), c.expected) << c.name;
        }
        // F_GETFD changes nothing and fails with -1 on a closed descriptor, which makes it a
        // simple test of whether the handle is still open.
        EXPECT_NE(fcntl(FileDescriptor(h), F_GETFD), -1) << c.name << ": the caller's handle was closed";
        CloseFileHandle(h);
    }
    CMP4RawReader missing;
    EXPECT_TRUE(FAILED(missing.OpenFile("/nonexistent/file.mp4")));
    // A reader without a file has defined answers: a null handle is refused with E_HANDLE, the
    // duration query gives E_UNEXPECTED, and the audio kind is "none".
    CMP4RawReader none;
    EXPECT_EQ(none.Open(nullptr), E_HANDLE);
    int64_t d;
    EXPECT_EQ(none.GetDuration(&d), E_UNEXPECTED);
    EXPECT_EQ(none.GetAudioKind(), MP4_AUDIO_NONE);
}

TEST(mp4RawReader, ReadsPastTheEndAreZeroFilledAndReported)
{
    MovieLayout shape;
    shape.tracks.push_back(VideoTrack());
    Bytes file = MakeMovieFile(shape);
    CMP4RawReader reader;
    ASSERT_EQ(reader.OpenFile(QString::fromStdString(WriteScratch("short.mp4", file))), S_OK);
    // Filled with 0xEE so that the zeros expected below must have been written by ReadAt and
    // cannot be left over from the vector.
    std::vector<uint8_t> buf(16, 0xEE);
    // Starts 4 bytes before the end and asks for 16: bytes 0 to 3 come from the file and the other
    // 12 are zeros. The result code is what tells a short read from a stretch of real zeros.
    EXPECT_EQ(reader.ReadAt(int64_t(file.size()) - 4, 16, buf.data()), MP4_E_SHORT_READ);
    EXPECT_EQ(buf[3], file.back());
    for (int i = 4; i < 16; ++i)
        EXPECT_EQ(buf[size_t(i)], 0) << i;
    EXPECT_EQ(reader.ReadAt(0, 8, buf.data()), S_OK);
    EXPECT_EQ(reader.GetLength(), int64_t(file.size()));
}

TEST(mp4RawReader, AudioKindsAndFormats)
{
    struct Case {
        const char *name;
        TrackLayout track;
        int kind;
        HRESULT info;
        int channels, rate, bits, kbps;
    };
    TrackLayout aac;
    // The sample entry says 2 channels at 48000, while the expected row has 1 channel at 24000:
    // the decoder configuration outranks the entry. This entry passes no bit rate, so it follows
    // from the samples: 100 bytes in 1024 ticks of 1/24000 s are 18750 bits per second, shown as
    // 19.
    aac.sampleEntry = SoundEntry("mp4a", 2, 16, 48000, Esds(0x40, {0x2B, 0x08}));
    aac.samples = {Bytes(100, 1)};
    aac.timeScale = 24000;
    aac.delta = 1024;
    TrackLayout aac7 = aac;
    // Here the descriptor gives a bit rate of 256000, which comes back as 256. Channel
    // configuration 7 means 8 channels, not 7.
    aac7.sampleEntry = SoundEntry("mp4a", 2, 16, 48000, Esds(0x40, {0x11, 0xB8}, 0, 256000));
    // For PCM the rate is plain arithmetic: 2 channels * 48000 * 16 bits = 1536 kbit/s. A track of
    // an unsupported format still lets the file open; only GetFileInfo fails.
    const Case cases[] = {
        {"sowt", PcmTrack("sowt", 2, 16, 8), MP4_AUDIO_PCM_LE, S_OK, 2, 48000, 16, 1536},
        {"twos", PcmTrack("twos", 2, 16, 8), MP4_AUDIO_PCM_BE, S_OK, 2, 48000, 16, 1536},
        {"in24", PcmTrack("in24", 2, 24, 8), MP4_AUDIO_OTHER, VFW_E_UNSUPPORTED_AUDIO, 0, 0, 0, 0},
        {"AAC with SBR", aac, MP4_AUDIO_AAC, S_OK, 1, 24000, 0, 19},
        {"AAC of channel configuration 7", aac7, MP4_AUDIO_AAC, S_OK, 8, 48000, 0, 256},
    };
    for (const Case &c : cases) {
        MovieLayout shape;
        shape.tracks.push_back(VideoTrack());
        shape.tracks.push_back(c.track);
        CMP4RawReader reader;
        ASSERT_EQ(reader.OpenFile(QString::fromStdString(WriteScratch("audio.mov", MakeMovieFile(shape)))), S_OK)
            << c.name;
        EXPECT_EQ(reader.GetAudioKind(), c.kind) << c.name;
        int32_t channels = 0, kind = 0, rate = 0, bits = 0, kbps = 0;
        QString profile, layout;
        EXPECT_EQ(reader.GetFileInfo(&channels, &kind, &profile, &rate, &bits, &kbps, &layout), c.info) << c.name;
        // Checked before the skip below, because the kind is reported even when the call returns
        // VFW_E_UNSUPPORTED_AUDIO.
        EXPECT_EQ(kind, c.kind) << c.name << ": the same numbers as GetAudioKind";
        if (c.info != S_OK)
            continue;
        EXPECT_EQ(channels, c.channels) << c.name;
        EXPECT_EQ(rate, c.rate) << c.name;
        EXPECT_EQ(bits, c.bits) << c.name;
        EXPECT_EQ(kbps, c.kbps) << c.name;
        if (std::string(c.name) == "AAC with SBR") {
            EXPECT_TRUE(profile.isEmpty());
        }
        if (std::string(c.name) == "AAC of channel configuration 7") {
            EXPECT_EQ(layout, "Front: L C R, Side: L R, Back: L R, LFE");
        }
    }
    MovieLayout silent;
    silent.tracks.push_back(VideoTrack());
    CMP4RawReader reader;
    ASSERT_EQ(reader.OpenFile(QString::fromStdString(WriteScratch("silent.mp4", MakeMovieFile(silent)))), S_OK);
    EXPECT_EQ(reader.GetAudioKind(), MP4_AUDIO_NONE);
    int32_t o, t, f;
    EXPECT_EQ(reader.GetAacConfig(&o, &t, &f), E_UNEXPECTED);
}

TEST(mp4RawReader, CameraName)
{
    MovieLayout shape;
    shape.tracks.push_back(VideoTrack());
    CMP4RawReader reader;
    ASSERT_EQ(reader.OpenFile(QString::fromStdString(WriteScratch("name.mp4", MakeMovieFile(shape)))), S_OK);
    // A reference into the open movie, so one file serves all cases. It works because
    // GetCameraName builds the name from these texts on each call and keeps no earlier result.
    MP4MovieInfo &info = reader.GetMovie()->info;
    struct Case {
        const char *make, *model, *software, *expected;
    };
    // When the software text begins with the model, that part is not repeated: "EOS 5D Mark II
    // Firmware 1.1" leaves "Mark II Firmware 1.1" for the brackets. With no make or model to show,
    // the name becomes "Unknown".
    for (const Case &c : {Case{"Canon", "EOS 5D", "", "Canon EOS 5D"},
                          Case{"", "EOS 5D", "EOS 5D Mark II Firmware 1.1", "EOS 5D (Mark II Firmware 1.1)"},
                          Case{"", "", "Firmware 3", "Unknown (Firmware 3)"}, Case{"Maker", "", "", "Maker"}}) {
        info.make = c.make;
        info.model = c.model;
        info.software = c.software;
        EXPECT_EQ(reader.GetCameraName(), c.expected);
    }
}

TEST(mp4RawReader, H264WithoutTimingTakesTheRateFromTheSamplesOrFails)
{
    CMP4RawReader reader;
    ASSERT_EQ(reader.OpenFile(QString::fromStdString(WriteScratch("rate.mp4", MakeMovieFile(H264Movie(40))))), S_OK);
    VideoInfo v = GetVideo(reader);
    ASSERT_EQ(v.hr, S_OK);
    EXPECT_EQ(v.codec, "H.264/AVC");
    EXPECT_EQ(v.profile, "Baseline@L3.0");
    EXPECT_EQ(v.width, 64);
    EXPECT_EQ(v.height, 48);
    // 40 ticks per picture give 25 pictures a second, which fits a scale of 1000 ticks. The
    // fraction is expected in lowest terms, 25/1.
    EXPECT_EQ(v.num, 25u);
    EXPECT_EQ(v.den, 1u);
    EXPECT_EQ(v.scan, 0);
    EXPECT_EQ(v.aspectX, 1);
    // No timing anywhere: a rate of 0 would be a divisor for every caller, so the call fails.
    CMP4RawReader still;
    // Opening still succeeds; it is the question about the video format that fails.
    ASSERT_EQ(still.OpenFile(QString::fromStdString(WriteScratch("norate.mp4", MakeMovieFile(H264Movie(0))))), S_OK);
    EXPECT_TRUE(FAILED(GetVideo(still).hr));
}

// Codec, profile and level, size, frame rate, scan type and audio format as ffprobe reads them.
TEST(mp4RawReader, StreamInformationAgreesWithFfprobe)
{
    struct Case {
        const char *file;
        const char *codec;
        const char *profile;
        int audioKind;
    };
    const Case cases[] = {
        {"h264_aac.mp4", "H.264/AVC", "Main@L3.1", MP4_AUDIO_AAC},
        {"h264_interlaced.mp4", "H.264/AVC", "Main@L2.1", MP4_AUDIO_NONE},
        {"mpeg4.mp4", "MPEG-4 Part 2", "Simple@L1", MP4_AUDIO_AAC},
        {"mpeg2.mov", "MPEG-2", "Main@Main", MP4_AUDIO_PCM_LE},
        {"dv625.mov", "DV25", "", MP4_AUDIO_PCM_LE},
        {"dv525.mov", "DV25", "", MP4_AUDIO_PCM_LE},
    };
    // Translates the reader's codec names into ffprobe's. at() throws for a name that is not
    // listed, so a new codec in the table above needs an entry here.
    const std::map<std::string, std::string> ffCodec = {
        {"H.264/AVC", "h264"}, {"MPEG-4 Part 2", "mpeg4"}, {"MPEG-2", "mpeg2video"}, {"DV25", "dvvideo"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = vokt::test::Media(c.file);
        CMP4RawReader reader;
        ASSERT_EQ(reader.OpenFile(QString::fromStdString(path)), S_OK);
        VideoInfo v = GetVideo(reader);
        ASSERT_EQ(v.hr, S_OK);
        // Not const, because [] has to work on it. A key that ffprobe did not print yields an
        // empty string, and std::stoi then throws, which fails the test.
        auto ff = ProbeStream(path, "v:0");
        EXPECT_EQ(v.codec, c.codec);
        EXPECT_EQ(ff["codec_name"], ffCodec.at(c.codec));
        EXPECT_EQ(v.profile, c.profile);
        if (std::string(c.codec) == "H.264/AVC") {
            // ffprobe gives the level times ten, so 31 has to appear as "@L3.1" at the end of the
            // profile.
            int level = std::stoi(ff["level"]);
            EXPECT_TRUE(v.profile.startsWith(QString::fromStdString(ff["profile"]) + "@"));
            EXPECT_TRUE(v.profile.endsWith(QString("@L%1.%2").arg(level / 10).arg(level % 10)));
        }
        int width = std::stoi(ff["width"]), height = std::stoi(ff["height"]);
        EXPECT_EQ(v.width, width);
        // The picture's own size: an H.264 stream's cropping of its macroblocks applied.
        EXPECT_EQ(v.height, height);
        // The conversion to double comes before the division; dividing the two integers would turn
        // 30000/1001 into 29.
        EXPECT_NEAR(double(v.num) / v.den, Rate(ff["r_frame_rate"]), 1e-4);
        EXPECT_EQ(v.frames, std::stoll(ff["nb_frames"]));
        // The field order counts only when ffprobe reports a value listed here. For anything else
        // the scan type is not compared, except for DV, which has its own check.
        const std::string &order = ff["field_order"];
        if (order == "progressive") {
            EXPECT_EQ(v.scan, 0);
        } else if (order == "tt" || order == "bb" || order == "tb" || order == "bt") {
            EXPECT_EQ(v.scan, 1);
        }
        if (std::string(c.codec) == "DV25") {
            EXPECT_EQ(v.scan, 1) << "DV is interlaced";
        }

        EXPECT_EQ(reader.GetAudioKind(), c.audioKind);
        if (c.audioKind == MP4_AUDIO_NONE)
            continue;
        auto fa = ProbeStream(path, "a:0");
        int32_t channels = 0, kind = 0, rate = 0, bits = 0, kbps = 0;
        QString profile, layout;
        ASSERT_EQ(reader.GetFileInfo(&channels, &kind, &profile, &rate, &bits, &kbps, &layout), S_OK);
        EXPECT_EQ(kind, c.audioKind);
        EXPECT_EQ(channels, std::stoi(fa["channels"]));
        EXPECT_EQ(rate, std::stoi(fa["sample_rate"]));
        // The two kinds are compared on different values: AAC by its profile name, and PCM by
        // sample size and bit rate. ffprobe's rate is in bits per second, hence the division by
        // 1000.
        if (c.audioKind == MP4_AUDIO_AAC) {
            EXPECT_EQ(profile.toStdString(), fa["profile"]);
        } else {
            EXPECT_EQ(bits, std::stoi(fa["bits_per_sample"]));
            EXPECT_EQ(kbps, std::stoi(fa["bit_rate"]) / 1000);
        }
    }
}
