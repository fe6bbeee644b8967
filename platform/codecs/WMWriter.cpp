/*
 * Encodes pictures and PCM, or takes audio samples as they come, and muxes them into ASF for one
 * or more sinks. The writer copies a profile's stream configurations, makes one input for each in
 * the same order, and in BeginWriting opens encoders and muxer and sends out the header. Samples
 * pass through converter, encoder and muxer, whose bytes come back by callback, are cut into
 * fixed-size data units and given to every sink. EndWriting drains that chain, offers the
 * rewritten header and ends the sinks. Profile, input formats and sinks therefore have to be set
 * before BeginWriting.
 */
#include "platform/codecs/WMWriter.h"

#include <QFile>
#include <QXmlStreamReader>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "platform/NewOutputFile.h"
#include "platform/codecs/AudioResampler.h"
#include "platform/codecs/CodecMediaTypes.h"
#include "platform/codecs/EncoderCore.h"
#include "platform/codecs/FormatLibrary.h"
#include "platform/codecs/SourcePicture.h"
#include "platform/codecs/TimeBase.h"
#include "platform/codecs/VideoConverter.h"

using namespace vokt::codecs;

namespace
{

// ---- Buffers -----------------------------------------------------------------------------------------

class CNSSBuffer : public CRefCounted, public INSSBuffer
{
public:
    // Left unfilled: every user writes the bytes it then sets as the length, and a picture-sized
    // buffer per sample would otherwise be zeroed for nothing.
    explicit CNSSBuffer(DWORD size) : m_data(std::make_unique_for_overwrite<BYTE[]>(size)), m_size(size) {}
    // A new buffer has length 0 whatever its capacity. Whoever fills it must call SetLength
    // afterwards, or WriteSample and the sinks see an empty sample.
    HRESULT GetLength(DWORD *l) override { return l ? (*l = m_length, S_OK) : E_POINTER; }
    HRESULT SetLength(DWORD l) override
    {
        // The length may not pass the allocated size, since readers such as CFileSink::Write take
        // that many bytes without a check of their own. A refused call leaves the old length in
        // place.
        if (l > m_size)
            return E_INVALIDARG;
        m_length = l;
        return S_OK;
    }
    HRESULT GetMaxLength(DWORD *l) override { return l ? (*l = m_size, S_OK) : E_POINTER; }
    HRESULT GetBuffer(BYTE **b) override { return b ? (*b = m_data.get(), S_OK) : E_POINTER; }
    HRESULT GetBufferAndLength(BYTE **b, DWORD *l) override
    {
        if (!b || !l)
            return E_POINTER;
        *b = m_data.get();
        *l = m_length;
        return S_OK;
    }

    // Set and read through SetBufferAttachment and GetBufferAttachment; WriteSample hands it to
    // the picture converter along with the bytes.
    SampleAttachmentPtr m_attachment;

private:
    std::unique_ptr<BYTE[]> m_data;
    DWORD m_size = 0;
    DWORD m_length = 0;
};

// ---- Stream configuration ----------------------------------------------------------------------------

class CStreamConfig : public CRefCounted, public IWMStreamConfig2, public IWMVideoMediaProps, public IWMPropertyVault
{
public:
    explicit CStreamConfig(const GUID &type) : m_type(type) {}
    ComPtr<CStreamConfig> Clone() const
    {
        // Copies field by field, so the copy has a reference count of its own. A field added to
        // this class has to be added here too, or it is lost on the way from the caller through
        // the profile to the writer.
        auto c = ComPtr<CStreamConfig>(new CStreamConfig(m_type));
        c->m_number = m_number;
        c->m_name = m_name;
        c->m_connection = m_connection;
        c->m_bitrate = m_bitrate;
        c->m_window = m_window;
        c->m_mt = m_mt;
        c->m_keySpacing = m_keySpacing;
        c->m_quality = m_quality;
        c->m_props = m_props;
        c->m_extensions = m_extensions;
        return c;
    }

    HRESULT GetStreamType(GUID *t) override { return t ? (*t = m_type, S_OK) : E_POINTER; }
    HRESULT GetStreamNumber(WORD *n) override { return n ? (*n = m_number, S_OK) : E_POINTER; }
    HRESULT SetStreamNumber(WORD n) override
    {
        // CProfile::AddStream checks the same range again, because code in this file also sets
        // m_number directly.
        if (n < 1 || n > 127)
            return E_INVALIDARG;
        m_number = n;
        return S_OK;
    }
    HRESULT GetStreamName(QString *n) override { return n ? (*n = m_name, S_OK) : E_POINTER; }
    HRESULT SetStreamName(const QString &n) override { return m_name = n, S_OK; }
    HRESULT GetConnectionName(QString *n) override { return n ? (*n = m_connection, S_OK) : E_POINTER; }
    HRESULT SetConnectionName(const QString &n) override { return m_connection = n, S_OK; }
    HRESULT GetBitrate(DWORD *b) override { return b ? (*b = m_bitrate, S_OK) : E_POINTER; }
    HRESULT SetBitrate(DWORD b) override { return m_bitrate = b, S_OK; }
    HRESULT GetBufferWindow(DWORD *w) override { return w ? (*w = m_window, S_OK) : E_POINTER; }
    HRESULT SetBufferWindow(DWORD w) override { return m_window = w, S_OK; }
    HRESULT AddDataUnitExtension(const GUID &, WORD, const BYTE *, DWORD) override { return ++m_extensions, S_OK; }
    HRESULT GetDataUnitExtensionCount(WORD *c) override { return c ? (*c = m_extensions, S_OK) : E_POINTER; }

    HRESULT GetType(GUID *t) override { return GetStreamType(t); }
    HRESULT GetMediaType(WM_MEDIA_TYPE *mt) override { return mt ? (*mt = m_mt, S_OK) : E_POINTER; }
    HRESULT SetMediaType(const WM_MEDIA_TYPE *mt) override
    {
        if (!mt)
            return E_POINTER;
        // The kind of a stream is fixed when it is constructed. The writer chooses between its
        // video and audio paths by m_type and then reads m_mt accordingly, so the two must agree.
        if (mt->majortype != m_type)
            return NS_E_INVALID_OUTPUT_FORMAT;
        m_mt = *mt;
        return S_OK;
    }
    HRESULT GetMaxKeyFrameSpacing(LONGLONG *s) override { return s ? (*s = m_keySpacing, S_OK) : E_POINTER; }
    HRESULT SetMaxKeyFrameSpacing(LONGLONG s) override { return m_keySpacing = s, S_OK; }
    HRESULT GetQuality(DWORD *q) override { return q ? (*q = m_quality, S_OK) : E_POINTER; }
    HRESULT SetQuality(DWORD q) override { return q > 100 ? E_INVALIDARG : (m_quality = q, S_OK); }

    HRESULT SetProperty(const QString &name, WMT_ATTR_DATATYPE type, const BYTE *value, DWORD size) override
    {
        if (!value && size)
            return E_POINTER;
        // Replaces an earlier value of the same name. A size of 0 stores an empty value, which
        // Property treats like a missing one.
        m_props[name] = {type, std::vector<BYTE>(value, value + size)};
        return S_OK;
    }
    HRESULT GetProperty(const QString &name, WMT_ATTR_DATATYPE *type, BYTE *value, DWORD *size) override
    {
        auto it = m_props.find(name);
        if (it == m_props.end())
            return E_INVALIDARG;
        if (!type || !size)
            return E_POINTER;
        *type = it->second.first;
        // The size goes in as the room at value and comes out as the size stored. With a null
        // value or too little room nothing is copied, yet the call succeeds, so a caller has to
        // compare the sizes.
        if (value && *size >= it->second.second.size())
            std::copy(it->second.second.begin(), it->second.second.end(), value);
        *size = DWORD(it->second.second.size());
        return S_OK;
    }
    // A 32-bit vault value, or the fallback.
    int64_t Property(const QString &name, int64_t fallback) const
    {
        auto it = m_props.find(name);
        if (it == m_props.end() || it->second.second.empty())
            return fallback;
        // Takes up to eight bytes, lowest first: the bytes 2C 01 00 00 give 0x2C + 0x01 * 256 =
        // 300. Bytes that are absent count as zero, so a four-byte value is never negative.
        uint64_t v = 0;
        for (size_t i = 0; i < std::min<size_t>(8, it->second.second.size()); ++i)
            v |= uint64_t(it->second.second[i]) << (8 * i);
        return int64_t(v);
    }

