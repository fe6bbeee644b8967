// Fuzz target: the jobs' camera data. The first byte chooses the variant; the rest is a run of samples,
// each a length byte and that many bytes: the overlay's decoding of each (DecodeAux, DecodeAux720) and
// the metadata store's records (AddRecord, AddRecord720) looked up by time as the layer does.
#include <cstdint>
#include <vector>

#include "hdv/M2TAlphaTrans.h"
#include "hdv/M2TMetaStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const bool is720 = data[0] & 1;
    hdv::AlphaSampleState state;
    {
        CM2TMetaStore store;
        REFERENCE_TIME t = 0;
        for (size_t at = 1; at < size;) {
            // A length byte of 0xFF stands for a sample running to the end of the input.
            const size_t n = data[at] == 0xFF ? size - at - 1 : std::min<size_t>(data[at], size - at - 1);
            ++at;
            std::vector<uint8_t> sample(data + at, data + at + n);
            std::vector<uint8_t> copy = sample;
            if (is720) {
                hdv::DecodeAux720(copy, state);
                store.AddRecord720(sample.data(), sample.size(), t);
            } else {
                hdv::DecodeAux(copy, state);
                hdv::DecodeSelectedList(copy, state);
                store.AddRecord(sample.data(), sample.size(), t);
            }
            const M2TMetaRecord* record = nullptr;
            if ((n & 3) == 0) store.FindRecord(t - 333666, &record);
            t += 333666;
            at += n;
        }
        const M2TMetaRecord* record = nullptr;
        store.FindRecord(t, &record);
    } // the teardown frees what is left
    return 0;
}
