/*
 * Works on the camera record that goes with each video frame, from sniffing the coded picture to
 * queueing the finished record. The frame-type scanners read only the start of a sample,
 * FillMetaGps adds position and GPS time, and the encode and decode functions share one fixed byte
 * layout. CMP4MetaReorder holds records by key until the caller flushes them. Inserting and
 * flushing leave the last key alone, so the caller must set it, through SetLastKey or Restart, for
 * Closes to work.
 */
#include "mp4/MP4MetaSample.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/BitReader.h"
#include "mp4/Movie.h"
#include "mp4/Mp4Bytes.h"
#include "platform/graph/FormatBlocks.h"

namespace
{

void PutFloat(uint8_t *p, float f)
{
    // Copies the bit pattern through an integer, so the byte order is fixed and no aliasing rule
    // is broken.
    uint32_t v;
    std::memcpy(&v, &f, 4);
    PutLE32(p, v);
}

// Little-endian fields of a sample that may be short: what is missing reads as 0.
struct LEView {
    std::span<const uint8_t> b;
    uint8_t U8(size_t off) const { return off < b.size() ? b[off] : 0; }
    // Each byte is checked on its own, so a field cut in two keeps its low bytes: with 18 bytes
    // given, U32(16) uses bytes 16 and 17 and takes the upper two as 0.
    uint32_t U32(size_t off) const
    {
        return uint32_t(U8(off)) | (uint32_t(U8(off + 1)) << 8) | (uint32_t(U8(off + 2)) << 16) |
               (uint32_t(U8(off + 3)) << 24);
    }
    uint64_t U64(size_t off) const { return uint64_t(U32(off)) | (uint64_t(U32(off + 4)) << 32); }
    float F32(size_t off) const
    {
        uint32_t v = U32(off);
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    }
};

// slice_type of the slice whose header starts at data (after the NAL unit header).
int32_t SliceFrameType(const uint8_t *data, size_t size)
{
    BitReader r = BitReader::Start(std::span<const uint8_t>(data, size), true);
    // Exp-Golomb codes vary in length, so this value must be read, though unused, to reach
    // slice_type.
    BitReader::ReadUE(r); // first_mb_in_slice
    int32_t sliceType = BitReader::ReadUE(r);
    if (!r.Ok())
        return MP4_FRAME_UNKNOWN;
    // Types 5 to 9 repeat 0 to 4 for pictures whose slices are all of one type. The switching
    // types SP (3) and SI (4) count as P and I.
    switch (sliceType) {
    case 1:
    case 6:
        return MP4_FRAME_B;
    case 2:
    case 4:
    case 7:
    case 9:
        return MP4_FRAME_I;
    case 0:
    case 3:
    case 5:
    case 8:
        return MP4_FRAME_P;
    default:
        return MP4_FRAME_UNKNOWN;
    }
}

} // namespace

// The caller provides kMP4MetaSampleSize bytes. Bytes 29 to 31 and 76 to 79 belong to no field.
// Any change of offset must be made in DecodeMP4MetaSample too.
void EncodeMP4MetaSample(const MP4MetaSample &s, uint8_t *out)
{
    std::memset(out, 0, kMP4MetaSampleSize);
    PutLE64(out + 0, uint64_t(s.frameNumber));
    PutLE64(out + 8, uint64_t(s.frameTime));
    PutLE32(out + 16, uint32_t(s.frameType));
    out[20] = s.gpsPresent;
    out[21] = s.fixedPosition;
    out[22] = s.latitudeValid;
    out[23] = s.longitudeValid;
    out[24] = s.altitudeValid;
    out[25] = s.courseValid;
    out[26] = s.speedValid;
    out[27] = s.timeValid;
    out[28] = s.dateValid;
    PutFloat(out + 32, s.latitude);
    PutFloat(out + 36, s.longitude);
    PutFloat(out + 40, s.altitude);
    PutFloat(out + 44, s.course);
    PutFloat(out + 48, s.speed);
    PutLE32(out + 52, uint32_t(s.gpsHour));
    PutLE32(out + 56, uint32_t(s.gpsMinute));
    PutFloat(out + 60, s.gpsSeconds);
    PutLE32(out + 64, uint32_t(s.gpsYear));
    PutLE32(out + 68, uint32_t(s.gpsMonth));
    PutLE32(out + 72, uint32_t(s.gpsDay));
}

