#include "hdv/M2TSource.h"

#include <new>

CM2TSourcePinBase::CM2TSourcePinBase(const char* name, HRESULT* phr, CSource* filter,
                                     std::unique_ptr<hdv::CM2TPushStream> stream)
    : CSourceStream(name, phr, filter, QStringLiteral("Out")), CSourceSeeking(name, nullptr, phr, &m_pinLock),
      m_stream(std::move(stream))
{
    m_rtDuration = m_rtStop = 600000000;
    m_rtStart = 0;
}

int32_t CM2TSourcePinBase::Load(const QString& path)
{
    CAutoLock lock(&m_pinLock);
    const int32_t reason = m_stream->Load(hdv::OpenM2TFile(path));
    if (reason != 0) return reason;
    m_rtStart = 0;
    m_rtStop = m_rtDuration = m_stream->FileSize();
    return 0;
}

int64_t CM2TSourcePinBase::LastReadPosition()
{
    CAutoLock lock(&m_pinLock);
    return m_stream->LastReadPosition();
}

bool CM2TSourcePinBase::FindCameraData(int64_t bytes)
{
    CAutoLock lock(&m_pinLock);
    return m_stream->FindAuxPacket(bytes);
}

int64_t CM2TSourcePinBase::TimeStampCorrection()
{
    CAutoLock lock(&m_pinLock);
    return m_stream->Correction();
}

HRESULT CM2TSourcePinBase::GetMediaType(CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    CAutoLock state(m_pFilter->pStateLock());
    CAutoLock lock(&m_pinLock);
    CMediaType mt;
    mt.majortype = MEDIATYPE_Stream;
    mt.subtype = MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE;
    mt.formattype = FORMAT_None;
    mt.bFixedSizeSamples = TRUE;
    mt.bTemporalCompression = FALSE;
    mt.lSampleSize = ULONG(m_stream->BlockSize());
    uint8_t stride[12];
    WriteMpeg2TransportStride(m_stream->Stride(), stride);
    mt.SetFormat(stride, sizeof stride);
    *pmt = mt;
    return S_OK;
}

HRESULT CM2TSourcePinBase::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props)
{
    if (!alloc || !props) return E_POINTER;
    CAutoLock state(m_pFilter->pStateLock());
    CAutoLock lock(&m_pinLock);
    // One block, the six-slot prefix and room for the packets appended behind the block.
    const long size = long(16 * int64_t(m_stream->PacketSize()) + m_stream->BlockSize());
    if (props->cBuffers == 0) props->cBuffers = 2;
    props->cbBuffer = size;
    ALLOCATOR_PROPERTIES actual;
    HRESULT hr = alloc->SetProperties(props, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer < size ? E_FAIL : S_OK;
}

HRESULT CM2TSourcePinBase::OnThreadCreate()
{
    CAutoLock lock(&m_pinLock);
    m_stream->OnThreadCreate();
    return S_OK;
}

HRESULT CM2TSourcePinBase::OnThreadStartPlay()
{
    REFERENCE_TIME start, stop;
    double rate;
    {
        CAutoLock lock(&m_pinLock);
        m_stream->MarkDiscontinuity();
        start = m_rtStart;
        stop = m_rtStop;
        rate = m_dRateSeeking;
    }
    return DeliverNewSegment(start, stop, rate);
}

HRESULT CM2TSourcePinBase::FillBuffer(IMediaSample* sample)
{
    if (!sample) return E_POINTER;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
    // The whole fill under the pin lock: a seek's reset waits for it (and voids it).
    CAutoLock lock(&m_pinLock);
    hdv::M2TFill fill;
    const HRESULT hr = m_stream->Fill(data, sample->GetSize(), m_dRateSeeking, m_rtStop, &fill);
    // The seeking start follows the GOP starts read, so a restart resumes from the last one delivered.
    m_rtStart = m_stream->SeekingStart();
    if (hr != S_OK) return hr;
    sample->SetActualDataLength(fill.length);
    REFERENCE_TIME start = fill.start, stop = fill.stop;
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(TRUE);
    if (fill.discontinuity) sample->SetDiscontinuity(TRUE);
    return S_OK;
}

void CM2TSourcePinBase::Restart()
{
    if (!ThreadExists()) return;
    DeliverBeginFlush();
    Stop();
    DeliverEndFlush();
    Pause();
}

HRESULT CM2TSourcePinBase::ChangeStart()
{
    {
        CAutoLock lock(&m_pinLock);
        m_stream->ChangeStart(m_rtStart);
    }
    Restart();
    return S_OK;
}

HRESULT CM2TSourcePinBase::ChangeStop()
{
    bool reached;
    {
        CAutoLock lock(&m_pinLock);
        reached = m_stream->CurrentPosition() >= m_rtStop;
    }
    if (reached) Restart();
    return S_OK;
}

HRESULT CM2TSourcePinBase::SetRate(double rate)
{
    if (rate <= 1.0) return E_INVALIDARG;
    {
        CAutoLock lock(&m_pinLock);
        m_dRateSeeking = rate;
    }
    Restart();
    return S_OK;
}

CM2TSourcePin::CM2TSourcePin(HRESULT* phr, CSource* filter)
    : CM2TSourcePinBase("CM2TSourcePin", phr, filter, std::make_unique<hdv::CM2TPushStream1080>())
{
}

void CM2TSourcePinBase::SetPrimeAudio(bool on)
{
    CAutoLock lock(&m_pinLock);
    m_stream->m_primeAudio = on;
}

void CM2TSourcePin::SetAudioGate(bool on)
{
    CAutoLock lock(&m_pinLock);
    Stream().m_audioGate = on;
}

CM2TSource720Pin::CM2TSource720Pin(HRESULT* phr, CSource* filter)
    : CM2TSourcePinBase("CM2TSource720Pin", phr, filter, std::make_unique<hdv::CM2TPushStream720>())
{
}

CM2TSource::CM2TSource(HRESULT* phr) : CSource("CM2TSource", nullptr, CLSID_M2TSource, phr)
{
    HRESULT hr = S_OK;
    m_pin = new (std::nothrow) CM2TSourcePin(&hr, this);
    if (phr) *phr = m_pin ? hr : E_OUTOFMEMORY;
}

CM2TSource720::CM2TSource720(HRESULT* phr) : CSource("CM2TSource720", nullptr, CLSID_M2TSource720, phr)
{
    HRESULT hr = S_OK;
    m_pin = new (std::nothrow) CM2TSource720Pin(&hr, this);
    if (phr) *phr = m_pin ? hr : E_OUTOFMEMORY;
}
