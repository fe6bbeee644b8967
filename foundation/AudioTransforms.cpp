/*
 * Two audio filters sit here, and in both the output is modelled on the input: the same media type
 * is offered first and the allocator settings are copied from the input pin. The sizer runs one
 * sample behind. Transform puts arriving bytes in m_held and sends out what was held before, with
 * m_rtBufStart and m_rtBufStop as its stamps, so EndOfStream has to flush the remainder.
 * m_cbBuffer, set while the buffers are agreed, limits both steps. The PCM filter keeps no audio
 * between calls: it copies stamps and flags, then swaps the bytes of one sample into one output
 * buffer.
 */
#include "foundation/AudioTransforms.h"

#include <algorithm>
#include <cstring>

#include "foundation/SampleFlags.h"
#include "platform/graph/FormatBlocks.h"

namespace {

constexpr long kPackBuffers = 30;
constexpr long kPackBufferSize = 0xC000;
// Packing flushes once fewer than this many bytes are free, even if the next sample is smaller.
constexpr long kPackMinimumRoom = 4096;

HRESULT CheckAudioOutput(const CMediaType* mtOut)
{
    if (!mtOut) return E_POINTER;
    return mtOut->majortype == MEDIATYPE_Audio && mtOut->cbFormat != 0 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// The output allocator gets what the input allocator has (or the packing set); *pSize is what was asked.
HRESULT SizeLikeInput(CTransformInputPin* in, IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp, bool pack,
                      long* pSize)
{
    // On failure *pProp and *pSize stay as they were, because both are written after the last
    // check.
    if (!in || !in->IsConnected()) return E_UNEXPECTED;
    if (!pAlloc || !pProp) return E_POINTER;
    IMemAllocator* inAlloc = in->PeekAllocator();
    if (!inAlloc) return E_FAIL;
    ALLOCATOR_PROPERTIES want;
    HRESULT hr = inAlloc->GetProperties(&want);
    if (FAILED(hr)) return hr;
    if (pack) {
        // Count and size are replaced; alignment and prefix still come from the input allocator.
        want.cBuffers = kPackBuffers;
        want.cbBuffer = kPackBufferSize;
    }
    ALLOCATOR_PROPERTIES actual;
    hr = pAlloc->SetProperties(&want, &actual);
    if (FAILED(hr)) return hr;
    // A smaller buffer than requested is refused, since the copy loops count on that size. A
    // smaller number of buffers is accepted.
    if (actual.cbBuffer < want.cbBuffer) return E_FAIL;
    *pProp = want;
    if (pSize) *pSize = want.cbBuffer;
    return S_OK;
}

HRESULT OfferInputType(CTransformInputPin* in, int iPosition, CMediaType* pMediaType)
{
    if (!in || !in->IsConnected()) return E_UNEXPECTED;
    if (iPosition < 0) return E_INVALIDARG;
    // This is a success code, so callers must compare with S_OK; FAILED() would let them use a
    // type that was never filled in.
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    if (!pMediaType) return E_POINTER;
    *pMediaType = in->CurrentMediaType();
    return S_OK;
}

// Copies n bytes swapping each 16-bit word; an odd last byte is copied as it is.
void CopySwapped(BYTE* dst, const BYTE* src, size_t n)
{
    // Testing i + 1 < n, not i < n - 1, keeps n = 0 from wrapping around. Five bytes 1 2 3 4 5
    // become 2 1 4 3 5.
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
        // Both bytes are read before either is written, so dst may equal src.
        const BYTE a = src[i], b = src[i + 1];
        dst[i] = b;
        dst[i + 1] = a;
    }
    if (i < n) dst[i] = src[i];
}

} // namespace

// ---- CAudioSizerTrans ---------------------------------------------------------------------------

