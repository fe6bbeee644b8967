/*
 * Writes RGB24 video and already encoded audio from separate input pins through the Windows Media
 * writer into one ASF stream, which leaves by an output pin or by attached sinks. Agreeing on a
 * pin's media type adds or adapts a stream in the profile, so settings that shape a stream must
 * come before the connection. The first pin to become active ties pins to writer inputs by
 * connection name and begins writing; the first to stop ends it. In between, samples of all pins
 * pass through WriteInputSample, where one that runs too far ahead waits for the others.
 */
#include "foundation/AsfMuxFilter.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "foundation/LastError.h"
#include "foundation/Timecode.h"
#include "platform/FileOpen.h"
#include "platform/graph/FormatBlocks.h"

namespace {

// Data-unit extensions of a video stream: pixel aspect ratio (2 bytes) and content type (1 byte).
constexpr GUID kExtensionPixelAspectRatio =
    MakeGuid(0x1B1EE554, 0xF9EA, 0x4BC8, 0x82, 0x1A, 0x37, 0x6B, 0x74, 0xE4, 0xC4, 0xB8);
constexpr GUID kExtensionContentType =
    MakeGuid(0xD590DC20, 0x07BC, 0x436C, 0x9C, 0xF7, 0xF3, 0xBB, 0xFB, 0xF1, 0xA4, 0xDC);

// Encoder quality for the levels 0 to 28 that SetQuality takes; the index is clamped there, so the
// table's length and that clamp must change together.
constexpr DWORD kQuality[29] = {1,  4,  8,  11, 15, 18, 22, 25, 29, 33, 36, 40, 43, 47, 50,
                                54, 58, 61, 65, 68, 72, 75, 79, 83, 86, 90, 93, 97, 100};

constexpr REFERENCE_TIME kLeadLimit = 5000000;        // an input may run 0.5 s ahead of another
// Negative on purpose: video may go on only once audio is at least this far ahead. With audio at
// 1.1 s, video at 1.0 s waits; with audio at 1.25 s it passes.
constexpr REFERENCE_TIME kVideoBehindAudio = -2000000; // video stays 0.2 s behind the audio
constexpr LONGLONG kKeyFrameSpacing = 50000000;       // 5 s
constexpr qint64 kMaxProfileBytes = 4 << 20;

// The audio subtype of a wave format tag.
GUID AudioSubtype(WORD tag) { return FourCCGuid(tag); }

// The format block may be too short to hold a tag; 0 then matches none of the tags compared with
// it.
WORD FormatTag(const CMediaType& mt) { return mt.cbFormat >= 2 ? GetLE16(mt.pbFormat) : 0; }

// The writer's property calls take values as raw bytes, so numbers and BOOLs alike go in as four
// little-endian bytes.
void PutDword(BYTE (&b)[4], DWORD v) { PutLE32(b, v); }

} // namespace

// ---- VAsfMuxFilter ------------------------------------------------------------------------------

VAsfMuxFilter::VAsfMuxFilter(HRESULT* phr) : CBaseFilter("AsfMuxFilter", nullptr, &m_Lock, CLSID_AsfMuxFilter, phr)
{
    // A failure of the base class is left in *phr and nothing is created.
    if (phr && FAILED(*phr)) return;
    // Each step needs the one before it, and the chain stops at the first failure.
    HRESULT hr = WMCreateProfileManager(&m_pProfileManager);
    if (SUCCEEDED(hr)) hr = m_pProfileManager->CreateEmptyProfile(WMT_VER_9_0, &m_pProfile);
    if (SUCCEEDED(hr)) hr = WMCreateWriter(nullptr, &m_pWriter);
    if (SUCCEEDED(hr)) {
        m_pWriterAdvanced = m_pWriter.As<IWMWriterAdvanced>();
        hr = m_pWriterAdvanced ? m_pWriterAdvanced->SetSyncTolerance(0) : E_NOINTERFACE;
    }
    // Half a set of writer objects is of no use, so all four are dropped and the error is handed
    // to the creator, which deletes the filter.
    if (FAILED(hr)) {
        m_pWriterAdvanced = nullptr;
        m_pWriter = nullptr;
        m_pProfile = nullptr;
        m_pProfileManager = nullptr;
        if (phr) *phr = hr;
    }
}

VAsfMuxFilter::~VAsfMuxFilter() = default;

// ---- CAsfMuxInputPin ----------------------------------------------------------------------------

namespace {
// Input 1 becomes "in/01". Inputs count from 1, which leaves 0 free as "no input" in EndInput.
QString InputPinName(WORD n) { return QString::asprintf("in/%02hu", n); }
} // namespace

CAsfMuxInputPin::CAsfMuxInputPin(VAsfMuxFilter* filter, WORD input, HRESULT* phr)
    : CBaseInputPin("AsfMuxInputPin", filter, filter->FilterLock(), phr, InputPinName(input)), m_pMux(filter),
      m_nInput(input)
{
}

// The writer starts after the base class has made the pin ready. Every input calls StartInput, but
// once one has begun writing the others find it done.
HRESULT CAsfMuxInputPin::Active()
{
    HRESULT hr = CBaseInputPin::Active();
    if (FAILED(hr)) return hr;
    return m_pMux->StartInput(m_nInput);
}

HRESULT CAsfMuxInputPin::Inactive()
{
    HRESULT hr = CBaseInputPin::Inactive();
    // The filter is told even when the base class failed; otherwise the writer would stay open and
    // a waiting input would not be woken. The base class's error is the one returned first.
    HRESULT stop = m_pMux->StopInput(m_nInput);
    return FAILED(hr) ? hr : stop;
}

// This check has an effect: accepting a type creates or changes the input's stream in the profile.
// Once the input has a connection name, later checks succeed without looking at the type.
HRESULT CAsfMuxInputPin::CheckMediaType(const CMediaType* pmt) { return m_pMux->ConfigureInput(m_nInput, pmt); }

