// The MPEG-2 demultiplexer on the test media: transport streams of 188 and 192-byte packets and program
// streams, fed in odd-sized pieces by a push source; ffmpeg's stream copy is the oracle for the bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/graph/FilterGraph.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/RecordingSink.h"
#include "platform/graph/SourceFilter.h"
#include "platform/mpeg2/Mpeg2Demultiplexer.h"
#include "tests/common/TestSupport.h"

namespace {

using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

std::vector<uint8_t> ReadAll(const std::string& path)
{
    return vokt::test::FileContents(path);
}

// The thread the source pushes its bytes on (one source runs at a time).
std::atomic<std::thread::id> sourceThread;

constexpr CLSID CLSID_TestStreamSource = MakeGuid(0x7E57D101, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);

// Pushes a file's bytes, in pieces of a fixed odd size, with the given stream type.
class CByteSource : public CSource {
public:
    CByteSource(std::vector<uint8_t> bytes, CMediaType type, size_t piece)
        : CSource("byte source", nullptr, CLSID_TestStreamSource)
    {
        HRESULT hr = S_OK;
        m_pin = std::make_unique<Pin>(this, &hr, std::move(bytes), std::move(type), piece);
    }

private:
    class Pin : public CSourceStream {
    public:
        Pin(CByteSource* parent, HRESULT* phr, std::vector<uint8_t> bytes, CMediaType type, size_t piece)
            : CSourceStream("bytes", phr, parent, "Out"), m_bytes(std::move(bytes)), m_type(std::move(type)),
              m_piece(piece)
        {
        }
        HRESULT GetMediaType(CMediaType* pmt) override
        {
            *pmt = m_type;
            return S_OK;
        }
        using CSourceStream::GetMediaType;
        HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* req) override
        {
            req->cbBuffer = long(m_piece);
            req->cBuffers = 4;
            ALLOCATOR_PROPERTIES actual;
            return alloc->SetProperties(req, &actual);
        }
        HRESULT FillBuffer(IMediaSample* s) override
        {
            sourceThread = std::this_thread::get_id();
            if (m_pos >= m_bytes.size()) return S_FALSE;
            const size_t n = std::min(m_piece, m_bytes.size() - m_pos);
            BYTE* p = nullptr;
            s->GetPointer(&p);
            std::memcpy(p, m_bytes.data() + m_pos, n);
            s->SetActualDataLength(long(n));
            m_pos += n;
            return S_OK;
        }

    private:
        std::vector<uint8_t> m_bytes;
        CMediaType m_type;
        size_t m_piece;
        size_t m_pos = 0;
    };
    std::unique_ptr<Pin> m_pin;
};

class CKeepAllSink : public CRecordingSink {
public:
    CKeepAllSink() { SetCaptureBytes(0); }
    HRESULT DoRenderSample(IMediaSample* s) override
    {
        BYTE* p = nullptr;
        s->GetPointer(&p);
        {
            std::lock_guard lk(m_lock);
            bytes.insert(bytes.end(), p, p + s->GetActualDataLength());
            if (std::this_thread::get_id() == sourceThread.load()) ++onSourceThread;
        }
        return CRecordingSink::DoRenderSample(s);
    }
    std::mutex m_lock;
    std::vector<uint8_t> bytes;
    int onSourceThread = 0; // samples taken on the source's thread
};

// A writer's input as the dump writer has it: it says it never blocks, so an output feeding it has no
// queue thread. Keeps the bytes and counts the samples that came on the source's thread.
class CWriterSink : public CBaseFilter {
public:
    CWriterSink() : CBaseFilter("writer sink", nullptr, &m_filterLock, CLSID_TestStreamSource)
    {
        HRESULT hr = S_OK;
        m_pin = std::make_unique<Pin>(this, &hr);
    }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pin.get() : nullptr; }

    std::mutex m_lock;
    std::vector<uint8_t> bytes;
    int samples = 0, onSourceThread = 0, endOfStreams = 0;

