#pragma once
// Test helper: reads the packets of one stream of a media file with libavformat, and FFmpeg's own
// decoding of frames with the ffmpeg command, as references for the decoders under test.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/Types.h"

namespace vokt::test
{

struct MediaPacket {
    std::vector<uint8_t> data;
    std::optional<REFERENCE_TIME> pts; // presentation time, 100 ns, from the file's start
    REFERENCE_TIME duration = 0;       // 0 when the container does not say
    bool key = false;
};

class CMediaReader
{
public:
    CMediaReader() = default;
    ~CMediaReader();
    CMediaReader(const CMediaReader &) = delete;
    CMediaReader &operator=(const CMediaReader &) = delete;

    // Opens the file and picks the first stream of the type (AVMEDIA_TYPE_VIDEO / _AUDIO).
    bool Open(const std::string &path, AVMediaType type);
    // Next packet of the stream; false at the end.
    bool Next(MediaPacket &out);
    // Seeks to the key frame at or before t (100 ns from the start).
    bool SeekTo(REFERENCE_TIME t);

    const AVStream *Stream() const { return m_st; }
    const AVCodecParameters *Params() const { return m_st ? m_st->codecpar : nullptr; }
    REFERENCE_TIME StartTime() const { return m_start; }

private:
    AVFormatContext *m_fmt = nullptr;
    AVStream *m_st = nullptr;
    AVPacket *m_pkt = nullptr;
    REFERENCE_TIME m_start = 0;
    bool m_fresh = true; // no packet read since Open
};

// Number of frames (video) ffprobe counts by decoding the first stream of the type.
int64_t ProbeFrameCount(const std::string &path, const char *streamSpec = "v:0");
// FFmpeg's decoding of frame n of the first video stream, converted to pixFmt (ffmpeg's name) at w x h.
// inputOptions go before the input ("-lowres 1").
std::vector<uint8_t> FfmpegFrame(const std::string &path, int64_t n, const char *pixFmt, int w, int h,
                                 const std::string &inputOptions = "");
// PSNR in dB of two byte pictures of equal size (100 for identical).
double Psnr(const uint8_t *a, const uint8_t *b, size_t n);
inline double Psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    return a.size() == b.size() ? Psnr(a.data(), b.data(), a.size()) : 0.0;
}

} // namespace vokt::test
