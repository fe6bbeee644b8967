// Frame index (AVI OpenDML and legacy indexes, raw DV, DV in MOV), segment copy, the frame scan and
// the scene-break sets of the file model.
#include <QCoreApplication>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <cerrno>
#include <new>

#include "dv/AviMovieScan.h"
#include "dv/Bytes.h"
#include "dv/DVFile.h"
#include "dv/DVFileMp4Probe.h"
#include "dv/ScanProgress.h"
#include "foundation/FileReadAhead.h"
#include "platform/MessageBoxService.h"

using namespace dv;

namespace {
// Frames are at most a double 625/50 frame; anything larger is not a DV index.
constexpr uint32_t kMaxFrameSize = 4 * kFrameSize625;
// The scan's reads: up to this many bytes of frames, across gaps up to this size between them.
constexpr int64_t kFramesReadBytes = int64_t(1) << 20;
constexpr int64_t kFrameGapInRead = int64_t(64) << 10;
} // namespace

// The cast relies on the origin values passed in matching those of dvio::Origin. A negative result
// means failure, and m_lastError is left to the caller to set.
int64_t CDVFile::Seek(int64_t pos, int origin)
{
    return dvio::Seek(m_file, pos, static_cast<dvio::Origin>(origin));
}

uint32_t CDVFile::Read(void* buf, uint32_t count) { return dvio::Read(m_file, buf, count); }

// A read error takes precedence over a short read when both are reported. Success does not reset
// m_lastError, so callers that accept the end of the file put it back to DVERR_NONE themselves.
bool CDVFile::ReadExact(void* buf, uint32_t count)
{
    bool err = false, shortRead = false;
    dvio::Read(m_file, buf, count, &err, &shortRead);
    if (err) m_lastError = DVERR_READ;
    else if (shortRead) m_lastError = DVERR_SHORT;
    return !err && !shortRead;
}

// The match is exact, so a combination of kinds or an unknown one gets the merged set m_scenes.
// The reference is to the live set, which changes as frames are loaded or scanned.
const DVSceneMap& CDVFile::BreakSet(uint32_t kind) const
{
    for (size_t i = 0; i < kDVBreakKinds.size(); ++i)
        if (kDVBreakKinds[i] == kind) return m_breaks[i];
    return m_scenes;
}

bool CDVFile::BuildFrameIndex()
{
    // A non-empty index marks the work as done, so callers may ask repeatedly at no cost. That is
    // why a failed build must leave the index empty: a partial one would pass for complete here.
    if (!m_index.empty()) return true;
    if (m_file == kNoFile) return false;
    bool ok = false;
    switch (m_fileType) {
    case DVFT_AVI_TYPE1:
    case DVFT_AVI_TYPE2: ok = BuildAviIndex(); break;
    case DVFT_RAW_DV: ok = BuildRawDvIndex(); break;
    case DVFT_DV_MOV: ok = BuildMovIndex(); break;
    default: ok = false; break;
    }
    if (!ok) {
        m_index.clear();
        m_presentFrames = 0;
        return false;
    }
    // No segment is longer than the file: a damaged index entry must not size a copy buffer beyond it
    // (reading such a segment fails anyway).
    m_largestSegment = std::min(m_largestSegment, m_fileSize);
    // Missing frames hold a slot in the index and are counted here; m_presentFrames is the number
    // that have data.
    m_frameCount = static_cast<int64_t>(m_index.size());
    return true;
}

// Walks the chunks from a fixed position in the first stream list until an OpenDML index or the
// next list turns up. Depending on what it finds, the offsets come from "indx", from "idx1" or
// from a walk of the movie list. In each case ResolveIndexBase has to confirm them against the
// file before they are accepted.
bool CDVFile::BuildAviIndex()
{
    m_index.clear();
    m_presentFrames = 0;
    m_aviIndexPastEnd = false;
    m_aviIndexFromMovieList = false;
    if (Seek(164) < 0) {
        m_lastError = DVERR_READ;
        return false;
    }
    int64_t pos = 164;
    for (;;) {
        if (!ReadExact(m_chunkHeader.data(), 8)) {
            // The end of the file without any index: a layout this builder does not know.
            if (m_lastError == DVERR_SHORT) m_lastError = DVERR_NONE;
            return false;
        }
        // From here pos is the start of the chunk's data, so adding the padded size gives the next
        // header. A header at 164 with size 5 has data at 172 and is followed by a header at 178.
        pos += 8;
        const uint8_t* ch = m_chunkHeader.data();
        if (!IsChunkCode(ch)) return false; // the header ends in bytes never written
        const uint32_t size = Le32(ch + 4);
        if (IsFourCC(ch, "indx")) {
            const bool read = ReadOpenDmlIndex(true);
            if (read && !m_index.empty()) {
                // OpenDML entries are absolute once their base is added, so base 0 is the one
                // candidate. The call is still needed, because it sets m_frameSize and
                // m_largestSegment.
                if (!ResolveIndexBase(0)) return false;
                break;
            }
            // A super index never filled in, or naming indexes the end of the file cut off: the
            // file stopped before its writer finished.
            if (!(read || m_aviIndexPastEnd)) return false;
            // Entries gathered before the cut are dropped, since the fallback walks the movie list
            // and would otherwise append the same frames a second time.
            m_index.clear();
            m_presentFrames = 0;
            m_lastError = DVERR_NONE;
            if (!ReadAviTopLevelIndex(true)) return false;
            break;
        }
        if (IsFourCC(ch, "LIST")) {
            // Past the first stream list: the top-level chunks of the first RIFF hold the legacy index.
            if (!ReadAviTopLevelIndex(false)) return false;
            break;
        }
        pos += static_cast<int64_t>(PadEven(size));
        if (pos >= m_fileSize) return false;
        if (Seek(pos) < 0) {
            m_lastError = DVERR_READ;
            return false;
        }
    }
    // Leave the file at the first frame's chunk header, read.
    const auto first = std::find_if(m_index.begin(), m_index.end(), [](int64_t o) { return o != kMissingFrame; });
    // Index entries point at frame data, and the chunk header is the 8 bytes before it.
    if (first != m_index.end()) {
        if (Seek(*first - 8) < 0 || !ReadExact(m_chunkHeader.data(), 8)) {
            // Seek sets no error code itself, so a failed seek gets one here, while a code set by
            // ReadExact is kept.
            if (m_lastError == DVERR_NONE) m_lastError = DVERR_READ;
            return false;
        }
    }
    return true;
}

