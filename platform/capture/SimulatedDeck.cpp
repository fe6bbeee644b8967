/*
 * Plays a raw DV file as a live device: a streaming thread wakes once per frame period, decides
 * from the transport mode which file frame is due, and hands it to the receiver. Sessions and test
 * controls change mode, tape and presence from other threads, and the thread picks the change up
 * on its next pass. Shared state sits behind m_lock, while m_callbackLock keeps a receiver
 * attached for as long as a frame is inside it. Where both are needed, m_callbackLock is taken
 * first. Only one session can stream at a time, and its stream has to be stopped before another
 * starts.
 */
#include "platform/capture/SimulatedDeck.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <unistd.h>

#include "platform/dv/DvAudio.h"
#include "platform/dv/DvInfo.h"

namespace vokt::capture {

namespace {
using Clock = std::chrono::steady_clock;
using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;

constexpr int kWindFrames = 10;   // frames a wind moves per frame time
constexpr int kSearchFrames = 5;  // frames the fastest play moves per frame time
constexpr int kSpinUpFrames = 5;  // frame times from a standing tape to its first picture

// Counts processor time of the calling thread only, so sleeping costs nothing. Two readings may be
// subtracted only when both come from the same thread.
int64_t ThreadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Device times are steady clock readings in 100 ns units, so 40 ms is 400000. They have no
// relation to the time of day.
int64_t ToDeviceTime(Clock::time_point t) { return std::chrono::duration_cast<Ticks>(t.time_since_epoch()).count(); }

// Winding moves the tape without a picture, so FF and REW are left out. The step modes are absent
// because ChangeMode turns them into a freeze.
bool ModeDelivers(long deviceType, long mode)
{
    if (deviceType == ED_DEVTYPE_CAMERA) return true; // a camera always shows its picture
    switch (mode) {
    case ED_MODE_PLAY:
    case ED_MODE_FREEZE:
    case ED_MODE_RECORD:
    case ED_MODE_RECORD_FREEZE:
    case ED_MODE_RECORD_STROBE:
    case ED_MODE_PLAY_FASTEST_FWD:
    case ED_MODE_PLAY_FASTEST_REV:
        return true;
    default:
        return false;
    }
}

// Guards commands that come through a session. The deck's own SetMode doesn't pass through here.
bool IsKnownMode(long mode)
{
    switch (mode) {
    case ED_MODE_PLAY: case ED_MODE_STOP: case ED_MODE_FREEZE: case ED_MODE_FF: case ED_MODE_REW:
    case ED_MODE_RECORD: case ED_MODE_RECORD_STROBE: case ED_MODE_STEP_FWD: case ED_MODE_RECORD_FREEZE:
    case ED_MODE_STEP_REV: case ED_MODE_PLAY_FASTEST_FWD: case ED_MODE_PLAY_FASTEST_REV:
        return true;
    default:
        return false;
    }
}
} // namespace

// Returns the first plausible timecode pack, searching sequence by sequence. Bytes after the last
// full sequence are ignored, and a frame shorter than one sequence gives the 0xFF result.
std::array<uint8_t, 5> FindTimecodePack(const uint8_t* frame, size_t length)
{
    // A DIF sequence is 150 blocks of 80 bytes, which makes 12000.
    const size_t sequences = length / 12000;
    for (size_t s = 0; s < sequences; ++s)
        for (int block = 1; block <= 2; ++block)
            for (int sync = 0; sync < 6; ++sync) {
                // Block 0 is the header and blocks 1 and 2 carry subcode. The 6 skips the 3-byte
                // block id and the 3-byte sync id. The first pack of a frame is thus at byte 86,
                // and the last one of the second sequence at 12000 + 160 + 6 + 40 = 12206.
                const uint8_t* p = frame + s * 12000 + 80 * block + 6 + 8 * sync;
                // The low digit of the hours is BCD, so a value of 10 or more marks a pack without
                // a usable time and the search goes on.
                if (p[0] == 0x13 && (p[4] & 0x0F) < 10) return {p[0], p[1], p[2], p[3], p[4]};
            }
    return {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
}

// ---- Session -----------------------------------------------------------------------------------
class CSimulatedSession : public IDeviceSession {
public:
    // The session shares ownership, so the deck outlives every session opened on it.
    explicit CSimulatedSession(std::shared_ptr<CSimulatedDeck> deck) : m_deck(std::move(deck)) {}
    ~CSimulatedSession() override
    {
        // The stream ends first: its thread uses the sink, so the sink may be detached only once
        // the thread has finished.
        StopStreaming();
        SetEventSink(nullptr);
    }

    HRESULT GetFormatFrame(std::vector<uint8_t>* frame) override
    {
        // Reads through a file handle of its own and leaves the tape position alone, so it also
        // works while a stream runs.
        return m_deck->ReadFrame(0, *frame) ? S_OK : VFW_E_INVALID_FILE_FORMAT;
    }
    void SetEventSink(IDeviceEvents* events) override
    {
        std::lock_guard cb(m_deck->m_callbackLock); // no callback runs into a sink being detached
        std::lock_guard lk(m_deck->m_lock);
        // A session has at most one sink in the set; the former one leaves before the new one
        // enters.
        if (m_sink) m_deck->m_sinks.erase(m_sink);
        m_sink = events;
        if (m_sink) m_deck->m_sinks.insert(m_sink);
    }
    HRESULT StartStreaming() override
    {
        if (m_streaming) return S_OK;
        // The sink is fixed for the whole stream here, so it has to be set before streaming
        // starts. One set later gets mode and loss events but no frames until the next start.
        HRESULT hr = m_deck->StartStream(m_sink);
        m_streaming = SUCCEEDED(hr);
        return hr;
    }
    void StopStreaming() override
    {
        // Only the session that started the stream may stop it; without this test, closing an idle
        // session would end another session's stream.
        if (m_streaming) m_deck->StopStream();
        m_streaming = false;
    }

    HRESULT GetDeviceType(long* type) override
    {
        // The loss lasts until Plug clears it, so a session that is still open works again after
        // the device returns.
        if (Lost()) return HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED);
        *type = m_deck->m_config.deviceType;
        return S_OK;
    }
    HRESULT GetMode(long* mode) override
    {
        if (Lost()) return HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED);
        *mode = m_deck->Mode();
        return S_OK;
    }
    HRESULT PutMode(long mode) override
    {
        if (Lost()) return HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED);
        if (!IsKnownMode(mode)) return E_INVALIDARG;
        // The delay runs with no lock held, so frames keep flowing while the command is on its
        // way.
        if (m_deck->m_config.commandDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_deck->m_config.commandDelayMs));
        m_deck->SetMode(mode);
        return S_OK;
    }
    bool NotifiesModeChanges() override { return m_deck->m_config.notifies; }
    HRESULT GetMediumStatus(long* status) override
    {
        if (Lost()) return HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED);
        std::lock_guard lk(m_deck->m_lock);
        *status = m_deck->m_tape ? ED_MEDIA_DVC : ED_MEDIA_NOT_PRESENT;
        return S_OK;
    }
    HRESULT GetInputSignal(long* signal) override
    {
        // The signal follows from the file's frame size, not from the mode or the tape.
        if (Lost()) return HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED);
        *signal = m_deck->m_frameSize == dv::kFrameSize625 ? ED_TRANSBASIC_SIGNAL_625_50_SD : ED_TRANSBASIC_SIGNAL_525_60_SD;
        return S_OK;
    }
    bool HasTimecodeReader() override { return m_deck->m_config.timecodeReader; }
    HRESULT GetTimecode(TIMECODE_SAMPLE* sample) override
    {
        if (Lost()) return HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED);
        std::array<uint8_t, 5> pack;
        {
            std::lock_guard lk(m_deck->m_lock);
            // Copied under the lock, since the streaming thread replaces the pack with each frame
            // it reads.
            pack = m_deck->m_timecodePack;
        }
        const bool pal = m_deck->m_frameSize == dv::kFrameSize625;
        sample->timecode.wFrameRate = WORD(pal ? ED_FORMAT_SMPTE_25
                                               : ((pack[1] & 0x40) ? ED_FORMAT_SMPTE_30DROP : ED_FORMAT_SMPTE_30));
        sample->timecode.wFrameFract = 0;
        // Without a timecode the call still succeeds, and all bits set tell the caller there is
        // none.
        if (pack[0] != 0x13)
            sample->timecode.dwFrames = 0xFFFFFFFFu;
        else
            sample->timecode.dwFrames = DWORD(pack[4] & 0x3F) << 24 | DWORD(pack[3] & 0x7F) << 16 |
                                        DWORD(pack[2] & 0x7F) << 8 | DWORD(pack[1] & 0x3F);
        return S_OK;
    }

