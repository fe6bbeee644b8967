#pragma once
// Running the DV jobs as their owner does (build, run, poll, completion, stop, finish), and the
// independent views of their outputs: FFmpeg's packets and decoding, and DIF blocks compared by kind.
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/GraphJob.h"
#include "platform/WindowMessages.h"
#include "tests/common/JobRunner.h"
#include "tests/common/TestSupport.h"
#include "tests/platform/avi/AviTestUtil.h"
#include "tests/platform/dv/DvTestUtil.h"

namespace jobtest {

using vokt::test::Frame;

using vokt::test::OwnerWindow;
using Outcome = vokt::test::JobOutcome;

// Runs a built job until its completion event (or the time-out), then stops it; the owner's order.
inline Outcome RunJob(CGraphJob& job, int timeoutMs = 60000)
{
    return vokt::test::RunGraphJob(job, timeoutMs);
}

using vokt::test::ShellQuoted;

// The video packets of a file as FFmpeg's demuxer gives them (whole DV frames for DV in AVI of either
// type and for raw DV), split into frames of the size given.
inline std::vector<Frame> FfmpegVideoFrames(const std::string& path, size_t frameSize, const std::string& dir)
{
    const std::string out = dir + "/video.raw";
    vokt::test::RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(path) + " -map 0:v:0 -c copy -f rawvideo " +
                           ShellQuoted(out));
    return vokt::test::ReadFrames(out, frameSize);
}

// FfmpegVideoFrames, and in *errors what the same ffmpeg start prints at error level while it also decodes
// the file's default streams to nothing (the decode check of the output).
inline std::vector<Frame> FfmpegVideoFramesAndDecodeErrors(const std::string& path, size_t frameSize,
                                                           const std::string& dir, std::string* errors)
{
    const std::string out = dir + "/video.raw";
    *errors = vokt::test::RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(path) +
                                     " -map 0:v:0 -c copy -f rawvideo " + ShellQuoted(out) + " -f null - 2>&1");
    return vokt::test::ReadFrames(out, frameSize);
}

// The kind of DIF block at a byte offset of a frame.
enum class Dif { Header, Subcode, Vaux, Audio, Video };
inline Dif DifKind(size_t offset)
{
    const size_t block = (offset % 12000) / 80;
    if (block == 0) return Dif::Header;
    if (block <= 2) return Dif::Subcode;
    if (block <= 5) return Dif::Vaux;
    if ((block - 6) % 16 == 0) return Dif::Audio;
    return Dif::Video;
}

// True when every subcode, VAUX and video block of the frames is the same; the first difference otherwise.
inline bool SameCameraAndVideoBlocks(const Frame& a, const Frame& b, std::string* where = nullptr)
{
    if (a.size() != b.size()) {
        if (where) *where = "sizes differ";
        return false;
    }
    // A block at a time (a block is one kind throughout), compared by memcmp: test code builds at -O0.
    for (size_t at = 0; at < a.size(); at += 80) {
        const Dif k = DifKind(at);
        const size_t n = std::min<size_t>(80, a.size() - at);
        if (k != Dif::Subcode && k != Dif::Vaux && k != Dif::Video) continue;
        if (std::memcmp(a.data() + at, b.data() + at, n) == 0) continue;
        for (size_t i = at; i < at + n; ++i)
            if (a[i] != b[i]) {
                if (where) *where = "byte " + std::to_string(i);
                return false;
            }
    }
    return true;
}

// Packet counts per stream and the stream kinds, as ffprobe reads them.
inline std::string FfprobeStreams(const std::string& path)
{
    return vokt::test::RunCommand("ffprobe -v error -count_packets -show_entries "
                                  "stream=codec_type,codec_name,nb_read_packets -of compact=nk=1:p=0 " +
                                  ShellQuoted(path) + " 2>&1");
}

inline bool FileExistsOnDisk(const std::string& p) { return QFile::exists(QString::fromStdString(p)); }

} // namespace jobtest
