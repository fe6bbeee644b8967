// The MP4 burn-in job on real movies: every output type checked by FFmpeg (codec, size, rate, frame count, a
// clean decode, the sound, the RIFF INFO placeholder); the recording time drawn on every frame against
// exiftool's date; the pixels outside the band of drawn rows against the same job run with nothing selected;
// the rate rules of the output types; and the builds and runs that must fail.
#include <QDateTime>
#include <QFile>
#include <QTimeZone>
#include <map>
#include <mutex>
#include <string_view>

#include "mp4/MP4BurnInGraph.h"
#include "mp4/MP4LayerTrans.h"
#include "platform/MessageBoxService.h"
#include "platform/codecs/CodecIds.h"
#include "tests/hdv/jobs/HdvJobSupport.h"

using namespace hdvjobs;
using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;
using vokt::test::ShellQuoted;

namespace
{

// Binds each input format to the decoder it should use, as a class ID and a display name. Every
// build here starts from this full set; the tests of failing builds copy it and clear one slot to
// act as a machine without that decoder.
MP4BurnDecoders Decoders()
{
    MP4BurnDecoders d;
    d.avc = {CLSID_FfmpegH264Decoder, QStringLiteral("FFmpeg H.264 Decoder")};
    d.mpeg4 = {CLSID_FfmpegMpeg4Decoder, QStringLiteral("FFmpeg MPEG-4 Decoder")};
    d.mpeg2 = {CLSID_CMPEG2VidDecoderDS, QStringLiteral("DTV-DVD Video Decoder")};
    d.aac = {CLSID_FfmpegAacDecoder, QStringLiteral("FFmpeg AAC Decoder")};
    d.ac3 = {CLSID_FfmpegAc3Decoder, QStringLiteral("FFmpeg AC-3 Decoder")};
    return d;
}

// Filled by position in the tables and calls below, so a new field belongs at the end, and
// reordering would silently change what the rows mean. The output table leaves the path empty and
// its test fills it in.
struct BurnCase {
    std::string input; // a path
    int32_t type = kBurnAvi;
    bool audio = false;
    bool decode = true;
    const char *compressor = "Uncompressed";
    // A width of 0 means no resize; the job then gets no resize call at all.
    int resizeWidth = 0, resizeHeight = 0;
};

// The defaults describe a job that got nowhere: a failed build, no drawn frames, no file. The -1
// in missing differs from the 0 that Build writes when no decoder is lacking, so an untouched
// value shows.
struct BurnResult {
    HRESULT build = E_FAIL;
    QString error;
    int32_t missing = -1;
    Outcome outcome;
    int64_t skipped = 0;
    int bandTop = 0, bandBottom = 0;
    // Ordered by start time, so walking the map gives the frames in movie order. Two frames with
    // the same start would share one entry, and the size would then fall short of the frame count.
    std::map<REFERENCE_TIME, MP4ItemTexts> drawn; // by frame start time
    int32_t metaSource = 0;
    bool outputExists = false;
};

constexpr uint32_t kAllItems = 0xFFFFFF;

// Runs one whole job: options, the caller's setup, build, run, then the results copied out while
// the job still exists. A failed build returns early with the error text and the missing code, and
// with no run behind it.
template <class Setup>
BurnResult Burn(const BurnCase &c, const std::string &output, uint32_t mask, Setup setup)
{
    // Declared outside the inner block so that the window outlives the job that holds a pointer to
    // it. The result and the mutex sit here too, because the drawing callback refers to both.
    OwnerWindow window;
    BurnResult r;
    std::mutex lock;
    {
        CMP4BurnInGraph job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        job.itemMask = mask;
        job.metaSource = 3;
        job.SetTextLevels(80, 40, 0, false);
        // The size goes to all three resize settings, so a case need not know which one its output
        // type reads.
        if (c.resizeWidth) {
            job.SetAviResize(c.resizeWidth, c.resizeHeight, true);
            job.SetMpgResize(c.resizeWidth, c.resizeHeight, true);
            job.SetWmvResize(c.resizeWidth, c.resizeHeight, true);
        }
        // The setup comes after the defaults above and before Build, so it can override any of
        // them and still takes effect.
        setup(job);
        job.m_onDrawn = [&](REFERENCE_TIME start, const MP4ItemTexts &t) {
            std::lock_guard lk(lock);
            r.drawn[start] = t;
        };
        r.build = job.Build(hdvjobs::Q(c.input), hdvjobs::Q(output), Decoders(), QString::fromLatin1(c.compressor), c.type, c.audio,
                            c.decode, &r.missing);
        r.error = job.GetErrorText();
        r.metaSource = job.metaSource;
        // The file is not looked at on this path: outputExists stays false whatever is on disk.
        // Tests of failing builds have to call Exists themselves.
        if (FAILED(r.build))
            return r;
        r.outcome = RunJob(job);
        r.skipped = job.GetSkippedFrameCount();
        r.bandTop = job.Layer()->Layout().firstRow;
        r.bandBottom = job.Layer()->Layout().lastRow;
        // The callback holds references to locals of this function, so it is taken off the layer
        // once the run is over and the job is about to go.
        job.Layer()->m_onDrawn = nullptr;
    }
    // Checked after the block, when the job has been destroyed, so the answer also covers whatever
    // its teardown does to the file.
    r.outputExists = Exists(output);
    return r;
}
BurnResult Burn(const BurnCase &c, const std::string &output, uint32_t mask = kAllItems)
{
    return Burn(c, output, mask, [](CMP4BurnInGraph &) {});
}

// The RIFF INFO placeholder: LIST (100 bytes) INFO, chunk "VoKt" of 88 bytes: 87 asterisks and a zero.
bool HasInfoPlaceholder(const std::string &path)
{
    QFile f(hdvjobs::Q(path));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // Only the first 64 KiB are searched, so the placeholder has to stand near the start of the
    // file to be found.
    const QByteArray head = f.read(1 << 16);
    // Built with an explicit length because the header contains zero bytes, at which a plain C
    // string would end.
    const std::string s(head.constData(), size_t(head.size()));
    // The list type and the chunk name are adjacent, so one search finds both. Counted from this
    // hit, LIST is at -8, its size at -4, the chunk size at +8 and the text at +12.
    const size_t at = s.find("INFOVoKt");
    if (at == std::string::npos || at < 8)
        return false;
    // Each byte goes through uint8_t first: a plain char of 0x80 or more may be negative, and its
    // sign bits would spoil the sum.
    auto le32 = [&](size_t i) {
        return uint32_t(uint8_t(s[i])) | uint32_t(uint8_t(s[i + 1])) << 8 | uint32_t(uint8_t(s[i + 2])) << 16 |
               uint32_t(uint8_t(s[i + 3])) << 24;
    };
    // The two sizes must agree: 4 bytes of INFO, 8 of chunk header and 88 of data make 100.
    if (s.compare(at - 8, 4, "LIST") != 0 || le32(at - 4) != 100 || le32(at + 8) != 88)
        return false;
    // compare stops at the end of the string, so a head that breaks off inside the text already
    // fails here and the last byte is not read.
    return s.compare(at + 12, 87, std::string(87, '*')) == 0 && s[at + 12 + 87] == 0;
}

// Returns the requested stream fields as one comma-separated line, or an empty string if no such
// stream exists; the tests use that to prove that a file has no sound. Only the path is quoted for
// the shell; the stream and entries go into the command as they are.
std::string ProbeBurnInGraph(const std::string &path, const std::string &stream, const std::string &entries)
{
    std::string out = RunCommand("ffprobe -v error -select_streams " + stream + " -show_entries stream=" + entries +
                                 " -of csv=p=0 " + ShellQuoted(path));
    while (!out.empty() && (out.back() == '\n' || out.back() == ','))
        out.pop_back();
    return out;
}

// Has ffprobe decode and count the pictures instead of trusting a count in the header. The extra
// option rides along in the entries text, which is pasted unquoted into the command.
int64_t FrameCount(const std::string &path)
{
    // The leading zero turns empty output into 0 instead of an exception from stoll. It does no
    // harm to a real count: "0250" is read in base 10 as 250.
    return std::stoll("0" + ProbeBurnInGraph(path, "v:0", "nb_read_frames -count_frames"));
}

// exiftool's creation date of the movie header (kept as UTC, as the movie stores it).
QDateTime ExiftoolDate(const std::string &path)
{
    const std::string s =
        RunCommand("exiftool -s3 -api QuickTimeUTC=0 -d '%Y-%m-%dT%H:%M:%S' -CreateDate " + ShellQuoted(path));
    QDateTime t = QDateTime::fromString(QString::fromStdString(s).trimmed(), Qt::ISODate);
    // The parsed text carries no zone and is taken as local time. setTimeZone keeps the clock
    // reading and only changes its zone, whereas a conversion to UTC would move the hours. In UTC,
    // adding time later meets no daylight-saving jump.
    t.setTimeZone(QTimeZone::utc());
    return t;
}

} // namespace

