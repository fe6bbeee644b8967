#pragma once
// CDVSplitterSinkGraph: the reading half of the DV AVI splitter (the "sink graph"). It plays the input as
// fast as it can through a frame grabber; the grabber's callback reads every frame's packs, applies the
// split rule and the audio-format rule, drops the pre-roll frames after each cut, keeps one scene record
// per scene and queues frames, split markers and the end of the stream for the writer graphs.
//
// The grabber calls this graph through its own callback, so splits in two windows never share state.
// Build, Run, Stop, EndOfInput and destruction run on the owner's thread; the callback on the graph's
// streaming thread, where it blocks in the queue while the queue is full.
#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "dv/DVFrameQueue.h"
#include "dv/DVSplitRules.h"
#include "foundation/GraphJob.h"
#include "foundation/SampleGrabber.h"

// One scene as the reading graph saw it.
struct DVSceneRecord {
    int64_t startPosition = 0;                        // input frame number of its first frame
    std::array<int32_t, 4> startTimecode{-1, -1, -1, -1}; // of its first queued frame
    std::array<int32_t, 4> endTimecode{-1, -1, -1, -1};
    bool dropFrame = false;
    int32_t year = -1, month = -1, day = -1, hours = -1, minutes = -1, seconds = -1; // two-digit year
    bool userBitsFound = false;
    std::array<uint8_t, 4> userBits{}; // data bytes 4, 3, 2, 1
    bool framesQueued = false;         // false: every frame fell into the pre-roll
    bool ended = false;
};

class CDVSplitterSinkGraph : public CGraphJob {
public:
    CDVSplitterSinkGraph();
    ~CDVSplitterSinkGraph() override;

    // Where failure texts go (the splitter's error text), followed by " (sink)".
    void SetOwnerText(QString* text) { m_ownerText = text; }
    void SetErrorText(const QString& text);

    // One trigger with its threshold (frames for trigger 1, seconds for trigger 2), and the pre-roll.
    void SetSplitOptions(int32_t trigger, int32_t prerollSeconds, int32_t threshold);
    HRESULT Build(const QString& input, CDVFrameQueue* queue);
    // Runs, waiting (5 s at a time) while the state is intermediate.
    HRESULT Run();
    // Releases a callback blocked in the queue, then stops the graph.
    HRESULT Stop();
    // The end of the input seen by the owner: the current scene ends at the last frame read, and the
    // end entry is queued (from a helper thread, as the queue may be full). Once only.
    void EndOfInput();
    bool EndPushed() const { return m_endPushed.load(); }

    int32_t InputType() const { return m_inputType; }
    int64_t TotalFrames() const { return m_totalFrames; }
    // The oldest scene record that has ended; false when none has.
    bool PopSceneRecord(DVSceneRecord* record);

    // Streaming thread: one frame that reached the grabber.
    HRESULT OnProducerFrame(IMediaSample* sample);

private:
    HRESULT BuildGraph(const QString& input);
    void PushEnd();

    QString* m_ownerText = nullptr;
    ComPtr<IVoktGrabberSample> m_grabber;
    CMediaType m_grabberType;
    CDVFrameQueue* m_queue = nullptr;
    int32_t m_inputType = 0;
    int64_t m_totalFrames = 0;

    // The rule.
    CSplitBreakDetector m_rule;
    int32_t m_trigger = SplitOnTimecode;
    int32_t m_prerollSeconds = 0;

    // Streaming thread state (read by the owner only after the stream ended).
    bool m_started = false;
    uint32_t m_frameSize = 0;
    int64_t m_prerollFrames = 0, m_countdown = 0;
    int64_t m_framesSeen = 0, m_framesSinceBreak = 0;
    bool m_markerPending = false;
    uint8_t m_pendingFlag = 0;
    SplitFrameValues m_prev, m_cur;
    std::array<int32_t, 4> m_lastTimecode{-1, -1, -1, -1};
    std::vector<uint8_t> m_padded; // a frame shorter than the queue's frame size

    std::mutex m_sceneLock;
    std::deque<DVSceneRecord> m_scenes; // guarded by m_sceneLock

    std::atomic<bool> m_endPushed{false};
    std::thread m_endPusher;
};
