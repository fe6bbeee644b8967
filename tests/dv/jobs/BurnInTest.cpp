// The DV burn-in job: item texts on patched packs, the layouts, and whole files burned into a new file
// and in place, checked byte by byte against the input, by FFmpeg's decoding, and for every way it fails.
#include <QDateTime>
#include <QDir>
#include <QImage>
#include <QFile>
#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <sched.h>
#include <sys/resource.h>
#include <set>
#include <span>

#include "dv/DVBurnInGraph.h"
#include "dv/DVConvertGraph.h"
#include "dv/DVMetaBuffer.h"
#include "dv/MP4DVBurnInGraph.h"
#include "foundation/TimeFormatter.h"
#include "tests/common/FfmpegRaw.h"
#include "tests/common/JobTestSupport.h"
#include "tests/common/PixelLoops.h"
#include "tests/dv/player/PlayerTestSupport.h"

using namespace jobtest;
using vokt::test::Media;
using vokt::test::ReadAll;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace {

QString QBurnIn(const std::string& s) { return QString::fromStdString(s); }

dv::DVPackTable Packs(std::initializer_list<std::array<uint8_t, 5>> packs)
{
    dv::DVPackTable t;
    for (auto& e : t.entry) e.fill(0xFF);
    for (const auto& p : packs) t.entry[p[0]] = p;
    return t;
}

struct BurnRun {
    HRESULT build = E_FAIL;
    QString error;
    Outcome outcome;
    bool complete = false;
};

// Burns the input (into `output`, or in place when it is empty) as the main window does; `inspect` sees
// the job after its run, before it is deleted.
template <class Job = CDVBurnInGraph, class Setup, class Inspect>
BurnRun Burn(const std::string& input, const std::string& output, Setup setup, Inspect inspect)
{
    OwnerWindow window;
    BurnRun r;
    {
        CDVFile file;
        file.Open(QBurnIn(input), false);
        Job job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        setup(job);
        r.build = job.Build(QBurnIn(output), QBurnIn(input), &file);
        r.error = job.GetErrorText();
        if (FAILED(r.build)) return r;
        EXPECT_GT(job.Duration(), 0);
        if (FAILED(job.Start())) return r;
        r.outcome = RunJob(job);
        inspect(job);
        r.complete = job.FinishOutput(r.outcome.code, r.outcome.stop);
    }
    return r;
}
template <class Setup>
BurnRun Burn(const std::string& input, const std::string& output, Setup setup)
{
    return Burn(input, output, setup, [](CDVBurnInGraph&) {});
}

void Fixed90(CDVBurnInGraph& job)
{
    std::array<uint8_t, 32> pos{};
    job.SetFieldLayout(pos, 2, false);
    job.SetFieldMask(0xF7F7, false);
}

// The data offset of every video frame, as ffprobe reads the file.
std::vector<int64_t> FramePositions(const std::string& path)
{
    std::vector<int64_t> pos;
    const std::string out =
        RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pos -of csv=p=0 " + ShellQuoted(path));
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) pos.push_back(std::atoll(line.c_str()));
    return pos;
}

struct Differences {
    bool sameSize = false;
    size_t bytes = 0;
    size_t outsideVideoBlocks = 0; // differing bytes that are not in a video block of a frame
    std::set<size_t> frames;       // frames with a difference
};

// Where the output differs from the input: every difference must lie in the 1200 video bytes at
// 560 + 1280 g of a DIF sequence of some frame.
Differences Compare(const std::string& in, const std::string& out)
{
    Differences d;
    const auto a = ReadAll(in), b = ReadAll(out);
    d.sameSize = a.size() == b.size();
    if (!d.sameSize) return d;
    const auto frames = FramePositions(in);
    const size_t frameSize = 144000;
    // Whole blocks that are the same are passed over by memcmp: a loop over every byte of the files is slow
    // in test code.
    constexpr size_t kBlock = 4096;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i % kBlock == 0) {
            const size_t n = std::min(kBlock, a.size() - i);
            if (std::memcmp(a.data() + i, b.data() + i, n) == 0) {
                i += n - 1;
                continue;
            }
        }
        if (a[i] == b[i]) continue;
        ++d.bytes;
        auto it = std::upper_bound(frames.begin(), frames.end(), int64_t(i));
        bool inVideo = false;
        if (it != frames.begin()) {
            const size_t f = size_t(std::prev(it) - frames.begin());
            const size_t off = i - size_t(frames[f]);
            if (off < frameSize) {
                const size_t inSeq = off % 12000;
                inVideo = inSeq >= 560 && (inSeq - 560) % 1280 < 1200 && (inSeq - 560) / 1280 < 9;
                if (inVideo) d.frames.insert(f);
            }
        }
        d.outsideVideoBlocks += !inVideo;
    }
    return d;
}

// Frames ns (in ascending order) of files decoded by FFmpeg in one start, each as 24-bit RGB rows, top row
// first. One file's decode of the test media is kept for the run: several cases compare with the same
// input frames.
vokt::test::SelectedFrames DecodedFrames(const std::vector<std::string>& paths, const std::vector<int>& ns)
{
    return vokt::test::SelectedFrames(paths, ns, "rgb24");
}

// Frame n of a file decoded by FFmpeg as 24-bit RGB rows, top row first.
std::vector<uint8_t> DecodedFrame(const std::string& path, int n) { return DecodedFrames({path}, {n}).Copy(0); }

// The largest difference of any pixel byte in the rows [top, bottom) of two 720-wide RGB frames.
int MaxDifference(std::span<const uint8_t> a, std::span<const uint8_t> b, int top, int bottom)
{
    int m = 0;
    for (size_t i = size_t(top) * 2160; i < std::min(a.size(), size_t(bottom) * 2160); ++i)
        m = std::max(m, std::abs(int(a[i]) - int(b[i])));
    return m;
}

double Psnr(std::span<const uint8_t> a, std::span<const uint8_t> b, int top, int bottom)
{
    const size_t from = size_t(top) * 2160, to = std::min(a.size(), size_t(bottom) * 2160);
    const size_t n = to > from ? to - from : 0;
    const double se = n ? double(vokt::test::SquaredDifference(a.data() + from, b.data() + from, n)) : 0;
    return n == 0 || se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

} // namespace

