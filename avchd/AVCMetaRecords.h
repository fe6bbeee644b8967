#pragma once
// The AVCHD camera records as they travel from filter to filter: the MDPM list and its tag table,
// the player's per-picture "Meta" sample, the jobs' Vaux sample and packet, and the 152-byte record
// the grabbers keep in a CMetaStore. Fixed byte layouts, written and read field by field.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/Mdpm.h"
#include "platform/Types.h"
#include "platform/graph/FormatBlocks.h"

using MDPMEntry = MdpmEntry;

// 256 slots indexed by tag, each holding the latest entry of that tag; tag byte 0xFF when absent.
struct MdpmTagTable {
    std::array<MDPMEntry, 256> slot;

    MdpmTagTable() { Clear(); }
    void Clear();
    // Copies the entry whole into the slot of its tag (a later entry of a tag wins).
    void Put(const MDPMEntry& e) { slot[e.tag] = e; }
    // The entry of a tag, or null when absent.
    const MDPMEntry* Find(uint8_t tag) const { return slot[tag].tag == 0xFF ? nullptr : &slot[tag]; }
    bool Has(uint8_t tag) const { return slot[tag].tag != 0xFF; }
    // The 1,280 bytes of the table (tag and four data bytes per slot).
    void ToBytes(uint8_t* out) const;
    void FromBytes(const uint8_t* in);
};

// Entries of a list (count byte, then 5-byte entries) into the table: at most `count`, and only
// entries that lie wholly inside the bytes.
void PutMdpmList(MdpmTagTable& table, std::span<const uint8_t> list);

// ---- The MDPM list kept per picture by the writers ----

// The stored list: a count byte and at most 256 entries.
constexpr size_t kMdpmListCapacity = 1 + 5 * 256;

// The bytes of a received list that are copied whole: the count byte and its entries, never more
// than the list holds nor than a stored list can take.
size_t MdpmListCopyLength(std::span<const uint8_t> list);

// Merges a new list into the stored one (for every picture that is not an I picture): a stored list
// without entries takes the new list whole; otherwise each new entry overwrites the first stored entry
// of its tag and entries of other tags are dropped. Returns the stored list's length in bytes after the
// merge (unchanged unless it was taken whole).
size_t MergeMdpmEntries(std::span<uint8_t> stored, size_t storedLength, std::span<const uint8_t> list);

// ---- AVCMetaSample: one per displayed picture on the player demultiplexer's "Meta" pin ----

constexpr size_t kAVCMetaSampleSize = 1334;
constexpr size_t kMetaOffPts = 0;          // 8 bytes, 33-bit PTS
constexpr size_t kMetaOffPosition = 8;     // 8 bytes, interpolated byte position
constexpr size_t kMetaOffFound = 16;       // 8 bytes, position of the picture's first packet
constexpr size_t kMetaOffFlags = 33;       // 4 bytes: picture type in bits 0-3
constexpr size_t kMetaOffMdpmLength = 49;  // 4 bytes
constexpr size_t kMetaOffMdpm = 53;        // count byte, then entries
constexpr size_t kMetaSampleHeader = 53;

using AVCMetaSample = std::array<uint8_t, kAVCMetaSampleSize>;

inline uint64_t MetaPts(const AVCMetaSample& s) { return GetLE64(s.data() + kMetaOffPts); }
inline uint64_t MetaPosition(const AVCMetaSample& s) { return GetLE64(s.data() + kMetaOffPosition); }
inline uint32_t MetaFlags(const AVCMetaSample& s) { return GetLE32(s.data() + kMetaOffFlags); }
inline uint32_t MetaMdpmLength(const AVCMetaSample& s) { return GetLE32(s.data() + kMetaOffMdpmLength); }
inline void SetMetaPts(AVCMetaSample& s, uint64_t v) { PutLE64(s.data() + kMetaOffPts, v); }
inline void SetMetaPositions(AVCMetaSample& s, uint64_t v)
{
    PutLE64(s.data() + kMetaOffPosition, v);
    PutLE64(s.data() + kMetaOffFound, v);
}
inline void SetMetaPosition(AVCMetaSample& s, uint64_t v) { PutLE64(s.data() + kMetaOffPosition, v); }
inline void SetMetaFlags(AVCMetaSample& s, uint32_t v) { PutLE32(s.data() + kMetaOffFlags, v); }
inline void SetMetaMdpmLength(AVCMetaSample& s, uint32_t v) { PutLE32(s.data() + kMetaOffMdpmLength, v); }
// The bytes delivered for a record: the header and its list.
inline size_t MetaSampleLength(const AVCMetaSample& s)
{
    const uint64_t n = kMetaSampleHeader + uint64_t(MetaMdpmLength(s));
    return n < kAVCMetaSampleSize ? size_t(n) : kAVCMetaSampleSize;
}