    GUID m_type;
    WORD m_number = 0;
    QString m_name, m_connection;
    DWORD m_bitrate = 0, m_window = 0;
    CMediaType m_mt;
    // In units of 100 ns, so three seconds; BeginWriting divides it by the frame time to get the
    // distance between key frames in pictures.
    LONGLONG m_keySpacing = 30000000;
    DWORD m_quality = 0;
    std::map<QString, std::pair<WMT_ATTR_DATATYPE, std::vector<BYTE>>> m_props;
    WORD m_extensions = 0;
};

// ---- Profile -----------------------------------------------------------------------------------------

class CProfile : public CRefCounted, public IWMProfile
{
public:
    HRESULT GetStreamCount(DWORD *c) override
    {
        if (!c)
            return E_POINTER;
        std::lock_guard lk(m_lock);
        *c = DWORD(m_streams.size());
        return S_OK;
    }
    HRESULT GetStream(DWORD i, ComPtr<IWMStreamConfig> *c) override
    {
        // Hands out a copy: changes to it reach the profile only through ReconfigStream.
        if (!c)
            return E_POINTER;
        std::lock_guard lk(m_lock);
        if (i >= m_streams.size())
            return E_INVALIDARG;
        *c = ComPtr<IWMStreamConfig>(m_streams[i]->Clone().Get());
        return S_OK;
    }
    HRESULT GetStreamByNumber(WORD n, ComPtr<IWMStreamConfig> *c) override
    {
        if (!c)
            return E_POINTER;
        std::lock_guard lk(m_lock);
        for (auto &s : m_streams)
            if (s->m_number == n) {
                *c = ComPtr<IWMStreamConfig>(s->Clone().Get());
                return S_OK;
            }
        return NS_E_INVALID_STREAM;
    }
    HRESULT RemoveStream(IWMStreamConfig *c) override
    {
        // Only the number of the configuration passed in counts, so a copy from GetStream serves
        // as well as any other. The lock is left to RemoveStreamByNumber, because m_lock is not
        // recursive.
        WORD n = 0;
        if (!c || FAILED(c->GetStreamNumber(&n)))
            return E_POINTER;
        return RemoveStreamByNumber(n);
    }
    HRESULT RemoveStreamByNumber(WORD n) override
    {
        std::lock_guard lk(m_lock);
        auto it = std::find_if(m_streams.begin(), m_streams.end(), [&](auto &s) { return s->m_number == n; });
        if (it == m_streams.end())
            return NS_E_INVALID_STREAM;
        m_streams.erase(it);
        return S_OK;
    }
    HRESULT CreateNewStream(REFGUID type, ComPtr<IWMStreamConfig> *c) override
    {
        if (!c)
            return E_POINTER;
        if (type != WMMEDIATYPE_Video && type != WMMEDIATYPE_Audio)
            return E_INVALIDARG;
        std::lock_guard lk(m_lock);
        // The new stream is not part of the profile until AddStream. It gets the lowest free
        // number: with 1 and 3 taken, it is 2. Two streams created before either is added get the
        // same number, and the second needs another before AddStream accepts it.
        auto s = ComPtr<CStreamConfig>(new CStreamConfig(type));
        WORD n = 1;
        while (std::any_of(m_streams.begin(), m_streams.end(), [&](auto &x) { return x->m_number == n; }))
            ++n;
        s->m_number = n;
        *c = ComPtr<IWMStreamConfig>(s.Get());
        return S_OK;
    }
    HRESULT AddStream(IWMStreamConfig *c) override
    {
        // Only configurations of this file's own class are accepted, as their fields are read
        // directly. A null pointer fails the cast and ends up here as well.
        auto *s = dynamic_cast<CStreamConfig *>(c);
        if (!s)
            return E_INVALIDARG;
        std::lock_guard lk(m_lock);
        if (s->m_number < 1 || s->m_number > 127)
            return E_INVALIDARG;
        // Numbers must be unique, since GetStreamByNumber, ReconfigStream and the writer's
        // WriteStreamSample find a stream by number and take the first match.
        if (std::any_of(m_streams.begin(), m_streams.end(), [&](auto &x) { return x->m_number == s->m_number; }))
            return E_INVALIDARG;
        m_streams.push_back(s->Clone());
        return S_OK;
    }
    HRESULT ReconfigStream(IWMStreamConfig *c) override
    {
        auto *s = dynamic_cast<CStreamConfig *>(c);
        if (!s)
            return E_INVALIDARG;
        std::lock_guard lk(m_lock);
        for (auto &x : m_streams)
            if (x->m_number == s->m_number) {
                // Replaced in its place, so the order of the streams, and with it the numbering of
                // the writer's inputs, stays the same.
                x = s->Clone();
                return S_OK;
            }
        return NS_E_INVALID_STREAM;
    }
    // Deep copies taken under the lock: the writer keeps them, and later changes to the profile do
    // not touch a writer that already has it.
    std::vector<ComPtr<CStreamConfig>> Streams()
    {
        std::lock_guard lk(m_lock);
        std::vector<ComPtr<CStreamConfig>> out;
        for (auto &s : m_streams)
            out.push_back(s->Clone());
        return out;
    }

private:
    std::mutex m_lock;
    std::vector<ComPtr<CStreamConfig>> m_streams; // guarded by m_lock
};

// Stream formats the codecs offer: VC-1 (served by wmv2) for video, WMA for audio.
ComPtr<CStreamConfig> VideoFormat(int width, int height)
{
    auto s = ComPtr<CStreamConfig>(new CStreamConfig(WMMEDIATYPE_Video));
    CMediaType mt(MEDIATYPE_Video);
    mt.subtype = WMMEDIASUBTYPE_WVC1;
    VIDEOINFOHEADER v;
    v.rcSource = v.rcTarget = RECT{0, 0, width, height};
    // Frame time in 100 ns units: 10,000,000 / 333,667 is about 29.97 pictures a second.
    v.AvgTimePerFrame = 333667;
    v.bmiHeader.biWidth = width;
    v.bmiHeader.biHeight = height;
    v.bmiHeader.biBitCount = 24;
    v.bmiHeader.biCompression = MakeFourCC('W', 'V', 'C', '1');
    SetVideoInfoFormat(mt, v);
    mt.bTemporalCompression = TRUE;
    s->m_mt = mt;
    s->m_bitrate = 2000000;
    return s;
}

ComPtr<CStreamConfig> AudioFormat(int rate, int channels, DWORD bitrate)
{
    auto s = ComPtr<CStreamConfig>(new CStreamConfig(WMMEDIATYPE_Audio));
    CMediaType mt(MEDIATYPE_Audio);
    mt.subtype = WMMEDIASUBTYPE_WMAudioV8;
    WAVEFORMATEX w;
    w.wFormatTag = 0x0161;
    w.nChannels = WORD(channels);
    w.nSamplesPerSec = DWORD(rate);
    // The wave format counts bytes where the profile counts bits: 128000 bits a second become
    // 16000 bytes.
    w.nAvgBytesPerSec = bitrate / 8;
    w.nBlockAlign = 2048;
    w.wBitsPerSample = 16;
    SetWaveFormat(mt, w);
    s->m_mt = mt;
    s->m_bitrate = bitrate;
    return s;
}

// The codec of an audio stream carried as it comes (its wave format tag), or NONE when the ASF muxer
// cannot carry it.
AVCodecID RawAudioCodec(const CMediaType &mt, WAVEFORMATEX *wave)
{
    // Checks run from cheap to dear: first the wave format and its ranges, then the FFmpeg codec,
    // last whether the muxer takes it. The tag 0x0161 is turned away because that is what
    // AudioFormat writes for the streams this writer encodes itself. SetProfile uses the result as
    // a yes or no, BeginWriting as the codec to declare.
    WAVEFORMATEX w;
    if (mt.majortype != MEDIATYPE_Audio || mt.formattype != FORMAT_WaveFormatEx ||
        !ReadWaveFormatEx({mt.pbFormat, mt.cbFormat}, w) || w.nChannels == 0 || w.nChannels > 8 ||
        w.nSamplesPerSec == 0 || w.nSamplesPerSec > 384000 || w.wFormatTag == 0x0161)
        return AV_CODEC_ID_NONE;
    const FormatLibrary *avf = Avformat();
    if (!avf)
        return AV_CODEC_ID_NONE;
    AVCodecID id = AV_CODEC_ID_NONE;
    // The PCM tag does not tell the sample width, so the codec is chosen by bits per sample; other
    // widths are refused. The remaining tags are looked up in FFmpeg's RIFF table, except the
    // extensible one, whose tag alone does not name a codec.
    if (w.wFormatTag == WAVE_FORMAT_PCM) {
        switch (w.wBitsPerSample) {
        case 8: id = AV_CODEC_ID_PCM_U8; break;
        case 16: id = AV_CODEC_ID_PCM_S16LE; break;
        case 24: id = AV_CODEC_ID_PCM_S24LE; break;
        case 32: id = AV_CODEC_ID_PCM_S32LE; break;
        default: break;
        }
    } else if (w.wFormatTag != WAVE_FORMAT_EXTENSIBLE) {
        // The lookup takes a list of tables that ends with a null pointer.
        const AVCodecTag *const tags[] = {avf->get_riff_audio_tags(), nullptr};
        id = avf->codec_get_id(tags, w.wFormatTag);
    }
    // Only 1 means the container can hold the codec; 0 and negative answers (the muxer does not
    // know) both count as no.
    if (id == AV_CODEC_ID_NONE ||
        avf->query_codec(avf->guess_format("asf", nullptr, nullptr), id, FF_COMPLIANCE_NORMAL) != 1)
        return AV_CODEC_ID_NONE;
    // Filled in only on success, so a caller must look at the returned codec before using it.
    if (wave)
        *wave = w;
    return id;
}

class CProfileManager : public CRefCounted, public IWMProfileManager, public IWMCodecInfo
{
public:
    HRESULT CreateEmptyProfile(DWORD version, ComPtr<IWMProfile> *p) override
    {
        if (!p)
            return E_POINTER;
        if (version < 0x00070000)
            return E_INVALIDARG;
        *p = ComPtr<IWMProfile>(new CProfile());
        return S_OK;
    }
    HRESULT LoadProfileByData(const QString &text, ComPtr<IWMProfile> *p) override
    {
        if (!p)
            return E_POINTER;
        // The profile text: <streamconfig majortype=... streamnumber=... streamname=... inputname=...
        // bitrate=... bufferwindow=...> elements; video WVC1 and audio WMA formats with their bit rates.
        auto profile = ComPtr<CProfile>(new CProfile());
        // Walks the text as a flat stream of start elements and ignores the nesting; compare
        // returns 0 for equal names, so a non-zero result skips the element. An element whose
        // majortype is not a GUID is passed over without an error.
        QXmlStreamReader xml(text);
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement ||
                xml.name().compare(QLatin1String("streamconfig"), Qt::CaseInsensitive))
                continue;
            auto a = xml.attributes();
            auto major = GUID::Parse(a.value("majortype").toString());
            if (!major)
                continue;
            bool video = *major == WMMEDIATYPE_Video;
            // A missing or unreadable bit rate reads as 0 and leaves the default: 2000000 for
            // video from VideoFormat, 128000 for audio.
            DWORD bitrate = a.value("bitrate").toUInt();
            auto s = video ? VideoFormat(640, 480) : AudioFormat(48000, 2, bitrate ? bitrate : 128000);
            s->m_number = WORD(a.value("streamnumber").toUInt());
            s->m_name = a.value("streamname").toString();
            s->m_connection = a.value("inputname").toString();
            if (bitrate)
                s->m_bitrate = bitrate;
            s->m_window = a.value("bufferwindow").toUInt();
            // One bad stream fails the whole profile. A missing stream number reads as 0 and is
            // refused here, as is a number used twice.
            if (FAILED(profile->AddStream(s.Get())))
                return E_INVALIDARG;
        }
        DWORD count = 0;
        profile->GetStreamCount(&count);
        // Malformed text also ends the loop above, so the error has to be asked for afterwards; a
        // profile without streams is no use to the writer and is refused too.
        if (xml.hasError() || count == 0)
            return E_INVALIDARG;
        *p = ComPtr<IWMProfile>(profile.Get());
        return S_OK;
    }
    // Each kind of media has at most one codec, index 0, and it is counted only if the FFmpeg
    // encoder for it is present.
    HRESULT GetCodecInfoCount(REFGUID major, DWORD *c) override
    {
        if (!c)
            return E_POINTER;
        *c = (major == WMMEDIATYPE_Video && HasEncoder("wmv2")) || (major == WMMEDIATYPE_Audio && HasEncoder("wmav2"))
                 ? 1
                 : 0;
        return S_OK;
    }
    HRESULT GetCodecFormatCount(REFGUID major, DWORD codec, DWORD *c) override
    {
        if (!c)
            return E_POINTER;
        if (codec != 0)
            return E_INVALIDARG;
        *c = major == WMMEDIATYPE_Video ? 1 : 4;
        return S_OK;
    }
    HRESULT GetCodecFormat(REFGUID major, DWORD codec, DWORD format, ComPtr<IWMStreamConfig> *c) override
    {
        if (!c)
            return E_POINTER;
        if (codec != 0)
            return E_INVALIDARG;
        if (major == WMMEDIATYPE_Video) {
            if (format != 0)
                return E_INVALIDARG;
            *c = ComPtr<IWMStreamConfig>(VideoFormat(640, 480).Get());
            return S_OK;
        }
        // GetCodecFormatCount reports four audio formats; a row added here or taken away has to
        // change that number too.
        static const struct {
            int rate, channels;
            DWORD bitrate;
        } kAudio[] = {{48000, 2, 192000}, {48000, 2, 128000}, {44100, 2, 128000}, {44100, 2, 64000}};
        if (format >= std::size(kAudio))
            return E_INVALIDARG;
        *c = ComPtr<IWMStreamConfig>(
            AudioFormat(kAudio[format].rate, kAudio[format].channels, kAudio[format].bitrate).Get());
        return S_OK;
    }
};

