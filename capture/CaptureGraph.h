#pragma once
// CCaptureGraph: the graph that reads DV from one camcorder or deck. "Capture" → (capture pin)
// "Producer Grabber" → "Null Renderer"; "Capture" → (preview pin) "DV Splitter" → "DV Decoder" →
// the preview renderer, and the splitter's audio to the audio renderer. Every frame reaches OnFrame
// (frame processing), which feeds the engine's frame queue. A transport thread follows the deck's mode;
// each deck command runs on a short-lived thread of its own, so the user-interface thread never waits
// on the deck.
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/GraphHolder.h"
#include "foundation/SampleGrabber.h"
#include "foundation/Timecode.h"
#include "platform/capture/CaptureInterfaces.h"
#include "platform/graph/GraphInterfaces.h"

class CDVFrameQueue;

// One record per output segment, for the capture log and the batch list.
struct CaptureSceneRecord {
    int64_t frameIndex = 0;
    int32_t startTc[4] = {-1, -1, -1, -1};
    int32_t endTc[4] = {-1, -1, -1, -1};
    int32_t recDate[3] = {-1, -1, -1}; // two-digit year, month, day
    int32_t recTime[3] = {-1, -1, -1}; // hours, minutes, seconds
    bool userBitsFound = false;
    int32_t userBits[4] = {0, 0, 0, 0}; // data bytes 4, 3, 2, 1
};

// The transport state the graph's threads share; it outlives the graph when a thread must be left
// behind (a deck that never answers).
struct CaptureTransportShared;

class CCaptureGraph : public CGraphHolder {
public:
    CCaptureGraph();
    ~CCaptureGraph();
    CCaptureGraph(const CCaptureGraph&) = delete;
    CCaptureGraph& operator=(const CCaptureGraph&) = delete;

    // The owning engine's error text (failures append " (sink)").
    void SetErrorTextBuffer(QString* text) { m_errorText = text; }
    void SetErrorText(const QString& text);
    void SetRendererKind(int32_t kind) { m_rendererKind = kind; }
    // Graph event, next file, stopped, transport mode, timecode, recording date/time, duration, dropped.
    void SetNotifyMessages(HWND window, const UINT ids[8]);
    void SetSplitRule(int32_t trigger, int32_t prerollSeconds, int32_t threshold);
    void SetSlaveToCamera(bool on) { m_slaveToCamera = on; }
    void SetUseSplitter(bool on) { m_useSplitter = on; }
    void SetUseCurrentDateTime(bool on) { m_useCurrentDateTime = on; }
    void SetDurationLimit(int64_t seconds) { m_durationLimitSeconds = seconds; }

    HRESULT Build(uint32_t deviceIdLow, uint32_t deviceIdHigh, CDVFrameQueue* queue);
    // Frame processing without a device (Build does this itself): frames go to the queue.
    void UseQueue(CDVFrameQueue* queue);
    HRESULT Run();
    HRESULT StartCapture();
    HRESULT StopCapture();
    void EndCapture();
    // Pause while writing, resume while paused; false (nothing changes) otherwise or before the build.
    bool SetPaused(bool paused);
    void RequestSplit() { m_splitRequested = true; }
    bool IsCapturing() const { return m_capturing; }
    bool IsBuilt() const { return m_built; }

    // Starts the deck command on a thread of its own; false (busy) while one runs or the graph closes.
    bool TransportCommand(long mode, bool* busy);
    // True while a deck command's thread runs (the next command would be refused as busy).
    bool TransportBusy() const;
    HRESULT GetTapeFormat(int32_t* framePeriodMs, int32_t* system);
    HRESULT GetDeviceType(long* type);
    HRESULT GetDeviceTimecode(TIMECODE_SAMPLE* sample);
    bool HasTimecodeReader() const { return static_cast<bool>(m_timecodeReader); }
    bool GetGraphEvent(long* code, LONG_PTR* param);
    bool GetSynthTimecode(int32_t* h, int32_t* m, int32_t* s, int32_t* f, bool* dropFrame);
    // The preview follows its window: the picture fills it, decoded no larger than it is shown.
    void UpdateVideoPosition();
    long TransportMode() const;

    bool PopSceneRecord(CaptureSceneRecord* record);
    void SetSceneEndTimecode(int32_t h, int32_t m, int32_t s, int32_t f);
    // Valid DV frames received since the graph was built (read without a lock, for display).
    int64_t ValidFramesReceived() const { return m_validFrames.load(); }
    CDVFrameQueue* Queue() const { return m_queue; }

    // The grabber's callback: one DV frame on the device's streaming thread. Always 0.
    HRESULT OnFrame(IMediaSample* sample);

private:
    void PostToWindow(int which, WPARAM wParam, LPARAM lParam);
    HRESULT Fail(HRESULT hr, const char* text);
    HRESULT AddRenderer();

