/*
 * Keeps the metadata record that accompanies 720-line pictures. ParseAux loads an auxiliary
 * payload into m_record, makes sure it has a time code pack and derives the frame count from it.
 * Stamp then rewrites the header and time code in that same record for one picture, relying on the
 * pack position, rate and length ParseAux left there. Neither advances m_frameCount between
 * pictures.
 */
#include "hdv/M2TMeta720.h"
#include "hdv/M2TPushStream.h"
#include "hdv/M2TStream.h"

#include <algorithm>
#include <cstring>

namespace hdv {

void CMeta720::ParseAux(std::span<const uint8_t> in)
{
    uint8_t* data = m_record.data() + kMetaHeaderSize;
    std::fill(data, data + kAuxMax720, 0);
    // Stops 5 bytes short of the area, so that a time code pack can still be inserted below.
    size_t length = std::min(in.size(), kAuxMax720 - 5);
    std::memcpy(data, in.data(), length);
    const size_t packs = PackCount720(length);
    int tc = -1, end = -1;
    for (size_t k = 0; k < packs; ++k) {
        const uint8_t id = data[5 + 5 * k];
        if (id == 0x13 && tc < 0) tc = int(5 + 5 * k);
        if (id == 0xFF && end < 0) end = int(k);
    }
    if (tc < 0) {
        // A pack of its own for the time code. It goes before the end marker, where readers that stop
        // at the first 0xFF pack still find it; without a marker, after the last whole pack.
        const size_t at = 5 + 5 * (end >= 0 ? size_t(end) : packs);
        // With length 50 and the end marker as pack 3, `at` is 20: bytes 20 to 49 move to 25 and
        // the length becomes 55.
        std::memmove(data + at + 5, data + at, length - std::min(length, at));
        std::fill(data + at, data + at + 5, 0xFF);
        length = std::max(length, at) + 5;
        tc = int(at);
    }
    uint8_t* pack = data + tc;
    // Two 0xFF bytes mean no time code. A pack inserted above is filled with 0xFF, so it gets the
    // GOP's time code here too.
    if (pack[1] == 0xFF && pack[2] == 0xFF) {
        const GopTimeCode g = DecodeGopTimeCode(m_gopTimeCode);
        pack[0] = 0x13;
        // Digits are BCD with the drop-frame flag in bit 6: picture 29 gives 0x29, or 0x69 with
        // the flag.
        pack[1] = uint8_t((ToBcd(g.pictures) & 0x3F) | (g.dropFrame ? 0x40 : 0));
        pack[2] = uint8_t(ToBcd(g.seconds) & 0x7F);
        pack[3] = uint8_t(ToBcd(g.minutes) & 0x7F);
        pack[4] = uint8_t(ToBcd(g.hours) & 0x7F);
    }
    const TimecodeDigits d = ReadTimecodeBytes(pack + 1);
    m_timecodePack = tc;
    m_dropFrame = d.dropFrame;
    // The rate has to be settled first, because the frame count on the next line depends on it.
    m_frameRateCode = TimecodeRate720(m_mpegRateCode, m_dropFrame, m_frameRateCode);
    m_frameCount = TimecodeToFrames(d.hours, d.minutes, d.seconds, d.frames, m_frameRateCode);

    M2TMetaSample h = ReadMetaHeader(m_record.data());
    h.AuxLength = uint32_t(length);
    h.ClosedGop = (m_gopTimeCode >> 6) & 1;
    h.NoData = 0;
    h.MpegRateCode = uint32_t(m_mpegRateCode);
    h.PictureType = 1;
    h.FramePos = uint64_t(m_gopPos);
    h.Reserved45 = 0;
    WriteMetaHeader(h, m_record.data());
}

size_t CMeta720::Stamp(int k, int64_t framePts, bool gopFirst)
{
    M2TMetaSample h = ReadMetaHeader(m_record.data());
    h.FramePos = uint64_t(m_gopPos);
    h.FramePts = uint64_t(framePts & kTimeStampMask);
    // The first two pictures get 2 even when gopFirst is set; from k = 2 on it chooses between 1
    // and 3.
    h.PictureType = k < 2 ? 2 : (gopFirst ? 1 : 3);
    if (m_timecodePack >= 0) {
        uint8_t* pack = m_record.data() + kMetaHeaderSize + m_timecodePack;
        int32_t hh = 0, mm = 0, ss = 0, ff = 0;
        FramesToTimecode(m_frameRateCode, m_frameCount, hh, mm, ss, ff);
        pack[1] = uint8_t((pack[1] & 0xC0) | (ToBcd(ff) & 0x3F) | (m_dropFrame ? 0x40 : 0));
        // Only the digits are replaced and the top bit is kept: 0x85 at 12 seconds becomes 0x92.
        pack[2] = uint8_t((pack[2] & 0x80) | (ToBcd(ss) & 0x7F));
        pack[3] = uint8_t((pack[3] & 0x80) | (ToBcd(mm) & 0x7F));
        pack[4] = uint8_t((pack[4] & 0x80) | (ToBcd(hh) & 0x7F));
    }
    WriteMetaHeader(h, m_record.data());
    return kMetaHeaderSize + h.AuxLength;
}

} // namespace hdv
