/*
 * Sets up and controls a playback graph: it creates the graph and its control interfaces, brings
 * in decoder and renderers, and answers for state, size, still picture and bar position. Replacing
 * the video renderer follows a fixed course: stop, detach, release the old interfaces, add,
 * connect, then set up window and aspect. That course rests on m_rendererPin, the renderer input
 * noted after each connection, from which the next detach finds the pin upstream. m_rendererKind
 * decides what is created, and the interface pointers of each role decide which renderer calls are
 * used. Failures mostly pass through Fail with a text for the user.
 */
#include "foundation/PlayerGraph.h"

#include <chrono>
#include <thread>

#include "foundation/CodecUtils.h"
#include "foundation/EvrStill.h"
#include "foundation/PlayerSteps.h"
#include "foundation/PinHelpers.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/VideoDecoderFilter.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/codecs/DmoInterfaces.h"
#include "platform/graph/FilterGraph.h"
#include "platform/render/VideoRenderer.h"

// Both texts are static and made once, so the returned reference stays good after the call.
const QString& RendererMismatchText(bool vmr7)
{
    static const QString vmr7Text = QStringLiteral(
        "The third-party video decoder and the VMR7 renderer could not find a mutually agreeable media type.\n\n"
        "The VMR7 renderer is more limited and is not recommended, so the easiest solution is to select a different "
        "renderer in Tools>Options>Rendering.\n\nAlternatively, you could try selecting a different video decoder in "
        "Tools>Options>Video\u00A0Decoders, or try checking the properties of the video decoder.");
    static const QString text = QStringLiteral(
        "The third-party video decoder and the renderer could not find a mutually agreeable media type.\n\n"
        "The easiest solution is to try selecting a different video decoder in Tools>Options>Video\u00A0Decoders. "
        "Alternatively you could try checking the properties of the video decoder but this usually requires more "
        "expertise.");
    return vmr7 ? vmr7Text : text;
}

// The arguments go into the second literal only, since the member call binds before the plus; a
// percent sign in `what` stays as it is. Both are filled in one pass, so a decoder name containing
// %2 is not expanded either.
QString DecoderLoadFailureText(const QString& what, const QString& name, REFCLSID clsid)
{
    return what + QStringLiteral("\r\n\r\nName:\t%1\r\nGUID:\t%2").arg(name, clsid.ToString()) +
           QStringLiteral("\r\n\r\nThe decoder's registration with Windows seems to be damaged. If this problem "
                          "persists, please try uninstalling and then reinstalling the decoder. If that does not work "
                          "then you may have to reinstall Windows to fix its registration mechanism.");
}

// Gives 0 for stopped, 1 for paused, 2 for running, and -1 without a control interface or when
// GetState fails. GetState may wait up to 500 ms for a change under way, so the caller can block
// that long.
int CPlayerGraph::State() const
{
    OAFilterState state = State_Stopped;
    if (!m_mediaControl || FAILED(m_mediaControl->GetState(500, &state))) return -1;
    return int(state);
}

HRESULT CPlayerGraph::Run()
{
    if (!m_mediaControl) return E_NOINTERFACE;
    const HRESULT hr = m_mediaControl->Run();
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not run filter graph"));
    OAFilterState state = 0;
    // Run may return before the graph has got there, so the result is that of the wait. Only a
    // refused Run is reported with a text.
    return WaitForGraphState(m_mediaControl.Get(), false, &state);
}

// The answer of the control's Stop is dropped; what counts is the result of the wait after it.
HRESULT CPlayerGraph::Stop()
{
    if (!m_mediaControl) return E_NOINTERFACE;
    m_mediaControl->Stop();
    OAFilterState state = 0;
    return WaitForGraphState(m_mediaControl.Get(), false, &state);
}

// Can be called before there is a renderer: the kind is then only remembered. With one in place it
// is resolved first and passed on afterwards.
void CPlayerGraph::SetMetaSource(int32_t kind)
{
    m_metaSourceKind = kind;
    if (!HasVideoRenderer()) return;
    ResolveMetaSource();
    PassMetaSource();
}

// The shift is stored in any case and passed on at once only when a video renderer exists.
void CPlayerGraph::SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                                int32_t seconds)
{
    m_timeShiftOn = on;
    m_timeShift = {years, months, days, hours, minutes, seconds};
    if (HasVideoRenderer()) PassTimeShift();
}

