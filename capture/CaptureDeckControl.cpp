// The capture window's status and deck: the timers that keep the device, tape, timecode, buffer and disk
// fields current, the capture graph's status messages, the nine deck buttons and their keys, the
// latched display of the deck's transport mode, "Slave to camera", and the two rules that end a
// capture from here (no frames for a while, a nearly full disk).
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "capture/CaptureDialog.h"
#include "controls/PaintPump.h"
#include "capture/CaptureEngine.h"
#include "controls/HoverButton.h"
#include "controls/NoFlickerStatic.h"
#include "foundation/Timecode.h"
#include "platform/capture/CaptureInterfaces.h"

namespace {
// The same limit as kMinCaptureMb in CaptureDialog.cpp. With this one higher, a capture could
// start and be ended by the next disk tick.
constexpr uint64_t kStopCaptureBelowMb = 20;
constexpr uint64_t kMbPerHour = 11250; // DV at 3.6 MB a second
// The two frame-step buttons are left out because ShowTransportState alone enables them, and only
// while the deck is paused.
constexpr int kSevenDeckButtons[] = {CCaptureDialog::IDC_PLAY,        CCaptureDialog::IDC_DECKPAUSE,
                                     CCaptureDialog::IDC_STOP,        CCaptureDialog::IDC_REWIND,
                                     CCaptureDialog::IDC_FASTFORWARD, CCaptureDialog::IDC_PLAYREVERSE,
                                     CCaptureDialog::IDC_PLAYFORWARD};
} // namespace

// Folds the device's mode codes into the few states the buttons can show. Codes outside the cases
// and ranges end in GroupStopped: 0 does, and so do 5103 and 5115, which lie in the gaps between
// the ranges.
CCaptureDialog::TransportGroup CCaptureDialog::GroupOfMode(long mode)
{
    switch (mode) {
    case 4296: return GroupPlay;
    case 4298: case 4304: case 4905: case 5121: return GroupPause;
    case 4300: case 5033: return GroupWind;
    case 4301: case 5034: return GroupRewind;
    case 5029: case 5030: case 5122: case 5123: return GroupForwardPlay;
    case 5031: case 5032: case 5035: case 5124: case 5125: return GroupReversePlay;
    default: break;
    }
    if ((mode >= 5097 && mode <= 5102) || (mode >= 5104 && mode <= 5108)) return GroupForwardPlay;
    if ((mode >= 5109 && mode <= 5114) || (mode >= 5116 && mode <= 5120)) return GroupReversePlay;
    return GroupStopped;
}

// ---- deck buttons

void CCaptureDialog::BeginTransportPending()
{
    // For the 7 seconds of this one-shot timer OnTransportMode only records modes. A deck still
    // reporting its old mode therefore cannot undo the button just latched or end a capture that
    // has just started it.
    m_transportPending = true;
    StartTimer(kTimerPending);
}

// Shared path of the nine buttons. The capture is stopped before the graph is asked for anything,
// so it ends even if the deck then refuses the command. A refused command leaves the display and
// the pending timer alone.
void CCaptureDialog::DeckCommand(long mode, bool stopsCapture, int group, bool frameStep)
{
    if (!m_engine) return;
    if (stopsCapture && m_capturing) {
        m_engine->StopCapture();
        StopTimer(kTimerNoFrames);
    }
    if (!m_engine->Graph()) return;
    bool busy = false;
    if (!m_engine->Graph()->TransportCommand(mode, &busy)) return;
    // The new state is latched at once, ahead of the deck's own report. A frame step keeps the
    // current latch, so the group passed with it is not used.
    if (!frameStep) ShowTransportState(TransportGroup(group));
    BeginTransportPending();
    if (!frameStep) PumpPaintMessages();
}

