// The transport of the main window: play, pause, stop, steps and jumps, the position slider with its
// drag handling and timers, the graph notifications, File>Close, and the speaker volume and mute.
#include <QSignalBlocker>
#include <QSlider>

#include <algorithm>
#include <climits>

#include "controls/FilePickers.h"
#include "app/ProgressWnd.h"
#include "app/VOKTDlg.h"
#include "controls/VRWindow.h"
#include "controls/HoverButton.h"
#include "controls/NiceSliderCtrl.h"
#include "avchd/AVCPlayerGraph.h"
#include "dv/DVPlayerGraph.h"
#include "dv/DVVideoMetaTrans.h"
#include "foundation/ErrorTexts.h"
#include "hdv/M2TPlayerGraph.h"
#include "mp4/MP4PlayerGraph.h"
#include "mp4/MP4VideoMetaTrans.h"
#include "platform/MessageBoxService.h"
#include "ps/PSPlayerGraph.h"
#include "ps/PSVideoMetaTrans.h"

namespace {
// Mixer values are unsigned 32-bit while the slider takes int: 0xFFFFFFFF becomes 2147483647 here,
// where a plain cast would give -1.
int SliderValue(uint32_t v) { return int(std::min<uint32_t>(v, uint32_t(INT_MAX))); }
} // namespace

LRESULT CVOKTDlg::OnPlayerMessage(UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_HSCROLL:
        // The low 16 bits of wParam are the scroll code and the high 16 bits a position. OnHScroll
        // ignores that position and reads the slider, since 16 bits end at 65535 and a long file
        // has more frames.
        OnHScroll(int(wParam & 0xFFFF), int(wParam >> 16), reinterpret_cast<QObject*>(lParam));
        return 0;
    case MM_MIXM_CONTROL_CHANGE: return OnMixerControlChange(HMIXER(wParam), uint32_t(lParam));
    case WM_GRAPHNOTIFY_DV:
    case WM_GRAPHNOTIFY_MP4:
    case WM_GRAPHNOTIFY_AVC:
    case WM_GRAPHNOTIFY_M2T:
    case WM_GRAPHNOTIFY_PS: return OnGraphNotify(msg);
    default: return 0; // the other families' notifications come with their players
    }
}

// The controls are reset first, then the player graphs are released, and only then is the file
// model closed. Callers that want to report an error must take its text from the player before
// calling this.
void CVOKTDlg::CloseFile()
{
    ClearMapPage();
    ResetPlayerControls();
    SetNoFileMenuState();
    ReleasePlayerGraphs();
    m_DVFile.Close();
    m_graphKind = GraphKindNone;
    m_fileType = DVFT_NONE;
    m_streamCode = 0;
    m_locationFlag = m_fixedLocationFlag = false;
    m_videoWidth = m_videoHeight = 0;
    CurrentReelName.clear();
}

// ---- speaker volume and mute

void CVOKTDlg::InitMixerControls()
{
    // The slider and mute button start disabled and are enabled one by one as the mixer supplies
    // each control, so a device with volume but no mute still gets a working slider.
    m_volumeMin = m_volumeMax = 0;
    m_mixer = std::make_unique<CSpeakerMixer>(CreateMixerBackend());
    m_mixerOpen = m_mixer->MixerOpenSpeakers(this);
    {
        const QSignalBlocker block(m_volumeSlider);
        m_volumeSlider->setRange(0, 0);
    }
    m_volumeSlider->setEnabled(false);
    m_buttons[BtnMute]->setEnabled(false);
    if (m_mixerOpen) {
        uint32_t lo = 0, hi = 0;
        if (m_mixer->MixerGetVolumeControl(lo, hi)) {
            m_volumeMin = SliderValue(lo);
            m_volumeMax = SliderValue(hi);
            // Changing the range can move the value and emit valueChanged. On a repeated call the
            // slot is already connected, and without the blocker the speaker volume would be
            // overwritten during set-up.
            const QSignalBlocker block(m_volumeSlider);
            m_volumeSlider->setRange(m_volumeMin, m_volumeMax);
            uint32_t v = 0;
            if (m_mixer->MixerGetVolume(v)) m_volumeSlider->setValue(SliderValue(v));
            m_volumeSlider->setEnabled(true);
        }
        if (m_mixer->MixerGetMuteControl()) {
            uint32_t v = 0;
            if (m_mixer->MixerGetMute(v)) m_muteState = v ? 1 : 0;
            m_buttons[BtnMute]->SetAlternateState(m_muteState != 0);
            m_buttons[BtnMute]->setEnabled(true);
        }
    }
    // Qt::UniqueConnection lets this method run again without a second connection, which would
    // make one click toggle the mute twice.
    connect(m_volumeSlider, &QSlider::valueChanged, this, &CVOKTDlg::OnVolumeSliderChanged, Qt::UniqueConnection);
    connect(m_buttons[BtnMute], &QAbstractButton::clicked, this, &CVOKTDlg::OnMuteButton, Qt::UniqueConnection);
}

