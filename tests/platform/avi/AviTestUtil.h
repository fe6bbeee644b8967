#pragma once
// Helpers of the AVI tests: DV AVI files written straight through the writer, and FFmpeg's view of
// a file.
#include <QString>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "platform/avi/AviReader.h"
#include "platform/avi/AviWriter.h"
#include "platform/dv/DvAudio.h"
#include "platform/dv/DvInfo.h"
#include "tests/common/TestSupport.h"
#include "tests/platform/dv/DvTestUtil.h"

namespace vokt::test {

inline void PutLe16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
inline void PutLe32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

inline avi::AviStreamInfo DvType1Stream(const Frame& first)
{
    const auto g = dv::GeometryOfFrameSize(first.size());
    avi::AviStreamInfo s;
    s.type = avi::kFccIavs;
    s.handler = avi::kFccDvsd;
    s.scale = g.scale;
    s.rate = g.rate;
    s.width = int16_t(g.width);
    s.height = int16_t(g.height);
    const auto info = dv::MakeDvInfo(first);
    s.format.assign(info.begin(), info.end());
    return s;
}

inline avi::AviStreamInfo DvVideoStream(const Frame& first)
{
    const auto g = dv::GeometryOfFrameSize(first.size());
    avi::AviStreamInfo s;
    s.type = avi::kFccVids;
    s.handler = avi::kFccDvsd;
    s.scale = g.scale;
    s.rate = g.rate;
    s.width = int16_t(g.width);
    s.height = int16_t(g.height);
    auto& b = s.format;
    PutLe32(b, 40);
    PutLe32(b, uint32_t(g.width));
    PutLe32(b, uint32_t(g.height));
    PutLe16(b, 1);
    PutLe16(b, 24);
    PutLe32(b, avi::kFccDvsd);
    PutLe32(b, uint32_t(first.size()));
    for (int i = 0; i < 4; ++i) PutLe32(b, 0);
    return s;
}

inline avi::AviStreamInfo PcmStream(int rate, int channels = 2)
{
    avi::AviStreamInfo s;
    s.type = avi::kFccAuds;
    s.handler = 0;
    s.scale = uint32_t(channels * 2);
    s.rate = uint32_t(rate * channels * 2);
    s.sampleSize = uint32_t(channels * 2);
    s.suffix[0] = 'w';
    s.suffix[1] = 'b';
    auto& f = s.format;
    PutLe16(f, 1);
    PutLe16(f, uint16_t(channels));
    PutLe32(f, uint32_t(rate));
    PutLe32(f, uint32_t(rate * channels * 2));
    PutLe16(f, uint16_t(channels * 2));
    PutLe16(f, 16);
    PutLe16(f, 0);
    return s;
}

// Writes a DV AVI of the frames: type 1 (one 'iavs' stream) or type 2 ('dvsd' video and PCM decoded
// from the frames). infoText, when not empty, becomes the 'VoKt' entry of an INFO list.
inline bool WriteDvAvi(const std::string& path, const std::vector<Frame>& frames, int type,
                       const std::string& infoText = "", uint64_t riffLimit = avi::AviWriter::kDefaultRiffLimit)
{
    avi::FileByteSink sink;
    if (!sink.Open(QString::fromStdString(path))) return false;
    avi::AviWriter w(sink, riffLimit);
    const auto fmt = dv::ReadAudioFormat(frames.front());
    if (type == 1) {
        w.AddStream(DvType1Stream(frames.front()));
    } else {
        w.AddStream(DvVideoStream(frames.front()));
        w.AddStream(PcmStream(fmt.valid ? fmt.sampleRate : 48000));
    }
    if (!infoText.empty()) w.AddInfoChunk(MakeFourCC('V', 'o', 'K', 't'), infoText);
    if (!w.Start()) return false;
    std::vector<int16_t> pcm;
    for (const auto& f : frames) {
        if (type == 2) {
            pcm.clear();
            dv::DecodeAudio(f, dv::ReadAudioFormat(f), 0, pcm);
            if (!w.WriteChunk(1, reinterpret_cast<const uint8_t*>(pcm.data()), uint32_t(pcm.size() * 2))) return false;
        }
        if (!w.WriteChunk(0, f.data(), uint32_t(f.size()))) return false;
    }
    return w.Finish() && sink.Commit();
}

// Packets per stream as ffprobe counts them (from the index, nothing decoded).
inline std::vector<long> FfprobePacketCounts(const std::string& path, int* rc = nullptr)
{
    const std::string out = RunCommand("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
                                       path + "' 2>&1", rc);
    std::vector<long> counts;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) counts.push_back(std::atol(line.c_str()));
    return counts;
}

// Everything `ffmpeg -f null` prints at error level while reading and decoding the whole file.
inline std::string FfmpegDecodeErrors(const std::string& path, int* rc = nullptr)
{
    return RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1", rc);
}

// Hashes of every decoded video frame.
inline std::vector<std::string> VideoFrameHashes(const std::string& path, const std::string& inputOpts = "",
                                                 const std::string& outputOpts = "")
{
    const std::string out = RunCommand("ffmpeg -nostdin -v error " + inputOpts + " -i '" + path + "' -map 0:v:0 " +
                                       outputOpts + " -f framemd5 - 2>/dev/null");
    std::vector<std::string> hashes;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return hashes;
}

// A 625/50 source with 12-bit 32 kHz audio (FFmpeg's DV encoder writes only 16-bit): the frames of
// dv625.dv with their source packs marked 12-bit 32 kHz and a tone written in that layout.
inline std::string MakeTwelveBit625(const std::string& dir)
{
    auto frames = ReadDvFrames(Media("dv625.dv"), 50);
    int64_t t = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        Frame& f = frames[i];
        for (int s = 0; s < 12; ++s)
            for (int k = 0; k < 9; ++k) {
                uint8_t* p = &f[dv::AudioBlockOffset(s, k) + 3];
                if (p[0] == dv::kPackAauxSource) p[4] = uint8_t((p[4] & 0xC0) | (2 << 3) | 1);
            }
        const int n = 1280 + int(i % 3) * 4; // unlocked counts that differ from the nominal 1280
        std::vector<int16_t> pcm(size_t(n) * 2);
        for (int j = 0; j < n; ++j, ++t) {
            pcm[2 * size_t(j)] = int16_t(12000 * std::sin(double(t) * 0.05));
            pcm[2 * size_t(j) + 1] = int16_t(-9000 * std::sin(double(t) * 0.031));
        }
        EXPECT_TRUE(dv::EncodeAudio(f, pcm.data(), n, 32000));
    }
    const std::string path = dir + "/twelve625.dv";
    EXPECT_TRUE(WriteAll(path, Concat(frames)));
    return path;
}

} // namespace vokt::test
