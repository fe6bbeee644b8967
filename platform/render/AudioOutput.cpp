#include "platform/render/AudioOutput.h"

#include "platform/ProgramModule.h"
#include "platform/render/AudioDevice.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cmath>

namespace vokt::render
{

REFERENCE_TIME SystemTimeNow()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
}

// The device pulls PCM from the queue through this.
class CAudioOutput::Pull : public QIODevice
{
public:
    explicit Pull(CAudioOutput *owner) : m_owner(owner) {}
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return 1 << 20; }

protected:
    qint64 readData(char *data, qint64 maxlen) override { return m_owner->ReadForDevice(data, maxlen); }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    CAudioOutput *m_owner;
};

namespace
{

// The audio device and its pull device live on one thread of their own with an event loop, so neither the
// GUI thread nor a streaming thread has to serve them.
QThread *AudioThread()
{
    static QThread *t = [] {
        auto *th = new QThread();
        th->setObjectName("vokt-audio");
        th->start();
        return th;
    }();
    return t;
}

QObject *AudioThreadContext()
{
    static QObject *o = [] {
        auto *obj = new QObject();
        obj->moveToThread(AudioThread());
        return obj;
    }();
    return o;
}

template <class F> void RunOnAudioThread(F f)
{
    if (QThread::currentThread() == AudioThread())
        f();
    else
        QMetaObject::invokeMethod(AudioThreadContext(), f, Qt::BlockingQueuedConnection);
}

constexpr int64_t kQueueSeconds100ns = 5000000; // keep at most half a second ahead of playback

// Audio thread: the sound device's module, opened on first use; null when it cannot be (the output is then
// silent, as without a device).
const AudioDeviceModule *DeviceModule()
{
    static const AudioDeviceModule *const module = []() -> const AudioDeviceModule * {
        const auto entry = reinterpret_cast<AudioDeviceModuleEntry>(
            ProgramModuleEntry(QStringLiteral("vokt_audiodevice"), kAudioDeviceModuleEntry));
        return entry ? entry() : nullptr;
    }();
    return module;
}

} // namespace

void PrepareAudioDevice()
{
    if (!QCoreApplication::instance())
        return;
    QMetaObject::invokeMethod(
        AudioThreadContext(),
        [] {
            if (const AudioDeviceModule *m = DeviceModule())
                m->prepare();
        },
        Qt::QueuedConnection);
}

CAudioOutput::CAudioOutput() = default;

CAudioOutput::~CAudioOutput()
{
    Close();
}

bool CAudioOutput::Open(int sampleRate, int channels)
{
    Close();
    if (sampleRate <= 0 || channels <= 0)
        return false;
    m_rate = sampleRate;
    m_channels = channels;
    {
        std::lock_guard lk(m_lock);
        m_queue.clear();
        m_framesPlayed = 0;
        m_framesStarved = 0;
        m_playing = false;
        m_abort = false;
        m_silentBase = SystemTimeNow();
    }
    m_silent = true;
    if (!QCoreApplication::instance())
        return true;
    RunOnAudioThread([this] {
        const AudioDeviceModule *module = DeviceModule();
        if (!module)
            return;
        m_pull = std::make_unique<Pull>(this);
        m_pull->open(QIODevice::ReadOnly);
        // 100 ms in the device
        IAudioDevice *device = module->open(m_rate, m_channels, m_rate * m_channels * 2 / 10, m_pull.get());
        if (!device) {
            m_pull.reset();
            return;
        }
        m_device.reset(device);
        m_silent = false;
    });
    return true;
}

void CAudioOutput::Close()
{
    Abort();
    if (m_device || m_pull) {
        RunOnAudioThread([this] {
            m_device.reset(); // stops it
            m_pull.reset();
        });
    }
    m_silent = true;
}

void CAudioOutput::AdvanceSilentClock()
{
    // Caller holds m_lock. Consumes queued PCM at the rate of the system clock.
    if (!m_silent || !m_playing || m_rate <= 0)
        return;
    REFERENCE_TIME now = SystemTimeNow();
    int64_t due = (now - m_silentBase) * m_rate / 10000000;
    if (due <= 0)
        return;
    size_t bpf = size_t(m_channels) * 2;
    int64_t queued = int64_t(m_queue.size() / bpf);
    int64_t take = std::min(due, queued);
    m_queue.erase(m_queue.begin(), m_queue.begin() + take * bpf);
    m_framesPlayed += take;
    // Time not covered by data (starvation) is not made up later.
    m_framesStarved += due - take;
    m_silentBase += due * 10000000 / m_rate;
    if (take > 0)
        m_cv.notify_all();
}

std::chrono::microseconds CAudioOutput::TimeToPlay(int64_t frames) const
{
    // Caller holds m_lock. A device, or a state change while held, wakes the waiter itself: the bound
    // only keeps a lost wake-up short.
    constexpr std::chrono::microseconds kLongest(100000);
    if (!m_silent || !m_playing || m_rate <= 0)
        return kLongest;
    // The silent clock wakes nobody: wait until it has played what is asked, not a poll.
    const REFERENCE_TIME due = (frames * 10000000 + m_rate - 1) / m_rate - (SystemTimeNow() - m_silentBase);
    return std::clamp(std::chrono::microseconds(due / 10 + 1), std::chrono::microseconds(1000), kLongest);
}

