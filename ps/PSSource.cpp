/*
 * Connects the push stream to the graph and holds the pin lock around loading and GOP searches. A
 * load turns the file size into the pin's stop and duration. Each fill passes the seeking rate and
 * stop position in and takes the next seeking start back out. The source object owns no stream
 * data itself; it copies the audio values and the sequence header from its pin's stream.
 */
#include "ps/PSSource.h"

#include <algorithm>
#include <new>

CPSSourcePin::CPSSourcePin(HRESULT* phr, CSource* filter)
    : CPushSourcePin("CPSSourcePin", phr, filter)
{
}

int32_t CPSSourcePin::Load(const QString& path)
{
    CAutoLock lock(&m_pinLock);
    const int32_t reason = m_stream.Load(ps::OpenPSFileBytes(path));
    if (reason != 0) return reason;
    // Set only after a successful load, in bytes: a file of 1,000,000 bytes gives the range 0 to
    // 1,000,000. A failed load returns before this and leaves the earlier range.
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
    // Without the pin's lock, which the streaming thread holds while it reads the file.
    return m_stream.LastReadPosition();
}

CPushSourcePin::BlockStream CPSSourcePin::StreamFormat()
{
    return {MEDIASUBTYPE_MPEG2_PROGRAM, ULONG(m_stream.BlockSize())};
}

void CPSSourcePin::SampleBuffers(long* size, long* count)
{
    *size = long(m_stream.SampleSize());
    *count = 32;
}

HRESULT CPSSourcePin::FillSample(BYTE* data, long size, PushFill* fill)
{
    const HRESULT hr = m_stream.Fill(data, size, m_dRateSeeking, m_rtStop, fill);
    // The seeking start follows the I pictures read, so a restart resumes at the last one's block.
    m_rtStart = m_stream.SeekingStart();
    return hr;
}

CPSSource::CPSSource(HRESULT* phr) : CSource("CPSSource", nullptr, CLSID_PSSource, phr)
{
    m_pin = MakeOutputPin<CPSSourcePin>(this, phr);
}

void CPSSource::GetStreamInfo(int* kind, int* skip, int* sampleRate, int* bitRate, int* bitsPerSample, int* channels,
                              int* frameBytes) const
{
    CAutoLock lock(&m_lock);
    // Without a pin every value requested is still written, as 0.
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
