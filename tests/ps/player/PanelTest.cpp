// The texts of the panel of each frame: the values put into the frame's camera record in each date
// format, GPS form, unit system and page; placeholders before the first record; noise records; the
// time stamp line across a recording break; and the picture itself.
#include <gtest/gtest.h>

#include <QImage>

#include "foundation/PinHelpers.h"
#include "platform/CreateObject.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/RecordingSink.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/ps/PsProbe.h"
#include "tests/ps/PsTestMedia.h"
#include "tests/ps/player/PsPlayerSupport.h"

using namespace psplayer;
using namespace pstest;
using vokt::test::RunCommand;

namespace {

// Aggregate, so the tests fill it by position: {3, false, true, 1, true} is date format 3, degrees
// with minutes and seconds, imperial units, page 1 and a shifted time. A reordered member changes
// each such list without a compile error.
struct Settings {
    int dateFormat = 1;
    bool decimal = false, imperial = false;
    int page = 0;
    bool shift = false;
};

// The demultiplexer's "Video" and "Meta" pins into sinks, the overlay between "Meta" and its sink:
// the panels of the whole file, as fast as they can be drawn.
std::vector<CPSVideoMetaTrans::PanelFrame> PanelsOf(const std::string& path, const Settings& s, QImage* firstImage = nullptr)
{
    // The panel observer writes to the list and the lock by reference. Both are declared before
    // the filters and the graph, so they are destroyed after these local references are released.
    std::vector<CPSVideoMetaTrans::PanelFrame> panels;
    std::mutex lock;
    ComPtr<PSDemultiplexor> demux(new PSDemultiplexor());
    // Starts at a value other than 0, so a load that never wrote a reason would fail the check
    // below.
    int32_t reason = -1;
    demux->Load(QString::fromStdString(path), &reason);
    EXPECT_EQ(reason, 0);
    ComPtr<CPSVideoMetaTrans> overlay;
    CreateComObject(&overlay);
    ps::CPSMetaPanel& p = overlay->Panel();
    p.m_kind = 2;
    p.m_found = true;
    p.m_dateFormat = s.dateFormat;
    p.m_gpsDecimal = s.decimal;
    p.m_gpsImperial = s.imperial;
    p.m_displayMode = s.page;
    // The 1 and 30 are the hour and a half that ExpectedOf adds when shift is set; the two must be
    // changed together.
    overlay->SetTimeShift(s.shift, 0, 0, 0, 1, 30, 0);
    overlay->UpdateLayout();
    overlay->SetPanelObserver([&](const CPSVideoMetaTrans::PanelFrame& f) {
        std::lock_guard lk(lock);
        panels.push_back(f);
    });
    ComPtr<IGraphBuilder> graph;
    CreateFilterGraph(&graph);
    // Without a clock nothing waits for presentation times. It is set before the graph is run.
    graph.As<IMediaFilter>()->SetSyncSource(nullptr);
    graph->AddFilter(demux.Get(), QStringLiteral("PS Reader"));
    graph->AddFilter(overlay.Get(), QStringLiteral("PS Metadata"));
    HRESULT hr = S_OK;
    ComPtr<CRecordingSink> video(new CRecordingSink(&hr)), meta(new CRecordingSink(&hr));
    // One whole picture: 768 pixels by 100 rows at 4 bytes is 307200 bytes. The copy into
    // firstImage reads exactly that much from the first sample, so a smaller limit would not cover
    // it.
    meta->SetCaptureBytes(size_t(768) * 100 * 4);
    graph->AddFilter(video.Get(), QStringLiteral("video"));
    graph->AddFilter(meta.Get(), QStringLiteral("meta"));
    EXPECT_EQ(ConnectPinToFilterDirect(graph.Get(), demux->VideoPin(), video.Get(), nullptr), S_OK);
    EXPECT_EQ(ConnectPinToFilterDirect(graph.Get(), demux->MetaPin(), overlay.Get(), nullptr), S_OK);
    EXPECT_EQ(ConnectFiltersDirect(graph.Get(), overlay.Get(), meta.Get()), S_OK);
    auto control = graph.As<IMediaControl>();
    EXPECT_EQ(control->Run(), S_OK);
    // The panels are complete only once the end of the stream has come through the overlay to this
    // sink; stopping earlier would cut the list short. The video sink's end is not waited for.
    EXPECT_TRUE(meta->WaitForEndOfStream(60000));
    control->Stop();
    if (firstImage) {
        // With no samples *firstImage stays as the caller passed it, which the picture test
        // detects as a null image.
        const auto samples = meta->Samples();
        if (!samples.empty()) {
            // Bottom-up RGB32 rows of 768 pixels.
            QImage img(768, 100, QImage::Format_RGB32);
            for (int y = 0; y < 100; ++y)
                std::memcpy(img.scanLine(99 - y), samples[0].data.data() + size_t(y) * 768 * 4, 768 * 4);
            *firstImage = img;
        }
    }
    std::lock_guard lk(lock);
    return panels;
}

// Takes a float so that the value is rounded to single precision before it is printed; the cast
// only widens it again for the variable argument list.
QString Deg(const char* fmt, float v) { return QString::asprintf(fmt, double(v)); }

// What the panel must say for the values of GOP g, independently of the code under test.
struct Expected {
    QString time, date, shutter, iris, exposure, gain, focus, focusMode, wb, stabiliser;
    QString latitude, longitude, altitude, speed, direction;
};

// Builds the texts from the values of GOP g alone; s.page is not used, since the same texts are
// expected on both pages. seconds0 is handed to ValuesOfGop and is 60 for the second recording of
// the joined file.
Expected ExpectedOf(int g, const Settings& s, int seconds0 = 0)
{
    GopValues v = ValuesOfGop(g, seconds0);
    if (s.shift) {
        // +1:30:00; the records' dates stay on 4 and 5 July, so the day turns at most once.
        v.minute += 30;
        // The carry must be taken before the minutes are reduced. For 23:45 the minutes become 75,
        // the hour 23 + 1 + 1 = 25 and the minutes 15; the wrap below then gives 01:15 on the next
        // day.
        v.hour += 1 + v.minute / 60;
        v.minute %= 60;
        if (v.hour >= 24) {
            v.hour -= 24;
            ++v.day;
        }
    }
    Expected e;
    e.time = QString::asprintf("%02d:%02d:%02d", v.hour, v.minute, v.second);
    // For 5 July 2012, format 1 gives 05/07/2012, format 2 gives 07/05/2012 and any other gives
    // 2012-07-05.
    if (s.dateFormat == 1) e.date = QString::asprintf("%02d/%02d/%04d", v.day, v.month, v.year);
    else if (s.dateFormat == 2) e.date = QString::asprintf("%02d/%02d/%04d", v.month, v.day, v.year);
    else e.date = QString::asprintf("%04d-%02d-%02d", v.year, v.month, v.day);
    // Each table holds one full cycle of a setting, indexed by the GOP number modulo its length.
    // Order and length must therefore match the values ValuesOfGop describes.
    static const char* kIris[6] = {"f---", "f1.8", "f10.0", "f10", "CLOSE", "f5.6"};
    static const char* kShutter[4] = {"60", "30", "250", "100"};
    static const char* kExposure[3] = {"MANL", "AUTO", "33?"};
    static const char* kGain[4] = {"0dB", "6dB", "-3dB", "--dB"};
    static const char* kWb[10] = {"AWB", "HOLD", "1-PUSH", "CANDLE", "INCAND", "FLU-LO", "FLU-HI", "SUNLGT", "CLOUDY", "42?"};
    static const char* kFocusMode[3] = {"AUTO", "MANL", "07?"};
    static const char* kFocus[4] = {"0.50", "3000", "INF", "7.0"};
    // The differing lengths vary the combinations from GOP to GOP. GOP 7, for example, expects
    // f1.8, shutter 100, exposure AUTO, gain --dB, white balance SUNLGT, focus mode MANL, focus
    // 7.0 and ~OFF.
    e.iris = kIris[g % 6];
    e.shutter = kShutter[g % 4];
    e.exposure = kExposure[g % 3];
    e.gain = kGain[g % 4];
    e.wb = kWb[g % 10];
    e.focusMode = kFocusMode[g % 3];
    e.focus = kFocus[g % 4];
    e.stabiliser = g % 2 ? QStringLiteral("~OFF") : QStringLiteral("~ON");
    // Without GPS only the coordinates depend on a setting: their row of dashes is shorter in the
    // decimal form. The camera fields are already filled, so the early return leaves no member
    // unset.
    if (!v.gps) {
        e.latitude = e.longitude = s.decimal ? QStringLiteral("---------") : QStringLiteral("----------------");
        e.altitude = QStringLiteral("------");
        e.speed = e.direction = QStringLiteral("--------");
        return e;
    }
    // The seconds are kept in hundredths: 4250 stands for 42.5 seconds.
    const double latSec = v.latSec100 / 100.0, lonSec = v.lonSec100 / 100.0;
    if (s.decimal) {
        // Single precision, as the coordinates are kept.
        const float lat = float(48 + (7 * 60 + latSec) / 3600.0), lon = float(11 + (31 * 60 + lonSec) / 3600.0);
        // In the decimal form south and west show as a minus sign; in the other form the value
        // stays positive and the reference letter follows it.
        e.latitude = Deg("%.5f\u00B0", v.latRef == 'S' ? -lat : lat);
        e.longitude = Deg("%.5f\u00B0", v.lonRef == 'W' ? -lon : lon);
    } else {
        // The width of 4 counts the decimal point, so 5 seconds is padded to 05.0.
        e.latitude = QString::asprintf("48\u00B0 07' %04.1f\" %c", latSec, v.latRef);
        e.longitude = QString::asprintf("11\u00B0 31' %04.1f\" %c", lonSec, v.lonRef);
    }
    // A non-zero reference makes the altitude negative. 519.5 m becomes 1704.4 ft in imperial
    // units.
    const double alt = v.altRef ? -519.5 : 519.5;
    e.altitude = s.imperial ? QString::asprintf("%.1f ft", alt * 3.28083989501) : QString::asprintf("%.1f m", alt);
    // Both convertible units end in miles per hour: 36 km/h is 22.4 and 10 knots is 11.5. The
    // remaining reference is already in miles per hour, so the unit setting makes no difference to
    // it.
    if (v.speedRef == 'K') e.speed = s.imperial ? QStringLiteral("22.4 mi/h") : QStringLiteral("36.0 km/h");
    else if (v.speedRef == 'N') e.speed = s.imperial ? QStringLiteral("11.5 mi/h") : QStringLiteral("10.0 knots");
    else e.speed = QStringLiteral("20.0 mi/h");
    e.direction = QString::fromUtf8("84.5\u00B0 ") + QChar(v.dirRef);
    return e;
}

// The frame (display order) of each panel, by its stored PTS.
std::map<int64_t, size_t> FrameOfPts(const std::vector<ProbePacket>& packets)
{
    // Should two frames share a PTS, the later one would replace the earlier. Callers look up with
    // at(), so a panel whose PTS matches no probed frame throws and fails the test.
    std::map<int64_t, size_t> m;
    const auto pts = DisplayPts(packets);
    for (size_t n = 0; n < pts.size(); ++n) m[pts[n]] = n;
    return m;
}

} // namespace

