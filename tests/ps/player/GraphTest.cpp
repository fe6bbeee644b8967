// The program-stream player graph: what a build refuses and says, the date sources it resolves and the
// panel that shows them, the events it drains, its renderers, the map feed, a read that fails, and the
// seeking interface of the reader's pins.
#include <gtest/gtest.h>

#include <QFile>
#include <QDateTime>

#include "foundation/MapGpsPoint.h"
#include "platform/graph/FormatBlocks.h"
#include "foundation/PinHelpers.h"
#include "tests/foundation/PinnedZone.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/ps/PsProbe.h"
#include "tests/ps/PsTestMedia.h"
#include "tests/ps/player/PsPlayerSupport.h"
#include "tests/common/Waiting.h"

using namespace psplayer;
using namespace pstest;
using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace {

// Copies a fixture to a file the test may change, and returns its path even when the copy fails,
// because EXPECT_TRUE records the failure but does not stop the test.
std::string CopyTo(const std::string& from, const std::string& dir, const std::string& name)
{
    const std::string to = dir + "/" + name;
    // QFile::copy refuses to overwrite, and the side-file test copies two .MOI files to the same
    // name in turn, so the old target has to go first.
    QFile::remove(QString::fromStdString(to));
    EXPECT_TRUE(QFile::copy(QString::fromStdString(from), QString::fromStdString(to)));
    // The copy takes over the permissions of its source. Later steps resize the copy or set its
    // file time, which a read-only fixture would prevent.
    QFile(QString::fromStdString(to)).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return to;
}

// Plays (unpaced) until the panels of the first `frames` frames are there.
std::vector<CPSVideoMetaTrans::PanelFrame> FirstPanels(Player& p, size_t frames)
{
    // The panels counted in cuedPanels come before the frames wanted here, so the wait asks for
    // that many more and the result leaves them out. Element 0 is thus the first panel after them.
    p.Unpaced();
    EXPECT_EQ(p.Start(), S_OK);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000 && p.Panels().size() < p.cuedPanels + frames) Pump(10);
    // Stopped before the panels are read, so the list is taken after playing has ended. It can
    // hold more than `frames` panels, or fewer when the 20 seconds run out, so callers check its
    // size before they index it.
    p.graph.Stop();
    auto all = p.Panels();
    return std::vector<CPSVideoMetaTrans::PanelFrame>(all.begin() + long(p.cuedPanels), all.end());
}

// Stands in for the map window. Qt events go to DispatchWindowMessage first, which ends in
// OnWindowMessage for window messages, and what it does not take goes on to QObject. Points
// therefore arrive only while the test runs the event loop.
class CGpsReceiver : public QObject, public CMessageTarget {
public:
    CGpsReceiver() : CMessageTarget(this) {}
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    std::vector<MapGpsPoint> points;

protected:
    LRESULT OnWindowMessage(UINT msg, WPARAM wParam, LPARAM) override
    {
        // wParam carries a pointer to the point. The point is copied by value, so the tests can
        // read it after the message has been handled.
        if (msg == WM_MAP_GPSPOINT) points.push_back(*reinterpret_cast<const MapGpsPoint*>(wParam));
        return 0;
    }
};

} // namespace

