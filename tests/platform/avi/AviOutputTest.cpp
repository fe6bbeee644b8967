// AVI outputs that never lie: a killed or failed conversion graph leaves the old file (or none) under
// the output name, the AVI writer's file sink names its file only when told the file is complete, and a
// failure while the multiplexer finishes the file at Stop reaches the graph as an error.
#include <QElapsedTimer>
#include <QFile>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Event.h"
#include "platform/avi/AviWriter.h"
#include "platform/avi/ByteSink.h"
#include "tests/common/SmallDisk.h"
#include "tests/common/TestSupport.h"
#include "tests/platform/avi/AviGraphUtil.h"
#include "tests/platform/avi/AviTestUtil.h"

using namespace vokt;
using namespace vokt::test;

namespace {

QByteArray FileBytes(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<absent>");
}

bool PutFile(const std::string& path, const QByteArray& bytes)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

// Kill -9 at any moment of a conversion to AVI, again and again: the output name holds the old file or
// the complete new one.
TEST(AviOutput, AKillAtAnyMomentLeavesTheOldOrTheWholeFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = ScratchDir("avi_output_kill");
    const std::string raw = Media("dv625.dv"), out = dir + "/out.avi";
    QElapsedTimer t;
    t.start();
    ASSERT_EQ(ConvertRawToType1(raw, out, std::string(139, '*')), S_OK);
    const int64_t onceUs = std::max<int64_t>(t.nsecsElapsed() / 1000, 1000);
    const QByteArray whole = FileBytes(out);
    ASSERT_EQ(ConvertRawToType1(raw, out, std::string(139, '*')), S_OK);
    ASSERT_EQ(FileBytes(out), whole) << "the writer is deterministic";
    ASSERT_EQ(FfprobePacketCounts(out).at(0), 100);
    const QByteArray old(300000, 'o');
    ASSERT_TRUE(PutFile(out, old));
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        EXPECT_EXIT(
            {
                KillSelfAfter(std::chrono::microseconds(onceUs * round / kRounds * 2));
                for (;;) ConvertRawToType1(raw, out, std::string(139, '*'));
            },
            ::testing::KilledBySignal(SIGKILL), "");
        const QByteArray now = FileBytes(out);
        EXPECT_TRUE(now == old || now == whole) << "round " << round << ": " << now.size() << " bytes";
        EXPECT_EQ(VisibleNames(QString::fromStdString(dir)), QStringList{"out.avi"});
    }
}

