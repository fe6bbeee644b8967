/*
 * Shows one line of text drawn through an off-screen buffer, and offers the same text to screen
 * readers. Storing and repainting are separate steps: SetText keeps the text and tells active
 * assistive tools of a change, while UpdateText also schedules a paint.
 */
#include "controls/NoFlickerStatic.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>

#include "controls/MyMemDC.h"

namespace {

// A screen reader reads the value as a label's text: named by its label (or by the text when it has
// none), with the text as its value.
class CNoFlickerStaticAccessible : public QAccessibleWidget {
public:
    explicit CNoFlickerStaticAccessible(CNoFlickerStatic* w) : QAccessibleWidget(w, QAccessible::StaticText) {}
    QString text(QAccessible::Text t) const override
    {
        const QString shown = static_cast<CNoFlickerStatic*>(widget())->Text();
        if (t == QAccessible::Value) return shown;
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) return shown;
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* NoFlickerStaticAccessible(const QString& key, QObject* object)
{
    // Qt asks the installed factories by class name; a null result lets it go on to others.
    if (key == QLatin1String(CNoFlickerStatic::staticMetaObject.className()) && object)
        return new CNoFlickerStaticAccessible(static_cast<CNoFlickerStatic*>(object));
    return nullptr;
}

} // namespace

CNoFlickerStatic::CNoFlickerStatic(QWidget* parent, Qt::Alignment alignment) : QWidget(parent)
{
    // Centre and right follow the style; anything else is left-aligned.
    const Qt::Alignment h = alignment & Qt::AlignHorizontal_Mask;
    m_format = (h == Qt::AlignHCenter || h == Qt::AlignRight) ? h : Qt::AlignLeft;
    // Qt then skips erasing the background, which works only because paintEvent covers the whole
    // widget from the buffer.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    // A function static is initialised once, so the first widget installs the factory and later
    // ones do not add it again.
    static const bool accessible = (QAccessible::installFactory(NoFlickerStaticAccessible), true);
    (void)accessible;
}

void CNoFlickerStatic::SetText(const QString& text)
{
    if (text == m_text) return;
    m_text = text;
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent changed(this, m_text);
        QAccessible::updateAccessibility(&changed);
    }
}

void CNoFlickerStatic::UpdateText(const QString& text)
{
    SetText(text);
    update();
}

void CNoFlickerStatic::paintEvent(QPaintEvent*)
{
    ++m_paints;
    QPainter screen(this);
    // Declared after the screen painter so that it is destroyed first and copies its buffer while
    // that painter is still active.
    CMyMemDC dc(&screen, rect(), palette().color(QPalette::Button));
    dc.setPen(palette().color(QPalette::WindowText));
    dc.setFont(font());
    dc.drawText(rect(), int(m_format | Qt::AlignTop | Qt::TextSingleLine), m_text);
}
