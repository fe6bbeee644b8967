/*
 * Builds a filter graph that writes the sound of a transport stream to a WAV file. Build opens the
 * reader, hooks it to the demultiplexer, adds a pin for the audio PID and then offers that pin to
 * the WAV filter, one accepted format after another. The file writer follows once that connection
 * stands. A failed step ends Build at once. The source pin is kept in m_pin to supply the read
 * position later.
 */
#include "hdv/M2TAudioGraph.h"

#include "foundation/JobDemuxPins.h"
#include "foundation/PinHelpers.h"
#include "hdv/M2TJobPins.h"
#include "hdv/M2TStream.h"

CM2TAudioGraph::CM2TAudioGraph() : CAudioGraphJob(Progress::Blocks)
{
    m_stopPollLimit = 10;
}

HRESULT CM2TAudioGraph::Build(const QString& output, bool is720, const QString& input)
{
    HRESULT hr = BeginAudioJob(input, output);
    if (FAILED(hr)) return hr;
    M2TJobSource js;
    int32_t reason = 0;
    if (!CreateM2TJobSource(is720, !is720, input, &js, &reason))
        return Fail(E_FAIL, is720 ? QStringLiteral("Could not create the M2T 720 reader")
                                  : QStringLiteral("Could not create the M2T reader"));
    // The reader can be created and still refuse the file, so the load reason is tested on its own
    // before js.pin is used.
    if (reason != 0)
        return Fail(E_FAIL, QString::asprintf(is720 ? "Could not load M2T 720 file (reason %d) - %s"
                                                    : "Could not load M2T file (reason %d) - %s",
                                              reason, hdv::M2TLoadReasonText(reason)));
    m_pin = js.pin;
    m_pin->SetPrimeAudio(true);
    SetBlockSource(js.filter.Get(), js.pin->BlockSize(), js.pin->FileSize());
    ComPtr<IMpeg2Demultiplexer> demuxer;
    hr = AddReaderAndDemultiplexer(js.filter.Get(), QStringLiteral("M2T reader"), false, &demuxer);
    if (FAILED(hr)) return hr;
    ComPtr<IPin> audioPin;
    CJobDemuxPins pins(demuxer.Get(), [this](HRESULT r, const QString& text) { return Fail(r, text); });
    hr = pins.AddPid(M2TAudioPinType(), QStringLiteral("Audio"), is720 ? hdv::kPids720.audio : hdv::kPids1080.audio,
                     QStringLiteral("audio"), &audioPin);
    if (FAILED(hr)) return hr;

    CWavDestFilter* wav = nullptr;
    hr = AddWavDest(1, &wav);
    if (FAILED(hr)) return hr;
    ComPtr<IPin> wavIn;
    hr = FindUnconnectedPin(wav, PINDIR_INPUT, &wavIn);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get Wav dest pin"));
    // PCM through a decoder, else the MPEG audio frames as they are, else any wave format.
    auto connectionCode = [](HRESULT r) { return r == VFW_E_CANNOT_CONNECT || r == VFW_E_NO_ACCEPTABLE_TYPES; };
    hr = E_FAIL;
    // The tag is set before each attempt. If tag 1 fails with one of the two codes above, tag 80
    // (0x50) is tried, and the tag that connects stays in m_wFormatTag. Any other failure ends the
    // loop at once.
    for (uint16_t tag : {uint16_t(1), uint16_t(80), uint16_t(0)}) {
        wav->m_wFormatTag = tag;
        hr = ConnectPinToFilter(m_graph.Get(), audioPin.Get(), wav);
        if (!connectionCode(hr)) break;
    }
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect audio stream to WAV"));

    hr = AddWavFileWriter(output, QStringLiteral("Could not connect Wav dest to file writer"));
    if (FAILED(hr)) return hr;
    ComPtr<IPin> peer;
    // Only the existence of a peer matters here; VFW_E_NOT_CONNECTED is passed on as plain E_FAIL.
    hr = wavIn->ConnectedTo(&peer);
    if (FAILED(hr))
        return Fail(hr == VFW_E_NOT_CONNECTED ? E_FAIL : hr,
                    QStringLiteral("MPEG decoder filter is not compatible with WAV output"));
    return FinishBuild();
}
