/*
 * Takes MPEG-2 program stream packs apart and, in a few places, patches them in place. FirstPacket
 * finds the payload of a pack, and the pack tests build on its result; the payload then goes to
 * the LPCM, AC-3, sequence header or picture parsers. The start code searches share one prefix
 * scanner, which picks a vector or a byte-wise loop at run time. Readers and writers of time
 * stamps, clock references and Meta headers come in pairs whose bit layouts must change together.
 * The parsers keep no state between calls, whereas CPictureOrderClock carries its GOP from picture
 * to picture and so must be fed in coded order.
 */
#include "ps/PSPacks.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ps {

namespace {

// Compares at with the size before subtracting, because the subtraction is unsigned and would wrap
// for a position past the end. Callers can therefore pass an offset computed from unchecked length
// fields.
bool Prefix(std::span<const uint8_t> b, size_t at)
{
    return at <= b.size() && b.size() - at >= 3 && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 1;
}

// A/52 nominal bit rates by frmsizecod >> 1.
constexpr int kAc3Rates[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
// Full-range channels by acmod, without the LFE channel; acmod 0 is two independent mono channels,
// hence 2.
constexpr int kAc3Channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};

// The duration is in 90 kHz ticks, 90000 x den / num rounded down: 24000/1001 gives 3753.75,
// stored as 3753.
struct FrameRate {
    int num, den;
    int64_t duration;
};
// Indexed by frame_rate_code itself, so entry 0 is there to keep the index direct; FrameRateOfCode
// refuses code 0.
constexpr FrameRate kFrameRates[9] = {{0, 1, 3003},      {24000, 1001, 3753}, {24, 1, 3750},
                                      {25, 1, 3600},     {30000, 1001, 3003}, {30, 1, 3000},
                                      {50, 1, 1800},     {60000, 1001, 1501}, {60, 1, 1500}};

} // namespace

int64_t ReadTimeStamp(const uint8_t* p)
{
    // The 33 bits lie as 3, 15 and 15, each group followed by a marker bit that the shifts by one
    // drop.
    return (int64_t((p[0] >> 1) & 7) << 30) | (int64_t(Be16(p + 1) >> 1) << 15) | int64_t(Be16(p + 3) >> 1);
}

void WriteTimeStamp(uint8_t* p, int64_t v)
{
    // Masking to 33 bits makes a value wrap as the field does: -1 is written as 0x1FFFFFFFF, and
    // 2^33 as 0.
    const uint64_t u = uint64_t(v) & uint64_t(kPtsMask);
    // 0xF1 keeps the four prefix bits and the marker; bits 32..30 of the value land in bits 3..1,
    // hence the shift by 29 and not 30.
    p[0] = uint8_t((p[0] & 0xF1) | ((u >> 29) & 0x0E));
    const uint32_t mid = uint32_t(((u >> 15) & 0x7FFF) << 1) | 1;
    const uint32_t low = uint32_t((u & 0x7FFF) << 1) | 1;
    p[1] = uint8_t(mid >> 8);
    p[2] = uint8_t(mid);
    p[3] = uint8_t(low >> 8);
    p[4] = uint8_t(low);
}

Scr ReadScr(const uint8_t* b)
{
    Scr s;
    // Marker bits split the base into 3, 15 and 15 bits, and these straddle bytes: byte 4 gives
    // bits 32..30 and 29..28, byte 6 gives 19..15 and 14..13. The pointer is to the start of the
    // pack, and ten bytes must be readable.
    s.base = (int64_t((b[4] >> 3) & 7) << 30) | (int64_t(b[4] & 3) << 28) | (int64_t(b[5]) << 20) |
             (int64_t((b[6] >> 3) & 0x1F) << 15) | (int64_t(b[6] & 3) << 13) | (int64_t(b[7]) << 5) |
             int64_t((b[8] >> 3) & 0x1F);
    s.extension = int32_t(((b[8] & 3) << 7) | (b[9] >> 1));
    return s;
}

