#pragma once
// A libavcodec decoder with the time-stamp and flush rules of a media-graph decoder filter.
// Plain class: the decoder filters drive it from their streaming thread (one caller at a time).
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/Types.h"
#include "platform/codecs/DvSegments.h"
#include "platform/codecs/FfmpegUtil.h"

namespace vokt::codecs
{

struct DecoderSetup {
    AVCodecID codec = AV_CODEC_ID_NONE;
    uint32_t codecTag = 0;            // FourCC, for codecs that tell variants apart by it
    std::vector<uint8_t> extradata;   // sequence header / parameter sets / AudioSpecificConfig
    int width = 0, height = 0;        // video size from the format block, 0 when unknown
    int sampleRate = 0, channels = 0; // audio, 0 when unknown
    int bitsPerSample = 0, blockAlign = 0;
    int64_t bitRate = 0;
    bool useParser = false;     // input is a byte stream (PES payloads), not one frame per buffer
    int threads = 0;            // 0: DefaultCodecThreads()
    int lowres = 0;             // decode at 1/2^lowres size, where the decoder can
    AVRational frameRate{0, 1}; // hint for frames that carry no time
    bool keepCodedSize = false; // frames keep the whole coded picture (no cropping to the display size)
    // DV: each frame decodes only the segments of the mask set with SetSegmentMask (slice threads only,
    // as the gate sits on this context).
    bool segmentGate = false;
};

// One decoded frame as handed to the caller. start/stop are valid only when hasTime.
struct DecodedFrame {
    AVFrame *frame = nullptr;
    bool hasTime = false;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
};

class CDecoderCore
{
public:
    // Returns a failure to stop decoding (it is passed back to the Decode caller).
    using FrameSink = std::function<HRESULT(const DecodedFrame &)>;

    CDecoderCore() = default;
    ~CDecoderCore();
    CDecoderCore(const CDecoderCore &) = delete;
    CDecoderCore &operator=(const CDecoderCore &) = delete;

    // The first decoder of a codec in a process makes the codec's tables as it opens, which can take
    // longer than the rest of building a graph: the first setup of each codec is opened and closed on a
    // thread of its own as soon as it is known, so that Open (which waits for it) finds them made.
    void Prepare(const DecoderSetup &setup);
    HRESULT Open(const DecoderSetup &setup);
    void Close();
    bool IsOpen() const { return m_ctx != nullptr; }

    // Decodes one input buffer. start is the buffer's time (the time of the first frame that begins in
    // it); a discontinuity forgets the running time so the next stamped frame sets it again.
    // Broken data is skipped (S_OK); only the sink's failures and out-of-memory come back.
    HRESULT Decode(const uint8_t *data, size_t size, std::optional<REFERENCE_TIME> start, bool discontinuity,
                   const FrameSink &sink);
    // End of stream: hands out every frame still held, then makes the decoder ready for new input.
    HRESULT Drain(const FrameSink &sink);
    // Hands out the frames held from the packets given so far, without the parser's unfinished one and
    // as the decoder would have handed them out itself (no broken pictures); the decoder then takes no
    // input until it is flushed or opened anew.
    HRESULT DrainPackets(const FrameSink &sink);
    // Seek: drops everything held without output.
    void Flush();

    AVCodecContext *Context() const { return m_ctx.get(); }
    const DecoderSetup &Setup() const { return m_setup; }
    // With segmentGate: the segments the next packets decode (null: all).
    void SetSegmentMask(CDvSegmentPlan::Mask mask) { m_gate.SetMask(std::move(mask)); }
    // Frames handed out since Open or the last Flush.
    int64_t FramesOut() const { return m_framesOut; }
    // Packets given to the decoder (with a parser: whole frames) since Open or the last Flush.
    int64_t PacketsSent() const { return m_packetsSent; }

private:
    HRESULT SendPacket(AVPacket *pkt, const FrameSink &sink);
    // Sends m_pkt (time and flags as set) holding a copy of the bytes in a buffer of the packet pool.
    HRESULT SendCopy(const uint8_t *data, int size, const FrameSink &sink);
    HRESULT ReceiveAll(const FrameSink &sink);
    // One frame to the sink: S_OK when one was taken from the decoder (handed out, or dropped in a
    // drain), S_FALSE when the decoder has none, 2 for a frame it could not make of broken data, else the
    // sink's failure or out-of-memory.
    HRESULT ReceiveOne(const FrameSink &sink);
    REFERENCE_TIME FrameDuration(const AVFrame *f) const;
    // Hands out the pictures held for want of a time, each just before the next (the last just before `next`).
    HRESULT SendUntimed(REFERENCE_TIME next, const FrameSink &sink);
    // Forgets what a new start of the stream makes void: the key picture seen and the pictures held.
    void StartAfresh();

    DecoderSetup m_setup;
    CDvSegmentGate m_gate;
    CodecContextPtr m_ctx;
    ParserPtr m_parser;
    PacketPtr m_pkt;
    FramePtr m_frame;
    bool m_haveNext = false; // m_nextTime is the expected time of the next frame
    REFERENCE_TIME m_nextTime = 0;
    bool m_haveLastStamp = false; // m_lastStamp is the time of the last frame that carried one
    REFERENCE_TIME m_lastStamp = 0;
    REFERENCE_TIME m_lastDuration = 0;
    int64_t m_framesOut = 0;
    int64_t m_packetsSent = 0;
    bool m_recovered = false; // a frame was handed out since the decoder last started afresh
    bool m_haveFirstPts = false; // m_firstPts is the time of the first packet given since then
    int64_t m_firstPts = 0;
    bool m_draining = false;
    // The decoder hands out pictures made from references it never got (a stream or a seek that starts
    // after its key picture): until a key picture came, such pictures are dropped.
    bool m_keyNeeded = false;
    struct Untimed {
        FramePtr frame;
        REFERENCE_TIME duration = 0;
    };
    // Pictures with no time of their own and none running (the stream's start): each waits for the next
    // picture with a time and is given the time just before it.
    std::vector<Untimed> m_untimed;
    std::thread m_preparing; // Prepare's; joined by Open and the destructor
    struct PacketPoolDeleter {
        void operator()(AVBufferPool *p) const { av_buffer_pool_uninit(&p); }
    };
    std::unique_ptr<AVBufferPool, PacketPoolDeleter> m_packetPool; // buffers of m_packetBytes each
    size_t m_packetBytes = 0;
};

} // namespace vokt::codecs
