/*
 * Opens existing regular files without waiting on what the name turns out to be, and places or
 * queries whole-file locks on them. An open checks the type by name, opens non-blocking, checks
 * the type again on the descriptor and then restores blocking mode. The held-open query only tests
 * for a lock and leaves none behind.
 */
#include "platform/FileOpen.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool LockWhole(int fd, short type)
{
    // The zeroed start and length cover the whole file however far it grows, and OFD locks require
    // l_pid to be 0.
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        if (errno == EINTR) continue;
        if (errno == EACCES) errno = EAGAIN;
        return false;
    }
    return true;
}

int OpenNoWait(const QByteArray& native, int flags)
{
    int fd;
    do {
        fd = ::open(native.constData(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

bool LockFileShared(int fd) { return LockWhole(fd, F_RDLCK); }
bool LockFileExclusive(int fd) { return LockWhole(fd, F_WRLCK); }

int OpenRegularFile(const QString& path, int accessFlags, int* error)
{
    auto fail = [&](int e) {
        if (error) *error = e;
        errno = e;
        return -1;
    };
    if (path.isEmpty()) return fail(ENOENT);
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(EACCES);
    const int fd = OpenNoWait(native, accessFlags);
    if (fd < 0) return fail(errno);
    // The name may have been given to something else between the look and the open.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(S_ISDIR(st.st_mode) ? EISDIR : EACCES);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        // Saved first, because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        return fail(e);
    }
    if (error) *error = 0;
    return fd;
}

int OpenRegularFileForRead(const QString& path, int* error)
{
    const int fd = OpenRegularFile(path, O_RDONLY, error);
    if (fd >= 0) (void)LockFileShared(fd);
    return fd;
}

bool IsFileHeldOpen(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // This is a separate open file description, so even locks held through this process's other
    // descriptors count as conflicts, and closing it releases none of them.
    const int fd = OpenNoWait(native, O_RDONLY);
    if (fd < 0) return false;
    // Asking whether an exclusive lock could be taken: any lock of another open says no.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_GETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    ::close(fd);
    // The kernel sets F_UNLCK when nothing conflicts, otherwise it describes the blocking lock.
    return rc == 0 && fl.l_type != F_UNLCK;
}
