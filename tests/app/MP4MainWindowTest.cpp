// The main window with MP4/MOV files: every open road plays a movie, unreadable movies leave the playing
// one alone, missing decoders say which, the transport moves on the frame grid, graph events, options
// pushed into the open player, and the map window and browser map fed from the player's positions.
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QDateTime>
#include <QImage>
#include <QTimeZone>
#include <QDropEvent>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QMimeData>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "app/BrowserMapOpener.h"
#include "app/RecentFileList.h"
#include "app/properties/FilePropertiesSheet.h"
#include "app/VOKTDlg.h"
#include "controls/VRWindow.h"
#include "controls/HoverButton.h"
#include "controls/NiceSliderCtrl.h"
#include "foundation/ErrorTexts.h"
#include "foundation/PinHelpers.h"
#include "foundation/Timecode.h"
#include "map/MapToken.h"
#include "mp4/MP4PlayerGraph.h"
#include "mp4/MP4VideoMetaTrans.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "platform/codecs/CodecIds.h"
#include "platform/render/VideoRenderer.h"
#include "batch/BatchOperation.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/app/OpenedWindows.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/common/DamagedMedia.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/map/MapTestSupport.h"

namespace {

class MovieDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;
    using CVOKTDlg::MapDialog;
    using CVOKTDlg::OnHScroll;
    using CVOKTDlg::OnTimer;

protected:
    // The settings sheets a burn-in or an export shows first, confirmed as they stand.
    bool ConfirmBurnIn(bool, bool) override { return true; }
    bool ConfirmExport(bool) override { return true; }

public:
    void Drop(const QString& path)
    {
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path)});
        QDropEvent e(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        dropEvent(&e);
    }
};

struct MP4MainWindowFixture {
    MP4MainWindowFixture(const std::string& name, const QStringList& args = {})
        : dir(QString::fromStdString(vokt::test::ScratchDir(name))), profile(dir + "/vokt-pro.ini"),
          versionKnown(QueryOsVersion())
    {
        // The catalogue's decoders for every kind, as a fresh install gets them.
        auto choose = [&](const char* guid, const char* nameKey, const CLSID& clsid, const char* label) {
            profile.WriteProfileString(kOptionsSection, QString::fromLatin1(guid),
                                       QString::fromStdString(clsid.ToStdString()));
            profile.WriteProfileString(kOptionsSection, QString::fromLatin1(nameKey), QString::fromLatin1(label));
        };
        choose("Mpeg2Guid", "Mpeg2Name", CLSID_CMPEG2VidDecoderDS, "MPEG-2 Video Decoder");
        choose("AvcVGuid", "AvcVName", CLSID_FfmpegH264Decoder, "FFmpeg H.264");
        choose("Mpeg4VGuid", "Mpeg4VName", CLSID_FfmpegMpeg4Decoder, "FFmpeg MPEG-4");
        choose("AacAGuid", "AacAName", CLSID_FfmpegAacDecoder, "FFmpeg AAC");
        choose("Ac3AGuid", "Ac3AName", CLSID_FfmpegAc3Decoder, "FFmpeg AC-3");
        dlg = std::make_unique<MovieDlg>(profile, args);
        dlg->SetScreenSizeForLayout(QSize(1600, 1000));
        dlg->OnInitDialog();
        dlg->show();
        boxes.Clear();
    }
    QStringList Recent()
    {
        CRecentFileList list(profile);
        list.ReadList();
        return list.Files();
    }
    // Opens the file from the window's own road; true when a player came of it.
    bool Open(const QString& path, bool fromList = true)
    {
        dlg->SetRequestedPath(path);
        return dlg->OpenMediaFileFrom(fromList) == 0 && dlg->MP4Graph();
    }
    CMP4PlayerGraph* Graph() const { return dlg->MP4Graph(); }
    int State() const
    {
        if (!Graph() || !Graph()->MediaControl()) return -1;
        OAFilterState s = -1;
        Graph()->MediaControl()->GetState(2000, &s);
        return int(s);
    }
    int64_t Frame() const
    {
        int64_t f = -1;
        if (Graph()) Graph()->GetCurrentFrame(&f);
        return f;
    }
    // The frame whose record the panel holds once both renderers are cued.
    int64_t ShownFrame(int64_t expect) const
    {
        OAFilterState s;
        Graph()->MediaControl()->GetState(vokt::test::kStateChangeBoundMs, &s);
        MP4MetaSample r;
        r.frameNumber = -1;
        for (int i = 0; i < 300; ++i) {
            QCoreApplication::processEvents();
            if (Graph()->GetFrameMetadata(&r, nullptr, nullptr) && r.frameNumber == expect) break;
            QTest::qWait(5);
        }
        return r.frameNumber;
    }
    void Raise(std::initializer_list<std::tuple<long, LONG_PTR, LONG_PTR>> events)
    {
        ComPtr<IMediaEventSink> sink = ComPtr<IGraphBuilder>(Graph()->Graph()).As<IMediaEventSink>();
        for (const auto& [code, p1, p2] : events) sink->Notify(code, p1, p2);
        // The graph posted its message while raising: handed to the window now.
        QCoreApplication::sendPostedEvents();
    }
    QString dir;
    CProfileStore profile;
    bool versionKnown;
    CMessageBoxRecorder boxes;
    std::unique_ptr<MovieDlg> dlg;
};

QString MediaPath(const char* name)
{
    return QFileInfo(QString::fromStdString(vokt::test::Media(name))).absoluteFilePath();
}

int64_t ProbedFrames(const QString& path)
{
    return std::atoll(vokt::test::RunCommand("ffprobe -v error -select_streams v -count_frames -show_entries "
                                             "stream=nb_read_frames -of csv=p=0 '" + path.toStdString() + "'")
                          .c_str());
}

void Command(CVOKTDlg& d, int id) { d.CommandAction(id)->trigger(); }

} // namespace

TEST(OpenMP4, EveryRoadOpensAMovieAndPlaysIt)
{
    struct Road {
        const char* name;
        const char* file;
        bool listedAfter;
        std::function<void(MP4MainWindowFixture&, const QString&)> open;
    };
    const Road roads[] = {
        {"File>Open", "meta.mov", true,
         [](MP4MainWindowFixture& f, const QString& p) {
             vokt::test::ChooseInNextFileDialog(p);
             Command(*f.dlg, ID_FILE_OPEN);
         }},
        {"recent-file list", "h264_aac.mp4", true,
         [](MP4MainWindowFixture& f, const QString& p) {
             CRecentFileList list(f.profile);
             list.Add(p);
             f.dlg->UpdateRecentFileMenu(list.Files());
             QObject::connect(f.dlg.get(), &CVOKTDlg::RecentFileChosen, f.dlg.get(), [&f](const QString& path) {
                 static QString held;
                 held = path;
                 PostMessage(f.dlg.get(), WM_OPENFILE, 0, reinterpret_cast<LPARAM>(&held));
             });
             QAction* entry = nullptr;
             for (QAction* a : f.dlg->findChildren<QAction*>())
                 if (a->data().toInt() == ID_FILE_MRU_FILE1) entry = a;
             ASSERT_NE(entry, nullptr);
             entry->trigger();
             QCoreApplication::processEvents();
         }},
        {"posted WM_OPENFILE", "mpeg4.mp4", false,
         [](MP4MainWindowFixture& f, const QString& p) {
             static QString held;
             held = p;
             PostMessage(f.dlg.get(), WM_OPENFILE, 0, reinterpret_cast<LPARAM>(&held));
             QCoreApplication::processEvents();
         }},
        {"drop", "mpeg2.mov", true, [](MP4MainWindowFixture& f, const QString& p) { f.dlg->Drop(p); }},
    };
    for (const Road& r : roads) {
        SCOPED_TRACE(r.name);
        MP4MainWindowFixture f(std::string("openmp4-") + r.file);
        const QString path = MediaPath(r.file);
        r.open(f, path);
        ASSERT_NE(f.Graph(), nullptr);
        // Files without a date in their header warn once and play on.
        for (const MessageBoxRequest& box : f.boxes.Requests())
            EXPECT_EQ(box.caption, "Metadata not found for this file");
        EXPECT_LE(f.boxes.Requests().size(), 1u);
        EXPECT_EQ(f.dlg->GetGraphKind(), GraphKindMp4);
        EXPECT_EQ(f.State(), State_Running);
        EXPECT_TRUE(f.dlg->IsPlaying());
        EXPECT_TRUE(f.dlg->Button(BtnPlay)->DownState());
        EXPECT_EQ(f.dlg->PositionSlider()->minimum(), 0);
        EXPECT_EQ(f.dlg->PositionSlider()->maximum(), ProbedFrames(path) - 1);
        EXPECT_EQ(f.dlg->windowTitle(), QString(r.file) + " (no reel) - VOKT Pro");
        EXPECT_EQ(f.dlg->VideoWindow()->GraphHolder(), f.Graph());
        EXPECT_EQ(f.Recent(), r.listedAfter ? QStringList{path} : QStringList{});
        EXPECT_TRUE(QTest::qWaitFor([&] { return f.dlg->PositionSlider()->value() > 0; }, 3000));
    }

    MP4MainWindowFixture cmd("openmp4-cmdline", {MediaPath("meta.mov")});
    // Its player was cued while the window was made: the open waits for the window's first exposure.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cmd.Graph() != nullptr; }, 3000));
    EXPECT_TRUE(cmd.dlg->IsPlaying());
    EXPECT_TRUE(cmd.Recent().isEmpty());
}

TEST(OpenMP4, MoviesItCannotPlayLeaveThePlayingOneAlone)
{
    MP4MainWindowFixture f("openmp4-unrecognised");
    ASSERT_TRUE(f.Open(MediaPath("meta.mov")));
    CMP4PlayerGraph* g = f.Graph();
    f.boxes.Clear();
    std::vector<QString> files;
    for (const char* name : {"cutmoov.mp4", "text.mp4", "audio.m4a", "frag.mp4"}) files.push_back(MediaPath(name));
    const QString mjpeg = QString::fromStdString(vokt::test::Fixture("mp4/pentax_mjpeg_header.mov"));
    if (QFile::exists(mjpeg)) files.push_back(mjpeg);
    for (const QString& path : files) {
        SCOPED_TRACE(path.toStdString());
        f.boxes.Clear();
        EXPECT_FALSE(f.Open(path, false) && f.Graph() != g);
        ASSERT_EQ(f.boxes.Requests().size(), 1u);
        EXPECT_EQ(f.boxes.Requests()[0].caption, "Unrecognized format");
        EXPECT_EQ(f.Graph(), g);
        EXPECT_EQ(f.State(), State_Running);
        EXPECT_EQ(f.dlg->windowTitle(), "meta.mov (no reel) - VOKT Pro");
        EXPECT_EQ(f.Recent(), QStringList{});
    }
}

TEST(OpenMP4, AMissingDecoderIsNamedAndNothingOpens)
{
    struct Case {
        const char* file;
        std::function<void(AppSettings&)> unset;
        QString caption;
        DWORD topic;
    };
    const Case cases[] = {
        {"h264_aac.mp4", [](AppSettings& s) { s.AacA.Clear(); }, "No AAC audio decoder configured", 1006},
        {"h264_aac.mp4", [](AppSettings& s) { s.AvcV.Clear(); }, "No AVC video decoder configured", 1007},
        {"mpeg4.mp4", [](AppSettings& s) { s.Mpeg4V.Clear(); }, "No MPEG-4 Part 2 video decoder configured", 1007},
        {"mpeg2.mov", [](AppSettings& s) { s.Mpeg2.Clear(); }, "No MPEG-2 video decoder configured", 1007},
        {"ac3.mp4", [](AppSettings& s) { s.Ac3A.Clear(); }, "No AC-3 audio decoder configured", 1006},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption.toStdString());
        MP4MainWindowFixture f("openmp4-decoders");
        c.unset(f.dlg->Settings());
        // The decoder is known to be missing once the graph is built: the road closes what was begun.
        f.dlg->Drop(MediaPath(c.file));
        ASSERT_EQ(f.boxes.Requests().size(), 1u);
        EXPECT_EQ(f.boxes.Requests()[0].caption, c.caption);
        EXPECT_EQ(f.boxes.Requests()[0].helpTopic, c.topic);
        EXPECT_EQ(f.Graph(), nullptr);
        EXPECT_EQ(f.dlg->GetGraphKind(), GraphKindNone);
        EXPECT_EQ(f.dlg->windowTitle(), "VOKT Pro");
        EXPECT_TRUE(f.Recent().isEmpty());
    }
}

