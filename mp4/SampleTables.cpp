/*
 * Answers where a track's samples lie in the file, which are key frames and when they are shown,
 * reading big-endian entries straight from the loaded MP4 boxes. The Parse methods reset their
 * object, load the boxes and clip the stored counts to the payload; the lookups rely on those
 * counts, so Parse has to come first. Offsets come from walking the sample-to-chunk runs with a
 * cursor the caller may keep between calls. The time table holds its own cursor, which moves
 * forward through the duration entries and starts over when an earlier sample or time is asked
 * for.
 */
#include "mp4/SampleTables.h"

#include <algorithm>

using mp4::BoxType;

namespace
{

// Entry counts are used as stored, clipped to the entries the box really holds.
int32_t ClipCount(const mp4::ByteView &payload, size_t first, size_t entrySize)
{
    // The callers test Has(0, 8) before coming here, so the count at byte 4 is present.
    uint32_t stored = payload.U32(4);
    if (payload.size < first)
        return 0;
    // A last entry that is only partly there is dropped: 50 bytes with 12-byte entries from byte 8
    // hold 42 / 12 = 3, so a stored count of 5 becomes 3.
    uint64_t fits = (payload.size - first) / entrySize;
    return int32_t(std::min<uint64_t>({stored, fits, uint64_t(INT32_MAX)}));
}

} // namespace

bool CMP4SampleTable::Parse(Atom *stbl)
{
    *this = CMP4SampleTable();
    if (ParseBoxes(stbl))
        return true;
    // Counts read before the failure would point past boxes that were never checked.
    *this = CMP4SampleTable();
    return false;
}

bool CMP4SampleTable::ParseBoxes(Atom *stbl)
{
    if (!stbl)
        return false;
    m_stsz = LoadedBox(stbl->FindChild(BoxType("stsz")));
    m_stszPayload = m_stsz.Payload();
    if (!m_stszPayload.Has(0, 12) || m_stszPayload.U8(0) != 0)
        return false;
    uint32_t fixed = m_stszPayload.U32(4);
    uint32_t count = m_stszPayload.U32(8);
    // Both values are kept as int32_t, where anything larger would turn negative.
    if (fixed > uint32_t(INT32_MAX) || count > uint32_t(INT32_MAX))
        return false;
    m_fixedSize = int32_t(fixed);
    m_sampleCount = int32_t(count);
    m_largestSize = m_fixedSize;
    // A size other than 0 applies to the whole track and the box then needs no table, so the box
    // length is not compared with the count.
    if (m_fixedSize != 0) {
        m_totalBytes = int64_t(fixed) * int64_t(count);
    } else {
        // A per-sample table that claims more entries than the box holds is damaged.
        if ((m_stszPayload.size - 12) / 4 < count)
            return false;
        int64_t total = 0;
        uint32_t largest = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t s = mp4::Be32(m_stszPayload.data + 12 + size_t(i) * 4);
            largest = std::max(largest, s);
            total += s;
        }
        // EntrySize returns int32_t, so one oversized entry rejects the table here and the lookups
        // need no check of their own.
        if (largest > uint32_t(INT32_MAX))
            return false;
        m_largestSize = int32_t(largest);
        m_totalBytes = total;
    }
    m_stsc = LoadedBox(stbl->FindChild(BoxType("stsc")));
    m_stscPayload = m_stsc.Payload();
    if (!m_stscPayload.Has(0, 8))
        return false;
    // An 'stsc' entry is 12 bytes: first chunk, samples per chunk and a description index that is
    // not read here.
    m_stscCount = ClipCount(m_stscPayload, 8, 12);
    // Chunks are numbered from 1 in the file. A first chunk of 0 would become chunk -1 in the
    // lookups, and a run with no samples in its chunks could hold nothing.
    for (int32_t k = 0; k < m_stscCount; ++k)
        if (StscSamplesPerChunk(k) == 0 || StscSamplesPerChunk(k) > uint32_t(INT32_MAX) || StscFirstChunk(k) == 0)
            return false;
    Atom *stco = stbl->FindChild(BoxType("stco"));
    m_offsets64 = false;
    // 'stco' holds 32-bit offsets and 'co64' 64-bit ones. m_offsets64 decides the entry width here
    // and in every later read of m_stcoPayload.
    if (!stco) {
        stco = stbl->FindChild(BoxType("co64"));
        m_offsets64 = true;
    }
    m_stco = LoadedBox(stco);
    m_stcoPayload = m_stco.Payload();
    if (!m_stcoPayload.Has(0, 8))
        return false;
    m_chunkCount = ClipCount(m_stcoPayload, 8, m_offsets64 ? 8 : 4);
    // Comes last because it weighs the runs against both the sample count and the chunk count.
    MendImpossibleRun();
    return true;
}

