/*
 * Builds a filter graph that writes an AVI of transparent frames showing an AVCHD recording's
 * metadata, optionally with its sound. Build loads the file into the reader, takes frame rate,
 * pixel shape and picture size from it, and splits the stream with a demultiplexer. The Vaux
 * packets drive the overlay, whose frames go to the AVI mux directly or through a compressor; the
 * sound goes through a decoder or a sizer and then the sound placement to the same mux. The order
 * matters: the reader must be loaded before its values are asked for, and the overlay must exist
 * before the sound is placed against it. A failing step ends the build with an error code, in most
 * cases along with a text for the user.
 */
#include "avchd/AVCAlphaGraph.h"

#include <new>

#include "avchd/AVCJobPins.h"
#include "avchd/AVCSource.h"
#include "foundation/AudioTransforms.h"
#include "foundation/BurnInOutput.h"
#include "foundation/CodecUtils.h"
#include "foundation/FileAccess.h"
#include "foundation/H264ParamSets.h"
#include "foundation/JobDemuxPins.h"
#include "foundation/PinHelpers.h"
#include "foundation/SoundPlacement.h"
#include "foundation/Timecode.h"
#include "platform/avi/AviMuxFilter.h"
#include "platform/graph/FilterCatalogue.h"

CAVCAlphaGraph::CAVCAlphaGraph()
{
    m_errorTextLimit = 311;
}

CAVCAlphaGraph::~CAVCAlphaGraph()
{
    // The graph goes first: its streaming threads use the overlay.
    Teardown();
    // m_reader is a plain pointer to the filter that m_readerFilter keeps alive, so it is cleared
    // before that reference goes.
    m_overlay = nullptr;
    m_reader = nullptr;
    m_readerFilter = nullptr;
}

