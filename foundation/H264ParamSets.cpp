/*
 * Walks the bits of an H.264 sequence parameter set in coded order and works out the coded and the
 * displayed picture size. Many fields vary in length, so even those of no interest are read to
 * reach the next one. Both parsing entry points check the start code and NAL type, then run one
 * BitReader through ReadSpsThroughFrameMbsOnly. The display size goes on with ReadSpsCropping on
 * the same reader, which must stand exactly where the first step left it. Sizes are handed out
 * only after the reads succeed.
 */
#include "foundation/H264ParamSets.h"

namespace {

// Profiles whose SPS carries chroma format, bit depths and scaling matrices.
constexpr int kHighProfiles[] = {44, 83, 86, 100, 110, 122, 244};

bool IsHighProfile(int profile)
{
    for (int p : kHighProfiles)
        if (p == profile) return true;
    return false;
}

// Moves the reader past one scaling list without keeping it. Each value is coded as a difference
// from the one before, and once next becomes 0 the rest of the list takes no bits, so the values
// must be followed to know how many differences to read.
void SkipScalingList(BitReader& r, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            const int delta = BitReader::ReadSE(r);
            // The sum is 64-bit so that an extreme delta cannot overflow it. With last 8, a delta
            // of -8 gives 0 and ends the coded values; -300 gives -36, which the next line raises
            // to 220.
            next = static_cast<int>((int64_t{last} + delta + 256) % 256);
            if (next < 0) next += 256;
            if (j == 0 && next == 0) return;
        }
        if (next != 0) last = next;
        if (r.overrun) return;
    }
}

} // namespace

