/*
 * Moves camera entries between the tag table and the fixed byte layouts that carry them: lists,
 * player samples, job samples with their packets, and stored records. Sample readers and the
 * record converter empty the table first and then put entries in stream order, so the last entry
 * of a tag is the one kept. Readers bound every count byte by the bytes really present. Writers
 * fill buffers whose size the caller must guarantee, as they receive only a pointer.
 */
#include "avchd/AVCMetaRecords.h"

#include <algorithm>
#include <cstring>

#include "avchd/AVCPackets.h"

void MdpmTagTable::Clear()
{
    for (auto& e : slot) {
        // The tag byte alone decides presence, so an entry whose own tag is 0xFF still reads as
        // absent after a Put.
        e.tag = 0xFF;
        e.data = {0xFF, 0xFF, 0xFF, 0xFF};
    }
}

void MdpmTagTable::ToBytes(uint8_t* out) const
{
    for (size_t i = 0; i < slot.size(); ++i) {
        out[5 * i] = slot[i].tag;
        std::memcpy(out + 5 * i + 1, slot[i].data.data(), 4);
    }
}

void MdpmTagTable::FromBytes(const uint8_t* in)
{
    for (size_t i = 0; i < slot.size(); ++i) {
        slot[i].tag = in[5 * i];
        std::memcpy(slot[i].data.data(), in + 5 * i + 1, 4);
    }
}

void PutMdpmList(MdpmTagTable& table, std::span<const uint8_t> list)
{
    for (const MdpmEntry& e : ReadMdpmEntries(list)) table.Put(e);
}

size_t MdpmListCopyLength(std::span<const uint8_t> list)
{
    if (list.empty()) return 0;
    // A count of 3 in a 40-byte list gives min(40, 1281, 16) = 16 bytes.
    return std::min({list.size(), kMdpmListCapacity, size_t(1) + 5 * size_t(list[0])});
}

size_t MergeMdpmEntries(std::span<uint8_t> stored, size_t storedLength, std::span<const uint8_t> list)
{
    if (stored.empty() || list.empty()) return storedLength;
    if (stored[0] == 0) {
        const size_t n = std::min(MdpmListCopyLength(list), stored.size());
        std::memcpy(stored.data(), list.data(), n);
        return n;
    }
    if (list[0] == 0) return storedLength;
    // The count byte is limited by the room in the buffer, so the search below cannot run past its
    // end.
    const size_t storedCount = std::min<size_t>(stored[0], (stored.size() - 1) / 5);
    for (const MdpmEntry& e : ReadMdpmEntries(list)) {
        for (size_t k = 0; k < storedCount; ++k) {
            uint8_t* s = stored.data() + 1 + 5 * k;
            if (s[0] != e.tag) continue;
            s[0] = e.tag;
            std::memcpy(s + 1, e.data.data(), 4);
            break;
        }
    }
    return storedLength;
}

bool ReadAVCMetaSample(std::span<const uint8_t> s, AVCMetaSampleView& view, MdpmTagTable& table)
{
    table.Clear();
    if (s.size() < kMetaSampleHeader) return false;
    view.pts = GetLE64(s.data() + kMetaOffPts);
    view.position = GetLE64(s.data() + kMetaOffPosition);
    view.flags = GetLE32(s.data() + kMetaOffFlags);
    // Signed: a sample without a list (53 bytes) has no entries.
    const int64_t fit = (int64_t(s.size()) - 54) / 5;
    if (s.size() <= kMetaOffMdpm || fit <= 0) return true;
    // A 70-byte sample has room for (70 - 54) / 5 = 3 entries, so a count byte of 5 still reads
    // only 3.
    const int64_t n = std::min<int64_t>(s[kMetaOffMdpm], fit);
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t* e = s.data() + 54 + 5 * i;
        MdpmEntry entry;
        entry.tag = e[0];
        std::memcpy(entry.data.data(), e + 1, 4);
        table.Put(entry);
    }
    return true;
}

void EncodePtsField(uint8_t* out, uint64_t pts)
{
    // The prefix must be in place first, because WritePesTime keeps the high nibble it finds in
    // this byte.
    out[0] = 0x20;
    WritePesTime(out, pts);
}

