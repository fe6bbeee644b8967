// The program-stream burn-in and overlay jobs on DVD-style media with camera packs: every output type,
// checked by FFmpeg (codec, size, rate, frame count, audio rate, a clean decode, the RIFF INFO
// placeholder); the values drawn against the records put in; the pixels outside the band against the same
// job with nothing selected; the overlay's alpha and crop; and the sources and requests the jobs refuse.
#include <QFile>
#include <QFileInfo>
#include <QTime>
#include <map>
#include <mutex>

#include "platform/codecs/CodecIds.h"
#include "ps/PSAlphaGraph.h"
#include "ps/PSBurnInGraph.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/hdv/jobs/HdvJobSupport.h"
#include "tests/ps/PsFrameOracle.h"
#include "tests/ps/PsInjector.h"

using namespace hdvjobs;
using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace {

using Texts = std::array<QString, ps::kSlotCount>;
constexpr uint32_t kStamp = 1u << 4 | 1u << 5;

// A copy of a media file in the folder with camera packs in place of its navigation packs.
std::string WithRecords(const std::string& media, const std::string& dir, const std::string& name = "clip.MOD")
{
    std::vector<uint8_t> b = pstest::ReadAll(Media(media));
    EXPECT_GT(pstest::InjectCameraPacks(b), 0) << media;
    const std::string path = dir + "/" + name;
    EXPECT_TRUE(pstest::WriteAll(path, b));
    return path;
}

int64_t SourceFrames(const std::string& path)
{
    // Asked without a pipe, ffprobe's answer about a test clip is kept for the run.
    return vokt::test::FfprobeCount(path);
}

std::string Entry(const std::string& path, const char* stream, const char* entry)
{
    std::string s = RunCommand(std::string("ffprobe -v error -select_streams ") + stream +
                               " -show_entries stream=" + entry + " -of csv=p=0 " + ShellQuoted(path));
    while (!s.empty() && (s.back() == '\n' || s.back() == ',')) s.pop_back();
    return s;
}

struct BurnCase {
    std::string input;
    int32_t type = kBurnAvi;
    bool audio = false;
    const char* compressor = "Uncompressed";
    uint32_t mask = kStamp | 1u << 2 | 1u << 3 | 1u << 7;
    int32_t dateSource = 2;
};

struct BurnResult {
    HRESULT build = E_FAIL;
    QString error;
    Outcome outcome;
    int64_t skipped = 0;
    LONGLONG position = 0, duration = 0;
    BandRows band;
    std::map<REFERENCE_TIME, Texts> drawn;
};

BurnResult Burn(const BurnCase& request, const std::string& output)
{
    OwnerWindow window;
    BurnResult r;
    std::mutex lock;
    CPSBurnInGraph job;
    job.SetNotifyWindow(&window, WM_APP + 6);
    job.m_itemMask = request.mask;
    job.m_dateSource = request.dateSource;
    job.SetTextLevels(80, 40, 0, false);
    job.m_onDrawn = [&](REFERENCE_TIME start, const Texts& t) {
        std::lock_guard lk(lock);
        r.drawn[start] = t;
    };
    r.build = job.Build(QStringLiteral("DTV-DVD Video Decoder"), CLSID_FfmpegAc3Decoder, Q(request.input), Q(output),
                        CLSID_CMPEG2VidDecoderDS, QStringLiteral("AC-3 decoder"), QString::fromLatin1(request.compressor),
                        request.type, request.audio, false);
    r.error = job.GetErrorText();
    if (FAILED(r.build)) return r;
    r.outcome = RunJob(job);
    r.skipped = job.GetSkippedFrameCount();
    job.GetCurrentPosition(&r.position);
    job.GetDuration(&r.duration);
    r.band = job.Layer()->Drawing().Band();
    job.Layer()->m_onDrawn = nullptr;
    return r;
}

// The RIFF INFO placeholder: LIST INFO with "VoKt" of 87 asterisks and a zero.
bool HasInfoPlaceholder(const std::string& path)
{
    const auto b = pstest::ReadAll(path);
    const std::string s(b.begin(), b.begin() + std::min<size_t>(b.size(), 1 << 16));
    const size_t at = s.find("INFOVoKt");
    return at != std::string::npos && s.compare(at + 12, 87, std::string(87, '*')) == 0 && s[at + 12 + 87] == 0;
}

} // namespace