TEST(DVBurnInTexts, ItemTextsFromPatchedPacks)
{
    DVBurnInTextSettings s;
    s.sourceKind = 2;
    const auto tc = Packs({{0x13, 0x40 | 0x00, 0x00, 0x58 & 0x7F, 0x00}}); // 00:58:00;00 with the drop flag
    s.rateCode = 4;
    EXPECT_EQ(BurnInTimecodeText(tc, s).toStdString(), "00:58:00;00");
    s.dropNotation = 1;
    EXPECT_EQ(BurnInTimecodeText(tc, s).toStdString(), "00;58;00;00");
    s.dropNotation = 0;
    s.rateCode = 2;
    EXPECT_EQ(BurnInTimecodeText(Packs({{0x13, 0x05, 0x30, 0x20, 0x10}}), s).toStdString(), "10:20:30:05");
    EXPECT_EQ(BurnInTimecodeText(Packs({{0x13, 0xFF, 0xFF, 0x20, 0x10}}), s).toStdString(), "");
    EXPECT_EQ(BurnInUserBitsText(Packs({{0x14, 0x12, 0x34, 0xAB, 0xCD}}), s).toStdString(), "CD:AB:34:12");

    struct Camera {
        std::array<uint8_t, 5> pack;
        const char *iris, *gain, *exposure, *distance, *mode, *balance;
    } camera[] = {
        {{0x70, 61, 0x00, 0x00, 0x7F}, "f<1", "-3dB", "AUTO", "INF", "AUTO", "AWB"},
        {{0x70, 62, 0x1F, 0x20, 0x11}, "CLOSE", "", "GAIN", "0.40", "AUTO", "HOLD"},
        {{0x70, 63, 0x22, 0x40, 0x8A}, "", "3dB", "SHUT", "2.0", "MANL", "1-PUSH"},
        {{0x70, 0, 0x44, 0x65, 0xFF}, "f1.0", "9dB", "MANL", "", "", "CLOUDY"},
        {{0x70, 27, 0x5F, 0x7F, 0x7E}, "f10", "", "", "31", "AUTO", ""},
        {{0x70, 60, 0x30, 0x62, 0x01}, "f181", "-3dB", "IRIS", "0.00", "AUTO", "FLU-LO"},
    };
    for (const Camera& c : camera) {
        const auto p = Packs({c.pack});
        EXPECT_EQ(BurnInIrisText(p, s).toStdString(), c.iris) << int(c.pack[1]);
        EXPECT_EQ(BurnInGainText(p, s).toStdString(), c.gain) << int(c.pack[2]);
        EXPECT_EQ(BurnInExposureText(p, s).toStdString(), c.exposure) << int(c.pack[2]);
        EXPECT_EQ(BurnInFocusDistanceText(p, s).toStdString(), c.distance) << int(c.pack[4]);
        EXPECT_EQ(BurnInFocusModeText(p, s).toStdString(), c.mode) << int(c.pack[4]);
        EXPECT_EQ(BurnInWhiteBalanceText(p, s).toStdString(), c.balance) << int(c.pack[3]);
    }
    EXPECT_EQ(BurnInStabiliserText(Packs({{0x71, 0, 0x80, 0, 0}}), s).toStdString(), "~OFF");
    EXPECT_EQ(BurnInStabiliserText(Packs({{0x71, 0, 0x00, 0, 0}}), s).toStdString(), "~ON");
    EXPECT_EQ(BurnInAudioText(Packs({{0x50, 0x80, 0, 0, 0x10}}), s).toStdString(), "32/U");
    EXPECT_EQ(BurnInAudioText(Packs({{0x50, 0x00, 0, 0, 0x08}}), s).toStdString(), "44.1/L");
    EXPECT_EQ(BurnInAudioText(Packs({{0x50, 0x00, 0, 0, 0x38}}), s).toStdString(), "?\?/L");

    // Without embedded metadata as the source, the pack items are empty.
    DVBurnInTextSettings none = s;
    none.sourceKind = 7;
    EXPECT_EQ(BurnInIrisText(Packs({camera[0].pack}), none).toStdString(), "");
    EXPECT_EQ(BurnInTimecodeText(Packs({{0x13, 0x05, 0x30, 0x20, 0x10}}), none).toStdString(), "");

    // The shutter number is computed again only for a new value; 0x7FFF and a missing pack reset it.
    DVShutterCache cache;
    s.linePeriod = 0.000064;
    const auto shutter = Packs({{0x7F, 0xFF, 0xFF, 0x31, 0x00}});
    EXPECT_FALSE(BurnInShutterText(shutter, s, cache).isEmpty());
    EXPECT_EQ(cache.value, 0x31u);
    EXPECT_EQ(BurnInShutterText(Packs({{0x7F, 0xFF, 0xFF, 0xFF, 0x7F}}), s, cache).toStdString(), "");
    EXPECT_EQ(cache.value, 0x7FFFu);
}

TEST(DVBurnInTexts, FrameCounterAndRecordingDates)
{
    DVBurnInTextSettings s;
    struct Row {
        FrameRateCode code;
        int32_t notation;
        bool plain;
        int64_t frame;
        const char* text;
    } rows[] = {
        {0, 0, false, 17982, "00:10:00;00"}, {0, 1, false, 17982, "00;10;00;00"}, {0, 0, false, -1, "23:59:59;29"},
        {2, 0, false, 90000, "01:00:00:00"}, {3, 0, false, 1800, "00:01:00:00"},  {4, 0, false, 1800, "00:01:00;02"},
        {2, 0, true, 17982, "      17982"},
        // A count a day or more below zero wraps like -1 does (it gave negative fields, and overflowed).
        {0, 0, false, -2589409, "23:59:59;29"}, {0, 0, false, INT64_MIN, "01:37:44;00"},
        {0, 0, false, INT64_MAX, "22:22:15;29"},
    };
    for (const Row& r : rows) {
        s.rateCode = r.code;
        s.dropNotation = r.notation;
        s.frameNumberDisplay = r.plain;
        EXPECT_EQ(BurnInFrameCounterText(r.frame, s).toStdString(), r.text) << r.frame << " code " << r.code;
    }

    // Year digits against the century threshold; invalid packs keep the last valid values.
    DVBurnInDate d;
    d.FromPacks(Packs({{0x62, 0xFF, 0x31, 0x12, 0x89}, {0x63, 0xFF, 0x59, 0x59, 0x23}}), 90);
    EXPECT_TRUE(d.dateValid && d.timeValid);
    EXPECT_EQ(BurnInDateText(d.record, 0).toStdString(), "2089-12-31");
    EXPECT_EQ(BurnInTimeText(d.record).toStdString(), "23:59:59");
    d.FromPacks(Packs({{0x62, 0xFF, 0x01, 0x01, 0x90}}), 90);
    EXPECT_EQ(BurnInDateText(d.record, 1).toStdString(), "01/01/1990");
    EXPECT_EQ(BurnInDateText(d.record, 2).toStdString(), "01/01/1990");
    EXPECT_FALSE(d.timeValid);
    EXPECT_EQ(BurnInTimeText(d.record).toStdString(), "23:59:59"); // the last valid time
    d.FromPacks(Packs({{0x62, 0xFF, 0x3A, 0x12, 0x99}}), 90); // low day digit 0xA: not valid
    EXPECT_FALSE(d.dateValid);
    EXPECT_EQ(BurnInDateText(d.record, 0).toStdString(), "1990-01-01");

    // A shift of one day on 31 December is the first of January, whatever the zone's DST rules.
    d.FromPacks(Packs({{0x62, 0xFF, 0x31, 0x12, 0x23}, {0x63, 0xFF, 0x00, 0x30, 0x02}}), 90);
    d.Shift({0, 0, 1, 0, 0, 0});
    EXPECT_EQ(BurnInDateText(d.record, 0).toStdString(), "2024-01-01");
    // 02:30 on the night clocks go forward in Berlin (the zone the tests pin) is kept as 02:30.
    d.FromPacks(Packs({{0x62, 0xFF, 0x30, 0x03, 0x24}, {0x63, 0xFF, 0x00, 0x30, 0x02}}), 90);
    d.Shift({0, 0, 1, 0, 0, 0});
    EXPECT_EQ(BurnInDateText(d.record, 0).toStdString() + " " + BurnInTimeText(d.record).toStdString(),
              "2024-03-31 02:30:00");
}

