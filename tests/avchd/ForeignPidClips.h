#pragma once
// AVCHD-like clips that FFmpeg multiplexes itself: its program map on PID 0x1000, the clock on the video
// packets, the streams on the camera's PIDs or on FFmpeg's own. Every reader of a clip's streams has to
// follow the program tables to take them.
#include <string>

#include "tests/common/TestSupport.h"

namespace avchdtest {

struct ForeignPidLayout {
    const char* name;
    const char* options; // ffmpeg's PIDs and sound
    bool lpcm;
};

inline constexpr ForeignPidLayout kForeignPidLayouts[] = {
    {"camera PIDs, FFmpeg's program map", "-c:a ac3 -b:a 192k -streamid 0:0x1011 -streamid 1:0x1100", false},
    {"FFmpeg's own PIDs", "-c:a ac3 -b:a 192k", false},
    {"LPCM in FFmpeg's Blu-ray layout (the clock on the video)", "-c:a pcm_bluray -mpegts_m2ts_mode 1", true},
};

// Writes path: 2 s (50 frames) of a counter (640x360 unless said) at 25 fps in H.264 with B-pictures and a
// 1 kHz tone in stereo, multiplexed in the given layout. Returns ffmpeg's exit code.
inline int MakeForeignPidClip(const std::string& path, const ForeignPidLayout& layout, const char* size = "640x360")
{
    int rc = -1;
    vokt::test::RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::string(size) + ":rate=25 -f lavfi -i "
        "sine=frequency=1000:sample_rate=48000 -t 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
        "-g 12 -bf 2 -ac 2 " +
            std::string(layout.options) + " -f mpegts '" + path + "'",
        &rc);
    return rc;
}

} // namespace avchdtest
