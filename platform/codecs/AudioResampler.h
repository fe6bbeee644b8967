#pragma once
// Sample-format, channel and rate conversion with swresample.
#include <cstdint>
#include <vector>

#include "platform/Types.h"
#include "platform/codecs/FfmpegUtil.h"

namespace vokt::codecs
{

struct AudioFormat {
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;
    int sampleRate = 0;
    int channels = 0;

    friend bool operator==(const AudioFormat &, const AudioFormat &) = default;
    int BytesPerFrame() const { return av_get_bytes_per_sample(format) * channels; }
};

class CAudioResampler
{
public:
    CAudioResampler() = default;
    CAudioResampler(const CAudioResampler &) = delete;
    CAudioResampler &operator=(const CAudioResampler &) = delete;

    // Sets up the conversion; a change of either side rebuilds it (dropping what it held).
    HRESULT Configure(const AudioFormat &in, const AudioFormat &out);
    bool IsConfigured() const { return m_swr != nullptr; }
    const AudioFormat &Input() const { return m_in; }
    const AudioFormat &Output() const { return m_out; }

    // Converts a decoded frame; the interleaved output is appended to out.
    HRESULT Convert(const AVFrame *frame, std::vector<uint8_t> &out);
    // Converts interleaved input (one plane) of the input format.
    HRESULT Convert(const uint8_t *data, int frames, std::vector<uint8_t> &out);
    // Hands out what the filter still holds (end of stream).
    HRESULT Drain(std::vector<uint8_t> &out);
    // Back to unconfigured.
    void Close()
    {
        m_swr.reset();
        m_in = m_out = {};
    }
    // Forgets what it holds (seek).
    void Reset();
    // Output frames per input frame, to turn durations around.
    double Ratio() const { return m_in.sampleRate > 0 ? double(m_out.sampleRate) / m_in.sampleRate : 1.0; }

private:
    HRESULT Run(const uint8_t **in, int frames, std::vector<uint8_t> &out);

    SwrPtr m_swr;
    AudioFormat m_in, m_out;
};

// Channel layout FFmpeg uses for a plain channel count.
AVChannelLayout DefaultLayout(int channels);

} // namespace vokt::codecs