private:
    bool Lost()
    {
        std::lock_guard lk(m_deck->m_lock);
        return m_deck->m_lost;
    }
    std::shared_ptr<CSimulatedDeck> m_deck;
    IDeviceEvents* m_sink = nullptr;
    // True only between this session's successful start and its stop.
    bool m_streaming = false;
};

// ---- Deck --------------------------------------------------------------------------------------
CSimulatedDeck::CSimulatedDeck(SimulatedDeckConfig config) : m_config(std::move(config))
{
    QFile f(m_config.file);
    // A file that can't be opened or is shorter than three DIF blocks leaves the frame count at 0.
    // Enumerate then lists nothing and Open fails.
    if (f.open(QIODevice::ReadOnly)) {
        uint8_t head[80 * 3] = {};
        if (f.read(reinterpret_cast<char*>(head), sizeof head) == qint64(sizeof head)) {
            // The header block's DSF bit tells 625/50 from 525/60.
            m_frameSize = (head[3] & 0x80) ? dv::kFrameSize625 : dv::kFrameSize525;
            // The division drops an incomplete last frame: with frames of 144000 bytes, a file of
            // 300000 bytes counts as two.
            m_fileFrames = f.size() / qint64(m_frameSize);
            m_frameDuration = dv::GeometryOfFrameSize(m_frameSize).frameDuration;
        }
    }
    m_mode = m_config.initialMode >= 0 ? m_config.initialMode
                                        : (m_config.deviceType == ED_DEVTYPE_CAMERA ? 0 : ED_MODE_STOP);
    m_tape = m_config.tape;
}