HRESULT CAsfMuxInputPin::GetMediaType(int iPosition, CMediaType*)
{
    // The input proposes no types of its own; the upstream pin has to offer one.
    return iPosition < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

HRESULT CAsfMuxInputPin::QueryInternalConnections(ComPtr<IPin>* apPin, ULONG* nPin)
{
    return m_pMux->GetInternalConnections(m_nInput, apPin, nPin);
}

HRESULT CAsfMuxInputPin::EndOfStream()
{
    // While flushing or stopped the end of stream is not counted, so it cannot complete the job.
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    return m_pMux->EndInput(m_nInput);
}

HRESULT CAsfMuxInputPin::BeginFlush()
{
    HRESULT hr = CBaseInputPin::BeginFlush();
    m_evWake.Set(); // a flush must not find this input waiting for the others
    return hr;
}

HRESULT CAsfMuxInputPin::GetAllocator(ComPtr<IMemAllocator>* ppAllocator)
{
    CAutoLock lock(m_pMux->FilterLock());
    return CBaseInputPin::GetAllocator(ppAllocator);
}

// The filter calls back into the pin's BaseReceive for the standard checks before it handles the
// sample.
HRESULT CAsfMuxInputPin::Receive(IMediaSample* pSample) { return m_pMux->WriteInputSample(m_nInput, pSample); }

// ---- CAsfMuxFilter ------------------------------------------------------------------------------

HRESULT CreateAsfMuxFilter(ComPtr<IBaseFilter>* filter)
{
    if (!filter) return E_POINTER;
    HRESULT hr = S_OK;
    auto* mux = new (std::nothrow) CAsfMuxFilter(&hr);
    if (!mux) return E_OUTOFMEMORY;
    // No reference has been taken yet, so a filter that failed to construct is deleted directly;
    // after this the caller's pointer owns it.
    if (FAILED(hr)) {
        delete mux;
        return hr;
    }
    *filter = ComPtr<IBaseFilter>(static_cast<IBaseFilter*>(mux));
    return S_OK;
}

CAsfMuxFilter::CAsfMuxFilter(HRESULT* phr) : VAsfMuxFilter(phr) {}

CAsfMuxFilter::~CAsfMuxFilter()
{
    if (m_pOutput) {
        // The writer must let go of the sink before the pin that provides it is deleted.
        if (m_pWriterAdvanced) m_pWriterAdvanced->RemoveSink(m_pOutput->Sink());
        delete m_pOutput;
    }
    for (auto*& pin : m_pInputs) {
        delete pin;
        pin = nullptr;
    }
}

// Counting the pins may also create one: when all inputs are connected, a new one is added and the
// pin version raised so that enumerators start again. With two inputs connected the third is made
// here, and the result is 3, or 4 with the output pin.
int CAsfMuxFilter::GetPinCount()
{
    CAutoLock lock(&m_Lock);
    // Exactly one input waits unconnected, until 63 exist.
    bool allConnected = true;
    for (WORD i = 1; i < m_nInputs; ++i)
        if (!m_pInputs[i]->IsConnected()) allConnected = false;
    while (allConnected && m_nInputs - 1 < kMaxInputs) {
        HRESULT hr = S_OK;
        auto* pin = new (std::nothrow) CAsfMuxInputPin(this, m_nInputs, &hr);
        // Failing to make a spare input is no error here; the count covers the pins that exist.
        if (!pin) break;
        if (FAILED(hr)) {
            delete pin;
            break;
        }
        m_pInputs[m_nInputs++] = pin;
        IncrementPinVersion();
        // The new pin is unconnected, so the loop ends after one pass.
        allConnected = false;
    }
    return (m_nInputs - 1) + (m_pOutput ? 1 : 0);
}

// The output pin, if there is one, comes first and moves the inputs up by one. Slot 0 of m_pInputs
// is not an input, so without an output pin index 0 is shifted to input 1.
CBasePin* CAsfMuxFilter::GetPin(int n)
{
    CAutoLock lock(&m_Lock);
    if (n < 0) return nullptr;
    if (m_pOutput) {
        if (n == 0) return m_pOutput;
    } else {
        ++n;
    }
    return n < m_nInputs ? m_pInputs[size_t(n)] : nullptr;
}

HRESULT CAsfMuxFilter::GetInternalConnections(WORD, ComPtr<IPin>* apPin, ULONG* nPin)
{
    // Asked with a count of 0, it answers S_FALSE and the room needed (1); asked again with room,
    // it fills in the output pin. Each input leads to that same pin, so the input number plays no
    // part.
    if (!nPin) return E_POINTER;
    CAutoLock lock(&m_Lock);
    if (!m_pOutput) {
        *nPin = 0;
        return S_OK;
    }
    if (*nPin == 0) {
        *nPin = 1;
        return S_FALSE;
    }
    if (!apPin) return E_INVALIDARG;
    apPin[0] = m_pOutput;
    *nPin = 1;
    return S_OK;
}

// Builds the VC-1 stream for one video input: takes a codec format as the pattern, puts the wanted
// size and quality into it, adds it to the profile and names it after its stream number. The
// number goes back to ConfigureInput, which looks the stream up again to extend it.
HRESULT CAsfMuxFilter::VideoStream(const CMediaType& input, WORD* number)
{
    BITMAPINFOHEADER in;
    VIDEOINFOHEADER src;
    GetBitmapInfoHeader(input, in);
    ReadVideoInfoHeader({input.pbFormat, input.cbFormat}, src);
    auto info = m_pProfileManager.As<IWMCodecInfo>();
    if (!info) return NS_E_VIDEO_CODEC_NOT_INSTALLED;
    // The VC-1 format, searching the codecs from the last.
    ComPtr<IWMStreamConfig> config;
    CMediaType format;
    DWORD codecs = 0;
    info->GetCodecInfoCount(WMMEDIATYPE_Video, &codecs);
    // Both loops also test config, so the first match ends the whole search. A format qualifies
    // when it is VC-1 in a VIDEOINFOHEADER and has at least the input's bit depth, 24 for RGB24.
    for (DWORD c = codecs; c-- > 0 && !config;) {
        DWORD formats = 0;
        info->GetCodecFormatCount(WMMEDIATYPE_Video, c, &formats);
        for (DWORD f = 0; f < formats && !config; ++f) {
            ComPtr<IWMStreamConfig> candidate;
            if (FAILED(info->GetCodecFormat(WMMEDIATYPE_Video, c, f, &candidate)) || !candidate) continue;
            auto props = candidate.As<IWMMediaProps>();
            CMediaType mt;
            BITMAPINFOHEADER bih;
            if (props && SUCCEEDED(props->GetMediaType(&mt)) && mt.formattype == FORMAT_VideoInfo &&
                GetBitmapInfoHeader(mt, bih) && bih.biBitCount >= in.biBitCount && mt.subtype == WMMEDIASUBTYPE_WVC1) {
                config = candidate;
                format = mt;
            }
        }
    }
    if (!config) return NS_E_VIDEO_CODEC_NOT_INSTALLED;

    VIDEOINFOHEADER v;
    ReadVideoInfoHeader({format.pbFormat, format.cbFormat}, v);
    // The bit rate is nominal, here and on the stream: the encoder works to a quality, set below,
    // and not to a rate.
    v.dwBitRate = 1;
    v.rcSource.left = v.rcSource.top = 0;
    // A width above 0 means that an output size was set. It fills source and target alike;
    // otherwise the input's own rectangle and bitmap size are used.
    if (m_outWidth > 0) {
        v.rcSource.right = v.rcTarget.right = v.bmiHeader.biWidth = m_outWidth;
        v.rcSource.bottom = v.rcTarget.bottom = v.bmiHeader.biHeight = m_outHeight;
    } else {
        v.rcSource.right = v.rcTarget.right = src.rcSource.right;
        v.rcSource.bottom = v.rcTarget.bottom = src.rcSource.bottom;
        v.bmiHeader.biWidth = in.biWidth;
        v.bmiHeader.biHeight = in.biHeight;
    }
    v.AvgTimePerFrame = src.AvgTimePerFrame;
    WriteVideoInfoHeader(v, format.pbFormat);

    if (auto video = config.As<IWMVideoMediaProps>()) {
        video->SetQuality(m_dwQuality);
        video->SetMaxKeyFrameSpacing(kKeyFrameSpacing);
    }
    // This stream is made just to obtain a free stream number, which then goes to the codec's
    // configuration; that one is added to the profile.
    ComPtr<IWMStreamConfig> fresh;
    HRESULT hr = m_pProfile->CreateNewStream(WMMEDIATYPE_Video, &fresh);
    if (FAILED(hr)) return hr;
    WORD n = 0;
    fresh->GetStreamNumber(&n);
    if (FAILED(hr = config->SetStreamNumber(n))) return hr;
    config->SetStreamName("Video Stream");
    config->SetConnectionName("Video");
    config->SetBitrate(1);
    config->SetBufferWindow(0);
    if (FAILED(hr = config.As<IWMMediaProps>()->SetMediaType(&format))) return hr;
    // Quality-based variable bit rate: the quality is fixed, and the peak rate and peak buffer
    // stay 0 because no limit is asked for.
    if (auto vault = config.As<IWMPropertyVault>()) {
        BYTE value[4];
        PutDword(value, 1);
        vault->SetProperty("_VBRENABLED", WMT_TYPE_BOOL, value, 4);
        PutDword(value, m_dwQuality);
        vault->SetProperty("_VBRQUALITY", WMT_TYPE_DWORD, value, 4);
        PutDword(value, 0);
        vault->SetProperty("_RMAX", WMT_TYPE_DWORD, value, 4);
        vault->SetProperty("_BMAX", WMT_TYPE_DWORD, value, 4);
    }
    if (FAILED(hr = m_pProfile->AddStream(config.Get()))) return hr;
    config->GetStreamNumber(&n);
    // ASF holds a stream number in 7 bits, so 127 is the highest possible.
    if (n > 127) return E_FAIL;
    *number = n;
    // The name carries the stream number to be unique. StartInput finds the pin of a writer input
    // by comparing these names, so the profile and the pin must hold the same one.
    config->SetConnectionName(QStringLiteral("CON%1").arg(n));
    return m_pProfile->ReconfigStream(config.Get());
}

// Checks a video type, then either builds its stream or finds one in a loaded profile, and works
// out the pixel aspect ratio for a changed size. It accepts uncompressed RGB24 with a
// VIDEOINFOHEADER that fits inside the format block.
HRESULT CAsfMuxFilter::ConfigureVideo(CAsfMuxInputPin* pin, WORD* number, const CMediaType& mt)
{
    if (mt.subtype != MEDIASUBTYPE_RGB24) return VFW_E_TYPE_NOT_ACCEPTED;
    if (mt.formattype != FORMAT_VideoInfo) return VFW_E_UNSUPPORTED_VIDEO;
    VIDEOINFOHEADER v;
    if (!mt.pbFormat || mt.cbFormat < kVideoInfoHeaderSize || !ReadVideoInfoHeader({mt.pbFormat, mt.cbFormat}, v) ||
        mt.cbFormat < v.bmiHeader.biSize + kVideoInfoBmiOffset)
        return VFW_E_INVALID_MEDIA_TYPE;
    if (v.bmiHeader.biCompression != BI_RGB) return VFW_E_TYPE_NOT_ACCEPTED;
    CMediaType work = mt;
    // An empty source rectangle stands for the whole picture. The height is taken without its
    // sign, as top-down bitmaps have a negative one, and is capped because the magnitude of the
    // lowest LONG does not fit a LONG.
    if (v.rcSource.right == 0 || v.rcSource.bottom == 0) {
        const LONG rows = LONG(std::min<int64_t>(std::abs(int64_t(v.bmiHeader.biHeight)), 0x7FFFFFFF));
        v.rcSource = v.rcTarget = RECT{0, 0, v.bmiHeader.biWidth, rows};
        WriteVideoInfoHeader(v, work.pbFormat);
    }
    // Used by WriteInputSample to work out a missing stop time.
    pin->m_rtFrameDuration = v.AvgTimePerFrame;

    if (!m_bProfileFromFile) {
        HRESULT hr = VideoStream(work, number);
        if (FAILED(hr)) return hr;
    } else {
        DWORD count = 0;
        if (FAILED(m_pProfile->GetStreamCount(&count))) return VFW_E_UNSUPPORTED_STREAM;
        bool found = false;
        // Profile streams are numbered from 1. The first one of the input's major type is used,
        // together with the connection name stored in the profile.
        for (DWORD n = 1; n <= count && !found; ++n) {
            ComPtr<IWMStreamConfig> s;
            GUID type;
            if (FAILED(m_pProfile->GetStreamByNumber(WORD(n), &s)) || FAILED(s->GetStreamType(&type)))
                return VFW_E_UNSUPPORTED_STREAM;
            if (type != mt.majortype) continue;
            if (FAILED(s->GetConnectionName(&pin->m_connectionName))) return VFW_E_UNSUPPORTED_STREAM;
            *number = WORD(n);
            found = true;
        }
        if (!found) return E_FAIL;
    }

    // Encoding at another size keeps the picture's shape: the pixels get the aspect that does it.
    if (m_outWidth > 0 && m_bKeepAspect) {
        const uint64_t srcW = uint64_t(std::max<LONG>(v.rcSource.right, 0));
        const uint64_t srcH = uint64_t(std::abs(int64_t(v.rcSource.bottom)));
        // The new ratio is the old one times source width / height, times output height / width.
        // Source 720x576 with 16:15 pixels encoded at 640x480 gives 16*480*720 = 5529600 and
        // 15*640*576 = 5529600, so 1:1.
        uint64_t X = uint64_t(m_aspectX) * uint64_t(m_outHeight) * srcW;
        uint64_t Y = uint64_t(m_aspectY) * uint64_t(m_outWidth) * srcH;
        if (X > 0 && Y > 0) {
            const uint64_t g = Gcd64(X, Y);
            X /= g;
            Y /= g;
            // Each side is stored in one byte. The larger becomes 255 and the other shrinks with
            // it, but not below 1: 300:299 becomes 255:254.
            if (X > 255 || Y > 255) {
                if (X >= Y) {
                    Y = std::max<uint64_t>(1, Y * 255 / X);
                    X = 255;
                } else {
                    X = std::max<uint64_t>(1, X * 255 / Y);
                    Y = 255;
                }
            }
            // The result replaces the ratio that was set; ConfigureInput and StartInput read it
            // from here.
            m_aspectX = BYTE(X);
            m_aspectY = BYTE(Y);
        }
    }
    // From now on the last sample time follows the video alone.
    m_bHasVideo = true;
    return S_OK;
}

// Checks and normalizes an audio type and puts it into the profile as a stream whose number is the
// input's own. WriteInputSample relies on that equality when it passes the input number as the
// stream number. *created tells the caller whether a later failure has to take the stream out
// again.
HRESULT CAsfMuxFilter::ConfigureAudio(CAsfMuxInputPin* pin, WORD number, const CMediaType& mt, bool* created)
{
    if (mt.formattype != FORMAT_WaveFormatEx) return VFW_E_UNSUPPORTED_AUDIO;
    WAVEFORMATEX w;
    // The block must hold the header and the extra bytes that cbSize announces.
    if (!mt.pbFormat || !ReadWaveFormatEx({mt.pbFormat, mt.cbFormat}, w) || mt.cbFormat < kWaveFormatExSize + w.cbSize)
        return VFW_E_INVALID_MEDIA_TYPE;
    const WORD tag = w.wFormatTag;
    CMediaType use = mt;
    // The tag of an extensible format says nothing about the coding; its SubFormat does, and it
    // must agree with the media type.
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
        WAVEFORMATEXTENSIBLE x;
        if (!ReadWaveFormatExtensible({mt.pbFormat, mt.cbFormat}, x)) return VFW_E_INVALID_MEDIA_TYPE;
        if (x.SubFormat != mt.subtype) return VFW_E_TYPE_NOT_ACCEPTED;
    } else if (mt.subtype == MEDIASUBTYPE_MPEG1Packet || mt.subtype == MEDIASUBTYPE_MPEG1Payload) {
        // The MPEG-1 subtypes describe the packaging, so the subtype is made from the format tag
        // instead.
        use.subtype = AudioSubtype(tag);
    } else if (mt.subtype == MEDIASUBTYPE_DOLBY_AC3 ||
               (mt.subtype == AudioSubtype(tag) && (tag == 0x2000 || tag == 0x0240 || tag == 0x0241))) {
        // AC-3 may arrive under several tags; one tag and its matching subtype are used for all of
        // them. The changes go into a copy and leave the caller's type alone.
        PutLE16(use.pbFormat, WAVE_FORMAT_DOLBY_AC3);
        use.subtype = AudioSubtype(WAVE_FORMAT_DOLBY_AC3);
    } else if (mt.subtype != AudioSubtype(tag)) {
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // MPEG layer 3 described as MPEG audio: the MP3 format. The layer field is read only where the
    // format block has it.
    if (FormatTag(use) == WAVE_FORMAT_MPEG && use.cbFormat >= kWaveFormatExSize + 2 &&
        GetLE16(use.pbFormat + kWaveFormatExSize) == ACM_MPEG_LAYER3) {
        CMediaType mp3(MEDIATYPE_Audio);
        mp3.subtype = AudioSubtype(WAVE_FORMAT_MPEGLAYER3);
        mp3.formattype = FORMAT_WaveFormatEx;
        BYTE* b = mp3.AllocFormatBuffer(kMpegLayer3WaveFormatSize);
        // The first 16 bytes (tag, channels, rates, block size, bits) are common to both formats.
        // The tag is then replaced and the MP3 fields follow: 18 bytes of header plus a cbSize of
        // 12 make 30.
        std::memcpy(b, use.pbFormat, 16);
        PutLE16(b, WAVE_FORMAT_MPEGLAYER3);
        PutLE16(b + 16, 12);       // cbSize
        PutLE16(b + 18, 1);        // identifier
        PutLE32(b + 20, 2);        // flags
        PutLE16(b + 24, 500);      // block size
        PutLE16(b + 26, 1);        // frames per block
        PutLE16(b + 28, 0);        // codec delay
        use = mp3;
    }
    WAVEFORMATEX used;
    ReadWaveFormatEx({use.pbFormat, use.cbFormat}, used);
    const DWORD bytesPerSecond = used.nAvgBytesPerSec;
    // A format given through SetAudioFormat takes the place of the pin's in the stream; the byte
    // rate still comes from the pin's type.
    const CMediaType& stream = m_mtAudio.majortype.IsNull() ? use : m_mtAudio;

    CAutoLock lock(&m_Lock);
    ComPtr<IWMStreamConfig> s;
    HRESULT hr = m_pProfile->GetStreamByNumber(number, &s);
    // A missing stream is the normal case with a profile built here. One that exists, as a loaded
    // profile may have, is reconfigured instead; other errors end the attempt.
    if (hr == NS_E_INVALID_STREAM) {
        hr = m_pProfile->CreateNewStream(WMMEDIATYPE_Audio, &s);
        if (FAILED(hr)) return hr;
        if (FAILED(hr = s->SetStreamNumber(number))) return hr;
        s->SetStreamName("Audio Stream");
        *created = true;
    } else if (FAILED(hr)) {
        return hr;
    }
    auto props = s.As<IWMMediaProps>();
    if (!props) return E_NOINTERFACE;
    if (FAILED(hr = props->SetMediaType(&stream))) return hr;
    s->SetBufferWindow(DWORD(-1));
    // Bytes to bits: 16000 bytes per second are 128000 bits per second.
    s->SetBitrate(8 * bytesPerSecond);
    hr = *created ? m_pProfile->AddStream(s.Get()) : m_pProfile->ReconfigStream(s.Get());
    if (FAILED(hr)) {
        *created = false;
        return hr;
    }
    WORD n = 0;
    s->GetStreamNumber(&n);
    if (n > 127) return E_FAIL;
    pin->m_connectionName = QStringLiteral("CON%1").arg(n);
    s->SetConnectionName(pin->m_connectionName);
    hr = m_pProfile->ReconfigStream(s.Get());
    if (FAILED(hr)) return hr;
    // Lets WriteInputSample derive an audio sample's duration from its length.
    pin->m_nBytesPerSec = bytesPerSecond;
    return S_OK;
}

// Runs when a pin checks a media type. The pin's connection name doubles as the mark that it is
// configured, so the failure paths below clear it and another type can be tried.
HRESULT CAsfMuxFilter::ConfigureInput(WORD input, const CMediaType* pmt)
{
    CAsfMuxInputPin* pin;
    {
        CAutoLock lock(&m_Lock);
        pin = input < m_nInputs ? m_pInputs[input] : nullptr;
    }
    if (!pin) return E_UNEXPECTED;
    if (!pin->m_connectionName.isEmpty()) return S_OK; // configured before
    if (!pmt) return E_POINTER;

    // Audio keeps this number for its stream; ConfigureVideo may replace it with the one the
    // profile gave.
    WORD number = input;
    bool audio = false, createdAudio = false;
    HRESULT hr;
    if (pmt->majortype == MEDIATYPE_Video) {
        hr = ConfigureVideo(pin, &number, *pmt);
    } else if (pmt->majortype == MEDIATYPE_Audio) {
        audio = true;
        hr = ConfigureAudio(pin, number, *pmt, &createdAudio);
    } else {
        return VFW_E_UNSUPPORTED_STREAM;
    }
    if (FAILED(hr)) {
        pin->m_connectionName.clear();
        return hr;
    }

    CAutoLock lock(&m_Lock);
    if (!audio) {
        ComPtr<IWMStreamConfig> s;
        if (SUCCEEDED(m_pProfile->GetStreamByNumber(number, &s))) {
            if (auto s2 = s.As<IWMStreamConfig2>()) {
                // Extensions have to be declared in the stream before the writer gets the profile.
                // Square pixels (equal sides) need no aspect ratio entry.
                if (m_aspectX != m_aspectY) s2->AddDataUnitExtension(kExtensionPixelAspectRatio, 2, nullptr, 0);
                if (m_bInterlaced) s2->AddDataUnitExtension(kExtensionContentType, 1, nullptr, 0);
            }
            m_pProfile->ReconfigStream(s.Get());
            if (pin->m_connectionName.isEmpty()) s->GetConnectionName(&pin->m_connectionName);
        }
    }
    // The writer learns of the stream by being given the whole profile again. A profile from a
    // file was handed over in LoadProfile.
    if (!m_bProfileFromFile) {
        hr = m_pWriter->SetProfile(m_pProfile.Get());
        if (FAILED(hr)) {
            // A stream made for this attempt must not stay behind, or the next type tried would
            // find it in the profile.
            if (createdAudio) m_pProfile->RemoveStreamByNumber(number);
            pin->m_connectionName.clear();
            // S_FALSE rejects this type as a plain mismatch, where a failure code would look like
            // an error of the filter.
            return hr == NS_E_INVALID_OUTPUT_FORMAT ? S_FALSE : hr;
        }
    }
    pin->m_bAudio = audio;
    // Audio bypasses the writer's encoder and is stored as it arrives; video goes through it.
    pin->m_bRaw = audio;
    // One duration source is kept per pin and the other zeroed, because WriteInputSample tries the
    // frame duration before the byte rate.
    if (audio) pin->m_rtFrameDuration = 0;
    else pin->m_nBytesPerSec = 0;
    return S_OK;
}

// The first active input sets up the writer for all connected ones, since input formats and
// settings must be in place before BeginWriting. For each writer input it finds the pin with the
// same connection name and stores the writer's index in it, as the writer's order need not be that
// of the pins.
HRESULT CAsfMuxFilter::StartInput(WORD)
{
    CAutoLock lock(&m_Lock);
    if (m_bWriting) return S_OK;
    DWORD inputs = 0;
    HRESULT hr = m_pWriter->GetInputCount(&inputs);
    if (FAILED(hr)) return hr;
    for (DWORD i = 0; i < inputs; ++i) {
        ComPtr<IWMInputMediaProps> props;
        if (FAILED(hr = m_pWriter->GetInputProps(i, &props))) return hr;
        QString name;
        props->GetConnectionName(&name);
        for (WORD k = 1; k < m_nInputs; ++k) {
            CAsfMuxInputPin* pin = m_pInputs[k];
            if (!pin->IsConnected() || pin->m_connectionName != name) continue;
            pin->m_nWriterInput = i;
            const CMediaType& mt = pin->CurrentMediaType();
            if (pin->m_bAudio) {
                if (!pin->m_bRaw) {
                    props->SetMediaType(&mt);
                    if (FAILED(hr = m_pWriter->SetInputProps(i, props.Get()))) return hr;
                }
                break;
            }
            // Video: the writer's input format of the pin's subtype, at the pin's size.
            DWORD formats = 0;
            m_pWriter->GetInputFormatCount(i, &formats);
            ComPtr<IWMInputMediaProps> format;
            CMediaType fmt;
            // The loop stops at the match, so fmt still holds that format's type when it is edited
            // below.
            for (DWORD f = 0; f < formats && !format; ++f) {
                ComPtr<IWMInputMediaProps> candidate;
                if (SUCCEEDED(m_pWriter->GetInputFormat(i, f, &candidate)) && candidate &&
                    SUCCEEDED(candidate->GetMediaType(&fmt)) && fmt.subtype == mt.subtype)
                    format = candidate;
            }
            if (!format) return NS_E_INVALID_INPUT_FORMAT;
            VIDEOINFOHEADER pinInfo, v;
            if (!ReadVideoInfoHeader({mt.pbFormat, mt.cbFormat}, pinInfo) ||
                !ReadVideoInfoHeader({fmt.pbFormat, fmt.cbFormat}, v))
                return NS_E_INVALID_INPUT_FORMAT;
            const LONG width = pinInfo.bmiHeader.biWidth, height = pinInfo.bmiHeader.biHeight;
            v.bmiHeader.biWidth = width;
            v.bmiHeader.biHeight = height;
            v.rcSource = v.rcTarget = RECT{0, 0, width, height};
            v.AvgTimePerFrame = pinInfo.AvgTimePerFrame;
            // Bitmap rows are padded to 4 bytes: at 24 bits, 350 pixels take 1050 bytes, rounded
            // up to 1052, so 240 rows need 252480. The 64-bit steps keep the product from
            // overflowing on the way.
            v.bmiHeader.biSizeImage =
                DWORD(((int64_t(v.bmiHeader.biBitCount / 8) * width + 3) & ~int64_t(3)) * std::abs(int64_t(height)));
            WriteVideoInfoHeader(v, fmt.pbFormat);
            format->SetMediaType(&fmt);
            if (FAILED(hr = m_pWriter->SetInputProps(i, format.Get()))) return hr;
            // Interlaced coding applies only while the fields are kept; a picture that is
            // deinterlaced is coded as progressive.
            if (m_bInterlaced && !m_bDeinterlace) {
                BYTE yes[4];
                PutDword(yes, 1);
                if (FAILED(hr = m_pWriterAdvanced->SetInputSetting(i, "InterlacedCoding", WMT_TYPE_BOOL, yes, 4)))
                    return hr;
            }
            if (m_bDeinterlace) {
                // Mode 2 is the half-size method, chosen when the output has at most half the
                // source's lines: 576 to 288 gives 2, 576 to 480 gives 1.
                const bool half = m_outHeight > 0 && int64_t(m_outHeight) * 2 <= int64_t(pinInfo.rcSource.bottom);
                BYTE mode[4];
                PutDword(mode, half ? 2 : 1);
                if (FAILED(hr = m_pWriterAdvanced->SetInputSetting(i, "DeinterlaceMode", WMT_TYPE_DWORD, mode, 4)))
                    return hr;
            }
            if (m_aspectX != m_aspectY) {
                auto header = m_pWriter.As<IWMHeaderInfo>();
                BYTE x[4], y[4];
                PutDword(x, m_aspectX);
                PutDword(y, m_aspectY);
                if (!header || FAILED(hr = header->SetAttribute(k, "AspectRatioX", WMT_TYPE_DWORD, x, 4)) ||
                    FAILED(hr = header->SetAttribute(k, "AspectRatioY", WMT_TYPE_DWORD, y, 4)))
                    return FAILED(hr) ? hr : E_NOINTERFACE;
            }
        }
    }
    hr = m_pWriter->BeginWriting();
    if (FAILED(hr)) return hr;
    // Set only on success, so after a failure the next input to start tries again.
    m_bWriting = true;
    return S_OK;
}

// True when at least one input is connected and every connected one has ended. Without connections
// it is false, so a job that had no input does not count as complete.
bool CAsfMuxFilter::AllInputsEnded() const
{
    bool any = false;
    for (WORD k = 1; k < m_nInputs; ++k) {
        const CAsfMuxInputPin* pin = m_pInputs[k];
        if (!pin->IsConnected()) continue;
        any = true;
        if (!pin->m_bEndOfStream) return false;
    }
    return any;
}

// The first input to stop ends the writing for all; the later ones find m_bWriting false and just
// reset their own state.
HRESULT CAsfMuxFilter::StopInput(WORD input)
{
    CAutoLock lock(&m_Lock);
    CAsfMuxInputPin* pin = input < m_nInputs ? m_pInputs[input] : nullptr;
    // Stopped before every stream ended: a cancelled or failed job, whose files must not look finished.
    const bool complete = AllInputsEnded();
    // Cleared for the next run, but only after the completeness test above, which needs this flag.
    if (pin) pin->m_bEndOfStream = false;
    HRESULT hr = S_OK;
    if (m_bWriting) {
        // Cancelling comes before EndWriting, which would otherwise finish the files as if they
        // were whole.
        if (!complete)
            for (auto& sink : m_fileSinks) sink->Cancel();
        hr = m_pWriter->EndWriting();
        m_bWriting = false;
    }
    // An input still waiting for its turn would hold up its streaming thread during the stop.
    for (WORD k = 1; k < m_nInputs; ++k)
        if (m_pInputs[k]->m_bWaiting) m_pInputs[k]->m_evWake.Set();
    return hr;
}

// Marks one input as ended and, once none is left running, passes the end on. Input 0 stands for
// no pin and ends all of them; WriteInputSample uses it after an output error.
HRESULT CAsfMuxFilter::EndInput(WORD input)
{
    CAutoLock lock(&m_Lock);
    if (input > 0 && input < m_nInputs) m_pInputs[input]->m_bEndOfStream = true;
    for (WORD k = 1; k < m_nInputs; ++k) {
        CAsfMuxInputPin* other = m_pInputs[k];
        if (k == input || !other->IsConnected() || other->m_bEndOfStream) continue;
        // The other may be waiting for the input that has just ended and would get no more samples
        // to wake it.
        if (other->m_bWaiting) other->m_evWake.Set();
        // With end on first stream the rest are marked ended as well, so StopInput later sees a
        // complete job and keeps the files.
        if (m_bEndOnFirstStream || input == 0) other->m_bEndOfStream = true;
        else return S_OK; // the others have not ended yet
    }
    if (m_pOutput) {
        m_pOutput->DeliverEndOfStream();
        // Errors of the output are kept by the pin and read after the end of stream went out, so a
        // failure while finishing is reported too.
        const HRESULT error = m_pOutput->LatchedError();
        if (FAILED(error)) {
            NotifyEvent(EC_ERRORABORT, error, 0);
            return error;
        }
        return S_OK;
    }
    // Without an output pin this filter is the last in its chain and has to report completion
    // itself. S_FALSE means the event found no taker.
    const HRESULT hr = NotifyEvent(EC_COMPLETE, S_OK, 0);
    return hr == S_FALSE ? E_UNEXPECTED : S_OK;
}

// Takes a sample from its pin to the writer: completes its times, holds it back while its stream
// is ahead, copies it into a writer buffer and sends it on, raw for audio, to the encoder for
// video. It runs on the upstream thread of each input, so shared positions and flags are touched
// under the filter lock.
HRESULT CAsfMuxFilter::WriteInputSample(WORD input, IMediaSample* sample)
{
    CAsfMuxInputPin* pin;
    {
        CAutoLock lock(&m_Lock);
        pin = input > 0 && input < m_nInputs ? m_pInputs[input] : nullptr;
    }
    if (!pin) return E_UNEXPECTED;
    HRESULT hr = pin->BaseReceive(sample);
    if (hr != S_OK) return hr;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data)) || !data) return VFW_E_BUFFER_NOTSET;
    const long length = sample->GetActualDataLength();
    if (length < 0) return VFW_E_SIZENOTSET;

    REFERENCE_TIME start = -1, stop = -1;
    hr = sample->GetTime(&start, &stop);
    if (hr == VFW_S_NO_STOP_TIME) stop = -1;
    else if (FAILED(hr)) start = stop = -1;
    {
        CAutoLock lock(&m_Lock);
        // S_FALSE tells the upstream filter to send no more.
        if (pin->m_bEndOfStream) return S_FALSE;
    }
    // After an output error more samples are pointless: all inputs are ended and the error goes
    // back upstream.
    if (m_pOutput && FAILED(m_pOutput->LatchedError())) return EndInput(0);

    // A sample without a start follows on from the end of the one before; with no known end it
    // cannot be placed and is refused.
    if (start < 0) {
        start = pin->m_rtLastStop;
        if (start < 0) return VFW_E_SAMPLE_TIME_NOT_SET;
    }
    // A stop at most one unit after the start counts as missing. Video adds its frame duration;
    // audio goes by length: 4000 bytes at 16000 per second last 2500000 units, 0.25 s.
    if (stop < 0 || stop <= start + 1) {
        if (pin->m_rtFrameDuration > 0) stop = start + pin->m_rtFrameDuration;
        else if (pin->m_nBytesPerSec) stop = start + REFERENCE_TIME(length) * UNITS / REFERENCE_TIME(pin->m_nBytesPerSec);
        else stop = -1;
    }

    // Interleaving: an input too far ahead of another waits for it.
    bool wait = false;
    BOOL interleave;
    {
        CAutoLock lock(&m_Lock);
        // Stored before the comparison, so the other inputs can measure themselves against this
        // sample while it waits.
        pin->m_rtLastStart = start;
        pin->m_rtLastStop = stop;
        for (WORD k = 1; k < m_nInputs; ++k) {
            CAsfMuxInputPin* other = m_pInputs[k];
            if (other == pin || !other->IsConnected() || other->m_bEndOfStream) continue;
            // A positive value means this input is ahead. At 2.0 s against audio at 1.4 s an audio
            // input leads by 6000000 units, over the 5000000 limit, and waits.
            const REFERENCE_TIME d = start - other->m_rtLastStart;
            const REFERENCE_TIME limit = other->m_bAudio && !pin->m_bAudio ? kVideoBehindAudio : kLeadLimit;
            if (d <= limit) continue;
            // The input that lags may itself be asleep. It is woken before this one waits, or the
            // two could wait for each other.
            if (other->m_bWaiting) other->m_evWake.Set();
            if (!pin->m_bAudio && m_bVideoNeverWaits) continue;
            wait = true;
        }
        if (wait) pin->m_bWaiting = true;
        interleave = m_bInterleave;
    }
    if (wait) {
        // The wait is outside the lock, as the others need it to move on. A wake that comes just
        // before the wait is not lost, because the event stays set until then.
        if (interleave) pin->m_evWake.Wait();
        CAutoLock lock(&m_Lock);
        pin->m_bWaiting = false;
        pin->m_evWake.Reset();
    }

    DWORD flags = 0;
    // Encoded audio is marked as a clean point throughout, so playback can start at any of its
    // samples.
    if (sample->IsSyncPoint() == S_OK || pin->m_bAudio) flags |= WM_SF_CLEANPOINT;
    if (sample->IsDiscontinuity() == S_OK) flags |= WM_SF_DISCONTINUITY;

    // Samples written as they come are not converted: their rows are made first.
    if (pin->m_bRaw && FAILED(hr = vokt::codecs::MakeAllSampleRows(sample))) return hr;
    ComPtr<INSSBuffer> buffer;
    hr = m_pWriter->AllocateSample(DWORD(length), &buffer);
    if (FAILED(hr)) return hr;
    BYTE* dst = nullptr;
    DWORD maxLength = 0;
    if (FAILED(buffer->GetBuffer(&dst)) || !dst) return VFW_E_BUFFER_NOTSET;
    buffer->GetMaxLength(&maxLength);
    // The buffer is checked against the sample's length before copying, whatever size was asked
    // for.
    if (maxLength < DWORD(length)) return VFW_E_BUFFER_OVERFLOW;
    if (length) std::memcpy(dst, data, size_t(length));
    buffer->SetLength(DWORD(length));
    // The picture an RGB sample was made from goes with its copy to the video encoder.
    if (!pin->m_bAudio) SetBufferAttachment(buffer.Get(), GetSampleAttachment(sample));

    // Where there is video its times alone count, so the value does not jump between streams; a
    // sound-only job uses the audio's.
    if (!pin->m_bAudio || !m_bHasVideo) m_rtLastSample = start;
    // The input number serves as the stream number here, which holds because ConfigureAudio gave
    // the stream that number. Encoded video goes by the writer's own input index instead.
    if (pin->m_bRaw) return m_pWriterAdvanced->WriteStreamSample(input, QWORD(start), 0, 0, flags, buffer.Get());
    return m_pWriter->WriteSample(pin->m_nWriterInput, QWORD(start), flags, buffer.Get());
}

