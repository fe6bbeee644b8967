// Layout, painting, keys and timers of the main window.
#include <QApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QPainter>
#include <QSlider>
#include <QTimer>
#include <QWindow>

#include "app/VOKTDlg.h"
#include "controls/VRWindow.h"
#include "controls/HoverButton.h"
#include "controls/NiceSliderCtrl.h"

// Places the main window's controls, paints the strip behind them, and routes timers and keys. A
// fit request or a resize ends in LayoutControls, which measures the client area, stores the
// computed rectangles in m_layout and moves the children to them; PaintClient later draws from
// that same m_layout, so layout has to come before painting. Timers are looked up by id in
// m_timers, and the named start and stop methods wrap that lookup. Key events come in through
// eventFilter, whose return value decides whether the focused widget still sees them.
QSize CVOKTDlg::NonClientSize() const
{
    // Everything of the window that is not client area: the menu bar (the system draws the frame).
    if (menuBar()->isNativeMenuBar()) return {0, 0};
    // A menu bar that is not visible yet has no laid-out height to rely on, so its size hint
    // stands in.
    return {0, menuBar()->isVisible() ? menuBar()->height() : menuBar()->sizeHint().height()};
}

QSize CVOKTDlg::ClientSize() const
{
    // Once shown, the client area is what the window's layout gave it.
    if (m_client->isVisible()) return m_client->size();
    // Before the first show the size is worked out instead: an 800x600 window with a 24 pixel menu
    // bar gives 800x576.
    return size() - NonClientSize();
}

void CVOKTDlg::FitWindowToVideo(int width, int height, bool exact)
{
    FitRequest r;
    r.width = width;
    r.height = height;
    r.exact = exact;
    r.forceAspect = m_Settings.FdarForce != 0;
    r.aspectMode = m_Settings.FdarMode;
    r.buttonHeight = m_buttons[BtnPlay]->height();
    r.sliderHeight = m_positionSlider->sizeHint().height();
    const QSize nc = NonClientSize();
    r.nonClientWidth = nc.width();
    r.nonClientHeight = nc.height();
    r.metaPanelWidth = m_metaPanelWidth;
    r.metaPanelHeight = m_metaPanelHeight;
    r.nativeVideoWidth = m_nativeVideoWidth;
    r.nativeVideoHeight = m_nativeVideoHeight;
    r.windowPos = geometry().topLeft();
    r.screen = ScreenSize();
    const FitResult fit = ComputeFitWindowToVideo(r);
    setGeometry(fit.window);
    // Qt sends no resize event when the size stays the same, so the layout is run here directly
    // rather than left to OnSize.
    LayoutControls();
}

void CVOKTDlg::OnSize()
{
    // Resize events can arrive while the window is still being built, and LayoutControls uses the
    // buttons and sliders without checking them.
    if (m_initialised) LayoutControls();
}

void CVOKTDlg::LayoutControls()
{
    const QSize client = ClientSize();
    m_layout = ComputeControlLayout(client, m_buttons[BtnPlay]->size(), m_positionSlider->sizeHint().height(),
                                    m_volumeSlider->size(), m_metaPanelWidth, m_metaPanelHeight);
    m_positionSlider->setGeometry(m_layout.positionSlider);
    m_volumeSlider->setGeometry(m_layout.volumeSlider);
    for (int i = 0; i < kButtonCount; ++i) m_buttons[size_t(i)]->setGeometry(m_layout.buttons[size_t(i)]);
    m_metaWnd->setGeometry(m_layout.metaWindow);
    m_videoWnd->setGeometry(m_layout.videoWindow);
    m_client->update();
    m_videoWnd->update();
    m_metaWnd->update();
    // Comes last because the video and meta windows must already have their new rectangles when
    // the renderers are placed.
    PlaceVideoRenderers();
}

void CVOKTDlg::PaintClient(QPainter& p)
{
    const QPalette& pal = palette();
    p.fillRect(m_layout.controlArea, pal.color(QPalette::Window));
    for (int x : {m_layout.separator1X, m_layout.separator2X}) {
        if (m_layout.separatorHeight <= 0) break;
        // drawLine includes both end points, hence the -1: top 4 and height 20 give a line from 4
        // to 23. The light line one pixel to the right of the dark one makes the separator look
        // engraved.
        const int top = m_layout.separatorTop, bottom = top + m_layout.separatorHeight - 1;
        p.setPen(pal.color(QPalette::Dark));
        p.drawLine(x, top, x, bottom);
        p.setPen(pal.color(QPalette::Light));
        p.drawLine(x + 1, top, x + 1, bottom);
    }
}

void CVOKTDlg::moveEvent(QMoveEvent* e)
{
    QMainWindow::moveEvent(e);
    // The VMR-7 renderers need to be told their window moved.
    if (HasPlayer() && (m_Settings.Renderer == 1 || m_Settings.Renderer == 3)) {
        m_videoWnd->RepaintVideo();
        m_metaWnd->RepaintVideo();
    }
}

// ---- timers ----

QTimer* CVOKTDlg::TimerFor(UINT id) const
{
    auto it = m_timers.find(id);
    return it == m_timers.end() ? nullptr : it->second;
}

void CVOKTDlg::StartTimer(UINT id, int periodMs)
{
    QTimer* t = TimerFor(id);
    // The result is not checked for null, so the id must already be in m_timers. Starting a
    // running timer begins its period afresh.
    t->stop();
    t->start(periodMs);
}