struct PsOutputCase {
    const char* name;
    const char* media;
    int32_t type;
    bool audio;
    const char* codec;
    int width, height;
    const char* rate;
    int frameDivisor; // 2: half the source's pictures
    const char* sar;  // "" when not checked
    const char* audioRate;
};

const PsOutputCase kPsOutputs[] = {
    {"AviAudio", "psb_ac3_32k.MOD", kBurnAvi, true, "rawvideo", 720, 576, "25/1", 1, "", "32000"},
    {"AviMjpeg", "psb_50p.MOD", kBurnAvi, false, "mjpeg", 720, 576, "50/1", 1, "", ""},
    {"Mpg", "psb_ac3_32k.MOD", kBurnMpg, false, "mpeg2video", 720, 576, "25/1", 1, "", ""},
    {"Wmv", "psb_24p.MOD", kBurnWmv, false, "wmv2", 720, 480, "", 1, "", ""},
    {"DvdHalfRate", "psb_50p.MOD", kBurnMpgDvd, false, "mpeg2video", 720, 576, "25/1", 2, "", ""},
    {"Dvd1080", "psb_1080i.MOD", kBurnMpgDvd, false, "mpeg2video", 720, 480, "30000/1001", 1, "32:27", ""},
    {"Dvd32kHz", "psb_ac3_32k.MOD", kBurnMpgDvd, true, "mpeg2video", 720, 576, "25/1", 1, "", "48000"},
};

class PsBurnOutput : public testing::TestWithParam<PsOutputCase> {};

TEST_P(PsBurnOutput, FfmpegAgrees)
{
    const PsOutputCase& c = GetParam();
    const std::string dir = ScratchDir(std::string("ps_burn_") + c.name);
    const std::string input = WithRecords(c.media, dir);
    const std::string ext = c.type == kBurnAvi ? ".avi" : c.type == kBurnWmv ? ".wmv" : ".mpg";
    const std::string out = dir + "/out" + ext;
    BurnCase request;
    request.input = input;
    request.type = c.type;
    request.audio = c.audio;
    if (std::string(c.codec) == "mjpeg") request.compressor = "Motion JPEG Compressor";
    const BurnResult r = Burn(request, out);
    ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
    EXPECT_EQ(r.outcome.code, EC_COMPLETE);
    EXPECT_EQ(r.skipped, 0);
    EXPECT_GT(r.position, 0);
    EXPECT_LE(r.position, r.duration);
    const OutputProbe probe = ProbeOutput(out);
    const StreamInfo& s = probe.video;
    EXPECT_EQ(s.codec, c.codec);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    const int64_t frames = SourceFrames(Media(c.media));
    EXPECT_NEAR(double(s.frames), double(frames / c.frameDivisor), 1.0);
    if (*c.rate) { EXPECT_EQ(Entry(out, "v:0", "r_frame_rate"), c.rate); }
    if (*c.sar) { EXPECT_EQ(s.sar, c.sar); }
    if (*c.audioRate) { EXPECT_EQ(Entry(out, "a:0", "sample_rate"), c.audioRate); }
    EXPECT_EQ(probe.errors, "");
    if (c.type == kBurnAvi) { EXPECT_TRUE(HasInfoPlaceholder(out)); }
    // Every picture drawn carries its record's time (the records count seconds from 23:59:50).
    ASSERT_FALSE(r.drawn.empty());
    EXPECT_EQ(r.drawn.begin()->second[kItemRecTime], QStringLiteral("23:59:50"));
    EXPECT_EQ(r.drawn.begin()->second[kItemRecDate], QStringLiteral("04/07/2012"));
    RemoveOutputs(dir);
}

