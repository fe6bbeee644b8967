#pragma once
// The 32-byte DV format record that describes an interleaved DV stream (type-1 AVI 'strf', the
// FORMAT_DvInfo block): the AAUX source and control packs of both halves of the frame and the VAUX
// source and control packs, each as four little-endian pack data bytes, then 8 reserved bytes.
#include <array>
#include <cstdint>
#include <span>

namespace vokt::dv {

using DvInfoBytes = std::array<uint8_t, 32>;

// Builds the record from a whole frame; packs the frame lacks read as 0xFFFFFFFF.
DvInfoBytes MakeDvInfo(std::span<const uint8_t> frame);

// Frame facts of a 525/60 or 625/50 frame size (120000 or 144000 bytes).
struct DvFrameGeometry {
    bool valid = false;
    int width = 720;
    int height = 0;           // 480 or 576
    uint32_t scale = 0;       // frame duration = scale / rate seconds
    uint32_t rate = 0;
    int64_t frameDuration = 0; // in 100 ns
};
DvFrameGeometry GeometryOfFrameSize(size_t frameSize);
// Frame size of the system a format record names (its VAUX source pack, else the first AAUX source
// pack); 0 for a record shorter than 32 bytes.
size_t FrameSizeOfDvInfo(std::span<const uint8_t> info);

} // namespace vokt::dv
