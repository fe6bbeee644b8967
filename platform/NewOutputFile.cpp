/*
 * Writes a new file out of sight and moves it onto its final name only at commit. Create picks one
 * of three routes: a character device opened directly, an unnamed file, or a hidden named file
 * beside the target. CreateLive instead writes under the final name. WriteAt feeds the
 * write-behind helper, and Commit flushes, closes and renames as the route requires. Discard
 * undoes whatever is pending, and it also runs on destruction, on move assignment and before each
 * new create.
 */
#include "platform/NewOutputFile.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/FileOpen.h"

namespace {

// Atomic because it is shared by all outputs and may be set while another thread creates one.
std::atomic<bool> g_namedOnly{false};

// A hidden name beside the final one, unique enough that a clash only costs another try.
QByteArray HiddenName(const QByteArray& folder, const QByteArray& base)
{
    static std::atomic<uint64_t> counter{0};
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
        r = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (uint64_t(::getpid()) << 32);
    // The counter keeps two calls apart even when the clock fallback gives both the same value.
    r ^= counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.part", unsigned(r ^ (r >> 32)));
    // Within the usual 255-byte name limit whatever the final name's length.
    return folder + "/." + base.left(200) + suffix;
}

QByteArray FolderOf(const QByteArray& path, QByteArray* base)
{
    // "a.avi" gives folder "." and base "a.avi", "/a.avi" gives "/", and "out/" gives an empty
    // base, which Create refuses.
    const qsizetype slash = path.lastIndexOf('/');
    *base = path.mid(slash + 1);
    if (slash < 0) return ".";
    if (slash == 0) return "/";
    return path.left(slash);
}

} // namespace

void CNewOutputFile::UseNamedTemporaryFiles(bool named) { g_namedOnly = named; }

CNewOutputFile::CNewOutputFile() = default;

CNewOutputFile::~CNewOutputFile() { Discard(); }

// The member initialisers have already made this object empty, so the Discard inside the
// assignment finds nothing to close or unlink.
CNewOutputFile::CNewOutputFile(CNewOutputFile&& other) noexcept { *this = std::move(other); }

CNewOutputFile& CNewOutputFile::operator=(CNewOutputFile&& other) noexcept
{
    if (this == &other) return *this;
    Discard();
    m_fd = other.m_fd;
    m_device = other.m_device;
    m_anonymous = other.m_anonymous;
    m_live = other.m_live;
    m_flushed = other.m_flushed;
    m_finalPath = std::move(other.m_finalPath);
    m_target = std::move(other.m_target);
    m_folder = std::move(other.m_folder);
    m_base = std::move(other.m_base);
    m_tempName = std::move(other.m_tempName);
    m_error = other.m_error;
    m_writeBehind = std::move(other.m_writeBehind);
    other.m_fd = -1;
    // Reset only forgets, it neither closes nor unlinks, so the descriptor and the hidden file now
    // belong to this object alone.
    other.Reset();
    return *this;
}

// Returns to the not-open state without touching the file system. m_error and m_finalPath stay, so
// a caller can still read them after a failed Commit.
void CNewOutputFile::Reset()
{
    m_writeBehind.reset();
    m_fd = -1;
    m_device = false;
    m_anonymous = false;
    m_live = false;
    m_flushed = false;
    m_target.clear();
    m_folder.clear();
    m_base.clear();
    m_tempName.clear();
}

bool CNewOutputFile::Fail(int e)
{
    // A failure must not leave 0, which Error() reports as no failure.
    m_error = e ? e : EIO;
    return false;
}

