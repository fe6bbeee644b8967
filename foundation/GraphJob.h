#pragma once
// CGraphJob: the part every file job run as a filter graph shares: the graph and its control, event and
// seeking faces, the window and message its owner gave it, the text of its failure, running, stopping,
// the completion event and the position for progress. The job runs without a clock, as fast as the
// disk allows. Used by one thread at a time: the owner's, or a step the owner runs on a thread of its own
// (CBackgroundStep) to build, start or stop it; the filters stream on their own threads.
#include <QString>

#include "foundation/GraphHolder.h"
#include "platform/graph/GraphInterfaces.h"

struct IMpeg2Demultiplexer;

class CBurnInOutputStage;

class CGraphJob : public CGraphHolder {
public:
    CGraphJob();
    // Stops the graph (waiting while the stop is intermediate) and releases it.
    virtual ~CGraphJob();
    CGraphJob(const CGraphJob&) = delete;
    CGraphJob& operator=(const CGraphJob&) = delete;

    // Set by the creator before Build.
    void SetNotifyWindow(HWND window, UINT message)
    {
        m_notifyWindow = window;
        m_notifyMessage = message;
    }

    // The graph's Run; S_OK when there is no graph.
    HRESULT Run();
    // The graph's Stop, then its state is asked (5 s at a time) until the stop is complete.
    HRESULT Stop();
    // The graph's state, waiting at most 5 s.
    HRESULT GetState(OAFilterState* state);
    // Takes waiting events without waiting until one is complete (1), user abort (2) or error abort (3):
    // true with its code and first parameter; false (with the last code read) when none is waiting.
    bool GetCompletionEvent(long* code, LONG_PTR* param);
    // The graph's current position (100 ns); E_FAIL without a graph.
    HRESULT GetCurrentPosition(LONGLONG* position);

    QString GetErrorText() const { return m_errorText; }
    void SetError(const QString& text) { m_errorText = text; }
    REFERENCE_TIME Duration() const { return m_duration; }
    bool IsBuilt() const { return m_built; }
    IGraphBuilder* Graph() const { return m_graph.Get(); }

protected:
    // The failure texts and limits of the jobs over MPEG-2 stream sources (HDV, AVCHD, program streams):
    // a bounded stop, and error texts of up to `errorTextLimit` characters.
    void UseStreamJobTexts(int errorTextLimit);
    // Creates the graph manager and takes its control, event and seeking faces (failure texts included).
    HRESULT CreateGraph();
    // The first steps of a file job's build: the input refused as its own output (before anything could
    // truncate it), the graph and its event sink (kept in `sink` when given).
    HRESULT BeginFileJob(const QString& input, const QString& output, ComPtr<IMediaEventSink>* sink = nullptr);
    // The platform's MPEG-2 demultiplexer as "A1 Filter", and its face that makes the output pins.
    HRESULT AddMpeg2Demultiplexer(ComPtr<IBaseFilter>* filter, ComPtr<IMpeg2Demultiplexer>* demuxer);
    // The job's reader added as `name`, the seeking face of its output pin kept in `seeking` (the job
    // positions the reader through it), and the MPEG-2 demultiplexer above connected after it
    // (`connectText` when that fails).
    HRESULT AddReaderAndDemultiplexer(IBaseFilter* reader, const QString& name, ComPtr<IMediaSeeking>* seeking,
                                      const QString& connectText, ComPtr<IBaseFilter>* filter,
                                      ComPtr<IMpeg2Demultiplexer>* demuxer);
    // Registers the owner's window and message (the instance arrives as lParam) and removes the clock.
    HRESULT SetNotifyAndNoClock(bool clockFirst, LONG_PTR instance = 0);
    // Keeps the text (at most 127 characters) and returns hr.
    HRESULT Fail(HRESULT hr, const QString& text);
    // Adds a filter made by class id under the name, with the two failure texts.
    HRESULT AddStockFilter(REFCLSID clsid, const QString& name, ComPtr<IBaseFilter>* filter,
                           const QString& createText, const QString& addText);
    // Adds `filter` under the name (addText on failure) and connects `pin` to its input (connectText).
    HRESULT AddFilterOnPin(IBaseFilter* filter, const QString& name, IPin* pin, const QString& addText,
                           const QString& connectText);
    // The file writer on the output path in overwrite mode, fed by `upstream` (connectText on failure).
    HRESULT AddFileWriter(const QString& output, IBaseFilter* upstream, const QString& connectText,
                          ComPtr<IBaseFilter>* added = nullptr);
    // The last steps of a graph that writes an AVI through the output stage: the file writer, the stage's
    // interleaving when asked, events to the owner without a clock and the INFO placeholder; then built.
    HRESULT FinishAviBuild(CBurnInOutputStage& stage, bool interleave);
    // The progress total (m_duration) once the job's source exists; E_NOTIMPL before.
    HRESULT SourceDuration(LONGLONG* duration, bool sourceExists) const
    {
        if (!duration) return E_POINTER;
        if (!sourceExists) return E_NOTIMPL;
        *duration = m_duration;
        return S_OK;
    }
    // The progress its drawing filter reports through `read`; E_FAIL before the filter exists.
    template <class Filter, class Read> static HRESULT FilterPosition(LONGLONG* position, Filter* filter, Read read)
    {
        if (!position) return E_POINTER;
        if (!filter) return E_FAIL;
        *position = LONGLONG((filter->*read)());
        return S_OK;
    }
    // Stops the graph and releases the interfaces; derived destructors call it before they drop what
    // the streaming threads use. Safe to call twice.
    void Teardown();

    HWND m_notifyWindow = nullptr;
    UINT m_notifyMessage = 0;
    QString m_errorText;
    QString m_runFailText = QStringLiteral("Could not run graph");
    QString m_stopFailText = QStringLiteral("Could not stop convert graph");
    ComPtr<IGraphBuilder> m_graph;
    ComPtr<IMediaControl> m_mediaControl;
    ComPtr<IMediaEventEx> m_mediaEvent;
    ComPtr<IMediaSeeking> m_mediaSeeking;
    bool m_built = false;
    REFERENCE_TIME m_duration = 0;
    // How often Stop and the teardown ask while the stop is intermediate (0: until it is complete). A
    // bounded Stop that runs out fails with its stop text.
    int m_stopPollLimit = 0;
    // The longest error text kept (characters).
    int m_errorTextLimit = 127;
};