INSTANTIATE_TEST_SUITE_P(Types, PsBurnOutput, testing::ValuesIn(kPsOutputs),
                         [](const testing::TestParamInfo<PsOutputCase>& i) { return std::string(i.param.name); });

// The picture types of a file's pictures in display order, as FFmpeg decodes them.
std::vector<std::string> PictureTypes(const std::string& path)
{
    std::vector<std::string> types;
    const std::string out = RunCommand(
        "ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 " + ShellQuoted(path));
    std::string line;
    for (char ch : out) {
        if (ch != '\n') {
            if (ch != ',') line += ch;
            continue;
        }
        if (!line.empty()) types.push_back(line);
        line.clear();
    }
    if (!line.empty()) types.push_back(line);
    return types;
}

// Every picture is drawn, and with its own frame information: the picture type drawn is the picture's
// own. The frame information of pictures comes after them in the stream, so a picture decoded before its
// record reached the store was drawn with the one before it, or not at all. Audio and the multiplexers
// that wait for one input or another take part, so the pacing that keeps the records ahead must not stall
// them. So too where only some pictures are stamped, where GOPs start inside video packets, and in a file
// cut at a pack.
TEST(PsBurnJob, EachPictureIsDrawnWithItsOwnRecord)
{
    struct Case {
        const char* name;
        const char* media;
        int32_t type;
        bool audio;
        const pstest::ShortClip* clip = nullptr; // in place of the media file
    };
    const std::string dir = ScratchDir("ps_burn_own_record");
    for (const Case& c : {Case{"B pictures to AVI with audio", "psr_bframes.MOD", kBurnAvi, true},
                          Case{"B pictures to WMV with audio", "psr_bframes.MOD", kBurnWmv, true},
                          Case{"B pictures to MPG with audio", "psr_bframes.MOD", kBurnMpg, true},
                          Case{"I and P pictures to MPG", "psb_ac3_32k.MOD", kBurnMpg, false},
                          Case{"stamped only on I pictures to AVI", "", kBurnAvi, true, &pstest::kPalIOnlyStamps},
                          Case{"stamped every third picture to MPG", "", kBurnMpg, true, &pstest::kNtscThirdStamps},
                          Case{"GOPs starting inside packets to WMV", "", kBurnWmv, true, &pstest::kNtscGopInPacket},
                          Case{"cut at a pack to AVI", "", kBurnAvi, true, &pstest::kNtscCutAtGop}}) {
        SCOPED_TRACE(c.name);
        BurnCase request{c.clip ? pstest::MakeShortClip(*c.clip) : WithRecords(c.media, dir)};
        request.type = c.type;
        request.audio = c.audio;
        request.mask = 1u << kItemFrameType | kStamp;
        const std::vector<std::string> types = PictureTypes(c.clip ? pstest::StampedTwin(*c.clip) : request.input);
        ASSERT_GT(types.size(), 40u);
        const std::string ext = c.type == kBurnAvi ? ".avi" : c.type == kBurnWmv ? ".wmv" : ".mpg";
        const BurnResult r = Burn(request, dir + "/out" + ext);
        ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
        EXPECT_EQ(r.outcome.code, EC_COMPLETE);
        ASSERT_EQ(r.drawn.size(), types.size());
        size_t n = 0, wrong = 0;
        for (const auto& [start, t] : r.drawn) {
            if (t[kItemFrameType].toStdString() != types[n]) {
                ++wrong;
                ADD_FAILURE() << "picture " << n << " at " << start << " drawn as " << t[kItemFrameType].toStdString()
                              << ", is " << types[n];
            }
            ++n;
            if (wrong > 5) break;
        }
    }
    RemoveOutputs(dir);
}

