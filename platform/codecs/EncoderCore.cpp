/*
 * Drives one libavcodec encoder and translates between REFERENCE_TIME and the codec's time base.
 * Open builds the context and resets the time state; Encode stamps and sends a frame, then
 * ReceiveAll passes the packets that are ready to the sink; Drain does the same with a null frame.
 * The grid shift Encode takes off video times is put back in both ReceiveAll and RescaleToStream,
 * so the two agree.
 */
#include "platform/codecs/EncoderCore.h"

#include <algorithm>

extern "C" {
#include <libavutil/opt.h>
}

#include "platform/codecs/TimeBase.h"

namespace vokt::codecs
{

bool HasEncoder(const char *name)
{
    return avcodec_find_encoder_by_name(name) != nullptr;
}

HRESULT CEncoderCore::Open(const EncoderSetup &setup)
{
    // The old context goes first and m_ctx is set only at the end, so a failed Open leaves the
    // encoder closed.
    Close();
    QuietFfmpegLog();
    const AVCodec *codec = avcodec_find_encoder_by_name(setup.encoder.c_str());
    if (!codec)
        return REGDB_E_CLASSNOTREG;
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx)
        return E_OUTOFMEMORY;
    if (codec->type == AVMEDIA_TYPE_VIDEO) {
        ctx->width = setup.width;
        ctx->height = setup.height;
        ctx->pix_fmt = setup.pixelFormat;
        ctx->framerate = setup.frameRate;
        // One tick is one frame: 25/1 gives a time base of 1/25, which is why Encode counts video
        // on by 1.
        ctx->time_base = av_inv_q(setup.frameRate);
        if (setup.sampleAspect.num > 0)
            ctx->sample_aspect_ratio = setup.sampleAspect;
        if (setup.gopSize >= 0)
            ctx->gop_size = setup.gopSize;
        if (setup.maxBFrames >= 0)
            ctx->max_b_frames = setup.maxBFrames;
        if (setup.interlaced) {
            ctx->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
            ctx->field_order = setup.topFieldFirst ? AV_FIELD_TT : AV_FIELD_BB;
        }
        // 0 leaves the choice to the codec, as the ffmpeg command does ("-threads auto"): slice or frame
        // threads as the encoder supports them, one more than the processors we may run on, or the
        // library's own count (x264's one and a half per processor).
        ctx->thread_count = std::max(setup.threads, 0);
        if (setup.segmentGate)
            ctx->thread_type = FF_THREAD_SLICE;
    } else {
        ctx->sample_rate = setup.sampleRate;
        ctx->sample_fmt = setup.sampleFormat;
        av_channel_layout_default(&ctx->ch_layout, setup.channels);
        // One tick is one sample; the fallback to 1 keeps the denominator from being zero.
        ctx->time_base = AVRational{1, setup.sampleRate > 0 ? setup.sampleRate : 1};
        ctx->thread_count = setup.threads > 0 ? setup.threads : 1;
    }
    ctx->bit_rate = setup.bitRate;
    if (setup.maxRate > 0)
        ctx->rc_max_rate = setup.maxRate;
    if (setup.minRate > 0)
        ctx->rc_min_rate = setup.minRate;
    if (setup.bufferSize > 0)
        ctx->rc_buffer_size = setup.bufferSize;
    if (setup.globalHeader)
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (setup.qscale > 0) {
        ctx->flags |= AV_CODEC_FLAG_QSCALE;
        // Quality is given in lambda units, 118 to a quantiser step: a qscale of 2 becomes 236.
        ctx->global_quality = FF_QP2LAMBDA * setup.qscale;
    }
    for (const auto &[k, v] : setup.options)
        av_opt_set(ctx->priv_data, k.c_str(), v.c_str(), 0);
    int err = avcodec_open2(ctx.get(), codec, nullptr);
    if (err < 0)
        return err == AVERROR(ENOMEM) ? E_OUTOFMEMORY : E_INVALIDARG;
    m_pkt = MakePacket();
    if (!m_pkt)
        return E_OUTOFMEMORY;
    // The gate outlives the context, so a mask meant for an earlier encoder must not carry over to
    // this one.
    m_gate.SetMask(nullptr);
    if (setup.segmentGate)
        m_gate.Install(ctx.get());
    m_setup = setup;
    m_ctx = std::move(ctx);
    m_nextPts = 0;
    m_gridShift = 0;
    m_gridSet = false;
    return S_OK;
}

void CEncoderCore::Close()
{
    m_ctx.reset();
    m_pkt.reset();
}

FramePtr CEncoderCore::AllocFrame(int audioSamples) const
{
    if (!m_ctx)
        return nullptr;
    FramePtr f = MakeFrame();
    if (!f)
        return nullptr;
    if (m_ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
        f->format = m_ctx->pix_fmt;
        f->width = m_ctx->width;
        f->height = m_ctx->height;
    } else {
        f->format = m_ctx->sample_fmt;
        f->sample_rate = m_ctx->sample_rate;
        av_channel_layout_copy(&f->ch_layout, &m_ctx->ch_layout);
        // A codec that takes any frame length reports a frame_size of 0; 1024 samples are then
        // allocated unless the caller asked for a number.
        f->nb_samples = audioSamples > 0 ? audioSamples : (m_ctx->frame_size > 0 ? m_ctx->frame_size : 1024);
    }
    if (av_frame_get_buffer(f.get(), 0) < 0)
        return nullptr;
    return f;
}

