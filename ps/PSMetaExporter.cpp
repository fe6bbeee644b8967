#include "ps/PSMetaExporter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/FileAccess.h"
#include "foundation/LastError.h"
#include "foundation/TimeShift.h"
#include "ps/PSDemuxCore.h"
#include "foundation/FileReadAhead.h"

using namespace ps;

namespace {

// The run reads 1024 packs at a time, a few chunks at once ahead of the walk.
constexpr size_t kRunReadSize = 1024 * kPackSize;
constexpr size_t kSequenceInPack = 120;
constexpr size_t kProbeSequenceSearch = 48;
constexpr qsizetype kOutChunk = 64 * 1024;
constexpr int64_t kUnixFromFileTime = 11644473600LL;

bool PackStart(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA; }

// Byte ranges of the record values a change of which makes an "at any change" row.
struct Range {
    uint8_t at, size;
};
constexpr Range kIris[] = {{8, 2}};
constexpr Range kShutter[] = {{10, 4}};
constexpr Range kExposure[] = {{14, 1}};
constexpr Range kGain[] = {{15, 1}};
constexpr Range kWhiteBalance[] = {{24, 1}};
constexpr Range kFocus[] = {{26, 1}, {28, 8}};
constexpr Range kPosition[] = {{92, 1}, {96, 1}, {98, 12}, {110, 1}, {112, 12}, {124, 5},
                               {149, 1}, {151, 4}, {155, 1}, {157, 4}};

template <size_t N>
bool Differs(const uint8_t* a, const uint8_t* b, const Range (&ranges)[N])
{
    for (const Range& r : ranges)
        if (std::memcmp(a + r.at, b + r.at, r.size) != 0) return true;
    return false;
}


} // namespace

// The run looks at little of each pack: taken from the bytes by the thread that read them, while they
// are in its processor's cache, so that the run never reaches into the chunk (which is gone by then).
struct CPSMetaExporter::PackNote {
    enum Kind : uint8_t { kVideo, kRecord, kNotPack };
    uint32_t pack = 0;            // in the chunk
    uint32_t record = 0;          // a record's place in the chunk's records
    uint16_t size = 0;            // the payload's size
    Kind kind = kVideo;
    // Where this pack's video starts a sequence and an open GOP: B pictures leading a file that starts
    // here have their references before it.
    bool openGop = false;
    // A video payload's first and last bytes (its size of them when shorter): a picture start code
    // may straddle two video packets.
    std::array<uint8_t, kPictureStraddle> head{}, tail{};
};

// Where a video payload lies in its chunk, and the decoding time of a packet that carries one (its DTS,
// else its PTS).
struct CPSMetaExporter::VideoPack {
    uint32_t note = 0; // its PackNote
    uint32_t at = 0;   // the payload's offset in the chunk
    uint16_t size = 0;
    bool timed = false;
    int64_t decodeTime = 0, pts = 0;
};

namespace {

// A span of decoding time holds at most this many pictures for its packets to be passed over.
constexpr int kMostPicturesPassed = 64;

// The pictures decoded from one time to another: a whole number of frames to within a tick, else -1.
int PicturesIn(int64_t from, int64_t to, int num, int den)
{
    const int64_t span = (to - from) & kPtsMask;
    const int64_t frame = 90000 * int64_t(den); // ticks of num pictures
    const int64_t n = (span * num + frame / 2) / frame;
    if (n < 1 || n > kMostPicturesPassed || std::llabs(span * num - n * frame) > num) return -1;
    return int(n);
}

// The start codes of a video payload that begin a picture or the headers in front of one (sequence and
// GOP), in order, until f(offset, code) returns false. `head` (the next video payload's first bytes)
// completes a code that straddles. The four bytes after a picture start hold no other code, as the
// picture search has it.
template <class F> void ForEachUnitCode(std::span<const uint8_t> payload, std::span<const uint8_t> head, F f)
{
    const size_t n = payload.size();
    const uint8_t* d = payload.data();
    auto at = [&](size_t i) -> int {
        if (i < n) return d[i];
        return i - n < head.size() ? head[i - n] : -1;
    };
    size_t from = 0;
    // False once f asks for no more.
    auto take = [&](size_t i) {
        const int code = at(i + 3);
        if (code == 0x00) {
            from = i + 4;
            return f(i, 0x00);
        }
        return code == 0xB3 || code == 0xB8 ? f(i, code) : true;
    };
    size_t prefixes[32];
    for (size_t scan = 0;;) {
        const size_t count = FindStartPrefixes(d, scan, n, prefixes, std::size(prefixes));
        for (size_t k = 0; k < count; ++k)
            if (prefixes[k] >= from && !take(prefixes[k])) return;
        if (count < std::size(prefixes)) break;
        scan = prefixes[count - 1] + 3;
    }
    for (size_t i = std::max(from, n >= 2 ? n - 2 : 0); i < n; ++i)
        if (d[i] == 0 && at(i + 1) == 0 && at(i + 2) == 1 && i >= from && !take(i)) return;
}

} // namespace

