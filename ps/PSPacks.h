#pragma once
// The bytes of camcorder MPEG-2 program streams as every reader of the family meets them: 2048-byte
// packs, the one packet taken from each pack, the sub-streams of private stream 1, the parts of the
// audio and video elementary streams the readers parse, time stamps, the camera record and the
// "Meta" sample. Plain code over bounded spans: every length read from a pack is kept inside it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

namespace ps {

inline constexpr size_t kPackSize = 2048;
inline constexpr size_t kBlockSize = 98304; // 48 packs
inline constexpr size_t kAriRecordSize = 247;
inline constexpr size_t kAriRecordOffset = 161; // in the private-stream payload, from the 0xFF byte
inline constexpr size_t kMetaHeaderSize = 64;
inline constexpr size_t kMetaSampleSize = kMetaHeaderSize + kAriRecordSize; // 311
inline constexpr int64_t kPtsWrap = int64_t(1) << 33;
inline constexpr int64_t kPtsMask = kPtsWrap - 1;
// The first block of a file must give at least this much for the file to be read as a stream.
inline constexpr int64_t kSmallestRead = 0xA000;
// Bytes of a video payload the sequence header may start in.
inline constexpr size_t kSequenceSearch = 120;

// A big-endian 16-bit field.
inline uint32_t Be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }

inline constexpr uint8_t kStreamVideo = 0xE0;
inline constexpr uint8_t kStreamMpegAudio = 0xC0;
inline constexpr uint8_t kStreamPrivate1 = 0xBD;
inline constexpr uint8_t kStreamSystemHeader = 0xBB;
inline constexpr uint8_t kSubStreamAc3 = 0x80;
inline constexpr uint8_t kSubStreamLpcm = 0xA0;
inline constexpr uint8_t kSubStreamAri = 0xFF;

// ---- time stamps -------------------------------------------------------------------------------
// The five-byte PTS/DTS form; marker bits are ignored.
int64_t ReadTimeStamp(const uint8_t* p);
// Rewrites in place: byte 0 keeps its prefix and marker bits; only the low 33 bits of v are written.
void WriteTimeStamp(uint8_t* p, int64_t v);
// The pack header's system clock reference: 33-bit base and 9-bit extension.
struct Scr {
    int64_t base = 0;
    int32_t extension = 0;
    int64_t Ticks27MHz() const { return base * 300 + extension; }
};
Scr ReadScr(const uint8_t* pack);
void WriteScr(uint8_t* pack, const Scr& scr);

// ---- packs and their first packet --------------------------------------------------------------
enum class PacketStatus {
    Ok,        // a packet that lies inside the pack with a payload of at least one byte
    NoPrefix,  // the first-packet position does not begin with 00 00 01
    Malformed, // a length runs past the pack, or the payload is empty
};

struct PesPacket {
    size_t start = 0;    // offset of the 00 00 01 prefix in the pack
    uint8_t streamId = 0;
    uint32_t packetLength = 0; // the PES_packet_length field (0 = runs to the end of the pack)
    int ptsDtsFlags = 0;       // 2: PTS, 3: PTS and DTS
    uint32_t headerDataLength = 0;
    size_t payload = 0; // payload offset in the pack
    size_t end = 0;     // one past the payload's last byte
    bool hasPts = false, hasDts = false;
    int64_t pts = 0, dts = 0;
    size_t ptsOffset = 0, dtsOffset = 0; // where the five bytes lie in the pack
    size_t PayloadSize() const { return end - payload; }
};

// The first packet after the pack header (and after one system header). `pack` is the pack's bytes,
// 2048 or fewer at the end of a file.
PacketStatus FirstPacket(std::span<const uint8_t> pack, PesPacket& out);
// The PTS of the pack's first packet, if it has one.
bool GetPackPts(std::span<const uint8_t> pack, int64_t& pts);

// ---- private stream 1 --------------------------------------------------------------------------
// A camera pack: private stream 1 whose payload is 0xFF "ARI_DATA" and holds the whole record.
bool IsAriPayload(std::span<const uint8_t> payload);
bool IsAriPack(std::span<const uint8_t> pack);
// The 247 record bytes of a camera payload (IsAriPayload true).
std::span<const uint8_t> AriRecordOf(std::span<const uint8_t> payload);

