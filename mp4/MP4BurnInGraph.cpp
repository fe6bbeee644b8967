/*
 * Builds the graph that decodes an MP4 or MOV video, draws the camera data on its pictures and
 * writes them as AVI, WMV or MPEG, and also renders a single still for a preview. Build runs from
 * the source to the file writer: it settles rate, size and sound, connects decoder and layer, and
 * leaves the output side to CBurnInOutputStage. A second branch runs from the demultiplexer
 * through a grabber into m_store, from which the layer takes the record for a picture. Counters
 * and positions are read from the layer and the multiplexer that the graph holds.
 */
#include "mp4/MP4BurnInGraph.h"

#include <QThread>
#include <algorithm>
#include <new>

#include "foundation/AudioTrans.h"
#include "foundation/BurnInEndEvent.h"
#include "foundation/CodecUtils.h"
#include "foundation/CpuFeatures.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "foundation/PinHelpers.h"
#include "foundation/Timecode.h"
#include "foundation/YUY2toRGB.h"
#include "mp4/MP4DateSource.h"
#include "mp4/MP4GrabberTrans.h"
#include "mp4/MP4LayerTrans.h"
#include "mp4/MP4RawReader.h"
#include "mp4/Mpeg4Demultiplexor.h"
#include "mp4/SampleFormat.h"
#include "platform/avi/AviMuxFilter.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/DmoInterfaces.h"
#include "platform/graph/AsyncFileSource.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FormatBlocks.h"

namespace
{

// A decoder that hands its own buffers to an uncompressed AVI multiplexer gets a copy in between.
constexpr CLSID kCopyingAviDecoder = MakeGuid(0x5C122C6D, 0x8FCC, 0x46F9, 0xAA, 0xB7, 0xDC, 0xFB, 0x08, 0x41, 0xE0, 0x4D);

// The codes are the ones Build puts in m_videoKind, which are also the missing-decoder codes for
// video: 1, 2 and 3. Anything but 1 and 3 is named MPEG-4, also before Build has recognised the
// video.
const char *DecoderKindName(int32_t videoKind)
{
    return videoKind == 1 ? "AVC" : videoKind == 3 ? "MPEG-2" : "MPEG-4";
}

const QString kRegistrationDamaged = QStringLiteral(
    "The decoder's registration with Windows seems to be damaged. If this problem persists, please try uninstalling "
    "and then reinstalling the decoder. If that does not work then you may have to reinstall Windows to fix its "
    "registration mechanism.");

// Both ends belong to the range.
bool InRange(int64_t v, int64_t lo, int64_t hi)
{
    return v >= lo && v <= hi;
}

} // namespace

// Works out the picture duration in units of 100 ns and whether the output type needs another
// rate. There are three outcomes: the rate stays, every second picture goes (halve), or a
// converter has to make the rate in target. It fails, with a text in error, just when a conversion
// is needed and the system is older than Windows Vista; target is then back at 0.
bool MP4BurnRateRules(int32_t outputType, uint32_t num, uint32_t den, bool vista, MP4BurnRates *r, QString *error)
{
    *r = MP4BurnRates{};
    r->num = num;
    r->den = den;
    // Rounded to the nearest unit: 30000/1001 gives (1001 * 10000000 + 15000) / 30000 = 333667. A
    // zero rate gives 0 instead of a division by zero.
    int64_t d = num ? (int64_t(den) * 10000000 + num / 2) / num : 0;
    // Each row is lowest, highest and the value used, so that roundings of the same standard rate
    // compare equal below: 333667 becomes 333666, and 417084 becomes 417083.
    static constexpr int64_t kSnap[][3] = {{417082, 417084, 417083}, {416665, 416667, 416666},
                                           {399999, 400001, 400000}, {333665, 333668, 333666},
                                           {333332, 333334, 333333}, {199999, 200001, 200000},
                                           {166832, 166835, 166833}, {166665, 166667, 166666}};
    for (const auto &s : kSnap) {
        if (InRange(d, s[0], s[1])) {
            d = s[2];
            break;
        }
    }
    r->duration = d;
    // A rate near a standard one is converted to it, not relabelled: relabelled pictures would last longer
    // or shorter than the sound, by as much as the rates differ.
    if (outputType == kBurnMpgDvd) {
        // 59.94 and 50 pictures a second are twice a DVD rate, so halving is enough and target
        // stays 0. Other durations are left to DvdRateChange, where 0 means no conversion.
        if (InRange(d, 166832, 166834) || d == 200000)
            r->halve = true;
        else
            r->target = DvdRateChange(d);
    } else if (outputType == kBurnMpg) {
        static constexpr int64_t kPass[] = {417083, 417084, 416666, 416667, 400000, 333666, 333667, 333333,
                                            333334, 200000, 166832, 166833, 166834, 166666, 166667};
        // Any other rate goes to a DVD rate as for a DVD, or to 30 from 29.99 to 30.6 a second.
        if (std::find(std::begin(kPass), std::end(kPass), d) == std::end(kPass))
            r->target = InRange(d, 326666, 333498) ? 30 : DvdRateChange(d);
    }
    r->change = r->target != 0;
    if (!r->change)
        return true;
    if (!vista) {
        *error = FrameRateChangeUnavailableText();
        r->target = 0;
        return false;
    }
    return true;
}

