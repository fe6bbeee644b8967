#include "dv/DVBurnInGraph.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "dv/AviDemultiplexor.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "foundation/LocaleIds.h"
#include "foundation/PinHelpers.h"
#include "foundation/TimeShift.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/CodecInterfaces.h"
#include "platform/codecs/FfmpegUtil.h"
#include "platform/codecs/SourcePicture.h"
#include "platform/codecs/VideoCompressorFilter.h"
#include "platform/codecs/VideoDecoderFilter.h"
#include "platform/dv/DvFilters.h"

namespace {

constexpr int64_t kFileTimeEpochOffsetMs = 11644473600000LL;

// Default positions (x percent from the left, y percent from the bottom) by position pair.
constexpr std::array<std::pair<int, int>, CDVBurnInGraph::kItemSlots> kDefaultPositions{{
    {5, 20}, {5, 15}, {5, 10}, {28, 10}, {35, 20}, {35, 15}, {55, 20}, {55, 15}, {55, 10},
    {67, 20}, {67, 15}, {0, 0}, {67, 10}, {79, 20}, {79, 15}, {0, 0}, {5, 90}, {10, 10}}};

HRESULT LastErrorOrResult()
{
    const DWORD e = GetLastError();
    return HRESULT(e) <= 0 ? HRESULT(e) : HRESULT_FROM_WIN32(e);
}

} // namespace

DVCodecThreads SplitDVCodecThreads(int processors)
{
    DVCodecThreads t;
    t.encoder = std::max(1, processors);
    t.decoder = std::max(1, processors / 3);
    return t;
}

CDVBurnInGraph::CDVBurnInGraph()
{
    m_runFailText = QStringLiteral("Could not run filter graph");
    m_stopFailText = QStringLiteral("Could not stop graph");
    for (size_t i = 0; i < kDefaultPositions.size(); ++i) {
        m_posX[i] = kDefaultPositions[i].first;
        m_posY[i] = kDefaultPositions[i].second;
    }
    // Every item from the timecode to the audio, except the frame counter.
    for (int bit : {0, 1, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15}) m_itemOn[size_t(bit)] = 1;
}

CDVBurnInGraph::~CDVBurnInGraph()
{
    Teardown();
    for (auto* g : {&m_metaGrabber, &m_metaLayer, &m_aviOut})
        if (*g) (*g)->SetCallback(nullptr);
    ReleaseDrawingObjects();
    m_out.Discard(); // no-op after a commit
    m_metaBuffer.Clear();
}

// ---- setters ------------------------------------------------------------------------------------

DWORD CDVBurnInGraph::SetLogoImage(uint32_t packedPosition, const QString& path, bool on, int32_t height,
                                   int32_t transparency)
{
    m_logo.reset();
    m_scaledLogo.reset();
    if (path.isEmpty() || !on) return 0;
    m_logo = LoadOverlayImage(path);
    if (!m_logo) return GetLastError();
    m_posX[kLogo] = int((packedPosition >> 8) & 0xFF);
    m_posY[kLogo] = int(packedPosition & 0xFF);
    m_logoHeight = height;
    m_logoTransparency = transparency;
    return 0;
}

void CDVBurnInGraph::SetSceneDisplay(int32_t mode, int32_t duration, int32_t durationInFrames)
{
    m_sceneMode = std::min(mode, 1);
    m_displayDuration = std::min(duration, 999);
    m_durationInFrames = std::min(durationInFrames, 1);
}

void CDVBurnInGraph::SetTextLevels(int32_t textPercent, int32_t transparencyPercent, int32_t backgroundPercent, bool box)
{
    m_textLevel = std::min(textPercent * 235 / 100, 235);
    m_backgroundLevel = std::min(backgroundPercent * 235 / 100, 235);
    m_transparency = transparencyPercent;
    m_box = box;
}

