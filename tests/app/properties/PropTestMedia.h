#pragma once
// Test media with camera metadata no tool writes: AVCHD clips with MDPM records remuxed by ffmpeg, and
// program-stream packs with the camera's records, put into copies of the test media.
#include <cstring>
#include <string>
#include <vector>

#include "app/properties/PSPropScan.h"
#include "tests/app/properties/PropTestSupport.h"
#include "tests/foundation/MdpmInjector.h"

namespace proptest {

// Writes dir/name: the raw High-profile stream with `entries` as MDPM in every access unit, in 192-byte
// packets with clock references on PID 0x1001 (or, without cameraPids, on FFmpeg's own PIDs with the clock on
// the video packets).
inline std::string MdpmClip(const std::string& dir, const std::string& name,
                            const std::vector<vokt::test::MdpmTestEntry>& entries, bool cameraPids = true)
{
    const Bytes raw = ReadBytes(vokt::test::Media("avchd_high.h264"));
    // The UUID the cameras write before "MDPM" (exiftool reads the record only behind it).
    Bytes payload = vokt::test::MdpmPayload(entries);
    const uint8_t uuid[16] = {0x17, 0xee, 0x8c, 0x60, 0xf8, 0x4d, 0x11, 0xd9,
                              0x8c, 0xd6, 0x08, 0x00, 0x20, 0x0c, 0x9a, 0x66};
    std::copy(std::begin(uuid), std::end(uuid), payload.begin());
    const Bytes sei = vokt::test::SeiNal({{5, payload}});
    const std::string h264 = dir + "/" + name + ".h264", plain = dir + "/" + name + ".plain.m2ts";
    WriteBytes(h264, vokt::test::InjectSeiBeforeFirstSlice(raw, sei));
    int rc = 0;
    vokt::test::RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -y -r 25 -f h264 -i " + ShellQuoted(h264) +
                               " -c:v copy -f mpegts -mpegts_m2ts_mode 1 " + (cameraPids ? "-streamid 0:0x1011 " : "") +
                               ShellQuoted(plain) + " 2>&1",
                           &rc);
    if (rc != 0) return {};
    const std::string out = dir + "/" + name;
    WriteBytes(out, cameraPids ? vokt::test::AddPcrPackets(ReadBytes(plain)) : ReadBytes(plain));
    return out;
}

inline std::vector<vokt::test::MdpmTestEntry> GpsEntries(uint8_t major, uint8_t minor)
{
    auto ratio = [](uint8_t tag, uint16_t num, uint16_t den) {
        return vokt::test::MdpmTestEntry{tag, uint8_t(num >> 8), uint8_t(num), uint8_t(den >> 8), uint8_t(den)};
    };
    // In ascending tag order, as cameras write them (exiftool stops at a tag out of order).
    return {
        {0x18, 0x12, 0x20, 0x23, 0x06}, // +09:00, 2023-06
        {0x19, 0x12, 0x12, 0x00, 0x00},
        {0xB0, major, minor, 0, 0},
        {0xB1, 'N', 0, 0, 0},
        ratio(0xB2, 48, 1),
        ratio(0xB3, 7, 1),
        ratio(0xB4, 228, 100),
        {0xB5, 'E', 0, 0, 0},
        ratio(0xB6, 11, 1),
        ratio(0xB7, 31, 1),
        ratio(0xB8, 0, 1),
        {0xB9, 0, 0, 0, 0},
        ratio(0xBA, 520, 10),
        ratio(0xBB, 12, 1),
        ratio(0xBC, 0, 1),
        ratio(0xBD, 5, 1),
        {0xC1, 'K', 0, 0, 0},
        ratio(0xC2, 224, 10),
        {0xC3, 'T', 0, 0, 0},
        ratio(0xC4, 844, 10),
        {0xC5, 'M', 0, 0, 0},
        ratio(0xC6, 900, 10),
        {0xCA, '2', '0', '2', '3'},
        {0xCB, ':', '0', '6', ':'},
        {0xCC, '1', '2', 0, 0},
        {0xE0, 0x01, 0x08, 0x00, 0x00}, // maker 0x0108
        {0xE4, 'H', 'D', 'R', '-'},
        {0xE5, 'C', 'X', '5', '5'},
        {0xE6, '0', 'V', 0, 0},
    };
}


