// Stream information of an MP4 file: codec, profile and level, picture size and shape, frame rate and scan
// type from the codec headers of the first key frame, and the audio format from the decoder configuration.
#include <algorithm>
#include <numeric>
#include <vector>

#include "foundation/BitReader.h"
#include "foundation/H264ParamSets.h"
#include "foundation/Timecode.h"
#include "mp4/MP4RawReader.h"

using mp4::BoxType;

namespace
{

// The foundation's bit reader, with the calls the header parsers below make.
class Bits
{
public:
    Bits(const uint8_t *data, size_t size) : m_r(BitReader::Start(std::span<const uint8_t>(data, size), false)) {}
    uint32_t Read(int count) { return BitReader::ReadBits(count, m_r); }
    void Skip(int64_t count) { BitReader::SkipBits(count, m_r); }
    uint32_t ReadUE() { return uint32_t(BitReader::ReadUE(m_r)); }
    int32_t ReadSE() { return BitReader::ReadSE(m_r); }
    bool Overrun() const { return m_r.overrun; }

private:
    BitReader m_r;
};

// Removes emulation-prevention bytes (a 03 after two zero bytes).
std::vector<uint8_t> Unescape(const uint8_t *p, size_t n)
{
    // Works on a copy, since the source is read-only and is searched again for later NAL units.
    std::vector<uint8_t> out(p, p + n);
    out.resize(RemoveEmulationPrevention(out.data(), out.size(), out.data()));
    return out;
}

// Position of the next 00 00 01 at or after from, or n.
size_t FindStartCode(const uint8_t *p, size_t from, size_t n)
{
    // A result of n means that none was found, so callers can use it directly as the end of the
    // data.
    for (size_t i = from; i + 3 <= n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
            return i;
    return n;
}

// Sample aspect ratios of aspect_ratio_idc 1 to 16.
constexpr int kAvcAspect[17][2] = {{0, 0},   {1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                   {24, 11}, {20, 11},  {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                   {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};

struct AvcProfileName {
    int idc;
    const char *name;
};
constexpr AvcProfileName kAvcProfiles[] = {
    {44, "CAVLC 4:4:4 Intra"},
    {66, "Baseline"},
    {77, "Main"},
    {83, "Scalable Baseline"},
    {86, "Scalable High"},
    {88, "Extended"},
    {100, "High"},
    {110, "High 10"},
    {122, "High 4:2:2"},
    {144, "High 4:4:4"},
    {244, "High 4:4:4 Predictive"},
};

// Profiles whose sequence parameter set carries chroma format, bit depths and scaling lists.
bool HasChromaFields(int profile)
{
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
    case 144:
        return true;
    default:
        return false;
    }
}

// code is the byte that follows the 00 00 01 B0 start code; it names profile and level together.
struct Mpeg4ProfileName {
    int code;
    const char *name;
};
constexpr Mpeg4ProfileName kMpeg4Profiles[] = {
    {1, "Simple@L1"},
    {2, "Simple@L2"},
    {3, "Simple@L3"},
    {4, "Simple@L4a"},
    {5, "Simple@L5"},
    {6, "Simple@L6"},
    {8, "Simple@L0"},
    {9, "Simple@L0b"},
    {16, "Simple Scalable@L0"},
    {17, "Simple Scalable@L1"},
    {18, "Simple Scalable@L2"},
    {21, "AVC"},
    {127, "AVC"},
    {33, "Core@L1"},
    {34, "Core@L2"},
    {50, "Main@L2"},
    {51, "Main@L3"},
    {52, "Main@L4"},
    {66, "N-bit@L2"},
    {81, "Scalable Texture@L1"},
    {97, "Simple Face Animation@L1"},
    {98, "Simple Face Animation@L2"},
    {99, "Simple FBA@L1"},
    {100, "Simple FBA@L2"},
    {113, "Basic Animated Texture@L1"},
    {114, "Basic Animated Texture@L2"},
    {129, "Hybrid@L1"},
    {130, "Hybrid@L2"},
    {145, "Advanced Real Time Simple@L1"},
    {146, "Advanced Real Time Simple@L2"},
    {147, "Advanced Real Time Simple@L3"},
    {148, "Advanced Real Time Simple@L4"},
    {161, "Core Scalable@L1"},
    {162, "Core Scalable@L2"},
    {163, "Core Scalable@L3"},
    {177, "Advanced Coding Efficiency@L1"},
    {178, "Advanced Coding Efficiency@L2"},
    {179, "Advanced Coding Efficiency@L3"},
    {180, "Advanced Coding Efficiency@L4"},
    {193, "Advanced Core@L1"},
    {194, "Advanced Core@L2"},
    {209, "Advanced Scalable Texture@L1"},
    {210, "Advanced Scalable Texture@L2"},
    {211, "Advanced Scalable Texture@L3"},
    {225, "Simple Studio@L1"},
    {226, "Simple Studio@L2"},
    {227, "Simple Studio@L3"},
    {228, "Simple Studio@L4"},
    {229, "Core Studio@L1"},
    {230, "Core Studio@L2"},
    {231, "Core Studio@L3"},
    {232, "Core Studio@L4"},
    {240, "Advanced Simple@L1"},
    {241, "Advanced Simple@L1"},
    {242, "Advanced Simple@L2"},
    {243, "Advanced Simple@L3"},
    {244, "Advanced Simple@L4"},
    {245, "Advanced Simple@L5"},
    {247, "Advanced Simple@L3b"},
    {248, "Fine Granularity Scalable@L0"},
    {249, "Fine Granularity Scalable@L1"},
    {250, "Fine Granularity Scalable@L2"},
    {251, "Fine Granularity Scalable@L3"},
    {252, "Fine Granularity Scalable@L4"},
    {253, "Fine Granularity Scalable@L5"},
};

void SkipScalingList(Bits &b, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        // The list is coded as differences from the previous value. Once next becomes 0 the rest
        // of the list repeats last and takes no more bits: a first delta of -8 gives (8 - 8 + 256)
        // % 256 = 0, so that one code stands for the whole list.
        if (next != 0) {
            int delta = b.ReadSE();
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
        if (b.Overrun())
            return;
    }
}

// Skips hrd_parameters(); returns the bit lengths of the two picture-timing delays together.
int SkipHrd(Bits &b)
{
    uint32_t cpbCount = b.ReadUE() + 1;
    b.Skip(8);
    // Each buffer entry is two Exp-Golomb values and a flag. The limit of 32 and the overrun test
    // keep a damaged count from looping for long.
    for (uint32_t i = 0; i < cpbCount && i < 32 && !b.Overrun(); ++i) {
        b.ReadUE();
        b.ReadUE();
        b.Skip(1);
    }
    b.Skip(5); // initial_cpb_removal_delay_length_minus1
    // Lengths are stored less 1, so two stored values of 23 mean 24 + 24 = 48 bits. ParseH264
    // skips that many in the picture timing message to reach the picture structure.
    int cpb = int(b.Read(5)) + 1;
    int dpb = int(b.Read(5)) + 1;
    b.Skip(5); // time_offset_length
    return cpb + dpb;
}

} // namespace

// Runs the sample through a newly created format handler, so the parsers get the handler's output
// and not the bytes as stored. S_FALSE means there was nothing to parse; GetVideoFormatInfo stops
// on anything but S_OK.
HRESULT CMP4RawReader::ReadFirstKeyFrame(std::vector<uint8_t> *bytes, int32_t *length, bool mpeg2)
{
    CMP4SampleTable *table = m_videoTrack->GetSampleTable();
    // Gives sample 0 when the track has no sync table, and also when the first listed key frame
    // comes later.
    int32_t k = m_videoTrack->GetSyncTable()->GetKeyFrameAtOrBefore(0);
    int64_t offset = int64_t(table->GetSampleOffset(k));
    int32_t size = table->GetSampleSize(k);
    if (mpeg2 && size <= 1023)
        return E_UNEXPECTED;
    std::unique_ptr<FormatHandler> handler = m_videoTrack->GetFormat()->CreateHandler();
    if (!handler)
        return E_UNEXPECTED;
    int32_t capacity = handler->OutputBufferSize(m_videoTrack->GetBufferSampleSize());
    if (capacity <= 0)
        return S_FALSE;
    // The capacity is derived from sizes in the file, so a failed allocation is turned into a
    // result code rather than thrown at the caller.
    try {
        bytes->assign(size_t(capacity), 0);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
    handler->OnStreamStart();
    *length = handler->ReadSample(bytes->data(), capacity, m_movie.get(), offset, size);
    return *length > 0 ? S_OK : S_FALSE;
}

// Derives the rate from the sample count and the 'stts' durations, and leaves frameRateNum alone
// when there is no usable duration; GetVideoFormatInfo then reports failure because it started at
// 0.
void CMP4RawReader::FrameRateFromTiming(bool dropEnds)
{
    CMP4SampleTimeTable *times = m_videoTrack->GetTimeTable();
    int64_t total = times->GetTotalDuration();
    int64_t count = m_videoTrack->GetSampleTable()->GetSampleCount();
    frameRateMode = 1;
    if (dropEnds) {
        // Average over the inner samples: the first and last often have odd durations.
        if (count > 2) {
            bool found;
            total -= times->GetSampleDuration(0, &found);
            total -= times->GetSampleDuration(int32_t(count - 1), &found);
            count -= 2;
        }
        if (total <= 0 || count <= 0)
            return;
        // Frames per second are count * UNITS / total with total in 100 ns. For 250 frames of
        // 400000 each, 248 inner frames last 99200000, and 2480000000 / 99200000 reduces to 25/1.
        uint64_t n = uint64_t(count) * uint64_t(UNITS), d = uint64_t(total);
        uint64_t g = Gcd64(n, d);
        frameRateNum = uint32_t(n / g);
        frameRateDen = uint32_t(d / g);
        return;
    }
    // Rounds the duration to the nearest 100 microseconds, 10000 to the second, which lets common
    // rates reduce to their usual fraction. 300 frames in 100100000 (10.01 s) give s = 100100 and
    // g1 = 100, so 300 * 100 over 1001 is 30000/1001.
    int64_t s = total / 1000;
    if (total % 1000 >= 500)
        ++s;
    // No duration: the rate stays unknown rather than dividing by zero.
    if (s <= 0 || count <= 0)
        return;
    uint64_t g1 = Gcd64(10000, uint64_t(s));
    uint64_t n = uint64_t(count) * (10000 / g1), d = uint64_t(s) / g1;
    uint64_t g2 = Gcd64(n, d);
    frameRateNum = uint32_t(n / g2);
    frameRateDen = uint32_t(d / g2);
}

// Reads the first sequence parameter set field by field, then looks in the NAL units behind it for
// a picture timing message. The set is a bit stream without field positions, so every field before
// a wanted one must be read or skipped at its exact length; one wrong skip spoils everything after
// it.
void CMP4RawReader::ParseH264(const uint8_t *data, int32_t length)
{
    size_t n = size_t(length);
    size_t sps = n;
    // Looks for a four-byte start code followed by a NAL header of type 7 whose reference bits are
    // not 0. The loop bound keeps the profile, constraint and level bytes after the header inside
    // the data.
    for (size_t i = 0; i + 8 < n; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1 && (data[i + 4] & 0x60) != 0 &&
            (data[i + 4] & 0x1F) == 7) {
            sps = i + 4;
            break;
        }
    }
    // Without a sequence set the frame rate stays 0, which GetVideoFormatInfo turns into E_FAIL.
    if (sps >= n)
        return;
    size_t end = FindStartCode(data, sps + 1, n);
    // A 4-byte start code leaves its leading zero before the 00 00 01.
    size_t setEnd = end < n && end > sps && data[end - 1] == 0 ? end - 1 : end;
    std::vector<uint8_t> rbsp = Unescape(data + sps + 1, setEnd - sps - 1);
    Bits b(rbsp.data(), rbsp.size());
    profileIdc = int32_t(b.Read(8));
    uint32_t constraints = b.Read(8);
    // constraint_set3_flag, needed below to tell level 1b from level 1.1.
    bool set3 = (constraints & 0x10) != 0;
    levelIdc = int32_t(b.Read(8));
    b.ReadUE(); // seq_parameter_set_id
    SpsFields crop; // what the cropping needs: chroma format, field coding and the offsets
    if (HasChromaFields(profileIdc)) {
        uint32_t chroma = b.ReadUE();
        crop.chroma_format_idc = int(std::min<uint32_t>(chroma, 3));
        // Chroma format 3 (4:4:4) carries one more flag, separate_colour_plane_flag.
        if (chroma == 3)
            b.Skip(1);
        // The two bit depths, then the flag for lossless transform bypass.
        b.ReadUE();
        b.ReadUE();
        b.Skip(1);
        if (b.Read(1)) {
            // There are 8 possible scaling lists, or 12 for 4:4:4, and each has its own presence
            // flag. The first six are 4x4 lists of 16 values, the others 8x8 lists of 64.
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && !b.Overrun(); ++i)
                if (b.Read(1))
                    SkipScalingList(b, i < 6 ? 16 : 64);
        }
    }
    b.ReadUE(); // log2_max_frame_num_minus4
    // The fields that follow depend on the picture order count type; type 2 has none.
    uint32_t pocType = b.ReadUE();
    if (pocType == 0) {
        b.ReadUE();
    } else if (pocType == 1) {
        b.Skip(1);
        b.ReadSE();
        b.ReadSE();
        uint32_t cycle = b.ReadUE();
        // The count comes from the stream, so the loop is bounded and also ends when the data runs
        // out.
        for (uint32_t i = 0; i < cycle && i < 256 && !b.Overrun(); ++i)
            b.ReadSE();
    }
    b.ReadUE(); // max_num_ref_frames
    b.Skip(1);
    uint32_t widthMbs = b.ReadUE() + 1;
    uint32_t heightUnits = b.ReadUE() + 1;
    uint32_t frameMbsOnly = b.Read(1);
    // The macroblock-adaptive flag is in the stream only when field coding is allowed; reading it
    // otherwise would shift all later fields by one bit.
    uint32_t mbaff = frameMbsOnly ? 0 : b.Read(1);
    b.Skip(1); // direct_8x8_inference_flag
    if (b.Read(1)) {
        // Clipped because the fields are int, where a larger value would become negative.
        crop.crop_left = int(std::min<uint32_t>(b.ReadUE(), INT32_MAX));
        crop.crop_right = int(std::min<uint32_t>(b.ReadUE(), INT32_MAX));
        crop.crop_top = int(std::min<uint32_t>(b.ReadUE(), INT32_MAX));
        crop.crop_bottom = int(std::min<uint32_t>(b.ReadUE(), INT32_MAX));
    }
    // A set cut short has no cropping to trust.
    if (b.Overrun())
        crop.crop_left = crop.crop_right = crop.crop_top = crop.crop_bottom = 0;
    bool hrd = false, picStructPresent = false;
    int delayBits = 0;
    frameRateNum = 0;
    frameRateDen = 1;
    aspectX = aspectY = 0;
    if (b.Read(1)) { // VUI
        if (b.Read(1)) {
            uint32_t idc = b.Read(8);
            if (idc >= 1 && idc <= 16) {
                aspectX = kAvcAspect[idc][0];
                aspectY = kAvcAspect[idc][1];
            } else if (idc == 255) {
                // Code 255 means that the ratio is written out as two 16-bit numbers; other codes
                // outside 1 to 16 leave it at 0, which becomes 1:1 at the end.
                aspectX = int32_t(b.Read(16));
                aspectY = int32_t(b.Read(16));
            }
        }
        // The overscan flag is present only when announced by the flag before it.
        if (b.Read(1))
            b.Skip(1);
        // Video format and range take 4 bits; a colour description, when present, adds three
        // bytes.
        if (b.Read(1)) {
            b.Skip(4);
            if (b.Read(1))
                b.Skip(24);
        }
        if (b.Read(1)) {
            b.ReadUE();
            b.ReadUE();
        }
        if (b.Read(1)) {
            uint32_t units = b.Read(32);
            uint32_t scale = b.Read(32);
            b.Skip(1);
            if (units != 0 && scale != 0) {
                // The H.264 clock counts fields, two to a frame, hence the factor 2: units 1001
                // with scale 60000 is 60000/2002, about 29.97 frames per second.
                uint64_t num = scale, den = uint64_t(units) * 2;
                uint64_t g = Gcd64(num, den);
                // Kept as the stream gives it (60000/2002), only reduced when it would not fit.
                if (den > UINT32_MAX) {
                    num /= g;
                    den /= g;
                }
                frameRateNum = uint32_t(num);
                frameRateDen = uint32_t(den);
            }
        }
        // The NAL and VCL buffer models are optional and independent of each other. If either is
        // present, the low-delay flag follows, and picture timing messages begin with the two
        // delays.
        bool nal = b.Read(1);
        if (nal)
            delayBits = SkipHrd(b);
        bool vcl = b.Read(1);
        if (vcl)
            delayBits = SkipHrd(b);
        hrd = nal || vcl;
        if (hrd)
            b.Skip(1);
        picStructPresent = b.Read(1) != 0;
    }
    // Past the end of the data this flag means nothing, and the picture structure would be read
    // from the wrong place.
    if (b.Overrun())
        picStructPresent = false;
    frameRateMode = 1;

    const char *name = "Unknown";
    for (const auto &p : kAvcProfiles)
        if (p.idc == profileIdc)
            name = p.name;
    // Level 1b has two codings: level 11 with constraint set 3 in Baseline, Main and Extended, and
    // level 9 in the High profiles listed. Other levels split into digits, so 41 reads as L4.1.
    bool l1b =
        ((profileIdc == 66 || profileIdc == 77 || profileIdc == 88) && levelIdc == 11 && set3) ||
        ((profileIdc == 100 || profileIdc == 110 || profileIdc == 122 || profileIdc == 144 || profileIdc == 244) &&
         levelIdc == 9);
    profileText = QString::fromLatin1(name) +
                  (l1b ? QStringLiteral("@L1b") : QStringLiteral("@L%1.%2").arg(levelIdc / 10).arg(levelIdc % 10));
    // The picture's own size: the coded macroblocks less the frame cropping, as a decoder delivers it.
    crop.pic_width_in_mbs_minus1 = int(std::min<uint32_t>(widthMbs - 1, 65535));
    crop.pic_height_in_map_units_minus1 = int(std::min<uint32_t>(heightUnits - 1, 65535));
    crop.frame_mbs_only_flag = int(frameMbsOnly);
    // This coded size stands only when the counts are too large for the cropping fields. Where
    // field coding is allowed a height unit covers two macroblock rows: 120 by 34 units is 1920 by
    // 2 * 34 * 16 = 1088, before cropping.
    width = int32_t(widthMbs * 16);
    height = int32_t((2 - frameMbsOnly) * heightUnits * 16);
    if (widthMbs - 1 < 65536 && heightUnits - 1 < 65536) {
        width = crop.DisplayWidth();
        height = crop.DisplayHeight();
    }
    // 0 is progressive and 1 interlaced. 2 leaves it open: field coding is allowed without the
    // adaptive mode, and the picture timing message below may settle it.
    scanType = frameMbsOnly ? 0 : mbaff ? 1 : 2;

    // The NAL units after the sequence set: look for the picture timing message.
    size_t pos = end;
    bool done = false;
    while (pos < n && !done) {
        size_t nal = pos + 3;
        if (nal >= n)
            break;
        size_t next = FindStartCode(data, nal, n);
        size_t nalEnd = next < n && data[next - 1] == 0 ? next - 1 : next;
        int type = data[nal] & 0x1F;
        // Sequence sets, picture sets and access unit delimiters may stand before the message and
        // are stepped over. Any type other than these and 6 (SEI) ends the search, since the
        // message comes ahead of the picture data.
        if (type == 7 || type == 8 || type == 9) {
            pos = next;
            continue;
        }
        if (type != 6)
            break;
        // The test for an empty unit keeps the subtraction from wrapping to a huge length.
        std::vector<uint8_t> sei = Unescape(data + nal + 1, nalEnd > nal + 1 ? nalEnd - nal - 1 : 0);
        size_t i = 0;
        while (i < sei.size()) {
            uint32_t payloadType = 0, payloadSize = 0;
            // Type and size are each coded as a run of FF bytes, worth 255 apiece, plus one
            // closing byte: FF 05 is 260.
            while (i < sei.size() && sei[i] == 0xFF)
                payloadType += sei[i++];
            if (i >= sei.size())
                break;
            payloadType += sei[i++];
            while (i < sei.size() && sei[i] == 0xFF)
                payloadSize += sei[i++];
            if (i >= sei.size())
                break;
            payloadSize += sei[i++];
            if (payloadType == 1) {
                // A message that claims more than the unit holds is read only as far as the data
                // goes.
                size_t avail = std::min<size_t>(payloadSize, sei.size() - i);
                Bits t(sei.data() + i, avail);
                // The delays come first when a buffer model was given, and their length is known
                // only from the sequence set.
                if (hrd)
                    t.Skip(delayBits);
                if (picStructPresent) {
                    uint32_t picStruct = t.Read(4);
                    // Picture structures 7 and 8 mean that the frame is shown two or three times.
                    if (picStruct == 7)
                        frameRateMode = 2;
                    if (picStruct == 8)
                        frameRateMode = 3;
                    // Only an open scan type is settled here; 1 and 2 mark a picture that is a
                    // single field.
                    if (scanType == 2)
                        scanType = (picStruct == 1 || picStruct == 2) ? 1 : 0;
                }
                done = true;
                break;
            }
            // A size beyond the end stops the walk, so i cannot leave the buffer.
            if (payloadType == 0x7FFFFFFF || payloadSize > sei.size() - i)
                break;
            i += payloadSize;
        }
        pos = next;
    }

    if (aspectX == 0)
        aspectX = aspectY = 1;
    if (aspectY == 0)
        aspectX = aspectY = 1;
    // A rate above 150 is not believed: units 1 with scale 90000 would mean 45000 frames per
    // second. It is cleared so that the sample table supplies the rate instead, as it does when
    // the stream gives none.
    if (frameRateNum != 0 && double(frameRateNum) / frameRateDen > 150.0) {
        frameRateNum = 0;
        frameRateDen = 1;
    }
    if (frameRateNum == 0)
        FrameRateFromTiming(false);
}

namespace
{

// The initial values matter: scan type 2 is unknown, and a size of 0 makes ParseMpeg4Part2 take
// the size from the track's format.
struct VolInfo {
    int32_t aspectX = 0, aspectY = 0, width = 0, height = 0, scanType = 2;
};

VolInfo ParseMpeg4Vol(const uint8_t *data, size_t size)
{
    VolInfo v;
    Bits b(data, size);
    b.Skip(1); // random_accessible_vol
    b.Skip(8); // video_object_type_indication
    // The version is 1 when the layer does not state one, and it decides below whether the shape
    // extension is present.
    uint32_t verid = 1;
    if (b.Read(1)) { // is_object_layer_identifier
        verid = b.Read(4);
        b.Skip(3);
    }
    uint32_t aspect = b.Read(4);
    switch (aspect) {
    case 2:
        v.aspectX = 12, v.aspectY = 11;
        break;
    case 3:
        v.aspectX = 10, v.aspectY = 11;
        break;
    case 4:
        v.aspectX = 16, v.aspectY = 11;
        break;
    case 5:
        v.aspectX = 40, v.aspectY = 33;
        break;
    // Code 15 means that the ratio is written out in two bytes.
    case 15:
        v.aspectX = int32_t(b.Read(8));
        v.aspectY = int32_t(b.Read(8));
        break;
    default:
        v.aspectX = v.aspectY = 1;
        break; // 0, 1 and the reserved codes
    }
    if (v.aspectX == 0 || v.aspectY == 0)
        v.aspectX = v.aspectY = 1;
    // Chroma format and the low-delay flag, then, if announced, 79 bits of buffer parameters
    // including their marker bits.
    if (b.Read(1)) { // vol_control_parameters
        b.Skip(2);
        b.Skip(1);
        if (b.Read(1))
            b.Skip(79);
    }
    uint32_t shape = b.Read(2);
    // Grayscale shape (3) has a 4-bit extension, except in version 1.
    if (shape == 3 && verid != 1)
        b.Skip(4);
    // Marker bits like this one sit between the fields and must be skipped one by one.
    b.Skip(1);
    uint32_t resolution = b.Read(16);
    b.Skip(1);
    if (b.Read(1)) {
        int bits = 1;
        // The fixed time increment takes as many bits as values below the resolution need, at
        // least 1: a resolution of 25 needs 5 bits (32 >= 25), 30000 needs 15.
        while (bits < 16 && (1u << bits) < resolution)
            ++bits;
        b.Skip(bits);
    }
    // A binary-only layer has no size or interlace flag to read, so the defaults stay.
    if (shape == 2)
        return v;
    if (shape == 0) {
        b.Skip(1);
        v.width = int32_t(b.Read(13));
        b.Skip(1);
        v.height = int32_t(b.Read(13));
        b.Skip(1);
    }
    v.scanType = b.Read(1) ? 1 : 0;
    // A flag read past the end of the data is no answer, so the scan type goes back to unknown.
    if (b.Overrun())
        v.scanType = 2;
    return v;
}

} // namespace

void CMP4RawReader::ParseMpeg4Part2(const uint8_t *data, int32_t length)
{
    size_t n = size_t(length);
    // Headers are looked for in the first 256 positions. For shorter data the last 6 bytes are
    // left out, so that data[i + 4] and the length passed on below stay valid: 100 bytes give
    // positions 0 to 93.
    size_t limit = n < 262 ? (n >= 6 ? n - 6 : 0) : 256;
    bool vol = false, vos = false;
    aspectX = aspectY = 0;
    for (size_t i = 0; i < limit && !(vol && vos); ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
            continue;
        uint8_t code = data[i + 3];
        // Codes 20 to 2F start a video object layer. The first one found decides, and the search
        // runs on until the B0 header with the profile is found too, in whichever order they come.
        if (!vol && (code & 0xF0) == 0x20) {
            VolInfo v = ParseMpeg4Vol(data + i + 4, n - i - 4);
            aspectX = v.aspectX;
            aspectY = v.aspectY;
            width = v.width;
            height = v.height;
            scanType = v.scanType;
            vol = true;
        } else if (!vos && code == 0xB0) {
            profileText.clear();
            int level = data[i + 4];
            // A code that is not in the table leaves the profile text empty.
            for (const auto &p : kMpeg4Profiles)
                if (p.code == level)
                    profileText = QString::fromLatin1(p.name);
            vos = true;
        }
    }
    // Happens when no layer header was found or its shape is not rectangular.
    if (width == 0 || height == 0) {
        width = m_videoTrack->GetFormat()->width;
        height = m_videoTrack->GetFormat()->height;
    }
    // The rate is measured from the sample durations; the layer header's time resolution is not
    // used for it.
    FrameRateFromTiming(true);
}

void CMP4RawReader::ParseMpeg2(const uint8_t *p, int32_t length)
{
    size_t n = size_t(length);
    size_t h = n;
    // The sequence header must start in the first 48 bytes and have its 12 fixed bytes in the
    // data, which covers the reads up to s[11].
    for (size_t i = 0; i < 48 && i + 12 <= n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xB3) {
            h = i;
            break;
        }
    if (h >= n)
        return;
    const uint8_t *s = p + h;
    // Width and height are 12 bits each and share the middle byte: 2D 02 40 is 720 by 576.
    width = (s[4] << 4) | (s[5] >> 4);
    height = ((s[5] & 0x0F) << 8) | s[6];
    int aspect = s[7] >> 4;
    int rateCode = s[7] & 0x0F;
    uint64_t ax = 1, ay = 1;
    // Codes other than 2 and 3 (square pixels, or reserved) are taken as square.
    if (aspect == 2 && width && height)
        ax = 4 * uint64_t(height), ay = 3 * uint64_t(width);
    // The code gives the shape of the whole picture, while the result is that of one pixel, so the
    // size is divided out: 16:9 at 720 by 576 is 9216 to 6480, or 64:45.
    if (aspect == 3 && width && height)
        ax = 16 * uint64_t(height), ay = 9 * uint64_t(width);
    uint64_t g = Gcd64(ax, ay);
    aspectX = int32_t(ax / g);
    aspectY = int32_t(ay / g);
    static constexpr uint32_t kRates[9][2] = {{0, 1},  {24000, 1001}, {24, 1},       {25, 1}, {30000, 1001},
                                              {30, 1}, {50, 1},       {60000, 1001}, {60, 1}};
    // Code 0 and codes above 8 have no rate; the 0 set for them makes GetVideoFormatInfo return
    // E_FAIL.
    frameRateNum = rateCode >= 1 && rateCode <= 8 ? kRates[rateCode][0] : 0;
    frameRateDen = rateCode >= 1 && rateCode <= 8 ? kRates[rateCode][1] : 1;
    frameRateMode = 1;
    size_t pos = h + 12;
    // Two optional 64-byte matrices follow. The second one's flag comes after the first matrix, so
    // it sits in byte 75 when the first is present and in byte 11 when it is not. With both, the
    // extensions begin 140 bytes after the header's start.
    if (h + 12 <= n && (s[11] & 2)) {
        pos += 64;
        if (h + 76 <= n && (s[75] & 1))
            pos += 64;
    } else if (h + 12 <= n && (s[11] & 1)) {
        pos += 64;
    }
    size_t stop = std::min<size_t>(960, n);
    while (pos < stop) {
        // Zero bytes that do not begin a start code are padding and are passed over.
        if (p[pos] == 0 && !(pos + 2 < n && p[pos + 1] == 0 && p[pos + 2] == 1)) {
            ++pos;
            continue;
        }
        // Extensions start with 00 00 01 B5; anything else ends the walk. The length test comes
        // first and covers the reads up to p[pos + 5].
        if (pos + 6 > n || p[pos] != 0 || p[pos + 1] != 0 || p[pos + 2] != 1 || p[pos + 3] != 0xB5)
            break;
        int id = p[pos + 4] >> 4;
        if (id == 1) {
            // The bit is set for a progressive sequence. Example: after the start code, bytes 14
            // 8A give id 1, profile 4, level 8 and the bit set, so Main@Main and scan type 0.
            scanType = (p[pos + 5] & 0x08) ? 0 : 1;
            static const char *kProfiles[8] = {"", "High", "Spatial", "SNR", "Main", "Simple", "", ""};
            const char *level = "";
            switch (p[pos + 5] >> 4) {
            case 4:
                level = "High";
                break;
            case 6:
                level = "High-1440";
                break;
            case 8:
                level = "Main";
                break;
            case 10:
                level = "Low";
                break;
            default:
                break;
            }
            profileText = QString::fromLatin1(kProfiles[p[pos + 4] & 7]) + '@' + QString::fromLatin1(level);
            pos += 10;
        } else if (id == 2) {
            // The display extension is 3 bytes longer when it carries a colour description.
            pos += (p[pos + 4] & 1) ? 12 : 9;
        } else if (id == 5) {
            int mode = (p[pos + 4] >> 2) & 3;
            pos += mode == 1 ? 11 : mode == 3 ? 6 : 4;
        } else {
            pos += 1;
        }
    }
}

// Probes up to ten frames, stopping once the audio rate and the wide flag are both known, since a
// single frame need not settle both. Picture size and frame rate then follow from the sample size
// and the probe's drop-frame result; the aspect stays 0.
HRESULT CMP4RawReader::ParseDv()
{
    profileText.clear();
    aspectX = aspectY = 0;
    frameRateMode = 1;
    scanType = 1;
    dv = DvFrameProperties();
    CMP4SampleTable *table = m_videoTrack->GetSampleTable();
    int32_t largest = m_videoTrack->GetBufferSampleSize();
    std::vector<uint8_t> frame;
    try {
        frame.resize(size_t(std::max(largest, 1)));
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
    int32_t count = std::min(10, table->GetSampleCount());
    for (int32_t i = 0; i < count; ++i) {
        // Cut to the buffer's size, so a larger sample cannot be read past its end.
        int32_t size = std::min(table->GetSampleSize(i), largest);
        HRESULT hr = m_videoTrack->ReadSampleData(i, frame.data(), size);
        if (FAILED(hr))
            return hr;
        ProbeDvFrame(frame.data(), size, &dv);
        if (dv.sampleRate != -1 && dv.wide != -1)
            break;
    }
    // Tells the systems apart by the frame's size in units of 12000 bytes: a 144000-byte frame
    // gives 12, and 12 % 10 = 2 selects 576 lines at 25 frames; a 120000-byte frame gives 10, and
    // 10 % 10 = 0 selects 480 lines.
    if ((table->GetLargestSampleSize() / 12000) % 10 != 0) {
        width = 720;
        height = 576;
        frameRateNum = 25;
        frameRateDen = 1;
    } else {
        width = 720;
        height = 480;
        frameRateNum = dv.dropFrame ? 30000 : 30;
        frameRateDen = dv.dropFrame ? 1001 : 1;
    }
    return S_OK;
}

HRESULT CMP4RawReader::GetVideoFormatInfo(QString *codecName, QString *profile, int64_t *durationMs,
                                          int64_t *frameCount, int32_t *outWidth, int32_t *outHeight,
                                          int32_t *outAspectX, int32_t *outAspectY, int32_t *rotation,
                                          uint32_t *outRateNum, uint32_t *outRateDen, int32_t *outRateMode,
                                          int32_t *outScanType)
{
    if (!m_movie || !m_videoTrack)
        return E_UNEXPECTED;
    int32_t kind = m_videoTrack->Kind();
    bool isDv = IsDV();
    if (kind != MP4_KIND_H264 && kind != MP4_KIND_MPEG4 && kind != MP4_KIND_MPEG2 && !isDv)
        return VFW_E_UNSUPPORTED_VIDEO;
    *codecName = isDv                     ? QStringLiteral("DV25")
                 : kind == MP4_KIND_H264  ? QStringLiteral("H.264/AVC")
                 : kind == MP4_KIND_MPEG4 ? QStringLiteral("MPEG-4 Part 2")
                                          : QStringLiteral("MPEG-2");
    *rotation = m_videoTrack->GetRotation();
    // The parsers hand over their results in these members and may return without setting them, so
    // values from an earlier call must be cleared first.
    profileText.clear();
    frameRateNum = 0;
    frameRateDen = 1;
    frameRateMode = 0;
    scanType = 2;
    width = height = 0;
    aspectX = aspectY = 0;
    if (isDv) {
        HRESULT hr = ParseDv();
        if (FAILED(hr))
            return hr;
    } else {
        std::vector<uint8_t> bytes;
        int32_t length = 0;
        HRESULT hr = ReadFirstKeyFrame(&bytes, &length, kind == MP4_KIND_MPEG2);
        // S_FALSE is passed on too. At this point only the codec name and the rotation have been
        // written for the caller.
        if (hr != S_OK)
            return hr;
        if (kind == MP4_KIND_H264)
            ParseH264(bytes.data(), length);
        else if (kind == MP4_KIND_MPEG4)
            ParseMpeg4Part2(bytes.data(), length);
        else
            ParseMpeg2(bytes.data(), length);
    }
    *profile = profileText;
    *durationMs = m_movie->durationRefTime / 10000;
    // The frames the movie presents: a clip cut without re-encoding keeps pictures its edit list leaves out.
    *frameCount = m_videoTrack->CountShownSamples().count;
    *outWidth = width;
    *outHeight = height;
    *outAspectX = aspectX;
    *outAspectY = aspectY;
    *outRateNum = frameRateNum;
    *outRateDen = frameRateDen;
    *outRateMode = frameRateMode;
    *outScanType = scanType;
    // A frame rate of 0 would be a divisor for every caller: the information is unusable.
    if (frameRateNum == 0 || frameRateDen == 0)
        return E_FAIL;
    return S_OK;
}

HRESULT CMP4RawReader::GetFileInfo(int32_t *channels, int32_t *audioKind, QString *profile, int32_t *sampleRate,
                                   int32_t *bitsPerSample, int32_t *bitRateKbps, QString *channelLayout) const
{
    if (!m_movie || !m_audioTrack)
        return E_UNEXPECTED;
    const CMP4SampleFormat *f = m_audioTrack->GetFormat();
    int32_t kind = f->kind;
    bool pcm16 = kind == MP4_KIND_PCM && (f->fourcc == BoxType("twos") || f->fourcc == BoxType("sowt"));
    // The same audio-kind numbers as GetAudioKind, so 'twos' reads as big-endian PCM everywhere.
    *audioKind = kind == MP4_KIND_AAC ? 4 : kind == MP4_KIND_AC3 ? 3 : pcm16 ? GetAudioKind() : 1;
    // The audio kind has already been stored, so a caller refused here still receives it.
    if (kind < MP4_KIND_AAC || kind == MP4_KIND_MP3 || (kind == MP4_KIND_PCM && !pcm16) || kind > MP4_KIND_MP3)
        return VFW_E_UNSUPPORTED_AUDIO;
    profile->clear();
    channelLayout->clear();
    // Values a configuration does not give stay 0 (unknown), never whatever the caller held.
    *channels = 0;
    *sampleRate = 0;
    *bitsPerSample = 0;
    *bitRateKbps = 0;
    // c may be null; the reads below sit behind tests of the length.
    const uint8_t *c = f->configuration ? f->configuration->data() : nullptr;
    int32_t len = f->ConfigurationLength();
    if (kind == MP4_KIND_AAC && f->hasAudioSpecificConfig && len >= 2) {
        // The object type is the top 5 bits and the channel configuration the 4 bits below the top
        // one of the second byte: 12 10 is type 2, LC, with configuration 2, stereo.
        int objectType = c[0] >> 3;
        switch (objectType) {
        case 1:
            *profile = QStringLiteral("Main");
            break;
        case 2:
        // Types 17 and 19 are the error-resilient forms of LC and LTP and share their names.
        case 17:
            *profile = QStringLiteral("LC");
            break;
        case 3:
            *profile = QStringLiteral("SSR");
            break;
        case 4:
        case 19:
            *profile = QStringLiteral("LTP");
            break;
        default:
            break;
        }
        *sampleRate = AacOutputRate(c, len);
        int config = (c[1] >> 3) & 0x0F;
        *channels = config == 7 ? 8 : config;
        // Indexed by the channel configuration; 7 stands for eight channels, and the codes from 8
        // on leave the layout empty.
        static const char *kLayouts[8] = {"",
                                          "C",
                                          "L R",
                                          "L C R",
                                          "Front: L C R, Side: C",
                                          "Front: L C R, Side: L R",
                                          "Front: L C R, Side: L R, LFE",
                                          "Front: L C R, Side: L R, Back: L R, LFE"};
        if (config < 8)
            *channelLayout = QString::fromLatin1(kLayouts[config]);
    } else if (kind == MP4_KIND_AC3 && len == 3) {
        static const int kRates[4] = {48000, 44100, 32000, 32000};
        *sampleRate = kRates[c[0] >> 6];
        static const char *kModes[8] = {"Ch1, Ch2", "C",          "L, R",         "L, C, R",
                                        "L, R, S",  "L, C, R, S", "L, R, SL, SR", "L, C, R, SL, SR"};
        static const int kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
        // The coding mode is three bits, followed by the bit for the LFE channel: a second byte of
        // 3C gives mode 7 with LFE, so 5 + 1 = 6 channels.
        int acmod = (c[1] >> 3) & 7;
        *channels = kChannels[acmod];
        *channelLayout = QString::fromLatin1(kModes[acmod]);
        if (c[1] & 4) {
            *channelLayout += QStringLiteral(", LFE");
            *channels += 1;
        }
    }
    if (kind == MP4_KIND_AAC || kind == MP4_KIND_AC3) {
        if (f->averageBitRate != 0) {
            *bitRateKbps = int32_t(f->averageBitRate / 1000);
        } else {
            // Without a stated rate it is worked out from the track's bytes and its duration in
            // 100 ns: 1600000 bytes in 1000000000 (100 s) give 1600000 * 80000 / 1000000000 = 128
            // kbit/s. Adding total / 2 rounds to the nearest, and the wide type keeps the product
            // from overflowing.
            int64_t total = m_audioTrack->GetTimeTable()->GetTotalDuration();
            int64_t bytes = m_audioTrack->GetSampleTable()->GetTotalBytes();
            *bitRateKbps = total > 0 ? int32_t((__int128(bytes) * 80000 + total / 2) / total) : 0;
        }
        // AAC and AC-3 end here, because the code below reads the configuration as a wave format.
        return S_OK;
    }
    // 16-bit PCM: the sound entry's wave format.
    if (len >= 18) {
        *channels = c[2] | (c[3] << 8);
        *sampleRate = int32_t(uint32_t(c[4]) | (uint32_t(c[5]) << 8) | (uint32_t(c[6]) << 16) | (uint32_t(c[7]) << 24));
        *bitsPerSample = c[14] | (c[15] << 8);
        *bitRateKbps = int32_t(int64_t(*sampleRate) * *bitsPerSample * *channels / 1000);
    }
    // PCM with a shorter configuration still succeeds, with the numbers left at 0 for unknown.
    return S_OK;
}
