/*
 * Builds filter graphs that move DV frames between AVI type 1, AVI type 2 and raw files, and
 * finishes the output once the graph is gone. The free helpers add or join a few filters and
 * report a failure as an HRESULT plus a text, which the Build methods hand to Fail. Both jobs that
 * write an AVI load a filler INFO entry into the multiplexer while building, and their
 * FinishOutput later reopens the file to put real data in its place. The raw output job has no
 * file writer: a grabber callback writes the frames to the owner's handle.
 */
#include "dv/DVConvertGraph.h"

#include <fcntl.h>
#include <new>
#include <sys/stat.h>

#include "dv/AviDemultiplexor.h"
#include "dv/DVSource.h"
#include "dv/DVTimestampFix.h"
#include "dv/DVTypeConnector.h"
#include "foundation/AudioTrans.h"
#include "foundation/PinHelpers.h"
#include "platform/avi/AviMuxFilter.h"
#include "platform/avi/MediaPropertyBag.h"
#include "platform/dv/DvFilters.h"

namespace {

const QString kSameFileText = QStringLiteral("The output file is the input file");

} // namespace

// Opens the AVI input with the program's demultiplexer and adds it as "AVI Demux".
HRESULT AddAviDemux(IGraphBuilder* graph, const QString& input, ComPtr<AVIDemultiplexor>* demux, QString* text)
{
    // The nothrow form gives null when memory runs out, so that case ends in a text and an HRESULT
    // like the other failures instead of an exception.
    auto* d = new (std::nothrow) AVIDemultiplexor();
    if (!d) {
        *text = QStringLiteral("Could not create the AVI reader");
        return E_FAIL;
    }
    // From here the smart pointer owns the object, so the early returns below need no delete.
    // *demux is assigned only after the filter has joined the graph.
    ComPtr<AVIDemultiplexor> hold(d);
    int32_t reason = 0;
    d->OpenFile(input, &reason);
    // Success is judged by the reason code, which starts at 0; the return value of OpenFile is not
    // used.
    if (reason != 0) {
        *text = d->OpenErrorText(reason);
        return E_FAIL;
    }
    HRESULT hr = graph->AddFilter(d, QStringLiteral("AVI Demux"));
    if (FAILED(hr)) {
        *text = QStringLiteral("Could not add AVI demux");
        return hr;
    }
    *demux = hold;
    return S_OK;
}

// Loads one "INFO/VoKt" text into the multiplexer, which writes it as a RIFF INFO entry.
HRESULT LoadInfoText(IBaseFilter* mux, const QString& value, QString* text)
{
    auto persist = ComPtr<IBaseFilter>(mux).As<IPersistMediaPropertyBag>();
    if (!persist) {
        *text = QStringLiteral("Could not query IPersistMediaPropertyBag");
        return E_NOINTERFACE;
    }
    ComPtr<IMediaPropertyBag> bag;
    HRESULT hr = CreateMediaPropertyBag(&bag);
    // A success code without a bag also counts as a failure. It is turned into E_FAIL so that the
    // caller does not receive a success code along with an error text.
    if (FAILED(hr) || !bag) {
        *text = QStringLiteral("Could not create property bag");
        return FAILED(hr) ? hr : E_FAIL;
    }
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = value;
    hr = bag->Write(QStringLiteral("INFO/VoKt"), &v);
    // A failure of Write or Load leaves *text empty, while the failures above fill it. Callers
    // test the text to tell the two groups apart, so keep that difference when adding steps.
    if (FAILED(hr)) return hr;
    return persist->Load(bag.Get(), nullptr);
}

HRESULT AddTimestampFix(IGraphBuilder* graph, ComPtr<IBaseFilter>* fix, QString* text)
{
    HRESULT hr = S_OK;
    auto* f = new (std::nothrow) CDVTimestampFix(&hr);
    // The constructor reports through hr, so the object can exist and still be unusable. No smart
    // pointer holds it yet at this point, which is why it is deleted by hand; deleting null does
    // nothing.
    if (!f || FAILED(hr)) {
        delete f;
        *text = QStringLiteral("Could not create the DV TS");
        return E_FAIL;
    }
    ComPtr<IBaseFilter> hold(f);
    hr = graph->AddFilter(f, QStringLiteral("DV TS"));
    if (FAILED(hr)) {
        *text = QStringLiteral("Could not add DV TS");
        return hr;
    }
    *fix = hold;
    return S_OK;
}

