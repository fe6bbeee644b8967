/*
 * Steps a floating-point number held as text in a separate edit box. The box is the only store of
 * the value: each arrow click parses its text, adds the delta, limits or wraps the result and
 * writes it back as formatted text. An integer position is kept alongside, scaled to the step
 * count, so the range must be set before that position means anything.
 */
#include "controls/NumSpinCtrl.h"

#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>

CNumSpinCtrl::CNumSpinCtrl(QWidget* parent) : QWidget(parent)
{
    const lconv* lc = localeconv();
    // snprintf writes the C locale's decimal point, so the trimming of zeros must look for the
    // same character.
    if (lc && lc->decimal_point && lc->decimal_point[0]) m_decimalPoint = lc->decimal_point[0];
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    m_up = new QToolButton(this);
    m_up->setArrowType(Qt::UpArrow);
    m_down = new QToolButton(this);
    m_down->setArrowType(Qt::DownArrow);
    m_up->setAccessibleName(QStringLiteral("Up"));
    m_down->setAccessibleName(QStringLiteral("Down"));
    m_up->setAutoRepeat(true);
    m_down->setAutoRepeat(true);
    box->addWidget(m_up);
    box->addWidget(m_down);
    connect(m_up, &QToolButton::clicked, this, [this] { OnDeltaPos(1); });
    connect(m_down, &QToolButton::clicked, this, [this] { OnDeltaPos(-1); });
    UpdateRange();
}

void CNumSpinCtrl::SetBuddy(QLineEdit* buddy) { m_buddy = buddy; }

void CNumSpinCtrl::SetRangeAndDelta(double minimum, double maximum, double delta)
{
    m_min = minimum;
    m_max = maximum;
    m_delta = delta;
    if (m_delta != 0.0) UpdateRange();
}

void CNumSpinCtrl::UpdateRange()
{
    if (m_delta == 0.0) return;
    const double steps = std::fabs((m_max - m_min) / m_delta);
    // The cap is applied before the cast, so a tiny delta cannot overflow the int.
    m_steps = int(std::min(steps, 32767.0));
    SetIntPos(GetPos());
}

void CNumSpinCtrl::SetIntPos(double value)
{
    if (m_min == m_max) return;
    // Values outside the range stick to its ends; others scale linearly and round. With 0 to 100
    // in 50 steps, 25 gives int(12.5 + 0.5) = 13.
    if (value < m_min) m_intPos = 0;
    else if (value > m_max) m_intPos = m_steps;
    else m_intPos = int((value - m_min) / (m_max - m_min) * m_steps + 0.5);
}

double CNumSpinCtrl::GetPos() const
{
    if (!m_buddy) return 0.0;
    const std::wstring text = m_buddy->text().toStdWString();
    const wchar_t* begin = text.c_str();
    wchar_t* end = nullptr;
    const double v = std::wcstod(begin, &end);
    // The whole text has to parse, so an empty box and "12abc" both count as 0.0.
    if (end == begin || *end != L'\0') return 0.0;
    if (v < m_min || v > m_max) return 0.0;
    return v;
}

void CNumSpinCtrl::SetPos(double value)
{
    if (!m_buddy) return;
    QString text;
    if (!m_format.isEmpty()) {
        char buf[128];
        std::snprintf(buf, sizeof buf, m_format.toLatin1().constData(), value);
        text = QString::fromLatin1(buf);
    } else {
        text = FormatValue(value);
    }
    m_buddy->setText(text);
}

QString CNumSpinCtrl::FormatValue(double value) const
{
    char buf[512];
    if (m_decimals < 0) {
        std::snprintf(buf, sizeof buf, "%g", value);
        return QString::fromLatin1(buf);
    }
    // A trial run lets %g choose the notation, and the final format follows it: with 3 decimals,
    // 0.00001 gives "1e-05" here and so "%.3e" below.
    std::snprintf(buf, sizeof buf, "%g", value);
    const bool exponent = std::strchr(buf, 'e') != nullptr;
    char fmt[32];
    std::snprintf(fmt, sizeof fmt, exponent ? "%%.%de" : "%%.%df", m_decimals);
    std::snprintf(buf, sizeof buf, fmt, value);
    std::string text(buf);
    if (!m_trimZeros) return QString::fromStdString(text);

    auto trim = [this](std::string& s) {
        // Without a decimal point the zeros are significant: "100" stays, while "2.500" becomes
        // "2.5" and "3.000" becomes "3".
        if (s.find(m_decimalPoint) == std::string::npos) return;
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == m_decimalPoint) s.pop_back();
    };
    if (exponent) {
        // The exponent is set aside first, or trimming "1.000e+10" would eat its last zero and
        // change the value.
        const size_t e = text.find('e');
        std::string mantissa = text.substr(0, e), rest = text.substr(e);
        trim(mantissa);
        text = mantissa + rest;
    } else {
        trim(text);
    }
    return QString::fromStdString(text);
}

void CNumSpinCtrl::OnDeltaPos(int delta)
{
    double v = GetPos() + delta * m_delta;
    // The slack is a billionth of the larger value, and at least 1e-9, so a rounding error at a
    // limit, such as 1.0000000000000002 against 1, does not trigger a wrap to the other end.
    auto tolerance = [](double v, double limit) { return std::max(std::fabs(std::max(v, limit) * 1e-9), 1e-9); };
    if (delta < 0) {
        if (m_min - v > tolerance(v, m_min)) v = m_wrap ? m_max : m_min;
        else v = std::min(v, m_max);
    } else {
        // An unreadable text counts as 0, which may lie below the range: with 5 to 10 and a delta
        // of 1, a step up gives 1 and is raised to 5.
        if (v - m_max > tolerance(v, m_max)) v = m_wrap ? m_min : m_max;
        else v = std::max(v, m_min);
    }
    SetPos(v);
    SetIntPos(v);
}
