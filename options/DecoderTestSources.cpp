/*
 * Builds the input side of a decoder test: a source filter whose single pin describes a typical
 * stream of one decoder kind through hard-coded headers and format fields, so no media file is
 * needed. CreateDecoderTestSource picks the filter class for the kind, and the constructor of that
 * class makes the pin and hands it to AdoptPin. SetTestMediaType must then run before a connection
 * is tried, because GetMediaType only copies what m_mt holds at that moment. The format block is
 * sized by DecoderTestFormatLength and filled by writers that are given no length, so the length
 * constants and the header tables must change together.
 */
#include "options/DecoderTestSources.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/graph/FormatBlocks.h"
#include "platform/graph/MediaType.h"

namespace
{

// An MPEG-2 sequence header (1440 x 1080, 16:9, 25 frames per second, the default intra matrix and a
// loaded non-intra matrix) and its sequence extension (Main profile at High-1440 level, interlaced, 4:2:0).
constexpr uint8_t kMpeg2SequenceHeader[150] = {
    0x00, 0x00, 0x01, 0xB3, 0x5A, 0x04, 0x38, 0x33, 0x3D, 0x09, 0x2E, 0x02, 0x10, 0x20, 0x20, 0x26, //
    0x20, 0x26, 0x2C, 0x2C, 0x2C, 0x2C, 0x2C, 0x2C, 0x34, 0x30, 0x34, 0x36, 0x36, 0x36, 0x34, 0x34, //
    0x34, 0x34, 0x36, 0x36, 0x36, 0x3A, 0x3A, 0x3A, 0x44, 0x44, 0x44, 0x3A, 0x3A, 0x3A, 0x36, 0x36, //
    0x3A, 0x3A, 0x40, 0x40, 0x44, 0x44, 0x4A, 0x4C, 0x4A, 0x46, 0x46, 0x44, 0x46, 0x4C, 0x4C, 0x50, //
    0x50, 0x50, 0x60, 0x60, 0x5C, 0x5C, 0x70, 0x70, 0x74, 0x8A, 0x8A, 0xA7, 0x10, 0x11, 0x11, 0x12, //
    0x12, 0x12, 0x13, 0x13, 0x13, 0x13, 0x14, 0x14, 0x14, 0x14, 0x14, 0x15, 0x15, 0x15, 0x15, 0x15, //
    0x15, 0x16, 0x16, 0x16, 0x16, 0x16, 0x16, 0x16, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, //
    0x18, 0x18, 0x18, 0x19, 0x18, 0x18, 0x18, 0x19, 0x1A, 0x1A, 0x1A, 0x1A, 0x19, 0x1B, 0x1B, 0x1B, //
    0x1B, 0x1B, 0x1C, 0x1C, 0x1C, 0x1C, 0x1E, 0x1E, 0x1E, 0x1F, 0x1F, 0x21, 0x00, 0x00, 0x01, 0xB5, //
    0x14, 0x62, 0x00, 0x01, 0x00, 0x00,
};

// H.264 sequence and picture parameter sets behind start codes: High profile at level 4.0, 1920 x 1080
// field/frame adaptive, 29.97 frames per second, scaling matrices and HRD parameters.
constexpr uint8_t kAvcParameterSets[139] = {
    0x00, 0x00, 0x00, 0x01, 0x27, 0x64, 0x00, 0x28, 0xAD, 0x88, 0x11, 0x21, 0x48, 0x30, 0x41, 0x46, //
    0x85, 0x31, 0x90, 0x89, 0x10, 0x22, 0x4C, 0x9C, 0x99, 0x22, 0x48, 0x82, 0x48, 0xD2, 0x74, 0x91, //
    0xC4, 0x14, 0xC4, 0x6D, 0x1D, 0x08, 0x23, 0x31, 0xD8, 0xE1, 0x24, 0xB9, 0xCA, 0x31, 0x26, 0x98, //
    0xA1, 0x03, 0x79, 0x0C, 0x53, 0x98, 0x71, 0x83, 0xB0, 0x90, 0x90, 0x98, 0x68, 0x58, 0x90, 0x94, //
    0x41, 0x24, 0xD7, 0x5E, 0xBE, 0xBF, 0x18, 0x2F, 0xE4, 0x45, 0xF1, 0x48, 0x5F, 0x22, 0x2B, 0x43, //
    0x10, 0x4E, 0x30, 0xE2, 0xC2, 0x47, 0x38, 0xED, 0x30, 0x1E, 0x01, 0x13, 0xF7, 0x80, 0x88, 0x00, //
    0x00, 0x7D, 0x20, 0x00, 0x1D, 0x4C, 0x07, 0x43, 0x00, 0x07, 0xA1, 0x20, 0x00, 0x08, 0x95, 0x45, //
    0x77, 0x97, 0x1A, 0x18, 0x00, 0x3D, 0x09, 0x00, 0x00, 0x44, 0xAA, 0x2B, 0xBC, 0xB8, 0x7C, 0x22, //
    0x11, 0x45, 0x80, 0x00, 0x00, 0x00, 0x01, 0x28, 0xEA, 0x43, 0xCB,
};

// MPEG-4 Part 2 stream headers: visual object sequence, visual object, video object and a simple-profile
// video object layer of 1280 x 720, progressive, 30000/1001 frames per second.
constexpr uint8_t kMpeg4StreamHeaders[31] = {
    0x00, 0x00, 0x01, 0xB0, 0xF3, 0x00, 0x00, 0x01, 0xB5, 0x0B, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, //
    0x01, 0x20, 0x00, 0xC4, 0x88, 0xBA, 0x98, 0x60, 0xFA, 0x65, 0x00, 0x8B, 0x42, 0x8C, 0x1F,
};

// AAC LC, 48000 Hz, two channels.
constexpr uint8_t kAacAudioSpecificConfig[2] = {0x11, 0x90};

// Each length is the fixed part of the format structure plus the bytes behind it. AVC has 132 +
// 139 = 271, MPEG-4 has 88 + 31 = 119, AC-3 has the bare 18 and AAC has 18 + 2 = 20. The MPEG-2
// length of 286 is four more than 132 + 150 = 282.
constexpr ULONG kMpeg2FormatLength = 286;
constexpr ULONG kAvcFormatLength = 271;
constexpr ULONG kMpeg4FormatLength = 119;
constexpr ULONG kAc3FormatLength = 18;
constexpr ULONG kAacFormatLength = 20;

// The first field of this GUID is the same number as the wave format tag for raw AAC that
// SetTestMediaType writes into the format block, so subtype and tag agree.
const GUID kAacSubtype = FourCCGuid(0x000000FF);

// An MPEG2VIDEOINFO with only the frame size, aspect, profile, level and sequence bytes set.
void WriteMpeg2Block(uint8_t *block, LONG width, LONG height, DWORD aspectX, DWORD aspectY, DWORD profile, DWORD level,
                     const uint8_t *sequence, size_t sequenceLength)
{
    MPEG2VIDEOINFO v;
    v.hdr.rcSource = RECT{0, 0, width, height};
    v.hdr.rcTarget = RECT{0, 0, width, height};
    v.hdr.dwPictAspectRatioX = aspectX;
    v.hdr.dwPictAspectRatioY = aspectY;
    v.hdr.bmiHeader = BITMAPINFOHEADER{};
    v.hdr.bmiHeader.biWidth = width;
    v.hdr.bmiHeader.biHeight = height;
    v.hdr.bmiHeader.biPlanes = 0; // every other bitmap field stays 0
    v.dwProfile = profile;
    v.dwLevel = level;
    // The bytes are copied into the structure, so the constant tables stay untouched.
    v.sequenceHeader.assign(sequence, sequence + sequenceLength);
    // No block length is passed here. The caller must have allocated at least the fixed part plus
    // sequenceLength bytes, which DecoderTestFormatLength provides for the same kind.
    WriteMpeg2VideoInfo(v, block);
}

} // namespace

