/*
 * Builds, runs and takes down a filter graph for one job, and answers the owner's questions about
 * state, events and progress. CreateGraph, called directly or through BeginFileJob, must succeed
 * before filters are added or the notify window is set, because those steps use the interfaces it
 * obtains. Building steps report failures through Fail, which keeps a text beside the returned
 * code. GetState refuses to answer until m_built is set, and Teardown returns the object to having
 * no graph.
 */
#include "foundation/GraphJob.h"

#include "foundation/BurnInOutput.h"
#include "foundation/FileAccess.h"
#include "foundation/PinHelpers.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/mpeg2/Mpeg2Demultiplexer.h"

CGraphJob::CGraphJob() = default;

CGraphJob::~CGraphJob() { Teardown(); }

void CGraphJob::Teardown()
{
    // Notification is turned off first, so that stopping the graph posts no more messages to the
    // owner's window.
    if (m_mediaEvent) m_mediaEvent->SetNotifyWindow(nullptr, 0, 0);
    if (m_mediaControl) {
        m_mediaControl->Stop();
        OAFilterState fs = 0;
        // Stopping can finish later than the call, so the state is polled, up to 5 seconds a time,
        // until it settles. A poll limit of 0 or less waits without end.
        for (int polls = 1; m_mediaControl->GetState(5000, &fs) == VFW_S_STATE_INTERMEDIATE; ++polls)
            if (m_stopPollLimit > 0 && polls >= m_stopPollLimit) break;
    }
    // With the pointers null, a second Teardown does nothing, and Run and Stop return S_OK.
    m_mediaSeeking = nullptr;
    m_mediaEvent = nullptr;
    m_mediaControl = nullptr;
    m_graph = nullptr;
}

// Passes the code straight through, so a caller can record the text and return in one statement.
HRESULT CGraphJob::Fail(HRESULT hr, const QString& text)
{
    m_errorText = text.left(m_errorTextLimit);
    return hr;
}

void CGraphJob::UseStreamJobTexts(int errorTextLimit)
{
    m_runFailText = QStringLiteral("Could not run filter graph");
    m_stopFailText = QStringLiteral("Could not stop graph");
    // Ten polls of up to 5 seconds each bound a stop to about 50 seconds.
    m_stopPollLimit = 10;
    m_errorTextLimit = errorTextLimit;
}

HRESULT CGraphJob::BeginFileJob(const QString& input, const QString& output, ComPtr<IMediaEventSink>* sink)
{
    // Checked before anything is created: AddFileWriter opens its output for overwriting, which
    // would destroy an input of the same name.
    if (IsSameFile(input, output))
        return Fail(E_INVALIDARG, QStringLiteral("Could not create output file - the output file is the input file"));
    HRESULT hr = CreateGraph();
    if (FAILED(hr)) return hr;
    auto events = m_graph.As<IMediaEventSink>();
    if (!events) return Fail(E_NOINTERFACE, QStringLiteral("Could not create the Event Sink object"));
    if (sink) *sink = events;
    return S_OK;
}

HRESULT CGraphJob::AddMpeg2Demultiplexer(ComPtr<IBaseFilter>* filter, ComPtr<IMpeg2Demultiplexer>* demuxer)
{
    HRESULT hr = AddStockFilter(CLSID_MPEG2Demultiplexer, QStringLiteral("A1 Filter"), filter,
                                QStringLiteral("Could not create A1 filter"), QStringLiteral("Could not add A1 filter"));
    if (FAILED(hr)) return hr;
    *demuxer = filter->As<IMpeg2Demultiplexer>();
    // The filter is already in the graph and in the caller's pointer at this point; a failure here
    // does not take it out again.
    if (!*demuxer) return Fail(E_NOINTERFACE, QStringLiteral("Could not query A1 filter"));
    return S_OK;
}

