// "Get Track" end to end on the real page: the program's own MP4/MOV exporter writes the GPX of a movie's
// NMEA track beside it, and the page draws exactly the points and extent that xmllint reads from that file.
#include "MapTestSupport.h"
#include "map/MapPageServer.h"

#include "app/MapTrackExporters.h"
#include "platform/ProfileStore.h"
#include "tests/common/TestSupport.h"
#include "tests/ps/PsTestMedia.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <filesystem>

namespace
{

QJsonObject PageState(SimpleBrowser *b)
{
    QVariant result;
    bool done = false;
    b->RunScript("JSON.stringify(window.voktState)", [&](const QVariant &v) {
        result = v;
        done = true;
    });
    for (int i = 0; i < 1000 && !done; ++i)
        QTest::qWait(10);
    return QJsonDocument::fromJson(result.toString().toUtf8()).object();
}

bool WaitForMapTrackFromMovie(const std::function<bool()> &cond, int ms = 30000)
{
    for (int i = 0; i < ms / 20 && !cond(); ++i)
        QTest::qWait(20);
    return cond();
}

// Every value of one attribute of the file's track points, as xmllint reads them.
std::vector<double> TrackPointValues(const std::string &gpx, const char *attribute)
{
    int rc = -1;
    const QString out = QString::fromStdString(vokt::test::RunCommand(
        std::string("xmllint --xpath '//*[local-name()=\"trkpt\"]/@") + attribute + "' '" + gpx + "'", &rc));
    EXPECT_EQ(rc, 0) << out.toStdString();
    std::vector<double> values;
    static const QRegularExpression value(QStringLiteral("=\"([-0-9.]+)\""));
    for (auto it = value.globalMatch(out); it.hasNext();)
        values.push_back(it.next().captured(1).toDouble());
    return values;
}

// Runs Get Track on a copy of the media file in the real map window; the GPX written, whose points and extent
// the page must draw; checks of the family's own are left to the caller.
void GetTrackOnThePage(const std::string &source, int kind, std::string &gpx, std::vector<double> &lats,
                       std::vector<double> &lons)
{
    const std::string name = std::filesystem::path(source).filename().string();
    const std::string dir = vokt::test::ScratchDir("map-track-" + name);
    const std::string media = dir + "/" + name;
    std::filesystem::copy_file(source, media);
    CProfileStore profile(QString::fromStdString(dir + "/vokt-pro.ini"));
    SetMapTileTemplateForTest(QStringLiteral("vokt-map://tiles/{z}/{x}/{y}.png?access_token={accessToken}"));
    auto progress = std::make_shared<StubProgress::Log>();
    SetMapExportProgressFactory(
        [progress](QWidget *, const QString &) { return std::make_unique<StubProgress>(progress); });
    SetMapTrackExporterFactory(CreateFamilyTrackExporter);
    QPointer<CMapDialog> dlg = new CMapDialog(nullptr, profile, [] {});
    struct Reset {
        QPointer<CMapDialog> &d;
        ~Reset()
        {
            delete d.data();
            SetMapTileTemplateForTest(QString());
            SetMapExportProgressFactory(nullptr);
            SetMapTrackExporterFactory(nullptr);
        }
    } reset{dlg};

    dlg->SetToken(QStringLiteral("secret-token-123"));
    ASSERT_TRUE(dlg->Create());
    dlg->show();
    dlg->SetMediaFile(QString::fromStdString(media), kind, true, false);
    ASSERT_TRUE(WaitForMapTrackFromMovie([&] { return dlg->IsPageInitialised(); })) << "the page never took the file";

    dlg->OnGetTrack();
    ASSERT_TRUE(WaitForMapTrackFromMovie([&] { return !dlg->IsExporting(); })) << "the export never ended";
    gpx = media + ".gpx";
    ASSERT_TRUE(std::filesystem::exists(gpx));
    ASSERT_FALSE(progress->positions.empty());
    EXPECT_EQ(progress->positions.back(), 100);

    lats = TrackPointValues(gpx, "lat");
    lons = TrackPointValues(gpx, "lon");
    ASSERT_EQ(lats.size(), lons.size());
    ASSERT_FALSE(lats.empty());
    const auto [south, north] = std::minmax_element(lats.begin(), lats.end());
    const auto [west, east] = std::minmax_element(lons.begin(), lons.end());
    SimpleBrowser *browser = dlg->Browser();
    ASSERT_TRUE(WaitForMapTrackFromMovie([&] { return PageState(browser)["points"].toInt() > 0; })) << "no track on the page";
    const QJsonObject s = PageState(browser);
    EXPECT_EQ(s["points"].toInt(), int(lats.size()));
    const QJsonArray b = s["bounds"].toArray();
    ASSERT_EQ(b.size(), 4);
    EXPECT_NEAR(b[0].toDouble(), *south, 1e-6);
    EXPECT_NEAR(b[1].toDouble(), *west, 1e-6);
    EXPECT_NEAR(b[2].toDouble(), *north, 1e-6);
    EXPECT_NEAR(b[3].toDouble(), *east, 1e-6);
}

} // namespace

