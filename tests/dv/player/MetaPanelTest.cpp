// The metadata panel: layout, item texts from DV packs, dates by source, time shift and drawing.
#include <gtest/gtest.h>

#include <QColor>
#include <deque>
#include <limits>
#include <utility>

#include "dv/DVMetaPanel.h"
#include "tests/dv/player/PlayerTestSupport.h"

using namespace dvplayertest;

namespace {

// A meta sample (frame-rate code and pack table) holding the given packs.
std::vector<uint8_t> MetaSample(int32_t code, std::initializer_list<std::array<uint8_t, 5>> packs)
{
    std::vector<uint8_t> s(CDVMetaPanel::kMetaSampleSize, 0xFF);
    for (int i = 0; i < 4; ++i) s[i] = uint8_t(code >> (8 * i));
    for (const auto& p : packs) std::copy(p.begin(), p.end(), s.begin() + 4 + 5 * p[0]);
    return s;
}

CDVMetaPanel::SampleInfo At(int64_t frame)
{
    CDVMetaPanel::SampleInfo i;
    i.hasMediaTime = true;
    i.mediaStart = frame;
    return i;
}

void Embedded(CDVMetaPanel& p)
{
    p.m_metaSourceKind = 2;
    p.m_found = true;
    p.SetStride(720);
}

bool HasColour(const QImage& img, QColor c)
{
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (QColor(img.pixel(x, y)) == c) return true;
    return false;
}

} // namespace

TEST(DVMetaPanel, LayoutBySystemRendererAndHeight)
{
    struct Case {
        int width, height;
        bool is625, vmr7;
        int font;
        std::array<int32_t, 5> cols;
        int indicator;
    } cases[] = {
        {768, 100, true, false, 32, {2, 234, 448, 555, 662}, 376},
        {720, 100, false, false, 31, {2, 219, 420, 521, 621}, 352},
        {640, 100, false, true, 29, {2, 195, 374, 463, 552}, 314},
        {320, 80, false, true, -14, {2, 98, 188, 232, 277}, 157},
    };
    for (const auto& c : cases) {
        CDVMetaPanel p;
        p.m_panelWidth = c.width;
        p.m_panelHeight = c.height;
        p.m_vmr7 = c.vmr7;
        p.SetInputSystem(c.is625);
        p.UpdateLayout();
        EXPECT_EQ(p.FontHeight(), c.font) << c.width;
        EXPECT_EQ(p.Columns(), c.cols) << c.width;
        EXPECT_EQ(p.IndicatorX(), c.indicator) << c.width;
        EXPECT_EQ(p.Rows()[1], c.height / 3);
    }
}