ULONG DecoderTestFormatLength(DecoderKind kind)
{
    switch (kind) {
    case DecoderKind::Mpeg2:
        return kMpeg2FormatLength;
    case DecoderKind::Avc:
        return kAvcFormatLength;
    case DecoderKind::Mpeg4:
        return kMpeg4FormatLength;
    case DecoderKind::Ac3:
        return kAc3FormatLength;
    case DecoderKind::Aac:
        return kAacFormatLength;
    }
    // Reached only for a value outside the five enumerators, as the switch returns for each of
    // them.
    return 0;
}

// ---- CDecoderTestPin ----------------------------------------------------------------------------

CDecoderTestPin::CDecoderTestPin(DecoderKind kind, HRESULT *phr, CSource *filter)
    : CSourceStream(nullptr, phr, filter, QStringLiteral("Out")), m_kind(kind)
{
}

// Works in three steps: the GUIDs that identify the kind, then the zero-filled format block, then
// the fields inside it. When the allocation fails the GUIDs are already set but there is no format
// behind them, so a caller must not go on to connect after false.
bool CDecoderTestPin::SetTestMediaType()
{
    // Starting from a fresh type keeps fields of an earlier call from mixing with the new ones.
    m_mt = CMediaType();
    m_mt.bFixedSizeSamples = TRUE;
    m_mt.bTemporalCompression = FALSE;
    m_mt.lSampleSize = 1;
    const ULONG length = DecoderTestFormatLength(m_kind);
    switch (m_kind) {
    case DecoderKind::Mpeg2:
    case DecoderKind::Avc:
        m_mt.majortype = MEDIATYPE_Video;
        // Both kinds share the MPEG2VIDEOINFO layout, and the subtype is what tells a decoder how
        // to read the sequence bytes.
        m_mt.subtype = m_kind == DecoderKind::Mpeg2 ? MEDIASUBTYPE_MPEG2_VIDEO : MEDIASUBTYPE_H264;
        m_mt.formattype = FORMAT_MPEG2Video;
        break;
    case DecoderKind::Mpeg4:
        m_mt.majortype = MEDIATYPE_Video;
        m_mt.subtype = MEDIASUBTYPE_MP4V;
        m_mt.formattype = FORMAT_VideoInfo;
        break;
    case DecoderKind::Ac3:
        m_mt.majortype = MEDIATYPE_Audio;
        m_mt.subtype = MEDIASUBTYPE_DOLBY_AC3;
        m_mt.formattype = FORMAT_WaveFormatEx;
        break;
    case DecoderKind::Aac:
        m_mt.majortype = MEDIATYPE_Audio;
        m_mt.subtype = kAacSubtype;
        m_mt.formattype = FORMAT_WaveFormatEx;
        break;
    }

    uint8_t *block = nullptr;
    try {
        block = m_mt.AllocFormatBuffer(length); // zero-filled
    } catch (const std::bad_alloc &) {
        // An exception and a null result are brought together here, so the one test below covers
        // both and no exception for lack of memory leaves the method.
        block = nullptr;
    }
    if (!block)
        return false;

    switch (m_kind) {
    case DecoderKind::Mpeg2:
        // Main profile (4) at High-1440 level (6) in the standard's numbering.
        WriteMpeg2Block(block, 1440, 1080, 16, 9, 4, 6, kMpeg2SequenceHeader, sizeof kMpeg2SequenceHeader);
        break;
    case DecoderKind::Avc:
        // Profile, level and flags 0: the parameter sets carry start codes, not length prefixes.
        WriteMpeg2Block(block, 1920, 1080, 0, 0, 0, 0, kAvcParameterSets, sizeof kAvcParameterSets);
        break;
    case DecoderKind::Mpeg4: {
        VIDEOINFOHEADER v;
        // Frame time in units of 100 ns: 10,000,000 x 1001 / 30000 = 333,666.67, cut to a whole
        // number.
        v.AvgTimePerFrame = 333666;
        v.bmiHeader.biWidth = 1280;
        v.bmiHeader.biHeight = 720;
        v.bmiHeader.biPlanes = 1;
        v.bmiHeader.biBitCount = 24;
        v.bmiHeader.biCompression = MakeFourCC('M', 'P', '4', 'V');
        // One uncompressed frame at 24 bits per pixel: 1280 x 720 x 3 = 2,764,800 bytes.
        v.bmiHeader.biSizeImage = 2764800;
        WriteVideoInfoHeader(v, block);
        // The stream headers follow the fixed structure directly and end exactly at the block's
        // end, 88 + 31 = 119.
        std::memcpy(block + kVideoInfoHeaderSize, kMpeg4StreamHeaders, sizeof kMpeg4StreamHeaders);
        break;
    }
    case DecoderKind::Ac3: {
        WAVEFORMATEX w;
        w.wFormatTag = WAVE_FORMAT_DOLBY_AC3;
        w.nChannels = 6;
        w.nSamplesPerSec = 48000;
        // 48000 bytes per second is 384 kbit/s. At that rate a frame of 1536 samples, 32 ms at
        // 48000 Hz, takes 1536 bytes, which is the block alignment set below.
        w.nAvgBytesPerSec = 48000;
        w.nBlockAlign = 1536;
        WriteWaveFormatEx(w, block);
        break;
    }
    case DecoderKind::Aac: {
        WAVEFORMATEX w;
        w.wFormatTag = WAVE_FORMAT_RAW_AAC1;
        w.nChannels = 2;
        w.nSamplesPerSec = 48000;
        w.nBlockAlign = 1;
        w.wBitsPerSample = 16;
        // cbSize announces the two configuration bytes copied in behind the structure. Without it
        // a reader of the format would not know that they are there.
        w.cbSize = sizeof kAacAudioSpecificConfig;
        WriteWaveFormatEx(w, block);
        std::memcpy(block + kWaveFormatExSize, kAacAudioSpecificConfig, sizeof kAacAudioSpecificConfig);
        break;
    }
    }
    return true;
}

