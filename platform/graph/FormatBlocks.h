#pragma once
// Format blocks of media types, read and written field by field at their fixed little-endian byte
// offsets (never by laying a struct over the bytes).
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/Guid.h"
#include "platform/Types.h"

class CMediaType;

// ---- Little-endian helpers (the caller checks the span is long enough) --------------------------
inline uint16_t GetLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t GetLE64(const uint8_t* p) { return uint64_t(GetLE32(p)) | (uint64_t(GetLE32(p + 4)) << 32); }
inline void PutLE16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutLE64(uint8_t* p, uint64_t v)
{
    PutLE32(p, uint32_t(v));
    PutLE32(p + 4, uint32_t(v >> 32));
}

// ---- Plain records ------------------------------------------------------------------------------
struct RECT {
    LONG left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const RECT&, const RECT&) = default;
};

constexpr DWORD BI_RGB = 0;
constexpr DWORD BI_BITFIELDS = 3;

// 40 bytes.
struct BITMAPINFOHEADER {
    DWORD biSize = 40;
    LONG biWidth = 0;
    LONG biHeight = 0;
    WORD biPlanes = 1;
    WORD biBitCount = 0;
    DWORD biCompression = BI_RGB;
    DWORD biSizeImage = 0;
    LONG biXPelsPerMeter = 0;
    LONG biYPelsPerMeter = 0;
    DWORD biClrUsed = 0;
    DWORD biClrImportant = 0;
    friend bool operator==(const BITMAPINFOHEADER&, const BITMAPINFOHEADER&) = default;
};
constexpr ULONG kBitmapInfoHeaderSize = 40;

// 88 bytes; the bitmap header at 48.
struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate = 0;
    DWORD dwBitErrorRate = 0;
    REFERENCE_TIME AvgTimePerFrame = 0;
    BITMAPINFOHEADER bmiHeader;
    friend bool operator==(const VIDEOINFOHEADER&, const VIDEOINFOHEADER&) = default;
};
constexpr ULONG kVideoInfoHeaderSize = 88;
constexpr ULONG kVideoInfoBmiOffset = 48;

constexpr DWORD AMINTERLACE_IsInterlaced = 0x00000001;
constexpr DWORD AMINTERLACE_1FieldPerSample = 0x00000002;
constexpr DWORD AMINTERLACE_Field1First = 0x00000004;
constexpr DWORD AMINTERLACE_FieldPatternMask = 0x00000030;
constexpr DWORD AMINTERLACE_DisplayModeMask = 0x000000C0;
constexpr DWORD AMCONTROL_USED = 0x00000001;
constexpr DWORD AMCONTROL_PAD_TO_4x3 = 0x00000002;
constexpr DWORD AMCONTROL_PAD_TO_16x9 = 0x00000004;
constexpr DWORD AMCONTROL_COLORINFO_PRESENT = 0x00000080;

// 112 bytes; the bitmap header at 72.
struct VIDEOINFOHEADER2 {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate = 0;
    DWORD dwBitErrorRate = 0;
    REFERENCE_TIME AvgTimePerFrame = 0;
    DWORD dwInterlaceFlags = 0;       // 48
    DWORD dwCopyProtectFlags = 0;     // 52
    DWORD dwPictAspectRatioX = 0;     // 56
    DWORD dwPictAspectRatioY = 0;     // 60
    DWORD dwControlFlags = 0;         // 64
    DWORD dwReserved2 = 0;            // 68
    BITMAPINFOHEADER bmiHeader;       // 72
    friend bool operator==(const VIDEOINFOHEADER2&, const VIDEOINFOHEADER2&) = default;
};
constexpr ULONG kVideoInfoHeader2Size = 112;
constexpr ULONG kVideoInfo2BmiOffset = 72;