void WriteScr(uint8_t* b, const Scr& s)
{
    const uint64_t v = uint64_t(s.base) & uint64_t(kPtsMask);
    const uint32_t e = uint32_t(s.extension) & 0x1FF;
    // 0x44 is the 01 prefix of an MPEG-2 pack header plus the marker bit; the 0x04 and the final 1
    // below are the other markers. Unlike WriteTimeStamp, nothing of the old bytes is kept.
    b[4] = uint8_t(0x44 | ((v >> 27) & 0x38) | ((v >> 28) & 3));
    b[5] = uint8_t(v >> 20);
    b[6] = uint8_t((((v >> 15) & 0x1F) << 3) | 0x04 | ((v >> 13) & 3));
    b[7] = uint8_t(v >> 5);
    b[8] = uint8_t(((v & 0x1F) << 3) | 0x04 | ((e >> 7) & 3));
    b[9] = uint8_t(((e & 0x7F) << 1) | 1);
}

// Walks pack header, stuffing, an optional system header and then the PES header, checking each
// length before the bytes it leads to are read. Fields may be partly filled when the result is not
// Ok, so callers must test the status first.
PacketStatus FirstPacket(std::span<const uint8_t> pack, PesPacket& out)
{
    out = PesPacket{};
    if (pack.size() < 14) return PacketStatus::Malformed;
    // The low three bits of byte 13 count the stuffing bytes after the 14-byte pack header, so the
    // first packet starts at 14 to 21.
    size_t at = 14 + (pack[13] & 7);
    if (Prefix(pack, at) && at + 3 < pack.size() && pack[at + 3] == kStreamSystemHeader) {
        if (pack.size() - at < 6) return PacketStatus::Malformed;
        // The length field counts what follows its own six bytes. A length leading past the pack
        // needs no check here, since Prefix then fails and the result is NoPrefix.
        at += 6 + Be16(&pack[at + 4]);
    }
    if (!Prefix(pack, at)) return PacketStatus::NoPrefix;
    // The fixed part of the PES header is nine bytes, and the lines below read up to at + 8.
    if (pack.size() - at < 9) return PacketStatus::Malformed;
    out.start = at;
    out.streamId = pack[at + 3];
    out.packetLength = Be16(&pack[at + 4]);
    out.ptsDtsFlags = pack[at + 7] >> 6;
    out.headerDataLength = pack[at + 8];
    out.payload = at + 9 + out.headerDataLength;
    // The length counts from after the field: a packet at 14 with length 2028 ends at 14 + 6 +
    // 2028 = 2048, exactly the end of a full pack.
    out.end = out.packetLength ? at + 6 + out.packetLength : pack.size();
    // After this check the payload has at least one byte and the whole header data area lies
    // inside the pack, which the time stamp reads and the callers' subspan calls rely on.
    if (out.end > pack.size() || out.payload >= out.end) return PacketStatus::Malformed;
    if (out.ptsDtsFlags >= 2) {
        // Without this, a header too short for its flags would have payload bytes read as a time
        // stamp.
        if (out.headerDataLength < 5) return PacketStatus::Malformed;
        out.hasPts = true;
        out.ptsOffset = at + 9;
        out.pts = ReadTimeStamp(&pack[out.ptsOffset]);
        if (out.ptsDtsFlags == 3) {
            if (out.headerDataLength < 10) return PacketStatus::Malformed;
            out.hasDts = true;
            out.dtsOffset = at + 14;
            out.dts = ReadTimeStamp(&pack[out.dtsOffset]);
        }
    }
    return PacketStatus::Ok;
}

// Leaves pts untouched when it returns false, so a caller's earlier value survives.
bool GetPackPts(std::span<const uint8_t> pack, int64_t& pts)
{
    PesPacket p;
    if (FirstPacket(pack, p) != PacketStatus::Ok || !p.hasPts) return false;
    pts = p.pts;
    return true;
}

bool IsAriPayload(std::span<const uint8_t> payload)
{
    // The size test comes first so that the comparison stays inside the payload; 161 + 247 makes
    // 408 bytes the least that can hold a whole record.
    return payload.size() >= kAriRecordOffset + kAriRecordSize && payload[0] == kSubStreamAri &&
           std::memcmp(payload.data() + 1, "ARI_DATA", 8) == 0;
}