void CPSMetaExporter::NoteChunk(std::span<const uint8_t> chunk, bool video, FrameRate rate, ChunkNotes& out)
{
    std::vector<PackNote>& notes = out.packs;
    notes.clear();
    out.starts.clear();
    out.records.clear();
    out.video.clear();
    for (size_t at = 0; at + kPackSize <= chunk.size(); at += kPackSize) {
        const auto pack = chunk.subspan(at, kPackSize);
        PackNote note;
        note.pack = uint32_t(at / kPackSize);
        if (!PackStart(pack.data())) {
            note.kind = PackNote::kNotPack;
            notes.push_back(note);
            break;
        }
        PesPacket p;
        if (FirstPacket(pack, p) != PacketStatus::Ok) continue;
        const auto payload = pack.subspan(p.payload, p.PayloadSize());
        note.size = uint16_t(payload.size());
        if (p.streamId == kStreamPrivate1 && IsAriPayload(payload)) {
            note.kind = PackNote::kRecord;
            note.record = uint32_t(out.records.size());
            const auto record = AriRecordOf(payload);
            std::copy(record.begin(), record.end(), out.records.emplace_back().begin());
            notes.push_back(note);
        } else if (p.streamId == kStreamVideo && video) {
            const size_t edge = std::min(payload.size(), kPictureStraddle);
            std::copy_n(payload.begin(), edge, note.head.begin());
            std::copy_n(payload.end() - long(edge), edge, note.tail.begin());
            // A sequence header near the pack's start, then its GOP header's closed_gop flag.
            if (p.hasPts && p.payload < kSequenceInPack) {
                const size_t reach = std::min(payload.size(), kSequenceInPack - p.payload + 3);
                const size_t sequence = FindStartCode(payload.first(reach), 0xB3);
                if (sequence != npos) {
                    const size_t gop = FindStartCode(payload, 0xB8, sequence + 12);
                    note.openGop = gop != npos && gop + 8 <= payload.size() && (payload[gop + 7] & 0x40) == 0;
                }
            }
            out.video.push_back({uint32_t(notes.size()), uint32_t(at + p.payload), note.size, p.hasPts,
                                 p.hasDts ? p.dts : p.pts, p.pts});
            notes.push_back(note);
        }
    }
    if (video) NotePictures(chunk, rate, out);
}

void CPSMetaExporter::NotePictures(std::span<const uint8_t> chunk, FrameRate rate, ChunkNotes& out)
{
    // Like the HDV export, the pictures are found from the packets' time stamps: a packet with a time
    // stamp holds the start of the picture it dates, and the decoding times of two such packets say how
    // many pictures begin from the one to the other (one a frame). Each timed packet is searched until
    // that many pictures have begun (the headers in front of a picture begin it) and their types are
    // known; the packets after that, up to the next timed one, hold none and are passed over.
    // Everything else is searched: the packets before the chunk's first picture (where the headers in
    // front of a picture cannot be told yet) and after its last timed packet, a span whose times are no
    // whole number of frames (a break in the recording, pictures shown for three fields), a span that
    // holds more pictures than its times say, and every span once pictures of fields (two a frame), a
    // stream without frame pictures declared (MPEG-1) or a sequence of another frame rate is met. Where
    // a time stamp is not where its picture begins, or dates it otherwise than its place in the GOP's
    // display order does, the times are not trusted and the whole chunk is searched again.
    const std::vector<VideoPack>& v = out.video;
    const size_t m = v.size();
    auto payloadOf = [&](size_t j) { return chunk.subspan(v[j].at, v[j].size); };
    const int64_t frame = 90000 * int64_t(rate.den); // ticks of rate.num pictures
    for (bool searchAll : {false, true}) {
        out.starts.clear();
        bool known = false;     // a picture start was met: the headers in front of a picture are told from it
        bool preamble = false;  // a sequence or GOP header was met since the last picture start
        bool frames = false;    // pictures that declare a whole frame were met
        bool other = searchAll; // field pictures or another frame rate were met
        int want = -1;          // pictures that begin in the span (-1: not known, every packet is searched)
        int begun = 0;          // pictures begun in it so far
        bool typed = true;      // the last one's picture start was met
        bool untrusted = false; // a time stamp was not where its picture begins, or dated it otherwise
        // The timed packet's picture, to be dated against the GOP's display order: its time stamp waits
        // for the picture to begin, then for its start code.
        enum { kNone, kUnit, kPicture } dating = kNone;
        int64_t stamp = 0;
        bool anchored = false; // a dated picture of this GOP: its temporal reference and time stamp
        int anchorOrder = 0;
        int64_t anchorPts = 0;
        // Until the span's pictures have all begun and the last one's type is known (more than the times
        // say: the rest is searched).
        auto more = [&] { return !(want > 0 && begun == want && typed); };
        for (size_t j = 0, nextTimed = 0; j < m && !untrusted; ++j) {
            const bool checked = v[j].timed && known && !other;
            if (v[j].timed) {
                for (nextTimed = j + 1; nextTimed < m && !v[nextTimed].timed;) ++nextTimed;
                want = nextTimed < m && known && frames && !other
                           ? PicturesIn(v[j].decodeTime, v[nextTimed].decodeTime, rate.num, rate.den)
                           : -1;
                begun = 0;
                dating = known ? kUnit : kNone;
                stamp = v[j].pts;
            }
            if (!more()) continue;
            const auto payload = payloadOf(j);
            const auto head = j + 1 < m ? payloadOf(j + 1).first(std::min<size_t>(v[j + 1].size, kPictureStraddle))
                                        : std::span<const uint8_t>();
            const uint32_t index = out.packs[v[j].note].pack << 3;
            ForEachUnitCode(payload, head, [&](size_t i, int code) {
                if (code != 0x00) {
                    // A sequence header of another frame rate: the times count other frames.
                    if (code == 0xB3 && (i + 7 >= payload.size() || (payload[i + 7] & 0x0F) != rate.code))
                        other = true, want = -1;
                    // The temporal references start again after a GOP header.
                    if (code == 0xB8) anchored = false;
                    if (!preamble) {
                        ++begun, typed = false;
                        if (dating == kUnit) dating = kPicture;
                    }
                    preamble = true;
                    return true;
                }
                if (!preamble) {
                    ++begun;
                    if (dating == kUnit) dating = kPicture;
                }
                preamble = false;
                typed = known = true;
                // Pictures whose six bytes lie in the payload; the run completes the others from the next one.
                if (i + 5 >= payload.size()) {
                    if (dating == kPicture) dating = kNone, want = -1;
                    return true;
                }
                out.starts.push_back(index | uint32_t((payload[i + 5] >> 3) & 7));
                // The picture coding extension's picture structure: 3 for a frame.
                const size_t e = FindStartCode(payload.first(std::min(payload.size(), i + 24)), 0xB5, i + 8);
                if (e != npos && e + 6 < payload.size() && (payload[e + 4] >> 4) == 8) {
                    if ((payload[e + 6] & 3) == 3) frames = true;
                    else other = true, want = -1;
                }
                if (dating != kPicture || other) return more();
                dating = kNone;
                const int order = (payload[i + 4] << 2) | (payload[i + 5] >> 6);
                if (!anchored) {
                    anchored = true, anchorOrder = order, anchorPts = stamp;
                    return more();
                }
                // Frames from the GOP's dated picture in display order (temporal references count modulo
                // 1024), against the time between them.
                const int apart = ((order - anchorOrder + 512) & 1023) - 512;
                int64_t ticks = (stamp - anchorPts) & kPtsMask;
                if (ticks >= kPtsWrap / 2) ticks -= kPtsWrap;
                if (std::llabs(ticks * rate.num - apart * frame) > rate.num) untrusted = true;
                return more() && !untrusted;
            });
            if (checked && begun == 0) untrusted = true;
        }
        if (!untrusted) return;
    }
}