void CDVBurnInGraph::SetFieldLayout(const std::array<uint8_t, 32>& positions, int32_t preset, bool narrowWide)
{
    for (int i = 0; i < 16; ++i) {
        m_posX[size_t(i)] = positions[size_t(2 * i)];
        m_posY[size_t(i)] = positions[size_t(2 * i + 1)];
    }
    m_freeLayout = preset == 0;
    m_blockPercent = preset == 0 ? 0 : (preset == 1 ? 80 : 90);
    m_narrowWide = narrowWide;
}

void CDVBurnInGraph::SetFieldMask(uint16_t mask, bool frameNumberDisplay)
{
    for (int bit = 0; bit < 16; ++bit) m_itemOn[size_t(bit)] = (mask >> bit) & 1;
    m_itemOn[3] = m_itemOn[11] = 0; // no items there
    m_frameNumberDisplay = frameNumberDisplay;
}

void CDVBurnInGraph::SetCustomText(uint32_t packedPosition, const QString& text, bool on)
{
    m_posX[kCustomText] = int((packedPosition >> 8) & 0xFF);
    m_posY[kCustomText] = int(packedPosition & 0xFF);
    m_customText = text;
    m_customTextOn = on && !text.isEmpty();
}

void CDVBurnInGraph::SetFont(const QString& face, int32_t size, uint32_t style)
{
    m_fontFace = face;
    m_fontSize = size;
    m_fontStyle = style;
}

void CDVBurnInGraph::SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours,
                                  int32_t minutes, int32_t seconds)
{
    m_timeShiftOn = KeepTimeShift(m_timeShift, on, years, months, days, hours, minutes, seconds);
}

void CDVBurnInGraph::SetLocale(LCID lcid)
{
    m_formatter.SetLocale(lcid);
    m_rtl = IsRightToLeftLocale(lcid);
}

void CDVBurnInGraph::SetDateFormat(const QString& templ)
{
    m_customDate = templ;
    m_customDateOn = true;
}

void CDVBurnInGraph::SetTimeFormat(const QString& templ)
{
    m_customTime = templ;
    m_customTimeOn = true;
}

// ---- building -----------------------------------------------------------------------------------

namespace {

// The layer reads and changes only its band's rows: the decoder may leave the other rows of the picture
// to be made by the encoder behind it straight from the decoded picture, when the encoder can.
class CBandLayerGrabber final : public CSampleGrabber, public vokt::codecs::IPendingRowsInput {
public:
    using CSampleGrabber::CSampleGrabber;
    bool TakesPendingRows() override { return vokt::codecs::DownstreamTakesPendingRows(OutputPin()); }
};

} // namespace

HRESULT CDVBurnInGraph::AddGrabber(const QString& name, const GUID& major, const GUID& subtype,
                                   HRESULT (CDVBurnInGraph::*callback)(IMediaSample*, REFERENCE_TIME),
                                   ComPtr<IBaseFilter>* filter,
                                   ComPtr<IVoktGrabberSample>* face, CMediaType* accepted, bool drawsBand)
{
    HRESULT hr = S_OK;
    CSampleGrabber* g = drawsBand ? new (std::nothrow) CBandLayerGrabber(&hr) : new (std::nothrow) CSampleGrabber(&hr);
    if (!g || FAILED(hr)) {
        delete g;
        return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create Meta filter"));
    }
    ComPtr<IBaseFilter> hold(g);
    hr = m_graph->AddFilter(g, name);
    if (FAILED(hr)) return hr;
    *face = hold.As<IVoktGrabberSample>();
    *accepted = CMediaType(major);
    accepted->subtype = subtype;
    (*face)->SetAcceptedMediaType(accepted);
    (*face)->SetCallback([this, callback](IMediaSample* s, REFERENCE_TIME* start, REFERENCE_TIME*, BOOL) {
        return (this->*callback)(s, *start);
    });
    *filter = hold;
    return S_OK;
}