// Runs for changes that start at the slider. Values coming from the mixer are set under a signal
// blocker and so do not come back through here.
void CVOKTDlg::OnVolumeSliderChanged()
{
    if (!m_mixer || !m_mixer->Handle()) return;
    m_mixer->MixerSetVolume(uint32_t(std::max(0, m_volumeSlider->value())));
    MirrorVolumeToCaptureWindow();
}

void CVOKTDlg::OnMuteButton()
{
    if (!m_mixer || !m_mixer->Handle()) return;
    // The new state is derived from m_muteState, not from the button's look; the button is then
    // changed only if it does not already agree.
    m_muteState = m_muteState ? 0 : 1;
    m_mixer->MixerSetMute(uint32_t(m_muteState));
    if ((m_muteState != 0) != m_buttons[BtnMute]->AlternateState()) m_buttons[BtnMute]->SetAlternateState(m_muteState);
    MirrorMuteToCaptureWindow();
}

LRESULT CVOKTDlg::OnMixerControlChange(HMIXER mixer, uint32_t controlId)
{
    // Notifications from another mixer handle, or with control id 0, are dropped before any value
    // is read.
    if (!m_mixer || !mixer || mixer != m_mixer->Handle() || controlId == 0) return 0;
    uint32_t v = 0;
    if (controlId == m_mixer->VolumeControlId()) {
        if (m_mixer->MixerGetVolume(v)) {
            const QSignalBlocker block(m_volumeSlider); // the change came from the mixer: not written back
            m_volumeSlider->setValue(SliderValue(v));
            MirrorVolumeToCaptureWindow();
        }
    } else if (controlId == m_mixer->MuteControlId()) {
        if (m_mixer->MixerGetMute(v)) {
            m_muteState = v ? 1 : 0;
            // The mixer may be reporting a change that OnMuteButton just made; the button then
            // already matches and is left alone.
            if ((m_muteState != 0) != m_buttons[BtnMute]->AlternateState())
                m_buttons[BtnMute]->SetAlternateState(m_muteState);
            MirrorMuteToCaptureWindow();
        }
    }
    return 0;
}

// ---- the player graph

CPlayerGraph* CVOKTDlg::Player() const
{
    // The first graph pointer that is set wins, with DV last, so the result is null only when no
    // family is open. Traits() tests in the same order, and the two must agree or a player would
    // be paired with another family's messages and timings.
    if (m_pMP4Graph) return m_pMP4Graph;
    if (m_pAVCGraph) return m_pAVCGraph;
    if (m_pM2TGraph) return m_pM2TGraph;
    if (m_pPSGraph) return m_pPSGraph;
    return m_pDVGraph;
}

