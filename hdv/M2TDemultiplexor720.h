#pragma once
// M2TDemultiplexor720: the HDV demultiplexer for 720-line files. It differs from the 1080 one in its
// PIDs, picture size, buffer counts, a few details of indexing and decoder handling, and above all the
// auxiliary data: 720 files carry DV packs directly, so it keeps one Meta record, refreshes it from
// each auxiliary packet, supplies a time code pack from the GOP header when the camera wrote none, and
// delivers three Meta samples for every anchor picture.
#include <array>

#include "foundation/Timecode.h"
#include "hdv/M2TDemultiplexor.h"
#include "hdv/M2TMeta720.h"

class M2TDemultiplexor720 : public M2TDemultiplexor {
public:
    M2TDemultiplexor720() = default;

    void PinConnected(CSeekingDemuxPin* pin, IPin* receivePin) override;

    int32_t MpegRateCode() const { return m_meta720.MpegRateCode(); }

protected:
    const hdv::HdvPids& Pids() const override { return hdv::kPids720; }
    int32_t DurationOf(int code) const override { return hdv::FrameDuration720(code); }
    // 23.976 and 59.94 frames a second: 3753.75 and 1501.5 ticks.
    FrameGrid GridOf(int code) const override
    {
        return code == 1 ? FrameGrid::Of(15015, 4) : code == 7 ? FrameGrid::Of(3003, 2) : FrameGrid::Of(DurationOf(code));
    }
    void OnSequenceHeader(int code) override;
    int32_t PictureWidth() const override { return 1280; }
    int32_t PictureHeight() const override { return 720; }
    void BufferCounts(long& video, long& audio, long& meta) const override
    {
        video = 200;
        audio = 100;
        meta = 50;
    }
    LONG QueueShape() const override { return 10; }
    bool FindGopInTargetBlock(uint32_t targetSlot, int64_t blockPos, uint32_t slotsRead, int64_t* gop) override;
    void OnWorkerStart() override;
    void OnAnchor(int64_t adjustedDts, int64_t adjustedPts, int64_t pts, int64_t slotPos,
                  std::span<const uint8_t> es) override;
    void OnAuxPacket(const hdv::TsPacket& packet, int64_t slotPos) override;

private:
    void DeliverMetaTriple(int64_t adjustedPts, int64_t pts, bool gopFirst);

    hdv::CMeta720 m_meta720;
    int64_t m_anchorAdjustedPts = 0;
    int64_t m_anchorPts = 0;
};
