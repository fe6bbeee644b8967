#pragma once
// The multiplexing half of the AVI Mux filter, free of the graph: streams fed from any threads, put in
// the file in arrival order (capture interleaving) or in groups of one interleave period (full
// interleaving), through an AviWriter.
//
// A push never waits for another stream: streams are often fed through bounded queues by one reader,
// and a stream held back until another catches up would stop that reader for good. Capture
// interleaving writes each chunk as it comes; full interleaving queues chunks until every stream has
// reached the end of the period, and writes the oldest period anyway once the queue holds more than
// its memory bound.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Types.h"
#include "platform/avi/AviWriter.h"

namespace vokt::avi {

enum class InterleaveMode { None = 0, Capture = 1, Full = 2, NoneBuffered = 3 };

class AviMuxCore {
public:
    AviMuxCore() = default;
    AviMuxCore(const AviMuxCore&) = delete;
    AviMuxCore& operator=(const AviMuxCore&) = delete;

    // Configuration, before Start.
    int AddStream(const AviStreamInfo& info);
    void AddInfoChunk(uint32_t tag, const std::string& text);
    void SetInterleave(InterleaveMode mode, REFERENCE_TIME period);
    InterleaveMode Mode() const { return m_mode; }
    REFERENCE_TIME Period() const { return m_period; }
    void Reset(); // forgets the streams and INFO entries
    // Before Start: the file is kept readable while it grows (AviWriter's live index).
    void SetLiveIndex(bool on);
    // Any thread, with the live index: what was written so far becomes part of the file on the disk.
    // False once the file failed.
    bool Refresh();

    // Any time: new header values for a stream (see AviWriter::UpdateStream).
    bool UpdateStream(int stream, const AviStreamInfo& info);
    // Before Finish: the stream starts `ticks` of its own after the file's start.
    bool SetStreamStart(int stream, uint32_t ticks);
    // Writes the header; false on a write failure or without streams.
    bool Start(ByteSink& sink, uint64_t riffLimit = AviWriter::kDefaultRiffLimit);
    // Streaming threads: one chunk of a stream; never waits for the other streams. False once the file
    // failed or the core was aborted.
    bool Push(int stream, const uint8_t* data, uint32_t size, bool keyFrame = true);
    // Streaming threads: the stream has ended.
    void EndStream(int stream);
    bool AllEnded() const;
    // Any thread: refuses further data (pushes return false).
    void Abort();
    // Writes what is queued, the indexes and the final header. False on a write failure.
    bool Finish();

    bool Started() const;
    bool Failed() const;
    // Media time written so far of the first video stream (the first stream without one), 100 ns. Any
    // thread, without the lock a write holds: the progress poll asks it while the streaming thread writes.
    REFERENCE_TIME CurrentTime() const { return m_currentTime.load(std::memory_order_relaxed); }
    uint64_t ChunkCount(int stream) const;
    uint64_t InfoListOffset() const;

private:
    struct Pending {
        std::vector<uint8_t> data;
        bool key;
        REFERENCE_TIME time;
    };
    struct Stream {
        AviStreamInfo info;
        uint64_t ticksIn = 0;      // pushed so far, in stream ticks
        bool ended = false;
        std::deque<Pending> queue; // full interleaving only
    };

    REFERENCE_TIME TimeOf(const Stream& s, uint64_t ticks) const;
    uint64_t TicksOf(const Stream& s, uint32_t size) const;
    // Full interleaving: writes every complete period, and the oldest ones beyond the memory bound.
    bool WriteReadyGroups();
    // Keeps CurrentTime's answer after the master stream's count or rate changed.
    void PublishTimeLocked();
    // A write failed: no more data; a live file is left declaring what reached the disk.
    void FailLocked();

    mutable std::mutex m_lock;
    std::vector<Stream> m_streams;                 // guarded by m_lock
    size_t m_queuedBytes = 0;                      // full interleaving; guarded by m_lock
    std::vector<std::pair<uint32_t, std::string>> m_info;
    InterleaveMode m_mode = InterleaveMode::Capture;
    REFERENCE_TIME m_period = 10000000;
    std::unique_ptr<AviWriter> m_writer;           // guarded by m_lock
    REFERENCE_TIME m_groupEnd = 0;                 // full interleaving: end of the period being filled
    bool m_aborted = false;                        // guarded by m_lock
    bool m_failed = false;                         // guarded by m_lock
    bool m_live = false;                           // guarded by m_lock
    int m_master = 0;
    std::atomic<REFERENCE_TIME> m_currentTime{0};
};

} // namespace vokt::avi