TEST(DVMetaPanel, CameraItemTexts)
{
    struct Case {
        std::array<uint8_t, 5> pack;
        CDVMetaPanel::Item item;
        const char* text;
    } cases[] = {
        {{0x70, 61, 0x0F, 0x00, 0xFF}, CDVMetaPanel::Iris, "f<1"},
        {{0x70, 62, 0x0F, 0x00, 0xFF}, CDVMetaPanel::Iris, "CLOSE"},
        {{0x70, 63, 0x0F, 0x00, 0xFF}, CDVMetaPanel::Iris, "f---"},
        {{0x70, 4, 0x0F, 0x00, 0xFF}, CDVMetaPanel::Iris, "f1.4"},
        {{0x70, 60, 0x0F, 0x00, 0xFF}, CDVMetaPanel::Iris, "f181"},
        {{0x70, 0, 0x00, 0x00, 0xFF}, CDVMetaPanel::Gain, "-3dB"},
        {{0x70, 0, 0x03, 0x00, 0xFF}, CDVMetaPanel::Gain, "6dB"},
        {{0x70, 0, 0x0F, 0x00, 0xFF}, CDVMetaPanel::Gain, "--dB"},
        {{0x70, 0, 0x2F, 0x00, 0xFF}, CDVMetaPanel::Exposure, "SHUT"},
        {{0x70, 0, 0x7F, 0x00, 0xFF}, CDVMetaPanel::Exposure, "????"},
        {{0x70, 0, 0x0F, 0x00, 0x11}, CDVMetaPanel::Focus, "0.40"},
        {{0x70, 0, 0x0F, 0x00, 0x7F}, CDVMetaPanel::Focus, "INF"},
        {{0x70, 0, 0x0F, 0x00, 0x16}, CDVMetaPanel::Focus, "5.0"},
        {{0x70, 0, 0x0F, 0x00, 0x91}, CDVMetaPanel::FocusMode, "MANL"},
        {{0x70, 0, 0x0F, 0x00, 0xFF}, CDVMetaPanel::Focus, "----"},
        {{0x70, 0, 0x0F, 0x64, 0xFF}, CDVMetaPanel::WhiteBalance, "SUNLGT"},
        {{0x70, 0, 0x0F, 0x20, 0xFF}, CDVMetaPanel::WhiteBalance, "HOLD"},
        {{0x70, 0, 0x0F, 0x9F, 0xFF}, CDVMetaPanel::WhiteBalance, "??????"},
        {{0x71, 0xFF, 0x80, 0xFF, 0xFF}, CDVMetaPanel::Stabiliser, "~OFF"},
        {{0x71, 0xFF, 0x00, 0xFF, 0xFF}, CDVMetaPanel::Stabiliser, "~ON"},
        {{0x50, 0x00, 0x00, 0x00, 0x08}, CDVMetaPanel::Audio, "44.1/L"},
        {{0x50, 0x80, 0x00, 0x00, 0x00}, CDVMetaPanel::Audio, "48/U"},
        {{0x14, 0x21, 0x43, 0x65, 0x87}, CDVMetaPanel::UserBits, "87:65:43:21"},
        {{0x13, 0x05, 0x30, 0x20, 0x10}, CDVMetaPanel::Timecode, "10:20:30:05"},
    };
    for (const auto& c : cases) {
        CDVMetaPanel p;
        Embedded(p);
        const auto s = MetaSample(2, {c.pack});
        p.ProcessFrame(s.data(), s.size(), false, At(0));
        EXPECT_EQ(p.m_texts[c.item].toStdString(), c.text) << int(c.pack[0]) << " " << int(c.item);
    }
    // Without the embedded source every camera item is a placeholder; the frame counter still shows.
    CDVMetaPanel p;
    p.m_metaSourceKind = 2;
    p.m_found = false;
    p.SetStride(720);
    const auto s = MetaSample(2, {{0x70, 4, 0x03, 0x64, 0x11}, {0x13, 0x05, 0x30, 0x20, 0x10}});
    p.ProcessFrame(s.data(), s.size(), false, At(30));
    EXPECT_EQ(p.m_texts[CDVMetaPanel::Iris], "f---");
    EXPECT_EQ(p.m_texts[CDVMetaPanel::Timecode], "--:--:--:--");
    EXPECT_EQ(p.m_texts[CDVMetaPanel::Date], "--/--/----");
    EXPECT_EQ(p.m_texts[CDVMetaPanel::FrameCounter], "00:00:01:05");
}

TEST(DVMetaPanel, DatesCenturyDropFrameCounterAndTimeShift)
{
    // Year 89 with threshold 90 is 2089; 90 is 1990. Date order 1, 2 and ISO.
    struct Case {
        uint8_t year;
        int order;
        const char* text;
    } cases[] = {{0x89, 1, "31/12/2089"}, {0x90, 2, "12/31/1990"}, {0x24, 3, "2024-12-31"}};
    for (const auto& c : cases) {
        CDVMetaPanel p;
        Embedded(p);
        p.m_dateOrder = c.order;
        const auto s = MetaSample(2, {{0x62, 0xFF, 0x31, 0x12, c.year}, {0x63, 0xFF, 0x59, 0x59, 0x23}});
        p.ProcessFrame(s.data(), s.size(), false, At(0));
        EXPECT_EQ(p.m_texts[CDVMetaPanel::Date].toStdString(), c.text);
        EXPECT_EQ(p.m_texts[CDVMetaPanel::Time], "23:59:59");
    }

    // A frame without a date pack shows the placeholder; its record keeps the last valid date
    // (1 January 2000 before any).
    CDVMetaPanel p;
    Embedded(p);
    auto none = MetaSample(2, {});
    p.ProcessFrame(none.data(), none.size(), false, At(0));
    EXPECT_EQ(p.m_texts[CDVMetaPanel::Date], "--/--/----");
    EXPECT_EQ(p.m_date.wYear, 2000);
    EXPECT_EQ(p.m_date.wMonth, 1);

    // +1 day on 31 December rolls into the next year.
    CDVMetaPanel shifted;
    Embedded(shifted);
    shifted.SetTimeShift(0, 0, 1, 0, 0, 0, true);
    const auto s = MetaSample(2, {{0x62, 0xFF, 0x31, 0x12, 0x23}, {0x63, 0xFF, 0x00, 0x00, 0x10}});
    shifted.ProcessFrame(s.data(), s.size(), false, At(0));
    EXPECT_EQ(shifted.m_texts[CDVMetaPanel::Date], "01/01/2024");
    EXPECT_EQ(shifted.m_texts[CDVMetaPanel::Indicator], QString::fromUtf8("\u00B1"));

    // Frame 17982 at 29.97 drop-frame reads 00:10:00;00; with the frame-number display its number.
    CDVMetaPanel df;
    Embedded(df);
    const auto ntsc = MetaSample(4, {});
    df.ProcessFrame(ntsc.data(), ntsc.size(), false, At(17982));
    EXPECT_EQ(df.m_texts[CDVMetaPanel::FrameCounter], "00:10:00;00");
    df.m_frameNumberDisplay = true;
    df.ProcessFrame(ntsc.data(), ntsc.size(), false, At(17982));
    EXPECT_EQ(df.m_texts[CDVMetaPanel::FrameCounter], "      17982");
}

