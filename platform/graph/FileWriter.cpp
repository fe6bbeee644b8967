/*
 * Writes incoming samples into a new output file and lets the pin's byte-stream methods read and
 * rewrite it until it is closed. Pause from stopped opens the file, Receive and the stream writes
 * go through WriteAt, and the end of the stream sets m_ended. FinishLocked later commits or
 * discards the file, judging by m_ended, m_failed and the keep and live settings. Those fields
 * share m_fileLock, which is not recursive: the pin releases it before calling the writer's
 * methods, and code that holds it calls FinishLocked instead of CloseFile.
 */
#include "platform/graph/FileWriter.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileOpen.h"

namespace
{
// Codes not listed, such as EIO, become a write fault, so the result is a failure code whatever
// errno held.
HRESULT ErrnoResult(int e)
{
    switch (e) {
    case ENOENT:
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EROFS:
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    case ENOSPC:
    case EDQUOT:
        return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    case ENAMETOOLONG:
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    case EISDIR:
    case EINVAL:
        return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    case ENOMEM:
        return E_OUTOFMEMORY;
    case ETXTBSY:
        return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
    default:
        return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    }
}
} // namespace

// ---- CFileWriterInputPin ------------------------------------------------------------------------

CFileWriterInputPin::CFileWriterInputPin(CFileWriter *pWriter, HRESULT *phr)
    : CRenderedInputPin("File writer input pin", pWriter, &pWriter->m_lock, phr, "in"), m_pWriter(pWriter)
{
}

HRESULT CFileWriterInputPin::CheckMediaType(const CMediaType *pmt)
{
    return pmt ? S_OK : E_POINTER;
}

HRESULT CFileWriterInputPin::Receive(IMediaSample *pSample)
{
    HRESULT hr = CRenderedInputPin::Receive(pSample);
    // Compared with S_OK instead of FAILED, so a success code such as S_FALSE also keeps the
    // sample out of the file.
    if (hr != S_OK)
        return hr;
    BYTE *p = nullptr;
    pSample->GetPointer(&p);
    const long len = pSample->GetActualDataLength();
    // An empty sample is accepted without a write, so even one with a time leaves m_appendPos
    // alone.
    if (len <= 0 || !p)
        return S_OK;
    REFERENCE_TIME start = 0, stop = 0;
    LONGLONG pos;
    bool failedBefore;
    {
        std::lock_guard lk(m_pWriter->m_fileLock);
        // Read before the write, because WriteAt sets m_failed itself and the first failure would
        // then look like a repeated one.
        failedBefore = m_pWriter->m_failed;
        pos = m_pWriter->m_appendPos;
    }
    if (SUCCEEDED(pSample->GetTime(&start, &stop)))
        pos = start; // the upstream filter chose the byte position
    if (pos < 0)
        hr = E_INVALIDARG;
    else
        hr = m_pWriter->WriteAt(pos, p, ULONG(len));
    if (FAILED(hr)) {
        m_bRunTimeError = true;
        // Once per run: stopping clears the pin's error before the filter counts as stopped, so a
        // sample still on its way would otherwise report the same full disk a second time.
        if (!failedBefore)
            m_pWriter->NotifyEvent(EC_ERRORABORT, hr, 0);
    }
    return hr;
}

HRESULT CFileWriterInputPin::EndOfStream()
{
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    // Complete only once the data is on the disk: a late failure (a full disk that deferred its
    // allocation, a network file system) still reaches the graph as an error. A write that failed
    // before was reported by whoever wrote (a sample here, the byte stream's caller), so not again.
    bool failedBefore;
    {
        std::lock_guard lk(m_pWriter->m_fileLock);
        failedBefore = m_pWriter->m_failed;
    }
    hr = m_pWriter->EndOfData();
    if (FAILED(hr)) {
        m_bRunTimeError = true;
        if (!failedBefore)
            m_pWriter->NotifyEvent(EC_ERRORABORT, hr, 0);
        return hr;
    }
    // Passed on last, when m_ended is already set, so that TakeCompleteOutput can succeed once the
    // end is known.
    return CRenderedInputPin::EndOfStream();
}

HRESULT CFileWriterInputPin::EndFlush()
{
    {
        std::lock_guard lk(m_pWriter->m_fileLock);
        // m_failed and m_appendPos stay as they are: a flush does not undo a failed write, and
        // untimed samples continue behind the data already written.
        m_pWriter->m_ended = false; // the stream starts again
    }
    return CRenderedInputPin::EndFlush();
}

