/*
 * Sends a control's drawing to a pixmap made in the constructor; the destructor copies it to the
 * target painter, which must outlive this object.
 */
#include "controls/MyMemDC.h"

#include <QPaintDevice>

namespace {
QRect TargetRect(QPainter* target, const QRect& rect)
{
    if (!rect.isEmpty()) return rect;
    QPaintDevice* dev = target ? target->device() : nullptr;
    return dev ? QRect(0, 0, dev->width(), dev->height()) : QRect();
}
} // namespace

CMyMemDC::CMyMemDC(QPainter* target, const QRect& rect, const QColor& face)
    : m_buffer(TargetRect(target, rect).size().expandedTo(QSize(1, 1))), m_target(target),
      m_rect(TargetRect(target, rect))
{
    m_buffer.fill(face);
    begin(&m_buffer);
    // Callers draw in the target's coordinates.
    setWindow(m_rect.x(), m_rect.y(), m_buffer.width(), m_buffer.height());
    setViewport(0, 0, m_buffer.width(), m_buffer.height());
}

CMyMemDC::~CMyMemDC()
{
    // Painting must end while the pixmap still exists: members are destroyed before the QPainter
    // base.
    end();
    if (m_target) m_target->drawPixmap(m_rect.topLeft(), m_buffer);
}
