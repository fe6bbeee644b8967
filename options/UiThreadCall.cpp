#include "options/UiThreadCall.h"

#include <QCoreApplication>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace
{
struct UiRequest {
    std::mutex lock;
    std::condition_variable done;
    bool answered = false;     // guarded by lock
    std::optional<int> answer; // guarded by lock
};
} // namespace

std::optional<int> CallOnUiThread(std::function<int()> show, std::function<bool()> gone)
{
    if (gone())
        return std::nullopt;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return show();

    auto request = std::make_shared<UiRequest>();
    QMetaObject::invokeMethod(
        app,
        [request, show, gone] {
            std::optional<int> answer;
            if (!gone())
                answer = show();
            std::lock_guard lk(request->lock);
            request->answer = answer;
            request->answered = true;
            request->done.notify_all();
        },
        Qt::QueuedConnection);

    // The user-interface thread may be waiting for this worker to end: give the answer up rather than wait.
    std::unique_lock lk(request->lock);
    while (!request->answered) {
        request->done.wait_for(lk, std::chrono::milliseconds(50));
        if (!request->answered && gone())
            return std::nullopt;
    }
    return request->answer;
}
