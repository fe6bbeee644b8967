// The main window's AVCHD road: opening a clip into its player graph, the transport and position slider
// of an AVCHD clip (slider steps map linearly onto the clip's bytes), the graph's notifications, and the
// settings pushed into an open clip's player.
#include <QApplication>
#include <QCursor>

#include <algorithm>
#include <thread>

#include "app/VOKTDlg.h"
#include "app/VRWindow.h"
#include "avchd/AVCDemultiplexor.h"
#include "avchd/AVCPlayerGraph.h"
#include "controls/NiceSliderCtrl.h"
#include "foundation/ErrorTexts.h"

namespace {

constexpr int32_t kPanelWidth = 700, kPanelHeight = 100;

} // namespace

// ---- opening

int CVOKTDlg::OpenAVCFile(bool fromList, GraphKind kind, DVFileType type, uint32_t streamCode, bool location)
{
    if (!CheckAvcDecoder() || !CheckAc3Decoder()) return 0;
    CWaitCursor wait;
    BeginOpen(kind, type, streamCode, location, false);
    m_metaPanelWidth = kPanelWidth;
    m_metaPanelHeight = kPanelHeight;
    HRESULT hr = CreateAVCGraph();
    CAVCPlayerGraph* g = m_pAVCGraph;
    if (FAILED(hr)) {
        ShowHResultBox(hr, this, QStringLiteral("Error Building Filter Graph"), g->ErrorText());
        return E_FAIL;
    }
    auto repaint = [g](CVRWindow* w) { g->RepaintVideo(w, nullptr, 0, 0); };
    m_videoWnd->SetGraphHolder(g, repaint);
    m_metaWnd->SetGraphHolder(g, repaint);

    DWORD caps = 0;
    g->GetCapabilities(&caps);
    hr = g->Pause();
    if (hr != S_OK) {
        ShowHResultBox(hr, this, QStringLiteral("Error initially pausing filter graph"), g->ErrorText());
        return E_FAIL;
    }
    m_playing = false;
    caps = 0;
    g->GetCapabilities(&caps);
    m_canSeek = (caps & AM_SEEKING_CanSeekAbsolute) != 0;
    FitToAVCVideo();

    // The slider counts steps the graph maps onto the clip's bytes: at least one per screen pixel.
    const int range = std::max(2000, ScreenSize().width());
    m_positionSlider->setRange(0, range);
    g->m_barRange = range;
    if (!fromList) AddToRecentFiles(m_openPath);
    SetOpenFileMenuState();
    ShowPlayingState();
    DropQueuedInput();

    std::this_thread::yield();
    g->SeekToFrame(0);
    // An open map window gets the clip, and the overlay its points.
    GiveMapTheOpenFile();
    if (SUCCEEDED(g->Run())) {
        ShowPlayingState();
        StartPositionTimer();
        StartOpenSettleTimer();
        m_playing = true;
    }
    return 0;
}

void CVOKTDlg::HandAVCDisplaySettings()
{
    const AppSettings& s = m_Settings;
    CAVCPlayerGraph* g = m_pAVCGraph;
    g->m_dateFormat = s.DateFormat;
    g->m_dropNotation = s.DropNotn;
    g->m_gpsDecimal = s.GPSFormat != 0;
    g->m_gpsImperial = s.GPSImp != 0;
    g->m_panelLayout = s.DMode;
    g->PassDisplaySettings();
    g->SetMetaSource(s.MsMTS);
    g->SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
}

HRESULT CVOKTDlg::CreateAVCGraph()
{
    const AppSettings& s = m_Settings;
    auto* g = new CAVCPlayerGraph;
    m_pAVCGraph = g;
    g->m_hwndVideo = m_videoWnd;
    g->m_hwndMeta = m_metaWnd;
    g->m_hwndOwner = m_videoWnd->parentWidget();
    g->SetNotifyWindow(this, WM_GRAPHNOTIFY_AVC);
    g->m_videoOn = g->m_audioOn = g->m_metaOn = true;
    g->m_forceAspect = s.FdarForce != 0;
    g->m_forcedAspect = s.FdarMode;
    HandAVCDisplaySettings();
    return g->Build(m_openPath, s.Renderer, s.AvcV.clsid, s.AvcV.name, s.Ac3A.clsid, s.Ac3A.name, kPanelWidth,
                    kPanelHeight);
}

