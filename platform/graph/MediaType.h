/*
 * Describes media formats by value and supplies the constants used to name them. CMediaType keeps
 * its format block in a private vector, and the methods that change the vector end by refreshing
 * the public pointer and length through Sync. Comparison, matching and copying read that public
 * pair, so it has to agree with the vector. The free functions below the class add heap copies and
 * null checks on top of its assignment operators. The constants are plain GUID values and wave
 * tags, and several subtypes are built from the same numbers as the tags.
 */
#pragma once
// Media types: what a pin connection carries (major type, subtype, format block) and the identifiers
// of the types the program meets.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/Guid.h"
#include "platform/Types.h"

// A forward declaration is enough, since only a pointer to it is held here.
struct IUnknown;

// A media type. The format block is owned bytes; cbFormat/pbFormat mirror it for code that reads the
// block directly (they are refreshed by every change made through the methods).
class CMediaType {
public:
    // The identifiers start out null, and MatchesPartial reads null as a wildcard, so a
    // default-constructed object used as a pattern matches every type.
    GUID majortype{};
    GUID subtype{};
    BOOL bFixedSizeSamples = TRUE;
    BOOL bTemporalCompression = FALSE;
    // With the fixed-size flag set by default, an untouched type reports a sample size of 1 rather
    // than 0.
    ULONG lSampleSize = 1;
    GUID formattype{};
    IUnknown* pUnk = nullptr; // never owned; kept for layout-minded callers
    ULONG cbFormat = 0;
    BYTE* pbFormat = nullptr;

    CMediaType() = default;
    explicit CMediaType(const GUID& major) : majortype(major) {}
    // The member initialisers have already run, so the assignment starts from an empty block and
    // null identifiers.
    CMediaType(const CMediaType& o) { *this = o; }
    CMediaType(CMediaType&& o) noexcept { *this = std::move(o); }
    CMediaType& operator=(const CMediaType& o)
    {
        // Without this check, assigning from the object's own bytes would hand the vector a range
        // inside itself, which assign does not allow.
        if (this == &o) return *this;
        majortype = o.majortype;
        subtype = o.subtype;
        bFixedSizeSamples = o.bFixedSizeSamples;
        bTemporalCompression = o.bTemporalCompression;
        lSampleSize = o.lSampleSize;
        formattype = o.formattype;
        // The pointer is not owned, so it is not carried over, and the target loses the one it
        // had.
        pUnk = nullptr;
        // Reads the source's public pointer and length, not its vector. An empty source gives null
        // plus 0, an empty range, and clears the block here.
        m_format.assign(o.pbFormat, o.pbFormat + o.cbFormat);
        Sync();
        return *this;
    }
    // Takes over the source's format block without copying bytes. The source ends with no block
    // but keeps its identifiers and sample size fields, so it is not reset to a default type.
    CMediaType& operator=(CMediaType&& o) noexcept
    {
        if (this == &o) return *this;
        majortype = o.majortype;
        subtype = o.subtype;
        bFixedSizeSamples = o.bFixedSizeSamples;
        bTemporalCompression = o.bTemporalCompression;
        lSampleSize = o.lSampleSize;
        formattype = o.formattype;
        pUnk = nullptr;
        m_format = std::move(o.m_format);
        o.m_format.clear();
        // The source's pointer still refers to the block that has just changed hands. Refreshing
        // it leaves null and 0 there, so two objects do not show the same bytes.
        o.Sync();
        Sync();
        return *this;
    }

    // Exact equality: identifiers and format block bytes (fixed-size flag and sample size are not part
    // of a type's identity, as pins compare them).
    bool operator==(const CMediaType& o) const
    {
        // The lengths are compared first, so memcmp stays inside both blocks, and the zero test
        // keeps it from being called with null pointers.
        return majortype == o.majortype && subtype == o.subtype && formattype == o.formattype &&
               cbFormat == o.cbFormat && (cbFormat == 0 || std::memcmp(pbFormat, o.pbFormat, cbFormat) == 0);
    }
    bool operator!=(const CMediaType& o) const { return !(*this == o); }

