// Fuzz target: the picture-type sniffers of H.264 (start codes and length prefixes of any size), MPEG-4 Part 2
// and MPEG-2 over any bytes; the 80-byte record read from any bytes and written back; and the reordering of
// records driven by the rest of the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mp4/MP4MetaSample.h"

namespace
{

void Require(bool ok)
{
    if (!ok)
        std::abort();
}

bool KnownType(int32_t t, int32_t highest) { return t == MP4_FRAME_UNKNOWN || (t >= 0 && t <= highest); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    const uint8_t *body = data + 1;
    const int32_t length = int32_t(size - 1 > size_t(INT32_MAX) ? INT32_MAX : size - 1);

    Require(KnownType(GetH264FrameType(body, length, mode & 7), 7));
    Require(KnownType(GetMpeg4FrameType(body, length), 3));
    Require(KnownType(GetMpeg2FrameType(body, length), 2));

    // Whatever bytes a record is read from, writing it and reading it again changes nothing.
    const MP4MetaSample s = DecodeMP4MetaSample({body, size_t(length)});
    uint8_t once[kMP4MetaSampleSize], twice[kMP4MetaSampleSize];
    EncodeMP4MetaSample(s, once);
    EncodeMP4MetaSample(DecodeMP4MetaSample(once), twice);
    Require(std::memcmp(once, twice, kMP4MetaSampleSize) == 0);

    // The bytes after the first record's worth drive the reordering: restart, insert, flush, end.
    CMP4MetaReorder reorder;
    CMP4MetaReorder::Queue queue;
    size_t p = kMP4MetaSampleSize + 1;
    while (p + 2 <= size) {
        const uint8_t op = data[p];
        const int64_t key = int8_t(data[p + 1]);
        p += 2;
        switch (op & 3) {
        case 0: reorder.Restart(key); break;
        case 1: {
            auto item = std::make_unique<MP4MetaItem>();
            item->sample.frameNumber = int16_t(key * 131 + op);
            item->syncPoint = op & 4;
            item->discontinuity = op & 8;
            if (!reorder.Insert(key, item))
                Require(item != nullptr);
            break;
        }
        case 2:
        case 3: {
            const size_t held = reorder.Held(), before = queue.size();
            if (op & 1)
                reorder.EndInto(queue);
            else
                reorder.FlushInto(queue);
            Require(reorder.Held() == 0);
            Require(queue.size() == before + held + (op & 1));
            // A group of more than one record is numbered on from its first, in key order.
            for (size_t i = before + 1; held > 1 && i < before + held; ++i)
                Require(queue[i]->sample.frameNumber == queue[i - 1]->sample.frameNumber + 1);
            if (op & 1)
                Require(queue.back()->end);
            break;
        }
        }
        if (queue.size() > 4096)
            queue.clear();
    }
    return 0;
}