// Gives the DVD picture height for the rate that is written: 480 lines for 29.97 and 59.94, 576
// for 25 and 50, and 0 when neither applies, which leaves the size alone. The converter's target
// is asked first, since a converted stream no longer has its source duration. A source of 50 a
// second has duration 200000 and gets 576.
int32_t MP4BurnDvdHeight(const MP4BurnRates &r)
{
    const int64_t d = r.duration;
    if (r.target == 29)
        return 480;
    if (d == 333666 || d == 333667 || InRange(d, 166832, 166834))
        return 480;
    if (r.target == 25 || d == 400000 || d == 200000)
        return 576;
    return 0;
}

CMP4BurnInGraph::CMP4BurnInGraph() : m_subtype(MEDIASUBTYPE_RGB24)
{
    m_runFailText = QStringLiteral("Could not run filter graph");
    m_stopFailText = QStringLiteral("Could not stop graph");
    m_errorTextLimit = 1024;
}

CMP4BurnInGraph::~CMP4BurnInGraph()
{
    // The graph goes first: its streaming threads use the store and the logo.
    Teardown();
    // The stopped graph no longer needs these. m_layer is a plain pointer to a filter that the
    // graph owned, so it is cleared along with it.
    m_muxSeeking = nullptr;
    m_layer = nullptr;
    m_store.Clear();
}

// Fills a message template: %1 is the kind of video, %2 the decoder's name and %3 its class id.
// The kind comes from m_videoKind, so the text is right once Build has recognised the video.
QString CMP4BurnInGraph::DecoderText(const char *templ, const CodecChoice &choice) const
{
    return QString::fromLatin1(templ).arg(QLatin1String(DecoderKindName(m_videoKind)), choice.name, choice.clsid.ToString());
}

// Hands the job's options to a layer, for Build and for the still preview alike. A preview has no
// stream: it gets no frame rate, store, time shift or subtype, its pixels count as square and its
// base time is 0. Everything read here, such as the sizes, rotation, rates, metaSource and
// m_subtype, must be final before the call, because the layer is given values and is not told of
// later changes.
void CMP4BurnInGraph::ConfigureLayer(CMP4LayerTrans *layer, const QString &input, bool preview)
{
    MP4DrawingOptions &o = layer->Options();
    o.SetSceneDisplay(m_sceneOn, m_sceneCount, m_countInFrames);
    // Halving doubles the denominator: 60000/1001 becomes 60000/2002, which is 29.97 pictures a
    // second.
    if (!preview) {
        // A stream halved in front of the layer reaches it at half the rate.
        o.SetFrameRate(int32_t(m_rates.den * (m_rates.halve ? 2 : 1)), int32_t(m_rates.num));
        layer->SetStore(&m_store);
    }
    o.SetTextLevels(m_textLevel, m_outlineLevel, uint32_t(std::max(m_transparency, 0)), m_background);
    o.SetFieldLayout(layout, itemPositions ? *itemPositions : DefaultMP4ItemPositions(), area43);
    o.SetFieldMask(itemMask, progressAsFrameNumber);
    o.SetCustomText(input, m_customTextOn, uint16_t(m_customTextPosition), m_customText);
    o.SetFont(m_fontFace, m_fontSize, int32_t(m_fontStyle));
    layer->SetPixelAspect(preview ? 1 : m_pixelX, preview ? 1 : m_pixelY);
    layer->SetRotation(m_rotation);
    layer->SetSourceSize(m_width, m_height);
    o.dateOrder = dateOrder;
    o.dropNotation = dropNotation;
    o.dateSource = metaSource;
    o.baseTime = preview ? 0 : m_baseTime;
    // metaSource is the resolved kind by now, as Build overwrites the user's choice with what
    // ResolveMP4DateSource found.
    if (metaSource == 6)
        o.exif = m_exif;
    if (!preview)
        o.SetTimeShift(m_timeShiftOn, m_shift[0], m_shift[1], m_shift[2], m_shift[3], m_shift[4], m_shift[5]);
    o.SetLogoImage(m_logo.get(), uint16_t(m_logoPosition), m_logoHeight, m_logoTransparency);
    if (localeOn)
        o.SetLocale(locale);
    if (m_customDateOn)
        o.SetDateFormat(m_customDate);
    if (m_customTimeOn)
        o.SetTimeFormat(m_customTime);
    o.gpsDecimal = gpsDecimal;
    o.gpsImperial = gpsImperial;
    if (!preview)
        layer->SetVideoSubtype(m_subtype);
}