// Checks the rate rules as a pure function, with no movie or graph: a picture rate goes in, and
// the frame duration and the way to reach a permitted rate come out.
TEST(MP4BurnIn, RateRulesOfTheOutputTypes)
{
    struct Case {
        int32_t type;
        // Pictures per second as a fraction, so 30000 over 1001 is about 29.97.
        uint32_t num, den;
        // In units of 100 ns and still that of the input, even when the rate will be halved or
        // changed: 50 pictures a second stay at 200000 in the row that halves them.
        int64_t duration;
        // Two separate ways to a permitted rate, not both set in any row: halve keeps half of the
        // input rate, change converts to target, which is 0 otherwise.
        bool halve, change;
        // The DVD height follows the resulting rate: 576 for 25 and for halved 50, 480 for the 29
        // target. It is compared only in the DVD rows.
        int32_t target, dvdHeight;
    };
    // Compare the DVD rows for 50/1 and 60/1. Half of 50 is 25, which a DVD takes, so it is
    // halved; half of 60 is 30, which the 30/1 row shows must itself be changed, so 60 goes
    // straight to the 29 target.
    const Case cases[] = {
        {kBurnMpg, 30000, 1001, 333666, false, false, 0, 480}, // 333667, snapped
        {kBurnMpg, 24000, 1001, 417083, false, false, 0, 0},
        {kBurnMpg, 15, 1, 666667, false, true, 29, 480},
        {kBurnMpg, 30, 1, 333333, false, false, 0, 0},
        // Rates near a standard one are converted to it, not relabelled (which drifted from the sound).
        {kBurnMpg, 2990, 100, 334448, false, true, 29, 480},
        {kBurnMpg, 303, 10, 330033, false, true, 30, 0},
        {kBurnMpg, 127, 5, 393701, false, true, 25, 0},
        {kBurnMpgDvd, 25, 2, 800000, false, true, 25, 576},
        {kBurnMpgDvd, 50, 1, 200000, true, false, 0, 576},
        {kBurnMpgDvd, 60000, 1001, 166833, true, false, 0, 480},
        {kBurnMpgDvd, 30, 1, 333333, false, true, 29, 480},
        {kBurnMpgDvd, 2990, 100, 334448, false, true, 29, 480},
        {kBurnMpgDvd, 127, 5, 393701, false, true, 25, 576},
        {kBurnMpgDvd, 25, 1, 400000, false, false, 0, 576},
        {kBurnMpgDvd, 24, 1, 416666, false, true, 29, 480},
        {kBurnMpgDvd, 60, 1, 166666, false, true, 29, 480},
        {kBurnAvi, 15, 1, 666667, false, false, 0, 0},
        {kBurnWmv, 1000, 1, 10000, false, false, 0, 0},
    };
    for (const Case &c : cases) {
        MP4BurnRates r;
        QString error;
        ASSERT_TRUE(MP4BurnRateRules(c.type, c.num, c.den, true, &r, &error)) << c.num << "/" << c.den;
        EXPECT_EQ(r.duration, c.duration) << c.type << " " << c.num << "/" << c.den;
        EXPECT_EQ(r.halve, c.halve) << c.num << "/" << c.den;
        EXPECT_EQ(r.change, c.change) << c.num << "/" << c.den;
        EXPECT_EQ(r.target, c.target) << c.num << "/" << c.den;
        if (c.type == kBurnMpgDvd) {
            EXPECT_EQ(MP4BurnDvdHeight(r), c.dvdHeight) << c.num << "/" << c.den;
        }
    }
    // Before the platform could change rates, a rate that needs it fails the build with its text.
    MP4BurnRates r;
    QString error;
    // The same 15/1 that succeeds above with a change to 29; only the flag that permits rate
    // changes differs.
    EXPECT_FALSE(MP4BurnRateRules(kBurnMpg, 15, 1, false, &r, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("The selected output file type only accepts video")));
}