void CVOKTDlg::DeleteAVCGraph()
{
    delete m_pAVCGraph;
    m_pAVCGraph = nullptr;
}

bool CVOKTDlg::HasActiveAVCGraph() const
{
    const CAVCPlayerGraph* g = m_pAVCGraph;
    return g && (g->m_pDisplay || g->m_pWc9 || g->m_pWc7 || g->m_pVideoWindow);
}

int CVOKTDlg::AVCGraphState() const
{
    OAFilterState state = State_Stopped;
    if (!m_pAVCGraph || FAILED(m_pAVCGraph->GetState(&state))) return -1;
    return int(state);
}

void CVOKTDlg::FitToAVCVideo()
{
    LONG width = 0, height = 0;
    const bool sized = SUCCEEDED(m_pAVCGraph->GetVideoSize(&width, &height));
    FitToPlayerVideo(*m_pAVCGraph, sized, width, height);
}

void CVOKTDlg::PlaceAVCRenderers()
{
    RECT video{0, 0, m_videoWnd->width(), m_videoWnd->height()};
    const RECT native{0, 0, m_nativeVideoWidth > 0 ? m_nativeVideoWidth : m_videoWidth,
                      m_nativeVideoHeight > 0 ? m_nativeVideoHeight : m_videoHeight};
    m_pAVCGraph->SetVideoPosition(&video, native);
    const RECT panel{0, 0, m_metaPanelWidth, m_metaPanelHeight};
    RECT meta{0, 0, m_metaWnd->width(), m_metaWnd->height()};
    m_pAVCGraph->SetMetaVideoPosition(0, panel, &meta);
}

// ---- transport

void CVOKTDlg::UpdateSliderAVC()
{
    int64_t bar = 0;
    if (m_pAVCGraph->GetCurrentFrame(&bar) != S_OK) return;
    m_positionSlider->setValue(int(std::clamp<int64_t>(bar, 0, m_positionSlider->maximum())));
}

void CVOKTDlg::PlayAVC()
{
    StopOpenSettleTimer();
    m_pAVCGraph->SeekToFrame(m_positionSlider->value());
    if (FAILED(m_pAVCGraph->Run())) {
        Pause();
        return;
    }
    ShowPlayingState();
    StartPositionTimer();
    m_playing = true;
}

void CVOKTDlg::PauseAVC()
{
    // The display shows paused whatever the graph answers.
    StopOpenSettleTimer();
    ShowPausedState();
    StopPositionTimer();
    if (const int state = AVCGraphState(); state >= 0 && state != State_Running) return;
    if (FAILED(m_pAVCGraph->Pause())) return;
    UpdateSliderAVC();
    m_playing = false;
}

void CVOKTDlg::StopAVC()
{
    // Stopping leaves the graph paused at its start.
    StopOpenSettleTimer();
    ShowStoppedState();
    StopPositionTimer();
    if (AVCGraphState() == State_Running) m_pAVCGraph->Pause();
    m_pAVCGraph->SeekToFrame(0);
    m_positionSlider->setValue(0);
    m_playing = false;
}

void CVOKTDlg::StepAVC(bool gop, bool forward)
{
    StopOpenSettleTimer();
    if (AVCGraphState() == State_Running) {
        // The first step while playing only pauses.
        Pause();
        return;
    }
    const uint32_t before = uint32_t(m_positionSlider->value());
    if (gop) m_pAVCGraph->StepGop(forward);
    else m_pAVCGraph->StepFrame(forward);
    int32_t bar = 0;
    m_pAVCGraph->GetDemuxFrame(&bar);
    // The slider never moves against the step.
    const uint32_t after = forward ? std::max(before, uint32_t(bar)) : std::min(before, uint32_t(bar));
    m_positionSlider->setValue(int(std::min<uint32_t>(after, uint32_t(m_positionSlider->maximum()))));
    ShowPausedState();
}

