// The map window against a page host that records its calls: the page protocol, the timers' retries and
// time-outs, the GPX side file, Get Track with a stub exporter, placement and keys.
#include "MapTestSupport.h"

#include <cerrno>

#include "foundation/MapGpsPoint.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/common/TestSupport.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>

#include <fstream>

namespace
{

// The stream is a temporary and closes at the end of the statement, so the bytes are on disk when
// the next call reads them. An existing file is replaced, which the tests use to change the track
// under an open window.
void WriteFile(const std::string &path, const QByteArray &bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
}

// A track with a single point. The page must get this text unchanged, as the test compares the
// whole of it.
const QByteArray kGpx = "<?xml version=\"1.0\"?><gpx><trk><trkseg><trkpt lat=\"1\" lon=\"2\"/></trkseg></trk></gpx>";

// A point with both coordinates marked valid. The two texts are fixed whatever numbers are given,
// so the tests can expect the same strings for each point.
std::unique_ptr<MapGpsPoint> Point(float lat, float lon)
{
    auto p = std::make_unique<MapGpsPoint>();
    p->latitudeValid = p->longitudeValid = 1;
    p->latitude = lat;
    p->longitude = lon;
    const std::u16string a = u"N 48\u00B0 08' 00\"", b = u"E 11\u00B0 34' 00\"";
    SetMapGpsText(p->latitudeText, a.c_str(), a.size());
    SetMapGpsText(p->longitudeText, b.c_str(), b.size());
    return p;
}

// The browser, the progress window and the exporter all come from replaceable factories, so the
// tests drive the dialog without a web page or real media. The factories are shared by the whole
// program and capture this fixture, so they are set before each test and cleared after it.
class MapDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = vokt::test::ScratchDir("map");
        // The settings file lies in the scratch folder, so placements written by a test stay out
        // of the user's own settings.
        profile = std::make_unique<CProfileStore>(QString::fromStdString(dir + "/vokt-pro.ini"));
        media = QString::fromStdString(dir + "/clip.MTS");
        // The contents do not matter here: the dialog needs the file to exist, and the exporter
        // that would read it is a stub.
        WriteFile(media.toStdString(), "media");
        CMapDialog::SetBrowserFactoryForTest([this] {
            auto b = std::make_unique<FakeBrowser>();
            // The dialog becomes the browser's owner; the fixture keeps only a plain pointer to
            // read the recorded calls.
            fake = b.get();
            return std::unique_ptr<SimpleBrowserVOKT>(std::move(b));
        });
        // The log is shared between the fixture and each progress window, so a test can still read
        // it after the window has been destroyed.
        progressLog = std::make_shared<StubProgress::Log>();
        SetMapExportProgressFactory([this](QWidget *, const QString &caption) {
            caption_ = caption;
            return std::make_unique<StubProgress>(progressLog);
        });
        SetMapTrackExporterFactory([this](int kind) -> std::unique_ptr<IMapTrackExporter> {
            // Only kinds 5 to 7 get an exporter; for the others the dialog receives a null
            // pointer.
            if (kind < 5 || kind > 7)
                return nullptr;
            auto e = std::make_unique<StubExporter>();
            // The test's settings are applied while the exporter is being made, so a test has to
            // assign configure before it calls OnGetTrack.
            configure(*e);
            exporter = e.get();
            return e;
        });
    }
    void TearDown() override
    {
        // The dialog goes first, while the fixture its callbacks capture is still whole. If the
        // window has already deleted itself the QPointer is null, and deleting null does nothing.
        delete dlg.data();
        CMapDialog::SetBrowserFactoryForTest(nullptr);
        SetMapExportProgressFactory(nullptr);
        SetMapTrackExporterFactory(nullptr);
    }

    // Makes the dialog with its mode, token and clock in place before Create. An earlier dialog is
    // not deleted here, so a test that makes a second one must delete the first itself.
    CMapDialog *Make(MapViewMode mode = kMapFollow)
    {
        dlg = new CMapDialog(nullptr, *profile, [this] { ++closedCalls; });
        dlg->SetViewMode(mode);
        dlg->SetToken(QStringLiteral("tok"));
        dlg->SetClockForTest([this] { return now; });
        EXPECT_TRUE(dlg->Create());
        return dlg;
    }
    // Hands the point over the way another part of the program would, as a posted event, then
    // delivers that event at once so the test can check the result on its next line.
    void Post(std::unique_ptr<MapGpsPoint> p)
    {
        ASSERT_TRUE(PostMapGpsPoint(dlg->GetSafeHwnd(), std::move(p)));
        QCoreApplication::sendPostedEvents(dlg);
    }
    void WaitExported()
    {
        // At most 500 rounds of 10 ms, about five seconds. Running out of rounds is not reported,
        // so callers check IsExporting themselves.
        for (int i = 0; i < 500 && dlg->IsExporting(); ++i) {
            QCoreApplication::sendPostedEvents(dlg);
            QTest::qWait(10);
        }
    }

    std::string dir;
    QString media;
    std::unique_ptr<CProfileStore> profile;
    // Turns null by itself when the dialog is deleted, which the last step of the placement test
    // relies on.
    QPointer<CMapDialog> dlg;
    // Valid only as long as the dialog that owns the browser; it is not cleared when that dialog
    // goes.
    FakeBrowser *fake = nullptr;
    // Set by the factory. A test puts it back to null to find out whether a later Get Track asked
    // for an exporter at all.
    StubExporter *exporter = nullptr;
    std::function<void(StubExporter &)> configure = [](StubExporter &) {};
    std::shared_ptr<StubProgress::Log> progressLog;
    QString caption_;
    // The dialog's clock, in seconds. It moves only when a test adds to it, so the time-outs are
    // tested without waiting.
    int64_t now = 1000;
    int closedCalls = 0;
};

} // namespace