TEST(PlaybackMP4, TransportOnTheFrameGridSliderScrubAndClose)
{
    MP4MainWindowFixture f("playback-mp4");
    MovieDlg& d = *f.dlg;
    ASSERT_TRUE(f.Open(MediaPath("long2997.mp4")));
    f.boxes.Clear(); // no date in its header
    const int64_t count = ProbedFrames(MediaPath("long2997.mp4"));

    Command(d, ID_PLAY_PAUSE);
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_FALSE(d.IsPlaying());
    EXPECT_TRUE(d.Button(BtnPause)->DownState());

    Command(d, ID_PLAY_STOP); // paused at 0, not stopped
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_EQ(f.Frame(), 0);
    EXPECT_EQ(f.ShownFrame(0), 0);
    EXPECT_EQ(d.PositionSlider()->value(), 0);

    struct Step {
        int command;
        int64_t frame;
    };
    // At 29.97 a minute forward is 1798 frames, one back 1800; steps past the ends stop there.
    for (const Step s : {Step{ID_BACK_FRAME, 0}, Step{ID_FWD_FRAME, 1}, Step{ID_FWD_FRAME, 2}, Step{ID_BACK_FRAME, 1},
                         Step{ID_FWD_SEC, 31}, Step{ID_BACK_SEC, 1}, Step{ID_FWD_MIN, 1799}, Step{ID_FWD_MIN, count - 1},
                         Step{ID_BACK_MIN, count - 1 - 1800}, Step{ID_BACK_MIN, 0}}) {
        Command(d, s.command);
        EXPECT_EQ(f.Frame(), s.frame) << s.command;
        EXPECT_EQ(f.ShownFrame(s.frame), s.frame) << s.command;
        EXPECT_EQ(d.PositionSlider()->value(), s.frame) << s.command;
        EXPECT_TRUE(d.Button(BtnPause)->DownState());
    }

    // A drag while paused follows the thumb and stays paused.
    d.PositionSlider()->setValue(60);
    d.OnHScroll(TB_THUMBTRACK, 60, d.PositionSlider());
    d.PositionSlider()->setValue(80);
    d.OnTimer(IDT_SCRUB);
    EXPECT_EQ(f.Frame(), 80);
    d.OnHScroll(TB_ENDTRACK, 80, d.PositionSlider());
    EXPECT_EQ(f.Frame(), 80);
    EXPECT_EQ(f.ShownFrame(80), 80);
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_EQ(d.TimerId(IDT_SCRUB), 0u);

    // One that began while playing plays on from where it was let go.
    Command(d, ID_PLAY_PAUSE);
    ASSERT_EQ(f.State(), State_Running);
    d.PositionSlider()->setValue(300);
    d.OnHScroll(TB_ENDTRACK, 300, d.PositionSlider());
    EXPECT_EQ(f.State(), State_Running);
    EXPECT_TRUE(d.IsPlaying());
    EXPECT_GE(f.Frame(), 300);

    Command(d, ID_FILE_CLOSE);
    EXPECT_EQ(d.MP4Graph(), nullptr);
    EXPECT_EQ(d.GetGraphKind(), GraphKindNone);
    EXPECT_EQ(d.PositionSlider()->value(), 0);
    EXPECT_EQ(d.windowTitle(), "VOKT Pro");
    EXPECT_EQ(d.VideoWindow()->GraphHolder(), nullptr);
    for (const auto& b : f.boxes.Requests()) ADD_FAILURE() << b.caption.toStdString() << ": " << b.text.toStdString();
}

TEST(GraphEventMP4, EndOfStreamAndALostDeviceShowTheLastFrame)
{
    for (long code : {long(EC_COMPLETE), long(EC_ERRORABORT)}) {
        SCOPED_TRACE(code);
        MP4MainWindowFixture f("events-mp4-end");
        const QString path = MediaPath("h264_aac.mp4");
        ASSERT_TRUE(f.Open(path));
        f.boxes.Clear();
        const int64_t last = ProbedFrames(path) - 1;
        f.Raise({{code, code == EC_ERRORABORT ? LONG_PTR(HRESULT(0x80070651)) : 0, 0}});
        ASSERT_NE(f.Graph(), nullptr);
        EXPECT_FALSE(f.dlg->IsPlaying());
        EXPECT_EQ(f.State(), State_Paused);
        EXPECT_EQ(f.Frame(), last);
        EXPECT_EQ(f.ShownFrame(last), last);
        EXPECT_EQ(f.dlg->PositionSlider()->value(), last);
        EXPECT_EQ(f.dlg->PositionSlider()->value(), f.dlg->PositionSlider()->maximum());
        EXPECT_TRUE(f.dlg->Button(BtnPause)->DownState());
        EXPECT_TRUE(f.boxes.Requests().empty());
    }
}

TEST(GraphEventMP4, AnErrorAbortClosesTheFileAndADisplayChangeKeepsTheFrame)
{
    MP4MainWindowFixture f("events-mp4-abort");
    ASSERT_TRUE(f.Open(MediaPath("h264_aac.mp4")));
    f.boxes.Clear();

    // A display change naming the video renderer's input: rebuilt, paused on the frame it was on.
    Command(*f.dlg, ID_PLAY_PAUSE);
    ASSERT_EQ(f.Graph()->SeekToFrame(23), S_OK);
    ASSERT_EQ(f.ShownFrame(23), 23);
    Command(*f.dlg, ID_PLAY_PAUSE);
    ASSERT_TRUE(f.dlg->IsPlaying());
    Command(*f.dlg, ID_PLAY_PAUSE);
    const int64_t at = f.Frame();
    ComPtr<IPin> rendererIn;
    ComPtr<IEnumPins> e;
    ASSERT_EQ(f.Graph()->VideoRenderer()->EnumPins(&e), S_OK);
    ULONG got = 0;
    e->Next(1, &rendererIn, &got);
    f.Raise({{EC_DISPLAY_CHANGED, reinterpret_cast<LONG_PTR>(rendererIn.Get()), 0}});
    ASSERT_NE(f.Graph(), nullptr);
    EXPECT_FALSE(f.dlg->IsPlaying());
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_EQ(f.Frame(), at);
    EXPECT_EQ(f.ShownFrame(at), at);
    EXPECT_EQ(f.dlg->PositionSlider()->value(), at);
    EXPECT_TRUE(f.boxes.Requests().empty());

    f.Raise({{EC_ERRORABORT, LONG_PTR(E_FAIL), 0}});
    EXPECT_EQ(f.Graph(), nullptr);
    EXPECT_EQ(f.dlg->GetGraphKind(), GraphKindNone);
    EXPECT_EQ(f.dlg->windowTitle(), "VOKT Pro");
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_EQ(f.boxes.Requests()[0].caption, "Error!");
    EXPECT_TRUE(f.boxes.Requests()[0].text.startsWith("Failed while attempting to play MP4/MOV file"))
        << f.boxes.Requests()[0].text.toStdString();
    // A notification after the close does nothing.
    PostMessage(f.dlg.get(), WM_GRAPHNOTIFY_MP4, 0, 0);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(f.boxes.Requests().size(), 1u);
}

TEST(OptionsMP4, RecueAndRendererResetKeepThePausedFrame)
{
    MP4MainWindowFixture f("options-mp4");
    ASSERT_TRUE(f.Open(MediaPath("meta.mov")));
    f.boxes.Clear();
    Command(*f.dlg, ID_PLAY_PAUSE);
    ASSERT_EQ(f.Graph()->SeekToFrame(12), S_OK);
    ASSERT_EQ(f.ShownFrame(12), 12);
    auto texts = [&] { return f.Graph()->Overlay()->LastTexts(); };
    auto shows = [&](const char* text) {
        const auto t = texts();
        return std::find(t.begin(), t.end(), QString::fromLatin1(text)) != t.end();
    };
    // The header's date, 2021-06-12 (exiftool), in the order the options give.
    AppSettings& s = f.dlg->Settings();
    s.DateFormat = 3;
    f.dlg->Recue();
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_EQ(f.ShownFrame(12), 12);
    EXPECT_TRUE(shows("2021-06-12"));
    s.DateFormat = 1;
    f.dlg->Recue();
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_EQ(f.Frame(), 12);
    EXPECT_EQ(f.ShownFrame(12), 12);
    EXPECT_TRUE(shows("12/06/2021"));
    EXPECT_EQ(f.dlg->PositionSlider()->value(), 12);

    // Another renderer kind: both renderers are new, the frame stays.
    const int kind = f.Graph()->RendererKind() == 5 ? 2 : 5;
    EXPECT_TRUE(f.dlg->ResetRenderer(kind));
    ASSERT_NE(f.Graph(), nullptr);
    EXPECT_EQ(f.Graph()->RendererKind(), kind);
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_EQ(f.Frame(), 12);
    EXPECT_EQ(f.ShownFrame(12), 12);
    EXPECT_EQ(f.dlg->PositionSlider()->value(), 12);
    EXPECT_TRUE(f.boxes.Requests().empty());
}

TEST(MapMP4, TheMapFollowsTheMovieAndBrowserMapGivesThePositionOfTheFrame)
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

    MP4MainWindowFixture f("map-mp4");
    struct CloseMap {
        MovieDlg& d;
        ~CloseMap() { delete d.MapDialog(); }
    } closeMap{*f.dlg};
    ASSERT_TRUE(StoreMapToken(QStringLiteral("pk.eyJ1IjoidGVzdHVzZXIiLCJhIjoiY2xhYmNkZWZnMDAwMTJxcGcxMjM0NTY3OCJ9."
                                             "AbCdEfGhIjKlMnOpQrStU"),
                              nullptr, f.profile));
    // The fixes of nmea_gga.mov's cues, one second each (the second has none): 3345.123 S 15112.456 E, then
    // 0000.500 S 00001.250 W. GPS values are shown, and posted, with the movie header's date.
    const std::pair<double, double> cue1{-(33 + 45.123 / 60), 151 + 12.456 / 60}, cue3{-0.5 / 60, -1.25 / 60};
    auto near = [](const QStringList& p, std::pair<double, double> c) {
        return p.size() == 2 && std::abs(p[0].toDouble() - c.first) < 2e-5 && std::abs(p[1].toDouble() - c.second) < 2e-5;
    };
    auto positions = [&] {
        std::vector<QStringList> out;
        if (fake)
            for (const auto& c : fake->calls)
                if (c.function == "qI") out.push_back(c.args.mid(0, 2));
        return out;
    };
    auto waitForPosition = [&] {
        for (int i = 0; i < 400 && positions().empty(); ++i) QTest::qWait(5);
        return positions();
    };

    // Opened while the movie plays: the map gets the file, then the overlay's positions.
    ASSERT_TRUE(f.Open(MediaPath("nmea_gga.mov")));
    Command(*f.dlg, ID_DISPLAY_MAP);
    ASSERT_NE(f.dlg->MapDialog(), nullptr);
    ASSERT_NE(fake, nullptr);
    EXPECT_TRUE(fake->Names().contains("qH"));
    auto seen = waitForPosition();
    ASSERT_FALSE(seen.empty()) << fake->Names().join(" ").toStdString();
    for (const auto& p : seen) EXPECT_TRUE(near(p, cue1) || near(p, cue3)) << p.join(",").toStdString();

    // Browser Map at a paused frame of the third cue.
    Command(*f.dlg, ID_PLAY_PAUSE);
    ASSERT_EQ(f.Graph()->SeekToFrame(60), S_OK);
    ASSERT_EQ(f.ShownFrame(60), 60);
    f.boxes.Clear();
    Command(*f.dlg, ID_BROWSER_MAP);
    EXPECT_TRUE(f.boxes.Requests().empty());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].toString().endsWith("&q=-0.00833,-0.02083")) << opened[0].toString().toStdString();

    // A movie opened while the map stays open is handed over; its first position is that of frame 0.
    fake->calls.clear();
    ASSERT_TRUE(f.Open(MediaPath("nmea_gga.mov"), false));
    EXPECT_TRUE(fake->Names().contains("qH"));
    seen = waitForPosition();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(near(seen[0], cue1)) << seen[0].join(",").toStdString();

    // Closing the map detaches the overlay: the movie plays on without the window.
    QTest::mouseClick(f.dlg->MapDialog()->findChild<QPushButton*>("1160"), Qt::LeftButton);
    EXPECT_EQ(f.dlg->MapDialog(), nullptr);
    fake = nullptr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const int before = f.dlg->PositionSlider()->value();
    // Until it has played on (or reached its end) without the window.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.dlg->PositionSlider()->value() > before || !f.dlg->IsPlaying(); }, 20000));
    ASSERT_NE(f.Graph(), nullptr);
    Command(*f.dlg, ID_PLAY_PAUSE);
    ASSERT_EQ(f.Graph()->SeekToFrame(10), S_OK);
    ASSERT_EQ(f.ShownFrame(10), 10);
    f.boxes.Clear();
    Command(*f.dlg, ID_BROWSER_MAP); // the player still gives its position
    EXPECT_TRUE(f.boxes.Requests().empty());
    ASSERT_EQ(opened.size(), 2u);
    const QString q = opened[1].toString().section("&q=", 1);
    EXPECT_TRUE(near(q.split(','), cue1)) << opened[1].toString().toStdString();
}

namespace {

// FFmpeg's decoding of every frame of a file at a picture size, as 32-bit BGRA, through the renderer's
// input format; the frames the file's edit list shows, or with "-ignore_editlist 1" every one stored.
std::vector<std::vector<uint8_t>> ReferenceFrames(const QString& path, const char* via, int w, int h,
                                                  const char* inputOptions = "")
{
    const std::string raw = vokt::test::RunCommand(
        "ffmpeg -nostdin -v error " + std::string(inputOptions) + " -i '" + path.toStdString() + "' -vf \"format=" + via + ",scale=" +
        std::to_string(w) + ":" + std::to_string(h) + "\" -pix_fmt bgra -f rawvideo -");
    const size_t size = size_t(w) * size_t(h) * 4;
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; size > 0 && at + size <= raw.size(); at += size)
        frames.emplace_back(raw.begin() + long(at), raw.begin() + long(at + size));
    return frames;
}

