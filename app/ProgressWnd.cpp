/*
 * Shows the progress of work that runs on the user-interface thread and lets the user cancel it.
 * The constructor builds the window hidden; StartModal disables the owner, shows the window and
 * starts the time estimate. The working code then reports through SetPos, pumps messages so that
 * Esc and Cancel are noticed, and reads the cancel flag. Closing the window and deleting it both
 * end in DestroyWindow, which enables the owner again. The Qt widget outlives DestroyWindow, so
 * m_hasWindow tells whether it still counts as a window.
 */
#include "app/ProgressWnd.h"

#include "controls/ScreenPlacement.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <cstdarg>
#include <ctime>

namespace {
constexpr int kEdgeX = 2; // the width and height of a sunken edge
constexpr int kEdgeY = 2;
constexpr int kTextChars = 512;
} // namespace

CProgressWnd::CProgressWnd(QWidget* owner, const QString& caption) : QWidget(nullptr)
{
    m_title = caption;
    Create(owner, caption);
}

CProgressWnd::~CProgressWnd()
{
    DestroyWindow();
}

// Set a clock before StartModal: start times taken from one clock can't be compared with
// another's.
int64_t CProgressWnd::Now() const { return m_clock ? m_clock() : static_cast<int64_t>(std::time(nullptr)); }

