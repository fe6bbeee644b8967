/*
 * Turns the user's choice of date source into the kind that can be had for a clip. Resolve tries
 * the readers and overwrites `kind` with the outcome, so a choice that ended as 1 stays 1 on
 * another call. The readers set the date only on success.
 */
#include "avchd/AVCDateSource.h"

#include <QFileInfo>

#include "avchd/AVCPlayerGraph.h"
#include "foundation/FileAccess.h"

bool ReadMplDate(const QString& input, AVCDateSource& source)
{
    int64_t t = 0;
    QString playlist;
    if (!ReadAVCPlaylistDate(input, t, &playlist)) return false;
    // Qt gives an empty canonical path for a file it cannot find; the path as reported is kept
    // then.
    const QString canonical = QFileInfo(playlist).canonicalFilePath();
    source.mplPath = canonical.isEmpty() ? playlist : canonical;
    source.recordingDate = uint64_t(t);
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
    // The camera's entries win; the playlist is read only without them, and 9 itself never
    // remains.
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
