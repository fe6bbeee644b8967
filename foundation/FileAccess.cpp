/*
 * Gives the program handle-style file calls on top of POSIX descriptors, with failures told
 * through the last error. A handle comes from OpenFileForRead or CreateFileForWrite, passes
 * through the read, write and seek calls, and ends in CloseFileHandle. Reads and writes meet in
 * ReadImpl and WriteImpl, which also set the shared error flags. Path helpers, time stamps and
 * deletion work on names and need no handle from the caller.
 */
#include "foundation/FileAccess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Calendar.h"
#include "platform/FileOpen.h"

// These flags are shared by all handles and threads, and later calls overwrite them, so they must
// be read right after the call they are to judge. They tell a failed call that returned 0 from one
// that had nothing to transfer.
std::atomic<bool> g_bFileReadError{false};
std::atomic<bool> g_bFileWriteError{false};
std::atomic<bool> g_bFileShortRead{false};

namespace {

QByteArray NativePath(const QString& path) { return QFile::encodeName(path); }

bool IsSeparator(QChar c) { return c == u'/' || c == u'\\'; }

qsizetype LastSeparator(const QString& path)
{
    for (qsizetype i = path.size() - 1; i >= 0; --i)
        if (IsSeparator(path[i])) return i;
    return -1;
}

// The index of the extension's dot, or -1.
qsizetype ExtensionDot(const QString& path)
{
    // Scans from the end and stops at the first separator, so a dot in a folder name is not taken
    // for an extension: "a.b/c" meets the slash and gives -1. Index 0 is never tested, so ".cfg"
    // has no extension.
    for (qsizetype i = path.size() - 1; i > 0; --i) {
        if (path[i] == u'.') return i;
        if (IsSeparator(path[i])) return -1;
    }
    return -1;
}

// Takes the exclusive lock of a "no sharing" open on the whole file.
bool LockExclusive(int fd)
{
    if (LockFileExclusive(fd)) return true;
    // EAGAIN means another holder has the lock, which callers see as a sharing violation; other
    // errors are translated as they are.
    if (errno == EAGAIN)
        SetLastError(ERROR_SHARING_VIOLATION);
    else
        SetLastErrorFromErrno();
    return false;
}

// Opens (creating when missing) without sharing, and empties the file only once the lock is held,
// so a file that another writer holds keeps its content.
int OpenNoSharingTruncated(const QString& path)
{
    if (path.isEmpty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    int fd;
    do {
        fd = ::open(NativePath(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SetLastErrorFromErrno();
        ::close(fd);
        return -1;
    }
    // A device or pipe has nothing to lock or truncate.
    if (!S_ISREG(st.st_mode)) return fd;
    if (!LockExclusive(fd)) {
        // Kept across the close, so that the cleanup cannot replace the reason the lock failed.
        DWORD err = GetLastError();
        ::close(fd);
        SetLastError(err);
        return -1;
    }
    if (ftruncate(fd, 0) != 0) {
        SetLastErrorFromErrno();
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the count or the end of the file; -1 on failure.
ssize_t ReadFully(int fd, uint8_t* buffer, size_t count, const LONGLONG* position)
{
    size_t done = 0;
    while (done < count) {
        // One call may deliver less than asked, so the loop goes on behind what has arrived: of 10
        // bytes at position 100, a first 4 make the next call ask for 6 at 104. With a position
        // the descriptor's own offset stays where it was; without one it advances.
        ssize_t n = position ? ::pread(fd, buffer + done, count - done, static_cast<off_t>(*position + done))
                             : ::read(fd, buffer + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t WriteFully(int fd, const uint8_t* buffer, size_t count, const LONGLONG* position)
{
    size_t done = 0;
    while (done < count) {
        ssize_t n = position ? ::pwrite(fd, buffer + done, count - done, static_cast<off_t>(*position + done))
                             : ::write(fd, buffer + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            // A write that takes nothing sets no errno and would loop forever, so it is reported
            // as a full disk.
            errno = ENOSPC;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

DWORD ReadImpl(void* buffer, FileHandle h, DWORD count, const LONGLONG* position)
{
    g_bFileShortRead = false;
    int fd = FileDescriptor(h);
    // A null buffer is accepted only with a count of 0, and a negative position is refused before
    // it reaches the system call.
    if (fd < 0 || (buffer == nullptr && count != 0) || (position && *position < 0)) {
        SetLastError(fd < 0 ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        g_bFileReadError = true;
        return 0;
    }
    ssize_t n = ReadFully(fd, static_cast<uint8_t*>(buffer), count, position);
    if (n < 0) {
        SetLastErrorFromErrno();
        g_bFileReadError = true;
        return 0;
    }
    g_bFileReadError = false;
    // Reaching the end early is not an error: asking for 100 bytes with 40 left returns 40, with
    // the short-read flag set and the error flag clear.
    if (static_cast<DWORD>(n) < count) g_bFileShortRead = true;
    return static_cast<DWORD>(n);
}

DWORD WriteImpl(DWORD count, const void* buffer, FileHandle h, const LONGLONG* position)
{
    int fd = FileDescriptor(h);
    if (fd < 0 || (buffer == nullptr && count != 0) || (position && *position < 0)) {
        SetLastError(fd < 0 ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        g_bFileWriteError = true;
        return 0;
    }
    ssize_t n = WriteFully(fd, static_cast<const uint8_t*>(buffer), count, position);
    if (n < 0) {
        SetLastErrorFromErrno();
        // The result is 0 even when part of the data went out before the failure, so 0 does not
        // mean the file is unchanged.
        g_bFileWriteError = true;
        return 0;
    }
    g_bFileWriteError = false;
    return static_cast<DWORD>(n);
}

} // namespace

// Bypasses the shared flags and the last error; a failure is told by -1 and errno alone. A result
// below the count means the file ended.
ssize_t PreadFully(int fd, uint8_t* buffer, size_t count, int64_t position)
{
    const LONGLONG at = position;
    return ReadFully(fd, buffer, count, &at);
}

// A handle is the descriptor plus one, so descriptor 0 becomes 1 and stays distinct from the null
// handle. A handle of -1 turns into -2, which callers reject as negative.
int FileDescriptor(FileHandle h) { return h ? static_cast<int>(reinterpret_cast<intptr_t>(h) - 1) : -1; }

FileHandle FileHandleFromDescriptor(int fd)
{
    return fd < 0 ? nullptr : reinterpret_cast<FileHandle>(static_cast<intptr_t>(fd) + 1);
}

bool CloseFileHandle(FileHandle h)
{
    int fd = FileDescriptor(h);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Closing releases the open file description's lock too. EINTR still closes on Linux: never retry.
    if (::close(fd) != 0 && errno != EINTR) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

// Looks at no file type, so a folder or device of that name counts as existing too.
bool FileExists(const QString& path)
{
    if (path.isEmpty()) return false;
    // A dangling symbolic link still occupies the name (an output must not be written through it).
    struct stat st;
    const QByteArray native = NativePath(path);
    return ::stat(native.constData(), &st) == 0 || ::lstat(native.constData(), &st) == 0;
}

// An exact match wins at once. Otherwise only the last part of the path is compared without case;
// the folder must be spelled as it is on disk.
QString FindFileAnyCase(const QString& path)
{
    if (path.isEmpty()) return QString();
    const QFileInfo info(path);
    if (info.isFile()) return path;
    const QDir dir = info.dir();
    const QString name = info.fileName();
    // The listing is sorted by name, so among several names differing only in case the first in
    // that order is taken.
    for (const QString& entry : dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        if (entry.compare(name, Qt::CaseInsensitive) == 0) return dir.filePath(entry);
    }
    return QString();
}

FileHandle OpenFileForRead(const QString& path)
{
    if (path.isEmpty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    // Never blocks on a FIFO or device named like a file, and tells writers of the program it is read.
    const int fd = OpenRegularFileForRead(path);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    // Only a hint for read-ahead; its result is ignored because reading works without it.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return FileHandleFromDescriptor(fd);
}

// Null when the file is locked elsewhere. For a regular file the lock taken here lasts until the
// handle is closed.
FileHandle CreateFileForWrite(const QString& path) { return FileHandleFromDescriptor(OpenNoSharingTruncated(path)); }

DWORD ReadFileBytes(void* buffer, FileHandle h, DWORD count) { return ReadImpl(buffer, h, count, nullptr); }

DWORD ReadFileBytesAt(void* buffer, FileHandle h, DWORD count, LONGLONG position)
{
    return ReadImpl(buffer, h, count, &position);
}

LONGLONG SeekFile(DWORD method, FileHandle h, LONGLONG distance)
{
    int fd = FileDescriptor(h);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    int whence;
    switch (method) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return -1;
    }
    // A position beyond the end is accepted and does not lengthen the file by itself.
    off_t pos = ::lseek(fd, static_cast<off_t>(distance), whence);
    if (pos < 0) {
        // A position before the start is the one invalid argument lseek sees here.
        SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : Win32ErrorFromErrno(errno));
        return -1;
    }
    return static_cast<LONGLONG>(pos);
}

DWORD WriteFileBytes(DWORD count, const void* buffer, FileHandle h) { return WriteImpl(count, buffer, h, nullptr); }

DWORD WriteFileBytesAt(DWORD count, const void* buffer, FileHandle h, LONGLONG position)
{
    return WriteImpl(count, buffer, h, &position);
}

// The limit counts UTF-16 units but the result counts UTF-8 bytes: one "é" returns 2. A limit
// beyond the text is cut to its length.
DWORD WriteFileAnsi(int characters, FileHandle h, const QString& text)
{
    qsizetype n = characters < 0 ? 0 : std::min<qsizetype>(characters, text.size());
    // Nothing to write is a success, decided before the handle is looked at, so the error flag
    // must be cleared here.
    if (n == 0) {
        g_bFileWriteError = false;
        return 0;
    }
    QStringEncoder encoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QByteArray bytes = encoder.encode(QStringView(text).left(n));
    // A limit that falls inside a surrogate pair leaves half a character, which cannot be encoded;
    // then nothing is written.
    if (encoder.hasError()) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        g_bFileWriteError = true;
        return 0;
    }
    // UTF-8 can take three bytes for one UTF-16 unit, so the size is checked again after encoding,
    // before it is narrowed to a DWORD.
    if (bytes.size() > static_cast<qsizetype>(UINT32_MAX)) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        g_bFileWriteError = true;
        return 0;
    }
    return WriteFileBytes(static_cast<DWORD>(bytes.size()), bytes.constData(), h);
}

bool TruncateAndDeleteFile(const QString& path)
{
    // Opening creates a missing file, so deleting one that is not there also succeeds. A file
    // locked by another holder is refused and keeps its content.
    int fd = OpenNoSharingTruncated(path);
    if (fd < 0) return false;
    // Partial outputs are regular files; a device named as an output (/dev/null) must never be unlinked.
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (::unlink(NativePath(path).constData()) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

// The date and time are local time, and only the last-write stamp changes.
bool SetFileWriteTime(const QString& path, int year, int month, int day, int hour, int minute, int second)
{
    if (path.isEmpty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    // The calendar range a file time can hold, and a real date and time of day.
    if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const QByteArray native = NativePath(path);
    struct stat st;
    if (::stat(native.constData(), &st) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    struct tm t = {};
    // The tm structure counts years from 1900 and months from 0, so March 2024 is stored as 124
    // and 2.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1; // the zone rules of that date decide
    // mktime also returns -1 for a valid moment, the second before 1970 began in UTC. Clearing
    // errno first lets the test below tell that moment from a failure.
    errno = 0;
    time_t utc = mktime(&t);
    if (utc == static_cast<time_t>(-1) && errno != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT; // last access stays
    times[1].tv_sec = utc;
    times[1].tv_nsec = 0;
    if (::utimensat(AT_FDCWD, native.constData(), times, 0) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

// Compares device and inode, so hard links and symbolic links to one file count as the same. False
// when either path cannot be examined.
bool IsSameFile(const QString& a, const QString& b)
{
    if (a.isEmpty() || b.isEmpty()) return false;
    struct stat sa, sb;
    if (::stat(NativePath(a).constData(), &sa) != 0 || ::stat(NativePath(b).constData(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool ReadFileTime(const QString& path, bool creation, int64_t* fileTime)
{
    const FileHandle h = OpenFileForRead(path);
    if (!h) return false;
    struct statx sx {};
    const unsigned mask = creation ? STATX_BTIME : STATX_MTIME;
    const int rc = ::statx(FileDescriptor(h), "", AT_EMPTY_PATH, mask, &sx);
    CloseFileHandle(h);
    // The call can succeed without delivering the stamp, for instance on a file system that
    // records no creation time; the returned mask tells whether it was filled.
    if (rc != 0 || !(sx.stx_mask & mask)) return false;
    const struct statx_timestamp& t = creation ? sx.stx_btime : sx.stx_mtime;
    // Turns seconds since 1970 into 100-nanosecond units since 1601: 1 second and 500 nanoseconds
    // give 116444736010000005.
    if (fileTime) *fileTime = (int64_t(t.tv_sec) + 11644473600LL) * 10000000 + int64_t(t.tv_nsec) / 100;
    return true;
}

// The separator is left off, so "dir/a.mp4" gives "dir". A null string means the path has no
// separator, while "/a.mp4" gives an empty one.
QString GetFolderPart(const QString& path)
{
    qsizetype i = LastSeparator(path);
    return i < 0 ? QString() : path.left(i);
}

// Without a separator the index is -1, so the cut starts at 0 and the whole path is the name.
QString GetFileNamePart(const QString& path) { return path.mid(LastSeparator(path) + 1); }

QString GetExtensionPart(const QString& path)
{
    qsizetype dot = ExtensionDot(path);
    // Null stands for no dot at all, which callers can tell from an empty extension with isNull.
    if (dot < 0) return QString();
    QString ext = path.mid(dot + 1);
    if (ext.isNull()) ext = QStringLiteral(""); // "movie." has an extension, an empty one
    return ext;
}

// Removes the last extension only, with its dot: "a.tar.gz" becomes "a.tar". Without one the path
// stays as it was.
bool StripExtension(QString& path)
{
    qsizetype dot = ExtensionDot(path);
    if (dot < 0) return false;
    path.truncate(dot);
    return true;
}
