#pragma once
// Mpeg4Demultiplexor ("MP4 Demux", "MOV Reader"): turns an MP4 or MOV file, read through the file source's
// random-access reader, into one output pin per usable track and a "Meta" pin with one camera record per
// video frame. Connecting the input parses the movie and makes the pins; each connected output pin runs a
// delivery thread of its own. The first pin asked to seek carries the seeks of the whole filter.
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/WorkerThread.h"
#include "mp4/Atom.h"
#include "mp4/MP4MetaSample.h"
#include "mp4/Movie.h"
#include "platform/Event.h"
#include "platform/graph/BasePin.h"
#include "platform/graph/SeekingForwarder.h"

inline constexpr CLSID CLSID_Mpeg4Demultiplexor =
    MakeGuid(0xD468EF5A, 0xC3F6, 0x11DF, 0xAC, 0x8E, 0x27, 0x42, 0xE0, 0xD7, 0x20, 0x85);

class Mpeg4Demultiplexor;

// The input pin: takes any stream type and reads the file for the box reader through the upstream pin's
// random-access reader.
class DemuxInputPin : public CBasePin, public AtomReader
{
public:
    DemuxInputPin(Mpeg4Demultiplexor *filter, CCritSec *lock, HRESULT *phr);

    HRESULT CheckMediaType(const CMediaType *pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType *pmt) override;
    HRESULT CompleteConnect(IPin *pReceivePin) override;
    HRESULT BreakConnect() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;

    // AtomReader, any thread. A read that runs past the end of the file zero-fills and answers
    // MP4_E_SHORT_READ; E_NOINTERFACE without a reader upstream.
    HRESULT ReadAt(int64_t offset, int32_t length, uint8_t *buffer) override;
    int64_t GetLength() override;
    bool IsLoaded() override { return false; }
    const uint8_t *LoadData() override { return nullptr; }
    void ReleaseData() override {}
    // Bytes read through the pin since it connected (the parse and the samples).
    int64_t BytesRead() const { return m_bytesRead; }

private:
    friend class Mpeg4Demultiplexor;
    ComPtr<IAsyncReader> Reader();

    Mpeg4Demultiplexor *m_demux;
    std::mutex m_readerLock;
    ComPtr<IAsyncReader> m_reader; // guarded by m_readerLock
    std::atomic<int64_t> m_bytesRead{0};
};

// An output pin: one track of the movie, or "Meta" (no track).
class DemuxOutputPin : public CBaseOutputPin, public CSeekingForwarder, public thread
{
public:
    DemuxOutputPin(HRESULT *phr, CCritSec *lock, CMP4Track *track, Mpeg4Demultiplexor *filter, const QString &name);
    ~DemuxOutputPin() override;

    CMP4Track *Track() const { return m_track; }
    // Joins a second mono 16-bit PCM track as the right channel.
    void AttachSecondTrack(CMP4Track *second);
    CMP4Track *SecondTrack() const { return m_second; }

    HRESULT Active() override;
    HRESULT Inactive() override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    HRESULT CheckMediaType(const CMediaType *pmt) override;
    HRESULT SetMediaType(const CMediaType *pmt) override;
    HRESULT CompleteConnect(IPin *pReceivePin) override;
    HRESULT GetMediaType(int iPosition, CMediaType *pmt) override;
    HRESULT DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *props) override;
    // Streaming thread of the downstream filter: keeps the lateness of the report.
    HRESULT Notify(IBaseFilter *sender, Quality q) override;

    // Seeking forwards to the filter. Rates of 0 and below are refused by every pin.
    HRESULT SetRate(double rate) override;

    // Samples delivered since the pin was made (for tests and diagnostics).
    int64_t SamplesDelivered() const { return m_delivered; }

    // Starts the delivery thread when the pin is connected and has none.
    void StartThread();
    // Stops the delivery thread and waits for it (unless called on it).
    void StopThread();

protected:
    DWORD ThreadProc() override;
    // Every pin reads the movie's positions; only the acting one moves them.
    bool AnswersPositions() override { return true; }

