#pragma once
// The faces of graph objects: pins, filters, samples, allocators, seeking, control, events, clocks,
// file readers and writers. Every interface derives virtually from IUnknown, so one object has one
// reference count whichever face a ComPtr holds; ComPtr::As<T>() is the "QueryInterface".
//
// Out-parameters that hand out an object are ComPtr<T>*: the callee fills it with a counted reference.
// Media types handed out on the heap (enumerators, samples) are freed with DeleteMediaType.
#include <QString>
#include <cstdint>

#include "platform/Guid.h"
#include "platform/RefCounted.h"
#include "platform/Types.h"
#include "platform/WindowMessages.h"
#include "platform/graph/MediaType.h"

using LONG_PTR = intptr_t;
using DWORD_PTR = uintptr_t;
using OAFilterState = long;
using OAHWND = HWND;

struct IPin;
struct IBaseFilter;
struct IFilterGraph;
struct IReferenceClock;
struct IMemAllocator;
struct IMediaSample;
struct IEnumPins;
struct IEnumMediaTypes;
struct IEnumFilters;

enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };
enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

struct PIN_INFO {
    ComPtr<IBaseFilter> pFilter; // the pin's filter (counted)
    PIN_DIRECTION dir = PINDIR_INPUT;
    QString achName;
};

struct FILTER_INFO {
    QString achName;
    ComPtr<IFilterGraph> pGraph; // the graph the filter is in, or null (counted)
};

struct ALLOCATOR_PROPERTIES {
    long cBuffers = 0;
    long cbBuffer = 0;
    long cbAlign = 0;
    long cbPrefix = 0;
};

// ---- Enumerators -------------------------------------------------------------------------------
struct IEnumPins : public virtual IUnknown {
    // Fills up to c pins; S_OK when c were fetched, S_FALSE when fewer.
    virtual HRESULT Next(ULONG c, ComPtr<IPin>* ppPins, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG c) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(ComPtr<IEnumPins>* ppEnum) = 0;
};

struct IEnumMediaTypes : public virtual IUnknown {
    // Hands out up to c heap-allocated types (free each with DeleteMediaType); S_FALSE when fewer.
    virtual HRESULT Next(ULONG c, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG c) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(ComPtr<IEnumMediaTypes>* ppEnum) = 0;
};

struct IEnumFilters : public virtual IUnknown {
    virtual HRESULT Next(ULONG c, ComPtr<IBaseFilter>* ppFilters, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG c) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(ComPtr<IEnumFilters>* ppEnum) = 0;
};

// ---- Pins --------------------------------------------------------------------------------------
struct IPin : public virtual IUnknown {
    // Output pins: connect to pReceivePin, with exactly *pmt when given (a partial type restricts the
    // candidates), else with a type both agree on.
    virtual HRESULT Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) = 0;
    // Input pins: accept a connection from pConnector with the given complete type.
    virtual HRESULT ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT Disconnect() = 0;
    // VFW_E_NOT_CONNECTED when unconnected.
    virtual HRESULT ConnectedTo(ComPtr<IPin>* ppPin) = 0;
    virtual HRESULT ConnectionMediaType(AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT QueryPinInfo(PIN_INFO* pInfo) = 0;
    virtual HRESULT QueryDirection(PIN_DIRECTION* pPinDir) = 0;
    virtual HRESULT QueryId(QString* pId) = 0;
    virtual HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT EnumMediaTypes(ComPtr<IEnumMediaTypes>* ppEnum) = 0;
    // Pins of the same filter that this pin's data flows to/from; E_NOTIMPL means "all of them".
    virtual HRESULT QueryInternalConnections(ComPtr<IPin>* apPin, ULONG* nPin) = 0;
    // Streaming thread (input pins): end of the stream after the last sample.
    virtual HRESULT EndOfStream() = 0;
    virtual HRESULT BeginFlush() = 0;
    virtual HRESULT EndFlush() = 0;
    // Streaming thread (input pins): the samples that follow start at tStart of the media.
    virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) = 0;
};

