// The stock filters on real files: file writer (positioned writes, header rewrite after the run,
// overwrite mode, write failures), asynchronous file source, and the output queue.
#include <QDir>
#include <QFile>
#include <functional>
#include <unistd.h>
#include <gtest/gtest.h>

#include "platform/graph/AsyncFileSource.h"
#include "platform/graph/FileWriter.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/OutputQueue.h"
#include "platform/graph/RecordingSink.h"
#include "tests/common/SmallDisk.h"
#include "tests/common/TestSupport.h"
#include "tests/platform/graph/GraphTestFilters.h"
#include "tests/common/Waiting.h"

using namespace graphtest;

namespace {

// A stream whose sample times are byte positions: frame n lands at n * 100.
SourceConfig BytePositionStream(long frames)
{
    SourceConfig cfg;
    cfg.type = CMediaType(MEDIATYPE_Stream);
    cfg.frames = frames;
    cfg.sampleSize = 100;
    cfg.frameDuration = 100;
    return cfg;
}

QString Scratch(const char* name) { return QString::fromStdString(vokt::test::ScratchDir(name)); }

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct WriterRun {
    HRESULT runResult = S_OK;
    std::vector<std::pair<long, LONG_PTR>> events;
};

// Builds source -> file writer, runs it to the end (or the first abort), stops, and calls afterStop
// with the writer while the graph still holds it.
WriterRun RunWriter(const QString& path, DWORD mode, long frames,
                    const std::function<void(IBaseFilter*)>& afterStop = {})
{
    WriterRun r;
    ComPtr<IGraphBuilder> gb;
    CreateFilterGraph(&gb);
    ComPtr<CTestSource> src(new CTestSource(BytePositionStream(frames)));
    ComPtr<IBaseFilter> writerBase;
    EXPECT_EQ(CoCreateInstance(CLSID_FileWriter, writerBase), S_OK);
    auto sinkFace = writerBase.As<IFileSinkFilter2>();
    EXPECT_TRUE(sinkFace);
    EXPECT_EQ(sinkFace->SetFileName(path, nullptr), S_OK);
    EXPECT_EQ(sinkFace->SetMode(mode), S_OK);
    gb->AddFilter(src.Get(), "Source");
    gb->AddFilter(writerBase.Get(), path);
    ComPtr<IPin> in;
    EXPECT_EQ(writerBase->FindPin("in", &in), S_OK);
    EXPECT_EQ(gb->Connect(src->Out(), in.Get()), S_OK);
    gb.As<IMediaFilter>()->SetSyncSource(nullptr);
    auto mc = gb.As<IMediaControl>();
    auto me = gb.As<IMediaEventEx>();
    r.runResult = mc->Run();
    if (SUCCEEDED(r.runResult)) {
        long code = 0;
        LONG_PTR p1, p2;
        while (me->GetEvent(&code, &p1, &p2, 2000) == S_OK) {
            r.events.emplace_back(code, p1);
            if (code == EC_COMPLETE || code == EC_ERRORABORT) break;
        }
    }
    mc->Stop();
    if (afterStop) afterStop(writerBase.Get());
    return r;
}

} // namespace

