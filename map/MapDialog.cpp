/*
 * Shows a map page in an embedded browser, feeds it a media file's GPS track and current position
 * through script calls, and can export that track to a GPX file beside the media file. Create
 * builds the controls and browser and starts loading the page. SetMediaFile then offers the file
 * to the page; if the page does not accept it yet, a timer retries, and acceptance leads to
 * PageInitialised, which sends the track. Positions and the end of an export arrive as window
 * messages. OnClose cancels any export, saves the placement and schedules the dialog's deletion.
 */
#include "map/MapDialog.h"

#include "controls/DialogUnits.h"
#include "foundation/ErrorTexts.h"
#include "foundation/LastError.h"
#include "foundation/MapGpsPoint.h"
#include "map/MapPageEngine.h"
#include "map/SimpleBrowser.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStringDecoder>
#include <QTimer>

#include <ctime>
#include <mutex>

namespace
{

const QString kOptions = QStringLiteral("Options");
const QString kTitle = QStringLiteral("Map (Beta)");

// Guards all three factories. Users copy the factory under the lock and call the copy after
// releasing it, so a factory may itself call these functions without deadlocking on the
// non-recursive mutex.
std::mutex g_factoryLock;
CMapDialog::BrowserFactory g_browserFactory;
MapTrackExporterFactory g_exporterFactory;
MapExportProgressFactory g_progressFactory;

// The timer ids must be three consecutive numbers beginning with IDT_MAP_PAGEPOLL, since loops
// elsewhere count up from it.
int TimerIndex(int which)
{
    return which - CMapDialog::IDT_MAP_PAGEPOLL;
}

QString Fixed5(float v)
{
    return QString::asprintf("%.5f", double(v));
}

// The field may fill all n characters without a terminator, so the scan is bounded by n.
QString FieldText(const char16_t *field, size_t n)
{
    size_t len = 0;
    while (len < n && field[len])
        ++len;
    return QString::fromUtf16(field, qsizetype(len));
}

// Per-family scaling of the exporters' progress and total.
int64_t ExportScale(int kind)
{
    // Total and progress must be divided by the same scale, or the percentage in OnTimer would be
    // wrong.
    return kind == 5 ? 256 : kind == 6 ? 48 : 1;
}

} // namespace

void SetMapTrackExporterFactory(MapTrackExporterFactory factory)
{
    std::lock_guard lk(g_factoryLock);
    g_exporterFactory = std::move(factory);
}

// Gives null when no factory is set or the factory returns none; OnGetTrack reports that as a
// failed creation.
std::unique_ptr<IMapTrackExporter> CreateMapTrackExporter(int kind)
{
    MapTrackExporterFactory f;
    {
        std::lock_guard lk(g_factoryLock);
        f = g_exporterFactory;
    }
    return f ? f(kind) : nullptr;
}

void SetMapExportProgressFactory(MapExportProgressFactory factory)
{
    std::lock_guard lk(g_factoryLock);
    g_progressFactory = std::move(factory);
}

// Null is a valid result: the export then runs without a progress window, which is why m_progress
// is tested before use.
std::unique_ptr<IMapExportProgress> CreateMapExportProgress(QWidget *parent, const QString &caption)
{
    MapExportProgressFactory f;
    {
        std::lock_guard lk(g_factoryLock);
        f = g_progressFactory;
    }
    return f ? f(parent, caption) : nullptr;
}

void CMapDialog::SetBrowserFactoryForTest(BrowserFactory factory)
{
    std::lock_guard lk(g_factoryLock);
    g_browserFactory = std::move(factory);
}

