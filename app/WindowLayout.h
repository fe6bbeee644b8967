#pragma once
// The geometry of the main window, computed apart from the widgets so it can be checked for any screen.
#include <QRect>
#include <QSize>
#include <array>

// Inputs of the fit of the main window to a video picture.
struct FitRequest {
    int width = 0, height = 0;  // picture size
    bool exact = true;          // false: a forced display aspect ratio derives the width from the height
    bool forceAspect = false;
    int aspectMode = 2;         // 1 = 4:3, 2 = 16:9
    int buttonHeight = 0;
    int sliderHeight = 0;
    int nonClientWidth = 0, nonClientHeight = 0;
    int metaPanelWidth = 700, metaPanelHeight = 100;
    int nativeVideoWidth = 0, nativeVideoHeight = 0;
    QPoint windowPos;           // current top-left of the window
    QSize screen;
};

struct FitResult {
    QRect window;               // outer rectangle of the window
    QSize picture;              // the picture area it leaves
    bool reduced = false;       // the screen forced a smaller window
};

// Metadata panel height for a client width.
int MetaPanelHeightFor(int clientWidth, int metaPanelWidth, int metaPanelHeight);

FitResult ComputeFitWindowToVideo(const FitRequest& r);

// The eight player buttons in control order 1004..1011.
enum PlayerButton { BtnPlay, BtnPause, BtnStop, BtnForward, BtnBackward, BtnNextScene, BtnPrevScene, BtnMute, kButtonCount };

struct ControlLayout {
    std::array<QRect, kButtonCount> buttons;
    QRect positionSlider, volumeSlider, metaWindow, videoWindow, controlArea;
    int separator1X = 0, separator2X = 0, separatorTop = 0, separatorHeight = 0;
};

// Places every control for a client area of clientSize; button b x c, slider height, volume slider size.
ControlLayout ComputeControlLayout(QSize clientSize, QSize buttonSize, int sliderHeight, QSize volumeSize,
                                   int metaPanelWidth, int metaPanelHeight);

// Top-left that centres a window of the given size on a screen, kept inside the usable area.
QPoint CenteredOnScreen(QSize window, QSize screen, QSize usable);
