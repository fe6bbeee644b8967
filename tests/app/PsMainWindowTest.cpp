// MPEG-2 program streams in the main window: every open road plays a .MOD with its panel, the steps
// and the slider follow the frames shown, graph events end, abort and repaint as they should, and
// bad files, missing decoders and missing metadata say so.
#include <QAction>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>

#include "app/RecentFileList.h"
#include "app/VOKTDlg.h"
#include "controls/VRWindow.h"
#include "controls/HoverButton.h"
#include "controls/NiceSliderCtrl.h"
#include "foundation/MapGpsPoint.h"
#include "foundation/PinHelpers.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "platform/codecs/CodecIds.h"
#include "platform/render/VideoRenderer.h"
#include "ps/PSDemultiplexor.h"
#include "ps/PSPlayerGraph.h"
#include "ps/PSVideoMetaTrans.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/ps/PsFrameOracle.h"
#include "tests/ps/PsProbe.h"
#include "tests/ps/PsTestMedia.h"

using pstest::Variant;
using vokt::test::Media;
using vokt::test::ScratchDir;

namespace {

class PSDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;
    using CVOKTDlg::OnHScroll;
    using CVOKTDlg::OnTimer;
    using CVOKTDlg::AttachMapToPlayer;
    using CVOKTDlg::GetPlayerGpsPositionText;
    void Drop(const QString& path)
    {
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path)});
        QDropEvent e(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        dropEvent(&e);
    }
};

// The map window as a receiver of the points.
class CMapReceiver : public QWidget, public CMessageTarget {
public:
    CMapReceiver() : CMessageTarget(this) {}
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QWidget::event(e); }
    std::vector<MapGpsPoint> points;

protected:
    LRESULT OnWindowMessage(UINT msg, WPARAM wParam, LPARAM) override
    {
        if (msg == WM_MAP_GPSPOINT) points.push_back(*reinterpret_cast<const MapGpsPoint*>(wParam));
        return 0;
    }
};

void ChooseDecoders(CVOKTDlg& d, bool mpeg2 = true, bool ac3 = true)
{
    d.Settings().Mpeg2 = mpeg2 ? CodecChoice{CLSID_CMPEG2VidDecoderDS, QStringLiteral("DTV-DVD Video Decoder")} : CodecChoice{};
    d.Settings().Ac3A = ac3 ? CodecChoice{CLSID_FfmpegAc3Decoder, QStringLiteral("FFmpeg AC-3 Audio Decoder")} : CodecChoice{};
}

struct PsMainWindowFixture {
    PsMainWindowFixture(const std::string& name, const QStringList& args = {}, int renderer = 5)
        : dir(QString::fromStdString(ScratchDir(name))), profile(dir + "/vokt-pro.ini"),
          dlg(std::make_unique<PSDlg>(profile, args))
    {
        dlg->SetScreenSizeForLayout(QSize(1600, 1000));
        dlg->OnInitDialog();
        ChooseDecoders(*dlg);
        dlg->Settings().Renderer = renderer;
        dlg->show();
        boxes.Clear();
    }
    bool Open(const std::string& path)
    {
        dlg->SetRequestedPath(QString::fromStdString(path));
        return dlg->OpenMediaFileFrom(true) == 0 && dlg->PSGraph();
    }
    QStringList Recent()
    {
        CRecentFileList list(profile);
        list.ReadList();
        return list.Files();
    }
    int State() const
    {
        OAFilterState s = -1;
        if (!dlg->PSGraph() || FAILED(dlg->PSGraph()->GetState(&s))) return -1;
        return int(s);
    }
    // The stored PTS of the frame the panel shows after the last seek or step.
    int64_t Shown(int64_t expect)
    {
        int64_t got = -1;
        for (int i = 0; i < 600 && got != expect; ++i) {
            QTest::qWait(10);
            std::vector<uint8_t> header;
            dlg->PSGraph()->Overlay()->CopyCurrentMeta(&header, nullptr, nullptr, nullptr);
            ps::MetaHeader h;
            if (ps::ReadMetaHeader(header, h)) got = h.storedPts;
        }
        return got;
    }
    void Raise(long code, LONG_PTR p1, LONG_PTR p2 = 0)
    {
        auto sink = ComPtr<IGraphBuilder>(dlg->PSGraph()->Graph()).As<IMediaEventSink>();
        sink->Notify(code, p1, p2);
        // The graph posted its message while raising: handed to the window now.
        QCoreApplication::sendPostedEvents();
    }
    std::string BoxTexts()
    {
        std::string all;
        for (const auto& r : boxes.Requests()) all += (r.caption + ": " + r.text + "\n").toStdString();
        return all;
    }
    QString dir;
    CProfileStore profile;
    CMessageBoxRecorder boxes;
    std::unique_ptr<PSDlg> dlg;
};