private:
    class Pin : public CRenderedInputPin {
    public:
        Pin(CWriterSink* f, HRESULT* phr) : CRenderedInputPin("writer", f, &f->m_filterLock, phr, "In"), m_sink(f) {}
        HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
        HRESULT ReceiveCanBlock() override { return S_FALSE; }
        HRESULT Receive(IMediaSample* s) override
        {
            const HRESULT hr = CRenderedInputPin::Receive(s);
            if (hr != S_OK) return hr;
            BYTE* p = nullptr;
            s->GetPointer(&p);
            std::lock_guard lk(m_sink->m_lock);
            m_sink->bytes.insert(m_sink->bytes.end(), p, p + s->GetActualDataLength());
            ++m_sink->samples;
            if (std::this_thread::get_id() == sourceThread.load()) ++m_sink->onSourceThread;
            return S_OK;
        }
        HRESULT EndOfStream() override
        {
            {
                std::lock_guard lk(m_sink->m_lock);
                ++m_sink->endOfStreams;
            }
            return CRenderedInputPin::EndOfStream();
        }

    private:
        CWriterSink* m_sink;
    };
    CCritSec m_filterLock;
    std::unique_ptr<Pin> m_pin;
};

CMediaType StreamType(const GUID& subtype, uint32_t offset = 0, uint32_t stride = 188)
{
    CMediaType mt(MEDIATYPE_Stream);
    mt.subtype = subtype;
    if (subtype == MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE) {
        MPEG2_TRANSPORT_STRIDE s;
        s.dwOffset = offset;
        s.dwStride = stride;
        uint8_t block[kMpeg2TransportStrideSize];
        WriteMpeg2TransportStride(s, block);
        mt.SetFormatType(&FORMAT_None);
        mt.SetFormat(block, sizeof block);
    }
    return mt;
}

struct Mapping {
    QString name;
    GUID major;
    std::vector<ULONG> pids;  // transport
    ULONG streamId = 0;       // program
    ULONG substream = SUBSTREAM_FILTER_VAL_NONE;
    int dataOffset = 0;
    int pacer = -1;     // the mapping whose pin paces this one
    bool timed = true;  // waits for the pacer's time, or only keeps its place
    LONG holdLimit = 0; // the pacing's byte bound
    bool writer = false; // into a CWriterSink (never blocks) rather than a renderer
};

struct DemuxRun {
    ComPtr<IGraphBuilder> gb;
    std::vector<CKeepAllSink*> sinks;     // per mapping; null for a writer's
    std::vector<CWriterSink*> writers;    // per mapping; null for a renderer's
    std::vector<ComPtr<IBaseFilter>> keep;

