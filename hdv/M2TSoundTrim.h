#pragma once
// "M2T sound trim": an in-place PCM stage between the burn-in's audio decoder and its multiplexer. The
// source keeps the sound from a little before the first picture (the MPEG audio decoder needs a frame
// before the first one it gives exactly); this stage cuts what comes before the first picture's time, so
// that the output's sound starts with the sample playing at its first picture, whatever writer follows.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "foundation/AudioTrans.h"

inline constexpr CLSID CLSID_M2TSoundTrim =
    MakeGuid(0x3C1E5D2A, 0x8B47, 0x4F0E, 0x9A, 0x61, 0x2D, 0x7C, 0x44, 0x18, 0xB5, 0x90);

class CM2TSoundTrim : public CWATransInPlaceFilter {
public:
    // `lead`: the 90 kHz ticks from the first sound kept to the first picture, asked when the first
    // sample arrives (the source knows it by then); nullopt when it is not known (nothing is cut).
    explicit CM2TSoundTrim(std::function<std::optional<int64_t>()> lead, HRESULT* phr = nullptr);

    HRESULT CheckInputType(const CMediaType* pmt) override;
    HRESULT StartStreaming() override;
    // Streaming thread.
    HRESULT Transform(IMediaSample* pSample) override;

    // Bytes cut so far (tests).
    int64_t CutBytes() const { return m_cut.load(std::memory_order_relaxed); }

private:
    std::function<std::optional<int64_t>()> m_lead;
    int64_t m_toCut = -1; // streaming thread: bytes still to cut; -1 before the first sample
    uint32_t m_blockAlign = 0, m_rate = 0;
    std::atomic<int64_t> m_cut{0};
};
