#include "controls/NoFlickerStatic.h"

#include <QPainter>

#include "controls/MyMemDC.h"

CNoFlickerStatic::CNoFlickerStatic(QWidget* parent, Qt::Alignment alignment) : QWidget(parent)
{
    // Centre and right follow the style; anything else is left-aligned.
    const Qt::Alignment h = alignment & Qt::AlignHorizontal_Mask;
    m_format = (h == Qt::AlignHCenter || h == Qt::AlignRight) ? h : Qt::AlignLeft;
    setAttribute(Qt::WA_OpaquePaintEvent, true);
}

void CNoFlickerStatic::SetText(const QString& text) { m_text = text; }

void CNoFlickerStatic::UpdateText(const QString& text)
{
    if (text != m_text) m_text = text;
    update();
}

void CNoFlickerStatic::paintEvent(QPaintEvent*)
{
    ++m_paints;
    QPainter screen(this);
    CMyMemDC dc(&screen, rect(), palette().color(QPalette::Button));
    dc.setPen(palette().color(QPalette::WindowText));
    dc.setFont(font());
    dc.drawText(rect(), int(m_format | Qt::AlignTop | Qt::TextSingleLine), m_text);
}
