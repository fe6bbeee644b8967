#pragma once
// The platform's MPEG-2 encoder with program-stream output ("PS Mux"): uncompressed video and PCM audio
// in, an MPEG-2 program stream of 2048-byte packs out (MEDIATYPE_Stream / MPEG2_PROGRAM, sample times
// = byte positions). Configured through ICodecAPI: bit rates, pixel aspect, scan type, the DVD format
// constraint (720x576 or 720x480, AC-3 audio) and the audio bit rate.
#include <memory>
#include <mutex>
#include <vector>

#include "platform/avi/MediaPropertyBag.h"
#include "platform/codecs/AudioResampler.h"
#include "platform/codecs/CodecMediaTypes.h"
#include "platform/codecs/EncodeWorker.h"
#include "platform/codecs/EncoderCore.h"
#include "platform/codecs/SourcePicture.h"
#include "platform/codecs/VideoConverter.h"
#include "platform/graph/BaseFilter.h"
#include "platform/graph/BasePin.h"

struct AVFormatContext;
struct AVIOContext;

// Encoder properties (the values the program sets).
inline constexpr GUID CODECAPI_AVEncCommonFormatConstraint =
    MakeGuid(0x57CBB9B8, 0x116F, 0x4951, 0xB4, 0x0C, 0xC2, 0xA0, 0x35, 0xED, 0x8F, 0x17);
inline constexpr GUID CODECAPI_GUID_AVEncCommonFormatDVD_V =
    MakeGuid(0xCC9598C4, 0xE7FE, 0x451D, 0xB1, 0xCA, 0x76, 0x1B, 0xC8, 0x40, 0xB7, 0xF3);
inline constexpr GUID CODECAPI_AVEncVideoPixelAspectRatio =
    MakeGuid(0x3CDC718F, 0xB3E9, 0x4EB6, 0xA5, 0x7F, 0xCF, 0x1F, 0x1B, 0x32, 0x1B, 0x87);
inline constexpr GUID CODECAPI_AVEncVideoForceSourceScanType =
    MakeGuid(0x1EF2065F, 0x058A, 0x4765, 0xA4, 0xFC, 0x8A, 0x86, 0x4C, 0x10, 0x30, 0x12);
inline constexpr GUID CODECAPI_AVEncCommonMaxBitRate =
    MakeGuid(0x9651EAE4, 0x39B9, 0x4EBF, 0x85, 0xEF, 0xD7, 0xF4, 0x44, 0xEC, 0x74, 0x65);
inline constexpr GUID CODECAPI_AVEncCommonMeanBitRate =
    MakeGuid(0xF7222374, 0x2144, 0x4815, 0xB5, 0x50, 0xA3, 0x7F, 0x8E, 0x12, 0xEE, 0x52);
// The audio bit rate (bits per second) and a flag the program clears.
inline constexpr GUID CODECAPI_AudioBitRate =
    MakeGuid(0x921295BB, 0x4FCA, 0x4679, 0xAA, 0xB8, 0x9E, 0x2A, 0x1D, 0x75, 0x33, 0x84);
inline constexpr GUID CODECAPI_AudioFlag =
    MakeGuid(0x6437AA6F, 0x5A3C, 0x4DE9, 0x8A, 0x16, 0x53, 0xD9, 0xC4, 0xAD, 0x32, 0x6F);

struct ICodecAPI : public virtual IUnknown {
    virtual HRESULT IsSupported(const GUID *api) = 0;
    virtual HRESULT GetParameterRange(const GUID *api, VARIANT *min, VARIANT *max, VARIANT *step) = 0;
    virtual HRESULT GetValue(const GUID *api, VARIANT *value) = 0;
    // E_INVALIDARG for a value of the wrong kind or range; VFW_E_WRONG_STATE while streaming.
    virtual HRESULT SetValue(const GUID *api, VARIANT *value) = 0;
};

namespace vokt::codecs
{

class CMpeg2PsEncoder;

class CPsInputPin : public CBaseInputPin
{
public:
    CPsInputPin(CMpeg2PsEncoder *filter, CCritSec *lock, HRESULT *phr, const QString &name, bool video);
    HRESULT CheckMediaType(const CMediaType *pmt) override;
    HRESULT Receive(IMediaSample *pSample) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    bool IsVideo() const { return m_video; }

