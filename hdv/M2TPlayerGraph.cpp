/*
 * Builds a playback graph for one M2T file and moves it about: the reader feeds an MPEG-2 decoder
 * and video renderer, an audio decoder and renderer, and a metadata overlay with its own panel
 * renderer, as far as each is wanted. Build comes first, since the transport calls work on the
 * reader, overlay and control interfaces it makes. Settings are kept here and passed to the
 * overlay when there is one. To hold picture and panel together while paused, the overlay's record
 * for the picture on screen supplies the position and time stamp for the next seek.
 */
#include "hdv/M2TPlayerGraph.h"

#include <QFileInfo>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "foundation/CodecUtils.h"
#include "foundation/EvrStill.h"
#include "foundation/ShownRecords.h"
#include "foundation/PinHelpers.h"
#include "foundation/PlayerSteps.h"
#include "hdv/M2TStream.h"
#include "hdv/M2TDemultiplexor.h"
#include "hdv/M2TDemultiplexor720.h"
#include "hdv/M2TVideoMetaTrans.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/DmoInterfaces.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/render/VideoRenderer.h"
#include "platform/FileTimeEpoch.h"

namespace {


bool IsVmr7(int32_t kind) { return kind == 1 || kind == 3; }

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace

CM2TPlayerGraph::CM2TPlayerGraph() { m_readyWhilePaused = true; }

CM2TPlayerGraph::~CM2TPlayerGraph() { StopForGood(); }

// ---- settings ------------------------------------------------------------------------------------

void CM2TPlayerGraph::PassMetaSource()
{
    // Without an overlay the values just stay in the members; Build calls this again once it has
    // made one. ResolveMetaSource must have run by then, because it settles m_dateFound and, for
    // file times, the base date.
    if (!m_overlay) return;
    m_overlay->m_metaSourceKind = m_metaSourceKind;
    m_overlay->m_sourceAvailable = m_dateFound;
    m_overlay->m_fileTimeBase = m_recordingDate;
}

void CM2TPlayerGraph::PassTimeShift()
{
    if (m_overlay)
        m_overlay->SetTimeShift(m_timeShiftOn, m_timeShift[0], m_timeShift[1], m_timeShift[2], m_timeShift[3],
                                m_timeShift[4], m_timeShift[5]);
}

void CM2TPlayerGraph::SetDateFormat(int32_t dateFormat, int32_t centuryThreshold)
{
    m_dateFormat = dateFormat;
    m_centuryThreshold = centuryThreshold;
    if (m_overlay) {
        m_overlay->m_dateFormat = dateFormat;
        m_overlay->m_centuryThreshold = centuryThreshold;
    }
}

void CM2TPlayerGraph::PassDisplaySettings()
{
    if (!m_overlay) return;
    m_overlay->m_dateFormat = m_dateFormat;
    m_overlay->m_centuryThreshold = m_centuryThreshold;
    m_overlay->m_dropNotation = m_dropNotation;
    m_overlay->m_frameNumberFlag = m_frameNumberFlag;
}

// Settles whether the chosen source can give a date. Kind 2 counts as found and leaves
// m_recordingDate alone, 7 takes the file's creation time, 8 its last change, and other kinds end
// as not found.
void CM2TPlayerGraph::ResolveMetaSource()
{
    m_dateFound = true;
    if (m_metaSourceKind == 2) return;
    if (m_metaSourceKind == 7 || m_metaSourceKind == 8) {
        const QFileInfo info(m_filePath);
        const QDateTime t = m_metaSourceKind == 7 ? info.birthTime() : info.lastModified();
        // Not every file system records a creation time; Qt then returns an invalid date, which
        // counts as no date.
        if (m_filePath.isEmpty() || !info.exists() || !t.isValid()) {
            m_dateFound = false;
            return;
        }
        // The overlay adds each frame's stream time: the base is the file's time at the first frame.
        const int64_t firstFrame = m_reader ? (m_reader->FirstGopPts() & 0x1FFFFFFFFLL) * 1000 / 9 : 0;
        // All terms are in 100 ns units. The time stamp runs at 90 kHz, so 90000 ticks times 1000
        // / 9 make 10000000, one second. kFileTimeUnixEpoch moves the origin from 1970 to 1601.
        m_recordingDate = t.toMSecsSinceEpoch() * 10000 + kFileTimeUnixEpoch - firstFrame;
        return;
    }
    m_dateFound = false;
}

// ---- renderers -----------------------------------------------------------------------------------

HRESULT CM2TPlayerGraph::ConfigureRenderer(IBaseFilter* renderer, bool primary, int32_t kind)
{
    if (!renderer) return E_POINTER;
    if (kind >= 1 && kind <= 5) return CPlayerGraph::ConfigureRenderer(renderer, primary, kind);
    // No renderer kind yet: the picture's renderer is only readied.
    auto* readied = primary ? dynamic_cast<vokt::render::CVideoRendererBase*>(renderer) : nullptr;
    if (readied) readied->SetReadyWhilePaused(true);
    return S_OK;
}

// ---- building ------------------------------------------------------------------------------------

HRESULT CM2TPlayerGraph::Build(const QString& decoderName, const QString& path, int32_t rendererKind,
                               const GUID& decoder, int32_t panelWidth, int32_t panelHeight)
{
    if (!m_hasVideo && !m_hasAudio) return E_FAIL;
    m_filePath = path;
    m_decoderName = decoderName;
    m_decoderClsid = decoder;
    HRESULT hr = CreateGraph(&m_graph, &m_mediaControl, &m_mediaEvent, &m_mediaSeeking,
                             QStringLiteral("Could not create the Media Seek object"));
    if (FAILED(hr)) return hr;

    if (m_hasVideo) {
        m_rendererKind = rendererKind;
        hr = AddVideoRenderer(QStringLiteral("Could not add renderer"),
                              QStringLiteral("Could not initialise video renderer"));
        if (FAILED(hr)) return hr;
    }
    hr = CreateChosenDecoder(decoder, CLSID_OwnMpeg2Decoder, decoderName, QStringLiteral("MPEG-2"),
                             QStringLiteral("MPEG Decoder"), kDecoderOneThread, &m_decoder, &m_ownDecoder);
    if (FAILED(hr)) return hr;

    m_reader = m_is720 ? new (std::nothrow) M2TDemultiplexor720 : new (std::nothrow) M2TDemultiplexor;
    if (!m_reader)
        return Fail(E_FAIL, m_is720 ? QStringLiteral("Could not create the M2T720 reader")
                                    : QStringLiteral("Could not create the M2T reader"));
    // The same object under two members: the graph helpers take the filter, while loading, seeking
    // and stepping go through m_reader.
    m_readerFilter = m_reader;
    int32_t reason = 0;
    m_reader->Load(path, &reason);
    if (reason != 0)
        return Fail(E_FAIL, QString::asprintf(m_is720 ? "Could not load M2T720 file (reason %d) - %s"
                                                      : "Could not load M2T file (reason %d) - %s",
                                              reason, hdv::M2TLoadReasonText(reason)));
    hr = m_graph->AddFilter(m_readerFilter.Get(), QStringLiteral("M2T Reader"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add M2T reader"));
    {
        ComPtr<IPin> pin;
        // Only a check: a reader without a free output pin ends the build here with a message of
        // its own. The pin is released at the end of the block, before the connections are made.
        hr = FindUnconnectedPin(m_readerFilter.Get(), PINDIR_OUTPUT, &pin);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get M2T reader pin"));
    }
    // Needs the loaded file for the first time stamp, and must precede PassMetaSource below, which
    // hands the result to the overlay.
    ResolveMetaSource();

    if (m_hasVideo) {
        hr = ConnectDecoderToRenderer(m_readerFilter.Get(), m_decoder.Get(), &m_decoderOutput, QStringLiteral("MPEG-2"),
                                      decoderName, decoder);
        if (FAILED(hr)) return hr;
    }

    DWORD caps = 0;
    m_mediaSeeking->GetCapabilities(&caps);
    if (FAILED(hr = ReadBarSpan())) return hr;

    if (IsWindowedRenderer(m_rendererKind) && FAILED(hr = ConfigureWindowed(m_videoRenderer.Get(), true))) return hr;

    if (m_hasAudio) {
        ComPtr<IBaseFilter> audioDecoder;
        hr = AddNewFilter(CLSID_CMpegAudioCodec, QStringLiteral("Audio Decoder"),
                          QStringLiteral("Could not create Audio decoder"),
                          QStringLiteral("Could not add Audio decoder"), &audioDecoder);
        if (FAILED(hr)) return hr;
        hr = ConnectFiltersDirect(m_graph.Get(), m_readerFilter.Get(), audioDecoder.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to audio decoder"));
        if (FAILED(hr = AddAudioRenderer(&m_audioRenderer))) return hr;
        hr = ConnectFilters(m_graph.Get(), audioDecoder.Get(), m_audioRenderer.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not render audio output"));
        if (FAILED(hr = ClockFrom(m_audioRenderer.Get()))) return hr;
    }

    if (m_hasMeta) {
        m_overlay = m_is720 ? new (std::nothrow) CM2TVideoMetaTrans720 : new (std::nothrow) CM2TVideoMetaTrans;
        if (!m_overlay) return Fail(E_FAIL, QStringLiteral("Could not create the Meta Filter"));
        m_overlayFilter = m_overlay;
        // The panel size goes in before UpdateLayout, so that the layout call sees it. The
        // settings follow before the filter joins the graph, since setters called earlier found no
        // overlay to pass them to.
        m_overlay->m_panelWidth = panelWidth;
        m_overlay->m_panelHeight = panelHeight;
        m_overlay->UpdateLayout();
        PassDisplaySettings();
        PassMetaSource();
        PassTimeShift();
        hr = m_graph->AddFilter(m_overlayFilter.Get(), QStringLiteral("M2T Metadata"));
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Meta filter"));
        hr = ConnectFiltersDirect(m_graph.Get(), m_readerFilter.Get(), m_overlayFilter.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to Meta filter"));
        hr = AddPanelRenderer(m_overlayFilter.Get(), QStringLiteral("Could not add Meta renderer"),
                              QStringLiteral("Could not connect meta to renderer"));
        if (FAILED(hr)) return hr;
    }

    if (m_rendererKind >= 1 && m_rendererKind <= 5 && FAILED(hr = SetAspectModes())) return hr;

    return SendEventsToWindow(m_mediaEvent.Get());
}

// ---- transport -----------------------------------------------------------------------------------

HRESULT CM2TPlayerGraph::GetCapabilities(DWORD* capabilities)
{
    if (!capabilities) return E_POINTER;
    HRESULT hr = m_mediaSeeking ? m_mediaSeeking->GetCapabilities(capabilities) : E_NOINTERFACE;
    if (FAILED(hr)) Fail(hr, QStringLiteral("Could not get capabilities"));
    return hr;
}

HRESULT CM2TPlayerGraph::WaitForState(bool pausing, OAFilterState* state)
{
    if (pausing) Sleep(0);
    return WaitForGraphState(m_mediaControl.Get(), pausing, state);
}

// Pauses and waits until the graph confirms it. m_mediaControl must be set, which the callers here
// check first. A state change still pending is reported by a success code, so callers compare with
// S_OK instead of relying on FAILED.
HRESULT CM2TPlayerGraph::PauseAndWait(const QString& stateText, bool diagnose)
{
    HRESULT hr = m_mediaControl->Pause();
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not pause filter graph"));
    OAFilterState s = 0;
    hr = WaitForState(true, &s);
    // VFW_S_CANT_CUE means the graph is paused but has no data to cue; it is accepted here and the
    // state test below decides.
    if (hr != S_OK && hr != VFW_S_CANT_CUE) {
        QString text = stateText;
        if (diagnose) {
            text += QStringLiteral("\n\n");
            const std::pair<const char*, IBaseFilter*> renderers[] = {
                {"Video", m_videoRenderer.Get()}, {"Meta", m_metaRenderer.Get()}, {"Audio", m_audioRenderer.Get()}};
            for (const auto& [name, f] : renderers) {
                if (!f) continue;
                FILTER_STATE fs = State_Stopped;
                const HRESULT r = f->GetState(0, &fs);
                text += QString::asprintf("%s Renderer 0x%08x %d\n", name, unsigned(r), int(fs));
            }
        }
        return Fail(hr, text);
    }
    if (s != State_Paused) return Fail(E_FAIL, QStringLiteral("Failed to confirm pause"));
    return S_OK;
}

HRESULT CM2TPlayerGraph::Pause()
{
    if (!m_mediaControl) return E_NOINTERFACE;
    // The position due by the clock: what is on screen when the renderer keeps up.
    int64_t position = 0;
    // Read before pausing, so that the time the pause takes cannot shift it. Without an overlay
    // nothing is due.
    const bool due = m_overlay && m_overlay->GetCurrentSampleTime(&position) == S_OK;
    HRESULT hr = PauseAndWait(QStringLiteral("Failed to get paused graph state"), true);
    if (FAILED(hr) || hr != S_OK) return hr;
    // The reader delivers again from the frame the renderer holds, else the one due by the clock; neither
    // known (the panel has not caught up yet), it stays where it is rather than going back to the start.
    CM2TVideoMetaTrans::CuedRecord shown;
    if (ShownRecord(&shown)) SeekToPicture(shown);
    else if (due) SetPosition(position);
    return S_OK;
}

// Asks the video renderer for its current position and looks for an overlay record within
// kStillRecordTolerance of it, waiting up to kStillRecordWait. The tests run left to right, so a
// missing overlay or seeking interface gives false before it is used. The caller may read *shown
// only when the answer is true.
bool CM2TPlayerGraph::ShownRecord(CM2TVideoMetaTrans::CuedRecord* shown)
{
    const auto seeking = ComPtr<IBaseFilter>(m_videoRenderer).As<IMediaSeeking>();
    LONGLONG at = 0;
    return m_overlay && seeking && seeking->GetCurrentPosition(&at) == S_OK &&
           m_overlay->CopyRecordAt(at, kStillRecordTolerance, kStillRecordWait, shown);
}

// GetState gives S_OK only when no state change is pending, so a graph still on its way to pause
// fails after waitMs. A stopped graph passes as well as a paused one; a running one does not, as
// its picture moves on.
bool CM2TPlayerGraph::PausedRecord(CM2TVideoMetaTrans::CuedRecord* shown, DWORD waitMs)
{
    OAFilterState state = State_Running;
    return m_mediaControl && m_mediaControl->GetState(waitMs, &state) == S_OK && state != State_Running &&
           ShownRecord(shown);
}

HRESULT CM2TPlayerGraph::SeekToPicture(const CM2TVideoMetaTrans::CuedRecord& shown)
{
    // The aim names the exact picture by its time stamp, which the position alone may miss. It is
    // cleared right after the seek, even a failed one, so that later seeks are not drawn to this
    // picture.
    if (m_reader) m_reader->AimAtPicture(hdv::ReadMetaHeader(shown.header.data()).FramePts);
    const HRESULT hr = SetPosition(shown.position);
    if (m_reader) m_reader->AimAtPicture(std::nullopt);
    return hr;
}

HRESULT CM2TPlayerGraph::CueFirstPicture()
{
    if (!m_mediaControl)
        return E_NOINTERFACE;
    return PauseAndWait(QStringLiteral("Failed to get paused graph state"), true);
}

void CM2TPlayerGraph::HoldDecodingWhilePaused(bool hold)
{
    // Stored inverted: holding means not being ready while paused. The flag is kept even if the
    // present renderer is missing or of another type.
    m_readyWhilePaused = !hold;
    if (auto *readied = dynamic_cast<vokt::render::CVideoRendererBase *>(m_videoRenderer.Get()))
        readied->SetReadyWhilePaused(!hold);
}

HRESULT CM2TPlayerGraph::PauseAndSyncDemux()
{
    if (!m_mediaControl) return E_NOINTERFACE;
    HRESULT hr = PauseAndWait(QStringLiteral("Failed to get paused graph state"), false);
    if (hr != S_OK) return hr;
    if (!m_reader) return S_OK;
    // Played to the end, the panel drawn last may be of a picture after the last one shown (copies of an
    // anchor's record run past the end), and the panel cued is of wherever the run began: the last frame
    // is delivered again so that picture and panel are both its own.
    return MoveAroundVmr7Stop(
        IsVmr7(m_rendererKind), m_mediaControl.Get(), [this] { StopKeepingPlace(*this, m_reader); },
        [&] { return m_reader->CueLastFrame(); });
}

HRESULT CM2TPlayerGraph::SetPosition(int64_t position)
{
    if (!m_mediaSeeking) return E_NOINTERFACE;
    // Places before the start are taken as 0. The stop position is left alone.
    LONGLONG cur = std::max<int64_t>(0, position);
    HRESULT hr = m_mediaSeeking->SetPositions(&cur, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set position"));
    return hr;
}

// The argument is a step of the slider, not a frame number; BarToSpan turns it into a position.
HRESULT CM2TPlayerGraph::SeekToFrame(int64_t sliderPosition)
{
    sliderPosition = std::clamp<int64_t>(sliderPosition, 0, UINT32_MAX);
    // The slider's step of the picture on screen (where a pause leaves it) goes to that very picture: the
    // step's share of the file's bytes may fall on another picture of its group. A seek still under way (a
    // drag) is not waited for.
    CM2TVideoMetaTrans::CuedRecord shown;
    // Settled before the graph may be stopped, because afterwards the renderer might no longer
    // tell what it held. With a zero wait, a graph still changing state counts as not on screen.
    const bool onScreen = PausedRecord(&shown, 0) && SpanToBar(shown.position) == sliderPosition;
    // A plain Stop suffices, as the target is absolute. The step calls use StopKeepingPlace
    // instead because they count from the reader's present place.
    return MoveAroundVmr7Stop(IsVmr7(m_rendererKind), m_mediaControl.Get(), [this] { Stop(); }, [&] {
        return onScreen ? SeekToPicture(shown) : SetPosition(BarToSpan(sliderPosition));
    });
}

HRESULT CM2TPlayerGraph::ShownSpanPosition(int64_t* at)
{
    if (!m_overlay) return E_NOINTERFACE;
    // Paused, the picture the renderer holds (once the pause's re-delivery has shown it).
    CM2TVideoMetaTrans::CuedRecord shown;
    // The wait is spent on the state change first and then, inside ShownRecord, on the record, so
    // the call can take about twice kStillRecordWait. A running graph skips the record and falls
    // through to the clock's position below.
    if (at && PausedRecord(&shown, DWORD(kStillRecordWait.count()))) {
        *at = shown.position;
        return S_OK;
    }
    return m_overlay->GetCurrentSampleTime(at);
}

HRESULT CM2TPlayerGraph::DemuxSpanPosition(int64_t* at)
{
    return m_reader ? m_reader->GetCurrentPosition(at) : E_NOINTERFACE;
}

// Moves by one picture from the reader's present place, so that place must survive a stop made
// around the move.
HRESULT CM2TPlayerGraph::StepFrame(bool forward)
{
    if (!m_reader) return E_UNEXPECTED;
    return MoveAroundVmr7Stop(
        IsVmr7(m_rendererKind), m_mediaControl.Get(), [this] { StopKeepingPlace(*this, m_reader); },
        [&] { return m_reader->StepFrame(forward); });
}

HRESULT CM2TPlayerGraph::StepGop(bool forward)
{
    if (!m_reader) return E_UNEXPECTED;
    return MoveAroundVmr7Stop(
        IsVmr7(m_rendererKind), m_mediaControl.Get(), [this] { StopKeepingPlace(*this, m_reader); },
        [&] { return m_reader->StepGop(forward); });
}

HRESULT CM2TPlayerGraph::Recue()
{
    if (!m_reader) return E_UNEXPECTED;
    // Seeks to the start position and frame index the reader already holds, so the same place is
    // delivered again. No stop is made around it, unlike in the step calls.
    return m_reader->SeekToPosition(m_reader->StartPosition(), m_reader->FrameIndex());
}

bool CM2TPlayerGraph::GetGraphEvent(long* code, LONG_PTR* param)
{
    return DrainPlayerGraphEvents(m_mediaEvent.Get(), m_rendererPin.Get(), code, param);
}

// ---- renderer changes ----------------------------------------------------------------------------

HRESULT CM2TPlayerGraph::ChangeRenderer(int32_t kind)
{
    // The class, label and thread setting repeat those in Build; change them together, so that a
    // decoder made during the swap matches the first. The decoder and its pin go in by address so
    // that the swap can replace them.
    return SwapVideoRenderer(kind, {m_ownDecoder, &CLSID_OwnMpeg2Decoder, QStringLiteral("MPEG Decoder"),
                                    kDecoderOneThread, &m_decoder, &m_decoderOutput});
}

// ---- display -------------------------------------------------------------------------------------

HRESULT CM2TPlayerGraph::SetVideoPosition(RECT* destination, const RECT& source)
{
    if (!destination) return E_POINTER;
    RECT dst = *destination;
    // Fitted from 0 inside the window; the window's own rectangle is kept as the place of the grab.
    if (m_forceAspect || m_pVideoWindow) dst = LetterboxFromZero(DisplayWidth(source), source.bottom - source.top, dst);
    const HRESULT hr = PlaceVideoRenderer(*this, source, dst);
    // Stored unfitted, because GetCurrentImage does its own fitting and would otherwise fit twice.
    // Both rectangles are kept even if the placing failed.
    m_videoRect = *destination;
    m_sourceRect = source;
    return hr;
}

HRESULT CM2TPlayerGraph::GetCurrentImage(BITMAPINFOHEADER* header, BYTE** image)
{
    return GrabCurrentImage(header, image,
                            LetterboxFromZero(m_sourceRect.right - m_sourceRect.left,
                                              m_sourceRect.bottom - m_sourceRect.top, m_videoRect));
}

bool CM2TPlayerGraph::CopyStillRecord(CM2TVideoMetaTrans::CuedRecord* out)
{
    if (!m_overlay) return false;
    // The record at the still's own position comes first. If none turns up in time, or no still is
    // known, the overlay's cued record is used, which need not belong to the same picture.
    if (m_stillKnown && m_overlay->CopyRecordAt(m_stillPosition, kStillRecordTolerance, kStillRecordWait, out))
        return true;
    return m_overlay->CopyCuedRecord(out);
}
