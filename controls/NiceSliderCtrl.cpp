/*
 * Turns clicks, drags and direct position requests into slider values, and reports them to an
 * enclosing window and through a signal. A left press opens a drag, moves follow it and the
 * release closes it, with two flags carrying that state between the handlers. Pointer mapping and
 * tick drawing both measure along the same channel rectangle, so a change to it shifts both.
 */
#include "controls/NiceSliderCtrl.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>
#include <algorithm>
#include <cmath>

CNiceSliderCtrl::CNiceSliderCtrl(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}

QRect CNiceSliderCtrl::ChannelRect() const
{
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    QRect groove = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
    const QRect handle = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
    // The thumb's centre runs between half a thumb from either end.
    if (orientation() == Qt::Horizontal) groove.adjust(handle.width() / 2, 0, -handle.width() / 2, 0);
    else groove.adjust(0, handle.height() / 2, 0, -handle.height() / 2);
    return groove;
}

bool CNiceSliderCtrl::SetPosFromPoint(QPoint pt)
{
    const QRect ch = ChannelRect();
    const bool vertical = orientation() == Qt::Vertical;
    const int lo = vertical ? ch.top() : ch.left();
    const int hi = vertical ? ch.bottom() + 1 : ch.right() + 1;
    const int coord = vertical ? pt.y() : pt.x();
    // A channel without length has no scale to map the point on, and would divide by zero below.
    if (hi <= lo) return false;
    const double f = double(coord - lo) / double(hi - lo);
    // Adding 0.5 before truncation rounds positions from 0 up to the nearest step: with a range of
    // 0 to 100 and a channel from 10 to 210, x = 60 gives f = 0.25, then 25.5, then 25. A point
    // beyond either end gives a value outside the range, which the clamp brings back.
    const int pos = int(std::trunc(minimum() + 0.5 + f * (maximum() - minimum())));
    const int clamped = std::clamp(pos, minimum(), maximum());
    if (clamped == value()) return false;
    setValue(clamped);
    return true;
}

bool CNiceSliderCtrl::MoveAsClicked(int position)
{
    const int clamped = std::clamp(position, minimum(), maximum());
    if (!isEnabled() || m_dragging || clamped == value()) return false;
    setValue(clamped);
    NotifyParent(TB_THUMBTRACK);
    NotifyParent(TB_THUMBPOSITION);
    NotifyParent(TB_ENDTRACK);
    return true;
}

void CNiceSliderCtrl::NotifyParent(int code)
{
    // The nearest enclosing window that takes messages is the one the notification is for.
    for (QWidget* p = parentWidget(); p; p = p->parentWidget()) {
        if (IsWindow(p)) {
            // The message carries the value as it is now, so a later move does not alter it: code
            // 5 at value 25 packs to 0x190005.
            PostMessage(p, WM_HSCROLL, MakeScrollWParam(code, value()), reinterpret_cast<LPARAM>(this));
            break;
        }
    }
    emit ScrollNotification(code, value());
}

void CNiceSliderCtrl::ClearTics()
{
    m_tics.clear();
    update();
}

void CNiceSliderCtrl::SetTic(int position)
{
    m_tics.push_back(position);
    update();
}

void CNiceSliderCtrl::paintEvent(QPaintEvent* e)
{
    QSlider::paintEvent(e);
    if (m_tics.empty() || maximum() <= minimum()) return;
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    const QRect ch = ChannelRect();
    for (int t : m_tics) {
        // The range check above keeps this divisor above zero. For a range of 0 to 200 and a
        // channel 100 wide starting at 10, a tick at 50 lands on x = 10 + int(25.5) = 35.
        const double f = double(t - minimum()) / double(maximum() - minimum());
        const int x = ch.left() + int(f * ch.width() + 0.5);
        p.drawLine(x, height() - 4, x, height() - 1);
    }
}

void CNiceSliderCtrl::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton) {
        QSlider::mousePressEvent(e);
        return;
    }
    m_dragging = true;
    // Cleared at each press, so that a click which moves nothing sends no notification at the
    // release.
    m_changed = false;
    setFocus();
    if (SetPosFromPoint(e->position().toPoint())) {
        m_changed = true;
        NotifyParent(TB_THUMBTRACK);
    }
    e->accept();
}

void CNiceSliderCtrl::mouseMoveEvent(QMouseEvent* e)
{
    if (!m_dragging) {
        QSlider::mouseMoveEvent(e);
        return;
    }
    if (SetPosFromPoint(e->position().toPoint())) {
        m_changed = true;
        NotifyParent(TB_THUMBTRACK);
    }
    e->accept();
}

void CNiceSliderCtrl::mouseReleaseEvent(QMouseEvent* e)
{
    if (!m_dragging) {
        QSlider::mouseReleaseEvent(e);
        return;
    }
    m_dragging = false;
    if (SetPosFromPoint(e->position().toPoint())) {
        NotifyParent(TB_ENDTRACK);
        m_changed = true;
    }
    if (m_changed) {
        NotifyParent(TB_THUMBPOSITION);
        NotifyParent(TB_ENDTRACK);
        m_changed = false;
    }
    e->accept();
}