// Steps over the top-level chunks after the header list. An "idx1" chunk settles the index at
// once; the position of a "movi" list is remembered on the way, both as a possible base for the
// "idx1" offsets and as the fallback when no index follows. With openDmlCut set, "idx1" is
// refused.
bool CDVFile::ReadAviTopLevelIndex(bool openDmlCut)
{
    // The list size stored at byte 16 counts from byte 20, so a size of 300 puts the next
    // top-level chunk at 320.
    const int64_t headerEnd = static_cast<int64_t>(Le32(m_header.data() + 16)) + 20;
    if (Seek(headerEnd) < 0) {
        m_lastError = DVERR_READ;
        return false;
    }
    const uint8_t* ch = m_chunkHeader.data();
    int64_t at = headerEnd;
    int64_t movi = -1;
    for (;;) {
        if (!ReadExact(m_chunkHeader.data(), 8)) {
            // Running out of file here is an expected end of the walk and is cleared from
            // m_lastError; a real read error stops the build.
            if (m_lastError != DVERR_SHORT) return false;
            m_lastError = DVERR_NONE;
            break;
        }
        // Bytes that are no chunk end the data as the end of the file would: stepping through a zeroed
        // tail eight bytes at a time would take minutes.
        if (!IsChunkCode(ch)) break;
        const uint32_t sz = Le32(ch + 4);
        if (IsFourCC(ch, "idx1")) {
            // Beside an OpenDML index cut off by the end of the file, this one describes only a part.
            if (openDmlCut) return false;
            if (!ReadIdx1Index(sz) || m_index.empty()) return false;
            // The offsets may count from the start of the file or from the movie list. Trying both
            // is possible because ResolveIndexBase leaves the entries untouched when it fails.
            return ResolveIndexBase(0) || ResolveIndexBase(m_movieListOffset);
        }
        if (IsFourCC(ch, "LIST")) {
            uint8_t type[4];
            if (!ReadExact(type, 4)) {
                if (m_lastError != DVERR_SHORT) return false;
                m_lastError = DVERR_NONE;
                break;
            }
            if (IsFourCC(type, "movi")) {
                m_movieListOffset = at;
                movi = at;
                if (sz == 0) break; // never closed: the list runs to the end of the file
            }
            // A list holds at least its four type bytes, so a smaller size is damage. The zero
            // size of an unclosed movie list has already left the loop above.
            if (sz < 4) {
                m_lastError = DVERR_FORMAT;
                return false;
            }
        }
        // Computed from the header position rather than the current file position, because the
        // list type may have been read in between.
        at += 8 + static_cast<int64_t>(PadEven(sz));
        if (at >= m_fileSize) break;
        if (Seek(at) < 0) {
            m_lastError = DVERR_READ;
            return false;
        }
    }
    // No index: a copy or capture that stopped early. Its whole frames are those of the movie list.
    return movi >= 0 && IndexAviMovieList(movi);
}