// Runs each refusal through a fresh player and checks three things together: the result, the out
// reason and the text. A file that will not load gives reason 0 and a text with its own number,
// while a missing decoder gives reason 1 or 2 and an empty text.
TEST(PsPlayerBuild, RefusalsAndTheirTexts)
{
    struct Case {
        const char* what;
        std::string path;
        int reason; // the build's out reason
        const char* text;
        // False passes GUID_NULL in place of that decoder's class. Cases that leave both out get
        // both decoders, so only the file can cause their refusal.
        bool mpeg2 = true, ac3 = true;
    };
    const std::string dir = ScratchDir("refusals");
    // No video: the AC-3 is there, the video is on another stream id; no audio: the AC-3 on another sub-stream.
    auto pal = ReadAll(Media("ps_pal.MOD"));
    // Both copies start as the whole clip and are patched in place, so sizes and pack positions
    // stay the same and only the wanted stream goes missing. Parsing reads the untouched `pal`.
    auto noVideo = pal, noAudio = pal;
    // One step is one pack, and a shorter rest at the end is left alone. Only the first packet of
    // each pack is looked at.
    for (size_t at = 0; at + kPack <= pal.size(); at += kPack) {
        ps::PesPacket p;
        if (ps::FirstPacket(std::span<const uint8_t>(pal).subspan(at, kPack), p) != ps::PacketStatus::Ok) continue;
        // p.start counts from the pack, hence the added `at`. A packet opens with the three bytes
        // 00 00 01, so the stream id is the byte at offset 3.
        if (p.streamId == 0xE0) noVideo[at + p.start + 3] = 0xE2;
        // Stream 0xBD is shared by several kinds of data, and the first payload byte tells the
        // sub-streams apart. Only 0x80 is renumbered; other 0xBD packets keep their bytes.
        if (p.streamId == 0xBD && pal[at + p.payload] == 0x80) noAudio[at + p.payload] = 0x82;
    }
    WriteAll(dir + "/novideo.MOD", noVideo);
    WriteAll(dir + "/noaudio.MOD", noAudio);
    const Case cases[] = {
        {"98,303 bytes", Variant("pal_98303.MOD"), 0, "Could not load PS file (reason 2)"},
        {"no video", dir + "/novideo.MOD", 0, "Could not load PS file (reason 7)"},
        {"no audio", dir + "/noaudio.MOD", 0, "Could not load PS file (reason 8)"},
        {"no file", dir + "/absent.MOD", 0, "Could not load PS file (reason 1)"},
        {"no MPEG-2 decoder", Media("ps_pal.MOD"), 1, "", false, true},
        {"AC-3 without an AC-3 decoder", Media("ps_pal.MOD"), 2, "", true, false},
    };
    for (const Case& c : cases) {
        Player p;
        // Starts at a value no case expects, so a reason of 0 shows that the build wrote it.
        int32_t reason = -1;
        const HRESULT hr =
            p.graph.Build(QStringLiteral("MPEG-2"), QString::fromStdString(c.path), 2,
                          c.mpeg2 ? CLSID_CMPEG2VidDecoderDS : GUID_NULL, c.ac3 ? CLSID_FfmpegAc3Decoder : GUID_NULL,
                          QStringLiteral("AC-3"), 700, 100, &reason);
        EXPECT_EQ(hr, E_FAIL) << c.what;
        EXPECT_EQ(reason, c.reason) << c.what;
        EXPECT_EQ(p.graph.ErrorText(), QString::fromLatin1(c.text)) << c.what;
    }
    // The AC-3 check does not depend on the audio branch; MP2 audio needs no AC-3 decoder.
    {
        Player p;
        // Reason 2 must come back even with the audio branch switched off.
        p.graph.m_buildAudio = false;
        int32_t reason = -1;
        EXPECT_EQ(p.Build(Media("ps_pal.MOD"), 2, &reason, false), E_FAIL);
        EXPECT_EQ(reason, 2);
    }
    {
        Player p;
        EXPECT_EQ(p.Build(Media("ps_ntsc.MOD"), 2, nullptr, false), S_OK) << p.graph.ErrorText().toStdString();
    }
    // Both media branches off: E_FAIL before any graph, with no text.
    Player none;
    none.graph.m_buildVideo = none.graph.m_buildAudio = false;
    int32_t reason = -1;
    EXPECT_EQ(none.graph.Build(QString(), QString::fromStdString(Media("ps_pal.MOD")), 2, CLSID_CMPEG2VidDecoderDS,
                               CLSID_FfmpegAc3Decoder, QString(), 700, 100, &reason),
              E_FAIL);
    EXPECT_EQ(none.graph.Graph(), nullptr);
    EXPECT_TRUE(none.graph.ErrorText().isEmpty());
}