    // Partial match: this type, used as a pattern, matches `o` when each of its non-null identifiers
    // equals o's; a pattern's format block, when present, must equal o's.
    bool MatchesPartial(const CMediaType& o) const
    {
        if (!majortype.IsNull() && majortype != o.majortype) return false;
        if (!subtype.IsNull() && subtype != o.subtype) return false;
        // The format block is looked at only when the pattern names a format type. A pattern with
        // a null formattype therefore matches whatever block it carries itself.
        if (!formattype.IsNull()) {
            if (formattype != o.formattype) return false;
            // A pattern that names a format type but has no block accepts any block of that type.
            // With a block of 40 bytes, for example, a 44-byte block fails on length before any
            // bytes are compared.
            if (cbFormat && (cbFormat != o.cbFormat || std::memcmp(pbFormat, o.pbFormat, cbFormat) != 0))
                return false;
        }
        return true;
    }
    // True when some identifier is null (a pattern rather than a complete type).
    bool IsPartiallySpecified() const { return majortype.IsNull() || formattype.IsNull(); }
    // Only the major type counts: a type with a null subtype or format type still passes.
    bool IsValid() const { return !majortype.IsNull(); }

    // This and the next two return pointers into the object, so they last only as long as it does
    // and show later changes.
    const GUID* Type() const { return &majortype; }
    const GUID* Subtype() const { return &subtype; }
    const GUID* FormatType() const { return &formattype; }
    // The three identifier setters dereference their argument unchecked, so it must not be null.
    void SetType(const GUID* g) { majortype = *g; }
    void SetSubtype(const GUID* g) { subtype = *g; }
    // Changes the identifier only. The format block stays as it was, so a caller switching format
    // must also replace the block.
    void SetFormatType(const GUID* g) { formattype = *g; }
    void SetTemporalCompression(BOOL b) { bTemporalCompression = b; }
    BOOL IsTemporalCompressed() const { return bTemporalCompression; }
    BOOL IsFixedSize() const { return bFixedSizeSamples; }
    // Gives 0 for variable-size samples, the same value SetSampleSize takes to mean that, so the
    // result can be passed back in unchanged.
    ULONG GetSampleSize() const { return bFixedSizeSamples ? lSampleSize : 0; }
    // Size 0 means variable-size samples.
    void SetSampleSize(ULONG size)
    {
        if (size == 0) {
            bFixedSizeSamples = FALSE;
            lSampleSize = 0;
        } else {
            bFixedSizeSamples = TRUE;
            lSampleSize = size;
        }
    }
    // Has the same effect as SetSampleSize(0).
    void SetVariableSize()
    {
        bFixedSizeSamples = FALSE;
        lSampleSize = 0;
    }

    // The block still belongs to this object. The pointer must be fetched again after any call
    // that sets, resizes or clears the block, since the storage may move.
    BYTE* Format() const { return pbFormat; }
    ULONG FormatLength() const { return cbFormat; }
    // Copies the bytes in as the format block (null/0 clears it). Always succeeds.
    bool SetFormat(const BYTE* p, ULONG n)
    {
        // Either a null pointer or a zero length clears the block. The bytes passed in must not
        // lie within this object's own block, because assign may overwrite or free them while
        // copying.
        if (p && n) m_format.assign(p, p + n);
        else m_format.clear();
        Sync();
        return true;
    }
    // Resizes the block to n bytes (new bytes zeroed) and returns it; null for n == 0.
    BYTE* AllocFormatBuffer(ULONG n)
    {
        // Unlike ReallocFormatBuffer, assign overwrites the whole block, so the earlier bytes are
        // gone even when the size does not change.
        m_format.assign(n, 0);
        Sync();
        return pbFormat;
    }
    // Grows or shrinks keeping the existing bytes.
    BYTE* ReallocFormatBuffer(ULONG n)
    {
        // Growing from 40 to 48 bytes keeps the first 40 and zeroes the last 8. The block may
        // move, so earlier pointers to it are no longer valid. For n == 0 the result is null.
        m_format.resize(n, 0);
        Sync();
        return pbFormat;
    }
    void ResetFormatBuffer()
    {
        m_format.clear();
        Sync();
    }
    // Assigns a fresh default object, which also frees the block's contents from view and returns
    // the sample fields to fixed size 1.
    void InitMediaType()
    {
        *this = CMediaType();
    }

private:
    // Must run after each change to m_format, since the vector may have reallocated and the public
    // pair would then point to freed memory.
    void Sync()
    {
        cbFormat = ULONG(m_format.size());
        // The data pointer of an empty vector need not be null, so null is set explicitly for
        // callers that test the pointer.
        pbFormat = m_format.empty() ? nullptr : m_format.data();
    }
    // Owns the bytes; pbFormat only points into it. Writing to the bytes through pbFormat is fine,
    // but changing the length must go through the methods.
    std::vector<BYTE> m_format;
};