// The dialog has no Qt parent; the owner is only remembered, so Qt does not delete the dialog
// along with it. m_clock counts whole seconds, the unit of the time limits in OnTimer.
CMapDialog::CMapDialog(QWidget *owner, CProfileStore &profile, std::function<void()> onClosed)
    : QDialog(nullptr), CMessageTarget(this), m_owner(owner), m_profile(profile), m_onClosed(std::move(onClosed)),
      m_clock([] { return int64_t(std::time(nullptr)); })
{
    setWindowTitle(QStringLiteral("Map"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setSizeGripEnabled(true);
    setWindowIcon(QApplication::windowIcon());
    for (int i = 0; i < 3; ++i) {
        m_timers[i] = new QTimer(this);
        const int which = IDT_MAP_PAGEPOLL + i;
        m_timers[i]->setInterval(i == 0 ? 1000 : i == 1 ? 500 : 200);
        connect(m_timers[i], &QTimer::timeout, this, [this, which] { OnTimer(which); });
    }
}

CMapDialog::~CMapDialog()
{
    // An export still running is cancelled: its partial output never gets the final name.
    m_exporter.reset();
    if (m_progress)
        m_progress->DestroyWindow();
}

// Returns false when the browser could not take its place in the window; OnInitDialog then leaves
// m_browser null.
bool CMapDialog::Create()
{
    const QFont font = DialogTemplateFont();
    setFont(font);
    resize(DialogUnitsToPixels(QSize(527, 272), font));
    auto *placeholder = new QLabel(QStringLiteral("Map"), this);
    placeholder->setObjectName(QString::number(SimpleBrowser::kHostId));
    placeholder->setGeometry(0, 0, width(), height() - 40);
    auto button = [this](int id, const QString &text) {
        auto *b = new QPushButton(text, this);
        b->setObjectName(QString::number(id));
        // With auto-default on, Qt would let Enter press the focused button.
        b->setAutoDefault(false);
        return b;
    };
    m_print = button(1287, QStringLiteral("Print"));
    m_follow = new QRadioButton(QStringLiteral("Follow"), this);
    m_follow->setObjectName(QStringLiteral("1288"));
    m_overview = new QRadioButton(QStringLiteral("Track Overview"), this);
    m_overview->setObjectName(QStringLiteral("1289"));
    m_getTrack = button(1290, QStringLiteral("Get Track"));
    m_reset = button(1285, QStringLiteral("Reset"));
    m_close = button(1160, QStringLiteral("CLOSE"));
    connect(m_print, &QPushButton::clicked, this, [this] { OnPrint(); });
    connect(m_follow, &QRadioButton::clicked, this, [this] { OnFollow(); });
    connect(m_overview, &QRadioButton::clicked, this, [this] { OnTrackOverview(); });
    connect(m_getTrack, &QPushButton::clicked, this, [this] { OnGetTrack(); });
    connect(m_reset, &QPushButton::clicked, this, [this] { OnReset(); });
    connect(m_close, &QPushButton::clicked, this, [this] { OnClose(); });
    // Must come after all the buttons exist, because it measures them to work out the row height
    // and minimum width.
    OnInitDialog();
    return m_browser != nullptr;
}

void CMapDialog::OnInitDialog()
{
    for (int i = 0; i < 3; ++i)
        StopTimer(IDT_MAP_PAGEPOLL + i);
    m_hasGps = m_single = false;
    m_kind = 0;
    m_pageInitialised = false;

    {
        BrowserFactory f;
        {
            std::lock_guard lk(g_factoryLock);
            f = g_browserFactory;
        }
        m_browser = f ? f() : std::make_unique<SimpleBrowserVOKT>();
    }
    if (!m_browser->ReplaceControl(this)) {
        m_browser.reset();
        return;
    }
    m_browser->SetNotifyHandler([](const SimpleBrowserNotification &) { return 0L; });

    // Radio buttons as wide as their captions plus the check mark.
    const QFontMetrics fm(m_follow->font());
    // The size hint less the caption's width is what the indicator and its spacing take.
    const int mark = m_follow->sizeHint().width() - fm.horizontalAdvance(m_follow->text());
    m_follow->resize(fm.horizontalAdvance(m_follow->text()) + mark, m_follow->sizeHint().height());
    m_overview->resize(fm.horizontalAdvance(m_overview->text()) + mark, m_overview->sizeHint().height());
    for (QPushButton *b : {m_print, m_getTrack, m_reset, m_close})
        b->resize(b->sizeHint());

    // Both values are distances from the window's bottom to a control's top. With buttons 24 high
    // and radios 18, the row is 28 and the radio offset 28 - 3 = 25, so both centres lie 16 above
    // the bottom.
    m_rowHeight = m_close->height() + 4;
    m_radioOffset = m_rowHeight - (m_close->height() - m_follow->height()) / 2;
    const int frame = frameGeometry().width() - width();
    // The gaps and margins in OnSize add up to 48, so 72 leaves at least 24 pixels between Print
    // and Follow. This is an outer width, hence the frame.
    m_minWidth = m_print->width() + m_getTrack->width() + m_reset->width() + m_close->width() + m_follow->width() +
                 m_overview->width() + frame + 72;

    // Needs m_minWidth from above. OnSize is then called directly so that the controls are laid
    // out even if no resize event has arrived.
    RestorePlacement();
    OnSize(width(), height());
    (m_viewMode == kMapFollow ? m_follow : m_overview)->setChecked(true);
    m_browser->Navigate(MapPageUrl());
}

// Restores the saved outer rectangle, limited to the primary screen. Settings that are absent read
// as -1 and fail the size test, so the size set in Create stays.
void CMapDialog::RestorePlacement()
{
    const int x0 = int(m_profile.GetProfileInt(kOptions, QStringLiteral("RGWx"), DWORD(-1)));
    const int y0 = int(m_profile.GetProfileInt(kOptions, QStringLiteral("RGWy"), DWORD(-1)));
    int h = int(m_profile.GetProfileInt(kOptions, QStringLiteral("RGWh"), DWORD(-1)));
    const int w = int(m_profile.GetProfileInt(kOptions, QStringLiteral("RGWw"), DWORD(-1)));
    if (h <= 199 || w < m_minWidth)
        return;
    int x = std::max(0, x0), y = std::max(0, y0);
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const int sw = screen->geometry().width(), sh = screen->geometry().height();
    // At least 20 pixels must be left on the screen in both directions, otherwise the saved
    // placement is ignored.
    if (x >= sw - 20 || y >= sh - 20)
        return;
    // The height is cut to fit but never below 200. On a screen 1080 high, y = 900 and h = 400
    // first give 180, so h becomes 200 and y 880.
    if (y + h > sh) {
        h = sh - y;
        if (h < 200) {
            h = 200;
            y = sh - 200;
        }
    }
    // The width is kept and the window moved left instead: x = 1500 and w = 800 on a 1920-wide
    // screen give x = 1120.
    if (x + w > sw)
        x = sw - w;
    // The saved rectangle is the outer frame.
    const QRect frame = frameGeometry(), inner = geometry();
    const int fw = frame.width() - inner.width(), fh = frame.height() - inner.height();
    move(x, y);
    resize(std::max(1, w - fw), std::max(1, h - fh));
}

// Lays the bottom row out from right to left, with Print alone at the left edge. A null m_browser
// also covers the time before the buttons exist, as the browser is created after them.
void CMapDialog::OnSize(int W, int H)
{
    if (!m_browser)
        return;
    m_browser->setGeometry(0, 0, W, std::max(0, H - m_rowHeight - 4));
    const int by = H - m_rowHeight;
    const int ry = H - m_radioOffset;
    int right = W - 4;
    m_close->move(right - m_close->width(), by);
    right = m_close->x() - 16;
    m_reset->move(right - m_reset->width(), by);
    right = m_reset->x() - 8;
    m_getTrack->move(right - m_getTrack->width(), by);
    right = m_getTrack->x() - 8;
    m_overview->move(right - m_overview->width(), ry);
    right = m_overview->x() - 8;
    m_follow->move(right - m_follow->width(), ry);
    m_print->move(4, by);
    // m_minWidth includes the frame while Qt's minimum size does not, so the frame is taken off.
    setMinimumSize(m_minWidth - (frameGeometry().width() - width()), 200);
}

void CMapDialog::resizeEvent(QResizeEvent *e)
{
    QDialog::resizeEvent(e);
    OnSize(width(), height());
}

void CMapDialog::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
}

// False means there is no browser or the script call did not succeed; callers that must get
// through keep a timer running and try again.
bool CMapDialog::Call(const QString &function, const QStringList &args)
{
    return m_browser && m_browser->CallScriptFunction(function, args);
}

// The last flag is a view mode, not a truth value: there "f" stands for follow and "o" for
// overview.
QStringList CMapDialog::HeadArgs() const
{
    return {m_hasGps ? QStringLiteral("t") : QStringLiteral("f"), m_single ? QStringLiteral("t") : QStringLiteral("f"),
            m_viewMode == kMapFollow ? QStringLiteral("f") : QStringLiteral("o")};
}

void CMapDialog::SetMediaFile(const QString &path, int kind, bool hasGps, bool singleLocation)
{
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        m_fileTitle.clear();
        setWindowTitle(kTitle);
        return;
    }
    m_fileTitle = QFileInfo(path).fileName();
    m_mediaPath = path;
    m_gpxPath = path + QStringLiteral(".gpx");
    m_kind = kind;
    m_hasGps = hasGps;
    m_single = singleLocation;

    bool go = true;
    // A pending token has to be accepted before "qH" is tried, and map tiles are allowed only
    // after that. If either call fails, the page poll repeats the same sequence in OnTimer.
    if (m_tokenPending) {
        if (!Call(QStringLiteral("qZ"), {m_token})) {
            StartTimer(IDT_MAP_PAGEPOLL);
            go = false;
        } else {
            m_tokenPending = false;
            AllowMapTiles(true);
        }
    }
    if (go) {
        if (!Call(QStringLiteral("qH"), HeadArgs())) {
            StartTimer(IDT_MAP_PAGEPOLL);
        } else {
            PageInitialised();
        }
    }
    UpdateButtons();
}