// Each panel is traced back to its record: its stored PTS gives the display frame, the frame gives
// the coded GOP, and the GOP number gives the expected texts.
TEST(PsPanel, TextsOfEveryFrameInEveryFormatPageAndUnit)
{
    const std::string path = Variant("ntsc_ari.MOD");
    const auto packets = ProbeVideoPackets(path);
    const auto gopOf = CodedGopOfDisplayFrames(packets);
    const auto frameOf = FrameOfPts(packets);
    // Four cases stand in for the full product. Each pairing of GPS form and unit system occurs
    // once, as does each pairing of page and time shift, and all three date formats appear.
    const Settings cases[] = {{1, false, false, 0, false}, {2, true, true, 1, false}, {3, false, true, 1, true},
                              {1, true, false, 0, true}};
    for (const Settings& s : cases) {
        const auto panels = PanelsOf(path, s);
        // Exactly one panel per video frame; a lost or doubled one ends the test before single
        // texts are compared.
        ASSERT_EQ(panels.size(), gopOf.size());
        for (const auto& f : panels) {
            const size_t n = frameOf.at(f.header.storedPts);
            const int g = gopOf[n];
            const Expected e = ExpectedOf(g, s);
            const auto& t = f.texts;
            SCOPED_TRACE("frame " + std::to_string(n) + " GOP " + std::to_string(g) + " format " +
                         std::to_string(s.dateFormat) + " page " + std::to_string(s.page));
            EXPECT_EQ(t.label, s.shift ? QString::fromUtf8("EMB\u00B1") : QStringLiteral("EMB"));
            EXPECT_EQ(t.time, e.time);
            EXPECT_EQ(t.date, e.date);
            EXPECT_EQ(t.timecode, QStringLiteral("--:--:--:--"));
            EXPECT_EQ(t.userBits, QStringLiteral("--:--:--:--"));
            EXPECT_EQ(t.shutter, e.shutter);
            EXPECT_EQ(t.iris, e.iris);
            EXPECT_EQ(t.exposure, e.exposure);
            EXPECT_EQ(t.gain, e.gain);
            EXPECT_EQ(t.focus, e.focus);
            EXPECT_EQ(t.focusMode, e.focusMode);
            EXPECT_EQ(t.whiteBalance, e.wb);
            EXPECT_EQ(t.stabiliser, e.stabiliser);
            EXPECT_EQ(t.latitude, e.latitude);
            EXPECT_EQ(t.longitude, e.longitude);
            EXPECT_EQ(t.altitude, e.altitude);
            EXPECT_EQ(t.speed, e.speed);
            EXPECT_EQ(t.direction, e.direction);
            // The time-stamp line: the time since the first picture and the picture's type.
            const int64_t ms = (f.header.relativePts + 45) * 1000 / 90000;
            // The 45 added above is half a millisecond in 90 kHz ticks, so the time is rounded to
            // the nearest: 6006 ticks give 67 ms, where plain division would give 66. Only the
            // first 12 characters, the time itself, are compared; the picture type after them is
            // not.
            EXPECT_EQ(t.pts.left(12), QString::asprintf("%02d:%02d:%02d.%03d", int(ms / 3600000), int(ms / 60000 % 60),
                                                        int(ms / 1000 % 60), int(ms % 1000)));
        }
    }
}