int64_t CAudioOutput::FramesQueuedLocked() const
{
    return int64_t(m_queue.size() / (size_t(std::max(1, m_channels)) * 2));
}

int64_t CAudioOutput::ReadForDevice(char *data, int64_t maxlen)
{
    size_t bpf = size_t(std::max(1, m_channels)) * 2;
    size_t want = size_t(maxlen) / bpf * bpf;
    std::lock_guard lk(m_lock);
    size_t n = m_playing ? std::min(want, m_queue.size()) : 0;
    std::copy_n(m_queue.begin(), n, data);
    m_queue.erase(m_queue.begin(), m_queue.begin() + n);
    m_framesPlayed += int64_t(n / bpf);
    if (m_playing)
        m_framesStarved += int64_t((want - n) / bpf);
    // Volume and balance on the samples handed to the device.
    if (n > 0 && (m_volume != 0 || m_balance != 0)) {
        double gain = std::pow(10.0, double(m_volume) / 2000.0);
        double left = gain * (m_balance > 0 ? std::pow(10.0, -double(m_balance) / 2000.0) : 1.0);
        double right = gain * (m_balance < 0 ? std::pow(10.0, double(m_balance) / 2000.0) : 1.0);
        auto *s = reinterpret_cast<int16_t *>(data);
        for (size_t i = 0; i < n / 2; ++i) {
            double g = m_channels == 2 ? ((i % 2) ? right : left) : gain;
            s[i] = int16_t(std::lround(s[i] * g));
        }
    }
    // Underrun or pause: the device plays silence rather than stopping.
    std::fill(data + n, data + want, 0);
    m_cv.notify_all();
    return int64_t(want);
}

bool CAudioOutput::Write(const uint8_t *data, size_t size)
{
    std::unique_lock lk(m_lock);
    const size_t limit = size_t(int64_t(m_rate) * m_channels * 2 * kQueueSeconds100ns / 10000000);
    // Once full, the writer waits until a quarter of the queue has played: it then writes several blocks
    // in a row, where a wake-up for each block played cost more than decoding it.
    size_t room = limit;
    for (;;) {
        if (m_abort)
            return false;
        AdvanceSilentClock();
        if (m_queue.size() < room || m_queue.empty())
            break;
        const size_t bpf = size_t(std::max(1, m_channels)) * 2;
        room = std::max(bpf, limit / 4 * 3 / bpf * bpf);
        m_cv.wait_for(lk, TimeToPlay(int64_t((m_queue.size() - room) / bpf) + 1));
    }
    m_queue.insert(m_queue.end(), data, data + size);
    m_framesStarved = 0;
    return true;
}

void CAudioOutput::SetPlaying(bool playing)
{
    {
        std::lock_guard lk(m_lock);
        AdvanceSilentClock();
        m_playing = playing;
        m_silentBase = SystemTimeNow();
    }
    m_cv.notify_all();
    if (m_device) {
        std::weak_ptr<IAudioDevice> device = m_device;
        QMetaObject::invokeMethod(AudioThreadContext(), [device, playing] {
            const auto d = device.lock();
            if (!d)
                return;
            if (playing)
                d->Resume();
            else
                d->Suspend();
        });
    }
}

void CAudioOutput::Discard()
{
    std::lock_guard lk(m_lock);
    m_queue.clear();
    m_framesPlayed = 0;
    m_framesStarved = 0;
    m_silentBase = SystemTimeNow();
    m_cv.notify_all();
}

void CAudioOutput::Abort()
{
    std::lock_guard lk(m_lock);
    m_abort = true;
    m_cv.notify_all();
}

void CAudioOutput::ClearAbort()
{
    std::lock_guard lk(m_lock);
    m_abort = false;
}

bool CAudioOutput::WaitDrained()
{
    std::unique_lock lk(m_lock);
    for (;;) {
        if (m_abort)
            return false;
        AdvanceSilentClock();
        if (m_queue.empty())
            return true;
        m_cv.wait_for(lk, TimeToPlay(FramesQueuedLocked()));
    }
}

int64_t CAudioOutput::FramesPlayed() const
{
    std::lock_guard lk(m_lock);
    const_cast<CAudioOutput *>(this)->AdvanceSilentClock();
    return m_framesPlayed;
}

int64_t CAudioOutput::FramesQueued() const
{
    std::lock_guard lk(m_lock);
    const_cast<CAudioOutput *>(this)->AdvanceSilentClock();
    return FramesQueuedLocked();
}

int64_t CAudioOutput::FramesStarved() const
{
    std::lock_guard lk(m_lock);
    const_cast<CAudioOutput *>(this)->AdvanceSilentClock();
    return m_framesStarved;
}

void CAudioOutput::SetVolume(long volume)
{
    std::lock_guard lk(m_lock);
    m_volume = std::clamp(volume, -10000L, 0L);
}

void CAudioOutput::SetBalance(long balance)
{
    std::lock_guard lk(m_lock);
    m_balance = std::clamp(balance, -10000L, 10000L);
}

} // namespace vokt::render
