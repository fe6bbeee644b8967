/*
 * Turns the single sample entry of an 'stsd' box into a CMP4SampleFormat that holds the track's
 * kind and what its decoder must be told. ParseSampleDescription checks the box and hands the
 * entry to ParseSampleEntry, which picks the kind from the box type, reads the fixed picture or
 * sound fields, then lets ParseChildren look for the decoder configuration. ParseEsds, reached
 * from there, walks the nested MPEG-4 descriptors and may change the kind to MP3. Some sound
 * entries start with an 18-byte wave format as configuration, which an 'esds' can replace, so
 * those bytes must be read according to the final kind.
 */
#include "mp4/SampleFormat.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/Guid.h"

using mp4::BoxType;

namespace
{

// The fields of a sound entry by its version: 0 and 1 keep channels, sample size and a 16.16 rate at 16, 18
// and 24 (1 adds 16 bytes of packet sizes after them); 2 puts fixed values there and the real ones after, the
// rate as a double. A value that does not fit its field reads as 0.
struct SoundFields {
    uint16_t version = 0;
    uint16_t channels = 0, bits = 0;
    uint32_t rate = 0;
    size_t childrenStart = 28;
};

// Offsets count from the start of the entry's payload, after the box header. The caller checks
// that the first 28 bytes exist before calling.
SoundFields ReadSoundFields(const mp4::ByteView &p)
{
    SoundFields f;
    f.version = p.U16(8);
    if (f.version == 2) {
        f.childrenStart = 64;
        const uint64_t raw = p.U64(32);
        double rate = 0;
        // The eight bytes are the bit pattern of a double, so they are copied rather than
        // converted: 0x40E7700000000000 becomes 48000.0.
        std::memcpy(&rate, &raw, sizeof rate);
        // NaN fails both comparisons.
        if (rate >= 1 && rate <= double(UINT32_MAX))
            f.rate = uint32_t(rate);
        const uint32_t channels = p.U32(40), bits = p.U32(48);
        f.channels = channels <= UINT16_MAX ? uint16_t(channels) : 0;
        f.bits = bits <= UINT16_MAX ? uint16_t(bits) : 0;
    } else {
        f.childrenStart = f.version == 1 ? 44 : 28;
        f.channels = p.U16(16);
        f.bits = p.U16(18);
        // Takes just the integer half of the 16.16 rate: 0xBB800000 is read as 0xBB80, which is
        // 48000.
        f.rate = p.U16(24);
    }
    // Writers that put the 'wave' box elsewhere than the version says: the first offset where one starts.
    if (f.version > 0 && p.U32(f.childrenStart + 4) != BoxType("wave")) {
        // Steps one byte at a time, since a misplaced box need not be aligned. off is the start of
        // the box, its size field, and the type follows four bytes later. When no 'wave' is found
        // the offset given by the version stays.
        for (size_t off = 28; p.Has(off, 8); ++off) {
            if (p.U32(off + 4) == BoxType("wave")) {
                f.childrenStart = off;
                break;
            }
        }
    }
    return f;
}

// Writes a little-endian WAVEFORMATEX with format tag 1. For 'mp4a' it is provisional: an
// AudioSpecificConfig replaces it, while an MP3 track keeps it and GetMediaType changes the tag in
// its own copy.
std::vector<uint8_t> WaveFormatFromSoundEntry(const SoundFields &f, uint32_t type)
{
    uint16_t channels = f.channels;
    uint16_t bits = f.bits;
    // These two types fix the sample size by name, whatever the size field of the entry says.
    if (type == BoxType("in24"))
        bits = 24;
    if (type == BoxType("in32"))
        bits = 32;
    uint32_t rate = f.rate;
    // Two channels of 16 bits give 2 * 16 / 8 = 4 bytes per block, and at 48000 Hz the byte rate
    // below becomes 192000.
    uint16_t blockAlign = uint16_t(uint32_t(channels) * bits / 8);
    std::vector<uint8_t> w(18, 0);
    auto le16 = [&](size_t o, uint32_t v) {
        w[o] = uint8_t(v);
        w[o + 1] = uint8_t(v >> 8);
    };
    auto le32 = [&](size_t o, uint32_t v) {
        le16(o, v);
        le16(o + 2, v >> 16);
    };
    le16(0, 1);
    le16(2, channels);
    le32(4, rate);
    le32(8, rate * blockAlign);
    le16(12, blockAlign);
    le16(14, bits);
    // The count of extra bytes is zero, so the 18 bytes are the whole structure. GetMediaType
    // relies on this field to find the end.
    le16(16, 0);
    return w;
}

bool IsSoundEntry(uint32_t type)
{
    static constexpr uint32_t kSound[] = {BoxType("mp4a"), BoxType("ac-3"), BoxType("lpcm"), BoxType("alaw"),
                                          BoxType("ulaw"), BoxType("samr"), BoxType("samw"), BoxType("twos"),
                                          BoxType("sowt"), BoxType("in24"), BoxType("in32"), BoxType("raw ")};
    return std::find(std::begin(kSound), std::end(kSound), type) != std::end(kSound);
}

constexpr uint8_t kObjectTypeMpeg4Visual = 0x20;

SharedBytes CopyBytes(const mp4::ByteView &v)
{
    return std::make_shared<const std::vector<uint8_t>>(v.data, v.data + v.size);
}

} // namespace

