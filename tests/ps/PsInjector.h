#pragma once
// The camera-pack injector: DVD-style program streams (a navigation pack in front of every GOP) get a
// camera pack with known values in place of each navigation pack. Free of the test framework, so the
// benchmarks use it too.
#include <QFile>
#include <QString>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pstest {

constexpr size_t kPack = 2048;

inline std::vector<uint8_t> ReadAll(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return {};
    // Read straight into the bytes: a copy through char iterators goes byte by byte in the sanitized build.
    std::vector<uint8_t> b(size_t(f.size()));
    b.resize(size_t(std::max<qint64>(f.read(reinterpret_cast<char*>(b.data()), qint64(b.size())), 0)));
    return b;
}

inline bool WriteAll(const std::string& path, const std::vector<uint8_t>& bytes)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) == qint64(bytes.size());
}

// The first-packet offset of a pack (past a system header), as the DVD muxer lays packs out.
inline size_t FirstPacketAt(const uint8_t* p)
{
    size_t at = 14 + (p[13] & 7);
    if (p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1 && p[at + 3] == 0xBB) at += 6 + ((p[at + 4] << 8) | p[at + 5]);
    return at;
}

inline bool IsNavPack(const uint8_t* p)
{
    const size_t at = FirstPacketAt(p);
    return at + 4 <= kPack && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA && p[at] == 0 && p[at + 1] == 0 &&
           p[at + 2] == 1 && p[at + 3] == 0xBF;
}

inline void PutBe16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline void PutRational(uint8_t* r, size_t at, uint32_t num, uint32_t den)
{
    PutBe16(r + at, num);
    PutBe16(r + at + 2, den);
}

// The values put into the record of GOP g (the g-th camera pack of the file), and what the panel shows.
struct GopValues {
    int year, month, day, hour, minute, second;
    uint16_t iris;
    uint16_t shutterNum, shutterDen;
    uint8_t exposure, gain, whiteBalance, focusMode, stabiliser;
    uint32_t focusNum, focusDen;
    bool gps;
    char latRef, lonRef;
    uint32_t latSec100, lonSec100;
    uint8_t altRef;
    char speedRef;
    uint16_t speed;
    char dirRef;
};

inline GopValues ValuesOfGop(int g, int seconds0 = 0)
{
    GopValues v{};
    // 2012-07-04 23:59:50 plus g seconds: the date turns over at GOP 10.
    int s = 50 + g + seconds0, m = 59, h = 23, d = 4;
    while (s >= 60) {
        s -= 60;
        if (++m == 60) {
            m = 0;
            if (++h == 24) {
                h = 0;
                ++d;
            }
        }
    }
    v.year = 2012, v.month = 7, v.day = d, v.hour = h, v.minute = m, v.second = s;
    static constexpr uint16_t kIris[6] = {0, 180, 999, 1000, 0xFFFE, 560};
    static constexpr uint16_t kShutter[4][2] = {{1, 60}, {2, 60}, {0, 250}, {1, 100}};
    static constexpr uint8_t kExposure[3] = {1, 2, 0x33};
    static constexpr uint8_t kGain[4] = {0x00, 0x06, 0xFD, 0xFF};
    static constexpr uint8_t kWb[10] = {0, 1, 2, 16, 17, 18, 19, 20, 21, 0x42};
    static constexpr uint8_t kFocusMode[3] = {0, 1, 7};
    static constexpr uint32_t kFocus[4][2] = {{1, 2000}, {3, 1}, {5, 0}, {7, 1000}};
    v.iris = kIris[g % 6];
    v.shutterNum = kShutter[g % 4][0];
    v.shutterDen = kShutter[g % 4][1];
    v.exposure = kExposure[g % 3];
    v.gain = kGain[g % 4];
    v.whiteBalance = kWb[g % 10];
    v.focusMode = kFocusMode[g % 3];
    v.stabiliser = uint8_t(g % 2);
    v.focusNum = kFocus[g % 4][0];
    v.focusDen = kFocus[g % 4][1];
    v.gps = g % 5 != 4;
    v.latRef = g % 2 ? 'S' : 'N';
    v.lonRef = g % 3 ? 'E' : 'W';
    v.latSec100 = 2345 + 100 * uint32_t(g);
    v.lonSec100 = 600 + 10 * uint32_t(g);
    v.altRef = uint8_t(g % 2);
    v.speedRef = "KNM"[g % 3];
    v.speed = g % 3 == 0 ? 36 : g % 3 == 1 ? 10 : 20;
    v.dirRef = g % 2 ? 'M' : 'T';
    return v;
}

