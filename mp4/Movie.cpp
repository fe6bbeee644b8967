/*
 * Turns the box tree of an MP4 or MOV file into a movie header, a list of usable tracks and camera
 * metadata. The movie constructor does all the parsing: it reads 'mvhd' first, because each track
 * converts its edit list with the movie's time scale, then builds the tracks and hands the
 * metadata boxes to their parsers. A track takes its edit list, sample tables and format from its
 * own box and stays invalid if a required part is missing. Sample bytes are read through the
 * movie's root atom, which must therefore be set before the first track is built, since parsing
 * already probes samples.
 */
#include "mp4/Movie.h"

#include <algorithm>

using mp4::BoxType;

namespace
{

// Seconds from 1904-01-01 to 1970-01-01, and from 1601-01-01 to 1904-01-01.
constexpr int64_t kSeconds1904To1970 = 2082844800;
constexpr int64_t kSeconds1601To1904 = 9561628800;

// The leading empty edit of an 'elst' payload, in movie time-scale units; 0 when there is none. The edit
// after it may start anywhere in the media (a movie with B-pictures leaves out their reorder delay there).
int64_t LeadingEmptyEdit(const mp4::ByteView &e)
{
    // Only a list of exactly two edits counts: an empty one followed by one that shows media.
    if (e.U32(4) != 2)
        return 0;
    int64_t firstDuration, firstMediaTime, secondMediaTime;
    if (e.U8(0) == 1) {
        // The last field read ends at byte 44: 8 bytes of header, a 20-byte entry, then the second
        // entry's 8-byte duration and 8-byte media time.
        if (!e.Has(0, 44))
            return 0;
        firstDuration = int64_t(e.U64(8));
        firstMediaTime = int64_t(e.U64(16));
        secondMediaTime = int64_t(e.U64(36));
    } else if (e.U8(0) == 0) {
        if (!e.Has(0, 32))
            return 0;
        firstDuration = e.S32(8);
        firstMediaTime = e.S32(12);
        secondMediaTime = e.S32(24);
    } else {
        return 0;
    }
    // A media time of -1 marks an empty edit. With a movie time scale of 600, a first edit of
    // duration 300 and media time -1, then one at media time 0, gives 300: the track starts half a
    // second late.
    return firstMediaTime == -1 && secondMediaTime >= 0 ? firstDuration : 0;
}

// The first edit that shows media: where it starts in the track (media time-scale units, -1 without one),
// how long it lasts (movie time-scale units), and whether another edit shows media after it.
struct MediaEdit {
    int64_t mediaTime = -1;
    int64_t duration = 0;
    bool normalRate = false;
    bool last = true;
};

// Walks at most 64 entries, skipping empty edits, and stops at the second one that shows media or
// at an entry the payload doesn't fully hold. The default mediaTime of -1 doubles as the "none
// found yet" mark.
MediaEdit FirstMediaEdit(const mp4::ByteView &e)
{
    const bool wide = e.U8(0) == 1;
    const size_t entry = wide ? 20 : 12;
    const uint32_t count = e.U32(4);
    MediaEdit edit;
    for (uint32_t k = 0; k < count && k < 64; ++k) {
        const size_t at = 8 + size_t(k) * entry;
        if (!e.Has(at, entry))
            break;
        // The 32-bit media time is read signed so that 0xFFFFFFFF becomes -1, the same empty mark
        // as in the 64-bit form; durations are read unsigned.
        const int64_t mediaTime = wide ? int64_t(e.U64(at + 8)) : int64_t(e.S32(at + 4));
        if (mediaTime == -1)
            continue;
        if (edit.mediaTime != -1) {
            edit.last = false;
            break;
        }
        edit.mediaTime = mediaTime;
        edit.duration = wide ? int64_t(e.U64(at)) : int64_t(e.U32(at));
        // The rate is 16.16 fixed point, so 0x00010000 is exactly 1.0; other rates leave
        // normalRate false, and the track then hides no samples.
        edit.normalRate = e.U32(at + (wide ? 16 : 8)) == 0x00010000;
    }
    return edit;
}

// A 16.16 number split so that its value is integer + fraction / 65536, also below zero:
// 0xFFFF8000 is -1 and 0x8000, that is -0.5.
struct Fixed16 {
    int32_t integer;
    uint16_t fraction;
};

Fixed16 ReadFixed(const mp4::ByteView &v, size_t off)
{
    uint32_t raw = v.U32(off);
    return {int32_t(int16_t(raw >> 16)), uint16_t(raw & 0xFFFF)};
}

// Recognises only exact quarter turns; scaled, skewed or mirrored matrices and a payload that is
// too short give 0. For example a = 0, b = 1, c = -1, d = 0 gives 90.
int32_t RotationFromMatrix(const mp4::ByteView &m)
{
    // Entries a, b, u, c, d, v, x, y, w of 4 bytes each; a, b, c, d are 16.16.
    if (!m.Has(0, 36))
        return 0;
    Fixed16 a = ReadFixed(m, 0), b = ReadFixed(m, 4), c = ReadFixed(m, 12), d = ReadFixed(m, 16);
    if (a.integer == 1)
        return 0;
    bool whole = a.fraction == 0 && b.fraction == 0 && c.fraction == 0 && d.fraction == 0;
    if (!whole)
        return 0;
    if (a.integer == 0 && b.integer == 1 && c.integer == -1 && d.integer == 0)
        return 90;
    if (a.integer == -1 && b.integer == 0 && c.integer == 0 && d.integer == -1)
        return 180;
    if (a.integer == 0 && b.integer == -1 && c.integer == 1 && d.integer == 0)
        return 270;
    return 0;
}

} // namespace

