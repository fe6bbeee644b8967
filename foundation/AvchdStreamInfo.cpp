/*
 * Reads the video properties, recording date and running time of an H.264 transport stream from a
 * window at the start of the file and one at its end. ReadTsAvcStreamInfo drives it:
 * FrameTsPackets finds the packet spacing, FindStreamPids reads the program tables, and
 * GatherTsAvcSps joins the first packets of a video unit and locates the sequence parameter set.
 * The running time is the difference between the first and last clock references.
 * DecodeTsAvcSpsAndSei then parses the parameter set before the SEI messages, because the layout
 * of the picture timing message depends on lengths stored in it.
 */
#include "foundation/AvchdStreamInfo.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/BitReader.h"
#include "foundation/H264ParamSets.h"

namespace {

// A packet carries at most 184 payload bytes, so at most 14 * 184 = 2576 bytes are gathered and
// searched.
constexpr size_t kGatherPackets = 14;

struct ProfileName {
    int idc;
    const char* name;
};
// H.264 Annex A profile_idc values.
constexpr ProfileName kProfileNames[] = {
    {44, "CAVLC 4:4:4 Intra"}, {66, "Baseline"},        {77, "Main"},        {83, "Scalable Baseline"},
    {86, "Scalable High"},     {88, "Extended"},        {100, "High"},       {110, "High 10"},
    {122, "High 4:2:2"},       {144, "High 4:4:4"},     {244, "High 4:4:4 Predictive"},
};

// Sample aspect ratios of aspect_ratio_idc 1 to 16 (H.264 Table E-1).
constexpr int kSarTable[17][2] = {{1, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                  {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                  {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};

// Start code (00 00 01 or 00 00 00 01) beginning at i of [0, end)?
size_t StartCodeLength(std::span<const uint8_t> b, size_t i, size_t end)
{
    // Each form is checked against end before its last byte is read, so a cut-off code at the end
    // counts as none.
    if (i + 3 <= end && b[i] == 0 && b[i + 1] == 0) {
        if (b[i + 2] == 1) return 3;
        if (i + 4 <= end && b[i + 2] == 0 && b[i + 3] == 1) return 4;
    }
    return 0;
}

size_t NextStartCode(std::span<const uint8_t> b, size_t from, size_t end)
{
    // The scan goes forward, so for 00 00 00 01 it stops at the first zero and the four-byte form
    // is the one reported. A result equal to end means there was none.
    for (size_t i = from; i < end; ++i)
        if (StartCodeLength(b, i, end)) return i;
    return end;
}

// Keeps three field lengths and reads over the rest to stay in step with the bits. When both HRD
// blocks are present, the second one overwrites the lengths of the first.
bool ReadHrd(BitReader& r, AvcSpsTiming& hrd)
{
    // cpb_cnt_minus1 can read as the largest 32-bit value: compared before the one is added.
    const int32_t cpbCountMinus1 = BitReader::ReadUE(r);
    if (cpbCountMinus1 >= kMaxStreamLoopCount) return false;
    const int cpbCount = cpbCountMinus1 + 1;
    BitReader::ReadBits(8, r); // bit_rate_scale, cpb_size_scale
    for (int i = 0; i < cpbCount && !r.overrun; ++i) {
        BitReader::ReadUE(r);      // bit_rate_value_minus1
        BitReader::ReadUE(r);      // cpb_size_value_minus1
        BitReader::ReadBits(1, r); // cbr_flag
    }
    BitReader::ReadBits(5, r); // initial_cpb_removal_delay_length_minus1
    // Stored as read, one less than the real length; ReadPictureTiming adds the one back.
    hrd.cpbRemovalDelayLengthMinus1 = static_cast<int>(BitReader::ReadBits(5, r));
    hrd.dpbOutputDelayLengthMinus1 = static_cast<int>(BitReader::ReadBits(5, r));
    hrd.timeOffsetLength = static_cast<int>(BitReader::ReadBits(5, r));
    return !r.overrun;
}

// VUI fields up to pic_struct_present_flag. False leaves `out` as it was.
bool ReadVui(BitReader& r, AvcSpsTiming& out)
{
    // Work goes on in a copy, so a failure halfway leaves no mix of old and new fields.
    AvcSpsTiming v = out;
    if (BitReader::ReadBits(1, r)) { // aspect_ratio_info_present_flag
        const int idc = static_cast<int>(BitReader::ReadBits(8, r));
        // Index 0 and the values 17 to 254 leave the ratio as it was; 255 means that it is written
        // out in the stream.
        if (idc >= 1 && idc <= 16) {
            v.sarNum = kSarTable[idc][0];
            v.sarDen = kSarTable[idc][1];
        } else if (idc == 255) {
            v.sarNum = static_cast<int>(BitReader::ReadBits(16, r));
            v.sarDen = static_cast<int>(BitReader::ReadBits(16, r));
        }
    }
    if (BitReader::ReadBits(1, r)) BitReader::ReadBits(1, r); // overscan_appropriate_flag
    if (BitReader::ReadBits(1, r)) {                          // video_signal_type_present_flag
        BitReader::ReadBits(4, r);                            // video_format, video_full_range_flag
        if (BitReader::ReadBits(1, r)) BitReader::ReadBits(24, r);
    }
    if (BitReader::ReadBits(1, r)) { // chroma_loc_info_present_flag
        BitReader::ReadUE(r);
        BitReader::ReadUE(r);
    }
    if (BitReader::ReadBits(1, r)) { // timing_info_present_flag
        const uint32_t units = BitReader::ReadBits(32, r);
        const uint32_t scale = BitReader::ReadBits(32, r);
        BitReader::ReadBits(1, r); // fixed_frame_rate_flag
        // The limits keep both results inside a signed 32-bit int: 2 * 0x3FFFFFFF is 0x7FFFFFFE. A
        // tick is one field, so the frame rate is timeScale / twoTicks: a scale of 50 with 1 unit
        // gives 50 / 2 = 25 frames per second.
        if (units > 0x3FFFFFFF || scale > 0x7FFFFFFF) return false;
        v.timingPresent = true;
        v.timeScale = static_cast<int>(scale);
        v.twoTicks = static_cast<int>(2 * units);
    }
    const bool nal = BitReader::ReadBits(1, r) != 0;
    if (nal && !ReadHrd(r, v)) return false;
    // This flag follows the whole first HRD block, so the two reads can't be moved together.
    const bool vcl = BitReader::ReadBits(1, r) != 0;
    if (vcl && !ReadHrd(r, v)) return false;
    // The low-delay bit exists if at least one HRD block does; reading it without one would shift
    // pic_struct_present_flag.
    if (nal || vcl) {
        v.delaysPresent = true;
        BitReader::ReadBits(1, r); // low_delay_hrd_flag
    }
    v.picStructPresent = BitReader::ReadBits(1, r) != 0;
    // Checked last, so a VUI that ran off the end is dropped as a whole.
    if (r.overrun) return false;
    out = v;
    return true;
}

// Picture timing SEI: frame repetition and, for field-coded streams, the scan type.
void ReadPictureTiming(std::span<const uint8_t> payload, const AvcSpsTiming& hrd, TsAvcStreamInfo& info)
{
    BitReader r = BitReader::Start(payload, false);
    // The two delays are present if the VUI had an HRD block. Their lengths come from there: a
    // stored 23 means 24 bits to skip.
    if (hrd.delaysPresent) {
        BitReader::SkipBits(hrd.cpbRemovalDelayLengthMinus1 + 1, r);
        BitReader::SkipBits(hrd.dpbOutputDelayLengthMinus1 + 1, r);
    }
    // With no pic_struct in the message, repeat and scan keep the values the caller set.
    if (!hrd.picStructPresent) return;
    const int picStruct = static_cast<int>(BitReader::ReadBits(4, r));
    if (r.overrun) return;
    if (picStruct == 7) info.repeat = 2;
    if (picStruct == 8) info.repeat = 3;
    // Scan 2 is the undecided value from ReadAvcSpsTiming. A picture structure of 1 or 2 is a
    // single field and gives 1; the others give 0.
    if (info.scan == 2) info.scan = (picStruct == 1 || picStruct == 2) ? 1 : 0;
    // NumClockTS of Table D-1; the time stamps are read over but not kept.
    static constexpr int kClockTs[9] = {1, 1, 1, 2, 2, 3, 3, 2, 3};
    // pic_struct has four bits and can reach 15; values over 8 would index past the table.
    const int clocks = picStruct <= 8 ? kClockTs[picStruct] : 0;
    for (int i = 0; i < clocks && !r.overrun; ++i) {
        if (!BitReader::ReadBits(1, r)) continue; // clock_timestamp_flag
        BitReader::ReadBits(2 + 1 + 5, r);        // ct_type, nuit_field_based_flag, counting_type
        const bool full = BitReader::ReadBits(1, r) != 0;
        BitReader::ReadBits(2 + 8, r); // discontinuity_flag, cnt_dropped_flag, n_frames
        if (full) {
            BitReader::ReadBits(6 + 6 + 5, r);
        } else if (BitReader::ReadBits(1, r)) {
            BitReader::ReadBits(6, r);
            if (BitReader::ReadBits(1, r)) {
                BitReader::ReadBits(6, r);
                if (BitReader::ReadBits(1, r)) BitReader::ReadBits(5, r);
            }
        }
        // A length of 0 means that the field is absent.
        if (hrd.timeOffsetLength > 0) BitReader::ReadBits(hrd.timeOffsetLength, r);
    }
}

} // namespace

bool FrameTsPackets(std::span<const uint8_t> buf, TsFraming& framing, size_t maxSearchLength)
{
    const size_t n = buf.size();
    // Positions past the end count as no match, so short buffers need no check of their own.
    auto syncAt = [&](size_t i) { return i < n && buf[i] == 0x47; };
    size_t sync = 0, length = 0;
    // The two common layouts are tried first with four sync bytes each; the search below asks for
    // eleven, as a chance match is likelier when the spacing is unknown.
    if (syncAt(0) && syncAt(188) && syncAt(376) && syncAt(564)) {
        sync = 0;
        length = 188;
    } else if (syncAt(4) && syncAt(196) && syncAt(388) && syncAt(580)) {
        sync = 4;
        length = 192;
    } else {
        for (size_t s = 0; s < 188 && !length; ++s) {
            if (!syncAt(s)) continue;
            // Lengths are tried from the smallest up, and 375 stays below two 188-byte packets, so
            // a pair can't be taken for one. The smallest buffer that can pass has 10 * 188 + 1 =
            // 1881 bytes.
            for (size_t l = 188; l <= maxSearchLength && l <= 375; ++l) {
                bool all = true;
                for (size_t k = 1; k <= 10 && all; ++k) all = syncAt(s + k * l);
                if (all) {
                    sync = s;
                    length = l;
                    break;
                }
            }
        }
        // framing is untouched on this path.
        if (!length) return false;
    }
    // The first packet starts length - 188 bytes before its sync byte, possibly before the buffer.
    const int64_t firstStart = int64_t(sync) - int64_t(length - 188);
    // For example, with sync 0, length 204 and 2228 bytes the first packet starts at -16, and
    // (2228 + 16) / 204 gives 11. The last sync byte is then at 2040, and 2040 + 188 = 2228 just
    // fits.
    int64_t count = (int64_t(n) - firstStart) / int64_t(length);
    // Every counted packet must hold its 188 bytes from the sync byte on.
    while (count > 0 && sync + (count - 1) * length + kTsPacketSize > n) --count;
    framing.firstSync = sync;
    framing.packetLength = length;
    framing.count = count > 0 ? size_t(count) : 0;
    return true;
}

std::span<const uint8_t> TsPayload(const uint8_t* p)
{
    // p must point at a sync byte with 188 readable bytes. The adaptation field is its length byte
    // plus that many bytes: with p[4] = 7 the payload starts at 4 + 1 + 7 = 12 and has 176 bytes.
    // A field that fills the packet gives an empty span.
    size_t pos = 4;
    if (p[3] & 0x20) pos += 1 + size_t(p[4]);
    if (pos >= kTsPacketSize) return {};
    return {p + pos, kTsPacketSize - pos};
}

std::span<const uint8_t> TsPesData(const uint8_t* p)
{
    const std::span<const uint8_t> pl = TsPayload(p);
    if (pl.size() < 9) return {};
    // Meaningful for a packet that starts a unit. Nine fixed bytes come first, the last of them
    // giving the length of the optional part: a value of 5 puts the video data at 14.
    const size_t header = 9 + size_t(pl[8]);
    if (header >= pl.size()) return {};
    return pl.subspan(header);
}

uint64_t TsPcrBase(const uint8_t* p)
{
    // Joins the 33-bit base, 8 bits from each of four bytes and the top bit of the fifth. The
    // caller must have checked TsHasPcr, or these bytes are something else.
    return (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) | (uint64_t(p[9]) << 1) |
           (uint64_t(p[10]) >> 7);
}

bool GatherTsAvcSps(std::span<const uint8_t> buf, const TsFraming& framing, std::vector<uint8_t>& gathered,
                    size_t& spsPos, std::optional<uint64_t>& firstPcr, uint16_t videoPid, uint16_t pcrPid)
{
    // The clock reference gets a pass of its own because it may lie after the packets that hold
    // the parameter set. Finding none isn't an error; firstPcr just stays empty.
    firstPcr.reset();
    for (size_t k = 0, n = framing.CountIn(buf); k < n; ++k) {
        const uint8_t* p = framing.Packet(buf, k);
        if (p[0] != 0x47) return false;
        if (TsPid(p) == pcrPid && TsHasPcr(p)) {
            firstPcr = TsPcrBase(p);
            break;
        }
    }
    gathered.clear();
    gathered.reserve(kGatherPackets * kTsPacketSize);
    bool open = false;
    size_t packets = 0;
    for (size_t k = 0, n = framing.CountIn(buf); k < n; ++k) {
        const uint8_t* p = framing.Packet(buf, k);
        if (p[0] != 0x47) return false;
        if (TsPid(p) != videoPid) continue;
        // A new unit throws away what was gathered, so a unit shorter than 14 packets is never
        // searched.
        if (TsUnitStart(p)) {
            const auto es = TsPesData(p);
            gathered.assign(es.begin(), es.end());
            packets = 1;
            open = true;
        } else if (open) {
            const auto pl = TsPayload(p);
            gathered.insert(gathered.end(), pl.begin(), pl.end());
            ++packets;
        }
        if (open && packets == kGatherPackets) {
            // The search stops 8 bytes short of the end, and the subtraction is guarded because
            // size_t would wrap on a smaller buffer.
            const size_t end = gathered.size() > 8 ? gathered.size() - 8 : 0;
            for (size_t i = 0; i < end && i + 5 <= gathered.size(); ++i) {
                // Wanted are a four-byte start code, a nonzero reference field and the parameter
                // set type. Header 0x67 passes: 0x67 & 0x60 is 0x60 and 0x67 & 0x1F is 7. spsPos
                // is the position of the start code, not of the header byte.
                if (gathered[i] == 0 && gathered[i + 1] == 0 && gathered[i + 2] == 0 && gathered[i + 3] == 1 &&
                    (gathered[i + 4] & 0x60) != 0 && (gathered[i + 4] & 0x1F) == kNalSps) {
                    spsPos = i;
                    return true;
                }
            }
            // Nothing found in this unit: its later packets are ignored until the next unit
            // starts.
            open = false;
        }
    }
    return false;
}

namespace {

// The section a unit-start packet begins (after its pointer field), cut to its stated length less the
// CRC; empty when the packet holds none of the table asked for.
std::span<const uint8_t> SectionOf(const uint8_t* p, uint8_t tableId)
{
    if (!TsUnitStart(p)) return {};
    const std::span<const uint8_t> pl = TsPayload(p);
    if (pl.empty()) return {};
    // The pointer field says how many bytes lie between it and the section.
    const size_t at = 1 + size_t(pl[0]);
    if (at + 8 > pl.size() || pl[at] != tableId) return {};
    const size_t length = size_t(pl[at + 1] & 0x0F) << 8 | pl[at + 2];
    // The whole section must lie in this packet. A stated length of 13 gives a span of 3 + 13 - 4
    // = 12 bytes: the 8 header bytes and one 4-byte PAT entry.
    if (length < 9 || at + 3 + length > pl.size()) return {};
    // Fixed fields after the length (5 bytes), then the body, then the CRC (4 bytes).
    return pl.subspan(at, 3 + length - 4);
}

} // namespace

bool ReadProgramTables(const uint8_t* p, AVCStreamPids& pids)
{
    // Called packet by packet with the same pids, which carries the state. True means that the PMT
    // has been read and the caller can stop.
    if (pids.pmtFound) return true;
    const uint16_t pid = TsPid(p);
    if (pid == 0) {
        const auto pat = SectionOf(p, 0x00);
        for (size_t at = 8; at + 4 <= pat.size(); at += 4) {
            const int program = pat[at] << 8 | pat[at + 1];
            if (program == 0) continue; // the network PID
            // PIDs have 13 bits; the mask drops the three reserved ones. The first real program
            // wins.
            pids.pmt = uint16_t((pat[at + 2] & 0x1F) << 8 | pat[at + 3]);
            pids.patFound = true;
            break;
        }
        return false;
    }
    // A PMT that comes before the first PAT is passed over, as its PID isn't known yet.
    if (!pids.patFound || pid != pids.pmt) return false;
    const auto pmt = SectionOf(p, 0x02);
    if (pmt.size() < 12) return false;
    pids.pcr = uint16_t((pmt[8] & 0x1F) << 8 | pmt[9]);
    const size_t infoLength = size_t(pmt[10] & 0x0F) << 8 | pmt[11];
    bool video = false, audio = false;
    // Entries are five bytes plus their descriptors, and both lengths come from the stream, so the
    // bound is tested again on each round.
    for (size_t at = 12 + infoLength; at + 5 <= pmt.size();) {
        const uint8_t type = pmt[at];
        const uint16_t es = uint16_t((pmt[at + 1] & 0x1F) << 8 | pmt[at + 2]);
        // Type and PID are taken before this, since at now moves to the next entry.
        at += 5 + (size_t(pmt[at + 3] & 0x0F) << 8 | pmt[at + 4]);
        if (type == 0x1B && !video) {
            pids.video = es;
            video = true;
        } else if ((type == 0x81 || type == 0x80) && !audio) {
            pids.audio = es;
            audio = true;
        }
    }
    pids.videoFound = video;
    pids.audioFound = audio;
    // Set even if no matching stream was listed; videoFound and audioFound tell the cases apart.
    pids.pmtFound = true;
    return true;
}

AVCStreamPids FindStreamPids(std::span<const uint8_t> buf, const TsFraming& framing)
{
    AVCStreamPids pids;
    for (size_t k = 0, n = framing.CountIn(buf); k < n; ++k) {
        const uint8_t* p = framing.Packet(buf, k);
        // A packet without its sync byte is skipped here, whereas GatherTsAvcSps gives up on one.
        if (p[0] == 0x47 && ReadProgramTables(p, pids)) break;
    }
    return pids;
}

std::optional<uint64_t> FindLastPcr(std::span<const uint8_t> buf, const TsFraming& framing, uint16_t pcrPid)
{
    // The decrement inside the test lets an unsigned k run down to 0, and a count of 0 skips the
    // loop.
    for (size_t k = framing.CountIn(buf); k-- > 0;) {
        const uint8_t* p = framing.Packet(buf, k);
        if (TsPid(p) == pcrPid && TsHasPcr(p)) return TsPcrBase(p);
    }
    return std::nullopt;
}

int64_t PcrDurationMs(uint64_t first, uint64_t last)
{
    // The 33-bit clock runs at 90 kHz and wraps after about 26.5 hours; one wrap is allowed for.
    // From 2^33 - 90000 to 90000 is 180000 ticks, or 2000 ms.
    if (last < first) last += uint64_t{1} << 33;
    return static_cast<int64_t>((last - first) / 90);
}

const char* AvcProfileName(int profile_idc)
{
    for (const auto& p : kProfileNames)
        if (p.idc == profile_idc) return p.name;
    return "Unknown";
}

std::string AvcProfileLevelText(int profile_idc, int constraint_flags, int level_idc)
{
    std::string text = AvcProfileName(profile_idc);
    const bool set3 = (constraint_flags & 0x10) != 0;
    const bool baseLike = profile_idc == 66 || profile_idc == 77 || profile_idc == 88;
    const bool highLike = profile_idc == 100 || profile_idc == 110 || profile_idc == 122 || profile_idc == 144 ||
                          profile_idc == 244;
    if ((baseLike && level_idc == 11 && set3) || (highLike && level_idc == 9)) {
        text += "@L1b";
    } else {
        char level[32];
        std::snprintf(level, sizeof level, "@L%d.%d", level_idc / 10, level_idc % 10);
        text += level;
    }
    return text;
}

bool ReadAvcSpsTiming(std::span<const uint8_t> rbsp, AvcSpsTiming& out)
{
    // Reset first, so a failed read leaves defaults and not the values of an earlier stream. rbsp
    // must start after the NAL header, with the emulation prevention bytes already removed.
    out = AvcSpsTiming{};
    BitReader r = BitReader::Start(rbsp, false);
    if (!ReadSpsThroughFrameMbsOnly(r, out.sps)) return false;
    out.scan = out.sps.frame_mbs_only_flag ? 0 : 2;
    // The bit exists just when frame_mbs_only_flag is 0, and the order of the test keeps it from
    // being read otherwise. Scan ends as 0 for frames, 1 for adaptive frame/field coding and 2 for
    // undecided.
    if (!out.sps.frame_mbs_only_flag && BitReader::ReadBits(1, r)) out.scan = 1; // mb_adaptive_frame_field_flag
    BitReader::ReadBits(1, r);                                                     // direct_8x8_inference_flag
    if (BitReader::ReadBits(1, r)) {                                               // frame_cropping_flag
        // The four cropping offsets are read over to reach the VUI flag.
        for (int i = 0; i < 4; ++i) BitReader::ReadUE(r);
    }
    if (BitReader::ReadBits(1, r) && !r.overrun) ReadVui(r, out); // a damaged VUI keeps the defaults
    return true;
}

bool DecodeTsAvcSpsAndSei(std::span<const uint8_t> gathered, size_t spsPos, TsAvcStreamInfo& info)
{
    const size_t size = gathered.size();
    if (spsPos + 5 > size) return false;
    // The parameter set begins 5 bytes on, after the four-byte start code and the header. Without
    // a following start code its end is unknown, and it is refused.
    const size_t spsEnd = NextStartCode(gathered, spsPos + 5, size);
    if (spsEnd >= size) return false;

    std::vector<uint8_t> rbsp(spsEnd - (spsPos + 5));
    // Removing bytes can only shorten the data, so a buffer of the raw length is enough.
    rbsp.resize(RemoveEmulationPrevention(gathered.data() + spsPos + 5, rbsp.size(), rbsp.data()));
    AvcSpsTiming hrd;
    if (!ReadAvcSpsTiming(rbsp, hrd)) return false;
    const SpsFields& sps = hrd.sps;
    info.profileLevel = AvcProfileLevelText(sps.profile_idc, sps.constraint_flags, sps.level_idc);
    info.width = sps.Width();
    info.height = sps.Height();
    info.scan = hrd.scan;
    info.sarNum = hrd.sarNum;
    info.sarDen = hrd.sarDen;
    info.timeScale = hrd.timeScale;
    info.twoTicks = hrd.twoTicks;
    // These defaults must be in place before the SEI walk, which overwrites just what it finds. A
    // year or hour of -1 means not found. info.duration is the caller's and isn't touched.
    info.repeat = 1;
    info.mdpmFound = false;
    info.date.year = -1;
    info.date.hour = -1;
    info.date.timeZone = kNoTimeZone;

    // SEI walk up to the first slice.
    const size_t end = size > 8 ? size - 8 : 0;
    bool timingDone = false, mdpmDone = false;
    size_t pos = spsEnd;
    while (pos < end) {
        const size_t sc = StartCodeLength(gathered, pos, size);
        if (!sc) {
            // Starts at pos + 1 because pos was just found not to be a start code; this also keeps
            // the loop moving.
            pos = NextStartCode(gathered, pos + 1, end);
            continue;
        }
        const size_t header = pos + sc;
        if (header >= size) break;
        const int type = gathered[header] & 0x1F;
        const size_t unitEnd = NextStartCode(gathered, header + 1, size);
        if (type == kNalSps || type == kNalPps || type == kNalAud) {
            pos = unitEnd;
            continue;
        }
        if (type != kNalSei || unitEnd >= size) break; // a slice, or an SEI without an end

        std::vector<uint8_t> payload(unitEnd - (header + 1));
        payload.resize(RemoveEmulationPrevention(gathered.data() + header + 1, payload.size(), payload.data()));
        const std::span<const uint8_t> sei(payload);
        size_t mpos = 0;
        bool damaged = false;
        while (mpos + 2 <= sei.size()) {
            size_t msgType = 0, msgSize = 0;
            // Comparing with the bytes that are left, instead of adding msgSize to mpos, can't
            // overflow.
            if (!ReadSeiNumber(sei, mpos, msgType) || !ReadSeiNumber(sei, mpos, msgSize) ||
                msgSize > sei.size() - mpos) {
                damaged = true;
                break;
            }
            const auto msg = sei.subspan(mpos, msgSize);
            if (msgType == 1) {
                ReadPictureTiming(msg, hrd, info);
                timingDone = true;
                if (mdpmDone) return true;
                // Ends the walk through this SEI unit; the outer loop goes on to the next one in
                // search of the date.
                break;
            }
            // Message type 5 starts with a 16-byte identifier, so the tag is at 16 and the date
            // data at 20. The size test comes first and keeps memcmp inside the message.
            if (msgType == 5 && msgSize >= 20 && std::memcmp(msg.data() + 16, "MDPM", 4) == 0) {
                DecodeMdpmDate(msg.subspan(20), info.date);
                info.mdpmFound = true;
                mdpmDone = true;
            }
            mpos += msgSize;
        }
        // What was read before the damage is kept, and the function still reports success.
        if (damaged) break;
        if (timingDone && mdpmDone) return true;
        pos = unitEnd;
    }
    return true;
}

bool ReadFromStart(FileHandle file, size_t count, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    if (SeekFile(FILE_BEGIN, file, 0) != 0) return false;
    try {
        bytes.resize(count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const DWORD read = ReadFileBytes(bytes.data(), file, DWORD(count));
    // Zero bytes count as a failure if the error flag is set; an empty file gives true and an
    // empty vector. A file shorter than count gives what it has.
    if (read == 0 && g_bFileReadError) return false;
    bytes.resize(read);
    return true;
}

// Leaves the file position at the end, so a caller must seek before it reads again.
int64_t FileSizeOf(FileHandle file) { return SeekFile(FILE_END, file, 0); }

bool ReadTsAvcStreamInfo(FileHandle file, TsAvcStreamInfo& info, uint16_t videoPid)
{
    std::vector<uint8_t> window;
    if (!ReadFromStart(file, kTsAvcWindowSize, window) || window.size() < kTsAvcSmallestRead) return false;
    TsFraming framing;
    if (!FrameTsPackets(window, framing)) return false;
    std::vector<uint8_t> gathered;
    size_t spsPos = 0;
    std::optional<uint64_t> firstPcr;
    const AVCStreamPids pids = FindStreamPids(window, framing);
    // A videoPid of 0 means that the one from the program table is used.
    if (!GatherTsAvcSps(window, framing, gathered, spsPos, firstPcr, videoPid ? videoPid : pids.video, pids.pcr))
        return false;

    if (firstPcr) {
        // The last packets of the file, as many as the window held.
        const int64_t size = FileSizeOf(file);
        if (size < 0) return false;
        const int64_t length = int64_t(framing.packetLength);
        const int64_t firstStart = int64_t(framing.firstSync) - (length - int64_t(kTsPacketSize));
        const int64_t total = (size - firstStart) / length;
        // The tail is placed on the packet grid found at the start. With 192-byte packets, sync 4,
        // a count of 10 and a 192000-byte file, total is 1000 and tailSync is 4 + 990 * 192 =
        // 190084. The 9 * 192 + 188 = 1916 bytes read from there end exactly at 192000.
        const int64_t tailSync = int64_t(framing.firstSync) + (total - int64_t(framing.count)) * length;
        if (framing.count == 0 || tailSync < 0) return false;
        const size_t tailBytes = (framing.count - 1) * framing.packetLength + kTsPacketSize;
        if (SeekFile(FILE_BEGIN, file, tailSync) != tailSync) return false;
        window.resize(tailBytes);
        if (ReadFileBytes(window.data(), file, DWORD(tailBytes)) != tailBytes) return false;
        TsFraming tail = framing;
        // The window now starts at a sync byte, so the old offset no longer applies.
        tail.firstSync = 0;
        const std::optional<uint64_t> lastPcr = FindLastPcr(window, tail, pids.pcr);
        // With no clock reference in the tail the duration is 0, and the rest is still decoded.
        info.duration = lastPcr ? PcrDurationMs(*firstPcr, *lastPcr) : 0;
    } else {
        info.duration = 0;
    }
    return DecodeTsAvcSpsAndSei(gathered, spsPos, info);
}
