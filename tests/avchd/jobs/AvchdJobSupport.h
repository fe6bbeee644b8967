#pragma once
// Shared helpers of the AVCHD job tests: the camera records avchd_clip.py wrote beside each clip, and a
// plain walk over the transport packets of a file or dump.
#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/common/TestSupport.h"

namespace avchdjobs {

using Entry = std::array<uint8_t, 5>;

// One picture of a clip as the maker wrote it, in display order.
struct ClipFrame {
    int64_t pts = 0;
    std::vector<Entry> entries;
};

struct ClipRecords {
    int rateNum = 25, rateDen = 1;
    std::vector<ClipFrame> frames;
};

inline ClipRecords LoadClipRecords(const std::string& clip)
{
    ClipRecords r;
    QFile f(QString::fromStdString(clip + ".json"));
    if (!f.open(QIODevice::ReadOnly)) return r;
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    r.rateNum = o["rate"].toArray()[0].toInt();
    r.rateDen = o["rate"].toArray()[1].toInt();
    for (const auto& v : o["frames"].toArray()) {
        ClipFrame fr;
        fr.pts = v.toObject()["pts"].toVariant().toLongLong();
        for (const auto& e : v.toObject()["entries"].toArray()) {
            Entry en{};
            for (int i = 0; i < 5; ++i) en[size_t(i)] = uint8_t(e.toArray()[i].toInt());
            fr.entries.push_back(en);
        }
        r.frames.push_back(fr);
    }
    return r;
}

// The 188-byte packets of a byte run whose packets lie `stride` apart starting at `first`.
inline std::vector<const uint8_t*> Packets(const std::vector<uint8_t>& bytes, size_t first, size_t stride)
{
    std::vector<const uint8_t*> out;
    const size_t prefix = stride - 188;
    for (size_t at = first; at + stride <= bytes.size() + 0; at += stride) out.push_back(bytes.data() + at + prefix);
    return out;
}

inline uint16_t Pid(const uint8_t* p) { return uint16_t(((p[1] & 0x1F) << 8) | p[2]); }
inline bool UnitStart(const uint8_t* p) { return (p[1] & 0x40) != 0; }
inline size_t PayloadAt(const uint8_t* p) { return (p[3] & 0x20) ? 5 + size_t(p[4]) : 4; }

// The PES packets of one PID in packet order: each its whole bytes from 00 00 01 on.
inline std::vector<std::vector<uint8_t>> PesOf(const std::vector<const uint8_t*>& packets, uint16_t pid)
{
    std::vector<std::vector<uint8_t>> out;
    for (const uint8_t* p : packets) {
        if (p[0] != 0x47 || Pid(p) != pid || !(p[3] & 0x10)) continue;
        const size_t at = PayloadAt(p);
        if (at >= 188) continue;
        if (UnitStart(p)) out.emplace_back();
        if (out.empty()) continue;
        out.back().insert(out.back().end(), p + at, p + 188);
    }
    return out;
}

// The payload of a PES (after its header), cut to PES_packet_length when it has one.
inline std::vector<uint8_t> PesPayload(const std::vector<uint8_t>& pes)
{
    if (pes.size() < 9) return {};
    const size_t length = size_t(pes[4] << 8 | pes[5]);
    size_t end = pes.size();
    if (length && 6 + length < end) end = 6 + length;
    const size_t at = 9 + size_t(pes[8]);
    if (at > end) return {};
    return std::vector<uint8_t>(pes.begin() + long(at), pes.begin() + long(end));
}

// The length of a copy of a clip of 192-byte packets that ends part way into the packet after the first
// audio unit start (PID 0x1100) at or after `near`: the data ends inside a packet and inside that unit.
inline size_t CutInsideAudioUnit(const std::vector<uint8_t>& clip, size_t near)
{
    for (size_t at = near / 192 * 192; at + 2 * 192 <= clip.size(); at += 192) {
        const uint8_t* p = clip.data() + at + 4;
        if (p[0] == 0x47 && Pid(p) == 0x1100 && UnitStart(p)) return at + 192 + 100;
    }
    return near;
}

inline int64_t PesPts(const uint8_t* b)
{
    return (int64_t((b[0] >> 1) & 7) << 30) | (int64_t(b[1]) << 22) | (int64_t(b[2] >> 1) << 15) |
           (int64_t(b[3]) << 7) | int64_t(b[4] >> 1);
}

} // namespace avchdjobs
