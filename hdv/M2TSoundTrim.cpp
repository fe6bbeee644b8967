#include "hdv/M2TSoundTrim.h"

#include <cstring>

#include "platform/graph/FormatBlocks.h"

CM2TSoundTrim::CM2TSoundTrim(std::function<std::optional<int64_t>()> lead, HRESULT* phr)
    : CWATransInPlaceFilter(nullptr, nullptr, CLSID_M2TSoundTrim, phr, true), m_lead(std::move(lead))
{
}

HRESULT CM2TSoundTrim::CheckInputType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    WAVEFORMATEX w{};
    if (pmt->majortype != MEDIATYPE_Audio || pmt->subtype != MEDIASUBTYPE_PCM ||
        pmt->formattype != FORMAT_WaveFormatEx || !pmt->pbFormat ||
        !ReadWaveFormatEx({pmt->pbFormat, pmt->cbFormat}, w) || w.nBlockAlign == 0 || w.nSamplesPerSec == 0)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CM2TSoundTrim::StartStreaming()
{
    WAVEFORMATEX w{};
    const CMediaType& mt = m_pInput->CurrentMediaType();
    if (!mt.pbFormat || !ReadWaveFormatEx({mt.pbFormat, mt.cbFormat}, w)) return E_UNEXPECTED;
    m_blockAlign = w.nBlockAlign;
    m_rate = w.nSamplesPerSec;
    m_toCut = -1;
    m_cut.store(0, std::memory_order_relaxed);
    // A sample cut away whole is no sign of a slow machine.
    m_bQualityChanged = true;
    return S_OK;
}

HRESULT CM2TSoundTrim::Transform(IMediaSample* s)
{
    if (!s) return E_POINTER;
    if (m_toCut < 0) {
        const std::optional<int64_t> lead = m_lead ? m_lead() : std::nullopt;
        // The unit kept ahead of the first picture plays at most a few frames before it; a lead of more
        // than a second comes from time stamps that cannot be used, and nothing is cut.
        const int64_t samples = lead && *lead > 0 && *lead <= 90000 ? (*lead * int64_t(m_rate) + 45000) / 90000 : 0;
        m_toCut = samples * int64_t(m_blockAlign);
    }
    if (m_toCut == 0) return S_OK;
    const long length = s->GetActualDataLength();
    BYTE* data = nullptr;
    if (FAILED(s->GetPointer(&data)) || !data || length <= 0) return S_OK;
    REFERENCE_TIME start = 0, stop = 0;
    const bool timed = SUCCEEDED(s->GetTime(&start, &stop));
    if (length <= m_toCut) {
        m_toCut -= length;
        m_cut.fetch_add(length, std::memory_order_relaxed);
        return S_FALSE;
    }
    const long cut = long(m_toCut);
    std::memmove(data, data + cut, size_t(length - cut));
    s->SetActualDataLength(length - cut);
    if (timed) {
        start += REFERENCE_TIME(cut / int64_t(m_blockAlign) * 10000000 / int64_t(m_rate));
        s->SetTime(&start, &stop);
    }
    m_cut.fetch_add(cut, std::memory_order_relaxed);
    m_toCut = 0;
    return S_OK;
}
