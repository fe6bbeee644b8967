#pragma once
// The camera record ("MDPM") that AVCHD camcorders keep in H.264 SEI user data: finding it and
// decoding the few tags every family needs (recording date, time zone, GPS version).
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

// An SEI payload type or size at pos: 255 for each 0xFF byte plus the first other byte. False
// when the bytes end first.
bool ReadSeiNumber(std::span<const uint8_t> bytes, size_t& pos, size_t& value);

// At `cursor` (optionally on the 00 00 00 01 06 / 00 00 01 06 start of an SEI NAL) looks for a
// user-data-unregistered message whose payload carries "MDPM" after its 16-byte UUID. The cursor
// always moves to the next start code (or the end), so a NAL walk goes on there. On true, `buffer`
// holds the unescaped NAL body and buffer[offset .. offset + length) is the record: a count byte
// and 5-byte entries. Every message size is checked against the bytes that remain; one that does
// not fit ends the search with false.
bool FindMdpmInSei(size_t available, const uint8_t*& cursor, std::vector<uint8_t>& buffer, size_t& offset,
                   size_t& length);

struct MdpmEntry {
    uint8_t tag = 0xFF;
    std::array<uint8_t, 4> data{};
};

// Entries of a record (count byte, then entries), read while an entry lies wholly inside the
// record and fewer than its count were read.
std::vector<MdpmEntry> ReadMdpmEntries(std::span<const uint8_t> record);

constexpr uint8_t kMdpmTagDate = 0x18;       // zone, century, year, month
constexpr uint8_t kMdpmTagTime = 0x19;       // day, hour, minute, second
constexpr uint8_t kMdpmTagGpsVersion = 0xB0; // 2 2 x x for version 2.2
constexpr int32_t kNoTimeZone = std::numeric_limits<int32_t>::max();

// Recording date from tags 0x18 and 0x19. Year and hour become -1 and the zone kNoTimeZone before
// the entries are read; the other fields keep what the caller put in when their tag is missing.
struct MdpmDate {
    int year = -1, month = 0, day = 0, hour = -1, minute = 0, second = 0;
    int32_t timeZone = kNoTimeZone; // minutes east of UTC
};
void DecodeMdpmDate(std::span<const uint8_t> record, MdpmDate& date);

// The first GPS version entry says 2.2; no such entry is false.
bool MdpmHasGpsVersion22(std::span<const uint8_t> record);

// 10 x high nibble + low nibble, not validated.
constexpr int BcdValue(uint8_t b) { return 10 * (b >> 4) + (b & 0x0F); }
