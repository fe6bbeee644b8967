#pragma once
// A simulated DV device: plays a raw DV file through the "Capture" filter at the real frame rate,
// driven by the transport modes like a deck (or a camcorder in camera mode), with conditions a test
// can inject. Only tests, or the VOKT_SIMULATED_DV environment variable (the raw DV file's path), put
// one into the device list.
#include <QFile>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <array>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/capture/DeviceBackend.h"

namespace vokt::capture {

struct SimulatedDeckConfig {
    QString file;                     // raw DV
    uint64_t id = 0x0800460102A0B0C1ull;
    QString friendlyName = QStringLiteral("Simulated DV Deck");
    QString description;
    long deviceType = ED_DEVTYPE_VCR; // or ED_DEVTYPE_CAMERA
    bool tape = true;
    bool notifies = true;             // false: the transport has to be polled
    bool timecodeReader = true;
    bool inUse = false;               // held by another program: streaming cannot start
    bool offersDvsd = true;           // false: a camera of another kind
    long initialMode = -1;            // -1: stop for a VCR, 0 for a camera
    double speed = 1.0;               // frames per frame time
    int commandDelayMs = 0;           // how long a transport command takes
    bool loop = false;                // at the end of the tape, start again instead of stopping
    // Before the frame with this index (counted in frames delivered), this many frame times pass
    // without a frame.
    std::map<int64_t, int> gaps;
    // After the frame with this index, it is delivered again this many times.
    std::map<int64_t, int> repeats;
    // The device goes away after this many frames (-1: never), reported as either or both events.
    int64_t loseAfterFrames = -1;
    bool lossAsErrorAbort = true;
    bool lossAsDeviceLost = true;
};

class CSimulatedDeck : public IDeviceBackend, public std::enable_shared_from_this<CSimulatedDeck> {
public:
    explicit CSimulatedDeck(SimulatedDeckConfig config);
    ~CSimulatedDeck() override;

    // Registers a deck as a device backend and reports its arrival; Remove unregisters it.
    static std::shared_ptr<CSimulatedDeck> Install(SimulatedDeckConfig config);
    void Remove();

    std::vector<DeviceDescriptor> Enumerate() override;
    HRESULT Open(uint64_t id, std::unique_ptr<IDeviceSession>* session) override;

    // Test controls.
    void Unplug();                    // gone now: the open session reports the loss
    void Plug();                      // back in the list, with an arrival
    void SetTape(bool present);
    void SetMode(long mode);          // as if the deck's own buttons were pressed
    long Mode();
    int64_t Position();               // index of the next file frame
    int64_t FramesDelivered() const { return m_delivered.load(); }
    int64_t FileFrames() const { return m_fileFrames; }
    // CPU seconds the deck's streaming thread spent on its own work (pacing, reading the file), not
    // counting the time the frames spent in the receiving filter; updated when a stream ends.
    double OwnCpuSeconds() const { return double(m_ownCpuNs.load()) / 1e9; }
    const SimulatedDeckConfig& Config() const { return m_config; }

private:
    friend class CSimulatedSession;
    bool ReadFrame(int64_t index, std::vector<uint8_t>& out);
    bool ReadFrame(QFile& tape, int64_t index, std::vector<uint8_t>& out);
    bool ReadFrame(QFile &tape, int64_t index, uint8_t *out); // m_frameSize bytes
    class TapeReader;
    HRESULT StartStream(IDeviceEvents* events);
    void StopStream();
    void Loop();
    void ChangeMode(long mode); // with m_lock held

    SimulatedDeckConfig m_config;
    size_t m_frameSize = 0;
    int64_t m_fileFrames = 0;
    int64_t m_frameDuration = 400000;

    std::mutex m_lock;
    std::condition_variable m_cv;
    long m_mode = ED_MODE_STOP;          // guarded by m_lock
    int64_t m_position = 0;              // guarded by m_lock
    bool m_tape = true;                  // guarded by m_lock
    bool m_plugged = true;               // guarded by m_lock
    bool m_lost = false;                 // guarded by m_lock
    bool m_exit = false;                 // guarded by m_lock
    IDeviceEvents* m_events = nullptr;   // guarded by m_lock; set while streaming
    std::set<IDeviceEvents*> m_sinks;    // guarded by m_lock; the open sessions' filters
    std::array<uint8_t, 5> m_timecodePack{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}; // guarded by m_lock
    std::thread m_thread;
    std::atomic<int64_t> m_delivered{0};
    std::atomic<int64_t> m_ownCpuNs{0};
    std::mutex m_callbackLock; // held while a frame callback runs
};

// The deck named by VOKT_SIMULATED_DV, or null.
std::shared_ptr<IDeviceBackend> SimulatedDeckFromEnvironment();

// Subcode timecode pack of a frame (identifier 0x13 and four data bytes), or 0xFF bytes.
std::array<uint8_t, 5> FindTimecodePack(const uint8_t* frame, size_t length);

} // namespace vokt::capture