void CommandPsMainWindow(CVOKTDlg& d, int id) { d.CommandAction(id)->trigger(); }

using Oracle = pstest::FileOracle;

} // namespace

TEST(OpenPS, EveryRoadPlaysAModWithItsPanel)
{
    const QString path = QFileInfo(QString::fromStdString(Variant("pal_ari.MOD"))).absoluteFilePath();
    struct Road {
        const char* name;
        bool listed;
        std::function<void(PsMainWindowFixture&)> open;
    };
    const Road roads[] = {
        {"File>Open", true,
         [&](PsMainWindowFixture& f) {
             vokt::test::ChooseInNextFileDialog(path);
             CommandPsMainWindow(*f.dlg, ID_FILE_OPEN);
         }},
        {"posted WM_OPENFILE", false,
         [&](PsMainWindowFixture& f) {
             static QString held;
             held = path;
             PostMessage(f.dlg.get(), WM_OPENFILE, 0, reinterpret_cast<LPARAM>(&held));
             QCoreApplication::processEvents();
         }},
        {"drop", true, [&](PsMainWindowFixture& f) { f.dlg->Drop(path); }},
    };
    for (const Road& r : roads) {
        SCOPED_TRACE(r.name);
        PsMainWindowFixture f(std::string("openps-") + r.name);
        r.open(f);
        ASSERT_NE(f.dlg->PSGraph(), nullptr);
        EXPECT_TRUE(f.boxes.Requests().empty()) << "records are there: no metadata warning";
        EXPECT_EQ(f.dlg->GetGraphKind(), GraphKindMpeg2PS);
        EXPECT_TRUE(f.dlg->HasLocation()) << "the records carry GPS";
        EXPECT_EQ(f.State(), State_Running);
        EXPECT_TRUE(f.dlg->IsPlaying());
        EXPECT_TRUE(f.dlg->Button(BtnPlay)->DownState());
        EXPECT_EQ(f.dlg->PositionSlider()->maximum(), 2000);
        EXPECT_EQ(f.dlg->PSGraph()->m_barRange, 2000);
        EXPECT_EQ(f.dlg->VideoWindow()->GraphHolder(), f.dlg->PSGraph());
        EXPECT_EQ(f.dlg->MetaWindow()->GraphHolder(), f.dlg->PSGraph());
        EXPECT_EQ(f.Recent(), r.listed ? QStringList{path} : QStringList{});
        EXPECT_TRUE(QTest::qWaitFor([&] { return f.dlg->PositionSlider()->value() > 0; }, 4000));
        EXPECT_GT(f.dlg->PSGraph()->Overlay()->FramesDrawn(), 0);
    }
    // The command line.
    PsMainWindowFixture cmd("openps-cmdline", {path});
    QCoreApplication::processEvents();
    ASSERT_NE(cmd.dlg->PSGraph(), nullptr);
    EXPECT_TRUE(cmd.dlg->IsPlaying());
    EXPECT_TRUE(cmd.Recent().isEmpty());
}

