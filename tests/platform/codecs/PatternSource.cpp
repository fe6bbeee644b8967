/*
 * Produces synthetic video in which Frame computes a picture from its number alone, so a test can
 * rebuild the bytes that were delivered. The constructor fixes the media type and layout; the pin
 * offers that type, sizes its buffers from it and copies one computed picture into each sample.
 * Lateness reports that come back to the pin are gathered in atomics of the source.
 */
#include "tests/platform/codecs/PatternSource.h"

#include <algorithm>

namespace vokt::test
{

namespace
{
const CLSID kPatternSourceId = MakeGuid(0x7A3C1E55, 0x2B4D, 0x4E6F, 0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7);
}

class CPatternSource::Pin : public CSourceStream
{
public:
    Pin(CPatternSource *f, HRESULT *phr) : CSourceStream("pattern", phr, f, "Out"), m_src(f) {}
    HRESULT GetMediaType(CMediaType *mt) override
    {
        *mt = m_src->m_mt;
        return S_OK;
    }
    using CSourceStream::GetMediaType;
    HRESULT DecideBufferSize(IMemAllocator *a, ALLOCATOR_PROPERTIES *p) override
    {
        ALLOCATOR_PROPERTIES want = *p, actual;
        want.cBuffers = std::max<long>(want.cBuffers, 2);
        want.cbBuffer = std::max<long>(want.cbBuffer, long(m_src->m_mt.GetSampleSize()));
        if (want.cbAlign <= 0)
            want.cbAlign = 1;
        return a->SetProperties(&want, &actual);
    }
    HRESULT OnThreadStartPlay() override
    {
        // Each start of the streaming thread begins again at frame 0.
        m_next = 0;
        return DeliverNewSegment(0, 0x7FFFFFFFFFFFFFFFll, 1.0);
    }
    HRESULT FillBuffer(IMediaSample *s) override
    {
        // S_FALSE tells the base class's loop that the stream has ended.
        if (m_next >= m_src->m_frames)
            return S_FALSE;
        auto pic = m_src->Frame(m_next);
        BYTE *p = nullptr;
        s->GetPointer(&p);
        std::copy(pic.begin(), pic.end(), p);
        s->SetActualDataLength(long(pic.size()));
        // Without an offset, frame 3 runs from 1200000 to 1600000 in 100 ns units.
        REFERENCE_TIME a = m_next * 400000 + m_src->m_offset, b = a + 400000;
        s->SetTime(&a, &b);
        s->SetSyncPoint(TRUE);
        ++m_next;
        return S_OK;
    }
    HRESULT Notify(IBaseFilter *, Quality q) override
    {
        if (q.Late > 0) {
            ++m_src->m_lateReports;
            REFERENCE_TIME seen = m_src->m_maxLate.load();
            // A failed exchange reloads seen, so the loop ends once this value is stored or one at
            // least as large is already there.
            while (q.Late > seen && !m_src->m_maxLate.compare_exchange_weak(seen, q.Late)) {
            }
        }
        return S_OK;
    }

private:
    CPatternSource *m_src;
    int m_next = 0;
};

CPatternSource::CPatternSource(const GUID &subtype, int width, int height, int frames, REFERENCE_TIME timeOffset)
    : CSource("pattern source", nullptr, kPatternSourceId), m_frames(frames), m_offset(timeOffset)
{
    vokt::codecs::VideoDesc d;
    d.width = width;
    d.height = height;
    d.avgTimePerFrame = 400000;
    m_mt = vokt::codecs::MakeVideoType(subtype, d, false);
    vokt::codecs::PictureLayoutFromMediaType(m_mt, &m_layout);
    HRESULT hr = S_OK;
    m_pin = std::make_unique<Pin>(this, &hr);
}

// Defaulted here, where Pin is a complete type, because destroying the unique_ptr needs that.
CPatternSource::~CPatternSource() = default;

std::vector<uint8_t> CPatternSource::Frame(int n) const
{
    // Smooth gradients with a square moving across: easy to compress, easy to recognise.
    const int w = m_layout.width, h = m_layout.height, stride = m_layout.stride;
    const int bpp = m_layout.format == AV_PIX_FMT_BGR24 ? 3 : 4;
    std::vector<uint8_t> pic(size_t(stride) * size_t(h));
    for (int y = 0; y < h; ++y) {
        uint8_t *row = pic.data() + size_t(y) * size_t(stride);
        for (int x = 0; x < w; ++x) {
            uint8_t *px = row + x * bpp;
            // The square is 160 pixels each way and moves 8 to the right per frame: frame 0 covers
            // columns 40 to 199, frame 5 columns 80 to 239.
            bool square = x >= 40 + n * 8 && x < 200 + n * 8 && y >= h / 3 && y < h / 3 + 160;
            px[0] = square ? 230 : uint8_t(x * 255 / w);
            px[1] = square ? 40 : uint8_t(y * 255 / h);
            // The background value rises by 4 per frame and wraps in the byte: frame 31 gives 252,
            // frame 32 gives 0.
            px[2] = square ? 40 : uint8_t(128 + n * 4);
            if (bpp == 4)
                px[3] = uint8_t(square ? 255 : (x * 255 / w)); // alpha: a ramp, the square opaque
        }
    }
    return pic;
}

} // namespace vokt::test