// ---- Samples and allocators --------------------------------------------------------------------
struct IMediaSample : public virtual IUnknown {
    virtual HRESULT GetPointer(BYTE** ppBuffer) = 0;
    virtual long GetSize() = 0;
    // S_OK with both times, VFW_S_NO_STOP_TIME with the start only (stop = start + 1),
    // VFW_E_SAMPLE_TIME_NOT_SET without times.
    virtual HRESULT GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
    // Null start clears both; null end keeps only a start.
    virtual HRESULT SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
    virtual HRESULT IsSyncPoint() = 0;
    virtual HRESULT SetSyncPoint(BOOL bIsSyncPoint) = 0;
    virtual HRESULT IsPreroll() = 0;
    virtual HRESULT SetPreroll(BOOL bIsPreroll) = 0;
    virtual long GetActualDataLength() = 0;
    // VFW_E_BUFFER_OVERFLOW when beyond the buffer size.
    virtual HRESULT SetActualDataLength(long len) = 0;
    // S_OK with a heap copy when the sample carries a type change, S_FALSE (and null) otherwise.
    virtual HRESULT GetMediaType(AM_MEDIA_TYPE** ppMediaType) = 0;
    // Null clears the carried type.
    virtual HRESULT SetMediaType(const AM_MEDIA_TYPE* pMediaType) = 0;
    virtual HRESULT IsDiscontinuity() = 0;
    virtual HRESULT SetDiscontinuity(BOOL bDiscontinuity) = 0;
    virtual HRESULT GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
    virtual HRESULT SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
};

constexpr HRESULT VFW_S_NO_STOP_TIME = 0x00040270;

// Sample property flags.
constexpr DWORD AM_SAMPLE_SPLICEPOINT = 0x01;
constexpr DWORD AM_SAMPLE_PREROLL = 0x02;
constexpr DWORD AM_SAMPLE_DATADISCONTINUITY = 0x04;
constexpr DWORD AM_SAMPLE_TYPECHANGED = 0x08;
constexpr DWORD AM_SAMPLE_TIMEVALID = 0x10;
constexpr DWORD AM_SAMPLE_TIMEDISCONTINUITY = 0x40;
constexpr DWORD AM_SAMPLE_FLUSH_ON_PAUSE = 0x80;
constexpr DWORD AM_SAMPLE_STOPVALID = 0x100;
constexpr DWORD AM_SAMPLE_ENDOFSTREAM = 0x200;
constexpr DWORD AM_STREAM_MEDIA = 0;
constexpr DWORD AM_STREAM_CONTROL = 1;

struct AM_SAMPLE2_PROPERTIES {
    DWORD cbData = sizeof(AM_SAMPLE2_PROPERTIES);
    DWORD dwTypeSpecificFlags = 0;
    DWORD dwSampleFlags = 0;
    LONG lActual = 0;
    REFERENCE_TIME tStart = 0;
    REFERENCE_TIME tStop = 0;
    DWORD dwStreamId = AM_STREAM_MEDIA;
    AM_MEDIA_TYPE* pMediaType = nullptr; // the sample's own type (not a copy)
    BYTE* pbBuffer = nullptr;
    LONG cbBuffer = 0;
};

// The sample's full property set, including the stream id (media or control).
struct IMediaSample2 : public IMediaSample {
    virtual HRESULT GetProperties(DWORD cbProperties, BYTE* pbProperties) = 0;
    virtual HRESULT SetProperties(DWORD cbProperties, const BYTE* pbProperties) = 0;
};

// GetBuffer flags.
constexpr DWORD AM_GBF_PREVFRAMESKIPPED = 1;
constexpr DWORD AM_GBF_NOTASYNCPOINT = 2;
constexpr DWORD AM_GBF_NOWAIT = 4;

struct IMemAllocator : public virtual IUnknown {
    // VFW_E_ALREADY_COMMITTED while committed; VFW_E_BUFFERS_OUTSTANDING while samples are out.
    virtual HRESULT SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) = 0;
    virtual HRESULT GetProperties(ALLOCATOR_PROPERTIES* pProps) = 0;
    virtual HRESULT Commit() = 0;
    // Releases every waiter of GetBuffer (they get VFW_E_NOT_COMMITTED); memory goes when the last
    // outstanding sample comes back.
    virtual HRESULT Decommit() = 0;
    // Streaming thread: waits for a free sample unless AM_GBF_NOWAIT.
    virtual HRESULT GetBuffer(ComPtr<IMediaSample>* ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                              DWORD dwFlags) = 0;
    virtual HRESULT ReleaseBuffer(IMediaSample* pBuffer) = 0;
};

