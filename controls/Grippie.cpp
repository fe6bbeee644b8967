/*
 * Keeps a square size grip, as wide as a scroll bar, in its parent's corner; call Reposition after
 * the parent's size changes.
 */
#include "controls/Grippie.h"

#include <QStyle>

CGrippie::CGrippie(QWidget* parent) : QSizeGrip(parent), m_parent(parent)
{
    setCursor(Qt::SizeFDiagCursor);
}

bool CGrippie::Create()
{
    if (!m_parent) return false;
    const int w = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    const QRect client = m_parent->rect();
    // right() is left + width - 1, hence the + 1: width 300, grip 16 gives x = 284.
    setGeometry(client.right() + 1 - w, client.bottom() + 1 - w, w, w);
    show();
    return true;
}

void CGrippie::Reposition()
{
    if (!m_parent) return;
    const QRect client = m_parent->rect();
    move(client.right() + 1 - width(), client.bottom() + 1 - height());
    show();
}