FrameRateCode PSExportRateCode(int64_t d)
{
    if (d == 417083 || d == 417084 || d == 416666 || d == 416667) return 1;
    if (d >= 399999 && d <= 400001) return 2;
    if (d == 333666 || d == 333667) return 4;
    if (d == 333333 || d == 333334) return 3;
    if (d == 208333 || d == 208334) return 5;
    if (d >= 199999 && d <= 200001) return 6;
    if (d >= 166832 && d <= 166834) return 8;
    if (d == 166666 || d == 166667) return 7;
    return 4;
}

PSGpsPoint DecodePSGps(const uint8_t* r, const std::optional<int>& zoneMinutes)
{
    PSGpsPoint g;
    if (!r || !HasGpsBlock(r)) return g;
    auto decimal = [](const Coordinate& c, char negative) {
        const double v = double(c.degrees) + double(c.minutes) / 60.0 + c.seconds / 3600.0;
        return c.letter == negative ? -v : v;
    };
    if ((g.hasLatitude = ReadCoordinate(r, 96, 98, g.lat))) g.latitude = decimal(g.lat, 'S');
    if ((g.hasLongitude = ReadCoordinate(r, 110, 112, g.lon))) g.longitude = decimal(g.lon, 'W');
    if (RationalPresent(r + 125)) g.altitude = RationalReal(r + 125) * (r[124] != 0 ? -1 : 1);
    if (r[149] != 0xFF && RationalPresent(r + 151)) {
        g.speedUnit = char(r[149]);
        g.speed = RationalReal(r + 151);
    }
    if (r[155] != 0xFF && RationalPresent(r + 157)) {
        g.directionRef = char(r[155]);
        g.direction = RationalReal(r + 157);
    }
    if (RationalPresent(r + 129) && RationalPresent(r + 133) && RationalPresent(r + 137)) {
        g.hours = int(RationalWhole(r + 129));
        g.minutes = int(RationalWhole(r + 133));
        g.seconds = std::min(59.9, RationalReal(r + 137));
    }
    // "YYYY:MM:DD" and a zero byte, else the recording date.
    const uint8_t* t = r + 176;
    bool text = t[4] == ':' && t[7] == ':' && r[186] == 0;
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) text = text && t[i] >= '0' && t[i] <= '9';
    if (text) {
        g.year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
        g.month = (t[5] - '0') * 10 + (t[6] - '0');
        g.day = (t[8] - '0') * 10 + (t[9] - '0');
        g.hasDate = true;
        return g;
    }
    const RecordDate local = RecordDateOf(r);
    RecordDate date = local;
    if (g.hours >= 0 && zoneMinutes) {
        const double s = g.hours * 3600 + g.minutes * 60 + g.seconds + *zoneMinutes * 60;
        const int32_t days[6] = {0, 0, s < 0 ? 1 : s >= 86400 ? -1 : 0, 0, 0, 0};
        if (days[2] != 0) date = ShiftDate(RecordDate{local.year, local.month, local.day, 12, 0, 0, 0}, days);
    }
    g.year = date.year;
    g.month = date.month;
    g.day = date.day;
    g.hasDate = true;
    return g;
}