// ---- Input properties --------------------------------------------------------------------------------

class CInputProps : public CRefCounted, public IWMInputMediaProps
{
public:
    // A detached copy of one input's format. Setting a media type on it changes nothing in the
    // writer until it is passed to SetInputProps, which also does the checking.
    CInputProps(const GUID &type, const CMediaType &mt, const QString &name) : m_type(type), m_mt(mt), m_name(name) {}
    HRESULT GetType(GUID *t) override { return t ? (*t = m_type, S_OK) : E_POINTER; }
    HRESULT GetMediaType(WM_MEDIA_TYPE *mt) override { return mt ? (*mt = m_mt, S_OK) : E_POINTER; }
    HRESULT SetMediaType(const WM_MEDIA_TYPE *mt) override
    {
        if (!mt)
            return E_POINTER;
        m_mt = *mt;
        return S_OK;
    }
    HRESULT GetConnectionName(QString *n) override { return n ? (*n = m_name, S_OK) : E_POINTER; }
    GUID m_type;
    CMediaType m_mt;
    QString m_name;
};

// ---- File sink ---------------------------------------------------------------------------------------

class CFileSink : public CRefCounted, public IWMWriterFileSink
{
public:
    // A new output: the path gets the file only once writing ended well (platform/NewOutputFile.h).
    HRESULT Open(const QString &path) override
    {
        std::lock_guard lk(m_lock);
        if (!m_file.Create(path))
            return NS_E_FILE_OPEN_FAILED;
        m_position = 0;
        m_failed = false;
        return S_OK;
    }
    HRESULT SetAutoIndexing(BOOL doIndexing) override { return m_autoIndex = doIndexing != FALSE, S_OK; }
    HRESULT GetAutoIndexing(BOOL *doIndexing) override
    {
        return doIndexing ? (*doIndexing = m_autoIndex ? TRUE : FALSE, S_OK) : E_POINTER;
    }
    // From here on Write drops what it is given and reports success, and OnEndWriting has nothing
    // left to commit. The writer calls this when it could not finish the file.
    void Cancel() override
    {
        std::lock_guard lk(m_lock);
        m_file.Discard();
        m_cancelled = true;
    }
    // The first header at the start; the final one over it at the end of writing.
    HRESULT OnHeader(INSSBuffer *b) override
    {
        std::lock_guard lk(m_lock);
        // The position tells the two calls apart. The first header goes to offset 0 and advances:
        // after one of 5000 bytes the data units start at 5000. The second finds the position
        // above 0, is written over offset 0 and leaves the position alone. It must have the same
        // length as the first, which EndWriting checks, or it would run into the data.
        const bool final = m_position > 0;
        return Write(b, final ? 0 : m_position, !final);
    }
    HRESULT IsRealTime(BOOL *rt) override { return rt ? (*rt = FALSE, S_OK) : E_POINTER; }
    HRESULT AllocateDataUnit(DWORD size, ComPtr<INSSBuffer> *u) override
    {
        if (!u)
            return E_POINTER;
        *u = CreateNSSBuffer(size);
        return S_OK;
    }
    HRESULT OnDataUnit(INSSBuffer *b) override
    {
        std::lock_guard lk(m_lock);
        return Write(b, m_position, true);
    }
    HRESULT OnEndWriting() override
    {
        std::lock_guard lk(m_lock);
        if (m_cancelled || !m_file.IsOpen())
            return S_OK;
        // One failed write is enough to give up the file, even if later ones went through: a file
        // with a gap is never put at the path.
        if (m_failed) {
            m_file.Discard();
            return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
        }
        return m_file.Commit() ? S_OK : HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    }

private:
    // m_lock held.
    HRESULT Write(INSSBuffer *b, uint64_t at, bool advance)
    {
        if (m_cancelled)
            return S_OK; // nothing is kept any more
        BYTE *p = nullptr;
        DWORD n = 0;
        if (!b || FAILED(b->GetBufferAndLength(&p, &n)))
            return E_POINTER;
        if (!m_file.IsOpen())
            return NS_E_INVALID_REQUEST;
        if (!m_file.WriteAt(at, p, n)) {
            // Remembered for OnEndWriting; the position is not advanced. A full disk and an
            // exhausted quota are reported as the same error, apart from other write faults.
            m_failed = true;
            return m_file.Error() == ENOSPC || m_file.Error() == EDQUOT ? HRESULT_FROM_WIN32(ERROR_DISK_FULL)
                                                                          : HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
        }
        if (advance)
            m_position = at + n;
        return S_OK;
    }
    std::mutex m_lock;
    CNewOutputFile m_file;    // guarded by m_lock
    uint64_t m_position = 0;  // guarded by m_lock
    bool m_failed = false;    // guarded by m_lock
    bool m_cancelled = false; // guarded by m_lock
    std::atomic<bool> m_autoIndex{true};
};

