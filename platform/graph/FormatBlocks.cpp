/*
 * Converts format blocks between raw bytes and structs, field by field at explicit byte offsets
 * through the GetLE and PutLE helpers, so the byte layout does not depend on how a struct is
 * padded in memory. Each public reader checks the block's length first, returns false and leaves
 * the output alone when it is too short, and ignores bytes beyond what it needs. The writers take
 * a bare pointer and check nothing, so the destination must already have room for the whole block.
 * The Set functions combine the steps for a media type: they set formattype, allocate the format
 * buffer and hand it to the matching writer. The last functions read single facts out of a media
 * type's block or compute an image size.
 */
#include "platform/graph/FormatBlocks.h"

#include "platform/graph/MediaType.h"

namespace {

// Reads 16 bytes without a length check, as do the other helpers here; the public readers check
// first. The cast to LONG restores the sign, so stored 0xFFFFFFFF becomes -1.
void ReadRect(const uint8_t* p, RECT& r)
{
    r.left = LONG(GetLE32(p));
    r.top = LONG(GetLE32(p + 4));
    r.right = LONG(GetLE32(p + 8));
    r.bottom = LONG(GetLE32(p + 12));
}

void WriteRect(const RECT& r, uint8_t* p)
{
    PutLE32(p, uint32_t(r.left));
    PutLE32(p + 4, uint32_t(r.top));
    PutLE32(p + 8, uint32_t(r.right));
    PutLE32(p + 12, uint32_t(r.bottom));
}

// Reads the fixed 40 bytes and takes biSize as stored, without comparing it with anything. Width
// and height go through LONG so that a negative height, which marks a top-down image, survives.
void ReadBmi(const uint8_t* p, BITMAPINFOHEADER& b)
{
    b.biSize = GetLE32(p);
    b.biWidth = LONG(GetLE32(p + 4));
    b.biHeight = LONG(GetLE32(p + 8));
    b.biPlanes = GetLE16(p + 12);
    b.biBitCount = GetLE16(p + 14);
    b.biCompression = GetLE32(p + 16);
    b.biSizeImage = GetLE32(p + 20);
    b.biXPelsPerMeter = LONG(GetLE32(p + 24));
    b.biYPelsPerMeter = LONG(GetLE32(p + 28));
    b.biClrUsed = GetLE32(p + 32);
    b.biClrImportant = GetLE32(p + 36);
}

// Common head of both video info headers: two rectangles, rates, frame time (48 bytes).
template <class V>
void ReadVideoHead(const uint8_t* p, V& v)
{
    // One template serves both headers because they use the same member names for this part;
    // whatever follows byte 48 is left to the caller.
    ReadRect(p, v.rcSource);
    ReadRect(p + 16, v.rcTarget);
    v.dwBitRate = GetLE32(p + 32);
    v.dwBitErrorRate = GetLE32(p + 36);
    v.AvgTimePerFrame = REFERENCE_TIME(GetLE64(p + 40));
}

// Mirror of ReadVideoHead: the offsets in the two must stay equal, or a written block will not
// read back the same.
template <class V>
void WriteVideoHead(const V& v, uint8_t* p)
{
    WriteRect(v.rcSource, p);
    WriteRect(v.rcTarget, p + 16);
    PutLE32(p + 32, v.dwBitRate);
    PutLE32(p + 36, v.dwBitErrorRate);
    PutLE64(p + 40, uint64_t(v.AvgTimePerFrame));
}

// Reads the 18 bytes that every wave format here starts with, which is why the longer formats
// continue at offset 18.
void ReadWfx(const uint8_t* p, WAVEFORMATEX& w)
{
    w.wFormatTag = GetLE16(p);
    w.nChannels = GetLE16(p + 2);
    w.nSamplesPerSec = GetLE32(p + 4);
    w.nAvgBytesPerSec = GetLE32(p + 8);
    w.nBlockAlign = GetLE16(p + 12);
    w.wBitsPerSample = GetLE16(p + 14);
    w.cbSize = GetLE16(p + 16);
}

} // namespace

bool ReadBitmapInfoHeader(std::span<const uint8_t> b, BITMAPINFOHEADER& out)
{
    if (b.size() < kBitmapInfoHeaderSize) return false;
    ReadBmi(b.data(), out);
    return true;
}

