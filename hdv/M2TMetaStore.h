#pragma once
// The HDV burn-in job's metadata store and its grabber. "M2T grab" sits on the demultiplexer's "Vaux"
// path and hands every auxiliary sample to the job's CM2TMetaStore, which decodes it into one
// M2TMetaRecord keyed by the sample's start time; the layer filter asks the store for the record of each
// decoded frame. The store is the only link between the two streaming threads: every operation holds the
// store's lock. The decoding itself (ParseAuxPacks, ParseAuxPacks720) is plain code over the sample bytes.
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <span>

#include "foundation/MetaStore.h"
#include "platform/graph/TransInPlaceFilter.h"

inline constexpr CLSID CLSID_M2TGrabberTrans =
    MakeGuid(0x004FB452, 0x4855, 0x11DD, 0x82, 0x7F, 0xD5, 0x7A, 0x55, 0xD8, 0x95, 0x93);

// The decoded record of one auxiliary sample, 72 bytes. A new record is all 0xFF before decoding; a pack
// slot whose identifier byte is 0xFF is empty. Within one sample the first pack that reaches a slot wins.
struct M2TMetaRecord {
    uint64_t SampleTime;   // start time of the sample, 100 ns
    uint64_t PackTime;     // the 32-bit frame time (1080: frame pack; 720: header) in the low half
    int32_t RateCode;      // FrameRateCode of the frame
    uint8_t PictureType;   // 1 I, 2 B, 3 P
    uint8_t ShortAux;      // 1: a 1080 sample shorter than 100 bytes
    uint8_t TimeCode[5];   // DV pack 0x13
    uint8_t BinaryGroup[5]; // 0x14, the user bits
    uint8_t RecDate[5];    // 0x62
    uint8_t RecTime[5];    // 0x63
    uint8_t Camera1[5];    // 0x70
    uint8_t Camera2[5];    // 0x71
    uint8_t Shutter[5];    // 0x7F
    uint8_t FrameCamera1[5]; // 0x70, 0x71 and 0x7F of the list the frame pack selects (1080 only)
    uint8_t FrameCamera2[5];
    uint8_t FrameShutter[5];

    // The record as decoding starts: every byte 0xFF.
    static M2TMetaRecord Empty();
    // The slot of a DV pack identifier in the common slots (0x13, 0x14, 0x62, 0x63, 0x70, 0x71, 0x7F).
    uint8_t* SlotFor(uint8_t id);
};
static_assert(sizeof(M2TMetaRecord) == 72);

// Decoding of one sample into a record that started empty. 1080: the pack list; `frameRate` is the
// store's frame-rate code, set from a frame pack and kept otherwise.
void ParseAuxPacks(std::span<const uint8_t> data, M2TMetaRecord& r, int32_t& frameRate);
// 720: the header and the DV packs; identifiers 0x92 and 0x93 are rewritten in the sample as 0x62 and 0x63.
void ParseAuxPacks720(std::span<uint8_t> data, M2TMetaRecord& r);

class CM2TMetaStore : public CMetaStore {
public:
    CM2TMetaStore() = default;

    // Streaming thread of the "Vaux" path: one record per sample (none for a 1080 sample without data);
    // either way the path's progress is noted once the record is in.
    void AddRecord(const uint8_t* data, size_t length, REFERENCE_TIME start);
    void AddRecord720(uint8_t* data, size_t length, REFERENCE_TIME start);
    template <class Sample> void AddRecord(Sample* sample) { Add(sample, false); }
    template <class Sample> void AddRecord720(Sample* sample) { Add(sample, true); }

    // Streaming thread of the video path: the oldest record not older than the frame time (less 0.1 ms
    // unless the frames are 25 per second); older records are freed. The record stays valid until the
    // next FindRecord or the teardown.
    bool FindRecord(REFERENCE_TIME time, const M2TMetaRecord** record);

    int32_t FrameRateCode() const { return m_frameRateCode.load(std::memory_order_relaxed); }

    // The two streaming threads run apart, so a frame can reach the layer before the auxiliary sample of
    // its time reached the store. The "Vaux" path notes how far it got (every sample, with data or not)
    // and its end; the video path waits until that path reached the frame's time, ended, or `timeout`
    // passed. After a wait ran out (a stream without auxiliary data) it waits no more until the path
    // moves again: a path that fell behind on a busy machine is waited for again once it goes on, so
    // the frames after it are not drawn ahead of their records.
    void NoteAuxTime(REFERENCE_TIME start);
    void NoteAuxEnd();
    void WaitForAux(REFERENCE_TIME time, std::chrono::milliseconds timeout);

private:
    template <class Sample> void Add(Sample* sample, bool is720)
    {
        if (!sample) return;
        BYTE* data = nullptr;
        REFERENCE_TIME start = 0, stop = 0;
        // A sample without a start time cannot be matched to a frame.
        if (FAILED(sample->GetPointer(&data)) || !data || FAILED(sample->GetTime(&start, &stop))) return;
        const long n = sample->GetActualDataLength();
        if (is720) AddRecord720(data, n > 0 ? size_t(n) : 0, start);
        else AddRecord(data, n > 0 ? size_t(n) : 0, start);
    }

    // Unknown until the first 1080 frame pack; 720 jobs never set it.
    std::atomic<int32_t> m_frameRateCode{0};

    std::mutex m_auxLock;
    std::condition_variable m_auxChanged;
    int64_t m_auxNewest = INT64_MIN; // guarded by m_auxLock
    bool m_auxEnded = false;         // guarded by m_auxLock
    bool m_auxGaveUp = false;        // guarded by m_auxLock
};

class CM2TGrabberTrans : public CTransInPlaceFilter {
public:
    CM2TGrabberTrans();

    // Set by the job before connecting.
    CM2TMetaStore* m_store = nullptr;
    bool m_is720 = false;

    HRESULT CheckInputType(const CMediaType* mtIn) override;
    // Streaming thread: the sample goes to the store and on, whatever the store did.
    HRESULT Transform(IMediaSample* pSample) override;
    HRESULT EndOfStream() override;
};
