#include "dv/DVFileIo.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dvio {

namespace {
QByteArray Native(const QString& path) { return path.toUtf8(); }
} // namespace

DVFileHandle OpenRead(const QString& path)
{
    const int fd = ::open(Native(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kNoFile;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return kNoFile;
    }
    // Readers share; a writer asking for the file exclusively sees them.
    (void)::flock(fd, LOCK_SH | LOCK_NB);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

DVFileHandle OpenReadWrite(const QString& path)
{
    const int fd = ::open(Native(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return kNoFile;
    // Exclusive: refused while any other holder of the program has the file open.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return kNoFile;
    }
    return fd;
}

DVFileHandle Create(const QString& path)
{
    const int fd = ::open(Native(path).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd < 0 ? kNoFile : fd;
}

void Close(DVFileHandle h)
{
    if (h != kNoFile) ::close(h);
}

uint32_t Read(DVFileHandle h, void* buf, uint32_t count, bool* error, bool* shortRead)
{
    if (error) *error = false;
    if (shortRead) *shortRead = false;
    uint32_t done = 0;
    auto* p = static_cast<uint8_t*>(buf);
    while (done < count) {
        const ssize_t n = ::read(h, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = true;
            return 0;
        }
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    if (done < count && shortRead) *shortRead = true;
    return done;
}

int64_t ReadAt(DVFileHandle h, void* buf, uint64_t count, int64_t pos)
{
    uint64_t done = 0;
    auto* p = static_cast<uint8_t*>(buf);
    while (done < count) {
        const ssize_t n = ::pread(h, p + done, count - done, static_cast<off_t>(pos + static_cast<int64_t>(done)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t Seek(DVFileHandle h, int64_t distance, Origin origin)
{
    const int whence = origin == Origin::Begin ? SEEK_SET : origin == Origin::Current ? SEEK_CUR : SEEK_END;
    const off_t r = ::lseek(h, static_cast<off_t>(distance), whence);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

uint32_t Write(DVFileHandle h, const void* buf, uint32_t count)
{
    uint32_t done = 0;
    const auto* p = static_cast<const uint8_t*>(buf);
    while (done < count) {
        const ssize_t n = ::write(h, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return done;
        }
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

int64_t Size(DVFileHandle h)
{
    struct stat st {};
    if (::fstat(h, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool SameFile(DVFileHandle a, DVFileHandle b)
{
    struct stat sa {}, sb {};
    if (a == kNoFile || b == kNoFile || ::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool SameFile(DVFileHandle a, const QString& path)
{
    struct stat sa {}, sb {};
    if (a == kNoFile || ::fstat(a, &sa) != 0 || ::stat(Native(path).constData(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace dvio