HRESULT CEncoderCore::Encode(AVFrame *frame, bool hasTime, REFERENCE_TIME start, const PacketSink &sink)
{
    if (!m_ctx)
        return E_UNEXPECTED;
    const bool video = m_ctx->codec_type == AVMEDIA_TYPE_VIDEO;
    // Taken once, from the first timed frame. At 25 fps a start of 0.54 s lies at 13.5 frames;
    // placed on 13 (0.52 s), the shift is 0.02 s. The next frame at 0.58 s less that shift is 0.56
    // s, exactly 14, where unshifted times would each sit on a rounding edge.
    if (video && hasTime && !m_gridSet) {
        REFERENCE_TIME onGrid = start;
        ToReferenceTime(FromReferenceTime(start, m_ctx->time_base), m_ctx->time_base, &onGrid);
        m_gridShift = start - onGrid;
        m_gridSet = true;
    }
    int64_t pts = hasTime ? FromReferenceTime(start - (video ? m_gridShift : 0), m_ctx->time_base) : m_nextPts;
    // Encoders refuse time stamps that do not increase.
    if (pts < m_nextPts)
        pts = m_nextPts;
    frame->pts = pts;
    if (m_setup.qscale > 0)
        frame->quality = m_ctx->global_quality;
    // The lowest pts the next frame may have, and the one it gets without a time: an audio frame
    // of 1024 samples at 2048 leaves 3072, a video frame at 13 leaves 14.
    m_nextPts = pts + (m_ctx->codec_type == AVMEDIA_TYPE_AUDIO ? frame->nb_samples : 1);
    if (m_ctx->codec_type == AVMEDIA_TYPE_VIDEO && m_setup.interlaced) {
        frame->interlaced_frame = 1;
        frame->top_field_first = m_setup.topFieldFirst ? 1 : 0;
    }
    int err = avcodec_send_frame(m_ctx.get(), frame);
    if (err < 0)
        return err == AVERROR(ENOMEM) ? E_OUTOFMEMORY : E_FAIL;
    return ReceiveAll(sink);
}

void CEncoderCore::RescaleToStream(AVPacket *pkt, AVRational streamBase) const
{
    av_packet_rescale_ts(pkt, m_ctx->time_base, streamBase);
    if (m_gridShift == 0)
        return;
    // The shift is converted to the stream's own units: 0.02 s is 1800 ticks of 1/90000.
    const int64_t shift = FromReferenceTime(m_gridShift, streamBase);
    // The no-value marker is itself a number, so adding to it would turn it into a bogus time.
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts += shift;
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts += shift;
}

HRESULT CEncoderCore::Drain(const PacketSink &sink)
{
    if (!m_ctx)
        return S_OK;
    // A null frame starts the flush. AVERROR_EOF means it was started before, and a repeated Drain
    // then ends with S_OK.
    int err = avcodec_send_frame(m_ctx.get(), nullptr);
    if (err < 0 && err != AVERROR_EOF)
        return E_FAIL;
    return ReceiveAll(sink);
}

HRESULT CEncoderCore::ReceiveAll(const PacketSink &sink)
{
    for (;;) {
        int err = avcodec_receive_packet(m_ctx.get(), m_pkt.get());
        // EAGAIN means the codec wants more input, EOF that it is fully flushed; both end the loop
        // normally.
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return S_OK;
        if (err < 0)
            return E_FAIL;
        // The packet lent to the sink points into m_pkt, which is unreferenced right after the
        // call, so a sink that needs the data later must copy or reference it.
        EncodedPacket p;
        p.data = m_pkt->data;
        p.size = static_cast<size_t>(m_pkt->size);
        p.key = (m_pkt->flags & AV_PKT_FLAG_KEY) != 0;
        p.dts = m_pkt->dts;
        p.packet = m_pkt.get();
        REFERENCE_TIME t = 0;
        if (ToReferenceTime(m_pkt->pts, m_ctx->time_base, &t)) {
            p.hasTime = true;
            t += m_gridShift;
            p.start = t;
            // Without a duration, a packet lasts one tick (a whole video frame), or frame_size
            // samples for audio with a fixed frame length.
            int64_t dur = m_pkt->duration > 0 ? m_pkt->duration : 1;
            if (m_ctx->codec_type == AVMEDIA_TYPE_AUDIO && m_pkt->duration <= 0 && m_ctx->frame_size > 0)
                dur = m_ctx->frame_size;
            REFERENCE_TIME end = t;
            // The end is converted from the summed ticks, not added as a rounded length, so it
            // matches the start of a packet whose pts is that sum.
            ToReferenceTime(m_pkt->pts + dur, m_ctx->time_base, &end);
            p.stop = end + m_gridShift;
        }
        HRESULT hr = sink(p);
        av_packet_unref(m_pkt.get());
        if (FAILED(hr))
            return hr;
    }
}

} // namespace vokt::codecs
