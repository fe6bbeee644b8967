// Fuzz target: the DV metadata buffer's pack-table builder on arbitrary sample bytes and lengths, through
// a sample whose buffer is exactly the data (so a read past its end is caught) and through the queues.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dv/DVMetaBuffer.h"
#include "platform/graph/MediaSample.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first two bytes give the length the sample claims; the rest is its buffer.
    const long claimed = size >= 2 ? long(data[0]) << 10 | long(data[1]) << 2 : 0;
    const std::vector<uint8_t> bytes(data + std::min<size_t>(size, 2), data + size);

    const dv::DVPackTable table = BuildMetaPackTable(bytes);
    (void)table;

    CDVMetaBuffer buffer;
    buffer.Init();
    if (!bytes.empty()) {
        ComPtr<IMemAllocator> alloc(new CMemAllocator());
        ALLOCATOR_PROPERTIES req, actual;
        req.cBuffers = 1;
        req.cbBuffer = long(bytes.size());
        req.cbAlign = 1;
        if (SUCCEEDED(alloc->SetProperties(&req, &actual)) && SUCCEEDED(alloc->Commit())) {
            ComPtr<IMediaSample> sample;
            if (SUCCEEDED(alloc->GetBuffer(&sample, nullptr, nullptr, 0))) {
                BYTE* p = nullptr;
                sample->GetPointer(&p);
                std::memcpy(p, bytes.data(), bytes.size());
                sample->SetActualDataLength(std::min(claimed, sample->GetSize()));
                buffer.AddFrame(sample.Get(), claimed, uint8_t(claimed & 1));
            }
            sample = nullptr;
            alloc->Decommit();
        }
    }
    buffer.AddFrameBytes(bytes, 1, 0);
    while (auto e = buffer.TakeOldestEntry()) {
    }
    while (auto e = buffer.TakeOldestFrameNumber()) {
    }
    buffer.RemoveAll();
    buffer.AddFrameBytes(bytes, 2, 1);
    return 0;
}
