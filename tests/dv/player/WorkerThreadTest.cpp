// The demultiplexers' worker-thread base.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "foundation/WorkerThread.h"
#include "tests/common/Waiting.h"

namespace {

class Counter : public thread {
public:
    std::atomic<int> starts{0};
    std::atomic<bool> sawStopAtStart{false};
    std::atomic<bool> returnAtOnce{false};
    std::atomic<bool> stopSelf{false};

protected:
    DWORD ThreadProc() override
    {
        // Seen before the start is counted: the test stops the worker as soon as it counts it.
        if (StopRequested()) sawStopAtStart = true;
        ++starts;
        if (stopSelf) {
            Stop(); // on the worker itself: must not wait for itself
            return 1;
        }
        while (!returnAtOnce && !StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
};

// Waits (bounded) for the worker's body to have begun n times; a busy machine starts threads late.
bool WaitForStarts(const Counter& c, int n)
{
    for (int i = 0; i < 5000 && c.starts < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return c.starts >= n;
}

} // namespace

TEST(WorkerThread, StartStopProtocol)
{
    Counter c;
    c.Stop(); // no worker: only the event
    EXPECT_TRUE(c.StopRequested());
    EXPECT_FALSE(c.IsHeld());

    c.Start();
    c.Start(); // a worker is held: nothing more
    ASSERT_TRUE(WaitForStarts(c, 1));
    EXPECT_FALSE(c.sawStopAtStart); // the event was reset for the new body
    c.Stop();
    EXPECT_FALSE(c.IsHeld());
    // Stop has waited for the worker: a second body would have been counted by now.
    EXPECT_EQ(c.starts, 1);

    c.Start(); // Start after Stop: a fresh thread
    ASSERT_TRUE(WaitForStarts(c, 2));
    c.Stop();
    EXPECT_EQ(c.starts, 2);
    EXPECT_FALSE(c.sawStopAtStart);
}

TEST(WorkerThread, FinishedBodyIsHeldUntilStopAndStopOnWorkerDoesNotWait)
{
    Counter c;
    c.returnAtOnce = true;
    c.Start();
    ASSERT_TRUE(WaitForStarts(c, 1));
    EXPECT_TRUE(vokt::test::WaitUntil([&] { return c.IsHeld(); }));
    c.Start(); // still held: no second body
    EXPECT_EQ(c.starts, 1);
    c.Stop();
    EXPECT_FALSE(c.IsHeld());

    Counter self;
    self.stopSelf = true;
    self.Start();
    // A busy machine may take a while to run the body; only a thread that never lets go fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (self.IsHeld() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(self.IsHeld());
}