// Falls back to the DV entry when nothing is open, so callers have to test Player() themselves.
// The entries are static, so a reference stays valid after CloseFile.
const CVOKTDlg::PlayerTraits& CVOKTDlg::Traits() const
{
    // DV seeks are cheap and exact: a drag follows the thumb faster, and the slider shows the frame.
    static const PlayerTraits dv{WM_GRAPHNOTIFY_DV, QStringLiteral("Failed while attempting to play file"),
                                 QStringLiteral("The currently used DV device has been removed."), 100, 4, true,
                                 false};
    static const PlayerTraits mp4{WM_GRAPHNOTIFY_MP4, QStringLiteral("Failed while attempting to play MP4/MOV file"),
                                  QString(), 250, 1, false, true};
    static const PlayerTraits avc{WM_GRAPHNOTIFY_AVC, QStringLiteral("Failed while attempting to play AVCHD file"),
                                  QString(), 250, 1, false, true};
    static const PlayerTraits m2t{WM_GRAPHNOTIFY_M2T, QStringLiteral("Failed while attempting to play HDV file"),
                                  QStringLiteral("The currently used HDV device has been removed."), 250, 1, false,
                                  true};
    static const PlayerTraits ps{WM_GRAPHNOTIFY_PS, QStringLiteral("Failed while attempting to play MPEG-2 PS file"),
                                 QString(), 250, 1, false, true};
    if (m_pMP4Graph) return mp4;
    if (m_pAVCGraph) return avc;
    if (m_pM2TGraph) return m2t;
    if (m_pPSGraph) return ps;
    return dv;
}

// Stricter than a non-null Player(): a graph without a video renderer does not count as active.
bool CVOKTDlg::HasActiveGraph() const
{
    const CPlayerGraph* g = Player();
    return g && g->HasVideoRenderer();
}

void CVOKTDlg::SetSliderPosition(int64_t position)
{
    // Clamping comes before the narrowing: 3000000000 becomes INT_MAX instead of a negative
    // number. QSlider then bounds the value to its own range.
    m_positionSlider->setValue(int(std::clamp<int64_t>(position, 0, INT_MAX)));
}

bool CVOKTDlg::CueNewPlayer(CPlayerGraph* g, bool videoWindow, bool metaWindow)
{
    // The lambda holds the bare player pointer, so the windows must not repaint through it once
    // the player is deleted.
    auto repaint = [g](CVRWindow* w) { g->RepaintVideo(w, nullptr, 0, 0); };
    if (videoWindow) m_videoWnd->SetGraphHolder(g, repaint);
    if (metaWindow) m_metaWnd->SetGraphHolder(g, repaint);
    DWORD caps = 0;
    g->GetCapabilities(&caps);
    const HRESULT hr = g->CueFirstPicture();
    // Anything but S_OK counts as failure, S_FALSE included. The player is not released here; the
    // caller gets false after the error has been shown.
    if (hr != S_OK) {
        ShowHResultBox(hr, this, QStringLiteral("Error initially pausing filter graph"), g->ErrorText());
        return false;
    }
    m_playing = false;
    // The capabilities are asked for again now that the first picture is cued, and m_canSeek
    // follows this answer.
    caps = 0;
    g->GetCapabilities(&caps);
    m_canSeek = (caps & AM_SEEKING_CanSeekAbsolute) != 0;
    return true;
}

// Common end of a renderer reset. Success leaves the window paused, with the slider at position,
// or untouched if position is negative. Failure closes the file and returns false.
bool CVOKTDlg::EndRendererReset(HRESULT hr, int64_t position)
{
    if (FAILED(hr)) {
        // The text is copied first because CloseFile releases the player that holds it.
        const QString text = Player()->ErrorText();
        CloseFile();
        ShowHResultBox(hr, this, QStringLiteral("Renderer reset failure"), text);
        return false;
    }
    ShowPausedState();
    StopPositionTimer();
    if (position >= 0) SetSliderPosition(position);
    LayoutControls();
    m_playing = false;
    return true;
}

