// The main window's HDV branches: opening an .m2t file into the HDV player, its transport (slider units
// map onto the reader's byte positions), its graph events, and pushing changed options into it.
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QThread>

#include <algorithm>
#include <climits>

#include "app/VOKTDlg.h"
#include "controls/VRWindow.h"
#include "controls/NiceSliderCtrl.h"
#include "foundation/ErrorTexts.h"
#include "hdv/M2TDemultiplexor.h"
#include "hdv/M2TPlayerGraph.h"
#include "platform/MessageBoxService.h"

// Opens an HDV transport stream and drives its player for stepping, changed options and renderer
// changes. OpenM2TFile probes the file for its streams, gets a player from CreateM2TGraph, cues
// it, fits the window to the picture, sets the slider range and then starts playback. The player
// lives in m_pM2TGraph, which the other methods here work on, so it must be set before they run;
// DeleteM2TGraph frees it and clears the pointer. Display settings reach the player through
// PassM2TDisplaySettings, both when it is built and when options change.
int CVOKTDlg::OpenM2TFile(bool fromList, GraphKind kind, DVFileType type, uint32_t streamCode)
{
    bool video = false, audio = false, aux = false, is720 = false;
    if (!ProbeHdvTransportStream(m_pathToOpen, video, audio, aux, is720) || !(video || audio || aux)) return E_FAIL;
    // Checked before BeginOpen, so a missing decoder ends the attempt before the new open has
    // begun. The result is then 0, not E_FAIL.
    if (!CheckMpeg2Decoder()) return 0;
    std::optional<CWaitCursor> wait = OpenWaitCursor(kind);
    BeginOpen(kind, type, streamCode, false, false);
    m_metaPanelWidth = 700;
    m_metaPanelHeight = 100;
    HRESULT hr = CreateM2TGraph(video, audio, aux, is720);
    // Read after the call because CreateM2TGraph sets the member even when the build fails; the
    // error text below comes from that player.
    CM2TPlayerGraph* g = m_pM2TGraph;
    if (FAILED(hr)) {
        ShowHResultBox(hr, this, QStringLiteral("Error Building Filter Graph"), g->ErrorText());
        return E_FAIL;
    }
    if (!CueNewPlayer(g, video, aux)) return E_FAIL;
    FitToM2TVideo();
    DrawTakenPicture(wait);

    // The range is at least 2000 and grows with the screen: a 1920 wide screen gives 2000, a 2560
    // wide one gives 2560. Player and slider must hold the same value, since slider units are
    // converted against it.
    const int range = std::max(2000, ScreenSize().width());
    g->m_barRange = range;
    m_positionSlider->setRange(0, range);
    if (!fromList) AddToRecentFiles(m_openPath);
    SetOpenFileMenuState();
    ShowPlayingState();
    DropQueuedInput();

    QThread::msleep(0);
    g->SeekToFrame(0);
    hr = StartNewPlayer(g);
    // A failed start is reported, but the file stays open and the result is still 0.
    if (FAILED(hr))
        CMessageBoxService::Show(this, QString::asprintf("Run error 0x%08x", unsigned(hr)), QStringLiteral("Run error"),
                                 MB_OK | MB_ICONERROR);
    return 0;
}

HRESULT CVOKTDlg::CreateM2TGraph(bool video, bool audio, bool aux, bool is720)
{
    const PreparedOpen &p = m_prepared;
    // A player prepared ahead was set up for particular streams, so it is taken only if all four
    // probe results match; otherwise a new one is built.
    if (p.video == video && p.audio == audio && p.aux == aux && p.is720 == is720)
        if (CPlayerGraph *ready = TakePreparedPlayer(m_graphKind)) {
            m_pM2TGraph = static_cast<CM2TPlayerGraph *>(ready);
            // The open's seek and run come next: pictures are readied ahead again from them on.
            m_pM2TGraph->HoldDecodingWhilePaused(false);
            return S_OK;
        }
    const AppSettings& s = m_Settings;
    auto* g = new CM2TPlayerGraph;
    // Stored before the build because PassM2TDisplaySettings works through the member, and would
    // return at once if it were still null.
    m_pM2TGraph = g;
    GivePlayerWindows(g, WM_GRAPHNOTIFY_M2T);
    g->m_hasVideo = video;
    g->m_hasAudio = audio;
    g->m_hasMeta = aux;
    g->m_is720 = is720;
    PassM2TDisplaySettings();
    g->m_forceAspect = s.FdarForce != 0;
    g->m_forcedAspect = s.FdarMode;
    return g->Build(s.Mpeg2.name, m_openPath, s.Renderer, s.Mpeg2.clsid, m_metaPanelWidth, m_metaPanelHeight);
}

