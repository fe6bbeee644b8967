// Fuzz target: frame processing over any sample bytes and length. The first byte chooses the options
// and the sample's length; the rest is laid into the sample again and again.
#include <cstdint>
#include <vector>

#include "capture/CaptureGraph.h"
#include "dv/DVFrameQueue.h"
#include "platform/graph/MediaSample.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const uint8_t options = data[0];
    static const long kLengths[] = {144000, 120000, 12000, 143999, 0, 80, 240000, 36000};
    const long length = kLengths[options & 7];
    std::vector<uint8_t> bytes(size_t(length) + 1);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = data[1 + i % (size - 1)];

    CDVFrameQueue queue;
    if (!queue.Create(8)) return 0;
    CCaptureGraph graph;
    graph.UseQueue(&queue);
    graph.SetSplitRule(1 + ((options >> 3) & 3), (options >> 5) & 1, 1);
    graph.SetUseCurrentDateTime(options & 0x40);
    graph.SetUseSplitter(true);
    graph.StartCapture();
    HRESULT hr = S_OK;
    CMediaSample sample("fuzz", nullptr, &hr, bytes.data(), long(bytes.size()));
    sample.SetActualDataLength(length);
    REFERENCE_TIME start = 0, stop = (options & 0x80) ? 0 : 400000;
    for (int i = 0; i < 3; ++i) {
        sample.SetTime(&start, &stop);
        graph.OnFrame(&sample);
        // The writer's side: take what was queued so the queue never fills.
        for (;;) {
            queue.StartReading();
            int32_t type = 0;
            uint8_t flag = 0;
            if (queue.PopTimeout(&type, &flag, 0) != 0) break;
            queue.Pop();
        }
        start += 400000;
        stop += 400000;
    }
    graph.StopCapture();
    return 0;
}
