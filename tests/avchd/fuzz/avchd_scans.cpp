// Opening scans, the program tables, group location, the Meta record builder and the panel's sample reader on arbitrary
// bytes. The input, repeated up to the smallest clip size, is the clip; it is also cut into access
// units for the record builder and read as a Meta sample.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "avchd/AVCClipIndex.h"
#include "avchd/AVCMetaBuilder.h"
#include "avchd/AVCMetaRecords.h"
#include "avchd/AVCPackets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    if (size > 0) {
        std::vector<uint8_t> clip;
        clip.reserve(size_t(kAVCSmallestFile) + size);
        while (clip.size() < size_t(kAVCSmallestFile) + 1024) clip.insert(clip.end(), bytes.begin(), bytes.end());
        CAVCMemorySource source(std::move(clip));
        CAVCClipScanner scanner(source);
        AVCClipIndex ix;
        if (scanner.Load(ix) == AVCLOAD_OK) {
            AVCGopLocation where;
            for (int64_t at : {int64_t(0), ix.dataSize / 3, ix.dataSize / 2 + 7, ix.dataSize - 1, ix.dataSize + 5})
                scanner.LocateGop(ix, at, where);
            scanner.CountGopFrames(ix, ix.dataSize / 2);
        }
    }

    // The program tables: the input as transport packets.
    AVCStreamPids pids;
    for (size_t at = 0; at + kTsPacketSize <= size; at += kTsPacketSize) ReadProgramTables(data + at, pids);

    // Access units: the input cut at every byte 0xE7 (at least one unit, the whole input).
    CAVCMetaBuilder builder;
    builder.Reset(0);
    AVCMetaTiming timing;
    MdpmTagTable table;
    const CAVCMetaBuilder::Sink sink = [&](const uint8_t* record, size_t length, REFERENCE_TIME, bool) {
        AVCMetaSampleView view;
        ReadAVCMetaSample(std::span<const uint8_t>(record, length), view, table);
    };
    size_t from = 0;
    int64_t pts = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != 0xE7) continue;
        builder.BuildMetaSample(bytes.subspan(from, i - from), uint64_t(pts), pts, int64_t(from), timing, sink);
        pts += 3600 - 7200 * int64_t(i % 3 == 0);
        from = i + 1;
    }
    builder.FlushMeta(timing, sink);

    AVCMetaSampleView view;
    ReadAVCMetaSample(bytes, view, table);
    AVCVauxSampleView vaux;
    ReadAVCVauxSample(bytes, vaux, table);
    AccessUnitPictureType(bytes);
    SpsTiming timing2;
    ParseSpsTiming(bytes, timing2);
    AVCAudioFormat audio;
    ReadAudioHeader(bytes, audio);
    return 0;
}
