// The encoders' worker: tasks run in the order posted, and a failure stops the stream as a failed
// Receive would (the queued tasks are dropped, later posts answer it) until the worker is discarded.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "platform/codecs/EncodeWorker.h"

using vokt::codecs::CEncodeWorker;

TEST(EncodeWorker, RunsInOrderAndStopsTheStreamAtAFailure)
{
    CEncodeWorker worker(2);
    std::vector<int> order;
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(worker.Post([&order, i] {
            order.push_back(i);
            return S_OK;
        }),
                  S_OK);
    EXPECT_EQ(worker.Finish(), S_OK);
    ASSERT_EQ(order.size(), 40u);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(order[size_t(i)], i);

    // A task held running, a failing one and one more queued behind it.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> after{0};
    ASSERT_EQ(worker.Post([gate] {
        gate.wait();
        return S_OK;
    }),
              S_OK);
    ASSERT_EQ(worker.Post([] { return E_OUTOFMEMORY; }), S_OK);
    ASSERT_EQ(worker.Post([&after] {
        ++after;
        return S_OK;
    }),
              S_OK);
    release.set_value();
    EXPECT_EQ(worker.Finish(), E_OUTOFMEMORY);
    EXPECT_EQ(after.load(), 0) << "a task queued behind the failure ran";
    EXPECT_EQ(worker.Post([&after] {
        ++after;
        return S_OK;
    }),
              E_OUTOFMEMORY);
    EXPECT_EQ(worker.Finish(), E_OUTOFMEMORY);
    EXPECT_EQ(after.load(), 0);

    // Discarded (a flush or a new run), it takes work again; stopped, it ends with the work dropped.
    worker.Discard();
    EXPECT_EQ(worker.Post([&after] {
        ++after;
        return S_OK;
    }),
              S_OK);
    EXPECT_EQ(worker.Finish(), S_OK);
    EXPECT_EQ(after.load(), 1);
    worker.Stop();
    EXPECT_EQ(worker.Finish(), S_OK);
}
