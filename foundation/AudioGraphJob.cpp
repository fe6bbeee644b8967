/*
 * Supplies the common steps for building a graph that extracts audio into a WAV file. A derived
 * job first has its output checked against its input and its graph created, then adds its source
 * and, where needed, the demultiplexer, then Wav Dest and the file writer, and ends with
 * FinishBuild. Most steps turn a failure into the job's error text through Fail, so callers can
 * return the result as it is. Progress is either the source's read offset in blocks or the graph's
 * own position, as chosen at construction.
 */
#include "foundation/AudioGraphJob.h"

#include "foundation/AudioTransforms.h"
#include "foundation/FileAccess.h"
#include "foundation/PinHelpers.h"
#include "platform/mpeg2/Mpeg2Demultiplexer.h"

CAudioGraphJob::CAudioGraphJob(Progress progress) : m_progress(progress)
{
    if (progress == Progress::Blocks) {
        // The stream families word their failures as their other graphs do, and keep longer texts.
        m_runFailText = QStringLiteral("Could not run filter graph");
        m_stopFailText = QStringLiteral("Could not stop graph");
        m_errorTextLimit = 255;
        m_sameFileText = QStringLiteral("Could not create output file - the output file is the input file");
    } else {
        m_sameFileText = QStringLiteral("The output file is the input file");
    }
}

CAudioGraphJob::~CAudioGraphJob()
{
    // The streaming threads use the Wav Dest and the source until the graph has stopped.
    Teardown();
    m_wavDest = nullptr;
    m_blockSource = nullptr;
}

HRESULT CAudioGraphJob::GetCurrentPosition(LONGLONG* position)
{
    if (!position) return E_POINTER;
    if (m_progress == Progress::Time) return CGraphJob::GetCurrentPosition(position);
    *position = m_blockSource && m_blockSize > 0 ? SourceReadPosition() / m_blockSize : 0;
    return S_OK;
}

HRESULT CAudioGraphJob::GetDuration(LONGLONG* duration)
{
    if (!duration) return E_POINTER;
    // A block job knows its total as soon as the source is set, even while the graph is still
    // being built; a timed job has to wait for FinishBuild.
    if (m_progress == Progress::Blocks ? !m_blockSource : !m_built) return E_NOTIMPL;
    *duration = m_duration;
    return S_OK;
}

HRESULT CAudioGraphJob::RefuseInputAsOutput(const QString& input, const QString& output)
{
    return IsSameFile(input, output) ? Fail(E_INVALIDARG, m_sameFileText) : S_OK;
}

// The comparison comes first, so a refused job never gets a graph.
HRESULT CAudioGraphJob::BeginAudioJob(const QString& input, const QString& output)
{
    const HRESULT hr = RefuseInputAsOutput(input, output);
    return FAILED(hr) ? hr : CreateGraph();
}

void CAudioGraphJob::SetBlockSource(IBaseFilter* source, int64_t blockSize, int64_t fileBytes)
{
    m_blockSource = ComPtr<IBaseFilter>(source);
    m_blockSize = blockSize;
    // Whole blocks only: 1,000,000 bytes in blocks of 6144 give 162, and the remaining 4672 bytes
    // are not counted. GetCurrentPosition rounds down the same way, so a source that has read to
    // the end reports exactly the total.
    m_duration = blockSize > 0 ? int64_t(uint64_t(fileBytes) / uint64_t(blockSize)) : 0;
}

