#include "hdv/M2TPushStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/FileAccess.h"
#include "hdv/M2TStream.h"

// Load reason codes:
//   1 the file cannot be opened, 2 it has 48,127 bytes or fewer, 3 no packet framing in the first 48,128
//   bytes (or a framing whose packets would not fit their slotCount), 4 the position cannot be moved to 0,
//   5 no memory for the block buffer, 6 no GOP start in the whole file, 7 no memory for the program
//   tables, 8 the last GOP cannot be found within the last 256 blocks.

namespace hdv {

namespace {

constexpr uint32_t kPacket = 188;
constexpr int kPrefixSlots = 6;
// Bounds of the 1080 maps: anchors kept for auxiliary packets to come, and packets waiting for theirs.
constexpr size_t kMaxAnchors = 1024;
constexpr size_t kMaxWaiting = 64;
// Blocks read ahead from a joined recording's first anchor for the pictures shown before it.
constexpr int kJoinLookBlocks = 16;

class CFileInput : public IM2TInput {
public:
    explicit CFileInput(FileHandle h) : m_h(h) {}
    ~CFileInput() override { CloseFileHandle(m_h); }
    int64_t Size() override
    {
        const LONGLONG here = SeekFile(FILE_CURRENT, m_h, 0);
        const LONGLONG end = SeekFile(FILE_END, m_h, 0);
        if (here >= 0) SeekFile(FILE_BEGIN, m_h, here);
        return end;
    }
    bool Seek(int64_t position) override { return SeekFile(FILE_BEGIN, m_h, position) == position; }
    uint32_t Read(uint8_t* buffer, uint32_t count) override { return ReadFileBytes(buffer, m_h, count); }

private:
    FileHandle m_h;
};

class CMemoryInput : public IM2TInput {
public:
    explicit CMemoryInput(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    int64_t Size() override { return int64_t(m_bytes.size()); }
    bool Seek(int64_t position) override
    {
        if (position < 0) return false;
        m_pos = size_t(position);
        return true;
    }
    uint32_t Read(uint8_t* buffer, uint32_t count) override
    {
        if (m_pos >= m_bytes.size()) return 0;
        const size_t n = std::min<size_t>(count, m_bytes.size() - m_pos);
        std::memcpy(buffer, m_bytes.data() + m_pos, n);
        m_pos += n;
        return uint32_t(n);
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_pos = 0;
};

uint16_t PidOf(const uint8_t* p) { return uint16_t(((p[1] & 0x1F) << 8) | p[2]); }
bool UnitStart(const uint8_t* p) { return (p[1] & 0x40) != 0; }
uint8_t ContinuityOf(const uint8_t* p) { return p[3] & 0x0F; }
void SetContinuity(uint8_t* p, uint32_t cc) { p[3] = uint8_t((p[3] & 0xF0) | (cc & 0x0F)); }
void MakeNull(uint8_t* p)
{
    p[1] |= 0x1F;
    p[2] = 0xFF;
}

// Offset of the payload from the sync byte; past the packet when the adaptation field overruns it.
size_t PayloadOffset(const uint8_t* p) { return (p[3] & 0x20) ? size_t(5) + p[4] : size_t(4); }

// The PES header of a packet that starts one, with the offset of its time stamps.
struct PesAt {
    bool valid = false, pts = false, dts = false;
    size_t ptsAt = 0, dtsAt = 0, esAt = 0; // offsets from the sync byte
    int64_t ptsValue = 0, dtsValue = 0;
};
PesAt PesOf(const uint8_t* p)
{
    PesAt r;
    if (!UnitStart(p)) return r;
    const size_t off = PayloadOffset(p);
    if (off >= kPacket) return r;
    const PesHeader h = ReadPesHeader(std::span<const uint8_t>(p + off, kPacket - off));
    if (!h.valid) return r;
    r.valid = true;
    r.pts = h.hasPts;
    r.dts = h.hasDts;
    r.ptsAt = off + 9;
    r.dtsAt = off + 14;
    r.esAt = off + h.esOffset;
    r.ptsValue = h.pts;
    r.dtsValue = h.dts;
    return r;
}

// Writes a 33-bit time stamp in the systems layout with every marker bit set, keeping the four prefix bits.
void PutTimeStamp(uint8_t* q, int64_t v)
{
    v &= kTimeStampMask;
    q[0] = uint8_t((q[0] & 0xF0) | (((v >> 30) & 7) << 1) | 1);
    q[1] = uint8_t(v >> 22);
    q[2] = uint8_t((((v >> 15) & 0x7F) << 1) | 1);
    q[3] = uint8_t(v >> 7);
    q[4] = uint8_t(((v & 0x7F) << 1) | 1);
}

// How long the MPEG audio of an audio PES plays, in 90 kHz ticks, from its length and the bit rate of
// its first frame header; 0 when either is unknown (free format, an unbounded PES, no header).
int64_t AudioPesDuration(const uint8_t* p, const PesAt& pes)
{
    const size_t off = PayloadOffset(p);
    if (off + 9 > kPacket || pes.esAt + 4 > kPacket) return 0;
    const int64_t length = int64_t(p[off + 4]) << 8 | p[off + 5];
    const int64_t bytes = length - 3 - p[off + 8];
    const uint8_t* h = p + pes.esAt;
    if (length == 0 || bytes <= 0 || h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
    const int version = (h[1] >> 3) & 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int layer = 3 - ((h[1] >> 1) & 3); // 0 Layer I, 1 Layer II, 2 Layer III
    const int index = h[2] >> 4;
    if (version == 1 || layer == 3 || index == 0 || index == 15) return 0;
    static constexpr int16_t kKbps[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // MPEG-1 Layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},    // MPEG-1 Layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},     // MPEG-1 Layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},    // MPEG-2 Layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},         // MPEG-2 Layers II, III
    };
    const int row = version == 3 ? layer : layer == 0 ? 3 : 4;
    return bytes * 8 * 90 / kKbps[row][index];
}

bool StartCodeAt(const uint8_t* p, size_t at, uint8_t code, size_t size = kPacket)
{
    return at + 4 <= size && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1 && p[at + 3] == code;
}

// The loaders' GOP-start test (sync byte included).
bool IsGopStart(const uint8_t* p, uint16_t videoPid)
{
    if (p[0] != 0x47) return false;
    return GopStartOffset(TsPacket{std::span<const uint8_t>(p, kPacket)}, videoPid).has_value();
}

// The frame pack of a 1080 auxiliary packet: its offset from the sync byte, or 0 when it has none.
size_t FramePackIn(const uint8_t* p)
{
    const size_t off = PayloadOffset(p);
    if (off >= kPacket) return 0;
    const auto payload = std::span<const uint8_t>(p + off, kPacket - off);
    const auto data = AuxPayload1080(payload);
    if (data.empty()) return 0;
    const auto at = FindFramePack(data);
    if (!at) return 0;
    return size_t(data.data() - p) + *at;
}

// An auxiliary packet made into the PES packet of stream 0xBD with a PTS field (filled per copy) that its
// copies are: where its adaptation field gives the 8 bytes the longer header needs, the packet keeps its
// layout; otherwise the packet gets a header of its own, stuffed to fit, and a PES that the camera data
// does not leave room for in one packet runs on into a second.
class CAuxPes {
public:
    // False when the packet holds no auxiliary PES. With `oneSlot` the camera data that would need a
    // second packet is left out.
    bool Make(const uint8_t* p, bool oneSlot = false)
    {
        const bool adaptation = (p[3] & 0x20) != 0;
        const size_t payload = adaptation ? size_t(5) + p[4] : 4;
        if (payload + 6 > kPacket) return false;
        const size_t available = kPacket - payload - 6;
        size_t n = std::min<size_t>(size_t(p[payload + 4]) << 8 | p[payload + 5], available);
        m_sourceData = payload + 6;
        if (adaptation && p[4] >= 8) {
            // The header takes 8 bytes of the adaptation field; the bytes after the data stay.
            m_head = payload - 8;
            std::memcpy(m_packet.data(), p, m_head);
            m_packet[1] |= 0x40;
            m_packet[4] = uint8_t(p[4] - 8);
            m_length = kHeader + available;
        } else {
            if (oneSlot) n = std::min(n, kPacket - 4 - kHeader);
            m_length = kHeader + n;
            m_head = kPacket - std::min<size_t>(m_length, kPacket - 4);
            StuffedHeader(p, true, m_packet.data());
        }
        uint8_t* h = m_pes.data();
        const uint32_t length = uint32_t(n) + 8;
        const uint8_t header[kHeader] = {0, 0, 1, 0xBD, uint8_t(length >> 8), uint8_t(length), 0x89, 0x80, 5, 0x21};
        std::memcpy(h, header, kHeader);
        std::memcpy(h + kHeader, p + m_sourceData, m_length - kHeader);
        m_tail = m_length > kPacket - m_head ? m_length - (kPacket - m_head) : 0;
        if (m_tail) StuffedHeader(p, false, m_next.data());
        return true;
    }
    // Where the camera data begins in the source packet, and the data as the copies carry it.
    size_t SourceData() const { return m_sourceData; }
    uint8_t* Data() { return m_pes.data() + kHeader; }
    std::span<uint8_t> DataSpan() { return {Data(), m_length - kHeader}; }
    void SetPts(int64_t pts) { PutTimeStamp(m_pes.data() + 9, pts); }
    int Slots() const { return m_tail ? 2 : 1; }
    // Bytes of the first packet before the PES.
    size_t Head() const { return m_head; }
    // Packet `slot` of the PES with the continuity counter.
    void Write(int slot, uint32_t counter, uint8_t* out) const
    {
        const size_t head = slot == 0 ? m_head : kPacket - m_tail;
        std::memcpy(out, slot == 0 ? m_packet.data() : m_next.data(), head);
        SetContinuity(out, counter);
        if (slot == 0) std::memcpy(out + head, m_pes.data(), kPacket - head);
        else std::memcpy(out + head, m_pes.data() + (m_length - m_tail), m_tail);
    }

private:
    static constexpr size_t kHeader = 14;
    // The header of a packet of the PES (with the start of the PES or after it), an adaptation field
    // stuffing what the PES does not fill.
    void StuffedHeader(const uint8_t* p, bool start, uint8_t* out) const
    {
        const size_t head = start ? m_head : kPacket - m_tail;
        out[0] = 0x47;
        out[1] = uint8_t(start ? p[1] | 0x40 : p[1] & ~0x40);
        out[2] = p[2];
        out[3] = uint8_t((p[3] & 0xC0) | (head > 4 ? 0x30 : 0x10));
        if (head <= 4) return;
        out[4] = uint8_t(head - 5);
        if (head > 5) out[5] = 0x00;
        std::memset(out + 6, 0xFF, head > 6 ? head - 6 : 0);
    }

    std::array<uint8_t, kPacket> m_packet{}, m_next{};
    std::array<uint8_t, kHeader + kPacket> m_pes{};
    size_t m_head = 0, m_length = 0, m_tail = 0, m_sourceData = 0;
};

} // namespace

void FillTimecodeFromGop(uint8_t* pack, uint32_t gopBits)
{
    const GopTimeCode g = DecodeGopTimeCode(gopBits);
    pack[0] = 0x13;
    pack[1] = uint8_t((ToBcd(g.pictures % 100) & 0x3F) | (g.dropFrame ? 0x40 : 0));
    pack[2] = ToBcd(g.seconds % 100);
    pack[3] = ToBcd(g.minutes % 100);
    pack[4] = ToBcd(g.hours % 100);
}

void WriteCopyTimecode(std::span<uint8_t> data, size_t framePack, int h, int m, int s, int f)
{
    if (framePack + kFramePackSize <= data.size()) WriteTimecodeBytes(data.data() + framePack + 31, h, m, s, f);
    size_t at = 0;
    bool found = false;
    WalkPackList(std::span<const uint8_t>(data.data(), data.size()), [&](uint8_t id, std::span<const uint8_t> pack) {
        if (id != 0x00) return true;
        at = size_t(pack.data() - data.data());
        found = pack[1] != 0xFF;
        return false;
    });
    if (found) WriteTimecodeBytes(data.data() + at + 1, h, m, s, f);
}

::FrameRateCode TimecodeRate720(int32_t code, bool drop, ::FrameRateCode current)
{
    switch (code) {
    case 1:
    case 2: return 1;
    case 3:
    case 6: return 2;
    case 4:
    case 7: return drop ? 4 : 3;
    case 5:
    case 8: return 3;
    default: return current;
    }
}

std::unique_ptr<IM2TInput> OpenM2TFile(const QString& path)
{
    FileHandle h = OpenFileForRead(path);
    if (!h) return nullptr;
    return std::make_unique<CFileInput>(h);
}

std::unique_ptr<IM2TInput> M2TMemoryInput(std::vector<uint8_t> bytes)
{
    return std::make_unique<CMemoryInput>(std::move(bytes));
}

// ---- shared -------------------------------------------------------------------------------------

CM2TPushStream::CM2TPushStream(const Pids& pids) : m_pids(pids) {}
CM2TPushStream::~CM2TPushStream() = default;

int64_t CM2TPushStream::Signed33(int64_t a, int64_t b)
{
    int64_t d = (a - b) & kTimeStampMask;
    if (d >= (int64_t(1) << 32)) d -= kTimeStampWrap;
    return d;
}

bool CM2TPushStream::CopyHasNoPicture(int64_t copyPts) const
{
    // Only the few pictures next to the file's first one and to the last copy count: a jump of the
    // stream's clock is not a missing picture.
    // Time stamps of fractional rates step by one tick more or less than the frame duration: half a
    // frame decides.
    const int64_t near = 3 * int64_t(m_frameDuration), half = m_frameDuration / 2;
    const int64_t beforeFirst = Signed33(copyPts, m_firstPts);
    if (beforeFirst < -half && beforeFirst >= -near) return true;
    if (m_lastMadePts < 0) return false;
    const int64_t afterLast = Signed33(copyPts, m_lastMadePts);
    return afterLast < half && afterLast > -near;
}

uint32_t CM2TPushStream::ReadFully(uint8_t* buffer, uint32_t n)
{
    uint32_t got = 0;
    while (got < n) {
        const uint32_t r = m_input->Read(buffer + got, n - got);
        if (r == 0) break;
        got += r;
    }
    return got;
}

int32_t CM2TPushStream::Load(std::unique_ptr<IM2TInput> input)
{
    m_input.reset();
    if (!input) return 1;
    m_input = std::move(input);
    auto fail = [this](int32_t reason) {
        m_input.reset();
        m_block.clear();
        m_block.shrink_to_fit();
        m_tables.clear();
        return reason;
    };
    m_fileSize = m_input->Size();
    if (m_fileSize <= int64_t(kFirstReadBytes) - 1) return fail(2);
    if (!DetectPacketSize()) return fail(3);
    if (!m_input->Seek(0)) return fail(4);
    try {
        m_block.assign(size_t(m_blockSize), 0);
    } catch (const std::bad_alloc&) {
        return fail(5);
    }
    if (!FindFirstSequenceHeader()) return fail(6);
    CheckFirstGop();
    if (!FindPsiPackets()) return fail(7);
    if (!FindLastGop()) return fail(8);
    m_input->Seek(0);
    m_seekingStart = 0;
    return 0;
}

bool CM2TPushStream::FindAuxPacket(int64_t bytes)
{
    if (!m_input || m_block.empty() || !m_input->Seek(0)) return false;
    bool found = false;
    for (int64_t read = 0; read < bytes && !found;) {
        const uint32_t got = ReadFully(m_block.data(), uint32_t(m_blockSize));
        if (got == 0) break;
        read += got;
        const uint32_t slotCount = got / m_packetSize;
        for (uint32_t i = 0; i < slotCount && !found; ++i) {
            const uint8_t* p = Packet(m_block.data(), i);
            found = p[0] == 0x47 && PidOf(p) == m_pids.aux;
        }
    }
    m_input->Seek(0);
    return found;
}

bool CM2TPushStream::DetectPacketSize()
{
    std::vector<uint8_t> first(kFirstReadBytes);
    if (!m_input->Seek(0) || ReadFully(first.data(), kFirstReadBytes) < kFirstReadBytes) return false;
    const auto framing = hdv::DetectPacketSize(first);
    // Packets that run into the next slot are not framing this reader or the demultiplexer can follow.
    if (!framing || framing->syncOffset + kPacket > framing->packetSize) return false;
    m_packetSize = framing->packetSize;
    m_packetOffset = framing->syncOffset;
    m_blockSize = int64_t(kSlotsPerBlock) * m_packetSize;
    return true;
}

bool CM2TPushStream::FindFirstSequenceHeader()
{
    int64_t pos = 0;
    for (;;) {
        const uint32_t got = ReadFully(m_block.data(), uint32_t(m_blockSize));
        if (got == 0) break;
        const uint32_t slotCount = got / m_packetSize;
        for (uint32_t i = 0; i < slotCount; ++i) {
            const uint8_t* p = Packet(m_block.data(), i);
            if (!IsGopStart(p, m_pids.video)) continue;
            m_firstGopPosition = pos;
            m_firstGopIndex = i;
            ParseSequenceHeader(p);
            m_input->Seek(pos);
            return true;
        }
        pos += got;
    }
    m_input->Seek(0);
    return false;
}

void CM2TPushStream::ParseSequenceHeader(const uint8_t* p)
{
    const PesAt pes = PesOf(p);
    if (pes.valid && pes.pts) m_firstPts = pes.ptsValue;
    if (!pes.valid) return;
    for (size_t at = pes.esAt; at < 48; ++at) {
        if (!StartCodeAt(p, at, 0xB3) || at + 8 > kPacket) continue;
        const int code = p[at + 7] & 0x0F;
        m_frameRateCode = code;
        ParseSequenceRate(code);
        for (size_t s = at + 12; s < at + 12 + 167 && s + 10 <= kPacket; ++s) {
            if (!StartCodeAt(p, s, 0xB5)) continue;
            if (m_scanType == 0) m_scanType = (p[s + 5] & 0x08) ? 2 : 1;
            m_sequenceHeader.assign(p + at, p + s + 10);
            break;
        }
        return;
    }
}

void CM2TPushStream::CheckFirstGop()
{
    // From the first GOP start to the next one: the packet after it decides whether the GOP is closed,
    // and the pictures shown before the GOP's first picture say where the file's first picture is.
    const int64_t back = m_firstGopPosition;
    m_input->Seek(m_firstGopPosition);
    const uint8_t* gopPacket = nullptr;
    std::array<uint8_t, kPacket> gopCopy{};
    bool decided = false, closed = false, done = false;
    int64_t gopPts = -1, earliest = -1;
    uint32_t from = m_firstGopIndex;
    while (!done) {
        const uint32_t got = ReadFully(m_block.data(), uint32_t(m_blockSize));
        if (got == 0) break;
        const uint32_t slotCount = got / m_packetSize;
        for (uint32_t i = from; i < slotCount && !done; ++i) {
            uint8_t* p = Packet(m_block.data(), i);
            if (p[0] != 0x47 || PidOf(p) != m_pids.video) continue;
            if (!gopPacket) {
                std::copy(p, p + kPacket, gopCopy.begin());
                gopPacket = gopCopy.data();
                const PesAt pes = PesOf(p);
                if (pes.valid && pes.pts) gopPts = earliest = pes.ptsValue;
                continue;
            }
            if (IsGopStart(p, m_pids.video)) {
                done = true;
                break;
            }
            if (!decided) {
                closed = FirstGopIsClosed(gopPacket, p);
                decided = true;
            }
            const PesAt pes = PesOf(p);
            if (pes.valid && pes.pts && gopPts >= 0 && Signed33(pes.ptsValue, earliest) < 0) earliest = pes.ptsValue;
        }
        from = 0;
    }
    if (!decided && gopPacket) closed = FirstGopIsClosed(gopPacket, nullptr);
    m_firstGopClosed = closed;
    // A closed first GOP shows the pictures coded after its first one from the earliest of them (two B
    // pictures before it in camera files); an open one cannot show those.
    if (closed && earliest >= 0) m_firstPts = earliest;
    m_input->Seek(back);
}

namespace {

constexpr uint16_t kNoPid = 0x1FFF;

// The clock reference of a packet as a packet of its own that carries nothing else, so that the copy in
// front of a block adds no payload to the stream whose PID carries the clock (the video, in many files).
void CopyClockReference(const uint8_t* p, uint8_t* out)
{
    if (((p[3] >> 4) & 3) == 2) {
        std::memcpy(out, p, kPacket);
        return;
    }
    std::memset(out, 0xFF, kPacket);
    out[0] = 0x47;
    out[1] = uint8_t(p[1] & 0x9F);
    out[2] = p[2];
    out[3] = uint8_t(0x20 | (p[3] & 0x0F));
    out[4] = 183;
    out[5] = 0x10;
    std::memcpy(out + 6, p + 6, 6);
}

void MakeNullSlot(uint8_t* out)
{
    std::memset(out, 0xFF, kPacket);
    out[0] = 0x47;
    out[1] = 0x1F;
    out[2] = 0xFF;
    out[3] = 0x10;
}

} // namespace

bool CM2TPushStream::FindPsiPackets()
{
    // The program tables as the file has them: the association table leads to the program map, the map
    // names the PID that carries the clock. A table the file lacks leaves a null packet in its place: the
    // demultiplexer finds the streams by the player's PIDs, and a file the player plays is not refused.
    m_tables.clear();
    m_input->Seek(0);
    try {
        m_tables.assign(size_t(3) * m_packetSize, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int k = 0; k < 3; ++k) MakeNullSlot(m_tables.data() + size_t(k) * m_packetSize + m_packetOffset);
    m_pids.programMap = m_pids.clock = kNoPid;
    bool pat = false, map = false, mapFinal = false, clock = false, audioSeen = false;
    for (int b = 0; b < 50 && !(pat && mapFinal && clock); ++b) {
        const uint32_t got = ReadFully(m_block.data(), uint32_t(m_blockSize));
        if (got == 0) break;
        const uint32_t slotCount = got / m_packetSize;
        for (uint32_t i = 0; i < slotCount; ++i) {
            const uint8_t* p = Packet(m_block.data(), i);
            if (p[0] != 0x47) continue;
            const uint16_t pid = PidOf(p);
            const TsPacket packet{std::span<const uint8_t>(p, kPacket)};
            if (pid == 0 && !pat) {
                if (const auto mapPid = ProgramMapPid(packet)) {
                    std::copy(p, p + kPacket, m_tables.begin() + m_packetOffset);
                    m_pids.programMap = *mapPid;
                    pat = true;
                }
            } else if (pat && pid == m_pids.programMap && !mapFinal) {
                if (const auto clockPid = ClockPid(packet)) {
                    std::copy(p, p + kPacket, m_tables.begin() + m_packetSize + m_packetOffset);
                    m_pids.clock = *clockPid;
                    map = true;
                    mapFinal = ProgramMapFinal(audioSeen);
                }
            }
            if (map && !clock && pid == m_pids.clock && CarriesClockReference(packet)) {
                CopyClockReference(p, m_tables.data() + 2 * m_packetSize + m_packetOffset);
                clock = true;
            }
            if (pid == m_pids.audio) audioSeen = true;
            if (pat && mapFinal && clock) break;
        }
    }
    return true;
}

void CM2TPushStream::OnThreadCreate()
{
    m_bytesDelivered = 0;
    m_lastBlockNumber = 0;
    m_currentPosition = m_seekingStart;
    m_startPtsCopy = 0;
    m_audioHold = true;
    m_skipCount = -1;
    m_auxCounter = 0;
    m_lastMadePts = -1;
    m_correction = 0;
    m_lastAnchorPts = -1;
    m_repaired = false;
    m_joinedPicture.reset();
    m_dropUnit = false;
}

void CM2TPushStream::ChangeStart(int64_t start)
{
    m_bytesDelivered = 0;
    m_lastBlockNumber = 0;
    m_skipCount = -1;
    m_currentPosition = start;
    m_seekingStart = start;
    m_seekDuringFill = true;
    m_lastMadePts = -1;
    m_correction = 0;
    m_lastAnchorPts = -1;
    m_repaired = false;
    m_joinedPicture.reset();
    m_dropUnit = false;
}

void CM2TPushStream::CorrectVideoTimes(uint8_t* p)
{
    const PesAt pes = PesOf(p);
    if (!pes.valid) return;
    if (pes.pts && pes.dts && m_lastAnchorPts >= 0 &&
        std::abs(Signed33(pes.ptsValue + m_correction, m_lastAnchorPts)) > 4 * int64_t(m_frameDuration)) {
        // Open or closed, the new recording's group goes on from the last picture shown without a hole:
        // writers that keep the pictures' times leave none either.
        const int64_t joined = m_lastAnchorPts + m_frameDuration;
        m_correction = joined + Signed33(pes.ptsValue, FirstShownPts(p, pes.ptsValue)) - pes.ptsValue;
        m_joinedPicture = joined & kTimeStampMask;
        m_repaired = true;
    }
    if (m_correction != 0) {
        if (pes.pts) PutTimeStamp(p + pes.ptsAt, pes.ptsValue + m_correction);
        if (pes.dts) PutTimeStamp(p + pes.dtsAt, pes.dtsValue + m_correction);
    }
    if (pes.pts && pes.dts) m_lastAnchorPts = (pes.ptsValue + m_correction) & kTimeStampMask;
}

int64_t CM2TPushStream::FirstShownPts(const uint8_t* p, int64_t anchorPts)
{
    int64_t first = anchorPts;
    if (!m_fillBlock || m_block.empty()) return first;
    // From the packet after the anchor's PES start; the input goes back to where the fill read up to.
    const int64_t slot = (p - m_packetOffset - m_fillBlock) / m_packetSize;
    int64_t position = m_currentPosition + (slot + 1) * m_packetSize;
    bool next = false;
    for (int b = 0; b < kJoinLookBlocks && !next && m_input->Seek(position); ++b) {
        const uint32_t got = ReadFully(m_block.data(), uint32_t(m_blockSize)) / m_packetSize * m_packetSize;
        for (uint32_t i = 0; i < got / m_packetSize && !next; ++i) {
            const uint8_t* q = Packet(m_block.data(), i);
            if (q[0] != 0x47 || PidOf(q) != m_pids.video) continue;
            const PesAt pes = PesOf(q);
            next = pes.valid && pes.pts && pes.dts;
            if (pes.valid && pes.pts && !next && Signed33(pes.ptsValue, first) < 0) first = pes.ptsValue;
        }
        if (got == 0) break;
        position += got;
    }
    m_input->Seek(m_currentPosition + m_fillRead);
    return first;
}

bool CM2TPushStream::AppendSlot(const uint8_t* packet)
{
    if (m_freeSlots == 0) return false;
    std::memcpy(m_writePtr + m_packetOffset, packet, kPacket);
    m_writePtr += m_packetSize;
    ++m_appended;
    --m_freeSlots;
    return true;
}

void CM2TPushStream::HandleAudio(uint8_t* p)
{
    if (UnitStart(p)) {
        const PesAt pes = PesOf(p);
        if (pes.valid && m_correction != 0) {
            if (pes.pts) PutTimeStamp(p + pes.ptsAt, pes.ptsValue + m_correction);
            if (pes.dts) PutTimeStamp(p + pes.dtsAt, pes.dtsValue + m_correction);
        }
        // Every sample from the first picture's time on is kept, and one PES more before the one playing at
        // that time: an MPEG audio decoder gives a frame's samples exactly only after a whole frame before
        // it (its synthesis filter's memory), so the first samples kept decode as in the whole stream. The
        // audio job writes them all; the jobs that write the pictures too cut what comes before the first
        // picture after decoding (the sound placement), with room for a first picture found two frames
        // earlier (a closed first GOP, seen only in the packet after its start).
        if (m_audioHold && pes.valid && pes.pts) {
            const int64_t pts = (pes.ptsValue + m_correction) & kTimeStampMask;
            const int64_t lead = 2 * AudioPesDuration(p, pes);
            const int64_t from = m_primeAudio ? m_startPts : (m_startPts - 2 * int64_t(m_frameDuration)) & kTimeStampMask;
            if (Signed33(pts + lead, from) > 0 || pts == from) m_audioHold = false;
        } else if (m_joinedPicture && pes.valid && pes.pts) {
            // A joined recording's sound that ends before its first picture goes, as at a start; the last
            // recording's sound that outlasts its pictures gives way to it after decoding (the sound placement).
            const int64_t pts = pes.ptsValue + m_correction;
            m_dropUnit = Signed33(pts + AudioPesDuration(p, pes), *m_joinedPicture) <= 0;
            if (!m_dropUnit) m_joinedPicture.reset();
        }
    }
    if (m_audioHold || m_dropUnit) MakeNull(p);
}

HRESULT CM2TPushStream::Fill(uint8_t* buffer, long size, double rate, int64_t stopPosition, M2TFill* out)
{
    *out = M2TFill{};
    if (!m_input || !buffer || size <= 0) return S_FALSE;
    if (m_currentPosition >= stopPosition) return S_FALSE;
    m_currentPosition -= m_currentPosition % m_blockSize;
    if (m_currentPosition < m_firstGopPosition) {
        m_currentPosition = m_firstGopPosition;
        m_skipCount = int32_t(m_firstGopIndex);
    }

    uint32_t prefix = 0;
    uint32_t bytesRead = 0;
    const bool continuing = m_bytesDelivered != 0 && m_currentPosition == m_lastReadPosition;
    const uint32_t prefixBytes = kPrefixSlots * m_packetSize;
    if (continuing) {
        const uint32_t room = uint32_t(std::min<int64_t>(m_blockSize, size) / m_packetSize * m_packetSize);
        bytesRead = ReadFully(buffer, room);
        if (bytesRead == 0) return S_FALSE;
    } else {
        if (uint32_t(size) < prefixBytes + m_packetSize) return S_FALSE;
        // The clock reference nearest the new position goes into the tables.
        const uint32_t room = uint32_t(std::min<int64_t>(m_blockSize, size) / m_packetSize * m_packetSize);
        m_input->Seek(m_currentPosition);
        bool found = false;
        for (int b = 0; b < 10 && !found; ++b) {
            const uint32_t got = ReadFully(buffer, room);
            if (got == 0) break;
            for (uint32_t i = 0; i < got / m_packetSize; ++i) {
                const uint8_t* p = Packet(buffer, i);
                if (m_pids.clock != kNoPid && PidOf(p) == m_pids.clock &&
                    CarriesClockReference(TsPacket{std::span<const uint8_t>(p, kPacket)})) {
                    CopyClockReference(p, m_tables.data() + 2 * m_packetSize + m_packetOffset);
                    found = true;
                    break;
                }
            }
        }
        m_input->Seek(m_currentPosition);
        const uint32_t blockRoom =
            uint32_t(std::min<int64_t>(m_blockSize, size - long(prefixBytes)) / m_packetSize * m_packetSize);
        bytesRead = ReadFully(buffer + prefixBytes, blockRoom);
        if (bytesRead == 0) return S_FALSE;
        for (int k = 0; k < 2; ++k)
            std::memcpy(buffer + size_t(k) * 3 * m_packetSize, m_tables.data(), size_t(3) * m_packetSize);
        prefix = prefixBytes;
        m_skipCount = 0;
        for (uint32_t i = 0; i < bytesRead / m_packetSize; ++i) {
            if (IsGopStart(Packet(buffer + prefix, i), m_pids.video)) {
                m_skipCount = int32_t(i);
                break;
            }
        }
        m_lastReadPosition = m_currentPosition;
    }

    const uint32_t readLength = bytesRead / m_packetSize * m_packetSize;
    uint8_t* block = buffer + prefix;
    const uint32_t slotCount = readLength / m_packetSize;
    if (m_skipCount != -1) {
        const uint32_t skip = std::min<uint32_t>(uint32_t(m_skipCount), slotCount);
        for (uint32_t i = 0; i < skip; ++i) MakeNull(Packet(block, i));
        m_videoPesCount = 0;
        m_bytesAdded = 0;
        if (skip < slotCount) {
            const PesAt pes = PesOf(Packet(block, skip));
            if (pes.valid && pes.pts && pes.dts) StartAt(pes.ptsValue, pes.dtsValue);
        }
    }

    m_writePtr = block + readLength;
    m_appended = 0;
    m_freeSlots = uint32_t((size - long(prefix) - long(readLength)) / long(m_packetSize));

    m_fillBlock = block;
    m_fillRead = bytesRead;
    for (uint32_t i = 0; i < slotCount; ++i) HandlePacket(Packet(block, i));
    m_fillBlock = nullptr;

    if (m_currentPosition + bytesRead >= m_fileSize) {
        AppendEnd();
        // The repeated last GOP start pushed the last picture out of a demultiplexer that holds each PES
        // until the next one begins. Ours delivers it at the end of the stream and the decoders drain
        // theirs, so the repeated start would only decode into a broken extra picture: it stays out.
        if (m_hasLastGop && m_appendLastGop) AppendSlot(m_lastGopPacket.data());
    }

    out->length = long(readLength + prefix + m_appended * m_packetSize);
    const double r = rate > 0 ? rate : 1.0;
    out->start = REFERENCE_TIME(double(m_bytesDelivered + m_bytesAdded) / r);
    out->stop = out->start + REFERENCE_TIME(double(out->length) / r);
    m_bytesAdded += prefix + int64_t(m_appended) * m_packetSize;
    if (m_discontinuity) {
        out->discontinuity = true;
        m_discontinuity = false;
        m_seekDuringFill = false;
    }
    if (m_seekDuringFill) {
        m_input->Seek(m_currentPosition);
    } else {
        m_currentPosition += bytesRead;
        m_skipCount = -1;
        m_bytesDelivered += bytesRead;
        m_lastReadPosition = m_currentPosition;
    }
    return S_OK;
}

// ---- 1080 ---------------------------------------------------------------------------------------

CM2TPushStream1080::CM2TPushStream1080() : CM2TPushStream({0x810, 0x811, 0x814, 0x81, 0x134}) {}

void CM2TPushStream1080::ParseSequenceRate(int code) { m_frameDuration = code == 3 ? 3600 : 3003; }

bool CM2TPushStream1080::FirstGopIsClosed(const uint8_t*, const uint8_t* next)
{
    static constexpr uint8_t kClosed[5] = {0xB8, 0x00, 0x08, 0x00, 0x40};
    return next && std::memcmp(next + 4, kClosed, 5) == 0;
}

void CM2TPushStream1080::OnThreadCreate()
{
    CM2TPushStream::OnThreadCreate();
    m_afterGopStart = false;
    m_pendingAux.clear();
    m_waitForStart = false;
    m_anchorPts.clear();
    m_anchorBlock.clear();
    m_closedGops.clear();
    m_lastAnchorDts = 0;
    m_lastPcr = -1;
    m_streamFlag = true;
}

void CM2TPushStream1080::ChangeStart(int64_t start)
{
    CM2TPushStream::ChangeStart(start);
    m_afterGopStart = false;
    m_anchorPts.clear();
    m_anchorBlock.clear();
    m_closedGops.clear();
    m_pendingAux.clear();
    m_lastAnchorDts = 0;
    m_lastPcr = -1;
    m_streamFlag = true;
}

void CM2TPushStream1080::StartAt(int64_t pts, int64_t dts)
{
    m_waitForStart = true;
    m_audioHold = true;
    m_startDts = dts;
    m_startPts = m_startPtsCopy = pts;
}

bool CM2TPushStream1080::FindLastGop()
{
    const int64_t back = m_firstGopPosition;
    int64_t blockPos = (m_fileSize - m_packetSize) / m_blockSize * m_blockSize;
    m_lastAuxTime = 0;
    m_anchorsAfterLastAux = 0;
    m_hasEndTemplate = false;
    m_hasLastGop = false;
    int lastCounter = -1;
    int64_t rememberedPts = -1;
    bool auxTaken = false, lastGopFound = false, success = false;
    for (int b = 0; b < 256 && blockPos >= 0 && !success; ++b, blockPos -= m_blockSize) {
        if (!m_input->Seek(blockPos)) break;
        const uint32_t got = ReadFully(m_block.data(), uint32_t(m_blockSize));
        const uint32_t slotCount = got / m_packetSize;
        for (uint32_t i = slotCount; i-- > 0 && !success;) {
            const uint8_t* p = Packet(m_block.data(), i);
            if (p[0] != 0x47) continue;
            const uint16_t pid = PidOf(p);
            if (pid == m_pids.video && lastCounter < 0) lastCounter = (ContinuityOf(p) + 1) & 0x0F;
            if (!UnitStart(p)) continue;
            if (pid == m_pids.aux && !auxTaken) {
                const size_t fp = FramePackIn(p);
                if (fp == 0) continue;
                auxTaken = true;
                m_lastAuxTime = FramePackTime(p + fp);
                if (m_scanType == 0) m_scanType = 1 + ((p[fp + 15] >> 7) & 1);
                std::copy(p, p + kPacket, m_endTemplate.begin());
                m_hasEndTemplate = MakeEndTemplate();
            } else if (pid == m_pids.video) {
                const PesAt pes = PesOf(p);
                if (!pes.valid) continue;
                if (rememberedPts < 0 && pes.pts) rememberedPts = (pes.ptsValue + 2 * m_frameDuration) & kTimeStampMask;
                if (!(pes.pts && pes.dts)) continue;
                if (pes.dtsValue > m_lastAuxTime) ++m_anchorsAfterLastAux;
                if (lastGopFound) {
                    success = true;
                } else if (IsGopStart(p, m_pids.video)) {
                    std::copy(p, p + kPacket, m_lastGopPacket.begin());
                    if (rememberedPts >= 0) PutTimeStamp(m_lastGopPacket.data() + pes.ptsAt, rememberedPts);
                    if (lastCounter >= 0) SetContinuity(m_lastGopPacket.data(), uint32_t(lastCounter));
                    lastGopFound = m_hasLastGop = true;
                }
            }
        }
        if (blockPos == 0) break;
    }
    m_input->Seek(back);
    if (!success) m_hasLastGop = false;
    return success;
}

bool CM2TPushStream1080::MakeEndTemplate()
{
    // The end copies carry no camera data: one packet each, whatever the last packet's room.
    CAuxPes pes;
    if (!pes.Make(m_endTemplate.data(), true) || pes.DataSpan().empty()) return false;
    pes.Data()[0] = 0xFE;
    pes.Write(0, ContinuityOf(m_endTemplate.data()), m_endTemplate.data());
    m_endHead = pes.Head();
    return true;
}

void CM2TPushStream1080::HandlePacket(uint8_t* p)
{
    const uint16_t pid = PidOf(p);
    if (pid == m_pids.video) {
        HandleVideo(p);
        m_streamFlag = true;
    } else if (pid == m_pids.aux) {
        HandleAux(p);
    } else if (pid == m_pids.audio) {
        HandleAudio(p);
        m_streamFlag = true;
    } else if (pid == m_pids.clock && pid != kNoPid) {
        if (!m_streamFlag) MakeNull(p);
        else HandleClock(p);
    } else if (pid != 0x000 && pid != 0x01E && pid != 0x01F && pid != 0x081 && pid != 0x815 &&
               pid != m_pids.programMap) {
        m_streamFlag = false;
    }
}

void CM2TPushStream1080::HandleClock(uint8_t* p)
{
    if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) return;
    const int64_t base = (int64_t(p[6]) << 25) | (int64_t(p[7]) << 17) | (int64_t(p[8]) << 9) | (int64_t(p[9]) << 1) |
                         (p[10] >> 7);
    if (m_lastPcr < 0) {
        m_lastPcr = base;
        return;
    }
    int64_t passed = base;
    if (base - m_lastPcr > 12012 || m_lastPcr - base > 12012) {
        int64_t v = (base + m_correction) & kTimeStampMask;
        if (v <= m_lastPcr) v = (m_lastPcr + 1) & kTimeStampMask;
        p[6] = uint8_t(v >> 25);
        p[7] = uint8_t(v >> 17);
        p[8] = uint8_t(v >> 9);
        p[9] = uint8_t(v >> 1);
        p[10] = uint8_t((p[10] & 0x7F) | ((v & 1) << 7));
        passed = v;
    }
    m_lastPcr = passed;
}

void CM2TPushStream1080::HandleVideo(uint8_t* p)
{
    if (PesOf(p).valid) ++m_videoPesCount;
    CorrectVideoTimes(p);
    if (m_afterGopStart) {
        static constexpr uint8_t kClosed[5] = {0xB8, 0x00, 0x08, 0x00, 0x40};
        if (std::memcmp(p + 4, kClosed, 5) == 0) {
            m_closedGops.insert(m_lastAnchorDts);
            if (m_videoPesCount == 1) {
                const int64_t back = m_frameRateCode == 4 ? 6006 : m_frameRateCode == 3 ? 7200 : 0;
                if (m_startPts >= back) m_startPts -= back;
            }
        }
        m_afterGopStart = false;
    }
    const bool anchor = MapAnchor(p);
    if (IsGopStart(p, m_pids.video)) {
        m_seekingStart = m_currentPosition;
        m_afterGopStart = true;
    }
    if (anchor) FlushPendingAux();
}

bool CM2TPushStream1080::MapAnchor(const uint8_t* p)
{
    const PesAt pes = PesOf(p);
    if (!pes.valid || !pes.pts || !pes.dts) return false;
    m_anchorPts[pes.dtsValue] = pes.ptsValue;
    m_anchorBlock[pes.dtsValue] = uint32_t(m_currentPosition / m_blockSize);
    m_lastAnchorDts = pes.dtsValue;
    // A stream without auxiliary packets never prunes these: keep only the anchors any packet could
    // still belong to.
    while (m_anchorPts.size() > kMaxAnchors) m_anchorPts.erase(m_anchorPts.begin());
    while (m_anchorBlock.size() > kMaxAnchors) m_anchorBlock.erase(m_anchorBlock.begin());
    while (m_closedGops.size() > kMaxAnchors) m_closedGops.erase(m_closedGops.begin());
    return true;
}

void CM2TPushStream1080::HandleAux(uint8_t* p)
{
    if (m_correction != 0) {
        if (const size_t fp = FramePackIn(p)) SetFramePackTime(p + fp, FramePackTime(p + fp) + m_correction);
    }
    FlushPendingAux();
    RetimeAuxPacket(p);
    MakeNull(p);
}

void CM2TPushStream1080::RetimeAuxPacket(uint8_t* packet)
{
    const size_t fp = FramePackIn(packet);
    if (fp == 0) return;
    const int64_t t = FramePackTime(packet + fp);
    if (m_waitForStart) {
        if (t < m_startDts) {
            MakeNull(packet);
            return;
        }
        m_waitForStart = false;
    }
    auto it = m_anchorPts.lower_bound(t);
    if (it == m_anchorPts.end() || (it->first != t && it == m_anchorPts.begin())) {
        // Its anchor has not been read yet.
        std::array<uint8_t, kPacket> copy;
        std::copy(packet, packet + kPacket, copy.begin());
        m_pendingAux.try_emplace(t, copy);
        // Waiting packets whose anchor never comes are dropped rather than kept without bound.
        while (m_pendingAux.size() > kMaxWaiting) m_pendingAux.erase(std::prev(m_pendingAux.end()));
        return;
    }
    if (it->first != t) it = std::prev(it);
    const int64_t anchorPts = it->second;
    m_anchorPts.erase(m_anchorPts.begin(), it);

    int n = 3;
    if (m_closedGops.count(t)) m_closedGops.erase(m_closedGops.begin(), m_closedGops.upper_bound(t));
    else if (anchorPts <= m_startPtsCopy) n = 1;

    auto b = m_anchorBlock.lower_bound(t);
    if (b == m_anchorBlock.end() || b->first != t) b = b == m_anchorBlock.begin() ? m_anchorBlock.end() : std::prev(b);
    if (b != m_anchorBlock.end()) {
        m_lastBlockNumber = b->second;
        m_anchorBlock.erase(m_anchorBlock.begin(), b);
    }
    CAuxPes pes;
    if (!pes.Make(packet)) return;
    const std::span<uint8_t> data = pes.DataSpan();
    const size_t at = fp - pes.SourceData();
    uint8_t* pack = data.data() + at;
    for (int i = 0; i < 4; ++i) pack[10 + i] = uint8_t(m_lastBlockNumber >> (8 * i));
    pack[14] &= 0xFE;

    const ::FrameRateCode r = FramePackRate(pack);
    const TimecodeDigits tc = ReadTimecodeBytes(pack + 31);
    const int64_t f = TimecodeToFrames(tc.hours, tc.minutes, tc.seconds, tc.frames, r);
    const int cameraType = pack[6] & 0x0F;
    const bool tcPresent = (pack[30] & 0x01) && (pack[34] & 0x30) != 0x30;

    const uint32_t slotCount = uint32_t(pes.Slots());
    for (int k = 3 - n; k <= 2 && m_freeSlots >= slotCount; ++k) {
        const int64_t copyPts = (anchorPts - (2 - k) * int64_t(m_frameDuration)) & kTimeStampMask;
        if (CopyHasNoPicture(copyPts)) continue;
        pes.SetPts(copyPts);
        pack[2] = uint8_t(copyPts);
        pack[3] = uint8_t(copyPts >> 8);
        pack[4] = uint8_t(copyPts >> 16);
        pack[7] = uint8_t(copyPts >> 24);
        pack[8] = uint8_t(((copyPts >> 32) & 1) + (copyPts < m_firstPts ? 2 : 0));
        pack[6] = uint8_t((k << 4) | (k < 2 ? 2 : cameraType));
        if (k >= 1 && tcPresent) {
            int32_t h, m, s, fr;
            FramesToTimecode(r, f + k, h, m, s, fr);
            WriteCopyTimecode(data, at, h, m, s, fr);
        }
        std::array<uint8_t, kPacket> slot;
        for (uint32_t i = 0; i < slotCount; ++i) {
            pes.Write(int(i), m_auxCounter, slot.data());
            m_auxCounter = (m_auxCounter + 1) & 0x0F;
            AppendSlot(slot.data());
        }
        m_lastCopyPts = copyPts;
        NoteCopy(copyPts);
    }
}

void CM2TPushStream1080::FlushPendingAux()
{
    while (!m_pendingAux.empty()) {
        auto first = m_pendingAux.begin();
        const int64_t t = first->first;
        if (FramePackIn(first->second.data()) == 0) break;
        auto anchor = m_anchorPts.lower_bound(t);
        if (anchor == m_anchorPts.end()) break;
        std::array<uint8_t, kPacket> copy = first->second;
        m_pendingAux.erase(first);
        if (anchor->first == t) RetimeAuxPacket(copy.data());
    }
}

void CM2TPushStream1080::AppendEnd() { AppendEndCopies(); }

void CM2TPushStream1080::AppendEndCopies()
{
    if (!m_hasEndTemplate) return;
    uint8_t* p = m_endTemplate.data();
    const size_t flags = m_endHead + 6;
    const size_t data = flags + 8;
    const int last = 3 * m_anchorsAfterLastAux;
    for (int i = 0; i <= last && m_freeSlots > 0; ++i) {
        m_lastCopyPts = (m_lastCopyPts + m_frameDuration) & kTimeStampMask;
        PutTimeStamp(p + flags + 3, m_lastCopyPts);
        SetContinuity(p, m_auxCounter);
        m_auxCounter = (m_auxCounter + 1) & 0x0F;
        p[data] = i == last ? 0xFF : 0xFE;
        AppendSlot(p);
    }
}

// ---- 720 ----------------------------------------------------------------------------------------

CM2TPushStream720::CM2TPushStream720() : CM2TPushStream({0x1000, 0xF02, 0x1002, 0x6E, 0xFFF}) { m_frameRateCode = 4; }

void CM2TPushStream720::ParseSequenceRate(int code)
{
    if (const int32_t d = FrameDuration720(code)) m_frameDuration = d;
}

bool CM2TPushStream720::FirstGopIsClosed(const uint8_t* gop, const uint8_t*)
{
    const PesAt pes = PesOf(gop);
    if (!pes.valid || pes.esAt >= kPacket) return true;
    const auto bits = ReadGopTimeCode(std::span<const uint8_t>(gop + pes.esAt, kPacket - pes.esAt));
    return !bits || ((*bits >> 6) & 1);
}

void CM2TPushStream720::OnThreadCreate()
{
    CM2TPushStream::OnThreadCreate();
    m_frameCount = 0;
}

void CM2TPushStream720::ChangeStart(int64_t start)
{
    CM2TPushStream::ChangeStart(start);
    m_frameCount = 0;
}

void CM2TPushStream720::StartAt(int64_t pts, int64_t)
{
    m_audioHold = true;
    m_startPts = m_startPtsCopy = pts;
}

bool CM2TPushStream720::FindLastGop()
{
    const int64_t back = m_firstGopPosition;
    int64_t blockPos = (m_fileSize - m_packetSize) / m_blockSize * m_blockSize;
    int lastCounter = -1;
    int64_t rememberedPts = -1;
    m_hasLastGop = false;
    m_lastPicturePts = -1;
    for (int b = 0; b < 256 && blockPos >= 0 && !m_hasLastGop; ++b, blockPos -= m_blockSize) {
        if (!m_input->Seek(blockPos)) break;
        const uint32_t got = ReadFully(m_block.data(), uint32_t(m_blockSize));
        for (uint32_t i = got / m_packetSize; i-- > 0;) {
            const uint8_t* p = Packet(m_block.data(), i);
            if (p[0] != 0x47 || PidOf(p) != m_pids.video) continue;
            if (lastCounter < 0) lastCounter = (ContinuityOf(p) + 1) & 0x0F;
            if (!UnitStart(p)) continue;
            const PesAt pes = PesOf(p);
            if (pes.valid && pes.pts && rememberedPts < 0)
                rememberedPts = (pes.ptsValue + 2 * m_frameDuration) & kTimeStampMask;
            // The last GOP's pictures, back to its start: the latest of them is shown last.
            if (pes.valid && pes.pts && (m_lastPicturePts < 0 || Signed33(pes.ptsValue, m_lastPicturePts) > 0))
                m_lastPicturePts = pes.ptsValue;
            if (!IsGopStart(p, m_pids.video)) continue;
            std::copy(p, p + kPacket, m_lastGopPacket.begin());
            if (pes.valid && pes.pts && rememberedPts >= 0) PutTimeStamp(m_lastGopPacket.data() + pes.ptsAt, rememberedPts);
            SetContinuity(m_lastGopPacket.data(), uint32_t(lastCounter));
            m_hasLastGop = true;
            break;
        }
        if (blockPos == 0) break;
    }
    m_input->Seek(back);
    return m_hasLastGop;
}

void CM2TPushStream720::HandlePacket(uint8_t* p)
{
    const uint16_t pid = PidOf(p);
    if (pid == m_pids.video) {
        CorrectVideoTimes(p);
        const PesAt pes = PesOf(p);
        if (!pes.valid) return;
        ++m_videoPesCount;
        if (!(pes.pts && pes.dts)) return;
        if (IsGopStart(p, m_pids.video)) {
            if (pes.esAt < kPacket) {
                if (const auto bits = ReadGopTimeCode(std::span<const uint8_t>(p + pes.esAt, kPacket - pes.esAt))) {
                    m_gopTimeCode = *bits;
                    m_basePts = pes.ptsValue;
                    m_baseBlock = uint32_t(m_currentPosition / m_blockSize);
                }
            }
            m_seekingStart = m_currentPosition;
        } else {
            EmitAuxCopies(pes.ptsValue, CopyKind::Anchor);
        }
    } else if (pid == m_pids.aux) {
        RestageAux(p);
        MakeNull(p);
        EmitAuxCopies(m_basePts, CopyKind::GopStart);
    } else if (pid == m_pids.audio) {
        HandleAudio(p);
    }
}

void CM2TPushStream720::WriteCopyTime(int64_t pts)
{
    uint8_t* t = m_template.data();
    PutTimeStamp(t + 13, pts);
    uint8_t* payload = t + 18;
    payload[1] = uint8_t(((pts >> 32) & 1) + (pts < m_firstPts ? 2 : 0));
    for (int i = 0; i < 4; ++i) payload[2 + i] = uint8_t(pts >> (8 * i));
    for (int i = 0; i < 4; ++i) payload[6 + i] = uint8_t(m_baseBlock >> (8 * i));
}

void CM2TPushStream720::RestageAux(const uint8_t* p)
{
    uint8_t* t = m_template.data();
    std::copy(p, p + kPacket, t);
    t[3] = uint8_t((t[3] & 0xCF) | 0x10);
    std::memmove(t + 24, t + 7, 164);
    static constexpr uint8_t kHeader[9] = {0, 0, 1, 0xBD, 0x00, 0xB2, 0x89, 0x80, 0x05};
    std::memcpy(t + 4, kHeader, sizeof kHeader);
    t[13] = 0x21;
    const int64_t pts = (m_basePts - 2 * m_frameDuration) & kTimeStampMask;
    PutTimeStamp(t + 13, pts);
    m_hasTemplate = true;

    uint8_t* payload = t + 18;
    m_timecodePack = -1;
    for (int i = 0; i < 31; ++i) {
        uint8_t* pack = payload + 11 + 5 * i;
        if (pack[0] != 0x13 && pack[0] != 0xFF) continue;
        if (pack[1] == 0xFF && pack[2] == 0xFF) FillTimecodeFromGop(pack, m_gopTimeCode);
        const TimecodeDigits tc = ReadTimecodeBytes(pack + 1);
        m_timecodePack = int(pack - t);
        m_dropFrame = (pack[1] & 0x40) != 0;
        m_tcRate = TimecodeRate720(m_frameRateCode, m_dropFrame, m_tcRate);
        m_frameCount = TimecodeToFrames(tc.hours, tc.minutes, tc.seconds, tc.frames, m_tcRate);
        break;
    }
    payload[0] = uint8_t(0x40 | (((m_gopTimeCode >> 6) & 1) ? 0x10 : 0) | (m_frameRateCode & 0x0F));
    WriteCopyTime(pts);
    payload[10] &= 0x07;
}

void CM2TPushStream720::EmitAuxCopies(int64_t pts, CopyKind kind)
{
    if (!m_hasTemplate) return;
    uint8_t* t = m_template.data();
    uint8_t* payload = t + 18;
    const int64_t d = m_frameDuration;
    // The pictures of a closed first GOP shown before its first picture: copies without camera data, as
    // the player gives them no values, so that every picture has its copy.
    if (kind == CopyKind::GopStart && m_lastMadePts < 0 && Signed33(pts, m_firstPts) <= 3 * d) {
        const uint8_t header = payload[0];
        for (int64_t k = 2; k >= 1 && m_freeSlots > 0; --k) {
            const int64_t copyPts = (pts - k * d) & kTimeStampMask;
            if (Signed33(copyPts, m_firstPts) < -d / 2) continue;
            WriteCopyTime(copyPts);
            payload[0] = uint8_t((2 << 6) | 0x20 | (header & 0x1F));
            AppendCopy(copyPts);
        }
        payload[0] = header;
    }
    // Each copy stands for the anchor and the two pictures shown after it, as in the player and the export.
    for (int k = 0; k < 3 && m_freeSlots > 0; ++k) {
        const int64_t copyPts = (pts + k * d) & kTimeStampMask;
        if (CopyHasNoPicture(copyPts) || AfterLastPicture(copyPts)) {
            ++m_frameCount;
            continue;
        }
        WriteCopyTime(copyPts);
        const int type = k < 2 ? 2 : (kind == CopyKind::GopStart ? 1 : 3);
        payload[0] = uint8_t((payload[0] & 0x3F) | (type << 6));
        if (m_timecodePack >= 0) {
            int32_t h, m, s, f;
            FramesToTimecode(m_tcRate, m_frameCount, h, m, s, f);
            uint8_t* pack = t + m_timecodePack;
            WriteTimecodeBytes(pack + 1, h, m, s, f);
            if (m_dropFrame) pack[1] |= 0x40;
        }
        AppendCopy(copyPts);
        ++m_frameCount;
    }
}

void CM2TPushStream720::AppendCopy(int64_t copyPts)
{
    SetContinuity(m_template.data(), m_auxCounter);
    m_auxCounter = (m_auxCounter + 1) & 0x0F;
    AppendSlot(m_template.data());
    m_lastCopyPts = copyPts;
    NoteCopy(copyPts);
}

bool CM2TPushStream720::AfterLastPicture(int64_t copyPts) const
{
    if (m_lastPicturePts < 0) return false;
    // The last recording of a joined file has the correction its pictures have.
    const int64_t after = Signed33(copyPts, m_lastPicturePts + m_correction);
    return after > m_frameDuration / 2 && after <= 3 * int64_t(m_frameDuration);
}

void CM2TPushStream720::AppendEnd()
{
    if (!m_hasTemplate || m_freeSlots == 0) return;
    uint8_t* t = m_template.data();
    const int64_t pts = (ReadTimeStamp(t + 13) + m_frameDuration) & kTimeStampMask;
    WriteCopyTime(pts);
    t[18] = 0xFF;
    SetContinuity(t, m_auxCounter);
    m_auxCounter = (m_auxCounter + 1) & 0x0F;
    AppendSlot(t);
}

} // namespace hdv
