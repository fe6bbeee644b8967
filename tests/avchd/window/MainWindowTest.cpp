// AVCHD clips in the main window, offscreen, on a fresh profile: every open road plays the clip with no
// box, the transport and the position slider drive the clip's player, the end of the clip pauses on its
// last picture, and the player's events (an error, a removed device, a display change) and the settings
// pushed into an open clip take their roads.
#include <QAction>
#include <QDropEvent>
#include <QImage>
#include <QMimeData>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/BrowserMapOpener.h"
#include "app/RecentFileList.h"
#include "app/VOKTDlg.h"
#include "controls/VRWindow.h"
#include "controls/HoverButton.h"
#include "controls/NiceSliderCtrl.h"
#include "foundation/ErrorTexts.h"
#include "map/MapToken.h"
#include "tests/map/MapTestSupport.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/avchd/player/AvchdPlayerSupport.h"
#include "tests/avchd/player/DecodedClip.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/common/Waiting.h"

using namespace avchdtest;
using vokt::test::Media;

namespace {

class WindowDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;
    using CVOKTDlg::OnHScroll;
    using CVOKTDlg::OnTimer;
    using CVOKTDlg::MapDialog;
    void Drop(const QString& path)
    {
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path)});
        QDropEvent e(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        dropEvent(&e);
    }
};

// A main window on a profile of its own (nothing chosen yet), on a screen of the given size.
struct Fixture {
    Fixture(const std::string& name, const QStringList& args = {}, QSize screen = QSize(1600, 1000))
        : dir(QString::fromStdString(vokt::test::ScratchDir(name))), profile(dir + "/vokt-pro.ini"),
          versionKnown(QueryOsVersion()), dlg(std::make_unique<WindowDlg>(profile, args))
    {
        dlg->SetScreenSizeForLayout(screen);
        dlg->OnInitDialog();
        dlg->show();
        // The start-up chose the decoders: only the notes of the program's own ones were shown.
        for (const auto& r : boxes.Requests()) initBoxes.push_back(r.caption);
        boxes.Clear();
    }
    bool Open(const char* file)
    {
        dlg->SetRequestedPath(QString::fromStdString(Media(file)));
        return dlg->OpenMediaFileFrom(true) == 0 && dlg->AVCGraph();
    }
    CAVCPlayerGraph* Graph() const { return dlg->AVCGraph(); }
    int State() const
    {
        OAFilterState s = -1;
        return Graph() && SUCCEEDED(Graph()->GetState(&s)) ? int(s) : -1;
    }
    vokt::render::CVideoRendererBase* Renderer() const
    {
        return dynamic_cast<vokt::render::CVideoRendererBase*>(Graph()->VideoRenderer());
    }
    // Raises events through the graph's own sink, as its filters raise them, and hands the window the
    // message the graph posted for them (posted while raising, so it is in the queue now).
    void Raise(long code, LONG_PTR p1, LONG_PTR p2 = 0)
    {
        ComPtr<IMediaEventSink> sink = ComPtr<IGraphBuilder>(Graph()->Graph()).As<IMediaEventSink>();
        ASSERT_TRUE(sink);
        sink->Notify(code, p1, p2);
        QCoreApplication::sendPostedEvents();
    }
    void Command(int id) { dlg->CommandAction(id)->trigger(); }
    int Slider() const { return dlg->PositionSlider()->value(); }
    QStringList Recent()
    {
        CRecentFileList list(profile);
        list.ReadList();
        return list.Files();
    }
    QString dir;
    CProfileStore profile;
    bool versionKnown;
    CMessageBoxRecorder boxes;
    std::vector<QString> initBoxes;
    std::unique_ptr<WindowDlg> dlg;
};

QString MediaPath(const char* name) { return QString::fromStdString(Media(name)); }

} // namespace

