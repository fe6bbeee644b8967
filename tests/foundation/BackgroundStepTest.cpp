// A step on its own thread: its end message, a request for the window's thread answered there, and an owner
// that waits for the step while the step waits for the window's thread (no deadlock: the request is dropped).
#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/BackgroundStep.h"
#include "platform/WindowMessages.h"
#include "tests/common/Waiting.h"

namespace {

constexpr UINT kStepDone = WM_APP + 40;

class StepWindow : public QObject, public CMessageTarget {
public:
    StepWindow() : CMessageTarget(this) {}
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    int ends = 0;

protected:
    LRESULT OnWindowMessage(UINT msg, WPARAM, LPARAM) override
    {
        if (msg == kStepDone) ++ends;
        return 0;
    }
};

} // namespace

TEST(BackgroundStep, WorkRunsOffTheWindowThreadAndAsksItForWhatMustRunThere)
{
    StepWindow window;
    CBackgroundStep step;
    std::atomic<QThread*> workThread{nullptr}, askedThread{nullptr};
    std::atomic<bool> answered{false};
    step.Start(
        [&] {
            workThread = QThread::currentThread();
            answered = CBackgroundStep::OnWindowThread([&] { askedThread = QThread::currentThread(); });
        },
        &window, kStepDone);
    ASSERT_TRUE(vokt::test::WaitUntil(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return window.ends == 1;
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(step.IsDone());
    step.Wait();
    EXPECT_FALSE(step.IsHeld());
    EXPECT_NE(workThread.load(), QCoreApplication::instance()->thread());
    EXPECT_EQ(askedThread.load(), QCoreApplication::instance()->thread());
    EXPECT_TRUE(answered);
    // On the window's thread itself the request just runs.
    bool ran = false;
    EXPECT_TRUE(CBackgroundStep::OnWindowThread([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

TEST(BackgroundStep, AnOwnerThatWaitsLetsAStepWaitingForItGo)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        StepWindow window;
        std::atomic<bool> asking{false}, answered{true};
        std::atomic<int> ranOnWindow{0};
        {
            CBackgroundStep step;
            step.Start(
                [&] {
                    asking = true;
                    answered = CBackgroundStep::OnWindowThread([&] { ++ranOnWindow; });
                },
                &window, kStepDone);
            ASSERT_TRUE(vokt::test::WaitUntil([&] { return asking.load(); }, std::chrono::seconds(60)));
            // The window's thread waits here without taking events: the step must not wait for it.
            step.Wait();
        }
        EXPECT_FALSE(answered);
        // The request that was dropped never runs later.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(ranOnWindow, 0);
        EXPECT_LE(window.ends, 1);
    }
}

// Inside a RequestsHere scope a step runs what it would ask of the window's thread itself, so it finishes
// while the window's thread takes no events at all; outside the scope it asks again.
TEST(BackgroundStep, RequestsHereRunOnTheStepWithoutTheWindowThread)
{
    StepWindow window;
    CBackgroundStep step;
    std::atomic<QThread*> workThread{nullptr}, hereThread{nullptr}, afterThread{nullptr};
    std::atomic<bool> hereAnswered{false}, askedAfter{false};
    step.Start(
        [&] {
            workThread = QThread::currentThread();
            {
                const CBackgroundStep::RequestsHere here;
                hereAnswered = CBackgroundStep::OnWindowThread([&] { hereThread = QThread::currentThread(); });
            }
            askedAfter = true;
            CBackgroundStep::OnWindowThread([&] { afterThread = QThread::currentThread(); });
        },
        &window, kStepDone);
    // No events taken here: only the request made outside the scope waits for them.
    ASSERT_TRUE(vokt::test::WaitUntil([&] { return askedAfter.load(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(hereAnswered);
    EXPECT_EQ(hereThread.load(), workThread.load());
    EXPECT_FALSE(step.IsDone());
    ASSERT_TRUE(vokt::test::WaitUntil(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return window.ends == 1;
        },
        std::chrono::seconds(60)));
    step.Wait();
    EXPECT_EQ(afterThread.load(), QCoreApplication::instance()->thread());
}

namespace {

// Holds up the exit of the thread it was made on until released, as the per-thread data a step's work leaves
// behind (fonts and glyphs) take their time to go.
struct SlowThreadExit {
    static inline std::atomic<bool> release{false}, gone{false};
    ~SlowThreadExit()
    {
        vokt::test::WaitUntil([] { return release.load(); }, std::chrono::seconds(120));
        gone = true;
    }
};

} // namespace

// Once the step's end has been posted the owner does not wait for its thread to exit; the thread still
// ends, and the next step starts without waiting for it either.
TEST(BackgroundStep, AnOwnerDoesNotWaitForTheThreadOfAStepThatHasEndedToExit)
{
    StepWindow window;
    CBackgroundStep step;
    step.Start(
        [] {
            thread_local SlowThreadExit holder;
            (void)holder;
        },
        &window, kStepDone);
    ASSERT_TRUE(vokt::test::WaitUntil(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return window.ends == 1;
        },
        std::chrono::seconds(60)));
    // Waited for on a thread of the test's, so that a wait for the exit fails here instead of hanging.
    std::atomic<bool> waited{false};
    std::thread owner([&] {
        step.Wait();
        waited = true;
    });
    const bool inTime = vokt::test::WaitUntil([&] { return waited.load(); }, std::chrono::seconds(60));
    SlowThreadExit::release = true;
    owner.join();
    EXPECT_TRUE(inTime) << "the owner waited for the step's thread to exit";
    EXPECT_FALSE(step.IsHeld());
    EXPECT_TRUE(vokt::test::WaitUntil([] { return SlowThreadExit::gone.load(); }, std::chrono::seconds(60)));
}