// Loop works on a plain this pointer, so the thread must be joined before the members go.
CSimulatedDeck::~CSimulatedDeck() { StopStream(); }

std::shared_ptr<CSimulatedDeck> CSimulatedDeck::Install(SimulatedDeckConfig config)
{
    // The deck must be owned by a shared_ptr, because Open, Remove and the simulated loss call
    // shared_from_this.
    auto deck = std::make_shared<CSimulatedDeck>(std::move(config));
    // Registered before the arrival is reported, so that a listener which lists the devices at
    // once finds it.
    RegisterDeviceBackend(deck);
    ReportDeviceChange(DeviceChange::Arrival);
    return deck;
}

// Takes the deck out of the list only. Open sessions keep streaming and get no loss event, unlike
// with Unplug.
void CSimulatedDeck::Remove()
{
    UnregisterDeviceBackend(shared_from_this());
    ReportDeviceChange(DeviceChange::RemoveComplete);
}

std::vector<DeviceDescriptor> CSimulatedDeck::Enumerate()
{
    std::lock_guard lk(m_lock);
    if (!m_plugged || m_fileFrames == 0) return {};
    return {DeviceDescriptor{m_config.id, m_config.friendlyName, m_config.description, m_config.offersDvsd}};
}

// Several sessions may be open at once; the limit to one stream is applied in StartStream.
HRESULT CSimulatedDeck::Open(uint64_t id, std::unique_ptr<IDeviceSession>* session)
{
    if (!session) return E_POINTER;
    {
        std::lock_guard lk(m_lock);
        if (!m_plugged || id != m_config.id || m_fileFrames == 0) return E_FAIL;
    }
    *session = std::make_unique<CSimulatedSession>(shared_from_this());
    return S_OK;
}

