#include "foundation/DumpFilter.h"

#include <cerrno>

#include "foundation/LastError.h"
#include "platform/MessageBoxService.h"
#include "platform/render/GuiThread.h"

namespace {
constexpr int kMaxPathCharacters = 260;
}

// Takes every type; may block while it writes.
class CDumpInputPin : public CRenderedInputPin {
public:
    CDumpInputPin(CDump* dump, HRESULT* phr)
        : CRenderedInputPin("Dump input pin", dump, &dump->m_Lock, phr, "Input"), m_pDump(dump)
    {
    }

    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    HRESULT ReceiveCanBlock() override { return S_FALSE; }

    // Streaming thread.
    HRESULT Receive(IMediaSample* pSample) override
    {
        if (!pSample) return E_POINTER;
        CAutoLock lock(&m_pDump->m_ReceiveLock);
        HRESULT hr = CRenderedInputPin::Receive(pSample);
        if (hr != S_OK) return hr;
        {
            CAutoLock filter(&m_pDump->m_Lock);
            if (!m_pDump->m_file.IsOpen()) return S_OK;
        }
        REFERENCE_TIME start = 0, stop = 0;
        if (SUCCEEDED(pSample->GetTime(&start, &stop))) m_tLast = start;
        BYTE* p = nullptr;
        hr = pSample->GetPointer(&p);
        if (FAILED(hr)) return hr;
        return m_pDump->Write(p, pSample->GetActualDataLength());
    }

    // Streaming thread. The bytes still held go to the file first: a stream whose last write failed has
    // not completed.
    HRESULT EndOfStream() override
    {
        CAutoLock lock(&m_pDump->m_ReceiveLock);
        const HRESULT written = m_pDump->WriteHeld();
        if (FAILED(written)) {
            m_pDump->NotifyEvent(EC_ERRORABORT, written, 0);
            return written;
        }
        const HRESULT hr = CRenderedInputPin::EndOfStream();
        if (hr == S_OK) m_pDump->EndOfStreamReached();
        return hr;
    }

    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override
    {
        m_tLast = 0;
        return CRenderedInputPin::NewSegment(tStart, tStop, dRate);
    }

private:
    CDump* m_pDump;
    REFERENCE_TIME m_tLast = 0; // start of the latest sample; streaming thread
};

CDump::CDump(HRESULT* phr) : CBaseFilter("Dump", nullptr, &m_Lock, CLSID_DumpFilter, phr), CSeekingPassThru(nullptr)
{
    HRESULT hr = S_OK;
    m_pPin = new CDumpInputPin(this, &hr);
    SetPassThruPin(m_pPin);
    if (phr && FAILED(hr)) *phr = hr;
}

CDump::~CDump()
{
    CloseFile();
    delete m_pPin;
}

CBasePin* CDump::GetPin(int n) { return n == 0 ? m_pPin : nullptr; }

HRESULT CDump::OpenFile()
{
    if (m_file.IsOpen()) return S_OK;
    if (m_fileName.isEmpty()) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    if (!m_file.Create(m_fileName)) return HRESULT_FROM_WIN32(Win32ErrorFromErrno(m_file.Error()));
    m_position = 0;
    m_held.clear();
    m_bComplete = false;
    return S_OK;
}

void CDump::CloseFile()
{
    CAutoLock lock(&m_Lock);
    if (m_bComplete) m_file.Commit();
    else m_file.Discard();
    m_bComplete = false;
    m_held.clear();
}

void CDump::EndOfStreamReached()
{
    CAutoLock lock(&m_Lock);
    if (m_file.IsOpen()) m_bComplete = true;
}

HRESULT CDump::Stop()
{
    CAutoLock lock(&m_Lock);
    return CBaseFilter::Stop();
}

HRESULT CDump::Pause()
{
    CAutoLock lock(&m_Lock);
    // After the disk ran full, pausing must not create the file again (and so empty it).
    if (!m_bWriteError) OpenFile();
    return CBaseFilter::Pause();
}

HRESULT CDump::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(&m_Lock);
    m_bWriteError = false;
    OpenFile();
    return CBaseFilter::Run(tStart);
}

HRESULT CDump::SetFileName(const QString& fileName, const AM_MEDIA_TYPE*)
{
    if (fileName.isNull()) return E_POINTER;
    if (fileName.size() > kMaxPathCharacters) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    CAutoLock lock(&m_Lock);
    CloseFile();
    m_fileName = fileName;
    m_bWriteError = false;
    // Tried by making the new file, which is then removed again: the final name is not touched yet.
    const HRESULT hr = OpenFile();
    m_file.Discard();
    return hr;
}

HRESULT CDump::GetCurFile(QString* pFileName, AM_MEDIA_TYPE* pmt)
{
    if (!pFileName) return E_POINTER;
    CAutoLock lock(&m_Lock);
    *pFileName = m_fileName;
    if (pmt) *pmt = CMediaType();
    return S_OK;
}

HRESULT CDump::Write(const BYTE* data, long length)
{
    CAutoLock lock(&m_Lock);
    if (!m_file.IsOpen()) return S_FALSE;
    m_bComplete = false;
    if (length <= 0) {
        m_cbLastWrite = 0;
        return S_OK;
    }
    // Payloads of a few kilobytes each are gathered, so that the file sees one write per many.
    m_held.insert(m_held.end(), data, data + length);
    m_position += uint64_t(length);
    m_cbLastWrite = DWORD(length);
    return m_held.size() >= kHeldBytes ? WriteHeldLocked() : S_OK;
}

HRESULT CDump::WriteHeld()
{
    CAutoLock lock(&m_Lock);
    return WriteHeldLocked();
}

HRESULT CDump::WriteHeldLocked()
{
    if (m_held.empty() || !m_file.IsOpen()) return S_OK;
    const bool ok = m_file.WriteAt(m_position - m_held.size(), m_held.data(), m_held.size());
    m_held.clear();
    if (ok) return S_OK;
    // A file with a gap in it is no output: it goes, and the final name keeps what it had.
    const int error = m_file.Error();
    m_file.Discard();
    if (error == ENOSPC || error == EDQUOT) {
        DiskFull();
        return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    }
    return HRESULT_FROM_WIN32(Win32ErrorFromErrno(error));
}

void CDump::DiskFull()
{
    // Under m_Lock, on the streaming thread. The box is shown on the user-interface thread without
    // holding up the stream.
    Stop();
    m_bWriteError = true;
    vokt::render::PostToGuiThread([] {
        CMessageBoxService::Show(nullptr,
                                 QStringLiteral("The disk containing dump file has run out of space, so the dump filter "
                                                "has been stopped.\r\n\r\nYou must set a new dump file name or restart "
                                                "the graph to clear this filter error."),
                                 QStringLiteral("Dump Filter failure"), MB_OK | MB_ICONEXCLAMATION);
    });
}
