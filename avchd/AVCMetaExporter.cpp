/*
 * Turns the camera metadata of an AVCHD transport stream into a CSV table, SRT subtitles or a GPX
 * track. Open finds the packet layout, the video PID, the frame rate and the source of the dates;
 * Run then scans the file once and needs a successful Open before it. Scan gathers the first
 * packets of each picture, ExamineUnit collects the metadata entries and queues a snapshot under
 * the picture's PTS, and FlushQueue hands the snapshots on in display order. The writers compare
 * the current values with those of the picture before, so the order of the records decides what
 * counts as a change.
 */
#include "avchd/AVCMetaExporter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/stat.h>

#include "avchd/AVCPackets.h"
#include "avchd/AVCPlayerGraph.h"
#include "foundation/AvchdStreamInfo.h"
#include "foundation/FileAccess.h"
#include "foundation/FileReadAhead.h"
#include "foundation/LastError.h"
#include "foundation/Mdpm.h"
#include "foundation/MetaStore.h"
#include "foundation/TimeShift.h"

namespace {

// Only this many packets of a picture are gathered, since the metadata stands ahead of the slices.
// At most 184 payload bytes come from each packet, so m_unit, sized in whole packets, has room for
// them.
constexpr int kExportUnitPackets = 14;
// The scan's reads, in packets.
constexpr size_t kReadAheadPackets = 4096;
// Pictures waiting for their reference picture; a stream that never names one would otherwise grow the
// queue with its length.
constexpr size_t kMaxQueued = 512;

// The mask removes flag bits that share the tens digit: Bcd(0xD9, 7) takes 13 & 7 = 5 and gives
// 59.
int Bcd(uint8_t x, int mask) { return ((x >> 4) & mask) * 10 + (x & 15); }

// A zero denominator means there is no value; callers test den before they divide.
struct Rational {
    unsigned num = 0, den = 0;
};
// Both halves are big-endian 16-bit numbers: the bytes 00 1C 00 0A give 28/10.
Rational RationalOf(const MDPMEntry& e)
{
    return {unsigned(e.data[0]) << 8 | e.data[1], unsigned(e.data[2]) << 8 | e.data[3]};
}

// Both tags of a recording date, with BCD low digits of month and second.
bool StreamDate(const MdpmTagTable& t, AVCRecDate& d)
{
    const MDPMEntry *date = t.Find(0x18), *time = t.Find(0x19);
    if (!date || !time || (date->data[3] & 0x0F) > 9 || (time->data[3] & 0x0F) > 9) return false;
    return DecodeAVCRecDate(t, d);
}

// Changes its argument too: the date comes back passed through an empty shift. The returned count
// of seconds lets records be compared across minute, day and month borders by plain subtraction.
int64_t CivilSeconds(AVCRecDate& d)
{
    CivilTime c = CivilOf(d);
    const int64_t s = NormaliseCivilTime(c);
    d = ShiftAVCRecDate(d, {});
    return s;
}

} // namespace

// ---- decoding --------------------------------------------------------------------------------------

AVCExportValues DecodeAVCExportValues(const MdpmTagTable& t)
{
    // Fields whose entry is absent keep the defaults of AVCExportValues, which the text methods
    // later turn into empty columns.
    AVCExportValues v;
    if (const MDPMEntry* e = t.Find(0x70)) {
        v.iris = e->data[0] & 0x3F;
        v.gain = e->data[1] & 15;
        v.exposure = e->data[1] >> 4;
        // Codes above 4 are folded into 15, so a switch between two such codes is not seen as a
        // change of exposure.
        if (v.exposure > 4) v.exposure = 15;
        v.whiteBalance = e->data[2];
        v.focus = e->data[3];
    }
    // An iris code of 63 means the value is not in this entry. Tag 0xA1 then supplies a 32-bit
    // fraction, numerator in the high half, and AVCExportIrisText tells the two forms apart by
    // size.
    if (v.iris == 63) {
        if (const MDPMEntry* e = t.Find(0xA1))
            v.iris = uint32_t(e->data[0]) << 24 | uint32_t(e->data[1]) << 16 | uint32_t(e->data[2]) << 8 | e->data[3];
    }
    if (const MDPMEntry* e = t.Find(0x7F)) {
        // Two 0xFF bytes mean no shutter value. Otherwise the low byte comes first and the top bit
        // of the high byte is dropped: 3C 80 gives 60.
        if (!(e->data[2] == 0xFF && e->data[3] == 0xFF)) v.shutter = ((e->data[3] & 0x7F) << 8) + e->data[2];
    }
    if (const MDPMEntry* e = t.Find(0x71)) v.stabiliser = (e->data[1] & 0x80) ? 0 : 1;
    if (const MDPMEntry* e = t.Find(0x14)) {
        v.userBits = int32_t(GetLE32(e->data.data()));
        v.userBitsPresent = true;
    }
    if (const MDPMEntry* e = t.Find(0x13)) {
        // The bytes run from frames up to hours. When frames and seconds are both 0xFF the entry
        // holds no timecode, and the fields stay at their defaults.
        if (!(e->data[0] == 0xFF && e->data[1] == 0xFF)) {
            v.tcHours = Bcd(e->data[3], 3);
            v.tcMinutes = Bcd(e->data[2], 7);
            v.tcSeconds = Bcd(e->data[1], 7);
            v.tcFrames = Bcd(e->data[0], 3);
        }
    }
    // Tag 0xB0 announces the GPS block; without it no other GPS entry is looked at.
    if (!t.Has(0xB0)) return v;
    // Reads four consecutive tags: reference, degrees, minutes, seconds. If one is missing,
    // nothing is set, so a position is not left half filled. For example 35, 30 and 36 give 35 +
    // (1800 + 36) / 3600 = 35.51, negated for the southern or western reference.
    auto position = [&](uint8_t refTag, char negative, char& ref, int32_t& deg, int32_t& min, float& sec,
                        double& decimal) {
        const MDPMEntry *r = t.Find(refTag), *d = t.Find(uint8_t(refTag + 1)), *m = t.Find(uint8_t(refTag + 2)),
                        *s = t.Find(uint8_t(refTag + 3));
        if (!r || !d || !m || !s) return;
        ref = char(r->data[0]);
        const Rational rd = RationalOf(*d), rm = RationalOf(*m), rs = RationalOf(*s);
        if (rd.den) deg = int32_t(rd.num / rd.den);
        if (rm.den) min = int32_t(rm.num / rm.den);
        // The cap keeps a value such as 59.97 from being printed as 60.0 with one decimal.
        if (rs.den) sec = std::min(float(rs.num) / float(rs.den), 59.9f);
        decimal = double(deg) + (double(min) * 60 + double(sec)) / 3600;
        if (ref == negative) decimal = -decimal;
    };
    position(0xB1, 'S', v.latRef, v.latDeg, v.latMin, v.latSec, v.latDecimal);
    position(0xB5, 'W', v.lonRef, v.lonDeg, v.lonMin, v.lonSec, v.lonDecimal);
    if (const MDPMEntry *r = t.Find(0xB9), *a = t.Find(0xBA); r && a) {
        const Rational ra = RationalOf(*a);
        if (ra.den) {
            v.altitude = float(ra.num) / float(ra.den);
            // The altitude is stored without a sign; a nonzero reference byte marks it as
            // negative.
            if (r->data[0] != 0) v.altitude = -v.altitude;
        }
    }
    // Speed and track share one layout: a reference letter, then a fraction in the next tag. With
    // a zero denominator the reference is set but the value keeps its default.
    auto refAndValue = [&](uint8_t refTag, char& ref, float& value) {
        const MDPMEntry *r = t.Find(refTag), *x = t.Find(uint8_t(refTag + 1));
        if (!r || !x) return;
        ref = char(r->data[0]);
        const Rational rx = RationalOf(*x);
        if (rx.den) value = float(rx.num) / float(rx.den);
    };
    refAndValue(0xC1, v.speedRef, v.speed);
    refAndValue(0xC3, v.trackRef, v.track);
    if (const MDPMEntry *h = t.Find(0xBB), *m = t.Find(0xBC), *s = t.Find(0xBD); h && m && s) {
        const Rational rh = RationalOf(*h), rm = RationalOf(*m), rs = RationalOf(*s);
        if (rh.den) v.gpsHour = int32_t(rh.num / rh.den);
        if (rm.den) v.gpsMinute = int32_t(rm.num / rm.den);
        if (rs.den) v.gpsSecond = std::min(float(rs.num) / float(rs.den), 59.9f);
    }
    // The GPS date is ten characters spread over three entries as 4 + 4 + 2, such as 2011:07:15.
    if (const MDPMEntry *a = t.Find(0xCA), *b = t.Find(0xCB), *c = t.Find(0xCC); a && b && c) {
        char text[11] = {};
        std::memcpy(text, a->data.data(), 4);
        std::memcpy(text + 4, b->data.data(), 4);
        std::memcpy(text + 8, c->data.data(), 2);
        // The colons and all eight digits are checked before any arithmetic, so a blank or damaged
        // date leaves year, month and day unset together.
        bool shape = text[4] == ':' && text[7] == ':';
        for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) shape = shape && text[i] >= '0' && text[i] <= '9';
        if (shape) {
            v.gpsYear = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
            v.gpsMonth = (text[5] - '0') * 10 + (text[6] - '0');
            v.gpsDay = (text[8] - '0') * 10 + (text[9] - '0');
        }
    }
    return v;
}

