#pragma once
// Builders of HDV byte layouts for the tests: transport packets with PES headers, pack lists with a
// frame pack, 720 auxiliary packets, and whole small transport streams written to files.
#include <QFile>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace hdvtest {

using Bytes = std::vector<uint8_t>;

inline void PutTimeStamp(uint8_t* p, int prefix, int64_t v)
{
    p[0] = uint8_t((prefix << 4) | (((v >> 30) & 7) << 1) | 1);
    p[1] = uint8_t(v >> 22);
    p[2] = uint8_t(((v >> 15) & 0x7F) << 1 | 1);
    p[3] = uint8_t(v >> 7);
    p[4] = uint8_t((v & 0x7F) << 1 | 1);
}

// A PES header with the time stamps asked for (pts < 0: none; dts < 0: none) and `extra` stuffing
// bytes in the header data.
inline Bytes MakePes(uint8_t streamId, int64_t pts, int64_t dts, int extra = 0)
{
    Bytes b{0, 0, 1, streamId, 0, 0, 0x80, 0, 0};
    if (pts >= 0) {
        b[7] = dts >= 0 ? 0xC0 : 0x80;
        b.resize(b.size() + 5);
        PutTimeStamp(b.data() + 9, dts >= 0 ? 3 : 2, pts);
        if (dts >= 0) {
            b.resize(b.size() + 5);
            PutTimeStamp(b.data() + 14, 1, dts);
        }
    }
    b.insert(b.end(), size_t(extra), 0xFF);
    b[8] = uint8_t(b.size() - 9);
    return b;
}

// A 188-byte packet: header, an adaptation field of `adaptation` bytes after its length byte (-1: none),
// the payload, stuffed with 0xFF.
inline Bytes Packet(uint16_t pid, bool start, const Bytes& payload, int adaptation = -1, uint8_t cc = 0)
{
    Bytes p{0x47, uint8_t((start ? 0x40 : 0) | (pid >> 8)), uint8_t(pid), uint8_t(0x10 | (cc & 0x0F))};
    if (adaptation >= 0) {
        p[3] |= 0x20;
        p.push_back(uint8_t(adaptation));
        if (adaptation > 0) {
            p.push_back(0x00);
            p.insert(p.end(), size_t(adaptation - 1), 0xFF);
        }
    }
    p.insert(p.end(), payload.begin(), payload.end());
    p.resize(188, 0xFF);
    return p;
}

// A sequence header (frame_rate_code `rate`) with its extension and a GOP header carrying the bits.
inline Bytes SequenceStart(int rate, uint32_t gopBits = 0x00080000)
{
    Bytes b{0, 0, 1, 0xB3, 0x5A, 0x04, 0x38, uint8_t(0x30 | rate), 0xFF, 0xFF, 0xE0, 0x18};
    const Bytes ext{0, 0, 1, 0xB5, 0x14, 0x82, 0x00, 0x01, 0x00, 0x00};
    b.insert(b.end(), ext.begin(), ext.end());
    const Bytes gop{0, 0, 1, 0xB8, uint8_t(gopBits >> 24), uint8_t(gopBits >> 16), uint8_t(gopBits >> 8),
                    uint8_t(gopBits)};
    b.insert(b.end(), gop.begin(), gop.end());
    const Bytes pic{0, 0, 1, 0x00, 0x00, 0x0F, 0xFF, 0xF8};
    b.insert(b.end(), pic.begin(), pic.end());
    return b;
}

inline void Append(Bytes& a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); }

// The 43-byte frame pack: picture type, 33-bit time stamp, rate nibble, presence word, time code.
inline Bytes MakeFramePack(int pictureType, int64_t ts, int rateNibble = 4, uint16_t presence = 0x0700,
                       Bytes tc = {0x40, 0x00, 0x00, 0x01})
{
    Bytes f(43, 0);
    f[0] = 0x44;
    f[1] = 41;
    f[6] = uint8_t(pictureType);
    for (int i = 0; i < 4; ++i) f[10 + i] = uint8_t(ts >> (8 * i));
    f[14] = uint8_t((ts >> 32) & 1);
    f[21] = uint8_t(rateNibble);
    f[29] = uint8_t(presence);
    f[30] = uint8_t(presence >> 8);
    for (int i = 0; i < 4; ++i) f[31 + i] = tc[size_t(i)];
    const Bytes date{0x49, 0x31, 0x12, 0x09}, time{0xFF, 0x30, 0x59, 0x23};
    std::copy(date.begin(), date.end(), f.begin() + 35);
    std::copy(time.begin(), time.end(), f.begin() + 39);
    return f;
}

inline void WriteFile(const std::string& path, const Bytes& bytes)
{
    QFile f(QString::fromStdString(path));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
}

inline Bytes ReadFile(const std::string& path, qint64 max = -1)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return {};
    // Read straight into the bytes: a copy through char iterators goes byte by byte in the sanitized build.
    Bytes b(size_t(max < 0 ? f.size() : std::min(max, f.size())));
    b.resize(size_t(std::max<qint64>(f.read(reinterpret_cast<char*>(b.data()), qint64(b.size())), 0)));
    return b;
}

} // namespace hdvtest
