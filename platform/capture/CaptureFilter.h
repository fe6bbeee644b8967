#pragma once
// "Capture": the filter of one DV device. Two outputs carry interleaved DV ('iavs'/'dvsd', DV format
// block): the capture pin delivers every frame on the device's receive thread; the preview pin hands
// frames to a thread of its own and skips a frame while the previous one is still on its way, so a
// slow preview never holds up the capture. Samples are stamped on the graph's clock from the time the
// frame arrived. The filter answers the external-device, transport and timecode faces through the
// backend session, and raises EC_DEVICE_LOST (and EC_ERRORABORT with ERROR_DEVICE_REMOVED) when the
// device goes away.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/capture/CaptureInterfaces.h"
#include "platform/capture/DeviceBackend.h"
#include "platform/graph/BaseFilter.h"
#include "platform/graph/BasePin.h"

namespace vokt::capture {

class CCaptureFilter;

class CCaptureOutputPin : public CBaseOutputPin, public IPinCategory {
public:
    CCaptureOutputPin(CCaptureFilter* filter, HRESULT* phr, const QString& name, const GUID& category);
    HRESULT GetCategory(GUID* pCategory) override;
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;

private:
    CCaptureFilter* m_filter;
    GUID m_category;
};

class CCaptureFilter : public CBaseFilter,
                       public IAMExtDevice,
                       public IAMExtTransport,
                       private IDeviceEvents {
public:
    // Takes the opened session of the device.
    CCaptureFilter(const DeviceDescriptor& device, std::unique_ptr<IDeviceSession> session, HRESULT* phr);
    ~CCaptureFilter() override;

    int GetPinCount() override { return 2; }
    CBasePin* GetPin(int n) override;

    // A live source: pausing starts the device's stream (a device held elsewhere fails here), frames
    // flow only while running, and a paused filter answers VFW_S_CANT_CUE.
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    HRESULT Stop() override;
    HRESULT GetState(DWORD dwMSecs, FILTER_STATE* State) override;

    // IAMExtDevice
    HRESULT GetCapability(long capability, long* pValue, double* pdblValue) override;
    HRESULT get_ExternalDeviceID(std::vector<BYTE>* pId) override;
    // IAMExtTransport
    HRESULT GetStatus(long statusItem, long* pValue) override;
    CEvent* GetNotifyEvent() override { return &m_notifyEvent; }
    HRESULT GetTransportBasicParameters(long param, long* pValue, QString* pszData) override;
    HRESULT get_Mode(long* pMode) override;
    HRESULT put_Mode(long mode) override;
    // The device's timecode (answered as IAMTimecodeReader only by devices that have a reader).
    HRESULT ReadTimecode(TIMECODE_SAMPLE* pTimecodeSample);

    // The stream's type (the pins offer only this one).
    const CMediaType& StreamType() const { return m_type; }
    CCritSec* FilterLock() { return &m_filterLock; }
    int64_t FrameDuration() const { return m_frameDuration; }
    // Frames delivered to the capture pin since the filter was created.
    int64_t FramesDelivered() const { return m_delivered.load(); }

private:
    void OnFrame(const uint8_t* data, size_t length, int64_t deviceTime) override;
    FrameInto OnFrameInto(size_t length, int64_t deviceTime, IFrameReader &reader) override;
    void OnModeChange() override { m_notifyEvent.Set(); }
    void OnDeviceLost(bool asErrorAbort, bool asDeviceLost) override;
    HRESULT Removed() const;
    void PreviewLoop();
    // A sample of the pin's allocator holding a copy of the frame; flags as GetDeliveryBuffer takes them.
    HRESULT FillSample(CCaptureOutputPin* pin, const uint8_t* data, size_t length, REFERENCE_TIME start,
                       REFERENCE_TIME stop, DWORD flags, ComPtr<IMediaSample>* out);
    // The frame's start on the graph's clock, from the device's time.
    REFERENCE_TIME StampOf(int64_t deviceTime);
    // A frame filled into the capture pin's sample (null when it has none) goes out on both pins.
    void DeliverFrame(ComPtr<IMediaSample> captured, const uint8_t *data, size_t length, REFERENCE_TIME start,
                      REFERENCE_TIME stop);
    void EndPreview();

    CCritSec m_filterLock;
    DeviceDescriptor m_device;
    std::unique_ptr<IDeviceSession> m_session;
    std::unique_ptr<CCaptureOutputPin> m_capturePin, m_previewPin;
    CMediaType m_type;
    int64_t m_frameDuration = 400000;
    CEvent m_notifyEvent{false, false};
    std::atomic<bool> m_lost{false};
    std::atomic<bool> m_streaming{false}; // the session is started
    std::atomic<bool> m_deliver{false};   // running: frames go out
    std::atomic<int64_t> m_delivered{0};

    std::mutex m_timeLock;
    ComPtr<IReferenceClock> m_runClock; // guarded by m_timeLock
    REFERENCE_TIME m_runStart = 0;      // guarded by m_timeLock
    REFERENCE_TIME m_clockOffset = 0;   // graph clock minus steady clock; guarded by m_timeLock
    bool m_haveOffset = false;          // guarded by m_timeLock

    // Preview hand-over: one frame at a time, copied once, straight into the preview pin's own sample.
    std::mutex m_previewLock;
    std::condition_variable m_previewCv;
    ComPtr<IMediaSample> m_previewSample;              // guarded by m_previewLock; the frame waiting
    bool m_previewBusy = false, m_previewExit = false; // guarded by m_previewLock
    std::thread m_previewThread;
};

// The filter of a device with a timecode reader.
class CCaptureFilterWithTimecode : public CCaptureFilter, public IAMTimecodeReader {
public:
    using CCaptureFilter::CCaptureFilter;
    HRESULT GetTimecode(TIMECODE_SAMPLE* pTimecodeSample) override { return ReadTimecode(pTimecodeSample); }
};

// Creates the device's filter: opens a session on it; the failure of Open otherwise.
HRESULT CreateCaptureFilter(IDeviceBackend& backend, const DeviceDescriptor& device, ComPtr<IBaseFilter>* out);

} // namespace vokt::capture
