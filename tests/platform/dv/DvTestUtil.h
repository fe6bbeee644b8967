#pragma once
// Helpers shared by the DV and AVI tests: raw DV frames from files, FFmpeg's audio decoding, and
// the byte regions of a frame that carry camera data.
#include <QByteArray>
#include <QFile>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/dv/DvAudio.h"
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

// Whole frames of a raw DV file (frame size from the first header block's 50/60 flag).
inline std::vector<Frame> ReadDvFrames(const std::string& path)
{
    const auto all = ReadAll(path);
    std::vector<Frame> frames;
    if (all.size() < 4) return frames;
    const size_t size = (all[3] & 0x80) ? dv::kFrameSize625 : dv::kFrameSize525;
    for (size_t at = 0; at + size <= all.size(); at += size) frames.emplace_back(all.begin() + at, all.begin() + at + size);
    return frames;
}

inline std::vector<uint8_t> Concat(const std::vector<Frame>& frames)
{
    std::vector<uint8_t> out;
    for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}

// FFmpeg's decoding of one audio stream as interleaved signed 16-bit samples.
inline std::vector<int16_t> FfmpegPcm(const std::string& path, int audioStream = 0, const std::string& inputOpts = "")
{
    // Tests run in parallel processes: each call gets a folder of its own.
    static int calls = 0;
    const std::string out =
        ScratchDir("ffpcm_" + std::to_string(::getpid()) + "_" + std::to_string(++calls)) + "/pcm.raw";
    int rc = 0;
    RunCommand("ffmpeg -nostdin -v error -y " + inputOpts + " -i '" + path + "' -map 0:a:" +
                   std::to_string(audioStream) + " -f s16le -c:a pcm_s16le '" + out + "'",
               &rc);
    const auto bytes = ReadAll(out);
    std::vector<int16_t> pcm(bytes.size() / 2);
    if (!pcm.empty()) std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

// FfmpegPcm of the first audio stream of several files from one ffmpeg start, in the order given.
inline std::vector<std::vector<int16_t>> FfmpegPcms(const std::vector<std::string>& paths)
{
    static int calls = 0;
    const std::string dir = ScratchDir("ffpcms_" + std::to_string(::getpid()) + "_" + std::to_string(++calls));
    std::string inputs, outputs;
    for (size_t i = 0; i < paths.size(); ++i) {
        inputs += " -i '" + paths[i] + "'";
        outputs += " -map " + std::to_string(i) + ":a:0 -f s16le -c:a pcm_s16le '" + dir + "/pcm" + std::to_string(i) +
                   ".raw'";
    }
    RunCommand("ffmpeg -nostdin -v error -y" + inputs + outputs);
    std::vector<std::vector<int16_t>> all;
    for (size_t i = 0; i < paths.size(); ++i) {
        const auto bytes = ReadAll(dir + "/pcm" + std::to_string(i) + ".raw");
        std::vector<int16_t> pcm(bytes.size() / 2);
        if (!pcm.empty()) std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
        all.push_back(std::move(pcm));
    }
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