// Rebuilds the index from the chunks themselves, for files that have no usable index. Chunks
// arrive through the callback in the order the scan meets them, and that order becomes the frame
// numbering.
bool CDVFile::IndexAviMovieList(int64_t movi)
{
    m_index.clear();
    m_presentFrames = 0;
    // A partial read counts as failure, so the scan does not interpret bytes that were not filled.
    const dv::AviReadAt read = [this](int64_t at, uint8_t* buf, uint32_t n) {
        return dvio::ReadAt(m_file, buf, n, at) == static_cast<int64_t>(n);
    };
    try {
        ScanAviMovieList(read, movi, m_fileSize, [this](const AviMovieChunk& c) {
            // 0x3030 is the characters "00", the stream number at the front of the chunk id. If no
            // index has named the video chunk yet, the first chunk of stream 00 decides it.
            if (m_videoChunkId == 0 && (c.id & 0xFFFF) == 0x3030) m_videoChunkId = c.id;
            if (c.id != m_videoChunkId) return;
            // An empty chunk stands for a dropped frame. It keeps its slot so that later frames
            // keep their numbers.
            m_index.push_back(c.size ? c.dataPos : kMissingFrame);
            if (c.size) ++m_presentFrames;
        });
    } catch (const std::bad_alloc&) {
        m_lastError = DVERR_MEMORY;
        return false;
    }
    m_aviIndexFromMovieList = !m_index.empty() && ResolveIndexBase(0);
    return m_aviIndexFromMovieList;
}

// Expects the file to be positioned just after the 8-byte chunk header and appends to m_index
// without clearing it. A super index calls this again for each standard index it names, with
// allowSuper false, so the recursion is one level deep. After a failure m_index may hold the
// entries of the indexes already read, and the caller has to clear them.
bool CDVFile::ReadOpenDmlIndex(bool allowSuper)
{
    uint8_t h[24];
    if (!ReadExact(h, sizeof h)) {
        if (m_lastError == DVERR_SHORT) m_aviIndexPastEnd = true; // cut off with the end of the file
        m_lastError = DVERR_READ;
        return false;
    }
    const uint8_t indexType = h[3];
    const uint32_t entries = Le32(h + 4);
    const uint32_t chunkId = Le32(h + 8);
    const int64_t base = static_cast<int64_t>(Le64(h + 12));
    // The first index read fixes the video chunk id; ResolveIndexBase later looks for this id in
    // front of the first frame.
    if (m_videoChunkId == 0) m_videoChunkId = chunkId;

    // The entry count comes from the file, so it is checked against the file size, in 64 bits,
    // before memory is taken for it.
    if (indexType == 1) {
        // Standard index: 8-byte entries. The count cannot exceed what the file could hold.
        if (static_cast<uint64_t>(entries) * 8 > static_cast<uint64_t>(std::max<int64_t>(m_fileSize, 0))) {
            m_lastError = DVERR_FORMAT;
            return false;
        }
        std::vector<uint8_t> e;
        try {
            e.resize(static_cast<size_t>(entries) * 8);
            m_index.reserve(m_index.size() + entries);
        } catch (const std::bad_alloc&) {
            m_lastError = DVERR_MEMORY;
            return false;
        }
        if (entries && !ReadExact(e.data(), static_cast<uint32_t>(e.size()))) {
            if (m_lastError == DVERR_SHORT) m_aviIndexPastEnd = true; // the end of the file cuts through it
            m_lastError = DVERR_READ;
            return false;
        }
        for (uint32_t i = 0; i < entries; ++i) {
            const uint32_t off = Le32(&e[i * 8]);
            const uint32_t size = Le32(&e[i * 8 + 4]);
            // Low 15 bits that are all zero mark a missing frame. A size of 144000 is 0x23280 and
            // leaves 0x3280, so it is present; 0x80000000 leaves nothing and is recorded as
            // missing.
            if (size & 0x7FFF) {
                // These entries point at the frame data, not at its chunk header, so nothing is
                // added for the header as it is for "idx1".
                m_index.push_back(base + off);
                ++m_presentFrames;
            } else {
                m_index.push_back(kMissingFrame);
            }
        }
        return true;
    }
    if (indexType == 0) {
        // An index of indexes names standard indexes only; a super index below it is not followed.
        if (!allowSuper) return true;
        if (static_cast<uint64_t>(entries) * 16 > static_cast<uint64_t>(std::max<int64_t>(m_fileSize, 0))) {
            m_lastError = DVERR_FORMAT;
            return false;
        }
        std::vector<uint8_t> e;
        try {
            e.resize(static_cast<size_t>(entries) * 16);
        } catch (const std::bad_alloc&) {
            m_lastError = DVERR_MEMORY;
            return false;
        }
        if (entries && !ReadExact(e.data(), static_cast<uint32_t>(e.size()))) {
            m_lastError = DVERR_READ;
            return false;
        }
        for (uint32_t i = 0; i < entries; ++i) {
            const int64_t off = static_cast<int64_t>(Le64(&e[i * 16]));
            // The 8 bytes skipped are the header of the standard index chunk, which the nested
            // call expects to be behind it. An offset beyond the end is noted separately, as it
            // tells a cut-off file from a damaged one and lets BuildAviIndex fall back to the
            // movie list.
            if (off < 0 || off + 8 >= m_fileSize || Seek(off + 8) < 0) {
                if (off >= 0 && off + 8 >= m_fileSize) m_aviIndexPastEnd = true;
                m_lastError = DVERR_READ;
                return false;
            }
            if (!ReadOpenDmlIndex(false)) return false;
        }
        return true;
    }
    // Other index types add no entries and are not an error. BuildAviIndex then sees an empty
    // index and turns to the top-level chunks.
    return true;
}

