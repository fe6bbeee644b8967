// The main window's MPEG-2 program-stream branches: the open road, the transport, the graph events and
// the options' recue and renderer reset, all through CPSPlayerGraph. The slider holds position units
// (0 to max(2000, the screen width)), which the graph maps onto the file's byte positions.
#include <QGuiApplication>
#include <QThread>

#include <algorithm>
#include <climits>

#include "app/HelpTopics.h"
#include "app/VOKTDlg.h"
#include "controls/VRWindow.h"
#include "controls/NiceSliderCtrl.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "platform/MessageBoxService.h"
#include "ps/PSDemultiplexor.h"
#include "ps/PSPlayerGraph.h"
#include "ps/PSVideoMetaTrans.h"

namespace {


// The text refers to a Help button, so the box that shows it needs MB_HELP. The no-break space
// keeps the two words of the menu name on one line.
const QString kNoMetadataText = QStringLiteral(
    "WARNING: A source of metadata could not be found for this file. The file will continue to play but there will "
    "be no date, time or other information displayed.\n\nNot all camcorders which create MPEG-2 PS video files are "
    "capable of storing metadata, so you may have a camcorder that does not store metadata. Alternatively you may "
    "have selected an inappropriate \"Metadata Source\" in the menu Tools>Options>Metadata\u00A0Sources. Please see "
    "the \"Options - Metadata Sources\" help topic for more detail (click the Help button below to view the topic).");
// Appended to the text above for MOD files; the leading blank line makes it a paragraph of its
// own.
const QString kModParagraph = QStringLiteral(
    "\n\nAlso, as this file has the file name extension MOD, remember that cameras which create MOD video files also "
    "create a corresponding MOI file for each MOD file. VOKT Pro extracts the recording date and time from the MOI "
    "file which must be present in the same folder as the MOD file. Make sure you always copy the MOI files aswell as "
    "the MOD files from your camera.");

} // namespace

// ---- the graph ---------------------------------------------------------------------------------------

bool CVOKTDlg::HasActivePSGraph() const { return m_pPSGraph && m_pPSGraph->IsOpen(); }

// The pointer must be cleared with the delete, because Player(), Traits() and the transport
// methods choose the open family by which graph pointer is not null.
void CVOKTDlg::DeletePSGraph()
{
    delete m_pPSGraph;
    m_pPSGraph = nullptr;
}

// Returns -1 when there is no graph or its state cannot be read. That differs from State_Running,
// so RecuePlayer then redraws as it would for a paused player.
int CVOKTDlg::PSGraphState() const
{
    OAFilterState s = 0;
    if (!m_pPSGraph || FAILED(m_pPSGraph->GetState(&s))) return -1;
    return int(s);
}

// One unit per screen pixel at least: a screen 1920 wide gives 2000 units, one 3840 wide gives
// 3840.
int CVOKTDlg::PSPositionRange() const { return std::max(2000, ScreenSize().width()); }

// Needs an existing m_pPSGraph. It serves the first build as well as recue and renderer change,
// which call it through a member pointer, so a setting added here reaches all three. The fields
// are filled before PassDisplaySettings() is called on the graph.
void CVOKTDlg::PassPSDisplaySettings()
{
    CPSPlayerGraph* g = m_pPSGraph;
    const AppSettings& s = m_Settings;
    g->m_dateFormat = s.DateFormat;
    g->m_dropNotation = s.DropNotn;
    g->m_gpsFormat = s.GPSFormat != 0;
    g->m_gpsImperial = s.GPSImp != 0;
    g->m_fpFrame = s.FPFrame != 0;
    g->m_displayMode = s.DMode;
    g->PassDisplaySettings();
    HandMetaSettings(g, s.MsM2PS);
}

