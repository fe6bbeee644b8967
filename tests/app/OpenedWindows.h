#pragma once
// The windows the main window opens, as a test meets them: a modal dialog while its command runs, and the
// modeless batch window once it shows.
#include <QApplication>
#include <QTimer>
#include <functional>

#include "tests/common/Waiting.h"

namespace vokt::test
{

// Runs `start`, which opens a modal dialog of class T; `shown` sees it shown, then it is closed (a dialog's
// close is its Cancel). False when no such dialog came.
template <class T> bool WhileModal(const std::function<void()> &start, const std::function<void(T *)> &shown)
{
    bool seen = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *d = qobject_cast<T *>(QApplication::activeModalWidget());
        if (seen || !d || !d->isVisible())
            return;
        seen = true;
        shown(d);
        d->close();
    });
    poll.start(10);
    start();
    return seen;
}

// The batch window once it shows (after the Batch Processing command), or null.
inline QWidget *ShownBatchWindow()
{
    QWidget *batch = nullptr;
    ProcessEventsUntil([&] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->inherits("CBatchDialog") && w->isVisible())
                batch = w;
        return batch != nullptr;
    });
    return batch;
}

} // namespace vokt::test
