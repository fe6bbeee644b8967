#include "avchd/AVCMetaBuilder.h"

#include <cstring>
#include <vector>

#include "avchd/AVCPackets.h"
#include "foundation/H264ParamSets.h"
#include "foundation/Mdpm.h"

namespace {

// The first bytes of a unit that its NAL walk looks at: the rest of a delivery buffer is no header.
constexpr size_t kWalkMargin = 48;

} // namespace

REFERENCE_TIME AVCSampleTime(int64_t pts, const AVCMetaTiming& t)
{
    // Exact to the 100 ns below: the frame at the frame index starts at 0 and the one before it ends at
    // or before 0, so a decoder dropping what ends before the segment start never shows it for the
    // target. (Rounding toward zero, or a few ticks added, would let it reach past 0.)
    return t.grid.TimeFrom(pts - int64_t(t.segmentStartPts), t.frameIndex);
}

REFERENCE_TIME AVCPictureTime(int64_t pts, const AVCMetaTiming& t)
{
    if (t.grid.WholeTicks()) return AVCSampleTime(pts, t);
    // On the frame grid, rounded down: the frame before the target then ends at or before 0 by a
    // decoder's frame duration, whichever way that is rounded to 100 ns.
    return t.grid.FramesTime(t.FrameNumber(pts) - t.frameIndex);
}

CAVCMetaBuilder::CAVCMetaBuilder()
    : m_template(std::make_unique<AVCMetaSample>()), m_latest(std::make_unique<AVCMetaSample>())
{
    m_template->fill(0);
    m_latest->fill(0);
}

void CAVCMetaBuilder::Reset(int64_t positionBase)
{
    m_pending.clear();
    SetMetaMdpmLength(*m_latest, 0);
    m_positionBase = positionBase;
    m_discontinuity = true;
}

void CAVCMetaBuilder::Insert(int64_t key)
{
    m_pending.try_emplace(key, std::make_unique<AVCMetaSample>(*m_template));
    *m_latest = *m_pending.rbegin()->second;
}

void CAVCMetaBuilder::BuildPlainMetaSample(uint64_t streamPts, int64_t correctedPts, int64_t position,
                                           uint32_t frameType)
{
    const AVCMetaSample& from = MetaMdpmLength(*m_latest) != 0 ? *m_latest : *m_template;
    auto record = std::make_unique<AVCMetaSample>(from);
    SetMetaPts(*record, streamPts);
    SetMetaPositions(*record, uint64_t(position));
    SetMetaFlags(*record, frameType);
    if (MetaMdpmLength(from) == 0) (*record)[kMetaOffMdpm] = 0;
    m_pending.try_emplace(correctedPts, std::move(record));
    *m_latest = *m_pending.rbegin()->second;
}

void CAVCMetaBuilder::BuildMetaSample(std::span<const uint8_t> unit, uint64_t streamPts, int64_t correctedPts,
                                      int64_t position, const AVCMetaTiming& timing, const Sink& sink)
{
    const size_t limit = unit.size() > kWalkMargin ? unit.size() - kWalkMargin : 0;
    uint32_t frameType = kPicUnknown;
    size_t pos = FindStartCode(unit.first(limit), 0);
    while (pos < limit) {
        const size_t header = pos + StartCodeAt(unit, pos);
        if (header >= unit.size()) break;
        const int type = unit[header] & 0x1F;
        if (type == kNalAud) {
            if (header + 1 < unit.size()) {
                const auto t = AccessUnitPictureType(unit.subspan(pos));
                frameType = uint32_t(t ? *t : unit[header + 1] >> 5);
                if (frameType == kPicI || frameType == kPicP) FlushMeta(timing, sink);
            }
        } else if (type == kNalSei) {
            const uint8_t* cursor = unit.data() + pos;
            std::vector<uint8_t> buffer;
            size_t offset = 0, length = 0;
            if (FindMdpmInSei(unit.size() - pos, cursor, buffer, offset, length)) {
                const std::span<const uint8_t> list =
                    std::span<const uint8_t>(buffer).subspan(std::min(offset, buffer.size())).first(
                        std::min(length, buffer.size() - std::min(offset, buffer.size())));
                AVCMetaSample& t = *m_template;
                SetMetaPts(t, streamPts);
                SetMetaPositions(t, uint64_t(position));
                SetMetaFlags(t, frameType);
                const std::span<uint8_t> stored(t.data() + kMetaOffMdpm, kMdpmListCapacity);
                if (frameType == kPicI) {
                    // An I picture's list replaces the stored one whole (never more than the list holds).
                    const size_t n = MdpmListCopyLength(list);
                    std::memcpy(stored.data(), list.data(), n);
                    SetMetaMdpmLength(t, uint32_t(n));
                } else {
                    SetMetaMdpmLength(t, uint32_t(MergeMdpmEntries(stored, MetaMdpmLength(t), list)));
                }
                Insert(correctedPts);
                return;
            }
            const size_t after = size_t(cursor - unit.data());
            pos = after > pos ? after : FindStartCode(unit.first(limit), header + 1);
            continue;
        } else if (type != kNalSps && type != kNalPps) {
            break;
        }
        pos = FindStartCode(unit.first(limit), header + 1);
    }
    BuildPlainMetaSample(streamPts, correctedPts, position, frameType);
}

void CAVCMetaBuilder::FlushMeta(const AVCMetaTiming& timing, const Sink& sink)
{
    if (m_pending.empty()) return;
    const int64_t last = int64_t(GetLE64(m_pending.rbegin()->second->data() + kMetaOffFound));
    const int64_t n = int64_t(m_pending.size());
    int64_t i = 0;
    for (auto& [key, record] : m_pending) {
        ++i;
        SetMetaPosition(*record, uint64_t(m_positionBase + (last - m_positionBase) * i / n));
        if (sink) sink(record->data(), MetaSampleLength(*record), AVCPictureTime(key, timing), m_discontinuity);
        m_discontinuity = false;
    }
    m_pending.clear();
    m_positionBase = last;
}