// VIDEOINFOHEADER2 then fields at 112..131 and the sequence header bytes from 132.
struct MPEG2VIDEOINFO {
    VIDEOINFOHEADER2 hdr;
    DWORD dwStartTimeCode = 0; // 112
    DWORD cbSequenceHeader = 0; // 116 (length of the bytes from 132)
    DWORD dwProfile = 0;        // 120
    DWORD dwLevel = 0;          // 124
    DWORD dwFlags = 0;          // 128 (NAL length size for length-prefixed H.264)
    std::vector<uint8_t> sequenceHeader; // 132...
    friend bool operator==(const MPEG2VIDEOINFO&, const MPEG2VIDEOINFO&) = default;
};
constexpr ULONG kMpeg2VideoInfoFixedSize = 132;
// The whole block for a sequence header of n bytes (at least the declared 4-byte array).
constexpr ULONG Mpeg2VideoInfoSize(ULONG n) { return kMpeg2VideoInfoFixedSize + (n < 4 ? 4 : n); }

// 18 bytes.
struct WAVEFORMATEX {
    WORD wFormatTag = 0;
    WORD nChannels = 0;
    DWORD nSamplesPerSec = 0;
    DWORD nAvgBytesPerSec = 0;
    WORD nBlockAlign = 0;
    WORD wBitsPerSample = 0;
    WORD cbSize = 0; // extra bytes after the 18
    friend bool operator==(const WAVEFORMATEX&, const WAVEFORMATEX&) = default;
};
constexpr ULONG kWaveFormatExSize = 18;

// 40 bytes: WAVEFORMATEX (cbSize 22) + valid bits, channel mask, subformat.
struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    WORD wValidBitsPerSample = 0; // 18
    DWORD dwChannelMask = 0;      // 20
    GUID SubFormat;               // 24
    friend bool operator==(const WAVEFORMATEXTENSIBLE&, const WAVEFORMATEXTENSIBLE&) = default;
};
constexpr ULONG kWaveFormatExtensibleSize = 40;

constexpr WORD ACM_MPEG_LAYER1 = 0x0001;
constexpr WORD ACM_MPEG_LAYER2 = 0x0002;
constexpr WORD ACM_MPEG_LAYER3 = 0x0004;
constexpr WORD ACM_MPEG_STEREO = 0x0001;
constexpr WORD ACM_MPEG_JOINTSTEREO = 0x0002;
constexpr WORD ACM_MPEG_DUALCHANNEL = 0x0004;
constexpr WORD ACM_MPEG_SINGLECHANNEL = 0x0008;

// 40 bytes: MPEG-1 audio wave format (tag 0x50), layer field at 18.
struct MPEG1WAVEFORMAT {
    WAVEFORMATEX wfx;
    WORD fwHeadLayer = 0;     // 18
    DWORD dwHeadBitrate = 0;  // 20
    WORD fwHeadMode = 0;      // 24
    WORD fwHeadModeExt = 0;   // 26
    WORD wHeadEmphasis = 0;   // 28
    WORD fwHeadFlags = 0;     // 30
    DWORD dwPTSLow = 0;       // 32
    DWORD dwPTSHigh = 0;      // 36
    friend bool operator==(const MPEG1WAVEFORMAT&, const MPEG1WAVEFORMAT&) = default;
};
constexpr ULONG kMpeg1WaveFormatSize = 40;

// 30 bytes: MP3 wave format (tag 0x55).
struct MPEGLAYER3WAVEFORMAT {
    WAVEFORMATEX wfx;
    WORD wID = 1;            // 18
    DWORD fdwFlags = 0;      // 20
    WORD nBlockSize = 0;     // 24
    WORD nFramesPerBlock = 1; // 26
    WORD nCodecDelay = 0;    // 28
    friend bool operator==(const MPEGLAYER3WAVEFORMAT&, const MPEGLAYER3WAVEFORMAT&) = default;
};
constexpr ULONG kMpegLayer3WaveFormatSize = 30;

// 32 bytes: the DV source/control packs of a DV stream (pack bodies, 4 bytes each, little-endian).
struct DVINFO {
    DWORD dwDVAAuxSrc = 0;  // 0
    DWORD dwDVAAuxCtl = 0;  // 4
    DWORD dwDVAAuxSrc1 = 0; // 8
    DWORD dwDVAAuxCtl1 = 0; // 12
    DWORD dwDVVAuxSrc = 0;  // 16
    DWORD dwDVVAuxCtl = 0;  // 20
    DWORD dwDVReserved[2] = {0, 0}; // 24, 28
    friend bool operator==(const DVINFO&, const DVINFO&) = default;
};
constexpr ULONG kDvInfoSize = 32;