HRESULT CAVCAlphaGraph::Build(const QString& input, const QString& output, const QString& compressorName,
                              bool includeAudio, bool decodeAudio, bool crop, const CodecChoice& audioDecoder)
{
    HRESULT hr = BeginFileJob(input, output);
    if (FAILED(hr)) return hr;

    // The constructor reports its own failure through hr, which is why both the pointer and hr are
    // tested.
    auto* reader = new (std::nothrow) CAVCSource(&hr);
    if (!reader) return Fail(E_FAIL, QStringLiteral("Could not create the AVC reader"));
    // The member takes hold of the reader before the next check, so an early return does not leave
    // it without an owner.
    m_readerFilter = ComPtr<IBaseFilter>(static_cast<IBaseFilter*>(reader));
    if (FAILED(hr) || !reader->Pin()) return Fail(E_FAIL, QStringLiteral("Could not create the AVC reader"));
    m_reader = reader;
    CAVCSourcePin* pin = reader->Pin();
    // Load returns 0 for success; any other value is a reason that the pin itself turns into the
    // message.
    const int32_t reason = pin->Load(input);
    if (reason != 0) return Fail(E_FAIL, pin->LoadFailureText(reason));
    // The Vaux packets carry every picture's record here, whatever the date's source.
    m_date.Resolve(input, pin->MdpmPresent());

    const int64_t block = pin->BlockSize();
    // Despite its type this counts whole blocks of the file and not 100 ns units. A block size of
    // 0 gives 0 instead of a division by zero.
    m_duration = block > 0 ? REFERENCE_TIME(uint64_t(pin->DataSize()) / uint64_t(block)) : 0;
    // Each half falls back on its own, together giving 30000/1001. Both end up above 0, which the
    // division for the interleave at the end relies on.
    const int64_t numerator = pin->FrameRateNumerator() > 0 ? pin->FrameRateNumerator() : 30000;
    const int64_t denominator = pin->FrameRateDenominator() > 0 ? pin->FrameRateDenominator() : 1001;
    int32_t sx = std::max(pin->SarX(), 1), sy = std::max(pin->SarY(), 1);
    const int32_t g = Gcd(sx, sy);
    if (g > 1) sx /= g, sy /= g;
    // These starting values are what remains when no audio is wanted; they are used only inside
    // the audio branch below.
    int kind = kAVCAudioAc3, rate = 48000, bitRate = 0, bits = 0, channels = 2, frameSize = 0;
    if (includeAudio) reader->GetAudioFormat(kind, rate, bitRate, bits, channels, frameSize);

    m_graph->AddFilter(m_readerFilter.Get(), QStringLiteral("AVC reader"));
    ComPtr<IBaseFilter> demuxFilter;
    ComPtr<IMpeg2Demultiplexer> demux;
    if (FAILED(hr = AddMpeg2Demultiplexer(&demuxFilter, &demux))) return hr;

    // The picture: the SPS's size (1088 counted as 1080), else 1920 x 1080.
    uint8_t header[kAVCMaxSequenceHeader] = {};
    const size_t headerLength = reader->GetSequenceHeader(header);
    int profile = 0, level = 0, w = 0, h = 0;
    if (headerLength == 0 || !ParseSpsPictureSize({header, headerLength}, profile, level, w, h)) w = 1920, h = 1080;
    // H.264 codes heights in whole 16-line macroblocks, so 1080 lines are stored as 1088 (68 x 16)
    // and the extra 8 are not picture.
    if (h == 1088) h = 1080;
    {
        // The display shape is the picture size times the pixel shape, reduced: 1440 x 1080 with
        // 4:3 pixels gives 5760:3240, divided by 360 that is 16:9.
        uint32_t x = uint32_t(w) * uint32_t(sx), y = uint32_t(h) * uint32_t(sy);
        const uint32_t d = GcdUnsigned(x, y);
        if (d > 1) x /= d, y /= d;
        m_aspectX = x;
        m_aspectY = y;
    }
    // Only the output frames follow the resize setting. The overlay is also told the unscaled w
    // and h through SetSourceSize, so the two must not be swapped.
    const int outW = m_aviResize ? m_aviWidth : w, outH = m_aviResize ? m_aviHeight : h;

    hr = ConnectFiltersDirect(m_graph.Get(), m_readerFilter.Get(), demuxFilter.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect from source"));
    // Failures inside the helper are passed to Fail with their text, so the calls to AddPid below
    // return hr as it is without adding a message.
    CJobDemuxPins pins(demux.Get(), [this](HRESULT r, const QString& text) { return Fail(r, text); });
    ComPtr<IPin> vauxPin;
    // No pin is made for the picture stream: the overlay runs on the metadata packets alone, and
    // the video is never decoded here.
    hr = pins.AddPid(CJobDemuxPins::TransportStreamType(), QStringLiteral("Vaux"), 0x0811, QStringLiteral("aux"),
                     &vauxPin);
    if (FAILED(hr)) return hr;

    auto* overlay = new (std::nothrow) CAVCAlphaTrans();
    if (!overlay) return Fail(E_FAIL, QStringLiteral("Could not create the AVC layer"));
    m_overlay = ComPtr<CAVCAlphaTrans>(overlay);
    // The overlay gets its settings before it is added and connected below, so frame size, rate
    // and text are in place by the time a filter downstream negotiates with it.
    overlay->SetSceneDisplay(m_sceneStartOnly, m_sceneDuration, m_sceneInFrames);
    overlay->SetFrameGeometry(outW, outH);
    overlay->SetTextLevels(m_textLevel, m_outlineLevel, m_transparency, m_background);
    ApplyTextSettings(overlay, input);
    overlay->SetFrameRate(numerator, denominator);
    overlay->m_pixelX = uint32_t(sx);
    overlay->m_pixelY = uint32_t(sy);
    overlay->SetSourceSize(w, h);
    if (crop) overlay->CropToItems();
    // m_date was resolved after the file was loaded, because the choice depends on whether the
    // stream holds metadata records.
    overlay->SetMetaSource(m_date.kind, m_date.recordingDate);
    overlay->SetTimeShift(m_date.timeShiftOn, m_date.shift[0], m_date.shift[1], m_date.shift[2], m_date.shift[3],
                          m_date.shift[4], m_date.shift[5]);
    // The glyphs the first sample needs, rendered here rather than on the streaming thread.
    overlay->PrepareGlyphs();
    hr = AddFilterOnPin(overlay, QStringLiteral("AVC Alpha"), vauxPin.Get(), QStringLiteral("Could not add AVC alpha"),
                        QStringLiteral("Could not connect to alpha"));
    if (FAILED(hr)) return hr;

    ComPtr<IBaseFilter> mux;
    hr = AddStockFilter(CLSID_AviDest, QStringLiteral("AVI Mux"), &mux, QStringLiteral("Could not create AVI Mux"),
                        QStringLiteral("Could not add AVI Mux"));
    if (FAILED(hr)) return hr;
    // An empty name means the same as "Uncompressed": the overlay is then connected straight to
    // the mux.
    if (!compressorName.isEmpty() && compressorName != QLatin1String("Uncompressed")) {
        ComPtr<IBaseFilter> compressor;
        if (!FindVideoCompressorByName(compressorName, &compressor) || !compressor)
            return Fail(E_FAIL, QStringLiteral("Could not create AVI Compressor"));
        hr = m_graph->AddFilter(compressor.Get(), QStringLiteral("Compressor"));
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add AVI Compressor"));
        hr = ConnectFiltersDirect(m_graph.Get(), overlay, compressor.Get());
        // A refused connection is told apart from other failures, since it means the compressor
        // does not take the overlay's format with alpha. The user then gets advice to pick another
        // one, while other errors keep their own code.
        if (IsConnectionCode(hr))
            return Fail(E_FAIL, QStringLiteral("Your selected AVI Compressor does not support the alpha channel that "
                                               "is necessary for creating transparent metadata frames:\r\n\r\nName:\t%1"
                                               "\r\n\r\nPlease select another \"AVI Compressor\" in the "
                                               "Tools>Options>Burn-in>Output menu.")
                                    .arg(compressorName));
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect meta layer to Compressor"));
        hr = ConnectFiltersDirect(m_graph.Get(), compressor.Get(), mux.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect compressor to AVI mux"));
    } else {
        hr = ConnectFiltersDirect(m_graph.Get(), overlay, mux.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect uncompressed video to AVI Mux"));
    }

    // The sound is connected after the picture, so the video takes the mux's first input and
    // becomes the first stream of the AVI.
    if (includeAudio) {
        // Only these two kinds have a path below; anything else stops the build before a pin is
        // made for it.
        if (kind != kAVCAudioAc3 && kind != kAVCAudioLpcm) return Fail(E_FAIL, QStringLiteral("Unknown audio format"));
        ComPtr<IPin> audioPin;
        hr = pins.AddPid(AudioPinType(kind, rate, bitRate, bits, channels, frameSize), QStringLiteral("Audio"),
                         m_reader->Pin()->AudioPid(), QStringLiteral("audio"), &audioPin);
        if (FAILED(hr)) return hr;
        // Decoding applies to AC-3 alone. LPCM takes the sizer path even when decodeAudio is set,
        // and so does AC-3 that is to stay compressed.
        if (kind == kAVCAudioAc3 && decodeAudio) {
            ComPtr<IBaseFilter> decoder;
            hr = CoCreateInstance(audioDecoder.clsid, decoder);
            if (FAILED(hr) || !decoder)
                return Fail(FAILED(hr) ? hr : E_FAIL,
                            QStringLiteral("Could not load the third-party audio decoder::\r\n\r\nName:\t%1\r\nGUID:\t%2"
                                           "\r\n\r\nThe decoder's registration with Windows seems to be damaged. If "
                                           "this problem persists, please try uninstalling and then reinstalling the "
                                           "decoder. If that does not work then you may have to reinstall Windows to "
                                           "fix its registration mechanism.")
                                .arg(audioDecoder.name, audioDecoder.clsid.ToString()));
            hr = AddFilterOnPin(decoder.Get(), QStringLiteral("Audio Decoder"), audioPin.Get(),
                                QStringLiteral("Could not add audio decoder"),
                                QStringLiteral("Could not connect to audio decoder"));
            if (FAILED(hr)) return hr;
            ComPtr<IPin> decoded, placed;
            hr = FindUnconnectedPin(decoder.Get(), PINDIR_OUTPUT, &decoded);
            if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not find audio decoder output pin"));
            // The placement goes between decoder and mux and hands back its own output in
            // `placed`; the mux must be connected to that pin and not to `decoded`.
            hr = AddSoundPlacement(m_graph.Get(), overlay, decoded.Get(), &placed);
            if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add the sound placement"));
            hr = ConnectPinToFilterDirect(m_graph.Get(), placed.Get(), mux.Get(), nullptr);
            if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect audio decoder to AVI mux"));
        } else {
            auto* sizer = new (std::nothrow) CAudioSizerTrans();
            if (!sizer) return Fail(E_FAIL, QStringLiteral("Could not create audio sizer"));
            // Keeps the sizer alive until this block ends, so it is released properly if adding it
            // to the graph fails.
            ComPtr<IBaseFilter> hold(sizer);
            // LPCM in these streams is big-endian while AVI holds little-endian samples; AC-3 must
            // keep its byte order, so the flag stays untouched for it.
            if (kind == kAVCAudioLpcm) sizer->m_bSwap = 1;
            hr = AddFilterOnPin(sizer, QStringLiteral("Audio Sizer"), audioPin.Get(),
                                QStringLiteral("Could not add audio sizer"),
                                QStringLiteral("Could not connect audio to sizer"));
            if (FAILED(hr)) return hr;
            ComPtr<IPin> sized, placed;
            hr = FindUnconnectedPin(sizer, PINDIR_OUTPUT, &sized);
            // Runs only if the output pin was found; both failures share the message below.
            if (SUCCEEDED(hr)) hr = AddSoundPlacement(m_graph.Get(), overlay, sized.Get(), &placed);
            if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add the sound placement"));
            hr = ConnectPinToFilterDirect(m_graph.Get(), placed.Get(), mux.Get(), nullptr);
            if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect audio sizer to AVI mux"));
        }
    }

    BurnInOutputSettings s;
    s.outputType = kBurnAvi;
    s.outputPath = output;
    // Compares the frame time in 100 ns units with 222222, about 45 frames a second. 60000/1001
    // gives 166833 and an interleave of 500000 (50 ms); 30000/1001 gives 333666 and 1000000 (100
    // ms).
    s.interleave = 10000000 * denominator / numerator < 222222 ? 500000 : 1000000;
    CBurnInOutputStage stage(*this, m_graph.Get(), s);
    // The mux already has its inputs connected, so the stage is handed this one before the build
    // is finished.
    stage.UseMux(mux.Get());
    return FinishAviBuild(stage, includeAudio);
}