CPSMetaExporter::~CPSMetaExporter() { Halt(); }

void CPSMetaExporter::SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours,
                                   int32_t minutes, int32_t seconds)
{
    m_shiftOn = KeepTimeShift(m_shift, on, years, months, days, hours, minutes, seconds);
}

bool CPSMetaExporter::Open(const QString& path)
{
    m_path = path;
    UniqueFileHandle file(OpenFileForRead(path));
    if (!file) return Fail(kStageOpen, GetLastError());
    const LONGLONG size = SeekFile(FILE_END, file.get(), 0);
    if (size < 0) return Fail(kStageRead, GetLastError());
    if (size < int64_t(kBlockSize)) return Fail(kStageFormat);
    m_fileSize = size;
    std::vector<uint8_t> block;
    try {
        block.resize(kBlockSize);
    } catch (const std::bad_alloc&) {
        return Fail(kStageMemory);
    }
    CPSFileBytes bytes(file.get(), size);
    // The first timed sequence header may lie past the first block (a file cut inside a GOP): the probe
    // looks as far as the player does, through the whole file.
    for (int64_t pos = 0;; pos += int64_t(kBlockSize)) {
        const int64_t got = bytes.ReadAt(pos, block.data(), block.size());
        if (got < 0) return Fail(kStageRead, GetLastError());
        if (pos == 0 && got < kSmallestRead) return Fail(kStageFormat);
        const ProbeResult r = Probe(std::span<const uint8_t>(block.data(), size_t(got)));
        if (r == ProbeResult::Found) break;
        if (r == ProbeResult::NotProgramStream || got < int64_t(kBlockSize)) return Fail(kStageFormat);
    }
    int kind = dateSource;
    if (!ResolveDateSource(kind, m_hasRecords, path, m_dates)) kind = MetaSourceNone;
    dateSource = kind;
    const int64_t d = (int64_t(m_rateDen) * 10000000 + m_rateNum / 2) / m_rateNum;
    m_rateCode = PSExportRateCode(d);
    m_totalPacks = size / int64_t(kPackSize);
    m_file = std::move(file);
    return true;
}

CPSMetaExporter::ProbeResult CPSMetaExporter::Probe(std::span<const uint8_t> block)
{
    for (size_t at = 0; at + kPackSize <= block.size(); at += kPackSize) {
        const auto pack = block.subspan(at, kPackSize);
        if (!PackStart(pack.data())) return ProbeResult::NotProgramStream;
        PesPacket p;
        if (FirstPacket(pack, p) != PacketStatus::Ok) continue;
        const auto payload = pack.subspan(p.payload, p.PayloadSize());
        if (p.streamId == kStreamPrivate1 && IsAriPayload(payload) && !m_hasRecords) {
            m_hasRecords = true;
            const auto record = AriRecordOf(payload);
            m_firstRecord.emplace();
            std::copy(record.begin(), record.end(), m_firstRecord->begin());
        }
        if (p.streamId != kStreamVideo || !p.hasPts) continue;
        const size_t sequence = FindStartCode(payload.first(std::min(payload.size(), kProbeSequenceSearch + 3)), 0xB3);
        if (sequence == npos || sequence >= kProbeSequenceSearch || sequence + 8 > payload.size()) continue;
        int num = 30000, den = 1001;
        int64_t duration = 0;
        m_rateCodeMpeg = payload[sequence + 7] & 0x0F;
        if (!FrameRateOfCode(m_rateCodeMpeg, num, den, duration)) num = 30000, den = 1001;
        m_rateNum = num;
        m_rateDen = den;
        return ProbeResult::Found;
    }
    return ProbeResult::NotYet;
}

// ---- the run --------------------------------------------------------------------------------------

bool CPSMetaExporter::Out(const QString& line)
{
    m_buffer += line.toUtf8();
    m_buffer += "\r\n";
    return m_buffer.size() < kOutChunk || FlushOut();
}

bool CPSMetaExporter::FlushOut()
{
    const bool ok = m_buffer.isEmpty() || WriteOutput(m_buffer.constData(), size_t(m_buffer.size()));
    m_buffer.clear();
    return ok;
}

int64_t CPSMetaExporter::FrameMs(int64_t frame) const { return frame * m_rateDen * 1000 / m_rateNum; }

