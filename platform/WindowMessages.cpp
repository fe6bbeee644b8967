#include "platform/WindowMessages.h"

#include "platform/EventHandover.h"

#include <QCoreApplication>
#include <map>
#include <mutex>
#include <unordered_set>

#ifndef __has_feature
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_THREAD__) || __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define VOKT_TSAN_BUILD 1
#endif

namespace {
// Qt's event queue locks with futexes the thread sanitizer does not see, yet it orders everything the
// poster did before posting before everything the receiver does with the event; said here so that the
// sanitizer knows it too.
inline void HandOver(const QEvent* e)
{
#ifdef VOKT_TSAN_BUILD
    __tsan_release(const_cast<QEvent*>(e));
#else
    (void)e;
#endif
}
inline void TakeOver(const QEvent* e)
{
#ifdef VOKT_TSAN_BUILD
    __tsan_acquire(const_cast<QEvent*>(e));
#else
    (void)e;
#endif
}

std::mutex g_targetsLock;
std::unordered_set<QObject*> g_targets; // guarded by g_targetsLock
// Withdrawal generation per target and message: a record message posted under an older generation
// is dropped when it arrives.
std::map<std::pair<QObject*, UINT>, uint64_t> g_recordGenerations; // guarded by g_targetsLock

class CRecordMessageEvent : public CWindowMessageEvent {
public:
    CRecordMessageEvent(UINT msg, std::shared_ptr<void> record, LPARAM l, uint64_t generation)
        : CWindowMessageEvent(msg, reinterpret_cast<WPARAM>(record.get()), l), m_record(std::move(record)),
          m_generation(generation)
    {
    }
    // An event Qt drops undelivered is destroyed without being handled.
    ~CRecordMessageEvent() override { TakeOver(this); }
    std::shared_ptr<void> m_record;
    const uint64_t m_generation;
};

class CPlainMessageEvent final : public CWindowMessageEvent {
public:
    using CWindowMessageEvent::CWindowMessageEvent;
    ~CPlainMessageEvent() override { TakeOver(this); }
};

void Post(QObject* target, CWindowMessageEvent* e)
{
    HandOver(e);
    QCoreApplication::postEvent(target, e);
}
} // namespace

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
    Post(target, new CPlainMessageEvent(msg, wParam, lParam));
    return true;
}

bool PostMessageWithRecord(HWND target, UINT msg, std::shared_ptr<void> record, LPARAM lParam)
{
    if (!target) return false;
    std::lock_guard lk(g_targetsLock);
    if (!g_targets.count(target)) return false;
    const uint64_t generation = g_recordGenerations[{target, msg}];
    Post(target, new CRecordMessageEvent(msg, std::move(record), lParam, generation));
    return true;
}

void WithdrawRecordMessages(HWND target, UINT msg)
{
    std::lock_guard lk(g_targetsLock);
    ++g_recordGenerations[{target, msg}];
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
    for (auto it = g_recordGenerations.begin(); it != g_recordGenerations.end();)
        it = it->first.first == m_self ? g_recordGenerations.erase(it) : std::next(it);
}

void TakeOverPostedEvent(const QEvent* e) { TakeOver(e); }

bool CMessageTarget::DispatchWindowMessage(QEvent* e)
{
    TakeOver(e);
    if (e->type() != CWindowMessageEvent::EventType()) return false;
    auto* m = static_cast<CWindowMessageEvent*>(e);
    if (auto* r = dynamic_cast<CRecordMessageEvent*>(m)) {
        std::unique_lock lk(g_targetsLock);
        auto it = g_recordGenerations.find({m_self, m->message});
        const bool withdrawn = it != g_recordGenerations.end() && it->second != r->m_generation;
        lk.unlock();
        if (withdrawn) return true; // the event's destruction frees the record
    }
    OnWindowMessage(m->message, m->wParam, m->lParam);
    return true;
}
