#include "ps/PSPlayerGraph.h"

#include <QWidget>

#include <chrono>
#include <thread>

#include "foundation/CodecUtils.h"
#include "foundation/EvrStill.h"
#include "foundation/ShownRecords.h"
#include "foundation/PinHelpers.h"
#include "foundation/PlayerSteps.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/DmoInterfaces.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/FormatBlocks.h"
#include "ps/PSDemultiplexor.h"
#include "ps/PSPacks.h"
#include "ps/PSVideoMetaTrans.h"

namespace {

// Two texts say "Tools>Options>Video Decoders" with a no-break space inside the last part.
const QString kVmr7Mismatch = QStringLiteral(
    "The third-party video decoder and the VMR7 renderer could not find a mutually agreeable media type.\n\nThe VMR7 "
    "renderer is more limited and is not recommended, so the easiest solution is to select a different renderer in "
    "Tools>Options>Rendering.\n\nAlternatively, you could try selecting a different video decoder in "
    "Tools>Options>Video\u00A0Decoders, or try checking the properties of the video decoder.");
const QString kMismatch = QStringLiteral(
    "The third-party video decoder and the renderer could not find a mutually agreeable media type.\n\nThe easiest "
    "solution is to try selecting a different video decoder in Tools>Options>Video\u00A0Decoders. Alternatively you "
    "could try checking the properties of the video decoder but this usually requires more expertise.");
const QString kRegistrationDamaged = QStringLiteral(
    "\r\n\r\nThe decoder's registration with Windows seems to be damaged. If this problem persists, please try "
    "uninstalling and then reinstalling the decoder. If that does not work then you may have to reinstall Windows to "
    "fix its registration mechanism.");

QString NameAndGuid(const QString& name, const CLSID& clsid)
{
    return QStringLiteral("\r\n\r\nName:\t%1\r\nGUID:\t%2").arg(name, clsid.ToString());
}

bool IsWindowed(int32_t kind) { return kind == 3 || kind == 4; }

} // namespace

CPSPlayerGraph::CPSPlayerGraph() = default;

CPSPlayerGraph::~CPSPlayerGraph()
{
    if (m_mediaEvent) m_mediaEvent->SetNotifyWindow(nullptr, 0, 0);
    if (m_mediaControl) m_mediaControl->Stop();
    ReleaseWindow(true);
    ReleaseWindow(false);
    m_videoRenderer = nullptr;
    m_metaRenderer = nullptr;
    m_mediaControl = nullptr;
    m_mediaEvent = nullptr;
    m_mediaSeeking = nullptr;
    m_overlayFilter = nullptr;
    m_overlay = nullptr;
    m_videoDecoder = nullptr;
    m_rendererPin = nullptr;
    m_decoderOut = nullptr;
    m_demux = nullptr;
    m_graph = nullptr;
}

void CPSPlayerGraph::ReleaseWindow(bool primary)
{
    ComPtr<IVideoWindow>& vw = primary ? m_pVideoWindow : m_pMetaVideoWindow;
    if (vw) {
        // The window is the program's own again.
        if (auto* w = qobject_cast<QWidget*>(primary ? m_hwndVideo : m_hwndMeta)) w->show();
        vw->put_Visible(OAFALSE);
        vw->put_Owner(nullptr);
    }
    vw = nullptr;
    (primary ? m_pBasicVideo : m_pMetaBasicVideo) = nullptr;
    (primary ? m_pDisplay : m_pMetaDisplay) = nullptr;
    (primary ? m_pWc9 : m_pMetaWc9) = nullptr;
    (primary ? m_pWc7 : m_pMetaWc7) = nullptr;
}

// ---- the date source -------------------------------------------------------------------------------

void CPSPlayerGraph::ResolveMetaSource()
{
    if (!m_demux) return;
    m_metaFound = ps::ResolveDateSource(m_metaSource, m_demux->HasCameraRecords(), m_path, m_source);
}

void CPSPlayerGraph::PassMetaSource()
{
    if (!m_overlay) return;
    ps::CPSMetaPanel& p = m_overlay->Panel();
    p.m_kind = m_metaSource;
    p.m_found = m_metaFound;
    // The first frame shows the source's date as it is: each frame adds its time since the file's first
    // picture, so the date is not lowered by that picture's time stamp.
    p.m_baseFileTime = m_source.fileTime;
    if (m_metaSource == 6) {
        const ps::ThmValues& t = m_source.thm;
        m_overlay->SetThmValues(t.exposureTime, t.fNumber, t.exposureMode, t.exposureProgram, t.gainControl,
                                t.subjectDistance, t.whiteBalance, t.lightSource);
    }
}