// The order matters: the aspect is set before the new renderer is made, and the shown frame is
// noted while the old one still stands. Settings are handed over only after a successful change,
// and the noted frame is cued last so that it is drawn with them. changeResult receives the result
// of the renderer change alone, so a caller can tell that failure from a failed cue.
bool CVOKTDlg::ChangeRendererAndCue(CPlayerGraph* g, int renderer, void (CVOKTDlg::*hand)(), HRESULT* changeResult)
{
    StopOpenSettleTimer();
    g->SetForcedAspect(m_Settings.FdarForce != 0, m_Settings.FdarMode);
    const int64_t frame = g->ShownFrame();
    HRESULT hr = g->ChangeRenderer(renderer);
    if (changeResult) *changeResult = hr;
    if (SUCCEEDED(hr)) {
        (this->*hand)();
        hr = g->CueFrame(frame);
    }
    return EndRendererReset(hr, frame);
}

// The state is read by the caller before the settings are handed over. A running player gets the
// settings and no redraw; for a paused, stopped or unreadable state (-1) the picture is drawn
// again by redraw, whose failure closes the file through EndRecue.
void CVOKTDlg::RecuePlayer(int state, void (CVOKTDlg::*hand)(), const std::function<HRESULT()>& redraw)
{
    StopOpenSettleTimer();
    (this->*hand)();
    if (state == State_Running) return;
    EndRecue(redraw());
}

void CVOKTDlg::EndRecue(HRESULT hr)
{
    if (FAILED(hr)) {
        const QString text = Player()->ErrorText();
        CloseFile();
        ShowHResultBox(hr, this, QStringLiteral("Recue failure"), text);
        return;
    }
    ShowPausedState();
    StopPositionTimer();
    UpdateSliderPosition();
}

// The display switches to playing, and the timers start, only once Run has succeeded; on failure
// the window state is left as it was and the result goes back to the caller.
HRESULT CVOKTDlg::StartNewPlayer(CPlayerGraph* g)
{
    const HRESULT hr = g->Run();
    if (FAILED(hr)) return hr;
    ShowPlayingState();
    StartPositionTimer();
    StartOpenSettleTimer();
    m_playing = true;
    return hr;
}

void CVOKTDlg::StepPausedPlayer(bool forward, const std::function<void()>& step,
                                const std::function<int64_t(int64_t before)>& reached)
{
    StopOpenSettleTimer();
    // The first step while playing only pauses.
    if (Player()->State() == State_Running) {
        Pause();
        return;
    }
    const int64_t before = std::max(0, m_positionSlider->value());
    step();
    const int64_t after = reached(before);
    // The slider never moves against the step.
    SetSliderPosition(forward ? std::max(before, after) : std::min(before, after));
    ShowPausedState();
}

// CreatePSGraph calls this before Build, so the windows and the notification target are in place
// when the graph is made.
void CVOKTDlg::GivePlayerWindows(CPlayerGraph* g, UINT notifyMessage)
{
    g->m_hwndVideo = m_videoWnd;
    g->m_hwndMeta = m_metaWnd;
    g->m_hwndOwner = m_videoWnd->parentWidget();
    g->SetNotifyWindow(this, notifyMessage);
}

// The source is a parameter because every family has its own setting for it, while the time shift
// is common to all. The shift amounts are passed even when the flag is off.
void CVOKTDlg::HandMetaSettings(CPlayerGraph* g, int32_t source)
{
    const AppSettings& s = m_Settings;
    g->SetMetaSource(source);
    g->SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
}

void CVOKTDlg::DeleteDVGraph()
{
    delete m_pDVGraph;
    m_pDVGraph = nullptr;
}

int CVOKTDlg::DVGraphState() const
{
    if (!m_pDVGraph || !m_pDVGraph->Graph()) return -1;
    ComPtr<IMediaControl> control = ComPtr<IGraphBuilder>(m_pDVGraph->Graph()).As<IMediaControl>();
    // GetState waits up to 500 ms for a change of state still under way. Failure, like a missing
    // graph or control interface, gives -1.
    OAFilterState state = State_Stopped;
    if (!control || FAILED(control->GetState(500, &state))) return -1;
    return int(state);
}

