/*
 * Builds the parts of a DirectShow graph around the drawing layer: resizing or picture dropping in
 * front of it, and behind it the WMV, AVI or MPEG-2 chain, the sound branch and the file writer.
 * The methods share the graph, the settings and m_mux. BuildOutputChain sets m_mux, and the sound,
 * file writer, interleaving and placeholder steps connect to it or query it, so the chain has to
 * be built before them. A failing step stores its text in the job through Fail and returns a code;
 * filters already added stay in the graph. The free functions judge frame rates and sizes for the
 * MPEG-2 outputs.
 */
#include "foundation/BurnInOutput.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "foundation/AsfMuxFilter.h"
#include "foundation/CodecUtils.h"
#include "foundation/CopyTransform.h"
#include "foundation/ErrorTexts.h"
#include "foundation/PSHackerTrans.h"
#include "foundation/PinHelpers.h"
#include "foundation/PreResizerDMOTrans.h"
#include "foundation/SoundPlacement.h"
#include "platform/avi/AviMuxFilter.h"
#include "platform/avi/MediaPropertyBag.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/DmoInterfaces.h"
#include "platform/codecs/Mpeg2PsEncoder.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/MessageBoxService.h"

namespace {

// ConnectThroughCopy compares connection results with this code to give the VC-1 text in place of
// its general one. The cast is needed because the literal is larger than a signed 32-bit value can
// hold.
constexpr HRESULT kVc1EncoderMissing = HRESULT(0xC00D0BC4);

// An empty name counts as uncompressed, like the literal one, and BuildAvi then connects the layer
// to the mux without a compressor. The comparison is case-sensitive.
bool UsesCompressor(const QString& name) { return !name.isEmpty() && name != QLatin1String("Uncompressed"); }

// Picture durations as sources stamp them, each rate with its rounding neighbours.
constexpr REFERENCE_TIME kDvdDurations[] = {333666, 333667, 400000, 166832, 166833, 166834, 200000};
// The unit is 100 ns. 24000/1001 pictures a second last 417083.3 units, hence 417083 and 417084;
// 60 a second last 166666.7, hence 166666 and 166667.
constexpr REFERENCE_TIME kMpgDurations[] = {417083, 417084, 416666, 416667, 400000, 333666, 333667, 333333,
                                            333334, 200000, 166832, 166833, 166834, 166666, 166667};

// The array's length is deduced from its type, so lists of different lengths share one search. The
// match is exact: a duration one unit away from a listed value is not found.
template <size_t N> bool OneOf(REFERENCE_TIME d, const REFERENCE_TIME (&list)[N])
{
    return std::find(std::begin(list), std::end(list), d) != std::end(list);
}

} // namespace

// An empty string means the rate is accepted, which it is for any output type other than the two
// MPEG-2 ones. The decision rests on the duration alone; the rate is only printed in the text, so
// the caller has to pass a pair that belongs together.
QString MpgRateFailure(int32_t outputType, REFERENCE_TIME frameDuration, double rate)
{
    if (outputType == kBurnMpgDvd && !OneOf(frameDuration, kDvdDurations))
        return QString::asprintf("The frame rate of the source video is %.3f which is not DVD compliant", rate);
    if (outputType == kBurnMpg && !OneOf(frameDuration, kMpgDurations))
        return QString::asprintf("The frame rate of the source video is %.3f which is not compliant with MPEG-2 table "
                                 "6.4. The frame rate must be one of 23.976, 24, 25, 29.970, 30, 50, 59.940 or 60.",
                                 rate);
    return QString();
}

// Gives the code of the rate that DVD pictures have to be converted to: 0 keeps their own, 25
// means 25 a second and 29 means 30000/1001. BuildMpg and DvdFrameSize both rely on it, so a
// changed band affects the encoding rate and the frame height together.
int32_t DvdRateChange(REFERENCE_TIME frameDuration)
{
    const REFERENCE_TIME d = frameDuration;
    auto in = [d](REFERENCE_TIME lo, REFERENCE_TIME hi) { return d >= lo && d <= hi; };
    // This test has to come before the bands below, because 400000 also lies in the first of them
    // and would otherwise be converted from 25 to 25.
    if (in(333665, 333668) || in(399999, 400001)) return 0;
    // The bands lie around 25 pictures a second and around its half, third and quarter, from which
    // 25 is reached by repeating pictures. 12.5 a second lasts 800000 and gives 25; 15 a second
    // lasts 666666, is in no band and gives 29.
    if (in(392000, 408000) || in(769230, 833333) || in(1176470, 1250000) || in(1538461, 1666666)) return 25;
    return 29;
}

bool DvdFrameSize(REFERENCE_TIME frameDuration, int* width, int* height)
{
    const REFERENCE_TIME d = frameDuration;
    // Without a known duration the caller's width and height are left untouched.
    if (d <= 0) return false;
    *width = 720;
    // Exact rates are settled first, because DvdRateChange answers 0 for a rate that is kept and
    // so cannot tell 25 from 29.97: 400000 would end up with 480 lines. Other durations take the
    // height of the rate they are converted to, so 800000 gives 576.
    if (d == 333666 || d == 333667 || (d >= 166832 && d <= 166834)) *height = 480;
    else if (d == 400000 || d == 200000) *height = 576;
    else *height = DvdRateChange(d) == 25 ? 576 : 480;
    return true;
}

QString FrameRateChangeUnavailableText()
{
    return QStringLiteral(
        "The selected output file type only accepts video with specific standard frame rates. The frame rate of "
        "the input file is not one of these standard frame rates and therefore must be changed while "
        "burning-in. Changing the frame rate requires components that are only available on Windows Vista and "
        "later versions of Windows. Your computer appears to be running an earlier version of Windows, so it is "
        "not possible to change the non-standard frame rate of the input file to a valid output frame rate.");
}

QString MpgFrameSizeFailure(int32_t outputType, REFERENCE_TIME frameDuration, bool halved, int width, int height,
                            double rate)
{
    // 200000 is 50 pictures a second. Only pictures that fast or faster are held to the size
    // limit, and not when every other one is dropped. At 1920x1080 a duration of 166833 gets the
    // text, while 333667 passes. An empty string means there is nothing to object to.
    if ((outputType != kBurnMpg && outputType != kBurnMpgDvd) || frameDuration > 200000 || halved) return QString();
    if (width <= 1280 && height <= 720) return QString();
    return QString::asprintf(
        "The MPEG-2 video encoding frame size is too large for this frame rate. The MPEG-2 encoder can only encode "
        "frame rates of %.3f if the target frame size is 1280x720 or smaller.\r\n\r\nTry selecting the menu "
        "Tools>Options>Burn-in>Output, then in the \"%s\" settings tick the \"Resize video\" checkbox and choose "
        "dimensions of 1280x720 or smaller.",
        rate, outputType == kBurnMpg ? "MPG" : "MPG for DVD");
}