// The setters alone, on a job that is not built, with the stored values read back.
TEST(MP4BurnIn, SettersClampAndRound)
{
    CMP4BurnInGraph job;
    // Odd sizes are brought down to the next even number, 1921 to 1920 and 1081 to 1080.
    job.SetAviResize(1921, 1081, true);
    EXPECT_TRUE(job.AviResize());
    EXPECT_EQ(job.AviWidth(), 1920);
    EXPECT_EQ(job.AviHeight(), 1080);
    job.SetAviResize(15, 600, true); // too small: off, the sizes kept
    EXPECT_FALSE(job.AviResize());
    EXPECT_EQ(job.AviWidth(), 1920);
    // 16 is accepted where 15 was refused above, which pins the lower limit.
    job.SetMpgResize(16, 16, true);
    EXPECT_TRUE(job.MpgResize());
    EXPECT_EQ(job.MpgWidth(), 16);
    // Levels come in as percentages of 235: 100 gives 235, and 50 gives 117.5, cut to 117. The 200
    // further down is held at 100 per cent.
    job.SetTextLevels(100, 50, 0, false);
    EXPECT_EQ(job.TextLevel(), 235u);
    EXPECT_EQ(job.OutlineLevel(), 117u);
    job.SetTextLevels(200, 0, 0, false);
    EXPECT_EQ(job.TextLevel(), 235u);
    // All three values are out of range and each is held at its own maximum: 1, 999 and 1.
    job.SetSceneDisplay(5, 5000, 7);
    EXPECT_EQ(job.SceneMode(), 1u);
    EXPECT_EQ(job.SceneLength(), 999u);
    EXPECT_EQ(job.SceneUnit(), 1u);
    // A logo that cannot be loaded returns a non-zero code, while an empty path is accepted even
    // with the logo switched on.
    EXPECT_NE(job.SetLogoImage(hdvjobs::Q(ScratchDir("mp4burn_logo") + "/none.png"), true, 0x0A0A, 100, 0), 0u);
    EXPECT_EQ(job.SetLogoImage(QString(), true, 0x0A0A, 100, 0), 0u);
    // A stop before any build is harmless.
    EXPECT_EQ(job.Stop(), S_OK);
}

