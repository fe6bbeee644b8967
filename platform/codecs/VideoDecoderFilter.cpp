#include "platform/codecs/VideoDecoderFilter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/codecs/CodecIds.h"
#include "platform/codecs/FfmpegUtil.h"
#include "platform/codecs/HardwareProbe.h"
#include "platform/codecs/SourcePicture.h"

namespace vokt::codecs
{

namespace
{

// The reduced resolutions are decoded at half size by the DV decoder itself (its quarter and eighth
// modes are too coarse to show) and scaled down from there.
int DvLowres(int display)
{
    return display == DVRESOLUTION_FULL ? 0 : 1;
}

} // namespace

CVideoDecoderFilter::CVideoDecoderFilter(REFCLSID clsid, const char *name, std::set<AVCodecID> codecs, bool quickSync)
    : CCodecFilter(name, clsid, "XForm In", "XForm Out"), m_codecs(std::move(codecs)), m_quickSync(quickSync)
{
}

HRESULT CVideoDecoderFilter::CheckInputType(const CMediaType *mt)
{
    if (mt->majortype != MEDIATYPE_Video)
        return VFW_E_TYPE_NOT_ACCEPTED;
    DecoderSetup s;
    if (!DecoderSetupFromMediaType(*mt, &s) || !m_codecs.count(s.codec))
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CVideoDecoderFilter::OnInputTypeSet(const CMediaType *mt)
{
    DecoderSetup s;
    VideoDesc d;
    if (!DecoderSetupFromMediaType(*mt, &s) || !VideoDescFromMediaType(*mt, &d))
        return VFW_E_TYPE_NOT_ACCEPTED;
    m_setup = std::move(s);
    m_inDesc = d;
    m_core.Prepare(m_setup);
    return S_OK;
}

VideoDesc CVideoDecoderFilter::OutputDesc() const
{
    VideoDesc d = m_inDesc;
    if (m_setup.codec == AV_CODEC_ID_DVVIDEO) {
        // Half and quarter halve the picture each time; DC is one pixel per 8x8 block, 88 wide.
        switch (m_display) {
        case DVRESOLUTION_HALF:
            d.width /= 2;
            d.height /= 2;
            break;
        case DVRESOLUTION_QUARTER:
            d.width /= 4;
            d.height /= 4;
            break;
        case DVRESOLUTION_DC:
            d.width = 88;
            d.height /= 8;
            break;
        default:
            break;
        }
        if (d.aspectX == 0) {
            d.aspectX = 4;
            d.aspectY = 3;
        }
    }
    return d;
}

HRESULT CVideoDecoderFilter::GetOutputType(int position, CMediaType *mt)
{
    std::vector<CMediaType> types = DecoderOutputTypes(OutputDesc());
    if (position >= int(types.size()))
        return VFW_S_NO_MORE_ITEMS;
    *mt = types[size_t(position)];
    return S_OK;
}

HRESULT CVideoDecoderFilter::CheckOutputType(const CMediaType *, const CMediaType *out)
{
    if (out->majortype != MEDIATYPE_Video)
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (out->formattype != FORMAT_VideoInfo && out->formattype != FORMAT_VideoInfo2)
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (out->subtype == MEDIASUBTYPE_ARGB32)
        return VFW_E_TYPE_NOT_ACCEPTED;
    PictureLayout l;
    if (!PictureLayoutFromMediaType(*out, &l, true))
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CVideoDecoderFilter::OnOutputTypeSet(const CMediaType *mt)
{
    PictureLayout l;
    if (!PictureLayoutFromMediaType(*mt, &l, true))
        return VFW_E_TYPE_NOT_ACCEPTED;
    m_outLayout = l;
    return S_OK;
}

HRESULT CVideoDecoderFilter::DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *prop)
{
    PictureLayout l;
    if (!PictureLayoutFromMediaType(m_pOutput->CurrentMediaType(), &l, true))
        return E_UNEXPECTED;
    ALLOCATOR_PROPERTIES want = *prop;
    want.cBuffers = std::max<long>(want.cBuffers, 4);
    want.cbBuffer = std::max<long>(want.cbBuffer, long(PictureSize(l)));
    // A DV picture that follows its shown size may come out whole later.
    if (m_fitRows > 0 && m_setup.codec == AV_CODEC_ID_DVVIDEO) {
        PictureLayout full = l;
        full.width = m_inDesc.width;
        full.height = m_inDesc.height;
        full.stride = 0;
        want.cbBuffer = std::max<long>(want.cbBuffer, long(PictureSize(full)));
    }
    if (want.cbAlign <= 0)
        want.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual;
    HRESULT hr = alloc->SetProperties(&want, &actual);
    if (FAILED(hr))
        return hr;
    if (actual.cbBuffer < long(PictureSize(l)) || actual.cBuffers < 1)
        return E_FAIL;
    m_bufferBytes = actual.cbBuffer;
    return S_OK;
}

HRESULT CVideoDecoderFilter::StartStreaming()
{
    DecoderSetup s = m_setup;
    // The DV decoder itself decodes at half, quarter or eighth size, far faster than scaling afterwards.
    if (s.codec == AV_CODEC_ID_DVVIDEO)
        s.lowres = DvLowres(m_display);
    // A connection that states the coded H.264 picture (1088 lines for 1080) gets it whole: the rows
    // below the display area are shown, not the picture stretched over them.
    if (s.codec == AV_CODEC_ID_H264 && s.height > 0 && s.height % 16 == 0)
        s.keepCodedSize = true;
    if (m_threads > 0)
        s.threads = m_threads;
    s.segmentGate = m_segmentPlan && s.codec == AV_CODEC_ID_DVVIDEO && s.lowres == 0;
    m_streamSetup = s;
    // A cue decodes one picture: on this thread, without starting the decoder's own threads, until
    // it is out (see CueAtOnce).
    if (m_cueAtOnce)
        s.threads = 1;
    HRESULT hr = m_core.Open(s);
    if (FAILED(hr))
        return hr;
    m_opens = 1;
    m_rowsOnDemand = DownstreamTakesPendingRows(m_pOutput.get());
    m_handsOver = PeerTakesDecodedPictures(m_pOutput.get());
    m_handedOver = 0;
    m_discontinuity = true;
    m_framesDecoded = 0;
    m_samplesTaken = 0;
    m_prerollTimes.clear();
    m_cueNext = m_cueAtOnce;
    m_cueFromStart = m_cueAtOnce;
    m_streamCue = false;
    m_cueInput.clear();
    m_dropShown = false;
    m_redoCue = false;
    m_sizeChanged = false;
    return S_OK;
}

void CVideoDecoderFilter::FitDvPictureTo(int rows)
{
    m_fitRows = std::max(1, rows);
}

HRESULT CVideoDecoderFilter::FollowDvFit()
{
    const int rows = m_fitRows.load();
    if (rows <= 0 || m_setup.codec != AV_CODEC_ID_DVVIDEO || m_inDesc.height <= 0 || !m_pOutput->IsConnected())
        return S_OK;
    // Half or full: the quarter picture (180 wide) is no whole number of swscale's 8-pixel steps, and
    // its quick conversion to RGB leaves the last columns unwritten.
    const int lowres = (m_inDesc.height >> 1) >= rows ? 1 : 0;
    const int width = m_inDesc.width >> lowres, height = m_inDesc.height >> lowres;
    if (m_streamSetup.lowres == lowres && m_outLayout.width == width && m_outLayout.height == height)
        return S_OK;
    CMediaType &cur = m_pOutput->CurrentMediaType();
    VideoDesc d;
    if (!VideoDescFromMediaType(cur, &d))
        return S_OK;
    d.width = width;
    d.height = height;
    const CMediaType resized = MakeVideoType(cur.subtype, d, cur.formattype == FORMAT_VideoInfo2);
    PictureLayout l;
    if (!PictureLayoutFromMediaType(resized, &l, true) || long(PictureSize(l)) > m_bufferBytes)
        return S_OK; // the buffers would not hold it: the size stays
    m_streamSetup.lowres = lowres;
    m_streamSetup.segmentGate = m_streamSetup.segmentGate && lowres == 0;
    if (m_core.Setup().lowres != lowres) {
        DecoderSetup s = m_streamSetup;
        s.threads = m_core.Setup().threads;
        const HRESULT hr = m_core.Open(s);
        if (FAILED(hr))
            return hr;
    }
    cur = resized;
    m_outLayout = l;
    m_sizeChanged = true;
    return S_OK;
}

bool CVideoDecoderFilter::FullyThreaded() const
{
    return m_core.Setup().threads == m_streamSetup.threads;
}

HRESULT CVideoDecoderFilter::StopStreaming()
{
    m_core.Close();
    return S_OK;
}

void CVideoDecoderFilter::OnFlush()
{
    m_core.Flush();
    m_prerollTimes.clear();
    m_discontinuity = true;
    m_cueNext = m_cueAtOnce;
    m_cueFromStart = false;
    m_streamCue = false;
    m_dropShown = false;
    m_redoCue = false;
    m_cueInput.clear();
}

HRESULT CVideoDecoderFilter::DeliverFrame(const DecodedFrame &f)
{
    ++m_framesDecoded;
    // Frames that end before the segment's start, or that came from input marked as preroll, were
    // decoded only to reach the seek target. No DV frame leads to another: one that ends there is the
    // source's stand-in for a frame missing at the start (an AVI index's dropped frame), and is shown.
    if (f.hasTime && f.stop <= 0 && m_setup.codec != AV_CODEC_ID_DVVIDEO)
        return S_OK;
    if (f.hasTime && m_prerollTimes.erase(f.start))
        return S_OK;
    // The cue's picture again, from the packet given anew after the cue.
    if (m_dropShown) {
        if (f.hasTime && f.start <= m_shownUntil)
            return S_OK;
        m_dropShown = false;
    }
    OutputStamp st;
    st.hasTime = f.hasTime;
    st.start = f.start;
    st.stop = f.stop;
    st.sync = true;
    st.discontinuity = m_discontinuity;
    // The picture's shape as the stream states it (DV's 16:9 flag, MPEG aspect codes): a VideoInfo2
    // output follows it with a type change carried on the sample.
    CMediaType changed;
    if (AspectChanged(f.frame, &changed) || m_sizeChanged) {
        changed = m_pOutput->CurrentMediaType();
        st.type = &changed;
    }
    m_discontinuity = false;
    PictureLayout layout = m_outLayout;
    // RGB for a drawing filter: the decoded picture goes along, so the encoder behind it can take the
    // rows that were not drawn on from it instead of converting them back.
    SampleAttachmentPtr source;
    st.attachment = &source;
    const bool attach = WorthAttaching(f.frame, layout);
    // A picture of the sample's own format goes to a renderer as it is: the renderer converts from it.
    const bool handOver = m_handsOver && RowsCopiedApart(f.frame, layout);
    const bool later = handOver || (m_rowsOnDemand && (RowsMadeApart(f.frame, layout) || RowsMadeWhole(f.frame, layout)));
    bool filled = false;
    const HRESULT hr = DeliverOutput(st, [&](BYTE *buf, long size) -> long {
        long need = long(PictureSize(layout));
        if (size < need)
            return -1;
        // Behind us, the rows are made as they are asked for.
        // The picture is not needed here after its delivery: its reference goes with the sample.
        if (later && (source = CSourcePicture::MakeUnconverted(f.frame, buf, layout, m_rowCopies, m_rowMaker, true))) {
            filled = true;
            m_handedOver += handOver ? 1 : 0;
            return need;
        }
        if (FAILED(m_convert.Convert(f.frame, buf, layout)))
            return -1;
        if (attach)
            source = CSourcePicture::Make(f.frame, buf, layout, m_rowCopies);
        filled = true;
        return need;
    });
    // A new size goes with the pictures until one of them is taken.
    if (filled && hr == S_OK)
        m_sizeChanged = false;
    return hr;
}

bool CVideoDecoderFilter::AspectChanged(const AVFrame *frame, CMediaType *changed)
{
    CMediaType &cur = m_pOutput->CurrentMediaType();
    if (cur.formattype != FORMAT_VideoInfo2 || frame->sample_aspect_ratio.num <= 0 || frame->width <= 0)
        return false;
    VIDEOINFOHEADER2 v;
    if (!ReadVideoInfoHeader2({cur.pbFormat, cur.cbFormat}, v))
        return false;
    AVRational dar{0, 1};
    av_reduce(&dar.num, &dar.den, int64_t(frame->width) * frame->sample_aspect_ratio.num,
              int64_t(frame->height) * frame->sample_aspect_ratio.den, 1 << 16);
    // Within 2% of the two shapes cameras use, it is that shape.
    const double d = av_q2d(dar);
    if (std::abs(d / (16.0 / 9.0) - 1.0) < 0.02)
        dar = {16, 9};
    else if (std::abs(d / (4.0 / 3.0) - 1.0) < 0.02)
        dar = {4, 3};
    if (v.dwPictAspectRatioX * DWORD(dar.den) == v.dwPictAspectRatioY * DWORD(dar.num))
        return false;
    v.dwPictAspectRatioX = DWORD(dar.num);
    v.dwPictAspectRatioY = DWORD(dar.den);
    *changed = cur;
    WriteVideoInfoHeader2(v, changed->pbFormat);
    cur = *changed;
    return true;
}

HRESULT CVideoDecoderFilter::ProcessSample(IMediaSample *in)
{
    BYTE *p = nullptr;
    in->GetPointer(&p);
    long n = in->GetActualDataLength();
    std::optional<REFERENCE_TIME> t;
    REFERENCE_TIME s = 0, e = 0;
    if (SUCCEEDED(in->GetTime(&s, &e)))
        t = s;
    bool disc = in->IsDiscontinuity() == S_OK;
    if (!m_core.IsOpen())
        return E_UNEXPECTED;
    if (n > 0)
        ++m_samplesTaken;
    // The picture that begins in a preroll sample carries its time; it is decoded but not delivered.
    const bool preroll = in->IsPreroll() == S_OK;
    if (t && preroll)
        m_prerollTimes.insert(*t);
    if (FAILED(FollowDvFit()))
        return E_FAIL;
    // Only a key picture that starts the stream anew, shown while paused, cues on its own.
    const bool first = m_cueNext && t && !preroll && n > 0 && State() == State_Paused;
    const bool cue = first && in->IsSyncPoint() == S_OK;
    // A byte stream's first timed sample since the start: its pictures are not marked, the decoder finds them.
    if (first && !cue && m_streamSetup.useParser && m_cueFromStart)
        m_streamCue = true;
    if (m_cueNext && n > 0)
        m_cueNext = m_cueFromStart = false;
    if (cue)
        return CueAtOnce(p, size_t(n), *t, disc);
    if (m_streamCue)
        return CueStream(p, size_t(std::max(0L, n)), t, disc);
    if (m_redoCue) {
        const HRESULT hr = RedoCueOnRun();
        if (hr != S_OK)
            return hr == S_FALSE ? S_OK : hr;
    }
    // Past the cue, the decoder decodes with all its threads: opened anew before its first packet.
    if (!FullyThreaded()) {
        if (FAILED(m_core.Open(m_streamSetup)))
            return E_FAIL;
        ++m_opens;
    }
    if (m_streamSetup.segmentGate)
        m_core.SetSegmentMask(t ? m_segmentPlan->Take(m_segmentPlan->FrameOf(*t)) : nullptr);
    HRESULT hr =
        m_core.Decode(p, size_t(std::max(0L, n)), t, disc, [this](const DecodedFrame &f) { return DeliverFrame(f); });
    if (m_streamSetup.segmentGate)
        m_core.SetSegmentMask(nullptr);
    // A refused delivery (flushing, stopping) is not an error of ours.
    return hr == S_FALSE ? S_OK : hr;
}

CDecoderCore::FrameSink CVideoDecoderFilter::CueSink(bool &shown, REFERENCE_TIME &shownUntil)
{
    return [this, &shown, &shownUntil](const DecodedFrame &f) {
        if (f.hasTime) {
            shownUntil = shown ? std::max(shownUntil, f.start) : f.start;
            shown = true;
        }
        return DeliverFrame(f);
    };
}

HRESULT CVideoDecoderFilter::CueAtOnce(const uint8_t *data, size_t size, REFERENCE_TIME start, bool discontinuity)
{
    const int64_t before = m_framesDecoded.load();
    bool shown = false;
    REFERENCE_TIME shownUntil = 0;
    const CDecoderCore::FrameSink cueSink = CueSink(shown, shownUntil);
    HRESULT hr = m_core.Decode(data, size, start, discontinuity, cueSink);
    // Drained, the decoder hands the picture out now (the renderer keeps it while paused), then holds
    // nothing.
    const bool drained = SUCCEEDED(hr) && m_framesDecoded == before;
    if (drained)
        hr = m_core.Drain(cueSink);
    // A flush or stop released the picture: the stream starts anew without this packet.
    if (m_pInput->IsFlushing() || State() == State_Stopped)
        return S_OK;
    if (FAILED(hr))
        return hr;
    if (!drained && FullyThreaded())
        return S_OK;
    // Running on, a decoder with all its threads gets the packet again as the reference of what follows.
    // That waits for the next packet: a stop or a seek while the picture is shown then costs no second
    // decoder and no second decoding of it.
    m_cueInput.assign(1, CueInput{{data, data + size}, start, true});
    m_cueShown = shown;
    m_cueShownUntil = shownUntil;
    m_redoCue = true;
    return S_OK;
}

HRESULT CVideoDecoderFilter::CueStream(const uint8_t *data, size_t size, std::optional<REFERENCE_TIME> start,
                                       bool discontinuity)
{
    m_cueInput.push_back(CueInput{{data, data + size}, start, discontinuity});
    if (State() == State_Stopped) {
        m_streamCue = false;
        m_cueInput.clear();
        return S_OK;
    }
    // Running before the picture came: the decoder with its threads takes the stream over now.
    if (State() != State_Paused) {
        m_streamCue = false;
        m_cueShown = false;
        RestartForRedo();
        return RedoCue();
    }
    const int64_t before = m_framesDecoded.load();
    bool shown = false;
    REFERENCE_TIME shownUntil = 0;
    const CDecoderCore::FrameSink cueSink = CueSink(shown, shownUntil);
    HRESULT hr = m_core.Decode(data, size, start, discontinuity, cueSink);
    if (SUCCEEDED(hr) && m_framesDecoded == before) {
        // The parser holds the first picture until the next one begins.
        if (m_core.PacketsSent() == 0)
            return S_OK;
        // The pictures the decoder holds back for their order come out now; the one after them, begun in
        // the parser, is decoded with the rest of the stream.
        hr = m_core.DrainPackets(cueSink);
    }
    m_streamCue = false;
    // A flush or stop released the picture: the stream starts anew without these samples.
    if (m_pInput->IsFlushing() || State() == State_Stopped) {
        m_cueInput.clear();
        return S_OK;
    }
    if (FAILED(hr))
        return hr;
    m_cueShown = shown;
    m_cueShownUntil = shownUntil;
    RestartForRedo();
    // Nothing to show (no picture the decoder would hand out): the decoder with its threads goes on now.
    if (!shown)
        return RedoCue();
    m_redoCue = true;
    return S_OK;
}

void CVideoDecoderFilter::RestartForRedo()
{
    // One thread is all it streams with: the same decoder takes the samples again, from its start (the
    // parser holds the next picture's beginning, a drained decoder takes no more).
    if (FullyThreaded())
        m_core.Flush();
}

HRESULT CVideoDecoderFilter::RedoCueOnRun()
{
    // The renderer lets the cue's picture go when the graph runs or stops, before this filter's own
    // state follows (renderers change state first): decoding it again is for a run only, and a stop or
    // a seek does not wait for a second decoder to start and decode it.
    for (int i = 0; i < 1000 && State() == State_Paused && !m_pInput->IsFlushing(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (State() == State_Stopped || m_pInput->IsFlushing())
        return S_FALSE;
    return RedoCue();
}

HRESULT CVideoDecoderFilter::RedoCue()
{
    m_redoCue = false;
    if (!FullyThreaded()) {
        if (FAILED(m_core.Open(m_streamSetup)))
            return E_FAIL;
        ++m_opens;
    }
    // What it decodes from the cue's input was shown already.
    m_dropShown = m_cueShown;
    m_shownUntil = m_cueShownUntil;
    HRESULT hr = S_OK;
    for (const CueInput &c : m_cueInput) {
        hr = m_core.Decode(c.bytes.data(), c.bytes.size(), c.start, c.discontinuity,
                           [this](const DecodedFrame &f) { return DeliverFrame(f); });
        if (hr != S_OK)
            break;
    }
    m_cueInput.clear();
    return hr == S_FALSE ? S_OK : hr;
}

HRESULT CVideoDecoderFilter::ProcessEndOfStream()
{
    if (!m_core.IsOpen())
        return S_OK;
    // A byte stream's cue may have taken more than its picture: the rest is decoded before the end.
    if (m_streamSetup.useParser && (m_redoCue || m_streamCue)) {
        m_streamCue = false;
        if (m_redoCue) {
            const HRESULT hr = RedoCueOnRun();
            if (hr != S_OK)
                return hr == S_FALSE ? S_OK : hr;
        }
    }
    // The stream ends with the cue's picture, which is on screen already.
    m_redoCue = false;
    m_cueInput.clear();
    return m_core.Drain([this](const DecodedFrame &f) { return DeliverFrame(f); });
}

HRESULT CVideoDecoderFilter::get_IPDisplay(int *displayPix)
{
    if (!displayPix)
        return E_POINTER;
    CAutoLock lock(&m_csFilter);
    *displayPix = m_display;
    return S_OK;
}

HRESULT CVideoDecoderFilter::put_IPDisplay(int displayPix)
{
    if (displayPix < DVRESOLUTION_FULL || displayPix > DVRESOLUTION_DC)
        return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
    m_display = displayPix;
    return S_OK;
}

HRESULT CVideoDecoderFilter::GetImplementation(DWORD *impl)
{
    if (!impl)
        return E_POINTER;
    if (!m_quickSync)
        return E_NOTIMPL;
    uint32_t v = 0;
    HRESULT hr = QueryMfxImplementation(&v);
    if (FAILED(hr))
        return hr;
    *impl = v;
    return S_OK;
}

HRESULT CreateDvDecoder(ComPtr<IBaseFilter> *out)
{
    *out = ComPtr<IBaseFilter>(new CVideoDecoderFilter(CLSID_DVVideoCodec, "DV Decoder", {AV_CODEC_ID_DVVIDEO}));
    return S_OK;
}

HRESULT CreateMpeg2Decoder(REFCLSID clsid, bool quickSync, ComPtr<IBaseFilter> *out)
{
    *out = ComPtr<IBaseFilter>(new CVideoDecoderFilter(clsid, "MPEG-2 Video Decoder",
                                                       {AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MPEG1VIDEO}, quickSync));
    return S_OK;
}

HRESULT CreateH264Decoder(REFCLSID clsid, bool quickSync, ComPtr<IBaseFilter> *out)
{
    *out = ComPtr<IBaseFilter>(new CVideoDecoderFilter(clsid, "H.264 Video Decoder", {AV_CODEC_ID_H264}, quickSync));
    return S_OK;
}

HRESULT CreateMpeg4Decoder(ComPtr<IBaseFilter> *out)
{
    *out = ComPtr<IBaseFilter>(
        new CVideoDecoderFilter(CLSID_FfmpegMpeg4Decoder, "MPEG-4 Part 2 Video Decoder", {AV_CODEC_ID_MPEG4}));
    return S_OK;
}

void UseFewDecoderThreads(IBaseFilter *decoder)
{
    if (auto *d = dynamic_cast<CVideoDecoderFilter *>(decoder))
        d->SetThreadCount(std::min(2, AvailableProcessors()));
}

void UseOneDecoderThread(IBaseFilter *decoder)
{
    if (auto *d = dynamic_cast<CVideoDecoderFilter *>(decoder))
        d->SetThreadCount(1);
}

void CueDecoderAtOnce(IBaseFilter *decoder)
{
    if (auto *d = dynamic_cast<CVideoDecoderFilter *>(decoder))
        d->SetCueAtOnce(true);
}

} // namespace vokt::codecs