bool ReadVideoInfoHeader(std::span<const uint8_t> b, VIDEOINFOHEADER& out)
{
    if (b.size() < kVideoInfoHeaderSize) return false;
    ReadVideoHead(b.data(), out);
    ReadBmi(b.data() + kVideoInfoBmiOffset, out.bmiHeader);
    return true;
}

bool ReadVideoInfoHeader2(std::span<const uint8_t> b, VIDEOINFOHEADER2& out)
{
    if (b.size() < kVideoInfoHeader2Size) return false;
    const uint8_t* p = b.data();
    ReadVideoHead(p, out);
    out.dwInterlaceFlags = GetLE32(p + 48);
    out.dwCopyProtectFlags = GetLE32(p + 52);
    out.dwPictAspectRatioX = GetLE32(p + 56);
    out.dwPictAspectRatioY = GetLE32(p + 60);
    out.dwControlFlags = GetLE32(p + 64);
    out.dwReserved2 = GetLE32(p + 68);
    ReadBmi(p + kVideoInfo2BmiOffset, out.bmiHeader);
    return true;
}

// Parses into a local value and moves it into the output at the end, so a rejected block leaves
// the output unchanged and an accepted one replaces any earlier sequence header.
bool ReadMpeg2VideoInfo(std::span<const uint8_t> b, MPEG2VIDEOINFO& out)
{
    if (b.size() < kMpeg2VideoInfoFixedSize) return false;
    const uint8_t* p = b.data();
    const uint32_t cbSeq = GetLE32(p + 116);
    // Subtracting from the block size, already known to be large enough, cannot wrap, whereas
    // adding a huge cbSeq to the fixed size could where size_t is 32 bits. With 10 bytes after the
    // fixed part, cbSeq 10 passes and 12 is refused.
    if (cbSeq > b.size() - kMpeg2VideoInfoFixedSize) return false;
    MPEG2VIDEOINFO v;
    // The result is not tested because the fixed part contains this whole header: its own fields
    // end at byte 72 and the 40-byte bitmap header ends at 112, where dwStartTimeCode begins.
    ReadVideoInfoHeader2(b, v.hdr);
    v.dwStartTimeCode = GetLE32(p + 112);
    v.cbSequenceHeader = cbSeq;
    v.dwProfile = GetLE32(p + 120);
    v.dwLevel = GetLE32(p + 124);
    v.dwFlags = GetLE32(p + 128);
    v.sequenceHeader.assign(p + kMpeg2VideoInfoFixedSize, p + kMpeg2VideoInfoFixedSize + cbSeq);
    out = std::move(v);
    return true;
}

// cbSize is returned as stored and not compared with the block's length, so a caller that wants
// the extra bytes has to check that they are present.
bool ReadWaveFormatEx(std::span<const uint8_t> b, WAVEFORMATEX& out)
{
    if (b.size() < kWaveFormatExSize) return false;
    ReadWfx(b.data(), out);
    return true;
}

// Success means only that the block is long enough. Neither wFormatTag nor cbSize is examined, so
// the caller decides beforehand that the block has this layout.
bool ReadWaveFormatExtensible(std::span<const uint8_t> b, WAVEFORMATEXTENSIBLE& out)
{
    if (b.size() < kWaveFormatExtensibleSize) return false;
    const uint8_t* p = b.data();
    ReadWfx(p, out.Format);
    out.wValidBitsPerSample = GetLE16(p + 18);
    out.dwChannelMask = GetLE32(p + 20);
    out.SubFormat = GUID::FromBytes(p + 24);
    return true;
}

bool ReadMpeg1WaveFormat(std::span<const uint8_t> b, MPEG1WAVEFORMAT& out)
{
    if (b.size() < kMpeg1WaveFormatSize) return false;
    const uint8_t* p = b.data();
    ReadWfx(p, out.wfx);
    out.fwHeadLayer = GetLE16(p + 18);
    out.dwHeadBitrate = GetLE32(p + 20);
    out.fwHeadMode = GetLE16(p + 24);
    out.fwHeadModeExt = GetLE16(p + 26);
    out.wHeadEmphasis = GetLE16(p + 28);
    out.fwHeadFlags = GetLE16(p + 30);
    out.dwPTSLow = GetLE32(p + 32);
    out.dwPTSHigh = GetLE32(p + 36);
    return true;
}