void CCaptureDialog::OnDeckPlay() { DeckCommand(ED_MODE_PLAY, false, GroupPlay, false); }
void CCaptureDialog::OnDeckPause() { DeckCommand(ED_MODE_FREEZE, true, GroupPause, false); }
void CCaptureDialog::OnDeckStop() { DeckCommand(ED_MODE_STOP, true, GroupStopped, false); }
void CCaptureDialog::OnDeckRewind() { DeckCommand(ED_MODE_REW, true, GroupRewind, false); }
void CCaptureDialog::OnDeckFastForward() { DeckCommand(ED_MODE_FF, true, GroupWind, false); }
void CCaptureDialog::OnDeckPlayReverse() { DeckCommand(ED_MODE_PLAY_FASTEST_REV, true, GroupReversePlay, false); }
void CCaptureDialog::OnDeckPlayForward() { DeckCommand(ED_MODE_PLAY_FASTEST_FWD, true, GroupForwardPlay, false); }
void CCaptureDialog::OnDeckFrameBack() { DeckCommand(ED_MODE_STEP_REV, true, GroupStopped, true); }
void CCaptureDialog::OnDeckFrameForward() { DeckCommand(ED_MODE_STEP_FWD, true, GroupStopped, true); }

// Called from the dialog's eventFilter. True means the key is consumed, and that holds for a
// disabled button too, so Space or an arrow does not go on to the focused control.
bool CCaptureDialog::PreTranslateMessage(QKeyEvent* key)
{
    if (key->type() != QEvent::KeyPress) return false;
    auto enabled = [&](int id) { return m_engine && DeckButton(id)->isEnabled(); };
    switch (key->key()) {
    case Qt::Key_Space:
        // Space toggles on the latched display, not on the deck's reported mode: with Play down it
        // pauses, otherwise it plays.
        if (enabled(IDC_PLAY)) DeckButton(IDC_PLAY)->DownState() ? OnDeckPause() : OnDeckPlay();
        return true;
    case Qt::Key_Left:
        if (enabled(IDC_FRAMEBACK)) OnDeckFrameBack();
        return true;
    case Qt::Key_Right:
        if (enabled(IDC_FRAMEFORWARD)) OnDeckFrameForward();
        return true;
    case Qt::Key_F:
        if (enabled(IDC_FASTFORWARD)) OnDeckFastForward();
        return true;
    case Qt::Key_R:
        if (enabled(IDC_REWIND)) OnDeckRewind();
        return true;
    case Qt::Key_S:
    case Qt::Key_Period:
        if (enabled(IDC_STOP)) OnDeckStop();
        return true;
    default: return false;
    }
}

void CCaptureDialog::DisableTransportButtons()
{
    for (auto& [id, b] : m_deckButtons) b->setEnabled(false);
}

void CCaptureDialog::EnableTransportButtons(bool force)
{
    // m_isVcr is only set by the device timer, so straight after a graph is built it may be out of
    // date. A caller that has asked the device itself passes force.
    if (!m_isVcr && !force) return;
    for (int id : kSevenDeckButtons) DeckButton(id)->setEnabled(true);
}

// Makes the deck usable as soon as a graph is built, without waiting for the first device tick. It
// asks the graph for the type and the tape instead of relying on m_isVcr.
void CCaptureDialog::EnableTransportForDeck()
{
    if (!HasGraph()) return;
    long type = 0;
    if (FAILED(m_engine->Graph()->GetDeviceType(&type)) || type != ED_DEVTYPE_VCR) return;
    const HRESULT hr = m_engine->Graph()->GetTapeFormat(nullptr, nullptr);
    // S_FALSE means no tape but passes SUCCEEDED, so it has to be ruled out by name.
    if (SUCCEEDED(hr) && hr != S_FALSE) EnableTransportButtons(true);
}

