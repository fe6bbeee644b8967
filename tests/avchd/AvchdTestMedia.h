#pragma once
// Shared helpers of the AVCHD tests: loading clips, ffprobe's view of a clip's video, and cut copies.
#include <QFile>
#include <QString>

#include <sstream>
#include <string>
#include <vector>

#include "avchd/AVCClipIndex.h"
#include "foundation/FileAccess.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/MdpmInjector.h"

namespace avchdtest {

// Load's reason code for a file, with the index it built.
inline int32_t LoadClip(const std::string& path, AVCClipIndex& index)
{
    UniqueFileHandle f(OpenFileForRead(QString::fromStdString(path)));
    if (!f) return AVCLOAD_CANNOT_OPEN;
    CAVCFileSource source(f.get());
    CAVCClipScanner scanner(source);
    return scanner.Load(index);
}

// One video packet as ffprobe lists it, in decode order.
struct ProbePacket {
    int64_t pts = 0, dts = 0, pos = 0;
    bool key = false;
};

inline std::vector<ProbePacket> ProbeVideoPackets(const std::string& path)
{
    std::vector<ProbePacket> out;
    std::istringstream in(vokt::test::RunCommand(
        "ffprobe -v error -select_streams v -show_entries packet=pts,dts,pos,flags -of csv=p=0 '" + path + "'"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        ProbePacket p;
        char flags[8] = {};
        if (std::sscanf(line.c_str(), "%lld,%lld,%lld,%7s", reinterpret_cast<long long*>(&p.pts),
                        reinterpret_cast<long long*>(&p.dts), reinterpret_cast<long long*>(&p.pos), flags) == 4) {
            p.key = flags[0] == 'K';
            out.push_back(p);
        }
    }
    return out;
}

// Bytes of the audio packets ffprobe lists whose PES starts at or after a PTS (a packet without a file
// position belongs to the PES before it).
inline size_t ProbeAudioBytesFrom(const std::string& path, int64_t fromPts)
{
    std::istringstream in(vokt::test::RunCommand(
        "ffprobe -v error -select_streams a -show_entries packet=pts,pos,size -of csv=p=0 '" + path + "'"));
    std::string line;
    size_t total = 0;
    bool taken = false;
    while (std::getline(in, line)) {
        long long pts = 0, size = 0;
        char pos[32] = {};
        // ffprobe writes the fields in its own order: pts, size, pos.
        if (std::sscanf(line.c_str(), "%lld,%lld,%31[^,\n]", &pts, &size, pos) != 3) continue;
        if (std::string(pos) != "N/A") taken = pts >= fromPts;
        if (taken) total += size_t(size);
    }
    return total;
}

// The frames ffprobe decodes from a file's video stream.
inline int ProbeFrameCount(const std::string& path)
{
    return std::atoi(vokt::test::RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                            "stream=nb_read_frames -of csv=p=0 '" + path + "'")
                         .c_str());
}

using vokt::test::ReadAll;
using vokt::test::WriteAll;

// A copy of the first `size` bytes of a file, in the test's scratch folder.
inline std::string CutCopy(const std::string& path, size_t size, const std::string& name)
{
    auto bytes = ReadAll(path);
    bytes.resize(std::min(bytes.size(), size));
    const std::string out = vokt::test::ScratchDir("avchd_cut") + "/" + name;
    WriteAll(out, bytes);
    return out;
}

} // namespace avchdtest
