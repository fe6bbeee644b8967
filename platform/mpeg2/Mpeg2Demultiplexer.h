#pragma once
// The MPEG-2 demultiplexer ("A1 Filter" in the job graphs): one push input of transport-stream packets
// (any stride) or program-stream packs; output pins made on request, each with the media type it is given,
// carrying the PES payloads of the PIDs or stream ids mapped to it. Every payload is stamped from its PTS,
// all pins from one time origin: the first clock reference (PCR or SCR) after the start or a flush, or the
// first PTS when that comes first. Unmapped streams are dropped. Flushes, new segments and the end of
// the stream pass to every output; each output delivers through a queue with a thread of its own when its
// downstream pin may block (ReceiveCanBlock, asked when it goes active), else straight on the input's thread.
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/graph/BasePin.h"
#include "platform/graph/OutputQueue.h"
#include "platform/mpeg2/Mpeg2DemuxCore.h"

inline constexpr CLSID CLSID_MPEG2Demultiplexer =
    MakeGuid(0xAFB6C280, 0x2C41, 0x11D3, 0x8A, 0x60, 0x00, 0x00, 0xF8, 0x1E, 0x0E, 0x4A);

enum MEDIA_SAMPLE_CONTENT {
    MEDIA_TRANSPORT_PACKET = 0,
    MEDIA_ELEMENTARY_STREAM = 1,
    MEDIA_MPEG2_PSI = 2,
    MEDIA_TRANSPORT_PAYLOAD = 3,
};
constexpr DWORD MPEG2_PROGRAM_STREAM_MAP = 0;
constexpr DWORD MPEG2_PROGRAM_ELEMENTARY_STREAM = 1;
constexpr ULONG SUBSTREAM_FILTER_VAL_NONE = 0x10000000;

struct IMpeg2Demultiplexer : public virtual IUnknown {
    // A new output pin offering exactly this type. VFW_E_WRONG_STATE unless stopped.
    virtual HRESULT CreateOutputPin(const AM_MEDIA_TYPE* pMediaType, const QString& pinName, ComPtr<IPin>* ppIPin) = 0;
};

struct IMPEG2PIDMap : public virtual IUnknown {
    // Transport input: the PIDs' PES payloads go to this pin. Only elementary-stream content is supported.
    virtual HRESULT MapPID(ULONG culPID, const ULONG* pulPID, MEDIA_SAMPLE_CONTENT MediaSampleContent) = 0;
};

struct IMPEG2StreamIdMap : public virtual IUnknown {
    // Program input: the stream id's PES payloads go to this pin; a sub-stream value other than
    // SUBSTREAM_FILTER_VAL_NONE keeps only packets whose first payload byte is that value; iDataOffset
    // bytes of each payload are skipped.
    virtual HRESULT MapStreamId(ULONG ulStreamId, DWORD MediaSampleContent, ULONG ulSubstreamFilterValue,
                                int iDataOffset) = 0;
};

// The program's own extension for jobs whose pictures must never overtake their data (which the stream
// carries after them). The outputs paced behind one pacing output share one hold, in stream order; a
// timed output's payload leaves it only once the pacer has been handed a payload stamped at or after the
// payload's own stamp (a payload without a stamp goes with the one before it; on an MPEG-2 video output,
// one in which a picture starts goes with the next stamp: that picture's own was left out, and the
// pictures a stream stamps come in coded order, so the next one stamped is shown no earlier than it,
// or, a picture of the same run shown before it, is due before the pictures that follow the unstamped
// one in display order), and the others keep their
// place behind it, so the paced outputs stay in step with each other as the stream has them. The hold
// also empties as far as it must to stay within its byte bound, and whole at the end of the stream or
// a new segment; a flush drops it.
struct IMpeg2OutputPacing : public virtual IUnknown {
    // `pacer`: another output of the same demultiplexer, or null to stop pacing. maxBytes 0: 16 MiB (the
    // largest given for one pacer holds). VFW_E_WRONG_STATE unless stopped.
    virtual HRESULT PaceBehind(IPin* pacer, BOOL timed, LONG maxBytes) = 0;
};

class CMpeg2Demultiplexer;

class CMpeg2DemuxInputPin : public CBaseInputPin {
public:
    CMpeg2DemuxInputPin(CMpeg2Demultiplexer* pFilter, HRESULT* phr);
    // Stream / MPEG2_TRANSPORT, MPEG2_TRANSPORT_STRIDE (with its stride block) or MPEG2_PROGRAM.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    // Streaming thread.
    HRESULT Receive(IMediaSample* pSample) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

private:
    CMpeg2Demultiplexer* m_pDemux;
};