void CVOKTDlg::PassM2TDisplaySettings()
{
    CM2TPlayerGraph* g = m_pM2TGraph;
    if (!g) return;
    g->SetDateFormat(m_Settings.DateFormat, m_Settings.CentThresh);
    g->m_dropNotation = m_Settings.DropNotn;
    g->m_frameNumberFlag = m_Settings.FPFrame != 0;
    g->PassDisplaySettings();
    HandMetaSettings(g, m_Settings.MsHDV);
}

void CVOKTDlg::DeleteM2TGraph()
{
    delete m_pM2TGraph;
    m_pM2TGraph = nullptr;
}

void CVOKTDlg::FitToM2TVideo()
{
    CM2TPlayerGraph* g = m_pM2TGraph;
    // The picture's size as it is shown: the native height at the stream's aspect ratio.
    LONG w = 0, h = 0;
    if (g->m_pDisplay) {
        SIZE native{}, aspect{};
        if (SUCCEEDED(g->m_pDisplay->GetNativeVideoSize(&native, &aspect))) {
            // A 1440x1080 picture with aspect 16:9 becomes 1080 * 16 / 9 = 1920 wide. The product
            // is taken in 64 bits to avoid overflow, and a zero aspect height falls back to the
            // native width.
            w = aspect.cy ? LONG(int64_t(native.cy) * aspect.cx / aspect.cy) : native.cx;
            h = native.cy;
            m_nativeVideoWidth = int(native.cx);
            m_nativeVideoHeight = int(native.cy);
        }
    } else {
        LONG arX = 0, arY = 0;
        // Stays a failure when none of the three interfaces exists, so the stored native size is
        // left alone. IBasicVideo reports no aspect here, so arX and arY remain 0 and its size is
        // used as it is.
        HRESULT hr = E_FAIL;
        if (g->m_pWc9) hr = g->m_pWc9->GetNativeVideoSize(&w, &h, &arX, &arY);
        else if (g->m_pWc7) hr = g->m_pWc7->GetNativeVideoSize(&w, &h, &arX, &arY);
        else if (g->m_pBasicVideo) {
            long bw = 0, bh = 0;
            hr = g->m_pBasicVideo->GetVideoSize(&bw, &bh);
            w = bw;
            h = bh;
        }
        if (SUCCEEDED(hr)) {
            m_nativeVideoWidth = int(w);
            m_nativeVideoHeight = int(h);
            if (arX > 0 && arY > 0) w = LONG(int64_t(h) * arX / arY);
        }
    }
    // If no size could be read, the earlier video size is kept and the window is still fitted.
    if (w > 0 && h > 0) {
        m_videoWidth = int(w);
        m_videoHeight = int(h);
    }
    FitWindowToPlayer(*g);
}

// ---- transport -----------------------------------------------------------------------------------

void CVOKTDlg::StepM2T(bool gop, bool forward)
{
    auto step = [&] { gop ? m_pM2TGraph->StepGop(forward) : m_pM2TGraph->StepFrame(forward); };
    StepPausedPlayer(forward, step, [this](int64_t before) {
        // Without a reader the slider stays.
        int64_t now = before;
        m_pM2TGraph->GetDemuxFrame(&now);
        return now;
    });
}

// ---- graph events and options --------------------------------------------------------------------

void CVOKTDlg::RecueM2T()
{
    RecuePlayer(m_pM2TGraph->State(), &CVOKTDlg::PassM2TDisplaySettings, [this] { return m_pM2TGraph->Recue(); });
}

bool CVOKTDlg::ResetRendererM2T(int renderer)
{
    // The result is false only when the change went through and reported S_FALSE; a failed change
    // also returns true.
    HRESULT changed = S_OK;
    // S_FALSE: the decoder cannot feed the kind asked for and the previous one is back.
    return ChangeRendererAndCue(m_pM2TGraph, renderer, &CVOKTDlg::PassM2TDisplaySettings, &changed)
               ? changed != S_FALSE
               : true;
}
