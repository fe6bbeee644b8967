/*
 * Reads a file on its own thread into a ring of equal blocks and hands them out in file order. The
 * reader fills the slot after the filled ones with the lock released, then publishes it by raising
 * the filled count. The taker keeps one slot at a time, and its next call gives that slot back.
 * Reserve has to come before Start, which first ends an earlier run.
 */
#include "hdv/M2TReadAhead.h"

#include <algorithm>

CM2TReadAhead::~CM2TReadAhead() { Stop(); }

void CM2TReadAhead::Reserve(uint32_t blockSize, size_t blocks)
{
    blocks = std::max<size_t>(2, blocks);
    if (blockSize == m_blockSize && blocks == m_blocks) return;
    // Both allocations are made before a member changes, so if one throws, the old memory and its
    // sizes still belong together.
    std::unique_ptr<uint8_t[]> memory(new uint8_t[size_t(blockSize) * blocks]);
    std::vector<DWORD> got(blocks, 0);
    m_memory = std::move(memory);
    m_got = std::move(got);
    m_blockSize = blockSize;
    m_blocks = blocks;
}

void CM2TReadAhead::Start(FileHandle file, int64_t position, int64_t end)
{
    Stop();
    m_file = file;
    m_position = position;
    m_end = end;
    {
        std::lock_guard lk(m_lock);
        m_head = 0;
        m_filled = 0;
        m_held = false;
        m_quit = false;
        m_done = m_blocks == 0 || position >= end;
    }
    if (!m_done) m_thread = std::thread([this] { Read(); });
}

void CM2TReadAhead::Stop()
{
    {
        std::lock_guard lk(m_lock);
        m_quit = true;
        m_done = true;
    }
    m_cvRead.notify_all();
    m_cvTake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

DWORD CM2TReadAhead::Next(const uint8_t** data)
{
    std::unique_lock lk(m_lock);
    if (m_held) {
        m_held = false;
        m_head = (m_head + 1) % m_blocks;
        --m_filled;
        if (m_readerWaits) m_cvRead.notify_one();
    }
    while (m_filled == 0 && !m_done) {
        m_takerWaits = true;
        m_cvTake.wait(lk);
        m_takerWaits = false;
    }
    // Reaching the end sets only m_done, so blocks already read are still handed out; Stop also
    // sets m_quit, which drops them.
    if (m_filled == 0 || m_quit) return 0;
    m_held = true;
    *data = Slot(m_head);
    return m_got[m_head];
}

void CM2TReadAhead::Read()
{
    for (;;) {
        size_t slot = 0;
        {
            std::unique_lock lk(m_lock);
            while (m_filled == m_blocks && !m_quit) {
                m_readerWaits = true;
                m_cvRead.wait(lk);
                m_readerWaits = false;
            }
            if (m_quit) return;
            // With 4 blocks, head 3 and 2 filled, this is (3 + 2) % 4 = 1. A Next during the read
            // moves the head up and the count down by one, so the slot stays the right one.
            slot = (m_head + m_filled) % m_blocks;
        }
        // The slot is beyond what the taker may read until it is counted in m_filled.
        const DWORD count = DWORD(std::min<int64_t>(m_blockSize, m_end - m_position));
        const DWORD got = ReadFileBytesAt(Slot(slot), m_file, count, m_position);
        m_position += got;
        std::lock_guard lk(m_lock);
        m_got[slot] = got;
        if (got > 0) ++m_filled;
        if (got == 0 || m_position >= m_end) m_done = true;
        if (m_takerWaits) m_cvTake.notify_one();
        if (m_done) return;
    }
}

bool CM2TReadAhead::ReaderWaitsForRoom()
{
    std::lock_guard lk(m_lock);
    return m_readerWaits && m_filled == m_blocks;
}