HRESULT CDecoderTestPin::GetMediaType(CMediaType *pMediaType)
{
    // The filter's state lock is held while m_mt is copied. SetTestMediaType does not take this
    // lock, so it has to finish before negotiation starts.
    CAutoLock lock(m_pFilter->pStateLock());
    if (!pMediaType)
        return E_POINTER;
    return CopyMediaType(pMediaType, &m_mt);
}

HRESULT CDecoderTestPin::DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pRequest)
{
    CAutoLock lock(m_pFilter->pStateLock());
    if (!pAlloc || !pRequest)
        return E_POINTER;
    if (pRequest->cBuffers == 0)
        pRequest->cBuffers = 1;
    // The size is fixed whatever the other side asked for, while the buffer count is only raised
    // from 0 to 1.
    pRequest->cbBuffer = 8192;
    ALLOCATOR_PROPERTIES actual;
    const HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
    if (FAILED(hr))
        return hr;
    // An allocator may accept the request and still grant less. A grant of 4096 bytes, for
    // example, is refused here, while a larger one is accepted.
    if (actual.cbBuffer < pRequest->cbBuffer)
        return E_FAIL;
    return S_OK;
}

// ---- CDecoderTestSource -------------------------------------------------------------------------

CDecoderTestSource::CDecoderTestSource(HRESULT *phr) : CSource(nullptr, nullptr, CLSID_DecoderTestSource, phr) {}

