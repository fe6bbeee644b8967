/*
 * Passes positioned writes on to one file and remembers a failed one, so that Commit can refuse an
 * incomplete file.
 */
#include "platform/avi/ByteSink.h"

#include <cerrno>

namespace vokt::avi {

bool FileByteSink::Open(const QString& path)
{
    m_failed = false;
    m_error = 0;
    if (m_file.Create(path)) return true;
    m_error = m_file.Error();
    return false;
}

bool FileByteSink::WriteAt(uint64_t pos, const uint8_t* data, size_t size)
{
    if (m_file.WriteAt(pos, data, size)) return true;
    // Stays set when later writes succeed; the next Open clears it.
    m_failed = true;
    m_error = m_file.Error();
    return false;
}

bool FileByteSink::WriteJoinedAt(uint64_t pos, const uint8_t* head, size_t headSize, const uint8_t* data, size_t size)
{
    if (m_file.WriteAt(pos, head, headSize, data, size)) return true;
    m_failed = true;
    m_error = m_file.Error();
    return false;
}

bool FileByteSink::Commit()
{
    // The file is dropped here without touching m_error, which still holds the last write's
    // failure code.
    if (m_failed) {
        m_file.Discard();
        return false;
    }
    if (m_file.Commit()) return true;
    m_error = m_file.Error();
    return false;
}

} // namespace vokt::avi
