#pragma once
// The file writer: writes each sample at the byte position its start time gives (or after the
// previous one when it has no time), so that upstream filters can lay out a file themselves. Its input
// pin also offers a byte-stream face for rewriting headers after the run. EC_COMPLETE at the end of the
// stream (once the data is on the disk); EC_ERRORABORT when a write fails.
//
// The file is a new output (platform/NewOutputFile.h): written under a temporary name and given its
// final name only when it is finished, that is when the filter is released by its graph (or CloseFile is
// called) after a run that reached the end of the stream with every write, the header rewrites after
// Stop included, done. A failed write, or a stop before the end, removes it and leaves whatever had the
// final name. Owners therefore finish a file (stamp chunks into it) after releasing the graph, and never
// delete the output path after a failure.
#include <mutex>

#include "platform/NewOutputFile.h"
#include "platform/graph/BasePin.h"

class CFileWriter;

class CFileWriterInputPin : public CRenderedInputPin, public IStream {
public:
    CFileWriterInputPin(CFileWriter* pWriter, HRESULT* phr);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Streaming thread.
    HRESULT Receive(IMediaSample* pSample) override;
    HRESULT EndOfStream() override;
    HRESULT EndFlush() override;

    // IStream: the file as written so far, also after the run (until the file is closed).
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    HRESULT Seek(LONGLONG dlibMove, DWORD dwOrigin, ULONGLONG* plibNewPosition) override;
    HRESULT Commit(DWORD grfCommitFlags) override;
    // Write, of `head` and then `data` in one write of the file, from the position.
    HRESULT WriteJoined(const void* head, ULONG headSize, const void* data, ULONG size);

private:
    CFileWriter* m_pWriter;
};

class CFileWriter : public CBaseFilter, public IFileSinkFilter2, public IAMFilterMiscFlags {
public:
    explicit CFileWriter(HRESULT* phr = nullptr);
    ~CFileWriter() override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

    // Opens a new output file when pausing from stopped: empty in overwrite mode, else starting as a copy
    // of the file that has the name. Refused (sharing violation) while the program holds that file open.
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
    HRESULT WriteAt(LONGLONG position, const BYTE* head, ULONG headLength, const BYTE* data, ULONG length);
    HRESULT ReadAt(LONGLONG position, BYTE* data, ULONG length, ULONG* pRead);
    LONGLONG FileSize();
    // Ends the file, which is otherwise kept open after Stop so headers can be rewritten: commits it
    // under its final name when the run was complete, removes it otherwise (S_FALSE). The commit's
    // failure as a result code; S_OK without a file.
    HRESULT CloseFile();
    // Keeps what a run wrote before a stop (a capture cannot be recorded again): a stop before the end
    // commits too. A failed write still removes the file.
    void SetKeepIncomplete(bool keep);
    // The run is given up before its end (a cancelled job): the file is removed, even when the end of the
    // stream arrives after this.
    void AbandonIncomplete();
    // While stopped: the next file is a live recording (platform/NewOutputFile.h, CreateLive), written
    // under its own name, which must name no file yet, and kept however its run ends.
    void SetLiveRecording(bool live);
    // While stopped: the end of the stream does not wait for the disk. The owner takes the complete file
    // (TakeCompleteOutput) and commits it itself, so the next job need not wait for that flush.
    void SetDeferredFlush(bool defer);
    // After the end of the stream: the complete, unflushed file, no longer this writer's; false (nothing
    // taken) when the run did not complete or a write failed.
    bool TakeCompleteOutput(CNewOutputFile* out);

private:
    friend class CFileWriterInputPin;
    HRESULT OpenFile();
    HRESULT FinishLocked();
    // Streaming thread, at the end of the stream: the data on the disk, or the failure.
    HRESULT EndOfData();

    CCritSec m_lock;
    CFileWriterInputPin* m_pInput = nullptr; // owned
    std::mutex m_fileLock;
    QString m_fileName;      // guarded by m_fileLock
    CMediaType m_fileType;   // guarded by m_fileLock
    DWORD m_mode = 0;        // guarded by m_fileLock
    CNewOutputFile m_out;    // guarded by m_fileLock
    bool m_ended = false;    // the stream reached its end with every write done; guarded by m_fileLock
    bool m_failed = false;   // a write or flush failed; guarded by m_fileLock
    bool m_keepIncomplete = false; // guarded by m_fileLock
    bool m_live = false;     // guarded by m_fileLock
    bool m_deferFlush = false; // guarded by m_fileLock
    LONGLONG m_appendPos = 0; // where untimed samples go; guarded by m_fileLock
    LONGLONG m_streamPos = 0; // the byte-stream face's position; guarded by m_fileLock
};
