#include "avchd/AVCSource.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <QStringList>

#include "avchd/AVCMetaRecords.h"
#include "foundation/Mdpm.h"
#include "platform/graph/FormatBlocks.h"

namespace {

// Six slots hold two copies of the three packets in m_saved, which Fill puts before the first
// block after a reset. The twelve below are room for queued metadata packets behind a block.
constexpr int kHeaderSlots = 6;
constexpr int kVauxSlots = 12;
constexpr int kCollectPackets = 12;
// Twelve whole packets, so the payloads of kCollectPackets packets, at most 184 bytes each, fit.
constexpr size_t kCollectSize = 12 * 188;
constexpr int kPsiBlocks = 50;
constexpr int kLastGopBlocks = 256;
constexpr int kPreScanBlocks = 50;
// Blocks read ahead from a joined recording's first I or P picture for the pictures shown before it.
constexpr int kJoinLookBlocks = 16;
constexpr uint64_t kPtsMask = (uint64_t{1} << 33) - 1;
constexpr uint16_t kPatPid = 0x0000, kNullPid = 0x1FFF;
// Pictures waiting for their reference picture; a stream that never names one would otherwise grow
// the queue with its length.
constexpr size_t kMaxPending = 1024;
// The first 13 bytes of a metadata packet. HandleVideo puts the five PTS bytes at 13 to 17,
// WriteVauxFields fills 18 to 30, and the entry list starts with its count at 31.
constexpr uint8_t kVauxTemplate[13] = {0x47, 0x48, 0x11, 0x10, 0x00, 0x00, 0x01, 0xBD, 0x00, 0xB2, 0x89, 0x80, 0x05};

// AC-3 bit rates in kbit/s by frmsizecod / 2.
constexpr int kAc3Kbps[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};

// Turns a packet into a null packet (PID 0x1FFF) in place. Its bytes stay in the block, so sizes
// and the positions of later packets do not change.
void MakeNull(uint8_t* p)
{
    p[1] |= 0x1F;
    p[2] = 0xFF;
}

// Returns the elementary bytes behind a PES header as a view into the packet. Without a readable
// header the result is empty and the caller's header stays as it was, so its pts remains unset;
// callers count on that.
std::span<const uint8_t> PesEs(const uint8_t* p, PesHeader* header = nullptr)
{
    const std::span<const uint8_t> pl = TsPayload(p);
    PesHeader h;
    if (!ReadPesHeader(pl, h)) return {};
    if (header) *header = h;
    return pl.subspan(h.dataAt);
}

// An owning file byte source.
class COwnedFileSource : public CAVCFileSource {
public:
    explicit COwnedFileSource(FileHandle f) : CAVCFileSource(f), m_f(f) {}
    ~COwnedFileSource() override { CloseFileHandle(m_f); }

private:
    FileHandle m_f;
};

} // namespace

// ---- construction and loading ------------------------------------------------------------------

CAVCSourcePin::CAVCSourcePin(HRESULT* phr, CAVCSource* filter)
    : CPushSourcePin("CAVCSourcePin", phr, filter)
{
    m_saved[0].clear();
}

CAVCSourcePin::~CAVCSourcePin() = default;

// Leaves m_ix and m_missing alone, because a failed load closes the pin first and LoadFailureText
// reads both afterwards.
void CAVCSourcePin::Close()
{
    m_source.reset();
    m_file = nullptr;
    m_block.clear();
    m_block.shrink_to_fit();
    for (auto& s : m_saved) s.clear();
    m_pending.clear();
}

// Returns 0 or an AVCSRC_ reason. The previous clip is closed before the new one is opened, so
// after a failure the pin has no source. LoadSource may call SetVauxEnabled, which takes m_pinLock
// again, so the lock must allow the same thread in twice.
int32_t CAVCSourcePin::Load(const QString& path)
{
    CAutoLock lock(&m_pinLock);
    Close();
    FileHandle f = OpenFileForRead(path);
    if (!f) return AVCSRC_CANNOT_OPEN;
    std::unique_ptr<IAVCByteSource> source;
    try {
        source = std::make_unique<COwnedFileSource>(f);
    } catch (const std::bad_alloc&) {
        // The allocation failed before an object could take the handle over, so it has to be
        // closed here.
        CloseFileHandle(f);
        return AVCSRC_CANNOT_OPEN;
    }
    return LoadSource(std::move(source));
}

int32_t CAVCSourcePin::LoadBytes(std::vector<uint8_t> bytes)
{
    CAutoLock lock(&m_pinLock);
    Close();
    return LoadSource(std::make_unique<CAVCMemorySource>(std::move(bytes)));
}

int32_t CAVCSourcePin::LoadSource(std::unique_ptr<IAVCByteSource> source)
{
    m_source = std::move(source);
    m_ix = AVCClipIndex{};
    m_missing.clear();
    m_audio = AVCAudioFormat{};
    m_audioBitRate = m_ac3FrameSize = 0;
    m_audioCutAt = -1;
    auto fail = [this](int32_t reason) {
        Close();
        return reason;
    };
    const int64_t size = m_source->Size();
    if (size < kAVCSmallestFile) return fail(AVCSRC_TOO_SMALL);
    CAVCClipScanner scanner(*m_source);
    if (!scanner.DetectPacketSize(m_ix)) return fail(AVCSRC_NO_PACKETS);
    // From here on positions count from the first packet; ReadBlockAt adds startOffset back when
    // it reads.
    m_ix.dataSize = size - m_ix.layout.startOffset;
    if (m_ix.dataSize < int64_t(m_ix.layout.packetSize)) return fail(AVCSRC_NO_PACKETS);
    scanner.FindProgramStreams(m_ix);
    try {
        m_block.assign(size_t(m_ix.blockSize), 0);
    } catch (const std::bad_alloc&) {
        return fail(AVCSRC_NO_READ_BUFFER);
    }
    if (!FindFirstVideoAccessUnit()) return fail(AVCSRC_NO_I_PICTURE);
    m_firstGop = MeasureGop(FirstIPosition());
    if (!ReadStreamInfo()) return fail(AVCSRC_NO_PARAMETER_SETS);
    const uint64_t twoFrames = 180000ull * uint64_t(m_ix.timing.tickCount) / uint64_t(m_ix.timing.timeScale);
    m_basePts = m_firstPts > twoFrames ? m_firstPts - twoFrames : 0;
    if (!CollectPsiPackets()) return fail(AVCSRC_NO_PROGRAM_TABLES);
    if (!FindLastGop()) return fail(AVCSRC_NO_LAST_GOP);
    m_audioCutAt = FindCutAudio();
    m_iHistory.fill(FirstIPosition());
    m_rtStart = 0;
    // Stop and duration are byte counts, the unit in which Fill compares m_readPos with m_rtStop.
    m_rtStop = m_rtDuration = m_ix.dataSize;
    if (m_vauxOn && !SetVauxEnabled(true)) return fail(AVCSRC_NO_VAUX_BUFFER);
    return 0;
}