// ---- Writer ------------------------------------------------------------------------------------------

class CWriter : public CRefCounted, public IWMWriter, public IWMWriterAdvanced, public IWMHeaderInfo
{
public:
    // A writer dropped while writing only frees its encoders and muxer: no trailer is written and
    // the sinks get no OnEndWriting.
    ~CWriter() override { Reset(); }

    HRESULT SetProfile(IWMProfile *profile) override
    {
        auto *p = dynamic_cast<CProfile *>(profile);
        if (!p)
            return E_INVALIDARG;
        std::lock_guard lk(m_lock);
        if (m_writing)
            return NS_E_INVALID_REQUEST;
        // All streams are checked before anything is stored, so a refused profile leaves the
        // previous one in force.
        auto streams = p->Streams();
        for (auto &s : streams) {
            // Only formats the codecs here produce.
            if (s->m_type == WMMEDIATYPE_Video && s->m_mt.subtype != WMMEDIASUBTYPE_WVC1)
                return NS_E_INVALID_OUTPUT_FORMAT;
            if (s->m_type == WMMEDIATYPE_Audio && s->m_mt.subtype != WMMEDIASUBTYPE_WMAudioV8 &&
                RawAudioCodec(s->m_mt, nullptr) == AV_CODEC_ID_NONE)
                return NS_E_INVALID_OUTPUT_FORMAT;
        }
        m_streams = streams;
        m_inputs.clear();
        for (auto &s : m_streams) {
            Input in;
            in.stream = s;
            // Audio in any format other than the one encoded here is carried as it comes; such an
            // input gets no encoder and takes its samples through WriteStreamSample.
            in.raw = s->m_type == WMMEDIATYPE_Audio && s->m_mt.subtype != WMMEDIASUBTYPE_WMAudioV8;
            in.props = DefaultInput(*s, 0);
            m_inputs.push_back(std::move(in));
        }
        return S_OK;
    }
    HRESULT SetOutputFilename(const QString &path) override
    {
        auto sink = ComPtr<CFileSink>(new CFileSink());
        // The file is opened before the sink is added, so a path that cannot be written fails here
        // and leaves the list of sinks as it was.
        HRESULT hr = sink->Open(path);
        if (FAILED(hr))
            return hr;
        return AddSink(sink.Get());
    }
    HRESULT GetInputCount(DWORD *c) override
    {
        if (!c)
            return E_POINTER;
        std::lock_guard lk(m_lock);
        *c = DWORD(m_inputs.size());
        return S_OK;
    }
    HRESULT GetInputProps(DWORD i, ComPtr<IWMInputMediaProps> *p) override
    {
        if (!p)
            return E_POINTER;
        std::lock_guard lk(m_lock);
        if (i >= m_inputs.size())
            return E_INVALIDARG;
        const auto &in = m_inputs[i];
        *p = ComPtr<IWMInputMediaProps>(new CInputProps(in.stream->m_type, in.props, in.stream->m_connection));
        return S_OK;
    }
    HRESULT SetInputProps(DWORD i, IWMInputMediaProps *props) override
    {
        if (!props)
            return E_POINTER;
        // Asked before the lock is taken, as the object may be of the caller's own making and
        // could call back into the writer.
        CMediaType mt;
        props->GetMediaType(&mt);
        std::lock_guard lk(m_lock);
        if (i >= m_inputs.size())
            return E_INVALIDARG;
        if (m_writing)
            return NS_E_INVALID_REQUEST;
        PictureLayout l;
        // Qualified because the function AudioFormat above has the same name.
        vokt::codecs::AudioFormat f;
        bool video = m_inputs[i].stream->m_type == WMMEDIATYPE_Video;
        // Only checks that the format can be read. The converters are set up from it in
        // BeginWriting, which is why it may not change while writing.
        if (video ? !PictureLayoutFromMediaType(mt, &l) : !AudioFormatFromMediaType(mt, &f))
            return NS_E_INVALID_INPUT_FORMAT;
        m_inputs[i].props = mt;
        return S_OK;
    }
    HRESULT GetInputFormatCount(DWORD i, DWORD *c) override
    {
        if (!c)
            return E_POINTER;
        std::lock_guard lk(m_lock);
        if (i >= m_inputs.size())
            return E_INVALIDARG;
        *c = m_inputs[i].stream->m_type == WMMEDIATYPE_Video ? DWORD(std::size(kVideoInputs)) : 1;
        return S_OK;
    }
    HRESULT GetInputFormat(DWORD i, DWORD format, ComPtr<IWMInputMediaProps> *p) override
    {
        if (!p)
            return E_POINTER;
        std::lock_guard lk(m_lock);
        if (i >= m_inputs.size())
            return E_INVALIDARG;
        DWORD count = m_inputs[i].stream->m_type == WMMEDIATYPE_Video ? DWORD(std::size(kVideoInputs)) : 1;
        if (format >= count)
            return E_INVALIDARG;
        *p = ComPtr<IWMInputMediaProps>(new CInputProps(
            m_inputs[i].stream->m_type, DefaultInput(*m_inputs[i].stream, format), m_inputs[i].stream->m_connection));
        return S_OK;
    }
    HRESULT BeginWriting() override;
    HRESULT EndWriting() override;
    HRESULT AllocateSample(DWORD size, ComPtr<INSSBuffer> *s) override
    {
        if (!s)
            return E_POINTER;
        *s = CreateNSSBuffer(size);
        return S_OK;
    }
    HRESULT WriteSample(DWORD input, QWORD time, DWORD flags, INSSBuffer *sample) override;
    HRESULT Flush() override { return S_OK; }