inline constexpr size_t kPack = 2048;

// The 33-bit clock base of a pack (27 MHz / 300).
inline uint64_t ScrBase(const uint8_t* p) { return props::PsScr(p) / 300; }

inline void SetScrBase(uint8_t* p, uint64_t base)
{
    base &= (uint64_t(1) << 33) - 1;
    p[4] = uint8_t(0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 3));
    p[5] = uint8_t(base >> 20);
    p[6] = uint8_t(((base >> 12) & 0xF8) | 0x04 | ((base >> 13) & 3));
    p[7] = uint8_t(base >> 5);
    p[8] = uint8_t(((base & 0x1F) << 3) | 0x04);
    p[9] = 0x01;
}

// A pack with the header of `like` (clock `base`) holding one PES packet of `streamId` that fills it;
// the payload starts with `payload` and its rest is 0xFF.
inline Bytes MakePack(const Bytes& like, uint64_t base, uint8_t streamId, const Bytes& payload, size_t headerData = 0)
{
    Bytes p(kPack, 0xFF);
    std::copy(like.begin(), like.begin() + 14, p.begin());
    p[13] = 0xF8; // no stuffing
    SetScrBase(p.data(), base);
    const size_t length = kPack - 14 - 6;
    uint8_t* pes = p.data() + 14;
    pes[0] = 0, pes[1] = 0, pes[2] = 1, pes[3] = streamId, pes[4] = uint8_t(length >> 8), pes[5] = uint8_t(length);
    if (streamId == 0xBF || streamId == 0xBE) {
        std::copy(payload.begin(), payload.end(), pes + 6);
        return p;
    }
    pes[6] = 0x81, pes[7] = 0x00, pes[8] = uint8_t(headerData);
    std::copy(payload.begin(), payload.end(), pes + 9 + headerData);
    return p;
}

inline void PutRatio(Bytes& p, size_t at, uint16_t num, uint16_t den)
{
    p[at] = uint8_t(num >> 8), p[at + 1] = uint8_t(num), p[at + 2] = uint8_t(den >> 8), p[at + 3] = uint8_t(den);
}

// The camera record's payload: 0xFF "ARI_DATA", the time zone at 161-162 and, with a version, a fix.
inline Bytes AriPayload(uint16_t zone, uint8_t major = 0xFF, uint8_t minor = 0xFF)
{
    Bytes p(400, 0xFF);
    std::memcpy(p.data() + 1, "ARI_DATA", 8);
    p[161] = uint8_t(zone >> 8), p[162] = uint8_t(zone);
    if (major == 0xFF) return p;
    p[253] = major, p[254] = minor;
    p[257] = 'N';
    PutRatio(p, 259, 48, 1), PutRatio(p, 263, 7, 1), PutRatio(p, 267, 228, 100);
    p[271] = 'W';
    PutRatio(p, 273, 11, 1), PutRatio(p, 277, 31, 1), PutRatio(p, 281, 0, 1);
    p[285] = 1; // below sea level
    PutRatio(p, 286, 520, 10);
    PutRatio(p, 290, 12, 1), PutRatio(p, 294, 0, 1), PutRatio(p, 298, 51, 10);
    p[310] = 'K';
    PutRatio(p, 312, 224, 10); // whole units: 22
    p[316] = 'M';
    PutRatio(p, 318, 844, 10);
    std::memcpy(p.data() + 337, "2023:06:12", 10);
    p[347] = 0;
    return p;
}

inline Bytes MviPayload(const char* first, const char* second)
{
    Bytes p(64, 0);
    p[0] = 0xFF;
    std::memcpy(p.data() + 1, "MVI_DATA", 8);
    const size_t a = std::strlen(first);
    std::memcpy(p.data() + 13, first, a);
    std::memcpy(p.data() + 13 + a + 1, second, std::strlen(second));
    return p;
}

// The stream with `packs` put in after its first pack (whose clock they share).
inline std::string WithPacks(const std::string& from, const std::string& to, const std::vector<Bytes>& packs)
{
    Bytes b = ReadBytes(from);
    Bytes extra;
    for (const Bytes& p : packs) extra.insert(extra.end(), p.begin(), p.end());
    b.insert(b.begin() + long(kPack), extra.begin(), extra.end());
    WriteBytes(to, b);
    return to;
}


} // namespace proptest