void CCaptureDialog::ShowTransportState(TransportGroup group)
{
    if (!m_isVcr) return;
    int latched = 0;
    switch (group) {
    case GroupPlay: latched = IDC_PLAY; break;
    case GroupPause: latched = IDC_DECKPAUSE; break;
    case GroupWind: latched = IDC_FASTFORWARD; break;
    case GroupRewind: latched = IDC_REWIND; break;
    case GroupForwardPlay: latched = IDC_PLAYFORWARD; break;
    case GroupReversePlay: latched = IDC_PLAYREVERSE; break;
    case GroupStopped: break;
    }
    // Exactly one state is shown: each button is set again on every call, which releases the one
    // latched before.
    for (auto& [id, b] : m_deckButtons) b->SetDownState(id == latched);
    DeckButton(IDC_FRAMEBACK)->setEnabled(group == GroupPause);
    DeckButton(IDC_FRAMEFORWARD)->setEnabled(group == GroupPause);
    if (group == GroupWind || group == GroupRewind || group == GroupStopped) {
        SetValue(m_dateTimeValue, QString());
        // -2 differs from the -1 that stands for no recording time. Without this reset, a tape
        // restarted at the same second would be dropped as a duplicate by OnRecDateTime and the
        // cleared field would stay blank.
        m_lastRecTime = WPARAM(-2);
    }
}

// ---- the deck's mode

void CCaptureDialog::OnTransportMode(long mode)
{
    m_prevMode = m_mode;
    m_mode = mode;
    if (m_transportPending) return;
    ShowTransportState(GroupOfMode(mode));
    bool slaveDone = false;
    if (m_settings->CapSlaveCam && !m_ignoreFirstSlave) {
        // Only the change into record acts, so a camera that goes on recording does not restart a
        // capture the user has stopped. If a capture is running but paused, the change resumes it.
        if (mode == ED_MODE_RECORD && mode != m_prevMode) {
            if (!m_capturing) OnCapture();
            else if (m_paused) OnPause();
            slaveDone = true;
        } else if (mode == ED_MODE_RECORD_FREEZE) {
            if (m_capturing && !m_paused) OnPause();
            slaveDone = true;
        }
    }
    // A running capture ends when the tape leaves play or record, for example on a rewind pressed
    // at the deck itself. Mode 0 is let through. OnCapture is a toggle, so the m_capturing test is
    // what makes this call a stop.
    if (!slaveDone && m_capturing && mode != 0 && mode != ED_MODE_PLAY && mode != ED_MODE_RECORD &&
        mode != ED_MODE_RECORD_STROBE && mode != ED_MODE_RECORD_FREEZE)
        OnCapture();
    m_ignoreFirstSlave = false;
}

// ---- status messages

void CCaptureDialog::SetValue(CNoFlickerStatic* field, const QString& text)
{
    field->UpdateText(text);
    // Named by its caption, the value is the description a screen reader reads beside the name.
    if (field->accessibleDescription() != text) field->setAccessibleDescription(text);
}

void CCaptureDialog::OnRecDateTime(WPARAM time, LPARAM date)
{
    // Only the time is compared; a new date with an unchanged time is not shown until the time
    // moves.
    if (time == m_lastRecTime) return;
    m_lastRecTime = time;
    if (time == WPARAM(-1)) {
        SetValue(m_dateTimeValue, QString());
        return;
    }
    // Both values hold one plain binary number per byte: time 0x0E1E05 is 14:30:05, and the date
    // is packed as year, month, day in the same way.
    const long hours = long(time >> 16 & 0xFF), minutes = long(time >> 8 & 0xFF), seconds = long(time & 0xFF);
    const long yy = long(date >> 16 & 0xFF), month = long(date >> 8 & 0xFF), day = long(date & 0xFF);
    // Two-digit years are split at CentThresh. With a threshold of 80, 5 becomes 2005 and 95
    // becomes 1995.
    const long year = yy + (yy < m_settings->CentThresh ? 2000 : 1900);
    QString text;
    if (m_settings->DateFormat == 2) text = QString::asprintf("%02ld/%02ld/%04ld", month, day, year);
    else if (m_settings->DateFormat == 3) text = QString::asprintf("%04ld-%02ld-%02ld", year, month, day);
    else text = QString::asprintf("%02ld/%02ld/%04ld", day, month, year);
    text += QString::asprintf("  %02ld:%02ld:%02ld", hours, minutes, seconds);
    SetValue(m_dateTimeValue, text);
}

