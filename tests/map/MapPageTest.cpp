// The real map page in the web view, offscreen: what it requests, the track and marker it draws, the
// view commands, printing, and inputs that try to run script or leave the page.
#include "MapTestSupport.h"
#include "map/MapPageServer.h"

#include "foundation/MapGpsPoint.h"
#include "platform/ProfileStore.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPrinter>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <memory>

namespace
{

// Drives the real map window offscreen and checks it from the outside. The fixture writes a media
// file with a GPX side file, builds a dialog on a scratch profile and hands its browser to the
// tests. Commands go in through the dialog or the browser, and results come back by polling the
// page's voktState object, since page and test run asynchronously. The request log then shows
// which addresses were asked for. Settings shared by the whole process, the tile template and the
// printer chooser, are put back after each test.
QVariant RunJs(SimpleBrowser *b, const QString &script)
{
    QVariant result;
    // The answer arrives through a callback, so the loop below has to keep the event loop turning.
    // After 1000 rounds of 10 ms without an answer, the result stays an invalid QVariant.
    bool done = false;
    b->RunScript(script, [&](const QVariant &v) {
        result = v;
        done = true;
    });
    for (int i = 0; i < 1000 && !done; ++i)
        QTest::qWait(10);
    return result;
}

// The state crosses over as JSON text. If the page has no state yet, the text is empty and so is
// the object, and its fields then read as 0 or false.
QJsonObject State(SimpleBrowser *b)
{
    return QJsonDocument::fromJson(RunJs(b, "JSON.stringify(window.voktState)").toString().toUtf8()).object();
}

// Polls every 20 ms, so the default of 30000 gives 1500 rounds. The last check after the loop
// catches a condition that came true during the final wait.
bool WaitFor(const std::function<bool()> &cond, int ms = 30000)
{
    for (int i = 0; i < ms / 20; ++i) {
        if (cond())
            return true;
        QTest::qWait(20);
    }
    return cond();
}

struct TrackPoint {
    double lat, lon;
};

// Point 5, for example, is 47.5 + 0.005 + 2 * 0.0002 = 47.5054 and 8.25 + 0.0075 - 0.0003 =
// 8.2572. The small offsets bend the line, yet latitude still grows by at least 0.0006 per point
// and longitude by at least 0.0012.
std::vector<TrackPoint> MakeTrack(int n)
{
    std::vector<TrackPoint> t;
    for (int i = 0; i < n; ++i)
        t.push_back({47.5 + 0.001 * i + (i % 3) * 0.0002, 8.25 + 0.0015 * i - (i % 4) * 0.0003});
    return t;
}

// Six decimals hold the values of MakeTrack in full, as those have only four, so the bounds can be
// compared to within 1e-6.
QByteArray Gpx(const std::vector<TrackPoint> &t)
{
    QByteArray g = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx version=\"1.1\" creator=\"test\" "
                   "xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><name>t</name><trkseg>\n";
    for (const auto &p : t)
        g += QString::asprintf("<trkpt lat=\"%.6f\" lon=\"%.6f\"><ele>400</ele></trkpt>\n", p.lat, p.lon).toUtf8();
    return g + "</trkseg></trk></gpx>\n";
}

class MapPageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = vokt::test::ScratchDir("page");
        profile = std::make_unique<CProfileStore>(QString::fromStdString(dir + "/vokt-pro.ini"));
        // Tiles come from the own scheme, so no map server is needed. The token placeholder stays
        // in the template so that its handling is exercised too.
        SetMapTileTemplateForTest(QStringLiteral("vokt-map://tiles/{z}/{x}/{y}.png?access_token={accessToken}"));
    }
    void TearDown() override
    {
        // The dialog was built on the profile and goes first. Deleting a null pointer is harmless
        // if Open never made one.
        delete dlg.data();
        SetMapTileTemplateForTest(QString());
        SimpleBrowser::SetPrinterChooserForTest(nullptr);
    }

    // Opens the window on a media file with its side track; waits until the page took the file.
    void Open(const QString &media, const QByteArray &gpx, bool single = false)
    {
        // The side track is named after the whole media name, as in clip.MOV.gpx. A null array
        // leaves the side file out, while an empty one that is not null still writes an empty
        // file.
        std::ofstream(media.toStdString(), std::ios::binary) << "media";
        if (!gpx.isNull())
            std::ofstream((media + ".gpx").toStdString(), std::ios::binary).write(gpx.constData(), gpx.size());
        dlg = new CMapDialog(nullptr, *profile, [] {});
        dlg->SetToken(QStringLiteral("secret-token-123"));
        ASSERT_TRUE(dlg->Create());
        dlg->show();
        dlg->SetMediaFile(media, 7, true, single);
        ASSERT_TRUE(WaitFor([this] { return dlg->IsPageInitialised(); })) << "the page never took the file";
        browser = dlg->Browser();
    }

    std::string dir;
    std::unique_ptr<CProfileStore> profile;
    // Becomes null by itself when the dialog is destroyed.
    QPointer<CMapDialog> dlg;
    // Borrowed from the dialog, and set only once the page has taken the file.
    SimpleBrowser *browser = nullptr;
};

} // namespace

