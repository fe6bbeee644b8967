#pragma once
// A sound card for the mixer code, for tests of the windows that show the speakers' volume and mute.
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "app/SpeakerVolume.h"

namespace vokt::test {

// A sound card for the mixer code: devices with or without a speakers line and controls, values kept
// here, and changes made "outside the program" reported as the sound system reports them.
struct FakeCard {
    struct Device {
        bool speakers = true, volume = true, mute = true;
        uint32_t minimum = 0, maximum = 65535;
    };
    std::vector<Device> devices;
    int openDevice = -1;
    std::map<uint32_t, uint32_t> values{{11, 30000}, {12, 0}};
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    std::function<void(uint32_t)> handler;

    // The desktop's volume control changed a value.
    void ChangeFromOutside(uint32_t id, uint32_t value)
    {
        values[id] = value;
        if (handler) handler(id);
    }
};

class FakeBackend : public IMixerBackend {
public:
    explicit FakeBackend(FakeCard& card) : m_card(card) {}
    int DeviceCount() override { return int(m_card.devices.size()); }
    bool Open(int device) override
    {
        m_card.openDevice = device;
        return true;
    }
    void Close() override { m_card.openDevice = -1; }
    bool HasSpeakersLine() override { return Dev() && Dev()->speakers; }
    bool FindVolumeControl(uint32_t& id, uint32_t& minimum, uint32_t& maximum) override
    {
        if (!Dev() || !Dev()->volume) return false;
        id = 11;
        minimum = Dev()->minimum;
        maximum = Dev()->maximum;
        return true;
    }
    bool FindMuteControl(uint32_t& id) override
    {
        if (!Dev() || !Dev()->mute) return false;
        id = 12;
        return true;
    }
    bool GetValue(uint32_t id, uint32_t& value) override
    {
        if (!Dev() || !m_card.values.count(id)) return false;
        value = m_card.values[id];
        return true;
    }
    bool SetValue(uint32_t id, uint32_t value) override
    {
        if (!Dev() || !m_card.values.count(id)) return false;
        m_card.values[id] = value;
        m_card.writes.emplace_back(id, value);
        return true;
    }
    void SetChangeHandler(std::function<void(uint32_t)> handler) override { m_card.handler = std::move(handler); }

private:
    const FakeCard::Device* Dev() const
    {
        return m_card.openDevice >= 0 ? &m_card.devices[size_t(m_card.openDevice)] : nullptr;
    }
    FakeCard& m_card;
};

} // namespace vokt::test