HRESULT CGraphJob::AddReaderAndDemultiplexer(IBaseFilter* reader, const QString& name, ComPtr<IMediaSeeking>* seeking,
                                             const QString& connectText, ComPtr<IBaseFilter>* filter,
                                             ComPtr<IMpeg2Demultiplexer>* demuxer)
{
    m_graph->AddFilter(reader, name);
    ComPtr<IPin> out;
    // The seeking interface comes from the reader's output pin, which is found by being
    // unconnected, so this has to precede the connection to the demultiplexer.
    HRESULT hr = FindUnconnectedPin(reader, PINDIR_OUTPUT, &out);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get %1 pin").arg(name));
    *seeking = out.As<IMediaSeeking>();
    if (!*seeking) return Fail(E_NOINTERFACE, QStringLiteral("Could not query IMediaSeeking"));
    if (FAILED(hr = AddMpeg2Demultiplexer(filter, demuxer))) return hr;
    hr = ConnectFiltersDirect(m_graph.Get(), reader, filter->Get());
    if (FAILED(hr)) return Fail(hr, connectText);
    return S_OK;
}

HRESULT CGraphJob::CreateGraph()
{
    HRESULT hr = CreateFilterGraph(&m_graph);
    // Success without a graph is turned into E_FAIL, so that callers testing only the code still
    // stop.
    if (FAILED(hr) || !m_graph)
        return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create the Filter Graph Manager"));
    m_mediaControl = m_graph.As<IMediaControl>();
    if (!m_mediaControl) return Fail(E_NOINTERFACE, QStringLiteral("Could not create the Media Control object"));
    m_mediaEvent = m_graph.As<IMediaEventEx>();
    if (!m_mediaEvent) return Fail(E_NOINTERFACE, QStringLiteral("Could not create the Media Event object"));
    m_mediaSeeking = m_graph.As<IMediaSeeking>();
    if (!m_mediaSeeking) return Fail(E_NOINTERFACE, QStringLiteral("Could not create the Media Seek object"));
    return S_OK;
}

// The flag sets both the order and the strictness: true removes the clock first and ignores a
// failure, false removes it last and reports one. Without a clock, renderers do not wait for time
// stamps, so the job is not held to playback speed. The instance value comes back with each notify
// message.
HRESULT CGraphJob::SetNotifyAndNoClock(bool clockFirst, LONG_PTR instance)
{
    auto filter = m_graph.As<IMediaFilter>();
    if (clockFirst && filter) filter->SetSyncSource(nullptr);
    HRESULT hr = m_mediaEvent->SetNotifyWindow(m_notifyWindow, long(m_notifyMessage), instance);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set notify hwnd"));
    if (!clockFirst) {
        hr = filter ? filter->SetSyncSource(nullptr) : E_NOINTERFACE;
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set sync source"));
    }
    return S_OK;
}

HRESULT CGraphJob::AddStockFilter(REFCLSID clsid, const QString& name, ComPtr<IBaseFilter>* filter,
                                  const QString& createText, const QString& addText)
{
    ComPtr<IBaseFilter> f;
    HRESULT hr = CoCreateInstance(clsid, f);
    if (FAILED(hr) || !f) return Fail(FAILED(hr) ? hr : E_FAIL, createText);
    hr = m_graph->AddFilter(f.Get(), name);
    if (FAILED(hr)) return Fail(hr, addText);
    *filter = f;
    return S_OK;
}

HRESULT CGraphJob::AddFilterOnPin(IBaseFilter* filter, const QString& name, IPin* pin, const QString& addText,
                                  const QString& connectText)
{
    // The filter has to be in the graph before its pins can be connected there.
    HRESULT hr = m_graph->AddFilter(filter, name);
    if (FAILED(hr)) return Fail(hr, addText);
    hr = ConnectPinToFilterDirect(m_graph.Get(), pin, filter, nullptr);
    if (FAILED(hr)) return Fail(hr, connectText);
    return S_OK;
}