    // stopAfterMs < 0: runs to the end; otherwise stops that long after the start, mid-stream.
    DemuxRun(const std::string& file, const CMediaType& inputType, size_t piece, const std::vector<Mapping>& maps,
             int stopAfterMs = -1)
    {
        EXPECT_EQ(CreateFilterGraph(&gb), S_OK);
        ComPtr<CByteSource> src(new CByteSource(ReadAll(file), inputType, piece));
        ComPtr<CMpeg2Demultiplexer> demux(new CMpeg2Demultiplexer());
        EXPECT_EQ(gb->AddFilter(src.Get(), "source"), S_OK);
        EXPECT_EQ(gb->AddFilter(demux.Get(), "A1 Filter"), S_OK);
        ComPtr<IPin> out, in;
        EXPECT_EQ(src->FindPin("Out", &out), S_OK);
        EXPECT_EQ(demux->FindPin("MPEG-2 Stream", &in), S_OK);
        EXPECT_EQ(gb->ConnectDirect(out.Get(), in.Get(), nullptr), S_OK);
        std::vector<ComPtr<IPin>> pins;
        for (const Mapping& m : maps) {
            CMediaType mt(m.major);
            ComPtr<IPin> pin;
            EXPECT_EQ(demux->CreateOutputPin(&mt, m.name, &pin), S_OK);
            if (!m.pids.empty()) {
                auto map = pin.As<IMPEG2PIDMap>();
                EXPECT_EQ(map->MapPID(ULONG(m.pids.size()), m.pids.data(), MEDIA_ELEMENTARY_STREAM), S_OK);
            } else {
                auto map = pin.As<IMPEG2StreamIdMap>();
                EXPECT_EQ(map->MapStreamId(m.streamId, MPEG2_PROGRAM_ELEMENTARY_STREAM, m.substream, m.dataOffset),
                          S_OK);
            }
            ComPtr<IBaseFilter> sink;
            if (m.writer) {
                auto* w = new CWriterSink();
                sink = ComPtr<IBaseFilter>(w);
                writers.push_back(w);
                sinks.push_back(nullptr);
            } else {
                auto* r = new CKeepAllSink();
                sink = ComPtr<IBaseFilter>(r);
                sinks.push_back(r);
                writers.push_back(nullptr);
            }
            EXPECT_EQ(gb->AddFilter(sink.Get(), m.name), S_OK);
            ComPtr<IPin> sinkIn;
            EXPECT_EQ(sink->FindPin("In", &sinkIn), S_OK);
            EXPECT_EQ(gb->ConnectDirect(pin.Get(), sinkIn.Get(), nullptr), S_OK);
            keep.push_back(sink);
            pins.push_back(pin);
        }
        for (size_t i = 0; i < maps.size(); ++i)
            if (maps[i].pacer >= 0) {
                EXPECT_EQ(pins[i].As<IMpeg2OutputPacing>()->PaceBehind(pins[size_t(maps[i].pacer)].Get(),
                                                                         maps[i].timed, maps[i].holdLimit),
                          S_OK);
            }
        gb.As<IMediaFilter>()->SetSyncSource(nullptr);
        EXPECT_EQ(gb.As<IMediaControl>()->Run(), S_OK);
        if (stopAfterMs >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(stopAfterMs));
            EXPECT_EQ(gb.As<IMediaControl>()->Stop(), S_OK);
            return;
        }
        long code = 0;
        LONG_PTR p1, p2;
        auto events = gb.As<IMediaEventEx>();
        while (events->GetEvent(&code, &p1, &p2, 20000) == S_OK) {
            events->FreeEventParams(code, p1, p2);
            if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) break;
        }
        EXPECT_EQ(code, EC_COMPLETE);
    }
    ~DemuxRun() { gb.As<IMediaControl>()->Stop(); }
};

std::vector<uint8_t> FfmpegCopy(const std::string& file, const std::string& map, const std::string& format)
{
    const std::string out = ScratchDir("a1") + "/copy." + format;
    int rc = 0;
    RunCommand("ffmpeg -nostdin -v error -y -i '" + file + "' -map " + map + " -c copy -f " + format + " '" + out +
                   "'",
               &rc);
    EXPECT_EQ(rc, 0);
    return ReadAll(out);
}

TEST(Mpeg2Demultiplexer, TransportPayloadsEqualFfmpegsStreamCopyAtEveryStride)
{
    struct Case {
        const char* file;
        CMediaType type;
        size_t piece;
        ULONG videoPid, audioPid;
        const char* audioFormat;
    };
    const Case cases[] = {
        {"avchd.m2ts", StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE, 4, 192), 1001, 0x1011, 0x1100, "ac3"},
        {"hdv.m2t", StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT), 4099, 0x810, 0x814, "mp2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = Media(c.file);
        DemuxRun run(file, c.type, c.piece,
                     {{"Video", MEDIATYPE_Video, {c.videoPid}}, {"Audio", MEDIATYPE_Audio, {c.audioPid}}});
        EXPECT_EQ(run.sinks[1]->bytes, FfmpegCopy(file, "0:a", c.audioFormat));
        EXPECT_EQ(run.sinks[0]->bytes.size(), FfmpegCopy(file, "0:v", c.videoPid == 0x1011 ? "h264" : "mpeg2video").size());
        EXPECT_EQ(run.sinks[0]->EndOfStreamCount(), 1);

        // One time origin: the first video and audio times lie near zero and grow.
        const auto video = run.sinks[0]->Samples();
        ASSERT_FALSE(video.empty());
        ASSERT_TRUE(video[0].hasTime);
        EXPECT_GE(video[0].start, 0);
        EXPECT_LT(video[0].start, 10000000);
        EXPECT_TRUE(video[0].discontinuity);
        REFERENCE_TIME last = -1;
        int timed = 0;
        for (const auto& s : video)
            if (s.hasTime) {
                ++timed;
                last = s.start;
            }
        EXPECT_GT(last, video[0].start);
        EXPECT_GT(timed, 30);
    }
}