using AM_MEDIA_TYPE = CMediaType;

// Heap copies handed out by enumerators and samples; the receiver frees them with DeleteMediaType.
inline CMediaType* CreateMediaType(const CMediaType* src)
{
    // A null source yields a default type instead of a null result.
    return src ? new CMediaType(*src) : new CMediaType();
}
// Accepts null, and must be given only objects made with new, as CreateMediaType does.
inline void DeleteMediaType(CMediaType* pmt) { delete pmt; }
// Frees the format block only (the type's identifiers stay).
inline void FreeMediaType(CMediaType& mt) { mt.ResetFormatBuffer(); }
// Replaces everything in dst, including its old block. Copying a type onto itself is harmless.
// Running out of memory shows up as an exception from the vector, not as a failure code.
inline HRESULT CopyMediaType(CMediaType* dst, const CMediaType* src)
{
    if (!dst || !src) return E_POINTER;
    *dst = *src;
    return S_OK;
}

// ---- Major types -------------------------------------------------------------------------------
inline constexpr GUID MEDIATYPE_Video = FourCCGuid(MakeFourCC('v', 'i', 'd', 's'));
// Being inline constexpr, each constant is a single object across the program, so its address can
// be passed to setters such as SetType.
inline constexpr GUID MEDIATYPE_Audio = FourCCGuid(MakeFourCC('a', 'u', 'd', 's'));
inline constexpr GUID MEDIATYPE_Interleaved = FourCCGuid(MakeFourCC('i', 'a', 'v', 's'));
inline constexpr GUID MEDIATYPE_Text = FourCCGuid(MakeFourCC('t', 'x', 't', 's'));
inline constexpr GUID MEDIATYPE_Stream = MakeGuid(0xE436EB83, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);

