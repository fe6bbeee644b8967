// The transport side of the main window that needs no player graph: timers, File>Close, the scroll
// messages, and the speaker volume and mute controls.
#include <QSignalBlocker>
#include <QSlider>

#include <algorithm>
#include <climits>

#include "app/FilePickers.h"
#include "app/VOKTDlg.h"
#include "app/VRWindow.h"
#include "controls/HoverButton.h"
#include "controls/NiceSliderCtrl.h"

namespace {
int SliderValue(uint32_t v) { return int(std::min<uint32_t>(v, uint32_t(INT_MAX))); }
} // namespace

LRESULT CVOKTDlg::OnPlayerMessage(UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_HSCROLL:
        OnHScroll(int(wParam & 0xFFFF), int(wParam >> 16), reinterpret_cast<QObject*>(lParam));
        return 0;
    case MM_MIXM_CONTROL_CHANGE: return OnMixerControlChange(HMIXER(wParam), uint32_t(lParam));
    default: return 0;
    }
}

void CVOKTDlg::OnTimer(UINT id)
{
    switch (id) {
    case IDT_OPENSETTLE: StopOpenSettleTimer(); break; // one shot after an open
    default: break;                                    // the position ticks move the slider of a player graph
    }
}

void CVOKTDlg::CloseFile()
{
    ResetPlayerControls();
    SetNoFileMenuState();
    ReleasePlayerGraphs();
    m_DVFile.Close();
    m_graphKind = GraphKindNone;
    m_fileType = DVFT_NONE;
    m_streamCode = 0;
    m_locationFlag = m_fixedLocationFlag = false;
    m_videoWidth = m_videoHeight = 0;
    CurrentReelName.clear();
}

void CVOKTDlg::OnHScroll(int, int, QObject* scrollBar)
{
    // Only the position slider posts; it drives a player graph, and without one its moves change
    // nothing but the slider.
    if (scrollBar != m_positionSlider) return;
}

// ---- speaker volume and mute

void CVOKTDlg::InitMixerControls()
{
    m_volumeMin = m_volumeMax = 0;
    m_mixer = std::make_unique<CSpeakerMixer>(CreateMixerBackend());
    m_mixerOpen = m_mixer->MixerOpenSpeakers(this);
    {
        const QSignalBlocker block(m_volumeSlider);
        m_volumeSlider->setRange(0, 0);
    }
    m_volumeSlider->setEnabled(false);
    m_buttons[BtnMute]->setEnabled(false);
    if (m_mixerOpen) {
        uint32_t lo = 0, hi = 0;
        if (m_mixer->MixerGetVolumeControl(lo, hi)) {
            m_volumeMin = SliderValue(lo);
            m_volumeMax = SliderValue(hi);
            const QSignalBlocker block(m_volumeSlider);
            m_volumeSlider->setRange(m_volumeMin, m_volumeMax);
            uint32_t v = 0;
            if (m_mixer->MixerGetVolume(v)) m_volumeSlider->setValue(SliderValue(v));
            m_volumeSlider->setEnabled(true);
        }
        if (m_mixer->MixerGetMuteControl()) {
            uint32_t v = 0;
            if (m_mixer->MixerGetMute(v)) m_muteState = v ? 1 : 0;
            m_buttons[BtnMute]->SetAlternateState(m_muteState != 0);
            m_buttons[BtnMute]->setEnabled(true);
        }
    }
    connect(m_volumeSlider, &QSlider::valueChanged, this, &CVOKTDlg::OnVolumeSliderChanged, Qt::UniqueConnection);
    connect(m_buttons[BtnMute], &QAbstractButton::clicked, this, &CVOKTDlg::OnMuteButton, Qt::UniqueConnection);
}

void CVOKTDlg::OnVolumeSliderChanged()
{
    if (!m_mixer || !m_mixer->Handle()) return;
    m_mixer->MixerSetVolume(uint32_t(std::max(0, m_volumeSlider->value())));
}

void CVOKTDlg::OnMuteButton()
{
    if (!m_mixer || !m_mixer->Handle()) return;
    m_muteState = m_muteState ? 0 : 1;
    m_mixer->MixerSetMute(uint32_t(m_muteState));
    if ((m_muteState != 0) != m_buttons[BtnMute]->AlternateState()) m_buttons[BtnMute]->SetAlternateState(m_muteState);
}

LRESULT CVOKTDlg::OnMixerControlChange(HMIXER mixer, uint32_t controlId)
{
    if (!m_mixer || !mixer || mixer != m_mixer->Handle() || controlId == 0) return 0;
    uint32_t v = 0;
    if (controlId == m_mixer->VolumeControlId()) {
        if (m_mixer->MixerGetVolume(v)) {
            const QSignalBlocker block(m_volumeSlider); // the change came from the mixer: not written back
            m_volumeSlider->setValue(SliderValue(v));
        }
    } else if (controlId == m_mixer->MuteControlId()) {
        if (m_mixer->MixerGetMute(v)) {
            m_muteState = v ? 1 : 0;
            if ((m_muteState != 0) != m_buttons[BtnMute]->AlternateState())
                m_buttons[BtnMute]->SetAlternateState(m_muteState);
        }
    }
    return 0;
}
