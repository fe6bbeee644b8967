/*
 * Decodes auxiliary stream samples into records keyed by start time and pairs them with video
 * frames across two streaming threads. The grabber passes its samples to the store, where an
 * all-0xFF record is filled by the 1080 or 720 parser and added under its time; the path's
 * progress is noted after that. The video side should call WaitForAux with a frame's time before
 * FindRecord, because the record may not have arrived yet.
 */
#include "hdv/M2TMetaStore.h"

#include <algorithm>
#include <cstring>

#include "hdv/M2TStream.h"

namespace {

// A null slot is accepted so that SlotFor's answer can be passed straight in: packs with an
// identifier it does not know are dropped here. data4 must have four readable bytes.
void StoreFirst(uint8_t* slot, uint8_t id, const uint8_t* data4)
{
    if (!slot || slot[0] != 0xFF) return;
    slot[0] = id;
    std::memcpy(slot + 1, data4, 4);
}

} // namespace

M2TMetaRecord M2TMetaRecord::Empty()
{
    M2TMetaRecord r;
    // Besides emptying the slots, this leaves RateCode at -1 and PictureType at 255 until a parser
    // sets them.
    std::memset(&r, 0xFF, sizeof r);
    return r;
}

uint8_t* M2TMetaRecord::SlotFor(uint8_t id)
{
    switch (id) {
    case 0x13: return TimeCode;
    case 0x14: return BinaryGroup;
    case 0x62: return RecDate;
    case 0x63: return RecTime;
    case 0x70: return Camera1;
    case 0x71: return Camera2;
    case 0x7F: return Shutter;
    default: return nullptr;
    }
}

void ParseAuxPacks(std::span<const uint8_t> data, M2TMetaRecord& r, int32_t& frameRate)
{
    r.ShortAux = data.size() < 100 ? 1 : 0;
    // With no frame pack ahead of the lists the selector stays 0, which picks list 0x4A. A frame
    // pack that follows its list comes too late to choose it.
    int selector = 0;
    hdv::WalkPackList(data, [&](uint8_t id, std::span<const uint8_t> pack) {
        switch (id) {
        case 0x00:
        case 0x01:
        case 0x05:
        case 0x06: {
            if (pack[1] == 0xFF) break;
            // Indexed by pack identifier: 0x05 gives 0x62, so the pack's bytes land in RecDate.
            // The zeros belong to identifiers the cases above do not admit.
            static constexpr uint8_t kDv[7] = {0x13, 0x14, 0, 0, 0, 0x62, 0x63};
            const uint8_t dv = kDv[id];
            StoreFirst(r.SlotFor(dv), dv, pack.data() + 1);
            break;
        }
        case 0x44: {
            // A frame pack too short for its fields counts as absent.
            if (pack.size() < hdv::kFramePackSize) break;
            const hdv::ConstFramePack fp{pack};
            frameRate = fp.RateCode();
            // Little endian, widened before shifting: a top byte of 0x80 gives 0x80000000, where
            // an int shift would spread the sign into the high half.
            r.PackTime = uint64_t(fp.bytes[10]) | uint64_t(fp.bytes[11]) << 8 | uint64_t(fp.bytes[12]) << 16 |
                         uint64_t(fp.bytes[13]) << 24;
            const uint16_t presence = fp.Presence();
            // Bytes 31 to 34 go into the slot; bits 4 and 5 of the last may hold 0 to 2. 0x23
            // passes, 0x3F is dropped.
            if ((presence & 0x100) && (pack[34] & 0x30) <= 0x20) StoreFirst(r.TimeCode, 0x13, pack.data() + 31);
            if (presence & 0x200) StoreFirst(r.RecDate, 0x62, pack.data() + 35);
            if ((presence & 0x400) && (pack[42] & 0x30) <= 0x20) StoreFirst(r.RecTime, 0x63, pack.data() + 39);
            r.PictureType = uint8_t(pack[6] & 0x0F);
            // 0x21 in this byte means picture type 1 and selector 2, so a later list 0x49 fills
            // the Frame slots.
            selector = pack[6] >> 4;
            break;
        }
        case 0x48:
        case 0x49:
        case 0x4A:
        case 0x4B: {
            const size_t entries = (pack.size() - 2) / 5;
            const bool common = id == 0x48;
            const bool selected = (id == 0x49 && selector == 2) || (id == 0x4A && selector == 0) ||
                                  (id == 0x4B && selector == 1);
            if (!common && !selected) break;
            for (size_t e = 0; e < entries; ++e) {
                const uint8_t* entry = pack.data() + 2 + 5 * e;
                if (entry[0] == 0xFF) continue;
                if (common) {
                    StoreFirst(r.SlotFor(entry[0]), entry[0], entry + 1);
                } else if (entry[0] == 0x70) {
                    StoreFirst(r.FrameCamera1, 0x70, entry + 1);
                } else if (entry[0] == 0x71) {
                    StoreFirst(r.FrameCamera2, 0x71, entry + 1);
                } else if (entry[0] == 0x7F) {
                    StoreFirst(r.FrameShutter, 0x7F, entry + 1);
                }
            }
            break;
        }
        default: break;
        }
        return true;
    });
    // Set after the walk so that a sample without a frame pack still carries the last known rate.
    r.RateCode = frameRate;
}

