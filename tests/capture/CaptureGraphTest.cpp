// The capture graph on the simulated deck: build failures, the deck's transport through the graph,
// frames and split markers in the frame queue, scene records, dropped frames, device loss and a
// prompt teardown.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <fstream>
#include <thread>

#include "capture/CaptureGraph.h"
#include "dv/DVFrameQueue.h"
#include "platform/WindowMessages.h"
#include "platform/capture/SimulatedDeck.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"

using namespace vokt::capture;
using vokt::test::Media;

namespace {

// The graph takes these ids as one array, so an id's position decides which notification it stands
// for. The named constants below repeat some of the entries and must change with them; kMode, for
// example, is the fourth entry although its value is the highest.
constexpr UINT kIds[8] = {0x8001, 0x8002, 0x8003, 0x8008, 0x8004, 0x8005, 0x8006, 0x8007};
constexpr UINT kGraphEvent = 0x8001, kNextFile = 0x8002, kStopped = 0x8003, kMode = 0x8008, kFrames = 0x8007;
// Bytes in one 625-line DV frame. It is both the size of a popped frame and the stride between
// frames in the clip, so the helpers that use it fit 625-line media only.
constexpr size_t kFrame625CaptureGraph = 144000;

// Records the graph's messages in order of arrival. They come in through the Qt event loop, so a
// test sees new ones only while events are being processed, which is what WaitFor does.
class CReceiver : public QObject, public CMessageTarget {
public:
    CReceiver() : CMessageTarget(this) {}
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    struct Msg {
        UINT msg;
        WPARAM w;
        LPARAM l;
    };
    std::vector<Msg> got;
    int Count(UINT msg) const
    {
        return int(std::count_if(got.begin(), got.end(), [&](const Msg& m) { return m.msg == msg; }));
    }
    // The condition is tested before the first wait and again for the return value, so it runs at
    // least twice even when it holds at once. A condition with side effects has to remember its
    // own success.
    bool WaitFor(const std::function<bool()>& cond, int ms)
    {
        QElapsedTimer t;
        t.start();
        while (!cond() && t.elapsed() < ms) vokt::test::ProcessEventsOrSleep(10);
        return cond();
    }

protected:
    LRESULT OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam) override
    {
        got.push_back({msg, wParam, lParam});
        return 0;
    }
};

// Keeps the simulated deck installed for the length of a scope. Tests declare it before their Rig,
// so the graph is destroyed while the deck is still there.
struct ScopedDeckCaptureGraph {
    std::shared_ptr<CSimulatedDeck> deck;
    explicit ScopedDeckCaptureGraph(SimulatedDeckConfig c) : deck(CSimulatedDeck::Install(std::move(c))) {}
    ~ScopedDeckCaptureGraph() { deck->Remove(); }
    CSimulatedDeck* operator->() const { return deck.get(); }
};

SimulatedDeckConfig DeckOn(const char* media)
{
    SimulatedDeckConfig c;
    c.file = QString::fromStdString(Media(media));
    return c;
}

// A graph built on the deck, reporting to the receiver.
struct Rig {
    CReceiver window;
    QWidget preview; // the window the preview renderer draws into
    QString error;
    CDVFrameQueue queue;
    // Declared last so that it is destroyed first: the graph has been given pointers to the queue,
    // the preview widget, the error string and the receiver's window, and these must outlive it.
    std::unique_ptr<CCaptureGraph> graph = std::make_unique<CCaptureGraph>();
    explicit Rig(int slotCount = 150)
    {
        EXPECT_TRUE(queue.Create(slotCount));
        preview.resize(360, 288);
        graph->m_hwndVideo = &preview;
        graph->SetErrorTextBuffer(&error);
        graph->SetNotifyMessages(window.GetSafeHwnd(), kIds);
    }
    // Build takes the 64-bit device id as two halves, low one first: 0x1234 is passed as 0x1234
    // and 0.
    HRESULT Build(uint64_t id) { return graph->Build(uint32_t(id), uint32_t(id >> 32), &queue); }
};

// What the writer side of the queue sees: frames (bytes) and markers, in order.
struct Entry {
    int32_t type;
    uint8_t flag;
    std::vector<uint8_t> frame;
};