// Example: 100 samples, 10 chunks, entry 0 from chunk 1 with 10 per chunk and entry 1 from chunk 6
// with 5000. Entry 0 takes 5 chunks and 50 samples, entry 1 cannot be true, and the 50 samples
// left over its 5 chunks give it 10 per chunk.
void CMP4SampleTable::MendImpossibleRun()
{
    // The chunks of each run: up to the next entry's first chunk, the last one up to the chunk count.
    // Entries out of order say nothing certain of any run.
    int32_t damaged = -1;
    int64_t others = 0, damagedChunks = 0;
    for (int32_t k = 0; k < m_stscCount; ++k) {
        // With chunks numbered from 1, the chunk count plus 1 is the first number past the last
        // chunk.
        const int64_t next = k + 1 < m_stscCount ? int64_t(StscFirstChunk(k + 1)) : int64_t(m_chunkCount) + 1;
        const int64_t chunks = next - int64_t(StscFirstChunk(k));
        if (chunks <= 0)
            return;
        const int64_t perChunk = StscSamplesPerChunk(k);
        if (perChunk > m_sampleCount) {
            // With two impossible entries the samples left over cannot be shared out between them,
            // so nothing is changed.
            if (damaged >= 0)
                return;
            damaged = k;
            damagedChunks = chunks;
            continue;
        }
        // Comparing by division keeps chunks * perChunk within the samples still free, so the sum
        // below cannot overflow or pass the sample count.
        if (perChunk > (int64_t(m_sampleCount) - others) / chunks)
            return;
        others += chunks * perChunk;
    }
    // Without other runs (a single entry) a track cut short reads the same: nothing is mended then.
    const int64_t left = int64_t(m_sampleCount) - others;
    if (damaged < 0 || others == 0 || left <= 0 || left % damagedChunks != 0)
        return;
    m_mendedEntry = damaged;
    m_mendedPerChunk = left / damagedChunks;
}

int64_t CMP4SampleTable::RunSamplesPerChunk(int32_t k) const
{
    // m_mendedEntry is -1 when nothing was mended and then matches no entry.
    if (k == m_mendedEntry)
        return m_mendedPerChunk;
    // The lower bound of 1 matters for a track of 0 samples, where the clip alone would give 0 and
    // the callers divide by this result.
    return std::max<int64_t>(1, std::min<int64_t>(StscSamplesPerChunk(k), m_sampleCount));
}

// Reads entry k + 1, so k must not be the last entry; the loop in FindEntry sees to that.
int64_t CMP4SampleTable::RunEnd(int32_t k, int64_t a) const
{
    const int64_t chunks = int64_t(StscFirstChunk(k + 1)) - int64_t(StscFirstChunk(k));
    if (chunks <= 0)
        return a;
    const int64_t perChunk = RunSamplesPerChunk(k);
    // Example: 100 samples, a = 50, 10 per chunk and a claim of 20 chunks. Only 50 / 10 = 5 chunks
    // fit, so the run ends at 100 rather than 250.
    const int64_t left = std::max<int64_t>(0, int64_t(m_sampleCount) - a);
    // Past the last sample the run ends with the track, however many chunks it claims.
    if (chunks > left / perChunk)
        return std::max<int64_t>(a, m_sampleCount);
    return a + chunks * perChunk;
}

// Meant for tables without a fixed size: only for those has ParseBoxes checked that the box holds
// an entry for every sample.
int32_t CMP4SampleTable::EntrySize(int64_t index) const
{
    if (index < 0 || index >= m_sampleCount)
        return 0;
    return int32_t(mp4::Be32(m_stszPayload.data + 12 + size_t(index) * 4));
}