    // Held while a sample or the end of the stream is encoded: Stop takes it before closing the encoders.
    std::mutex m_receiveLock;

private:
    CMpeg2PsEncoder *m_enc;
    bool m_video;
};

class CPsOutputPin : public CBaseOutputPin
{
public:
    CPsOutputPin(CMpeg2PsEncoder *filter, CCritSec *lock, HRESULT *phr);
    HRESULT CheckMediaType(const CMediaType *pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProp) override;
};

class CMpeg2PsEncoder : public CBaseFilter, public ICodecAPI, public IPendingRowsInput
{
public:
    CMpeg2PsEncoder();
    ~CMpeg2PsEncoder() override;

    int GetPinCount() override { return 3; }
    CBasePin *GetPin(int n) override;
    HRESULT Pause() override;
    HRESULT Stop() override;

    HRESULT IsSupported(const GUID *api) override;
    HRESULT GetParameterRange(const GUID *api, VARIANT *min, VARIANT *max, VARIANT *step) override;
    HRESULT GetValue(const GUID *api, VARIANT *value) override;
    HRESULT SetValue(const GUID *api, VARIANT *value) override;

    // The pictures' conversion takes rows never made from their source.
    bool TakesPendingRows() override { return true; }

    // Bytes written so far (tests, diagnostics).
    int64_t BytesWritten() const { return m_written; }

private:
    friend class CPsInputPin;
    friend class CPsOutputPin;
    HRESULT StartStreaming();
    void StopStreaming();
    HRESULT ReceiveVideo(IMediaSample *s);
    HRESULT ReceiveAudio(IMediaSample *s);
    HRESULT EndOfStreamOn(CPsInputPin *pin);
    HRESULT WritePacket(const EncodedPacket &p, int stream);
    HRESULT EncodeAudioFrames(bool flush);
    static int WriteCallback(void *opaque, uint8_t *buf, int size);
    int DeliverBytes(const uint8_t *buf, int size);
    bool Dvd() const { return m_dvd; }

    CCritSec m_csFilter;
    std::unique_ptr<CPsInputPin> m_video, m_audio;
    std::unique_ptr<CPsOutputPin> m_output;

    // Settings (guarded by m_csFilter; fixed while streaming).
    bool m_dvd = false;
    uint32_t m_meanBitRate = 6000000, m_maxBitRate = 9000000, m_audioBitRate = 224000;
    uint32_t m_pixelAspect = 0; // x << 16 | y, 0 = square
    uint32_t m_scanType = 2;    // 1 interlaced, 2 progressive

    // Streaming state.
    std::mutex m_muxLock; // guards the muxer, the written count and the end-of-stream flags
    AVFormatContext *m_fmt = nullptr;
    AVIOContext *m_io = nullptr;
    bool m_headerWritten = false;
    bool m_videoEnded = false, m_audioEnded = false, m_finished = false;
    int64_t m_written = 0;
    int m_videoStream = -1, m_audioStream = -1;
    CEncoderCore m_venc, m_aenc; // each on its own pin's streaming thread
    CSampleConverter m_vconvert; // the converting worker
    FramePtr m_vframe;           // video thread: set while the video encoder is open
    CEncodeWorker m_convertWorker{1}; // converts the held samples into the encoder's pictures
    CEncodeWorker m_videoWorker;      // encodes the converted pictures and writes their packets
    CPicturePool m_pictures;          // the converter's
    PictureLayout m_inLayout;
    CAudioResampler m_resample; // audio thread
    std::vector<uint8_t> m_pcm; // audio thread: converted, not yet encoded
    int64_t m_audioSamples = 0; // audio thread: samples encoded so far
    bool m_audioTimeSet = false;
    REFERENCE_TIME m_audioStart = 0;
};

HRESULT CreateMpeg2PsEncoder(ComPtr<IBaseFilter> *out);

} // namespace vokt::codecs
