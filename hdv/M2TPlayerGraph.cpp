#include "hdv/M2TPlayerGraph.h"

#include <QFileInfo>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "foundation/CodecUtils.h"
#include "foundation/EvrStill.h"
#include "foundation/ShownRecords.h"
#include "foundation/PinHelpers.h"
#include "foundation/PlayerSteps.h"
#include "hdv/M2TStream.h"
#include "hdv/M2TDemultiplexor.h"
#include "hdv/M2TDemultiplexor720.h"
#include "hdv/M2TVideoMetaTrans.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/DmoInterfaces.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/render/VideoRenderer.h"
#include "platform/FileTimeEpoch.h"

namespace {


bool IsWindowed(int32_t kind) { return kind == 3 || kind == 4; }
bool IsVmr7(int32_t kind) { return kind == 1 || kind == 3; }

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Texts that lead the user to the options when a decoder refuses the renderer.
const QString kVmr7TypesText = QStringLiteral(
    "The third-party video decoder and the VMR7 renderer could not find a mutually agreeable media type.\n\n"
    "The VMR7 renderer is more limited and is not recommended, so the easiest solution is to select a different "
    "renderer in Tools>Options>Rendering.\n\nAlternatively, you could try selecting a different video decoder in "
    "Tools>Options>Video\u00A0Decoders, or try checking the properties of the video decoder.");
const QString kTypesText = QStringLiteral(
    "The third-party video decoder and the renderer could not find a mutually agreeable media type.\n\n"
    "The easiest solution is to try selecting a different video decoder in Tools>Options>Video\u00A0Decoders. "
    "Alternatively you could try checking the properties of the video decoder but this usually requires more "
    "expertise.");

} // namespace

CM2TPlayerGraph::CM2TPlayerGraph() = default;

CM2TPlayerGraph::~CM2TPlayerGraph()
{
    if (m_events) m_events->SetNotifyWindow(nullptr, 0, 0);
    if (m_control) m_control->Stop();
    if (m_pVideoWindow) GiveBackWindow(m_pVideoWindow.Get(), m_hwndVideo);
    if (m_pMetaVideoWindow) GiveBackWindow(m_pMetaVideoWindow.Get(), m_hwndMeta);
    m_pVideoWindow = nullptr;
    m_pMetaVideoWindow = nullptr;
    m_reader = nullptr;
    m_overlay = nullptr;
    m_rendererInput = nullptr;
    m_decoderOutput = nullptr;
    m_decoder = nullptr;
    m_readerFilter = nullptr;
    m_overlayFilter = nullptr;
    m_audioRenderer = nullptr;
    m_metaRenderer = nullptr;
    m_videoRenderer = nullptr;
    m_seeking = nullptr;
    m_events = nullptr;
    m_control = nullptr;
    m_graph = nullptr;
}

void CM2TPlayerGraph::GiveBackWindow(IVideoWindow* vw, HWND window)
{
    if (auto* w = qobject_cast<QWidget*>(window)) w->show();
    vw->put_Visible(OAFALSE);
    vw->put_Owner(nullptr);
}

// ---- settings ------------------------------------------------------------------------------------

void CM2TPlayerGraph::SetMetaSource(int32_t kind)
{
    m_metaSource = kind;
    if (HasVideoRenderer()) {
        ResolveMetaSource();
        if (m_overlay) {
            m_overlay->m_metaSourceKind = m_metaSource;
            m_overlay->m_sourceAvailable = m_dateFound;
            m_overlay->m_fileTimeBase = m_recordingDate;
        }
    }
}

void CM2TPlayerGraph::SetTimeShift(bool enable, int32_t years, int32_t months, int32_t days, int32_t hours,
                                   int32_t minutes, int32_t seconds)
{
    m_timeShiftOn = enable;
    const int32_t v[6] = {years, months, days, hours, minutes, seconds};
    std::copy(v, v + 6, m_timeShift);
    if (HasVideoRenderer() && m_overlay) m_overlay->SetTimeShift(enable, years, months, days, hours, minutes, seconds);
}