bool IsAriPack(std::span<const uint8_t> pack)
{
    PesPacket p;
    if (FirstPacket(pack, p) != PacketStatus::Ok || p.streamId != kStreamPrivate1) return false;
    return IsAriPayload(pack.subspan(p.payload, p.PayloadSize()));
}

std::span<const uint8_t> AriRecordOf(std::span<const uint8_t> payload)
{
    return payload.subspan(kAriRecordOffset, kAriRecordSize);
}

bool ParseLpcmHeader(std::span<const uint8_t> payload, LpcmFormat& out)
{
    if (payload.size() < 7) return false;
    // Byte 5 packs the format: two bits of sample width, two of rate, and the channel count less
    // one in the low three. 0x01 gives 16 bits, 48000 Hz and 2 channels.
    const uint8_t b = payload[5];
    static constexpr int kBits[4] = {16, 20, 24, 0};
    out.bitsPerSample = kBits[b >> 6];
    const int f = (b >> 4) & 3;
    out.sampleRate = f == 0 ? 48000 : f == 1 ? 96000 : 0;
    out.channels = (b & 7) + 1;
    return true;
}

bool ParseAc3SyncInfo(std::span<const uint8_t> f, Ac3Info& out)
{
    if (f.size() < 8 || f[0] != 0x0B || f[1] != 0x77) return false;
    static constexpr int kRates[4] = {48000, 44100, 32000, 0};
    out.sampleRate = kRates[f[4] >> 6];
    // frmsizecod comes in pairs with the same bit rate, so halving it indexes the table; values
    // from 38 up give index 19 or more and are reported as rate 0.
    const int rate = (f[4] & 0x3F) >> 1;
    out.bitRate = rate < 19 ? kAc3Rates[rate] : 0;
    // Words per frame: 2 x rate at 48 kHz, 3 x rate at 32 kHz; at 44.1 kHz rounded down, an odd
    // frmsizecod adding one word.
    const int fscod = f[4] >> 6;
    int words = 0;
    // For example, byte 4 = 0x1C is 48 kHz with frmsizecod 28, so 384 kbit/s, 768 words and 1536
    // bytes. At 44.1 kHz the same rate gives 835 words, or 836 for frmsizecod 29.
    if (out.bitRate && fscod == 0) words = 2 * out.bitRate;
    else if (out.bitRate && fscod == 2) words = 3 * out.bitRate;
    else if (out.bitRate && fscod == 1) words = out.bitRate * 96000 / 44100 + (f[4] & 1);
    out.frameBytes = 2 * words;
    // acmod, then cmixlev, surmixlev and dsurmod where present, then lfeon (MSB-first from byte 6).
    const uint32_t bits = (uint32_t(f[6]) << 8) | f[7];
    const int acmod = int(bits >> 13);
    // Counts the bits in front of lfeon, which depend on acmod. For acmod 7 both mix levels are
    // present, 3 + 2 + 2 = 7, so lfeon is bit 8 and a set bit makes 5 + 1 = 6 channels.
    int used = 3;
    if ((acmod & 1) && acmod != 1) used += 2;
    if (acmod & 4) used += 2;
    if (acmod == 2) used += 2;
    const bool lfe = (bits >> (15 - used)) & 1;
    out.channels = kAc3Channels[acmod] + (lfe ? 1 : 0);
    return true;
}

bool FrameRateOfCode(int code, int& num, int& den, int64_t& duration)
{
    if (code < 1 || code > 8) return false;
    num = kFrameRates[code].num;
    den = kFrameRates[code].den;
    duration = kFrameRates[code].duration;
    return true;
}

int64_t FrameDuration100ns(int code)
{
    // Values are 10000000 x den / num rounded down. Code 4 (30000/1001) has no case because its
    // 333666 is the default.
    switch (code) {
    case 1: return 417083;
    case 2: return 416666;
    case 3: return 400000;
    case 5: return 333333;
    case 6: return 200000;
    case 7: return 166833;
    case 8: return 166666;
    default: return 333666;
    }
}