// The FFmpeg pixel format of the pictures the video renderer takes.
const char* RendererInputFormat(CMP4PlayerGraph* g)
{
    CMediaType mt;
    ComPtr<IPin> in;
    GetConnectedInputPin(g->VideoRenderer(), &in);
    if (in) in->ConnectionMediaType(&mt);
    return mt.subtype == MEDIASUBTYPE_NV12 || mt.subtype == MEDIASUBTYPE_I420 ? "yuv420p"
           : mt.subtype == MEDIASUBTYPE_YUY2                                 ? "yuyv422"
                                                                             : "bgra";
}

double Psnr(const QImage& shown, const std::vector<uint8_t>& ref)
{
    if (shown.isNull() || ref.size() != size_t(shown.width()) * size_t(shown.height()) * 4) return 0;
    const QImage image = shown.convertToFormat(QImage::Format_RGB32);
    double se = 0;
    for (int y = 0; y < image.height(); ++y) {
        const uint8_t* row = image.constScanLine(y);
        const uint8_t* r = ref.data() + size_t(y) * size_t(image.width()) * 4;
        for (int x = 0; x < image.width() * 4; ++x)
            if (x % 4 != 3) se += (double(row[x]) - r[x]) * (double(row[x]) - r[x]);
    }
    if (se == 0) return 100;
    return 10 * std::log10(255.0 * 255.0 * double(image.width()) * image.height() * 3 / se);
}

} // namespace

// A made clip with B-pictures, stepped frame by frame across several groups both ways, sought to its last
// frame and played to its end: each time the picture on screen is FFmpeg's decoding of the frame the
// player names, and the panel names that frame: its timecode, its picture type as ffprobe reads it, and
// its recording time (the movie's recording time plus the frame's presentation time).
TEST(PlaybackMP4, EveryStepShowsTheFrameItNames)
{
    MP4MainWindowFixture f("frames-mp4");
    const QString path = f.dir + "/bframes.mp4";
    int rc = 0;
    vokt::test::RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=320x240:r=25:d=4 -c:v libx264 "
                           "-preset veryfast -bf 2 -g 12 -sc_threshold 0 -pix_fmt yuv420p "
                           "-metadata creation_time=2021-06-12T08:15:58Z '" + path.toStdString() + "' 2>&1",
                           &rc);
    ASSERT_EQ(rc, 0);
    // ffprobe's frames in presentation order: picture type and presentation time.
    struct Probed {
        QString type;
        double time;
    };
    std::vector<Probed> probed;
    for (const QString& line : QString::fromStdString(vokt::test::RunCommand(
                                   "ffprobe -v error -select_streams v:0 -show_entries frame=pict_type,pts_time -of "
                                   "csv=p=0 '" + path.toStdString() + "'"))
                                   .split('\n', Qt::SkipEmptyParts)) {
        const QStringList c = line.split(',', Qt::SkipEmptyParts);
        ASSERT_GE(c.size(), 2) << line.toStdString();
        probed.push_back({c[1].trimmed(), c[0].toDouble()});
    }
    ASSERT_EQ(probed.size(), 100u);
    ASSERT_TRUE(std::any_of(probed.begin(), probed.end(), [](const Probed& p) { return p.type == "B"; }));
    const int64_t last = int64_t(probed.size()) - 1;

    ASSERT_TRUE(f.Open(path));
    f.boxes.Clear();
    MovieDlg& d = *f.dlg;
    Command(d, ID_PLAY_PAUSE);
    Command(d, ID_PLAY_STOP);
    ASSERT_EQ(f.State(), State_Paused);
    ASSERT_EQ(f.ShownFrame(0), 0);

    auto* renderer = dynamic_cast<vokt::render::CVideoRendererBase*>(f.Graph()->VideoRenderer());
    ASSERT_NE(renderer, nullptr);
    const QImage first = renderer->CurrentImage();
    ASSERT_FALSE(first.isNull());
    const char* via = RendererInputFormat(f.Graph());
    const auto reference = ReferenceFrames(path, via, first.width(), first.height());
    ASSERT_EQ(reference.size(), probed.size());

    const QDateTime created(QDate(2021, 6, 12), QTime(8, 15, 58), QTimeZone::utc());
    auto expectShown = [&](int64_t n, const char* how) {
        SCOPED_TRACE(testing::Message() << how << ", frame " << n);
        EXPECT_EQ(f.Frame(), n);
        ASSERT_EQ(f.ShownFrame(n), n);
        const QImage shown = renderer->CurrentImage();
        const double match = Psnr(shown, reference[size_t(n)]);
        EXPECT_GE(match, 35.0);
        for (int64_t other : {n - 1, n + 1})
            if (other >= 0 && other <= last) {
                EXPECT_LT(Psnr(shown, reference[size_t(other)]), match) << other;
            }
        const std::vector<QString> texts = f.Graph()->Overlay()->LastTexts();
        ASSERT_EQ(texts.size(), 14u);
        int32_t h = 0, m = 0, s = 0, fr = 0;
        FramesToTimecodeFps(25, false, n, h, m, s, fr);
        EXPECT_EQ(texts.back(), QString::asprintf("%02d:%02d:%02d:%02d", h, m, s, fr) + probed[size_t(n)].type);
        EXPECT_EQ(texts[3], created.addSecs(int64_t(std::floor(probed[size_t(n)].time + 1e-9))).toString("HH:mm:ss"));
    };

    expectShown(0, "stop");
    for (int64_t n = 1; n <= 50; ++n) {
        ASSERT_TRUE(d.HandleKeyDown(Qt::Key_Right, Qt::NoModifier));
        expectShown(n, "right");
    }
    for (int64_t n = 49; n >= 0; --n) {
        ASSERT_TRUE(d.HandleKeyDown(Qt::Key_Left, Qt::NoModifier));
        expectShown(n, "left");
    }
    d.PositionSlider()->setValue(int(last));
    d.OnHScroll(TB_ENDTRACK, int(last), d.PositionSlider());
    expectShown(last, "seek to the last frame");

    // Played from a group before the end: it stops on the last frame.
    d.PositionSlider()->setValue(int(last - 20));
    d.OnHScroll(TB_ENDTRACK, int(last - 20), d.PositionSlider());
    expectShown(last - 20, "seek");
    Command(d, ID_PLAY_PAUSE);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !d.IsPlaying(); }, 20000));
    expectShown(last, "played to the end");
    for (const auto& b : f.boxes.Requests()) ADD_FAILURE() << b.caption.toStdString() << ": " << b.text.toStdString();
}

namespace {

// The rows of a CSV file, each split at its commas.
std::vector<QStringList> EditListCsvRows(const QString& path)
{
    QFile file(path);
    std::vector<QStringList> rows;
    if (!file.open(QIODevice::ReadOnly)) return rows;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QString text = QString::fromUtf8(line).trimmed();
        if (!text.isEmpty()) rows.push_back(text.split(','));
    }
    return rows;
}

// Waits, handling events, until a box with the text has been shown.
bool EditListWaitForBox(MP4MainWindowFixture& f, const QString& text, int ms = 120000)
{
    return vokt::test::ProcessEventsUntil([&] {
        for (const auto& r : f.boxes.Requests())
            if (r.text == text) return true;
        return false;
    }, ms);
}

// Runs an export or burn-in command of the open movie into `output` (chosen in its file dialog) until the
// box that ends it.
bool EditListRunTool(MP4MainWindowFixture& f, int command, const QString& output, const QString& done)
{
    QFile::remove(output);
    vokt::test::ChooseInNextFileDialog(output);
    Command(*f.dlg, command);
    const bool ended = EditListWaitForBox(f, done);
    vokt::test::ProcessEventsUntil([&] { return !f.dlg->HasJob(); }, 30000);
    return ended;
}

// PSNR of the upper half of two pictures of w x h BGRA pixels (the burned items lie in the lower half).
double EditListUpperPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int h)
{
    if (a.size() != b.size() || a.size() < size_t(w) * size_t(h) * 4) return 0;
    double se = 0;
    const size_t bytes = size_t(w) * size_t(h / 2) * 4;
    for (size_t i = 0; i < bytes; ++i)
        if (i % 4 != 3) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    if (se == 0) return 100;
    return 10 * std::log10(255.0 * 255.0 * double(w) * (h / 2) * 3 / se);
}

// The tools' settings of these tests: a CSV row for every frame without a header, dates as day/month/year,
// the recording date and time burned into uncompressed AVI.
void EditListToolSettings(AppSettings& s)
{
    s.DateFormat = 1;
    s.ExpOp = 0;
    s.ExpH = 0;
    s.BurnItem = 0x30;
    s.BurnFType = 0;
    s.BurnCompName = QStringLiteral("Uncompressed");
    s.BurnTBG = 0;
}

void EditListRun(const std::string& command)
{
    int rc = 0;
    const std::string out = vokt::test::RunCommand(command + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << command << "\n" << out;
}

int64_t EditListStoredFrames(const QString& path)
{
    return std::atoll(vokt::test::RunCommand("ffprobe -v error -select_streams v -show_entries stream=nb_frames "
                                             "-of csv=p=0 '" + path.toStdString() + "'")
                          .c_str());
}

} // namespace

// A clip cut without re-encoding ("ffmpeg -ss 1.3 -i in -c copy") keeps the pictures from the key frame
// before the cut, and its edit list shows only those from the cut on; an ordinary FFmpeg file with
// B-pictures has the usual edit that only takes off the reordering delay. The player, the CSV export and
// the burn-in, each from the main window, present the frames FFmpeg presents: as many, the first one
// FFmpeg shows first, dated from the movie's creation time.
TEST(EditListMP4, ThePlayerTheExportAndTheBurnInShowTheFramesFfmpegShows)
{
    MP4MainWindowFixture f("editlist-mp4");
    EditListToolSettings(f.dlg->Settings());
    const std::string dir = f.dir.toStdString();
    for (const char* bf : {"2", "0"})
        EditListRun("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=320x240:r=30:d=3 -c:v libx264 -preset veryfast "
                    "-g 90 -bf " + std::string(bf) + " -pix_fmt yuv420p '" + dir + "/source_bf" + bf + ".mov'");
    const std::string date = " -metadata creation_time=2021-06-12T08:15:58Z ";
    struct Case {
        const char* name;
        std::string make;
        bool cut;
    };
    const Case cases[] = {
        {"cut.mp4", "-ss 1.3 -i '" + dir + "/source_bf2.mov' -c copy" + date, true},
        {"cut_nob.mov", "-ss 1.3 -i '" + dir + "/source_bf0.mov' -c copy" + date, true},
        {"whole.mp4", "-i '" + dir + "/source_bf2.mov' -c copy" + date, false},
    };
    const QDateTime created(QDate(2021, 6, 12), QTime(8, 15, 58), QTimeZone::utc());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = f.dir + "/" + c.name;
        EditListRun("ffmpeg -nostdin -v error -y " + c.make + " '" + path.toStdString() + "'");
        const int64_t count = ProbedFrames(path);
        ASSERT_GT(count, 30);
        if (c.cut)
            ASSERT_LT(count, EditListStoredFrames(path)) << "the cut keeps pictures its edit list does not show";
        else
            ASSERT_EQ(count, EditListStoredFrames(path));

        // The player: its frames, its first picture and its last.
        f.boxes.Clear();
        ASSERT_TRUE(f.Open(path));
        MovieDlg& d = *f.dlg;
        EXPECT_EQ(d.PositionSlider()->maximum(), count - 1);
        Command(d, ID_PLAY_PAUSE);
        Command(d, ID_PLAY_STOP);
        ASSERT_EQ(f.State(), State_Paused);
        EXPECT_EQ(f.Frame(), 0);
        ASSERT_EQ(f.ShownFrame(0), 0);
        auto* renderer = dynamic_cast<vokt::render::CVideoRendererBase*>(f.Graph()->VideoRenderer());
        ASSERT_NE(renderer, nullptr);
        QImage shown = renderer->CurrentImage();
        ASSERT_FALSE(shown.isNull());
        const int w = shown.width(), h = shown.height();
        const char* via = RendererInputFormat(f.Graph());
        const auto reference = ReferenceFrames(path, via, w, h);
        ASSERT_EQ(int64_t(reference.size()), count);
        const auto stored = ReferenceFrames(path, via, w, h, "-ignore_editlist 1");
        ASSERT_FALSE(stored.empty());
        const double first = Psnr(shown, reference[0]);
        EXPECT_GE(first, 35.0);
        EXPECT_GT(first, Psnr(shown, reference[1]));
        if (c.cut) {
            EXPECT_GT(first, Psnr(shown, stored[0])) << "the clip's first stored picture is not shown";
        }
        std::vector<QString> texts = f.Graph()->Overlay()->LastTexts();
        ASSERT_EQ(texts.size(), 14u);
        EXPECT_EQ(texts[3], "08:15:58");
        EXPECT_EQ(texts[4], "12/06/2021");
        d.PositionSlider()->setValue(int(count - 1));
        d.OnHScroll(TB_ENDTRACK, int(count - 1), d.PositionSlider());
        EXPECT_EQ(f.Frame(), count - 1);
        ASSERT_EQ(f.ShownFrame(count - 1), count - 1);
        shown = renderer->CurrentImage();
        const double last = Psnr(shown, reference[size_t(count - 1)]);
        EXPECT_GE(last, 35.0);
        EXPECT_GT(last, Psnr(shown, reference[size_t(count - 2)]));
        texts = f.Graph()->Overlay()->LastTexts();
        ASSERT_EQ(texts.size(), 14u);
        EXPECT_EQ(texts[3], created.addSecs((count - 1) / 30).toString("HH:mm:ss"));
        f.boxes.Clear();

        // The CSV export: a row for each frame shown, the first at the creation time.
        QString base = path;
        base.truncate(base.lastIndexOf('.'));
        ASSERT_TRUE(EditListRunTool(f, ID_EXPORT_METADATA, base + ".csv", QStringLiteral("Export complete.")));
        const auto rows = EditListCsvRows(base + ".csv");
        EXPECT_EQ(int64_t(rows.size()), count);
        ASSERT_FALSE(rows.empty());
        ASSERT_GE(rows.front().size(), 5);
        EXPECT_EQ(rows.front()[0], "00:00:00:00");
        EXPECT_EQ(rows.front()[3], "12/06/2021");
        EXPECT_EQ(rows.front()[4], "08:15:58");
        ASSERT_GE(rows.back().size(), 5);
        EXPECT_EQ(rows.back()[4], created.addSecs((count - 1) / 30).toString("HH:mm:ss"));
        f.boxes.Clear();

        // The burn-in: as many frames as FFmpeg shows, the first and the last of them.
        const QString burned = base + "-burn.avi";
        ASSERT_TRUE(EditListRunTool(f, ID_BURN_METADATA, burned, QStringLiteral("Burn-in complete.")));
        EXPECT_EQ(ProbedFrames(burned), count);
        const auto out = ReferenceFrames(burned, "bgra", w, h);
        const auto input = ReferenceFrames(path, "bgra", w, h);
        const auto inStored = ReferenceFrames(path, "bgra", w, h, "-ignore_editlist 1");
        ASSERT_EQ(int64_t(out.size()), count);
        ASSERT_EQ(int64_t(input.size()), count);
        ASSERT_FALSE(inStored.empty());
        const double burnedFirst = EditListUpperPsnr(out[0], input[0], w, h);
        EXPECT_GE(burnedFirst, 30.0);
        EXPECT_GT(burnedFirst, EditListUpperPsnr(out[0], input[1], w, h));
        if (c.cut) {
            EXPECT_GT(burnedFirst, EditListUpperPsnr(out[0], inStored[0], w, h));
        }
        EXPECT_GE(EditListUpperPsnr(out.back(), input.back(), w, h), 30.0);
        f.boxes.Clear();
    }
}

