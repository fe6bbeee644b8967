// The DV device layer: the enumerator over the backends, the "Capture" filter's pins, time stamps,
// transport and events on the simulated deck.
#include <gtest/gtest.h>

#include <QFile>
#include <atomic>
#include <fstream>
#include <thread>

#include "tests/common/TestSupport.h"
#include "platform/capture/CaptureFilter.h"
#include "platform/capture/CaptureInterfaces.h"
#include "platform/capture/FireWireBackend.h"
#include "platform/capture/SimulatedDeck.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/RecordingSink.h"

using namespace vokt::capture;
using vokt::test::Media;

namespace {

// A 625/50 DV frame is 12 DIF sequences of 150 blocks of 80 bytes: 12 * 150 * 80 = 144000.
constexpr size_t kFrame625 = 144000;

// Raw DV has no file header, so a frame lies at index times frame size: frame 5 of a 625/50 file
// starts at byte 720000. The buffer starts zeroed, and whatever a short read doesn't reach stays
// zero.
std::vector<uint8_t> ReadFileFrame(const std::string& path, size_t frameSize, int64_t index)
{
    std::ifstream f(path, std::ios::binary);
    f.seekg(std::streamoff(index * int64_t(frameSize)));
    std::vector<uint8_t> v(frameSize);
    f.read(reinterpret_cast<char*>(v.data()), std::streamsize(frameSize));
    return v;
}

// A deck with default settings and the 625/50 tape. Tests change the fields they need before
// handing the configuration to ScopedDeck, which installs the deck at once.
SimulatedDeckConfig Deck625()
{
    SimulatedDeckConfig c;
    c.file = QString::fromStdString(Media("dv625.dv"));
    return c;
}

// Installs a deck for the test's lifetime.
struct ScopedDeck {
    std::shared_ptr<CSimulatedDeck> deck;
    explicit ScopedDeck(SimulatedDeckConfig c) : deck(CSimulatedDeck::Install(std::move(c))) {}
    // Declare the deck before any CaptureRig: locals are destroyed in reverse order, so the graph
    // is stopped and its filters released before the deck is removed.
    ~ScopedDeck() { deck->Remove(); }
    CSimulatedDeck* operator->() const { return deck.get(); }
};

// The listed device with the id, bound to its filter; null when it is not listed.
ComPtr<IBaseFilter> BindDevice(uint64_t id)
{
    ComPtr<ICreateDevEnum> devEnum;
    ComPtr<IEnumMoniker> e;
    // The comparison is with S_OK, not FAILED: an empty category returns S_FALSE, a success code,
    // and leaves the enumerator null.
    if (FAILED(CreateSystemDeviceEnum(&devEnum)) ||
        devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &e, 0) != S_OK)
        return {};
    ComPtr<IMoniker> m;
    ULONG got = 0;
    while (e->Next(1, &m, &got) == S_OK) {
        ComPtr<IBaseFilter> f;
        std::vector<BYTE> bytes;
        // A device that can't be bound or doesn't tell its ID is passed over, so it can't hide a
        // later one that matches.
        if (FAILED(m->BindToObject(&f)) || FAILED(f.As<IAMExtDevice>()->get_ExternalDeviceID(&bytes))) continue;
        uint64_t v = 0;
        // The ID comes as bytes with the lowest first, so the value is built from index 7 down: EF
        // CD AB 89 67 45 23 01 becomes 0x0123456789ABCDEF.
        for (int i = 7; i >= 0; --i) v = v << 8 | bytes[size_t(i)];
        if (v == id) return f;
    }
    return {};
}

// BindDevice for tests in which the device must be there. A missing one is recorded as a failure
// but still returned as null, so callers that use the filter directly assert on it first. To check
// that a device is gone, call BindDevice instead.
ComPtr<IBaseFilter> FindDevice(uint64_t id)
{
    ComPtr<IBaseFilter> f = BindDevice(id);
    EXPECT_TRUE(f) << "device " << id << " not listed";
    return f;
}

// Device → capture pin → recording sink; preview pin → a second sink.
struct CaptureRig {
    ComPtr<IGraphBuilder> graph;
    ComPtr<ICaptureGraphBuilder2> builder;
    ComPtr<IBaseFilter> device;
    ComPtr<CRecordingSink> capture, preview;