// Values below 64 are the camera's iris codes, larger ones a packed fraction. The "f" of the
// subtitles goes before numbers only, not before "<1" or "CLOSE".
QString AVCExportIrisText(uint32_t iris, bool subtitle)
{
    const QString f = subtitle ? QStringLiteral("f") : QString();
    if (iris < 64) {
        if (iris == 61) return QStringLiteral("<1");
        if (iris == 62) return QStringLiteral("CLOSE");
        if (iris == 63) return {};
        const int v = AVCIrisTenths(int(iris));
        // The value is in tenths: 28 prints as 2.8, while from 100 on the decimal is dropped and
        // 110 prints as 11.
        return f + (v < 100 ? QString::asprintf("%d.%d", v / 10, v % 10) : QString::asprintf("%d", v / 10));
    }
    const unsigned num = iris >> 16;
    unsigned den = iris & 0xFFFF;
    // Two numerators are reserved: 0xFFFF for no value and 0xFFFE for a closed iris. They must be
    // tested before the division, which would turn them into ordinary numbers.
    if (num == 0xFFFF) return {};
    if (num == 0xFFFE) return QStringLiteral("CLOSE");
    if (den == 0) den = 1;
    const unsigned q = num / den;
    // From 10 upwards the quotient is cut to a whole number, so 56/5 prints as 11; below that one
    // decimal is kept, so 28/10 prints as 2.8.
    if (q >= 10) return f + QString::asprintf("%d", int(q));
    return f + QString::asprintf("%.1f", double(num) / double(den));
}

// Computes the timecode expected on the next frame, which EmitCsvRecord compares with the one
// recorded. The carries must run from frames up to hours, since each relies on the one before.
void StepAVCTimecode(AVCExportValues& v, int framesPerSecond, FrameRateCode code)
{
    if (++v.tcFrames >= framesPerSecond) {
        v.tcFrames = 0;
        ++v.tcSeconds;
    }
    if (v.tcSeconds > 59) {
        v.tcSeconds = 0;
        ++v.tcMinutes;
    }
    if (v.tcMinutes > 59) {
        v.tcMinutes = 0;
        ++v.tcHours;
    }
    if (v.tcHours > 23) v.tcHours = 0;
    // Drop-frame counting skips the first numbers of every minute not divisible by ten. With code
    // 4, 00:00:59:29 is followed by 00:01:00:02, but 00:09:59:29 by 00:10:00:00.
    if (v.tcFrames == 0 && v.tcSeconds == 0 && v.tcMinutes % 10 != 0) {
        if (code == 4) v.tcFrames = 2;
        else if (code == 8) v.tcFrames = 4;
    }
}

// ---- setting up ------------------------------------------------------------------------------------

CAVCMetaExporter::CAVCMetaExporter() = default;

CAVCMetaExporter::~CAVCMetaExporter() { Halt(); }

// The shift is read while records are being written, so it has to be set before Run.
void CAVCMetaExporter::SetTimeShift(bool enabled, int32_t years, int32_t months, int32_t days, int32_t hours,
                                    int32_t minutes, int32_t seconds)
{
    m_shiftOn = KeepTimeShift(m_shift, enabled, years, months, days, hours, minutes, seconds);
}

// Gives up the input and both buffers, so that a later Run stops at its check of m_in. Callers
// pass GetLastError() as an argument, which takes the code before closing the file can change it.
bool CAVCMetaExporter::FailOpen(int32_t stage, uint32_t error)
{
    m_in.reset();
    m_read.clear();
    m_read.shrink_to_fit();
    m_unit.clear();
    m_unit.shrink_to_fit();
    return Fail(stage, error);
}