size_t CPSMetaExporter::ProgressChars(int64_t frame, char* out) const
{
    constexpr size_t kSize = 32;
    int n = 0;
    if (frameNumbers) {
        n = std::snprintf(out, kSize, "%lld", static_cast<long long>(frame));
    } else {
        int32_t h = 0, m = 0, s = 0, f = 0;
        FramesToTimecode(m_rateCode, frame, h, m, s, f);
        const bool dropCode = m_rateCode == 4 || m_rateCode == 8;
        const char* format = dropCode && dropNotation == 1 ? "%02d;%02d;%02d;%02d"
                             : dropCode                  ? "%02d:%02d:%02d;%02d"
                                                         : "%02d:%02d:%02d:%02d";
        n = std::snprintf(out, kSize, format, h, m, s, f);
    }
    return n > 0 ? std::min(size_t(n), kSize - 1) : 0;
}

QString CPSMetaExporter::ProgressText(int64_t frame) const
{
    char text[32];
    return QString::fromLatin1(text, qsizetype(ProgressChars(frame, text)));
}

bool CPSMetaExporter::Run()
{
    m_rows = 0;
    m_pending = m_sinceAnchor = 0;
    m_haveRecord = m_recordSinceAnchor = m_counting = m_skipLeadingB = false;
    m_carried.fill(0xFF);
    m_havePrevious = m_segmentOpen = m_havePreviousPoint = false;
    m_points = 0;
    m_cues = CSubtitleCues();
    m_zone.reset();
    m_buffer.clear();
    m_csvTailValid = false;
    SetProgress(0);

    if (exportKind == kPSExportGpx) {
        for (const QString& line : GpxHeaderLines())
            if (!Out(line)) return false;
    } else if (exportKind <= kPSExportScenes && headerRow) {
        if (!Out((CameraCsvColumns() + GpsCsvColumns()).join(QLatin1Char(',')))) return false;
    }
    if (!ExportPacks()) return false;

    if (exportKind == kPSExportGpx) {
        if (m_segmentOpen && !Out(QStringLiteral("    </trkseg>"))) return false;
        if (!Out(QStringLiteral("  </trk>")) || !Out(QStringLiteral("</gpx>"))) return false;
    } else {
        if (!(dateSource == MetaSourceEmbedded ? FlushStreamRows() : FlushTimedRows())) return false;
        if (exportKind == kPSExportSubtitles) {
            const QString last = m_cues.End(FrameMs(m_rows));
            if (!last.isEmpty()) {
                m_buffer += last.toUtf8();
                if (m_buffer.size() >= kOutChunk && !FlushOut()) return false;
            }
        }
    }
    return FlushOut();
}

bool CPSMetaExporter::ExportPacks()
{
    if (!m_file) return Fail(kStageOpen, ERROR_FILE_NOT_FOUND);
    // The input as its own output would be destroyed by the rename.
    if (IsSameFile(m_path, OutputPath())) return Fail(kStageOpen, ERROR_ACCESS_DENIED);
    // The file is read a chunk at a time by other threads, which note what the run needs of each pack
    // (and look for the picture start codes where the video packets' time stamps say they are) while
    // the chunk's bytes are in their processor's cache. Kept per slot, the notes are taken here with the
    // chunk. Read, not mapped: the first touch of each mapped page costs more than copying it.
    const bool video = exportKind != kPSExportGpx;
    std::vector<ChunkNotes> notes(CFileReadAhead::kMostSlots);
    try {
        for (ChunkNotes& n : notes) {
            n.packs.reserve(kRunReadSize / kPackSize);
            n.video.reserve(kRunReadSize / kPackSize);
            n.records.reserve(16);
        }
    } catch (const std::bad_alloc&) {
        return Fail(kStageMemory);
    }
    CFileReadAhead reader(FileDescriptor(m_file.get()), CFileReadAhead::Split(0, m_fileSize, kRunReadSize),
                          [&notes, video, rate = FrameRate{m_rateNum, m_rateDen, m_rateCodeMpeg}](
                              size_t slot, const uint8_t* data, size_t bytes) {
                              NoteChunk(std::span<const uint8_t>(data, bytes), video, rate, notes[slot]);
                          });
    int64_t packs = 0;
    for (CFileReadAhead::Block chunk;;) {
        if (Cancelled()) return false;
        if (!reader.Next(chunk)) {
            if (chunk.error == 0) break;
            return chunk.error == ENOMEM ? Fail(kStageMemory) : Fail(kStageRead, Win32ErrorFromErrno(chunk.error));
        }
        const size_t got = chunk.bytes;
        // A chunk shorter than the file was when opened: the file became shorter while it was read.
        const int64_t whole =
            std::min<int64_t>(int64_t(kRunReadSize), m_fileSize - chunk.index * int64_t(kRunReadSize));
        if (int64_t(got) < whole) {
            SetProgress(packs);
            return Fail(kStageRead, ERROR_HANDLE_EOF);
        }
        const ChunkNotes& noted = notes[chunk.slot];
        m_chunkStarts = &noted.starts;
        m_startCursor = 0;
        for (const PackNote& note : noted.packs) {
            if (note.kind == PackNote::kNotPack) {
                SetProgress(packs + note.pack);
                return Fail(kStageFormat);
            }
            if (note.kind == PackNote::kRecord) {
                const auto& record = noted.records[note.record];
                if (exportKind == kPSExportGpx) {
                    if (!WriteGpxPoint(record.data())) return false;
                } else if (dateSource == MetaSourceEmbedded) {
                    if (!FlushStreamRows()) return false;
                    m_record = record;
                    m_haveRecord = true;
                    m_recordSinceAnchor = true;
                }
            } else {
                OnVideo(note);
                if (Stage() != kStageNone) return false;
            }
        }
        packs += int64_t(got / kPackSize);
        SetProgress(packs);
    }
    return true;
}