TEST(PsPanel, PlaceholdersBeforeTheFirstRecordAndTextsOfANoiseRecord)
{
    const std::string path = Variant("ntsc_ari_gop3.MOD");
    const auto packets = ProbeVideoPackets(path);
    const auto gopOf = CodedGopOfDisplayFrames(packets);
    const auto frameOf = FrameOfPts(packets);
    int placeholders = 0;
    for (const auto& f : PanelsOf(path, Settings{})) {
        const int g = gopOf[frameOf.at(f.header.storedPts)];
        // From GOP 3 on the panels must show record values; the time alone is compared here, as
        // the test above covers the other texts.
        if (g >= 3) {
            EXPECT_EQ(f.texts.time, ExpectedOf(g, Settings{}).time);
            continue;
        }
        ++placeholders;
        EXPECT_EQ(f.texts.label, QStringLiteral("EMB"));
        EXPECT_EQ(f.texts.time, QStringLiteral("--:--:--"));
        EXPECT_EQ(f.texts.date, QStringLiteral("--/--/----"));
        EXPECT_EQ(f.texts.iris, QStringLiteral("f---"));
        EXPECT_EQ(f.texts.shutter, QStringLiteral("----"));
        EXPECT_EQ(f.texts.gain, QStringLiteral("--dB"));
        EXPECT_EQ(f.texts.whiteBalance, QStringLiteral("------"));
        EXPECT_EQ(f.texts.stabiliser, QStringLiteral("~---"));
        EXPECT_EQ(f.texts.latitude, QStringLiteral("----------------"));
    }
    // Keeps the loop from passing without having met enough frames that precede the first record.
    EXPECT_GT(placeholders, 30);

    // Noise: the texts of each frame are those the rules give for the bytes of its record.
    auto bytes = ReadAll(Variant("pal_garbage.MOD"));
    // One entry for each pack whose first packet carries a camera record, in file order. The
    // comparison below indexes this list by coded GOP number, so it relies on one record per GOP.
    std::vector<std::array<uint8_t, 247>> records;
    // An incomplete pack at the end of the file is left out.
    for (size_t at = 0; at + kPack <= bytes.size(); at += kPack) {
        ps::PesPacket p;
        const auto pack = std::span<const uint8_t>(bytes).subspan(at, kPack);
        // The packet's offsets are used only after FirstPacket has reported Ok; the order of the
        // two conditions matters.
        if (ps::FirstPacket(pack, p) == ps::PacketStatus::Ok && ps::IsAriPayload(pack.subspan(p.payload, p.PayloadSize()))) {
            std::array<uint8_t, 247> r;
            std::memcpy(r.data(), pack.data() + p.payload + 161, 247);
            records.push_back(r);
        }
    }
    const std::string garbage = Variant("pal_garbage.MOD");
    const auto gpackets = ProbeVideoPackets(garbage);
    const auto ggop = CodedGopOfDisplayFrames(gpackets);
    const auto gframe = FrameOfPts(gpackets);
    // Decimal coordinates and metric units; the last arguments of FormatLatitude and FormatSpeed
    // below must agree with these.
    const auto panels = PanelsOf(garbage, Settings{2, true, false, 1, false});
    ASSERT_EQ(panels.size(), ggop.size());
    for (const auto& f : panels) {
        const uint8_t* r = records.at(size_t(ggop[gframe.at(f.header.storedPts)])).data();
        const ps::RecordDate d = ps::RecordDateOf(r);
        // The expected texts are worked out from the record's own bytes, as ExpectedOf knows only
        // the regular values. The loop thus checks that each panel used the record of its own GOP.
        EXPECT_EQ(f.texts.time, QString::asprintf("%02d:%02d:%02d", d.hour, d.minute, d.second));
        EXPECT_EQ(f.texts.iris, ps::FormatIris(r, ps::TextUse::Panel));
        EXPECT_EQ(f.texts.whiteBalance, ps::FormatWhiteBalance(r, ps::TextUse::Panel));
        EXPECT_EQ(f.texts.latitude, ps::FormatLatitude(r, ps::TextUse::Panel, true));
        EXPECT_EQ(f.texts.speed, ps::FormatSpeed(r, ps::TextUse::Panel, false));
    }
}

