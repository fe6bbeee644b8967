// The main window's map commands: the map window (track and playback position on the map page) and the
// position in the desktop browser.
#include "app/BrowserMapOpener.h"
#include "app/MapTrackExporters.h"
#include "app/ProgressWnd.h"
#include "app/VOKTDlg.h"
#include "avchd/AVCMetaExporter.h"
#include "avchd/AVCPlayerGraph.h"
#include "avchd/AVCVideoMetaTrans.h"
#include "foundation/ErrorTexts.h"
#include "map/MapDialog.h"
#include "map/MapPageEngine.h"
#include "map/MapToken.h"
#include "mp4/MP4MetaExporter.h"
#include "ps/PSMetaExporter.h"
#include "platform/MessageBoxService.h"

#include <QDesktopServices>
#include <QUrl>

#include <mutex>

#include <unistd.h>

namespace
{

// Shows where a video was shot, either in the program's own map window or in the desktop browser.
// OnDisplayMap creates the window once, hands it the token, time shift and view mode, and then
// GiveMapTheOpenFile passes it the open file and attaches it to the player's overlay; closing the
// window undoes that attachment. The small classes adapt the progress window and three metadata
// exporters to the interfaces the map code uses, and InstallMapHooks registers them. OnBrowserMap
// needs no map window: it reads the current position from the player and opens a web address.
const QString kMapServiceSite = QStringLiteral("https://www.mapbox.com/");
const QString kWebMapBase = QStringLiteral("https://maps.google.com/");

// Guards g_opener, which SetBrowserMapOpener may replace while another thread is reading it.
std::mutex g_openerLock;
std::function<bool(const QUrl &)> g_opener;

// The export progress of "Get Track" in the program's progress window.
class CMapProgressWindow : public IMapExportProgress
{
public:
    CMapProgressWindow(QWidget *parent, const QString &caption) : m_wnd(new CProgressWnd(parent, caption)) {}
    ~CMapProgressWindow() override { DestroyWindow(); }
    void StartModal() override
    {
        if (m_wnd)
            m_wnd->StartModal();
    }
    void ResetRange() override
    {
        if (m_wnd)
            m_wnd->ResetRange();
    }
    void SetText(const QString &text) override
    {
        // The text goes in as an argument and not as the format, so a percent sign in it is shown
        // as it is.
        if (m_wnd)
            m_wnd->SetText("%s", text.toUtf8().constData());
    }
    void SetPos(int position) override
    {
        if (m_wnd)
            m_wnd->SetPos(position);
    }
    // Once the progress window is gone this reports false, so its disappearance alone does not
    // count as a cancel.
    bool IsCancelled() const override { return m_wnd && m_wnd->IsCancelled(); }
    void DestroyWindow() override
    {
        // The destructor calls this as well, so it may run twice. Deleting the window clears the
        // QPointer, and the second call then returns here.
        if (!m_wnd)
            return;
        m_wnd->DestroyWindow();
        delete m_wnd.data();
    }

private:
    // A QPointer because the window has a parent, and Qt deletes children along with their parent;
    // the pointer then turns null, which is why the methods test it first.
    QPointer<CProgressWnd> m_wnd;
};

// "Get Track" of an MP4 or MOV file: the family's metadata exporter writing GPX.
class CMP4MapTrackExporter : public IMapTrackExporter
{
public:
    void SetExportKind(int kind) override { m_exporter.exportMode = kind; }
    void SetOption(bool on) override { m_exporter.headerRow = on; }
    bool OpenFile(const QString &path) override { return m_exporter.Open(path); }
    int64_t Total() const override { return m_exporter.FrameCount(); }
    void SetTimeShift(bool on, int years, int months, int days, int hours, int minutes, int seconds) override
    {
        m_exporter.SetTimeShift(on, years, months, days, hours, minutes, seconds);
    }
    CExportWorker &Worker() override { return m_exporter; }
    // Of the three adapters here, only this one overrides Result; the other two keep what the
    // interface provides.
    HRESULT Result() const override { return m_exporter.Result(); }

private:
    CMP4MetaExporter m_exporter;
};

// "Get Track" of an AVCHD clip: the family's metadata exporter writing GPX; its total is in packets.
class CAVCMapTrackExporter : public IMapTrackExporter
{
public:
    void SetExportKind(int kind) override { m_exporter.format = kind; }
    void SetOption(bool on) override { m_exporter.headerFlag = on; }
    bool OpenFile(const QString &path) override { return m_exporter.Open(path); }
    // This total counts packets, the MP4 one frames and the program-stream one packs, so totals
    // from different families cannot be compared.
    int64_t Total() const override { return m_exporter.TotalPackets(); }
    void SetTimeShift(bool on, int years, int months, int days, int hours, int minutes, int seconds) override
    {
        m_exporter.SetTimeShift(on, years, months, days, hours, minutes, seconds);
    }
    CExportWorker &Worker() override { return m_exporter; }

private:
    CAVCMetaExporter m_exporter;
};

// "Get Track" of a program-stream file: the family's metadata exporter writing GPX.
class CPSMapTrackExporter : public IMapTrackExporter
{
public:
    void SetExportKind(int kind) override { m_exporter.exportKind = kind; }
    void SetOption(bool on) override { m_exporter.headerRow = on; }
    bool OpenFile(const QString &path) override { return m_exporter.Open(path); }
    int64_t Total() const override { return m_exporter.TotalPacks(); }
    void SetTimeShift(bool on, int years, int months, int days, int hours, int minutes, int seconds) override
    {
        m_exporter.SetTimeShift(on, years, months, days, hours, minutes, seconds);
    }
    CExportWorker &Worker() override { return m_exporter; }

private:
    CPSMetaExporter m_exporter;
};

} // namespace