TEST(FileWriter, WritesAtStampedPositionsAndTheHeaderCanBeRewrittenAfterTheRun)
{
    const QString dir = Scratch("graph-writer-header");
    const QString path = dir + "/out.bin";
    const QByteArray old("the file that had the name");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(old) == old.size());
    }
    QString name;
    WriterRun r = RunWriter(path, AM_FILE_OVERWRITE, 20, [&](IBaseFilter* writer) {
        // After Stop the input pin's stream face still reaches the file (a WAV header goes in last).
        ComPtr<IPin> in;
        ASSERT_EQ(writer->FindPin("in", &in), S_OK);
        auto stream = in.As<IStream>();
        ASSERT_TRUE(stream);
        ULONGLONG pos = 99;
        ASSERT_EQ(stream->Seek(0, STREAM_SEEK_SET, &pos), S_OK);
        EXPECT_EQ(pos, 0u);
        const char header[] = "RIFFhead";
        ULONG written = 0;
        ASSERT_EQ(stream->Write(header, 8, &written), S_OK);
        EXPECT_EQ(written, 8u);
        EXPECT_EQ(stream->Commit(STGC_DEFAULT), S_OK);
        ASSERT_EQ(stream->Seek(0, STREAM_SEEK_END, &pos), S_OK);
        EXPECT_EQ(pos, 2000u);
        auto sinkFace = ComPtr<IBaseFilter>(writer).As<IFileSinkFilter>();
        ASSERT_TRUE(sinkFace);
        EXPECT_EQ(sinkFace->GetCurFile(&name, nullptr), S_OK);
        // The new file takes the name only once the graph lets the writer go, after this rewrite.
        EXPECT_EQ(ReadAll(path), old);
        EXPECT_EQ(QDir(dir).entryList(QDir::Files), QStringList{"out.bin"});
    });
    ASSERT_EQ(r.runResult, S_OK);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].first, EC_COMPLETE);
    EXPECT_EQ(name, path);

    const QByteArray data = ReadAll(path);
    ASSERT_EQ(data.size(), 2000);
    EXPECT_EQ(data.left(8), QByteArray("RIFFhead"));
    for (int frame = 1; frame < 20; ++frame) EXPECT_EQ(uint8_t(data[frame * 100]), uint8_t(frame)) << frame;
}

TEST(FileWriter, OverwriteModeTruncatesAndWithoutItOldBytesStay)
{
    const QString dir = Scratch("graph-writer-overwrite");
    const QString path = dir + "/existing.bin";
    for (DWORD mode : {DWORD(0), AM_FILE_OVERWRITE}) {
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(QByteArray(5000, 'x'));
        }
        WriterRun r = RunWriter(path, mode, 10);
        ASSERT_EQ(r.runResult, S_OK);
        const QByteArray data = ReadAll(path);
        EXPECT_EQ(data.size(), mode ? 1000 : 5000);
        EXPECT_EQ(uint8_t(data[900]), 9);
        if (!mode) {
            EXPECT_EQ(data[1000], 'x');
        }
    }
}

