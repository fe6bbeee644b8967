#pragma once
// The modeless "Map (Beta)" window: the open file's GPS track and the playback position on the map page,
// driven through the page's script functions.
#include <QDialog>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

#include "map/MapTrackExport.h"
#include "platform/WindowMessages.h"

class CProfileStore;
class QPushButton;
class QRadioButton;
class QTimer;
class SimpleBrowserVOKT;

constexpr UINT WM_MAP_GPXEXPORTED = WM_APP + 1;

// The text of a GPX side file: UTF-16 after either byte-order mark, else UTF-8; cut at a NUL. Empty for
// fewer than 2 bytes or more than the 50 MiB limit.
QString DecodeGpxSideFile(const QByteArray &bytes);

enum MapViewMode : int { kMapFollow = 1, kMapTrackOverview = 2 };

// The time adjustment the exporters apply (the main window's settings).
struct MapTimeShift {
    bool on = false;
    int years = 0, months = 0, days = 0, hours = 0, minutes = 0, seconds = 0;
};

class CMapDialog : public QDialog, public CMessageTarget
{
    Q_OBJECT
public:
    static constexpr int IDT_MAP_PAGEPOLL = 10;
    static constexpr int IDT_MAP_POSITION = 11;
    static constexpr int IDT_MAP_EXPORT = 12;
    static constexpr qint64 kMaxGpxBytes = 52428800;

    // The owner is told when the window closes (it detaches the window from the player).
    CMapDialog(QWidget *owner, CProfileStore &profile, std::function<void()> onClosed);
    ~CMapDialog() override;

    void SetTimeShift(const MapTimeShift &shift) { m_timeShift = shift; }
    void SetViewMode(MapViewMode mode) { m_viewMode = mode; }
    void SetToken(const QString &token) { m_token = token; }
    // Creates the window (browser, layout, placement, page); false when it cannot.
    bool Create();

    void SetMediaFile(const QString &path, int kind, bool hasGps, bool singleLocation);
    void ClearMap();

    // Commands.
    void OnPrint();
    void OnFollow();
    void OnTrackOverview();
    void OnGetTrack();
    void OnReset();
    void OnClose();

    // Tests: another browser (a fake page host) and another clock (seconds).
    using BrowserFactory = std::function<std::unique_ptr<SimpleBrowserVOKT>()>;
    static void SetBrowserFactoryForTest(BrowserFactory factory);
    void SetClockForTest(std::function<int64_t()> clock) { m_clock = std::move(clock); }

    // State the tests read.
    SimpleBrowserVOKT *Browser() const { return m_browser.get(); }
    int TimerId(int which) const;
    bool IsPageInitialised() const { return m_pageInitialised; }
    bool IsTokenPending() const { return m_tokenPending; }
    bool IsGpxLoaded() const { return m_gpxLoaded; }
    const QString &GpxText() const { return m_gpxText; }
    const QString &GpxPath() const { return m_gpxPath; }
    int MinimumWidth() const { return m_minWidth; }
    bool IsExporting() const { return m_exporter != nullptr; }
    void TickForTest(int which) { OnTimer(which); }
    void ReadGpxFile();

protected:
    LRESULT OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    bool event(QEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private:
    void OnInitDialog();
    void OnSize(int width, int height);
    void RestorePlacement();
    LRESULT OnGpsPoint(WPARAM wParam);
    LRESULT OnGpxExported(WPARAM wParam);
    void OnTimer(int which);
    void StartTimer(int which);
    void StopTimer(int which);
    bool Call(const QString &function, const QStringList &args = {});
    QStringList HeadArgs() const;
    void PageInitialised();
    void UpdateButtons();
    void ReportExportFailure(const QString &message, int32_t stage, uint32_t lastError, HRESULT result, bool openStage);
    void EndExport();
    int64_t Now() const { return m_clock(); }

    QWidget *m_owner;
    CProfileStore &m_profile;
    std::function<void()> m_onClosed;
    std::unique_ptr<SimpleBrowserVOKT> m_browser;
    std::unique_ptr<IMapTrackExporter> m_exporter;
    std::unique_ptr<IMapExportProgress> m_progress;
    int m_exportKind = 0;
    int64_t m_exportTotal = 0;

    QTimer *m_timers[3] = {};
    int64_t m_timerStart[3] = {};
    std::function<int64_t()> m_clock;

    bool m_tokenPending = true;
    bool m_pageInitialised = false;
    bool m_gpxLoaded = false;
    bool m_hasGps = false;
    bool m_single = false;
    bool m_closed = false;
    int m_rowHeight = 0;
    int m_radioOffset = 0;
    int m_minWidth = 200;

    QString m_token;
    QString m_fileTitle;
    QString m_mediaPath;
    QString m_gpxPath;
    QString m_gpxText;
    QStringList m_lastPosition;
    MapViewMode m_viewMode = kMapFollow;
    int m_kind = 0;
    MapTimeShift m_timeShift;

    QPushButton *m_print = nullptr;
    QRadioButton *m_follow = nullptr;
    QRadioButton *m_overview = nullptr;
    QPushButton *m_getTrack = nullptr;
    QPushButton *m_reset = nullptr;
    QPushButton *m_close = nullptr;
};