bool CSimulatedDeck::ReadFrame(int64_t index, std::vector<uint8_t>& out)
{
    QFile f(m_config.file);
    return f.open(QIODevice::ReadOnly | QIODevice::Unbuffered) && ReadFrame(f, index, out);
}

bool CSimulatedDeck::ReadFrame(QFile& tape, int64_t index, std::vector<uint8_t>& out)
{
    // Checked before the resize, so an index out of range leaves the caller's buffer as it was.
    if (m_frameSize == 0 || index < 0 || index >= m_fileFrames) return false;
    out.resize(m_frameSize);
    return ReadFrame(tape, index, out.data());
}

bool CSimulatedDeck::ReadFrame(QFile &tape, int64_t index, uint8_t *out)
{
    if (m_frameSize == 0 || index < 0 || index >= m_fileFrames)
        return false;
    // One positioned read per frame: a seek and a read through the file object cost three system calls.
    const int fd = tape.handle();
    // pread may return less than asked, so the loop continues where it stopped. For frame 2 of
    // 144000 bytes it starts at 288000, and after a first part of 100000 it goes on at 388000. A
    // file that isn't open has handle -1, skips the loop and fails the final comparison.
    size_t got = 0;
    while (fd >= 0 && got < m_frameSize) {
        const ssize_t n = ::pread(fd, out + got, m_frameSize - got, off_t(index * int64_t(m_frameSize) + int64_t(got)));
        // A signal interrupted the call before any data came, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended early, for instance because it was cut after its size was
        // taken.
        if (n <= 0) return false;
        got += size_t(n);
    }
    return got == m_frameSize;
}

// The deck's reading of one frame, wherever it lands; it keeps the frame's timecode for the reader of it
// and counts the processor time it takes.
class CSimulatedDeck::TapeReader final : public IFrameReader
{
public:
    // Holds references to the deck and the open file, so it must not be kept beyond the callback
    // it is passed to.
    TapeReader(CSimulatedDeck &deck, QFile &tape, int64_t index) : m_deck(deck), m_tape(tape), m_index(index) {}
    bool ReadInto(uint8_t *to) override
    {
        const int64_t before = ThreadCpuNs();
        const bool ok = m_deck.ReadFrame(m_tape, m_index, to);
        if (ok) {
            // Takes m_lock itself, which is why Loop must have released it before calling the
            // receiver. A failed read keeps the previous timecode.
            std::lock_guard lk(m_deck.m_lock);
            m_deck.m_timecodePack = FindTimecodePack(to, m_deck.m_frameSize);
        }
        cpuNs += ThreadCpuNs() - before;
        return ok;
    }
    bool ReadInto(std::vector<uint8_t> &frame, size_t size)
    {
        frame.resize(size);
        return ReadInto(frame.data());
    }
    // Summed over the reads made through this object; Loop subtracts it from the callback's time.
    int64_t cpuNs = 0;

private:
    CSimulatedDeck &m_deck;
    QFile &m_tape;
    const int64_t m_index;
};

// Neither the tape position nor the delivered count is reset, so a new stream goes on where the
// last one left the tape.
HRESULT CSimulatedDeck::StartStream(IDeviceEvents* events)
{
    std::lock_guard lk(m_lock);
    if (m_lost || !m_plugged) return HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED);
    if (m_config.inUse) return HRESULT_FROM_WIN32(ERROR_BUSY);
    // A thread that has left Loop by itself stays joinable until StopStream joins it, so a stop is
    // needed after a device loss too.
    if (m_thread.joinable()) return HRESULT_FROM_WIN32(ERROR_BUSY); // another graph streams from it
    m_events = events;
    // Cleared before the thread exists; a value left from the last stop would end Loop at its
    // first wait.
    m_exit = false;
    m_thread = std::thread([this] { Loop(); });
    return S_OK;
}

