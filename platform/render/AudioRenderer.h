#pragma once
// The default audio renderer: PCM (and DVD LPCM) to the sound device through Qt Multimedia, or, with no
// device, to nowhere at the pace of the system clock. It is also the graph's reference clock, following
// the audio position while it plays.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/codecs/AudioResampler.h"
#include "platform/graph/BaseFilter.h"
#include "platform/graph/BasePin.h"
#include "platform/graph/PosPassThru.h"
#include "platform/render/AudioOutput.h"
#include "platform/render/RendererInterfaces.h"

namespace vokt::render
{

class CAudioRenderer;

class CAudioRendererInputPin : public CRenderedInputPin
{
public:
    CAudioRendererInputPin(CAudioRenderer *filter, CCritSec *lock, HRESULT *phr);
    HRESULT CheckMediaType(const CMediaType *pmt) override;
    HRESULT SetMediaType(const CMediaType *pmt) override;
    HRESULT BreakConnect() override;
    HRESULT Receive(IMediaSample *pSample) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT Active() override;
    HRESULT Inactive() override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    HRESULT ReceiveCanBlock() override { return S_OK; }

private:
    friend class CAudioRenderer;
    CAudioRenderer *m_renderer;
};

class CAudioRenderer : public CBaseFilter,
                       public CSeekingPassThru,
                       public IReferenceClock,
                       public IBasicAudio,
                       public IAMFilterMiscFlags
{
public:
    CAudioRenderer();
    ~CAudioRenderer() override;

    int GetPinCount() override { return 1; }
    CBasePin *GetPin(int n) override;
    HRESULT Stop() override;
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    HRESULT GetState(DWORD dwMilliSecsTimeout, FILTER_STATE *State) override;
    HRESULT SetSyncSource(IReferenceClock *pClock) override;

    // IReferenceClock: the system clock, pulled gently towards the audio position while audio plays.
    HRESULT GetTime(REFERENCE_TIME *pTime) override;
    // IBasicAudio
    HRESULT put_Volume(long volume) override;
    HRESULT get_Volume(long *volume) override;
    HRESULT put_Balance(long balance) override;
    HRESULT get_Balance(long *balance) override;
    ULONG GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

    // True when no sound device took the stream.
    bool IsSilent() const { return m_output.IsSilent(); }
    // Audio frames played since the last stop or flush.
    int64_t FramesPlayed() const { return m_output.FramesPlayed(); }
    // Frames of sound left out because they arrived too late to play at their time (after a stall).
    int64_t FramesLeftOut() const { return m_framesLeftOut.load(); }
    // Audio frames written and not yet played: how far the sound is queued ahead of playback.
    int64_t FramesQueued() const { return m_output.FramesQueued(); }

private:
    friend class CAudioRendererInputPin;
    HRESULT SetInputType(const CMediaType *mt);
    HRESULT RenderSample(IMediaSample *sample);
    void OnEndOfStream();
    void CompletionWaiter();
    void StopWaiter(bool clearAbort);
    // 16-bit native-order samples of DVD LPCM (big-endian 16, 20 or 24 bit).
    bool UnpackLpcm(const BYTE *p, long n, std::vector<uint8_t> &out) const;

    CCritSec m_csFilter;
    std::unique_ptr<CAudioRendererInputPin> m_pInput;
    CAudioOutput m_output;

    std::mutex m_lock; // guards the fields below
    std::condition_variable m_cv;
    vokt::codecs::AudioFormat m_in;  // input after unpacking
    vokt::codecs::AudioFormat m_dev; // what the output gets
    bool m_lpcm = false;
    int m_lpcmBits = 16;
    vokt::codecs::CAudioResampler m_resample; // streaming thread
    std::vector<uint8_t> m_buf, m_pcm;        // streaming thread
    bool m_cued = false, m_eos = false, m_stopping = false;
    bool m_haveNext = false; // m_next: stream time where the written audio ends
    REFERENCE_TIME m_next = 0;
    REFERENCE_TIME m_audioBase = 0; // stream time of the first frame written since the last discard
    bool m_haveBase = false;
    REFERENCE_TIME m_runStart = 0;
    bool m_running = false;
    bool m_waiterDone = true;
    // The completion waiter is started (end of stream, run) and joined (flush, stop) from several
    // threads: one at a time.
    std::mutex m_waiterLock;
    std::thread m_waiter;                        // guarded by m_waiterLock
    std::atomic<std::thread::id> m_waiterId{};   // the waiter's own id, read without the lock
    void StopWaiterLocked(bool clearAbort);

    std::atomic<bool> m_ownClock{false}; // the graph runs on this renderer's clock
    std::atomic<int64_t> m_framesLeftOut{0};
    std::mutex m_clockLock;
    REFERENCE_TIME m_offset = 0;    // guarded by m_clockLock
    REFERENCE_TIME m_lastClock = 0; // guarded by m_clockLock
};

HRESULT CreateAudioRenderer(ComPtr<IBaseFilter> *out);

} // namespace vokt::render