// Event notification is switched off first, so that stopping posts nothing more to the window. The
// renderer windows are given back only once the graph has been told to stop.
void CPlayerGraph::StopForGood()
{
    if (m_mediaEvent) m_mediaEvent->SetNotifyWindow(nullptr, 0, 0);
    if (m_mediaControl) m_mediaControl->Stop();
    if (m_pVideoWindow) GiveBackRendererWindow(m_pVideoWindow.Get(), m_hwndVideo);
    if (m_pMetaVideoWindow) GiveBackRendererWindow(m_pMetaVideoWindow.Get(), m_hwndMeta);
    m_pVideoWindow = nullptr;
    m_pMetaVideoWindow = nullptr;
}

// Drops what is held of one renderer: its window and the display, size and picture interfaces. It
// has to run before a renderer is replaced, because ShownVideoSize, GrabCurrentImage and
// ReconnectRenderer choose their way by which of these pointers is set; one left over would send
// them to the removed renderer.
void CPlayerGraph::ReleaseRendererWindow(bool primary)
{
    ComPtr<IVideoWindow>& window = primary ? m_pVideoWindow : m_pMetaVideoWindow;
    if (window) GiveBackRendererWindow(window.Get(), primary ? m_hwndVideo : m_hwndMeta);
    window = nullptr;
    (primary ? m_pBasicVideo : m_pMetaBasicVideo) = nullptr;
    (primary ? m_pDisplay : m_pMetaDisplay) = nullptr;
    (primary ? m_pWc9 : m_pMetaWc9) = nullptr;
    (primary ? m_pWc7 : m_pMetaWc7) = nullptr;
}

HRESULT CPlayerGraph::SetMetaVideoPosition(int32_t offset, const RECT& panel, RECT* window)
{
    if (!window) return E_POINTER;
    const HRESULT hr = PlaceMetaRenderer(*this, offset, panel, window);
    m_metaRect = *window;
    return hr;
}

// The cast finds a renderer of the program's own base class and gives null for a foreign one,
// which then keeps its usual behaviour. The panel's renderer is never readied this way. The flag
// is set before the configuration by kind.
HRESULT CPlayerGraph::ConfigureRenderer(IBaseFilter* renderer, bool primary, int32_t kind)
{
    auto* readied = m_readyWhilePaused && primary ? dynamic_cast<vokt::render::CVideoRendererBase*>(renderer) : nullptr;
    if (readied) readied->SetReadyWhilePaused(true);
    return ConfigureRendererOfKind(*this, renderer, kind, primary);
}

// Called once the renderer is connected. The text of a failure comes from the setup step that
// failed, not from here.
HRESULT CPlayerGraph::ConfigureWindowed(IBaseFilter* renderer, bool primary)
{
    QString error;
    const HRESULT hr = SetUpWindowedRenderer(*this, renderer, primary, m_notifyWindow, &error);
    return FAILED(hr) ? Fail(hr, error) : hr;
}

HRESULT CPlayerGraph::SetAspectMode(IBaseFilter* renderer, bool primary, DWORD mode)
{
    if (!renderer) return E_POINTER;
    return SetRendererAspectMode(*this, renderer, m_rendererKind, primary, mode);
}

// The video renderer gets mode 0 when an aspect is forced and 1 otherwise; the panel gets 1 in
// both cases. A missing renderer counts as success, and a failure on the video renderer leaves the
// panel's untouched.
HRESULT CPlayerGraph::SetAspectModes()
{
    HRESULT hr = m_videoRenderer ? SetAspectMode(m_videoRenderer.Get(), true, m_forceAspect ? 0 : 1) : S_OK;
    if (SUCCEEDED(hr) && m_metaRenderer) hr = SetAspectMode(m_metaRenderer.Get(), false, 1);
    return FAILED(hr) ? Fail(hr, QStringLiteral("Could not set aspect ratio mode")) : hr;
}

// Creates by m_rendererKind, so a caller changing the kind sets that first. The renderer is
// configured but not yet connected; ConnectVideoRenderer comes next.
HRESULT CPlayerGraph::AddVideoRenderer(const QString& addText, const QString& configureText)
{
    HRESULT hr = CreateRendererOfKind(m_graph.Get(), m_rendererKind, &m_videoRenderer);
    if (FAILED(hr)) return Fail(hr, addText);
    hr = ConfigureRenderer(m_videoRenderer.Get(), true, m_rendererKind);
    if (FAILED(hr)) return Fail(hr, configureText);
    return S_OK;
}

