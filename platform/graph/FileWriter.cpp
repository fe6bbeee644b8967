#include "platform/graph/FileWriter.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
HRESULT ErrnoResult(int e)
{
    switch (e) {
    case ENOENT: return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EROFS: return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    case ENOSPC:
    case EDQUOT: return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    case ENAMETOOLONG: return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    case EISDIR:
    case EINVAL: return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    case ENOMEM: return E_OUTOFMEMORY;
    default: return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    }
}
} // namespace

// ---- CFileWriterInputPin ------------------------------------------------------------------------

CFileWriterInputPin::CFileWriterInputPin(CFileWriter* pWriter, HRESULT* phr)
    : CRenderedInputPin("File writer input pin", pWriter, &pWriter->m_lock, phr, "in"), m_pWriter(pWriter)
{
}

HRESULT CFileWriterInputPin::CheckMediaType(const CMediaType* pmt) { return pmt ? S_OK : E_POINTER; }

HRESULT CFileWriterInputPin::Receive(IMediaSample* pSample)
{
    HRESULT hr = CRenderedInputPin::Receive(pSample);
    if (hr != S_OK) return hr;
    BYTE* p = nullptr;
    pSample->GetPointer(&p);
    const long len = pSample->GetActualDataLength();
    if (len <= 0 || !p) return S_OK;
    REFERENCE_TIME start = 0, stop = 0;
    LONGLONG pos;
    if (SUCCEEDED(pSample->GetTime(&start, &stop))) {
        pos = start; // the upstream filter chose the byte position
    } else {
        std::lock_guard lk(m_pWriter->m_fileLock);
        pos = m_pWriter->m_appendPos;
    }
    if (pos < 0) hr = E_INVALIDARG;
    else hr = m_pWriter->WriteAt(pos, p, ULONG(len));
    if (FAILED(hr)) {
        m_bRunTimeError = true;
        m_pWriter->NotifyEvent(EC_ERRORABORT, hr, 0);
    }
    return hr;
}

HRESULT CFileWriterInputPin::Read(void* pv, ULONG cb, ULONG* pcbRead)
{
    if (!pv) return E_POINTER;
    LONGLONG pos;
    {
        std::lock_guard lk(m_pWriter->m_fileLock);
        pos = m_pWriter->m_streamPos;
    }
    ULONG got = 0;
    HRESULT hr = m_pWriter->ReadAt(pos, static_cast<BYTE*>(pv), cb, &got);
    if (SUCCEEDED(hr)) {
        std::lock_guard lk(m_pWriter->m_fileLock);
        m_pWriter->m_streamPos = pos + got;
    }
    if (pcbRead) *pcbRead = got;
    return hr;
}

HRESULT CFileWriterInputPin::Write(const void* pv, ULONG cb, ULONG* pcbWritten)
{
    if (!pv) return E_POINTER;
    LONGLONG pos;
    {
        std::lock_guard lk(m_pWriter->m_fileLock);
        pos = m_pWriter->m_streamPos;
    }
    HRESULT hr = m_pWriter->WriteAt(pos, static_cast<const BYTE*>(pv), cb);
    if (SUCCEEDED(hr)) {
        std::lock_guard lk(m_pWriter->m_fileLock);
        m_pWriter->m_streamPos = pos + cb;
    }
    if (pcbWritten) *pcbWritten = SUCCEEDED(hr) ? cb : 0;
    return hr;
}

HRESULT CFileWriterInputPin::Seek(LONGLONG dlibMove, DWORD dwOrigin, ULONGLONG* plibNewPosition)
{
    LONGLONG base = 0;
    if (dwOrigin == STREAM_SEEK_CUR) {
        std::lock_guard lk(m_pWriter->m_fileLock);
        base = m_pWriter->m_streamPos;
    } else if (dwOrigin == STREAM_SEEK_END) {
        base = m_pWriter->FileSize();
    } else if (dwOrigin != STREAM_SEEK_SET) {
        return E_INVALIDARG;
    }
    const LONGLONG pos = base + dlibMove;
    if (pos < 0) return E_INVALIDARG;
    std::lock_guard lk(m_pWriter->m_fileLock);
    if (m_pWriter->m_fd < 0) return E_UNEXPECTED;
    m_pWriter->m_streamPos = pos;
    if (plibNewPosition) *plibNewPosition = ULONGLONG(pos);
    return S_OK;
}

HRESULT CFileWriterInputPin::Commit(DWORD)
{
    std::lock_guard lk(m_pWriter->m_fileLock);
    if (m_pWriter->m_fd < 0) return E_UNEXPECTED;
    return ::fdatasync(m_pWriter->m_fd) == 0 ? S_OK : ErrnoResult(errno);
}