void ParseAuxPacks720(std::span<uint8_t> data, M2TMetaRecord& r)
{
    r.ShortAux = 0;
    if (data.empty()) return;
    if (data.size() >= 10) r.PackTime = hdv::Le32(data.data() + 6);
    r.PictureType = uint8_t(data[0] >> 6);
    r.RateCode = hdv::RateCode720(data[0] & 0x0F);
    if (data[0] & 0x20) return;
    // Packs begin after 11 header bytes: 21 bytes hold two, and the size test keeps a shorter
    // sample from wrapping below zero.
    const size_t count = data.size() < 11 ? 0 : (data.size() - 11) / 5;
    for (size_t i = 0; i < count; ++i) {
        uint8_t* pack = data.data() + 11 + 5 * i;
        // Ends the list here, whereas an empty entry in a 1080 list is merely skipped.
        if (pack[0] == 0xFF) break;
        if (pack[0] == 0x92) pack[0] = 0x62;
        else if (pack[0] == 0x93) pack[0] = 0x63;
        StoreFirst(r.SlotFor(pack[0]), pack[0], pack + 1);
    }
}

namespace {

// Notes the "Vaux" path's progress when an add returns, whichever way (after the record went in).
struct AuxProgress {
    CM2TMetaStore& store;
    REFERENCE_TIME start;
    ~AuxProgress() { store.NoteAuxTime(start); }
};

} // namespace

void CM2TMetaStore::AddRecord(const uint8_t* data, size_t length, REFERENCE_TIME start)
{
    const AuxProgress progress{*this, start};
    if (!data || length == 0 || !IsEnabled()) return;
    // No camera data in this sample.
    if (data[0] == 0xFE || data[0] == 0xFF) return;
    M2TMetaRecord r = M2TMetaRecord::Empty();
    r.SampleTime = uint64_t(start);
    int32_t rate = m_frameRateCode.load(std::memory_order_relaxed);
    ParseAuxPacks(std::span<const uint8_t>(data, length), r, rate);
    m_frameRateCode.store(rate, std::memory_order_relaxed);
    AddKeyed(start, r);
}

void CM2TMetaStore::AddRecord720(uint8_t* data, size_t length, REFERENCE_TIME start)
{
    const AuxProgress progress{*this, start};
    if (!data || !IsEnabled()) return;
    M2TMetaRecord r = M2TMetaRecord::Empty();
    r.SampleTime = uint64_t(start);
    ParseAuxPacks720(std::span<uint8_t>(data, length), r);
    AddKeyed(start, r);
}

bool CM2TMetaStore::FindRecord(REFERENCE_TIME time, const M2TMetaRecord** record)
{
    uint64_t from = uint64_t(time);
    // The 1000 units are 0.1 ms. Time 400 becomes 0, since the unsigned subtraction would wrap to
    // a huge value.
    if (FrameRateCode() != 2) from = from > 1000 ? from - 1000 : 0;
    return FindAtOrAfter(REFERENCE_TIME(from), record);
}

void CM2TMetaStore::NoteAuxTime(REFERENCE_TIME start)
{
    {
        std::lock_guard lk(m_auxLock);
        m_auxNewest = std::max<int64_t>(m_auxNewest, start);
        m_auxGaveUp = false;
    }
    m_auxChanged.notify_all();
}

void CM2TMetaStore::NoteAuxEnd()
{
    {
        std::lock_guard lk(m_auxLock);
        m_auxEnded = true;
    }
    m_auxChanged.notify_all();
}

void CM2TMetaStore::WaitForAux(REFERENCE_TIME time, std::chrono::milliseconds timeout)
{
    std::unique_lock lk(m_auxLock);
    const auto reached = [&] { return m_auxEnded || m_auxGaveUp || m_auxNewest >= time; };
    // The predicate is tested under the lock and once more at the deadline, so giving up means the
    // path neither reached the time nor ended.
    if (!m_auxChanged.wait_for(lk, timeout, reached)) m_auxGaveUp = true;
}

CM2TGrabberTrans::CM2TGrabberTrans() : CTransInPlaceFilter("CM2TGrabberTrans", nullptr, CLSID_M2TGrabberTrans, nullptr, true)
{
}

HRESULT CM2TGrabberTrans::CheckInputType(const CMediaType* mt)
{
    if (!mt) return E_POINTER;
    if (mt->majortype == MEDIATYPE_Stream && mt->subtype == MEDIASUBTYPE_MPEG2_TRANSPORT) return S_OK;
    return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CM2TGrabberTrans::Transform(IMediaSample* sample)
{
    if (!sample) return E_POINTER;
    if (m_store) {
        if (m_is720) m_store->AddRecord720(sample);
        else m_store->AddRecord(sample);
    }
    return S_OK;
}

HRESULT CM2TGrabberTrans::EndOfStream()
{
    // Noted before the end is passed on, so a video thread waiting for a record is released first.
    if (m_store) m_store->NoteAuxEnd();
    return CTransInPlaceFilter::EndOfStream();
}