TEST(PsBurnJob, DatesFollowTheRecordsAndTheMoi)
{
    const std::string dir = ScratchDir("ps_burn_dates");
    BurnCase request{WithRecords("psb_ac3_32k.MOD", dir)};
    request.type = kBurnMpg;
    {
        // The camera records: each GOP's record counts one second on from 23:59:50; pictures keep their
        // GOP's value, so the times shown never run back and are all records' times.
        const BurnResult r = Burn(request, dir + "/records.mpg");
        ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
        ASSERT_EQ(int64_t(r.drawn.size()), SourceFrames(request.input));
        QString last;
        for (const auto& [start, t] : r.drawn) {
            const QString time = t[kItemRecTime];
            EXPECT_TRUE(time.startsWith(QLatin1String("23:59:5")) || time.startsWith(QLatin1String("00:00:0")))
                << time.toStdString();
            if (!last.isEmpty() && !time.startsWith(QLatin1String("00")) && !last.startsWith(QLatin1String("00"))) {
                EXPECT_GE(time, last);
            }
            last = time;
        }
    }
    {
        // The .MOI beside the clip: 2015-06-01 12:00:58 and the picture's time in the stream.
        std::vector<uint8_t> moi(243, 0);
        moi[0] = 'V', moi[1] = '6';
        moi[6] = 2015 >> 8, moi[7] = 2015 & 0xFF, moi[8] = 6, moi[9] = 1, moi[10] = 12, moi[11] = 0;
        moi[12] = 58000 >> 8, moi[13] = 58000 & 0xFF;
        ASSERT_TRUE(pstest::WriteAll(dir + "/clip.MOI", moi));
        request.dateSource = 4;
        const BurnResult r = Burn(request, dir + "/moi.mpg");
        ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
        ASSERT_EQ(int64_t(r.drawn.size()), SourceFrames(request.input));
        int n = 0;
        for (const auto& [start, t] : r.drawn) {
            EXPECT_EQ(t[kItemRecDate], QStringLiteral("01/06/2015")) << n;
            // Picture n shows 58 s plus its n / 25 s; the stream's clock may lead by up to two pictures.
            const QString a = QTime(12, 0, 58).addSecs(n / 25).toString(QStringLiteral("hh:mm:ss"));
            const QString b = QTime(12, 0, 58).addSecs((n + 2) / 25).toString(QStringLiteral("hh:mm:ss"));
            EXPECT_TRUE(t[kItemRecTime] == a || t[kItemRecTime] == b) << n << " " << t[kItemRecTime].toStdString();
            ++n;
        }
    }
    {
        // A .mpg name never reads a .MOI: the job reports no date source.
        const std::string mpg = dir + "/clip.mpg";
        ASSERT_TRUE(QFile::copy(Q(request.input), Q(mpg)));
        OwnerWindow window;
        CPSBurnInGraph job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        job.m_dateSource = 4;
        job.m_itemMask = kStamp;
        ASSERT_EQ(job.Build(QStringLiteral("DTV-DVD Video Decoder"), CLSID_FfmpegAc3Decoder, Q(mpg), Q(dir + "/x.mpg"),
                            CLSID_CMPEG2VidDecoderDS, QString(), QStringLiteral("Uncompressed"), kBurnMpg, false, false),
                  S_OK);
        EXPECT_EQ(job.m_dateSource, 1);
    }
    RemoveOutputs(dir);
}