// Creates the chosen decoder and adds it to the graph. The two built-in decoders come from
// CreateOwnCodecFilter, others from their registration with Windows. On success the caller holds
// one reference and the graph another; on failure the error text is already set.
HRESULT CMP4BurnInGraph::CreateVideoDecoder(const CodecChoice &choice, ComPtr<IBaseFilter> *decoder)
{
    HRESULT hr;
    if (choice.clsid == CLSID_OwnAvcDecoder || choice.clsid == CLSID_OwnMpeg2Decoder) {
        hr = CreateOwnCodecFilter(choice.clsid, *decoder);
        if (FAILED(hr) || !*decoder)
            return Fail(FAILED(hr) ? hr : E_FAIL,
                        QStringLiteral("Failed to load Intel QuickSync video decoder. Try reinstalling VOKT Pro."));
    } else {
        hr = CoCreateInstance(choice.clsid, *decoder);
        if (hr == REGDB_E_CLASSNOTREG)
            hr = CoCreateInstance(choice.clsid, *decoder);
        // The wrapper gets its pins from the media object, so Init has to succeed before the
        // filter is added and connected.
        if (hr == E_NOINTERFACE) {
            // A media object, not a filter: the wrapper hosts it.
            hr = CoCreateInstance(CLSID_DMOWrapperFilter, *decoder);
            if (SUCCEEDED(hr) && *decoder) {
                auto init = decoder->As<IDMOWrapperFilter>();
                hr = init ? init->Init(choice.clsid, DMOCATEGORY_VIDEO_DECODER) : E_NOINTERFACE;
            }
        }
        if (FAILED(hr) || !*decoder)
            return Fail(FAILED(hr) ? hr : E_FAIL,
                        DecoderText("Could not create 3rd party %1 video decoder filter:\r\n\r\nName: %2\r\nGUID: "
                                    "%3\r\n",
                                    choice) +
                            QStringLiteral("\r\n") + kRegistrationDamaged);
    }
    hr = m_graph->AddFilter(decoder->Get(), QStringLiteral("Video Decoder"));
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not add 3rd party %1 video decoder").arg(DecoderKindName(m_videoKind)));
    return S_OK;
}

// Connects the decoder straight to the layer if the two agree on a format. If they do not, a
// colour converter goes in between, tried first with its default input and then with NV12.
// Failures of other kinds on the direct attempt are passed over with S_OK and surface at the end
// of Build, where both sides of the decoder are checked.
HRESULT CMP4BurnInGraph::ConnectDecoderToLayer(IBaseFilter *decoder, const CodecChoice &choice)
{
    HRESULT hr = ConnectFiltersDirect(m_graph.Get(), decoder, m_layer);
    if (!IsConnectionCode(hr))
        return S_OK; // any other failure is found by the decoder check
    bool mmx = false, sse = false;
    // The converter depends on MMX, so this is tested before it is created; the direct connection
    // above does not need it.
    DetectCpuMmxSse(&mmx, &sse);
    if (!mmx)
        return Fail(E_FAIL, QStringLiteral("Color Space Conversion failed - MMX support required"));
    auto *csc = new (std::nothrow) CYUY2toRGB();
    if (!csc)
        return Fail(E_FAIL, QStringLiteral("Could not create CSC"));
    ComPtr<IBaseFilter> hold(csc);
    csc->SetUpstreamDecoder(choice.clsid);
    hr = m_graph->AddFilter(csc, QStringLiteral("CSC"));
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not add CSC"));
    ComPtr<IPin> decoderOut;
    FindUnconnectedPin(decoder, PINDIR_OUTPUT, &decoderOut);
    hr = decoderOut ? ConnectPinToFilterDirect(m_graph.Get(), decoderOut.Get(), csc, nullptr) : E_FAIL;
    if (IsConnectionCode(hr)) {
        // The flag changes what the converter accepts, so the same two filters are connected again
        // after it is set.
        csc->m_bNV12Input = true;
        hr = ConnectFiltersDirect(m_graph.Get(), decoder, csc);
    }
    if (IsConnectionCode(hr)) {
        const QString kind = QLatin1String(DecoderKindName(m_videoKind));
        return Fail(E_FAIL, QStringLiteral("Your selected 3rd party %1 Video Decoder filter does not seem to provide "
                                           "the features necessary for burning-in:\r\n\r\nName:\t%2\r\nGUID:\t%3\r\n"
                                           "\r\nPlease select another \"%1 Video Decoder\" in the Tools>Options menu.")
                                .arg(kind, choice.name, choice.clsid.ToString()));
    }
    if (FAILED(hr))
        return Fail(hr,
                    QStringLiteral("Could not connect 3rd party %1 decoder to meta layer").arg(DecoderKindName(m_videoKind)));
    hr = ConnectFiltersDirect(m_graph.Get(), csc, m_layer);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not connect 3rd party video decoder to meta layer 1"));
    return S_OK;
}

