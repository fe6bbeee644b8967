#pragma once
// Helpers shared by the DV and AVI tests: raw DV frames from files, FFmpeg's audio decoding, and
// the byte regions of a frame that carry camera data.
#include <QByteArray>
#include <QFile>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/dv/DvAudio.h"
#include "tests/common/FfmpegRaw.h"
#include "tests/common/TestSupport.h"

namespace vokt::test {

using Frame = std::vector<uint8_t>;

inline std::vector<uint8_t> ReadAll(const std::string& path) { return FileContents(path); }

inline bool WriteAll(const std::string& path, const std::vector<uint8_t>& bytes)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) == qint64(bytes.size());
}

// The whole frames of `size` bytes a file holds, the first `most` of them at the most. Each is read
// straight into its own vector: a whole-file copy first would fault in every page twice in the sanitized
// build.
inline std::vector<Frame> ReadFrames(QFile& f, size_t size, size_t most = SIZE_MAX)
{
    std::vector<Frame> frames;
    while (size > 0 && frames.size() < most) {
        Frame frame(size);
        if (f.read(reinterpret_cast<char*>(frame.data()), qint64(size)) != qint64(size)) break;
        frames.push_back(std::move(frame));
    }
    return frames;
}

inline std::vector<Frame> ReadFrames(const std::string& path, size_t size)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return ReadFrames(f, size);
}

// Whole frames of a raw DV file (frame size from the first header block's 50/60 flag), the first `most`
// of them at the most.
inline std::vector<Frame> ReadDvFrames(const std::string& path, size_t most = SIZE_MAX)
{
    QFile f(QString::fromStdString(path));
    uint8_t head[4];
    if (!f.open(QIODevice::ReadOnly) || f.peek(reinterpret_cast<char*>(head), 4) != 4) return {};
    return ReadFrames(f, (head[3] & 0x80) ? dv::kFrameSize625 : dv::kFrameSize525, most);
}

// How many whole frames ReadDvFrames would read, from the first header block and the file's size.
inline size_t DvFrameCount(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    uint8_t head[4];
    if (!f.open(QIODevice::ReadOnly) || f.read(reinterpret_cast<char*>(head), 4) != 4) return 0;
    return size_t(f.size()) / ((head[3] & 0x80) ? dv::kFrameSize625 : dv::kFrameSize525);
}

// The first frame of a raw DV file, read alone.
inline Frame ReadFirstDvFrame(const std::string& path)
{
    auto frames = ReadDvFrames(path, 1);
    return frames.empty() ? Frame() : std::move(frames.front());
}

// Whether two files hold the same bytes, compared a piece at a time rather than read whole.
inline bool SameFileBytes(const std::string& a, const std::string& b)
{
    QFile fa(QString::fromStdString(a)), fb(QString::fromStdString(b));
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size()) return false;
    std::vector<char> pa(1 << 16), pb(1 << 16);
    for (;;) {
        const qint64 na = fa.read(pa.data(), qint64(pa.size())), nb = fb.read(pb.data(), qint64(pb.size()));
        if (na != nb || na < 0) return false;
        if (na == 0) return true;
        if (std::memcmp(pa.data(), pb.data(), size_t(na)) != 0) return false;
    }
}

inline std::vector<uint8_t> Concat(const std::vector<Frame>& frames)
{
    std::vector<uint8_t> out;
    for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}

// Raw little-endian bytes as signed 16-bit samples.
inline std::vector<int16_t> PcmSamples(const std::string& bytes)
{
    std::vector<int16_t> pcm(bytes.size() / 2);
    if (!pcm.empty()) std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

// FFmpeg's decoding of one audio stream as interleaved signed 16-bit samples.
inline std::vector<int16_t> FfmpegPcm(const std::string& path, int audioStream = 0, const std::string& inputOpts = "")
{
    return PcmSamples(FfmpegRaw({path}, {.stream = "a:" + std::to_string(audioStream), .format = "s16le", .inputOptions = inputOpts})[0]);
}

// FfmpegPcm of the first audio stream of several files from one ffmpeg start, in the order given.
inline std::vector<std::vector<int16_t>> FfmpegPcms(const std::vector<std::string>& paths)
{
    std::vector<std::vector<int16_t>> all;
    for (const std::string& bytes : FfmpegRaw(paths, {.stream = "a:0", .format = "s16le"})) all.push_back(PcmSamples(bytes));
    return all;
}

// True for the bytes of a frame that are camera data to keep: everything but the audio data bytes
// (8 to 79 of each audio block) and the AAUX packs (3 to 7 of each audio block).
inline bool IsCameraByte(size_t offset)
{
    const size_t inSeq = offset % dv::kDifSequenceSize;
    const size_t block = inSeq / dv::kDifBlockSize;
    return !(block >= 6 && (block - 6) % 16 == 0 && inSeq % dv::kDifBlockSize >= 3);
}

inline bool CameraBytesEqual(const Frame& a, const Frame& b, size_t* firstDiff = nullptr)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (IsCameraByte(i) && a[i] != b[i]) {
            if (firstDiff) *firstDiff = i;
            return false;
        }
    }
    return true;
}

} // namespace vokt::test