void CPSMetaExporter::OnVideo(const PackNote& note)
{
    const size_t size = note.size;
    const size_t edge = std::min(size, kPictureStraddle);
    // A start code begun in the previous video packet's last bytes counts here.
    std::array<uint8_t, 2 * kPictureStraddle> joint;
    joint.fill(0xFF);
    std::copy(m_carried.begin(), m_carried.end(), joint.begin());
    std::copy_n(note.head.begin(), edge, joint.begin() + kPictureStraddle);
    for (size_t i = 0; i < kPictureStraddle; ++i) {
        const uint8_t* s = joint.data() + i;
        if (s[0] == 0 && s[1] == 0 && s[2] == 1 && s[3] == 0 && size > i) OnPicture((s[5] >> 3) & 7, note);
    }
    // The starts wholly in this payload, found by the reading thread.
    const std::vector<uint32_t>& starts = *m_chunkStarts;
    while (m_startCursor < starts.size() && (starts[m_startCursor] >> 3) < note.pack) ++m_startCursor;
    for (; m_startCursor < starts.size() && (starts[m_startCursor] >> 3) == note.pack; ++m_startCursor)
        OnPicture(int(starts[m_startCursor] & 7), note);
    std::array<uint8_t, kPictureStraddle> next;
    const size_t keep = kPictureStraddle - edge;
    std::copy(m_carried.end() - long(keep), m_carried.end(), next.begin());
    std::copy_n(note.tail.begin(), edge, next.begin() + long(keep));
    m_carried = next;
}

void CPSMetaExporter::OnPicture(int type, const PackNote& note)
{
    if (!m_counting) {
        if (type != kPictureI) return;
        m_counting = true;
        // The first GOP, when open, leads with B pictures whose references came before the file.
        m_skipLeadingB = note.openGop;
    }
    if (type == kPictureB) {
        if (!m_skipLeadingB) ++m_pending;
        ++m_sinceAnchor;
        return;
    }
    if (type != kPictureI && type != kPictureP) return;
    m_skipLeadingB = m_skipLeadingB && type == kPictureI && m_pending == 0 && m_sinceAnchor == 0;
    if (!m_recordSinceAnchor && !(dateSource == MetaSourceEmbedded ? FlushStreamRows() : FlushTimedRows())) return;
    m_recordSinceAnchor = false;
    m_pending = 1;
    m_sinceAnchor = 1;
}

bool CPSMetaExporter::ShiftedDate(RecordDate& date, int64_t& fileTime) const
{
    if (m_shiftOn) date = ShiftDate(date, m_shift);
    return FileTimeFromDate(date, fileTime);
}

bool CPSMetaExporter::StartDateTime(RecordDate& out) const
{
    RecordDate date;
    if (dateSource == MetaSourceEmbedded) {
        if (!m_firstRecord) return false;
        date = RecordDateOf(m_firstRecord->data());
    } else if (dateSource != MetaSourceNone) {
        date = DateFromFileTime(m_dates.fileTime, dateSource == MetaSourceFileCreated ||
                                                      dateSource == MetaSourceFileModified);
    } else {
        return false;
    }
    int64_t ft = 0;
    if (!ShiftedDate(date, ft)) return false;
    out = date;
    return true;
}

bool CPSMetaExporter::FlushStreamRows()
{
    if (m_sinceAnchor < 1) return true;
    Row row;
    if (m_haveRecord) {
        row.hasRecord = true;
        row.record = m_record;
        RecordDate date = RecordDateOf(m_record.data());
        int64_t ft = 0;
        if (ShiftedDate(date, ft)) {
            row.hasDate = true;
            row.date = date;
            row.seconds = ft / 10000000 - kUnixFromFileTime;
        }
    }
    for (; m_pending > 0; --m_pending)
        if (!EmitRow(row)) return false;
    return true;
}

bool CPSMetaExporter::FlushTimedRows()
{
    for (; m_pending > 0; --m_pending) {
        Row row;
        if (dateSource != MetaSourceNone) {
            const int64_t ft = m_dates.fileTime + m_rows * m_rateDen * 10000000 / m_rateNum;
            const bool utc = dateSource == MetaSourceFileCreated || dateSource == MetaSourceFileModified;
            RecordDate date = DateFromFileTime(ft, utc);
            int64_t back = 0;
            if (ShiftedDate(date, back)) {
                row.hasDate = true;
                row.date = date;
                row.seconds = back / 10000000 - kUnixFromFileTime;
            }
        }
        if (!EmitRow(row)) return false;
    }
    return true;
}