// One row of the output table: the movie and job settings, then what ffprobe must say about the
// result. The name also ends up in the test name and the scratch directory, so it must be unique
// and made of letters, digits or underscores.
struct OutputCase {
    const char *name;
    const char *media;
    BurnCase burn;
    const char *codec;
    int width, height;
    // In ffprobe's fraction form; an empty text skips the rate check, as the WMV rows do.
    const char *rate;
    int64_t frames; // -1: the input's count
    const char *audio; // "sample_rate,channels" of the sound, "" for none
};

// The platform's AAC decoder delivers stereo; sound as stored keeps its channels.
const OutputCase kOutputCases[] = {
    {"AviAac", "h264_aac.mp4", {"", kBurnAvi, true}, "rawvideo", 1280, 720, "25/1", -1, "48000,2"},
    {"AviAacAsStored", "h264_aac.mp4", {"", kBurnAvi, true, false}, "rawvideo", 1280, 720, "25/1", -1, "48000,1"},
    {"AviMjpeg", "mpeg4.mp4", {"", kBurnAvi, false, true, "Motion JPEG Compressor"}, "mjpeg", 640, 480, "30000/1001", -1, ""},
    {"AviMpeg4", "mpeg2.mov", {"", kBurnAvi, true, true, "MPEG-4 Part 2 Compressor"}, "mpeg4", 720, 576, "25/1", -1, "48000,1"},
    {"AviX264", "h264_interlaced.mp4", {"", kBurnAvi, false, true, "H.264 Compressor (x264)"}, "h264", 320, 240, "25/1", -1, ""},
    {"AviHuffyuv", "h264_interlaced.mp4", {"", kBurnAvi, false, true, "HuffYUV Lossless Compressor"}, "huffyuv", 320, 240, "25/1", -1, ""},
    {"AviFfv1", "h264_interlaced.mp4", {"", kBurnAvi, false, true, "FFV1 Lossless Compressor"}, "ffv1", 320, 240, "25/1", -1, ""},
    {"AviUtVideo", "h264_interlaced.mp4", {"", kBurnAvi, false, true, "Ut Video Compressor"}, "utvideo", 320, 240, "25/1", -1, ""},
    {"Avi1080", "burn1080.mp4", {"", kBurnAvi}, "rawvideo", 1920, 1080, "25/1", -1, ""},
    {"AviResized", "meta.mov", {"", kBurnAvi, false, true, "Uncompressed", 322, 182}, "rawvideo", 320, 180, "25/1", -1, ""},
    {"MpgAac", "h264_aac.mp4", {"", kBurnMpg, true}, "mpeg2video", 1280, 720, "25/1", -1, "48000,2"},
    {"MpgPcm", "mpeg2.mov", {"", kBurnMpg, true}, "mpeg2video", 720, 576, "25/1", -1, "48000,2"},
    {"MpgMpeg4", "mpeg4.mp4", {"", kBurnMpg, true}, "mpeg2video", 640, 480, "30000/1001", -1, "44100,2"},
    {"Dvd25", "h264_aac.mp4", {"", kBurnMpgDvd, true}, "mpeg2video", 720, 576, "25/1", -1, "48000,2"},
    {"Dvd2997", "mpeg4.mp4", {"", kBurnMpgDvd, true}, "mpeg2video", 720, 480, "30000/1001", -1, "48000,2"},
    {"DvdHalved50", "burn50.mp4", {"", kBurnMpgDvd, true}, "mpeg2video", 720, 576, "25/1", 25, "48000,2"},
    {"DvdRateChanged15", "burn15.mp4", {"", kBurnMpgDvd, true}, "mpeg2video", 720, 480, "30000/1001", 30, "48000,2"},
    {"WmvAac", "h264_aac.mp4", {"", kBurnWmv, true}, "wmv2", 1280, 720, "", -1, "48000,2"},
    {"WmvPcm", "mpeg2.mov", {"", kBurnWmv, true}, "wmv2", 720, 576, "", -1, "48000,1"},
    {"WmvResized", "meta.mov", {"", kBurnWmv, false, true, "Uncompressed", 320, 180}, "wmv2", 320, 180, "", -1, ""},
};

class MP4BurnInOutput : public testing::TestWithParam<OutputCase>
{
};