inline std::array<uint8_t, 247> RecordOf(const GopValues& v)
{
    std::array<uint8_t, 247> r{};
    r[0] = 0x00; // +60 minutes
    r[1] = 0x3C;
    r[2] = uint8_t(v.year >> 6);
    r[3] = uint8_t(((v.year & 0x3F) << 2) | (v.month >> 2));
    r[4] = uint8_t(((v.month & 3) << 6) | (v.day << 1) | (v.hour >> 4));
    r[5] = uint8_t(((v.hour & 0x0F) << 4) | (v.minute >> 2));
    r[6] = uint8_t(((v.minute & 3) << 6) | v.second);
    PutBe16(&r[8], v.iris);
    PutBe16(&r[10], v.shutterNum);
    PutBe16(&r[12], v.shutterDen);
    r[14] = v.exposure;
    r[15] = v.gain;
    r[24] = v.whiteBalance;
    r[26] = v.focusMode;
    r[27] = v.stabiliser;
    for (int i = 0; i < 4; ++i) {
        r[28 + i] = uint8_t(v.focusNum >> (24 - 8 * i));
        r[32 + i] = uint8_t(v.focusDen >> (24 - 8 * i));
    }
    if (!v.gps) {
        r[92] = 0xFF;
        r[176] = 0xFF;
        return r;
    }
    r[92] = 2; // GPS block, as the cameras' own version bytes say
    r[93] = 2;
    r[96] = uint8_t(v.latRef);
    PutRational(r.data(), 98, 48, 1);
    PutRational(r.data(), 102, 7, 1);
    PutRational(r.data(), 106, v.latSec100, 100);
    r[110] = uint8_t(v.lonRef);
    PutRational(r.data(), 112, 11, 1);
    PutRational(r.data(), 116, 31, 1);
    PutRational(r.data(), 120, v.lonSec100, 100);
    r[124] = v.altRef;
    PutRational(r.data(), 125, 5195, 10);
    PutRational(r.data(), 129, 12, 1);
    PutRational(r.data(), 133, 0, 1);
    PutRational(r.data(), 137, 0, 1);
    r[149] = uint8_t(v.speedRef);
    PutRational(r.data(), 151, v.speed, 1);
    r[155] = uint8_t(v.dirRef);
    PutRational(r.data(), 157, 845, 10);
    std::memcpy(&r[176], "2012:07:04", 10);
    r[186] = 0;
    return r;
}

struct InjectOptions {
    int firstGop = 0;     // navigation packs before this GOP stay as they are
    bool withPts = false; // the camera packet carries a PTS (header data length 5)
    bool garbage = false; // the record bytes are noise
    int seconds0 = 0;     // added to the dates of every record
};