TEST(FileWriter, FailuresAreReportedNotSwallowed)
{
    // A full disk: the write fails and the graph hears EC_ERRORABORT with the disk-full code.
    if (QFile::exists("/dev/full")) {
        WriterRun r = RunWriter("/dev/full", AM_FILE_OVERWRITE, 5);
        ASSERT_EQ(r.runResult, S_OK);
        ASSERT_FALSE(r.events.empty());
        EXPECT_EQ(r.events.back().first, EC_ERRORABORT);
        EXPECT_EQ(HRESULT(r.events.back().second), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    }
    // A folder that does not exist: the graph cannot start.
    const QString dir = Scratch("graph-writer-fail");
    WriterRun r = RunWriter(dir + "/missing/out.bin", AM_FILE_OVERWRITE, 5);
    EXPECT_EQ(r.runResult, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(QFile::exists(dir + "/missing/out.bin"));
}

// The writer never replaces a file the program holds open, whatever name it is given: run on the
// file its own graph reads, it refuses to start and the input stays whole.
TEST(FileWriter, RefusesTheFileTheGraphReadsUnderAnyName)
{
    const QString dir = Scratch("graph-writer-own-input");
    const QString input = dir + "/input.dv";
    ASSERT_TRUE(QFile::copy(QString::fromStdString(vokt::test::Media("dv625.dv")), input));
    const QByteArray original = ReadAll(input);
    ASSERT_EQ(::link(QFile::encodeName(input).constData(), QFile::encodeName(dir + "/hard.dv").constData()), 0);
    ASSERT_TRUE(QFile::link(input, dir + "/soft.dv"));
    ComPtr<CAsyncFileSource> reader(new CAsyncFileSource());
    ASSERT_EQ(reader->Load(input, nullptr), S_OK);
    for (const QString& name : {input, dir + "/./input.dv", dir + "/hard.dv", dir + "/soft.dv"}) {
        WriterRun r = RunWriter(name, AM_FILE_OVERWRITE, 5);
        EXPECT_EQ(r.runResult, HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)) << name.toStdString();
        EXPECT_EQ(ReadAll(input), original) << name.toStdString();
    }
}

// A disk that fills up: EC_ERRORABORT, and the file that had the name is whole with nothing beside it.
TEST(FileWriter, AFullDiskKeepsTheOldFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string disk = vokt::test::ScratchDir("graph-writer-full") + "/disk";
    EXPECT_EXIT(
        {
            const vokt::test::SmallDisk kind = vokt::test::MakeSmallDisk(disk, 64 * 1024);
            if (kind == vokt::test::SmallDisk::None) std::_Exit(0);
            const QString path = QString::fromStdString(disk) + "/out.wav";
            const QByteArray old(20000, 'o');
            {
                QFile f(path);
                if (!f.open(QIODevice::WriteOnly) || f.write(old) != old.size()) std::_Exit(2);
            }
            WriterRun r = RunWriter(path, AM_FILE_OVERWRITE, 1000); // 100 kB
            if (r.runResult != S_OK || r.events.empty()) std::_Exit(3);
            if (r.events.back().first != EC_ERRORABORT) std::_Exit(4);
            if (kind == vokt::test::SmallDisk::Tmpfs && HRESULT(r.events.back().second) != HRESULT_FROM_WIN32(ERROR_DISK_FULL))
                std::_Exit(5);
            if (ReadAll(path) != old) std::_Exit(6);
            if (vokt::test::VisibleNames(QString::fromStdString(disk)) != QStringList{"out.wav"}) std::_Exit(7);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The writer's own rule for what takes the final name: a run that reached the end of its stream; a run stopped
// before its end only when the owner keeps what it wrote (a capture). Otherwise the file that had the name
// stays as it was, with nothing beside it.
TEST(FileWriter, OnlyACompleteRunTakesTheFinalName)
{
    const QString dir = Scratch("graph-writer-keep");
    const QString path = dir + "/out.bin";
    const QByteArray old("the file that had the name");
    enum Ending { Complete, Stopped, StoppedKept };
    const struct Case {
        const char* what;
        Ending ending;
        bool takesName;
    } cases[] = {
        {"complete", Complete, true},
        {"stopped before its end", Stopped, false},
        {"stopped, kept by its owner", StoppedKept, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(old) == old.size());
        }
        const bool stops = c.ending != Complete;
        // A stream the test stops long before its end (10 GB), or a short one.
        const SourceConfig cfg = BytePositionStream(stops ? 100000000 : 20);
        {
            ComPtr<IGraphBuilder> gb;
            ASSERT_EQ(CreateFilterGraph(&gb), S_OK);
            ComPtr<CTestSource> src(new CTestSource(cfg));
            ComPtr<CFileWriter> writer(new CFileWriter());
            ASSERT_EQ(writer->SetFileName(path, nullptr), S_OK);
            ASSERT_EQ(writer->SetMode(AM_FILE_OVERWRITE), S_OK);
            writer->SetKeepIncomplete(c.ending == StoppedKept);
            gb->AddFilter(src.Get(), "Source");
            gb->AddFilter(writer.Get(), "Writer");
            ComPtr<IPin> in;
            ASSERT_EQ(writer->FindPin("in", &in), S_OK);
            ASSERT_EQ(gb->Connect(src->Out(), in.Get()), S_OK);
            gb.As<IMediaFilter>()->SetSyncSource(nullptr);
            auto mc = gb.As<IMediaControl>();
            auto me = gb.As<IMediaEventEx>();
            ASSERT_EQ(mc->Run(), S_OK);
            if (stops) {
                ASSERT_TRUE(vokt::test::WaitUntil([&] { return writer->FileSize() >= 10000; }, std::chrono::minutes(2)));
            } else {
                long code = 0;
                LONG_PTR p1, p2;
                while (me->GetEvent(&code, &p1, &p2, 120000) == S_OK && code != EC_COMPLETE && code != EC_ERRORABORT) {
                }
                EXPECT_EQ(code, EC_COMPLETE);
            }
            mc->Stop();
            // Still the old file while the writer is held: the name changes only as the graph lets it go.
            EXPECT_EQ(ReadAll(path), old);
        }
        const QByteArray now = ReadAll(path);
        if (c.takesName) {
            EXPECT_NE(now, old);
            EXPECT_GE(now.size(), stops ? 10000 : 2000);
            EXPECT_EQ(uint8_t(now[1 * 100]), 1);
        } else {
            EXPECT_EQ(now, old);
        }
        EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"out.bin"});
    }
}

namespace {
// An input pin that pulls bytes itself, as a demultiplexer reading a file does.
class CPullSink : public CBaseFilter {
public:
    class Pin : public CBasePin {
    public:
        Pin(CPullSink* f, HRESULT* phr) : CBasePin("Pull pin", f, &f->m_lock, phr, "Input", PINDIR_INPUT) {}
        HRESULT CheckMediaType(const CMediaType* mt) override
        {
            return mt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
        }
        HRESULT CompleteConnect(IPin* pin) override
        {
            m_reader = ComPtr<IPin>(pin).As<IAsyncReader>();
            return m_reader ? S_OK : E_NOINTERFACE;
        }
        HRESULT BreakConnect() override
        {
            m_reader = nullptr;
            return S_OK;
        }
        HRESULT BeginFlush() override { return S_OK; }
        HRESULT EndFlush() override { return S_OK; }
        ComPtr<IAsyncReader> m_reader;
    };
    CPullSink() : CBaseFilter("Pull sink", nullptr, &m_lock, GUID_NULL)
    {
        HRESULT hr = S_OK;
        m_pin = new Pin(this, &hr);
    }
    ~CPullSink() override { delete m_pin; }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pin : nullptr; }
    CCritSec m_lock;
    Pin* m_pin;
};
} // namespace