bool ReadMpegLayer3WaveFormat(std::span<const uint8_t> b, MPEGLAYER3WAVEFORMAT& out)
{
    if (b.size() < kMpegLayer3WaveFormatSize) return false;
    const uint8_t* p = b.data();
    ReadWfx(p, out.wfx);
    out.wID = GetLE16(p + 18);
    out.fdwFlags = GetLE32(p + 20);
    out.nBlockSize = GetLE16(p + 24);
    out.nFramesPerBlock = GetLE16(p + 26);
    out.nCodecDelay = GetLE16(p + 28);
    return true;
}

// The two reserved values are carried along as well, so reading and writing a block back preserves
// them.
bool ReadDvInfo(std::span<const uint8_t> b, DVINFO& out)
{
    if (b.size() < kDvInfoSize) return false;
    const uint8_t* p = b.data();
    out.dwDVAAuxSrc = GetLE32(p);
    out.dwDVAAuxCtl = GetLE32(p + 4);
    out.dwDVAAuxSrc1 = GetLE32(p + 8);
    out.dwDVAAuxCtl1 = GetLE32(p + 12);
    out.dwDVVAuxSrc = GetLE32(p + 16);
    out.dwDVVAuxCtl = GetLE32(p + 20);
    out.dwDVReserved[0] = GetLE32(p + 24);
    out.dwDVReserved[1] = GetLE32(p + 28);
    return true;
}

bool ReadMpeg2TransportStride(std::span<const uint8_t> b, MPEG2_TRANSPORT_STRIDE& out)
{
    if (b.size() < kMpeg2TransportStrideSize) return false;
    out.dwOffset = GetLE32(b.data());
    out.dwPacketLength = GetLE32(b.data() + 4);
    out.dwStride = GetLE32(b.data() + 8);
    return true;
}

void WriteBitmapInfoHeader(const BITMAPINFOHEADER& b, uint8_t* p)
{
    PutLE32(p, b.biSize);
    PutLE32(p + 4, uint32_t(b.biWidth));
    PutLE32(p + 8, uint32_t(b.biHeight));
    PutLE16(p + 12, b.biPlanes);
    PutLE16(p + 14, b.biBitCount);
    PutLE32(p + 16, b.biCompression);
    PutLE32(p + 20, b.biSizeImage);
    PutLE32(p + 24, uint32_t(b.biXPelsPerMeter));
    PutLE32(p + 28, uint32_t(b.biYPelsPerMeter));
    PutLE32(p + 32, b.biClrUsed);
    PutLE32(p + 36, b.biClrImportant);
}

void WriteVideoInfoHeader(const VIDEOINFOHEADER& v, uint8_t* p)
{
    WriteVideoHead(v, p);
    WriteBitmapInfoHeader(v.bmiHeader, p + kVideoInfoBmiOffset);
}

// Also produces the first 112 bytes of an MPEG-2 block, so a changed offset here affects
// WriteMpeg2VideoInfo too.
void WriteVideoInfoHeader2(const VIDEOINFOHEADER2& v, uint8_t* p)
{
    WriteVideoHead(v, p);
    PutLE32(p + 48, v.dwInterlaceFlags);
    PutLE32(p + 52, v.dwCopyProtectFlags);
    PutLE32(p + 56, v.dwPictAspectRatioX);
    PutLE32(p + 60, v.dwPictAspectRatioY);
    PutLE32(p + 64, v.dwControlFlags);
    PutLE32(p + 68, v.dwReserved2);
    WriteBitmapInfoHeader(v.bmiHeader, p + kVideoInfo2BmiOffset);
}

