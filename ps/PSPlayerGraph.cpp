/*
 * Builds and drives a DirectShow graph that plays one program stream: reader, MPEG-2 decoder and
 * video renderer, then an optional audio branch and an optional metadata overlay with its own
 * renderer. Build comes first and fills the graph, reader and overlay members which the later
 * methods test before use. Each branch takes a free output pin of the reader, so the order video,
 * audio, metadata decides which pin a branch gets. Pausing and seeking rest on the overlay's
 * record of the picture on screen, which gives the file position and time stamp the reader is sent
 * back to. Renderer kinds 1 and 3 need the graph stopped before a move and paused again after it.
 */
#include "ps/PSPlayerGraph.h"

#include <QWidget>

#include <chrono>
#include <thread>

#include "foundation/CodecUtils.h"
#include "foundation/EvrStill.h"
#include "foundation/ShownRecords.h"
#include "foundation/PinHelpers.h"
#include "foundation/PlayerSteps.h"
#include "platform/CreateObject.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/DmoInterfaces.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/FormatBlocks.h"
#include "ps/PSDemultiplexor.h"
#include "ps/PSPacks.h"
#include "ps/PSVideoMetaTrans.h"

namespace {

// Starts with a blank line, so the result can be appended directly to an error sentence.
QString NameAndGuid(const QString& name, const CLSID& clsid)
{
    return QStringLiteral("\r\n\r\nName:\t%1\r\nGUID:\t%2").arg(name, clsid.ToString());
}

} // namespace

CPSPlayerGraph::CPSPlayerGraph()
{
    m_metaSourceKind = 9;
    m_barRange = 0; // no bar until the window sets it
}

// The stop runs here because the overlay, decoder and pin references of this class are released
// before the base class destructor starts.
CPSPlayerGraph::~CPSPlayerGraph() { StopForGood(); }

// ---- the date source -------------------------------------------------------------------------------

void CPSPlayerGraph::ResolveMetaSource()
{
    // Needs a loaded reader, which knows whether the file has camera records. Without one, the
    // previous m_metaFound and m_source stay as they are.
    if (!m_demux) return;
    m_metaFound = ps::ResolveDateSource(m_metaSourceKind, m_demux->HasCameraRecords(), m_path, m_source);
}

// Without an overlay nothing is passed and nothing is lost: BuildMetadata calls this again as soon
// as it has created one.
void CPSPlayerGraph::PassMetaSource()
{
    if (!m_overlay) return;
    ps::CPSMetaPanel& p = m_overlay->Panel();
    p.m_kind = m_metaSourceKind;
    p.m_found = m_metaFound;
    // The first frame shows the source's date as it is: each frame adds its time since the file's first
    // picture, so the date is not lowered by that picture's time stamp.
    p.m_baseFileTime = m_source.fileTime;
    if (m_metaSourceKind == 6) {
        const ps::ThmValues& t = m_source.thm;
        m_overlay->SetThmValues(t.exposureTime, t.fNumber, t.exposureMode, t.exposureProgram, t.gainControl,
                                t.subjectDistance, t.whiteBalance, t.lightSource);
    }
}

void CPSPlayerGraph::PassTimeShift()
{
    if (m_overlay)
        m_overlay->SetTimeShift(m_timeShiftOn, m_timeShift[0], m_timeShift[1], m_timeShift[2], m_timeShift[3],
                                m_timeShift[4], m_timeShift[5]);
}

void CPSPlayerGraph::PassDisplaySettings()
{
    if (!m_overlay) return;
    ps::CPSMetaPanel& p = m_overlay->Panel();
    p.m_frameNumberDisplay = m_fpFrame;
    p.m_dateFormat = m_dateFormat;
    p.m_dropNotation = m_dropNotation;
    p.m_gpsDecimal = m_gpsFormat;
    p.m_gpsImperial = m_gpsImperial;
    p.m_displayMode = m_displayMode;
    // The layout is redone once, after all the settings are in place, so that it never works from
    // a mix of old and new values.
    m_overlay->UpdateLayout();
}