// A movie without a creation time: the panel says so and shows its date and time as missing, a picture
// copied with its time stamp has none drawn, the CSV export leaves the date and time columns empty, and the
// burn-in refuses it as a file without metadata; nowhere a date of 1600 or 1601.
TEST(EditListMP4, AMovieWithoutADateShowsNoneAnywhere)
{
    MP4MainWindowFixture f("nodate-mp4");
    EditListToolSettings(f.dlg->Settings());
    const QString source = f.dir + "/source.mov", path = f.dir + "/nodate.mp4";
    EditListRun("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=320x240:r=30:d=3 -c:v libx264 -preset veryfast "
                "-g 90 -bf 2 -pix_fmt yuv420p '" + source.toStdString() + "'");
    EditListRun("ffmpeg -nostdin -v error -y -ss 1.3 -i '" + source.toStdString() + "' -c copy '" + path.toStdString() + "'");
    ASSERT_EQ(vokt::test::RunCommand("exiftool -s3 -CreateDate '" + path.toStdString() + "'"), "0000:00:00 00:00:00\n");
    const int64_t count = ProbedFrames(path);

    // The panel: the warning, and the date and time shown as missing.
    ASSERT_TRUE(f.Open(path));
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_EQ(f.boxes.Requests()[0].caption, "Metadata not found for this file");
    Command(*f.dlg, ID_PLAY_PAUSE);
    Command(*f.dlg, ID_PLAY_STOP);
    ASSERT_EQ(f.ShownFrame(0), 0);
    const std::vector<QString> texts = f.Graph()->Overlay()->LastTexts();
    ASSERT_EQ(texts.size(), 14u);
    EXPECT_EQ(texts[3], "--:--:--");
    EXPECT_EQ(texts[4], "--/--/----");
    f.boxes.Clear();

    // The picture copied with its time stamp: no date to draw, the picture as it is.
    Command(*f.dlg, ID_COPY_IMAGE_ONLY);
    const QImage only = QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB888);
    Command(*f.dlg, ID_COPY_IMAGE_TS);
    const QImage stamped = QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB888);
    ASSERT_FALSE(only.isNull());
    EXPECT_EQ(stamped, only);
    for (const auto& b : f.boxes.Requests())
        EXPECT_TRUE(b.text.endsWith("copied to clipboard")) << b.caption.toStdString() << ": " << b.text.toStdString();
    f.boxes.Clear();

    // The CSV: a row for each frame, with empty date and time columns.
    const QString csv = f.dir + "/nodate.csv";
    ASSERT_TRUE(EditListRunTool(f, ID_EXPORT_METADATA, csv, QStringLiteral("Export complete.")));
    const auto rows = EditListCsvRows(csv);
    EXPECT_EQ(int64_t(rows.size()), count);
    for (const QStringList& row : rows) {
        ASSERT_GE(row.size(), 5);
        EXPECT_EQ(row[3], "") << row.join(',').toStdString();
        EXPECT_EQ(row[4], "") << row.join(',').toStdString();
    }
    f.boxes.Clear();

    // The burn-in: refused, nothing written.
    const QString burned = f.dir + "/nodate-burn.avi";
    QFile::remove(burned);
    vokt::test::ChooseInNextFileDialog(burned);
    Command(*f.dlg, ID_BURN_METADATA);
    auto refused = [&] {
        for (const auto& r : f.boxes.Requests())
            if (r.caption == "Metadata not found for this file") return true;
        return false;
    };
    ASSERT_TRUE(vokt::test::ProcessEventsUntil([&] { return refused() && !f.dlg->HasJob(); }, 60000));
    for (const auto& r : f.boxes.Requests()) EXPECT_NE(r.text, "Burn-in complete.");
    EXPECT_FALSE(QFile::exists(burned));
}

// A movie's stored position that is no position on the earth (a latitude no float holds in its QuickTime
// user data, or one past the pole and a longitude past the date line in its metadata keys), or no number
// at all (a longitude with two decimal points, which a lenient reading takes as 73.60 degrees), is none: the
// frame's record for the panel and the map has no position, the map commands are off, File > Properties
// has no geotagging page, and the CSV export's position columns stay empty.
TEST(MovieLocationMP4, APositionOffTheEarthIsNoPosition)
{
    MP4MainWindowFixture f("location-mp4");
    AppSettings& s = f.dlg->Settings();
    EditListToolSettings(s);
    s.ExpH = 1;
    const std::string clip = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=160x120:r=25:d=1 -c:v libx264 "
                             "-preset veryfast -pix_fmt yuv420p -metadata creation_time=2021-06-12T08:15:58Z ";
    const QString huge = f.dir + "/huge.mov", poles = f.dir + "/poles.mov", twoPoints = f.dir + "/twopoints.mov";
    EditListRun(clip + "-metadata location=+12.1e38+000.0/ '" + huge.toStdString() + "'");
    EditListRun(clip + "-metadata location=+45.5-073.60.0/ '" + twoPoints.toStdString() + "'");
    EditListRun(clip + "-movflags +use_metadata_tags -metadata com.apple.quicktime.location.ISO6709=+95.0000+200.0000/ '" +
                poles.toStdString() + "'");
    ASSERT_NE(vokt::test::RunCommand("exiftool -s3 -GPSCoordinates '" + poles.toStdString() + "'"), "")
        << "exiftool reads the stored position";

    // The same roads with a position on the earth (the test media's movie with its location key) show it.
    const QString placed = QString::fromStdString(vokt::test::Media("meta.mov"));
    ASSERT_NE(vokt::test::RunCommand("exiftool -s3 -GPSCoordinates '" + twoPoints.toStdString() + "'"), "")
        << "exiftool reads the stored text";
    for (const QString& path : {placed, huge, poles, twoPoints}) {
        SCOPED_TRACE(path.toStdString());
        const bool position = path == placed;
        f.boxes.Clear();
        ASSERT_TRUE(f.Open(path));
        EXPECT_TRUE(f.boxes.Requests().empty());
        EXPECT_EQ(f.dlg->CommandAction(ID_DISPLAY_MAP)->isEnabled(), position);
        EXPECT_EQ(f.dlg->CommandAction(ID_BROWSER_MAP)->isEnabled(), position);

        Command(*f.dlg, ID_PLAY_PAUSE);
        Command(*f.dlg, ID_PLAY_STOP);
        ASSERT_EQ(f.ShownFrame(0), 0);
        // The record the panel and the map take for the frame carries the position, or none.
        MP4MetaSample record;
        ASSERT_TRUE(f.Graph()->GetFrameMetadata(&record, nullptr, nullptr));
        EXPECT_EQ(record.gpsPresent != 0, position);
        EXPECT_EQ(record.latitudeValid != 0 && record.longitudeValid != 0, position);

        QStringList tabs;
        const bool shown = vokt::test::WhileModal<CFilePropertiesSheet>(
            [&] { Command(*f.dlg, ID_PROPERTIES); },
            [&](CFilePropertiesSheet* sheet) {
                for (int i = 0; i < sheet->PageCount(); ++i) tabs << sheet->Tabs()->tabText(i);
            });
        EXPECT_TRUE(shown);
        EXPECT_EQ(tabs, (position ? QStringList{"General", "Geotagging"} : QStringList{"General"}));
        if (position) continue;

        QString csv = path;
        csv.replace(".mov", ".csv");
        ASSERT_TRUE(EditListRunTool(f, ID_EXPORT_METADATA, csv, QStringLiteral("Export complete.")));
        const auto rows = EditListCsvRows(csv);
        ASSERT_EQ(rows.size(), 26u) << "a header and a row for each frame";
        const qsizetype latitude = rows[0].indexOf("GPS Latitude"), longitude = rows[0].indexOf("GPS Longitude");
        ASSERT_GE(latitude, 0) << rows[0].join(',').toStdString();
        ASSERT_GE(longitude, 0);
        for (size_t i = 1; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].value(latitude), "") << rows[i].join(',').toStdString();
            EXPECT_EQ(rows[i].value(longitude), "") << rows[i].join(',').toStdString();
        }
    }
}

namespace {

// FFmpeg's checksum of each decoded video frame of a file.
QStringList CameraKeysFrameSums(const QString& path)
{
    QStringList sums;
    const QString out = QString::fromStdString(
        vokt::test::RunCommand("ffmpeg -nostdin -v error -i '" + path.toStdString() + "' -map 0:v -f framemd5 -"));
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts))
        if (!line.startsWith('#')) sums << line.section(',', -1).trimmed();
    return sums;
}

} // namespace

// A phone clip re-muxed with FFmpeg keeps the camera's creation date (its wall clock, with its zone) and
// gets FFmpeg's creation_time (UTC) beside it, in either order. The panel, the CSV export and the burn-in
// show the camera's wall clock, 04/03/2021 05:06:07, not the UTC 03/03/2021 23:36:07; the burned frames
// are those of the same clip with only the camera's date.
TEST(CameraKeysMP4, ThePanelTheExportAndTheBurnInShowTheCameraDate)
{
    MP4MainWindowFixture f("camerakeys-mp4");
    EditListToolSettings(f.dlg->Settings());
    const std::string dir = f.dir.toStdString(), source = dir + "/source.mov";
    EditListRun("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=160x120:r=25:d=1 -c:v libx264 -preset veryfast "
                "-pix_fmt yuv420p '" + source + "'");
    const std::string camera = " -metadata com.apple.quicktime.creationdate=2021-03-04T05:06:07+0530 ";
    const std::string utc = " -metadata creation_time=2021-03-03T23:36:07Z ";
    auto remux = [&](const char* name, const std::string& tags) {
        const QString path = f.dir + "/" + name;
        EditListRun("ffmpeg -nostdin -v error -y -i '" + source + "' -c copy -movflags +use_metadata_tags" + tags +
                    "'" + path.toStdString() + "'");
        return path;
    };
    auto burn = [&](const QString& path) {
        f.boxes.Clear();
        EXPECT_TRUE(f.Open(path)) << path.toStdString();
        QString output = path;
        output.truncate(output.lastIndexOf('.'));
        output += "-burn.avi";
        EXPECT_TRUE(EditListRunTool(f, ID_BURN_METADATA, output, QStringLiteral("Burn-in complete.")));
        return CameraKeysFrameSums(output);
    };
    const QStringList cameraOnly = burn(remux("camera_only.mov", camera));
    const QStringList utcOnly = burn(remux("utc_only.mov", utc));
    ASSERT_FALSE(cameraOnly.isEmpty());
    ASSERT_NE(cameraOnly, utcOnly) << "the date drawn shows in the frames";

    std::vector<bool> orders; // the camera's key before FFmpeg's, as the files have them
    for (const bool cameraArgumentFirst : {true, false}) {
        const QString path = remux(cameraArgumentFirst ? "keys_a.mov" : "keys_b.mov",
                                   cameraArgumentFirst ? camera + utc : utc + camera);
        // Both keys are in the file; FFmpeg chooses their order.
        const std::string keys = vokt::test::RunCommand("exiftool -s -Keys:all '" + path.toStdString() + "'");
        const size_t cameraAt = keys.find("CreationDate"), utcAt = keys.find("CreationTime");
        ASSERT_NE(cameraAt, std::string::npos) << keys;
        ASSERT_NE(utcAt, std::string::npos) << keys;
        orders.push_back(cameraAt < utcAt);
        SCOPED_TRACE(orders.back() ? "camera key first" : "camera key last");
        f.boxes.Clear();
        ASSERT_TRUE(f.Open(path));
        EXPECT_TRUE(f.boxes.Requests().empty());
        Command(*f.dlg, ID_PLAY_PAUSE);
        Command(*f.dlg, ID_PLAY_STOP);
        ASSERT_EQ(f.ShownFrame(0), 0);
        const std::vector<QString> texts = f.Graph()->Overlay()->LastTexts();
        ASSERT_EQ(texts.size(), 14u);
        EXPECT_EQ(texts[3], "05:06:07");
        EXPECT_EQ(texts[4], "04/03/2021");

        QString base = path;
        base.truncate(base.lastIndexOf('.'));
        ASSERT_TRUE(EditListRunTool(f, ID_EXPORT_METADATA, base + ".csv", QStringLiteral("Export complete.")));
        const auto rows = EditListCsvRows(base + ".csv");
        ASSERT_EQ(int64_t(rows.size()), ProbedFrames(path));
        ASSERT_GE(rows.front().size(), 5);
        EXPECT_EQ(rows.front()[3], "04/03/2021");
        EXPECT_EQ(rows.front()[4], "05:06:07");

        EXPECT_EQ(burn(path), cameraOnly);
    }
    EXPECT_NE(orders[0], orders[1]) << "the keys in both orders";
}