// Switching on allocates the gathering buffer that HandleVideo copies into, so m_vauxOn is set
// after the allocation has succeeded. If memory runs out the feature ends up off and the result is
// false.
bool CAVCSourcePin::SetVauxEnabled(bool on)
{
    CAutoLock lock(&m_pinLock);
    if (!on) {
        m_collect.clear();
        m_collect.shrink_to_fit();
        m_vauxOn = false;
        return true;
    }
    try {
        m_collect.resize(kCollectSize);
    } catch (const std::bad_alloc&) {
        m_vauxOn = false;
        return false;
    }
    m_vauxOn = true;
    return true;
}

// Reads at a position relative to the first packet. Near the end the count is cut to what is left,
// and a position outside the data, or no source, gives 0, so callers can treat 0 as the end.
size_t CAVCSourcePin::ReadBlockAt(int64_t position, uint8_t* buffer, size_t count)
{
    if (!m_source || position < 0 || position >= m_ix.dataSize) return 0;
    const int64_t n = std::min<int64_t>(int64_t(count), m_ix.dataSize - position);
    return m_source->ReadAt(m_ix.layout.startOffset + position, buffer, DWORD(n));
}

bool CAVCSourcePin::FindFirstVideoAccessUnit()
{
    const int stride = m_ix.layout.packetSize, prefix = m_ix.layout.prefix;
    for (int64_t pos = 0; pos < m_ix.dataSize; pos += m_ix.blockSize) {
        const size_t got = ReadBlockAt(pos, m_block.data(), m_block.size());
        if (got == 0) return false;
        for (size_t k = 0; k < got / size_t(stride); ++k) {
            const uint8_t* p = m_block.data() + k * size_t(stride) + size_t(prefix);
            if (p[0] != 0x47 || !IsIFrameStartPacket(p, m_ix.pids.video)) continue;
            m_firstIBlock = pos;
            m_firstIIndex = int64_t(k);
            PesHeader h;
            PesEs(p, &h);
            m_firstPts = h.pts.value_or(0);
            return true;
        }
    }
    return false;
}

void CAVCSourcePin::WalkVideoUnits(int64_t position, int64_t blocks,
                                   const std::function<bool(int, const PesHeader&)>& unit)
{
    const int stride = m_ix.layout.packetSize, prefix = m_ix.layout.prefix;
    const int64_t bs = m_ix.blockSize;
    // A buffer of its own: JoinVideo gets here in the middle of Fill's packet loop, and
    // FindLastGop and FindGopStart after a search in m_block, so neither of those buffers is
    // touched.
    m_walk.resize(size_t(bs));
    // The walk may start inside a block: the block is read from its beginning and the packets
    // before the position are passed over. The count k goes back to 0 for the blocks that follow.
    // It ends after the given number of blocks, at the end of the data or when the callback
    // returns false.
    int64_t blockPos = position / bs * bs;
    size_t k = size_t((position - blockPos) / stride);
    for (int64_t n = 0; n < blocks && blockPos < m_ix.dataSize; ++n, blockPos += bs, k = 0) {
        const size_t got = ReadBlockAt(blockPos, m_walk.data(), m_walk.size());
        if (got == 0) return;
        for (; k < got / size_t(stride); ++k) {
            const uint8_t* p = m_walk.data() + k * size_t(stride) + size_t(prefix);
            if (p[0] != 0x47 || TsPid(p) != m_ix.pids.video || !TsUnitStart(p)) continue;
            PesHeader h;
            const auto type = AccessUnitPictureType(PesEs(p, &h));
            if (type && !unit(*type, h)) return;
        }
    }
}

CAVCSourcePin::GopCounts CAVCSourcePin::MeasureGop(int64_t position)
{
    GopCounts c;
    int pictures = 0, iCount = 0, leading = 0;
    bool inLeading = false;
    WalkVideoUnits(position, std::numeric_limits<int64_t>::max(), [&](int type, const PesHeader&) {
        if (iCount == 0 && type != kPicI) return true;
        if (iCount >= 2 && type != kPicI && type != kPicB) return false;
        ++pictures;
        if (type == kPicI) {
            ++iCount;
            inLeading = iCount == 1;
        } else if (type == kPicB && inLeading) {
            ++leading;
        } else {
            inLeading = false;
        }
        return true;
    });
    if (iCount == 0) return c;
    c.pictures = std::max(1, pictures - iCount - leading + 1);
    c.leading = leading;
    c.found = true;
    return c;
}

// Parameter sets longer than kAVCMaxSequenceHeader fail the load, which lets GetSequenceHeader
// hand them out whole. An unusable time scale replaces both timing values with 30000 / 1001, so
// later divisions have a positive divisor.
bool CAVCSourcePin::ReadStreamInfo()
{
    CAVCClipScanner scanner(*m_source);
    if (!scanner.ReadStreamTiming(m_ix)) return false;
    if (m_ix.parameterSets.size() > kAVCMaxSequenceHeader) return false;
    if (m_ix.timing.tickCount <= 0) m_ix.timing.tickCount = 1;
    if (m_ix.timing.timeScale <= 0) {
        m_ix.timing.timeScale = 30000;
        m_ix.timing.tickCount = 1001;
    }
    m_scanKind = m_ix.timing.scanKind;
    return true;
}

