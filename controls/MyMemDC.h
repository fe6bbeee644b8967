#pragma once
// An off-screen surface that collects drawing and copies it to the real target when it goes away,
// so a control repaints in one copy without flicker.
#include <QPainter>
#include <QPixmap>
#include <QRect>

class CMyMemDC : public QPainter {
public:
    // Draws into a buffer over `rect` (in the target's coordinates; the whole device when empty),
    // first filled with the button-face colour.
    CMyMemDC(QPainter* target, const QRect& rect, const QColor& face);
    ~CMyMemDC();
    CMyMemDC(const CMyMemDC&) = delete;
    CMyMemDC& operator=(const CMyMemDC&) = delete;

    QRect Rect() const { return m_rect; }

private:
    QPixmap m_buffer;
    QPainter* m_target;
    QRect m_rect;
};
