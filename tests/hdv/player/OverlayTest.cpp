// The HDV metadata overlay on samples built byte by byte: which pack list a picture takes its values
// from, the frame pack's time code and its validity, samples without data, the file-date sources, the
// 720 sample with its first-wins table, the layout, the dropped samples and the time map.
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/PanelMediaType.h"
#include "hdv/M2TStream.h"
#include "hdv/M2TVideoMetaTrans.h"
#include "platform/graph/MediaSample.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/hdv/HdvTestPackets.h"

using namespace hdv;
using namespace hdvtest;

namespace {

using Overlay = CM2TVideoMetaTrans;

const Bytes kCamera{0x70, 0x08, 0x35, 0x64, 0x8B};

// The length is one byte and covers the packs without the two leading bytes, so the packs may
// total at most 255 bytes. List(0x48, {Iris(27)}) gives 48 05 70 1B 35 64 8B.
Bytes List(uint8_t id, std::initializer_list<Bytes> packs)
{
    Bytes body;
    for (const Bytes& p : packs) Append(body, p);
    Bytes b{id, uint8_t(body.size())};
    Append(b, body);
    return b;
}

// The f-numbers expected in these tests fit 2^(code / 8): code 0 gives f1.0, 8 gives f2.0, 27
// gives 10.4, shown as f10, and 60 gives f181.
Bytes Iris(int code) { return Bytes{0x70, uint8_t(code), 0x35, 0x64, 0x8B}; }

// A 1080 sample: header (copy index, no-data word, PTS) and the pack list.
Bytes Sample1080(const Bytes& list, uint32_t copy = 0, uint32_t noData = 0, uint64_t pts = 129003)
{
    // AuxLength has to match the list that follows the header directly. The default PTS of 129003
    // is 1.433 s at 90 kHz, which is the clock text the tests expect. FramePos is what the overlay
    // later reports as its position, and PictureType 2 is set here although the 1080 clock takes
    // its letter from the frame pack.
    M2TMetaSample h;
    h.FramePts = pts;
    h.FramePos = 4096;
    h.CopyIndex = copy;
    h.NoData = noData;
    h.PictureType = 2;
    h.AuxLength = uint32_t(list.size());
    Bytes b(kMetaHeaderSize);
    WriteMetaHeader(h, b.data());
    Append(b, list);
    return b;
}

// Holds one overlay together with the picture memory it draws into. The overlay keeps its state
// between calls of Feed, so a test that needs a clean start builds a new harness, while one that
// checks what carries over feeds the same harness again.
struct Harness {
    ComPtr<Overlay> overlay;
    Bytes out;
    explicit Harness(Overlay* o, int width = 800, int height = 100) : overlay(o)
    {
        overlay->m_panelWidth = width;
        overlay->m_panelHeight = height;
        // Source kind 2 is the embedded metadata, labelled EMB, and the camera values are shown
        // for it. The file-date test switches to 8 afterwards.
        overlay->m_metaSourceKind = 2;
        overlay->m_sourceAvailable = true;
        // The layout is computed from the panel size, so this comes after the two sizes are set
        // and has to be repeated whenever a test changes them.
        overlay->UpdateLayout();
        const CMediaType mt = PanelMediaType(width, height, 32);
        overlay->SetMediaType(PINDIR_OUTPUT, &mt);
        out.assign(size_t(width) * height * 4, 0xAB);
    }
    // Runs one sample through; the result of Transform, the output's times in *stop.
    HRESULT Feed(Bytes sample, REFERENCE_TIME start = 0, bool preroll = false, REFERENCE_TIME* stop = nullptr)
    {
        // The sample is taken by value because the media sample only points at its bytes; the
        // parameter keeps them alive until Transform has returned.
        HRESULT hr = S_OK;
        ComPtr<IMediaSample> in(new CMediaSample("in", nullptr, &hr, sample.data(), long(sample.size())));
        in->SetActualDataLength(long(sample.size()));
        // The input lasts a single 100 ns unit, so a longer stop time on the output can only come
        // from the overlay's own frame duration.
        REFERENCE_TIME s = start, e = start + 1;
        in->SetTime(&s, &e);
        if (preroll) in->SetPreroll(TRUE);
        ComPtr<IMediaSample> o(new CMediaSample("out", nullptr, &hr, out.data(), long(out.size())));
        const HRESULT r = overlay->Transform(in.Get(), o.Get());
        if (stop) {
            REFERENCE_TIME a = 0;
            o->GetTime(&a, stop);
        }
        return r;
    }
    Overlay::Texts Texts() { return overlay->LastTexts(); }
};

} // namespace