    explicit CaptureRig(uint64_t id)
    {
        // These are EXPECT checks because gtest's ASSERT macros can't be used in a constructor.
        // The order matters: the builder needs its graph, and the filters must be in the graph,
        // before RenderStream connects them.
        EXPECT_EQ(CreateFilterGraph(&graph), S_OK);
        EXPECT_EQ(CreateCaptureGraphBuilder(&builder), S_OK);
        EXPECT_EQ(builder->SetFiltergraph(graph.Get()), S_OK);
        device = FindDevice(id);
        capture = ComPtr<CRecordingSink>(new CRecordingSink);
        preview = ComPtr<CRecordingSink>(new CRecordingSink);
        // Only the capture sink is set to keep a whole 625/50 frame, since the tests compare its
        // data with the tape file; the preview sink's data isn't looked at.
        capture->SetCaptureBytes(kFrame625);
        EXPECT_EQ(graph->AddFilter(device.Get(), QStringLiteral("Capture")), S_OK);
        EXPECT_EQ(graph->AddFilter(capture.Get(), QStringLiteral("Sink")), S_OK);
        EXPECT_EQ(graph->AddFilter(preview.Get(), QStringLiteral("Preview Sink")), S_OK);
        EXPECT_EQ(builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Interleaved, device.Get(), nullptr,
                                        capture.Get()),
                  S_OK);
        EXPECT_EQ(builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Interleaved, device.Get(), nullptr,
                                        preview.Get()),
                  S_OK);
    }
    ~CaptureRig()
    {
        // Streaming is stopped while the device and sinks are still held. The check covers a graph
        // that was never created.
        if (auto control = graph.As<IMediaControl>()) control->Stop();
    }
    // The result is handed back unchecked, so that a test can also expect Run to fail.
    HRESULT Run() { return graph.As<IMediaControl>()->Run(); }
    // Events until none is left within the wait.
    std::vector<std::pair<long, LONG_PTR>> Events(long waitMs)
    {
        std::vector<std::pair<long, LONG_PTR>> out;
        auto ev = graph.As<IMediaEventEx>();
        long code;
        LONG_PTR p1, p2;
        // The full wait applies only until the first event; after that, 200 ms without a new one
        // ends the list. With Events(5000), a silent graph costs 5 seconds, while a burst is
        // returned 200 ms after its last event.
        while (ev->GetEvent(&code, &p1, &p2, out.empty() ? waitMs : 200) == S_OK) {
            // FreeEventParams releases any object the event refers to, so the stored parameter may
            // be compared as a pointer value but not dereferenced on the strength of this list.
            out.emplace_back(code, p1);
            ev->FreeEventParams(code, p1, p2);
        }
        return out;
    }
};

// Checks the condition about every 10 ms and once more after the last sleep. For 2000 ms that is
// up to 201 checks; below 10 ms it is a single check without waiting.
bool WaitFor(const std::function<bool()>& cond, int ms)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

} // namespace

TEST(CaptureDevices, WithoutAFireWirePortTheBusListsNothingAndAnEmptyCategoryIsSFalse)
{
    // This machine (and CI) has no FireWire port: the backend lists nothing and says nothing.
    EXPECT_TRUE(CreateFireWireBackend()->Enumerate().empty());
    ComPtr<ICreateDevEnum> devEnum;
    ASSERT_EQ(CreateSystemDeviceEnum(&devEnum), S_OK);
    ComPtr<IEnumMoniker> e;
    // S_FALSE would pass a SUCCEEDED check, so the null enumerator is checked as well.
    EXPECT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &e, 0), S_FALSE);
    EXPECT_FALSE(e);
}

TEST(CaptureDevices, EnumeratorNamesAndIds)
{
    SimulatedDeckConfig c = Deck625();
    // All eight bytes differ, so a wrong byte order would show in the ID check at the end.
    c.id = 0x0123456789ABCDEFull;
    c.friendlyName = QStringLiteral("Deck One");
    c.description = QStringLiteral("DV VCR");
    ScopedDeck deck(c);

    ComPtr<ICreateDevEnum> devEnum;
    ASSERT_EQ(CreateSystemDeviceEnum(&devEnum), S_OK);
    ComPtr<IEnumMoniker> e;
    ASSERT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &e, 0), S_OK);
    ComPtr<IMoniker> m;
    ULONG got = 0;
    ASSERT_EQ(e->Next(1, &m, &got), S_OK);
    ComPtr<IPropertyBag> bag;
    ASSERT_EQ(m->BindToStorage(&bag), S_OK);
    VARIANT v;
    ASSERT_EQ(bag->Read(QStringLiteral("FriendlyName"), &v, nullptr), S_OK);
    EXPECT_EQ(v.bstrVal, QStringLiteral("Deck One"));
    ASSERT_EQ(bag->Read(QStringLiteral("Description"), &v, nullptr), S_OK);
    EXPECT_EQ(v.bstrVal, QStringLiteral("DV VCR"));
    // The simulated deck must be the only device listed, so a second Next finds nothing.
    EXPECT_EQ(e->Next(1, &m, &got), S_FALSE);

    ComPtr<IBaseFilter> f = FindDevice(c.id);
    ASSERT_TRUE(f);
    std::vector<BYTE> id;
    ASSERT_EQ(f.As<IAMExtDevice>()->get_ExternalDeviceID(&id), S_OK);
    EXPECT_EQ(id, (std::vector<BYTE>{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}));
}