// What follows an accepted "qH": the track and the title.
void CMapDialog::PageInitialised()
{
    // From here on OnGpsPoint sends positions straight to the page instead of leaving them to the
    // timer.
    m_pageInitialised = true;
    StopTimer(IDT_MAP_PAGEPOLL);
    m_gpxText.clear();
    ReadGpxFile();
    // The text is dropped once sent to save memory, but m_gpxLoaded stays set: OnGetTrack uses it
    // to refuse an export when a track is already there.
    if (m_gpxLoaded) {
        Call(QStringLiteral("qG"), {m_gpxText});
        m_gpxText.clear();
    }
    setWindowTitle(kTitle + QStringLiteral(" - ") + m_fileTitle);
}

// A single location has no track to follow, show in overview or export.
void CMapDialog::UpdateButtons()
{
    const bool show = !m_single;
    m_follow->setVisible(show);
    m_overview->setVisible(show);
    m_getTrack->setVisible(show);
}

QString DecodeGpxSideFile(const QByteArray &bytes)
{
    if (bytes.size() < 2 || bytes.size() > CMapDialog::kMaxGpxBytes)
        return {};
    const uchar b0 = uchar(bytes[0]), b1 = uchar(bytes[1]);
    QString text;
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) {
        // A big-endian mark is read as big-endian: little-endian reading would garble every character.
        auto decoder = QStringDecoder(b0 == 0xFF ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE);
        // Skips the two-byte mark and rounds the rest down to whole 16-bit units: a 7-byte file
        // has 5 bytes left, of which 4 are decoded.
        text = decoder(QByteArrayView(bytes).sliced(2, (bytes.size() - 2) & ~qsizetype(1)));
    } else {
        text = QString::fromUtf8(bytes);
    }
    // Anything from the first null character on is dropped.
    const qsizetype nul = text.indexOf(QChar(0));
    if (nul >= 0)
        text.truncate(nul);
    return text;
}

