/*
 * Builds and prepares the graph that copies PCM sound from an MP4 or MOV file into a WAV file.
 * Build first inspects the input with a reader of its own, then joins file source, demultiplexer,
 * WAV writer and file writer in the order the data flows, since each pin takes its format from the
 * filter before it. Errors end Build at once with a text for the user.
 */
#include "mp4/MP4AudioGraph.h"

#include <new>

#include "foundation/PinHelpers.h"
#include "mp4/MP4RawReader.h"
#include "mp4/Mpeg4Demultiplexor.h"
#include "platform/graph/AsyncFileSource.h"
#include "platform/graph/FilterCatalogue.h"

CMP4AudioGraph::CMP4AudioGraph() : CAudioGraphJob(Progress::Time) {}

HRESULT CMP4AudioGraph::GetAudioBytesWritten(uint64_t *bytes) const
{
    *bytes = AudioBytes();
    return m_wavDest ? S_OK : E_NOINTERFACE;
}

HRESULT CMP4AudioGraph::Build(const QString &input, const QString &output)
{
    // Checked before anything is opened: the file writer would otherwise overwrite the sound while
    // it is being read.
    if (FAILED(RefuseInputAsOutput(input, output)))
        return E_INVALIDARG;
    {
        CMP4RawReader reader;
        HRESULT hr = reader.OpenFile(input);
        if (FAILED(hr))
            return Fail(hr, QStringLiteral("Failed to open MP4 reader"));
        // The duration is the scale for the progress, which this job measures in time.
        if (reader.GetMovie() && reader.GetAudioTrack())
            reader.GetDuration(&m_duration);
        const int32_t kind = reader.GetAudioKind();
        // The WAV writer is fed without a decoder in between, so compressed sound is refused here,
        // before a graph exists.
        if (kind != MP4_AUDIO_PCM_LE && kind != MP4_AUDIO_PCM_BE)
            return Fail(E_FAIL, QStringLiteral("Unrecognised audio type. Must be LPCM"));
    }
    HRESULT hr = CreateGraph();
    if (FAILED(hr))
        return hr;

    ComPtr<IBaseFilter> source;
    hr = CoCreateInstance(CLSID_AsyncReader, source);
    if (FAILED(hr) || !source)
        return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create the file reader"));
    hr = m_graph->AddFilter(source.Get(), input);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not add the file reader"));
    auto load = source.As<IFileSourceFilter>();
    hr = load ? load->Load(input, nullptr) : E_NOINTERFACE;
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not add source filter"));

    HRESULT dhr = S_OK;
    auto *demux = new (std::nothrow) Mpeg4Demultiplexor(&dhr);
    if (!demux)
        return Fail(E_FAIL, QStringLiteral("Could not create the MP4 Demux"));
    // Holds the demultiplexer until the graph has its own reference; the raw pointer stays in use
    // for the setting made further down.
    ComPtr<IBaseFilter> demuxFilter(demux);
    hr = m_graph->AddFilter(demuxFilter.Get(), QStringLiteral("MP4 Demux"));
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not add MP4 Demux"));
    hr = ConnectFiltersDirect(m_graph.Get(), source.Get(), demuxFilter.Get());
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not connect from file reader"));

    ComPtr<IPin> videoPin, audioPin;
    hr = FindVideoAudioOutputPins(demuxFilter.Get(), &videoPin, &audioPin, nullptr, nullptr);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Failed to get source outputs"));
    if (!audioPin)
        return Fail(E_FAIL, QStringLiteral("No audio track"));
    // Set before the audio pin connects. For 16-bit stereo, 8192 bytes are 2048 sample frames.
    demux->AudioChunkBytes = 8192;

    CWavDestFilter *wav = nullptr;
    hr = AddWavDest(1, &wav);
    if (FAILED(hr))
        return hr;
    hr = ConnectPinToFilterDirect(m_graph.Get(), audioPin.Get(), wav, nullptr);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not connect to mux"));

    hr = AddWavFileWriter(output, QStringLiteral("Could not connect WAV to file writer"));
    if (FAILED(hr))
        return hr;
    return FinishBuild();
}