// ---- IAsfMuxFilter ------------------------------------------------------------------------------

void CAsfMuxFilter::SetAudioFormat(const AM_MEDIA_TYPE* pmt)
{
    // Null clears the override, and the pins' own formats are used again. It takes effect on
    // inputs configured afterwards.
    m_mtAudio = pmt ? *pmt : CMediaType();
    // For wave formats the subtype's first field holds the format tag; copying its low word into
    // the block makes both agree.
    if (m_mtAudio.formattype == FORMAT_WaveFormatEx && m_mtAudio.cbFormat >= 2)
        PutLE16(m_mtAudio.pbFormat, WORD(m_mtAudio.subtype.Data1 & 0xFFFF));
}

void CAsfMuxFilter::SetAspectRatio(BYTE x, BYTE y)
{
    m_aspectX = x;
    m_aspectY = y;
}

// Level 14 gives quality 50; levels above 28 are taken as 28, which gives 100. VideoStream reads
// the value, so it must be set before the video pin connects.
void CAsfMuxFilter::SetQuality(UINT level) { m_dwQuality = kQuality[std::min<UINT>(level, 28)]; }

void CAsfMuxFilter::SetInterlacing(BYTE interlaced, BYTE topFieldFirst)
{
    m_bInterlaced = interlaced;
    m_bTopFieldFirst = topFieldFirst;
}