HRESULT CFileWriterInputPin::Read(void *pv, ULONG cb, ULONG *pcbRead)
{
    if (!pv)
        return E_POINTER;
    LONGLONG pos;
    {
        std::lock_guard lk(m_pWriter->m_fileLock);
        pos = m_pWriter->m_streamPos;
    }
    ULONG got = 0;
    HRESULT hr = m_pWriter->ReadAt(pos, static_cast<BYTE *>(pv), cb, &got);
    // A short read at the end of the file gives S_FALSE and passes too: asking for 100 bytes with
    // 40 left advances the position by 40.
    if (SUCCEEDED(hr)) {
        std::lock_guard lk(m_pWriter->m_fileLock);
        m_pWriter->m_streamPos = pos + got;
    }
    if (pcbRead)
        *pcbRead = got;
    return hr;
}

HRESULT CFileWriterInputPin::Write(const void *pv, ULONG cb, ULONG *pcbWritten)
{
    if (!pv)
        return E_POINTER;
    LONGLONG pos;
    {
        std::lock_guard lk(m_pWriter->m_fileLock);
        pos = m_pWriter->m_streamPos;
    }
    HRESULT hr = m_pWriter->WriteAt(pos, static_cast<const BYTE *>(pv), cb);
    if (SUCCEEDED(hr)) {
        std::lock_guard lk(m_pWriter->m_fileLock);
        m_pWriter->m_streamPos = pos + cb;
    }
    // Reported as all or nothing: after a failure the count is 0 and the stream position has not
    // moved.
    if (pcbWritten)
        *pcbWritten = SUCCEEDED(hr) ? cb : 0;
    return hr;
}

HRESULT CFileWriterInputPin::WriteJoined(const void *head, ULONG headSize, const void *data, ULONG size)
{
    if ((!head && headSize) || (!data && size))
        return E_POINTER;
    LONGLONG pos;
    {
        std::lock_guard lk(m_pWriter->m_fileLock);
        pos = m_pWriter->m_streamPos;
    }
    const HRESULT hr = m_pWriter->WriteAt(pos, static_cast<const BYTE *>(head), headSize,
                                          static_cast<const BYTE *>(data), size);
    if (SUCCEEDED(hr)) {
        std::lock_guard lk(m_pWriter->m_fileLock);
        // Advances over both parts: an 8-byte head with 1000 bytes of data moves the position by
        // 1008.
        m_pWriter->m_streamPos = pos + LONGLONG(headSize) + LONGLONG(size);
    }
    return hr;
}

HRESULT CFileWriterInputPin::Seek(LONGLONG dlibMove, DWORD dwOrigin, ULONGLONG *plibNewPosition)
{
    LONGLONG base = 0;
    if (dwOrigin == STREAM_SEEK_CUR) {
        std::lock_guard lk(m_pWriter->m_fileLock);
        base = m_pWriter->m_streamPos;
    } else if (dwOrigin == STREAM_SEEK_END) {
        // FileSize takes m_fileLock itself, so the lock must be free here. In a file of 1000 bytes
        // a move of -100 gives position 900.
        base = m_pWriter->FileSize();
    } else if (dwOrigin != STREAM_SEEK_SET) {
        return E_INVALIDARG;
    }
    const LONGLONG pos = base + dlibMove;
    if (pos < 0)
        return E_INVALIDARG;
    std::lock_guard lk(m_pWriter->m_fileLock);
    if (!m_pWriter->m_out.IsOpen())
        return E_UNEXPECTED;
    // A position past the end is accepted; a Read there gets 0 bytes and S_FALSE.
    m_pWriter->m_streamPos = pos;
    if (plibNewPosition)
        *plibNewPosition = ULONGLONG(pos);
    return S_OK;
}

HRESULT CFileWriterInputPin::Commit(DWORD)
{
    std::lock_guard lk(m_pWriter->m_fileLock);
    if (!m_pWriter->m_out.IsOpen())
        return E_UNEXPECTED;
    if (m_pWriter->m_out.Flush())
        return S_OK;
    // A failed flush counts like a failed write, so FinishLocked discards the file unless it is a
    // live recording.
    m_pWriter->m_failed = true;
    return ErrnoResult(m_pWriter->m_out.Error());
}

// ---- CFileWriter --------------------------------------------------------------------------------

CFileWriter::CFileWriter(HRESULT *phr) : CBaseFilter("File Writer", nullptr, &m_lock, CLSID_FileWriter, phr)
{
    HRESULT hr = S_OK;
    m_pInput = new CFileWriterInputPin(this, &hr);
}

CFileWriter::~CFileWriter()
{
    // Normally finds nothing to do, as leaving the graph has already finished the file. A failure
    // here is not reported.
    CloseFile();
    delete m_pInput;
}

CBasePin *CFileWriter::GetPin(int n)
{
    return n == 0 ? m_pInput : nullptr;
}

