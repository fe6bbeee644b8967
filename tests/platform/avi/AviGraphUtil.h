/*
 * Builds and runs small filter graphs that turn raw DV into a type-1 AVI, type 1 into type 2, and
 * type 2 into type 1 or into frames in memory. AviTestGraph holds one graph, and its Connect
 * relies on FreePin to pick the next unconnected pins, so the order of Connect calls decides which
 * stream goes where. The conversions keep one order: open the source, connect towards the sink,
 * load the INFO text if a file is written, then run. They return S_OK only after EC_COMPLETE.
 */
#pragma once
// DV conversion graphs built the way the DV jobs build them, for the graph tests and the benchmark.
#include <QString>
#include <string>
#include <vector>

#include "platform/avi/AviMuxFilter.h"
#include "platform/avi/MediaPropertyBag.h"
#include "platform/dv/DvFilters.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/RecordingSink.h"
#include "tests/platform/avi/AviTestSource.h"

namespace vokt::test {

// Gives the first unconnected pin of the wanted direction in enumeration order, or an empty
// pointer when there is none or f is null. GUID_NULL as major accepts whatever the pin carries.
inline ComPtr<IPin> FreePin(IBaseFilter* f, PIN_DIRECTION want, const GUID& major = GUID_NULL)
{
    ComPtr<IEnumPins> e;
    if (!f || FAILED(f->EnumPins(&e))) return {};
    ComPtr<IPin> pin;
    ULONG n = 0;
    while (e->Next(1, &pin, &n) == S_OK && n == 1) {
        PIN_DIRECTION dir;
        pin->QueryDirection(&dir);
        ComPtr<IPin> peer;
        if (dir == want && pin->ConnectedTo(&peer) == VFW_E_NOT_CONNECTED) {
            if (major.IsNull()) return pin;
            ComPtr<IEnumMediaTypes> types;
            AM_MEDIA_TYPE* mt = nullptr;
            ULONG got = 0;
            // Only the first type a pin offers is compared, so a pin that lists none, or lists the
            // wanted major type later, is passed over.
            if (SUCCEEDED(pin->EnumMediaTypes(&types)) && types->Next(1, &mt, &got) == S_OK && got == 1) {
                const bool match = mt->majortype == major;
                DeleteMediaType(mt);
                if (match) return pin;
            }
        }
        pin.Reset();
    }
    return {};
}

struct AviTestGraph {
    ComPtr<IGraphBuilder> graph;
    HRESULT hr = S_OK;