    HRESULT GetSinkCount(DWORD *c) override
    {
        if (!c)
            return E_POINTER;
        std::lock_guard lk(m_lock);
        *c = DWORD(m_sinks.size());
        return S_OK;
    }
    HRESULT AddSink(IWMWriterSink *sink) override
    {
        if (!sink)
            return E_POINTER;
        std::lock_guard lk(m_lock);
        if (m_writing)
            return NS_E_INVALID_REQUEST;
        m_sinks.emplace_back(sink);
        return S_OK;
    }
    HRESULT RemoveSink(IWMWriterSink *sink) override
    {
        std::lock_guard lk(m_lock);
        // A null sink means all of them.
        if (!sink) {
            m_sinks.clear();
            return S_OK;
        }
        auto it = std::find_if(m_sinks.begin(), m_sinks.end(), [&](auto &s) { return s.Get() == sink; });
        if (it == m_sinks.end())
            return E_INVALIDARG;
        m_sinks.erase(it);
        return S_OK;
    }
    HRESULT WriteStreamSample(WORD stream, QWORD time, DWORD, QWORD duration, DWORD flags, INSSBuffer *sample) override;
    HRESULT SetSyncTolerance(DWORD ms) override { return m_syncTolerance = ms, S_OK; }
    HRESULT SetInputSetting(DWORD input, const QString &name, WMT_ATTR_DATATYPE, const BYTE *, WORD) override
    {
        std::lock_guard lk(m_lock);
        if (input >= m_inputs.size())
            return E_INVALIDARG;
        if (name == "InterlacedCoding" || name == "DeinterlaceMode")
            return S_OK;
        return E_INVALIDARG;
    }
    HRESULT SetAttribute(WORD stream, const QString &name, WMT_ATTR_DATATYPE type, const BYTE *value,
                         WORD length) override
    {
        if (!value || length < 4 || type != WMT_TYPE_DWORD)
            return E_INVALIDARG;
        // Put together byte by byte, lowest first, so neither the alignment of the caller's buffer
        // nor the byte order of the processor matters.
        uint32_t v = uint32_t(value[0]) | uint32_t(value[1]) << 8 | uint32_t(value[2]) << 16 | uint32_t(value[3]) << 24;
        std::lock_guard lk(m_lock);
        // The two halves of the ratio come in separate calls, in either order. A new map entry
        // starts as 0/0, and BeginWriting ignores the ratio until both halves are above 0.
        if (name == "AspectRatioX")
            m_aspect[stream].num = int(v);
        else if (name == "AspectRatioY")
            m_aspect[stream].den = int(v);
        return S_OK;
    }

private:
    // The order is the numbering of GetInputFormat, and the first one is what a video input has
    // until SetInputProps is called.
    static constexpr GUID kVideoInputs[] = {MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB32, MEDIASUBTYPE_YUY2,
                                            MEDIASUBTYPE_I420};
    // One per stream of the profile, at the same index. The encoder and converters exist only
    // between BeginWriting and Reset; a null enc marks an input whose samples are not encoded
    // here.
    struct Input {
        ComPtr<CStreamConfig> stream;
        bool raw = false; // an audio stream carried as it comes
        CMediaType props;
        int muxStream = -1;
        std::unique_ptr<CEncoderCore> enc;
        std::unique_ptr<CSampleConverter> convert;
        std::unique_ptr<CAudioResampler> resample;
        FramePtr frame;
        PictureLayout layout;
        // Interleaved float samples at the encoder's rate and channel count that do not yet fill a
        // frame.
        std::vector<uint8_t> pcm;
        // Samples per channel already cut into frames; together with audioStart it gives the time
        // of the next frame.
        int64_t samples = 0;
        bool timeSet = false;
        REFERENCE_TIME audioStart = 0;
    };

    // The format index is used unchecked for video, so the caller has to keep it within
    // kVideoInputs. A stream without a usable size falls back to 640 x 480, audio without a rate
    // or channel count to 48000 Hz and stereo.
    static CMediaType DefaultInput(const CStreamConfig &s, DWORD format)
    {
        if (s.m_type == WMMEDIATYPE_Video) {
            VideoDesc d;
            VideoDescFromMediaType(s.m_mt, &d);
            if (d.width <= 0)
                d = VideoDesc{640, 480, 333667};
            return MakeVideoType(kVideoInputs[format], d, false);
        }
        WAVEFORMATEX w;
        ReadWaveFormatEx({s.m_mt.pbFormat, s.m_mt.cbFormat}, w);
        return MakePcmType(w.nSamplesPerSec ? int(w.nSamplesPerSec) : 48000, w.nChannels ? w.nChannels : 2);
    }

    HRESULT WritePacket(const EncodedPacket &p, int stream, const CEncoderCore &enc);
    HRESULT EncodeAudio(Input &in, bool flush);
    static int WriteCallback(void *opaque, uint8_t *buf, int size);
    static int64_t SeekCallback(void *opaque, int64_t offset, int whence);
    int OnBytes(const uint8_t *buf, int size);
    void EmitUnits(bool all);
    void Reset();

    // Held during calls to the sinks as well, and it is not recursive: a sink that calls back into
    // the writer from OnHeader, OnDataUnit or OnEndWriting would deadlock.
    std::mutex m_lock; // guards everything below
    std::vector<ComPtr<CStreamConfig>> m_streams;
    std::vector<Input> m_inputs;
    std::vector<ComPtr<IWMWriterSink>> m_sinks;
    std::map<WORD, AVRational> m_aspect;
    DWORD m_syncTolerance = 3000;
    bool m_writing = false, m_inHeader = false;
    AVFormatContext *m_fmt = nullptr;
    AVIOContext *m_io = nullptr;
    // m_header keeps the first header for the whole session, since its size is the border between
    // header and data for OnBytes; m_data holds only bytes not yet cut into units.
    std::vector<uint8_t> m_header, m_data;
    // Where the muxer writes: past the header it writes data; a seek back into the header at the end
    // rewrites it with its final values.
    int64_t m_ioPos = 0, m_ioEnd = 0;
    std::vector<uint8_t> m_finalHeader;
    // Given to the muxer as its packet size and used by EmitUnits as the cut, so that one data
    // unit is one ASF packet. The two must not drift apart.
    int m_packetSize = 3200;
    // Stays set until the next BeginWriting. The muxer's callback can only return FFmpeg error
    // codes, so the sink's own code is kept here and returned by the method that started the
    // write.
    HRESULT m_sinkError = S_OK;
};

constexpr GUID CWriter::kVideoInputs[];

int CWriter::WriteCallback(void *opaque, uint8_t *buf, int size)
{
    // FFmpeg takes plain functions; opaque is the writer given to io_alloc_context in
    // BeginWriting.
    return static_cast<CWriter *>(opaque)->OnBytes(buf, size);
}