CMP4Movie::CMP4Movie(std::shared_ptr<Atom> root) : m_root(std::move(root))
{
    if (!m_root)
        return;
    Atom *moov = m_root->FindChild(BoxType("moov"));
    if (!moov)
        return;
    if (Atom *mvhd = moov->FindChild(BoxType("mvhd"))) {
        LoadedBox box(mvhd);
        mp4::ByteView p = box.Payload();
        // Version 1 has 64-bit times and duration and needs 32 bytes, version 0 needs 20. A
        // shorter header leaves every field at 0.
        if (p.U8(0) == 1 ? p.Has(0, 32) : p.Has(0, 20)) {
            if (p.U8(0) == 1) {
                creationTime = int64_t(p.U64(4));
                modificationTime = int64_t(p.U64(12));
                timeScale = p.S32(20);
                duration = int64_t(p.U64(24));
            } else {
                creationTime = p.U32(4);
                modificationTime = p.U32(8);
                timeScale = p.S32(12);
                duration = p.S32(16);
            }
            // A time scale of 0 leaves the duration in 100 ns unknown (0).
            durationRefTime = mp4::ToRefTime(duration, timeScale);
        }
    }
    Atom *uuid = nullptr;
    int32_t trackIndex = 0;
    int n = moov->GetChildCount();
    for (int i = 0; i < n; ++i) {
        Atom *child = moov->GetChild(i);
        uint32_t t = child->GetType();
        if (t == BoxType("trak") || t == BoxType("cctk")) {
            // The index advances for rejected tracks too, so names follow the position in the
            // file: if the first track is unusable, the second is still number 2.
            auto track = std::make_shared<CMP4Track>(trackIndex++, child, this);
            if (track->IsValid())
                m_tracks.push_back(std::move(track));
        } else if (t == BoxType("udta")) {
            ParseUserData(child);
        } else if (t == BoxType("meta")) {
            ParseMetaBox(child);
        } else if (t == BoxType("uuid")) {
            uuid = child;
        }
    }
    if (Atom *meta = m_root->FindChild(BoxType("meta")))
        ParseMetaBox(meta);
    // Parsed after all the other metadata boxes; of several 'uuid' boxes in 'moov' only the last
    // is used.
    if (uuid)
        ParseUuidBox(uuid);
}

// Tracks go before the root because they hold plain pointers into its box tree. They also point
// back to the movie without owning it, so a track kept elsewhere must not be used after this.
CMP4Movie::~CMP4Movie()
{
    m_tracks.clear();
    m_root.reset();
}

HRESULT CMP4Movie::ReadAt(int64_t offset, uint8_t *buffer, int32_t length)
{
    if (!m_root)
        return E_UNEXPECTED;
    return m_root->ReadAt(offset, length, buffer);
}

// Prefers the camera's recording date to the header's creation time. 0 and the 1970 epoch itself
// count as unset.
uint64_t CMP4Movie::GetCreationFileTime() const
{
    int64_t s = info.recordingDate != 0 ? info.recordingDate : creationTime;
    if (s == 0 || s == kSeconds1904To1970)
        return 0;
    // A value below the 1904 to 1970 distance would be a date before 1970, so it is taken as
    // seconds since 1970: 1600000000 becomes 3682844800. The sum below then counts from 1601, in
    // 100 ns units.
    if (s < kSeconds1904To1970)
        s += kSeconds1904To1970;
    return uint64_t(s + kSeconds1601To1904) * uint64_t(UNITS);
}

