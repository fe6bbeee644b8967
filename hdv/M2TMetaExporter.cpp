/*
 * Turns an HDV transport stream into CSV rows or subtitle cues, one picture at a time, without
 * decoding any video. Run() drives it: Scan() has the read-ahead pick the wanted packets out of
 * each chunk, then feeds them in file order to OnPicture() and OnAux(), which collect picture
 * times and metadata records in two containers sorted by unwrapped time. Flush() pairs the two
 * once decoding has moved far enough on, and EmitRow() sends each pair to EmitCsv() or EmitCue().
 * The two derived classes differ in how an auxiliary packet finds its pictures. The order of calls
 * matters throughout, since unwrapping, the clock correction and the row count all build on the
 * packets before.
 */
#include "hdv/M2TMetaExporter.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FileAccess.h"
#include "foundation/FileReadAhead.h"
#include "foundation/LastError.h"
#include "foundation/TimeShift.h"
#include "hdv/M2TAlphaGraph.h"
#include "hdv/M2TPushStream.h"
#include "hdv/M2TStream.h"
#include "platform/codecs/FfmpegUtil.h"

using namespace hdv;

namespace {

constexpr size_t kSlotsPerRead = 4096;
constexpr size_t kPiecePackets = 512; // whole packets, so no packet straddles two pieces
// Pictures are written once the decoding has gone this many frames past them: every packet that
// describes them has been read by then.
constexpr int kSettleFrames = 8;
constexpr size_t kMaxAnchors = 1024;
// Both limits bound maps that damaged files could otherwise grow without end. They trim opposite
// ends: the anchors lose their earliest entry, the waiting data its latest.
constexpr size_t kMaxWaiting = 64;

// The distance from b to a on the 33-bit clock, taken the short way round, so a wrap between the
// two doesn't matter. With a = 5 and b = 2^33 - 10 the result is 15; swapped, the masked
// difference is 2^33 - 15, which becomes -15.
int64_t Signed33(int64_t a, int64_t b)
{
    int64_t d = (a - b) & kTimeStampMask;
    if (d >= (int64_t(1) << 32)) d -= kTimeStampWrap;
    return d;
}


// What the export looks at in a chunk of the file: the video packets that start a PES packet and the
// auxiliary packets, in file order, picked out by the thread that read the chunk (the copy out of the
// page cache is most of the work, and it is shared out that way).
struct ChunkPackets {
    enum Kind : uint8_t { kPicture = 1, kAux = 2 };
    std::vector<uint8_t> kinds;
    std::vector<uint8_t> packets; // kTsPacketSize bytes each
    bool noMemory = false;

    // One piece of the chunk (whole packets), the first one emptying what the chunk before left.
    void Pick(const uint8_t* data, size_t bytes, bool first, uint32_t slot, uint32_t offset, uint16_t video,
              uint16_t aux)
    {
        // Clearing keeps the vectors' capacity, so later chunks in the same slot seldom need to
        // allocate.
        if (first) {
            kinds.clear();
            packets.clear();
            noMemory = false;
        }
        // After a failed allocation the rest of the chunk is skipped. The failure can fall between
        // the two insertions below and leave one kind more than there are packets, so Scan() must
        // test noMemory before it walks them.
        if (noMemory) return;
        try {
            const size_t whole = bytes / slot;
            for (size_t i = 0; i < whole; ++i) {
                // With 192-byte slots and a sync offset of 4, packet 2 starts at 2 * 192 + 4 =
                // 388. Scan() has checked that offset plus packet fit in a slot, so the copy below
                // stays inside the piece.
                const uint8_t* p = data + i * slot + offset;
                if (p[0] != 0x47) continue;
                const uint16_t pid = uint16_t(((p[1] & 0x1F) << 8) | p[2]);
                // Bit 0x40 marks a packet in which a PES packet starts. Video packets without it
                // hold no time stamps and are dropped here, which is the bulk of the file;
                // auxiliary packets are kept with or without it.
                const bool picture = pid == video && (p[1] & 0x40);
                if (!picture && pid != aux) continue;
                kinds.push_back(picture ? kPicture : kAux);
                packets.insert(packets.end(), p, p + kTsPacketSize);
            }
        } catch (const std::bad_alloc&) {
            noMemory = true;
        }
    }
};

} // namespace

CM2TExporterBase::CM2TExporterBase(bool is720) : m_is720(is720) {}

// The derived destructors call Halt() too: the thread calls OnVideoStart() and OnAux(), which use
// the derived classes' members, so it has to be stopped before those are destroyed. By the time
// this destructor runs they are gone.
CM2TExporterBase::~CM2TExporterBase() { Halt(); }