// A movie whose first sample-to-chunk entry claims more samples per chunk than its video track holds (all of
// 2^31 - 1, or twice the track's count) is read against the track's count: the other entries place the rest
// of the samples, so the damaged entry holds what is left. The burn-in from the Tools menu and from the
// batch gives the pictures of the undamaged movie, every one, as FFmpeg decodes them.
TEST(DamagedMP4, ABurnInOfADamagedSampleToChunkTableHasEveryPicture)
{
    MP4MainWindowFixture f("damaged-stsc-mp4");
    EditListToolSettings(f.dlg->Settings());
    const std::string dir = f.dir.toStdString(), source = dir + "/source.mp4";
    EditListRun("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=160x120:r=25:d=2 -f lavfi -i "
                "sine=sample_rate=48000:d=2 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac "
                "-metadata creation_time=2021-06-12T08:15:58Z '" + source + "'");
    const QString huge = f.dir + "/huge.mp4", twice = f.dir + "/twice.mp4";
    ASSERT_EQ(vokt::test::CopyWithDamagedSampleToChunk(source, huge.toStdString(), 0x7FFFFFFF), 50u);
    ASSERT_EQ(vokt::test::CopyWithDamagedSampleToChunk(source, twice.toStdString(), 0), 50u);

    QStringList sums[3];
    const QString inputs[3] = {QString::fromStdString(source), huge, twice};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(inputs[i].toStdString());
        f.boxes.Clear();
        ASSERT_TRUE(f.Open(inputs[i]));
        QString output = inputs[i];
        output.replace(".mp4", "-burn.avi");
        ASSERT_TRUE(EditListRunTool(f, ID_BURN_METADATA, output, QStringLiteral("Burn-in complete.")));
        sums[i] = CameraKeysFrameSums(output);
    }
    ASSERT_EQ(sums[0].size(), 50);
    EXPECT_EQ(sums[1], sums[0]);
    EXPECT_EQ(sums[2], sums[0]);

    vokt::test::BatchWindowRun r("damaged-stsc-batch");
    r.owner.choices = {QStringList{huge, twice}};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), 2);
    vokt::test::UseStockDecoders(r.owner.settings);
    EditListToolSettings(r.owner.settings);
    ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_BURNIN_METADATA));
    const QString log = r.Log();
    EXPECT_TRUE(log.contains("2 files successfully processed, 0 failed")) << log.toStdString();
    EXPECT_EQ(CameraKeysFrameSums(r.out + "/huge-burn.avi"), sums[0]);
    EXPECT_EQ(CameraKeysFrameSums(r.out + "/twice-burn.avi"), sums[0]);
}

// A movie none of whose pictures decodes (every MPEG-4 picture start hidden, the headers kept): the burn-in
// from the Tools menu, into every output type, ends with the failure box and its reason, never "Burn-in
// complete.", and leaves no file.
TEST(DamagedMP4, ABurnInThatWritesNoPictureFails)
{
    MP4MainWindowFixture f("no-picture-mp4");
    AppSettings& s = f.dlg->Settings();
    EditListToolSettings(s);
    const std::string source = f.dir.toStdString() + "/source.mp4";
    EditListRun("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=160x120:r=25:d=1 -f lavfi -i "
                "sine=sample_rate=48000:d=1 -c:v mpeg4 -c:a aac -metadata creation_time=2021-06-12T08:15:58Z '" +
                source + "'");
    const QString hidden = f.dir + "/hidden.mp4";
    ASSERT_EQ(vokt::test::CopyWithPicturesHidden(source, hidden.toStdString(), 0xB6), 25);
    ASSERT_EQ(vokt::test::DecodedPictureCount(hidden.toStdString()), 0)
        << "FFmpeg finds the video and decodes no picture of it";
    QFile::remove(QString::fromStdString(source));
    const QStringList inputs = QDir(f.dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);

    const QString failure = QStringLiteral("Failed while burning-in MOV/MP4 file\n\nNo frames were found in the input file.");
    const std::pair<int, const char*> types[] = {{0, "avi"}, {1, "wmv"}, {2, "mpg"}, {3, "mpg"}};
    for (const auto& [type, ext] : types) {
        SCOPED_TRACE(type);
        s.BurnFType = type;
        f.boxes.Clear();
        ASSERT_TRUE(f.Open(hidden));
        EXPECT_TRUE(EditListRunTool(f, ID_BURN_METADATA, f.dir + "/hidden-burn." + ext, failure));
        QStringList texts;
        for (const auto& r : f.boxes.Requests()) texts << r.caption + ": " + r.text;
        EXPECT_TRUE(texts.contains("Error!: " + failure)) << texts.join(" | ").toStdString();
        EXPECT_FALSE(texts.contains(": Burn-in complete.")) << texts.join(" | ").toStdString();
        EXPECT_EQ(QDir(f.dir).entryList(QDir::Files | QDir::Hidden, QDir::Name), inputs) << "nothing is left behind";
    }
}

namespace {

// When FFmpeg shows the white flash of a movie: the time of the first picture whose upper half (the
// burned items lie in the lower half) is bright; -1 when none is. On FFmpeg's clock, which starts at the
// file's start; first, when given, is the time of the first picture.
double SoundEditFlashTime(const QString& path, double* first = nullptr)
{
    const std::string out = vokt::test::RunCommand(
        "ffmpeg -nostdin -v error -i '" + path.toStdString() +
        "' -map 0:v:0 -vf 'crop=iw:ih/2:0:0,signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-' -f null -");
    double time = -1;
    for (const QString& line : QString::fromStdString(out).split('\n', Qt::SkipEmptyParts)) {
        if (line.startsWith("frame:")) {
            time = line.section("pts_time:", 1).trimmed().toDouble();
            if (first && line.startsWith("frame:0 ")) *first = time;
        }
        else if (line.startsWith("lavfi.signalstats.YAVG=") && line.section('=', 1).toDouble() > 128) return time;
    }
    return -1;
}

// FFmpeg's decode of a file's first sound stream (edit lists as FFmpeg takes them), as 48 kHz mono: when
// the beep starts and how long the sound lasts, in seconds.
struct SoundEditBeep {
    double onset = -1, length = 0;
};

SoundEditBeep SoundEditMeasure(const QString& path)
{
    const std::string raw = path.toStdString() + ".beep.s16";
    vokt::test::RunCommand("ffmpeg -nostdin -v error -y -i '" + path.toStdString() +
                           "' -map 0:a:0 -ac 1 -ar 48000 -f s16le -c:a pcm_s16le '" + raw + "'");
    const std::vector<uint8_t> bytes = vokt::test::FileContents(raw);
    SoundEditBeep b;
    const size_t n = bytes.size() / 2;
    b.length = double(n) / 48000;
    for (size_t i = 0; i < n; ++i) {
        const int16_t v = int16_t(uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        if (std::abs(int(v)) > 3000) {
            b.onset = double(i) / 48000;
            break;
        }
    }
    QFile::remove(QString::fromStdString(raw));
    return b;
}

// Per FFmpeg's packet times of a movie's sound: how far before the movie's start the unit that holds
// it begins (seconds), the length of a unit, and whether a unit comes before that one.
std::tuple<double, double, bool> SoundEditLeadingUnit(const QString& path)
{
    const std::string out = vokt::test::RunCommand("ffprobe -v error -select_streams a:0 -show_entries "
                                                   "packet=pts_time,duration_time -of csv=p=0 '" +
                                                   path.toStdString() + "'");
    bool before = false;
    for (const QString& line : QString::fromStdString(out).split('\n', Qt::SkipEmptyParts)) {
        const double pts = line.section(',', 0, 0).toDouble(), d = line.section(',', 1, 1).toDouble();
        if (pts <= 1e-6 && pts + d > 1e-6) return {-pts, d, before};
        before = true;
    }
    return {-1, 0, false};
}

// The boxes shown, for a failure's message.
std::string SoundEditBoxes(MP4MainWindowFixture& f)
{
    std::string all;
    for (const auto& b : f.boxes.Requests()) all += b.caption.toStdString() + ": " + b.text.toStdString() + "\n";
    return all;
}

// When a file (entries "format=start_time") or one of its streams ("stream=start_time", with
// "-select_streams a:0") starts, per FFprobe: seconds on the file's clock.
double SoundEditStart(const QString& path, const std::string& entries)
{
    return std::atof(vokt::test::RunCommand("ffprobe -v error " + entries + " -of csv=p=0 '" +
                                            path.toStdString() + "'")
                         .c_str());
}

// The inputs and the coding of the clips below: a picture that flashes white as the sound beeps, 2 s in.
const std::string kSoundEditPicture =
    "-f lavfi -i \"color=c=black:s=320x240:r=30:d=4,drawbox=c=white:t=fill:enable='between(t,2,2.02)'\" ";
const std::string kSoundEditSound =
    "-f lavfi -i \"aevalsrc='if(between(t,2,2.05),0.8*sin(2*PI*1000*t),0)':s=48000:d=4\" ";
const std::string kSoundEditCoding =
    " -c:v libx264 -preset veryfast -g 60 -bf 2 -pix_fmt yuv420p -metadata creation_time=2021-06-12T08:15:58Z ";

// A phone-like clip whose picture flashes white as its sound beeps, 2 s in, with AAC or AC-3 sound, whole
// and cut without re-encoding 1.3 s in: whole_aac.mov, cut_aac.mov, whole_ac3.mp4, cut_ac3.mp4 in dir.
void SoundEditMakeClips(const std::string& dir)
{
    const std::string &picture = kSoundEditPicture, &sound = kSoundEditSound, &coding = kSoundEditCoding;
    EditListRun("ffmpeg -nostdin -v error -y " + picture + sound + coding + "-c:a aac -b:a 128k '" + dir +
                "/whole_aac.mov' " + "-map 0:v -map 1:a " + coding + "-c:a ac3 -b:a 192k '" + dir + "/whole_ac3.mp4'");
    for (const char* name : {"aac.mov", "ac3.mp4"})
        EditListRun("ffmpeg -nostdin -v error -y -ss 1.3 -i '" + dir + "/whole_" + name + "' -c copy " +
                    "-metadata creation_time=2021-06-12T08:15:58Z '" + dir + "/cut_" + name + "'");
}

// An output type the MP4 burn-in keeps the sound in: AVI with the sound decoded to PCM or copied as stored,
// WMV with it as PCM (AAC cannot be stored in WMV), MPG (which always encodes it anew).
struct SoundEditOutput {
    const char* name;
    const char* suffix;
    int type; // the burn-in's output type
    bool copied;
};

const SoundEditOutput kSoundEditOutputs[] = {
    {"AVI, sound as PCM", "-pcm.avi", 0, false},
    {"AVI, sound as stored", "-copy.avi", 0, true},
    {"WMV, sound as PCM", ".wmv", 1, false},
    {"MPG", ".mpg", 2, false},
};

void SoundEditChoose(AppSettings& s, const SoundEditOutput& o)
{
    s.BurnFType = o.type;
    s.BurnIA = s.BurnWmvIA = s.BurnMpgIA = s.BurnMpgDvdIA = 1;
    s.BurnUAD = o.copied ? 0 : 1;
    s.BurnWmvUAD = 1;
    s.BurnWmvResize = s.BurnMpgResize = 0;
}

// Burn-In Metadata from the Tools menu into one output of the sound tables.
bool SoundEditBurn(MP4MainWindowFixture& f, const SoundEditOutput& o, const QString& burned)
{
    SoundEditChoose(f.dlg->Settings(), o);
    return EditListRunTool(f, ID_BURN_METADATA, burned, QStringLiteral("Burn-in complete."));
}

// FFmpeg's view of an input: when the flash and the beep are presented, and the unit of sound that holds
// the movie's start.
struct SoundEditInput {
    double flash = -1;
    SoundEditBeep beep;
    double lead = -1, unit = 0; // how far before the start that unit begins; a unit's length
    bool unitBefore = false;    // a unit of sound comes before that one
};

SoundEditInput SoundEditMeasureInput(const QString& path)
{
    SoundEditInput in;
    in.flash = SoundEditFlashTime(path);
    in.beep = SoundEditMeasure(path);
    std::tie(in.lead, in.unit, in.unitBefore) = SoundEditLeadingUnit(path);
    return in;
}

// How late MPEG audio layer II, as FFmpeg encodes and decodes it, presents a beep: the delay of its
// filter banks (some 10 ms), which MPG outputs, whose sound is always layer II, carry as any such file does.
double SoundEditLayer2Delay(const QString& dir)
{
    const QString coded = dir + "/layer2.mp2";
    EditListRun("ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc='if(between(t,1,1.05),0.8*sin(2*PI*1000*t),0)'"
                ":s=48000:c=stereo:d=2\" -c:a mp2 -b:a 192k '" + coded.toStdString() + "'");
    const double delay = SoundEditMeasure(coded).onset - 1.0;
    QFile::remove(coded);
    return delay;
}

// The burned output presents the flash when the input does, from its first picture, and the beep with it
// as FFmpeg's decode of the input has them: decoded sound from the edit's first sample, a copied stream
// from the unit that holds it (so its beep that unit's lead late). AVI plays both from the file's start;
// the other types place the sound by its own time stamps.
void SoundEditExpectInStep(const QString& burned, const SoundEditOutput& o, const SoundEditInput& in,
                           double layer2Delay = 0)
{
    const bool avi = o.type == 0;
    const double fileStart = avi ? 0.0 : SoundEditStart(burned, "-show_entries format=start_time");
    const double soundStart =
        avi ? 0.0 : SoundEditStart(burned, "-select_streams a:0 -show_entries stream=start_time");
    double pictureStart = -1;
    double flash = SoundEditFlashTime(burned, &pictureStart);
    ASSERT_GE(flash, 0.0) << "no flash in " << burned.toStdString();
    EXPECT_NEAR(flash - pictureStart, in.flash, 0.001);
    flash += fileStart, pictureStart += fileStart;
    const SoundEditBeep out = SoundEditMeasure(burned);
    ASSERT_GE(out.onset, 0.0) << "no beep in " << burned.toStdString();
    // The beep against the flash, as the input's (the faults were 21 ms and more).
    double expected = in.beep.onset - in.flash;
    if (o.type == 2) {
        ASSERT_EQ(vokt::test::RunCommand("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name "
                                         "-of csv=p=0 '" + burned.toStdString() + "'"),
                  "mp2\n");
        expected += layer2Delay;
    }
    const double offset = soundStart + out.onset - flash;
    EXPECT_NEAR(offset - expected, o.copied ? in.lead : 0.0, avi ? 0.0015 : 0.002)
        << "sound offset from the picture " << offset * 1000 << " ms, FFmpeg's decode of the input "
        << expected * 1000 << " ms";
    // The sound runs from the first picture to the movie's end (a copied stream from the unit before).
    EXPECT_NEAR(soundStart - pictureStart + out.length, in.beep.length + (o.copied ? in.lead : 0.0),
                o.copied ? in.unit + 0.002 : 0.034);
}

// Phone-like clips whose sound starts after the first picture, as an editor that cuts or re-muxes a clip
// leaves it: the picture flashes white 2 s in as the sound beeps; PCM in a MOV 60 ms late, AAC in an MP4
// 38 ms late (behind the AAC encoder's priming, which the sound's edit list hides).
void SoundLateMakeClips(const std::string& dir)
{
    const std::string &picture = kSoundEditPicture, &sound = kSoundEditSound, &coding = kSoundEditCoding;
    EditListRun("ffmpeg -nostdin -v error -y " + picture + "-itsoffset 0.06 " + sound + coding +
                "-c:a pcm_s16le '" + dir + "/late_pcm.mov'");
    EditListRun("ffmpeg -nostdin -v error -y " + picture + "-itsoffset 0.038 " + sound + coding +
                "-c:a aac -b:a 128k '" + dir + "/late_aac.mp4'");
}

// FFmpeg's view of a file on the file's own clock (its time stamps as they are): when the first picture and
// the flash are shown, when the first sound packet starts and, with the sound padded from the clock's zero
// (so a sample's place is its time), when the beep starts and the sound ends.
struct SoundLateView {
    double picture = -1, flash = -1, beep = -1, end = 0, soundStart = 0;
};

SoundLateView SoundLateMeasure(const QString& path)
{
    SoundLateView v;
    const std::string file = "'" + path.toStdString() + "'";
    const std::string pictures = vokt::test::RunCommand(
        "ffmpeg -nostdin -v error -copyts -i " + file +
        " -map 0:v:0 -vf 'crop=iw:ih/2:0:0,signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-' -f null -");
    double time = -1;
    for (const QString& line : QString::fromStdString(pictures).split('\n', Qt::SkipEmptyParts)) {
        if (line.startsWith("frame:")) {
            time = line.section("pts_time:", 1).trimmed().toDouble();
            if (v.picture < 0) v.picture = time;
        } else if (v.flash < 0 && line.startsWith("lavfi.signalstats.YAVG=") && line.section('=', 1).toDouble() > 128) {
            v.flash = time;
        }
    }
    const std::string raw = path.toStdString() + ".padded.s16";
    vokt::test::RunCommand("ffmpeg -nostdin -v error -y -copyts -i " + file +
                           " -map 0:a:0 -af aresample=async=1:first_pts=0 -ac 1 -ar 48000 -f s16le '" + raw + "'");
    const std::vector<uint8_t> bytes = vokt::test::FileContents(raw);
    const size_t n = bytes.size() / 2;
    v.end = double(n) / 48000;
    for (size_t i = 0; i < n; ++i) {
        if (std::abs(int(int16_t(uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8))))) > 3000) {
            v.beep = double(i) / 48000;
            break;
        }
    }
    QFile::remove(QString::fromStdString(raw));
    v.soundStart = std::atof(vokt::test::RunCommand("ffprobe -v error -select_streams a:0 -read_intervals %+#1 "
                                                    "-show_entries packet=pts_time -of csv=p=0 " + file).c_str());
    return v;
}

