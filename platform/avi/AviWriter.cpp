/*
 * Writes an OpenDML AVI file as a chain of RIFFs, each kept near a size limit. Start lays down a
 * header of fixed length, WriteChunk appends data through a buffer and opens a new RIFF when the
 * next chunk would not fit, and Finish closes the last RIFF and rewrites the header with final
 * counts. Each stream collects entries for the open RIFF, which become standard index chunks
 * listed in its super index. In live mode these index chunks are reserved ahead and filled by
 * Refresh, so the file can be read while growing. A sink failure sets m_failed, which stops
 * further writing apart from one salvage attempt.
 */
#include "platform/avi/AviWriter.h"

#include <algorithm>
#include <cstring>

namespace vokt::avi {

namespace {

constexpr uint32_t kFccRiff = MakeFourCC('R', 'I', 'F', 'F');
constexpr uint32_t kFccList = MakeFourCC('L', 'I', 'S', 'T');
constexpr uint32_t kFccAvi = MakeFourCC('A', 'V', 'I', ' ');
constexpr uint32_t kFccAvix = MakeFourCC('A', 'V', 'I', 'X');
constexpr uint32_t kFccHdrl = MakeFourCC('h', 'd', 'r', 'l');
constexpr uint32_t kFccAvih = MakeFourCC('a', 'v', 'i', 'h');
constexpr uint32_t kFccStrl = MakeFourCC('s', 't', 'r', 'l');
constexpr uint32_t kFccStrh = MakeFourCC('s', 't', 'r', 'h');
constexpr uint32_t kFccStrf = MakeFourCC('s', 't', 'r', 'f');
constexpr uint32_t kFccIndx = MakeFourCC('i', 'n', 'd', 'x');
constexpr uint32_t kFccOdml = MakeFourCC('o', 'd', 'm', 'l');
constexpr uint32_t kFccDmlh = MakeFourCC('d', 'm', 'l', 'h');
constexpr uint32_t kFccInfo = MakeFourCC('I', 'N', 'F', 'O');
constexpr uint32_t kFccMovi = MakeFourCC('m', 'o', 'v', 'i');
constexpr uint32_t kFccIdx1 = MakeFourCC('i', 'd', 'x', '1');
constexpr uint32_t kFccJunk = MakeFourCC('J', 'U', 'N', 'K');

// Main header flags: has an index, interleaved, chunk types can be trusted.
constexpr uint32_t kAvifHasIndex = 0x10;
constexpr uint32_t kAvifIsInterleaved = 0x100;
constexpr uint32_t kAvifTrustCkType = 0x800;
// The key frame bit of an idx1 entry, the one AviReader::ReadLegacyIndex tests.
constexpr uint32_t kAviifKeyFrame = 0x10;

constexpr uint32_t kAvihSize = 56;
constexpr uint32_t kStrhSize = 56;
// Four bytes for the frame count over all RIFFs, the rest zeros.
constexpr uint32_t kDmlhSize = 248;
constexpr uint32_t kSuperIndexHeader = 24;
// Bytes between the 8-byte chunk header and the first entry: 2 + 1 + 1 + 4 + 4 + 8 + 4.
constexpr uint32_t kStdIndexHeader = 24;
constexpr size_t kBufferCapacity = 256u << 10;
// A chunk this large (a DV frame) goes to the sink as it is, joined to what is buffered before it in one
// write: copying it through the buffer costs more than the gathering.
constexpr size_t kDirectBytes = 64u << 10;

// The padded length a chunk takes in the file, without its header: 101 gives 102.
constexpr uint32_t Even32(uint64_t n) { return uint32_t((n + 1) & ~uint64_t(1)); }

// Appends fields to a byte vector in little-endian order whatever the host's order is. It holds a
// reference, so the vector must outlive it.
class Out {
public:
    explicit Out(std::vector<uint8_t>& v) : m_v(v) {}
    void U8(uint8_t x) { m_v.push_back(x); }
    void U16(uint16_t x)
    {
        U8(uint8_t(x));
        U8(uint8_t(x >> 8));
    }
    void U32(uint32_t x)
    {
        for (int i = 0; i < 4; ++i) U8(uint8_t(x >> (8 * i)));
    }
    void U64(uint64_t x)
    {
        U32(uint32_t(x));
        U32(uint32_t(x >> 32));
    }
    void Bytes(const uint8_t* p, size_t n) { m_v.insert(m_v.end(), p, p + n); }
    void Zeros(size_t n) { m_v.insert(m_v.end(), n, 0); }

private:
    std::vector<uint8_t>& m_v;
};

void PatchLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Two decimal digits and a suffix: stream 1 with 'w' and 'b' gives "01wb". AddStream's limit of 16
// streams keeps the number within two digits.
uint32_t ChunkFcc(int stream, char a, char b)
{
    return MakeFourCC(char('0' + stream / 10), char('0' + stream % 10), a, b);
}

} // namespace

AviWriter::AviWriter(ByteSink& sink, uint64_t riffLimit) : m_sink(sink), m_riffLimit(riffLimit)
{
    m_buf.reserve(kBufferCapacity);
}

int AviWriter::AddStream(const AviStreamInfo& info)
{
    // Streams cannot join after Start, because each one adds to the header, whose length is fixed
    // from then on.
    if (m_started || m_streams.size() >= 16) return -1;
    Stream s;
    s.info = info;
    const int n = int(m_streams.size());
    s.chunkId = ChunkFcc(n, info.suffix[0], info.suffix[1]);
    s.indexId = MakeFourCC('i', 'x', char('0' + n / 10), char('0' + n % 10));
    m_streams.push_back(std::move(s));
    return n;
}

bool AviWriter::UpdateStream(int stream, const AviStreamInfo& info)
{
    if (stream < 0 || stream >= int(m_streams.size()) || m_finished) return false;
    Stream& s = m_streams[size_t(stream)];
    // The header is rewritten in place, so the padded format must keep its length: 5 bytes may
    // become 6, but not 7.
    if (m_started && Even32(info.format.size()) != Even32(s.info.format.size())) return false;
    // The suffix is already part of the stream's chunk identifier, and the start may have been set
    // by SetStreamStart; both survive the new description.
    const char suffix[2] = {s.info.suffix[0], s.info.suffix[1]};
    const uint32_t start = s.info.start;
    s.info = info;
    s.info.suffix[0] = suffix[0];
    s.info.suffix[1] = suffix[1];
    s.info.start = start;
    return true;
}

bool AviWriter::SetStreamStart(int stream, uint32_t ticks)
{
    if (stream < 0 || stream >= int(m_streams.size()) || m_finished) return false;
    m_streams[size_t(stream)].info.start = ticks;
    return true;
}

void AviWriter::AddInfoChunk(uint32_t tag, const std::string& text)
{
    // Entries added after Start are dropped, as they would lengthen the header.
    if (!m_started) m_info.emplace_back(tag, text);
}

uint64_t AviWriter::InfoListSize() const
{
    if (m_info.empty()) return 0;
    uint64_t size = 12;
    // Counts the closing zero byte and the padding: "abc" takes 8 + 4 bytes, "abcd" takes 8 + 6.
    for (const auto& e : m_info) size += 8 + Even32(e.second.size() + 1);
    return size;
}

uint64_t AviWriter::ChunkCount(int stream) const
{
    return stream >= 0 && stream < int(m_streams.size()) ? m_streams[size_t(stream)].chunks : 0;
}

uint64_t AviWriter::DataBytes(int stream) const
{
    return stream >= 0 && stream < int(m_streams.size()) ? m_streams[size_t(stream)].bytes : 0;
}

uint32_t AviWriter::Ticks(const Stream& s, uint64_t chunks, uint64_t bytes) const
{
    // With a sample size, time is counted in samples: 4096 bytes at 4 bytes each give 1024 ticks.
    // Without one, each chunk is one tick.
    const uint64_t t = s.info.sampleSize ? bytes / s.info.sampleSize : chunks;
    return uint32_t(std::min<uint64_t>(t, 0xFFFFFFFFu));
}

uint32_t AviWriter::StreamListSize(const Stream& s) const
{
    // The list type, then strh, strf and indx with their chunk headers. The super index counts at
    // its full capacity, used or not, which keeps the length constant while it fills.
    return 4 + (8 + kStrhSize) + (8 + Even32(s.info.format.size())) +
           (8 + kSuperIndexHeader + 16 * kSuperIndexEntries);
}

uint32_t AviWriter::HeaderListSize() const
{
    uint32_t size = 4 + 8 + kAvihSize;
    for (const auto& s : m_streams) size += 8 + StreamListSize(s);
    size += 8 + 4 + 8 + kDmlhSize;
    return size;
}

// Builds everything in front of the first movi list from the current counters. The RIFF size stays
// 0 here and is patched in by WriteHeader. With superOnDiskOnly the super index counts cover just
// the entries an earlier header already put on the disk.
std::vector<uint8_t> AviWriter::BuildHeader(bool superOnDiskOnly) const
{
    const Stream* video = nullptr;
    for (const auto& s : m_streams) {
        if (s.info.type == kFccVids || s.info.type == kFccIavs) {
            video = &s;
            break;
        }
    }
    // The first picture stream supplies the frame counts; a file without one takes its first
    // stream. At least one stream must exist, which Start checks.
    const Stream& master = video ? *video : m_streams.front();

    uint64_t maxBytesPerSec = 0;
    uint32_t suggested = 0;
    for (const auto& s : m_streams) {
        // With a sample size the data rate follows from the format, otherwise it is a peak
        // estimate: a largest chunk of 100,000 bytes at 25 per second gives 2,500,000. A scale of
        // 0 is taken as 1 to avoid dividing by zero.
        const uint64_t perSec = s.info.sampleSize
                                    ? uint64_t(s.info.rate) * s.info.sampleSize / std::max(1u, s.info.scale)
                                    : uint64_t(s.maxChunk) * s.info.rate / std::max(1u, s.info.scale);
        maxBytesPerSec += perSec;
        suggested = std::max(suggested, s.maxChunk);
    }

    std::vector<uint8_t> h;
    h.reserve(m_headerBytes ? m_headerBytes : 8192);
    Out o(h);
    o.U32(kFccRiff);
    o.U32(0); // patched below
    o.U32(kFccAvi);
    o.U32(kFccList);
    o.U32(HeaderListSize());
    o.U32(kFccHdrl);

    o.U32(kFccAvih);
    o.U32(kAvihSize);
    o.U32(video && video->info.rate ? uint32_t(uint64_t(video->info.scale) * 1000000 / video->info.rate) : 0);
    o.U32(uint32_t(std::min<uint64_t>(maxBytesPerSec, 0xFFFFFFFFu)));
    o.U32(0); // padding granularity
    o.U32(kAvifHasIndex | kAvifIsInterleaved | kAvifTrustCkType);
    // Frames of the first RIFF only; the count over all RIFFs goes into dmlh below.
    o.U32(uint32_t(std::min<uint64_t>(master.firstRiffChunks, 0xFFFFFFFFu)));
    o.U32(0); // initial frames
    o.U32(uint32_t(m_streams.size()));
    o.U32(suggested);
    o.U32(video ? uint32_t(uint16_t(video->info.width)) : 0);
    o.U32(video ? uint32_t(uint16_t(video->info.height)) : 0);
    o.Zeros(16);

    for (const auto& s : m_streams) {
        o.U32(kFccList);
        o.U32(StreamListSize(s));
        o.U32(kFccStrl);

        o.U32(kFccStrh);
        o.U32(kStrhSize);
        o.U32(s.info.type);
        o.U32(s.info.handler);
        o.U32(0); // flags
        o.U16(0); // priority
        o.U16(0); // language
        o.U32(0); // initial frames
        o.U32(s.info.scale);
        o.U32(s.info.rate);
        o.U32(s.info.start);
        o.U32(Ticks(s, s.chunks, s.bytes));
        o.U32(s.maxChunk);
        o.U32(0xFFFFFFFFu); // quality: default
        o.U32(s.info.sampleSize);
        o.U16(0);
        o.U16(0);
        o.U16(uint16_t(s.info.width));
        o.U16(uint16_t(s.info.height));

        o.U32(kFccStrf);
        o.U32(uint32_t(s.info.format.size()));
        o.Bytes(s.info.format.data(), s.info.format.size());
        if (s.info.format.size() & 1) o.U8(0);

        o.U32(kFccIndx);
        o.U32(kSuperIndexHeader + 16 * kSuperIndexEntries);
        o.U16(4); // longs per entry
        o.U8(0);  // sub-type
        o.U8(0);  // index of indexes
        // Only the count is held back. The table below is written with all its entries, so those
        // beyond the count reach the disk before a later header declares them.
        o.U32(uint32_t(superOnDiskOnly ? std::min(s.superOnDisk, s.super.size()) : s.super.size()));
        o.U32(s.chunkId);
        o.Zeros(12);
        for (uint32_t i = 0; i < kSuperIndexEntries; ++i) {
            if (i < s.super.size()) {
                o.U64(s.super[i].offset);
                o.U32(s.super[i].size);
                o.U32(s.super[i].duration);
            } else {
                // Unused slots are written as zeros to keep the header's length.
                o.Zeros(16);
            }
        }
    }

    o.U32(kFccList);
    o.U32(4 + 8 + kDmlhSize);
    o.U32(kFccOdml);
    o.U32(kFccDmlh);
    o.U32(kDmlhSize);
    o.U32(uint32_t(std::min<uint64_t>(master.chunks, 0xFFFFFFFFu)));
    o.Zeros(kDmlhSize - 4);

    if (!m_info.empty()) {
        o.U32(kFccList);
        o.U32(uint32_t(InfoListSize() - 8));
        o.U32(kFccInfo);
        for (const auto& [tag, text] : m_info) {
            o.U32(tag);
            o.U32(uint32_t(text.size() + 1));
            o.Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
            o.U8(0);
            if ((text.size() + 1) & 1) o.U8(0);
        }
        // The header editors find the INFO list by walking from the first stream's format and stop
        // once the bytes walked reach the size of the RIFF after the header list; this filler keeps
        // even a file without frames long enough for the walk to arrive.
        const uint32_t filler = Even32(12 + 8 + HeaderListSize() - 164 + 16);
        o.U32(kFccJunk);
        o.U32(filler);
        o.Zeros(filler);
    }
    return h;
}

bool AviWriter::Start()
{
    if (m_started || m_streams.empty()) return false;
    // The INFO list follows the 12-byte RIFF header and the header list with its own 8 bytes.
    m_infoOffset = m_info.empty() ? 0 : 12 + 8 + HeaderListSize();
    std::vector<uint8_t> header = BuildHeader();
    m_headerBytes = uint32_t(header.size());
    m_started = true;
    m_pos = 0;
    m_bufStart = 0;
    m_buf.clear();
    // This first header has no RIFF size and zero counts; WriteHeader later replaces it at
    // position 0.
    if (!Append(header.data(), header.size())) return false;
    m_riffStart = 0;
    m_riffCount = 1;
    return OpenRiff();
}

// Starts the movi list, preceded by an AVIX header for every RIFF but the first, whose header
// Start has written. Both sizes stay 0 until Refresh, CloseRiff or KeepWrittenPart patches them.
bool AviWriter::OpenRiff()
{
    m_closedMoviEnd = 0;
    std::vector<uint8_t> h;
    Out o(h);
    if (m_riffCount > 1) {
        m_riffStart = m_pos;
        o.U32(kFccRiff);
        o.U32(0);
        o.U32(kFccAvix);
    }
    // The position of the LIST identifier: the size field is at + 4, the list type at + 8 and the
    // first chunk at + 12. Other methods rely on these distances.
    m_moviStart = m_pos + h.size();
    o.U32(kFccList);
    o.U32(0);
    o.U32(kFccMovi);
    if (!Append(h.data(), h.size())) return false;
    // Each stream gets its index room at the front of the RIFF, so a refresh can fill it without
    // moving data.
    if (m_live)
        for (auto& s : m_streams)
            if (!ReserveRegion(s)) return false;
    return true;
}

bool AviWriter::ReserveRegion(Stream& s)
{
    // A full super index could not point at another index chunk, so the writer stops here for
    // good.
    if (s.super.size() >= kSuperIndexEntries) {
        m_failed = true;
        return false;
    }
    const uint32_t size = kStdIndexHeader + 8 * kLiveIndexEntries;
    std::vector<uint8_t> h;
    h.reserve(8 + size);
    Out o(h);
    o.U32(s.indexId);
    o.U32(size);
    o.U16(2); // longs per entry
    o.U8(0);  // sub-type
    o.U8(1);  // index of chunks
    o.U32(0); // entries in use: none yet
    o.U32(s.chunkId);
    o.U64(m_riffStart); // base offset
    o.U32(0);
    o.Zeros(8 * size_t(kLiveIndexEntries));
    const uint64_t pos = m_pos;
    if (!Append(h.data(), h.size())) return false;
    // The entry counts the 8-byte chunk header in its size, as readers expect. Its duration stays
    // 0 until WriteRegionEntries knows the contents.
    s.super.push_back({pos, 8 + size, 0});
    // Notes which segment entry comes first in this chunk and which super index slot describes it.
    s.regions.push_back({pos, s.segment.size(), 0, s.super.size() - 1});
    return true;
}

bool AviWriter::RegionFull(const Stream& s) const
{
    return !s.regions.empty() && s.segment.size() - s.regions.back().first >= kLiveIndexEntries;
}

// The entries not yet in their reserved chunks go there, then the chunks' entry counts: a count never
// covers an entry that is not on the disk, nor an entry a chunk whose data is not.
bool AviWriter::WriteRegionEntries(Stream& s)
{
    std::vector<uint8_t> e;
    for (auto& r : s.regions) {
        const size_t end = std::min(s.segment.size(), r.first + kLiveIndexEntries);
        const uint32_t n = uint32_t(end - r.first);
        // Reserved chunks without new entries cost no write.
        if (n == r.onDisk) continue;
        e.clear();
        Out o(e);
        uint64_t bytes = 0;
        // The sum runs over all entries of the chunk, since the duration covers it whole, but only
        // the new ones are written.
        for (size_t i = r.first; i < end; ++i) {
            const Entry& x = s.segment[i];
            if (i >= r.first + r.onDisk) {
                o.U32(uint32_t(x.dataPos - m_riffStart));
                // The top bit is free for the key flag, because WriteChunk refuses sizes above
                // 0x7FFFFFFF.
                o.U32(x.size | (x.key ? 0u : 0x80000000u));
            }
            bytes += x.size;
        }
        if (!m_sink.WriteAt(r.pos + 8 + kStdIndexHeader + 8ull * r.onDisk, e.data(), e.size()))
            return m_failed = true, false;
        uint8_t v[4];
        PatchLE32(v, n);
        // The entry count sits 12 bytes in: the 8-byte chunk header, then 4 bytes of entry width
        // and types.
        if (!m_sink.WriteAt(r.pos + 12, v, 4)) return m_failed = true, false;
        r.onDisk = n;
        s.super[r.super].duration = Ticks(s, n, bytes);
    }
    return true;
}

// The open RIFF's reserved chunks shrink to their entries, the rest of each becoming filler; one that
// got no entry becomes filler as a whole and leaves the super index.
bool AviWriter::CloseRegions(Stream& s)
{
    if (!WriteRegionEntries(s)) return false;
    uint8_t v[8];
    // Walks backwards so that an empty chunk reserved last is still the last super index entry and
    // can be popped.
    for (auto it = s.regions.rbegin(); it != s.regions.rend(); ++it) {
        const Region& r = *it;
        if (r.onDisk == 0) {
            // Changing the identifier is enough: the stored size already spans the whole room.
            PatchLE32(v, kFccJunk);
            if (!m_sink.WriteAt(r.pos, v, 4)) return m_failed = true, false;
            if (r.super + 1 == s.super.size()) s.super.pop_back();
            continue;
        }
        const uint32_t spare = 8 * (kLiveIndexEntries - r.onDisk);
        if (spare >= 8) {
            PatchLE32(v, kFccJunk);
            // The filler's own header uses 8 of the spare bytes: 3 unused entries leave 24,
            // declared as JUNK with 16. It is written before the index chunk shrinks, so a walk
            // over the chunks finds a valid header behind the index at either moment.
            PatchLE32(v + 4, spare - 8);
            if (!m_sink.WriteAt(r.pos + 8 + kStdIndexHeader + 8ull * r.onDisk, v, 8)) return m_failed = true, false;
            PatchLE32(v, kStdIndexHeader + 8 * r.onDisk);
            if (!m_sink.WriteAt(r.pos + 4, v, 4)) return m_failed = true, false;
        }
        s.super[r.super].size = 8 + kStdIndexHeader + 8 * r.onDisk;
    }
    // A slot freed above may be filled again by the next RIFF. Lowering the count makes
    // WriteHeader treat that entry as new.
    s.superOnDisk = std::min(s.superOnDisk, s.super.size());
    s.regions.clear();
    s.segment.clear();
    return true;
}

// Brings index and header up to date with the data, in the order data, index entries, list sizes,
// header, so each step refers only to bytes already written. Nothing here locks, so a caller on
// another thread must keep it apart from WriteChunk and Finish.
bool AviWriter::Refresh()
{
    if (!m_live || !m_started || m_finished || m_failed) return false;
    if (m_pos == m_refreshedPos) return true;
    if (!FlushBuffer()) return false;
    for (auto& s : m_streams)
        if (!WriteRegionEntries(s)) return false;
    const uint64_t moviSize = m_pos - (m_moviStart + 8);
    const uint64_t riffSize = m_pos - (m_riffStart + 8);
    uint8_t v[4];
    PatchLE32(v, uint32_t(moviSize));
    if (!m_sink.WriteAt(m_moviStart + 4, v, 4)) return m_failed = true, false;
    // The first RIFF's size lies in the file header and is written by WriteHeader below.
    if (m_riffCount > 1) {
        PatchLE32(v, uint32_t(riffSize));
        if (!m_sink.WriteAt(m_riffStart + 4, v, 4)) return m_failed = true, false;
    }
    if (!WriteHeader(m_riffCount == 1 ? uint32_t(riffSize) : m_firstRiffSize)) return false;
    m_refreshedPos = m_pos;
    return true;
}

// Everything before the buffer is on the disk. The chunks still in it get one more try: the failed write often
// got past them, so their room is there. An index or a chunk not whole on the disk is dropped with the chunks
// after it; the rest is declared as a refresh would, with writes over bytes the file has already.
bool AviWriter::KeepWrittenPart()
{
    if (!m_live || !m_started || !m_failed || m_keptWritten) return false;
    // Set before the attempt, so salvage runs at most once even if it fails.
    m_keptWritten = true;
    uint64_t end = m_bufStart;
    if (!m_buf.empty() && m_sink.WriteAt(m_bufStart, m_buf.data(), m_buf.size())) end += m_buf.size();
    m_buf.clear();
    m_pos = m_bufStart = end;
    const uint64_t regionBytes = 8 + kStdIndexHeader + 8ull * kLiveIndexEntries;
    // If the failure came after the index chunks were closed, the entries are gone, so the end of
    // the list noted by CloseRiff is used.
    uint64_t moviEnd = m_closedMoviEnd ? m_closedMoviEnd : m_moviStart + 12;
    for (auto& s : m_streams) {
        while (!s.regions.empty() && s.regions.back().pos + regionBytes > end) {
            if (s.regions.back().super + 1 == s.super.size()) s.super.pop_back();
            s.regions.pop_back();
        }
        // Entries beyond the last surviving reserved chunk have no slot on the disk and are
        // dropped along with those whose data is missing.
        const size_t room = s.regions.empty() ? 0 : s.regions.back().first + kLiveIndexEntries;
        while (!s.segment.empty() &&
               (s.segment.size() > room || s.segment.back().dataPos + Even32(s.segment.back().size) > end)) {
            // The counters go back with each dropped entry, so the header declares just the chunks
            // that remain.
            --s.chunks;
            s.bytes -= s.segment.back().size;
            if (m_riffCount == 1) --s.firstRiffChunks;
            s.segment.pop_back();
        }
        if (!s.regions.empty()) moviEnd = std::max(moviEnd, s.regions.back().pos + regionBytes);
        if (!s.segment.empty()) moviEnd = std::max(moviEnd, s.segment.back().dataPos + Even32(s.segment.back().size));
    }
    // A RIFF whose own header did not reach the disk is not there: an extension RIFF leaves the file as the
    // RIFFs before it, a first one leaves nothing to declare.
    const bool riffThere = m_moviStart + 12 <= end;
    if (!riffThere && m_riffCount == 1) return false;
    // FlushBuffer, called by WriteHeader, refuses to work while this flag is set. It is lifted for
    // the final writes and set again below, whatever their result.
    m_failed = false;
    bool ok = true;
    if (riffThere) {
        for (auto& s : m_streams) ok = ok && WriteRegionEntries(s);
        uint8_t v[4];
        PatchLE32(v, uint32_t(moviEnd - (m_moviStart + 8)));
        ok = ok && m_sink.WriteAt(m_moviStart + 4, v, 4);
        if (m_riffCount > 1) {
            PatchLE32(v, uint32_t(moviEnd - (m_riffStart + 8)));
            ok = ok && m_sink.WriteAt(m_riffStart + 4, v, 4);
        }
    }
    // The first RIFF is declared to end with its movi list, as no idx1 is written here. In a later
    // RIFF the size noted when the first one closed still holds.
    ok = ok && WriteHeader(m_riffCount == 1 ? uint32_t(moviEnd - 8) : m_firstRiffSize);
    m_failed = true;
    return ok;
}

// A live header that adds super index entries is written twice: first with the counts the disk
// already has, so no count reaches the disk before the entry it covers.
bool AviWriter::WriteHeader(uint32_t firstRiffSize)
{
    // The initial header may still be in the buffer; flushed later, it would overwrite the one
    // written here.
    if (!FlushBuffer()) return false;
    bool grown = false;
    for (const auto& s : m_streams) grown = grown || s.superOnDisk != s.super.size();
    for (const bool onDiskOnly : {true, false}) {
        if (onDiskOnly && !(m_live && grown)) continue;
        std::vector<uint8_t> header = BuildHeader(onDiskOnly);
        // The movi list starts right behind, so a header of another length would run into it or
        // leave old bytes between.
        if (header.size() != m_headerBytes) return m_failed = true, false;
        PatchLE32(header.data() + 4, firstRiffSize);
        if (!m_sink.WriteAt(0, header.data(), header.size())) return m_failed = true, false;
    }
    for (auto& s : m_streams) s.superOnDisk = s.super.size();
    return true;
}

// What closing the current RIFF would add after extraChunks more chunks. For 10 and 20 entries in
// two streams of the first RIFF and 1 extra chunk: 112 + 192 + 40 for the indexes and 8 + 16 * 31
// = 504 for idx1, 848 in all. The extra chunk is charged a full index header, which errs on the
// large side when its stream has one already.
uint64_t AviWriter::PendingIndexBytes(uint32_t extraChunks) const
{
    // The live index has its room already; only the legacy index is still to come.
    if (m_live) return m_riffCount == 1 ? 8 + 16 * (uint64_t(m_legacy.size()) + extraChunks) : 0;
    uint64_t bytes = 0;
    for (const auto& s : m_streams)
        if (!s.segment.empty()) bytes += 8 + kStdIndexHeader + 8 * uint64_t(s.segment.size());
    bytes += 8 + kStdIndexHeader + 8 * uint64_t(extraChunks);
    if (m_riffCount == 1) bytes += 8 + 16 * (uint64_t(m_legacy.size()) + extraChunks);
    return bytes;
}

// Ends the open RIFF: index chunks inside the movi list, then idx1 behind it in the first RIFF,
// then the two sizes. Afterwards the segments are empty and WriteChunk may open the next RIFF.
bool AviWriter::CloseRiff()
{
    std::vector<uint8_t> tail;
    if (m_live) {
        if (!FlushBuffer()) return false;
        for (auto& s : m_streams)
            if (!CloseRegions(s)) return false;
        m_closedMoviEnd = m_pos;
    }
    for (auto& s : m_streams) {
        if (m_live || s.segment.empty()) continue;
        if (s.super.size() >= kSuperIndexEntries) {
            m_failed = true;
            return false;
        }
        tail.clear();
        Out o(tail);
        const uint32_t n = uint32_t(s.segment.size());
        const uint32_t size = kStdIndexHeader + 8 * n;
        o.U32(s.indexId);
        o.U32(size);
        o.U16(2); // longs per entry
        o.U8(0);  // sub-type
        o.U8(1);  // index of chunks
        o.U32(n);
        o.U32(s.chunkId);
        o.U64(m_riffStart); // base offset
        o.U32(0);
        uint64_t bytes = 0;
        for (const auto& e : s.segment) {
            o.U32(uint32_t(e.dataPos - m_riffStart));
            o.U32(e.size | (e.key ? 0u : 0x80000000u));
            bytes += e.size;
        }
        // Must come before Append, while m_pos is still the position where this index chunk will
        // start.
        s.super.push_back({m_pos, 8 + size, Ticks(s, n, bytes)});
        s.segment.clear();
        if (!Append(tail.data(), tail.size())) return false;
    }

    // Sizes of the 'movi' list and, for the first RIFF, the legacy index after it.
    const uint64_t moviSize = m_pos - (m_moviStart + 8);
    if (m_riffCount == 1) {
        tail.clear();
        Out o(tail);
        o.U32(kFccIdx1);
        o.U32(uint32_t(16 * m_legacy.size()));
        for (const auto& e : m_legacy) {
            o.U32(e.chunkId);
            o.U32(e.key ? kAviifKeyFrame : 0);
            o.U32(e.offset);
            o.U32(e.size);
        }
        // Only the first RIFF has a legacy index, so its memory is given back here.
        m_legacy.clear();
        m_legacy.shrink_to_fit();
        if (!Append(tail.data(), tail.size())) return false;
    }
    const uint64_t riffSize = m_pos - (m_riffStart + 8);
    if (m_riffCount == 1) m_firstRiffSize = uint32_t(riffSize);
    // The size fields may still be in the buffer as zeros; patched first, they would be
    // overwritten by the flush.
    if (!FlushBuffer()) return false;
    uint8_t v[4];
    PatchLE32(v, uint32_t(moviSize));
    if (!m_sink.WriteAt(m_moviStart + 4, v, 4)) return m_failed = true, false;
    PatchLE32(v, uint32_t(riffSize));
    if (!m_sink.WriteAt(m_riffStart + 4, v, 4)) return m_failed = true, false;
    return true;
}

bool AviWriter::WriteChunk(int stream, const uint8_t* data, uint32_t size, bool keyFrame)
{
    if (!m_started || m_finished || m_failed || stream < 0 || stream >= int(m_streams.size())) return false;
    // Refuses an oversized chunk without marking the writer failed, so smaller ones can still
    // follow.
    if (size > m_riffLimit / 2 || size > 0x7FFFFFFFu) return false;
    const uint64_t chunkBytes = 8 + Even32(size);
    const uint64_t regionBytes =
        m_live && RegionFull(m_streams[size_t(stream)]) ? 8 + kStdIndexHeader + 8 * kLiveIndexEntries : 0;
    // The length the RIFF would have once closed with this chunk in it. With 900 bytes used, a
    // chunk of 101 bytes (8 + 102) and 112 bytes of pending index it comes to 1122, so a limit of
    // 1100 would start a new RIFF.
    const uint64_t projected = (m_pos - m_riffStart) + chunkBytes + regionBytes + PendingIndexBytes(1);
    bool riffHasData = false;
    for (const auto& s : m_streams) riffHasData = riffHasData || !s.segment.empty();
    // A RIFF without data takes the chunk even beyond the limit; otherwise an empty RIFF would be
    // closed just to open another.
    if (projected > m_riffLimit && riffHasData) {
        if (!CloseRiff()) return false;
        ++m_riffCount;
        if (!OpenRiff()) return false;
    }

    Stream& s = m_streams[size_t(stream)];
    if (m_live && RegionFull(s) && !ReserveRegion(s)) return false;
    uint8_t head[8];
    PatchLE32(head, s.chunkId);
    PatchLE32(head + 4, size);
    const uint64_t headerPos = m_pos;
    if (!Append(head, 8) || !Append(data, size)) return false;
    if (size & 1) {
        const uint8_t pad = 0;
        if (!Append(&pad, 1)) return false;
    }
    // Recorded only after header, data and padding were accepted, so a failed Append leaves no
    // entry or count for a partial chunk. The stored size leaves out the padding byte.
    s.segment.push_back({headerPos + 8, size, keyFrame});
    ++s.chunks;
    s.bytes += size;
    s.maxChunk = std::max(s.maxChunk, size);
    if (m_riffCount == 1) {
        ++s.firstRiffChunks;
        // Counts from the movi list type to the chunk header, unlike the segment entry, which
        // points at the data.
        m_legacy.push_back({s.chunkId, uint32_t(headerPos - (m_moviStart + 8)), size, keyFrame});
    }
    return true;
}

bool AviWriter::Finish()
{
    if (!m_started || m_finished) return false;
    // Set first, so that a second Finish, a late chunk or a refresh is turned away even if closing
    // fails.
    m_finished = true;
    if (!m_failed && CloseRiff() && WriteHeader(m_firstRiffSize)) return true;
    KeepWrittenPart(); // a live file declares what reached the disk
    // The result is false even when the written part could be kept.
    return false;
}

// Keeps m_pos equal to m_bufStart plus the buffered bytes. On failure the buffer stays filled and
// m_pos does not move, which lets KeepWrittenPart try those bytes again.
bool AviWriter::Append(const uint8_t* data, size_t size)
{
    if (m_failed) return false;
    if (size >= kDirectBytes) {
        // The frame and the chunks before it (its header, the previous frame's sound) in one write.
        if (!m_sink.WriteJoinedAt(m_bufStart, m_buf.data(), m_buf.size(), data, size)) return m_failed = true, false;
        m_buf.clear();
        m_pos += size;
        m_bufStart = m_pos;
        return true;
    }
    // With 250,000 bytes buffered, 20,000 more would pass the 262,144 limit and force a flush.
    // Anything that gets here is under 64 KiB, so it fits into the emptied buffer.
    if (m_buf.size() + size > kBufferCapacity && !FlushBuffer()) return false;
    m_buf.insert(m_buf.end(), data, data + size);
    m_pos += size;
    return true;
}

bool AviWriter::FlushBuffer()
{
    if (m_failed) return false;
    if (!m_buf.empty() && !m_sink.WriteAt(m_bufStart, m_buf.data(), m_buf.size())) return m_failed = true, false;
    m_buf.clear();
    // The next buffered byte belongs at the current end of the file.
    m_bufStart = m_pos;
    return true;
}

} // namespace vokt::avi
