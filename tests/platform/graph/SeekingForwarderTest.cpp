// The seeking faces of a filter that moves as one: which face acts, what the others answer, and how a
// requested position resolves against the filter's segment.
#include <gtest/gtest.h>

#include "platform/graph/BaseUtil.h"
#include "platform/graph/MediaType.h"
#include "platform/graph/SeekingForwarder.h"

namespace {

// A filter's segment, moved by its faces.
struct Segment : CSeekingOwner {
    // The start is not zero, so a relative move can be told from an absolute one: 50 relative
    // gives 150, not 50.
    LONGLONG start = 100, stop = 1000, duration = 5000;
    double rate = 1.0;
    // A face that is not acting still answers S_OK to a move, so these counters, not the result
    // code, show whether the owner was reached. They also tell a full seek from a move of the stop
    // alone.
    int seeks = 0, stopMoves = 0;

    LONGLONG SeekingDuration() override { return duration; }
    void GetSeekingSegment(LONGLONG* s, LONGLONG* e, double* r) override
    {
        if (s) *s = start;
        if (e) *e = stop;
        if (r) *r = rate;
    }
    HRESULT SeekSegment(LONGLONG s, LONGLONG e, double r) override
    {
        start = s;
        stop = e;
        rate = r;
        ++seeks;
        return S_OK;
    }
    HRESULT SeekStop(LONGLONG e) override
    {
        stop = e;
        ++stopMoves;
        return S_OK;
    }
    // Adds to neither counter, so a test has to look at the rate itself to see whether this was
    // called.
    void SeekRate(double r) override { rate = r; }
};

// Joins the reference counting of CUnknown to the forwarder under test. It gets a plain pointer to
// its owner, so the tests declare the segment first and it is destroyed after its faces.
class Face : public CUnknown, public CSeekingForwarder {
public:
    explicit Face(Segment* owner) : CUnknown("face", nullptr), CSeekingForwarder(owner) {}
};

TEST(SeekingForwarder, OneFaceActsForTheOwnerUntilItGivesTheRoleBack)
{
    Segment seg;
    ComPtr<Face> first(new Face(&seg)), second(new Face(&seg));
    LONGLONG value = 0;
    double rate = 0;

    // The first face asked takes the role; the other declines reads and ignores moves.
    EXPECT_EQ(first->GetDuration(&value), S_OK);
    EXPECT_EQ(value, 5000);
    EXPECT_EQ(second->GetDuration(&value), E_NOTIMPL);
    EXPECT_EQ(second->GetPositions(&value, nullptr), E_NOTIMPL);
    EXPECT_EQ(second->GetRate(&rate), E_NOTIMPL);
    EXPECT_EQ(second->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), E_NOTIMPL);
    LONGLONG to = 300;
    // S_OK although nothing moves: a caller that sends the same seek to every face must not see a
    // failure from those that stand aside. The counter and rate below prove it was ignored.
    EXPECT_EQ(second->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
    EXPECT_EQ(second->SetRate(2.0), S_OK);
    EXPECT_EQ(seg.seeks, 0);
    EXPECT_EQ(seg.rate, 1.0);

    // Every face tells the same capabilities and formats, acting or not.
    DWORD caps = 0;
    EXPECT_EQ(second->GetCapabilities(&caps), S_OK);
    EXPECT_EQ(caps, kForwardedSeekingCaps);
    // Asking only for supported capabilities gives S_OK; asking for an unsupported one alone, as
    // below, gives S_FALSE and not an error.
    caps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration;
    EXPECT_EQ(second->CheckCapabilities(&caps), S_OK);
    caps = AM_SEEKING_CanPlayBackwards;
    EXPECT_EQ(second->CheckCapabilities(&caps), S_FALSE);
    EXPECT_EQ(second->IsFormatSupported(&TIME_FORMAT_MEDIA_TIME), S_OK);
    EXPECT_EQ(second->IsFormatSupported(&TIME_FORMAT_FRAME), S_FALSE);
    // A null format stands for the one in use, so this converts media time to itself and 77 comes
    // back unchanged. Frames are not supported, so the next conversion is refused.
    EXPECT_EQ(second->ConvertTimeFormat(&value, nullptr, 77, &TIME_FORMAT_MEDIA_TIME), S_OK);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(second->ConvertTimeFormat(&value, &TIME_FORMAT_FRAME, 77, nullptr), E_INVALIDARG);
    // Even the acting face declines this one, so E_NOTIMPL here does not mean that it has lost the
    // role.
    EXPECT_EQ(first->GetCurrentPosition(&value), E_NOTIMPL);

    // The null format gives the role back: the next face asked takes it.
    EXPECT_EQ(second->SetTimeFormat(&TIME_FORMAT_NONE), S_OK);
    // The call above came from a face without the role: it was answered S_OK but changed nothing,
    // so the first face can still set a format here.
    EXPECT_EQ(first->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK) << "only the holder gives the role back";
    EXPECT_EQ(first->SetTimeFormat(&TIME_FORMAT_NONE), S_OK);
    // A move claims a free role just as a read does. The same call was ignored earlier, but now
    // the rate reaches the owner.
    EXPECT_EQ(second->SetRate(2.0), S_OK);
    EXPECT_EQ(seg.rate, 2.0);
    EXPECT_EQ(second->GetRate(&rate), S_OK);
    EXPECT_EQ(rate, 2.0);
    EXPECT_EQ(first->GetStopPosition(&value), E_NOTIMPL);

    // A filter that forgets the role (a new file) lets any face take it.
    seg.ForgetSeekingFace();
    // The second face still held the role and never gave it back, so this works only because the
    // owner forgot it. The null earliest position is allowed, and the latest equals the duration.
    EXPECT_EQ(first->GetAvailable(nullptr, &value), S_OK);
    EXPECT_EQ(value, 5000);
}

TEST(SeekingForwarder, PositionsResolveAgainstTheSegment)
{
    // The two flags choose between passing a value and passing null. The fields after the result
    // give the segment expected afterwards and how often each kind of move reached the owner.
    struct Case {
        const char* what;
        bool current, stop;
        LONGLONG currentValue;
        DWORD currentFlags;
        LONGLONG stopValue;
        DWORD stopFlags;
        HRESULT result;
        LONGLONG start, end;
        int seeks, stopMoves;
    };
    // Each row begins from start 100 and stop 1000. A relative value adds to its own old position,
    // so a stop of -200 gives 800, while an incremental stop adds to the new start: 400 + 25 =
    // 425. In the last row 100 + INT64_MAX passes the top of the range by 100 and lands on
    // INT64_MIN + 99, a sum that must not be done in signed arithmetic, where overflow is
    // undefined.
    const Case cases[] = {
        {"absolute start and stop", true, true, 300, AM_SEEKING_AbsolutePositioning, 900,
         AM_SEEKING_AbsolutePositioning, S_OK, 300, 900, 1, 0},
        {"relative start, stop unchanged", true, false, 50, AM_SEEKING_RelativePositioning, 0,
         AM_SEEKING_NoPositioning, S_OK, 150, 1000, 1, 0},
        {"stop as an increment of the new start", true, true, 400, AM_SEEKING_AbsolutePositioning, 25,
         AM_SEEKING_IncrementalPositioning, S_OK, 400, 425, 1, 0},
        {"an incremental start keeps the start", true, false, 999, AM_SEEKING_IncrementalPositioning, 0,
         AM_SEEKING_NoPositioning, S_OK, 100, 1000, 1, 0},
        {"a stop alone moves only the stop", false, true, 0, AM_SEEKING_NoPositioning, -200,
         AM_SEEKING_RelativePositioning, S_OK, 100, 800, 0, 1},
        {"nothing asked", false, false, 0, AM_SEEKING_NoPositioning, 0, AM_SEEKING_NoPositioning, S_FALSE, 100,
         1000, 0, 0},
        {"a relative start that would overflow wraps", true, false, INT64_MAX, AM_SEEKING_RelativePositioning, 0,
         AM_SEEKING_NoPositioning, S_OK, INT64_MIN + 99, 1000, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new owner and face for each row, so neither positions, counters nor the acting role
        // carry over.
        Segment seg;
        ComPtr<Face> face(new Face(&seg));
        // The cases are const and the call takes pointers to writable values, so it gets copies.
        LONGLONG cur = c.currentValue, stop = c.stopValue;
        EXPECT_EQ(face->SetPositions(c.current ? &cur : nullptr, c.currentFlags, c.stop ? &stop : nullptr,
                                     c.stopFlags),
                  c.result);
        EXPECT_EQ(seg.start, c.start);
        EXPECT_EQ(seg.stop, c.end);
        EXPECT_EQ(seg.seeks, c.seeks);
        EXPECT_EQ(seg.stopMoves, c.stopMoves);
        LONGLONG start = 0, end = 0;
        // Reading back through the face has to agree with the owner's own fields, also when
        // nothing was moved.
        EXPECT_EQ(face->GetPositions(&start, &end), S_OK);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
    }

    // A position asked for without its value is refused before anything moves.
    Segment seg;
    ComPtr<Face> face(new Face(&seg));
    // The flag asks for an absolute start but the pointer is null. The unchanged seek count shows
    // that the check comes before the owner is called.
    EXPECT_EQ(face->SetPositions(nullptr, AM_SEEKING_AbsolutePositioning, nullptr, 0), E_POINTER);
    EXPECT_EQ(seg.seeks, 0);
}

} // namespace
