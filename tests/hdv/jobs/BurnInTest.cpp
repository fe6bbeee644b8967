// The HDV burn-in job on the test media: every output type for both variants, with and without audio and
// resizing, checked by FFmpeg (codec, size, the length of the input, a clean decode, the RIFF INFO placeholder); the
// values drawn on every frame against the values the media maker put in; and the pixels outside the
// band of drawn rows, against the same job run with nothing selected.
#include <QFile>
#include <cmath>
#include <map>
#include <mutex>
#include <string_view>

#include "hdv/M2TBurnInGraph.h"
#include "platform/codecs/CodecIds.h"
#include "tests/common/PixelLoops.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/hdv/HdvOracle.h"
#include "tests/hdv/HdvTestPackets.h"
#include "tests/hdv/jobs/HdvJobSupport.h"

using namespace hdvjobs;
using vokt::test::Media;
using hdvtest::ReadFile;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace {

using Texts = std::array<QString, hdv::kItemSlots>;

struct BurnCase {
    const char* media;
    bool is720;
    int32_t type;
    bool audio;
    const char* compressor = "Uncompressed";
    int resizeWidth = 0, resizeHeight = 0;
};

struct BurnResult {
    HRESULT build = E_FAIL;
    QString error;
    Outcome outcome;
    int64_t skipped = 0;
    bool inputErrors = false;
    BandRows band;
    std::map<REFERENCE_TIME, Texts> drawn; // by frame start time
    LONGLONG position = 0;
    int64_t blockCount = 0;
    int64_t drawnOnDecoded = 0; // frames drawn on the decoded picture
};

template <class Setup>
BurnResult Burn(const BurnCase& burn, const std::string& output, uint32_t mask, Setup setup)
{
    OwnerWindow window;
    BurnResult r;
    std::mutex lock;
    {
        CM2TBurnInGraph job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        job.m_itemMask = mask;
        job.SetTextLevels(80, 40, 0, false);
        if (burn.resizeWidth) {
            job.SetAviResize(burn.resizeWidth, burn.resizeHeight, true);
            job.SetMpgResize(burn.resizeWidth, burn.resizeHeight, true);
            job.SetWmvResize(burn.resizeWidth, burn.resizeHeight, true);
        }
        setup(job);
        job.m_onDrawn = [&](REFERENCE_TIME start, const Texts& t) {
            std::lock_guard lk(lock);
            r.drawn[start] = t;
        };
        r.build = job.Build(QStringLiteral("DTV-DVD Video Decoder"), QString::fromLatin1(burn.compressor),
                            Q(Media(burn.media)), Q(output), CLSID_CMPEG2VidDecoderDS, burn.type, burn.is720,
                            burn.audio);
        r.error = job.GetErrorText();
        if (FAILED(r.build)) return r;
        r.outcome = RunJob(job);
        r.skipped = job.GetSkippedFrameCount();
        r.inputErrors = job.HadInputErrors();
        r.band = job.Layer()->Drawing().Band();
        job.GetCurrentPosition(&r.position);
        r.blockCount = job.BlockCount();
        r.drawnOnDecoded = job.Layer()->DrawnOnDecodedPictures();
        job.Layer()->m_onDrawn = nullptr;
    }
    return r;
}
BurnResult Burn(const BurnCase& burn, const std::string& output, uint32_t mask = 0x77FF)
{
    return Burn(burn, output, mask, [](CM2TBurnInGraph&) {});
}

// The RIFF INFO placeholder: LIST (100 bytes) INFO, chunk "VoKt" of 88 bytes: 87 asterisks and a zero.
bool HasInfoPlaceholder(const std::string& path)
{
    const auto b = ReadFile(path, 1 << 16); // the headers
    const std::string s(b.begin(), b.end());
    const size_t at = s.find("INFOVoKt");
    if (at == std::string::npos || at < 8) return false;
    auto le32 = [&](size_t i) { return uint32_t(uint8_t(s[i])) | uint32_t(uint8_t(s[i + 1])) << 8 | uint32_t(uint8_t(s[i + 2])) << 16 | uint32_t(uint8_t(s[i + 3])) << 24; };
    if (s.compare(at - 8, 4, "LIST") != 0 || le32(at - 4) != 100 || le32(at + 8) != 88) return false;
    return s.compare(at + 12, 87, std::string(87, '*')) == 0 && s[at + 12 + 87] == 0;
}

// The display types of the source's pictures ("IBBP..."), from ffprobe.
std::string PictureTypes(const std::string& path)
{
    std::string out = RunCommand("ffprobe -v error -select_streams v -show_entries frame=pict_type -of csv=p=0 " +
                                 ShellQuoted(path) + " | tr -d ',\\n'");
    return out;
}

// Peak signal to noise of b against a, 8-bit samples (99 when equal).
double Psnr(const uint8_t* a, const uint8_t* b, size_t n)
{
    const double sum = double(vokt::test::SquaredDifference(a, b, n));
    return sum == 0 || n == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

} // namespace

struct OutputCase {
    const char* name;
    BurnCase burn;
    const char* codec;
    int width, height;
    const char* sar; // "" when not checked (square pixels may be left unmarked)
    const char* streams;
};

// The DVD multiplexer writes its navigation packs as a data stream of their own.
const OutputCase kOutputCases[] = {
    {"Avi1080Audio", {"hdv1080_short.m2t", false, kBurnAvi, true}, "rawvideo", 1440, 1080, "", "video,audio"},
    {"Avi1080Mjpeg", {"hdv1080_short.m2t", false, kBurnAvi, false, "Motion JPEG Compressor"}, "mjpeg", 1440, 1080, "", "video"},
    {"Avi1080Resized", {"hdv1080_short.m2t", false, kBurnAvi, false, "Uncompressed", 960, 540}, "rawvideo", 960, 540, "", "video"},
    {"Wmv1080Audio", {"hdv1080_short.m2t", false, kBurnWmv, true}, "wmv2", 1440, 1080, "4:3", "video,audio"},
    {"Wmv1080Resized", {"hdv1080_short.m2t", false, kBurnWmv, false, "Uncompressed", 960, 540}, "wmv2", 960, 540, "", "video"},
    {"Mpg1080Audio", {"hdv1080_short.m2t", false, kBurnMpg, true}, "mpeg2video", 1440, 1080, "4:3", "video,audio"},
    {"Mpg1080Resized", {"hdv1080_short.m2t", false, kBurnMpg, false, "Uncompressed", 960, 540}, "mpeg2video", 960, 540, "1:1", "video"},
    {"Dvd1080Audio", {"hdv1080_short.m2t", false, kBurnMpgDvd, true}, "mpeg2video", 720, 480, "32:27", "data,video,audio"},
    {"Avi720Audio", {"hdv720.m2t", true, kBurnAvi, true}, "rawvideo", 1280, 720, "", "video,audio"},
    {"Wmv720", {"hdv720.m2t", true, kBurnWmv, false}, "wmv2", 1280, 720, "", "video"},
    {"Mpg720", {"hdv720.m2t", true, kBurnMpg, false}, "mpeg2video", 1280, 720, "1:1", "video"},
    {"Dvd720Audio", {"hdv720.m2t", true, kBurnMpgDvd, true}, "mpeg2video", 720, 480, "", "data,video,audio"},
};

class HdvBurnInOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(HdvBurnInOutput, FfmpegAgrees)
{
    const OutputCase& c = GetParam();
    const std::string dir = ScratchDir(std::string("hdv_burn_") + c.name);
    const std::string ext = c.burn.type == kBurnAvi ? ".avi" : c.burn.type == kBurnWmv ? ".wmv" : ".mpg";
    const std::string out = dir + "/out" + ext;
    const BurnResult r = Burn(c.burn, out);
    ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
    EXPECT_EQ(r.outcome.code, EC_COMPLETE);
    EXPECT_EQ(r.outcome.errorAborts, 0);
    EXPECT_EQ(r.skipped, 0);
    EXPECT_FALSE(r.inputErrors);
    // Progress ends on the last read block.
    EXPECT_GT(r.position, 0);
    EXPECT_LE(r.position, r.blockCount);
    const OutputProbe probe = ProbeOutput(out);
    const StreamInfo& s = probe.video;
    EXPECT_EQ(s.codec, c.codec);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    // The output lasts as long as the input, within one of its pictures: a DVD from 59.94 pictures a second
    // holds every other picture at 29.97.
    StreamInfo source;
    source.frames = hdvtest::ProbeFrameCount(Media(c.burn.media));
    source.rate =
        Q(vokt::test::Ffprobe("-select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0", Media(c.burn.media)))
            .section('\n', 0, 0)
            .section(',', 0, 0)
            .toStdString();
    ASSERT_GT(source.Seconds(), 1.0) << source.rate;
    ASSERT_GT(s.Seconds(), 0.0) << s.rate;
    const double perPicture = s.Seconds() / double(s.frames);
    EXPECT_NEAR(s.Seconds(), source.Seconds(), perPicture * 1.01) << s.frames << " pictures at " << s.rate;
    if (*c.sar) { EXPECT_EQ(s.sar, c.sar); }
    EXPECT_EQ(probe.kinds, c.streams);
    EXPECT_EQ(probe.errors, "");
    if (c.burn.type == kBurnAvi) { EXPECT_TRUE(HasInfoPlaceholder(out)); }
    if (c.burn.is720) {
        // Each picture drawn shows the file progress (60 labels a second) of the input picture it stands for.
        const int64_t step = std::llround(perPicture * double(source.frames) / source.Seconds());
        int64_t n = 0;
        for (const auto& [start, t] : r.drawn) {
            const QString want = QString::asprintf("00:00:%02d:%02d", int(n / 60), int(n % 60));
            if (t[kItemFileProgress] != want) {
                ADD_FAILURE() << "the picture at " << start << " shows " << t[kItemFileProgress].toStdString()
                              << ", not " << want.toStdString();
                break;
            }
            n += step;
        }
    }
    RemoveOutputs(dir);
}

INSTANTIATE_TEST_SUITE_P(Types, HdvBurnInOutput, testing::ValuesIn(kOutputCases),
                         [](const testing::TestParamInfo<OutputCase>& i) { return std::string(i.param.name); });

TEST(HdvBurnIn, DrawnValuesFollowTheMedia)
{
    const std::string dir = ScratchDir("hdv_burn_values");
    {
        const BurnResult r = Burn({"hdv1080_short.m2t", false, kBurnAvi, false}, dir + "/a.avi");
        ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
        const std::string types = PictureTypes(Media("hdv1080_short.m2t"));
        ASSERT_EQ(r.drawn.size(), types.size());
        int f = 0;
        for (const auto& [start, t] : r.drawn) {
            // Each anchor's packet describes it and the B pictures shown before it: their recording
            // seconds are the anchor's (30 + anchor / 30).
            size_t anchor = size_t(f);
            while (anchor < types.size() && types[anchor] == 'B') ++anchor;
            EXPECT_EQ(t[kItemTimecode], hdvtest::Timecode1080(f)) << f;
            EXPECT_EQ(t[kItemRecDate], QStringLiteral("31/12/2009")) << f;
            EXPECT_EQ(t[kItemRecTime], QString::asprintf("23:59:%02d", 30 + int(anchor) / 30)) << f;
            EXPECT_EQ(t[kItemUserBits], QStringLiteral("78:56:34:12")) << f;
            // The camera values come from the list the frame pack selects, not from the decoy list 0x48.
            EXPECT_EQ(t[kItemIris], QStringLiteral("f2.0")) << f;
            EXPECT_EQ(t[kItemGain], QStringLiteral("12dB")) << f;
            EXPECT_EQ(t[kItemStabiliser], QStringLiteral("~ON")) << f;
            EXPECT_EQ(t[kItemFrameType], QString(QChar(types[size_t(f)]))) << f;
            EXPECT_EQ(t[kItemFileProgress], QString::asprintf("00:00:%02d;%02d", f / 30, f % 30)) << f;
            ++f;
        }
        QFile::remove(Q(dir + "/a.avi"));
    }
    {
        // 720: the packet of each GOP carries the time code of its I picture, whose values go to the GOP's
        // anchors and the two pictures shown after each, as the panel and the CSV export give them; the
        // copies count on from there, one picture each.
        const BurnResult r = Burn({"hdv720.m2t", true, kBurnAvi, false}, dir + "/b.avi");
        ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
        ASSERT_EQ(int64_t(r.drawn.size()), hdvtest::ProbeFrameCount(Media("hdv720.m2t")));
        int f = 0;
        for (const auto& [start, t] : r.drawn) {
            EXPECT_EQ(t[kItemTimecode], hdvtest::Timecode720(f)) << f;
            EXPECT_EQ(t[kItemRecDate], QStringLiteral("31/01/2010")) << f;
            EXPECT_EQ(t[kItemRecTime], QStringLiteral("12:34:56")) << f;
            EXPECT_EQ(t[kItemIris], QStringLiteral("f2.0")) << f;
            ++f;
        }
        QFile::remove(Q(dir + "/b.avi"));
    }
    {
        // The time stamp: recording date and time only.
        const BurnResult r = Burn({"hdv1080_short.m2t", false, kBurnAvi, false}, dir + "/c.avi", 48);
        ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
        ASSERT_FALSE(r.drawn.empty());
        for (const auto& [start, t] : r.drawn) {
            for (int i = 0; i < hdv::kItemSlots; ++i) {
                const bool dateOrTime = i == kItemRecDate || i == kItemRecTime;
                EXPECT_EQ(t[size_t(i)].isEmpty(), !dateOrTime) << i;
            }
        }
        QFile::remove(Q(dir + "/c.avi"));
    }
}

TEST(HdvBurnIn, OnlyTheBandChanges)
{
    const std::string dir = ScratchDir("hdv_burn_band");
    for (bool is720 : {false, true}) {
        const BurnCase burn{is720 ? "hdv720.m2t" : "hdv1080_short.m2t", is720, kBurnAvi, false};
        const BurnResult drawn = Burn(burn, dir + "/drawn.avi", 0x77FF, [](CM2TBurnInGraph& j) { j.m_layoutMode = 2; });
        const BurnResult plain = Burn(burn, dir + "/plain.avi", 0);
        ASSERT_EQ(drawn.build, S_OK) << drawn.error.toStdString();
        ASSERT_EQ(plain.build, S_OK) << plain.error.toStdString();
        ASSERT_FALSE(drawn.band.Empty());
        const int W = is720 ? 1280 : 1440, H = is720 ? 720 : 1080;
        const size_t frame = size_t(W) * H * 3, row = size_t(W) * 3;
        // The unburned rows by their hashes, then the burned decode row by row against them.
        std::vector<size_t> plainRows;
        auto rowHash = [&](const std::vector<uint8_t>& f, int y) {
            return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(f.data()) + size_t(y) * row, row));
        };
        const int64_t plainFrames = ForEachDecodedFrame(dir + "/plain.avi", "rgb24", frame, [&](int64_t, const std::vector<uint8_t>& f) {
            for (int y = 0; y < H; ++y) plainRows.push_back(rowHash(f, y));
        });
        size_t inBand = 0, outside = 0;
        const int64_t drawnFrames = ForEachDecodedFrame(dir + "/drawn.avi", "rgb24", frame, [&](int64_t n, const std::vector<uint8_t>& f) {
            for (int y = 0; y < H; ++y) {
                const size_t at = size_t(n) * size_t(H) + size_t(y);
                const bool same = at < plainRows.size() && plainRows[at] == rowHash(f, y);
                if (y < drawn.band.top || y >= drawn.band.bottom) outside += !same;
                else inBand += !same;
            }
        });
        EXPECT_EQ(drawnFrames, plainFrames);
        EXPECT_EQ(drawnFrames, hdvtest::ProbeFrameCount(Media(burn.media)));
        EXPECT_EQ(outside, 0u);
        RemoveOutputs(dir);
        QDir().mkpath(Q(dir));
        EXPECT_GT(inBand, 0u);
    }
}