// Takes exiftool's reading of the side file as the expected date, and checks it on the first frame
// and again one second on. Each .MOI is tried with source 9 and with source 4, and both must end
// at kind 4.
TEST(PsPlayerSources, SideFileDatesRunOnFromTheFirstFrame)
{
    VOKT_REQUIRE_FIXTURE(moi045, "mod/MOV045.MOI");
    VOKT_REQUIRE_FIXTURE(moiV6, "mod/v6_pal_4x3.moi");
    const std::string dir = ScratchDir("moi");
    const std::string clip = CopyTo(Media("ps_pal.MOD"), dir, "CLIP.MOD");
    for (const std::string& moi : {moi045, moiV6}) {
        CopyTo(moi, dir, "CLIP.MOI");
        // The format puts the time before the date, as the comparison below joins the panel's two
        // texts. The result is 8 + 1 + 10 = 19 characters, and substr(0, 19) cuts off the line end
        // that follows.
        const std::string exif = RunCommand("exiftool -s3 -d '%H:%M:%S %d/%m/%Y' -DateTimeOriginal '" + moi + "'");
        for (int asked : {9, 4}) {
            Player p;
            p.graph.SetMetaSource(asked);
            ASSERT_EQ(p.Build(clip), S_OK);
            EXPECT_TRUE(p.graph.MetaFound());
            EXPECT_EQ(p.graph.MetaSourceKind(), 4);
            const auto panels = FirstPanels(p, 30);
            ASSERT_GE(panels.size(), 30u);
            for (const auto& f : panels) {
                EXPECT_EQ(f.texts.label, QStringLiteral("MOI"));
                EXPECT_EQ(f.texts.iris, QStringLiteral("f---"));
                // Only the first frame carries the file's own date unchanged; later frames have
                // moved on from it.
                if (f.header.relativePts == 0) {
                    EXPECT_EQ((f.texts.time + " " + f.texts.date).toStdString(), exif.substr(0, 19)) << moi;
                }
            }
            // Frame 25 is one second later: frame N is the date plus N frames.
            const auto second = std::find_if(panels.begin(), panels.end(),
                                             [](const auto& f) { return f.header.relativePts == 25 * 3600; });
            // A PAL frame lasts 3600 ticks of the 90 kHz clock, so 25 * 3600 = 90,000 ticks is one
            // second. The 30 panels asked for above are enough to include it, and this check
            // guards the dereference below.
            ASSERT_NE(second, panels.end());
            const QDateTime base = QDateTime::fromString(QString::fromStdString(exif.substr(0, 19)), "HH:mm:ss dd/MM/yyyy");
            EXPECT_EQ(second->texts.time, base.addSecs(1).toString("HH:mm:ss"));
        }
    }
    // The thumbnail beside the clip wins over the .MOI: its date and exposure.
    CopyTo(Media("ps_thumb.THM"), dir, "clip.thm");
    // No source is set here, so the player's own choice is tested. The last .MOI of the loop still
    // lies beside the clip, and the thumbnail is clip.thm beside CLIP.MOD, so its name is matched
    // without regard to case.
    Player p;
    ASSERT_EQ(p.Build(clip), S_OK);
    EXPECT_EQ(p.graph.MetaSourceKind(), 6);
    const auto panels = FirstPanels(p, 2);
    ASSERT_FALSE(panels.empty());
    EXPECT_EQ(panels[0].texts.label, QStringLiteral("THM"));
    EXPECT_EQ(panels[0].texts.time + " " + panels[0].texts.date,
              QString::fromStdString(RunCommand("exiftool -s3 -d '%H:%M:%S %d/%m/%Y' -DateTimeOriginal '" + dir +
                                                "/clip.thm'"))
                  .trimmed());
    EXPECT_EQ(panels[0].texts.shutter, QStringLiteral("250"));
    EXPECT_EQ(panels[0].texts.iris, QStringLiteral("f2.8"));
    EXPECT_EQ(panels[0].texts.focusMode, QStringLiteral("----"));
}

