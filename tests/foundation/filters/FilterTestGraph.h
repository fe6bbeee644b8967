#pragma once
// A clockless graph for the shared filters' tests: a numbered test source, the filter under test and a
// recording sink, run until the sink has seen the end of the stream.
#include <gtest/gtest.h>

#include "platform/graph/FilterGraph.h"
#include "platform/graph/RecordingSink.h"
#include "tests/platform/graph/GraphTestFilters.h"

namespace filtertest {

inline IPin* PinOf(IBaseFilter* f, PIN_DIRECTION dir)
{
    ComPtr<IEnumPins> e;
    f->EnumPins(&e);
    ComPtr<IPin> p;
    ULONG got = 0;
    while (e->Next(1, &p, &got) == S_OK && got == 1) {
        PIN_DIRECTION d;
        p->QueryDirection(&d);
        if (d == dir) return p.Get(); // pins live as long as their filter
    }
    return nullptr;
}

struct TestGraph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;

    TestGraph()
    {
        CreateFilterGraph(&graph);
        control = graph.As<IMediaControl>();
        events = graph.As<IMediaEventEx>();
        graph.As<IMediaFilter>()->SetSyncSource(nullptr);
    }
    ~TestGraph()
    {
        if (control) control->Stop();
    }
    void Add(IBaseFilter* f, const char* name) { ASSERT_EQ(graph->AddFilter(f, name), S_OK); }
    HRESULT Connect(IBaseFilter* from, IBaseFilter* to)
    {
        return graph->ConnectDirect(PinOf(from, PINDIR_OUTPUT), PinOf(to, PINDIR_INPUT), nullptr);
    }
    // Runs until EC_COMPLETE (true) or an error abort / time-out (false).
    bool RunToCompletion(long ms = 10000)
    {
        if (FAILED(control->Run())) return false;
        long code = 0;
        LONG_PTR p1, p2;
        while (events->GetEvent(&code, &p1, &p2, ms) == S_OK) {
            events->FreeEventParams(code, p1, p2);
            if (code == EC_COMPLETE) return true;
            if (code == EC_ERRORABORT) return false;
        }
        return false;
    }
};

inline ComPtr<CRecordingSink> MakeSink()
{
    HRESULT hr = S_OK;
    return ComPtr<CRecordingSink>(new CRecordingSink(&hr));
}

} // namespace filtertest