TEST(PlaybackPS, StepsGopStepsAndTheSliderFollowTheFrames)
{
    const std::string path = Variant("ntsc_ari.MOD");
    const Oracle o(path);
    PsMainWindowFixture f("playback-ps-steps");
    PSDlg& d = *f.dlg;
    ASSERT_TRUE(f.Open(path));
    // The first step while playing only pauses.
    ASSERT_TRUE(d.HandleKeyDown(Qt::Key_Right, Qt::NoModifier));
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_FALSE(d.IsPlaying());
    CommandPsMainWindow(d, ID_PLAY_STOP);
    EXPECT_EQ(d.PositionSlider()->value(), 0);
    ASSERT_EQ(f.Shown(o.gops[0].firstPts), o.gops[0].firstPts);

    struct Step {
        int key;
        Qt::KeyboardModifiers mods;
        int64_t pts;
    };
    const int64_t d1 = o.dur;
    const Step steps[] = {
        {Qt::Key_Left, Qt::NoModifier, o.gops[0].firstPts}, // frame 0 stays
        {Qt::Key_Right, Qt::NoModifier, o.gops[0].firstPts + d1},
        {Qt::Key_Right, Qt::NoModifier, o.gops[0].firstPts + 2 * d1},
        {Qt::Key_Right, Qt::ShiftModifier, o.gops[1].firstPts},
        {Qt::Key_Right, Qt::ShiftModifier, o.gops[2].firstPts},
        {Qt::Key_Left, Qt::NoModifier, o.gops[2].firstPts - d1},
        {Qt::Key_Left, Qt::ShiftModifier, o.gops[1].firstPts},
        {Qt::Key_Right, Qt::NoModifier, o.gops[1].firstPts + d1},
        {Qt::Key_Left, Qt::ShiftModifier, o.gops[1].firstPts},
        // A minute is more than the file: its first and its last frame.
        {Qt::Key_Left, Qt::ControlModifier, o.gops[0].firstPts},
        {Qt::Key_Right, Qt::ControlModifier, o.pts.back()},
        {Qt::Key_Left, Qt::ControlModifier, o.gops[0].firstPts},
    };
    for (const Step& s : steps) {
        const int before = d.PositionSlider()->value();
        ASSERT_TRUE(d.HandleKeyDown(s.key, s.mods));
        ASSERT_EQ(f.Shown(s.pts), s.pts) << "key " << s.key << " mods " << int(s.mods);
        const bool forward = s.key == Qt::Key_Right;
        if (forward) { EXPECT_GE(d.PositionSlider()->value(), before); }
        else EXPECT_LE(d.PositionSlider()->value(), before);
        EXPECT_TRUE(d.Button(BtnPause)->DownState());
        EXPECT_EQ(f.State(), State_Paused);
    }

    // Scrubbing lands where the slider says.
    for (int v : {1200, 700}) {
        d.PositionSlider()->setValue(v);
        d.OnHScroll(TB_THUMBTRACK, v, d.PositionSlider());
        d.OnHScroll(TB_ENDTRACK, v, d.PositionSlider());
        const int64_t expect = o.PtsAt(o.fileSize * v / 2000);
        EXPECT_EQ(f.Shown(expect), expect) << "slider " << v;
        EXPECT_EQ(f.State(), State_Paused);
        EXPECT_EQ(d.TimerId(IDT_SCRUB), 0u);
    }
    // A drag that began while playing plays again from the drop point.
    CommandPsMainWindow(d, ID_PLAY_PAUSE);
    ASSERT_EQ(f.State(), State_Running);
    d.PositionSlider()->setValue(500);
    d.OnHScroll(TB_THUMBTRACK, 500, d.PositionSlider());
    EXPECT_FALSE(d.IsPlaying());
    d.OnHScroll(TB_ENDTRACK, 500, d.PositionSlider());
    EXPECT_EQ(f.State(), State_Running);
    EXPECT_TRUE(d.IsPlaying());
    EXPECT_TRUE(QTest::qWaitFor([&] { return d.PositionSlider()->value() > 500; }, 4000));

    CommandPsMainWindow(d, ID_FILE_CLOSE);
    EXPECT_EQ(d.PSGraph(), nullptr);
    EXPECT_EQ(d.GetGraphKind(), GraphKindNone);
}