TEST(DVMetaPanel, FileDateSourcesAreGreyWithTheirIndicator)
{
    CDVMetaPanel p;
    p.m_metaSourceKind = 8;
    p.m_found = true;
    // 2020-01-01 12:00:00 UTC as a file time.
    p.m_fileDate = (int64_t(1577880000) + 11644473600LL) * 10000000LL;
    p.SetStride(720);
    const auto s = MetaSample(2, {{0x70, 4, 0x03, 0x64, 0x11}});
    p.ProcessFrame(s.data(), s.size(), false, At(25));
    EXPECT_EQ(p.m_texts[CDVMetaPanel::Indicator], "DTM");
    EXPECT_EQ(p.m_texts[CDVMetaPanel::Iris], "f---"); // camera items need the embedded source
    EXPECT_EQ(p.m_texts[CDVMetaPanel::Time], "13:00:01"); // Berlin in winter, one second in
    EXPECT_TRUE(HasColour(p.Panel(), QColor(128, 128, 128)));
    EXPECT_FALSE(HasColour(p.Panel(), QColor(255, 32, 32)));

    p.SetTimeShift(0, 0, 0, 1, 0, 0, true);
    p.ProcessFrame(s.data(), s.size(), false, At(25));
    EXPECT_EQ(p.m_texts[CDVMetaPanel::Indicator], QString::fromUtf8("DTM\u00B1"));
    EXPECT_EQ(p.m_texts[CDVMetaPanel::Time], "14:00:01");

    // A sample time far past any recording (a damaged file) never wraps the date into the past.
    p.SetTimeShift(0, 0, 0, 0, 0, 0, false);
    for (const int kind : {3, 8}) {
        p.m_metaSourceKind = kind;
        p.ProcessFrame(s.data(), s.size(), false, At(std::numeric_limits<int64_t>::max() / 4));
        EXPECT_GE(p.m_date.wYear, 2020) << kind;
    }
}

TEST(DVMetaPanel, SamplesBeforeZeroAreCountedBackWithoutOverflow)
{
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t mediaStart, start, stop, frame;
    } cases[] = {
        {10, -800000, -400000, 12},
        {10, -400000, 0, 11},
        // Damaged times: the sum and the quotient go past the range and stop at its ends.
        {-8854026092290178815, -8825501086245354106, -8825501086245354107, kMin},
        {0, kMin, kMin + 1, kMax},
        {kMax, kMin, kMin / 2, kMax},
    };
    CDVMetaPanel p;
    Embedded(p);
    std::vector<uint8_t> s = MetaSample(2, {});
    for (const Case& c : cases) {
        CDVMetaPanel::SampleInfo info = At(c.mediaStart);
        info.hasTime = true;
        info.start = c.start;
        info.stop = c.stop;
        p.ProcessFrame(s.data(), s.size(), false, info);
        EXPECT_TRUE(p.m_adjusted) << c.mediaStart << " " << c.start;
        EXPECT_EQ(p.m_frameNumber, c.frame) << c.mediaStart << " " << c.start;
        for (const int32_t code : {2, 3, 4}) {
            p.m_frameRateCode = code;
            EXPECT_FALSE(p.FormatFrameCounter().isEmpty());
        }
    }
}