TEST(CaptureDevices, PinsOfferInterleavedDvWithTheFormatBlockOnlyForDvDevices)
{
    for (bool dvsd : {true, false}) {
        // The deck lives for one pass of the loop, so the second kind is installed only after the
        // first has been removed.
        SimulatedDeckConfig c = Deck625();
        c.offersDvsd = dvsd;
        ScopedDeck deck(c);
        ComPtr<IBaseFilter> f = FindDevice(c.id);
        ASSERT_TRUE(f);
        ComPtr<IEnumPins> pins;
        ASSERT_EQ(f->EnumPins(&pins), S_OK);
        ComPtr<IPin> pin;
        ULONG got = 0;
        int outputs = 0;
        while (pins->Next(1, &pin, &got) == S_OK) {
            ++outputs;
            ComPtr<IEnumMediaTypes> types;
            ASSERT_EQ(pin->EnumMediaTypes(&types), S_OK);
            AM_MEDIA_TYPE* t = nullptr;
            ASSERT_EQ(types->Next(1, &t, &got), S_OK);
            // Checked in both directions: a DV device must offer dvsd first, and one without it
            // must not. The rest of the format is checked only for the DV device.
            EXPECT_EQ(t->subtype == MEDIASUBTYPE_dvsd, dvsd);
            if (dvsd) {
                EXPECT_EQ(t->majortype, MEDIATYPE_Interleaved);
                EXPECT_EQ(t->formattype, FORMAT_DvInfo);
                EXPECT_EQ(t->cbFormat, kDvInfoSize);
                EXPECT_EQ(t->lSampleSize, kFrame625);
            }
            // The caller owns the media type that Next returns, together with its format block.
            DeleteMediaType(t);
        }
        // One output for capture and one for preview.
        EXPECT_EQ(outputs, 2);
    }
}

TEST(CaptureDevices, PlayDeliversTheTapesFramesInOrderAtTheFrameRateOnBothPins)
{
    ScopedDeck deck(Deck625());
    CaptureRig rig(deck->Config().id);
    // The tape is already playing when the graph starts, yet the first sample must still be frame
    // 0 of the file, as the loop below checks.
    deck->SetMode(ED_MODE_PLAY);
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_TRUE(rig.capture->WaitForSamples(12, 10000));
    EXPECT_TRUE(rig.preview->WaitForSamples(3, 5000));
    rig.graph.As<IMediaControl>()->Stop();

    // Taken after Stop, so the list is complete before it is compared.
    const auto samples = rig.capture->Samples();
    const std::string file = Media("dv625.dv");
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(samples[i].length, long(kFrame625));
        EXPECT_EQ(samples[i].data, ReadFileFrame(file, kFrame625, int64_t(i)));
        // Times are in units of 100 ns: 400000 is 40 ms, one frame at 25 frames per second.
        EXPECT_EQ(samples[i].stop - samples[i].start, 400000);
        // Stamped from the frame's own arrival time, moved onto the graph's clock: one frame time
        // apart (within the microseconds of reading two clocks).
        if (i > 0) {
            EXPECT_NEAR(double(samples[i].start - samples[i - 1].start), 400000.0, 5000.0);
        }
    }
}