TEST_F(MapDialogTest, AReadyPageGetsTokenFileAndTrackAtOnce)
{
    WriteFile(media.toStdString() + ".gpx", kGpx);
    Make(kMapTrackOverview);
    ASSERT_EQ(fake->navigated.size(), 1u);
    EXPECT_EQ(fake->navigated[0], MapPageUrl());
    // Set ahead of SetMediaFile, so everything is sent inside that one call and no poll is needed.
    fake->ready = true;
    dlg->SetMediaFile(media, 5, true, false);
    // The order is part of the protocol: the call with the token, then the file's flags, then the
    // track.
    EXPECT_EQ(fake->Names(), QStringList({"qZ", "qH", "qG"}));
    EXPECT_EQ(fake->calls[0].args, QStringList({"tok"}));
    // The two flags given to SetMediaFile arrive as "t" and "f"; the "o" goes with the Track
    // Overview mode the window was made in.
    EXPECT_EQ(fake->calls[1].args, QStringList({"t", "f", "o"}));
    EXPECT_EQ(fake->calls[2].args, QStringList({QString::fromUtf8(kGpx)}));
    EXPECT_EQ(dlg->windowTitle(), "Map (Beta) - clip.MTS");
    EXPECT_TRUE(dlg->IsPageInitialised());
    EXPECT_FALSE(dlg->IsTokenPending());
    // A timer id of 0 means that the timer is not running.
    EXPECT_EQ(dlg->TimerId(CMapDialog::IDT_MAP_PAGEPOLL), 0);
    EXPECT_TRUE(dlg->GpxText().isEmpty()) << "the text is dropped once sent";

    // The next file: no second token; ClearMap first, as the main window does.
    fake->calls.clear();
    dlg->ClearMap();
    EXPECT_FALSE(dlg->IsPageInitialised());
    dlg->SetMediaFile(media, 7, false, true);
    // The page counts as uninitialised again after ClearMap, yet the token is not repeated.
    EXPECT_EQ(fake->Names(), QStringList({"qJ", "qH", "qG"}));
    EXPECT_EQ(fake->calls[1].args, QStringList({"f", "t", "o"}));
    // One location: Follow, Track Overview and Get Track are hidden.
    for (const char *id : {"1288", "1289", "1290"})
        EXPECT_FALSE(dlg->findChild<QWidget *>(id)->isVisibleTo(dlg)) << id;
    // isVisibleTo asks whether the button would show if the dialog did, as this dialog has not
    // been shown.
    EXPECT_TRUE(dlg->findChild<QWidget *>("1285")->isVisibleTo(dlg));

    // A missing file leaves the page alone.
    fake->calls.clear();
    dlg->SetMediaFile(media + "-gone", 5, true, false);
    EXPECT_TRUE(fake->calls.empty());
    // The file name leaves the title, but "(Beta)" stays, as the page itself is still up.
    EXPECT_EQ(dlg->windowTitle(), "Map (Beta)");
}