TEST(PsPlayerSources, NothingFoundGivesPlaceholdersAndTheFileDatesTheirLabels)
{
    const std::string dir = ScratchDir("none");
    struct Case {
        const char* what;
        std::string clip;
        int asked;
    };
    const std::string mod = CopyTo(Media("ps_pal.MOD"), dir, "A.MOD");
    const std::string mpg = CopyTo(Media("ps_pal.MOD"), dir, "B.mpg");
    // B.MOI gets all 243 bytes, and C.MOI the same content cut to 242. The .mpg case therefore
    // turns on the clip's extension, the other on the missing byte.
    auto moi = std::vector<uint8_t>(243, 0);
    moi[0] = 'V';
    moi[1] = '6';
    moi[6] = 0x07;
    moi[7] = 0xDB;
    moi[8] = 5;
    moi[9] = 15;
    WriteAll(dir + "/B.MOI", moi);
    moi.resize(242);
    const std::string shortMoi = CopyTo(Media("ps_pal.MOD"), dir, "C.MOD");
    WriteAll(dir + "/C.MOI", moi);
    const Case cases[] = {{"no side file", mod, 9}, {"a .mpg beside a .MOI", mpg, 9}, {"a 242-byte .MOI", shortMoi, 4},
                          {"no thumbnail", mod, 6}, {"no camera records", mod, 2}};
    for (const Case& c : cases) {
        Player p;
        p.graph.SetMetaSource(c.asked);
        ASSERT_EQ(p.Build(c.clip), S_OK) << c.what;
        EXPECT_FALSE(p.graph.MetaFound()) << c.what;
        // Source 9 ends at kind 2 when nothing is found, while a source asked for by number is
        // kept: the short .MOI asked for with 4 still reports 4.
        EXPECT_EQ(p.graph.MetaSourceKind(), c.asked == 9 ? 2 : c.asked) << c.what;
        const auto panels = FirstPanels(p, 3);
        ASSERT_FALSE(panels.empty());
        EXPECT_EQ(panels[0].texts.time, QStringLiteral("--:--:--")) << c.what;
        EXPECT_EQ(panels[0].texts.date, QStringLiteral("--/--/----")) << c.what;
    }
    // The file's modification time, shown in local time; the creation time where the file system keeps one.
    PinnedZone zone("Europe/Berlin");
    {
        // The block closes the file before the player opens it. Opening it for writing relies on
        // the permissions CopyTo sets.
        QFile f(QString::fromStdString(mod));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.setFileTime(QDateTime(QDate(2015, 5, 6), QTime(7, 8, 9), Qt::UTC), QFileDevice::FileModificationTime);
    }
    Player p8;
    p8.graph.SetMetaSource(8);
    ASSERT_EQ(p8.Build(mod), S_OK);
    EXPECT_TRUE(p8.graph.MetaFound());
    auto panels = FirstPanels(p8, 1);
    ASSERT_FALSE(panels.empty());
    EXPECT_EQ(panels[0].texts.label, QStringLiteral("DTM"));
    // 07:08:09 UTC on 6 May is 09:08:09 in Berlin, where summer time is two hours ahead. Without
    // the pinned zone the expected text would depend on the machine.
    EXPECT_EQ(panels[0].texts.time + " " + panels[0].texts.date, QStringLiteral("09:08:09 06/05/2015"));
    Player p7;
    p7.graph.SetMetaSource(7);
    p7.graph.SetTimeShift(true, 0, 0, 0, 0, 0, 1);
    ASSERT_EQ(p7.Build(mod), S_OK);
    // Not every file system keeps a creation time, so the label is checked only where one was
    // found. With a time shift set it ends in a plus-minus sign, which the unshifted label above
    // lacks.
    if (p7.graph.MetaFound()) {
        panels = FirstPanels(p7, 1);
        ASSERT_FALSE(panels.empty());
        EXPECT_EQ(panels[0].texts.label, QString::fromUtf8("DTC\u00B1"));
    }
}

