/*
 * Finds DV devices on the FireWire bus and runs one as a session through libraw1394, libavc1394
 * and libiec61883. Scanning yields each device's GUID, port and node, and opening a GUID builds a
 * session from them. The session sends AV/C commands on one bus handle and receives the stream on
 * a second, served by its own thread. Frames pass from the library callback through CFrameReceiver
 * to the event sink, under the sink lock. A byte in a pipe ends the thread; a failed bus or a
 * vanished device ends it with a loss report.
 */
#include "platform/capture/FireWireBackend.h"

#include <arpa/inet.h>
#include <libavc1394/avc1394.h>
#include <libavc1394/rom1394.h>
#include <libiec61883/iec61883.h>
#include <libraw1394/csr.h>
#include <libraw1394/raw1394.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/capture/FireWireAvc.h"
#include "platform/graph/SystemClock.h"

namespace vokt::capture {

namespace {

constexpr int kSubunitTypeCamera = 7 << 19; // the camera subunit

// Owns a libraw1394 handle and destroys it once, hence no copying. h stays null when opening
// failed, so users test it before each use.
struct Handle {
    static constexpr int kNone = -2;
    raw1394handle_t h = nullptr;
    // A handle on the port, on no port (-1), or none yet (kNone).
    explicit Handle(int port = -1)
    {
        if (port >= 0) h = raw1394_new_handle_on_port(port);
        else if (port == -1) h = raw1394_new_handle();
    }
    ~Handle()
    {
        if (h) raw1394_destroy_handle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Reads the first five quadlets of the node's configuration ROM one at a time. They arrive in
// big-endian order, and ntohl turns them into the host order GuidFromConfigRom expects. One failed
// read gives up the whole GUID.
std::optional<uint64_t> ReadGuid(raw1394handle_t h, nodeid_t node)
{
    quadlet_t q[5] = {};
    for (int i = 0; i < 5; ++i) {
        if (raw1394_read(h, node, CSR_REGISTER_BASE + CSR_CONFIG_ROM + 4 * i, 4, &q[i]) < 0) return std::nullopt;
        q[i] = ntohl(q[i]);
    }
    return avc::GuidFromConfigRom(std::span<const uint32_t>(q, 5));
}

// The ports and nodes of the AV/C DV devices on the bus.
struct BusDevice {
    DeviceDescriptor descriptor;
    int port = 0;
    nodeid_t node = 0;
};

std::vector<BusDevice> ScanBus()
{
    std::vector<BusDevice> found;
    // This handle is bound to no port and serves only to count them; each port then gets a handle
    // of its own.
    Handle probe;
    if (!probe.h) return found; // no FireWire stack or no access: no device
    const int ports = raw1394_get_port_info(probe.h, nullptr, 0);
    for (int port = 0; port < ports; ++port) {
        Handle h(port);
        if (!h.h) continue;
        const int nodes = raw1394_get_nodecount(h.h);
        for (int n = 0; n < nodes; ++n) {
            // A node address is the local bus number in the upper ten bits and the node in the
            // lower six: node 2 becomes 0xFFC2.
            const nodeid_t node = nodeid_t(0xFFC0 | n);
            rom1394_directory dir{};
            if (rom1394_get_directory(h.h, node, &dir) < 0) continue;
            const bool avcNode = rom1394_get_node_type(&dir) == ROM1394_NODE_TYPE_AVC;
            // The label is copied before the directory that owns it is freed.
            QString label = dir.label ? QString::fromUtf8(dir.label) : QString();
            rom1394_free_directory(&dir);
            if (!avcNode) continue;
            const bool tape = avc1394_check_subunit_type(h.h, node, AVC1394_SUBUNIT_TYPE_VCR);
            const bool camera = avc1394_check_subunit_type(h.h, node, kSubunitTypeCamera);
            if (!tape && !camera) continue;
            const auto guid = ReadGuid(h.h, node);
            // A device without a readable GUID is left out, because Open and the check after a bus
            // reset recognise devices by it alone.
            if (!guid) continue;
            BusDevice d;
            d.descriptor.id = *guid;
            d.descriptor.friendlyName = label.isEmpty() ? QStringLiteral("DV Camcorder") : label;
            d.port = port;
            d.node = node;
            found.push_back(d);
        }
    }
    return found;
}

// One opened device. Commands may come from several threads and take turns under m_avcLock; the
// sink is guarded separately by m_sinkLock, so a slow deck's answer does not hold up frame
// delivery.
class CFireWireSession : public IDeviceSession {
public:
    CFireWireSession(const BusDevice& device) : m_device(device), m_handle(device.port) {}
    // The receive thread uses this object's members, so it must be joined before they go.
    ~CFireWireSession() override { StopStreaming(); }

    HRESULT GetFormatFrame(std::vector<uint8_t>* frame) override
    {
        // The format follows the deck's signal: a blank frame of that size with its header's DSF bit.
        long signal = 0;
        HRESULT hr = GetInputSignal(&signal);
        if (FAILED(hr)) return hr;
        const bool pal = signal == ED_TRANSBASIC_SIGNAL_625_50_SD || signal == ED_TRANSBASIC_SIGNAL_625_50_SDL;
        // The header is one CFrameReceiver would accept too: byte 3 has its top bit set in 0xBF
        // for 144000 bytes and clear in 0x3F for 120000.
        frame->assign(pal ? 144000 : 120000, 0xFF);
        (*frame)[0] = 0x1F;
        (*frame)[1] = 0x07;
        (*frame)[2] = 0x00;
        (*frame)[3] = pal ? 0xBF : 0x3F;
        return S_OK;
    }
    void SetEventSink(IDeviceEvents* events) override
    {
        // Callbacks run with this lock held, so once a call with null returns, the old sink is no
        // longer in use. For the same reason a sink must not call this from its own callback: the
        // mutex is not recursive and would deadlock.
        std::lock_guard lk(m_sinkLock);
        m_sink = events;
    }
    HRESULT StartStreaming() override
    {
        // A second start while the thread exists changes nothing.
        if (m_thread.joinable()) return S_OK;
        if (!m_rx.h) m_rx.h = raw1394_new_handle_on_port(m_device.port);
        if (!m_rx.h) return HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED);
        int oplug = -1, iplug = -1, bandwidth = 0;
        m_channel = iec61883_cmp_connect(m_rx.h, m_device.node, &oplug, raw1394_get_local_id(m_rx.h), &iplug, &bandwidth);
        if (m_channel < 0) m_channel = 63; // broadcast, as decks without plug control send
        m_oplug = oplug;
        m_iplug = iplug;
        m_frames = iec61883_dv_fb_init(m_rx.h, &CFireWireSession::Receive, this);
        if (!m_frames || iec61883_dv_fb_start(m_frames, m_channel) < 0) {
            if (m_frames) iec61883_dv_fb_close(m_frames);
            m_frames = nullptr;
            return HRESULT_FROM_WIN32(ERROR_BUSY); // held by another program
        }
        raw1394_busreset_notify(m_rx.h, RAW1394_NOTIFY_ON);
        raw1394_set_bus_reset_handler(m_rx.h, &CFireWireSession::BusReset);
        raw1394_set_userdata(m_rx.h, this);
        // The pipe must exist before the thread starts, as the loop polls its read end from the
        // outset.
        if (pipe(m_stopPipe) != 0) return E_FAIL;
        m_thread = std::thread([this] { ReceiveLoop(); });
        return S_OK;
    }
    void StopStreaming() override
    {
        // The loop waits without a timeout, so the byte is what wakes it. A thread that ended by
        // itself after a loss is still joinable and is cleaned up here as well. Never call this on
        // the receive thread, which would then join itself.
        if (m_thread.joinable()) {
            const char c = 0;
            [[maybe_unused]] auto n = write(m_stopPipe[1], &c, 1);
            m_thread.join();
            close(m_stopPipe[0]);
            close(m_stopPipe[1]);
        }
        // Closed only after the join, because the thread's bus iterations feed this receiver.
        if (m_frames) {
            iec61883_dv_fb_close(m_frames);
            m_frames = nullptr;
        }
        if (m_rx.h && m_oplug >= 0)
            iec61883_cmp_disconnect(m_rx.h, m_device.node, m_oplug, raw1394_get_local_id(m_rx.h), m_iplug, m_channel, 0);
    }

    HRESULT GetDeviceType(long* type) override
    {
        if (!m_handle.h) return HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED);
        // Tape is asked first, so a camcorder with both a tape and a camera subunit counts as a
        // VCR.
        if (avc1394_check_subunit_type(m_handle.h, m_device.node, AVC1394_SUBUNIT_TYPE_VCR)) *type = ED_DEVTYPE_VCR;
        else if (avc1394_check_subunit_type(m_handle.h, m_device.node, kSubunitTypeCamera)) *type = ED_DEVTYPE_CAMERA;
        else *type = 0;
        return S_OK;
    }
    HRESULT GetMode(long* mode) override
    {
        // The answer's opcode is the transport state itself, such as kOpPlay, and not an echo of
        // the query; that is why opcode and operand both go into the mapping.
        auto r = Status(avc::kOpTransportState, 0x7F);
        if (!r) return HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED);
        *mode = avc::ModeForTransportState(r->opcode, r->operands.empty() ? 0 : r->operands[0]);
        return S_OK;
    }
    HRESULT PutMode(long mode) override
    {
        const auto c = avc::CommandForMode(mode);
        if (!c) return E_INVALIDARG;
        auto r = Transaction(avc::kCtypeControl, c->opcode, c->operand);
        if (!r) return HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED);
        // A deck still on its way to the new mode counts as success, so a GetMode right afterwards
        // may not show it yet.
        return r->code == avc::kResponseAccepted || r->code == avc::kResponseInTransition ? S_OK : E_FAIL;
    }
    bool NotifiesModeChanges() override { return false; } // polled
    HRESULT GetMediumStatus(long* status) override
    {
        auto r = Status(avc::kOpMediumInfo, 0x7F);
        if (!r) return HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED);
        *status = avc::MediumStatusFromResponse(*r);
        // The parser's 0 means no usable answer and becomes E_FAIL.
        return *status ? S_OK : E_FAIL;
    }
    HRESULT GetInputSignal(long* signal) override
    {
        // The input signal is a property of the whole unit, so this query does not go to the tape
        // subunit like the others.
        auto r = Transaction(avc::kCtypeStatus, avc::kOpInputSignalMode, 0xFF, avc::kSubunitUnit);
        if (!r) return HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED);
        *signal = avc::SignalFromResponse(*r);
        return *signal ? S_OK : E_FAIL;
    }
    bool HasTimecodeReader() override { return true; }
    HRESULT GetTimecode(TIMECODE_SAMPLE* sample) override
    {
        auto r = Status(avc::kOpTimeCode, 0x71);
        if (!r) return HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED);
        // The timecode bytes do not tell 25 from 30 frames a second, so the signal is queried as
        // well, a second transaction per call. If that query fails, signal stays 0 and the
        // timecode is labelled as a 30-frame one.
        long signal = 0;
        GetInputSignal(&signal);
        const bool pal = signal == ED_TRANSBASIC_SIGNAL_625_50_SD || signal == ED_TRANSBASIC_SIGNAL_625_50_SDL;
        return avc::ParseTimecodeResponse(*r, pal, sample) ? S_OK : E_FAIL;
    }