bool ReadSpsThroughFrameMbsOnly(BitReader& r, SpsFields& sps)
{
    sps.profile_idc = static_cast<int>(BitReader::ReadBits(8, r));
    sps.constraint_flags = static_cast<int>(BitReader::ReadBits(8, r));
    sps.level_idc = static_cast<int>(BitReader::ReadBits(8, r));
    BitReader::ReadUE(r); // seq_parameter_set_id
    // Other profiles do not code this field and are 4:2:0; the crop units depend on it.
    sps.chroma_format_idc = 1;
    if (IsHighProfile(sps.profile_idc)) {
        sps.chroma_format_idc = BitReader::ReadUE(r);
        if (sps.chroma_format_idc == 3) BitReader::ReadBits(1, r); // separate_colour_plane_flag
        BitReader::ReadUE(r);                                      // bit_depth_luma_minus8
        BitReader::ReadUE(r);                                      // bit_depth_chroma_minus8
        BitReader::ReadBits(1, r);                                 // qpprime_y_zero_transform_bypass_flag
        if (BitReader::ReadBits(1, r)) {                           // seq_scaling_matrix_present_flag
            // The first six lists have 16 entries, the others 64; 4:4:4 has six of the large ones
            // instead of two.
            const int lists = sps.chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < lists && !r.overrun; ++i)
                if (BitReader::ReadBits(1, r)) SkipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    BitReader::ReadUE(r); // log2_max_frame_num_minus4
    const int pocType = BitReader::ReadUE(r);
    if (pocType == 0) {
        BitReader::ReadUE(r); // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        BitReader::ReadBits(1, r); // delta_pic_order_always_zero_flag
        BitReader::ReadSE(r);      // offset_for_non_ref_pic
        BitReader::ReadSE(r);      // offset_for_top_to_bottom_field
        const int cycle = BitReader::ReadUE(r);
        if (cycle > kMaxStreamLoopCount) return false;
        for (int i = 0; i < cycle && !r.overrun; ++i) BitReader::ReadSE(r);
    }
    BitReader::ReadUE(r);      // max_num_ref_frames
    BitReader::ReadBits(1, r); // gaps_in_frame_num_value_allowed_flag
    sps.pic_width_in_mbs_minus1 = BitReader::ReadUE(r);
    sps.pic_height_in_map_units_minus1 = BitReader::ReadUE(r);
    sps.frame_mbs_only_flag = static_cast<int>(BitReader::ReadBits(1, r));
    if (r.overrun) return false;
    // Sizes beyond 65,536 macroblocks a side cannot be real and would overflow the pixel count.
    return sps.pic_width_in_mbs_minus1 < 65536 && sps.pic_height_in_map_units_minus1 < 65536;
}

bool ReadSpsCropping(BitReader& r, SpsFields& sps)
{
    if (!sps.frame_mbs_only_flag) BitReader::ReadBits(1, r); // mb_adaptive_frame_field_flag
    BitReader::ReadBits(1, r);                               // direct_8x8_inference_flag
    // Zeroed first, so a set without the cropping flag shows its whole coded size.
    sps.crop_left = sps.crop_right = sps.crop_top = sps.crop_bottom = 0;
    if (BitReader::ReadBits(1, r)) {
        sps.crop_left = BitReader::ReadUE(r);
        sps.crop_right = BitReader::ReadUE(r);
        sps.crop_top = BitReader::ReadUE(r);
        sps.crop_bottom = BitReader::ReadUE(r);
    }
    return !r.overrun;
}

namespace {

// Crop units: chroma samples across for 4:2:0 and 4:2:2, rows of chroma (and of fields) down.
int CropUnitX(const SpsFields& s)
{
    return s.chroma_format_idc == 1 || s.chroma_format_idc == 2 ? 2 : 1;
}

int CropUnitY(const SpsFields& s)
{
    // Field coding doubles the unit. For 4:2:0 frames it is 2 rows, so crop_bottom 4 cuts 8 and
    // 1088 becomes 1080; with frame_mbs_only_flag 0 it is 4 rows, and crop_bottom 2 does the same.
    return (s.chroma_format_idc == 1 ? 2 : 1) * (2 - s.frame_mbs_only_flag);
}

} // namespace

int SpsFields::DisplayWidth() const
{
    // In 64 bits, as the two offsets together may exceed an int; the narrowing below happens only
    // when the cut is smaller than the width.
    const int64_t cut = int64_t(CropUnitX(*this)) * (int64_t(crop_left) + crop_right);
    return crop_left >= 0 && crop_right >= 0 && cut < Width() ? Width() - int(cut) : Width();
}

int SpsFields::DisplayHeight() const
{
    const int64_t cut = int64_t(CropUnitY(*this)) * (int64_t(crop_top) + crop_bottom);
    return crop_top >= 0 && crop_bottom >= 0 && cut < Height() ? Height() - int(cut) : Height();
}

bool ParseSpsPictureSize(std::span<const uint8_t> nal, int& profile, int& level, int& width, int& height)
{
    width = 0;
    height = 0;
    // Only the four-byte start code is accepted. The mask drops the upper three bits of the header
    // byte, so 0x67 and 0x27 both count as type 7.
    if (nal.size() < 5 || nal[0] != 0 || nal[1] != 0 || nal[2] != 0 || nal[3] != 1 || (nal[4] & 0x1F) != 7)
        return false;
    BitReader r = BitReader::Start(nal.subspan(5), true);
    SpsFields sps;
    if (!ReadSpsThroughFrameMbsOnly(r, sps)) return false;
    profile = sps.profile_idc;
    level = sps.level_idc;
    width = sps.Width();
    height = sps.Height();
    return true;
}

bool ParseSpsDisplaySize(std::span<const uint8_t> nal, int& width, int& height)
{
    width = 0;
    height = 0;
    if (nal.size() < 5 || nal[0] != 0 || nal[1] != 0 || nal[2] != 0 || nal[3] != 1 || (nal[4] & 0x1F) != 7)
        return false;
    BitReader r = BitReader::Start(nal.subspan(5), true);
    SpsFields sps;
    if (!ReadSpsThroughFrameMbsOnly(r, sps) || !ReadSpsCropping(r, sps)) return false;
    width = sps.DisplayWidth();
    height = sps.DisplayHeight();
    return true;
}