// ---- building --------------------------------------------------------------------------------------

HRESULT CPSPlayerGraph::BuildAudio(const CLSID& ac3Decoder, const QString& ac3Name)
{
    ComPtr<IBaseFilter> renderer;
    HRESULT hr = S_OK;
    IBaseFilter* reader = m_demux;
    // Each case that builds a branch leaves its connected renderer in the shared variable, so the
    // clock is chosen in one place after the switch.
    switch (m_demux->AudioKind()) {
    case ps::kAudioAc3: {
        ComPtr<IBaseFilter> decoder;
        hr = AddNewFilter(ac3Decoder, QStringLiteral("Audio Decoder"),
                          DecoderLoadFailureText(QStringLiteral("Could not load the third-party audio decoder::"),
                                                 ac3Name, ac3Decoder),
                          QStringLiteral("Could not add Audio decoder"), &decoder);
        if (FAILED(hr)) return hr;
        // The pins are held here, where the other cases connect filter to filter, because both are
        // asked again at the end whether they are still connected.
        ComPtr<IPin> readerPin, decoderOut;
        hr = FindUnconnectedPin(reader, PINDIR_OUTPUT, &readerPin);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get audio output pin"));
        hr = ConnectPinToFilterDirect(m_graph.Get(), readerPin.Get(), decoder.Get(), nullptr);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to audio decoder"));
        hr = FindUnconnectedPin(decoder.Get(), PINDIR_OUTPUT, &decoderOut);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get audio decoder output pin"));
        if (FAILED(hr = AddAudioRenderer(&renderer))) return hr;
        hr = ConnectPinToFilterDirect(m_graph.Get(), decoderOut.Get(), renderer.Get(), nullptr);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not render audio output"));
        // Successful connect calls are not taken as proof for a third-party decoder. Both its
        // input side and its output side must still be connected once the chain is complete, else
        // the user is told which filter is at fault by name and GUID.
        if (!IsPinConnected(readerPin.Get()) || !IsPinConnected(decoderOut.Get()))
            return Fail(E_FAIL, QStringLiteral("Third-party AC-3 audio decoder filter is not compatible with VOKT Pro "
                                               "player:") +
                                    NameAndGuid(ac3Name, ac3Decoder));
        break;
    }
    case ps::kAudioMpeg: {
        ComPtr<IBaseFilter> decoder;
        hr = AddNewFilter(CLSID_CMpegAudioCodec, QStringLiteral("Audio Decoder"),
                          QStringLiteral("Could not create Audio decoder"),
                          QStringLiteral("Could not add Audio decoder"), &decoder);
        if (FAILED(hr)) return hr;
        hr = ConnectFiltersDirect(m_graph.Get(), reader, decoder.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to audio decoder"));
        if (FAILED(hr = AddAudioRenderer(&renderer))) return hr;
        hr = ConnectFiltersDirect(m_graph.Get(), decoder.Get(), renderer.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not render audio output"));
        break;
    }
    // PCM needs no decoder, so the reader's pin goes straight into the renderer.
    case ps::kAudioLpcm:
        if (FAILED(hr = AddAudioRenderer(&renderer))) return hr;
        hr = ConnectFiltersDirect(m_graph.Get(), reader, renderer.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not render PCM audio output"));
        break;
    // Any other audio kind is no error: the graph gets no audio branch and its clock is not set
    // from here.
    default: return S_OK;
    }
    return ClockFrom(renderer.Get());
}

// Sets up the overlay completely (sizes, display settings, date source, time shift) before it
// joins the graph and is connected, so its first record already meets the final settings.
HRESULT CPSPlayerGraph::BuildMetadata(int32_t panelWidth, int32_t panelHeight)
{
    ComPtr<CPSVideoMetaTrans> overlay;
    if (FAILED(CreateComObject(&overlay)) || !overlay)
        return Fail(E_FAIL, QStringLiteral("Could not create the Meta Filter"));
    // A plain pointer for calls to the overlay's own methods. The reference that keeps the object
    // alive is m_overlayFilter, so the two must be set and dropped together.
    m_overlay = overlay.Get();
    m_overlayFilter = ComPtr<IBaseFilter>(overlay.Get());
    ps::CPSMetaPanel& p = m_overlay->Panel();
    p.m_layoutWidth = panelWidth;
    p.SetBufferWidth(panelWidth);
    p.m_panelHeight = panelHeight;
    m_overlay->UpdateLayout();
    PassDisplaySettings();
    PassMetaSource();
    PassTimeShift();

    HRESULT hr = m_graph->AddFilter(m_overlayFilter.Get(), QStringLiteral("PS Metadata"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Meta filter"));
    // With "Video" and "Audio" connected the reader's first free pin is "Meta".
    hr = ConnectFiltersDirect(m_graph.Get(), m_demux, m_overlayFilter.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to Meta filter"));
    return AddPanelRenderer(m_overlayFilter.Get(), QStringLiteral("Could not add Meta renderer"),
                            QStringLiteral("Could not connect meta to renderer"));
}

// Runs strictly in order and returns at the first failure, leaving in the members whatever was
// built up to then. The reader has to be loaded before the date source and the audio kind are
// known, and the video pin has to be connected before the audio and metadata branches look for a
// free one.
HRESULT CPSPlayerGraph::Build(const QString& mpeg2Name, const QString& path, int32_t rendererKind,
                              const CLSID& mpeg2Decoder, const CLSID& ac3Decoder, const QString& ac3Name,
                              int32_t panelWidth, int32_t panelHeight, int32_t* reason)
{
    if (!m_buildVideo && !m_buildAudio) return E_FAIL;
    m_path = path;
    if (reason) *reason = 0;
    HRESULT hr = CreateGraph(&m_graph, &m_mediaControl, &m_mediaEvent, &m_mediaSeeking);
    if (FAILED(hr)) return hr;
    // The graph reconnects with a given type in this player.
    if (!m_graph.As<IFilterGraph2>()) return Fail(E_FAIL, QStringLiteral("Could not create the Filter Graph Manager"));

    if (m_buildVideo) {
        // Stored before the renderer is added, because AddVideoRenderer takes only the error texts
        // and is not given the kind.
        m_rendererKind = rendererKind;
        hr = AddVideoRenderer(QStringLiteral("Could not add renderer"),
                              QStringLiteral("Could not initialise video renderer"));
        if (FAILED(hr)) return hr;
    }
    // A decoder choice is required even when only audio is built, as the decoder is created in
    // either case and only its connection depends on m_buildVideo.
    if (mpeg2Decoder.IsNull()) {
        if (reason) *reason = 1;
        return E_FAIL;
    }
    m_decoderClsid = mpeg2Decoder;
    m_decoderName = mpeg2Name;
    hr = CreateChosenDecoder(mpeg2Decoder, CLSID_OwnMpeg2Decoder, mpeg2Name, QStringLiteral("MPEG-2"),
                             QStringLiteral("MPEG Decoder"), kDecoderOneThread, &m_videoDecoder, &m_hardwareDecoder);
    if (FAILED(hr)) return hr;

    auto* demux = new (std::nothrow) PSDemultiplexor();
    if (!demux) return Fail(E_FAIL, QStringLiteral("Could not create the PS reader"));
    ComPtr<IBaseFilter> reader(demux);
    // Load reports through this number and not through an HRESULT; 0 means the file was accepted.
    int32_t loadReason = 0;
    demux->Load(path, &loadReason);
    if (loadReason != 0) return Fail(E_FAIL, QString::asprintf("Could not load PS file (reason %d)", loadReason));
    m_demux = demux;
    ResolveMetaSource();

    if (m_demux->AudioKind() == ps::kAudioAc3 && ac3Decoder.IsNull()) {
        if (reason) *reason = 2;
        return E_FAIL;
    }
    hr = m_graph->AddFilter(reader.Get(), QStringLiteral("PS Reader"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add PS reader"));
    // Only the success of this search counts. A reader without a free output pin is reported here
    // under its own text, before any connection is tried.
    ComPtr<IPin> first;
    hr = FindUnconnectedPin(reader.Get(), PINDIR_OUTPUT, &first);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get PS reader pin"));

    if (m_buildVideo) {
        hr = ConnectDecoderToRenderer(reader.Get(), m_videoDecoder.Get(), &m_decoderOut, QStringLiteral("MPEG-2"),
                                      mpeg2Name, mpeg2Decoder);
        if (FAILED(hr)) return hr;
    }
    if (FAILED(hr = ReadBarSpan())) return hr;
    if (m_buildVideo && IsWindowedRenderer(m_rendererKind) &&
        FAILED(hr = ConfigureWindowed(m_videoRenderer.Get(), true)))
        return hr;
    if (m_buildAudio && FAILED(hr = BuildAudio(ac3Decoder, ac3Name))) return hr;
    if (m_buildMeta && FAILED(hr = BuildMetadata(panelWidth, panelHeight))) return hr;
    if (FAILED(hr = SetAspectModes())) return hr;
    return SendEventsToWindow(m_mediaEvent.Get());
}

// ---- positions ---------------------------------------------------------------------------------------

HRESULT CPSPlayerGraph::GetCapabilities(DWORD* caps)
{
    if (!caps) return E_POINTER;
    const HRESULT hr = m_mediaSeeking ? m_mediaSeeking->GetCapabilities(caps) : E_NOINTERFACE;
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get capabilities"));
    return hr;
}

// Has two sources. While the graph is not running, the record of the picture on screen gives the
// position; while it runs, or when that record does not come, the overlay's current sample time
// does, with its result code passed on unchanged.
HRESULT CPSPlayerGraph::ShownSpanPosition(int64_t* at)
{
    if (!m_overlay) return E_NOINTERFACE;
    // Paused, the picture the renderer holds (once the pause's re-delivery has shown it).
    ShownPicture shown;
    if (at && PausedPicture(&shown, DWORD(kStillRecordWait.count()))) {
        *at = shown.position;
        return S_OK;
    }
    return m_overlay->GetCurrentSampleTime(at);
}

// Takes the time of the shown picture from the video renderer's seeking interface, then looks up
// the overlay's record within the tolerance of that time and reads its header. Only the header is
// requested, hence the three null arguments. The output is written only on success. A result of
// the renderer other than S_OK, even a success code, counts as no picture.
bool CPSPlayerGraph::ShownPictureNow(ShownPicture* shown)
{
    const auto seeking = ComPtr<IBaseFilter>(m_videoRenderer).As<IMediaSeeking>();
    LONGLONG shownAt = 0;
    std::vector<uint8_t> header;
    ps::MetaHeader h;
    if (!m_overlay || !seeking || seeking->GetCurrentPosition(&shownAt) != S_OK ||
        !m_overlay->CopyMetaAt(shownAt, kStillRecordTolerance, kStillRecordWait, &header, nullptr, nullptr, nullptr) ||
        !ps::ReadMetaHeader(header, h))
        return false;
    *shown = {h.estimatedPosition, h.storedPts};
    return true;
}

// The comparison with S_OK matters: while a state change is still under way, GetState returns
// VFW_S_STATE_INTERMEDIATE, which is a success code but must not pass as a settled pause. With a
// wait of 0 such a change gives false at once.
bool CPSPlayerGraph::PausedPicture(ShownPicture* shown, DWORD waitMs)
{
    OAFilterState state = State_Running;
    return m_mediaControl && m_mediaControl->GetState(waitMs, &state) == S_OK && state != State_Running &&
           ShownPictureNow(shown);
}

// The aim is set only for the duration of this one seek. If it were left in place, a later seek to
// another position would still be drawn to this picture.
HRESULT CPSPlayerGraph::SeekToPicture(const ShownPicture& shown)
{
    if (m_demux) m_demux->AimAtPicture(shown.pts);
    const HRESULT hr = SetPosition(shown.position);
    if (m_demux) m_demux->AimAtPicture(std::nullopt);
    return hr;
}

HRESULT CPSPlayerGraph::DemuxSpanPosition(int64_t* at)
{
    return m_demux ? m_demux->GetCurrentPosition(at) : E_NOINTERFACE;
}

// Waits at most 500 ms. A change that takes longer comes back as VFW_S_STATE_INTERMEDIATE, so
// callers that need a settled state must compare with S_OK.
HRESULT CPSPlayerGraph::GetState(OAFilterState* state)
{
    if (!state) return E_POINTER;
    return m_mediaControl ? m_mediaControl->GetState(500, state) : E_NOINTERFACE;
}

// ---- transport -------------------------------------------------------------------------------------

HRESULT CPSPlayerGraph::WaitPaused()
{
    // VFW_S_CANT_CUE is accepted because the graph is then paused, only without data to cue. Other
    // success codes, such as VFW_S_STATE_INTERMEDIATE, are turned into E_FAIL, since callers test
    // with FAILED and would take them for a finished pause. The state itself is checked as well.
    OAFilterState state = 0;
    const HRESULT hr = WaitForGraphState(m_mediaControl.Get(), true, &state);
    if (hr != S_OK && hr != VFW_S_CANT_CUE)
        return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Failed to get paused graph state"));
    if (state != State_Paused) return Fail(E_FAIL, QStringLiteral("Failed to confirm pause"));
    return S_OK;
}

HRESULT CPSPlayerGraph::Pause()
{
    if (!m_mediaControl) return E_NOINTERFACE;
    // The frame on screen becomes the paused picture: the one the renderer holds, else the one due by the
    // clock. Neither known (the panel has not caught up yet), the demultiplexer stays where it is: the
    // clock's time is no file position.
    LONGLONG at = 0;
    // Asked before the pause, so the fallback is the picture due at the moment of the call. A
    // success code other than S_OK means none is due and leaves the fallback unused.
    const bool due = m_overlay && m_overlay->GetCurrentSampleTime(&at) == S_OK;
    if (const HRESULT hr = PauseAndConfirm(); FAILED(hr)) return hr;
    ShownPicture shown;
    // The outcome of this seek is not returned: the method answers for the pause, which is already
    // confirmed here.
    if (ShownPictureNow(&shown)) SeekToPicture(shown);
    else if (due) SetPosition(at);
    return S_OK;
}

// Pauses without moving the reader, which makes it the common base of Pause, PauseAndSyncDemux and
// CueFirstPicture. The graph may still be changing state when its Pause returns, so success is
// reported only after WaitPaused.
HRESULT CPSPlayerGraph::PauseAndConfirm()
{
    if (!m_mediaControl)
        return E_NOINTERFACE;
    HRESULT hr = m_mediaControl->Pause();
    std::this_thread::yield();
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not pause filter graph"));
    return WaitPaused();
}

HRESULT CPSPlayerGraph::PauseAndSyncDemux()
{
    // The reader is moved only after the pause is confirmed; if the pause fails, its position
    // stays untouched.
    if (const HRESULT hr = PauseAndConfirm(); FAILED(hr)) return hr;
    if (m_demux) m_demux->SeekToLastFrame();
    return S_OK;
}

// A negative time is raised to 0, so a step back past the start lands on the start. There is no
// upper limit here. The stop position is left alone.
HRESULT CPSPlayerGraph::SetPosition(REFERENCE_TIME t)
{
    if (t < 0) t = 0;
    if (!m_mediaSeeking) return Fail(E_NOINTERFACE, QStringLiteral("Could not set position"));
    LONGLONG at = t;
    const HRESULT hr = m_mediaSeeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr,
                                                    AM_SEEKING_NoPositioning);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set position"));
    return hr;
}

void CPSPlayerGraph::CuePausedVmr7()
{
    // The mixing renderer 7 shows a new frame only from a stopped graph paused again.
    if (IsVmr7() && m_mediaControl) PauseAndWaitForGraph(m_mediaControl.Get());
}

HRESULT CPSPlayerGraph::SeekToFrame(int64_t position)
{
    // The slider's step of the picture on screen (where a pause leaves it) goes to that very picture: the
    // step's share of the file's bytes may fall on another picture of its GOP. A seek still under way (a
    // drag) is not waited for.
    ShownPicture shown;
    // Decided before the graph is stopped below, because it asks the renderer for the picture it
    // is holding. Both sides are compared in slider units.
    const bool onScreen = PausedPicture(&shown, 0) && SpanToBar(shown.position) == position;
    if (IsVmr7() && m_mediaControl) Stop();
    const HRESULT hr = onScreen ? SeekToPicture(shown) : SetPosition(BarToSpan(position));
    CuePausedVmr7();
    return hr;
}

// Common frame for all steps. The null check comes before the move is called, so the lambdas may
// use m_demux freely. A step is relative to the reader's place, which is why the stop here must
// keep that place, unlike the plain Stop before an absolute seek. The result is that of the move,
// not of the pause after it.
template <class Move> HRESULT CPSPlayerGraph::Step(Move move)
{
    if (!m_demux) return E_UNEXPECTED;
    if (IsVmr7()) StopKeepingPlace(*this, m_demux);
    const HRESULT hr = move();
    CuePausedVmr7();
    return hr;
}

HRESULT CPSPlayerGraph::StepFrame(bool forward)
{
    return Step([&] { return m_demux->StepFrame(forward); });
}

HRESULT CPSPlayerGraph::StepGop(bool forward)
{
    return Step([&] { return m_demux->StepGop(forward); });
}

HRESULT CPSPlayerGraph::StepSeconds(int64_t seconds)
{
    return Step([&] {
        const ps::PSStreamInfo& info = m_demux->Info();
        // Multiplies before dividing to keep the fraction of the rate. At 30000/1001, 10 seconds
        // give 300000 / 1001 = 299 frames, whereas dividing first would give 29 per second and
        // 290. Negative spans round toward zero too, so -10 seconds give -299. Without a known
        // rate 25 frames per second are assumed, making 250.
        const int64_t frames = info.rateDen > 0 ? seconds * info.rateNum / info.rateDen : seconds * 25;
        return m_demux->StepFrames(frames);
    });
}

bool CPSPlayerGraph::GetGraphEvent(long* code, LONG_PTR* param)
{
    return DrainPlayerGraphEvents(m_mediaEvent.Get(), m_rendererPin.Get(), code, param);
}

// ---- display -----------------------------------------------------------------------------------------

HRESULT CPSPlayerGraph::SetVideoPosition(RECT* d, const RECT& s)
{
    if (!d) return E_POINTER;
    // Fitted from 0 inside the window, and the window's rectangle becomes it.
    if (m_forceAspect || m_pVideoWindow) *d = LetterboxFromZero(DisplayWidth(s), s.bottom - s.top, *d);
    const HRESULT hr = PlaceVideoRenderer(*this, s, *d);
    // Kept even when placing failed. GetCurrentImage later works out the picture's area from these
    // two rectangles.
    m_videoRect = *d;
    m_sourceRect = s;
    return hr;
}

HRESULT CPSPlayerGraph::SetVideoPositionAt(RECT* d, const RECT& s, int32_t y)
{
    if (!d) return E_POINTER;
    HRESULT hr = S_OK;
    // The first panel interface that is set gets the rectangle. The first three receive it
    // unchanged and ignore y; only the plain video window is fitted and shifted here.
    if (m_pMetaDisplay) hr = m_pMetaDisplay->SetVideoPosition(nullptr, d);
    else if (m_pMetaWc9) hr = m_pMetaWc9->SetVideoPosition(&s, d);
    else if (m_pMetaWc7) hr = m_pMetaWc7->SetVideoPosition(&s, d);
    else if (m_pMetaVideoWindow) {
        const LONG sw = s.right - s.left, sh = s.bottom - s.top;
        const LONG dw = d->right - d->left, dh = d->bottom - d->top;
        // An empty source would divide by zero below, so the rectangle is then used as given.
        if (sw > 0 && sh > 0) {
            // The height the panel would have at full width, computed in 64 bits so the product
            // cannot overflow. With a 400x300 source, an 800x700 destination and y = 0, it is 600,
            // which fits: top becomes (700 - 600) / 2 = 50 and bottom 650. The top is counted from
            // 0, not from the old top.
            const LONG f = LONG(int64_t(dw) * sh / sw);
            if (f <= dh) {
                d->top = (dh - f) / 2 + y;
                d->bottom = d->top + f;
            } else {
                d->top += y;
                d->bottom += y;
                // Full width would be too high, so the height stays and the width shrinks. A
                // 400x300 source in 800x300 gives 300 * 400 / 300 = 400, so left becomes 200 and
                // right 600.
                const LONG g = LONG(int64_t(d->bottom - d->top) * sw / sh);
                d->left = (dw - g) / 2;
                d->right = d->left + g;
            }
        }
        hr = m_pMetaVideoWindow->SetWindowPosition(d->left, d->top, d->right - d->left, d->bottom - d->top);
        // Starts as hidden, so a failed query also leads to the window being shown. This comes
        // after the positioning, so that the window appears in its final place, and the widget in
        // m_hwndMeta is hidden first.
        long visible = OAFALSE;
        m_pMetaVideoWindow->get_Visible(&visible);
        if (visible == OAFALSE) {
            if (auto* w = qobject_cast<QWidget*>(m_hwndMeta)) w->hide();
            m_pMetaVideoWindow->put_Visible(OATRUE);
        }
    }
    m_metaRect = *d;
    return hr;
}

// Depends on the rectangles stored by the last SetVideoPosition, so the video must have been
// placed before a grab.
HRESULT CPSPlayerGraph::GetCurrentImage(BITMAPINFOHEADER* header, BYTE** bits)
{
    // The picture's own rectangle inside the destination, for the grab.
    return GrabCurrentImage(header, bits,
                            LetterboxFromZero(m_sourceRect.right - m_sourceRect.left,
                                              m_sourceRect.bottom - m_sourceRect.top, m_videoRect));
}

void CPSPlayerGraph::CopyStillMeta(std::vector<uint8_t>* header, std::vector<uint8_t>* record, ps::RecordDate* date,
                                   bool* dated)
{
    if (!m_overlay) return;
    // The record is looked up by the position remembered for the still, since the current record
    // may belong to another picture. If no still is known or its record does not come in time, the
    // current one is used. Without an overlay the outputs stay untouched.
    if (m_stillKnown &&
        m_overlay->CopyMetaAt(m_stillPosition, kStillRecordTolerance, kStillRecordWait, header, record, date, dated))
        return;
    m_overlay->CopyCurrentMeta(header, record, date, dated);
}

HRESULT CPSPlayerGraph::ChangeRenderer(int32_t kind)
{
    // The decoder and its output pin are passed by address so that the swap can replace them. The
    // decoder class, label and thread option are the same as in Build's call to
    // CreateChosenDecoder and have to be changed together with it.
    return SwapVideoRenderer(kind, {m_hardwareDecoder, &CLSID_OwnMpeg2Decoder, QStringLiteral("MPEG Decoder"),
                                    kDecoderOneThread, &m_videoDecoder, &m_decoderOut});
}