TEST(DVBurnInTexts, CustomFormatsAndFileDates)
{
    CTimeFormatter formatter;
    formatter.SetLocale(0x0409);
    // The recording date pack's time zone: 13 hours and more are counted back from 24.
    struct Row {
        uint8_t zone;
        const char* text;
    } rows[] = {{0x01, "2024-05-18 14:30 +01:00"}, {0x13, "2024-05-18 14:30 -11:00"}, {0x00, "2024-05-18 14:30 +00:00"}};
    for (const Row& r : rows) {
        const auto p = Packs({{0x62, r.zone, 0x18, 0x05, 0x24}, {0x63, 0xFF, 0x15, 0x30, 0x14}});
        DVBurnInDate d;
        d.FromPacks(p, 90);
        EXPECT_EQ(BurnInCustomText(formatter, "%Y-%m-%d %H:%M %z", d.record, &p).toStdString(), r.text);
    }
    DVBurnInDate d;
    d.FromPacks(Packs({{0x62, 0xFF, 0x18, 0x05, 0x24}}), 90);
    EXPECT_EQ(BurnInCustomText(formatter, "%A %d %B", d.record, nullptr).toStdString(), "Saturday 18 May");

    // File dates go through the TZ database: the night Berlin's clocks go forward, 00:59:59 UTC is
    // 01:59:59 and two seconds later (frame 50 at 50 fields) 03:00:01.
    const int64_t utc = (QDateTime(QDate(2024, 3, 31), QTime(0, 59, 59), Qt::UTC).toMSecsSinceEpoch() +
                         11644473600000LL) * 10000;
    DVBurnInDate f;
    f.FromFileTime(utc, 0, 50);
    EXPECT_EQ(BurnInTimeText(f.record).toStdString(), "01:59:59");
    f.FromFileTime(utc, 50, 50);
    EXPECT_EQ(BurnInTimeText(f.record).toStdString(), "03:00:01");
    EXPECT_TRUE(f.dateValid && f.timeValid);
}

TEST(DVBurnIn, LogoThatCannotBeLoadedGivesItsErrorAndNoLogo)
{
    const std::string dir = ScratchDir("logo");
    CDVBurnInGraph job;
    EXPECT_EQ(job.SetLogoImage(0x0A0A, QBurnIn(dir), true, 100, 0), DWORD(ERROR_DIRECTORY));
    EXPECT_EQ(job.SetLogoImage(0x0A0A, QBurnIn(dir + "/missing.png"), true, 100, 0), DWORD(ERROR_FILE_NOT_FOUND));
    QImage logo(40, 20, QImage::Format_ARGB32);
    logo.fill(qRgba(255, 0, 0, 200));
    ASSERT_TRUE(logo.save(QBurnIn(dir + "/logo.png")));
    EXPECT_EQ(job.SetLogoImage(0x0A0A, QBurnIn(dir + "/logo.png"), true, 100, 0), 0u);
    EXPECT_EQ(job.SetLogoImage(0x0A0A, QBurnIn(dir + "/logo.png"), false, 100, 0), 0u); // off: no logo, no error
}

TEST(DVBurnInLayout, FixedLayoutKeepsALineOf43CharactersInsideTheBlock)
{
    // The cell of Liberation Mono at the fixed layout's 30-pixel cell height.
    for (int cw : {14, 16, 17}) {
        const int ch = 30;
        const DVFixedLayout f = CalcFixedLayout(720, 576, 90, cw, ch, false);
        const int left = 720 * 5 / 100, right = 720 - left;
        EXPECT_GE(f.columns[0], left) << cw;
        EXPECT_LE(f.columns[4] + 6 * cw, right) << cw;
        EXPECT_TRUE(std::is_sorted(f.columns.begin(), f.columns.end()));
        EXPECT_EQ(f.rows[2] - f.rows[1], ch);
        EXPECT_EQ(f.rows[1] - f.rows[0], ch);
        EXPECT_LE(f.rows[2] + ch, 576 * 95 / 100);
        EXPECT_EQ(f.padding, ch / 6);
        EXPECT_EQ(f.bandBottom - f.bandTop, 3 * ch + 8);
        EXPECT_LE(f.bandTop, f.rows[0] - 2);
        EXPECT_GE(f.bandBottom, f.rows[2] + ch + 2);
    }
    // Narrowed for widescreen frames; a band beyond the picture becomes the whole picture.
    const DVFixedLayout n = CalcFixedLayout(720, 576, 90, 12, 30, true);
    EXPECT_GE(n.columns[0], (720 - 720 * 90 / 100 * 3 / 4) / 2 - 1);
    const DVFixedLayout tiny = CalcFixedLayout(64, 40, 90, 8, 30, false);
    EXPECT_EQ(tiny.bandTop, 0);
    EXPECT_EQ(tiny.bandBottom, 40);
    // Right to left: the item goes out at the mirrored x, which puts it on the same pixels.
    const int x = 100, w = 80, dx = -2;
    const int logical = CDVBurnInGraph::RtlTextX(720, x, w, dx);
    EXPECT_EQ(logical, 720 - x - w - dx);
    EXPECT_EQ(720 - logical - w, x + dx);
}