struct IMemInputPin : public virtual IUnknown {
    virtual HRESULT GetAllocator(ComPtr<IMemAllocator>* ppAllocator) = 0;
    virtual HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) = 0;
    virtual HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) = 0;
    // Streaming thread: one sample.
    virtual HRESULT Receive(IMediaSample* pSample) = 0;
    // Streaming thread: several samples; *nSamplesProcessed tells how many were taken.
    virtual HRESULT ReceiveMultiple(IMediaSample** pSamples, long nSamples, long* nSamplesProcessed) = 0;
    // S_OK when Receive may block (the caller should then deliver from a queue of its own).
    virtual HRESULT ReceiveCanBlock() = 0;
};

// ---- Filters -----------------------------------------------------------------------------------
struct IPersist : public virtual IUnknown {
    virtual HRESULT GetClassID(CLSID* pClassID) = 0;
};

struct IMediaFilter : public IPersist {
    virtual HRESULT Stop() = 0;
    virtual HRESULT Pause() = 0;
    // tStart: the reference-clock time that stream time 0 maps to.
    virtual HRESULT Run(REFERENCE_TIME tStart) = 0;
    // VFW_S_STATE_INTERMEDIATE while a transition is incomplete; VFW_S_CANT_CUE for a paused live source.
    virtual HRESULT GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) = 0;
    virtual HRESULT SetSyncSource(IReferenceClock* pClock) = 0;
    virtual HRESULT GetSyncSource(ComPtr<IReferenceClock>* pClock) = 0;
};

struct IBaseFilter : public IMediaFilter {
    virtual HRESULT EnumPins(ComPtr<IEnumPins>* ppEnum) = 0;
    virtual HRESULT FindPin(const QString& Id, ComPtr<IPin>* ppPin) = 0;
    virtual HRESULT QueryFilterInfo(FILTER_INFO* pInfo) = 0;
    // Called by the graph when the filter is added (pGraph, name) and removed (null, empty).
    virtual HRESULT JoinFilterGraph(IFilterGraph* pGraph, const QString& name) = 0;
    virtual HRESULT QueryVendorInfo(QString* pVendorInfo) = 0;
};

constexpr ULONG AM_FILTER_MISC_FLAGS_IS_RENDERER = 0x1;
constexpr ULONG AM_FILTER_MISC_FLAGS_IS_SOURCE = 0x2;

// Filters that end a stream (write a file, present the media) say so here; the graph then waits for
// their EC_COMPLETE before it reports completion.
struct IAMFilterMiscFlags : public virtual IUnknown {
    virtual ULONG GetMiscFlags() = 0;
};

// Filter self-registration (nothing to register on this platform; kept for filters that answer it).
struct IAMovieSetup : public virtual IUnknown {
    virtual HRESULT Register() = 0;
    virtual HRESULT Unregister() = 0;
};

// ---- Quality -----------------------------------------------------------------------------------
enum QualityMessageType { Famine = 0, Flood = 1 };
struct Quality {
    QualityMessageType Type = Famine;
    long Proportion = 1000; // per mille of the rate that can be kept up
    REFERENCE_TIME Late = 0; // how late the sample that prompted this was
    REFERENCE_TIME TimeStamp = 0;
};

struct IQualityControl : public virtual IUnknown {
    // Streaming thread (of the downstream filter): a quality report from `pSelf`.
    virtual HRESULT Notify(IBaseFilter* pSelf, Quality q) = 0;
    virtual HRESULT SetSink(IQualityControl* piqc) = 0;
};

// ---- Clock -------------------------------------------------------------------------------------
struct IReferenceClock : public virtual IUnknown {
    // The clock's time in 100 ns; monotonic.
    virtual HRESULT GetTime(REFERENCE_TIME* pTime) = 0;
};

// ---- Seeking -----------------------------------------------------------------------------------
constexpr DWORD AM_SEEKING_CanSeekAbsolute = 0x1;
constexpr DWORD AM_SEEKING_CanSeekForwards = 0x2;
constexpr DWORD AM_SEEKING_CanSeekBackwards = 0x4;
constexpr DWORD AM_SEEKING_CanGetCurrentPos = 0x8;
constexpr DWORD AM_SEEKING_CanGetStopPos = 0x10;
constexpr DWORD AM_SEEKING_CanGetDuration = 0x20;
constexpr DWORD AM_SEEKING_CanPlayBackwards = 0x40;
constexpr DWORD AM_SEEKING_CanDoSegments = 0x80;
constexpr DWORD AM_SEEKING_Source = 0x100;