MP4MetaSample DecodeMP4MetaSample(std::span<const uint8_t> bytes)
{
    LEView v{bytes};
    MP4MetaSample s;
    s.frameNumber = int64_t(v.U64(0));
    s.frameTime = int64_t(v.U64(8));
    s.frameType = int32_t(v.U32(16));
    s.gpsPresent = v.U8(20);
    s.fixedPosition = v.U8(21);
    s.latitudeValid = v.U8(22);
    s.longitudeValid = v.U8(23);
    s.altitudeValid = v.U8(24);
    s.courseValid = v.U8(25);
    s.speedValid = v.U8(26);
    s.timeValid = v.U8(27);
    s.dateValid = v.U8(28);
    s.latitude = v.F32(32);
    s.longitude = v.F32(36);
    s.altitude = v.F32(40);
    s.course = v.F32(44);
    s.speed = v.F32(48);
    s.gpsHour = int32_t(v.U32(52));
    s.gpsMinute = int32_t(v.U32(56));
    s.gpsSeconds = v.F32(60);
    s.gpsYear = int32_t(v.U32(64));
    s.gpsMonth = int32_t(v.U32(68));
    s.gpsDay = int32_t(v.U32(72));
    return s;
}

int32_t GetH264FrameType(const uint8_t *data, int32_t length, int32_t lengthSize)
{
    if (!data || length <= 0)
        return MP4_FRAME_UNKNOWN;
    const int64_t n = lengthSize > 0 ? lengthSize : 4;
    // The 12-byte margin keeps the start-code tests and the header byte inside the data. Both
    // cases meet at 1024 - 12 = 1012, and a sample of 12 bytes or less is not scanned at all.
    const int64_t limit = length >= 1024 ? 1012 : int64_t(length) - 12;
    const int64_t len = length;
    int64_t p = 0;
    int32_t stopType = -1;
    int64_t body = 0; // first byte after the unit header where the scan stopped
    const bool byteStream = (length >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) ||
                            (length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
    if (byteStream) {
        while (p < limit) {
            int64_t header;
            if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1)
                header = p + 3;
            else if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 0 && data[p + 3] == 1)
                header = p + 4;
            else {
                ++p;
                continue;
            }
            const int32_t type = data[header] & 0x1F;
            // An access unit delimiter settles the type without a slice: the top three bits of its
            // next byte are primary_pic_type, so 0x50 gives 2.
            if (type == 9)
                return header + 1 < len ? data[header + 1] >> 5 : MP4_FRAME_UNKNOWN;
            // SEI and parameter sets come before the slices and say nothing of the type. There is
            // no length here, so the search resumes just after the header byte.
            if (type == 6 || type == 7 || type == 8) {
                p = header + 1;
                continue;
            }
            stopType = type;
            body = header + 1;
            break;
        }
    } else {
        while (p < limit) {
            // The prefix may be wider than the 12-byte margin allows for, so the header byte's
            // position is checked separately.
            if (p + n >= len)
                break;
            uint64_t unitLength = 0;
            for (int64_t i = 0; i < n; ++i)
                unitLength = (unitLength << 8) | data[p + i];
            const int32_t type = data[p + n] & 0x1F;
            if (type == 9)
                return p + n + 1 < len ? data[p + n + 1] >> 5 : MP4_FRAME_UNKNOWN;
            if (type == 6 || type == 7 || type == 8) {
                // A length that runs past the sample ends the walk.
                if (unitLength > uint64_t(len))
                    break;
                // With a 4-byte prefix and a unit length of 10, p moves from 0 to 14, the next
                // prefix.
                p += n + int64_t(unitLength);
                continue;
            }
            stopType = type;
            body = p + n + 1;
            break;
        }
    }
    // Only plain (1) and IDR (5) slices are parsed; any other unit that stopped the scan leaves
    // the type unknown.
    if ((stopType == 1 || stopType == 5) && body < len)
        return SliceFrameType(data + body, size_t(len - body));
    return MP4_FRAME_UNKNOWN;
}

// Finds the VOP start code 00 00 01 B6. The two bits after it are the coding type, numbered as in
// MP4FrameType, so 0x80 gives 2, a B picture.
int32_t GetMpeg4FrameType(const uint8_t *data, int32_t length)
{
    if (!data || length <= 0)
        return MP4_FRAME_UNKNOWN;
    const int32_t limit = length > 505 ? 500 : length - 6;
    for (int32_t p = 0; p < limit; ++p)
        if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1 && data[p + 3] == 0xB6)
            return data[p + 4] >> 6;
    return MP4_FRAME_UNKNOWN;
}

int32_t GetMpeg2FrameType(const uint8_t *data, int32_t length)
{
    if (!data || length <= 0)
        return MP4_FRAME_UNKNOWN;
    const int32_t limit = length > 506 ? 500 : length - 7;
    for (int32_t p = 0; p < limit; ++p) {
        if (data[p] != 0 || data[p + 1] != 0 || data[p + 2] != 1 || data[p + 3] != 0)
            continue;
        // The coding type follows the 10-bit temporal reference, so it sits in bits 5 to 3 of the
        // second byte: 0x10 gives 2, P. Other values let the search go on.
        switch ((data[p + 5] >> 3) & 7) {
        case 1:
            return MP4_FRAME_I;
        case 2:
            return MP4_FRAME_P;
        case 3:
            return MP4_FRAME_B;
        default:
            break;
        }
    }
    return MP4_FRAME_UNKNOWN;
}

