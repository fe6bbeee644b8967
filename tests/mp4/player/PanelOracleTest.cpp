// The panel the player shows against readers we did not write: the recording date, time and position of a
// movie as exiftool reads them, the GPS values of an NMEA track as its subtitle cues state them, and the
// panel picture itself.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <cmath>
#include <gtest/gtest.h>

#include "tests/foundation/QStringPrinter.h"
#include "tests/mp4/player/MP4PlayerTestSupport.h"

using namespace mp4player;
using vokt::test::Media;

namespace {

const QString kDeg(QChar(0x00B0));

// The panel's text of a position in degrees: degrees, minutes, seconds to a tenth (at most 59.9) and the
// hemisphere.
QString PanelDms(double degrees, char positive, char negative)
{
    // Works in seconds of arc so that degrees, minutes and seconds come off one value. For
    // -33.75205, a is 121507.38, which gives d = 33, m = 45 and s = 7.38, shown as 33, 45' and
    // 07.4" with the negative letter.
    const double a = std::fabs(degrees) * 3600;
    const double d = std::floor(a / 3600), m = std::floor((a - d * 3600) / 60);
    // Without the cap, 59.97 seconds would be rounded to "60.0" by the format below; it stays at
    // 59.9 instead, and the minute is not carried.
    const double s = std::min(59.9, a - d * 3600 - m * 60);
    return QString::asprintf("%02d", int(d)) + kDeg +
           QString::asprintf(" %02d' %04.1f\" %c", int(m), s, degrees >= 0 ? positive : negative);
}

// Reads a file's tags by name. With -j exiftool prints an array holding one object per file, hence
// at(0), and -n keeps positions as plain numbers. Output that is not JSON yields an empty object,
// which the caller's count of date numbers then rejects.
QJsonObject Exiftool(const std::string& path)
{
    const std::string out = vokt::test::RunCommand("exiftool -j -n -Keys:all -QuickTime:CreateDate '" + path + "'");
    return QJsonDocument::fromJson(QByteArray::fromStdString(out)).array().at(0).toObject();
}

// The six numbers of a date text ("2019:02:12 15:27:12+08:00", "2021-06-12T08:15:30Z").
std::vector<int> DateNumbers(const QString& text)
{
    // A zone offset adds numbers after the sixth: the first example gives 2019, 2, 12, 15, 27, 12,
    // 8, 0. Callers therefore check for at least six and use the first six.
    std::vector<int> n;
    for (const auto& m : QRegularExpression("\\d+").globalMatch(text)) n.push_back(m.captured().toInt());
    return n;
}

// Texts 1 to 5 of the panel's nine in the GPS layout; the default layout orders its texts
// differently.
struct GpsTexts {
    QString time, date, latitude, longitude, altitude;
};

// Pauses on frame 0 in the GPS layout and reads the panel.
GpsTexts PanelOf(Player& p)
{
    p.graph.SetPanelLayout(1);
    // These are EXPECT checks because an ASSERT cannot be used in a function that returns a value.
    // The test runs on after a failure here.
    EXPECT_EQ(p.graph.Pause(), S_OK) << p.graph.ErrorText().toStdString();
    EXPECT_EQ(p.ShownFrame(0), 0);
    const auto t = p.graph.Overlay()->LastTexts();
    EXPECT_EQ(t.size(), 9u);
    // The size check above does not stop the function, so a short list has to leave before it is
    // indexed.
    if (t.size() < 9) return {};
    return {t[1], t[2], t[3], t[4], t[5]};
}

} // namespace