int32_t CMP4SampleTable::GetSampleSize(int32_t index) const
{
    // The fixed size is returned whatever the index, even past the last sample; only the table
    // lookup gives 0 there.
    if (m_fixedSize != 0)
        return m_fixedSize;
    return EntrySize(index);
}

void CMP4SampleTable::FindEntry(int64_t index, ChunkCursor *cursor) const
{
    // Runs can only be walked forward, so a sample before the cursor's run starts again at entry
    // 0. The bound of at least 1 lets entry 0 stand when 'stsc' has no entries.
    if (cursor->entry < 0 || cursor->entry >= std::max(m_stscCount, 1) || cursor->first < 0 || index < cursor->first)
        *cursor = ChunkCursor();
    while (cursor->entry < m_stscCount - 1) {
        const int64_t w = RunEnd(cursor->entry, cursor->first);
        // A run without chunks ends where it starts, so it holds no sample and is stepped over.
        if (index < w)
            break;
        cursor->first = w;
        ++cursor->entry;
    }
}

uint64_t CMP4SampleTable::GetSampleOffset(int32_t index) const
{
    ChunkCursor cursor;
    return GetSampleOffset(index, &cursor);
}

uint64_t CMP4SampleTable::GetSampleOffset(int32_t index, ChunkCursor *cursor) const
{
    if (index < 0)
        return 0;
    // a is the first sample of the run, b its samples per chunk and c its first chunk counted from
    // 0. For a = 50, b = 10, c = 5, sample 73 lies in chunk 5 + 23 / 10 = 7 at position 3, behind
    // samples 70 to 72. Without 'stsc' entries these starting values give each sample a chunk of
    // its own.
    int64_t a = 0, b = 1, c = 0;
    if (m_stscCount > 0) {
        FindEntry(index, cursor);
        a = cursor->first;
        b = RunSamplesPerChunk(cursor->entry);
        c = int64_t(StscFirstChunk(cursor->entry)) - 1;
    }
    int64_t chunk = c + (index - a) / b;
    int64_t pos = (index - a) % b;
    if (chunk < 0 || chunk >= m_chunkCount)
        return 0;
    uint64_t within = 0;
    if (m_fixedSize != 0) {
        within = uint64_t(m_fixedSize) * uint64_t(pos);
    } else {
        for (int64_t j = index - pos; j < index; ++j)
            within += uint32_t(EntrySize(j));
    }
    uint64_t base = m_offsets64 ? mp4::Be64(m_stcoPayload.data + 8 + size_t(chunk) * 8)
                                : mp4::Be32(m_stcoPayload.data + 8 + size_t(chunk) * 4);
    return base + within;
}

int32_t CMP4SampleTable::GetContiguousRun(int32_t index, int32_t maxCount) const
{
    ChunkCursor cursor;
    return GetContiguousRun(index, maxCount, &cursor);
}

