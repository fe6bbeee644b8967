// The main window's MP4/MOV branches: opening a movie into its player, the transport on the frame grid, the
// graph notifications, the decoder checks of the family, and pushing changed options into the open player.
#include <QSlider>

#include <algorithm>
#include <climits>

#include "app/HelpTopics.h"
#include "app/VOKTDlg.h"
#include "controls/VRWindow.h"
#include "controls/NiceSliderCtrl.h"
#include "foundation/ErrorTexts.h"
#include "jobs/DecoderTexts.h"
#include "mp4/MP4PlayerGraph.h"
#include "mp4/MP4VideoMetaTrans.h"
#include "platform/MessageBoxService.h"

namespace {


// Opens MP4 and MOV files, steps and jumps within them, and carries changed options into the open
// player. OpenMP4File gets a player from CreateMP4Graph, either prepared ahead or newly built,
// then cues it, fits the window, sets the slider to the frame count and starts it. Later calls
// reach the player through m_pMP4Graph, and several of them use it without a null check, so they
// need an open file. The texts at the top are the warnings given when the opened file yields no
// date.
const QString kNoHeaderDateText = QStringLiteral(
    "WARNING: There is no valid date and time information in the header of this file. The file will continue to play "
    "but there will be no date or time information displayed.\n\nNot all camcorders which create MP4 or MOV video "
    "files are capable of storing date and time or other metadata, so you may have a camcorder that does not store "
    "that information. Alternatively you may have selected an inappropriate \"Metadata Source\" in the menu "
    "Tools>Options>Metadata\u00A0Sources. Please see the \"Options - Metadata Sources\"help topic for more detail "
    "(click the Help button below to view the topic).\n\nAnother possibility is that this is not a camera-original "
    "file, and was created by software or a different type of device which does not store date and time "
    "information.");

// Used for any metadata source kind other than 3; kind 3 gets the header text above.
const QString kNoSourceText = QStringLiteral(
    "WARNING: A source of metadata could not be found for this file. The file will continue to play but there will be "
    "no date, time or other information displayed.\n\nNot all camcorders which create MP4 or MOV video files are "
    "capable of storing metadata, so you may have a camcorder that does not store metadata. Alternatively you may have "
    "selected an inappropriate \"Metadata Source\" in the menu Tools>Options>Metadata\u00A0Sources. Please see the "
    "\"Options - Metadata Sources\" help topic for more detail (click the Help button below to view the topic).");

// The result holds the address of the clsid inside c, so c must outlive it. The callers pass
// entries of m_Settings, which do.
MP4DecoderChoice Choice(const CodecChoice& c) { return {&c.clsid, c.name}; }

} // namespace

bool CVOKTDlg::CheckMpeg4Decoder() { return CheckDecoder(m_Settings.Mpeg4V, kMissingMpeg4Decoder); }

bool CVOKTDlg::CheckAacDecoder() { return CheckDecoder(m_Settings.AacA, kMissingAacDecoder); }

// ---- the graph -----------------------------------------------------------------------------------

void CVOKTDlg::DeleteMP4Graph()
{
    if (!m_pMP4Graph) return;
    // The map is detached from the overlay before the player is deleted, so the overlay does not
    // hold on to the map window while it is torn down.
    if (CMP4VideoMetaTrans* overlay = m_pMP4Graph->Overlay()) overlay->SetMapWindow(nullptr);
    delete m_pMP4Graph;
    m_pMP4Graph = nullptr;
}

void CVOKTDlg::AttachMapToMP4(QWidget* map)
{
    if (CMP4VideoMetaTrans* overlay = m_pMP4Graph ? m_pMP4Graph->Overlay() : nullptr) overlay->SetMapWindow(map);
}

bool CVOKTDlg::GetGpsPositionTextMP4(QString& text)
{
    CMP4VideoMetaTrans* overlay = m_pMP4Graph ? m_pMP4Graph->Overlay() : nullptr;
    return overlay && overlay->GetGpsPositionText(&text);
}

bool CVOKTDlg::HasActiveMP4Graph() const
{
    const CMP4PlayerGraph* g = m_pMP4Graph;
    // One display interface of any kind is enough: which of them is set depends on the renderer in
    // use.
    return g && (g->m_pDisplay || g->m_pWc9 || g->m_pWc7 || g->m_pVideoWindow);
}

