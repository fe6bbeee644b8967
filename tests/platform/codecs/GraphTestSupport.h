/*
 * Lets a codec test build a filter graph, run it and look at what arrived. A test creates filters
 * by class, adds them to the graph, joins them pin to pin and then runs until the graph reports
 * completion or an abort. The sink counts samples and bytes on the streaming thread while the test
 * reads them from its own, so its state is guarded by a mutex.
 */
#pragma once
// Graph helpers shared by the codec tests: build, run to the end without a clock, collect frames.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <map>
#include <mutex>

#include "platform/codecs/CodecIds.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/RecordingSink.h"
#include "tests/platform/codecs/FileStreamSource.h"

namespace vokt::test
{

// A recording sink that also keeps the whole bytes of chosen frames (by arrival number).
class CFrameKeeperSink : public CRecordingSink
{
public:
    explicit CFrameKeeperSink(std::vector<size_t> keep = {}) : m_keep(std::move(keep)) { SetCaptureBytes(0); }
    // Arrival numbers start at 0, so a keep list of {1} stores the second sample. The lock covers
    // the sink's own counters and copies, and is released before the base class handles the
    // sample.
    HRESULT DoRenderSample(IMediaSample *s) override
    {
        {
            std::lock_guard lk(m_keepLock);
            size_t n = m_count++;
            long len = s->GetActualDataLength();
            m_bytes += len;
            if (std::find(m_keep.begin(), m_keep.end(), n) != m_keep.end()) {
                BYTE *p = nullptr;
                s->GetPointer(&p);
                m_kept[n].assign(p, p + len);
            }
        }
        return CRecordingSink::DoRenderSample(s);
    }
    // Returns a copy, so the result stays valid while more samples arrive. It is empty for a frame
    // that was not chosen or has not arrived.
    std::vector<uint8_t> Kept(size_t n) const
    {
        std::lock_guard lk(m_keepLock);
        auto it = m_kept.find(n);
        return it == m_kept.end() ? std::vector<uint8_t>() : it->second;
    }
    int64_t TotalBytes() const
    {
        std::lock_guard lk(m_keepLock);
        return m_bytes;
    }

private:
    mutable std::mutex m_keepLock;
    std::vector<size_t> m_keep;
    std::map<size_t, std::vector<uint8_t>> m_kept;
    size_t m_count = 0;
    int64_t m_bytes = 0;
};

struct TestGraph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;
    ComPtr<IMediaSeeking> seeking;

    TestGraph()
    {
        EXPECT_EQ(CreateFilterGraph(&graph), S_OK);
        control = graph.As<IMediaControl>();
        events = graph.As<IMediaEventEx>();
        seeking = graph.As<IMediaSeeking>();
    }
    // Runs before the interface members are released, so the graph is stopped while they still
    // hold it. Tests therefore need not stop it themselves, even when an assertion ends them
    // early.
    ~TestGraph()
    {
        if (control)
            control->Stop();
    }
    // No clock: the graph runs as fast as the filters allow.
    void NoClock()
    {
        auto mf = graph.As<IMediaFilter>();
        ASSERT_TRUE(mf);
        mf->SetSyncSource(nullptr);
    }
    // The index counts pins of the wanted direction only, as seen grows just when the direction
    // matches. Null when there are too few.
    ComPtr<IPin> Pin(IBaseFilter *f, PIN_DIRECTION dir, int index = 0)
    {
        ComPtr<IEnumPins> e;
        f->EnumPins(&e);
        ComPtr<IPin> p;
        ULONG got = 0;
        int seen = 0;
        while (e && e->Next(1, &p, &got) == S_OK) {
            PIN_DIRECTION d;
            p->QueryDirection(&d);
            if (d == dir && seen++ == index)
                return p;
        }
        return nullptr;
    }
    // Joins the first output of a to the first input of b with no filter put in between. Without a
    // type, the pins agree on one themselves.
    HRESULT Direct(IBaseFilter *a, IBaseFilter *b, const CMediaType *mt = nullptr)
    {
        return graph->ConnectDirect(Pin(a, PINDIR_OUTPUT).Get(), Pin(b, PINDIR_INPUT).Get(), mt);
    }
    // Events until EC_COMPLETE (or an abort); the codes seen, in order.
    std::vector<long> RunToCompletion(int timeoutMs = 60000)
    {
        std::vector<long> codes;
        EXPECT_TRUE(SUCCEEDED(control->Run()));
        QElapsedTimer t;
        t.start();
        // Running out of time is not reported as a failure: the codes then simply lack a final
        // one, so a test that cares must look at them or at the sink.
        while (t.elapsed() < timeoutMs) {
            long code = 0;
            LONG_PTR p1 = 0, p2 = 0;
            if (events->GetEvent(&code, &p1, &p2, 50) == S_OK) {
                events->FreeEventParams(code, p1, p2);
                codes.push_back(code);
                if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT)
                    break;
            }
            // Events for this thread are handled between waits of at most 50 ms, so that work
            // queued to it is not held up while the graph runs.
            QCoreApplication::processEvents();
        }
        return codes;
    }
};

inline ComPtr<IBaseFilter> Create(REFCLSID clsid)
{
    ComPtr<IBaseFilter> f;
    // A failure is recorded but does not end the test, so the caller goes on with whatever f
    // holds.
    EXPECT_EQ(CoCreateInstance(clsid, f), S_OK) << clsid.ToStdString();
    return f;
}

// A pattern type: the major type and subtype, anything else free.
inline CMediaType Pattern(const GUID &major, const GUID &subtype, const GUID &format = GUID_NULL)
{
    CMediaType mt(major);
    mt.subtype = subtype;
    mt.formattype = format;
    return mt;
}

} // namespace vokt::test