// The header's copy index selects the per-picture list: 0 takes 0x4A, 1 takes 0x4B and 2 takes
// 0x49, each overriding the common list. Index 5 has no list of its own and falls back to the f10
// of list 0x48.
TEST(M2TOverlay, PerPictureListsOverTheCommonValues)
{
    // The common list 0x48 holds iris f10; each per-picture list its own iris.
    const Bytes list = [] {
        Bytes b = List(0x48, {Iris(27)});
        Append(b, List(0x4A, {Iris(8)}));
        Append(b, List(0x4B, {Iris(0)}));
        Append(b, List(0x49, {Iris(60)}));
        return b;
    }();
    struct Case {
        uint32_t copy;
        const char* iris;
    } cases[] = {{0, "f2.0"}, {1, "f1.0"}, {2, "f181"}, {5, "f10"}};
    for (const auto& c : cases) {
        Harness h(new Overlay);
        ASSERT_EQ(h.Feed(Sample1080(list, c.copy)), S_OK);
        EXPECT_EQ(h.Texts()[Overlay::Iris], c.iris) << "list index " << c.copy;
        EXPECT_EQ(h.Texts()[Overlay::Exposure], "IRIS");
    }
}

TEST(M2TOverlay, TimeCodeFromTheLatestPackAndTheFramePack)
{
    // After the id come frames, seconds, minutes and hours as BCD. Bit 0x40 of the frames byte is
    // a flag, so 0x44 means frame 04.
    const Bytes tc0{0x00, 0x44, 0x03, 0x02, 0x01}; // 01:02:03;04
    const Bytes fp = MakeFramePack(3, 126000, 4, 0x0700, {0x45, 0x03, 0x02, 0x01}); // 01:02:03;05
    // The hours byte 0x31 has a tens digit of 3, which no time of day has. Such a frame pack must
    // leave an earlier time code standing, and shows dashes if there is none.
    const Bytes badHours = MakeFramePack(3, 126000, 4, 0x0700, {0x45, 0x03, 0x02, 0x31});
    struct Case {
        const char* name;
        Bytes list;
        const char* timecode;
    } cases[] = {
        {"pack, then frame pack", [&] { Bytes b = tc0; Append(b, fp); return b; }(), "01:02:03;05"},
        {"frame pack, then pack", [&] { Bytes b = fp; Append(b, tc0); return b; }(), "01:02:03;04"},
        {"frame pack with tens of hours 3", [&] { Bytes b = tc0; Append(b, badHours); return b; }(), "01:02:03;04"},
        {"frame pack only, hours tens 3", badHours, "--:--:--:--"},
        {"pack without value", Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF}, "--:--:--:--"},
    };
    for (const auto& c : cases) {
        Harness h(new Overlay);
        ASSERT_EQ(h.Feed(Sample1080(c.list)), S_OK);
        EXPECT_EQ(h.Texts()[Overlay::Timecode], c.timecode) << c.name;
    }
}