// Prepares a scan and leaves the file open for Run. dateSource goes in as the caller's wish and
// comes out as the source really found, or MetaSourceNone, so the wish must be set again before
// another Open.
bool CAVCMetaExporter::Open(const QString& path)
{
    m_inputPath = path;
    m_in.reset(OpenFileForRead(path));
    if (!m_in) return Fail(kStageOpen, GetLastError());
    const int64_t size = FileSizeOf(m_in.get());
    if (size < kAvcSmallestClipBytes) return FailOpen(kStageFormat, 0);
    try {
        m_read.assign(kAvcFirstReadBytes, 0);
    } catch (const std::bad_alloc&) {
        return FailOpen(kStageMemory, 0);
    }
    if (SeekFile(FILE_BEGIN, m_in.get(), 0) != 0) return FailOpen(kStageRead, GetLastError());
    const DWORD got = ReadFileBytes(m_read.data(), m_in.get(), DWORD(kAvcFirstReadBytes));
    // A short read has two causes: a read error is reported with its code, while a file that
    // simply holds too little counts as a wrong format.
    if (got < kTsAvcSmallestRead) return FailOpen(g_bFileReadError ? kStageRead : kStageFormat, g_bFileReadError ? GetLastError() : 0);
    AVCPacketLayout layout;
    // Packets longer than 200 bytes are refused, so 188 and 192 pass and 204 does not. The prefix
    // is the number of bytes in front of the 0x47 sync byte in each packet.
    if (!DetectPacketSize(std::span<const uint8_t>(m_read.data(), got), layout) || layout.packetSize > 200)
        return FailOpen(kStageFormat, 0);
    m_packetSize = layout.packetSize;
    m_prefix = layout.prefix;
    m_firstPacketOffset = layout.startOffset;
    // The video is where the program tables say (the camera's PID without tables).
    AVCStreamPids pids;
    // Walks the packets of the first read until ReadProgramTables reports success. The bound at +
    // 188 keeps a cut last packet from being parsed.
    for (int64_t at = layout.startOffset + layout.prefix; at + 188 <= int64_t(got); at += layout.packetSize) {
        const uint8_t* p = m_read.data() + at;
        if (p[0] == 0x47 && ReadProgramTables(p, pids)) break;
    }
    m_videoPid = pids.video;

    TsAvcStreamInfo info;
    if (!ReadTsAvcStreamInfo(m_in.get(), info, m_videoPid)) return FailOpen(kStageFormat, 0);
    m_height = info.height;
    m_embedded = info.mdpmFound;
    m_streamDate = info.date;
    // 0x7FFFFFFF marks an unknown zone; DecodeTrackPoint then leaves the day as recorded. Known
    // zones are in minutes.
    m_timeZone = info.date.timeZone == kNoTimeZone ? 0x7FFFFFFF : info.date.timeZone;
    m_timeScale = info.timeScale;
    // Frame duration in units of 1/m_timeScale second. Missing or zero factors count as one, so
    // the product is at least 1.
    m_unitsPerFrame = std::max(1, info.twoTicks) * std::max(1, info.repeat);
    // A stream without timing information counts as 29.97 frames a second.
    if (m_timeScale <= 0) {
        m_timeScale = 30000;
        m_unitsPerFrame = 1001;
    }

    // Cleared first so that a playlist found for an earlier clip is not kept with this one.
    m_playlistPath.clear();
    const int32_t asked = dateSource;
    auto fileTime = [&](bool creation) { return ReadFileTime(path, creation, &m_baseTime); };
    // The playlist and file time cases also fill m_baseTime, the date of the first frame, from
    // which EmitRecord counts on. The embedded source does not use it.
    switch (asked) {
    case MetaSourceEmbedded: dateSource = m_embedded ? MetaSourceEmbedded : MetaSourceNone; break;
    case MetaSourceMPL:
        dateSource = ReadAVCPlaylistDate(path, m_baseTime, &m_playlistPath) ? MetaSourceMPL : MetaSourceNone;
        break;
    case MetaSourceFileCreated: dateSource = fileTime(true) ? MetaSourceFileCreated : MetaSourceNone; break;
    case MetaSourceFileModified: dateSource = fileTime(false) ? MetaSourceFileModified : MetaSourceNone; break;
    case MetaSourceAutomatic:
        // The automatic choice tries the stream's own dates, then the playlist. It does not fall
        // back on file times; those have to be asked for.
        if (m_embedded) dateSource = MetaSourceEmbedded;
        else if (ReadAVCPlaylistDate(path, m_baseTime, &m_playlistPath)) dateSource = MetaSourceMPL;
        else dateSource = MetaSourceNone;
        break;
    default: dateSource = MetaSourceNone; break;
    }

    // Frame duration in 100 ns units, rounded to nearest: 1001 units at 30000 give 333667.
    const int64_t u = (int64_t(m_unitsPerFrame) * 10000000 + m_timeScale / 2) / m_timeScale;
    m_rate = AVCFrameRateOf(u, m_height, AVCItemVariant::Layer);
    // The highest frame number within a second, 29 at a nominal 30; EmitCsvRecord adds the one
    // back when it steps a timecode.
    m_lastFrameNumber = NominalRate(m_rate.code) - 1;

    if (SeekFile(FILE_BEGIN, m_in.get(), m_firstPacketOffset) != m_firstPacketOffset)
        return FailOpen(kStageRead, GetLastError());
    try {
        m_read.assign(size_t(m_packetSize) * kAvcBlockPackets, 0);
        m_unit.assign(size_t(m_packetSize) * kExportUnitPackets, 0);
    } catch (const std::bad_alloc&) {
        return FailOpen(kStageMemory, 0);
    }
    // SetProgress counts in packets as well; a cut packet at the end is not included.
    m_totalPackets = (size - m_firstPacketOffset) / m_packetSize;
    return true;
}

// ---- the scan --------------------------------------------------------------------------------------