TEST(PsBurnJob, RowsOutsideTheBandAreTheUndrawnDecode)
{
    const std::string dir = ScratchDir("ps_burn_band");
    const std::string input = WithRecords("psb_24p.MOD", dir);
    BurnCase drawn{input};
    BurnCase plain{input};
    plain.mask = 0;
    const BurnResult a = Burn(drawn, dir + "/a.avi");
    const BurnResult b = Burn(plain, dir + "/b.avi");
    ASSERT_EQ(a.build, S_OK) << a.error.toStdString();
    ASSERT_EQ(b.build, S_OK) << b.error.toStdString();
    ASSERT_FALSE(a.band.Empty());
    const int W = 720, H = 480;
    std::vector<std::vector<uint8_t>> frames;
    ForEachDecodedFrame(dir + "/b.avi", "bgr24", size_t(W) * H * 3,
                        [&](int64_t, const std::vector<uint8_t>& f) { frames.push_back(f); });
    size_t differing = 0, outside = 0;
    const int64_t n = ForEachDecodedFrame(dir + "/a.avi", "bgr24", size_t(W) * H * 3, [&](int64_t i, const std::vector<uint8_t>& f) {
        if (size_t(i) >= frames.size()) return;
        for (int y = 0; y < H; ++y) {
            const bool in = y >= a.band.top && y < a.band.bottom;
            const bool same = std::equal(f.begin() + y * W * 3, f.begin() + (y + 1) * W * 3, frames[size_t(i)].begin() + y * W * 3);
            if (!in && !same) ++outside;
            if (in && !same) ++differing;
        }
    });
    EXPECT_EQ(n, int64_t(frames.size()));
    EXPECT_EQ(outside, 0u);
    EXPECT_GT(differing, size_t(n)); // every picture has drawn rows
    RemoveOutputs(dir);
}

TEST(PsBurnJob, RefusedSourcesAndRequests)
{
    const std::string dir = ScratchDir("ps_burn_refused");
    struct Case {
        const char* name;
        const char* media;
        int32_t type;
        bool audio;
        const char* text;
    };
    for (const Case& c : {Case{"23.976 to DVD", "psb_24p.MOD", kBurnMpgDvd, false, "which is not DVD compliant"},
                          Case{"59.94 1080 to MPG", "psb_1080p60.MOD", kBurnMpg, false, "frame size is too large"},
                          Case{"24-bit LPCM", "psb_lpcm24.MOD", kBurnAvi, true, "Audio is 24 bit PCM."}}) {
        const std::string out = dir + "/refused.mpg";
        BurnCase request{WithRecords(c.media, dir)};
        request.type = c.type;
        request.audio = c.audio;
        const BurnResult r = Burn(request, out);
        EXPECT_TRUE(FAILED(r.build)) << c.name;
        EXPECT_TRUE(r.error.contains(QLatin1String(c.text))) << c.name << ": " << r.error.toStdString();
        EXPECT_FALSE(Exists(out)) << c.name;
    }
    // Without audio the 24-bit LPCM is never looked at.
    BurnCase quiet{WithRecords("psb_lpcm24.MOD", dir)};
    const BurnResult q = Burn(quiet, dir + "/quiet.avi");
    EXPECT_EQ(q.build, S_OK) << q.error.toStdString();

    // The input as its own output, a file cut short, a file of another kind.
    const std::string input = WithRecords("psb_24p.MOD", dir, "in.MOD");
    const std::string before = RunCommand("sha1sum " + ShellQuoted(input));
    EXPECT_TRUE(FAILED(Burn({input}, input).build));
    EXPECT_EQ(RunCommand("sha1sum " + ShellQuoted(input)), before);
    std::vector<uint8_t> cut = pstest::ReadAll(input);
    cut.resize(50000);
    ASSERT_TRUE(pstest::WriteAll(dir + "/cut.MOD", cut));
    ASSERT_TRUE(QFile::copy(Q(Media("dv625.dv")), Q(dir + "/dv.MOD")));
    for (const char* name : {"cut", "dv"}) {
        const std::string in = dir + "/" + name + ".MOD", out = dir + "/" + name + ".avi";
        const BurnResult c = Burn({in}, out);
        EXPECT_TRUE(FAILED(c.build)) << name;
        EXPECT_TRUE(c.error.startsWith(QLatin1String("Could not load PS file (reason"))) << c.error.toStdString();
        EXPECT_FALSE(Exists(out)) << name;
        // The overlay job alike.
        CPSAlphaGraph alpha;
        EXPECT_TRUE(FAILED(alpha.Build(CLSID_FfmpegAc3Decoder, QString(), Q(in), Q(out), QStringLiteral("Uncompressed"),
                                       false, false, false)))
            << name;
        EXPECT_TRUE(alpha.GetErrorText().startsWith(QLatin1String("Could not load PS file (reason"))) << name;
    }
    CPSAlphaGraph self;
    EXPECT_TRUE(FAILED(self.Build(CLSID_FfmpegAc3Decoder, QString(), Q(input), Q(input), QStringLiteral("Uncompressed"),
                                  false, false, false)));
    EXPECT_EQ(RunCommand("sha1sum " + ShellQuoted(input)), before);
    RemoveOutputs(dir);
}