TEST(PsPanel, TimesRunOnAcrossTheBreakOfTwoRecordings)
{
    const auto panels = PanelsOf(Variant("ntsc_cat.MOD"), Settings{3, false, false, 0, false});
    ASSERT_EQ(panels.size(), 600u);
    // Below zero means that there is no earlier frame to compare with.
    int64_t previous = -1;
    for (size_t n = 0; n < panels.size(); ++n) {
        const int64_t rel = panels[n].header.relativePts;
        if (previous >= 0) {
            EXPECT_GT(rel, previous) << n;
            // 3003 ticks of the 90 kHz clock are one frame at 29.97 frames per second, so the
            // limit of 9009 ticks is about 100 ms.
            EXPECT_LE(rel - previous, 3 * 3003) << "no gap over three frames at frame " << n;
        }
        previous = rel;
    }
    // The second recording's last frame shows its own record: the dates of that recording.
    const auto gops = GopsOf(ProbeVideoPackets(Variant("ntsc_ari.MOD")));
    EXPECT_EQ(panels.back().texts.time, ExpectedOf(int(gops.size()) - 1, Settings{}, 60).time);
    EXPECT_EQ(panels.back().texts.date, QStringLiteral("2012-07-05"));
}

TEST(PsPanel, PictureHasTheLayoutsTextsInRedOnBlack)
{
    QImage img;
    PanelsOf(Variant("pal_ari.MOD"), Settings{}, &img);
    ASSERT_FALSE(img.isNull());
    // Column 1 row 0 holds the recording time in red; column 0 row 2 the grey time stamp; far right of
    // the bottom row nothing.
    auto count = [&](QRect r, auto pred) {
        // The bottom and right of a QRect lie inside it, hence the <= in both loops: a height of
        // 33 from row 0 covers rows 0 to 32.
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (pred(QColor(img.pixel(x, y)))) ++n;
        return n;
    };
    // Integer arithmetic: 768 * 13 / 43 is 232, and 2 more pixels step inside the column, giving
    // 234.
    const int col1 = 768 * 13 / 43 + 2;
    // The thresholds accept text pixels that are not pure red or one exact grey. Equal red and
    // green keeps red text out of the grey count.
    const int redTime = count(QRect(col1, 0, 150, 33), [](QColor c) { return c.red() > 150 && c.green() < 80; });
    const int greyPts = count(QRect(2, 66, 200, 33), [](QColor c) { return c.red() > 80 && c.red() == c.green(); });
    // Any pixel that is not exactly black counts here, so a single stray one fails the test.
    const int blank = count(QRect(700, 70, 60, 30), [](QColor c) { return c != Qt::black; });
    EXPECT_GT(redTime, 100);
    EXPECT_GT(greyPts, 100);
    EXPECT_EQ(blank, 0);
}