int CVOKTDlg::MP4GraphState() const
{
    // -1 means that no state could be read: no player, no media control, or a failed call. Callers
    // compare with State_Running, so -1 is treated like a player that is not running.
    if (!m_pMP4Graph || !m_pMP4Graph->MediaControl()) return -1;
    OAFilterState state = State_Stopped;
    // Waits up to 500 ms for a state change to finish. Only failures are rejected, so the success
    // code for a change still under way is accepted along with the state it reports.
    if (FAILED(m_pMP4Graph->MediaControl()->GetState(500, &state))) return -1;
    return int(state);
}

void CVOKTDlg::PassMP4DisplaySettings()
{
    const AppSettings& s = m_Settings;
    // Not checked for null, unlike the HDV counterpart, so a player must exist before this is
    // called.
    CMP4PlayerGraph* g = m_pMP4Graph;
    g->SetDisplayOptions(s.DateFormat, s.DropNotn, s.FPFrame != 0);
    g->SetGPSUnits(s.GPSFormat != 0, s.GPSImp != 0);
    g->SetPanelLayout(s.DMode);
    g->SetForcedAspect(s.FdarForce != 0, s.FdarMode);
    HandMetaSettings(g, s.MsMP4);
}

HRESULT CVOKTDlg::CreateMP4Graph(int32_t* missing)
{
    // A prepared player is used as it is: no settings are passed and nothing is built here, and
    // the missing decoder value stays as the caller set it.
    if (CPlayerGraph *ready = TakePreparedPlayer(GraphKindMp4)) {
        m_pMP4Graph = static_cast<CMP4PlayerGraph *>(ready);
        return S_OK;
    }
    const AppSettings& s = m_Settings;
    auto* g = new CMP4PlayerGraph;
    // Set before the settings are passed, because PassMP4DisplaySettings reads the member. It also
    // stays set if the build fails, so the caller can still fetch the error text.
    m_pMP4Graph = g;
    GivePlayerWindows(g, WM_GRAPHNOTIFY_MP4);
    PassMP4DisplaySettings();
    return g->Build(m_openPath, s.Renderer, Choice(s.Mpeg2), Choice(s.AvcV), Choice(s.Mpeg4V), Choice(s.AacA),
                    Choice(s.Ac3A), m_metaPanelHeight, missing);
}

void CVOKTDlg::FitToMP4Video()
{
    CMP4PlayerGraph* g = m_pMP4Graph;
    LONG width = 0, height = 0;
    // On failure the previous sizes are kept, and the window is fitted all the same.
    if (SUCCEEDED(g->GetNativeVideoSize(&width, &height))) {
        m_videoWidth = m_nativeVideoWidth = int(width);
        m_videoHeight = m_nativeVideoHeight = int(height);
    }
    FitWindowToPlayer(*g);
}

int CVOKTDlg::OpenMP4File(bool fromList, GraphKind kind, DVFileType type, uint32_t streamCode, bool location,
                          bool fixedLocation)
{
    std::optional<CWaitCursor> wait = OpenWaitCursor(kind);
    BeginOpen(kind, type, streamCode, location, fixedLocation);
    int32_t missing = MissingDecoderNone;
    HRESULT hr = CreateMP4Graph(&missing);
    CMP4PlayerGraph* g = m_pMP4Graph;
    if (FAILED(hr)) {
        // Only E_FAIL together with a named decoder leads to that decoder's check; other failures
        // show the HRESULT and the player's error text. For AVC the check runs only while no
        // decoder is selected.
        if (hr == E_FAIL && missing != MissingDecoderNone) {
            switch (missing) {
            case MissingDecoderAvc:
                if (!m_Settings.AvcV.IsSelected()) CheckAvcDecoder();
                break;
            case MissingDecoderMpeg4: CheckMpeg4Decoder(); break;
            case MissingDecoderMpeg2: CheckMpeg2Decoder(); break;
            case MissingDecoderAac: CheckAacDecoder(); break;
            case MissingDecoderAc3: CheckAc3Decoder(); break;
            default: break;
            }
            return E_FAIL;
        }
        ShowHResultBox(hr, this, QStringLiteral("Error Building Filter Graph"), g->ErrorText());
        return E_FAIL;
    }
    // Missing metadata is a warning, not an error: the open goes on after the box is closed.
    if (!g->DateFound())
        ShowHelpMessageBox(MB_ICONWARNING | MB_HELP, this, kMetadataSourcesTopic,
                           g->MetaSourceKind() == 3 ? kNoHeaderDateText : kNoSourceText,
                           QStringLiteral("Metadata not found for this file"));
    if (!CueNewPlayer(g)) return E_FAIL;
    FitToMP4Video();
    DrawTakenPicture(wait);

    int64_t frames = 0;
    hr = g->GetFrameCount(&frames);
    if (FAILED(hr) || frames <= 0) {
        // A count of zero or less can come with a success code, so E_FAIL is put in its place for
        // the message.
        ShowHResultBox(FAILED(hr) ? hr : E_FAIL, this, QStringLiteral("ERROR!"),
                       QStringLiteral("Failed to get duration of file"));
        return E_FAIL;
    }
    // Slider positions are frame numbers counted from 0, so 1500 frames give the range 0 to 1499.
    // The minimum keeps a very long count within the slider's int.
    m_positionSlider->setRange(0, int(std::min<int64_t>(frames - 1, INT_MAX)));
    if (!fromList) AddToRecentFiles(m_openPath);
    SetOpenFileMenuState();
    ShowPlayingState();
    DropQueuedInput();
    // The map window, when open, is told of the file and follows its positions.
    GiveMapTheOpenFile();
    // A player that will not start leaves the file open and shown as paused, and the open still
    // counts as done.
    if (FAILED(StartNewPlayer(g))) ShowPausedState();
    return 0;
}

