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
