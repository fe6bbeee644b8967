#pragma once
// Dialogs stay on the screen they open on: one centred over a small owner near a screen's corner would
// otherwise reach past the screen's edge, title bar and buttons out of reach.
class QWidget;

// Moves the window (a top-level) so that its frame lies inside the available area of its screen: the
// screen under the frame's centre, else its owner's, else the primary one. A window larger than that area
// goes to its top-left corner, so its title bar stays reachable.
void KeepOnScreen(QWidget *window);

// Installs the application-wide placement (once; done at application start-up, also safe to call again):
// every dialog is kept on its screen as it is shown. A window that places itself while being shown calls
// KeepOnScreen after.
void InstallKeepOnScreen();
