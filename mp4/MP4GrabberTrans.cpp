/*
 * Copies each timed sample of a stream pin, with its start time, into the shared metadata store.
 * Samples without usable times or data still pass, but leave no record.
 */
#include "mp4/MP4GrabberTrans.h"

#include <algorithm>
#include <cstring>

CMP4GrabberTrans::CMP4GrabberTrans(HRESULT *phr)
    : CStoreGrabber("CMP4GrabberTrans", CLSID_MP4GrabberTrans, phr)
{
    // Bytes that no sample has filled yet read as 0xFF.
    std::memset(&m_record, 0xFF, sizeof(m_record));
}

HRESULT CMP4GrabberTrans::CheckInputType(const CMediaType *mt)
{
    if (!mt)
        return E_POINTER;
    return mt->majortype == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CMP4GrabberTrans::Transform(IMediaSample *sample)
{
    if (!sample)
        return E_POINTER;
    const long length = sample->GetActualDataLength();
    REFERENCE_TIME start = 0, stop = 0;
    // A sample with a start but no stop time returns a different success code, so it is not stored
    // either.
    if (sample->GetTime(&start, &stop) != S_OK)
        return S_OK;
    BYTE *data = nullptr;
    if (FAILED(sample->GetPointer(&data)) || !data)
        return S_OK;
    m_record.startTime = start;
    // No more than the payload; a short sample leaves the rest as the previous one had it.
    std::memcpy(m_record.sample, data, size_t(std::clamp<long>(length, 0, long(kMP4MetaSampleSize))));
    if (m_store)
        m_store->AddMP4Record(m_record);
    return S_OK;
}