// Runs one row of the table with every item selected, then compares the file with the row through
// ffprobe and with the frames the layer reported while drawing.
TEST_P(MP4BurnInOutput, FfmpegAgrees)
{
    const OutputCase &c = GetParam();
    const std::string dir = ScratchDir(std::string("mp4burn_") + c.name);
    const std::string ext = c.burn.type == kBurnAvi ? ".avi" : c.burn.type == kBurnWmv ? ".wmv" : ".mpg";
    const std::string out = dir + "/out" + ext;
    // The parameter is const and shared, so the input path is filled in on a copy.
    BurnCase burn = c.burn;
    burn.input = Media(c.media);
    const BurnResult r = Burn(burn, out);
    // Stops here on a failed build, since everything after it would only report an absent file.
    ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
    EXPECT_EQ(r.outcome.code, EC_COMPLETE);
    EXPECT_EQ(r.outcome.errorAborts, 0);
    EXPECT_EQ(r.skipped, 0);
    ASSERT_TRUE(r.outputExists);
    const OutputProbe probe = ProbeOutput(out);
    const StreamInfo& s = probe.video;
    EXPECT_EQ(s.codec, c.codec);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    const int64_t frames = c.frames >= 0 ? c.frames : FrameCount(burn.input);
    // Only the DVD rows with a fixed count, those whose rate is halved or changed, get a tolerance
    // of one picture; every other row must match exactly.
    if (c.burn.type == kBurnMpgDvd && c.frames >= 0) {
        EXPECT_NEAR(double(s.frames), double(frames), 1.0); // a converted rate may end a picture either way
    } else {
        EXPECT_EQ(s.frames, frames);
    }
    if (*c.rate) {
        EXPECT_EQ(ProbeBurnInGraph(out, "v:0", "r_frame_rate"), c.rate);
    }
    // Also checks the silent rows: their expected text is empty, so an audio stream that should
    // not be there fails the test.
    EXPECT_EQ(ProbeBurnInGraph(out, "a:0", "sample_rate,channels"), c.audio);
    // Every drawn frame went into the output (a converted rate repeats or drops after the layer).
    if (c.burn.type != kBurnMpgDvd || c.frames < 0) {
        // Entries are keyed by start time, so this holds only if every frame was drawn and had a
        // start time of its own.
        EXPECT_EQ(int64_t(r.drawn.size()), frames);
    }
    EXPECT_EQ(probe.errors, "");
    if (c.burn.type == kBurnAvi) {
        EXPECT_TRUE(HasInfoPlaceholder(out));
    }
    // A failed ASSERT returns before this line and leaves the files in place; a failed EXPECT does
    // not.
    RemoveOutputs(dir);
}

// Names each test after its row instead of its index, so adding a row does not rename the others.
INSTANTIATE_TEST_SUITE_P(Types, MP4BurnInOutput, testing::ValuesIn(kOutputCases),
                         [](const testing::TestParamInfo<OutputCase> &i) { return std::string(i.param.name); });

TEST(MP4BurnIn, PhoneMovieTurnedAndItsLimits)
{
    VOKT_REQUIRE_FIXTURE(input, "mp4/phone_keys_iso6709.mov");
    const std::string dir = ScratchDir("mp4burn_phone");
    const BurnResult avi = Burn({input, kBurnAvi, true}, dir + "/a.avi");
    ASSERT_EQ(avi.build, S_OK) << avi.error.toStdString();
    EXPECT_EQ(avi.outcome.code, EC_COMPLETE);
    const OutputProbe probe = ProbeOutput(dir + "/a.avi");
    const StreamInfo& s = probe.video;
    EXPECT_EQ(s.codec, "rawvideo");
    EXPECT_EQ(s.frames, FrameCount(input));
    EXPECT_EQ(ProbeBurnInGraph(dir + "/a.avi", "a:0", "sample_rate,channels"), "44100,2"); // decoded: stereo
    EXPECT_EQ(probe.errors, "");
    // 60 pictures a second at 720x1280 is beyond the MPEG-2 encoder without a resize.
    const BurnResult mpg = Burn({input, kBurnMpg, true}, dir + "/b.mpg");
    EXPECT_EQ(mpg.build, E_FAIL);
    // Matched with contains, so only the rate, the frame size and the pointer to the right
    // settings are pinned, not the whole message.
    EXPECT_TRUE(mpg.error.contains(QStringLiteral("frame rates of 60.000 if the target frame size is 1280x720")))
        << mpg.error.toStdString();
    EXPECT_TRUE(mpg.error.contains(QStringLiteral("in the \"MPG\" settings")));
    EXPECT_FALSE(Exists(dir + "/b.mpg"));
    RemoveOutputs(dir);
}