// Both filters must be in the graph before they can be connected. The demultiplexer's own
// interface goes back through demuxer, so the caller can set up its output pins.
HRESULT CAudioGraphJob::AddReaderAndDemultiplexer(IBaseFilter* reader, const QString& name, bool direct,
                                                  ComPtr<IMpeg2Demultiplexer>* demuxer)
{
    HRESULT hr = m_graph->AddFilter(reader, name);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add %1").arg(name));
    ComPtr<IBaseFilter> demux;
    hr = AddMpeg2Demultiplexer(&demux, demuxer);
    if (FAILED(hr)) return hr;
    hr = direct ? ConnectFiltersDirect(m_graph.Get(), reader, demux.Get())
                : ConnectFilters(m_graph.Get(), reader, demux.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect from source filter"));
    return S_OK;
}

HRESULT CAudioGraphJob::AddWavDest(uint16_t formatTag, CWavDestFilter** wav)
{
    HRESULT created = S_OK;
    auto* made = new (std::nothrow) CWavDestFilter(&created);
    if (!made || FAILED(created)) {
        // Covers both cases: the pointer is null when memory ran out, and non-null when the
        // constructor reported a failure.
        delete made;
        return Fail(E_FAIL, QStringLiteral("Could not create Wav dest"));
    }
    // The job keeps its own reference, so AudioBytes can still read the count whatever happens to
    // the graph.
    m_wavDest = ComPtr<CWavDestFilter>(made);
    made->m_wFormatTag = formatTag;
    const HRESULT hr = m_graph->AddFilter(made, QStringLiteral("Wav Dest"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Wav dest"));
    // The caller gets a borrowed pointer; m_wavDest owns the filter. Callers with no use for it
    // may pass null.
    if (wav) *wav = made;
    return S_OK;
}

// Needs a successful AddWavDest first, since it connects from m_wavDest.
HRESULT CAudioGraphJob::AddWavFileWriter(const QString& output, const QString& connectText)
{
    return AddFileWriter(output, m_wavDest.Get(), connectText);
}

HRESULT CAudioGraphJob::AddLpcmWavChain(IPin* audioPin, const QString& output)
{
    auto* sizer = new (std::nothrow) CAudioSizerTrans();
    if (!sizer) return Fail(E_FAIL, QStringLiteral("Could not create audio sizer"));
    // Holds the sizer from the start, so it is released if AddFilter fails and no graph has taken
    // a reference.
    ComPtr<IBaseFilter> sizerRef(sizer);
    sizer->m_bSwap = 1;
    HRESULT hr = m_graph->AddFilter(sizer, QStringLiteral("Audio Sizer"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add audio sizer"));
    CWavDestFilter* wav = nullptr;
    // Format tag 1 is plain PCM. The connections below run from the source end downwards, so each
    // filter knows its input type before its output is connected.
    hr = AddWavDest(1, &wav);
    if (FAILED(hr)) return hr;
    hr = ConnectPinToFilterDirect(m_graph.Get(), audioPin, sizer, nullptr);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect audio to sizer"));
    hr = ConnectFiltersDirect(m_graph.Get(), sizer, wav);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect audio sizer to WAV"));
    return AddWavFileWriter(output, QStringLiteral("Could not connect WAV to file writer"));
}

void CAudioGraphJob::SetLpcmType(CMediaType* mt, int channels, int rate, int bits)
{
    mt->majortype = MEDIATYPE_Audio;
    mt->subtype = MEDIASUBTYPE_PCM;
    mt->bFixedSizeSamples = TRUE;
    mt->lSampleSize = 0;
    mt->formattype = FORMAT_WaveFormatEx;
    WAVEFORMATEX wf;
    wf.wFormatTag = 1;
    wf.nChannels = WORD(channels);
    wf.nSamplesPerSec = DWORD(rate);
    wf.wBitsPerSample = WORD(bits);
    // The derived fields follow from the arguments: 2 channels of 16 bits at 48000 Hz give a block
    // of 4 bytes and 192000 bytes per second.
    wf.nBlockAlign = WORD(bits * channels / 8);
    wf.nAvgBytesPerSec = DWORD(rate) * wf.nBlockAlign;
    uint8_t format[kWaveFormatExSize];
    // The fields are written into a byte block of the standard packed size, so padding in the
    // compiler's structure cannot get into the media type.
    WriteWaveFormatEx(wf, format);
    mt->SetFormat(format, sizeof format);
}

// m_built is set last, so a timed job does not report a duration when this step fails.
HRESULT CAudioGraphJob::FinishBuild()
{
    const HRESULT hr = SetNotifyAndNoClock(false);
    if (FAILED(hr)) return hr;
    m_built = true;
    return S_OK;
}