bool CAVCMetaExporter::Run()
{
    // Run closes the input when it finishes, so each Run needs its own Open.
    if (!m_in) return Fail(kStageOpen, ERROR_FILE_NOT_FOUND);
    // The output must not replace the clip being read, so this is checked before any text is
    // buffered.
    if (IsSameFile(m_inputPath, OutputPath())) return Fail(kStageOpen, ERROR_ACCESS_DENIED);
    // All state of an earlier run is reset here. Leftover previous values would otherwise suppress
    // or force rows at the start, and an open segment would leave the new track without its
    // opening tag.
    DropBufferedText();
    m_queue.clear();
    m_recordsWritten = 0;
    m_pointsWritten = 0;
    m_table.Clear();
    m_cur = m_prev = AVCExportValues{};
    m_time = m_prevTime = RecordTime{};
    m_lastRecordSecond = 0;
    m_cues = CSubtitleCues{};
    m_segmentOpen = false;
    m_segments = 0;
    m_seenI = m_leading = false;
    m_firstIPts = 0;
    SetProgress(0);
    // A failed or cancelled scan skips the final flush, and the input and queue are released
    // either way.
    const bool ok = Scan() && FlushText();
    m_in.reset();
    m_read.clear();
    m_unit.clear();
    m_queue.clear();
    return ok;
}

// Writes the opening text, cuts the stream into pictures and writes the closing text. Returns
// false on cancellation as well as on failure; only a failure sets a stage.
bool CAVCMetaExporter::Scan()
{
    // The header row belongs to the CSV tables only; a track or subtitles start with their own.
    if (format != kAVCExportSrt && format != kAVCExportGpx && headerFlag) {
        QStringList columns = CameraCsvColumns();
        // These eight columns must stay in step with the last eight fields of WriteCsvRow, which
        // are filled by position.
        columns << QStringLiteral("GPS Latitude") << QStringLiteral("GPS Longitude") << QStringLiteral("GPS Altitude")
                << QStringLiteral("GPS Altitude Units") << QStringLiteral("GPS Speed") << QStringLiteral("GPS Speed Units")
                << QStringLiteral("GPS Track") << QStringLiteral("GPS Track Ref");
        if (!BufferText(CsvRow(columns))) return false;
    }
    if (format == kAVCExportGpx && !BufferText(GpxTrackHeader())) return false;

    const size_t stride = size_t(m_packetSize);
    bool gathering = false;
    int packets = 0;
    size_t fill = 0;
    int64_t pts = 0;
    int64_t done = 0;
    // Examines what was gathered and ends the gathering. The buffer is cut to the bytes filled so
    // that the parser sees only this picture, then grown back so that the next one can be copied
    // in. ExamineUnit returns nothing, so its failures are picked up through Stage().
    auto examine = [&]() {
        gathering = false;
        std::fill(m_unit.begin() + long(fill), m_unit.end(), 0);
        m_unit.resize(fill);
        ExamineUnit(pts);
        m_unit.resize(stride * kExportUnitPackets);
        return !Cancelled() && Stage() == kStageNone;
    };
    // The file is read ahead by other threads from where the packets start, in whole packets: the copy
    // out of the page cache is much of the work.
    struct stat st {};
    if (::fstat(FileDescriptor(m_in.get()), &st) != 0) return Fail(kStageRead, Win32ErrorFromErrno(errno));
    CFileReadAhead reader(FileDescriptor(m_in.get()),
                          CFileReadAhead::Split(m_firstPacketOffset, int64_t(st.st_size), stride * kReadAheadPackets));
    for (CFileReadAhead::Block block;;) {
        if (!reader.Next(block)) {
            if (block.error == 0) break;
            return block.error == ENOMEM ? Fail(kStageMemory, 0) : Fail(kStageRead, Win32ErrorFromErrno(block.error));
        }
        // Only whole packets are taken; a cut one at the end of the file is ignored.
        const size_t count = block.bytes / stride;
        if (count == 0) break;
        for (size_t k = 0; k < count; ++k) {
            if (Cancelled()) return false;
            const uint8_t* p = block.data + k * stride + size_t(m_prefix);
            // Sync is not searched for again: one packet without 0x47 where it belongs ends the
            // export with a format error.
            if (p[0] != 0x47) return Fail(kStageFormat, 0);
            if (TsPid(p) == m_videoPid) {
                // A unit start closes the picture before it, if that one was too short to reach
                // the packet limit, and opens the next.
                if (TsUnitStart(p)) {
                    if (gathering && !examine()) return false;
                    const std::span<const uint8_t> pl = TsPayload(p);
                    PesHeader h;
                    fill = 0;
                    // Without a readable PES header fill stays 0 and the old pts is kept. With a
                    // header that has no PTS, the picture counts as time 0.
                    if (ReadPesHeader(pl, h)) {
                        pts = int64_t(h.pts.value_or(0));
                        const auto es = pl.subspan(h.dataAt);
                        if (!es.empty()) std::memcpy(m_unit.data(), es.data(), es.size());
                        fill = es.size();
                    }
                    gathering = true;
                    packets = 1;
                } else if (gathering) {
                    const auto pl = TsPayload(p);
                    if (!pl.empty()) std::memcpy(m_unit.data() + fill, pl.data(), pl.size());
                    fill += pl.size();
                    ++packets;
                }
                // Once the limit is reached the picture is examined at once, and its remaining
                // packets are passed over because gathering is off until the next unit start.
                if (gathering && packets == kExportUnitPackets && !examine()) return false;
            }
            ++done;
        }
        SetProgress(done);
    }
    // The last picture may be shorter than the packets gathered for one.
    if (gathering && !examine()) return false;

    if (format == kAVCExportGpx) {
        // The waiting pictures must go out before the closing tags, since they may still open a
        // segment or add points to it.
        if (!FlushQueue()) return false;
        if (m_segmentOpen && !BufferText(QStringLiteral("    </trkseg>\r\n"))) return false;
        return BufferText(QStringLiteral("  </trk>\r\n</gpx>\r\n"));
    }
    if (!FlushQueue()) return false;
    // The last cue ends where the last frame ends, because the record count is one more than the
    // last index: 300 records at 29.97 give 10010 ms.
    if (format == kAVCExportSrt) return BufferText(m_cues.End(FrameMs(m_recordsWritten)));
    return true;
}