void CM2TPlayerGraph::SetDateFormat(int32_t dateFormat, int32_t centuryThreshold)
{
    m_dateFormat = dateFormat;
    m_centuryThreshold = centuryThreshold;
    if (m_overlay) {
        m_overlay->m_dateFormat = dateFormat;
        m_overlay->m_centuryThreshold = centuryThreshold;
    }
}

void CM2TPlayerGraph::PassDisplaySettings()
{
    if (!m_overlay) return;
    m_overlay->m_dateFormat = m_dateFormat;
    m_overlay->m_centuryThreshold = m_centuryThreshold;
    m_overlay->m_dropNotation = m_dropNotation;
    m_overlay->m_frameNumberFlag = m_frameNumberFlag;
}

void CM2TPlayerGraph::ResolveMetaSource()
{
    m_dateFound = true;
    if (m_metaSource == 2) return;
    if (m_metaSource == 7 || m_metaSource == 8) {
        const QFileInfo info(m_filePath);
        const QDateTime t = m_metaSource == 7 ? info.birthTime() : info.lastModified();
        if (m_filePath.isEmpty() || !info.exists() || !t.isValid()) {
            m_dateFound = false;
            return;
        }
        // The overlay adds each frame's stream time: the base is the file's time at the first frame.
        const int64_t firstFrame = m_reader ? (m_reader->FirstGopPts() & 0x1FFFFFFFFLL) * 1000 / 9 : 0;
        m_recordingDate = t.toMSecsSinceEpoch() * 10000 + kFileTimeUnixEpoch - firstFrame;
        return;
    }
    m_dateFound = false;
}

// ---- renderers -----------------------------------------------------------------------------------

HRESULT CM2TPlayerGraph::CreateRenderer(ComPtr<IBaseFilter>* renderer, int32_t kind)
{
    return CreateRendererOfKind(m_graph.Get(), kind, renderer);
}

HRESULT CM2TPlayerGraph::ConfigureRenderer(IBaseFilter* renderer, bool primary, int32_t kind)
{
    if (!renderer) return E_POINTER;
    // A run starts on pictures decoded while paused, not on a decoder that the paused picture held back.
    auto* readied = primary ? dynamic_cast<vokt::render::CVideoRendererBase*>(renderer) : nullptr;
    if (readied) readied->SetReadyWhilePaused(true);
    // No renderer kind yet: nothing to set up.
    if (kind < 1 || kind > 5) return S_OK;
    return ConfigureRendererOfKind(*this, renderer, kind, primary);
}

HRESULT CM2TPlayerGraph::ConfigureWindowed(IBaseFilter* renderer, bool primary)
{
    QString error;
    const HRESULT hr = SetUpWindowedRenderer(*this, renderer, primary, m_notifyWindow, &error);
    return FAILED(hr) ? Fail(hr, error) : hr;
}

HRESULT CM2TPlayerGraph::SetAspectMode(IBaseFilter* renderer, bool primary, DWORD mode)
{
    return SetRendererAspectMode(*this, renderer, m_rendererKind, primary, mode);
}

void CM2TPlayerGraph::ReleaseWindowOne(bool withDisplay)
{
    if (m_pVideoWindow) GiveBackWindow(m_pVideoWindow.Get(), m_hwndVideo);
    m_pVideoWindow = nullptr;
    m_pBasicVideo = nullptr;
    m_pWc9 = nullptr;
    m_pWc7 = nullptr;
    if (withDisplay) m_pDisplay = nullptr;
}

// ---- building ------------------------------------------------------------------------------------

