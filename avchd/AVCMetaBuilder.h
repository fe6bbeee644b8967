#pragma once
// The demultiplexer's "Meta" records: one AVCMetaSample per video access unit, built from the first
// bytes of the unit (its delimiter and its SEI with the camera's MDPM list), held until the pictures
// before it in display order are known, and handed out in display order with positions that grow
// with display order. Plain code: the worker thread calls it with the bytes it delivers.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>

#include "avchd/AVCMetaRecords.h"
#include "foundation/FrameGrid.h"
#include "platform/Types.h"

// The segment the records are timed in.
struct AVCMetaTiming {
    FrameGrid grid;         // 3003 ticks a frame, or 3003 / 2 at 59.94 frames a second
    int64_t frameIndex = 0; // the frame shown at stream time 0 within the group
    uint64_t segmentStartPts = 0;

    // Display number within the group of a PTS, to the nearest frame.
    int64_t FrameNumber(int64_t pts) const { return grid.FrameNumber(pts - int64_t(segmentStartPts)); }
};

class CAVCMetaBuilder {
public:
    // Receives one record (its bytes and length) with its sample time and discontinuity flag.
    using Sink = std::function<void(const uint8_t* data, size_t length, REFERENCE_TIME time, bool discontinuity)>;

    CAVCMetaBuilder();

    // Start of a worker run: no pending records, no latest list, the next record a discontinuity.
    void Reset(int64_t positionBase);

    // One access unit (its first `length` bytes as delivered): stream PTS as read, PTS corrected for
    // breaks (the ordering key) and the position of its first packet.
    void BuildMetaSample(std::span<const uint8_t> unit, uint64_t streamPts, int64_t correctedPts, int64_t position,
                         const AVCMetaTiming& timing, const Sink& sink);
    // Hands out every pending record in display order.
    void FlushMeta(const AVCMetaTiming& timing, const Sink& sink);

    size_t PendingCount() const { return m_pending.size(); }
    const AVCMetaSample& Latest() const { return *m_latest; }
    const AVCMetaSample& Template() const { return *m_template; }

private:
    void Insert(int64_t key);
    void BuildPlainMetaSample(uint64_t streamPts, int64_t correctedPts, int64_t position, uint32_t frameType);

    std::unique_ptr<AVCMetaSample> m_template, m_latest;
    std::map<int64_t, std::unique_ptr<AVCMetaSample>> m_pending;
    int64_t m_positionBase = 0;
    bool m_discontinuity = true;
};

// Sample time (100 ns) of a PTS in a segment: the frame at the frame index is shown at time 0.
REFERENCE_TIME AVCSampleTime(int64_t pts, const AVCMetaTiming& timing);
// Sample time of the picture of a PTS. Where a frame is no whole number of ticks the stamps wander by
// a tick around the frame grid, which would let the frame before the target reach past time 0 by a
// decoder's frame duration: such pictures are timed by their frame number instead.
REFERENCE_TIME AVCPictureTime(int64_t pts, const AVCMetaTiming& timing);
