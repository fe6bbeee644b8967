/*
 * Judges the stream's rate by the first sample's duration and, when that is 29.97 frames per
 * second, replaces the sample times with a running clock, so gaps or jitter in the incoming times
 * do not reach downstream.
 */
#include "dv/DVTimestampFix.h"

CDVTimestampFix::CDVTimestampFix(HRESULT* phr)
    : CTransInPlaceFilter(nullptr, nullptr, CLSID_VoktDVTimestampFix, phr, true)
{
}

HRESULT CDVTimestampFix::CheckInputType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    if ((pmt->majortype == MEDIATYPE_Interleaved || pmt->majortype == MEDIATYPE_Video) &&
        pmt->subtype == MEDIASUBTYPE_dvsd)
        return S_OK;
    return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CDVTimestampFix::Transform(IMediaSample* pSample)
{
    if (!pSample) return E_POINTER;
    if (m_count == 0) {
        REFERENCE_TIME start = 0, stop = 0;
        // Readers stamp 29.97 frames with durations from 333556 to 333667 (rounded 1001/30000 s);
        // the integer rate tells them apart from every other rate.
        if (pSample->GetTime(&start, &stop) == S_OK && stop > start && 1000000000 / (stop - start) == 2997)
            m_restamp = 1;
    }
    if (m_restamp) {
        // The stop time becomes the next start, so samples abut: 0 to 333667, then 333667 to
        // 667334.
        REFERENCE_TIME start = m_next, stop = m_next + kFrame2997;
        pSample->SetTime(&start, &stop);
        m_next = stop;
    }
    ++m_count;
    return S_OK;
}