// Plays the writer's part. PopTimeout gives an entry's type and flag, then PopFrame copies a frame
// out, or Pop removes any other kind. It returns after the end-of-stream entry or when nothing
// arrives within the timeout, so a caller that needs a proper end must check the last entry's
// type.
std::vector<Entry> DrainUntilEnd(CDVFrameQueue& q, int timeoutMs)
{
    std::vector<Entry> out;
    for (;;) {
        q.StartReading();
        int32_t type = 0;
        uint8_t flag = 0;
        if (q.PopTimeout(&type, &flag, uint32_t(timeoutMs)) != 0) break;
        Entry e{type, flag, {}};
        if (type == CDVFrameQueue::Frame) {
            e.frame.resize(kFrame625CaptureGraph);
            q.PopFrame(&type, e.frame.data());
        } else {
            q.Pop();
        }
        out.push_back(std::move(e));
        if (type == CDVFrameQueue::EndOfStream) break;
    }
    return out;
}

// Reads one frame straight from the clip, as the reference for what was captured. Frame 100, for
// instance, starts at byte 14,400,000. If the read falls outside the file, the bytes not read stay
// zero.
std::vector<uint8_t> FileFrame(const std::string& path, int64_t index)
{
    std::ifstream f(path, std::ios::binary);
    f.seekg(std::streamoff(index * int64_t(kFrame625CaptureGraph)));
    std::vector<uint8_t> v(kFrame625CaptureGraph);
    f.read(reinterpret_cast<char*>(v.data()), std::streamsize(kFrame625CaptureGraph));
    return v;
}

} // namespace

TEST(CaptureGraph, BuildFailuresNameTheirStepForTheSinkGraph)
{
    {
        SimulatedDeckConfig c = DeckOn("dv625.dv");
        c.timecodeReader = false;
        // The inner scope removes this deck again, so the second build below runs with no deck
        // installed and fails at the earlier step of finding the device.
        ScopedDeckCaptureGraph deck(c);
        Rig rig;
        EXPECT_TRUE(FAILED(rig.Build(c.id)));
        EXPECT_EQ(rig.error, QStringLiteral("Could not get transport interface (sink)"));
    }
    Rig rig;
    EXPECT_EQ(rig.Build(0x1234), E_FAIL);
    EXPECT_EQ(rig.error, QStringLiteral("Could not find Capture Device (sink)"));
}

TEST(CaptureGraph, TapeFormatDeviceTypeAndTransportModes)
{
    struct Case {
        const char* media;
        long type;
        bool notifies;
        int32_t period, system;
    };
    // The two cases differ in every field, so both tape standards, both device types and both ways
    // of learning the mode are covered in two passes. The periods are whole milliseconds per
    // frame: 40 at 25 frames a second, and 33 at 29.97, where the fraction is cut off.
    for (const Case k : {Case{"dv625.dv", ED_DEVTYPE_VCR, true, 40, 2001}, Case{"dv525.dv", ED_DEVTYPE_CAMERA, false, 33, 2000}}) {
        SCOPED_TRACE(k.media);
        SimulatedDeckConfig c = DeckOn(k.media);
        c.deviceType = k.type;
        c.notifies = k.notifies;
        ScopedDeckCaptureGraph deck(c);
        Rig rig;
        ASSERT_EQ(rig.Build(c.id), S_OK) << rig.error.toStdString();
        ASSERT_EQ(rig.graph->Run(), S_OK);
        long type = -1;
        EXPECT_EQ(rig.graph->GetDeviceType(&type), S_OK);
        EXPECT_EQ(type, k.type);
        int32_t period = 0, system = 0;
        EXPECT_EQ(rig.graph->GetTapeFormat(&period, &system), S_OK);
        EXPECT_EQ(period, k.period);
        EXPECT_EQ(system, k.system);
        // The transport thread reports the mode; a deck that does not notify is polled every 200 ms.
        bool busy = true;
        ASSERT_TRUE(rig.graph->TransportCommand(ED_MODE_PLAY, &busy));
        EXPECT_FALSE(busy);
        // The mode travels in the message's lParam.
        EXPECT_TRUE(rig.window.WaitFor([&] { return !rig.window.got.empty() && rig.window.got.back().l == ED_MODE_PLAY; }, 3000));
        if (!k.notifies) {
            const int before = rig.window.Count(kMode);
            // The condition is never true, so this simply processes events for 700 ms. Polling
            // every 200 ms leaves room for three reports; asking for two allows for a late one.
            // The mode does not change meanwhile, so each poll must report even an unchanged mode.
            rig.window.WaitFor([] { return false; }, 700);
            EXPECT_GE(rig.window.Count(kMode) - before, 2);
        }
        EXPECT_EQ(rig.graph->TransportMode(), ED_MODE_PLAY);
        // The deck reports the new mode before the command's thread lets go of it; until then the graph
        // answers "busy, ask again".
        EXPECT_TRUE(vokt::test::WaitUntil([&] { return !rig.graph->TransportBusy(); }));
        deck->SetTape(false);
        if (k.type == ED_DEVTYPE_VCR) {
            EXPECT_EQ(rig.graph->GetTapeFormat(&period, &system), S_FALSE);
        }
    }
}

