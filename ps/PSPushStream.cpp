#include "ps/PSPushStream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>
#include <optional>

#include "foundation/FileAccess.h"
#include "foundation/LastError.h"
#include "foundation/StreamProbes.h"
#include "ps/PSFileChunks.h"

namespace ps {

namespace {

constexpr int kAudioBlocks = 50;
constexpr int kEndBlocks = 256;
// Blocks hold about 76 ms of the first block's data rate: 48 packs per 2,062,643 ticks of 27 MHz.
constexpr int64_t kBlockTicks = 99006816;
constexpr int64_t kFullBlockSpan = 2062643;
constexpr size_t kEndPacketLength = 64; // the end pack's video packet: PES_packet_length
constexpr size_t kEndPaddingAt = 70;    // where the padding packet follows, from the packet start
// After a recording break, how many blocks are read on for the new recording's first pictures.
constexpr int kJoinBlocks = 8;
// Runs held for a time: more than a few GOPs of pictures without one are not shown.
constexpr size_t kMostPendingRuns = 32;

// The file the push stream reads. Once two reads in a row continue each other (the fills of a run,
// block after block), the reads after them come in chunks (ps/PSFileChunks.h): from the page cache on
// this thread, whose copy of them then stays hot for the block copies, and from a few threads reading
// ahead once the file is past the page cache, so the streaming thread does not wait for the device; any
// other read (the scans of the load, a seek) goes to the file itself and drops what was read ahead.
class COwnedFileBytes : public IByteSource {
public:
    COwnedFileBytes(UniqueFileHandle file, int64_t size) : m_file(std::move(file)), m_bytes(m_file.get(), size) {}
    int64_t Size() const override { return m_bytes.Size(); }
    int64_t ReadAt(int64_t pos, uint8_t* buffer, size_t n) override
    {
        if (m_ahead && pos == m_next) return ReadAhead(pos, buffer, n);
        m_ahead.reset();
        const int64_t got = m_bytes.ReadAt(pos, buffer, n);
        if (got > 0 && pos == m_next && n >= kBlockSize) {
            // The second read in a row: what follows it is read ahead from here on.
            m_ahead = std::make_unique<CPSFileChunks>(FileDescriptor(m_file.get()), Size(), kAheadChunk, pos + got,
                                                     CPSFileChunks::CachedReads::Caller);
            m_chunk = {};
            m_used = 0;
        }
        m_next = got > 0 ? pos + got : -1;
        return got;
    }

private:
    static constexpr size_t kAheadChunk = 4 * kBlockSize;

    int64_t ReadAhead(int64_t pos, uint8_t* buffer, size_t n)
    {
        size_t got = 0;
        while (got < n) {
            if (m_used == m_chunk.bytes.size()) {
                if (!m_ahead->Next(m_chunk)) {
                    SetLastError(Win32ErrorFromErrno(m_chunk.error));
                    m_ahead.reset();
                    m_next = -1;
                    return -1;
                }
                m_used = 0;
                if (m_chunk.bytes.empty()) break; // the end of the file
            }
            const size_t take = std::min(n - got, m_chunk.bytes.size() - m_used);
            std::memcpy(buffer + got, m_chunk.bytes.data() + m_used, take);
            m_used += take;
            got += take;
        }
        m_next = pos + int64_t(got);
        return int64_t(got);
    }

