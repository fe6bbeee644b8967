#pragma once
// AVIDemultiplexor: the program's own reader of DV AVI files (type 1 and 2). No input pins; up to three
// output pins, "Video" (the DV frames), "Audio" (the PCM of a type-2 file) and "Meta" (per video frame
// its frame-rate code and pack table), each delivering from a reader thread of its own. Seeking is
// answered by the pins; only the first pin asked acts on seek requests.
#include <deque>
#include <memory>
#include <mutex>

#include "dv/AviDemuxFile.h"
#include "foundation/DVPacks.h"
#include "foundation/Semaphore.h"
#include "foundation/WorkerThread.h"
#include "platform/graph/BasePin.h"
#include "platform/graph/SeekingForwarder.h"

inline constexpr CLSID CLSID_VoktAviDemultiplexor =
    MakeGuid(0x6C1B3A52, 0x8E0D, 0x4C57, 0x9A, 0x41, 0x3E, 0x27, 0xD0, 0x5B, 0x61, 0x2F);

class AVIDemultiplexor;

// One frame's metadata, handed from the video reader thread to the "Meta" thread.
struct AviMetaRecord {
    bool end = false;
    REFERENCE_TIME start = 0, stop = 0;
    LONGLONG mediaTime = -1;
    int32_t syncPoint = 0, preroll = 0, discontinuity = 0;
    int32_t frameRateCode = 2;
    dv::DVPackTable packs;
};

// A bounded queue of records (at most 20 waiting) with abort flags that wake a blocked side.
class CSampleQueue {
public:
    static constexpr long kSlots = 20;
    CSampleQueue();
    ~CSampleQueue();
    // Producer: false (the record stays the caller's) when the writer is inactive or was aborted.
    bool Push(std::unique_ptr<AviMetaRecord>& record);
    // Consumer: null when the reader is inactive or was aborted.
    std::unique_ptr<AviMetaRecord> Pop();
    void Abort();   // sets both aborts and wakes both sides
    void Rearm();   // fresh semaphores, both sides active, aborts and count cleared
    void Clear();

private:
    std::mutex m_lock;
    std::deque<std::unique_ptr<AviMetaRecord>> m_records; // guarded by m_lock
    std::unique_ptr<CSemaphore> m_free, m_filled;
    bool m_writerActive = true, m_readerActive = true;    // guarded by m_lock
    bool m_writerAbort = false, m_readerAbort = false;    // guarded by m_lock
};

class AVIDemuxOutputPin : public CBaseOutputPin, public CSeekingForwarder, public thread {
public:
    enum class Role { Video, Audio, Meta };
    AVIDemuxOutputPin(AVIDemultiplexor* filter, CCritSec* lock, HRESULT* phr, const QString& name, Role role);
    ~AVIDemuxOutputPin() override;

    Role GetRole() const { return m_role; }
    void SetType(const CMediaType& mt) { m_type = mt; }
    const CMediaType& Type() const { return m_type; }
    void SetBufferSize(long size) { m_bufferSize = size; }
    long BufferSize() const { return m_bufferSize; }

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override;
    HRESULT Active() override;
    HRESULT Inactive() override;
    // Starts the reader thread when the pin is connected and has none.
    void StartReader();

    // Seeking forwards to the filter. Only the acting pin takes a time format, the null one included.
    HRESULT SetTimeFormat(const GUID* format) override;

protected:
    DWORD ThreadProc() override;

private:
    AVIDemultiplexor* m_demux;
    Role m_role;
    CMediaType m_type;
    long m_bufferSize = 0;
};

class AVIDemultiplexor : public CBaseFilter, public CSeekingOwner {
public:
    AVIDemultiplexor();
    ~AVIDemultiplexor() override;

    // Opens the file before the filter joins a graph; *reason as CAviDemuxFile::Open gives it.
    HRESULT OpenFile(const QString& path, int32_t* reason);

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    HRESULT Stop() override;
    HRESULT Pause() override;

    // What the graph builders read after a successful open.
    double FrameRate() const { return m_file.FrameRate(); }
    REFERENCE_TIME FileDuration() const { return m_duration; }
    LONGLONG VideoEntryCount() const { return m_file.VideoEntryCount(); }
    int32_t FileType() const { return m_file.FileType(); }
    // The text for a failed open with the reason it gave.
    QString OpenErrorText(int32_t reason) const { return AviOpenErrorText(reason, m_file.IndexMissing()); }

    AVIDemuxOutputPin* VideoPin() const { return m_video.get(); }
    AVIDemuxOutputPin* AudioPin() const { return m_audio.get(); }
    AVIDemuxOutputPin* MetaPin() const { return m_meta.get(); }

private:
    friend class AVIDemuxOutputPin;
    // The pins' seeking.
    LONGLONG SeekingDuration() override { return m_duration; }
    void GetSeekingSegment(LONGLONG* start, LONGLONG* stop, double* rate) override;
    HRESULT SeekSegment(LONGLONG start, LONGLONG stop, double rate) override { return Seek(start, stop, rate); }
    HRESULT SeekStop(LONGLONG stop) override;
    void SeekRate(double rate) override;
    HRESULT Seek(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);
    void StartReaders();
    void BuildMediaTypes();

    // Reader threads.
    DWORD StreamThread(AVIDemuxOutputPin* pin);
    DWORD MetaThread(AVIDemuxOutputPin* pin);
    void MakeMetaRecord(IMediaSample* sample, bool last);

    CSampleQueue m_queue;
    CAviDemuxFile m_file;
    CCritSec m_csFilter;
    std::unique_ptr<AVIDemuxOutputPin> m_video, m_audio, m_meta;
    std::mutex m_seekLock;
    // The segment: changed only while no reader thread runs, read by the threads when they start. Its own
    // lock, as the state changes hold the filter's lock while they wait for the threads.
    std::mutex m_segmentLock;
    REFERENCE_TIME m_start = 0;                   // guarded by m_segmentLock
    REFERENCE_TIME m_stop = 0x07FFFFFFFFFFFFFFLL; // guarded by m_segmentLock
    REFERENCE_TIME m_duration = 0;
    double m_rate = 1.0; // guarded by m_seekLock
};