// A decoder the settings name and no one serves: the build stops with its name and class in the text, and
// no output is left.
TEST(PsBurnJob, ADecoderNobodyServesIsNamed)
{
    const std::string dir = ScratchDir("ps_burn_gone_decoder");
    const std::string input = WithRecords("psb_24p.MOD", dir), out = dir + "/gone.avi";
    CPSBurnInGraph job;
    const HRESULT hr = job.Build(QStringLiteral("Gone"), CLSID_FfmpegAc3Decoder, Q(input), Q(out),
                                 kGoneDecoder, QStringLiteral("AC-3 decoder"),
                                 QStringLiteral("Uncompressed"), kBurnAvi, false, false);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(job.GetErrorText(), GoneDecoderText());
    EXPECT_FALSE(Exists(out));
    RemoveOutputs(dir);
}

TEST(PsBurnJob, FullDiskAndCancelLeaveNoOutput)
{
    const std::string dir = ScratchDir("ps_burn_cancel");
    const std::string input = WithRecords("psb_50p.MOD", dir);
    {
        // A cancel: the owner stops and deletes the job mid-run.
        OwnerWindow window;
        const std::string out = dir + "/cancel.avi";
        {
            CPSBurnInGraph job;
            job.SetNotifyWindow(&window, WM_APP + 6);
            job.m_itemMask = kStamp;
            ASSERT_EQ(job.Build(QStringLiteral("DTV-DVD Video Decoder"), CLSID_FfmpegAc3Decoder, Q(input), Q(out),
                                CLSID_CMPEG2VidDecoderDS, QString(), QStringLiteral("Uncompressed"), kBurnAvi, false,
                                false),
                      S_OK)
                << job.GetErrorText().toStdString();
            ASSERT_TRUE(SUCCEEDED(job.Run()));
            QThread::msleep(30);
            job.Stop();
        }
        EXPECT_FALSE(Exists(out));
    }
    {
        // A full disk: the run ends with an error, never a finished file.
        BurnCase request{input};
        request.type = kBurnMpg;
        const BurnResult r = Burn(request, "/dev/full");
        if (SUCCEEDED(r.build)) { EXPECT_NE(r.outcome.code, EC_COMPLETE); }
    }
    RemoveOutputs(dir);
}

// A compressor that drops the alpha channel is refused by its name, and no output is left.
TEST(PsOverlayJob, ACompressorWithoutAlphaIsRefused)
{
    const std::string dir = ScratchDir("ps_overlay_no_alpha");
    const std::string input = WithRecords("psb_24p.MOD", dir), out = dir + "/x264.avi";
    const QString x264 = QStringLiteral("H.264 Compressor (x264)");
    CPSAlphaGraph job;
    job.m_itemMask = kStamp;
    EXPECT_TRUE(FAILED(job.Build(CLSID_FfmpegAc3Decoder, QString(), Q(input), Q(out), x264, false, false, false)));
    EXPECT_EQ(job.GetErrorText(), NoAlphaCompressorText(x264));
    EXPECT_FALSE(Exists(out));
    RemoveOutputs(dir);
}

