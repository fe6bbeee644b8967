#include "platform/WriteBehind.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <thread>

class CWriteBehind::Thread {
public:
    explicit Thread(int fd) : m_fd(fd), m_thread([this] { Run(); }) {}
    ~Thread()
    {
        {
            std::lock_guard lk(m_lock);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    // Requests not yet taken merge into one.
    void Ask(uint64_t from, uint64_t to)
    {
        {
            std::lock_guard lk(m_lock);
            m_from = std::min(m_from, from);
            m_to = std::max(m_to, to);
        }
        m_wake.notify_one();
    }

private:
    void Run()
    {
        std::unique_lock lk(m_lock);
        for (;;) {
            m_wake.wait(lk, [this] { return m_stop || m_to > m_from; });
            if (m_stop) return;
            const uint64_t from = m_from, to = m_to;
            m_from = UINT64_MAX;
            m_to = 0;
            lk.unlock();
            // Pages already on their way are skipped; this starts the rest without waiting for them.
            (void)::sync_file_range(m_fd, off_t(from), off_t(to - from), SYNC_FILE_RANGE_WRITE);
            lk.lock();
        }
    }

    const int m_fd;
    std::mutex m_lock;
    std::condition_variable m_wake;
    uint64_t m_from = UINT64_MAX, m_to = 0;
    bool m_stop = false;
    std::thread m_thread; // last: starts once the members above are set
};

CWriteBehind::CWriteBehind(int fd) : m_fd(fd) {}

CWriteBehind::~CWriteBehind() = default;

void CWriteBehind::Written(uint64_t from, uint64_t to)
{
    if (to <= from) return;
    m_from = std::min(m_from, from);
    m_to = std::max(m_to, to);
    if (m_to - m_from < kBytes) return;
    if (!m_thread) {
        try {
            m_thread = std::make_unique<Thread>(m_fd);
        } catch (const std::exception&) {
            // No thread to be had: the kernel's own writeback does it, never the writer's thread.
        }
    }
    if (m_thread) m_thread->Ask(m_from, m_to);
    m_from = UINT64_MAX;
    m_to = 0;
}