HRESULT CDVBurnInGraph::AddFrameSource(const QString& input, ComPtr<IBaseFilter>* source)
{
    auto* demux = new (std::nothrow) AVIDemultiplexor();
    if (!demux) return Fail(E_FAIL, QStringLiteral("Could not create the AVI reader"));
    *source = ComPtr<IBaseFilter>(demux);
    int32_t reason = 0;
    demux->OpenFile(input, &reason);
    if (reason != 0) return Fail(E_FAIL, demux->OpenErrorText(reason));
    const HRESULT hr = m_graph->AddFilter(demux, QStringLiteral("AVI Demux"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add AVI demux"));
    return S_OK;
}

void CDVBurnInGraph::ReadSourceFileTime()
{
    if (m_metaSourceKind == 2) return;
    if (m_metaSourceKind == 7 || m_metaSourceKind == 8) {
        const QFileInfo info(m_inputPath);
        const QDateTime t = m_metaSourceKind == 7 ? info.birthTime() : info.lastModified();
        if (info.exists() && t.isValid()) {
            m_fileTime = (t.toMSecsSinceEpoch() + kFileTimeEpochOffsetMs) * 10000;
            return;
        }
    }
    m_metaSourceKind = 1; // no metadata available
}

HRESULT CDVBurnInGraph::Build(const QString& output, const QString& input, CDVFile* file)
{
    m_inputPath = input;
    m_nameParts.SetPath(input);
    m_inPlace = output.isEmpty();
    // In place, the burned copy is written beside the input and replaces it only when it is complete, so
    // a failed or cancelled job leaves the input as it was.
    m_outputPath = m_inPlace ? InPlaceTemporaryPath(input) : output;
    if (!file) return Fail(E_POINTER, QStringLiteral("Could not read file - "));
    // The input itself as the output would be truncated before it is read.
    if (!m_inPlace && IsSameFile(input, output))
        return Fail(E_INVALIDARG, QStringLiteral("Could not create output file - the output file is the input file"));
    HRESULT hr = CreateGraph();
    if (FAILED(hr)) return hr;
    m_eventSink = m_graph.As<IMediaEventSink>();
    if (!m_eventSink) return Fail(E_NOINTERFACE, QStringLiteral("Could not create the Event Sink object"));

    // The file model's handle (the output callback reads the frames through it).
    m_file = file;
    m_input = file->m_file;
    if (!m_input) {
        file->Open(input, false);
        m_input = file->m_file;
    }
    if (!m_input) return Fail(E_FAIL, QStringLiteral("Could not read file - ") + GetLastErrorText(GetLastError()));

    // Source.
    ComPtr<IBaseFilter> source;
    hr = AddFrameSource(input, &source);
    if (FAILED(hr)) return hr;

    // Metadata grabber; a type-2 file refuses the interleaved type and gives its video type instead.
    ComPtr<IBaseFilter> grabber, layer, out, decoder;
    hr = AddGrabber(QStringLiteral("DV Meta Grabber"), MEDIATYPE_Interleaved, MEDIASUBTYPE_dvsd,
                    &CDVBurnInGraph::OnMetaGrab, &grabber, &m_metaGrabber, &m_grabType);
    if (FAILED(hr)) return m_errorText.isEmpty() ? Fail(hr, QStringLiteral("Could not add Meta grabber")) : hr;
    const QString connectText = QStringLiteral("Could not connect AVI splitter to Meta grabber");
    if (FAILED(ConnectFilters(m_graph.Get(), source.Get(), grabber.Get()))) {
        m_grabType.majortype = MEDIATYPE_Video;
        m_metaGrabber->SetAcceptedMediaType(&m_grabType);
        hr = ConnectFilters(m_graph.Get(), source.Get(), grabber.Get());
        if (FAILED(hr)) return Fail(hr, connectText);
        hr = AddStockFilter(CLSID_DVVideoCodec, QStringLiteral("DV Decoder"), &decoder,
                            QStringLiteral("Could not create DV decoder"), QStringLiteral("Could not add DV decoder"));
        if (FAILED(hr)) return hr;
        hr = ConnectFilters(m_graph.Get(), grabber.Get(), decoder.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV grabber to DV decoder"));
    } else {
        ComPtr<IBaseFilter> splitter;
        hr = AddStockFilter(CLSID_DVSplitter, QStringLiteral("DV Splitter"), &splitter,
                            QStringLiteral("Could not create DV splitter"), QStringLiteral("Could not add DV splitter"));
        if (FAILED(hr)) return hr;
        hr = ConnectFilters(m_graph.Get(), grabber.Get(), splitter.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV grabber to DV splitter"));
        hr = AddStockFilter(CLSID_DVVideoCodec, QStringLiteral("DV Decoder"), &decoder,
                            QStringLiteral("Could not create DV decoder"), QStringLiteral("Could not add DV decoder"));
        if (FAILED(hr)) return hr;
        hr = ConnectFilters(m_graph.Get(), splitter.Get(), decoder.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV splitter to DV decoder"));
    }
    auto ip = decoder.As<IIPDVDec>();
    if (!ip) return Fail(E_NOINTERFACE, QStringLiteral("Could not query IIPDVDec"));
    hr = ip->put_IPDisplay(DVRESOLUTION_FULL);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set DV decoder res"));

    // Metadata layer on the decoded picture.
    hr = AddGrabber(QStringLiteral("DV Meta Layer"), MEDIATYPE_Video, MEDIASUBTYPE_RGB24, &CDVBurnInGraph::OnMetaLayer,
                    &layer, &m_metaLayer, &m_layerType, true);
    if (FAILED(hr)) return m_errorText.isEmpty() ? Fail(hr, QStringLiteral("Could not add Meta Layer")) : hr;
    // Encoding and writing run on the layer's own thread beside reading and decoding.
    if (auto* g = dynamic_cast<CSampleGrabber*>(layer.Get())) g->SetQueuedDelivery(true);
    ReadSourceFileTime();
    hr = ConnectFilters(m_graph.Get(), decoder.Get(), layer.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV decoder to DV meta layer"));
    CMediaType decoded;
    m_metaLayer->GetConnectedMediaType(&decoded);
    BITMAPINFOHEADER bmi;
    const LONG height = GetBitmapInfoHeader(decoded, bmi) ? std::abs(bmi.biHeight) : 480;
    m_is625 = height == 576;

    // Encoder and the output grabber.
    ComPtr<IBaseFilter> encoder;
    hr = AddStockFilter(CLSID_DVVideoEnc, QStringLiteral("DV Encoder"), &encoder,
                        QStringLiteral("Could not create DV encoder"), QStringLiteral("Could not add DV encoder"));
    if (FAILED(hr)) return hr;
    auto enc = encoder.As<IDVEnc>();
    hr = enc ? enc->put_IFormatResolution(m_is625 ? DVENCODERVIDEOFORMAT_PAL : DVENCODERVIDEOFORMAT_NTSC,
                                          DVENCODERFORMAT_DVSD, 1000, FALSE, nullptr)
             : E_NOINTERFACE;
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set DV encoder format"));
    // The encoder, the larger part of the work, has a thread per processor, which take up whatever the
    // decoder leaves idle; the decoder keeps its share.
    const DVCodecThreads threads = SplitDVCodecThreads(vokt::codecs::AvailableProcessors());
    if (auto* d = dynamic_cast<vokt::codecs::CVideoDecoderFilter*>(decoder.Get())) d->SetThreadCount(threads.decoder);
    if (auto* e = dynamic_cast<vokt::codecs::CVideoCompressorFilter*>(encoder.Get())) e->SetThreadCount(threads.encoder);
    hr = ConnectFilters(m_graph.Get(), layer.Get(), encoder.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV layer to DV encoder"));
    hr = AddGrabber(QStringLiteral("DV AVI Out"), MEDIATYPE_Video, MEDIASUBTYPE_dvsd, &CDVBurnInGraph::OnAviOut, &out,
                    &m_aviOut, &m_outType);
    if (FAILED(hr)) return m_errorText.isEmpty() ? Fail(hr, QStringLiteral("Could not add Avi out")) : hr;
    hr = ConnectFilters(m_graph.Get(), encoder.Get(), out.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV enc to Avi out"));
    ComPtr<IBaseFilter> null;
    hr = AddStockFilter(CLSID_NullRenderer, QStringLiteral("Null Renderer"), &null,
                        QStringLiteral("Could not create null renderer"), QStringLiteral("Could not add null renderer"));
    if (FAILED(hr)) return hr;
    hr = ConnectFilters(m_graph.Get(), out.Get(), null.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect AVI out to null renderer"));
    if (auto mf = m_graph.As<IMediaFilter>()) mf->SetSyncSource(nullptr);

    // Files.
    file->BuildFrameIndex();
    m_textSettings.linePeriod = m_is625 ? 0.000064 : 0.000063492;
    m_lastFrameIndex = int32_t(file->m_frameCount - 1);
    m_frameSize = m_copySize = file->m_frameSize;
    // The segments under the texts alone are encoded again, when the library's segments for the format
    // are known and fill the file's frames.
    m_segmentMap.reset();
    m_segmentPlan.reset();
    m_decodePlan.reset();
    m_noSegments.reset();
    if (m_segmentRecoding) {
        auto* e = dynamic_cast<vokt::codecs::CDVEncoderFilter*>(encoder.Get());
        m_segmentMap = vokt::codecs::CDvSegmentMap::For(720, m_is625 ? 576 : 480,
                                                        m_is625 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV411P);
        if (e && m_segmentMap && m_frameSize % 12000 == 0 &&
            uint32_t(m_segmentMap->Items()) == m_frameSize / 12000 * 27) {
            m_segmentPlan = std::make_shared<vokt::codecs::CDvSegmentPlan>(FrameDuration());
            e->SetSegmentPlan(m_segmentPlan);
            m_noSegments = std::make_shared<const std::vector<uint8_t>>(m_segmentMap->EmptyMask());
            // Drawn on the decoded picture, the texts need only their own segments decoded: the layer
            // decodes them into the picture, and the decoder none. (Other drawings decode whole frames.)
            auto* d = dynamic_cast<vokt::codecs::CVideoDecoderFilter*>(decoder.Get());
            if (d && m_drawOnDecoded && !m_logo && !m_box && m_transparency == 0 && m_segmentDecoder.Open()) {
                m_decodePlan = std::make_shared<vokt::codecs::CDvSegmentPlan>(FrameDuration());
                d->SetSegmentPlan(m_decodePlan);
            }
        } else {
            m_segmentMap.reset();
        }
    }
    try {
        // Room for a frame with the chunks before it, which are read and written with it.
        m_frame.assign(m_frameSize + kFrameGapRoom, 0);
    } catch (const std::bad_alloc&) {
        return Fail(E_OUTOFMEMORY, QStringLiteral("Could not read file - ") + GetLastErrorText(ERROR_NOT_ENOUGH_MEMORY));
    }
    if (!m_out.Create(m_outputPath))
        return Fail(E_FAIL, QStringLiteral("Could not create output file - ") +
                                GetLastErrorText(Win32ErrorFromErrno(m_out.Error())));
    m_outPosition = 0;
    hr = m_mediaEvent->SetNotifyWindow(m_notifyWindow, long(m_notifyMessage), 0);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set notify hwnd"));
    if (!m_durationInFrames) m_displayDuration *= m_is625 ? 25 : 30;
    m_nextBreak = 0;
    m_mediaSeeking->GetDuration(&m_duration);
    // The glyphs are rendered here, by the thread that builds the job; the streaming thread only draws them.
    BITMAPINFOHEADER b;
    if (GetBitmapInfoHeader(decoded, b)) PrepareGlyphs(int(std::abs(b.biWidth)), int(std::abs(b.biHeight)));
    m_metaBuffer.Init();
    m_built = true;
    return S_OK;
}

HRESULT CDVBurnInGraph::Start()
{
    if (m_firstFrame > 0) m_metaGrabber->SetNoDelivery(TRUE);
    if (m_firstFrame < 0) m_firstFrame = 0;
    if (m_lastFrame < 0) m_lastFrame = m_lastFrameIndex;
    if (m_segmentPlan) m_segmentPlan->Clear();
    if (m_decodePlan) {
        m_decodePlan->Clear();
        std::lock_guard<std::mutex> hold(m_packetLock);
        m_packets.clear();
    }
    return Run();
}

// ---- grabbing -----------------------------------------------------------------------------------

double CDVBurnInGraph::FrameDuration() const
{
    return m_is625 ? 400000.0 : 10000000.0 * 1001.0 / 30000.0;
}

int64_t CDVBurnInGraph::FrameOfTime(REFERENCE_TIME start) const
{
    return int64_t(std::llround(double(start) / FrameDuration()));
}

HRESULT CDVBurnInGraph::OnMetaGrab(IMediaSample* sample, REFERENCE_TIME start)
{
    LONGLONG n = 0, n1 = 0;
    if (sample->GetMediaTime(&n, &n1) != S_OK) return S_OK;
    // The decoder decodes nothing of the frame: the layer decodes what it draws on, from the bytes kept
    // here, and frames it does not draw on are written as they came.
    const auto keepForLayer = [&](BYTE* data, long length) {
        if (!m_decodePlan) return;
        const int64_t frame = FrameOfTime(start);
        m_decodePlan->Put(frame, m_noSegments);
        vokt::codecs::PacketPtr p = vokt::codecs::MakePacket();
        if (!data || !p || av_new_packet(p.get(), int(length)) < 0) return;
        std::memcpy(p->data, data, size_t(length));
        std::lock_guard<std::mutex> hold(m_packetLock);
        m_packets[frame] = std::move(p);
    };
    if (n == m_firstFrame) {
        if (m_sceneMode && !m_file->m_scanned) m_file->ClearBreakMaps();
        m_metaGrabber->SetNoDelivery(FALSE);
    } else if (n == m_lastFrame + 1) {
        m_metaGrabber->SetNoDelivery(TRUE);
    }
    if (n < m_firstFrame || n > m_lastFrame) {
        keepForLayer(nullptr, 0);
        return S_OK;
    }

    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const long length = std::clamp<long>(sample->GetActualDataLength(), 0, sample->GetSize());
    uint8_t show = 1;
    if (m_sceneMode) {
        if (m_file->m_scanned) {
            if (n == m_nextBreak) {
                m_sceneStart = n;
                int64_t next = 0;
                if (!m_file->FindNextBreak(n, next) || next == m_lastFrameIndex) next = 0;
                m_nextBreak = next;
            }
        } else {
            int32_t sceneFlag = 0;
            // The file model reads a whole frame: a shorter sample gives it no bytes.
            m_file->LoadPacksFromFrame(n, length >= long(m_file->m_frameSize) ? data : nullptr, sceneFlag);
            if (n == m_firstFrame) sceneFlag = 1;
            if (n == m_lastFrameIndex) {
                m_file->m_scanned = true;
                m_file->BuildBreakMaps();
            }
            if (sceneFlag) m_sceneStart = n;
        }
        show = n < m_sceneStart + m_displayDuration ? 1 : 0;
    }
    m_metaBuffer.AddFrameBytes(std::span<const uint8_t>(data, size_t(length)), n, show);
    keepForLayer(show ? data : nullptr, length);
    return S_OK;
}

vokt::codecs::PacketPtr CDVBurnInGraph::TakeFramePacket(int64_t frame)
{
    std::lock_guard<std::mutex> hold(m_packetLock);
    vokt::codecs::PacketPtr p;
    if (auto it = m_packets.find(frame); it != m_packets.end()) p = std::move(it->second);
    // Frames before it never reach the layer now.
    m_packets.erase(m_packets.begin(), m_packets.upper_bound(frame));
    return p;
}

// ---- output -------------------------------------------------------------------------------------

void CDVBurnInGraph::ReportWriteFailure()
{
    // One report: the owner stops the job at the first, and the output is not written on.
    if (m_writeFailed) return;
    m_writeFailed = true;
    if (m_eventSink) m_eventSink->Notify(EC_ERRORABORT, LastErrorOrResult(), 0);
}

bool CDVBurnInGraph::WriteOut(const void* data, DWORD count)
{
    if (m_writeFailed) return false;
    // Through the output file, which has the disk start on what is written as the job goes on.
    if (m_out.WriteAt(m_outPosition, data, count)) {
        m_outPosition += count;
        return true;
    }
    SetLastErrorFromErrno(m_out.Error());
    ReportWriteFailure();
    return false;
}

bool CDVBurnInGraph::CopyBytes(int64_t count)
{
    // Through the frame buffer, never more than it holds at once.
    while (count > 0) {
        const DWORD piece = DWORD(std::min<int64_t>(count, m_copySize));
        const DWORD got = ReadFileBytes(m_frame.data(), m_input, piece);
        if (got == 0) return false;
        if (!WriteOut(m_frame.data(), got)) return false;
        count -= got;
        if (got < piece) return false;
    }
    return true;
}

bool CDVBurnInGraph::CopyUpToFrame(int64_t n, uint32_t* sequences)
{
    m_frameAt = 0;
    if (n > m_lastFrameIndex || n >= int64_t(m_file->m_index.size())) return false;
    const int64_t offset = m_file->m_index[size_t(n)];
    // An AVI chunk carries its size before the frame; a movie's sample table holds it instead.
    const bool sizeField = m_file->m_fileType == DVFT_AVI_TYPE1 || m_file->m_fileType == DVFT_AVI_TYPE2;
    const int64_t head = sizeField ? 4 : 0;
    if (offset == CDVFile::kMissingFrame || offset - head < m_copyPosition) return false;
    // The chunks before the frame (its audio, the chunk headers), its size field and the frame in one read,
    // at its place in the file whoever else moves the handle; OnAviOut writes them out in one go.
    const int64_t gap = offset - head - m_copyPosition;
    if (gap + head + m_frameSize <= int64_t(m_frame.size())) {
        const DWORD whole = DWORD(gap + head + m_frameSize);
        if (ReadFileBytesAt(m_frame.data(), m_input, whole, m_copyPosition) == whole &&
            (!sizeField || GetLE32(&m_frame[size_t(gap)]) == m_frameSize)) {
            m_frameAt = size_t(gap + head);
            m_copyPosition += whole;
            *sequences = m_frameSize / 12000;
            return true;
        }
    }
    // Far from the last frame, or not a frame of the file's size: piece by piece.
    if (SeekFile(FILE_BEGIN, m_input, m_copyPosition) != m_copyPosition) return false;
    if (!CopyBytes(offset - head - m_copyPosition)) return false;
    uint32_t size = m_frameSize;
    if (sizeField) {
        uint8_t field[4];
        if (ReadFileBytes(field, m_input, 4) != 4 || !WriteOut(field, 4)) return false;
        size = GetLE32(field);
    }
    if (size != m_frameSize) {
        // Not a frame of the file's size: its bytes go through as they are, piece by piece.
        CopyBytes(size);
        m_copyPosition = SeekFile(FILE_CURRENT, m_input, 0);
        return false;
    }
    const DWORD got = ReadFileBytes(m_frame.data(), m_input, size);
    m_copyPosition = SeekFile(FILE_CURRENT, m_input, 0);
    if (got != size) return false;
    *sequences = size / 12000;
    return true;
}

void CDVBurnInGraph::CopyVideoBlocks(const uint8_t* encoded, long encodedLength, uint32_t sequences,
                                     const std::vector<uint8_t>* segments)
{
    if (segments && segments->size() == size_t(sequences) * 27) {
        // The encoder coded these segments alone; the frame keeps its own bytes in the others.
        for (size_t i = 0; i < segments->size(); ++i) {
            if (!(*segments)[i]) continue;
            const size_t at = vokt::codecs::DvSegmentOffset(int(i));
            if (at + vokt::codecs::kDvSegmentBytes > size_t(encodedLength) ||
                m_frameAt + at + vokt::codecs::kDvSegmentBytes > m_frame.size())
                return;
            std::memcpy(&m_frame[m_frameAt + at], encoded + at, vokt::codecs::kDvSegmentBytes);
        }
        return;
    }
    for (uint32_t s = 0; s < sequences; ++s)
        for (uint32_t g = 0; g < 9; ++g) {
            const size_t at = size_t(s) * 12000 + 560 + 1280 * size_t(g);
            if (at + 1200 > size_t(encodedLength) || m_frameAt + at + 1200 > m_frame.size()) return;
            std::memcpy(&m_frame[m_frameAt + at], encoded + at, 1200);
        }
}

HRESULT CDVBurnInGraph::OnAviOut(IMediaSample* sample, REFERENCE_TIME start)
{
    if (!m_metaBuffer.Enabled()) return S_OK;
    // Taken whatever happens to the frame, so that no mask stays behind.
    const auto segments = m_segmentPlan ? m_segmentPlan->Take(FrameOfTime(start)) : nullptr;
    const auto entry = m_metaBuffer.TakeFrameNumberFor(FrameOfTime(start));
    if (!entry) return S_OK;
    const int64_t n = entry->frameNumber;
    if (n > m_lastFrame) return S_OK;
    BYTE* encoded = nullptr;
    sample->GetPointer(&encoded);
    const long length = std::clamp<long>(sample->GetActualDataLength(), 0, sample->GetSize());
    uint32_t sequences = 0;
    if (!m_writeFailed && CopyUpToFrame(n, &sequences)) {
        if (entry->show && (!encoded || length < long(sequences) * 12000)) {
            // The encoder gave fewer DIF sequences than the frame holds: writing would mix old and new
            // blocks, so the job ends here with nothing more written.
            m_writeFailed = true;
            if (m_eventSink) m_eventSink->Notify(EC_ERRORABORT, E_FAIL, 0);
            return S_OK;
        }
        if (entry->show) {
            CopyVideoBlocks(encoded, length, sequences, segments.get());
            const int64_t all = int64_t(sequences) * 27;
            m_segmentsShown += all;
            m_segmentsRecoded += segments && int64_t(segments->size()) == all
                                     ? std::count(segments->begin(), segments->end(), uint8_t(1))
                                     : all;
        }
        WriteOut(m_frame.data(), DWORD(m_frameAt + size_t(sequences) * 12000));
    }
    if (n == m_lastFrame) {
        if (!m_writeFailed) CopyRemainingData();
        m_reachedEnd = true;
        m_eventSink->Notify(EC_COMPLETE, S_OK, 0);
    }
    return S_OK;
}

void CDVBurnInGraph::CopyRemainingData()
{
    if (!m_input || !m_out.IsOpen() || m_frame.empty()) return;
    if (SeekFile(FILE_BEGIN, m_input, m_copyPosition) != m_copyPosition) return;
    for (;;) {
        const DWORD got = ReadFileBytes(m_frame.data(), m_input, m_copySize);
        if (got == 0) return;
        WriteOut(m_frame.data(), got);
        if (got < m_copySize) return;
    }
}

QString CDVBurnInGraph::InPlaceTemporaryPath(const QString& input)
{
    const QString folder = GetFolderPart(input);
    return (folder.isEmpty() ? QString() : folder + QLatin1Char('/')) + QLatin1Char('.') + GetFileNamePart(input) +
           QStringLiteral(".burn-in");
}

bool CDVBurnInGraph::FinishOutput(long code, HRESULT stopResult)
{
    bool complete = m_built && code == EC_COMPLETE && SUCCEEDED(stopResult) && !m_writeFailed;
    // A stream that ended without its last frame (dropped on the way) still gets the rest of the input;
    // the graph is stopped, so the copy runs here.
    if (complete && !m_reachedEnd) {
        CopyRemainingData();
        complete = !m_writeFailed;
    }
    if (!complete || !m_out.Commit()) {
        m_out.Discard();
        return false;
    }
    if (!m_inPlace) return true;
    // The complete copy takes the input's name, and its permissions, in one step.
    const QByteArray from = QFile::encodeName(m_outputPath), to = QFile::encodeName(m_inputPath);
    struct stat st {};
    if (::stat(to.constData(), &st) == 0) ::chmod(from.constData(), st.st_mode & 07777);
    if (::rename(from.constData(), to.constData()) == 0) return true;
    ::unlink(from.constData());
    return false;
}