    // Frame processing (one frame, under the frame lock).
    void ReadTimecode(const uint8_t* frame, int n);
    void ReadRecDateTime(const uint8_t* frame, int n);
    void StampCurrentDateTime(uint8_t* frame, int n, REFERENCE_TIME sampleStart);
    void InsertTimecode(uint8_t* frame, int n);
    // m_rec (valid) as seconds on the local clock.
    int64_t RecValue();
    void ReadUserBits(const uint8_t* frame, int n);
    void ReadAudioSourcePack(const uint8_t* frame, int n);
    void ReadIndexMark(const uint8_t* frame, int n);
    bool IsTimecodeAdvancing();
    bool TimecodeBreak(bool* backward);
    bool DateTimeBreak();
    bool UserBitsChanged();
    bool AudioFormatChanged();
    void AppendSceneRecord();

    QString* m_errorText = nullptr;
    HWND m_notifyWindow = nullptr;
    UINT m_ids[8] = {};
    int32_t m_rendererKind = 2;

    std::shared_ptr<CaptureTransportShared> m_transport;
    std::thread m_transportThread;

    ComPtr<ICaptureGraphBuilder2> m_builder;
    ComPtr<IGraphBuilder> m_graph;
    ComPtr<IMediaControl> m_mediaControl;
    ComPtr<IMediaEventEx> m_mediaEvent;
    ComPtr<IMediaSeeking> m_mediaSeeking;
    ComPtr<IBaseFilter> m_device;
    ComPtr<IAMExtDevice> m_extDevice;
    ComPtr<IAMExtTransport> m_extTransport;
    ComPtr<IAMTimecodeReader> m_timecodeReader;
    ComPtr<IReferenceClock> m_clock;
    ComPtr<IBaseFilter> m_grabberFilter;
    ComPtr<IVoktGrabberSample> m_grabber;
    ComPtr<IBaseFilter> m_renderer;
    ComPtr<IBaseFilter> m_previewDecoder;

    std::mutex m_listLock, m_displayLock;
    std::recursive_mutex m_frameLock;
    bool m_built = false;
    CDVFrameQueue* m_queue = nullptr;
    int m_queueSplitLimit = 0;

    // Scene records (m_listLock).
    std::list<CaptureSceneRecord> m_scenes;
    int64_t m_scenesPopped = 0;
    int32_t m_sceneCounter = -1;

    // Rule (set on the user-interface thread before a capture starts; StartCapture's lock hands it over).
    bool m_trigger[4] = {true, false, false, false};
    int32_t m_frameThreshold = 1, m_secondsThreshold = 1, m_prerollSeconds = 0;
    bool m_useSplitter = true;
    // Read with every frame, previews included, so set while frames arrive.
    std::atomic<bool> m_useCurrentDateTime{false}, m_slaveToCamera{false};
    int64_t m_durationLimitSeconds = 0, m_durationLimitFrames = 0;

    // Flags: pause and split request are written by the user-interface thread without the frame lock.
    std::atomic<bool> m_startPending{true}, m_capturing{false}, m_splitRequested{false};
    bool m_postNextFile = false, m_firstAfterMarker = false, m_markerBackward = false, m_repeatLatch = false;

    // Counters (m_frameLock).
    std::atomic<int64_t> m_validFrames{0};
    int64_t m_frameIndex = 0, m_framesSinceStart = 0, m_framesQueued = 0, m_lastPostedSeconds = 0;
    int64_t m_segmentFrames = 0, m_receivedAtLastQueued = 0, m_sampleStart = 0, m_prevStart = 0;
    int64_t m_frameDuration = 0, m_halfDuration = 0, m_dropped = 0;
    int64_t m_prerollFrames = 0, m_prerollCountdown = 0, m_modeSkip = 0;
    FrameRateCode m_rateCode = 3;
    int32_t m_fps = 30;
    // The recording date and time last posted to the window, and the frames since.
    WPARAM m_postedRecTime = WPARAM(-2);
    LPARAM m_postedRecDate = LPARAM(-2);
    int32_t m_framesSinceRecPost = 0;

    // This frame's decoded values and the current / previous pairs.
    int32_t m_tc[4] = {-1, -1, -1, -1};
    int32_t m_rec[6] = {-1, -1, -1, -1, -1, -1}; // hours, minutes, seconds, two-digit year, month, day
    int64_t m_recValue = 0;
    // The last recording date and time turned into a value, and that value.
    int32_t m_recValueOf[6] = {-1, -1, -1, -1, -1, -1};
    int64_t m_recValueOfIt = 0;
    bool m_recValid = false;
    int32_t m_curTc[4] = {-1, -1, -1, -1}, m_prevTc[4] = {-1, -1, -1, -1};
    int32_t m_curRec[6] = {-1, -1, -1, -1, -1, -1};
    int64_t m_curRecValue = 0, m_prevRecValue = 0;
    bool m_curRecValid = false, m_prevRecValid = false;
    uint8_t m_curUserBits[4] = {}, m_prevUserBits[4] = {};
    bool m_curUserBitsFound = false, m_prevUserBitsFound = false;
    bool m_curIndexMark = false, m_prevIndexMark = false;
    uint8_t m_curAauxSource[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, m_prevAauxSource[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

    // Synthesized timecode (m_displayLock).
    int32_t m_synth[4] = {-1, 0, 0, 0};
    bool m_synthDrop = false;
};

// The one capture graph of the process, or null.
extern std::atomic<CCaptureGraph*> g_pCaptureGraph;
