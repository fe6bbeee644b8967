/*
 * Reads the picture format, camera name, time zone, duration, audio format and GPS fix of an
 * MPEG-2 program stream. The file is cut into packs of kPsPropPack bytes, and in each pack only
 * the first packet after an optional system header is looked at. ReadPsProperties drives the
 * general page: ScanPsStart resets the record and fills it from the front, ScanPsEndBlock adds
 * values while stepping back from the end, and PsDurationMs combines both, so that order must
 * stay. ProbePsAudio and ScanPsGps read the file from its start on their own and do not use that
 * record.
 */
#include "app/properties/PSPropScan.h"

#include <cstring>

#include "foundation/StreamProbes.h"
#include "foundation/Timecode.h"

namespace props {

namespace {

constexpr size_t kPack = kPsPropPack;

bool IsPack(std::span<const uint8_t> pack)
{
    // 14 bytes are the fixed part of an MPEG-2 pack header, so a pack that passes can be given to
    // PsScr, which reads up to byte 9.
    return pack.size() >= 14 && pack[0] == 0 && pack[1] == 0 && pack[2] == 1 && pack[3] == 0xBA;
}

bool StartCodeAt(std::span<const uint8_t> b, size_t at, uint8_t code)
{
    // False when the four bytes do not fit, so callers may test an offset they have not checked.
    return at + 4 <= b.size() && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 1 && b[at + 3] == code;
}

uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// A video pack: its first packet is video (0xE0) with a time stamp. Returns the payload offset.
std::optional<size_t> VideoPayload(std::span<const uint8_t> pack)
{
    const std::optional<size_t> pes = PsFirstPes(pack);
    // PsFirstPes has made sure of nine bytes, so byte 7 can be read. Either time stamp form
    // passes, PTS alone or PTS with DTS.
    if (!pes || !StartCodeAt(pack, *pes, 0xE0) || (pack[*pes + 7] & 0xC0) == 0) return std::nullopt;
    return PsPesPayload(pack, *pes);
}

// The sequence header start code's offset when it begins within the first 48 bytes of the payload.
std::optional<size_t> SequenceHeaderIn(std::span<const uint8_t> pack, size_t payload)
{
    for (size_t i = payload; i < payload + 48 && i + 4 <= pack.size(); ++i)
        if (StartCodeAt(pack, i, 0xB3)) return i;
    return std::nullopt;
}

// The payload of a private-stream-1 packet that starts with `id` (0xFF), or nothing.
std::optional<size_t> PrivatePayload(std::span<const uint8_t> pack, uint8_t streamId)
{
    // Only the stream id is matched here; the caller has to test the tag at the start of the
    // payload.
    const std::optional<size_t> pes = PsFirstPes(pack);
    if (!pes || !StartCodeAt(pack, *pes, streamId)) return std::nullopt;
    return PsPesPayload(pack, *pes);
}

// Sequence header at h and the extensions and GOP header after it (the first pass).
void ReadSequenceStart(std::span<const uint8_t> pack, size_t h, PSProperties& r)
{
    if (h + 12 > pack.size()) return;
    const uint8_t* s = pack.data() + h;
    r.sequenceFound = true;
    r.width = uint32_t(s[4]) * 16 + (s[5] >> 4);
    r.height = uint32_t(s[5] & 0x0F) * 256 + s[6];
    r.aspect = s[7] >> 4;
    Mpeg2RateOfCode(s[7] & 0x0F, r.rateNum, r.rateDen);
    size_t length = 12;
    bool nonIntra = (s[11] & 1) != 0;
    if (s[11] & 2) {
        // The non-intra flag sits at byte 75 when an intra matrix is loaded, so 76 bytes must be
        // there before it is read.
        if (h + 76 > pack.size()) return;
        length += 64;
        nonIntra = (s[75] & 1) != 0;
    }
    if (nonIntra) length += 64;
    size_t pos = h + length;
    // Twelve bytes must remain, because the longest read below is byte 11: d[3] of a display
    // extension with colour data.
    while (pos + 11 < pack.size()) {
        const uint8_t* b = pack.data() + pos;
        if (b[0] != 0 || b[1] != 0) return;
        // Zero bytes may stand before a start code, so the position slides by one until the 1
        // arrives.
        if (b[2] == 0) {
            ++pos;
            continue;
        }
        if (b[2] > 1) return;
        // The group header ends the walk; its four bytes of time code are the start point for
        // PsDurationMs.
        if (b[3] == 0xB8) {
            r.firstGop = Be32(b + 4);
            return;
        }
        if (b[3] != 0xB5) return;
        // The upper four bits of the byte after the start code tell the kind of extension, and
        // each case steps over its own length.
        switch (b[4] >> 4) {
        case 1:
            r.profile = b[4] & 7;
            r.level = b[5] >> 4;
            r.frameType = (b[5] & 8) ? 2 : 1;
            r.extensionFound = true;
            pos += 10;
            break;
        case 2: {
            // The colour flag inserts three bytes before the display size, so the size starts at
            // byte 8 instead of 5 and the extension takes 12 bytes instead of 9.
            const uint8_t* d = b + ((b[4] & 1) ? 8 : 5);
            // Width and height have 14 bits each with a marker bit between them, and the top bit
            // of the height is bit 0 of d[1]. The bytes 0x1E 0x02 0x21 0xC0 give 0x1E02 >> 2 =
            // 1920 and 0x21C0 >> 3 = 1080.
            r.displayWidth = ((uint32_t(d[0]) << 8) | d[1]) >> 2;
            r.displayHeight = (((uint32_t(d[2]) << 8) | d[3]) >> 3) + (d[1] & 1) * 8192;
            pos += (b[4] & 1) ? 12 : 9;
            break;
        }
        case 5: {
            const int mode = (b[4] >> 2) & 3;
            pos += mode == 1 ? 11 : mode == 3 ? 6 : 4;
            break;
        }
        default: return;
        }
    }
}

// The camera name of a record tagged MVI_DATA: the text at payload byte 13 and a second text after it.
void ReadCameraName(std::span<const uint8_t> pack, size_t payload, PSProperties& r)
{
    // Set before the text is read, so the first MVI_DATA record is the only one tried, even when
    // its name does not end properly.
    r.cameraKnown = true;
    const size_t first = payload + 13;
    auto textEnd = [&](size_t from) -> std::optional<size_t> {
        // A text without a zero among its first 32 bytes, or before the end of the pack, counts as
        // missing.
        for (size_t i = from; i < from + 32 && i < pack.size(); ++i)
            if (pack[i] == 0) return i;
        return std::nullopt;
    };
    const std::optional<size_t> end1 = textEnd(first);
    if (!end1) return;
    r.camera = ByteText(pack.subspan(first, *end1 - first));
    const size_t second = *end1 + 1;
    const std::optional<size_t> end2 = textEnd(second);
    if (end2 && *end2 > second) r.camera += ' ' + ByteText(pack.subspan(second, *end2 - second));
}

// The name a camera keeps in private stream 2: 32 bytes at PES byte 34, up to the first blank.
void ReadStream2Name(std::span<const uint8_t> pack, size_t pes, PSProperties& r)
{
    if (pes + 34 + 32 > pack.size() || pack[pes + 6] != 'P') return;
    // One byte more than the field, so a name that fills all 32 bytes is still followed by a zero.
    uint8_t name[33];
    std::memcpy(name, pack.data() + pes + 34, 32);
    if (name[0] == 0 || name[0] == ' ') return;
    name[32] = 0;
    for (uint8_t& c : name)
        if (c == ' ') c = 0;
    r.camera = ByteText(name);
}

// A ratio of the camera record: big-endian 16-bit numerator and denominator; all ones when absent.
struct Ratio {
    uint32_t num, den;
    bool absent;
};
Ratio RatioAt(const uint8_t* p)
{
    // Absent means all four bytes are 0xFF; one half of 0xFFFF alone is still a value.
    return {(uint32_t(p[0]) << 8) | p[1], (uint32_t(p[2]) << 8) | p[3], Be32(p) == 0xFFFFFFFFu};
}
// A denominator of 0 gives 0 instead of a division by zero. Whole cuts off the fraction, so 7/2 is
// 3 here and 3.5 in Real.
uint32_t Whole(const Ratio& r) { return r.den ? r.num / r.den : 0; }
float Real(const Ratio& r) { return r.den ? float(r.num) / float(r.den) : 0.0f; }

} // namespace

// Returns the offset of the first packet and promises nine readable bytes there, which the callers
// rely on for bytes 7 and 8.
std::optional<size_t> PsFirstPes(std::span<const uint8_t> pack)
{
    if (pack.size() < 14) return std::nullopt;
    // The low three bits of byte 13 count the stuffing bytes, so the pack header takes 14 to 21
    // bytes.
    size_t pes = 14 + (pack[13] & 7);
    if (StartCodeAt(pack, pes, 0xBB)) {
        if (pes + 6 > pack.size()) return std::nullopt;
        // A system header is six bytes plus its stored length: with length 18 and no stuffing the
        // packet starts at 14 + 6 + 18 = 38.
        pes += 6 + ((size_t(pack[pes + 4]) << 8) | pack[pes + 5]);
    }
    if (pes + 9 > pack.size()) return std::nullopt;
    return pes;
}

std::optional<size_t> PsPesPayload(std::span<const uint8_t> pack, size_t pes)
{
    if (pes + 9 > pack.size()) return std::nullopt;
    // Byte 8 is the length of the optional fields: a packet at 14 with a five-byte time stamp has
    // its payload at 14 + 9 + 5 = 28. At least one payload byte lies in the pack when an offset is
    // returned.
    const size_t payload = pes + 9 + pack[pes + 8];
    if (payload >= pack.size()) return std::nullopt;
    return payload;
}

uint64_t PsScr(const uint8_t* p)
{
    // The 33 bits of the base come in groups of 3, 15 and 15 with marker bits between them, which
    // the masks and shifts leave out.
    const uint64_t base = (uint64_t((p[4] >> 3) & 7) << 30) | (uint64_t(p[4] & 3) << 28) | (uint64_t(p[5]) << 20) |
                          (uint64_t(p[6] >> 3) << 15) | (uint64_t(p[6] & 3) << 13) | (uint64_t(p[7]) << 5) |
                          uint64_t(p[8] >> 3);
    const uint64_t extension = (uint64_t(p[8] & 3) << 7) | (p[9] >> 1);
    // The base counts 90 kHz and the extension 27 MHz, so the result is in ticks of 27 MHz, or
    // 27000 to the millisecond.
    return base * 300 + extension;
}

bool ScanPsStart(std::span<const uint8_t> bytes, PSProperties& r)
{
    r = PSProperties();
    // An incomplete pack at the end of the buffer is ignored.
    const size_t packs = bytes.size() / kPack;
    if (packs == 0) return false;
    auto pack = [&](size_t i) { return bytes.subspan(i * kPack, kPack); };
    if (!IsPack(pack(0))) return false;
    r.firstScr = PsScr(bytes.data());

    for (size_t i = 0; i < packs; ++i) {
        const auto p = pack(i);
        if (!IsPack(p)) return false;
        const std::optional<size_t> payload = VideoPayload(p);
        if (!payload) continue;
        if (const std::optional<size_t> h = SequenceHeaderIn(p, *payload)) {
            ReadSequenceStart(p, *h, r);
            // The first sequence header ends this pass, whether or not all of its fields could be
            // read.
            break;
        }
    }

    bool zoneKnown = false;
    // The second pass starts again at pack 0, since the camera's records may come before the
    // sequence header, and ends early once both name and zone are known.
    for (size_t i = 0; i < packs && !(r.cameraKnown && zoneKnown); ++i) {
        const auto p = pack(i);
        if (!IsPack(p)) return false;
        const std::optional<size_t> pes = PsFirstPes(p);
        if (!pes) continue;
        if (StartCodeAt(p, *pes, 0xBD)) {
            const std::optional<size_t> pl = PsPesPayload(p, *pes);
            // Nine bytes cover the 0xFF and the eight-letter tag compared below.
            if (!pl || *pl + 9 > p.size() || p[*pl] != 0xFF) continue;
            const uint8_t* tag = p.data() + *pl + 1;
            if (!r.cameraKnown && std::memcmp(tag, "MVI_DATA", 8) == 0) {
                ReadCameraName(p, *pl, r);
            } else if (!zoneKnown && std::memcmp(tag, "ARI_DATA", 8) == 0 && *pl + 163 <= p.size()) {
                // The record's first byte 0xFF says the camera kept no time zone.
                if (p[*pl + 161] != 0xFF) {
                    // Twelve bits, kept raw; PsZoneText works out the sign.
                    r.zone = int(p[*pl + 161] & 0x0F) * 256 + p[*pl + 162];
                    zoneKnown = true;
                }
            }
        } else if (StartCodeAt(p, *pes, 0xBF) && r.camera.isEmpty()) {
            // A stand-by name: cameraKnown stays unset, so a later MVI_DATA record can still
            // replace it.
            ReadStream2Name(p, *pes, r);
        }
    }
    return true;
}

bool ScanPsEndBlock(std::span<const uint8_t> block, bool first, PSProperties& r, bool& done)
{
    done = false;
    const size_t packs = block.size() / kPack;
    // Only the block nearest the end of the file supplies the last clock; blocks further forward
    // must not overwrite it.
    if (first && packs > 0) {
        const auto last = block.subspan((packs - 1) * kPack, kPack);
        if (!IsPack(last)) return false;
        r.lastScr = PsScr(last.data());
    }
    // Walks backwards, so the first sequence header met is the last one in the file.
    for (size_t i = packs; i-- > 0;) {
        const auto p = block.subspan(i * kPack, kPack);
        if (!IsPack(p)) return false;
        const std::optional<size_t> payload = VideoPayload(p);
        if (!payload) continue;
        // Adds up across blocks. PsDurationMs takes each of these packs as one picture after the
        // last group's time code, the pack with the sequence header included.
        ++r.videoPacksAtEnd;
        if (!SequenceHeaderIn(p, *payload)) continue;
        // The first start code after the payload start that is neither a sequence header nor an extension.
        for (size_t at = *payload; at + 4 <= p.size(); ++at) {
            if (p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1) continue;
            const uint8_t code = p[at + 3];
            if (code == 0xB3 || code == 0xB5) continue;
            // Any other start code, or a time code cut off by the end of the pack, leaves 0 and
            // still ends the search.
            r.lastGop = code == 0xB8 && at + 8 <= p.size() ? Be32(p.data() + at + 4) : 0;
            done = true;
            return true;
        }
    }
    return true;
}

int64_t PsDurationMs(const PSProperties& r)
{
    auto secondsOf = [](uint32_t t) {
        // Five bits of hours, six of minutes and, after a marker bit, six of seconds; the six bits
        // of the picture number follow.
        return int64_t((t >> 26) & 0x1F) * 3600 + int64_t((t >> 20) & 0x3F) * 60 + int64_t((t >> 13) & 0x3F);
    };
    auto picturesOf = [](uint32_t t) { return int64_t((t >> 7) & 0x3F); };
    const int64_t num = r.rateNum, den = r.rateDen;
    int64_t ms = (secondsOf(r.lastGop) - secondsOf(r.firstGop)) * 1000;
    if (num != 0) {
        // At 25 pictures a second, a first code of 0, a last code of 10 s and 5 pictures, and 3
        // video packs at the end give 10000 + (5 + 3) * 1000 / 25 = 10320 ms.
        ms += (picturesOf(r.lastGop) + r.videoPacksAtEnd) * den * 1000 / num;
        ms -= picturesOf(r.firstGop) * den * 1000 / num;
    }
    // Time codes that do not advance, for instance because they restart within the file, give way
    // to the clock difference, corrected for one wrap of the 33-bit base.
    if (ms > 0) return ms;
    uint64_t last = r.lastScr;
    if (last < r.firstScr) last += (uint64_t(1) << 33) * 300;
    return int64_t((last - r.firstScr) / 27000);
}

bool ReadPsProperties(const CPropFile& file, PSProperties& r)
{
    r = PSProperties();
    std::vector<uint8_t> bytes;
    if (!file.ReadAt(0, kPsScanBytes, bytes) || !ScanPsStart(bytes, r)) return false;

    const int64_t size = file.Size();
    if (size < 0) return false;
    // The size is rounded down to whole packs so that the block starts at a pack header, as
    // ScanPsEndBlock requires. A file shorter than one block is read from 0.
    int64_t start = std::max<int64_t>((size / int64_t(kPack) - int64_t(kPsScanBytes / kPack)) * int64_t(kPack), 0);
    int64_t end = size;
    for (int block = 0; block < kPsEndBlocks; ++block) {
        const bool first = block == 0;
        const int64_t count = std::min<int64_t>(int64_t(kPsScanBytes), end - start);
        if (count <= 0) break;
        bool done = false;
        // A block that cannot be read contributes no packs.
        if (file.ReadAt(start, size_t(count), bytes) && !ScanPsEndBlock(bytes, first, r, done)) return false;
        if (done || start == 0) break;
        // The next block ends where this one began, so no video pack is counted twice.
        end = start;
        start = std::max<int64_t>(start - int64_t(kPsScanBytes), 0);
    }
    r.durationMs = PsDurationMs(r);
    return true;
}

// The two results differ: the return value says whether `a` was filled, `decided` whether the
// search is over. False with `decided` unset asks for the next block.
bool ProbePsAudioBlock(std::span<const uint8_t> block, PropAudio& a, bool& decided)
{
    decided = false;
    for (size_t at = 0; at + kPack <= block.size(); at += kPack) {
        const auto p = block.subspan(at, kPack);
        const std::optional<size_t> pes = PsFirstPes(p);
        if (!pes) continue;
        if (StartCodeAt(p, *pes, 0xBD)) {
            const std::optional<size_t> pl = PsPesPayload(p, *pes);
            if (!pl || *pl + 6 > p.size()) continue;
            const uint8_t* s = p.data() + *pl;
            // At least one frame must start in this packet, and the pointer to it must not be 0.
            const bool frames = s[1] != 0 && (s[2] != 0 || s[3] != 0);
            if (s[0] == 0x80 && frames) {
                // The pointer counts from its own last byte, payload byte 3, so a value of 1 means
                // payload byte 4.
                const size_t frame = *pl + 3 + ((size_t(s[2]) << 8) | s[3]);
                PropAudio found;
                // The sync word is tested before decoding; a mismatch just moves on to the next
                // pack.
                if (frame + 2 <= p.size() && p[frame] == 0x0B && p[frame + 1] == 0x77 &&
                    DecodeAc3Frame(p.subspan(frame), found)) {
                    // Compressed audio has no sample size to show.
                    found.bits = 0;
                    a = found;
                    decided = true;
                    return true;
                }
            } else if (s[0] == 0xA0 && frames) {
                a = PropAudio();
                a.kind = kAudioKindLpcm;
                const int rateCode = (s[5] >> 4) & 3;
                a.rate = rateCode == 0 ? 48000 : rateCode == 1 ? 96000 : 0;
                // A format byte of 0x01 means 48000 Hz, 2 channels and 16 bits, which gives 48000
                // * 2 * 16 / 1000 = 1536 kbit/s.
                a.channels = (s[5] & 7) + 1;
                static constexpr int kBits[4] = {16, 20, 24, 0};
                a.bits = kBits[s[5] >> 6];
                a.bitRate = a.rate * a.channels * a.bits / 1000;
                decided = true;
                return true;
            }
        } else if (StartCodeAt(p, *pes, 0xC0)) {
            const std::optional<size_t> pl = PsPesPayload(p, *pes);
            // Eleven set bits open an MPEG audio header: 0xFF and the top three bits of the next
            // byte.
            if (!pl || *pl + 4 > p.size() || p[*pl] != 0xFF || p[*pl + 1] < 0xE0) continue;
            MpegAudioParams m;
            DecodeMpegAudioHeader(p.subspan(*pl, 4), m);
            // Set before the version test, so a header of another version ends the search without
            // a result instead of trying later packs.
            decided = true;
            if (m.version != 3) return false;
            a = PropAudio();
            a.kind = kAudioKindMpeg;
            a.version = m.version;
            a.layer = m.layer;
            a.rate = m.samplingRate;
            a.bitRate = m.bitRate;
            a.channels = m.channels;
            return true;
        }
    }
    return false;
}

bool ProbePsAudio(const CPropFile& file, PropAudio& a)
{
    a = PropAudio();
    std::vector<uint8_t> block;
    for (int i = 0; i < kPsAudioBlocks; ++i) {
        // An empty read is the end of the file; a short block is still searched.
        if (!file.ReadAt(int64_t(i) * int64_t(kPsAudioBlock), kPsAudioBlock, block) || block.empty()) return false;
        bool decided = false;
        const bool found = ProbePsAudioBlock(block, a, decided);
        if (decided) {
            if (!found) a = PropAudio();
            return found;
        }
    }
    return false;
}

QString PsZoneText(int value)
{
    if (value < 0) return {};
    const bool west = (value & 0x800) != 0;
    // The value is minutes in 12-bit two's complement: 120 gives +02:00, and 0xED4 = 3796 gives
    // 4096 - 3796 = 300, so -05:00. A day or more gives no text.
    const int magnitude = west ? 4096 - value : value;
    if (magnitude >= 1440) return {};
    return QString::asprintf("%c%02d:%02d", west ? '-' : '+', magnitude / 60, magnitude % 60);
}

QString PsAspectText(const PSProperties& r)
{
    uint64_t w = 0, h = 0;
    switch (r.aspect) {
    case 1: w = h = 1; break;
    case 2: w = 4, h = 3; break;
    case 3: w = 16, h = 9; break;
    default: return {};
    }
    if (r.displayWidth != 0 && (r.displayWidth != r.width || r.displayHeight != r.height)) {
        // Widths from 701 to 719 count as the full 720.
        const uint64_t coded = r.width > 700 && r.width < 720 ? 720 : r.width;
        // Scales the stored aspect from the display size to the coded size. For 720 x 480 coded,
        // 540 x 480 displayed and 4:3, x / y is (480 * 720 * 4) / (480 * 540 * 3) = 16 / 9.
        uint64_t x = uint64_t(r.displayHeight) * coded * w;
        uint64_t y = uint64_t(r.height) * r.displayWidth * h;
        // Sizes of 0 give no ratio (and no divisor).
        if (x == 0 || y == 0) return {};
        const uint64_t g = Gcd64(x, y);
        x /= g;
        y /= g;
        const float ratio = float(x) / float(y);
        // Ratios near a common shape snap to it, so small cropping does not give odd numbers;
        // outside the three bands the reduced fraction is shown.
        if (ratio > 0.8f && ratio < 1.15f) w = h = 1;
        else if (ratio >= 1.15f && ratio < 1.5f) w = 4, h = 3;
        else if (ratio >= 1.5f && ratio < 2.3f) w = 16, h = 9;
        else w = x, h = y;
    }
    return QString::asprintf("%lld x %lld", (long long)w, (long long)h);
}

// Continue asks for the next pack, while Page and NoPage both end the scan. The first record with
// a complete position decides, even when its version is not the wanted one.
CPsGpsScanner::Step CPsGpsScanner::Pack(std::span<const uint8_t> pack)
{
    if (!IsPack(pack)) return Step::NoPage;
    const uint64_t scr = PsScr(pack.data());
    if (!m_haveScr) {
        m_haveScr = true;
        m_firstScr = scr;
    } else {
        // Time is measured from the first pack's clock, with one wrap allowed for, and a pack
        // beyond the window ends the search.
        uint64_t t = scr;
        if (t < m_firstScr) t += (uint64_t(1) << 33) * 300;
        if (int64_t((t - m_firstScr) / 27000) > kPsGpsWindowMs) return Step::NoPage;
    }
    const std::optional<size_t> payload = PrivatePayload(pack, 0xBD);
    // The record up to its GPS date's end (payload byte 347) must lie in the pack.
    if (!payload || *payload + 348 > pack.size()) return Step::Continue;
    const uint8_t* p = pack.data() + *payload;
    if (p[0] != 0xFF || std::memcmp(p + 1, "ARI_DATA", 8) != 0) return Step::Continue;
    // Version, hemisphere letters and both degree values must be present; a record without them is
    // skipped and a later one may still serve.
    if (p[253] == 0xFF || p[254] == 0xFF || p[257] == 0xFF || p[271] == 0xFF || Be32(p + 259) == 0xFFFFFFFFu ||
        Be32(p + 273) == 0xFFFFFFFFu)
        return Step::Continue;

    // Each coordinate is three ratios of four bytes: degrees and minutes as whole numbers, seconds
    // with their fraction.
    latitude = CoordinateText(Whole(RatioAt(p + 259)), Whole(RatioAt(p + 263)), Real(RatioAt(p + 267)), QChar(p[257]));
    longitude = CoordinateText(Whole(RatioAt(p + 273)), Whole(RatioAt(p + 277)), Real(RatioAt(p + 281)), QChar(p[271]));
    // From here on the values are optional, and an absent one leaves its text untouched. A nonzero
    // byte 285 makes the altitude negative.
    if (const Ratio alt = RatioAt(p + 286); !alt.absent) altitude = AltitudeText(p[285] != 0 ? -Real(alt) : Real(alt));
    if (const Ratio v = RatioAt(p + 312); p[310] != 0xFF && !v.absent) speed = SpeedText(float(Whole(v)), QChar(p[310]));
    if (const Ratio v = RatioAt(p + 318); p[316] != 0xFF && !v.absent) track = DirectionText(Real(v), QChar(p[316]));
    const Ratio h = RatioAt(p + 290), m = RatioAt(p + 294), s = RatioAt(p + 298);
    if (!h.absent && !m.absent && !s.absent) gpsTime = GpsTimeText(Whole(h), Whole(m), Real(s), 59.9f);
    // Ten characters of date in bytes 337 to 346, taken only when a zero follows them.
    if (p[337] != 0xFF && p[347] == 0) rawDate = ByteText({p + 337, 10});
    // The version is tested after the texts are stored, so they may be filled although no page is
    // to be shown; callers must go by the result.
    return p[253] == 2 && p[254] == 2 ? Step::Page : Step::NoPage;
}

bool ScanPsGps(const CPropFile& file, CPsGpsScanner& scanner)
{
    if (!file.IsOpen() || file.Size() < int64_t(kPsGpsSmallestFile)) return false;
    std::vector<uint8_t> block;
    // The loop has no end of its own: it stops at a decision by the scanner, a failed or empty
    // read, or a short block, which marks the end of the file.
    for (int64_t position = 0;; position += int64_t(kPsGpsBlock)) {
        if (!file.ReadAt(position, kPsGpsBlock, block) || block.empty()) return false;
        for (size_t at = 0; at + kPack <= block.size(); at += kPack) {
            switch (scanner.Pack(std::span<const uint8_t>(block).subspan(at, kPack))) {
            case CPsGpsScanner::Step::Page: return true;
            case CPsGpsScanner::Step::NoPage: return false;
            case CPsGpsScanner::Step::Continue: break;
            }
        }
        if (block.size() < kPsGpsBlock) return false;
    }
}

} // namespace props
