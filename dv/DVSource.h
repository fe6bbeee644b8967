#pragma once
// Push sources that put whole DV frames into graphs as interleaved DV samples, one frame per sample:
// CDVAVISource plays a DV AVI through the frame index of an open CDVFile, CDVRawSource a raw DV file it
// opens itself, CPushSourceSplitter takes frames out of a CDVFrameQueue. One output pin "Out" each.
#include "dv/DVFile.h"
#include "dv/DVFrameQueue.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/PushSourcePin.h"

inline constexpr CLSID CLSID_VoktDVAVISource = MakeGuid(0x2F7C1D84, 0x53A9, 0x4B0E, 0x8D, 0x62, 0x11, 0x9E, 0xC4, 0x7A, 0x30, 0x5D);
inline constexpr CLSID CLSID_VoktDVRawSource = MakeGuid(0x7A0E5C13, 0x96B2, 0x4F48, 0xA1, 0x3D, 0x52, 0x8C, 0x0F, 0xE6, 0x44, 0x19);
inline constexpr CLSID CLSID_VoktPushSourceSplitter = MakeGuid(0xC35D9E60, 0x1B47, 0x4A8C, 0xB2, 0x95, 0x6D, 0x03, 0x7F, 0x1A, 0xE8, 0x72);

// The interleaved DV type with the given format record.
CMediaType DVInterleavedType(const DVINFO& info);
// The DV format record of one frame of `sequences` DIF sequences; audio packs whose mode nibble says
// "no audio" are skipped when skipSilentSource. *foundSource: whether the first AAUX source was found.
DVINFO BuildDVInfo(const uint8_t* frame, uint32_t sequences, bool skipSilentSource, bool* foundSource = nullptr);

// The shared seeking and timing state of the file pins: one whole frame per sample, a frame's time apart.
class CDVSeekablePin : public CPushSourcePin {
public:
    CDVSeekablePin(const char* name, HRESULT* phr, CSource* filter, long defaultBuffers);

    HRESULT GetMediaType(CMediaType* pmt) override;
    using CSourceStream::GetMediaType;

    REFERENCE_TIME FrameDuration() const { return m_frameDuration; }
    uint32_t FrameSize() const { return m_frameSize; }
    const DVINFO& DVInfo() const { return m_dvinfo; }

protected:
    void SampleBuffers(long* size, long* count) override;
    void StartReading() override;
    void MarkDiscontinuity() override { m_discontinuity = true; }
    void MoveStart() override;
    REFERENCE_TIME ReadingPosition() override { return m_position; }
    // A new rate is a new start.
    HRESULT ChangeRate() override { return ChangeStart(); }
    // The run starts for the seeks made so far; the worker may begin it only after a later one.
    void Resume() override;
    // Stamps the fill of frame n and advances.
    void StampAndAdvance(PushFill* fill, int64_t frame);

    long m_defaultBuffers;
    uint32_t m_frameSize = 0;
    REFERENCE_TIME m_frameDuration = 0;
    bool m_error = false;
    DVINFO m_dvinfo;
    REFERENCE_TIME m_sampleClock = 0; // guarded by m_pinLock
    REFERENCE_TIME m_position = 0;    // guarded by m_pinLock
    bool m_discontinuity = false;     // guarded by m_pinLock
    bool m_reposition = false;        // guarded by m_pinLock
    uint64_t m_seeks = 0;             // start changes so far; guarded by m_pinLock
    uint64_t m_runSeeks = 0;          // m_seeks when the streaming run began; guarded by m_pinLock
};

class CDVAVIPin : public CDVSeekablePin {
public:
    CDVAVIPin(HRESULT* phr, CSource* filter);
    ~CDVAVIPin() override;
    // Attaches an open file model (not owned); null re-attaches the earlier one, which the pin then owns.
    // fileLock (or none) is taken around every seek and read on the model's shared handle.
    bool AttachFile(CDVFile* file, CCritSec* fileLock);

protected:
    HRESULT FillSample(BYTE* data, long size, PushFill* fill) override;

private:
    CDVFile* m_file = nullptr;
    bool m_ownsFile = false;
    CCritSec* m_fileLock = nullptr;
    FileHandle m_handle = nullptr;
};

class CDVRawPin : public CDVSeekablePin {
public:
    CDVRawPin(HRESULT* phr, CSource* filter);
    ~CDVRawPin() override;
    bool OpenFile(const QString& path);
    bool Is625() const { return m_is625; }

protected:
    HRESULT FillSample(BYTE* data, long size, PushFill* fill) override;

private:
    void CloseFile();
    FileHandle m_handle = nullptr;
    bool m_is625 = true;
    bool m_systemDecided = false;
    REFERENCE_TIME m_readUpTo = 0; // guarded by m_pinLock
    int64_t m_fileSize = 0;
};

class CPushPinSplitter : public CSourceStream {
public:
    CPushPinSplitter(HRESULT* phr, CSource* filter);
    // The owner's queue (not owned) and the format record it took from it for the media type.
    void SetQueue(CDVFrameQueue* queue, const DVINFO& info);
    HRESULT GetMediaType(CMediaType* pmt) override;
    using CSourceStream::GetMediaType;
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override;
    HRESULT FillBuffer(IMediaSample* sample) override;
    // The stream record read from the queued frames (after the stream).
    DVINFO StreamRecord();
    uint32_t FramesDelivered() const { return m_count; }

private:
    CCritSec m_lock;
    CDVFrameQueue* m_queue = nullptr;
    DVINFO m_info;
    DVINFO m_record;            // guarded by m_lock
    uint32_t m_frameSize = 0;   // guarded by m_lock
    int64_t m_frameDuration = 0; // guarded by m_lock
    uint32_t m_count = 0;       // guarded by m_lock
};

class CDVAVISource : public CSource {
public:
    explicit CDVAVISource(HRESULT* phr);
    CDVAVIPin* Pin() const { return m_pin; }

private:
    CDVAVIPin* m_pin = nullptr; // owned by the source's stream list
};

class CDVRawSource : public CSource {
public:
    explicit CDVRawSource(HRESULT* phr);
    CDVRawPin* Pin() const { return m_pin; }

private:
    CDVRawPin* m_pin = nullptr;
};

class CPushSourceSplitter : public CSource {
public:
    explicit CPushSourceSplitter(HRESULT* phr);
    CPushPinSplitter* Pin() const { return m_pin; }

private:
    CPushPinSplitter* m_pin = nullptr;
};