void CVOKTDlg::PlaceVideoRenderers()
{
    if (!HasActiveGraph()) return;
    // Width and height fall back separately to the display size when the native size is not known.
    const RECT native{0, 0, m_nativeVideoWidth > 0 ? m_nativeVideoWidth : m_videoWidth,
                      m_nativeVideoHeight > 0 ? m_nativeVideoHeight : m_videoHeight};
    RECT video{0, 0, m_videoWnd->width(), m_videoWnd->height()};
    LONG panelW = m_metaPanelWidth, panelH = m_metaPanelHeight;
    // The movie player's panel: the size its renderer reports.
    if (m_pMP4Graph) MetaNativeSize(*m_pMP4Graph, panelW, panelH);
    const RECT panel{0, 0, panelW, panelH};
    RECT meta{0, 0, m_metaWnd->width(), m_metaWnd->height()};
    Player()->PlaceRenderers(&video, native, panel, &meta);
}

void CVOKTDlg::UpdateSliderPosition()
{
    if (!HasActiveGraph()) return;
    int64_t frame = 0;
    // Any answer but S_OK leaves the slider where it is, so a position that is briefly unavailable
    // does not make it jump to 0.
    if (Player()->GetCurrentFrame(&frame) != S_OK) return;
    SetSliderPosition(frame);
}

void CVOKTDlg::Play()
{
    if (!HasActiveGraph()) return;
    CPlayerGraph* g = Player();
    StopOpenSettleTimer();
    // A DV player is paused exactly where its slider is; the others start from the slider's position.
    if (!m_pDVGraph) g->SeekToFrame(m_positionSlider->value());
    if (FAILED(g->Run())) {
        // Pause() brings the buttons and timers back to the paused state when the graph would not
        // run.
        Pause();
        return;
    }
    ShowPlayingState();
    StartPositionTimer();
    m_playing = true;
}

void CVOKTDlg::Pause()
{
    if (!HasActiveGraph()) return;
    CPlayerGraph* g = Player();
    if (m_pDVGraph) {
        // DV draws the paused frame again; its slider follows the position timer.
        if (FAILED(g->Pause())) return;
        ShowPausedState();
        m_pDVGraph->RefreshFrame();
        StopPositionTimer();
        m_playing = false;
        return;
    }
    // The display shows paused whatever the graph answers.
    StopOpenSettleTimer();
    ShowPausedState();
    StopPositionTimer();
    // An unreadable state (negative) still gets a pause attempt. A graph that is known to be
    // paused or stopped already needs none, so the method ends here without moving the slider.
    if (const int state = g->State(); state >= 0 && state != State_Running) return;
    if (FAILED(g->Pause())) return;
    UpdateSliderPosition();
    m_playing = false;
}

void CVOKTDlg::Stop()
{
    if (!HasActiveGraph()) return;
    CPlayerGraph* g = Player();
    // The graph is left paused at its start, never stopped.
    if (m_pDVGraph) {
        Pause();
        // Must follow Pause(), which has just set the paused display.
        ShowStoppedState();
        g->SeekToFrame(0);
        UpdateSliderPosition();
        return;
    }
    StopOpenSettleTimer();
    ShowStoppedState();
    StopPositionTimer();
    if (g->State() == State_Running) g->Pause();
    g->SeekToFrame(0);
    // The slider is set to 0 directly, without asking the player for its position after the seek.
    m_positionSlider->setValue(0);
    m_playing = false;
}

// Only DV and MP4 receive the full count. For AVC, M2T and PS just the sign is used, so a count of
// 10 is a single step forward, and 0 counts as forward.
void CVOKTDlg::StepFrames(int64_t count)
{
    if (m_pMP4Graph) return StepFramesMP4(count);
    if (!m_controlsReady || !HasActiveGraph()) return;
    if (m_pAVCGraph) return StepAVC(false, count >= 0);
    if (m_pM2TGraph) return StepM2T(false, count >= 0);
    if (m_pPSGraph) return StepPS(false, count >= 0);
    m_pDVGraph->StepFrames(count);
    StopPositionTimer();
    ShowPausedState();
    UpdateSliderPosition();
}