void CM2TExporterBase::SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours,
                                    int32_t minutes, int32_t seconds)
{
    m_timeShiftOn = KeepTimeShift(m_shift, on, years, months, days, hours, minutes, seconds);
}

// Picks the value nearest m_reference that matches v33 in its low 33 bits: with the reference at
// 2^33 + 100, a time stamp of 50 gives 2^33 + 50. The input is masked, so an already unwrapped
// time may be passed again, as Place() does through AddRecord(). The result depends on the
// reference, so times must be unwrapped while the decoding is near them.
int64_t CM2TExporterBase::Unwrap(int64_t v33) const
{
    if (m_reference < 0) return v33 & kTimeStampMask;
    return m_reference + Signed33(v33, m_reference & kTimeStampMask);
}

void CM2TExporterBase::AddRecord(int64_t pts33, const M2TMetaRecord& record)
{
    m_records.try_emplace(Unwrap(pts33), record);
}

bool CM2TExporterBase::Run()
{
    if (m_dateSource != 2) m_dateSource = ResolveFileDate(m_dateSource);
    if (m_format != kM2TExportSubtitles && m_header && !BufferText(CsvRow(CameraCsvColumns()))) return false;
    if (!Scan()) return false;
    // Scan() also returns true when cancelled, so this test is what keeps a cancelled export from
    // writing its remaining rows.
    if (Cancelled()) return true;
    // The last pictures are still within the settling distance and would get no row without this.
    if (!Flush(true)) return false;
    // m_rows now counts all the rows, so this is the end of the last picture: 300 rows at
    // 30000/1001 a second end at 10010 ms.
    if (m_format == kM2TExportSubtitles && !BufferText(m_cues.End(RowTime(m_rows, 1000)))) return false;
    return FlushText();
}

bool CM2TExporterBase::ReadStartDateTime(FrameDateTime& out)
{
    // Makes EmitRow() keep the first row's date instead of writing text, and Scan() stop after the
    // chunk that gave it.
    m_firstRowOnly = true;
    if (m_dateSource != 2) m_dateSource = ResolveFileDate(m_dateSource);
    // In a short file no picture may have settled by the end of the scan; the full flush then
    // produces the first row.
    if (!Scan() || (!m_firstRow && !Flush(true)) || !m_firstRow) return false;
    out = *m_firstRow;
    return out.dateValid && out.timeValid;
}

// From the exact frame rate: 59.94 pictures a second are 1501.5 ticks of 90 kHz each, and a whole tick
// would make long files' cues drift.
int64_t CM2TExporterBase::RowTime(int64_t rows, int64_t unitsPerSecond) const
{
    int64_t numerator = 1001, denominator = 30000;
    if (m_is720) CM2TAlphaGraph::FrameRatePair(m_mpegRateCode, &numerator, &denominator);
    else if (m_mpegRateCode == 3) numerator = 1, denominator = 25;
    // Computed from the row number each time, multiplying before dividing, so the rounding down
    // stays below one unit and doesn't add up. At 30000/1001, row 1 starts at 33 ms and row 1800
    // at 60060 ms.
    return rows * numerator * unitsPerSecond / denominator;
}

int32_t CM2TExporterBase::ResolveFileDate(int32_t source)
{
    if ((source == 7 || source == 8) && ReadFileTime(m_inputPath, source == 7, &m_fileDate)) return source;
    return 1;
}