int64_t CWriter::SeekCallback(void *opaque, int64_t offset, int whence)
{
    auto *w = static_cast<CWriter *>(opaque);
    // The force flag may be added to the mode and has no meaning here. A request for the size is
    // answered without moving the position.
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return w->m_ioEnd;
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += w->m_ioPos;
        break;
    case SEEK_END:
        offset += w->m_ioEnd;
        break;
    default:
        return AVERROR(EINVAL);
    }
    // The position may move back over what was written or to its end, but not past it: the bytes
    // are only collected, and a gap could not be filled.
    if (offset < 0 || offset > w->m_ioEnd)
        return AVERROR(EINVAL);
    w->m_ioPos = offset;
    return offset;
}

int CWriter::OnBytes(const uint8_t *buf, int size)
{
    // Called by the muxer with m_lock held: header bytes until the header is out, then data units; bytes
    // written again inside the header (at the end) are the final header.
    if (m_inHeader) {
        m_header.insert(m_header.end(), buf, buf + size);
    } else if (m_ioPos < int64_t(m_header.size())) {
        const size_t at = size_t(m_ioPos);
        // The rewrite can arrive in several pieces, and the buffer grows to the end of each. After
        // a first header of 5000 bytes, pieces at 0 and 3000 that end at 5000 give 5000 bytes
        // again, the size EndWriting asks for.
        if (m_finalHeader.size() < at + size_t(size))
            m_finalHeader.resize(at + size_t(size));
        std::memcpy(m_finalHeader.data() + at, buf, size_t(size));
    } else {
        m_data.insert(m_data.end(), buf, buf + size);
        EmitUnits(false);
    }
    m_ioPos += size;
    // Rewriting the header moves the position back but must not shorten the stream, so the end
    // only grows.
    m_ioEnd = std::max(m_ioEnd, m_ioPos);
    // Stops the muxer with an I/O error once a sink has failed; WritePacket then returns the
    // sink's own error in its place.
    return FAILED(m_sinkError) ? AVERROR(EIO) : size;
}

void CWriter::EmitUnits(bool all)
{
    // With 7000 bytes waiting and units of 3200, two units go out and 600 bytes stay for the next
    // call. With all set, as at the end of writing, these 600 go out as a short last unit.
    size_t pos = 0;
    while (m_data.size() - pos >= size_t(m_packetSize) || (all && pos < m_data.size())) {
        size_t n = std::min(size_t(m_packetSize), m_data.size() - pos);
        for (auto &sink : m_sinks) {
            ComPtr<INSSBuffer> unit;
            // Each sink allocates its own unit and gets its own copy. A sink that fails is noted
            // and the others still get this unit, so their output has no gap.
            if (FAILED(sink->AllocateDataUnit(DWORD(n), &unit)) || !unit) {
                m_sinkError = E_OUTOFMEMORY;
                continue;
            }
            BYTE *p = nullptr;
            unit->GetBuffer(&p);
            std::memcpy(p, m_data.data() + pos, n);
            unit->SetLength(DWORD(n));
            HRESULT hr = sink->OnDataUnit(unit.Get());
            if (FAILED(hr))
                m_sinkError = hr;
        }
        pos += n;
    }
    // Removed once after the loop, so the remaining bytes are moved a single time however many
    // units went out.
    m_data.erase(m_data.begin(), m_data.begin() + ptrdiff_t(pos));
}

HRESULT CWriter::BeginWriting()
{
    // Each failure below goes through Reset once something is allocated, and m_writing is set only
    // at the very end, so a failed start leaves the writer idle.
    std::lock_guard lk(m_lock);
    if (m_writing)
        return NS_E_INVALID_REQUEST;
    if (m_inputs.empty() || m_sinks.empty())
        return NS_E_INVALID_REQUEST;
    if (!Avformat())
        return E_FAIL;
    if (Avformat()->alloc_output_context2(&m_fmt, nullptr, "asf", nullptr) < 0 || !m_fmt)
        return E_OUTOFMEMORY;
    auto *buffer = static_cast<uint8_t *>(av_malloc(32768));
    m_io =
        Avformat()->io_alloc_context(buffer, 32768, 1, this, nullptr, &CWriter::WriteCallback, &CWriter::SeekCallback);
    // Until the I/O context exists nobody else owns the buffer, and Reset would not find it, so it
    // is freed here.
    if (!m_io) {
        av_free(buffer);
        Reset();
        return E_OUTOFMEMORY;
    }
    m_fmt->pb = m_io;
    m_fmt->packet_size = m_packetSize;
    for (auto &in : m_inputs) {
        EncoderSetup s;
        const CStreamConfig &st = *in.stream;
        if (in.raw) {
            // Carried as it comes: the muxer gets the wave format and the samples.
            WAVEFORMATEX w;
            // SetProfile accepted this format already; asking again also fetches the wave format
            // for the fields below.
            const AVCodecID id = RawAudioCodec(st.m_mt, &w);
            AVStream *as = id == AV_CODEC_ID_NONE ? nullptr : Avformat()->new_stream(m_fmt, nullptr);
            if (!as) {
                Reset();
                return NS_E_INVALID_OUTPUT_FORMAT;
            }
            AVCodecParameters *par = as->codecpar;
            par->codec_type = AVMEDIA_TYPE_AUDIO;
            par->codec_id = id;
            par->sample_rate = int(w.nSamplesPerSec);
            av_channel_layout_default(&par->ch_layout, w.nChannels);
            par->block_align = w.nBlockAlign;
            par->bit_rate = int64_t(w.nAvgBytesPerSec) * 8;
            par->bits_per_coded_sample = w.wBitsPerSample;
            // A wish in 100 ns units. The muxer may choose another time base when the header is
            // written, which is why WriteStreamSample reads it back from the stream.
            as->time_base = AVRational{1, 10000000};
            as->id = st.m_number;
            in.muxStream = as->index;
            in.timeSet = false;
            // No encoder, converter or resampler is made, and the input format in props is not
            // used for this stream.
            continue;
        }
        if (st.m_type == WMMEDIATYPE_Video) {
            VideoDesc out, src;
            VideoDescFromMediaType(st.m_mt, &out);
            VideoDescFromMediaType(in.props, &src);
            if (!PictureLayoutFromMediaType(in.props, &in.layout)) {
                Reset();
                return NS_E_INVALID_INPUT_FORMAT;
            }
            s.encoder = "wmv2";
            // The encoder gets 4:2:0 pictures, whose colour planes have half the width and height,
            // so odd sizes are rounded down: 641 becomes 640.
            s.width = (out.width > 0 ? out.width : src.width) & ~1;
            s.height = (out.height > 0 ? out.height : src.height) & ~1;
            s.pixelFormat = AV_PIX_FMT_YUV420P;
            REFERENCE_TIME ft = src.avgTimePerFrame > 0 ? src.avgTimePerFrame : 333667;
            s.frameRate = av_d2q(1e7 / double(ft), 60000);
            // Key frame spacing over frame time: 30,000,000 / 400,000 is 75 pictures at 25 a
            // second. The result is held between 1 and 600, so a spacing of 0 makes every picture
            // a key frame.
            s.gopSize = int(std::clamp<LONGLONG>(st.m_keySpacing / std::max<REFERENCE_TIME>(1, ft), 1, 600));
            // Quality-based VBR (the vault's "_VBRQUALITY", 0..100) becomes a fixed quantiser.
            if (st.Property("_VBRENABLED", 0) != 0) {
                int64_t q = std::clamp<int64_t>(st.Property("_VBRQUALITY", st.m_quality), 0, 100);
                // Higher quality means a lower quantiser: 100 gives 2, 50 gives 2 + 50 * 29 / 100
                // = 16 with the fraction dropped, and 0 gives 31.
                s.qscale = int(2 + (100 - q) * 29 / 100);
            } else {
                s.bitRate = st.m_bitrate > 1 ? st.m_bitrate : 2000000;
            }
            auto a = m_aspect.find(st.m_number);
            if (a != m_aspect.end() && a->second.num > 0 && a->second.den > 0)
                s.sampleAspect = a->second;
            in.convert = std::make_unique<CSampleConverter>();
        } else {
            WAVEFORMATEX w;
            ReadWaveFormatEx({st.m_mt.pbFormat, st.m_mt.cbFormat}, w);
            vokt::codecs::AudioFormat src;
            if (!AudioFormatFromMediaType(in.props, &src)) {
                Reset();
                return NS_E_INVALID_INPUT_FORMAT;
            }
            s.encoder = "wmav2";
            s.sampleRate = w.nSamplesPerSec ? int(w.nSamplesPerSec) : 48000;
            s.channels = w.nChannels ? w.nChannels : 2;
            s.sampleFormat = AV_SAMPLE_FMT_FLTP;
            s.bitRate = st.m_bitrate ? st.m_bitrate : 128000;
            in.resample = std::make_unique<CAudioResampler>();
            // The resampler delivers interleaved float while the encoder wants a plane per
            // channel; EncodeAudio does the regrouping, so both formats have to stay 32-bit float.
            in.resample->Configure(src, {AV_SAMPLE_FMT_FLT, s.sampleRate, s.channels});
        }
        // The codec's setup data belongs in the container's header rather than in the packets; the
        // encoder has it once open, and the copy of its parameters into the stream below carries
        // it to the muxer.
        s.globalHeader = true;
        in.enc = std::make_unique<CEncoderCore>();
        HRESULT hr = in.enc->Open(s);
        if (FAILED(hr)) {
            Reset();
            return hr == REGDB_E_CLASSNOTREG ? NS_E_VIDEO_CODEC_NOT_INSTALLED : hr;
        }
        if (st.m_type == WMMEDIATYPE_Video)
            in.frame = in.enc->AllocFrame();
        AVStream *as = Avformat()->new_stream(m_fmt, nullptr);
        avcodec_parameters_from_context(as->codecpar, in.enc->Context());
        as->time_base = in.enc->Context()->time_base;
        as->id = st.m_number;
        in.muxStream = as->index;
        // Left over from an earlier session otherwise: old samples would be encoded first and old
        // counts would shift the new times.
        in.pcm.clear();
        in.samples = 0;
        in.timeSet = false;
    }
    m_header.clear();
    m_data.clear();
    m_finalHeader.clear();
    m_ioPos = m_ioEnd = 0;
    m_sinkError = S_OK;
    // Must be set before write_header, as the callback sorts bytes by it.
    m_inHeader = true;
    if (Avformat()->write_header(m_fmt, nullptr) < 0) {
        Reset();
        return E_FAIL;
    }
    // The I/O context buffers its output. Without the flush before the flag is cleared, the end of
    // the header would arrive later and be taken for data.
    Avformat()->io_flush(m_io);
    m_inHeader = false;
    // Everything written so far is the header (with the data object's start).
    for (auto &sink : m_sinks) {
        auto h = CreateNSSBuffer(DWORD(m_header.size()));
        BYTE *p = nullptr;
        h->GetBuffer(&p);
        std::memcpy(p, m_header.data(), m_header.size());
        h->SetLength(DWORD(m_header.size()));
        HRESULT hr = sink->OnHeader(h.Get());
        if (FAILED(hr)) {
            Reset();
            return hr;
        }
    }
    m_writing = true;
    return S_OK;
}