// Sets m_gpxLoaded only when some text was decoded. A file that is absent, under 2 bytes, over the
// limit or only partly readable counts as no track, without a message.
void CMapDialog::ReadGpxFile()
{
    m_gpxLoaded = false;
    m_gpxText.clear();
    QFile f(m_mediaPath + QStringLiteral(".gpx"));
    if (m_mediaPath.isEmpty() || !f.open(QIODevice::ReadOnly))
        return;
    const qint64 size = f.size();
    if (size > kMaxGpxBytes || size < 2)
        return;
    const QByteArray body = f.read(size);
    if (body.size() != size)
        return;
    m_gpxText = DecodeGpxSideFile(body);
    m_gpxLoaded = !m_gpxText.isEmpty();
}

// wParam carries the address of a MapGpsPoint. Its values are copied into strings here, so a later
// retry does not need the point to exist any more.
LRESULT CMapDialog::OnGpsPoint(WPARAM wParam)
{
    if (!wParam)
        return 0;
    const auto *p = reinterpret_cast<const MapGpsPoint *>(wParam);
    // A point without a position in both coordinates would put the marker off the globe.
    if (!p->latitudeValid || !p->longitudeValid || p->latitude == MapGpsPoint::kNone ||
        p->longitude == MapGpsPoint::kNone)
        return 0;
    m_lastPosition = {Fixed5(p->latitude), Fixed5(p->longitude), FieldText(p->latitudeText, 20),
                      FieldText(p->longitudeText, 20)};
    // A newer point overwrites m_lastPosition while the timer waits, so the retry sends the latest
    // position and not a backlog.
    if (m_pageInitialised && Call(QStringLiteral("qI"), m_lastPosition)) {
        StopTimer(IDT_MAP_POSITION);
    } else {
        StartTimer(IDT_MAP_POSITION);
    }
    return 0;
}

