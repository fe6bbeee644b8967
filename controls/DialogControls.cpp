/*
 * Lays controls out in one shared font: Begin picks it, Place converts each later rectangle with
 * it, and Item gives null for an id that was never placed.
 */
#include "controls/DialogControls.h"

#include <QLabel>
#include <QPushButton>

#include "controls/DialogUnits.h"

void CDialogControls::Begin(QSize units)
{
    m_font = DialogTemplateFont();
    m_window->setFont(m_font);
    m_window->resize(DialogUnitsToPixels(units, m_font));
}

void CDialogControls::Place(int id, QWidget *w, const QRect &units)
{
    w->setObjectName(QString::number(id));
    w->setGeometry(DialogUnitsToPixels(units, m_font));
    // A repeated id replaces the earlier entry here, though the earlier widget stays in the
    // window.
    m_items[id] = w;
}

QLabel *CDialogControls::Label(int id, const QString &text, const QRect &units)
{
    return Keep(id, new QLabel(text, m_window), units);
}

QPushButton *CDialogControls::Button(int id, const QString &text, const QRect &units)
{
    auto *b = new QPushButton(text, m_window);
    b->setAutoDefault(false);
    b->setDefault(false);
    return Keep(id, b, units);
}

QWidget *CDialogControls::Item(int id) const
{
    const auto it = m_items.find(id);
    return it == m_items.end() ? nullptr : it->second;
}