TEST(PlaybackPS, EndOfStreamPausesOnTheLastFrameWithTheSliderAtItsEnd)
{
    const std::string path = Media("ps_mp2.mod");
    const Oracle o(path);
    PsMainWindowFixture f("playback-ps-end");
    ASSERT_TRUE(f.Open(path));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !f.dlg->IsPlaying(); }, 15000));
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_EQ(f.dlg->PositionSlider()->value(), 2000);
    EXPECT_TRUE(f.dlg->Button(BtnPause)->DownState());
    const QImage shown = dynamic_cast<vokt::render::CVideoRendererBase*>(f.dlg->PSGraph()->VideoRenderer())->CurrentImage();
    EXPECT_FALSE(shown.isNull());
    // A step back from there shows the frame before the last.
    ASSERT_TRUE(f.dlg->HandleKeyDown(Qt::Key_Left, Qt::NoModifier));
    EXPECT_EQ(f.Shown(o.pts[o.pts.size() - 2]), o.pts[o.pts.size() - 2]);
}

TEST(PlaybackPS, InjectedEventsEndAbortAndRepaint)
{
    const std::string path = Variant("pal_ari.MOD");
    {
        PsMainWindowFixture f("events-ps-lost");
        ASSERT_TRUE(f.Open(path));
        // "Device removed" in an abort counts as the end.
        f.Raise(EC_ERRORABORT, LONG_PTR(int32_t(0x80070651)));
        EXPECT_NE(f.dlg->PSGraph(), nullptr);
        EXPECT_EQ(f.State(), State_Paused);
        EXPECT_EQ(f.dlg->PositionSlider()->value(), 2000);
        EXPECT_TRUE(f.boxes.Requests().empty());
        f.Raise(EC_COMPLETE, 0);
        EXPECT_EQ(f.dlg->PositionSlider()->value(), 2000);
        // An abort closes the file and says so.
        f.Raise(EC_ERRORABORT, LONG_PTR(E_FAIL));
        EXPECT_EQ(f.dlg->PSGraph(), nullptr);
        EXPECT_EQ(f.dlg->GetGraphKind(), GraphKindNone);
        ASSERT_EQ(f.boxes.Requests().size(), 1u);
        EXPECT_EQ(f.boxes.Requests()[0].caption, QStringLiteral("Error!"));
        EXPECT_TRUE(f.boxes.Requests()[0].text.startsWith(QStringLiteral("Failed while attempting to play MPEG-2 PS file")));
    }
    {
        // A display change of the video renderer: a new renderer, paused on the same frame.
        PsMainWindowFixture f("events-ps-display", {}, 2);
        ASSERT_TRUE(f.Open(path));
        CommandPsMainWindow(*f.dlg, ID_PLAY_PAUSE);
        ASSERT_EQ(f.State(), State_Paused);
        // Paused from play, pictures already on their way still pass the overlay: the frame on screen is
        // the one it names once that has settled.
        ps::MetaHeader h;
        int64_t last = -1;
        int same = 0;
        for (int i = 0; i < 200 && same < 5; ++i) {
            QTest::qWait(50);
            std::vector<uint8_t> header;
            f.dlg->PSGraph()->Overlay()->CopyCurrentMeta(&header, nullptr, nullptr, nullptr);
            ASSERT_TRUE(ps::ReadMetaHeader(header, h));
            same = h.storedPts == last ? same + 1 : 0;
            last = h.storedPts;
        }
        ASSERT_EQ(same, 5) << "the paused picture never settled";
        const int slider = f.dlg->PositionSlider()->value();
        IBaseFilter* before = f.dlg->PSGraph()->VideoRenderer();
        ComPtr<IPin> pin;
        ASSERT_EQ(GetConnectedInputPin(before, &pin), S_OK);
        f.Raise(EC_DISPLAY_CHANGED, LONG_PTR(pin.Get()));
        ASSERT_NE(f.dlg->PSGraph(), nullptr) << f.BoxTexts();
        EXPECT_NE(f.dlg->PSGraph()->VideoRenderer(), before);
        EXPECT_EQ(f.State(), State_Paused);
        EXPECT_NEAR(f.dlg->PositionSlider()->value(), slider, 40);
        EXPECT_EQ(f.Shown(h.storedPts), h.storedPts) << "the frame on screen stays";
        EXPECT_TRUE(f.boxes.Requests().empty());
    }
}