class CMpeg2DemuxOutputPin : public CBaseOutputPin,
                             public IMPEG2PIDMap,
                             public IMPEG2StreamIdMap,
                             public IMpeg2OutputPacing {
public:
    CMpeg2DemuxOutputPin(CMpeg2Demultiplexer* pFilter, HRESULT* phr, const QString& name, const CMediaType& mt,
                         int index);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    HRESULT Active() override;
    HRESULT Inactive() override;

    HRESULT MapPID(ULONG culPID, const ULONG* pulPID, MEDIA_SAMPLE_CONTENT MediaSampleContent) override;
    HRESULT MapStreamId(ULONG ulStreamId, DWORD MediaSampleContent, ULONG ulSubstreamFilterValue,
                        int iDataOffset) override;
    HRESULT PaceBehind(IPin* pacer, BOOL timed, LONG maxBytes) override;

    bool CarriesMpeg2Video() const;
    // Streaming thread: the payload in as many samples as it needs, the first stamped.
    HRESULT DeliverPayload(const uint8_t* data, size_t length, const REFERENCE_TIME* start, bool discontinuity);
    HRESULT DeliverEndOfStream() override;
    HRESULT DeliverBeginFlush() override;
    HRESULT DeliverEndFlush() override;
    HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
    // Stopping: a delivery waiting on a full queue gives up.
    void AbortQueue();

private:
    CMpeg2Demultiplexer* m_pDemux;
    const CMediaType m_type;
    const int m_index;
    std::unique_ptr<COutputQueue> m_queue; // exists while active and connected; direct when nothing blocks
};

class CMpeg2Demultiplexer : public CBaseFilter, public IMpeg2Demultiplexer {
public:
    explicit CMpeg2Demultiplexer(HRESULT* phr = nullptr);
    ~CMpeg2Demultiplexer() override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    HRESULT Stop() override;

    HRESULT CreateOutputPin(const AM_MEDIA_TYPE* pMediaType, const QString& pinName, ComPtr<IPin>* ppIPin) override;

private:
    friend class CMpeg2DemuxInputPin;
    friend class CMpeg2DemuxOutputPin;

    // A payload held back behind its pacer.
    struct Held {
        int output = 0;
        std::vector<uint8_t> data;
        std::optional<REFERENCE_TIME> start;
        bool discontinuity = false;
        std::optional<REFERENCE_TIME> key; // timed outputs: its stamp, or the stamp of the payload before it
        bool awaitsStamp = false;          // an unstamped picture's payload: its key is the next stamp
    };
    struct Pacing { // per output
        int pacer = -1; // output index; -1: not paced
        bool timed = false;
        size_t maxBytes = 0;
        std::optional<REFERENCE_TIME> lastStamp;
        bool pictures = false;     // MPEG-2 video: unstamped pictures wait for the next stamp
        bool awaitingStamp = false; // held payloads wait for the next stamp
        uint8_t tail[3] = {0xFF, 0xFF, 0xFF}; // the last bytes of the payload before, for a start code it cut
    };
    struct Hold { // per pacing output
        std::deque<Held> held;
        size_t bytes = 0;
        std::optional<REFERENCE_TIME> pacerTime; // the latest stamp handed to the pacer
    };

    void OnPayload(int output, const uint8_t* data, size_t length, std::optional<int64_t> pts);
    // Under m_receiveLock: delivers what the pacer's hold may let go (all of it with `all`).
    void ReleaseHeld(int pacer, bool all);
    void ReleaseAllHeld();
    void DropHeld();
    std::vector<CMpeg2DemuxOutputPin*> Outputs();

    CCritSec m_lock;
    CCritSec m_receiveLock; // held while the input delivers; the core is used under it
    CMpeg2DemuxInputPin* m_pInput = nullptr;           // owned
    std::mutex m_pinsLock; // taken last; guards the list for readers outside the streaming thread
    std::vector<CMpeg2DemuxOutputPin*> m_outputs; // owned; changed only while stopped, under all three locks
    CMpeg2DemuxCore m_core;                            // guarded by m_receiveLock
    std::optional<int64_t> m_origin;                   // 90 kHz; guarded by m_receiveLock
    std::vector<bool> m_discontinuity;                 // per output, the next sample after a flush
    std::vector<Pacing> m_pacing;                      // per output; guarded by m_receiveLock
    std::vector<Hold> m_holds;                         // per output as a pacer; guarded by m_receiveLock
};