struct LpcmFormat {
    int bitsPerSample = 0; // 16, 20, 24, or 0 when not given
    int sampleRate = 0;    // 48000, 96000, or 0
    int channels = 0;
};
// From the LPCM sub-stream header (payload bytes 0..6).
bool ParseLpcmHeader(std::span<const uint8_t> payload, LpcmFormat& out);

// ---- audio elementary streams ------------------------------------------------------------------
struct Ac3Info {
    int sampleRate = 0;
    int bitRate = 0; // kbit/s
    int channels = 0;
    int frameBytes = 0; // the sync frame's size; 0 for a reserved fscod or frmsizecod
};
// The syncinfo and bsi at a frame start (0B 77 ...); false without the sync bytes or enough bytes.
bool ParseAc3SyncInfo(std::span<const uint8_t> frame, Ac3Info& out);

// ---- MPEG-2 video ------------------------------------------------------------------------------
inline constexpr int kPictureI = 1, kPictureP = 2, kPictureB = 3;

// Frame rate and 90 kHz frame duration of a frame_rate_code; false for codes outside 1..8.
bool FrameRateOfCode(int code, int& num, int& den, int64_t& duration90k);
// The frame duration in 100 ns units the overlay uses for a code (333666 for unknown codes).
int64_t FrameDuration100ns(int code);

struct SequenceInfo {
    int width = 0, height = 0;
    int aspect = 0; // aspect_ratio_information
    int frameRateCode = 0;
    int profile = -1, level = -1, progressive = -1;
    bool hasDisplay = false;
    int displayWidth = 0, displayHeight = 0;
    size_t length = 0; // from the start code to the end of the last extension recognised
    bool madeWide = false;
};
// Parses the sequence header at `bytes` (which begin with 00 00 01 B3) and the extensions after it.
// The walk never reads past bytes.size() - 11. With rewrite set, a 4:3 header of a 720 or 704 wide
// picture whose display extension says 540 wide is rewritten to 16:9 with coded display sizes.
bool ParseSequenceHeader(std::span<uint8_t> bytes, SequenceInfo& out, bool rewrite);
bool ParseSequenceHeader(std::span<const uint8_t> bytes, SequenceInfo& out);
// Applies the wide-aspect rule to a video packet's payload that begins with the sequence header start
// code (somewhere in the first `searchLimit` bytes); true when it rewrote something.
bool FixWideAspect(std::span<uint8_t> payload, size_t searchLimit = SIZE_MAX);

// Offset of the first 00 00 01 <code> in the bytes at or after `from`, or npos.
size_t FindStartCode(std::span<const uint8_t> bytes, uint8_t code, size_t from = 0);
inline constexpr size_t npos = SIZE_MAX;
// Offset of the first 00 00 01 at or after `from` that lies wholly in the n bytes, or npos.
size_t FindStartPrefix(const uint8_t* bytes, size_t from, size_t n);
// Every 00 00 01 at or after `from` that lies wholly in the n bytes, in order, into out (at most max of
// them: the caller goes on from the last one plus 3); returns how many. One pass over the bytes, however
// many there are.
size_t FindStartPrefixes(const uint8_t* bytes, size_t from, size_t n, size_t* out, size_t max);
// The same with a chosen implementation, so that tests reach each: 0 a byte at a time, 1 SSE2, 2 AVX2
// (where the processor has it; else SSE2). The others take the fastest the processor runs.
size_t FindStartPrefixesUsing(int kind, const uint8_t* bytes, size_t from, size_t n, size_t* out, size_t max);

// Picture starts (00 00 01 00 and the coding type from the sixth byte) in a video payload. A start
// code whose six bytes run past the payload is completed from `next`, the first bytes of the following
// video payload of the file (empty when not known): its picture belongs to this payload.
struct PictureStart {
    size_t offset = 0;
    int type = 0; // 1 I, 2 P, 3 B, other values as coded
    int temporalReference = 0; // the picture's place in its GOP's display order (10 bits)
};
// Calls f(PictureStart) for each picture start in order; returns how many there were.
template <class F> size_t ForEachPictureStart(std::span<const uint8_t> payload, std::span<const uint8_t> next, F f);
// The number of bytes of `next` a straddling start code can need.
inline constexpr size_t kPictureStraddle = 5;