TEST(DVBurnIn, NewFileDiffersOnlyInTheVideoBlocksOfFramesThatShowMetadata)
{
    const std::string dir = ScratchDir("burn");
    const std::string type1 = dir + "/t1.avi";
    {
        CDVRawToAviGraph raw;
        ASSERT_EQ(raw.Build(QBurnIn(Media("dv625.dv")), QBurnIn(type1), 1), S_OK);
        RunJob(raw);
    }
    for (const std::string& in : {Media("dv625_type2.avi"), type1}) {
        const std::string out = dir + "/burned.avi";
        int bandTop = 0, bandBottom = 0;
        const BurnRun r = Burn(in, out, Fixed90, [&](CDVBurnInGraph& job) {
            bandTop = job.BandTop();
            bandBottom = job.BandBottom();
        });
        ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
        EXPECT_EQ(r.outcome.code, EC_COMPLETE);
        EXPECT_TRUE(r.complete);
        const Differences d = Compare(in, out);
        EXPECT_TRUE(d.sameSize) << in;
        EXPECT_EQ(d.outsideVideoBlocks, 0u) << in;
        EXPECT_EQ(d.frames.size(), 100u) << in; // scene mode off: every frame shows the items
        EXPECT_EQ(RunCommand("cmp -l " + ShellQuoted(in) + " " + ShellQuoted(out) + " | wc -l"),
                  std::to_string(d.bytes) + "\n");
        EXPECT_EQ(vokt::test::FfmpegDecodeErrors(out), "") << in;

        const auto before = DecodedFrame(in, 0), after = DecodedFrame(out, 0);
        ASSERT_EQ(before.size(), 720u * 576 * 3);
        ASSERT_EQ(after.size(), before.size());
        ASSERT_LT(bandTop, bandBottom);
        // Outside the band only the macroblocks that share a segment with the items' are encoded again, one
        // DV generation away from the input (near-identical); the items change the band itself.
        EXPECT_GT(Psnr(before, after, 0, bandTop), 38.0) << in;
        EXPECT_GT(Psnr(before, after, bandBottom, 576), 38.0) << in;
        EXPECT_LT(Psnr(before, after, bandTop, bandBottom), 25.0) << in;
        EXPECT_GT(MaxDifference(before, after, bandTop, bandBottom), 100) << in;
    }
}

// Only the DV segments under the texts are encoded again. Each is checked against two encodes of whole
// frames: the job's own with that switched off (the same drawn picture, every segment encoded: also the
// fallback) and ffmpeg's of the undrawn picture. A segment whose bytes the drawing changes (the two whole
// encodes differ there) must be one encoded again, with the bytes of the whole encode; every other segment
// must have either those bytes or the input's, and every byte outside the video segments the input's.
TEST(DVBurnInSegments, OnlyTheSegmentsUnderTheTextsAreEncodedAgain)
{
    const std::string dir = ScratchDir("burnsegments");
    auto type1 = [&](const std::string& raw, const std::string& out) {
        CDVRawToAviGraph graph;
        EXPECT_EQ(graph.Build(QBurnIn(Media(raw)), QBurnIn(out), 1), S_OK);
        RunJob(graph);
        return out;
    };
    struct Case {
        std::string input;
        bool movie;
        size_t frameBytes;
    };
    const Case cases[] = {{Media("dv625_type2.avi"), false, 144000},
                          {type1("dv625.dv", dir + "/t1_625.avi"), false, 144000},
                          {Media("dv525_type2.avi"), false, 120000},
                          {type1("dv525.dv", dir + "/t1_525.avi"), false, 120000},
                          {Media("dv625.mov"), true, 144000},
                          {Media("dv525.mov"), true, 120000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string ext = c.movie ? ".mov" : ".avi";
        const std::string out = dir + "/segments" + ext, whole = dir + "/whole" + ext, undrawn = dir + "/undrawn.dv";
        struct Counts {
            bool recodes = false, decodes = false;
            int64_t recoded = 0, shown = 0;
        } part, all;
        auto counts = [](Counts* n) {
            return [n](CDVBurnInGraph& job) {
                n->recodes = job.RecodesSegments();
                n->decodes = job.DecodesSegments();
                n->recoded = job.SegmentsRecoded();
                n->shown = job.SegmentsShown();
            };
        };
        auto wholeFrames = [](CDVBurnInGraph& job) {
            Fixed90(job);
            job.SetSegmentRecoding(false);
        };
        const BurnRun r = c.movie ? Burn<CMP4DVBurnInGraph>(c.input, out, Fixed90, counts(&part))
                                  : Burn(c.input, out, Fixed90, counts(&part));
        const BurnRun w = c.movie ? Burn<CMP4DVBurnInGraph>(c.input, whole, wholeFrames, counts(&all))
                                  : Burn(c.input, whole, wholeFrames, counts(&all));
        ASSERT_TRUE(r.complete && w.complete) << r.error.toStdString() << w.error.toStdString();
        ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(c.input) +
                             " -map 0:v -c:v dvvideo -f rawvideo " + ShellQuoted(undrawn) + " 2>&1"),
                  "");
        // The fallback encodes every segment of every frame that shows metadata.
        // The decoder decodes nothing; the drawing decodes the segments it draws on.
        EXPECT_TRUE(part.recodes);
        EXPECT_TRUE(part.decodes);
        EXPECT_FALSE(all.recodes);
        EXPECT_FALSE(all.decodes);
        EXPECT_GT(all.shown, 0);
        EXPECT_EQ(all.recoded, all.shown);
        EXPECT_EQ(part.shown, all.shown);

        const auto in = ReadAll(c.input), a = ReadAll(out), b = ReadAll(whole), u = ReadAll(undrawn);
        const auto positions = FramePositions(c.input);
        ASSERT_EQ(a.size(), in.size());
        ASSERT_EQ(b.size(), in.size());
        ASSERT_EQ(u.size(), positions.size() * c.frameBytes);
        // Outside the frames' video segments, every byte is the input's.
        std::vector<uint8_t> video(in.size(), 0);
        for (int64_t p : positions)
            for (size_t i = 0; i < c.frameBytes / 12000 * 27; ++i)
                std::fill_n(video.begin() + p + ptrdiff_t(vokt::codecs::DvSegmentOffset(int(i))), 400, 1);
        size_t outside = 0;
        for (size_t i = 0; i < in.size(); ++i) outside += !video[i] && (a[i] != in[i] || b[i] != in[i]);
        EXPECT_EQ(outside, 0u);
        int64_t changed = 0, drawn = 0, wrong = 0, lost = 0;
        for (size_t f = 0; f < positions.size(); ++f)
            for (size_t i = 0; i < c.frameBytes / 12000 * 27; ++i) {
                const size_t at = size_t(positions[f]) + vokt::codecs::DvSegmentOffset(int(i));
                const size_t atRaw = f * c.frameBytes + vokt::codecs::DvSegmentOffset(int(i));
                auto same = [](const std::vector<uint8_t>& x, size_t xa, const std::vector<uint8_t>& y, size_t ya) {
                    return std::memcmp(x.data() + xa, y.data() + ya, 400) == 0;
                };
                const bool isInput = same(a, at, in, at), isWhole = same(a, at, b, at);
                changed += !isInput;
                wrong += !isInput && !isWhole;
                if (!same(b, at, u, atRaw)) {
                    ++drawn;
                    lost += !isWhole;
                }
            }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(lost, 0);
        EXPECT_GT(drawn, 0);
        EXPECT_LE(changed, part.recoded);
        EXPECT_LE(drawn, part.recoded);
        EXPECT_LT(part.recoded, part.shown * 3 / 5); // the texts of the fixed layout cover less
        std::printf("%s: %lld of %lld segments encoded again, %lld changed by the drawing\n", c.input.c_str(),
                    (long long)part.recoded, (long long)part.shown, (long long)drawn);
        EXPECT_EQ(vokt::test::FfmpegDecodeErrors(out), "");
        EXPECT_EQ(FramePositions(out).size(), positions.size());
    }
}