// Returns true at the end of the file, after the first row if that is all that is wanted, and on
// cancellation; false means Fail() has recorded the stage and error.
bool CM2TExporterBase::Scan()
{
    const FileHandle h = OpenFileForRead(m_inputPath);
    if (!h) return Fail(kStageOpen, GetLastError());
    UniqueFileHandle hold(h);
    std::vector<uint8_t> first(kFirstReadBytes);
    const DWORD got = ReadFileBytes(first.data(), h, DWORD(first.size()));
    if (g_bFileReadError) return Fail(kStageRead, GetLastError());
    // A file shorter than the first read is refused as a format failure, since the framing is
    // detected from a full buffer.
    const auto framing = got == first.size() ? DetectPacketSize(first) : std::nullopt;
    if (!framing || framing->syncOffset + kTsPacketSize > framing->packetSize) return Fail(kStageFormat);
    const uint32_t slot = framing->packetSize, offset = framing->syncOffset;
    const uint16_t video = m_is720 ? kPids720.video : kPids1080.video;
    const uint16_t aux = m_is720 ? kPids720.aux : kPids1080.aux;

    const size_t chunkBytes = size_t(slot) * kSlotsPerRead;
    struct stat st {};
    if (::fstat(FileDescriptor(h), &st) != 0) return Fail(kStageRead, Win32ErrorFromErrno(errno));
    // One entry for each of the reader's slots, filled by the callback below. It must be declared
    // before the reader so that it is destroyed after it, because the callback holds a reference
    // to it.
    std::vector<ChunkPackets> picked(CFileReadAhead::kMostSlots);
    // Read in pieces small enough to stay in the processor's cache while the packets are picked out.
    CFileReadAhead reader(FileDescriptor(h), CFileReadAhead::Split(0, int64_t(st.st_size), chunkBytes),
                          size_t(slot) * kPiecePackets,
                          [&picked, slot, offset, video, aux](size_t k, const uint8_t* data, size_t bytes, bool first) {
                              picked[k].Pick(data, bytes, first, slot, offset, video, aux);
                          });
    int64_t packets = 0;
    for (CFileReadAhead::Block block;;) {
        if (Cancelled()) return true;
        if (!reader.Next(block)) {
            if (block.error == 0) break;
            if (block.error == ENOMEM) return Fail(kStageMemory, ENOMEM);
            return Fail(kStageRead, Win32ErrorFromErrno(block.error));
        }
        const ChunkPackets& chunk = picked[block.slot];
        if (chunk.noMemory) return Fail(kStageMemory, ENOMEM);
        if (block.bytes == 0) break;
        for (size_t i = 0; i < chunk.kinds.size(); ++i) {
            const uint8_t* p = chunk.packets.data() + i * kTsPacketSize;
            if (chunk.kinds[i] == ChunkPackets::kPicture) OnPicture(p);
            else if (m_started) OnAux(p);
        }
        // Rows are settled after each chunk, as a single reader reading a chunk at a time settles them.
        packets += int64_t(block.bytes / slot);
        SetProgress(packets);
        if (!Flush(false)) return false;
        if (m_firstRow || block.bytes < chunkBytes) break;
    }
    return true;
}

// Settles the clock from the first GOP start, then brings every picture's time stamps onto it,
// notes the picture for Flush() and hands it to the derived class. The derived class sees
// corrected 33-bit times, with a DTS only where the PES header had one.
void CM2TExporterBase::OnPicture(const uint8_t* p)
{
    const TsPacket packet{std::span<const uint8_t>(p, kTsPacketSize)};
    const auto payload = packet.Payload();
    const PesHeader pes = ReadPesHeader(payload);
    if (!pes.valid || !pes.hasPts) return;
    const auto gop = GopStartOffset(packet, m_is720 ? kPids720.video : kPids1080.video);
    if (!m_started) {
        // Pictures before the first GOP start cannot be shown.
        if (!gop) return;
        m_started = true;
        m_firstPts = pes.pts;
        if (const auto seq = ParseSequenceHeader(packet, *gop)) {
            m_mpegRateCode = seq->frameRateCode;
            if (m_is720) {
                // An unknown rate code gives 0 and leaves the default duration in force, so the
                // frame arithmetic below has a usable step.
                if (const int32_t d = FrameDuration720(seq->frameRateCode)) m_frameDuration = d;
            } else {
                // In 90 kHz ticks: 90000 / 25 = 3600, and 90000 * 1001 / 30000 = 3003.
                m_frameDuration = seq->frameRateCode == 3 ? 3600 : 3003;
            }
        }
        const size_t es = packet.PayloadOffset() + pes.esOffset;
        const auto bits = es < kTsPacketSize ? ReadGopTimeCode(packet.bytes.subspan(es)) : std::nullopt;
        // A GOP header beyond the first packet: the camera's closed first GOP.
        m_firstClosed = !bits || ((*bits >> 6) & 1);
    }
    // Recordings joined in one file (as `cat` joins them) go on one clock, as the jobs' push source puts
    // them: an anchor whose PTS lies more than four frames from the last anchor's starts a new recording,
    // which follows that anchor by three frames (room for the pictures shown before its first anchor).
    if (pes.hasDts) {
        // With the last anchor at 100000 and a duration of 3003, a PTS of 500000 is more than
        // 12012 away. The correction becomes 100000 + 9009 - 500000 = -390991, which puts the new
        // anchor at 109009. It stays in force for all later pictures and auxiliary times until the
        // next jump.
        if (m_lastAnchorPts >= 0 &&
            std::abs(Signed33(pes.pts + m_correction, m_lastAnchorPts)) > 4 * int64_t(m_frameDuration))
            m_correction = m_lastAnchorPts + 3 * int64_t(m_frameDuration) - pes.pts;
        m_lastAnchorPts = (pes.pts + m_correction) & kTimeStampMask;
    }
    const int64_t pts = (pes.pts + m_correction) & kTimeStampMask;
    const int64_t dts = (pes.dts + m_correction) & kTimeStampMask;
    // The leading pictures of an open first GOP have nothing to be predicted from: decoders drop them.
    if (!m_firstClosed && Signed33(pts, m_firstPts) < 0) return;
    // The reference follows decode times, not display times: an anchor is shown after pictures
    // that come later in the file, so its PTS would settle those too early. A picture without a
    // DTS is decoded when it is shown.
    const int64_t decode = Unwrap(pes.hasDts ? dts : pts);
    m_pictures.insert(Unwrap(pts));
    // Updated before OnVideoStart(), whose records are unwrapped against it, and moved forward
    // only, so a late time stamp can't unsettle rows already written.
    m_reference = std::max(m_reference, decode);
    OnVideoStart(p, pts, pes.hasDts ? std::optional<int64_t>(dts) : std::nullopt, gop.has_value());
}

