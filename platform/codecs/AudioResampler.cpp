/*
 * Converts audio between two formats through one swresample context that is kept from call to
 * call, because a rate change leaves samples inside it for the next frame. Configure builds the
 * context and must succeed before either Convert; both Converts and Drain go through Run, which
 * appends to the caller's vector. A decoded frame whose format differs from the configured input
 * rebuilds the context on the way, with the output format kept.
 */
#include "platform/codecs/AudioResampler.h"

namespace vokt::codecs
{

AVChannelLayout DefaultLayout(int channels)
{
    AVChannelLayout l{};
    av_channel_layout_default(&l, channels);
    return l;
}

HRESULT CAudioResampler::Configure(const AudioFormat &in, const AudioFormat &out)
{
    if (m_swr && in == m_in && out == m_out)
        return S_OK;
    m_swr.reset();
    if (in.channels <= 0 || out.channels <= 0 || in.sampleRate <= 0 || out.sampleRate <= 0)
        return E_INVALIDARG;
    AVChannelLayout li = DefaultLayout(in.channels), lo = DefaultLayout(out.channels);
    SwrContext *s = nullptr;
    int err = swr_alloc_set_opts2(&s, &lo, out.format, out.sampleRate, &li, in.format, in.sampleRate, 0, nullptr);
    av_channel_layout_uninit(&li);
    av_channel_layout_uninit(&lo);
    if (err < 0 || !s)
        return E_OUTOFMEMORY;
    SwrPtr swr(s);
    if (swr_init(s) < 0)
        return E_FAIL;
    m_swr = std::move(swr);
    m_in = in;
    m_out = out;
    return S_OK;
}

HRESULT CAudioResampler::Run(const uint8_t **in, int frames, std::vector<uint8_t> &out)
{
    if (!m_swr)
        return E_UNEXPECTED;
    // An upper bound that counts samples held from earlier calls, so the vector is grown to it and
    // then cut back to what swr_convert really wrote. For 16-bit stereo with room 1100 and 1024
    // frames got, 4400 bytes are added and 304 of them removed again.
    int room = swr_get_out_samples(m_swr.get(), frames);
    if (room < 0)
        return E_FAIL;
    if (room == 0)
        return S_OK;
    size_t bpf = static_cast<size_t>(m_out.BytesPerFrame());
    size_t old = out.size();
    out.resize(old + bpf * static_cast<size_t>(room));
    uint8_t *dst = out.data() + old;
    int got = swr_convert(m_swr.get(), &dst, room, in, frames);
    if (got < 0) {
        out.resize(old);
        return E_FAIL;
    }
    out.resize(old + bpf * static_cast<size_t>(got));
    return S_OK;
}

HRESULT CAudioResampler::Convert(const AVFrame *frame, std::vector<uint8_t> &out)
{
    AudioFormat in{static_cast<AVSampleFormat>(frame->format), frame->sample_rate, frame->ch_layout.nb_channels};
    if (!(in == m_in)) {
        HRESULT hr = Configure(in, m_out);
        if (FAILED(hr))
            return hr;
    }
    return Run(const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples, out);
}

HRESULT CAudioResampler::Convert(const uint8_t *data, int frames, std::vector<uint8_t> &out)
{
    const uint8_t *planes[1] = {data};
    return Run(planes, frames, out);
}

HRESULT CAudioResampler::Drain(std::vector<uint8_t> &out)
{
    if (!m_swr)
        return S_OK;
    return Run(nullptr, 0, out);
}

void CAudioResampler::Reset()
{
    if (!m_swr)
        return;
    // With m_swr emptied first, Configure's same-format shortcut cannot apply, so a fresh context
    // without held samples is built.
    AudioFormat in = m_in, outf = m_out;
    m_swr.reset();
    Configure(in, outf);
}

} // namespace vokt::codecs
