#pragma once
// The platform's DMO wrapper filter and the media objects it hosts: the video resizer ("Resizer", swscale
// with crop and placement; the decoded picture a sample carries is scaled in its own format), the colour
// converter ("Color Convert"), the audio resampler ("Resampler", swresample) and the frame-rate converter
// ("FRChanger"). Init chooses which one it is.
#include <QRect>

#include "platform/codecs/AudioResampler.h"
#include "platform/codecs/CodecFilter.h"
#include "platform/codecs/CodecMediaTypes.h"
#include "platform/codecs/DmoInterfaces.h"
#include "platform/codecs/SourcePicture.h"
#include "platform/codecs/VideoConverter.h"

namespace vokt::codecs
{

class CDmoWrapperFilter : public CCodecFilter,
                          public IDMOWrapperFilter,
                          public IMediaObject,
                          public IWMResizerProps,
                          public IWMColorConvProps,
                          public IWMResamplerProps,
                          public IPropertyStore,
                          public IPendingRowsInput
{
public:
    CDmoWrapperFilter();

    // IDMOWrapperFilter
    HRESULT Init(REFCLSID clsidDMO, REFCLSID catDMO) override;
    // IMediaObject
    HRESULT SetOutputType(DWORD streamIndex, const DMO_MEDIA_TYPE *pmt, DWORD flags) override;
    HRESULT GetOutputCurrentType(DWORD streamIndex, DMO_MEDIA_TYPE *pmt) override;
    // Resizer
    HRESULT SetInterlaceMode(LONG mode) override;
    HRESULT SetClipRegion(LONG x, LONG y, LONG width, LONG height) override;
    HRESULT SetFullCropRegion(LONG srcX, LONG srcY, LONG srcWidth, LONG srcHeight, LONG dstX, LONG dstY, LONG dstWidth,
                              LONG dstHeight) override;
    HRESULT GetFullCropRegion(LONG *srcX, LONG *srcY, LONG *srcWidth, LONG *srcHeight, LONG *dstX, LONG *dstY,
                              LONG *dstWidth, LONG *dstHeight) override;
    HRESULT SetResizerQuality(LONG quality) override;
    // Colour converter
    HRESULT SetMode(LONG mode) override;
    HRESULT SetFullCroppingParam(LONG srcX, LONG srcY, LONG dstX, LONG dstY, LONG width, LONG height) override;
    // Resampler
    HRESULT SetHalfFilterLength(LONG length) override;
    HRESULT SetUserChannelMtx(float *matrix) override;
    // Properties
    HRESULT SetValue(const PROPERTYKEY &key, const PROPVARIANT &value) override;
    HRESULT GetValue(const PROPERTYKEY &key, PROPVARIANT *value) override;

    HRESULT CheckInputType(const CMediaType *mt) override;
    HRESULT CheckOutputType(const CMediaType *in, const CMediaType *out) override;
    HRESULT GetOutputType(int position, CMediaType *mt) override;
    HRESULT DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *prop) override;
    HRESULT OnInputTypeSet(const CMediaType *mt) override;
    HRESULT OnOutputTypeSet(const CMediaType *mt) override;
    HRESULT StartStreaming() override;
    HRESULT ProcessSample(IMediaSample *in) override;
    HRESULT ProcessEndOfStream() override;
    void OnFlush() override;

    // The resizer scales the decoded picture a sample carries, not its rows; the frame-rate converter
    // hands the rows on as they are.
    bool TakesPendingRows() override;

private:
    enum class Kind { None, Resizer, ColorConvert, Resampler, FrameRate };
    bool IsVideo() const { return m_kind != Kind::None && m_kind != Kind::Resampler; }
    HRESULT ProcessVideo(IMediaSample *in);
    // The resizer's picture scaled from the decoded picture the sample carries, in its own YUV format, into
    // *scaled; left empty when there is none to take it from.
    HRESULT ScaleSource(IMediaSample *in, const QRect &srcRect, const QRect &dstRect, FramePtr *scaled);
    // The time of a slot of the converted rate, to the nearest 100 ns, and the first slot that a picture due
    // at t shows in.
    REFERENCE_TIME SlotTime(int64_t slot) const;
    int64_t FirstSlotFrom(REFERENCE_TIME t) const;
    HRESULT ProcessFrameRate(IMediaSample *in);
    HRESULT ProcessAudio(IMediaSample *in);
    HRESULT DeliverPcm(const std::vector<uint8_t> &pcm);

    Kind m_kind = Kind::None;
    CMediaType m_preferredOut; // set through SetOutputType (empty: none)
    bool m_havePreferred = false;
    // Resizer geometry: a source rectangle of the input, placed into a rectangle of the output
    // (width 0: the whole picture).
    QRect m_srcRect, m_dstRect;
    LONG m_interlace = 0, m_quality = 0, m_colorMode = 0, m_halfFilter = 0;
    REFERENCE_TIME m_frameRateTime = 0; // frame-rate converter: output time per frame
    AVRational m_frameRate{0, 1};       // frame-rate converter: output pictures a second, when known exactly

    PictureLayout m_inLayout, m_outLayout;
    AudioFormat m_inAudio, m_outAudio;
    long m_bufferSize = 0;
    CVideoConverter m_convert;  // streaming thread
    CVideoConverter m_scaleSource, m_convertScaled; // streaming thread: the resizer's YUV way
    CRowCopyPool m_rowCopies;
    std::shared_ptr<CRowMaker> m_rowMaker = std::make_shared<CRowMaker>();
    CAudioResampler m_resample; // streaming thread
    std::vector<uint8_t> m_pcm; // streaming thread
    bool m_haveNext = false;    // streaming thread: resampler/frame-rate running time
    REFERENCE_TIME m_next = 0;
    int64_t m_nextFrame = 0;
};

HRESULT CreateDmoWrapper(ComPtr<IBaseFilter> *out);

} // namespace vokt::codecs
