#include "platform/codecs/DecoderCore.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/codecs/TimeBase.h"
#include "platform/render/PictureMemory.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace vokt::codecs
{

namespace
{

// Beyond each plane, what libavcodec's own pool adds for reads past the end (16 + its stride alignment
// less one, the alignment being at most 64).
constexpr size_t kPlanePadding = 16 + 64 - 1;

void GivePlaneBack(void *bytes, uint8_t *data)
{
    vokt::render::CPictureMemory::Give(data, reinterpret_cast<uintptr_t>(bytes));
}

// The planes of a decoded picture, laid out as libavcodec's own pool lays them out, in memory from the
// process's picture store: a file opened after another decodes its first picture into pages already
// mapped, where the pool would map and clear them anew for every decoder. Every pixel of a picture
// is written by its decoding (pictures from missing references are not shown), so the memory is not
// cleared first.
int GetStoredPlanes(AVCodecContext *ctx, AVFrame *frame, int flags)
{
    const auto format = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
    constexpr uint64_t kOwnLayout = AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM;
    if (!d || (d->flags & kOwnLayout) || !(ctx->codec->capabilities & AV_CODEC_CAP_DR1) || frame->width <= 0 ||
        frame->height <= 0)
        return avcodec_default_get_buffer2(ctx, frame, flags);
    int w = frame->width, h = frame->height;
    int align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(ctx, &w, &h, align);
    int linesize[4] = {};
    for (;;) {
        if (av_image_fill_linesizes(linesize, format, w) < 0)
            return avcodec_default_get_buffer2(ctx, frame, flags);
        bool unaligned = false;
        for (int i = 0; i < 4; ++i)
            unaligned |= align[i] > 0 && linesize[i] % align[i] != 0;
        if (!unaligned)
            break;
        // Wider until every plane's rows are aligned (the lowest set bit of w doubles).
        w += w & ~(w - 1);
    }
    size_t sizes[4] = {};
    ptrdiff_t strides[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
    if (av_image_fill_plane_sizes(sizes, format, h, strides) < 0)
        return avcodec_default_get_buffer2(ctx, frame, flags);
    for (int i = 0; i < 4; ++i) {
        if (sizes[i] == 0)
            continue;
        const size_t bytes = sizes[i] + kPlanePadding;
        uint8_t *block = vokt::render::CPictureMemory::Take(bytes);
        frame->buf[i] = block ? av_buffer_create(block, bytes, GivePlaneBack,
                                                 reinterpret_cast<void *>(uintptr_t(bytes)), 0)
                              : nullptr;
        if (!frame->buf[i]) {
            vokt::render::CPictureMemory::Give(block, bytes);
            for (int j = 0; j < i; ++j)
                av_buffer_unref(&frame->buf[j]);
            return AVERROR(ENOMEM);
        }
        frame->data[i] = frame->buf[i]->data;
        frame->linesize[i] = linesize[i];
    }
    frame->extended_data = frame->data;
    return 0;
}

} // namespace

CDecoderCore::~CDecoderCore()
{
    if (m_preparing.joinable())
        m_preparing.join();
}

void CDecoderCore::Prepare(const DecoderSetup &setup)
{
    static std::mutex lock;
    static std::set<AVCodecID> prepared;
    {
        std::lock_guard lk(lock);
        if (!prepared.insert(setup.codec).second)
            return;
    }
    if (m_preparing.joinable())
        m_preparing.join();
    m_preparing = std::thread([setup] {
        CDecoderCore first;
        DecoderSetup s = setup;
        s.threads = 1;
        first.Open(s);
    });
}

HRESULT CDecoderCore::Open(const DecoderSetup &setup)
{
    if (m_preparing.joinable())
        m_preparing.join();
    Close();
    QuietFfmpegLog();
    const AVCodec *codec = avcodec_find_decoder(setup.codec);
    if (!codec)
        return E_FAIL;
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx)
        return E_OUTOFMEMORY;
    ctx->codec_tag = setup.codecTag;
    if (!setup.extradata.empty()) {
        ctx->extradata = static_cast<uint8_t *>(av_mallocz(setup.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata)
            return E_OUTOFMEMORY;
        std::memcpy(ctx->extradata, setup.extradata.data(), setup.extradata.size());
        ctx->extradata_size = static_cast<int>(setup.extradata.size());
    }
    if (codec->type == AVMEDIA_TYPE_VIDEO) {
        ctx->width = setup.width;
        ctx->height = setup.height;
        // Frames decoded from missing references (a start or seek inside a GOP) are not shown.
        ctx->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
        if (setup.frameRate.num > 0)
            ctx->framerate = setup.frameRate;
        if (setup.lowres > 0)
            ctx->lowres = std::min(setup.lowres, int(codec->max_lowres));
        if (setup.keepCodedSize)
            ctx->apply_cropping = 0;
        ctx->get_buffer2 = GetStoredPlanes;
    } else if (codec->type == AVMEDIA_TYPE_AUDIO) {
        ctx->sample_rate = setup.sampleRate;
        if (setup.channels > 0)
            av_channel_layout_default(&ctx->ch_layout, setup.channels);
        ctx->bits_per_coded_sample = setup.bitsPerSample;
        ctx->block_align = setup.blockAlign;
    }
    ctx->bit_rate = setup.bitRate;
    ctx->pkt_timebase = kReferenceTimeBase;
    ctx->thread_count = setup.threads > 0 ? setup.threads : DefaultCodecThreads();
    ctx->thread_type = setup.segmentGate ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
    int err = avcodec_open2(ctx.get(), codec, nullptr);
    if (err < 0)
        return HResultFromAvError(err);
    m_gate.SetMask(nullptr);
    if (setup.segmentGate)
        m_gate.Install(ctx.get());

    ParserPtr parser;
    if (setup.useParser) {
        parser.reset(av_parser_init(setup.codec));
        if (!parser)
            return E_FAIL;
    }
    PacketPtr pkt = MakePacket();
    FramePtr frame = MakeFrame();
    if (!pkt || !frame)
        return E_OUTOFMEMORY;

    m_setup = setup;
    m_ctx = std::move(ctx);
    m_parser = std::move(parser);
    m_pkt = std::move(pkt);
    m_frame = std::move(frame);
    m_haveNext = false;
    m_haveLastStamp = false;
    m_lastDuration = 0;
    m_framesOut = 0;
    m_packetsSent = 0;
    m_recovered = false;
    m_haveFirstPts = false;
    StartAfresh();
    return S_OK;
}

void CDecoderCore::StartAfresh()
{
    // MPEG-1/2 and MPEG-4 Part 2 decoders make a stand-in for a missing reference (a grey picture) and
    // decode what refers to it; the H.264 decoder holds such pictures back itself, and DV has none.
    const AVCodecID id = m_ctx ? m_ctx->codec_id : AV_CODEC_ID_NONE;
    m_keyNeeded = id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_MPEG2VIDEO || id == AV_CODEC_ID_MPEG4;
    m_untimed.clear();
}

void CDecoderCore::Close()
{
    m_untimed.clear();
    m_parser.reset();
    m_ctx.reset();
    m_pkt.reset();
    m_frame.reset();
    m_haveNext = false;
}

HRESULT CDecoderCore::Decode(const uint8_t *data, size_t size, std::optional<REFERENCE_TIME> start, bool discontinuity,
                             const FrameSink &sink)
{
    if (!m_ctx)
        return E_UNEXPECTED;
    if (discontinuity)
        m_haveNext = false;
    int64_t pts = start ? *start : AV_NOPTS_VALUE;
    if (!m_parser) {
        if (size == 0)
            return S_OK;
        av_packet_unref(m_pkt.get());
        m_pkt->pts = pts;
        return SendCopy(data, static_cast<int>(size), sink);
    }
    while (size > 0) {
        uint8_t *out = nullptr;
        int outSize = 0;
        int used = av_parser_parse2(m_parser.get(), m_ctx.get(), &out, &outSize, data, static_cast<int>(size), pts,
                                    AV_NOPTS_VALUE, 0);
        if (used < 0)
            return S_OK;
        data += used;
        size -= static_cast<size_t>(used);
        pts = AV_NOPTS_VALUE; // the buffer's time belongs to the first frame that begins in it
        if (outSize > 0) {
            av_packet_unref(m_pkt.get());
            m_pkt->pts = m_parser->pts;
            if (m_parser->key_frame == 1)
                m_pkt->flags |= AV_PKT_FLAG_KEY;
            HRESULT hr = SendCopy(out, outSize, sink);
            if (FAILED(hr))
                return hr;
        }
        if (used == 0 && outSize == 0)
            break;
    }
    return S_OK;
}

HRESULT CDecoderCore::Drain(const FrameSink &sink)
{
    if (!m_ctx)
        return E_UNEXPECTED;
    HRESULT hr = S_OK;
    if (m_parser) {
        uint8_t *out = nullptr;
        int outSize = 0;
        av_parser_parse2(m_parser.get(), m_ctx.get(), &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (outSize > 0) {
            av_packet_unref(m_pkt.get());
            m_pkt->pts = m_parser->pts;
            hr = SendCopy(out, outSize, sink);
        }
    }
    if (SUCCEEDED(hr)) {
        // A decoder started at an I-picture of an open GOP withholds, at the end of the stream, the
        // pictures decoded before that I-picture was output, although they refer only to it and to later
        // pictures (FFmpeg's H.264 decoder does, and stops draining at the first one). The drain lets
        // every picture out; those before the first picture given since the decoder started afresh (the
        // leading pictures of an open GOP, whose references are not there) are still dropped here.
        const int flags = m_ctx->flags;
        m_draining = m_ctx->codec_type == AVMEDIA_TYPE_VIDEO && (m_recovered || m_haveFirstPts);
        if (m_draining)
            m_ctx->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
        avcodec_send_packet(m_ctx.get(), nullptr);
        hr = ReceiveAll(sink);
        m_ctx->flags = flags;
        m_draining = false;
    }
    // Ready for more input (a seek after the end starts the stream again). Pictures still held for want
    // of a time never got one: they are not shown.
    avcodec_flush_buffers(m_ctx.get());
    m_recovered = false;
    m_haveFirstPts = false;
    StartAfresh();
    if (m_parser)
        m_parser.reset(av_parser_init(m_setup.codec));
    return hr;
}

HRESULT CDecoderCore::DrainPackets(const FrameSink &sink)
{
    if (!m_ctx)
        return E_UNEXPECTED;
    avcodec_send_packet(m_ctx.get(), nullptr);
    return ReceiveAll(sink);
}

void CDecoderCore::Flush()
{
    if (!m_ctx)
        return;
    avcodec_flush_buffers(m_ctx.get());
    if (m_parser)
        m_parser.reset(av_parser_init(m_setup.codec));
    m_haveNext = false;
    m_haveLastStamp = false;
    m_lastDuration = 0;
    m_framesOut = 0;
    m_packetsSent = 0;
    m_recovered = false;
    m_haveFirstPts = false;
    StartAfresh();
}

HRESULT CDecoderCore::SendCopy(const uint8_t *data, int size, const FrameSink &sink)
{
    // The decoder keeps a reference to each packet it is given, and copies a packet that has none into
    // fresh memory: for a DV or HD picture a fresh mapping per frame, whose pages fault in one by one.
    // Buffers of a pool are used again once the decoder lets go of them.
    const size_t need = size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE;
    if (need > m_packetBytes || !m_packetPool) {
        m_packetBytes = std::max(need, m_packetBytes + m_packetBytes / 2);
        m_packetPool.reset(av_buffer_pool_init(m_packetBytes, nullptr));
    }
    AVBufferRef *buf = m_packetPool ? av_buffer_pool_get(m_packetPool.get()) : nullptr;
    if (!buf)
        return E_OUTOFMEMORY;
    std::memcpy(buf->data, data, size_t(size));
    std::memset(buf->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    m_pkt->buf = buf;
    m_pkt->data = buf->data;
    m_pkt->size = size;
    ++m_packetsSent;
    const HRESULT hr = SendPacket(m_pkt.get(), sink);
    av_buffer_unref(&m_pkt->buf);
    m_pkt->data = nullptr;
    m_pkt->size = 0;
    return hr;
}

HRESULT CDecoderCore::SendPacket(AVPacket *pkt, const FrameSink &sink)
{
    if (!m_haveFirstPts && pkt->pts != AV_NOPTS_VALUE) {
        m_firstPts = pkt->pts;
        m_haveFirstPts = true;
    }
    for (;;) {
        int err = avcodec_send_packet(m_ctx.get(), pkt);
        if (err == AVERROR(EAGAIN)) {
            // The decoder is full: take its frames out, then give the packet again.
            HRESULT hr = ReceiveAll(sink);
            if (FAILED(hr))
                return hr;
            continue;
        }
        if (err == AVERROR(ENOMEM))
            return E_OUTOFMEMORY;
        // Damaged data is skipped; the decoder resynchronises on its own.
        break;
    }
    return ReceiveAll(sink);
}

REFERENCE_TIME CDecoderCore::FrameDuration(const AVFrame *f) const
{
    if (m_ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
        int rate = f->sample_rate > 0 ? f->sample_rate : m_ctx->sample_rate;
        if (rate <= 0)
            return 0;
        REFERENCE_TIME d = 0;
        ToReferenceTime(f->nb_samples, AVRational{1, rate}, &d);
        return d;
    }
    REFERENCE_TIME d = FrameDurationFromRate(m_ctx->framerate);
    if (d <= 0)
        d = FrameDurationFromRate(m_setup.frameRate);
    if (d <= 0 && f->pkt_duration > 0)
        ToReferenceTime(f->pkt_duration, m_ctx->pkt_timebase, &d);
    if (d <= 0)
        d = m_lastDuration;
    if (d > 0 && f->repeat_pict > 0)
        d += d * f->repeat_pict / 2;
    return d;
}

namespace
{
// ReceiveOne's answer for a frame the decoder could not make out of damaged data.
constexpr HRESULT kBrokenFrame = 2;
// Pictures held for want of a time: more than a GOP of them means the stream gives none.
constexpr size_t kMostUntimed = 64;
// More broken frames in a row than a decoder can hold (its threads' frames and its reordering delay) is a
// decoder that answers nothing else.
constexpr int kMostBrokenInARow = 64;
} // namespace

HRESULT CDecoderCore::ReceiveAll(const FrameSink &sink)
{
    int broken = 0;
    for (;;) {
        HRESULT hr = ReceiveOne(sink);
        // A broken frame is passed over, and the frames the decoder holds behind it still come: at the end
        // of the stream nothing would ask for them again, and a decoder of several threads would keep the
        // good pictures before damaged ones.
        if (hr == kBrokenFrame && ++broken <= kMostBrokenInARow)
            continue;
        if (hr != S_OK)
            return hr == S_FALSE || hr == kBrokenFrame ? S_OK : hr;
        broken = 0;
    }
}

HRESULT CDecoderCore::ReceiveOne(const FrameSink &sink)
{
    int err = avcodec_receive_frame(m_ctx.get(), m_frame.get());
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
        return S_FALSE;
    if (err < 0)
        return err == AVERROR(ENOMEM) ? E_OUTOFMEMORY : kBrokenFrame;
    if (m_draining && m_haveFirstPts && m_frame->pts != AV_NOPTS_VALUE && m_frame->pts < m_firstPts) {
        av_frame_unref(m_frame.get());
        return S_OK;
    }
    if (m_keyNeeded) {
        if (!m_frame->key_frame && m_frame->pict_type != AV_PICTURE_TYPE_I) {
            av_frame_unref(m_frame.get());
            return S_OK;
        }
        m_keyNeeded = false;
    }

    DecodedFrame out;
    out.frame = m_frame.get();
    REFERENCE_TIME dur = FrameDuration(m_frame.get());
    REFERENCE_TIME t = 0;
    if (ToReferenceTime(m_frame->pts, m_ctx->pkt_timebase, &t)) {
        if (m_haveLastStamp && t > m_lastStamp)
            m_lastDuration = t - m_lastStamp;
        m_lastStamp = t;
        m_haveLastStamp = true;
        out.hasTime = true;
    } else if (m_haveNext) {
        t = m_nextTime;
        out.hasTime = true;
    }
    if (!out.hasTime && m_ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
        // A picture goes on with a real time or not at all: this one waits for the next that has one.
        if (m_untimed.size() < kMostUntimed) {
            FramePtr held(av_frame_clone(m_frame.get()));
            if (held)
                m_untimed.push_back({std::move(held), dur});
        }
        av_frame_unref(m_frame.get());
        return S_OK;
    }
    if (out.hasTime) {
        out.start = t;
        out.stop = t + (dur > 0 ? dur : 1);
        m_nextTime = out.stop;
        m_haveNext = true;
    }
    if (!m_untimed.empty()) {
        const HRESULT hr = SendUntimed(out.start, sink);
        if (FAILED(hr)) {
            av_frame_unref(m_frame.get());
            return hr;
        }
    }
    ++m_framesOut;
    m_recovered = true;
    HRESULT hr = sink(out);
    av_frame_unref(m_frame.get());
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CDecoderCore::SendUntimed(REFERENCE_TIME next, const FrameSink &sink)
{
    std::vector<Untimed> held = std::move(m_untimed);
    m_untimed.clear();
    REFERENCE_TIME start = next;
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        start -= it->duration > 0 ? it->duration : 1;
    for (Untimed &u : held) {
        DecodedFrame out;
        out.frame = u.frame.get();
        out.hasTime = true;
        out.start = start;
        out.stop = start + (u.duration > 0 ? u.duration : 1);
        start = out.stop;
        ++m_framesOut;
        m_recovered = true;
        const HRESULT hr = sink(out);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

} // namespace vokt::codecs