TEST(PlaybackPS, RecueAndRendererResetKeepThePausedFrame)
{
    const std::string path = Variant("pal_ari.MOD");
    PsMainWindowFixture f("recue-ps");
    ASSERT_TRUE(f.Open(path));
    CommandPsMainWindow(*f.dlg, ID_PLAY_STOP);
    ASSERT_TRUE(f.dlg->HandleKeyDown(Qt::Key_Right, Qt::ShiftModifier));
    const Oracle o(path);
    ASSERT_EQ(f.Shown(o.gops[1].firstPts), o.gops[1].firstPts);
    // Through the entry points Tools > Options uses for every family.
    f.dlg->Settings().DateFormat = 3;
    f.dlg->Recue();
    EXPECT_EQ(f.Shown(o.gops[1].firstPts), o.gops[1].firstPts);
    EXPECT_EQ(f.dlg->PSGraph()->Overlay()->Panel().m_dateFormat, 3);
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_TRUE(f.dlg->ResetRenderer(2));
    ASSERT_NE(f.dlg->PSGraph(), nullptr);
    EXPECT_EQ(f.dlg->PSGraph()->RendererKind(), 2);
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_TRUE(f.boxes.Requests().empty());
}

TEST(OpenPS, BadFilesMissingDecodersAndMissingMetadata)
{
    PsMainWindowFixture f("openps-bad");
    const std::string good = Variant("pal_ari.MOD");
    ASSERT_TRUE(f.Open(good));
    CPSPlayerGraph* playing = f.dlg->PSGraph();

    // A text file named .MOD: unrecognized, the previous file plays on.
    QFile text(f.dir + "/notes.MOD");
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write(QByteArray(200000, 'x'));
    text.close();
    f.dlg->SetRequestedPath(text.fileName());
    EXPECT_EQ(f.dlg->OpenMediaFileFrom(true), 0);
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_EQ(f.boxes.Requests()[0].caption, QStringLiteral("Unrecognized format"));
    EXPECT_EQ(f.dlg->PSGraph(), playing);
    EXPECT_EQ(f.State(), State_Running);

    // No MPEG-2 decoder: its box, and the previous file plays on.
    f.boxes.Clear();
    ChooseDecoders(*f.dlg, false, true);
    f.dlg->SetRequestedPath(QString::fromStdString(good));
    EXPECT_EQ(f.dlg->OpenMediaFileFrom(true), 0);
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_EQ(f.boxes.Requests()[0].caption, QStringLiteral("No MPEG-2 video decoder configured"));
    EXPECT_EQ(f.dlg->PSGraph(), playing);

    // No AC-3 decoder for AC-3 audio: its box after the build, the file closed.
    f.boxes.Clear();
    ChooseDecoders(*f.dlg, true, false);
    f.dlg->SetRequestedPath(QString::fromStdString(good));
    EXPECT_EQ(f.dlg->OpenMediaFileFrom(true), E_FAIL);
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_EQ(f.boxes.Requests()[0].caption, QStringLiteral("No AC-3 audio decoder configured"));

    // 98,303 bytes: the reader's reason in the build box.
    f.boxes.Clear();
    ChooseDecoders(*f.dlg);
    f.dlg->SetRequestedPath(QString::fromStdString(Variant("pal_98303.MOD")));
    EXPECT_EQ(f.dlg->OpenMediaFileFrom(true), E_FAIL);
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_EQ(f.boxes.Requests()[0].caption, QStringLiteral("Error Building Filter Graph"));
    EXPECT_TRUE(f.boxes.Requests()[0].text.contains(QStringLiteral("Could not load PS file (reason 2)")));

    // No records and no side files: the warning (with the .MOD paragraph for a .MOD), and it plays.
    for (const char* name : {"clip.MOD", "clip.mpg"}) {
        f.boxes.Clear();
        const QString copy = f.dir + "/" + name;
        QFile::remove(copy);
        ASSERT_TRUE(QFile::copy(QString::fromStdString(Media("ps_pal.MOD")), copy));
        f.dlg->SetRequestedPath(copy);
        EXPECT_EQ(f.dlg->OpenMediaFileFrom(true), 0);
        ASSERT_EQ(f.boxes.Requests().size(), 1u) << name;
        EXPECT_EQ(f.boxes.Requests()[0].caption, QStringLiteral("Metadata not found for this file"));
        EXPECT_EQ(f.boxes.Requests()[0].Icon(), MB_ICONWARNING);
        EXPECT_EQ(f.boxes.Requests()[0].helpTopic, 1005u);
        EXPECT_EQ(f.boxes.Requests()[0].text.contains(QStringLiteral("file name extension MOD")),
                  QString(name).endsWith(".MOD"))
            << name;
        EXPECT_EQ(f.State(), State_Running);
    }
}

