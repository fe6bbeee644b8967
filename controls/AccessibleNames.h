#pragma once
// Names for screen readers. A control without text of its own (an icon button, a slider, an edit or list
// box) is read out by the name its tooltip shows, or else by the label that stands before it in its window.
// Every window is named as it is shown: an application-wide filter does it for each window and for each part
// of a window shown later (a property page), so no window has to remember to.
#include <QString>

class QWidget;

// Gives each unnamed control inside `root` (and `root` itself) a name: its tooltip, its buddy label's text,
// or the text of the label or captioned button before it among its siblings. Names already set are kept.
void NameUnnamedControls(QWidget *root);

// The text a label or button shows, without its mnemonic marks and trailing colon.
QString ShownTextForName(const QString &text);

// Installs the application-wide naming (once; done at application start-up, also safe to call again), and
// the accessible interfaces of the program's own windows: a video window's shown texts as its children, a
// plain widget made a dialog window as a dialog.
void InstallControlNaming();
