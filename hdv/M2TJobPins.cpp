/*
 * Builds the pieces an HDV job needs around the demultiplexer: the push source with its file
 * loaded, the media types of the video and audio pins, and the sound branch down to the
 * multiplexer. The source comes back in an M2TJobSource, whose references keep it alive beside a
 * raw pin pointer. The sound branch is connected strictly from the audio pin downwards, since each
 * step needs the output pin of the one before.
 */
#include "hdv/M2TJobPins.h"

#include <new>

#include "foundation/JobDemuxPins.h"
#include "foundation/PinHelpers.h"
#include "platform/codecs/CodecIds.h"
#include "platform/graph/FormatBlocks.h"

bool CreateM2TJobSource(bool is720, bool audioGate, const QString& path, M2TJobSource* out, int32_t* reason)
{
    HRESULT hr = S_OK;
    *reason = 0;
    if (is720) {
        // The constructor reports through hr, so a non-null object can still be a failed one.
        // Deleting it by hand is right only here, before a ComPtr holds it.
        auto* s = new (std::nothrow) CM2TSource720(&hr);
        if (!s || FAILED(hr)) {
            delete s;
            return false;
        }
        out->source720 = ComPtr<CM2TSource720>(s);
        out->filter = ComPtr<IBaseFilter>(s);
        out->pin = s->Pin();
    } else {
        auto* s = new (std::nothrow) CM2TSource(&hr);
        if (!s || FAILED(hr)) {
            delete s;
            return false;
        }
        out->source1080 = ComPtr<CM2TSource>(s);
        out->filter = ComPtr<IBaseFilter>(s);
        out->pin = s->Pin();
        // Set before Load, so the gate is already in force when the file is opened.
        if (audioGate) s->Pin()->SetAudioGate(true);
    }
    *reason = out->pin->Load(path);
    // True only says that the source exists. A file that failed to load shows in *reason, so
    // callers must check both.
    return true;
}

// The 1080 variant stores 1440 columns for a 16:9 picture, so its pixels are 4:3 (1440 * 4 / 3 =
// 1920); 1280x720 has square pixels.
CMediaType M2TVideoPinType(bool is720, const std::vector<uint8_t>& sequenceHeader)
{
    // Main profile, High-1440 level, 16:9.
    return CJobDemuxPins::Mpeg2VideoType(is720 ? 1280 : 1440, is720 ? 720 : 1080, 16, 9, 4, 6, sequenceHeader);
}

CMediaType M2TAudioPinType()
{
    CMediaType mt;
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = MEDIASUBTYPE_MPEG1Payload;
    mt.bFixedSizeSamples = FALSE;
    mt.bTemporalCompression = FALSE;
    mt.lSampleSize = 0;
    uint8_t block[40] = {};
    block[0] = 0x50; // MPEG
    block[2] = 2;    // channels
    const uint32_t rate = 48000;
    // Written byte by byte, lowest first, as the format block wants it: 48000 is 0xBB80 and gives
    // 80 BB 00 00.
    for (int i = 0; i < 4; ++i) block[4 + i] = uint8_t(rate >> (8 * i));
    mt.formattype = FORMAT_WaveFormatEx;
    mt.SetFormat(block, sizeof block);
    return mt;
}

HRESULT ConnectM2TSound(IGraphBuilder* graph, CBurnInOutputStage& stage, IPin* audioPin, IBaseFilter* pictures,
                        const std::function<HRESULT(HRESULT, const QString&)>& fail, const QString& toMux)
{
    ComPtr<IBaseFilter> decoder;
    HRESULT hr = CoCreateInstance(CLSID_CMpegAudioCodec, decoder);
    if (FAILED(hr) || !decoder) return fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create Audio decoder"));
    hr = graph->AddFilter(decoder.Get(), QString());
    if (FAILED(hr)) return fail(hr, QStringLiteral("Could not add Audio decoder"));
    hr = ConnectPinToFilterDirect(graph, audioPin, decoder.Get(), nullptr);
    if (FAILED(hr)) return fail(hr, QStringLiteral("Could not connect to audio decoder"));
    ComPtr<IPin> decoded, placed;
    hr = FindUnconnectedPin(decoder.Get(), PINDIR_OUTPUT, &decoded);
    if (FAILED(hr)) return fail(hr, QStringLiteral("Could not get audio decoder output"));
    // A failure here is returned as it is, without passing through `fail`.
    if (FAILED(hr = stage.PlaceSound(pictures, decoded.Get(), &placed))) return hr;
    hr = ConnectPinToFilterDirect(graph, placed.Get(), stage.Mux(), nullptr);
    if (FAILED(hr)) return fail(hr, toMux);
    return S_OK;
}