// Unlike AddVideoRenderer this also connects: the renderer is configured first, then joined to the
// panel filter, and gets its window last.
HRESULT CPlayerGraph::AddPanelRenderer(IBaseFilter* panelFilter, const QString& addText, const QString& connectText)
{
    HRESULT hr = CreateRendererOfKind(m_graph.Get(), m_rendererKind, &m_metaRenderer);
    if (FAILED(hr)) return Fail(hr, addText);
    hr = ConfigureRenderer(m_metaRenderer.Get(), false, m_rendererKind);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not initialise Meta renderer"));
    // The panel is no interlaced picture.
    TurnOffDeinterlacing(m_metaRenderer.Get(), m_rendererKind);
    hr = ConnectPanelRenderer(m_graph.Get(), panelFilter, m_metaRenderer.Get(), connectText);
    // Returned as it is, since ConnectPanelRenderer has already reported it through Fail; the same
    // holds for ConfigureWindowed below.
    if (FAILED(hr)) return hr;
    if (IsWindowedRenderer(m_rendererKind) && FAILED(hr = ConfigureWindowed(m_metaRenderer.Get(), false))) return hr;
    return S_OK;
}

// Without a forced aspect this is the plain source width. Otherwise the width follows from the
// height alone: 576 lines give 768 at 4:3 and 1024 at 16:9. Division truncates, so 480 lines at
// 16:9 give 853.
LONG CPlayerGraph::DisplayWidth(const RECT& source) const
{
    if (!m_forceAspect) return source.right - source.left;
    const LONG height = source.bottom - source.top;
    // Video of 1080 lines is often coded as 1088, the next multiple of 16. Counting the padding
    // would give 1088 * 16 / 9 = 1934 instead of 1920.
    const LONG shown = height == 1088 ? 1080 : height;
    // Only the value 1 selects 4:3; any other value gives 16:9.
    return m_forcedAspect == 1 ? shown * 4 / 3 : shown * 16 / 9;
}

HRESULT CPlayerGraph::ShownVideoSize(LONG* width, LONG* height)
{
    if (!width || !height) return E_POINTER;
    // Only the mixing renderer's aspect and the basic renderer's width differ from the picture's own size.
    if (m_pDisplay) {
        // The height is kept and the width worked out from the aspect: 720 x 576 with an aspect of
        // 16 x 9 gives 576 * 16 / 9 = 1024. The product is taken in 64 bits so that it cannot
        // overflow, and an aspect height of 0 falls back to the native width.
        SIZE native, aspect;
        const HRESULT hr = m_pDisplay->GetNativeVideoSize(&native, &aspect);
        if (FAILED(hr)) return hr;
        *height = native.cy;
        *width = aspect.cy ? LONG(int64_t(native.cy) * aspect.cx / aspect.cy) : native.cx;
        return S_OK;
    }
    const HRESULT hr = GetNativeVideoSize(width, height);
    // The basic interface decides the width only when neither of the two windowless interfaces is
    // there.
    if (SUCCEEDED(hr) && !m_pWc9 && !m_pWc7 && m_pBasicVideo) *width = BasicVideoWidth(*width, *height);
    return hr;
}

HRESULT CPlayerGraph::GrabCurrentImage(BITMAPINFOHEADER* header, BYTE** image, const RECT& stillFit)
{
    if (!header || !image) return E_POINTER;
    *header = BITMAPINFOHEADER{};
    *image = nullptr;
    // Picks the source of the picture in a fixed order, the mixing renderer's display first, and
    // fails when no interface is set. Only the first way is given the header; with the other two
    // it stays zeroed as set above.
    auto grab = [&]() -> HRESULT {
        if (m_pDisplay) return GrabEvrStill(m_pDisplay.Get(), stillFit, m_videoRect, header, image);
        if (m_pWc9) return m_pWc9->GetCurrentImage(image);
        if (m_pWc7) return m_pWc7->GetCurrentImage(image);
        return E_FAIL;
    };
    // The grab is handed over as a call, together with the renderer and the remembered position of
    // the last still.
    return GrabShownPicture(m_videoRenderer.Get(), image, grab, &m_stillPosition, &m_stillKnown);
}