bool CPSMetaExporter::EmitRow(const Row& row)
{
    const bool first = !m_havePrevious;
    const Row& prev = m_previous;
    const bool discontinuity = !first && (row.hasDate != prev.hasDate ||
                                          (row.hasDate && (row.seconds < prev.seconds || row.seconds > prev.seconds + 1)));
    bool write = true;
    const bool embedded = dateSource == MetaSourceEmbedded;
    if (exportKind == kPSExportChanges || exportKind == kPSExportScenes) {
        if (!embedded) {
            write = first;
        } else if (!first) {
            const uint8_t* a = row.record.data();
            const uint8_t* b = prev.record.data();
            const bool records = row.hasRecord && prev.hasRecord;
            auto changed = [&](const auto& ranges) {
                return row.hasRecord != prev.hasRecord || (records && Differs(a, b, ranges));
            };
            const bool stabiliser = row.hasRecord != prev.hasRecord || (records && ((a[27] ^ b[27]) & 1));
            if (exportKind == kPSExportChanges) {
                write = discontinuity || changed(kIris) || changed(kShutter) || changed(kGain) || changed(kExposure) ||
                        stabiliser || changed(kWhiteBalance) || changed(kFocus) || changed(kPosition);
            } else {
                write = ((sceneMask & 0x10) && discontinuity) || ((sceneMask & 0x40) && changed(kShutter)) ||
                        ((sceneMask & 0x80) && changed(kIris)) || ((sceneMask & 0x200) && changed(kGain)) ||
                        ((sceneMask & 0x400) && changed(kExposure)) || ((sceneMask & 0x100) && stabiliser) ||
                        ((sceneMask & 0x1000) && changed(kWhiteBalance)) || ((sceneMask & 0x4000) && changed(kFocus));
            }
        }
    }
    bool ok = true;
    if (exportKind == kPSExportSubtitles) {
        bool starts = first;
        if (!first && embedded) starts = row.hasDate != prev.hasDate || row.seconds != prev.seconds;
        else if (!first && dateSource != MetaSourceNone) starts = row.hasDate != prev.hasDate || row.seconds != prev.seconds;
        ok = WriteSubtitleStep(row, starts);
    } else if (write) {
        ok = WriteCsv(row);
    }
    m_previous = row;
    m_havePrevious = true;
    ++m_rows;
    return ok;
}

bool CPSMetaExporter::WriteCsv(const Row& row)
{
    const Row& kept = m_csvTailRow;
    const bool same = m_csvTailValid && row.hasRecord == kept.hasRecord && row.hasDate == kept.hasDate &&
                      (!row.hasRecord || row.record == kept.record) && (!row.hasDate || row.date == kept.date);
    if (!same) {
        QStringList f;
        f.reserve(21);
        f << QString() << QString() << QString(); // the progress column's place stays empty here
        f << FormatDateText(row.hasDate ? &row.date : nullptr, dateFormat, TextUse::Csv)
          << FormatTimeText(row.hasDate ? &row.date : nullptr, TextUse::Csv);
        const uint8_t* r = row.hasRecord ? row.record.data() : nullptr;
        if (dateSource == MetaSourceEmbedded && r) {
            QString altUnit, speedUnit, directionRef;
            const QString altitude = FormatAltitude(r, TextUse::Csv, gpsImperial, &altUnit);
            const QString speed = FormatSpeed(r, TextUse::Csv, gpsImperial, &speedUnit);
            const QString direction = FormatDirection(r, TextUse::Csv, &directionRef);
            f << FormatShutter(r, TextUse::Csv) << FormatIris(r, TextUse::Csv) << FormatStabiliser(r, TextUse::Csv)
              << FormatGain(r, TextUse::Csv) << FormatExposureMode(r, TextUse::Csv)
              << FormatWhiteBalance(r, TextUse::Csv) << FormatFocusDistance(r, TextUse::Csv)
              << FormatFocusMode(r, TextUse::Csv) << FormatLatitude(r, TextUse::Csv, gpsDecimal)
              << FormatLongitude(r, TextUse::Csv, gpsDecimal) << altitude << altUnit << speed << speedUnit
              << direction << directionRef;
        } else if (dateSource == MetaSourceTHM) {
            const ThmValues& t = m_dates.thm;
            f << FormatThmShutter(t, TextUse::Csv) << FormatThmIris(t, TextUse::Csv) << QString()
              << FormatThmGain(t, TextUse::Csv) << FormatThmExposure(t, TextUse::Csv)
              << FormatThmWhiteBalance(t, TextUse::Csv) << FormatThmFocusDistance(t, TextUse::Csv) << QString();
            for (int i = 0; i < 8; ++i) f << QString();
        } else {
            for (int i = 0; i < 16; ++i) f << QString();
        }
        // The row is the progress column followed by these.
        m_csvTail = CsvRow(f).toUtf8();
        m_csvTailRow = row;
        m_csvTailValid = true;
    }
    char progress[32];
    m_buffer.append(progress, qsizetype(ProgressChars(m_rows, progress)));
    m_buffer += m_csvTail;
    return m_buffer.size() < kOutChunk || FlushOut();
}

