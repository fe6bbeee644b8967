/*
 * Shows what the movie reader finds in an MP4 or MOV file, on a general page and a geotagging
 * page. The general page collects all it needs from the reader, closes it, and only then builds
 * the values. The geotagging page is split in two: ReadFix opens the file and stores the position
 * with a flag for each value, and ReadRows formats those fields without touching the file, so
 * ReadFix must run first.
 */
#include "app/properties/FilePropMP4.h"

#include <cmath>
#include <memory>

#include "foundation/Timecode.h"
#include "mp4/MP4RawReader.h"

using namespace props;

namespace {

// No time zone: the reader's movie keeps one outside a day's range.
constexpr int32_t kNoMovieZone = 1500;

// Gives back an opened reader or null, so callers have one failure to test whether the handle was
// null, memory ran out or the file was refused. The caller owns the reader.
std::unique_ptr<CMP4RawReader> OpenReader(FileHandle h)
{
    if (!h) return nullptr;
    std::unique_ptr<CMP4RawReader> reader;
    try {
        reader = std::make_unique<CMP4RawReader>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (FAILED(reader->Open(h))) return nullptr;
    return reader;
}

// `%d° %d' %.1f" N` from seconds of arc, the letter by the sign.
QString ArcText(float v, char positive, char negative)
{
    // Splitting the absolute value keeps floor from rounding negative angles away from zero. For
    // -171930 the degrees are 47, the remaining 2730 give 45 minutes, and 30 seconds are left; the
    // sign only picks the letter, and 0 takes the positive one.
    const float a = std::fabs(v);
    const float degrees = std::floor(a / 3600.0f);
    const float minutes = std::floor((a - degrees * 3600.0f) / 60.0f);
    const float seconds = a - degrees * 3600.0f - minutes * 60.0f;
    return CoordinateText(uint32_t(degrees), uint32_t(minutes), seconds, QChar(v >= 0 ? positive : negative));
}

} // namespace

QString props::Mp4AspectText(int width, int height, int sarNum, int sarDen)
{
    // Video of 1080 lines is often coded as 1088, a multiple of 16. For 1440 by 1088 with a 4:3
    // sample aspect, the products are 5760 and 3240, their divisor is 360, and the result is 16 x
    // 9.
    const int adjusted = height == 1088 ? 1080 : height;
    const int64_t x = int64_t(width) * sarNum, y = int64_t(adjusted) * sarDen;
    // This also protects the division below, since both products are above 0 once it has passed.
    if (x <= 0 || y <= 0) return {};
    const uint64_t g = Gcd64(uint64_t(x), uint64_t(y));
    return QString::asprintf("%lld x %lld", (long long)(x / int64_t(g)), (long long)(y / int64_t(g)));
}

PropRows CFilePropMP4::ReadRows()
{
    PropRows rows = LabelRows({"Type:", "Subtype:", "Profile/Level:", "Size:", "Bitrate:", "Duration:",
                               "Number of frames:", "", "Frame rate:", "Frame type:", "Video size:",
                               "Display aspect ratio:", "Rotation:", ""});
    std::unique_ptr<CMP4RawReader> reader = OpenReader(m_hFile);
    if (!reader) return rows;
    QString codec, profile;
    int64_t durationMs = 0, frames = 0;
    int32_t width = 0, height = 0, sarNum = 0, sarDen = 0, rotation = 0, factor = 1, scan = -1;
    uint32_t scale = 0, tick = 0;
    if (FAILED(reader->GetVideoFormatInfo(&codec, &profile, &durationMs, &frames, &width, &height, &sarNum, &sarDen,
                                          &rotation, &scale, &tick, &factor, &scan)))
        return rows;
    // The camera name and the zone have to be fetched while the reader still exists. Without a
    // movie the zone becomes 1500, which the range test near the end rejects.
    const QString camera = reader->GetCameraName();
    const int32_t zone = reader->GetMovie() ? reader->GetMovie()->info.zoneOffset : kNoMovieZone;
    int32_t channels = 0, kind = 1, rate = 0, bits = 0, kbps = 0;
    QString audioProfile, layout;
    // Audio that can't be read doesn't empty the page: the values return to their starting state,
    // so nothing half-read is shown beside the video rows.
    if (FAILED(reader->GetFileInfo(&channels, &kind, &audioProfile, &rate, &bits, &kbps, &layout))) {
        kind = 1;
        channels = rate = bits = kbps = 0;
        layout.clear();
    }
    reader.reset();
    // Both byte orders of 16-bit PCM are LPCM here.
    const bool lpcm = kind == MP4_AUDIO_PCM_LE || kind == MP4_AUDIO_PCM_BE;
    // These labels become rows 14 to 20. They can be added only now, because the third one depends
    // on whether the audio is PCM.
    for (const char* label : {"Audio format:", "Audio sampling:", lpcm ? "Bits per sample:" : "Audio bit rate:",
                              "Channels:", "", "Time zone:", "Camera:"})
        rows.push_back({QString::fromLatin1(label), {}});

    rows[0].value = QStringLiteral("MP4");
    rows[1].value = codec;
    rows[2].value = profile;
    const int64_t size = CPropFile(m_hFile).Size();
    if (size >= 0) rows[3].value = SizeText(uint64_t(size));
    DurationAndBitrate(durationMs, uint64_t(std::max<int64_t>(size, 0)), rows[5].value, rows[4].value);
    FormatGroupedUInt64(rows[6].value, uint64_t(std::max<int64_t>(frames, 0)));
    // Only 2 and 3 count as repeats. The repeat multiplies the tick, so 60000 over 1001 with a
    // repeat of 2 shows as 29.97.
    const int repeat = factor == 2 || factor == 3 ? factor : 1;
    if (scale != 0 && tick != 0) rows[8].value = FrameRateText(scale, uint64_t(tick) * uint64_t(repeat)) + RepeatSuffix(repeat);
    rows[9].value = scan == 0 ? QStringLiteral("Progressive") : scan == 1 ? QStringLiteral("Interlaced") : QString();
    if (width != 0) rows[10].value = QString::asprintf("%u x %u", unsigned(width), unsigned(height == 1088 ? 1080 : height));
    rows[11].value = Mp4AspectText(width, height, sarNum, sarDen);
    rows[12].value = QString::asprintf("%d deg", rotation);

    rows[14].value = lpcm ? QStringLiteral("LPCM") : kind == MP4_AUDIO_AAC ? QStringLiteral("AAC")
                     : kind == MP4_AUDIO_AC3                            ? QStringLiteral("AC-3")
                                                                        : QString();
    rows[15].value = AudioSamplingText(rate);
    rows[16].value = lpcm ? CountText(bits) : AudioBitRateText(kbps);
    rows[17].value = ChannelsText(channels, layout);
    // The bound is strict, so offsets of a full day or more leave the row empty.
    if (std::abs(zone) < 1440) rows[19].value = ZoneText(zone, true, false);
    rows[20].value = camera;
    return rows;
}

bool CFilePropMP4GPS::ReadFix()
{
    std::unique_ptr<CMP4RawReader> reader = OpenReader(m_hFile);
    if (!reader) return false;
    NmeaFix fix;
    const HRESULT hr = reader->GetGpsFix(0, &fix);
    // The fields are copied only on success; after a failure they keep what they held before the
    // call.
    if (SUCCEEDED(hr)) {
        m_hasLatitude = fix.hasLatitude;
        m_latitude = fix.latitude;
        m_hasLongitude = fix.hasLongitude;
        m_longitude = fix.longitude;
        m_hasAltitude = fix.hasAltitude;
        m_altitude = fix.altitude;
        m_hasSpeed = fix.hasSpeed;
        m_speed = fix.speed;
        m_hasTrack = fix.hasCourse;
        m_track = fix.course;
        m_hasTime = fix.hasTime;
        m_hours = fix.hours;
        m_minutes = fix.minutes;
        m_seconds = fix.seconds;
        m_hasDate = fix.hasDate;
        m_year = fix.year;
        m_month = fix.month;
        m_day = fix.day;
    }
    // The movie's location steps in when there is no fix or the fix has no latitude. It replaces
    // latitude, longitude and altitude together, while speed, track, time and date from a fix
    // stay. The count says how many values are present: 2 gives latitude and longitude but no
    // altitude.
    if ((FAILED(hr) || !m_hasLatitude) && reader->GetMovie()) {
        const MP4MovieInfo& info = reader->GetMovie()->info;
        m_hasLatitude = info.locationCount > 0;
        m_latitude = info.latitude;
        m_hasLongitude = info.locationCount > 1;
        m_longitude = info.longitude;
        m_hasAltitude = info.locationCount > 2;
        m_altitude = info.altitude;
    }
    // Latitude alone decides whether the page is shown; a missing longitude only leaves its row
    // empty.
    return m_hasLatitude;
}

PropRows CFilePropMP4GPS::ReadRows()
{
    PropRows rows = LabelRows({"Latitude:", "Longitude:", "Altitude:", "", "Speed:", "Track:", "Image Direction:",
                               "", "GPS Time:", "GPS Date:"});
    // The flags decide, not the values, because 0 is a valid coordinate and also the default of an
    // unset field.
    if (m_hasLatitude) rows[0].value = ArcText(m_latitude, 'N', 'S');
    if (m_hasLongitude) rows[1].value = ArcText(m_longitude, 'E', 'W');
    if (m_hasAltitude) rows[2].value = AltitudeText(m_altitude);
    if (m_hasSpeed) rows[4].value = QString::asprintf("%.2f knots", double(m_speed));
    if (m_hasTrack) rows[5].value = DirectionText(m_track, 'T');
    if (m_hasTime) rows[8].value = GpsTimeText(uint32_t(m_hours), uint32_t(m_minutes), m_seconds, 59.999f);
    if (m_hasDate) rows[9].value = GpsDateText(m_year, m_month, m_day, m_dateFormat);
    return rows;
}