// `setup` is a set of independent bits, so several settings can apply to one decoder. Both callers
// do this before the decoder joins the graph.
void CPlayerGraph::SetUpDecoder(IBaseFilter *decoder, int setup)
{
    if (setup & kDecoderFewThreads)
        vokt::codecs::UseFewDecoderThreads(decoder);
    if (setup & kDecoderOneThread)
        vokt::codecs::UseOneDecoderThread(decoder);
    if (setup & kDecoderCueAtOnce)
        vokt::codecs::CueDecoderAtOnce(decoder);
}

// Loads the decoder of the chosen class, applies `setup` and adds it to the graph, still
// unconnected. *own tells the caller whether it is the program's own decoder, which is made by
// CreateOwnCodecFilter instead of through COM registration.
HRESULT CPlayerGraph::CreateChosenDecoder(REFCLSID clsid, REFCLSID ownClsid, const QString& chosenName,
                                          const QString& codec, const QString& filterName, int setup,
                                          ComPtr<IBaseFilter>* decoder, bool* own)
{
    HRESULT hr = S_OK;
    *own = clsid == ownClsid;
    if (*own) {
        hr = CreateOwnCodecFilter(clsid, *decoder);
        if (FAILED(hr) || !*decoder)
            return Fail(FAILED(hr) ? hr : E_FAIL,
                        QStringLiteral("Failed to load Intel QuickSync video decoder. Try reinstalling VOKT Pro."));
    } else {
        hr = CoCreateInstance(clsid, *decoder);
        // One more try for this code alone; the second answer then decides.
        if (hr == REGDB_E_CLASSNOTREG) hr = CoCreateInstance(clsid, *decoder);
        // The class exists but does not offer the filter interface.
        if (hr == E_NOINTERFACE) {
            // A media object rather than a filter: hosted by the wrapper filter.
            ComPtr<IBaseFilter> wrapper;
            hr = CoCreateInstance(CLSID_DMOWrapperFilter, wrapper);
            if (SUCCEEDED(hr) && wrapper) {
                auto init = wrapper.As<IDMOWrapperFilter>();
                // The wrapper has to be told which media object to host before it is of use, so it
                // becomes the decoder only when Init succeeds. A wrapper without the Init
                // interface counts as E_NOINTERFACE.
                hr = init ? init->Init(clsid, DMOCATEGORY_VIDEO_DECODER) : E_NOINTERFACE;
                if (SUCCEEDED(hr)) *decoder = wrapper;
            } else if (SUCCEEDED(hr)) {
                hr = E_FAIL;
            }
        }
        // Catches both ways of failing, an error code and success without an object; the latter is
        // reported as E_FAIL.
        if (FAILED(hr) || !*decoder)
            return Fail(
                FAILED(hr) ? hr : E_FAIL,
                DecoderLoadFailureText(QStringLiteral("Could not load the third-party %1 video decoder::").arg(codec),
                                       chosenName, clsid));
    }
    SetUpDecoder(decoder->Get(), setup);
    hr = m_graph->AddFilter(decoder->Get(), filterName);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add third-party %1 video decoder").arg(codec));
    return S_OK;
}

// Joins reader to decoder, then decoder to renderer. The order matters because a decoder commonly
// offers output types only once its input type is settled. The output pin found is left in
// *decoderOutput for the caller.
HRESULT CPlayerGraph::ConnectDecoderToRenderer(IBaseFilter* reader, IBaseFilter* decoder, ComPtr<IPin>* decoderOutput,
                                               const QString& codec, const QString& chosenName, REFCLSID clsid)
{
    const QString nameGuid = QStringLiteral(":\r\n\r\nName:\t%1\r\nGUID:\t%2").arg(chosenName, clsid.ToString());
    HRESULT hr = ConnectFiltersDirect(m_graph.Get(), reader, decoder);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not connect video to third-party %1 video decoder filter").arg(codec) +
                            nameGuid);
    hr = FindUnconnectedPin(decoder, PINDIR_OUTPUT, decoderOutput);
    if (FAILED(hr))
        return Fail(hr,
                    QStringLiteral("Could not find an output pin for third-party %1 video decoder filter").arg(codec) +
                        nameGuid);
    hr = ConnectPinToFilterDirect(m_graph.Get(), decoderOutput->Get(), m_videoRenderer.Get(), nullptr);
    // A refusal over types is reported as E_FAIL with advice on choosing another decoder or
    // renderer. Other failures keep their own code.
    if (hr == VFW_E_CANNOT_CONNECT || hr == VFW_E_NO_ACCEPTABLE_TYPES)
        return Fail(E_FAIL, RendererMismatchText(IsVmr7Renderer(m_rendererKind)));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to video renderer."));
    // Failing to learn the renderer's input is no error here, but the pin stays empty, and a later
    // DetachVideoRenderer then fails.
    if (FAILED((*decoderOutput)->ConnectedTo(&m_rendererPin))) m_rendererPin = nullptr;
    return S_OK;
}