// Walks the NAL units ahead of the slices, merges the metadata into m_table and queues a copy
// under the picture's PTS. Failures are reported through Stage().
void CAVCMetaExporter::ExamineUnit(int64_t pts)
{
    // The last bytes may hold a start code cut by the gathering.
    const std::span<const uint8_t> bytes(m_unit.data(), m_unit.size() > 48 ? m_unit.size() - 48 : 0);
    int type = 0xFF;
    bool gps = false;
    size_t pos = FindStartCode(bytes, 0);
    while (pos < bytes.size()) {
        const size_t header = pos + StartCodeAt(bytes, pos);
        if (header >= bytes.size()) break;
        const int nal = bytes[header] & 0x1F;
        if (nal == 9) {
            if (header + 1 < bytes.size()) type = bytes[header + 1] >> 5;
        } else if (nal == 6) {
            const uint8_t* cursor = bytes.data() + pos;
            std::vector<uint8_t> buffer;
            size_t offset = 0, length = 0;
            if (FindMdpmInSei(bytes.size() - pos, cursor, buffer, offset, length)) {
                if (type == 0) m_table.Clear();
                const uint8_t* list = buffer.data() + offset;
                const size_t n = length ? list[0] : 0;
                // A count byte is followed by five-byte entries, a tag and four data bytes. The
                // length check stops a count that claims too much: with 12 bytes and a count of 3,
                // the third entry would need 16 and is not read.
                for (size_t i = 0; i < n && 1 + 5 * (i + 1) <= length; ++i) {
                    const uint8_t* e = list + 1 + 5 * i;
                    if (e[0] == 0xFF) continue;
                    m_table.Put(MDPMEntry{e[0], {e[1], e[2], e[3], e[4]}});
                    gps = gps || e[0] == 0xB0;
                }
                break;
            }
            const size_t next = size_t(cursor - bytes.data());
            // If the search did not move the cursor forward, the walk goes to the next start code
            // itself; otherwise it would stay on this unit for ever.
            pos = next > pos ? next : FindStartCode(bytes, header + 1);
            continue;
        } else if (nal != 7 && nal != 8) {
            // Parameter sets are stepped over; any other type, such as a slice, ends the walk.
            break;
        }
        pos = FindStartCode(bytes, header + 1);
    }

    // A new reference picture shows that the B pictures of the one before are complete. In
    // decoding order I0 P3 B1 B2 P6, the arrival of P6 sends out 1, 2, 3.
    if ((type == 0 || type == 1) && !FlushQueue()) return;
    // The picture type as the slices tell it when the delimiter allows several; none without a delimiter.
    const auto announced = AccessUnitPictureType(std::span<const uint8_t>(m_unit.data(), m_unit.size()));
    const int picture = announced ? *announced : -1;
    if (!m_seenI) {
        if (picture != kPicI && picture >= 0) return;
        m_seenI = true;
        m_leading = picture == kPicI;
        m_firstIPts = pts;
    } else if (m_leading) {
        int64_t d = (pts - m_firstIPts) & ((int64_t{1} << 33) - 1);
        if (d >= int64_t{1} << 32) d -= int64_t{1} << 33;
        if (picture == kPicB && d < 0) return;
        m_leading = false;
    }
    // A track point comes only from a picture that carried GPS entries; like the rows, the points
    // go out in display order.
    if (format == kAVCExportGpx && !gps) return;
    if (m_queue.size() >= kMaxQueued && !FlushQueue()) return;
    // One record per PTS: a second unit with the same time is ignored while the first still waits
    // in the queue.
    if (m_queue.count(pts)) return;
    try {
        // The table is copied because the following pictures go on changing m_table before this
        // one is written.
        m_queue.emplace(pts, std::make_unique<MdpmTagTable>(m_table));
    } catch (const std::bad_alloc&) {
        Fail(kStageMemory, 0);
    }
}

// Sends out all waiting pictures in PTS order, removing each after use. On a failed record the
// rest is thrown away.
bool CAVCMetaExporter::FlushQueue()
{
    for (auto it = m_queue.begin(); it != m_queue.end(); it = m_queue.erase(it)) {
        if (format == kAVCExportGpx) {
            DecodeTrackPoint(*it->second);
            bool failed = false;
            WriteGpxPoint(failed);
            // Done for skipped points too, so each picture is compared with its neighbour rather
            // than with the last point written.
            m_prev = m_cur;
            continue;
        }
        // The index counts every picture, even one that gives no row, because the frame number,
        // the cue times and the dates counted from m_baseTime are derived from it.
        const int64_t index = m_recordsWritten++;
        if (!EmitRecord(*it->second, index)) {
            m_queue.clear();
            return false;
        }
    }
    return true;
}

void CAVCMetaExporter::ApplyShift(AVCRecDate& date) const
{
    if (m_shiftOn) date = ShiftAVCRecDate(date, m_shift);
}

// Gives the shifted date on which the clip starts, or false if the source has none. The negative
// year and hour mark a date or time not found in the stream.
bool CAVCMetaExporter::StartDateTime(CivilTime& out) const
{
    AVCRecDate d;
    if (dateSource == MetaSourceEmbedded) {
        const MdpmDate& m = m_streamDate;
        if (m.year < 0 || m.hour < 0) return false;
        d.year = uint16_t(m.year), d.month = uint16_t(m.month), d.day = uint16_t(m.day);
        d.hour = uint16_t(m.hour), d.minute = uint16_t(m.minute), d.second = uint16_t(m.second);
    } else if (dateSource != MetaSourceNone) {
        // The flag is false for the playlist's date and true for file times. EmitRecord makes the
        // same choice; the two must agree, or the start would differ from the first row.
        d = AVCRecDateFromFileTime(m_baseTime, dateSource != MetaSourceMPL);
    } else {
        return false;
    }
    ApplyShift(d);
    out = CivilTime{d.year, d.month, d.day, d.hour, d.minute, d.second};
    return true;
}

bool CAVCMetaExporter::EmitRecord(const MdpmTagTable& record, int64_t index)
{
    if (dateSource == MetaSourceEmbedded) {
        // Reset for every record, so that a picture without a date does not inherit the one
        // before.
        m_time = RecordTime{};
        AVCRecDate d;
        if (StreamDate(record, d)) {
            ApplyShift(d);
            m_time.valid = true;
            m_time.value = CivilSeconds(d);
            m_time.date = d;
        }
        return format == kAVCExportSrt ? EmitSubtitleRecord(record, index) : EmitCsvRecord(record, index);
    }
    if (dateSource != MetaSourceNone) {
        // Multiplying before dividing keeps rounding errors from adding up: frame 30 at 29.97
        // gives 10010000, that is 1.001 s in 100 ns units.
        const int64_t offset = index * int64_t(m_unitsPerFrame) * 10000000 / m_timeScale;
        AVCRecDate d = AVCRecDateFromFileTime(m_baseTime + offset, dateSource != MetaSourceMPL);
        ApplyShift(d);
        m_time.valid = true;
        m_time.value = CivilSeconds(d);
        m_time.date = d;
    }
    bool ok = true;
    if (format == kAVCExportSrt) ok = EmitSubtitleBaseDate(index);
    else if (format == kAVCExportCsvAllFrames || index == 0) ok = WriteCsvRowBaseDate(index);
    // Must come after the output, because EmitSubtitleBaseDate compares the new second with this
    // one.
    m_lastRecordSecond = m_time.date.second;
    return ok;
}