// A stop lands while the input's thread is handing payloads to the outputs' queues, or straight to a
// writer: every pin's queue must outlive the delivery in progress (it was torn down under it).
TEST(Mpeg2Demultiplexer, StopsWhileDelivering)
{
    const std::string file = Media("hdv.m2t");
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        Mapping audio{"Audio", MEDIATYPE_Audio, {0x814}};
        audio.writer = i % 2 == 1;
        DemuxRun run(file, StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT), 188, {{"Video", MEDIATYPE_Video, {0x810}}, audio},
                     i % 6);
    }
}

// An output whose downstream never blocks (a writer) is handed its payloads on the input's thread; one
// feeding a renderer, which may block, through its queue's thread. Either way the bytes, the end of the
// stream and the pacing stay as they were: the writer as the pacer, and behind a silent pacer in step
// with a queued output.
TEST(Mpeg2Demultiplexer, WritersTakeTheirPayloadsOnTheInputsThread)
{
    const std::string vob = Media("ps.vob");
    const std::vector<uint8_t> video = FfmpegCopy(vob, "0:v", "mpeg2video");
    const std::vector<uint8_t> audio = FfmpegCopy(vob, "0:a", "ac3");
    Mapping v{"Video", MEDIATYPE_Video, {}, 0xE0};
    Mapping a{"Audio", MEDIATYPE_Audio, {}, 0xBD, 0x80, 4};
    a.writer = true;
    const Mapping silent{"Vaux", MEDIATYPE_Stream, {}, 0xBD, 0xFE, 4};
    const auto paced = [](Mapping m, int pacer, bool timed) {
        m.pacer = pacer;
        m.timed = timed;
        return m;
    };
    struct Case {
        const char* name;
        std::vector<Mapping> maps; // video first, audio second
    };
    const Case cases[] = {
        {"unpaced", {v, a}},
        {"video held behind the writer", {paced(v, 1, true), a}},
        {"the writer in step behind a silent stream", {paced(v, 2, true), paced(a, 2, false), silent}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DemuxRun run(vob, StreamType(MEDIASUBTYPE_MPEG2_PROGRAM), 2048, c.maps);
        CWriterSink* w = run.writers[1];
        ASSERT_TRUE(w);
        std::lock_guard lk(w->m_lock);
        EXPECT_EQ(w->bytes, audio);
        EXPECT_EQ(w->endOfStreams, 1);
        EXPECT_GT(w->samples, 10);
        EXPECT_EQ(w->onSourceThread, w->samples);
        EXPECT_EQ(run.sinks[0]->bytes, video);
        EXPECT_EQ(run.sinks[0]->onSourceThread, 0);
        EXPECT_EQ(run.sinks[0]->EndOfStreamCount(), 1);
    }
}

TEST(Mpeg2Demultiplexer, ProgramStreamSubstreamsAndDataOffsets)
{
    // AC-3 in private stream 1, sub-stream 0x80, after its 4-byte header; MPEG audio on 0xC0; video 0xE0.
    const std::string vob = Media("ps.vob");
    DemuxRun ac3(vob, StreamType(MEDIASUBTYPE_MPEG2_PROGRAM), 777,
                 {{"Video", MEDIATYPE_Video, {}, 0xE0}, {"Audio", MEDIATYPE_Audio, {}, 0xBD, 0x80, 4}});
    EXPECT_EQ(ac3.sinks[1]->bytes, FfmpegCopy(vob, "0:a", "ac3"));
    EXPECT_EQ(ac3.sinks[0]->bytes, FfmpegCopy(vob, "0:v", "mpeg2video"));

    const std::string mod = Media("ps_mp2.mod");
    DemuxRun mp2(mod, StreamType(MEDIASUBTYPE_MPEG2_PROGRAM), 2048, {{"Audio", MEDIATYPE_Audio, {}, 0xC0}});
    EXPECT_EQ(mp2.sinks[0]->bytes, FfmpegCopy(mod, "0:a", "mp2"));

    // A sub-stream nobody writes gives nothing.
    DemuxRun none(vob, StreamType(MEDIASUBTYPE_MPEG2_PROGRAM), 4096, {{"Vaux", MEDIATYPE_Stream, {}, 0xBD, 0xFE, 4}});
    EXPECT_TRUE(none.sinks[0]->bytes.empty());
    EXPECT_EQ(none.sinks[0]->EndOfStreamCount(), 1);
}

// Paced outputs give the same bytes and stamps as unpaced ones: video held behind the audio, behind a
// bound of one byte (nothing is held), and video with the audio keeping its place behind it, both held
// behind a stream nobody writes (all of it goes out at the end of the stream).
TEST(Mpeg2Demultiplexer, PacedOutputsKeepTheirBytesAndStamps)
{
    const std::string vob = Media("ps.vob");
    const std::vector<uint8_t> video = FfmpegCopy(vob, "0:v", "mpeg2video");
    const std::vector<uint8_t> audio = FfmpegCopy(vob, "0:a", "ac3");
    const auto stamps = [](CKeepAllSink* sink) {
        std::vector<REFERENCE_TIME> t;
        for (const auto& s : sink->Samples())
            if (s.hasTime) t.push_back(s.start);
        return t;
    };
    const Mapping v{"Video", MEDIATYPE_Video, {}, 0xE0};
    const Mapping a{"Audio", MEDIATYPE_Audio, {}, 0xBD, 0x80, 4};
    const Mapping silent{"Vaux", MEDIATYPE_Stream, {}, 0xBD, 0xFE, 4};
    DemuxRun plain(vob, StreamType(MEDIASUBTYPE_MPEG2_PROGRAM), 2048, {v, a});
    const std::vector<REFERENCE_TIME> videoStamps = stamps(plain.sinks[0]), audioStamps = stamps(plain.sinks[1]);
    ASSERT_GT(videoStamps.size(), 10u);
    const auto paced = [](Mapping m, int pacer, bool timed, LONG bound) {
        m.pacer = pacer;
        m.timed = timed;
        m.holdLimit = bound;
        return m;
    };
    struct Case {
        const char* name;
        std::vector<Mapping> maps; // video first; audio, when there, second
    };
    const Case cases[] = {
        {"video behind the audio", {paced(v, 1, true, 0), a}},
        {"bound of one byte", {paced(v, 1, true, 1), a}},
        {"both behind a silent stream", {paced(v, 2, true, 0), paced(a, 2, false, 0), silent}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DemuxRun run(vob, StreamType(MEDIASUBTYPE_MPEG2_PROGRAM), 2048, c.maps);
        EXPECT_EQ(run.sinks[0]->bytes, video);
        EXPECT_EQ(run.sinks[1]->bytes, audio);
        EXPECT_EQ(stamps(run.sinks[0]), videoStamps);
        EXPECT_EQ(stamps(run.sinks[1]), audioStamps);
        EXPECT_EQ(run.sinks[0]->EndOfStreamCount(), 1);
        ASSERT_FALSE(run.sinks[0]->Samples().empty());
        EXPECT_TRUE(run.sinks[0]->Samples()[0].discontinuity);
    }
}

TEST(Mpeg2Demultiplexer, RefusesChangesWhileRunningAndBadMaps)
{
    ComPtr<CMpeg2Demultiplexer> demux(new CMpeg2Demultiplexer());
    CMediaType mt(MEDIATYPE_Video);
    ComPtr<IPin> pin, twin;
    ASSERT_EQ(demux->CreateOutputPin(&mt, "Video", &pin), S_OK);
    EXPECT_EQ(demux->CreateOutputPin(&mt, "Video", &twin), VFW_E_DUPLICATE_NAME);
    const ULONG bad = 0x2000;
    EXPECT_EQ(pin.As<IMPEG2PIDMap>()->MapPID(1, &bad, MEDIA_ELEMENTARY_STREAM), E_INVALIDARG);
    EXPECT_EQ(pin.As<IMPEG2StreamIdMap>()->MapStreamId(0xBD, MPEG2_PROGRAM_ELEMENTARY_STREAM, 0x123, 0), E_INVALIDARG);
    // Pacing: another output of the same demultiplexer only.
    auto pacing = pin.As<IMpeg2OutputPacing>();
    ASSERT_TRUE(pacing);
    EXPECT_EQ(pacing->PaceBehind(pin.Get(), TRUE, 0), E_INVALIDARG);
    ComPtr<CMpeg2Demultiplexer> stranger(new CMpeg2Demultiplexer());
    ComPtr<IPin> foreign;
    ASSERT_EQ(stranger->CreateOutputPin(&mt, "Video", &foreign), S_OK);
    EXPECT_EQ(pacing->PaceBehind(foreign.Get(), TRUE, 0), E_INVALIDARG);
    EXPECT_EQ(pacing->PaceBehind(nullptr, TRUE, -1), E_INVALIDARG);
    EXPECT_EQ(pacing->PaceBehind(nullptr, TRUE, 0), S_OK);
    CMediaType other(MEDIATYPE_Audio);
    EXPECT_EQ(static_cast<CMpeg2DemuxOutputPin*>(demux->GetPin(1))->CheckMediaType(&other), S_FALSE);
}

TEST(Mpeg2DemuxCore, ResynchronisesAfterJunkAndKeepsPacketsSplitAcrossFeeds)
{
    // Two PES packets on PID 0x100 with PTS, one byte of junk between packets, fed one byte at a time.
    std::vector<uint8_t> ts;
    auto packet = [&](bool start, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> p(188, 0xFF);
        p[0] = 0x47;
        p[1] = uint8_t((start ? 0x40 : 0) | 0x01);
        p[2] = 0x00;
        p[3] = 0x10;
        std::copy(payload.begin(), payload.end(), p.begin() + 4);
        ts.insert(ts.end(), p.begin(), p.end());
    };
    const std::vector<uint8_t> pes1 = {0, 0, 1, 0xE0, 0, 12, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1, 'a', 'b', 'c', 'd'};
    std::vector<uint8_t> p1 = pes1;
    p1.resize(184, 0xEE); // declared length 12 ends the packet early: the rest is not payload
    packet(true, p1);
    ts.push_back(0x00); // junk
    std::vector<uint8_t> pes2 = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x00, 0};
    pes2.resize(184, 0x55);
    packet(true, pes2);

    std::vector<std::pair<std::vector<uint8_t>, std::optional<int64_t>>> got;
    CMpeg2DemuxCore core([&](int, const uint8_t* d, size_t n, std::optional<int64_t> pts) {
        got.push_back({{d, d + n}, pts});
    });
    core.SetTransport(0, 188);
    core.MapPid(0x100, 0);
    for (uint8_t b : ts) core.Feed(&b, 1);
    core.Finish();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
    EXPECT_EQ(got[0].second, std::optional<int64_t>(0));
    EXPECT_EQ(got[1].first.size(), 184u - 9u);
    EXPECT_FALSE(got[1].second);
}

} // namespace
