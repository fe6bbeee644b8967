#include "ps/PSSource.h"

#include <algorithm>
#include <new>

CPSSourcePin::CPSSourcePin(HRESULT* phr, CSource* filter)
    : CSourceStream("CPSSourcePin", phr, filter, QStringLiteral("Out")),
      CSourceSeeking("CPSSourcePin", nullptr, phr, &m_pinLock)
{
    m_rtDuration = m_rtStop = 600000000;
    m_rtStart = 0;
}

int32_t CPSSourcePin::Load(const QString& path)
{
    CAutoLock lock(&m_pinLock);
    const int32_t reason = m_stream.Load(ps::OpenPSFileBytes(path));
    if (reason != 0) return reason;
    m_rtStart = 0;
    m_rtStop = m_rtDuration = m_stream.FileSize();
    return 0;
}

bool CPSSourcePin::FindGopBlock(int64_t* position, int32_t* count, bool* closed)
{
    if (!position || !count || !closed) return false;
    CAutoLock lock(&m_pinLock);
    return m_stream.FindGopBlock(*position, *count, *closed);
}

int64_t CPSSourcePin::LastReadPosition()
{
    CAutoLock lock(&m_pinLock);
    return m_stream.LastReadPosition();
}

HRESULT CPSSourcePin::GetMediaType(CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    CAutoLock state(m_pFilter->pStateLock());
    CAutoLock lock(&m_pinLock);
    CMediaType mt;
    mt.majortype = MEDIATYPE_Stream;
    mt.subtype = MEDIASUBTYPE_MPEG2_PROGRAM;
    mt.formattype = FORMAT_None;
    mt.bFixedSizeSamples = TRUE;
    mt.bTemporalCompression = FALSE;
    mt.lSampleSize = ULONG(m_stream.BlockSize());
    *pmt = mt;
    return S_OK;
}

HRESULT CPSSourcePin::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props)
{
    if (!alloc || !props) return E_POINTER;
    CAutoLock state(m_pFilter->pStateLock());
    CAutoLock lock(&m_pinLock);
    const long size = long(m_stream.SampleSize());
    if (props->cBuffers == 0) props->cBuffers = 32;
    props->cbBuffer = size;
    ALLOCATOR_PROPERTIES actual;
    const HRESULT hr = alloc->SetProperties(props, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer < size ? E_FAIL : S_OK;
}

HRESULT CPSSourcePin::OnThreadCreate()
{
    CAutoLock lock(&m_pinLock);
    m_stream.ResetReadingState(m_rtStart);
    return S_OK;
}

HRESULT CPSSourcePin::OnThreadStartPlay()
{
    REFERENCE_TIME start, stop;
    double rate;
    {
        CAutoLock lock(&m_pinLock);
        m_stream.MarkDiscontinuity();
        start = m_rtStart;
        stop = m_rtStop;
        rate = m_dRateSeeking;
    }
    return DeliverNewSegment(start, stop, rate);
}

HRESULT CPSSourcePin::FillBuffer(IMediaSample* sample)
{
    if (!sample) return E_POINTER;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
    CAutoLock lock(&m_pinLock);
    ps::PushFill fill;
    const HRESULT hr = m_stream.Fill(data, sample->GetSize(), m_dRateSeeking, m_rtStop, &fill);
    // The seeking start follows the I pictures read, so a restart resumes at the last one's block.
    m_rtStart = m_stream.SeekingStart();
    if (hr != S_OK) return hr;
    sample->SetActualDataLength(fill.length);
    REFERENCE_TIME start = fill.start, stop = fill.stop;
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(TRUE);
    if (fill.discontinuity) sample->SetDiscontinuity(TRUE);
    return S_OK;
}

void CPSSourcePin::Restart()
{
    if (!ThreadExists()) return;
    DeliverBeginFlush();
    Stop();
    DeliverEndFlush();
    Pause();
}

HRESULT CPSSourcePin::ChangeStart()
{
    {
        CAutoLock lock(&m_pinLock);
        m_stream.ChangeStart(m_rtStart);
    }
    Restart();
    return S_OK;
}

HRESULT CPSSourcePin::ChangeStop()
{
    bool reached;
    {
        CAutoLock lock(&m_pinLock);
        reached = m_stream.ReadingPosition() >= m_rtStop;
    }
    if (reached) Restart();
    return S_OK;
}

HRESULT CPSSourcePin::SetRate(double rate)
{
    if (rate <= 1.0) return E_INVALIDARG;
    {
        CAutoLock lock(&m_pinLock);
        m_dRateSeeking = rate;
    }
    Restart();
    return S_OK;
}

CPSSource::CPSSource(HRESULT* phr) : CSource("CPSSource", nullptr, CLSID_PSSource, phr)
{
    HRESULT hr = S_OK;
    m_pin = new (std::nothrow) CPSSourcePin(&hr, this);
    if (phr) *phr = m_pin ? hr : E_OUTOFMEMORY;
}

void CPSSource::GetStreamInfo(int* kind, int* skip, int* sampleRate, int* bitRate, int* bitsPerSample, int* channels,
                              int* frameBytes) const
{
    CAutoLock lock(&m_lock);
    const ps::PushAudio a = m_pin ? m_pin->Stream().Audio() : ps::PushAudio{};
    if (kind) *kind = a.kind;
    if (skip) *skip = a.skip;
    if (sampleRate) *sampleRate = a.sampleRate;
    if (bitRate) *bitRate = a.bitRate;
    if (bitsPerSample) *bitsPerSample = a.bitsPerSample;
    if (channels) *channels = a.channels;
    if (frameBytes) *frameBytes = a.frameBytes;
}

void CPSSource::GetSequenceHeader(uint8_t* destination) const
{
    if (!destination || !m_pin) return;
    const auto& h = m_pin->Stream().SequenceHeader();
    if (!h.empty()) std::copy(h.begin(), h.end(), destination);
}
