// The main window's AVCHD road: opening a clip into its player graph, the transport and position slider
// of an AVCHD clip (slider steps map linearly onto the clip's bytes), the graph's notifications, and the
// settings pushed into an open clip's player.
#include <QApplication>
#include <QCursor>

#include <algorithm>
#include <thread>

#include "app/VOKTDlg.h"
#include "controls/VRWindow.h"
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
    std::optional<CWaitCursor> wait = OpenWaitCursor(kind);
    BeginOpen(kind, type, streamCode, location, false);
    m_metaPanelWidth = kPanelWidth;
    m_metaPanelHeight = kPanelHeight;
    HRESULT hr = CreateAVCGraph();
    CAVCPlayerGraph* g = m_pAVCGraph;
    if (FAILED(hr)) {
        ShowHResultBox(hr, this, QStringLiteral("Error Building Filter Graph"), g->ErrorText());
        return E_FAIL;
    }
    if (!CueNewPlayer(g)) return E_FAIL;
    FitToAVCVideo();
    DrawTakenPicture(wait);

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
    StartNewPlayer(g);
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
    HandMetaSettings(g, s.MsMTS);
}

HRESULT CVOKTDlg::CreateAVCGraph()
{
    if (CPlayerGraph *ready = TakePreparedPlayer(GraphKindAvchd)) {
        m_pAVCGraph = static_cast<CAVCPlayerGraph *>(ready);
        return S_OK;
    }
    const AppSettings& s = m_Settings;
    auto* g = new CAVCPlayerGraph;
    m_pAVCGraph = g;
    GivePlayerWindows(g, WM_GRAPHNOTIFY_AVC);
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

// ---- transport

void CVOKTDlg::StepAVC(bool gop, bool forward)
{
    auto step = [&] { gop ? m_pAVCGraph->StepGop(forward) : m_pAVCGraph->StepFrame(forward); };
    StepPausedPlayer(forward, step, [this](int64_t) {
        int64_t bar = 0;
        m_pAVCGraph->GetDemuxFrame(&bar);
        return bar;
    });
}

// ---- graph notifications

// ---- settings pushed into the open clip's player

void CVOKTDlg::RecueAVC()
{
    // The paused frame is drawn again from its group of pictures.
    RecuePlayer(AVCGraphState(), &CVOKTDlg::HandAVCDisplaySettings, [this] {
        AVCDemultiplexor* demux = m_pAVCGraph->Demux();
        return demux ? demux->SeekToTime(demux->GopPosition(), demux->FrameIndex()) : E_UNEXPECTED;
    });
}

bool CVOKTDlg::ResetRendererAVC(int renderer)
{
    ChangeRendererAndCue(m_pAVCGraph, renderer, &CVOKTDlg::HandAVCDisplaySettings);
    return true;
}
