#include "platform/avi/ByteSink.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vokt::avi {

FileByteSink::~FileByteSink() { Close(); }

bool FileByteSink::Open(const QString& path)
{
    Close();
    m_error = 0;
    const QByteArray name = path.toUtf8();
    m_fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        m_error = errno;
        return false;
    }
    return true;
}

bool FileByteSink::WriteAt(uint64_t pos, const uint8_t* data, size_t size)
{
    if (m_fd < 0) {
        m_error = EBADF;
        return false;
    }
    while (size > 0) {
        const ssize_t n = ::pwrite(m_fd, data, size, off_t(pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            m_error = errno;
            return false;
        }
        if (n == 0) {
            m_error = ENOSPC;
            return false;
        }
        data += n;
        size -= size_t(n);
        pos += uint64_t(n);
    }
    return true;
}

bool FileByteSink::Close()
{
    if (m_fd < 0) return true;
    const int rc = ::close(m_fd);
    m_fd = -1;
    if (rc != 0) {
        m_error = errno;
        return false;
    }
    return true;
}

} // namespace vokt::avi