// Compares the text drawn on each frame with a date worked out separately from exiftool's reading,
// so an error in the job's own parsing of the header cannot cancel itself out.
TEST(MP4BurnIn, RecordingTimeOfEveryFrameFollowsTheMovieDate)
{
    const std::string dir = ScratchDir("mp4burn_dates");
    const std::string input = Media("meta.mov");
    const QDateTime created = ExiftoolDate(input);
    ASSERT_TRUE(created.isValid());
    const uint32_t mask = (1u << kMP4ItemRecDate) | (1u << kMP4ItemRecTime) | (1u << kMP4ItemProgress);
    const BurnResult r = Burn({input, kBurnAvi}, dir + "/a.avi", mask);
    ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
    // The job still reports the requested source after the build, so the dates below do come from
    // it and not from a substitute.
    EXPECT_EQ(r.metaSource, 3);
    ASSERT_EQ(int64_t(r.drawn.size()), FrameCount(input));
    int64_t n = 0;
    for (const auto &[start, t] : r.drawn) {
        // The movie has 25 pictures a second, 40 ms each. Frame 30 lies 1200 ms in: its clock
        // reads one second past the creation time and its progress 00:00:01:05.
        const QDateTime at = created.addMSecs(n * 40);
        EXPECT_EQ(t.item[kMP4ItemRecDate], at.toString(QStringLiteral("dd/MM/yyyy"))) << n;
        EXPECT_EQ(t.item[kMP4ItemRecTime], at.toString(QStringLiteral("HH:mm:ss"))) << n;
        // Hours and minutes are fixed at zero, so the comparison holds only for a movie shorter
        // than a minute.
        EXPECT_EQ(t.item[kMP4ItemProgress], QString::asprintf("00:00:%02d:%02d", int(n / 25), int(n % 25))) << n;
        // The shutter item is not in the mask, and an unselected item must stay empty.
        EXPECT_TRUE(t.item[kMP4ItemShutter].isEmpty());
        ++n;
    }
    // The time stamp with a time shift of one day and one hour.
    const BurnResult shifted = Burn({input, kBurnAvi}, dir + "/b.avi", mask, [](CMP4BurnInGraph &j) {
        j.SetTimeShift(true, 0, 0, 1, 1, 0, 0);
    });
    ASSERT_EQ(shifted.build, S_OK) << shifted.error.toStdString();
    // The lines below read the first entry, which an empty map does not have.
    ASSERT_FALSE(shifted.drawn.empty());
    const QDateTime first = created.addDays(1).addSecs(3600);
    EXPECT_EQ(shifted.drawn.begin()->second.item[kMP4ItemRecDate], first.toString(QStringLiteral("dd/MM/yyyy")));
    EXPECT_EQ(shifted.drawn.begin()->second.item[kMP4ItemRecTime], first.toString(QStringLiteral("HH:mm:ss")));
    RemoveOutputs(dir);
}

// Burns the same movie twice, with all items and with none, and compares the decoded pictures row
// by row. Both runs share every conversion step, so a row that differs can only come from the
// drawing.
TEST(MP4BurnIn, OnlyTheBandChanges)
{
    const std::string dir = ScratchDir("mp4burn_band");
    const BurnCase burn{Media("meta.mov"), kBurnAvi};
    const BurnResult drawn = Burn(burn, dir + "/drawn.avi");
    const BurnResult plain = Burn(burn, dir + "/plain.avi", 0);
    ASSERT_EQ(drawn.build, S_OK) << drawn.error.toStdString();
    ASSERT_EQ(plain.build, S_OK) << plain.error.toStdString();
    ASSERT_LT(drawn.bandTop, drawn.bandBottom);
    // Must equal the real picture size of the movie, since no resize is set; every byte offset
    // below is derived from it.
    const int W = 640, H = 360;
    const size_t frame = size_t(W) * H * 3, row = size_t(W) * 3;
    // One hash per row instead of the pictures themselves, which would take 691200 bytes a frame.
    // Rows are appended in frame order, so the plain file has to be read before the drawn one.
    std::vector<size_t> plainRows;
    auto rowHash = [&](const std::vector<uint8_t> &f, int y) {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char *>(f.data()) + size_t(y) * row, row));
    };
    const int64_t plainFrames = ForEachDecodedFrame(dir + "/plain.avi", "rgb24", frame,
                                                    [&](int64_t, const std::vector<uint8_t> &f) {
                                                        for (int y = 0; y < H; ++y)
                                                            plainRows.push_back(rowHash(f, y));
                                                    });
    size_t inBand = 0, outside = 0;
    const int64_t drawnFrames =
        ForEachDecodedFrame(dir + "/drawn.avi", "rgb24", frame, [&](int64_t n, const std::vector<uint8_t> &f) {
            for (int y = 0; y < H; ++y) {
                // Position of this row in the plain list: row 10 of frame 2 is at 2 x 360 + 10 =
                // 730.
                const size_t at = size_t(n) * size_t(H) + size_t(y);
                // A row beyond the end of the plain list counts as different, so surplus frames
                // are not passed over.
                const bool same = at < plainRows.size() && plainRows[at] == rowHash(f, y);
                // The band includes bandTop and excludes bandBottom.
                if (y < drawn.bandTop || y >= drawn.bandBottom)
                    outside += !same;
                else
                    inBand += !same;
            }
        });
    // Needed beside the row comparison: frames absent from the drawn file would not be compared at
    // all.
    EXPECT_EQ(drawnFrames, plainFrames);
    EXPECT_EQ(drawnFrames, FrameCount(burn.input));
    EXPECT_EQ(outside, 0u);
    // Without this the test would also pass if nothing had been drawn.
    EXPECT_GT(inBand, 0u);
    RemoveOutputs(dir);
}