void FillMetaGps(CMP4Movie *movie, CMP4Track *nmeaTrack, int64_t frameTime, MP4MetaSample &s)
{
    // Without a track or location only these two flags are reset, so readers must test gpsPresent
    // before the individual flags.
    s.gpsPresent = 0;
    s.fixedPosition = 0;
    if (nmeaTrack) {
        s.gpsPresent = 1;
        s.latitudeValid = s.longitudeValid = s.altitudeValid = s.courseValid = s.speedValid = s.timeValid =
            s.dateValid = 0;
        // The edit offset turns movie time into the track's own media time, which its time table
        // is searched by.
        const int32_t i = nmeaTrack->GetTimeTable()->GetSampleAtTime(mp4::AddWrap(frameTime, nmeaTrack->GetEditMediaTime()));
        NmeaFix fix;
        // On failure the record still says GPS is present, with every value flag 0; the movie's
        // fixed location is not used instead.
        if (FAILED(nmeaTrack->ParseNmeaSample(i, &fix)))
            return;
        if (fix.hasTime) {
            s.timeValid = 1;
            s.gpsHour = fix.hours;
            s.gpsMinute = fix.minutes;
            s.gpsSeconds = fix.seconds;
        }
        if (fix.hasLatitude) {
            s.latitudeValid = 1;
            s.latitude = fix.latitude;
        }
        if (fix.hasLongitude) {
            s.longitudeValid = 1;
            s.longitude = fix.longitude;
        }
        if (fix.hasSpeed) {
            s.speedValid = 1;
            s.speed = fix.speed;
        }
        if (fix.hasCourse) {
            s.courseValid = 1;
            s.course = fix.course;
        }
        if (fix.hasDate) {
            s.dateValid = 1;
            s.gpsYear = fix.year;
            s.gpsMonth = fix.month;
            s.gpsDay = fix.day;
        }
        if (fix.hasAltitude) {
            s.altitudeValid = 1;
            s.altitude = fix.altitude;
        }
        return;
    }
    if (!movie)
        return;
    const MP4MovieInfo &info = movie->info;
    s.latitude = info.latitude;
    s.longitude = info.longitude;
    s.altitude = info.altitude;
    if (info.locationCount > 0) {
        s.gpsPresent = s.fixedPosition = s.latitudeValid = s.longitudeValid = 1;
        s.altitudeValid = info.locationCount >= 3 ? 1 : 0;
        s.courseValid = s.speedValid = s.timeValid = s.dateValid = 0;
    }
}

void CMP4MetaReorder::Restart(int64_t key)
{
    m_map.clear();
    m_lastKey = key;
}

bool CMP4MetaReorder::Insert(int64_t key, std::unique_ptr<MP4MetaItem> &item)
{
    // The item is moved only once the key proves new, so a duplicate neither replaces the held
    // record nor empties the caller's pointer.
    auto [it, inserted] = m_map.try_emplace(key);
    if (!inserted)
        return false;
    it->second = std::move(item);
    return true;
}

void CMP4MetaReorder::FlushInto(Queue &queue)
{
    if (m_map.empty())
        return;
    // Keys 300, 100, 200 numbered 10, 11, 12 in decode order leave as 100, 200, 300 with numbers
    // 10, 11, 12. The newest record's flags are saved and cleared before the first one takes them
    // over. A single record needs none of this.
    if (m_map.size() > 1) {
        MP4MetaItem &newest = *m_map.rbegin()->second;
        const int64_t first = newest.sample.frameNumber;
        const bool sync = newest.syncPoint, discontinuity = newest.discontinuity;
        newest.syncPoint = newest.discontinuity = false;
        int64_t number = first;
        bool firstItem = true;
        for (auto &[key, item] : m_map) {
            if (firstItem) {
                item->syncPoint = sync;
                item->discontinuity = discontinuity;
                firstItem = false;
            }
            item->sample.frameNumber = number++;
        }
    }
    for (auto &[key, item] : m_map)
        queue.push_back(std::move(item));
    m_map.clear();
}

void CMP4MetaReorder::EndInto(Queue &queue)
{
    // The marker sorts after every record held, so it simply follows them.
    FlushInto(queue);
    auto end = std::make_unique<MP4MetaItem>();
    end->end = true;
    queue.push_back(std::move(end));
    // The marker takes up one key after the last; the test avoids signed overflow at the maximum.
    if (m_lastKey != INT64_MAX)
        ++m_lastKey;
}