// Through the Motion JPEG compressor and the MPEG-2 encoder the texts are drawn on the decoded picture, not on
// RGB rows converted back: the band looks like the RGB drawing of the uncompressed output (up to the codec's
// loss, far closer than the same band unburned). Motion JPEG codes each picture alone, so everything outside the
// band's rows (and the few around it that share blocks and chroma with it) is the unburned output, bit for bit.
// Uncompressed output keeps drawing in RGB.
TEST(HdvBurnIn, TextsForYuvEncodersAreDrawnOnTheDecodedPicture)
{
    struct YuvCase {
        const char* name;
        BurnCase burn;
        const char* ext;
        const char* pixFmt; // what the output is decoded to
        int chromaShift;    // of pixFmt, vertical
        bool exactOutside;  // the rows outside the band are the unburned output's
    };
    const YuvCase cases[] = {
        {"mjpeg", {"hdv1080_short.m2t", false, kBurnAvi, false, "Motion JPEG Compressor"}, ".avi", "yuvj422p", 0, true},
        {"mpg", {"hdv1080_short.m2t", false, kBurnMpg, false}, ".mpg", "yuv420p", 1, false},
    };
    const std::string dir = ScratchDir("hdv_burn_yuv");
    const BurnCase raw{"hdv1080_short.m2t", false, kBurnAvi, false};
    const BurnResult rgb = Burn(raw, dir + "/rgb.avi");
    ASSERT_EQ(rgb.build, S_OK) << rgb.error.toStdString();
    EXPECT_EQ(rgb.drawnOnDecoded, 0);
    for (const YuvCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string drawnOut = dir + "/drawn" + c.ext, plainOut = dir + "/plain" + c.ext;
        const BurnResult drawn = Burn(c.burn, drawnOut);
        const BurnResult plain = Burn(c.burn, plainOut, 0);
        for (const BurnResult* r : {&drawn, &plain}) ASSERT_EQ(r->build, S_OK) << r->error.toStdString();
        ASSERT_FALSE(drawn.drawn.empty());
        EXPECT_EQ(drawn.drawnOnDecoded, int64_t(drawn.drawn.size()));
        EXPECT_EQ(DecodeErrors(drawnOut), "");
        const int W = 1440, H = 1080, CH = H >> c.chromaShift;
        const size_t plane = size_t(W) * H, frameBytes = plane + 2 * size_t(W / 2) * CH;
        const int top = std::max(0, (drawn.band.top - 8) & ~7), bottom = std::min(H, (drawn.band.bottom + 15) & ~7);
        // The band's rows of every plane, and a hash of the picture outside them.
        struct Frame {
            std::vector<uint8_t> band;
            size_t outside = 0;
        };
        auto read = [&](const std::string& path) {
            std::vector<Frame> frames;
            // One buffer for every frame's rows outside the band: a string grown from empty for each
            // frame costs more than the rest of the comparison.
            std::string rest;
            rest.reserve(frameBytes);
            size_t bandBytes = 0;
            for (int p = 0; p < 3; ++p)
                for (int y = 0; y < (p ? CH : H); ++y) {
                    const int picY = y << (p ? c.chromaShift : 0);
                    if (picY >= drawn.band.top && picY < drawn.band.bottom) bandBytes += size_t(p ? W / 2 : W);
                }
            ForEachDecodedFrame(path, c.pixFmt, frameBytes, [&](int64_t, const std::vector<uint8_t>& f) {
                Frame out;
                out.band.reserve(bandBytes);
                rest.clear();
                for (int p = 0; p < 3; ++p) {
                    const int width = p ? W / 2 : W, rows = p ? CH : H, shift = p ? c.chromaShift : 0;
                    const size_t at = p ? plane + size_t(p - 1) * size_t(W / 2) * CH : 0;
                    for (int y = 0; y < rows; ++y) {
                        const auto* row = f.data() + at + size_t(y) * size_t(width);
                        const int picY = y << shift;
                        if (picY >= drawn.band.top && picY < drawn.band.bottom) out.band.insert(out.band.end(), row, row + width);
                        if (picY < top || picY >= bottom) rest.append(reinterpret_cast<const char*>(row), size_t(width));
                    }
                }
                out.outside = std::hash<std::string>()(rest);
                frames.push_back(std::move(out));
            });
            return frames;
        };
        const auto d = read(drawnOut), p = read(plainOut), r = read(dir + "/rgb.avi");
        ASSERT_EQ(d.size(), drawn.drawn.size());
        ASSERT_EQ(p.size(), d.size());
        ASSERT_EQ(r.size(), d.size());
        for (size_t f = 0; f < d.size(); ++f) {
            if (c.exactOutside) { EXPECT_EQ(d[f].outside, p[f].outside) << f; }
            const double looks = Psnr(d[f].band.data(), r[f].band.data(), d[f].band.size());
            const double unburned = Psnr(p[f].band.data(), r[f].band.data(), p[f].band.size());
            EXPECT_GE(looks, 30.0) << f;
            EXPECT_GE(looks, unburned + 10.0) << f;
        }
        QFile::remove(Q(drawnOut));
        QFile::remove(Q(plainOut));
    }
    RemoveOutputs(dir);
}

// A decoder the settings name and no one serves: the build stops with its name and class in the text, and
// no output is left.
TEST(HdvBurnIn, ADecoderNobodyServesIsNamed)
{
    const std::string dir = ScratchDir("hdv_burn_gone_decoder");
    const std::string out = dir + "/gone.avi";
    CM2TBurnInGraph job;
    const HRESULT hr = job.Build(QStringLiteral("Gone"), QStringLiteral("Uncompressed"), Q(Media("hdv1080_short.m2t")),
                                 Q(out), kGoneDecoder, kBurnAvi, false, false);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(job.GetErrorText(), GoneDecoderText());
    EXPECT_FALSE(Exists(out));
    RemoveOutputs(dir);
}