// Picks the exporter by kind: 5 gives the AVCHD one, 6 the program-stream one and 7 the MP4 one.
// Other kinds give null, which the caller must be ready for.
std::unique_ptr<IMapTrackExporter> CreateFamilyTrackExporter(int kind)
{
    if (kind == 5)
        return std::make_unique<CAVCMapTrackExporter>();
    if (kind == 7)
        return std::make_unique<CMP4MapTrackExporter>();
    if (kind == 6)
        return std::make_unique<CPSMapTrackExporter>();
    return nullptr;
}

namespace
{

void InstallMapHooks()
{
    static std::once_flag once;
    // The factories are registered on the first use of the map and only once, however often the
    // window is opened again.
    std::call_once(once, [] {
        SetMapExportProgressFactory([](QWidget *parent, const QString &caption) -> std::unique_ptr<IMapExportProgress> {
            return std::make_unique<CMapProgressWindow>(parent, caption);
        });
        SetMapTrackExporterFactory(CreateFamilyTrackExporter);
    });
}

bool OpenInBrowser(const QUrl &url)
{
    std::function<bool(const QUrl &)> opener;
    {
        std::lock_guard lk(g_openerLock);
        // The opener is copied under the lock and called after it is released. An opener that
        // itself calls SetBrowserMapOpener would otherwise deadlock, and a slow one would block
        // other threads.
        opener = g_opener;
    }
    return opener ? opener(url) : QDesktopServices::openUrl(url);
}

} // namespace

// Replaces the way addresses are opened; an empty function brings back the desktop's own browser.
// The new opener applies from the next call on.
void SetBrowserMapOpener(std::function<bool(const QUrl &)> opener)
{
    std::lock_guard lk(g_openerLock);
    g_opener = std::move(opener);
}

CMapDialog *CVOKTDlg::MapDialog() const
{
    // Gives null both when no map window exists and when the stored widget is of another class, so
    // callers need only one test.
    return qobject_cast<CMapDialog *>(m_pMapWnd.data());
}

void CVOKTDlg::OnDisplayMap()
{
    // Only one map window exists at a time: a second request brings the open one forward and skips
    // the notices and the token check.
    if (CMapDialog *open = MapDialog()) {
        open->show();
        open->raise();
        open->activateWindow();
        return;
    }
    InstallMapHooks();
    // The page renderer refuses to run for the administrator with its sandbox on, and would end the program.
    if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
        CMessageBoxService::Show(
            this, QStringLiteral("Display Map cannot be used while VOKT Pro runs as the administrator (root)."),
            QStringLiteral("Error"), MB_OK | MB_ICONERROR);
        return;
    }
    ShowHelpMessageBox(
        MB_OK | MB_ICONINFORMATION, this, 1014,
        QStringLiteral(
            "Please note that the Display Map facility is not part of the core VOKT Pro product. Display Map is "
            "currently in beta, and is therefore provided as a free add-on. As a beta facility, its "
            "availability and features are subject to change or removal at any time - consequently it must "
            "not be used for important or mission-critical purposes.\n\nAn internet connection is required "
            "to view the map correctly.\n\nMap imagery is provided by Mapbox, so you must have your own "
            "account set up at ") +
            kMapServiceSite +
            QStringLiteral(
                " (fees may be payable to Mapbox if you exceed your monthly free quota). Click the Help button "
                "below for more details."),
        QStringLiteral("Display Map add-on is currently in beta"));

    QString token;
    // Loaded before the window is made, so a failure here leaves nothing to clean up. A token that
    // is there but cannot be read gets a different text from one that is missing.
    const MapTokenLoad loaded = LoadMapToken(m_profile, token);
    if (loaded != MapTokenLoad::Loaded) {
        ShowHelpMessageBox(MB_OK | MB_ICONERROR, this, kMapTokenHelpId,
                           loaded == MapTokenLoad::Unreadable ? MapTokenUnreadableText() : MapTokenMissingText(),
                           QStringLiteral("Error"));
        return;
    }
    auto *map = new CMapDialog(this, m_profile, [this] { OnMapClosed(); });
    MapTimeShift shift;
    shift.on = m_Settings.MsTAdj != 0;
    shift.years = m_Settings.MsTAdjYe;
    shift.months = m_Settings.MsTAdjMo;
    shift.days = m_Settings.MsTAdjDa;
    shift.hours = m_Settings.MsTAdjHo;
    shift.minutes = m_Settings.MsTAdjMi;
    shift.seconds = m_Settings.MsTAdjSe;
    map->SetTimeShift(shift);
    // A GPSMap setting of 1 follows the playback position; any other value shows the track
    // overview.
    map->SetViewMode(m_Settings.GPSMap == 1 ? kMapFollow : kMapTrackOverview);
    map->SetToken(token);
    token.fill(QChar(0));
    // Time shift, view mode and token are handed over first, so they are in place when the page is
    // created.
    if (!map->Create()) {
        // SetMapWindow has not been called yet, so the window is deleted here; otherwise it would
        // linger as a child of the main window.
        delete map;
        // A missing or broken map module is an installation fault: say so rather than doing nothing.
        QString why;
        // Loading the module again serves to learn the reason. If the module does load, the cause
        // lies elsewhere and this box is not shown.
        if (!LoadMapPageModule(&why))
            CMessageBoxService::Show(this,
                                     QStringLiteral("The map window could not be opened: its module "
                                                    "(libvokt_mappage.so) is missing or cannot be loaded.\n\n") +
                                         why,
                                     QStringLiteral("Error"), MB_OK | MB_ICONERROR);
        return;
    }
    map->show();
    // Must come before GiveMapTheOpenFile, which finds the window through MapDialog() and does
    // nothing if none is stored.
    SetMapWindow(map);
    GiveMapTheOpenFile();
}

