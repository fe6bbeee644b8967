/*
 * Cuts a byte stream fed in arbitrary pieces into PES payloads and hands each to the sink with its
 * output index and PTS. Feed goes by the input kind: transport packets are gathered per PID into a
 * PES until it is complete, while program data is parsed unit by unit from one buffer. What a call
 * cannot finish waits in m_carry and m_pes for the next, so bytes must arrive in order. Finish
 * pushes out what remains, and Reset forgets it together with the first clock. Mappings survive
 * both.
 */
#include "platform/mpeg2/Mpeg2DemuxCore.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr size_t kTsPacket = 188;
// A PES that grows beyond this without an end is delivered as it stands (damaged or endless stream).
constexpr size_t kMaxPes = 16u << 20;

bool HasNoPesHeader(uint8_t streamId)
{
    // Program stream map, padding, private stream 2, ECM, EMM, directory, DSM-CC, H.222.1 type E.
    return streamId == 0xBC || streamId == 0xBE || streamId == 0xBF || streamId == 0xF0 || streamId == 0xF1 ||
           streamId == 0xFF || streamId == 0xF2 || streamId == 0xF8;
}
} // namespace

// The 33 bits lie as 3, 8, 7, 8 and 7 bits, with marker bits between them that are shifted out
// unchecked. The bytes 21 00 05 BF 21 give 65536 + 24448 + 16 = 90000, one second.
int64_t ReadPesTimestamp(const uint8_t* p)
{
    return (int64_t(p[0] >> 1) & 7) << 30 | int64_t(p[1]) << 22 | int64_t(p[2] >> 1) << 15 | int64_t(p[3]) << 7 |
           int64_t(p[4] >> 1);
}

bool ParsePesHeader(const uint8_t* p, size_t n, size_t* payloadOffset, std::optional<int64_t>* pts)
{
    pts->reset();
    if (n < 6 || p[0] != 0 || p[1] != 0 || p[2] != 1) return false;
    // In these packets the data follows the length field directly, so the payload starts at byte 6
    // and there is no PTS.
    if (HasNoPesHeader(p[3])) {
        *payloadOffset = 6;
        return true;
    }
    if (n < 7) return false;
    // MPEG-2 syntax has '10' in the top bits of byte 6; a zero byte there is the same layout with the
    // marker left out (as in inserted frame-information packets). Anything else is MPEG-1 syntax.
    if ((p[6] & 0xC0) == 0x80 || p[6] == 0x00) {
        if (n < 9) return false;
        // Byte 8 counts the optional header bytes after it: 5 for a lone PTS puts the payload at
        // 14. The check against n also keeps the time stamp read in bounds. An end equal to n
        // passes, so callers must test for an empty payload.
        const size_t end = 9 + size_t(p[8]);
        if (end > n) return false;
        if ((p[7] & 0x80) && p[8] >= 5) *pts = ReadPesTimestamp(p + 9);
        *payloadOffset = end;
        return true;
    }
    size_t i = 6;
    for (int stuffing = 0; i < n && p[i] == 0xFF && stuffing < 16; ++stuffing) ++i;
    if (i < n && (p[i] & 0xC0) == 0x40) i += 2; // buffer scale and size
    // The two-byte skip above may step past the end, so this check has to follow it.
    if (i >= n) return false;
    if ((p[i] & 0xF0) == 0x20) {
        if (i + 5 > n) return false;
        *pts = ReadPesTimestamp(p + i);
        i += 5;
    } else if ((p[i] & 0xF0) == 0x30) {
        // PTS and DTS of five bytes each; the DTS is skipped unread.
        if (i + 10 > n) return false;
        *pts = ReadPesTimestamp(p + i);
        i += 10;
    } else {
        ++i; // 0x0F: no time stamps
    }
    *payloadOffset = i;
    return true;
}

void CMpeg2DemuxCore::SetTransport(uint32_t offset, uint32_t stride)
{
    m_input = Input::Transport;
    m_offset = offset;
    // A unit must hold its whole packet, or TransportPacket would read past it: offset 4 with
    // stride 188 becomes 192.
    m_stride = std::max<uint32_t>(stride, offset + kTsPacket);
    Reset();
}

void CMpeg2DemuxCore::SetProgram()
{
    m_input = Input::Program;
    Reset();
}

void CMpeg2DemuxCore::MapPid(uint16_t pid, int output)
{
    // PIDs have 13 bits. A PID has one output, so mapping it again replaces the earlier one.
    m_pidOutputs[pid & 0x1FFF] = output;
}

void CMpeg2DemuxCore::MapStreamId(uint8_t streamId, std::optional<uint8_t> substream, int dataOffset, int output)
{
    // Several outputs may share a stream id, each with its own filter. A negative offset becomes
    // 0, as ProgramPes casts it to an unsigned size.
    m_streamMaps.emplace(streamId, StreamMap{substream, std::max(0, dataOffset), output});
}