TEST_F(MapPageTest, TheTrackAndTheMarkerFollowTheFileAndTheCommands)
{
    const auto track = MakeTrack(40);
    const QString media = QString::fromStdString(dir + "/clip.MOV");
    Open(media, Gpx(track));
    int rc = -1;
    // A separate XML tool counts the points, so the expected number does not rest on the page's
    // own parser. Matching by local-name ignores the GPX default namespace.
    const QString count = QString::fromStdString(vokt::test::RunCommand(
        "xmllint --xpath 'count(//*[local-name()=\"trkpt\"])' '" + media.toStdString() + ".gpx'", &rc));
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(WaitFor([&] { return State(browser)["points"].toInt() > 0; }));
    QJsonObject s = State(browser);
    EXPECT_EQ(s["points"].toInt(), count.trimmed().toInt());
    EXPECT_TRUE(s["token"].toBool());
    EXPECT_TRUE(s["hasGps"].toBool());
    // Each limit starts at the opposite extreme, so the first point replaces all four.
    double south = 90, west = 180, north = -90, east = -180;
    for (const auto &p : track) {
        south = std::min(south, p.lat), north = std::max(north, p.lat);
        west = std::min(west, p.lon), east = std::max(east, p.lon);
    }
    // The page reports its bounds as south, west, north, east.
    const QJsonArray b = s["bounds"].toArray();
    ASSERT_EQ(b.size(), 4);
    EXPECT_NEAR(b[0].toDouble(), south, 1e-6);
    EXPECT_NEAR(b[1].toDouble(), west, 1e-6);
    EXPECT_NEAR(b[2].toDouble(), north, 1e-6);
    EXPECT_NEAR(b[3].toDouble(), east, 1e-6);
    EXPECT_EQ(dlg->windowTitle(), "Map (Beta) - clip.MOV");

    // Playback: the marker goes through the fixes in order.
    for (int i = 0; i < 5; ++i) {
        auto p = std::make_unique<MapGpsPoint>();
        p->latitudeValid = p->longitudeValid = 1;
        // The fix carries floats, which near 47.5 are about 0.000004 apart. The tolerance of 1e-4
        // below absorbs that and is still smaller than the step between neighbouring points, so a
        // match means this very fix.
        p->latitude = float(track[size_t(i)].lat);
        p->longitude = float(track[size_t(i)].lon);
        ASSERT_TRUE(PostMapGpsPoint(dlg->GetSafeHwnd(), std::move(p)));
        // Delivers what is queued for the dialog now, before the polling starts.
        QCoreApplication::sendPostedEvents(dlg);
        ASSERT_TRUE(WaitFor([&] {
            const QJsonArray m = State(browser)["marker"].toArray();
            return m.size() == 2 && std::abs(m[0].toDouble() - track[size_t(i)].lat) < 1e-4 &&
                   std::abs(m[1].toDouble() - track[size_t(i)].lon) < 1e-4;
        })) << "fix "
            << i;
    }

    // View commands and closing the file.
    dlg->OnTrackOverview();
    ASSERT_TRUE(WaitFor([&] { return State(browser)["mode"].toString() == "o"; }));
    EXPECT_FALSE(State(browser)["follow"].toBool());
    dlg->OnFollow();
    ASSERT_TRUE(WaitFor([&] { return State(browser)["mode"].toString() == "f"; }));
    dlg->OnReset();
    ASSERT_TRUE(WaitFor([&] { return State(browser)["resets"].toInt() == 1; }));
    dlg->ClearMap();
    ASSERT_TRUE(WaitFor([&] { return State(browser)["cleared"].toInt() == 1; }));
    s = State(browser);
    EXPECT_EQ(s["points"].toInt(), 0);
    EXPECT_TRUE(s["marker"].isNull());

    // Only the own scheme and the stand-in tiles were asked for; the token never shows in what is kept.
    const QStringList requests = MapRequestGuard()->Requests();
    // Without this check an empty log would pass the loop below unseen.
    ASSERT_FALSE(requests.isEmpty());
    bool tiles = false;
    for (const QString &r : requests) {
        EXPECT_TRUE(r.startsWith("vokt-map://")) << r.toStdString();
        EXPECT_FALSE(r.contains("secret-token")) << r.toStdString();
        tiles = tiles || r.startsWith("vokt-map://tiles/");
    }
    EXPECT_TRUE(tiles) << "the map asked for no tiles";

    const QString png = QDir(qEnvironmentVariable("VOKT_BUILD_DIR")).filePath("map-window.png");
    EXPECT_TRUE(dlg->grab().save(png));
}