HRESULT CWriter::WritePacket(const EncodedPacket &p, int stream, const CEncoderCore &enc)
{
    // m_lock held.
    AVPacket *pkt = av_packet_clone(p.packet);
    if (!pkt)
        return E_OUTOFMEMORY;
    // Changes the packet's times, which is one reason for the clone: the encoder's own packet
    // stays as it was.
    enc.RescaleToStream(pkt, m_fmt->streams[stream]->time_base);
    pkt->stream_index = stream;
    // Takes over the packet's contents, so only the empty shell is freed afterwards. The muxer may
    // hold the packet back to interleave the streams by time, and the bytes it writes now may
    // belong to earlier packets.
    int err = Avformat()->interleaved_write_frame(m_fmt, pkt);
    av_packet_free(&pkt);
    if (FAILED(m_sinkError))
        return m_sinkError;
    return err < 0 ? E_FAIL : S_OK;
}

HRESULT CWriter::EncodeAudio(Input &in, bool flush)
{
    const AVCodecContext *c = in.enc->Context();
    // A frame size of 0 means the encoder takes any number of samples, and 2048 is used. For
    // stereo that makes frames of 2048 * 2 * 4 = 16384 bytes.
    const int frameSize = c->frame_size > 0 ? c->frame_size : 2048;
    const int channels = c->ch_layout.nb_channels;
    const size_t frameBytes = size_t(frameSize) * size_t(channels) * sizeof(float);
    if (flush && !in.pcm.empty() && in.pcm.size() < frameBytes)
        in.pcm.resize(frameBytes, 0);
    size_t pos = 0;
    while (in.pcm.size() - pos >= frameBytes) {
        FramePtr f = in.enc->AllocFrame(frameSize);
        if (!f)
            return E_OUTOFMEMORY;
        const float *src = reinterpret_cast<const float *>(in.pcm.data() + pos);
        // From interleaved to planar: sample i of channel ch lies at i * channels + ch, so stereo
        // L0 R0 L1 R1 becomes L0 L1 and R0 R1.
        for (int i = 0; i < frameSize; ++i)
            for (int ch = 0; ch < channels; ++ch)
                reinterpret_cast<float *>(f->data[ch])[i] = src[i * channels + ch];
        REFERENCE_TIME off = 0;
        // The time comes from the samples counted so far, which keeps rounding from adding up over
        // the frames. After 75 frames of 2048 samples at 48000 Hz the offset is 153600 / 48000 =
        // 3.2 s, or 32,000,000 units.
        ToReferenceTime(in.samples, AVRational{1, c->sample_rate}, &off);
        in.samples += frameSize;
        const int stream = in.muxStream;
        HRESULT hr = in.enc->Encode(f.get(), true, in.audioStart + off,
                                    [&](const EncodedPacket &p) { return WritePacket(p, stream, *in.enc); });
        if (FAILED(hr))
            return hr;
        pos += frameBytes;
    }
    in.pcm.erase(in.pcm.begin(), in.pcm.begin() + ptrdiff_t(pos));
    return S_OK;
}

// Takes one uncompressed picture or a run of PCM for the input with this index; time is in 100 ns
// units. Converting, encoding, muxing and the calls to the sinks all happen on the caller's thread
// before it returns, so a sink's error can come back from here.
HRESULT CWriter::WriteSample(DWORD input, QWORD time, DWORD, INSSBuffer *sample)
{
    if (!sample)
        return E_POINTER;
    BYTE *p = nullptr;
    DWORD n = 0;
    sample->GetBufferAndLength(&p, &n);
    std::lock_guard lk(m_lock);
    if (!m_writing)
        return NS_E_INVALID_REQUEST;
    if (input >= m_inputs.size())
        return E_INVALIDARG;
    Input &in = m_inputs[input];
    if (in.raw || !in.enc)
        return NS_E_INVALID_REQUEST; // its samples go in through WriteStreamSample
    const int stream = in.muxStream;
    if (in.stream->m_type == WMMEDIATYPE_Video) {
        // A short picture is refused before the converter reads it; extra bytes at the end do no
        // harm.
        if (n < PictureSize(in.layout))
            return NS_E_INVALID_INPUT_FORMAT;
        // The same frame is used for every picture, and the encoder may still hold a reference to
        // the last one. This gives it fresh memory in that case, so that picture is not
        // overwritten.
        if (av_frame_make_writable(in.frame.get()) < 0)
            return E_OUTOFMEMORY;
        HRESULT hr = in.convert->Convert(p, n, GetBufferAttachment(sample), in.layout, in.frame.get());
        if (FAILED(hr))
            return hr;
        return in.enc->Encode(in.frame.get(), true, REFERENCE_TIME(time),
                              [&](const EncodedPacket &pk) { return WritePacket(pk, stream, *in.enc); });
    }
    // Only the first sample's time counts for audio; from then on EncodeAudio derives times from
    // the number of samples.
    if (!in.timeSet) {
        in.audioStart = REFERENCE_TIME(time);
        in.timeSet = true;
    }
    // The byte count becomes whole sample frames: 4802 bytes of 16-bit stereo are 1200 frames of 4
    // bytes, and the 2 bytes left over are dropped. The result is appended to what is still
    // waiting in pcm.
    HRESULT hr = in.resample->Convert(p, int(n / DWORD(in.resample->Input().BytesPerFrame())), in.pcm);
    if (FAILED(hr))
        return hr;
    return EncodeAudio(in, false);
}

