/*
 * Turns DV frames, or a stream of their metadata, into a picture panel that shows the values read
 * from each frame. Type negotiation feeds the panel its line system, width and stride. Transform
 * then lets the panel process a sample, delivers the image by handover or by copy, and publishes a
 * snapshot and the texts under m_shareLock for readers on other threads. Timed results are also
 * kept in m_shown by stream position until a flush or a new segment clears them.
 */
#include "dv/DVVideoMetaTrans.h"

#include <cstdlib>
#include <new>

#include "foundation/MetaStreamType.h"
#include "foundation/PanelMediaType.h"
#include "platform/codecs/SourcePicture.h"
#include "platform/graph/FormatBlocks.h"

namespace {

constexpr uint32_t kVideoCodes[] = {MakeFourCC('d', 'v', '2', '5'), MakeFourCC('C', 'D', 'V', 'C'), MakeFourCC('D', 'V', 'S', 'D'),
                                 MakeFourCC('D', 'S', 'V', 'D'), MakeFourCC('D', 'V', 'C', 'S'),
                                 MakeFourCC('d', 'v', 's', 'd'), MakeFourCC('5', '2', 'v', 'd')};

bool IsDvSubtype(const GUID& subtype)
{
    // FourCC subtypes carry their code in the first GUID field, and that field alone is compared.
    for (uint32_t c : kVideoCodes)
        if (subtype.Data1 == c) return true;
    return false;
}

} // namespace

CDvMetaTrans::CDvMetaTrans() : CTransformFilter("CDvMetaTrans", nullptr, CLSID_VoktDvMetaTrans) {}

CDVMetaPanel::Snapshot CDvMetaTrans::GetSnapshot()
{
    std::lock_guard lk(m_shareLock);
    return m_snapshot;
}

std::array<QString, CDVMetaPanel::ItemCount> CDvMetaTrans::LastTexts()
{
    std::lock_guard lk(m_shareLock);
    return m_texts;
}

HRESULT CDvMetaTrans::CheckInputType(const CMediaType* mt)
{
    if (!mt) return E_POINTER;
    // The metadata stream needs no format block, whereas the DV types below must bring one,
    // because SetMediaType reads the line system from it.
    if (IsMetaStreamType(*mt) && mt->formattype == FORMAT_None)
        return S_OK;
    const bool hasFormat = mt->cbFormat > 0 && mt->pbFormat;
    if ((mt->majortype == MEDIATYPE_Interleaved || mt->majortype == MEDIATYPE_Video) &&
        mt->subtype == MEDIASUBTYPE_dvsd && hasFormat)
        return S_OK;
    if (IsDvSubtype(mt->subtype) && hasFormat) return S_OK;
    return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CDvMetaTrans::SetMediaType(PIN_DIRECTION direction, const CMediaType* mt)
{
    if (!mt) return E_POINTER;
    if (direction == PINDIR_OUTPUT) {
        BITMAPINFOHEADER bih;
        // The output width becomes the row stride, which can be larger than the panel itself.
        if (GetBitmapInfoHeader(*mt, bih)) m_panel.SetStride(bih.biWidth);
        return S_OK;
    }
    bool is625;
    if (mt->formattype == FORMAT_DvInfo) {
        DVINFO info;
        // An unreadable record is not an error: the line system set earlier stays in force.
        if (!ReadDvInfo(std::span<const uint8_t>(mt->pbFormat, mt->cbFormat), info)) return S_OK;
        // Bit 21 set, as in 0x00200000, selects the 625-line system.
        is625 = (info.dwDVAAuxSrc >> 21) & 1;
    } else if (mt->formattype == FORMAT_VideoInfo || mt->formattype == FORMAT_VideoInfo2) {
        BITMAPINFOHEADER bih;
        // The height is negative for top-down pictures, so its absolute value is compared; 480 or
        // an unreadable header gives the 525-line system.
        is625 = GetBitmapInfoHeader(*mt, bih) && std::abs(bih.biHeight) == 576;
    } else if (mt->formattype == FORMAT_None) {
        return S_OK;
    } else {
        is625 = true;
    }
    m_panel.SetInputSystem(is625);
    m_frameRateCode = m_panel.m_frameRateCode;
    return S_OK;
}

HRESULT CDvMetaTrans::GetMediaType(int iPosition, CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 1) return VFW_S_NO_MORE_ITEMS;
    if (iPosition == 0) {
        // A panel lower than 100 rows gets half the width, so 768 becomes 384 and 720 becomes 360.
        // Asking for position 0 also resets the panel's width and stride, while position 1 uses
        // the stride as it stands.
        int32_t w = m_panel.Is625() ? 768 : (m_panel.m_vmr7 ? 640 : 720);
        if (m_panel.m_panelHeight < 100) w /= 2;
        m_panel.m_panelWidth = w;
        m_panel.SetStride(w);
    }
    *pmt = PanelMediaType(m_panel.Stride(), m_panel.m_panelHeight, iPosition == 0 ? 32 : 24);
    return S_OK;
}