void CMapDialog::StartTimer(int which)
{
    const int i = TimerIndex(which);
    // A running timer keeps its start time; otherwise a steady stream of positions would keep
    // pushing back the 20-second limit.
    if (m_timers[i]->isActive())
        return;
    m_timerStart[i] = Now();
    m_timers[i]->start();
}

void CMapDialog::StopTimer(int which)
{
    m_timers[TimerIndex(which)]->stop();
}

int CMapDialog::TimerId(int which) const
{
    return m_timers[TimerIndex(which)]->isActive() ? which : 0;
}

void CMapDialog::OnTimer(int which)
{
    const int i = TimerIndex(which);
    const bool complete = m_browser && m_browser->GetReadyState() == kReadyStateComplete;
    if (which == IDT_MAP_PAGEPOLL) {
        if (complete) {
            bool tokenOk = true;
            if (m_tokenPending) {
                if (Call(QStringLiteral("qZ"), {m_token})) {
                    m_tokenPending = false;
                    AllowMapTiles(true);
                } else {
                    tokenOk = false;
                }
            }
            if (tokenOk && Call(QStringLiteral("qH"), HeadArgs())) {
                PageInitialised();
                return;
            }
        }
        // Gives up once more than 20 seconds have passed since StartTimer; a later SetMediaFile
        // can begin the poll again.
        if (Now() - m_timerStart[i] > 20) {
            m_gpxText.clear();
            StopTimer(which);
        }
    } else if (which == IDT_MAP_POSITION) {
        if (!complete)
            return;
        if (m_pageInitialised && !m_lastPosition.isEmpty() && Call(QStringLiteral("qI"), m_lastPosition)) {
            StopTimer(which);
            return;
        }
        if (Now() - m_timerStart[i] > 20)
            StopTimer(which);
    } else if (which == IDT_MAP_EXPORT) {
        if (!m_progress || !m_exporter)
            return;
        if (m_progress->IsCancelled()) {
            // The timer stops before the message box opens, because the box runs an event loop in
            // which further ticks would arrive. With m_exporter gone, an end message already on
            // its way is ignored by OnGpxExported.
            StopTimer(which);
            m_exporter.reset(); // cancels and waits; the partial output is removed
            m_progress->DestroyWindow();
            m_progress.reset();
            CMessageBoxService::Show(this, QStringLiteral("Operation Cancelled"), QStringLiteral("Cancelled"),
                                     MB_OK | MB_ICONERROR);
            return;
        }
        if (!m_exporter->Worker().IsRunning() || m_exportTotal <= 0)
            return;
        // For kind 6, a raw progress of 4800 becomes 100, and with a scaled total of 400 the bar
        // shows 25.
        const int64_t progress = m_exporter->Worker().Progress() / ExportScale(m_exportKind);
        m_progress->SetPos(int(100 * progress / m_exportTotal));
    }
}