TEST(OpenPS, TheMapWindowGetsAPointOnAttachAndAtMostOneASecond)
{
    PsMainWindowFixture f("openps-map");
    CMapReceiver map;
    f.dlg->SetMapWindow(&map);
    ASSERT_TRUE(f.Open(Variant("pal_ari.MOD")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !map.points.empty(); }, 10000));
    const size_t atStart = map.points.size();
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return map.points.size() > atStart; }, 20000));
    // A window of at least three seconds for the rate.
    (void)QTest::qWaitFor([&] { return t.elapsed() >= 3000; }, 3000);
    const qint64 seconds = t.elapsed() / 1000;
    EXPECT_LE(qint64(map.points.size() - atStart), seconds + 1);

    // The browser map's position: the current record's latitude and longitude, as the points give them.
    QString position;
    ASSERT_TRUE(f.dlg->GetPlayerGpsPositionText(position));
    const QStringList parts = position.split(QLatin1Char(','));
    ASSERT_EQ(parts.size(), 2) << position.toStdString();
    for (const QString& part : parts) EXPECT_EQ(part.section(QLatin1Char('.'), 1).size(), 5) << position.toStdString();
    // The hemispheres change from GOP to GOP, the degrees hardly: compare magnitudes with the last located point.
    const auto last = std::find_if(map.points.rbegin(), map.points.rend(), [](const MapGpsPoint& p) {
        return p.latitudeValid && p.longitudeValid && p.latitude != MapGpsPoint::kNone;
    });
    ASSERT_NE(last, map.points.rend());
    EXPECT_NEAR(std::fabs(parts[0].toDouble()), std::fabs(last->latitude), 0.01);
    EXPECT_NEAR(std::fabs(parts[1].toDouble()), std::fabs(last->longitude), 0.01);

    // The map window closing detaches the player: no point arrives after it while playing on.
    f.dlg->AttachMapToPlayer(nullptr);
    f.dlg->SetMapWindow(nullptr);
    QCoreApplication::processEvents();
    const size_t detached = map.points.size();
    // Played on until an attached map would have had a point: the position moved from GOP to GOP
    // twice, and the once-a-second limit had passed twice.
    const std::time_t detachedAt = std::time(nullptr);
    QString shown = position;
    int moves = 0;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        QString now;
        if (f.dlg->GetPlayerGpsPositionText(now) && now != shown) {
            shown = now;
            ++moves;
        }
        return moves >= 2 && std::time(nullptr) >= detachedAt + 2;
    }, 30000)) << moves;
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(f.dlg->IsPlaying());
    EXPECT_EQ(map.points.size(), detached);
}

