/*
 * Checks DV media types against a list of codes and rewrites the accepted ones to 'dvsd', so that
 * two pins which disagree on the subtype can still be joined. The input pin takes the upstream
 * type, asks downstream about its rewritten form and stores the result, and the output pin
 * proposes that stored connection type. Both pins reach it through the filter, under m_typeLock.
 * CompleteConnect then has the opposite pin reconnected where needed, so the sides settle on one
 * type whichever was connected first.
 */
#include "dv/DVTypeConnector.h"

#include <new>

#include "platform/graph/FormatBlocks.h"

namespace {

constexpr uint32_t kDvsd = MakeFourCC('d', 'v', 's', 'd');
// The codes compare byte for byte, so upper-case and lower-case spellings need separate entries.
constexpr uint32_t kConnectorCodes[] = {MakeFourCC('d', 'v', 's', 'd'), MakeFourCC('C', 'D', 'V', 'C'),
                                 MakeFourCC('D', 'V', 'S', 'D'), MakeFourCC('D', 'S', 'V', 'D'),
                                 MakeFourCC('D', 'V', 'C', 'S'), MakeFourCC('d', 'v', '2', '5'),
                                 MakeFourCC('5', '2', 'v', 'd')};

} // namespace

bool IsDVMediaType(const CMediaType& mt)
{
    if (mt.majortype != MEDIATYPE_Video && mt.majortype != MEDIATYPE_Interleaved) return false;
    for (uint32_t code : kConnectorCodes)
        if (mt.subtype == FourCCGuid(code)) return true;
    return false;
}

void RewriteToDvsd(CMediaType& mt)
{
    mt.subtype = MEDIASUBTYPE_dvsd;
    // Edits go into a copy of the block, which is handed back through SetFormat only if a field
    // was written. The size checks ask for 20 bytes because the code occupies bytes 16 to 19 of
    // the header.
    std::vector<BYTE> block(mt.pbFormat, mt.pbFormat + mt.cbFormat);
    bool changed = false;
    // The bitmap header's compression code sits 16 bytes into the header.
    if (mt.formattype == FORMAT_VideoInfo && block.size() >= kVideoInfoBmiOffset + 20) {
        PutLE32(block.data() + kVideoInfoBmiOffset + 16, kDvsd);
        changed = true;
    } else if (mt.formattype == FORMAT_VideoInfo2 && block.size() >= kVideoInfo2BmiOffset + 20) {
        PutLE32(block.data() + kVideoInfo2BmiOffset + 16, kDvsd);
        changed = true;
    } else if (mt.formattype == FORMAT_DvInfo && block.size() >= 2 && (block[1] & 0x0F) == 0x0F) {
        // Clears the low nibble and keeps the high one: 0xCF becomes 0xC0.
        block[1] &= 0xF0;
        changed = true;
    }
    if (changed) mt.SetFormat(block.data(), ULONG(block.size()));
}

// ---- CDVTypeConnectorInputPin -------------------------------------------------------------------

CDVTypeConnectorInputPin::CDVTypeConnectorInputPin(CDVTypeConnector* pFilter, HRESULT* phr)
    : CTransInPlaceInputPin("DV type connector input pin", pFilter, phr, QStringLiteral("Input")),
      m_pConnector(pFilter)
{
}

HRESULT CDVTypeConnectorInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    HRESULT hr = m_pConnector->CheckInputType(pmt);
    if (hr != S_OK) return hr;
    CTransformOutputPin* out = m_pConnector->OutputPin();
    if (out && out->IsConnected()) {
        // Downstream is asked about the rewritten type, since that is the form the output pin
        // proposes; the caller's type stays untouched.
        CMediaType rewritten(*pmt);
        RewriteToDvsd(rewritten);
        return out->GetConnected()->QueryAccept(&rewritten);
    }
    return S_OK;
}

HRESULT CDVTypeConnectorInputPin::SetMediaType(const CMediaType* pmt)
{
    // The base class must store the type in m_mt first, because the rewrite works on that member.
    // Afterwards the input pin reports 'dvsd' even when upstream agreed on, say, 'dv25'.
    HRESULT hr = CTransInPlaceInputPin::SetMediaType(pmt);
    if (FAILED(hr)) return hr;
    RewriteToDvsd(m_mt);
    CAutoLock lock(&m_pConnector->m_typeLock);
    m_pConnector->m_connectionType = m_mt;
    return S_OK;
}

HRESULT CDVTypeConnectorInputPin::EnumMediaTypes(ComPtr<IEnumMediaTypes>* ppEnum)
{
    if (!ppEnum) return E_POINTER;
    *ppEnum = ComPtr<IEnumMediaTypes>(new CEnumMediaTypes(this));
    return S_OK;
}

HRESULT CDVTypeConnectorInputPin::GetMediaType(int iPosition, CMediaType* pmt)
{
    // The connection type under both majors; upstream pins of the program accept only their own types,
    // so this list only ever serves as a first try.
    if (!pmt) return E_POINTER;
    if (iPosition < 0) return E_INVALIDARG;
    const CMediaType ct = m_pConnector->ConnectionType();
    // A null major type means that no DV type has been accepted yet, so the list is empty.
    if (ct.majortype.IsNull() || iPosition > 1) return VFW_S_NO_MORE_ITEMS;
    *pmt = ct;
    pmt->majortype = iPosition == 0 ? MEDIATYPE_Video : MEDIATYPE_Interleaved;
    return S_OK;
}