// Success without an object is turned into E_FAIL. When only adding fails, *filter still holds the
// created filter.
HRESULT CPlayerGraph::AddNewFilter(REFCLSID clsid, const QString& name, const QString& createText,
                                   const QString& addText, ComPtr<IBaseFilter>* filter)
{
    HRESULT hr = CoCreateInstance(clsid, *filter);
    if (FAILED(hr) || !*filter) return Fail(FAILED(hr) ? hr : E_FAIL, createText);
    hr = m_graph->AddFilter(filter->Get(), name);
    if (FAILED(hr)) return Fail(hr, addText);
    return S_OK;
}

HRESULT CPlayerGraph::AddAudioRenderer(ComPtr<IBaseFilter>* renderer)
{
    return AddNewFilter(CLSID_DSoundRender, QString(), QStringLiteral("Could not create Audio renderer"),
                        QStringLiteral("Could not add Audio renderer"), renderer);
}

// Makes the audio renderer's clock the one the graph runs by, so that the pictures are timed to
// the sound. If either the filter has no clock or the graph no media filter interface, the result
// is E_NOINTERFACE.
HRESULT CPlayerGraph::ClockFrom(IBaseFilter* audioRenderer)
{
    auto clock = ComPtr<IBaseFilter>(audioRenderer).As<IReferenceClock>();
    auto mediaFilter = m_graph.As<IMediaFilter>();
    const HRESULT hr = clock && mediaFilter ? mediaFilter->SetSyncSource(clock.Get()) : E_NOINTERFACE;
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set the reference clock"));
    return S_OK;
}

// Puts a fresh renderer of the same kind in place of the present one, while the panel's renderer
// is merely reconnected. The graph is left stopped; ReconnectAndShowAgain cues the picture
// afterwards.
HRESULT CPlayerGraph::ReconnectRenderer()
{
    if (!m_graph) return E_NOINTERFACE;
    // These renderers are left as they are, and the caller sees success.
    if (m_rendererKind == 5 || m_pDisplay) return S_OK;
    Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    HRESULT hr = S_OK;
    if (m_metaRenderer && FAILED(hr = ReconnectMetaRenderer(m_graph.Get(), m_metaRenderer.Get()))) return hr;
    ComPtr<IPin> upstream;
    // The upstream pin is kept here because detaching clears m_rendererPin, and the new renderer
    // has to be joined to the same output.
    hr = DetachVideoRenderer(m_graph.Get(), m_videoRenderer.Get(), &m_rendererPin, &upstream);
    if (FAILED(hr)) return hr;
    ReleaseRendererWindow(true);
    m_videoRenderer = nullptr;
    hr =
        AddVideoRenderer(QStringLiteral("Could not re-add renderer"), QStringLiteral("Could not reset video renderer"));
    if (FAILED(hr)) return hr;
    hr = AttachVideoRenderer(upstream.Get(), QStringLiteral("Could not reconnect video to renderer"));
    if (FAILED(hr)) return hr;
    if (IsWindowedRenderer(m_rendererKind) && FAILED(hr = ConfigureWindowed(m_videoRenderer.Get(), true))) return hr;
    return SetAspectMode(m_videoRenderer.Get(), true, m_forceAspect ? 0 : 1);
}