namespace {

// The sequence display extension's sizes at `s` (the byte after the colour description, if any).
void ReadDisplaySizes(const uint8_t* s, int& w, int& h)
{
    // Two 14-bit sizes with a marker bit between them, which is bit 1 of the second byte. Width
    // 540 is stored as 8 and 28: 8 x 64 + 28.
    w = (int(s[0]) << 6) | (s[1] >> 2);
    h = ((s[1] & 1) << 13) | (int(s[2]) << 5) | (s[3] >> 3);
}

void WriteDisplaySizes(uint8_t* s, int w, int h)
{
    s[0] = uint8_t((w >> 6) & 0xFF);
    // 0x02 sets the marker bit between the sizes; the low three bits of the last byte are not part
    // of the height and are kept.
    s[1] = uint8_t(((w & 0x3F) << 2) | 0x02 | ((h >> 13) & 1));
    s[2] = uint8_t((h >> 5) & 0xFF);
    s[3] = uint8_t(((h & 0x1F) << 3) | (s[3] & 7));
}

// Serves both public overloads. It writes to the bytes only when rewrite is set, which is what
// lets the const overload cast its pointer.
bool ParseSequence(uint8_t* b, size_t n, SequenceInfo& out, bool rewrite)
{
    out = SequenceInfo{};
    if (n < 12 || b[0] != 0 || b[1] != 0 || b[2] != 1 || b[3] != 0xB3) return false;
    out.width = (int(b[4]) << 4) | (b[5] >> 4);
    out.height = ((b[5] & 0x0F) << 8) | b[6];
    out.aspect = b[7] >> 4;
    out.frameRateCode = b[7] & 0x0F;
    const bool intra = (b[11] >> 1) & 1;
    // A header is 12 bytes, 76 with one quantiser matrix and 140 with both. The flag for the
    // second matrix comes after the first, so it moves from byte 11 to byte 75; the length test
    // must come before that read.
    size_t end = 12 + (intra ? 64 : 0);
    if (end > n) return false;
    const bool nonIntra = intra ? (b[75] & 1) : (b[11] & 1);
    end += nonIntra ? 64 : 0;
    if (end > n) return false;
    out.length = end;
    // The extensions, inside the bytes and never closer than 11 bytes to their end.
    const size_t limit = n >= 11 ? n - 11 : 0;
    size_t at = end;
    size_t displayAt = 0;
    // Steps over zero stuffing between extensions and ends at the first thing that is not a known
    // extension, such as a GOP header.
    for (;;) {
        while (at < limit && b[at] == 0 && !(b[at + 1] == 0 && b[at + 2] == 1)) ++at;
        if (at >= limit || b[at] != 0 || b[at + 1] != 0 || b[at + 2] != 1 || b[at + 3] != 0xB5) break;
        const int id = b[at + 4] >> 4;
        size_t size = 0;
        if (id == 1) {
            out.profile = b[at + 4] & 7;
            out.level = b[at + 5] >> 4;
            out.progressive = (b[at + 5] >> 3) & 1;
            size = 10;
        } else if (id == 2) {
            const bool colour = b[at + 4] & 1;
            // A colour description puts three more bytes in front of the sizes.
            const size_t s = at + 5 + (colour ? 3 : 0);
            if (s + 4 > n) break;
            ReadDisplaySizes(b + s, out.displayWidth, out.displayHeight);
            out.hasDisplay = true;
            displayAt = s;
            size = colour ? 12 : 9;
        } else if (id == 5) {
            const int mode = (b[at + 4] >> 2) & 3;
            size = mode == 1 ? 11 : mode == 3 ? 6 : 4;
        } else {
            break;
        }
        // An extension cut off by the end is left out of length, though the fields already read
        // from it stay set.
        if (at + size > n) break;
        at += size;
        out.length = at;
    }
    // Aspect 2 is 4:3. A 720-wide picture with a 540 x 480 display area matches and becomes 16:9
    // with a display size equal to the coded size; it then no longer matches, so a second pass
    // changes nothing.
    if (out.aspect == 2 && (out.width == 720 || out.width == 704) && out.hasDisplay && out.displayWidth == 540 &&
        (out.displayHeight == 480 || out.displayHeight == 576)) {
        // Set whether or not the bytes are rewritten, so a read-only parse can tell that the rule
        // applies.
        out.madeWide = true;
        if (rewrite) {
            // The aspect shares its byte with the frame rate code, which must be kept.
            b[7] = uint8_t((3 << 4) | (b[7] & 0x0F));
            WriteDisplaySizes(b + displayAt, out.width, out.height);
        }
    }
    return true;
}

} // namespace

