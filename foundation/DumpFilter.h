#pragma once
// "AC3 Writer": a renderer that writes the payload of every sample it receives, back to back and
// unchanged, into one file. The owner creates it, sets the file name (IFileSinkFilter), adds it to its
// graph and connects the audio to it. Seeking passes upstream through its input pin.
//
// The file is written under a temporary name and takes its final name when the filter lets it go (a new
// file name, or the filter's end) after a run that reached the end of its stream with every write done;
// otherwise it is removed and whatever had the final name stays. Stopping and pausing again keep
// appending to the same file. Payloads are written in runs of up to 128 KiB (and the rest at the end of
// the stream); a failed write gives the output up at once.
#include <QString>
#include <atomic>
#include <vector>

#include "platform/NewOutputFile.h"
#include "platform/graph/BasePin.h"
#include "platform/graph/PosPassThru.h"

inline constexpr CLSID CLSID_DumpFilter =
    MakeGuid(0x40838E86, 0x2553, 0x11DF, 0xB1, 0xE6, 0xE9, 0xAC, 0x56, 0xD8, 0x95, 0x93);

class CDumpInputPin;

class CDump : public CBaseFilter, public IFileSinkFilter, public CSeekingPassThru {
public:
    explicit CDump(HRESULT* phr = nullptr);
    ~CDump() override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

    // Pause opens the file unless a write failed for lack of space; Run clears that and opens it; Stop
    // leaves the file open, so pausing again appends.
    HRESULT Stop() override;
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME tStart) override;

    // IFileSinkFilter. The name is tried by creating the file once (the media type is not used).
    HRESULT SetFileName(const QString& fileName, const AM_MEDIA_TYPE* pmt) override;
    HRESULT GetCurFile(QString* pFileName, AM_MEDIA_TYPE* pmt) override;

    // The size of the latest payload taken for the file (the owner tells from it whether anything came).
    DWORD BytesOfLastWrite() const { return m_cbLastWrite; }

private:
    friend class CDumpInputPin;
    HRESULT OpenFile();  // under m_Lock
    // Gives the file its final name when its stream ended and every write succeeded, else removes it.
    void CloseFile();    // takes m_Lock
    // Streaming thread: the bytes at the end of the file (held until a run is full).
    HRESULT Write(const BYTE* data, long length);
    // Streaming thread: the held bytes into the file.
    HRESULT WriteHeld();       // takes m_Lock
    HRESULT WriteHeldLocked(); // under m_Lock
    void DiskFull();
    void EndOfStreamReached();

    CCritSec m_Lock;        // the filter lock
    CCritSec m_ReceiveLock; // held while a sample is written
    CDumpInputPin* m_pPin = nullptr; // owned
    CNewOutputFile m_file;           // guarded by m_Lock
    static constexpr size_t kHeldBytes = 128 * 1024;
    uint64_t m_position = 0;         // where the next payload goes; guarded by m_Lock
    std::vector<uint8_t> m_held;     // the payloads before m_position not yet written; guarded by m_Lock
    bool m_bComplete = false;        // the stream ended after the latest write; guarded by m_Lock
    QString m_fileName;              // guarded by m_Lock
    bool m_bWriteError = false;      // the disk ran full; guarded by m_Lock
    std::atomic<DWORD> m_cbLastWrite{0};
};