// Recognises the sound by its first two bytes and writes m_audio only after the header has passed
// its checks. On false the earlier format stays, and CollectPsiPackets tries the next sound unit.
bool CAVCSourcePin::ParseAudioHeader(std::span<const uint8_t> es)
{
    AVCAudioFormat f;
    if (es.size() >= 2 && es[0] == 0x0B && es[1] == 0x77) {
        if (!ParseAc3Header(es, f) || f.sampleRate == 0 || es.size() < 5) return false;
        // The low six bits are the frame size code; half of it indexes the bit rate table. A code
        // past the table gives 0 kbit/s and frame size 0, yet the format is still accepted.
        const int code = es[4] & 0x3F;
        const int kbps = code / 2 < 19 ? kAc3Kbps[code / 2] : 0;
        int frame = 0;
        switch (f.sampleRate) {
        // An AC-3 frame holds 1536 samples, 32 ms at 48 kHz, so 384 kbit/s gives 384 * 4 = 1536
        // bytes. At 44.1 kHz the length is no whole number of 16-bit words: 384 gives 835 words,
        // 1670 bytes, and an odd code adds one word for 1672.
        case 48000: frame = kbps * 4; break;
        case 32000: frame = kbps * 6; break;
        default: frame = 2 * (kbps * 96000 / 44100) + ((code & 1) ? 2 : 0); break;
        }
        m_audio = f;
        m_audio.kind = kAVCAudioAc3;
        m_audio.bitsPerSample = 0;
        m_audioBitRate = kbps;
        m_ac3FrameSize = kbps ? frame : 0;
        return true;
    }
    if (es.size() >= 2 && es[0] == 0x03 && es[1] == 0xC0) {
        if (!ParseLpcmHeader(es, f)) return false;
        // A reserved code of any field gives no usable sound.
        if (f.bitsPerSample == 0 || f.sampleRate == 0 || f.channels == 0) return false;
        m_audio = f;
        m_audio.kind = kAVCAudioLpcm;
        m_ac3FrameSize = 0;
        // In units of 1024 bits, unlike the AC-3 rate: 48000 * 16 * 2 / 1024 = 1500.
        m_audioBitRate = int(int64_t(f.sampleRate) * f.bitsPerSample * f.channels / 1024);
        return true;
    }
    return false;
}

bool CAVCSourcePin::CollectPsiPackets()
{
    const int stride = m_ix.layout.packetSize, prefix = m_ix.layout.prefix;
    // The clock counts as found from the start when it has no PID of its own, so the search does
    // not wait for it.
    bool pat = false, pmt = false, pcr = PcrOnStream(), audio = false;
    if (pcr) {
        // The clock rides on an elementary stream: a null packet holds its place.
        m_saved[2].assign(size_t(stride), 0);
        uint8_t* p = m_saved[2].data() + prefix;
        std::fill(p, p + 188, 0xFF);
        p[0] = 0x47;
        p[1] = 0x1F;
        p[2] = 0xFF;
        p[3] = 0x10;
    }
    int64_t pos = 0;
    for (int b = 0; b < kPsiBlocks && pos < m_ix.dataSize; ++b, pos += m_ix.blockSize) {
        const size_t got = ReadBlockAt(pos, m_block.data(), m_block.size());
        if (got == 0) return false;
        for (size_t k = 0; k < got / size_t(stride); ++k) {
            const uint8_t* slot = m_block.data() + k * size_t(stride);
            const uint8_t* p = slot + prefix;
            if (p[0] != 0x47) continue;
            const uint16_t pid = TsPid(p);
            if (pid == kPatPid && !pat) {
                // The whole slot is kept, prefix included, because Fill copies these packets into
                // the stream at full stride.
                m_saved[0].assign(slot, slot + stride);
                pat = true;
            } else if (pid == m_ix.pids.pmt && !pmt) {
                m_saved[1].assign(slot, slot + stride);
                // A program map that cannot take the private stream makes the clip unusable.
                if (!PatchPmt(m_saved[1].data() + prefix)) return false;
                pmt = true;
            } else if (pid == m_ix.pids.pcr && !pcr) {
                m_saved[2].assign(slot, slot + stride);
                pcr = true;
            } else if (pid == m_ix.pids.audio && !audio && TsUnitStart(p)) {
                // Stays false when the header cannot be parsed, so later unit starts get their
                // turn until one is readable.
                audio = ParseAudioHeader(PesEs(p));
            }
            if (pat && pmt && pcr && audio) return true;
        }
    }
    QStringList missing;
    if (!pat) missing << QStringLiteral("no program association table");
    if (!pmt) missing << QStringLiteral("no program map table on PID 0x%1").arg(m_ix.pids.pmt, 4, 16, QLatin1Char('0'));
    if (!pcr) missing << QStringLiteral("no clock reference on PID 0x%1").arg(m_ix.pids.pcr, 4, 16, QLatin1Char('0'));
    if (!audio)
        missing << QStringLiteral("no AC-3 or LPCM sound on PID 0x%1").arg(m_ix.pids.audio, 4, 16, QLatin1Char('0'));
    m_missing = missing.join(QStringLiteral(", "));
    return false;
}

// Meant to be called after a failed load: the PIDs and the list of missing tables outlive Close.
QString CAVCSourcePin::LoadFailureText(int32_t reason) const
{
    QString text = QString::asprintf("Could not load AVC file (reason %d)", int(reason));
    if (reason == AVCSRC_NO_PROGRAM_TABLES && !m_missing.isEmpty()) text += QStringLiteral(": ") + m_missing;
    if (reason == AVCSRC_NO_I_PICTURE)
        text += QStringLiteral(": no H.264 I-picture on PID 0x%1").arg(m_ix.pids.video, 4, 16, QLatin1Char('0'));
    return text;
}

int64_t CAVCSourcePin::FindIPictureStart(int64_t blockPosition, bool last)
{
    const int stride = m_ix.layout.packetSize, prefix = m_ix.layout.prefix;
    const size_t got = ReadBlockAt(blockPosition, m_block.data(), m_block.size());
    const size_t packets = got / size_t(stride);
    for (size_t i = 0; i < packets; ++i) {
        const size_t k = last ? packets - 1 - i : i;
        const uint8_t* p = m_block.data() + k * size_t(stride) + size_t(prefix);
        if (p[0] == 0x47 && IsIFrameStartPacket(p, m_ix.pids.video)) return blockPosition + int64_t(k) * stride;
    }
    return -1;
}

bool CAVCSourcePin::FindLastGop()
{
    const int64_t stride = m_ix.layout.packetSize;
    const int64_t lastPacket = m_ix.dataSize / stride - 1;
    if (lastPacket < 0) return false;
    // The start of the block that holds the last whole packet. With 32 packets to a block, packet
    // 99 lies in the block that starts at packet 96. From there the search goes back at most
    // kLastGopBlocks blocks.
    int64_t blockPos = lastPacket * stride / m_ix.blockSize * m_ix.blockSize;
    for (int n = 0; n < kLastGopBlocks && blockPos >= 0; ++n, blockPos -= m_ix.blockSize) {
        const int64_t at = FindIPictureStart(blockPos, true);
        if (at < 0) continue;
        m_lastIBlock = blockPos;
        m_lastIIndex = (at - blockPos) / stride;
        m_lastGop = MeasureGop(at);
        return true;
    }
    return false;
}