HRESULT CVOKTDlg::CreatePSGraph(int32_t* reason)
{
    // A prepared player is adopted as it is: no windows, settings or build are applied here, and
    // reason keeps the value the caller gave it.
    if (CPlayerGraph *ready = TakePreparedPlayer(GraphKindMpeg2PS)) {
        m_pPSGraph = static_cast<CPSPlayerGraph *>(ready);
        return S_OK;
    }
    const AppSettings& s = m_Settings;
    auto* g = new CPSPlayerGraph;
    // The member is set before the build because PassPSDisplaySettings works through it, and
    // because after a failed build OpenPSFile still reads the error text from it.
    m_pPSGraph = g;
    GivePlayerWindows(g, WM_GRAPHNOTIFY_PS);
    g->m_buildVideo = g->m_buildAudio = g->m_buildMeta = true;
    PassPSDisplaySettings();
    g->m_forceAspect = s.FdarForce != 0;
    g->m_forcedAspect = s.FdarMode;
    return g->Build(s.Mpeg2.name, m_openPath, s.Renderer, s.Mpeg2.clsid, s.Ac3A.clsid, s.Ac3A.name, m_metaPanelWidth,
                    m_metaPanelHeight, reason);
}

// Takes the size from the first display interface present. If none answers, the sizes stay 0. The
// native size is kept apart from the display size, since PlaceVideoRenderers uses it as the source
// rectangle.
void CVOKTDlg::FitToPSVideo()
{
    CPSPlayerGraph* g = m_pPSGraph;
    LONG w = 0, h = 0, arW = 0, arH = 0;
    if (g->m_pDisplay) {
        SIZE native{}, aspect{};
        if (SUCCEEDED(g->m_pDisplay->GetNativeVideoSize(&native, &aspect))) {
            w = native.cx;
            h = native.cy;
            arW = aspect.cx;
            arH = aspect.cy;
        }
    } else if (g->m_pWc9) {
        g->m_pWc9->GetNativeVideoSize(&w, &h, &arW, &arH);
    } else if (g->m_pWc7) {
        g->m_pWc7->GetNativeVideoSize(&w, &h, &arW, &arH);
    } else if (g->m_pBasicVideo) {
        long bw = 0, bh = 0;
        g->m_pBasicVideo->GetVideoSize(&bw, &bh);
        w = bw;
        h = bh;
    }
    m_nativeVideoWidth = int(w);
    m_nativeVideoHeight = int(h);
    // The picture's shape: the forced one, else the stream's.
    int displayW = int(w);
    // Height is kept and width derived, multiplying before dividing. For 576 lines, mode 1 gives
    // 576 * 4 / 3 = 768 and any other mode 576 * 16 / 9 = 1024. Unforced, 480 lines with a 16:9
    // stream give 853, rounded down.
    if (m_Settings.FdarForce) displayW = int(h) * (m_Settings.FdarMode == 1 ? 4 : 16) / (m_Settings.FdarMode == 1 ? 3 : 9);
    else if (arW > 0 && arH > 0) displayW = int(int64_t(h) * arW / arH);
    m_videoWidth = displayW;
    m_videoHeight = int(h);
    FitWindowToPlayer(*g);
}

// ---- the open road -----------------------------------------------------------------------------------