// Puts the audio decoder behind the demultiplexer's pin and finds out which PCM format it
// delivers. On success audioOut is the free output pin to go on from; for sound that needs no
// decoder it stays empty with S_OK, which Build takes as "use the original pin". It runs while the
// video is still unconnected, so the trial pause below moves sound and no pictures.
HRESULT CMP4BurnInGraph::BuildAudioDecoding(IPin *audioPin, const MP4BurnDecoders &decoders, ComPtr<IPin> *audioOut,
                                            CMediaType *decoded)
{
    const bool aac = m_audioKind == MP4_AUDIO_AAC;
    if (!aac && m_audioKind != MP4_AUDIO_AC3)
        return S_OK; // LPCM goes to the multiplexer as stored
    const CodecChoice &choice = aac ? decoders.aac : decoders.ac3;
    ComPtr<IBaseFilter> decoder;
    HRESULT hr = CoCreateInstance(choice.clsid, decoder);
    if (FAILED(hr) || !decoder)
        return Fail(FAILED(hr) ? hr : E_FAIL,
                    QStringLiteral("Could not load the third-party audio decoder::\r\n\r\nName:\t%1\r\nGUID:\t%2\r\n\r\n")
                            .arg(choice.name, choice.clsid.ToString()) +
                        kRegistrationDamaged);
    hr = m_graph->AddFilter(decoder.Get(), QStringLiteral("Audio Decoder"));
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not add audio decoder"));
    hr = ConnectPinToFilterDirect(m_graph.Get(), audioPin, decoder.Get(), nullptr);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not connect to audio decoder"));
    ComPtr<IBaseFilter> last = decoder;
    // The accepting filter learns the format the decoder really delivers.
    CAcceptingTrans *accept = nullptr;
    {
        accept = new (std::nothrow) CAcceptingTrans();
        if (!accept)
            return Fail(E_FAIL, QStringLiteral("Could not create the PCM trans"));
        ComPtr<IBaseFilter> hold(accept);
        hr = m_graph->AddFilter(accept, QStringLiteral("Accept Audio"));
        if (FAILED(hr))
            return Fail(hr, QStringLiteral("Could not add accept filter"));
        hr = ConnectFiltersDirect(m_graph.Get(), decoder.Get(), accept);
        if (FAILED(hr))
            return Fail(hr, QStringLiteral("Could not connect to audio decoder"));
        last = ComPtr<IBaseFilter>(accept);
    }
    hr = FindUnconnectedPin(last.Get(), PINDIR_OUTPUT, audioOut);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not find audio decoder output pin"));

    // The format the decoder really delivers: its first sample tells, in a short pause.
    ComPtr<IBaseFilter> null;
    hr = AddStockFilter(CLSID_NullRenderer, QStringLiteral("Null Renderer"), &null,
                        QStringLiteral("Could not create null renderer"), QStringLiteral("Could not add null renderer"));
    if (FAILED(hr))
        return hr;
    hr = ConnectPinToFilterDirect(m_graph.Get(), audioOut->Get(), null.Get(), nullptr);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not connect to null"));
    OAFilterState state = State_Stopped;
    // Pausing makes the source deliver up to the renderer's first sample, which is enough for the
    // decoder to show its real format. The change of state is asynchronous, so the loop waits as
    // long as the graph reports it as intermediate.
    m_mediaControl->Pause();
    while (m_mediaControl->GetState(5000, &state) == VFW_S_STATE_INTERMEDIATE) {
    }
    QThread::msleep(20);
    // The format seen on real samples takes precedence; the one agreed when the pins connected is
    // the fallback.
    if (!accept || !accept->GetAcceptedMediaType(decoded))
        (*audioOut)->ConnectionMediaType(decoded);
    // Pins can be disconnected only in a stopped graph, so the stop is waited for as well.
    m_mediaControl->Stop();
    while (m_mediaControl->GetState(5000, &state) == VFW_S_STATE_INTERMEDIATE) {
    }
    ComPtr<IPin> peer;
    hr = (*audioOut)->ConnectedTo(&peer);
    if (FAILED(hr) || !peer)
        return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not get mux connected pin"));
    // Disconnect breaks one side of a connection, so it is called for both pins. After that the
    // renderer can go and audioOut is free for the real output.
    m_graph->Disconnect(audioOut->Get());
    m_graph->Disconnect(peer.Get());
    m_graph->RemoveFilter(null.Get());
    return S_OK;
}