HRESULT CM2TPlayerGraph::CreateDecoder(const QString& name, const GUID& clsid)
{
    const QString failed = QStringLiteral(
        "Could not load the third-party MPEG-2 video decoder::\r\n\r\nName:\t%1\r\nGUID:\t%2\r\n\r\nThe decoder's "
        "registration with Windows seems to be damaged. If this problem persists, please try uninstalling and then "
        "reinstalling the decoder. If that does not work then you may have to reinstall Windows to fix its "
        "registration mechanism.");
    HRESULT hr;
    if (clsid == CLSID_OwnMpeg2Decoder) {
        m_ownDecoder = true;
        hr = CreateOwnCodecFilter(clsid, m_decoder);
        if (FAILED(hr) || !m_decoder)
            return Fail(FAILED(hr) ? hr : E_FAIL,
                        QStringLiteral("Failed to load Intel QuickSync video decoder. Try reinstalling VOKT Pro."));
    } else {
        m_ownDecoder = false;
        hr = CoCreateInstance(clsid, m_decoder);
        if (hr == REGDB_E_CLASSNOTREG) hr = CoCreateInstance(clsid, m_decoder);
        if (hr == E_NOINTERFACE) {
            // A media object: hosted by the wrapper filter.
            ComPtr<IBaseFilter> wrapper;
            if (SUCCEEDED(CoCreateInstance(CLSID_DMOWrapperFilter, wrapper)) && wrapper) {
                if (auto init = wrapper.As<IDMOWrapperFilter>(); init && SUCCEEDED(init->Init(clsid, DMOCATEGORY_VIDEO_DECODER))) {
                    m_decoder = wrapper;
                    hr = S_OK;
                }
            }
        }
        if (FAILED(hr) || !m_decoder) return Fail(FAILED(hr) ? hr : E_FAIL, failed.arg(name, clsid.ToString()));
    }
    hr = m_graph->AddFilter(m_decoder.Get(), QStringLiteral("MPEG Decoder"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add third-party MPEG-2 video decoder"));
    return S_OK;
}

HRESULT CM2TPlayerGraph::Build(const QString& decoderName, const QString& path, int32_t rendererKind,
                               const GUID& decoder, int32_t panelWidth, int32_t panelHeight)
{
    if (!m_hasVideo && !m_hasAudio) return E_FAIL;
    m_filePath = path;
    m_decoderName = decoderName;
    m_decoderClsid = decoder;
    HRESULT hr = CreateGraph(&m_graph, &m_control, &m_events, &m_seeking,
                             QStringLiteral("Could not create the Media Seek object"));
    if (FAILED(hr)) return hr;

    if (m_hasVideo) {
        hr = CreateRenderer(&m_videoRenderer, rendererKind);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add renderer"));
        m_rendererKind = rendererKind;
        hr = ConfigureRenderer(m_videoRenderer.Get(), true, rendererKind);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not initialise video renderer"));
    }
    if (FAILED(hr = CreateDecoder(decoderName, decoder))) return hr;

    m_reader = m_is720 ? new (std::nothrow) M2TDemultiplexor720 : new (std::nothrow) M2TDemultiplexor;
    if (!m_reader)
        return Fail(E_FAIL, m_is720 ? QStringLiteral("Could not create the M2T720 reader")
                                    : QStringLiteral("Could not create the M2T reader"));
    m_readerFilter = m_reader;
    int32_t reason = 0;
    m_reader->Load(path, &reason);
    if (reason != 0)
        return Fail(E_FAIL, QString::asprintf(m_is720 ? "Could not load M2T720 file (reason %d) - %s"
                                                      : "Could not load M2T file (reason %d) - %s",
                                              reason, hdv::M2TLoadReasonText(reason)));
    hr = m_graph->AddFilter(m_readerFilter.Get(), QStringLiteral("M2T Reader"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add M2T reader"));
    {
        ComPtr<IPin> pin;
        hr = FindUnconnectedPin(m_readerFilter.Get(), PINDIR_OUTPUT, &pin);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get M2T reader pin"));
    }
    ResolveMetaSource();

    const QString nameGuid = QStringLiteral(":\r\n\r\nName:\t%1\r\nGUID:\t%2").arg(decoderName, decoder.ToString());
    if (m_hasVideo) {
        hr = ConnectFiltersDirect(m_graph.Get(), m_readerFilter.Get(), m_decoder.Get());
        if (FAILED(hr))
            return Fail(hr, QStringLiteral("Could not connect video to third-party MPEG-2 video decoder filter") + nameGuid);
        hr = FindUnconnectedPin(m_decoder.Get(), PINDIR_OUTPUT, &m_decoderOutput);
        if (FAILED(hr))
            return Fail(hr, QStringLiteral("Could not find an output pin for third-party MPEG-2 video decoder filter") +
                                nameGuid);
        hr = ConnectPinToFilterDirect(m_graph.Get(), m_decoderOutput.Get(), m_videoRenderer.Get(), nullptr);
        if (hr == VFW_E_CANNOT_CONNECT || hr == VFW_E_NO_ACCEPTABLE_TYPES)
            return Fail(E_FAIL, IsVmr7(rendererKind) ? kVmr7TypesText : kTypesText);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to video renderer."));
        m_decoderOutput->ConnectedTo(&m_rendererInput);
    }

    DWORD caps = 0;
    m_seeking->GetCapabilities(&caps);
    LONGLONG duration = 0;
    hr = m_seeking->GetDuration(&duration);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get duration"));
    m_duration = duration;

    if (IsWindowed(m_rendererKind) && FAILED(hr = ConfigureWindowed(m_videoRenderer.Get(), true))) return hr;

    if (m_hasAudio) {
        ComPtr<IBaseFilter> audioDecoder;
        hr = CoCreateInstance(CLSID_CMpegAudioCodec, audioDecoder);
        if (FAILED(hr) || !audioDecoder)
            return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create Audio decoder"));
        hr = m_graph->AddFilter(audioDecoder.Get(), QStringLiteral("Audio Decoder"));
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Audio decoder"));
        hr = ConnectFiltersDirect(m_graph.Get(), m_readerFilter.Get(), audioDecoder.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to audio decoder"));
        hr = CoCreateInstance(CLSID_DSoundRender, m_audioRenderer);
        if (FAILED(hr) || !m_audioRenderer)
            return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create Audio renderer"));
        hr = m_graph->AddFilter(m_audioRenderer.Get(), QString());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Audio renderer"));
        hr = ConnectFilters(m_graph.Get(), audioDecoder.Get(), m_audioRenderer.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not render audio output"));
        auto clock = m_audioRenderer.As<IReferenceClock>();
        auto mediaFilter = m_graph.As<IMediaFilter>();
        hr = clock && mediaFilter ? mediaFilter->SetSyncSource(clock.Get()) : E_NOINTERFACE;
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set the reference clock"));
    }

    if (m_hasMeta) {
        m_overlay = m_is720 ? new (std::nothrow) CM2TVideoMetaTrans720 : new (std::nothrow) CM2TVideoMetaTrans;
        if (!m_overlay) return Fail(E_FAIL, QStringLiteral("Could not create the Meta Filter"));
        m_overlayFilter = m_overlay;
        m_overlay->m_panelWidth = panelWidth;
        m_overlay->m_panelHeight = panelHeight;
        m_overlay->UpdateLayout();
        PassDisplaySettings();
        m_overlay->m_metaSourceKind = m_metaSource;
        m_overlay->m_sourceAvailable = m_dateFound;
        m_overlay->m_fileTimeBase = m_recordingDate;
        m_overlay->SetTimeShift(m_timeShiftOn, m_timeShift[0], m_timeShift[1], m_timeShift[2], m_timeShift[3],
                                m_timeShift[4], m_timeShift[5]);
        hr = m_graph->AddFilter(m_overlayFilter.Get(), QStringLiteral("M2T Metadata"));
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Meta filter"));
        hr = ConnectFiltersDirect(m_graph.Get(), m_readerFilter.Get(), m_overlayFilter.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to Meta filter"));
        hr = CreateRenderer(&m_metaRenderer, rendererKind);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Meta renderer"));
        hr = ConfigureRenderer(m_metaRenderer.Get(), false, m_rendererKind);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not initialise Meta renderer"));
        TurnOffDeinterlacing(m_metaRenderer.Get(), rendererKind);
        hr = ConnectPanelRenderer(m_graph.Get(), m_overlayFilter.Get(), m_metaRenderer.Get(),
                                  QStringLiteral("Could not connect meta to renderer"));
        if (FAILED(hr)) return hr;
        if (IsWindowed(m_rendererKind) && FAILED(hr = ConfigureWindowed(m_metaRenderer.Get(), false))) return hr;
    }

    if (m_rendererKind >= 1 && m_rendererKind <= 5) {
        hr = SetAspectMode(m_videoRenderer.Get(), true, m_forceAspect ? 0 : 1);
        if (SUCCEEDED(hr) && m_metaRenderer) hr = SetAspectMode(m_metaRenderer.Get(), false, 1);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set aspect ratio mode"));
    }

    return SendEventsToWindow(m_events.Get());
}

// ---- transport -----------------------------------------------------------------------------------

int CM2TPlayerGraph::State() const
{
    if (!m_control) return -1;
    OAFilterState s = State_Stopped;
    if (FAILED(m_control->GetState(500, &s))) return -1;
    return int(s);
}

HRESULT CM2TPlayerGraph::GetCapabilities(DWORD* capabilities)
{
    if (!capabilities) return E_POINTER;
    HRESULT hr = m_seeking ? m_seeking->GetCapabilities(capabilities) : E_NOINTERFACE;
    if (FAILED(hr)) Fail(hr, QStringLiteral("Could not get capabilities"));
    return hr;
}

HRESULT CM2TPlayerGraph::WaitForState(bool pausing, OAFilterState* state)
{
    if (pausing) Sleep(0);
    return WaitForGraphState(m_control.Get(), pausing, state);
}

HRESULT CM2TPlayerGraph::Run()
{
    if (!m_control) return E_NOINTERFACE;
    HRESULT hr = m_control->Run();
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not run filter graph"));
    OAFilterState s = 0;
    return WaitForState(false, &s);
}

HRESULT CM2TPlayerGraph::PauseAndWait(const QString& stateText, bool diagnose)
{
    HRESULT hr = m_control->Pause();
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not pause filter graph"));
    OAFilterState s = 0;
    hr = WaitForState(true, &s);
    if (hr != S_OK && hr != VFW_S_CANT_CUE) {
        QString text = stateText;
        if (diagnose) {
            text += QStringLiteral("\n\n");
            const std::pair<const char*, IBaseFilter*> renderers[] = {
                {"Video", m_videoRenderer.Get()}, {"Meta", m_metaRenderer.Get()}, {"Audio", m_audioRenderer.Get()}};
            for (const auto& [name, f] : renderers) {
                if (!f) continue;
                FILTER_STATE fs = State_Stopped;
                const HRESULT r = f->GetState(0, &fs);
                text += QString::asprintf("%s Renderer 0x%08x %d\n", name, unsigned(r), int(fs));
            }
        }
        return Fail(hr, text);
    }
    if (s != State_Paused) return Fail(E_FAIL, QStringLiteral("Failed to confirm pause"));
    return S_OK;
}

HRESULT CM2TPlayerGraph::Pause()
{
    if (!m_control) return E_NOINTERFACE;
    // The position due by the clock: what is on screen when the renderer keeps up.
    int64_t position = 0;
    const bool due = m_overlay && m_overlay->GetCurrentSampleTime(&position) == S_OK;
    HRESULT hr = PauseAndWait(QStringLiteral("Failed to get paused graph state"), true);
    if (FAILED(hr) || hr != S_OK) return hr;
    // The reader delivers again from the frame the renderer holds, else the one due by the clock; neither
    // known (the panel has not caught up yet), it stays where it is rather than going back to the start.
    const auto seeking = ComPtr<IBaseFilter>(m_videoRenderer).As<IMediaSeeking>();
    LONGLONG at = 0;
    CM2TVideoMetaTrans::CuedRecord shown;
    if (m_overlay && seeking && seeking->GetCurrentPosition(&at) == S_OK &&
        m_overlay->CopyRecordAt(at, kStillRecordTolerance, kStillRecordWait, &shown)) {
        if (m_reader) m_reader->AimAtPicture(hdv::ReadMetaHeader(shown.header.data()).FramePts);
        SetPosition(shown.position);
        if (m_reader) m_reader->AimAtPicture(std::nullopt);
    } else if (due)
        SetPosition(position);
    return S_OK;
}

HRESULT CM2TPlayerGraph::PauseAndSyncDemux()
{
    if (!m_control) return E_NOINTERFACE;
    HRESULT hr = PauseAndWait(QStringLiteral("Failed to get paused graph state"), false);
    if (hr != S_OK) return hr;
    if (m_reader) m_reader->SeekToLastFrame();
    return S_OK;
}

HRESULT CM2TPlayerGraph::Stop()
{
    if (!m_control) return E_NOINTERFACE;
    m_control->Stop();
    OAFilterState s = 0;
    return WaitForState(false, &s);
}

HRESULT CM2TPlayerGraph::SetPosition(int64_t position)
{
    if (!m_seeking) return E_NOINTERFACE;
    LONGLONG cur = std::max<int64_t>(0, position);
    HRESULT hr = m_seeking->SetPositions(&cur, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set position"));
    return hr;
}

int64_t CM2TPlayerGraph::ToPosition(uint32_t slider) const
{
    return m_sliderRange > 0 ? m_duration * int64_t(slider) / m_sliderRange : 0;
}

uint32_t CM2TPlayerGraph::ToSlider(int64_t position) const
{
    return m_duration > 0 ? uint32_t(position * m_sliderRange / m_duration) : 0;
}

HRESULT CM2TPlayerGraph::SeekToFrame(int64_t sliderPosition)
{
    sliderPosition = std::clamp<int64_t>(sliderPosition, 0, UINT32_MAX);
    return MoveAroundVmr7Stop(IsVmr7(m_rendererKind), m_control.Get(), [this] { Stop(); },
                              [&] { return SetPosition(ToPosition(uint32_t(sliderPosition))); });
}

HRESULT CM2TPlayerGraph::GetFrameCount(int64_t* count)
{
    if (!count) return E_POINTER;
    *count = int64_t(m_sliderRange) + 1;
    return S_OK;
}

HRESULT CM2TPlayerGraph::GetCurrentFrame(int64_t* sliderPosition)
{
    if (!sliderPosition) return E_POINTER;
    if (!m_overlay) return E_NOINTERFACE;
    int64_t position = 0;
    const HRESULT hr = m_overlay->GetCurrentSampleTime(&position);
    *sliderPosition = hr == S_OK ? ToSlider(position) : 0;
    return hr;
}

HRESULT CM2TPlayerGraph::GetDemuxFrame(uint32_t* sliderPosition)
{
    if (!sliderPosition) return E_POINTER;
    if (!m_reader) return E_NOINTERFACE;
    int64_t position = 0;
    const HRESULT hr = m_reader->GetCurrentPosition(&position);
    *sliderPosition = ToSlider(position);
    return hr;
}

HRESULT CM2TPlayerGraph::StepFrame(bool forward)
{
    if (!m_reader) return E_UNEXPECTED;
    return MoveAroundVmr7Stop(IsVmr7(m_rendererKind), m_control.Get(), [this] { StopKeepingPlace(*this, m_reader); },
                              [&] { return m_reader->StepFrame(forward); });
}

HRESULT CM2TPlayerGraph::StepGop(bool forward)
{
    if (!m_reader) return E_UNEXPECTED;
    return MoveAroundVmr7Stop(IsVmr7(m_rendererKind), m_control.Get(), [this] { StopKeepingPlace(*this, m_reader); },
                              [&] { return m_reader->StepGop(forward); });
}

HRESULT CM2TPlayerGraph::Recue()
{
    if (!m_reader) return E_UNEXPECTED;
    return m_reader->SeekToPosition(m_reader->StartPosition(), m_reader->FrameIndex());
}

bool CM2TPlayerGraph::GetGraphEvent(long* code, LONG_PTR* param)
{
    return DrainPlayerGraphEvents(m_events.Get(), m_rendererInput.Get(), code, param);
}

// ---- renderer changes ----------------------------------------------------------------------------

HRESULT CM2TPlayerGraph::ReconnectRenderer()
{
    if (!m_graph) return E_NOINTERFACE;
    if (m_pDisplay) return S_OK;
    Stop();
    Sleep(10);
    HRESULT hr = S_OK;
    if (m_metaRenderer && FAILED(hr = ReconnectMetaRenderer(m_graph.Get(), m_metaRenderer.Get()))) return hr;
    ComPtr<IPin> upstream;
    hr = DetachVideoRenderer(m_graph.Get(), m_videoRenderer.Get(), &m_rendererInput, &upstream);
    if (FAILED(hr)) return hr;
    ReleaseWindowOne(false);
    m_videoRenderer = nullptr;
    hr = CreateRenderer(&m_videoRenderer, m_rendererKind);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not re-add renderer"));
    hr = ConfigureRenderer(m_videoRenderer.Get(), true, m_rendererKind);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not reset video renderer"));
    hr = AttachVideoRenderer(m_graph.Get(), upstream.Get(), m_videoRenderer.Get(), &m_rendererInput,
                             QStringLiteral("Could not reconnect video to renderer"));
    if (FAILED(hr)) return hr;
    if (IsWindowed(m_rendererKind) && FAILED(hr = ConfigureWindowed(m_videoRenderer.Get(), true))) return hr;
    return SetAspectMode(m_videoRenderer.Get(), true, m_forceAspect ? 0 : 1);
}

HRESULT CM2TPlayerGraph::ChangeRenderer(int32_t kind)
{
    if (!m_graph) return E_NOINTERFACE;
    if (kind > 5) return E_FAIL;
    bool newKindStays = true;
    Stop();
    Sleep(10);
    ComPtr<IPin> upstream;
    HRESULT hr = DetachVideoRenderer(m_graph.Get(), m_videoRenderer.Get(), &m_rendererInput, &upstream);
    if (FAILED(hr)) return hr;
    ReleaseWindowOne(true);
    m_videoRenderer = nullptr;

    if (m_ownDecoder) {
        hr = RenewOwnDecoder(m_graph.Get(), CLSID_OwnMpeg2Decoder, QStringLiteral("MPEG Decoder"), kDecoderAsMade,
                             &m_decoder, &m_decoderOutput, &upstream);
        if (FAILED(hr)) return hr;
    }

    const int32_t previous = m_rendererKind;
    hr = CreateRenderer(&m_videoRenderer, kind);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add new renderer"));
    hr = ConfigureRenderer(m_videoRenderer.Get(), true, kind);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not change video renderer"));
    hr = ConnectPinToFilterDirect(m_graph.Get(), upstream.Get(), m_videoRenderer.Get(), nullptr);
    if (hr == VFW_E_CANNOT_CONNECT || hr == VFW_E_NO_ACCEPTABLE_TYPES) {
        newKindStays = false;
        m_graph->RemoveFilter(m_videoRenderer.Get());
        m_videoRenderer = nullptr;
        ReleaseWindowOne(true);
        hr = CreateRenderer(&m_videoRenderer, previous);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add prev renderer"));
        hr = ConfigureRenderer(m_videoRenderer.Get(), true, previous);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not change prev video renderer"));
        hr = ConnectPinToFilterDirect(m_graph.Get(), upstream.Get(), m_videoRenderer.Get(), nullptr);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not reconnect prev renderer"));
        kind = previous;
    } else if (FAILED(hr)) {
        return Fail(hr, QStringLiteral("Could not connect new renderer"));
    }
    hr = upstream->ConnectedTo(&m_rendererInput);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get renderer pin"));
    m_rendererKind = kind;
    if (IsWindowed(kind) && FAILED(hr = ConfigureWindowed(m_videoRenderer.Get(), true))) return hr;
    SetAspectMode(m_videoRenderer.Get(), true, m_forceAspect ? 0 : 1);
    // Fallen back: the previous kind is in place and the panel's branch untouched.
    if (!newKindStays) return S_FALSE;

    // The panel's renderer follows the new kind.
    if (m_overlayFilter) CGraphHolder::RemoveDownstream(m_graph.Get(), m_overlayFilter.Get());
    m_pMetaDisplay = nullptr;
    m_pMetaWc9 = nullptr;
    m_pMetaWc7 = nullptr;
    m_metaRenderer = nullptr;
    m_pMetaBasicVideo = nullptr;
    if (m_pMetaVideoWindow) GiveBackWindow(m_pMetaVideoWindow.Get(), m_hwndMeta);
    m_pMetaVideoWindow = nullptr;
    if (!m_overlayFilter) return S_OK;
    hr = CreateRenderer(&m_metaRenderer, kind);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not re-add Meta renderer"));
    hr = ConfigureRenderer(m_metaRenderer.Get(), false, kind);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not initialise Meta renderer"));
    TurnOffDeinterlacing(m_metaRenderer.Get(), kind);
    hr = ConnectPanelRenderer(m_graph.Get(), m_overlayFilter.Get(), m_metaRenderer.Get(),
                              QStringLiteral("Could not connect meta to renderer"));
    if (FAILED(hr)) return hr;
    if (IsWindowed(kind) && FAILED(hr = ConfigureWindowed(m_metaRenderer.Get(), false))) return hr;
    return SetAspectMode(m_metaRenderer.Get(), false, 1);
}

// ---- display -------------------------------------------------------------------------------------

void CM2TPlayerGraph::Letterbox(const RECT& dst, LONG sourceW, LONG sourceH, LONG displayW, RECT* out) const
{
    *out = dst;
    const LONG W = dst.right - dst.left, H = dst.bottom - dst.top;
    if (displayW <= 0 || sourceH <= 0) return;
    const LONG fit = LONG(int64_t(W) * sourceH / displayW);
    if (fit <= H) {
        out->top = (H - fit) / 2;
        out->bottom = out->top + fit;
    } else {
        const LONG w = LONG(int64_t(H) * displayW / sourceH);
        out->left = (W - w) / 2;
        out->right = out->left + w;
    }
    (void)sourceW;
}

HRESULT CM2TPlayerGraph::SetVideoPosition(RECT* destination, const RECT& source)
{
    if (!destination) return E_POINTER;
    RECT dst = *destination;
    const LONG sw = source.right - source.left, sh = source.bottom - source.top;
    if (m_forceAspect || m_pVideoWindow) {
        LONG display = sw;
        if (m_forceAspect) {
            const LONG h = sh == 1088 ? 1080 : sh;
            display = m_forcedAspect == 1 ? h * 4 / 3 : h * 16 / 9;
        }
        Letterbox(*destination, sw, sh, display, &dst);
    }
    const HRESULT hr = PlaceVideoRenderer(*this, source, dst);
    m_videoRect = *destination;
    m_sourceRect = source;
    return hr;
}

HRESULT CM2TPlayerGraph::SetMetaPosition(int32_t offset, const RECT& panel, RECT* destination)
{
    if (!destination) return E_POINTER;
    const HRESULT hr = PlaceMetaRenderer(*this, offset, panel, destination);
    m_metaRect = *destination;
    return hr;
}

HRESULT CM2TPlayerGraph::GetCurrentImage(BITMAPINFOHEADER* header, BYTE** image)
{
    if (!header || !image) return E_POINTER;
    *header = BITMAPINFOHEADER{};
    *image = nullptr;
    auto grab = [&]() -> HRESULT {
        if (m_pDisplay) {
            const LONG sw = m_sourceRect.right - m_sourceRect.left, sh = m_sourceRect.bottom - m_sourceRect.top;
            RECT dst;
            Letterbox(m_videoRect, sw, sh, sw, &dst);
            return GrabEvrStill(m_pDisplay.Get(), dst, m_videoRect, header, image);
        }
        if (m_pWc9) return m_pWc9->GetCurrentImage(image);
        if (m_pWc7) return m_pWc7->GetCurrentImage(image);
        return E_FAIL;
    };
    return GrabShownPicture(m_videoRenderer.Get(), image, grab, &m_stillPosition, &m_stillKnown);
}

bool CM2TPlayerGraph::CopyStillRecord(CM2TVideoMetaTrans::CuedRecord* out)
{
    if (!m_overlay) return false;
    if (m_stillKnown && m_overlay->CopyRecordAt(m_stillPosition, kStillRecordTolerance, kStillRecordWait, out))
        return true;
    return m_overlay->CopyCuedRecord(out);
}
