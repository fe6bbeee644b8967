#pragma once
// The file writer: writes each sample at the byte position its start time gives (or after the
// previous one when it has no time), so that upstream filters can lay out a file themselves. Its input
// pin also offers a byte-stream face for rewriting headers after the run. EC_COMPLETE at the end of the
// stream; EC_ERRORABORT when a write fails.
#include <mutex>

#include "platform/graph/BasePin.h"

class CFileWriter;

class CFileWriterInputPin : public CRenderedInputPin, public IStream {
public:
    CFileWriterInputPin(CFileWriter* pWriter, HRESULT* phr);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Streaming thread.
    HRESULT Receive(IMediaSample* pSample) override;

    // IStream: the file as written so far, also after the run (until the file is closed).
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    HRESULT Seek(LONGLONG dlibMove, DWORD dwOrigin, ULONGLONG* plibNewPosition) override;
    HRESULT Commit(DWORD grfCommitFlags) override;

private:
    CFileWriter* m_pWriter;
};

class CFileWriter : public CBaseFilter, public IFileSinkFilter2, public IAMFilterMiscFlags {
public:
    explicit CFileWriter(HRESULT* phr = nullptr);
    ~CFileWriter() override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

    // Opens the file (truncating it in overwrite mode) when pausing from stopped.
    HRESULT Pause() override;
    HRESULT JoinFilterGraph(IFilterGraph* pGraph, const QString& name) override;

    // IFileSinkFilter2
    HRESULT SetFileName(const QString& fileName, const AM_MEDIA_TYPE* pmt) override;
    HRESULT GetCurFile(QString* pFileName, AM_MEDIA_TYPE* pmt) override;
    HRESULT SetMode(DWORD dwFlags) override;
    HRESULT GetMode(DWORD* pdwFlags) override;

    ULONG GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

    // Any thread: writes at the position; the failure as a result code.
    HRESULT WriteAt(LONGLONG position, const BYTE* data, ULONG length);
    HRESULT ReadAt(LONGLONG position, BYTE* data, ULONG length, ULONG* pRead);
    LONGLONG FileSize();
    // Closes the file (it is otherwise kept open after Stop so headers can be rewritten).
    void CloseFile();

private:
    friend class CFileWriterInputPin;
    HRESULT OpenFile();

    CCritSec m_lock;
    CFileWriterInputPin* m_pInput = nullptr; // owned
    std::mutex m_fileLock;
    QString m_fileName;      // guarded by m_fileLock
    CMediaType m_fileType;   // guarded by m_fileLock
    DWORD m_mode = 0;        // guarded by m_fileLock
    int m_fd = -1;           // guarded by m_fileLock
    LONGLONG m_appendPos = 0; // where untimed samples go; guarded by m_fileLock
    LONGLONG m_streamPos = 0; // the byte-stream face's position; guarded by m_fileLock
};