// Writes a row for each settled picture in display order, or for all that remain when `all` is
// set. At 3003 ticks a frame the settling distance is 24024, so a reference of 124024 releases the
// pictures before 100000.
bool CM2TExporterBase::Flush(bool all)
{
    const int64_t settled = m_reference - int64_t(kSettleFrames) * m_frameDuration;
    while (!m_pictures.empty() && (all || *m_pictures.begin() < settled)) {
        const int64_t t = *m_pictures.begin();
        m_pictures.erase(m_pictures.begin());
        // The record nearest the picture within half a frame: the copies of fractional rates are a tick
        // off the pictures' own time stamps.
        const int64_t half = m_frameDuration / 2;
        // The first record at or after t - half is the earliest candidate. The one after it wins
        // only if it is strictly nearer, so of two records one tick either side of the picture the
        // earlier is taken.
        auto r = m_records.lower_bound(t - half);
        if (r != m_records.end() && r->first > t + half) r = m_records.end();
        if (r != m_records.end()) {
            auto next = std::next(r);
            if (next != m_records.end() && next->first <= t + half && next->first - t < t - r->first) r = next;
        }
        if (!EmitRow(r == m_records.end() ? nullptr : &r->second)) return false;
        // Done after EmitRow(), which reads the record in place. Everything up to the record used
        // goes with it, so no record serves two pictures; without a match, the records up to the
        // picture's time go.
        m_records.erase(m_records.begin(), r == m_records.end() ? m_records.upper_bound(t) : std::next(r));
    }
    // Records of pictures that never came.
    while (!m_records.empty() && m_records.begin()->first < settled &&
           (m_pictures.empty() || m_records.begin()->first < *m_pictures.begin()))
        m_records.erase(m_records.begin());
    return true;
}

BurnInTextSettings CM2TExporterBase::TextSettings() const
{
    BurnInTextSettings s;
    s.sourceKind = m_dateSource;
    s.dropNotation = m_dropNotation;
    s.dateFormat = m_dateFormat;
    s.frameNumber = m_progressAsFrameNumber;
    return s;
}

// Must run before EmitRow() counts the row, because a file date advances by the row's start time.
FrameDateTime CM2TExporterBase::DateOf(const M2TMetaRecord* r)
{
    if (m_dateSource == 7 || m_dateSource == 8) {
        // File times count units of 100 ns, hence 10000000 a second: row 30 at 30000/1001 adds
        // 10010000, or 1.001 s.
        m_date.FromFileTime(m_fileDate + RowTime(m_rows, 10000000));
    } else if (m_dateSource == 2) {
        auto slot = [](const uint8_t* s) -> Pack { return s[0] == 0xFF ? nullptr : s; };
        m_date.FromPacks(r ? slot(r->RecDate) : nullptr, r ? slot(r->RecTime) : nullptr, m_centuryThreshold);
    } else {
        m_date.dateValid = m_date.timeValid = false;
    }
    // The shift is applied to a copy; m_date stays unshifted for the next row, so shifts can't
    // pile up.
    FrameDateTime d = m_date;
    if (m_timeShiftOn && (d.dateValid || d.timeValid)) d.Shift(m_shift);
    return d;
}

