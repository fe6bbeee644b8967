/*
 * Finds when a recording was made, from a side file beside it or from the file system's own times.
 * ResolveDateSource is the entry: it sends the wanted kind to one reader of PSDateSource, or tries
 * several in turn. The side-file readers build a name, look it up on disk and convert the date
 * found to 100 ns units; the other two ask statx. Each reader assigns fileTime only after its last
 * check, so a failed attempt can be followed by another on the same object.
 */
#include "ps/PSDateSources.h"

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>

#include "foundation/FileAccess.h"
#include "foundation/ThmExif.h"
#include "foundation/Timecode.h"

namespace ps {

namespace {

constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;

int64_t FileTimeOf(int64_t seconds, uint32_t nanoseconds)
{
    // The part of the nanoseconds below 100 is cut, not rounded: 0 s and 250 ns give
    // 116444736000000002.
    return (seconds + kSecondsFrom1601To1970) * 10000000 + int64_t(nanoseconds / 100);
}

// statx of an openable file; false when the file cannot be opened for reading or asked.
bool StatFile(const QString& path, struct statx& st)
{
    UniqueFileHandle f(OpenFileForRead(path));
    if (!f) return false;
    // The empty name with AT_EMPTY_PATH asks about the open descriptor itself instead of looking
    // the path up a second time.
    return statx(FileDescriptor(f.get()), "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &st) == 0;
}

} // namespace

bool ParseMoi(std::span<const uint8_t> b, RecordDate& date)
{
    if (b.size() < kMoiBytes || b[0] != 'V' || b[1] != '6') return false;
    RecordDate d;
    d.year = (int(b[6]) << 8) | b[7];
    d.month = b[8];
    d.day = b[9];
    d.hour = b[10];
    d.minute = b[11];
    // The two bytes hold at most 65535 ms, so the quotient can reach 65 and needs the range test
    // below: 0xEA 0x5F is 59999 and gives 59.
    d.second = ((int(b[12]) << 8) | b[13]) / 1000;
    if (d.year < 1990 || d.year > 2999 || d.month > 12 || d.day > 31 || d.hour > 23 || d.minute > 59 || d.second > 59)
        return false;
    int64_t check = 0;
    if (!FileTimeFromDate(d, check)) return false;
    date = d;
    return true;
}

QString ThmPathFor(const QString& path)
{
    QString p = path;
    // Only a dot of the file name cuts: a dotted folder keeps its name.
    const int sep = int(std::max(p.lastIndexOf(QLatin1Char('/')), p.lastIndexOf(QLatin1Char('\\'))));
    const int dot = int(p.lastIndexOf(QLatin1Char('.')));
    // "/a.b/clip" has its last dot at 2 and its last separator at 4, so nothing is cut and the
    // name becomes "/a.b/clip.THM".
    if (dot > sep) p.truncate(dot);
    return p + QStringLiteral(".THM");
}

QString MoiPathFor(const QString& path)
{
    const QString ext = GetExtensionPart(path);
    if (ext.isNull() || ext.compare(QStringLiteral("mod"), Qt::CaseInsensitive) != 0) return QString();
    QString p = path;
    StripExtension(p);
    return p + QStringLiteral(".MOI");
}

QString FindSideFile(const QString& wanted)
{
    return FindFileAnyCase(wanted);
}

bool PSDateSource::ReadThmDate(const QString& path)
{
    thmPath = ThmPathFor(path);
    const QString file = FindSideFile(thmPath);
    if (file.isEmpty()) return false;
    ExifInfo info;
    ThmExifValues v;
    const int r = ReadThmExif(info, file, v);
    ClearExifInfo(info);
    if (r != 1) return false;
    const RecordDate d = WithDateFields(RecordDate{}, v);
    int64_t ft = 0;
    if (!FileTimeFromDate(d, ft)) return false;
    fileTime = ft;
    thm = v; // the camera values without the date
    return true;
}

bool PSDateSource::ReadMoiDate(const QString& path)
{
    const QString file = FindSideFile(MoiPathFor(path));
    if (file.isEmpty()) return false;
    UniqueFileHandle f(OpenFileForRead(file));
    if (!f) return false;
    uint8_t bytes[kMoiBytes];
    const DWORD got = ReadFileBytes(bytes, f.get(), DWORD(kMoiBytes));
    if (g_bFileReadError || got < kMoiBytes) return false;
    RecordDate d;
    int64_t ft = 0;
    if (!ParseMoi(bytes, d) || !FileTimeFromDate(d, ft)) return false;
    fileTime = ft;
    return true;
}

bool PSDateSource::ReadFileCreatedDate(const QString& path)
{
    struct statx st {};
    // statx can succeed without supplying the birth time; the mask tells whether the field was
    // filled.
    if (!StatFile(path, st) || !(st.stx_mask & STATX_BTIME)) return false;
    fileTime = FileTimeOf(st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
    return true;
}

bool PSDateSource::ReadFileModifiedDate(const QString& path)
{
    struct statx st {};
    if (!StatFile(path, st) || !(st.stx_mask & STATX_MTIME)) return false;
    fileTime = FileTimeOf(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
    return true;
}

bool ResolveDateSource(int& kind, bool streamHasRecords, const QString& path, PSDateSource& source)
{
    switch (kind) {
    case 2: return streamHasRecords;
    case 4: return source.ReadMoiDate(path);
    case 6: return source.ReadThmDate(path);
    case 7: return source.ReadFileCreatedDate(path);
    case 8: return source.ReadFileModifiedDate(path);
    // The file system's times are no part of the automatic choice. With no records and no usable
    // thumbnail but a good .MOI, 9 becomes 4.
    case 9:
        if (streamHasRecords) {
            kind = 2;
            return true;
        }
        if (source.ReadThmDate(path)) {
            kind = 6;
            return true;
        }
        if (source.ReadMoiDate(path)) {
            kind = 4;
            return true;
        }
        kind = 2;
        return false;
    default: return false;
    }
}

} // namespace ps