// Files whose pictures decode but come late: a stream whose first 40 or 70 pictures carry no time stamp
// (one GOP of 100), and streams whose sound ends before their first picture (AC-3 and MPEG sound). Each
// opens without a box and plays its pictures to the end; Stop then shows FFmpeg's first picture and Right
// the next one. Every pause waits for the pictures alone, not for a renderer that never gets sound.
TEST(OpenPS, FilesWhosePicturesComeLateOpenAndPlay)
{
    using vokt::test::RunCommand;
    using vokt::test::ShellQuoted;
    const std::string dir = ScratchDir("openps-late");
    struct Case {
        const char* name;
        std::string args; // ffmpeg's inputs and encoding
        int unstamped;    // the first pictures whose packets lose their stamps
    };
    const std::string gop100 = "-f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i sine=frequency=500:sample_rate=48000 "
                               "-t 4 -c:v mpeg2video -b:v 2M -g 100 -bf 0 -c:a ac3 -b:a 128k";
    // 1 s of sound, then 2 s of pictures from 1.5 s on.
    const std::string soundFirst =
        "-f lavfi -i sine=frequency=500:sample_rate=48000:duration=1 -f lavfi -i "
        "testsrc2=size=352x288:rate=25:duration=2 -map 1:v -map 0:a -vf setpts=PTS+1.5/TB -c:v mpeg2video -b:v 2M "
        "-g 15 -bf 0 ";
    const Case cases[] = {
        {"first40", gop100, 40},
        {"first70", gop100, 70},
        {"ac3first", soundFirst + "-c:a ac3 -b:a 128k", 0},
        {"mp2first", soundFirst + "-c:a mp2 -b:a 128k", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string twin = dir + "/" + c.name + "-stamped.MOD", path = dir + "/" + c.name + ".MOD";
        int rc = -1;
        RunCommand("ffmpeg -nostdin -v error -y " + c.args + " -threads 1 -f dvd " + ShellQuoted(twin), &rc);
        ASSERT_EQ(rc, 0);
        std::vector<uint8_t> b = pstest::ReadAll(twin);
        ASSERT_GT(pstest::InjectCameraPacks(b), 0);
        ASSERT_TRUE(pstest::WriteAll(twin, b));
        pstest::KeepPictureStamps(b, [&](int n, int) { return n >= c.unstamped; });
        ASSERT_TRUE(pstest::WriteAll(path, b));
        const pstest::ClipOracle o(twin, 352, 288, 2);
        ASSERT_TRUE(o.Complete());

        PsMainWindowFixture f(std::string("openps-late-") + c.name);
        ASSERT_TRUE(f.Open(path)) << f.BoxTexts();
        EXPECT_EQ(f.BoxTexts(), "");
        auto* video = dynamic_cast<vokt::render::CVideoRendererBase*>(f.dlg->PSGraph()->VideoRenderer());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !f.dlg->IsPlaying(); }, 20000)) << "played to the end";
        EXPECT_EQ(f.dlg->PositionSlider()->value(), f.dlg->PositionSlider()->maximum());
        for (const auto& [key, frame] : {std::pair{Qt::Key_Period, 0}, std::pair{Qt::Key_Right, 1}}) {
            const int64_t before = video->FramesPresented();
            ASSERT_TRUE(f.dlg->HandleKeyDown(key, Qt::NoModifier));
            std::string why;
            EXPECT_TRUE(QTest::qWaitFor(
                [&] {
                    if (video->FramesPresented() <= before) return false;
                    why = o.PictureIsNot(video->CurrentImage(), frame);
                    return why.empty();
                },
                15000))
                << "frame " << frame << ": " << why;
        }
        EXPECT_EQ(f.BoxTexts(), "");
    }
}