// The output's beep against its flash, each placed by its time stamps as a player places them, is the
// input's: decoded sound within a sample or two, sound copied as stored within half a unit of AAC (the
// stream header counts whole units). Into AVI decoded sound, silence first, runs from the first picture to
// the movie's end.
void SoundLateExpectInStep(const QString& burned, const SoundEditOutput& o, const SoundLateView& in)
{
    const SoundLateView out = SoundLateMeasure(burned);
    ASSERT_GE(out.flash, 0.0) << "no flash in " << burned.toStdString();
    ASSERT_GE(out.beep, 0.0) << "no beep in " << burned.toStdString();
    const double expected = in.beep - in.flash;
    const double tolerance = o.copied ? 1024.0 / 48000 / 2 + 0.001 : o.type == 0 ? 0.0015 : 0.002;
    EXPECT_NEAR(out.beep - out.flash, expected, tolerance)
        << "sound offset from the picture " << (out.beep - out.flash) * 1000 << " ms, FFmpeg's decode of the input "
        << expected * 1000 << " ms";
    if (o.type == 0) {
        EXPECT_NEAR(out.end - out.picture, in.end - in.picture, o.copied ? 1024.0 / 48000 + 0.002 : 0.034)
            << "sound lost or added";
        if (!o.copied) {
            EXPECT_NEAR(out.soundStart, out.picture, 1e-6) << "the decoded sound starts with the picture";
        }
    }
}

} // namespace

// The clips above, whose cut keeps the sound before the cut and whose whole clip's AAC starts with the
// encoder's priming samples, both of which the sound track's edit list hides. The burn-in (into each
// output type that keeps sound) and Extract Audio, each from the main window, keep the sound the movie
// presents, in step with the picture as FFmpeg's decode has them: decoded sound from the edit's first
// sample, a copied stream from the unit that holds it.
TEST(EditListMP4, TheBurnInAndExtractAudioKeepTheSoundTheMoviePresents)
{
    MP4MainWindowFixture f("soundedit-mp4");
    EditListToolSettings(f.dlg->Settings());
    SoundEditMakeClips(f.dir.toStdString());
    const double layer2Delay = SoundEditLayer2Delay(f.dir);
    ASSERT_NEAR(layer2Delay, 0.010, 0.002);

    struct Case {
        const char* name;
        const char* extracted;
        double flash; // when FFmpeg shows the flash
    };
    const Case cases[] = {
        {"whole_aac.mov", "aac", 2.0},
        {"cut_aac.mov", "aac", 0.7},
        {"whole_ac3.mp4", "ac3", 2.0},
        {"cut_ac3.mp4", "ac3", 0.7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = f.dir + "/" + c.name;
        const SoundEditInput in = SoundEditMeasureInput(path);
        ASSERT_NEAR(in.flash, c.flash, 0.02);
        ASSERT_NEAR(in.beep.onset, c.flash, 0.002) << "FFmpeg presents the beep with the flash";
        ASSERT_GE(in.lead, 0.0);
        ASSERT_GT(in.unit, 0.0);

        f.boxes.Clear();
        ASSERT_TRUE(f.Open(path));
        for (const SoundEditOutput& o : kSoundEditOutputs) {
            SCOPED_TRACE(o.name);
            const QString burned = f.dir + "/" + c.name + o.suffix;
            ASSERT_TRUE(SoundEditBurn(f, o, burned)) << SoundEditBoxes(f);
            SoundEditExpectInStep(burned, o, in, layer2Delay);
            QFile::remove(burned);
            f.boxes.Clear();
        }

        // Extract Audio: the stream copied from the unit before the one that holds the edit's start (the
        // decoder's lead-in) to the edit's end.
        const QString extracted = f.dir + "/" + c.name + "." + c.extracted;
        ASSERT_TRUE(EditListRunTool(f, ID_EXTRACT_AUDIO, extracted, QStringLiteral("Audio extraction complete.")))
            << SoundEditBoxes(f);
        const SoundEditBeep x = SoundEditMeasure(extracted);
        const double early = in.lead + (in.unitBefore ? in.unit : 0.0);
        EXPECT_NEAR(x.onset - in.beep.onset, early, 0.0015);
        EXPECT_NEAR(x.length, in.beep.length + early, in.unit + 0.002);
        f.boxes.Clear();
    }
}

// The batch run's burn-in keeps the sound the movie presents as the Tools command does: the clip cut
// 1.3 s in, whose sound track holds the sound before the cut, and the MP4 whose AAC starts 38 ms after its
// first picture, into AVI with the sound as PCM and as stored.
TEST(EditListMP4, TheBatchBurnInKeepsTheSoundTheMoviePresents)
{
    vokt::test::BatchWindowRun r("soundedit-batch");
    SoundEditMakeClips(r.dir.toStdString());
    SoundLateMakeClips(r.dir.toStdString());
    const QString path = r.dir + "/cut_aac.mov", late = r.dir + "/late_aac.mp4";
    const SoundEditInput in = SoundEditMeasureInput(path);
    ASSERT_NEAR(in.flash, 0.7, 0.02);
    ASSERT_NEAR(in.beep.onset, 0.7, 0.002) << "FFmpeg presents the beep with the flash";
    ASSERT_GE(in.lead, 0.0);
    ASSERT_GT(in.unit, 0.0);
    const SoundLateView lateIn = SoundLateMeasure(late);
    ASSERT_NEAR(lateIn.beep - lateIn.flash, 0.038, 0.002);
    r.owner.choices = {QStringList{path, late}};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), 2);
    AppSettings& s = r.owner.settings;
    vokt::test::UseStockDecoders(s);
    EditListToolSettings(s);
    for (const SoundEditOutput& o : {kSoundEditOutputs[0], kSoundEditOutputs[1]}) {
        SCOPED_TRACE(o.name);
        SoundEditChoose(s, o);
        const QString burned = r.out + "/cut_aac-burn.avi", lateBurned = r.out + "/late_aac-burn.avi";
        QFile::remove(burned);
        QFile::remove(lateBurned);
        ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_BURNIN_METADATA));
        const QString log = r.Log();
        ASSERT_TRUE(log.contains("2 files successfully processed, 0 failed")) << log.toStdString();
        SoundEditExpectInStep(burned, o, in);
        SoundLateExpectInStep(lateBurned, o, lateIn);
    }
}

// Sound that starts after the first picture keeps its place in every output of the burn-in from the main
// window: in AVI, whose streams play from the file's start, decoded sound gets silence up to its first sample
// and sound copied as stored starts at its own time; WMV and MPG keep it by their time stamps. So does the
// transparent overlay, whose first picture is the movie's first.
TEST(EditListMP4, SoundThatStartsAfterThePictureKeepsItsPlace)
{
    MP4MainWindowFixture f("soundlate-mp4");
    EditListToolSettings(f.dlg->Settings());
    SoundLateMakeClips(f.dir.toStdString());
    struct Case {
        const char* name;
        double late;
    };
    for (const Case c : {Case{"late_pcm.mov", 0.060}, Case{"late_aac.mp4", 0.038}}) {
        SCOPED_TRACE(c.name);
        const QString path = f.dir + "/" + c.name;
        const SoundLateView in = SoundLateMeasure(path);
        ASSERT_NEAR(in.flash, 2.0, 0.02);
        ASSERT_NEAR(in.beep - in.flash, c.late, 0.002) << "FFmpeg presents the beep after the flash";
        ASSERT_TRUE(f.Open(path));
        for (const SoundEditOutput& o : kSoundEditOutputs) {
            SCOPED_TRACE(o.name);
            const QString burned = f.dir + "/" + c.name + o.suffix;
            ASSERT_TRUE(SoundEditBurn(f, o, burned)) << SoundEditBoxes(f);
            SoundLateExpectInStep(burned, o, in);
            QFile::remove(burned);
            f.boxes.Clear();
        }
        AppSettings& s = f.dlg->Settings();
        SoundEditChoose(s, kSoundEditOutputs[0]);
        s.BurnTBG = 1;
        const QString overlay = f.dir + "/" + c.name + "-overlay.avi";
        ASSERT_TRUE(EditListRunTool(f, ID_BURN_METADATA, overlay, QStringLiteral("Burn-in complete.")))
            << SoundEditBoxes(f);
        const SoundLateView out = SoundLateMeasure(overlay);
        EXPECT_NEAR(out.beep - out.picture, in.beep - in.picture, 0.0015) << "sound off the overlay's pictures";
        EXPECT_NEAR(out.end - out.picture, in.end - in.picture, 0.034) << "sound lost or added";
        s.BurnTBG = 0;
        QFile::remove(overlay);
        f.boxes.Clear();
    }
}

