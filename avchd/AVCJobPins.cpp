/*
 * Builds media types from numbers the caller already has. Both functions fill a format structure,
 * serialise it into the type's format block and return the type by value, so they share no state.
 * Nothing is checked here: sizes and rates go in as given, narrowed to the width of their fields.
 */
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
        // The bit rate counts in thousands of bits per second: 384 gives 384000 / 8 = 48000 bytes.
        w.nAvgBytesPerSec = DWORD(uint32_t(bitRate) * 1000 / 8);
        // A frame size of 0 becomes 1, so the block alignment is not zero.
        w.nBlockAlign = WORD(frameSize ? frameSize : 1);
    } else {
        mt.subtype = MEDIASUBTYPE_PCM;
        mt.lSampleSize = 0;
        w.wFormatTag = 1;
        w.wBitsPerSample = WORD(bits);
        // One block is a sample of every channel: 16 bits and 2 channels give 4 bytes, and at
        // 48000 Hz 192000 bytes a second.
        w.nBlockAlign = WORD(bits * channels / 8);
        w.nAvgBytesPerSec = DWORD(w.nBlockAlign) * DWORD(rate);
    }
    uint8_t block[kWaveFormatExSize];
    WriteWaveFormatEx(w, block);
    mt.formattype = FORMAT_WaveFormatEx;
    mt.SetFormat(block, kWaveFormatExSize);
    return mt;
}

CMediaType H264VideoType(int codedWidth, int codedHeight, int shownWidth, int shownHeight, uint32_t aspectX,
                         uint32_t aspectY, int profile, int level, const std::vector<uint8_t>& parameterSets,
                         bool fixedSizeSamples)
{
    MPEG2VIDEOINFO v;
    v.hdr.rcSource = {0, 0, shownWidth, shownHeight};
    v.hdr.rcTarget = v.hdr.rcSource;
    v.hdr.dwPictAspectRatioX = aspectX;
    v.hdr.dwPictAspectRatioY = aspectY;
    v.hdr.bmiHeader.biSize = 40;
    v.hdr.bmiHeader.biWidth = codedWidth;
    v.hdr.bmiHeader.biHeight = codedHeight;
    v.hdr.bmiHeader.biCompression = MakeFourCC('h', '2', '6', '4');
    v.cbSequenceHeader = DWORD(parameterSets.size());
    v.dwProfile = DWORD(profile);
    v.dwLevel = DWORD(level);
    v.sequenceHeader = parameterSets;
    CMediaType mt;
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_H264;
    mt.bFixedSizeSamples = fixedSizeSamples ? TRUE : FALSE;
    mt.bTemporalCompression = fixedSizeSamples ? FALSE : TRUE;
    mt.lSampleSize = 1;
    SetMpeg2VideoFormat(mt, v);
    return mt;
}
