/*
 * Finds a playback line on an ALSA device, reads and sets its volume and mute, and turns changes
 * on it into window messages. CSpeakerMixer drives the backend it was given: it tries devices in
 * order, keeps the first one with a line open, and treats a non-zero handle as the sign of that.
 * Control ids have to be fetched before values are read or written, because the value calls pass
 * the stored id. Changes travel from ALSA's descriptors through socket notifiers to
 * OnMixerActivity, and from there through the handler to PostMessage.
 */
#include "app/SpeakerVolume.h"

#include <QSocketNotifier>
#include <alsa/asoundlib.h>
#include <poll.h>

#include <string>
#include <vector>

namespace {

MixerBackendFactory g_factory;

// ALSA reports a missing sound card on stderr; here that only means "no mixer".
void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

constexpr uint32_t kVolumeId = 1;
// Both ids are non-zero because CSpeakerMixer uses 0 for a control it has not found yet.
constexpr uint32_t kMuteId = 2;

// ALSA's playback mixer of the default device, then of each card. The speakers line is the first
// playback element with a volume among "Master", "Speaker", "PCM" (or any other, in card order).
class CAlsaMixerBackend : public IMixerBackend {
public:
    ~CAlsaMixerBackend() override { Close(); }

    // The error handler belongs to the whole ALSA library, so it stays in force after this object
    // is gone.
    CAlsaMixerBackend() { snd_lib_error_set_handler(&QuietAlsaErrors); }

    int DeviceCount() override
    {
        Enumerate();
        return int(m_devices.size());
    }

    bool Open(int device) override
    {
        Close();
        if (m_devices.empty()) Enumerate();
        if (device < 0 || device >= int(m_devices.size())) return false;
        if (snd_mixer_open(&m_mixer, 0) < 0) return false;
        if (snd_mixer_attach(m_mixer, m_devices[size_t(device)].c_str()) < 0 ||
            snd_mixer_selem_register(m_mixer, nullptr, nullptr) < 0 || snd_mixer_load(m_mixer) < 0) {
            // The mixer handle already exists when one of these three steps fails, so Close has to
            // free it.
            Close();
            return false;
        }
        // A device without a usable line still counts as opened; the caller asks HasSpeakersLine
        // next.
        m_line = FindLine();
        return true;
    }

    void Close() override
    {
        // Notifiers go first because they watch descriptors that closing the mixer closes.
        m_notifiers.clear();
        if (m_mixer) snd_mixer_close(m_mixer);
        m_mixer = nullptr;
        m_line = nullptr;
    }

    bool HasSpeakersLine() override { return m_line != nullptr; }

    bool FindVolumeControl(uint32_t& id, uint32_t& minimum, uint32_t& maximum) override
    {
        if (!m_line || !snd_mixer_selem_has_playback_volume(m_line)) return false;
        long lo = 0, hi = 0;
        // Bounds go out unsigned, so a range of -10 to 0 is refused while 0 to 87 passes.
        if (snd_mixer_selem_get_playback_volume_range(m_line, &lo, &hi) < 0 || lo < 0 || hi < lo) return false;
        id = kVolumeId;
        minimum = uint32_t(lo);
        maximum = uint32_t(hi);
        return true;
    }

    bool FindMuteControl(uint32_t& id) override
    {
        if (!m_line || !snd_mixer_selem_has_playback_switch(m_line)) return false;
        id = kMuteId;
        return true;
    }

    bool GetValue(uint32_t id, uint32_t& value) override
    {
        if (!m_line) return false;
        if (id == kVolumeId) {
            long v = 0;
            if (snd_mixer_selem_get_playback_volume(m_line, SND_MIXER_SCHN_FRONT_LEFT, &v) < 0 || v < 0) return false;
            value = uint32_t(v);
            return true;
        }
        if (id == kMuteId) {
            int on = 1;
            if (snd_mixer_selem_get_playback_switch(m_line, SND_MIXER_SCHN_FRONT_LEFT, &on) < 0) return false;
            value = on ? 0 : 1; // the switch is "sound on"
            return true;
        }
        return false;
    }

    bool SetValue(uint32_t id, uint32_t value) override
    {
        if (!m_line) return false;
        if (id == kVolumeId) return snd_mixer_selem_set_playback_volume_all(m_line, long(value)) >= 0;
        if (id == kMuteId) return snd_mixer_selem_set_playback_switch_all(m_line, value ? 0 : 1) >= 0;
        return false;
    }

    void SetChangeHandler(std::function<void(uint32_t)> handler) override
    {
        // An empty handler just removes the notifiers, which is how CSpeakerMixer::Close stops the
        // messages.
        m_handler = std::move(handler);
        m_notifiers.clear();
        if (!m_mixer || !m_handler) return;
        // These values are the baseline OnMixerActivity compares with, so the state at this moment
        // is not reported as a change.
        GetValue(kVolumeId, m_lastVolume);
        GetValue(kMuteId, m_lastMute);
        const int count = snd_mixer_poll_descriptors_count(m_mixer);
        if (count <= 0) return;
        std::vector<pollfd> fds(static_cast<size_t>(count));
        if (snd_mixer_poll_descriptors(m_mixer, fds.data(), unsigned(count)) < 0) return;
        for (const pollfd& p : fds) {
            auto n = std::make_unique<QSocketNotifier>(p.fd, QSocketNotifier::Read);
            // The notifier is also the connection's context, so clearing m_notifiers ends the
            // connection that captured this.
            QObject::connect(n.get(), &QSocketNotifier::activated, n.get(), [this] { OnMixerActivity(); });
            m_notifiers.push_back(std::move(n));
        }
    }

private:
    void Enumerate()
    {
        m_devices.clear();
        m_devices.emplace_back("default");
        // Index 0 is the default device, so card 0 is index 1. After the last card snd_card_next
        // sets card to -1, which ends the loop.
        for (int card = -1; snd_card_next(&card) >= 0 && card >= 0;) m_devices.push_back("hw:" + std::to_string(card));
    }

