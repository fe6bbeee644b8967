/*
 * Parses an AVI file into stream headers, a table of chunk positions per stream and a list of
 * top-level chunks, then serves chunk data from that table. Open walks the RIFFs in file order;
 * the header list of the first one fills m_streams, and a stream index found there leads on to
 * standard index chunks elsewhere in the file. The idx1 position noted during the walk is used
 * only when no stream had such an index. Open keeps a bare pointer to its ByteSource, so the
 * source has to outlive later ReadChunk calls. Failures travel up as false, with the first message
 * kept.
 */
#include "platform/avi/AviReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileOpen.h"
#include "platform/Guid.h"

namespace vokt::avi {

namespace {

constexpr uint32_t kRiff = MakeFourCC('R', 'I', 'F', 'F');
constexpr uint32_t kList = MakeFourCC('L', 'I', 'S', 'T');
constexpr uint32_t kAvi = MakeFourCC('A', 'V', 'I', ' ');
constexpr uint32_t kAvix = MakeFourCC('A', 'V', 'I', 'X');
constexpr uint32_t kHdrl = MakeFourCC('h', 'd', 'r', 'l');
constexpr uint32_t kAvih = MakeFourCC('a', 'v', 'i', 'h');
constexpr uint32_t kStrl = MakeFourCC('s', 't', 'r', 'l');
constexpr uint32_t kStrh = MakeFourCC('s', 't', 'r', 'h');
constexpr uint32_t kStrf = MakeFourCC('s', 't', 'r', 'f');
constexpr uint32_t kIndx = MakeFourCC('i', 'n', 'd', 'x');
constexpr uint32_t kOdml = MakeFourCC('o', 'd', 'm', 'l');
constexpr uint32_t kDmlh = MakeFourCC('d', 'm', 'l', 'h');
constexpr uint32_t kMovi = MakeFourCC('m', 'o', 'v', 'i');
constexpr uint32_t kIdx1 = MakeFourCC('i', 'd', 'x', '1');

constexpr size_t kMaxStreams = 16;
// Upper bounds on what sizes and counts in the file can make the reader hold: 1 MiB for one
// stream's format, 100,000 listed chunks over all RIFFs together, and 64 MiB for one chunk in
// ReadChunk.
constexpr size_t kMaxFormat = 1u << 20;
constexpr size_t kMaxTopChunks = 100000;
constexpr uint32_t kMaxChunkRead = 64u << 20;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | (uint64_t(Le32(p + 4)) << 32); }
// Chunk data is padded to an even length that the size field leaves out: 5 takes 6 bytes, 6 takes
// 6. The 64-bit argument lets a stored size of 0xFFFFFFFF round up to 0x100000000 instead of
// wrapping to 0, which would stall the walks that step by it.
uint64_t Even(uint64_t n) { return (n + 1) & ~uint64_t(1); }

} // namespace

size_t MemoryByteSource::ReadAt(uint64_t pos, uint8_t* buf, size_t n)
{
    // Rejecting a position at or past the end first keeps the subtraction below from wrapping.
    if (pos >= m_size) return 0;
    const size_t k = size_t(std::min<uint64_t>(n, m_size - pos));
    std::memcpy(buf, m_data + pos, k);
    return k;
}

FileByteSource::~FileByteSource()
{
    if (m_fd >= 0) ::close(m_fd);
}

bool FileByteSource::Open(const QString& path)
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = OpenRegularFileForRead(path);
    if (m_fd < 0) return false;
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return false;
    // The size is a snapshot taken at opening; if the file grows afterwards, the parser keeps
    // working to the old end.
    m_size = uint64_t(st.st_size);
    return true;
}

