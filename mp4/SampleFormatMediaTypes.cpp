// The media types under which a track's samples can be delivered, and the handler each type needs.
#include "mp4/SampleFormat.h"
#include "platform/graph/FormatBlocks.h"

using mp4::BoxType;

namespace
{

// Bytes of one 24-bit-or-other row padded to 4 bytes, times the height.
DWORD ImageSize(int32_t width, int32_t height, int32_t bits)
{
    // Six pixels of 24 bits are 144 bits: (144 + 31) / 32 = 5 words, so 20 bytes a row and 80 for
    // four rows. The 64-bit product keeps large widths from overflowing.
    return DWORD(((int64_t(width) * bits + 31) / 32) * 4 * height);
}

// The parameter sets of an 'avcC' record with their 2-byte length prefixes, exactly as stored; false when a
// set's length runs past the record.
bool AvcParameterSets(const std::vector<uint8_t> &c, std::vector<uint8_t> *out)
{
    // Six bytes precede the first set: version, profile, compatibility, level, length size and the
    // count of sequence sets.
    if (c.size() < 6)
        return false;
    size_t pos = 6;
    // The first pass takes the sequence sets, counted in the low five bits of byte 5, the second
    // the picture sets, counted in a byte of their own after them.
    for (int pass = 0; pass < 2; ++pass) {
        size_t count;
        if (pass == 0) {
            count = c[5] & 0x1F;
        } else {
            if (pos >= c.size())
                return false;
            count = c[pos++];
        }
        for (size_t i = 0; i < count; ++i) {
            // pos never passes c.size(), so this unsigned subtraction cannot wrap. The length
            // check below keeps that true for the next round.
            if (c.size() - pos < 2)
                return false;
            size_t len = size_t((c[pos] << 8) | c[pos + 1]);
            if (len > c.size() - pos - 2)
                return false;
            // A set stored as 00 04 and four bytes adds six bytes to the output, and pos moves by
            // the same six.
            out->insert(out->end(), c.begin() + long(pos), c.begin() + long(pos + 2 + len));
            pos += 2 + len;
        }
    }
    return true;
}

// AC-3 bit rates in kbit/s by bit_rate_code.
constexpr int32_t kAc3BitRates[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                      192, 224, 256, 320, 384, 448, 512, 576, 640};

} // namespace

