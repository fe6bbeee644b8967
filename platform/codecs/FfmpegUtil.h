#pragma once
// Small owners and helpers around FFmpeg's C objects, shared by the codec cores.
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "platform/Types.h"

namespace vokt::codecs
{

struct CodecContextDeleter {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct ParserDeleter {
    void operator()(AVCodecParserContext *p) const { av_parser_close(p); }
};
struct SwsDeleter {
    void operator()(SwsContext *s) const { sws_freeContext(s); }
};
struct SwrDeleter {
    void operator()(SwrContext *s) const { swr_free(&s); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using ParserPtr = std::unique_ptr<AVCodecParserContext, ParserDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

inline FramePtr MakeFrame()
{
    return FramePtr(av_frame_alloc());
}
inline PacketPtr MakePacket()
{
    return PacketPtr(av_packet_alloc());
}

// FFmpeg's text for an AVERROR code.
std::string AvErrorText(int err);

// Maps an FFmpeg error to a result code: out of memory stays that, bad data and everything else E_FAIL.
HRESULT HResultFromAvError(int err);

// FFmpeg's own console chatter down to errors (once per process; codec cores call it when they open).
void QuietFfmpegLog();

// Keeps swscale off its horizontal scalers that gather (AVX2): on the processors we run on they are
// slower than the ones without, for the same bytes. Once per process, before the first scaler is made;
// the flag touches nothing but that choice.
void PreferScalersWithoutGathers();

// Threads for a codec: the processors this thread may run on (its affinity), at most 16 (FFmpeg's own
// ceiling for most codecs).
int DefaultCodecThreads();
// The processors the calling thread may run on (its affinity, inherited from the process), at least 1.
int AvailableProcessors();

} // namespace vokt::codecs