void CAsfMuxFilter::SetDeinterlacing(BYTE deinterlace) { m_bDeinterlace = deinterlace; }

// A width of 0 keeps the input's size. With keepAspect the pixel aspect ratio is recalculated in
// ConfigureVideo, so the picture keeps its shape.
void CAsfMuxFilter::SetOutputSize(LONG width, LONG height, BYTE keepAspect)
{
    m_outWidth = width;
    m_outHeight = height;
    m_bKeepAspect = keepAspect;
}

void CAsfMuxFilter::SetVideoNoWait(BYTE noWait) { m_bVideoNeverWaits = noWait; }

void CAsfMuxFilter::SetEndOnFirstStream(BOOL endOnFirst)
{
    CAutoLock lock(&m_Lock);
    m_bEndOnFirstStream = endOnFirst;
}

// When off, an input that is ahead is still marked as waiting but goes on without a pause.
void CAsfMuxFilter::SetInterleaving(BOOL interleave)
{
    CAutoLock lock(&m_Lock);
    m_bInterleave = interleave;
}

void CAsfMuxFilter::ResetEndOfStream()
{
    CAutoLock lock(&m_Lock);
    // Without this, an input that ended before would answer S_FALSE to the samples of a new run.
    for (WORD k = 1; k < m_nInputs; ++k) m_pInputs[k]->m_bEndOfStream = false;
}

