#include "foundation/PSHackerTrans.h"

#include <algorithm>

namespace {

constexpr size_t kScanBytes = 512;
constexpr size_t kTailSearch = 63; // untimed packets: extensions starting in their last 64 bytes ...
constexpr size_t kTailMargin = 8;  // ... that still have their first display byte in the packet
constexpr size_t kHalf = 11;       // bytes on each side of a packet boundary

bool StartCode(std::span<const uint8_t> b, size_t at)
{
    return at + 3 < b.size() && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 1;
}

} // namespace

bool CPSDisplaySizeFix::IsDisplayExtension(std::span<const uint8_t> b, size_t at)
{
    return at + 4 < b.size() && StartCode(b, at) && b[at + 3] == 0xB5 && (b[at + 4] >> 4) == 2;
}

bool CPSDisplaySizeFix::FindVideoPacket(std::span<const uint8_t> pack, Packet* out)
{
    if (pack.size() != kPackSize) return false;
    size_t at = 14 + (pack[13] & 7);
    if (at >= pack.size() || pack[at] != 0) return false;
    if (StartCode(pack, at) && pack[at + 3] == 0xBB) {
        if (at + 6 > pack.size()) return false;
        at += 6 + ((size_t(pack[at + 4]) << 8) | pack[at + 5]);
    }
    if (at + 9 > pack.size() || !StartCode(pack, at) || pack[at + 3] != 0xE0) return false;
    const size_t length = (size_t(pack[at + 4]) << 8) | pack[at + 5];
    const size_t last = length == 0 ? pack.size() - 1 : at + 5 + length;
    // A length that runs past the pack describes bytes we do not have: the packet is left alone.
    if (last >= pack.size()) return false;
    const size_t payload = at + 9 + pack[at + 8];
    if (payload > last + 1) return false;
    *out = Packet{payload, last, pack[at + 7]};
    return true;
}

bool CPSDisplaySizeFix::Scan(std::span<const uint8_t> pack, const Packet& p)
{
    const auto packet = pack.first(p.last + 1);
    const size_t end = std::min(p.payload + kScanBytes, packet.size());
    for (size_t q = p.payload; q < end; ++q) {
        if (!StartCode(packet, q)) continue;
        const uint8_t code = packet[q + 3];
        if (code == 0xB3 && q + 6 < packet.size()) {
            m_width = (packet[q + 4] << 4) | (packet[q + 5] >> 4);
            m_height = ((packet[q + 5] & 0x0F) << 8) | packet[q + 6];
            m_display = {uint8_t(m_width >> 6), uint8_t(((m_width & 0x3F) << 2) | 2 | ((m_height >> 13) & 1)),
                         uint8_t((m_height >> 5) & 0xFF), uint8_t((m_height & 0x1F) << 3)};
        } else if (code == 0xB5 && IsDisplayExtension(packet, q) && q + 8 < packet.size()) {
            // Only with a coded size to write: rewriting before a sequence header was seen would write
            // the placeholder bytes.
            if (packet[q + 8] == 0xA0 && m_width > 0 && m_height > 0) m_rewrite = true;
        } else if (code == 0x00) {
            return false;
        }
    }
    return true;
}

void CPSDisplaySizeFix::Rewrite(std::span<uint8_t> pack, const Packet& p)
{
    const auto packet = pack.first(p.last + 1);
    const size_t payloadLength = packet.size() - p.payload;
    const bool timed = (p.flags & 0xC0) != 0;
    auto store = [&](size_t at) {
        for (size_t t = 0; t < 4; ++t)
            if (at + t < packet.size()) packet[at + t] = m_display[t];
    };

    if (!timed) {
        if (p.last >= kTailMargin) {
            const size_t from = std::max(p.payload, p.last >= kTailSearch ? p.last - kTailSearch : size_t(0));
            for (size_t q = from; q <= p.last - kTailMargin; ++q)
                if (IsDisplayExtension(packet, q)) {
                    store(q + 8);
                    break;
                }
        }
        m_tailLength = std::min(kHalf, payloadLength);
        std::fill(m_window.begin(), m_window.begin() + kHalf, 0);
        std::copy(packet.end() - ptrdiff_t(m_tailLength), packet.end(), m_window.begin() + ptrdiff_t(kHalf - m_tailLength));
        m_previousUntimed = true;
        return;
    }

    const size_t head = std::min(kHalf, payloadLength);
    std::fill(m_window.begin() + kHalf, m_window.end(), 0);
    std::copy(packet.begin() + ptrdiff_t(p.payload), packet.begin() + ptrdiff_t(p.payload + head),
              m_window.begin() + kHalf);
    bool done = false;
    if (m_previousUntimed) {
        // The window holds the bytes on both sides of the boundary with the untimed packet just before:
        // an extension that straddles it gets the display bytes that fall into this packet.
        const std::span<const uint8_t> window(m_window.data() + (kHalf - m_tailLength), m_tailLength + head);
        for (size_t j = kHalf - m_tailLength; j < kHalf && !done; ++j) {
            if (!IsDisplayExtension(window, j - (kHalf - m_tailLength))) continue;
            for (size_t t = 0; t < 4; ++t) {
                const size_t pos = j + 8 + t;
                if (pos >= kHalf && pos - kHalf < payloadLength) packet[p.payload + pos - kHalf] = m_display[t];
            }
            done = true;
        }
    }
    // A window whose first half is older than the packet before this one says nothing about this
    // boundary; the packet is searched on its own.
    m_previousUntimed = false;
    if (done || p.last < kHalf) return;
    for (size_t q = p.payload; q + kHalf <= p.last; ++q)
        if (IsDisplayExtension(packet, q)) {
            store(q + 8);
            break;
        }
}

void CPSDisplaySizeFix::Process(std::span<uint8_t> sample)
{
    const size_t packs = sample.size() / kPackSize;
    if (!m_scanned) {
        for (size_t i = 0; i < packs; ++i) {
            const auto pack = sample.subspan(i * kPackSize, kPackSize);
            Packet p;
            if (FindVideoPacket(pack, &p) && (p.flags & 0x80) && !Scan(pack, p)) break;
        }
        m_scanned = true;
    }
    if (!m_rewrite) return;
    for (size_t i = 0; i < packs; ++i) {
        const auto pack = sample.subspan(i * kPackSize, kPackSize);
        Packet p;
        if (FindVideoPacket(pack, &p)) Rewrite(pack, p);
    }
}

CPSHackerTrans::CPSHackerTrans(HRESULT* phr) : CTransInPlaceFilter("PSH", nullptr, CLSID_PSHackerTrans, phr, true) {}

HRESULT CPSHackerTrans::CheckInputType(const CMediaType* mtIn)
{
    if (!mtIn) return E_POINTER;
    return mtIn->majortype == MEDIATYPE_Stream && mtIn->subtype == MEDIASUBTYPE_MPEG2_PROGRAM ? S_OK
                                                                                             : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CPSHackerTrans::Transform(IMediaSample* pSample)
{
    if (!pSample) return E_POINTER;
    BYTE* p = nullptr;
    pSample->GetPointer(&p);
    const long length = std::min(pSample->GetActualDataLength(), pSample->GetSize());
    if (p && length > 0) m_fix.Process({p, size_t(length)});
    return S_OK;
}
