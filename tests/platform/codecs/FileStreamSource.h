#pragma once
// Test source: pushes the packets of one stream of a media file (read by libavformat) into a graph, with
// the media type a demultiplexer of the program would give that stream, the packet times as sample
// times, and seeking.
#include <string>

#include "platform/graph/SourceFilter.h"
#include "platform/graph/SourceSeeking.h"
#include "tests/platform/codecs/MediaReader.h"

namespace vokt::test
{

class CFileStreamSource;

class CFileStreamPin : public CSourceStream, public CSourceSeeking
{
public:
    CFileStreamPin(CFileStreamSource *filter, HRESULT *phr);

    HRESULT GetMediaType(CMediaType *pMediaType) override;
    using CSourceStream::GetMediaType;
    HRESULT DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *prop) override;
    HRESULT FillBuffer(IMediaSample *sample) override;
    HRESULT OnThreadStartPlay() override;
    HRESULT Notify(IBaseFilter *, Quality) override { return E_NOTIMPL; }
    void SetDuration(REFERENCE_TIME d)
    {
        m_rtDuration = d;
        m_rtStop = d;
    }

protected:
    HRESULT ChangeStart() override;
    HRESULT ChangeStop() override { return S_OK; }
    HRESULT ChangeRate() override { return m_dRateSeeking == 1.0 ? S_OK : E_INVALIDARG; }

private:
    CFileStreamSource *m_source;
    bool m_discontinuity = true;
    // The seeking state's own lock: the filter's state lock is held while a stop waits for the
    // streaming thread, which reads the start in FillBuffer.
    CCritSec m_seekLock;
};

class CFileStreamSource : public CSource
{
public:
    // The first stream of the type; false from Open when the file or stream cannot be read.
    CFileStreamSource();
    bool Open(const std::string &path, AVMediaType type);
    // How many packets were delivered since the last start (tests of seeking).
    int Delivered() const { return m_delivered; }

private:
    friend class CFileStreamPin;
    bool BuildMediaType();

    CMediaReader m_reader;
    CMediaType m_mt;
    std::unique_ptr<CFileStreamPin> m_pin;
    long m_maxPacket = 1 << 20;
    int m_delivered = 0;
    std::vector<uint8_t> m_avcPrefix; // parameter sets, for the length-prefixed H.264 type
};

// The packets of a stream in this layout: Annex B start codes from an avcC record.
std::vector<uint8_t> AvcParameterSetsWithLengths(const uint8_t *avcc, size_t n, int *nalLengthSize);

} // namespace vokt::test