// Reads 16-byte entries, with the file positioned just after the chunk header. The offsets it
// stores are provisional: their base is unknown until ResolveIndexBase has run.
bool CDVFile::ReadIdx1Index(uint32_t size)
{
    if (static_cast<int64_t>(size) > m_fileSize) {
        m_lastError = DVERR_FORMAT;
        return false;
    }
    std::vector<uint8_t> data;
    try {
        data.resize(size);
        m_index.reserve(size / 16);
    } catch (const std::bad_alloc&) {
        m_lastError = DVERR_MEMORY;
        return false;
    }
    if (size && !ReadExact(data.data(), size)) {
        m_lastError = DVERR_READ;
        return false;
    }
    // The bound drops an incomplete entry at the end: a size of 40 gives two entries and ignores
    // the last 8 bytes.
    for (uint32_t i = 0; i + 16 <= size; i += 16) {
        const uint8_t* e = &data[i];
        const uint32_t id = Le32(e);
        if (m_videoChunkId == 0 && e[0] == '0' && e[1] == '0') m_videoChunkId = id;
        // The legacy index mixes the streams, so entries for sound and other chunks are passed
        // over.
        if (id != m_videoChunkId) continue;
        const uint32_t off = Le32(e + 8);
        const uint32_t sz = Le32(e + 12);
        if (sz & 0x7FFF) {
            // A legacy entry gives the position of the chunk header; adding its 8 bytes makes it
            // point at the frame data, as the other index builders do.
            m_index.push_back(static_cast<int64_t>(off) + 8);
            ++m_presentFrames;
        } else {
            m_index.push_back(kMissingFrame);
        }
    }
    return true;
}

// Checks a candidate base by looking for the video chunk id near the first present frame, and
// rewrites the entries when it is found. The search over several words absorbs small differences
// in where offsets count from. With the movie list at 2000 and a first entry of 12, reading starts
// at 2004, the id is the third word, at 2012, and the entry becomes 12 + 2000 + 8 = 2020, the
// start of the data.
bool CDVFile::ResolveIndexBase(int64_t base)
{
    const auto first = std::find_if(m_index.begin(), m_index.end(), [](int64_t o) { return o != kMissingFrame; });
    if (first == m_index.end()) return false;
    const int64_t at = *first + base - 8;
    uint8_t w[28];
    if (at < 0 || Seek(at) < 0) return false;
    bool err = false, shortRead = false;
    dvio::Read(m_file, w, sizeof w, &err, &shortRead);
    if (err || shortRead) return false;
    int found = -1;
    for (int i = 0; i < 6; ++i) // the size word must follow within the bytes read
        if (Le32(w + 4 * i) == m_videoChunkId) {
            found = i;
            break;
        }
    if (found < 0) return false;
    const uint32_t frameSize = Le32(w + 4 * found + 4);
    // A matching id is not enough: the word after it must also be a plausible frame size. No
    // member has been changed up to this point.
    if (frameSize == 0 || frameSize > kMaxFrameSize) return false;
    m_frameSize = frameSize;
    const int64_t adjust = base + 4 * found;
    m_largestSegment = m_frameSize;
    // Starting from 0 makes the first distance the length of everything before the first frame, so
    // m_largestSegment also covers the block that ReadHeaderBytes reads.
    int64_t previous = 0, last = kMissingFrame;
    for (int64_t& e : m_index) {
        if (e == kMissingFrame) continue;
        e += adjust;
        m_largestSegment = std::max(m_largestSegment, e - previous);
        previous = e;
        last = e;
    }
    // Covers the bytes after the last frame, which ReadTrailerBytes reads. For a file of 1000000
    // bytes with a 144000-byte last frame at 800000 this gives 56001, one more than the trailer
    // needs.
    if (last != kMissingFrame) m_largestSegment = std::max(m_largestSegment, m_fileSize - m_frameSize - last + 1);
    return true;
}

