#include "avchd/AVCPlayerGraph.h"

#include <QDir>
#include <QFileInfo>
#include <QWidget>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "avchd/AVCDemultiplexor.h"
#include "avchd/AVCVideoMetaTrans.h"
#include "foundation/AudioTransforms.h"
#include "foundation/CodecUtils.h"
#include "foundation/EvrStill.h"
#include "foundation/FileAccess.h"
#include "foundation/PinHelpers.h"
#include "foundation/PlayerSteps.h"
#include "foundation/PlaylistDates.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/DmoInterfaces.h"
#include "platform/codecs/VideoDecoderFilter.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/render/VideoRenderer.h"
#include "platform/FileTimeEpoch.h"

namespace {

int64_t FileTimeOf(const QDateTime& t) { return t.toMSecsSinceEpoch() * 10000 + kFileTimeUnixEpoch; }

// A civil date as a FILETIME value, taken as it stands (no zone).
int64_t FileTimeOfCivil(int year, int month, int day, int hour, int minute, int second)
{
    CivilTime c;
    c.year = year;
    c.month = month;
    c.day = day;
    c.hour = hour;
    c.minute = minute;
    c.second = second;
    return NormaliseCivilTime(c) * 10000000 + kFileTimeUnixEpoch;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace

CAVCPlayerGraph::CAVCPlayerGraph() = default;

CAVCPlayerGraph::~CAVCPlayerGraph()
{
    if (m_mediaEvent) m_mediaEvent->SetNotifyWindow(nullptr, 0, 0);
    if (m_mediaControl) m_mediaControl->Stop();
    if (m_overlay) m_overlay->SetMapWindow(nullptr);
    if (m_pVideoWindow) GiveBackRendererWindow(m_pVideoWindow.Get(), m_hwndVideo);
    if (m_pMetaVideoWindow) GiveBackRendererWindow(m_pMetaVideoWindow.Get(), m_hwndMeta);
    m_overlay = nullptr;
    m_demux = nullptr;
    m_rendererPin = nullptr;
    m_decoderOutput = nullptr;
    m_videoDecoder = nullptr;
    m_overlayFilter = nullptr;
    m_demuxFilter = nullptr;
    m_metaRenderer = nullptr;
    m_videoRenderer = nullptr;
    m_mediaSeeking = nullptr;
    m_mediaEvent = nullptr;
    m_mediaControl = nullptr;
    m_graph = nullptr;
}

// ---- the recording date ------------------------------------------------------------------------

void CAVCPlayerGraph::SetMetaSource(int32_t kind)
{
    m_metaSourceKind = kind;
    if (m_pDisplay || m_pWc9 || m_pWc7 || m_pVideoWindow) {
        ResolveMetaSource();
        PassMetaSource();
    }
}

void CAVCPlayerGraph::SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours,
                                   int32_t minutes, int32_t seconds)
{
    m_timeShiftOn = on;
    m_timeShift = {years, months, days, hours, minutes, seconds};
    if ((m_pDisplay || m_pWc9 || m_pWc7 || m_pVideoWindow) && m_overlay)
        m_overlay->SetTimeShift(on, years, months, days, hours, minutes, seconds);
}

void CAVCPlayerGraph::PassMetaSource()
{
    if (!m_overlay || !m_demux) return;
    m_overlay->m_metaSourceKind = m_metaSourceKind;
    m_overlay->m_found = m_dateFound;
    // The overlay adds each picture's PTS: the base goes back by the first one, so the first picture
    // shows the date itself.
    m_overlay->m_baseTime = m_baseTime - int64_t(m_demux->FileStartPts() * 1000 / 9);
}

void CAVCPlayerGraph::PassDisplaySettings()
{
    if (!m_overlay) return;
    m_overlay->m_dateFormat = m_dateFormat;
    m_overlay->m_dropNotation = m_dropNotation;
    m_overlay->m_gpsDecimal = m_gpsDecimal;
    m_overlay->m_gpsImperial = m_gpsImperial;
    m_overlay->m_gpsLayout = m_panelLayout != 0;
    m_overlay->UpdateLayout();
}

void CAVCPlayerGraph::ResolveMetaSource()
{
    if (!m_demux) return;
    const bool mdpm = m_demux->HasCameraMetadata();
    m_dateFound = true;
    switch (m_metaSourceKind) {
    case 2: m_dateFound = mdpm; break;
    case 5: m_dateFound = ReadPlaylistDate(m_fileName); break;
    case 7: m_dateFound = ReadFileCreatedDate(m_fileName); break;
    case 8: m_dateFound = ReadFileModifiedDate(m_fileName); break;
    case 9:
        if (mdpm) {
            m_metaSourceKind = 2;
        } else if (ReadPlaylistDate(m_fileName)) {
            m_metaSourceKind = 5;
        } else {
            m_metaSourceKind = 2;
            m_dateFound = false;
        }
        break;
    default: m_dateFound = false; break;
    }
}

bool ReadAVCPlaylistDate(const QString& fileName, int64_t& baseTime, QString* playlist)
{
    // The clip's own folder first, then the PLAYLIST folder beside it (STREAM and PLAYLIST are siblings).
    const QString folder = GetFolderPart(fileName);
    for (const QString& dir : {folder, folder + QStringLiteral("/../PLAYLIST")}) {
        const QDir d(dir);
        const QStringList entries = d.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
        for (const QString& name : entries) {
            if (!name.endsWith(QStringLiteral(".MPL"), Qt::CaseInsensitive)) continue;
            MplsClipDate date;
            if (!ReadMplsClipDateTime(fileName, d.filePath(name), date)) continue;
            baseTime = FileTimeOfCivil(date.year, date.month, date.day, date.hour, date.minute, date.second);
            if (playlist) *playlist = QDir::cleanPath(d.filePath(name));
            return true;
        }
    }
    return false;
}

bool CAVCPlayerGraph::ReadPlaylistDate(const QString& fileName)
{
    return ReadAVCPlaylistDate(fileName, m_baseTime, nullptr);
}

bool CAVCPlayerGraph::ReadFileCreatedDate(const QString& fileName)
{
    const QFileInfo info(fileName);
    // The file system's birth time; a file system without one has no creation date to show.
    const QDateTime t = info.birthTime();
    if (!info.exists() || !t.isValid()) return false;
    m_baseTime = FileTimeOf(t);
    return true;
}

bool CAVCPlayerGraph::ReadFileModifiedDate(const QString& fileName)
{
    const QFileInfo info(fileName);
    const QDateTime t = info.lastModified();
    if (!info.exists() || !t.isValid()) return false;
    m_baseTime = FileTimeOf(t);
    return true;
}

// ---- building ------------------------------------------------------------------------------------

HRESULT CAVCPlayerGraph::CreateRenderer(ComPtr<IBaseFilter>* renderer, int32_t kind)
{
    return CreateRendererOfKind(m_graph.Get(), kind, renderer);
}

HRESULT CAVCPlayerGraph::ConfigureFor(IBaseFilter* renderer, bool primary)
{
    // A run starts on pictures decoded while paused, not on a decoder that the paused picture held back.
    auto* readied = primary ? dynamic_cast<vokt::render::CVideoRendererBase*>(renderer) : nullptr;
    if (readied) readied->SetReadyWhilePaused(true);
    return ConfigureRendererOfKind(*this, renderer, m_rendererKind, primary);
}

HRESULT CAVCPlayerGraph::SetUpWindowed(IBaseFilter* renderer, bool primary)
{
    QString error;
    const HRESULT hr = SetUpWindowedRenderer(*this, renderer, primary, m_notifyWindow, &error);
    return FAILED(hr) ? Fail(hr, error) : hr;
}

HRESULT CAVCPlayerGraph::SetAspectModes()
{
    HRESULT hr = S_OK;
    if (m_videoRenderer)
        hr = SetRendererAspectMode(*this, m_videoRenderer.Get(), m_rendererKind, true, m_forceAspect ? 0 : 1);
    if (SUCCEEDED(hr) && m_metaRenderer) hr = SetRendererAspectMode(*this, m_metaRenderer.Get(), m_rendererKind, false, 1);
    return hr;
}

HRESULT CAVCPlayerGraph::CreateVideoDecoder(const GUID& clsid, const QString& name)
{
    m_decoderClsid = clsid;
    HRESULT hr = S_OK;
    if (clsid == CLSID_OwnAvcDecoder) {
        m_ownDecoder = true;
        hr = CreateOwnCodecFilter(clsid, m_videoDecoder);
        if (FAILED(hr) || !m_videoDecoder)
            return Fail(FAILED(hr) ? hr : E_FAIL,
                        QStringLiteral("Failed to load Intel QuickSync video decoder. Try reinstalling VOKT Pro."));
    } else {
        m_ownDecoder = false;
        hr = CoCreateInstance(clsid, m_videoDecoder);
        if (hr == REGDB_E_CLASSNOTREG) hr = CoCreateInstance(clsid, m_videoDecoder);
        if (hr == E_NOINTERFACE) {
            // A media object: hosted in the wrapper filter.
            ComPtr<IBaseFilter> wrapper;
            hr = CoCreateInstance(CLSID_DMOWrapperFilter, wrapper);
            if (SUCCEEDED(hr) && wrapper) {
                auto init = wrapper.As<IDMOWrapperFilter>();
                hr = init ? init->Init(clsid, DMOCATEGORY_VIDEO_DECODER) : E_NOINTERFACE;
                if (SUCCEEDED(hr)) m_videoDecoder = wrapper;
            } else if (SUCCEEDED(hr)) {
                hr = E_FAIL;
            }
        }
        if (FAILED(hr) || !m_videoDecoder)
            return Fail(FAILED(hr) ? hr : E_FAIL,
                        QStringLiteral("Could not load the third-party AVC video decoder::\r\n\r\nName:\t%1\r\nGUID:\t%2"
                                       "\r\n\r\nThe decoder's registration with Windows seems to be damaged. If this "
                                       "problem persists, please try uninstalling and then reinstalling the "
                                       "decoder. If that does not work then you may have to reinstall Windows to fix "
                                       "its registration mechanism.")
                            .arg(name, clsid.ToString()));
    }
    vokt::codecs::UseFewDecoderThreads(m_videoDecoder.Get());
    hr = m_graph->AddFilter(m_videoDecoder.Get(), QStringLiteral("AVC Decoder"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add third-party AVC video decoder"));
    return S_OK;
}

HRESULT CAVCPlayerGraph::BuildAudio(const GUID& ac3Decoder, const QString& ac3Name)
{
    ComPtr<IBaseFilter> renderer;
    HRESULT hr = S_OK;
    if (m_demux->AudioKind() == 3) {
        ComPtr<IBaseFilter> decoder;
        hr = CoCreateInstance(ac3Decoder, decoder);
        if (FAILED(hr) || !decoder)
            return Fail(FAILED(hr) ? hr : E_FAIL,
                        QStringLiteral("Could not load the third-party audio decoder:\r\n\r\nName:\t%1\r\nGUID:\t%2"
                                       "\r\n\r\nThe decoder's registration with Windows seems to be damaged. If this "
                                       "problem persists, please try uninstalling and then reinstalling the "
                                       "decoder. If that does not work then you may have to reinstall Windows to fix "
                                       "its registration mechanism.")
                            .arg(ac3Name, ac3Decoder.ToString()));
        hr = m_graph->AddFilter(decoder.Get(), QStringLiteral("Audio Decoder"));
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Audio decoder"));
        ComPtr<IPin> audioPin;
        hr = FindUnconnectedPin(m_demuxFilter.Get(), PINDIR_OUTPUT, &audioPin);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get audio output pin"));
        hr = ConnectPinToFilterDirect(m_graph.Get(), audioPin.Get(), decoder.Get(), nullptr);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to audio decoder"));
        ComPtr<IPin> decoderOut;
        hr = FindUnconnectedPin(decoder.Get(), PINDIR_OUTPUT, &decoderOut);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get audio decoder output pin"));
        hr = CoCreateInstance(CLSID_DSoundRender, renderer);
        if (FAILED(hr) || !renderer) return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create Audio renderer"));
        hr = m_graph->AddFilter(renderer.Get(), QString());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Audio renderer"));
        hr = ConnectPinToFilterDirect(m_graph.Get(), decoderOut.Get(), renderer.Get(), nullptr);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not render audio output"));
        if (!IsPinConnected(audioPin.Get()) || !IsPinConnected(decoderOut.Get()))
            return Fail(E_FAIL, QStringLiteral("Third-party AVCHD audio decoder filter is not compatible with VOKT Pro "
                                               "player:\r\n\r\nName:\t%1\r\nGUID:\t%2")
                                    .arg(ac3Name, ac3Decoder.ToString()));
    } else {
        hr = CoCreateInstance(CLSID_DSoundRender, renderer);
        if (FAILED(hr) || !renderer) return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create Audio renderer"));
        hr = m_graph->AddFilter(renderer.Get(), QString());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Audio renderer"));
        auto* swap = new (std::nothrow) CPCMAudioTrans();
        if (!swap) return Fail(E_FAIL, QStringLiteral("Could not create PCM Transform"));
        ComPtr<IBaseFilter> pcm(swap);
        hr = m_graph->AddFilter(pcm.Get(), QStringLiteral("PCM Trans"));
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add PCM Transform"));
        hr = ConnectFiltersDirect(m_graph.Get(), m_demuxFilter.Get(), pcm.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect PCM to transform"));
        hr = ConnectFiltersDirect(m_graph.Get(), pcm.Get(), renderer.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not render PCM output"));
    }
    auto clock = renderer.As<IReferenceClock>();
    auto filter = m_graph.As<IMediaFilter>();
    hr = clock && filter ? filter->SetSyncSource(clock.Get()) : E_NOINTERFACE;
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set the reference clock"));
    return S_OK;
}

HRESULT CAVCPlayerGraph::ConnectMetaRenderer()
{
    return ConnectPanelRenderer(m_graph.Get(), m_overlayFilter.Get(), m_metaRenderer.Get(),
                                QStringLiteral("Could not connect meta to renderer"));
}

HRESULT CAVCPlayerGraph::BuildMeta(int32_t panelWidth, int32_t panelHeight)
{
    ComPtr<CAVCVideoMetaTrans> overlay;
    if (FAILED(CAVCVideoMetaTrans::CreateInstance(&overlay)) || !overlay)
        return Fail(E_FAIL, QStringLiteral("Could not create the Meta Filter"));
    m_overlay = overlay.Get();
    m_overlayFilter = ComPtr<IBaseFilter>(overlay.Get());
    m_overlay->SetFrameRate(m_tickCount, m_timeScale, m_height);
    m_overlay->m_panelWidth = panelWidth;
    m_overlay->m_outputWidth = panelWidth;
    m_overlay->m_panelHeight = panelHeight;
    m_overlay->UpdateLayout();
    PassMetaSource();
    m_overlay->SetTimeShift(m_timeShiftOn, m_timeShift[0], m_timeShift[1], m_timeShift[2], m_timeShift[3],
                            m_timeShift[4], m_timeShift[5]);
    PassDisplaySettings();
    HRESULT hr = m_graph->AddFilter(m_overlayFilter.Get(), QStringLiteral("AVC Metadata"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Meta filter"));
    // The Meta pin itself: with the sound off the Audio pin is still the first unconnected output.
    hr = ConnectPinToFilterDirect(m_graph.Get(), m_demux->GetPin(2), m_overlayFilter.Get(), nullptr);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to Meta filter"));
    hr = CreateRenderer(&m_metaRenderer, m_rendererKind);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Meta renderer"));
    hr = ConfigureFor(m_metaRenderer.Get(), false);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not initialise Meta renderer"));
    TurnOffDeinterlacing(m_metaRenderer.Get(), m_rendererKind);
    if (FAILED(hr = ConnectMetaRenderer())) return hr;
    if (IsWindowedRenderer(m_rendererKind) && FAILED(hr = SetUpWindowed(m_metaRenderer.Get(), false))) return hr;
    return S_OK;
}

HRESULT CAVCPlayerGraph::Build(const QString& fileName, int32_t rendererKind, const GUID& avcDecoder,
                               const QString& avcName, const GUID& ac3Decoder, const QString& ac3Name,
                               int32_t panelWidth, int32_t panelHeight)
{
    if (!m_videoOn && !m_audioOn) return E_FAIL;
    m_fileName = fileName;
    HRESULT hr = CreateGraph(&m_graph, &m_mediaControl, &m_mediaEvent, &m_mediaSeeking,
                             QStringLiteral("Could not create the Seek object"));
    if (FAILED(hr)) return hr;

    m_rendererKind = rendererKind;
    if (m_videoOn) {
        hr = CreateRenderer(&m_videoRenderer, rendererKind);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add renderer"));
        hr = ConfigureFor(m_videoRenderer.Get(), true);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not initialise video renderer"));
        if (FAILED(hr = CreateVideoDecoder(avcDecoder, avcName))) return hr;
    }

    auto* demux = new (std::nothrow) AVCDemultiplexor();
    if (!demux) return Fail(E_FAIL, QStringLiteral("Could not create the AVC reader"));
    m_demuxFilter = ComPtr<IBaseFilter>(demux);
    m_demux = demux;
    int32_t reason = 0;
    demux->Load(fileName, &reason);
    if (reason != 0) return Fail(E_FAIL, demux->LoadFailureText());

    ResolveMetaSource();
    const AVCClipIndex& ix = demux->Index();
    m_width = ix.width;
    m_height = ix.height;
    m_timeScale = ix.timing.timeScale;
    m_tickCount = ix.timing.tickCount;

    hr = m_graph->AddFilter(m_demuxFilter.Get(), QStringLiteral("AVC Reader"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add AVC reader"));
    ComPtr<IPin> readerPin;
    hr = FindUnconnectedPin(m_demuxFilter.Get(), PINDIR_OUTPUT, &readerPin);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get AVC reader pin"));

    if (m_videoOn) {
        const QString decoderText = QStringLiteral(":\r\n\r\nName:\t%1\r\nGUID:\t%2").arg(avcName, avcDecoder.ToString());
        hr = ConnectFiltersDirect(m_graph.Get(), m_demuxFilter.Get(), m_videoDecoder.Get());
        if (FAILED(hr))
            return Fail(hr, QStringLiteral("Could not connect video to third-party AVC video decoder filter") + decoderText);
        hr = FindUnconnectedPin(m_videoDecoder.Get(), PINDIR_OUTPUT, &m_decoderOutput);
        if (FAILED(hr))
            return Fail(hr, QStringLiteral("Could not find an output pin for third-party AVC video decoder filter") +
                                decoderText);
        hr = ConnectPinToFilterDirect(m_graph.Get(), m_decoderOutput.Get(), m_videoRenderer.Get(), nullptr);
        if (hr == VFW_E_NO_ACCEPTABLE_TYPES || hr == VFW_E_CANNOT_CONNECT) {
            if (IsVmr7Renderer(rendererKind))
                return Fail(E_FAIL, QStringLiteral(
                                        "The third-party video decoder and the VMR7 renderer could not find a mutually "
                                        "agreeable media type.\n\nThe VMR7 renderer is more limited and is not "
                                        "recommended, so the easiest solution is to select a different renderer in "
                                        "Tools>Options>Rendering.\n\nAlternatively, you could try selecting a "
                                        "different video decoder in Tools>Options>Video\u00A0Decoders, or try "
                                        "checking the properties of the video decoder."));
            return Fail(E_FAIL, QStringLiteral(
                                    "The third-party video decoder and the renderer could not find a mutually "
                                    "agreeable media type.\n\nThe easiest solution is to try selecting a different "
                                    "video decoder in Tools>Options>Video\u00A0Decoders. Alternatively you could try "
                                    "checking the properties of the video decoder but this usually requires more "
                                    "expertise."));
        }
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to video renderer."));
        m_decoderOutput->ConnectedTo(&m_rendererPin);
    }

    hr = m_mediaSeeking->GetDuration(&m_duration);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get duration"));
    if (m_videoOn && IsWindowedRenderer(rendererKind) && FAILED(hr = SetUpWindowed(m_videoRenderer.Get(), true)))
        return hr;
    if (m_audioOn && FAILED(hr = BuildAudio(ac3Decoder, ac3Name))) return hr;
    // The metadata side needs both renderers (the main window always builds with all three on).
    if (m_metaOn && m_videoOn && FAILED(hr = BuildMeta(panelWidth, panelHeight))) return hr;
    if (m_videoOn) {
        hr = SetAspectModes();
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set aspect ratio mode"));
    }
    return SendEventsToWindow(m_mediaEvent.Get());
}

// ---- playback control ------------------------------------------------------------------------------

HRESULT CAVCPlayerGraph::GetState(OAFilterState* state)
{
    if (!m_mediaControl) return E_FAIL;
    return m_mediaControl->GetState(500, state);
}

int CAVCPlayerGraph::State() const
{
    OAFilterState state = State_Stopped;
    if (!m_mediaControl || FAILED(m_mediaControl->GetState(500, &state))) return -1;
    return int(state);
}

HRESULT CAVCPlayerGraph::WaitForState(bool cueAccepted, OAFilterState* state)
{
    return WaitForGraphState(m_mediaControl.Get(), cueAccepted, state);
}

HRESULT CAVCPlayerGraph::Run()
{
    if (!m_mediaControl) return E_FAIL;
    HRESULT hr = m_mediaControl->Run();
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not run filter graph"));
    OAFilterState state = 0;
    return WaitForState(false, &state);
}

HRESULT CAVCPlayerGraph::Pause()
{
    if (!m_mediaControl) return E_FAIL;
    // The position due by the clock: what is on screen when the renderer keeps up.
    int64_t onScreen = 0;
    const bool due = m_overlay && m_overlay->GetCurrentPosition(&onScreen) == S_OK;
    HRESULT hr = m_mediaControl->Pause();
    SleepMs(0);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not pause filter graph"));
    OAFilterState state = 0;
    hr = WaitForState(true, &state);
    if (hr != S_OK && hr != VFW_S_CANT_CUE) return Fail(hr, QStringLiteral("Failed to get paused graph state"));
    if (state != State_Paused) return Fail(E_FAIL, QStringLiteral("Failed to confirm pause"));
    // The demultiplexer delivers again from the group of the picture on screen, which stays shown: the
    // picture the renderer holds, else the one due by the clock. Neither known (the panel has not caught
    // up yet), the demultiplexer stays where it is rather than going back to the start.
    AVCMetaSnapshot shown;
    if (ShownPicture(&shown) && m_demux) {
        m_demux->AimAtPicture(shown.pts);
        SetPosition(LONGLONG(shown.position));
        m_demux->AimAtPicture(std::nullopt);
    } else if (due) {
        SetPosition(onScreen);
    }
    return S_OK;
}

bool CAVCPlayerGraph::ShownPicture(AVCMetaSnapshot* shown)
{
    const auto seeking = ComPtr<IBaseFilter>(m_videoRenderer).As<IMediaSeeking>();
    LONGLONG at = 0;
    return m_overlay && seeking && seeking->GetCurrentPosition(&at) == S_OK &&
           m_overlay->SnapshotAt(at, HalfFrame(), kStillRecordWait, shown);
}

REFERENCE_TIME CAVCPlayerGraph::HalfFrame() const
{
    // From the exact rate: a whole number of ticks is not exact at 59.94 and 23.976 frames a second.
    const SpsTiming* t = m_demux && m_demux->Index().frameDuration > 0 ? &m_demux->Index().timing : nullptr;
    return t && t->timeScale > 0 ? int64_t(t->tickCount) * 10000000 / t->timeScale / 2 : 200000;
}

HRESULT CAVCPlayerGraph::PauseAndSyncDemux()
{
    if (!m_mediaControl) return E_FAIL;
    HRESULT hr = m_mediaControl->Pause();
    SleepMs(0);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not pause filter graph"));
    OAFilterState state = 0;
    hr = WaitForState(true, &state);
    if (hr != S_OK && hr != VFW_S_CANT_CUE) return Fail(hr, QStringLiteral("Failed to get paused graph state"));
    if (state != State_Paused) return Fail(E_FAIL, QStringLiteral("Failed to confirm pause"));
    if (m_demux) m_demux->SyncToLastFrame();
    return S_OK;
}

HRESULT CAVCPlayerGraph::Stop()
{
    if (!m_mediaControl) return E_FAIL;
    m_mediaControl->Stop();
    OAFilterState state = 0;
    return WaitForState(false, &state);
}

HRESULT CAVCPlayerGraph::GetCapabilities(DWORD* capabilities)
{
    if (!m_mediaSeeking) return E_NOINTERFACE;
    const HRESULT hr = m_mediaSeeking->GetCapabilities(capabilities);
    return FAILED(hr) ? Fail(hr, QStringLiteral("Could not get capabilities")) : hr;
}

LONGLONG CAVCPlayerGraph::BarToBytes(int64_t bar) const
{
    return m_barRange > 0 ? m_duration * bar / m_barRange : 0;
}

int32_t CAVCPlayerGraph::BytesToBar(int64_t bytes) const
{
    return m_duration > 0 ? int32_t(int64_t(m_barRange) * bytes / m_duration) : 0;
}

HRESULT CAVCPlayerGraph::GetFrameCount(int64_t* count)
{
    if (!count) return E_POINTER;
    *count = int64_t(m_barRange) + 1;
    return S_OK;
}

HRESULT CAVCPlayerGraph::GetCurrentFrame(int64_t* bar)
{
    if (!bar) return E_POINTER;
    if (!m_overlay) return E_NOINTERFACE;
    int64_t position = 0;
    const HRESULT hr = m_overlay->GetCurrentPosition(&position);
    if (hr != S_OK) return hr;
    *bar = BytesToBar(position);
    return S_OK;
}

HRESULT CAVCPlayerGraph::GetDemuxFrame(int32_t* bar)
{
    if (!bar) return E_POINTER;
    if (!m_demux) return E_NOINTERFACE;
    LONGLONG position = 0;
    m_demux->GetFramePosition(&position);
    *bar = BytesToBar(position);
    return S_OK;
}

HRESULT CAVCPlayerGraph::SetPosition(LONGLONG position)
{
    if (!m_mediaSeeking) return E_NOINTERFACE;
    if (position < 0) position = 0;
    const HRESULT hr =
        m_mediaSeeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    return FAILED(hr) ? Fail(hr, QStringLiteral("Could not set position")) : hr;
}

HRESULT CAVCPlayerGraph::SeekToFrame(int64_t bar)
{
    bar = std::clamp<int64_t>(bar, 0, INT32_MAX);
    if (!m_mediaControl) return E_FAIL;
    const bool vmr7 = IsVmr7Renderer(m_rendererKind);
    OAFilterState state = 0;
    if (vmr7) {
        m_mediaControl->Stop();
        WaitForState(false, &state);
    }
    HRESULT hr = SetPosition(BarToBytes(bar));
    // Here the window hears how the pause went, not the seek.
    if (vmr7) hr = PauseAndWaitForGraph(m_mediaControl.Get());
    return hr;
}

HRESULT CAVCPlayerGraph::StepFrame(bool forward) { return StepDemux(false, forward); }

HRESULT CAVCPlayerGraph::StepGop(bool forward) { return StepDemux(true, forward); }

HRESULT CAVCPlayerGraph::StepDemux(bool gop, bool forward)
{
    if (!m_demux) return E_UNEXPECTED;
    // The group of pictures is this reader's place, set again after the stop.
    auto stop = [this] {
        const LONGLONG at = m_demux->GopPosition();
        const int index = m_demux->FrameIndex();
        Stop();
        m_demux->SeekToTime(at, index);
    };
    return MoveAroundVmr7Stop(IsVmr7Renderer(m_rendererKind), m_mediaControl.Get(), stop,
                              [&] { return gop ? m_demux->StepGop(forward) : m_demux->StepFrame(forward); });
}

bool CAVCPlayerGraph::GetGraphEvent(long* code, LONG_PTR* param)
{
    return DrainPlayerGraphEvents(m_mediaEvent.Get(), m_rendererPin.Get(), code, param);
}

// ---- display -------------------------------------------------------------------------------------

HRESULT CAVCPlayerGraph::SetVideoPosition(RECT* destination, const RECT& source)
{
    if (!destination) return E_POINTER;
    RECT dst = *destination;
    if (m_forceAspect || m_pVideoWindow) {
        const LONG h = source.bottom - source.top;
        LONG w = source.right - source.left;
        if (m_forceAspect) {
            const LONG shown = h == 1088 ? 1080 : h;
            w = m_forcedAspect == 1 ? shown * 4 / 3 : shown * 16 / 9;
        }
        const RECT window{0, 0, destination->right - destination->left, destination->bottom - destination->top};
        dst = LetterboxRect(w, h, window);
    }
    const HRESULT hr = PlaceVideoRenderer(*this, source, dst);
    *destination = dst;
    m_videoRect = *destination;
    m_sourceRect = source;
    return hr;
}

HRESULT CAVCPlayerGraph::SetMetaVideoPosition(int32_t offset, const RECT& source, RECT* destination)
{
    if (!destination) return E_POINTER;
    const HRESULT hr = PlaceMetaRenderer(*this, offset, source, destination);
    m_metaRect = *destination;
    return hr;
}

HRESULT CAVCPlayerGraph::GetVideoSize(LONG* width, LONG* height)
{
    if (!width || !height) return E_POINTER;
    if (m_pDisplay) {
        SIZE native, aspect;
        const HRESULT hr = m_pDisplay->GetNativeVideoSize(&native, &aspect);
        if (FAILED(hr)) return hr;
        *height = native.cy;
        *width = aspect.cy ? LONG(int64_t(native.cy) * aspect.cx / aspect.cy) : native.cx;
        return S_OK;
    }
    LONG arX = 0, arY = 0;
    if (m_pWc9) return m_pWc9->GetNativeVideoSize(width, height, &arX, &arY);
    if (m_pWc7) return m_pWc7->GetNativeVideoSize(width, height, &arX, &arY);
    if (m_pBasicVideo) {
        long w = 0, h = 0;
        const HRESULT hr = m_pBasicVideo->GetVideoSize(&w, &h);
        if (FAILED(hr)) return hr;
        *width = w == 1440 ? 1920 : LONG(w);
        *height = LONG(h);
        return S_OK;
    }
    return E_FAIL;
}

bool CAVCPlayerGraph::CopyCurrentMeta(uint64_t* pts, uint32_t* flags, MdpmTagTable* table, AVCSystemTime* time)
{
    if (!m_overlay) return false;
    AVCMetaSnapshot s;
    // The picture taken last, else the first picture after the last seek.
    if (!m_stillKnown || !m_overlay->SnapshotAt(m_stillPosition, HalfFrame(), kStillRecordWait, &s))
        s = m_overlay->Snapshot();
    if (pts) *pts = s.pts;
    if (flags) *flags = s.flags;
    if (table) *table = s.table;
    if (time) *time = s.time;
    return true;
}

uint64_t CAVCPlayerGraph::ClipStartPts() const { return m_demux ? m_demux->FileStartPts() : 0; }

HRESULT CAVCPlayerGraph::GetCurrentImage(BITMAPINFOHEADER* header, BYTE** image)
{
    if (!image || !header) return E_POINTER;
    *header = BITMAPINFOHEADER{};
    *image = nullptr;
    auto grab = [&]() -> HRESULT {
        if (m_pDisplay) {
            // The grab is letterboxed for the source inside the video rectangle, then put back.
            const RECT fit = LetterboxRect(m_sourceRect.right - m_sourceRect.left,
                                           m_sourceRect.bottom - m_sourceRect.top, m_videoRect);
            return GrabEvrStill(m_pDisplay.Get(), fit, m_videoRect, header, image);
        }
        if (m_pWc9) return m_pWc9->GetCurrentImage(image);
        if (m_pWc7) return m_pWc7->GetCurrentImage(image);
        return E_FAIL;
    };
    return GrabShownPicture(m_videoRenderer.Get(), image, grab, &m_stillPosition, &m_stillKnown);
}

void CAVCPlayerGraph::ReleaseWindowInterfaces(bool primary)
{
    if (primary) {
        if (m_pVideoWindow) GiveBackRendererWindow(m_pVideoWindow.Get(), m_hwndVideo);
        m_pVideoWindow = nullptr;
        m_pBasicVideo = nullptr;
        m_pDisplay = nullptr;
        m_pWc9 = nullptr;
        m_pWc7 = nullptr;
    } else {
        if (m_pMetaVideoWindow) GiveBackRendererWindow(m_pMetaVideoWindow.Get(), m_hwndMeta);
        m_pMetaVideoWindow = nullptr;
        m_pMetaBasicVideo = nullptr;
        m_pMetaDisplay = nullptr;
        m_pMetaWc9 = nullptr;
        m_pMetaWc7 = nullptr;
    }
}

HRESULT CAVCPlayerGraph::RemoveVideoRenderer(ComPtr<IPin>* preInput)
{
    const HRESULT hr = DetachVideoRenderer(m_graph.Get(), m_videoRenderer.Get(), &m_rendererPin, preInput);
    if (FAILED(hr)) return hr;
    ReleaseWindowInterfaces(true);
    m_videoRenderer = nullptr;
    return S_OK;
}

HRESULT CAVCPlayerGraph::ReconnectRenderer()
{
    if (!m_graph) return E_NOINTERFACE;
    if (m_rendererKind == 5) return S_OK;
    Stop();
    SleepMs(10);
    HRESULT hr = S_OK;
    if (m_metaRenderer && FAILED(hr = ReconnectMetaRenderer(m_graph.Get(), m_metaRenderer.Get()))) return hr;
    ComPtr<IPin> preInput;
    hr = RemoveVideoRenderer(&preInput);
    if (FAILED(hr)) return hr;
    hr = CreateRenderer(&m_videoRenderer, m_rendererKind);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not re-add renderer"));
    hr = ConfigureFor(m_videoRenderer.Get(), true);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not reset video renderer"));
    hr = AttachVideoRenderer(m_graph.Get(), preInput.Get(), m_videoRenderer.Get(), &m_rendererPin,
                             QStringLiteral("Could not reconnect video to renderer"));
    if (FAILED(hr)) return hr;
    if (IsWindowedRenderer(m_rendererKind) && FAILED(hr = SetUpWindowed(m_videoRenderer.Get(), true))) return hr;
    SetRendererAspectMode(*this, m_videoRenderer.Get(), m_rendererKind, true, m_forceAspect ? 0 : 1);
    return S_OK;
}

HRESULT CAVCPlayerGraph::ChangeRenderer(int32_t kind)
{
    if (!m_graph) return E_NOINTERFACE;
    if (kind > 5) return E_FAIL;
    Stop();
    SleepMs(10);
    ComPtr<IPin> preInput;
    HRESULT hr = RemoveVideoRenderer(&preInput);
    if (FAILED(hr)) return hr;

    if (m_ownDecoder) {
        hr = RenewOwnDecoder(m_graph.Get(), m_decoderClsid, QStringLiteral("AVC Decoder"), kDecoderFewThreads,
                             &m_videoDecoder, &m_decoderOutput, &preInput);
        if (FAILED(hr)) return hr;
    }

    const int32_t previous = m_rendererKind;
    m_rendererKind = kind;
    hr = CreateRenderer(&m_videoRenderer, kind);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add new renderer"));
    hr = ConfigureFor(m_videoRenderer.Get(), true);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not change video renderer"));
    bool fellBack = false;
    hr = ConnectPinToFilterDirect(m_graph.Get(), preInput.Get(), m_videoRenderer.Get(), nullptr);
    if (hr == VFW_E_NO_ACCEPTABLE_TYPES || hr == VFW_E_CANNOT_CONNECT) {
        // The decoder cannot feed the new kind: the previous one comes back.
        m_graph->RemoveFilter(m_videoRenderer.Get());
        ReleaseWindowInterfaces(true);
        m_videoRenderer = nullptr;
        m_rendererKind = previous;
        hr = CreateRenderer(&m_videoRenderer, previous);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add prev renderer"));
        hr = ConfigureFor(m_videoRenderer.Get(), true);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not change prev video renderer"));
        hr = ConnectPinToFilterDirect(m_graph.Get(), preInput.Get(), m_videoRenderer.Get(), nullptr);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not reconnect prev renderer"));
        fellBack = true;
    } else if (FAILED(hr)) {
        return Fail(hr, QStringLiteral("Could not connect new renderer"));
    }
    hr = preInput->ConnectedTo(&m_rendererPin);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get renderer pin"));
    if (IsWindowedRenderer(m_rendererKind) && FAILED(hr = SetUpWindowed(m_videoRenderer.Get(), true))) return hr;
    SetRendererAspectMode(*this, m_videoRenderer.Get(), m_rendererKind, true, m_forceAspect ? 0 : 1);
    if (fellBack) return S_FALSE;

    // The metadata side for the new kind.
    if (m_overlayFilter) {
        CGraphHolder::RemoveDownstream(m_graph.Get(), m_overlayFilter.Get());
        ReleaseWindowInterfaces(false);
        m_metaRenderer = nullptr;
        hr = CreateRenderer(&m_metaRenderer, m_rendererKind);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not re-add Meta renderer"));
        hr = ConfigureFor(m_metaRenderer.Get(), false);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not initialise Meta renderer"));
        TurnOffDeinterlacing(m_metaRenderer.Get(), m_rendererKind);
        if (FAILED(hr = ConnectMetaRenderer())) return hr;
        if (IsWindowedRenderer(m_rendererKind) && FAILED(hr = SetUpWindowed(m_metaRenderer.Get(), false))) return hr;
        SetRendererAspectMode(*this, m_metaRenderer.Get(), m_rendererKind, false, 1);
    }
    return S_OK;
}
