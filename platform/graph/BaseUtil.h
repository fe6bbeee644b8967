#pragma once
// Small building blocks of the graph base classes: a recursive lock, a scoped holder of it, a worker
// thread that takes commands, and the counted base object.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/Event.h"
#include "platform/RefCounted.h"
#include "platform/Types.h"

// A recursive lock, as filters re-enter their own lock (a pin calling back into its filter).
class CCritSec {
public:
    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }
    bool TryLock() { return m_mutex.try_lock(); }
    std::recursive_mutex& Native() { return m_mutex; }

    // Lockable interface, for std::unique_lock and condition_variable_any.
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool try_lock() { return m_mutex.try_lock(); }

private:
    std::recursive_mutex m_mutex;
};

class CAutoLock {
public:
    explicit CAutoLock(CCritSec* lock) : m_lock(lock) { m_lock->Lock(); }
    ~CAutoLock() { m_lock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCritSec* m_lock;
};

// A counted object. The name is for diagnostics only; the outer object of an aggregate is not
// supported (interfaces are found by typed query instead).
class CUnknown : public CRefCounted {
public:
    explicit CUnknown(const char* name = nullptr, IUnknown* /*outer*/ = nullptr) : m_name(name) {}
    const char* ObjectName() const { return m_name ? m_name : ""; }

private:
    const char* m_name;
};

// A worker thread that takes numbered requests: the owner calls CallWorker(cmd), which waits for the
// worker's Reply(result). The worker polls CheckRequest between units of work or blocks in GetRequest.
class CAMThread {
public:
    CAMThread() = default;
    virtual ~CAMThread();
    CAMThread(const CAMThread&) = delete;
    CAMThread& operator=(const CAMThread&) = delete;

    // Starts the thread (false when it already runs).
    bool Create();
    bool ThreadExists() const { return m_thread.joinable(); }
    // Waits for the thread to end (after it was told to exit).
    void Close();

    // Owner side: sends the request and waits for the worker's reply.
    DWORD CallWorker(DWORD request);

    // Worker side.
    DWORD GetRequest();
    bool CheckRequest(DWORD* pRequest);
    void Reply(DWORD result);

    // The thread body.
    virtual DWORD ThreadProc() = 0;

    // Locks owner calls to CallWorker against each other.
    CCritSec m_AccessLock;
    CCritSec m_WorkerLock;

private:
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_hasRequest = false; // guarded by m_lock
    DWORD m_request = 0;       // guarded by m_lock
    bool m_hasReply = false;   // guarded by m_lock
    DWORD m_reply = 0;         // guarded by m_lock
};