size_t FileByteSource::ReadAt(uint64_t pos, uint8_t* buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        // pread takes its position as an argument, so no shared file offset is involved. A partial
        // read continues where it stopped and an interrupted one is repeated; end of file or
        // another error ends the loop with the count so far.
        const ssize_t r = ::pread(m_fd, buf + done, n - done, off_t(pos + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += size_t(r);
    }
    return done;
}

bool AviReader::Fail(const std::string& why)
{
    // The first message wins because it comes from the innermost failure; callers further out may
    // just pass false on.
    if (m_error.empty()) m_error = why;
    return false;
}

bool AviReader::Read(uint64_t pos, uint8_t* buf, size_t n) { return m_src->ReadAt(pos, buf, n) == n; }

bool AviReader::Open(ByteSource& src)
{
    m_src = &src;
    m_error.clear();
    m_streams.clear();
    m_top.clear();
    const uint64_t fileSize = src.Size();
    uint64_t pos = 0;
    uint64_t moviType = 0;
    uint64_t idx1Pos = 0;
    uint32_t idx1Size = 0;
    // One turn per RIFF. Twelve bytes are the least a RIFF needs: identifier, size and form type.
    for (int riff = 0; pos + 12 <= fileSize; ++riff) {
        uint8_t h[12];
        if (!Read(pos, h, 12)) return Fail("short read");
        if (Le32(h) != kRiff || Le32(h + 8) != (riff == 0 ? kAvi : kAvix)) {
            if (riff == 0) return Fail("not an AVI file");
            break; // something else after the RIFFs: ignore it
        }
        // A declared size running past the file is cut to the file's end, so a truncated recording
        // can still be walked up to there.
        const uint64_t riffEnd = std::min<uint64_t>(pos + 8 + uint64_t(Le32(h + 4)), fileSize);
        uint64_t at = pos + 12;
        while (at + 8 <= riffEnd) {
            if (m_top.size() >= kMaxTopChunks) return Fail("too many chunks");
            uint8_t c[12] = {};
            if (!Read(at, c, 8)) return Fail("short read");
            AviTopChunk t;
            t.riff = riff;
            t.id = Le32(c);
            t.size = Le32(c + 4);
            t.offset = at;
            const uint64_t end = std::min<uint64_t>(at + 8 + uint64_t(t.size), riffEnd);
            if (t.id == kList) {
                if (t.size < 4 || !Read(at + 8, c + 8, 4)) return Fail("bad list");
                t.listType = Le32(c + 8);
                // Only the first RIFF's header list is parsed. Its children start at at + 12,
                // behind the identifier, the size and the list type.
                if (riff == 0 && t.listType == kHdrl && !ParseHeaderList(at + 12, end)) return false;
                // The position of the list type, not of the first chunk, is kept, as idx1 offsets
                // are normally counted from there.
                if (riff == 0 && t.listType == kMovi) moviType = at + 8;
            } else if (riff == 0 && t.id == kIdx1) {
                idx1Pos = at + 8;
                idx1Size = uint32_t(std::min<uint64_t>(t.size, end - (at + 8)));
            }
            m_top.push_back(t);
            // Steps by the stored size, not by the clipped end; an oversized chunk thus pushes the
            // position past riffEnd and ends this RIFF's walk.
            at += 8 + Even(t.size);
        }
        const uint64_t next = pos + 8 + Even(Le32(h + 4));
        if (next <= pos) break;
        pos = next;
    }
    if (m_streams.empty()) return Fail("no stream header");

    bool any = false;
    // One stream with an indx chunk, even one with no entries, is enough to leave idx1 unread.
    for (auto& s : m_streams) any = any || s.hasSuperIndex;
    if (!any) {
        if (!idx1Pos) return Fail("no index");
        if (!ReadLegacyIndex(idx1Pos, idx1Size, moviType)) return false;
        m_usedLegacy = true;
    }
    return true;
}

bool AviReader::ParseHeaderList(uint64_t pos, uint64_t end)
{
    struct PendingIndex {
        size_t stream;
        uint64_t pos;
        uint32_t size;
    };
    // Indexes are read after the whole header list has been walked. They are remembered by stream
    // number because a pointer into m_streams would dangle when the vector grows.
    std::vector<PendingIndex> indexes;
    while (pos + 8 <= end) {
        uint8_t c[12];
        if (!Read(pos, c, 8)) return Fail("short read");
        const uint32_t id = Le32(c);
        const uint32_t size = Le32(c + 4);
        const uint64_t chunkEnd = std::min<uint64_t>(pos + 8 + uint64_t(size), end);
        // The offsets used here are those BuildHeader in AviWriter.cpp writes: frame duration at
        // 0, frames of the first RIFF at 16, width at 32 and height at 36.
        if (id == kAvih && size >= 56) {
            uint8_t a[56];
            if (!Read(pos + 8, a, 56)) return Fail("short read");
            m_usPerFrame = Le32(a);
            m_totalFramesAvih = Le32(a + 16);
            m_width = Le32(a + 32);
            m_height = Le32(a + 36);
        } else if (id == kList && size >= 4) {
            if (!Read(pos + 8, c + 8, 4)) return Fail("short read");
            const uint32_t type = Le32(c + 8);
            if (type == kStrl) {
                if (m_streams.size() >= kMaxStreams) return Fail("too many streams");
                AviStreamHeader s;
                uint64_t indxPos = 0;
                uint32_t indxSize = 0;
                if (!ParseStreamList(pos + 12, chunkEnd, s, indxPos, indxSize)) return false;
                m_streams.push_back(std::move(s));
                if (indxPos) indexes.push_back({m_streams.size() - 1, indxPos, indxSize});
            } else if (type == kOdml) {
                uint8_t d[12];
                // Needs 12 bytes behind the list type: the dmlh header and its first field, the
                // frame count over all RIFFs. Only the first child is looked at, and without it
                // the count stays as it was.
                if (pos + 24 <= chunkEnd && Read(pos + 12, d, 12) && Le32(d) == kDmlh && Le32(d + 4) >= 4)
                    m_totalFramesOdml = Le32(d + 8);
            }
        }
        pos += 8 + Even(size);
    }
    for (const auto& p : indexes)
        if (!ReadSuperIndex(m_streams[p.stream], p.pos, p.size)) return false;
    return true;
}

bool AviReader::ParseStreamList(uint64_t pos, uint64_t end, AviStreamHeader& s, uint64_t& indxPos,
                                uint32_t& indxSize)
{
    while (pos + 8 <= end) {
        uint8_t c[8];
        if (!Read(pos, c, 8)) return Fail("short read");
        const uint32_t id = Le32(c);
        const uint32_t size = Le32(c + 4);
        // A chunk's size is cut to what its parent list still holds.
        const uint64_t avail = std::min<uint64_t>(size, end - (pos + 8));
        if (id == kStrh) {
            // The last field read, the sample size, ends at byte 48; the rectangle after it is not
            // needed.
            if (avail < 48) return Fail("short stream header");
            uint8_t h[48];
            if (!Read(pos + 8, h, 48)) return Fail("short read");
            s.type = Le32(h);
            s.handler = Le32(h + 4);
            s.scale = Le32(h + 20);
            s.rate = Le32(h + 24);
            s.length = Le32(h + 32);
            s.sampleSize = Le32(h + 44);
        } else if (id == kStrf) {
            if (avail > kMaxFormat) return Fail("format too large");
            s.format.resize(size_t(avail));
            if (avail && !Read(pos + 8, s.format.data(), s.format.size())) return Fail("short read");
        } else if (id == kIndx) {
            // Only the place is reported back; a position of 0 tells the caller that the stream
            // has no index.
            indxPos = pos + 8;
            indxSize = uint32_t(avail);
        }
        pos += 8 + Even(size);
    }
    return true;
}

bool AviReader::ReadSuperIndex(AviStreamHeader& s, uint64_t pos, uint32_t size)
{
    if (size < 24) return Fail("short index");
    uint8_t h[24];
    if (!Read(pos, h, 24)) return Fail("short read");
    const uint16_t longs = Le16(h);
    const uint8_t type = h[3];
    const uint32_t n = Le32(h + 4);
    s.chunkId = Le32(h + 8);
    s.hasSuperIndex = true;
    // The indx chunk may itself be a standard index. ReadStandardIndex expects the chunk header,
    // so position and size are widened by its 8 bytes.
    if (type == 1) return ReadStandardIndex(s, pos - 8, size + 8);
    if (type != 0 || longs != 4) return Fail("unknown index type");
    // Each entry takes 16 bytes after the 24-byte header, so the count is held to the chunk before
    // memory is taken: a 56-byte chunk allows (56 - 24) / 16 = 2.
    if (n > (size - 24) / 16) return Fail("index count past its chunk");
    std::vector<uint8_t> e(size_t(n) * 16);
    if (n && !Read(pos + 24, e.data(), e.size())) return Fail("short read");
    // An entry holds a 64-bit file position, the size of the index chunk with its header, and a
    // duration that is not used here. Chunks are appended in entry order, which gives ReadChunk
    // its numbering.
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t off = Le64(&e[16 * i]);
        const uint32_t sz = Le32(&e[16 * i + 8]);
        if (!ReadStandardIndex(s, off, sz)) return false;
    }
    return true;
}