// The size is stored in groups of seven bits, high group first, with the top bit set while more
// follow. The bytes 03 80 80 80 22 give tag 3, header length 5 and payload size 34. The output is
// written only on success.
bool ReadDescriptorHeader(const uint8_t *b, int32_t n, DescriptorHeader *out)
{
    if (!b || n < 2)
        return false;
    int32_t pos = 1;
    uint32_t size = 0;
    for (;;) {
        uint8_t c = b[pos++];
        size = (size << 7) | (c & 0x7F);
        // Stops at a clear top bit, at the end of the buffer or after four size bytes, so the size
        // stays below 2^28.
        if (!(c & 0x80) || pos >= n || pos > 4)
            break;
    }
    if (size > uint32_t(INT32_MAX))
        return false;
    // The declared payload must lie inside the buffer, because ParseEsds cuts its sub-views from
    // these numbers. The sum is done in 64 bits so that it cannot wrap.
    if (int64_t(n) < int64_t(pos) + size)
        return false;
    out->tag = b[0];
    out->headerLength = pos;
    out->payloadSize = int32_t(size);
    return true;
}

int32_t AacSamplingFrequency(int index)
{
    static constexpr int32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000,  7350};
    return index >= 0 && index < 13 ? kRates[index] : 0;
}

int32_t AacOutputRate(const uint8_t *asc, int32_t length)
{
    if (!asc || length < 2)
        return 0;
    // The index is four bits across two bytes, after five bits of object type. The bytes 12 10
    // give (2 << 1) | 0 = 4, which is 44100 Hz.
    int32_t rate = AacSamplingFrequency(((asc[0] & 7) << 1) | (asc[1] >> 7));
    // The bytes 13 10 give index 6, 24000 Hz, with object type 2, so the result is 48000. Type 5
    // signals its extension explicitly and keeps the table value.
    if ((asc[0] >> 3) != 5 && rate != 0 && rate <= 24000)
        rate *= 2;
    return rate;
}

CMP4SampleFormat::CMP4SampleFormat()
{
    // GetMediaType copies these eight words into the DVINFO block of a DV25 track, so they need a
    // defined value from the start.
    dvInfo.fill(0xFFFFFFFFu);
}

CMP4SampleFormat::~CMP4SampleFormat() = default;

int32_t CMP4SampleFormat::BlockAlign() const
{
    if ((kind != MP4_KIND_PCM && kind != MP4_KIND_MP3) || ConfigurationLength() < 18)
        return 0;
    // Bytes 12 and 13 are the little-endian block alignment written by WaveFormatFromSoundEntry.
    return (*configuration)[12] | ((*configuration)[13] << 8);
}