// Assembles the whole job. The order matters: the file's properties are read before the layer is
// configured with them, sound is decoded on trial before the video is connected, and the output
// stage comes after the decoder and layer are joined. A decoder that is needed but not chosen ends
// Build with E_FAIL, no text, and its number in missingDecoder: 1 to 3 for video, 4 for AAC, 5 for
// AC-3. Other failures carry a text.
HRESULT CMP4BurnInGraph::Build(const QString &input, const QString &output, const MP4BurnDecoders &decoders,
                               const QString &compressorName, int32_t outputType, bool includeAudio, bool decodeAudio,
                               int32_t *missingDecoder)
{
    if (missingDecoder)
        *missingDecoder = 0;
    // The input itself as the output would be truncated before it is read.
    if (IsSameFile(input, output))
        return Fail(E_INVALIDARG, QStringLiteral("Could not create output file - the output file is the input file"));
    int major = 0, minor = 0;
    // Major version 6 is Windows Vista; the rate converter and parts of the output stage depend on
    // it.
    const bool vista = GetClassicOsVersion(major, minor) && major >= 6;
    HRESULT hr = CreateGraph();
    if (FAILED(hr))
        return hr;

    ComPtr<IBaseFilter> source;
    hr = AddStockFilter(CLSID_AsyncReader, input, &source, QStringLiteral("Could not create the file reader"),
                        QStringLiteral("Could not add the file reader"));
    if (FAILED(hr))
        return hr;
    auto load = source.As<IFileSourceFilter>();
    hr = load ? load->Load(input, nullptr) : E_NOINTERFACE;
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not add source filter"));
    HRESULT dhr = S_OK;
    auto *demux = new (std::nothrow) Mpeg4Demultiplexor(&dhr);
    if (!demux)
        return Fail(E_FAIL, QStringLiteral("Could not create the MP4 Demux"));
    ComPtr<IBaseFilter> demuxFilter(demux);
    demux->VideoDelayDepth = 3;
    if (FAILED(hr = m_graph->AddFilter(demuxFilter.Get(), QStringLiteral("MP4 Demux"))))
        return Fail(hr, QStringLiteral("Could not add MP4 Demux"));
    if (FAILED(hr = ConnectFiltersDirect(m_graph.Get(), source.Get(), demuxFilter.Get())))
        return Fail(hr, QStringLiteral("Could not connect from file reader"));

    // Can be asked once the demultiplexer is connected to the file. GetLostPictureCount later
    // compares this number with the pictures that reached the layer.
    m_tablePictures = demux->GetShownVideoCount();
    const MP4DateSourceResult date = ResolveMP4DateSource(metaSource, input, demux->GetCreationTime());
    metaSource = date.kind;
    m_baseTime = date.baseTime;
    m_exif = date.exif;
    m_thmPath = date.thmPath;

    const CodecChoice *videoDecoder = nullptr;
    {
        CMP4RawReader reader;
        if (FAILED(hr = reader.OpenFile(input)))
            return Fail(hr, QStringLiteral("Failed to open MP4 reader"));
        if (reader.IsH264()) {
            m_videoKind = 1;
            videoDecoder = &decoders.avc;
        } else if (reader.IsMpeg4()) {
            m_videoKind = 2;
            videoDecoder = &decoders.mpeg4;
        } else if (reader.IsMpeg2()) {
            m_videoKind = 3;
            videoDecoder = &decoders.mpeg2;
        } else {
            return Fail(E_FAIL, QStringLiteral("Unsupported video type. Must be H.264 or MPEG-4"));
        }
        // Asked before any decoder is created, so the caller can let the user choose one and start
        // again.
        if (!videoDecoder->IsSelected()) {
            if (missingDecoder)
                *missingDecoder = m_videoKind;
            return E_FAIL;
        }
        QString codec, profile;
        int64_t ms = 0, frames = 0;
        int32_t ax = 0, ay = 0, mode = 0, scan = 0;
        uint32_t num = 0, den = 0;
        hr = reader.GetVideoFormatInfo(&codec, &profile, &ms, &frames, &m_width, &m_height, &ax, &ay, &m_rotation,
                                       &num, &den, &mode, &scan);
        // No rate or no size: nothing to time or size the pictures by.
        if (SUCCEEDED(hr) && (num == 0 || den == 0 || m_width <= 0 || m_height <= 0))
            hr = E_FAIL;
        if (FAILED(hr))
            return Fail(hr, QStringLiteral("Failed to get MP4 info"));
        m_interlaced = scan;
        if (ax <= 0 || ay <= 0)
            ax = ay = 1;
        m_pixelX = uint32_t(ax);
        m_pixelY = uint32_t(ay);
        // The coded size rounds up to whole macroblocks; the sample entry gives the picture's own size.
        const CMP4SampleFormat *f = reader.GetVideoTrack() ? reader.GetVideoTrack()->GetFormat() : nullptr;
        // The sample entry is believed when it is no larger than the coded size and less than one
        // macroblock row shorter: 1920x1080 inside 1920x1088 is taken, as 8 is below 16. A larger
        // difference in height is not padding, and the coded size stays.
        if (f && f->width > 0 && f->height > 0 && f->width <= m_width && f->height <= m_height &&
            m_height - f->height < 16) {
            m_width = f->width;
            m_height = f->height;
        }
        QString rateError;
        if (!MP4BurnRateRules(outputType, num, den, vista, &m_rates, &rateError))
            return Fail(E_FAIL, rateError);
        m_frameDuration = m_rates.duration;
        // Catches the padded heights of HD and UHD video whose sample entry did not correct them
        // above.
        if (m_height == 1088)
            m_height = 1080;
        else if (m_height == 2176)
            m_height = 2160;
        reader.GetDuration(&m_duration);
        m_audioKind = reader.GetAudioKind();
    }
    {
        // The display aspect is size times pixel shape, reduced: 1440x1080 with 4:3 pixels gives
        // 5760:3240, which is 16:9. It is worked out after the height corrections, as the padding
        // rows would distort it.
        uint64_t x = uint64_t(m_width) * m_pixelX, y = uint64_t(m_height) * m_pixelY;
        const uint64_t g = Gcd64(x, y);
        x /= g;
        y /= g;
        ScaleTo32Bits(x, y);
        m_aspectX = uint32_t(x);
        m_aspectY = uint32_t(y);
    }
    // Its own DVD frame: it follows the rate the converter makes, not the source picture duration.
    if (outputType == kBurnMpgDvd) {
        const int32_t h = MP4BurnDvdHeight(m_rates);
        // A picture that already has the DVD size is not resized, and a rate without a DVD height
        // leaves m_mpg off.
        if (h && !(m_width == 720 && m_height == h)) {
            m_mpg.on = true;
            m_mpg.width = 720;
            m_mpg.height = h;
        }
    }
    // Tested with the size that will be written, before decoders and filters are created for an
    // output that could not work.
    const QString sizeFailure =
        MpgFrameSizeFailure(outputType, m_rates.duration, m_rates.halve, m_mpg.on ? m_mpg.width : m_width,
                            m_mpg.on ? m_mpg.height : m_height, double(m_rates.num) / double(m_rates.den));
    if (!sizeFailure.isEmpty()) return Fail(E_FAIL, sizeFailure);

    // MPEG output takes decoded sound whatever the caller asked for, so this comes before the
    // checks for a missing audio decoder.
    if (includeAudio && (outputType == kBurnMpg || outputType == kBurnMpgDvd))
        decodeAudio = true;
    if (includeAudio && decodeAudio) {
        const int32_t k = m_audioKind;
        if (k == MP4_AUDIO_AAC && !decoders.aac.IsSelected()) {
            if (missingDecoder)
                *missingDecoder = 4;
            return E_FAIL;
        }
        if (k == MP4_AUDIO_AC3 && !decoders.ac3.IsSelected()) {
            if (missingDecoder)
                *missingDecoder = 5;
            return E_FAIL;
        }
        if (k != MP4_AUDIO_AAC && k != MP4_AUDIO_AC3 && k != MP4_AUDIO_PCM_LE && k != MP4_AUDIO_PCM_BE)
            return Fail(E_FAIL, QStringLiteral("Unrecognised audio type. Must be AAC, AC-3 or LPCM"));
    }
    if (includeAudio && !decodeAudio && m_audioKind == MP4_AUDIO_AAC && outputType == kBurnWmv)
        return Fail(E_FAIL,
                    QStringLiteral("The input file contains audio in the AAC format.\r\n\r\nLimitations in the WMV file "
                                   "format mean that AAC audio can not be stored directly in a WMV file.\r\n\r\nIf you "
                                   "need to include audio in the burned-in WMV file, check the \"Store audio in PCM "
                                   "format\" box in Tools>Options>Burn-In>Output>WMV Settings which will store the "
                                   "audio in PCM format instead of AAC. The PCM format is also better supported by "
                                   "other applications."));

    ComPtr<IPin> videoPin, audioPin;
    if (FAILED(hr = FindVideoAudioOutputPins(demuxFilter.Get(), &videoPin, &audioPin, nullptr, nullptr)))
        return Fail(hr, QStringLiteral("Failed to get source outputs"));
    if (!videoPin)
        return Fail(E_FAIL, QStringLiteral("No video track"));
    if (!audioPin)
        includeAudio = false;

    // Starts as the demultiplexer's own pin and is replaced if a decoder was put behind it.
    // decoded stays false for PCM, even when decoding was asked for.
    ComPtr<IPin> audioOut = audioPin;
    CMediaType decodedType;
    bool decoded = false;
    if (includeAudio && decodeAudio) {
        ComPtr<IPin> out;
        if (FAILED(hr = BuildAudioDecoding(audioPin.Get(), decoders, &out, &decodedType)))
            return hr;
        if (out) {
            audioOut = out;
            decoded = true;
            demux->AudioLeadIn = true;
        }
    }

    // The video: decoder, layer, and the stage in front of the layer.
    const CodecChoice &choice = *videoDecoder;
    ComPtr<IBaseFilter> decoder;
    if (FAILED(hr = CreateVideoDecoder(choice, &decoder)))
        return hr;
    hr = ConnectPinToFilterDirect(m_graph.Get(), videoPin.Get(), decoder.Get(), nullptr);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not connect MP4 Demux to video decoder"));
    ComPtr<IPin> decoderOut;
    // Looked up while it is still free: once connected, a search for unconnected pins would miss
    // it, and the check at the end of Build needs it.
    hr = FindUnconnectedPin(decoder.Get(), PINDIR_OUTPUT, &decoderOut);
    if (FAILED(hr))
        return Fail(hr, DecoderText("Could not find an output pin for 3rd party %1 video decoder filter:\r\n\r\nName:"
                                    "\t%2\r\nGUID:\t%3",
                                    choice));

    // Has to come before ConfigureLayer, which passes the subtype on to the layer; the output
    // stage gets the same value.
    if (outputType == kBurnAvi && compressorName.compare(QLatin1String("Xvid MPEG-4 Codec"), Qt::CaseInsensitive) == 0)
        m_subtype = MEDIASUBTYPE_RGB32;
    auto *layer = new (std::nothrow) CMP4LayerTrans();
    if (!layer)
        return Fail(E_FAIL, QStringLiteral("Could not create the MP4 layer"));
    ComPtr<IBaseFilter> layerHold(layer);
    // A plain pointer for the counters: the graph keeps the layer alive after layerHold goes out
    // of scope.
    m_layer = layer;
    layer->m_onDrawn = m_onDrawn;
    ConfigureLayer(layer, input, false);
    if (FAILED(hr = m_graph->AddFilter(layer, QStringLiteral("MP4 layer"))))
        return Fail(hr, QStringLiteral("Could not add MP4 layer"));
    ComPtr<IPin> layerIn;
    if (FAILED(hr = FindUnconnectedPin(layer, PINDIR_INPUT, &layerIn)))
        return Fail(hr, QStringLiteral("Could not get layer input"));
    if (FAILED(hr = ConnectDecoderToLayer(decoder.Get(), choice)))
        return hr;

    BurnInOutputSettings s;
    s.outputType = outputType;
    s.outputPath = output;
    s.compressorName = compressorName;
    s.includeAudio = includeAudio;
    s.decodedWidth = m_width;
    s.decodedHeight = m_height;
    s.sourceAspect = PixelAspect{m_pixelX, m_pixelY};
    s.scanType = m_interlaced == 1 ? 1 : 2;
    s.frameDuration = m_frameDuration;
    s.vista = vista;
    PutResizes(s);
    s.wmvDeinterlace = wmvDeinterlace;
    s.wmvQuality = wmvQuality;
    s.mpgBitRate = mpgBitRate;
    s.dvdBitRate = dvdBitRate;
    s.subtype = m_subtype;
    // The table count is halved along with the stream, as otherwise half of the pictures would be
    // reported as lost.
    s.halveRate = m_rates.halve && (outputType == kBurnMpg || outputType == kBurnMpgDvd);
    if (s.halveRate)
        m_tablePictures /= 2;
    // The converter and halving exclude each other: MP4BurnRateRules sets target or halve, not
    // both.
    s.rateChangeCode = m_rates.change ? m_rates.target : 0;
    s.copyBeforeMux = (outputType == kBurnWmv && choice.clsid == CLSID_CMPEG2VidDecoderDS) ||
                      (outputType == kBurnAvi && choice.clsid == kCopyingAviDecoder);
    s.captureInterleave = m_audioKind == MP4_AUDIO_AAC && !decoded;
    BurnInOutputTexts texts;
    texts.wmvConnect = QStringLiteral("Could not connect uncompressed video to Mux");
    texts.uncompressedToAvi = QStringLiteral("Could not connect uncompressed video to Mux");
    texts.compressorToMux = QStringLiteral("Could not connect compressor to AVI mux");
    // Used in a fixed order: the layer sizes first, then the part before the layer, the output
    // chain with the multiplexer, the sound, the file writer and last the interleaving.
    CBurnInOutputStage stage(*this, m_graph.Get(), s, texts);
    // The glyphs of the picture sizes the layer will see, rendered here rather than on its streaming thread.
    layer->PrepareDrawing(stage.LayerWidth(), stage.LayerHeight());
    if (FAILED(hr = stage.BuildStageBeforeLayer(layer)))
        return hr;
    if (FAILED(hr = stage.BuildOutputChain(layer)))
        return hr;
    m_compressorClass = stage.CompressorClassId();
    if (outputType == kBurnAvi) {
        // An AVI job reports its position from the multiplexer, so the progress shows what has
        // reached the output rather than what was read.
        m_muxSeeking = ComPtr<IBaseFilter>(stage.Mux()).As<IMediaSeeking>();
        if (!m_muxSeeking)
            return Fail(E_NOINTERFACE, QStringLiteral("Could not get seeking i/f"));
    }
    if (includeAudio) {
        if (outputType == kBurnWmv && m_audioKind != MP4_AUDIO_AAC && m_audioKind != MP4_AUDIO_AC3)
            demux->AudioChunkBytes = 8192;
        ComPtr<IPin> placed;
        // The sound is lined up with the layer's pictures first, and the pin that comes out of
        // that goes to the output. The decoded format is passed along just when a decoder ran;
        // stored sound keeps the type of its pin.
        if (FAILED(hr = stage.PlaceSound(layer, audioOut.Get(), &placed)))
            return hr;
        if (FAILED(hr = stage.ConnectAudioOutput(placed.Get(), decoded ? &decodedType : nullptr)))
            return hr;
    }

    // The camera records, into the store the layer reads.
    ComPtr<IPin> metaPin;
    // The grabber copies the records into m_store, and the null renderer behind it gives the
    // branch an end, so that samples flow through it.
    if (FAILED(hr = FindOutputPinByMajorType(demuxFilter.Get(), MEDIATYPE_Stream, &metaPin)))
        return Fail(hr, QStringLiteral("Could not get meta output pin"));
    auto *grabber = new (std::nothrow) CMP4GrabberTrans();
    if (!grabber)
        return Fail(E_FAIL, QStringLiteral("Could not create the MP4 layer"));
    ComPtr<IBaseFilter> grabberHold(grabber);
    grabber->SetStore(&m_store);
    if (FAILED(hr = AddFilterOnPin(grabber, QStringLiteral("MP4 grab"), metaPin.Get(),
                                   QStringLiteral("Could not add MP4 grab"),
                                   QStringLiteral("Could not connect to grabber"))))
        return hr;
    ComPtr<IBaseFilter> null;
    hr = AddStockFilter(CLSID_NullRenderer, QStringLiteral("Null Renderer"), &null,
                        QStringLiteral("Could not create null renderer"), QStringLiteral("Could not add null renderer"));
    if (FAILED(hr))
        return hr;
    if (FAILED(hr = ConnectFiltersDirect(m_graph.Get(), grabber, null.Get())))
        return Fail(hr, QStringLiteral("Could not connect from grabber"));

    if (FAILED(hr = stage.AddFileWriter()))
        return hr;
    if (includeAudio)
        stage.SetInterleaving();

    // The decoder must be connected on both sides.
    ComPtr<IPin> peer;
    // Here the failures show that ConnectDecoderToLayer let pass: a decoder without a partner on
    // its input or output cannot be used. "Not connected" is turned into the general E_FAIL, and
    // the text names the decoder.
    hr = videoPin->ConnectedTo(&peer);
    if (SUCCEEDED(hr)) {
        peer = nullptr;
        hr = decoderOut->ConnectedTo(&peer);
    }
    if (FAILED(hr))
        return Fail(hr == VFW_E_NOT_CONNECTED ? E_FAIL : hr,
                    DecoderText("3rd party %1 Video Decoder filter is not compatible with the burn-in tool:\r\n\r\n"
                                "Name:\t%2\r\nGUID:\t%3",
                                choice));

    // The records wait for the layer rather than piling up (set after any pause of the build).
    demux->MetaFlowControl = true;
    if (FAILED(hr = SetNotifyAndNoClock(false)))
        return hr;
    if (outputType == kBurnWmv)
        m_mediaControl->Pause();
    if (outputType == kBurnAvi && FAILED(hr = stage.ReserveInfoPlaceholder()))
        return hr;
    // Reached only when each step has succeeded, so a partly built graph does not count as built.
    m_built = true;
    return S_OK;
}