namespace
{
// Copies the file that has the final name into the new one, for the mode that writes over it.
bool CopyExisting(const QString &from, int to)
{
    const int src = OpenRegularFileForRead(from);
    // No file under that name is a success: there is nothing to copy and the new file starts
    // empty.
    if (src < 0)
        return errno == ENOENT;
    bool ok = true;
    // With explicit offsets the call leaves both descriptors' own file positions untouched.
    loff_t in = 0, out = 0;
    for (;;) {
        // Copies at most 1 GiB a call, and possibly less, so it repeats until 0 marks the end of
        // the source. A file of 2.5 GiB takes at least three calls plus the one that returns 0.
        const ssize_t n = ::copy_file_range(src, &in, to, &out, 1 << 30, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
    }
    ::close(src);
    return ok;
}
} // namespace

HRESULT CFileWriter::OpenFile()
{
    std::lock_guard lk(m_fileLock);
    // A file of an earlier run is finished first.
    FinishLocked();
    if (m_fileName.isEmpty())
        return E_UNEXPECTED;
    // Reset after FinishLocked, which still needs the earlier run's flags to decide that file's
    // fate.
    m_ended = false;
    m_failed = false;
    m_appendPos = 0;
    m_streamPos = 0;
    // The overwrite mode plays no part for a live recording: its name must be unused, so there is
    // nothing to copy.
    if (m_live) {
        if (!m_out.CreateLive(m_fileName))
            return ErrnoResult(m_out.Error());
        return S_OK;
    }
    if (!m_out.Create(m_fileName))
        return ErrnoResult(m_out.Error());
    // m_appendPos stays 0 after the copy, so untimed samples write over it from the start: 300 new
    // bytes over an old file of 1000 leave its last 700 in place. A device is not copied.
    if (!(m_mode & AM_FILE_OVERWRITE) && !m_out.IsDevice() && !CopyExisting(m_fileName, m_out.Fd())) {
        // Saved first, since the calls made by Discard may change errno.
        const int e = errno;
        m_out.Discard();
        return ErrnoResult(e);
    }
    return S_OK;
}

// The caller holds m_fileLock. S_FALSE is not a failure: it means a file removed as incomplete, or
// a live recording kept although its run did not complete.
HRESULT CFileWriter::FinishLocked()
{
    if (!m_out.IsOpen())
        return S_OK;
    if (m_out.IsLive()) {
        // Everything that arrived stays, also after a failure or a stop before the end.
        const bool complete = m_ended && !m_failed;
        if (!m_out.Commit())
            return ErrnoResult(m_out.Error());
        return complete ? S_OK : S_FALSE;
    }
    // m_keepIncomplete excuses a missing end of the stream but not a failed write.
    if (m_failed || !(m_ended || m_keepIncomplete)) {
        m_out.Discard();
        return S_FALSE;
    }
    return m_out.Commit() ? S_OK : ErrnoResult(m_out.Error());
}

HRESULT CFileWriter::CloseFile()
{
    std::lock_guard lk(m_fileLock);
    return FinishLocked();
}

void CFileWriter::AbandonIncomplete()
{
    std::lock_guard lk(m_fileLock);
    // Borrows m_failed for the cancel: a later EndOfData refuses, FinishLocked discards the file,
    // and the pin sees an earlier failure and sends no EC_ERRORABORT. The file itself remains
    // until it is closed.
    if (!m_ended && !m_keepIncomplete && !m_out.IsLive())
        m_failed = true;
}

void CFileWriter::SetLiveRecording(bool live)
{
    std::lock_guard lk(m_fileLock);
    // Read by the next OpenFile; a file already open keeps its kind.
    m_live = live;
}

void CFileWriter::SetDeferredFlush(bool defer)
{
    std::lock_guard lk(m_fileLock);
    m_deferFlush = defer;
}

bool CFileWriter::TakeCompleteOutput(CNewOutputFile *out)
{
    std::lock_guard lk(m_fileLock);
    // m_deferFlush is not asked for: without it the file was flushed when the stream ended and can
    // be handed over just the same.
    if (!out || !m_out.IsOpen() || m_out.IsLive() || !m_ended || m_failed)
        return false;
    *out = std::move(m_out);
    return true;
}

void CFileWriter::SetKeepIncomplete(bool keep)
{
    std::lock_guard lk(m_fileLock);
    m_keepIncomplete = keep;
}

HRESULT CFileWriter::EndOfData()
{
    std::lock_guard lk(m_fileLock);
    if (!m_out.IsOpen())
        return E_UNEXPECTED;
    // The first failure's own code is not kept, so a general write fault stands for it.
    if (m_failed)
        return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    // The commit that follows finds nothing more to flush, unless headers are rewritten after this.
    if (!m_deferFlush && !m_out.Flush()) {
        m_failed = true;
        return ErrnoResult(m_out.Error());
    }
    m_ended = true;
    return S_OK;
}

HRESULT CFileWriter::Pause()
{
    CAutoLock lock(&m_lock);
    // Pausing from running keeps the open file. If opening fails, the base class is not called and
    // the filter does not leave the stopped state.
    if (m_State == State_Stopped) {
        HRESULT hr = OpenFile();
        if (FAILED(hr))
            return hr;
    }
    return CBaseFilter::Pause();
}

HRESULT CFileWriter::JoinFilterGraph(IFilterGraph *pGraph, const QString &name)
{
    if (!pGraph) {
        // Leaving the graph: the last moment the graph can still hear that the file could not be kept.
        const HRESULT hr = CloseFile();
        // An incomplete file that was removed gives S_FALSE and sends no event.
        if (FAILED(hr))
            NotifyEvent(EC_ERRORABORT, hr, 0);
    }
    return CBaseFilter::JoinFilterGraph(pGraph, name);
}

HRESULT CFileWriter::SetFileName(const QString &fileName, const AM_MEDIA_TYPE *pmt)
{
    if (fileName.isEmpty())
        return E_INVALIDARG;
    CAutoLock lock(&m_lock);
    if (m_State != State_Stopped)
        return VFW_E_WRONG_STATE;
    // Finishes the earlier run's file before the name changes. It takes m_fileLock itself, so it
    // must come before the lock below.
    CloseFile();
    std::lock_guard lk(m_fileLock);
    m_fileName = fileName;
    m_fileType = pmt ? *pmt : CMediaType();
    return S_OK;
}

HRESULT CFileWriter::GetCurFile(QString *pFileName, AM_MEDIA_TYPE *pmt)
{
    if (!pFileName)
        return E_POINTER;
    std::lock_guard lk(m_fileLock);
    *pFileName = m_fileName;
    if (pmt)
        *pmt = m_fileType;
    // With no name set, the caller still gets the empty name and the type along with E_FAIL.
    return m_fileName.isEmpty() ? E_FAIL : S_OK;
}

HRESULT CFileWriter::SetMode(DWORD dwFlags)
{
    if (dwFlags & ~AM_FILE_OVERWRITE)
        return E_INVALIDARG;
    std::lock_guard lk(m_fileLock);
    // Takes effect at the next OpenFile, which decides there whether to copy the existing file.
    m_mode = dwFlags;
    return S_OK;
}

HRESULT CFileWriter::GetMode(DWORD *pdwFlags)
{
    if (!pdwFlags)
        return E_POINTER;
    std::lock_guard lk(m_fileLock);
    *pdwFlags = m_mode;
    return S_OK;
}

HRESULT CFileWriter::WriteAt(LONGLONG position, const BYTE *data, ULONG length)
{
    return WriteAt(position, nullptr, 0, data, length);
}

HRESULT CFileWriter::WriteAt(LONGLONG position, const BYTE *head, ULONG headLength, const BYTE *data, ULONG length)
{
    std::lock_guard lk(m_fileLock);
    if (!m_out.IsOpen())
        return E_UNEXPECTED;
    if (position < 0)
        return E_INVALIDARG;
    if (!m_out.WriteAt(uint64_t(position), head, headLength, data, length)) {
        // One failed write and the file is never given its name.
        m_failed = true;
        return ErrnoResult(m_out.Error());
    }
    // Rewriting earlier bytes must not pull the append position back: at 5000, a write of 100
    // bytes at 0 leaves it, while 300 bytes at 4900 move it to 5200.
    m_appendPos = std::max(m_appendPos, position + LONGLONG(headLength) + LONGLONG(length));
    return S_OK;
}

// pRead must not be null. It counts the bytes read even when a later read fails.
HRESULT CFileWriter::ReadAt(LONGLONG position, BYTE *data, ULONG length, ULONG *pRead)
{
    std::lock_guard lk(m_fileLock);
    *pRead = 0;
    if (!m_out.IsOpen())
        return E_UNEXPECTED;
    while (*pRead < length) {
        // pread may return fewer bytes than asked, so the loop goes on from what has arrived until
        // the buffer is full or the file ends.
        const ssize_t n = ::pread(m_out.Fd(), data + *pRead, length - *pRead, off_t(position + *pRead));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
        }
        if (n == 0)
            break;
        *pRead += ULONG(n);
    }
    return *pRead == length ? S_OK : S_FALSE;
}

LONGLONG CFileWriter::FileSize()
{
    std::lock_guard lk(m_fileLock);
    if (!m_out.IsOpen())
        return 0;
    struct stat st {
    };
    // A failed fstat gives 0, the same answer as no open file.
    return ::fstat(m_out.Fd(), &st) == 0 ? LONGLONG(st.st_size) : 0;
}