// ---- texts -------------------------------------------------------------------------------------------

int64_t CAVCMetaExporter::FrameMs(int64_t index) const
{
    // Counts from frame 0 each time instead of adding durations, so no drift builds up: index 30
    // at 29.97 gives 1001 ms.
    return index * int64_t(m_unitsPerFrame) * 1000 / m_timeScale;
}

QString CAVCMetaExporter::ProgressText(int64_t index) const
{
    if (frameNumbers) return QString::number(qulonglong(index));
    int32_t h = 0, m = 0, s = 0, f = 0;
    FramesToTimecode(m_rate.code, index, h, m, s, f);
    // The frame count is shown with a semicolon at the drop-frame codes 4 and 8, before the frames
    // only or between all parts, as dropFrameNotation says.
    const bool drop = m_rate.code == 4 || m_rate.code == 8;
    const char* fmt = !drop ? "%02d:%02d:%02d:%02d" : dropFrameNotation == 1 ? "%02d;%02d;%02d;%02d" : "%02d:%02d:%02d;%02d";
    return QString::asprintf(fmt, h, m, s, f);
}

QString CAVCMetaExporter::DateText() const
{
    if (!m_time.valid) return {};
    const AVCRecDate& d = m_time.date;
    if (dateFormat == 1) return QString::asprintf("%02d/%02d/%04d", d.day, d.month, d.year);
    if (dateFormat == 2) return QString::asprintf("%02d/%02d/%04d", d.month, d.day, d.year);
    return QString::asprintf("%04d-%02d-%02d", d.year, d.month, d.day);
}

QString CAVCMetaExporter::TimeText() const
{
    if (!m_time.valid) return {};
    return QString::asprintf("%02d:%02d:%02d", m_time.date.hour, m_time.date.minute, m_time.date.second);
}

QString CAVCMetaExporter::TimecodeText() const
{
    if (!m_cur.TimecodePresent()) return {};
    // The digits are printed one by one, tens and units apart, so each part takes two places.
    const char* fmt = !m_rate.dropFrame ? "%d%d:%d%d:%d%d:%d%d"
                      : dropFrameNotation == 1 ? "%d%d;%d%d;%d%d;%d%d"
                                               : "%d%d:%d%d:%d%d;%d%d";
    const AVCExportValues& v = m_cur;
    return QString::asprintf(fmt, v.tcHours / 10, v.tcHours % 10, v.tcMinutes / 10, v.tcMinutes % 10,
                             v.tcSeconds / 10, v.tcSeconds % 10, v.tcFrames / 10, v.tcFrames % 10);
}

QString CAVCMetaExporter::ShutterText() const
{
    // Both 0x7FFF and 0 stand for no shutter value. Other values are matched to the nearest speed
    // for the clip's scan line and shutter system.
    if (m_cur.shutter == 0x7FFF || m_cur.shutter == 0) return {};
    return QString::asprintf("%d", int(NearestShutterSpeed(m_rate.scanLine, uint32_t(m_cur.shutter), m_rate.shutterSystem)));
}

QString CAVCMetaExporter::PositionText(bool latitude, bool subtitle) const
{
    const AVCExportValues& v = m_cur;
    const char ref = latitude ? v.latRef : v.lonRef;
    // A blank reference is the sign of no position, as zero degrees is a valid place. Decimal
    // output shows south and west by the minus sign, the other form by the letter.
    if (ref == ' ') return {};
    if (gpsDecimal) return QString::asprintf("%.5f", latitude ? v.latDecimal : v.lonDecimal);
    const int deg = latitude ? v.latDeg : v.lonDeg, min = latitude ? v.latMin : v.lonMin;
    const double sec = latitude ? v.latSec : v.lonSec;
    return subtitle ? QString::asprintf("%02d\u00B0 %02d' %04.1f\" %c", deg, min, sec, ref)
                    : QString::asprintf("%02d %02d %04.1f %c", deg, min, sec, ref);
}

QString CAVCMetaExporter::AltitudeText(bool subtitle) const
{
    // Any altitude at or below -1000000 stands for none; WriteGpxPoint uses the same limit.
    if (m_cur.altitude <= -1000000) return {};
    const double a = imperialUnits ? double(m_cur.altitude) * 3.28083989501 : double(m_cur.altitude);
    if (subtitle) return QString::asprintf("%.1f %s", a, imperialUnits ? "ft" : "m");
    return QString::asprintf("%.1f", a);
}

QString CAVCMetaExporter::SpeedUnitsText() const
{
    switch (m_cur.speedRef) {
    // These units must match the conversions in SpeedText, because the CSV writes number and unit
    // in separate columns.
    case 'K': return imperialUnits ? QStringLiteral("mi/h") : QStringLiteral("km/h");
    case 'M': return QStringLiteral("mi/h");
    case 'N': return imperialUnits ? QStringLiteral("mi/h") : QStringLiteral("knots");
    default: return {};
    }
}

QString CAVCMetaExporter::SpeedText(bool subtitle) const
{
    if (m_cur.speedRef == ' ') return {};
    double s = m_cur.speed;
    // Only km/h and knots are converted: 100 km/h becomes 62.1 mi/h and 10 knots become 11.5. A
    // speed already in miles is left alone.
    if (imperialUnits && m_cur.speedRef == 'K') s /= 1.609344;
    if (imperialUnits && m_cur.speedRef == 'N') s /= 0.868976242;
    if (subtitle) return QString::asprintf("%.1f ", s) + SpeedUnitsText();
    return QString::asprintf("%.1f", s);
}

QString CAVCMetaExporter::TrackText(bool subtitle) const
{
    if (m_cur.trackRef == ' ') return {};
    if (!subtitle) return QString::asprintf("%.1f", double(m_cur.track));
    const char* ref = m_cur.trackRef == 'M' ? "M" : m_cur.trackRef == 'T' ? "T" : "";
    return QString::asprintf("%.1f\u00B0 %s", double(m_cur.track), ref);
}

// ---- CSV -------------------------------------------------------------------------------------------