TEST_F(MapDialogTest, AnUnreadyPageIsPolledAndGivenUpAfterTwentySeconds)
{
    WriteFile(media.toStdString() + ".gpx", kGpx);
    Make();
    // The fake page is not ready yet, so the call can only start the poll timer. The ticks below
    // are given by hand.
    dlg->SetMediaFile(media, 6, true, false);
    EXPECT_TRUE(fake->calls.empty());
    EXPECT_EQ(dlg->TimerId(CMapDialog::IDT_MAP_PAGEPOLL), CMapDialog::IDT_MAP_PAGEPOLL);
    EXPECT_EQ(dlg->windowTitle(), "Map");

    // Still loading at 10 s: nothing; ready at 12 s: token, file, track, title.
    now += 10;
    dlg->TickForTest(CMapDialog::IDT_MAP_PAGEPOLL);
    EXPECT_TRUE(fake->calls.empty());
    now += 2;
    fake->ready = true;
    // One tick after the page is ready is enough to send everything and stop the timer.
    dlg->TickForTest(CMapDialog::IDT_MAP_PAGEPOLL);
    EXPECT_EQ(fake->Names(), QStringList({"qZ", "qH", "qG"}));
    EXPECT_EQ(dlg->TimerId(CMapDialog::IDT_MAP_PAGEPOLL), 0);
    EXPECT_EQ(dlg->windowTitle(), "Map (Beta) - clip.MTS");

    // A page that never completes: the poll stops after just over 20 s and the title stays.
    delete dlg.data();
    // The browser went with its dialog, so the old pointer is dropped before Make brings a new
    // one.
    fake = nullptr;
    Make();
    dlg->SetMediaFile(media, 6, true, false);
    // Twenty ticks, one for each second. The limit is passed only above 20, so the timer must
    // still be running after this loop and stop at the tick for second 21.
    for (int s = 1; s <= 20; ++s) {
        now += 1;
        dlg->TickForTest(CMapDialog::IDT_MAP_PAGEPOLL);
    }
    EXPECT_EQ(dlg->TimerId(CMapDialog::IDT_MAP_PAGEPOLL), CMapDialog::IDT_MAP_PAGEPOLL) << "20 s is not yet over 20";
    now += 1;
    dlg->TickForTest(CMapDialog::IDT_MAP_PAGEPOLL);
    EXPECT_EQ(dlg->TimerId(CMapDialog::IDT_MAP_PAGEPOLL), 0);
    EXPECT_EQ(dlg->windowTitle(), "Map");
    EXPECT_TRUE(fake->calls.empty());
}

TEST_F(MapDialogTest, EarlyPositionsAreHeldAndOnlyTheLastIsDelivered)
{
    Make();
    dlg->SetMediaFile(media, 7, true, false); // page not ready yet
    // Both points come before the page can take them. The second replaces the first, so only 48.2
    // and 11.6 may arrive later.
    Post(Point(48.1f, 11.5f));
    Post(Point(48.2f, 11.6f));
    EXPECT_EQ(dlg->TimerId(CMapDialog::IDT_MAP_POSITION), CMapDialog::IDT_MAP_POSITION);
    // Points without a position are not sent at all.
    auto none = Point(0, 0);
    // One missing coordinate is enough for the point to be ignored. It must not push out the
    // position being held.
    none->latitudeValid = 0;
    none->latitude = MapGpsPoint::kNone;
    Post(std::move(none));

    fake->ready = true;
    dlg->TickForTest(CMapDialog::IDT_MAP_POSITION);
    EXPECT_TRUE(fake->calls.empty()) << "the page is not initialised before qH";
    // This tick makes the page initialised; the position can go out only with the position timer's
    // next tick. There is no qG in the list below because this test has no track file.
    dlg->TickForTest(CMapDialog::IDT_MAP_PAGEPOLL);
    dlg->TickForTest(CMapDialog::IDT_MAP_POSITION);
    ASSERT_EQ(fake->Names(), QStringList({"qZ", "qH", "qI"}));
    // Coordinates are written with five decimals, which hides the rounding of a float: 48.2f is
    // slightly above 48.2 but prints as 48.20000.
    EXPECT_EQ(fake->calls[2].args, QStringList({"48.20000", "11.60000", QString::fromUtf16(u"N 48\u00B0 08' 00\""),
                                                QString::fromUtf16(u"E 11\u00B0 34' 00\"")}));
    EXPECT_EQ(dlg->TimerId(CMapDialog::IDT_MAP_POSITION), 0);

    // Once initialised, every point is one call.
    Post(Point(-33.5f, -70.25f));
    ASSERT_EQ(fake->calls.size(), 4u);
    // Only the two numbers are compared; this checks the minus signs and that -70.25 is filled up
    // to -70.25000.
    EXPECT_EQ(fake->calls[3].args.mid(0, 2), QStringList({"-33.50000", "-70.25000"}));

    // The position timer gives up after 20 s without losing the position.
    fake->ready = false;
    // With the page no longer ready the point is held again and the timer restarts.
    Post(Point(1.0f, 2.0f));
    now += 21;
    dlg->TickForTest(CMapDialog::IDT_MAP_POSITION); // not complete: nothing
    EXPECT_NE(dlg->TimerId(CMapDialog::IDT_MAP_POSITION), 0);
    fake->ready = true;
    // ClearMap takes back the initialised state, so the next tick finds a page that is ready but
    // not initialised, with 21 seconds gone, and stops the timer. The tick before it, with the
    // page not ready, left the timer running after the same time.
    dlg->ClearMap();
    dlg->TickForTest(CMapDialog::IDT_MAP_POSITION);
    EXPECT_EQ(dlg->TimerId(CMapDialog::IDT_MAP_POSITION), 0);
}

