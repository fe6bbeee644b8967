/*
 * Drives a reader through the source stream's worker thread and turns seeks into restarts of that
 * worker. Each sample is filled under m_pinLock, the lock that also guards start, stop and rate.
 * The seeking callbacks change or read that state under the lock, release it, and only then call
 * Restart, because the worker may need the same lock before it can answer a stop.
 */
#include "platform/graph/PushSourcePin.h"

// CSourceSeeking receives the address of m_pinLock before that member is constructed, so its
// constructor must not take the lock. Times are in 100 ns units: 600000000 is 60 seconds.
CPushSourcePin::CPushSourcePin(const char* name, HRESULT* phr, CSource* filter)
    : CSourceStream(name, phr, filter, QStringLiteral("Out")), CSourceSeeking(name, nullptr, phr, &m_pinLock)
{
    m_rtDuration = m_rtStop = 600000000;
    m_rtStart = 0;
}

HRESULT CPushSourcePin::GetMediaType(CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    CAutoLock state(m_pFilter->pStateLock());
    CAutoLock lock(&m_pinLock);
    const BlockStream f = StreamFormat();
    CMediaType mt;
    mt.majortype = MEDIATYPE_Stream;
    mt.subtype = f.subtype;
    mt.formattype = FORMAT_None;
    mt.bFixedSizeSamples = TRUE;
    mt.bTemporalCompression = FALSE;
    mt.lSampleSize = f.blockBytes;
    // The stride goes into the format block as 12 bytes, while formattype stays FORMAT_None.
    if (f.strided) {
        uint8_t stride[12];
        WriteMpeg2TransportStride(f.stride, stride);
        mt.SetFormat(stride, sizeof stride);
    }
    *pmt = mt;
    return S_OK;
}

HRESULT CPushSourcePin::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props)
{
    if (!alloc || !props) return E_POINTER;
    CAutoLock state(m_pFilter->pStateLock());
    CAutoLock lock(&m_pinLock);
    long size = 0, count = 0;
    SampleBuffers(&size, &count);
    // A buffer count already asked for is kept, but the size is always replaced by the reader's.
    if (props->cBuffers == 0) props->cBuffers = count;
    props->cbBuffer = size;
    ALLOCATOR_PROPERTIES actual;
    const HRESULT hr = alloc->SetProperties(props, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer < size ? E_FAIL : S_OK;
}

HRESULT CPushSourcePin::OnThreadCreate()
{
    CAutoLock lock(&m_pinLock);
    StartReading();
    return S_OK;
}

HRESULT CPushSourcePin::OnThreadStartPlay()
{
    REFERENCE_TIME start, stop;
    double rate;
    {
        CAutoLock lock(&m_pinLock);
        MarkDiscontinuity();
        start = m_rtStart;
        stop = m_rtStop;
        rate = m_dRateSeeking;
    }
    return DeliverNewSegment(start, stop, rate);
}

HRESULT CPushSourcePin::FillBuffer(IMediaSample* sample)
{
    if (!sample) return E_POINTER;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
    // The whole fill under the pin lock: a seek's reset waits for it.
    CAutoLock lock(&m_pinLock);
    PushFill fill;
    const HRESULT hr = FillSample(data, sample->GetSize(), &fill);
    // S_FALSE passes through here too; the worker's loop takes it as the end of the stream.
    if (hr != S_OK) return hr;
    sample->SetActualDataLength(fill.length);
    REFERENCE_TIME start = fill.start, stop = fill.stop;
    sample->SetTime(&start, &stop);
    // The defaults, -1 and -1, fail this test, so no media time is set; 10 to 11 passes.
    if (fill.mediaStop > fill.mediaStart) {
        LONGLONG first = fill.mediaStart, last = fill.mediaStop;
        sample->SetMediaTime(&first, &last);
    }
    sample->SetSyncPoint(TRUE);
    if (fill.discontinuity) sample->SetDiscontinuity(TRUE);
    return S_OK;
}

HRESULT CPushSourcePin::SetRate(double rate)
{
    if (rate <= 1.0) return E_INVALIDARG;
    {
        CAutoLock lock(&m_pinLock);
        m_dRateSeeking = rate;
    }
    return ChangeRate();
}

HRESULT CPushSourcePin::ChangeStart()
{
    {
        CAutoLock lock(&m_pinLock);
        MoveStart();
    }
    Restart();
    return S_OK;
}

HRESULT CPushSourcePin::ChangeStop()
{
    bool reached;
    {
        CAutoLock lock(&m_pinLock);
        // With the stop moved to 5 s and reading at 7 s, samples past the stop may already be
        // downstream, so a flush is needed. At 3 s the worker just carries on.
        reached = ReadingPosition() >= m_rtStop;
    }
    if (reached) Restart();
    return S_OK;
}

HRESULT CPushSourcePin::ChangeRate()
{
    Restart();
    return S_OK;
}

void CPushSourcePin::Restart()
{
    if (!ThreadExists()) return;
    // The flush comes first because it releases a worker blocked in a downstream call, which could
    // otherwise never answer Stop. It ends only once the loop has stopped, so no old sample can
    // slip in after it.
    DeliverBeginFlush();
    Stop();
    DeliverEndFlush();
    Resume();
}
