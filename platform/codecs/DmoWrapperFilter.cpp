/*
 * Does one of four jobs behind a codec filter's pins: scales pictures, converts their colour
 * format, resamples audio to 16-bit PCM, or changes the frame rate. Init picks the job from a
 * class id, and that kind then steers type negotiation, buffer sizes and the path each sample
 * takes. The types agreed on the pins are parsed into the input and output layouts or audio
 * formats, which the streaming code reads instead of the types themselves. ProcessSample sends
 * each buffer down the audio, frame-rate or picture path. The audio and frame-rate paths share
 * m_haveNext, which tells whether a running output position is set and which starting and flushing
 * clear.
 */
#include "platform/codecs/DmoWrapperFilter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

#include "platform/codecs/CodecIds.h"
#include "platform/codecs/ColorSpaceConverter.h"
#include "platform/codecs/TimeBase.h"

namespace vokt::codecs
{

namespace
{

// The order is the order of offer: GetOutputType walks this table after the preferred type, if one
// is set.
const GUID kVideoOutputs[] = {MEDIASUBTYPE_RGB32, MEDIASUBTYPE_RGB24, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_NV12};

// Picture times and slot times are each rounded to 100 ns: within one unit they are the same moment.
constexpr REFERENCE_TIME kSlotSlack = 1;

// The rate of a frame duration: the NTSC rates (whose durations are rounded) exactly, any other as it is.
AVRational RateOfDuration(REFERENCE_TIME d)
{
    // 0/1 means that no exact rate is known; SlotTime and FirstSlotFrom then count in whole
    // m_frameRateTime steps.
    if (d <= 0)
        return {0, 1};
    // The tolerance of one unit takes the duration rounded either way: 30000/1001 lasts 333666.67
    // units, so 333666 and 333667 both give {30000, 1001}. A duration of 400000 matches none of
    // the four and is reduced below to 25/1.
    for (int n : {24000, 30000, 48000, 60000})
        if (std::llabs(d - 10000000LL * 1001 / n) <= 1)
            return {n, 1001};
    AVRational r{0, 1};
    av_reduce(&r.num, &r.den, 10000000, d, INT32_MAX);
    return r;
}

} // namespace

CDmoWrapperFilter::CDmoWrapperFilter() : CCodecFilter("DMO Wrapper Filter", CLSID_DMOWrapperFilter, "in0", "out0") {}

HRESULT CDmoWrapperFilter::Init(REFCLSID clsidDMO, REFCLSID)
{
    // The kind decides which types both pins accept, so it can't change once either is connected.
    // The category is ignored, and an unknown class leaves the earlier kind in place.
    CAutoLock lock(&m_csFilter);
    if (m_pInput->IsConnected() || m_pOutput->IsConnected())
        return VFW_E_ALREADY_CONNECTED;
    if (clsidDMO == CLSID_CResizerDMO)
        m_kind = Kind::Resizer;
    else if (clsidDMO == CLSID_CColorConvertDMO)
        m_kind = Kind::ColorConvert;
    else if (clsidDMO == CLSID_CResamplerMediaObject)
        m_kind = Kind::Resampler;
    else if (clsidDMO == CLSID_CFrameRateConvertDmo)
        m_kind = Kind::FrameRate;
    else
        return REGDB_E_CLASSNOTREG;
    return S_OK;
}

HRESULT CDmoWrapperFilter::SetOutputType(DWORD streamIndex, const DMO_MEDIA_TYPE *pmt, DWORD flags)
{
    if (streamIndex != 0)
        return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
    // A null type is valid only together with the clear flag, and then withdraws the preferred
    // type, so that GetOutputType goes back to its own list.
    if (!pmt) {
        if (!(flags & DMO_SET_TYPEF_CLEAR))
            return E_POINTER;
        m_havePreferred = false;
        return S_OK;
    }
    // The type must be one the object can produce.
    bool ok = false;
    // The resampler makes interleaved 16-bit samples only, so any other sample format is refused
    // here as it is in CheckOutputType.
    if (m_kind == Kind::Resampler) {
        AudioFormat f;
        ok = AudioFormatFromMediaType(*pmt, &f) && f.format == AV_SAMPLE_FMT_S16;
    } else if (IsVideo()) {
        PictureLayout l;
        ok = pmt->majortype == MEDIATYPE_Video && PictureLayoutFromMediaType(*pmt, &l, true) &&
             (pmt->formattype == FORMAT_VideoInfo || pmt->formattype == FORMAT_VideoInfo2);
    }
    if (!ok)
        return VFW_E_TYPE_NOT_ACCEPTED;
    // A test stops after the check and leaves the preferred type and the rate as they were.
    if (flags & DMO_SET_TYPEF_TEST_ONLY)
        return S_OK;
    // The program passes its output type together with the clear flag: the type it gives is the one kept.
    m_preferredOut = *pmt;
    m_havePreferred = true;
    // The frame-rate converter takes its target rate from the type too, so this replaces a rate
    // given earlier through SetValue. With a duration of 0, ProcessFrameRate lets pictures through
    // without changing their rate.
    if (m_kind == Kind::FrameRate) {
        m_frameRateTime = GetAvgTimePerFrame(*pmt);
        m_frameRate = RateOfDuration(m_frameRateTime);
    }
    return S_OK;
}

HRESULT CDmoWrapperFilter::GetOutputCurrentType(DWORD streamIndex, DMO_MEDIA_TYPE *pmt)
{
    if (streamIndex != 0)
        return E_INVALIDARG;
    if (!pmt)
        return E_POINTER;
    CAutoLock lock(&m_csFilter);
    // The type agreed with the downstream filter wins over the preferred one, which is only a
    // proposal until the pins connect.
    if (m_pOutput->IsConnected()) {
        *pmt = m_pOutput->CurrentMediaType();
        return S_OK;
    }
    if (!m_havePreferred)
        return E_FAIL;
    *pmt = m_preferredOut;
    return S_OK;
}

HRESULT CDmoWrapperFilter::SetInterlaceMode(LONG mode)
{
    m_interlace = mode;
    return m_kind == Kind::Resizer ? S_OK : E_NOTIMPL;
}

HRESULT CDmoWrapperFilter::SetClipRegion(LONG x, LONG y, LONG width, LONG height)
{
    if (m_kind != Kind::Resizer)
        return E_NOTIMPL;
    // Zero is allowed: a source rectangle without width or height makes ProcessVideo take the
    // whole input. The output rectangle stays as it is.
    if (width < 0 || height < 0)
        return E_INVALIDARG;
    m_srcRect = QRect(int(x), int(y), int(width), int(height));
    return S_OK;
}

HRESULT CDmoWrapperFilter::SetFullCropRegion(LONG srcX, LONG srcY, LONG srcWidth, LONG srcHeight, LONG dstX, LONG dstY,
                                             LONG dstWidth, LONG dstHeight)
{
    if (m_kind != Kind::Resizer)
        return E_NOTIMPL;
    if (srcWidth < 0 || srcHeight < 0 || dstWidth < 0 || dstHeight < 0 || srcX < 0 || srcY < 0 || dstX < 0 || dstY < 0)
        return E_INVALIDARG;
    // Both rectangles change under one lock, so a holder of m_csReceive can't see the new source
    // paired with the old destination.
    CAutoLock lock(&m_csReceive);
    m_srcRect = QRect(int(srcX), int(srcY), int(srcWidth), int(srcHeight));
    m_dstRect = QRect(int(dstX), int(dstY), int(dstWidth), int(dstHeight));
    return S_OK;
}

HRESULT CDmoWrapperFilter::GetFullCropRegion(LONG *srcX, LONG *srcY, LONG *srcWidth, LONG *srcHeight, LONG *dstX,
                                             LONG *dstY, LONG *dstWidth, LONG *dstHeight)
{
    // All eight pointers are checked before the first write, so a failing call leaves the caller's
    // values untouched.
    if (!srcX || !srcY || !srcWidth || !srcHeight || !dstX || !dstY || !dstWidth || !dstHeight)
        return E_POINTER;
    *srcX = m_srcRect.x();
    *srcY = m_srcRect.y();
    *srcWidth = m_srcRect.width();
    *srcHeight = m_srcRect.height();
    *dstX = m_dstRect.x();
    *dstY = m_dstRect.y();
    *dstWidth = m_dstRect.width();
    *dstHeight = m_dstRect.height();
    return S_OK;
}

HRESULT CDmoWrapperFilter::SetResizerQuality(LONG quality)
{
    m_quality = quality;
    return m_kind == Kind::Resizer ? S_OK : E_NOTIMPL;
}

HRESULT CDmoWrapperFilter::SetMode(LONG mode)
{
    m_colorMode = mode;
    return m_kind == Kind::ColorConvert ? S_OK : E_NOTIMPL;
}

HRESULT CDmoWrapperFilter::SetFullCroppingParam(LONG, LONG, LONG, LONG, LONG, LONG)
{
    return m_kind == Kind::ColorConvert ? S_OK : E_NOTIMPL;
}

HRESULT CDmoWrapperFilter::SetHalfFilterLength(LONG length)
{
    if (m_kind != Kind::Resampler)
        return E_NOTIMPL;
    // A length outside 1 to 64 is refused and the earlier one stays.
    if (length < 1 || length > 64)
        return E_INVALIDARG;
    m_halfFilter = length;
    return S_OK;
}

HRESULT CDmoWrapperFilter::SetUserChannelMtx(float *)
{
    return m_kind == Kind::Resampler ? S_OK : E_NOTIMPL;
}

HRESULT CDmoWrapperFilter::SetValue(const PROPERTYKEY &key, const PROPVARIANT &value)
{
    CAutoLock lock(&m_csReceive);
    // The rectangle arrives one side per call, so between calls it can be half set. While its
    // width or height is still 0, ProcessVideo fills the whole output.
    if (m_kind == Kind::Resizer && key.fmtid == kResizerPropertySet && key.pid >= 19 && key.pid <= 22) {
        if (value.vt != PROPVT_I4 || value.lVal < 0)
            return E_INVALIDARG;
        // The output rectangle: left, top, width, height.
        switch (key.pid) {
        // moveLeft and moveTop shift the rectangle and keep its size, where setLeft and setTop
        // would keep the far edge and change the size. The four keys can therefore be set in any
        // order.
        case 19:
            m_dstRect.moveLeft(value.lVal);
            break;
        case 20:
            m_dstRect.moveTop(value.lVal);
            break;
        case 21:
            m_dstRect.setWidth(value.lVal);
            break;
        default:
            m_dstRect.setHeight(value.lVal);
            break;
        }
        return S_OK;
    }
    if (m_kind == Kind::FrameRate && key.fmtid == kFrameRatePropertySet && key.pid == 2) {
        if (value.vt != PROPVT_UI8)
            return E_INVALIDARG;
        // For 30000/1001 the caller passes (30000 << 32) | 1001. A zero in either half is refused,
        // since neither a slot time nor a duration can be worked out from it.
        uint32_t num = uint32_t(value.uhVal >> 32), den = uint32_t(value.uhVal);
        if (num == 0 || den == 0)
            return E_INVALIDARG;
        // The exact fraction places the slots, while the duration in whole 100 ns units goes into
        // the offered media type and serves as the length of pictures without a usable stop time.
        m_frameRate = AVRational{int(num), int(den)};
        m_frameRateTime = FrameDurationFromRate(m_frameRate);
        return S_OK;
    }
    return E_INVALIDARG;
}

HRESULT CDmoWrapperFilter::GetValue(const PROPERTYKEY &key, PROPVARIANT *value)
{
    if (!value)
        return E_POINTER;
    if (m_kind == Kind::Resizer && key.fmtid == kResizerPropertySet && key.pid >= 19 && key.pid <= 22) {
        value->vt = PROPVT_I4;
        // The array follows the order of the pids, so pid 21 reads index 2, the width. Only the
        // resizer's rectangle can be read back; every other key gets E_INVALIDARG.
        const int v[] = {m_dstRect.left(), m_dstRect.top(), m_dstRect.width(), m_dstRect.height()};
        value->lVal = v[key.pid - 19];
        return S_OK;
    }
    return E_INVALIDARG;
}

HRESULT CDmoWrapperFilter::CheckInputType(const CMediaType *mt)
{
    // Without a kind there is no job to check a type against, so Init has to come before the input
    // is connected.
    if (m_kind == Kind::None)
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (m_kind == Kind::Resampler) {
        AudioFormat f;
        return AudioFormatFromMediaType(*mt, &f) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    PictureLayout l;
    return mt->majortype == MEDIATYPE_Video && PictureLayoutFromMediaType(*mt, &l) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CDmoWrapperFilter::OnInputTypeSet(const CMediaType *mt)
{
    // The parsed format is kept because ProcessAudio, ProcessVideo and ProcessFrameRate work from
    // it for each buffer.
    if (m_kind == Kind::Resampler)
        return AudioFormatFromMediaType(*mt, &m_inAudio) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    return PictureLayoutFromMediaType(*mt, &m_inLayout) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CDmoWrapperFilter::GetOutputType(int position, CMediaType *mt)
{
    const CMediaType &in = m_pInput->CurrentMediaType();
    int pos = position;
    // The preferred type takes position 0 and moves the built-in list down by one: RGB32 is then
    // at position 1 and NV12 at 4, and position 5 ends the list.
    if (m_havePreferred) {
        if (pos == 0) {
            *mt = m_preferredOut;
            return S_OK;
        }
        --pos;
    }
    if (m_kind == Kind::Resampler) {
        // Only the input's own rate and channel count are offered here. Another rate has to come
        // from the preferred type or from a type the downstream filter proposes.
        if (pos > 0)
            return VFW_S_NO_MORE_ITEMS;
        *mt = MakePcmType(m_inAudio.sampleRate, m_inAudio.channels);
        return S_OK;
    }
    if (pos >= int(std::size(kVideoOutputs)))
        return VFW_S_NO_MORE_ITEMS;
    // The offers describe the input picture again in each format of the table, so the resizer too
    // offers the input's size; a new size comes from the preferred type or from downstream.
    VideoDesc d;
    if (!VideoDescFromMediaType(in, &d))
        return E_UNEXPECTED;
    // The offered type has to announce the new rate, as the input's duration no longer fits the
    // output.
    if (m_kind == Kind::FrameRate && m_frameRateTime > 0)
        d.avgTimePerFrame = m_frameRateTime;
    *mt = MakeVideoType(kVideoOutputs[pos], d, false);
    return S_OK;
}

HRESULT CDmoWrapperFilter::CheckOutputType(const CMediaType *in, const CMediaType *out)
{
    if (m_kind == Kind::Resampler) {
        AudioFormat f;
        return AudioFormatFromMediaType(*out, &f) && f.format == AV_SAMPLE_FMT_S16 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    PictureLayout li, lo;
    if (!PictureLayoutFromMediaType(*in, &li) || !PictureLayoutFromMediaType(*out, &lo, true))
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (out->formattype != FORMAT_VideoInfo && out->formattype != FORMAT_VideoInfo2)
        return VFW_E_TYPE_NOT_ACCEPTED;
    // Only the resizer changes the size.
    if (m_kind != Kind::Resizer && (li.width != lo.width || li.height != lo.height))
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CDmoWrapperFilter::OnOutputTypeSet(const CMediaType *mt)
{
    if (m_kind == Kind::Resampler)
        return AudioFormatFromMediaType(*mt, &m_outAudio) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    if (!PictureLayoutFromMediaType(*mt, &m_outLayout, true))
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (m_kind == Kind::FrameRate) {
        // With 30000/1001 set and a type that says 333666, the two durations differ by at most one
        // unit and the exact fraction stays. A type that says 400000 replaces it with 25/1. A type
        // without a duration changes neither value.
        REFERENCE_TIME t = GetAvgTimePerFrame(*mt);
        // The type carries the duration rounded down: the rate given exactly stays when it is that one.
        if (t > 0 && std::llabs(t - FrameDurationFromRate(m_frameRate)) > 1)
            m_frameRate = RateOfDuration(t);
        if (t > 0)
            m_frameRateTime = t;
    }
    return S_OK;
}

HRESULT CDmoWrapperFilter::DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *prop)
{
    long need = 0;
    if (m_kind == Kind::Resampler) {
        AudioFormat f;
        if (!AudioFormatFromMediaType(m_pOutput->CurrentMediaType(), &f))
            return E_UNEXPECTED;
        // Room for half a second of sound, but no less than 65536 bytes: 48000 Hz stereo at 4
        // bytes a frame needs 96000, while 8000 Hz mono at 2 bytes would need only 8000 and gets
        // the minimum.
        need = std::max(65536L, long(f.sampleRate) * f.BytesPerFrame() / 2);
    } else {
        PictureLayout l;
        if (!PictureLayoutFromMediaType(m_pOutput->CurrentMediaType(), &l, true))
            return E_UNEXPECTED;
        need = long(PictureSize(l));
    }
    ALLOCATOR_PROPERTIES want = *prop, actual;
    // Larger wishes already in prop are kept; the filter only raises them to its own minimum.
    want.cBuffers = std::max<long>(want.cBuffers, 4);
    want.cbBuffer = std::max<long>(want.cbBuffer, need);
    if (want.cbAlign <= 0)
        want.cbAlign = 1;
    HRESULT hr = alloc->SetProperties(&want, &actual);
    if (FAILED(hr))
        return hr;
    // The size the allocator really granted is kept, because DeliverPcm cuts the sound into pieces
    // by it.
    m_bufferSize = actual.cbBuffer;
    return actual.cbBuffer >= need ? S_OK : E_FAIL;
}

HRESULT CDmoWrapperFilter::StartStreaming()
{
    // The running position of an earlier run is void: the first sample with a time sets it again.
    m_haveNext = false;
    m_nextFrame = 0;
    if (m_kind == Kind::Resampler) {
        // Closed first, so that the resampler is set up anew from the formats the pins agreed on.
        m_resample.Close();
        return m_resample.Configure(m_inAudio, m_outAudio);
    }
    return S_OK;
}

// The resizer can always take a picture whose rows are not made yet, as it scales from the source
// picture or makes the rows itself. The frame-rate converter may pass such a picture on with its
// bytes unwritten, so it depends on the filter behind it.
bool CDmoWrapperFilter::TakesPendingRows()
{
    if (m_kind == Kind::Resizer)
        return true;
    return m_kind == Kind::FrameRate && DownstreamTakesPendingRows(m_pOutput.get());
}

void CDmoWrapperFilter::OnFlush()
{
    // Times may jump after a flush, so the next sample with a time sets the position anew, and the
    // resampler is reset so that sound from before the flush doesn't run into what follows.
    m_haveNext = false;
    m_nextFrame = 0;
    if (m_kind == Kind::Resampler)
        m_resample.Reset();
}

HRESULT CDmoWrapperFilter::ProcessSample(IMediaSample *in)
{
    switch (m_kind) {
    case Kind::Resampler:
        return ProcessAudio(in);
    case Kind::FrameRate:
        return ProcessFrameRate(in);
    default:
        return ProcessVideo(in);
    }
}

HRESULT CDmoWrapperFilter::ProcessVideo(IMediaSample *in)
{
    BYTE *src = nullptr;
    in->GetPointer(&src);
    // A buffer too short for a whole picture is skipped with S_OK, which keeps the stream running
    // and prevents reads past the data.
    if (in->GetActualDataLength() < long(PictureSize(m_inLayout)))
        return S_OK;
    // The part of the input taken, and where in the output it goes (even positions for subsampled chroma).
    QRect srcRect = m_srcRect.width() > 0 && m_srcRect.height() > 0
                        ? m_srcRect.intersected(QRect(0, 0, m_inLayout.width, m_inLayout.height))
                        : QRect(0, 0, m_inLayout.width, m_inLayout.height);
    // Clipping to the output keeps the writes inside the buffer; a rectangle without width or
    // height means the whole output.
    QRect dstRect = m_dstRect.width() > 0 && m_dstRect.height() > 0
                        ? m_dstRect.intersected(QRect(0, 0, m_outLayout.width, m_outLayout.height))
                        : QRect(0, 0, m_outLayout.width, m_outLayout.height);
    // The rectangles belong to the resizer; the other kinds convert the whole picture.
    if (m_kind != Kind::Resizer) {
        srcRect = QRect(0, 0, m_inLayout.width, m_inLayout.height);
        dstRect = QRect(0, 0, m_outLayout.width, m_outLayout.height);
    }
    // A rectangle that lies wholly outside its picture is empty after clipping, and the picture is
    // dropped without an error.
    if (srcRect.isEmpty() || dstRect.isEmpty())
        return S_OK;
    FramePtr scaled;
    // S_OK with scaled still empty is no failure: it means that the source picture can't be used
    // and the sample's bytes are scaled instead.
    HRESULT hr = m_kind == Kind::Resizer ? ScaleSource(in, srcRect, dstRect, &scaled) : S_OK;
    if (FAILED(hr))
        return hr;
    // Without it, every row is read: rows still to make are made first.
    if (!scaled && FAILED(hr = MakeAllSampleRows(in)))
        return hr;
    ComPtr<IMediaSample> out;
    hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
    if (FAILED(hr))
        return hr;
    BYTE *dst = nullptr;
    out->GetPointer(&dst);
    const long need = long(PictureSize(m_outLayout));
    if (out->GetSize() < need)
        return E_UNEXPECTED;

    if (scaled) {
        // Behind a filter that asks for the rows it reads, they are made when asked for; otherwise now, and
        // the picture goes along for an encoder of its format.
        std::shared_ptr<const CSourcePicture> picture;
        // This may give no picture, for instance when downstream doesn't take pending rows; the
        // rows are then converted at once below.
        if (DownstreamTakesPendingRows(m_pOutput.get()))
            picture = CSourcePicture::MakeUnconverted(scaled.get(), dst, m_outLayout, m_rowCopies, m_rowMaker, true);
        if (!picture) {
            hr = m_convertScaled.Convert(scaled.get(), dst, m_outLayout);
            if (FAILED(hr))
                return hr;
            if (WorthAttaching(scaled.get(), m_outLayout))
                picture = CSourcePicture::Make(scaled.get(), dst, m_outLayout, m_rowCopies);
        }
        SetSampleAttachment(out.Get(), picture);
    } else {
        uint8_t *sd[4];
        int sl[4];
        uint8_t *dd[4];
        int dl[4];
        MapPicture(src, m_inLayout, sd, sl);
        MapPicture(dst, m_outLayout, dd, dl);
        // The scaler writes only inside dstRect, so the rest has to be blackened or it would show
        // what the buffer held before. In a 720x576 output, a rectangle at 0,72 of 720x432 leaves
        // bars of 72 rows above and below. This must come before OffsetPlanes moves the plane
        // pointers off the picture's corner. The line sizes are copied because av_image_fill_black
        // takes ptrdiff_t.
        if (dstRect != QRect(0, 0, m_outLayout.width, m_outLayout.height)) {
            ptrdiff_t ls[4] = {dl[0], dl[1], dl[2], dl[3]};
            av_image_fill_black(dd, ls, m_outLayout.format, AVCOL_RANGE_MPEG, m_outLayout.width, m_outLayout.height);
        }
        // Clearing the lowest bit makes an odd position even, 13 becoming 12, since with
        // subsampled chroma one sample covers two columns or rows and a plane can't start in the
        // middle of it.
        OffsetPlanes(m_inLayout.format, sd, sl, srcRect.x() & ~1, srcRect.y() & ~1);
        OffsetPlanes(m_outLayout.format, dd, dl, dstRect.x() & ~1, dstRect.y() & ~1);
        hr = m_convert.Scale(sd, sl, m_inLayout.format, srcRect.width(), srcRect.height(), dd, dl,
                             m_outLayout.format, dstRect.width(), dstRect.height());
        if (FAILED(hr))
            return hr;
    }
    out->SetActualDataLength(need);
    CopySampleProperties(in, out.Get());
    return m_pOutput->Deliver(out.Get());
}

// Scales the decoded picture attached to the sample in its own pixel format, so that the rows of
// the input sample need not be made first. Whenever the picture is unsuitable it returns S_OK and
// leaves *scaled alone; a failure means that memory or the scaler failed.
HRESULT CDmoWrapperFilter::ScaleSource(IMediaSample *in, const QRect &srcRect, const QRect &dstRect,
                                       FramePtr *scaled)
{
    // The cast gives null both for a sample without an attachment and for an attachment of another
    // kind.
    auto source = std::dynamic_pointer_cast<const CSourcePicture>(GetSampleAttachment(in));
    // Rows made may have been drawn on since: only a picture none of whose rows were made is the source's.
    if (!source || !source->NoneMade())
        return S_OK;
    const AVFrame *from = source->Frame();
    const auto format = AVPixelFormat(from->format);
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
    // srcRect counts in pixels of the input layout, so the decoded picture must have exactly that
    // size for the rectangle to fit. The destination must be the whole output because this path
    // paints no black borders.
    const PictureLayout &made = source->Layout();
    // 8-bit planar YUV of the input's size, placed over the whole output.
    if (!d || (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                           AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BE)) ||
        !(d->flags & AV_PIX_FMT_FLAG_PLANAR) || d->comp[0].depth != 8 || d->nb_components < 3 ||
        made.width != m_inLayout.width || made.height != m_inLayout.height || from->width != made.width ||
        from->height != made.height || dstRect != QRect(0, 0, m_outLayout.width, m_outLayout.height))
        return S_OK;
    FramePtr f = MakeFrame();
    if (!f)
        return E_OUTOFMEMORY;
    // av_frame_get_buffer reads format, width and height to size the planes, so they have to be
    // set before it.
    f->format = from->format;
    f->width = m_outLayout.width;
    f->height = m_outLayout.height;
    if (av_frame_get_buffer(f.get(), 0) < 0)
        return E_OUTOFMEMORY;
    CopyPictureDescription(from, f.get());
    // OffsetPlanes moves the pointers it is given, so it gets a copy and the shared source frame
    // stays unchanged.
    uint8_t *sd[4] = {from->data[0], from->data[1], from->data[2], from->data[3]};
    OffsetPlanes(format, sd, from->linesize, srcRect.x() & ~1, srcRect.y() & ~1);
    const HRESULT hr = m_scaleSource.Scale(sd, from->linesize, format, srcRect.width(), srcRect.height(), f->data,
                                           f->linesize, format, f->width, f->height);
    if (FAILED(hr))
        return hr;
    *scaled = std::move(f);
    return S_OK;
}

REFERENCE_TIME CDmoWrapperFilter::SlotTime(int64_t slot) const
{
    // Without an exact rate the slots are whole multiples of the rounded duration. At 30000/1001
    // the exact way below gives 0, 333667, 667333 and 1001000 for slots 0 to 3.
    if (m_frameRate.num <= 0 || m_frameRate.den <= 0)
        return slot * m_frameRateTime;
    // 30000/1001 pictures a second last 333666.67 units each: counted whole, the slots would drift early.
    return av_rescale_rnd(slot, int64_t(m_frameRate.den) * 10000000, m_frameRate.num, AV_ROUND_NEAR_INF);
}

// Finds the earliest slot that is not before t, give or take the slack. At 30000/1001, a time of
// 333666 gives slot 1 (at 333667), and 400000 gives slot 2 (at 667333).
int64_t CDmoWrapperFilter::FirstSlotFrom(REFERENCE_TIME t) const
{
    // Slots are counted from time 0, so a picture that starts before it begins with slot 0.
    if (t <= 0)
        return 0;
    // A first estimate, rounded down, which the two loops then move to the exact slot. The
    // division can't meet a zero because ProcessFrameRate turns away durations of 0 or less.
    int64_t k = m_frameRate.num > 0 && m_frameRate.den > 0
                    ? av_rescale_rnd(t, m_frameRate.num, int64_t(m_frameRate.den) * 10000000, AV_ROUND_DOWN)
                    : t / m_frameRateTime;
    while (k > 0 && SlotTime(k - 1) + kSlotSlack >= t)
        --k;
    while (SlotTime(k) + kSlotSlack < t)
        ++k;
    return k;
}

HRESULT CDmoWrapperFilter::ProcessFrameRate(IMediaSample *in)
{
    // Each slot of the new rate shows the picture due at or before it: this picture fills the slots from
    // its time up to the next picture's (its stop time).
    REFERENCE_TIME s = 0, e = 0;
    // Without a time the picture can't be placed in a slot, so it is passed on once, converted if
    // need be.
    if (FAILED(in->GetTime(&s, &e)) || m_frameRateTime <= 0)
        return ProcessVideo(in);
    // A stop time that is missing or not after the start would leave the picture no slots, so it
    // is given the length of one output frame.
    if (e <= s)
        e = s + m_frameRateTime;
    BYTE *src = nullptr;
    in->GetPointer(&src);
    if (in->GetActualDataLength() < long(PictureSize(m_inLayout)))
        return S_OK;
    // The bytes are copied as one block, so everything that affects their arrangement has to
    // agree, not just format and size.
    const bool sameLayout = m_inLayout.format == m_outLayout.format && m_inLayout.width == m_outLayout.width &&
                            m_inLayout.height == m_outLayout.height && m_inLayout.bottomUp == m_outLayout.bottomUp &&
                            m_inLayout.stride == m_outLayout.stride && m_inLayout.swapUV == m_outLayout.swapUV;
    // Converted into another layout, every row is read.
    if (!sameLayout) {
        const HRESULT hr = MakeAllSampleRows(in);
        if (FAILED(hr))
            return hr;
    }
    const SampleAttachmentPtr carried = sameLayout ? GetSampleAttachment(in) : nullptr;
    const auto source = std::dynamic_pointer_cast<const CSourcePicture>(carried);
    // A picture none of whose rows is made yet has no bytes worth copying: each copy makes them.
    const bool copyBytes = !source || !source->MadeIn(src) || !source->NoneMade();
    // Only the first picture after a start or flush looks up its slot. After that the count runs
    // on from picture to picture, so that no slot is filled twice where two pictures meet.
    if (!m_haveNext) {
        m_nextFrame = FirstSlotFrom(s);
        m_haveNext = true;
    }
    // From 25 to 50 pictures a second, one lasting from 0 to 400000 fills the slots at 0 and
    // 200000; the slot at 400000 is left to the next picture. From 50 to 25, the picture from
    // 200000 to 400000 finds no slot and is dropped.
    for (REFERENCE_TIME t = SlotTime(m_nextFrame); t + kSlotSlack < e; t = SlotTime(m_nextFrame)) {
        // Slots before this picture's start fall in a gap of the input. They are passed over, so
        // the gap stays in the output and this picture isn't shown too early.
        if (t + kSlotSlack < s) {
            ++m_nextFrame;
            continue;
        }
        OutputStamp st;
        st.hasTime = true;
        st.start = t;
        // Ending at the next slot's start leaves no gap or overlap, though the lengths vary with
        // rounding: 333667, 333666, 333667 at 30000/1001.
        st.stop = SlotTime(m_nextFrame + 1);
        // A picture shown again as it came keeps what came with it (the decoded picture it was made from).
        SampleAttachmentPtr attached;
        // Handed over as a pointer because the attachment depends on the output buffer, which is
        // known only inside the lambda.
        st.attachment = &attached;
        HRESULT hr = DeliverOutput(st, [&](BYTE *buf, long size) -> long {
            const long need = long(PictureSize(m_outLayout));
            if (size < need)
                return -1;
            if (!sameLayout)
                return FAILED(m_convert.Convert(src, m_inLayout, buf, m_outLayout)) ? -1 : need;
            if (copyBytes)
                std::memcpy(buf, src, size_t(need));
            if (carried)
                attached = carried->CarriedTo(src, buf);
            return need;
        });
        // Any result other than S_OK stops the loop, S_FALSE included, and the slot isn't counted
        // as filled.
        if (hr != S_OK)
            return hr;
        ++m_nextFrame;
    }
    return S_OK;
}

HRESULT CDmoWrapperFilter::DeliverPcm(const std::vector<uint8_t> &pcm)
{
    const size_t bpf = size_t(m_outAudio.BytesPerFrame());
    // Rounded down to whole sample frames so that no piece splits one: with 65536 bytes and 12
    // bytes a frame, pieces are 65532 bytes. A buffer smaller than one frame gives 0 and ends the
    // loop before it starts.
    const size_t chunk = size_t(m_bufferSize) / bpf * bpf;
    for (size_t pos = 0; pos < pcm.size() && chunk > 0;) {
        size_t n = std::min(chunk, pcm.size() - pos);
        OutputStamp st;
        // Times follow from the amount of sound sent: 24000 frames at 48000 Hz move m_next on by
        // 5000000 units. Until an input sample has brought a time, pieces go out without one.
        if (m_haveNext) {
            REFERENCE_TIME d = 0;
            ToReferenceTime(int64_t(n / bpf), AVRational{1, m_outAudio.sampleRate}, &d);
            st.hasTime = true;
            st.start = m_next;
            st.stop = m_next + d;
            m_next = st.stop;
        }
        HRESULT hr = DeliverOutput(st, [&](BYTE *buf, long) -> long {
            // The buffer's size needs no check here, as n is at most chunk, which is at most the
            // size the allocator granted.
            std::copy_n(pcm.data() + pos, n, buf);
            return long(n);
        });
        if (hr != S_OK)
            return hr;
        pos += n;
    }
    return S_OK;
}

HRESULT CDmoWrapperFilter::ProcessAudio(IMediaSample *in)
{
    BYTE *p = nullptr;
    in->GetPointer(&p);
    long n = in->GetActualDataLength();
    REFERENCE_TIME s = 0, e = 0;
    // Only the first time stamp or one at a discontinuity sets the running time. Others are
    // ignored, so small jitter in the input stamps causes no gaps or overlaps in the output.
    if (SUCCEEDED(in->GetTime(&s, &e)) && (!m_haveNext || in->IsDiscontinuity() == S_OK)) {
        m_next = s;
        m_haveNext = true;
    }
    m_pcm.clear();
    // The division counts whole sample frames, so a partial frame at the end of the buffer is left
    // out.
    HRESULT hr = m_resample.Convert(p, int(n / m_inAudio.BytesPerFrame()), m_pcm);
    if (FAILED(hr))
        return hr;
    return DeliverPcm(m_pcm);
}

HRESULT CDmoWrapperFilter::ProcessEndOfStream()
{
    // The picture kinds deliver all they make while handling each sample and have nothing left to
    // send at the end.
    if (m_kind != Kind::Resampler)
        return S_OK;
    m_pcm.clear();
    // The sound still held in the resampler goes out at the running time, right after the last
    // piece. A failure here isn't passed on, so the end of the stream still counts as handled.
    if (SUCCEEDED(m_resample.Drain(m_pcm)))
        DeliverPcm(m_pcm);
    return S_OK;
}

// The caller gets a filter that still needs Init to choose its job before its input can be
// connected.
HRESULT CreateDmoWrapper(ComPtr<IBaseFilter> *out)
{
    *out = ComPtr<IBaseFilter>(new CDmoWrapperFilter());
    return S_OK;
}

} // namespace vokt::codecs
