/*
 * Puts together the DirectShow graph for one clip and then drives it. Build loads the clip into
 * the demultiplexer, settles where the recording date comes from, and connects picture, sound and
 * camera records in that order, because later steps use what earlier ones stored or connected.
 * Pausing, seeking and stepping tie three places together: the position the renderer holds, the
 * overlay's record of that picture, and the demultiplexer's byte position. The renderer's position
 * finds the record, and the record's byte position and PTS send the demultiplexer back to that
 * picture. Until Build has filled the interfaces, the control methods answer with an error code.
 */
#include "avchd/AVCPlayerGraph.h"

#include <QDir>
#include <QFileInfo>
#include <QWidget>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "avchd/AVCDemultiplexor.h"
#include "avchd/AVCVideoMetaTrans.h"
#include "foundation/AudioTransforms.h"
#include "foundation/Calendar.h"
#include "foundation/CodecUtils.h"
#include "foundation/EvrStill.h"
#include "foundation/FileAccess.h"
#include "foundation/PinHelpers.h"
#include "foundation/PlayerSteps.h"
#include "foundation/PlaylistDates.h"
#include "platform/CreateObject.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/DmoInterfaces.h"
#include "platform/codecs/VideoDecoderFilter.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/render/VideoRenderer.h"
#include "platform/FileTimeEpoch.h"

