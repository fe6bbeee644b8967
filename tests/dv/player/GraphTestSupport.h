#pragma once
// Small graphs for the DV filter tests: a source's pins into recording sinks, run without a clock.
#include <gtest/gtest.h>

#include "platform/graph/FilterGraph.h"
#include "platform/graph/RecordingSink.h"

namespace dvplayertest {

struct SinkGraph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;

    SinkGraph()
    {
        CreateFilterGraph(&graph);
        control = graph.As<IMediaControl>();
        // No pacing: samples are presented as they come.
        graph.As<IMediaFilter>()->SetSyncSource(nullptr);
    }
    ~SinkGraph()
    {
        if (control) control->Stop();
    }
    void Add(IBaseFilter* f, const char* name) { ASSERT_EQ(graph->AddFilter(f, name), S_OK); }
    // A recording sink keeping whole samples of up to `capture` bytes, connected to the output pin.
    ComPtr<CRecordingSink> Sink(IPin* out, const char* name, size_t capture = 64)
    {
        HRESULT hr = S_OK;
        ComPtr<CRecordingSink> sink(new CRecordingSink(&hr));
        sink->SetCaptureBytes(capture);
        EXPECT_EQ(graph->AddFilter(sink.Get(), name), S_OK);
        ComPtr<IPin> in;
        ComPtr<IEnumPins> e;
        sink->EnumPins(&e);
        ULONG got = 0;
        e->Next(1, &in, &got);
        EXPECT_EQ(graph->ConnectDirect(out, in.Get(), nullptr), S_OK) << name;
        return sink;
    }
};

} // namespace dvplayertest