    snd_mixer_elem_t* FindLine() const
    {
        snd_mixer_elem_t* fallback = nullptr;
        // The name is the outer loop, so preference beats card order: with elements "PCM",
        // "Master" the result is "Master". A card with only "Headphone" yields that one through
        // fallback.
        for (const char* name : {"Master", "Speaker", "PCM"}) {
            for (snd_mixer_elem_t* e = snd_mixer_first_elem(m_mixer); e; e = snd_mixer_elem_next(e)) {
                if (!snd_mixer_selem_is_active(e) || !snd_mixer_selem_has_playback_volume(e)) continue;
                if (!fallback) fallback = e;
                if (std::string(snd_mixer_selem_get_name(e)) == name) return e;
            }
        }
        return fallback;
    }

    void OnMixerActivity()
    {
        if (!m_mixer) return;
        // Handling the events refreshes the values read below and drains the descriptors; without
        // it the notifiers would keep firing.
        snd_mixer_handle_events(m_mixer);
        uint32_t v = 0;
        // Activity may concern another element or repeat a known value, so a control is reported
        // just when its value differs from the last one seen.
        if (GetValue(kVolumeId, v) && v != m_lastVolume) {
            m_lastVolume = v;
            if (m_handler) m_handler(kVolumeId);
        }
        if (GetValue(kMuteId, v) && v != m_lastMute) {
            m_lastMute = v;
            if (m_handler) m_handler(kMuteId);
        }
    }

    std::vector<std::string> m_devices;
    snd_mixer_t* m_mixer = nullptr;
    snd_mixer_elem_t* m_line = nullptr;
    std::function<void(uint32_t)> m_handler;
    std::vector<std::unique_ptr<QSocketNotifier>> m_notifiers;
    uint32_t m_lastVolume = 0, m_lastMute = 0;
};

} // namespace

std::unique_ptr<IMixerBackend> CreateAlsaMixerBackend() { return std::make_unique<CAlsaMixerBackend>(); }

void SetMixerBackendFactory(MixerBackendFactory factory) { g_factory = std::move(factory); }

std::unique_ptr<IMixerBackend> CreateMixerBackend() { return g_factory ? g_factory() : CreateAlsaMixerBackend(); }

void CSpeakerMixer::Close()
{
    if (m_backend) {
        m_backend->SetChangeHandler({});
        m_backend->Close();
    }
    m_handle = 0;
    m_volumeId = m_muteId = 0;
}

bool CSpeakerMixer::MixerOpenSpeakers(HWND window)
{
    Close();
    if (!m_backend) return false;
    const int devices = m_backend->DeviceCount();
    for (int i = 0; i < devices; ++i) {
        if (!m_backend->Open(i)) continue;
        if (m_backend->HasSpeakersLine()) {
            // The object's own address serves as the handle, which makes it non-zero and distinct
            // for each open mixer.
            m_handle = reinterpret_cast<HMIXER>(this);
            const HMIXER handle = m_handle;
            m_backend->SetChangeHandler([window, handle](uint32_t id) {
                PostMessage(window, MM_MIXM_CONTROL_CHANGE, WPARAM(handle), LPARAM(id));
            });
            return true;
        }
        m_backend->Close();
    }
    return false;
}

bool CSpeakerMixer::MixerGetVolumeControl(uint32_t& minimum, uint32_t& maximum)
{
    // A non-zero handle also proves that m_backend is set, since MixerOpenSpeakers gives up
    // without one.
    if (!m_handle) return false;
    uint32_t id = 0;
    if (!m_backend->FindVolumeControl(id, minimum, maximum)) return false;
    m_volumeId = id;
    return true;
}

bool CSpeakerMixer::MixerGetMuteControl()
{
    if (!m_handle) return false;
    uint32_t id = 0;
    if (!m_backend->FindMuteControl(id)) return false;
    m_muteId = id;
    return true;
}

// Until MixerGetVolumeControl has succeeded the id is 0, which the ALSA backend answers with
// false.
bool CSpeakerMixer::MixerGetVolume(uint32_t& value) { return m_handle && m_backend->GetValue(m_volumeId, value); }

bool CSpeakerMixer::MixerSetVolume(uint32_t value) { return m_handle && m_backend->SetValue(m_volumeId, value); }

bool CSpeakerMixer::MixerGetMute(uint32_t& value) { return m_handle && m_backend->GetValue(m_muteId, value); }

bool CSpeakerMixer::MixerSetMute(uint32_t value) { return m_handle && m_backend->SetValue(m_muteId, value); }
