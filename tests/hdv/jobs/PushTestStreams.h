#pragma once
// Small HDV transport streams built packet by packet for the push source's tables: program tables,
// clock references, one-packet pictures with their PES time stamps and GOP headers, 1080 auxiliary
// packets (a PES without optional header behind an adaptation field) and 720 auxiliary packets, in slots
// of any size. What comes out of the push source is read back slot by slot.
#include <cstdint>
#include <map>
#include <vector>

#include "hdv/M2TPushStream.h"
#include "hdv/M2TStream.h"
#include "tests/hdv/HdvTestPackets.h"

namespace pushtest {

using hdvtest::Append;
using hdvtest::Bytes;

struct Pids {
    uint16_t video, aux, audio, pmt, clock;
};
inline constexpr Pids k1080{0x810, 0x811, 0x814, 0x81, 0x134};
inline constexpr Pids k720{0x1000, 0xF02, 0x1002, 0x6E, 0xFFF};

class StreamWriter {
public:
    explicit StreamWriter(const Pids& pids, uint32_t slot = 188, uint32_t offset = 0)
        : m_pids(pids), m_slot(slot), m_offset(offset)
    {
    }

    void Raw(const Bytes& packet188)
    {
        Bytes s(m_slot, 0);
        for (uint32_t i = 0; i < m_offset; ++i) s[i] = uint8_t(0xA0 + i);
        std::copy(packet188.begin(), packet188.end(), s.begin() + m_offset);
        Append(m_bytes, s);
    }
    // The association table: program 1 on the program map's PID (the CRC is not read).
    void Pat()
    {
        Raw(hdvtest::Packet(0, true, Bytes{0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01,
                                           uint8_t(0xE0 | (m_pids.pmt >> 8)), uint8_t(m_pids.pmt), 0, 0, 0, 0}));
    }
    // A program map naming the clock's PID; `tag` goes into its first payload byte after the section
    // length so tests can tell copies apart.
    void Pmt(uint8_t tag = 0)
    {
        Raw(hdvtest::Packet(m_pids.pmt, true,
                            Bytes{0x00, 0x02, 0xB0, 0x12, tag, 0x01, 0xC1, 0x00, 0x00,
                                  uint8_t(0xE0 | (m_pids.clock >> 8)), uint8_t(m_pids.clock), 0xF0, 0x00}));
    }
    void Clock(int64_t base)
    {
        Bytes p{0x47, uint8_t(m_pids.clock >> 8), uint8_t(m_pids.clock), 0x20, 183, 0x10};
        base &= hdv::kTimeStampMask;
        p.push_back(uint8_t(base >> 25));
        p.push_back(uint8_t(base >> 17));
        p.push_back(uint8_t(base >> 9));
        p.push_back(uint8_t(base >> 1));
        p.push_back(uint8_t(((base & 1) << 7) | 0x7E));
        p.push_back(0x00);
        p.resize(188, 0xFF);
        Raw(p);
    }
    // One picture in one packet: a GOP start carries a sequence header (frame_rate_code `rate`) and a GOP
    // header with `gopBits`; dts < 0 for a B picture.
    void Picture(int64_t pts, int64_t dts, bool gopStart, int rate = 4, uint32_t gopBits = 0x00080000)
    {
        Bytes payload = hdvtest::MakePes(0xE0, pts, dts);
        if (gopStart) Append(payload, hdvtest::SequenceStart(rate, gopBits));
        else Append(payload, Bytes{0, 0, 1, 0x00, 0x00, 0x0F, 0xFF, 0xF8});
        Raw(hdvtest::Packet(m_pids.video, true, payload, -1, m_videoCc++));
    }
    void Audio(int64_t pts) { Raw(hdvtest::Packet(m_pids.audio, true, hdvtest::MakePes(0xC0, pts, -1), -1, m_audioCc++)); }
    // A 1080 auxiliary packet: 00 00 01 BD, the length, the pack list, behind an adaptation field of
    // `adaptation` stuffing bytes (-1: none at all).
    void Aux1080(const Bytes& list, int adaptation = 20)
    {
        Bytes payload{0, 0, 1, 0xBD, uint8_t(list.size() >> 8), uint8_t(list.size())};
        Append(payload, list);
        Raw(hdvtest::Packet(m_pids.aux, true, payload, adaptation, m_auxCc++));
    }
    // A 720 auxiliary packet: byte 6 the length, a 5-byte header, then the DV packs.
    void Aux720(const std::vector<Bytes>& packs)
    {
        Bytes p{0x47, uint8_t(0x40 | (m_pids.aux >> 8)), uint8_t(m_pids.aux), uint8_t(0x10 | (m_auxCc++ & 15)), 0, 0};
        Bytes data{0x11, 0x22, 0x33, 0x44, 0xF5};
        for (const Bytes& pk : packs) Append(data, pk);
        p.push_back(uint8_t(data.size()));
        Append(p, data);
        p.resize(188, 0xFF);
        Raw(p);
    }
    void Null(int n = 1)
    {
        for (int i = 0; i < n; ++i) Raw(hdvtest::Packet(0x1FFF, false, Bytes{}));
    }
    // Pads with null packets to at least `slots` slots.
    void PadTo(size_t count)
    {
        while (m_bytes.size() / m_slot < count) Null();
    }
    size_t Slots() const { return m_bytes.size() / m_slot; }
    const Bytes& Bytes_() const { return m_bytes; }

private:
    Pids m_pids;
    uint32_t m_slot, m_offset;
    Bytes m_bytes;
    uint8_t m_videoCc = 0, m_audioCc = 0, m_auxCc = 0;
};

// A 1080 pack list: the frame pack (picture type, time stamp = the anchor's DTS, time code) and the three
// per-picture camera lists (iris codes 10, 11 and 12 in lists 0x4A, 0x4B and 0x49).
inline Bytes PackList1080(int pictureType, int64_t ts, Bytes tc = {0x40 | 0x10, 0x00, 0x00, 0x01})
{
    Bytes list = hdvtest::MakeFramePack(pictureType, ts, 4, 0x0700, tc);
    auto camera = [](uint8_t id, int iris) {
        return Bytes{id, 5, 0x70, uint8_t(iris), 0x35, 0x64, 0x8B};
    };
    Append(list, camera(0x4A, 10));
    Append(list, camera(0x4B, 11));
    Append(list, camera(0x49, 12));
    return list;
}

// Loads the bytes into a push stream; the reason code.
template <class Stream>
int32_t Load(Stream& s, const Bytes& bytes)
{
    return s.Load(hdv::M2TMemoryInput(bytes));
}

// One filled sample, cut into its slots.
struct Sample {
    HRESULT hr = S_FALSE;
    hdv::M2TFill fill;
    Bytes bytes;
    std::vector<Bytes> Packets(uint32_t slot, uint32_t offset) const
    {
        std::vector<Bytes> out;
        for (size_t at = 0; at + slot <= bytes.size(); at += slot)
            out.emplace_back(bytes.begin() + long(at + offset), bytes.begin() + long(at + offset + 188));
        return out;
    }
};
inline Sample Fill(hdv::CM2TPushStream& s, double rate = 1.0, int64_t stop = INT64_MAX)
{
    Sample r;
    std::vector<uint8_t> buffer(size_t(16 * s.PacketSize() + s.BlockSize()), 0xEE);
    r.hr = s.Fill(buffer.data(), long(buffer.size()), rate, stop, &r.fill);
    if (r.hr == S_OK) r.bytes.assign(buffer.begin(), buffer.begin() + r.fill.length);
    return r;
}

inline uint16_t PidOf(const Bytes& p) { return uint16_t(((p[1] & 0x1F) << 8) | p[2]); }
inline bool IsNull(const Bytes& p) { return PidOf(p) == 0x1FFF; }

// The private-stream copies in the packets: their PES PTS and the data from the first data byte.
struct Copy {
    int64_t pts = 0;
    Bytes data;
};
inline std::vector<Copy> Copies(const std::vector<Bytes>& packets, uint16_t auxPid)
{
    std::vector<Copy> out;
    for (const Bytes& p : packets) {
        if (PidOf(p) != auxPid) continue;
        const hdv::TsPacket t{std::span<const uint8_t>(p.data(), 188)};
        const auto payload = t.Payload();
        const hdv::PesHeader h = hdv::ReadPesHeader(payload);
        if (!h.valid || !h.hasPts) continue;
        Copy c;
        c.pts = h.pts;
        c.data.assign(payload.begin() + long(h.esOffset), payload.end());
        out.push_back(c);
    }
    return out;
}

} // namespace pushtest