void CVOKTDlg::ScrubAVC(int code)
{
    CAVCPlayerGraph* g = m_pAVCGraph;
    if (m_scrubIdle) {
        // A drag begins: the graph is paused and follows the thumb.
        StopPositionTimer();
        StopOpenSettleTimer();
        m_stateBeforeScrub = AVCGraphState();
        if (m_stateBeforeScrub == State_Running) {
            g->SeekToFrame(m_positionSlider->value());
            g->Pause();
        }
        m_scrubIdle = false;
        m_playing = false;
        const int64_t v = m_positionSlider->value();
        g->SeekToFrame(int32_t(v));
        m_lastScrubPosition = v;
        StartScrubTimer(250, 1);
    }
    if (code == TB_ENDTRACK) {
        StopScrubTimer();
        g->SeekToFrame(m_positionSlider->value());
        if (m_stateBeforeScrub == State_Stopped) g->Stop();
        else if (m_stateBeforeScrub == State_Running) Play();
        m_scrubIdle = true;
    }
}

// ---- graph notifications

bool CVOKTDlg::ReturnToAVCFrame(HRESULT hr)
{
    CAVCPlayerGraph* g = m_pAVCGraph;
    int64_t frame = 0;
    if (SUCCEEDED(hr)) {
        g->GetCurrentFrame(&frame);
        g->SeekToFrame(frame);
        hr = g->Pause();
    }
    if (FAILED(hr)) {
        const QString text = g->ErrorText();
        CloseFile();
        ShowHResultBox(hr, this, QStringLiteral("Renderer reset failure"), text);
        return false;
    }
    ShowPausedState();
    StopPositionTimer();
    m_positionSlider->setValue(int(std::clamp<int64_t>(frame, 0, m_positionSlider->maximum())));
    LayoutControls();
    m_playing = false;
    return true;
}

LRESULT CVOKTDlg::OnGraphNotifyAVC()
{
    if (!m_pAVCGraph) return 0; // arrived after the clip was closed
    long code = 0;
    LONG_PTR param = 0;
    if (!m_pAVCGraph->GetGraphEvent(&code, &param)) return 0;
    switch (code) {
    case EC_ERRORABORT:
        StopOpenSettleTimer();
        CloseFile();
        ShowHResultBox(HRESULT(param), this, QStringLiteral("Error!"),
                       QStringLiteral("Failed while attempting to play AVCHD file"));
        break;
    case EC_DISPLAY_CHANGED:
        // The renderer is rebuilt and the picture put back; playback does not resume.
        StopOpenSettleTimer();
        ReturnToAVCFrame(m_pAVCGraph->ReconnectRenderer());
        break;
    default:
        // End of stream, a removed device and the rest: paused on the last frame, the slider at its end.
        StopOpenSettleTimer();
        StopPositionTimer();
        m_pAVCGraph->PauseAndSyncDemux();
        m_positionSlider->setValue(m_positionSlider->maximum());
        ShowPausedState();
        m_playing = false;
        break;
    }
    return 0;
}

// ---- settings pushed into the open clip's player

void CVOKTDlg::RecueAVC()
{
    StopOpenSettleTimer();
    const int state = AVCGraphState();
    HandAVCDisplaySettings();
    if (state == State_Running) return;
    // The paused frame is drawn again with the new settings.
    CAVCPlayerGraph* g = m_pAVCGraph;
    AVCDemultiplexor* demux = g->Demux();
    const HRESULT hr = demux ? demux->SeekToTime(demux->GopPosition(), demux->FrameIndex()) : E_UNEXPECTED;
    if (FAILED(hr)) {
        const QString text = g->ErrorText();
        CloseFile();
        ShowHResultBox(hr, this, QStringLiteral("Recue failure"), text);
        return;
    }
    ShowPausedState();
    StopPositionTimer();
    UpdateSliderAVC();
}

bool CVOKTDlg::ResetRendererAVC(int renderer)
{
    StopOpenSettleTimer();
    CAVCPlayerGraph* g = m_pAVCGraph;
    g->m_forceAspect = m_Settings.FdarForce != 0;
    g->m_forcedAspect = m_Settings.FdarMode;
    HRESULT hr = g->ChangeRenderer(renderer);
    if (SUCCEEDED(hr)) HandAVCDisplaySettings();
    ReturnToAVCFrame(hr);
    return true;
}