void CPSPlayerGraph::SetMetaSource(int32_t kind)
{
    m_metaSource = kind;
    if (!IsOpen()) return;
    ResolveMetaSource();
    PassMetaSource();
}

void CPSPlayerGraph::SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours,
                                  int32_t minutes, int32_t seconds)
{
    m_shiftOn = on;
    const int32_t v[6] = {years, months, days, hours, minutes, seconds};
    std::copy(v, v + 6, m_shift);
    if (IsOpen() && m_overlay) m_overlay->SetTimeShift(on, years, months, days, hours, minutes, seconds);
}

void CPSPlayerGraph::PassDisplaySettings()
{
    if (!m_overlay) return;
    ps::CPSMetaPanel& p = m_overlay->Panel();
    p.m_frameNumberDisplay = m_fpFrame;
    p.m_dateFormat = m_dateFormat;
    p.m_dropNotation = m_dropNotation;
    p.m_gpsDecimal = m_gpsFormat;
    p.m_gpsImperial = m_gpsImperial;
    p.m_displayMode = m_displayMode;
    m_overlay->UpdateLayout();
}

// ---- renderers -------------------------------------------------------------------------------------

HRESULT CPSPlayerGraph::CreateRenderer(ComPtr<IBaseFilter>* renderer, int32_t kind)
{
    return CreateRendererOfKind(m_graph.Get(), kind, renderer);
}

HRESULT CPSPlayerGraph::ConfigureRenderer(IBaseFilter* renderer, bool primary, int32_t kind)
{
    return ConfigureRendererOfKind(*this, renderer, kind, primary);
}

HRESULT CPSPlayerGraph::ConfigureWindowed(IBaseFilter* renderer, bool primary)
{
    QString error;
    const HRESULT hr = SetUpWindowedRenderer(*this, renderer, primary, m_notifyWindow, &error);
    return FAILED(hr) ? Fail(hr, error) : hr;
}

HRESULT CPSPlayerGraph::SetAspectMode(IBaseFilter* renderer, bool primary, DWORD mode)
{
    if (!renderer) return E_POINTER;
    return SetRendererAspectMode(*this, renderer, m_rendererKind, primary, mode);
}

bool CPSPlayerGraph::IsOpen() const { return m_pDisplay || m_pWc9 || m_pWc7 || m_pVideoWindow; }

// ---- building --------------------------------------------------------------------------------------