// ---- CDVTypeConnectorOutputPin ------------------------------------------------------------------

CDVTypeConnectorOutputPin::CDVTypeConnectorOutputPin(CDVTypeConnector* pFilter, HRESULT* phr)
    : CTransInPlaceOutputPin("DV type connector output pin", pFilter, phr, QStringLiteral("Output")),
      m_pConnector(pFilter)
{
}

HRESULT CDVTypeConnectorOutputPin::GetMediaType(int iPosition, CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    if (iPosition < 0) return E_INVALIDARG;
    const CMediaType ct = m_pConnector->ConnectionType();
    if (iPosition > 0 || ct.majortype.IsNull()) return VFW_S_NO_MORE_ITEMS;
    *pmt = ct;
    return S_OK;
}

HRESULT CDVTypeConnectorOutputPin::EnumMediaTypes(ComPtr<IEnumMediaTypes>* ppEnum)
{
    if (!ppEnum) return E_POINTER;
    // Once connected, the list comes from the pin upstream of the filter, so it shows upstream's
    // own types and not the rewritten one.
    if (IsConnected()) {
        CTransformInputPin* in = m_pConnector->InputPin();
        if (!in || !in->IsConnected()) return VFW_E_NOT_CONNECTED;
        return in->GetConnected()->EnumMediaTypes(ppEnum);
    }
    *ppEnum = ComPtr<IEnumMediaTypes>(new CEnumMediaTypes(this));
    return S_OK;
}

HRESULT CDVTypeConnectorOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    // While the filter runs with separate allocators the type is frozen: the current one passes,
    // and the check ends here without consulting the input side.
    if (m_pConnector->UsingDifferentAllocators() && !m_pFilter->IsStopped())
        return *pmt == m_mt ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    HRESULT hr = m_pConnector->CheckInputType(pmt);
    if (hr != S_OK) return hr;
    CTransformInputPin* in = m_pConnector->InputPin();
    if (in && in->IsConnected()) return in->QueryAccept(pmt);
    return S_OK;
}

// ---- CDVTypeConnector ---------------------------------------------------------------------------

CDVTypeConnector::CDVTypeConnector(HRESULT* phr)
    : CTransInPlaceFilter(nullptr, nullptr, CLSID_VoktDVTypeConnector, phr, false)
{
}

CTransformInputPin* CDVTypeConnector::MakeInputPin(HRESULT* phr)
{
    return new (std::nothrow) CDVTypeConnectorInputPin(this, phr);
}

CTransformOutputPin* CDVTypeConnector::MakeOutputPin(HRESULT* phr)
{
    auto* pin = new (std::nothrow) CDVTypeConnectorOutputPin(this, phr);
    if (!pin && phr) *phr = E_OUTOFMEMORY;
    return pin;
}

// Checks from both pins end up here, so a successful check also replaces the stored connection
// type. The rewrite is done on a local copy before the lock is taken, which leaves just the move
// under the lock.
HRESULT CDVTypeConnector::CheckInputType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    if (!IsDVMediaType(*pmt)) return VFW_E_TYPE_NOT_ACCEPTED;
    CMediaType rewritten(*pmt);
    RewriteToDvsd(rewritten);
    CAutoLock lock(&m_typeLock);
    m_connectionType = std::move(rewritten);
    return S_OK;
}

// Connecting the output has a connected input reconnected with no fixed type, so it is negotiated
// again now that its CheckMediaType can ask downstream. Connecting the input has the output
// reconnected only when the two types differ; without that comparison the two reconnections could
// keep setting each other off.
HRESULT CDVTypeConnector::CompleteConnect(PIN_DIRECTION dir, IPin*)
{
    if (!GetFilterGraph()) return VFW_E_NOT_IN_GRAPH;
    if (dir == PINDIR_OUTPUT) {
        if (m_pInput && m_pInput->IsConnected()) return ReconnectPin(m_pInput, nullptr);
        return S_OK;
    }
    if (m_pOutput && m_pOutput->IsConnected() && m_pOutput->CurrentMediaType() != m_pInput->CurrentMediaType())
        return ReconnectPin(m_pOutput, &m_pInput->CurrentMediaType());
    return S_OK;
}

HRESULT CDVTypeConnector::FindPin(const QString& Id, ComPtr<IPin>* ppPin)
{
    if (!ppPin) return E_POINTER;
    // Called for its effect, with the result dropped: the base class creates the pins on first
    // request, and the members read below would otherwise still be null.
    GetPin(0);
    if (Id == QLatin1String("Input") || Id == QLatin1String("In")) {
        *ppPin = ComPtr<IPin>(m_pInput);
        return m_pInput ? S_OK : VFW_E_NOT_FOUND;
    }
    if (Id == QLatin1String("Output") || Id == QLatin1String("Out")) {
        *ppPin = ComPtr<IPin>(m_pOutput);
        return m_pOutput ? S_OK : VFW_E_NOT_FOUND;
    }
    *ppPin = nullptr;
    return VFW_E_NOT_FOUND;
}

CMediaType CDVTypeConnector::ConnectionType()
{
    // The caller gets a copy, so it can go on using the type after the lock is released.
    CAutoLock lock(&m_typeLock);
    return m_connectionType;
}