private:
    std::optional<avc::Response> Status(uint8_t opcode, uint8_t operand)
    {
        return Transaction(avc::kCtypeStatus, opcode, operand);
    }
    // Sends one command and waits for its answer. Null stands alike for no handle, no answer and
    // an answer that does not parse; callers report each as ERROR_DEVICE_REMOVED.
    std::optional<avc::Response> Transaction(uint8_t ctype, uint8_t opcode, uint8_t operand,
                                             uint8_t subunit = avc::kSubunitTapeRecorder)
    {
        if (!m_handle.h) return std::nullopt;
        std::lock_guard lk(m_avcLock);
        // Packs the four bytes from the top down: a transport state query is 0x01, 0x20, 0xD0,
        // 0x7F, giving 0x0120D07F. The second quadlet only fills up the operands.
        quadlet_t request[2] = {quadlet_t(ctype) << 24 | quadlet_t(subunit) << 16 | quadlet_t(opcode) << 8 | operand,
                                0xFFFFFFFF};
        unsigned int responseLength = 0;
        quadlet_t* response = avc1394_transaction_block2(m_handle.h, m_device.node, request, 2, &responseLength, 2);
        if (!response) return std::nullopt;
        std::vector<uint8_t> bytes;
        // Unpacks each quadlet highest byte first, the reverse of the packing above: 0x0C20C375
        // becomes 0C 20 C3 75, a stable answer saying play forward. The copy is made before the
        // close below, which ends the use of the library's buffer.
        for (unsigned i = 0; i < responseLength; ++i)
            for (int b = 3; b >= 0; --b) bytes.push_back(uint8_t(response[i] >> (8 * b)));
        avc1394_transaction_block_close(m_handle.h);
        return avc::ParseResponse(bytes);
    }

    // The library calls back with a plain pointer; self is the session given to
    // iec61883_dv_fb_init.
    static int Receive(unsigned char* data, int length, int complete, void* self)
    {
        auto* s = static_cast<CFireWireSession*>(self);
        return s->m_receiver.OnReceive(data, length, complete);
    }
    void OnWholeFrame(const uint8_t* data, size_t length)
    {
        std::lock_guard lk(m_sinkLock);
        // The frame is stamped on delivery, with the clock the graph uses. The sink gets the
        // library's memory, so it must copy what it wants to keep.
        if (m_sink) m_sink->OnFrame(data, length, CSystemClock::Now());
    }
    static int BusReset(raw1394handle_t h, unsigned int generation)
    {
        // Without the new generation number, later requests on this handle would be refused as
        // stale. The bus scan is left to ReceiveLoop, outside the library's callback.
        raw1394_update_generation(h, generation);
        auto* s = static_cast<CFireWireSession*>(raw1394_get_userdata(h));
        s->m_busReset = true;
        return 0;
    }
    void ReceiveLoop()
    {
        pollfd fds[2] = {{raw1394_get_fd(m_rx.h), POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        for (;;) {
            // An interrupted wait is simply repeated.
            if (poll(fds, 2, -1) < 0) continue;
            // The stop pipe is looked at before the bus, so a requested stop wins over pending
            // data and returns without reporting a loss.
            if (fds[1].revents) return;
            // Frame and bus reset callbacks run inside this call, on this thread.
            if ((fds[0].revents & POLLIN) && raw1394_loop_iterate(m_rx.h) < 0) break;
            if (m_busReset.exchange(false)) {
                bool present = false;
                // A reset happens whenever something joins or leaves the bus, so the device is
                // looked up by GUID. If it is still there, Arrival is reported even though it
                // never left. Change handlers run on this thread and hold up reception meanwhile.
                for (const auto& d : ScanBus()) present |= d.descriptor.id == m_device.descriptor.id;
                ReportDeviceChange(present ? DeviceChange::Arrival : DeviceChange::RemoveComplete);
                if (!present) break;
            }
        }
        // Reached only by the breaks above: a failed bus iteration or a device gone after a reset.
        std::lock_guard lk(m_sinkLock);
        if (m_sink) m_sink->OnDeviceLost(true, true);
    }

    BusDevice m_device;
    Handle m_handle;
    // Stays empty until the first StartStreaming and is then kept for later starts.
    Handle m_rx{Handle::kNone};
    std::mutex m_avcLock;
    std::mutex m_sinkLock;
    IDeviceEvents* m_sink = nullptr; // guarded by m_sinkLock
    // The lambda captures this, so a session must stay at the address where it was built.
    avc::CFrameReceiver m_receiver{[this](const uint8_t* d, size_t n) { OnWholeFrame(d, n); }};
    iec61883_dv_fb_t m_frames = nullptr;
    int m_channel = 63, m_oplug = -1, m_iplug = -1;
    int m_stopPipe[2] = {-1, -1};
    std::atomic<bool> m_busReset{false};
    std::thread m_thread;
};

class CFireWireBackend : public IDeviceBackend {
public:
    std::vector<DeviceDescriptor> Enumerate() override
    {
        std::vector<DeviceDescriptor> out;
        for (const auto& d : ScanBus()) out.push_back(d.descriptor);
        return out;
    }
    HRESULT Open(uint64_t id, std::unique_ptr<IDeviceSession>* session) override
    {
        if (!session) return E_POINTER;
        // Scans afresh instead of relying on an earlier Enumerate, since port and node numbers can
        // change with each bus reset while the GUID does not.
        for (const auto& d : ScanBus())
            if (d.descriptor.id == id) {
                *session = std::make_unique<CFireWireSession>(d);
                return S_OK;
            }
        return E_FAIL;
    }
};

} // namespace

std::shared_ptr<IDeviceBackend> CreateFireWireBackend() { return std::make_shared<CFireWireBackend>(); }

} // namespace vokt::capture