// 3725 seconds give 01:02:05. Two digits are a minimum, so 360000 seconds show as 100:00:00.
void CCaptureDialog::OnDuration(uint64_t seconds)
{
    SetValue(m_durationValue,
             QString::asprintf("%02llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                               static_cast<unsigned long long>(seconds / 60 % 60),
                               static_cast<unsigned long long>(seconds % 60)));
}

void CCaptureDialog::OnFrames(uint64_t dropped)
{
    SetValue(m_droppedValue, QString::number(dropped));
}

// ---- timers

void CCaptureDialog::OnTimer(int id)
{
    switch (id) {
    case kTimerBuffer:
        if (m_engine && m_engine->GraphsRunning())
            m_buffer->setValue(m_engine->Queue() ? int(m_engine->Queue()->GetFilledCount()) : 0);
        break;
    case kTimerNoFrames: OnTimerNoFrames(); break;
    case kTimerDevice: OnTimerDevice(); break;
    case kTimerDisk: OnTimerDisk(); break;
    case kTimerTimecode: OnTimerTimecode(); break;
    case kTimerPending:
        // Stopping the timer also clears m_transportPending. It must come first, or
        // OnTransportMode would return early and the deck's real mode would not be shown.
        StopTimer(kTimerPending);
        if (m_engine && m_engine->GraphsRunning() && m_engine->Graph()) OnTransportMode(m_engine->Graph()->TransportMode());
        break;
    default: break;
    }
}

// Runs once a second and counts the ticks in which the valid-frame count stood still. With CapSNF
// at 5, the fifth such tick in a row ends the capture, and one new frame starts the count again.
void CCaptureDialog::OnTimerNoFrames()
{
    if (m_settings->CapSTrig != 2 || !m_engine || !m_engine->GraphsRunning()) return;
    const int64_t n = m_engine->Graph() ? m_engine->Graph()->ValidFramesReceived() : 0;
    if (n != m_watchFrames) {
        m_watchFrames = n;
        m_watchSeconds = 0;
        return;
    }
    if (++m_watchSeconds < m_settings->CapSNF) return;
    // A stop rule of the capture: outside one the deck is left alone (no stop on every tick).
    if (!m_capturing) return;
    // This leaves m_capturing to the later stop messages, but it also stops this timer, so the
    // rule does not fire again while the capture winds down.
    StopCaptureIfRunning();
    if (!m_isVcr) return;
    bool busy = false;
    if (m_engine->TransportCommand(ED_MODE_STOP, &busy)) {
        ShowTransportState(GroupStopped);
        BeginTransportPending();
        PumpPaintMessages();
    }
}

void CCaptureDialog::OnTimerDevice()
{
    if (!m_engine || !m_engine->GraphsRunning()) return;
    // Worked out afresh on each tick, so a device that stops answering as a deck loses its deck
    // treatment within half a second.
    m_isVcr = false;
    long type = 0;
    const HRESULT typeHr = m_engine->Graph() ? m_engine->Graph()->GetDeviceType(&type) : E_NOINTERFACE;
    QString mode;
    if (SUCCEEDED(typeHr)) {
        if (type == ED_DEVTYPE_VCR) {
            mode = QStringLiteral("VCR");
            m_isVcr = true;
        } else if (type == ED_DEVTYPE_CAMERA) {
            mode = QStringLiteral("Camera");
        } else {
            mode = QStringLiteral("?");
        }
    } else if (typeHr != E_NOINTERFACE) {
        mode = QStringLiteral("Error");
    }
    SetValue(m_modeValue, mode);

    int32_t period = 0, system = 0;
    const HRESULT hr = m_engine->GetTapeFormat(&period, &system);
    // A graph between states has no answer yet. This is a success code, so it is caught before the
    // tests below, and the last signal text and buttons stay.
    if (hr == VFW_S_STATE_INTERMEDIATE) return;
    if (hr == S_FALSE || FAILED(hr)) {
        SetValue(m_signalValue, hr == S_FALSE         ? QStringLiteral("No tape")
                                : hr == E_NOINTERFACE ? QString()
                                                      : QStringLiteral("Error"));
        // Without a readable tape the deck does not count as one: ending a capture then sends it
        // no pause or stop, and the latches are not updated.
        m_isVcr = false;
        DisableTransportButtons();
        return;
    }
    if (m_isVcr) EnableTransportButtons(false);
    if (m_engine->Graph()) OnTransportMode(m_engine->Graph()->TransportMode());
    if (!m_engine) return; // the mode rules may have ended the engine's use
    SetValue(m_signalValue, system == 2000   ? QStringLiteral("NTSC")
                            : system == 2001 ? QStringLiteral("PAL")
                                             : QStringLiteral("?"));
}