CDecoderTestSource::~CDecoderTestSource()
{
    // Runs before the CSource destructor, so the base filter still exists while the pin goes.
    // Deleting a null pin does nothing.
    delete m_pin;
}

void CDecoderTestSource::AdoptPin(CDecoderTestPin *pin, HRESULT *phr)
{
    // Call this once per source: a second call would replace the pointer without deleting the
    // earlier pin.
    m_pin = pin;
    // Overwrites whatever the pin's constructor stored, so the code tells only whether the pin
    // could be allocated.
    if (phr)
        *phr = pin ? S_OK : E_OUTOFMEMORY;
}

// The result is null when the filter cannot be allocated. A filter whose pin could not be
// allocated is still returned, so Pin() has to be checked as well.
ComPtr<CDecoderTestSource> CreateDecoderTestSource(DecoderKind kind)
{
    HRESULT hr = S_OK;
    CDecoderTestSource *source = nullptr;
    switch (kind) {
    case DecoderKind::Mpeg2:
        source = new (std::nothrow) CDummySrc(&hr);
        break;
    case DecoderKind::Avc:
        source = new (std::nothrow) CDummyAVCSrc(&hr);
        break;
    case DecoderKind::Mpeg4:
        source = new (std::nothrow) CDummyMPEG4Src(&hr);
        break;
    case DecoderKind::Ac3:
        source = new (std::nothrow) CDummyAC3Src(&hr);
        break;
    case DecoderKind::Aac:
        source = new (std::nothrow) CDummyACCSrc(&hr);
        break;
    }
    // The constructor's result code is not looked at: only whether the object exists.
    return ComPtr<CDecoderTestSource>(source);
}
