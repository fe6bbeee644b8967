/*
 * Builds the filter graph that pulls the audio out of a program stream and writes it to a file.
 * Build loads the source, asks it for the audio kind and its numbers, describes that kind to a
 * demultiplexer pin, maps the stream onto the pin and then connects one of three chains behind it.
 * For AC-3 the trim filter sits between the pin and the dump, so that the file can begin at a
 * frame. GetAudioBytesWritten later asks whichever writer Build left in place.
 */
#include "ps/PSAudioGraph.h"

#include <cstring>
#include <new>

#include "foundation/PinHelpers.h"
#include "platform/codecs/CodecIds.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/mpeg2/Mpeg2Demultiplexer.h"
#include "ps/PSDemuxCore.h"

namespace {

constexpr CLSID CLSID_PSAc3Trim = MakeGuid(0x5B0E3C41, 0x8A2D, 0x4F6E, 0x9C, 0x17, 0x3E, 0x61, 0xD4, 0x2A, 0x90, 0x5B);
// Every AC-3 packet of private stream 1 has four bytes before its audio: sub-stream, frame count and the
// first access unit pointer.
constexpr int kAc3HeaderBytes = 4;

} // namespace

// A negative lead, as from a skip below 4, becomes 0, so Transform does not index before the
// buffer.
CPSAc3TrimTrans::CPSAc3TrimTrans(int lead, HRESULT* phr)
    : CTransInPlaceFilter("AC3 Trim", nullptr, CLSID_PSAc3Trim, phr, true), m_lead(lead < 0 ? 0 : lead)
{
}