TEST_F(MapDialogTest, TheGpxSideFileLimitsAndByteOrders)
{
    Make();
    fake->ready = true;
    dlg->SetMediaFile(media, 5, true, false);
    const std::string gpx = media.toStdString() + ".gpx";
    // Letters outside ASCII are needed here: they take two bytes in UTF-8 and would come out wrong
    // if an encoding were mistaken for another.
    const QString text = QString::fromUtf16(u"<gpx><name>Zürich \u00E9t\u00E9</name></gpx>");

    struct Case {
        const char *what;
        QByteArray bytes;
        QString expected;
    };
    // Each array starts with its byte order mark. The length is given so that exactly these two
    // bytes are taken.
    QByteArray le("\xFF\xFE", 2), be("\xFE\xFF", 2);
    // Little-endian puts the low byte first and big-endian the high byte: U+00E9 becomes E9 00 in
    // the one and 00 E9 in the other.
    for (QChar c : text) {
        le.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
        be.append(char(c.unicode() >> 8)).append(char(c.unicode() & 0xFF));
    }
    // The NUL is added as an array of one byte, because a C string holding it would end there and
    // lose the tail before the test began.
    QByteArray withNul = text.toUtf8() + QByteArray(1, '\0') + "tail";
    const Case cases[] = {
        {"UTF-8", text.toUtf8(), text},  {"UTF-16 little-endian", le, text}, {"UTF-16 big-endian", be, text},
        {"cut at a NUL", withNul, text}, {"one byte", "<", QString()},       {"empty", "", QString()},
    };
    for (const Case &c : cases) {
        WriteFile(gpx, c.bytes);
        // Read directly, without setting the media file again. Each case overwrites the same side
        // file, so the empty results also show that the text of the case before is dropped.
        dlg->ReadGpxFile();
        EXPECT_EQ(dlg->GpxText(), c.expected) << c.what;
        EXPECT_EQ(dlg->IsGpxLoaded(), !c.expected.isEmpty()) << c.what;
    }

    // Exactly 50 MiB is read; one byte more is ignored.
    QByteArray big(CMapDialog::kMaxGpxBytes, 'a');
    // Replaces five bytes by five, so the size stays exactly at the limit.
    big.replace(0, 5, "<gpx>");
    WriteFile(gpx, big);
    dlg->ReadGpxFile();
    // The contents are plain ASCII, one character to a byte, so the length of the text can be
    // compared with the size in bytes.
    EXPECT_EQ(dlg->GpxText().size(), CMapDialog::kMaxGpxBytes);
    big.append('a');
    WriteFile(gpx, big);
    dlg->ReadGpxFile();
    EXPECT_FALSE(dlg->IsGpxLoaded());
    // The text read at the limit just before must be gone too, not kept beside a file that was
    // refused.
    EXPECT_TRUE(dlg->GpxText().isEmpty());
}