    AviTestGraph()
    {
        hr = CreateFilterGraph(&graph);
        // Without a reference clock the filters do not wait for presentation times, so a run goes
        // as fast as the data can be processed.
        if (SUCCEEDED(hr)) graph.As<IMediaFilter>()->SetSyncSource(nullptr);
    }
    ComPtr<IBaseFilter> Add(const CLSID& clsid, const QString& name)
    {
        ComPtr<IBaseFilter> f;
        if (FAILED(CoCreateInstance(clsid, f)) || FAILED(graph->AddFilter(f.Get(), name))) return {};
        return f;
    }
    // A connected pin is no longer free, so calling this twice with the same two filters joins the
    // next pair: splitter to mux gives video first, then audio. The major type narrows only the
    // output side; the input is the first free one.
    HRESULT Connect(IBaseFilter* from, IBaseFilter* to, const GUID& major = GUID_NULL)
    {
        ComPtr<IPin> out = FreePin(from, PINDIR_OUTPUT, major);
        ComPtr<IPin> in = FreePin(to, PINDIR_INPUT);
        if (!out || !in) return E_FAIL;
        return graph->Connect(out.Get(), in.Get());
    }
    ComPtr<IBaseFilter> AddWriter(const std::string& path)
    {
        ComPtr<IBaseFilter> w = Add(CLSID_FileWriter, QString::fromStdString(path));
        auto sink = w.As<IFileSinkFilter2>();
        if (!sink || FAILED(sink->SetFileName(QString::fromStdString(path), nullptr)) ||
            FAILED(sink->SetMode(AM_FILE_OVERWRITE)))
            return {};
        return w;
    }
    // Runs until the graph completes; the completion code (EC_COMPLETE, EC_ERRORABORT...) or 0 on a timeout.
    long RunToEnd(int timeoutMs = 120000)
    {
        auto control = graph.As<IMediaControl>();
        auto events = graph.As<IMediaEventEx>();
        if (!control || !events || FAILED(control->Run())) return 0;
        long result = 0;
        // Each pass counts as 100 ms, the longest one GetEvent call waits, so 15000 allows 150
        // passes. Events handled within a pass are not counted, which makes the limit approximate.
        for (int waited = 0; waited < timeoutMs && !result; waited += 100) {
            long code = 0;
            LONG_PTR p1 = 0, p2 = 0;
            while (events->GetEvent(&code, &p1, &p2, 100) == S_OK) {
                events->FreeEventParams(code, p1, p2);
                if (code == EC_COMPLETE || code == EC_ERRORABORT || code == 2 /* user abort */) {
                    result = code;
                    break;
                }
            }
        }
        // Reached after a timeout as well, so the graph is not left running when 0 is returned.
        control->Stop();
        return result;
    }
};

// Sets the mux's INFO/VoKt entry; an empty text leaves the mux as it is. With 139 characters the
// list takes 160 bytes: 12 for the list header and its type, 8 for the chunk header, 139 for the
// text and 1 for the terminator.
inline HRESULT SetPlaceholder(IBaseFilter* mux, const std::string& text)
{
    if (text.empty()) return S_OK;
    ComPtr<IMediaPropertyBag> bag;
    CreateMediaPropertyBag(&bag);
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = QString::fromStdString(text);
    bag->Write("INFO/VoKt", &v);
    auto persist = ComPtr<IBaseFilter>(mux).As<IPersistMediaPropertyBag>();
    return persist ? persist->Load(bag.Get(), nullptr) : E_NOINTERFACE;
}

// The graph and its filters are locals, so they are released before the caller opens the output.
// That matters because the writer leaves an earlier file at the path until the graph lets it go.
inline HRESULT ConvertRawToType1(const std::string& raw, const std::string& out, const std::string& placeholder)
{
    AviTestGraph g;
    auto* source = new CTestAviSource();
    ComPtr<IBaseFilter> src(source);
    if (!source->OpenRawDv(QString::fromStdString(raw))) return E_FAIL;
    g.graph->AddFilter(src.Get(), "Raw DV Source");
    auto mux = g.Add(CLSID_AviDest, "AVI Mux");
    auto writer = g.AddWriter(out);
    if (!mux || !writer) return E_FAIL;
    if (FAILED(g.Connect(src.Get(), mux.Get())) || FAILED(g.Connect(mux.Get(), writer.Get()))) return E_FAIL;
    if (FAILED(SetPlaceholder(mux.Get(), placeholder))) return E_FAIL;
    return g.RunToEnd() == EC_COMPLETE ? S_OK : E_FAIL;
}

inline HRESULT ConvertType1ToType2(const std::string& in, const std::string& out)
{
    AviTestGraph g;
    auto* source = new CTestAviSource();
    ComPtr<IBaseFilter> src(source);
    if (!source->OpenAvi(QString::fromStdString(in))) return E_FAIL;
    g.graph->AddFilter(src.Get(), "AVI Demux");
    auto mux = g.Add(CLSID_AviDest, "AVI Mux");
    auto split = g.Add(CLSID_DVSplitter, "DV Splitter");
    auto writer = g.AddWriter(out);
    if (!mux || !split || !writer) return E_FAIL;
    if (FAILED(g.Connect(src.Get(), split.Get()))) return E_FAIL;
    if (FAILED(g.Connect(split.Get(), mux.Get()))) return E_FAIL; // video
    // The result is ignored because a splitter without audio has no second output to connect; the
    // file then holds video only. At most one audio output is connected.
    g.Connect(split.Get(), mux.Get());                             // audio, when there is some
    if (FAILED(g.Connect(mux.Get(), writer.Get()))) return E_FAIL;
    if (FAILED(SetPlaceholder(mux.Get(), std::string(139, '*')))) return E_FAIL;
    return g.RunToEnd() == EC_COMPLETE ? S_OK : E_FAIL;
}

// Type 2 -> DV mux -> (AVI mux -> file) or a recording sink.
inline HRESULT ConvertType2(const std::string& in, const std::string& out, std::vector<std::vector<uint8_t>>* frames,
                            LONGLONG* position)
{
    AviTestGraph g;
    auto* source = new CTestAviSource();
    ComPtr<IBaseFilter> src(source);
    if (!source->OpenAvi(QString::fromStdString(in))) return E_FAIL;
    g.graph->AddFilter(src.Get(), "AVI Demux");
    auto dvmux = g.Add(CLSID_DVMux, "DV Mux");
    if (!dvmux) return E_FAIL;
    if (FAILED(g.Connect(src.Get(), dvmux.Get(), MEDIATYPE_Video))) return E_FAIL;
    // Audio is required here, unlike in the type-1 conversion: a source with no free audio output
    // ends in E_FAIL. Video is connected first and so takes the DV mux's first input.
    if (FAILED(g.Connect(src.Get(), dvmux.Get(), MEDIATYPE_Audio))) return E_FAIL;
    ComPtr<IBaseFilter> mux;
    CRecordingSink* recorder = nullptr;
    if (frames) {
        recorder = new CRecordingSink();
        // The larger of the two frame sizes, so frames of either system are captured whole and the
        // copy of s.length bytes below stays within the data.
        recorder->SetCaptureBytes(dv::kFrameSize625);
        ComPtr<IBaseFilter> rec(recorder);
        // The graph's reference keeps the recorder alive after rec goes out of scope, so the raw
        // pointer can still be read after the run.
        g.graph->AddFilter(rec.Get(), "Recorder");
        if (FAILED(g.Connect(dvmux.Get(), rec.Get()))) return E_FAIL;
    } else {
        mux = g.Add(CLSID_AviDest, "AVI Mux");
        auto writer = g.AddWriter(out);
        if (!mux || !writer) return E_FAIL;
        if (FAILED(g.Connect(dvmux.Get(), mux.Get())) || FAILED(g.Connect(mux.Get(), writer.Get()))) return E_FAIL;
        if (FAILED(SetPlaceholder(mux.Get(), std::string(139, '*')))) return E_FAIL;
    }
    if (g.RunToEnd() != EC_COMPLETE) return E_FAIL;
    if (recorder) {
        // Frames are appended; what the caller's vector already held stays in front.
        for (const auto& s : recorder->Samples()) frames->emplace_back(s.data.begin(), s.data.begin() + s.length);
    }
    // Read after the run, so it is the final position in 100 ns units: 30 frames of 525/60 give 30
    // * 1001 * 10000000 / 30000 = 10010000. When frames are recorded there is no AVI mux and
    // position is left untouched.
    if (position && mux) {
        auto seeking = mux.As<IMediaSeeking>();
        if (!seeking || FAILED(seeking->GetCurrentPosition(position))) return E_FAIL;
    }
    return S_OK;
}

inline HRESULT ConvertType2ToType1(const std::string& in, const std::string& out, LONGLONG* position = nullptr)
{
    return ConvertType2(in, out, nullptr, position);
}

// A non-null frames pointer selects the recorder, so the output path is not used and no file is
// written.
inline HRESULT ConvertType2ToFrames(const std::string& in, std::vector<std::vector<uint8_t>>* frames)
{
    return ConvertType2(in, "", frames, nullptr);
}

} // namespace vokt::test