TEST(PsPlayerEvents, DrainsWithTheAbortFirstAndOnlyTheVideoRenderersDisplayChange)
{
    Player p;
    ASSERT_EQ(p.Build(Media("ps.vob")), S_OK);
    auto sink = ComPtr<IGraphBuilder>(p.graph.Graph()).As<IMediaEventSink>();
    ASSERT_TRUE(sink);
    long code = 0;
    LONG_PTR param = 0;
    EXPECT_FALSE(p.graph.GetGraphEvent(&code, &param));
    // Two events are queued before the first drain. The abort is what comes out, and the
    // completion behind it does not turn up in the next call, which returns the event sent after
    // it.
    sink->Notify(EC_ERRORABORT, E_FAIL, 0);
    sink->Notify(EC_COMPLETE, 0, 0);
    ASSERT_TRUE(p.graph.GetGraphEvent(&code, &param));
    EXPECT_EQ(code, EC_ERRORABORT);
    EXPECT_EQ(param, LONG_PTR(E_FAIL));
    // The cast through int32_t sign-extends the code, as happens to a failing HRESULT passed in a
    // 64-bit parameter. An abort with this code is reported as EC_DEVICE_LOST with parameter 0.
    sink->Notify(EC_ERRORABORT, LONG_PTR(int32_t(0x80070651)), 0);
    ASSERT_TRUE(p.graph.GetGraphEvent(&code, &param));
    EXPECT_EQ(code, EC_DEVICE_LOST);
    EXPECT_EQ(param, 0);
    // A display change of the metadata renderer alone: code and parameter written, but not reported.
    ComPtr<IPin> metaIn, videoIn;
    ASSERT_EQ(GetConnectedInputPin(p.graph.MetaRenderer(), &metaIn), S_OK);
    ASSERT_EQ(GetConnectedInputPin(p.graph.VideoRenderer(), &videoIn), S_OK);
    // With a last parameter of 0 the first one is a single pin. Otherwise it is the number of pins
    // in an array, as in the call with `both` below.
    sink->Notify(EC_DISPLAY_CHANGED, LONG_PTR(metaIn.Get()), 0);
    // Cleared so that the check below proves the code was written although the call returns false.
    code = 0;
    EXPECT_FALSE(p.graph.GetGraphEvent(&code, &param));
    EXPECT_EQ(code, EC_DISPLAY_CHANGED);
    IPin* both[2] = {metaIn.Get(), videoIn.Get()};
    sink->Notify(EC_DISPLAY_CHANGED, LONG_PTR(both), 2);
    EXPECT_TRUE(p.graph.GetGraphEvent(&code, &param));
}

TEST(PsPlayerRenderers, ReconnectChangeAndTheCurrentImage)
{
    {
        Player p;
        ASSERT_EQ(p.Build(Media("ps.vob"), 5), S_OK);
        IBaseFilter* before = p.graph.VideoRenderer();
        EXPECT_EQ(p.graph.ReconnectRenderer(), S_OK);
        EXPECT_EQ(p.graph.VideoRenderer(), before) << "an EVR is left as it is";
        ASSERT_EQ(p.graph.Pause(), S_OK);
        ASSERT_TRUE(p.WaitForPicture(444));
        BITMAPINFOHEADER h;
        BYTE* bits = nullptr;
        ASSERT_EQ(p.graph.GetCurrentImage(&h, &bits), S_OK);
        EXPECT_EQ(h.biWidth, 720);
        EXPECT_NE(bits, nullptr);
        // The image bits are allocated for the caller, who has to free them with CoTaskMemFree.
        CoTaskMemFree(bits);
    }
    {
        Player p;
        ASSERT_EQ(p.Build(Media("ps.vob"), 2), S_OK);
        IBaseFilter* before = p.graph.VideoRenderer();
        ASSERT_EQ(p.graph.ReconnectRenderer(), S_OK) << p.graph.ErrorText().toStdString();
        // Unlike the EVR above, a renderer of kind 2 is replaced by a reconnect, so a filter
        // pointer fetched earlier no longer names the graph's renderer.
        EXPECT_NE(p.graph.VideoRenderer(), before);
        ASSERT_EQ(p.graph.ChangeRenderer(5), S_OK) << p.graph.ErrorText().toStdString();
        EXPECT_EQ(p.graph.RendererKind(), 5);
        EXPECT_TRUE(p.graph.m_pDisplay && p.graph.m_pMetaDisplay);
        EXPECT_FALSE(p.graph.m_pWc9);
        // An unknown kind is refused, and the refusal must leave the renderers just built in
        // working order: the pause and the picture below use the same graph.
        EXPECT_EQ(p.graph.ChangeRenderer(6), E_FAIL);
        // The graph plays on with the new renderers.
        ASSERT_EQ(p.graph.Pause(), S_OK);
        ASSERT_TRUE(p.WaitForPicture(444));
        EXPECT_GT(p.MetaRenderer()->FramesPresented(), 0);
    }
    {
        Player p;
        ASSERT_EQ(p.Build(Media("ps.vob"), 4), S_OK);
        BITMAPINFOHEADER h;
        BYTE* bits = nullptr;
        EXPECT_EQ(p.graph.GetCurrentImage(&h, &bits), E_FAIL) << "windowed renderers give no image";
    }
}

