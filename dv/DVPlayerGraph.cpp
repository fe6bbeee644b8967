/*
 * Plays one DV source, a file or a capture device, through a DirectShow graph that splits it into
 * decoded video, sound and a whole-frame stream for the metadata panel. Build creates the graph
 * and the video renderer, lets one source branch connect up to that renderer, then joins the
 * metadata filter to the pin the branch hands back. The branch also settles the frame duration,
 * and the transport methods use it to turn graph times (100 ns units) into frame numbers and back.
 * Seeks aim at the middle of a frame, so a small rounding difference cannot land on its neighbour.
 * Movies carry an extra time shift taken from their first sample, and a live device has no
 * positions at all.
 */
#include "dv/DVPlayerGraph.h"

#include <QFileInfo>
#include <QWidget>
#include <cmath>
#include <thread>

#include "dv/AviDemultiplexor.h"
#include "dv/DVSource.h"
#include "dv/DVVideoMetaTrans.h"
#include "foundation/EvrStill.h"
#include "foundation/FindCaptureDevice.h"
#include "foundation/PinHelpers.h"
#include "platform/CreateObject.h"
#include "platform/capture/CaptureInterfaces.h"
#include "mp4/Mpeg4Demultiplexor.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/CodecInterfaces.h"
#include "platform/dv/DvFilters.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/render/VideoRenderer.h"
#include "platform/FileTimeEpoch.h"

namespace {


bool IsVmr7(int32_t kind) { return IsVmr7Renderer(kind); }

// Milliseconds become 100 ns units (times 10000) before the offset between the Unix and FILETIME
// epochs is added, so the result can stand beside the date a movie file gives.
int64_t FileTimeOf(const QDateTime& t) { return t.toMSecsSinceEpoch() * 10000 + kFileTimeUnixEpoch; }

} // namespace

CDVPlayerGraph::CDVPlayerGraph() { m_rendererKind = 2; }

CDVPlayerGraph::~CDVPlayerGraph()
{
    // The graph is stopped before the members go; m_metaTrans is a plain pointer, so clearing it
    // releases nothing, and the references in the ComPtr members fall away after this body.
    StopForGood();
    m_metaTrans = nullptr;
}

// Records the text and hands the same code back, so a failing step can report and return in one
// statement. Callers pass a failure code of their own where the step at fault gave none.
HRESULT CDVPlayerGraph::Fail(HRESULT hr, const QString& text)
{
    m_errorText = text.left(127);
    return hr;
}

// ---- settings ------------------------------------------------------------------------------------

void CDVPlayerGraph::PassMetaSource()
{
    // Settings may change before Build has made the filter. They stay in the members until then,
    // and Build calls this once the filter exists.
    if (!m_metaTrans) return;
    CDVMetaPanel& p = m_metaTrans->Panel();
    p.m_metaSourceKind = m_metaSourceKind;
    p.m_found = m_metaFound;
    p.m_fileDate = m_metaDate;
    m_metaTrans->SetTimeShift(m_timeShift[0], m_timeShift[1], m_timeShift[2], m_timeShift[3], m_timeShift[4],
                              m_timeShift[5], m_timeShiftOn);
}

// Works out whether the chosen date source can give a date, and which. PassMetaSource must follow
// for the panel to see the result. When nothing is found m_metaDate keeps its earlier value, so it
// means something only together with m_metaFound.
void CDVPlayerGraph::ResolveMetaSource()
{
    m_metaFound = true;
    switch (m_metaSourceKind) {
    // This kind needs no date from the file, so it counts as found and m_metaDate is left alone.
    case 2: break;
    case 3: {
        // Only BuildMovSource fills m_movReader. For other sources the cast gives null, the time
        // becomes 0, and 0 is treated as no date.
        auto* reader = dynamic_cast<Mpeg4Demultiplexor*>(m_movReader.Get());
        const uint64_t t = reader ? reader->GetCreationTime() : 0;
        if (t == 0) m_metaFound = false;
        else m_metaDate = int64_t(t);
        break;
    }
    case 7:
    case 8: {
        const QFileInfo info(m_fileName);
        // Kind 7 takes the creation time and kind 8 the last change. Qt returns an invalid date
        // where the file system keeps no creation time, which the next test turns into not found;
        // so does the empty name of a device source.
        const QDateTime t = m_metaSourceKind == 7 ? info.birthTime() : info.lastModified();
        if (m_fileName.isEmpty() || !info.exists() || !t.isValid()) m_metaFound = false;
        else m_metaDate = FileTimeOf(t);
        break;
    }
    default: m_metaFound = false; break;
    }
}

// ---- building ------------------------------------------------------------------------------------

HRESULT CDVPlayerGraph::AddDecoder(int32_t resolution, ComPtr<IBaseFilter>* decoder)
{
    ComPtr<IBaseFilter> dec;
    HRESULT hr =
        AddNewFilter(CLSID_DVVideoCodec, QStringLiteral("DV Decoder"), QStringLiteral("Could not create DV decoder"),
                     QStringLiteral("Could not add DV decoder"), &dec);
    if (FAILED(hr)) return hr;
    auto ip = dec.As<IIPDVDec>();
    if (!ip) return Fail(E_NOINTERFACE, QStringLiteral("Could not query IIPDVDec"));
    hr = ip->put_IPDisplay(resolution == 1 ? DVRESOLUTION_HALF : DVRESOLUTION_FULL);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set DV decoder res"));
    *decoder = dec;
    return S_OK;
}

