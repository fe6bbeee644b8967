#pragma once
// DV frame geometry and the pack table: where the camera's 5-byte packs sit in a frame and how the
// first copy of each pack identifier is gathered. Plain code over bytes, shared by the file model,
// the metadata buffer and the overlay filter.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace dv {

constexpr uint32_t kDifBlockSize = 80;
constexpr uint32_t kDifSequenceSize = 12000; // 150 blocks
constexpr uint32_t kFrameSize525 = 120000;   // 10 sequences, 525/60
constexpr uint32_t kFrameSize625 = 144000;   // 12 sequences, 625/50
constexpr uint32_t kFrameSize625Double = 288000;

// Blocks of one DIF sequence that hold packs.
constexpr std::array<uint32_t, 2> kSubcodeBlocks{1, 2};
constexpr uint32_t kSubcodeSyncBlocks = 6; // 8 bytes each from byte 3; the pack at byte 6 + 8k
constexpr std::array<uint32_t, 3> kVauxBlocks{3, 4, 5};
constexpr uint32_t kVauxPacksPerBlock = 15; // pack k at byte 3 + 5k
constexpr std::array<uint32_t, 9> kAudioBlocks{6, 22, 38, 54, 70, 86, 102, 118, 134}; // pack at bytes 3..7

// Pack identifiers the program reads.
enum PackId : uint8_t {
    kPackTimecode = 0x13,
    kPackBinaryGroup = 0x14,
    kPackAauxSource = 0x50,
    kPackVauxSource = 0x60,
    kPackVauxControl = 0x61,
    kPackRecDate = 0x62,
    kPackRecTime = 0x63,
    kPackCamera1 = 0x70,
    kPackCamera2 = 0x71,
    kPackShutter = 0x7F,
    kPackEmpty = 0xFF,
};

// PC1..PC4 of a pack as one little-endian value, the form DVINFO keeps them in.
constexpr uint32_t PackValue(const uint8_t* pack)
{
    return uint32_t(pack[1]) | (uint32_t(pack[2]) << 8) | (uint32_t(pack[3]) << 16) | (uint32_t(pack[4]) << 24);
}

// f-number x 10 for the camera pack's iris codes 0 to 60.
inline constexpr std::array<int, 61> kIrisTable{
    10,  11,  12,  13,  14,  16,  17,  18,  20,  22,  24,  26,  28,  31,  34,  37,  40,  44,  48,  52,  56,
    62,  68,  73,  80,  87,  96,  100, 110, 120, 130, 150, 160, 170, 190, 210, 230, 250, 270, 290, 320, 350,
    380, 410, 450, 490, 540, 590, 640, 700, 760, 830, 910, 990, 1080, 1170, 1280, 1400, 1520, 1660, 1810};

// Offset of the subcode pack of sync block k (0..5) within a subcode block.
constexpr uint32_t SubcodePackOffset(uint32_t k) { return 6 + 8 * k; }
// Offset of VAUX pack k (0..14) within a VAUX block.
constexpr uint32_t VauxPackOffset(uint32_t k) { return 3 + 5 * k; }

// 256 entries of 5 bytes indexed by pack identifier; byte 0 is 0xFF when the entry is empty.
struct DVPackTable {
    std::array<std::array<uint8_t, 5>, 256> entry{};

    DVPackTable() { Clear(); }
    // Marks all entries empty (bytes 1 to 4 are left as they are).
    void Clear()
    {
        for (auto& e : entry) e[0] = kPackEmpty;
    }
    bool Has(uint8_t id) const { return entry[id][0] != kPackEmpty; }
    // PC1..PC4 of a present pack (index 1..4 of the entry).
    const std::array<uint8_t, 5>& Pack(uint8_t id) const { return entry[id]; }
    // Keeps the pack when its identifier is not yet present; 0xFF places are ignored.
    void Offer(const uint8_t* pack)
    {
        const uint8_t id = pack[0];
        if (id == kPackEmpty || entry[id][0] != kPackEmpty) return;
        entry[id] = {pack[0], pack[1], pack[2], pack[3], pack[4]};
    }
};

// Number of whole DIF sequences in a frame buffer.
constexpr uint32_t SequenceCount(size_t frameBytes) { return static_cast<uint32_t>(frameBytes / kDifSequenceSize); }

// Fills the table from a frame: per sequence the subcode, then the VAUX, then the AAUX packs; the
// first copy of an identifier wins. Only whole sequences inside the span are read.
void FillPackTable(DVPackTable& table, std::span<const uint8_t> frame);

// Line period in seconds for shutter speeds: 64 us for 625/50 frame sizes, else 63.492 us.
double LinePeriodForFrameSize(uint32_t frameSize);

// Calls f(pack) for each subcode pack of one sequence (block 1 then 2, sync blocks 0..5).
template <typename F> void ForEachSubcodePack(const uint8_t* seq, F&& f)
{
    for (uint32_t b : kSubcodeBlocks)
        for (uint32_t k = 0; k < kSubcodeSyncBlocks; ++k)
            if (!f(seq + b * kDifBlockSize + SubcodePackOffset(k))) return;
}
// Calls f(pack) for each VAUX pack of one sequence (blocks 3..5, packs 0..14); f returns false to stop.
template <typename F> void ForEachVauxPack(const uint8_t* seq, F&& f)
{
    for (uint32_t b : kVauxBlocks)
        for (uint32_t k = 0; k < kVauxPacksPerBlock; ++k)
            if (!f(seq + b * kDifBlockSize + VauxPackOffset(k))) return;
}
// Calls f(pack) for each AAUX pack of one sequence; f returns false to stop.
template <typename F> void ForEachAauxPack(const uint8_t* seq, F&& f)
{
    for (uint32_t b : kAudioBlocks)
        if (!f(seq + b * kDifBlockSize + 3)) return;
}

// Binary-coded decimal helpers: units nibble plus tens bits under a mask.
constexpr int32_t Bcd(uint8_t v, uint8_t tensMask) { return (v & 0x0F) + 10 * ((v & tensMask) >> 4); }

// The one rule for a recording date pack (0x62), for every reader of one: every digit of the year and
// the units of the month and the day decimal, the month 1 to 12 and the day 1 to 31. A damaged pack
// gives no date at all rather than a date made of its bad digits.
inline bool RecDatePackValid(const uint8_t* p)
{
    if ((p[4] >> 4) > 9 || (p[4] & 0x0F) > 9 || (p[3] & 0x0F) > 9 || (p[2] & 0x0F) > 9) return false;
    const int32_t month = Bcd(p[3], 0x10), day = Bcd(p[2], 0x30);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}
inline bool RecDatePackValid(const std::array<uint8_t, 5>& p) { return RecDatePackValid(p.data()); }

} // namespace dv