void CCaptureDialog::OnTimerDisk()
{
    // The folder keeps its closing separator, so one character or less is no chosen folder or the
    // bare root.
    if (m_captureFolder.size() <= 1) {
        m_freeValue->clear();
        return;
    }
    uint64_t bytes = 0;
    if (!AvailableDiskSpace(m_captureFolder, &bytes)) {
        m_freeValue->setText(QStringLiteral("Unknown"));
        // No real size equals -1, so the next successful reading is written even if it matches the
        // one shown before the failure.
        m_lastFreeMb = -1;
        return;
    }
    const uint64_t mb = bytes / 1048576;
    if (int64_t(mb) != m_lastFreeMb) {
        if (mb == 0) {
            m_freeValue->setText(QStringLiteral("Disk full"));
        } else {
            QString text;
            FormatGroupedUInt64(text, mb);
            text += QStringLiteral(" MB (");
            // One hour is 11250 MB, hence 187.5 MB a minute, kept in integers as 10/1875. 5000 MB
            // gives 26 mins, 11249 gives 59, and 11250 switches to "1.0 hours".
            if (mb >= kMbPerHour) text += QString::asprintf("%.1f hours)", double(mb) / double(kMbPerHour));
            else text += QString::asprintf("%d mins)", int(mb * 10 / 1875));
            m_freeValue->setText(text);
        }
        m_lastFreeMb = int64_t(mb);
    }
    // Outside the text update on purpose: the limit is tested on each tick, even when the number
    // has not changed. 19 MB stops the capture, 20 does not.
    if (mb < kStopCaptureBelowMb) StopCaptureIfRunning();
}

void CCaptureDialog::OnTimerTimecode()
{
    if (!m_engine || !m_engine->GraphsRunning()) return;
    TIMECODE_SAMPLE sample;
    sample.dwFlags = ED_DEVCAP_TIMECODE_READ;
    sample.timecode.dwFrames = 0;
    // A failed read counts as zero and shows as 00:00:00:00, so the field does not keep an old
    // position.
    if (FAILED(m_engine->GetDeviceTimecode(&sample))) sample.timecode.dwFrames = 0;
    const uint32_t packed = sample.timecode.dwFrames;
    const uint32_t frames = packed & 0xFF;
    // Without a device timecode the made-up one moves on each tick, so it is read every time.
    if (packed == m_lastTimecode && frames < 0x30) return;
    m_lastTimecode = packed;
    QString text;
    if (frames < 0x30) {
        // The device timecode is binary-coded decimal, so hex formatting prints its digits
        // directly: 0x01234512 reads 01:23:45:12. A frame byte of 0x30 or more is no valid frame
        // at up to 30 a second and leads to the made-up timecode.
        text = QString::asprintf("%.2x:%.2x:%.2x%c%.2x", packed >> 24 & 0xFF, packed >> 16 & 0xFF, packed >> 8 & 0xFF,
                                 sample.timecode.wFrameRate == ED_FORMAT_SMPTE_30DROP ? ';' : ':', frames);
    } else if (m_engine->Graph()) {
        int32_t h = 0, m = 0, s = 0, f = 0;
        bool drop = false;
        if (m_engine->Graph()->GetSynthTimecode(&h, &m, &s, &f, &drop))
            text = QString::asprintf("%02d:%02d:%02d%c%02d", h, m, s, drop ? ';' : ':', f);
    }
    SetValue(m_timecodeValue, text);
}
