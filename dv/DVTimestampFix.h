#pragma once
// "DV TS": gives the samples of a 29.97 frames-per-second DV stream exact, gap-free times of 333667
// units each, counted from 0, so the platform's DV filters and multiplexers see an even stream. Other
// rates pass with their times unchanged. One filter serves one run of one graph.
#include "platform/graph/TransInPlaceFilter.h"

inline constexpr CLSID CLSID_VoktDVTimestampFix =
    MakeGuid(0x3E5B2C71, 0x0A94, 0x4D6F, 0x8B, 0x13, 0x62, 0xC0, 0x9D, 0x4A, 0x17, 0xE5);

class CDVTimestampFix : public CTransInPlaceFilter {
public:
    static constexpr REFERENCE_TIME kFrame2997 = 333667;

    explicit CDVTimestampFix(HRESULT* phr = nullptr);

    // Interleaved or video DV ('dvsd').
    HRESULT CheckInputType(const CMediaType* pmt) override;
    // Streaming thread.
    HRESULT Transform(IMediaSample* pSample) override;

    bool Restamping() const { return m_restamp != 0; }

private:
    int64_t m_count = 0;         // streaming thread
    int32_t m_restamp = 0;       // decided on the first sample
    REFERENCE_TIME m_next = 0;   // streaming thread
};