// The times of pictures whose packets carry no time stamp, from their place in the GOP's display order:
// a stream need stamp only some pictures (some encoders stamp a GOP's first alone), and a picture coded
// after B pictures is shown later than the count of pictures coded before it says. Each GOP's first
// time comes from a stamped picture of it, else from the GOP before (whose pictures it follows), else
// from a time the caller knows. Times are 90 kHz, in whatever reckoning the caller's stamps are.
class CPictureOrderClock {
public:
    explicit CPictureOrderClock(int64_t frameDuration = 3003) : m_duration(frameDuration) {}
    void Reset(int64_t frameDuration)
    {
        *this = CPictureOrderClock(frameDuration);
    }
    // A GOP header came since the last picture: the temporal references start again.
    void GopHeader() { m_gopPending = true; }
    // The picture with the temporal reference is at `pts` unless its GOP's time is known already.
    void Suggest(int temporalReference, int64_t pts)
    {
        if (!m_known) Anchor(temporalReference, pts);
    }
    // The next picture in coded order, with its own time stamp when its packet gave it one; its time,
    // or false when none is known (or the temporal reference cannot be right: a reference picture is
    // shown after the one before it, a B picture between the last two).
    bool Picture(int type, int temporalReference, const int64_t* own, int64_t& pts);
    bool Known() const { return m_known; }

private:
    void Anchor(int temporalReference, int64_t pts)
    {
        m_base = pts - int64_t(temporalReference) * m_duration;
        m_known = true;
    }

    int64_t m_duration;
    bool m_known = false, m_gopPending = false;
    int64_t m_base = 0; // the time of temporal reference 0 in the current GOP
    int m_maxReference = -1;
    // The last two reference pictures' times (for the checks), valid when m_refs says so.
    int64_t m_lastRef = 0, m_refBefore = 0;
    int m_refs = 0;
};

// True for a GOP-start pack: its first packet is video holding the sequence header start code and,
// in an untimed stream, a picture start; in any other stream it carries a PTS.
bool IsGopStartPack(std::span<const uint8_t> pack, bool untimed, std::span<const uint8_t> nextVideo = {});

// ---- the "Meta" sample -------------------------------------------------------------------------
// Little-endian header of 64 bytes followed by the record (311 bytes, or 64 before any record).
struct MetaHeader {
    int64_t storedPts = 0;   // as stored in the file
    int64_t relativePts = 0; // restamped minus the first video PTS
    int64_t estimatedPosition = 0;
    int64_t recordPosition = 0;
    int32_t frameRateCode = 0;
    int32_t pictureType = 0;
    int32_t recordLength = 0;
};
void WriteMetaHeader(const MetaHeader& h, uint8_t* out64);
// False when fewer than 64 bytes.
bool ReadMetaHeader(std::span<const uint8_t> sample, MetaHeader& h);

// ---- template body -----------------------------------------------------------------------------
template <class F> size_t ForEachPictureStart(std::span<const uint8_t> payload, std::span<const uint8_t> next, F f)
{
    size_t found = 0;
    const size_t n = payload.size();
    const uint8_t* d = payload.data();
    auto at = [&](size_t i) -> int {
        if (i < n) return d[i];
        const size_t j = i - n;
        return j < next.size() ? next[j] : -1;
    };
    // Start codes wholly in the payload first, found in one pass: this scan is most of the work of every
    // job that walks the packs.
    size_t from = 0; // no start code begins before this one (the last one's four bytes)
    size_t prefixes[32];
    for (size_t scan = 0;;) {
        const size_t count = FindStartPrefixes(d, scan, n, prefixes, std::size(prefixes));
        for (size_t k = 0; k < count; ++k) {
            const size_t i = prefixes[k];
            if (i < from || at(i + 3) != 0) continue;
            const int b5 = at(i + 5);
            if (b5 < 0) return found; // the start code runs past what is known
            f(PictureStart{i, (b5 >> 3) & 7, (at(i + 4) << 2) | (b5 >> 6)});
            ++found;
            from = i + 4;
        }
        if (count < std::size(prefixes)) break;
        scan = prefixes[count - 1] + 3;
    }
    // The last two positions, whose start code would end in `next`.
    for (size_t i = std::max(from, n >= 2 ? n - 2 : 0); i < n; ++i) {
        if (d[i] != 0) continue;
        if (at(i + 1) != 0 || at(i + 2) != 1 || at(i + 3) != 0) continue;
        const int b5 = at(i + 5);
        if (b5 < 0) break;
        f(PictureStart{i, (b5 >> 3) & 7, (at(i + 4) << 2) | (b5 >> 6)});
        ++found;
        i += 3;
    }
    return found;
}

} // namespace ps
