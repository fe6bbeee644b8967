#include "hdv/M2TAudioGraph.h"

#include <new>

#include "foundation/FileAccess.h"
#include "foundation/PinHelpers.h"
#include "hdv/M2TJobPins.h"
#include "hdv/M2TStream.h"

CM2TAudioGraph::CM2TAudioGraph()
{
    m_runFailText = QStringLiteral("Could not run filter graph");
    m_stopFailText = QStringLiteral("Could not stop graph");
    m_stopPollLimit = 10;
    m_errorTextLimit = 255;
}

CM2TAudioGraph::~CM2TAudioGraph()
{
    Teardown();
    m_wavDest = nullptr;
    m_pin = nullptr;
    m_source = nullptr;
    m_source720 = nullptr;
}

HRESULT CM2TAudioGraph::GetCurrentPosition(LONGLONG* position)
{
    if (!position) return E_POINTER;
    *position = m_pin && m_blockSize > 0 ? m_pin->LastReadPosition() / m_blockSize : 0;
    return S_OK;
}

HRESULT CM2TAudioGraph::GetDuration(LONGLONG* duration)
{
    if (!duration) return E_POINTER;
    if (!m_pin) return E_NOTIMPL;
    *duration = m_duration;
    return S_OK;
}

HRESULT CM2TAudioGraph::Build(const QString& output, bool is720, const QString& input)
{
    m_is720 = is720;
    // The input itself as the output would be truncated before it is read.
    if (IsSameFile(input, output))
        return Fail(E_INVALIDARG, QStringLiteral("Could not create output file - the output file is the input file"));
    HRESULT hr = CreateGraph();
    if (FAILED(hr)) return hr;
    M2TJobSource js;
    int32_t reason = 0;
    if (!CreateM2TJobSource(is720, !is720, input, &js, &reason))
        return Fail(E_FAIL, is720 ? QStringLiteral("Could not create the M2T 720 reader")
                                  : QStringLiteral("Could not create the M2T reader"));
    m_source = js.source1080;
    m_source720 = js.source720;
    if (reason != 0)
        return Fail(E_FAIL, QString::asprintf(is720 ? "Could not load M2T 720 file (reason %d) - %s"
                                                    : "Could not load M2T file (reason %d) - %s",
                                              reason, hdv::M2TLoadReasonText(reason)));
    m_pin = js.pin;
    m_pin->SetPrimeAudio(true);
    m_blockSize = js.pin->BlockSize();
    m_duration = m_blockSize > 0 ? int64_t(uint64_t(js.pin->FileSize()) / uint64_t(m_blockSize)) : 0;
    hr = m_graph->AddFilter(js.filter.Get(), QStringLiteral("M2T reader"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add M2T reader"));

    ComPtr<IBaseFilter> demux;
    hr = AddStockFilter(CLSID_MPEG2Demultiplexer, QStringLiteral("A1 Filter"), &demux,
                        QStringLiteral("Could not create A1 filter"), QStringLiteral("Could not add A1 filter"));
    if (FAILED(hr)) return hr;
    hr = ConnectFilters(m_graph.Get(), js.filter.Get(), demux.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect from source filter"));
    auto demuxer = demux.As<IMpeg2Demultiplexer>();
    if (!demuxer) return Fail(E_NOINTERFACE, QStringLiteral("Could not query A1 filter"));
    ComPtr<IPin> audioPin;
    int step = 0;
    hr = CreateM2TDemuxPin(demuxer.Get(), M2TAudioPinType(), QStringLiteral("Audio"),
                           is720 ? hdv::kPids720.audio : hdv::kPids1080.audio, &audioPin, &step);
    static const char* const kVerb[] = {"", "create", "query", "assign"};
    if (step != 0) return Fail(hr, QStringLiteral("Could not %1 audio pin").arg(QLatin1String(kVerb[step])));

    HRESULT created = S_OK;
    auto* wav = new (std::nothrow) CWavDestFilter(&created);
    if (!wav || FAILED(created)) {
        delete wav;
        return Fail(E_FAIL, QStringLiteral("Could not create Wav dest"));
    }
    m_wavDest = ComPtr<CWavDestFilter>(wav);
    hr = m_graph->AddFilter(wav, QStringLiteral("Wav Dest"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Wav dest"));
    ComPtr<IPin> wavIn;
    hr = FindUnconnectedPin(wav, PINDIR_INPUT, &wavIn);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get Wav dest pin"));
    // PCM through a decoder, else the MPEG audio frames as they are, else any wave format.
    auto connectionCode = [](HRESULT r) { return r == VFW_E_CANNOT_CONNECT || r == VFW_E_NO_ACCEPTABLE_TYPES; };
    hr = E_FAIL;
    for (uint16_t tag : {uint16_t(1), uint16_t(80), uint16_t(0)}) {
        wav->m_wFormatTag = tag;
        hr = ConnectPinToFilter(m_graph.Get(), audioPin.Get(), wav);
        if (!connectionCode(hr)) break;
    }
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect audio stream to WAV"));

    hr = AddFileWriter(output, wav, QStringLiteral("Could not connect Wav dest to file writer"));
    if (FAILED(hr)) return hr;
    ComPtr<IPin> peer;
    hr = wavIn->ConnectedTo(&peer);
    if (FAILED(hr))
        return Fail(hr == VFW_E_NOT_CONNECTED ? E_FAIL : hr,
                    QStringLiteral("MPEG decoder filter is not compatible with WAV output"));
    if (FAILED(hr = SetNotifyAndNoClock(false))) return hr;
    m_built = true;
    return S_OK;
}