HRESULT CDvMetaTrans::CheckTransform(const CMediaType*, const CMediaType* out)
{
    if (!out) return E_POINTER;
    BITMAPINFOHEADER bih;
    if (!PanelOutputHeader(*out, bih)) return VFW_E_TYPE_NOT_ACCEPTED;
    // A top-down type is refused: the panel's rows go out bottom-up.
    if (bih.biWidth < m_panel.m_panelWidth || bih.biHeight != m_panel.m_panelHeight) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CDvMetaTrans::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props)
{
    if (!alloc || !props) return E_POINTER;
    if (!InputPin() || !InputPin()->IsConnected()) return E_UNEXPECTED;
    BITMAPINFOHEADER bih;
    if (!GetBitmapInfoHeader(OutputPin()->CurrentMediaType(), bih)) return E_UNEXPECTED;
    props->cbBuffer = long(DibImageSize(bih.biWidth, bih.biHeight, bih.biBitCount));
    if (props->cbAlign == 0) props->cbAlign = 1;
    if (props->cBuffers == 0) props->cBuffers = 1;
    ALLOCATOR_PROPERTIES actual;
    HRESULT hr = alloc->SetProperties(props, &actual);
    if (FAILED(hr)) return hr;
    // An allocator may grant less than was asked for, so success depends on the actual size.
    return actual.cbBuffer < props->cbBuffer ? E_FAIL : S_OK;
}

HRESULT CDvMetaTrans::Transform(IMediaSample* in, IMediaSample* out)
{
    AM_MEDIA_TYPE* changed = nullptr;
    // A renderer can attach a new type to the output sample, for instance to go from 768 to 1024
    // pixels per row. The stride must be updated before the panel is drawn and copied, or the rows
    // would land at the wrong offsets.
    if (out->GetMediaType(&changed) == S_OK && changed) {
        BITMAPINFOHEADER bih;
        if (GetBitmapInfoHeader(*changed, bih) && bih.biWidth != m_panel.Stride()) m_panel.SetStride(bih.biWidth);
        OutputPin()->CurrentMediaType() = *changed;
        DeleteMediaType(changed);
    }
    const bool wholeFrames = InputPin()->CurrentMediaType().majortype != MEDIATYPE_Stream;
    BYTE* data = nullptr;
    in->GetPointer(&data);
    const long len = in->GetActualDataLength();
    CDVMetaPanel::SampleInfo info;
    LONGLONG ms = 0, me = 0;
    info.hasMediaTime = in->GetMediaTime(&ms, &me) == S_OK;
    info.mediaStart = ms;
    REFERENCE_TIME ts = 0, te = 0;
    const HRESULT th = in->GetTime(&ts, &te);
    info.hasTime = SUCCEEDED(th) && th != VFW_E_SAMPLE_TIME_NOT_SET;
    info.start = ts;
    info.stop = te;
    m_panel.ProcessFrame(data, size_t(std::max(0L, len)), wholeFrames, info);
    if (info.hasTime)
        m_shown.Add((InputPin() ? InputPin()->CurrentStartTime() : 0) + ts,
                    CDVMetaPanel::Snapshot{m_panel.m_packs, m_panel.m_date, m_panel.m_frameNumber});

    BYTE* dst = nullptr;
    out->GetPointer(&dst);
    // The stride is in pixels at 4 bytes each: 720 by 100 needs 288000 bytes. The length set below
    // is capped at the buffer's capacity.
    const size_t need = size_t(m_panel.Stride()) * size_t(m_panel.m_panelHeight) * 4;
    const size_t capacity = size_t(std::max(0L, out->GetSize()));
    // A renderer right behind takes the panel's image itself: its rows are not copied into the sample.
    if (!m_handsOver || !m_panel.Pages().HandOver(out, OutputPin()->CurrentMediaType())) {
        m_panel.CopyOut(dst, capacity);
        out->SetActualDataLength(long(std::min(need, capacity)));
    }

    m_frameRateCode = m_panel.m_frameRateCode;
    m_wide = m_panel.m_wide;
    {
        // The panel is worked on without this lock; GetSnapshot and LastTexts see just these
        // copies, so the two belong to the same frame while the lock is held.
        std::lock_guard lk(m_shareLock);
        m_snapshot = m_panel.m_snapshot;
        m_texts = m_panel.m_texts;
    }
    ++m_framesDrawn;
    return S_OK;
}

HRESULT CDvMetaTrans::StartStreaming()
{
    // Asked once per run, before samples flow, and then reused by Transform for each of them.
    m_handsOver = vokt::codecs::PeerTakesDecodedPictures(OutputPin());
    return CTransformFilter::StartStreaming();
}

HRESULT CDvMetaTrans::EndFlush()
{
    // Frame counting starts afresh and the results from before the flush are dropped, before the
    // base class handles the call.
    m_panel.ResetFrameCount();
    m_shown.Clear();
    return CTransformFilter::EndFlush();
}

HRESULT CDvMetaTrans::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    m_panel.ResetFrameCount();
    m_shown.Clear();
    return CTransformFilter::NewSegment(tStart, tStop, dRate);
}
