/*
 * Ties the pins of two source filters to the push streams that read and rework the file. Load
 * makes the file's size in bytes both the stop position and the duration; FillSample then lets the
 * stream fill a sample and takes over its seeking start. The 1080-line and 720-line pins differ in
 * the stream class they create.
 */
#include "hdv/M2TSource.h"

#include <new>

CM2TSourcePinBase::CM2TSourcePinBase(const char* name, HRESULT* phr, CSource* filter,
                                     std::unique_ptr<hdv::CM2TPushStream> stream)
    : CPushSourcePin(name, phr, filter), m_stream(std::move(stream))
{
}

int32_t CM2TSourcePinBase::Load(const QString& path)
{
    CAutoLock lock(&m_pinLock);
    const int32_t reason = m_stream->Load(hdv::OpenM2TFile(path));
    // A failed load returns before the start, stop and duration are touched, so these keep their
    // earlier values.
    if (reason != 0) return reason;
    m_rtStart = 0;
    m_rtStop = m_rtDuration = m_stream->FileSize();
    return 0;
}

int64_t CM2TSourcePinBase::LastReadPosition()
{
    // Without the pin's lock, which the streaming thread holds while it reads the file.
    return m_stream->LastReadPosition();
}

bool CM2TSourcePinBase::FindCameraData(int64_t bytes)
{
    CAutoLock lock(&m_pinLock);
    return m_stream->FindAuxPacket(bytes);
}

bool CM2TSourcePinBase::RepairedTimeStamps()
{
    CAutoLock lock(&m_pinLock);
    return m_stream->RepairedJump();
}

CPushSourcePin::BlockStream CM2TSourcePinBase::StreamFormat()
{
    return {MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE, ULONG(m_stream->BlockSize()), true, m_stream->Stride()};
}

void CM2TSourcePinBase::SampleBuffers(long* size, long* count)
{
    // One block, the six-slot prefix and room for the packets appended behind the block.
    *size = long(16 * int64_t(m_stream->PacketSize()) + m_stream->BlockSize());
    *count = 2;
}

HRESULT CM2TSourcePinBase::FillSample(BYTE* data, long size, PushFill* fill)
{
    const HRESULT hr = m_stream->Fill(data, size, m_dRateSeeking, m_rtStop, fill);
    // The seeking start follows the GOP starts read, so a restart resumes from the last one delivered.
    m_rtStart = m_stream->SeekingStart();
    // The result is handed on after the start is copied, so the start is updated even when the
    // fill fails.
    return hr;
}

CM2TSourcePin::CM2TSourcePin(HRESULT* phr, CSource* filter)
    : CM2TSourcePinBase("CM2TSourcePin", phr, filter, std::make_unique<hdv::CM2TPushStream1080>())
{
}

void CM2TSourcePinBase::SetPrimeAudio(bool on)
{
    CAutoLock lock(&m_pinLock);
    // Fills run under the same lock, so the flag cannot change in the middle of one.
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
    m_pin = MakeOutputPin<CM2TSourcePin>(this, phr);
}

CM2TSource720::CM2TSource720(HRESULT* phr) : CSource("CM2TSource720", nullptr, CLSID_M2TSource720, phr)
{
    m_pin = MakeOutputPin<CM2TSource720Pin>(this, phr);
}
