/*
 * Demuxes one stream of a media file into packets that own their bytes, and has the ffprobe and
 * ffmpeg commands count and decode frames for comparison. Open must succeed before Next or SeekTo,
 * which use its context, stream and packet without checking them. Times going out have the
 * stream's start subtracted and SeekTo adds it back, so callers work from zero.
 */
#include "tests/platform/codecs/MediaReader.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "platform/codecs/TimeBase.h"
#include "tests/common/TestSupport.h"

namespace vokt::test
{

// m_st belongs to m_fmt and goes with it. Both calls accept pointers that are still null when Open
// failed or never ran.
CMediaReader::~CMediaReader()
{
    av_packet_free(&m_pkt);
    avformat_close_input(&m_fmt);
}

bool CMediaReader::Open(const std::string &path, AVMediaType type)
{
    if (avformat_open_input(&m_fmt, path.c_str(), nullptr, nullptr) < 0)
        return false;
    if (avformat_find_stream_info(m_fmt, nullptr) < 0)
        return false;
    int idx = av_find_best_stream(m_fmt, type, -1, -1, nullptr, 0);
    if (idx < 0)
        return false;
    m_st = m_fmt->streams[idx];
    m_pkt = av_packet_alloc();
    REFERENCE_TIME s = 0;
    // A stream start that does not convert leaves m_start at 0, so packet times then pass through
    // unshifted.
    if (codecs::ToReferenceTime(m_st->start_time, m_st->time_base, &s))
        m_start = s;
    return m_pkt != nullptr;
}

bool CMediaReader::Next(MediaPacket &out)
{
    while (av_read_frame(m_fmt, m_pkt) >= 0) {
        if (m_pkt->stream_index != m_st->index) {
            av_packet_unref(m_pkt);
            continue;
        }
        // The bytes are copied out because the unref below releases the packet's buffer.
        out.data.assign(m_pkt->data, m_pkt->data + m_pkt->size);
        REFERENCE_TIME t = 0;
        out.pts.reset();
        if (codecs::ToReferenceTime(m_pkt->pts, m_st->time_base, &t))
            out.pts = t - m_start;
        out.duration = 0;
        if (m_pkt->duration > 0 && codecs::ToReferenceTime(m_pkt->duration, m_st->time_base, &t))
            out.duration = t;
        out.key = (m_pkt->flags & AV_PKT_FLAG_KEY) != 0;
        m_fresh = false;
        av_packet_unref(m_pkt);
        return true;
    }
    return false;
}

bool CMediaReader::SeekTo(REFERENCE_TIME t)
{
    // Nothing read yet: already at the start.
    if (t <= 0 && m_fresh)
        return true;
    // The start of an MPEG stream exactly: by byte (a time seek in a transport stream may land past the
    // first key frame).
    const std::string name = m_fmt->iformat->name;
    if (t <= 0 && (name == "mpegts" || name == "mpeg") && av_seek_frame(m_fmt, -1, 0, AVSEEK_FLAG_BYTE) >= 0)
        return true;
    // With m_start 14000000, a t of 10000000 seeks to 24000000, which is 2.4 s on the file's own
    // clock.
    int64_t ts = codecs::FromReferenceTime(t + m_start, m_st->time_base);
    return av_seek_frame(m_fmt, m_st->index, ts, AVSEEK_FLAG_BACKWARD) >= 0;
}

int64_t ProbeFrameCount(const std::string &path, const char *streamSpec)
{
    std::string cmd = "ffprobe -v error -select_streams " + std::string(streamSpec) +
                      " -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + path + "'";
    std::string out = RunCommand(cmd);
    return std::atoll(out.c_str());
}

std::vector<uint8_t> FfmpegFrame(const std::string &path, int64_t n, const char *pixFmt, int w, int h,
                                 const std::string &inputOptions)
{
    // The comma in eq(n\,N) is escaped because a bare one would end the filter. n counts from 0,
    // and a number past the last frame gives an empty result.
    std::string cmd = "ffmpeg -nostdin -v error " + inputOptions + " -i '" + path + "' -vf \"select=eq(n\\," +
                      std::to_string(n) + "),scale=" + std::to_string(w) + ":" + std::to_string(h) +
                      "\" -frames:v 1 -pix_fmt " + pixFmt + " -f rawvideo -";
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
    std::vector<uint8_t> out;
    if (!p)
        return out;
    uint8_t buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p.get())) > 0)
        out.insert(out.end(), buf, buf + got);
    return out;
}

double Psnr(const uint8_t *a, const uint8_t *b, size_t n)
{
    if (n == 0)
        return 0.0;
    double se = 0;
    for (size_t i = 0; i < n; ++i) {
        double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    if (se == 0)
        return 100.0;
    // One byte of four off by 2 gives se 4, mse 1 and 10 * log10(65025), about 48.1 dB.
    double mse = se / double(n);
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace vokt::test