// Compares the panel's date, time and position for frame 0 with exiftool's reading of the same
// file, formatted here by the panel's own rules.
TEST(MP4PanelOracle, DateTimeAndPositionAsExiftoolReadsThem)
{
    struct Case {
        const char* name;
        std::string path;
        int32_t source;
    };
    std::vector<Case> cases = {{"meta.mov from the movie's keys", Media("meta.mov"), 3}};
    const std::string phone = vokt::test::Fixture("mp4/phone_keys_iso6709.mov");
    // The phone recording is an optional fixture. It asks for source 9, the automatic choice,
    // while the first case names source 3 directly; both have to end at 3.
    if (!phone.empty()) cases.push_back({"phone MOV, automatic source", phone, 9});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject e = Exiftool(c.path);
        // The camera's recording date when the keys have one, else the movie header's.
        QString when = e.value("CreationDate").toString();
        if (when.isEmpty()) when = e.value("CreationTime").toString();
        // The last resort is the movie header's date, which the exiftool command asks for
        // explicitly.
        if (when.isEmpty()) when = e.value("CreateDate").toString();
        const std::vector<int> d = DateNumbers(when);
        ASSERT_GE(d.size(), 6u);
        // The position: ISO 6709 text or "lat lon [alt]".
        double lat = 0, lon = 0, alt = 0;
        bool haveAlt = false;
        if (e.contains("GPSCoordinates")) {
            const auto parts = e.value("GPSCoordinates").toString().split(' ');
            // QStringList::value gives an empty string past the end, so a text of two parts leaves
            // the altitude at 0 and haveAlt false instead of reading out of range.
            lat = parts.value(0).toDouble();
            lon = parts.value(1).toDouble();
            haveAlt = parts.size() > 2;
            alt = parts.value(2).toDouble();
        } else {
            // Each number begins at its sign, which is what separates them: "-33.7520+151.2076"
            // splits into latitude -33.7520 and longitude +151.2076. The third group is optional,
            // and when it is missing haveAlt is false.
            const auto m = QRegularExpression("([+-][\\d.]+)([+-][\\d.]+)([+-][\\d.]+)?").match(e.value("Location").toString());
            ASSERT_TRUE(m.hasMatch());
            lat = m.captured(1).toDouble();
            lon = m.captured(2).toDouble();
            haveAlt = !m.captured(3).isEmpty();
            alt = m.captured(3).toDouble();
        }
        Player p;
        ASSERT_EQ(p.Build(c.path, 2, nullptr, c.source), S_OK) << p.graph.ErrorText().toStdString();
        EXPECT_EQ(p.graph.MetaSourceKind(), 3) << "no .THM beside it: the automatic source is the header";
        const GpsTexts t = PanelOf(p);
        // The panel puts the day first, so 2019:02:12 is expected as 12/02/2019.
        EXPECT_EQ(t.date, QString::asprintf("%02d/%02d/%04d", d[2], d[1], d[0]));
        EXPECT_EQ(t.time, QString::asprintf("%02d:%02d:%02d", d[3], d[4], d[5]));
        EXPECT_EQ(t.latitude, PanelDms(lat, 'N', 'S'));
        EXPECT_EQ(t.longitude, PanelDms(lon, 'E', 'W'));
        // A missing altitude is shown as six dashes, which is different from a real altitude of 0,
        // "0.0 m".
        EXPECT_EQ(t.altitude, haveAlt ? QString::asprintf("%.1f m", alt) : QString("------"));
        p.graph.Stop();
    }
}

