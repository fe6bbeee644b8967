/*
 * Serves a local file to a downstream filter by position: the pin forwards reads and length
 * queries to the filter, which owns the descriptor. Load must succeed once before there is a pin
 * to connect. Two locks split the work: m_lock covers the pin and loading, while m_fileLock covers
 * the descriptor, name and type, so reads do not wait for a state change. Load takes m_lock first
 * and m_fileLock inside it; keep that order.
 */
#include "platform/graph/AsyncFileSource.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileOpen.h"

// ---- CAsyncReaderPin ----------------------------------------------------------------------------

CAsyncReaderPin::CAsyncReaderPin(CAsyncFileSource* pSource, HRESULT* phr)
    : CBasePin("Async reader pin", pSource, &pSource->m_lock, phr, "Output", PINDIR_OUTPUT), m_pSource(pSource)
{
}

HRESULT CAsyncReaderPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    const CMediaType offered = m_pSource->OfferedType();
    // Only major types are compared. A refusal is S_FALSE, which passes SUCCEEDED, so callers must
    // compare with S_OK.
    if (pmt->majortype == offered.majortype || pmt->majortype == MEDIATYPE_Stream) return S_OK;
    return S_FALSE;
}

HRESULT CAsyncReaderPin::GetMediaType(int iPosition, CMediaType* pmt)
{
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    *pmt = m_pSource->OfferedType();
    return S_OK;
}

HRESULT CAsyncReaderPin::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer)
{
    return m_pSource->ReadAt(llPosition, lLength, pBuffer);
}

HRESULT CAsyncReaderPin::Length(LONGLONG* pTotal, LONGLONG* pAvailable)
{
    LONGLONG total = 0;
    HRESULT hr = m_pSource->FileLength(&total);
    if (FAILED(hr)) return hr;
    // The whole file is on hand at once, so both values are equal; either pointer may be null.
    if (pTotal) *pTotal = total;
    if (pAvailable) *pAvailable = total;
    return S_OK;
}

// ---- CAsyncFileSource ---------------------------------------------------------------------------

CAsyncFileSource::CAsyncFileSource(HRESULT* phr)
    : CBaseFilter("File Source (Async.)", nullptr, &m_lock, CLSID_AsyncReader, phr)
{
}

CAsyncFileSource::~CAsyncFileSource()
{
    delete m_pOutput;
    if (m_fd >= 0) ::close(m_fd);
}

int CAsyncFileSource::GetPinCount()
{
    CAutoLock lock(&m_lock);
    return m_pOutput ? 1 : 0;
}

CBasePin* CAsyncFileSource::GetPin(int n)
{
    CAutoLock lock(&m_lock);
    return n == 0 ? m_pOutput : nullptr;
}

HRESULT CAsyncFileSource::Load(const QString& fileName, const AM_MEDIA_TYPE* pmt)
{
    if (fileName.isEmpty()) return E_INVALIDARG;
    CAutoLock lock(&m_lock);
    // A connected reader has already agreed on a type and may be reading, so the file cannot be
    // swapped beneath it.
    if (m_pOutput && m_pOutput->IsConnected()) return VFW_E_ALREADY_CONNECTED;
    // Only a regular file, never waiting on a FIFO or device; shared-locked while it is read.
    int error = 0;
    // Opened before the old descriptor is closed: if this fails, the previously loaded file, name
    // and type stay in use.
    const int fd = OpenRegularFileForRead(fileName, &error);
    if (fd < 0) {
        switch (error) {
        case ENOENT:
        case ENOTDIR:
        case EISDIR: return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        case EACCES:
        case EPERM: return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        default: return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
        }
    }
    {
        // ReadAt holds this lock for its whole read, so the old descriptor is not closed in the
        // middle of one.
        std::lock_guard lk(m_fileLock);
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
        m_fileName = fileName;
        if (pmt) {
            m_type = *pmt;
        } else {
            m_type = CMediaType(MEDIATYPE_Stream);
            m_type.SetVariableSize();
        }
    }
    // Later loads keep the same pin object; the pin version changes only when the pin first
    // appears.
    if (!m_pOutput) {
        HRESULT hr = S_OK;
        m_pOutput = new CAsyncReaderPin(this, &hr);
        IncrementPinVersion();
    }
    return S_OK;
}

HRESULT CAsyncFileSource::GetCurFile(QString* pFileName, AM_MEDIA_TYPE* pmt)
{
    if (!pFileName) return E_POINTER;
    std::lock_guard lk(m_fileLock);
    *pFileName = m_fileName;
    if (pmt) *pmt = m_type;
    // Before the first successful Load the name is empty, and the result is E_FAIL although the
    // outputs were written.
    return m_fileName.isEmpty() ? E_FAIL : S_OK;
}

CMediaType CAsyncFileSource::OfferedType()
{
    std::lock_guard lk(m_fileLock);
    return m_type;
}

HRESULT CAsyncFileSource::ReadAt(LONGLONG position, LONG length, BYTE* buffer)
{
    if (!buffer && length > 0) return E_POINTER;
    if (position < 0 || length < 0) return E_INVALIDARG;
    std::lock_guard lk(m_fileLock);
    if (m_fd < 0) return E_UNEXPECTED;
    LONG got = 0;
    // pread may deliver less than asked, so it repeats until the request is filled or the file
    // ends. For 100 bytes at position 950 of a 1000-byte file, it gets 50, then 0; the other 50
    // are zeroed below.
    while (got < length) {
        const ssize_t n = ::pread(m_fd, buffer + got, size_t(length - got), off_t(position + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
        }
        if (n == 0) break;
        got += LONG(n);
    }
    if (got < length) {
        // Past the end: what is there, the rest zeroed, and S_FALSE.
        std::memset(buffer + got, 0, size_t(length - got));
        return S_FALSE;
    }
    return S_OK;
}

HRESULT CAsyncFileSource::FileLength(LONGLONG* pTotal)
{
    std::lock_guard lk(m_fileLock);
    if (m_fd < 0) return E_UNEXPECTED;
    struct stat st {};
    // Asked anew on each call, so a file whose size has changed reports its current length.
    if (::fstat(m_fd, &st) != 0) return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
    *pTotal = LONGLONG(st.st_size);
    return S_OK;
}