bool AviReader::ReadStandardIndex(AviStreamHeader& s, uint64_t pos, uint32_t size)
{
    // pos is the index chunk header; the chunk's own size field is trusted only within size.
    const uint64_t fileSize = m_src->Size();
    // 32 is the chunk header plus the 24-byte index header. The size is compared with fileSize -
    // pos, not added to pos, so a huge position cannot overflow.
    if (size < 32 || pos > fileSize || size > fileSize - pos) return Fail("index outside the file");
    uint8_t h[32];
    if (!Read(pos, h, 32)) return Fail("short read");
    const uint32_t chunkSize = std::min(Le32(h + 4), size - 8);
    if (h[8 + 3] != 1 || Le16(h + 8) != 2) return Fail("not a standard index");
    const uint32_t n = Le32(h + 12);
    if (n > (chunkSize - 24) / 8) return Fail("index count past its chunk");
    // Every chunk takes at least 8 bytes of the file: more entries than that is a damaged index.
    if (s.chunks.size() + n > fileSize / 8 + 1) return Fail("index larger than the file");
    if (!s.chunkId) s.chunkId = Le32(h + 16);
    const uint64_t base = Le64(h + 20);
    std::vector<uint8_t> e(size_t(n) * 8);
    if (n && !Read(pos + 32, e.data(), e.size())) return Fail("short read");
    s.chunks.reserve(s.chunks.size() + n);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t sz = Le32(&e[8 * i + 4]);
        // Offsets are relative to the base and point at the data itself. The top bit of the size
        // marks a chunk that is no key frame: 0x80000100 gives 256 bytes with key false.
        s.chunks.push_back({base + Le32(&e[8 * i]), sz & 0x7FFFFFFFu, (sz & 0x80000000u) == 0});
    }
    return true;
}