private:
    friend class Mpeg4Demultiplexor;
    DWORD MetaThreadProc();
    // The thread's steps once the stream ends, for whatever reason.
    void EndVideoStream(bool deliverHeld);
    // Reads stored bytes through the handler (0 on failure or when the sample has no buffer).
    int32_t ReadSampleInto(IMediaSample *sample, FormatHandler *handler, int64_t offset, int32_t size);
    int32_t ReadJoined(int32_t v, int64_t offset, int32_t size, uint8_t *out, int32_t capacity, FormatHandler *h);
    // Splits an audio sample into pieces of AudioChunkBytes; the returned sample is the last piece.
    ComPtr<IMediaSample> SplitAudio(ComPtr<IMediaSample> sample, REFERENCE_TIME ts, REFERENCE_TIME te, long chunk);
    void QueueMetaItem(IMediaSample *sample, int64_t index, int64_t frameTime, bool discontinuity);
    // How many video samples before sample v (decode order) the edit list leaves out: a frame's number
    // counts only the frames shown. The delivery thread's, as it uses the track's time table.
    int32_t HiddenSamplesBelow(int32_t v);
    // The joined pin offers the mono format of its tracks as stereo.
    void AdjustForJoin(CMediaType *mt);
    bool IsVideo() const;
    bool IsAudio() const;

    CMP4Track *m_track;
    Mpeg4Demultiplexor *m_demux;
    CMP4Track *m_second = nullptr;
    std::vector<uint8_t> m_left, m_right; // joined channels, the delivery thread's
    CMP4SampleTable::ChunkCursor m_secondChunks; // where the delivery thread reads the second track
    int32_t m_interleaveSize = 0;
    uint8_t m_savedFormat[18] = {};
    bool m_haveSavedFormat = false;
    int32_t m_lengthSize = 0;
    std::vector<uint8_t> m_chunkTail; // the delivery thread's
    std::mutex m_pinLock;
    REFERENCE_TIME m_lateness = 0; // guarded by m_pinLock
    std::atomic<int64_t> m_delivered{0};
};

class Mpeg4Demultiplexor : public CBaseFilter, public CSeekingOwner
{
public:
    explicit Mpeg4Demultiplexor(HRESULT *phr = nullptr);
    ~Mpeg4Demultiplexor() override;

    int GetPinCount() override;
    CBasePin *GetPin(int n) override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    HRESULT Pause() override;
    HRESULT SetSyncSource(IReferenceClock *pClock) override;

    // FILETIME of the recording (the movie's recording date, else its creation time); 0 when unknown.
    uint64_t GetCreationTime() const;
    // Duration of the video the movie shows, 100 ns; 0 without one.
    int64_t GetVideoDuration() const;
    // How many pictures the video's sample tables hold that the movie shows (its edit list's); 0 without video.
    int32_t GetShownVideoCount() const { return m_shownVideo.count; }
    // The presentation time of the first video frame shown (the earliest of the first three samples, or the
    // first one the edit list shows), 100 ns; 0 without video.
    int64_t GetFirstPresentationTime() const;
    // The stream time where the movie's first picture shown starts, from the segment's start when the
    // movie is played from its start: the sound before it is not the movie's.
    int64_t GetFirstPictureInSegment();
    HRESULT SeekToTime(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);
    HRESULT SetStopTime(REFERENCE_TIME stop);
    void GetSegment(REFERENCE_TIME *start, REFERENCE_TIME *stop, double *rate);

    // The parsed movie (null until the input connects) and the tracks the pins deliver.
    CMP4Movie *Movie() const { return m_movie.get(); }
    CMP4Track *VideoTrack() const { return m_videoTrack; }
    CMP4Track *NmeaTrack() const { return m_nmeaTrack; }
    DemuxOutputPin *VideoPin() const { return m_videoPin; }
    DemuxOutputPin *MetaPin() const { return m_metaPin; }
    int64_t AverageFrameDuration() const { return m_averageFrameDuration; }
    bool StartsWithOpenGopFlag() const { return m_openGop; }
    bool PrerollMarking() const { return m_prerollMarking; }
    // True when the movie holds a video track of a coding the filter cannot deliver (no pin made for it).
    bool HasUnusableVideo() const { return m_unusableVideo; }
    // Bytes read from the file through the input pin.
    int64_t BytesRead() const { return m_input ? m_input->BytesRead() : 0; }

    // Settings the graph builders write before the graph first pauses.
    std::atomic<int32_t> LateFrameMode{0};
    std::atomic<int32_t> AudioChunkBytes{0};
    std::atomic<int32_t> VideoDelayDepth{0};
    std::atomic<bool> MetaFlowControl{false};
    // AAC or AC-3 decoded downstream and cut at the first picture: the unit before the first one delivered
    // goes too, timed before it, so that the decoder decodes that one as the movie plays it.
    std::atomic<bool> AudioLeadIn{false};