    UniqueFileHandle m_file;
    CPSFileBytes m_bytes;
    int64_t m_next = -1; // where the last read ended
    std::unique_ptr<CPSFileChunks> m_ahead;
    CPSFileChunks::Chunk m_chunk; // the chunk being read from, m_used bytes of it taken
    size_t m_used = 0;
};

void PutLe(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t GetLe(const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void PutBe16(uint8_t* p, size_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

std::span<const uint8_t> PackAt(std::span<const uint8_t> block, size_t at)
{
    return block.subspan(at, std::min(kPackSize, block.size() - at));
}

std::span<const uint8_t> PayloadOf(std::span<const uint8_t> pack, const PesPacket& p)
{
    return pack.subspan(p.payload, p.PayloadSize());
}

// The closed_gop bit of the GOP header that follows the sequence header at `sequence` in the payload.
bool ReadGopHeader(std::span<const uint8_t> payload, size_t sequence, bool& closed)
{
    const size_t gop = FindStartCode(payload, 0xB8, sequence + 12);
    if (gop == npos || gop + 8 > payload.size()) return false;
    closed = (payload[gop + 7] & 0x40) != 0;
    return true;
}

// The type of the first picture start in the payload, 0 when there is none.
int FirstPictureType(std::span<const uint8_t> payload)
{
    int type = 0;
    ForEachPictureStart(payload, {}, [&](const PictureStart& s) {
        if (!type) type = s.type;
    });
    return type;
}

// A 90 kHz time stamp in the 33-bit range.
int64_t Wrapped(int64_t v)
{
    v %= kPtsWrap;
    return v < 0 ? v + kPtsWrap : v;
}

// Whether the time stamp a comes after b (the nearer way round the 33-bit range).
bool After(int64_t a, int64_t b)
{
    const int64_t d = Wrapped(a - b);
    return d != 0 && d < kPtsWrap / 2;
}

void Reduce(int64_t& num, int64_t& den)
{
    if (num <= 0 || den <= 0) {
        num = den = 1;
        return;
    }
    const int64_t g = std::gcd(num, den);
    num /= g;
    den /= g;
}

// The pixel aspect ratio of an aspect code over a picture (or display) size; 1:1 for other codes and
// for a zero size.
void PixelAspect(int aspect, int64_t w, int64_t h, int& num, int& den)
{
    int64_t n = 1, d = 1;
    if (w > 0 && h > 0) {
        if (aspect == 2) n = h * 4, d = w * 3;
        else if (aspect == 3) n = h * 16, d = w * 9;
        else if (aspect == 4) n = h * 221, d = w * 100;
    }
    Reduce(n, d);
    num = int(n);
    den = int(d);
}

} // namespace

std::unique_ptr<IByteSource> OpenPSFileBytes(const QString& path)
{
    UniqueFileHandle file(OpenFileForRead(path));
    if (!file) return nullptr;
    const LONGLONG size = SeekFile(FILE_END, file.get(), 0);
    SeekFile(FILE_BEGIN, file.get(), 0);
    return std::make_unique<COwnedFileBytes>(std::move(file), int64_t(size));
}

void WriteFrameInfo(const FrameInfo& f, uint8_t* o)
{
    PutLe(o, uint64_t(f.blockIndex), 8);
    PutLe(o + 8, uint64_t(f.storedPts), 8);
    PutLe(o + 16, uint64_t(f.relativePts), 8);
    o[24] = f.frameRateCode;
    o[25] = f.pictureType;
    PutLe(o + 26, f.recordValid, 4);
}

bool ReadFrameInfo(std::span<const uint8_t> b, FrameInfo& f)
{
    if (b.size() < kFrameInfoSize) return false;
    f.blockIndex = int64_t(GetLe(b.data(), 8));
    f.storedPts = int64_t(GetLe(b.data() + 8, 8));
    f.relativePts = int64_t(GetLe(b.data() + 16, 8));
    f.frameRateCode = b[24];
    f.pictureType = b[25];
    f.recordValid = uint32_t(GetLe(b.data() + 26, 4));
    return true;
}

// ---- load -----------------------------------------------------------------------------------------

int64_t CPSPushStream::ReadAt(int64_t pos, uint8_t* buffer, size_t n)
{
    return m_input ? m_input->ReadAt(pos, buffer, n) : -1;
}

int32_t CPSPushStream::Load(std::unique_ptr<IByteSource> input)
{
    m_input.reset();
    m_block.clear();
    m_block.shrink_to_fit();
    m_sequenceHeader.clear();
    m_audio = {};
    m_hasTemplate = false;
    if (!input) return kPushCannotOpen;
    const int64_t size = input->Size();
    if (size < 0) return kPushSeekFailed;
    if (size < int64_t(kBlockSize)) return kPushTooShort;
    m_input = std::move(input);
    m_fileSize = size;
    m_blockSize = int64_t(kBlockSize);
    auto fail = [&](int32_t reason) {
        m_input.reset();
        m_block.clear();
        m_block.shrink_to_fit();
        return reason;
    };
    try {
        m_block.resize(kBlockSize);
    } catch (const std::bad_alloc&) {
        return fail(kPushNoBlockBuffer);
    }
    m_frameRateCode = 4;
    m_rateNum = 30000, m_rateDen = 1001;
    m_frameDuration = 3003;
    m_width = m_height = 0;
    m_parNum = m_parDen = 1;
    m_scanType = 0;
    m_profile = m_level = 0;
    m_untimed = m_cameraRecords = false;
    m_firstGopPosition = 0;
    m_firstGopIndex = 0;
    if (!FindFirstGop()) return fail(kPushNoGopStart);
    m_untimed = DetectUntimedPictures();
    CountFirstGopFrames(m_firstGopPosition, m_firstGopCount, m_firstGopClosed);
    if (!FindAudio()) return fail(kPushNoAudio);
    if (!BuildEndPack()) return fail(kPushNoEndGop);

    // Blocks of about 76 ms at the first block's data rate; at least one pack whatever the clock did.
    if (m_scrSpan >= kFullBlockSpan) {
        const int64_t packs = std::max<int64_t>(1, kBlockTicks / m_scrSpan);
        m_blockSize = packs * int64_t(kPackSize);
    }
    // The first GOP's block in blocks of the size chosen.
    const int64_t gopPack = m_firstGopPosition + int64_t(m_firstGopIndex) * int64_t(kPackSize);
    m_firstGopPosition = gopPack / m_blockSize * m_blockSize;
    m_firstGopIndex = int32_t((gopPack - m_firstGopPosition) / int64_t(kPackSize));
    MeasureLpcmClock();
    try {
        m_block.resize(size_t(m_blockSize));
    } catch (const std::bad_alloc&) {
        return fail(kPushNoBlockBuffer);
    }
    m_startPosition = 0;
    ResetReadingState(0);
    return kPushLoadOk;
}

bool CPSPushStream::FindFirstGop()
{
    int64_t got = ReadAt(0, m_block.data(), kBlockSize);
    if (got < int64_t(kPackSize)) return false;
    {
        const size_t last = (size_t(got) / kPackSize - 1) * kPackSize;
        const int64_t span = ReadScr(m_block.data() + last).Ticks27MHz() - ReadScr(m_block.data()).Ticks27MHz();
        m_scrSpan = span > 0 ? span : 0;
    }
    for (int64_t pos = 0; pos < m_fileSize; pos += int64_t(kBlockSize)) {
        if (pos > 0) got = ReadAt(pos, m_block.data(), kBlockSize);
        if (got <= 0) return false;
        const auto block = std::span<const uint8_t>(m_block.data(), size_t(got));
        for (size_t at = 0; at < block.size(); at += kPackSize) {
            const auto pack = PackAt(block, at);
            if (!IsGopStartPack(pack, false)) continue;
            ParseSequence(pack);
            m_firstGopPosition = pos;
            m_firstGopIndex = int32_t(at / kPackSize);
            int64_t pts = 0;
            GetPackPts(pack, pts);
            m_firstPtsRef = pts > 2 * m_frameDuration ? pts - 2 * m_frameDuration : 0;
            return true;
        }
    }
    return false;
}

void CPSPushStream::ParseSequence(std::span<const uint8_t> pack)
{
    PesPacket p;
    if (FirstPacket(pack, p) != PacketStatus::Ok || p.streamId != kStreamVideo || !p.hasPts) return;
    const auto payload = PayloadOf(pack, p);
    const size_t at = FindStartCode(payload.first(std::min(payload.size(), kSequenceSearch)), 0xB3);
    if (at == npos) return;
    SequenceInfo s;
    if (!ParseSequenceHeader(payload.subspan(at), s)) return;
    m_width = s.width;
    m_height = s.height;
    m_frameRateCode = s.frameRateCode;
    int num = 0, den = 1;
    int64_t duration = 0;
    // An unknown code keeps the rate and duration it had: nothing downstream divides by zero.
    if (FrameRateOfCode(s.frameRateCode, num, den, duration)) {
        m_rateNum = num;
        m_rateDen = den;
        m_frameDuration = duration;
    }
    PixelAspect(s.aspect, s.width, s.height, m_parNum, m_parDen);
    if (s.profile >= 0) m_profile = s.profile;
    if (s.level >= 0) m_level = s.level;
    if (s.progressive >= 0 && m_scanType == 0) m_scanType = s.progressive ? 2 : 1;
    if (s.hasDisplay) PixelAspect(s.aspect, s.displayWidth, s.displayHeight, m_parNum, m_parDen);
    const auto bytes = payload.subspan(at, std::min(s.length, payload.size() - at));
    m_sequenceHeader.assign(bytes.begin(), bytes.end());
}

bool CPSPushStream::DetectUntimedPictures()
{
    int seen = 0;
    for (int64_t pos = m_firstGopPosition; pos < m_fileSize; pos += int64_t(kBlockSize)) {
        const int64_t got = ReadAt(pos, m_block.data(), kBlockSize);
        if (got <= 0) return false;
        const auto block = std::span<const uint8_t>(m_block.data(), size_t(got));
        for (size_t at = 0; at < block.size(); at += kPackSize) {
            const auto pack = PackAt(block, at);
            if (IsAriPack(pack)) {
                m_cameraRecords = true;
                continue;
            }
            PesPacket p;
            if (FirstPacket(pack, p) != PacketStatus::Ok || p.streamId != kStreamVideo) continue;
            if (FirstPictureType(PayloadOf(pack, p)) == 0) continue;
            if (p.ptsDtsFlags == 0) return true;
            if (++seen == 3) return false;
        }
        if (got < int64_t(kBlockSize)) return false;
    }
    return false;
}

// A pack whose first packet is video with a PTS (in an untimed file: holding a picture start).
bool CPSPushStream::PictureBearing(std::span<const uint8_t> pack, PesPacket& p, bool& sequenceHeader) const
{
    if (FirstPacket(pack, p) != PacketStatus::Ok || p.streamId != kStreamVideo) return false;
    const auto payload = PayloadOf(pack, p);
    if (m_untimed ? FirstPictureType(payload) == 0 : !p.hasPts) return false;
    sequenceHeader = FindStartCode(payload, 0xB3) != npos;
    return true;
}

bool CPSPushStream::CountFirstGopFrames(int64_t from, int32_t& count, bool& closed)
{
    count = 0;
    closed = true;
    bool started = false;
    std::vector<uint8_t> block(static_cast<size_t>(m_blockSize));
    for (int64_t pos = from; pos < m_fileSize; pos += m_blockSize) {
        const int64_t got = ReadAt(pos, block.data(), block.size());
        if (got <= 0) break;
        const auto span = std::span<const uint8_t>(block.data(), size_t(got));
        for (size_t at = 0; at < span.size(); at += kPackSize) {
            const auto pack = PackAt(span, at);
            PesPacket p;
            bool sequence = false;
            if (!PictureBearing(pack, p, sequence)) continue;
            if (!started) {
                if (!sequence) continue;
                started = true;
                const auto payload = PayloadOf(pack, p);
                bool c = true;
                closed = ReadGopHeader(payload, FindStartCode(payload, 0xB3), c) ? c : true;
            } else if (sequence) {
                return true;
            }
            if (++count == 2 && FirstPictureType(PayloadOf(pack, p)) != kPictureB) closed = false;
        }
        if (got < m_blockSize) break;
    }
    if (!closed && count > 2) count -= 2;
    return started;
}

bool CPSPushStream::FindAudio()
{
    for (int b = 0; b < kAudioBlocks; ++b) {
        const int64_t pos = int64_t(b) * int64_t(kBlockSize);
        if (pos >= m_fileSize) return false;
        const int64_t got = ReadAt(pos, m_block.data(), kBlockSize);
        if (got <= 0) return false;
        const auto block = std::span<const uint8_t>(m_block.data(), size_t(got));
        for (size_t at = 0; at < block.size(); at += kPackSize) {
            const auto pack = PackAt(block, at);
            PesPacket p;
            if (FirstPacket(pack, p) != PacketStatus::Ok) continue;
            const auto payload = PayloadOf(pack, p);
            if (p.streamId == kStreamPrivate1 && payload.size() >= 4) {
                const int frames = payload[1];
                const size_t pointer = (size_t(payload[2]) << 8) | payload[3];
                if (!frames || !pointer) continue;
                if (payload[0] == kSubStreamAc3) {
                    const size_t skip = pointer + 3;
                    Ac3Info ac3;
                    if (skip >= payload.size() || !ParseAc3SyncInfo(payload.subspan(skip), ac3)) continue;
                    m_audio = {kAudioAc3, int(skip), ac3.sampleRate, ac3.bitRate, 0, ac3.channels, ac3.frameBytes};
                    return true;
                }
                if (payload[0] == kSubStreamLpcm) {
                    LpcmFormat f;
                    if (!ParseLpcmHeader(payload, f)) continue;
                    m_audio = {kAudioLpcm, 7, f.sampleRate, f.channels * f.sampleRate * f.bitsPerSample / 1000,
                               f.bitsPerSample, f.channels, 0};
                    return true;
                }
            } else if (p.streamId == kStreamMpegAudio && payload[0] == 0xFF) {
                MpegAudioParams m;
                if (!DecodeMpegAudioHeader(payload, m)) continue;
                if (m.version != 3) return false;
                m_audio = {kAudioMpeg, 0, m.samplingRate, m.bitRate, 0, m.channels, 0};
                return true;
            }
        }
        if (got < int64_t(kBlockSize)) return false;
    }
    return false;
}

void CPSPushStream::MeasureLpcmClock()
{
    m_lpcmShift = 0;
    if (m_audio.kind != kAudioLpcm || m_firstGopPosition == 0 || !m_input) return;
    const int64_t byteRate = int64_t(m_audio.sampleRate) * m_audio.channels * m_audio.bitsPerSample / 8;
    if (byteRate <= 0) return;
    // Past this the time stamps count (as FFmpeg's decode keeps to them past a tenth of a second).
    constexpr int64_t kLargestDrift = 9000;
    bool first = true;
    int64_t firstPts = 0, lastPts = 0, bytes = 0;
    std::vector<uint8_t> block(kBlockSize);
    for (int64_t pos = 0; pos < m_fileSize; pos += int64_t(kBlockSize)) {
        const int64_t got = ReadAt(pos, block.data(), block.size());
        if (got <= 0) return;
        const auto span = std::span<const uint8_t>(block.data(), size_t(got));
        for (size_t at = 0; at + kPackSize <= span.size(); at += kPackSize) {
            const auto pack = span.subspan(at, kPackSize);
            PesPacket p;
            if (FirstPacket(pack, p) != PacketStatus::Ok || p.streamId != kStreamPrivate1) continue;
            const auto payload = PayloadOf(pack, p);
            if (payload.size() < 7 || payload[0] != kSubStreamLpcm) continue;
            if (pos + int64_t(at) >= m_firstGopPosition) {
                if (first || !p.hasPts) return;
                const int64_t shift = firstPts + bytes * 90000 / byteRate - p.pts;
                if (std::llabs(shift) < kLargestDrift) m_lpcmShift = shift;
                return;
            }
            if (first && !p.hasPts) continue;
            // A recording break: the bytes tell no time across it.
            if (!first && p.hasPts && (p.pts < lastPts || p.pts - lastPts > 90000)) return;
            if (first) firstPts = p.pts;
            if (p.hasPts) lastPts = p.pts;
            first = false;
            bytes += int64_t(payload.size()) - 7;
        }
        if (got < int64_t(kBlockSize)) return;
    }
}

void CPSPushStream::ShiftLpcm(uint8_t* pack, const PesPacket& p)
{
    if (m_lpcmShift == 0 || !p.hasPts) return;
    const auto payload = std::span<const uint8_t>(pack + p.payload, p.PayloadSize());
    if (payload.empty() || payload[0] != kSubStreamLpcm) return;
    WriteTimeStamp(pack + p.ptsOffset, ReadTimeStamp(pack + p.ptsOffset) + m_lpcmShift);
}

bool CPSPushStream::BuildEndPack()
{
    int64_t block = (m_fileSize - int64_t(kPackSize)) / int64_t(kBlockSize) * int64_t(kBlockSize);
    bool haveEnd = false;
    int64_t endPts = 0;
    for (int n = 0; n < kEndBlocks && block >= 0; ++n, block -= int64_t(kBlockSize)) {
        const int64_t got = ReadAt(block, m_block.data(), kBlockSize);
        if (got <= 0) return false;
        const auto span = std::span<const uint8_t>(m_block.data(), size_t(got));
        for (size_t k = (span.size() + kPackSize - 1) / kPackSize; k-- > 0;) {
            const auto pack = PackAt(span, k * kPackSize);
            PesPacket p;
            bool sequence = false;
            if (!PictureBearing(pack, p, sequence)) continue;
            if (!haveEnd) {
                haveEnd = true;
                endPts = ((p.hasPts ? p.pts : 0) + 2 * m_frameDuration) & kPtsMask;
            }
            if (!sequence || pack.size() < kPackSize) continue;
            std::copy(pack.begin(), pack.end(), m_endPack.begin());
            uint8_t* q = m_endPack.data() + p.start;
            if (p.hasPts) WriteTimeStamp(m_endPack.data() + p.ptsOffset, endPts);
            // The video packet keeps its first bytes; a padding packet fills the rest of the old packet.
            // A packet too short to cut stays whole.
            const size_t oldLength = p.end - p.start - 6;
            if (oldLength >= kEndPaddingAt + 1 && 3 + p.headerDataLength < kEndPacketLength) {
                PutBe16(q + 4, kEndPacketLength);
                uint8_t* pad = q + kEndPaddingAt;
                pad[0] = 0;
                pad[1] = 0;
                pad[2] = 1;
                pad[3] = 0xBE;
                PutBe16(pad + 4, oldLength - kEndPaddingAt);
            }
            return true;
        }
    }
    return false;
}

bool CPSPushStream::BlockHasGopStart(std::span<const uint8_t> block, bool fromLast)
{
    const size_t packs = (block.size() + kPackSize - 1) / kPackSize;
    for (size_t i = 0; i < packs; ++i) {
        const size_t k = fromLast ? packs - 1 - i : i;
        if (IsGopStartPack(PackAt(block, k * kPackSize), m_untimed)) return true;
    }
    return false;
}

bool CPSPushStream::FindGopBlock(int64_t& position, int32_t& count, bool& closed)
{
    if (!m_input) return false;
    int64_t block = std::max<int64_t>(0, position) / m_blockSize * m_blockSize;
    if (block <= m_firstGopPosition) {
        position = m_firstGopPosition;
        count = m_firstGopCount;
        closed = m_firstGopClosed;
        return true;
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(m_blockSize));
    for (bool first = true;; first = false, block -= m_blockSize) {
        if (block < 0) return false;
        const int64_t got = ReadAt(block, buffer.data(), buffer.size());
        if (got <= 0) return false;
        if (BlockHasGopStart(std::span<const uint8_t>(buffer.data(), size_t(got)), !first)) break;
        if (block == 0) return false;
    }
    position = block;
    CountFirstGopFrames(block, count, closed);
    return true;
}

// ---- delivery -------------------------------------------------------------------------------------

void CPSPushStream::ResetReadingState(int64_t start)
{
    m_startPosition = start;
    m_readPos = start;
    m_bytesDelivered = 0;
    m_scrOffset = 0;
    m_ptsShift = 0;
    m_haveVideoPts = false;
    m_packIndex = -1;
    m_runType = 0;
    m_runCount = m_runCountShown = 0;
    m_runPts = m_runStoredPts = 0;
    m_timedSeen = m_runTimed = m_runQueued = false;
    m_runEmitted = 0;
    m_pendingRuns.clear();
    m_carried.fill(0xFF);
    m_clock.Reset(m_frameDuration);
    m_hasTemplate = false;
    m_cameraJustLoaded = false;
    m_openGop = false;
    m_firstIPending = true;
}

void CPSPushStream::ChangeStart(int64_t start)
{
    ResetReadingState(start);
    m_changedStart = start;
    m_startChanged = true;
}

void CPSPushStream::BuildTemplateFromScratch()
{
    m_template.fill(0xFF);
    static constexpr uint8_t kHeader[14] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8};
    std::memcpy(m_template.data(), kHeader, sizeof kHeader);
    uint8_t* q = m_template.data() + 14;
    static constexpr uint8_t kPacket[] = {0, 0, 1, kStreamPrivate1, 0x07, 0xEC, 0x00, 0x80, 0x05,
                                          0x21, 0, 1, 0, 1, 0xFE, 0x01, 0x00, 0x01};
    std::memcpy(q, kPacket, sizeof kPacket);
    WriteFrameInfo(FrameInfo{}, q + 18);
    m_templatePacket = 14;
    m_hasTemplate = true;
}

void CPSPushStream::BuildTemplateFromCamera(std::span<const uint8_t> pack, const PesPacket& p)
{
    std::copy(pack.begin(), pack.end(), m_template.begin());
    uint8_t* q = m_template.data() + p.start;
    // The record goes to one place whatever header the camera's packet had.
    const size_t recordFrom = p.payload + kAriRecordOffset;
    std::memmove(q + kFrameInfoRecordAt, m_template.data() + recordFrom, kAriRecordSize);
    q[7] = uint8_t((q[7] & 0x3F) | 0x80);
    q[8] = 5;
    q[9] = 0x21;
    q[14] = 0xFE;
    q[15] = 0x01;
    q[16] = 0x00;
    q[17] = 0x01;
    FrameInfo f;
    f.recordValid = 1;
    WriteFrameInfo(f, q + 18);
    m_templatePacket = p.start;
    m_hasTemplate = true;
}

bool CPSPushStream::AppendSynthetic(const uint8_t* pack)
{
    if (m_synthetic >= m_room) return false;
    std::memcpy(m_write + size_t(m_synthetic) * kPackSize, pack, kPackSize);
    ++m_synthetic;
    return true;
}

void CPSPushStream::SetTemplateInfo(int64_t pts, int64_t storedPts, int64_t blockIndex, int pictureType)
{
    uint8_t* q = m_template.data() + m_templatePacket;
    pts &= kPtsMask;
    WriteTimeStamp(q + 9, pts);
    FrameInfo f;
    ReadFrameInfo({q + 18, kFrameInfoSize}, f);
    f.blockIndex = blockIndex;
    f.storedPts = storedPts;
    f.relativePts = (pts < m_firstPtsRef ? pts + kPtsWrap : pts) - m_firstPtsRef;
    f.frameRateCode = uint8_t(m_frameRateCode);
    f.pictureType = uint8_t(pictureType);
    WriteFrameInfo(f, q + 18);
}

void CPSPushStream::EmitRun(int type, int64_t shown, int64_t pts, int64_t storedPts)
{
    for (int64_t k = 0; k < shown && m_synthetic < m_room; ++k) {
        const int64_t back = (shown - 1 - k) * m_frameDuration;
        SetTemplateInfo(pts - back, storedPts - back, m_readPos / m_blockSize, k == shown - 1 ? type : kPictureB);
        AppendSynthetic(m_template.data());
    }
}

void CPSPushStream::EmitFramePacks()
{
    if (!m_hasTemplate || m_runCount == 0) return;
    if (!m_runTimed) {
        // Waits for a time; asked again (a camera pack, the end), it is the same run, maybe with more pictures.
        if (m_runQueued && !m_pendingRuns.empty()) {
            m_pendingRuns.back().count = m_runCount;
            m_pendingRuns.back().shown = m_runCountShown;
        } else if (m_pendingRuns.size() < kMostPendingRuns) {
            m_pendingRuns.push_back({m_runType, m_runCount, m_runCountShown, m_template, m_templatePacket});
            m_runQueued = true;
        }
        return;
    }
    // Asked again with no picture added (a camera pack, then the end, with no picture between): it is out.
    if (m_runEmitted == m_runCount) return;
    if (!m_pendingRuns.empty()) {
        // Each waiting run's reference picture is shown just before the pictures of the run after it.
        const size_t n = m_pendingRuns.size();
        std::vector<std::pair<int64_t, int64_t>> times(n);
        int64_t pts = m_runPts, stored = m_runStoredPts, count = m_runCount;
        for (size_t i = n; i-- > 0;) {
            pts -= count * m_frameDuration;
            stored -= count * m_frameDuration;
            times[i] = {pts, stored};
            count = m_pendingRuns[i].count;
        }
        const std::array<uint8_t, kPackSize> own = m_template;
        const size_t ownPacket = m_templatePacket;
        for (size_t i = 0; i < n; ++i) {
            const PendingRun& r = m_pendingRuns[i];
            m_template = r.templatePack;
            m_templatePacket = r.templatePacket;
            EmitRun(r.type, r.shown, times[i].first, times[i].second);
        }
        m_template = own;
        m_templatePacket = ownPacket;
        m_pendingRuns.clear();
    }
    EmitRun(m_runType, m_runCountShown, m_runPts, m_runStoredPts);
    m_runEmitted = m_runCount;
}

void CPSPushStream::EmitEndFramePack()
{
    // Without a picture that had a time there is none to close.
    if (!m_hasTemplate || !m_timedSeen || m_synthetic >= m_room) return;
    SetTemplateInfo(m_runPts + m_frameDuration, m_runStoredPts + m_frameDuration, -1, kPictureP);
    std::array<uint8_t, kPackSize> closing = m_template;
    FrameInfo f;
    uint8_t* info = closing.data() + m_templatePacket + 18;
    ReadFrameInfo({info, kFrameInfoSize}, f);
    f.recordValid = 0;
    WriteFrameInfo(f, info);
    AppendSynthetic(closing.data());
}

void CPSPushStream::ShiftTimeStamps(uint8_t* pack, const PesPacket& p)
{
    if (m_ptsShift == 0) return;
    if (p.hasPts) WriteTimeStamp(pack + p.ptsOffset, p.pts + m_ptsShift);
    if (p.hasDts) WriteTimeStamp(pack + p.dtsOffset, p.dts + m_ptsShift);
}

bool CPSPushStream::FirstVideoPtsAfter(std::span<const uint8_t> rest, int64_t& pts)
{
    // The earliest picture of the new recording's first run: its first reference picture (from its
    // sequence header on) and the B pictures that follow it in coded order (those a closed GOP shows before
    // it). Pictures before it belong to the recording before.
    bool found = false, started = false;
    int references = 0;
    int64_t previous = -1;
    const auto scan = [&](std::span<const uint8_t> packs) {
        for (size_t at = 0; at + kPackSize <= packs.size(); at += kPackSize) {
            const auto pack = packs.subspan(at, kPackSize);
            const int64_t scr = ReadScr(pack.data()).Ticks27MHz();
            if (previous >= 0 && scr < previous) return true; // the next break
            previous = scr;
            PesPacket p;
            if (FirstPacket(pack, p) != PacketStatus::Ok || p.streamId != kStreamVideo) continue;
            const auto payload = PayloadOf(pack, p);
            const int type = FirstPictureType(payload);
            if ((type == kPictureI || type == kPictureP) && ++references == 2) return true;
            started = started || references > 0 || FindStartCode(payload, 0xB3) != npos;
            if (!started || !p.hasPts) continue;
            if (!found || After(pts, p.pts)) pts = p.pts;
            found = true;
        }
        return false;
    };
    if (scan(rest)) return found;
    for (int b = 0; b < kJoinBlocks; ++b) {
        const int64_t pos = m_lookaheadFrom + b * m_blockSize;
        if (pos >= m_fileSize) break;
        const int64_t got = ReadAt(pos, m_block.data(), std::min(m_block.size(), size_t(m_blockSize)));
        if (got <= 0 || scan({m_block.data(), size_t(got) / kPackSize * kPackSize})) break;
    }
    return found;
}

int64_t CPSPushStream::LatestPicture() const
{
    // The latest video PTS, or a reference picture whose time was counted on.
    int64_t last = m_lastVideoPts;
    if (m_timedSeen && After(Wrapped(m_runPts), last)) last = Wrapped(m_runPts);
    return last;
}

int64_t CPSPushStream::ShiftAfterBreak(std::span<const uint8_t> rest)
{
    int64_t next = 0;
    if (m_haveVideoPts && FirstVideoPtsAfter(rest, next)) return Wrapped(LatestPicture() + m_frameDuration - next);
    // No pictures to go by: the clock's own step.
    return Wrapped((m_scrOffset + 150) / 300);
}

bool CPSPushStream::LeapsForward(int64_t scr, std::span<const uint8_t> rest)
{
    // A clock that runs on far past its step is a recording break when the pictures after it leap as far; a
    // muxer's gap between packs (at a low rate it may leave half a second) leaves them where they were. The
    // first video time stamp after the gap tells: within a recording it is no more than a few frames past
    // the latest picture so far.
    if (scr - m_prevScr <= 3 * m_frameDuration * 300 || !m_haveVideoPts) return false;
    std::optional<int64_t> next;
    const auto scan = [&](std::span<const uint8_t> packs) {
        for (size_t at = 0; at + kPackSize <= packs.size() && !next; at += kPackSize) {
            PesPacket p;
            if (FirstPacket(packs.subspan(at, kPackSize), p) == PacketStatus::Ok && p.streamId == kStreamVideo &&
                p.hasPts)
                next = p.pts;
        }
    };
    scan(rest);
    for (int b = 0; b < kJoinBlocks && !next; ++b) {
        const int64_t pos = m_lookaheadFrom + b * m_blockSize;
        if (pos >= m_fileSize) break;
        const int64_t got = ReadAt(pos, m_block.data(), std::min(m_block.size(), size_t(m_blockSize)));
        if (got <= 0) break;
        scan({m_block.data(), size_t(got) / kPackSize * kPackSize});
    }
    return next && After(Wrapped(*next + m_ptsShift), Wrapped(LatestPicture() + 4 * m_frameDuration));
}

void CPSPushStream::OnPicture(int type, int temporalReference, bool hasPts, int64_t pts, int64_t storedPts,
                              std::span<const uint8_t> payload, bool firstSample)
{
    int64_t ordered = 0;
    const bool orderKnown = m_clock.Picture(type, temporalReference, hasPts ? &pts : nullptr, ordered);
    if (type == kPictureI || type == kPictureP) {
        if (type == kPictureI) {
            // Only the start's first GOP can lead with B pictures that belong to a GOP never delivered.
            m_openGop = false;
            if (firstSample && m_firstIPending) {
                bool closed = true;
                const size_t sequence = FindStartCode(payload, 0xB3);
                if (sequence != npos && ReadGopHeader(payload, sequence, closed)) m_openGop = !closed;
            }
            m_firstIPending = false;
        } else {
            m_openGop = false;
        }
        if (!m_cameraJustLoaded) EmitFramePacks();
        m_cameraJustLoaded = false;
        if (hasPts) {
            m_runPts = pts;
            m_runStoredPts = storedPts;
            m_runTimed = m_timedSeen = true;
        } else if (orderKnown) {
            // Its place in the GOP's display order dates it: pictures coded before it may be shown after.
            m_runPts = ordered;
            m_runStoredPts = ordered - m_ptsShift;
            m_runTimed = m_timedSeen = true;
        } else if (m_timedSeen) {
            m_runPts += m_frameDuration * m_runCount;
            m_runStoredPts += m_frameDuration * m_runCount;
            m_runTimed = true;
        } else {
            m_runTimed = false; // its time comes from the next run that has one
        }
        m_runType = type;
        m_runCount = m_runCountShown = 1;
        m_runQueued = false;
        m_runEmitted = 0;
        if (type == kPictureI) m_startPosition = m_readPos;
        return;
    }
    if (m_runType == 0) return; // no reference picture of this start yet
    ++m_runCount;
    if (!m_openGop) ++m_runCountShown;
}

void CPSPushStream::OnVideo(uint8_t* pack, const PesPacket& p, bool firstSample)
{
    ShiftTimeStamps(pack, p);
    int64_t pts = 0;
    const bool hasPts = p.hasPts;
    if (hasPts) pts = ReadTimeStamp(pack + p.ptsOffset);
    const auto payload = std::span<const uint8_t>(pack + p.payload, p.PayloadSize());
    // Picture starts that began in the previous video packet and end in this one come first.
    std::array<uint8_t, 2 * kPictureStraddle> joint;
    std::fill(joint.begin(), joint.end(), 0xFF);
    std::copy(m_carried.begin(), m_carried.end(), joint.begin());
    std::copy_n(payload.begin(), std::min(payload.size(), kPictureStraddle), joint.begin() + kPictureStraddle);
    bool ptsUsed = false;
    size_t headersFrom = 0; // where a GOP header in front of the next picture is looked for
    auto picture = [&](int type, int temporalReference, size_t at) {
        if (at > headersFrom &&
            FindStartCode(payload.first(std::min(payload.size(), at + 3)), 0xB8, headersFrom) != npos)
            m_clock.GopHeader();
        headersFrom = at + 4;
        OnPicture(type, temporalReference, hasPts && !ptsUsed, pts, p.pts, payload, firstSample);
        ptsUsed = true;
    };
    for (size_t i = 0; i < kPictureStraddle; ++i) {
        const uint8_t* s = joint.data() + i;
        // The type byte, at joint index i + 5, is payload byte i.
        if (s[0] == 0 && s[1] == 0 && s[2] == 1 && s[3] == 0 && payload.size() > i)
            picture((s[5] >> 3) & 7, (s[4] << 2) | (s[5] >> 6), 0);
    }
    ForEachPictureStart(payload, {}, [&](const PictureStart& s) { picture(s.type, s.temporalReference, s.offset); });
    // A GOP header after the last picture start belongs to the next picture.
    if (FindStartCode(payload, 0xB8, headersFrom) != npos) m_clock.GopHeader();
    // The last bytes, for a start code that the next video packet completes.
    std::array<uint8_t, kPictureStraddle> next;
    const size_t fromPayload = std::min(payload.size(), kPictureStraddle);
    const size_t keep = kPictureStraddle - fromPayload;
    std::copy(m_carried.end() - long(keep), m_carried.end(), next.begin());
    std::copy(payload.end() - long(fromPayload), payload.end(), next.begin() + long(keep));
    m_carried = next;
}

void CPSPushStream::ProcessPack(uint8_t* pack, bool firstSample, std::span<const uint8_t> rest)
{
    const Scr scr = ReadScr(pack);
    const int64_t cur = scr.Ticks27MHz();
    // A recording break, whether the clock falls back or leaps on: the clock runs on one step after the last
    // pack (kept modulo the clock's range, so that no number of breaks overflows it), the time stamps from
    // the last picture on.
    if (cur < m_prevScr || LeapsForward(cur, rest)) {
        constexpr int64_t kClockRange = kPtsWrap * 300;
        m_scrOffset = ((m_scrOffset + m_scrStep + m_prevScr - cur) % kClockRange + kClockRange) % kClockRange;
        m_ptsShift = ShiftAfterBreak(rest);
    }
    if (m_scrOffset != 0) {
        const int64_t v = cur + m_scrOffset;
        WriteScr(pack, Scr{(v / 300) & kPtsMask, int32_t(v % 300)});
    }
    m_prevScr = cur;
    PesPacket p;
    const auto span = std::span<const uint8_t>(pack, kPackSize);
    if (FirstPacket(span, p) != PacketStatus::Ok) return;
    switch (p.streamId) {
    case kStreamVideo:
        if (m_trackPictures) OnVideo(pack, p, firstSample);
        else ShiftTimeStamps(pack, p);
        if (p.hasPts) {
            const int64_t moved = Wrapped(p.pts + m_ptsShift);
            if (!m_haveVideoPts || After(moved, m_lastVideoPts)) m_lastVideoPts = moved;
            m_haveVideoPts = true;
        }
        break;
    case kStreamPrivate1:
        ShiftTimeStamps(pack, p);
        ShiftLpcm(pack, p);
        if (IsAriPayload(PayloadOf(span, p))) {
            EmitFramePacks();
            m_cameraJustLoaded = true;
            BuildTemplateFromCamera(span, p);
        }
        break;
    case kStreamMpegAudio: ShiftTimeStamps(pack, p); break;
    default: break;
    }
}

HRESULT CPSPushStream::Fill(uint8_t* buffer, long size, double rate, int64_t stopPosition, PushFill* out)
{
    if (!m_input || !buffer || !out || size < 0) return S_FALSE;
    if (m_readPos >= stopPosition || m_readPos >= m_fileSize) return S_FALSE;
    m_readPos = m_readPos / m_blockSize * m_blockSize;
    // Sound alone (no pictures followed) is read from the file's start: the sound before the first GOP
    // is the file's too.
    if (m_readPos < m_firstGopPosition && m_trackPictures) {
        m_readPos = m_firstGopPosition;
        m_packIndex = m_firstGopIndex;
    }
    const size_t capacity = size_t(size) / kPackSize * kPackSize;
    const size_t want = std::min(size_t(m_blockSize), capacity);
    size_t prepended = 0;
    int64_t got = 0;
    const bool firstSample = !(m_bytesDelivered != 0 && m_readPos == m_lastReadPos);
    if (!firstSample) {
        got = ReadAt(m_readPos, buffer, want);
        if (got <= 0) return S_FALSE;
    } else {
        BuildTemplateFromScratch();
        got = ReadAt(m_readPos, buffer, want);
        if (got <= 0) return S_FALSE;
        const auto block = std::span<const uint8_t>(buffer, size_t(got));
        bool camera = false;
        m_packIndex = 0;
        for (size_t at = 0; at < block.size(); at += kPackSize) {
            const auto pack = PackAt(block, at);
            if (IsAriPack(pack)) camera = true;
            if (IsGopStartPack(pack, m_untimed)) {
                m_packIndex = int32_t(at / kPackSize);
                break;
            }
        }
        // A start without its camera pack takes the last one of the previous block's last four packs.
        const size_t whole = size_t(got) / kPackSize * kPackSize;
        if (!camera && m_readPos > 0 && whole + kPackSize <= capacity) {
            const int64_t prev = std::max<int64_t>(0, m_readPos - m_blockSize);
            const int64_t prevGot = ReadAt(prev, m_block.data(), size_t(m_readPos - prev));
            const size_t prevPacks = prevGot > 0 ? size_t(prevGot) / kPackSize : 0;
            for (size_t i = 0; i < 4 && i < prevPacks; ++i) {
                const auto pack = std::span<const uint8_t>(m_block.data() + (prevPacks - 1 - i) * kPackSize, kPackSize);
                if (!IsAriPack(pack)) continue;
                std::memmove(buffer + kPackSize, buffer, whole);
                std::copy(pack.begin(), pack.end(), buffer);
                prepended = kPackSize;
                m_packIndex = 0;
                break;
            }
        }
        m_lastReadPos = m_readPos;
    }
    const size_t whole = size_t(got) / kPackSize * kPackSize;
    const size_t dataBytes = prepended + whole;
    const int packs = int(dataBytes / kPackSize);
    m_write = buffer + dataBytes;
    m_synthetic = 0;
    m_room = int((capacity - std::min(capacity, dataBytes)) / kPackSize);

    if (firstSample && packs > 0) {
        m_prevScr = ReadScr(buffer).Ticks27MHz();
        if (packs > 2) m_scrStep = ReadScr(buffer + 2 * kPackSize).Ticks27MHz() - ReadScr(buffer + kPackSize).Ticks27MHz();
        else if (packs == 2) m_scrStep = ReadScr(buffer + kPackSize).Ticks27MHz() - m_prevScr;
        else m_scrStep = 0;
        // Packs before the GOP start are hidden; audio and camera packets stay.
        for (int i = 0; i < (m_trackPictures ? std::min(packs, int(m_packIndex)) : 0); ++i) {
            uint8_t* pack = buffer + size_t(i) * kPackSize;
            PesPacket p;
            const PacketStatus st = FirstPacket(std::span<const uint8_t>(pack, kPackSize), p);
            if (st == PacketStatus::NoPrefix || p.start == 0 || p.streamId == kStreamPrivate1) continue;
            pack[p.start + 3] = 0xBE;
            PutBe16(pack + p.start + 4, kPackSize - p.start - 6);
        }
        m_runCount = m_runCountShown = 0;
        m_runType = 0;
        m_bytesAdded = 0;
    }
    m_lookaheadFrom = m_readPos + got;
    for (int i = 0; i < packs; ++i) {
        uint8_t* pack = buffer + size_t(i) * kPackSize;
        ProcessPack(pack, firstSample, {pack, size_t(packs - i) * kPackSize});
    }

    if (m_readPos + got >= m_fileSize) {
        EmitFramePacks();
        EmitEndFramePack();
        AppendSynthetic(m_endPack.data());
    }
    // Each added pack runs on the clock of the pack before it (its own stuffing length stays).
    // (After a last read shorter than a pack the first one has none before it and keeps its own.)
    for (int i = dataBytes ? 0 : 1; i < m_synthetic; ++i) {
        uint8_t* pack = m_write + size_t(i) * kPackSize;
        std::memcpy(pack, pack - kPackSize, 13);
    }
    const size_t added = prepended + size_t(m_synthetic) * kPackSize;
    const size_t length = whole + added;
    if (length < kPackSize) {
        m_readPos += got;
        return S_FALSE;
    }
    out->length = long(length);
    out->start = REFERENCE_TIME(double(m_bytesDelivered + m_bytesAdded) / rate);
    out->stop = out->start + REFERENCE_TIME(double(length) / rate);
    out->discontinuity = false;
    if (m_discontinuityNext) {
        out->discontinuity = true;
        m_discontinuityNext = false;
        m_startChanged = false;
    }
    m_bytesAdded += int64_t(added);
    if (m_startChanged) {
        // The start moved under this fill: the next one begins there again.
        ResetReadingState(m_changedStart);
    } else {
        m_readPos += got;
        m_packIndex = -1;
        m_bytesDelivered += got;
        m_lastReadPos = m_readPos;
    }
    return S_OK;
}

} // namespace ps
