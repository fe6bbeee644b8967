/*
 * Builds the graph in one pass, in the order data flows: reader, demultiplexer, overlay filter,
 * output chain and, when asked for, an audio branch that meets the pictures at the AVI mux. The
 * reader is loaded first because frame size, rate, pixel shape and audio format all come from its
 * stream. The overlay filter gets its settings before it is connected. A step that fails ends
 * Build at once and returns its error.
 */
#include "ps/PSAlphaGraph.h"

#include <new>

#include "foundation/BurnInOutput.h"
#include "foundation/CFormat.h"
#include "foundation/FileAccess.h"
#include "foundation/JobDemuxPins.h"
#include "foundation/MetaStreamType.h"
#include "foundation/OverlayJobOutput.h"
#include "foundation/PinHelpers.h"
#include "platform/mpeg2/Mpeg2Demultiplexer.h"
#include "ps/PSJobPins.h"
#include "ps/PSSource.h"

using namespace ps;

CPSAlphaGraph::CPSAlphaGraph() { UseStreamJobTexts(311); }

CPSAlphaGraph::~CPSAlphaGraph()
{
    // Teardown runs while both filters are still referenced here; the references go only
    // afterwards, so neither filter can vanish under it.
    Teardown();
    m_alpha = nullptr;
    m_source = nullptr;
}