// ---- transport -----------------------------------------------------------------------------------

void CVOKTDlg::StepFramesMP4(int64_t count)
{
    if (!m_controlsReady || !HasActiveMP4Graph()) return;
    StopOpenSettleTimer();
    StopPositionTimer();
    // While the movie runs, a step only pauses it; the next one, made from the paused state, moves
    // by count frames.
    if (MP4GraphState() == State_Running) {
        Pause();
        return;
    }
    m_pMP4Graph->StepFrames(count);
    ShowPausedState();
    UpdateSliderPosition();
}

void CVOKTDlg::JumpTimeMP4(int64_t seconds)
{
    if (!m_controlsReady || !HasActiveMP4Graph()) return;
    StopOpenSettleTimer();
    // Same rule as for frame steps: the first jump during playback pauses and the seconds are not
    // applied.
    if (MP4GraphState() == State_Running) {
        Pause();
        return;
    }
    m_pMP4Graph->StepSeconds(seconds);
    ShowPausedState();
    UpdateSliderPosition();
}

// ---- graph notifications -------------------------------------------------------------------------

// ---- options changed while the file is open ------------------------------------------------------

void CVOKTDlg::RecueMP4()
{
    StopOpenSettleTimer();
    // Read before the settings are passed, so the choice below rests on the state the player was
    // in beforehand. A running player is not paused, as its coming frames are drawn anyway.
    const int state = MP4GraphState();
    PassMP4DisplaySettings();
    // A pause draws the frame again with the new settings.
    EndRecue(state != State_Running ? m_pMP4Graph->Pause() : S_OK);
}

bool CVOKTDlg::ResetRendererMP4(int renderer)
{
    CMP4PlayerGraph* g = m_pMP4Graph;
    StopOpenSettleTimer();
    // The state is taken before the renderer changes, because the pause further down would hide
    // whether the movie had been running.
    const int state = MP4GraphState();
    const AppSettings& s = m_Settings;
    g->SetForcedAspect(s.FdarForce != 0, s.FdarMode);
    HRESULT hr = g->ChangeRenderer(renderer);
    if (SUCCEEDED(hr)) {
        PassMP4DisplaySettings();
        // Each step runs only if the one before succeeded, so hr ends up with the first failure.
        // The step of 0 frames asks for the current position again without moving on.
        hr = g->Pause();
        if (SUCCEEDED(hr)) hr = g->StepFrames(0);
        if (SUCCEEDED(hr)) hr = state == State_Running ? g->Pause() : g->AlignToFrame();
    }
    int64_t frame = -1;
    // An unreadable position is passed on as -1 and does not turn a successful change into a
    // failure.
    if (SUCCEEDED(hr) && FAILED(g->GetCurrentFrame(&frame))) frame = -1;
    EndRendererReset(hr, frame);
    return true;
}