void CMpeg2DemuxCore::UnmapOutput(int output)
{
    std::erase_if(m_pidOutputs, [&](const auto& e) { return e.second == output; });
    std::erase_if(m_streamMaps, [&](const auto& e) { return e.second.output == output; });
}

void CMpeg2DemuxCore::Reset()
{
    m_carry.clear();
    m_pes.clear();
    m_firstClock.reset();
}

void CMpeg2DemuxCore::NoteClock(int64_t value)
{
    // Later references are ignored until Reset, so the value can serve as a fixed origin.
    if (!m_firstClock) m_firstClock = value;
}

void CMpeg2DemuxCore::Feed(const uint8_t* data, size_t length)
{
    if (!data || !length) return;
    if (m_input == Input::Transport) FeedTransport(data, length);
    else FeedProgram(data, length);
}

void CMpeg2DemuxCore::Finish()
{
    if (m_input == Input::Transport) {
        // An open PES goes out even if shorter than its declared length; this is also how the last
        // one of undeclared length gets delivered.
        for (auto& [pid, pes] : m_pes) {
            auto it = m_pidOutputs.find(pid);
            if (it != m_pidOutputs.end() && pes.started) DeliverPes(pes, it->second);
        }
        m_pes.clear();
    } else {
        size_t pos = 0;
        while (pos < m_carry.size()) {
            // With final set, each call uses at least one byte, so the loop ends.
            const size_t used = ProgramUnit(m_carry.data() + pos, m_carry.size() - pos, true);
            if (!used) break;
            pos += used;
        }
    }
    m_carry.clear();
}

// ---- Transport stream -----------------------------------------------------------------------------

void CMpeg2DemuxCore::FeedTransport(const uint8_t* data, size_t length)
{
    const size_t stride = m_stride;
    // Complete a unit begun in an earlier call.
    if (!m_carry.empty()) {
        // The carry is shorter than a stride here, so the subtraction cannot wrap.
        const size_t take = std::min(stride - m_carry.size(), length);
        m_carry.insert(m_carry.end(), data, data + take);
        data += take;
        length -= take;
        if (m_carry.size() < stride) return;
        if (m_carry[m_offset] == 0x47) {
            TransportPacket(m_carry.data() + m_offset);
            m_carry.clear();
        } else {
            // Lost sync inside the carried unit: look again from its second byte, then go on.
            std::vector<uint8_t> rest(m_carry.begin() + 1, m_carry.end());
            m_carry.clear();
            // One byte short of a unit, this call delivers nothing and only carries on from the
            // next possible sync byte. The carry must be empty first, or the bytes would be
            // appended to it.
            FeedTransport(rest.data(), rest.size());
            FeedTransport(data, length);
            return;
        }
    }
    size_t i = 0;
    while (i + stride <= length) {
        if (data[i + m_offset] != 0x47) {
            ++i; // resynchronise on the next sync byte
            continue;
        }
        TransportPacket(data + i + m_offset);
        i += stride;
    }
    // Keep a partial unit, from a sync byte on (or the tail while it might still hold one).
    while (i < length && i + m_offset < length && data[i + m_offset] != 0x47) ++i;
    // With stride 188, a feed of 1000 bytes in sync yields five packets and carries 60 bytes; the
    // next call takes 128 more.
    if (i < length) m_carry.assign(data + i, data + length);
}

void CMpeg2DemuxCore::TransportPacket(const uint8_t* p)
{
    if (p[1] & 0x80) return; // transport error
    const bool unitStart = p[1] & 0x40;
    const uint16_t pid = uint16_t((p[1] & 0x1F) << 8 | p[2]);
    const int control = (p[3] >> 4) & 3;
    size_t idx = 4;
    if (control & 2) {
        const size_t afLength = p[4];
        if (afLength > 183) return;
        // Seven bytes are the flags and a six-byte PCR, of which the 33-bit 90 kHz base is used.
        // This comes before the PID lookup, so a PCR on an unmapped PID counts too.
        if (afLength >= 7 && (p[5] & 0x10)) {
            const int64_t pcr = int64_t(p[6]) << 25 | int64_t(p[7]) << 17 | int64_t(p[8]) << 9 | int64_t(p[9]) << 1 |
                                int64_t(p[10] >> 7);
            NoteClock(pcr);
        }
        idx = 5 + afLength;
    }
    if (!(control & 1) || idx >= kTsPacket) return;
    auto out = m_pidOutputs.find(pid);
    if (out == m_pidOutputs.end()) return;

    PesAssembly& pes = m_pes[pid];
    if (unitStart) {
        // A new unit start is what ends a PES that declares no length.
        if (pes.started) DeliverPes(pes, out->second);
        pes.bytes.clear();
        pes.started = true;
    }
    if (!pes.started) return; // joined in the middle of a PES
    pes.bytes.insert(pes.bytes.end(), p + idx, p + kTsPacket);
    if (pes.bytes.size() >= 6) {
        const size_t declared = size_t(pes.bytes[4]) << 8 | pes.bytes[5];
        // Zero means undeclared. A declared 176 makes 182 bytes, so the last 2 of a 184-byte
        // payload are cut off.
        if (declared && pes.bytes.size() >= 6 + declared) {
            pes.bytes.resize(6 + declared); // stuffing after the packet
            DeliverPes(pes, out->second);
        } else if (pes.bytes.size() > kMaxPes) {
            DeliverPes(pes, out->second);
        }
    }
}

