#pragma once
// The Meta record of 720-line files, shared by the player's demultiplexer and the 720 metadata export so
// that both give a picture the same values. 720 files carry DV packs directly: one record, refreshed by
// each auxiliary packet (a time code pack from the GOP header when the camera wrote none), and three
// copies of it for every anchor picture: the anchor and the two pictures shown after it, one frame
// duration apart, the time code counting on from copy to copy and from anchor to anchor.
#include <array>
#include <cstdint>
#include <span>

#include "foundation/Timecode.h"
#include "hdv/M2TStream.h"

namespace hdv {

class CMeta720 {
public:
    // The MPEG-2 frame_rate_code of the first sequence header.
    void SetMpegRateCode(int32_t code) { m_mpegRateCode = code; }
    int32_t MpegRateCode() const { return m_mpegRateCode; }
    // The 32 bits after the start code of the last GOP header read, and where its anchor's packet lies.
    void SetGop(uint32_t gopTimeCode, int64_t position)
    {
        m_gopTimeCode = gopTimeCode;
        m_gopPos = position;
    }
    // An auxiliary packet's data (the n bytes from packet byte 7): the record's new data.
    void ParseAux(std::span<const uint8_t> data);

    // The time of copy k (0 to 2) of the anchor shown at `anchorTime`.
    static int64_t CopyTime(int64_t anchorTime, int k, int64_t frameDuration)
    {
        return anchorTime + k * frameDuration;
    }
    // The three copies of an anchor whose unadjusted PTS is O: each is handed to
    // deliver(k, sample bytes, length) as a "Meta" sample (header and data).
    template <class Deliver> void Triple(int64_t O, bool gopFirst, int64_t frameDuration, Deliver&& deliver)
    {
        O -= 2 * frameDuration;
        for (int k = 0; k < 3; ++k) {
            const size_t length = Stamp(k, O, gopFirst);
            deliver(k, static_cast<const uint8_t*>(m_record.data()), length);
            O += frameDuration;
            ++m_frameCount;
        }
    }

private:
    // Writes copy k's header and time code; the sample's length.
    size_t Stamp(int k, int64_t framePts, bool gopFirst);

    int32_t m_mpegRateCode = 4;
    FrameRateCode m_frameRateCode = 4;
    bool m_dropFrame = false;
    uint32_t m_gopTimeCode = 0;
    int64_t m_gopPos = 0;
    // Header, then up to 193 data bytes.
    std::array<uint8_t, kMetaHeaderSize + kAuxMax720> m_record{};
    int m_timecodePack = -1; // offset of pack 0x13 in the record's data, -1 until an auxiliary packet
    int64_t m_frameCount = 0;
};

} // namespace hdv
