/*
 * Builds a filter graph that reads an MP4 file and writes an AVI holding only the metadata
 * overlay, with sound if asked. The demultiplexer's video output ends in a null renderer, its
 * metadata stream drives the alpha filter that draws the frames, and those go to the AVI mux
 * directly or through a compressor. Sound passes an optional decoder and a placement step before
 * the mux. Build first gathers date, size, rate and audio kind from the input, because the overlay
 * options set before the alpha filter is connected depend on them. It stops at the first error.
 */
#include "mp4/MP4AlphaGraph.h"

#include <new>

#include "foundation/CodecUtils.h"
#include "foundation/FileAccess.h"
#include "foundation/PinHelpers.h"
#include "mp4/MP4AlphaTrans.h"
#include "mp4/MP4DateSource.h"
#include "mp4/MP4MetaExporter.h"
#include "mp4/MP4RawReader.h"
#include "mp4/Mpeg4Demultiplexor.h"
#include "mp4/SampleFormat.h"
#include "platform/avi/AviMuxFilter.h"
#include "platform/avi/MediaPropertyBag.h"
#include "platform/graph/AsyncFileSource.h"
#include "platform/graph/FilterCatalogue.h"

namespace
{

// The placeholder the owner later rewrites: an INFO entry "VoKt" of 87 asterisks.
HRESULT LoadInfoPlaceholder(IBaseFilter *mux, QString *text)
{
    // The mux takes INFO entries through this interface, so a mux without it cannot carry the
    // placeholder and the build fails.
    auto persist = ComPtr<IBaseFilter>(mux).As<IPersistMediaPropertyBag>();
    if (!persist) {
        *text = QStringLiteral("Could not query IPersistMediaPropertyBag");
        return E_NOINTERFACE;
    }
    ComPtr<IMediaPropertyBag> bag;
    HRESULT hr = CreateMediaPropertyBag(&bag);
    // A success code with no object is still a failure here, and E_FAIL replaces the success code
    // so that the caller's FAILED test sees it.
    if (FAILED(hr) || !bag) {
        *text = QStringLiteral("Could not create property bag");
        return FAILED(hr) ? hr : E_FAIL;
    }
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = QString(87, QLatin1Char('*'));
    hr = bag->Write(QStringLiteral("INFO/VoKt"), &v);
    if (FAILED(hr)) {
        *text = QStringLiteral("Could not allocate property bag string");
        return hr;
    }
    return persist->Load(bag.Get(), nullptr);
}

QString DecoderLoadText(const QString &name, const GUID &clsid)
{
    // Both values go into one arg call, which fills the places in a single pass. A decoder name
    // that itself contains "%2" is therefore left as it is.
    return QStringLiteral("Could not load the third-party audio decoder::\r\n\r\nName:\t%1\r\nGUID:\t%2\r\n\r\nThe "
                          "decoder's registration with Windows seems to be damaged. If this problem persists, "
                          "please try uninstalling and then reinstalling the decoder. If that does not work then "
                          "you may have to reinstall Windows to fix its registration mechanism.")
        .arg(name, clsid.ToString());
}

} // namespace

CMP4AlphaGraph::CMP4AlphaGraph()
{
    m_runFailText = QStringLiteral("Could not run filter graph");
    m_stopFailText = QStringLiteral("Could not stop graph");
}

CMP4AlphaGraph::~CMP4AlphaGraph()
{
    Teardown();
}

int64_t CMP4AlphaGraph::GetSkippedFrameCount() const
{
    // Before a build has added the alpha filter there is nothing to count, so the answer is 0.
    return m_alpha ? m_alpha->SkippedRecords() : 0;
}

