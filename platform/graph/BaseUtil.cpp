/*
 * Passes one request at a time from an owner to a worker thread, and the reply back, through flags
 * guarded by m_lock and one condition variable. CallWorker blocks until the worker, having found
 * the request in GetRequest or CheckRequest, calls Reply. Close just joins, so the worker must
 * have been told to exit first.
 */
#include "platform/graph/BaseUtil.h"

CAMThread::~CAMThread()
{
    // An owner that forgot to stop its worker: it must not outlive the object it runs on.
    if (m_thread.joinable()) m_thread.detach();
}

bool CAMThread::Create()
{
    CAutoLock lock(&m_AccessLock);
    if (m_thread.joinable()) return false;
    {
        std::lock_guard lk(m_lock);
        m_hasRequest = false;
        m_hasReply = false;
    }
    m_thread = std::thread([this] { ThreadProc(); });
    return true;
}

void CAMThread::Close()
{
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

DWORD CAMThread::CallWorker(DWORD request)
{
    CAutoLock lock(&m_AccessLock);
    if (!m_thread.joinable()) return DWORD(E_FAIL);
    std::unique_lock lk(m_lock);
    m_request = request;
    m_hasRequest = true;
    m_hasReply = false;
    m_cv.notify_all();
    m_cv.wait(lk, [&] { return m_hasReply; });
    m_hasReply = false;
    return m_reply;
}

DWORD CAMThread::GetRequest()
{
    std::unique_lock lk(m_lock);
    m_cv.wait(lk, [&] { return m_hasRequest; });
    return m_request;
}

bool CAMThread::CheckRequest(DWORD* pRequest)
{
    std::lock_guard lk(m_lock);
    if (!m_hasRequest) return false;
    if (pRequest) *pRequest = m_request;
    return true;
}

void CAMThread::Reply(DWORD result)
{
    std::lock_guard lk(m_lock);
    // The request stays pending until here, so GetRequest and CheckRequest return the same one
    // until it is answered.
    m_hasRequest = false;
    m_reply = result;
    m_hasReply = true;
    m_cv.notify_all();
}
