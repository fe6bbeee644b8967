#pragma once
// Audio decoder filters over libavcodec: MPEG-1 layer 1/2 (the platform's "MPEG Audio Decoder"), AC-3 and
// AAC (LC and HE). Output: 16-bit PCM, stereo first (mono stays mono), then the stream's own channels.
#include <set>

#include "platform/codecs/AudioResampler.h"
#include "platform/codecs/CodecFilter.h"
#include "platform/codecs/CodecMediaTypes.h"
#include "platform/codecs/DecoderCore.h"

namespace vokt::codecs
{

class CAudioDecoderFilter : public CCodecFilter
{
public:
    CAudioDecoderFilter(REFCLSID clsid, const char *name, std::set<AVCodecID> codecs);

    HRESULT CheckInputType(const CMediaType *mt) override;
    HRESULT CheckOutputType(const CMediaType *in, const CMediaType *out) override;
    HRESULT GetOutputType(int position, CMediaType *mt) override;
    HRESULT DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *prop) override;
    HRESULT OnInputTypeSet(const CMediaType *mt) override;
    HRESULT OnOutputTypeSet(const CMediaType *mt) override;
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;
    HRESULT ProcessSample(IMediaSample *in) override;
    HRESULT ProcessEndOfStream() override;
    void OnFlush() override;

private:
    HRESULT DeliverFrame(const DecodedFrame &f);
    HRESULT DeliverPcm(const std::vector<uint8_t> &pcm, bool hasTime, REFERENCE_TIME start);
    int SourceRate() const { return m_setup.sampleRate > 0 ? m_setup.sampleRate : 48000; }
    int SourceChannels() const { return m_setup.channels > 0 ? m_setup.channels : 2; }

    std::set<AVCodecID> m_codecs;
    DecoderSetup m_setup;
    AudioFormat m_out;           // the connected output
    long m_bufferSize = 0;       // bytes per output sample, as the allocator agreed
    CDecoderCore m_core;         // streaming thread
    CAudioResampler m_resample;  // streaming thread
    std::vector<uint8_t> m_pcm;  // streaming thread: converted PCM of one frame
    bool m_discontinuity = true; // streaming thread
    bool m_haveNext = false;     // streaming thread: m_next is the time after the last delivered PCM
    REFERENCE_TIME m_next = 0;
};

HRESULT CreateMpegAudioDecoder(ComPtr<IBaseFilter> *out);
HRESULT CreateAc3Decoder(ComPtr<IBaseFilter> *out);
HRESULT CreateAacDecoder(ComPtr<IBaseFilter> *out);

} // namespace vokt::codecs