constexpr DWORD AM_SEEKING_NoPositioning = 0x0;
constexpr DWORD AM_SEEKING_AbsolutePositioning = 0x1;
constexpr DWORD AM_SEEKING_RelativePositioning = 0x2;
constexpr DWORD AM_SEEKING_IncrementalPositioning = 0x3;
constexpr DWORD AM_SEEKING_PositioningBitsMask = 0x3;
constexpr DWORD AM_SEEKING_SeekToKeyFrame = 0x4;
constexpr DWORD AM_SEEKING_ReturnTime = 0x8;
constexpr DWORD AM_SEEKING_Segment = 0x10;
constexpr DWORD AM_SEEKING_NoFlush = 0x20;

struct IMediaSeeking : public virtual IUnknown {
    virtual HRESULT GetCapabilities(DWORD* pCapabilities) = 0;
    // S_OK when all asked capabilities are there, S_FALSE when some (and *pCapabilities = those), E_FAIL none.
    virtual HRESULT CheckCapabilities(DWORD* pCapabilities) = 0;
    virtual HRESULT IsFormatSupported(const GUID* pFormat) = 0;
    virtual HRESULT QueryPreferredFormat(GUID* pFormat) = 0;
    virtual HRESULT GetTimeFormat(GUID* pFormat) = 0;
    virtual HRESULT IsUsingTimeFormat(const GUID* pFormat) = 0;
    virtual HRESULT SetTimeFormat(const GUID* pFormat) = 0;
    virtual HRESULT GetDuration(LONGLONG* pDuration) = 0;
    virtual HRESULT GetStopPosition(LONGLONG* pStop) = 0;
    virtual HRESULT GetCurrentPosition(LONGLONG* pCurrent) = 0;
    virtual HRESULT ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                      const GUID* pSourceFormat) = 0;
    virtual HRESULT SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) = 0;
    virtual HRESULT GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) = 0;
    virtual HRESULT GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) = 0;
    virtual HRESULT SetRate(double dRate) = 0;
    virtual HRESULT GetRate(double* pdRate) = 0;
    virtual HRESULT GetPreroll(LONGLONG* pllPreroll) = 0;
};

// ---- Graph -------------------------------------------------------------------------------------
struct IFilterGraph : public virtual IUnknown {
    // Joins the filter to the graph under the name (made unique when taken; empty = a generated name).
    virtual HRESULT AddFilter(IBaseFilter* pFilter, const QString& name) = 0;
    // Disconnects every pin of the filter and takes it out of the graph.
    virtual HRESULT RemoveFilter(IBaseFilter* pFilter) = 0;
    virtual HRESULT EnumFilters(ComPtr<IEnumFilters>* ppEnum) = 0;
    // Connects exactly these two pins (no filters inserted); pmt null lets them agree.
    virtual HRESULT ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) = 0;
    // Disconnects and connects the pin again with its peer (same type where possible). Only while the
    // graph is stopped: VFW_E_WRONG_STATE otherwise.
    virtual HRESULT Reconnect(IPin* ppin) = 0;
    // One side only; call for each pin of a connection.
    virtual HRESULT Disconnect(IPin* ppin) = 0;
    virtual HRESULT SetDefaultSyncSource() = 0;
};

struct IGraphBuilder : public IFilterGraph {
    // Direct first, then through filters already in the graph, then through catalogue filters by merit.
    virtual HRESULT Connect(IPin* ppinOut, IPin* ppinIn) = 0;
    // Connects the output pin on to a renderer, inserting filters as needed.
    virtual HRESULT Render(IPin* ppinOut) = 0;
};

struct IFilterGraph2 : public IGraphBuilder {
    // Reconnect with the given type (null = as Reconnect).
    virtual HRESULT ReconnectEx(IPin* ppin, const AM_MEDIA_TYPE* pmt) = 0;
};

