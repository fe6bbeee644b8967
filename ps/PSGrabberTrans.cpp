#include "ps/PSGrabberTrans.h"

CPSGrabberTrans::CPSGrabberTrans(HRESULT* phr) : CStoreGrabber("", CLSID_PSGrabberTrans, phr) {}

HRESULT CPSGrabberTrans::CheckInputType(const CMediaType* mt)
{
    if (!mt) return E_POINTER;
    return mt->majortype == MEDIATYPE_Stream && mt->subtype == MEDIASUBTYPE_None ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CPSGrabberTrans::Transform(IMediaSample* sample)
{
    if (!sample) return E_POINTER;
    if (m_store) m_store->AddRecord(sample);
    return S_OK;
}