HRESULT AddAudioTrans(IGraphBuilder* graph, ComPtr<IBaseFilter>* trans, QString* text)
{
    HRESULT hr = S_OK;
    auto* t = new (std::nothrow) CAudioTrans(&hr);
    // Same two-way check as in AddTimestampFix: null means no memory, a failed hr means the
    // constructor gave up, and the object is deleted here because nothing owns it yet.
    if (!t || FAILED(hr)) {
        delete t;
        *text = QStringLiteral("Could not create the Audio trans");
        return E_FAIL;
    }
    ComPtr<IBaseFilter> hold(t);
    hr = graph->AddFilter(t, QStringLiteral("Audio Trans"));
    if (FAILED(hr)) {
        *text = QStringLiteral("Could not add Audio trans");
        return hr;
    }
    *trans = hold;
    return S_OK;
}

// Joins demultiplexer audio pin, "Audio Trans" and DV multiplexer in that order. The filter is
// added before the audio pin is looked up, so a failure can leave it in the graph unconnected; the
// Build methods give up the whole job in that case.
HRESULT ConnectAviAudioToDvMux(IGraphBuilder* graph, IBaseFilter* demux, IBaseFilter* dvMux, QString* text,
                               const QString& connectText)
{
    ComPtr<IBaseFilter> trans;
    HRESULT hr = AddAudioTrans(graph, &trans, text);
    if (FAILED(hr)) return hr;
    ComPtr<IPin> audio;
    // The pin is chosen by media type because the demultiplexer also has a video output. An input
    // without an audio pin ends here with connectText.
    hr = FindOutputPinByMajorType(demux, MEDIATYPE_Audio, &audio);
    if (SUCCEEDED(hr)) hr = ConnectPinToFilter(graph, audio.Get(), trans.Get());
    if (FAILED(hr)) {
        *text = connectText;
        return hr;
    }
    hr = ConnectFilters(graph, trans.Get(), dvMux);
    if (FAILED(hr)) {
        *text = QStringLiteral("Could not connect Audio trans to DV mux");
        return hr;
    }
    return S_OK;
}