void CSimulatedDeck::StopStream()
{
    {
        std::lock_guard lk(m_lock);
        // Set under the lock so that Loop can't miss it between testing the flag and going to
        // sleep.
        m_exit = true;
    }
    m_cv.notify_all();
    // Joined with no lock held, because Loop needs both locks on its way out; callers must not
    // hold them either. A thread can't join itself, so a stop from inside a callback only asks for
    // the end.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    std::lock_guard lk(m_lock);
    m_events = nullptr;
}

long CSimulatedDeck::Mode()
{
    std::lock_guard lk(m_lock);
    return m_mode;
}

int64_t CSimulatedDeck::Position()
{
    std::lock_guard lk(m_lock);
    return m_position;
}

// The sinks are called with m_lock held, so OnModeChange must not call back into Mode, Position or
// anything else that takes it.
void CSimulatedDeck::ChangeMode(long mode)
{
    if (m_config.deviceType == ED_DEVTYPE_VCR && !m_tape && mode != ED_MODE_STOP) return; // nothing to play
    if (mode == ED_MODE_STEP_FWD || mode == ED_MODE_STEP_REV) {
        // A step stays on the tape: in a file of 10 frames, a step forward from frame 9 remains at
        // 9. Stepping while already frozen moves the picture but sends no mode event.
        m_position = std::clamp<int64_t>(m_position + (mode == ED_MODE_STEP_FWD ? 1 : -1), 0, m_fileFrames - 1);
        mode = ED_MODE_FREEZE;
    }
    if (mode == m_mode) return;
    m_mode = mode;
    for (IDeviceEvents* e : m_sinks) e->OnModeChange();
    m_cv.notify_all();
}

void CSimulatedDeck::SetMode(long mode)
{
    // Waits for a frame that is being delivered, so a receiver must not change the mode from
    // within its frame callback.
    std::lock_guard cb(m_callbackLock);
    std::lock_guard lk(m_lock);
    ChangeMode(mode);
}

void CSimulatedDeck::SetTape(bool present)
{
    std::lock_guard cb(m_callbackLock);
    std::lock_guard lk(m_lock);
    m_tape = present;
    // Stop is the one mode ChangeMode accepts from a VCR without a tape, so this works although
    // m_tape is already false. The position is kept.
    if (!present) ChangeMode(ED_MODE_STOP);
}

void CSimulatedDeck::Unplug()
{
    {
        // With this lock held no frame is in the receiver, and since Loop tests m_exit after
        // taking it, none follows the loss events.
        std::lock_guard cb(m_callbackLock);
        std::lock_guard lk(m_lock);
        // A second call does nothing, so the loss is told once per removal.
        if (!m_plugged) return;
        m_plugged = false;
        m_lost = true;
        m_exit = true;
        for (IDeviceEvents* e : m_sinks) e->OnDeviceLost(m_config.lossAsErrorAbort, m_config.lossAsDeviceLost);
    }
    m_cv.notify_all();
    // Reported after both locks are released, since a listener that lists the devices ends up in
    // Enumerate, which takes m_lock.
    ReportDeviceChange(DeviceChange::RemoveComplete);
}

void CSimulatedDeck::Plug()
{
    {
        std::lock_guard lk(m_lock);
        if (m_plugged) return;
        m_plugged = true;
        m_lost = false;
    }
    ReportDeviceChange(DeviceChange::Arrival);
}

