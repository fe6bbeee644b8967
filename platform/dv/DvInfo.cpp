/*
 * Copies the source and control packs of a raw DV frame into a fixed 32-byte record, and derives
 * geometry, timing and frame size. MakeDvInfo first fills the pack fields with 0xFF, and the
 * searches write only on a match, so a pack that is not found keeps that filler. FrameSizeOfDvInfo
 * relies on the same filler to notice a missing VAUX source pack.
 */
#include "platform/dv/DvInfo.h"

#include <cstring>

#include "platform/dv/DvAudio.h"

namespace vokt::dv {

namespace {

// First pack with this identifier among the VAUX packs (blocks 3 to 5, 15 packs each) of any sequence.
bool FindVauxPack(std::span<const uint8_t> frame, int sequences, uint8_t id, uint8_t* out4)
{
    for (int s = 0; s < sequences; ++s)
        for (int b = 3; b <= 5; ++b)
            for (int k = 0; k < 15; ++k) {
                // Skips the 3-byte block header, then 5 bytes per pack (identifier and 4 data
                // bytes): k = 2 starts 13 bytes into the block.
                const size_t at = size_t(s) * kDifSequenceSize + size_t(b) * kDifBlockSize + 3 + 5 * size_t(k);
                if (frame[at] == id) {
                    std::memcpy(out4, &frame[at + 1], 4);
                    return true;
                }
            }
    return false;
}

bool FindAauxPack(std::span<const uint8_t> frame, int firstSeq, int endSeq, uint8_t id, uint8_t* out4)
{
    for (int s = firstSeq; s < endSeq; ++s)
        for (int k = 0; k < kAudioBlocksPerSequence; ++k) {
            const size_t at = AudioBlockOffset(s, k) + 3;
            if (frame[at] == id) {
                std::memcpy(out4, &frame[at + 1], 4);
                return true;
            }
        }
    return false;
}

} // namespace

DvInfoBytes MakeDvInfo(std::span<const uint8_t> frame)
{
    DvInfoBytes info;
    info.fill(0xFF);
    std::memset(info.data() + 24, 0, 8);
    const int seqs = SequenceCount(frame.size());
    if (seqs == 0) return info;
    const int half = seqs / 2;
    FindAauxPack(frame, 0, half, kPackAauxSource, &info[0]);
    FindAauxPack(frame, 0, half, kPackAauxSourceControl, &info[4]);
    FindAauxPack(frame, half, seqs, kPackAauxSource, &info[8]);
    FindAauxPack(frame, half, seqs, kPackAauxSourceControl, &info[12]);
    FindVauxPack(frame, seqs, 0x60, &info[16]);
    FindVauxPack(frame, seqs, 0x61, &info[20]);
    return info;
}

DvFrameGeometry GeometryOfFrameSize(size_t frameSize)
{
    DvFrameGeometry g;
    if (frameSize == kFrameSize625) {
        g = {true, 720, 576, 1, 25, 400000};
    } else if (frameSize == kFrameSize525) {
        // 1001/30000 s is 333666.67 units of 100 ns, rounded to 333667.
        g = {true, 720, 480, 1001, 30000, 333667};
    }
    return g;
}

size_t FrameSizeOfDvInfo(std::span<const uint8_t> info)
{
    if (info.size() < 32) return 0;
    // Byte 18 is the third data byte of the VAUX source pack, byte 2 that of the first AAUX one.
    // If both are 0xFF, bit 0x20 is set and the 625-line size results.
    const uint8_t sys = info[18] != 0xFF ? info[18] : info[2];
    return (sys & 0x20) ? kFrameSize625 : kFrameSize525;
}

} // namespace vokt::dv