// Replaces the g-th navigation pack by a camera pack: same pack header, private stream 1 without PTS,
// payload FF "ARI_DATA", the record at payload offset 161, filled to 2048 bytes. Returns the count.
// `b` holds whole packs from the start of a file, or a piece of one starting at a pack with `g` navigation
// packs before it (pieces let a large file go through in bounded memory); g counts on.
inline int InjectCameraPacks(uint8_t* b, size_t size, int& g, const InjectOptions& o = {})
{
    uint32_t noise = 0x9E3779B9u ^ uint32_t(g);
    for (size_t at = 0; at + kPack <= size; at += kPack) {
        uint8_t* p = b + at;
        if (!IsNavPack(p)) continue;
        const int gop = g++;
        if (gop < o.firstGop) continue;
        const size_t start = 14 + (p[13] & 7);
        std::memset(p + start, 0xFF, kPack - start);
        uint8_t* q = p + start;
        q[0] = 0;
        q[1] = 0;
        q[2] = 1;
        q[3] = 0xBD;
        PutBe16(q + 4, uint32_t(kPack - start - 6));
        q[6] = 0x81;
        q[7] = o.withPts ? 0x80 : 0x00;
        q[8] = o.withPts ? 5 : 0;
        uint8_t* payload = q + 9;
        if (o.withPts) {
            // A time stamp from the pack's clock, as a camera muxer writes one.
            const int64_t scr = (int64_t((p[4] >> 3) & 7) << 30) | (int64_t(p[4] & 3) << 28) | (int64_t(p[5]) << 20) |
                                (int64_t((p[6] >> 3) & 0x1F) << 15) | (int64_t(p[6] & 3) << 13) |
                                (int64_t(p[7]) << 5) | int64_t((p[8] >> 3) & 0x1F);
            payload[0] = uint8_t(0x21 | ((scr >> 29) & 0x0E));
            PutBe16(payload + 1, uint32_t(((scr >> 15) & 0x7FFF) << 1) | 1);
            PutBe16(payload + 3, uint32_t((scr & 0x7FFF) << 1) | 1);
            payload += 5;
        }
        payload[0] = 0xFF;
        std::memcpy(payload + 1, "ARI_DATA", 8);
        std::memset(payload + 9, 0, 152);
        auto record = RecordOf(ValuesOfGop(gop, o.seconds0));
        if (o.garbage) {
            for (auto& c : record) {
                noise = noise * 1664525u + 1013904223u;
                c = uint8_t(noise >> 24);
            }
        }
        std::memcpy(payload + 161, record.data(), record.size());
    }
    return g;
}

inline int InjectCameraPacks(std::vector<uint8_t>& b, const InjectOptions& o = {})
{
    int g = 0;
    return InjectCameraPacks(b.data(), b.size(), g, o);
}

// A camera pack as InjectCameraPacks writes it (private stream 1, payload FF "ARI_DATA").
inline bool IsCameraPack(const uint8_t* p)
{
    const size_t at = FirstPacketAt(p);
    if (at + 9 > kPack || p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1 || p[at + 3] != 0xBD) return false;
    const size_t payload = at + 9 + p[at + 8];
    return payload + 9 <= kPack && p[payload] == 0xFF && std::memcmp(p + payload + 1, "ARI_DATA", 8) == 0;
}

// Where `dd bs=2048 skip=N` cuts a stream with camera packs (as an editor that cuts at pack boundaries
// does): just before the second GOP's camera pack, or at the pack where the first P picture of that GOP
// starts. -1 when there is no such place.
enum class CutAt { Gop, PPicture };
inline int64_t CutPack(const std::vector<uint8_t>& b, CutAt where)
{
    int cameras = 0;
    for (size_t at = 0; at + kPack <= b.size(); at += kPack) {
        const uint8_t* p = b.data() + at;
        if (IsCameraPack(p) && ++cameras == 2 && where == CutAt::Gop) return int64_t(at / kPack);
        if (cameras < 2 || where != CutAt::PPicture) continue;
        const size_t first = FirstPacketAt(p);
        if (first + 9 > kPack || p[first + 3] != 0xE0) continue;
        for (size_t k = first + 9 + p[first + 8]; k + 6 <= kPack; ++k)
            if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1 && p[k + 3] == 0 && ((p[k + 5] >> 3) & 7) == 2)
                return int64_t(at / kPack);
    }
    return -1;
}

} // namespace pstest