void CVOKTDlg::StopTimer(UINT id)
{
    if (QTimer* t = TimerFor(id)) t->stop();
}

UINT CVOKTDlg::TimerId(UINT id) const
{
    const QTimer* t = TimerFor(id);
    // An inactive or unknown timer reads as 0, so the result doubles as a "is it running" test.
    return t && t->isActive() ? id : 0;
}

int CVOKTDlg::TimerPeriod(UINT id) const
{
    const QTimer* t = TimerFor(id);
    return t && t->isActive() ? t->interval() : 0;
}

void CVOKTDlg::StartPositionTimer() { StartTimer(IDT_POSITION, 100); }
void CVOKTDlg::StopPositionTimer() { StopTimer(IDT_POSITION); }

void CVOKTDlg::StartJobPollTimer()
{
    StartTimer(IDT_JOBPOLL, 200);
    // The stall counters are cleared on start and on stop alike, so counts from one job never
    // carry over into the next.
    m_jobPollStall = m_jobPollStallTicks = 0;
}

void CVOKTDlg::StopJobPollTimer()
{
    StopTimer(IDT_JOBPOLL);
    m_jobPollStall = m_jobPollStallTicks = 0;
}

void CVOKTDlg::StartScrubTimer(int periodMs, int ticks)
{
    StartTimer(IDT_SCRUB, periodMs);
    m_scrubTicks = ticks;
}

void CVOKTDlg::StartScrubTimer() { StartTimer(IDT_SCRUB, 200); }
void CVOKTDlg::StopScrubTimer() { StopTimer(IDT_SCRUB); }
void CVOKTDlg::StartOpenSettleTimer() { StartTimer(IDT_OPENSETTLE, 1000); }
void CVOKTDlg::StopOpenSettleTimer() { StopTimer(IDT_OPENSETTLE); }

// ---- keys ----

bool CVOKTDlg::eventFilter(QObject* watched, QEvent* e)
{
    const QEvent::Type t = e->type();
    // Seen before the window handles its exposure: the open runs after that first paint.
    if (t == QEvent::Expose && m_openOnExposure && watched == static_cast<QObject *>(windowHandle())) {
        // Cleared before posting so that later exposures do not post the open again. The event
        // itself still goes on to the base class.
        m_openOnExposure = false;
        PostMessage(this, WM_OPENCMDLINEFILE, 0, 0);
    }
    if (t != QEvent::KeyPress && t != QEvent::KeyRelease) return QMainWindow::eventFilter(watched, e);
    // The filter can also see objects that are not widgets, such as the QWindow; for those the
    // cast gives null and the base class decides.
    auto* w = qobject_cast<QWidget*>(watched);
    // Only keys meant for this window (not for a dialog it opened).
    if (!w || w->window() != this) return QMainWindow::eventFilter(watched, e);
    auto* k = static_cast<QKeyEvent*>(e);
    if (t == QEvent::KeyPress) return HandleKeyDown(k->key(), k->modifiers());
    return HandleKeyUp(k->key());
}

bool CVOKTDlg::HandleKeyDown(int key, Qt::KeyboardModifiers mods)
{
    // A modal or progress state disables the window: its keys go nowhere.
    if (!isEnabled()) return true;
    const bool ctrl = mods & Qt::ControlModifier;
    const bool shift = mods & Qt::ShiftModifier;
    switch (key) {
    case Qt::Key_O:
        // Without Ctrl, or with Shift added, O goes on to the focused widget, whereas C, S, M and
        // W are swallowed whatever the modifiers.
        if (!ctrl || shift) return false;
        OnCommand(ID_OPEN_ACCEL);
        return true;
    case Qt::Key_Space:
        if (IsPlayerReady()) m_playing ? Pause() : Play();
        return true;
    case Qt::Key_PageUp: OnPrevScene(); return true;
    case Qt::Key_PageDown: OnNextScene(); return true;
    case Qt::Key_Left:
    case Qt::Key_Down:
    case Qt::Key_Right:
    case Qt::Key_Up: {
        if (!IsPlayerReady()) return true;
        const int sign = (key == Qt::Key_Left || key == Qt::Key_Down) ? -1 : 1;
        // Ctrl wins over Shift: Ctrl+Left jumps -60 seconds, Shift+Right jumps +1 second, and a
        // plain arrow steps one frame.
        if (ctrl) JumpTime(60 * sign);
        else if (shift) JumpTime(sign);
        else StepFrames(sign);
        return true;
    }
    case Qt::Key_C:
        if (ctrl && HasPlayer()) OnCommand(shift ? ID_COPY_IMAGE_META : ID_COPY_IMAGE_TS);
        return true;
    case Qt::Key_S:
        if (ctrl && HasPlayer()) OnCommand(shift ? ID_SAVE_IMAGE_META : ID_SAVE_IMAGE_TS);
        return true;
    case Qt::Key_M:
        if (ctrl && IsGpsFamily()) OnDisplayMap();
        return true;
    case Qt::Key_W:
        if (ctrl && IsGpsFamily()) OnBrowserMap();
        return true;
    case Qt::Key_Period:
        if (IsPlayerReady()) Stop();
        return true;
    default: return false;
    }
}

bool CVOKTDlg::HandleKeyUp(int key)
{
    if (!isEnabled()) return true;
    // Arrow presses are swallowed in HandleKeyDown, so their releases are swallowed too; otherwise
    // the focused widget would get a release without its press.
    return key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down;
}