    // Decides the preroll marking from the decoder the video pin connected to.
    HRESULT CheckVideoDecoder(DemuxOutputPin *pin, IPin *receivePin);

private:
    friend class DemuxInputPin;
    friend class DemuxOutputPin;

    // The pins' seeking.
    LONGLONG SeekingDuration() override
    {
        return m_movie ? m_movie->durationRefTime : 0;
    }
    void GetSeekingSegment(LONGLONG *start, LONGLONG *stop, double *rate) override
    {
        GetSegment(start, stop, rate);
    }
    HRESULT SeekSegment(LONGLONG start, LONGLONG stop, double rate) override
    {
        return SeekToTime(start, stop, rate);
    }
    HRESULT SeekStop(LONGLONG stop) override
    {
        return SetStopTime(stop);
    }
    void SeekRate(double rate) override;

    HRESULT LoadMovie(IPin *receivePin);
    void DisconnectOutputs();
    HRESULT BeginFlushOutputs();
    HRESULT EndFlushOutputs();
    bool StartsWithOpenGop(CMP4Track *track);
    // Any thread: stream time since Run without the filter lock (the pins' threads read it while a stop
    // holds that lock and waits for them).
    bool StreamTimeNow(REFERENCE_TIME *t);

    // Records between the video thread and the "Meta" thread.
    bool AddMetaItem(int64_t key, std::unique_ptr<MP4MetaItem> &item, bool discontinuity);
    // A picture without a record at the key: the records held are sent on when the key is later than theirs.
    void CloseMetaGroup(int64_t key);
    void EndMetaStream();
    void FlushMetaMap();
    void ClearMetaMap();
    void ClearMetaQueue();
    bool PopMetaEnd();
    bool HasQueuedMeta();
    bool FillMetaSample(IMediaSample *sample);
    // "Meta" thread: waits until the queue has an item, the thread is told to stop or a moment passed.
    void WaitForMeta(DemuxOutputPin *pin);
    void WakeMeta();
    void ClearVideoDelayQueue();
    // Audio thread: waits while the filter is paused, until it runs or the thread is told to stop.
    void WaitWhilePaused(DemuxOutputPin *pin);
    void WakePaused();

    CCritSec m_csFilter;
    std::unique_ptr<DemuxInputPin> m_input;
    CMP4Track *m_videoTrack = nullptr;
    CMP4Track *m_nmeaTrack = nullptr;
    int64_t m_averageFrameDuration = 0;
    int64_t m_firstPresentation = 0;
    int64_t m_videoDuration = 0;
    CMP4Track::ShownSamples m_shownVideo; // what the edit list shows of the video track
    bool m_openGop = false;
    std::atomic<bool> m_prerollMarking{false};
    std::atomic<bool> m_seeking{false};
    bool m_unusableVideo = false;

    // Output pins: the list the filter reports, and every pin made (kept until the filter goes).
    std::vector<DemuxOutputPin *> m_outputs;               // guarded by m_csFilter
    std::vector<std::unique_ptr<DemuxOutputPin>> m_madePins; // guarded by m_csFilter
    DemuxOutputPin *m_videoPin = nullptr;
    DemuxOutputPin *m_metaPin = nullptr;

    std::mutex m_seekLock;
    REFERENCE_TIME m_start = 0;                   // guarded by m_seekLock
    // A segment never starts before the first picture a cut's edit list shows (set when loading).
    REFERENCE_TIME m_startFloor = INT64_MIN;
    REFERENCE_TIME m_stop = 0x07FFFFFFFFFFFFFFLL; // guarded by m_seekLock
    double m_rate = 1.0;                          // guarded by m_seekLock

    std::shared_ptr<CMP4Movie> m_movie;
    std::shared_ptr<Atom> m_root;
    std::vector<std::shared_ptr<CMP4Movie>> m_retired; // earlier movies, whose tracks older pins still name

    std::mutex m_metaLock;
    std::condition_variable m_metaCv;
    CMP4MetaReorder::Queue m_metaQueue; // guarded by m_metaLock
    CMP4MetaReorder m_reorder;          // the video thread's
    CEvent m_metaEvent{true, true};

    std::deque<ComPtr<IMediaSample>> m_videoDelay; // the video thread's, and the seek's while it is stopped

    std::mutex m_pausedLock;
    std::condition_variable m_pausedCv;
    bool m_running = false; // guarded by m_pausedLock: set by Run, cleared by Pause

    std::mutex m_clockLock;
    ComPtr<IReferenceClock> m_clock; // guarded by m_clockLock
    REFERENCE_TIME m_runStart = 0;   // guarded by m_clockLock
};