bool CM2TExporterBase::EmitRow(const M2TMetaRecord* record)
{
    FramePacks packs;
    if (record) {
        packs = FramePacksOf(*record);
        m_lastRate = record->RateCode;
    } else {
        packs.rateCode = m_lastRate;
    }
    const FrameDateTime date = DateOf(record);
    if (m_firstRowOnly) {
        // Flush() goes on through the other settled pictures of the chunk, so later rows must not
        // replace the first.
        if (!m_firstRow) m_firstRow = date;
        ++m_rows;
        return true;
    }
    const bool ok = m_format == kM2TExportSubtitles ? EmitCue(record, packs, date) : EmitCsv(record, packs, date);
    ++m_rows;
    return ok;
}

namespace {

QString WithoutPrefix(QString text, QChar prefix)
{
    if (text.startsWith(prefix)) text.remove(0, 1);
    return text;
}

// Puts a date and time on one scale of seconds, so that differences hold across midnight and month
// ends.
int64_t CivilSeconds(const FrameDateTime& d)
{
    CivilTime c;
    c.year = d.value.date.year;
    c.month = d.value.date.month;
    c.day = d.value.date.day;
    c.hour = d.value.clock.hour;
    c.minute = d.value.clock.minute;
    c.second = d.value.clock.second;
    return NormaliseCivilTime(c);
}

} // namespace