TEST(AvchdWindow, EveryRoadPlaysTheClipOnAFreshProfile)
{
    struct Road {
        const char* name;
        bool listed;
        std::function<void(Fixture&, const QString&)> open;
    };
    const Road roads[] = {
        {"File>Open", true,
         [](Fixture& f, const QString& p) {
             vokt::test::ChooseInNextFileDialog(p);
             f.Command(ID_FILE_OPEN);
         }},
        {"drop", true, [](Fixture& f, const QString& p) { f.dlg->Drop(p); }},
    };
    const QString path = MediaPath("avchd_mdpm.m2ts");
    for (const Road& r : roads) {
        SCOPED_TRACE(r.name);
        Fixture f(std::string("avcwin-") + r.name);
        EXPECT_EQ(f.initBoxes, (std::vector<QString>{"Intel MPEG-2 Video Decoder has been selected",
                                                      "Intel AVC/H.264 Video Decoder has been selected"}));
        EXPECT_EQ(f.dlg->Settings().Ac3A.name, "FFmpeg AC-3 Audio Decoder");
        r.open(f, path);
        ASSERT_NE(f.Graph(), nullptr);
        EXPECT_TRUE(f.boxes.Requests().empty());
        EXPECT_EQ(f.dlg->GetGraphKind(), GraphKindAvchd);
        EXPECT_TRUE(f.dlg->HasLocation()) << "the clip carries GPS";
        EXPECT_EQ(f.State(), State_Running);
        EXPECT_TRUE(f.dlg->IsPlaying());
        EXPECT_TRUE(f.dlg->Button(BtnPlay)->DownState());
        EXPECT_EQ(f.dlg->TimerId(IDT_OPENSETTLE), IDT_OPENSETTLE);
        EXPECT_EQ(f.dlg->PositionSlider()->maximum(), 2000);
        EXPECT_EQ(f.Graph()->m_barRange, 2000);
        EXPECT_EQ(f.dlg->VideoWindow()->GraphHolder(), f.Graph());
        EXPECT_EQ(f.dlg->MetaWindow()->GraphHolder(), f.Graph());
        EXPECT_EQ(f.dlg->windowTitle(), "avchd_mdpm.m2ts (no reel) - VOKT Pro");
        EXPECT_EQ(f.Recent(), r.listed ? QStringList{path} : QStringList{});
        // The window keeps the picture's 16:9 shape; wider than the 700 x 100 panel, the panel keeps its height.
        const double shape = double(f.dlg->VideoWindow()->width()) / f.dlg->VideoWindow()->height();
        EXPECT_NEAR(shape, 16.0 / 9, 0.05);
        EXPECT_GT(f.dlg->MetaWindow()->width(), 700);
        EXPECT_EQ(f.dlg->MetaWindow()->height(), 100);
        // The position timer moves the slider while it plays.
        EXPECT_TRUE(QTest::qWaitFor([&] { return f.Slider() > 0; }, 5000));
    }

    // The command line opens without adding to the list; a wide screen gives one slider step per pixel.
    Fixture cmd("avcwin-cmdline", {path}, QSize(2560, 1400));
    QCoreApplication::processEvents();
    ASSERT_NE(cmd.Graph(), nullptr);
    EXPECT_TRUE(cmd.boxes.Requests().empty());
    EXPECT_TRUE(cmd.dlg->IsPlaying());
    EXPECT_EQ(cmd.dlg->PositionSlider()->maximum(), 2560);
    EXPECT_EQ(cmd.Graph()->m_barRange, 2560);
    EXPECT_TRUE(cmd.Recent().isEmpty());
}

