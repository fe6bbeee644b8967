/*
 * Pulls the sound of a DV file into a WAV file by wiring a DirectShow graph. Build opens the job,
 * adds a source through AddSource, then the null renderer, the WAV filter and the DV splitter, and
 * only then learns which wiring fits. When the source connects to the splitter, the video ends in
 * the null renderer and the splitter's audio goes to the WAV filter; otherwise both are taken out
 * again and the source's own audio stream is used. The file writer comes last on either path.
 */
#include "dv/DVAudioGraph.h"

#include <new>

#include "dv/AviDemultiplexor.h"
#include "dv/DVConvertGraph.h"
#include "dv/DVSource.h"
#include "foundation/PinHelpers.h"
#include "platform/dv/DvFilters.h"

CDVAudioGraph::CDVAudioGraph() : CAudioGraphJob(Progress::Time) {}

HRESULT CDVAudioGraph::AddSource(const QString& input, bool rawDv, ComPtr<IBaseFilter>* source)
{
    HRESULT hr = S_OK;
    if (!rawDv) {
        auto* demux = new (std::nothrow) AVIDemultiplexor();
        if (!demux) return Fail(E_FAIL, QStringLiteral("Could not create the AVI reader"));
        // The reader is held from here on, so the early returns below need no delete of their own.
        ComPtr<IBaseFilter> hold(demux);
        int32_t reason = 0;
        demux->OpenFile(input, &reason);
        if (reason != 0) return Fail(E_FAIL, demux->OpenErrorText(reason));
        hr = m_graph->AddFilter(demux, QStringLiteral("AVI Demux"));
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add AVI demux"));
        m_duration = demux->FileDuration();
        *source = hold;
        return S_OK;
    }
    // The constructor reports through hr, so a filter may exist and still be unusable. It has no
    // holder yet at this point, which is why the failure branch deletes it directly; deleting null
    // does nothing.
    auto* raw = new (std::nothrow) CDVRawSource(&hr);
    if (!raw || FAILED(hr)) {
        delete raw;
        return Fail(E_FAIL, QStringLiteral("Could not load file in Raw DV Source"));
    }
    ComPtr<IBaseFilter> hold(raw);
    if (!raw->Pin()->OpenFile(input)) return Fail(E_FAIL, QStringLiteral("Could not load file in Raw DV Source"));
    hr = m_graph->AddFilter(raw, QStringLiteral("Raw DV Source"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Raw DV Source"));
    LONGLONG d = 0;
    // A length that can't be told is no error: m_duration keeps its value and the job goes on.
    if (SUCCEEDED(raw->Pin()->GetDuration(&d))) m_duration = d;
    *source = hold;
    return S_OK;
}

HRESULT CDVAudioGraph::Build(const QString& output, const QString& input, bool rawDv)
{
    HRESULT hr = BeginAudioJob(input, output);
    if (FAILED(hr)) return hr;
    ComPtr<IBaseFilter> source, null, splitter;
    if (FAILED(hr = AddSource(input, rawDv, &source))) return hr;
    hr = AddStockFilter(CLSID_NullRenderer, QStringLiteral("Null Renderer"), &null,
                        QStringLiteral("Could not create Null renderer"), QStringLiteral("Could not add Null renderer"));
    if (FAILED(hr)) return hr;
    CWavDestFilter* wavDest = nullptr;
    hr = AddWavDest(1, &wavDest);
    if (FAILED(hr)) return hr;
    hr = AddStockFilter(CLSID_DVSplitter, QStringLiteral("DV Splitter"), &splitter,
                        QStringLiteral("Could not create DV splitter"), QStringLiteral("Could not add DV splitter"));
    if (FAILED(hr)) return hr;
    ComPtr<IPin> splitterIn;
    hr = FindUnconnectedPin(splitter.Get(), PINDIR_INPUT, &splitterIn);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get DV splitter input"));

    // Interleaved DV goes through the splitter; a type-2 AVI has its own audio stream.
    HRESULT toSplitter = E_FAIL;
    if (!rawDv) {
        ComPtr<IPin> first;
        AM_MEDIA_TYPE* mt = nullptr;
        // The first type of the first free output decides. With no such pin or type toSplitter
        // stays E_FAIL, which leads to the separate audio stream below.
        if (SUCCEEDED(FindUnconnectedPin(source.Get(), PINDIR_OUTPUT, &first)) &&
            SUCCEEDED(GetFirstMediaType(&mt, first.Get()))) {
            if (mt->majortype == MEDIATYPE_Interleaved) toSplitter = ConnectFilters(m_graph.Get(), source.Get(), splitter.Get());
            DeleteMediaType(mt);
        }
    } else {
        toSplitter = ConnectFilters(m_graph.Get(), source.Get(), splitter.Get());
    }

    if (FAILED(toSplitter)) {
        // The audio has a stream of its own: the video is left unread (the reader skips an unconnected
        // stream), so the job reads a tenth of the file.
        m_graph->RemoveFilter(splitter.Get());
        m_graph->RemoveFilter(null.Get());
        ComPtr<IPin> audio;
        hr = FindOutputPinByMajorType(source.Get(), MEDIATYPE_Audio, &audio);
        if (SUCCEEDED(hr)) hr = ConnectPinToFilter(m_graph.Get(), audio.Get(), wavDest);
        // No Fail and no text here: the caller tells this case apart by NoAudio().
        if (FAILED(hr)) {
            m_noAudio = true;
            return hr;
        }
    } else {
        QString text;
        hr = InsertSubtypeFilterIfNeeded(m_graph.Get(), splitter.Get(), &text);
        if (FAILED(hr)) return Fail(hr, text);
        // The video has to be connected before the audio is looked for: the search below takes a
        // free output, and must not find the video one.
        hr = ConnectFilters(m_graph.Get(), splitter.Get(), null.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV splitter to Null renderer"));
        ComPtr<IPin> audio;
        hr = FindUnconnectedPin(splitter.Get(), PINDIR_OUTPUT, &audio);
        // Exactly E_FAIL is taken as a splitter with no free output left, thus no audio; another
        // error code falls through to the Fail with a text.
        if (hr == E_FAIL) {
            m_noAudio = true;
            return E_FAIL;
        }
        if (SUCCEEDED(hr)) hr = ConnectPinToFilter(m_graph.Get(), audio.Get(), wavDest);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV splitter to Wav dest"));
    }

    hr = AddWavFileWriter(output, QStringLiteral("Could not connect Wav dest to File writer"));
    if (FAILED(hr)) return hr;
    return FinishBuild();
}