// Every early return leaves m_trackBox null, which is what IsValid tests, so the movie drops the
// track.
CMP4Track::CMP4Track(int32_t index, Atom *trackBox, CMP4Movie *movie) : m_movie(movie), m_index(index)
{
    Atom *tkhd = trackBox->FindChild(BoxType("tkhd"));
    if (!tkhd)
        return;
    LoadedBox tkhdBox(tkhd);
    mp4::ByteView t = tkhdBox.Payload();
    // The lowest flag bit of 'tkhd' means the track is enabled; disabled tracks are dropped.
    if (!t.Has(0, 4) || !(t.U8(3) & 1))
        return;
    int64_t startOffset = 0;
    MediaEdit edit;
    if (Atom *edts = trackBox->FindChild(BoxType("edts"))) {
        if (Atom *elst = edts->FindChild(BoxType("elst"))) {
            LoadedBox e(elst);
            startOffset = mp4::ToRefTime(LeadingEmptyEdit(e.Payload()), movie->timeScale);
            edit = FirstMediaEdit(e.Payload());
        }
    }
    // Must come before the edit is converted, since it sets the media time scale, and before
    // Kind() is asked, since it sets the format.
    if (!ParseMedia(trackBox->FindChild(BoxType("mdia")), startOffset))
        return;
    const int64_t editMediaTime = std::max<int64_t>(edit.mediaTime, 0);
    m_editMediaTime = mp4::ToRefTime(editMediaTime, m_mediaTimeScale);
    // What the edit shows, as players take it: the media from its start, for its duration when no later
    // edit shows more. An edit from the track's very start leaves the frames before it alone (some
    // cameras' composition offsets put the first pictures a little before 0).
    if (edit.mediaTime >= 0 && edit.normalRate && m_mediaTimeScale > 0) {
        // The time table was given startOffset, so the bounds must include it to be comparable
        // with its sample times.
        if (edit.mediaTime > 0)
            m_shownFrom = mp4::AddWrap(startOffset, m_editMediaTime);
        if (edit.last && edit.duration > 0 && movie->timeScale > 0) {
            // In media units, rounded as players round it, so that a frame starting right at the end is out.
            const __int128 span =
                (__int128(edit.duration) * m_mediaTimeScale + movie->timeScale / 2) / movie->timeScale;
            // Example of the rounding: duration 5 at movie scale 1000 and media scale 44100 is
            // 220.5 units, so (220500 + 500) / 1000 gives 221. The 128-bit arithmetic keeps a
            // 64-bit duration from overflowing; an end beyond the 64-bit range leaves the track
            // open-ended.
            const __int128 until = __int128(editMediaTime) + span;
            if (until < INT64_MAX)
                m_shownUntil = mp4::AddWrap(startOffset, mp4::ToRefTime(int64_t(until), m_mediaTimeScale));
        }
    }
    int32_t kind = Kind();
    const char *prefix = IsVideoKind(kind) ? "Video " : kind == MP4_KIND_TEXT ? "Text " : "Audio ";
    m_name = prefix + std::to_string(int64_t(index) + 1);
    // The matrix follows fields whose size depends on the version: it starts at byte 40 in version
    // 0 and at 52 in version 1.
    if (IsVideoKind(kind))
        m_rotation = RotationFromMatrix(t.From(t.U8(0) == 1 ? 52 : 40));
    // Set last, as this is what makes the track valid.
    m_trackBox = trackBox;
}

