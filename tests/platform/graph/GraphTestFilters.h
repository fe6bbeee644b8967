/*
 * Provides filters whose output is predictable enough for a graph test to check. The stream fills
 * samples on a streaming thread, deriving payload and timestamps from a frame counter that is set
 * again from the seek start at every thread start. Seek position and frame counter are shared with
 * seeking callers and read under one lock. Downstream, the two transforms change or copy bytes and
 * can drop every n-th sample. Tests steer the filters through the config struct and public fields,
 * and watch progress through the counters.
 */
#pragma once
// Small real filters for graph tests: a seekable push source, an in-place transform and a converting
// transform, all built on the layer's base classes.
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/Event.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/SourceFilter.h"
#include "platform/graph/SourceSeeking.h"
#include "platform/graph/TransInPlaceFilter.h"
#include "platform/graph/TransformFilter.h"
#include "tests/common/Waiting.h"

namespace graphtest {

inline constexpr CLSID CLSID_TestSource = MakeGuid(0x7E57A001, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
inline constexpr CLSID CLSID_TestInPlace = MakeGuid(0x7E57A002, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
inline constexpr CLSID CLSID_TestConverter = MakeGuid(0x7E57A003, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
inline constexpr GUID SUBTYPE_A = FourCCGuid(MakeFourCC('T', 'S', 'T', 'A'));
inline constexpr GUID SUBTYPE_B = FourCCGuid(MakeFourCC('T', 'S', 'T', 'B'));

// Builds an uncompressed 24-bit type whose sample size equals the image size. AvgTimePerFrame is
// in 100 ns units, so 400000 means 40 ms, or 25 frames per second; the stream takes its timing
// from SourceConfig::frameDuration instead.
inline CMediaType VideoType(const GUID& subtype, LONG width = 64, LONG height = 32)
{
    CMediaType mt(MEDIATYPE_Video);
    mt.subtype = subtype;
    VIDEOINFOHEADER v;
    v.AvgTimePerFrame = 400000;
    v.bmiHeader.biWidth = width;
    v.bmiHeader.biHeight = height;
    v.bmiHeader.biBitCount = 24;
    v.bmiHeader.biSizeImage = DibImageSize(width, height, 24);
    SetVideoInfoFormat(mt, v);
    mt.SetSampleSize(v.bmiHeader.biSizeImage);
    return mt;
}

struct SourceConfig {
    CMediaType type = VideoType(SUBTYPE_A);
    long frames = 100;
    REFERENCE_TIME frameDuration = 10 * MILLISECONDS;
    // Bytes per sample, set independently of the image size in type.
    long sampleSize = 256;
    long buffers = 4;
    long failAtFrame = -1;         // FillBuffer fails with E_FAIL at this frame
    CEvent* gate = nullptr;        // the first FillBuffer of each start waits for it
};

class CTestSource;

// A stream of numbered frames: frame n starts at n * duration, carries n as media time and as its
// first four bytes, and is a sync point. Seeking restarts the stream at the frame of the new start.
class CTestStream : public CSourceStream, public CSourceSeeking {
public:
    CTestStream(HRESULT* phr, CTestSource* parent, const SourceConfig& cfg);

    // Overriding this overload hides the base class's others, so the using-declaration below
    // brings them back.
    HRESULT GetMediaType(CMediaType* pmt) override
    {
        *pmt = m_cfg.type;
        return S_OK;
    }
    using CSourceStream::GetMediaType;

    // Takes the larger of the downstream request and the configured values, then fails if the
    // allocator granted less than that.
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* req) override
    {
        ALLOCATOR_PROPERTIES want = *req;
        want.cBuffers = std::max(want.cBuffers, m_cfg.buffers);
        want.cbBuffer = std::max(want.cbBuffer, m_cfg.sampleSize);
        ALLOCATOR_PROPERTIES actual;
        HRESULT hr = alloc->SetProperties(&want, &actual);
        if (FAILED(hr)) return hr;
        return actual.cbBuffer < want.cbBuffer || actual.cBuffers < want.cBuffers ? E_FAIL : S_OK;
    }

    HRESULT OnThreadStartPlay() override
    {
        REFERENCE_TIME start, stop;
        double rate;
        {
            CAutoLock lock(&m_seekLock);
            // Division rounds down, so a start inside a frame begins with that whole frame: with
            // 10 ms frames, a start of 255 ms gives frame 25.
            m_next = long(m_rtStart / m_cfg.frameDuration);
            m_first = true;
            start = m_rtStart;
            stop = m_rtStop;
            rate = m_dRateSeeking;
        }
        // Called with copies after the lock is released, so downstream code does not run while
        // m_seekLock is held.
        return DeliverNewSegment(start, stop, rate);
    }

    HRESULT FillBuffer(IMediaSample* s) override
    {
        m_threadId = std::this_thread::get_id();
        m_kernelThreadId = vokt::test::CurrentThreadId();
        long frame;
        REFERENCE_TIME segStart, stop;
        bool first;
        {
            CAutoLock lock(&m_seekLock);
            // The number is used up even if this call then fails or ends the stream.
            frame = m_next++;
            segStart = m_rtStart;
            stop = m_rtStop;
            first = m_first;
            m_first = false;
        }
        // Waits outside m_seekLock, so a blocked stream does not keep other threads from taking
        // the lock.
        if (first && m_cfg.gate) m_cfg.gate->Wait();
        if (frame == m_cfg.failAtFrame) return E_FAIL;
        REFERENCE_TIME t0 = frame * m_cfg.frameDuration;
        // Stop is exclusive and tested against the frame's start. With 10 ms frames and a stop of
        // 25 ms, frame 2 (20 to 30 ms) is still sent, with its end unclipped, and frame 3 ends the
        // stream.
        if (frame >= m_cfg.frames || t0 >= stop) return S_FALSE;
        BYTE* p = nullptr;
        s->GetPointer(&p);
        const long len = std::min<long>(m_cfg.sampleSize, s->GetSize());
        std::memset(p, 0, size_t(len));
        // Bounded by len, so a very small buffer receives only part of the number.
        std::memcpy(p, &frame, std::min<size_t>(sizeof frame, size_t(len)));
        s->SetActualDataLength(len);
        // Sample times are relative to the segment start, while media times keep the absolute
        // frame number. After a seek to 255 ms, frame 25 runs from -5 ms to 5 ms.
        REFERENCE_TIME a = t0 - segStart, b = a + m_cfg.frameDuration;
        s->SetTime(&a, &b);
        LONGLONG ma = frame, mb = frame + 1;
        s->SetMediaTime(&ma, &mb);
        s->SetSyncPoint(TRUE);
        s->SetDiscontinuity(first);
        ++m_delivered;
        return S_OK;
    }

    // Seeking on the pin: restart streaming from the new start.
    HRESULT ChangeStart() override
    {
        if (ThreadExists()) {
            // Order matters: beginning the flush releases a delivery blocked downstream so that
            // Stop can finish, and ending it only after the thread has gone keeps old samples out
            // of the new segment. Run then leads to OnThreadStartPlay, which reads the new start.
            // Without a thread, the next start picks it up.
            DeliverBeginFlush();
            Stop();
            DeliverEndFlush();
            Run();
        }
        return S_OK;
    }
    // No restart needed: FillBuffer reads m_rtStop afresh for each frame.
    HRESULT ChangeStop() override { return S_OK; }
    // A new rate goes downstream with the next segment, at the next thread start; frame times are
    // not scaled by it.
    HRESULT ChangeRate() override { return S_OK; }

    std::thread::id m_threadId;
    std::atomic<pid_t> m_kernelThreadId{0}; // to see when the streaming thread blocks
    // Counts filled frames across restarts; a seek does not reset it.
    std::atomic<long> m_delivered{0};

private:
    SourceConfig m_cfg;
    CCritSec m_seekLock;
    long m_next = 0;     // guarded by m_seekLock
    bool m_first = true; // guarded by m_seekLock
};

class CTestSource : public CSource {
public:
    explicit CTestSource(const SourceConfig& cfg = {}) : CSource("Test source", nullptr, CLSID_TestSource)
    {
        HRESULT hr = S_OK;
        m_stream = new CTestStream(&hr, this, cfg);
    }
    CTestStream* Stream() { return m_stream; }
    IPin* Out() { return m_stream; }

private:
    CTestStream* m_stream;
};

// Defined here because converting parent to its base class needs the complete CTestSource.
inline CTestStream::CTestStream(HRESULT* phr, CTestSource* parent, const SourceConfig& cfg)
    : CSourceStream("Test stream", phr, parent, "Out"), CSourceSeeking("Test seeking", nullptr, phr, &m_seekLock),
      m_cfg(cfg)
{
    // The defaults give 100 frames of 10 ms, so one second, and the initial stop lets the whole
    // stream play.
    m_rtDuration = cfg.frames * cfg.frameDuration;
    m_rtStop = m_rtDuration;
    m_dwSeekingCaps |= AM_SEEKING_CanGetCurrentPos;
}

// Adds one to the fifth byte of every sample, optionally accepting only one subtype.
class CTestInPlace : public CTransInPlaceFilter {
public:
    explicit CTestInPlace(bool modifies = true, GUID onlySubtype = GUID_NULL)
        : CTransInPlaceFilter("Test in-place", nullptr, CLSID_TestInPlace, nullptr, modifies), m_only(onlySubtype)
    {
    }
    // A null m_only accepts every type; otherwise only the subtype is compared, not the major
    // type.
    HRESULT CheckInputType(const CMediaType* mt) override
    {
        return m_only.IsNull() || mt->subtype == m_only ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT Transform(IMediaSample* s) override
    {
        m_threadId = std::this_thread::get_id();
        ++m_count;
        // Dropped samples count too: with m_dropEvery at 3, samples 3, 6 and 9 are dropped. Zero
        // turns dropping off and also guards the modulo.
        if (m_dropEvery && m_count % m_dropEvery == 0) return S_FALSE;
        if (m_bModifiesData) {
            BYTE* p = nullptr;
            s->GetPointer(&p);
            if (s->GetActualDataLength() > 4) ++p[4];
        }
        return S_OK;
    }
    std::atomic<long> m_count{0};
    long m_dropEvery = 0;
    std::thread::id m_threadId;

private:
    GUID m_only;
};

// Turns SUBTYPE_A video into SUBTYPE_B video, copying the bytes.
class CTestConverter : public CTransformFilter {
public:
    CTestConverter() : CTransformFilter("Test converter", nullptr, CLSID_TestConverter) {}
    HRESULT CheckInputType(const CMediaType* mt) override
    {
        return mt->majortype == MEDIATYPE_Video && mt->subtype == SUBTYPE_A ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT CheckTransform(const CMediaType*, const CMediaType* out) override
    {
        return out->majortype == MEDIATYPE_Video && out->subtype == SUBTYPE_B ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Offers a single output type, at position 0: the connected input type with only its subtype
    // replaced, so the format block stays the same.
    HRESULT GetMediaType(int pos, CMediaType* mt) override
    {
        if (pos < 0) return E_INVALIDARG;
        if (pos > 0) return VFW_S_NO_MORE_ITEMS;
        *mt = InputPin()->CurrentMediaType();
        mt->subtype = SUBTYPE_B;
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* req) override
    {
        ALLOCATOR_PROPERTIES want = *req, actual;
        want.cBuffers = std::max(want.cBuffers, 2L);
        want.cbBuffer = std::max(want.cbBuffer, 4096L);
        return alloc->SetProperties(&want, &actual);
    }
    HRESULT Transform(IMediaSample* in, IMediaSample* out) override
    {
        ++m_count;
        if (m_dropEvery && m_count % m_dropEvery == 0) return S_FALSE;
        BYTE *a = nullptr, *b = nullptr;
        in->GetPointer(&a);
        out->GetPointer(&b);
        // Clamped to the output buffer, so a longer input is cut short rather than written past
        // the end.
        const long n = std::min(in->GetActualDataLength(), out->GetSize());
        std::memcpy(b, a, size_t(n));
        out->SetActualDataLength(n);
        return S_OK;
    }
    std::atomic<long> m_count{0};
    long m_dropEvery = 0;
};

} // namespace graphtest