bool AviReader::ReadLegacyIndex(uint64_t pos, uint32_t size, uint64_t moviType)
{
    const uint32_t n = size / 16;
    std::vector<uint8_t> e(size_t(n) * 16);
    if (n && !Read(pos, e.data(), e.size())) return Fail("short read");
    // Offsets count from the 'movi' list type, or (in some writers) from the file start.
    uint64_t base = moviType;
    if (n) {
        uint8_t c[4];
        const uint64_t first = Le32(&e[8]);
        // The first entry decides for the whole table. With the list type at 1000 and a first
        // offset of 4, the identifier at 1004 is compared with the entry's; a match keeps base
        // 1000, anything else makes the offsets count from the file start.
        if (!(Read(moviType + first, c, 4) && Le32(c) == Le32(&e[0]))) base = 0;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* p = &e[16 * i];
        const uint32_t id = Le32(p);
        if ((id & 0xF0FF) != 0x3030) continue; // '0' and a digit: a stream's chunk
        const size_t stream = (((id & 0xFF) - '0') * 10) + (((id >> 8) & 0xFF) - '0');
        if (stream >= m_streams.size()) continue;
        AviStreamHeader& s = m_streams[stream];
        if (!s.chunkId) s.chunkId = id;
        // These offsets point at the chunk header, hence the extra 8. In the example above the
        // data begins at 1000 + 4 + 8 = 1012. Flag 0x10 marks a key frame.
        s.chunks.push_back({base + Le32(p + 8) + 8, Le32(p + 12) & 0x7FFFFFFFu, (Le32(p + 4) & 0x10) != 0});
    }
    return true;
}

bool AviReader::ReadChunk(int stream, size_t index, std::vector<uint8_t>& out)
{
    if (stream < 0 || size_t(stream) >= m_streams.size()) return false;
    const auto& chunks = m_streams[size_t(stream)].chunks;
    if (index >= chunks.size() || chunks[index].size > kMaxChunkRead) return false;
    out.resize(chunks[index].size);
    // An empty chunk succeeds without touching the source. After a short read, out keeps its new
    // size and holds incomplete data, so it must not be used.
    return out.empty() || Read(chunks[index].dataPos, out.data(), out.size());
}

} // namespace vokt::avi