TEST(CaptureGraph, ASecondCommandWhileOneRunsIsRefusedAsBusy)
{
    SimulatedDeckConfig c = DeckOn("dv625.dv");
    // The delay keeps the PLAY command running while the STOP command and the tape format query
    // below are made.
    c.commandDelayMs = 300;
    ScopedDeckCaptureGraph deck(c);
    Rig rig;
    ASSERT_EQ(rig.Build(c.id), S_OK) << rig.error.toStdString();
    bool busy = false;
    EXPECT_TRUE(rig.graph->TransportCommand(ED_MODE_PLAY, &busy));
    EXPECT_FALSE(rig.graph->TransportCommand(ED_MODE_STOP, &busy));
    EXPECT_TRUE(busy);
    int32_t p, s;
    EXPECT_EQ(rig.graph->GetTapeFormat(&p, &s), VFW_S_STATE_INTERMEDIATE);
    // Once the first has run (300 ms, longer on a busy machine) the next one is taken.
    // Asked again until taken, and never once more after that: a second stop would find the first running.
    bool taken = false;
    rig.window.WaitFor([&] { return taken = taken || rig.graph->TransportCommand(ED_MODE_STOP, &busy); }, 30000);
    EXPECT_TRUE(taken);
    EXPECT_FALSE(busy);
}

TEST(CaptureGraph, CaptureQueuesTheTapesFramesWithAMarkerAtTheSceneBreak)
{
    SimulatedDeckConfig c = DeckOn("dv625_scenes.dv");
    c.speed = 4; // 150 frames in under 2 s
    ScopedDeckCaptureGraph deck(c);
    Rig rig;
    ASSERT_EQ(rig.Build(c.id), S_OK) << rig.error.toStdString();
    rig.graph->SetSplitRule(1, 0, 1);
    ASSERT_EQ(rig.graph->Run(), S_OK);
    ASSERT_EQ(rig.graph->StartCapture(), S_OK);
    deck->SetMode(ED_MODE_PLAY);
    std::vector<Entry> entries;
    // The queue is emptied on its own thread because this one has to keep processing window
    // messages. The entries may be read only after the join.
    std::thread writer([&] { entries = DrainUntilEnd(rig.queue, 10000); });
    // The deck is also stopped before it starts to play, so the position is checked too: past 100,
    // the stop is the one after the scene break.
    ASSERT_TRUE(rig.window.WaitFor([&] { return deck->Mode() == ED_MODE_STOP && deck->Position() > 100; }, 10000));
    // Must come before the join: stopping queues the end-of-stream entry that lets the writer
    // thread finish without running into its timeout.
    EXPECT_EQ(rig.graph->StopCapture(), S_OK);
    writer.join();

    const std::string file = Media("dv625_scenes.dv");
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries.back().type, CDVFrameQueue::EndOfStream);
    // The frames are the tape's, in order, with one marker between frame 99 and frame 100.
    int64_t index = -1;
    int markers = 0;
    for (const auto& e : entries) {
        if (e.type == CDVFrameQueue::SplitMarker) {
            ++markers;
            EXPECT_EQ(index, 99);
            EXPECT_EQ(e.flag, 0); // the timecode went forward
            continue;
        }
        if (e.type != CDVFrameQueue::Frame) continue;
        // Which tape frame is captured first is not fixed, so it is found by comparing contents.
        // From there each frame must be the direct successor of the last, so a lost, repeated or
        // swapped frame fails. Starting below 99 leaves at least one more frame to follow before
        // the break.
        if (index < 0) {
            for (int64_t i = 0; i < 150 && index < 0; ++i)
                if (FileFrame(file, i) == e.frame) index = i;
            ASSERT_GE(index, 0);
            ASSERT_LT(index, 99);
            continue;
        }
        ++index;
        ASSERT_EQ(e.frame, FileFrame(file, index)) << index;
    }
    EXPECT_EQ(index, 149);
    EXPECT_EQ(markers, 1);
    rig.window.WaitFor([&] { return rig.window.Count(kStopped) == 1; }, 2000);
    EXPECT_EQ(rig.window.Count(kNextFile), 2); // the first written frame and the first after the marker
    EXPECT_EQ(rig.window.Count(kStopped), 1);

    CaptureSceneRecord a, b, none;
    ASSERT_TRUE(rig.graph->PopSceneRecord(&a));
    ASSERT_TRUE(rig.graph->PopSceneRecord(&b));
    EXPECT_FALSE(rig.graph->PopSceneRecord(&none));
    // The first scene's start is left unchecked because it depends on which frame was captured
    // first.
    EXPECT_EQ(std::vector<int32_t>(a.endTc, a.endTc + 4), (std::vector<int32_t>{10, 20, 34, 4}));
    EXPECT_EQ(std::vector<int32_t>(b.startTc, b.startTc + 4), (std::vector<int32_t>{11, 0, 0, 0}));
    // The second scene is frames 100 to 149, which is 50 frames. Counted from 11:00:00:00 at 25 a
    // second, the last is number 49, that is 1 second and 24 frames.
    EXPECT_EQ(std::vector<int32_t>(b.endTc, b.endTc + 4), (std::vector<int32_t>{11, 0, 1, 24}));
    EXPECT_EQ(std::vector<int32_t>(b.recDate, b.recDate + 3), (std::vector<int32_t>{24, 5, 19}));
    EXPECT_EQ(std::vector<int32_t>(b.recTime, b.recTime + 3), (std::vector<int32_t>{9, 5, 0}));
}