// Fills the tables and the format, returning false when the track can't be used. The later probes
// for PCM and DV only refine the format and never reject the track.
bool CMP4Track::ParseMedia(Atom *mdia, int64_t startOffset)
{
    if (!mdia)
        return false;
    Atom *mdhd = mdia->FindChild(BoxType("mdhd"));
    if (!mdhd)
        return false;
    LoadedBox mdhdBox(mdhd);
    mp4::ByteView h = mdhdBox.Payload();
    size_t scaleAt = h.U8(0) == 1 ? 20 : 12;
    if (!h.Has(scaleAt, 4))
        return false;
    m_mediaTimeScale = h.S32(scaleAt);
    Atom *minf = mdia->FindChild(BoxType("minf"));
    if (!minf)
        return false;
    m_stbl = minf->FindChild(BoxType("stbl"));
    if (!m_stbl)
        return false;

    m_sampleTable = std::make_shared<CMP4SampleTable>();
    // Requiring at least one sample also keeps the average duration below from dividing by zero.
    if (!m_sampleTable->Parse(m_stbl) || m_sampleTable->GetSampleCount() < 1)
        return false;
    m_syncTable = std::make_shared<CMP4SyncSampleTable>();
    if (!m_syncTable->Parse(m_stbl->FindChild(BoxType("stss"))))
        return false;
    m_timeTable = std::make_shared<CMP4SampleTimeTable>();
    if (!m_timeTable->Parse(m_mediaTimeScale, startOffset, m_stbl))
        return false;

    int64_t totalDuration = m_timeTable->GetTotalDuration();
    int64_t averageDuration = totalDuration / m_sampleTable->GetSampleCount();

    // 00 00 01 B3 is the MPEG-2 sequence header start code. A failed read just leaves the hint
    // false.
    bool mpeg2 = false;
    if (m_sampleTable->GetLargestSampleSize() >= 4) {
        uint8_t head[4];
        if (SUCCEEDED(ReadSampleData(0, head, 4)) && head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0xB3)
            mpeg2 = true;
    }
    m_format = ParseSampleDescription(m_stbl->FindChild(BoxType("stsd")), averageDuration, mpeg2);
    if (!m_format)
        return false;
    // A track without duration has no byte rate.
    if (totalDuration > 0) {
        // Bytes per second, rounded to nearest: 1000000 bytes over 80000000 units of 100 ns (8 s)
        // give 125000. The product can exceed 64 bits, hence the wide type.
        unsigned __int128 rate = ((unsigned __int128)uint64_t(m_sampleTable->GetTotalBytes()) * uint64_t(UNITS) +
                                  uint64_t(totalDuration) / 2) /
                                 uint64_t(totalDuration);
        m_format->averageByteRate = uint32_t(rate);
    }
    if (m_format->kind == MP4_KIND_PCM) {
        // Only the first sample's size is examined; if it doesn't match, the table stays as parsed
        // and HasPcmFrames stays false.
        int32_t first = m_sampleTable->GetSampleSize(0);
        int32_t blockAlign = m_format->BlockAlign();
        // Mono 16-bit audio as FFmpeg writes it stores 2-byte samples: one frame each as well.
        if (blockAlign > 0 && (first == 1 || first == 4 || first == blockAlign)) {
            m_sampleTable->SetPcmFrameSize(blockAlign);
            m_pcmFrames = true;
        }
    }
    if (m_format->kind == MP4_KIND_DV25) {
        int32_t largest = GetBufferSampleSize();
        if (largest > 0) {
            std::vector<uint8_t> frame;
            try {
                frame.resize(size_t(largest));
            } catch (const std::bad_alloc &) {
                // Without memory for the probe the track is still usable, only without DV
                // information.
                return true;
            }
            // Tries up to 30 samples from the start and keeps the first result found.
            int32_t count = std::min(30, m_sampleTable->GetSampleCount());
            for (int32_t i = 0; i < count; ++i) {
                int32_t size = m_sampleTable->GetSampleSize(i);
                // The buffer size is capped by the file length, so a sample size in the table can
                // exceed it; this test keeps the read inside the buffer.
                if (size > largest || FAILED(ReadSampleData(i, frame.data(), size)))
                    break;
                std::array<uint32_t, 8> words;
                // The division gives the sequence count: 10 for a frame of 120000 bytes, 12 for
                // one of 144000.
                if (ExtractDvInfo(frame.data(), size / 12000, &words)) {
                    m_format->dvInfo = words;
                    break;
                }
            }
        }
    }
    return true;
}

// With either bound set, first and end are filled once a sample is shown, even if none turns out
// to be left out.
CMP4Track::ShownSamples CMP4Track::CountShownSamples()
{
    ShownSamples r;
    const int32_t n = m_sampleTable ? m_sampleTable->GetSampleCount() : 0;
    if (m_shownFrom == INT64_MIN && m_shownUntil == INT64_MAX) {
        r.count = n;
        return r;
    }
    bool found = false;
    // Samples come in decode order and their times may step back, so the pass can't stop at the
    // first one past the end, and first and end need a minimum and maximum.
    for (int32_t i = 0; i < n; ++i) {
        const int64_t t = m_timeTable->GetSampleTime(i);
        if (t < m_shownFrom) {
            ++r.hiddenBefore;
            r.lastHiddenBefore = i;
            continue;
        }
        if (t >= m_shownUntil) {
            ++r.hiddenAfter;
            r.firstHiddenAfter = std::min(r.firstHiddenAfter, i);
            continue;
        }
        const int64_t end = mp4::AddWrap(t, m_timeTable->GetSampleDuration(i, &found));
        // The count must still be 0 here for the first shown sample, so that it replaces the
        // initial zeros rather than being compared with them.
        r.first = r.count == 0 ? t : std::min(r.first, t);
        r.end = r.count == 0 ? end : std::max(r.end, end);
        ++r.count;
    }
    return r;
}

// A size table claiming 2000000000 bytes in a file of 5000000 gives 5000000, which avoids huge
// allocations. Without a root the result is 0.
int32_t CMP4Track::GetBufferSampleSize() const
{
    int64_t fileLength = m_movie->GetRoot() ? m_movie->GetRoot()->GetLength() : 0;
    return int32_t(std::min<int64_t>(m_sampleTable->GetLargestSampleSize(), std::max<int64_t>(fileLength, 0)));
}

// Reads from the start of the sample; buffer must hold length bytes, which may be fewer than the
// sample has.
HRESULT CMP4Track::ReadSampleData(int32_t sampleIndex, uint8_t *buffer, int32_t length)
{
    return m_movie->ReadAt(int64_t(m_sampleTable->GetSampleOffset(sampleIndex)), buffer, length);
}
