#include "hdv/M2TDemultiplexor720.h"

#include <algorithm>
#include <cstring>

#include "foundation/Timecode.h"

using namespace hdv;

void M2TDemultiplexor720::OnSequenceHeader(int code) { m_meta720.SetMpegRateCode(code); }

void M2TDemultiplexor720::PinConnected(CSeekingDemuxPin* pin, IPin* receivePin)
{
    if (pin != m_video.get() || !receivePin) return;
    PIN_INFO info;
    if (FAILED(receivePin->QueryPinInfo(&info)) || !info.pFilter) return;
    CLSID clsid;
    if (FAILED(info.pFilter->GetClassID(&clsid))) return;
    // The times go out as they are for every decoder: ours shows a picture at its time, and times moved a
    // second later would leave every run after a pause or a seek a second with nothing to show.
    TimesAsIs = 1;
    MarkPreroll = clsid == CLSID_OwnHwMpeg2Decoder || clsid == CLSID_DtvDvdVideoDecoder ? 1 : 0;
}

bool M2TDemultiplexor720::FindGopInTargetBlock(uint32_t targetSlot, int64_t blockPos, uint32_t slotsRead,
                                               int64_t* gop)
{
    for (uint32_t i = 0; i < slotsRead; ++i) {
        const TsPacket p = PacketInSlot(IndexSlot(i), m_syncOffset);
        if (p.HasHeader() && p.Sync() == 0x47 && GopStartOffset(p, Pids().video)) {
            if (i > targetSlot) return false;
            *gop = blockPos + int64_t(i) * m_packetSize;
            return true;
        }
    }
    return false;
}

void M2TDemultiplexor720::OnWorkerStart()
{
    m_anchorAdjustedPts = 0;
    m_anchorPts = 0;
}

void M2TDemultiplexor720::OnAnchor(int64_t, int64_t adjustedPts, int64_t pts, int64_t slotPos,
                                   std::span<const uint8_t> es)
{
    if (StartsWithSequenceHeader(es)) {
        if (const auto bits = ReadGopTimeCode(es)) {
            m_meta720.SetGop(*bits, slotPos);
            m_anchorAdjustedPts = adjustedPts;
            m_anchorPts = pts;
        }
        // Its Meta samples follow the next auxiliary packet.
        return;
    }
    DeliverMetaTriple(adjustedPts, pts, false);
}

void M2TDemultiplexor720::OnAuxPacket(const TsPacket& packet, int64_t)
{
    const auto data = AuxData720(packet);
    if (data.empty()) return;
    m_meta720.ParseAux(data);
    DeliverMetaTriple(m_anchorAdjustedPts, m_anchorPts, true);
}

void M2TDemultiplexor720::DeliverMetaTriple(int64_t P, int64_t O, bool gopFirst)
{
    const int64_t duration = m_frameDuration;
    m_meta720.Triple(O, gopFirst, duration, [&](int k, const uint8_t* sample, size_t length) {
        DeliverMeta(sample, length, CMeta720::CopyTime(P, k, duration));
    });
}