HRESULT CAsfMuxFilter::GetLastSampleTime(REFERENCE_TIME* time)
{
    if (!time) return E_POINTER;
    *time = m_rtLastSample;
    return S_OK;
}

// Adds or removes the output pin, whose sink receives the writer's data. The pin and separately
// added sinks exclude each other: this refuses when a sink is present, and AddSink refuses when
// the pin is. Asking for the state that already holds is no error.
HRESULT CAsfMuxFilter::EnableOutputPin(BOOL enable, const QString& fileName)
{
    CAutoLock lock(&m_Lock);
    if (!enable) {
        if (!m_pOutput) return S_OK;
        if (m_pOutput->IsConnected()) return VFW_E_WRONG_STATE;
        // If the writer does not release the sink, the pin stays, since the writer would go on
        // calling it.
        HRESULT hr = m_pWriterAdvanced->RemoveSink(m_pOutput->Sink());
        if (FAILED(hr)) return hr;
        delete m_pOutput;
        m_pOutput = nullptr;
        IncrementPinVersion();
        return S_OK;
    }
    if (m_pOutput) return S_OK;
    DWORD sinks = 0;
    m_pWriterAdvanced->GetSinkCount(&sinks);
    if (sinks > 0) return VFW_E_WRONG_STATE;
    HRESULT hr = S_OK;
    auto* pin = new (std::nothrow) CAsfMuxOutputPin(this, &m_Lock, &hr, fileName);
    if (!pin) return E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) hr = m_pWriterAdvanced->AddSink(pin->Sink());
    // The pin becomes a member only after its sink was accepted, so a failure leaves the filter as
    // it was.
    if (FAILED(hr)) {
        delete pin;
        return hr;
    }
    m_pOutput = pin;
    IncrementPinVersion();
    return S_OK;
}