// The sizer's input passes the end of the stream straight to the filter, which takes the receive lock
// itself while it delivers the last buffer.
class CAudioSizerTransInputPin : public CTransformInputPin {
public:
    CAudioSizerTransInputPin(CAudioSizerTrans* filter, HRESULT* phr)
        : CTransformInputPin("Audio sizer input pin", filter, phr, "XForm In")
    {
    }
    HRESULT ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override
    {
        if (!pConnector || !pmt) return E_POINTER;
        return CTransformInputPin::ReceiveConnection(pConnector, pmt);
    }
    HRESULT EndOfStream() override { return m_pTransformFilter->EndOfStream(); }
};

CAudioSizerTrans::CAudioSizerTrans() : CTransformFilter("Audio Sizer", nullptr, CLSID_AudioSizerTrans) {}

CTransformInputPin* CAudioSizerTrans::MakeInputPin(HRESULT* phr) { return new CAudioSizerTransInputPin(this, phr); }

HRESULT CAudioSizerTrans::CheckTransform(const CMediaType*, const CMediaType* mtOut) { return CheckAudioOutput(mtOut); }

HRESULT CAudioSizerTrans::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    HRESULT hr = OfferInputType(m_pInput, iPosition, &m_mtOut);
    if (hr != S_OK) return hr;
    *pMediaType = m_mtOut;
    return S_OK;
}

HRESULT CAudioSizerTrans::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    // This call sets m_cbBuffer, the limit that Transform and EmitInto work with.
    return SizeLikeInput(m_pInput, pAlloc, pProp, m_bPack != 0, &m_cbBuffer);
}

REFERENCE_TIME CAudioSizerTrans::Duration(size_t bytes) const
{
    // Callers test for the negative value and fall back on the held stop time. At 192000 bytes per
    // second, 19200 bytes give 19200 * 10000000 / 192000 = 1000000 units, which is 100 ms.
    if (m_nAvgBytesPerSec == 0) return -1;
    return REFERENCE_TIME(bytes) * UNITS / REFERENCE_TIME(m_nAvgBytesPerSec);
}

void CAudioSizerTrans::Hold(const BYTE* data, long length)
{
    // Times are left alone here; each caller sets m_rtBufStart and m_rtBufStop to suit the bytes
    // it adds.
    if (!data || length <= 0) return;
    const size_t at = m_held.size();
    m_held.resize(at + size_t(length));
    if (m_bSwap) CopySwapped(m_held.data() + at, data, size_t(length));
    else std::memcpy(m_held.data() + at, data, size_t(length));
}

void CAudioSizerTrans::EmitInto(IMediaSample* pOut, REFERENCE_TIME start, REFERENCE_TIME stop)
{
    BYTE* dst = nullptr;
    pOut->GetPointer(&dst);
    // The smallest of three sizes counts: what is held, the agreed size and the real size of this
    // sample. A negative size counts as zero.
    const size_t n = std::min<size_t>(m_held.size(), size_t(std::max(0L, std::min(m_cbBuffer, pOut->GetSize()))));
    if (n && dst) std::memcpy(dst, m_held.data(), n);
    pOut->SetActualDataLength(long(n));
    pOut->SetTime(&start, &stop);
    m_held.erase(m_held.begin(), m_held.begin() + ptrdiff_t(n));
    if (!m_held.empty()) {
        // Bytes that did not fit follow the ones that went.
        const REFERENCE_TIME d = Duration(n);
        // With 30000 bytes held from time 0 at 192000 bytes per second and a 19200-byte buffer,
        // 10800 bytes stay, stamped 1000000 to 1562500. With no known rate they get the old stop
        // time as both start and stop. When nothing stays held the times are not touched, and the
        // caller must set them.
        m_rtBufStart = d >= 0 ? m_rtBufStart + d : m_rtBufStop;
        m_rtBufStop = d >= 0 ? m_rtBufStart + Duration(m_held.size()) : m_rtBufStop;
    }
}