namespace {

// Phone-like clips whose sound starts before the first picture, as a camera that starts recording sound first
// leaves it: the picture (at 29.97 pictures a second, which DVD takes as it is) flashes white 2 s after it
// starts as the sound beeps; the pictures come that much later, not filled from the start with copies of the
// first. AAC in an MP4 700 ms and 66 ms ahead, PCM in a MOV 700 ms ahead: lead_aac700.mp4, lead_aac66.mp4,
// lead_pcm700.mov in dir. The picture's edit list leaves out the B-pictures' reorder delay after its empty
// edit, but for the 66 ms clip, which has none.
void SoundLeadMakeClips(const std::string& dir)
{
    struct Clip {
        const char* name;
        double lead;
        const char* sound;
    };
    for (const Clip c : {Clip{"lead_aac700.mp4", 0.7, "-c:a aac -b:a 128k"},
                         Clip{"lead_aac66.mp4", 0.066, "-bf 0 -c:a aac -b:a 128k"},
                         Clip{"lead_pcm700.mov", 0.7, "-c:a pcm_s16le"}}) {
        const std::string lead = std::to_string(c.lead), beep = std::to_string(2 + c.lead),
                          beepEnd = std::to_string(2.05 + c.lead);
        EditListRun("ffmpeg -nostdin -v error -y -itsoffset " + lead +
                    " -f lavfi -i \"color=c=black:s=320x240:r=30000/1001:d=4,drawbox=c=white:t=fill:"
                    "enable='between(t,2,2.02)'\" -f lavfi -i \"aevalsrc='if(between(t," + beep + "," + beepEnd +
                    "),0.8*sin(2*PI*1000*t),0)':s=48000:d=" + std::to_string(4 + c.lead) + "\" -fps_mode passthrough" +
                    kSoundEditCoding + c.sound + " '" + dir + "/" + c.name + "'");
    }
}

// A lead clip as FFmpeg has it (SoundLateMeasure), with the sound unit (packet) that plays at its first
// picture: how long before the picture it starts and a unit's length.
struct SoundLeadView {
    SoundLateView view;
    double unitLead = -1, unit = 0;
};

SoundLeadView SoundLeadMeasure(const QString& path)
{
    SoundLeadView v;
    v.view = SoundLateMeasure(path);
    const std::string out = vokt::test::RunCommand("ffprobe -v error -select_streams a:0 -show_entries "
                                                   "packet=pts_time,duration_time -of csv=p=0 '" +
                                                   path.toStdString() + "'");
    for (const QString& line : QString::fromStdString(out).split('\n', Qt::SkipEmptyParts)) {
        const double pts = line.section(',', 0, 0).toDouble(), d = line.section(',', 1, 1).toDouble();
        if (pts + d > v.view.picture + 1e-6) {
            v.unitLead = v.view.picture - pts;
            v.unit = d;
            break;
        }
    }
    return v;
}

// MediaInfo's number (a stream's delay or duration, milliseconds), as a second reader of the outputs.
double SoundLeadMediaInfoMs(const QString& path, const char* inform)
{
    return std::atof(vokt::test::RunCommand("mediainfo --Inform='" + std::string(inform) + "' '" +
                                            path.toStdString() + "'").c_str());
}

// The output's beep against its flash (or, in an overlay, its first picture), each placed by its time stamps
// as a player places them, is the input's: decoded sound from the first picture's own time, within a sample or
// two; sound copied as stored from the unit that plays at the first picture (the units that end before it left
// out), so its beep that unit's lead late, read by FFmpeg and by MediaInfo (a stream that starts with the file
// and lasts from that unit to the movie's end). Into AVI the sound runs from the first picture to the end.
void SoundLeadExpectInStep(const QString& burned, const SoundEditOutput& o, const SoundLeadView& in, bool overlay)
{
    const SoundLateView out = SoundLateMeasure(burned);
    ASSERT_GE(out.beep, 0.0) << "no beep in " << burned.toStdString();
    const double lead = o.copied ? in.unitLead : 0.0;
    if (overlay) {
        EXPECT_NEAR(out.beep - out.picture, in.view.beep - in.view.picture + lead, 0.0015)
            << "sound off the overlay's pictures";
    } else {
        ASSERT_GE(out.flash, 0.0) << "no flash in " << burned.toStdString();
        const double expected = in.view.beep - in.view.flash + lead;
        EXPECT_NEAR(out.beep - out.flash, expected, o.type == 0 ? 0.0015 : 0.002)
            << "sound offset from the picture " << (out.beep - out.flash) * 1000 << " ms, expected " << expected * 1000
            << " ms";
    }
    if (o.type != 0) return;
    const double length = in.view.end - in.view.picture + lead;
    EXPECT_NEAR(out.end - out.picture, length, o.copied ? in.unit + 0.002 : 0.034) << "sound lost or added";
    if (o.copied) {
        EXPECT_NEAR(SoundLeadMediaInfoMs(burned, "Audio;%Delay%"), 0.0, 0.5) << "MediaInfo: the copy starts late";
        EXPECT_NEAR(SoundLeadMediaInfoMs(burned, "Audio;%Duration%") / 1000, length, in.unit + 0.002)
            << "MediaInfo: the copy does not start with the unit playing at the first picture";
    } else {
        EXPECT_NEAR(out.soundStart, out.picture, 1e-6) << "the decoded sound starts with the picture";
    }
}

const SoundEditOutput kSoundLeadOutputs[] = {
    kSoundEditOutputs[0], kSoundEditOutputs[1], kSoundEditOutputs[2], kSoundEditOutputs[3],
    {"MPG for DVD", "-dvd.mpg", 3, false},
};

} // namespace

// Sound that starts before the first picture starts with it in every output of the burn-in from the main
// window and in the transparent overlay: decoded sound from the first picture's own time, sound copied as
// stored into AVI from the unit that plays at that time.
TEST(EditListMP4, SoundThatStartsBeforeThePictureStartsWithIt)
{
    MP4MainWindowFixture f("soundlead-mp4");
    EditListToolSettings(f.dlg->Settings());
    SoundLeadMakeClips(f.dir.toStdString());
    struct Case {
        const char* name;
        double lead;
        bool compressed;
    };
    for (const Case c : {Case{"lead_aac700.mp4", 0.7, true}, Case{"lead_aac66.mp4", 0.066, true},
                         Case{"lead_pcm700.mov", 0.7, false}}) {
        SCOPED_TRACE(c.name);
        const QString path = f.dir + "/" + c.name;
        const SoundLeadView in = SoundLeadMeasure(path);
        ASSERT_NEAR(in.view.picture, c.lead, 0.002) << "the sound starts before the picture";
        ASSERT_NEAR(in.view.beep - in.view.flash, 0.0, 0.002) << "FFmpeg presents the beep with the flash";
        ASSERT_GE(in.unitLead, 0.0);
        ASSERT_TRUE(f.Open(path));
        AppSettings& s = f.dlg->Settings();
        for (const bool overlay : {false, true}) {
            for (const SoundEditOutput& o : kSoundLeadOutputs) {
                // The overlay is AVI; PCM stored is PCM decoded.
                if ((overlay && o.type != 0) || (o.copied && !c.compressed)) continue;
                SCOPED_TRACE(std::string(o.name) + (overlay ? ", transparent overlay" : ""));
                const QString burned = f.dir + "/" + c.name + (overlay ? "-overlay" : "") + o.suffix;
                s.BurnTBG = overlay;
                ASSERT_TRUE(SoundEditBurn(f, o, burned)) << SoundEditBoxes(f);
                SoundLeadExpectInStep(burned, o, in, overlay);
                QFile::remove(burned);
                f.boxes.Clear();
            }
        }
        s.BurnTBG = 0;
    }
}

// The batch run's burn-in and overlay of the MP4 whose AAC starts 700 ms before its first picture start the
// sound with the picture as the Tools command's do, into AVI with the sound as PCM and as stored.
TEST(EditListMP4, TheBatchStartsSoundThatStartsBeforeThePictureWithIt)
{
    vokt::test::BatchWindowRun r("soundlead-batch");
    SoundLeadMakeClips(r.dir.toStdString());
    const QString path = r.dir + "/lead_aac700.mp4";
    const SoundLeadView in = SoundLeadMeasure(path);
    ASSERT_NEAR(in.view.picture, 0.7, 0.002);
    ASSERT_GE(in.unitLead, 0.0);
    r.owner.choices = {QStringList{path}};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), 1);
    AppSettings& s = r.owner.settings;
    vokt::test::UseStockDecoders(s);
    EditListToolSettings(s);
    for (const bool overlay : {false, true}) {
        for (const SoundEditOutput& o : {kSoundEditOutputs[0], kSoundEditOutputs[1]}) {
            SCOPED_TRACE(std::string(o.name) + (overlay ? ", transparent overlay" : ""));
            SoundEditChoose(s, o);
            s.BurnTBG = overlay;
            const QString burned = r.out + "/lead_aac700-burn.avi";
            QFile::remove(burned);
            ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_BURNIN_METADATA));
            const QString log = r.Log();
            ASSERT_TRUE(log.contains("1 file successfully processed, 0 failed")) << log.toStdString();
            SoundLeadExpectInStep(burned, o, in, overlay);
        }
    }
}

namespace {

// FFmpeg's decode of a file's first sound stream: its samples as floats, channels interleaved.
struct LeadInSound {
    std::vector<float> samples;
    int channels = 0;
    size_t Frames() const { return channels > 0 ? samples.size() / size_t(channels) : 0; }
};

LeadInSound LeadInDecode(const QString& path)
{
    LeadInSound s;
    const std::string p = vokt::test::ShellQuoted(path.toStdString()), raw = path.toStdString() + ".f32";
    s.channels = std::atoi(vokt::test::RunCommand("ffprobe -v error -select_streams a:0 -show_entries "
                                                  "stream=channels -of csv=p=0 " + p).c_str());
    EditListRun("ffmpeg -nostdin -v error -y -i " + p + " -map 0:a:0 -f f32le -c:a pcm_f32le " +
                vokt::test::ShellQuoted(raw));
    const std::vector<uint8_t> bytes = vokt::test::FileContents(raw);
    s.samples.resize(bytes.size() / sizeof(float));
    if (!s.samples.empty()) std::memcpy(s.samples.data(), bytes.data(), s.samples.size() * sizeof(float));
    QFile::remove(QString::fromStdString(raw));
    return s;
}

// An output's sound against the movie's, both as FFmpeg decodes them: how many sample frames the output
// starts before the movie (negative: after it), where a stretch of their first channels lies closest, and
// from there, sample by sample over all they share, the largest difference and the first frame of the
// output that differs by more than `tolerance`.
struct LeadInMatch {
    int64_t lead = 0;
    bool found = false;
    size_t compared = 0;
    double worst = 1;
    int64_t firstWrong = -1;
};

LeadInMatch LeadInCompare(const LeadInSound& out, const LeadInSound& movie, int64_t maxLead, double tolerance)
{
    LeadInMatch m;
    if (movie.channels < 1 || out.channels != movie.channels) return m;
    const int64_t c = movie.channels, from = 8192, span = 2048;
    const int64_t outFrames = int64_t(out.Frames()), movieFrames = int64_t(movie.Frames());
    if (movieFrames < from + span) return m;
    double best = 1e300;
    for (int64_t lead = -maxLead; lead <= maxLead; ++lead) {
        if (from + lead < 0 || outFrames < from + span + lead) continue;
        double se = 0;
        for (int64_t i = from; i < from + span; ++i) {
            const double d = double(out.samples[size_t((i + lead) * c)]) - movie.samples[size_t(i * c)];
            se += d * d;
        }
        if (se < best) best = se, m.lead = lead, m.found = true;
    }
    if (!m.found) return m;
    // Movie frame i is output frame i + lead.
    const int64_t first = std::max<int64_t>(0, -m.lead), end = std::min(movieFrames, outFrames - m.lead);
    m.compared = size_t(std::max<int64_t>(0, end - first));
    m.worst = 0;
    for (int64_t i = first * c; i < end * c; ++i) {
        const double d = std::fabs(double(out.samples[size_t(i + m.lead * c)]) - movie.samples[size_t(i)]);
        m.worst = std::max(m.worst, d);
        if (d > tolerance && m.firstWrong < 0) m.firstWrong = i / c + m.lead;
    }
    return m;
}

// The extract decodes to the movie's sound from its first sample to its last, after at most two units of
// lead-in (the unit before the one that holds the movie's start, and that one up to the start).
void LeadInExpectTheMoviesSound(const QString& extracted, const QString& movie, int unit)
{
    const LeadInSound x = LeadInDecode(extracted), m = LeadInDecode(movie);
    ASSERT_GT(m.Frames(), 0u) << movie.toStdString();
    const LeadInMatch r = LeadInCompare(x, m, 3 * int64_t(unit), 1e-5);
    ASSERT_TRUE(r.found) << "no sound of the movie in " << extracted.toStdString();
    EXPECT_GE(r.lead, 0);
    EXPECT_LT(r.lead, 2 * int64_t(unit));
    EXPECT_EQ(r.compared, m.Frames()) << "the extract ends early";
    EXPECT_EQ(r.firstWrong, -1) << "lead " << r.lead << ": largest difference " << r.worst << " of full scale";
}

// A phone-like clip whose sound is a stereo chirp (so that any misplaced or misdecoded sample shows), in
// AAC: whole.mov (whose edit hides the encoder's priming unit), cut.mp4 (cut without re-encoding 1.3 s in,
// so its edit starts inside a unit) and whole96.mov (at 96 kHz, which QuickTime describes in a sound entry
// of version 2). Without noise substitution: its noise comes from the decoder's running random state, which
// only a decode that starts where FFmpeg's decode of the movie starts would share.
void LeadInMakeClips(const std::string& dir)
{
    auto make = [&](const char* name, int rate) {
        EditListRun("ffmpeg -nostdin -v error -y -f lavfi -i color=c=black:s=160x120:r=30:d=3 -f lavfi -i "
                    "\"aevalsrc='0.5*sin(2*PI*(100+1500*t)*t)|0.4*sin(2*PI*(2000-300*t)*t)':s=" +
                    std::to_string(rate) + ":d=3\" -c:v libx264 -preset veryfast -g 90 -bf 2 -pix_fmt yuv420p "
                    "-c:a aac -aac_pns 0 -b:a 160k -metadata creation_time=2021-06-12T08:15:58Z '" + dir + "/" + name + "'");
    };
    make("whole.mov", 48000);
    make("whole96.mov", 96000);
    EditListRun("ffmpeg -nostdin -v error -y -ss 1.3 -i '" + dir + "/whole.mov' -c copy "
                "-metadata creation_time=2021-06-12T08:15:58Z '" + dir + "/cut.mp4'");
}

} // namespace