TEST(AsyncFileSource, LoadsAFileAndServesRandomReads)
{
    const QString dir = Scratch("graph-async-source");
    const QString path = dir + "/data.bin";
    QByteArray bytes;
    for (int i = 0; i < 1000; ++i) bytes.append(char(i * 7));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    ComPtr<IBaseFilter> src;
    ASSERT_EQ(CoCreateInstance(CLSID_AsyncReader, src), S_OK);
    auto load = src.As<IFileSourceFilter>();
    ASSERT_TRUE(load);
    EXPECT_EQ(load->Load(dir + "/nope.bin", nullptr), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(load->Load(path, nullptr), S_OK);

    ComPtr<IGraphBuilder> gb;
    CreateFilterGraph(&gb);
    ComPtr<CPullSink> sink(new CPullSink());
    gb->AddFilter(src.Get(), path);
    gb->AddFilter(sink.Get(), "Demux");
    ComPtr<IPin> out;
    ASSERT_EQ(src->FindPin("Output", &out), S_OK);
    ASSERT_EQ(gb->ConnectDirect(out.Get(), sink->m_pin, nullptr), S_OK);
    CMediaType mt;
    out->ConnectionMediaType(&mt);
    EXPECT_EQ(mt.majortype, MEDIATYPE_Stream);

    IAsyncReader* reader = sink->m_pin->m_reader.Get();
    ASSERT_TRUE(reader);
    LONGLONG total = 0, available = 0;
    ASSERT_EQ(reader->Length(&total, &available), S_OK);
    EXPECT_EQ(total, 1000);
    EXPECT_EQ(available, 1000);
    BYTE buf[16];
    ASSERT_EQ(reader->SyncRead(500, 16, buf), S_OK);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(buf), 16), bytes.mid(500, 16));
    // Past the end: the bytes that exist, zeros after, and S_FALSE.
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(reader->SyncRead(995, 16, buf), S_FALSE);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(buf), 5), bytes.mid(995, 5));
    EXPECT_EQ(buf[5], 0);
    EXPECT_EQ(reader->SyncRead(-1, 4, buf), E_INVALIDARG);
}

