/*
 * Translates between media types, which are GUIDs plus a raw format block, and the descriptions
 * the codecs work with: decoder setup, picture layout, video description and PCM format. The
 * reading functions return false for a type they cannot use and then leave their output parameter
 * as it was; the Make functions go the other way and work out sizes and rates from a description.
 * Uncompressed video rests on one table in both directions, so subtype, pixel format, bit count
 * and FourCC stay in step.
 */
#include "platform/codecs/CodecMediaTypes.h"

#include <algorithm>
#include <span>

namespace vokt::codecs
{

namespace
{

// A view into mt's own format block, so it must not outlive mt or a change of its format.
std::span<const uint8_t> FormatBytes(const CMediaType &mt)
{
    return {mt.pbFormat, mt.cbFormat};
}

bool IsOneOf(const GUID &g, std::initializer_list<GUID> list)
{
    return std::find(list.begin(), list.end(), g) != list.end();
}

// One uncompressed subtype. bitCount is the average over the whole picture, so 4:2:0 formats have
// 12 although their luma rows take one byte a pixel. swapUV marks YV12, which stores V before U
// where YUV420P has U first.
struct UncompressedRow {
    GUID subtype;
    AVPixelFormat readFormat, writeFormat;
    WORD bitCount;
    DWORD compression;
    bool rgb, swapUV;
};

// Uncompressed video subtypes and their FFmpeg pixel formats. RGB32 has no defined alpha: it is read
// ignoring the fourth byte and written with it opaque.
const UncompressedRow kUncompressed[] = {
    {MEDIASUBTYPE_RGB24, AV_PIX_FMT_BGR24, AV_PIX_FMT_BGR24, 24, BI_RGB, true, false},
    {MEDIASUBTYPE_RGB32, AV_PIX_FMT_BGR0, AV_PIX_FMT_BGRA, 32, BI_RGB, true, false},
    {MEDIASUBTYPE_ARGB32, AV_PIX_FMT_BGRA, AV_PIX_FMT_BGRA, 32, BI_RGB, true, false},
    {MEDIASUBTYPE_YUY2, AV_PIX_FMT_YUYV422, AV_PIX_FMT_YUYV422, 16, MakeFourCC('Y', 'U', 'Y', '2'), false, false},
    {MEDIASUBTYPE_UYVY, AV_PIX_FMT_UYVY422, AV_PIX_FMT_UYVY422, 16, MakeFourCC('U', 'Y', 'V', 'Y'), false, false},
    {MEDIASUBTYPE_NV12, AV_PIX_FMT_NV12, AV_PIX_FMT_NV12, 12, MakeFourCC('N', 'V', '1', '2'), false, false},
    {MEDIASUBTYPE_YV12, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, 12, MakeFourCC('Y', 'V', '1', '2'), false, true},
    {MEDIASUBTYPE_I420, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, 12, MakeFourCC('I', '4', '2', '0'), false, false},
    {MEDIASUBTYPE_IYUV, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, 12, MakeFourCC('I', 'Y', 'U', 'V'), false, false},
};

const UncompressedRow *FindUncompressed(const GUID &subtype)
{
    // The result points into the constant table, so callers may hold on to it; null means that the
    // subtype is not an uncompressed one known here.
    for (const auto &r : kUncompressed)
        if (r.subtype == subtype)
            return &r;
    return nullptr;
}

// Subtypes of DV video.
bool IsDvSubtype(const GUID &s)
{
    // FourCC GUIDs differ by letter case, so both spellings of dvsd have to be listed.
    return IsOneOf(s,
                   {MEDIASUBTYPE_dvsd, MEDIASUBTYPE_dvhd, MEDIASUBTYPE_dvsl, FourCCGuid(MakeFourCC('d', 'v', '2', '5')),
                    FourCCGuid(MakeFourCC('D', 'V', 'S', 'D')), FourCCGuid(MakeFourCC('d', 'v', '5', '0'))});
}

bool IsMpeg4Subtype(const GUID &s)
{
    return IsOneOf(s, {MEDIASUBTYPE_MP4V, MEDIASUBTYPE_mp4v, MEDIASUBTYPE_DIVX, MEDIASUBTYPE_XVID,
                       FourCCGuid(MakeFourCC('d', 'i', 'v', 'x')), FourCCGuid(MakeFourCC('x', 'v', 'i', 'd')),
                       FourCCGuid(MakeFourCC('D', 'X', '5', '0')), FourCCGuid(MakeFourCC('F', 'M', 'P', '4')),
                       FourCCGuid(MakeFourCC('f', 'm', 'p', '4'))});
}

// Sequence-header bytes a video type carries: MPEG2Video's dwSequenceHeader, or what follows a
// VideoInfo/VideoInfo2 header.
std::vector<uint8_t> VideoExtradata(const CMediaType &mt, MPEG2VIDEOINFO *mpeg2 = nullptr)
{
    auto b = FormatBytes(mt);
    if (mt.formattype == FORMAT_MPEG2Video) {
        MPEG2VIDEOINFO v;
        if (ReadMpeg2VideoInfo(b, v)) {
            if (mpeg2)
                *mpeg2 = v;
            return v.sequenceHeader;
        }
        return {};
    }
    // For other format types head is the whole block, so nothing counts as extradata. The
    // comparison below also keeps a block shorter than its header from giving a range that starts
    // past the end.
    size_t head = mt.formattype == FORMAT_VideoInfo    ? kVideoInfoHeaderSize
                  : mt.formattype == FORMAT_VideoInfo2 ? kVideoInfoHeader2Size
                                                       : b.size();
    if (b.size() > head)
        return {b.begin() + head, b.end()};
    return {};
}

} // namespace

bool VideoDescFromMediaType(const CMediaType &mt, VideoDesc *out)
{
    auto b = FormatBytes(mt);
    VideoDesc d;
    RECT target;
    BITMAPINFOHEADER bmi;
    if (mt.formattype == FORMAT_VideoInfo) {
        VIDEOINFOHEADER v;
        if (!ReadVideoInfoHeader(b, v))
            return false;
        bmi = v.bmiHeader;
        // A target without width gives way to the source rectangle.
        target = v.rcTarget.right > v.rcTarget.left ? v.rcTarget : v.rcSource;
        d.avgTimePerFrame = v.AvgTimePerFrame;
        d.bitRate = v.dwBitRate;
    } else if (mt.formattype == FORMAT_VideoInfo2 || mt.formattype == FORMAT_MPEG2Video) {
        // An MPEG2VIDEOINFO begins with a VIDEOINFOHEADER2, so one reader serves both format
        // types.
        VIDEOINFOHEADER2 v;
        if (!ReadVideoInfoHeader2(b, v))
            return false;
        bmi = v.bmiHeader;
        target = v.rcTarget.right > v.rcTarget.left ? v.rcTarget : v.rcSource;
        d.avgTimePerFrame = v.AvgTimePerFrame;
        d.aspectX = int(v.dwPictAspectRatioX);
        d.aspectY = int(v.dwPictAspectRatioY);
        d.interlaced = (v.dwInterlaceFlags & AMINTERLACE_IsInterlaced) != 0;
        d.bitRate = v.dwBitRate;
    } else {
        return false;
    }
    d.width = bmi.biWidth;
    // A negative height marks a top-down bitmap. Only the size counts here;
    // PictureLayoutFromMediaType reads the direction from the sign.
    d.height = bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight;
    // The visible picture, when the target says it is smaller than the buffer.
    int tw = target.right - target.left, th = target.bottom - target.top;
    // A 1920x1088 buffer with a 1920x1080 target gives 1920x1080. An empty target, or one larger
    // than the buffer in either direction, leaves the buffer's size in place.
    if (tw > 0 && th > 0 && tw <= d.width && th <= d.height) {
        d.width = tw;
        d.height = th;
    }
    // With 16384 as the limit each way, a picture at 32 bits a pixel has at most 2^30 bytes, which
    // still fits an int.
    if (d.width <= 0 || d.height <= 0 || d.width > 16384 || d.height > 16384)
        return false;
    *out = d;
    return true;
}

std::vector<uint8_t> AvcConfigFromParameterSets(const uint8_t *p, size_t n, int nalLengthSize)
{
    // The sequence header holds parameter sets, each behind a 2-byte big-endian length.
    std::vector<std::vector<uint8_t>> sps, pps;
    size_t pos = 0;
    // Each round needs both length bytes. A zero length or one that runs past n ends the walk, and
    // the sets found up to there are kept.
    while (pos + 2 <= n) {
        size_t len = (size_t(p[pos]) << 8) | p[pos + 1];
        pos += 2;
        if (len == 0 || pos + len > n)
            break;
        std::vector<uint8_t> nal(p + pos, p + pos + len);
        pos += len;
        // The low five bits of the first byte are the NAL unit type, 7 for a sequence and 8 for a
        // picture parameter set: 0x67 & 0x1F is 7. Other units are left out of the record.
        int type = nal[0] & 0x1F;
        if (type == 7)
            sps.push_back(std::move(nal));
        else if (type == 8)
            pps.push_back(std::move(nal));
    }
    // The record copies profile, compatibility and level from bytes 1 to 3 of the first sequence
    // set, and it counts sequence sets in five bits and picture sets in eight; hence the limits 4,
    // 31 and 255. An empty result means that no record could be made.
    if (sps.empty() || sps[0].size() < 4 || sps.size() > 31 || pps.size() > 255)
        return {};
    int lengthSize = nalLengthSize >= 1 && nalLengthSize <= 4 ? nalLengthSize : 4;
    // The length size is stored less one in the low two bits, below reserved bits set to one: size
    // 4 gives 0xFC | 3 = 0xFF. The next byte holds the count the same way, so one sequence set
    // gives 0xE1.
    std::vector<uint8_t> c = {
        1, sps[0][1], sps[0][2], sps[0][3], uint8_t(0xFC | (lengthSize - 1)), uint8_t(0xE0 | sps.size())};
    for (const auto &s : sps) {
        c.push_back(uint8_t(s.size() >> 8));
        c.push_back(uint8_t(s.size()));
        c.insert(c.end(), s.begin(), s.end());
    }
    // Picture sets may be missing; the count is then 0 and the record ends with it.
    c.push_back(uint8_t(pps.size()));
    for (const auto &s : pps) {
        c.push_back(uint8_t(s.size() >> 8));
        c.push_back(uint8_t(s.size()));
        c.insert(c.end(), s.begin(), s.end());
    }
    return c;
}

bool DecoderSetupFromMediaType(const CMediaType &mt, DecoderSetup *out)
{
    DecoderSetup s;
    const GUID &st = mt.subtype;
    if (mt.majortype == MEDIATYPE_Video) {
        VideoDesc d;
        if (!VideoDescFromMediaType(mt, &d))
            return false;
        s.width = d.width;
        s.height = d.height;
        // The frame time is in units of 100 ns, so the rate is 10000000 over it: 400000 gives 25
        // frames a second. The clamp keeps the narrowing to int from overflowing, and without a
        // frame time the setup's default rate stays.
        if (d.avgTimePerFrame > 0)
            s.frameRate = AVRational{10000000, int(std::min<REFERENCE_TIME>(d.avgTimePerFrame, INT32_MAX))};
        MPEG2VIDEOINFO m2;
        if (IsDvSubtype(st)) {
            s.codec = AV_CODEC_ID_DVVIDEO;
        } else if (st == MEDIASUBTYPE_MPEG2_VIDEO) {
            s.codec = AV_CODEC_ID_MPEG2VIDEO;
            s.extradata = VideoExtradata(mt);
            s.useParser = true;
        } else if (IsOneOf(st, {MEDIASUBTYPE_H264, MEDIASUBTYPE_h264})) {
            s.codec = AV_CODEC_ID_H264;
            s.extradata = VideoExtradata(mt); // parameter sets with start codes
            s.useParser = true;
        } else if (IsOneOf(st, {MEDIASUBTYPE_AVC1, MEDIASUBTYPE_avc1})) {
            // AVC1 samples hold units behind length prefixes instead of start codes, so the
            // decoder needs an avcC record to learn the prefix size. No parser is asked for, and a
            // type that yields no record is refused.
            s.codec = AV_CODEC_ID_H264;
            std::vector<uint8_t> sets = VideoExtradata(mt, &m2);
            if (mt.formattype == FORMAT_MPEG2Video) {
                // For AVC1 the dwFlags field carries the size of the length prefix. If the block
                // could not be read, sets is empty and so is the record.
                s.extradata = AvcConfigFromParameterSets(sets.data(), sets.size(), int(m2.dwFlags));
            } else if (!sets.empty() && sets[0] == 1) {
                s.extradata = sets; // already an avcC record
            }
            if (s.extradata.empty())
                return false;
        } else if (IsMpeg4Subtype(st)) {
            s.codec = AV_CODEC_ID_MPEG4;
            s.extradata = VideoExtradata(mt);
            // Data1 of a FourCC subtype is the FourCC itself, which tells the decoder which MPEG-4
            // variant wrote the stream.
            s.codecTag = st.Data1;
        } else {
            return false;
        }
        *out = std::move(s);
        return true;
    }
    if (mt.majortype != MEDIATYPE_Audio)
        return false;
    WAVEFORMATEX w;
    // Audio without a readable WAVEFORMATEX is not refused: the fields keep their defaults, and
    // AC-3, MPEG audio and ADTS frames state rate and channels in their own headers.
    bool haveWfx = mt.formattype == FORMAT_WaveFormatEx && ReadWaveFormatEx(FormatBytes(mt), w);
    if (haveWfx) {
        s.sampleRate = int(w.nSamplesPerSec);
        s.channels = w.nChannels;
        s.blockAlign = w.nBlockAlign;
        s.bitsPerSample = w.wBitsPerSample;
        s.bitRate = int64_t(w.nAvgBytesPerSec) * 8;
    }
    if (IsOneOf(st, {MEDIASUBTYPE_DOLBY_AC3, MEDIASUBTYPE_WAVE_DOLBY_AC3})) {
        s.codec = AV_CODEC_ID_AC3;
        s.useParser = true;
    } else if (IsOneOf(st, {MEDIASUBTYPE_MPEG1Payload, MEDIASUBTYPE_MPEG1Packet, MEDIASUBTYPE_MPEG1AudioPayload,
                            MEDIASUBTYPE_MPEG2_AUDIO})) {
        // Layer 2 is assumed unless a readable MPEG1WAVEFORMAT names layer 1 or 3.
        s.codec = AV_CODEC_ID_MP2;
        MPEG1WAVEFORMAT m;
        if (haveWfx && ReadMpeg1WaveFormat(FormatBytes(mt), m)) {
            if (m.fwHeadLayer == ACM_MPEG_LAYER1)
                s.codec = AV_CODEC_ID_MP1;
            if (m.fwHeadLayer == ACM_MPEG_LAYER3)
                s.codec = AV_CODEC_ID_MP3;
        }
        s.useParser = true;
    } else if (st == MEDIASUBTYPE_MP3) {
        s.codec = AV_CODEC_ID_MP3;
        s.useParser = true;
    } else if (st == MEDIASUBTYPE_RAW_AAC1) {
        s.codec = AV_CODEC_ID_AAC;
        auto b = FormatBytes(mt);
        // Raw AAC frames have no header of their own, so the decoder configuration travels in the
        // cbSize bytes behind the WAVEFORMATEX. It is taken only when the block really holds that
        // many.
        if (haveWfx && w.cbSize > 0 && b.size() >= kWaveFormatExSize + w.cbSize)
            s.extradata.assign(b.begin() + kWaveFormatExSize, b.begin() + kWaveFormatExSize + w.cbSize);
    } else if (st == MEDIASUBTYPE_MPEG_ADTS_AAC) {
        s.codec = AV_CODEC_ID_AAC;
        s.useParser = true;
    } else {
        return false;
    }
    *out = std::move(s);
    return true;
}

AVPixelFormat PixelFormatOfSubtype(const GUID &subtype, bool forWriting)
{
    const UncompressedRow *r = FindUncompressed(subtype);
    if (!r)
        return AV_PIX_FMT_NONE;
    return forWriting ? r->writeFormat : r->readFormat;
}

bool BitmapFieldsOfSubtype(const GUID &subtype, WORD *bitCount, DWORD *compression)
{
    const UncompressedRow *r = FindUncompressed(subtype);
    if (!r)
        return false;
    *bitCount = r->bitCount;
    *compression = r->compression;
    return true;
}

bool PictureLayoutFromMediaType(const CMediaType &mt, PictureLayout *out, bool forWriting)
{
    const UncompressedRow *r = FindUncompressed(mt.subtype);
    if (!r || mt.majortype != MEDIATYPE_Video)
        return false;
    BITMAPINFOHEADER bmi;
    if (!GetBitmapInfoHeader(mt, bmi))
        return false;
    VideoDesc d;
    if (!VideoDescFromMediaType(mt, &d))
        return false;
    // Rows are as long as biWidth, not as the visible picture: a biWidth of 736 with a target 720
    // wide gives width 720 and, for YUY2, a stride of 1472.
    int bufferWidth = bmi.biWidth;
    if (bufferWidth <= 0 || bufferWidth > 16384)
        return false;
    PictureLayout l;
    l.format = forWriting ? r->writeFormat : r->readFormat;
    l.width = std::min(d.width, bufferWidth);
    l.height = d.height;
    // Only RGB follows the sign of biHeight, where positive means that the bottom row comes first.
    l.bottomUp = r->rgb && bmi.biHeight > 0;
    l.swapUV = r->swapUV;
    // RGB rows are padded to four bytes: 101 pixels at 24 bits give (2424 + 31) / 32 = 76 words,
    // or 304 bytes. YUV rows are not padded, and for the 12-bit formats this is the stride of the
    // luma plane.
    l.stride = r->rgb ? ((bufferWidth * r->bitCount + 31) / 32) * 4 : bufferWidth * (r->bitCount == 16 ? 2 : 1);
    *out = l;
    return true;
}

CMediaType MakeVideoType(const GUID &subtype, const VideoDesc &desc, bool videoInfo2)
{
    CMediaType mt(MEDIATYPE_Video);
    mt.subtype = subtype;
    WORD bits = 0;
    DWORD compression = 0;
    BitmapFieldsOfSubtype(subtype, &bits, &compression);
    const UncompressedRow *r = FindUncompressed(subtype);
    BITMAPINFOHEADER bmi;
    bmi.biWidth = desc.width;
    bmi.biHeight = desc.height; // RGB bottom-up; YUV is top-down whatever the sign
    bmi.biBitCount = bits;
    bmi.biCompression = compression;
    PictureLayout l{PixelFormatOfSubtype(subtype, true), desc.width, desc.height};
    if (r && r->rgb)
        l.stride = ((desc.width * bits + 31) / 32) * 4;
    bmi.biSizeImage = DWORD(PictureSize(l));
    mt.SetSampleSize(bmi.biSizeImage);
    mt.bTemporalCompression = FALSE;
    RECT full{0, 0, desc.width, desc.height};
    // Picture size times frame rate, with 25 assumed when the frame time is unknown: 8294400 bytes
    // at 25 frames are 1658880000 bits a second. The cap keeps larger pictures inside a DWORD,
    // which ends near 4.29e9.
    DWORD bitRate = DWORD(std::min<double>(4.0e9, double(bmi.biSizeImage) * 8.0 *
                                                      (desc.avgTimePerFrame > 0 ? 1e7 / desc.avgTimePerFrame : 25.0)));
    if (videoInfo2) {
        VIDEOINFOHEADER2 v;
        v.rcSource = full;
        v.rcTarget = full;
        v.dwBitRate = bitRate;
        v.AvgTimePerFrame = desc.avgTimePerFrame;
        v.dwInterlaceFlags = desc.interlaced ? AMINTERLACE_IsInterlaced : 0;
        // Without an aspect ratio the picture's own size stands in, which means square pixels:
        // 1280x720 gives 1280:720.
        v.dwPictAspectRatioX = DWORD(desc.aspectX > 0 ? desc.aspectX : desc.width);
        v.dwPictAspectRatioY = DWORD(desc.aspectY > 0 ? desc.aspectY : desc.height);
        v.bmiHeader = bmi;
        SetVideoInfo2Format(mt, v);
    } else {
        VIDEOINFOHEADER v;
        v.rcSource = full;
        v.rcTarget = full;
        v.dwBitRate = bitRate;
        v.AvgTimePerFrame = desc.avgTimePerFrame;
        v.bmiHeader = bmi;
        SetVideoInfoFormat(mt, v);
    }
    return mt;
}

std::vector<CMediaType> DecoderOutputTypes(const VideoDesc &desc)
{
    // Planar and packed YUV first (what decoders hand to colour converters), then RGB for drawing.
    static const GUID order[] = {MEDIASUBTYPE_NV12, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_UYVY, MEDIASUBTYPE_RGB32,
                                 MEDIASUBTYPE_RGB24};
    std::vector<CMediaType> out;
    // The order is offered in full with VIDEOINFOHEADER2 and then again with VIDEOINFOHEADER, for
    // peers that take only the older header. That makes ten types, with NV12 at positions 0 and 5.
    for (bool vi2 : {true, false})
        for (const GUID &s : order)
            out.push_back(MakeVideoType(s, desc, vi2));
    return out;
}

CMediaType MakePcmType(int sampleRate, int channels, int bits)
{
    CMediaType mt(MEDIATYPE_Audio);
    mt.subtype = MEDIASUBTYPE_PCM;
    WAVEFORMATEX w;
    w.nChannels = WORD(channels);
    w.nSamplesPerSec = DWORD(sampleRate);
    w.wBitsPerSample = WORD(bits);
    // Bytes for one sample of each channel: 6 channels at 16 bits give 12, and at 48000 Hz that
    // makes 576000 bytes a second.
    w.nBlockAlign = WORD(channels * bits / 8);
    w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
    // A plain PCM header cannot say which speaker a channel belongs to, so more than two channels
    // need the extensible form with its mask. Its cbSize of 22 counts the bytes behind the
    // WAVEFORMATEX.
    if (channels > 2) {
        w.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        w.cbSize = 22;
        WAVEFORMATEXTENSIBLE x;
        x.Format = w;
        x.wValidBitsPerSample = WORD(bits);
        AVChannelLayout l = DefaultLayout(channels);
        // The mask member of the union is valid only in native order; otherwise 0 leaves the
        // speakers unassigned.
        x.dwChannelMask = l.order == AV_CHANNEL_ORDER_NATIVE ? DWORD(l.u.mask) : 0;
        av_channel_layout_uninit(&l);
        x.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        uint8_t buf[kWaveFormatExtensibleSize];
        WriteWaveFormatExtensible(x, buf);
        mt.formattype = FORMAT_WaveFormatEx;
        mt.SetFormat(buf, kWaveFormatExtensibleSize);
    } else {
        w.wFormatTag = WAVE_FORMAT_PCM;
        SetWaveFormat(mt, w);
    }
    mt.SetSampleSize(w.nBlockAlign);
    return mt;
}

bool AudioFormatFromMediaType(const CMediaType &mt, AudioFormat *out)
{
    if (mt.majortype != MEDIATYPE_Audio || mt.formattype != FORMAT_WaveFormatEx)
        return false;
    WAVEFORMATEX w;
    if (!ReadWaveFormatEx(FormatBytes(mt), w))
        return false;
    if (w.nChannels == 0 || w.nChannels > 8 || w.nSamplesPerSec == 0 || w.nSamplesPerSec > 384000)
        return false;
    AudioFormat f;
    f.sampleRate = int(w.nSamplesPerSec);
    f.channels = w.nChannels;
    // The subtype tells float from integer unless the block is extensible, where SubFormat decides
    // instead. It matters only at 32 bits, since 8 and 16 are taken as integer.
    bool isFloat = mt.subtype == MEDIASUBTYPE_IEEE_FLOAT;
    if (w.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        WAVEFORMATEXTENSIBLE x;
        if (!ReadWaveFormatExtensible(FormatBytes(mt), x))
            return false;
        isFloat = x.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    }
    if (mt.subtype != MEDIASUBTYPE_PCM && mt.subtype != MEDIASUBTYPE_IEEE_FLOAT)
        return false;
    switch (w.wBitsPerSample) {
    case 8:
        f.format = AV_SAMPLE_FMT_U8;
        break;
    case 16:
        f.format = AV_SAMPLE_FMT_S16;
        break;
    case 32:
        f.format = isFloat ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S32;
        break;
    default:
        return false;
    }
    // Samples must be packed without gaps, because the converter steps by BytesPerFrame: 16-bit
    // stereo has to state 4 here.
    if (w.nBlockAlign != f.BytesPerFrame())
        return false;
    *out = f;
    return true;
}

} // namespace vokt::codecs
