#pragma once
// Seeking for a filter that answers through several faces (its output pins) but moves as one: every face
// forwards to the filter, and one face at a time acts for it. The first face asked takes that role and
// keeps it until it sets the null time format; the others accept a seek without acting on it and decline
// the position questions. Times are media time only.
#include <mutex>

#include "platform/graph/GraphInterfaces.h"

// The time-format and preroll answers of the seeking faces here: media time only, no preroll.
class CMediaTimeSeeking : public virtual IMediaSeeking {
public:
    HRESULT IsFormatSupported(const GUID* format) override;
    HRESULT QueryPreferredFormat(GUID* format) override;
    HRESULT GetTimeFormat(GUID* format) override;
    HRESULT IsUsingTimeFormat(const GUID* format) override;
    // Copies the value between media-time formats (a null format is media time); E_INVALIDARG for any
    // other format.
    HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                              const GUID* sourceFormat) override;
    // No preroll.
    HRESULT GetPreroll(LONGLONG* preroll) override;
};

// Seek absolute, forwards, backwards, current position, stop position and duration.
constexpr DWORD kForwardedSeekingCaps = 0x3F;

// The filter side: which face acts, and the handful of hooks that read and move the filter's segment.
class CSeekingOwner {
public:
    // True when `face` acts for the filter, taking the role when no face holds it.
    bool IsSeekingFace(const void* face);
    // Gives the role back when `face` holds it.
    void ReleaseSeekingFace(const void* face);
    // No face holds the role (a new file, a torn-down graph).
    void ForgetSeekingFace();

    virtual LONGLONG SeekingDuration() = 0;
    // The segment as it stands; any pointer may be null.
    virtual void GetSeekingSegment(LONGLONG* start, LONGLONG* stop, double* rate) = 0;
    // A new start: delivery restarts there with the stop and rate given.
    virtual HRESULT SeekSegment(LONGLONG start, LONGLONG stop, double rate) = 0;
    // A new stop only; delivery goes on.
    virtual HRESULT SeekStop(LONGLONG stop) = 0;
    virtual void SeekRate(double rate) = 0;

protected:
    ~CSeekingOwner() = default;

private:
    std::mutex m_faceLock;
    const void* m_face = nullptr; // guarded by m_faceLock
};

// One face: mixed into a pin that supplies the reference count.
class CSeekingForwarder : public CMediaTimeSeeking {
public:
    explicit CSeekingForwarder(CSeekingOwner* owner) : m_seekingOwner(owner) {}
    virtual ~CSeekingForwarder() = default;

    HRESULT GetCapabilities(DWORD* caps) override;
    // S_OK when every asked capability is there, else S_FALSE; the request is not changed.
    HRESULT CheckCapabilities(DWORD* caps) override;
    // Media time: S_OK for the acting face (taking the role when free), E_NOTIMPL for the others. The null
    // format gives the role back.
    HRESULT SetTimeFormat(const GUID* format) override;
    HRESULT GetDuration(LONGLONG* duration) override;
    HRESULT GetStopPosition(LONGLONG* stop) override;
    // E_NOTIMPL: the graph knows what is playing.
    HRESULT GetCurrentPosition(LONGLONG* current) override;
    // Only the acting face moves the filter (the others answer S_OK). A new start seeks, a new stop alone
    // only moves the stop; S_FALSE when neither is asked. A start given as an increment keeps the start.
    HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
    HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override;
    HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
    HRESULT SetRate(double rate) override;
    HRESULT GetRate(double* rate) override;
    // No preroll, from the acting face only.
    HRESULT GetPreroll(LONGLONG* preroll) override;

protected:
    // True when this face acts for the filter (taking the role when free).
    bool ActsForOwner() { return m_seekingOwner->IsSeekingFace(this); }
    // Whether this face answers the duration, positions, rate and preroll: only while it acts, unless a
    // filter lets every face read them.
    virtual bool AnswersPositions() { return ActsForOwner(); }

    CSeekingOwner* const m_seekingOwner;
};
