#pragma once
// What ffprobe says about an HDV test file, and the camera values the test media maker put in.
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Timecode.h"
#include "tests/common/TestSupport.h"

namespace hdvtest {

struct ProbePacket {
    int64_t pts = -1, dts = -1, pos = -1;
    bool key = false;
};

// The video packets in file order (pts, dts, byte position of the packet's first transport packet).
inline std::vector<ProbePacket> ProbeVideoPackets(const std::string& path)
{
    const std::string out = vokt::test::RunCommand("ffprobe -v error -select_streams v -show_entries "
                                                   "packet=pts,dts,pos,flags -of csv=p=0 '" +
                                                   path + "'");
    std::vector<ProbePacket> packets;
    for (const QString& line : QString::fromStdString(out).split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split(',');
        if (f.size() < 4) continue;
        ProbePacket p;
        p.pts = f[0] == "N/A" ? -1 : f[0].toLongLong();
        p.dts = f[1] == "N/A" ? -1 : f[1].toLongLong();
        p.pos = f[2].toLongLong();
        p.key = f[3].startsWith('K');
        packets.push_back(p);
    }
    return packets;
}

// Frames ffprobe decodes from the video stream.
inline int64_t ProbeFrameCount(const std::string& path)
{
    // The first line that is not empty (side data prints lines of its own), read here rather than by a
    // pipe: a plain ffprobe command about the test media is answered once for the whole run.
    const std::string out = vokt::test::RunCommand(
        "ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 '" + path +
        "'");
    for (const QString& line : QString::fromStdString(out).split('\n'))
        if (!line.isEmpty()) return line.section(',', 0, 0).trimmed().toLongLong();
    return 0;
}

inline int64_t FirstPts(const std::vector<ProbePacket>& v)
{
    int64_t first = INT64_MAX;
    for (const auto& p : v) first = std::min(first, p.pts);
    return first;
}

// The drop-frame label of a frame count (30 frames a second, two dropped per minute but every tenth).
struct Label {
    int h, m, s, f;
};
inline Label DropLabel(int64_t count)
{
    int32_t h, m, s, f;
    FramesToTimecode(4, count, h, m, s, f);
    return {h, m, s, f};
}

// Time code text of display frame d in the 1080 test file, as the player prints a 29.97 code with
// drop-frame notation 0.
inline QString Timecode1080(int64_t d)
{
    const Label l = DropLabel(TimecodeToFrames(1, 0, 0, 2, 4) + d);
    return QString::asprintf("%02d:%02d:%02d;%02d", l.h, l.m, l.s, l.f);
}
// The 720 file counts 30-frame drop-frame labels from 01:23:45;12, one per picture.
inline QString Timecode720(int64_t d)
{
    const Label l = DropLabel(TimecodeToFrames(1, 23, 45, 12, 4) + d);
    return QString::asprintf("%02d:%02d:%02d:%02d", l.h, l.m, l.s, l.f);
}

// The media maker's camera-data helper: it puts the camera packs into an ffmpeg transport stream as a
// camcorder writes them (python3 helper 1080|720 in out [option...]).
inline std::string CameraDataHelper()
{
    return vokt::test::SourcePath("tests/media/hdv_aux.py");
}

} // namespace hdvtest