int32_t CMP4SampleTable::GetContiguousRun(int32_t index, int32_t maxCount, ChunkCursor *cursor) const
{
    if (index < 0 || index >= m_sampleCount || maxCount <= 0)
        return 0;
    // After this cut index + n stays inside the track in the loops below.
    maxCount = int32_t(std::min<int64_t>(maxCount, int64_t(m_sampleCount) - index));
    if (m_fixedSize == 0 || m_stscCount == 0) {
        // Variable sizes, or no chunk runs: sample by sample.
        int32_t n = 1;
        uint64_t end = GetSampleOffset(index, cursor) + uint32_t(GetSampleSize(index));
        while (n < maxCount && GetSampleOffset(index + n, cursor) == end) {
            end += uint32_t(GetSampleSize(index + n));
            ++n;
        }
        return n;
    }
    // The chunk of the sample: entry k of 'stsc', first sample a of its run of chunks.
    FindEntry(index, cursor);
    const int64_t a = cursor->first;
    // The walk moves this copy, not the cursor, so the cursor still stands at the run of index
    // afterwards.
    int32_t k = cursor->entry;
    // Does not check its argument: compare the chunk with m_chunkCount before calling.
    auto chunkOffset = [&](int64_t chunk) -> uint64_t {
        return m_offsets64 ? mp4::Be64(m_stcoPayload.data + 8 + size_t(chunk) * 8)
                           : mp4::Be32(m_stcoPayload.data + 8 + size_t(chunk) * 4);
    };
    int64_t perChunk = RunSamplesPerChunk(k);
    int64_t chunk = int64_t(StscFirstChunk(k)) - 1 + (index - a) / perChunk;
    if (chunk < 0 || chunk >= m_chunkCount)
        return 1;
    int64_t n = perChunk - (index - a) % perChunk; // the rest of this chunk
    // n and end both refer to the end of the whole chunk, so the next chunk follows on when its
    // offset equals end.
    uint64_t end = chunkOffset(chunk) + uint64_t(m_fixedSize) * uint64_t(perChunk);
    while (n < maxCount) {
        ++chunk;
        if (k + 1 < m_stscCount && chunk >= int64_t(StscFirstChunk(k + 1)) - 1) {
            ++k;
            perChunk = RunSamplesPerChunk(k);
        }
        // The count is tested first, since chunkOffset must not be asked for a chunk past the
        // table.
        if (chunk >= m_chunkCount || chunkOffset(chunk) != end)
            break;
        n += perChunk;
        end += uint64_t(m_fixedSize) * uint64_t(perChunk);
    }
    // n grows by whole chunks and may pass maxCount.
    return int32_t(std::min<int64_t>(n, maxCount));
}

// Has to follow Parse, which would reset the size set here.
void CMP4SampleTable::SetPcmFrameSize(int32_t blockAlign)
{
    if (blockAlign <= 0)
        return;
    m_fixedSize = blockAlign;
    int64_t largest = m_largestSize;
    // The largest size grows to the biggest whole chunk: 4-byte frames with 1024 in a chunk give
    // 4096.
    for (int32_t k = 0; k < m_stscCount; ++k)
        largest = std::max<int64_t>(largest, int64_t(blockAlign) * RunSamplesPerChunk(k));
    m_largestSize = int32_t(std::min<int64_t>(largest, INT32_MAX));
}

bool CMP4SyncSampleTable::Parse(Atom *stss)
{
    *this = CMP4SyncSampleTable();
    if (!stss)
        return true;
    m_stss = LoadedBox(stss);
    m_payload = m_stss.Payload();
    if (!m_payload.Has(0, 8) || m_payload.U8(0) != 0) {
        // Dropping the box makes HasTable false, and the lookups then treat every sample as a key
        // frame.
        m_stss.Reset();
        return false;
    }
    m_count = ClipCount(m_payload, 8, 4);
    return true;
}

int32_t CMP4SyncSampleTable::GetKeyFrameAtOrBefore(int32_t index) const
{
    if (!m_stss.IsValid() || m_count == 0)
        return index;
    int32_t result = 0;
    // Relies on ascending entries, stored counting from 1. With 1, 31 and 61 stored, index 45
    // passes 0 and 30, stops at 60 and returns 30. When the first key frame lies after index the
    // result stays 0.
    for (int32_t k = 0; k < m_count; ++k) {
        int64_t s = int64_t(mp4::Be32(m_payload.data + 8 + size_t(k) * 4)) - 1;
        if (s > index)
            break;
        result = int32_t(s);
    }
    return result;
}

int32_t CMP4SyncSampleTable::GetNextKeyFrame(int32_t index) const
{
    if (!m_stss.IsValid() || m_count == 0)
        return index + 1;
    for (int32_t k = 0; k < m_count; ++k) {
        int64_t s = int64_t(mp4::Be32(m_payload.data + 8 + size_t(k) * 4)) - 1;
        if (s > index)
            return int32_t(std::min<int64_t>(s, INT32_MAX));
    }
    // 0 means that no key frame follows: with key frames 0, 30 and 60, index 45 gives 60 and index
    // 60 gives 0.
    return 0;
}

bool CMP4SyncSampleTable::IsKeyFrame(int32_t index) const
{
    if (!m_stss.IsValid() || m_count == 0)
        return true;
    return GetKeyFrameAtOrBefore(index) == index;
}

