#pragma once
// A sink that records everything it receives (samples with their times, flags and bytes, segments,
// flushes, ends of stream, arrival times), for tests of filters and graphs. It presents samples like
// any renderer: on time with a clock, at once without one.
#include <mutex>
#include <optional>
#include <vector>

#include "platform/graph/BaseRenderer.h"

class CRecordingSink : public CBaseRenderer {
public:
    struct Sample {
        bool hasTime = false;
        bool hasStop = false;
        REFERENCE_TIME start = 0;
        REFERENCE_TIME stop = 0;
        bool hasMediaTime = false;
        LONGLONG mediaStart = 0;
        LONGLONG mediaStop = 0;
        bool syncPoint = false;
        bool discontinuity = false;
        bool preroll = false;
        std::optional<CMediaType> typeChange;
        std::vector<BYTE> data; // the first bytes (up to the capture limit)
        long length = 0;
        REFERENCE_TIME segmentStart = 0;
        REFERENCE_TIME arrival = 0;     // system clock when presented
        REFERENCE_TIME streamStart = 0; // the filter's run start (clock time of stream time 0)
    };
    struct Segment {
        REFERENCE_TIME start, stop;
        double rate;
    };

    explicit CRecordingSink(HRESULT* phr = nullptr);

    // The pattern the input accepts (partial match; empty = everything). Default: everything.
    void SetAcceptedType(const CMediaType& pattern);
    // Types the input pin proposes, in order (for negotiation).
    void SetProposedTypes(std::vector<CMediaType> types);
    // Allocator requirements the input pin states (none by default).
    void SetAllocatorRequirements(const ALLOCATOR_PROPERTIES& props);
    // How many bytes of each sample to keep (default 64).
    void SetCaptureBytes(size_t n);

    std::vector<Sample> Samples() const;
    size_t SampleCount() const;
    std::vector<Segment> Segments() const;
    int EndOfStreamCount() const;
    int FlushCount() const;
    // Waits up to ms until at least n samples were recorded.
    bool WaitForSamples(size_t n, DWORD ms) const;
    bool WaitForEndOfStream(DWORD ms) const;
    void Clear();

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Streaming thread.
    HRESULT DoRenderSample(IMediaSample* pSample) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    CBasePin* GetPin(int n) override;

private:
    class InputPin;
    friend class InputPin;

    mutable std::mutex m_recLock;
    mutable std::condition_variable m_recCv;
    CMediaType m_accepted;                 // guarded by m_recLock
    std::vector<CMediaType> m_proposed;    // guarded by m_recLock
    std::optional<ALLOCATOR_PROPERTIES> m_requirements; // guarded by m_recLock
    size_t m_captureBytes = 64;            // guarded by m_recLock
    std::vector<Sample> m_samples;         // guarded by m_recLock
    std::vector<Segment> m_segments;       // guarded by m_recLock
    int m_eosCount = 0;                    // guarded by m_recLock
    int m_flushCount = 0;                  // guarded by m_recLock
};
