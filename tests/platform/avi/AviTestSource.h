#pragma once
// A push source for the graph tests and the benchmark: the streams of an AVI file (read with our AVI
// reader) or the frames of a raw DV file, one pin per stream, timed from the stream's rate. It stands
// in for the program's own DV readers, which live with the DV family.
#include <QString>
#include <memory>
#include <vector>

#include "platform/avi/AviReader.h"
#include "platform/dv/DvAudio.h"
#include "platform/dv/DvFilters.h"
#include "platform/dv/DvInfo.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/SourceFilter.h"

namespace vokt::test {

inline constexpr CLSID CLSID_TestAviSource =
    MakeGuid(0x5B1A7E10, 0x3C44, 0x4D2E, 0x9A, 0x61, 0x2F, 0x0C, 0x7D, 0x11, 0xE4, 0x90);

class CTestAviSource;

class CTestAviStream : public CSourceStream {
public:
    CTestAviStream(HRESULT* phr, CTestAviSource* parent, const QString& name, int stream, CMediaType type,
                   long bufferSize);

    HRESULT GetMediaType(CMediaType* pMediaType) override
    {
        *pMediaType = m_type;
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override
    {
        pProp->cBuffers = std::max(pProp->cBuffers, 4L);
        pProp->cbBuffer = std::max(pProp->cbBuffer, m_bufferSize);
        ALLOCATOR_PROPERTIES actual;
        return pAlloc->SetProperties(pProp, &actual);
    }
    HRESULT OnThreadStartPlay() override
    {
        m_next = 0;
        m_bytes = 0;
        return S_OK;
    }
    HRESULT FillBuffer(IMediaSample* pSample) override;

private:
    CTestAviSource* m_source;
    int m_stream;
    CMediaType m_type;
    long m_bufferSize;
    size_t m_next = 0;
    uint64_t m_bytes = 0;
};

class CTestAviSource : public CSource {
public:
    explicit CTestAviSource(HRESULT* phr = nullptr) : CSource("test AVI source", nullptr, CLSID_TestAviSource, phr) {}

    // An AVI file: a pin per stream (at most two).
    bool OpenAvi(const QString& path)
    {
        if (!m_file.Open(path) || !m_reader.Open(m_file)) return false;
        m_raw = false;
        HRESULT hr = S_OK;
        for (size_t i = 0; i < m_reader.Streams().size() && i < 2; ++i) {
            const auto& s = m_reader.Streams()[i];
            if (s.chunks.empty()) continue;
            uint32_t largest = 0;
            for (const auto& c : s.chunks) largest = std::max(largest, c.size);
            CMediaType mt;
            if (s.type == MakeFourCC('i', 'a', 'v', 's') && s.format.size() >= 32) {
                dv::DvInfoBytes info{};
                std::copy_n(s.format.begin(), 32, info.begin());
                mt = dv::DvInterleavedMediaType(info);
            } else if (s.type == MakeFourCC('v', 'i', 'd', 's')) {
                mt = dv::DvVideoMediaType(s.chunks[0].size);
            } else if (s.type == MakeFourCC('a', 'u', 'd', 's')) {
                // Some writers store the 16-byte form without the extra-size field.
                std::vector<uint8_t> fmt = s.format;
                if (fmt.size() == 16) fmt.resize(18, 0);
                WAVEFORMATEX wfx;
                if (!ReadWaveFormatEx(fmt, wfx)) return false;
                mt = dv::PcmMediaType(int(wfx.nSamplesPerSec), wfx.nChannels);
            } else {
                return false;
            }
            new CTestAviStream(&hr, this, i == 0 ? "Video" : "Audio", int(i), mt, long(largest)); // owned by the base
            m_rates.push_back({s.scale, s.rate, s.sampleSize});
        }
        return SUCCEEDED(hr) && !m_paStreams.empty();
    }

    // A raw DV file: one interleaved pin.
    bool OpenRawDv(const QString& path)
    {
        if (!m_file.Open(path) || m_file.Size() < dv::kFrameSize525) return false;
        uint8_t head[4];
        m_file.ReadAt(0, head, 4);
        m_frameSize = (head[3] & 0x80) ? dv::kFrameSize625 : dv::kFrameSize525;
        std::vector<uint8_t> first(m_frameSize);
        if (m_file.ReadAt(0, first.data(), first.size()) != first.size()) return false;
        m_raw = true;
        HRESULT hr = S_OK;
        new CTestAviStream(&hr, this, "Output", 0, dv::DvInterleavedMediaType(dv::MakeDvInfo(first)),
                           long(m_frameSize)); // owned by the base
        const auto g = dv::GeometryOfFrameSize(m_frameSize);
        m_rates.push_back({g.scale, g.rate, 0});
        return SUCCEEDED(hr);
    }

    // Reads item n of a stream into the buffer; its length, or -1 at the end (or when it does not fit).
    long Read(int stream, size_t n, BYTE* out, long room)
    {
        uint64_t pos = 0;
        size_t size = 0;
        if (m_raw) {
            pos = uint64_t(n) * m_frameSize;
            size = m_frameSize;
        } else {
            const auto& chunks = m_reader.Streams()[size_t(stream)].chunks;
            if (n >= chunks.size()) return -1;
            pos = chunks[n].dataPos;
            size = chunks[n].size;
        }
        if (long(size) > room || m_file.ReadAt(pos, out, size) != size) return -1;
        return long(size);
    }

    struct Rate {
        uint32_t scale, rate, sampleSize;
    };
    std::vector<Rate> m_rates;

private:
    avi::FileByteSource m_file;
    avi::AviReader m_reader;
    bool m_raw = false;
    size_t m_frameSize = 0;
};

inline CTestAviStream::CTestAviStream(HRESULT* phr, CTestAviSource* parent, const QString& name, int stream,
                                      CMediaType type, long bufferSize)
    : CSourceStream("test AVI stream", phr, parent, name), m_source(parent), m_stream(stream), m_type(std::move(type)),
      m_bufferSize(bufferSize)
{
}

inline HRESULT CTestAviStream::FillBuffer(IMediaSample* pSample)
{
    BYTE* p = nullptr;
    pSample->GetPointer(&p);
    const long n = m_source->Read(m_stream, m_next, p, pSample->GetSize());
    if (n < 0) return S_FALSE;
    pSample->SetActualDataLength(n);
    const auto r = m_source->m_rates[size_t(m_stream)];
    // Ticks of the stream: frames, or sample frames of an audio stream.
    const uint64_t t0 = r.sampleSize ? m_bytes / r.sampleSize : m_next;
    const uint64_t t1 = r.sampleSize ? (m_bytes + uint64_t(n)) / r.sampleSize : m_next + 1;
    REFERENCE_TIME start = REFERENCE_TIME(t0 * r.scale * 10000000ull / r.rate);
    REFERENCE_TIME stop = REFERENCE_TIME(t1 * r.scale * 10000000ull / r.rate);
    pSample->SetTime(&start, &stop);
    LONGLONG ms = LONGLONG(m_next), me = LONGLONG(m_next + 1);
    pSample->SetMediaTime(&ms, &me);
    pSample->SetSyncPoint(TRUE);
    pSample->SetDiscontinuity(m_next == 0);
    ++m_next;
    m_bytes += uint64_t(n);
    return S_OK;
}

} // namespace vokt::test