// ---- Subtypes ----------------------------------------------------------------------------------
inline constexpr GUID MEDIASUBTYPE_None = MakeGuid(0xE436EB8E, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
inline constexpr GUID MEDIASUBTYPE_RGB565 = MakeGuid(0xE436EB7B, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
inline constexpr GUID MEDIASUBTYPE_RGB555 = MakeGuid(0xE436EB7C, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
inline constexpr GUID MEDIASUBTYPE_RGB24 = MakeGuid(0xE436EB7D, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
inline constexpr GUID MEDIASUBTYPE_RGB32 = MakeGuid(0xE436EB7E, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
inline constexpr GUID MEDIASUBTYPE_ARGB32 = MakeGuid(0x773C9AC0, 0x3274, 0x11D0, 0xB7, 0x24, 0x00, 0xAA, 0x00, 0x6C, 0x1A, 0x01);
inline constexpr GUID MEDIASUBTYPE_dvsd = FourCCGuid(MakeFourCC('d', 'v', 's', 'd'));
inline constexpr GUID MEDIASUBTYPE_dvhd = FourCCGuid(MakeFourCC('d', 'v', 'h', 'd'));
inline constexpr GUID MEDIASUBTYPE_dvsl = FourCCGuid(MakeFourCC('d', 'v', 's', 'l'));
inline constexpr GUID MEDIASUBTYPE_YUY2 = FourCCGuid(MakeFourCC('Y', 'U', 'Y', '2'));
inline constexpr GUID MEDIASUBTYPE_UYVY = FourCCGuid(MakeFourCC('U', 'Y', 'V', 'Y'));
inline constexpr GUID MEDIASUBTYPE_NV12 = FourCCGuid(MakeFourCC('N', 'V', '1', '2'));
// I420 and IYUV name the same planar layout under two codes, while YV12 stores the two chroma
// planes in the opposite order. The GUIDs all differ, so code handling the layout must test for
// each.
inline constexpr GUID MEDIASUBTYPE_I420 = FourCCGuid(MakeFourCC('I', '4', '2', '0'));
inline constexpr GUID MEDIASUBTYPE_IYUV = FourCCGuid(MakeFourCC('I', 'Y', 'U', 'V'));
inline constexpr GUID MEDIASUBTYPE_YV12 = FourCCGuid(MakeFourCC('Y', 'V', '1', '2'));
inline constexpr GUID MEDIASUBTYPE_H264 = FourCCGuid(MakeFourCC('H', '2', '6', '4'));
// The case of the letters is part of the identifier: 'H' is 0x48 and 'h' is 0x68, so this does not
// compare equal to MEDIASUBTYPE_H264. The avc1 and mp4v pairs behave the same way.
inline constexpr GUID MEDIASUBTYPE_h264 = FourCCGuid(MakeFourCC('h', '2', '6', '4'));
inline constexpr GUID MEDIASUBTYPE_AVC1 = FourCCGuid(MakeFourCC('A', 'V', 'C', '1'));
inline constexpr GUID MEDIASUBTYPE_avc1 = FourCCGuid(MakeFourCC('a', 'v', 'c', '1'));
inline constexpr GUID MEDIASUBTYPE_MP4V = FourCCGuid(MakeFourCC('M', 'P', '4', 'V'));
inline constexpr GUID MEDIASUBTYPE_mp4v = FourCCGuid(MakeFourCC('m', 'p', '4', 'v'));
inline constexpr GUID MEDIASUBTYPE_DIVX = FourCCGuid(MakeFourCC('D', 'I', 'V', 'X'));
inline constexpr GUID MEDIASUBTYPE_XVID = FourCCGuid(MakeFourCC('X', 'V', 'I', 'D'));
// The trailing space is the fourth character of the code and must stay.
inline constexpr GUID MEDIASUBTYPE_RLE = FourCCGuid(MakeFourCC('r', 'l', 'e', ' '));
inline constexpr GUID MEDIASUBTYPE_WVC1 = FourCCGuid(MakeFourCC('W', 'V', 'C', '1'));
inline constexpr GUID MEDIASUBTYPE_MPEG2_VIDEO = MakeGuid(0xE06D8026, 0xDB46, 0x11CF, 0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA);
inline constexpr GUID MEDIASUBTYPE_MPEG2_AUDIO = MakeGuid(0xE06D802B, 0xDB46, 0x11CF, 0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA);
inline constexpr GUID MEDIASUBTYPE_DOLBY_AC3 = MakeGuid(0xE06D802C, 0xDB46, 0x11CF, 0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA);
inline constexpr GUID MEDIASUBTYPE_DVD_LPCM_AUDIO = MakeGuid(0xE06D8032, 0xDB46, 0x11CF, 0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA);
inline constexpr GUID MEDIASUBTYPE_MPEG2_PROGRAM = MakeGuid(0xE06D8022, 0xDB46, 0x11CF, 0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA);
inline constexpr GUID MEDIASUBTYPE_MPEG2_TRANSPORT = MakeGuid(0xE06D8023, 0xDB46, 0x11CF, 0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA);
inline constexpr GUID MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE = MakeGuid(0x138AA9A4, 0x1EE2, 0x4C5B, 0x98, 0x8E, 0x19, 0xAB, 0xFD, 0xBC, 0x8A, 0x11);
inline constexpr GUID MEDIASUBTYPE_MPEG1Packet = MakeGuid(0xE436EB80, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
inline constexpr GUID MEDIASUBTYPE_MPEG1Payload = MakeGuid(0xE436EB81, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
// From here to the AC-3 entry, the subtypes are built from wave format tags rather than
// characters; 0x50 is WAVE_FORMAT_MPEG below.
inline constexpr GUID MEDIASUBTYPE_MPEG1AudioPayload = FourCCGuid(0x00000050);
inline constexpr GUID MEDIASUBTYPE_MP3 = FourCCGuid(0x00000055);
inline constexpr GUID MEDIASUBTYPE_PCM = FourCCGuid(0x00000001);
inline constexpr GUID MEDIASUBTYPE_IEEE_FLOAT = FourCCGuid(0x00000003);
inline constexpr GUID MEDIASUBTYPE_RAW_AAC1 = FourCCGuid(0x000000FF);
inline constexpr GUID MEDIASUBTYPE_MPEG_ADTS_AAC = FourCCGuid(0x00001600);
// Audio of wave format tag 0x2000 (AC-3 as the wave world labels it).
inline constexpr GUID MEDIASUBTYPE_WAVE_DOLBY_AC3 = FourCCGuid(0x00002000);
inline constexpr GUID MEDIASUBTYPE_twos = FourCCGuid(MakeFourCC('t', 'w', 'o', 's'));
inline constexpr GUID MEDIASUBTYPE_sowt = FourCCGuid(MakeFourCC('s', 'o', 'w', 't'));
inline constexpr GUID MEDIASUBTYPE_WAVE = MakeGuid(0xE436EB8B, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
inline constexpr GUID MEDIASUBTYPE_Avi = MakeGuid(0xE436EB88, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
inline constexpr GUID MEDIASUBTYPE_Asf = MakeGuid(0x3DB80F90, 0x9412, 0x11D1, 0xAD, 0xED, 0x00, 0x00, 0xF8, 0x75, 0x4B, 0x99);

// ---- Format types ------------------------------------------------------------------------------
inline constexpr GUID FORMAT_None = MakeGuid(0x0F6417D6, 0xC318, 0x11D0, 0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
inline constexpr GUID FORMAT_VideoInfo = MakeGuid(0x05589F80, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
inline constexpr GUID FORMAT_VideoInfo2 = MakeGuid(0xF72A76A0, 0xEB0A, 0x11D0, 0xAC, 0xE4, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
inline constexpr GUID FORMAT_WaveFormatEx = MakeGuid(0x05589F81, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
inline constexpr GUID FORMAT_MPEGVideo = MakeGuid(0x05589F82, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
inline constexpr GUID FORMAT_MPEGStreams = MakeGuid(0x05589F83, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
inline constexpr GUID FORMAT_DvInfo = MakeGuid(0x05589F84, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
inline constexpr GUID FORMAT_MPEG2Video = MakeGuid(0xE06D80E3, 0xDB46, 0x11CF, 0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA);
// A second name for the same value, so either one matches in comparisons.
inline constexpr GUID FORMAT_MPEG2_VIDEO = FORMAT_MPEG2Video;

// ---- Seeking time formats ----------------------------------------------------------------------
inline constexpr GUID TIME_FORMAT_NONE = GUID_NULL;
// The time formats from here on differ only in the first field, which runs from 0x7B785570 to
// 0x7B785574.
inline constexpr GUID TIME_FORMAT_FRAME = MakeGuid(0x7B785570, 0x8C82, 0x11CF, 0xBC, 0x0C, 0x00, 0xAA, 0x00, 0xAC, 0x74, 0xF6);
inline constexpr GUID TIME_FORMAT_BYTE = MakeGuid(0x7B785571, 0x8C82, 0x11CF, 0xBC, 0x0C, 0x00, 0xAA, 0x00, 0xAC, 0x74, 0xF6);
inline constexpr GUID TIME_FORMAT_SAMPLE = MakeGuid(0x7B785572, 0x8C82, 0x11CF, 0xBC, 0x0C, 0x00, 0xAA, 0x00, 0xAC, 0x74, 0xF6);
inline constexpr GUID TIME_FORMAT_FIELD = MakeGuid(0x7B785573, 0x8C82, 0x11CF, 0xBC, 0x0C, 0x00, 0xAA, 0x00, 0xAC, 0x74, 0xF6);
inline constexpr GUID TIME_FORMAT_MEDIA_TIME = MakeGuid(0x7B785574, 0x8C82, 0x11CF, 0xBC, 0x0C, 0x00, 0xAA, 0x00, 0xAC, 0x74, 0xF6);

// ---- Wave format tags --------------------------------------------------------------------------
constexpr WORD WAVE_FORMAT_PCM = 0x0001;
constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 0x0003;
constexpr WORD WAVE_FORMAT_MPEG = 0x0050;
constexpr WORD WAVE_FORMAT_MPEGLAYER3 = 0x0055;
constexpr WORD WAVE_FORMAT_RAW_AAC1 = 0x00FF;
constexpr WORD WAVE_FORMAT_MPEG_ADTS_AAC = 0x1600;
constexpr WORD WAVE_FORMAT_DOLBY_AC3 = 0x2000;
// Does not name a coding itself: the actual one is in the structure's SubFormat GUID.
constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// Subformats of WAVEFORMATEXTENSIBLE.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = FourCCGuid(0x00000001);
// Built from the same number as MEDIASUBTYPE_IEEE_FLOAT, so the two compare equal and a SubFormat
// can serve directly as a subtype.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = FourCCGuid(0x00000003);
