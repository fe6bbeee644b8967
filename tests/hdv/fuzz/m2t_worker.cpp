// Fuzz target: the demultiplexers over a small file held in memory. The first byte chooses the variant
// and a start position; the rest is the file, loaded, indexed and played into null sinks.
#include <sys/mman.h>
#include <unistd.h>

#include <QString>
#include <cstdint>

#include "hdv/M2TDemultiplexor.h"
#include "hdv/M2TDemultiplexor720.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/RecordingSink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const int fd = memfd_create("m2t_worker", 0);
    if (fd < 0) return 0;
    const uint8_t choice = data[0];
    if (write(fd, data + 1, size - 1) != ssize_t(size - 1)) {
        close(fd);
        return 0;
    }
    const QString path = QString("/proc/self/fd/%1").arg(fd);
    ComPtr<M2TDemultiplexor> demux(choice & 1 ? new M2TDemultiplexor720 : new M2TDemultiplexor);
    int32_t reason = -1;
    demux->Load(path, &reason);
    if (reason == 0) {
        ComPtr<IGraphBuilder> graph;
        CreateFilterGraph(&graph);
        graph.As<IMediaFilter>()->SetSyncSource(nullptr);
        graph->AddFilter(demux.Get(), "M2T Reader");
        std::vector<ComPtr<CRecordingSink>> sinks;
        for (int i = 0; i < 3; ++i) {
            HRESULT hr = S_OK;
            ComPtr<CRecordingSink> sink(new CRecordingSink(&hr));
            sink->SetCaptureBytes(0);
            graph->AddFilter(sink.Get(), QString("sink%1").arg(i));
            graph->ConnectDirect(demux->GetPin(i), sink->GetPin(0), nullptr);
            sinks.push_back(sink);
        }
        // Seeks and steps around a position the input chooses, then a play to the end.
        demux->SeekToPosition(int64_t(choice >> 1) * demux->FileSize() / 128, choice >> 4);
        demux->StepFrame(choice & 2);
        demux->StepGop(choice & 4);
        auto control = graph.As<IMediaControl>();
        control->Run();
        sinks[0]->WaitForEndOfStream(10000);
        control->Stop();
    }
    close(fd);
    return 0;
}
