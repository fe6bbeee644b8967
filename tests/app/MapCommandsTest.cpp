// File > Display Map and Browser Map from the main window: the notices, the token's messages, the one map
// window handed each file and detached when it closes, and the browser address.
#include "app/BrowserMapOpener.h"
#include "app/VOKTDlg.h"
#include "foundation/ExportWorker.h"
#include "map/MapTrackExport.h"
#include "map/MapToken.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/common/TestSupport.h"
#include "tests/map/MapTestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <fstream>

namespace
{

// Opens the protected map commands to the tests and replaces the two links to the player: handing
// it the map widget and asking it for a position. The tests can therefore run the real command
// code with no player present.
class MapDlg : public CVOKTDlg
{
public:
    using CVOKTDlg::ClearMapPage;
    using CVOKTDlg::CVOKTDlg;
    using CVOKTDlg::GiveMapTheOpenFile;
    using CVOKTDlg::MapDialog;
    using CVOKTDlg::OnBrowserMap;
    using CVOKTDlg::OnDisplayMap;

    // Writes the facts straight into the members without opening anything, so the commands that
    // follow see whatever kind and GPS flags the test chose. Nothing is refreshed here; an open
    // map window hears of the new file only through GiveMapTheOpenFile.
    void SetFile(GraphKind kind, const QString &path, bool gps, bool single)
    {
        m_graphKind = kind;
        m_openPath = path;
        m_locationFlag = gps;
        m_fixedLocationFlag = single;
    }
    // One entry per AttachMapToPlayer call, in order; a null entry means the map was detached.
    std::vector<QWidget *> attached;
    // The position the player will report; empty means it has none at this point.
    QString position;

protected:
    void AttachMapToPlayer(QWidget *map) override { attached.push_back(map); }
    // Writes the text in both cases, but returns false for an empty one, which is how a test plays
    // a GPS file with no fix at the current position.
    bool GetPlayerGpsPositionText(QString &text) override
    {
        text = position;
        return !position.isEmpty();
    }
};

const QString kToken =
    QStringLiteral("pk.eyJ1IjoidGVzdHVzZXIiLCJhIjoiY2xhYmNkZWZnMDAwMTJxcGcxMjM0NTY3OCJ9.AbCdEfGhIjKlMnOpQrStU");

// Gives each test its own window, profile and browser factory. The factory and the browser opener
// are process-wide settings, so TearDown has to put both back or they would reach into a later
// test.
class MapCommands : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The page host is a fake: nothing starts the page renderer, whoever runs the test.
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        dir = QString::fromStdString(vokt::test::ScratchDir("mapcmd"));
        profile = std::make_unique<CProfileStore>(dir + "/vokt-pro.ini");
        dlg = std::make_unique<MapDlg>(*profile);
        CMapDialog::SetBrowserFactoryForTest([this] {
            auto b = std::make_unique<FakeBrowser>();
            // The tests read the recorded calls straight after the command returns, without
            // running an event loop, so the page must count as ready from the start.
            b->readyAtOnce = true;
            // The raw pointer is taken before ownership moves to the caller of the factory.
            fake = b.get();
            return std::unique_ptr<SimpleBrowserVOKT>(std::move(b));
        });
        media = dir + "/clip.MTS";
        // One byte is enough, because the kind and the GPS flags come from SetFile and not from
        // the clip's contents.
        std::ofstream(media.toStdString()) << "x";
    }
    void TearDown() override
    {
        // The map window goes first, while the main window it belongs to still exists. The factory
        // is removed after that because its lambda holds this fixture's address.
        if (dlg->MapDialog())
            delete dlg->MapDialog();
        dlg.reset();
        CMapDialog::SetBrowserFactoryForTest(nullptr);
        SetBrowserMapOpener(nullptr);
    }

    QString dir, media;
    // Declared before dlg, which is built on it, so it is also destroyed after dlg.
    std::unique_ptr<CProfileStore> profile;
    std::unique_ptr<MapDlg> dlg;
    // Not owned. It is null until the factory has run, and must not be read once the browser's
    // owner has gone.
    FakeBrowser *fake = nullptr;
};

} // namespace

