/*
 * Turns compressed audio into 16-bit PCM: m_core decodes each input sample into frames, m_resample
 * converts them to the negotiated output format, and DeliverPcm cuts the result into stamped
 * output buffers. Negotiation has to come first, as it fills m_setup, m_out and m_bufferSize,
 * which streaming relies on. StartStreaming then opens the decoder, and the end of the stream
 * drains the decoder before the resampler. The create functions differ only in class id, name and
 * accepted codecs.
 */
#include "platform/codecs/AudioDecoderFilter.h"

#include <algorithm>

#include "platform/codecs/CodecIds.h"
#include "platform/codecs/TimeBase.h"

namespace vokt::codecs
{

CAudioDecoderFilter::CAudioDecoderFilter(REFCLSID clsid, const char *name, std::set<AVCodecID> codecs)
    : CCodecFilter(name, clsid, "XForm In", "XForm Out"), m_codecs(std::move(codecs))
{
}

HRESULT CAudioDecoderFilter::CheckInputType(const CMediaType *mt)
{
    if (mt->majortype != MEDIATYPE_Audio)
        return VFW_E_TYPE_NOT_ACCEPTED;
    DecoderSetup s;
    if (!DecoderSetupFromMediaType(*mt, &s))
        return VFW_E_TYPE_NOT_ACCEPTED;
    // The MPEG audio decoder takes layers 1 and 2 (and 3 when labelled so); the others their own codec.
    if (!m_codecs.count(s.codec))
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CAudioDecoderFilter::OnInputTypeSet(const CMediaType *mt)
{
    DecoderSetup s;
    if (!DecoderSetupFromMediaType(*mt, &s))
        return VFW_E_TYPE_NOT_ACCEPTED;
    m_setup = std::move(s);
    m_core.Prepare(m_setup);
    return S_OK;
}

// Offers stereo first and the source's own layout second. Six channels give 2, then 6; mono and
// stereo sources have a single offer.
HRESULT CAudioDecoderFilter::GetOutputType(int position, CMediaType *mt)
{
    int ch = SourceChannels();
    std::vector<int> layouts = {std::min(ch, 2)};
    if (ch > 2)
        layouts.push_back(ch);
    if (position >= int(layouts.size()))
        return VFW_S_NO_MORE_ITEMS;
    *mt = MakePcmType(SourceRate(), layouts[size_t(position)]);
    return S_OK;
}

HRESULT CAudioDecoderFilter::CheckOutputType(const CMediaType *, const CMediaType *out)
{
    AudioFormat f;
    // Only the sample format is fixed. Another rate or channel count passes, since the resampler
    // is configured for whatever m_out holds.
    if (!AudioFormatFromMediaType(*out, &f) || f.format != AV_SAMPLE_FMT_S16)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CAudioDecoderFilter::OnOutputTypeSet(const CMediaType *mt)
{
    AudioFormat f;
    if (!AudioFormatFromMediaType(*mt, &f))
        return VFW_E_TYPE_NOT_ACCEPTED;
    m_out = f;
    return S_OK;
}

HRESULT CAudioDecoderFilter::DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *prop)
{
    AudioFormat f;
    if (!AudioFormatFromMediaType(m_pOutput->CurrentMediaType(), &f))
        return E_UNEXPECTED;
    ALLOCATOR_PROPERTIES want = *prop;
    want.cBuffers = std::max<long>(want.cBuffers, 8);
    // A quarter of a second per buffer holds any decoded frame.
    want.cbBuffer = std::max<long>(want.cbBuffer, std::max(65536L, long(f.sampleRate) * f.BytesPerFrame() / 4));
    if (want.cbAlign <= 0)
        want.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual;
    HRESULT hr = alloc->SetProperties(&want, &actual);
    if (FAILED(hr))
        return hr;
    // The allocator may grant another size than asked, and DeliverPcm cuts by the granted one. It
    // must hold at least one sample of every channel.
    m_bufferSize = actual.cbBuffer;
    return actual.cbBuffer >= f.BytesPerFrame() ? S_OK : E_FAIL;
}

HRESULT CAudioDecoderFilter::StartStreaming()
{
    // A copy, so the thread count set here doesn't alter the negotiated setup.
    DecoderSetup s = m_setup;
    s.threads = 1;
    HRESULT hr = m_core.Open(s);
    if (FAILED(hr))
        return hr;
    // Left unconfigured until the first decoded frame shows its real format.
    m_resample.Close();
    m_discontinuity = true;
    m_haveNext = false;
    return S_OK;
}

HRESULT CAudioDecoderFilter::StopStreaming()
{
    m_core.Close();
    return S_OK;
}

void CAudioDecoderFilter::OnFlush()
{
    m_core.Flush();
    m_resample.Reset();
    m_discontinuity = true;
    // Forgets the old position, so PCM without a time after a seek doesn't continue from before
    // it.
    m_haveNext = false;
}

HRESULT CAudioDecoderFilter::DeliverPcm(const std::vector<uint8_t> &pcm, bool hasTime, REFERENCE_TIME start)
{
    const size_t bpf = size_t(m_out.BytesPerFrame());
    // A zero frame size would divide by zero below, and a buffer smaller than one frame would make
    // the chunk 0 and the loop endless.
    if (bpf == 0 || pcm.empty() || m_bufferSize < long(bpf))
        return S_OK;
    // PCM without a time of its own continues where the last ended.
    if (!hasTime && m_haveNext) {
        hasTime = true;
        start = m_next;
    }
    // Rounded down to whole frames: 65536 bytes at 12 bytes per frame become 65532.
    const size_t chunk = size_t(m_bufferSize) / bpf * bpf;
    for (size_t pos = 0; pos < pcm.size();) {
        size_t n = std::min(pcm.size() - pos, chunk);
        OutputStamp st;
        st.discontinuity = m_discontinuity;
        if (hasTime) {
            REFERENCE_TIME a = 0, b = 0;
            // Both ends are computed from the start of the PCM, so rounding doesn't add up from
            // chunk to chunk and each stop equals the next start.
            ToReferenceTime(int64_t(pos / bpf), AVRational{1, m_out.sampleRate}, &a);
            ToReferenceTime(int64_t((pos + n) / bpf), AVRational{1, m_out.sampleRate}, &b);
            st.hasTime = true;
            st.start = start + a;
            st.stop = start + b;
            m_next = st.stop;
            m_haveNext = true;
        }
        HRESULT hr = S_OK;
        // PCM that ends before the segment's start was decoded only to reach the seek target.
        if (!st.hasTime || st.stop > 0) {
            hr = DeliverOutput(st, [&](BYTE *buf, long size) -> long {
                size_t k = std::min(n, size_t(size));
                std::copy_n(pcm.data() + pos, k, buf);
                return long(k);
            });
            // Skipped PCM leaves the flag set, so the first buffer really sent carries the
            // discontinuity.
            m_discontinuity = false;
        }
        if (FAILED(hr))
            return hr;
        pos += n;
    }
    return S_OK;
}

HRESULT CAudioDecoderFilter::DeliverFrame(const DecodedFrame &f)
{
    m_pcm.clear();
    // Configured once from the first frame after a start, then kept for the stream.
    HRESULT hr = m_resample.IsConfigured()
                     ? S_OK
                     : m_resample.Configure({static_cast<AVSampleFormat>(f.frame->format), f.frame->sample_rate,
                                             f.frame->ch_layout.nb_channels},
                                            m_out);
    if (FAILED(hr))
        return hr;
    hr = m_resample.Convert(f.frame, m_pcm);
    if (FAILED(hr))
        return hr;
    return DeliverPcm(m_pcm, f.hasTime, f.start);
}

HRESULT CAudioDecoderFilter::ProcessSample(IMediaSample *in)
{
    BYTE *p = nullptr;
    in->GetPointer(&p);
    long n = in->GetActualDataLength();
    std::optional<REFERENCE_TIME> t;
    REFERENCE_TIME s = 0, e = 0;
    // Only the start matters, so a sample without a stop time counts as timed.
    if (SUCCEEDED(in->GetTime(&s, &e)))
        t = s;
    if (!m_core.IsOpen())
        return E_UNEXPECTED;
    return m_core.Decode(p, size_t(std::max(0L, n)), t, in->IsDiscontinuity() == S_OK,
                         [this](const DecodedFrame &f) { return DeliverFrame(f); });
}

HRESULT CAudioDecoderFilter::ProcessEndOfStream()
{
    if (!m_core.IsOpen())
        return S_OK;
    HRESULT hr = m_core.Drain([this](const DecodedFrame &f) { return DeliverFrame(f); });
    // Emptied first, because it still holds the last frame, which has already been delivered.
    m_pcm.clear();
    if (m_resample.IsConfigured() && SUCCEEDED(m_resample.Drain(m_pcm)))
        DeliverPcm(m_pcm, false, 0);
    return hr;
}

HRESULT CreateMpegAudioDecoder(ComPtr<IBaseFilter> *out)
{
    *out = ComPtr<IBaseFilter>(new CAudioDecoderFilter(CLSID_CMpegAudioCodec, "MPEG Audio Decoder",
                                                       {AV_CODEC_ID_MP1, AV_CODEC_ID_MP2, AV_CODEC_ID_MP3}));
    return S_OK;
}

HRESULT CreateAc3Decoder(ComPtr<IBaseFilter> *out)
{
    *out =
        ComPtr<IBaseFilter>(new CAudioDecoderFilter(CLSID_FfmpegAc3Decoder, "AC-3 Audio Decoder", {AV_CODEC_ID_AC3}));
    return S_OK;
}

// The codec set is what limits the filter: CheckInputType refuses any other codec, even one the
// setup parser understands.
HRESULT CreateAacDecoder(ComPtr<IBaseFilter> *out)
{
    *out = ComPtr<IBaseFilter>(new CAudioDecoderFilter(CLSID_FfmpegAacDecoder, "AAC Audio Decoder", {AV_CODEC_ID_AAC}));
    return S_OK;
}

} // namespace vokt::codecs
