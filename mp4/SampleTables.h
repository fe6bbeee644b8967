#pragma once
// Where each sample of a track lies, which samples are key frames, and when each sample is presented.
// The tables decode entries on demand from their boxes, which they keep loaded; no per-sample arrays.
#include <cstdint>

#include "mp4/Atom.h"

class CMP4SampleTable
{
public:
    // A table that fails to parse is left empty: no sample of it can be asked for.
    bool Parse(Atom *stbl);
    int32_t GetSampleSize(int32_t index) const;
    // Where a pass over the samples stands in the sample-to-chunk table, kept by the caller: asked in order,
    // each sample's chunk is found from where the last one was rather than from the table's start.
    struct ChunkCursor {
        int32_t entry = 0;
        int64_t first = 0; // the first sample of the entry's run of chunks
    };
    // File offset of the sample; 0 when its chunk does not exist.
    uint64_t GetSampleOffset(int32_t index) const;
    uint64_t GetSampleOffset(int32_t index, ChunkCursor *cursor) const;
    // How many samples from index on (at most maxCount) lie back to back in the file; 0 for a sample that
    // does not exist. Meant for fixed-size samples (PCM frames), where it walks chunks, not samples.
    int32_t GetContiguousRun(int32_t index, int32_t maxCount) const;
    int32_t GetContiguousRun(int32_t index, int32_t maxCount, ChunkCursor *cursor) const;
    // Every sample becomes one PCM frame of blockAlign bytes.
    void SetPcmFrameSize(int32_t blockAlign);

    int32_t GetSampleCount() const { return m_sampleCount; }
    int32_t GetLargestSampleSize() const { return m_largestSize; }
    int32_t GetFixedSampleSize() const { return m_fixedSize; }
    int64_t GetTotalBytes() const { return m_totalBytes; }

private:
    bool ParseBoxes(Atom *stbl);
    uint32_t StscFirstChunk(int32_t k) const { return m_stscPayload.U32(8 + size_t(k) * 12); }
    uint32_t StscSamplesPerChunk(int32_t k) const { return m_stscPayload.U32(8 + size_t(k) * 12 + 4); }
    // Samples per chunk of entry k as read against the track's sample count: the mended entry's count, and
    // never more than the track holds.
    int64_t RunSamplesPerChunk(int32_t k) const;
    // An entry that claims more samples per chunk than the track holds is damaged; when it is the only one
    // and the other runs fit in the track, the samples they leave over are its chunks' (when they divide
    // evenly), so that the runs hold the track's samples exactly.
    void MendImpossibleRun();
    // The first sample after the run of entry k, which starts at sample a: at most the sample count, and
    // never before a (a next entry that does not start at a later chunk gives the run no chunk).
    int64_t RunEnd(int32_t k, int64_t a) const;
    // Moves the cursor to the entry whose run holds the sample (the last entry for any later one), back to
    // the first entry when the sample lies before it.
    void FindEntry(int64_t index, ChunkCursor *cursor) const;
    int32_t EntrySize(int64_t index) const;

    LoadedBox m_stsz;
    mp4::ByteView m_stszPayload;
    int32_t m_sampleCount = 0;
    int32_t m_largestSize = 0;
    int32_t m_fixedSize = 0;
    int64_t m_totalBytes = 0;
    int32_t m_stscCount = 0;
    int32_t m_mendedEntry = -1; // the 'stsc' entry whose samples per chunk are m_mendedPerChunk
    int64_t m_mendedPerChunk = 0;
    int32_t m_chunkCount = 0;
    bool m_offsets64 = false;
    LoadedBox m_stsc;
    mp4::ByteView m_stscPayload;
    LoadedBox m_stco;
    mp4::ByteView m_stcoPayload;
};

class CMP4SyncSampleTable
{
public:
    // Takes 'stss' when the table has one; a table without it makes every sample a key frame.
    bool Parse(Atom *stss);
    int32_t GetKeyFrameAtOrBefore(int32_t index) const;
    int32_t GetNextKeyFrame(int32_t index) const;
    bool HasTable() const { return m_stss.IsValid(); }
    bool IsKeyFrame(int32_t index) const;

private:
    LoadedBox m_stss;
    mp4::ByteView m_payload;
    int32_t m_count = 0;
};

// Used by one thread at a time: the cursor is not guarded.
class CMP4SampleTimeTable
{
public:
    bool Parse(int32_t mediaTimeScale, int64_t startOffset, Atom *stbl);
    int64_t GetSampleTime(int32_t index);
    int64_t GetSampleDuration(int32_t index, bool *found);
    int32_t GetSampleAtTime(int64_t time);
    // Walks on from the last entry it returned, so a pass over the samples in order is linear.
    int64_t GetCompositionOffset(int32_t index);
    // Total duration in 100 ns, start offset not included.
    int64_t GetTotalDuration() const;
    int32_t GetMediaTimeScale() const { return m_timeScale; }
    int64_t GetStartOffset() const { return m_startOffset; }

private:
    uint32_t SttsCount(int32_t e) const { return m_sttsPayload.U32(8 + size_t(e) * 8); }
    int64_t SttsDelta(int32_t e) const; // in 100 ns
    // SttsDelta of the cursor's entry, converted once per entry rather than once per call.
    int64_t CursorDelta();
    void ResetCursor();
    void AdvanceCursor(int64_t count); // past the cursor's entry of count samples
    int64_t CompositionUnits(int32_t index);
    int64_t UnitsToTime(__int128 units) const;
    __int128 TimeToUnits(int64_t time) const;

    int32_t m_timeScale = 0;
    int64_t m_startOffset = 0;
    LoadedBox m_stts;
    mp4::ByteView m_sttsPayload;
    LoadedBox m_ctts;
    mp4::ByteView m_cttsPayload;
    int32_t m_sttsCount = 0;
    int32_t m_cttsCount = 0;
    int64_t m_cursorFirst = 0;
    int32_t m_cursorEntry = 0;
    int64_t m_cursorUnits = 0; // media time-scale units of the cursor's first sample
    int64_t m_cursorTime = 0;  // the same in 100 ns, start offset included
    int32_t m_cttsEntry = 0;  // the composition-offset entry the last call stopped at
    int64_t m_cttsFirst = 0;  // the first sample it covers
    int32_t m_deltaEntry = -1;  // the entry m_delta was converted for
    int64_t m_delta = 0;
    int64_t m_totalDuration = 0; // media time-scale units
};