void CVOKTDlg::JumpTime(int64_t seconds)
{
    if (m_pMP4Graph) return JumpTimeMP4(seconds);
    if (!m_controlsReady || !HasActiveGraph()) return;
    if (m_pAVCGraph) return StepAVC(true, seconds >= 0);
    if (m_pM2TGraph) return StepM2T(true, seconds >= 0);
    if (m_pPSGraph) return StepPS(true, seconds >= 0, seconds);
    // The DV player takes 32-bit seconds; clamping keeps a huge jump in its direction, where plain
    // narrowing could change the sign.
    m_pDVGraph->JumpSeconds(int32_t(std::clamp<int64_t>(seconds, INT32_MIN, INT32_MAX)));
    StopPositionTimer();
    ShowPausedState();
    UpdateSliderPosition();
}

// Moves a DV player to the neighbouring scene break. Playback is paused for the search and resumed
// afterwards, also when the scan does not finish. The first use on a file indexes and scans it;
// later ones go straight to the search.
void CVOKTDlg::StepToScene(bool next)
{
    if (!m_pDVGraph || !m_controlsReady || !HasActiveGraph()) return;
    if (m_graphKind != GraphKindDVAvi && m_graphKind != GraphKindRawDV && m_graphKind != GraphKindDVInMp4) return;
    const bool wasPlaying = DVGraphState() == State_Running;
    if (wasPlaying) Pause();

    // The model reads the file beside the player; its index is built once per open.
    bool index = m_DVFile.m_index.empty();
    if (m_DVFile.m_file == kNoFile) {
        m_DVFile.Open(m_openPath, false);
        index = true;
    }
    if (index && !m_DVFile.BuildFrameIndex()) ShowLastErrorBox(this, QStringLiteral("Unable to index the AVI file"));

    if (!m_DVFile.m_scanned) {
        CProgressWnd* progress = OpenProgressWindow(QStringLiteral("Processing"),
                                                    QStringLiteral("Scanning for scene changes ..."));
        const bool scanned = m_DVFile.ScanFrames(progress);
        // The window is destroyed only if it is still the current progress window, as it may have
        // been replaced or closed during the scan.
        if (ProgressWindow() == progress) DestroyProgressWindow();
        if (!scanned) {
            if (wasPlaying) Play();
            return;
        }
        // The ticks can be set only now, because the break positions come from the finished scan.
        SetSceneTicks();
    }
    int64_t frame = 0, target = 0;
    m_pDVGraph->GetCurrentFrame(&frame);
    const bool found = next ? m_DVFile.FindNextBreak(frame, target) : m_DVFile.FindPreviousBreak(frame, target);
    // Without a further break the step goes to the end of the file: with 1500 frames, next leads
    // to 1499 and previous to 0. An empty file gives 0 both ways.
    if (!found) target = next ? std::max<int64_t>(m_DVFile.m_frameCount - 1, 0) : 0;
    m_pDVGraph->SeekToFrame(target);
    UpdateSliderPosition();
    if (wasPlaying) Play();
}

void CVOKTDlg::OnNextScene() { StepToScene(true); }

void CVOKTDlg::OnPrevScene() { StepToScene(false); }

void CVOKTDlg::OnTimer(UINT id)
{
    switch (id) {
    case IDT_POSITION:
        // A tick that was already queued when the timer was stopped is ignored, so it cannot move
        // the slider afterwards.
        if (TimerId(IDT_POSITION)) UpdateSliderPosition();
        break;
    case IDT_SCRUB: OnScrubTick(); break;
    case IDT_JOBPOLL: OnJobPollTick(); break;
    case IDT_OPENSETTLE: StopOpenSettleTimer(); break; // one shot after an open
    default: break;
    }
}