struct IMediaControl : public virtual IUnknown {
    virtual HRESULT Run() = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Stop() = 0;
    // Waits up to msTimeout for the transition to finish; VFW_S_STATE_INTERMEDIATE if it did not.
    virtual HRESULT GetState(LONG msTimeout, OAFilterState* pfs) = 0;
    // Pauses so the renderers cue (show the frame at the current position), waits for that, then stops.
    // S_FALSE when the cue did not complete in time; the graph is stopped either way.
    virtual HRESULT StopWhenReady() = 0;
};

struct IMediaEvent : public virtual IUnknown {
    // Takes the next event, waiting up to msTimeout (0 = do not wait); E_ABORT when none came.
    virtual HRESULT GetEvent(long* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, long msTimeout) = 0;
    // The graph stops handling the event itself and passes it on instead.
    virtual HRESULT CancelDefaultHandling(long lEvCode) = 0;
    virtual HRESULT RestoreDefaultHandling(long lEvCode) = 0;
    virtual HRESULT FreeEventParams(long lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) = 0;
};

struct IMediaEventEx : public IMediaEvent {
    // Each queued event posts lMsg (wParam 0, lParam lInstanceData) to hwnd; null hwnd stops posting.
    virtual HRESULT SetNotifyWindow(OAHWND hwnd, long lMsg, LONG_PTR lInstanceData) = 0;
};

struct IMediaEventSink : public virtual IUnknown {
    // Any thread: raise an event in the graph.
    virtual HRESULT Notify(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) = 0;
};

// ---- Files -------------------------------------------------------------------------------------
struct IFileSourceFilter : public virtual IUnknown {
    virtual HRESULT Load(const QString& fileName, const AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT GetCurFile(QString* pFileName, AM_MEDIA_TYPE* pmt) = 0;
};

constexpr DWORD AM_FILE_OVERWRITE = 0x1;

struct IFileSinkFilter : public virtual IUnknown {
    virtual HRESULT SetFileName(const QString& fileName, const AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT GetCurFile(QString* pFileName, AM_MEDIA_TYPE* pmt) = 0;
};

struct IFileSinkFilter2 : public IFileSinkFilter {
    virtual HRESULT SetMode(DWORD dwFlags) = 0;
    virtual HRESULT GetMode(DWORD* pdwFlags) = 0;
};

// Random-access reading of a file source's bytes.
struct IAsyncReader : public virtual IUnknown {
    // Reads exactly `length` bytes at `position`; S_FALSE when fewer were there (the rest is zeroed).
    virtual HRESULT SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) = 0;
    virtual HRESULT Length(LONGLONG* pTotal, LONGLONG* pAvailable) = 0;
};

constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;
constexpr DWORD STGC_DEFAULT = 0;

// A byte stream face (the file writer's input pin offers it for header rewrites).
struct IStream : public virtual IUnknown {
    virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
    virtual HRESULT Seek(LONGLONG dlibMove, DWORD dwOrigin, ULONGLONG* plibNewPosition) = 0;
    virtual HRESULT Commit(DWORD grfCommitFlags) = 0;
};

// A pin that builds the rest of its own stream's graph itself (a multiplexer's output finding or adding
// the file writer it writes into), and takes it down again.
struct IStreamBuilder : public virtual IUnknown {
    virtual HRESULT Render(IPin* ppinOut, IGraphBuilder* pGraph) = 0;
    virtual HRESULT Backout(IPin* ppinOut, IGraphBuilder* pGraph) = 0;
};

// Class ids of the graph and the stock filters.
inline constexpr CLSID CLSID_FilterGraph = MakeGuid(0xE436EBB3, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
inline constexpr CLSID CLSID_SystemClock = MakeGuid(0xE436EBB1, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
inline constexpr CLSID CLSID_NullRenderer = MakeGuid(0xC1F400A4, 0x3F08, 0x11D3, 0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37);
inline constexpr CLSID CLSID_FileWriter = MakeGuid(0x8596E5F0, 0x0DA5, 0x11D0, 0xBD, 0x21, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86);
inline constexpr CLSID CLSID_AsyncReader = MakeGuid(0xE436EBB5, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
inline constexpr CLSID CLSID_InfTee = MakeGuid(0xF8388A40, 0xD5BB, 0x11D0, 0xBE, 0x5A, 0x00, 0x80, 0xC7, 0x06, 0x56, 0x8E);