// Notes the thread that presents the samples (the queue's own, when it has one).
class CThreadNotingSink : public CRecordingSink {
public:
    HRESULT DoRenderSample(IMediaSample* pSample) override
    {
        presenter = vokt::test::CurrentThreadId();
        return CRecordingSink::DoRenderSample(pSample);
    }
    std::atomic<pid_t> presenter{0};
};

TEST(OutputQueue, BatchesInOrderAndAFlushReleasesABlockedProducer)
{
    // A sink connected to a source's pin, driven by hand: the queue feeds the sink's input pin.
    SourceConfig cfg;
    cfg.buffers = 64;
    ComPtr<CTestSource> src(new CTestSource(cfg));
    ComPtr<CThreadNotingSink> sink(new CThreadNotingSink());
    ASSERT_EQ(src->Out()->Connect(sink->GetPin(0), nullptr), S_OK);
    IMemAllocator* alloc = src->Stream()->PeekAllocator();
    ASSERT_EQ(alloc->Commit(), S_OK);
    auto makeSample = [&](long n) {
        ComPtr<IMediaSample> s;
        EXPECT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
        LONGLONG a = n, b = n + 1;
        s->SetMediaTime(&a, &b);
        s->SetActualDataLength(4);
        return s;
    };

    ASSERT_EQ(sink->Pause(), S_OK);
    ASSERT_EQ(sink->Run(0), S_OK);
    {
        HRESULT hr = S_OK;
        COutputQueue q(sink->GetPin(0), &hr, FALSE, TRUE, 10, TRUE, 10);
        ASSERT_EQ(hr, S_OK);
        q.NewSegment(0, 1000, 1.0);
        for (long n = 0; n < 25; ++n) ASSERT_EQ(q.Receive(makeSample(n).Get()), S_OK);
        ASSERT_TRUE(sink->WaitForSamples(20, 5000));
        // Once the queue's thread waits with nothing timed, the last five stay where they are.
        ASSERT_NE(sink->presenter.load(), 0);
        EXPECT_TRUE(vokt::test::WaitUntilThreadRests(sink->presenter));
        EXPECT_EQ(sink->SampleCount(), 20u) << "an exact batch waits until it is full";
        q.EOS();
        ASSERT_TRUE(sink->WaitForEndOfStream(5000));
        auto samples = sink->Samples();
        ASSERT_EQ(samples.size(), 25u);
        for (long n = 0; n < 25; ++n) EXPECT_EQ(samples[size_t(n)].mediaStart, n);
        EXPECT_EQ(sink->Segments().size(), 1u);
    }

    // Paused, the sink holds the first sample: the queue fills to its bound and the producer blocks;
    // a flush from another thread releases it, and the queue goes away cleanly.
    ASSERT_EQ(sink->Stop(), S_OK);
    ASSERT_EQ(alloc->Commit(), S_OK);
    ASSERT_EQ(sink->Pause(), S_OK);
    {
        HRESULT hr = S_OK;
        COutputQueue q(sink->GetPin(0), &hr, FALSE, TRUE, 1, FALSE, 2);
        std::atomic<int> accepted{0};
        std::atomic<bool> released{false};
        std::atomic<pid_t> producerId{0};
        std::thread producer([&] {
            producerId = vokt::test::CurrentThreadId();
            for (long n = 0; n < 40; ++n) {
                ComPtr<IMediaSample> s = makeSample(n);
                if (q.Receive(s.Get()) != S_OK) break;
                ++accepted;
            }
            released = true;
        });
        ASSERT_TRUE(vokt::test::WaitUntil([&] { return producerId != 0; }));
        EXPECT_TRUE(vokt::test::WaitUntilThreadSleeps(producerId));
        EXPECT_FALSE(released) << "the producer waits on the full queue";
        EXPECT_LT(accepted, 40);
        q.BeginFlush();
        producer.join();
        EXPECT_TRUE(released);
        q.EndFlush();
    }
    sink->Stop();
    alloc->Decommit();
    src->Out()->Disconnect();
    sink->GetPin(0)->Disconnect();
}

