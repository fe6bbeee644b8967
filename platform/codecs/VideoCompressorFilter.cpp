#include "platform/codecs/VideoCompressorFilter.h"

#include <QStringList>
#include <algorithm>
#include <memory>

extern "C" {
#include <libavutil/rational.h>
}

#include "platform/codecs/CodecIds.h"
#include "platform/codecs/CodecRegistry.h"
#include "platform/codecs/Mpeg2PsEncoder.h"
#include "platform/codecs/TimeBase.h"

namespace vokt::codecs
{

namespace
{

constexpr uint32_t FCC(const char (&s)[5])
{
    return MakeFourCC(s[0], s[1], s[2], s[3]);
}

// Frame rate for the encoder from the time per frame, as a fraction with a small denominator (MPEG-4
// refuses denominators above 65535): 333667 becomes 30000/1001.
AVRational RateFromFrameTime(REFERENCE_TIME t)
{
    if (t <= 0)
        return {25, 1};
    return av_d2q(1e7 / double(t), 65535);
}

} // namespace

const std::vector<CompressorInfo> &Compressors()
{
    static const std::vector<CompressorInfo> table = {
        {CLSID_MjpegCompressor, "Motion JPEG Compressor", "mjpeg", FCC("MJPG"), AV_PIX_FMT_YUVJ422P, 0, AV_PIX_FMT_NONE,
         false, 3, "", false},
        {CLSID_Mpeg4Compressor, "MPEG-4 Part 2 Compressor", "mpeg4", FCC("FMP4"), AV_PIX_FMT_YUV420P, 0,
         AV_PIX_FMT_NONE, true, 3, "", false},
        {CLSID_X264Compressor, "H.264 Compressor (x264)", "libx264", FCC("H264"), AV_PIX_FMT_YUV420P, 0,
         AV_PIX_FMT_NONE, true, 0, "preset=veryfast:crf=20", false},
        {CLSID_HuffyuvCompressor, "HuffYUV Lossless Compressor", "huffyuv", FCC("HFYU"), AV_PIX_FMT_YUV422P, 0,
         AV_PIX_FMT_NONE, false, 0, "", true},
        {CLSID_Ffv1Compressor, "FFV1 Lossless Compressor", "ffv1", FCC("FFV1"), AV_PIX_FMT_YUV420P, 0, AV_PIX_FMT_NONE,
         false, 0, "slices=4", true},
        {CLSID_UtVideoCompressor, "Ut Video Compressor", "utvideo", FCC("ULRG"), AV_PIX_FMT_GBRP, FCC("ULRA"),
         AV_PIX_FMT_GBRAP, false, 0, "", true},
    };
    return table;
}

CVideoCompressorFilter::CVideoCompressorFilter(const CompressorInfo &info)
    : CCodecFilter(info.friendlyName, info.clsid, "Input", "Output"), m_info(info)
{
}

bool CVideoCompressorFilter::AlphaInput() const
{
    return m_info.alphaFourcc != 0 && m_pInput->CurrentMediaType().subtype == MEDIASUBTYPE_ARGB32;
}

HRESULT CVideoCompressorFilter::CheckInputType(const CMediaType *mt)
{
    PictureLayout l;
    if (mt->majortype != MEDIATYPE_Video || !PictureLayoutFromMediaType(*mt, &l))
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (mt->formattype != FORMAT_VideoInfo && mt->formattype != FORMAT_VideoInfo2)
        return VFW_E_TYPE_NOT_ACCEPTED;
    // Most encoders want even sizes.
    if (l.width < 16 || l.height < 16 || (l.width & 1) || (l.height & 1))
        return VFW_E_TYPE_NOT_ACCEPTED;
    // Pictures with an alpha channel only go to a compressor that keeps it: an overlay that lost its
    // transparency would hide the video it is laid over.
    if (mt->subtype == MEDIASUBTYPE_ARGB32 && m_info.alphaFourcc == 0)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CVideoCompressorFilter::OnInputTypeSet(const CMediaType *mt)
{
    if (!PictureLayoutFromMediaType(*mt, &m_inLayout) || !VideoDescFromMediaType(*mt, &m_inDesc))
        return VFW_E_TYPE_NOT_ACCEPTED;
    // Codecs with a private header (HuffYUV, FFV1, Ut Video) carry it after the bitmap header, as the AVI
    // stream format keeps it: open the encoder once to learn it. The others are not opened before they
    // stream: an open and close of x264 frees blocks so large that the allocator then serves the real
    // open's frames from its heap instead of fresh mappings, where they get no huge pages and the encoding
    // takes a page fault for every 4 KiB it first touches.
    m_extradata.clear();
    if (!m_info.privateHeader)
        return S_OK;
    CEncoderCore probe;
    if (FAILED(probe.Open(MakeSetup())))
        return VFW_E_TYPE_NOT_ACCEPTED;
    AVCodecContext *c = probe.Context();
    if (c->extradata_size > 0)
        m_extradata.assign(c->extradata, c->extradata + c->extradata_size);
    return S_OK;
}

void CVideoCompressorFilter::OutputSize(int *w, int *h) const
{
    *w = m_inDesc.width;
    *h = m_inDesc.height;
}

CMediaType CVideoCompressorFilter::MakeOutputType() const
{
    int w = 0, h = 0;
    OutputSize(&w, &h);
    uint32_t fourcc = AlphaInput() ? m_info.alphaFourcc : m_info.fourcc;
    CMediaType mt(MEDIATYPE_Video);
    mt.subtype = FourCCGuid(fourcc);
    mt.SetVariableSize();
    mt.bTemporalCompression = m_info.temporal ? TRUE : FALSE;
    VIDEOINFOHEADER v;
    v.rcSource = RECT{0, 0, w, h};
    v.rcTarget = v.rcSource;
    v.AvgTimePerFrame = m_inDesc.avgTimePerFrame;
    v.bmiHeader.biWidth = w;
    v.bmiHeader.biHeight = h;
    v.bmiHeader.biBitCount = AlphaInput() ? 32 : 24;
    v.bmiHeader.biCompression = fourcc;
    v.bmiHeader.biSizeImage = DWORD(w) * DWORD(h) * (AlphaInput() ? 4 : 3);
    v.bmiHeader.biSize = kBitmapInfoHeaderSize + DWORD(m_extradata.size());
    std::vector<uint8_t> block(kVideoInfoHeaderSize + m_extradata.size());
    WriteVideoInfoHeader(v, block.data());
    std::copy(m_extradata.begin(), m_extradata.end(), block.begin() + kVideoInfoHeaderSize);
    mt.formattype = FORMAT_VideoInfo;
    mt.SetFormat(block.data(), ULONG(block.size()));
    return mt;
}

HRESULT CVideoCompressorFilter::GetOutputType(int position, CMediaType *mt)
{
    if (position > 0)
        return VFW_S_NO_MORE_ITEMS;
    *mt = MakeOutputType();
    return S_OK;
}

HRESULT CVideoCompressorFilter::CheckOutputType(const CMediaType *, const CMediaType *out)
{
    CMediaType mine = MakeOutputType();
    if (out->majortype != mine.majortype || out->subtype != mine.subtype)
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (out->formattype != FORMAT_VideoInfo)
        return VFW_E_TYPE_NOT_ACCEPTED;
    BITMAPINFOHEADER a, b;
    if (!GetBitmapInfoHeader(*out, a) || !GetBitmapInfoHeader(mine, b))
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (a.biWidth != b.biWidth || std::abs(a.biHeight) != std::abs(b.biHeight))
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CVideoCompressorFilter::DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *prop)
{
    int w = 0, h = 0;
    OutputSize(&w, &h);
    ALLOCATOR_PROPERTIES want = *prop, actual;
    want.cBuffers = std::max<long>(want.cBuffers, 4);
    // A compressed frame is never larger than the picture with generous headroom.
    want.cbBuffer = std::max<long>(want.cbBuffer, long(w) * h * 4 + 65536);
    if (want.cbAlign <= 0)
        want.cbAlign = 1;
    HRESULT hr = alloc->SetProperties(&want, &actual);
    if (FAILED(hr))
        return hr;
    m_maxOutput = actual.cbBuffer;
    return actual.cbBuffer >= want.cbBuffer ? S_OK : E_FAIL;
}

EncoderSetup CVideoCompressorFilter::MakeSetup() const
{
    EncoderSetup s;
    s.encoder = m_info.encoder;
    OutputSize(&s.width, &s.height);
    s.pixelFormat = AlphaInput() ? m_info.alphaPixelFormat : m_info.pixelFormat;
    s.frameRate = RateFromFrameTime(m_inDesc.avgTimePerFrame);
    s.qscale = m_info.qscale;
    s.threads = m_threads;
    // Frames leave in the order they came: AVI keeps no separate presentation order.
    s.maxBFrames = 0;
    if (m_info.temporal)
        s.gopSize = 250;
    for (const QString &kv : QString(m_info.options).split(':', Qt::SkipEmptyParts)) {
        int eq = kv.indexOf('=');
        if (eq > 0)
            s.options.emplace_back(kv.left(eq).toStdString(), kv.mid(eq + 1).toStdString());
    }
    return s;
}

HRESULT CVideoCompressorFilter::StartStreaming()
{
    m_convertWorker.Discard();
    m_worker.Discard();
    m_pictures.Clear();
    m_drained = false;
    HRESULT hr = m_enc.Open(MakeSetup());
    if (FAILED(hr))
        return hr;
    m_frame = m_enc.AllocFrame();
    return m_frame ? S_OK : E_OUTOFMEMORY;
}

HRESULT CVideoCompressorFilter::StopStreaming()
{
    m_convertWorker.Stop();
    m_worker.Stop();
    m_pictures.Clear();
    m_enc.Close();
    m_frame.reset();
    m_drained = false;
    return S_OK;
}

void CVideoCompressorFilter::OnFlush()
{
    // An encoder cannot be flushed: it starts again, so the next frame is a key frame.
    m_convertWorker.Discard();
    m_worker.Discard();
    if (m_enc.IsOpen())
        StartStreaming();
}

HRESULT CVideoCompressorFilter::DeliverPacket(const EncodedPacket &p)
{
    OutputStamp st;
    st.hasTime = p.hasTime;
    st.start = p.start;
    st.stop = p.stop;
    st.sync = p.key;
    return DeliverOutput(st, [&](BYTE *buf, long size) -> long {
        if (long(p.size) > size)
            return -1;
        std::copy_n(p.data, p.size, buf);
        return long(p.size);
    });
}

HRESULT CVideoCompressorFilter::ProcessSample(IMediaSample *in)
{
    // Another run of the graph after the end of the stream: the drained encoder starts again.
    if (m_drained) {
        HRESULT hr = StartStreaming();
        if (FAILED(hr))
            return hr;
    }
    if (!m_enc.IsOpen() || !m_frame)
        return E_UNEXPECTED;
    BYTE *src = nullptr;
    in->GetPointer(&src);
    if (in->GetActualDataLength() < long(PictureSize(m_inLayout)))
        return S_OK;
    // One worker converts and another encodes while this thread goes back for the next picture; the
    // sample stays held until then. Even for standard-definition pictures this pays: done here, the
    // decoding upstream waits for every slice of the encoding. Each picture gets a buffer of its own
    // (the encoder may hold one).
    ComPtr<IMediaSample> held(in);
    const PictureLayout layout = m_inLayout;
    REFERENCE_TIME s = 0, e = 0;
    bool timed = SUCCEEDED(in->GetTime(&s, &e));
    return m_convertWorker.Post([this, held, layout, timed, s] {
        // Into the encoder's format (and size, for the DV encoder), or the decoded picture as it is.
        HRESULT hr = S_OK;
        std::shared_ptr<AVFrame> frame =
            m_pictures.ForEncoder(m_enc, m_convert, held.Get(), layout, m_takesSourceAsIs, &hr);
        if (!frame)
            return hr;
        auto encode = [this, frame, timed, s] {
            if (m_segmentPlan)
                m_enc.SetSegmentMask(timed ? m_segmentPlan->Find(m_segmentPlan->FrameOf(s)) : nullptr);
            return m_enc.Encode(frame.get(), timed, s, [this](const EncodedPacket &p) { return DeliverPacket(p); });
        };
        return m_worker.Post(encode);
    });
}

HRESULT CVideoCompressorFilter::ProcessEndOfStream()
{
    if (!m_enc.IsOpen() || m_drained)
        return S_OK;
    HRESULT hr = m_convertWorker.Finish();
    if (SUCCEEDED(hr))
        hr = m_worker.Finish();
    if (FAILED(hr)) {
        // The last pictures failed after their Receive had returned: the stream is not whole.
        if (!IsStopped())
            NotifyEvent(EC_ERRORABORT, hr, 0);
        StartStreaming();
        return hr;
    }
    hr = m_enc.Drain([this](const EncodedPacket &p) { return DeliverPacket(p); });
    // Opened again only if another run brings pictures: a job's graph stops here, and an open of x264
    // at 1080 lines takes tens of milliseconds and starts its threads for nothing.
    m_drained = true;
    return hr;
}

// ---- DV encoder ------------------------------------------------------------------------------------

CDVEncoderFilter::CDVEncoderFilter()
    : CVideoCompressorFilter(CompressorInfo{CLSID_DVVideoEnc, "DV Video Encoder", "dvvideo",
                                            MakeFourCC('d', 'v', 's', 'd'), AV_PIX_FMT_YUV420P, 0, AV_PIX_FMT_NONE,
                                            false, 0, "", false})
{
    m_takesSourceAsIs = true;
}

bool CDVEncoderFilter::Pal() const
{
    if (m_videoFormat == DVENCODERVIDEOFORMAT_PAL)
        return true;
    if (m_videoFormat == DVENCODERVIDEOFORMAT_NTSC)
        return false;
    return m_inDesc.height == 576 || m_inDesc.height == 288;
}

void CDVEncoderFilter::OutputSize(int *w, int *h) const
{
    *w = 720;
    *h = Pal() ? 576 : 480;
}

EncoderSetup CDVEncoderFilter::MakeSetup() const
{
    EncoderSetup s;
    s.encoder = "dvvideo";
    OutputSize(&s.width, &s.height);
    // 625/50 DV25 samples chroma 4:2:0, 525/60 4:1:1.
    s.pixelFormat = Pal() ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV411P;
    s.frameRate = Pal() ? AVRational{25, 1} : AVRational{30000, 1001};
    s.threads = m_threads;
    s.segmentGate = m_segmentPlan != nullptr;
    return s;
}

CMediaType CDVEncoderFilter::MakeOutputType() const
{
    int w = 0, h = 0;
    OutputSize(&w, &h);
    const DWORD frameBytes = Pal() ? 144000 : 120000;
    CMediaType mt(MEDIATYPE_Video);
    mt.subtype = MEDIASUBTYPE_dvsd;
    mt.SetSampleSize(frameBytes);
    mt.bTemporalCompression = FALSE;
    VIDEOINFOHEADER v;
    v.rcSource = RECT{0, 0, w, h};
    v.rcTarget = v.rcSource;
    v.AvgTimePerFrame = Pal() ? 400000 : 333667;
    v.dwBitRate = frameBytes * 8 * (Pal() ? 25 : 30);
    v.bmiHeader.biWidth = w;
    v.bmiHeader.biHeight = h;
    v.bmiHeader.biBitCount = 24;
    v.bmiHeader.biCompression = MakeFourCC('d', 'v', 's', 'd');
    v.bmiHeader.biSizeImage = frameBytes;
    SetVideoInfoFormat(mt, v);
    return mt;
}

HRESULT CDVEncoderFilter::get_IFormatResolution(int *videoFormat, int *dvFormat, int *resolution, BYTE, DVINFO *)
{
    if (!videoFormat || !dvFormat || !resolution)
        return E_POINTER;
    *videoFormat = Pal() ? DVENCODERVIDEOFORMAT_PAL : DVENCODERVIDEOFORMAT_NTSC;
    *dvFormat = DVENCODERFORMAT_DVSD;
    *resolution = m_resolution;
    return S_OK;
}

HRESULT CDVEncoderFilter::put_IFormatResolution(int videoFormat, int dvFormat, int resolution, BYTE, DVINFO *)
{
    if (videoFormat != DVENCODERVIDEOFORMAT_NTSC && videoFormat != DVENCODERVIDEOFORMAT_PAL)
        return E_INVALIDARG;
    if (dvFormat != DVENCODERFORMAT_DVSD)
        return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    m_videoFormat = videoFormat;
    // Only full-size frames are made; the value is kept for the caller to read back.
    m_resolution = resolution;
    return S_OK;
}

HRESULT CreateCompressor(REFCLSID clsid, ComPtr<IBaseFilter> *out)
{
    for (const auto &c : Compressors())
        if (c.clsid == clsid) {
            *out = ComPtr<IBaseFilter>(new CVideoCompressorFilter(c));
            return S_OK;
        }
    return REGDB_E_CLASSNOTREG;
}

HRESULT CreateDvEncoder(ComPtr<IBaseFilter> *out)
{
    *out = ComPtr<IBaseFilter>(new CDVEncoderFilter());
    return S_OK;
}

void AppendEncoderEntries(std::vector<FilterCatalogueEntry> &e)
{
    std::vector<std::pair<GUID, GUID>> video;
    for (const GUID &s : {MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB32, MEDIASUBTYPE_ARGB32, MEDIASUBTYPE_YUY2,
                          MEDIASUBTYPE_UYVY, MEDIASUBTYPE_NV12, MEDIASUBTYPE_YV12, MEDIASUBTYPE_I420})
        video.emplace_back(MEDIATYPE_Video, s);
    for (const auto &c : Compressors()) {
        // An FFmpeg build without the encoder has no such compressor installed.
        if (!HasEncoder(c.encoder))
            continue;
        FilterCatalogueEntry x;
        x.clsid = c.clsid;
        x.friendlyName = c.friendlyName;
        x.category = FilterCategory::VideoCompressor;
        x.merit = MERIT_DO_NOT_USE;
        x.inputTypes = video;
        CLSID id = c.clsid;
        x.factory = [id](ComPtr<IBaseFilter> *o) { return CreateCompressor(id, o); };
        e.push_back(std::move(x));
    }
    FilterCatalogueEntry dv;
    dv.clsid = CLSID_DVVideoEnc;
    dv.friendlyName = "DV Video Encoder";
    dv.category = FilterCategory::VideoCompressor;
    dv.merit = MERIT_DO_NOT_USE;
    dv.inputTypes = video;
    dv.factory = [](ComPtr<IBaseFilter> *o) { return CreateDvEncoder(o); };
    e.push_back(std::move(dv));

    FilterCatalogueEntry ps;
    ps.clsid = CLSID_Mpeg2Encoder;
    ps.friendlyName = "MPEG-2 Encoder";
    ps.category = FilterCategory::Other;
    ps.merit = MERIT_DO_NOT_USE;
    ps.inputTypes = video;
    ps.inputTypes.emplace_back(MEDIATYPE_Audio, MEDIASUBTYPE_PCM);
    ps.factory = [](ComPtr<IBaseFilter> *o) { return CreateMpeg2PsEncoder(o); };
    e.push_back(std::move(ps));
}

} // namespace vokt::codecs
