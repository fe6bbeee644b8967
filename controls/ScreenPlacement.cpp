/*
 * Puts one event filter on the QApplication at start-up; it sees every Show event sent to a widget
 * and passes dialog-like windows to KeepOnScreen, which works on the frame geometry and can also
 * be called directly.
 */
#include "controls/ScreenPlacement.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace
{

bool IsDialogWindow(const QWidget *w)
{
    if (!w->isWindow())
        return false;
    const Qt::WindowType type = w->windowType();
    // The cast also catches a QDialog whose window flags were changed to another type. Main
    // windows and popups match none of these and stay where they are.
    return qobject_cast<const QDialog *>(w) || type == Qt::Dialog || type == Qt::Sheet || type == Qt::Tool;
}

class CPlacementFilter : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType() && IsDialogWindow(static_cast<QWidget *>(watched)))
            KeepOnScreen(static_cast<QWidget *>(watched));
        // False lets the Show event go on to the window.
        return false;
    }
};

// Becomes null when the application deletes the filter, so a later QApplication gets its own.
QPointer<CPlacementFilter> g_placement;

} // namespace

void KeepOnScreen(QWidget *window)
{
    if (!window || !window->isWindow())
        return;
    const QRect frame = window->frameGeometry();
    QScreen *screen = QGuiApplication::screenAt(frame.center());
    if (!screen && window->parentWidget())
        screen = window->parentWidget()->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // Right and bottom edges first, then left and top: a window too large keeps its top-left corner in view.
    QPoint pos = frame.topLeft();
    // QRect's right() is left + width - 1, hence the + 1. With an area from 0 to 1919, a 400 wide
    // frame at 1700 moves to 1520.
    pos.setX(std::max(area.left(), std::min(pos.x(), area.right() + 1 - frame.width())));
    pos.setY(std::max(area.top(), std::min(pos.y(), area.bottom() + 1 - frame.height())));
    if (pos != frame.topLeft())
        window->move(pos);
}

void InstallKeepOnScreen()
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    // Under a plain QCoreApplication the cast gives null and nothing is installed.
    if (!app || g_placement)
        return;
    g_placement = new CPlacementFilter(app);
    app->installEventFilter(g_placement);
}

// Every program and test that links the controls keeps its dialogs on screen from the start.
Q_COREAPP_STARTUP_FUNCTION(InstallKeepOnScreen)