// Raw DV has no index, so the offsets are computed from the frame size, and the frame size is
// taken from the block headers of the first frame.
bool CDVFile::BuildRawDvIndex()
{
    m_index.clear();
    if (m_fileSize < kFrameSize525) return false;
    // Too short for one 625-line frame, so the file can hold a single 525-line frame. This case is
    // accepted by size alone, without the block checks below.
    if (m_fileSize < kFrameSize625) {
        m_frameSize = kFrameSize525;
        m_index.push_back(0);
        m_presentFrames = 1;
        m_largestSegment = kFrameSize525;
        return true;
    }
    std::vector<uint8_t> b(kFrameSize625);
    if (dvio::ReadAt(m_file, b.data(), b.size(), 0) != static_cast<int64_t>(b.size())) {
        m_lastError = DVERR_READ;
        return false;
    }
    // Compares the section in the high four bits of the first byte, then the sequence byte and the
    // block number; a negative argument means that byte is not compared.
    auto blk = [&](size_t at, uint8_t section, int seq, int no) {
        const uint8_t* p = &b[at];
        return (p[0] >> 4) == section && (seq < 0 || p[1] == seq) && (no < 0 || p[2] == no);
    };
    // The same pattern of blocks is tested at the start, in the middle and at 120000. The sequence
    // byte is left open at 120000, because that position is either inside a 625-line frame or at
    // the start of the next 525-line one.
    const bool ok = blk(0, 1, 0x07, 0) && blk(80, 3, 0x07, 0) && blk(160, 3, 0x07, 1) && blk(240, 5, -1, -1) &&
                    blk(72000, 1, 0x67, 0) && blk(72080, 3, 0x67, 0) && blk(72160, 3, 0x67, 1) &&
                    blk(72240, 5, -1, -1) && blk(120000, 1, -1, 0) && blk(120080, 3, -1, 0) &&
                    blk(120160, 3, -1, 1) && blk(120240, 5, -1, -1);
    if (!ok) return false;
    // Sequences count from 0, so number 0xA exists in a frame of twelve but not in one of ten.
    // Either of the two blocks is enough, so one damaged header does not change the result.
    const bool twelve = (b[120000 + 1] >> 4) == 0xA || (b[120080 + 1] >> 4) == 0xA;
    m_frameSize = (twelve ? 12 : 10) * kDifSequenceSize;
    // Zeros after the last frame written (a copy stopped after its space was taken) are no frames.
    const AviReadAt read = [this](int64_t at, uint8_t* buf, uint32_t n) {
        return dvio::ReadAt(m_file, buf, n, at) == static_cast<int64_t>(n);
    };
    const int64_t count = WrittenRawDvFrames(read, m_fileSize, m_frameSize);
    if (count == 0) return false;
    try {
        m_index.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        m_lastError = DVERR_MEMORY;
        return false;
    }
    for (int64_t k = 0; k < count; ++k) m_index[static_cast<size_t>(k)] = k * m_frameSize;
    m_presentFrames = count;
    m_largestSegment = m_frameSize;
    return true;
}

// The result is collected in a local index and moved into the members after the frame size has
// been checked, so a rejected file leaves them unchanged.
bool CDVFile::BuildMovIndex()
{
    Mp4DvIndex idx;
    if (!BuildMp4DvIndex(m_file, m_fileSize, idx)) return false;
    if (idx.frameSize == 0 || idx.frameSize > kMaxFrameSize) return false;
    m_index = std::move(idx.offsets);
    m_frameSize = idx.frameSize;
    m_presentFrames = idx.presentFrames;
    m_largestSegment = idx.largestSegment;
    return true;
}

// A false result has two meanings: with missing set, the frame is a known gap and m_lastError is
// untouched; otherwise the index, the frame number or the seek failed. On success the file stands
// at the first byte of the frame.
bool CDVFile::SeekToFrame(bool& missing, int64_t frame)
{
    missing = false;
    if (m_index.empty() && !BuildFrameIndex()) return false;
    if (frame < 0 || frame >= static_cast<int64_t>(m_index.size())) {
        m_lastError = DVERR_READ;
        return false;
    }
    const int64_t off = m_index[static_cast<size_t>(frame)];
    if (off == kMissingFrame) {
        missing = true;
        return false;
    }
    if (Seek(off) < 0) {
        m_lastError = DVERR_READ;
        return false;
    }
    return true;
}

// ---- segment copy

bool CDVFile::ReadHeaderBytes(uint8_t* buffer, int64_t& size)
{
    // A segment copy calls this first, then ReadNextSegment until it returns false, then
    // ReadTrailerBytes. The buffer needs room for m_largestSegment bytes in all three.
    m_lastError = DVERR_NONE;
    m_segmentCursor = 0;
    if (m_fileType != DVFT_AVI_TYPE1 && m_fileType != DVFT_AVI_TYPE2 && m_fileType != DVFT_DV_MOV) return false;
    if (m_index.empty()) return false;
    const auto first = std::find_if(m_index.begin(), m_index.end(), [](int64_t o) { return o != kMissingFrame; });
    if (first == m_index.end()) return false;
    if (*first > m_largestSegment) {
        m_lastError = DVERR_FORMAT;
        return false;
    }
    // Reading exactly up to the first frame leaves the file positioned on it, which
    // ReadNextSegment depends on.
    if (Seek(0) < 0 || !ReadExact(buffer, static_cast<uint32_t>(*first))) {
        m_lastError = DVERR_READ;
        return false;
    }
    m_segmentCursor = first - m_index.begin();
    size = *first;
    return true;
}