TEST(M2TOverlay, SamplesWithoutDataAndFileDates)
{
    const Bytes fp = MakeFramePack(1, 126000);
    {
        Harness h(new Overlay);
        // The no-data word outweighs the list: the frame pack is present and the header has a PTS,
        // yet the time code and even the clock stay blank. The label remains because it depends on
        // the source, not on the sample.
        ASSERT_EQ(h.Feed(Sample1080(fp, 2, 1)), S_OK);
        const auto t = h.Texts();
        EXPECT_EQ(t[Overlay::Timecode], "--:--:--:--");
        EXPECT_EQ(t[Overlay::RecDate], "--/--/----");
        EXPECT_EQ(t[Overlay::Iris], "f---");
        EXPECT_EQ(t[Overlay::WhiteBalance], "------");
        EXPECT_EQ(t[Overlay::Stabiliser], "~---");
        EXPECT_EQ(t[Overlay::Clock], "--:--:--.----");
        EXPECT_EQ(t[Overlay::Label], "EMB");
    }
    {
        Harness h(new Overlay);
        ASSERT_EQ(h.Feed(Sample1080({0xFE, 0x00})), S_OK) << "a list that says it has no camera data";
        EXPECT_EQ(h.Texts()[Overlay::Clock], "00:00:01.433-") << "no frame pack: no picture letter";
    }
    {
        // A file date: the first frame's stream time added to the base, shown in grey, and nothing
        // when the PTS is unknown.
        Harness h(new Overlay);
        h.overlay->m_metaSourceKind = 8;
        // Unix second 1262304000 is midnight UTC on 1 January 2010; 11644473600 s moves it to the
        // 1601 epoch in 100 ns units. The PTS is subtracted at 1000 / 9 units per tick, about
        // 1.433 s, so that adding the frame's stream time lands on midnight again.
        h.overlay->m_fileTimeBase = (int64_t(1262304000) + 11644473600LL) * 10000000 - 129003LL * 1000 / 9;
        ASSERT_EQ(h.Feed(Sample1080(fp, 2, 0, 129003)), S_OK);
        auto t = h.Texts();
        EXPECT_EQ(t[Overlay::RecDate], "01/01/2010") << "midnight UTC, one hour later in Berlin";
        EXPECT_EQ(t[Overlay::RecTime], "01:00:00");
        EXPECT_EQ(t[Overlay::Iris], "f---") << "camera values only for the embedded source";
        EXPECT_EQ(t[Overlay::Label], "DTM");
        // The same overlay has just shown a date, so this also checks that the earlier date does
        // not linger.
        ASSERT_EQ(h.Feed(Sample1080(fp, 2, 1)), S_OK);
        t = h.Texts();
        EXPECT_EQ(t[Overlay::RecDate], "--/--/----");
        EXPECT_EQ(t[Overlay::RecTime], "--:--:--");
        EXPECT_EQ(t[Overlay::Clock], "--:--:--.----");
    }
}

TEST(M2TOverlay, DateTimeShiftAndTheRememberedDate)
{
    // A first data byte of 0xFF would mark the pack empty.
    const Bytes date{0x05, 0x49, 0x31, 0x12, 0x09}, time{0x06, 0x00, 0x30, 0x59, 0x23};
    Bytes list = date;
    Append(list, time);
    Harness h(new Overlay);
    // The last argument is seconds: 31/12/2009 23:59:30 plus 45 s must carry through minute, hour,
    // day, month and year.
    h.overlay->SetTimeShift(true, 0, 0, 0, 0, 0, 45);
    ASSERT_EQ(h.Feed(Sample1080(list)), S_OK);
    EXPECT_EQ(h.Texts()[Overlay::RecDate], "01/01/2010");
    EXPECT_EQ(h.Texts()[Overlay::RecTime], "00:00:15");
    EXPECT_EQ(h.Texts()[Overlay::Label], QString::fromUtf8("EMB\u00B1"));
    // A damaged date: the date item is absent, the time still shows.
    const Bytes badDate{0x05, 0x49, 0x3A, 0x12, 0x09};
    // The day byte 0x3A is not valid BCD. The shift still applies to the time, so 23:59:30 again
    // becomes 00:00:15.
    Bytes damaged = badDate;
    Append(damaged, time);
    ASSERT_EQ(h.Feed(Sample1080(damaged)), S_OK);
    EXPECT_EQ(h.Texts()[Overlay::RecDate], "--/--/----");
    EXPECT_EQ(h.Texts()[Overlay::RecTime], "00:00:15");
    // All offsets zero turns the shift off.
    h.overlay->SetTimeShift(true, 0, 0, 0, 0, 0, 0);
    ASSERT_EQ(h.Feed(Sample1080(list)), S_OK);
    EXPECT_EQ(h.Texts()[Overlay::RecTime], "23:59:30");
    EXPECT_EQ(h.Texts()[Overlay::Label], "EMB");
}

