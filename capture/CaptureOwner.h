#pragma once
// What the capture window needs of the window that opened it: the speaker volume and mute it mirrors, the
// settings store its placement lives in, and being told when it is gone. The main window implements it, so
// the capture window never depends on the main window's code.
struct AppSettings;
class CProfileStore;
class QObject;
class QWidget;

class ICaptureOwner {
public:
    virtual ~ICaptureOwner() = default;
    // The object whose lifetime bounds the owner (the capture window stops calling it once it is destroyed).
    virtual QObject* CaptureOwnerObject() = 0;
    virtual AppSettings& Settings() = 0;
    virtual CProfileStore& Profile() = 0;
    virtual void SaveSettings() = 0;
    // The main window's volume position; false when it has no volume slider.
    virtual bool CaptureOwnerVolume(int& position) const = 0;
    // The capture window's slider moved: the main window's slider and the mixer follow when its slider is enabled.
    virtual void SetVolumeFromCaptureWindow(int position) = 0;
    virtual int MuteState() const = 0;
    // The capture window's Mute button: followed when the main window's Mute button is enabled.
    virtual void SetMuteFromCaptureWindowIfEnabled(int muted) = 0;
    // The capture window is closing; the owner forgets it if it is the one it holds.
    virtual void CaptureWindowClosed(QWidget* window) = 0;
};