bool CNewOutputFile::Create(const QString& finalPath)
{
    Discard();
    m_error = 0;
    m_finalPath = finalPath;
    if (finalPath.isEmpty()) return Fail(ENOENT);
    QByteArray target = QFile::encodeName(finalPath);
    struct stat st {};
    if (::lstat(target.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A link to an existing file: that file is the one replaced (a dangling link is replaced itself).
        const QString resolved = QFileInfo(finalPath).canonicalFilePath();
        if (!resolved.isEmpty()) target = QFile::encodeName(resolved);
    }
    mode_t keepMode = 0;
    bool replacing = false;
    if (::stat(target.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Fail(EISDIR);
        if (S_ISCHR(st.st_mode)) {
            int fd;
            do {
                fd = ::open(target.constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            } while (fd < 0 && errno == EINTR);
            if (fd < 0) return Fail(errno);
            m_fd = fd;
            // No target or hidden name is recorded for a device, so Commit and Discard just close
            // it.
            m_device = true;
            return true;
        }
        if (!S_ISREG(st.st_mode)) return Fail(EACCES);
        if (IsFileHeldOpen(QFile::decodeName(target))) return Fail(ETXTBSY);
        // Permission bits together with set-user-ID, set-group-ID and sticky.
        keepMode = st.st_mode & 07777;
        // A target that does not exist (ENOENT) is the ordinary new file, and its mode is left to
        // the umask.
        replacing = true;
    } else if (errno != ENOENT) {
        return Fail(errno);
    }

    QByteArray base;
    const QByteArray folder = FolderOf(target, &base);
    if (base.isEmpty()) return Fail(EISDIR);

    // First choice: a file with no name at all until it is complete, so even a killed process leaves
    // nothing behind. It needs /proc to be given a name later.
    int fd = g_namedOnly ? -1 : ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // Commit links the file in through this path, so without it the unnamed file could never
        // get a name and the hidden one is used instead.
        if (::access(link, F_OK) == 0) {
            m_anonymous = true;
        } else {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            const QByteArray name = HiddenName(folder, base);
            // O_EXCL makes a taken name fail with EEXIST instead of opening somebody else's file,
            // and the loop then tries another.
            fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
            if (fd >= 0) {
                m_tempName = name;
            } else if (errno != EEXIST && errno != EINTR) {
                return Fail(errno);
            }
        }
        if (fd < 0) return Fail(EEXIST);
    }
    (void)LockFileExclusive(fd);
    // Set on the descriptor because the umask would have cut the mode passed to open: with umask
    // 022, 0664 would become 0644.
    if (replacing) (void)::fchmod(fd, keepMode);
    // The members are set only once nothing can fail any more, so a refused Create leaves the
    // object not open.
    m_fd = fd;
    m_target = target;
    m_folder = folder;
    m_base = base;
    return true;
}

bool CNewOutputFile::CreateLive(const QString& finalPath)
{
    Discard();
    m_error = 0;
    m_finalPath = finalPath;
    if (finalPath.isEmpty()) return Fail(ENOENT);
    const QByteArray target = QFile::encodeName(finalPath);
    int fd;
    do {
        // O_EXCL refuses any existing name, symbolic links included, so a recording cannot
        // overwrite an earlier one.
        fd = ::open(target.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(errno);
    (void)LockFileExclusive(fd);
    m_fd = fd;
    // m_tempName stays empty for a live file, which is why Discard closes it but does not remove
    // it.
    m_live = true;
    m_target = target;
    m_folder = FolderOf(target, &m_base);
    return true;
}

bool CNewOutputFile::Flush()
{
    if (m_fd < 0) return Fail(EBADF);
    if (m_device || m_flushed) return true;
    if (::fdatasync(m_fd) != 0) return Fail(errno);
    m_flushed = true;
    return true;
}

bool CNewOutputFile::WriteAt(uint64_t position, const void* data, size_t size)
{
    return WriteAt(position, nullptr, 0, data, size);
}

bool CNewOutputFile::WriteAt(uint64_t position, const void* head, size_t headSize, const void* data, size_t size)
{
    if (m_fd < 0) return Fail(EBADF);
    // Cleared before writing, since a call that fails halfway may already have changed the file.
    m_flushed = false;
    // The casts only satisfy iovec, as the write calls do not modify the buffers.
    iovec parts[2] = {{const_cast<void*>(head), headSize}, {const_cast<void*>(data), size}};
    iovec* part = headSize > 0 ? parts : parts + 1;
    int count = headSize > 0 ? 2 : 1;
    const uint64_t start = position;
    while (count > 0) {
        const ssize_t n = count == 1 ? ::pwrite(m_fd, part->iov_base, part->iov_len, off_t(position))
                                     : ::pwritev(m_fd, part, count, off_t(position));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(errno);
        }
        // Zero bytes taken from a non-empty part would repeat for ever. An empty write passes this
        // test and is dropped below.
        if (n == 0 && part->iov_len > 0) return Fail(ENOSPC);
        position += uint64_t(n);
        // Past what the kernel took: whole parts dropped, the rest of a part kept for the next call.
        size_t left = size_t(n);
        // With an 8-byte head and 100 bytes of data, a call that takes 50 drops the head, leaves
        // 42, and the next call writes the remaining 58 bytes of data.
        while (count > 0 && left >= part->iov_len) {
            left -= part->iov_len;
            ++part;
            --count;
        }
        if (count > 0) {
            part->iov_base = static_cast<uint8_t*>(part->iov_base) + left;
            part->iov_len -= left;
        }
    }
    if (!m_device) {
        if (!m_writeBehind) m_writeBehind = std::make_unique<CWriteBehind>(m_fd);
        // By now position is the end of the written range, one past its last byte.
        m_writeBehind->Written(start, position);
    }
    return true;
}

bool CNewOutputFile::Commit()
{
    if (m_fd < 0) return Fail(EBADF);
    m_writeBehind.reset(); // before the descriptor is flushed and closed
    if (m_live) {
        const bool flushed = m_flushed || ::fdatasync(m_fd) == 0;
        // Kept before close can change it, and looked at only if the flush failed. The descriptor
        // is closed either way and the recording stays.
        const int e = errno;
        const int rc = ::close(m_fd);
        const int ce = errno;
        Reset();
        if (!flushed) return Fail(e);
        return rc == 0 || ce == EINTR ? true : Fail(ce);
    }
    if (m_device) {
        const int rc = ::close(m_fd);
        const int e = errno;
        Reset();
        // EINTR still closed the descriptor on Linux.
        return rc == 0 || e == EINTR ? true : Fail(e);
    }
    // On the disk before it takes the final name, so a crash cannot leave an empty file there (once:
    // an owner that flushed at the end of its data has nothing left to wait for).
    if (!m_flushed && ::fdatasync(m_fd) != 0) {
        // Discard's close and unlink may overwrite errno, so the cause is saved first here and in
        // the failures below.
        const int e = errno;
        Discard();
        return Fail(e);
    }
    // linkat cannot replace an existing name but rename can, so the unnamed file first gets a
    // hidden name and then takes the same last step as a named one.
    if (m_anonymous) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", m_fd);
        for (int attempt = 0; attempt < 100 && m_tempName.isEmpty(); ++attempt) {
            const QByteArray name = HiddenName(m_folder, m_base);
            // The /proc entry is a symbolic link, and AT_SYMLINK_FOLLOW links the open file behind
            // it rather than the entry itself.
            if (::linkat(AT_FDCWD, link, AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0) {
                m_tempName = name;
            } else if (errno != EEXIST) {
                const int e = errno;
                Discard();
                return Fail(e);
            }
        }
        if (m_tempName.isEmpty()) {
            Discard();
            return Fail(EEXIST);
        }
    }
    const int rc = ::close(m_fd);
    // The descriptor is gone whatever close returned. Left set, Discard would close that number
    // again, which another thread may have been given meanwhile.
    m_fd = -1;
    if (rc != 0 && errno != EINTR) {
        const int e = errno;
        Discard();
        return Fail(e);
    }
    // The rename swaps the name in one step: other programs find either the old file or the
    // complete new one. If it fails, Discard removes the hidden file and the old one remains.
    if (::rename(m_tempName.constData(), m_target.constData()) != 0) {
        const int e = errno;
        Discard();
        return Fail(e);
    }
    // The new name on the disk too (best effort: not every file system syncs folders).
    const int dir = ::open(m_folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    // The hidden name no longer exists after the rename, so it is forgotten and a later Discard
    // has nothing to unlink.
    Reset();
    return true;
}

void CNewOutputFile::Discard()
{
    // The helper works on this descriptor, so it has to stop before the number is closed and can
    // be reused.
    m_writeBehind.reset(); // its descriptor closes here
    if (m_fd >= 0) ::close(m_fd);
    if (!m_tempName.isEmpty()) ::unlink(m_tempName.constData());
    Reset();
}
