#pragma once
// H.264 sequence parameter sets: the fields up to the coded picture size.
#include <cstdint>
#include <span>

#include "foundation/BitReader.h"

// NAL unit types the stream readers look for.
constexpr int kNalSliceNonIdr = 1, kNalSliceIdr = 5, kNalSei = 6, kNalSps = 7, kNalPps = 8, kNalAud = 9;

// Loop counts taken from a stream are never trusted beyond this.
constexpr int kMaxStreamLoopCount = 255;

struct SpsFields {
    int profile_idc = 0;
    int constraint_flags = 0; // the byte after profile_idc: constraint_set0..5 and reserved bits
    int level_idc = 0;
    int chroma_format_idc = 1;
    int pic_width_in_mbs_minus1 = 0;
    int pic_height_in_map_units_minus1 = 0;
    int frame_mbs_only_flag = 1;
    // Cropping offsets as coded, in crop units (ReadSpsCropping).
    int crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;

    int Width() const { return 16 * (pic_width_in_mbs_minus1 + 1); }
    // Coded height: cropping is not applied, so 1080-line video reports 1088.
    int Height() const { return 16 * (pic_height_in_map_units_minus1 + 1) * (2 - frame_mbs_only_flag); }
    // The picture shown: the coded size less the cropping. A cropping that leaves nothing is ignored.
    int DisplayWidth() const;
    int DisplayHeight() const;
};

// Reads an SPS from profile_idc through frame_mbs_only_flag. False when the set runs past its
// data or holds a count or size no valid set has.
bool ReadSpsThroughFrameMbsOnly(BitReader& r, SpsFields& sps);
// Reads on from there through the frame cropping offsets. False when the set runs past its data.
bool ReadSpsCropping(BitReader& r, SpsFields& sps);

// nal: a whole NAL unit as stored, starting with 00 00 00 01 and the header byte of type 7.
// On false width and height are 0; profile and level are set only on success.
bool ParseSpsPictureSize(std::span<const uint8_t> nal, int& profile, int& level, int& width, int& height);

// The displayed size of the same SPS (1080 for 1080-line video coded as 1088). False, with width and
// height 0, as for ParseSpsPictureSize or when the set ends before its cropping.
bool ParseSpsDisplaySize(std::span<const uint8_t> nal, int& width, int& height);