// What a reader takes from a delivered sample (of `length` bytes).
struct AVCMetaSampleView {
    uint64_t pts = 0;
    uint64_t position = 0;
    uint32_t flags = 15;
};
// Reads the fields of a sample and its entries into the table (emptied first). A sample too short
// for its announced entries gives the entries that fit; one without any list gives none. False when
// the sample is shorter than its fixed fields.
bool ReadAVCMetaSample(std::span<const uint8_t> sample, AVCMetaSampleView& view, MdpmTagTable& table);

// ---- AVCVauxSample: the private packets on PID 0x0811 that the jobs' source inserts ----

constexpr size_t kAVCVauxSampleSize = 170;
constexpr size_t kVauxMaxEntries = 31;

struct AVCVauxSampleView {
    int64_t blockIndex = 0;   // -1 in the closing packet
    uint32_t ptsLow = 0;
    uint8_t flags = 15;       // bits 0-3 picture type, bits 6-7 bits 32 and 33 of the PTS key
    uint8_t count = 0;
};
// Writes the 170-byte sample (entries beyond 31 are left out; the rest of the sample is zero).
void WriteAVCVauxSample(uint8_t* out, int64_t blockIndex, uint64_t ptsKey, int pictureType,
                        std::span<const MDPMEntry> entries);
// Reads a sample of `length` bytes: its fields and the entries that fit.
bool ReadAVCVauxSample(std::span<const uint8_t> sample, AVCVauxSampleView& view, MdpmTagTable& table);
// The 188-byte transport packet that carries a Vaux sample, with the picture's PTS field (five bytes
// as in its video PES header) and a continuity counter.
void WriteVauxPacket(uint8_t* out, uint8_t continuity, const uint8_t* ptsField, const uint8_t* sample);
// The PES PTS field of a 33-bit value (prefix nibble 2, marker bits set).
void EncodePtsField(uint8_t* out, uint64_t pts);
// A PTS as an ordering key against the stream's base PTS: 2^33 is added when it wrapped below the base.
inline uint64_t PtsKeyWithWrap(uint64_t pts, uint64_t base)
{
    return pts < base ? pts + (uint64_t{1} << 33) : pts;
}

// ---- AVCMetaRecord: the grabbers' per-picture record in CMetaStore ----

inline constexpr std::array<uint8_t, 24> kAVCMetaRecordTags = {0x13, 0x14, 0x18, 0x19, 0x70, 0x71, 0x73, 0x7F,
                                                               0xA1, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
                                                               0xB7, 0xB8, 0xB9, 0xBA, 0xC1, 0xC2, 0xC3, 0xC4};

struct AVCMetaRecord {
    REFERENCE_TIME startTime; // the store key
    uint8_t unset1[8];
    uint64_t progress; // in source blocks
    uint8_t unset2[4];
    uint8_t pictureType; // 0 I, 1 P, 2 B, 15 or 0xFF none
    uint8_t unset3;
    uint8_t entries[24][5]; // whole entries by kAVCMetaRecordTags, or all 0xFF
    uint8_t unset4[2];
};
static_assert(sizeof(AVCMetaRecord) == 152 && offsetof(AVCMetaRecord, entries) == 30);

// A record of the picture: every byte 0xFF, then the times, type and the entries of the 24 tags.
AVCMetaRecord MakeAVCMetaRecord(REFERENCE_TIME start, uint64_t progress, uint8_t pictureType,
                                const MdpmTagTable& table);
// The record's entries as a tag table.
void AVCMetaRecordToTable(const AVCMetaRecord& record, MdpmTagTable& table);