int CVOKTDlg::OpenPSFile(bool fromList, GraphKind kind, DVFileType type, uint32_t streamCode, bool location)
{
    if (!CheckMpeg2Decoder()) return 0;
    std::optional<CWaitCursor> wait = OpenWaitCursor(kind);
    BeginOpen(kind, type, streamCode, location, false);
    m_metaPanelWidth = 700;
    m_metaPanelHeight = 100;
    int32_t reason = 0;
    HRESULT hr = CreatePSGraph(&reason);
    CPSPlayerGraph* g = m_pPSGraph;
    if (FAILED(hr)) {
        // Reason 2 is left to CheckAc3Decoder() in place of the general error box.
        if (reason == 2) CheckAc3Decoder();
        else ShowHResultBox(hr, this, QStringLiteral("Error Building Filter Graph"), g->ErrorText());
        return E_FAIL;
    }
    // Missing metadata is only a warning; the open carries on after the box.
    if (!g->MetaFound()) {
        QString text = kNoMetadataText;
        const QString ext = GetExtensionPart(m_openPath);
        if (!ext.isNull() && ext.compare(QStringLiteral("mod"), Qt::CaseInsensitive) == 0) text += kModParagraph;
        ShowHelpMessageBox(MB_ICONWARNING | MB_HELP, this, kMetadataSourcesTopic, text,
                           QStringLiteral("Metadata not found for this file"));
    }
    if (!CueNewPlayer(g)) return E_FAIL;
    FitToPSVideo();
    DrawTakenPicture(wait);

    const int range = PSPositionRange();
    m_positionSlider->setRange(0, range);
    // The graph must know the same range as the slider, because slider values are passed to it as
    // positions. Both are set before the first seek.
    g->m_barRange = range;
    if (!fromList) AddToRecentFiles(m_openPath);
    SetOpenFileMenuState();
    ShowPlayingState();
    DropQueuedInput();

    QThread::yieldCurrentThread();
    g->SeekToFrame(0);
    // A map window open already is handed the new file; any other receiver is fed the points.
    if (MapDialog()) GiveMapTheOpenFile();
    else if (MapWindow()) AttachMapToPS(MapWindow());
    StartNewPlayer(g);
    return 0;
}

void CVOKTDlg::AttachMapToPS(QWidget* map)
{
    if (m_pPSGraph && m_pPSGraph->Overlay()) m_pPSGraph->Overlay()->SetMapWindow(map);
}

bool CVOKTDlg::GetPSGpsPositionText(QString& text)
{
    text.clear();
    return m_pPSGraph && m_pPSGraph->Overlay() && m_pPSGraph->Overlay()->GetGpsPositionText(&text);
}

// ---- transport ---------------------------------------------------------------------------------------

void CVOKTDlg::StepPS(bool gop, bool forward, int64_t seconds)
{
    if (!m_controlsReady || !HasActivePSGraph()) return;
    // Ten seconds back arrives as gop with -10 and becomes one StepGop(false); sixty seconds
    // forward becomes StepSeconds(60). A single frame step comes with gop false and ignores
    // seconds.
    StepPausedPlayer(
        forward,
        [&] {
            // A GOP is about a second; a minute spans many, and the first and last frames end it.
            if (gop && (seconds >= 60 || seconds <= -60)) m_pPSGraph->StepSeconds(seconds);
            else if (gop) m_pPSGraph->StepGop(forward);
            else m_pPSGraph->StepFrame(forward);
        },
        [this](int64_t) {
            // If GetDemuxFrame writes nothing, 0 stands: StepPausedPlayer then leaves the slider
            // in place after a forward step and moves it to 0 after a backward one.
            int64_t now = 0;
            m_pPSGraph->GetDemuxFrame(&now);
            return now;
        });
}

// ---- graph events ------------------------------------------------------------------------------------

// ---- options while a file is open --------------------------------------------------------------------

void CVOKTDlg::RecuePS()
{
    // The paused frame is drawn again from where its reading started.
    RecuePlayer(PSGraphState(), &CVOKTDlg::PassPSDisplaySettings, [this] {
        PSDemultiplexor* demux = m_pPSGraph->Demultiplexer();
        // Without a demultiplexer the failure goes to EndRecue, which closes the file and shows
        // the error.
        return demux ? demux->SeekToPosition(demux->StartPosition(), demux->FrameIndex()) : E_UNEXPECTED;
    });
}

bool CVOKTDlg::ResetRendererPS(int renderer)
{
    // A failure has already been reported, and the file closed, by EndRendererReset. Returning
    // true keeps OnOptions from putting the old renderer back and showing its own message.
    ChangeRendererAndCue(m_pPSGraph, renderer, &CVOKTDlg::PassPSDisplaySettings);
    return true;
}