void CVOKTDlg::OnHScroll(int code, int, QObject* scrollBar)
{
    // Only thumb tracking and its end are handled. An end without tracking before it still works:
    // with m_scrubIdle set, that one message runs both the start and the end of a drag.
    if (scrollBar != m_positionSlider || (code != TB_THUMBTRACK && code != TB_ENDTRACK) || !HasActiveGraph()) return;
    CPlayerGraph* g = Player();
    if (m_scrubIdle) {
        // A drag begins: the graph is paused and follows the thumb.
        const PlayerTraits& traits = Traits();
        StopPositionTimer();
        StopOpenSettleTimer();
        // Noted before the pause below, since the end of the drag uses it to decide whether to
        // stop, resume or stay paused.
        m_stateBeforeScrub = g->State();
        if (traits.scrubPausesAlways) {
            g->Pause();
        } else if (m_stateBeforeScrub == State_Running) {
            g->SeekToFrame(m_positionSlider->value());
            g->Pause();
        }
        m_scrubIdle = false;
        m_playing = false;
        const int64_t v = m_positionSlider->value();
        g->SeekToFrame(v);
        m_lastScrubPosition = v;
        StartScrubTimer(traits.scrubFirstMs, traits.scrubFirstTicks);
    }
    if (code == TB_ENDTRACK) {
        StopScrubTimer();
        g->SeekToFrame(m_positionSlider->value());
        // A player that was paused before the drag needs neither branch and stays paused at the
        // new position.
        if (m_stateBeforeScrub == State_Stopped) g->Stop();
        else if (m_stateBeforeScrub == State_Running) Play();
        m_scrubIdle = true;
    }
}

void CVOKTDlg::OnScrubTick()
{
    if (!TimerId(IDT_SCRUB) || !HasActiveGraph()) return;
    // The thumb is followed while it moves, and a few ticks after it rests.
    const int64_t v = m_positionSlider->value();
    // Example with m_scrubTicks at 4 and a resting thumb: four ticks seek while the count goes 3,
    // 2, 1, 0, and the fourth restarts the timer with its default arguments. If the thumb moves
    // earlier, the timer is restarted at once and the count drops to 0; from then on only a
    // changed position causes a seek.
    if (m_scrubTicks > 0 || v != m_lastScrubPosition) Player()->SeekToFrame(v);
    if (m_scrubTicks > 0 && v != m_lastScrubPosition) {
        StartScrubTimer();
        m_scrubTicks = 0;
    }
    if (m_scrubTicks > 0 && --m_scrubTicks == 0) StartScrubTimer();
    m_lastScrubPosition = v;
}

// DV has no branch because OnOptions rebuilds that player instead of recueing it.
void CVOKTDlg::Recue()
{
    if (m_pMP4Graph) RecueMP4();
    if (m_pAVCGraph) RecueAVC();
    if (m_pM2TGraph) RecueM2T();
    if (m_pPSGraph) RecuePS();
}

bool CVOKTDlg::ResetRenderer(int renderer)
{
    if (m_pMP4Graph) return ResetRendererMP4(renderer);
    if (m_pAVCGraph) return ResetRendererAVC(renderer);
    if (m_pM2TGraph) return ResetRendererM2T(renderer);
    if (m_pPSGraph) return ResetRendererPS(renderer);
    // With none of these players open there is nothing to change, which counts as success.
    return true;
}