HRESULT CMP4AlphaGraph::Build(const GUID &aacDecoder, const QString &aacName, const QString &input,
                              const QString &output, const GUID &ac3Decoder, const QString &ac3Name,
                              const QString &compressor, bool includeAudio, bool useAudioDecoder, bool cropToItems,
                              int32_t *missingDecoder)
{
    // Cleared before any step can fail, so a nonzero value after a failed build can only mean that
    // a decoder was not supplied. The pointer is optional.
    if (missingDecoder)
        *missingDecoder = 0;
    // Checked before the graph exists, because the file writer would otherwise be pointed at the
    // very file being read.
    if (IsSameFile(input, output))
        return Fail(E_INVALIDARG, QStringLiteral("The output file is the input file"));
    HRESULT hr = CreateGraph();
    if (FAILED(hr))
        return hr;

    ComPtr<IBaseFilter> source;
    hr = CoCreateInstance(CLSID_AsyncReader, source);
    if (FAILED(hr) || !source)
        return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create the file reader"));
    if (FAILED(hr = m_graph->AddFilter(source.Get(), input)))
        return Fail(hr, QStringLiteral("Could not add the file reader"));
    auto load = source.As<IFileSourceFilter>();
    // A reader without IFileSourceFilter cannot be given a path, so that case is turned into an
    // error code and shares the check below.
    hr = load ? load->Load(input, nullptr) : E_NOINTERFACE;
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not add source filter"));
    HRESULT dhr = S_OK;
    auto *demux = new (std::nothrow) Mpeg4Demultiplexor(&dhr);
    if (!demux)
        return Fail(E_FAIL, QStringLiteral("Could not create the MP4 Demux"));
    // Takes a reference at once, so the early returns below release the filter. The raw pointer
    // stays usable for settings the interface does not offer, as long as this reference or the
    // graph's lives.
    ComPtr<IBaseFilter> demuxFilter(demux);
    if (FAILED(hr = m_graph->AddFilter(demuxFilter.Get(), QStringLiteral("MP4 Demux"))))
        return Fail(hr, QStringLiteral("Could not add MP4 Demux"));
    if (FAILED(hr = ConnectFiltersDirect(m_graph.Get(), source.Get(), demuxFilter.Get())))
        return Fail(hr, QStringLiteral("Could not connect from file reader"));
    demux->MetaFlowControl = true;

    // The date source actually used; the overlay knows no other source than these.
    const int32_t asked = dateSourceKind;
    MP4DateSourceResult date = ResolveMP4DateSource(asked, input, demux->GetCreationTime());
    // Only the requested kinds 3 and 6 to 9 keep what the resolver found; any other request
    // becomes 1. For example, 7 takes date.kind while 5 ends as 1. The member is overwritten, so
    // the options set further down see the resolved kind.
    dateSourceKind = (asked >= 6 && asked <= 9) || asked == 3 ? date.kind : 1;
    m_baseTime = date.baseTime;
    m_exif = date.exif;
    m_thmPath = date.thmPath;

    int32_t width = 0, height = 0, ax = 0, ay = 0;
    uint32_t num = 0, den = 0;
    {
        // A second, separate reader on the same file supplies the format facts. The enclosing
        // block closes it before the graph's connections go on.
        CMP4RawReader reader;
        if (FAILED(hr = reader.OpenFile(input)))
            return Fail(hr, QStringLiteral("Failed to open MP4 reader"));
        QString codec, profile;
        int64_t ms = 0, frames = 0;
        int32_t rotation = 0, mode = 0, scan = 0;
        hr = reader.GetVideoFormatInfo(&codec, &profile, &ms, &frames, &width, &height, &ax, &ay, &rotation, &num, &den,
                                       &mode, &scan);
        // No rate, no size: nothing to time or size the overlay frames by.
        if (SUCCEEDED(hr) && (num == 0 || den == 0 || width <= 0 || height <= 0))
            hr = E_FAIL;
        if (FAILED(hr))
            return Fail(hr, QStringLiteral("Failed to get MP4 info"));
        // A missing or partial pixel aspect is taken as square pixels, which also keeps both
        // products below nonzero for the division by their common divisor.
        if (ax <= 0 || ay <= 0)
            ax = ay = 1;
        // The coded size rounds up to whole macroblocks; the sample entry gives the picture's own size.
        const CMP4SampleFormat *f = reader.GetVideoTrack() ? reader.GetVideoTrack()->GetFormat() : nullptr;
        // The sample entry is believed only when both sides are positive and neither exceeds the
        // coded size; otherwise the coded size stays.
        if (f && f->width > 0 && f->height > 0 && f->width <= width && f->height <= height) {
            width = f->width;
            height = f->height;
        }
        reader.GetDuration(&m_duration);
        m_audioKind = reader.GetAudioKind();
    }
    // Catches the padded heights still left when the sample entry did not correct them: 1080 and
    // 2160 are not multiples of 16 and are coded as 1088 and 2176. This must come before the
    // aspect is worked out, or 1920x1088 with square pixels would give 30:17 instead of 16:9.
    if (height == 1088)
        height = 1080;
    else if (height == 2176)
        height = 2160;
    {
        // Display aspect is picture size times pixel aspect, in lowest terms. A 1440x1080 picture
        // with 4:3 pixels gives 5760:3240, and dividing by 360 leaves 16:9. The products are
        // 64-bit because two 32-bit factors can exceed 32 bits, and ScaleTo32Bits runs before the
        // narrowing casts.
        uint64_t x = uint64_t(width) * uint64_t(ax), y = uint64_t(height) * uint64_t(ay);
        const uint64_t g = Gcd64(x, y);
        x /= g;
        y /= g;
        ScaleTo32Bits(x, y);
        m_aspectX = uint32_t(x);
        m_aspectY = uint32_t(y);
    }
    // A fixed AVI size changes only the drawing area. The aspect above and the source size handed
    // to the alpha filter still describe the input picture.
    const int outWidth = m_avi.on ? m_avi.width : width;
    const int outHeight = m_avi.on ? m_avi.height : height;
    if (includeAudio) {
        const int k = m_audioKind;
        if (useAudioDecoder) {
            // A null GUID means that no decoder was chosen. The caller learns which one is needed
            // through missingDecoder, 4 for AAC and 5 for AC-3, and no message is set through Fail
            // here.
            if (k == MP4_AUDIO_AAC && aacDecoder == GUID_NULL) {
                if (missingDecoder)
                    *missingDecoder = 4;
                return E_FAIL;
            }
            if (k == MP4_AUDIO_AC3 && ac3Decoder == GUID_NULL) {
                if (missingDecoder)
                    *missingDecoder = 5;
                return E_FAIL;
            }
        }
        // A file without sound passes this test and simply gets no audio branch, whereas an
        // unknown kind stops the build. None of this is checked when audio was not requested.
        if (k != MP4_AUDIO_AAC && k != MP4_AUDIO_AC3 && k != MP4_AUDIO_PCM_LE && k != MP4_AUDIO_PCM_BE &&
            k != MP4_AUDIO_NONE)
            return Fail(E_FAIL, QStringLiteral("Unrecognised audio type. Must be AAC, AC-3 or LPCM"));
    }

    ComPtr<IPin> videoPin, audioPin;
    if (FAILED(hr = FindVideoAudioOutputPins(demuxFilter.Get(), &videoPin, &audioPin, nullptr, nullptr)))
        return Fail(hr, QStringLiteral("Failed to get source outputs"));
    if (!videoPin)
        return Fail(E_FAIL, QStringLiteral("No video track"));
    // From here on includeAudio means that there really is a pin to connect, so the audio and
    // interleaving blocks below need no test of their own.
    if (!audioPin)
        includeAudio = false;
    ComPtr<IBaseFilter> sink;
    // The picture itself is not part of the output, so its samples go to a renderer that discards
    // them. The helper receives its failure texts as arguments, which is why its result is
    // returned without Fail.
    if (FAILED(hr = AddStockFilter(CLSID_NullRenderer, QStringLiteral("Null Renderer"), &sink,
                                   QStringLiteral("Could not create video sink"),
                                   QStringLiteral("Could not add video sink"))))
        return hr;
    if (FAILED(hr = ConnectPinToFilterDirect(m_graph.Get(), videoPin.Get(), sink.Get(), nullptr)))
        return Fail(hr, QStringLiteral("Could not connect to video sink"));

    ComPtr<IPin> metaPin;
    if (FAILED(hr = FindOutputPinByMajorType(demuxFilter.Get(), MEDIATYPE_Stream, &metaPin)))
        return Fail(hr, QStringLiteral("Could not get meta output pin"));
    auto *alpha = new (std::nothrow) CMP4AlphaTrans();
    if (!alpha)
        return Fail(E_FAIL, QStringLiteral("Could not create the MP4 layer"));
    ComPtr<IBaseFilter> alphaFilter(alpha);
    // The options are filled in before the filter joins the graph and its input is connected, so
    // the connection is made with the final size, layout and rate.
    MP4DrawingOptions &o = alpha->Options();
    o.SetSceneDisplay(m_sceneOn, m_sceneCount, m_countInFrames);
    alpha->SetWorkingSize(outWidth, outHeight);
    o.SetTextLevels(m_textLevel, m_outlineLevel, uint32_t(m_transparency), m_background);
    o.SetFieldLayout(layout, itemPositions ? *itemPositions : DefaultMP4ItemPositions(), area43);
    o.SetFieldMask(itemMask, progressAsFrameNumber);
    o.SetCustomText(input, m_customTextOn, uint16_t(m_customTextPosition), m_customText);
    o.SetFont(m_fontFace, m_fontSize, int32_t(m_fontStyle));
    o.SetFrameRate(int32_t(den), int32_t(num));
    alpha->SetPixelAspect(uint32_t(ax), uint32_t(ay));
    alpha->SetSourceSize(height, width);
    o.dateOrder = dateOrder;
    o.dropNotation = dropNotation;
    o.dateSource = dateSourceKind;
    o.baseTime = m_baseTime;
    // The Exif data is handed over only for the date source that uses it; for other kinds the
    // option keeps its default.
    if (dateSourceKind == 6)
        o.exif = m_exif;
    o.SetTimeShift(m_timeShiftOn, m_shift[0], m_shift[1], m_shift[2], m_shift[3], m_shift[4], m_shift[5]);
    if (localeOn)
        o.SetLocale(locale);
    if (m_customDateOn)
        o.SetDateFormat(m_customDate);
    if (m_customTimeOn)
        o.SetTimeFormat(m_customTime);
    o.gpsDecimal = gpsDecimal;
    o.gpsImperial = gpsImperial;
    // Comes after the layout, item mask, text, font and date settings, so cropping works with the
    // final choice of items.
    if (cropToItems)
        alpha->CropToItems();
    if (FAILED(hr = m_graph->AddFilter(alpha, QStringLiteral("MP4 Alpha"))))
        return Fail(hr, QStringLiteral("Could not add MP4 alpha"));
    // Stored only once the graph has accepted the filter; GetSkippedFrameCount reads its count
    // through this member.
    m_alpha = alpha;
    if (FAILED(hr = ConnectPinToFilterDirect(m_graph.Get(), metaPin.Get(), alpha, nullptr)))
        return Fail(hr, QStringLiteral("Could not connect to alpha"));

    ComPtr<IBaseFilter> mux;
    if (FAILED(hr = AddStockFilter(CLSID_AviDest, QStringLiteral("AVI Mux"), &mux,
                                   QStringLiteral("Could not create AVI Mux"), QStringLiteral("Could not add AVI Mux"))))
        return hr;
    // The interface is only probed here and released again at once. A mux that cannot seek is
    // refused before anything is connected to it.
    if (!mux.As<IMediaSeeking>())
        return Fail(E_NOINTERFACE, QStringLiteral("Could not get seeking i/f"));
    // An empty name and the literal "Uncompressed" mean the same: overlay frames go straight into
    // the mux.
    if (compressor.isEmpty() || compressor == QLatin1String("Uncompressed")) {
        if (FAILED(hr = ConnectFiltersDirect(m_graph.Get(), alpha, mux.Get())))
            return Fail(hr, QStringLiteral("Could not connect uncompressed video to AVI Mux"));
    } else {
        ComPtr<IBaseFilter> codec;
        if (!FindVideoCompressorByName(compressor, &codec) || !codec)
            return Fail(E_FAIL, QStringLiteral("Could not create AVI Compressor"));
        if (FAILED(hr = m_graph->AddFilter(codec.Get(), QStringLiteral("Compressor"))))
            return Fail(hr, QStringLiteral("Could not add AVI Compressor"));
        hr = ConnectFiltersDirect(m_graph.Get(), alpha, codec.Get());
        // These two codes mean that no common media type was found, which the message explains as
        // missing alpha support. Other errors keep their own code and get the general text below.
        if (hr == VFW_E_CANNOT_CONNECT || hr == VFW_E_NO_ACCEPTABLE_TYPES)
            return Fail(E_FAIL, QStringLiteral("Your selected AVI Compressor does not support the alpha channel that "
                                               "is necessary for creating transparent metadata frames:\r\n\r\nName:\t%1"
                                               "\r\n\r\nPlease select another \"AVI Compressor\" in the "
                                               "Tools>Options>Burn-in>Output menu.")
                                    .arg(compressor));
        if (FAILED(hr))
            return Fail(hr, QStringLiteral("Could not connect meta layer to Compressor"));
        if (FAILED(hr = ConnectFiltersDirect(m_graph.Get(), codec.Get(), mux.Get())))
            return Fail(hr, QStringLiteral("Could not connect compressor to AVI mux"));
    }

    if (includeAudio) {
        // Starts as the demultiplexer's own pin and is replaced by the decoder's output when
        // decoding, so the placement below works the same way for both.
        ComPtr<IPin> audioOut = audioPin;
        // PCM never needs a decoder, so it takes the direct path even when useAudioDecoder is set.
        const bool decode = useAudioDecoder && (m_audioKind == MP4_AUDIO_AAC || m_audioKind == MP4_AUDIO_AC3);
        if (decode) {
            const bool aac = m_audioKind == MP4_AUDIO_AAC;
            const GUID clsid = aac ? aacDecoder : ac3Decoder;
            ComPtr<IBaseFilter> decoder;
            hr = CoCreateInstance(clsid, decoder);
            if (FAILED(hr) || !decoder)
                return Fail(FAILED(hr) ? hr : E_FAIL, DecoderLoadText(aac ? aacName : ac3Name, clsid));
            if (FAILED(hr = AddFilterOnPin(decoder.Get(), QStringLiteral("Audio Decoder"), audioPin.Get(),
                                           QStringLiteral("Could not add audio decoder"),
                                           QStringLiteral("Could not connect to audio decoder"))))
                return hr;
            // Drops the demultiplexer pin before the variable is reused to receive the decoder's
            // output pin.
            audioOut.Reset();
            if (FAILED(hr = FindUnconnectedPin(decoder.Get(), PINDIR_OUTPUT, &audioOut)))
                return Fail(hr, QStringLiteral("Could not find audio decoder output pin"));
            // The unit before the first one kept primes the decoder; the placement cuts what it gives.
            demux->AudioLeadIn = true;
        }
        ComPtr<IPin> placed;
        if (FAILED(hr = AddSoundPlacement(m_graph.Get(), alpha, audioOut.Get(), &placed)))
            return Fail(hr, QStringLiteral("Could not add the sound placement"));
        if (FAILED(hr = ConnectPinToFilterDirect(m_graph.Get(), placed.Get(), mux.Get(), nullptr)))
            return Fail(hr, QStringLiteral("Could not connect to mux"));
    }

    if (FAILED(hr = AddFileWriter(output, mux.Get(), QStringLiteral("Could not connect avi mux to file writer"))))
        return hr;
    if (includeAudio) {
        // Interleaving is a refinement: a mux without this interface keeps its own defaults and
        // the build goes on.
        if (auto il = mux.As<IConfigInterleaving>()) {
            // Reference time counts in units of 100 ns, so 1000000 interleaves sound and video
            // every 0.1 second, with no audio preroll.
            const REFERENCE_TIME period = 1000000, preroll = 0;
            il->put_Interleaving(&period, &preroll);
            // AAC passed through undecoded uses capture mode; decoded sound, AC-3 and PCM use full
            // interleaving.
            il->put_Mode(m_audioKind == MP4_AUDIO_AAC && !useAudioDecoder ? INTERLEAVE_CAPTURE : INTERLEAVE_FULL);
        }
    }
    if (FAILED(hr = SetNotifyAndNoClock(false)))
        return hr;
    QString text;
    if (FAILED(hr = LoadInfoPlaceholder(mux.Get(), &text)))
        return Fail(hr, text);
    // Set only after every step has succeeded, so a build that returns early does not mark the
    // graph as ready.
    m_built = true;
    return S_OK;
}