// Builds the row's thirteen texts, decides whether the chosen format wants the row, and then
// remembers it for the next comparison whether or not it was written.
bool CM2TExporterBase::EmitCsv(const M2TMetaRecord* record, const FramePacks& packs, const FrameDateTime& date)
{
    const BurnInTextSettings s = TextSettings();
    const ::FrameRateCode rate = packs.rateCode;
    const QString progress = m_progressAsFrameNumber ? QString::number(m_rows)
                                                     : BurnInProgressText(m_rows, rate, s, true);
    const bool dated = date.dateValid && (m_dateSource == 2 || m_dateSource == 7 || m_dateSource == 8);
    const bool timed = date.timeValid && (m_dateSource == 2 || m_dateSource == 7 || m_dateSource == 8);
    // Texts of what repeats from row to row are made again only where it changed.
    RepeatedTexts& r = m_repeated;
    if (dated && !(r.date == date.value.date && r.dateFormat == m_dateFormat)) {
        r.dateText = DateText(date.value.date, m_dateFormat);
        r.date = date.value.date;
        r.dateFormat = m_dateFormat;
    }
    if (timed && r.time != date.value.clock) {
        r.timeText = TimeText(date.value.clock);
        r.time = date.value.clock;
    }
    const QString dateText = dated ? r.dateText : QString();
    const QString timeText = timed ? r.timeText : QString();
    if (m_dateSource != 2) {
        // Dated from the file: every picture, with its progress, date and time only.
        QStringList f(13);
        f[0] = progress;
        f[3] = dateText;
        f[4] = timeText;
        return BufferText(CsvRow(f));
    }
    // The user bits and camera texts read these three packs only.
    std::array<uint8_t, 18> textPacks{};
    for (auto [pack, at] : {std::pair{packs.userBits, 0}, std::pair{packs.camera1, 6}, std::pair{packs.camera2, 12}}) {
        // Each pack takes six bytes, a presence flag and its five data bytes. The flag tells a
        // missing pack from one filled with zeros.
        textPacks[size_t(at)] = pack != nullptr;
        if (pack) std::copy_n(pack, 5, textPacks.begin() + at + 1);
    }
    // The valid flag matters for a first row without packs: its key is all zeros, just like the
    // initial one, and would pass as already made.
    if (!r.valid || r.packs != textPacks) {
        RowTexts& k = r.packTexts;
        k.userBits = BurnInUserBitsText(packs, s);
        // Bare values, as every family's CSV has them: "2.0", "ON", "12" (the subtitles keep "f", "~", "dB").
        k.iris = WithoutPrefix(BurnInCameraText(kItemIris, packs, s), QLatin1Char('f'));
        k.stabiliser = WithoutPrefix(BurnInCameraText(kItemStabiliser, packs, s), QLatin1Char('~'));
        k.gain = BurnInCameraText(kItemGain, packs, s);
        if (k.gain.endsWith(QLatin1String("dB"))) k.gain.chop(2);
        k.exposure = BurnInCameraText(kItemExposure, packs, s);
        k.whiteBalance = BurnInCameraText(kItemWhiteBalance, packs, s);
        k.focus = BurnInCameraText(kItemFocusDistance, packs, s);
        k.focusMode = BurnInCameraText(kItemFocusMode, packs, s);
        r.packs = textPacks;
        r.valid = true;
    }
    // A copy, because the kept texts serve later rows while this one is moved into m_prev at the
    // end.
    RowTexts t = r.packTexts;
    t.progress = progress;
    t.timecode = BurnInTimecodeText(packs, s);
    t.date = dateText;
    t.time = timeText;
    t.shutter = BurnInShutterText(packs, s, m_shutter, ShutterUnit(record));

    // -1 stands for no time code, either because the pack is missing or because its first two data
    // bytes are 0xFF.
    int64_t tcFrames = -1;
    if (packs.timecode && !(packs.timecode[1] == 0xFF && packs.timecode[2] == 0xFF)) {
        const TimecodeDigits d = ReadTimecodeBytes(packs.timecode + 1);
        tcFrames = TimecodeToFrames(d.hours, d.minutes, d.seconds, d.frames, rate);
    }
    bool write = m_format == kM2TExportAll || !m_prev.any;
    if (!write) {
        bool dateBreak = date.dateValid != m_prev.date.dateValid || date.timeValid != m_prev.date.timeValid;
        if (!dateBreak && date.dateValid && date.timeValid) {
            // Many pictures share a second, so a step of 0 or 1 is continuous. Going back, or from
            // 12:00:05 to 12:00:07, is a break.
            const int64_t step = CivilSeconds(date) - CivilSeconds(m_prev.date);
            dateBreak = step < 0 || step > 1;
        }
        bool timecodeBreak = (tcFrames < 0) != (m_prev.timecodeFrames < 0);
        // The remainder lets the time code pass midnight: at 25 frames a second, 2159999 is
        // followed by (2159999 + 1) % 2160000 = 0.
        if (!timecodeBreak && tcFrames >= 0) timecodeBreak = (m_prev.timecodeFrames + 1) % FramesPerDay(rate) != tcFrames;
        const RowTexts& p = m_prev.texts;
        const bool shutter = t.shutter != p.shutter, iris = t.iris != p.iris, gain = t.gain != p.gain;
        const bool exposure = t.exposure != p.exposure, stabiliser = t.stabiliser != p.stabiliser;
        const bool wb = t.whiteBalance != p.whiteBalance, focus = t.focus != p.focus;
        const bool user = t.userBits != p.userBits;
        if (m_format == kM2TExportChanges) {
            write = dateBreak || timecodeBreak || shutter || iris || gain || exposure || stabiliser || wb || focus || user;
        } else {
            // Each bit enables one kind of change, and shutter and white balance share 0x40. A
            // mask of 0x50 writes a row at a date break or when either of those two changes.
            const uint32_t m = m_sceneMask;
            write = ((m & 0x10) && dateBreak) || ((m & 0x01) && timecodeBreak) || ((m & 0x40) && (shutter || wb)) ||
                    ((m & 0x80) && iris) || ((m & 0x100) && stabiliser) || ((m & 0x200) && gain) ||
                    ((m & 0x400) && exposure) || ((m & 0x4000) && focus) || ((m & 0x02) && user);
        }
    }
    if (write &&
        !BufferText(CsvRow({t.progress, t.timecode, t.userBits, t.date, t.time, t.shutter, t.iris, t.stabiliser, t.gain,
                       t.exposure, t.whiteBalance, t.focus, t.focusMode})))
        return false;
    // Kept for unwritten rows too, so a change is measured from the picture before and not from
    // the last row written.
    m_prev.any = true;
    m_prev.date = date;
    m_prev.timecodeFrames = tcFrames;
    m_prev.texts = std::move(t);
    return true;
}

double CM2TExporterBase::ShutterUnit(const M2TMetaRecord* record) const
{
    // The line time follows the picture rate and the payload's form (1080); the CSV, the cues and the
    // burn-in all read the shutter in it.
    if (m_is720) return kShutterUnit720;
    // A picture without a record has no rate or form to derive the line time from and takes a
    // fixed one.
    return record ? LinePeriodOf(record->RateCode, record->ShortAux == 1) : 0.000063492;
}