TEST_F(MapPageTest, PrintingPutsThePathAndPageNumberOnTheSheet)
{
    const QString media = QString::fromStdString(dir + "/holiday clip.MOV");
    Open(media, Gpx(MakeTrack(10)));
    const QString pdf = QString::fromStdString(dir + "/map.pdf");
    // Stands in for the printer dialog: it directs the output to a PDF and returns true to let
    // printing go on. The path is captured by value because the chooser is kept beyond this
    // statement.
    SimpleBrowser::SetPrinterChooserForTest([pdf](QPrinter &printer, QWidget *) {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        return true;
    });
    dlg->OnPrint();
    // Written whole once the trailer's end mark closes it.
    ASSERT_TRUE(WaitFor([&] {
        // The file is reopened on each poll, because it may be missing or half written at first.
        QFile f(pdf);
        return f.open(QIODevice::ReadOnly) && f.readAll().trimmed().endsWith("%%EOF");
    }, 60000)) << "nothing printed";
    int rc = -1;
    const std::string text = vokt::test::RunCommand("pdftotext -layout '" + pdf.toStdString() + "' -", &rc);
    ASSERT_EQ(rc, 0);
    // The full path, with the space in its name, has to come out as readable text.
    EXPECT_NE(text.find(media.toStdString()), std::string::npos) << text;
    EXPECT_NE(text.find(" 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("&b"), std::string::npos) << text;
}

TEST_F(MapPageTest, HostileNamesAndTracksRunNothingAndTheViewStaysOnThePage)
{
    // Quotes and tags that would break out of script text or markup if the name were pasted in
    // raw. The closing tag has a backslash because a slash would split the file name.
    const QString media = QString::fromStdString(dir + "/a'b\"c<script>x=0<\\script><img src=x onerror=\"x=1\">.MOV");
    const QByteArray hostile =
        "<?xml version=\"1.0\"?>\n<gpx><trk><name>');x=1;//&lt;/script&gt;<script>x=2</script>\u2028</name><trkseg>"
        "<trkpt lat=\"1\" lon=\"2\"><name><![CDATA[<img src=x onerror=x=3>]]></name></trkpt>"
        "<trkpt lat=\"');x=4;//\" lon=\"3\"/><trkpt lat=\"1.5\" lon=\"2.5\" onerror=\"x=5\"/></trkseg></trk></gpx>";
    Open(media, hostile);
    // Three positions go in and two are kept: the one whose latitude is script text is not a
    // number and is dropped.
    ASSERT_TRUE(WaitFor([&] { return State(browser)["points"].toInt() == 2; }));
    // The payloads assign to x, so if one ran, its type would no longer be undefined. The script
    // count and the onerror search reveal markup that was inserted without running.
    const QString probe = "JSON.stringify([typeof window.x, document.getElementsByTagName('script').length, "
                          "document.querySelectorAll('[onerror]').length, location.href])";
    const QString before = RunJs(browser, probe).toString();
    EXPECT_TRUE(before.startsWith("[\"undefined\",3,0,")) << before.toStdString();

    // Texts of a position go in as text; an entity bomb is refused; the page still answers.
    auto p = std::make_unique<MapGpsPoint>();
    p->latitudeValid = p->longitudeValid = 1;
    p->latitude = 1;
    p->longitude = 2;
    const std::u16string evil = u"<img src=x onerror=x=6>";
    SetMapGpsText(p->latitudeText, evil.c_str(), evil.size());
    PostMapGpsPoint(dlg->GetSafeHwnd(), std::move(p));
    QCoreApplication::sendPostedEvents(dlg);
    // No position was posted before this one, so a marker that is not null shows the hostile text
    // was processed.
    ASSERT_TRUE(WaitFor([&] { return !State(browser)["marker"].isNull(); }));
    const QString bomb = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
                         "\"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]><gpx><trk><trkseg>"
                         "<trkpt lat=\"5\" lon=\"6\"><name>&lol2;</name></trkpt></trkseg></trk></gpx>";
    ASSERT_TRUE(browser->CallScriptFunction("qG", {bomb}));
    // The call itself is accepted; the refusal shows in the point count, which falls from 2 to 0.
    ASSERT_TRUE(WaitFor([&] { return State(browser)["points"].toInt() == 0; }));
    EXPECT_EQ(RunJs(browser, "1 + 1").toInt(), 2);
    EXPECT_FALSE(browser->CallScriptFunction("alert", {"x"})) << "only announced functions are called";
    // Plain script objects inherit this name, so a bare property lookup would find it.
    EXPECT_FALSE(browser->CallScriptFunction("constructor", {"x"}));

    // Leaving the page and opening windows are refused.
    // The page asks its host about every top-level navigation before its own rule refuses it; the host
    // here lets each go on to that rule, as the dialog does.
    auto asked = std::make_shared<QStringList>();
    browser->SetNotifyHandler([asked](const SimpleBrowserNotification &n) {
        if (n.code == kSbBeforeNavigate2)
            asked->append(n.url);
        return 0L;
    });
    // The closing 0 gives the script a plain value to return.
    RunJs(browser, "window.open('https://example.com/'); location.href = 'https://example.com/'; 0");
    EXPECT_TRUE(WaitFor([&] { return !asked->filter("example.com").isEmpty(); })) << asked->join(' ').toStdString();
    // The same probe again, now also checking that the address is still the map page.
    const QString after = RunJs(browser, probe).toString();
    EXPECT_TRUE(after.startsWith("[\"undefined\",3,0,")) << after.toStdString();
    EXPECT_TRUE(after.contains("vokt-map://app/map.html")) << after.toStdString();
    for (const QString &r : MapRequestGuard()->Requests())
        EXPECT_FALSE(r.contains("example.com")) << r.toStdString();
}

TEST_F(MapPageTest, ALongTrackIsFetchedByThePageOnce)
{
    const auto track = MakeTrack(6000);
    const QByteArray gpx = Gpx(track);
    // Each point takes at least 61 bytes, so 6000 of them give at least 366,000, above the 262,144
    // required here.
    ASSERT_GT(gpx.size(), 256 * 1024);
    Open(QString::fromStdString(dir + "/long.MOV"), gpx);
    ASSERT_TRUE(WaitFor([&] { return State(browser)["points"].toInt() == 6000; }));
    int fetched = 0;
    // Each match adds 1; tile and page requests add 0.
    for (const QString &r : MapRequestGuard()->Requests())
        fetched += r.startsWith("vokt-map://app/arg/");
    EXPECT_EQ(fetched, 1);
    // Served once: asking again finds nothing.
    EXPECT_EQ(RunJs(browser, "window.voktFetchArg('vokt-map://app/arg/000000000001')").toString(), "");
    // An address outside the own scheme gives the same empty answer.
    EXPECT_EQ(RunJs(browser, "window.voktFetchArg('https://example.com/')").toString(), "");
}