TEST_F(MapDialogTest, GetTrackExportsSendsAndReportsEveryOutcome)
{
    Make();
    fake->ready = true;
    // The six numbers all differ, so the 6 expected in seconds below shows that the last one
    // landed in its own field.
    dlg->SetTimeShift({true, 1, 2, 3, 4, 5, 6});
    dlg->SetMediaFile(media, 5, true, false);
    fake->calls.clear();
    const std::string gpx = media.toStdString() + ".gpx";

    // Records the message boxes and answers them, so that none waits for a user.
    CMessageBoxRecorder boxes;
    // Returns while the export is still going on, so the checks down to WaitExported see what was
    // set up at the start: the exporter's options and the progress window's texts.
    dlg->OnGetTrack();
    ASSERT_NE(exporter, nullptr);
    EXPECT_EQ(exporter->exportKind, 4);
    EXPECT_FALSE(exporter->option);
    EXPECT_EQ(exporter->opened, media);
    EXPECT_TRUE(exporter->shift.on);
    EXPECT_EQ(exporter->shift.seconds, 6);
    EXPECT_TRUE(progressLog->started);
    EXPECT_EQ(caption_, "Exporting");
    EXPECT_EQ(progressLog->text, "Exporting GPS Track to GPX file ...\nclip.MTS.gpx");
    WaitExported();
    EXPECT_FALSE(dlg->IsExporting());
    EXPECT_TRUE(boxes.Requests().empty());
    ASSERT_FALSE(progressLog->positions.empty());
    EXPECT_EQ(progressLog->positions.back(), 100);
    EXPECT_TRUE(progressLog->destroyed);
    // The finished file is read back and sent to the page, with no second token or file call.
    ASSERT_EQ(fake->Names(), QStringList({"qG"}));
    EXPECT_TRUE(fake->calls[0].args[0].contains("<trkpt lat=\"48.1\""));
    int rc = -1;
    // A real XML parser reads the file, so this checks both that it is well formed and that it
    // holds the five points.
    EXPECT_EQ(
        QString::fromStdString(vokt::test::RunCommand("xmllint --xpath 'count(//trkpt)' '" + gpx + "'", &rc)).trimmed(),
        "5");
    EXPECT_EQ(rc, 0);

    // With a track loaded, and for a DV or HDV file, Get Track does nothing.
    exporter = nullptr;
    dlg->OnGetTrack();
    EXPECT_EQ(exporter, nullptr);
    dlg->ClearMap();
    for (int kind : {1, 3, 4, 8}) {
        dlg->SetMediaFile(media, kind, true, false);
        // The track written above would stop Get Track for its own reason. It is removed and the
        // file read again, so that only the kind can be why nothing starts.
        std::remove(gpx.c_str());
        dlg->ReadGpxFile();
        dlg->OnGetTrack();
        EXPECT_EQ(exporter, nullptr) << kind;
    }
}

