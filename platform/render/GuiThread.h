#pragma once
// Runs window work on the GUI thread: at once when already there, else waiting for it (callers never hold
// a lock the GUI thread could wait for).
#include <QCoreApplication>
#include <QThread>
#include <functional>

namespace vokt::render
{

inline bool OnGuiThread()
{
    return !QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread();
}

inline void RunOnGuiThread(const std::function<void()> &f)
{
    if (OnGuiThread())
        f();
    else
        QMetaObject::invokeMethod(QCoreApplication::instance(), f, Qt::BlockingQueuedConnection);
}

inline void PostToGuiThread(std::function<void()> f)
{
    if (!QCoreApplication::instance())
        return;
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
}

} // namespace vokt::render