TEST(AvchdWindow, TransportStepsScrubAndTheEndOfTheClip)
{
    Fixture f("avcwin-transport");
    ASSERT_TRUE(f.Open("avchd_mdpm.m2ts"));
    CAVCPlayerGraph* g = f.Graph();
    AVCDemultiplexor* demux = g->Demux();

    f.Command(ID_PLAY_PAUSE); // playing: pauses
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_FALSE(f.dlg->IsPlaying());
    EXPECT_TRUE(f.dlg->Button(BtnPause)->DownState());
    EXPECT_EQ(f.dlg->TimerId(IDT_OPENSETTLE), 0u);

    f.Command(ID_PLAY_STOP); // paused at the start, nothing latched
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_EQ(f.Slider(), 0);
    EXPECT_EQ(demux->FrameIndex(), 0);
    EXPECT_FALSE(f.dlg->Button(BtnPlay)->DownState());
    EXPECT_FALSE(f.dlg->Button(BtnPause)->DownState());

    // Frame steps: a step back at the start stays put; forward steps move the demultiplexer one frame
    // each and the slider never against the step.
    f.Command(ID_BACK_FRAME);
    EXPECT_EQ(demux->FrameIndex(), 0);
    EXPECT_EQ(f.Slider(), 0);
    for (int i = 1; i <= 3; ++i) {
        const int before = f.Slider();
        f.Command(ID_FWD_FRAME);
        EXPECT_EQ(demux->FrameIndex(), i);
        EXPECT_GE(f.Slider(), before);
        EXPECT_TRUE(f.dlg->Button(BtnPause)->DownState());
    }
    // Shift+Right (the I-frame command) and Ctrl+Right both go one group of pictures on, up to the last
    // group, where a step on stays put; Ctrl+Left goes back one group.
    EXPECT_FALSE(f.dlg->IsCommandEnabled(ID_FWD_MIN));
    std::vector<LONGLONG> gops{demux->GopPosition()};
    f.Command(ID_FWD_SEC);
    EXPECT_EQ(demux->FrameIndex(), 0);
    for (int i = 0; i < 10 && demux->GopPosition() != gops.back(); ++i) {
        gops.push_back(demux->GopPosition());
        f.dlg->HandleKeyDown(Qt::Key_Right, Qt::ControlModifier);
    }
    ASSERT_GE(gops.size(), 3u);
    for (size_t i = 1; i < gops.size(); ++i) EXPECT_LT(gops[i - 1], gops[i]);
    const size_t last = gops.size() - 1;
    EXPECT_EQ(demux->GopPosition(), gops[last]) << "at the last group a step on stays put";
    int64_t endBar = 0;
    g->GetDemuxFrame(&endBar);
    EXPECT_EQ(f.Slider(), endBar);
    f.dlg->HandleKeyDown(Qt::Key_Left, Qt::ControlModifier);
    EXPECT_EQ(demux->GopPosition(), gops[last - 1]);
    f.dlg->HandleKeyDown(Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_EQ(demux->GopPosition(), gops[last - 2]);
    int64_t backBar = 0;
    g->GetDemuxFrame(&backBar);
    EXPECT_LT(backBar, endBar);
    EXPECT_EQ(f.Slider(), backBar);

    // The first step while playing only pauses.
    f.Command(ID_PLAY_PAUSE);
    ASSERT_EQ(f.State(), State_Running);
    f.Command(ID_FWD_FRAME);
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_FALSE(f.dlg->IsPlaying());
    EXPECT_TRUE(f.dlg->Button(BtnPause)->DownState());

    // A drag while paused seeks and stays paused; the picture shown is at the thumb.
    CNiceSliderCtrl* s = f.dlg->PositionSlider();
    s->setValue(1000);
    f.dlg->OnHScroll(TB_THUMBTRACK, 1000, s);
    EXPECT_EQ(f.dlg->TimerPeriod(IDT_SCRUB), 250);
    s->setValue(1200);
    f.dlg->OnTimer(IDT_SCRUB);
    f.dlg->OnHScroll(TB_ENDTRACK, 1200, s);
    EXPECT_EQ(f.dlg->TimerId(IDT_SCRUB), 0u);
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_EQ(f.Slider(), 1200);
    int64_t shown = -1;
    vokt::test::ProcessEventsUntil([&] { return g->GetCurrentFrame(&shown) == S_OK && std::abs(shown - 1200) <= 2000 / 6; }, 10000);
    ASSERT_EQ(g->GetCurrentFrame(&shown), S_OK);
    EXPECT_NEAR(shown, 1200, 2000 / 6) << "within the group that holds the thumb's position";

    // A drag that began while playing plays on when released.
    f.Command(ID_PLAY_PAUSE);
    ASSERT_EQ(f.State(), State_Running);
    s->setValue(300);
    f.dlg->OnHScroll(TB_ENDTRACK, 300, s);
    EXPECT_EQ(f.State(), State_Running);
    EXPECT_TRUE(f.dlg->IsPlaying());

    // The end of the clip pauses on its last picture with the slider at its end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.dlg->IsPlaying(); }, 15000));
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_EQ(f.Slider(), s->maximum());
    EXPECT_EQ(f.dlg->TimerId(IDT_POSITION), 0u);
    EXPECT_TRUE(f.dlg->Button(BtnPause)->DownState());
    EXPECT_TRUE(f.boxes.Requests().empty());
    const std::string path = Media("avchd_mdpm.m2ts");
    const std::vector<uint8_t> lastFrame = FfmpegFrame(path, ProbeFrameCount(path) - 1);
    vokt::test::ProcessEventsUntil([&] { return Psnr(f.Renderer()->CurrentImage(), lastFrame) >= 45.0; }, 10000);
    EXPECT_GE(Psnr(f.Renderer()->CurrentImage(), lastFrame), 45.0);
    int64_t demuxAt = 0;
    g->GetDemuxFrame(&demuxAt);
    EXPECT_GT(demuxAt, s->maximum() * 9 / 10) << "the demultiplexer stands on the last frame";

    // Pictures of both windows, kept for a look.
    const QString dir = QString::fromStdString(vokt::test::ScratchDir("avcwin-pictures"));
    const QImage video = f.dlg->VideoWindow()->grab().toImage();
    const QImage panel = f.dlg->MetaWindow()->grab().toImage();
    EXPECT_TRUE(video.save(dir + "/video-window.png"));
    EXPECT_TRUE(panel.save(dir + "/panel-window.png"));
    int lit = 0;
    for (int y = 0; y < panel.height(); ++y)
        for (int x = 0; x < panel.width(); ++x) lit += qRed(panel.pixel(x, y)) > 128;
    EXPECT_GT(lit, 200) << "the panel shows its text";

    f.Command(ID_FILE_CLOSE);
    EXPECT_EQ(f.Graph(), nullptr);
    EXPECT_EQ(f.dlg->GetGraphKind(), GraphKindNone);
    EXPECT_EQ(f.Slider(), 0);
    EXPECT_FALSE(f.dlg->PositionSlider()->isEnabled());
    EXPECT_EQ(f.dlg->VideoWindow()->GraphHolder(), nullptr);
}

// Wherever playback stops, at the end of the clip or paused on the way, each Left shows the frame before the
// one on screen (told by testsrc2's counter in the picture, against FFmpeg's decode) and the panel names it.
TEST(AvchdWindow, EachLeftAfterPlaybackStopsGoesBackOneFrame)
{
    for (const char* file : {"avchdgop_closed.m2ts", "avchdgop_open.m2ts"}) {
        SCOPED_TRACE(file);
        const std::string path = Media(file);
        const Decoded frames = DecodeAll(path);
        ASSERT_GT(frames.Count(), 60);
        std::map<int64_t, QString> timecodes;
        for (const auto& r : avchdjobs::LoadClipRecords(path).frames)
            for (const auto& e : r.entries)
                if (e[0] == 0x13) timecodes[r.pts] = TimecodeText(e);

        Fixture f(std::string("avcwin-left-") + file);
        ASSERT_TRUE(f.Open(file));
        auto meta = [&] { return vokt::test::AsVideoRenderer(f.Graph()->MetaRenderer()); };
        auto settled = [&] {
            OAFilterState s = 0;
            return f.Graph()->GetState(&s) == S_OK && s == State_Paused;
        };
        // The frame on screen, once the picture and the panel agree on it.
        auto shown = [&]() -> int {
            int n = -1;
            vokt::test::ProcessEventsUntil(
                [&] {
                    n = frames.Nearest(f.Renderer()->CurrentImage());
                    return n >= 0 && f.Graph()->Overlay()->LastTexts()[CAVCVideoMetaTrans::CellTimecode] ==
                                         timecodes[frames.pts[size_t(n)]];
                },
                10000);
            EXPECT_GE(n, 0);
            if (n >= 0) {
                EXPECT_EQ(f.Graph()->Overlay()->LastTexts()[CAVCVideoMetaTrans::CellTimecode],
                          timecodes[frames.pts[size_t(n)]])
                    << "the panel names the frame shown";
            }
            return n;
        };
        auto lefts = [&](int from, const char* where) {
            for (int i = 1; i <= 4; ++i) {
                SCOPED_TRACE(std::string(where) + ", Left " + std::to_string(i));
                const int64_t video = f.Renderer()->FramesPresented(), panel = meta()->FramesPresented();
                f.dlg->HandleKeyDown(Qt::Key_Left, Qt::NoModifier);
                EXPECT_TRUE(vokt::test::ProcessEventsUntil(
                    [&] {
                        return f.Renderer()->FramesPresented() > video && meta()->FramesPresented() > panel &&
                               settled();
                    },
                    20000))
                    << "no new picture";
                EXPECT_EQ(shown(), from - i);
                EXPECT_FALSE(f.dlg->IsPlaying());
            }
        };

        // Played to the end: paused on the last frame.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !f.dlg->IsPlaying(); }, 30000));
        ASSERT_TRUE(vokt::test::ProcessEventsUntil(settled, 10000));
        ASSERT_EQ(shown(), frames.Count() - 1);
        lefts(frames.Count() - 1, "after the end");

        // Played from the start and paused on the way with the space bar.
        f.Command(ID_PLAY_STOP);
        f.dlg->HandleKeyDown(Qt::Key_Space, Qt::NoModifier);
        ASSERT_TRUE(f.dlg->IsPlaying());
        ASSERT_TRUE(QTest::qWaitFor([&] { return f.Slider() > f.dlg->PositionSlider()->maximum() / 3; }, 20000));
        f.dlg->HandleKeyDown(Qt::Key_Space, Qt::NoModifier);
        ASSERT_FALSE(f.dlg->IsPlaying());
        ASSERT_TRUE(vokt::test::ProcessEventsUntil(settled, 10000));
        const int paused = shown();
        ASSERT_GT(paused, 4);
        ASSERT_LT(paused, frames.Count() - 1) << "paused before the end";
        lefts(paused, "paused");
        EXPECT_TRUE(f.boxes.Requests().empty());
    }
}

TEST(AvchdWindow, PlayerEventsTakeTheirRoads)
{
    Fixture f("avcwin-events");
    ASSERT_TRUE(f.Open("avchd_mdpm.m2ts"));

    // A removed device (its error abort) is an end of stream: paused at the end, the clip stays open.
    f.Raise(EC_ERRORABORT, LONG_PTR(HRESULT(0x80070651)));
    ASSERT_NE(f.Graph(), nullptr);
    EXPECT_TRUE(f.boxes.Requests().empty());
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_FALSE(f.dlg->IsPlaying());
    EXPECT_EQ(f.Slider(), f.dlg->PositionSlider()->maximum());

    // A display change naming the video renderer: reconnected and paused on the frame shown.
    f.Command(ID_PLAY_STOP);
    f.Command(ID_FWD_SEC);
    const int at = f.Slider();
    ComPtr<IEnumPins> pins;
    ComPtr<IPin> rendererPin;
    ULONG got = 0;
    ASSERT_EQ(f.Graph()->VideoRenderer()->EnumPins(&pins), S_OK);
    pins->Next(1, &rendererPin, &got);
    f.Raise(EC_DISPLAY_CHANGED, reinterpret_cast<LONG_PTR>(rendererPin.Get()));
    ASSERT_NE(f.Graph(), nullptr);
    EXPECT_TRUE(f.boxes.Requests().empty());
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_NEAR(f.Slider(), at, 2000 / 6);

    // An error abort closes the clip, then says so.
    f.Raise(EC_ERRORABORT, LONG_PTR(HRESULT(0x8007001F)));
    EXPECT_EQ(f.Graph(), nullptr);
    EXPECT_EQ(f.dlg->GetGraphKind(), GraphKindNone);
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_EQ(f.boxes.Requests()[0].caption, "Error!");
    EXPECT_TRUE(f.boxes.Requests()[0].text.startsWith("Failed while attempting to play AVCHD file\n\n"));
    EXPECT_EQ(f.boxes.Requests()[0].Icon(), UINT(MB_ICONERROR));

    // A notification that arrives after the clip was closed changes nothing.
    PostMessage(f.dlg.get(), WM_GRAPHNOTIFY_AVC, 0, 0);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_EQ(f.dlg->GetGraphKind(), GraphKindNone);
}

TEST(AvchdWindow, SettingsReachTheOpenClipsPlayer)
{
    Fixture f("avcwin-settings");
    ASSERT_TRUE(f.Open("avchd_mdpm.m2ts"));
    f.Command(ID_PLAY_STOP);
    f.Command(ID_FWD_SEC);
    CAVCVideoMetaTrans* overlay = f.Graph()->Overlay();
    ASSERT_NE(overlay, nullptr);
    // The paused picture after the jump is drawn with its date (later under load).
    const QRegularExpression oldDate("^\\d\\d/\\d\\d/\\d{4}$");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return oldDate.match(overlay->LastTexts()[CAVCVideoMetaTrans::CellDate]).hasMatch(); }, 5000))
        << overlay->LastTexts()[CAVCVideoMetaTrans::CellDate].toStdString();
    Pump(300);
    // The frame on screen, which a renderer change returns to. (The slider after a step shows where the
    // demultiplexer went, which under load can still be a group away from the picture drawn.)
    int64_t at = 0;
    ASSERT_EQ(f.Graph()->GetCurrentFrame(&at), S_OK);

    // Display settings: handed over and the paused picture drawn again with them.
    f.dlg->Settings().DateFormat = 3;
    f.dlg->Settings().GPSFormat = 1;
    const int64_t drawn = overlay->PicturesDrawn();
    f.dlg->Recue();
    EXPECT_TRUE(QTest::qWaitFor([&] { return overlay->PicturesDrawn() > drawn; }, 5000));
    const QRegularExpression isoDate("^\\d{4}-\\d\\d-\\d\\d$");
    vokt::test::ProcessEventsUntil([&] { return isoDate.match(overlay->LastTexts()[CAVCVideoMetaTrans::CellDate]).hasMatch(); }, 10000);
    EXPECT_TRUE(isoDate.match(overlay->LastTexts()[CAVCVideoMetaTrans::CellDate]).hasMatch())
        << overlay->LastTexts()[CAVCVideoMetaTrans::CellDate].toStdString();
    EXPECT_TRUE(overlay->m_gpsDecimal);
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_TRUE(f.boxes.Requests().empty());

    // A new renderer: the player changes it and stays on the frame, paused.
    for (int kind : {2, 4, 5}) {
        SCOPED_TRACE(kind);
        f.dlg->Settings().Renderer = kind;
        EXPECT_TRUE(f.dlg->ResetRenderer(kind));
        ASSERT_NE(f.Graph(), nullptr);
        EXPECT_EQ(f.Graph()->RendererKind(), kind);
        EXPECT_EQ(f.State(), State_Paused);
        EXPECT_NEAR(f.Slider(), at, 2000 / 6);
        EXPECT_TRUE(f.boxes.Requests().empty());
    }
}