// ---- CFileWriter --------------------------------------------------------------------------------

CFileWriter::CFileWriter(HRESULT* phr) : CBaseFilter("File Writer", nullptr, &m_lock, CLSID_FileWriter, phr)
{
    HRESULT hr = S_OK;
    m_pInput = new CFileWriterInputPin(this, &hr);
}

CFileWriter::~CFileWriter()
{
    CloseFile();
    delete m_pInput;
}

CBasePin* CFileWriter::GetPin(int n) { return n == 0 ? m_pInput : nullptr; }

HRESULT CFileWriter::OpenFile()
{
    std::lock_guard lk(m_fileLock);
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_fileName.isEmpty()) return E_UNEXPECTED;
    int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    if (m_mode & AM_FILE_OVERWRITE) flags |= O_TRUNC;
    const QByteArray path = QFile::encodeName(m_fileName);
    const int fd = ::open(path.constData(), flags, 0666);
    if (fd < 0) return ErrnoResult(errno);
    m_fd = fd;
    m_appendPos = 0;
    m_streamPos = 0;
    return S_OK;
}

void CFileWriter::CloseFile()
{
    std::lock_guard lk(m_fileLock);
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

HRESULT CFileWriter::Pause()
{
    CAutoLock lock(&m_lock);
    if (m_State == State_Stopped) {
        HRESULT hr = OpenFile();
        if (FAILED(hr)) return hr;
    }
    return CBaseFilter::Pause();
}

HRESULT CFileWriter::JoinFilterGraph(IFilterGraph* pGraph, const QString& name)
{
    if (!pGraph) CloseFile();
    return CBaseFilter::JoinFilterGraph(pGraph, name);
}

HRESULT CFileWriter::SetFileName(const QString& fileName, const AM_MEDIA_TYPE* pmt)
{
    if (fileName.isEmpty()) return E_INVALIDARG;
    CAutoLock lock(&m_lock);
    if (m_State != State_Stopped) return VFW_E_WRONG_STATE;
    CloseFile();
    std::lock_guard lk(m_fileLock);
    m_fileName = fileName;
    m_fileType = pmt ? *pmt : CMediaType();
    return S_OK;
}

HRESULT CFileWriter::GetCurFile(QString* pFileName, AM_MEDIA_TYPE* pmt)
{
    if (!pFileName) return E_POINTER;
    std::lock_guard lk(m_fileLock);
    *pFileName = m_fileName;
    if (pmt) *pmt = m_fileType;
    return m_fileName.isEmpty() ? E_FAIL : S_OK;
}

HRESULT CFileWriter::SetMode(DWORD dwFlags)
{
    if (dwFlags & ~AM_FILE_OVERWRITE) return E_INVALIDARG;
    std::lock_guard lk(m_fileLock);
    m_mode = dwFlags;
    return S_OK;
}

HRESULT CFileWriter::GetMode(DWORD* pdwFlags)
{
    if (!pdwFlags) return E_POINTER;
    std::lock_guard lk(m_fileLock);
    *pdwFlags = m_mode;
    return S_OK;
}

HRESULT CFileWriter::WriteAt(LONGLONG position, const BYTE* data, ULONG length)
{
    std::lock_guard lk(m_fileLock);
    if (m_fd < 0) return E_UNEXPECTED;
    ULONG done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(m_fd, data + done, length - done, off_t(position + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrnoResult(errno);
        }
        if (n == 0) return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
        done += ULONG(n);
    }
    m_appendPos = std::max(m_appendPos, position + LONGLONG(length));
    return S_OK;
}

HRESULT CFileWriter::ReadAt(LONGLONG position, BYTE* data, ULONG length, ULONG* pRead)
{
    std::lock_guard lk(m_fileLock);
    *pRead = 0;
    if (m_fd < 0) return E_UNEXPECTED;
    while (*pRead < length) {
        const ssize_t n = ::pread(m_fd, data + *pRead, length - *pRead, off_t(position + *pRead));
        if (n < 0) {
            if (errno == EINTR) continue;
            return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
        }
        if (n == 0) break;
        *pRead += ULONG(n);
    }
    return *pRead == length ? S_OK : S_FALSE;
}

LONGLONG CFileWriter::FileSize()
{
    std::lock_guard lk(m_fileLock);
    if (m_fd < 0) return 0;
    struct stat st {};
    return ::fstat(m_fd, &st) == 0 ? LONGLONG(st.st_size) : 0;
}