bool CMP4BurnInGraph::GetGraphEvent(long *code, LONG_PTR *param)
{
    return TakeBurnInEndEvent(m_mediaEvent.Get(), code, param);
}

// For AVI the multiplexer answers; for other outputs, and before Build got that far, the graph
// does.
HRESULT CMP4BurnInGraph::GetCurrentPosition(LONGLONG *position)
{
    if (!position)
        return E_POINTER;
    if (m_muxSeeking)
        return m_muxSeeking->GetCurrentPosition(position);
    return CGraphJob::GetCurrentPosition(position);
}

int64_t CMP4BurnInGraph::GetSkippedFrameCount() const
{
    return m_layer ? m_layer->SkippedFrames() : 0;
}

// Pictures in the file's table less those that passed the layer: 1800 and 1797 give 3. A layer
// that saw more pictures than the table lists gives 0, not a negative count, and so does a job
// without a layer.
int64_t CMP4BurnInGraph::GetLostPictureCount() const
{
    return m_layer ? std::max<int64_t>(0, m_tablePictures - m_layer->FramesPassed()) : 0;
}

bool CMP4BurnInGraph::NoTimeStamps() const
{
    return m_layer && m_layer->NoTimeStamps();
}

// Draws the items on one picture in the caller's buffer, without a graph. The arguments overwrite
// the job's size, rotation and Exif values, so a call in the middle of a job would change its
// state. The layer lives for this call alone, held by the local reference.
HRESULT CMP4BurnInGraph::CreateLayerFilter(uint8_t *bits, size_t size, const QString &input, int64_t frameDuration,
                                           int32_t rotation, int32_t width, int32_t height, int32_t bitsPerPixel,
                                           const uint8_t *sample, const MP4ExifValues &exif,
                                           const MP4DateTime &recorded)
{
    auto *layer = new (std::nothrow) CMP4LayerTrans();
    if (!layer)
        return Fail(E_FAIL, QStringLiteral("Could not create the MP4 layer"));
    ComPtr<IBaseFilter> hold(layer);
    m_layer = layer;
    m_rotation = rotation;
    m_width = width;
    m_height = height;
    m_exif = exif;
    ConfigureLayer(layer, input, true);
    // Set directly, because ConfigureLayer gives a preview no frame rate.
    layer->Options().frameDuration = frameDuration;
    layer->RenderStill(bitsPerPixel, bits, size, sample, recorded);
    // Cleared before the local reference ends the layer's life, so the counters cannot reach a
    // deleted filter.
    m_layer = nullptr;
    return S_OK;
}