bool ParseSequenceHeader(std::span<uint8_t> bytes, SequenceInfo& out, bool rewrite)
{
    return ParseSequence(bytes.data(), bytes.size(), out, rewrite);
}

bool ParseSequenceHeader(std::span<const uint8_t> bytes, SequenceInfo& out)
{
    return ParseSequence(const_cast<uint8_t*>(bytes.data()), bytes.size(), out, false);
}

bool FixWideAspect(std::span<uint8_t> payload, size_t searchLimit)
{
    // Just the first sequence header of the payload is considered; a later one is not tried if the
    // first lies beyond the limit.
    const size_t at = FindStartCode(payload, 0xB3);
    if (at == npos || at > searchLimit) return false;
    SequenceInfo info;
    return ParseSequenceHeader(payload.subspan(at), info, true) && info.madeWide;
}

namespace {

size_t FindStartPrefixBytes(const uint8_t* d, size_t i, size_t n)
{
    // Written as i + 2 < n because n - 2 would wrap for fewer than two bytes.
    for (; i + 2 < n; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
    return npos;
}

#if defined(__x86_64__)
// How far ahead of the scan its bytes are asked for.
constexpr size_t kPrefetchAhead = 4096;

// 64 bytes a step, from the masks of the step's 00 bytes and, only where two 00 bytes meet, its 01 bytes
// (pairs of 00 are rare in coded pictures; 01 bytes are not). A prefix ends in a 01 byte with the two
// bytes before it 00, those two reaching back into the previous step: `behind` holds that step's last
// two zero bits (none before `from`, where no prefix may begin).
// Every prefix of the bytes in order into out (at most max); returns how many.
// Inlined into each caller, so that an AVX2 caller's matches are inlined into it too.
template <uint64_t (*Match)(const uint8_t*, char)>
[[gnu::always_inline]] inline size_t CollectPrefixes(const uint8_t* d, size_t from, size_t n, size_t* out, size_t max)
{
    size_t count = 0;
    uint64_t behind = 0;
    size_t i = from;
    for (; i + 64 <= n; i += 64) {
        // Bytes read straight from the page cache come from memory: asked for a page ahead, they are
        // there when the step reaches them (the processor's own prefetch stops at each page's end).
        __builtin_prefetch(d + i + kPrefetchAhead, 0, 1);
        const uint64_t zeros = Match(d + i, 0);
        const uint64_t oneBack = (zeros << 1) | (behind >> 1); // bit q: the byte before q is 00
        // Two 00 bytes meet either with the second inside this step or, when behind is 3, both at
        // the end of the previous one, where a 01 in the first byte would complete the prefix.
        if ((zeros & oneBack) || behind == 3) {
            for (uint64_t hits = Match(d + i, 1) & oneBack & ((zeros << 2) | behind); hits; hits &= hits - 1) {
                // The hit marks the 01 byte, so the prefix starts two earlier: a 01 at the first
                // byte of the step at 64 gives 62.
                out[count++] = i + size_t(__builtin_ctzll(hits)) - 2;
                // The test follows the store, so max must be at least 1; FindStartPrefixesUsing
                // returns early for 0.
                if (count == max) return count;
            }
        }
        behind = zeros >> 62;
    }
    if (i == n) return count;
    if (i == from) {
        // Fewer than 64 bytes in all: a byte at a time.
        for (size_t at = from; count < max && (at = FindStartPrefixBytes(d, at, n)) != npos; at += 3) out[count++] = at;
        return count;
    }
    // The rest as one more step over the last 64 bytes, which overlaps the steps taken: only its 01
    // bytes from i on count (so from its second byte on, whose 00 before lies in the steps).
    const size_t j = n - 64;
    // At least one full step was taken, so n - 64 lies past from and the byte before it can be
    // read. With from 0 and n 100, i is 64, j is 36, and the mask drops the 28 positions already
    // covered.
    const uint64_t zeros = Match(d + j, 0);
    const uint64_t oneBack = (zeros << 1) | (d[j - 1] == 0 ? 1u : 0u);
    const uint64_t twoBack = (zeros << 2) | (d[j - 1] == 0 ? 2u : 0u);
    for (uint64_t hits = Match(d + j, 1) & oneBack & twoBack & (~uint64_t(0) << (i - j)); hits && count < max;
         hits &= hits - 1)
        out[count++] = j + size_t(__builtin_ctzll(hits)) - 2;
    return count;
}

// The mask of the 64 bytes equal to v.
inline uint64_t MatchSse2(const uint8_t* p, char v)
{
    const __m128i x = _mm_set1_epi8(v);
    auto bits = [&](int k) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        return uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(b, x)))) << (16 * k);
    };
    return bits(0) | bits(1) | bits(2) | bits(3);
}