// A full disk: the graph ends with an error and the file that had the name is whole.
TEST(AviOutput, AFullDiskKeepsTheOldFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string disk = ScratchDir("avi_output_full") + "/disk";
    const std::string raw = Media("dv625.dv");
    EXPECT_EXIT(
        {
            const SmallDisk kind = MakeSmallDisk(disk, 2 * 1024 * 1024);
            if (kind == SmallDisk::None) std::_Exit(0);
            const std::string out = disk + "/out.avi";
            const QByteArray old(500000, 'o');
            if (!PutFile(out, old)) std::_Exit(2);
            if (ConvertRawToType1(raw, out, "") != E_FAIL) std::_Exit(3); // 14 MB do not fit
            if (FileBytes(out) != old) std::_Exit(4);
            if (VisibleNames(QString::fromStdString(disk)) != QStringList{"out.avi"}) std::_Exit(5);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The AVI writer's file sink: the path changes at Commit, and only after a complete, successful write.
TEST(AviOutput, FileSinkNamesOnlyACompleteFile)
{
    const std::string dir = ScratchDir("avi_output_sink");
    const std::string path = dir + "/w.avi";
    const QByteArray old("old avi");
    const auto frames = ReadDvFrames(Media("dv625.dv"));
    ASSERT_FALSE(frames.empty());
    enum class End { Commit, Destroy, FailedWrite };
    for (const End end : {End::Destroy, End::FailedWrite, End::Commit}) {
        ASSERT_TRUE(PutFile(path, old));
        {
            avi::FileByteSink sink;
            ASSERT_TRUE(sink.Open(QString::fromStdString(path)));
            avi::AviWriter w(sink);
            avi::AviStreamInfo info;
            info.type = avi::kFccIavs;
            info.handler = avi::kFccDvsd;
            info.width = 720;
            info.height = 576;
            info.format.assign(32, 0);
            w.AddStream(info);
            ASSERT_TRUE(w.Start());
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.WriteChunk(0, frames[0].data(), uint32_t(frames[0].size())));
            ASSERT_TRUE(w.Finish());
            EXPECT_EQ(FileBytes(path), old);
            if (end == End::FailedWrite) {
                // A write far past what any file system takes fails: the file is not named.
                uint8_t b = 0;
                EXPECT_FALSE(sink.WriteAt(uint64_t(1) << 62, &b, 1));
                EXPECT_FALSE(sink.Commit());
            } else if (end == End::Commit) {
                ASSERT_TRUE(sink.Commit()) << sink.LastError();
            }
        }
        if (end == End::Commit) {
            const auto counts = FfprobePacketCounts(path);
            ASSERT_FALSE(counts.empty());
            EXPECT_EQ(counts[0], 3);
        } else {
            EXPECT_EQ(FileBytes(path), old);
        }
        EXPECT_EQ(VisibleNames(QString::fromStdString(dir)), QStringList{"w.avi"});
    }
}

namespace {

// A raw DV source that delivers a few frames and then holds its stream open, without ending it, until
// it is stopped: at Stop the multiplexer has a whole file still to finish, and no streaming in between.
class CHeldDvSource : public CSource {
public:
    class Stream : public CSourceStream {
    public:
        Stream(HRESULT* phr, CHeldDvSource* parent, CMediaType type)
            : CSourceStream("held DV stream", phr, parent, "Output"), m_src(parent), m_type(std::move(type))
        {
        }
        HRESULT GetMediaType(CMediaType* pmt) override
        {
            *pmt = m_type;
            return S_OK;
        }
        HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* prop) override
        {
            prop->cBuffers = std::max(prop->cBuffers, 2L);
            prop->cbBuffer = std::max(prop->cbBuffer, long(m_src->m_frames[0].size()));
            ALLOCATOR_PROPERTIES actual;
            return alloc->SetProperties(prop, &actual);
        }
        HRESULT OnThreadStartPlay() override
        {
            m_next = 0;
            return S_OK;
        }
        HRESULT FillBuffer(IMediaSample* sample) override
        {
            if (m_next >= m_src->m_frames.size()) {
                m_src->m_held.Set();
                m_src->m_release.Wait();
                return S_FALSE;
            }
            const auto& frame = m_src->m_frames[m_next];
            BYTE* p = nullptr;
            sample->GetPointer(&p);
            std::copy(frame.begin(), frame.end(), p);
            sample->SetActualDataLength(long(frame.size()));
            REFERENCE_TIME start = REFERENCE_TIME(m_next) * 400000, stop = start + 400000;
            sample->SetTime(&start, &stop);
            sample->SetSyncPoint(TRUE);
            ++m_next;
            return S_OK;
        }

    private:
        CHeldDvSource* m_src;
        CMediaType m_type;
        size_t m_next = 0;
    };

    explicit CHeldDvSource(std::vector<std::vector<uint8_t>> frames)
        : CSource("held DV source", nullptr, GUID_NULL, nullptr), m_frames(std::move(frames))
    {
        HRESULT hr = S_OK;
        new Stream(&hr, this, dv::DvInterleavedMediaType(dv::MakeDvInfo(m_frames[0]))); // owned by the base
    }
    HRESULT Stop() override
    {
        m_release.Set();
        return CSource::Stop();
    }

    std::vector<std::vector<uint8_t>> m_frames;
    CEvent m_held{true}, m_release{true};
};

// A byte-stream sink that keeps what it is given and, once stopped, fails every write: the writes that
// finish the file at Stop, as a disk that filled up just then would.
class CFinishFailSink : public CBaseFilter {
public:
    class Pin : public CRenderedInputPin, public IStream {
    public:
        Pin(CFinishFailSink* f, HRESULT* phr) : CRenderedInputPin("Finish-fail pin", f, &f->m_lock, phr, "in"), m_f(f) {}
        HRESULT CheckMediaType(const CMediaType* mt) override
        {
            return mt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
        }
        HRESULT Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
        HRESULT Write(const void*, ULONG cb, ULONG* written) override
        {
            if (written) *written = 0;
            if (m_f->m_stopped) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
            m_f->m_bytes += cb;
            if (written) *written = cb;
            return S_OK;
        }
        HRESULT Seek(LONGLONG move, DWORD, ULONGLONG* now) override
        {
            if (now) *now = ULONGLONG(move);
            return S_OK;
        }
        HRESULT Commit(DWORD) override { return S_OK; }

    private:
        CFinishFailSink* m_f;
    };

    CFinishFailSink() : CBaseFilter("Finish-fail sink", nullptr, &m_lock, GUID_NULL)
    {
        HRESULT hr = S_OK;
        m_pin = std::make_unique<Pin>(this, &hr);
    }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pin.get() : nullptr; }
    HRESULT Stop() override
    {
        m_stopped = m_State != State_Stopped;
        return CBaseFilter::Stop();
    }

    CCritSec m_lock;
    std::unique_ptr<Pin> m_pin;
    std::atomic<bool> m_stopped{false};
    std::atomic<uint64_t> m_bytes{0};
};

} // namespace

TEST(AviOutput, AFailureWhileFinishingAtStopIsAnError)
{
    AviTestGraph g;
    auto frames = ReadDvFrames(Media("dv625.dv"));
    frames.resize(5);
    ComPtr<CHeldDvSource> src(new CHeldDvSource(frames));
    g.graph->AddFilter(src.Get(), "Held DV Source");
    auto mux = g.Add(CLSID_AviDest, "AVI Mux");
    ComPtr<CFinishFailSink> sink(new CFinishFailSink());
    g.graph->AddFilter(sink.Get(), "Sink");
    ASSERT_EQ(g.Connect(src.Get(), mux.Get()), S_OK);
    ASSERT_EQ(g.Connect(mux.Get(), sink.Get()), S_OK);
    auto control = g.graph.As<IMediaControl>();
    auto events = g.graph.As<IMediaEventEx>();
    ASSERT_EQ(control->Run(), S_OK);
    // Five frames stay in the writer's buffer: the whole file is written at Stop, and fails.
    ASSERT_TRUE(src->m_held.Wait(20000)) << "the frames were taken";
    control->Stop();
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    bool aborted = false;
    while (events->GetEvent(&code, &p1, &p2, 200) == S_OK) {
        if (code == EC_ERRORABORT) {
            aborted = true;
            EXPECT_EQ(HRESULT(p1), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
        }
        events->FreeEventParams(code, p1, p2);
    }
    EXPECT_TRUE(aborted) << "the unfinished file must not pass for a finished one";
}
