/*
 * Accepts only pins carrying the metadata stream type and adds each sample to the job's store when
 * one is set, passing samples on regardless.
 */
#include "ps/PSGrabberTrans.h"

#include "foundation/MetaStreamType.h"

CPSGrabberTrans::CPSGrabberTrans(HRESULT* phr) : CStoreGrabber("", CLSID_PSGrabberTrans, phr) {}

HRESULT CPSGrabberTrans::CheckInputType(const CMediaType* mt)
{
    if (!mt) return E_POINTER;
    return IsMetaStreamType(*mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CPSGrabberTrans::Transform(IMediaSample* sample)
{
    if (!sample) return E_POINTER;
    if (m_store) m_store->AddRecord(sample);
    return S_OK;
}