// Texts that reach the same pixels are drawn in RGB, from the whole picture: the drawing then decodes the
// whole frame the decoder left undecoded, and writes what the job writes with every frame decoded.
TEST(DVBurnInSegments, TextsDrawnInRgbGetTheWholePictureDecoded)
{
    const std::string dir = ScratchDir("burnsegmentsrgb");
    const std::string in = Media("dv625_type2.avi"), out = dir + "/segments.avi", decoded = dir + "/decoded.avi";
    auto overlapping = [](CDVBurnInGraph& job) {
        std::array<uint8_t, 32> pos{};
        for (int i : {0, 4, 5}) {
            pos[size_t(2 * i)] = 20;
            pos[size_t(2 * i + 1)] = 15;
        }
        job.SetFieldLayout(pos, 0, false);
        job.SetFieldMask(0x0031, false);
    };
    bool decodes = false;
    int64_t onDecoded = -1, recoded = 0, shown = 0;
    const BurnRun r = Burn(in, out, overlapping, [&](CDVBurnInGraph& job) {
        decodes = job.DecodesSegments();
        onDecoded = job.DrawnOnDecodedPictures();
        recoded = job.SegmentsRecoded();
        shown = job.SegmentsShown();
    });
    const BurnRun d = Burn(in, decoded, [&](CDVBurnInGraph& job) {
        overlapping(job);
        job.SetDrawOnDecodedPicture(false);
    });
    ASSERT_TRUE(r.complete && d.complete) << r.error.toStdString() << d.error.toStdString();
    EXPECT_TRUE(decodes);
    EXPECT_EQ(onDecoded, 0);
    EXPECT_GT(recoded, 0);
    EXPECT_LT(recoded, shown);
    EXPECT_EQ(RunCommand("cmp " + ShellQuoted(out) + " " + ShellQuoted(decoded) + " && echo same"), "same\n");
    const Differences diff = Compare(in, out);
    EXPECT_EQ(diff.outsideVideoBlocks, 0u);
    EXPECT_EQ(diff.frames.size(), FramePositions(in).size());
}

// The encoder gets a thread per processor the job may run on and the decoder about a third of them, and
// the burned bytes do not depend on how many there are: the job on a narrowed mask writes what it
// writes on the whole one.
TEST(DVBurnIn, CodecThreadsShareTheProcessorsAndLeaveTheBytesAlone)
{
    struct Case {
        int processors, decoder, encoder;
    };
    for (const Case c : {Case{1, 1, 1}, Case{2, 1, 2}, Case{3, 1, 3}, Case{4, 1, 4}, Case{8, 2, 8}, Case{64, 21, 64}}) {
        const DVCodecThreads t = SplitDVCodecThreads(c.processors);
        EXPECT_EQ(t.decoder, c.decoder) << c.processors;
        EXPECT_EQ(t.encoder, c.encoder) << c.processors;
    }

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const std::string dir = ScratchDir("threads");
    for (const std::string& in : {Media("dv625_type2.avi"), Media("dv525_type2.avi")}) {
        const std::string whole = dir + "/whole.avi";
        ASSERT_TRUE(Burn(in, whole, Fixed90).complete) << in;
        for (int n = 1; n <= std::min(3, CPU_COUNT(&allowed) - 1); ++n) {
            const cpu_set_t narrow = vokt::test::FirstProcessors(allowed, n);
            // The graph's threads, started from this one, keep the narrowed mask; this thread gets its own back.
            ASSERT_EQ(sched_setaffinity(0, sizeof narrow, &narrow), 0);
            const std::string out = dir + "/narrow.avi";
            const BurnRun r = Burn(in, out, Fixed90);
            ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
            ASSERT_TRUE(r.complete) << in << " on " << n;
            EXPECT_EQ(RunCommand("cmp " + ShellQuoted(whole) + " " + ShellQuoted(out) + " && echo same"), "same\n")
                << in << " on " << n;
        }
    }
}

TEST(DVBurnIn, SceneModeShowsTheFirstFiveSecondsOfEachScene)
{
    const std::string dir = ScratchDir("scenes");
    const std::string in = Media("dv625_scenes6_type2.avi"), out = dir + "/burned.avi";
    const BurnRun r = Burn(in, out, [](CDVBurnInGraph& job) {
        Fixed90(job);
        job.SetSceneDisplay(1, 5, 0);
    });
    ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
    EXPECT_TRUE(r.complete);
    const Differences d = Compare(in, out);
    EXPECT_TRUE(d.sameSize);
    EXPECT_EQ(d.outsideVideoBlocks, 0u);
    std::set<size_t> expected;
    for (size_t f = 0; f < 125; ++f) expected.insert(f);
    for (size_t f = 150; f < 275; ++f) expected.insert(f);
    EXPECT_EQ(d.frames, expected);
    EXPECT_EQ(vokt::test::FfmpegDecodeErrors(out), "");
}

