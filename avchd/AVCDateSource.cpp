#include "avchd/AVCDateSource.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>

#include "foundation/FileAccess.h"
#include "foundation/PlaylistDates.h"
#include "foundation/Timecode.h"

namespace {

constexpr int64_t kFileTimeEpoch = 116444736000000000LL; // 1601 to 1970 in 100 ns

// A civil date and time as a file time, taken as it stands (no zone); false for a date no calendar has.
bool FileTimeOfDate(const MplsClipDate& d, uint64_t* fileTime)
{
    if (d.year < 1601 || d.year > 30827 || !QDate(d.year, d.month, d.day).isValid() || d.hour < 0 || d.hour > 23 ||
        d.minute < 0 || d.minute > 59 || d.second < 0 || d.second > 59)
        return false;
    CivilTime c;
    c.year = d.year;
    c.month = d.month;
    c.day = d.day;
    c.hour = d.hour;
    c.minute = d.minute;
    c.second = d.second;
    *fileTime = uint64_t(NormaliseCivilTime(c) * 10000000 + kFileTimeEpoch);
    return true;
}

bool SearchFolder(const QString& input, const QString& folder, AVCDateSource& source, MplsClipDate* date)
{
    const QDir dir(folder);
    const QStringList names =
        dir.entryList({QStringLiteral("*.MPL")}, QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QString& name : names) {
        const QString candidate = folder + QLatin1Char('/') + name;
        if (!ReadMplsClipDateTime(input, candidate, *date)) continue;
        const QString canonical = QFileInfo(candidate).canonicalFilePath();
        source.mplPath = canonical.isEmpty() ? candidate : canonical;
        return true;
    }
    return false;
}

} // namespace

bool ReadMplDate(const QString& input, AVCDateSource& source)
{
    const QString folder = GetFolderPart(input);
    MplsClipDate date;
    if (!SearchFolder(input, folder, source, &date) &&
        !SearchFolder(input, folder + QStringLiteral("/../PLAYLIST"), source, &date))
        return false;
    uint64_t t = 0;
    if (!FileTimeOfDate(date, &t)) return false;
    source.recordingDate = t;
    return true;
}

bool ReadFileCreatedDate(const QString& input, AVCDateSource& source)
{
    int64_t t = 0;
    if (!ReadFileTime(input, true, &t)) return false;
    source.recordingDate = uint64_t(t);
    return true;
}

bool ReadFileModifiedDate(const QString& input, AVCDateSource& source)
{
    int64_t t = 0;
    if (!ReadFileTime(input, false, &t)) return false;
    source.recordingDate = uint64_t(t);
    return true;
}

int32_t AVCDateSource::Resolve(const QString& input, bool mdpm)
{
    switch (kind) {
    case 2: kind = mdpm ? 2 : 1; break;
    case 5: kind = ReadMplDate(input, *this) ? 5 : 1; break;
    case 7: kind = ReadFileCreatedDate(input, *this) ? 7 : 1; break;
    case 8: kind = ReadFileModifiedDate(input, *this) ? 8 : 1; break;
    case 9: kind = mdpm ? 2 : ReadMplDate(input, *this) ? 5 : 1; break;
    default: kind = 1; break;
    }
    return kind;
}

void AVCDateSource::SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours,
                                 int32_t minutes, int32_t seconds)
{
    timeShiftOn = on;
    shift = {years, months, days, hours, minutes, seconds};
}

void AVCDateSource::GetMetaSource(QString* path, int32_t* k) const
{
    if (k) *k = kind;
    if (path) *path = kind == 5 ? mplPath : QString();
}