__attribute__((target("avx2"))) inline uint64_t MatchAvx2(const uint8_t* p, char v)
{
    const __m256i x = _mm256_set1_epi8(v);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    // The cast to uint32_t matters: the mask is a signed int, and a match in byte 31 would
    // otherwise be sign-extended over the upper half.
    return uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, x)))) |
           uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, x)))) << 32;
}

size_t CollectPrefixesSse2(const uint8_t* d, size_t from, size_t n, size_t* out, size_t max)
{
    return CollectPrefixes<MatchSse2>(d, from, n, out, max);
}

__attribute__((target("avx2"))) size_t CollectPrefixesAvx2(const uint8_t* d, size_t from, size_t n, size_t* out,
                                                            size_t max)
{
    return CollectPrefixes<MatchAvx2>(d, from, n, out, max);
}
#endif

} // namespace

size_t FindStartPrefixesUsing(int kind, const uint8_t* d, size_t from, size_t n, size_t* out, size_t max)
{
    if (max == 0) return 0;
#if defined(__x86_64__)
    // Tested once per process; the AVX2 functions carry instructions that fault on a processor
    // without them, so they must stay behind this flag.
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    if (kind == 2 && avx2) return CollectPrefixesAvx2(d, from, n, out, max);
    if (kind >= 1) return CollectPrefixesSse2(d, from, n, out, max);
#endif
    size_t count = 0;
    // Two prefixes cannot overlap, so the search goes on three bytes after the last.
    for (size_t at = from; count < max && (at = FindStartPrefixBytes(d, at, n)) != npos; at += 3) out[count++] = at;
    return count;
}

size_t FindStartPrefixes(const uint8_t* d, size_t from, size_t n, size_t* out, size_t max)
{
    return FindStartPrefixesUsing(2, d, from, n, out, max);
}

size_t FindStartPrefix(const uint8_t* d, size_t from, size_t n)
{
    // Stays npos when the scan stores nothing.
    size_t at = npos;
    FindStartPrefixes(d, from, n, &at, 1);
    return at;
}

size_t FindStartCode(std::span<const uint8_t> b, uint8_t code, size_t from)
{
    // The code byte must lie in the bytes too, so a prefix at the very end is not a match.
    for (size_t i = from; i + 3 < b.size() && (i = FindStartPrefix(b.data(), i, b.size())) != npos; ++i)
        if (i + 3 < b.size() && b[i + 3] == code) return i;
    return npos;
}