TEST(PsPlayerMap, OnePointOnAttachAtMostOneASecondAndOnePerMovingStep)
{
    const std::string path = Variant("pal_ari.MOD");
    Player p;
    ASSERT_EQ(p.Build(path), S_OK);
    CGpsReceiver map;
    ASSERT_EQ(p.graph.Pause(), S_OK);
    p.graph.SeekToFrame(0);
    ASSERT_TRUE(p.WaitForPicture(444));
    // The map is attached only after the paused picture is up, so the one point expected comes
    // from attaching and not from a new frame.
    p.graph.Overlay()->SetMapWindow(&map);
    vokt::test::ProcessEventsUntil([&] { return !map.points.empty(); }, 10000);
    ASSERT_EQ(map.points.size(), 1u);
    EXPECT_EQ(map.points[0].latitudeValid, 1);
    // 48 degrees 7 minutes 23.45 seconds is 48 + 443.45 / 3600, about 48.12318 degrees. The text
    // below shows the seconds with one decimal, as 23.4.
    EXPECT_NEAR(map.points[0].latitude, 48 + (7 * 60 + 23.45) / 3600.0, 1e-4);
    EXPECT_EQ(QString::fromUtf16(map.points[0].latitudeText), QString::fromUtf8("48\u00B0 07' 23.4\" N"));

    // Playing three seconds (paced): the position moves every GOP, at most one point a second goes out.
    map.points.clear();
    // Started before Run and read after the count, so the measured span is never shorter than the
    // playing time and the upper limit is not too tight on a slow machine. At 3.1 seconds it
    // allows 3 + 2 = 5 points.
    QElapsedTimer t;
    t.start();
    ASSERT_EQ(p.graph.Run(), S_OK);
    Pump(3000);
    const qint64 playing = qint64(map.points.size());
    const qint64 ms = t.elapsed();
    // Pausing and pumping once more lets points still in the queue arrive before the list is
    // cleared, so they are not counted as points of the GOP steps.
    p.graph.Pause();
    Pump(100);
    EXPECT_GE(playing, 2);
    // One per second of the clock: a span of d seconds touches at most floor(d) + 2 of them (a GOP's
    // point each would be six or more).
    EXPECT_LE(playing, ms / 1000 + 2);

    // Paused: every GOP step moves the position and sends a point at once. The point is posted to the
    // map window's queue from the streaming thread, so on a busy machine it can come well after the
    // picture: wait for both.
    map.points.clear();
    for (size_t i = 0; i < 3; ++i) {
        // Read before the step, so a picture that comes quickly is not missed. Waiting for each
        // step's picture and point keeps one step from running into the next.
        const int64_t before = p.VideoRenderer()->FramesPresented();
        ASSERT_EQ(p.graph.StepGop(true), S_OK);
        EXPECT_TRUE(vokt::test::ProcessEventsUntil(
            [&] { return p.VideoRenderer()->FramesPresented() != before && map.points.size() > i; }, 10000))
            << "GOP step " << i;
    }
    // A surplus point would come late, so a little more time is given before the exact count.
    Pump(50);
    EXPECT_EQ(map.points.size(), 3u);
    // A frame step inside the GOP keeps the position: no point.
    const size_t n = map.points.size();
    ASSERT_EQ(p.graph.StepFrame(true), S_OK);
    // That no point is sent can only be shown by waiting a while and finding the count unchanged.
    Pump(300);
    EXPECT_EQ(map.points.size(), n);
    QString text;
    EXPECT_TRUE(p.graph.Overlay()->GetGpsPositionText(&text));
    EXPECT_TRUE(text.contains(QLatin1Char(',')));
    // Detached: nothing more.
    p.graph.Overlay()->SetMapWindow(nullptr);
    ASSERT_EQ(p.graph.StepGop(true), S_OK);
    Pump(300);
    EXPECT_EQ(map.points.size(), n);
}

