#pragma once
// The video compressors of the catalogue (found by friendly name) and the platform's "DV Encoder":
// uncompressed video in, one compressed frame per output sample (FourCC subtype, VideoInfo format).
#include "platform/codecs/CodecFilter.h"
#include "platform/codecs/CodecInterfaces.h"
#include "platform/codecs/CodecMediaTypes.h"
#include "platform/codecs/EncodeWorker.h"
#include "platform/codecs/EncoderCore.h"
#include "platform/codecs/SourcePicture.h"
#include "platform/codecs/VideoConverter.h"

namespace vokt::codecs
{

// One compressor of the catalogue.
struct CompressorInfo {
    CLSID clsid;
    const char *friendlyName;
    const char *encoder;       // FFmpeg encoder
    uint32_t fourcc;           // of the output
    AVPixelFormat pixelFormat; // what the encoder gets
    uint32_t alphaFourcc;      // with ARGB32 input (0: alpha is dropped)
    AVPixelFormat alphaPixelFormat;
    bool temporal;       // inter-frame compression
    int qscale;          // fixed quantiser, 0 = encoder default
    const char *options; // encoder private options "k=v:k=v"
    bool privateHeader;  // the encoder makes a header of its own (extradata) for the stream format
};

// The table of compressors.
const std::vector<CompressorInfo> &Compressors();

class CVideoCompressorFilter : public CCodecFilter, public IPendingRowsInput
{
public:
    explicit CVideoCompressorFilter(const CompressorInfo &info);

    HRESULT CheckInputType(const CMediaType *mt) override;
    HRESULT CheckOutputType(const CMediaType *in, const CMediaType *out) override;
    HRESULT GetOutputType(int position, CMediaType *mt) override;
    HRESULT DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *prop) override;
    HRESULT OnInputTypeSet(const CMediaType *mt) override;
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;
    HRESULT ProcessSample(IMediaSample *in) override;
    HRESULT ProcessEndOfStream() override;
    void OnFlush() override;
    // The pictures' conversion takes rows never made from their source.
    bool TakesPendingRows() override { return true; }
    // Encoding threads from the next start of streaming on (0: the codec's own choice). For a graph whose
    // other filters keep processors busy while the encoder works.
    void SetThreadCount(int threads) { m_threads = threads; }

protected:
    // Output picture size and encoder set-up for the connected input.
    virtual void OutputSize(int *w, int *h) const;
    virtual EncoderSetup MakeSetup() const;
    virtual CMediaType MakeOutputType() const;
    bool AlphaInput() const;
    HRESULT DeliverPacket(const EncodedPacket &p);

    CompressorInfo m_info;
    PictureLayout m_inLayout;
    VideoDesc m_inDesc;
    CEncoderCore m_enc;        // the worker while it runs, else the streaming thread
    CSampleConverter m_convert; // streaming thread, or the converting worker
    FramePtr m_frame;          // streaming thread: set while the encoder is open
    CEncodeWorker m_convertWorker{1}; // converts the held samples into the encoder's pictures
    CEncodeWorker m_worker;           // encodes and delivers the converted pictures
    CPicturePool m_pictures;          // the converter's
    long m_maxOutput = 0;
    std::vector<uint8_t> m_extradata; // the codec's private header, after the bitmap header
    bool m_drained = false;           // streaming thread: the encoder gave out its last packets
    int m_threads = 0;                // set while stopped
    // Takes a decoded picture of its own format and size as it is (see CSampleConverter::SourceAsIs).
    bool m_takesSourceAsIs = false;
    // DV: the segments each frame codes, found by the picture's time (set while stopped).
    std::shared_ptr<CDvSegmentPlan> m_segmentPlan;
};

// The platform's DV encoder: NTSC or PAL dvsd frames, with the format chosen through IDVEnc.
class CDVEncoderFilter : public CVideoCompressorFilter, public IDVEnc
{
public:
    CDVEncoderFilter();
    HRESULT get_IFormatResolution(int *videoFormat, int *dvFormat, int *resolution, BYTE fDVInfo,
                                  DVINFO *dvInfo) override;
    HRESULT put_IFormatResolution(int videoFormat, int dvFormat, int resolution, BYTE fDVInfo, DVINFO *dvInfo) override;
    // From the next start of streaming on, a frame with a mask in the plan codes only the segments marked;
    // the others of its packet are left for the caller to fill (a frame without a mask is coded whole).
    void SetSegmentPlan(std::shared_ptr<CDvSegmentPlan> plan) { m_segmentPlan = std::move(plan); }

protected:
    void OutputSize(int *w, int *h) const override;
    EncoderSetup MakeSetup() const override;
    CMediaType MakeOutputType() const override;

private:
    bool Pal() const;
    int m_videoFormat = 0; // 0: from the input's height
    int m_resolution = DVENCODERRESOLUTION_720x480;
};

HRESULT CreateCompressor(REFCLSID clsid, ComPtr<IBaseFilter> *out);
HRESULT CreateDvEncoder(ComPtr<IBaseFilter> *out);

} // namespace vokt::codecs