TEST(DVMetaPanel, WholeFramesOfTheTestFileMatchTheFileModel)
{
    const auto frames = ReadRawFrames(vokt::test::Media("dv625.dv"), 144000, 30);
    ASSERT_EQ(frames.size(), 30u);
    CDVMetaPanel p;
    Embedded(p);
    p.SetInputSystem(true);
    for (int n : {0, 29}) {
        p.ProcessFrame(frames[n].data(), frames[n].size(), true, At(n));
        EXPECT_EQ(p.m_frameRateCode, 2);
        const int f = 5 + n; // 10:20:30:05 plus n frames at 25 per second
        EXPECT_EQ(p.m_texts[CDVMetaPanel::Timecode],
                  QString::asprintf("10:20:%02d:%02d", 30 + f / 25, f % 25));
        EXPECT_EQ(p.m_texts[CDVMetaPanel::Date], "18/05/2024");
        EXPECT_EQ(p.m_texts[CDVMetaPanel::Time], n < 25 ? "14:30:15" : "14:30:16");
    }
    // The panel is drawn in red on black and the bytes go out bottom-up.
    EXPECT_TRUE(HasColour(p.Panel(), QColor(255, 32, 32)));
    std::vector<uint8_t> out(720 * 100 * 4);
    p.CopyOut(out.data(), out.size());
    EXPECT_EQ(0, std::memcmp(out.data(), p.Panel().constScanLine(99), 720 * 4));
}

// Frame after frame only the texts that changed are drawn again; the panel stays what drawing the whole
// of it gives: the frame's own texts, an indicator coming and going, a colour change, the frame counter
// dropped for samples without a media time.
TEST(DVMetaPanel, PanelDrawnFrameAfterFrameIsTheWholePanelDrawn)
{
    const auto frames = ReadRawFrames(vokt::test::Media("dv625.dv"), 144000, 30);
    ASSERT_EQ(frames.size(), 30u);
    struct Step {
        int frame;
        bool shift, mediaTime;
        int kind;
    };
    std::vector<Step> steps;
    for (int n = 0; n < 30; ++n) steps.push_back({n, false, true, 2});
    steps.insert(steps.end(), {{3, true, true, 2},  {4, true, true, 2},  {5, false, true, 2}, {6, false, false, 2},
                               {7, false, true, 2}, {8, false, true, 1}, {9, false, true, 1}, {29, false, true, 2},
                               {0, false, true, 2}});
    auto setUp = [](CDVMetaPanel& p, const Step& s) {
        p.m_metaSourceKind = s.kind;
        p.m_found = true;
        p.SetStride(720);
        p.SetInputSystem(true);
        p.SetTimeShift(0, 0, 0, 1, 0, 0, s.shift);
    };
    // Held: the panels handed on are held a while, as a renderer holds the pictures waiting for their
    // times (0 to 20 of them, more than there are images to draw on), so frames go on other images, which
    // catch up from what they hold; a held panel keeps its pixels.
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "panels held" : "panels let go");
        CDVMetaPanel running;
        std::deque<std::pair<QImage, QImage>> holding; // as handed on, and a copy of its pixels then
        QImage before;                                 // the panel of the step before
        for (size_t k = 0; k < steps.size(); ++k) {
            const Step &s = steps[k];
            SCOPED_TRACE(::testing::Message() << "frame " << s.frame << " shift " << s.shift << " kind " << s.kind);
            CDVMetaPanel::SampleInfo info = At(s.frame);
            info.hasMediaTime = s.mediaTime;
            setUp(running, s);
            running.ProcessFrame(frames[s.frame].data(), frames[s.frame].size(), true, info);
            CDVMetaPanel whole;
            setUp(whole, s);
            whole.ProcessFrame(frames[s.frame].data(), frames[s.frame].size(), true, info);
            ASSERT_EQ(running.m_texts, whole.m_texts);
            ASSERT_FALSE(whole.Panel().isNull());
            EXPECT_TRUE(running.Panel() == whole.Panel());
            // Outside the area said to have changed, the panel is the one before.
            const QRect changed = running.Pages().ChangedSincePrevious();
            if (!before.isNull()) {
                QImage now = running.Panel().copy(), was = before;
                for (QImage *img : {&now, &was})
                    for (int y = changed.top(); y <= changed.bottom(); ++y)
                        for (int x = changed.left(); x <= changed.right(); ++x)
                            img->setPixel(x, y, 0);
                EXPECT_TRUE(now == was) << "changed " << changed.x() << "," << changed.y() << " " << changed.width()
                                        << "x" << changed.height();
            }
            before = running.Panel().copy();
            if (!held)
                continue;
            holding.emplace_back(running.Panel(), running.Panel().copy());
            while (holding.size() > (k * 7) % 21) {
                EXPECT_TRUE(holding.front().first == holding.front().second);
                holding.pop_front();
            }
        }
    }
}