HRESULT CAudioSizerTrans::Transform(IMediaSample* pIn, IMediaSample* pOut)
{
    // S_FALSE tells the base class that pOut carries nothing to deliver; S_OK means it was filled
    // with bytes held earlier, not with those of pIn.
    if (!pIn || !pOut) return E_POINTER;
    CAutoLock lock(&m_csTransform);
    BYTE* src = nullptr;
    pIn->GetPointer(&src);
    const long length = src ? std::max(0L, pIn->GetActualDataLength()) : 0;

    REFERENCE_TIME start = 0, stop = 0;
    const HRESULT timeResult = pIn->GetTime(&start, &stop);
    if (!m_bStarted) {
        // A start without a stop is a success code other than S_OK. It is enough to begin the
        // stream, but the sample then takes the untimed path below.
        if (FAILED(timeResult)) return S_FALSE; // nothing to stamp the stream with yet
        m_held.clear();
        m_held.reserve(size_t(std::max(m_cbBuffer, 0L)));
        m_rtBufStart = start;
        m_rtBufStop = stop;
        m_bStarted = 1;
        WAVEFORMATEX w;
        const CMediaType& in = m_pInput->CurrentMediaType();
        // A rate of 0 makes Duration return -1, so stamps then fall back on the times of the
        // samples.
        m_nAvgBytesPerSec =
            in.formattype == FORMAT_WaveFormatEx && ReadWaveFormatEx({in.pbFormat, in.cbFormat}, w) ? w.nAvgBytesPerSec : 0;
    }

    if (timeResult != S_OK) {
        // Untimed: joins the held bytes. When they would no longer fit one buffer, the held bytes go out
        // first and these start the next buffer, so nothing is lost.
        if (m_held.size() + size_t(length) <= size_t(std::max(m_cbBuffer, 0L)) || m_held.empty()) {
            // An empty hold takes the sample whatever its length; EmitInto later cuts it to buffer
            // size.
            Hold(src, length);
            return S_FALSE;
        }
        const REFERENCE_TIME heldStart = m_rtBufStart, heldStop = m_rtBufStop;
        const size_t before = m_held.size();
        EmitInto(pOut, heldStart, heldStop);
        // All held bytes went, so the new buffer starts where their playing time ends. heldStop
        // could be too early, as untimed bytes may have joined since it was set: 38400 bytes from
        // time 0 at 192000 bytes per second end at 2000000.
        if (m_held.empty()) {
            const REFERENCE_TIME d = Duration(before);
            m_rtBufStart = d >= 0 ? heldStart + d : heldStop;
            m_rtBufStop = d >= 0 ? m_rtBufStart + Duration(size_t(length)) : heldStop;
        }
        Hold(src, length);
        return S_OK;
    }

    if (m_held.empty()) {
        Hold(src, length);
        m_rtBufStart = start;
        m_rtBufStop = stop;
        return S_FALSE;
    }

    if (start < m_rtBufStart) {
        // Time went backwards: the held bytes are stamped just before the new sample.
        m_rtBufStart = start - 4;
        m_rtBufStop = stop - 4;
    }
    if (m_bPack) {
        // With 45500 bytes held, a 1000-byte sample asks for 4096: 49596 exceeds 49152, so the
        // buffer goes out although the sample itself would fit.
        const size_t room = size_t(std::max<long>(length, kPackMinimumRoom));
        if (m_held.size() + room <= size_t(std::max(m_cbBuffer, 0L))) {
            Hold(src, length);
            m_rtBufStop = stop;
            return S_FALSE;
        }
        EmitInto(pOut, m_rtBufStart, start - 1);
    } else {
        // Without packing, a timed sample pushes out the one before it, together with the untimed
        // bytes that joined it.
        EmitInto(pOut, m_rtBufStart, m_rtBufStop);
    }
    // If some bytes stayed, EmitInto has already moved the times on, and the new sample queues
    // behind them under those times.
    if (m_held.empty()) {
        m_rtBufStart = start;
        m_rtBufStop = stop;
    }
    // This must follow EmitInto, or the new bytes could go out under the old stamps.
    Hold(src, length);
    return S_OK;
}

