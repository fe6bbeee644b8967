#pragma once
// The asynchronous file source: a file opened by Load, offered through its output pin's random-access
// reader face (the downstream filter pulls the bytes itself). Named in graphs by the file path.
#include <mutex>

#include "platform/graph/BasePin.h"

class CAsyncFileSource;

class CAsyncReaderPin : public CBasePin, public IAsyncReader {
public:
    CAsyncReaderPin(CAsyncFileSource* pSource, HRESULT* phr);

    // Any stream type (the downstream filter decides what the bytes are).
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT BeginFlush() override { return E_UNEXPECTED; }
    HRESULT EndFlush() override { return E_UNEXPECTED; }
    HRESULT EndOfStream() override { return E_UNEXPECTED; }

    // IAsyncReader: any thread.
    HRESULT SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) override;
    HRESULT Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;

private:
    CAsyncFileSource* m_pSource;
};

class CAsyncFileSource : public CBaseFilter, public IFileSourceFilter {
public:
    explicit CAsyncFileSource(HRESULT* phr = nullptr);
    ~CAsyncFileSource() override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    // Opens the file for reading; the type (or Stream with no subtype) is what the pin offers.
    HRESULT Load(const QString& fileName, const AM_MEDIA_TYPE* pmt) override;
    HRESULT GetCurFile(QString* pFileName, AM_MEDIA_TYPE* pmt) override;

    HRESULT ReadAt(LONGLONG position, LONG length, BYTE* buffer);
    HRESULT FileLength(LONGLONG* pTotal);
    CMediaType OfferedType();

private:
    friend class CAsyncReaderPin;
    CCritSec m_lock;
    CAsyncReaderPin* m_pOutput = nullptr; // owned
    std::mutex m_fileLock;
    QString m_fileName; // guarded by m_fileLock
    CMediaType m_type;  // guarded by m_fileLock
    int m_fd = -1;      // guarded by m_fileLock
};