TEST(M2TOverlay, DroppedSamplesStopTimesAndTheTimeMap)
{
    Harness h(new Overlay);
    const Bytes fp = MakeFramePack(1, 126000, 4);
    // A negative start time and a preroll sample are both dropped with S_FALSE before anything is
    // drawn.
    EXPECT_EQ(h.Feed(Sample1080(fp), -1), S_FALSE);
    EXPECT_EQ(h.Feed(Sample1080(fp), 0, true), S_FALSE);
    EXPECT_EQ(h.overlay->PanelsDrawn(), 0);
    // The output's stop follows the frame rate known when the sample arrives.
    REFERENCE_TIME stop = 0;
    ASSERT_EQ(h.Feed(Sample1080(fp), 1000, false, &stop), S_OK);
    EXPECT_EQ(stop, 1000 + 333667);
    // This sample brings in rate code 2, but its own stop is still based on the rate known before
    // it. Its stop is therefore not checked; the next sample's is.
    ASSERT_EQ(h.Feed(Sample1080(MakeFramePack(1, 126000, 2)), 2000, false, &stop), S_OK);
    ASSERT_EQ(h.Feed(Sample1080(MakeFramePack(1, 126000, 2)), 3000, false, &stop), S_OK);
    EXPECT_EQ(stop, 3000 + 400000) << "25 frames a second";
    // Stopped, the position is the last sample's.
    int64_t pos = -1;
    EXPECT_EQ(h.overlay->GetCurrentSampleTime(&pos), S_OK);
    // The position is the FramePos that Sample1080 writes into the header, not a time.
    EXPECT_EQ(pos, 4096);
    // The panel is drawn, bottom-up, not blank.
    size_t lit = 0;
    for (size_t i = 0; i < h.out.size(); i += 4) lit += h.out[i + 2] > 128;
    EXPECT_GT(lit, 200u);
}

TEST(M2TOverlay, LayoutOfThePanel)
{
    Harness h(new Overlay);
    const auto l = h.overlay->CurrentLayout();
    EXPECT_EQ(l.fontHeight, 32);
    EXPECT_EQ(l.columns, (std::array<int32_t, 5>{2, 243, 467, 578, 690}));
    EXPECT_EQ(l.rows, (std::array<int32_t, 3>{0, 33, 66}));
    EXPECT_EQ(l.labelX, 391);
    EXPECT_EQ(l.labelY, 2);
    Harness small(new Overlay, 400, 50);
    EXPECT_EQ(small.overlay->CurrentLayout().fontHeight, -14);
    // A wider picture than the panel: the layout keeps the panel's width.
    Harness wide(new Overlay, 832, 100);
    // The output type stays at 832 pixels while the panel goes back to 800, so the last column
    // must stand at 690 as in the 800-pixel layout above.
    wide.overlay->m_panelWidth = 800;
    wide.overlay->UpdateLayout();
    ASSERT_EQ(wide.Feed(Sample1080(MakeFramePack(1, 126000))), S_OK);
    EXPECT_EQ(wide.overlay->OutputWidth(), 832);
    EXPECT_EQ(wide.overlay->CurrentLayout().columns[4], 690);
}