bool CMP4SampleTimeTable::Parse(int32_t mediaTimeScale, int64_t startOffset, Atom *stbl)
{
    *this = CMP4SampleTimeTable();
    // A time scale of 0 (or below) has no meaning and would divide by zero.
    if (!stbl || mediaTimeScale <= 0)
        return false;
    m_timeScale = mediaTimeScale;
    m_startOffset = startOffset;
    m_stts = LoadedBox(stbl->FindChild(BoxType("stts")));
    m_sttsPayload = m_stts.Payload();
    if (!m_sttsPayload.Has(0, 8))
        return false;
    m_sttsCount = ClipCount(m_sttsPayload, 8, 8);
    uint64_t total = 0;
    // An 'stts' entry is 8 bytes: a sample count and the duration each of those samples has, in
    // media units.
    for (int32_t e = 0; e < m_sttsCount; ++e)
        total += uint64_t(SttsCount(e)) * m_sttsPayload.U32(8 + size_t(e) * 8 + 4);
    m_totalDuration = int64_t(std::min<uint64_t>(total, INT64_MAX));
    // 'ctts' is optional, and one too short for its header counts as empty instead of failing the
    // parse.
    if (Atom *ctts = stbl->FindChild(BoxType("ctts"))) {
        m_ctts = LoadedBox(ctts);
        m_cttsPayload = m_ctts.Payload();
        m_cttsCount = m_cttsPayload.Has(0, 8) ? ClipCount(m_cttsPayload, 8, 8) : 0;
    }
    // Needs m_startOffset, which becomes the time of the first cursor position.
    ResetCursor();
    return true;
}

int64_t CMP4SampleTimeTable::SttsDelta(int32_t e) const
{
    return mp4::ToRefTime(m_sttsPayload.U32(8 + size_t(e) * 8 + 4), m_timeScale);
}

int64_t CMP4SampleTimeTable::CursorDelta()
{
    // m_deltaEntry starts at -1, so entry 0 is converted on first use as well.
    if (m_deltaEntry != m_cursorEntry) {
        m_deltaEntry = m_cursorEntry;
        m_delta = SttsDelta(m_cursorEntry);
    }
    return m_delta;
}

namespace
{

__int128 FloorDiv128(__int128 a, __int128 b)
{
    // C++ division cuts toward zero. For -7 / 2 it gives -3 with remainder -1, and the step down
    // makes that the floor, -4.
    __int128 q = a / b;
    if ((a % b) != 0 && ((a < 0) != (b < 0)))
        --q;
    return q;
}

int64_t Saturate64(__int128 v)
{
    return v > INT64_MAX ? INT64_MAX : v < INT64_MIN ? INT64_MIN : int64_t(v);
}

} // namespace

// Times are converted from media units one sample at a time: summing durations already rounded to 100 ns
// would drift, and a frame starting on a whole second would land just before it.
int64_t CMP4SampleTimeTable::UnitsToTime(__int128 units) const
{
    if (m_timeScale <= 0)
        return m_startOffset;
    // At a time scale of 90000, 3003 units become 333666 (rounded down from 333666.67). The
    // product can exceed 64 bits, hence the wide type.
    return Saturate64(FloorDiv128(units * UNITS, m_timeScale) + m_startOffset);
}

// The latest media time whose 100 ns time is not after time.
__int128 CMP4SampleTimeTable::TimeToUnits(int64_t time) const
{
    // Undoes the rounding down of UnitsToTime. At scale 90000 and offset 0, time 333666 gives
    // (333667 * 90000 - 1) / 10000000 = 3003, where a plain division would give 3002, one unit
    // early.
    return FloorDiv128((__int128(time) - m_startOffset + 1) * m_timeScale - 1, UNITS);
}

void CMP4SampleTimeTable::ResetCursor()
{
    m_cursorEntry = 0;
    m_cursorFirst = 0;
    m_cursorUnits = 0;
    m_cursorTime = m_startOffset;
}

void CMP4SampleTimeTable::AdvanceCursor(int64_t count)
{
    // The order matters: the duration is read through the old m_cursorEntry, and m_cursorTime is
    // computed from the new m_cursorUnits.
    m_cursorUnits = mp4::AddWrap(m_cursorUnits, mp4::MulWrap(count, m_sttsPayload.U32(8 + size_t(m_cursorEntry) * 8 + 4)));
    m_cursorTime = UnitsToTime(m_cursorUnits);
    m_cursorFirst += count;
    ++m_cursorEntry;
}