HRESULT CAsfMuxFilter::AddSink(IUnknown* sink)
{
    if (!sink) return E_POINTER;
    ComPtr<IWMWriterSink> s = ComPtr<IUnknown>(sink).As<IWMWriterSink>();
    if (!s) return E_NOINTERFACE;
    CAutoLock lock(&m_Lock);
    if (m_pOutput) return VFW_E_WRONG_STATE;
    return m_pWriterAdvanced->AddSink(s.Get());
}

HRESULT CAsfMuxFilter::AddFileSink(const QString& fileName, BOOL autoIndex, ComPtr<IWMWriterSink>* sink)
{
    ComPtr<IWMWriterFileSink> file;
    HRESULT hr = WMCreateWriterFileSink(&file);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = file->Open(fileName))) return hr;
    if (FAILED(hr = file->SetAutoIndexing(autoIndex))) return hr;
    if (FAILED(hr = AddSink(file.Get()))) return hr; // the sink goes, and the file it began with it
    CAutoLock lock(&m_Lock);
    // Kept so that StopInput can cancel these files when a job ends early; sinks given directly to
    // AddSink are not in this list.
    m_fileSinks.push_back(file);
    if (sink) *sink = file;
    return S_OK;
}

HRESULT CAsfMuxFilter::AddNetworkSink(WORD, WORD* portInUse, ComPtr<IWMWriterSink>* sink)
{
    // Serving the stream to any peer on a port is not offered.
    if (portInUse) *portInUse = 0;
    if (sink) *sink = nullptr;
    return E_NOTIMPL;
}