TEST(CaptureDevices, TimestampGapsAndRepeatsComeThroughAsTheDeviceSentThem)
{
    SimulatedDeckConfig c = Deck625();
    c.gaps = {{5, 2}};     // two frame times pass without a frame before the sixth
    c.repeats = {{8, 2}};  // the ninth frame comes three times
    ScopedDeck deck(c);
    CaptureRig rig(c.id);
    deck->SetMode(ED_MODE_PLAY);
    ASSERT_EQ(rig.Run(), S_OK);
    // Fourteen samples cover the highest index used below, which is 11.
    ASSERT_TRUE(rig.capture->WaitForSamples(14, 10000));
    rig.graph.As<IMediaControl>()->Stop();
    const auto s = rig.capture->Samples();
    // The two empty frame times add to the normal step of one: 3 * 40 ms = 120 ms between the
    // fifth and sixth samples.
    EXPECT_NEAR(double(s[5].start - s[4].start), 3 * 400000.0, 5000.0);
    EXPECT_NEAR(double(s[6].start - s[5].start), 400000.0, 5000.0);
    const std::string file = Media("dv625.dv");
    EXPECT_EQ(s[5].data, ReadFileFrame(file, kFrame625, 5)); // no frame of the tape is lost in a gap
    // Tape frame 8 arrives as samples 8, 9 and 10, so tape frame 9 is sample 11: from there on,
    // the sample index runs two ahead of the tape.
    EXPECT_EQ(s[9].data, s[8].data);
    EXPECT_EQ(s[10].data, s[8].data);
    EXPECT_EQ(s[11].data, ReadFileFrame(file, kFrame625, 9));
}

TEST(CaptureDevices, TransportStateMachineTapeAndNotification)
{
    SimulatedDeckConfig c = Deck625();
    ScopedDeck deck(c);
    ComPtr<IBaseFilter> f = FindDevice(c.id);
    auto transport = f.As<IAMExtTransport>();
    ASSERT_TRUE(transport);
    long v = 0;
    EXPECT_EQ(transport->GetStatus(ED_NOTIFY_HEVENT_GET, &v), S_OK);
    // E_PENDING is the good answer here: the request is accepted, and the change is reported later
    // through the event.
    EXPECT_EQ(transport->GetStatus(ED_MODE_CHANGE_NOTIFY, &v), E_PENDING);
    CEvent* notify = transport->GetNotifyEvent();
    // Cleared before the first command, so that finding it set after the loop can only come from
    // what happened since.
    notify->Reset();

    struct Step {
        long command, mode;
    };
    // The commands run on one deck in this order, each from the mode the last one left. A single
    // step has no mode of its own: after STEP_FWD the deck reads back as FREEZE.
    for (const Step s : {Step{ED_MODE_PLAY, ED_MODE_PLAY}, Step{ED_MODE_FREEZE, ED_MODE_FREEZE},
                         Step{ED_MODE_STEP_FWD, ED_MODE_FREEZE}, Step{ED_MODE_FF, ED_MODE_FF},
                         Step{ED_MODE_REW, ED_MODE_REW}, Step{ED_MODE_STOP, ED_MODE_STOP}}) {
        SCOPED_TRACE(s.command);
        EXPECT_EQ(transport->put_Mode(s.command), S_OK);
        EXPECT_EQ(transport->get_Mode(&v), S_OK);
        EXPECT_EQ(v, s.mode);
    }
    EXPECT_TRUE(notify->IsSet());
    EXPECT_EQ(transport->put_Mode(12345), E_INVALIDARG);

    EXPECT_EQ(transport->GetStatus(ED_MEDIA_STATUS, &v), S_OK);
    EXPECT_EQ(v, ED_MEDIA_DVC);
    EXPECT_EQ(transport->GetTransportBasicParameters(ED_TRANSBASIC_INPUT_SIGNAL, &v, nullptr), S_OK);
    EXPECT_EQ(v, ED_TRANSBASIC_SIGNAL_625_50_SD);
    long type = 0;
    EXPECT_EQ(f.As<IAMExtDevice>()->GetCapability(ED_DEVCAP_DEVICE_TYPE, &type, nullptr), S_OK);
    EXPECT_EQ(type, ED_DEVTYPE_VCR);

    // Without a tape nothing plays; the medium says so.
    deck->SetTape(false);
    EXPECT_EQ(transport->GetStatus(ED_MEDIA_STATUS, &v), S_OK);
    EXPECT_EQ(v, ED_MEDIA_NOT_PRESENT);
    // The command itself still returns S_OK; that the tape didn't start shows only in the mode
    // read back.
    EXPECT_EQ(transport->put_Mode(ED_MODE_PLAY), S_OK);
    EXPECT_EQ(transport->get_Mode(&v), S_OK);
    EXPECT_EQ(v, ED_MODE_STOP);
}