HRESULT CAudioSizerTrans::EndOfStream()
{
    {
        // The receive lock comes first, then m_csTransform; both are released before the base
        // class passes the end on.
        CAutoLock receive(&m_csReceive);
        CAutoLock lock(&m_csTransform);
        // More than one buffer may be needed: 100000 held bytes leave as 49152, 49152 and 1696. If
        // a buffer can't be had or delivered, the rest is dropped.
        while (!m_held.empty() && m_pInput && m_pInput->CheckStreaming() == S_OK && m_pOutput &&
               m_pOutput->IsConnected()) {
            ComPtr<IMediaSample> out;
            if (FAILED(m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0)) || !out) break;
            EmitInto(out.Get(), m_rtBufStart, m_rtBufStop);
            out->SetSyncPoint(TRUE);
            if (FAILED(m_pOutput->Deliver(out.Get()))) break;
        }
        // Delivered once: a second end of the stream must not repeat the last buffer.
        m_held.clear();
    }
    return CTransformFilter::EndOfStream();
}

// ---- CPCMAudioTrans -----------------------------------------------------------------------------

CPCMAudioTrans::CPCMAudioTrans() : CTransformFilter("PCM Audio Transform", nullptr, CLSID_PCMAudioTrans) {}

HRESULT CPCMAudioTrans::CheckTransform(const CMediaType*, const CMediaType* mtOut) { return CheckAudioOutput(mtOut); }

HRESULT CPCMAudioTrans::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    return SizeLikeInput(m_pInput, pAlloc, pProp, false, nullptr);
}

HRESULT CPCMAudioTrans::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    HRESULT hr = OfferInputType(m_pInput, iPosition, &m_mtOut);
    if (hr != S_OK) return hr;
    // The format tag is the first two bytes of the wave format, so at least two must exist before
    // it is rewritten. Rate, channels and sample size stay the same.
    const bool wave = m_mtOut.formattype == FORMAT_WaveFormatEx && m_mtOut.cbFormat >= 2;
    if (m_mtOut.subtype == MEDIASUBTYPE_PCM) {
        m_mtOut.subtype = MEDIASUBTYPE_DVD_LPCM_AUDIO;
        if (wave) PutLE16(m_mtOut.pbFormat, 0);
    } else if (m_mtOut.subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO) {
        m_mtOut.subtype = MEDIASUBTYPE_PCM;
        if (wave) PutLE16(m_mtOut.pbFormat, WAVE_FORMAT_PCM);
    }
    *pMediaType = m_mtOut;
    return S_OK;
}

HRESULT CPCMAudioTrans::Transform(IMediaSample* pIn, IMediaSample* pOut)
{
    if (!pIn || !pOut) return E_POINTER;
    CAutoLock lock(&m_csTransform);
    REFERENCE_TIME start = 0, stop = 0;
    // When the input lacks a full pair of times, none are set on the output.
    if (pIn->GetTime(&start, &stop) == S_OK) pOut->SetTime(&start, &stop);
    LONGLONG ms = 0, me = 0;
    if (pIn->GetMediaTime(&ms, &me) == S_OK) pOut->SetMediaTime(&ms, &me);

    HRESULT hr = CopyFlag(pIn->IsSyncPoint(), &IMediaSample::SetSyncPoint, pOut);
    if (SUCCEEDED(hr)) hr = CopyFlag(pIn->IsPreroll(), &IMediaSample::SetPreroll, pOut);
    if (SUCCEEDED(hr)) hr = CopyFlag(pIn->IsDiscontinuity(), &IMediaSample::SetDiscontinuity, pOut);
    if (FAILED(hr)) return hr;

    // A sample longer than the output buffer is cut to fit. std::clamp requires that GetSize()
    // isn't negative.
    const long length = std::clamp(pIn->GetActualDataLength(), 0L, pOut->GetSize());
    pOut->SetActualDataLength(length);
    BYTE* src = nullptr;
    BYTE* dst = nullptr;
    pIn->GetPointer(&src);
    pOut->GetPointer(&dst);
    // Swapping is its own inverse, so the same call serves PCM to LPCM and back.
    if (length > 0 && src && dst) CopySwapped(dst, src, size_t(length));
    return S_OK;
}