void CMpeg2DemuxCore::DeliverPes(PesAssembly& pes, int output)
{
    // Further packets of the PID are ignored until the next unit start. The sink gets a pointer
    // into this buffer, which is cleared right after, so it must copy what it keeps.
    pes.started = false;
    size_t offset = 0;
    std::optional<int64_t> pts;
    if (ParsePesHeader(pes.bytes.data(), pes.bytes.size(), &offset, &pts) && offset < pes.bytes.size())
        m_sink(output, pes.bytes.data() + offset, pes.bytes.size() - offset, pts);
    pes.bytes.clear();
}

// ---- Program stream -------------------------------------------------------------------------------

void CMpeg2DemuxCore::FeedProgram(const uint8_t* data, size_t length)
{
    m_carry.insert(m_carry.end(), data, data + length);
    size_t pos = 0;
    while (pos < m_carry.size()) {
        const size_t used = ProgramUnit(m_carry.data() + pos, m_carry.size() - pos, false);
        if (!used) break;
        pos += used;
    }
    // Erased once after the loop, since units are parsed in place and payload pointers lead into
    // this buffer.
    m_carry.erase(m_carry.begin(), m_carry.begin() + std::ptrdiff_t(pos));
}

size_t CMpeg2DemuxCore::ProgramUnit(const uint8_t* p, size_t n, bool final)
{
    if (n < 4) return final ? n : 0;
    // Codes below B9 occur inside video data and do not begin a unit here.
    if (p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] < 0xB9) {
        // Not at a start code: skip to the next one.
        for (size_t i = 1; i + 3 < n; ++i)
            if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] >= 0xB9) return i;
        // The last three bytes may begin a start code cut by the feed, so they stay: of 10 bytes,
        // 7 are skipped.
        return n > 3 ? n - 3 : (final ? n : 0);
    }
    const uint8_t id = p[3];
    if (id == 0xB9) return 4; // program end
    if (id == 0xBA) {
        if (n < 5) return final ? n : 0;
        size_t size;
        int64_t scr;
        if ((p[4] & 0xC0) == 0x40) { // MPEG-2 pack header
            if (n < 14) return final ? n : 0;
            // The low three bits of byte 13 count the stuffing bytes after the header.
            size = 14 + (p[13] & 7);
            scr = (int64_t(p[4] >> 3) & 7) << 30 | int64_t(p[4] & 3) << 28 | int64_t(p[5]) << 20 |
                  (int64_t(p[6] >> 3) & 0x1F) << 15 | int64_t(p[6] & 3) << 13 | int64_t(p[7]) << 5 | int64_t(p[8] >> 3);
        } else { // MPEG-1 pack header
            if (n < 12) return final ? n : 0;
            size = 12;
            scr = ReadPesTimestamp(p + 4);
        }
        if (size > n) return final ? n : 0;
        NoteClock(scr);
        return size;
    }
    if (n < 6) return final ? n : 0;
    // The length field counts the bytes after itself: 07 EC is 2028, a unit of 2034 bytes.
    const size_t size = 6 + (size_t(p[4]) << 8 | p[5]);
    if (size > n) {
        if (!final) return 0;
        return n; // a packet cut by the end of the stream is dropped
    }
    // A system header has the same length field but no payload, so it is only stepped over.
    if (id != 0xBB) ProgramPes(p, size);
    return size;
}

void CMpeg2DemuxCore::ProgramPes(const uint8_t* p, size_t n)
{
    auto [first, last] = m_streamMaps.equal_range(p[3]);
    if (first == last) return;
    size_t offset = 0;
    std::optional<int64_t> pts;
    if (!ParsePesHeader(p, n, &offset, &pts) || offset >= n) return;
    const uint8_t* payload = p + offset;
    const size_t length = n - offset;
    for (auto it = first; it != last; ++it) {
        const StreamMap& m = it->second;
        // The sub-stream byte is tested before the skip and counts towards it: with an offset of
        // 4, that byte and the next three are left out.
        if (m.substream && payload[0] != *m.substream) continue;
        const size_t skip = size_t(m.dataOffset);
        if (skip >= length) continue;
        m_sink(m.output, payload + skip, length - skip, pts);
    }
}
