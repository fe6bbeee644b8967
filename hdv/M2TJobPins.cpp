#include "hdv/M2TJobPins.h"

#include <new>

#include "platform/graph/FormatBlocks.h"

bool CreateM2TJobSource(bool is720, bool audioGate, const QString& path, M2TJobSource* out, int32_t* reason)
{
    HRESULT hr = S_OK;
    *reason = 0;
    if (is720) {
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
        if (audioGate) s->Pin()->SetAudioGate(true);
    }
    *reason = out->pin->Load(path);
    return true;
}

CMediaType M2TVideoPinType(bool is720, const std::vector<uint8_t>& sequenceHeader)
{
    CMediaType mt;
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
    mt.bFixedSizeSamples = TRUE;
    mt.bTemporalCompression = FALSE;
    mt.lSampleSize = 1;
    MPEG2VIDEOINFO v;
    v.hdr.dwPictAspectRatioX = 16;
    v.hdr.dwPictAspectRatioY = 9;
    v.hdr.bmiHeader.biSize = 40;
    v.hdr.bmiHeader.biWidth = is720 ? 1280 : 1440;
    v.hdr.bmiHeader.biHeight = is720 ? 720 : 1080;
    v.dwProfile = 4; // Main
    v.dwLevel = 6;   // High-1440
    v.sequenceHeader = sequenceHeader;
    SetMpeg2VideoFormat(mt, v);
    return mt;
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
    for (int i = 0; i < 4; ++i) block[4 + i] = uint8_t(rate >> (8 * i));
    mt.formattype = FORMAT_WaveFormatEx;
    mt.SetFormat(block, sizeof block);
    return mt;
}

CMediaType M2TAuxPinType()
{
    CMediaType mt;
    mt.majortype = MEDIATYPE_Stream;
    mt.subtype = MEDIASUBTYPE_MPEG2_TRANSPORT;
    mt.formattype = FORMAT_None;
    return mt;
}

HRESULT CreateM2TDemuxPin(IMpeg2Demultiplexer* demux, const CMediaType& type, const QString& name, uint16_t pid,
                          ComPtr<IPin>* pin, int* step)
{
    *step = 1;
    HRESULT hr = demux->CreateOutputPin(&type, name, pin);
    if (FAILED(hr) || !*pin) return FAILED(hr) ? hr : E_FAIL;
    *step = 2;
    auto map = pin->As<IMPEG2PIDMap>();
    if (!map) return E_NOINTERFACE;
    *step = 3;
    const ULONG p = pid;
    hr = map->MapPID(1, &p, MEDIA_ELEMENTARY_STREAM);
    if (FAILED(hr)) return hr;
    *step = 0;
    return S_OK;
}
