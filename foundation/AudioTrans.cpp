/*
 * Passes audio samples through in place while controlling how buffers and formats are agreed
 * around them. The first pair of classes works at connection time: the input pin and the filter
 * both raise buffer requests to at least two, so that one buffer held downstream does not stall
 * the stream. A pass-through for PCM builds on them. The other filter looks at the first sample of
 * each run, keeps the media type it carries, and writes that format into types offered to it
 * later.
 */
#include "foundation/AudioTrans.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/graph/FormatBlocks.h"

// ---- CWATransInPlaceInputPin --------------------------------------------------------------------

CWATransInPlaceInputPin::CWATransInPlaceInputPin(CWATransInPlaceFilter* pFilter, HRESULT* phr)
    : CTransInPlaceInputPin("WATransInPlace input pin", pFilter, phr, QStringLiteral("Input")), m_pWAFilter(pFilter)
{
}

// Takes over from the base class only when a copy is unavoidable: upstream's buffers are
// read-only, the filter declares that it modifies data, and a connected downstream pin can take an
// allocator. Upstream then keeps its own allocator, and the output side gets a different one.
HRESULT CWATransInPlaceInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly)
{
    if (!pAllocator) return E_POINTER;
    CTransformOutputPin* out = m_pWAFilter->OutputPin();
    if (!bReadOnly || !m_pWAFilter->ModifiesData() || !out || !out->IsConnected() || !out->ConnectedIMemInputPin())
        return CTransInPlaceInputPin::NotifyAllocator(pAllocator, bReadOnly);

    CAutoLock lock(m_pLock);
    m_bReadOnly = true;
    IMemInputPin* down = out->ConnectedIMemInputPin();
    // We must copy into buffers of our own: the downstream pin's allocator, else a new one.
    ComPtr<IMemAllocator> outAlloc;
    if (FAILED(down->GetAllocator(&outAlloc)) || !outAlloc) outAlloc = ComPtr<IMemAllocator>(new CMemAllocator());
    // The copy needs a second set of buffers; sharing upstream's allocator would mean writing into
    // the read-only ones.
    if (outAlloc.Get() == pAllocator) return E_FAIL;
    ALLOCATOR_PROPERTIES req, actual;
    HRESULT hr = pAllocator->GetProperties(&req);
    if (FAILED(hr)) return hr;
    // One buffer held downstream would otherwise leave none for the copy of the next sample.
    req.cBuffers = std::max<long>(req.cBuffers, 2);
    // The copy buffers take upstream's values with the count raised: 1 buffer of 8192 bytes
    // becomes a request for 2 of 8192. Unlike DecideBufferSize, the check below compares with the
    // raised request, so an allocator that grants only one buffer is refused.
    hr = outAlloc->SetProperties(&req, &actual);
    if (FAILED(hr)) return hr;
    if (actual.cBuffers < req.cBuffers || actual.cbBuffer < req.cbBuffer || actual.cbAlign < req.cbAlign) return E_FAIL;
    // FALSE, because downstream receives copies that it may write to. The two allocators are
    // recorded only after downstream has accepted, so a refusal leaves the earlier ones in place.
    hr = down->NotifyAllocator(outAlloc.Get(), FALSE);
    if (FAILED(hr)) return hr;
    out->SetAllocator(outAlloc.Get());
    m_pAllocator = pAllocator;
    return S_OK;
}

HRESULT CWATransInPlaceInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps)
{
    if (!pProps) return E_POINTER;
    HRESULT hr = CTransInPlaceInputPin::GetAllocatorRequirements(pProps);
    // A failure of the base class is not passed on: the properties start from their defaults, and
    // the caller still gets S_OK with a count of at least 2.
    if (FAILED(hr)) *pProps = ALLOCATOR_PROPERTIES();
    pProps->cBuffers = std::max<long>(pProps->cBuffers, 2);
    return S_OK;
}

// ---- CWATransInPlaceFilter ----------------------------------------------------------------------

CWATransInPlaceFilter::CWATransInPlaceFilter(const char* objectName, IUnknown* outer, REFCLSID clsid, HRESULT* phr,
                                             bool bModifiesData)
    : CTransInPlaceFilter(objectName, outer, clsid, phr, bModifiesData)
{
}

// Installs the pin above, without which the two-buffer rule would not apply to the input side.
CTransformInputPin* CWATransInPlaceFilter::MakeInputPin(HRESULT* phr)
{
    return new (std::nothrow) CWATransInPlaceInputPin(this, phr);
}