// Starts a cue where the date or time differs from the previous picture's, so running footage gets
// about one a second; the other items show the values of the cue's first picture. With no date
// source only the first picture starts a cue, which then spans the file.
bool CM2TExporterBase::EmitCue(const M2TMetaRecord* record, const FramePacks& packs, const FrameDateTime& date)
{
    const BurnInTextSettings s = TextSettings();
    SubtitleItems items;
    const bool fileDated = m_dateSource == 7 || m_dateSource == 8;
    if (date.dateValid && (m_dateSource == 2 || fileDated)) items.date = DateText(date.value.date, m_dateFormat);
    if (date.timeValid && (m_dateSource == 2 || fileDated)) items.time = TimeText(date.value.clock);
    items.progress = m_progressAsFrameNumber ? QString::number(m_rows) : BurnInProgressText(m_rows, packs.rateCode, s, true);
    bool begin = !m_prev.any;
    if (m_dateSource == 2) {
        if (!begin) {
            begin = date.dateValid != m_prev.date.dateValid || date.timeValid != m_prev.date.timeValid;
            if (!begin && (date.dateValid || date.timeValid))
                begin = CivilSeconds(date) != CivilSeconds(m_prev.date);
        }
    } else if (fileDated && !begin) {
        begin = CivilSeconds(date) != CivilSeconds(m_prev.date);
    }
    m_prev.any = true;
    m_prev.date = date;
    if (!begin) return true;
    QString lines;
    if (m_dateSource == 2) {
        items.timecode = BurnInTimecodeText(packs, s);
        items.userBits = BurnInUserBitsText(packs, s);
        items.shutter = BurnInShutterText(packs, s, m_shutter, ShutterUnit(record));
        items.iris = BurnInCameraText(kItemIris, packs, s);
        items.gain = BurnInCameraText(kItemGain, packs, s);
        items.exposure = BurnInCameraText(kItemExposure, packs, s);
        items.whiteBalance = BurnInCameraText(kItemWhiteBalance, packs, s);
        items.focus = BurnInCameraText(kItemFocusDistance, packs, s);
        items.focusMode = BurnInCameraText(kItemFocusMode, packs, s);
        items.stabiliser = BurnInCameraText(kItemStabiliser, packs, s);
        lines = SubtitleCueText(m_subtitleLayout, items, m_gpsDecimal);
    } else {
        lines = SubtitleBaseDateCueText(m_subtitleLayout, items);
    }
    return BufferText(m_cues.Begin(RowTime(m_rows, 1000), lines));
}

// ---- 1080 ---------------------------------------------------------------------------------------

void CM2TMetaExporter::OnVideoStart(const uint8_t*, int64_t pts, std::optional<int64_t> dts, bool)
{
    // Only anchors carry a DTS, and auxiliary packets name their anchor by it.
    if (!dts) return;
    m_anchors[Unwrap(*dts)] = Unwrap(pts);
    while (m_anchors.size() > kMaxAnchors) m_anchors.erase(m_anchors.begin());
    // Packets that came before their anchor.
    while (!m_waiting.empty()) {
        auto first = m_waiting.begin();
        auto anchor = m_anchors.lower_bound(first->first);
        // The earliest waiting time is still ahead of every known anchor, so the later ones are
        // too.
        if (anchor == m_anchors.end()) break;
        // Data whose time the anchors have passed without an exact match is dropped unplaced.
        if (anchor->first == first->first) Place(first->second.data(), first->second.size(), anchor->second);
        m_waiting.erase(first);
    }
}

void CM2TMetaExporter::OnAux(const uint8_t* p)
{
    const TsPacket packet{std::span<const uint8_t>(p, kTsPacketSize)};
    const auto data = AuxPayload1080(packet.Payload());
    if (data.empty() || data[0] == 0xFE || data[0] == 0xFF) return;
    const auto fp = FindFramePack(data);
    if (!fp) return;
    // The packet's time needs the same correction as the anchors' keys, or no recording after the
    // first would match.
    const int64_t t = Unwrap(FramePackTime(data.data() + *fp) + Correction());
    auto it = m_anchors.lower_bound(t);
    // Waits if the time lies after all known anchors or before the first. Between two it belongs
    // to the earlier: with anchors at 9009 and 18018, a time of 12000 goes to 9009.
    if (it == m_anchors.end() || (it->first != t && it == m_anchors.begin())) {
        m_waiting.try_emplace(t, data.begin(), data.end());
        while (m_waiting.size() > kMaxWaiting) m_waiting.erase(std::prev(m_waiting.end()));
        return;
    }
    if (it->first != t) it = std::prev(it);
    Place(data.data(), data.size(), it->second);
}