void CSimulatedDeck::Loop()
{
    // A frame duration of 400000 at speed 2 gives 200000 ticks, or 20 ms. The speed has to be
    // above zero.
    const auto period =
        std::chrono::duration_cast<Clock::duration>(Ticks(int64_t(double(m_frameDuration) / m_config.speed)));
    // An absolute deadline that grows by whole periods, so a late wake-up doesn't shift the frames
    // after it.
    auto next = Clock::now();
    std::vector<uint8_t> frame;
    int64_t repeatIndex = -1;
    int repeatLeft = 0, gapLeft = 0, spinUp = 0;
    bool wasFlowing = false;
    // A gap doesn't advance the delivered count, so without gapsTaken the same entry would be
    // found again forever. With gaps {5: 2}, two periods pass after five frames, then the sixth
    // goes out.
    std::set<int64_t> gapsTaken, repeatsTaken;
    // The tape stays open while it streams: opening the file for every frame cost more than reading it.
    QFile tape(m_config.file);
    // If the file can't be opened, the transport still moves and keeps time, but no frame is
    // delivered.
    const bool open = tape.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // The deck's own work (pacing, reading, its bookkeeping), without the time the frames spend in the
    // receiving filter, so a measurement can tell the two apart.
    struct OwnCpu {
        std::atomic<int64_t>& total;
        int64_t start = ThreadCpuNs(), callbacks = 0;
        // Runs at whichever return ends Loop, so every way out adds its time.
        ~OwnCpu() { total += ThreadCpuNs() - start - callbacks; }
    } own{m_ownCpuNs};
    for (;;) {
        int64_t index = -1;
        {
            std::unique_lock lk(m_lock);
            // The lock is free during the sleep. True means the stream has to end, false that the
            // deadline came.
            if (m_cv.wait_until(lk, next, [&] { return m_exit; })) return;
            const int64_t delivered = m_delivered.load();
            const bool flowing = ModeDelivers(m_config.deviceType, m_mode) &&
                                 (m_tape || m_config.deviceType == ED_DEVTYPE_CAMERA);
            // A deck takes a moment to bring the tape up to speed before its first picture.
            if (flowing && !wasFlowing) spinUp = int(kSpinUpFrames * m_config.speed);
            wasFlowing = flowing;
            // The tape stands still during these passes. At speed 2 there are 10 of 20 ms each,
            // the same 200 ms as 5 passes of 40 ms at normal speed.
            if (spinUp > 0) {
                --spinUp;
                // The deadline must move here as well, because continue skips the step below and
                // the next wait would return at once.
                next += std::chrono::duration_cast<Clock::duration>(
                    Ticks(int64_t(double(m_frameDuration) / m_config.speed)));
                continue;
            }
            if (flowing && gapLeft == 0 && !gapsTaken.count(delivered)) {
                if (auto g = m_config.gaps.find(delivered); g != m_config.gaps.end()) {
                    gapsTaken.insert(delivered);
                    gapLeft = g->second;
                }
            }
            if (gapLeft > 0) {
                --gapLeft; // a frame time passes without a frame
            } else if (repeatLeft > 0) {
                // A repeat sends the same file frame again and leaves the position where it is.
                index = repeatIndex;
                --repeatLeft;
            } else if (m_config.deviceType == ED_DEVTYPE_VCR && !m_tape) {
                index = -1;
            } else if (m_position >= m_fileFrames || m_position < 0) {
                // The end (or the start) of the tape, after its last picture went out.
                if (m_config.loop) {
                    // This pass sends nothing; the first picture follows one period later.
                    m_position = 0;
                } else {
                    // Winding may overshoot: from frame 95 of 100 it reaches 105, which comes back
                    // to 99 here. A VCR then stops, while a camera goes on showing its last
                    // picture.
                    m_position = std::clamp<int64_t>(m_position, 0, m_fileFrames - 1);
                    if (m_config.deviceType == ED_DEVTYPE_VCR) ChangeMode(ED_MODE_STOP);
                    else index = m_position;
                }
            } else {
                switch (m_mode) {
                case ED_MODE_FF:
                case ED_MODE_REW:
                    // May leave the tape at either end; the next pass brings the position back.
                    m_position += m_mode == ED_MODE_FF ? kWindFrames : -kWindFrames;
                    break;
                case ED_MODE_PLAY_FASTEST_FWD:
                case ED_MODE_PLAY_FASTEST_REV:
                    // Shows one frame in five, so forward from 0 it sends 0, 5, 10.
                    index = m_position;
                    m_position += m_mode == ED_MODE_PLAY_FASTEST_FWD ? kSearchFrames : -kSearchFrames;
                    break;
                case ED_MODE_FREEZE:
                case ED_MODE_RECORD_FREEZE:
                    index = std::min(m_position, m_fileFrames - 1); // the same picture again
                    break;
                case ED_MODE_STOP:
                    if (m_config.deviceType == ED_DEVTYPE_CAMERA) index = std::min(m_position, m_fileFrames - 1);
                    break;
                default:
                    // Play and record advance by one. A camera gets here in any mode without a
                    // case of its own, so its picture keeps running.
                    if (flowing) index = m_position++;
                    break;
                }
                if (index >= m_fileFrames) index = -1;
            }
        }
        // The stamp is the planned time, not the moment of waking, so stamps are whole periods
        // apart even when the thread runs late.
        const int64_t deviceTime = ToDeviceTime(next);
        next += period;
        if (index < 0 || !open)
            continue;
        {
            std::lock_guard cb(m_callbackLock);
            IDeviceEvents* events;
            {
                std::lock_guard lk(m_lock);
                // A stop or loss may have come after m_lock was released above, so the flag is
                // tested again before the receiver is called.
                if (m_exit)
                    return;
                events = m_events;
            }
            // The frame is read where the receiver keeps it, as a camcorder's frames land in the driver's
            // buffers: no copy of ours in between. The reading is the deck's own work, not the receiver's.
            TapeReader reader(*this, tape, index);
            auto got = IDeviceEvents::FrameInto::NotTaken;
            if (events) {
                const int64_t before = ThreadCpuNs();
                got = events->OnFrameInto(m_frameSize, deviceTime, reader);
                // Reading inside the callback is the deck's work: of 3 ms in the callback with 1
                // ms of reading, 2 ms count as the receiver's.
                own.callbacks += ThreadCpuNs() - before - reader.cpuNs;
            }
            if (got == IDeviceEvents::FrameInto::ReadFailed)
                continue;
            // A receiver that offers no buffer gets the frame from the deck's own. Without a
            // receiver the frame is still read and counted, so the timecode moves on.
            if (got == IDeviceEvents::FrameInto::NotTaken) {
                if (!reader.ReadInto(frame, m_frameSize))
                    continue;
                if (events) {
                    const int64_t before = ThreadCpuNs();
                    events->OnFrame(frame.data(), frame.size(), deviceTime);
                    own.callbacks += ThreadCpuNs() - before;
                }
            }
        }
        // Failed reads never get here, so gaps, repeats and the loss count real deliveries only.
        // Repeated frames count too.
        const int64_t delivered = ++m_delivered;
        if (repeatLeft == 0 && !repeatsTaken.count(delivered - 1)) {
            if (auto r = m_config.repeats.find(delivered - 1); r != m_config.repeats.end()) {
                repeatsTaken.insert(delivered - 1);
                repeatIndex = index;
                repeatLeft = r->second;
            }
        }
        if (m_config.loseAfterFrames >= 0 && delivered >= m_config.loseAfterFrames) {
            // Reported from another thread: the loss waits for callbacks, and this is one.
            std::thread([self = shared_from_this()] { self->Unplug(); }).detach();
            // Holds back further frames until Unplug, or a stop, has set the flag.
            std::unique_lock lk(m_lock);
            m_cv.wait(lk, [&] { return m_exit; });
            return;
        }
    }
}

// Gives no deck when the variable is unset or empty. The deck is only created here; registering it
// is left to the caller.
std::shared_ptr<IDeviceBackend> SimulatedDeckFromEnvironment()
{
    const char* path = std::getenv("VOKT_SIMULATED_DV");
    if (!path || !*path) return nullptr;
    SimulatedDeckConfig config;
    config.file = QString::fromLocal8Bit(path);
    // Only the exact word camera changes the type; other values leave a VCR.
    if (const char* type = std::getenv("VOKT_SIMULATED_DV_TYPE"); type && QByteArray(type) == "camera")
        config.deviceType = ED_DEVTYPE_CAMERA;
    return std::make_shared<CSimulatedDeck>(std::move(config));
}

} // namespace vokt::capture