CBurnInOutputStage::CBurnInOutputStage(CGraphJob& job, IGraphBuilder* graph, const BurnInOutputSettings& settings,
                                       const BurnInOutputTexts& texts)
    : m_job(job), m_graph(graph), m_s(settings), m_texts(texts)
{
}

// Returns the code unchanged, so a step can store its text and leave in one statement. S_FALSE
// also passes through as it is, and FAILED does not catch it; InsertFrameRateChanger makes use of
// that.
HRESULT CBurnInOutputStage::Fail(HRESULT hr, const QString& text)
{
    m_job.SetError(text);
    return hr;
}

// True only when the pictures are resized in front of the layer. WMV falls under the default
// because its writer is given the output size in BuildWmv. A requested size equal to the decoded
// one counts as no resizing, so no resizer is inserted for it.
bool CBurnInOutputStage::Resizing() const
{
    switch (m_s.outputType) {
    case kBurnAvi: return m_s.aviResize && (m_s.aviWidth != m_s.decodedWidth || m_s.aviHeight != m_s.decodedHeight);
    case kBurnMpg:
    case kBurnMpgDvd:
        return m_s.mpgResize && (m_s.mpgWidth != m_s.decodedWidth || m_s.mpgHeight != m_s.decodedHeight);
    default: return false;
    }
}

int CBurnInOutputStage::LayerWidth() const
{
    if (!Resizing()) return m_s.decodedWidth;
    // Cut in the same way as the output size in InsertResizer, so that the drawing is prepared for
    // the pictures the layer is really given: a requested 1366 is 1364 in both places. Change the
    // two together.
    return (m_s.outputType == kBurnAvi ? m_s.aviWidth : m_s.mpgWidth) / 4 * 4;
}

int CBurnInOutputStage::LayerHeight() const
{
    if (!Resizing()) return m_s.decodedHeight;
    return (m_s.outputType == kBurnAvi ? m_s.aviHeight : m_s.mpgHeight) / 4 * 4;
}

PixelAspect CBurnInOutputStage::EncoderAspect() const
{
    // Resizing by different factors across and down changes the shape of the pixels, so the aspect
    // is worked out again from both sizes; with the source's aspect the picture would be shown
    // stretched. Only the MPG size is looked at, since ConfigureEncoder is the one that asks.
    if (m_s.mpgResize && (m_s.mpgWidth != m_s.decodedWidth || m_s.mpgHeight != m_s.decodedHeight))
        return ScaledPixelAspect(m_s.sourceAspect.x, m_s.sourceAspect.y, m_s.decodedWidth, m_s.decodedHeight,
                                 m_s.mpgWidth, m_s.mpgHeight);
    return m_s.sourceAspect;
}

// Creates a filter from a class that may be either a filter or a bare media object, so callers
// need not know which. The category matters only in the second case, where the wrapper is told
// what kind of object it hosts; the audio resampler passes its own.
HRESULT CBurnInOutputStage::CreateDmo(REFCLSID clsid, ComPtr<IBaseFilter>* filter, REFGUID category)
{
    ComPtr<IBaseFilter> f;
    HRESULT hr = CoCreateInstance(clsid, f);
    if (hr == REGDB_E_CLASSNOTREG) hr = CoCreateInstance(clsid, f);
    if (hr == E_NOINTERFACE) {
        // A media object, not a filter: the wrapper hosts it.
        hr = CoCreateInstance(CLSID_DMOWrapperFilter, f);
        if (SUCCEEDED(hr) && f) {
            auto init = f.As<IDMOWrapperFilter>();
            hr = init ? init->Init(clsid, category) : E_NOINTERFACE;
        }
    }
    // A success code with no object is turned into E_FAIL, so S_OK guarantees a filter and the
    // callers can use it without a null test. On failure the caller's pointer is not written.
    if (FAILED(hr) || !f) return FAILED(hr) ? hr : E_FAIL;
    *filter = f;
    return S_OK;
}

