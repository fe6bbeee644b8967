// The AVI header chunks editors keep: the INFO placeholder our writers reserve, the "Tdat" start
// timecode and reel name, the OpenDML "vprp" video properties and the copied editor chunks.
#include <algorithm>
#include <cstdio>
#include <new>

#include "dv/Bytes.h"
#include "dv/DVFile.h"

using namespace dv;

namespace {

// 8 bytes of list header plus 152 of content: 4 for the list type, two timecode entries of 8 + 18
// and two reel entries of 8 + 40. It must equal the whole placeholder, since WriteTdatChunk
// overwrites it in place.
constexpr uint32_t kTdatSize = 160;
// 8 bytes of chunk header plus 100 of content: nine 32-bit values (36 bytes) and two field records
// of 32 bytes each.
constexpr uint32_t kVprpSize = 108;
// Exclusive limit on the collected bytes, chunk headers and padding included.
constexpr uint32_t kMaxCollected = 73732;
// Bounds the two buffers WriteVprpChunk holds in memory at once, the bytes as they were and the
// bytes as they will be.
constexpr int64_t kMaxVprpMove = 0x500000;
constexpr uint32_t kMaxTdatList = 1u << 16;

// Drop frame text uses semicolons between all four fields: 1, 2, 3, 4 gives "01;02;03;04",
// otherwise "01:02:03:04". Two-digit fields make 11 characters, which is the length the entry size
// check in WriteTdatTimecode works with.
std::string TimecodeText(int32_t h, int32_t m, int32_t s, int32_t f, bool drop)
{
    char t[32];
    std::snprintf(t, sizeof t, drop ? "%02d;%02d;%02d;%02d" : "%02d:%02d:%02d:%02d", h, m, s, f);
    return t;
}

// How many bytes of UTF-8 text fit in `max` bytes without cutting a character.
size_t Utf8Fit(const std::string& s, size_t max)
{
    if (s.size() <= max) return s.size();
    // s[n] is the first byte to be left out. If it is a continuation byte the cut would fall
    // inside a character, so n steps back to that character's lead byte. With max 39 and a
    // two-byte character at 38 and 39, s[39] is a continuation byte and the result is 38.
    size_t n = max;
    while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

} // namespace

// Lays out one complete Tdat list at fixed offsets, with the same timecode in tc_O and tc_A and
// the same reel name in rn_O and rn_A. The array starts as zeros, which supplies the terminators
// and the unused tail of each entry. Text too long for its entry is shortened at a character
// boundary.
std::array<uint8_t, 160> BuildTdatList(const std::string& tc, const std::string& reel)
{
    std::array<uint8_t, kTdatSize> b{};
    PutFourCC(&b[0], "LIST");
    // A list size leaves out its own 8-byte header: 160 - 8 = 152.
    PutLe32(&b[4], 152);
    PutFourCC(&b[8], "Tdat");
    PutFourCC(&b[12], "tc_O");
    PutLe32(&b[16], 18);
    // At most 17 of the 18 bytes are filled, so a zero always ends the text.
    std::copy_n(tc.begin(), Utf8Fit(tc, 17), &b[20]);
    PutFourCC(&b[38], "tc_A");
    PutLe32(&b[42], 18);
    std::copy_n(tc.begin(), Utf8Fit(tc, 17), &b[46]);
    PutFourCC(&b[64], "rn_O");
    PutLe32(&b[68], 40);
    // 39 of the 40 bytes at most, again to keep a closing zero.
    std::copy_n(reel.begin(), Utf8Fit(reel, 39), &b[72]);
    PutFourCC(&b[112], "rn_A");
    PutLe32(&b[116], 40);
    std::copy_n(reel.begin(), Utf8Fit(reel, 39), &b[120]);
    return b;
}

namespace {

// The reel entries are still present but all zero, which SubChunkText reads back as no name.
std::array<uint8_t, kTdatSize> BuildTdat(const std::string& tc) { return BuildTdatList(tc, {}); }

// Chunks picked by their own code; a LIST is judged by its type in IsEditorList instead.
bool IsEditorChunk(const uint8_t* id)
{
    return IsFourCC(id, "PrmA") || IsFourCC(id, "SCMD") || IsFourCC(id, "PrmL") || IsFourCC(id, "_PMX") ||
           IsFourCC(id, "Cr8r");
}
bool IsEditorList(const uint8_t* type)
{
    return IsFourCC(type, "INFO") || IsFourCC(type, "Cdat") || IsFourCC(type, "Pdat") || IsFourCC(type, "Tdat");
}

// dataAt is an index into the loaded list data, not a position in the file.
struct SubChunk {
    size_t dataAt = 0;
    uint32_t size = 0;
};

// Walks the sub-chunks of a list's data; each sub-chunk stays inside the data.
template <typename F> void WalkSubChunks(const std::vector<uint8_t>& data, size_t end, F&& f)
{
    // The data starts after the list type, so index 0 is the first sub-chunk's code. `end` is
    // passed apart from data.size() because ReadTdatChunk returns four bytes more than it reads.
    size_t i = 0;
    while (i + 5 < end && i + 8 <= end) {
        const uint8_t* id = &data[i];
        const uint32_t size = Le32(&data[i + 4]);
        const size_t dataAt = i + 8;
        // dataAt is at most `end` here, so the subtraction cannot wrap. A sub-chunk claiming more
        // than what is left ends the walk, and the ones before it have already been handed over.
        if (size > end - dataAt) break;
        f(id, SubChunk{dataAt, size});
        // Sub-chunks start on even offsets: one of 17 bytes is followed by a pad byte. The step
        // may land one past `end`, which the loop condition then catches.
        i = dataAt + static_cast<size_t>(PadEven(size));
    }
}

// Returns a null string for an entry that is too small or starts with a zero, and the callers'
// caches test for null. The text ends at the first zero or after size - 3 bytes, so an 18-byte
// timecode entry gives at most 15 characters, enough for the usual 11.
QString SubChunkText(const std::vector<uint8_t>& data, SubChunk c)
{
    if (c.size < 3) return {};
    const size_t max = c.size - 3;
    size_t len = 0;
    while (len < max && data[c.dataAt + len] != 0) ++len;
    if (len == 0) return {};
    return QString::fromLocal8Bit(reinterpret_cast<const char*>(&data[c.dataAt]), static_cast<qsizetype>(len));
}

} // namespace

// A short write counts as failure. No error code is set here; the callers set DVERR_WRITE
// themselves.
bool CDVFile::WriteAt(int64_t pos, const void* buf, uint32_t count)
{
    if (Seek(pos) < 0) return false;
    return dvio::Write(m_file, buf, count) == count;
}

// Finds the INFO list whose first sub-chunk is "VoKt" and returns its whole length, header and
// padding included. The file position is part of the result: on success it stands at the start of
// the list, and the callers read it from there before doing anything else. A return of 0 means
// either none found or an error, told apart by m_lastError.
int32_t CDVFile::FindPlaceholderChunk(DVFileHandle file)
{
    m_lastError = DVERR_NONE;
    uint8_t h[164];
    if (file == kNoFile || dvio::Seek(file, 0, dvio::Origin::Begin) < 0 || dvio::Read(file, h, 164) != 164) {
        m_lastError = DVERR_READ;
        return 0;
    }
    if (!IsFourCC(h, "RIFF")) return 0;
    // The walk stops at whichever comes first, the end the RIFF declares or the real end of the
    // file, so a file cut short does not lead to reads beyond it.
    const int64_t riffEnd = static_cast<int64_t>(PadEven(Le32(h + 4))) + 8;
    const int64_t fileSize = dvio::Size(file);
    const int64_t end = std::min(riffEnd, fileSize);
    // The fixed 164-byte header block is skipped whole, so the walk begins at the chunk boundary
    // right behind it.
    int64_t pos = 164;
    while (pos + 8 <= end) {
        uint8_t ch[16];
        if (dvio::Seek(file, pos, dvio::Origin::Begin) < 0 || dvio::Read(file, ch, 8) != 8) {
            m_lastError = DVERR_READ;
            return 0;
        }
        if (!IsChunkCode(ch)) return 0; // the end of the data
        const uint32_t size = Le32(ch + 4);
        if (IsFourCC(ch, "LIST")) {
            // A list must at least hold its 4-byte type.
            if (size < 4) {
                m_lastError = DVERR_FORMAT;
                return 0;
            }
            // Takes the list type and the code of the first sub-chunk in one read, as both are
            // needed to know the placeholder from an ordinary INFO list.
            if (dvio::Read(file, ch + 8, 8) != 8) {
                m_lastError = DVERR_READ;
                return 0;
            }
            if (IsFourCC(ch + 8, "INFO") && IsFourCC(ch + 12, "VoKt")) {
                // The reads above moved the position 16 bytes into the list, while the callers
                // expect to find its start.
                if (dvio::Seek(file, pos, dvio::Origin::Begin) < 0) {
                    m_lastError = DVERR_READ;
                    return 0;
                }
                // A list size of 152 gives 160, the length WriteTdatChunk asks for, and 100 gives
                // the 108 WriteVprpChunk needs.
                return static_cast<int32_t>(PadEven(size) + 8);
            }
        }
        // Every step moves forward by a whole chunk, so a damaged size cannot make the walk loop.
        pos += 8 + static_cast<int64_t>(PadEven(size));
    }
    return 0;
}

// Puts a start timecode with an empty reel name over the reserved placeholder. Nothing in the file
// moves and no size field changes, because the new list is exactly as long as the old one. False
// with DVERR_NONE means a precondition was not met, such as no writable file or no placeholder of
// that length.
bool CDVFile::WriteTdatChunk(int32_t hours, int32_t minutes, int32_t seconds, int32_t frames, bool dropFrame)
{
    m_lastError = DVERR_NONE;
    // Also accepts a file that has no type yet but whose header already starts as a RIFF.
    const bool aviForWrite = m_fileType == DVFT_NONE && IsFourCC(m_header.data(), "RIFF");
    if (m_fileType != DVFT_AVI_TYPE1 && m_fileType != DVFT_AVI_TYPE2 && !aviForWrite) return false;
    if (m_file == kNoFile || !m_writeAccess) return false;
    // Only an exact length will do: a larger placeholder would leave bytes behind the new list
    // that are not a chunk, and a walk would stop or fail there.
    if (FindPlaceholderChunk(m_file) != static_cast<int32_t>(kTdatSize)) return false;
    const int64_t at = dvio::Seek(m_file, 0, dvio::Origin::Current);
    const auto list = BuildTdat(TimecodeText(hours, minutes, seconds, frames, dropFrame));
    if (at < 0 || !WriteAt(at, list.data(), kTdatSize)) {
        m_lastError = DVERR_WRITE;
        return false;
    }
    return true;
}

// Inserts the vprp chunk at the end of the first stream list. The bytes between that point and the
// placeholder slide up by 108 and use up the placeholder, so whatever lies behind it keeps its
// position and the file keeps its length. If a write fails, the former bytes are written back.
bool CDVFile::WriteVprpChunk(int32_t aspectX, int32_t aspectY, bool interlaced)
{
    m_lastError = DVERR_NONE;
    if (m_file == kNoFile || !m_writeAccess) return false;
    uint8_t* h = m_header.data();
    // S is the end of the first stream list: the list starts at 88, its size field is at 92, and
    // the size counts from 96.
    const int64_t s = static_cast<int64_t>(Le32(h + 92)) + 96;
    if (FindPlaceholderChunk(m_file) != static_cast<int32_t>(kVprpSize)) return false;
    const int64_t p = dvio::Seek(m_file, 0, dvio::Origin::Current);
    if (p < 0 || p < s) return false;
    // The room must come from outside the header list: one inside it would leave the list 108 bytes
    // longer than what it holds.
    const int64_t headerListEnd = static_cast<int64_t>(Le32(h + 16)) + 20;
    // The header list starts at 12 and its size counts from 20, hence the 20 above.
    if (p < headerListEnd) return false;
    const int64_t d = p - s;
    if (d + kVprpSize > kMaxVprpMove) return false;

    // The bytes from S to the end of the placeholder, as they are now, to put back if the move fails.
    std::vector<uint8_t> original, moved;
    try {
        original.resize(static_cast<size_t>(d + kVprpSize));
        moved.resize(static_cast<size_t>(d + kVprpSize));
    } catch (const std::bad_alloc&) {
        m_lastError = DVERR_MEMORY;
        return false;
    }
    if (dvio::ReadAt(m_file, original.data(), original.size(), s) != static_cast<int64_t>(original.size())) {
        m_lastError = DVERR_READ;
        return false;
    }
    // The last 108 bytes of `original` are the placeholder and are not copied. With S at 400 and
    // the placeholder at 2400, d is 2000: bytes 400 to 2399 land at 508 to 2507, just where the
    // placeholder ended.
    std::copy_n(original.begin(), static_cast<size_t>(d), moved.begin() + kVprpSize);

    uint8_t* v = moved.data();
    PutFourCC(v, "vprp");
    PutLe32(v + 4, 100);
    uint8_t* f = v + 8;
    const uint32_t scale = Le32(h + 128), rate = Le32(h + 132);
    const uint32_t width = Le32(h + 64), height = Le32(h + 68);
    uint32_t ax = static_cast<uint32_t>(aspectX), ay = static_cast<uint32_t>(aspectY);
    // Each half of the aspect value has 16 bits, so both numbers are halved together to keep their
    // ratio: 131072 by 98304 becomes 32768 by 24576, still 4:3. Sixteen halvings bring any 32-bit
    // value into range, so the limit of 17 is enough.
    for (int i = 0; i < 17 && (ax > 0xFFFF || ay > 0xFFFF); ++i) {
        ax /= 2;
        ay /= 2;
    }
    PutLe32(f + 0, 0);
    PutLe32(f + 4, 0);
    // Frames per second rounded up, so 30000 / 1001 is stored as 30. A scale of 0 would divide by
    // zero and gives 0 instead.
    PutLe32(f + 8, scale ? static_cast<uint32_t>((static_cast<uint64_t>(rate) + scale - 1) / scale) : 0);
    PutLe32(f + 12, width);
    PutLe32(f + 16, height);
    PutLe32(f + 20, (ax << 16) | (ay & 0xFFFF));
    PutLe32(f + 24, width);
    PutLe32(f + 28, height);
    PutLe32(f + 32, interlaced ? 2 : 1);
    // An interlaced picture of 480 lines is described as two fields of 240. The second record then
    // ends in 240, and a progressive picture leaves that record zero so that the chunk stays 100
    // bytes long.
    const uint32_t fh = interlaced ? height / 2 : height;
    const std::array<uint32_t, 8> field1{fh, width, fh, width, 0, 0, 0, 0};
    const std::array<uint32_t, 8> field2 =
        interlaced ? std::array<uint32_t, 8>{fh, width, fh, width, 0, 0, 0, fh} : std::array<uint32_t, 8>{};
    for (size_t i = 0; i < 8; ++i) {
        PutLe32(f + 36 + 4 * i, field1[i]);
        PutLe32(f + 68 + 4 * i, field2[i]);
    }

    // Move the data first; only a completed move earns the enlarged header.
    if (!WriteAt(s, moved.data(), static_cast<uint32_t>(moved.size()))) {
        m_lastError = DVERR_WRITE;
        // Part of the new bytes may already be in the file, so the whole range is written back.
        WriteAt(s, original.data(), static_cast<uint32_t>(original.size()));
        return false;
    }
    std::array<uint8_t, 164> newHeader = m_header;
    // Both the header list and the stream list inside it now hold the new chunk, so each size
    // grows by 108. The RIFF size stays, as the room came from a placeholder in the same RIFF.
    PutLe32(newHeader.data() + 16, Le32(h + 16) + kVprpSize);
    PutLe32(newHeader.data() + 92, Le32(h + 92) + kVprpSize);
    if (!WriteAt(0, newHeader.data(), 164)) {
        m_lastError = DVERR_WRITE;
        // By now the data has moved, so undoing takes both parts: the old bytes from S and the old
        // header.
        WriteAt(s, original.data(), static_cast<uint32_t>(original.size()));
        WriteAt(0, m_header.data(), 164);
        return false;
    }
    // The copy in memory follows only after the file has the new header, so the two agree on every
    // earlier return.
    m_header = newHeader;
    return true;
}

// Wants the RIFF code and room for the 4-byte form type. The type itself is not compared, so
// "AVIX" segments pass as well as the first one.
bool CDVFile::WalkCheckRiff(uint8_t* hdr12)
{
    if (!IsFourCC(hdr12, "RIFF") || Le32(hdr12 + 4) < 4) {
        m_lastError = DVERR_FORMAT;
        return false;
    }
    return true;
}

// Records where the editor chunks lie in all RIFF segments and how many bytes they take, for
// WriteMetadataChunks to copy. A result that is not empty is kept and returned at once by later
// calls; an empty one is looked for again.
bool CDVFile::CollectMetadataChunks(uint32_t& total)
{
    m_lastError = DVERR_NONE;
    if ((m_fileType != DVFT_AVI_TYPE1 && m_fileType != DVFT_AVI_TYPE2) || m_file == kNoFile) return false;
    if (!m_chunkSet.empty()) {
        total = m_collectedBytes;
        return true;
    }
    const int64_t fileSize = dvio::Size(m_file);
    // Ordered by file offset, so the chunks are later copied in the order they have in the source.
    std::set<int64_t> set;
    uint32_t sum = 0;
    int64_t riffPos = 0;
    bool first = true;
    for (;;) {
        uint8_t r[12];
        bool err = false, shortRead = false;
        if (Seek(riffPos) < 0) {
            m_lastError = DVERR_READ;
            return false;
        }
        dvio::Read(m_file, r, 12, &err, &shortRead);
        if (err) {
            m_lastError = DVERR_READ;
            return false;
        }
        // Fewer than 12 bytes after the first RIFF are just the end of the file; at the start they
        // mean there is no AVI to read.
        if (shortRead) {
            if (first) {
                m_lastError = DVERR_SHORT;
                return false;
            }
            break;
        }
        if (!first && !IsChunkCode(r)) break; // the data ends before another RIFF
        if (!WalkCheckRiff(r)) return false;
        first = false;
        // Only the walk is held to the file size. The step to the next RIFF below uses the
        // declared size, so a RIFF cut short ends the outer loop.
        const int64_t riffEnd = std::min<int64_t>(riffPos + 8 + static_cast<int64_t>(PadEven(Le32(r + 4))), fileSize);
        int64_t pos = riffPos + 12;
        while (pos + 8 <= riffEnd) {
            uint8_t ch[12];
            if (Seek(pos) < 0 || dvio::Read(m_file, ch, 8, &err, &shortRead) != 8) {
                m_lastError = DVERR_READ;
                return false;
            }
            if (!IsChunkCode(ch)) break; // the end of the data
            const uint32_t size = Le32(ch + 4);
            bool wanted = IsEditorChunk(ch);
            if (IsFourCC(ch, "LIST")) {
                if (size < 4) {
                    m_lastError = DVERR_FORMAT;
                    return false;
                }
                if (dvio::Read(m_file, ch + 8, 4) != 4) {
                    m_lastError = DVERR_READ;
                    return false;
                }
                wanted = IsEditorList(ch + 8);
            }
            const uint64_t chunkBytes = PadEven(size) + 8;
            // Takes a chunk only while the total stays under the limit: at 73000, one of 730 bytes
            // is taken and one of 732 is not. The walk goes on after a refusal, so a smaller chunk
            // further on can still fit.
            if (wanted && sum + chunkBytes < kMaxCollected) {
                set.insert(pos);
                sum += static_cast<uint32_t>(chunkBytes);
            }
            pos += static_cast<int64_t>(chunkBytes);
        }
        riffPos = riffPos + 8 + static_cast<int64_t>(PadEven(Le32(r + 4)));
        if (riffPos >= fileSize) break;
    }
    // Members change only after a full walk, so a failed one leaves no partial set behind.
    m_chunkSet = std::move(set);
    m_collectedBytes = sum;
    total = sum;
    return true;
}

// Copies the chunks CollectMetadataChunks recorded over the target's placeholder, so that call
// must come first; without it the set is empty and this returns false. The target keeps its
// length, and room left over is turned into JUNK padding.
bool CDVFile::WriteMetadataChunks(DVFileHandle target)
{
    m_lastError = DVERR_NONE;
    if (m_chunkSet.empty() || m_file == kNoFile || target == kNoFile) return false;
    const int32_t p = FindPlaceholderChunk(target);
    // Also refuses a length so large that it turned negative as a 32-bit value.
    if (p <= 0) return false;
    const int64_t start = dvio::Seek(target, 0, dvio::Origin::Current);
    if (start < 0) {
        m_lastError = DVERR_READ;
        return false;
    }
    // The chunks must fit the placeholder, and what is left of it must become a chunk of its own.
    const int64_t remainder = static_cast<int64_t>(p) - m_collectedBytes;
    uint8_t after[8] = {};
    bool junkAfter = false;
    if (remainder < 0) return false;
    if (remainder > 0) {
        // Looks at the chunk right behind the placeholder. If that is JUNK it can be extended
        // backwards, which makes even a remainder too small for a chunk header usable.
        if (dvio::ReadAt(target, after, 8, start + p) == 8 && IsFourCC(after, "JUNK")) junkAfter = true;
        if (!junkAfter && remainder < 8) return false;
    }

    int64_t out = start;
    std::vector<uint8_t> buf;
    for (const int64_t off : m_chunkSet) {
        uint8_t ch[8];
        if (dvio::ReadAt(m_file, ch, 8, off) != 8) {
            m_lastError = DVERR_READ;
            return false;
        }
        // The same sum as in CollectMetadataChunks, so the copied bytes add up to m_collectedBytes
        // and stay inside the placeholder.
        const uint64_t bytes = PadEven(Le32(ch + 4)) + 8;
        try {
            buf.resize(static_cast<size_t>(bytes));
        } catch (const std::bad_alloc&) {
            m_lastError = DVERR_MEMORY;
            return false;
        }
        if (dvio::ReadAt(m_file, buf.data(), bytes, off) != static_cast<int64_t>(bytes)) {
            m_lastError = DVERR_READ;
            return false;
        }
        if (dvio::Seek(target, out, dvio::Origin::Begin) < 0 ||
            dvio::Write(target, buf.data(), static_cast<uint32_t>(bytes)) != bytes) {
            m_lastError = DVERR_WRITE;
            return false;
        }
        out += static_cast<int64_t>(bytes);
    }
    if (remainder == 0) return true;

    std::vector<uint8_t> junk;
    if (junkAfter) {
        // The old padding becomes part of the new; the zeros never reach past it.
        const uint32_t newSize = Le32(after + 4) + static_cast<uint32_t>(remainder);
        junk.assign(8 + std::min<size_t>(8, newSize), 0);
        PutFourCC(junk.data(), "JUNK");
        PutLe32(junk.data() + 4, newSize);
    } else {
        // Header and zeros together fill the remainder exactly; a remainder of 8 makes a JUNK
        // chunk of size 0.
        junk.assign(static_cast<size_t>(remainder), 0);
        PutFourCC(junk.data(), "JUNK");
        PutLe32(junk.data() + 4, static_cast<uint32_t>(remainder - 8));
    }
    if (dvio::Seek(target, out, dvio::Origin::Begin) < 0 ||
        dvio::Write(target, junk.data(), static_cast<uint32_t>(junk.size())) != junk.size()) {
        m_lastError = DVERR_WRITE;
        return false;
    }
    return true;
}

// On success listSize includes the 4-byte type and the file stands right after that type, where
// ReadTdatChunk goes on reading. "Not found" returns false without touching m_lastError, so a
// caller that must tell it from a failure has to clear the error first, as WriteTdatTimecode does.
bool CDVFile::FindListChunk(uint32_t& listSize, const char* listType, bool allRiffs)
{
    if ((m_fileType != DVFT_AVI_TYPE1 && m_fileType != DVFT_AVI_TYPE2) || m_file == kNoFile) return false;
    const int64_t fileSize = dvio::Size(m_file);
    int64_t riffPos = 0;
    bool first = true;
    for (;;) {
        uint8_t r[12];
        bool err = false, shortRead = false;
        if (Seek(riffPos) < 0) {
            m_lastError = DVERR_READ;
            return false;
        }
        dvio::Read(m_file, r, 12, &err, &shortRead);
        if (err) {
            m_lastError = DVERR_READ;
            return false;
        }
        if (shortRead) {
            if (first) m_lastError = DVERR_SHORT;
            return false;
        }
        if (!WalkCheckRiff(r)) return false;
        first = false;
        const int64_t riffEnd = std::min<int64_t>(riffPos + 8 + static_cast<int64_t>(PadEven(Le32(r + 4))), fileSize);
        int64_t pos = riffPos + 12;
        while (pos + 8 <= riffEnd) {
            uint8_t ch[12];
            if (Seek(pos) < 0) {
                m_lastError = DVERR_READ;
                return false;
            }
            dvio::Read(m_file, ch, 8, &err, &shortRead);
            if (err || shortRead) {
                m_lastError = err ? DVERR_READ : DVERR_SHORT;
                return false;
            }
            if (!IsChunkCode(ch)) return false; // the end of the data
            const uint32_t size = Le32(ch + 4);
            if (IsFourCC(ch, "LIST")) {
                if (size < 4) {
                    m_lastError = DVERR_FORMAT;
                    return false;
                }
                dvio::Read(m_file, ch + 8, 4, &err, &shortRead);
                if (err || shortRead) {
                    m_lastError = err ? DVERR_READ : DVERR_SHORT;
                    return false;
                }
                // listType must point to at least four characters; no terminator is looked for.
                if (std::equal(ch + 8, ch + 12, listType)) {
                    listSize = size;
                    return true;
                }
            }
            pos += 8 + static_cast<int64_t>(PadEven(size));
        }
        if (!allRiffs) return false;
        riffPos = riffPos + 8 + static_cast<int64_t>(PadEven(Le32(r + 4)));
        if (riffPos >= fileSize) return false;
    }
}

// Loads the contents of the first Tdat list, without its type. The vector is listSize bytes long
// but only listSize - 4 are read, and the last four stay zero, so callers pass size - 4 as the
// end. On success the file stands at the end of the list's data, which WriteTdatTimecode counts
// on. An empty vector means none found or failed.
std::vector<uint8_t> CDVFile::ReadTdatChunk(uint32_t& listSize)
{
    listSize = 0;
    uint32_t size = 0;
    if (!FindListChunk(size, "Tdat", true)) return {};
    // A start timecode list is a few hundred bytes; anything huge is damage, not a list to load.
    if (size < 4 || size > kMaxTdatList || static_cast<int64_t>(size) > m_fileSize) {
        m_lastError = DVERR_FORMAT;
        return {};
    }
    std::vector<uint8_t> data;
    try {
        data.assign(size, 0);
    } catch (const std::bad_alloc&) {
        m_lastError = DVERR_MEMORY;
        return {};
    }
    if (size > 4 && !ReadExact(data.data(), size - 4)) return {};
    listSize = size;
    return data;
}

// Reads the text once and keeps it in m_startTimecode. A null string marks "not known yet", so a
// file without a timecode is searched again on the next call.
QString CDVFile::GetTdatTimecode()
{
    if (!m_startTimecode.isNull()) return m_startTimecode;
    if (m_fileType != DVFT_AVI_TYPE1 && m_fileType != DVFT_AVI_TYPE2) return {};
    uint32_t size = 0;
    const std::vector<uint8_t> data = ReadTdatChunk(size);
    if (data.empty()) return {};
    QString o, a;
    WalkSubChunks(data, size - 4, [&](const uint8_t* id, SubChunk c) {
        if (IsFourCC(id, "tc_O")) o = SubChunkText(data, c);
        else if (IsFourCC(id, "tc_A")) a = SubChunkText(data, c);
    });
    // tc_A wins over tc_O when both hold text.
    m_startTimecode = !a.isEmpty() ? a : !o.isEmpty() ? o : QString();
    return m_startTimecode;
}

// AVI files give the name from the Tdat list, rn_A before rn_O; HDV2 1080 streams give it from one
// packet near the start. A name found is kept in m_reelName.
QString CDVFile::GetReelName()
{
    if (!m_reelName.isNull()) return m_reelName;
    if (m_fileType == DVFT_AVI_TYPE1 || m_fileType == DVFT_AVI_TYPE2) {
        uint32_t size = 0;
        const std::vector<uint8_t> data = ReadTdatChunk(size);
        if (data.empty()) return {};
        QString o, a;
        WalkSubChunks(data, size - 4, [&](const uint8_t* id, SubChunk c) {
            if (IsFourCC(id, "rn_O")) o = SubChunkText(data, c);
            else if (IsFourCC(id, "rn_A")) a = SubChunkText(data, c);
        });
        m_reelName = !a.isEmpty() ? a : !o.isEmpty() ? o : QString();
        return m_reelName;
    }
    if (m_fileType == DVFT_HDV2_1080 && m_file != kNoFile) {
        uint8_t b[1024] = {};
        bool err = false;
        if (Seek(0) < 0) return {};
        const uint32_t got = dvio::Read(m_file, b, sizeof b, &err);
        if (err) return {};
        // Looks at up to five whole transport packets of 188 bytes, 940 in all, and stops at the
        // first that does not start with the 0x47 sync byte.
        for (uint32_t k = 0; k < 5 && (k + 1) * 188 <= got && b[k * 188] == 0x47; ++k) {
            const uint8_t* p = b + k * 188;
            // The packet identifier has 13 bits; the mask removes the flags above it, so bytes
            // 0x5F and 0xFD give 0x1FFD.
            const uint32_t pid = ((p[1] & 0x1Fu) << 8) | p[2];
            if (pid == 0x1FFD && p[3] == 0x10) {
                // Reads at most 39 bytes from offset 72, which ends at 111 and so stays within the
                // packet.
                size_t len = 0;
                while (len < 39 && p[72 + len] != 0) ++len;
                if (len == 0) return {};
                m_reelName = QString::fromLocal8Bit(reinterpret_cast<const char*>(p + 72), static_cast<qsizetype>(len));
                return m_reelName;
            }
        }
    }
    return {};
}

// Changes the timecode of an existing Tdat list in place, or appends a new RIFF holding one if the
// file has none. Returns 0 when done, 1 for a file that is not AVI, 2 when reading or seeking
// fails and 3 when a write fails.
int32_t CDVFile::WriteTdatTimecode(int32_t hours, int32_t minutes, int32_t seconds, int32_t frames, bool dropFrame)
{
    m_lastError = DVERR_NONE;
    if (m_fileType != DVFT_AVI_TYPE1 && m_fileType != DVFT_AVI_TYPE2) return 1;
    const std::string tc = TimecodeText(hours, minutes, seconds, frames, dropFrame);
    uint32_t size = 0;
    std::vector<uint8_t> data = ReadTdatChunk(size);
    if (!data.empty()) {
        WalkSubChunks(data, size - 4, [&](const uint8_t* id, SubChunk c) {
            // Only entries that can hold the text and its terminator are rewritten.
            if ((IsFourCC(id, "tc_O") || IsFourCC(id, "tc_A")) && c.size >= tc.size() + 1) {
                // Clearing first removes the rest of a longer old text and leaves the terminator
                // behind the new one.
                std::fill_n(&data[c.dataAt], c.size, 0);
                std::copy(tc.begin(), tc.end(), &data[c.dataAt]);
            }
        });
        // ReadTdatChunk left the position behind the data, so a list of size 152 needs a step of
        // 148 back to its first sub-chunk.
        if (dvio::Seek(m_file, -static_cast<int64_t>(size - 4), dvio::Origin::Current) < 0) return 2;
        if (dvio::Write(m_file, data.data(), size - 4) != size - 4) return 3;
        // Forgets the stored text so that GetTdatTimecode reads the new one.
        m_startTimecode = QString();
        return 0;
    }
    if (m_lastError != DVERR_NONE) return 2; // the file could not be walked: append nothing
    // The appended segment is 172 bytes. Its RIFF size of 164 counts the form type (4) and the
    // list (160), and FindListChunk reaches it because ReadTdatChunk searches all RIFFs.
    std::array<uint8_t, 12 + kTdatSize> tail{};
    PutFourCC(&tail[0], "RIFF");
    PutLe32(&tail[4], 164);
    PutFourCC(&tail[8], "AVIX");
    const auto list = BuildTdat(tc);
    std::copy(list.begin(), list.end(), tail.begin() + 12);
    if (dvio::Seek(m_file, 0, dvio::Origin::End) < 0) return 2;
    if (dvio::Write(m_file, tail.data(), tail.size()) != tail.size()) return 3;
    // ReadTdatChunk checks list sizes against m_fileSize, so it must follow the file's growth.
    m_fileSize = dvio::Size(m_file);
    m_startTimecode = QString();
    return 0;
}