// Reads from the current file position without seeking, so nothing else may move the file between
// calls. A false result with DVERR_NONE is the normal end; another code means the copy failed.
bool CDVFile::ReadNextSegment(uint8_t* buffer, int64_t& size)
{
    m_lastError = DVERR_NONE;
    if (m_fileType != DVFT_AVI_TYPE1 && m_fileType != DVFT_AVI_TYPE2 && m_fileType != DVFT_DV_MOV) return false;
    const int64_t n = static_cast<int64_t>(m_index.size());
    while (m_segmentCursor < n && m_index[static_cast<size_t>(m_segmentCursor)] == kMissingFrame) ++m_segmentCursor;
    if (m_segmentCursor >= n) return false;
    const int64_t from = m_index[static_cast<size_t>(m_segmentCursor)];
    int64_t next = m_segmentCursor + 1;
    while (next < n && m_index[static_cast<size_t>(next)] == kMissingFrame) ++next;
    // A segment runs from one present frame to the next and so carries the sound chunks and
    // headers between them: frames at 2020 and 150020 give 148000 bytes. The last segment is the
    // bare frame, and what follows it belongs to the trailer.
    const int64_t seg = next < n ? m_index[static_cast<size_t>(next)] - from : m_frameSize;
    // Zero or less means the offsets do not rise in file order, which a sequential copy cannot
    // follow. The upper limit protects the caller's buffer.
    if (seg <= 0 || seg > m_largestSegment) {
        m_lastError = DVERR_FORMAT;
        return false;
    }
    if (!ReadExact(buffer, static_cast<uint32_t>(seg))) {
        m_lastError = DVERR_READ;
        return false;
    }
    ++m_segmentCursor;
    size = seg;
    return true;
}

// Seeks for itself, unlike ReadNextSegment. A file that ends with its last frame succeeds with
// size 0.
bool CDVFile::ReadTrailerBytes(uint8_t* buffer, int64_t& size)
{
    m_lastError = DVERR_NONE;
    if (m_fileType != DVFT_AVI_TYPE1 && m_fileType != DVFT_AVI_TYPE2 && m_fileType != DVFT_DV_MOV) return false;
    const auto last = std::find_if(m_index.rbegin(), m_index.rend(), [](int64_t o) { return o != kMissingFrame; });
    if (last == m_index.rend()) return false;
    const int64_t from = *last + m_frameSize;
    const int64_t rest = m_fileSize - from;
    if (rest < 0 || rest > m_largestSegment) {
        m_lastError = DVERR_FORMAT;
        return false;
    }
    if (Seek(from) < 0 || (rest > 0 && !ReadExact(buffer, static_cast<uint32_t>(rest)))) {
        m_lastError = DVERR_READ;
        return false;
    }
    size = rest;
    return true;
}

// ---- breaks

void CDVFile::DetectBreaks(int64_t /*frame*/, uint32_t& found) const
{
    // Compares the values decoded from the current frame with those in m_meta.prev, so the caller
    // must have decoded the frame and must move cur to prev afterwards.
    const DVMetaValues& c = m_meta.cur;
    const DVMetaValues& p = m_meta.prev;
    found = 0;
    // Hours of -1 mean the frame has no timecode. Two such frames in a row are no break, while a
    // timecode that appears or disappears is one.
    if (p.tcHours == -1) {
        if (c.tcHours != -1) found |= DVBREAK_TIMECODE;
    } else if (c.tcHours == -1) {
        found |= DVBREAK_TIMECODE;
    } else {
        int32_t h = p.tcHours, m = p.tcMinutes, s = p.tcSeconds, f = p.tcFrames;
        // The previous timecode is advanced by one frame and must equal the current one. After
        // 01:02:03:04 the expected value is 01:02:03:05; a repeated 01:02:03:04 is a break just as
        // a jump is.
        IncrementTimecode(h, m, s, f);
        if (h != c.tcHours || m != c.tcMinutes || s != c.tcSeconds || f != c.tcFrames) found |= DVBREAK_TIMECODE;
    }
    if (c.recValid && p.recValid) {
        // Many frames share one recording second, so an equal time or one step forward is
        // continuous. After 100, both 100 and 101 pass, while 99 and 102 are breaks.
        if (c.recTime < p.recTime || c.recTime > p.recTime + 1) found |= DVBREAK_RECDATE;
    } else if (c.recValid != p.recValid) {
        found |= DVBREAK_RECDATE;
    }
    if (c.shutter != p.shutter) found |= DVBREAK_SHUTTER;
    if (c.iris != p.iris) found |= DVBREAK_IRIS;
    if (c.stabilizer != p.stabilizer) found |= DVBREAK_STABILIZER;
    if (c.gain != p.gain) found |= DVBREAK_GAIN;
    if (c.aeMode != p.aeMode) found |= DVBREAK_AEMODE;
    if (c.whiteBalance != p.whiteBalance) found |= DVBREAK_WHITEBALANCE;
    if (c.focus != p.focus) found |= DVBREAK_FOCUS;
    if (c.audioSampling != p.audioSampling) found |= DVBREAK_AUDIOSAMPLING;
    if (c.audioLock != p.audioLock) found |= DVBREAK_AUDIOLOCK;
    if (c.userBits != p.userBits) found |= DVBREAK_USERBITS;
    // A break is noted when the index falls back to 0, not when it becomes non-zero, so a marked
    // stretch gives one break, at its end.
    if (c.tapeIndex == 0 && p.tapeIndex != 0) found |= DVBREAK_TAPEINDEX;
}