// Chooses the kind and fills the fields that belong to it. Some branches return at once because
// the fixed fields suffice; the others set childrenStart and fall through to the search for a
// configuration. On false the object may be partly filled, and ParseSampleDescription discards it.
bool CMP4SampleFormat::ParseSampleEntry(int64_t averageDuration, Atom *entry)
{
    averageSampleDuration = averageDuration;
    if (!entry)
        return false;
    uint32_t type = entry->GetType();
    LoadedBox box(entry);
    mp4::ByteView p = box.Payload();
    auto readPicture = [&] {
        width = p.U16(24);
        height = p.U16(26);
    };
    int64_t childrenStart = -1;
    if (type == BoxType("mp4v")) {
        kind = MP4_KIND_MPEG4;
        readPicture();
        if (mpeg2Flag) {
            // 00 00 01 B3 also starts an MPEG-4 Part 2 group of VOPs: an 'esds' that names MPEG-4 Visual wins.
            box.Reset();
            // The result is ignored on purpose: what counts is the objectType and configuration
            // left behind. 78 is the 8 bytes common to sample entries plus 70 bytes of picture
            // fields.
            ParseChildren(entry, 78, type);
            if (objectType == kObjectTypeMpeg4Visual && ConfigurationLength() >= 1)
                return true;
            kind = MP4_KIND_MPEG2;
            // GetMediaType passes the configuration of an MPEG-2 track on as its sequence header,
            // so bytes left by the 'esds' must go.
            configuration.reset();
            return true;
        }
        childrenStart = 78;
    } else if (type == BoxType("jvt1") || type == BoxType("avc1")) {
        kind = MP4_KIND_H264;
        readPicture();
        childrenStart = 78;
    } else if (type == BoxType("s263") || type == BoxType("M263")) {
        kind = MP4_KIND_H263;
        readPicture();
        childrenStart = 78;
    } else if (type == BoxType("dvc ") || type == BoxType("dvcp") || type == BoxType("dvsd") ||
               type == BoxType("dvpp")) {
        kind = MP4_KIND_DV25;
        fourcc = MakeFourCC('d', 'v', 's', 'd');
        readPicture();
        depth = p.U16(74);
        return true;
    } else if (type == BoxType("rle ") || type == BoxType("I420") || type == BoxType("YUY2")) {
        kind = MP4_KIND_RAW_VIDEO;
        // The box type has its first character in the high byte and a FourCC has it in the low
        // byte, so the characters are reordered. PCM below keeps the box order instead, and
        // comparisons with fourcc must use the matching form.
        fourcc = MakeFourCC(char(type >> 24), char(type >> 16), char(type >> 8), char(type));
        readPicture();
        depth = p.U16(74);
        return true;
    } else if (type == BoxType("mpg2") || type == BoxType("xdvc") || type == BoxType("xdv3") ||
               type == BoxType("m2v1")) {
        kind = MP4_KIND_MPEG2;
        readPicture();
        return true;
    } else if (IsSoundEntry(type)) {
        // Too short for a sound entry: the fields would be absent.
        if (!p.Has(0, 28))
            return false;
        const SoundFields sound = ReadSoundFields(p);
        childrenStart = int64_t(sound.childrenStart);
        if (type == BoxType("mp4a")) {
            kind = MP4_KIND_AAC;
            // Set before the children are parsed, so that an MP3 track found through its 'esds'
            // still has a wave format to offer.
            configuration = std::make_shared<const std::vector<uint8_t>>(WaveFormatFromSoundEntry(sound, type));
        } else if (type == BoxType("ac-3")) {
            kind = MP4_KIND_AC3;
        } else if (type == BoxType("twos") || type == BoxType("sowt") || type == BoxType("in24") ||
                   type == BoxType("in32") || type == BoxType("raw ")) {
            kind = MP4_KIND_PCM;
            fourcc = type;
            configuration = std::make_shared<const std::vector<uint8_t>>(WaveFormatFromSoundEntry(sound, type));
            return true;
        } else {
            kind = MP4_KIND_PCM;
        }
    } else if (type == BoxType("text")) {
        kind = MP4_KIND_TEXT;
        return true;
    } else {
        return false;
    }
    box.Reset();
    if (!ParseChildren(entry, childrenStart, type))
        return false;
    if (kind == MP4_KIND_AAC && hasAudioSpecificConfig) {
        // A reserved sampling-frequency index would read past the rate table.
        if (ConfigurationLength() < 2 || AacOutputRate(configuration->data(), ConfigurationLength()) == 0)
            return false;
    }
    // These kinds may pass without a configuration, and GetMediaType then decides whether there is
    // anything to offer. The remaining kinds need at least one byte.
    if (kind == MP4_KIND_AAC || kind == MP4_KIND_PCM || kind == MP4_KIND_MP3)
        return true;
    return ConfigurationLength() >= 1;
}

// Returns true even when nothing useful was found; the caller judges by the configuration. False
// means a child could not be obtained or an 'esds' directly under the entry failed to parse.
bool CMP4SampleFormat::ParseChildren(Atom *entry, int64_t childrenStart, uint32_t entryType)
{
    entry->ScanChildren(childrenStart);
    int n = entry->GetChildCount();
    for (int i = 0; i < n; ++i) {
        Atom *child = entry->GetChild(i);
        if (!child)
            return false;
        uint32_t t = child->GetType();
        if (entryType == BoxType("avc1")) {
            if (t == BoxType("avcC")) {
                LoadedBox c(child);
                configuration = CopyBytes(c.Payload());
                return true;
            }
            // For 'avc1' only 'avcC' counts, so other children are passed over.
            continue;
        }
        if (t == BoxType("d263") || t == BoxType("damr"))
            return true;
        if (t == BoxType("esds"))
            return ParseEsds(child);
        if (t == BoxType("dac3")) {
            LoadedBox c(child);
            configuration = CopyBytes(c.Payload());
            return true;
        }
        if (t == BoxType("wave")) {
            int m = child->GetChildCount();
            // QuickTime keeps the codec's own box inside 'wave': an 'esds', or the 'dac3' of AC-3.
            for (int j = 0; j < m; ++j) {
                Atom *w = child->GetChild(j);
                if (w && w->GetType() == BoxType("esds") && ParseEsds(w))
                    break;
                if (w && w->GetType() == BoxType("dac3") && entryType == BoxType("ac-3")) {
                    LoadedBox c(w);
                    configuration = CopyBytes(c.Payload());
                    break;
                }
            }
            if (ConfigurationLength() > 0)
                return true;
        }
    }
    return true;
}

