// The road from an open request (File>Open, the recent-file list, the command line, a drop) to a playing
// file: type detection through the file model, the choice of the family's player, and the messages of
// each failure.
#include <QApplication>
#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <climits>
#include <optional>

#include "app/HelpTopics.h"
#include "app/RecentFileList.h"
#include "app/VOKTApp.h"
#include "app/VOKTDlg.h"
#include "avchd/AVCPlayerGraph.h"
#include "controls/FilePickers.h"
#include "controls/NiceSliderCtrl.h"
#include "controls/VRWindow.h"
#include "dv/DVPlayerGraph.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "foundation/StreamProbes.h"
#include "hdv/M2TPlayerGraph.h"
#include "hdv/M2TStream.h"
#include "jobs/DecoderTexts.h"
#include "mp4/MP4PlayerGraph.h"
#include "mp4/MP4RawReader.h"
#include "mp4/Movie.h"
#include "platform/MessageBoxService.h"
#include "platform/codecs/CodecIds.h"
#include "ps/PSPlayerGraph.h"

namespace {

constexpr DWORD kSupportedTypesTopic = 1002;
constexpr int kExposureWaitMs = 500;

const QString kUnrecognizedText = QStringLiteral(
    "The file format is not recognized:\r\n\r\n%1\r\n\r\nFiles must be one of the following supported video camera "
    "formats:\r\n\r\n\t\u2022 DV AVI\r\n\t\u2022 Raw DV\r\n\t\u2022 MPEG-2 Program Stream (MPEG-2 PS)\r\n\t\u2022 HDV "
    "M2T\r\n\t\u2022 AVCHD MTS/M2TS\r\n\t\u2022 MP4/MOV\r\n\r\nFor more details of the file types and formats that "
    "are supported by VOKT Pro, click the Help button below which will display the \"Supported File Types\" "
    "topic.\r\n\r\nAlso, files must be \"camera-original\" (i.e. copied directly from the camera without any "
    "processing). Any form of processing by other software will usually remove the date, time and other metadata "
    "from the file. Consequently only camera-original files are supported by VOKT Pro.");

} // namespace

CWaitCursor::CWaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
CWaitCursor::~CWaitCursor() { QGuiApplication::restoreOverrideCursor(); }

// The player family that opens a file of the model's type (one it opens at all).
GraphKind GraphKindOfFile(DVFileType type)
{
    switch (type) {
    case DVFT_AVI_TYPE1:
    case DVFT_AVI_TYPE2: return GraphKindDVAvi;
    case DVFT_RAW_DV: return GraphKindRawDV;
    case DVFT_HDV2_1080: return GraphKindHdv1080;
    case DVFT_HDV1_720: return GraphKindHdv720;
    case DVFT_AVCHD: return GraphKindAvchd;
    case DVFT_MPEG2_PS: return GraphKindMpeg2PS;
    case DVFT_MP4_MOV: return GraphKindMp4;
    default: return GraphKindDVInMp4;
    }
}

// Whether the program opens files of the model's type.
bool OpensFileType(DVFileType type) { return type >= DVFT_AVI_TYPE1 && type <= DVFT_DV_MOV; }

// A player family whose graph this program cannot build yet: the build fails as a build failure does.
int FamilyNotAvailable(CVOKTDlg* dlg, const QString& family)
{
    ShowHResultBox(E_FAIL, dlg, QStringLiteral("Error Building Filter Graph"),
                   QStringLiteral("Playing %1 files is not available in this version").arg(family));
    return E_FAIL;
}

void CVOKTDlg::SetRequestedPath(const QString& path)
{
    m_pathToOpen = path;
    m_nameToOpen = GetFileNamePart(path);
}

bool CVOKTDlg::ChooseMediaFile()
{
    QString path = m_pathToOpen, name = m_nameToOpen;
    if (!ChooseMediaFileFor(this, path, name)) return false;
    m_pathToOpen = path;
    m_nameToOpen = name;
    return true;
}

