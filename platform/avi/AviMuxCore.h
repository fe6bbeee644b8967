#pragma once
// The multiplexing half of the AVI Mux filter, free of the graph: streams fed from any threads, put in
// the file in arrival order (capture interleaving) or in groups of one interleave period (full
// interleaving), through an AviWriter.
//
// A stream that runs more than one interleave period ahead of another waits for it, unless the other
// one is fed by the same thread (a splitter delivering both on one thread would never catch up) or has
// not been fed yet (then only for a short while): memory stays bounded and nothing deadlocks.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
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

    // Any time: new header values for a stream (see AviWriter::UpdateStream).
    bool UpdateStream(int stream, const AviStreamInfo& info);
    // Writes the header; false on a write failure or without streams.
    bool Start(ByteSink& sink, uint64_t riffLimit = AviWriter::kDefaultRiffLimit);
    // Streaming threads: one chunk of a stream. False once the file failed or the core was aborted.
    bool Push(int stream, const uint8_t* data, uint32_t size, bool keyFrame = true);
    // Streaming threads: the stream has ended.
    void EndStream(int stream);
    bool AllEnded() const;
    // Any thread: releases every waiting Push (they return false) and refuses further data.
    void Abort();
    // Writes what is queued, the indexes and the final header. False on a write failure.
    bool Finish();

    bool Started() const;
    bool Failed() const;
    // Media time written so far of the first video stream (the first stream without one), 100 ns.
    REFERENCE_TIME CurrentTime() const;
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
        uint64_t ticksIn = 0;   // pushed so far, in stream ticks
        bool ended = false;
        std::thread::id feeder; // last thread that pushed
        bool fed = false;
        bool waitedFor = false;     // others already waited briefly for its first chunk
        std::deque<Pending> queue; // full interleaving only
    };

    REFERENCE_TIME TimeOf(const Stream& s, uint64_t ticks) const;
    uint64_t TicksOf(const Stream& s, uint32_t size) const;
    bool MustWait(int stream, REFERENCE_TIME t, bool* shortWait) const;
    bool WriteReadyGroups(bool all);

    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<Stream> m_streams;                 // guarded by m_lock
    std::vector<std::pair<uint32_t, std::string>> m_info;
    InterleaveMode m_mode = InterleaveMode::Capture;
    REFERENCE_TIME m_period = 10000000;
    std::unique_ptr<AviWriter> m_writer;           // guarded by m_lock
    REFERENCE_TIME m_groupEnd = 0;                 // full interleaving: end of the period being filled
    bool m_aborted = false;                        // guarded by m_lock
    bool m_failed = false;                         // guarded by m_lock
    int m_master = 0;
};

} // namespace vokt::avi