TEST(AvchdWindow, TheMapGetsTheClipAndItsPositionsAndBrowserMapTheOneAtThePlaybackPoint)
{
    // The page host is a fake: nothing starts the page renderer, whoever runs the test.
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    FakeBrowser* fake = nullptr;
    CMapDialog::SetBrowserFactoryForTest([&fake] {
        auto b = std::make_unique<FakeBrowser>();
        b->readyAtOnce = true;
        fake = b.get();
        return std::unique_ptr<SimpleBrowserVOKT>(std::move(b));
    });
    std::vector<QUrl> opened;
    SetBrowserMapOpener([&](const QUrl& u) {
        opened.push_back(u);
        return true;
    });
    struct Reset {
        ~Reset()
        {
            CMapDialog::SetBrowserFactoryForTest(nullptr);
            SetBrowserMapOpener(nullptr);
        }
    } reset;

    Fixture f("avcwin-map");
    ASSERT_TRUE(StoreMapToken(QStringLiteral("pk.eyJ1IjoidGVzdHVzZXIiLCJhIjoiY2xhYmNkZWZnMDAwMTJxcGcxMjM0NTY3OCJ9."
                                             "AbCdEfGhIjKlMnOpQrStU"),
                              nullptr, f.profile));
    f.boxes.Clear();
    ASSERT_TRUE(f.Open("avchd_mdpm.m2ts"));
    f.Command(ID_DISPLAY_MAP);
    ASSERT_NE(f.dlg->MapDialog(), nullptr);
    ASSERT_NE(fake, nullptr);
    EXPECT_TRUE(fake->Names().contains("qH")) << fake->Names().join(" ").toStdString();
    QStringList position;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const auto& c : fake->calls)
                if (c.function == "qI") position = c.args;
            return !position.isEmpty();
        },
        10000))
        << "no position reached the map";
    EXPECT_TRUE(QRegularExpression("^-?\\d+\\.\\d{5}$").match(position[0]).hasMatch()) << position[0].toStdString();

    f.Command(ID_PLAY_PAUSE); // playing: pauses
    f.Command(ID_BROWSER_MAP);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(QRegularExpression("ll=-?\\d+\\.\\d{5},-?\\d+\\.\\d{5}&q=").match(opened[0].toString()).hasMatch())
        << opened[0].toString().toStdString();

    // Closing the map stops the points.
    f.dlg->MapDialog()->OnClose();
    EXPECT_EQ(f.dlg->MapDialog(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(f.Graph()->Overlay());
    f.Command(ID_PLAY_PAUSE); // paused: plays on, with nothing to post to
    const int before = f.Slider();
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.Slider() > before || !f.dlg->IsPlaying(); }, 20000));
    EXPECT_TRUE(f.dlg->IsPlaying());
}

