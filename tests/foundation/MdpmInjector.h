#pragma once
// Makes AVCHD-like test streams with camera metadata: puts an SEI NAL unit carrying an MDPM
// record in front of the first slice of every access unit of a raw H.264 stream (made without
// SEI and with access-unit delimiters), remuxes it into 192-byte-packet M2TS with the ffmpeg
// command, and adds the PCR packets on PID 0x1001 that cameras write.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/common/TestSupport.h"
#include "tests/foundation/H264TestWriter.h"

namespace vokt::test {

inline std::vector<uint8_t> ReadAll(const std::string& path)
{
    return FileContents(path);
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Inserts `sei` before the first slice NAL (types 1 to 5) after each access-unit delimiter.
inline std::vector<uint8_t> InjectSeiBeforeFirstSlice(const std::vector<uint8_t>& h264, const std::vector<uint8_t>& sei)
{
    // NAL starts, each including a leading zero of a four-byte start code.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= h264.size(); ++i) {
        if (h264[i] == 0 && h264[i + 1] == 0 && h264[i + 2] == 1) {
            starts.push_back(i > 0 && h264[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<uint8_t> out;
    out.reserve(h264.size() + sei.size() * 64);
    bool inserted = true;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t begin = starts[k];
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : h264.size();
        size_t header = begin;
        while (h264[header] == 0) ++header;
        const int type = h264[header + 1] & 0x1F;
        if (type == 9) inserted = false;
        if (type >= 1 && type <= 5 && !inserted) {
            out.insert(out.end(), sei.begin(), sei.end());
            inserted = true;
        }
        out.insert(out.end(), h264.begin() + long(begin), h264.begin() + long(end));
    }
    return out;
}

// CRC-32 of MPEG-2 sections (polynomial 0x04C11DB7, no reflection).
inline uint32_t SectionCrc32(const uint8_t* data, size_t length)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= uint32_t(data[i]) << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

// Names PID 0x1001 as the clock's in a packet that begins a program map section, as a camera's does.
inline void NameCameraClockInProgramMap(uint8_t* p)
{
    if (!(p[1] & 0x40) || ((p[1] & 0x1F) == 0 && p[2] == 0) || !(p[3] & 0x10)) return;
    const size_t payload = (p[3] & 0x20) ? 5 + size_t(p[4]) : 4;
    if (payload >= 188) return;
    const size_t at = payload + 1 + p[payload];
    if (at + 12 > 188 || p[at] != 0x02) return;
    const size_t length = size_t(p[at + 1] & 0x0F) << 8 | p[at + 2];
    if (length < 13 || at + 3 + length > 188) return;
    p[at + 8] = uint8_t((p[at + 8] & 0xE0) | 0x10);
    p[at + 9] = 0x01;
    const uint32_t crc = SectionCrc32(p + at, 3 + length - 4);
    uint8_t* c = p + at + 3 + length - 4;
    c[0] = uint8_t(crc >> 24);
    c[1] = uint8_t(crc >> 16);
    c[2] = uint8_t(crc >> 8);
    c[3] = uint8_t(crc);
}

// Before every 192-byte packet that carries a PCR, a packet of PID 0x1001 with that PCR, its
// 33-bit base moved by `shift` (modulo 2^33, so a shift can make the clock wrap); the program map
// names PID 0x1001 as the clock's.
inline std::vector<uint8_t> AddPcrPackets(const std::vector<uint8_t>& m2ts, uint64_t shift = 0)
{
    std::vector<uint8_t> out;
    out.reserve(m2ts.size() + m2ts.size() / 50);
    uint8_t cc = 0;
    for (size_t i = 0; i + 192 <= m2ts.size(); i += 192) {
        const uint8_t* p = m2ts.data() + i + 4;
        const bool hasPcr = (p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10);
        if (hasPcr) {
            std::vector<uint8_t> pkt(192, 0xFF);
            std::copy(m2ts.begin() + long(i), m2ts.begin() + long(i) + 4, pkt.begin());
            uint8_t* q = pkt.data() + 4;
            q[0] = 0x47;
            q[1] = 0x10;
            q[2] = 0x01;
            q[3] = uint8_t(0x20 | (cc++ & 0x0F));
            q[4] = 183;
            q[5] = 0x10;
            std::copy(p + 6, p + 12, q + 6);
            uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                            (uint64_t(p[9]) << 1) | (p[10] >> 7);
            base = (base + shift) & ((uint64_t{1} << 33) - 1);
            q[6] = uint8_t(base >> 25);
            q[7] = uint8_t(base >> 17);
            q[8] = uint8_t(base >> 9);
            q[9] = uint8_t(base >> 1);
            q[10] = uint8_t((base & 1) << 7 | (p[10] & 0x7F));
            out.insert(out.end(), pkt.begin(), pkt.end());
        }
        out.insert(out.end(), m2ts.begin() + long(i), m2ts.begin() + long(i) + 192);
        NameCameraClockInProgramMap(out.data() + out.size() - 188);
    }
    return out;
}

// The camera values a synthetic clip carries.
struct SyntheticMdpm {
    int year = 2019, month = 2, day = 28, hour = 23, minute = 59, second = 30;
    uint8_t zoneByte = 0x13;          // +9:30
    uint8_t iris = 10, gain = 4;      // tag 0x70 d0, low nibble of d1
    uint16_t maker = 0x0103;          // tag 0xE0 d0 d1
    uint8_t gpsVersion[2] = {2, 2};   // tag 0xB0

    std::vector<MdpmTestEntry> Entries() const
    {
        return {
            {0x18, zoneByte, ToBcd(year / 100), ToBcd(year % 100), ToBcd(month)},
            {0x19, ToBcd(day), ToBcd(hour), ToBcd(minute), ToBcd(second)},
            {0x70, iris, uint8_t(0x10 | gain), 0x00, 0x00},
            {0xB0, gpsVersion[0], gpsVersion[1], 0x00, 0x00},
            {0xE0, uint8_t(maker >> 8), uint8_t(maker & 0xFF), 0x00, 0x01},
        };
    }
};

// Writes dir/name: the raw High-profile test stream with MDPM in every access unit, as M2TS with
// PCR packets. Returns the path, or "" when a step failed. Without cameraPids the stream keeps FFmpeg's
// own PIDs and its clock on the video packets.
inline std::string MakeMdpmM2ts(const std::string& dir, const std::string& name, const SyntheticMdpm& values,
                                bool cameraPids = true)
{
    const auto raw = ReadAll(Media("avchd_high.h264"));
    if (raw.empty()) return {};
    const auto sei = SeiNal({{5, MdpmPayload(values.Entries())}});
    const std::string h264 = dir + "/" + name + ".h264";
    const std::string plain = dir + "/" + name + ".plain.m2ts";
    WriteAll(h264, InjectSeiBeforeFirstSlice(raw, sei));
    int rc = 0;
    RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -y -r 25 -f h264 -i '" + h264 +
                   "' -c:v copy -f mpegts -mpegts_m2ts_mode 1 " + (cameraPids ? "-streamid 0:0x1011 '" : "'") +
                   plain + "' 2>&1",
               &rc);
    if (rc != 0) return {};
    const std::string out = dir + "/" + name;
    WriteAll(out, cameraPids ? AddPcrPackets(ReadAll(plain)) : ReadAll(plain));
    return out;
}

} // namespace vokt::test