TEST(MapTrackFromMovie, TheExportedNmeaTrackIsWhatThePageDraws)
{
    std::string gpx;
    std::vector<double> lats, lons;
    GetTrackOnThePage(vokt::test::Media("nmea_gga.mov"), 7, gpx, lats, lons);
    if (HasFatalFailure()) return;
    // The movie's two fixes (the cue without one adds no point): 33°45.123' S 151°12.456' E and
    // 0°0.5' S 0°1.25' W, one per frame of their cues.
    const auto [south, north] = std::minmax_element(lats.begin(), lats.end());
    const auto [west, east] = std::minmax_element(lons.begin(), lons.end());
    EXPECT_NEAR(*south, -(33 + 45.123 / 60), 1e-5);
    EXPECT_NEAR(*north, -0.5 / 60, 1e-5);
    EXPECT_NEAR(*west, -1.25 / 60, 1e-5);
    EXPECT_NEAR(*east, 151 + 12.456 / 60, 1e-5);
}

// The same for an AVCHD clip: the track is the AVCHD exporter's, one point per change of the camera's
// position, each a position the clip's records carry.
TEST(MapTrackFromMovie, TheExportedAvchdTrackIsWhatThePageDraws)
{
    std::string gpx;
    std::vector<double> lats, lons;
    GetTrackOnThePage(vokt::test::Media("avchdjobs_ac3.m2ts"), 5, gpx, lats, lons);
    if (HasFatalFailure()) return;
    EXPECT_GT(lats.size(), 1u);
    for (size_t i = 0; i < lats.size(); ++i) {
        EXPECT_NEAR(lats[i], 51.5, 0.1) << i;
        EXPECT_NEAR(lons[i], -2.13, 0.1) << i;
    }
}

TEST(MapTrackFromMovie, TheProgramStreamTrackIsWhatThePageDraws)
{
    // A camera file with a position in every GOP's record but every fifth: the exporter's GPX holds them.
    std::string gpx;
    std::vector<double> lats, lons;
    GetTrackOnThePage(pstest::Variant("pal_ari.MOD"), 6, gpx, lats, lons);
    if (HasFatalFailure()) return;
    std::vector<double> wantLat, wantLon;
    for (int g = 0; int(wantLat.size()) < int(lats.size()) && g < 100; ++g) {
        const pstest::GopValues v = pstest::ValuesOfGop(g);
        if (!v.gps) continue;
        wantLat.push_back((48 + 7 / 60.0 + v.latSec100 / 360000.0) * (v.latRef == 'S' ? -1 : 1));
        wantLon.push_back((11 + 31 / 60.0 + v.lonSec100 / 360000.0) * (v.lonRef == 'W' ? -1 : 1));
    }
    ASSERT_GE(lats.size(), 10u);
    ASSERT_EQ(wantLat.size(), lats.size());
    for (size_t i = 0; i < lats.size(); ++i) {
        EXPECT_NEAR(lats[i], wantLat[i], 1e-6) << i;
        EXPECT_NEAR(lons[i], wantLon[i], 1e-6) << i;
    }
}