// Joins the decoder to m_videoRenderer, which Build has already put in the graph. The decoder's
// input should be connected first, since a DirectShow transform offers output types only once it
// knows its input.
HRESULT CDVPlayerGraph::RenderDecodedVideo(IBaseFilter* decoder, const char* noOutputText)
{
    ComPtr<IPin> out;
    HRESULT hr = FindUnconnectedPin(decoder, PINDIR_OUTPUT, &out);
    if (FAILED(hr)) return Fail(hr, QString::fromUtf8(noOutputText));
    hr = ConnectPinToFilter(m_graph.Get(), out.Get(), m_videoRenderer.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV Decoder to renderer"));
    return S_OK;
}

// Shared tail of the raw and movie branches: source to tee, tee to splitter, splitter to decoder,
// then sound and picture. The order matters because free pins are found by searching for whichever
// is still unconnected. The two text arguments let each branch keep its own wording for the
// failures.
HRESULT CDVPlayerGraph::AddTeeSplitterDecoder(IBaseFilter* source, int32_t resolution, ComPtr<IPin>* metaOut,
                                              const char* connectText, const char* decoderOutputText)
{
    ComPtr<IBaseFilter> tee, splitter, decoder;
    HRESULT hr =
        AddNewFilter(CLSID_InfTee, QStringLiteral("Infinite Pin Tee Filter"),
                     QStringLiteral("Could not create Tee filter"), QStringLiteral("Could not add Tee filter"), &tee);
    if (FAILED(hr)) return hr;
    hr = ConnectFiltersDirect(m_graph.Get(), source, tee.Get());
    if (FAILED(hr)) return Fail(hr, QString::fromUtf8(connectText));
    hr = AddNewFilter(CLSID_DVSplitter, QStringLiteral("DV Splitter"), QStringLiteral("Could not create DV splitter"),
                      QStringLiteral("Could not add DV splitter"), &splitter);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = AddDecoder(resolution, &decoder))) return hr;
    hr = ConnectFiltersDirect(m_graph.Get(), tee.Get(), splitter.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect Tee to DV splitter"));
    hr = ConnectFiltersDirect(m_graph.Get(), splitter.Get(), decoder.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV splitter to DV decoder"));
    // The splitter's video pin is already taken by the decoder here, so the free output that is
    // left can only be sound. Called earlier, the search could pick the video pin and render that
    // instead.
    if (FAILED(hr = RenderSplitterAudio(splitter.Get()))) return hr;
    if (FAILED(hr = RenderDecodedVideo(decoder.Get(), decoderOutputText))) return hr;
    // The infinite tee adds a fresh output each time its last one is connected, so after the
    // splitter has taken the first there is another free one carrying the same whole frames.
    hr = FindUnconnectedPin(tee.Get(), PINDIR_OUTPUT, metaOut);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get meta output"));
    return S_OK;
}

HRESULT CDVPlayerGraph::RenderSplitterAudio(IBaseFilter* splitter)
{
    // The splitter makes an audio output only for audio its format record announces: a file whose first
    // frames carry none plays without sound, as a type-2 file without an audio stream does.
    ComPtr<IPin> audio;
    // A missing pin is a success, while a pin that exists but cannot be rendered fails the whole
    // build.
    if (FAILED(FindUnconnectedPin(splitter, PINDIR_OUTPUT, &audio)) || !audio) return S_OK;
    const HRESULT hr = m_graph->Render(audio.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not render DV Splitter audio output"));
    return S_OK;
}

HRESULT CDVPlayerGraph::BuildRawSource(int32_t resolution, ComPtr<IPin>* metaOut)
{
    HRESULT hr = S_OK;
    auto* raw = new (std::nothrow) CDVRawSource(&hr);
    if (!raw) return Fail(E_FAIL, QStringLiteral("Could not create the Raw DV reader"));
    // The smart pointer takes hold before the constructor's result is checked, so the early
    // returns below release the reader.
    ComPtr<IBaseFilter> reader(raw);
    if (FAILED(hr)) return Fail(E_FAIL, QStringLiteral("Could not create the Raw DV reader"));
    if (!raw->Pin()->OpenFile(m_fileName)) return Fail(E_FAIL, QStringLiteral("Could not load Raw DV file"));
    // The duration is known only after OpenFile has read the file. Build derives the half frame
    // and the 625-line flag from it.
    m_frameDuration = raw->Pin()->FrameDuration();
    hr = m_graph->AddFilter(reader.Get(), QStringLiteral("Raw DV Reader"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Raw DV reader"));
    return AddTeeSplitterDecoder(reader.Get(), resolution, metaOut, "Could not connect from Raw DV reader",
                                 "Could not connect DV Decoder to renderer");
}

// Needs no tee, because the demultiplexor itself offers a further output for the metadata. The
// major type of its first free output decides the wiring: plain video goes straight to the decoder
// with sound on a pin of its own, while interleaved DV has to pass through the splitter.
HRESULT CDVPlayerGraph::BuildAviSource(int32_t resolution, ComPtr<IPin>* metaOut)
{
    auto* demux = new (std::nothrow) AVIDemultiplexor();
    if (!demux) return Fail(E_FAIL, QStringLiteral("Could not create the AVI reader"));
    ComPtr<IBaseFilter> hold(demux);
    int32_t reason = 0;
    demux->OpenFile(m_fileName, &reason);
    // Success is judged by the reason code, which starts at 0, and the demultiplexor turns that
    // code into the text shown.
    if (reason != 0) return Fail(E_FAIL, demux->OpenErrorText(reason));
    HRESULT hr = m_graph->AddFilter(hold.Get(), QStringLiteral("AVI Demux"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add AVI demux"));
    ComPtr<IPin> video;
    hr = FindUnconnectedPin(hold.Get(), PINDIR_OUTPUT, &video);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get output pin of AVI Demux"));
    m_frameDuration = REFERENCE_TIME(10000000.0 / demux->FrameRate());
    // The conversion above cuts off the fraction: 30000/1001 frames a second gives 333666.67 and
    // so 333666. Raising it to 333667 matches the value the device branch uses for the same rate;
    // 25 frames a second gives exactly 400000.
    if (m_frameDuration == 333666) m_frameDuration = 333667;
    AM_MEDIA_TYPE* mt = nullptr;
    hr = GetFirstMediaType(&mt, video.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get output type from AVI Demux"));
    // Only the major type is needed later, so it is copied out and the block freed at once, before
    // any of the returns below could leak it.
    const GUID major = mt->majortype;
    DeleteMediaType(mt);
    ComPtr<IBaseFilter> decoder;
    if (FAILED(hr = AddDecoder(resolution, &decoder))) return hr;
    if (major == MEDIATYPE_Video) {
        hr = ConnectPinToFilterDirect(m_graph.Get(), video.Get(), decoder.Get(), nullptr);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect video to DV decoder"));
        ComPtr<IPin> audio;
        // An AVI without a sound stream simply skips this and plays silently.
        if (SUCCEEDED(FindOutputPinByMajorType(hold.Get(), MEDIATYPE_Audio, &audio)) && audio &&
            !IsPinConnected(audio.Get())) {
            hr = m_graph->Render(audio.Get());
            if (FAILED(hr)) {
                // Rendering has already failed here; the header is examined only to choose a more
                // useful message than the general one.
                if (!IsPcmAudioHeaderConsistent(audio.Get()))
                    return Fail(E_FAIL,
                                QStringLiteral("The AVI file has incorrect/inconsistent values in its audio header"));
                return Fail(hr, QStringLiteral("Could not render Avi audio output"));
            }
        }
    } else if (major == MEDIATYPE_Interleaved) {
        ComPtr<IBaseFilter> splitter;
        hr = AddNewFilter(CLSID_DVSplitter, QStringLiteral("DV Splitter"),
                          QStringLiteral("Could not create DV splitter"), QStringLiteral("Could not add DV splitter"),
                          &splitter);
        if (FAILED(hr)) return hr;
        hr = ConnectPinToFilterDirect(m_graph.Get(), video.Get(), splitter.Get(), nullptr);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to DV splitter"));
        hr = ConnectFiltersDirect(m_graph.Get(), splitter.Get(), decoder.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV splitter to DV decoder"));
        if (FAILED(hr = RenderSplitterAudio(splitter.Get()))) return hr;
    } else {
        return Fail(E_FAIL, QStringLiteral("Unrecognised major media type"));
    }
    if (FAILED(hr = RenderDecodedVideo(decoder.Get(), "Could not get DV Decoder output"))) return hr;
    // This search has to come last. The video pin, and the sound pin if there is one, are
    // connected by now, so the output still free is the one for the metadata.
    hr = FindUnconnectedPin(hold.Get(), PINDIR_OUTPUT, metaOut);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get meta output"));
    return S_OK;
}

// Feeds the demultiplexor from the system file reader, then uses the shared tee chain. The frame
// duration comes from the type agreed between decoder and renderer, so it can be read only after
// that chain is complete.
HRESULT CDVPlayerGraph::BuildMovSource(int32_t resolution, ComPtr<IPin>* metaOut)
{
    ComPtr<IBaseFilter> source;
    HRESULT hr = AddNewFilter(CLSID_AsyncReader, m_fileName, QStringLiteral("Could not create the file reader"),
                      QStringLiteral("Could not add the file reader"), &source);
    if (FAILED(hr)) return hr;
    ComPtr<IFileSourceFilter> load = QueryFileSourceFilter(source.Get());
    // The file has to be loaded before the reader is connected, because its output pin describes
    // the loaded file.
    hr = load ? load->Load(m_fileName, nullptr) : E_NOINTERFACE;
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add source filter"));
    auto* demux = new (std::nothrow) Mpeg4Demultiplexor();
    if (!demux) return Fail(E_FAIL, QStringLiteral("Could not create the MOV reader"));
    // Kept as a member because ResolveMetaSource asks this reader for the movie's creation time
    // later.
    m_movReader = ComPtr<IBaseFilter>(demux);
    hr = m_graph->AddFilter(m_movReader.Get(), QStringLiteral("MOV Reader"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add MOV/MP4 reader"));
    hr = ConnectFiltersDirect(m_graph.Get(), source.Get(), m_movReader.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect from file reader"));
    if (CMP4Track* video = demux->VideoTrack()) {
        bool found = false;
        // The first sample may last longer than a frame. Its duration and the sample count are
        // what the position methods use to map graph times to frames; without a video track both
        // stay 0.
        m_movFirstDuration = video->GetTimeTable()->GetSampleDuration(0, &found);
        m_movSampleCount = video->GetSampleTable()->GetSampleCount();
    }
    hr = AddTeeSplitterDecoder(m_movReader.Get(), resolution, metaOut, "Could not connect from MOV/MP4 reader",
                               "Could not get DV decoder output");
    if (FAILED(hr)) return hr;
    ComPtr<IPin> rendererIn;
    hr = GetConnectedInputPin(m_videoRenderer.Get(), &rendererIn);
    CMediaType mt;
    if (SUCCEEDED(hr)) hr = rendererIn->ConnectionMediaType(&mt);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get decoder media type"));
    if (mt.formattype == FORMAT_VideoInfo2) {
        VIDEOINFOHEADER2 v;
        if (ReadVideoInfoHeader2(std::span<const uint8_t>(mt.pbFormat, mt.cbFormat), v))
            m_frameDuration = v.AvgTimePerFrame;
    } else if (mt.formattype == FORMAT_VideoInfo) {
        VIDEOINFOHEADER v;
        if (ReadVideoInfoHeader(std::span<const uint8_t>(mt.pbFormat, mt.cbFormat), v))
            m_frameDuration = v.AvgTimePerFrame;
    } else {
        return Fail(VFW_E_UNSUPPORTED_VIDEO, QStringLiteral("Unsupported video format from DV decoder"));
    }
    // The position code divides by this value, so a zero or negative duration from the format
    // block ends the build.
    if (m_frameDuration <= 0)
        return Fail(VFW_E_UNSUPPORTED_VIDEO, QStringLiteral("Unsupported video format from DV decoder"));
    return S_OK;
}

HRESULT CDVPlayerGraph::BuildDeviceSource(uint64_t deviceId, int32_t resolution, ComPtr<IPin>* metaOut)
{
    // From here on the position and seek methods answer E_NOTIMPL instead of asking the graph.
    m_live = true;
    // The 64-bit id is handed over as its low 32 bits followed by its high 32 bits.
    HRESULT hr = FindCaptureDeviceByID(uint32_t(deviceId), uint32_t(deviceId >> 32), &m_device);
    if (FAILED(hr) || !m_device) return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not find Capture Device"));
    hr = m_graph->AddFilter(m_device.Get(), QStringLiteral("Capture"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Capture Device"));
    ComPtr<IBaseFilter> tee, splitter, decoder;
    hr = AddNewFilter(CLSID_InfTee, QStringLiteral("Infinite Pin Tee Filter"),
                      QStringLiteral("Could not create Tee filter"), QStringLiteral("Could not add Tee filter"), &tee);
    if (FAILED(hr)) return hr;
    ComPtr<ICaptureGraphBuilder2> builder;
    hr = CreateCaptureGraphBuilder(&builder);
    if (SUCCEEDED(hr)) hr = builder->SetFiltergraph(m_graph.Get());
    if (SUCCEEDED(hr))
        hr = builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Interleaved, m_device.Get(), nullptr, tee.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect from Capture Device"));
    // The frame time follows the device's frame size (a 625/50 frame is 144000 bytes).
    ComPtr<IPin> preview;
    CMediaType mt;
    // The type is read from the tee's input, so RenderStream must have succeeded first. If it
    // cannot be read, the member's initial 400000 stays.
    if (SUCCEEDED(GetConnectedInputPin(tee.Get(), &preview)) && SUCCEEDED(preview->ConnectionMediaType(&mt)))
        m_frameDuration = mt.lSampleSize == 144000 ? 400000 : 333667;
    hr = AddNewFilter(CLSID_DVSplitter, QStringLiteral("DV Splitter"), QStringLiteral("Could not create DV splitter"),
                      QStringLiteral("Could not add DV splitter"), &splitter);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = AddDecoder(resolution, &decoder))) return hr;
    hr = ConnectFilters(m_graph.Get(), tee.Get(), splitter.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect Tee to DV splitter"));
    hr = ConnectFilters(m_graph.Get(), splitter.Get(), decoder.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV splitter to DV decoder"));
    if (FAILED(hr = RenderSplitterAudio(splitter.Get()))) return hr;
    if (FAILED(hr = RenderDecodedVideo(decoder.Get(), "Could not get DV Decoder output"))) return hr;
    hr = FindUnconnectedPin(tee.Get(), PINDIR_OUTPUT, metaOut);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get meta output"));
    return S_OK;
}

// Assembles the graph for one source and leaves it ready for the transport methods. A failure
// returns at once with what has been built so far still in place. Some inputs depend on earlier
// steps: the renderer must precede the source branch, and the branch must precede the metadata
// filter.
HRESULT CDVPlayerGraph::Build(const QString& fileName, uint64_t deviceId, DVFileType fileType, int32_t rendererKind,
                              int32_t decoderResolution, int32_t dateOrder, int32_t centuryThreshold,
                              int32_t dropNotation, bool frameNumberDisplay, int32_t panelWidth, int32_t panelHeight)
{
    m_fileName = fileName;
    HRESULT hr = CreateGraph(&m_graph, &m_mediaControl, &m_mediaEvent, &m_mediaSeeking);
    if (FAILED(hr)) return hr;

    m_rendererKind = rendererKind;
    hr = AddVideoRenderer(QStringLiteral("Could not add renderer"),
                          QStringLiteral("Could not initialise video renderer"));
    if (FAILED(hr)) return hr;
    // Taken while the renderer's input is still free, which is how it is found. GetGraphEvent
    // passes this pin on when it drains events.
    FindUnconnectedPin(m_videoRenderer.Get(), PINDIR_INPUT, &m_rendererPin);

    ComPtr<IPin> metaOut;
    if (fileName.isEmpty()) hr = BuildDeviceSource(deviceId, decoderResolution, &metaOut);
    else if (fileType == DVFT_RAW_DV) hr = BuildRawSource(decoderResolution, &metaOut);
    else if (fileType == DVFT_DV_MOV) hr = BuildMovSource(decoderResolution, &metaOut);
    else hr = BuildAviSource(decoderResolution, &metaOut);
    if (FAILED(hr)) return hr;
    // Half a frame is 200000 for 25 frames a second and 166833 for 333667. It serves both as the
    // offset to the middle of a frame and as the rounding term in GetFrameCount.
    m_halfFrame = m_frameDuration / 2;
    m_is625 = m_frameDuration == 400000;

    if (IsWindowedRenderer(rendererKind) && FAILED(hr = ConfigureWindowed(m_videoRenderer.Get(), true))) return hr;

    ComPtr<CDvMetaTrans> meta;
    if (FAILED(CreateComObject(&meta)) || !meta)
        return Fail(E_FAIL, QStringLiteral("Could not create the Meta Filter"));
    m_metaTrans = meta.Get();
    // This second, counted reference keeps the filter alive, so the plain m_metaTrans pointer
    // stays valid even while the filter is outside a graph.
    m_metaHold = ComPtr<IBaseFilter>(meta.Get());
    CDVMetaPanel& panel = meta->Panel();
    panel.m_panelWidth = panelWidth;
    panel.m_panelHeight = panelHeight;
    // The layout is recalculated from the two sizes just set, so it has to follow them.
    meta->UpdateLayout();
    panel.m_vmr7 = IsVmr7(rendererKind);
    panel.m_dateOrder = dateOrder;
    panel.m_centuryThreshold = centuryThreshold;
    panel.m_dropNotation = dropNotation;
    panel.m_frameNumberDisplay = frameNumberDisplay;
    // Runs after the source branch because the movie date comes from the reader made there, and
    // before PassMetaSource, which copies the result into the panel.
    ResolveMetaSource();
    PassMetaSource();
    hr = m_graph->AddFilter(m_metaHold.Get(), QStringLiteral("DV Metadata Filter"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Meta filter"));
    hr = ConnectPinToFilterDirect(m_graph.Get(), metaOut.Get(), m_metaHold.Get(), nullptr);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to Meta filter"));
    hr = AddPanelRenderer(m_metaHold.Get(), QStringLiteral("Could not add Meta renderer"),
                          QStringLiteral("Could not connect Meta filter to renderer"));
    if (FAILED(hr) || FAILED(hr = SetAspectModes())) return hr;

    // Unlike the other players, DV reads a file's positions after this whatever the display-change
    // handling answers, so it does not end its build with SendEventsToWindow.
    hr = m_mediaEvent->SetNotifyWindow(m_notifyWindow, long(m_notifyMessage), 0);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set notify hwnd"));
    // Cancelling the default handling makes the graph manager leave a display change to the
    // application. The result is kept and returned at the very end, so a failure here still lets
    // the duration be read.
    const HRESULT cancel = m_mediaEvent->CancelDefaultHandling(EC_DISPLAY_CHANGED);

    if (!fileName.isEmpty()) {
        LONGLONG cur = 0, stop = 0;
        hr = m_mediaSeeking->GetPositions(&cur, &stop);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get positions"));
        // The stop position of the untouched graph is the end of the file. Run and SetPosition
        // measure against it.
        m_duration = stop;
    }
    // IsMov answers from this member, so the movie time shift applies to position calls only once
    // the build has come this far.
    m_fileType = fileType;
    return cancel;
}

// Gives null both for a null filter and for one that does not offer the interface, so callers have
// a single test to make.
ComPtr<IFileSourceFilter> CDVPlayerGraph::QueryFileSourceFilter(IBaseFilter* filter)
{
    if (!filter) return nullptr;
    return ComPtr<IBaseFilter>(filter).As<IFileSourceFilter>();
}

// Answers false only if the types cannot be listed or PCM types were seen and none of them adds
// up. One consistent PCM type is enough, and a pin offering no PCM at all passes, since the check
// says nothing about other formats.
bool CDVPlayerGraph::IsPcmAudioHeaderConsistent(IPin* pin)
{
    if (!pin) return false;
    ComPtr<IEnumMediaTypes> e;
    if (FAILED(pin->EnumMediaTypes(&e)) || !e || FAILED(e->Reset())) return false;
    bool sawPcm = false, consistent = false;
    AM_MEDIA_TYPE* mt = nullptr;
    ULONG got = 0;
    while (e->Next(1, &mt, &got) == S_OK && got == 1 && mt) {
        WAVEFORMATEX wf;
        if (mt->formattype == FORMAT_WaveFormatEx &&
            ReadWaveFormatEx(std::span<const uint8_t>(mt->pbFormat, mt->cbFormat), wf) && wf.wFormatTag == 1) {
            sawPcm = true;
            // For 16-bit stereo at 48000 Hz the block must be 2 * 2 = 4 bytes and the rate 4 *
            // 48000 = 192000 bytes a second. The product is formed in 64 bits so that wild header
            // values cannot wrap round to a match.
            if (wf.nBlockAlign == wf.nChannels * (wf.wBitsPerSample / 8) &&
                uint64_t(wf.nBlockAlign) * wf.nSamplesPerSec == wf.nAvgBytesPerSec)
                consistent = true;
        }
        DeleteMediaType(mt);
        mt = nullptr;
    }
    return !sawPcm || consistent;
}

HRESULT CDVPlayerGraph::ConfigureRenderer(IBaseFilter* renderer, bool primary, int32_t kind)
{
    // Only the primary renderer gets this setting; for the panel's renderer, or one of another
    // class, the pointer is null and the base class configures it as usual.
    if (auto* video = primary ? dynamic_cast<vokt::render::CVideoRendererBase*>(renderer) : nullptr)
        video->SetEarlyPictureUnheld(true);
    return CPlayerGraph::ConfigureRenderer(renderer, primary, kind);
}

// ---- positions -----------------------------------------------------------------------------------

HRESULT CDVPlayerGraph::GetCurrentFrame(int64_t* frame)
{
    if (!frame) return E_POINTER;
    if (m_live) return E_NOTIMPL;
    if (!m_mediaSeeking) return E_FAIL;
    LONGLONG p = 0;
    HRESULT hr = m_mediaSeeking->GetCurrentPosition(&p);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to get Current Position"));
    // Undoes the movie shift. With a frame of 400000 and a first sample of 800000, graph time
    // 800000 is the start of the second sample: 800000 + 400000 - 800000 = 400000, which is frame
    // 1.
    if (IsMov()) p += m_frameDuration - m_movFirstDuration;
    *frame = m_frameDuration > 0 ? p / m_frameDuration : 0;
    if (IsMov()) *frame = std::min(*frame, LastMovFrame());
    return S_OK;
}

HRESULT CDVPlayerGraph::GetFrameCount(int64_t* count)
{
    if (!count) return E_POINTER;
    if (m_live) return E_NOTIMPL;
    if (IsMov()) {
        *count = m_movSampleCount;
        return S_OK;
    }
    if (!m_mediaSeeking) return E_FAIL;
    LONGLONG d = 0;
    HRESULT hr = m_mediaSeeking->GetDuration(&d);
    if (FAILED(hr)) return hr;
    *count = m_frameDuration > 0 ? (d + m_halfFrame) / m_frameDuration : 0;
    return S_OK;
}

// Each out pointer may be null. False means that there is no metadata filter; otherwise a snapshot
// is copied out, the one matching the last grabbed picture if it can be had within the wait.
bool CDVPlayerGraph::GetCurrentPackTable(DVDateTime* date, int64_t* frame, DVPackTable* table)
{
    if (!m_metaTrans) return false;
    CDVMetaPanel::Snapshot s;
    // The frame of the picture taken last, else the first frame after the last seek.
    if (!m_stillKnown || !m_metaTrans->SnapshotAt(m_stillPosition, m_halfFrame, kStillRecordWait, &s))
        s = m_metaTrans->GetSnapshot();
    if (date) *date = s.date;
    if (frame) *frame = s.frame;
    if (table) *table = s.packs;
    return true;
}

HRESULT CDVPlayerGraph::GetCapabilities(DWORD* capabilities)
{
    if (!capabilities) return E_POINTER;
    return m_mediaSeeking ? m_mediaSeeking->GetCapabilities(capabilities) : E_NOINTERFACE;
}

// ---- transport -----------------------------------------------------------------------------------

HRESULT CDVPlayerGraph::PauseAtEnd()
{
    const HRESULT hr = Pause();
    if (SUCCEEDED(hr)) RefreshFrame();
    return hr;
}

HRESULT CDVPlayerGraph::Run()
{
    if (!m_mediaControl) return E_FAIL;
    if (!m_fileName.isEmpty() && m_mediaSeeking) {
        LONGLONG p = 0;
        // Playback is refused when no more than one frame is left. In a file of ten 400000 frames,
        // 3800000 (the middle of the last) is refused and 3400000 still runs. If the position
        // cannot be read, the graph is run anyway.
        if (SUCCEEDED(m_mediaSeeking->GetCurrentPosition(&p)) && p + m_frameDuration >= m_duration) return E_FAIL;
    }
    HRESULT hr = m_mediaControl->Run();
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not run filter graph"));
    OAFilterState fs = 0;
    // Waits up to ten times five seconds for the change of state to finish. After that the last
    // answer is returned, which may be the intermediate code, and that counts as a success.
    for (int i = 0; i < 10; ++i) {
        hr = m_mediaControl->GetState(5000, &fs);
        if (hr == S_OK) break;
    }
    return hr;
}

// Unlike Run, this confirms the state: after ten tries an unfinished change becomes an error.
HRESULT CDVPlayerGraph::Pause()
{
    if (!m_mediaControl) return E_FAIL;
    HRESULT hr = m_mediaControl->Pause();
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not pause filter graph"));
    OAFilterState fs = 0;
    int tries = 0;
    for (;;) {
        hr = m_mediaControl->GetState(5000, &fs);
        if (hr == S_OK) break;
        if (++tries >= 10) {
            // A live source delivers no data while paused, so its graph reports that it cannot
            // cue. That is accepted after the last try, provided the state below really is paused.
            if (hr == VFW_S_CANT_CUE) break;
            return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Failed to get paused graph state"));
        }
    }
    if (fs != State_Paused) return Fail(E_FAIL, QStringLiteral("Failed to confirm pause"));
    return S_OK;
}

HRESULT CDVPlayerGraph::Stop()
{
    if (!m_mediaControl) return E_FAIL;
    HRESULT hr = m_mediaControl->Stop();
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not stop filter graph"));
    return hr;
}

// Moves only the current position and leaves the stop position as it was. It does not test
// m_mediaSeeking, so callers must do that first.
HRESULT CDVPlayerGraph::SeekAbsolute(REFERENCE_TIME t)
{
    LONGLONG cur = t;
    return m_mediaSeeking->SetPositions(&cur, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}

// Moves by whole frames from the current one and stays within the file. With ten frames of 400000
// and the position at 3400000 (frame 8), a step of 1 seeks to 9 * 400000 + 200000 = 3800000; a
// step of 5 would give 5400000 and is pulled back to the same 3800000.
HRESULT CDVPlayerGraph::StepFrames(int64_t delta)
{
    if (m_live) return E_NOTIMPL;
    if (!m_mediaSeeking) return E_FAIL;
    // The graph is paused before its position is read, so that playback does not move on during
    // the calculation.
    Pause();
    LONGLONG p = 0, s = 0;
    HRESULT hr = m_mediaSeeking->GetPositions(&p, &s);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get filter graph position"));
    // DV in a movie: graph times run D - F ahead of the frame grid (D the first sample's duration).
    const int64_t shift = IsMov() ? m_movFirstDuration - m_frameDuration : 0;
    int64_t n = (p - shift) / m_frameDuration;
    // Limited once before the step as well, so that stepping back from a position past the end
    // counts from the last real frame.
    if (IsMov()) n = std::min(n, LastMovFrame());
    n += delta;
    if (n < 0) n = 0;
    if (IsMov()) n = std::min(n, LastMovFrame());
    REFERENCE_TIME t = n * m_frameDuration + m_halfFrame;
    if (t > s) t = s - m_halfFrame;
    t += shift;
    hr = SeekAbsolute(t);
    // The target lies in the last frame, where the picture is drawn again explicitly.
    if (t + m_frameDuration > s) RefreshFrame();
    return hr;
}

HRESULT CDVPlayerGraph::JumpSeconds(int32_t seconds)
{
    if (!m_metaTrans) return E_FAIL;
    switch (m_metaTrans->GetFrameRateCode()) {
    case 2: return StepFrames(int64_t(seconds) * 25);
    case 3: return StepFrames(int64_t(seconds) * 30);
    case 4:
        // At 29.97 frames a second, 16 seconds are 479.52 frames, which rounds to the same 480
        // that 30 a second gives. At 17 seconds the exact 509.49 rounds to 509 and no longer to
        // 510, so longer jumps need the true rate.
        if (seconds > 16) return StepFrames(std::llround(double(seconds) * 2997.0 / 100.0));
        return StepFrames(int64_t(seconds) * 30);
    default: return E_FAIL;
    }
}

// Limits the time to the file, then snaps it to the middle of the frame that holds it: with 400000
// a frame, 900000 becomes 2 * 400000 + 200000 = 1000000. A time at or past the end goes to the
// last frame.
HRESULT CDVPlayerGraph::SetPosition(REFERENCE_TIME t)
{
    if (m_live) return E_NOTIMPL;
    if (!m_mediaSeeking) return E_FAIL;
    if (t < 0) t = 0;
    if (t >= m_duration) t = m_duration - m_halfFrame;
    t = (t / m_frameDuration) * m_frameDuration + m_halfFrame;
    HRESULT hr = SeekAbsolute(t);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set position"));
    if (t + m_frameDuration > m_duration) RefreshFrame();
    return hr;
}

HRESULT CDVPlayerGraph::SeekToFrame(int64_t frame)
{
    if (m_live) return E_NOTIMPL;
    if (frame < 0) frame = 0;
    if (IsMov()) {
        frame = std::min(frame, LastMovFrame());
        // Adds the movie shift that GetCurrentFrame takes off. With a first sample of 800000 and
        // 400000 a frame, frame 3 goes to 1800000, and reading that position back gives (1800000 -
        // 400000) / 400000 = 3.
        return SetPosition(frame * m_frameDuration + m_halfFrame + m_movFirstDuration - m_frameDuration);
    }
    return SetPosition(frame * m_frameDuration + m_halfFrame);
}

// Has the current picture drawn again by seeking to where the graph already is. A movie position
// is first moved to the middle of its frame; otherwise a position at or past the stop is drawn
// back by half a frame, so that there is a picture to show.
HRESULT CDVPlayerGraph::RefreshFrame()
{
    if (!m_mediaSeeking || !m_mediaControl) return E_FAIL;
    LONGLONG p = 0, s = 0;
    HRESULT hr = m_mediaSeeking->GetPositions(&p, &s);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get position"));
    const bool mov = IsMov();
    if (mov) {
        const int64_t shift = m_movFirstDuration - m_frameDuration;
        const int64_t n = std::min<int64_t>((p - shift) / m_frameDuration, LastMovFrame());
        p = n * m_frameDuration + m_halfFrame + shift;
    } else if (p >= s) {
        p = s - m_halfFrame;
    }
    for (int pass = 0; pass < 2; ++pass) {
        // Each of the two passes seeks 100 ns further on, so the second request is not identical
        // to the first. Movies repeat the same position.
        if (!mov) p += 1;
        OAFilterState fs = 0;
        // A seek is sent only when the previous change of state has settled, or after about ten
        // seconds of waiting.
        for (int i = 0; i < 20 && m_mediaControl->GetState(500, &fs) == VFW_S_STATE_INTERMEDIATE; ++i) {
        }
        hr = SeekAbsolute(p);
    }
    return hr;
}

bool CDVPlayerGraph::GetGraphEvent(long* code, LONG_PTR* param)
{
    return DrainPlayerGraphEvents(m_mediaEvent.Get(), m_rendererPin.Get(), code, param);
}

// ---- display -------------------------------------------------------------------------------------

HRESULT CDVPlayerGraph::SetVideoPosition(const RECT& native, RECT* window)
{
    if (!window) return E_POINTER;
    RECT dst = *window;
    // Fitted inside the window's own rectangle, which is kept as the place of the grab.
    if (m_forceAspect || m_pVideoWindow) dst = LetterboxRect(DisplayWidth(native), native.bottom - native.top, *window);
    const HRESULT hr = PlaceVideoRenderer(*this, native, dst);
    m_videoRect = *window;
    m_sourceRect = native;
    return hr;
}

// Height comes first here and width second, the reverse of the function it calls.
HRESULT CDVPlayerGraph::GetVideoSize(LONG* height, LONG* width) { return ShownVideoSize(width, height); }

LONG CDVPlayerGraph::BasicVideoWidth(long w, long h) const
{
    if (w != 720 && w != 360) return LONG(w);
    // DV pixels are not square, so the width is worked out from the height and the wide flag: 720
    // by 576 is shown 768 or 1024 wide, 720 by 480 is shown 640 or 853 wide. The width 360 covers
    // half-size decoding.
    return (m_metaTrans && m_metaTrans->IsWide()) ? LONG(h * 16 / 9) : LONG(h * 4 / 3);
}

// Returns to the same frame after the renderer has been reconnected. If the frame cannot be read
// beforehand, it goes back to frame 0. The caller gets the frame actually reached, -1 if that
// cannot be read, or the earlier frame when the reconnection fails.
HRESULT CDVPlayerGraph::ReconnectAndShowAgain(int64_t* frame)
{
    int64_t at = 0;
    if (FAILED(GetCurrentFrame(&at))) at = 0;
    HRESULT hr = ReconnectRenderer();
    if (SUCCEEDED(hr)) {
        hr = Pause();
        SeekToFrame(at);
        if (FAILED(GetCurrentFrame(&at))) at = -1;
        RefreshFrame();
    }
    if (frame) *frame = at;
    return hr;
}

HRESULT CDVPlayerGraph::GetCurrentImage(BYTE** image, BITMAPINFOHEADER* header)
{
    return GrabCurrentImage(header, image,
                            LetterboxRect(m_sourceRect.right - m_sourceRect.left,
                                          m_sourceRect.bottom - m_sourceRect.top, m_videoRect));
}