HRESULT CPSAc3TrimTrans::CheckInputType(const CMediaType* mt)
{
    if (!mt) return E_POINTER;
    return mt->majortype == MEDIATYPE_Audio ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CPSAc3TrimTrans::Transform(IMediaSample* sample)
{
    if (!sample) return E_POINTER;
    if (m_done) return S_OK;
    BYTE* data = nullptr;
    const long length = sample->GetActualDataLength();
    if (FAILED(sample->GetPointer(&data)) || !data || length <= 0) return S_OK;
    // Set only once a sample with data has arrived, so an empty one does not use up the single
    // trim.
    m_done = true;
    // The pointer's frame start, else the first sync word: what comes before it is no whole frame.
    auto sync = [&](long at) { return at + 1 < length && data[at] == 0x0B && data[at + 1] == 0x77; };
    // The expected position is tried before the scan because the pair 0B 77 can also turn up by
    // chance in the tail: with a lead of 100 and such a pair at 40, 100 bytes go. A lead outside
    // the sample fails the bounds test and the scan starts at 0; if it finds no pair, drop reaches
    // length and the sample is left empty.
    long drop = sync(m_lead) ? m_lead : 0;
    if (!sync(drop)) {
        while (drop < length && !sync(drop)) ++drop;
    }
    if (drop > 0) {
        // The two ranges overlap whenever more bytes are kept than dropped, hence memmove.
        std::memmove(data, data + drop, size_t(length - drop));
        sample->SetActualDataLength(length - drop);
    }
    return S_OK;
}

HRESULT CPSAc3TrimTrans::Receive(IMediaSample* sample)
{
    const HRESULT hr = CTransInPlaceFilter::Receive(sample);
    // The event goes out once, however many samples fail afterwards, while the caller still gets
    // the result of each.
    if (FAILED(hr) && !m_failed) {
        m_failed = true;
        NotifyEvent(EC_ERRORABORT, hr, 0);
    }
    return hr;
}

CPSAudioGraph::CPSAudioGraph() : CAudioGraphJob(Progress::Blocks) {}

int32_t CPSAudioGraph::GetAudioBytesWritten() const
{
    if (m_wavDest) return int32_t(m_wavDest->m_cbWavData);
    // Build creates this writer for AC-3 alone, so it is asked only when there is no WAV writer.
    if (m_dump) return int32_t(m_dump->BytesOfLastWrite());
    return 0;
}

HRESULT CPSAudioGraph::Build(const QString& source, const QString& output)
{
    ComPtr<CPSSource> hold;
    HRESULT hr = BeginAudioJob(source, output, &hold, QStringLiteral("Could not create the PS reader"));
    if (FAILED(hr)) return hr;
    CPSSource* src = hold.Get();
    const int32_t reason = src->Pin()->Load(source);
    if (reason != 0) return Fail(E_FAIL, QString::asprintf("Could not load PS file (reason %d)", reason));
    // The audio needs no picture found in the video: the source's scan of every video byte is skipped.
    src->Pin()->SetPictureTracking(false);
    // SourceReadPosition goes through this pointer without a null test, so no position may be
    // asked for before a successful load.
    m_pin = src->Pin();
    SetBlockSource(src, m_pin->BlockSize(), m_pin->FileSize());
    int kind = 0, skip = 0, rate = 0, bitRate = 0, bits = 0, channels = 0, frameBytes = 0;
    src->GetStreamInfo(&kind, &skip, &rate, &bitRate, &bits, &channels, &frameBytes);
    m_kind = kind;
    if (kind == ps::kAudioLpcm && bits != 16)
        return Fail(E_FAIL, QString::asprintf("Audio is %d bit PCM. Only 16 bit PCM is currently supported.", bits));
    ComPtr<IMpeg2Demultiplexer> demuxer;
    hr = AddReaderAndDemultiplexer(src, QStringLiteral("PS reader"), false, &demuxer);
    if (FAILED(hr)) return hr;

    CMediaType mt;
    ULONG streamId = 0, subStream = SUBSTREAM_FILTER_VAL_NONE;
    int dataOffset = skip;
    if (kind == ps::kAudioAc3) {
        mt.majortype = MEDIATYPE_Audio;
        mt.formattype = FORMAT_WaveFormatEx;
        mt.subtype = MEDIASUBTYPE_WAVE_DOLBY_AC3;
        mt.bFixedSizeSamples = TRUE;
        mt.lSampleSize = 1;
        WAVEFORMATEX w;
        w.wFormatTag = 0x2000;
        w.nChannels = WORD(channels);
        w.nSamplesPerSec = DWORD(rate);
        // The source gives the bit rate in kbit/s: 384 becomes 384 * 1000 / 8 = 48000 bytes a
        // second.
        w.nAvgBytesPerSec = DWORD(bitRate * 1000 / 8);
        w.nBlockAlign = 1;
        uint8_t block[kWaveFormatExSize];
        WriteWaveFormatEx(w, block);
        mt.SetFormat(block, sizeof block);
        // AC-3 and LPCM both travel in private stream 1 (0xBD), so the sub-stream number is what
        // tells them apart.
        streamId = 0xBD;
        subStream = 0x80;
        // Every packet's audio starts after its four header bytes; the pointer matters for the first only.
        dataOffset = kAc3HeaderBytes;
    } else if (kind == ps::kAudioLpcm) {
        SetLpcmType(&mt, channels, rate, bits);
        streamId = 0xBD;
        subStream = 0xA0;
    } else if (kind == ps::kAudioMpeg) {
        mt.majortype = MEDIATYPE_Audio;
        mt.formattype = FORMAT_WaveFormatEx;
        mt.subtype = MEDIASUBTYPE_MPEG1AudioPayload;
        mt.bFixedSizeSamples = FALSE;
        mt.lSampleSize = 0;
        MPEG1WAVEFORMAT w;
        w.wfx.wFormatTag = 0x50;
        w.wfx.nChannels = WORD(channels);
        w.wfx.nSamplesPerSec = DWORD(rate);
        uint8_t block[kMpeg1WaveFormatSize];
        WriteMpeg1WaveFormat(w, block);
        mt.SetFormat(block, sizeof block);
        streamId = 0xC0; // the whole payload: MPEG audio has no sub-stream byte
    } else {
        return Fail(E_FAIL, QStringLiteral("Unknown audio format"));
    }
    ComPtr<IPin> audioPin;
    hr = demuxer->CreateOutputPin(&mt, QStringLiteral("Audio"), &audioPin);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not create audio pin"));
    auto map = audioPin.As<IMPEG2StreamIdMap>();
    if (!map) return Fail(E_NOINTERFACE, QStringLiteral("Could not query audio pin"));
    // The media type alone selects no packets; this mapping does, by stream number and sub-stream,
    // and it sets how many bytes to skip at the start of each payload.
    hr = map->MapStreamId(streamId, MPEG2_PROGRAM_ELEMENTARY_STREAM, subStream, dataOffset);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not assign audio pin"));

    if (kind == ps::kAudioAc3) {
        HRESULT created = S_OK;
        // The skip value includes the packet's four header bytes, which the mapping already
        // removes: a skip of 104 leaves a lead of 100.
        auto* trim = new (std::nothrow) CPSAc3TrimTrans(skip - 3 - 1, &created);
        if (!trim) return E_FAIL;
        ComPtr<IBaseFilter> trimRef(trim);
        hr = AddFilterOnPin(trim, QStringLiteral("AC3 Trim"), audioPin.Get(),
                            QStringLiteral("Could not add AC3 writer"),
                            QStringLiteral("Could not connect audio to AC3 writer"));
        if (FAILED(hr)) return hr;
        auto* dump = new (std::nothrow) CDump(&created);
        if (!dump) return E_FAIL;
        // Kept as a member because GetAudioBytesWritten asks this writer after Build has returned.
        m_dump = ComPtr<CDump>(dump);
        hr = dump->SetFileName(output, nullptr);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not configure the AC3 writer"));
        hr = m_graph->AddFilter(dump, QStringLiteral("AC3 Writer"));
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add AC3 writer"));
        hr = ConnectFiltersDirect(m_graph.Get(), trim, dump);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect audio to AC3 writer"));
    } else if (kind == ps::kAudioLpcm) {
        hr = AddLpcmWavChain(audioPin.Get(), output);
        if (FAILED(hr)) return hr;
    } else {
        CWavDestFilter* wav = nullptr;
        hr = AddWavDest(1, &wav);
        if (FAILED(hr)) return hr;
        ComPtr<IBaseFilter> decoder;
        hr = AddStockFilter(CLSID_CMpegAudioCodec, QString(), &decoder, QStringLiteral("Could not create MPEG Audio decoder"),
                            QStringLiteral("Could not add MPEG Audio decoder"));
        if (FAILED(hr)) return hr;
        // Direct connections keep the graph from inserting filters of its own, so a format the
        // decoder refuses ends the build here.
        hr = ConnectPinToFilterDirect(m_graph.Get(), audioPin.Get(), decoder.Get(), nullptr);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to MPEG audio decoder"));
        hr = ConnectFiltersDirect(m_graph.Get(), decoder.Get(), wav);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect MPEG audio to WAV"));
        hr = AddWavFileWriter(output, QStringLiteral("Could not connect WAV to file writer"));
        if (FAILED(hr)) return hr;
    }
    return FinishBuild();
}