TEST(PsPlayerFailures, ARefusedReadBeforeTheEndAbortsThePlay)
{
    const std::string dir = ScratchDir("shrunk");
    const std::string clip = CopyTo(Media("ps_pal.MOD"), dir, "clip.MOD");
    Player p;
    ASSERT_EQ(p.Build(clip), S_OK);
    // Unpaced, so play reaches the cut without waiting for the clip's real time.
    p.Unpaced();
    // The file loses its second half after it was indexed.
    ASSERT_TRUE(QFile::resize(QString::fromStdString(clip), QFileInfo(QString::fromStdString(clip)).size() / 2));
    ASSERT_EQ(p.Start(), S_OK);
    long code = 0;
    LONG_PTR param = 0;
    QElapsedTimer t;
    t.start();
    bool got = false;
    // The loop ends at the first event reported, so the abort has to come before any other event
    // that GetGraphEvent passes on.
    while (!got && t.elapsed() < 30000) {
        Pump(10);
        got = p.graph.GetGraphEvent(&code, &param);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(code, EC_ERRORABORT);
}

// Tests the reader without a graph: its pins and video type first, then seeking, where one pin at
// a time is the owner and the others are turned away. The steps build on each other, since owner,
// start and stop carry over from one call to the next.
TEST(PsReaderPins, SeekingOwnerAndPositionsOfThePins)
{
    ComPtr<PSDemultiplexor> demux(new PSDemultiplexor());
    EXPECT_EQ(demux->GetPinCount(), 0);
    int32_t reason = -1;
    ASSERT_EQ(demux->Load(QString::fromStdString(Media("ps.vob")), &reason), S_OK);
    ASSERT_EQ(demux->GetPinCount(), 3);
    EXPECT_EQ(demux->GetPin(0)->Name(), QStringLiteral("Video"));
    EXPECT_EQ(demux->GetPin(1)->Name(), QStringLiteral("Audio"));
    EXPECT_EQ(demux->GetPin(2)->Name(), QStringLiteral("Meta"));
    EXPECT_EQ(demux->GetPin(3), nullptr);
    CMediaType mt;
    EXPECT_EQ(demux->VideoPin()->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
    ASSERT_EQ(demux->VideoPin()->GetMediaType(0, &mt), S_OK);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_MPEG2_VIDEO);
    // 132 bytes is the fixed part of an MPEG2VIDEOINFO block, up to where the sequence header
    // would begin. The check keeps the reads below inside the block.
    ASSERT_GE(mt.cbFormat, 132u);
    EXPECT_EQ(GetLE32(mt.pbFormat + 116), 0u) << "the sequence header length is left 0";
    // Offsets 56 and 60 hold the picture aspect ratio, here 16:9.
    EXPECT_EQ(GetLE32(mt.pbFormat + 56), 16u);
    EXPECT_EQ(GetLE32(mt.pbFormat + 60), 9u);
    CMediaType other = mt;
    other.subtype = MEDIASUBTYPE_H264;
    EXPECT_EQ(demux->VideoPin()->CheckMediaType(&other), S_FALSE);

    auto video = ComPtr<IPin>(demux->VideoPin()).As<IMediaSeeking>();
    auto meta = ComPtr<IPin>(demux->MetaPin()).As<IMediaSeeking>();
    LONGLONG d = 0, cur = 0, stop = 0;
    // This first seeking call makes the video pin the owner. That is why the same question to the
    // metadata pin fails two lines on.
    ASSERT_EQ(video->GetDuration(&d), S_OK);
    EXPECT_EQ(d, demux->Duration());
    EXPECT_EQ(meta->GetDuration(&d), E_NOTIMPL);
    // The other pin's SetPositions succeeds and changes nothing.
    LONGLONG half = demux->Duration() / 2;
    // Success without effect lets a caller seek through every pin in turn while only the owner's
    // request moves the reader.
    EXPECT_EQ(meta->SetPositions(&half, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
    EXPECT_EQ(demux->StartPosition(), demux->Info().firstGop.start);
    EXPECT_EQ(video->GetCurrentPosition(&cur), E_NOTIMPL);
    // No positioning at all: S_FALSE; a stop alone is stored without a restart.
    EXPECT_EQ(video->SetPositions(nullptr, 0, nullptr, 0), S_FALSE);
    LONGLONG s = 400000;
    EXPECT_EQ(video->SetPositions(nullptr, 0, &s, AM_SEEKING_AbsolutePositioning), S_OK);
    ASSERT_EQ(video->GetPositions(&cur, &stop), S_OK);
    EXPECT_EQ(stop, 400000);
    EXPECT_EQ(cur, demux->Info().firstGop.start);
    // Relative 0 keeps the stop; incremental puts it at the new current position.
    LONGLONG zero = 0;
    EXPECT_EQ(video->SetPositions(nullptr, 0, &zero, AM_SEEKING_RelativePositioning), S_OK);
    video->GetPositions(&cur, &stop);
    EXPECT_EQ(stop, 400000);
    LONGLONG at = demux->Duration() / 2;
    // The stop is counted from the position asked for: `at` + 0 = `at`. The current position
    // itself moves back to the start of its GOP, so the two can differ.
    EXPECT_EQ(video->SetPositions(&at, AM_SEEKING_AbsolutePositioning, &zero, AM_SEEKING_IncrementalPositioning), S_OK);
    video->GetPositions(&cur, &stop);
    EXPECT_EQ(stop, at);
    EXPECT_LE(cur, at) << "the start of the GOP that holds the position";
    // A position past the end is the end.
    LONGLONG far = demux->Duration() * 3;
    // Three times the duration is cut to the end, and the start becomes that of the last GOP,
    // because reading begins at a GOP start.
    EXPECT_EQ(demux->SeekToPosition(far, 0), S_OK);
    EXPECT_EQ(demux->StartPosition(), demux->Info().lastGopStart);
    // Releasing the owner: the next pin asked becomes it.
    GUID none = GUID_NULL;
    // Setting the null time format gives up ownership. The metadata pin must be asked next, since
    // whichever pin asks first takes over; the video pin is then refused.
    EXPECT_EQ(video->SetTimeFormat(&none), S_OK);
    EXPECT_EQ(meta->GetDuration(&d), S_OK);
    EXPECT_EQ(video->GetDuration(&d), E_NOTIMPL);
    DWORD caps = 0;
    EXPECT_EQ(meta->GetCapabilities(&caps), S_OK);
    EXPECT_EQ(caps, 0x3Fu);

    // The decoder in front decides how samples are stamped; one that cannot say leaves the flags.
    Player p;
    // Both flags are read straight after the build, with the graph never run, so the build itself
    // has to set them.
    ASSERT_EQ(p.Build(Media("ps.vob")), S_OK);
    EXPECT_EQ(p.graph.Demultiplexer()->TimesAsIs, 1);
    EXPECT_EQ(p.graph.Demultiplexer()->MarkPreroll, 1) << "the DTV-DVD decoder's class";
}