// Extract Audio of an AAC movie keeps the unit before the first one the movie shows, so that FFmpeg decodes
// the extract to the movie's own sound from the first sample on: whole (the encoder's priming unit before
// it), cut inside a unit, and at 96 kHz.
TEST(EditListMP4, ExtractAudioDecodesToTheMoviesSoundFromItsFirstSample)
{
    MP4MainWindowFixture f("leadin-mp4");
    const std::string dir = f.dir.toStdString();
    LeadInMakeClips(dir);
    for (const char* name : {"whole.mov", "cut.mp4", "whole96.mov"}) {
        SCOPED_TRACE(name);
        const QString path = f.dir + "/" + name, extracted = path + ".aac";
        f.boxes.Clear();
        ASSERT_TRUE(f.Open(path));
        ASSERT_TRUE(EditListRunTool(f, ID_EXTRACT_AUDIO, extracted, QStringLiteral("Audio extraction complete.")))
            << SoundEditBoxes(f);
        LeadInExpectTheMoviesSound(extracted, path, 1024);
    }
}

// The burn-in and the transparent overlay into AVI with the sound decoded to PCM, from the main window,
// decode the movie's first units as the movie plays them too: every sample of the output is FFmpeg's decode
// of the movie, to the 16 bits written. (The sound of the cut clip starts with its first picture shown, not
// at its edit's start.)
TEST(EditListMP4, TheBurnInDecodesTheMoviesSoundFromItsFirstSample)
{
    MP4MainWindowFixture f("leadin-burn");
    EditListToolSettings(f.dlg->Settings());
    SoundEditChoose(f.dlg->Settings(), kSoundEditOutputs[0]);
    const std::string dir = f.dir.toStdString();
    LeadInMakeClips(dir);
    for (const int overlay : {0, 1}) {
        for (const char* name : {"whole.mov", "cut.mp4"}) {
            SCOPED_TRACE(std::string(name) + (overlay ? " overlay" : " burn-in"));
            f.dlg->Settings().BurnTBG = overlay;
            const QString path = f.dir + "/" + name, burned = path + (overlay ? "-overlay.avi" : "-burn.avi");
            f.boxes.Clear();
            ASSERT_TRUE(f.Open(path));
            ASSERT_TRUE(EditListRunTool(f, ID_BURN_METADATA, burned, QStringLiteral("Burn-in complete.")))
                << SoundEditBoxes(f);
            const LeadInSound x = LeadInDecode(burned), m = LeadInDecode(path);
            ASSERT_GT(m.Frames(), 0u);
            const LeadInMatch r = LeadInCompare(x, m, 2048, 1.5 / 32768);
            ASSERT_TRUE(r.found);
            EXPECT_LE(r.lead, 0) << "the output's sound starts before the movie's";
            EXPECT_GE(double(r.compared), 0.95 * double(m.Frames()));
            EXPECT_EQ(r.firstWrong, -1)
                << "lead " << r.lead << ": largest difference " << r.worst << " of full scale";
        }
    }
}

// The batch run's Extract Audio does the same for each file of its list.
TEST(EditListMP4, TheBatchExtractAudioDecodesToTheMoviesSoundFromItsFirstSample)
{
    vokt::test::BatchWindowRun r("leadin-batch");
    LeadInMakeClips(r.dir.toStdString());
    const QStringList names{"whole.mov", "cut.mp4"};
    QStringList paths;
    for (const QString& n : names) paths << r.dir + "/" + n;
    r.owner.choices = {paths};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), 2);
    vokt::test::UseStockDecoders(r.owner.settings);
    ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_EXTRACT_AUDIO));
    const QString log = r.Log();
    ASSERT_TRUE(log.contains("2 files successfully processed, 0 failed")) << log.toStdString();
    for (const QString& n : names) {
        SCOPED_TRACE(n.toStdString());
        LeadInExpectTheMoviesSound(r.out + "/" + QFileInfo(n).completeBaseName() + ".aac", r.dir + "/" + n, 1024);
    }
}

namespace {

// A movie with AC-3 sound as FFmpeg writes it into a .mov (a sound entry of version 1, whose 'dac3' lies
// inside a 'wave' box): its picture flashes white as its sound beeps, 1 s in.
QString Ac3MovMake(const QString& dir)
{
    const QString path = dir + "/ac3.mov";
    EditListRun("ffmpeg -nostdin -v error -y -f lavfi -i \"color=c=black:s=160x120:r=30:d=2,drawbox=c=white:t=fill:"
                "enable='between(t,1,1.02)'\" -f lavfi -i \"aevalsrc='if(between(t,1,1.05),0.8*sin(2*PI*1000*t),"
                "0.05*sin(2*PI*(100+1500*t)*t))':s=48000:d=2\" -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p "
                "-c:a ac3 -b:a 192k -metadata creation_time=2021-06-12T08:15:58Z '" + path.toStdString() + "'");
    return path;
}

// The version of the 'ac-3' sound entry in a file, and whether its 'dac3' lies inside a 'wave' box.
std::pair<int, bool> Ac3MovEntry(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {-1, false};
    const QByteArray b = file.readAll();
    const qsizetype at = b.indexOf("ac-3");
    if (at < 4 || at + 14 > b.size()) return {-1, false};
    const int version = (uchar(b[at + 12]) << 8) | uchar(b[at + 13]);
    const qsizetype wave = b.indexOf("wave", at), dac3 = b.indexOf("dac3", at);
    return {version, wave > at && dac3 > wave};
}

} // namespace

// Extract Audio and the burn-in with sound, from the main window, use the AC-3 sound of such a .mov: the
// extract decodes to the movie's sound, the burnt AVI keeps it in step with the picture (decoded to PCM and
// as it is stored).
TEST(SoundEntryMOV, ExtractAudioAndTheBurnInUseTheAc3SoundOfAMovMadeByFfmpeg)
{
    MP4MainWindowFixture f("ac3mov");
    EditListToolSettings(f.dlg->Settings());
    const QString path = Ac3MovMake(f.dir);
    ASSERT_EQ(Ac3MovEntry(path), std::make_pair(1, true));
    const SoundEditInput in = SoundEditMeasureInput(path);
    ASSERT_NEAR(in.flash, 1.0, 0.02);
    ASSERT_NEAR(in.beep.onset, 1.0, 0.002);
    ASSERT_TRUE(f.Open(path));

    const QString extracted = path + ".ac3";
    ASSERT_TRUE(EditListRunTool(f, ID_EXTRACT_AUDIO, extracted, QStringLiteral("Audio extraction complete.")))
        << SoundEditBoxes(f);
    EXPECT_EQ(vokt::test::RunCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                                     extracted.toStdString() + "'"),
              "ac3\n");
    LeadInExpectTheMoviesSound(extracted, path, 1536);

    for (const SoundEditOutput& o : {kSoundEditOutputs[0], kSoundEditOutputs[1]}) {
        SCOPED_TRACE(o.name);
        f.boxes.Clear();
        const QString burned = path + o.suffix;
        ASSERT_TRUE(SoundEditBurn(f, o, burned)) << SoundEditBoxes(f);
        SoundEditExpectInStep(burned, o, in);
    }
}

// The batch run's Extract Audio of the same movie writes its AC-3 sound.
TEST(SoundEntryMOV, TheBatchExtractsTheAc3SoundOfAMovMadeByFfmpeg)
{
    vokt::test::BatchWindowRun r("ac3mov-batch");
    const QString path = Ac3MovMake(r.dir);
    r.owner.choices = {QStringList{path}};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), 1);
    vokt::test::UseStockDecoders(r.owner.settings);
    ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_EXTRACT_AUDIO));
    const QString log = r.Log();
    ASSERT_TRUE(log.contains("1 file successfully processed, 0 failed")) << log.toStdString();
    LeadInExpectTheMoviesSound(r.out + "/ac3.ac3", path, 1536);
}

namespace {

// The tools of the test below on a clip with B-pictures (bf, their number) or without.
void TheBurnInsDateFramesAfterAnEmptyEdit(MP4MainWindowFixture& f, const char* bf)
{
    const std::string dir = f.dir.toStdString(), source = dir + "/source_bf" + bf + ".mov";
    EditListRun("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=320x240:r=30:d=3 -c:v libx264 -preset veryfast "
                "-bf " + std::string(bf) + " -pix_fmt yuv420p '" + source + "'");
    const QString later = f.dir + "/later_bf" + bf + ".mov", edited = f.dir + "/edited_bf" + bf + ".mov";
    EditListRun("ffmpeg -nostdin -v error -y -i '" + source + "' -c copy -metadata creation_time=2021-03-03T23:36:08Z '" +
                later.toStdString() + "'");
    EditListRun("ffmpeg -nostdin -v error -y -itsoffset 1 -i '" + source +
                "' -c copy -map 0 -metadata creation_time=2021-03-03T23:36:07Z '" + edited.toStdString() + "'");
    ASSERT_NE(vokt::test::RunCommand("ffprobe -v error -show_entries stream=start_time -of csv=p=0 '" +
                                     edited.toStdString() + "'").find("1.0"),
              std::string::npos)
        << "the pictures start a second into the movie";

    struct Tool {
        int command;
        const char* name;
        const char* done;
        bool overlay; // the burn-in's transparent overlay instead of the picture
    };
    const Tool tools[] = {
        {ID_EXPORT_METADATA, "export.csv", "Export complete.", false},
        {ID_BURN_METADATA, "meta.avi", "Burn-in complete.", false},
        {ID_BURN_TIMESTAMP, "stamp.avi", "Burn-in complete.", false},
        {ID_BURN_METADATA, "overlay.avi", "Burn-in complete.", true},
    };
    for (const Tool& t : tools) {
        SCOPED_TRACE(t.name);
        f.dlg->Settings().BurnTBG = t.overlay ? 1 : 0;
        QStringList results[2];
        for (int i = 0; i < 2; ++i) {
            const QString path = i == 0 ? later : edited;
            f.boxes.Clear();
            ASSERT_TRUE(f.Open(path));
            QString output = path;
            output.truncate(output.lastIndexOf('.'));
            output += QStringLiteral("-") + t.name;
            ASSERT_TRUE(EditListRunTool(f, t.command, output, QString::fromLatin1(t.done)));
            if (t.command == ID_EXPORT_METADATA) {
                // The date and time columns (the first counts the frames from the movie's start).
                for (const QStringList& row : EditListCsvRows(output)) results[i] << row.mid(3, 2).join(',');
            } else {
                results[i] = CameraKeysFrameSums(output);
            }
            ASSERT_EQ(results[i].size(), 90) << output.toStdString();
        }
        EXPECT_EQ(results[1], results[0]);
    }
}

} // namespace

// A phone clip given an empty edit of a second before its pictures ("ffmpeg -itsoffset 1 -c copy") dates
// its frame n a second after the same frame of the clip itself, as the export already does: the burn-in
// of its metadata and of its time stamp, from the main window, draw on every frame what they draw on that
// frame of the clip re-dated a second later, and the CSV export gives the same dates and times.
TEST(EditListMP4, TheBurnInsDateFramesAfterALeadingEmptyEditAsTheExportDoes)
{
    MP4MainWindowFixture f("emptyedit-mp4");
    EditListToolSettings(f.dlg->Settings());
    // A phone's clip, without B-pictures.
    TheBurnInsDateFramesAfterAnEmptyEdit(f, "0");
}