HRESULT CPSPlayerGraph::CreateVideoDecoder(const QString& name, const CLSID& clsid)
{
    m_decoderClsid = clsid;
    m_decoderName = name;
    if (clsid == CLSID_OwnMpeg2Decoder) {
        m_hardwareDecoder = true;
        const HRESULT hr = CreateOwnCodecFilter(clsid, m_videoDecoder);
        if (FAILED(hr))
            return Fail(hr, QStringLiteral("Failed to load Intel QuickSync video decoder. Try reinstalling VOKT Pro."));
    } else {
        m_hardwareDecoder = false;
        HRESULT hr = CoCreateInstance(clsid, m_videoDecoder);
        if (hr == REGDB_E_CLASSNOTREG) hr = CoCreateInstance(clsid, m_videoDecoder);
        if (hr == E_NOINTERFACE) {
            // A media object rather than a filter: hosted by the wrapper.
            hr = CoCreateInstance(CLSID_DMOWrapperFilter, m_videoDecoder);
            if (SUCCEEDED(hr)) {
                auto wrapper = m_videoDecoder.As<IDMOWrapperFilter>();
                hr = wrapper ? wrapper->Init(clsid, DMOCATEGORY_VIDEO_DECODER) : E_NOINTERFACE;
            }
        }
        if (FAILED(hr) || !m_videoDecoder)
            return Fail(FAILED(hr) ? hr : E_FAIL,
                        QStringLiteral("Could not load the third-party MPEG-2 video decoder::") + NameAndGuid(name, clsid) +
                            kRegistrationDamaged);
    }
    const HRESULT hr = m_graph->AddFilter(m_videoDecoder.Get(), QStringLiteral("MPEG Decoder"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add third-party MPEG-2 video decoder"));
    return S_OK;
}

HRESULT CPSPlayerGraph::AddAudioRenderer(ComPtr<IBaseFilter>* renderer)
{
    HRESULT hr = CoCreateInstance(CLSID_DSoundRender, *renderer);
    if (FAILED(hr) || !*renderer) return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create Audio renderer"));
    hr = m_graph->AddFilter(renderer->Get(), QString());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Audio renderer"));
    return S_OK;
}

HRESULT CPSPlayerGraph::BuildAudio(const CLSID& ac3Decoder, const QString& ac3Name)
{
    ComPtr<IBaseFilter> renderer;
    HRESULT hr = S_OK;
    IBaseFilter* reader = m_demux;
    switch (m_demux->AudioKind()) {
    case ps::kAudioAc3: {
        ComPtr<IBaseFilter> decoder;
        hr = CoCreateInstance(ac3Decoder, decoder);
        if (FAILED(hr) || !decoder)
            return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not load the third-party audio decoder::") +
                                                      NameAndGuid(ac3Name, ac3Decoder) + kRegistrationDamaged);
        hr = m_graph->AddFilter(decoder.Get(), QStringLiteral("Audio Decoder"));
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Audio decoder"));
        ComPtr<IPin> readerPin, decoderOut;
        hr = FindUnconnectedPin(reader, PINDIR_OUTPUT, &readerPin);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get audio output pin"));
        hr = ConnectPinToFilterDirect(m_graph.Get(), readerPin.Get(), decoder.Get(), nullptr);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to audio decoder"));
        hr = FindUnconnectedPin(decoder.Get(), PINDIR_OUTPUT, &decoderOut);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get audio decoder output pin"));
        if (FAILED(hr = AddAudioRenderer(&renderer))) return hr;
        hr = ConnectPinToFilterDirect(m_graph.Get(), decoderOut.Get(), renderer.Get(), nullptr);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not render audio output"));
        if (!IsPinConnected(readerPin.Get()) || !IsPinConnected(decoderOut.Get()))
            return Fail(E_FAIL, QStringLiteral("Third-party AC-3 audio decoder filter is not compatible with VOKT Pro "
                                               "player:") +
                                    NameAndGuid(ac3Name, ac3Decoder));
        break;
    }
    case ps::kAudioMpeg: {
        ComPtr<IBaseFilter> decoder;
        hr = CoCreateInstance(CLSID_CMpegAudioCodec, decoder);
        if (FAILED(hr) || !decoder) return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create Audio decoder"));
        hr = m_graph->AddFilter(decoder.Get(), QStringLiteral("Audio Decoder"));
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Audio decoder"));
        hr = ConnectFiltersDirect(m_graph.Get(), reader, decoder.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to audio decoder"));
        if (FAILED(hr = AddAudioRenderer(&renderer))) return hr;
        hr = ConnectFiltersDirect(m_graph.Get(), decoder.Get(), renderer.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not render audio output"));
        break;
    }
    case ps::kAudioLpcm:
        if (FAILED(hr = AddAudioRenderer(&renderer))) return hr;
        hr = ConnectFiltersDirect(m_graph.Get(), reader, renderer.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not render PCM audio output"));
        break;
    default: return S_OK;
    }
    auto clock = renderer.As<IReferenceClock>();
    auto mediaFilter = m_graph.As<IMediaFilter>();
    hr = clock && mediaFilter ? mediaFilter->SetSyncSource(clock.Get()) : E_NOINTERFACE;
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set the reference clock"));
    return S_OK;
}

HRESULT CPSPlayerGraph::BuildMetadata(int32_t panelWidth, int32_t panelHeight)
{
    ComPtr<CPSVideoMetaTrans> overlay;
    if (FAILED(CPSVideoMetaTrans::CreateInstance(&overlay)) || !overlay)
        return Fail(E_FAIL, QStringLiteral("Could not create the Meta Filter"));
    m_overlay = overlay.Get();
    m_overlayFilter = ComPtr<IBaseFilter>(overlay.Get());
    ps::CPSMetaPanel& p = m_overlay->Panel();
    p.m_layoutWidth = panelWidth;
    p.SetBufferWidth(panelWidth);
    p.m_panelHeight = panelHeight;
    m_overlay->UpdateLayout();
    PassDisplaySettings();
    PassMetaSource();
    m_overlay->SetTimeShift(m_shiftOn, m_shift[0], m_shift[1], m_shift[2], m_shift[3], m_shift[4], m_shift[5]);

    HRESULT hr = m_graph->AddFilter(m_overlayFilter.Get(), QStringLiteral("PS Metadata"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Meta filter"));
    // With "Video" and "Audio" connected the reader's first free pin is "Meta".
    hr = ConnectFiltersDirect(m_graph.Get(), m_demux, m_overlayFilter.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to Meta filter"));
    return AddMetaRenderer();
}

HRESULT CPSPlayerGraph::AddMetaRenderer()
{
    HRESULT hr = CreateRenderer(&m_metaRenderer, m_rendererKind);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Meta renderer"));
    hr = ConfigureRenderer(m_metaRenderer.Get(), false, m_rendererKind);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not initialise Meta renderer"));
    // The panel is no interlaced picture.
    TurnOffDeinterlacing(m_metaRenderer.Get(), m_rendererKind);
    hr = ConnectPanelRenderer(m_graph.Get(), m_overlayFilter.Get(), m_metaRenderer.Get(),
                              QStringLiteral("Could not connect meta to renderer"));
    if (FAILED(hr)) return hr;
    if (IsWindowed(m_rendererKind) && FAILED(hr = ConfigureWindowed(m_metaRenderer.Get(), false))) return hr;
    return S_OK;
}

HRESULT CPSPlayerGraph::Build(const QString& mpeg2Name, const QString& path, int32_t rendererKind,
                              const CLSID& mpeg2Decoder, const CLSID& ac3Decoder, const QString& ac3Name,
                              int32_t panelWidth, int32_t panelHeight, int32_t* reason)
{
    if (!m_buildVideo && !m_buildAudio) return E_FAIL;
    m_path = path;
    if (reason) *reason = 0;
    ComPtr<IGraphBuilder> builder;
    HRESULT hr = CreateGraph(&builder, &m_mediaControl, &m_mediaEvent, &m_mediaSeeking);
    if (FAILED(hr)) return hr;
    m_graph = builder.As<IFilterGraph2>();
    if (!m_graph) return Fail(E_FAIL, QStringLiteral("Could not create the Filter Graph Manager"));

    if (m_buildVideo) {
        hr = CreateRenderer(&m_videoRenderer, rendererKind);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add renderer"));
        m_rendererKind = rendererKind;
        hr = ConfigureRenderer(m_videoRenderer.Get(), true, rendererKind);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not initialise video renderer"));
    }
    if (mpeg2Decoder.IsNull()) {
        if (reason) *reason = 1;
        return E_FAIL;
    }
    if (FAILED(hr = CreateVideoDecoder(mpeg2Name, mpeg2Decoder))) return hr;

    auto* demux = new (std::nothrow) PSDemultiplexor();
    if (!demux) return Fail(E_FAIL, QStringLiteral("Could not create the PS reader"));
    ComPtr<IBaseFilter> reader(demux);
    int32_t loadReason = 0;
    demux->Load(path, &loadReason);
    if (loadReason != 0) return Fail(E_FAIL, QString::asprintf("Could not load PS file (reason %d)", loadReason));
    m_demux = demux;
    ResolveMetaSource();

    if (m_demux->AudioKind() == ps::kAudioAc3 && ac3Decoder.IsNull()) {
        if (reason) *reason = 2;
        return E_FAIL;
    }
    hr = m_graph->AddFilter(reader.Get(), QStringLiteral("PS Reader"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add PS reader"));
    ComPtr<IPin> first;
    hr = FindUnconnectedPin(reader.Get(), PINDIR_OUTPUT, &first);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get PS reader pin"));

    if (m_buildVideo) {
        hr = ConnectFiltersDirect(m_graph.Get(), reader.Get(), m_videoDecoder.Get());
        if (FAILED(hr))
            return Fail(hr, QStringLiteral("Could not connect video to third-party MPEG-2 video decoder filter:") +
                                NameAndGuid(mpeg2Name, mpeg2Decoder));
        hr = FindUnconnectedPin(m_videoDecoder.Get(), PINDIR_OUTPUT, &m_decoderOut);
        if (FAILED(hr))
            return Fail(hr, QStringLiteral("Could not find an output pin for third-party MPEG-2 video decoder filter:") +
                                NameAndGuid(mpeg2Name, mpeg2Decoder));
        hr = ConnectPinToFilterDirect(m_graph.Get(), m_decoderOut.Get(), m_videoRenderer.Get(), nullptr);
        if (hr == VFW_E_CANNOT_CONNECT || hr == VFW_E_NO_ACCEPTABLE_TYPES)
            return Fail(E_FAIL, IsVmr7() ? kVmr7Mismatch : kMismatch);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to video renderer."));
        if (FAILED(m_decoderOut->ConnectedTo(&m_rendererPin))) m_rendererPin = nullptr;
    }
    LONGLONG duration = 0;
    hr = m_mediaSeeking->GetDuration(&duration);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get duration"));
    m_duration = duration;
    if (m_buildVideo && IsWindowed(m_rendererKind) && FAILED(hr = ConfigureWindowed(m_videoRenderer.Get(), true)))
        return hr;
    if (m_buildAudio && FAILED(hr = BuildAudio(ac3Decoder, ac3Name))) return hr;
    if (m_buildMeta && FAILED(hr = BuildMetadata(panelWidth, panelHeight))) return hr;

    hr = SetAspectMode(m_videoRenderer.Get(), true, m_forceAspect ? 0 : 1);
    if (SUCCEEDED(hr) && m_metaRenderer) hr = SetAspectMode(m_metaRenderer.Get(), false, 1);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set aspect ratio mode"));
    return SendEventsToWindow(m_mediaEvent.Get());
}

// ---- positions ---------------------------------------------------------------------------------------

int64_t CPSPlayerGraph::ToUnits(LONGLONG t) const
{
    return m_duration > 0 ? int64_t(m_positionScale) * t / m_duration : 0;
}

LONGLONG CPSPlayerGraph::ToMediaTime(int64_t n) const
{
    return m_positionScale > 0 ? m_duration * n / m_positionScale : 0;
}

HRESULT CPSPlayerGraph::GetCapabilities(DWORD* caps)
{
    if (!caps) return E_POINTER;
    const HRESULT hr = m_mediaSeeking ? m_mediaSeeking->GetCapabilities(caps) : E_NOINTERFACE;
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get capabilities"));
    return hr;
}

HRESULT CPSPlayerGraph::GetCurrentFrame(int64_t* position)
{
    if (!position) return E_POINTER;
    if (!m_overlay) return E_NOINTERFACE;
    LONGLONG at = 0;
    const HRESULT hr = m_overlay->GetCurrentSampleTime(&at);
    *position = ToUnits(at);
    return hr;
}

HRESULT CPSPlayerGraph::GetDemuxFrame(int64_t* position)
{
    if (!position) return E_POINTER;
    if (!m_demux) return E_NOINTERFACE;
    LONGLONG at = 0;
    const HRESULT hr = m_demux->GetCurrentPosition(&at);
    *position = ToUnits(at);
    return hr;
}

HRESULT CPSPlayerGraph::GetFrameCount(int64_t* count)
{
    if (!count) return E_POINTER;
    *count = int64_t(m_positionScale) + 1;
    return S_OK;
}

int CPSPlayerGraph::State() const
{
    OAFilterState state = State_Stopped;
    if (!m_mediaControl || FAILED(m_mediaControl->GetState(500, &state))) return -1;
    return int(state);
}

HRESULT CPSPlayerGraph::GetState(OAFilterState* state)
{
    if (!state) return E_POINTER;
    return m_mediaControl ? m_mediaControl->GetState(500, state) : E_NOINTERFACE;
}

// ---- transport -------------------------------------------------------------------------------------

HRESULT CPSPlayerGraph::Run()
{
    if (!m_mediaControl) return E_NOINTERFACE;
    HRESULT hr = m_mediaControl->Run();
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not run filter graph"));
    OAFilterState state = 0;
    return WaitForGraphState(m_mediaControl.Get(), false, &state);
}

HRESULT CPSPlayerGraph::WaitPaused()
{
    OAFilterState state = 0;
    const HRESULT hr = WaitForGraphState(m_mediaControl.Get(), true, &state);
    if (hr != S_OK && hr != VFW_S_CANT_CUE)
        return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Failed to get paused graph state"));
    if (state != State_Paused) return Fail(E_FAIL, QStringLiteral("Failed to confirm pause"));
    return S_OK;
}

HRESULT CPSPlayerGraph::Pause()
{
    if (!m_mediaControl) return E_NOINTERFACE;
    // The frame on screen becomes the paused picture: the one the renderer holds, else the one due by the
    // clock. Neither known (the panel has not caught up yet), the demultiplexer stays where it is: the
    // clock's time is no file position.
    LONGLONG at = 0;
    const bool due = m_overlay && m_overlay->GetCurrentSampleTime(&at) == S_OK;
    HRESULT hr = m_mediaControl->Pause();
    std::this_thread::yield();
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not pause filter graph"));
    if (FAILED(hr = WaitPaused())) return hr;
    const auto seeking = ComPtr<IBaseFilter>(m_videoRenderer).As<IMediaSeeking>();
    LONGLONG shownAt = 0;
    std::vector<uint8_t> header;
    ps::MetaHeader h;
    if (m_overlay && seeking && seeking->GetCurrentPosition(&shownAt) == S_OK &&
        m_overlay->CopyMetaAt(shownAt, kStillRecordTolerance, kStillRecordWait, &header, nullptr, nullptr, nullptr) &&
        ps::ReadMetaHeader(header, h))
        SetPosition(h.estimatedPosition);
    else if (due)
        SetPosition(at);
    return S_OK;
}

HRESULT CPSPlayerGraph::PauseAndSyncDemux()
{
    if (!m_mediaControl) return E_NOINTERFACE;
    HRESULT hr = m_mediaControl->Pause();
    std::this_thread::yield();
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not pause filter graph"));
    if (FAILED(hr = WaitPaused())) return hr;
    if (m_demux) m_demux->SeekToLastFrame();
    return S_OK;
}

HRESULT CPSPlayerGraph::Stop()
{
    if (!m_mediaControl) return E_NOINTERFACE;
    m_mediaControl->Stop();
    OAFilterState state = 0;
    return WaitForGraphState(m_mediaControl.Get(), false, &state);
}

HRESULT CPSPlayerGraph::SetPosition(REFERENCE_TIME t)
{
    if (t < 0) t = 0;
    if (!m_mediaSeeking) return Fail(E_NOINTERFACE, QStringLiteral("Could not set position"));
    LONGLONG at = t;
    const HRESULT hr = m_mediaSeeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr,
                                                    AM_SEEKING_NoPositioning);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set position"));
    return hr;
}

void CPSPlayerGraph::CuePausedVmr7()
{
    // The mixing renderer 7 shows a new frame only from a stopped graph paused again.
    if (IsVmr7() && m_mediaControl) PauseAndWaitForGraph(m_mediaControl.Get());
}

HRESULT CPSPlayerGraph::SeekToFrame(int64_t position)
{
    if (IsVmr7() && m_mediaControl) Stop();
    const HRESULT hr = SetPosition(ToMediaTime(position));
    CuePausedVmr7();
    return hr;
}

template <class Move> HRESULT CPSPlayerGraph::Step(Move move)
{
    if (!m_demux) return E_UNEXPECTED;
    if (IsVmr7()) StopKeepingPlace(*this, m_demux);
    const HRESULT hr = move();
    CuePausedVmr7();
    return hr;
}

HRESULT CPSPlayerGraph::StepFrame(bool forward)
{
    return Step([&] { return m_demux->StepFrame(forward); });
}

HRESULT CPSPlayerGraph::StepGop(bool forward)
{
    return Step([&] { return m_demux->StepGop(forward); });
}

HRESULT CPSPlayerGraph::StepSeconds(int64_t seconds)
{
    return Step([&] {
        const ps::PSStreamInfo& info = m_demux->Info();
        const int64_t frames = info.rateDen > 0 ? seconds * info.rateNum / info.rateDen : seconds * 25;
        return m_demux->StepFrames(frames);
    });
}

bool CPSPlayerGraph::GetGraphEvent(long* code, LONG_PTR* param)
{
    return DrainPlayerGraphEvents(m_mediaEvent.Get(), m_rendererPin.Get(), code, param);
}

// ---- display -----------------------------------------------------------------------------------------

void CPSPlayerGraph::FitRect(const RECT& s, LONG w, RECT* d) const
{
    const LONG h = s.bottom - s.top;
    const LONG dw = d->right - d->left, dh = d->bottom - d->top;
    if (w <= 0 || h <= 0) return;
    const LONG f = LONG(int64_t(dw) * h / w);
    if (f <= dh) {
        d->top = (dh - f) / 2;
        d->bottom = d->top + f;
    } else {
        const LONG g = LONG(int64_t(dh) * w / h);
        d->left = (dw - g) / 2;
        d->right = d->left + g;
    }
}

HRESULT CPSPlayerGraph::SetVideoPosition(RECT* d, const RECT& s)
{
    if (!d) return E_POINTER;
    if (m_forceAspect || m_pVideoWindow) {
        LONG w = s.right - s.left;
        if (m_forceAspect) {
            const LONG h = (s.bottom - s.top) == 1088 ? 1080 : (s.bottom - s.top);
            w = m_forcedAspect == 1 ? h * 4 / 3 : h * 16 / 9;
        }
        FitRect(s, w, d);
    }
    const HRESULT hr = PlaceVideoRenderer(*this, s, *d);
    m_videoDestination = *d;
    m_videoSource = s;
    return hr;
}

HRESULT CPSPlayerGraph::SetVideoPositionAt(RECT* d, const RECT& s, int32_t y)
{
    if (!d) return E_POINTER;
    HRESULT hr = S_OK;
    if (m_pMetaDisplay) hr = m_pMetaDisplay->SetVideoPosition(nullptr, d);
    else if (m_pMetaWc9) hr = m_pMetaWc9->SetVideoPosition(&s, d);
    else if (m_pMetaWc7) hr = m_pMetaWc7->SetVideoPosition(&s, d);
    else if (m_pMetaVideoWindow) {
        const LONG sw = s.right - s.left, sh = s.bottom - s.top;
        const LONG dw = d->right - d->left, dh = d->bottom - d->top;
        if (sw > 0 && sh > 0) {
            const LONG f = LONG(int64_t(dw) * sh / sw);
            if (f <= dh) {
                d->top = (dh - f) / 2 + y;
                d->bottom = d->top + f;
            } else {
                d->top += y;
                d->bottom += y;
                const LONG g = LONG(int64_t(d->bottom - d->top) * sw / sh);
                d->left = (dw - g) / 2;
                d->right = d->left + g;
            }
        }
        hr = m_pMetaVideoWindow->SetWindowPosition(d->left, d->top, d->right - d->left, d->bottom - d->top);
        long visible = OAFALSE;
        m_pMetaVideoWindow->get_Visible(&visible);
        if (visible == OAFALSE) {
            if (auto* w = qobject_cast<QWidget*>(m_hwndMeta)) w->hide();
            m_pMetaVideoWindow->put_Visible(OATRUE);
        }
    }
    m_metaDestination = *d;
    return hr;
}

HRESULT CPSPlayerGraph::GetCurrentImage(BITMAPINFOHEADER* header, BYTE** bits)
{
    if (!header || !bits) return E_POINTER;
    *header = BITMAPINFOHEADER{};
    *bits = nullptr;
    auto grab = [&]() -> HRESULT {
        if (m_pDisplay) {
            // The picture's own rectangle inside the destination, for the grab.
            RECT r = m_videoDestination;
            const LONG sw = m_videoSource.right - m_videoSource.left, sh = m_videoSource.bottom - m_videoSource.top;
            const LONG dw = r.right - r.left, dh = r.bottom - r.top;
            if (sw > 0 && sh > 0) {
                const LONG h = LONG(int64_t(dw) * sh / sw);
                if (h <= dh) {
                    r.top = (dh - h) / 2;
                    r.bottom = r.top + h;
                } else {
                    const LONG w = LONG(int64_t(dh) * sw / sh);
                    r.left = (dw - w) / 2;
                    r.right = r.left + w;
                }
            }
            return GrabEvrStill(m_pDisplay.Get(), r, m_videoDestination, header, bits);
        }
        if (m_pWc9) return m_pWc9->GetCurrentImage(bits);
        if (m_pWc7) return m_pWc7->GetCurrentImage(bits);
        return E_FAIL;
    };
    return GrabShownPicture(m_videoRenderer.Get(), bits, grab, &m_stillPosition, &m_stillKnown);
}

void CPSPlayerGraph::CopyStillMeta(std::vector<uint8_t>* header, std::vector<uint8_t>* record, ps::RecordDate* date,
                                   bool* dated)
{
    if (!m_overlay) return;
    if (m_stillKnown &&
        m_overlay->CopyMetaAt(m_stillPosition, kStillRecordTolerance, kStillRecordWait, header, record, date, dated))
        return;
    m_overlay->CopyCurrentMeta(header, record, date, dated);
}

HRESULT CPSPlayerGraph::ReconnectRenderer()
{
    if (!m_graph) return E_NOINTERFACE;
    if (m_pDisplay) return S_OK;
    Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The panel's renderer is always there in a program stream's player.
    HRESULT hr = ReconnectMetaRenderer(m_graph.Get(), m_metaRenderer.Get());
    if (FAILED(hr)) return hr;
    ComPtr<IPin> upstream;
    hr = DetachVideoRenderer(m_graph.Get(), m_videoRenderer.Get(), &m_rendererPin, &upstream);
    if (FAILED(hr)) return hr;
    ReleaseWindow(true);
    m_videoRenderer = nullptr;
    hr = CreateRenderer(&m_videoRenderer, m_rendererKind);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not re-add renderer"));
    hr = ConfigureRenderer(m_videoRenderer.Get(), true, m_rendererKind);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not reset video renderer"));
    hr = AttachVideoRenderer(m_graph.Get(), upstream.Get(), m_videoRenderer.Get(), &m_rendererPin,
                             QStringLiteral("Could not reconnect video to renderer"));
    if (FAILED(hr)) return hr;
    if (IsWindowed(m_rendererKind) && FAILED(hr = ConfigureWindowed(m_videoRenderer.Get(), true))) return hr;
    return SetAspectMode(m_videoRenderer.Get(), true, m_forceAspect ? 0 : 1);
}

HRESULT CPSPlayerGraph::ChangeRenderer(int32_t kind)
{
    if (!m_graph) return E_NOINTERFACE;
    if (kind > 5) return E_FAIL;
    Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ComPtr<IPin> previous;
    HRESULT hr = DetachVideoRenderer(m_graph.Get(), m_videoRenderer.Get(), &m_rendererPin, &previous);
    if (FAILED(hr)) return hr;
    ReleaseWindow(true);
    m_videoRenderer = nullptr;

    if (m_hardwareDecoder) {
        hr = RenewOwnDecoder(m_graph.Get(), CLSID_OwnMpeg2Decoder, QStringLiteral("MPEG Decoder"), kDecoderAsMade,
                             &m_videoDecoder, &m_decoderOut, &previous);
        if (FAILED(hr)) return hr;
    }

    const int32_t oldKind = m_rendererKind;
    hr = CreateRenderer(&m_videoRenderer, kind);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add new renderer"));
    hr = ConfigureRenderer(m_videoRenderer.Get(), true, kind);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not change video renderer"));
    hr = ConnectPinToFilterDirect(m_graph.Get(), previous.Get(), m_videoRenderer.Get(), nullptr);
    bool fellBack = false;
    if (hr == VFW_E_CANNOT_CONNECT || hr == VFW_E_NO_ACCEPTABLE_TYPES) {
        // The new kind cannot show the decoder's pictures: the previous one comes back.
        m_graph->RemoveFilter(m_videoRenderer.Get());
        ReleaseWindow(true);
        m_videoRenderer = nullptr;
        hr = CreateRenderer(&m_videoRenderer, oldKind);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add prev renderer"));
        hr = ConfigureRenderer(m_videoRenderer.Get(), true, oldKind);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not change prev video renderer"));
        hr = ConnectPinToFilterDirect(m_graph.Get(), previous.Get(), m_videoRenderer.Get(), nullptr);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not reconnect prev renderer"));
        kind = oldKind;
        fellBack = true;
    } else if (FAILED(hr)) {
        return Fail(hr, QStringLiteral("Could not connect new renderer"));
    }
    hr = previous->ConnectedTo(&m_rendererPin);
    if (FAILED(hr)) {
        m_rendererPin = nullptr;
        return Fail(hr, QStringLiteral("Could not get renderer pin"));
    }
    const int32_t was = m_rendererKind;
    m_rendererKind = kind;
    if (IsWindowed(kind) && FAILED(hr = ConfigureWindowed(m_videoRenderer.Get(), true))) return hr;
    SetAspectMode(m_videoRenderer.Get(), true, m_forceAspect ? 0 : 1);
    if (fellBack) {
        m_rendererKind = was;
        return S_FALSE;
    }

    // The metadata side gets a renderer of the new kind too.
    if (m_overlayFilter) CGraphHolder::RemoveDownstream(m_graph.Get(), m_overlayFilter.Get());
    ReleaseWindow(false);
    m_metaRenderer = nullptr;
    hr = AddMetaRenderer();
    if (FAILED(hr)) {
        if (m_errorText == QStringLiteral("Could not add Meta renderer")) m_errorText = QStringLiteral("Could not re-add Meta renderer");
        return hr;
    }
    return SetAspectMode(m_metaRenderer.Get(), false, 1);
}