HRESULT CAsfMuxFilter::AddStreamSink(IStream* stream, ComPtr<IWMWriterSink>* sink)
{
    if (!stream) return E_INVALIDARG;
    auto* s = new (std::nothrow) CAsfMuxStreamSink(stream);
    if (!s) return E_OUTOFMEMORY;
    // This reference is held before the sink is offered to the writer, so a refusal frees it.
    ComPtr<IWMWriterSink> held(s);
    HRESULT hr = AddSink(held.Get());
    if (FAILED(hr)) return hr;
    if (sink) *sink = held;
    return S_OK;
}

// Replaces the built-up profile with one from a file. It has to come before the inputs connect,
// because they then look for their streams in it instead of creating them.
HRESULT CAsfMuxFilter::LoadProfile(const QString& path)
{
    if (!m_pProfile || path.isEmpty()) return E_POINTER;
    ComPtr<IWMProfileManager> manager;
    HRESULT hr = WMCreateProfileManager(&manager);
    if (FAILED(hr)) return hr;
    int error = 0;
    const int fd = OpenRegularFileForRead(path, &error);
    if (fd < 0)
        return error == EACCES || error == EISDIR ? NS_E_FILE_OPEN_FAILED : HRESULT_FROM_WIN32(Win32ErrorFromErrno(error));
    QFile file;
    // On success the file object owns the descriptor and closes it on each return below; if it
    // refuses, the descriptor is closed by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return NS_E_FILE_OPEN_FAILED;
    }
    // The size is limited before the whole file is read into memory.
    if (file.size() > kMaxProfileBytes) return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
    QByteArray bytes = file.readAll();
    // Profiles are UTF-16 text, read up to a zero character; the two zero bytes supply it when the
    // file has none. A leading byte order mark is then dropped.
    bytes.append(2, '\0');
    QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()));
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    ComPtr<IWMProfile> profile;
    if (FAILED(hr = manager->LoadProfileByData(text, &profile))) return hr;
    CAutoLock lock(&m_Lock);
    // The writer has to accept the profile before it is kept, so a failed load leaves the former
    // one in use.
    if (FAILED(hr = m_pWriter->SetProfile(profile.Get()))) return hr;
    m_pProfile = profile;
    m_bProfileFromFile = true;
    return S_OK;
}

