#include "platform/WindowMessages.h"

#include <QCoreApplication>
#include <mutex>
#include <unordered_set>

namespace {
std::mutex g_targetsLock;
std::unordered_set<QObject*> g_targets; // guarded by g_targetsLock
}

QEvent::Type CWindowMessageEvent::EventType()
{
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

bool PostMessage(HWND target, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (!target) return false;
    // Posting under the lock: a target cannot unregister (and so be destroyed) in between.
    std::lock_guard lk(g_targetsLock);
    if (!g_targets.count(target)) return false;
    QCoreApplication::postEvent(target, new CWindowMessageEvent(msg, wParam, lParam));
    return true;
}

bool IsWindow(HWND target)
{
    std::lock_guard lk(g_targetsLock);
    return target && g_targets.count(target) > 0;
}

CMessageTarget::CMessageTarget(QObject* self) : m_self(self)
{
    std::lock_guard lk(g_targetsLock);
    g_targets.insert(self);
}

CMessageTarget::~CMessageTarget()
{
    std::lock_guard lk(g_targetsLock);
    g_targets.erase(m_self);
}

bool CMessageTarget::DispatchWindowMessage(QEvent* e)
{
    if (e->type() != CWindowMessageEvent::EventType()) return false;
    auto* m = static_cast<CWindowMessageEvent*>(e);
    OnWindowMessage(m->message, m->wParam, m->lParam);
    return true;
}
