/*
 * Resolves the requested date source into the one that can really be used, with its base time as a
 * FILETIME. ResolveMP4DateSource tries the .THM file, the movie header or the file's own times,
 * and reports kind 1 when the chosen source yields no date. Callers should go by the returned
 * kind, not the one they asked for.
 */
#include "mp4/MP4DateSource.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTimeZone>

#include "foundation/ThmExif.h"
#include "mp4/MP4MetaExporter.h"
#include "platform/FileTimeEpoch.h"

namespace
{


uint64_t FileTimeOf(const QDateTime& t)
{
    // Milliseconds become 100 ns units before the epoch offset is added, so one second adds
    // 10000000.
    return uint64_t(t.toUTC().toMSecsSinceEpoch() * 10000 + kFileTimeUnixEpoch);
}

bool ReadThmDate(const QString& input, MP4DateSourceResult* r)
{
    if (input.isEmpty())
        return false;
    r->thmPath = MP4FindThm(input);
    ExifInfo info;
    ThmExifValues v;
    const int ok = ReadThmExif(info, r->thmPath, v);
    // Runs before the result is checked, so the EXIF data is released on failure too.
    ClearExifInfo(info);
    if (ok != 1)
        return false;
    r->exif = v; // the camera values without the date
    const QDate date(v.year, v.month, v.day);
    const QTime time(v.hour, v.minute, v.second);
    // FILETIME counts from 1601, so an earlier year has no valid value.
    if (!date.isValid() || !time.isValid() || v.year < 1601)
        return false;
    // The camera's civil time, kept as it stands (no zone rules).
    r->baseTime = FileTimeOf(QDateTime(date, time, QTimeZone::utc()));
    return true;
}

} // namespace

MP4DateSourceResult ResolveMP4DateSource(int32_t kind, const QString& input, uint64_t creationTime)
{
    MP4DateSourceResult r;
    r.kind = kind;
    switch (kind) {
    case 3:
        r.kind = creationTime ? 3 : 1;
        r.baseTime = creationTime;
        break;
    case 6:
        if (!ReadThmDate(input, &r))
            r.kind = 1;
        break;
    case 7:
    case 8: {
        const QFileInfo info(input);
        const QDateTime t = kind == 7 ? info.birthTime() : info.lastModified();
        if (t.isValid())
            r.baseTime = FileTimeOf(t);
        else
            r.kind = 1;
        break;
    }
    case 9:
        if (ReadThmDate(input, &r)) {
            r.kind = 6;
        } else if (creationTime) {
            r.kind = 3;
            r.baseTime = creationTime;
        } else {
            r.kind = 1;
        }
        break;
    default:
        break;
    }
    return r;
}