// Seeks to frames inside each of the three cues and recomputes the expected panel texts from the
// raw NMEA fields of the cue that covers the frame.
TEST(MP4PanelOracle, NmeaValuesOfEachFrameAreThoseOfItsCue)
{
    // The cues of the subtitle file the track was made from: start second, $GPRMC and optional $GPGGA fields.
    QFile srt(QString::fromStdString(Media("nmea_gga.srt")));
    ASSERT_TRUE(srt.open(QIODevice::ReadOnly));
    struct Cue {
        QStringList rmc, gga;
    };
    std::vector<Cue> cues;
    for (const QString& line : QString::fromLatin1(srt.readAll()).split('\n')) {
        // Every $GPRMC line opens a cue and a $GPGGA line joins the latest one, so the file must
        // have an RMC line before its first GGA line.
        if (line.startsWith("$GPRMC")) cues.push_back({line.trimmed().split(','), {}});
        if (line.startsWith("$GPGGA")) cues.back().gga = line.trimmed().split(',');
    }
    ASSERT_EQ(cues.size(), 3u);
    // NMEA writes whole degrees and minutes run together, with two degree digits for latitude and
    // three for longitude. "3345.123" with 2 digits is 33 + 45.123 / 60 = 33.75205, made negative
    // for S or W.
    auto nmeaDegrees = [](const QString& v, const QString& hemi, int degDigits) {
        const double d = v.left(degDigits).toDouble() + v.mid(degDigits).toDouble() / 60;
        return hemi == "S" || hemi == "W" ? -d : d;
    };

    Player p;
    ASSERT_EQ(p.Build(Media("nmea_gga.mov")), S_OK) << p.graph.ErrorText().toStdString();
    p.graph.SetPanelLayout(1);
    ASSERT_EQ(p.graph.Pause(), S_OK);
    for (int64_t frame : {0, 12, 30, 60, 74}) {
        SCOPED_TRACE(frame);
        ASSERT_EQ(p.graph.SeekToFrame(frame), S_OK);
        ASSERT_EQ(p.ShownFrame(frame), frame);
        const auto t = p.graph.Overlay()->LastTexts();
        ASSERT_EQ(t.size(), 9u);
        // A cue covers 25 frames: 0 and 12 fall in cue 0, 30 in cue 1, 60 and 74 in cue 2. Frame
        // 74 is the last one before the index would leave the three cues.
        const Cue& c = cues[size_t(frame / 25)];
        // An RMC status other than A means there is no valid fix, and the panel must then show
        // dashes for position, speed and altitude, not values from an earlier cue.
        if (c.rmc[2] != "A") {
            EXPECT_EQ(t[3], "----------------");
            EXPECT_EQ(t[6], "--------");
            EXPECT_EQ(t[5], "------");
            continue;
        }
        EXPECT_EQ(t[3], PanelDms(nmeaDegrees(c.rmc[3], c.rmc[4], 2), 'N', 'S'));
        EXPECT_EQ(t[4], PanelDms(nmeaDegrees(c.rmc[5], c.rmc[6], 3), 'E', 'W'));
        // RMC gives speed in knots: 10 knots times 1.852 is 18.52, shown as "18.5 km/h".
        EXPECT_EQ(t[6], QString::asprintf("%.1f km/h", c.rmc[7].toDouble() * 1.852));
        EXPECT_EQ(t[7], QString::asprintf("%.1f", c.rmc[8].toDouble()) + kDeg + " T");
        // Altitude comes from the GGA sentence alone, so a cue with a fix but no GGA line still
        // shows dashes here.
        EXPECT_EQ(t[5], c.gga.isEmpty() ? QString("------") : QString::asprintf("%.1f m", c.gga[9].toDouble()));
    }
    p.graph.Stop();
}

// Runs the demultiplexer and panel filter without the player, turns the first panel frame into an
// upright image and checks it after a round trip through a PNG file.
TEST(MP4PanelOracle, ThePanelPictureOfFrameZero)
{
    DemuxGraph g;
    ASSERT_EQ(g.Load(Media("meta.mov")), S_OK);
    auto* overlay = new CMP4VideoMetaTrans();
    ComPtr<IBaseFilter> hold(overlay);
    // Load has to come first, as the creation time is taken from the demultiplexer.
    overlay->SetDateSource(3, true, g.demux->GetCreationTime());
    g.graph->AddFilter(hold.Get(), "MP4 Metadata");
    ASSERT_EQ(ConnectPinToFilterDirect(g.graph.Get(), g.demux->MetaPin(), hold.Get(), nullptr), S_OK);
    // The capture size must cover a whole frame of 280000 bytes; the helper's default of 64 would
    // keep just the start of the picture.
    auto panel = g.Sink(overlay->OutputPin(), 700 * 100 * 4);
    // The panel's records travel with the video samples, so the video pin needs a sink as well,
    // although its pictures are not looked at.
    auto video = g.Sink(g.demux->VideoPin());
    g.RunToEnd({panel.Get(), video.Get()});
    const auto frames = panel->Samples();
    ASSERT_FALSE(frames.empty());
    // Frame 0's output picture: RGB32 rows stored bottom-up.
    ASSERT_EQ(frames[0].data.size(), size_t(700 * 100 * 4));
    QImage image(700, 100, QImage::Format_RGB32);
    // Image row 0 is the top line and comes from stored row 99, so the loop turns the picture
    // upright.
    for (int y = 0; y < 100; ++y)
        std::memcpy(image.scanLine(y), frames[0].data.data() + size_t(99 - y) * 700 * 4, 700 * 4);
    const std::string path = vokt::test::ScratchDir("panel_png") + "/panel_frame0.png";
    ASSERT_TRUE(image.save(QString::fromStdString(path)));
    const QImage back(QString::fromStdString(path));
    EXPECT_EQ(back.size(), QSize(700, 100));
    int lit = 0;
    for (int y = 0; y < back.height(); ++y)
        for (int x = 0; x < back.width(); ++x)
            if (qRed(back.pixel(x, y)) > 128) ++lit;
    EXPECT_GT(lit, 500) << "red texts on black";
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The length is given explicitly so that the comparison covers exactly the eight bytes of the
    // PNG signature.
    EXPECT_EQ(f.read(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
}
