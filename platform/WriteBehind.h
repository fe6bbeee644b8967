#pragma once
// Asks the disk to start on what a file got, every few MiB, from a thread of its own: dirty pages stay
// few, so a final flush has little left to wait for, and the writer never waits on the disk.
#include <cstdint>
#include <memory>

class CWriteBehind {
public:
    explicit CWriteBehind(int fd);
    // Stops after the request in progress, if any; what is still asked for is left to the owner's flush.
    // Must go before the descriptor closes.
    ~CWriteBehind();
    CWriteBehind(const CWriteBehind&) = delete;
    CWriteBehind& operator=(const CWriteBehind&) = delete;

    // [from, to) of the file was written.
    void Written(uint64_t from, uint64_t to);

    static constexpr uint64_t kBytes = 8 << 20;

private:
    class Thread; // started at the first request
    const int m_fd;
    std::unique_ptr<Thread> m_thread;
    uint64_t m_from = UINT64_MAX, m_to = 0; // written since the last request
};
