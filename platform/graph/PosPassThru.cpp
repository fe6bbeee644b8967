/*
 * Answers seeking calls by handing them to whatever feeds the filter's input pin. GetPeerSeeking
 * finds the connected upstream pin and asks it for IMediaSeeking; the PASS_THRU macro puts that
 * lookup in front of one forwarded call and returns the peer's own result. No peer is remembered
 * between calls, so a reconnected input is followed from the next call on.
 */
#include "platform/graph/PosPassThru.h"

// *ppMS is cleared first, so it is null on each failure path. No pin, no connection and a peer
// without IMediaSeeking all give E_NOTIMPL, so a caller cannot tell them apart.
HRESULT CSeekingPassThru::GetPeerSeeking(ComPtr<IMediaSeeking>* ppMS)
{
    *ppMS = nullptr;
    IPin* pin = PassThruPin();
    if (!pin) return E_NOTIMPL;
    ComPtr<IPin> peer;
    if (FAILED(pin->ConnectedTo(&peer)) || !peer) return E_NOTIMPL;
    *ppMS = peer.As<IMediaSeeking>();
    return *ppMS ? S_OK : E_NOTIMPL;
}

// Expands to local declarations and a return, so it must be the whole body of a method. The local
// ms keeps its reference on the peer until the forwarded call has returned.
#define PASS_THRU(call)                                                                                                \
    ComPtr<IMediaSeeking> ms;                                                                                          \
    HRESULT hr = GetPeerSeeking(&ms);                                                                                  \
    if (FAILED(hr)) return hr;                                                                                         \
    return ms->call

HRESULT CSeekingPassThru::GetCapabilities(DWORD* p) { PASS_THRU(GetCapabilities(p)); }
HRESULT CSeekingPassThru::CheckCapabilities(DWORD* p) { PASS_THRU(CheckCapabilities(p)); }
HRESULT CSeekingPassThru::IsFormatSupported(const GUID* p) { PASS_THRU(IsFormatSupported(p)); }
HRESULT CSeekingPassThru::QueryPreferredFormat(GUID* p) { PASS_THRU(QueryPreferredFormat(p)); }
HRESULT CSeekingPassThru::GetTimeFormat(GUID* p) { PASS_THRU(GetTimeFormat(p)); }
HRESULT CSeekingPassThru::IsUsingTimeFormat(const GUID* p) { PASS_THRU(IsUsingTimeFormat(p)); }
HRESULT CSeekingPassThru::SetTimeFormat(const GUID* p) { PASS_THRU(SetTimeFormat(p)); }
HRESULT CSeekingPassThru::GetDuration(LONGLONG* p) { PASS_THRU(GetDuration(p)); }
HRESULT CSeekingPassThru::GetStopPosition(LONGLONG* p) { PASS_THRU(GetStopPosition(p)); }
HRESULT CSeekingPassThru::GetCurrentPosition(LONGLONG* p) { PASS_THRU(GetCurrentPosition(p)); }
HRESULT CSeekingPassThru::ConvertTimeFormat(LONGLONG* t, const GUID* tf, LONGLONG s, const GUID* sf)
{
    PASS_THRU(ConvertTimeFormat(t, tf, s, sf));
}
HRESULT CSeekingPassThru::SetPositions(LONGLONG* c, DWORD cf, LONGLONG* s, DWORD sf)
{
    PASS_THRU(SetPositions(c, cf, s, sf));
}
HRESULT CSeekingPassThru::GetPositions(LONGLONG* c, LONGLONG* s) { PASS_THRU(GetPositions(c, s)); }
HRESULT CSeekingPassThru::GetAvailable(LONGLONG* e, LONGLONG* l) { PASS_THRU(GetAvailable(e, l)); }
HRESULT CSeekingPassThru::SetRate(double r) { PASS_THRU(SetRate(r)); }
HRESULT CSeekingPassThru::GetRate(double* r) { PASS_THRU(GetRate(r)); }
HRESULT CSeekingPassThru::GetPreroll(LONGLONG* p) { PASS_THRU(GetPreroll(p)); }

#undef PASS_THRU