TEST_F(MapDialogTest, GetTrackCancelAndFailuresLeaveNoTrackFile)
{
    Make();
    fake->ready = true;
    dlg->SetMediaFile(media, 6, true, false);
    const std::string gpx = media.toStdString() + ".gpx";
    CMessageBoxRecorder boxes;

    // Cancel while the job runs: no file, "Operation Cancelled".
    configure = [](StubExporter &e) { e.waitForRelease = true; };
    dlg->OnGetTrack();
    ASSERT_TRUE(dlg->IsExporting());
    // For kind 6 the progress text names the full path, where kind 5 in the test above gave only
    // the file name.
    EXPECT_EQ(progressLog->text, QString::fromStdString("Exporting GPS Track to GPX file ...\n" + gpx));
    progressLog->cancel = true;
    dlg->TickForTest(CMapDialog::IDT_MAP_EXPORT);
    // There is no WaitExported before this: the one tick that sees the cancel must also end the
    // job.
    EXPECT_FALSE(dlg->IsExporting());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(gpx)));
    ASSERT_EQ(boxes.Requests().size(), 1u);
    EXPECT_EQ(boxes.Requests()[0].text, "Operation Cancelled");
    EXPECT_EQ(boxes.Requests()[0].caption, "Cancelled");
    // The log is used again by the next progress windows, so a cancel left set would stop the
    // exports that follow.
    progressLog->cancel = false;

    struct Case {
        const char *what;
        int kind;
        std::function<void(StubExporter &)> set;
        QString text; // start of the box text; empty for no box
    };
    const Case cases[] = {
        {"open, stage 1", 6, [](StubExporter &e) { e.openStage = 1; }, "Failed to open the input file:\r\n\r\n"},
        {"open, stage 6", 6, [](StubExporter &e) { e.openStage = 6; }, "Failed to open the input file:\r\n\r\n"},
        {"no duration", 6, [](StubExporter &e) { e.total = 47; }, "Failed to get duration of file"},
        {"run, stage 5", 6, [](StubExporter &e) { e.runStage = 5; }, "Out of memory."},
        {"run, stage 6", 6, [](StubExporter &e) { e.runStage = 6; }, "Failure while exporting"},
        {"run, stage 7", 6, [](StubExporter &e) { e.runStage = 7; }, QString()},
        {"run, stage 3", 6, [](StubExporter &e) { e.runStage = 3; }, "Failure while exporting"},
        {"MP4 result code", 7, [](StubExporter &e) { e.result = HRESULT(0x80004005); }, "Failure while exporting"},
    };
    for (const Case &c : cases) {
        boxes.Clear();
        configure = c.set;
        // Each case starts from a cleared map and a newly set file, so nothing of the case before
        // decides the outcome.
        dlg->ClearMap();
        dlg->SetMediaFile(media, c.kind, true, false);
        dlg->OnGetTrack();
        WaitExported();
        EXPECT_FALSE(dlg->IsExporting()) << c.what;
        EXPECT_FALSE(QFile::exists(QString::fromStdString(gpx))) << c.what;
        if (c.text.isEmpty()) {
            EXPECT_TRUE(boxes.Requests().empty()) << c.what;
        } else {
            ASSERT_EQ(boxes.Requests().size(), 1u) << c.what;
            // Only the start is compared, as a message may go on with details after it.
            EXPECT_TRUE(boxes.Requests()[0].text.startsWith(c.text))
                << c.what << ": " << boxes.Requests()[0].text.toStdString();
            EXPECT_EQ(boxes.Requests()[0].caption, "Error!") << c.what;
        }
    }
    // A failed write names the system's reason, from the errno the worker kept.
    boxes.Clear();
    configure = [](StubExporter &e) {
        e.runStage = 4;
        e.runError = ENOSPC;
    };
    dlg->ClearMap();
    dlg->SetMediaFile(media, 6, true, false);
    dlg->OnGetTrack();
    WaitExported();
    ASSERT_EQ(boxes.Requests().size(), 1u);
    EXPECT_TRUE(boxes.Requests()[0].text.contains("There is not enough space on the disk."))
        << boxes.Requests()[0].text.toStdString();

    // Stage 6 at the end of a run appends "parse error" to the message.
    configure = [](StubExporter &e) { e.runStage = 6; };
    boxes.Clear();
    // Run again without setting the file anew: a failed export leaves the window ready for another
    // try.
    dlg->OnGetTrack();
    WaitExported();
    ASSERT_EQ(boxes.Requests().size(), 1u);
    EXPECT_EQ(boxes.Requests()[0].text, "Failure while exportingparse error");

    // An existing track file the page cannot use: "No" keeps it and starts nothing; "Yes" and a failed
    // export keep it too, as the new track replaces it only when complete.
    WriteFile(gpx, "x");
    dlg->ReadGpxFile();
    boxes.Clear();
    boxes.SetAnswer(IDNO);
    exporter = nullptr;
    dlg->OnGetTrack();
    EXPECT_EQ(exporter, nullptr);
    ASSERT_EQ(boxes.Requests().size(), 1u);
    EXPECT_EQ(boxes.Requests()[0].caption, "File Exists");
    EXPECT_EQ(boxes.Requests()[0].DefaultButton(), IDNO);
    boxes.Clear();
    boxes.SetAnswer(IDYES);
    configure = [](StubExporter &e) { e.runStage = 3; };
    dlg->OnGetTrack();
    WaitExported();
    // The question about the existing file comes first and the failure second.
    ASSERT_EQ(boxes.Requests().size(), 2u);
    EXPECT_EQ(boxes.Requests()[1].text, "Failure while exporting");
    QFile kept(QString::fromStdString(gpx));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "x");
}