namespace {

// A FILETIME counts units of 100 ns, so a millisecond is 10000 of them: one second past the Unix
// epoch is 1000 ms, or 10000000 units, plus the offset between the two epochs. The result is an
// instant in UTC, unlike that of FileTimeOfCivil.
int64_t FileTimeOf(const QDateTime& t) { return t.toMSecsSinceEpoch() * 10000 + kFileTimeUnixEpoch; }

// A civil date as a FILETIME value, taken as it stands (no zone). A date the calendar has not (month 13,
// 31 April, 25:61:61) converts to nothing rather than rolling over into another one.
bool FileTimeOfCivil(int year, int month, int day, int hour, int minute, int second, int64_t& fileTime)
{
    // FILETIME counting starts in 1601, and 30827 is the last year a Windows SYSTEMTIME takes. The
    // month is tested before DaysInMonth is asked, so that function sees months 1 to 12 only. On a
    // refusal fileTime keeps its old value.
    if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return false;
    CivilTime c;
    c.year = year;
    c.month = month;
    c.day = day;
    c.hour = hour;
    c.minute = minute;
    c.second = second;
    // The civil time comes back in seconds, hence 10000000 units for each. The range test above
    // has to come first, since normalising would carry 31 April over into 1 May.
    fileTime = NormaliseCivilTime(c) * 10000000 + kFileTimeUnixEpoch;
    return true;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace

CAVCPlayerGraph::CAVCPlayerGraph()
{
    // Build replaces this kind with the one its caller chose.
    m_rendererKind = 5;
    m_readyWhilePaused = true;
    // Kind 9 leaves the choice to ResolveMetaSource, which replaces it with the source it settles
    // on.
    m_metaSourceKind = 9;
}

CAVCPlayerGraph::~CAVCPlayerGraph()
{
    // The graph stops before the map window is taken from the overlay. The overlay is still alive
    // at that point, because m_overlayFilter holds it until the members are destroyed after this
    // body.
    StopForGood();
    if (m_overlay) m_overlay->SetMapWindow(nullptr);
}

// ---- the recording date ------------------------------------------------------------------------

void CAVCPlayerGraph::PassTimeShift()
{
    if (m_overlay)
        m_overlay->SetTimeShift(m_timeShiftOn, m_timeShift[0], m_timeShift[1], m_timeShift[2], m_timeShift[3],
                                m_timeShift[4], m_timeShift[5]);
}

void CAVCPlayerGraph::PassMetaSource()
{
    // Build resolves the date before the overlay exists, so BuildMeta calls this again once there
    // is an overlay to receive it.
    if (!m_overlay || !m_demux) return;
    m_overlay->m_metaSourceKind = m_metaSourceKind;
    m_overlay->m_found = m_dateFound;
    // The overlay adds each picture's PTS: the base goes back by the first one, so the first picture
    // shows the date itself.
    m_overlay->m_baseTime = m_baseTime - int64_t(m_demux->FileStartPts() * 1000 / 9);
}

void CAVCPlayerGraph::PassDisplaySettings()
{
    if (!m_overlay) return;
    m_overlay->m_dateFormat = m_dateFormat;
    m_overlay->m_dropNotation = m_dropNotation;
    m_overlay->m_gpsDecimal = m_gpsDecimal;
    m_overlay->m_gpsImperial = m_gpsImperial;
    m_overlay->m_gpsLayout = m_panelLayout != 0;
    // Comes after the assignments so that the panel is laid out with the new settings and not the
    // previous ones.
    m_overlay->UpdateLayout();
}

void CAVCPlayerGraph::ResolveMetaSource()
{
    if (!m_demux) return;
    // Needs a loaded demultiplexer, which is asked here whether the stream carries camera records.
    // When a date reader below fails, m_baseTime keeps the value it had, so m_dateFound has to be
    // looked at before the base time is used.
    const bool mdpm = m_demux->HasCameraMetadata();
    m_dateFound = true;
    switch (m_metaSourceKind) {
    case 2: m_dateFound = mdpm; break;
    case 5: m_dateFound = ReadPlaylistDate(m_fileName); break;
    case 7: m_dateFound = ReadFileCreatedDate(m_fileName); break;
    case 8: m_dateFound = ReadFileModifiedDate(m_fileName); break;
    // Automatic choice: camera records win, then a playlist date. The kind found is written back
    // over 9, so a later call takes that kind's own case and does not choose again.
    case 9:
        if (mdpm) {
            m_metaSourceKind = 2;
        } else if (ReadPlaylistDate(m_fileName)) {
            m_metaSourceKind = 5;
        } else {
            // With neither source the kind still becomes 2, and m_dateFound alone tells that there
            // is no date.
            m_metaSourceKind = 2;
            m_dateFound = false;
        }
        break;
    default: m_dateFound = false; break;
    }
}

bool ReadAVCPlaylistDate(const QString& fileName, int64_t& baseTime, QString* playlist)
{
    // The clip's own folder first, then the PLAYLIST folder beside it (STREAM and PLAYLIST are siblings).
    const QString folder = GetFolderPart(fileName);
    for (const QString& dir : {folder, folder + QStringLiteral("/../PLAYLIST")}) {
        const QDir d(dir);
        // Hidden and system files are listed too, so a playlist with those attributes is still
        // found. A folder that does not exist gives an empty list and the loop moves on. The list
        // is unsorted: if several playlists hold the clip, the directory's own order decides.
        const QStringList entries = d.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
        for (const QString& name : entries) {
            if (!name.endsWith(QStringLiteral(".MPL"), Qt::CaseInsensitive)) continue;
            MplsClipDate date;
            // A playlist that gives no date for this clip is passed over, and the search goes on,
            // into the second folder if need be.
            if (!ReadMplsClipDateTime(fileName, d.filePath(name), date)) continue;
            // The first playlist with the clip decides: a date of it that does not convert is no date.
            int64_t t = 0;
            if (!FileTimeOfCivil(date.year, date.month, date.day, date.hour, date.minute, date.second, t))
                return false;
            // Both results are written only here, so a caller's values survive a false answer.
            baseTime = t;
            // The path of the second folder still holds the step upwards: STREAM/../PLAYLIST/x.MPL
            // is cleaned to PLAYLIST/x.MPL.
            if (playlist) *playlist = QDir::cleanPath(d.filePath(name));
            return true;
        }
    }
    return false;
}

bool CAVCPlayerGraph::ReadPlaylistDate(const QString& fileName)
{
    // Writes straight into m_baseTime, which stays as it was when no playlist gives a date.
    return ReadAVCPlaylistDate(fileName, m_baseTime, nullptr);
}

bool CAVCPlayerGraph::ReadFileCreatedDate(const QString& fileName)
{
    const QFileInfo info(fileName);
    // The file system's birth time; a file system without one has no creation date to show.
    const QDateTime t = info.birthTime();
    if (!info.exists() || !t.isValid()) return false;
    // This base time is a UTC instant, while the playlist's is a civil date without a zone.
    // m_metaSourceKind tells which of the two m_baseTime holds.
    m_baseTime = FileTimeOf(t);
    return true;
}

bool CAVCPlayerGraph::ReadFileModifiedDate(const QString& fileName)
{
    const QFileInfo info(fileName);
    const QDateTime t = info.lastModified();
    if (!info.exists() || !t.isValid()) return false;
    m_baseTime = FileTimeOf(t);
    return true;
}

// ---- building ------------------------------------------------------------------------------------

HRESULT CAVCPlayerGraph::CreateVideoDecoder(const GUID& clsid, const QString& name)
{
    // Kept beyond this call because ChangeRenderer hands the class id on when the renderer is
    // swapped.
    m_decoderClsid = clsid;
    return CreateChosenDecoder(clsid, CLSID_OwnAvcDecoder, name, QStringLiteral("AVC"), QStringLiteral("AVC Decoder"),
                               kDecoderFewThreads | kDecoderCueAtOnce, &m_videoDecoder, &m_ownDecoder);
}

HRESULT CAVCPlayerGraph::BuildAudio(const GUID& ac3Decoder, const QString& ac3Name)
{
    ComPtr<IBaseFilter> renderer;
    HRESULT hr = S_OK;
    // Kind 3 goes through the chosen decoder, any other kind through the PCM transform. Both
    // branches leave the renderer connected, which the last line of the method depends on.
    if (m_demux->AudioKind() == 3) {
        ComPtr<IBaseFilter> decoder;
        hr = AddNewFilter(ac3Decoder, QStringLiteral("Audio Decoder"),
                          DecoderLoadFailureText(QStringLiteral("Could not load the third-party audio decoder:"),
                                                 ac3Name, ac3Decoder),
                          QStringLiteral("Could not add Audio decoder"), &decoder);
        if (FAILED(hr)) return hr;
        ComPtr<IPin> audioPin;
        // With video on, the video pin is connected by now, so the first free output is the audio
        // pin. That is why Build must connect the picture before it calls this method.
        hr = FindUnconnectedPin(m_demuxFilter.Get(), PINDIR_OUTPUT, &audioPin);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get audio output pin"));
        hr = ConnectPinToFilterDirect(m_graph.Get(), audioPin.Get(), decoder.Get(), nullptr);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to audio decoder"));
        ComPtr<IPin> decoderOut;
        hr = FindUnconnectedPin(decoder.Get(), PINDIR_OUTPUT, &decoderOut);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get audio decoder output pin"));
        if (FAILED(hr = AddAudioRenderer(&renderer))) return hr;
        hr = ConnectPinToFilterDirect(m_graph.Get(), decoderOut.Get(), renderer.Get(), nullptr);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not render audio output"));
        // The success codes are not taken as proof. Both pins must still be connected after the
        // last step, otherwise the user is told which decoder does not fit, by name and class id.
        if (!IsPinConnected(audioPin.Get()) || !IsPinConnected(decoderOut.Get()))
            return Fail(E_FAIL, QStringLiteral("Third-party AVCHD audio decoder filter is not compatible with VOKT Pro "
                                               "player:\r\n\r\nName:\t%1\r\nGUID:\t%2")
                                    .arg(ac3Name, ac3Decoder.ToString()));
    } else {
        if (FAILED(hr = AddAudioRenderer(&renderer))) return hr;
        auto* swap = new (std::nothrow) CPCMAudioTrans();
        if (!swap) return Fail(E_FAIL, QStringLiteral("Could not create PCM Transform"));
        ComPtr<IBaseFilter> pcm(swap);
        hr = m_graph->AddFilter(pcm.Get(), QStringLiteral("PCM Trans"));
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add PCM Transform"));
        hr = ConnectFiltersDirect(m_graph.Get(), m_demuxFilter.Get(), pcm.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect PCM to transform"));
        hr = ConnectFiltersDirect(m_graph.Get(), pcm.Get(), renderer.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not render PCM output"));
    }
    // The local pointer goes away on return, but the graph holds the filter it was given, so the
    // clock's source lives on.
    return ClockFrom(renderer.Get());
}

HRESULT CAVCPlayerGraph::BuildMeta(int32_t panelWidth, int32_t panelHeight)
{
    ComPtr<CAVCVideoMetaTrans> overlay;
    if (FAILED(CreateComObject(&overlay)) || !overlay)
        return Fail(E_FAIL, QStringLiteral("Could not create the Meta Filter"));
    // The raw pointer gives access to the overlay's own members, while m_overlayFilter holds the
    // reference that keeps it valid once the local pointer is gone.
    m_overlay = overlay.Get();
    m_overlayFilter = ComPtr<IBaseFilter>(overlay.Get());
    // Frame rate and height come from the clip's index, so Build has to copy them into the members
    // before this runs.
    m_overlay->SetFrameRate(m_tickCount, m_timeScale, m_height);
    m_overlay->m_panelWidth = panelWidth;
    m_overlay->m_outputWidth = panelWidth;
    m_overlay->m_panelHeight = panelHeight;
    m_overlay->UpdateLayout();
    // The overlay gets the date source, time shift and display settings before it joins the graph,
    // so the first record it receives already meets them.
    PassMetaSource();
    PassTimeShift();
    PassDisplaySettings();
    HRESULT hr = m_graph->AddFilter(m_overlayFilter.Get(), QStringLiteral("AVC Metadata"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Meta filter"));
    // The Meta pin itself: with the sound off the Audio pin is still the first unconnected output.
    hr = ConnectPinToFilterDirect(m_graph.Get(), m_demux->GetPin(2), m_overlayFilter.Get(), nullptr);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to Meta filter"));
    return AddPanelRenderer(m_overlayFilter.Get(), QStringLiteral("Could not add Meta renderer"),
                            QStringLiteral("Could not connect meta to renderer"));
}

HRESULT CAVCPlayerGraph::Build(const QString& fileName, int32_t rendererKind, const GUID& avcDecoder,
                               const QString& avcName, const GUID& ac3Decoder, const QString& ac3Name,
                               int32_t panelWidth, int32_t panelHeight)
{
    if (!m_videoOn && !m_audioOn) return E_FAIL;
    m_fileName = fileName;
    HRESULT hr = CreateGraph(&m_graph, &m_mediaControl, &m_mediaEvent, &m_mediaSeeking,
                             QStringLiteral("Could not create the Seek object"));
    if (FAILED(hr)) return hr;

    m_rendererKind = rendererKind;
    if (m_videoOn) {
        // Renderer and decoder are created before the clip is opened but not joined yet:
        // ConnectDecoderToRenderer does that further down, once the demultiplexer is in the graph.
        hr = AddVideoRenderer(QStringLiteral("Could not add renderer"),
                              QStringLiteral("Could not initialise video renderer"));
        if (FAILED(hr) || FAILED(hr = CreateVideoDecoder(avcDecoder, avcName))) return hr;
    }

    auto* demux = new (std::nothrow) AVCDemultiplexor();
    if (!demux) return Fail(E_FAIL, QStringLiteral("Could not create the AVC reader"));
    m_demuxFilter = ComPtr<IBaseFilter>(demux);
    m_demux = demux;
    int32_t reason = 0;
    demux->Load(fileName, &reason);
    // The outcome of loading is read from reason, where 0 means success. On any other value the
    // demultiplexer supplies the text for the user.
    if (reason != 0) return Fail(E_FAIL, demux->LoadFailureText());

    // Has to stand between Load, which makes the stream's properties known, and BuildMeta, which
    // passes the resolved date to the overlay.
    ResolveMetaSource();
    const AVCClipIndex& ix = demux->Index();
    m_width = ix.width;
    m_height = ix.height;
    m_timeScale = ix.timing.timeScale;
    m_tickCount = ix.timing.tickCount;

    hr = m_graph->AddFilter(m_demuxFilter.Get(), QStringLiteral("AVC Reader"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add AVC reader"));
    ComPtr<IPin> readerPin;
    hr = FindUnconnectedPin(m_demuxFilter.Get(), PINDIR_OUTPUT, &readerPin);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get AVC reader pin"));

    if (m_videoOn) {
        // Takes the video pin, which leaves audio as the next free output for BuildAudio. The
        // decoder's output pin is kept for a later change of renderer.
        hr = ConnectDecoderToRenderer(m_demuxFilter.Get(), m_videoDecoder.Get(), &m_decoderOutput,
                                      QStringLiteral("AVC"), avcName, avcDecoder);
        if (FAILED(hr)) return hr;
    }

    if (FAILED(hr = ReadBarSpan())) return hr;
    if (m_videoOn && IsWindowedRenderer(rendererKind) && FAILED(hr = ConfigureWindowed(m_videoRenderer.Get(), true)))
        return hr;
    if (m_audioOn && FAILED(hr = BuildAudio(ac3Decoder, ac3Name))) return hr;
    // The metadata side needs both renderers (the main window always builds with all three on).
    if (m_metaOn && m_videoOn && FAILED(hr = BuildMeta(panelWidth, panelHeight))) return hr;
    if (m_videoOn && FAILED(hr = SetAspectModes())) return hr;
    // Reached only when each step before it succeeded, so a build that failed halfway does not
    // send events to the window.
    return SendEventsToWindow(m_mediaEvent.Get());
}

// ---- playback control ------------------------------------------------------------------------------

HRESULT CAVCPlayerGraph::GetState(OAFilterState* state)
{
    if (!m_mediaControl) return E_FAIL;
    // Waits at most 500 ms. A graph still changing state by then answers with a success code other
    // than S_OK, so testing for failure alone does not show that the state is settled.
    return m_mediaControl->GetState(500, state);
}

HRESULT CAVCPlayerGraph::WaitForState(bool cueAccepted, OAFilterState* state)
{
    return WaitForGraphState(m_mediaControl.Get(), cueAccepted, state);
}

HRESULT CAVCPlayerGraph::Pause()
{
    if (!m_mediaControl) return E_FAIL;
    // The position due by the clock: what is on screen when the renderer keeps up.
    int64_t onScreen = 0;
    // Asked before the pause, while the clock is still running. It serves as the fallback when the
    // renderer's picture cannot be matched to a record afterwards.
    const bool due = m_overlay && m_overlay->GetCurrentPosition(&onScreen) == S_OK;
    if (const HRESULT hr = PauseAndConfirm(); hr != S_OK) return hr;
    // The demultiplexer delivers again from the group of the picture on screen, which stays shown: the
    // picture the renderer holds, else the one due by the clock. Neither known (the panel has not caught
    // up yet), the demultiplexer stays where it is rather than going back to the start.
    AVCMetaSnapshot shown;
    // The result of either seek is dropped: the graph is paused by now, and that is what the
    // caller asked for.
    if (ShownPicture(&shown) && m_demux) SeekToPicture(shown);
    else if (due) SetPosition(onScreen);
    return S_OK;
}

HRESULT CAVCPlayerGraph::SeekToPicture(const AVCMetaSnapshot& shown)
{
    // The byte position only leads to a group of pictures, and the PTS picks the picture within
    // it. The aim is cleared whether or not the seek worked, otherwise the next ordinary seek
    // would still look for this picture.
    if (m_demux) m_demux->AimAtPicture(shown.pts);
    const HRESULT hr = SetPosition(LONGLONG(shown.position));
    if (m_demux) m_demux->AimAtPicture(std::nullopt);
    return hr;
}

HRESULT CAVCPlayerGraph::PauseAndConfirm()
{
    if (!m_mediaControl)
        return E_FAIL;
    HRESULT hr = m_mediaControl->Pause();
    SleepMs(0);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not pause filter graph"));
    OAFilterState state = 0;
    // IMediaControl::Pause may return before the filters have finished changing state, so its
    // success is not enough and the state is waited for.
    hr = WaitForState(true, &state);
    // VFW_S_CANT_CUE counts as paused: the graph has changed state but has no data to cue, as can
    // happen at the end of a stream.
    if (hr != S_OK && hr != VFW_S_CANT_CUE)
        return Fail(hr, QStringLiteral("Failed to get paused graph state"));
    if (state != State_Paused)
        return Fail(E_FAIL, QStringLiteral("Failed to confirm pause"));
    return S_OK;
}

bool CAVCPlayerGraph::ShownPicture(AVCMetaSnapshot* shown)
{
    // The renderer itself is asked, not the graph, because the position wanted is that of the
    // picture it holds.
    const auto seeking = ComPtr<IBaseFilter>(m_videoRenderer).As<IMediaSeeking>();
    LONGLONG at = 0;
    // Neighbouring pictures lie a whole frame apart, so a tolerance of half a frame matches the
    // record of one picture and not the next. The wait allows for a record that reaches the
    // overlay later than its picture reaches the renderer.
    return m_overlay && seeking && seeking->GetCurrentPosition(&at) == S_OK &&
           m_overlay->SnapshotAt(at, HalfFrame(), kStillRecordWait, shown);
}

bool CAVCPlayerGraph::PausedPicture(AVCMetaSnapshot* shown, DWORD waitMs)
{
    // Starts as running so that a query which sets nothing cannot pass for a pause. S_OK is
    // required as well, since a change still under way gives another code. A stopped graph passes
    // too. waitMs limits this query only: ShownPicture brings its own wait.
    OAFilterState state = State_Running;
    return m_mediaControl && m_mediaControl->GetState(waitMs, &state) == S_OK && state != State_Running &&
           ShownPicture(shown);
}

REFERENCE_TIME CAVCPlayerGraph::HalfFrame() const
{
    // From the exact rate: a whole number of ticks is not exact at 59.94 and 23.976 frames a second.
    const SpsTiming* t = m_demux && m_demux->Index().frameDuration > 0 ? &m_demux->Index().timing : nullptr;
    // With 1001 ticks at a scale of 30000, a frame is 333666 units of 100 ns and half of it
    // 166833. The 64-bit cast is needed because the product, about 10 billion, does not fit 32
    // bits. Without usable timing the answer is 20 ms, half a frame at 25 frames a second.
    return t && t->timeScale > 0 ? int64_t(t->tickCount) * 10000000 / t->timeScale / 2 : 200000;
}

HRESULT CAVCPlayerGraph::PauseAndSyncDemux()
{
    if (!m_mediaControl) return E_FAIL;
    HRESULT hr = m_mediaControl->Pause();
    SleepMs(0);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not pause filter graph"));
    OAFilterState state = 0;
    hr = WaitForState(true, &state);
    // After the end of the stream there may be nothing left to cue, so VFW_S_CANT_CUE is accepted
    // here as in PauseAndConfirm.
    if (hr != S_OK && hr != VFW_S_CANT_CUE) return Fail(hr, QStringLiteral("Failed to get paused graph state"));
    if (state != State_Paused) return Fail(E_FAIL, QStringLiteral("Failed to confirm pause"));
    if (m_demux) {
        AVCMetaSnapshot shown;
        // The demultiplexer has read ahead of the screen, so it is given the PTS of the picture
        // the renderer holds. If that is not known it gets no PTS and has to find the last frame
        // by itself.
        m_demux->SyncToLastFrame(ShownPicture(&shown) ? std::optional<uint64_t>(shown.pts) : std::nullopt);
    }
    return S_OK;
}

HRESULT CAVCPlayerGraph::GetCapabilities(DWORD* capabilities)
{
    if (!m_mediaSeeking) return E_NOINTERFACE;
    const HRESULT hr = m_mediaSeeking->GetCapabilities(capabilities);
    return FAILED(hr) ? Fail(hr, QStringLiteral("Could not get capabilities")) : hr;
}

HRESULT CAVCPlayerGraph::ShownSpanPosition(int64_t* at)
{
    if (!m_overlay) return E_NOINTERFACE;
    // Paused, the picture the renderer holds (once the pause's re-delivery has shown it): the panel filter
    // has taken in the pictures after it, so the one it took last is further on.
    AVCMetaSnapshot shown;
    if (at && PausedPicture(&shown, DWORD(kStillRecordWait.count()))) {
        *at = int64_t(shown.position);
        return S_OK;
    }
    // Used while the graph runs, and also when it is paused but the renderer's picture could not
    // be matched to a record.
    return m_overlay->GetCurrentPosition(at);
}

// The demultiplexer always knows its frame's position.
HRESULT CAVCPlayerGraph::DemuxSpanPosition(int64_t* at)
{
    if (!m_demux) return E_NOINTERFACE;
    m_demux->GetFramePosition(at);
    return S_OK;
}

HRESULT CAVCPlayerGraph::SetPosition(LONGLONG position)
{
    if (!m_mediaSeeking) return E_NOINTERFACE;
    // Only the lower end is limited here. A position past the end goes to the graph as it is.
    if (position < 0) position = 0;
    // Only the current position moves; the stop position is left alone.
    const HRESULT hr =
        m_mediaSeeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    return FAILED(hr) ? Fail(hr, QStringLiteral("Could not set position")) : hr;
}

HRESULT CAVCPlayerGraph::SeekToFrame(int64_t bar)
{
    // Limited before the comparison below, so that an out-of-range request is matched by the bar
    // step it really leads to.
    bar = std::clamp<int64_t>(bar, 0, INT32_MAX);
    if (!m_mediaControl) return E_FAIL;
    // The bar of the picture on screen (where a pause leaves the slider) goes to that very picture: the
    // bar's share of the file's bytes may fall on another picture of its group. A seek still under way
    // (a drag) is not waited for.
    AVCMetaSnapshot shown;
    const bool onScreen = PausedPicture(&shown, 0) && SpanToBar(int64_t(shown.position)) == bar;
    const bool vmr7 = IsVmr7Renderer(m_rendererKind);
    OAFilterState state = 0;
    if (vmr7) {
        // The record of the picture on screen was fetched above, before this stop, since a stopped
        // renderer can no longer be relied on to hold that picture.
        m_mediaControl->Stop();
        WaitForState(false, &state);
    }
    HRESULT hr = onScreen ? SeekToPicture(shown) : SetPosition(BarToSpan(bar));
    // Here the window hears how the pause went, not the seek.
    if (vmr7) hr = PauseAndWaitForGraph(m_mediaControl.Get());
    return hr;
}

// Single pictures and whole groups share StepDemux, so the handling of the VMR7 stop is the same
// for both.
HRESULT CAVCPlayerGraph::StepFrame(bool forward) { return StepDemux(false, forward); }

HRESULT CAVCPlayerGraph::StepGop(bool forward) { return StepDemux(true, forward); }

HRESULT CAVCPlayerGraph::StepDemux(bool gop, bool forward)
{
    if (!m_demux) return E_UNEXPECTED;
    // The group of pictures is this reader's place, set again after the stop.
    auto stop = [this] {
        // Group position and index within the group are read before Stop and set again after it.
        // The step then counts from the picture the reader was at, not from wherever stopping left
        // it.
        const LONGLONG at = m_demux->GopPosition();
        const int index = m_demux->FrameIndex();
        Stop();
        m_demux->SeekToTime(at, index);
    };
    return MoveAroundVmr7Stop(IsVmr7Renderer(m_rendererKind), m_mediaControl.Get(), stop,
                              [&] { return gop ? m_demux->StepGop(forward) : m_demux->StepFrame(forward); });
}

bool CAVCPlayerGraph::GetGraphEvent(long* code, LONG_PTR* param)
{
    return DrainPlayerGraphEvents(m_mediaEvent.Get(), m_rendererPin.Get(), code, param);
}

// ---- display -------------------------------------------------------------------------------------

HRESULT CAVCPlayerGraph::SetVideoPosition(RECT* destination, const RECT& source)
{
    if (!destination) return E_POINTER;
    // Worked on as a copy, because the window's size is still read from *destination while the
    // fitted rectangle is being made. A window at 100,50 to 740,410 is fitted as 0,0 to 640,360.
    RECT dst = *destination;
    // The picture is fitted into the window's size counted from 0, and the window's rectangle becomes it.
    if (m_forceAspect || m_pVideoWindow)
        dst = LetterboxRect(DisplayWidth(source), source.bottom - source.top,
                            RECT{0, 0, destination->right - destination->left, destination->bottom - destination->top});
    const HRESULT hr = PlaceVideoRenderer(*this, source, dst);
    *destination = dst;
    // Both rectangles are kept, even when placing failed, because GetCurrentImage computes its
    // letterbox from them.
    m_videoRect = *destination;
    m_sourceRect = source;
    return hr;
}

HRESULT CAVCPlayerGraph::GetVideoSize(LONG* width, LONG* height) { return ShownVideoSize(width, height); }

bool CAVCPlayerGraph::CopyCurrentMeta(uint64_t* pts, uint32_t* flags, MdpmTagTable* table, AVCSystemTime* time)
{
    if (!m_overlay) return false;
    // The values are copied out of one snapshot, so PTS, flags, tags and time belong to the same
    // picture. A caller may pass null for those it does not want.
    AVCMetaSnapshot s;
    // The picture taken last, else the first picture after the last seek.
    if (!m_stillKnown || !m_overlay->SnapshotAt(m_stillPosition, HalfFrame(), kStillRecordWait, &s))
        s = m_overlay->Snapshot();
    if (pts) *pts = s.pts;
    if (flags) *flags = s.flags;
    if (table) *table = s.table;
    if (time) *time = s.time;
    return true;
}

// Answers 0 before a demultiplexer exists, which callers cannot tell from a clip that really
// starts at 0.
uint64_t CAVCPlayerGraph::ClipStartPts() const { return m_demux ? m_demux->FileStartPts() : 0; }

// SetVideoPosition must have run first, since the source and video rectangles used here are the
// ones it stored.
HRESULT CAVCPlayerGraph::GetCurrentImage(BITMAPINFOHEADER* header, BYTE** image)
{
    // The grab is letterboxed for the source inside the video rectangle, then put back.
    return GrabCurrentImage(header, image,
                            LetterboxRect(m_sourceRect.right - m_sourceRect.left,
                                          m_sourceRect.bottom - m_sourceRect.top, m_videoRect));
}

HRESULT CAVCPlayerGraph::ChangeRenderer(int32_t kind)
{
    // The decoder and its output pin go by address so that the swap can replace them in place. The
    // flags are those of CreateVideoDecoder, so a decoder made again for the new renderer is set
    // up like the first.
    return SwapVideoRenderer(kind, {m_ownDecoder, &m_decoderClsid, QStringLiteral("AVC Decoder"),
                                    kDecoderFewThreads | kDecoderCueAtOnce, &m_videoDecoder, &m_decoderOutput});
}
