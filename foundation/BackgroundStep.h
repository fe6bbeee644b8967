#pragma once
// CBackgroundStep: one blocking step of a job (building and starting a graph, stopping it and finishing its
// output) run on a thread of its own, so that the window's thread stays free to paint and to take a click;
// the window hears of the step's end by a posted message. Owned and waited for on the window's thread.
//
// A step whose work needs something done on the window's thread (fonts are rendered there only) asks for
// it with OnWindowThread, which waits for the window's thread to run it. An owner that waits for the step
// meanwhile lets it go instead: OnWindowThread then returns false without running it.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/WindowMessages.h"

class CBackgroundStep {
public:
    CBackgroundStep() = default;
    ~CBackgroundStep() { Wait(); }
    CBackgroundStep(const CBackgroundStep&) = delete;
    CBackgroundStep& operator=(const CBackgroundStep&) = delete;

    // Runs `work` on a new thread; when it returns, `message` (wParam, lParam) is posted to `window` (none
    // when `window` is null). A step still held is waited for first.
    void Start(std::function<void()> work, HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // True while a step is held: started and not yet waited for.
    bool IsHeld() const { return m_thread.joinable(); }
    // True once the work has returned (its message may still be on the way).
    bool IsDone() const { return m_state && m_state->done.load(); }
    // Waits for the work to return; a wait of the work for the window's thread ends unanswered. A step
    // whose end has been posted is not waited for here: its thread only exits, and is joined off this thread.
    void Wait();

    // From a step's work: runs `f` on the window's thread and waits for it. Called on the window's thread
    // (or without an application) it just runs `f`. False, without `f` run, when the owner let the step go.
    static bool OnWindowThread(const std::function<void()>& f);

    // While one lives on a step's thread, OnWindowThread runs its requests right there. For work Qt allows
    // on any thread (text rendered into images), so that the window's thread does not stop for it.
    class RequestsHere {
    public:
        RequestsHere();
        ~RequestsHere();
        RequestsHere(const RequestsHere&) = delete;
        RequestsHere& operator=(const RequestsHere&) = delete;

    private:
        std::shared_ptr<void> m_step;
    };

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool letGo = false;       // guarded by lock
        std::atomic<bool> done{false};
        std::atomic<bool> posted{false}; // the thread touches nothing of the owner's any more
    };
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};