bool CProgressWnd::Create(QWidget* owner, const QString& title)
{
    m_title = title;
    // Parent: the given window, else the application's active window, else none.
    QWidget* parent = owner ? owner->window() : QApplication::activeWindow();
    // With no owner given, the active window may be this one, which can't be its own parent.
    if (parent == this) parent = nullptr;
    setParent(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowTitle(m_title);
    setCursor(Qt::BusyCursor);
    setAutoFillBackground(true);
    setFont(QApplication::font("QMessageBox"));

    // The controls are made once; a later Create reuses them, so Cancel stays connected a single
    // time.
    if (!m_message) {
        m_message = new QLabel(this);
        m_message->setObjectName(QStringLiteral("ctl%1").arg(kIdMessage));
        m_message->setTextFormat(Qt::PlainText);
        m_message->setWordWrap(false);
        m_bar = new QProgressBar(this);
        m_bar->setObjectName(QStringLiteral("ctl%1").arg(kIdBar));
        m_bar->setTextVisible(false);
        m_cancel = new QPushButton(m_cancelText, this);
        m_cancel->setObjectName(QStringLiteral("ctl%1").arg(kIdCancel));
        // The blanks widen the button; a screen reader says the word alone.
        m_cancel->setAccessibleName(m_cancelText.trimmed());
        m_cancel->setFocusPolicy(Qt::TabFocus);
        m_remaining = new QLabel(this);
        m_remaining->setObjectName(QStringLiteral("ctl%1").arg(kIdRemaining));
        m_remaining->setTextFormat(Qt::PlainText);
        connect(m_cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
    }
    m_bar->setRange(m_lower, m_upper);
    m_bar->setValue(m_lower);
    m_bar->setAccessibleName(m_title.isEmpty() ? QStringLiteral("Progress") : m_title);
    ArrangeControls(m_textLines);
    // Every system this runs on draws themed bars.
    m_themedBar = 1;
    m_hasWindow = true;
    return true;
}

void CProgressWnd::ArrangeControls(int lines)
{
    const QFontMetrics fm(font());
    const int lineHeight = fm.height();
    const QRect message(10, 10, 390, lineHeight * std::max(lines, 1));
    const int buttonW = fm.horizontalAdvance(m_cancelText + QStringLiteral("  ")) + 7 * kEdgeX;
    const int buttonH = lineHeight + 2 * kEdgeY;
    // QRect::right() is left + width - 1, here 399, so the + 1 here and below gives the true edge,
    // 400.
    const QRect button(message.right() + 1 - buttonW, message.bottom() + 1 + 10, buttonW, buttonH);
    const QRect bar(message.left(), button.top(), button.left() - 10 - message.left(), buttonH * 2 / 3);
    const QRect remaining(message.left(), bar.bottom() + 1 + 5, bar.width(), lineHeight);
    m_message->setGeometry(message);
    m_cancel->setGeometry(button);
    m_bar->setGeometry(bar);
    m_remaining->setGeometry(remaining);
    setFixedSize(message.width() + 20, remaining.bottom() + 1 + 5);
    // Centre over the parent, or over the screen.
    const QWidget* p = parentWidget();
    const QRect over = p ? p->frameGeometry() : (screen() ? screen()->availableGeometry() : QRect(0, 0, 800, 600));
    move(over.center() - QPoint(width() / 2, height() / 2));
    KeepOnScreen(this);
}

bool CProgressWnd::StartModal()
{
    if (!m_hasWindow && !Create(nullptr, QStringLiteral("Progress"))) return false;
    // Disable the farthest enabled window of the owner chain.
    QWidget* w = this;
    while (w->parentWidget() && w->parentWidget()->isEnabled()) w = w->parentWidget();
    // If there is no parent, or it is already disabled, nothing is disabled here and DestroyWindow
    // has nothing to restore.
    if (w != this) {
        m_disabledOwner = w;
        w->setEnabled(false);
    }
    Show();
    // Disabling a widget disables its children too, this window included, so it and Cancel must be
    // enabled again.
    setEnabled(true);
    m_cancel->setEnabled(true);
    activateWindow();
    setFocus();
    m_startTime = m_estimateTime = Now();
    m_modal = true;
    return true;
}

void CProgressWnd::ResetRange()
{
    if (!m_hasWindow) return;
    m_upper = 100;
    m_lower = 0;
    m_step = 1;
    m_bar->setRange(0, 100);
}

void CProgressWnd::Show()
{
    if (!m_hasWindow || isVisible()) return;
    show();
    repaint();
}

void CProgressWnd::FocusIfModal()
{
    // Focus on Cancel is left alone, so a keyboard user can still press it.
    if (m_modal && QApplication::focusWidget() != this && QApplication::focusWidget() != m_cancel) setFocus();
}

int32_t CProgressWnd::SetPos(int32_t position)
{
    if (!m_hasWindow) return m_position;
    Show();
    FocusIfModal();
    // The bar's own value, which is kept within the range, unlike m_position.
    const int32_t previous = m_bar->value();
    m_position = position;

    // Rounds to the nearest percent; an empty range gives 0 instead of dividing by zero.
    const int32_t percent =
        m_lower < m_upper ? static_cast<int32_t>((position - m_lower) * 100.0 / (m_upper - m_lower) + 0.5) : 0;
    if (percent != m_percent) {
        m_percent = percent;
        setWindowTitle(QString::asprintf("%s [%d%%]", m_title.toUtf8().constData(), m_percent));
    }

    const int64_t now = Now();
    // An estimate needs five seconds of running and at least 1 percent, which is also the divisor
    // below; it is renewed every two seconds at most.
    if (now - m_startTime >= 5 && m_percent > 0 && now - m_estimateTime >= 2) {
        const int64_t elapsed = now - m_startTime;
        // Assumes a steady pace: 25 percent after 60 seconds gives 75 * 60 / 25 = 180 seconds, so
        // m is 3 and the text says 4 minutes. Seconds are rounded to the nearest five, 42 to 45.
        // With one second or less left, the former text stays.
        const int64_t r = (100 - m_percent) * elapsed / m_percent;
        const int64_t h = r / 3600;
        const int64_t m = r / 60 - h * 60;
        const int64_t s = r - (r / 60) * 60;
        if (h >= 1) m_remainingText = QString::asprintf("%d Hours %d Mins Remaining", int(h), int(m + 1));
        else if (m > 0) m_remainingText = QString::asprintf("%d Minutes Remaining", int(m + 1));
        else if (s > 1) m_remainingText = QString::asprintf("%d Seconds Remaining", int(((s + 3) / 5) * 5));
        m_remaining->setText(m_remainingText);
        m_estimateTime = now;
    }

    if (position < m_upper) {
        // Goes one past the position and then back, 41 then 40, because themed bars animate a rise
        // but show a step down at once. The full bar below does the same with m_upper - 1.
        if (m_themedBar == 1) m_bar->setValue(std::max(m_lower, std::min(position + 1, m_upper)));
        m_bar->setValue(std::max(m_lower, position));
    } else {
        m_bar->setValue(m_upper);
        if (m_themedBar == 1) {
            m_bar->setValue(m_upper - 1);
            m_bar->setValue(m_upper);
        }
    }
    // Paints now, since the caller may not return to the event loop for a long time.
    repaint();
    return previous;
}

void CProgressWnd::SetText(const char* format, ...)
{
    if (!m_hasWindow || !format) return;
    char buf[kTextChars];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    m_message->setText(QString::fromUtf8(buf));
}

bool CProgressWnd::IsCancelClick(QObject* watched, QEvent* e) const
{
    if (!m_modal || e->type() != QEvent::MouseButtonRelease || !m_cancel) return false;
    const auto* me = static_cast<QMouseEvent*>(e);
    if (me->button() != Qt::LeftButton) return false;
    // Works from the global position, so a release delivered to the window itself still counts
    // when it lies over the button.
    return m_cancel->rect().contains(m_cancel->mapFromGlobal(me->globalPosition().toPoint())) &&
           (watched == m_cancel || watched == this);
}

bool CProgressWnd::eventFilter(QObject* watched, QEvent* e)
{
    // While pumping, an Esc anywhere in the application or a release over Cancel cancels.
    if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) {
        OnCancel();
        return true;
    }
    // Consuming the release keeps the button from also emitting clicked, so OnCancel runs once.
    if (IsCancelClick(watched, e)) {
        OnCancel();
        return true;
    }
    return QWidget::eventFilter(watched, e);
}

void CProgressWnd::PumpMessages()
{
    FocusIfModal();
    // After a cancel no further events are pumped; the caller is expected to read the flag and
    // stop.
    if (m_bCancelled) return;
    // On the application object the filter sees events for every widget, so it is installed only
    // while pumping.
    qApp->installEventFilter(this);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    qApp->removeEventFilter(this);
}

void CProgressWnd::PumpInputMessages()
{
    FocusIfModal();
    if (m_bCancelled) return;
    qApp->installEventFilter(this);
    // Input only: timers, sockets and posted work wait for the caller's own loop.
    QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers | QEventLoop::X11ExcludeTimers);
    qApp->removeEventFilter(this);
}

void CProgressWnd::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_Escape) {
        OnCancel();
        return;
    }
    QWidget::keyPressEvent(e);
}

void CProgressWnd::closeEvent(QCloseEvent* e)
{
    DestroyWindow();
    e->accept();
}

void CProgressWnd::OnCancel()
{
    m_bCancelled = true;
    if (isVisible()) hide();
    // Queued, because this may run inside the event filter or a button signal; the close then ends
    // the modal state through closeEvent.
    if (m_modal) QMetaObject::invokeMethod(this, "close", Qt::QueuedConnection);
    if (QWidget* main = parentWidget() ? parentWidget()->window() : nullptr) main->activateWindow();
}

void CProgressWnd::DestroyWindow()
{
    // The owner is enabled before the window hides, so that it can take the activation; Windows
    // would otherwise pass it to another window. Clearing both flags makes repeated calls
    // harmless.
    if (m_modal) {
        m_modal = false;
        if (m_disabledOwner) m_disabledOwner->setEnabled(true);
        m_disabledOwner = nullptr;
    }
    if (m_hasWindow) {
        hide();
        m_hasWindow = false;
    }
}