// Finds out whether the last sound unit was cut off by the end of the data. Going backwards, it
// adds up the payload of the sound packets until it meets the unit's start, then compares the sum
// with the stated PES length. Returns the position of that start, from which Fill blanks the
// sound, or -1 if the unit is complete or cannot be judged.
int64_t CAVCSourcePin::FindCutAudio()
{
    const int64_t stride = m_ix.layout.packetSize, prefix = m_ix.layout.prefix;
    const int64_t lastPacket = m_ix.dataSize / stride - 1;
    if (lastPacket < 0) return -1;
    size_t after = 0; // payload bytes of the audio packets after the one looked at
    int64_t blockPos = lastPacket * stride / m_ix.blockSize * m_ix.blockSize;
    for (int n = 0; n < kLastGopBlocks && blockPos >= 0; ++n, blockPos -= m_ix.blockSize) {
        const size_t got = ReadBlockAt(blockPos, m_block.data(), m_block.size());
        for (int64_t k = int64_t(got) / stride; k-- > 0;) {
            const uint8_t* p = m_block.data() + k * stride + prefix;
            if (p[0] != 0x47 || TsPid(p) != m_ix.pids.audio) continue;
            const std::span<const uint8_t> pl = TsPayload(p);
            if (!TsUnitStart(p)) {
                after += pl.size();
                continue;
            }
            if (pl.size() < 6) return -1;
            const size_t stated = size_t(pl[4]) << 8 | pl[5];
            // The length field counts what follows the first 6 bytes, and 0 means not stated. With
            // 184 bytes in the first packet and 736 after it, 178 + 736 = 914 bytes are there; a
            // stated 1000 means the unit is cut.
            return stated != 0 && pl.size() - 6 + after < stated ? blockPos + k * stride : -1;
        }
    }
    return -1;
}

bool CAVCSourcePin::FindGopStart(int64_t& position, int& pictures, int& leadingB, bool& found)
{
    CAutoLock lock(&m_pinLock);
    found = false;
    if (!m_source) return false;
    const int64_t bs = m_ix.blockSize;
    if (position / bs * bs <= m_firstIBlock) {
        position = FirstIPosition();
        pictures = m_firstGop.pictures;
        leadingB = m_firstGop.leading;
        found = m_firstGop.found;
        return true;
    }
    int64_t blockPos = std::min(position, m_ix.dataSize - 1) / bs * bs;
    int64_t at = FindIPictureStart(blockPos, false);
    while (at < 0) {
        blockPos -= bs;
        if (blockPos < 0) return false;
        at = FindIPictureStart(blockPos, true);
    }
    const GopCounts c = MeasureGop(at);
    position = at;
    pictures = c.pictures;
    leadingB = c.leading;
    found = c.found;
    return true;
}

int64_t CAVCSourcePin::LastReadPosition()
{
    // Without the pin's lock, which the streaming thread holds while it reads the file.
    return m_lastReadPos.load(std::memory_order_relaxed);
}

// ---- packet rewrites -----------------------------------------------------------------------------