bool CAVCMetaExporter::EmitCsvRecord(const MdpmTagTable& record, int64_t index)
{
    m_cur = DecodeAVCExportValues(record);
    bool dateBreak = false, timecodeBreak = false;
    if (index > 0) {
        // Recording goes on if the second stays the same or advances by one. After 12:00:05, both
        // :05 and :06 are continuous, while :04 and :07 are breaks. A date that appears or
        // vanishes is a break too.
        if (m_time.valid && m_prevTime.valid)
            dateBreak = m_time.value < m_prevTime.value || m_time.value > m_prevTime.value + 1;
        else
            dateBreak = m_time.valid != m_prevTime.valid;
        if (m_cur.TimecodePresent() != m_prev.TimecodePresent()) {
            timecodeBreak = true;
        } else if (m_cur.TimecodePresent()) {
            // Steps a copy of the previous timecode; a break is any picture whose own timecode
            // differs from that.
            AVCExportValues next = m_prev;
            StepAVCTimecode(next, m_lastFrameNumber + 1, m_rate.code);
            timecodeBreak = next.tcHours != m_cur.tcHours || next.tcMinutes != m_cur.tcMinutes ||
                            next.tcSeconds != m_cur.tcSeconds || next.tcFrames != m_cur.tcFrames;
        }
    }
    const AVCExportValues &c = m_cur, &p = m_prev;
    bool write = true;
    if (format == kAVCExportCsvChanges) {
        // Float values are compared exactly, since equal entries decode to equal numbers.
        write = index == 0 || dateBreak || timecodeBreak || c.shutter != p.shutter || c.iris != p.iris ||
                c.gain != p.gain || c.exposure != p.exposure || c.stabiliser != p.stabiliser ||
                c.whiteBalance != p.whiteBalance || c.focus != p.focus || c.userBits != p.userBits ||
                c.latRef != p.latRef || c.latDeg != p.latDeg || c.latMin != p.latMin || c.latSec != p.latSec ||
                c.lonRef != p.lonRef || c.lonDeg != p.lonDeg || c.lonMin != p.lonMin || c.lonSec != p.lonSec ||
                c.altitude != p.altitude || c.speedRef != p.speedRef || c.speed != p.speed ||
                c.trackRef != p.trackRef || c.track != p.track;
    } else if (format == kAVCExportCsvScenes) {
        // Each bit of sceneMask switches on one cause for a new row; shutter and white balance
        // share 0x40. The first picture gives a row whatever the mask.
        const uint32_t m = sceneMask;
        write = index == 0 || (dateBreak && (m & 0x10)) || (timecodeBreak && (m & 0x01)) ||
                ((c.shutter != p.shutter || c.whiteBalance != p.whiteBalance) && (m & 0x40)) ||
                (c.iris != p.iris && (m & 0x80)) || (c.stabiliser != p.stabiliser && (m & 0x100)) ||
                (c.gain != p.gain && (m & 0x200)) || (c.exposure != p.exposure && (m & 0x400)) ||
                (c.focus != p.focus && (m & 0x4000)) || (c.userBits != p.userBits && (m & 0x02));
    }
    if (write) {
        // Items read straight from the record's entries, shared with the player's panel.
        m_rowRecord = &record;
        const bool ok = WriteCsvRow(index);
        m_rowRecord = nullptr;
        if (!ok) return false;
    }
    // Updated even when no row was written, so a slow change is judged from picture to picture and
    // not against the last row.
    m_prev = m_cur;
    m_prevTime = m_time;
    return true;
}

bool CAVCMetaExporter::WriteCsvRow(int64_t index)
{
    // m_rowRecord must be set by the caller, and m_cur must be decoded from the same record, or
    // the row would mix two pictures.
    const MdpmTagTable& t = *m_rowRecord;
    const AVCExportValues& v = m_cur;
    // Gain codes go in steps of 3 dB from -3: code 1 gives 0 and code 5 gives 12; 15 means none.
    const QString gain = v.gain < 15 ? QString::number(-3 + 3 * v.gain) : QString();
    const QString stabiliser = v.stabiliser == 1 ? QStringLiteral("ON") : v.stabiliser == 0 ? QStringLiteral("OFF") : QString();
    const QString altitude = AltitudeText(false);
    const QStringList fields = {ProgressText(index),
                                TimecodeText(),
                                FormatAVCUserBits(t),
                                DateText(),
                                TimeText(),
                                ShutterText(),
                                AVCExportIrisText(v.iris, false),
                                stabiliser,
                                gain,
                                FormatAVCExposureMode(t),
                                FormatAVCWhiteBalance(t),
                                FormatAVCFocusDistance(t),
                                FormatAVCFocusMode(t),
                                PositionText(true, false),
                                PositionText(false, false),
                                altitude,
                                altitude.isEmpty() ? QString() : imperialUnits ? QStringLiteral("ft") : QStringLiteral("m"),
                                SpeedText(false),
                                SpeedUnitsText(),
                                TrackText(false),
                                v.trackRef == 'M' ? QStringLiteral("M") : v.trackRef == 'T' ? QStringLiteral("T") : QString()};
    return BufferText(CsvRow(fields));
}

bool CAVCMetaExporter::WriteCsvRowBaseDate(int64_t index)
{
    QStringList fields = {ProgressText(index), QString(), QString(), DateText(), TimeText()};
    // Five fields and sixteen blanks make the same 21 columns as a full row.
    for (int i = 0; i < 16; ++i) fields << QString();
    return BufferText(CsvRow(fields));
}

// ---- subtitles -------------------------------------------------------------------------------------

bool CAVCMetaExporter::EmitSubtitleRecord(const MdpmTagTable& record, int64_t index)
{
    m_cur = DecodeAVCExportValues(record);
    // A cue lasts as long as the recorded second does. A new one starts when the second changes or
    // a date appears or vanishes; pictures without a date share one cue.
    const bool starts = index == 0 || m_time.valid != m_prevTime.valid || (m_time.valid && m_time.value != m_prevTime.value);
    if (starts) {
        m_rowRecord = &record;
        const bool ok = WriteSubtitleCue(index, true, false);
        m_rowRecord = nullptr;
        if (!ok) return false;
    }
    m_prevTime = m_time;
    return true;
}

bool CAVCMetaExporter::EmitSubtitleBaseDate(int64_t index)
{
    // Without any date source there is a single cue, started at the first frame.
    const bool starts = index == 0 || (dateSource != MetaSourceNone && m_time.date.second != m_lastRecordSecond);
    return !starts || WriteSubtitleCue(index, false, false);
}