// Runs when a file is opened and when the map window is created, so the two may happen in either
// order. Without a map window it does nothing.
void CVOKTDlg::GiveMapTheOpenFile()
{
    CMapDialog *map = MapDialog();
    if (!map)
        return;
    map->SetMediaFile(m_openPath, int(m_graphKind), m_locationFlag, m_fixedLocationFlag);
    AttachMapToPlayer(map);
}

void CVOKTDlg::ClearMapPage()
{
    if (CMapDialog *map = MapDialog())
        map->ClearMap();
}

void CVOKTDlg::OnMapClosed()
{
    // Without a stored window there is nothing to detach, so a repeated close notice has no
    // effect.
    if (!m_pMapWnd)
        return;
    // The overlays let go of the window first; only then does the main window forget it.
    AttachMapToPlayer(nullptr);
    SetMapWindow(nullptr);
}

// Passing null detaches the map. A player that is not open is skipped, and an AVCHD player may
// also lack an overlay.
void CVOKTDlg::AttachMapToPlayer(QWidget *map)
{
    if (m_pAVCGraph && m_pAVCGraph->Overlay())
        m_pAVCGraph->Overlay()->SetMapWindow(map);
    if (m_pMP4Graph)
        AttachMapToMP4(map);
    if (m_pPSGraph)
        AttachMapToPS(map);
}

bool CVOKTDlg::GetPlayerGpsPositionText(QString &text)
{
    // Cleared first so that a failure cannot leave an old position in the caller's string. The
    // first player found decides the result, and the later ones are not asked.
    text.clear();
    if (m_pAVCGraph)
        return m_pAVCGraph->Overlay() && m_pAVCGraph->Overlay()->GetGpsPositionText(text);
    if (m_pMP4Graph)
        return GetGpsPositionTextMP4(text);
    if (m_pPSGraph)
        return GetPSGpsPositionText(text);
    return false;
}

void CVOKTDlg::OnBrowserMap()
{
    if (!IsGpsFamily())
        return;
    const QString caption = QStringLiteral("Browser map");
    QString position;
    // An empty position is treated like a failed read. The location flag chooses the wording: a
    // file with location data may lack it just at this point, while one without the flag has none
    // to offer.
    if (!GetPlayerGpsPositionText(position) || position.isEmpty()) {
        CMessageBoxService::Show(this,
                                 m_locationFlag
                                     ? QStringLiteral("No geotagging information available at this playback position")
                                     : QStringLiteral("No geotagging information available"),
                                 caption, MB_OK | MB_ICONINFORMATION);
        return;
    }
    QString address = kWebMapBase + QStringLiteral("maps?&t=h&z=15&spn=0.01,0.01&ll=%1&q=%1");
    // One arg call fills both %1 places. The comma between latitude and longitude is kept while
    // other special characters are encoded: "51.5,-0.12" stays as it is, and a space would become
    // %20.
    address = address.arg(QString::fromLatin1(QUrl::toPercentEncoding(position, ",.-")));
    // The notice comes before the browser opens, since the browser window may cover this one.
    if (m_fixedLocationFlag)
        CMessageBoxService::Show(this,
                                 QStringLiteral("This file only contains a single GPS location. The map will therefore "
                                                "display the location corresponding to the beginning of the file."),
                                 caption, MB_OK | MB_ICONINFORMATION);
    // Strict mode makes a malformed address an invalid URL instead of having Qt repair it
    // silently.
    if (!OpenInBrowser(QUrl(address, QUrl::StrictMode)))
        CMessageBoxService::Show(this, QStringLiteral("Failed to spawn the default web browser - error %1").arg(0),
                                 QStringLiteral("Error displaying browser map"), MB_OK | MB_ICONERROR);
}