TEST(CaptureDevices, PolledTransportCameraAndMissingTimecodeReader)
{
    SimulatedDeckConfig c = Deck625();
    c.notifies = false;
    c.timecodeReader = false;
    c.deviceType = ED_DEVTYPE_CAMERA;
    ScopedDeck deck(c);
    ComPtr<IBaseFilter> f = FindDevice(c.id);
    long v = 0;
    // A device that can't notify answers E_NOTIMPL instead of E_PENDING, so its mode has to be
    // polled with get_Mode.
    EXPECT_EQ(f.As<IAMExtTransport>()->GetStatus(ED_MODE_CHANGE_NOTIFY, &v), E_NOTIMPL);
    // Without a timecode reader the interface itself is missing, so the query gives null instead
    // of a reader whose calls fail.
    EXPECT_FALSE(f.As<IAMTimecodeReader>());
    EXPECT_EQ(f.As<IAMExtTransport>()->get_Mode(&v), S_OK);
    EXPECT_EQ(v, 0); // a camcorder in camera mode
    EXPECT_EQ(f.As<IAMExtDevice>()->GetCapability(ED_DEVCAP_DEVICE_TYPE, &v, nullptr), S_OK);
    EXPECT_EQ(v, ED_DEVTYPE_CAMERA);
}

TEST(CaptureDevices, TimecodeReaderFollowsTheFramesOnBothSystems)
{
    struct Case {
        const char* file;
        DWORD first; // BCD of the tape's first frame
        long rate;
        long signal;
    };
    // The BCD digits read hours, minutes, seconds, frames: 0x10203005 is 10:20:30:05 and
    // 0x00005800 is 00:00:58:00.
    for (const Case k : {Case{"dv625.dv", 0x10203005, ED_FORMAT_SMPTE_25, ED_TRANSBASIC_SIGNAL_625_50_SD},
                         Case{"dv525.dv", 0x00005800, ED_FORMAT_SMPTE_30DROP, ED_TRANSBASIC_SIGNAL_525_60_SD}}) {
        SCOPED_TRACE(k.file);
        SimulatedDeckConfig c;
        c.file = QString::fromStdString(Media(k.file));
        ScopedDeck deck(c);
        CaptureRig rig(c.id);
        auto reader = rig.device.As<IAMTimecodeReader>();
        ASSERT_TRUE(reader);
        deck->SetMode(ED_MODE_PLAY);
        ASSERT_EQ(rig.Run(), S_OK);
        ASSERT_TRUE(rig.capture->WaitForSamples(1, 5000));
        // Stopping the tape limits how far it can run past the first sample before the timecode is
        // read.
        deck->SetMode(ED_MODE_STOP);
        TIMECODE_SAMPLE tc;
        ASSERT_EQ(reader->GetTimecode(&tc), S_OK);
        EXPECT_EQ(tc.timecode.wFrameRate, k.rate);
        // The reader tells the last frame that went out; the first was the tape's first.
        EXPECT_GE(tc.timecode.dwFrames, k.first);
        // In BCD 0x100 is one second, so 10:20:30:05 up to 10:20:31:04 passes. The 525/60 window
        // ends before 00:00:59:00 and so stays clear of the minute change, where drop-frame
        // counting skips numbers.
        EXPECT_LT(tc.timecode.dwFrames, k.first + 0x100);
        long signal = 0;
        rig.device.As<IAMExtTransport>()->GetTransportBasicParameters(ED_TRANSBASIC_INPUT_SIGNAL, &signal, nullptr);
        EXPECT_EQ(signal, k.signal);
    }
}

TEST(CaptureDevices, ADeviceHeldElsewhereFailsToRun)
{
    SimulatedDeckConfig c = Deck625();
    c.inUse = true;
    ScopedDeck deck(c);
    // Building the graph must work even though the device is taken; the failure is expected only
    // from Run.
    CaptureRig rig(c.id);
    EXPECT_TRUE(FAILED(rig.Run()));
}