// The destination needs Mpeg2VideoInfoSize bytes for the sequence header's length, not merely the
// fixed part plus that length.
void WriteMpeg2VideoInfo(const MPEG2VIDEOINFO& v, uint8_t* p)
{
    WriteVideoInfoHeader2(v.hdr, p);
    PutLE32(p + 112, v.dwStartTimeCode);
    // The stored length comes from the vector, and v.cbSequenceHeader is ignored, so the length
    // always matches the bytes written below.
    PutLE32(p + 116, uint32_t(v.sequenceHeader.size()));
    PutLE32(p + 120, v.dwProfile);
    PutLE32(p + 124, v.dwLevel);
    PutLE32(p + 128, v.dwFlags);
    const ULONG n = ULONG(v.sequenceHeader.size());
    // Runs to the padded size and writes zeros after the sequence header, so no byte of the block
    // is left unset. If the size function allows 8 bytes for a 5-byte header, bytes 5 to 7 become
    // 0.
    for (ULONG i = 0; i < Mpeg2VideoInfoSize(n) - kMpeg2VideoInfoFixedSize; ++i)
        p[kMpeg2VideoInfoFixedSize + i] = i < n ? v.sequenceHeader[i] : 0;
}

// Stores cbSize as given. The writers of longer wave formats call this first and do not adjust it,
// so their callers must set it to suit the extra fields.
void WriteWaveFormatEx(const WAVEFORMATEX& w, uint8_t* p)
{
    PutLE16(p, w.wFormatTag);
    PutLE16(p + 2, w.nChannels);
    PutLE32(p + 4, w.nSamplesPerSec);
    PutLE32(p + 8, w.nAvgBytesPerSec);
    PutLE16(p + 12, w.nBlockAlign);
    PutLE16(p + 14, w.wBitsPerSample);
    PutLE16(p + 16, w.cbSize);
}

void WriteWaveFormatExtensible(const WAVEFORMATEXTENSIBLE& w, uint8_t* p)
{
    WriteWaveFormatEx(w.Format, p);
    PutLE16(p + 18, w.wValidBitsPerSample);
    PutLE32(p + 20, w.dwChannelMask);
    const auto g = w.SubFormat.ToBytes();
    for (int i = 0; i < 16; ++i) p[24 + i] = g[i];
}

void WriteMpeg1WaveFormat(const MPEG1WAVEFORMAT& w, uint8_t* p)
{
    WriteWaveFormatEx(w.wfx, p);
    PutLE16(p + 18, w.fwHeadLayer);
    PutLE32(p + 20, w.dwHeadBitrate);
    PutLE16(p + 24, w.fwHeadMode);
    PutLE16(p + 26, w.fwHeadModeExt);
    PutLE16(p + 28, w.wHeadEmphasis);
    PutLE16(p + 30, w.fwHeadFlags);
    PutLE32(p + 32, w.dwPTSLow);
    PutLE32(p + 36, w.dwPTSHigh);
}

void WriteMpegLayer3WaveFormat(const MPEGLAYER3WAVEFORMAT& w, uint8_t* p)
{
    WriteWaveFormatEx(w.wfx, p);
    PutLE16(p + 18, w.wID);
    PutLE32(p + 20, w.fdwFlags);
    PutLE16(p + 24, w.nBlockSize);
    PutLE16(p + 26, w.nFramesPerBlock);
    PutLE16(p + 28, w.nCodecDelay);
}

void WriteDvInfo(const DVINFO& v, uint8_t* p)
{
    PutLE32(p, v.dwDVAAuxSrc);
    PutLE32(p + 4, v.dwDVAAuxCtl);
    PutLE32(p + 8, v.dwDVAAuxSrc1);
    PutLE32(p + 12, v.dwDVAAuxCtl1);
    PutLE32(p + 16, v.dwDVVAuxSrc);
    PutLE32(p + 20, v.dwDVVAuxCtl);
    PutLE32(p + 24, v.dwDVReserved[0]);
    PutLE32(p + 28, v.dwDVReserved[1]);
}

void WriteMpeg2TransportStride(const MPEG2_TRANSPORT_STRIDE& v, uint8_t* p)
{
    PutLE32(p, v.dwOffset);
    PutLE32(p + 4, v.dwPacketLength);
    PutLE32(p + 8, v.dwStride);
}

// Touches only formattype and the format block; the other members of the media type, such as its
// major type, remain the caller's to set.
void SetVideoInfoFormat(CMediaType& mt, const VIDEOINFOHEADER& v)
{
    mt.formattype = FORMAT_VideoInfo;
    WriteVideoInfoHeader(v, mt.AllocFormatBuffer(kVideoInfoHeaderSize));
}