bool CPictureOrderClock::Picture(int type, int temporalReference, const int64_t* own, int64_t& pts)
{
    // An I picture whose temporal reference does not go on from its GOP's starts one, its GOP header missed
    // (cut by packet headers).
    if (type == kPictureI && m_maxReference >= 0 && temporalReference <= m_maxReference) m_gopPending = true;
    if (m_gopPending) {
        // The old GOP's length is its highest reference plus one: after references up to 14 the
        // base moves on by 15 x 3003 = 45045. With no picture since the last change the base
        // stays, so repeated GOP headers do not advance it twice.
        if (m_known && m_maxReference >= 0) m_base += int64_t(m_maxReference + 1) * m_duration;
        m_maxReference = -1;
        m_gopPending = false;
    }
    const bool reference = type == kPictureI || type == kPictureP;
    bool known = false;
    // A stamp is taken without the order checks and moves the base, so the unstamped pictures
    // after it in the GOP follow it.
    if (own) {
        pts = *own;
        Anchor(temporalReference, *own);
        known = true;
    } else if (m_known) {
        pts = m_base + int64_t(temporalReference) * m_duration;
        // With references at 6006 and 15015, a B picture at 9009 passes and one at 18018 does not.
        // With fewer than two references known, the missing bound is not tested.
        if (reference) known = m_refs == 0 || pts > m_lastRef;
        else known = m_refs == 0 || (pts < m_lastRef && (m_refs < 2 || pts > m_refBefore));
    }
    // Kept even for pictures whose time was refused, since the next GOP's base depends on the full
    // count.
    m_maxReference = std::max(m_maxReference, temporalReference);
    // Refused times stay out of the history, or one bad reference would spoil the checks of the
    // pictures after it.
    if (known && reference) {
        m_refBefore = m_lastRef;
        m_lastRef = pts;
        m_refs = std::min(m_refs + 1, 2);
    }
    return known;
}

bool IsGopStartPack(std::span<const uint8_t> pack, bool untimed, std::span<const uint8_t> nextVideo)
{
    PesPacket p;
    if (FirstPacket(pack, p) != PacketStatus::Ok || p.streamId != kStreamVideo) return false;
    const auto payload = pack.subspan(p.payload, p.PayloadSize());
    if (FindStartCode(payload, 0xB3) == npos) return false;
    // The callback does nothing because just the count matters; nextVideo lets a picture start cut
    // by the end of this payload count as well.
    if (untimed) return ForEachPictureStart(payload, nextVideo, [](const PictureStart&) {}) > 0;
    return p.ptsDtsFlags != 0;
}

void WriteMetaHeader(const MetaHeader& h, uint8_t* o)
{
    // Clears the whole header first, so the gaps between fields (bytes 32 to 35 and 44 to 59) hold
    // zeros, not leftovers of the buffer.
    std::memset(o, 0, kMetaHeaderSize);
    auto put64 = [&](size_t at, int64_t v) {
        // Bytes are placed by shifts of the unsigned value, so the layout does not depend on the
        // host's byte order, and negative values survive the round trip.
        for (int i = 0; i < 8; ++i) o[at + i] = uint8_t(uint64_t(v) >> (8 * i));
    };
    auto put32 = [&](size_t at, int32_t v) {
        for (int i = 0; i < 4; ++i) o[at + i] = uint8_t(uint32_t(v) >> (8 * i));
    };
    put64(0, h.storedPts);
    put64(8, h.relativePts);
    put64(16, h.estimatedPosition);
    put64(24, h.recordPosition);
    put32(36, h.frameRateCode);
    put32(40, h.pictureType);
    put32(60, h.recordLength);
}

bool ReadMetaHeader(std::span<const uint8_t> s, MetaHeader& h)
{
    // On false the header is left as it was. The offsets below must match WriteMetaHeader;
    // recordLength is passed on unchecked, so a reader must hold it against the sample's size
    // before using the record.
    if (s.size() < kMetaHeaderSize) return false;
    auto get64 = [&](size_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | s[at + i];
        return int64_t(v);
    };
    auto get32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | s[at + i];
        return int32_t(v);
    };
    h.storedPts = get64(0);
    h.relativePts = get64(8);
    h.estimatedPosition = get64(16);
    h.recordPosition = get64(24);
    h.frameRateCode = get32(36);
    h.pictureType = get32(40);
    h.recordLength = get32(60);
    return true;
}

} // namespace ps