// Checks everything that can fail before creating the output, then hands the output to the worker
// and starts it. Until then the exporter is a local, so an early return simply frees it.
void CMapDialog::OnGetTrack()
{
    // Refuses when there is no track to export, when one is already loaded, or while an export is
    // running.
    if (!m_hasGps || m_single || m_gpxLoaded || m_exporter)
        return;
    if (m_kind != 5 && m_kind != 6 && m_kind != 7)
        return;
    m_gpxPath = m_mediaPath + QStringLiteral(".gpx");
    if (QFileInfo::exists(m_gpxPath)) {
        // No is the preselected button, so a hasty Enter keeps the existing file.
        const int answer = CMessageBoxService::Show(
            this, QStringLiteral("A GPX track file already exists        \n\nDo you wish to overwrite it ?"),
            QStringLiteral("File Exists"), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
        if (answer != IDYES)
            return;
        // The old file is replaced only when the new track is complete.
    }
    std::unique_ptr<IMapTrackExporter> exporter = CreateMapTrackExporter(m_kind);
    if (!exporter) {
        CMessageBoxService::Show(this, QStringLiteral("Failed to create exporter (memory)"), QStringLiteral("Error!"),
                                 MB_OK | MB_ICONERROR);
        return;
    }
    exporter->SetExportKind(IMapTrackExporter::kExportGpx);
    exporter->SetOption(false);
    if (!exporter->OpenFile(m_mediaPath)) {
        ReportExportFailure(QStringLiteral("Failed to open the input file:\r\n\r\n%1").arg(m_mediaPath),
                            exporter->Worker().Stage(), exporter->Worker().LastError(), S_OK, true);
        return;
    }
    // Scaling comes before the test, so a total below one unit counts as no length: 200 for kind 5
    // gives 0.
    const int64_t total = exporter->Total() / ExportScale(m_kind);
    if (total <= 0) {
        CMessageBoxService::Show(this, QStringLiteral("Failed to get duration of file"), QStringLiteral("Error!"),
                                 MB_OK | MB_ICONERROR);
        return;
    }
    CNewOutputFile out;
    if (!out.Create(m_gpxPath)) {
        // The error box reads the system's last error, so the errno value is converted into it
        // first.
        SetLastErrorFromErrno(out.Error());
        ShowLastErrorBox(this, QStringLiteral("Unable to create export file"));
        return;
    }
    m_progress = CreateMapExportProgress(this, QStringLiteral("Exporting"));
    if (m_progress) {
        m_progress->StartModal();
        m_progress->ResetRange();
        const QString name = m_kind == 5 ? QFileInfo(m_gpxPath).fileName() : m_gpxPath;
        m_progress->SetText(QStringLiteral("Exporting GPS Track to GPX file ...\n%1").arg(name));
    }
    exporter->Worker().SetOutput(std::move(out));
    exporter->SetTimeShift(m_timeShift.on, m_timeShift.years, m_timeShift.months, m_timeShift.days, m_timeShift.hours,
                           m_timeShift.minutes, m_timeShift.seconds);
    // Kept apart from m_kind, which SetMediaFile can change while the export is running.
    m_exportKind = m_kind;
    m_exportTotal = total;
    // Stored before Start because both the timer and the end message do nothing without
    // m_exporter.
    m_exporter = std::move(exporter);
    StartTimer(IDT_MAP_EXPORT);
    if (!m_exporter->Worker().Start(GetSafeHwnd(), WM_MAP_GPXEXPORTED)) {
        StopTimer(IDT_MAP_EXPORT);
        if (m_progress)
            m_progress->DestroyWindow();
        m_progress.reset();
        // Moving the exporter out clears m_exporter, so Get Track works again, while its error
        // details stay readable for the message.
        std::unique_ptr<IMapTrackExporter> failed = std::move(m_exporter);
        if (m_kind == 7) {
            ReportExportFailure(QStringLiteral("Failure while exporting"), failed->Worker().Stage(),
                                failed->Worker().LastError(), failed->Result(), false);
        } else {
            SetLastErrorFromErrno(int(failed->Worker().LastError())); // the workers keep errno values
            ShowLastErrorBox(this, QStringLiteral("Failed to run export"));
        }
    }
}

void CMapDialog::EndExport()
{
    StopTimer(IDT_MAP_EXPORT);
    if (m_progress)
        m_progress->DestroyWindow();
    m_progress.reset();
}

// wParam is 0 on success. The new file is then read back and sent to the page as if it had been
// there from the start.
LRESULT CMapDialog::OnGpxExported(WPARAM wParam)
{
    if (!m_exporter)
        return 0;
    if (wParam == 0 && m_progress)
        m_progress->SetPos(100);
    EndExport();
    std::unique_ptr<IMapTrackExporter> done = std::move(m_exporter);
    if (wParam == 0) {
        done.reset();
        ReadGpxFile();
        if (m_gpxLoaded) {
            Call(QStringLiteral("qG"), {m_gpxText});
            m_gpxText.clear();
        }
        return 0;
    }
    // Stage and error are copied first, because they live in the worker that done.reset()
    // destroys.
    const int32_t stage = done->Worker().Stage();
    const uint32_t error = done->Worker().LastError();
    // Only kind 7 reports a result code; S_OK for the others sends ReportExportFailure on to the
    // stage.
    const HRESULT result = m_exportKind == 7 ? done->Result() : S_OK;
    done.reset(); // a failed job never committed its output
    ReportExportFailure(QStringLiteral("Failure while exporting"), stage, error, result, false);
    return 0;
}

void CMapDialog::ReportExportFailure(const QString &message, int32_t stage, uint32_t lastError, HRESULT result,
                                     bool openStage)
{
    // For kind 7 even a success code other than S_OK, such as S_FALSE, is reported as a failure.
    if (FAILED(result) || (result != S_OK && m_exportKind == 7)) {
        ShowHResultBox(result, this, QStringLiteral("Error!"), message);
        return;
    }
    switch (stage) {
    case 1:
    case 2:
    case 4:
        SetLastErrorFromErrno(int(lastError)); // the workers keep errno values
        ShowLastErrorBox(this, message);
        return;
    case 5:
        CMessageBoxService::Show(this, QStringLiteral("Out of memory."), QStringLiteral("Error!"),
                                 MB_OK | MB_ICONERROR);
        return;
    case 6:
        CMessageBoxService::Show(this, openStage ? message : message + QStringLiteral("parse error"),
                                 QStringLiteral("Error!"), MB_OK | MB_ICONERROR);
        return;
    // Stage 7 is silent once the export is running, but during opening it gets the plain message.
    case 7:
        if (!openStage)
            return;
        [[fallthrough]];
    default:
        CMessageBoxService::Show(this, message, QStringLiteral("Error!"), MB_OK | MB_ICONERROR);
        return;
    }
}

void CMapDialog::OnFollow()
{
    // Remembered even without GPS data, because HeadArgs passes the mode on with the next file.
    m_viewMode = kMapFollow;
    if (m_hasGps)
        Call(QStringLiteral("qL"), {QStringLiteral("f")});
}

void CMapDialog::OnTrackOverview()
{
    m_viewMode = kMapTrackOverview;
    if (m_hasGps && !m_single)
        Call(QStringLiteral("qL"), {QStringLiteral("o")});
}

void CMapDialog::OnReset()
{
    Call(QStringLiteral("qK"));
}

void CMapDialog::OnPrint()
{
    if (m_browser)
        m_browser->Print(m_mediaPath + QStringLiteral("&b&p"));
}

void CMapDialog::ClearMap()
{
    // Positions that arrive from now on are only stored and retried by the timer until a file is
    // accepted again.
    m_pageInitialised = false;
    Call(QStringLiteral("qJ"));
}

// Reached from both the CLOSE button and closeEvent; m_closed makes the second call do nothing,
// including one made from within m_onClosed.
void CMapDialog::OnClose()
{
    if (m_closed)
        return;
    m_closed = true;
    // Closing during an export cancels it; its partial track never gets the final name.
    if (m_exporter) {
        m_exporter.reset();
        if (m_progress)
            m_progress->DestroyWindow();
        m_progress.reset();
    }
    for (int i = 0; i < 3; ++i)
        StopTimer(IDT_MAP_PAGEPOLL + i);
    // Saves the outer frame, which is what RestorePlacement expects, while the window is still
    // visible.
    const QRect r = frameGeometry();
    m_profile.WriteProfileInt(kOptions, QStringLiteral("RGWx"), DWORD(r.left()));
    m_profile.WriteProfileInt(kOptions, QStringLiteral("RGWy"), DWORD(r.top()));
    m_profile.WriteProfileInt(kOptions, QStringLiteral("RGWh"), DWORD(r.height()));
    m_profile.WriteProfileInt(kOptions, QStringLiteral("RGWw"), DWORD(r.width()));
    // The owner is told while the dialog still exists, so it can drop its pointer in time.
    if (m_onClosed)
        m_onClosed();
    hide();
    // Deletion waits for the event loop because this runs inside the dialog's own event or a
    // button's signal. The dialog must therefore be created with new.
    deleteLater();
}

void CMapDialog::closeEvent(QCloseEvent *e)
{
    // Qt must not close the window itself; OnClose hides and deletes it.
    e->ignore();
    OnClose();
}

void CMapDialog::keyPressEvent(QKeyEvent *e)
{
    // Enter and Esc do not close the window; F5 never refreshes the page.
    switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
    case Qt::Key_F5:
        e->accept();
        return;
    default:
        // Goes past QDialog's handler, which has its own treatment of Enter and Esc, straight to
        // the plain widget's.
        QWidget::keyPressEvent(e);
    }
}

bool CMapDialog::event(QEvent *e)
{
    // Window messages reach the dialog as Qt events; those not handled here continue to QDialog.
    if (DispatchWindowMessage(e))
        return true;
    return QDialog::event(e);
}

LRESULT CMapDialog::OnWindowMessage(UINT msg, WPARAM wParam, LPARAM)
{
    if (msg == WM_MAP_GPSPOINT)
        return OnGpsPoint(wParam);
    if (msg == WM_MAP_GPXEXPORTED)
        return OnGpxExported(wParam);
    return 0;
}