TEST(PsOverlayJob, AlphaFramesAndCrop)
{
    const std::string dir = ScratchDir("ps_overlay");
    const std::string input = WithRecords("psb_ac3_32k.MOD", dir);
    const int64_t frames = SourceFrames(input);
    struct Case {
        const char* name;
        int transparency;
        bool crop;
        bool audio;
        const char* compressor;
    };
    for (const Case& c : {Case{"opaque", 0, false, true, "Uncompressed"}, Case{"half", 50, true, false, "Uncompressed"},
                          Case{"utvideo", 0, false, false, "Ut Video Compressor"}}) {
        SCOPED_TRACE(c.name);
        const std::string out = dir + "/" + c.name + ".avi";
        int W = 0, H = 0;
        QRect box;
        {
            OwnerWindow window;
            CPSAlphaGraph job;
            job.SetNotifyWindow(&window, WM_APP + 6);
            job.m_itemMask = kStamp;
            job.m_dateSource = 2;
            job.SetTextLevels(80, 40, c.transparency, false);
            ASSERT_EQ(job.Build(CLSID_FfmpegAc3Decoder, QString(), Q(input), Q(out), QString::fromLatin1(c.compressor),
                                c.audio, false, c.crop),
                      S_OK)
                << job.GetErrorText().toStdString();
            W = job.Filter()->OutputWidth();
            H = job.Filter()->OutputHeight();
            box = job.Filter()->CropBox();
            const Outcome o = RunJob(job);
            EXPECT_EQ(o.code, EC_COMPLETE);
        }
        const OutputProbe probe = ProbeOutput(out);
        const StreamInfo& s = probe.video;
        const bool ut = std::string(c.compressor) != "Uncompressed";
        EXPECT_EQ(s.codec, ut ? "utvideo" : "rawvideo");
        EXPECT_EQ(s.pixfmt, ut ? "gbrap" : "bgra");
        EXPECT_EQ(s.width, W);
        EXPECT_EQ(s.height, H);
        EXPECT_EQ(s.frames, frames);
        EXPECT_EQ(probe.kinds, c.audio ? "video,audio" : "video");
        EXPECT_TRUE(HasInfoPlaceholder(out));
        EXPECT_EQ(probe.errors, "");
        if (c.crop) {
            EXPECT_EQ(W, box.width());
            EXPECT_LT(W, 720);
        } else {
            EXPECT_EQ(W, 720);
            EXPECT_EQ(H, 576);
        }
        const int level = (100 - c.transparency) * 255 / 100;
        int full = 0, above = 0;
        ForEachDecodedFrame(out, "bgra", size_t(W) * H * 4, [&](int64_t i, const std::vector<uint8_t>& f) {
            if (i != 0) return;
            for (size_t p = 3; p < f.size(); p += 4) {
                full += f[p] == level;
                above += f[p] > level;
            }
        });
        EXPECT_GT(full, 100);
        EXPECT_EQ(above, 0);
    }
    RemoveOutputs(dir);
}

TEST(PsBurnJob, PreviewDrawsOneRecordIntoTheCallersPicture)
{
    CPSBurnInGraph job;
    job.m_itemMask = kStamp | 1u << 19;
    job.m_dateSource = 2;
    job.SetTextLevels(80, 40, 0, false);
    const auto rec = pstest::RecordOf(pstest::ValuesOfGop(2));
    std::vector<uint8_t> bits(size_t(720) * 480 * 4, 9);
    // A picture smaller than its size says is left alone.
    EXPECT_EQ(job.RenderPreview(bits.data(), bits.size() - 4, rec.data(), rec.size(), QStringLiteral("/v/c.MOD"), 720, 480,
                                32, {}, 0, 1),
              S_OK);
    EXPECT_EQ(std::count(bits.begin(), bits.end(), 9), long(bits.size()));
    EXPECT_EQ(job.RenderPreview(bits.data(), bits.size(), rec.data(), rec.size(), QStringLiteral("/v/c.MOD"), 720, 480, 32,
                                {}, 0, 1),
              S_OK);
    EXPECT_LT(std::count(bits.begin(), bits.end(), 9), long(bits.size()));
    ASSERT_NE(job.Layer(), nullptr);
    EXPECT_EQ(job.Layer()->Drawing().Texts()[kItemRecTime], QStringLiteral("23:59:52"));
    EXPECT_FALSE(job.Layer()->Drawing().Texts()[ps::kSlotLatitude].isEmpty());
}
