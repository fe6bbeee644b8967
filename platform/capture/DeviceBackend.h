#pragma once
// One interface under the "Capture" filter for every kind of DV device: a backend lists the devices it
// sees and opens one as a session; the session streams whole DV frames and answers the transport,
// device-type and timecode calls. The filter, its pins, time stamps and events are the same for all
// backends; only the byte source and the transport calls differ.
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Types.h"
#include "platform/capture/CaptureInterfaces.h"

namespace vokt::capture {

struct DeviceDescriptor {
    uint64_t id = 0;          // stable across re-enumerations (the FireWire node GUID)
    QString friendlyName;
    QString description;      // may be empty
    bool offersDvsd = true;   // false for a device whose outputs carry no DV
};

// Reads one frame into memory the receiver of the frame gives.
class IFrameReader
{
public:
    virtual ~IFrameReader() = default;
    // False: the frame could not be read.
    virtual bool ReadInto(uint8_t *to) = 0;
};

// What a session reports, on threads of its own.
class IDeviceEvents {
public:
    virtual ~IDeviceEvents() = default;
    // One whole frame (120000 or 144000 bytes); deviceTime: when it arrived, on the steady clock in
    // 100 ns (CSystemClock::Now's base).
    virtual void OnFrame(const uint8_t* data, size_t length, int64_t deviceTime) = 0;
    // The same for a device that reads its frames from memory of its own: the receiver may have the frame
    // read straight into the buffer it would otherwise copy it to. NotTaken: `reader` was not called, and
    // the frame comes to OnFrame if at all.
    enum class FrameInto { Delivered, ReadFailed, NotTaken };
    virtual FrameInto OnFrameInto(size_t, int64_t, IFrameReader &) { return FrameInto::NotTaken; }
    // The transport mode changed (for devices that notify).
    virtual void OnModeChange() = 0;
    // The device went away; no frame follows.
    virtual void OnDeviceLost(bool asErrorAbort, bool asDeviceLost) = 0;
};

class IDeviceSession {
public:
    virtual ~IDeviceSession() = default;
    // The stream's frame size and first frame (the format block is made from it).
    virtual HRESULT GetFormatFrame(std::vector<uint8_t>* frame) = 0;
    // Where mode changes, losses and (while streaming) frames go; null detaches.
    virtual void SetEventSink(IDeviceEvents* events) = 0;
    // Starts delivering frames; a device held elsewhere fails here.
    virtual HRESULT StartStreaming() = 0;
    // Returns once no callback runs any more.
    virtual void StopStreaming() = 0;

    // Transport: every call may fail with HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED) after a loss.
    virtual HRESULT GetDeviceType(long* type) = 0;              // 0, ED_DEVTYPE_VCR, ED_DEVTYPE_CAMERA
    virtual HRESULT GetMode(long* mode) = 0;
    virtual HRESULT PutMode(long mode) = 0;
    virtual bool NotifiesModeChanges() = 0;
    virtual HRESULT GetMediumStatus(long* status) = 0;          // ED_MEDIA_DVC or ED_MEDIA_NOT_PRESENT
    virtual HRESULT GetInputSignal(long* signal) = 0;           // ED_TRANSBASIC_SIGNAL_*
    virtual bool HasTimecodeReader() = 0;
    virtual HRESULT GetTimecode(TIMECODE_SAMPLE* sample) = 0;
};

class IDeviceBackend {
public:
    virtual ~IDeviceBackend() = default;
    virtual std::vector<DeviceDescriptor> Enumerate() = 0;
    // E_FAIL for an id the backend does not list.
    virtual HRESULT Open(uint64_t id, std::unique_ptr<IDeviceSession>* session) = 0;
};

// The process's backends, in the order registered; the device enumerator lists their devices.
void RegisterDeviceBackend(std::shared_ptr<IDeviceBackend> backend);
void UnregisterDeviceBackend(const std::shared_ptr<IDeviceBackend>& backend);
std::vector<std::shared_ptr<IDeviceBackend>> DeviceBackends();

// Arrival and removal of capture-class devices (the window's device-change notifications).
enum class DeviceChange { Arrival, RemoveComplete };
using DeviceChangeHandler = std::function<void(DeviceChange)>;
// Handlers run on the thread that reports the change; post from there.
int SubscribeDeviceChanges(DeviceChangeHandler handler);
void UnsubscribeDeviceChanges(int cookie);
void ReportDeviceChange(DeviceChange change);

} // namespace vokt::capture