// Walks from the ES descriptor (tag 3) to the decoder config descriptor (tag 4) and on to the
// decoder-specific bytes, each view cut from the one around it. It succeeds with a configuration,
// or without one for MP3.
bool CMP4SampleFormat::ParseEsds(Atom *esds)
{
    LoadedBox box(esds);
    mp4::ByteView e = box.Payload();
    if (!e.Has(0, 4) || e.U8(0) != 0)
        return false;
    mp4::ByteView rest = e.From(4);
    DescriptorHeader es;
    if (!ReadDescriptorHeader(rest.data, int32_t(rest.size), &es) || es.tag != 3)
        return false;
    mp4::ByteView q = rest.Sub(size_t(es.headerLength), size_t(es.payloadSize));
    if (!q.Has(0, 3))
        return false;
    uint8_t flags = q.U8(2);
    // Three bytes, the 16-bit stream id and the flags, come first, and each flag adds an optional
    // field. With flags 0x40 and a URL length of 5, pos becomes 3 + 5 + 1 = 9.
    size_t pos = 3;
    if (flags & 0x80)
        pos += 2;
    if (flags & 0x40) {
        if (!q.Has(pos, 1))
            return false;
        pos += size_t(q.U8(pos)) + 1;
    }
    if (flags & 0x20)
        pos += 2;
    mp4::ByteView r = q.From(pos);
    DescriptorHeader dc;
    if (!ReadDescriptorHeader(r.data, int32_t(r.size), &dc))
        return false;
    mp4::ByteView dcp = r.Sub(size_t(dc.headerLength), size_t(dc.payloadSize));
    if (dc.tag == 4)
        objectType = dcp.U8(0);
    if (dc.tag == 4 && dcp.Has(0, 13)) {
        maximumBitRate = dcp.U32(5);
        averageBitRate = dcp.U32(9);
    }
    // The fixed part of the decoder config is 13 bytes: object type, stream type and buffer size,
    // then the maximum and average bit rates at 5 and 9.
    mp4::ByteView dsiBytes = dcp.From(13);
    DescriptorHeader dsi;
    if (dcp.size >= 13 && ReadDescriptorHeader(dsiBytes.data, int32_t(dsiBytes.size), &dsi)) {
        configuration = CopyBytes(dsiBytes.Sub(size_t(dsi.headerLength), size_t(dsi.payloadSize)));
        if (kind == MP4_KIND_AAC)
            hasAudioSpecificConfig = true;
        return true;
    }
    // MP3 needs no decoder-specific bytes. The configuration is left alone, so the wave format of
    // the sound entry stays in use.
    if (dcp.U8(0) == 0x6B && dcp.size >= 1) {
        kind = MP4_KIND_MP3;
        return true;
    }
    return false;
}

// Knows the kind but not the media type chosen, so H.264 gets the byte-stream handler here,
// whereas SetMediaType picks by format type.
std::unique_ptr<FormatHandler> CMP4SampleFormat::CreateHandler() const
{
    switch (kind) {
    case MP4_KIND_MPEG4:
        return std::make_unique<DivxHandler>(configuration);
    case MP4_KIND_H264:
        return std::make_unique<H264ByteStreamHandler>(configuration);
    case MP4_KIND_DV25:
        return std::make_unique<DV25Handler>();
    case MP4_KIND_AAC:
        return std::make_unique<CoreAACHandler>();
    case MP4_KIND_AC3:
        return std::make_unique<AC3Handler>();
    case MP4_KIND_PCM:
        if (fourcc == BoxType("twos"))
            return std::make_unique<BigEndianAudioHandler>();
        return std::make_unique<NoChangeHandler>();
    default:
        return std::make_unique<NoChangeHandler>();
    }
}

std::shared_ptr<CMP4SampleFormat> ParseSampleDescription(Atom *stsd, int64_t averageDuration, bool mpeg2Flag)
{
    if (!stsd)
        return nullptr;
    {
        LoadedBox box(stsd);
        mp4::ByteView d = box.Payload();
        // Requires version 0 and an entry count of exactly one; the entry then starts at offset 8.
        if (!d.Has(0, 8) || d.U8(0) != 0 || d.U32(4) != 1)
            return nullptr;
    }
    stsd->ScanChildren(8);
    Atom *entry = stsd->GetChild(0);
    if (!entry)
        return nullptr;
    auto format = std::make_shared<CMP4SampleFormat>();
    // Must be set before parsing, as the 'mp4v' branch reads it.
    format->mpeg2Flag = mpeg2Flag;
    if (!format->ParseSampleEntry(averageDuration, entry))
        return nullptr;
    return format;
}
