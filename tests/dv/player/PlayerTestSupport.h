#pragma once
// Shared helpers of the DV player tests: raw DV frames of the test media and AVI files built from them.
#include <QFile>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dv/DvInfo.h"
#include "tests/common/TestSupport.h"
#include "tests/dv/AviTestFiles.h"

namespace dvplayertest {

// The whole frames of a raw DV file (a partial frame at the end is dropped).
inline std::vector<std::vector<uint8_t>> ReadRawFrames(const std::string& path, size_t frameSize, size_t maxFrames = SIZE_MAX)
{
    std::vector<std::vector<uint8_t>> frames;
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return frames;
    // Straight into each frame's vector: a frame read into a QByteArray and copied over is two fresh
    // large blocks per frame, each faulting its pages in under the sanitizers.
    while (frames.size() < maxFrames) {
        std::vector<uint8_t> frame(frameSize);
        if (f.read(reinterpret_cast<char*>(frame.data()), qint64(frameSize)) != qint64(frameSize)) break;
        frames.push_back(std::move(frame));
    }
    return frames;
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    QFile f(QString::fromStdString(path));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
}

// A type-1 or type-2 AVI of the frames, with the first frame's DV format record in a type-1 header.
inline std::vector<uint8_t> BuildDvAvi(const std::vector<std::vector<uint8_t>>& frames, avitest::Options o)
{
    if (frames.empty()) return {};
    const bool is625 = frames[0].size() == 144000;
    o.height = is625 ? 576 : 480;
    o.rate = is625 ? 25 : 30000;
    o.scale = is625 ? 1 : 1001;
    std::vector<uint8_t> b = avitest::Build(frames, o);
    if (o.type1) {
        const auto info = vokt::dv::MakeDvInfo(frames[0]);
        std::copy(info.begin(), info.end(), b.begin() + 172); // the 'strf' data of the stream header
    }
    return b;
}

} // namespace dvplayertest