// Runs the command with four unusable stored tokens, then with a good one, and follows that one
// window through a second command, a change of file and its closing.
TEST_F(MapCommands, DisplayMapNeedsAReadableTokenAndKeepsOneWindow)
{
    struct Case {
        const char *what;
        QString stored;
        QString text;
    };
    QString damaged;
    {
        // Scoped so that this recorder has ended before the one for the cases is made.
        CMessageBoxRecorder quiet;
        ASSERT_TRUE(StoreMapToken(kToken, nullptr, *profile));
        damaged = profile->GetProfileString("Options", "AoM");
        // Swapping between A and B changes the character whatever it was and still leaves a hex
        // digit. The value keeps its length and form, so it gets past the checks that stop the
        // cases above it and fails only when it is decoded.
        damaged[10] = damaged[10] == u'A' ? u'B' : u'A';
    }
    CMessageBoxRecorder boxes;
    // The 63 letters A are valid hex digits, so only their length can rule them out; the 70
    // letters Z are longer and fail on their characters. Both count as no token, while the damaged
    // one gets a text of its own.
    const Case cases[] = {
        {"none", QString(), MapTokenMissingText()},
        {"63 characters", QString(63, u'A'), MapTokenMissingText()},
        {"not hex", QString(70, u'Z'), MapTokenMissingText()},
        {"damaged", damaged, MapTokenUnreadableText()},
    };
    for (const Case &c : cases) {
        profile->WriteProfileString("Options", "AoM", c.stored);
        boxes.Clear();
        dlg->OnDisplayMap();
        // The beta notice comes first and the token's error second, so the token is looked at only
        // after the notice. The assertion also guards the indexing below.
        ASSERT_EQ(boxes.Requests().size(), 2u) << c.what;
        EXPECT_EQ(boxes.Requests()[0].caption, "Display Map add-on is currently in beta");
        EXPECT_EQ(boxes.Requests()[0].helpTopic, 1014u);
        EXPECT_EQ(boxes.Requests()[0].Icon(), MB_ICONINFORMATION);
        EXPECT_TRUE(
            boxes.Requests()[0].text.startsWith("Please note that the Display Map facility is not part of the core"));
        EXPECT_TRUE(boxes.Requests()[0].text.endsWith("Click the Help button below for more details."));
        EXPECT_EQ(boxes.Requests()[1].text, c.text) << c.what;
        EXPECT_EQ(boxes.Requests()[1].caption, "Error");
        EXPECT_EQ(boxes.Requests()[1].helpTopic, 1013u);
        EXPECT_EQ(boxes.Requests()[1].Icon(), MB_ICONERROR);
        EXPECT_EQ(dlg->MapDialog(), nullptr) << c.what;
    }
    // The words are joined by a no-break space, so a search for the text with a plain space would
    // fail.
    EXPECT_TRUE(MapTokenMissingText().contains(QStringLiteral("Display\u00A0Map")));

    // A good token: the window opens with the open file; a second command only brings it forward.
    ASSERT_TRUE(StoreMapToken(kToken, nullptr, *profile));
    dlg->Settings().GPSMap = 2;
    dlg->SetFile(GraphKindAvchd, media, true, false);
    // Drops the boxes of the last bad case, so the single box counted below is the notice.
    boxes.Clear();
    dlg->OnDisplayMap();
    ASSERT_NE(dlg->MapDialog(), nullptr);
    EXPECT_EQ(boxes.Requests().size(), 1u);
    // The call carrying the token has to come before the one for the file; the token arrives
    // exactly as it was stored.
    ASSERT_EQ(fake->Names(), QStringList({"qZ", "qH"}));
    EXPECT_EQ(fake->calls[0].args, QStringList({kToken}));
    EXPECT_EQ(fake->calls[1].args, QStringList({"t", "f", "o"}));
    ASSERT_EQ(dlg->attached.size(), 1u);
    EXPECT_EQ(dlg->attached[0], dlg->MapDialog());
    CMapDialog *first = dlg->MapDialog();
    boxes.Clear();
    dlg->OnDisplayMap();
    EXPECT_EQ(dlg->MapDialog(), first);
    EXPECT_TRUE(boxes.Requests().empty()) << "no second notice";

    // Close clears the page; the next open file is handed over; closing the window detaches it.
    fake->calls.clear();
    dlg->ClearMapPage();
    dlg->SetFile(GraphKindMp4, media, true, true);
    dlg->GiveMapTheOpenFile();
    EXPECT_EQ(fake->Names(), QStringList({"qJ", "qH"}));
    QTest::mouseClick(first->findChild<QPushButton *>("1160"), Qt::LeftButton);
    EXPECT_EQ(dlg->MapDialog(), nullptr);
    // The first opening and the closing account for two entries; the third comes from the steps
    // between them.
    ASSERT_EQ(dlg->attached.size(), 3u);
    EXPECT_EQ(dlg->attached.back(), nullptr);
    // The closed window may still await deferred deletion, which no event loop would carry out
    // here; it is done now, while the fixture is alive.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(MapCommands, BrowserMapOpensThePositionOrSaysWhyNot)
{
    std::vector<QUrl> opened;
    bool refuse = false;
    // Captures by reference, so setting refuse later in the test changes the answer of the opener
    // already installed.
    SetBrowserMapOpener([&](const QUrl &u) {
        opened.push_back(u);
        return !refuse;
    });
    CMessageBoxRecorder boxes;

    // DV and HDV files: nothing at all.
    for (GraphKind k : {GraphKindDVAvi, GraphKindHdv1080, GraphKindNone}) {
        dlg->SetFile(k, media, false, false);
        dlg->OnBrowserMap();
    }
    EXPECT_TRUE(boxes.Requests().empty());
    EXPECT_TRUE(opened.empty());

    struct Case {
        const char *what;
        bool gps, single;
        QString position;
        QStringList texts;
        bool opens;
    };
    // The last case is the only one that both shows a box and opens the browser; its message
    // informs and does not stop the command.
    const Case cases[] = {
        {"no GPS", false, false, QString(), {"No geotagging information available"}, false},
        {"GPS, none here",
         true,
         false,
         QString(),
         {"No geotagging information available at this playback position"},
         false},
        {"a position", true, false, "48.13743,-11.57549", {}, true},
        {"one location",
         true,
         true,
         "48.13743,11.57549",
         {"This file only contains a single GPS location. The map will therefore display the location corresponding to "
          "the beginning of the file."},
         true},
    };
    for (const Case &c : cases) {
        boxes.Clear();
        opened.clear();
        dlg->SetFile(GraphKindAvchd, media, c.gps, c.single);
        dlg->position = c.position;
        dlg->OnBrowserMap();
        ASSERT_EQ(boxes.Requests().size(), size_t(c.texts.size())) << c.what;
        for (int i = 0; i < c.texts.size(); ++i) {
            EXPECT_EQ(boxes.Requests()[size_t(i)].text, c.texts[i]) << c.what;
            EXPECT_EQ(boxes.Requests()[size_t(i)].caption, "Browser map") << c.what;
        }
        ASSERT_EQ(opened.size(), c.opens ? 1u : 0u) << c.what;
        if (c.opens) {
            // The position appears twice, so 48.13743,-11.57549 must end the address as
            // ll=48.13743,-11.57549&q=48.13743,-11.57549, minus sign and comma unescaped.
            EXPECT_EQ(opened[0].toString(),
                      "https://maps.google.com/maps?&t=h&z=15&spn=0.01,0.01&ll=" + c.position + "&q=" + c.position)
                << c.what;
        }
    }

    // The desktop refuses: the error with its number.
    refuse = true;
    boxes.Clear();
    dlg->SetFile(GraphKindMp4, media, true, false);
    dlg->position = "1.00000,2.00000";
    dlg->OnBrowserMap();
    ASSERT_EQ(boxes.Requests().size(), 1u);
    EXPECT_EQ(boxes.Requests()[0].text, "Failed to spawn the default web browser - error 0");
    EXPECT_EQ(boxes.Requests()[0].caption, "Error displaying browser map");
}

// Get Track's exporters, installed with the map window: an AVCHD clip and an MP4 movie each give a GPX track
// through their family's exporter; a program stream has one too; a kind without one gives none.
TEST_F(MapCommands, GetTrackExportersOfTheFamilies)
{
    ASSERT_TRUE(StoreMapToken(kToken, nullptr, *profile));
    dlg->SetFile(GraphKindAvchd, media, true, false);
    {
        CMessageBoxRecorder quiet;
        // Opening the window is what installs the exporters, so this has to come before the first
        // CreateMapTrackExporter.
        dlg->OnDisplayMap();
    }
    ASSERT_NE(dlg->MapDialog(), nullptr);
    EXPECT_EQ(CreateMapTrackExporter(1), nullptr) << "DV has no track";
    EXPECT_NE(CreateMapTrackExporter(6), nullptr) << "program streams have one";
    struct Case {
        int kind;
        const char *media;
    } cases[] = {{5, "avchdjobs_ac3.m2ts"}, {7, "nmea.mov"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.media);
        std::unique_ptr<IMapTrackExporter> x = CreateMapTrackExporter(c.kind);
        ASSERT_NE(x, nullptr);
        x->SetExportKind(IMapTrackExporter::kExportGpx);
        x->SetOption(false);
        ASSERT_TRUE(x->OpenFile(QString::fromStdString(vokt::test::Media(c.media))));
        EXPECT_GT(x->Total(), 0);
        const QString out = dir + "/track.gpx";
        CNewOutputFile file;
        ASSERT_TRUE(file.Create(out));
        // The worker takes over the output file; the test reads the result by its path only.
        x->Worker().SetOutput(std::move(file));
        ASSERT_TRUE(x->Worker().Start(nullptr, 0));
        QElapsedTimer t;
        // The wait ends after 30 seconds, so a stuck export fails the test and does not hang it.
        t.start();
        while (x->Worker().IsRunning() && t.elapsed() < 30000) QThread::msleep(5);
        ASSERT_FALSE(x->Worker().IsRunning());
        EXPECT_EQ(x->Worker().Stage(), kStageNone);
        // Matching by local name finds the points whatever namespace the GPX declares. Error
        // output is merged in, and atoi turns a text that does not begin with a number into 0, so
        // a broken file fails and prints its reason.
        const std::string lint = vokt::test::RunCommand("xmllint --xpath 'count(//*[local-name()=\"trkpt\"])' '" +
                                                        out.toStdString() + "' 2>&1");
        EXPECT_GT(std::atoi(lint.c_str()), 0) << lint;
        // The next case creates the same name again, and its count must not come from this track.
        QFile::remove(out);
    }
}
