#pragma once
// The controls of a window laid out as a dialog template lays them out: each placed in dialog units of the
// template font, named by its control id (its object name) and found again by that id.
#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>
#include <map>

class QLabel;
class QPushButton;
class QWidget;

class CDialogControls
{
public:
    explicit CDialogControls(QWidget *window) : m_window(window) {}

    // Gives the window the template font and its client size in dialog units; before any control is made.
    void Begin(QSize units);
    // Places a control made by the caller, in dialog units, and files it under its id.
    template <class W> W *Keep(int id, W *w, const QRect &units)
    {
        Place(id, w, units);
        return w;
    }
    QLabel *Label(int id, const QString &text, const QRect &units);
    // Enter presses no button in these windows: none is ever the default. Read out by its text, as it changes
    // ("Capture" becomes "Stop Capture"): no fixed name is given.
    QPushButton *Button(int id, const QString &text, const QRect &units);

    QWidget *Item(int id) const;
    const std::map<int, QWidget *> &All() const { return m_items; }

private:
    void Place(int id, QWidget *w, const QRect &units);

    QWidget *m_window;
    QFont m_font;
    std::map<int, QWidget *> m_items;
};
