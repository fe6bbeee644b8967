#pragma once
// The records a player's panel filter was handed, keyed by the media position of their pictures (segment
// start + sample start, as the video renderer reports the picture it shows). A still of the picture on
// screen takes the record of that very picture: after a seek the picture may reach the screen before its
// record reaches the panel filter, so a still must not simply take the record seen last.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/Types.h"

// How long a still waits for its picture's record: a record comes right behind its picture, unless the
// machine is very busy.
inline constexpr std::chrono::milliseconds kStillRecordWait{3000};
// How far a record's time may lie from its picture's where the frame rate is not at hand: under half a
// frame at 60 frames a second.
inline constexpr REFERENCE_TIME kStillRecordTolerance = 80000;

template <class R> class CShownRecords {
public:
    // Streaming thread: the record of the picture at `position`.
    void Add(REFERENCE_TIME position, const R& record)
    {
        {
            std::lock_guard lk(m_lock);
            m_records.insert_or_assign(position, record);
            // A few seconds of pictures: the renderer never shows one older than that.
            while (m_records.size() > kKept) m_records.erase(m_records.begin());
        }
        m_added.notify_all();
    }

    // A flush or a new segment: what came before describes no picture that is still to come.
    void Clear()
    {
        std::lock_guard lk(m_lock);
        m_records.clear();
    }

    // The record of the picture at `position`: the newest one within `tolerance` after it or before it.
    // Waits at most `wait` for a record at or after `position - tolerance` (the picture's own, or one of
    // a later picture); false when no record is early enough.
    bool Find(REFERENCE_TIME position, REFERENCE_TIME tolerance, std::chrono::milliseconds wait, R* out)
    {
        std::unique_lock lk(m_lock);
        m_added.wait_for(lk, wait, [&] {
            return !m_records.empty() && m_records.rbegin()->first >= position - tolerance;
        });
        auto it = m_records.upper_bound(position + tolerance);
        if (it == m_records.begin()) return false;
        if (out) *out = std::prev(it)->second;
        return true;
    }

private:
    static constexpr size_t kKept = 256;
    std::mutex m_lock;
    std::condition_variable m_added;
    std::map<REFERENCE_TIME, R> m_records; // guarded by m_lock
};