HRESULT CAsfMuxFilter::StreamFormat(WORD number, CMediaType* mt)
{
    if (!mt) return E_POINTER;
    CAutoLock lock(&m_Lock);
    ComPtr<IWMStreamConfig> s;
    HRESULT hr = m_pProfile->GetStreamByNumber(number, &s);
    if (FAILED(hr)) return hr;
    auto props = s.As<IWMMediaProps>();
    return props ? props->GetMediaType(mt) : E_NOINTERFACE;
}

ULONG CAsfMuxFilter::GetMiscFlags()
{
    CAutoLock lock(&m_Lock);
    // Without an output pin the chain ends here and the graph waits for this filter's completion
    // event, which EndInput sends. With the pin, a filter further down is the renderer.
    return m_pOutput ? 0 : AM_FILTER_MISC_FLAGS_IS_RENDERER;
}

// ---- IFileSinkFilter2 ---------------------------------------------------------------------------

HRESULT CAsfMuxFilter::SetFileName(const QString& fileName, const AM_MEDIA_TYPE* pmt)
{
    if (fileName.isEmpty()) return E_INVALIDARG;
    // A type is optional, but if given it must be an ASF byte stream without a format block.
    if (pmt) {
        if (pmt->majortype != MEDIATYPE_Stream || pmt->subtype != MEDIASUBTYPE_Asf ||
            (pmt->formattype != FORMAT_None && !pmt->formattype.IsNull()))
            return VFW_E_TYPE_NOT_ACCEPTED;
        if (pmt->cbFormat) return VFW_E_INVALID_MEDIA_TYPE;
    }
    // This takes the lock itself. The name is stored only if the output pin could be enabled, so
    // GetCurFile does not report a refused file.
    HRESULT hr = EnableOutputPin(TRUE, fileName);
    if (FAILED(hr)) return hr;
    CAutoLock lock(&m_Lock);
    m_fileName = fileName;
    return hr;
}

HRESULT CAsfMuxFilter::GetCurFile(QString* pFileName, AM_MEDIA_TYPE* pmt)
{
    // The type is the same for each file and is filled in first, even when no name has been set
    // and the call then fails.
    if (pmt) {
        *pmt = CMediaType(MEDIATYPE_Stream);
        pmt->subtype = MEDIASUBTYPE_Asf;
        pmt->formattype = FORMAT_None;
        pmt->bFixedSizeSamples = FALSE;
        pmt->lSampleSize = 0;
    }
    if (!pFileName) return E_POINTER;
    CAutoLock lock(&m_Lock);
    if (m_fileName.isEmpty()) return E_FAIL;
    *pFileName = m_fileName;
    return S_OK;
}

// Overwriting is the one mode supported; flags for appending or keeping an old file are refused.
HRESULT CAsfMuxFilter::SetMode(DWORD dwFlags) { return dwFlags == AM_FILE_OVERWRITE ? S_OK : E_INVALIDARG; }

HRESULT CAsfMuxFilter::GetMode(DWORD* pdwFlags)
{
    if (!pdwFlags) return E_POINTER;
    *pdwFlags = AM_FILE_OVERWRITE;
    return S_OK;
}
