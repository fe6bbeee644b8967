/*
 * Passes paint events to the repaint callback while a graph holder is attached, and fills the
 * window with black otherwise.
 */
#include "controls/VRWindow.h"

#include <QPainter>

CVRWindow::CVRWindow(QWidget* parent) : QWidget(parent)
{
    // The renderer owns the picture: never let Qt erase it.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    setAutoFillBackground(false);
}

void CVRWindow::SetGraphHolder(CGraphHolder* holder, std::function<void(CVRWindow*)> repaint)
{
    m_holder = holder;
    // Detaching drops the callback too, along with anything it captured.
    m_repaint = holder ? std::move(repaint) : std::function<void(CVRWindow*)>();
    update();
}

void CVRWindow::RepaintVideo()
{
    if (m_holder && m_repaint) m_repaint(this);
}

QStringList CVRWindow::ShownTexts() const
{
    QStringList shown;
    // Texts are fetched afresh on each call; blank ones are left out.
    if (m_texts)
        for (const QString& t : m_texts())
            if (!t.trimmed().isEmpty()) shown << t.trimmed();
    return shown;
}

void CVRWindow::paintEvent(QPaintEvent*)
{
    if (m_holder) {
        RepaintVideo();
        return;
    }
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
}