TEST(CaptureGraph, AGapOfThreeFrameTimesAddsTwoDroppedFrames)
{
    SimulatedDeckConfig c = DeckOn("dv625.dv");
    // With two frames missing, the neighbours on either side lie three frame times apart, and one
    // of those three is the normal step, which leaves two dropped.
    c.gaps = {{12, 2}};
    ScopedDeckCaptureGraph deck(c);
    Rig rig;
    ASSERT_EQ(rig.Build(c.id), S_OK) << rig.error.toStdString();
    deck->SetMode(ED_MODE_PLAY);
    ASSERT_EQ(rig.graph->Run(), S_OK);
    ASSERT_EQ(rig.graph->StartCapture(), S_OK);
    std::thread writer([&] { DrainUntilEnd(rig.queue, 10000); });
    ASSERT_TRUE(rig.window.WaitFor([&] { return deck->FramesDelivered() > 25; }, 10000));
    rig.graph->StopCapture();
    writer.join();
    rig.window.WaitFor([&] { return rig.window.Count(kStopped) == 1; }, 2000);
    WPARAM last = 0;
    for (const auto& m : rig.window.got)
        if (m.msg == kFrames) last = m.w;
    EXPECT_EQ(last, 2u);
}

TEST(CaptureGraph, StopWhilePausedEndsTheCaptureAndSaysSo)
{
    ScopedDeckCaptureGraph deck(DeckOn("dv625.dv"));
    Rig rig;
    ASSERT_EQ(rig.Build(deck->Config().id), S_OK) << rig.error.toStdString();
    ASSERT_EQ(rig.graph->StartCapture(), S_OK);
    rig.graph->SetPaused(true);
    // The failure code does not mean the capture goes on: the stopped message still arrives and
    // the graph leaves the capturing state, so a caller must not take E_FAIL as a reason to keep
    // waiting.
    EXPECT_EQ(rig.graph->StopCapture(), E_FAIL);
    EXPECT_TRUE(rig.window.WaitFor([&] { return rig.window.Count(kStopped) == 1; }, 2000));
    EXPECT_FALSE(rig.graph->IsCapturing());
    EXPECT_EQ(rig.graph->StartCapture(), S_OK); // a new capture may start
}