// Each row must fail in Build, leave the job unbuilt and create no file. Burn is not used because
// the decoder set varies and IsBuilt has to be asked of a living job.
TEST(MP4BurnIn, BuildsThatFail)
{
    const std::string dir = ScratchDir("mp4burn_fail");
    struct Case {
        const char *name;
        std::string input, output;
        int32_t type;
        bool audio, decode;
        MP4BurnDecoders decoders;
        // What Build reports as lacking: 1 for the AVC decoder, 4 for the AAC decoder, 0 if the
        // failure has another cause.
        int32_t missing;
        const char *error; // the start of the error text ("" for none)
    };
    MP4BurnDecoders noAvc = Decoders();
    noAvc.avc.Clear();
    MP4BurnDecoders noAac = Decoders();
    noAac.aac.Clear();
    const std::string plain = Media("h264_aac.mp4");
    // The "MPG decodes" row asks for sound as stored, yet fails for want of the AAC decoder: MPG
    // output decodes the sound whatever the flag says.
    const Case cases[] = {
        {"input as output", plain, plain, kBurnAvi, false, false, Decoders(), 0, "Could not create output file"},
        {"not a movie", Media("text.mp4"), dir + "/t.avi", kBurnAvi, false, false, Decoders(), 0, "Could not connect from file reader"},
        {"no AVC decoder", plain, dir + "/a.avi", kBurnAvi, false, false, noAvc, 1, ""},
        {"no AAC decoder", plain, dir + "/b.avi", kBurnAvi, true, true, noAac, 4, ""},
        {"MPG decodes", plain, dir + "/c.mpg", kBurnMpg, true, false, noAac, 4, ""},
        {"AAC into WMV", plain, dir + "/d.wmv", kBurnWmv, true, false, Decoders(), 0, "The input file contains audio in the AAC format."},
        {"no sound to decode", Media("h264_interlaced.mp4"), dir + "/e.avi", kBurnAvi, true, true, Decoders(), 0,
         "Unrecognised audio type. Must be AAC, AC-3 or LPCM"},
        {"unsupported video", Media("dv625.mov"), dir + "/f.avi", kBurnAvi, false, false, Decoders(), 0,
         "Unsupported video type. Must be H.264 or MPEG-4"},
    };
    for (const Case &c : cases) {
        OwnerWindow window;
        CMP4BurnInGraph job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        int32_t missing = -1;
        const HRESULT hr =
            job.Build(hdvjobs::Q(c.input), hdvjobs::Q(c.output), c.decoders, QStringLiteral("Uncompressed"), c.type, c.audio, c.decode, &missing);
        EXPECT_TRUE(FAILED(hr)) << c.name;
        EXPECT_FALSE(job.IsBuilt()) << c.name;
        EXPECT_EQ(missing, c.missing) << c.name;
        // A lacking decoder is reported through the missing code alone, with an empty error text;
        // the other failures do it the other way round.
        if (*c.error) {
            EXPECT_TRUE(job.GetErrorText().startsWith(QLatin1String(c.error)))
                << c.name << ": " << job.GetErrorText().toStdString();
        } else {
            EXPECT_TRUE(job.GetErrorText().isEmpty()) << c.name;
        }
        // In the first row the output is the input movie, which exists and has to stay.
        if (c.output != c.input) {
            EXPECT_FALSE(Exists(c.output)) << c.name;
        }
    }
    // Without sound included, a movie without sound builds.
    const BurnResult silent = Burn({Media("h264_interlaced.mp4"), kBurnAvi, false}, dir + "/g.avi");
    EXPECT_EQ(silent.build, S_OK) << silent.error.toStdString();
    EXPECT_EQ(ProbeBurnInGraph(dir + "/g.avi", "a", "codec_name"), "");
    RemoveOutputs(dir);
}

TEST(MP4BurnIn, TruncatedInputNeverCompletes)
{
    const std::string dir = ScratchDir("mp4burn_truncated");
    const std::string out = dir + "/t.avi";
    const BurnResult r = Burn({Media("truncated.mp4"), kBurnAvi, true}, out);
    // Both endings are accepted: a build that succeeds must give a file that decodes without
    // errors, and one that fails must say why and leave no file.
    if (SUCCEEDED(r.build)) {
        // What the movie box promises past the end of the file cannot be read: the run ends in an error, or
        // completes on the pictures that are there, never with a picture made of nothing.
        EXPECT_EQ(DecodeErrors(out), "");
        if (r.outcome.code != EC_COMPLETE) {
            EXPECT_FALSE(r.outputExists);
        }
    } else {
        EXPECT_FALSE(r.error.isEmpty());
        EXPECT_FALSE(Exists(out));
    }
    RemoveOutputs(dir);
}

// Linux's /dev/full can be opened but refuses every write for lack of space. The build therefore
// succeeds and the error has to surface during the run, as an abort and not as a completion.
TEST(MP4BurnIn, FullDiskNeverCompletes)
{
    if (!QFile::exists(QStringLiteral("/dev/full")))
        GTEST_SKIP() << "no /dev/full";
    for (int32_t type : {kBurnAvi, kBurnMpg}) {
        const BurnResult r = Burn({Media("meta.mov"), type}, "/dev/full");
        ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
        EXPECT_EQ(r.outcome.code, EC_ERRORABORT) << type;
    }
}

