// File > Capture DV: the one capture window, and the mixer mirror between it and the main window.
#include <QSignalBlocker>
#include <QSlider>
#include <algorithm>

#include "app/VOKTDlg.h"
#include "capture/CaptureDialog.h"
#include "controls/HoverButton.h"

// Opens one capture window at a time, raising the one already there, and keeps volume and mute
// alike in both windows. The capture window's changes arrive through the FromCaptureWindow
// methods, which update this window's controls and then set the mixer. Changes made here go out
// through the Mirror methods, which do nothing without a capture window.
void CVOKTDlg::OnCaptureDV()
{
    if (QWidget* open = m_pCaptureWnd) {
        open->show();
        open->raise();
        open->activateWindow();
        return;
    }
    auto* capture = new CCaptureDialog(this);
    m_pCaptureWnd = capture;
    capture->SetAppSettings(&m_Settings);
    capture->SetVolumeRange(m_volumeMin, m_volumeMax);
    if (!capture->Create()) {
        m_pCaptureWnd = nullptr;
        delete capture;
    }
}

void CVOKTDlg::SetMuteFromCaptureWindow(int muted)
{
    m_muteState = muted ? 1 : 0;
    // The button is switched only when its state differs; the mixer is set either way.
    if ((m_muteState != 0) != m_buttons[BtnMute]->AlternateState()) m_buttons[BtnMute]->SetAlternateState(m_muteState);
    if (m_mixer) m_mixer->MixerSetMute(uint32_t(m_muteState));
}

bool CVOKTDlg::CaptureOwnerVolume(int& position) const
{
    if (!m_volumeSlider) return false;
    position = m_volumeSlider->value();
    return true;
}

void CVOKTDlg::SetVolumeFromCaptureWindow(int position)
{
    if (!m_volumeSlider || !m_volumeSlider->isEnabled()) return;
    {
        // The slider's change signal is held back because the mixer is set directly below.
        const QSignalBlocker block(m_volumeSlider);
        m_volumeSlider->setValue(position);
    }
    // A negative position would wrap to a huge unsigned value, so -1 goes out as 0.
    if (m_mixer) m_mixer->MixerSetVolume(uint32_t(std::max(0, position)));
}

void CVOKTDlg::SetMuteFromCaptureWindowIfEnabled(int muted)
{
    if (m_buttons[BtnMute] && m_buttons[BtnMute]->isEnabled()) SetMuteFromCaptureWindow(muted);
}

void CVOKTDlg::CaptureWindowClosed(QWidget* window)
{
    // Compared first, so a late notice from an earlier window cannot drop the current one.
    if (m_pCaptureWnd == window) m_pCaptureWnd = nullptr;
}

void CVOKTDlg::MirrorVolumeToCaptureWindow()
{
    auto* capture = qobject_cast<CCaptureDialog*>(m_pCaptureWnd.data());
    if (!capture || !capture->VolumeSlider()) return;
    const QSignalBlocker block(capture->VolumeSlider()); // not written back to the mixer
    capture->VolumeSlider()->setValue(m_volumeSlider->value());
}

void CVOKTDlg::MirrorMuteToCaptureWindow()
{
    if (auto* capture = qobject_cast<CCaptureDialog*>(m_pCaptureWnd.data())) capture->SetMuteState(m_muteState);
}