// Resetting m_scanned is what makes the next ScanFrames do its work again instead of returning at
// once.
void CDVFile::ClearBreakMaps()
{
    m_scenes.clear();
    for (auto& s : m_breaks) s.clear();
    m_scanned = false;
}

// Merges the kinds selected by m_sceneMask. The sets per kind are filled regardless of the mask,
// so a changed mask needs this call and no new scan.
void CDVFile::BuildBreakMaps()
{
    m_scenes.clear();
    for (size_t i = 0; i < kDVBreakKinds.size(); ++i)
        if (m_sceneMask & kDVBreakKinds[i]) m_scenes.insert(m_breaks[i].begin(), m_breaks[i].end());
}

// Looks strictly after the given frame and falls back to the last frame. With breaks at 100 and
// 250, frame 100 leads to 250, and 250 leads to the end.
bool CDVFile::FindNextBreak(int64_t frame, int64_t& next)
{
    if (m_file == kNoFile || (m_index.empty() && !BuildFrameIndex())) return false;
    const auto it = m_scenes.upper_bound(frame);
    next = it != m_scenes.end() ? *it : m_frameCount - 1;
    return true;
}

// The counterpart looks strictly before the frame and falls back to frame 0, which needs no index.
// With breaks at 100 and 250, frame 250 leads to 100, and 100 leads to 0.
bool CDVFile::FindPreviousBreak(int64_t frame, int64_t& previous)
{
    if (m_file == kNoFile) return false;
    const auto it = m_scenes.lower_bound(frame);
    previous = it != m_scenes.begin() ? *std::prev(it) : 0;
    return true;
}

// Records the breaks of one frame at a time, for callers that go through the file themselves. The
// comparison is with the frame loaded by the previous call, so the frames have to come in order
// for the breaks to mean anything.
bool CDVFile::LoadPacksFromFrame(int64_t frame, const uint8_t* buffer, int32_t& sceneFlag)
{
    sceneFlag = 0;
    if (m_file == kNoFile) {
        m_lastError = DVERR_NONE;
        return false;
    }
    if (m_frameSize == 0) BuildFrameIndex();
    m_linePeriod = LinePeriodForFrameSize(m_frameSize);
    // Without clearing, a pack absent from this frame would keep the value of an earlier one. With
    // a null buffer the table stays empty and is decoded as such.
    m_packs.Clear();
    if (buffer) FillPackTable(buffer, m_frameSize);
    DecodePacks();
    if (frame > 0) {
        uint32_t found = 0;
        DetectBreaks(frame, found);
        for (size_t i = 0; i < kDVBreakKinds.size(); ++i) {
            if (!(found & kDVBreakKinds[i])) continue;
            m_breaks[i].insert(frame);
            // The sets per kind take the break in either case; the mask decides only whether it
            // counts as a scene and is reported to the caller.
            if (m_sceneMask & kDVBreakKinds[i]) {
                m_scenes.insert(frame);
                sceneFlag = 1;
            }
        }
    }
    m_meta.prev = m_meta.cur;
    return true;
}

// ---- the complete scan