// 12 bytes, the format block of Stream/MPEG2_TRANSPORT_STRIDE.
struct MPEG2_TRANSPORT_STRIDE {
    DWORD dwOffset = 0;
    DWORD dwPacketLength = 188;
    DWORD dwStride = 188;
    friend bool operator==(const MPEG2_TRANSPORT_STRIDE&, const MPEG2_TRANSPORT_STRIDE&) = default;
};
constexpr ULONG kMpeg2TransportStrideSize = 12;

// ---- Readers: false when the bytes are too short (the record is then left untouched) -------------
bool ReadBitmapInfoHeader(std::span<const uint8_t> b, BITMAPINFOHEADER& out);
bool ReadVideoInfoHeader(std::span<const uint8_t> b, VIDEOINFOHEADER& out);
bool ReadVideoInfoHeader2(std::span<const uint8_t> b, VIDEOINFOHEADER2& out);
// The sequence header bytes are bounded by the block: cbSequenceHeader beyond it fails the read.
bool ReadMpeg2VideoInfo(std::span<const uint8_t> b, MPEG2VIDEOINFO& out);
bool ReadWaveFormatEx(std::span<const uint8_t> b, WAVEFORMATEX& out);
bool ReadWaveFormatExtensible(std::span<const uint8_t> b, WAVEFORMATEXTENSIBLE& out);
bool ReadMpeg1WaveFormat(std::span<const uint8_t> b, MPEG1WAVEFORMAT& out);
bool ReadMpegLayer3WaveFormat(std::span<const uint8_t> b, MPEGLAYER3WAVEFORMAT& out);
bool ReadDvInfo(std::span<const uint8_t> b, DVINFO& out);
bool ReadMpeg2TransportStride(std::span<const uint8_t> b, MPEG2_TRANSPORT_STRIDE& out);

// ---- Writers: into at least the record's size in bytes ------------------------------------------
void WriteBitmapInfoHeader(const BITMAPINFOHEADER& v, uint8_t* out40);
void WriteVideoInfoHeader(const VIDEOINFOHEADER& v, uint8_t* out88);
void WriteVideoInfoHeader2(const VIDEOINFOHEADER2& v, uint8_t* out112);
// Writes Mpeg2VideoInfoSize(sequenceHeader.size()) bytes; cbSequenceHeader is written as the vector size.
void WriteMpeg2VideoInfo(const MPEG2VIDEOINFO& v, uint8_t* out);
void WriteWaveFormatEx(const WAVEFORMATEX& v, uint8_t* out18);
void WriteWaveFormatExtensible(const WAVEFORMATEXTENSIBLE& v, uint8_t* out40);
void WriteMpeg1WaveFormat(const MPEG1WAVEFORMAT& v, uint8_t* out40);
void WriteMpegLayer3WaveFormat(const MPEGLAYER3WAVEFORMAT& v, uint8_t* out30);
void WriteDvInfo(const DVINFO& v, uint8_t* out32);
void WriteMpeg2TransportStride(const MPEG2_TRANSPORT_STRIDE& v, uint8_t* out12);

// ---- Media-type conveniences --------------------------------------------------------------------
// Sets the type's format type and block from the record.
void SetVideoInfoFormat(CMediaType& mt, const VIDEOINFOHEADER& v);
void SetVideoInfo2Format(CMediaType& mt, const VIDEOINFOHEADER2& v);
void SetMpeg2VideoFormat(CMediaType& mt, const MPEG2VIDEOINFO& v);
// Writes the 18 bytes plus `extra` (cbSize is set to extra.size()).
void SetWaveFormat(CMediaType& mt, const WAVEFORMATEX& v, std::span<const uint8_t> extra = {});
void SetDvInfoFormat(CMediaType& mt, const DVINFO& v);

// The bitmap header of a VideoInfo, VideoInfo2 or MPEG2Video type; false for other formats or a short block.
bool GetBitmapInfoHeader(const CMediaType& mt, BITMAPINFOHEADER& out);
// AvgTimePerFrame of the same three formats; 0 when absent.
REFERENCE_TIME GetAvgTimePerFrame(const CMediaType& mt);
// Bytes of one picture of width x height at the bit depth (rows padded to 4 bytes).
DWORD DibImageSize(LONG width, LONG height, WORD bitCount);