// Returns S_OK with the new kind in place and S_FALSE when the decoder refused it and the previous
// kind came back. S_FALSE passes SUCCEEDED, so a caller that wants to know which renderer is in
// use must test for it.
HRESULT CPlayerGraph::SwapVideoRenderer(int32_t kind, const OwnDecoder& own)
{
    if (!m_graph) return E_NOINTERFACE;
    if (kind > 5) return E_FAIL;
    Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ComPtr<IPin> upstream;
    HRESULT hr = DetachVideoRenderer(m_graph.Get(), m_videoRenderer.Get(), &m_rendererPin, &upstream);
    if (FAILED(hr)) return hr;
    ReleaseRendererWindow(true);
    m_videoRenderer = nullptr;
    // The program's own decoder is made anew along with the renderer. Its old output pin is gone
    // afterwards, so `upstream` is replaced by the new one.
    if (own.own) {
        hr = RenewOwnDecoder(m_graph.Get(), *own.clsid, own.name, own.setup, own.decoder, own.output, &upstream);
        if (FAILED(hr)) return hr;
    }

    const int32_t previous = m_rendererKind;
    // Has to change before AddVideoRenderer, which creates by it; the old value is kept for the
    // way back.
    m_rendererKind = kind;
    hr = AddVideoRenderer(QStringLiteral("Could not add new renderer"),
                          QStringLiteral("Could not change video renderer"));
    if (FAILED(hr)) return hr;
    hr = ConnectVideoRenderer(upstream.Get());
    // Only a refusal over types brings the previous kind back; another failure ends the swap.
    const bool fellBack = hr == VFW_E_CANNOT_CONNECT || hr == VFW_E_NO_ACCEPTABLE_TYPES;
    if (fellBack) {
        // The decoder cannot feed the new kind: the previous one comes back.
        m_graph->RemoveFilter(m_videoRenderer.Get());
        // Configuring the refused renderer may have set interfaces of its own, which must not
        // outlive it.
        ReleaseRendererWindow(true);
        m_videoRenderer = nullptr;
        m_rendererKind = previous;
        hr = AddVideoRenderer(QStringLiteral("Could not add prev renderer"),
                              QStringLiteral("Could not change prev video renderer"));
        if (FAILED(hr)) return hr;
        hr = ConnectVideoRenderer(upstream.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not reconnect prev renderer"));
    } else if (FAILED(hr)) {
        return Fail(hr, QStringLiteral("Could not connect new renderer"));
    }
    // Noted for the next detach, whichever of the two kinds was connected.
    hr = upstream->ConnectedTo(&m_rendererPin);
    if (FAILED(hr)) {
        m_rendererPin = nullptr;
        return Fail(hr, QStringLiteral("Could not get renderer pin"));
    }
    if (IsWindowedRenderer(m_rendererKind) && FAILED(hr = ConfigureWindowed(m_videoRenderer.Get(), true))) return hr;
    SetAspectMode(m_videoRenderer.Get(), true, m_forceAspect ? 0 : 1);
    // Fallen back: the previous kind is in place and the panel's branch untouched.
    if (fellBack) return S_FALSE;

    // The panel's renderer follows the new kind.
    IBaseFilter* panel = PanelFilter();
    // AddPanelRenderer brings in a converter and a renderer of its own, so the old branch is taken
    // off first.
    if (panel) CGraphHolder::RemoveDownstream(m_graph.Get(), panel);
    ReleaseRendererWindow(false);
    m_metaRenderer = nullptr;
    if (!panel) return S_OK;
    hr = AddPanelRenderer(panel, QStringLiteral("Could not re-add Meta renderer"),
                          QStringLiteral("Could not connect meta to renderer"));
    if (FAILED(hr)) return hr;
    return SetAspectMode(m_metaRenderer.Get(), false, 1);
}

// m_barSpan changes only on success; after a failure the last known span remains.
HRESULT CPlayerGraph::ReadBarSpan()
{
    LONGLONG duration = 0;
    const HRESULT hr = m_mediaSeeking ? m_mediaSeeking->GetDuration(&duration) : E_NOINTERFACE;
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get duration"));
    m_barSpan = duration;
    return hr;
}

// Both ends of the range count as steps: a range of 1000 has 1001. Widening before the addition
// keeps the largest range from overflowing.
HRESULT CPlayerGraph::BarStepCount(int64_t* count) const
{
    if (!count) return E_POINTER;
    *count = int64_t(m_barRange) + 1;
    return S_OK;
}

// Reads a position through the given method and converts it to a bar step. With E_NOINTERFACE *bar
// is not written. After another failure it is still set, from 0 if the method wrote nothing, and
// the failure is returned with it.
HRESULT CPlayerGraph::BarStepAt(HRESULT (CPlayerGraph::*read)(int64_t*), int64_t* bar)
{
    if (!bar) return E_POINTER;
    int64_t at = 0;
    const HRESULT hr = (this->*read)(&at);
    if (hr == E_NOINTERFACE) return hr;
    *bar = SpanToBar(at);
    return hr;
}

HRESULT CPlayerGraph::ShownBarStep(int64_t* bar) { return BarStepAt(&CPlayerGraph::ShownSpanPosition, bar); }

HRESULT CPlayerGraph::GetDemuxFrame(int64_t* bar) { return BarStepAt(&CPlayerGraph::DemuxSpanPosition, bar); }

int64_t CPlayerGraph::ShownFrame()
{
    int64_t at = 0;
    // Any answer but S_OK, S_FALSE included, counts as the start.
    if (GetCurrentFrame(&at) != S_OK) at = 0;
    return at;
}

// The seek comes first so that pausing cues the picture at the new position. Only the result of
// Pause is returned.
HRESULT CPlayerGraph::CueFrame(int64_t position)
{
    SeekToFrame(position);
    return Pause();
}

HRESULT CPlayerGraph::ReconnectAndShowAgain(int64_t* position)
{
    // Read before the reconnection, which stops the graph. The caller gets the position even when
    // reconnecting fails.
    const int64_t at = ShownFrame();
    if (position) *position = at;
    const HRESULT hr = ReconnectRenderer();
    return SUCCEEDED(hr) ? CueFrame(at) : hr;
}

// The three interfaces are asked of the one graph object, so they all act on the same graph. The
// text for missing seeking is the caller's; the others are fixed. A failure part of the way leaves
// the earlier results set.
HRESULT CPlayerGraph::CreateGraph(ComPtr<IGraphBuilder>* graph, ComPtr<IMediaControl>* control,
                                  ComPtr<IMediaEventEx>* events, ComPtr<IMediaSeeking>* seeking,
                                  const QString& seekingText)
{
    HRESULT hr = CreateFilterGraph(graph);
    if (FAILED(hr) || !*graph)
        return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create the Filter Graph Manager"));
    *control = graph->As<IMediaControl>();
    if (!*control) return Fail(E_NOINTERFACE, QStringLiteral("Could not create the Media Control object"));
    *events = graph->As<IMediaEventEx>();
    if (!*events) return Fail(E_NOINTERFACE, QStringLiteral("Could not create the Media Event object"));
    *seeking = graph->As<IMediaSeeking>();
    if (!*seeking) return Fail(E_NOINTERFACE, seekingText);
    return S_OK;
}

HRESULT CPlayerGraph::SendEventsToWindow(IMediaEventEx* events)
{
    const HRESULT hr = events->SetNotifyWindow(m_notifyWindow, long(m_notifyMessage), 0);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set notify hwnd"));
    // With its default handling cancelled, the graph manager no longer deals with a display change
    // itself, and the event reaches the window instead.
    return events->CancelDefaultHandling(EC_DISPLAY_CHANGED);
}

// Breaks and remakes the connection between the same two pins, keeping the filter. A missing
// renderer is reported like one without a connected input.
HRESULT CPlayerGraph::ReconnectMetaRenderer(IGraphBuilder* graph, IBaseFilter* metaRenderer)
{
    ComPtr<IPin> input;
    HRESULT hr = metaRenderer ? GetConnectedInputPin(metaRenderer, &input) : E_FAIL;
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to get input of meta renderer"));
    hr = graph->Reconnect(input.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to reconnect meta renderer"));
    return hr;
}

// Takes the renderer out of the graph and leaves the pin that fed it in *upstream. That pin is
// asked for first, since after disconnecting the renderer's input no longer knows it.
HRESULT CPlayerGraph::DetachVideoRenderer(IGraphBuilder* graph, IBaseFilter* renderer, ComPtr<IPin>* rendererInput,
                                          ComPtr<IPin>* upstream)
{
    HRESULT hr = *rendererInput ? (*rendererInput)->ConnectedTo(upstream) : E_FAIL;
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to get pre-input of video renderer"));
    // Disconnect releases only the side it is given, so both pins need a call of their own.
    hr = graph->Disconnect(upstream->Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to disconnect renderer - 1"));
    hr = graph->Disconnect(rendererInput->Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to disconnect renderer - 2"));
    *rendererInput = nullptr;
    hr = graph->RemoveFilter(renderer);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to remove renderer"));
    return S_OK;
}

// The counterpart of DetachVideoRenderer: connects m_videoRenderer and notes its input pin again,
// without which the next detach could not start.
HRESULT CPlayerGraph::AttachVideoRenderer(IPin* upstream, const QString& connectText)
{
    HRESULT hr = ConnectVideoRenderer(upstream);
    if (FAILED(hr)) return Fail(hr, connectText);
    hr = upstream->ConnectedTo(&m_rendererPin);
    if (FAILED(hr)) {
        m_rendererPin = nullptr;
        return Fail(hr, QStringLiteral("Could not get renderer pin"));
    }
    return S_OK;
}

HRESULT CPlayerGraph::ConnectVideoRenderer(IPin* upstream)
{
    return ConnectPinToFilterDirect(m_graph.Get(), upstream, m_videoRenderer.Get(), nullptr);
}

// Replaces the decoder between the pin that feeds it and the renderer. Its output must already be
// disconnected, which SwapVideoRenderer sees to by detaching the renderer first. On success
// *decoder, *decoderOutput and *upstream all refer to the new filter.
HRESULT CPlayerGraph::RenewOwnDecoder(IGraphBuilder* graph, REFCLSID clsid, const QString& name, int setup,
                                      ComPtr<IBaseFilter>* decoder, ComPtr<IPin>* decoderOutput, ComPtr<IPin>* upstream)
{
    ComPtr<IPin> decoderIn, feed;
    HRESULT hr = GetConnectedInputPin(decoder->Get(), &decoderIn);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to get intel in - 1"));
    // `feed` belongs to the filter before the decoder, so it outlives the removal and is what the
    // new decoder is joined to.
    hr = decoderIn->ConnectedTo(&feed);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to get intel in - 2"));
    hr = graph->Disconnect(feed.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to disconnect intel - 1"));
    hr = graph->Disconnect(decoderIn.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to disconnect intel - 2"));
    hr = graph->RemoveFilter(decoder->Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to disconnect intel - 3"));
    // The references held here to the old decoder and its pins are all dropped before the new one
    // is created.
    decoderIn = nullptr;
    *upstream = nullptr;
    *decoderOutput = nullptr;
    *decoder = nullptr;
    hr = CreateOwnCodecFilter(clsid, *decoder);
    if (FAILED(hr) || !*decoder) return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Failed to recreate intel - 1"));
    SetUpDecoder(decoder->Get(), setup);
    hr = graph->AddFilter(decoder->Get(), name);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to recreate intel - 2"));
    hr = ConnectPinToFilterDirect(graph, feed.Get(), decoder->Get(), nullptr);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not reconnect intel - 1"));
    // Looked for only after the input is connected, as in ConnectDecoderToRenderer.
    hr = FindUnconnectedPin(decoder->Get(), PINDIR_OUTPUT, decoderOutput);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not reconnect intel - 2"));
    *upstream = *decoderOutput;
    return S_OK;
}

// Puts a colour converter into the graph beforehand, so that the intelligent connection can use it
// if panel and renderer share no type.
HRESULT CPlayerGraph::ConnectPanelRenderer(IGraphBuilder* graph, IBaseFilter* panelFilter, IBaseFilter* renderer,
                                           const QString& connectText)
{
    ComPtr<IBaseFilter> csc;
    HRESULT hr = CoCreateInstance(CLSID_Colour, csc);
    if (FAILED(hr) || !csc)
        return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create Color Space Converter"));
    hr = graph->AddFilter(csc.Get(), QStringLiteral("Color Space Converter"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Color Space Converter"));
    ComPtr<IPin> cscIn;
    // Taken while still free; the same pin shows after connecting whether the converter was used.
    hr = FindUnconnectedPin(csc.Get(), PINDIR_INPUT, &cscIn);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get Color Space Converter input"));
    hr = ConnectFilters(graph, panelFilter, renderer);
    if (FAILED(hr)) return Fail(hr, connectText);
    // An unconnected input means the two were joined without the converter, which would otherwise
    // stay in the graph unused.
    if (!IsPinConnected(cscIn.Get())) graph->RemoveFilter(csc.Get());
    return S_OK;
}
