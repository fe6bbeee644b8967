/*
 * Forwards DV file access to the shared file functions and turns their short counts and shared
 * read-error flag into results a caller can test. OpenReadWrite hands out a handle only once the
 * exclusive lock is held. Close, Size and SameFile accept a null handle.
 */
#include "dv/DVFileIo.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileOpen.h"

namespace dvio {

DVFileHandle OpenRead(const QString& path) { return OpenFileForRead(path); }

DVFileHandle OpenReadWrite(const QString& path)
{
    if (path.isEmpty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return kNoFile;
    }
    const int fd = OpenRegularFile(path, O_RDWR);
    if (fd < 0) {
        // Translated at once, before another system call can change errno.
        SetLastErrorFromErrno();
        return kNoFile;
    }
    if (!LockFileExclusive(fd)) {
        ::close(fd);
        SetLastError(ERROR_SHARING_VIOLATION);
        return kNoFile;
    }
    return FileHandleFromDescriptor(fd);
}


void Close(DVFileHandle h)
{
    if (h) CloseFileHandle(h);
}

uint32_t Read(DVFileHandle h, void* buf, uint32_t count, bool* error, bool* shortRead)
{
    // A whole read is a success whatever another thread did to the shared flags since.
    const DWORD n = ReadFileBytes(buf, h, count);
    // A short count alone is no failure: 80 of 120 bytes with the flag clear sets *shortRead, with
    // the flag set *error.
    const bool failed = n < count && g_bFileReadError;
    if (error) *error = failed;
    if (shortRead) *shortRead = !failed && n < count;
    return n;
}

int64_t ReadAt(DVFileHandle h, void* buf, uint64_t count, int64_t pos)
{
    // The cast below keeps 32 bits, so 0x100000010 bytes would turn into a read of 16.
    if (count > 0xFFFFFFFFull) return -1;
    const DWORD n = ReadFileBytesAt(buf, h, static_cast<DWORD>(count), pos);
    if (n < count && g_bFileReadError) return -1;
    return static_cast<int64_t>(n);
}

int64_t Seek(DVFileHandle h, int64_t distance, Origin origin)
{
    return SeekFile(static_cast<DWORD>(origin), h, distance);
}

uint32_t Write(DVFileHandle h, const void* buf, uint32_t count) { return WriteFileBytes(count, buf, h); }

int64_t Size(DVFileHandle h)
{
    struct stat st {};
    if (!h || ::fstat(FileDescriptor(h), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool SameFile(DVFileHandle a, const QString& path)
{
    struct stat sa {}, sb {};
    if (!a || ::fstat(FileDescriptor(a), &sa) != 0 || ::stat(path.toUtf8().constData(), &sb) != 0) return false;
    // Device and inode together identify a file, so links and other spellings of its path still
    // match.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace dvio