// Builds the type afresh on each call, from the parsed fields alone. H.264 has two types and the
// other supported kinds one, at index 0. A false ends the enumeration in SetMediaType, so an
// 'avcC' record that fails at index 0 also keeps index 1 from being tried.
bool CMP4SampleFormat::GetMediaType(int index, CMediaType *mt) const
{
    *mt = CMediaType();
    const std::vector<uint8_t> empty;
    // A missing configuration acts as an empty one, so the size checks below cover both cases.
    const std::vector<uint8_t> &config = configuration ? *configuration : empty;
    switch (kind) {
    case MP4_KIND_H264: {
        if (index == 0) {
            MPEG2VIDEOINFO v;
            if (config.size() < 6 || !AvcParameterSets(config, &v.sequenceHeader))
                return false;
            v.hdr.AvgTimePerFrame = averageSampleDuration;
            v.hdr.bmiHeader.biWidth = width;
            v.hdr.bmiHeader.biHeight = height;
            v.hdr.bmiHeader.biPlanes = 1;
            v.hdr.bmiHeader.biBitCount = 24;
            v.hdr.bmiHeader.biCompression = MakeFourCC('a', 'v', 'c', '1');
            v.hdr.bmiHeader.biXPelsPerMeter = 1;
            v.hdr.bmiHeader.biYPelsPerMeter = 1;
            v.dwProfile = config[1];
            v.dwLevel = config[3];
            // The low two bits hold the size of the NAL length prefix minus one: 0xFF gives 3 + 1
            // = 4 bytes. A decoder needs this to split samples that are delivered as stored.
            v.dwFlags = (config[4] & 3) + 1;
            mt->majortype = MEDIATYPE_Video;
            mt->subtype = MEDIASUBTYPE_AVC1;
            mt->bFixedSizeSamples = FALSE;
            mt->bTemporalCompression = FALSE;
            mt->lSampleSize = 1;
            // The block is exactly the fixed part and the sets, as the record holds them.
            std::vector<uint8_t> block(kMpeg2VideoInfoFixedSize + v.sequenceHeader.size() + 4, 0);
            WriteMpeg2VideoInfo(v, block.data());
            // Drops the four spare bytes the buffer had while being written, so that the format
            // length ends with the last parameter set.
            block.resize(kMpeg2VideoInfoFixedSize + v.sequenceHeader.size());
            mt->formattype = FORMAT_MPEG2Video;
            mt->SetFormat(block.data(), ULONG(block.size()));
            return true;
        }
        if (index == 1) {
            // The second form describes a byte stream and carries no parameter sets in the format.
            // SetMediaType pairs it with H264ByteStreamHandler, which is given the configuration
            // instead.
            VIDEOINFOHEADER2 v;
            v.rcSource = v.rcTarget = RECT{0, 0, width, height};
            v.AvgTimePerFrame = averageSampleDuration;
            v.dwPictAspectRatioX = DWORD(width);
            v.dwPictAspectRatioY = DWORD(height);
            v.bmiHeader = BITMAPINFOHEADER{};
            v.bmiHeader.biSize = 0;
            v.bmiHeader.biPlanes = 0;
            v.bmiHeader.biWidth = width;
            v.bmiHeader.biHeight = height;
            v.bmiHeader.biCompression = MakeFourCC('H', '2', '6', '4');
            mt->majortype = MEDIATYPE_Video;
            mt->subtype = MEDIASUBTYPE_H264;
            SetVideoInfo2Format(*mt, v);
            return true;
        }
        return false;
    }
    case MP4_KIND_MPEG4:
    case MP4_KIND_H263: {
        if (index != 0)
            return false;
        VIDEOINFOHEADER v;
        v.AvgTimePerFrame = averageSampleDuration;
        v.bmiHeader.biWidth = width;
        v.bmiHeader.biHeight = height;
        v.bmiHeader.biPlanes = 1;
        v.bmiHeader.biBitCount = 24;
        v.bmiHeader.biCompression = MakeFourCC('M', 'P', '4', 'V');
        v.bmiHeader.biSizeImage = ImageSize(width, height, 24);
        std::vector<uint8_t> block(kVideoInfoHeaderSize, 0);
        WriteVideoInfoHeader(v, block.data());
        // The decoder configuration follows directly after the fixed header and counts in the
        // format length, which is how a decoder finds it.
        block.insert(block.end(), config.begin(), config.end());
        mt->majortype = MEDIATYPE_Video;
        mt->subtype = MEDIASUBTYPE_MP4V;
        mt->formattype = FORMAT_VideoInfo;
        mt->SetFormat(block.data(), ULONG(block.size()));
        return true;
    }
    case MP4_KIND_DV25: {
        if (index != 0)
            return false;
        DVINFO d;
        d.dwDVAAuxSrc = dvInfo[0];
        d.dwDVAAuxCtl = dvInfo[1];
        d.dwDVAAuxSrc1 = dvInfo[2];
        d.dwDVAAuxCtl1 = dvInfo[3];
        d.dwDVVAuxSrc = dvInfo[4];
        d.dwDVVAuxCtl = dvInfo[5];
        d.dwDVReserved[0] = dvInfo[6];
        d.dwDVReserved[1] = dvInfo[7];
        mt->majortype = MEDIATYPE_Interleaved;
        mt->subtype = MEDIASUBTYPE_dvsd;
        SetDvInfoFormat(*mt, d);
        return true;
    }
    case MP4_KIND_RAW_VIDEO: {
        if (index != 0)
            return false;
        // The comparison uses MakeFourCC because ParseSampleEntry stored the code of a raw video
        // entry in that order. Run-length video is marked by compression 0, the value for RGB,
        // while its subtype still comes from the code.
        bool rle = fourcc == MakeFourCC('r', 'l', 'e', ' ');
        VIDEOINFOHEADER v;
        v.AvgTimePerFrame = averageSampleDuration;
        v.bmiHeader.biPlanes = 1;
        v.bmiHeader.biBitCount = WORD(depth);
        v.bmiHeader.biWidth = width;
        v.bmiHeader.biHeight = height;
        v.bmiHeader.biSizeImage = ImageSize(width, height, depth);
        v.bmiHeader.biCompression = rle ? 0 : fourcc;
        mt->majortype = MEDIATYPE_Video;
        mt->subtype = FourCCGuid(fourcc);
        SetVideoInfoFormat(*mt, v);
        // A 320 by 240 picture at 16 bits has rows of 640 bytes, so the sample size is 153600.
        mt->lSampleSize = v.bmiHeader.biSizeImage;
        return true;
    }
    case MP4_KIND_MPEG2: {
        if (index != 0)
            return false;
        MPEG2VIDEOINFO v;
        v.hdr.AvgTimePerFrame = averageSampleDuration;
        v.hdr.bmiHeader.biPlanes = 0;
        v.hdr.bmiHeader.biBitCount = 24;
        v.hdr.bmiHeader.biWidth = width;
        v.hdr.bmiHeader.biHeight = height;
        v.hdr.bmiHeader.biSizeImage = ImageSize(width, height, 24);
        v.hdr.bmiHeader.biCompression = MakeFourCC('m', 'p', 'g', '2');
        // ParseSampleEntry leaves this kind without a configuration, so the sequence header is
        // empty for a format it has filled.
        v.sequenceHeader = config;
        mt->majortype = MEDIATYPE_Video;
        mt->subtype = MEDIASUBTYPE_MPEG2_VIDEO;
        SetMpeg2VideoFormat(*mt, v);
        return true;
    }
    case MP4_KIND_AAC: {
        // Without an AudioSpecificConfig there is nothing a decoder could be told.
        if (index != 0 || !hasAudioSpecificConfig || config.size() < 2)
            return false;
        WAVEFORMATEX w;
        w.wFormatTag = WAVE_FORMAT_RAW_AAC1;
        // The channel configuration is the four bits after the sampling index: in 12 10 the second
        // byte gives 0x10 >> 3 = 2. Mono is announced as two channels, and other values pass
        // unchanged.
        int channels = (config[1] >> 3) & 0x0F;
        w.nChannels = WORD(channels == 1 ? 2 : channels);
        w.nSamplesPerSec = DWORD(AacOutputRate(config.data(), int32_t(config.size())));
        // A nonzero maximum shows that the 'esds' supplied bit rates, and its average is then
        // converted to bytes: 128000 becomes 16000. Otherwise the byte rate held in the format is
        // used.
        w.nAvgBytesPerSec = maximumBitRate != 0 ? averageBitRate / 8 : averageByteRate;
        w.nBlockAlign = 1;
        w.wBitsPerSample = 16;
        mt->majortype = MEDIATYPE_Audio;
        mt->subtype = MEDIASUBTYPE_RAW_AAC1;
        SetWaveFormat(*mt, w, config);
        return true;
    }
    case MP4_KIND_AC3: {
        // The 'dac3' payload is three bytes of packed bit fields. For 10 3D E0 the code below gets
        // 48000 Hz, coding mode 7 with the low-frequency channel, so 5 + 1 = 6 channels, and rate
        // code 15, which is 448 kbit/s or 56000 bytes per second.
        if (index != 0 || config.size() < 3)
            return false;
        WAVEFORMATEX w;
        w.wFormatTag = WAVE_FORMAT_DOLBY_AC3;
        static constexpr DWORD kRates[4] = {48000, 44100, 32000, 32000};
        // Two bits select the rate, so four table entries cover each possible index.
        w.nSamplesPerSec = kRates[config[0] >> 6];
        static constexpr WORD kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
        w.nChannels = WORD(kChannels[(config[1] >> 3) & 7] + ((config[1] & 4) ? 1 : 0));
        int code = ((config[1] & 3) << 3) | (config[2] >> 5);
        // The five-bit code can reach 31 but the table ends at 18; a higher code gives a byte rate
        // of 0 instead of reading past it.
        w.nAvgBytesPerSec = code < 19 ? DWORD(kAc3BitRates[code] * 1000 / 8) : 0;
        w.nBlockAlign = 1;
        w.wBitsPerSample = 0;
        mt->majortype = MEDIATYPE_Audio;
        mt->subtype = MEDIASUBTYPE_DOLBY_AC3;
        mt->bFixedSizeSamples = TRUE;
        mt->bTemporalCompression = FALSE;
        mt->lSampleSize = 1;
        SetWaveFormat(*mt, w);
        return true;
    }
    case MP4_KIND_PCM:
    case MP4_KIND_MP3: {
        if (index != 0 || config.size() < 18)
            return false;
        // Bytes 16 and 17 count the extra bytes after the 18 fixed ones. The configuration must
        // hold them all, and anything beyond them is left out of the block.
        size_t extra = size_t(config[16] | (config[17] << 8));
        if (config.size() < 18 + extra)
            return false;
        std::vector<uint8_t> block(config.begin(), config.begin() + long(18 + extra));
        if (kind == MP4_KIND_PCM) {
            int bits = config[14] | (config[15] << 8);
            // Only what WAVE PCM can say: little-endian signed above 8 bits, unsigned 8-bit; 16-bit
            // big-endian is swapped by its handler. 24- and 32-bit big-endian and signed 8-bit are not offered.
            bool wave = (fourcc == BoxType("sowt") && bits > 8) || (fourcc == BoxType("raw ") && bits == 8) ||
                        (fourcc == BoxType("twos") && bits == 16);
            if (!wave)
                return false;
            // The subtype is derived from the format tag, so tag 1 yields the standard PCM
            // subtype.
            mt->subtype = FourCCGuid(DWORD(block[0] | (block[1] << 8)));
        } else {
            // The wave format was built with the PCM tag, so the tag is replaced here. block is a
            // copy, and the shared configuration stays as it was.
            block[0] = uint8_t(WAVE_FORMAT_MPEGLAYER3);
            block[1] = 0;
            mt->subtype = MEDIASUBTYPE_MPEG2_AUDIO;
        }
        mt->majortype = MEDIATYPE_Audio;
        mt->formattype = FORMAT_WaveFormatEx;
        mt->SetFormat(block.data(), ULONG(block.size()));
        return true;
    }
    default:
        return false;
    }
}