// Works on a copy of the data, since the pack is rewritten for each of the three pictures. The
// base time code and the type nibble are read first, before the loop overwrites them.
bool CM2TMetaExporter::Place(const uint8_t* data, size_t length, int64_t anchorPts)
{
    std::vector<uint8_t> copy(data, data + length);
    const auto at = FindFramePack(copy);
    if (!at) return false;
    uint8_t* pack = copy.data() + *at;
    const ::FrameRateCode r = FramePackRate(pack);
    const TimecodeDigits tc = ReadTimecodeBytes(pack + 31);
    const int64_t f = TimecodeToFrames(tc.hours, tc.minutes, tc.seconds, tc.frames, r);
    const bool present = (pack[30] & 0x01) && (pack[34] & 0x30) != 0x30;
    const int cameraType = pack[6] & 0x0F;
    int32_t rate = 0;
    // One packet describes the two B pictures shown before its anchor and the anchor: each copy selects
    // its own pack list and carries the time code of its picture.
    for (int k = 0; k <= 2; ++k) {
        // The high nibble is the copy's number and the low one its type: a packet that came with
        // type 1 gives 0x02, 0x12 and 0x21.
        pack[6] = uint8_t((k << 4) | (k < 2 ? 2 : cameraType));
        // Copy 0 keeps the time code as it came, which is that of the first picture shown; the
        // others count on from f.
        if (k >= 1 && present) {
            int32_t h, m, s, fr;
            FramesToTimecode(r, f + k, h, m, s, fr);
            WriteCopyTimecode(copy, *at, h, m, s, fr);
        }
        M2TMetaRecord rec = M2TMetaRecord::Empty();
        ParseAuxPacks(copy, rec, rate);
        // Copy 2 falls on the anchor itself: for an anchor at 109009 and 3003 ticks a frame the
        // times are 103003, 106006 and 109009.
        AddRecord(anchorPts - (2 - k) * int64_t(FrameDuration()), rec);
    }
    return true;
}

// ---- 720 ----------------------------------------------------------------------------------------

void CM2T720MetaExporter::OnVideoStart(const uint8_t* p, int64_t pts, std::optional<int64_t> dts, bool gopStart)
{
    if (!dts) return;
    // An anchor inside a GOP reuses the record at once. A GOP start only stores its time here, and
    // OnAux() makes its copies once the record is refreshed.
    if (!gopStart) {
        Copies(pts, false);
        return;
    }
    const TsPacket packet{std::span<const uint8_t>(p, kTsPacketSize)};
    const PesHeader pes = ReadPesHeader(packet.Payload());
    const size_t es = packet.PayloadOffset() + pes.esOffset;
    if (es >= kTsPacketSize) return;
    // The GOP start's copies follow its auxiliary packet.
    if (const auto bits = ReadGopTimeCode(packet.bytes.subspan(es))) {
        m_meta.SetGop(*bits, 0);
        m_basePts = pts;
    }
}

void CM2T720MetaExporter::OnAux(const uint8_t* p)
{
    const TsPacket packet{std::span<const uint8_t>(p, kTsPacketSize)};
    const auto data = AuxData720(packet);
    if (data.empty()) return;
    m_meta.SetMpegRateCode(MpegRateCode());
    m_meta.ParseAux(data);
    m_haveRecord = true;
    Copies(m_basePts, true);
}

// To be called once per anchor and in file order, because Triple() advances its frame count by
// three each time. Anchors before the first auxiliary packet add no records, so their pictures get
// rows without metadata.
void CM2T720MetaExporter::Copies(int64_t pts, bool gopStart)
{
    if (!m_haveRecord) return;
    const int64_t duration = FrameDuration();
    m_meta.Triple(pts, gopStart, duration, [&](int k, const uint8_t* sample, size_t length) {
        // The record as the jobs' store reads a 720 sample: an 11-byte header, then the DV packs.
        const M2TMetaSample h = ReadMetaHeader(sample);
        std::vector<uint8_t> copy(11, 0);
        // Picture type in the top two bits, closed GOP in bit 4, rate code in the low four: type
        // 1, closed, code 7 gives 0x57.
        copy[0] = uint8_t((h.PictureType << 6) | (h.ClosedGop ? 0x10 : 0) | (h.MpegRateCode & 0x0F));
        // The first five data bytes are left out. The length test keeps the range from running
        // backwards on a short sample, which then yields the header alone.
        if (length > kMetaHeaderSize + 5) copy.insert(copy.end(), sample + kMetaHeaderSize + 5, sample + length);
        M2TMetaRecord rec = M2TMetaRecord::Empty();
        ParseAuxPacks720(copy, rec);
        // Unlike the 1080 copies, these run forward from the anchor: 90000, 91501 and 93002 at
        // 1501 ticks a frame.
        AddRecord(CMeta720::CopyTime(pts, k, duration), rec);
    });
}
