/*
 * Reads per-picture camera data out of media samples as they pass through and hands it on as
 * records. One grabber walks the H.264 stream itself for an MDPM list; the other reads
 * fixed-layout records from a separate stream. Both Transform methods fetch the bytes and start
 * time, then call Grab, which updates a record kept between samples and adds it to m_store when
 * one is set. Tag lookup and entry copying are shared.
 */
#include "avchd/AVCGrabberTrans.h"

#include <cstring>
#include <vector>

#include "avchd/AVCPackets.h"
#include "foundation/Mdpm.h"

// The table is built once, on the first call; a tag outside kAVCMetaRecordTags gives -1.
int AVCMetaRecordSlot(uint8_t tag)
{
    static const auto table = [] {
        std::array<int8_t, 256> s;
        s.fill(-1);
        for (size_t k = 0; k < kAVCMetaRecordTags.size(); ++k) s[kAVCMetaRecordTags[k]] = int8_t(k);
        return s;
    }();
    return table[tag];
}

namespace {

// Copies all five bytes, tag included. Unlisted tags are dropped, and a repeated tag overwrites
// the earlier entry.
void PutEntry(AVCMetaRecord& r, const uint8_t* e)
{
    const int slot = AVCMetaRecordSlot(e[0]);
    if (slot >= 0) std::memcpy(r.entries[slot], e, 5);
}

bool SampleStart(IMediaSample* sample, REFERENCE_TIME& start)
{
    REFERENCE_TIME stop = 0;
    // SUCCEEDED also accepts VFW_S_NO_STOP_TIME, so a start time alone is enough.
    return SUCCEEDED(sample->GetTime(&start, &stop));
}

} // namespace

// ---- AVC grab ------------------------------------------------------------------------------------

CAVCGrabberTrans::CAVCGrabberTrans(HRESULT* phr)
    : CTransInPlaceFilter("CAVCGrabberTrans", nullptr, CLSID_AVCGrabberTrans, phr, true)
{
    std::memset(&m_record, 0xFF, sizeof m_record);
}

HRESULT CAVCGrabberTrans::CheckInputType(const CMediaType* mt)
{
    if (!mt) return E_POINTER;
    return mt->majortype == MEDIATYPE_Video ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAVCGrabberTrans::Transform(IMediaSample* sample)
{
    if (!sample) return E_POINTER;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data)) || !data) return S_OK;
    const long length = sample->GetActualDataLength();
    REFERENCE_TIME start = 0;
    const bool timed = SampleStart(sample, start);
    Grab(data, length > 0 ? size_t(length) : 0, timed ? &start : nullptr);
    return S_OK;
}

void CAVCGrabberTrans::Grab(const uint8_t* data, size_t length, const REFERENCE_TIME* start)
{
    // Counted before the time check, so that untimed samples still advance progress.
    m_bytesSeen += int64_t(length);
    if (!start) return;
    // The last bytes may hold a start code cut by the sample's end.
    const std::span<const uint8_t> bytes(data, length > 48 ? length - 48 : 0);
    uint8_t type = 0xFF;
    std::vector<uint8_t> buffer;
    size_t offset = 0, mdpmLength = 0;
    bool found = false;
    size_t pos = FindStartCode(bytes, 0);
    while (pos < bytes.size()) {
        const size_t header = pos + StartCodeAt(bytes, pos);
        if (header >= bytes.size()) break;
        const int nal = bytes[header] & 0x1F;
        if (nal == 9) {
            // The top three bits of the delimiter's payload give the picture type: 0x10 gives 0
            // (intra only), 0x30 gives 1. Without a delimiter the type stays 0xFF.
            if (header + 1 < bytes.size()) type = uint8_t(bytes[header + 1] >> 5);
        } else if (nal == 6) {
            const uint8_t* cursor = bytes.data() + pos;
            if (FindMdpmInSei(bytes.size() - pos, cursor, buffer, offset, mdpmLength)) {
                found = true;
                break;
            }
            const size_t next = size_t(cursor - bytes.data());
            // If the cursor did not move, searching past this header keeps the loop from repeating
            // forever.
            pos = next > pos ? next : FindStartCode(bytes, header + 1);
            continue;
        } else if (nal != 7 && nal != 8) {
            // Parameter sets are stepped over; any other unit, such as a slice, ends the search.
            break;
        }
        pos = FindStartCode(bytes, header + 1);
    }
    // Only an intra picture with its own list clears old entries; other pictures inherit them.
    // This must precede the field writes below, which it would erase.
    if (found && type == 0) std::memset(&m_record, 0xFF, sizeof m_record);
    m_record.startTime = *start;
    m_record.progress = uint64_t(m_bytesSeen) * 110 / (m_blockSize * 100);
    m_record.pictureType = type;
    if (found) {
        const uint8_t* list = buffer.data() + offset;
        const size_t count = mdpmLength ? list[0] : 0;
        // Both the count byte and the length limit the loop: with 11 bytes and a count of 3, two
        // entries are copied, as a third needs 16.
        for (size_t i = 0; i < count && 1 + 5 * (i + 1) <= mdpmLength; ++i) PutEntry(m_record, list + 1 + 5 * i);
    }
    if (m_store) m_store->AddAVCRecord(m_record);
}

// ---- AVC Metadata --------------------------------------------------------------------------------

CAVCMetaGrabberTrans::CAVCMetaGrabberTrans(HRESULT* phr)
    : CStoreGrabber("CAVCMetaGrabberTrans", CLSID_AVCMetaGrabberTrans, phr)
{
    std::memset(&m_record, 0xFF, sizeof m_record);
}

HRESULT CAVCMetaGrabberTrans::CheckInputType(const CMediaType* mt)
{
    if (!mt) return E_POINTER;
    return mt->majortype == MEDIATYPE_Stream && mt->subtype == MEDIASUBTYPE_MPEG2_TRANSPORT ? S_OK
                                                                                          : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAVCMetaGrabberTrans::Transform(IMediaSample* sample)
{
    if (!sample) return E_POINTER;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data)) || !data) return S_OK;
    const long length = sample->GetActualDataLength();
    REFERENCE_TIME start = 0;
    const bool timed = SampleStart(sample, start);
    Grab(data, length > 0 ? size_t(length) : 0, timed ? &start : nullptr);
    return S_OK;
}

// Layout: little-endian progress in bytes 0 to 7, picture type in the low half of byte 12, entry
// count in byte 13, entries from byte 14. Entries absent from a sample keep their previous values.
void CAVCMetaGrabberTrans::Grab(const uint8_t* data, size_t length, const REFERENCE_TIME* start)
{
    if (!start) return;
    // A sample shorter than its fixed fields reads as zero beyond its end.
    uint8_t head[14] = {};
    if (length) std::memcpy(head, data, std::min(length, sizeof head));
    m_record.startTime = *start;
    m_record.progress = GetLE64(head);
    m_record.pictureType = head[12] & 0x0F;
    // Signed: a sample shorter than its header carries no entries.
    const int64_t fit = (int64_t(length) - 14) / 5;
    // A 24-byte sample claiming 3 entries yields (24 - 14) / 5 = 2; an empty one gives -2, and the
    // loop does not run.
    const int64_t n = std::min<int64_t>(head[13], fit);
    for (int64_t i = 0; i < n; ++i) PutEntry(m_record, data + 14 + 5 * i);
    if (m_store) m_store->AddAVCRecord(m_record);
}