TEST(DVBurnIn, InPlaceKeepsTheSizeAndEveryOtherByteAndMatchesTheNewFile)
{
    const std::string dir = ScratchDir("inplace");
    const std::string original = Media("dv625_type2.avi"), target = dir + "/clip.avi", copy = dir + "/copy.avi";
    ASSERT_TRUE(QFile::copy(QBurnIn(original), QBurnIn(target)));
    ASSERT_TRUE(QFile::setPermissions(QBurnIn(target), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    ASSERT_TRUE(Burn(original, copy, Fixed90).complete);
    const BurnRun r = Burn(target, "", Fixed90);
    ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
    EXPECT_EQ(r.outcome.code, EC_COMPLETE);
    EXPECT_TRUE(r.complete);
    const Differences d = Compare(original, target);
    EXPECT_TRUE(d.sameSize);
    EXPECT_EQ(d.outsideVideoBlocks, 0u);
    EXPECT_EQ(d.frames.size(), 100u);
    EXPECT_EQ(RunCommand("cmp " + ShellQuoted(target) + " " + ShellQuoted(copy) + " && echo same"), "same\n");
    const auto kept = QFile::permissions(QBurnIn(target));
    EXPECT_TRUE(kept & QFileDevice::WriteOwner);
    EXPECT_FALSE(kept & (QFileDevice::ReadGroup | QFileDevice::ReadOther)); // the input's bits, not the default
    EXPECT_EQ(QDir(QBurnIn(dir)).entryList(QDir::Files | QDir::Hidden), (QStringList{"clip.avi", "copy.avi"}));
}

// Outlined texts alone go straight onto the decoded picture (where the decoder put it), which the DV encoder
// takes as it is, in both frame systems (4:2:0 and 4:1:1 chroma): the output still differs from the input
// only in video blocks, decodes cleanly, and its band is within 30 dB (PSNR) of the RGB drawing's and at
// least 10 dB closer to it than the unburned band; outside the band it is the RGB drawing's, up to the DV
// encoder's sharing of bits between the blocks of a segment. A logo or boxes keep the RGB drawing, byte for
// byte.
TEST(DVBurnIn, OutlinedTextsAreDrawnOnTheDecodedPicture)
{
    struct YuvCase {
        const char* name;
        const char* input;
        std::function<void(CDVBurnInGraph&)> setup;
        bool onDecoded;
    };
    const std::string logoDir = ScratchDir("yuv_logo");
    QImage logo(60, 30, QImage::Format_ARGB32);
    logo.fill(qRgba(0, 0, 255, 255));
    ASSERT_TRUE(logo.save(QBurnIn(logoDir + "/logo.png")));
    const YuvCase cases[] = {
        {"625 fixed", "dv625_type2.avi", Fixed90, true},
        {"525 fixed", "dv525_type2.avi", Fixed90, true},
        {"625 free layout", "dv625_type2.avi",
         [](CDVBurnInGraph& job) {
             std::array<uint8_t, 32> pos{};
             for (int i = 0; i < 16; ++i) {
                 pos[size_t(2 * i)] = uint8_t(5 + (i % 4) * 22);
                 pos[size_t(2 * i + 1)] = uint8_t(10 + (i / 4) * 8);
             }
             job.SetFieldLayout(pos, 0, false);
             job.SetFieldMask(0x0031, false);
             job.SetFont("Arial", 60, 1);
             job.SetCustomText(0x0A5A, "@f", true);
         },
         true},
        {"625 boxes", "dv625_type2.avi",
         [](CDVBurnInGraph& job) {
             Fixed90(job);
             job.SetTextLevels(100, 0, 40, true);
         },
         false},
        {"525 logo", "dv525_type2.avi",
         [&](CDVBurnInGraph& job) {
             Fixed90(job);
             job.SetLogoImage(0x5A5A, QBurnIn(logoDir + "/logo.png"), true, 0, 0);
         },
         false},
    };
    const std::string dir = ScratchDir("yuv");
    for (const YuvCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = Media(c.input), yuvOut = dir + "/yuv.avi", rgbOut = dir + "/rgb.avi";
        int64_t onDecoded = -1, inPlace = -1, rgbOnDecoded = -1;
        int top = 0, bottom = 0;
        const BurnRun yuv = Burn(in, yuvOut, c.setup, [&](CDVBurnInGraph& job) {
            onDecoded = job.DrawnOnDecodedPictures();
            inPlace = job.DrawnInPlace();
            top = job.BandTop();
            bottom = job.BandBottom();
        });
        const BurnRun rgb = Burn(
            in, rgbOut,
            [&](CDVBurnInGraph& job) {
                c.setup(job);
                job.SetDrawOnDecodedPicture(false);
            },
            [&](CDVBurnInGraph& job) { rgbOnDecoded = job.DrawnOnDecodedPictures(); });
        ASSERT_TRUE(yuv.complete && rgb.complete) << yuv.error.toStdString() << rgb.error.toStdString();
        EXPECT_EQ(rgbOnDecoded, 0);
        const size_t frames = FramePositions(in).size();
        if (!c.onDecoded) {
            EXPECT_EQ(onDecoded, 0);
            EXPECT_EQ(RunCommand("cmp " + ShellQuoted(yuvOut) + " " + ShellQuoted(rgbOut) + " && echo same"), "same\n");
            continue;
        }
        EXPECT_EQ(onDecoded, int64_t(frames));
        EXPECT_EQ(inPlace, onDecoded) << "drawn on copies";
        const Differences d = Compare(in, yuvOut);
        EXPECT_TRUE(d.sameSize);
        EXPECT_EQ(d.outsideVideoBlocks, 0u);
        EXPECT_EQ(d.frames.size(), frames);
        EXPECT_EQ(vokt::test::FfmpegDecodeErrors(yuvOut), "");
        ASSERT_LT(top, bottom);
        const std::vector<int> compared = {0, int(frames) - 1};
        const auto decoded = DecodedFrames({yuvOut, rgbOut, in}, compared);
        for (size_t k = 0; k < compared.size(); ++k) {
            SCOPED_TRACE(compared[k]);
            const auto a = decoded.At(0, k), b = decoded.At(1, k), i = decoded.At(2, k);
            const int H = int(i.size() / 2160);
            ASSERT_GE(H, 480);
            ASSERT_EQ(a.size(), i.size());
            ASSERT_EQ(b.size(), i.size());
            const double looks = Psnr(a, b, top, bottom), unburned = Psnr(i, b, top, bottom);
            EXPECT_GE(looks, 30.0);
            EXPECT_GE(looks, unburned + 10.0) << looks << " against " << unburned;
            EXPECT_GT(Psnr(a, b, 0, top), 45.0);
            EXPECT_GT(Psnr(a, b, bottom, H), 45.0);
        }
    }
    QFile::remove(QBurnIn(dir + "/yuv.avi"));
    QFile::remove(QBurnIn(dir + "/rgb.avi"));
}

// The preview is drawn in RGB; the job draws on the decoded picture, or in RGB when told to: the preview's
// band looks like either.
TEST(DVBurnIn, PreviewDrawsTheBandTheJobDraws)
{
    const std::string dir = ScratchDir("preview");
    const std::string in = Media("dv625_type2.avi"), out = dir + "/burned.avi", rgbOut = dir + "/rgb.avi";
    ASSERT_TRUE(Burn(in, out, Fixed90).complete);
    ASSERT_TRUE(Burn(in, rgbOut, [](CDVBurnInGraph& job) {
                    Fixed90(job);
                    job.SetDrawOnDecodedPicture(false);
                }).complete);
    const auto input = DecodedFrame(in, 0);
    const auto burned = DecodedFrames({out, rgbOut}, {0});
    const std::span<const uint8_t> burnedFrames[] = {burned.At(0, 0), burned.At(1, 0)};
    ASSERT_EQ(input.size(), 720u * 576 * 3);

    // The still as the player hands it out: blue, green, red rows from the bottom up.
    std::vector<uint8_t> still(input.size());
    for (int y = 0; y < 576; ++y)
        for (int x = 0; x < 720; ++x)
            for (int k = 0; k < 3; ++k) still[size_t(575 - y) * 2160 + size_t(x) * 3 + size_t(k)] =
                input[size_t(y) * 2160 + size_t(x) * 3 + size_t(2 - k)];
    CDVFile file;
    ASSERT_NE(file.Open(QBurnIn(in), false), kNoFile);
    ASSERT_TRUE(file.BuildFrameIndex());
    std::vector<uint8_t> frame0(144000);
    ASSERT_EQ(dvio::ReadAt(file.m_file, frame0.data(), frame0.size(), file.m_index[0]), 144000);
    const dv::DVPackTable packs = BuildMetaPackTable(frame0);
    DVBurnInDate date;
    date.FromPacks(packs, 90);

    CDVBurnInGraph job;
    Fixed90(job);
    EXPECT_EQ(job.RenderPreview(QBurnIn(in), 24, still.data(), 720, 576, 0, packs, date.record), 0);
    const int top = job.BandTop(), bottom = job.BandBottom();
    ASSERT_LT(top, bottom);
    std::vector<uint8_t> preview(input.size());
    for (int y = 0; y < 576; ++y)
        for (int x = 0; x < 720; ++x)
            for (int k = 0; k < 3; ++k) preview[size_t(y) * 2160 + size_t(x) * 3 + size_t(k)] =
                still[size_t(575 - y) * 2160 + size_t(x) * 3 + size_t(2 - k)];
    EXPECT_EQ(MaxDifference(preview, input, 0, top), 0);
    EXPECT_EQ(MaxDifference(preview, input, bottom, 576), 0);
    // In the band the preview is the burned frame, up to one DV generation of sharp text edges: far closer
    // to it than the undrawn frame is.
    for (const auto& frame : burnedFrames) {
        const double drawn = Psnr(preview, frame, top, bottom), undrawn = Psnr(input, frame, top, bottom);
        EXPECT_GT(drawn, 24.0);
        EXPECT_GT(drawn, undrawn + 10.0) << drawn << " against " << undrawn;
    }
    EXPECT_EQ(job.Texts()[CDVBurnInGraph::kTimecode].toStdString(), "10:20:30:05");
    EXPECT_EQ(job.Texts()[CDVBurnInGraph::kRecDate].toStdString(), "18/05/2024");
    EXPECT_EQ(job.Texts()[CDVBurnInGraph::kRecTime].toStdString(), "14:30:15");
}

TEST(DVBurnIn, FailuresLeaveNoOutputAndTheInputAsItWas)
{
    const std::string dir = ScratchDir("bad");
    auto avi = ReadAll(Media("dv625_type2.avi"));
    avi.resize(5000);
    vokt::test::WriteAll(dir + "/cut.avi", avi);
    for (const std::string& in : {dir + "/cut.avi", Media("h264_aac.mp4")}) {
        const BurnRun r = Burn(in, dir + "/x.avi", Fixed90);
        EXPECT_EQ(r.build, E_FAIL);
        EXPECT_TRUE(r.error.startsWith("Could not load AVI file (reason ")) << r.error.toStdString();
    }
    EXPECT_FALSE(FileExistsOnDisk(dir + "/x.avi"));

    const std::string clip = dir + "/clip.avi";
    ASSERT_TRUE(QFile::copy(QBurnIn(Media("dv625_type2.avi")), QBurnIn(clip)));
    const auto before = ReadAll(clip);
    const BurnRun same = Burn(clip, dir + "/../bad/clip.avi", Fixed90);
    EXPECT_TRUE(FAILED(same.build));
    EXPECT_FALSE(same.error.isEmpty());

    const BurnRun full = Burn(clip, "/dev/full", Fixed90);
    ASSERT_EQ(full.build, S_OK) << full.error.toStdString();
    EXPECT_EQ(full.outcome.code, EC_ERRORABORT);
    EXPECT_EQ(full.outcome.errorAborts, 1);
    EXPECT_FALSE(full.complete);
    EXPECT_TRUE(QFile::exists("/dev/full"));

    // A disk that fills up on the way: the new file is removed; in place, the input stays as it was.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 4 * 1024 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const BurnRun partial = Burn(clip, dir + "/part.avi", Fixed90);
    const BurnRun inPlace = Burn(clip, "", Fixed90);
    setrlimit(RLIMIT_FSIZE, &old);
    for (const BurnRun* r : {&partial, &inPlace}) {
        EXPECT_EQ(r->outcome.code, EC_ERRORABORT);
        EXPECT_EQ(r->outcome.errorAborts, 1);
        EXPECT_FALSE(r->complete);
    }
    EXPECT_EQ(ReadAll(clip), before);
    EXPECT_EQ(QDir(QBurnIn(dir)).entryList(QDir::Files | QDir::Hidden), (QStringList{"clip.avi", "cut.avi"}));
}

TEST(DVBurnIn, StoppingMidwayLeavesNothingBehind)
{
    const std::string dir = ScratchDir("cancel");
    const std::string clip = dir + "/clip.avi";
    ASSERT_TRUE(QFile::copy(QBurnIn(Media("dv625_scenes6_type2.avi")), QBurnIn(clip)));
    const auto before = ReadAll(clip);
    for (const std::string& output : {dir + "/out.avi", std::string()}) {
        CDVFile file;
        file.Open(QBurnIn(clip), false);
        HRESULT stop = S_OK;
        {
            CDVBurnInGraph job;
            Fixed90(job);
            ASSERT_EQ(job.Build(QBurnIn(output), QBurnIn(clip), &file), S_OK) << job.GetErrorText().toStdString();
            ASSERT_EQ(job.Start(), S_OK);
            LONGLONG pos = 0;
            QElapsedTimer t;
            t.start();
            while (pos <= 0 && t.elapsed() < 10000) {
                job.GetCurrentPosition(&pos);
                QThread::msleep(1);
            }
            stop = job.Stop();
            EXPECT_FALSE(job.FinishOutput(EC_USERABORT, stop));
        }
        EXPECT_EQ(QDir(QBurnIn(dir)).entryList(QDir::Files | QDir::Hidden), QStringList{"clip.avi"});
    }
    EXPECT_EQ(ReadAll(clip), before);
}

TEST(DVBurnIn, FreeLayoutDrawsItsLogoCustomTextAndBoxes)
{
    const std::string dir = ScratchDir("free");
    QImage logo(60, 30, QImage::Format_ARGB32);
    logo.fill(qRgba(0, 0, 255, 255));
    ASSERT_TRUE(logo.save(QBurnIn(dir + "/logo.png")));
    for (const LCID locale : {LCID(0x0409), LCID(0x040D)}) { // English, Hebrew (right to left)
        CDVBurnInGraph job;
        std::array<uint8_t, 32> pos{};
        for (int i = 0; i < 16; ++i) {
            pos[size_t(2 * i)] = uint8_t(5 + (i % 4) * 22);
            pos[size_t(2 * i + 1)] = uint8_t(10 + (i / 4) * 8);
        }
        job.SetFieldLayout(pos, 0, false);
        job.SetFieldMask(0x0031, false); // timecode, time, date
        job.SetFont("Arial", 60, 1);
        job.SetTextLevels(100, 0, 40, true);
        job.SetLocale(locale);
        job.SetDateFormat("%A %d %B %Y");
        job.SetCustomText(0x0A5A, "@f", true); // 10 % from the left, 90 % from the bottom
        ASSERT_EQ(job.SetLogoImage(0x5A5A, QBurnIn(dir + "/logo.png"), true, 0, 0), 0u);
        std::vector<uint8_t> still(720 * 576 * 3, 0x40);
        const auto packs = Packs({{0x13, 0x05, 0x30, 0x20, 0x10},
                                  {0x60, 0xFF, 0xFF, 0x20, 0xFF},
                                  {0x62, 0x01, 0x18, 0x05, 0x24},
                                  {0x63, 0xFF, 0x15, 0x30, 0x14}});
        DVBurnInDate d;
        d.FromPacks(packs, 90);
        job.RenderPreview(QBurnIn(Media("dv625_type2.avi")), 24, still.data(), 720, 576, 3, packs, d.record);
        EXPECT_EQ(job.Texts()[CDVBurnInGraph::kCustomText].toStdString(), "dv625_type2");
        EXPECT_EQ(job.Texts()[CDVBurnInGraph::kTimecode].toStdString(), "10:20:30:05");
        EXPECT_FALSE(job.Texts()[CDVBurnInGraph::kRecDate].isEmpty());
        // The logo (its own size at 90 % x, 90 % y from the bottom) is blue in the still's bottom-up rows.
        const int lx = 720 * 90 / 100, ly = 576 - 576 * 90 / 100 - 30; // top row of the logo
        const uint8_t* px = &still[size_t(575 - (ly + 10)) * 2160 + size_t(lx + 10) * 3];
        EXPECT_EQ(px[0], 255);
        EXPECT_EQ(px[2], 0);
        // Boxes of the background grey (40 % of 235) behind the texts.
        const uint8_t grey = uint8_t(40 * 235 / 100);
        EXPECT_GT(std::count(still.begin(), still.end(), grey), 3000);
    }
}

// A frame is copied with the bytes before it in one piece when they are few; far from the frame before
// (a large chunk in between, here before the movie list) they go through piece by piece, unchanged.
TEST(DVBurnIn, ALargeChunkBeforeAFrameGoesThroughAsItIs)
{
    const std::string dir = ScratchDir("far");
    auto frames = vokt::test::ReadDvFrames(Media("dv625.dv"));
    frames.resize(10);
    avitest::Options o;
    o.type1 = false;
    const std::string junk = "JUNK";
    o.extra.assign(junk.begin(), junk.end());
    const uint32_t junkSize = 300000; // more than twice a frame
    for (int i = 0; i < 4; ++i) o.extra.push_back(uint8_t(junkSize >> (8 * i)));
    for (uint32_t i = 0; i < junkSize; ++i) o.extra.push_back(uint8_t(i * 7 + 1));
    const std::string in = dir + "/far.avi", out = dir + "/burned.avi";
    vokt::test::WriteAll(in, dvplayertest::BuildDvAvi(frames, o));
    const BurnRun r = Burn(in, out, Fixed90);
    ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
    EXPECT_TRUE(r.complete);
    const auto a = ReadAll(in), b = ReadAll(out);
    ASSERT_EQ(a.size(), b.size());
    const auto at = std::search(a.begin(), a.end(), junk.begin(), junk.end());
    ASSERT_NE(at, a.end());
    const long from = long(at - a.begin());
    EXPECT_TRUE(std::equal(a.begin() + from, a.begin() + from + 8 + junkSize, b.begin() + from));
    size_t changed = 0;
    for (size_t i = 0; i < a.size(); ++i) changed += a[i] != b[i];
    EXPECT_GT(changed, 10u * 20000);
    EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i " + ShellQuoted(out) + " -f null - 2>&1"), "");
}

TEST(DVBurnIn, AChunkThatIsNoWholeFrameGoesThroughAsItIs)
{
    const std::string dir = ScratchDir("odd");
    auto frames = vokt::test::ReadDvFrames(Media("dv625.dv"));
    frames.resize(20);
    frames[5].resize(100000); // a damaged chunk: shorter than the file's frames
    for (int type : {1, 2}) {
        avitest::Options o;
        o.type1 = type == 1;
        const std::string in = dir + "/odd.avi", out = dir + "/burned.avi";
        vokt::test::WriteAll(in, dvplayertest::BuildDvAvi(frames, o));
        const BurnRun r = Burn(in, out, Fixed90);
        ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
        EXPECT_EQ(r.outcome.code, EC_COMPLETE);
        EXPECT_TRUE(r.complete);
        const auto a = ReadAll(in), b = ReadAll(out);
        ASSERT_EQ(a.size(), b.size()) << type;
        // Where the short chunk lies (the first chunk size of 100000 in the movie list): its bytes reach the
        // output unchanged.
        const std::string movi = "movi";
        const uint8_t size[4] = {0xA0, 0x86, 0x01, 0};
        const auto list = std::search(a.begin(), a.end(), movi.begin(), movi.end());
        const auto at = std::search(list, a.end(), size, size + 4);
        ASSERT_NE(at, a.end());
        const size_t off = size_t(at - a.begin()) + 4;
        EXPECT_TRUE(std::equal(a.begin() + long(off), a.begin() + long(off) + 100000, b.begin() + long(off)));
        // The whole frames around it are burned (their video differs), nothing else.
        size_t changed = 0;
        for (size_t i = 0; i < a.size(); ++i) changed += a[i] != b[i];
        EXPECT_GT(changed, 19u * 20000) << type;
    }
}