TEST(M2TOverlay, The720SampleAndItsTable)
{
    auto sample = [](uint32_t rate, std::initializer_list<Bytes> packs, uint32_t type = 1) {
        // Five bytes precede the packs and count towards AuxLength. The packs follow without list
        // headers, and the picture letter comes from the header's PictureType, as no frame pack
        // exists here.
        Bytes data{0, 0, 0, 0, 0};
        for (const Bytes& p : packs) Append(data, p);
        M2TMetaSample h;
        h.FramePts = 900000;
        h.MpegRateCode = rate;
        h.PictureType = type;
        h.AuxLength = uint32_t(data.size());
        Bytes b(kMetaHeaderSize);
        WriteMetaHeader(h, b.data());
        Append(b, data);
        return b;
    };
    struct Case {
        const char* name;
        uint32_t rate;
        // An initializer_list does not own its elements; these packs live as long as the cases
        // array.
        std::initializer_list<Bytes> packs;
        const char* timecode;
        const char* iris;
        REFERENCE_TIME duration;
    } cases[] = {
        {"two time codes: the first counts", 7,
         {{0x13, 0x52, 0x45, 0x23, 0x01}, {0x13, 0x40, 0x00, 0x00, 0x02}, Iris(8)}, "01:23:45:12", "f2.0", 166833},
        {"60 without drop-frame", 7, {{0x13, 0x12, 0x45, 0x23, 0x01}}, "01:23:45:12", "f---", 166833},
        {"29.97 drop-frame", 4, {{0x13, 0x52, 0x45, 0x23, 0x01}}, "01:23:45;12", "f---", 333666},
        {"the end marker ends the packs", 7, {{0xFF, 0, 0, 0, 0}, {0x13, 0x52, 0x45, 0x23, 0x01}}, "--:--:--:--",
         "f---", 166833},
    };
    // With two time codes the first one stays, unlike in the 1080 lists, where the later one
    // counts. Flag 0x40 gives a semicolon at rate 4 but not at rate 7.
    for (const auto& c : cases) {
        Harness h(new CM2TVideoMetaTrans720, 768, 100);
        REFERENCE_TIME stop = 0;
        ASSERT_EQ(h.Feed(sample(c.rate, c.packs), 0, false, &stop), S_OK) << c.name;
        // The second pass is needed because a sample's duration uses the rate already known when
        // it arrives. The values are cut down, so 333,666.67 gives 333666 here but 333667 in the
        // 1080 test.
        ASSERT_EQ(h.Feed(sample(c.rate, c.packs), 0, false, &stop), S_OK) << c.name;
        EXPECT_EQ(h.Texts()[Overlay::Timecode], c.timecode) << c.name;
        EXPECT_EQ(h.Texts()[Overlay::Iris], c.iris) << c.name;
        EXPECT_EQ(stop, c.duration) << c.name;
        EXPECT_EQ(h.Texts()[Overlay::Clock], "00:00:10.000I") << c.name;
    }
    // 0x92 and 0x93 are the recording date and time.
    Harness h(new CM2TVideoMetaTrans720, 768, 100);
    // The 0xFF in the first data byte of pack 0x93 does not make the time empty here: seconds,
    // minutes and hours are read from the bytes behind it.
    ASSERT_EQ(h.Feed(sample(7, {{0x92, 0x49, 0x31, 0x01, 0x10}, {0x93, 0xFF, 0x56, 0x34, 0x12}}, 2)), S_OK);
    EXPECT_EQ(h.Texts()[Overlay::RecDate], "31/01/2010");
    EXPECT_EQ(h.Texts()[Overlay::RecTime], "12:34:56");
    EXPECT_EQ(h.Texts()[Overlay::Clock], "00:00:10.000B");
}