// Must run after the splitter's input has been connected, because the decision rests on the media
// type of that connection. When the adaptor is needed, the existing connection is broken and
// rebuilt as upstream pin, adaptor, splitter; otherwise the graph is left as it was.
HRESULT InsertSubtypeFilterIfNeeded(IGraphBuilder* graph, IBaseFilter* splitter, QString* errorText)
{
    ComPtr<IPin> in;
    // Failing to find an unconnected input is the normal case here. If one is found, the splitter
    // is not connected yet and the ConnectionMediaType call below fails.
    HRESULT hr = FindUnconnectedPin(splitter, PINDIR_INPUT, &in);
    if (FAILED(hr)) {
        // The input is connected: find it among the pins.
        ComPtr<IEnumPins> e;
        splitter->EnumPins(&e);
        ComPtr<IPin> p;
        ULONG got = 0;
        // The test of e covers an EnumPins call that gave no enumerator. In that case "in" stays
        // null, and the check below returns the code still held in hr.
        while (e && e->Next(1, &p, &got) == S_OK && got == 1) {
            PIN_DIRECTION d;
            p->QueryDirection(&d);
            if (d == PINDIR_INPUT) {
                in = p;
                break;
            }
        }
    }
    CMediaType mt;
    if (!in || FAILED(hr = in->ConnectionMediaType(&mt))) {
        *errorText = QStringLiteral("Could not get input type for DV Splitter");
        return FAILED(hr) ? hr : E_FAIL;
    }
    // The size is tested before pbFormat[1] is read. Only the low four bits of that byte count:
    // 0xCF gives 0xF and the adaptor goes in, 0xC0 gives 0 and the connection stays.
    if (mt.formattype != FORMAT_DvInfo || mt.cbFormat < 2 || (mt.pbFormat[1] & 0x0F) != 0x0F) return S_OK;
    ComPtr<IPin> upstream;
    // The upstream pin has to be fetched before the disconnect, since afterwards the input no
    // longer knows its partner.
    hr = in->ConnectedTo(&upstream);
    if (FAILED(hr) || !upstream) {
        *errorText = QStringLiteral("Cound not get DV Splitter connection");
        return FAILED(hr) ? hr : E_FAIL;
    }
    // Disconnect releases just the pin it is given, so both ends of the connection need their own
    // call.
    graph->Disconnect(upstream.Get());
    graph->Disconnect(in.Get());
    hr = S_OK;
    auto* conn = new (std::nothrow) CDVTypeConnector(&hr);
    if (!conn || FAILED(hr)) {
        delete conn;
        *errorText = QStringLiteral("Could not reconnect to DV Splitter");
        return E_FAIL;
    }
    ComPtr<IBaseFilter> hold(conn);
    hr = graph->AddFilter(conn, QStringLiteral("DV Subtype Filter"));
    // Each join runs only if the step before it succeeded, so the single check below sees the code
    // of the first failure.
    if (SUCCEEDED(hr)) hr = ConnectPinToFilterDirect(graph, upstream.Get(), conn, nullptr);
    if (SUCCEEDED(hr)) hr = ConnectFiltersDirect(graph, conn, splitter);
    if (FAILED(hr)) {
        *errorText = QStringLiteral("Could not reconnect to DV Splitter");
        return hr;
    }
    return S_OK;
}

// ---- CDVConvertGraph ----------------------------------------------------------------------------

CDVConvertGraph::CDVConvertGraph() = default;
CDVConvertGraph::~CDVConvertGraph() { Teardown(); }