bool CDVFile::ScanFrames(IScanProgress* progress)
{
    // Only a completed scan sets this flag, so one that failed or was cancelled starts again from
    // the first frame.
    if (m_scanned) return true;
    m_lastError = DVERR_NONE;
    if (m_file == kNoFile || !BuildFrameIndex()) return false;
    ClearBreakMaps();

    if (m_csvOut != kNoFile && (m_dateSource == 7 || m_dateSource == 8)) {
        if (!ReadFileDateBase()) m_dateSource = 1;
    }
    m_linePeriod = LinePeriodForFrameSize(m_frameSize);
    const int64_t count = static_cast<int64_t>(m_index.size());
    // The frames are read ahead by other threads, a few frames to a read: the copy out of the page cache
    // is most of the work, and the packs looked at here are a small part of each frame.
    std::vector<CFileReadAhead::Range> ranges;
    std::vector<int64_t> rangeEnds;   // the frame after each range's last one
    std::vector<int64_t> rangeStarts; // where each range starts in the file
    // Groups neighbouring frames into shared reads. With 144000-byte frames and 8000-byte gaps,
    // six frames span 904000 bytes and fit; a seventh would need 1056000, over the limit of
    // 1048576, and opens a new range.
    for (int64_t n = 0; n < count; ++n) {
        const int64_t off = m_index[static_cast<size_t>(n)];
        if (off == kMissingFrame) continue;
        if (!ranges.empty()) {
            CFileReadAhead::Range& r = ranges.back();
            const int64_t end = r.start + static_cast<int64_t>(r.bytes);
            // Frames in file order with small gaps (an AVI's sound chunks) share a read.
            if (off >= end && off - end <= kFrameGapInRead &&
                off + static_cast<int64_t>(m_frameSize) - r.start <= kFramesReadBytes) {
                r.bytes = static_cast<size_t>(off + m_frameSize - r.start);
                // Ends are counted in frame numbers, so a missing frame between two frames of one
                // range does not split it.
                rangeEnds.back() = n + 1;
                continue;
            }
        }
        ranges.push_back({off, m_frameSize});
        rangeEnds.push_back(n + 1);
        rangeStarts.push_back(off);
    }
    // The ranges are moved into the reader, which is why their starts and ends are kept in
    // separate vectors.
    CFileReadAhead reader(FileDescriptor(m_file), std::move(ranges));
    CFileReadAhead::Block block;
    size_t range = 0;
    bool haveBlock = false;
    const int64_t last = count - 1;
    int32_t lastPercent = -1;
    bool csvOk = true;
    for (int64_t n = 0; n < count; ++n) {
        // Relaxed order is enough for a bare position counter; it must not be used to tell whether
        // other results of the scan are ready.
        m_scanPosition.store(n, std::memory_order_relaxed);
        const int64_t off = m_index[static_cast<size_t>(n)];
        if (off == kMissingFrame) {
            m_breaks[13].insert(n); // dropped frame
        } else {
            // The range number and the blocks advance together: the first fetch stays at range 0,
            // and later ones step on by one. Missing frames do not reach this point, so they
            // cannot put the two out of step.
            if (!haveBlock || n >= rangeEnds[range]) {
                if (haveBlock) ++range;
                haveBlock = reader.Next(block);
                if (!haveBlock) {
                    m_lastError = block.error == ENOMEM ? DVERR_MEMORY : DVERR_READ;
                    if (block.error && block.error != ENOMEM) SetLastError(Win32ErrorFromErrno(block.error));
                    FlushCsv();
                    return false;
                }
            }
            const int64_t at = off - rangeStarts[range];
            // The block may hold fewer bytes than the range asked for, so the whole frame must lie
            // inside it before its packs are read.
            if (at < 0 || static_cast<uint64_t>(at) + m_frameSize > block.bytes) {
                m_lastError = DVERR_READ;
                FlushCsv();
                return false;
            }
            const uint8_t* frame = block.data + at;
            m_packs.Clear();
            FillPackTable(frame, m_frameSize);
            DecodePacks();
            uint32_t found = 0;
            // The first frame has nothing to be compared with.
            if (n > 0) {
                DetectBreaks(n, found);
                for (size_t i = 0; i < kDVBreakKinds.size(); ++i)
                    if (found & kDVBreakKinds[i]) m_breaks[i].insert(n);
            }
            if (m_csvOut != kNoFile && m_csvRowMode == DVEXPORT_SUBTITLES) {
                if (!WriteSubtitleFrame(n)) return false;
            } else if (m_csvOut != kNoFile && CsvRowWanted(n, found)) {
                csvOk = m_dateSource == 2 ? WriteCsvRow(n) : WriteCsvTimeRow(n);
                if (!csvOk) return false;
            }
            // A missing frame leaves prev alone, so the next present frame is compared with the
            // last one that had data. With timecodes ending in 04 and 06 around a gap, 05 is
            // expected and a timecode break is recorded too.
            m_meta.prev = m_meta.cur;
        }
        if (progress) {
            // A file of one frame has last equal to 0, and the test avoids dividing by it.
            // Otherwise frame 1500 with a last frame of 3000 gives 50.
            const int32_t percent = last > 0 ? static_cast<int32_t>(n * 100 / last) : 100;
            if (percent > lastPercent) {
                progress->SetPos(percent);
                lastPercent = percent;
            }
            if (n % 20 == 0) {
                progress->PumpMessages();
                if (progress->IsCancelled()) {
                    // Said on the window's thread only: a worker's cancel is silent (and a box
                    // cannot be shown from another thread).
                    if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread()) {
                        MessageBoxRequest req;
                        req.parent = qobject_cast<QWidget*>(m_ownerWindow);
                        req.caption = QStringLiteral("Cancelled");
                        req.text = QStringLiteral("Operation Cancelled");
                        req.type = MB_OK | MB_ICONSTOP;
                        CMessageBoxService::Show(req);
                    }
                    m_lastError = DVERR_CANCELLED;
                    FlushCsv();
                    return false;
                }
            }
        }
        // Checked for each frame, independently of the progress object, so a scan running without
        // one can be stopped as well.
        if (m_stopRequest) {
            m_lastError = DVERR_CANCELLED;
            FlushCsv();
            return false;
        }
    }
    // The end of the output is part of the scan: if finishing the subtitles or the final flush
    // fails, m_scanned stays false and the merged scene set is not rebuilt.
    if (m_csvOut != kNoFile && m_csvRowMode == DVEXPORT_SUBTITLES && !EndSubtitles(count)) return false;
    if (m_csvOut != kNoFile && !FlushCsv()) return false;
    m_scanned = true;
    BuildBreakMaps();
    return true;
}