// Opens the graph between the layer and whatever feeds it, and hands back both loose pins so that
// a stage can be put between them. The layer must already be connected on its input side;
// otherwise there is no peer and the step fails.
HRESULT CBurnInOutputStage::DetachLayerInput(IBaseFilter* layer, ComPtr<IPin>* upstream, ComPtr<IPin>* layerInput)
{
    HRESULT hr = GetConnectedInputPin(layer, layerInput);
    ComPtr<IPin> peer;
    if (SUCCEEDED(hr)) hr = (*layerInput)->ConnectedTo(&peer);
    if (FAILED(hr) || !peer) return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Failed to get layer connection"));
    // Disconnect releases only the pin it is given, so each end needs its own call. An end left
    // connected would refuse the next connection.
    hr = m_graph->Disconnect(layerInput->Get());
    if (SUCCEEDED(hr)) hr = m_graph->Disconnect(peer.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to disconnect layer"));
    *upstream = peer;
    return S_OK;
}

// Runs once the layer's input is connected, and changes that connection only where needed.
// Resizing comes first and takes the halving along; halving alone uses the decimator; AVI at its
// own size may need its height trimmed. WMV passes through with nothing inserted.
HRESULT CBurnInOutputStage::BuildStageBeforeLayer(IBaseFilter* layer)
{
    const bool avi = m_s.outputType == kBurnAvi;
    const bool mpg = m_s.outputType == kBurnMpg || m_s.outputType == kBurnMpgDvd;
    if ((avi || mpg) && Resizing()) {
        // The resizer is refused before anything is disconnected, so the graph is still whole when
        // this text is returned.
        if (!m_s.vista) {
            const QString kind = avi ? QStringLiteral("AVI") : QStringLiteral("MPG");
            return Fail(E_FAIL, QStringLiteral("Resizing of the %1 output file type uses components that are only "
                                               "available on Windows Vista and later versions of Windows. Your "
                                               "computer appears to be running an earlier version of Windows, so "
                                               "resizing is not currently available for the %1 output file type.")
                                    .arg(kind));
        }
        ComPtr<IPin> upstream, layerInput;
        HRESULT hr = DetachLayerInput(layer, &upstream, &layerInput);
        if (FAILED(hr)) return hr;
        const int w = avi ? m_s.aviWidth : m_s.mpgWidth, h = avi ? m_s.aviHeight : m_s.mpgHeight;
        // The copy behind the resizer can drop pictures as well, so a resized MPG needs no second
        // stage for halving. AVI pictures are not halved here even if the setting is on.
        return InsertResizer(upstream, layerInput, m_s.decodedWidth, m_s.decodedHeight, w, h, m_s.scanType == 1,
                             mpg && m_s.halveRate);
    }
    if (mpg && m_s.halveRate) return InsertDecimator(layer);
    if (!avi) return S_OK;

    // AVI without resizing: 1088-line pictures are trimmed to 1080 by a copy in front of the layer.
    ComPtr<IPin> layerInput;
    CMediaType connection;
    // The media type has to be read while the layer is still connected. The same type is used
    // below to connect the decoder's side to the copy, and after DetachLayerInput the pin could no
    // longer supply it.
    HRESULT hr = GetConnectedInputPin(layer, &layerInput);
    if (SUCCEEDED(hr)) hr = layerInput->ConnectionMediaType(&connection);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get layer input media type"));
    BITMAPINFOHEADER bmi;
    // An unreadable format or another height is no failure: the layer simply keeps the connection
    // it has.
    if ((connection.formattype != FORMAT_VideoInfo && connection.formattype != FORMAT_VideoInfo2) ||
        !GetBitmapInfoHeader(connection, bmi) || bmi.biHeight != 1088)
        return S_OK;
    ComPtr<IPin> upstream;
    hr = DetachLayerInput(layer, &upstream, &layerInput);
    if (FAILED(hr)) return hr;
    auto* copy = new (std::nothrow) CCopyTransform("Copy");
    if (!copy) return Fail(E_FAIL, QStringLiteral("Could not create CopyTrans"));
    // Holds a reference from here on, so each early return below releases the filter instead of
    // leaking it.
    ComPtr<IBaseFilter> hold(copy);
    hr = m_graph->AddFilter(copy, QStringLiteral("Copy"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add CopyTrans"));
    ComPtr<IPin> copyIn;
    hr = FindUnconnectedPin(copy, PINDIR_INPUT, &copyIn);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get CopyTrans pin"));
    hr = m_graph->ConnectDirect(upstream.Get(), copyIn.Get(), &connection);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect CopyTrans output"));
    hr = ConnectFiltersDirect(m_graph, copy, layer);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect video from CopyTrans"));
    return S_OK;
}

HRESULT CBurnInOutputStage::InsertDecimator(IBaseFilter* layer)
{
    // The resizing stage at the pictures' own size, its copy dropping every other picture: a copy fed
    // straight by the decoder is given pictures it cannot pass on.
    ComPtr<IPin> upstream, layerInput;
    HRESULT hr = DetachLayerInput(layer, &upstream, &layerInput);
    if (FAILED(hr)) return hr;
    return InsertResizer(upstream, layerInput, m_s.decodedWidth, m_s.decodedHeight, m_s.decodedWidth,
                         m_s.decodedHeight, m_s.scanType == 1, true);
}

// Builds the run upstream, pre-resizer, resizer, copy, downstream. The input side is connected
// first, because the resizer's output type is made from the type agreed there. Both pins passed in
// must be free, as DetachLayerInput leaves them. sw and sh are the decoded size, dw and dh the
// requested one, not yet cut to multiples of 4.
HRESULT CBurnInOutputStage::InsertResizer(ComPtr<IPin> upstream, ComPtr<IPin> downstream, int sw, int sh, int dw,
                                          int dh, bool interlaced, bool halveRate)
{
    ComPtr<IBaseFilter> resizer;
    HRESULT hr = CreateDmo(CLSID_CResizerDMO, &resizer);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not create resizer"));
    hr = m_graph->AddFilter(resizer.Get(), QStringLiteral("Resizer"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Resizer"));
    ComPtr<IPin> resizerIn, resizerOut;
    hr = FindUnconnectedPin(resizer.Get(), PINDIR_INPUT, &resizerIn);
    if (SUCCEEDED(hr)) hr = FindUnconnectedPin(resizer.Get(), PINDIR_OUTPUT, &resizerOut);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get Resizer pin"));
    auto props = resizer.As<IWMResizerProps>();
    if (!props) return Fail(E_NOINTERFACE, QStringLiteral("Could not query Resizer properties"));
    hr = props->SetInterlaceMode(interlaced ? 1 : 0);
    if (SUCCEEDED(hr)) hr = props->SetResizerQuality(1);
    // 1088 lines are 1080 picture lines padded to whole 16-line blocks (68 x 16), so the source
    // rectangle leaves out the last 8.
    if (sh == 1088) sh = 1080;
    if (SUCCEEDED(hr)) hr = props->SetFullCropRegion(0, 0, sw, sh, 0, 0, dw, dh);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not configure Resizer"));
    // Writes the target rectangle 0, 0, dw, dh a second time, as properties 19 to 22. This is
    // optional: a resizer without a property store, or one that refuses a value, does not stop the
    // build.
    if (auto store = resizer.As<IPropertyStore>()) {
        const LONG values[4] = {0, 0, dw, dh};
        for (DWORD i = 0; i < 4; ++i) {
            PROPVARIANT v;
            v.vt = PROPVT_I4;
            v.lVal = values[i];
            store->SetValue(PROPERTYKEY{kResizerPropertySet, 19 + i}, v);
        }
    }

    HRESULT created = S_OK;
    auto* pre = new (std::nothrow) CPreResizerDMOTrans(&created);
    if (!pre) return Fail(E_FAIL, QStringLiteral("Could not create the pre-resizer"));
    ComPtr<IBaseFilter> preHold(pre);
    // The rate goes in as a duration over a second of 10000000 units: 333667 stands for 29.97
    // pictures a second. An unknown duration is not passed on. Rate and subtype are both set
    // before the filter is connected.
    if (m_s.frameDuration > 0) pre->SetFrameRate(LONG(m_s.frameDuration), 10000000);
    pre->SetSubtype(m_s.subtype);
    hr = m_graph->AddFilter(pre, QStringLiteral("Pre-resizer"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add pre-resizer"));
    hr = ConnectPinToFilterDirect(m_graph, upstream.Get(), pre, nullptr);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect pre-resizer input"));
    hr = ConnectFiltersDirect(m_graph, pre, resizer.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect Resizer input"));

    // The type agreed at the resizer's input serves as the pattern for its output, so only the
    // size fields have to be changed below.
    CMediaType in;
    hr = resizerIn->ConnectionMediaType(&in);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get Resizer media type"));
    // The format block is read and rewritten as a plain VIDEOINFOHEADER, so a connection made with
    // any other format type has to stop here.
    if (in.formattype != FORMAT_VideoInfo) return Fail(E_FAIL, QStringLiteral("Unexpected Resizer input type"));
    VIDEOINFOHEADER v;
    if (!ReadVideoInfoHeader({in.pbFormat, in.cbFormat}, v))
        return Fail(E_FAIL, QStringLiteral("Unexpected Resizer input type"));
    // Widths in multiples of 4 also keep RGB24 rows free of padding: 1364 x 3 is 4092 bytes,
    // already a multiple of 4. The size is therefore simply width x height x bytes; 1366x768 at 4
    // bytes becomes 1364x768 and 4190208 bytes.
    const int w = dw / 4 * 4, h = dh / 4 * 4;
    const DWORD bytes = m_s.subtype == MEDIASUBTYPE_RGB24 ? 3 : 4;
    v.bmiHeader.biWidth = w;
    v.bmiHeader.biHeight = h;
    v.bmiHeader.biSizeImage = DWORD(w) * DWORD(h) * bytes;
    // Empty rectangles stand for the whole picture. Those copied from the input would still
    // describe the old size.
    v.rcSource = RECT{};
    v.rcTarget = RECT{};
    CMediaType out = in;
    SetVideoInfoFormat(out, v);
    out.lSampleSize = ULONG(w) * ULONG(h) * bytes;
    auto object = resizer.As<IMediaObject>();
    if (!object) return Fail(E_NOINTERFACE, QStringLiteral("Could not query Resizer media object"));
    hr = object->SetOutputType(0, &out, DMO_SET_TYPEF_CLEAR);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set Resizer output type"));

    auto* copy = new (std::nothrow) CCopyTransform("Copy");
    if (!copy) return Fail(E_FAIL, QStringLiteral("Could not create Copytrans"));
    ComPtr<IBaseFilter> copyHold(copy);
    // Dropping happens in front of the layer, so no drawing or encoding is spent on pictures that
    // are thrown away. The flag is set before the copy joins the graph.
    if (halveRate) copy->m_bDecimate = 1;
    hr = m_graph->AddFilter(copy, QStringLiteral("Copy"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Copytrans"));
    ComPtr<IPin> copyIn, copyOut;
    hr = FindUnconnectedPin(copy, PINDIR_INPUT, &copyIn);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get Resizer pin"));
    // The type is passed explicitly so that the connection uses the size worked out above and the
    // pins do not settle on one themselves.
    hr = m_graph->ConnectDirect(resizerOut.Get(), copyIn.Get(), &out);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect Resizer output"));
    hr = FindUnconnectedPin(copy, PINDIR_OUTPUT, &copyOut);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get Resizer pin"));
    hr = m_graph->ConnectDirect(copyOut.Get(), downstream.Get(), nullptr);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect Resizer output"));
    return S_OK;
}

// Creates the mux or encoder for the output type, connects the layer to it and leaves it in m_mux.
// A type that is not listed is built as AVI.
HRESULT CBurnInOutputStage::BuildOutputChain(IBaseFilter* layer)
{
    switch (m_s.outputType) {
    case kBurnWmv: return BuildWmv(layer);
    case kBurnMpg:
    case kBurnMpgDvd: return BuildMpg(layer);
    default: return BuildAvi(layer);
    }
}

// The WMV writer is mux and file sink in one, which is why the output path is set here. m_mux is
// kept before the video is connected, and ConnectAudioOutput later asks the same filter for its
// configuration interface.
HRESULT CBurnInOutputStage::BuildWmv(IBaseFilter* layer)
{
    ComPtr<IBaseFilter> writer;
    HRESULT hr = CreateAsfMuxFilter(&writer);
    if (FAILED(hr) || !writer) return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create WMWriter"));
    hr = m_graph->AddFilter(writer.Get(), QStringLiteral("WMWriter"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add WMWriter"));
    auto config = writer.As<IAsfMuxFilter>();
    if (!config) return Fail(E_NOINTERFACE, QStringLiteral("Could not get WMWriter config"));
    m_mux = writer;
    config->SetAspectRatio(BYTE(m_s.sourceAspect.x), BYTE(m_s.sourceAspect.y));
    // Interlaced pictures are either deinterlaced by the writer or marked as interlaced, not both.
    // Other scan types leave the writer's defaults alone.
    if (m_s.scanType == 1) {
        if (m_s.wmvDeinterlace) config->SetDeinterlacing(1);
        else config->SetInterlacing(1, 1);
    }
    // The writer does the WMV resizing itself, behind the layer, so the drawing is made at the
    // decoded size and is scaled together with the picture.
    if (m_s.wmvResize && (m_s.wmvWidth != m_s.decodedWidth || m_s.wmvHeight != m_s.decodedHeight))
        config->SetOutputSize(m_s.wmvWidth, m_s.wmvHeight, m_s.wmvResizeFlag ? 1 : 0);
    config->SetQuality(m_s.wmvQuality);
    config->SetEndOnFirstStream(FALSE);
    // Video never waits for the audio: it comes through the decoder late, and a video input waiting for
    // audio the demultiplexer cannot reach past the full video queue stalls the graph.
    config->SetVideoNoWait(1);
    config->SetInterleaving(TRUE);
    hr = config->AddFileSink(m_s.outputPath, TRUE, nullptr);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set WMWriter output"));
    return ConnectThroughCopy(layer, writer.Get(), m_texts.wmvConnect);
}

// Connects the layer to the mux, with a copy filter in between when the settings ask for one.
// directText is used only for the connection without the copy; with it, each of the two
// connections has its own text.
HRESULT CBurnInOutputStage::ConnectThroughCopy(IBaseFilter* layer, IBaseFilter* mux, const QString& directText)
{
    if (!m_s.copyBeforeMux) {
        const HRESULT hr = ConnectFiltersDirect(m_graph, layer, mux);
        // Tested ahead of the general failure, or the user would get a connection text that does
        // not name the missing encoder. The special code is replaced by E_FAIL.
        if (hr == kVc1EncoderMissing) return Fail(E_FAIL, GetVc1EncoderMissingText());
        if (FAILED(hr)) return Fail(hr, directText);
        return S_OK;
    }
    auto* copy = new (std::nothrow) CCopyTransform("Copy");
    if (!copy) return Fail(E_FAIL, QStringLiteral("Could not create Copytrans"));
    ComPtr<IBaseFilter> hold(copy);
    HRESULT hr = m_graph->AddFilter(copy, QStringLiteral("Copy"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Copytrans"));
    hr = ConnectFiltersDirect(m_graph, layer, copy);
    if (hr == kVc1EncoderMissing) return Fail(E_FAIL, GetVc1EncoderMissingText());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect uncompressed video to Copytrans"));
    // The encoder can also be found missing at this second connection, so the code is tested
    // again.
    hr = ConnectFiltersDirect(m_graph, copy, mux);
    if (hr == kVc1EncoderMissing) return Fail(E_FAIL, GetVc1EncoderMissingText());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect uncompressed Copytrans to Mux"));
    return S_OK;
}

// Uncompressed video goes to the mux through ConnectThroughCopy. Otherwise the compressor is
// looked up by name and placed between layer and mux, and the copyBeforeMux setting has no effect.
HRESULT CBurnInOutputStage::BuildAvi(IBaseFilter* layer)
{
    ComPtr<IBaseFilter> mux;
    HRESULT hr = CoCreateInstance(CLSID_AviDest, mux);
    if (FAILED(hr) || !mux) return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create AVI Mux"));
    hr = m_graph->AddFilter(mux.Get(), QStringLiteral("AVI Mux"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add AVI Mux"));
    m_mux = mux;
    if (!UsesCompressor(m_s.compressorName)) return ConnectThroughCopy(layer, mux.Get(), m_texts.uncompressedToAvi);
    ComPtr<IBaseFilter> compressor;
    if (!FindVideoCompressorByName(m_s.compressorName, &compressor) || !compressor)
        return Fail(E_FAIL, QStringLiteral("Could not create AVI Compressor"));
    // The class is only noted. A compressor that cannot give it leaves GUID_NULL, and the build
    // goes on.
    if (auto persist = compressor.As<IPersist>()) {
        if (FAILED(persist->GetClassID(&m_compressorClass))) m_compressorClass = GUID_NULL;
    }
    hr = m_graph->AddFilter(compressor.Get(), QStringLiteral("Compressor"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add AVI Compressor"));
    ComPtr<IPin> layerOut, compressorIn;
    hr = FindUnconnectedPin(layer, PINDIR_OUTPUT, &layerOut);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get layer output"));
    hr = FindUnconnectedPin(compressor.Get(), PINDIR_INPUT, &compressorIn);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get AVI Compressor input"));
    hr = ConnectPinToFilterDirect(m_graph, layerOut.Get(), compressor.Get(), nullptr);
    // Codes that IsConnectionCode recognises are put down to the compressor, and the text names
    // it. Other failures keep their own code and the general text.
    if (IsConnectionCode(hr)) return Fail(E_FAIL, m_texts.compressorRefuses.arg(m_s.compressorName));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect meta layer to Compressor"));
    hr = ConnectFiltersDirect(m_graph, compressor.Get(), mux.Get());
    if (FAILED(hr)) return Fail(hr, m_texts.compressorToMux);
    return S_OK;
}

// Sets up the MPEG-2 encoder before any pin of it is connected. An encoder without ICodecAPI
// cannot be configured, which the caller treats as a failure.
HRESULT CBurnInOutputStage::ConfigureEncoder(IBaseFilter* encoder)
{
    auto api = ComPtr<IBaseFilter>(encoder).As<ICodecAPI>();
    if (!api) return E_NOINTERFACE;
    const bool dvd = m_s.outputType == kBurnMpgDvd;
    HRESULT hr = S_OK;
    // The DVD constraint is set only for the DVD output; plain MPG leaves the encoder
    // unconstrained and uses its own bit rate setting.
    if (dvd) {
        VARIANT v;
        v.vt = VT_BSTR;
        v.bstrVal = CODECAPI_GUID_AVEncCommonFormatDVD_V.ToString();
        hr = api->SetValue(&CODECAPI_AVEncCommonFormatConstraint, &v);
    }
    uint32_t rate = dvd ? m_s.dvdBitRate : m_s.mpgBitRate;
    VARIANT v;
    v.vt = VT_UI4;
    v.ulVal = EncoderPixelAspect(EncoderAspect());
    hr = api->SetValue(&CODECAPI_AVEncVideoPixelAspectRatio, &v);
    // The scan type is forced, 1 for interlaced and 2 for progressive, so that the encoder does
    // not judge it from the pictures.
    v.ulVal = m_s.scanType == 1 ? 1 : 2;
    hr = api->SetValue(&CODECAPI_AVEncVideoForceSourceScanType, &v);
    VARIANT lo, hi, step;
    // The requested rate is brought into the range the encoder reports: a request of 20000000
    // against an upper limit of 15000000 becomes 15000000. If the encoder gives no range, the
    // request is used as it is.
    if (SUCCEEDED(api->GetParameterRange(&CODECAPI_AVEncCommonMeanBitRate, &lo, &hi, &step))) {
        if (rate < lo.ulVal) rate = lo.ulVal;
        else if (rate > hi.ulVal) rate = hi.ulVal;
    }
    v.ulVal = rate;
    // Peak and mean get the same clamped figure. The clamping has to come first, since both use
    // it.
    hr = api->SetValue(&CODECAPI_AVEncCommonMaxBitRate, &v);
    hr = api->SetValue(&CODECAPI_AVEncCommonMeanBitRate, &v);
    // The sound's bit rate is fixed at 224000 bits a second, whatever the video gets. Only the
    // value changes here; the variant keeps its unsigned type.
    v.ulVal = 224000;
    hr = api->SetValue(&CODECAPI_AudioBitRate, &v);
    VARIANT b;
    b.vt = VT_BOOL;
    b.boolVal = false;
    hr = api->SetValue(&CODECAPI_AudioFlag, &b);
    return hr;
}

// Tries the direct way first, layer to encoder or through the frame rate changer, and adds a
// colour converter only when the encoder refuses the type. m_mux is set before the video is
// connected, so it may be set even when this fails.
HRESULT CBurnInOutputStage::BuildMpg(IBaseFilter* layer)
{
    // The DVD encoder numbers its pictures at its own rate: pictures at any other are converted by their
    // times (some dropped or shown twice), not relabelled, so that they last as long as the sound.
    if (m_s.outputType == kBurnMpgDvd && m_s.rateChangeCode == 0 && m_s.frameDuration > 0)
        m_s.rateChangeCode = DvdRateChange(m_s.halveRate ? 2 * m_s.frameDuration : m_s.frameDuration);
    if (m_s.rateChangeCode != 0 && !m_s.vista) return Fail(E_FAIL, FrameRateChangeUnavailableText());
    ComPtr<IBaseFilter> encoder;
    HRESULT hr = CoCreateInstance(CLSID_Mpeg2Encoder, encoder);
    if (hr == REGDB_E_CLASSNOTREG) return Fail(E_FAIL, GetMpeg2EncoderMissingText());
    if (FAILED(hr) || !encoder) return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create PS Mux"));
    hr = m_graph->AddFilter(encoder.Get(), QStringLiteral("PS Mux"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add PS Mux"));
    m_mux = encoder;
    hr = ConfigureEncoder(encoder.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to configure PS mux"));
    // changerOut stays null unless a frame rate changer was built, and it decides below what feeds
    // the colour converter.
    ComPtr<IPin> encoderIn, changerOut;
    CMediaType changed;
    if (m_s.rateChangeCode != 0) {
        // The result needs no test here: with no free input the pin stays null, and
        // InsertFrameRateChanger answers that with VFW_E_NOT_CONNECTED.
        FindUnconnectedPin(encoder.Get(), PINDIR_INPUT, &encoderIn);
        hr = InsertFrameRateChanger(layer, encoderIn.Get(), &changerOut, &changed);
        // S_FALSE counts as a success for SUCCEEDED, so it has to be caught before the test below,
        // which would otherwise report a finished chain.
        if (hr == S_FALSE) return E_FAIL; // the text is stored
        if (FAILED(hr) && !IsConnectionCode(hr) && hr != VFW_E_TYPE_NOT_ACCEPTED)
            return Fail(hr, QStringLiteral("Could not connect video to PS mux"));
    } else {
        hr = ConnectFiltersDirect(m_graph, layer, encoder.Get());
    }
    if (SUCCEEDED(hr)) return S_OK;
    // Only a refused connection or type can be cured by converting colours. Any other failure ends
    // the build here.
    if (!IsConnectionCode(hr) && hr != VFW_E_TYPE_NOT_ACCEPTED)
        return Fail(hr, QStringLiteral("Could not connect video to PS mux"));
    ComPtr<IBaseFilter> converter;
    hr = CreateDmo(CLSID_CColorConvertDMO, &converter);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not create color converter"));
    hr = m_graph->AddFilter(converter.Get(), QStringLiteral("Color Convert"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add color converter"));
    auto props = converter.As<IWMColorConvProps>();
    if (!props) return Fail(E_NOINTERFACE, QStringLiteral("Could not query color converter properties"));
    hr = props->SetMode(m_s.scanType == 1 ? 2 : 0);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not configure color converter"));
    // The layer's output is already taken by the changer when there is one, so the converter has
    // to follow the changer, with the type that carries the new rate. Without a changer it follows
    // the layer directly.
    if (changerOut) {
        ComPtr<IPin> converterIn;
        hr = FindUnconnectedPin(converter.Get(), PINDIR_INPUT, &converterIn);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get color converter input"));
        hr = m_graph->ConnectDirect(changerOut.Get(), converterIn.Get(), &changed);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect frame rate to color converter"));
    } else {
        hr = ConnectFiltersDirect(m_graph, layer, converter.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to color converter"));
    }
    hr = ConnectFiltersDirect(m_graph, converter.Get(), encoder.Get());
    if (FAILED(hr)) return Fail(hr, m_texts.converterToEncoder);
    return S_OK;
}

// The converter sits behind the layer; its output type carries the target rate. S_FALSE: failed with
// the text stored; a failure code: the connection to the encoder failed (the caller decides).
HRESULT CBurnInOutputStage::InsertFrameRateChanger(IBaseFilter* layer, IPin* encoderIn, ComPtr<IPin>* changerOut,
                                                   CMediaType* type)
{
    // The target rate as a fraction: 25 gives 25/1, 30 gives 30/1 and 29 gives 30000/1001, about
    // 29.97. The caller makes sure the code is not 0.
    const uint32_t num = m_s.rateChangeCode == 25 ? 25 : m_s.rateChangeCode == 30 ? 30 : 30000;
    const uint32_t den = m_s.rateChangeCode == 29 ? 1001 : 1;
    ComPtr<IBaseFilter> changer;
    HRESULT hr = CreateDmo(CLSID_CFrameRateConvertDmo, &changer);
    if (FAILED(hr)) return Fail(S_FALSE, QStringLiteral("Could not create frame rate changer"));
    hr = m_graph->AddFilter(changer.Get(), QStringLiteral("FRChanger"));
    if (FAILED(hr)) return Fail(S_FALSE, QStringLiteral("Could not add frame rate changer"));
    ComPtr<IPin> in, out, layerOut;
    hr = FindUnconnectedPin(changer.Get(), PINDIR_INPUT, &in);
    if (SUCCEEDED(hr)) hr = FindUnconnectedPin(changer.Get(), PINDIR_OUTPUT, &out);
    if (FAILED(hr)) return Fail(S_FALSE, QStringLiteral("Could not get frame rate pin"));
    hr = FindUnconnectedPin(layer, PINDIR_OUTPUT, &layerOut);
    // The input is connected before anything is said about the output, because the output type is
    // the input's type with another duration.
    if (SUCCEEDED(hr)) hr = m_graph->ConnectDirect(layerOut.Get(), in.Get(), nullptr);
    if (FAILED(hr)) return Fail(S_FALSE, QStringLiteral("Could not connect frame rate input"));
    CMediaType mt;
    hr = in->ConnectionMediaType(&mt);
    if (FAILED(hr)) return Fail(S_FALSE, QStringLiteral("Could not get frame rate media type"));
    VIDEOINFOHEADER v;
    if (mt.formattype != FORMAT_VideoInfo || !ReadVideoInfoHeader({mt.pbFormat, mt.cbFormat}, v))
        return Fail(S_FALSE, QStringLiteral("Unexpected frame rate input type"));
    auto object = changer.As<IMediaObject>();
    if (!object) return Fail(S_FALSE, QStringLiteral("Could not query frame rate media object"));
    // Multiplying before dividing keeps the precision, and the 64-bit literal leaves room for it.
    // 10000000 x 1001 / 30000 gives 333666 with the remainder cut off, and 25/1 gives 400000.
    v.AvgTimePerFrame = REFERENCE_TIME(10000000LL * den / num);
    SetVideoInfoFormat(mt, v);
    hr = object->SetOutputType(0, &mt, DMO_SET_TYPEF_CLEAR);
    if (FAILED(hr)) return Fail(S_FALSE, QStringLiteral("Could not set frame rate output type"));
    if (auto store = changer.As<IPropertyStore>()) {
        PROPVARIANT p;
        p.vt = PROPVT_UI8;
        // Both parts of the rate share one 64-bit value, the numerator in the upper half and the
        // denominator in the lower. The result of SetValue is ignored, so this property is
        // optional.
        p.uhVal = (uint64_t(num) << 32) | den;
        store->SetValue(PROPERTYKEY{kFrameRatePropertySet, 2}, p);
    }
    *changerOut = out;
    *type = mt;
    // The output pin and type are handed out before this last connection is tried, because
    // BuildMpg needs them for the colour converter when the encoder refuses.
    if (!encoderIn) return VFW_E_NOT_CONNECTED;
    return m_graph->ConnectDirect(out.Get(), encoderIn, &mt);
}

// Connects sound to the mux, directly if it accepts the type. Only the two MPEG-2 outputs have a
// second way, through a resampler, and only for 16-bit PCM. decoded describes the sound at
// audioOut and may be null, in which case a refusal is final.
HRESULT CBurnInOutputStage::ConnectAudioOutput(IPin* audioOut, const CMediaType* decoded)
{
    if (m_s.outputType == kBurnWmv && decoded) {
        // The WMV writer is told the sound's format before its pin is connected, not after.
        auto config = m_mux.As<IAsfMuxFilter>();
        if (!config) return Fail(E_NOINTERFACE, QStringLiteral("Could not get WMWriter config"));
        config->SetAudioFormat(decoded);
    }
    HRESULT hr = ConnectPinToFilterDirect(m_graph, audioOut, m_mux.Get(), nullptr);
    if (SUCCEEDED(hr)) return S_OK;
    if (m_s.outputType != kBurnMpg && m_s.outputType != kBurnMpgDvd) return Fail(hr, m_texts.audioToMux);
    const bool dvd = m_s.outputType == kBurnMpgDvd;
    const QString refused = dvd ? m_texts.dvdAudioRefused : m_texts.mpgAudioRefused;
    WAVEFORMATEX w{};
    // The order of the tests matters: a null type stops the chain before it is read, and w is used
    // only after its block was read in full. When pcm is true, decoded is therefore not null,
    // which the call to the resampler below relies on.
    const bool pcm = decoded && decoded->subtype == MEDIASUBTYPE_PCM && decoded->formattype == FORMAT_WaveFormatEx &&
                     ReadWaveFormatEx({decoded->pbFormat, decoded->cbFormat}, w);
    if (pcm && !dvd)
        CMessageBoxService::Show(nullptr,
                                 QString::asprintf("wFormatTag: 0x%X\nwBitsPerSample: %d\nnBlockAlign: %d\n"
                                                   "nSamplesPerSec: %d\nnAvgBytesPerSec: %d\nnChannels: %d",
                                                   unsigned(w.wFormatTag), int(w.wBitsPerSample), int(w.nBlockAlign),
                                                   int(w.nSamplesPerSec), int(w.nAvgBytesPerSec), int(w.nChannels)),
                                 QStringLiteral("Audio media info"), MB_OK);
    // Format tag 1 is plain PCM. Anything else, or another sample size, ends with the refusal text
    // for the output type.
    if (!pcm || w.wFormatTag != 1 || w.wBitsPerSample != 16) return Fail(E_FAIL, refused);
    if (!m_s.vista)
        return Fail(E_FAIL,
                    QStringLiteral("The audio type is not fully supported by the MPEG-2 encoder%1, but it may be "
                                   "possible to resample it to a supported format. However, audio resampling uses "
                                   "components that are only available on Windows Vista and later versions of "
                                   "Windows. Your computer appears to be running an earlier version of Windows, so "
                                   "audio resampling is not available to try. The audio connection to the MPEG-2 "
                                   "encoder has therefore failed.")
                        .arg(dvd ? QStringLiteral(" (using the \"MPG for DVD\" setting)") : QString()));
    const uint32_t r = w.nSamplesPerSec;
    uint32_t rate = 48000;
    // 0 tells InsertAudioResampler to keep the rate. At 44100 a plain MPG keeps it while DVD goes
    // to 48000; 11025 goes to 48000 for both.
    if (r == 48000 || (!dvd && (r == 44100 || r == 32000 || r == 22050 || r == 16000))) rate = 0;
    // Mono is turned into stereo, and 0 keeps the channel count for everything else.
    const uint32_t channels = w.nChannels == 1 ? 2 : 0;
    ComPtr<IPin> muxIn;
    // The video must be connected by now, so that the free input found here is not the one meant
    // for the pictures.
    hr = FindUnconnectedPin(m_mux.Get(), PINDIR_INPUT, &muxIn);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get audio mux input"));
    hr = InsertAudioResampler(audioOut, muxIn.Get(), rate, channels, *decoded);
    if (FAILED(hr)) return Fail(hr, refused);
    return S_OK;
}

// Puts a resampler between the sound and the mux input. A rate or channel count of 0 keeps the
// source's value; the sample size does not change. Both pins must be free.
HRESULT CBurnInOutputStage::InsertAudioResampler(IPin* audioOut, IPin* muxInput, uint32_t rate, uint32_t channels,
                                                 const CMediaType& decoded)
{
    WAVEFORMATEX w{};
    if (decoded.subtype != MEDIASUBTYPE_PCM || decoded.formattype != FORMAT_WaveFormatEx ||
        !ReadWaveFormatEx({decoded.pbFormat, decoded.cbFormat}, w))
        return E_UNEXPECTED;
    ComPtr<IBaseFilter> resampler;
    // The resampler is an audio object, so the wrapper needs the audio category to host it.
    HRESULT hr = CreateDmo(CLSID_CResamplerMediaObject, &resampler, DMOCATEGORY_AUDIO_EFFECT);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not create Resampler"));
    hr = m_graph->AddFilter(resampler.Get(), QStringLiteral("Resampler"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Resampler"));
    ComPtr<IPin> in, out;
    hr = FindUnconnectedPin(resampler.Get(), PINDIR_INPUT, &in);
    if (SUCCEEDED(hr)) hr = FindUnconnectedPin(resampler.Get(), PINDIR_OUTPUT, &out);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get Resampler pin"));
    auto props = resampler.As<IWMResamplerProps>();
    if (!props) return Fail(E_NOINTERFACE, QStringLiteral("Could not query Resampler properties"));
    // A longer filter gives cleaner sound for more computing. The result is ignored, so a refusal
    // leaves the resampler's own length.
    props->SetHalfFilterLength(50);
    hr = m_graph->ConnectDirect(audioOut, in.Get(), nullptr);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect Resampler input"));
    if (rate) w.nSamplesPerSec = rate;
    if (channels) w.nChannels = WORD(channels);
    // Block size and byte rate follow from the fields above and have to be worked out after them.
    // 16-bit mono at 44100 turned into stereo at 48000 gives blocks of 4 bytes and 192000 bytes a
    // second.
    w.nBlockAlign = WORD(w.wBitsPerSample / 8 * w.nChannels);
    w.nAvgBytesPerSec = DWORD(w.nBlockAlign) * w.nSamplesPerSec;
    CMediaType type = decoded;
    SetWaveFormat(type, w);
    auto object = resampler.As<IMediaObject>();
    if (!object) return Fail(E_NOINTERFACE, QStringLiteral("Could not query Resampler media object"));
    hr = object->SetOutputType(0, &type, 0);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set Resampler output type"));
    hr = m_graph->ConnectDirect(out.Get(), muxInput, &type);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect Resampler output"));
    return S_OK;
}

// For sound that still has to be decoded: adds a decoder of the given class and connects the pin
// through it to the mux. There is no resampler to fall back on, so a refused type fails with the
// owner's text.
HRESULT CBurnInOutputStage::ConnectAudio(IPin* audioPin, REFCLSID decoderClass)
{
    ComPtr<IBaseFilter> decoder;
    HRESULT hr = CoCreateInstance(decoderClass, decoder);
    if (FAILED(hr) || !decoder) return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create Audio decoder"));
    hr = m_graph->AddFilter(decoder.Get(), QString());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Audio decoder"));
    hr = ConnectPinToFilterDirect(m_graph, audioPin, decoder.Get(), nullptr);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to audio decoder"));
    hr = ConnectFiltersDirect(m_graph, decoder.Get(), m_mux.Get());
    if (FAILED(hr)) return Fail(hr, m_texts.audioToMux);
    return S_OK;
}

// Works like ConnectAudioOutput but lets only stereo reach the resampler, so the channel count is
// left alone. A refusal returns the code of the failed connection instead of E_FAIL.
HRESULT CBurnInOutputStage::ConnectAudioToEncoder(IPin* audioOut, const CMediaType* audioType)
{
    HRESULT hr = ConnectPinToFilterDirect(m_graph, audioOut, m_mux.Get(), nullptr);
    if (SUCCEEDED(hr)) return S_OK;
    const bool mpg = m_s.outputType == kBurnMpg, dvd = m_s.outputType == kBurnMpgDvd;
    if (!mpg && !dvd) return Fail(hr, QStringLiteral("Could not connect audio to mux"));
    const QString refused =
        dvd ? QStringLiteral("Audio type is not DVD compliant") : QStringLiteral("Audio type is not supported by the MPEG-2 encoder");
    WAVEFORMATEX w;
    const bool pcm16Stereo = audioType && audioType->subtype == MEDIASUBTYPE_PCM &&
                             audioType->formattype == FORMAT_WaveFormatEx &&
                             ReadWaveFormatEx({audioType->pbFormat, audioType->cbFormat}, w) && w.wFormatTag == 1 &&
                             w.wBitsPerSample == 16 && w.nBlockAlign == 4;
    if (!pcm16Stereo) return Fail(hr, refused);
    if (!m_s.vista)
        return Fail(hr, QStringLiteral("The audio type is not fully supported by the MPEG-2 encoder%1, but it may be "
                                       "possible to resample it to a supported format. However, audio resampling uses "
                                       "components that are only available on Windows Vista and later versions of "
                                       "Windows. Your computer appears to be running an earlier version of Windows, so "
                                       "audio resampling is not available to try. The audio connection to the MPEG-2 "
                                       "encoder has therefore failed.")
                            .arg(dvd ? QStringLiteral(" (using the \"MPG for DVD\" setting)") : QString()));
    uint32_t rate = 48000;
    const uint32_t r = w.nSamplesPerSec;
    // The same choice of rate as in ConnectAudioOutput: DVD takes 48000 only, plain MPG also the
    // four lower rates. Keep the two lists alike.
    if (r == 48000 || (mpg && (r == 44100 || r == 32000 || r == 22050 || r == 16000))) rate = 0;
    ComPtr<IPin> encoderIn;
    HRESULT found = FindUnconnectedPin(m_mux.Get(), PINDIR_INPUT, &encoderIn);
    if (FAILED(found)) return Fail(found, QStringLiteral("Could not get audio mux input"));
    hr = InsertAudioResampler(audioOut, encoderIn.Get(), rate, 0, *audioType);
    if (FAILED(hr)) return Fail(hr, refused);
    return S_OK;
}

// Ends the chain with a file writer that replaces an existing file of the same name. AVI goes from
// the mux straight to the writer; the MPEG-2 outputs pass through a CPSHackerTrans filter on the
// way.
HRESULT CBurnInOutputStage::AddFileWriter()
{
    if (m_s.outputType == kBurnWmv) return S_OK; // the WMV writer writes its file itself
    ComPtr<IBaseFilter> writer;
    HRESULT hr = CoCreateInstance(CLSID_FileWriter, writer);
    if (FAILED(hr) || !writer) return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create the file writer"));
    hr = m_graph->AddFilter(writer.Get(), m_s.outputPath);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add the file writer"));
    auto sink = writer.As<IFileSinkFilter2>();
    hr = sink ? sink->SetFileName(m_s.outputPath, nullptr) : E_NOINTERFACE;
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set the output file name"));
    // sink cannot be null here, because a writer without the interface was already turned into
    // E_NOINTERFACE above.
    hr = sink->SetMode(AM_FILE_OVERWRITE);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not configure file writer"));
    if (m_s.outputType == kBurnAvi) {
        hr = ConnectFiltersDirect(m_graph, m_mux.Get(), writer.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect avi mux to file writer"));
        return S_OK;
    }
    HRESULT created = S_OK;
    auto* psh = new (std::nothrow) CPSHackerTrans(&created);
    if (!psh || FAILED(created)) {
        // No smart pointer holds the filter yet, so a failed construction has to be deleted by
        // hand. Deleting null does nothing.
        delete psh;
        return Fail(E_FAIL, QStringLiteral("Could not create the PSH Filter"));
    }
    ComPtr<IBaseFilter> pshHold(psh);
    hr = m_graph->AddFilter(psh, QStringLiteral("PSH"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add PSH filter"));
    hr = ConnectFiltersDirect(m_graph, m_mux.Get(), psh);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to PSH filter"));
    hr = ConnectFiltersDirect(m_graph, psh, writer.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect PSH to file writer"));
    return S_OK;
}

void CBurnInOutputStage::SetInterleaving()
{
    // Does nothing for other outputs or before the mux exists, so it can be called without
    // checking the output type, but for AVI it has to come after BuildOutputChain.
    if (m_s.outputType != kBurnAvi || !m_mux) return;
    if (auto config = m_mux.As<IConfigInterleaving>()) {
        const REFERENCE_TIME interleave = m_s.interleave, preroll = 0;
        config->put_Interleaving(&interleave, &preroll);
        // Capture mode interleaves loosely and with less work, full mode strictly. A refusal of
        // either setting is ignored and leaves the mux as it was.
        config->put_Mode(m_s.captureInterleave ? INTERLEAVE_CAPTURE : INTERLEAVE_FULL);
    }
}

HRESULT CBurnInOutputStage::PlaceSound(IBaseFilter* pictures, IPin* audioOut, ComPtr<IPin>* placed)
{
    const HRESULT hr = AddSoundPlacement(m_graph, pictures, audioOut, placed);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add the sound placement"));
    return S_OK;
}

// Has the mux write an INFO entry of 87 asterisks, which keeps room of a fixed length in the file.
// It needs the mux in m_mux, and one without IPersistMediaPropertyBag makes it fail.
HRESULT CBurnInOutputStage::ReserveInfoPlaceholder()
{
    QString text;
    try {
        text = QString(87, QLatin1Char('*'));
    } catch (const std::bad_alloc&) {
        // Callers expect a result code, so running out of memory is turned into one here and does
        // not leave as an exception.
        return Fail(E_FAIL, QStringLiteral("Could not allocate property bag buffer"));
    }
    auto persist = m_mux.As<IPersistMediaPropertyBag>();
    if (!persist) return Fail(E_NOINTERFACE, QStringLiteral("Could not query IPersistMediaPropertyBag"));
    ComPtr<IMediaPropertyBag> bag;
    HRESULT hr = CreateMediaPropertyBag(&bag);
    if (FAILED(hr) || !bag) return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create property bag"));
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = text;
    // The bag has to be filled before Load, which is the call that hands it to the mux.
    bag->Write(QStringLiteral("INFO/VoKt"), &v);
    persist->Load(bag.Get(), nullptr);
    return S_OK;
}