uint32_t CAVCSourcePin::Crc32(const uint8_t* data, size_t length)
{
    // The table is built on the first call. The sum starts at all ones, takes the high bit first
    // and has no final inversion, as sections of MPEG tables require.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

// Adds one stream entry to the program map in place. The section must start and end in this packet
// and leave room for five more bytes; a map spread over several packets is refused. The bytes
// change only after the checks have passed.
bool CAVCSourcePin::PatchPmt(uint8_t* p)
{
    if (p[0] != 0x47 || !TsUnitStart(p) || !(p[3] & 0x10)) return false;
    size_t off = 4;
    if (p[3] & 0x20) off += 1 + size_t(p[4]);
    if (off >= 188) return false;
    // The byte at off is the pointer field, which says how many bytes lie between it and the
    // section.
    const size_t section = off + 1 + size_t(p[off]);
    if (section + 3 > 188 || p[section] != 0x02) return false;
    const size_t length = size_t((p[section + 1] & 0x0F) << 8) | p[section + 2];
    // The fixed fields and the CRC; the section with five more bytes must still fit the packet.
    if (length < 13 || section + 3 + length + 5 > 188) return false;
    // The old CRC starts here; the new entry overwrites it and a new CRC follows. With the section
    // at 5 and length 23, the entry goes to 5 + 3 + 23 - 4 = 27, the CRC to 32, and the length
    // becomes 28.
    const size_t loopEnd = section + 3 + length - 4;
    // The PID in this entry, 0x0811, is the one in kVauxTemplate; the two must change together, or
    // the metadata packets have no entry in the program map.
    static constexpr uint8_t kEntry[5] = {0xA1, 0xE8, 0x11, 0xF0, 0x00};
    std::memcpy(p + loopEnd, kEntry, 5);
    const size_t newLength = length + 5;
    p[section + 1] = uint8_t((p[section + 1] & 0xF0) | ((newLength >> 8) & 0x0F));
    p[section + 2] = uint8_t(newLength);
    const uint32_t crc = Crc32(p + section, loopEnd + 5 - section);
    uint8_t* c = p + loopEnd + 5;
    c[0] = uint8_t(crc >> 24);
    c[1] = uint8_t(crc >> 16);
    c[2] = uint8_t(crc >> 8);
    c[3] = uint8_t(crc);
    return true;
}

// Removes the first n bytes after the PES header without changing the packet's size: the header
// moves n bytes back over them, and the adaptation field grows by n to fill the gap. Returns false
// and leaves the packet as it was if it does not start a unit, or if the header and the n bytes do
// not fit in it.
bool CAVCSourcePin::StripLpcmHeader(uint8_t* p, int n)
{
    if (n <= 0 || !TsUnitStart(p) || !(p[3] & 0x10)) return false;
    const bool adaptation = (p[3] & 0x20) != 0;
    const size_t off = adaptation ? 5 + size_t(p[4]) : 4;
    if (off + 9 > 188) return false;
    uint8_t* pes = p + off;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return false;
    const size_t header = 9 + size_t(pes[8]);
    if (off + header + size_t(n) > 188) return false;
    const unsigned length = unsigned(pes[4] << 8) | pes[5];
    // The PES length shrinks with the data. A value below n, including 0 for not stated, stays as
    // it is, since subtracting would wrap around.
    if (length >= unsigned(n)) {
        pes[4] = uint8_t((length - unsigned(n)) >> 8);
        pes[5] = uint8_t(length - unsigned(n));
    }
    // Has to come before the fields below are written, because without an adaptation field the PES
    // header still occupies the bytes they go into.
    std::memmove(pes + n, pes, header);
    p[3] |= 0x30;
    if (!adaptation) {
        // The length byte does not count itself: for n = 4 it holds 3 and three zero bytes follow,
        // which makes the four bytes freed.
        p[4] = uint8_t(n - 1);
        std::memset(p + 5, 0, size_t(n - 1));
    } else {
        std::memset(p + off, 0xFF, size_t(n)); // stuffing at the end of the longer field
        p[4] = uint8_t(p[4] + n);
    }
    return true;
}

// ---- the graph side ------------------------------------------------------------------------------

long CAVCSourcePin::SampleBufferSize() const
{
    // The largest sample is a block plus 18 packet slots. Fill refuses a smaller buffer.
    return long(m_ix.blockSize + int64_t(kHeaderSlots + kVauxSlots) * m_ix.layout.packetSize);
}

CPushSourcePin::BlockStream CAVCSourcePin::StreamFormat()
{
    // The three stride values are the bytes before a packet, the packet itself and the distance to
    // the next: 4, 188 and 192 for packets with a 4-byte prefix.
    return {MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE, ULONG(m_ix.blockSize), true,
            {DWORD(m_ix.layout.prefix), 188, DWORD(m_ix.layout.packetSize)}};
}

void CAVCSourcePin::ResetStreaming(int64_t start, bool roundSeekingStart)
{
    // Streaming reads whole blocks, so the start is rounded down and the rest is kept as packets
    // to skip. With 192-byte packets and 6144-byte blocks, 6720 gives block 6144 and m_skip 3. The
    // lower limits of 1 prevent a division by zero before a clip is loaded.
    const int64_t bs = std::max<int64_t>(1, m_ix.blockSize);
    start = std::max<int64_t>(0, start);
    const int64_t rounded = start / bs * bs;
    if (roundSeekingStart) m_rtStart = rounded;
    m_readPos = rounded;
    m_skip = (start - rounded) / std::max(1, m_ix.layout.packetSize);
    m_iHistory.fill(start);
    // A count of 0 makes the next Fill scan ahead, insert the saved packets and blank the skipped
    // ones.
    m_delivered = 0;
    m_lastReadPos = rounded;
    m_collecting = false;
    m_collectFill = 0;
    m_collectPackets = 0;
    m_vauxCc = 0;
    m_pending.clear();
    m_eos = false;
    m_audioBlank = true;
    m_startPts = 0;
    m_clock.Reset();
    m_joinedPicture.reset();
    m_soundEnd.reset();
    m_dropUnit = false;
    m_latest.fill(0);
    m_building.fill(0);
    m_writePos = nullptr;
    m_freeSlots = m_usedSlots = 0;
}

// ---- streaming -----------------------------------------------------------------------------------

void CAVCSourcePin::PreScan(int64_t position)
{
    const int stride = m_ix.layout.packetSize, prefix = m_ix.layout.prefix;
    bool pcr = PcrOnStream(), passed = false, haveMin = false;
    uint64_t minimum = 0;
    int64_t pos = position;
    for (int b = 0; b < kPreScanBlocks && pos < m_ix.dataSize; ++b, pos += m_ix.blockSize) {
        const size_t got = ReadBlockAt(pos, m_block.data(), m_block.size());
        if (got == 0) break;
        for (size_t k = 0; k < got / size_t(stride); ++k) {
            const uint8_t* slot = m_block.data() + k * size_t(stride);
            const uint8_t* p = slot + prefix;
            if (p[0] != 0x47) continue;
            const uint16_t pid = TsPid(p);
            if (pid == m_ix.pids.pcr && !pcr) {
                m_saved[2].assign(slot, slot + stride);
                pcr = true;
            } else if (pid == m_ix.pids.video && TsUnitStart(p) && (b > 0 || int64_t(k) >= m_skip)) {
                PesHeader h;
                PesEs(p, &h);
                if (h.pts) {
                    if (!haveMin || *h.pts < minimum) {
                        minimum = *h.pts;
                        haveMin = true;
                    } else {
                        passed = true;
                    }
                }
            }
            if (pcr && passed) {
                m_startPts = minimum;
                return;
            }
        }
    }
    m_startPts = haveMin ? minimum : 0;
}

// Playing time of a sound unit in 90 kHz ticks, or 0 if it cannot be told. AC-3 at 384 kbit/s is
// 384 * 125 = 48000 bytes a second, so 1536 bytes last 2880 ticks.
uint64_t CAVCSourcePin::AudioUnitTicks(const uint8_t* p) const
{
    const std::span<const uint8_t> pl = TsPayload(p);
    if (pl.size() < 9) return 0;
    // The PES length also counts the two flag bytes, the header length byte and the header data,
    // which are not sound.
    const size_t length = size_t(pl[4]) << 8 | pl[5], header = 3 + size_t(pl[8]);
    if (length <= header) return 0; // not stated
    // Bytes a second: AC-3 at its bit rate; LPCM in 2 or 3 bytes a sample and an even number of channels.
    uint64_t rate = 0;
    if (m_audio.kind == kAVCAudioAc3) rate = uint64_t(m_audioBitRate) * 125;
    else if (m_audio.kind == kAVCAudioLpcm)
        rate = uint64_t(m_audio.sampleRate) * uint64_t((m_audio.channels + 1) / 2 * 2) *
               (m_audio.bitsPerSample > 16 ? 3u : 2u);
    return rate ? uint64_t(length - header) * 90000 / rate : 0;
}

uint64_t CAVCSourcePin::BuildingPts() const { return ReadPesTime(m_building.data() + 13); }

// Needs the PTS field at byte 13 to be written already, since the time is read back from there.
// The block index comes from m_readPos, which Fill leaves at the current block until its packets
// are done.
void CAVCSourcePin::WriteVauxFields(uint8_t* packet, int pictureType)
{
    const uint64_t pts = ReadPesTime(packet + 13);
    const uint64_t key = PtsKeyWithWrap(pts, m_basePts);
    PutLE64(packet + 18, uint64_t(m_readPos / m_ix.blockSize));
    PutLE32(packet + 26, uint32_t(pts));
    // Bits 32 and 33 of the key land in bits 6 and 7, as the field at 26 holds 32 bits; the low
    // four bits are the picture type.
    packet[30] = uint8_t((pictureType & 0x0F) | ((key >> 26) & 0xC0));
}

uint64_t CAVCSourcePin::FirstShownPts(int64_t position, uint64_t anchorPts)
{
    uint64_t first = anchorPts;
    bool anchor = true; // the walk starts at the I or P picture itself
    WalkVideoUnits(position, kJoinLookBlocks, [&](int type, const PesHeader& h) {
        if (std::exchange(anchor, false)) return true;
        if (type == kPicI || type == kPicP) return false;
        if (h.pts && PesTimeDifference(*h.pts, first) < 0) first = *h.pts;
        return true;
    });
    return first;
}

void CAVCSourcePin::JoinVideo(uint8_t* p, int64_t position)
{
    PesHeader h;
    const auto type = AccessUnitPictureType(PesEs(p, &h));
    if (h.pts && type && (*type == kPicI || *type == kPicP)) {
        const int64_t frame = m_ix.frameDuration;
        if (m_clock.StartsRecording(*h.pts, frame)) {
            // Open or closed, the new recording's group then goes on from the last picture shown (the last
            // I or P picture) without a hole: the writers that keep the pictures' times leave none either.
            const int64_t join = *m_clock.LastAnchor() + frame;
            m_clock.Anchor(*h.pts, frame, frame + PesTimeDifference(*h.pts, FirstShownPts(position, *h.pts)));
            m_joinedPicture = uint64_t(join) & kPtsMask;
        } else {
            m_clock.Anchor(*h.pts, frame, 0);
        }
    }
    if (m_clock.Offset() != 0) ShiftPesTimes(p, m_clock.Offset());
}

// Decides at a unit's first packet, after its times were shifted, whether the sound unit stays.
// The checks apply after a join until one unit is kept; that unit clears m_joinedPicture. A unit
// without a PTS stays and changes nothing.
bool CAVCSourcePin::KeepSoundUnit(const uint8_t* p)
{
    PesHeader h;
    PesEs(p, &h);
    if (!h.pts) return true;
    const uint64_t length = AudioUnitTicks(p);
    if (m_joinedPicture) {
        // Units that end before the recording's first picture go, as at a start; the last recording's sound
        // that outlasts its pictures gives way to the new one after the sound is decoded (the sound
        // placement), but whole units cannot be cut: one that would come more than half a unit late goes.
        if (PesTimeDifference(*h.pts + length, *m_joinedPicture) <= 0) return false;
        // With the last sound ending at 90000 and units of 2880 ticks, one starting at 88000 has
        // its middle at 89440 and goes; one starting at 89000 has it at 90440 and stays.
        if (m_soundWhole && m_soundEnd && PesTimeDifference(*h.pts + length / 2, *m_soundEnd) < 0) return false;
        m_joinedPicture.reset();
    }
    m_soundEnd = (*h.pts + length) & kPtsMask;
    return true;
}

// Gathers the first packets of each video unit, which is where the metadata stands, and starts the
// metadata packet for it. The unit is evaluated after kCollectPackets packets or when the next one
// starts, whichever comes first.
void CAVCSourcePin::HandleVideo(uint8_t* p, int64_t position)
{
    m_lastVideoCc = p[3] & 0x0F;
    std::span<const uint8_t> data;
    if (TsUnitStart(p)) {
        // The previous unit has to be evaluated first, because the lines below overwrite its
        // position, its time and its gathered bytes.
        if (m_collecting) ProcessVideoPes();
        m_collecting = true;
        m_collectFill = 0;
        m_collectPackets = 0;
        m_pesStart = position;
        // Only the start of the packet is renewed here. The list from byte 31 on stays from the
        // picture before, so that ProcessVideoPes can merge a partial list into it.
        std::memcpy(m_building.data(), kVauxTemplate, sizeof kVauxTemplate);
        const std::span<const uint8_t> pl = TsPayload(p);
        PesHeader h;
        if (ReadPesHeader(pl, h)) {
            if (h.pts) std::memcpy(m_building.data() + 13, pl.data() + h.ptsAt, 5);
            else EncodePtsField(m_building.data() + 13, 0);
            data = pl.subspan(h.dataAt);
        } else {
            EncodePtsField(m_building.data() + 13, 0);
            data = pl;
        }
    } else {
        // Packets after the gathering has ended, or before the first unit start, are passed over.
        if (!m_collecting) return;
        data = TsPayload(p);
    }
    const size_t n = std::min(data.size(), m_collect.size() - m_collectFill);
    if (n) std::memcpy(m_collect.data() + m_collectFill, data.data(), n);
    m_collectFill += n;
    if (++m_collectPackets >= kCollectPackets) {
        ProcessVideoPes();
        m_collecting = false;
    }
}

// Walks the NAL units before the first slice: the delimiter gives the picture type, parameter sets
// are skipped and SEI units are searched for metadata. The first list found is merged and queued,
// which ends the walk. A picture without one gets a repeat of the latest packet from
// QueueRepeatVaux.
void CAVCSourcePin::ProcessVideoPes()
{
    // The last bytes may hold a start code cut by the gathering.
    const std::span<const uint8_t> bytes(m_collect.data(), m_collectFill > 48 ? m_collectFill - 48 : 0);
    int type = kPicUnknown;
    size_t pos = FindStartCode(bytes, 0);
    while (pos < bytes.size()) {
        const size_t header = pos + StartCodeAt(bytes, pos);
        if (header >= bytes.size()) break;
        const int nal = bytes[header] & 0x1F;
        if (nal == 9) {
            if (header + 1 < bytes.size()) {
                type = bytes[header + 1] >> 5;
                // A delimiter that allows every slice type: the slices say which picture this is.
                if (type > kPicB) {
                    if (const auto t = AccessUnitPictureType(bytes.subspan(pos))) type = *t;
                }
            }
            if (type == kPicI) {
                m_iHistory = {m_pesStart, m_iHistory[0], m_iHistory[1]};
                m_rtStart = m_pesStart;
                FlushVaux();
            } else if (type == kPicP) {
                FlushVaux();
            }
            pos = FindStartCode(bytes, header + 1);
            continue;
        }
        if (nal == 7 || nal == 8) {
            pos = FindStartCode(bytes, header + 1);
            continue;
        }
        if (nal != 6) break;
        const uint8_t* cursor = bytes.data() + pos;
        std::vector<uint8_t> buffer;
        size_t offset = 0, length = 0;
        if (!FindMdpmInSei(bytes.size() - pos, cursor, buffer, offset, length)) {
            const size_t next = size_t(cursor - bytes.data());
            // If the search did not move the cursor forward, the next start code is taken, so the
            // loop cannot stay on the same unit.
            pos = next > pos ? next : FindStartCode(bytes, header + 1);
            continue;
        }
        uint8_t* pk = m_building.data();
        WriteVauxFields(pk, type);
        const std::span<const uint8_t> list(buffer.data() + offset, length);
        const std::span<uint8_t> stored(pk + 31, 188 - 31);
        if (type == kPicI) stored[0] = 0; // an I picture's list replaces the stored one whole
        // A list is a count byte and entries of 5 bytes. The packet has 188 - 31 = 157 bytes for
        // it, enough for 1 + 31 * 5 = 156. The count may not claim more than was merged: 21 bytes
        // are at most 4 entries.
        const size_t n = MergeMdpmEntries(stored, stored[0] ? 1 + 5 * size_t(stored[0]) : 0, list);
        // Every copy holds at most the 31 entries the packet has room for.
        size_t count = stored[0];
        if (n > 0) count = std::min(count, (std::min(n, stored.size()) - 1) / 5);
        stored[0] = uint8_t(std::min<size_t>(count, kVauxMaxEntries));
        const uint64_t key = PtsKeyWithWrap(BuildingPts(), m_basePts);
        // The first packet queued for a time stays, and a second with the same key is dropped. A
        // full queue gives up its earliest time.
        if (!m_pending.count(key)) {
            if (m_pending.size() >= kMaxPending) m_pending.erase(m_pending.begin());
            m_pending.emplace(key, m_building);
        }
        // The packet with the highest time in the queue, which need not be the one just added:
        // after a B picture it can still be that of the P picture shown later.
        m_latest = m_pending.rbegin()->second;
        return;
    }
    QueueRepeatVaux(type);
}

// Queues a packet for a picture that brought no list of its own: a copy of m_latest with this
// picture's time, block and type. A first byte of 0 in m_latest means there has been none since
// the reset; the packet then gets an empty list.
void CAVCSourcePin::QueueRepeatVaux(int pictureType)
{
    const bool haveLatest = m_latest[0] != 0;
    std::array<uint8_t, 188> pk = haveLatest ? m_latest : m_building;
    const uint64_t pts = BuildingPts();
    WritePesTime(pk.data() + 13, pts);
    WriteVauxFields(pk.data(), pictureType);
    if (!haveLatest) pk[31] = 0;
    const uint64_t key = PtsKeyWithWrap(pts, m_basePts);
    if (!m_pending.count(key)) {
        if (m_pending.size() >= kMaxPending) m_pending.erase(m_pending.begin());
        m_pending.emplace(key, pk);
    }
    m_latest = m_pending.rbegin()->second;
}

// Moves queued packets, earliest time first, into the free slots behind the block. What does not
// fit waits for the next sample, and without a write position nothing happens. The continuity
// counter is set here because packets leave in another order than they were queued.
void CAVCSourcePin::FlushVaux()
{
    const int stride = m_ix.layout.packetSize, prefix = m_ix.layout.prefix;
    while (m_writePos && m_usedSlots < m_freeSlots && !m_pending.empty()) {
        auto it = m_pending.begin();
        std::memset(m_writePos, 0, size_t(prefix));
        uint8_t* p = m_writePos + prefix;
        std::memcpy(p, it->second.data(), 188);
        p[3] = uint8_t((p[3] & 0xF0) | m_vauxCc);
        m_vauxCc = uint8_t((m_vauxCc + 1) & 0x0F);
        m_writePos += stride;
        m_pending.erase(it);
        ++m_usedSlots;
    }
}

// Takes over from Fill once the data is used up. A unit still being gathered is evaluated, then
// calls write out the queue, one sample at a time if it is long. With nothing queued it returns
// S_FALSE without a sample.
HRESULT CAVCSourcePin::ClosingPath(uint8_t* buffer, long size, AVCSourceFill& out)
{
    const int stride = m_ix.layout.packetSize, prefix = m_ix.layout.prefix;
    if (m_collecting) {
        m_writePos = nullptr; // nothing is written before the slots of this sample are known
        ProcessVideoPes();
        m_collecting = false;
    }
    if (m_pending.empty()) {
        m_eos = true;
        return S_FALSE;
    }
    m_writePos = buffer;
    m_freeSlots = size / stride;
    m_usedSlots = 0;
    if (m_vauxOn) FlushVaux();
    if (m_pending.empty() && m_usedSlots + 2 <= m_freeSlots) {
        // The closing packet (block index -1), and a copy on the video PID that ends the last picture's PES.
        std::array<uint8_t, 188> close = m_building;
        close[3] = uint8_t(0x10 | m_vauxCc);
        m_vauxCc = uint8_t((m_vauxCc + 1) & 0x0F);
        std::memset(close.data() + 18, 0xFF, 8);
        std::memset(m_writePos, 0, size_t(prefix));
        std::memcpy(m_writePos + prefix, close.data(), 188);
        m_writePos += stride;
        close[1] = uint8_t((close[1] & 0xE0) | ((m_ix.pids.video >> 8) & 0x1F));
        close[2] = uint8_t(m_ix.pids.video & 0xFF);
        // Carries on the continuity count of the last video packet seen, so the copy does not look
        // like a gap.
        close[3] = uint8_t((close[3] & 0xF0) | ((m_lastVideoCc + 1) & 0x0F));
        std::memset(m_writePos, 0, size_t(prefix));
        std::memcpy(m_writePos + prefix, close.data(), 188);
        m_writePos += stride;
        m_usedSlots += 2;
        m_eos = true;
    }
    const double rate = m_dRateSeeking > 0 ? m_dRateSeeking : 1.0;
    out.length = m_usedSlots * stride;
    out.start = REFERENCE_TIME(double(m_delivered) / rate);
    out.stop = out.start + REFERENCE_TIME(double(out.length) / rate);
    out.discontinuity = m_discPending;
    m_discPending = false;
    m_writePos = nullptr;
    m_freeSlots = m_usedSlots = 0;
    return S_OK;
}

// Delivers one block per call, with its packets rewritten in place. The first call after a reset
// puts the saved packets in front; later calls read straight to the start of the buffer. S_FALSE
// means there is nothing more to deliver.
HRESULT CAVCSourcePin::Fill(uint8_t* buffer, long size, AVCSourceFill& out)
{
    out = AVCSourceFill{};
    if (!m_source) return E_UNEXPECTED;
    if (size < SampleBufferSize()) return E_FAIL;
    if (m_eos) return S_FALSE;
    if (m_readPos >= m_rtStop) return ClosingPath(buffer, size, out);
    const int stride = m_ix.layout.packetSize, prefix = m_ix.layout.prefix;
    const int64_t bs = m_ix.blockSize;
    int64_t pos = m_readPos / bs * bs;
    if (pos < m_firstIBlock) {
        pos = m_firstIBlock;
        m_skip = m_firstIIndex;
    }
    m_readPos = pos;
    size_t header = 0, got = 0;
    // True while reading goes on where the last block ended. Otherwise the position is new and the
    // decoder needs the program tables and the clock again.
    if (m_delivered > 0 && pos == m_lastReadPos) {
        got = ReadBlockAt(pos, buffer, size_t(bs));
        if (got == 0) return S_FALSE;
    } else {
        PreScan(pos);
        header = size_t(kHeaderSlots) * size_t(stride);
        got = ReadBlockAt(pos, buffer + header, size_t(bs));
        if (got == 0) return S_FALSE;
        for (size_t i = 0; i < 3; ++i) {
            std::memcpy(buffer + i * size_t(stride), m_saved[i].data(), size_t(stride));
            std::memcpy(buffer + (3 + i) * size_t(stride), m_saved[i].data(), size_t(stride));
        }
        const uint8_t* first = buffer + header + size_t(m_skip) * size_t(stride) + size_t(prefix);
        if (m_skip < 0 || size_t(m_skip + 1) * size_t(stride) > got || first[0] != 0x47 || !IsIFrameStartPacket(first, m_ix.pids.video))
            m_skip = 0;
        m_lastReadPos = pos;
    }
    const size_t dataLength = got / size_t(stride) * size_t(stride);
    if (dataLength == 0) {
        // A trailing piece shorter than a packet: the stream ends here.
        m_readPos = m_rtStop;
        return ClosingPath(buffer, size, out);
    }
    uint8_t* data = buffer + header;
    if (m_delivered == 0) {
        // Packets before the starting picture are blanked rather than removed, which keeps the
        // block's size and thus the byte times.
        for (int64_t k = 0; k < m_skip; ++k) MakeNull(data + size_t(k) * size_t(stride) + size_t(prefix));
        m_inserted = 0;
        m_audioBlank = true;
    }
    m_usedSlots = 0;
    m_freeSlots = 0;
    m_writePos = nullptr;
    if (m_vauxOn) {
        m_writePos = data + dataLength;
        // In a buffer of SampleBufferSize this is 12 slots behind a full block after the saved
        // packets, and 18 without them.
        m_freeSlots = long((size_t(size) - header - dataLength) / size_t(stride));
    }
    const bool lpcm = m_audio.kind == kAVCAudioLpcm;
    for (size_t k = 0; k < dataLength / size_t(stride); ++k) {
        uint8_t* p = data + k * size_t(stride) + size_t(prefix);
        if (p[0] != 0x47) continue;
        const uint16_t pid = TsPid(p);
        if (pid == m_ix.pids.video) {
            // The order matters: HandleVideo must see the shifted times.
            if (TsUnitStart(p)) JoinVideo(p, pos + int64_t(k) * stride);
            if (m_vauxOn) HandleVideo(p, pos + int64_t(k) * stride);
        } else if (pid == m_ix.pids.audio) {
            if (m_audioCutAt >= 0 && pos + int64_t(k) * stride >= m_audioCutAt) {
                MakeNull(p);
                continue;
            }
            const bool unitStart = TsUnitStart(p);
            // Shifting comes first, as the checks below compare with times on the joined clock.
            // The LPCM header goes before AudioUnitTicks counts the bytes: at 192000 bytes a
            // second, 960 bytes last 450 ticks, but 964 would give 451.
            if (unitStart && m_clock.Offset() != 0) ShiftPesTimes(p, m_clock.Offset());
            if (lpcm && unitStart) StripLpcmHeader(p, 4);
            if (m_audioBlank && unitStart) {
                PesHeader h;
                PesEs(p, &h);
                // The unit playing when the first picture shows is kept whole: the sound starts with it.
                if (h.pts && (*h.pts >= m_startPts || *h.pts + AudioUnitTicks(p) > m_startPts)) m_audioBlank = false;
            }
            if (unitStart && !m_audioBlank) m_dropUnit = !KeepSoundUnit(p);
            // Decided at the unit's first packet and kept for the packets that follow, so a sound
            // unit is kept or blanked as a whole.
            if (m_audioBlank || m_dropUnit) MakeNull(p);
        }
    }
    const double rate = m_dRateSeeking > 0 ? m_dRateSeeking : 1.0;
    const uint64_t added = header + uint64_t(m_usedSlots) * uint64_t(stride);
    out.length = long(added + dataLength);
    // Times count the delivered bytes, inserted packets included, so at rate 1 a sample starts
    // where the last one stopped. A first block of 6144 bytes with six 192-byte packets in front
    // has length 7296, and the next sample starts at 7296.
    out.start = REFERENCE_TIME(double(m_delivered + m_inserted) / rate);
    out.stop = out.start + REFERENCE_TIME(double(out.length) / rate);
    m_inserted += added;
    out.discontinuity = m_discPending;
    m_discPending = false;
    m_writePos = nullptr;
    m_freeSlots = m_usedSlots = 0;
    // A block cut short ends the data: a file cut inside a packet leaves a piece after the last whole
    // one, and reading on from inside the block would read the block again.
    m_readPos = pos + int64_t(dataLength);
    if (got < size_t(bs)) m_readPos = std::max(m_readPos, m_rtStop);
    m_delivered += dataLength;
    m_lastReadPos = m_readPos;
    return S_OK;
}

// ---- the filter ----------------------------------------------------------------------------------

CAVCSource::CAVCSource(HRESULT* phr) : CSource("CAVCSource", nullptr, CLSID_AVCSource, phr)
{
    m_pin = MakeOutputPin<CAVCSourcePin>(this, phr);
}

// Accepts whatever it is given and opens nothing; a clip is opened through the pin's Load or
// LoadBytes.
HRESULT CAVCSource::Load(const QString&, const AM_MEDIA_TYPE*) { return S_OK; }

// Reports a fixed name, whatever the pin has loaded. The media type is optional and comes back
// blank.
HRESULT CAVCSource::GetCurFile(QString* fileName, AM_MEDIA_TYPE* pmt)
{
    if (!fileName) return E_POINTER;
    *fileName = QStringLiteral("unknown.ts");
    if (pmt) *pmt = CMediaType();
    return S_OK;
}

// Copies the parameter sets found at load and returns their length, or 0 without a pin or a
// buffer. The caller's buffer must hold kAVCMaxSequenceHeader bytes, as its size is not passed in.
size_t CAVCSource::GetSequenceHeader(uint8_t* dest) const
{
    if (!m_pin || !dest) return 0;
    const auto& sh = m_pin->SequenceHeader();
    const size_t n = std::min(sh.size(), kAVCMaxSequenceHeader);
    if (n) std::memcpy(dest, sh.data(), n);
    return n;
}

// A sample rate or channel count of 0, as before a clip is loaded, is reported as 48000 and 2,
// while the other values are passed on unchanged.
void CAVCSource::GetAudioFormat(int& kind, int& sampleRate, int& bitRate, int& bitsPerSample, int& channels,
                                int& ac3FrameSize) const
{
    const AVCAudioFormat& a = m_pin->Audio();
    kind = a.kind;
    sampleRate = a.sampleRate ? a.sampleRate : 48000;
    bitRate = m_pin->AudioBitRate();
    bitsPerSample = a.bitsPerSample;
    channels = a.channels ? a.channels : 2;
    ac3FrameSize = m_pin->Ac3FrameSize();
}