void WriteAVCVauxSample(uint8_t* out, int64_t blockIndex, uint64_t ptsKey, int pictureType,
                        std::span<const MDPMEntry> entries)
{
    std::memset(out, 0, kAVCVauxSampleSize);
    PutLE64(out, uint64_t(blockIndex));
    PutLE32(out + 8, uint32_t(ptsKey));
    // Bits 32 and 33 of the key land in bits 6 and 7: a key of 2^33 gives 0x80. Without them a
    // wrapped key would lose its order.
    out[12] = uint8_t((pictureType & 0x0F) | ((ptsKey >> 26) & 0xC0));
    // 31 entries end at byte 14 + 155 = 169 of 170; one more would overrun the sample.
    const size_t n = std::min(entries.size(), kVauxMaxEntries);
    out[13] = uint8_t(n);
    for (size_t i = 0; i < n; ++i) {
        out[14 + 5 * i] = entries[i].tag;
        std::memcpy(out + 15 + 5 * i, entries[i].data.data(), 4);
    }
}

bool ReadAVCVauxSample(std::span<const uint8_t> s, AVCVauxSampleView& view, MdpmTagTable& table)
{
    table.Clear();
    if (s.size() < 14) return false;
    view.blockIndex = int64_t(GetLE64(s.data()));
    view.ptsLow = GetLE32(s.data() + 8);
    view.flags = s[12];
    view.count = s[13];
    // view.count keeps the announced number even when fewer entries fit.
    const size_t n = std::min<size_t>(view.count, (s.size() - 14) / 5);
    for (size_t i = 0; i < n; ++i) {
        MdpmEntry e;
        e.tag = s[14 + 5 * i];
        std::memcpy(e.data.data(), s.data() + 15 + 5 * i, 4);
        table.Put(e);
    }
    return true;
}

void WriteVauxPacket(uint8_t* out, uint8_t continuity, const uint8_t* ptsField, const uint8_t* sample)
{
    // Unit start on PID 0x0811, then a private stream 1 PES header with a PTS only. Its length
    // 0xB2 = 178 covers 3 header bytes, the 5-byte PTS and the 170-byte sample; with the 10 bytes
    // before them that fills 188 exactly.
    static constexpr uint8_t kHeader[13] = {0x47, 0x48, 0x11, 0x10, 0x00, 0x00, 0x01, 0xBD, 0x00, 0xB2, 0x89, 0x80, 0x05};
    std::memcpy(out, kHeader, sizeof kHeader);
    out[3] = uint8_t(0x10 | (continuity & 0x0F));
    std::memcpy(out + 13, ptsField, 5);
    std::memcpy(out + 18, sample, kAVCVauxSampleSize);
}

AVCMetaRecord MakeAVCMetaRecord(REFERENCE_TIME start, uint64_t progress, uint8_t pictureType,
                                const MdpmTagTable& table)
{
    AVCMetaRecord r;
    // The fill marks the entries of absent tags, since 0xFF is not among the record's tags.
    std::memset(&r, 0xFF, sizeof r);
    r.startTime = start;
    r.progress = progress;
    r.pictureType = pictureType;
    for (size_t k = 0; k < kAVCMetaRecordTags.size(); ++k) {
        const MDPMEntry* e = table.Find(kAVCMetaRecordTags[k]);
        if (!e) continue;
        r.entries[k][0] = e->tag;
        std::memcpy(&r.entries[k][1], e->data.data(), 4);
    }
    return r;
}

void AVCMetaRecordToTable(const AVCMetaRecord& record, MdpmTagTable& table)
{
    table.Clear();
    for (size_t k = 0; k < kAVCMetaRecordTags.size(); ++k) {
        // Each position belongs to one tag, so a filler or foreign entry is skipped.
        if (record.entries[k][0] != kAVCMetaRecordTags[k]) continue;
        MDPMEntry e;
        e.tag = record.entries[k][0];
        std::memcpy(e.data.data(), &record.entries[k][1], 4);
        table.Put(e);
    }
}