HRESULT CWATransInPlaceFilter::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    if (!pAlloc || !pProp) return E_POINTER;
    ALLOCATOR_PROPERTIES in;
    if (m_pInput && m_pInput->IsConnected() && m_pInput->PeekAllocator()) {
        HRESULT hr = m_pInput->PeekAllocator()->GetProperties(&in);
        if (FAILED(hr)) return hr;
    } else {
        in.cBuffers = 1;
        in.cbBuffer = 1;
        in.cbAlign = 0;
    }
    // The request follows the input's allocator; of the caller's wishes only the prefix counts,
    // when it is larger. An input of 1 buffer of 4096 bytes with alignment 0 leads to a request
    // for 2 of 4096 with alignment 1.
    ALLOCATOR_PROPERTIES req = in;
    req.cBuffers = std::max<long>(req.cBuffers, 2);
    req.cbBuffer = std::max<long>(req.cbBuffer, 1);
    req.cbPrefix = std::max<long>(req.cbPrefix, pProp->cbPrefix);
    if (req.cbAlign < 1) req.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual;
    HRESULT hr = pAlloc->SetProperties(&req, &actual);
    if (FAILED(hr)) return hr;
    // Compared with the input's values, not with the raised request, so an allocator that insists
    // on a single buffer still passes when the input has only one.
    if (actual.cBuffers < in.cBuffers || actual.cbBuffer < in.cbBuffer || actual.cbAlign < in.cbAlign) return E_FAIL;
    return S_OK;
}

// ---- CAudioTrans --------------------------------------------------------------------------------

CAudioTrans::CAudioTrans(HRESULT* phr) : CWATransInPlaceFilter(nullptr, nullptr, CLSID_VoktAudioTrans, phr, true) {}

HRESULT CAudioTrans::CheckInputType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    // Channels, rate and sample size are not looked at; any PCM type with a non-empty format block
    // will do.
    if (pmt->majortype == MEDIATYPE_Audio && pmt->subtype == MEDIASUBTYPE_PCM && pmt->cbFormat > 0 && pmt->pbFormat)
        return S_OK;
    return VFW_E_TYPE_NOT_ACCEPTED;
}

// ---- CAcceptingTrans ----------------------------------------------------------------------------

CAcceptingTrans::CAcceptingTrans(HRESULT* phr)
    : CTransInPlaceFilter(nullptr, nullptr, CLSID_VoktAcceptingTrans, phr, true)
{
}

CAcceptingTrans::~CAcceptingTrans() = default;

HRESULT CAcceptingTrans::CheckInputType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    if (pmt->majortype != MEDIATYPE_Audio || pmt->subtype != MEDIASUBTYPE_PCM ||
        pmt->formattype != FORMAT_WaveFormatEx || pmt->cbFormat == 0 || !pmt->pbFormat)
        return VFW_E_TYPE_NOT_ACCEPTED;
    // The two length tests keep the copy inside both format blocks. If the remembered type says
    // 44100 Hz and the candidate 48000, the caller's own candidate reads 44100 afterwards; bytes
    // beyond the WAVEFORMATEX fields stay as they were.
    if (!m_accepted.majortype.IsNull() && m_accepted.cbFormat >= kWaveFormatExSize && pmt->cbFormat >= kWaveFormatExSize) {
        // The format the decoder really delivers goes into the type it offers again: the connecting
        // pin's candidate is ours to adjust, as the framework's in-place filters do.
        std::memcpy(const_cast<CMediaType*>(pmt)->pbFormat, m_accepted.pbFormat, kWaveFormatExSize);
    }
    return S_OK;
}

HRESULT CAcceptingTrans::StartStreaming()
{
    // Transform increments before it compares, so starting at -1 makes the first sample number 0.
    // m_accepted is not cleared, so a type learned in an earlier run stays until another one
    // replaces it.
    m_sampleCount = -1;
    return S_OK;
}

HRESULT CAcceptingTrans::Transform(IMediaSample* pSample)
{
    if (!pSample) return E_POINTER;
    if (++m_sampleCount == 0) {
        AM_MEDIA_TYPE* carried = nullptr;
        // GetMediaType gives S_OK only when the sample carries a type, and the caller then owns
        // the returned structure, hence the DeleteMediaType after the copy. A first sample without
        // a type leaves m_accepted alone, and later samples are not examined.
        if (pSample->GetMediaType(&carried) == S_OK && carried) m_accepted = *carried;
        DeleteMediaType(carried);
    }
    return S_OK;
}

bool CAcceptingTrans::GetAcceptedMediaType(CMediaType* pmt) const
{
    // A null major type marks that nothing has been remembered yet.
    if (!pmt || m_accepted.majortype.IsNull()) return false;
    *pmt = m_accepted;
    return true;
}
