#include "ps/PSGrabberTrans.h"

CPSGrabberTrans::CPSGrabberTrans(HRESULT* phr) : CTransInPlaceFilter("", nullptr, CLSID_PSGrabberTrans, phr, true) {}

HRESULT CPSGrabberTrans::CheckInputType(const CMediaType* mt)
{
    if (!mt) return E_POINTER;
    return mt->majortype == MEDIATYPE_Stream && mt->subtype == MEDIASUBTYPE_None ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CPSGrabberTrans::Transform(IMediaSample* sample)
{
    if (!sample) return E_POINTER;
    // A store that was never set takes nothing rather than crash the streaming thread.
    if (m_store) m_store->AddRecord(sample);
    return S_OK;
}

HRESULT CPSGrabberTrans::EndOfStream()
{
    if (m_store) m_store->NoteFeedEnd();
    return CTransInPlaceFilter::EndOfStream();
}