HRESULT CPSAlphaGraph::Build(REFCLSID ac3Decoder, const QString& ac3Name, const QString& input, const QString& output,
                             const QString& compressorName, bool includeAudio, bool decodeAc3, bool crop)
{
    HRESULT hr = BeginFileJob(input, output);
    if (FAILED(hr)) return hr;

    HRESULT created = S_OK;
    auto* source = new (std::nothrow) CPSSource(&created);
    if (!source) return Fail(E_FAIL, QStringLiteral("Could not create the PS reader"));
    // A constructor cannot return an error, so it reports through `created`. The member takes the
    // object before that is checked, so a failed one is still released with the member.
    m_source = ComPtr<CPSSource>(source);
    if (FAILED(created) || !source->Pin()) return Fail(E_FAIL, QStringLiteral("Could not create the PS reader"));
    const int32_t reason = source->Pin()->Load(input);
    if (reason != 0) return Fail(E_FAIL, QString::asprintf("Could not load PS file (reason %d)", reason));
    const CPSPushStream& stream = source->Pin()->Stream();
    // Whole read blocks only: 10000 bytes in blocks of 4096 give 2. A block size of 0 gives a
    // length of 0 instead of a division by zero.
    m_duration = stream.BlockSize() > 0 ? stream.FileSize() / stream.BlockSize() : 0;
    const int64_t rateNum = stream.RateNum() > 0 ? stream.RateNum() : 30000;
    const int64_t rateDen = stream.RateDen() > 0 ? stream.RateDen() : 1001;
    const PixelAspect par = ReducePixelAspect(uint64_t(std::max(stream.ParNum(), 1)), uint64_t(std::max(stream.ParDen(), 1)));

    JobAudio audio;
    if (includeAudio) {
        audio = ReadJobAudio(*source);
        // Only LPCM is held to 16 bits; for other kinds the bit count is not looked at. Checked
        // before the first filter joins the graph.
        if (audio.kind == kAudioLpcm && audio.bits != 16)
            return Fail(E_FAIL, QString::asprintf("Audio is %d bit PCM. Only 16 bit PCM is currently supported.",
                                                  audio.bits));
    }
    m_graph->AddFilter(source, QStringLiteral("PS reader"));
    ComPtr<IBaseFilter> demux;
    ComPtr<IMpeg2Demultiplexer> demuxer;
    if (FAILED(hr = AddMpeg2Demultiplexer(&demux, &demuxer))) return hr;

    const int width = stream.Width(), height = stream.Height();
    if (width < 1) return Fail(E_FAIL, QStringLiteral("Failed to get video resolution from seq header"));
    // MPEG-2 codes frames in macroblocks of 16 lines, so 1080 lines are stored as 1088; the
    // display shape uses the 1080. With 1440 x 1088 and pixels of 4:3 that is 5760:3240, or 16:9.
    const int H = height == 1088 ? 1080 : height;
    const PixelAspect dar = ReducePixelAspect(uint64_t(width) * par.x, uint64_t(std::max(H, 1)) * par.y);
    m_aspectX = int32_t(dar.x);
    m_aspectY = int32_t(dar.y);
    const int outWidth = m_avi.on ? m_avi.width : width, outHeight = m_avi.on ? m_avi.height : height;

    hr = ConnectFiltersDirect(m_graph.Get(), source, demux.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect from source"));
    CJobDemuxPins pins(demuxer.Get(), [this](HRESULT r, const QString& text) { return Fail(r, text); });
    ComPtr<IPin> auxPin;
    // 0xBD is MPEG's private stream 1; the sub-stream number and payload offset after it pick out
    // the camera data, as they do for audio below.
    hr = pins.AddStreamId(MetaStreamType(), QStringLiteral("Vaux"), 0xBD, 0xFE, 4, QStringLiteral("aux"), &auxPin);
    if (FAILED(hr)) return hr;

    auto* alpha = new (std::nothrow) CPSAlphaTrans();
    if (!alpha) return Fail(E_FAIL, QStringLiteral("Could not create the PS layer"));
    m_alpha = ComPtr<CPSAlphaTrans>(alpha);
    // The order of these setters matters. SetFrameRate turns a scene length in seconds into
    // frames, so the scene settings come before it; SetOutputAspect fits the pixel aspect to the
    // layout size, so both SetOutputSize and SetPixelAspect come before it.
    alpha->SetSceneDisplay(m_sceneOn, m_sceneCount, m_countInFrames);
    alpha->SetOutputSize(outWidth, outHeight);
    ApplyItemTexts(alpha, input);
    alpha->SetFrameRate(rateDen, rateNum);
    alpha->SetPixelAspect(par.x, par.y);
    alpha->SetOutputAspect(H, width);
    ApplyItemFormats(alpha);
    alpha->SetTextOptions(m_dateFormat, m_dropNotation, m_decimalGps, m_imperial);
    m_dateSource = ResolveJobDateSource(m_dateSource, stream.CameraRecords(), input, &m_dates);
    alpha->SetDateSource(m_dateSource, m_dates.fileTime);
    if (m_dateSource == MetaSourceTHM) alpha->SetThmValues(m_dates.thm);
    ApplyTimeShift(alpha);
    // Measures the items as set above, so a setting made after this could move them out of the
    // box.
    if (crop) alpha->CropToItems();
    // The glyphs the first sample needs, rendered here rather than on the streaming thread.
    alpha->PrepareGlyphs();
    hr = AddFilterOnPin(alpha, QStringLiteral("PS Alpha"), auxPin.Get(), QStringLiteral("Could not add PS alpha"),
                        QStringLiteral("Could not connect to alpha"));
    if (FAILED(hr)) return hr;

    CBurnInOutputStage stage(*this, m_graph.Get(), OverlayOutputSettings(output, compressorName, includeAudio),
                             OverlayOutputTexts());
    if (FAILED(hr = stage.BuildOutputChain(alpha))) return hr;
    if (includeAudio) {
        CMediaType type;
        uint8_t id = 0;
        uint32_t sub = 0;
        if (!AudioPinType(audio, &type, &id, &sub)) return Fail(E_FAIL, QStringLiteral("Unknown audio format"));
        ComPtr<IPin> audioPin, branch;
        hr = pins.AddStreamId(type, QStringLiteral("Audio"), id, sub, audio.dataOffset, QStringLiteral("audio"),
                              &audioPin);
        if (FAILED(hr)) return hr;
        // Serves only the wording of the error below; BuildAudioBranch gets the kind and the
        // choice separately.
        const bool decoded = audio.kind == kAudioAc3 && decodeAc3;
        hr = BuildAudioBranch(*this, m_graph.Get(), audioPin.Get(), audio.kind, decodeAc3, ac3Decoder, ac3Name, false,
                              &branch);
        if (FAILED(hr)) return hr;
        ComPtr<IPin> placed;
        if (FAILED(hr = stage.PlaceSound(alpha, branch.Get(), &placed))) return hr;
        hr = ConnectPinToFilterDirect(m_graph.Get(), placed.Get(), stage.Mux(), nullptr);
        if (FAILED(hr))
            return Fail(hr, decoded                     ? QStringLiteral("Could not connect audio decoder to AVI mux")
                            : audio.kind == kAudioMpeg ? QStringLiteral("Could not connect MPEG audio to AVI mux")
                                                        : QStringLiteral("Could not connect audio sizer to AVI mux"));
    }
    return FinishAviBuild(stage, includeAudio);
}
