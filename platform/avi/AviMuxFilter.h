#pragma once
// "AVI Mux": any number of inputs (interleaved DV, video by FourCC or uncompressed RGB, audio by wave
// format) into one OpenDML AVI file, written through the IStream face of the downstream pin (the file
// writer's input) or, without one, as samples stamped with their byte positions. Configured through
// IConfigInterleaving and IPersistMediaPropertyBag ("INFO/xxxx" properties become RIFF INFO chunks);
// IMediaSeeking::GetCurrentPosition tells how far the file has got.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/avi/AviMuxCore.h"
#include "platform/avi/MediaPropertyBag.h"
#include "platform/graph/BaseFilter.h"
#include "platform/graph/BasePin.h"
#include "platform/graph/PosPassThru.h"
#include "platform/graph/SeekingForwarder.h"

inline constexpr CLSID CLSID_AviDest = MakeGuid(0xE2510970, 0xF137, 0x11CE, 0x8B, 0x67, 0x00, 0xAA, 0x00, 0xA3, 0xF1, 0xA6);

enum InterleavingMode {
    INTERLEAVE_NONE = 0,
    INTERLEAVE_CAPTURE = 1,
    INTERLEAVE_FULL = 2,
    INTERLEAVE_NONE_BUFFERED = 3,
};

struct IConfigInterleaving : public virtual IUnknown {
    virtual HRESULT put_Mode(InterleavingMode mode) = 0;
    virtual HRESULT get_Mode(InterleavingMode* pMode) = 0;
    // Interleave period and audio preroll in 100 ns; a null pointer leaves that value.
    virtual HRESULT put_Interleaving(const REFERENCE_TIME* prtInterleave, const REFERENCE_TIME* prtPreroll) = 0;
    virtual HRESULT get_Interleaving(REFERENCE_TIME* prtInterleave, REFERENCE_TIME* prtPreroll) = 0;
};

namespace vokt::avi {

// The stream header and format an input's media type gives; false for types the file cannot hold.
bool StreamInfoFromMediaType(const CMediaType& mt, AviStreamInfo* info);

class CAviMuxFilter;

class CAviMuxInputPin : public CBaseInputPin {
public:
    CAviMuxInputPin(CAviMuxFilter* filter, CCritSec* lock, HRESULT* phr, const QString& name);
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    // Streaming thread.
    HRESULT Receive(IMediaSample* pSample) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;

    int m_stream = -1;       // stream number in the file being written; set while paused or running
    bool m_typeFixed = false; // the stream's timing has been checked against the first sample
    // The first stamped sample's time; guarded by the filter's m_startLock.
    std::optional<REFERENCE_TIME> m_firstTime;

private:
    CAviMuxFilter* m_mux;
};

class CAviMuxOutputPin : public CBaseOutputPin, public CSeekingPassThru {
public:
    CAviMuxOutputPin(CAviMuxFilter* filter, CCritSec* lock, HRESULT* phr);
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    // Progress: the media time written so far.
    HRESULT GetCurrentPosition(LONGLONG* pCurrent) override;

private:
    IPin* PassThruPin() override;
    CAviMuxFilter* m_mux;
};

class CAviMuxFilter : public CBaseFilter,
                      public IConfigInterleaving,
                      public IPersistMediaPropertyBag,
                      public CMediaTimeSeeking {
public:
    explicit CAviMuxFilter(HRESULT* phr = nullptr);
    ~CAviMuxFilter() override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    HRESULT Stop() override;
    HRESULT Pause() override;

    // IConfigInterleaving
    HRESULT put_Mode(InterleavingMode mode) override;
    HRESULT get_Mode(InterleavingMode* pMode) override;
    HRESULT put_Interleaving(const REFERENCE_TIME* prtInterleave, const REFERENCE_TIME* prtPreroll) override;
    HRESULT get_Interleaving(REFERENCE_TIME* prtInterleave, REFERENCE_TIME* prtPreroll) override;

    // IPersistMediaPropertyBag: "INFO/" followed by a four-character tag and a text value gives one
    // entry of the RIFF INFO list (text in Latin-1, one byte per character, zero-terminated).
    HRESULT InitNew() override;
    HRESULT Load(IMediaPropertyBag* pPropBag, IErrorLog* pErrorLog) override;
    HRESULT Save(IMediaPropertyBag* pPropBag, BOOL fClearDirty, BOOL fSaveAllProperties) override;

    // IMediaSeeking: only the position written so far and the duration of the first input's source.
    HRESULT GetCapabilities(DWORD* pCapabilities) override;
    HRESULT CheckCapabilities(DWORD* pCapabilities) override;
    HRESULT SetTimeFormat(const GUID* pFormat) override;
    HRESULT GetDuration(LONGLONG* pDuration) override;
    HRESULT GetStopPosition(LONGLONG* pStop) override;
    HRESULT GetCurrentPosition(LONGLONG* pCurrent) override;
    HRESULT SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override;
    HRESULT GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    HRESULT GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
    HRESULT SetRate(double dRate) override;
    HRESULT GetRate(double* pdRate) override;

    // While stopped: the file is a live recording, kept readable while it grows: from a thread of its
    // own, every second, the index and the header take in what was written (AviWriter's live index).
    void SetLiveRecording(bool on);

    // For tests: the INFO entries loaded, and the file's INFO list position once started.
    std::vector<std::pair<uint32_t, std::string>> InfoEntries();
    uint64_t InfoListOffset() const { return m_core.InfoListOffset(); }

private:
    friend class CAviMuxInputPin;
    friend class CAviMuxOutputPin;

    // Streaming threads.
    HRESULT ReceiveOn(CAviMuxInputPin* pin, IMediaSample* sample);
    HRESULT EndOfStreamOn(CAviMuxInputPin* pin);
    // Before the final header: a sound stream whose first sample is stamped after the first picture
    // starts that much later (the stream header's start), as the file plays every stream from its start.
    void PlaceLateStreams();
    void OnInputConnected(CAviMuxInputPin* connecting);
    HRESULT StartFile();
    void FinishFile(bool deliverEnd);
    void ReportFailure(HRESULT hr);
    void StartRefresher();
    void StopRefresher();
    // The write failure of the sink (E_FAIL when it gave none).
    HRESULT SinkFailure() const;

    CCritSec m_filterLock;
    std::vector<std::unique_ptr<CAviMuxInputPin>> m_inputs; // guarded by m_filterLock
    std::unique_ptr<CAviMuxOutputPin> m_output;
    AviMuxCore m_core;
    std::unique_ptr<ByteSink> m_sink;
    std::mutex m_endLock;
    bool m_finished = false;  // guarded by m_endLock
    bool m_reported = false;  // guarded by m_endLock
    InterleavingMode m_mode = INTERLEAVE_CAPTURE;
    REFERENCE_TIME m_interleave = 10000000;
    REFERENCE_TIME m_preroll = 0;
    std::vector<std::pair<uint32_t, std::string>> m_info; // guarded by m_filterLock
    bool m_live = false; // guarded by m_filterLock
    std::mutex m_startLock;
    std::thread m_refresher;
    std::mutex m_refreshLock;
    std::condition_variable m_refreshCv;
    bool m_refreshStop = false; // guarded by m_refreshLock
};

} // namespace vokt::avi