TEST(MP4BurnIn, StoppedRunLeavesNoOutput)
{
    const std::string dir = ScratchDir("mp4burn_cancel");
    const std::string out = dir + "/c.avi";
    OwnerWindow window;
    {
        CMP4BurnInGraph job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        job.itemMask = kAllItems;
        int32_t missing = -1;
        ASSERT_EQ(job.Build(hdvjobs::Q(Media("h264_aac.mp4")), hdvjobs::Q(out), Decoders(), QStringLiteral("Uncompressed"), kBurnAvi,
                            true, true, &missing),
                  S_OK)
            << job.GetErrorText().toStdString();
        ASSERT_EQ(job.Run(), S_OK);
        // Cancelled once the first pictures are through.
        LONGLONG position = 0;
        // Waits at most 400 x 5 ms, about two seconds, for the position to move. If it does not,
        // the job is stopped all the same.
        for (int i = 0; i < 400 && position == 0; ++i) {
            QThread::msleep(5);
            job.GetCurrentPosition(&position);
        }
        EXPECT_EQ(job.Stop(), S_OK);
    }
    EXPECT_FALSE(Exists(out));
    // Hidden files are listed too, so a temporary file under another name would also be caught.
    EXPECT_TRUE(QDir(hdvjobs::Q(dir)).entryList(QDir::Files | QDir::Hidden).isEmpty());
    RemoveOutputs(dir);
}

// The preview path needs no build: the job draws straight into a caller's picture and creates no
// layer.
TEST(MP4BurnIn, PreviewDrawsIntoTheStillOnly)
{
    CMP4BurnInGraph job;
    job.itemMask = (1u << kMP4ItemRecDate) | (1u << kMP4ItemRecTime);
    job.metaSource = 3;
    job.SetTextLevels(100, 0, 0, false);
    const int W = 320, H = 240;
    // An even grey of 0x40 makes each drawn byte show up as a difference. At 24 bits a row is 960
    // bytes, so the buffer is width x height x 3 with no padding.
    std::vector<uint8_t> still(size_t(W) * H * 3, 0x40), sample(80, 0);
    MP4DateTime rec;
    rec.year = 2021;
    rec.month = 6;
    rec.day = 12;
    rec.hour = 8;
    rec.minute = 15;
    rec.second = 30;
    ASSERT_EQ(job.CreateLayerFilter(still.data(), still.size(), QStringLiteral("/x/clip.mp4"), 400000, 0, W, H, 24,
                                    sample.data(), MP4ExifValues{}, rec),
              S_OK);
    EXPECT_EQ(job.Layer(), nullptr);
    size_t changed = 0;
    for (uint8_t b : still)
        changed += b != 0x40;
    EXPECT_GT(changed, 0u);
    // A buffer shorter than the picture is left alone.
    std::vector<uint8_t> shortStill(size_t(W) * H * 3 - 1, 0x40);
    job.CreateLayerFilter(shortStill.data(), shortStill.size(), QStringLiteral("/x/clip.mp4"), 400000, 0, W, H, 24,
                          sample.data(), MP4ExifValues{}, rec);
    for (uint8_t b : shortStill)
        ASSERT_EQ(b, 0x40);
}

// The custom text set with its position first (as the burn-in's owners name it) or last (as every other
// job takes it) draws the same still; at another position, another one.
TEST(MP4BurnIn, CustomTextSetEitherWayDrawsTheSame)
{
    const int W = 320, H = 240;
    const std::vector<uint8_t> sample(80, 0);
    MP4DateTime rec;
    rec.year = 2021;
    rec.month = 6;
    rec.day = 12;
    // Uses a new job and a new grey picture for each call, so the stills differ only by what the
    // given setter does. The recording date is drawn in all of them.
    auto draw = [&](const std::function<void(CMP4BurnInGraph &)> &set) {
        CMP4BurnInGraph job;
        job.itemMask = 1u << kMP4ItemRecDate;
        job.layout = 0; // free positions: the custom text is drawn where it is put
        job.metaSource = 3;
        job.SetTextLevels(100, 0, 0, false);
        set(job);
        std::vector<uint8_t> still(size_t(W) * H * 3, 0x40);
        EXPECT_EQ(job.CreateLayerFilter(still.data(), still.size(), QStringLiteral("/x/clip.mp4"), 400000, 0, W, H,
                                        24, sample.data(), MP4ExifValues{}, rec),
                  S_OK);
        return still;
    };
    // X sits in the high byte and Y in the low one: both positions have X 10, with Y at 20 and at
    // 70.
    const uint32_t at = 10u << 8 | 20, elsewhere = 10u << 8 | 70;
    const auto none = draw([](CMP4BurnInGraph &) {});
    const auto first = draw([&](CMP4BurnInGraph &j) { j.SetCustomText(true, at, QStringLiteral("Holiday")); });
    const auto last = draw([&](CMP4BurnInGraph &j) { j.SetCustomText(true, QStringLiteral("Holiday"), at); });
    const auto moved = draw([&](CMP4BurnInGraph &j) { j.SetCustomText(true, elsewhere, QStringLiteral("Holiday")); });
    // Shows that the custom text is drawn at all; otherwise the two argument orders could match
    // simply because neither drew anything.
    EXPECT_NE(first, none);
    EXPECT_EQ(first, last);
    EXPECT_NE(first, moved);
}