void SetVideoInfo2Format(CMediaType& mt, const VIDEOINFOHEADER2& v)
{
    mt.formattype = FORMAT_VideoInfo2;
    WriteVideoInfoHeader2(v, mt.AllocFormatBuffer(kVideoInfoHeader2Size));
}

void SetMpeg2VideoFormat(CMediaType& mt, const MPEG2VIDEOINFO& v)
{
    mt.formattype = FORMAT_MPEG2Video;
    // Uses the same size function as the writer's padding loop, which keeps the allocation and the
    // bytes written in step.
    WriteMpeg2VideoInfo(v, mt.AllocFormatBuffer(Mpeg2VideoInfoSize(ULONG(v.sequenceHeader.size()))));
}

// Builds a wave format followed by its extra bytes. The cbSize in v is overridden on a copy: with
// 2 extra bytes the block stores 2, whatever v said.
void SetWaveFormat(CMediaType& mt, const WAVEFORMATEX& v, std::span<const uint8_t> extra)
{
    mt.formattype = FORMAT_WaveFormatEx;
    WAVEFORMATEX w = v;
    w.cbSize = WORD(extra.size());
    uint8_t* p = mt.AllocFormatBuffer(ULONG(kWaveFormatExSize + extra.size()));
    WriteWaveFormatEx(w, p);
    for (size_t i = 0; i < extra.size(); ++i) p[kWaveFormatExSize + i] = extra[i];
}

void SetDvInfoFormat(CMediaType& mt, const DVINFO& v)
{
    mt.formattype = FORMAT_DvInfo;
    WriteDvInfo(v, mt.AllocFormatBuffer(kDvInfoSize));
}

// Finds the bitmap header inside any of the three video formats and returns false for other format
// types. The MPEG-2 format starts with a VIDEOINFOHEADER2, so it shares that offset. The size test
// must come before subspan, whose offset may not exceed the span's length.
bool GetBitmapInfoHeader(const CMediaType& mt, BITMAPINFOHEADER& out)
{
    std::span<const uint8_t> b(mt.pbFormat, mt.cbFormat);
    if (mt.formattype == FORMAT_VideoInfo)
        return b.size() >= kVideoInfoHeaderSize && ReadBitmapInfoHeader(b.subspan(kVideoInfoBmiOffset), out);
    if (mt.formattype == FORMAT_VideoInfo2 || mt.formattype == FORMAT_MPEG2Video)
        return b.size() >= kVideoInfoHeader2Size && ReadBitmapInfoHeader(b.subspan(kVideoInfo2BmiOffset), out);
    return false;
}

// Reads the frame time directly, since it lies at byte 40 in all three video formats. Returns 0
// for another format type or a block that ends before byte 48; a stored 0 looks the same to the
// caller.
REFERENCE_TIME GetAvgTimePerFrame(const CMediaType& mt)
{
    const bool known = mt.formattype == FORMAT_VideoInfo || mt.formattype == FORMAT_VideoInfo2 ||
                       mt.formattype == FORMAT_MPEG2Video;
    if (!known || mt.cbFormat < 48) return 0;
    return REFERENCE_TIME(GetLE64(mt.pbFormat + 40));
}

// Bytes in an uncompressed image whose rows are padded to 4 bytes. The sign of either dimension is
// ignored, so top-down images work, and a zero dimension gives 0.
DWORD DibImageSize(LONG width, LONG height, WORD bitCount)
{
    // Widens before negating, because the most negative LONG has no positive counterpart in 32
    // bits.
    const uint64_t w = uint64_t(width < 0 ? -int64_t(width) : width);
    const uint64_t h = uint64_t(height < 0 ? -int64_t(height) : height);
    // Rounds the row's bits up to whole 32-bit units. Width 5 at 24 bits is 120 bits: (120 + 31) /
    // 32 = 4 units, or 16 bytes, so a height of -3 gives 48.
    const uint64_t stride = ((w * bitCount + 31) / 32) * 4;
    const uint64_t size = stride * h;
    // Clamps instead of truncating: 65536 by 65536 at 32 bits needs 2^34 bytes, which a plain cast
    // would turn into 0.
    return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(size);
}