void CVOKTDlg::OnFileOpen()
{
    if (!ChooseMediaFile()) return;
    if (OpenMediaFile(0) < 0) CloseFile();
}

void CVOKTDlg::AddToRecentFiles(const QString& path)
{
    if (CVOKTApp* app = TheApp(); app && app->MainWindow() == this) {
        app->AddToRecentFileList(path);
        return;
    }
    CRecentFileList list(m_profile);
    list.ReadList();
    list.Add(path);
    UpdateRecentFileMenu(list.Files());
}

void CVOKTDlg::PrepareCommandLineFile()
{
    if (m_args.isEmpty() || m_args.first().startsWith('-'))
        return;
    // What the window's initialisation settles again before the open; the same profile gives the same.
    m_osGeneration = OsGenerationFromVersion(OsMajorVersion, OsMinorVersion);
    m_rendererMask = ProbeRenderers();
    if (m_rendererMask == 0)
        return;
    LoadSettings();
    const AppSettings &s = m_Settings;

    const QString path = QFileInfo(m_args.first()).absoluteFilePath();
    int32_t reason = 0;
    DVFileType type = DVFT_NONE;
    m_DVFile.Open(path, false, &reason, &type);
    m_DVFile.Close();
    if (reason != 0 || !OpensFileType(type))
        return;

    PreparedOpen ready;
    ready.path = path;
    ready.kind = GraphKindOfFile(type);
    // The builders read the path and type from the window, as the open sets them.
    const QString openPath = m_openPath;
    const DVFileType fileType = m_fileType;
    m_openPath = path;
    m_fileType = type;
    if (ready.kind == GraphKindAvchd && s.AvcV.IsSelected() && s.Ac3A.IsSelected()) {
        if (SUCCEEDED(CreateAVCGraph()))
            ready.graph = m_pAVCGraph;
        else
            delete m_pAVCGraph;
        m_pAVCGraph = nullptr;
    } else if ((ready.kind == GraphKindHdv1080 || ready.kind == GraphKindHdv720) && s.Mpeg2.IsSelected() &&
               ProbeHdvTransportStream(path, ready.video, ready.audio, ready.aux, ready.is720) &&
               (ready.video || ready.audio || ready.aux)) {
        if (SUCCEEDED(CreateM2TGraph(ready.video, ready.audio, ready.aux, ready.is720))) {
            ready.graph = m_pM2TGraph;
            // Only its first picture until the open takes it: the window's making has the processors.
            m_pM2TGraph->HoldDecodingWhilePaused(true);
        } else {
            delete m_pM2TGraph;
        }
        m_pM2TGraph = nullptr;
    } else if (ready.kind == GraphKindMpeg2PS && s.Mpeg2.IsSelected()) {
        int32_t why = 0;
        // A file without metadata is warned of before its picture shows: left to the open.
        if (SUCCEEDED(CreatePSGraph(&why)) && m_pPSGraph->MetaFound())
            ready.graph = m_pPSGraph;
        else
            delete m_pPSGraph;
        m_pPSGraph = nullptr;
    } else if (ready.kind == GraphKindDVAvi || ready.kind == GraphKindRawDV || ready.kind == GraphKindDVInMp4) {
        // The build sets the panel's size and the model's date source as the open does again: the window's
        // initialisation comes first.
        const int panelW = m_metaPanelWidth, panelH = m_metaPanelHeight, dateSource = m_DVFile.m_dateSource;
        if (SUCCEEDED(CreateDVGraph()))
            ready.graph = m_pDVGraph;
        else
            delete m_pDVGraph;
        m_pDVGraph = nullptr;
        m_metaPanelWidth = panelW;
        m_metaPanelHeight = panelH;
        m_DVFile.m_dateSource = dateSource;
    } else if (ready.kind == GraphKindMp4 && s.AvcV.clsid != CLSID_CMPEG2VidDecoderDS) {
        // That decoder's build warns of it with a box: left to the open, as is a file whose missing
        // recording date the open warns of before its picture shows, or a decoder not chosen yet.
        int32_t missing = MissingDecoderNone;
        if (SUCCEEDED(CreateMP4Graph(&missing)) && m_pMP4Graph->DateFound())
            ready.graph = m_pMP4Graph;
        else
            DeleteMP4Graph();
        m_pMP4Graph = nullptr;
    }
    m_openPath = openPath;
    m_fileType = fileType;
    if (!ready.graph)
        return;

    // The cue the open's first pause waits for: the decoding runs beside the rest of the window's making.
    // Its picture is shown once the open has fitted the window to it, as an open's picture is: until then
    // the renderers' own widgets stay hidden, and the window's first exposure shows it without a file.
    for (CVRWindow *w : {m_videoWnd, m_metaWnd})
        for (QWidget *child : w->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            if (!child->isHidden()) {
                child->hide();
                ready.hidden.emplace_back(child);
            }
    m_prepared = ready;
    if (!ready.graph->Control() || FAILED(ready.graph->Control()->Pause()))
        DiscardPreparedPlayer();
}

CPlayerGraph *CVOKTDlg::TakePreparedPlayer(GraphKind kind)
{
    if (!PlayerPreparedFor(kind))
        return nullptr;
    CPlayerGraph *g = m_prepared.graph;
    m_drawTaken = true;
    for (const QPointer<QWidget> &w : m_prepared.hidden)
        if (w)
            w->show();
    m_prepared = {};
    return g;
}

bool CVOKTDlg::PlayerPreparedFor(GraphKind kind) const
{
    return m_prepared.graph && m_prepared.kind == kind && m_prepared.path == m_pathToOpen;
}

void CVOKTDlg::DiscardPreparedPlayer()
{
    CPlayerGraph *g = std::exchange(m_prepared.graph, nullptr);
    m_prepared = {};
    delete g;
}

bool CVOKTDlg::OpenOnFirstExposure()
{
    const QWindow *w = windowHandle();
    if (m_exposureAwaited || !m_prepared.graph || !w || w->isExposed() || !isVisible() || isMinimized())
        return false;
    m_exposureAwaited = m_openOnExposure = true;
    // A window never exposed (kept hidden by its window manager) opens the file all the same.
    QTimer::singleShot(kExposureWaitMs, this, [this] {
        if (std::exchange(m_openOnExposure, false))
            OnOpenCmdLineFile();
    });
    return true;
}

std::optional<CWaitCursor> CVOKTDlg::OpenWaitCursor(GraphKind kind) const
{
    if (PlayerPreparedFor(kind))
        return std::nullopt;
    return std::optional<CWaitCursor>(std::in_place);
}

void CVOKTDlg::DrawTakenPicture(std::optional<CWaitCursor>& wait)
{
    // The picture cued before the window showed is drawn at once, not after the seek and the start of play.
    if (std::exchange(m_drawTaken, false) && windowHandle() && windowHandle()->isExposed())
        repaint();
    if (!wait)
        wait.emplace();
}

int CVOKTDlg::OpenMediaFile(int flag)
{
    const bool fromList = flag != 0;
    PumpPaintMessages();
    int32_t reason = 0;
    DVFileType type = DVFT_NONE;
    uint32_t code = 0;
    const QString previous = m_openPath;
    const bool hadFile = m_graphKind != GraphKindNone;
    m_DVFile.Open(m_pathToOpen, false, &reason, &type, &code);
    if (reason != 0 || !OpensFileType(type)) {
        // The model now holds no file; the file still playing keeps its model.
        if (hadFile) m_DVFile.Open(previous, false);
        if (reason == DVOPEN_CANNOT_OPEN) {
            ShowLastErrorBox(this, QStringLiteral("Unable to open the requested file:\r\n\r\n%1").arg(m_pathToOpen));
        } else if (reason == DVOPEN_READ_FAILED) {
            ShowLastErrorBox(this, QStringLiteral("Unable to read the requested file:\r\n\r\n%1").arg(m_pathToOpen));
        } else {
            ShowHelpMessageBox(MB_ICONERROR | MB_HELP, this, kSupportedTypesTopic, kUnrecognizedText.arg(m_pathToOpen),
                               QStringLiteral("Unrecognized format"));
        }
        return 0;
    }

    const GraphKind kind = GraphKindOfFile(type);
    switch (kind) {
    case GraphKindHdv1080:
    case GraphKindHdv720: return OpenM2TFile(fromList, kind, type, code);
    case GraphKindAvchd: {
        const bool gps = IsAvchdWithGpsData(m_DVFile.m_file);
        return OpenAVCFile(fromList, kind, type, code, gps);
    }
    case GraphKindMpeg2PS: {
        const bool ari = IsPsWithAriData(m_DVFile.m_file);
        return OpenPSFile(fromList, kind, type, code, ari);
    }
    case GraphKindMp4: {
        bool location = false, fixed = false;
        CMP4RawReader reader;
        if (SUCCEEDED(reader.Open(m_DVFile.m_file))) {
            if (CMP4Track* text = reader.GetTextTrack()) {
                location = text->IsNmeaTrack();
            } else if (reader.GetMovie() && reader.GetMovie()->info.locationCount >= 2) {
                location = fixed = true;
            }
        }
        return OpenMP4File(fromList, kind, type, code, location, fixed);
    }
    default: return OpenDVFile(fromList, kind, type, code);
    }
}

void CVOKTDlg::BeginOpen(GraphKind kind, DVFileType type, uint32_t streamCode, bool location, bool fixedLocation)
{
    if (m_graphKind != GraphKindNone) {
        // Closing releases the model; the requested file is the one it holds from now on.
        CloseFile();
        m_DVFile.Open(m_pathToOpen, false);
    }
    m_openPath = m_pathToOpen;
    m_openName = m_nameToOpen;
    m_graphKind = kind;
    m_fileType = type;
    m_streamCode = streamCode;
    m_locationFlag = location;
    m_fixedLocationFlag = fixedLocation;
}

bool CVOKTDlg::CheckDecoder(const CodecChoice& choice, int32_t missing)
{
    if (choice.IsSelected()) return true;
    const MissingDecoderText& t = *FindMissingDecoderText(missing);
    ShowHelpMessageBox(MB_ICONERROR | MB_HELP, this, t.audio ? kAudioDecodersTopic : kVideoDecodersTopic, t.text,
                       t.caption);
    return false;
}

bool CVOKTDlg::CheckMpeg2Decoder() { return CheckDecoder(m_Settings.Mpeg2, kMissingMpeg2Decoder); }

bool CVOKTDlg::CheckAvcDecoder() { return CheckDecoder(m_Settings.AvcV, kMissingAvcDecoder); }

bool CVOKTDlg::CheckAc3Decoder() { return CheckDecoder(m_Settings.Ac3A, kMissingAc3Decoder); }

// ---- the family openers. The player graphs of the families come with their own work; until one is
// there its opener fails as a failed build does, after the checks that come before the build.

int CVOKTDlg::OpenDVFile(bool fromList, GraphKind kind, DVFileType type, uint32_t streamCode)
{
    std::optional<CWaitCursor> wait = OpenWaitCursor(kind);
    BeginOpen(kind, type, streamCode, false, false);
    m_metaPanelWidth = m_Settings.DvDecoderRes == 1 ? 350 : 700;
    m_metaPanelHeight = m_Settings.DvDecoderRes == 1 ? 50 : 100;
    HRESULT hr = CreateDVGraph();
    CDVPlayerGraph* g = m_pDVGraph;
    if (FAILED(hr)) {
        ShowHResultBox(hr, this, QStringLiteral("Error Building Filter Graph"), g->ErrorText());
        return E_FAIL;
    }
    if (!CueNewPlayer(g)) return E_FAIL;

    FitToDVVideo();
    DrawTakenPicture(wait);

    int64_t frames = 0;
    hr = g->GetFrameCount(&frames);
    if (FAILED(hr) || frames <= 0) {
        ShowHResultBox(FAILED(hr) ? hr : E_FAIL, this, QStringLiteral("ERROR!"),
                       QStringLiteral("Failed to get duration of file"));
        return E_FAIL;
    }
    m_positionSlider->setRange(0, int(std::min<int64_t>(frames - 1, INT_MAX)));
    if (!fromList) AddToRecentFiles(m_openPath);
    SetOpenFileMenuState();
    ShowPlayingState();
    DropQueuedInput();
    Play();
    return 0;
}

void CVOKTDlg::DropQueuedInput()
{
    // Input given while a file opened is dropped, not acted on afterwards.
    for (QEvent::Type t : {QEvent::KeyPress, QEvent::KeyRelease, QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                           QEvent::MouseButtonDblClick, QEvent::MouseMove})
        QCoreApplication::removePostedEvents(nullptr, t);
}

HRESULT CVOKTDlg::CreateDVGraph()
{
    const AppSettings& s = m_Settings;
    m_metaPanelWidth = s.DvDecoderRes == 1 ? 350 : 700;
    m_metaPanelHeight = s.DvDecoderRes == 1 ? 50 : 100;
    const int source = m_fileType == DVFT_DV_MOV ? s.MsDVMOV : s.MsDVAVI;
    m_DVFile.m_dateSource = source;
    if (CPlayerGraph *ready = TakePreparedPlayer(m_graphKind)) {
        m_pDVGraph = static_cast<CDVPlayerGraph *>(ready);
        return S_OK;
    }
    auto* g = new CDVPlayerGraph;
    m_pDVGraph = g;
    GivePlayerWindows(g, WM_GRAPHNOTIFY_DV);
    g->SetForcedAspect(s.FdarForce != 0, s.FdarMode);
    HandMetaSettings(g, source);
    return g->Build(m_openPath, 0, m_fileType, s.Renderer, s.DvDecoderRes, s.DateFormat, s.CentThresh, s.DropNotn,
                    s.FPFrame != 0, m_metaPanelWidth, m_metaPanelHeight);
}

bool MetaNativeSize(const CGraphHolder& h, LONG& width, LONG& height)
{
    LONG arW = 0, arH = 0;
    if (h.m_pMetaDisplay) {
        SIZE native, aspect;
        if (FAILED(h.m_pMetaDisplay->GetNativeVideoSize(&native, &aspect))) return false;
        width = native.cx;
        height = native.cy;
        return true;
    }
    if (h.m_pMetaWc9) return SUCCEEDED(h.m_pMetaWc9->GetNativeVideoSize(&width, &height, &arW, &arH));
    if (h.m_pMetaWc7) return SUCCEEDED(h.m_pMetaWc7->GetNativeVideoSize(&width, &height, &arW, &arH));
    if (h.m_pMetaBasicVideo) {
        long w = 0, hh = 0;
        if (FAILED(h.m_pMetaBasicVideo->GetVideoSize(&w, &hh))) return false;
        width = w;
        height = hh;
        return true;
    }
    return false;
}

void CVOKTDlg::FitToDVVideo()
{
    LONG height = 0, width = 0;
    const bool sized = SUCCEEDED(m_pDVGraph->GetVideoSize(&height, &width));
    FitToPlayerVideo(*m_pDVGraph, sized, width, height);
}

void CVOKTDlg::FitToPlayerVideo(CGraphHolder& g, bool sized, LONG width, LONG height)
{
    if (sized) {
        m_videoWidth = int(width);
        m_videoHeight = int(height);
    }
    LONG nativeW = 0, nativeH = 0;
    if (SUCCEEDED(g.GetNativeVideoSize(&nativeW, &nativeH))) {
        m_nativeVideoWidth = int(nativeW);
        m_nativeVideoHeight = int(nativeH);
    }
    FitWindowToPlayer(g);
}

void CVOKTDlg::FitWindowToPlayer(CGraphHolder& g)
{
    LONG panelW = 0, panelH = 0;
    if (MetaNativeSize(g, panelW, panelH) && panelW > 0 && panelH > 0) {
        m_metaPanelWidth = int(panelW);
        m_metaPanelHeight = int(panelH);
    }
    if (m_Settings.RMWPos) LayoutControls();
    else FitWindowToVideo(m_videoWidth, m_videoHeight, false);
}

void CVOKTDlg::TearDownDVPlayer()
{
    if (!m_pDVGraph) return;
    m_savedState = DVGraphState();
    m_pDVGraph->Pause();
    DisablePlayerControls();
    m_savedPosition = -1;
    if (m_pDVGraph->Graph()) {
        ComPtr<IMediaSeeking> seeking = ComPtr<IGraphBuilder>(m_pDVGraph->Graph()).As<IMediaSeeking>();
        LONGLONG at = 0;
        if (seeking && SUCCEEDED(seeking->GetCurrentPosition(&at))) m_savedPosition = at;
    }
    // The file stays open: only its player goes.
    const GraphKind kind = m_graphKind;
    ReleasePlayerGraphs();
    m_graphKind = kind;
}

int CVOKTDlg::RebuildDVPlayer()
{
    if (m_pDVGraph) TearDownDVPlayer();
    HRESULT hr = CreateDVGraph();
    CDVPlayerGraph* g = m_pDVGraph;
    if (FAILED(hr)) {
        ShowHResultBox(hr, this, QStringLiteral("Error Building Filter Graph"), g->ErrorText());
        CloseFile();
        return E_FAIL;
    }
    auto repaint = [g](CVRWindow* w) { g->RepaintVideo(w, nullptr, 0, 0); };
    m_videoWnd->SetGraphHolder(g, repaint);
    m_metaWnd->SetGraphHolder(g, repaint);
    g->Pause();
    g->Run();
    FitToDVVideo();
    const REFERENCE_TIME at = std::max<REFERENCE_TIME>(m_savedPosition, 0);
    if (m_savedState != State_Running) {
        g->Pause();
        g->SetPosition(at);
        UpdateSliderPosition();
        g->Pause();
        g->SetPosition(at);
        g->Pause();
    }
    g->SetPosition(at);
    DropQueuedInput();
    if (m_savedState == State_Paused) {
        ShowPausedState();
    } else if (m_savedState == State_Running) {
        ShowPlayingState();
        Play();
    } else {
        ShowStoppedState();
    }
    UpdateSliderPosition();
    return 0;
}

namespace {

// Where a transport stream's first packet starts and how long its packets are: two sync bytes set the
// length, ten more packets in the first `firstRead` bytes must start with one.
bool TransportGrid(std::span<const uint8_t> buf, size_t firstRead, size_t& first, size_t& packet)
{
    first = 0;
    while (first < 94 && first < buf.size() && buf[first] != 0x47) ++first;
    if (first >= 94 || first >= buf.size()) return false;
    size_t second = first + 188;
    const size_t secondEnd = second + 94;
    while (second < secondEnd && second < buf.size() && buf[second] != 0x47) ++second;
    if (second >= secondEnd || second >= buf.size()) return false;
    packet = second - first;
    for (size_t i = 1; i <= 10; ++i) {
        const size_t at = second + i * packet;
        if (at >= firstRead || at >= buf.size() || buf[at] != 0x47) return false;
    }
    return true;
}

// Sound that starts past the probe's window: a file whose pictures come first (sound cut later than them)
// still has it, within the reach of the reader's look ahead for a run's first sound.
bool SoundFurtherOn(FileHandle f, size_t first, size_t packet, bool is720)
{
    constexpr int64_t kReach = 32 * 1024 * 1024;
    const unsigned soundPid = is720 ? 0x1002 : 0x0814;
    const size_t chunk = packet * 4096;
    std::vector<uint8_t> buf(chunk);
    int64_t at = int64_t(first + (kHdvProbeBytes - first) / packet * packet);
    while (at < kReach) {
        if (SeekFile(FILE_BEGIN, f, at) != at) return false;
        const DWORD got = ReadFileBytes(buf.data(), f, DWORD(chunk));
        if (g_bFileReadError || got < packet) return false;
        for (size_t p = 0; p + packet <= got; p += packet) {
            if (buf[p] != 0x47) return false;
            if ((((buf[p + 1] & 0x1Fu) << 8) | buf[p + 2]) == soundPid) return true;
        }
        at += int64_t(got / packet * packet);
    }
    return false;
}

} // namespace

bool CVOKTDlg::ProbeHdvTransportStream(const QString& path, bool& video, bool& audio, bool& aux, bool& is720)
{
    video = audio = aux = is720 = false;
    UniqueFileHandle f(OpenFileForRead(path));
    if (!f) return false;
    // The first packets decide most files: a lost sync byte among them, or all three streams found (the
    // probe stops there). Only the rest are read into the whole window, whose fresh pages cost a fault each.
    constexpr size_t kFirstChunk = 64 * 1024;
    static_assert(kFirstChunk < kHdvProbeBytes);
    std::vector<uint8_t> buf(kFirstChunk);
    DWORD got = ReadFileBytes(buf.data(), f.get(), DWORD(buf.size()));
    if (g_bFileReadError) return false;
    const bool read = ProbeHdvTransportBytes(std::span<const uint8_t>(buf.data(), got), video, audio, aux, is720);
    if (!read || got < kFirstChunk || (video && audio && aux)) return read;
    buf.resize(kHdvProbeBytes);
    got += ReadFileBytes(buf.data() + kFirstChunk, f.get(), DWORD(kHdvProbeBytes - kFirstChunk));
    if (g_bFileReadError) return false;
    const auto bytes = std::span<const uint8_t>(buf.data(), got);
    if (!ProbeHdvTransportBytes(bytes, video, audio, aux, is720)) return false;
    size_t first = 0, packet = 0;
    if (video && !audio && got == kHdvProbeBytes && TransportGrid(bytes, 48128, first, packet))
        audio = SoundFurtherOn(f.get(), first, packet, is720);
    return true;
}

bool ProbeHdvTransportBytes(std::span<const uint8_t> buf, bool& video, bool& audio, bool& aux, bool& is720)
{
    video = audio = aux = is720 = false;
    constexpr size_t kFirstRead = 48128;
    if (buf.size() < kFirstRead) return false;
    if (buf.size() > kHdvProbeBytes) buf = buf.first(kHdvProbeBytes);

    size_t first = 0, packet = 0;
    if (!TransportGrid(buf, kFirstRead, first, packet)) return false;

    // The program map may sit on a stream PID of the other variant (FFmpeg puts it on 0x1000): its
    // packets are not that stream's.
    std::optional<uint16_t> programMap;
    for (size_t at = first; at + packet <= buf.size(); at += packet) {
        if (buf[at] != 0x47) return false;
        const unsigned pid = ((buf[at + 1] & 0x1Fu) << 8) | buf[at + 2];
        if (pid == 0 && !programMap)
            programMap = hdv::ProgramMapPid(hdv::TsPacket{buf.subspan(at, std::min<size_t>(188, packet))});
        if (programMap && pid == *programMap) continue;
        switch (pid) {
        case 0x0810: video = true; break;
        case 0x0814: audio = true; break;
        case 0x0811: aux = true; break;
        case 0x1000: video = is720 = true; break;
        case 0x1002: audio = is720 = true; break;
        case 0x0F02: aux = is720 = true; break;
        default: break;
        }
        if (video && audio && aux) break;
    }
    return true;
}