TEST(CaptureDevices, LossAfterNFramesRaisesTheChosenEventsAndRemovesTheDevice)
{
    struct Case {
        bool errorAbort, deviceLost;
    };
    // Loss can be signalled by either event or by both; each case must raise exactly the chosen
    // ones, once each.
    for (const Case k : {Case{true, true}, Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(testing::Message() << k.errorAbort << k.deviceLost);
        SimulatedDeckConfig c = Deck625();
        c.loseAfterFrames = 7;
        c.lossAsErrorAbort = k.errorAbort;
        c.lossAsDeviceLost = k.deviceLost;
        ScopedDeck deck(c);
        // Atomic because the callback may run on another thread than the one that waits for the
        // count.
        std::atomic<int> removals{0};
        const int cookie = SubscribeDeviceChanges([&](DeviceChange ch) {
            if (ch == DeviceChange::RemoveComplete) ++removals;
        });
        {
            // The rig has a scope of its own, so the graph is gone before the subscription ends
            // and the deck is plugged in again.
            CaptureRig rig(c.id);
            deck->SetMode(ED_MODE_PLAY);
            ASSERT_EQ(rig.Run(), S_OK);
            const auto events = rig.Events(5000);
            int lost = 0, aborts = 0;
            for (const auto& [code, p1] : events) {
                if (code == EC_DEVICE_LOST) {
                    ++lost;
                    // COM objects are compared by their IUnknown pointer. The rig still holds the
                    // device, so the address can't have been reused.
                    EXPECT_EQ(reinterpret_cast<IUnknown*>(p1), static_cast<IUnknown*>(rig.device.Get()));
                }
                if (code == EC_ERRORABORT) {
                    ++aborts;
                    // The low 16 bits of an HRESULT made from a Win32 error hold the error code.
                    // The mask also drops the sign bits added when the value is widened to
                    // LONG_PTR.
                    EXPECT_EQ(p1 & 0xFFFF, LONG_PTR(ERROR_DEVICE_REMOVED));
                }
            }
            EXPECT_EQ(lost, k.deviceLost ? 1 : 0);
            EXPECT_EQ(aborts, k.errorAbort ? 1 : 0);
            EXPECT_TRUE(WaitFor([&] { return removals.load() == 1; }, 2000));
            // Exactly the frames sent before the loss arrive: none is dropped with the device and
            // none follows.
            EXPECT_EQ(rig.capture->SampleCount(), 7u);
            long v = 0;
            // The filter outlives its device; its calls then report the removal instead of an old
            // mode.
            EXPECT_EQ(rig.device.As<IAMExtTransport>()->get_Mode(&v), HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED));
            // BindDevice, because here a device that isn't listed is the expected result and
            // FindDevice would record a failure.
            EXPECT_FALSE(BindDevice(c.id));
        }
        UnsubscribeDeviceChanges(cookie);
        // The same deck returns with its old ID, which must be listed again.
        deck->Plug();
        EXPECT_TRUE(FindDevice(c.id));
    }
}

TEST(CaptureDevices, ArrivalIsReportedToSubscribers)
{
    std::atomic<int> arrivals{0};
    // Subscribed before the deck is installed, or the arrival would be missed.
    const int cookie = SubscribeDeviceChanges([&](DeviceChange ch) {
        if (ch == DeviceChange::Arrival) ++arrivals;
    });
    {
        ScopedDeck deck(Deck625());
        // Read without waiting: the arrival must have been reported by the time the deck's
        // constructor returns.
        EXPECT_EQ(arrivals.load(), 1);
    }
    UnsubscribeDeviceChanges(cookie);
}

TEST(CaptureDevices, RepeatedBuildRunDestroyLeavesNoThreadBehind)
{
    ScopedDeck deck(Deck625());
    deck->SetMode(ED_MODE_PLAY);
    // Takes the thread count of this process from the "Threads:" line that Linux keeps in
    // /proc/self/status; the result is 0 if the line isn't found.
    auto threads = [] {
        int n = 0;
        std::ifstream s("/proc/self/status");
        std::string line;
        while (std::getline(s, line))
            if (line.rfind("Threads:", 0) == 0) n = std::stoi(line.substr(8));
        return n;
    };
    // Counted with the deck installed and playing but before any graph exists, so threads the deck
    // already has belong to the baseline.
    const int before = threads();
    for (int i = 0; i < 20; ++i) {
        CaptureRig rig(deck->Config().id);
        ASSERT_EQ(rig.Run(), S_OK);
        ASSERT_TRUE(rig.capture->WaitForSamples(1, 5000));
    }
    // The check polls because threads may take a moment to end, and accepts fewer than before,
    // since one from the baseline may have ended too.
    EXPECT_TRUE(WaitFor([&] { return threads() <= before; }, 2000)) << threads() << " vs " << before;
}