// withRecord needs m_rowRecord and m_cur to be set, as for a CSV row; without it only frame count,
// date and time are filled.
bool CAVCMetaExporter::WriteSubtitleCue(int64_t index, bool withRecord, bool final)
{
    const int64_t ms = FrameMs(index);
    if (final) return BufferText(m_cues.End(ms));
    SubtitleItems items;
    items.progress = ProgressText(index);
    items.date = DateText();
    items.time = TimeText();
    QString lines;
    if (withRecord) {
        const MdpmTagTable& t = *m_rowRecord;
        const AVCExportValues& v = m_cur;
        items.timecode = TimecodeText();
        items.userBits = FormatAVCUserBits(t);
        items.shutter = ShutterText();
        items.iris = AVCExportIrisText(v.iris, true);
        items.gain = v.gain < 15 ? QString::asprintf("%ddB", -3 + 3 * v.gain) : QString();
        items.exposure = FormatAVCExposureMode(t);
        items.whiteBalance = FormatAVCWhiteBalance(t);
        items.focus = FormatAVCFocusDistance(t);
        items.focusMode = FormatAVCFocusMode(t);
        items.stabiliser = v.stabiliser == 1 ? QStringLiteral("~ON") : v.stabiliser == 0 ? QStringLiteral("~OFF") : QString();
        items.latitude = PositionText(true, true);
        items.longitude = PositionText(false, true);
        items.altitude = AltitudeText(true);
        items.speed = SpeedText(true);
        items.track = TrackText(true);
        lines = SubtitleCueText(subtitleLayout, items, gpsDecimal);
    } else {
        lines = SubtitleBaseDateCueText(subtitleLayout, items);
    }
    return BufferText(m_cues.Begin(ms, lines));
}

// ---- GPX -------------------------------------------------------------------------------------------

void CAVCMetaExporter::DecodeTrackPoint(const MdpmTagTable& record)
{
    m_cur = DecodeAVCExportValues(record);
    AVCRecDate rec;
    // Only a missing GPS date is made up from the recording date; one from the receiver is kept as
    // it is.
    if (m_cur.gpsYear != -1 || !StreamDate(record, rec)) return;
    CivilTime c;
    c.year = rec.year;
    c.month = rec.month;
    c.day = rec.day;
    if (m_cur.gpsHour != -1 && m_timeZone != 0x7FFFFFFF) {
        // The recording date is the camera's local date; the GPS time is UTC.
        const double local = (double(m_cur.gpsHour) * 60 + std::max(0, m_cur.gpsMinute)) * 60 +
                             std::max(0.0f, m_cur.gpsSecond) + double(m_timeZone) * 60;
        // Local time is worked out from the UTC time to see whether the two dates differ. At 02:00
        // UTC in a zone of -300 minutes it is 7200 - 18000 = -10800, so the camera still shows the
        // day before and the UTC date is one later.
        if (local < 0) c.day += 1;
        else if (local >= 86400) c.day -= 1;
    }
    // The step may leave the month, as with 32 July, which this turns into 1 August.
    NormaliseCivilTime(c);
    m_cur.gpsYear = int32_t(c.year);
    m_cur.gpsMonth = int32_t(c.month);
    m_cur.gpsDay = int32_t(c.day);
}

// Returns true only if a point was written. failed is set only when writing text fails, so a
// skipped point can be told from an error.
bool CAVCMetaExporter::WriteGpxPoint(bool& failed)
{
    const AVCExportValues &v = m_cur, &p = m_prev;
    // Repeated fixes are left out, as several pictures can carry the same one. Seconds are
    // compared as whole numbers because the time is written without fractions.
    if (v.gpsYear == p.gpsYear && v.gpsMonth == p.gpsMonth && v.gpsDay == p.gpsDay && v.gpsHour == p.gpsHour &&
        v.gpsMinute == p.gpsMinute && int(v.gpsSecond) == int(p.gpsSecond) && v.latDeg == p.latDeg &&
        v.latMin == p.latMin && v.latSec == p.latSec && v.lonDeg == p.lonDeg && v.lonMin == p.lonMin &&
        v.lonSec == p.lonSec && v.altitude == p.altitude)
        return false;
    if (v.latRef == ' ' || v.lonRef == ' ') {
        // Losing the position closes the segment, so the track is not drawn straight across the
        // gap; the next valid point opens another.
        if (m_segmentOpen) {
            m_segmentOpen = false;
            failed = !BufferText(QStringLiteral("    </trkseg>\r\n"));
        }
        return false;
    }
    QString point;
    if (!m_segmentOpen) {
        point += QStringLiteral("    <trkseg>\r\n");
        ++m_segments;
        m_segmentOpen = true;
    }
    point += QString::asprintf("      <trkpt lat=\"%.6f\" lon=\"%.6f\">\r\n", v.latDecimal, v.lonDecimal);
    if (v.altitude > -1000000) point += QString::asprintf("        <ele>%.2f</ele>\r\n", double(v.altitude));
    // The time is written only if every part of it is known; a point without it still keeps its
    // place.
    if (v.gpsYear != -1 && v.gpsMonth != -1 && v.gpsDay != -1 && v.gpsHour != -1 && v.gpsMinute != -1 &&
        v.gpsSecond > -1) {
        CivilTime c{v.gpsYear, v.gpsMonth, v.gpsDay, v.gpsHour, v.gpsMinute, int64_t(v.gpsSecond)};
        // The user's shift moves the GPS time as well, and normalising carries it over into the
        // date.
        if (m_shiftOn) AddOffsets(c, m_shift.data());
        NormaliseCivilTime(c);
        point += QString::asprintf("        <time>%d-%02d-%02dT%02d:%02d:%02dZ</time>\r\n", int(c.year), int(c.month),
                                   int(c.day), int(c.hour), int(c.minute), int(c.second));
    }
    if (v.trackRef == 'T') point += QString::asprintf("        <course>%.1f</course>\r\n", double(v.track));
    // GPX speed is in metres per second: 36 km/h gives 10.00. Speeds in other units are left out,
    // as are courses not referred to true north.
    if (v.speedRef == 'K') point += QString::asprintf("        <speed>%.2f</speed>\r\n", double(v.speed) * 1000 / 3600);
    point += QStringLiteral("      </trkpt>\r\n");
    failed = !BufferText(point);
    if (!failed) ++m_pointsWritten;
    return !failed;
}
