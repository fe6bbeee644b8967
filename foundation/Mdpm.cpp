/*
 * Extracts the camera record from an H.264 SEI unit and turns its entries into a date, a time zone
 * and a GPS version test. FindMdpmInSei strips the emulation prevention bytes into a copy, walks
 * the messages with ReadSeiNumber and reports the record as an offset and length into that copy.
 * That range is the input of DecodeMdpmDate and MdpmHasGpsVersion22, which both read it through
 * ReadMdpmEntries. No state is kept between calls.
 */
#include "foundation/Mdpm.h"

#include <cstring>

#include "foundation/BitReader.h"

namespace {

bool StartCodeAt(const uint8_t* p, size_t left)
{
    if (left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return true;
    return left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

} // namespace

bool ReadSeiNumber(std::span<const uint8_t> bytes, size_t& pos, size_t& value)
{
    value = 0;
    while (pos < bytes.size() && bytes[pos] == 0xFF) {
        value += 255;
        ++pos;
    }
    // A run of 0xFF up to the end has no closing byte and so no number. FF FF 05 gives 255 + 255 +
    // 5 = 515.
    if (pos >= bytes.size()) return false;
    value += bytes[pos++];
    return true;
}

bool FindMdpmInSei(size_t available, const uint8_t*& cursor, std::vector<uint8_t>& buffer, size_t& offset,
                   size_t& length)
{
    buffer.clear();
    offset = length = 0;
    const uint8_t* p = cursor;
    if (p == nullptr) return false;
    // The unit's own start code must be stepped over first, or the scan below would stop at once
    // with an empty body.
    if (available >= 5 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1 && p[4] == 0x06) {
        p += 5;
        available -= 5;
    } else if (available >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0x06) {
        p += 4;
        available -= 4;
    }
    // The end is sought while the bytes are still escaped, because unescaped data may itself
    // contain 00 00 01.
    size_t body = 0;
    while (body < available && !StartCodeAt(p + body, available - body)) ++body;
    cursor = p + body;
    if (body < 16) return false;

    std::vector<uint8_t> copy(body);
    const size_t u = RemoveEmulationPrevention(p, body, copy.data());
    size_t pos = 0;
    while (pos + 16 < u) {
        size_t type = 0, size = 0;
        const std::span<const uint8_t> sei(copy.data(), u);
        if (!ReadSeiNumber(sei, pos, type) || !ReadSeiNumber(sei, pos, size)) return false;
        if (size > u - pos) return false; // a message larger than what is left: the unit is damaged
        if (type == 5) {
            // 20 is the 16-byte UUID plus the four letters. A size of exactly 20 gives an empty
            // record, which has no entries.
            if (size >= 20 && std::memcmp(copy.data() + pos + 16, "MDPM", 4) == 0) {
                offset = pos + 20;
                length = size - 20;
                copy.resize(u);
                buffer = std::move(copy);
                return true;
            }
            return false;
        }
        pos += size;
    }
    return false;
}

std::vector<MdpmEntry> ReadMdpmEntries(std::span<const uint8_t> record)
{
    std::vector<MdpmEntry> entries;
    if (record.empty()) return entries;
    const size_t count = record[0];
    // Entry i fills bytes 1 + 5i to 5 + 5i, so an 11-byte record gives two entries even when its
    // count byte says three.
    for (size_t i = 0; i < count && 1 + 5 * i + 5 <= record.size(); ++i) {
        const uint8_t* e = record.data() + 1 + 5 * i;
        entries.push_back({e[0], {e[1], e[2], e[3], e[4]}});
    }
    return entries;
}

void DecodeMdpmDate(std::span<const uint8_t> record, MdpmDate& date)
{
    date.hour = -1;
    date.year = -1;
    date.timeZone = kNoTimeZone;
    bool haveDate = false, haveTime = false;
    for (const MdpmEntry& e : ReadMdpmEntries(record)) {
        if (e.tag == kMdpmTagDate) {
            haveDate = true;
            const uint8_t zone = e.data[0];
            if (zone != 0xFF) {
                // Bits 1 to 4 are hours, bit 0 a half hour and bit 5 the sign: 0x13 gives 570
                // minutes, 0x33 gives -570. Above 720 the zone stays kNoTimeZone.
                const int minutes = 60 * ((zone >> 1) & 0x0F) + 30 * (zone & 1);
                if (minutes <= 720) date.timeZone = (zone & 0x20) ? -minutes : minutes;
            }
            date.year = 100 * BcdValue(e.data[1]) + BcdValue(e.data[2]);
            date.month = BcdValue(e.data[3]);
        } else if (e.tag == kMdpmTagTime) {
            haveTime = true;
            date.day = BcdValue(e.data[0]);
            date.hour = BcdValue(e.data[1]);
            date.minute = BcdValue(e.data[2]);
            date.second = BcdValue(e.data[3]);
        }
        // Until both tags have been seen, a repeated tag overwrites the values of the earlier one.
        if (haveDate && haveTime) break;
    }
}

bool MdpmHasGpsVersion22(std::span<const uint8_t> record)
{
    for (const MdpmEntry& e : ReadMdpmEntries(record))
        if (e.tag == kMdpmTagGpsVersion) return e.data[0] == 2 && e.data[1] == 2;
    return false;
}