// Demultiplexer to DV splitter to AVI multiplexer: the splitter takes the interleaved frames apart
// into the separate streams of a type 2 file.
HRESULT CDVConvertGraph::BuildType2(IBaseFilter* demux, IBaseFilter* mux)
{
    ComPtr<IBaseFilter> splitter;
    HRESULT hr = AddStockFilter(CLSID_DVSplitter, QStringLiteral("DV Splitter"), &splitter,
                                QStringLiteral("Could not create DV splitter"), QStringLiteral("Could not add DV splitter"));
    if (FAILED(hr)) return hr;
    ComPtr<IPin> in;
    // The pin is not used afterwards. The lookup gives a splitter without a free input its own
    // error text before the connection is tried.
    hr = FindUnconnectedPin(splitter.Get(), PINDIR_INPUT, &in);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get DV splitter input"));
    hr = ConnectFilters(m_graph.Get(), demux, splitter.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect pins"));
    QString text;
    // Has to sit between the two connections: it reads the type agreed on the splitter's input,
    // and may replace that connection before the outputs are joined.
    hr = InsertSubtypeFilterIfNeeded(m_graph.Get(), splitter.Get(), &text);
    if (FAILED(hr)) return Fail(hr, text);
    // The same call is made twice. This first one must succeed; the result of the second is
    // ignored, so an input without sound still converts.
    hr = ConnectFilters(m_graph.Get(), splitter.Get(), mux);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV splitter video to AVI mux"));
    ConnectFilters(m_graph.Get(), splitter.Get(), mux); // the audio, when the frames carry some
    return S_OK;
}

// Connects just the video path, through "DV TS" and the DV multiplexer. The multiplexer is handed
// back through dvMuxOut because Build joins the audio to it later.
HRESULT CDVConvertGraph::BuildType1(IBaseFilter* demux, IBaseFilter* mux, ComPtr<IBaseFilter>* dvMuxOut)
{
    ComPtr<IPin> video;
    // The pin is picked for being unconnected, not by its media type. Build calls this before
    // anything else is connected to the demultiplexer.
    HRESULT hr = FindUnconnectedPin(demux, PINDIR_OUTPUT, &video);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get output of AVI demux"));
    QString text;
    ComPtr<IBaseFilter> fix, dvMux;
    if (FAILED(hr = AddTimestampFix(m_graph.Get(), &fix, &text))) return Fail(hr, text);
    hr = ConnectPinToFilter(m_graph.Get(), video.Get(), fix.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect Avi Splitter to DV TS"));
    hr = AddStockFilter(CLSID_DVMux, QStringLiteral("DV Mux"), &dvMux, QStringLiteral("Could not create DV mux"),
                        QStringLiteral("Could not add DV mux"));
    if (FAILED(hr)) return hr;
    hr = ConnectFilters(m_graph.Get(), fix.Get(), dvMux.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to connect pins"));
    hr = ConnectFilters(m_graph.Get(), dvMux.Get(), mux);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV mux to AVI mux"));
    *dvMuxOut = dvMux;
    return S_OK;
}

HRESULT CDVConvertGraph::WritePlaceholder(IBaseFilter* mux, int32_t size)
{
    // The editor chunks are copied in after the run; the entry's text keeps their room.
    const int32_t length = (size - 20) % 4 == 0 ? size - 20 : size - 10;
    QString text;
    // One character fewer than the length, because the entry's terminating zero takes the last
    // byte: 139 characters fill 140 bytes.
    HRESULT hr = LoadInfoText(mux, QString(length - 1, QLatin1Char('*')), &text);
    if (FAILED(hr) && !text.isEmpty()) return Fail(hr, text);
    return hr;
}

HRESULT CDVConvertGraph::Build(const QString& input, const QString& output, int32_t type, int32_t placeholder)
{
    // Both argument checks come before CreateGraph, so a refused call has made no filter and no
    // output file.
    if (type != 1 && type != 2) return Fail(E_FAIL, QStringLiteral("Illegal DV AVI file type"));
    if (IsSameFile(input, output)) return Fail(E_INVALIDARG, kSameFileText);
    HRESULT hr = CreateGraph();
    if (FAILED(hr)) return hr;
    QString text;
    ComPtr<AVIDemultiplexor> demux;
    if (FAILED(hr = AddAviDemux(m_graph.Get(), input, &demux, &text))) return Fail(hr, text);
    ComPtr<IBaseFilter> mux;
    hr = AddStockFilter(CLSID_AviDest, QStringLiteral("AVI Mux"), &mux, QStringLiteral("Could not create AVI Mux"),
                        QStringLiteral("Could not add AVI Mux"));
    if (FAILED(hr)) return hr;
    ComPtr<IBaseFilter> dvMux;
    // type is that of the output, so the input is of the other type. dvMux stays null for type 2
    // and is used below only when type is 1.
    hr = type == 2 ? BuildType2(demux.Get(), mux.Get()) : BuildType1(demux.Get(), mux.Get(), &dvMux);
    if (FAILED(hr)) return hr;
    hr = AddFileWriter(output, mux.Get(), QStringLiteral("Could not connect avi mux to file writer"));
    if (FAILED(hr)) return hr;
    m_duration = demux->FileDuration();
    if (type == 1 && FAILED(hr = ConnectAviAudioToDvMux(m_graph.Get(), demux.Get(), dvMux.Get(), &text)))
        return Fail(hr, text);
    if (FAILED(hr = SetNotifyAndNoClock(false))) return hr;
    // A size of 16 or less, including the 0 that stands for no editor chunks, adds no entry to the
    // output.
    if (placeholder > 16 && FAILED(hr = WritePlaceholder(mux.Get(), placeholder))) return hr;
    // Set after the last step that can fail, so an early return does not mark the graph as built.
    m_built = true;
    return S_OK;
}

QString CDVConvertGraph::FinishOutput(long code, const QString& output, CDVFile& input)
{
    // A failed output was never given its name: the name keeps what it had.
    if (code == EC_ERRORABORT) return QStringLiteral("Failed while converting AVI file");
    const DVFileHandle out = dvio::OpenReadWrite(output);
    if (out != kNoFile) {
        input.WriteMetadataChunks(out);
        dvio::Close(out);
    }
    return QStringLiteral("Conversion complete.");
}

// ---- CDVRawToAviGraph ---------------------------------------------------------------------------

CDVRawToAviGraph::CDVRawToAviGraph()
{
    // These texts are set in the constructor so that they are in place before the graph is run or
    // stopped.
    m_runFailText = QStringLiteral("Could not run source graph");
    m_stopFailText = QStringLiteral("Could not stop source graph");
}

CDVRawToAviGraph::~CDVRawToAviGraph() { Teardown(); }

HRESULT CDVRawToAviGraph::Build(const QString& input, const QString& output, int32_t type)
{
    if (type != 1 && type != 2) return Fail(E_FAIL, QStringLiteral("Illegal DV AVI file type"));
    if (IsSameFile(input, output)) return Fail(E_INVALIDARG, kSameFileText);
    HRESULT hr = CreateGraph();
    if (FAILED(hr)) return hr;
    hr = S_OK;
    auto* raw = new (std::nothrow) CDVRawSource(&hr);
    if (!raw || FAILED(hr)) {
        delete raw;
        return Fail(E_FAIL, QStringLiteral("Could not load file in Raw DV Source"));
    }
    ComPtr<IBaseFilter> source(raw);
    // The file is opened before the filter joins the graph and before any connection, so an
    // unreadable input ends the build early. The smart pointer above already owns the source.
    if (!raw->Pin()->OpenFile(input)) return Fail(E_FAIL, QStringLiteral("Could not load file in Raw DV Source"));
    hr = m_graph->AddFilter(source.Get(), QStringLiteral("Raw DV Source"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Raw DV Source"));
    ComPtr<IBaseFilter> mux;
    hr = AddStockFilter(CLSID_AviDest, QStringLiteral("AVI Mux"), &mux, QStringLiteral("Could not create AVI Mux"),
                        QStringLiteral("Could not add AVI Mux"));
    if (FAILED(hr)) return hr;
    // Type 2 needs the splitter to separate picture and sound. Type 1 stores the frames whole, so
    // the source goes straight to the multiplexer.
    if (type == 2) {
        ComPtr<IBaseFilter> splitter;
        hr = AddStockFilter(CLSID_DVSplitter, QStringLiteral("DV Splitter"), &splitter,
                            QStringLiteral("Could not create DV splitter"), QStringLiteral("Could not add DV splitter"));
        if (FAILED(hr)) return hr;
        hr = ConnectFilters(m_graph.Get(), source.Get(), splitter.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect pins"));
        hr = ConnectFilters(m_graph.Get(), splitter.Get(), mux.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV splitter video to AVI Mux"));
        ConnectFilters(m_graph.Get(), splitter.Get(), mux.Get()); // the audio, when the frames carry some
    } else {
        hr = ConnectFilters(m_graph.Get(), source.Get(), mux.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to connect pins"));
    }
    QString text;
    hr = AddFileWriter(output, mux.Get(), QStringLiteral("Could not connect avi mux to file writer"));
    if (FAILED(hr)) return hr;
    if (FAILED(hr = SetNotifyAndNoClock(true))) return hr;
    // A 160-byte INFO list (a 'VoKt' entry of 140 bytes) that becomes the "Tdat" list afterwards.
    QString fill;
    // 34 times 4 characters plus the final 3 make 139; with the terminating zero that is the
    // 140-byte entry, and 20 bytes of headers bring the list to 160. Changing the count changes
    // the room that FinishOutput relies on.
    for (int i = 0; i < 34; ++i) fill += QStringLiteral("vokt");
    fill += QStringLiteral("vok");
    hr = LoadInfoText(mux.Get(), fill, &text);
    if (FAILED(hr) && !text.isEmpty()) return Fail(hr, text);
    // This asks the graph itself, so it has to follow the connections. CDVConvertGraph takes its
    // duration from the demultiplexer instead.
    m_duration = GetDuration();
    m_built = true;
    return S_OK;
}

LONGLONG CDVRawToAviGraph::GetDuration()
{
    if (!m_mediaSeeking) return 0;
    LONGLONG d = 0;
    HRESULT hr = m_mediaSeeking->GetDuration(&d);
    if (FAILED(hr)) return 0;
    return d;
}

QString CDVRawToAviGraph::FinishOutput(long code, const QString& output)
{
    if (code == EC_ERRORABORT) return QStringLiteral("Failed while converting Raw DV to AVI file");
    CDVFile file;
    // The finished file is opened for writing through the file model, which builds its frame index
    // when the timecode of frame 0 is asked for. Without a valid timecode the filler entry stays
    // in the file.
    if (file.Open(output, true) != kNoFile) {
        int32_t h = 0, m = 0, s = 0, f = 0, drop = 0;
        if (file.GetFrameTimecode(0, h, m, s, f, drop)) file.WriteTdatChunk(h, m, s, f, drop != 0);
        file.Close();
    }
    return QStringLiteral("Conversion complete.");
}

// ---- CDVAviToRawGraph ---------------------------------------------------------------------------

CDVAviToRawGraph::CDVAviToRawGraph() = default;

CDVAviToRawGraph::~CDVAviToRawGraph()
{
    // Teardown comes first, because the callback captures this object and WriteFrame uses the
    // event sink and the write-behind helper released below.
    Teardown();
    if (m_grabber) m_grabber->SetCallback(nullptr);
    m_grabber = nullptr;
    m_eventSink = nullptr;
    m_writeOut.reset();
}

// Each failure here also sets the last error, so the owner can read a system code besides the
// optional text. The returned handle wraps the descriptor of file, and FinishOutput later commits
// or discards that same object.
FileHandle CDVAviToRawGraph::CreateOutput(const QString& input, const QString& output, CNewOutputFile& file,
                                          QString* errorText)
{
    if (IsSameFile(input, output)) {
        if (errorText) *errorText = kSameFileText;
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!file.Create(output)) {
        SetLastErrorFromErrno(file.Error());
        if (errorText) *errorText = QStringLiteral("Could not create output file");
        return nullptr;
    }
    return FileHandleFromDescriptor(file.Fd());
}

// Unlike the other Build methods, the type here is that of the input. Type 1 frames go straight to
// the grabber; any other value takes the path that first merges video and audio in the DV
// multiplexer.
HRESULT CDVAviToRawGraph::Build(const QString& input, FileHandle output, int32_t inputType)
{
    HRESULT hr = CreateGraph();
    if (FAILED(hr)) return hr;
    // Fetched before the callback is installed, since WriteFrame reports its first failure through
    // it.
    m_eventSink = m_graph.As<IMediaEventSink>();
    if (!m_eventSink) return Fail(E_NOINTERFACE, QStringLiteral("Could not create the Media Event Sink object"));
    QString text;
    ComPtr<AVIDemultiplexor> demux;
    if (FAILED(hr = AddAviDemux(m_graph.Get(), input, &demux, &text))) return Fail(hr, text);
    m_duration = demux->FileDuration();

    hr = S_OK;
    auto* g = new (std::nothrow) CSampleGrabber(&hr);
    if (!g || FAILED(hr)) {
        delete g;
        return Fail(FAILED(hr) ? hr : E_OUTOFMEMORY, QStringLiteral("Could not create grabber"));
    }
    ComPtr<IBaseFilter> grabber(g);
    hr = m_graph->AddFilter(g, QStringLiteral("DV Grabber"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add grabber"));
    m_grabber = grabber.As<IVoktGrabberSample>();
    // The accepted type is set before the grabber is connected, so that it can take part in the
    // negotiation. It is kept in a member, so the pointer passed on stays valid as long as the job
    // does.
    m_grabberType = CMediaType(MEDIATYPE_Interleaved);
    m_grabberType.subtype = MEDIASUBTYPE_dvsd;
    m_grabber->SetAcceptedMediaType(&m_grabberType);
    m_grabber->SetCallback([this](IMediaSample* s, REFERENCE_TIME*, REFERENCE_TIME*, BOOL) { return WriteFrame(s); });

    if (inputType == 1) {
        hr = ConnectFilters(m_graph.Get(), demux.Get(), grabber.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect pins"));
    } else {
        ComPtr<IBaseFilter> fix, dvMux;
        if (FAILED(hr = AddTimestampFix(m_graph.Get(), &fix, &text))) return Fail(hr, text);
        hr = ConnectFilters(m_graph.Get(), demux.Get(), fix.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect Avi demux to DV TS"));
        hr = AddStockFilter(CLSID_DVMux, QStringLiteral("DV Mux"), &dvMux, QStringLiteral("Could not create DV mux"),
                            QStringLiteral("Could not add DV mux"));
        if (FAILED(hr)) return hr;
        hr = ConnectFilters(m_graph.Get(), fix.Get(), dvMux.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to connect pins"));
        if (FAILED(hr = ConnectAviAudioToDvMux(m_graph.Get(), demux.Get(), dvMux.Get(), &text))) return Fail(hr, text);
        hr = ConnectFilters(m_graph.Get(), dvMux.Get(), grabber.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV mux to AVI mux"));
    }
    // The frames leave the graph through the callback, so the chain ends in a renderer that drops
    // them. A graph reports completion through its renderers, hence it cannot simply end at the
    // grabber.
    ComPtr<IBaseFilter> null;
    hr = AddStockFilter(CLSID_NullRenderer, QStringLiteral("Null Renderer"), &null,
                        QStringLiteral("Could not create null renderer"), QStringLiteral("Could not add null renderer"));
    if (FAILED(hr)) return hr;
    hr = ConnectFilters(m_graph.Get(), grabber.Get(), null.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect grabber to null renderer"));
    if (FAILED(hr = SetNotifyAndNoClock(false))) return hr;
    m_output = output;
    struct stat st {};
    const int fd = FileDescriptor(output);
    // Write-behind is set up only for a regular file; for a pipe or device m_writeOut stays null
    // and WriteFrame skips that part.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Counting starts at the handle's current position, since the owner may have written
        // before. A failed seek gives a negative value and counts as 0.
        const LONGLONG at = SeekFile(FILE_CURRENT, output, 0);
        m_writeOut = std::make_unique<CWriteBehind>(fd);
        m_written = at > 0 ? uint64_t(at) : 0;
    }
    m_built = true;
    return S_OK;
}

HRESULT CDVAviToRawGraph::WriteFrame(IMediaSample* sample)
{
    if (!m_output) return S_OK;
    BYTE* p = nullptr;
    sample->GetPointer(&p);
    const long len = sample->GetActualDataLength();
    if (!p || len <= 0) return S_OK;
    // A partial write counts as a failure, as the byte count must match exactly.
    if (WriteFileBytes(DWORD(len), p, m_output) == DWORD(len)) {
        g_bFileWriteError = false;
        if (m_writeOut) {
            // The range is start and end: with frames of 120000 bytes from position 0, the calls
            // are (0, 120000), then (120000, 240000).
            m_writeOut->Written(m_written, m_written + uint64_t(len));
            m_written += uint64_t(len);
        }
        return S_OK;
    }
    g_bFileWriteError = true;
    // Reported whether or not a window listens: an owner that polls must not take the run as complete.
    if (!m_errorReported && m_eventSink) {
        // The error code is read before any other call can replace it. Disk full, 112, becomes
        // 0x80070070; a code of 0 becomes E_FAIL, so the event does not carry a success value.
        const DWORD e = GetLastError();
        m_eventSink->Notify(EC_ERRORABORT, LONG_PTR(e > 0 ? HRESULT_FROM_WIN32(e) : HRESULT(E_FAIL)), 0);
        m_errorReported = true;
    }
    // The graph goes on; the owner stops it when the error event arrives.
    return S_OK;
}

QString CDVAviToRawGraph::FinishOutput(long code, CNewOutputFile& file)
{
    // Commit is not tried after an error abort. If Commit itself fails, control also falls through
    // to Discard and the failure text.
    if (code != EC_ERRORABORT && file.Commit()) return QStringLiteral("Conversion complete.");
    file.Discard();
    return QStringLiteral("Failed while converting AVI to Raw DV file");
}