TEST(CaptureGraph, DeviceLossIsCode31OnceEvenWithBothEventsQueued)
{
    SimulatedDeckConfig c = DeckOn("dv625.dv");
    c.loseAfterFrames = 5;
    ScopedDeckCaptureGraph deck(c);
    Rig rig;
    ASSERT_EQ(rig.Build(c.id), S_OK) << rig.error.toStdString();
    deck->SetMode(ED_MODE_PLAY);
    ASSERT_EQ(rig.graph->Run(), S_OK);
    // Waiting for two messages makes sure both events are queued before the first is read. The
    // single read below must then use up both, or the second call would report the loss again.
    ASSERT_TRUE(rig.window.WaitFor([&] { return rig.window.Count(kGraphEvent) >= 2; }, 5000));
    long code = 0;
    // Starts at -1 so that the 0 expected below can only have been written by the call.
    LONG_PTR param = -1;
    EXPECT_TRUE(rig.graph->GetGraphEvent(&code, &param));
    EXPECT_EQ(code, EC_DEVICE_LOST);
    EXPECT_EQ(param, 0);
    EXPECT_FALSE(rig.graph->GetGraphEvent(&code, &param)); // drained
    long type = 0;
    // After the loss has been read, the device queries answer that the interface is gone instead
    // of returning old values.
    EXPECT_EQ(rig.graph->GetDeviceType(&type), E_NOINTERFACE);
    int32_t p, s;
    EXPECT_EQ(rig.graph->GetTapeFormat(&p, &s), E_NOINTERFACE);
}

TEST(CaptureGraph, DestructionIsPromptWithTheStreamingThreadBlockedOnAFullQueue)
{
    ScopedDeckCaptureGraph deck(DeckOn("dv625.dv"));
    auto rig = std::make_unique<Rig>(4);
    ASSERT_EQ(rig->Build(deck->Config().id), S_OK);
    deck->SetMode(ED_MODE_PLAY);
    ASSERT_EQ(rig->graph->Run(), S_OK);
    ASSERT_EQ(rig->graph->StartCapture(), S_OK);
    // Nobody empties the queue: the fifth frame blocks the device's thread in Push.
    ASSERT_TRUE(rig->window.WaitFor([&] { return rig->queue.GetFilledCount() == 4; }, 5000));
    // Frames the deck sent before the capture began went to no queue, so the count to check is that it
    // stops: the device's thread is held in Push.
    int64_t settled = -1;
    // Samples the delivered count until it is unchanged across a 200 ms wait, for at most 20
    // rounds. The start value of -1 forces at least one wait.
    for (int i = 0; i < 20 && settled != deck->FramesDelivered(); ++i) {
        settled = deck->FramesDelivered();
        rig->window.WaitFor([] { return false; }, 200);
    }
    EXPECT_EQ(deck->FramesDelivered(), settled) << "the device's thread goes on delivering";
    EXPECT_GE(settled, 4);
    EXPECT_EQ(rig->queue.GetFilledCount(), 4);
    QElapsedTimer t;
    t.start();
    // Only the graph is destroyed here; the queue stays alive and full. The teardown must
    // therefore release the blocked Push itself, as no reader will ever make room.
    rig->graph.reset();
    EXPECT_LT(t.elapsed(), 3000);
}

TEST(CaptureGraph, RepeatedBuildCaptureDestroyLeavesNoThreadBehind)
{
    SimulatedDeckConfig c = DeckOn("dv625.dv");
    // The tape must not run out, since all 50 rounds share one playing deck.
    c.loop = true;
    ScopedDeckCaptureGraph deck(c);
    deck->SetMode(ED_MODE_PLAY);
    // Reads the process's thread count from Linux's status file; without a matching line the
    // result is 0.
    auto threads = [] {
        std::ifstream s("/proc/self/status");
        std::string line;
        while (std::getline(s, line))
            if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
        return 0;
    };
    int before = -1;
    for (int i = 0; i < 50; ++i) {
        Rig rig;
        ASSERT_EQ(rig.Build(c.id), S_OK) << rig.error.toStdString();
        ASSERT_EQ(rig.graph->Run(), S_OK);
        ASSERT_EQ(rig.graph->StartCapture(), S_OK);
        // A queued frame proves that the streaming thread is at work, so each teardown happens in
        // mid-capture.
        ASSERT_TRUE(rig.window.WaitFor([&] { return rig.queue.GetFilledCount() > 0; }, 5000)) << i;
        // Destroyed explicitly, ahead of the rest of the rig, so that the count taken in the first
        // round does not include this graph's threads.
        rig.graph.reset();
        // Threads the platform starts once (audio, the message queue) are there after the first round.
        if (i == 0) before = threads();
    }
    // The temporary Rig is there for its receiver, whose WaitFor processes events while the count
    // is polled. A thread that has just ended may be listed a moment longer, hence up to 3 seconds
    // of grace.
    EXPECT_TRUE(Rig().window.WaitFor([&] { return threads() <= before; }, 3000)) << threads() << " vs " << before;
}
