#pragma once
// A libavcodec encoder: frames in, packets out, with time stamps in REFERENCE_TIME.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Types.h"
#include "platform/codecs/DvSegments.h"
#include "platform/codecs/FfmpegUtil.h"

namespace vokt::codecs
{

struct EncoderSetup {
    std::string encoder; // FFmpeg encoder name ("libx264", "dvvideo", "mp2" ...)
    // Video
    int width = 0, height = 0;
    AVPixelFormat pixelFormat = AV_PIX_FMT_NONE;
    AVRational frameRate{25, 1};
    AVRational sampleAspect{0, 1};
    bool interlaced = false, topFieldFirst = true;
    int gopSize = -1; // -1: encoder default
    int maxBFrames = -1;
    // Audio
    int sampleRate = 0, channels = 0;
    AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;
    // Both
    int64_t bitRate = 0, maxRate = 0, minRate = 0;
    int bufferSize = 0;
    int qscale = 0;            // fixed quantiser (1..31) for the MPEG-family encoders, 0 = rate control
    int threads = 0;           // 0: the codec's own choice for video, 1 for audio
    bool globalHeader = false; // parameter sets in extradata (containers that want them there)
    // DV: each frame codes only the segments of the mask set with SetSegmentMask (slice threads only, as
    // the gate sits on this context).
    bool segmentGate = false;
    std::vector<std::pair<std::string, std::string>> options; // encoder private options
};

struct EncodedPacket {
    const uint8_t *data = nullptr;
    size_t size = 0;
    bool key = false;
    bool hasTime = false;
    REFERENCE_TIME start = 0, stop = 0; // presentation times
    int64_t dts = AV_NOPTS_VALUE;       // in the codec's time base (Context()->time_base)
    const AVPacket *packet = nullptr;   // the packet itself, for muxers
};

class CEncoderCore
{
public:
    using PacketSink = std::function<HRESULT(const EncodedPacket &)>;

    CEncoderCore() = default;
    CEncoderCore(const CEncoderCore &) = delete;
    CEncoderCore &operator=(const CEncoderCore &) = delete;

    HRESULT Open(const EncoderSetup &setup);
    void Close();
    bool IsOpen() const { return m_ctx != nullptr; }

    // Encodes one frame; its pts is taken from start when given, else counted on from the last frame.
    // Video frames are counted on a grid of whole frames from the first timed frame's own time, which
    // need not fall on a multiple of the frame duration (a PAL program stream's first picture at 0.54 s).
    HRESULT Encode(AVFrame *frame, bool hasTime, REFERENCE_TIME start, const PacketSink &sink);
    // End of stream: hands out every packet still held; the encoder must be opened again afterwards.
    HRESULT Drain(const PacketSink &sink);

    AVCodecContext *Context() const { return m_ctx.get(); }
    // A packet's pts and dts from the codec's time base into a muxer stream's, back on the frames' own times.
    void RescaleToStream(AVPacket *pkt, AVRational streamBase) const;
    // With segmentGate: the segments the next frames code (null: all).
    void SetSegmentMask(CDvSegmentPlan::Mask mask) { m_gate.SetMask(std::move(mask)); }
    int LastSegmentsRun() const { return m_gate.LastRun(); }
    // Audio: samples per frame the encoder wants (0 = any).
    int FrameSize() const { return m_ctx ? m_ctx->frame_size : 0; }
    // A frame of the encoder's format and size with its buffers allocated (video or audio).
    FramePtr AllocFrame(int audioSamples = 0) const;

private:
    HRESULT ReceiveAll(const PacketSink &sink);

    EncoderSetup m_setup;
    CodecContextPtr m_ctx;
    PacketPtr m_pkt;
    int64_t m_nextPts = 0;
    // Video: the first timed frame's time less its place on the codec's grid, added back to every packet.
    REFERENCE_TIME m_gridShift = 0;
    bool m_gridSet = false;
    CDvSegmentGate m_gate;
};

// True when FFmpeg has an encoder of that name.
bool HasEncoder(const char *name);

} // namespace vokt::codecs
