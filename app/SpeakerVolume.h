#pragma once
// Speaker volume and mute on the sound card's playback mixer (not on the player graph). The main window
// keeps one CSpeakerMixer; changes made elsewhere (the desktop's volume control) come back to the window
// as MM_MIXM_CONTROL_CHANGE messages with the mixer handle and the control id.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/WindowMessages.h"

constexpr UINT MM_MIXM_CONTROL_CHANGE = 0x3D1;

// A handle that names the open mixer in messages; 0 when none is open.
using HMIXER = uintptr_t;

// The sound system's side of the mixer: devices, the speakers line and its two controls.
class IMixerBackend {
public:
    virtual ~IMixerBackend() = default;
    virtual int DeviceCount() = 0;
    // Opens one device; false when it cannot be opened.
    virtual bool Open(int device) = 0;
    virtual void Close() = 0;
    // True when the open device has a playback (speakers) line.
    virtual bool HasSpeakersLine() = 0;
    // The line's volume control: its id and bounds. False when there is none.
    virtual bool FindVolumeControl(uint32_t& id, uint32_t& minimum, uint32_t& maximum) = 0;
    // The line's mute control (non-zero value = muted). False when there is none.
    virtual bool FindMuteControl(uint32_t& id) = 0;
    virtual bool GetValue(uint32_t id, uint32_t& value) = 0;
    virtual bool SetValue(uint32_t id, uint32_t value) = 0;
    // Called on the user-interface thread with the id of a control changed by anyone (also by us).
    virtual void SetChangeHandler(std::function<void(uint32_t id)> handler) = 0;
};

// The default card's playback mixer through ALSA.
std::unique_ptr<IMixerBackend> CreateAlsaMixerBackend();

// Which backend the main window opens; tests install a fake sound card. An empty factory restores ALSA.
using MixerBackendFactory = std::function<std::unique_ptr<IMixerBackend>()>;
void SetMixerBackendFactory(MixerBackendFactory factory);
std::unique_ptr<IMixerBackend> CreateMixerBackend();

// The mixer state of one window.
class CSpeakerMixer {
public:
    explicit CSpeakerMixer(std::unique_ptr<IMixerBackend> backend) : m_backend(std::move(backend)) {}
    ~CSpeakerMixer() { Close(); }
    CSpeakerMixer(const CSpeakerMixer&) = delete;
    CSpeakerMixer& operator=(const CSpeakerMixer&) = delete;

    HMIXER Handle() const { return m_handle; }
    uint32_t VolumeControlId() const { return m_volumeId; }
    uint32_t MuteControlId() const { return m_muteId; }
    void Close();

    // The first device with a speakers line stays open, its changes posted to `window`.
    bool MixerOpenSpeakers(HWND window);
    bool MixerGetVolumeControl(uint32_t& minimum, uint32_t& maximum);
    bool MixerGetMuteControl();
    bool MixerGetVolume(uint32_t& value);
    bool MixerSetVolume(uint32_t value);
    bool MixerGetMute(uint32_t& value);
    bool MixerSetMute(uint32_t value);

private:
    std::unique_ptr<IMixerBackend> m_backend;
    HMIXER m_handle = 0;
    uint32_t m_volumeId = 0;
    uint32_t m_muteId = 0;
};
