#include "avchd/AVCJobPins.h"

#include "avchd/AVCSource.h"
#include "platform/graph/FormatBlocks.h"

CMediaType AudioPinType(int kind, int rate, int bitRate, int bits, int channels, int frameSize)
{
    CMediaType mt;
    mt.majortype = MEDIATYPE_Audio;
    mt.bFixedSizeSamples = TRUE;
    WAVEFORMATEX w;
    w.nChannels = WORD(channels);
    w.nSamplesPerSec = DWORD(rate);
    if (kind == kAVCAudioAc3) {
        mt.subtype = MEDIASUBTYPE_WAVE_DOLBY_AC3;
        mt.lSampleSize = 1;
        w.wFormatTag = WAVE_FORMAT_DOLBY_AC3;
        w.nAvgBytesPerSec = DWORD(uint32_t(bitRate) * 1000 / 8);
        w.nBlockAlign = WORD(frameSize ? frameSize : 1);
    } else {
        mt.subtype = MEDIASUBTYPE_PCM;
        mt.lSampleSize = 0;
        w.wFormatTag = 1;
        w.wBitsPerSample = WORD(bits);
        w.nBlockAlign = WORD(bits * channels / 8);
        w.nAvgBytesPerSec = DWORD(w.nBlockAlign) * DWORD(rate);
    }
    uint8_t block[kWaveFormatExSize];
    WriteWaveFormatEx(w, block);
    mt.formattype = FORMAT_WaveFormatEx;
    mt.SetFormat(block, kWaveFormatExSize);
    return mt;
}

CMediaType VauxPinType()
{
    CMediaType mt;
    mt.majortype = MEDIATYPE_Stream;
    mt.subtype = MEDIASUBTYPE_MPEG2_TRANSPORT;
    mt.formattype = FORMAT_None;
    return mt;
}

// A demultiplexer pin of the type mapped to one PID; the three texts name the failing step.
HRESULT MakeDemuxPin(IMpeg2Demultiplexer* demux, const CMediaType& type, const QString& name, ULONG pid,
                            ComPtr<IPin>* pin, int* step)
{
    *step = 1;
    HRESULT hr = demux->CreateOutputPin(&type, name, pin);
    if (FAILED(hr) || !*pin) return FAILED(hr) ? hr : E_FAIL;
    *step = 2;
    auto map = pin->As<IMPEG2PIDMap>();
    if (!map) return E_NOINTERFACE;
    *step = 3;
    hr = map->MapPID(1, &pid, MEDIA_ELEMENTARY_STREAM);
    if (FAILED(hr)) return hr;
    *step = 0;
    return S_OK;
}

QString DemuxPinFailure(int step, const QString& what)
{
    static const char* const kVerb[] = {"", "create", "query", "assign"};
    return QStringLiteral("Could not %1 %2 pin").arg(QLatin1String(kVerb[step >= 0 && step <= 3 ? step : 0]), what);
}