HRESULT CWriter::WriteStreamSample(WORD stream, QWORD time, DWORD, QWORD duration, DWORD flags, INSSBuffer *sample)
{
    // A compressed sample of a stream, muxed as it is.
    if (!sample)
        return E_POINTER;
    BYTE *p = nullptr;
    DWORD n = 0;
    sample->GetBufferAndLength(&p, &n);
    std::lock_guard lk(m_lock);
    if (!m_writing)
        return NS_E_INVALID_REQUEST;
    // Found by stream number, not by input index as in WriteSample: the stream numbered 5 may well
    // be input 0.
    auto it = std::find_if(m_inputs.begin(), m_inputs.end(), [&](auto &in) { return in.stream->m_number == stream; });
    if (it == m_inputs.end())
        return NS_E_INVALID_STREAM;
    AVPacket *pkt = av_packet_alloc();
    if (!pkt || av_new_packet(pkt, int(n)) < 0) {
        av_packet_free(&pkt);
        return E_OUTOFMEMORY;
    }
    std::memcpy(pkt->data, p, n);
    const AVRational tb = m_fmt->streams[it->muxStream]->time_base;
    // One time serves for both decoding and presentation, so the samples of a stream have to come
    // in the order they are played.
    pkt->pts = pkt->dts = FromReferenceTime(REFERENCE_TIME(time), tb);
    if (duration > 0)
        pkt->duration = FromReferenceTime(REFERENCE_TIME(duration), tb);
    pkt->stream_index = it->muxStream;
    // Without this mark the muxer does not know that playback can start at the sample.
    if (flags & WM_SF_CLEANPOINT)
        pkt->flags |= AV_PKT_FLAG_KEY;
    int err = Avformat()->interleaved_write_frame(m_fmt, pkt);
    av_packet_free(&pkt);
    if (FAILED(m_sinkError))
        return m_sinkError;
    return err < 0 ? E_FAIL : S_OK;
}

// The order matters: resampler, encoders, trailer, the I/O buffer, the last units, and only then
// the sinks, as each step can still push bytes into the next. The first error is kept while the
// rest goes on, so the encoders are emptied and the sinks are ended in any case; a sink's error
// takes precedence.
HRESULT CWriter::EndWriting()
{
    std::lock_guard lk(m_lock);
    if (!m_writing)
        return NS_E_INVALID_REQUEST;
    HRESULT result = S_OK;
    for (auto &in : m_inputs) {
        if (!in.enc)
            continue;
        const int stream = in.muxStream;
        if (in.resample) {
            in.resample->Drain(in.pcm);
            EncodeAudio(in, true);
        }
        // Gets out the packets the encoder still holds back; this has to come before the trailer,
        // after which the muxer takes no more.
        HRESULT hr = in.enc->Drain([&](const EncodedPacket &p) { return WritePacket(p, stream, *in.enc); });
        if (FAILED(hr) && SUCCEEDED(result))
            result = hr;
    }
    // Also writes the packets held back for interleaving, and makes the muxer seek back and
    // rewrite its header, which OnBytes collects in m_finalHeader.
    if (Avformat()->write_trailer(m_fmt) < 0 && SUCCEEDED(result))
        result = E_FAIL;
    Avformat()->io_flush(m_io);
    EmitUnits(true);
    if (FAILED(m_sinkError))
        result = m_sinkError;
    // The header again with its final values, for sinks that keep a file (the muxer rewrote it in place);
    // a file the writer could not finish is given up instead.
    const bool haveFinal = !m_finalHeader.empty() && m_finalHeader.size() == m_header.size();
    for (auto &sink : m_sinks) {
        auto *file = dynamic_cast<CFileSink *>(sink.Get());
        // Covers sinks from SetOutputFilename as well as from WMCreateWriterFileSink. They get no
        // OnEndWriting, since that would commit the unfinished file; other sinks are still told
        // that writing ended.
        if (file && FAILED(result)) {
            file->Cancel();
            continue;
        }
        BOOL realTime = TRUE;
        // A sink that sends in real time cannot take back its first header, and one that does not
        // answer is treated the same way.
        if (haveFinal && SUCCEEDED(sink->IsRealTime(&realTime)) && !realTime) {
            auto h = CreateNSSBuffer(DWORD(m_finalHeader.size()));
            BYTE *p = nullptr;
            h->GetBuffer(&p);
            std::memcpy(p, m_finalHeader.data(), m_finalHeader.size());
            h->SetLength(DWORD(m_finalHeader.size()));
            sink->OnHeader(h.Get()); // a sink that cannot go back keeps the first header
        }
        const HRESULT end = sink->OnEndWriting();
        if (FAILED(end) && SUCCEEDED(result))
            result = end;
    }
    m_writing = false;
    // Inputs, their formats and the sinks stay; only what BeginWriting made is released.
    Reset();
    return result;
}

// Takes no lock: callers hold m_lock, apart from the destructor. It copes with a half-finished
// BeginWriting, as each part is released only if it exists, and it can run twice.
void CWriter::Reset()
{
    for (auto &in : m_inputs) {
        in.enc.reset();
        in.convert.reset();
        in.resample.reset();
        in.frame.reset();
    }
    if (m_fmt) {
        Avformat()->free_context(m_fmt);
        m_fmt = nullptr;
    }
    if (m_io) {
        // Freeing the context does not free its buffer, and FFmpeg may have replaced the one first
        // given to it, so the current one is taken from the context. The muxer's context does not
        // own m_io either, hence the separate step.
        av_freep(&m_io->buffer);
        Avformat()->io_context_free(&m_io);
    }
    m_writing = false;
}

} // namespace

ComPtr<INSSBuffer> CreateNSSBuffer(DWORD size)
{
    return ComPtr<INSSBuffer>(new CNSSBuffer(size));
}

void SetBufferAttachment(INSSBuffer *buffer, SampleAttachmentPtr attachment)
{
    // Does nothing for a buffer of another class, nor for null. WriteSample then gets a null
    // attachment and the converter has just the bytes to work from.
    if (auto *b = dynamic_cast<CNSSBuffer *>(buffer))
        b->m_attachment = std::move(attachment);
}

SampleAttachmentPtr GetBufferAttachment(INSSBuffer *buffer)
{
    auto *b = dynamic_cast<CNSSBuffer *>(buffer);
    return b ? b->m_attachment : nullptr;
}

HRESULT WMCreateProfileManager(ComPtr<IWMProfileManager> *manager)
{
    if (!manager)
        return E_POINTER;
    *manager = ComPtr<IWMProfileManager>(new CProfileManager());
    return S_OK;
}

HRESULT WMCreateWriter(IUnknown *, ComPtr<IWMWriter> *writer)
{
    if (!writer)
        return E_POINTER;
    *writer = ComPtr<IWMWriter>(new CWriter());
    return S_OK;
}

HRESULT WMCreateWriterFileSink(ComPtr<IWMWriterFileSink> *sink)
{
    if (!sink)
        return E_POINTER;
    *sink = ComPtr<IWMWriterFileSink>(new CFileSink());
    return S_OK;
}

// Not offered here; the pointer is still cleared, so a caller that overlooks the error does not go
// on with an old sink.
HRESULT WMCreateWriterNetworkSink(ComPtr<IWMWriterSink> *sink)
{
    if (sink)
        *sink = nullptr;
    return E_NOTIMPL;
}