// A clip whose sound ends before its first picture (a camera that kept recording sound a moment before the
// picture began, cut there): it opens with no box and plays its pictures to the last one, as FFmpeg decodes
// them, without sound, since none belongs to them. Each pause on the way completes although the sound
// renderer never gets a sample. The fault was "no AC-3 or LPCM sound on PID 0x1100".
TEST(AvchdWindow, AClipWhoseSoundEndsBeforeItsFirstPicturePlaysItsPictures)
{
    Fixture f("avcwin-sound-before");
    const std::string ts = f.dir.toStdString() + "/before.ts", clip = f.dir.toStdString() + "/before.m2ts";
    vokt::test::RunCommand("ffmpeg -nostdin -v error -y -itsoffset 1 -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "
                           "sine=frequency=600:sample_rate=48000:duration=0.6 -t 3 -map 0:v -map 1:a "
                           "-c:v libx264 -preset ultrafast -profile:v high -level 4.0 -pix_fmt yuv420p -g 12 -bf 2 "
                           "-x264-params aud=1:8x8dct=1 -bsf:v filter_units=remove_types=6 -c:a ac3 -b:a 192k -ac 2 "
                           "-f mpegts -streamid 0:0x1011 -streamid 1:0x1100 '" + ts + "'");
    vokt::test::RunCommand("python3 " + vokt::test::ShellQuoted(vokt::test::SourcePath("tests/media/avchd_clip.py")) +
                           " '" + ts + "' '" + clip + "' --start '2024-05-01 10:00:00'");
    ASSERT_LT(std::stod(vokt::test::RunCommand("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time -of "
                                               "csv=p=0 '" + clip + "' | tail -1")) + 0.032,
              std::stod(vokt::test::RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=start_time "
                                               "-of csv=p=0 '" + clip + "'")))
        << "the sound ends after the first picture";
    f.dlg->SetRequestedPath(QString::fromStdString(clip));
    const int opened = f.dlg->OpenMediaFileFrom(true);
    ASSERT_TRUE(opened == 0 && f.Graph()) << (f.boxes.Requests().empty() ? "" : f.boxes.Requests()[0].text.toStdString());
    EXPECT_TRUE(f.boxes.Requests().empty());
    // Each pause completes: no renderer is left waiting for a sample (with the fault's sound renderer the
    // graph never got there, and the window's pauses waited out their limits).
    const auto control = ComPtr<IGraphBuilder>(f.Graph()->Graph()).As<IMediaControl>();
    ASSERT_TRUE(control);
    auto paused = [&] {
        OAFilterState s = -1;
        return control->GetState(0, &s) == S_OK && s == State_Paused;
    };
    f.Command(ID_PLAY_PAUSE); // playing: pauses
    EXPECT_TRUE(vokt::test::ProcessEventsUntil(paused, 20000));
    f.Command(ID_FWD_FRAME);
    EXPECT_TRUE(vokt::test::ProcessEventsUntil(paused, 20000));
    EXPECT_EQ(f.Graph()->Demux()->FrameIndex(), 1);
    f.Command(ID_PLAY_PAUSE);
    ASSERT_EQ(f.State(), State_Running);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.dlg->IsPlaying(); }, 15000));
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_TRUE(f.boxes.Requests().empty());
    const std::vector<uint8_t> lastFrame = FfmpegFrame(clip, ProbeFrameCount(clip) - 1);
    vokt::test::ProcessEventsUntil([&] { return Psnr(f.Renderer()->CurrentImage(), lastFrame) >= 45.0; }, 10000);
    EXPECT_GE(Psnr(f.Renderer()->CurrentImage(), lastFrame), 45.0);
}