bool CPSMetaExporter::WriteSubtitleStep(const Row& row, bool startsEntry)
{
    if (!startsEntry) return true;
    SubtitleItems items;
    items.progress = ProgressText(m_rows);
    items.date = FormatDateText(row.hasDate ? &row.date : nullptr, dateFormat, TextUse::Subtitle);
    items.time = FormatTimeText(row.hasDate ? &row.date : nullptr, TextUse::Subtitle);
    QString lines;
    const uint8_t* r = row.hasRecord ? row.record.data() : nullptr;
    if (dateSource == MetaSourceEmbedded) {
        if (r) {
            items.shutter = FormatShutter(r, TextUse::Subtitle);
            items.iris = FormatIris(r, TextUse::Subtitle);
            items.gain = FormatGain(r, TextUse::Subtitle);
            items.exposure = FormatExposureMode(r, TextUse::Subtitle);
            items.whiteBalance = FormatWhiteBalance(r, TextUse::Subtitle);
            items.focus = FormatFocusDistance(r, TextUse::Subtitle);
            items.focusMode = FormatFocusMode(r, TextUse::Subtitle);
            items.stabiliser = FormatStabiliser(r, TextUse::Subtitle);
            items.latitude = FormatLatitude(r, TextUse::Subtitle, gpsDecimal);
            items.longitude = FormatLongitude(r, TextUse::Subtitle, gpsDecimal);
            items.altitude = FormatAltitude(r, TextUse::Subtitle, gpsImperial);
            items.speed = FormatSpeed(r, TextUse::Subtitle, gpsImperial);
            items.track = FormatDirection(r, TextUse::Subtitle);
        }
        lines = SubtitleCueText(subtitleStyle, items, gpsDecimal);
    } else if (dateSource == MetaSourceTHM && subtitleStyle == 0) {
        const ThmValues& t = m_dates.thm;
        items.shutter = FormatThmShutter(t, TextUse::Subtitle);
        items.iris = FormatThmIris(t, TextUse::Subtitle);
        items.gain = FormatThmGain(t, TextUse::Subtitle);
        items.exposure = FormatThmExposure(t, TextUse::Subtitle);
        items.whiteBalance = FormatThmWhiteBalance(t, TextUse::Subtitle);
        items.focus = FormatThmFocusDistance(t, TextUse::Subtitle);
        lines = SubtitleCueText(0, items, gpsDecimal);
    } else {
        lines = SubtitleBaseDateCueText(subtitleStyle, items);
    }
    m_buffer += m_cues.Begin(FrameMs(m_rows), lines).toUtf8();
    return m_buffer.size() < kOutChunk || FlushOut();
}

bool CPSMetaExporter::WriteGpxPoint(const uint8_t* record)
{
    int zone = 0;
    if (!m_zone && RecordZoneOf(record, zone)) m_zone = zone;
    const PSGpsPoint g = DecodePSGps(record, m_zone);
    const PSGpsPoint& p = m_previousPoint;
    auto sameCoordinate = [](const ps::Coordinate& a, const ps::Coordinate& b) {
        return a.degrees == b.degrees && a.minutes == b.minutes && a.seconds == b.seconds;
    };
    const bool same = m_havePreviousPoint && g.year == p.year && g.month == p.month && g.day == p.day &&
                      g.hours == p.hours && g.minutes == p.minutes && std::floor(g.seconds) == std::floor(p.seconds) &&
                      sameCoordinate(g.lat, p.lat) && sameCoordinate(g.lon, p.lon) && g.altitude == p.altitude;
    m_previousPoint = g;
    m_havePreviousPoint = true;
    if (same) return true;
    if (!g.hasLatitude || !g.hasLongitude) {
        if (!m_segmentOpen) return true;
        m_segmentOpen = false;
        return Out(QStringLiteral("    </trkseg>"));
    }
    if (!m_segmentOpen) {
        if (!Out(QStringLiteral("    <trkseg>"))) return false;
        m_segmentOpen = true;
    }
    if (!Out(QString::asprintf("      <trkpt lat=\"%.6f\" lon=\"%.6f\">", g.latitude, g.longitude))) return false;
    if (g.altitude > -1000000 && !Out(QString::asprintf("        <ele>%.2f</ele>", g.altitude))) return false;
    if (g.hasDate && g.hours >= 0 && g.seconds > -1) {
        // UTC stays UTC: the shift moves the civil fields.
        RecordDate t{g.year, g.month, g.day, g.hours, g.minutes, int(std::floor(g.seconds)), 0};
        if (m_shiftOn) t = ShiftDate(t, m_shift);
        if (!Out(QString::asprintf("        <time>%d-%02d-%02dT%02d:%02d:%02dZ</time>", t.year, t.month, t.day, t.hour,
                                   t.minute, t.second)))
            return false;
    }
    if (g.directionRef == 'T' && !Out(QString::asprintf("        <course>%.1f</course>", g.direction))) return false;
    if (g.speedUnit == 'K' && !Out(QString::asprintf("        <speed>%.2f</speed>", g.speed * 1000.0 / 3600.0)))
        return false;
    if (!Out(QStringLiteral("      </trkpt>"))) return false;
    ++m_points;
    return true;
}