// Accepts a type only if it equals one that GetMediaType offers now, then creates the handler that
// turns stored samples into that form. Pointers from GetHandler end with the old handler, which is
// released unless the same type is set again.
bool CMP4SampleFormat::SetMediaType(const CMediaType &type)
{
    // The handler is tested too, because a refused type is also stored in m_currentType: equality
    // alone does not mean the type was accepted.
    if (m_handler && type == m_currentType)
        return true;
    // Happens before the search, so after a false return there is no handler.
    m_handler.reset();
    m_currentType = type;
    CMediaType offered;
    for (int i = 0; GetMediaType(i, &offered); ++i) {
        if (!(offered == type))
            continue;
        switch (kind) {
        case MP4_KIND_AAC:
            m_handler = std::make_unique<CoreAACHandler>();
            break;
        case MP4_KIND_AC3:
            m_handler = std::make_unique<AC3Handler>();
            break;
        case MP4_KIND_MPEG4:
            m_handler = i == 0 ? std::unique_ptr<FormatHandler>(std::make_unique<DivxHandler>(configuration))
                               : std::make_unique<NoChangeHandler>();
            break;
        case MP4_KIND_H264:
            // The AVC1 type announces length-prefixed samples as the file stores them, so they
            // pass unchanged. The other H.264 type needs them rewritten as a byte stream.
            if (type.formattype != FORMAT_MPEG2Video)
                m_handler = std::make_unique<H264ByteStreamHandler>(configuration);
            else
                m_handler = std::make_unique<NoChangeHandler>();
            break;
        case MP4_KIND_DV25:
            m_handler = std::make_unique<DV25Handler>();
            break;
        case MP4_KIND_PCM:
            // PCM keeps fourcc in box order, hence BoxType here. Only big-endian samples need
            // swapping, since the wave format offered for them describes little-endian data.
            if (fourcc == BoxType("twos"))
                m_handler = std::make_unique<BigEndianAudioHandler>();
            else
                m_handler = std::make_unique<NoChangeHandler>();
            break;
        default:
            m_handler = std::make_unique<NoChangeHandler>();
            break;
        }
        return true;
    }
    return false;
}
