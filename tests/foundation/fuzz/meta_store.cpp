// Fuzz target: the time-keyed store of program-stream metadata samples. The input is a run of
// commands: each gives a sample length and start time and adds a sample of that many bytes taken
// from the rest of the input, or looks a time up; what a find answers must be a record the store holds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/MetaStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CMetaStore store;
    size_t at = 0;
    while (at + 11 <= size) {
        const uint8_t op = data[at];
        uint16_t length = 0;
        std::memcpy(&length, data + at + 1, 2);
        int64_t time = 0;
        std::memcpy(&time, data + at + 3, 8);
        at += 11;
        if (op % 4 == 3) {
            const MetaStoreRecord* record = nullptr;
            // Keys compare unsigned: the answer starts before time + 0.1 ms in that order.
            if (store.FindRecord(time, &record) &&
                (!record || uint64_t(record->startTime) >= uint64_t(time) + 1000))
                std::abort();
            continue;
        }
        if (op == 0xFF) {
            store.Clear();
            continue;
        }
        // The sample: `length` bytes of the input from here, wrapping around.
        std::vector<uint8_t> sample(length);
        for (size_t i = 0; i < sample.size() && size > 0; ++i) sample[i] = data[(at + i) % size];
        store.AddRecord(sample.data(), sample.size(), time);
    }
    store.Count();
    return 0;
}
