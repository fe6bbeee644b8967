#include "foundation/DumpFilter.h"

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
            if (!m_pDump->m_hFile) return S_OK;
        }
        REFERENCE_TIME start = 0, stop = 0;
        if (SUCCEEDED(pSample->GetTime(&start, &stop))) m_tLast = start;
        BYTE* p = nullptr;
        hr = pSample->GetPointer(&p);
        if (FAILED(hr)) return hr;
        return m_pDump->Write(p, pSample->GetActualDataLength());
    }

    // Streaming thread.
    HRESULT EndOfStream() override
    {
        CAutoLock lock(&m_pDump->m_ReceiveLock);
        return CRenderedInputPin::EndOfStream();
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
    if (m_hFile) return S_OK;
    if (m_fileName.isEmpty()) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    m_hFile = CreateFileForWrite(m_fileName);
    return m_hFile ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}

void CDump::CloseFile()
{
    CAutoLock lock(&m_Lock);
    if (m_hFile) CloseFileHandle(m_hFile);
    m_hFile = nullptr;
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
    const HRESULT hr = OpenFile();
    CloseFile();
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
    if (!m_hFile) return S_FALSE;
    if (length <= 0) {
        m_cbLastWrite = 0;
        return S_OK;
    }
    if (SeekFile(FILE_END, m_hFile, 0) >= 0) {
        const DWORD written = WriteFileBytes(DWORD(length), data, m_hFile);
        if (!g_bFileWriteError && written == DWORD(length)) {
            m_cbLastWrite = written;
            return S_OK;
        }
    }
    const DWORD error = GetLastError();
    if (error == ERROR_DISK_FULL) {
        DiskFull();
        return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    }
    return HRESULT_FROM_WIN32(error ? error : ERROR_WRITE_FAULT);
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