TEST_F(MapDialogTest, PlacementIsRestoredAndPulledOnScreenAndKeysDoNothing)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    struct Case {
        int x, y, h, w;
        bool used;
    };
    // Made before any placement is stored, to learn the least width and where the window stands
    // without one. The refused cases are compared with that position.
    Make();
    const int minW = dlg->MinimumWidth();
    const QRect unplaced = dlg->frameGeometry();
    delete dlg.data();
    const Case cases[] = {
        {10, 20, 300, minW + 50, true},
        {-50, -50, 300, minW + 50, true},                  // negative becomes 0
        {10, screen.height() - 100, 300, minW + 50, true}, // too tall: cut, at least 200
        {screen.width() - 50, 10, 300, minW + 50, true},   // partly off to the right: pulled in
        {screen.width() - 10, 10, 300, minW + 50, false},  // off the screen: not moved
        {10, 20, 199, minW + 50, false},                   // too low
        {10, 20, 300, minW - 1, false},                    // too narrow
    };
    for (const Case &c : cases) {
        // The value is stored unsigned, so -50 is written as a very large number and has to be
        // read back as signed to count as negative.
        profile->WriteProfileInt("Options", "RGWx", DWORD(c.x));
        profile->WriteProfileInt("Options", "RGWy", DWORD(c.y));
        profile->WriteProfileInt("Options", "RGWh", DWORD(c.h));
        profile->WriteProfileInt("Options", "RGWw", DWORD(c.w));
        Make();
        const QRect r = dlg->frameGeometry();
        if (c.used) {
            // The left edge is first raised to 0 and then pulled back until the full width fits.
            // On a screen 1920 wide, a window 500 wide stored at 1870 would come up at 1420.
            EXPECT_EQ(r.left(), std::min(std::max(0, c.x), screen.width() - c.w)) << c.x << "," << c.y;
            EXPECT_GE(r.height(), 200);
            EXPECT_LE(r.bottom(), screen.height());
            EXPECT_EQ(r.width(), c.w);
        } else {
            // A refused placement is refused as a whole: position and size are both those of a
            // window with nothing stored.
            EXPECT_EQ(r, unplaced) << c.x << "," << c.y << " " << c.h << "x" << c.w;
        }
        delete dlg.data();
    }

    // Enter, Esc and F5 neither close the window nor reach the page; CLOSE stores the placement.
    Make();
    dlg->show();
    fake->ready = true;
    for (int key : {Qt::Key_Return, Qt::Key_Escape, Qt::Key_F5})
        QTest::keyClick(dlg, Qt::Key(key));
    EXPECT_TRUE(dlg->isVisible());
    // Still the one navigation made when the window was created, so F5 did not load the page
    // again.
    EXPECT_EQ(fake->navigated.size(), 1u);
    EXPECT_EQ(closedCalls, 0);
    dlg->move(30, 40);
    QTest::mouseClick(dlg->findChild<QPushButton *>("1160"), Qt::LeftButton);
    EXPECT_EQ(closedCalls, 1);
    EXPECT_EQ(int(profile->GetProfileInt("Options", "RGWx", 0)), 30);
    EXPECT_EQ(int(profile->GetProfileInt("Options", "RGWy", 0)), 40);
    // The close only schedules the deletion. Qt carries out a deleteLater when its DeferredDelete
    // event is delivered, so the test sends these events itself before looking at the pointer.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dlg.isNull()) << "the window deletes itself";
}

TEST_F(MapDialogTest, ButtonsSendTheirCalls)
{
    Make();
    fake->ready = true;
    dlg->SetMediaFile(media, 7, true, false);
    // Drops the calls made for the file, so that only those of the buttons are left to compare.
    fake->calls.clear();
    QTest::mouseClick(dlg->findChild<QRadioButton *>("1289"), Qt::LeftButton);
    QTest::mouseClick(dlg->findChild<QRadioButton *>("1288"), Qt::LeftButton);
    QTest::mouseClick(dlg->findChild<QPushButton *>("1285"), Qt::LeftButton);
    ASSERT_EQ(fake->Names(), QStringList({"qL", "qL", "qK"}));
    // The same letters stand for the two views as in the file call: "o" for Track Overview, "f"
    // for Follow.
    EXPECT_EQ(fake->calls[0].args, QStringList({"o"}));
    EXPECT_EQ(fake->calls[1].args, QStringList({"f"}));
    QTest::mouseClick(dlg->findChild<QPushButton *>("1287"), Qt::LeftButton);
    // Printing goes to the browser and not to the page, so it shows up here and adds nothing to
    // the recorded calls.
    EXPECT_EQ(fake->printed, QStringList({media + "&b&p"}));
}