int64_t CMP4SampleTimeTable::GetSampleTime(int32_t index)
{
    if (index < m_cursorFirst)
        ResetCursor();
    while (m_cursorEntry < m_sttsCount) {
        int64_t count = SttsCount(m_cursorEntry);
        if (index < m_cursorFirst + count) {
            const int64_t d = m_sttsPayload.U32(8 + size_t(m_cursorEntry) * 8 + 4);
            // The composition offset is added in media units, so the sum is rounded once.
            return UnitsToTime(__int128(m_cursorUnits) + __int128(index - m_cursorFirst) * d +
                               CompositionUnits(index));
        }
        AdvanceCursor(count);
    }
    return 0;
}

int64_t CMP4SampleTimeTable::GetSampleDuration(int32_t index, bool *found)
{
    if (index < m_cursorFirst)
        ResetCursor();
    while (m_cursorEntry < m_sttsCount) {
        int64_t count = SttsCount(m_cursorEntry);
        int64_t d = CursorDelta();
        if (index < m_cursorFirst + count) {
            if (found)
                *found = true;
            return d;
        }
        AdvanceCursor(count);
    }
    // found tells a sample past the table from one whose duration really is 0.
    if (found)
        *found = false;
    return 0;
}

int64_t CMP4SampleTimeTable::GetCompositionOffset(int32_t index)
{
    return mp4::ToRefTime(CompositionUnits(index), m_timeScale);
}

int64_t CMP4SampleTimeTable::CompositionUnits(int32_t index)
{
    if (m_cttsCount == 0 || index < 0)
        return 0;
    // This walk has its own position, separate from the 'stts' cursor, because the two tables
    // split the samples into different runs.
    if (index < m_cttsFirst) {
        m_cttsEntry = 0;
        m_cttsFirst = 0;
    }
    for (; m_cttsEntry < m_cttsCount; ++m_cttsEntry) {
        const int64_t count = m_cttsPayload.U32(8 + size_t(m_cttsEntry) * 8);
        // The offset is read as signed, so a sample may be shown before its decode time.
        if (m_cttsFirst + count > index)
            return m_cttsPayload.S32(8 + size_t(m_cttsEntry) * 8 + 4);
        m_cttsFirst += count;
    }
    return 0;
}

int32_t CMP4SampleTimeTable::GetSampleAtTime(int64_t time)
{
    if (time < m_cursorTime) {
        ResetCursor();
        if (time < m_startOffset)
            return 0;
    }
    const __int128 target = TimeToUnits(time);
    auto index = [](__int128 v) { return int32_t(Saturate64(v)); };
    while (m_cursorEntry < m_sttsCount) {
        int64_t count = SttsCount(m_cursorEntry);
        int64_t d = m_sttsPayload.U32(8 + size_t(m_cursorEntry) * 8 + 4);
        // Samples without duration would divide by zero below, so they count as one unit long.
        if (d == 0)
            d = 1;
        const __int128 span = __int128(count) * d;
        int64_t next = m_cursorFirst + count;
        const __int128 comp = CompositionUnits(int32_t(std::min<int64_t>(next, INT32_MAX)));
        const __int128 end = __int128(m_cursorUnits) + span + comp;
        // Example: in a run starting at 0 units with 3003 per sample, target 15000 gives 15000 /
        // 3003 = 4, the sample that covers 12012 to 15014.
        if (target < end)
            return index(m_cursorFirst + FloorDiv128(target - m_cursorUnits, d));
        // A time past the end stays on the last sample: 10 samples of 3003 units without
        // composition offset give (30030 - 1) / 3003 = 9.
        if (m_cursorEntry == m_sttsCount - 1)
            return index(m_cursorFirst + FloorDiv128(span + comp - 1, d));
        AdvanceCursor(count);
    }
    return 0;
}

int64_t CMP4SampleTimeTable::GetTotalDuration() const
{
    return mp4::ToRefTime(m_totalDuration, m_timeScale);
}
