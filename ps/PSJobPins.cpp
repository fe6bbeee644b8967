/*
 * Turns the sound format a program-stream source reports into a media type with its stream
 * numbers, builds the filters that follow the audio pin, and settles a job's date source. The
 * JobAudio filled from the source is what the pin type is made from, while the branch builder
 * needs only the kind. Each branch adds one filter to the graph, connects the audio pin to it and
 * hands back that filter's free output pin.
 */
#include "ps/PSJobPins.h"

#include <new>

#include "foundation/AudioTransforms.h"
#include "foundation/PinHelpers.h"
#include "platform/codecs/CodecIds.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FormatBlocks.h"
#include "ps/PSSource.h"

namespace ps {

JobAudio ReadJobAudio(const CPSSource& source)
{
    JobAudio a;
    // frameBytes is only there to receive its value and is dropped; skip is kept for kinds other
    // than AC-3.
    int skip = 0, frameBytes = 0;
    source.GetStreamInfo(&a.kind, &skip, &a.sampleRate, &a.bitRate, &a.bits, &a.channels, &frameBytes);
    // An AC-3 packet's sound follows its four header bytes; the first access unit pointer only says where
    // the first whole frame starts in the one packet it was read from (inside a frame in a cut file), and
    // the sound stage finds the first whole frame itself.
    a.dataOffset = a.kind == kAudioAc3 ? 4 : skip;
    return a;
}

// Returns false for an unknown kind before any of the three outputs is written, so the caller's
// values survive.
bool AudioPinType(const JobAudio& a, CMediaType* type, uint8_t* stream, uint32_t* substream)
{
    CMediaType mt;
    mt.majortype = MEDIATYPE_Audio;
    WAVEFORMATEX w;
    w.nChannels = WORD(a.channels);
    w.nSamplesPerSec = DWORD(a.sampleRate);
    switch (a.kind) {
    case kAudioAc3:
        mt.subtype = MEDIASUBTYPE_WAVE_DOLBY_AC3;
        mt.bFixedSizeSamples = TRUE;
        // With a sample size and block align of 1, a buffer of any length is a whole number of
        // samples.
        mt.lSampleSize = 1;
        w.wFormatTag = WAVE_FORMAT_DOLBY_AC3;
        // The bit rate is in thousands of bits: 448 gives 448 * 1000 / 8 = 56000 bytes per second.
        w.nAvgBytesPerSec = DWORD(int64_t(a.bitRate) * 1000 / 8);
        w.nBlockAlign = 1;
        SetWaveFormat(mt, w);
        *stream = 0xBD;
        *substream = 0x80;
        break;
    case kAudioMpeg: {
        mt.subtype = MEDIASUBTYPE_MPEG1Payload;
        // The block is laid out as a little-endian WAVEFORMATEX with room behind it, so a rate of
        // 48000 (0xBB80) is stored from byte 4 as 80 BB 00 00.
        uint8_t block[40] = {};
        block[0] = 0x50;
        block[2] = uint8_t(a.channels);
        for (int i = 0; i < 4; ++i) block[4 + i] = uint8_t(uint32_t(a.sampleRate) >> (8 * i));
        block[14] = uint8_t(a.bits);
        mt.formattype = FORMAT_WaveFormatEx;
        mt.SetFormat(block, sizeof block);
        *stream = 0xC0;
        *substream = 0;
        break;
    }
    case kAudioLpcm:
        mt.subtype = MEDIASUBTYPE_PCM;
        mt.bFixedSizeSamples = TRUE;
        w.wFormatTag = 1;
        w.wBitsPerSample = WORD(a.bits);
        // 16 bits and 2 channels give a block of 4 bytes, and at 48000 Hz a rate of 192000 bytes
        // per second.
        w.nBlockAlign = WORD(a.bits * a.channels / 8);
        w.nAvgBytesPerSec = DWORD(w.nBlockAlign) * w.nSamplesPerSec;
        mt.lSampleSize = w.nBlockAlign;
        SetWaveFormat(mt, w);
        *stream = 0xBD;
        *substream = 0xA0;
        break;
    default: return false;
    }
    *type = mt;
    return true;
}

namespace {

HRESULT Fail(CGraphJob& job, HRESULT hr, const QString& text)
{
    job.SetError(text);
    return hr;
}

} // namespace

// On success out holds an unconnected output pin for the next stage. A failure returns at once and
// leaves filters already added in the graph, so the caller has to give up the whole graph.
HRESULT BuildAudioBranch(CGraphJob& job, IGraphBuilder* graph, IPin* audioPin, int kind, bool decodeAc3,
                         REFCLSID ac3Decoder, const QString& ac3Name, bool pack, ComPtr<IPin>* out)
{
    ComPtr<IBaseFilter> filter;
    HRESULT hr = S_OK;
    if (kind == kAudioAc3 && decodeAc3) {
        hr = CoCreateInstance(ac3Decoder, filter);
        // A success code without a filter is turned into E_FAIL, otherwise the caller would take
        // the branch as built.
        if (FAILED(hr) || !filter)
            return Fail(job, FAILED(hr) ? hr : E_FAIL,
                        QStringLiteral("Could not load the third-party audio decoder::\r\n\r\nName:\t%1\r\nGUID:\t%2"
                                       "\r\n\r\nThe decoder's registration with Windows seems to be damaged. If this "
                                       "problem persists, please try uninstalling and then reinstalling the decoder. "
                                       "If that does not work then you may have to reinstall Windows to fix its "
                                       "registration mechanism.")
                            .arg(ac3Name, ac3Decoder.ToString()));
        hr = graph->AddFilter(filter.Get(), QStringLiteral("Audio Decoder"));
        if (FAILED(hr)) return Fail(job, hr, QStringLiteral("Could not add audio decoder"));
        hr = ConnectPinToFilterDirect(graph, audioPin, filter.Get(), nullptr);
        if (FAILED(hr)) return Fail(job, hr, QStringLiteral("Could not connect to audio decoder"));
        hr = FindUnconnectedPin(filter.Get(), PINDIR_OUTPUT, out);
        if (FAILED(hr)) return Fail(job, hr, QStringLiteral("Could not get audio decoder output"));
        return S_OK;
    }
    if (kind == kAudioMpeg) {
        hr = CoCreateInstance(CLSID_CMpegAudioCodec, filter);
        if (FAILED(hr) || !filter)
            return Fail(job, FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create MPEG Audio decoder"));
        hr = graph->AddFilter(filter.Get(), QString());
        if (FAILED(hr)) return Fail(job, hr, QStringLiteral("Could not add MPEG Audio decoder"));
        hr = ConnectPinToFilterDirect(graph, audioPin, filter.Get(), nullptr);
        if (FAILED(hr)) return Fail(job, hr, QStringLiteral("Could not connect to MPEG audio decoder"));
        hr = FindUnconnectedPin(filter.Get(), PINDIR_OUTPUT, out);
        if (FAILED(hr)) return Fail(job, hr, QStringLiteral("Could not get audio decoder output"));
        return S_OK;
    }
    // AC-3 passed through and LPCM (big-endian on disc) go through the sizer.
    auto* sizer = new (std::nothrow) CAudioSizerTrans();
    if (!sizer) return E_FAIL;
    filter = ComPtr<IBaseFilter>(sizer);
    // Only LPCM has its bytes swapped; for AC-3 the pack argument has no effect.
    if (kind == kAudioLpcm) {
        sizer->m_bSwap = 1;
        sizer->m_bPack = pack ? 1 : 0;
    }
    hr = graph->AddFilter(sizer, QStringLiteral("Audio Sizer"));
    if (FAILED(hr)) return Fail(job, hr, QStringLiteral("Could not add audio sizer"));
    hr = ConnectPinToFilterDirect(graph, audioPin, sizer, nullptr);
    if (FAILED(hr)) return Fail(job, hr, QStringLiteral("Could not connect audio to sizer"));
    hr = FindUnconnectedPin(sizer, PINDIR_OUTPUT, out);
    if (FAILED(hr)) return Fail(job, hr, QStringLiteral("Could not get audio sizer output"));
    return S_OK;
}

// Gives 1 both for a kind outside 2, 4 and 6 to 9, where dates stays untouched, and when
// ResolveDateSource fails; kind 3, for example, gives 1.
int32_t ResolveJobDateSource(int32_t kind, bool streamHasRecords, const QString& path, PSDateSource* dates)
{
    int k = kind;
    switch (kind) {
    case 2: case 4: case 6: case 7: case 8: case 9: break;
    default: return 1;
    }
    return ResolveDateSource(k, streamHasRecords, path, *dates) ? k : 1;
}

} // namespace ps
