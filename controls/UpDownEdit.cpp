/*
 * Joins a line edit and two arrow buttons into one number box in which the text leads: GetPos
 * parses it on demand and keeps the last good value in m_pos, while SetPos writes both. Arrow
 * clicks and the Up and Down keys, caught by an event filter on the edit, all end in Step.
 */
#include "controls/UpDownEdit.h"

#include <QKeyEvent>
#include <QToolButton>

#include <algorithm>

CUpDownEdit::CUpDownEdit(QWidget *parent) : QWidget(parent)
{
    m_edit = new QLineEdit(this);
    m_up = new QToolButton(this);
    m_down = new QToolButton(this);
    m_up->setArrowType(Qt::UpArrow);
    m_down->setArrowType(Qt::DownArrow);
    m_up->setAccessibleName(QStringLiteral("Up"));
    m_down->setAccessibleName(QStringLiteral("Down"));
    m_up->setAutoRepeat(true);
    m_down->setAutoRepeat(true);
    // Clicking an arrow leaves the focus, and with it the caret, in the box.
    m_up->setFocusPolicy(Qt::NoFocus);
    m_down->setFocusPolicy(Qt::NoFocus);
    setFocusProxy(m_edit);
    m_edit->installEventFilter(this);
    connect(m_up, &QToolButton::clicked, this, [this] { Step(1); });
    connect(m_down, &QToolButton::clicked, this, [this] { Step(-1); });
}

void CUpDownEdit::SetRange(int minimum, int maximum)
{
    m_min = minimum;
    m_max = maximum;
    // std::clamp needs its low bound first, so a range given high to low is put in order. The text
    // stays as it is; the next GetPos checks it against the new range.
    m_pos = std::clamp(m_pos, std::min(m_min, m_max), std::max(m_min, m_max));
}

void CUpDownEdit::SetPos(int value)
{
    m_pos = std::clamp(value, std::min(m_min, m_max), std::max(m_min, m_max));
    m_edit->setText(QString::number(m_pos));
}

bool CUpDownEdit::ParseWhole(const QString &text, long long *value)
{
    const QString t = text.trimmed();
    int i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) {
        negative = t[i] == '-';
        ++i;
    }
    // A lone sign or blank text is not a number.
    if (i >= t.size())
        return false;
    long long v = 0;
    for (; i < t.size(); ++i) {
        if (!t[i].isDigit() || t[i].digitValue() < 0)
            return false;
        // The cap of 2^40 keeps long digit strings from overflowing, yet lies beyond any int, so
        // they still fail the range check in GetPos.
        v = std::min<long long>(v * 10 + t[i].digitValue(), 1LL << 40);
    }
    *value = negative ? -v : v;
    return true;
}

int CUpDownEdit::GetPos(bool *error) const
{
    long long v = 0;
    // An empty box leaves v at 0, which must still pass the range check: with a range of 1 to 10
    // it is an error.
    bool ok = m_edit->text().isEmpty() || ParseWhole(m_edit->text(), &v);
    if (ok && (v < std::min(m_min, m_max) || v > std::max(m_min, m_max)))
        ok = false;
    if (error)
        *error = !ok;
    if (!ok)
        return m_pos;
    m_pos = int(v);
    return m_pos;
}

void CUpDownEdit::Step(int direction)
{
    if (!isEnabled() || direction == 0)
        return;
    const int from = GetPos();
    // Bad text steps from the last good position: "abc" typed over 7 goes up to 8. SetPos clamps
    // whatever the stepper returns.
    const int to = m_stepper ? m_stepper(from, direction) : from + (direction > 0 ? 1 : -1);
    SetPos(to);
    emit Stepped(m_pos);
}

void CUpDownEdit::FocusAndSelectAll()
{
    m_edit->setFocus(Qt::OtherFocusReason);
    m_edit->selectAll();
}

bool CUpDownEdit::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_edit && event->type() == QEvent::KeyPress) {
        const auto *k = static_cast<QKeyEvent *>(event);
        if (k->modifiers() == Qt::NoModifier && (k->key() == Qt::Key_Up || k->key() == Qt::Key_Down)) {
            Step(k->key() == Qt::Key_Up ? 1 : -1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CUpDownEdit::resizeEvent(QResizeEvent *)
{
    // The arrows sit at the box's right edge, inside the control's rectangle.
    const int h = height();
    const int arrows = std::max(10, h * 2 / 3);
    m_edit->setGeometry(0, 0, std::max(1, width() - arrows), h);
    m_up->setGeometry(width() - arrows, 0, arrows, h / 2);
    // The lower arrow takes the odd pixel: a height of 25 splits into 12 and 13.
    m_down->setGeometry(width() - arrows, h / 2, arrows, h - h / 2);
}