TEST(OutputQueue, AProducerWaitingForRoomIsReleasedAndNothingStaleFollows)
{
    // The sink, paused, holds the thread's first delivery, so the queue fills and the producer waits for
    // room. Each way of ending that wait releases the producer with its answer; after a flush, nothing
    // queued (or already taken by the thread) before it reaches the sink.
    enum class End { Flush, Abort, DownstreamStops };
    struct Case {
        End end;
        const char* name;
    };
    for (const Case c : {Case{End::Flush, "flush"}, Case{End::Abort, "abort"},
                         Case{End::DownstreamStops, "downstream stops"}}) {
        SCOPED_TRACE(c.name);
        SourceConfig cfg;
        cfg.buffers = 64;
        ComPtr<CTestSource> src(new CTestSource(cfg));
        ComPtr<CRecordingSink> sink(new CRecordingSink());
        ASSERT_EQ(src->Out()->Connect(sink->GetPin(0), nullptr), S_OK);
        IMemAllocator* alloc = src->Stream()->PeekAllocator();
        ASSERT_EQ(alloc->Commit(), S_OK);
        // A stopped sink decommits the allocator: a producer may meet that before the queue's answer.
        auto makeSample = [&](long n, HRESULT* hr) {
            ComPtr<IMediaSample> s;
            *hr = alloc->GetBuffer(&s, nullptr, nullptr, 0);
            if (FAILED(*hr)) return ComPtr<IMediaSample>();
            LONGLONG a = n, b = n + 1;
            s->SetMediaTime(&a, &b);
            s->SetActualDataLength(4);
            return s;
        };
        ASSERT_EQ(sink->Pause(), S_OK);
        {
            HRESULT hr = S_OK;
            COutputQueue q(sink->GetPin(0), &hr, FALSE, TRUE, 1, FALSE, 2);
            ASSERT_EQ(hr, S_OK);
            std::atomic<int> accepted{0};
            std::atomic<bool> released{false};
            std::atomic<pid_t> producerId{0};
            HRESULT last = S_OK;
            std::thread producer([&] {
                producerId = vokt::test::CurrentThreadId();
                for (long n = 0; n < 40; ++n) {
                    ComPtr<IMediaSample> s = makeSample(n, &last);
                    if (!s) break;
                    last = q.Receive(s.Get());
                    if (last != S_OK) break;
                    ++accepted;
                }
                released = true;
            });
            EXPECT_TRUE(vokt::test::WaitUntil([&] { return producerId != 0; }));
            EXPECT_TRUE(vokt::test::WaitUntilThreadRests(producerId));
            ASSERT_FALSE(released) << "the producer waits on the full queue";
            switch (c.end) {
            case End::Flush:
                q.BeginFlush();
                break;
            case End::Abort:
                q.Abort();
                break;
            case End::DownstreamStops:
                sink->Stop();
                break;
            }
            producer.join();
            EXPECT_LT(accepted, 40);
            if (c.end == End::DownstreamStops) {
                EXPECT_TRUE(FAILED(last)) << std::hex << last;
            } else {
                EXPECT_EQ(last, S_FALSE);
            }
            if (c.end == End::Flush) {
                q.EndFlush();
                sink->Clear();
                ASSERT_EQ(sink->Run(0), S_OK);
                for (long n = 100; n < 105; ++n) {
                    HRESULT got = S_OK;
                    ComPtr<IMediaSample> s = makeSample(n, &got);
                    ASSERT_TRUE(s) << std::hex << got;
                    ASSERT_EQ(q.Receive(s.Get()), S_OK);
                }
                q.EOS();
                ASSERT_TRUE(sink->WaitForEndOfStream(5000));
                auto samples = sink->Samples();
                ASSERT_EQ(samples.size(), 5u) << "only what was queued after the flush";
                for (long n = 0; n < 5; ++n) EXPECT_EQ(samples[size_t(n)].mediaStart, 100 + n);
            }
            // Whatever the thread still delivers to a stopped sink fails at once, so the queue goes away.
            sink->Stop();
        }
        alloc->Decommit();
        src->Out()->Disconnect();
        sink->GetPin(0)->Disconnect();
    }
}