HRESULT CGraphJob::FinishAviBuild(CBurnInOutputStage& stage, bool interleave)
{
    HRESULT hr = stage.AddFileWriter();
    if (FAILED(hr)) return hr;
    if (interleave) stage.SetInterleaving();
    if (FAILED(hr = SetNotifyAndNoClock(false))) return hr;
    if (FAILED(hr = stage.ReserveInfoPlaceholder())) return hr;
    // Set last, so GetState gives E_FAIL until every building step has succeeded.
    m_built = true;
    return S_OK;
}

HRESULT CGraphJob::AddFileWriter(const QString& output, IBaseFilter* upstream, const QString& connectText,
                                 ComPtr<IBaseFilter>* added)
{
    ComPtr<IBaseFilter> writer;
    HRESULT hr = AddStockFilter(CLSID_FileWriter, output, &writer, QStringLiteral("Could not create the file writer"),
                                QStringLiteral("Could not add the file writer"));
    if (FAILED(hr)) return hr;
    auto sink = writer.As<IFileSinkFilter2>();
    // A writer without the sink interface leaves through the check below, so the SetMode call
    // never sees a null sink.
    hr = sink ? sink->SetFileName(output, nullptr) : E_NOINTERFACE;
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set the output file name"));
    hr = sink->SetMode(AM_FILE_OVERWRITE);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not configure file writer"));
    hr = ConnectFilters(m_graph.Get(), upstream, writer.Get());
    if (FAILED(hr)) return Fail(hr, connectText);
    if (added) *added = writer;
    return S_OK;
}

HRESULT CGraphJob::Run()
{
    if (!m_mediaControl) return S_OK;
    HRESULT hr = m_mediaControl->Run();
    if (FAILED(hr)) return Fail(hr, m_runFailText);
    // Success codes pass through unchanged, including S_FALSE, which means that the filters have
    // not all reached the running state yet.
    return hr;
}

HRESULT CGraphJob::Stop()
{
    if (!m_mediaControl) return S_OK;
    HRESULT hr = m_mediaControl->Stop();
    OAFilterState fs = 0;
    HRESULT st;
    for (int polls = 1; (st = m_mediaControl->GetState(5000, &fs)) == VFW_S_STATE_INTERMEDIATE; ++polls) {
        if (m_stopPollLimit > 0 && polls >= m_stopPollLimit) {
            // Running out of polls counts as a failed stop, while Teardown just goes on to release
            // the graph.
            st = E_FAIL;
            break;
        }
    }
    // A failure of the stop call itself outranks one found while polling.
    if (SUCCEEDED(hr) && FAILED(st)) hr = st;
    if (FAILED(hr)) return Fail(hr, m_stopFailText);
    return hr;
}

HRESULT CGraphJob::GetState(OAFilterState* state)
{
    if (!state) return E_POINTER;
    if (!m_mediaControl || !m_built) return E_FAIL;
    // May block for up to 5 seconds while a state change is under way.
    return m_mediaControl->GetState(5000, state);
}

bool CGraphJob::GetCompletionEvent(long* code, LONG_PTR* param)
{
    if (!m_mediaEvent) return false;
    long c = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // Reads without waiting and stops at the first event that ends the job, leaving later ones
    // queued. Other events are used up on the way, so after false the code and parameter hold the
    // last of those, if there was one.
    while (SUCCEEDED(m_mediaEvent->GetEvent(&c, &p1, &p2, 0))) {
        m_mediaEvent->FreeEventParams(c, p1, p2);
        if (code) *code = c;
        if (param) *param = p1;
        if (c == EC_COMPLETE || c == EC_USERABORT || c == EC_ERRORABORT) return true;
    }
    return false;
}

HRESULT CGraphJob::GetCurrentPosition(LONGLONG* position)
{
    if (!position) return E_POINTER;
    if (!m_mediaSeeking) return E_FAIL;
    // Asked by the owner's progress poll while the job streams: read without the locks its threads hold.
    HRESULT hr = GetGraphProgressPosition(m_graph.Get(), position);
    // E_NOINTERFACE is returned without a text, so an earlier error text survives it.
    if (FAILED(hr) && hr != E_NOINTERFACE) Fail(hr, QStringLiteral("Could not get current position"));
    return hr;
}