LRESULT CVOKTDlg::OnGraphNotify(UINT message)
{
    CPlayerGraph* g = Player();
    const PlayerTraits& traits = Traits();
    if (!g || message != traits.notifyMessage) return 0; // arrived after the file was closed
    long code = 0;
    LONG_PTR param = 0;
    // Takes one event per notification and ends if none is waiting.
    if (!g->GetGraphEvent(&code, &param)) return 0;
    StopOpenSettleTimer();
    // Families with an empty deviceLostText do not enter here; for them a lost device is handled
    // like the end of the stream in the last branch.
    if (code == EC_DEVICE_LOST && !traits.deviceLostText.isEmpty()) {
        // After CloseFile the pointer g must not be used again; the texts come from the static
        // traits and remain valid.
        CloseFile();
        CMessageBoxService::Show(this, traits.deviceLostText, QStringLiteral("Device removed or unplugged"),
                                 MB_OK | MB_ICONERROR);
    } else if (code == EC_ERRORABORT) {
        CloseFile();
        // For EC_ERRORABORT the first event parameter is the HRESULT of the failure.
        ShowHResultBox(HRESULT(param), this, QStringLiteral("Error!"), traits.playFailText);
    } else if (code == EC_DISPLAY_CHANGED && m_pDVGraph) {
        // DV takes the slider's value from the graph between the seek and the redraw, and only then
        // shows the player paused.
        int64_t frame = 0;
        // The frame is read before the reconnect so that the same picture can be sought
        // afterwards; if it cannot be read, the player goes to the start.
        if (FAILED(m_pDVGraph->GetCurrentFrame(&frame))) frame = 0;
        HRESULT hr = m_pDVGraph->ReconnectRenderer();
        if (SUCCEEDED(hr)) {
            hr = m_pDVGraph->Pause();
            m_pDVGraph->SeekToFrame(frame);
            UpdateSliderPosition();
            m_pDVGraph->RefreshFrame();
            ShowPausedState();
        }
        // Position -1 leaves the slider alone, because it was already updated between the seek and
        // the redraw.
        EndRendererReset(hr, -1);
    } else if (code == EC_DISPLAY_CHANGED) {
        // The renderer is rebuilt and the picture put back; playback does not resume.
        int64_t frame = -1;
        EndRendererReset(g->ReconnectAndShowAgain(&frame), frame);
    } else if (m_pDVGraph) {
        // DV: paused through the window's pause, on the frame at the end, drawn again.
        Pause();
        UpdateSliderPosition();
        m_pDVGraph->RefreshFrame();
        ShowPausedState();
    } else {
        // End of stream and the rest: paused on the last frame, ready to play again.
        StopPositionTimer();
        g->PauseAtEnd();
        // Where the traits ask for it, the slider is put at its end without reading the player's
        // position.
        if (traits.endSliderAtMax) m_positionSlider->setValue(m_positionSlider->maximum());
        else UpdateSliderPosition();
        ShowPausedState();
        m_playing = false;
    }
    return 0;
}

// Gives the texts of the one open player's panel, or an empty list when there is no player or it
// has no overlay.
QStringList CVOKTDlg::MetaPanelTexts() const
{
    QStringList texts;
    const auto add = [&texts](const auto& drawn) {
        for (const QString& t : drawn) texts << t;
    };
    if (m_pDVGraph && m_pDVGraph->MetaFilter()) {
        add(m_pDVGraph->MetaFilter()->LastTexts());
    } else if (m_pM2TGraph && m_pM2TGraph->Overlay()) {
        // While paused the first panel drawn after the seek is the one on screen; later ones wait behind it.
        CM2TVideoMetaTrans::Texts cued = m_playing ? CM2TVideoMetaTrans::Texts{} : m_pM2TGraph->Overlay()->CuedTexts();
        // While playing, cued is default-constructed and holds no text, so the test is true and
        // the latest texts are used. The same happens while paused if nothing has been drawn since
        // the seek.
        add(std::all_of(cued.begin(), cued.end(), [](const QString& t) { return t.isEmpty(); })
                ? m_pM2TGraph->Overlay()->LastTexts()
                : cued);
    } else if (m_pAVCGraph && m_pAVCGraph->Overlay()) {
        add(m_pAVCGraph->Overlay()->LastTexts());
    } else if (m_pPSGraph && m_pPSGraph->Overlay()) {
        add(m_pPSGraph->Overlay()->LastTexts());
    } else if (m_pMP4Graph && m_pMP4Graph->Overlay()) {
        add(m_pMP4Graph->Overlay()->LastTexts());
    }
    return texts;
}
