#pragma once
// The faces of DV capture devices and the capture graph builder: device enumeration by category and
// moniker, the external device, its transport and timecode reader, and the builder that renders a
// device's capture and preview streams. The numeric values are the ones callers test against.
#include <QString>
#include <cstdint>
#include <vector>

#include "platform/Event.h"
#include "platform/Guid.h"
#include "platform/RefCounted.h"
#include "platform/Types.h"
#include "platform/avi/MediaPropertyBag.h"
#include "platform/graph/GraphInterfaces.h"

// ---- Device enumeration ------------------------------------------------------------------------
struct IMoniker : public virtual IUnknown {
    // The device's filter (a new instance each call).
    virtual HRESULT BindToObject(ComPtr<IBaseFilter>* ppFilter) = 0;
    // The device's names: "FriendlyName", and "Description" where the device has one.
    virtual HRESULT BindToStorage(ComPtr<IPropertyBag>* ppBag) = 0;
    virtual HRESULT GetDisplayName(QString* pName) = 0;
};

struct IEnumMoniker : public virtual IUnknown {
    // S_OK when c were fetched, S_FALSE when fewer.
    virtual HRESULT Next(ULONG c, ComPtr<IMoniker>* ppMonikers, ULONG* pcFetched) = 0;
    virtual HRESULT Reset() = 0;
};

struct ICreateDevEnum : public virtual IUnknown {
    // S_FALSE (and no enumerator) when the category holds no device.
    virtual HRESULT CreateClassEnumerator(REFCLSID category, ComPtr<IEnumMoniker>* ppEnum, DWORD flags) = 0;
};

inline constexpr CLSID CLSID_SystemDeviceEnum =
    MakeGuid(0x62BE5D10, 0x60EB, 0x11D0, 0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86);
inline constexpr CLSID CLSID_VideoInputDeviceCategory =
    MakeGuid(0x860BB310, 0x5D01, 0x11D0, 0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86);
inline constexpr CLSID CLSID_CaptureGraphBuilder2 =
    MakeGuid(0xBF87B6E1, 0x8C27, 0x11D0, 0xB3, 0xF0, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5);

// ---- Pin categories ----------------------------------------------------------------------------
inline constexpr GUID PIN_CATEGORY_CAPTURE =
    MakeGuid(0xFB6C4281, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
inline constexpr GUID PIN_CATEGORY_PREVIEW =
    MakeGuid(0xFB6C4282, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);

// A pin that belongs to a category (a capture device's capture and preview outputs).
struct IPinCategory : public virtual IUnknown {
    virtual HRESULT GetCategory(GUID* pCategory) = 0;
};

// ---- Capture graph builder ---------------------------------------------------------------------
struct ICaptureGraphBuilder2 : public virtual IUnknown {
    virtual HRESULT SetFiltergraph(IGraphBuilder* pfg) = 0;
    virtual HRESULT GetFiltergraph(ComPtr<IGraphBuilder>* ppfg) = 0;
    // Connects the source's output of the category (null: any) and major type (null: any) through the
    // intermediate filter (optional) into the sink (optional: rendered onwards when absent).
    virtual HRESULT RenderStream(const GUID* pCategory, const GUID* pType, IUnknown* pSource,
                                 IBaseFilter* pIntermediate, IBaseFilter* pSink) = 0;
    // The source's first output pin of the category and type (connected or not).
    virtual HRESULT FindPin(IUnknown* pSource, PIN_DIRECTION dir, const GUID* pCategory, const GUID* pType,
                            BOOL fUnconnected, int num, ComPtr<IPin>* ppPin) = 0;
};

// ---- External device, transport, timecode ------------------------------------------------------
constexpr long ED_DEVCAP_DEVICE_TYPE = 4103;
constexpr long ED_DEVTYPE_VCR = 4104;
constexpr long ED_DEVTYPE_CAMERA = 4996;
constexpr long ED_DEVCAP_TIMECODE_READ = 4121;

constexpr long ED_MODE_PLAY = 4296;
constexpr long ED_MODE_STOP = 4297;
constexpr long ED_MODE_FREEZE = 4298;
constexpr long ED_MODE_FF = 4300;
constexpr long ED_MODE_REW = 4301;
constexpr long ED_MODE_RECORD = 4302;
constexpr long ED_MODE_RECORD_STROBE = 4303;
constexpr long ED_MODE_STEP_FWD = 4304;
constexpr long ED_MODE_RECORD_FREEZE = 4904;
constexpr long ED_MODE_STEP_REV = 4905;
constexpr long ED_MODE_PLAY_FASTEST_FWD = 5029;
constexpr long ED_MODE_PLAY_FASTEST_REV = 5031;

constexpr long ED_MEDIA_STATUS = 4607;   // status item: the medium in the deck
constexpr long ED_MEDIA_NOT_PRESENT = 5023;
constexpr long ED_MEDIA_DVC = 5022;      // a DV cassette is in
constexpr long ED_NOTIFY_HEVENT_GET = 5026;
constexpr long ED_NOTIFY_HEVENT_RELEASE = 5027;
constexpr long ED_MODE_CHANGE_NOTIFY = 5028;

constexpr long ED_TRANSBASIC_INPUT_SIGNAL = 5036;
constexpr long ED_TRANSBASIC_SIGNAL_525_60_SD = 5038;
constexpr long ED_TRANSBASIC_SIGNAL_525_60_SDL = 5039;
constexpr long ED_TRANSBASIC_SIGNAL_625_50_SD = 5040;
constexpr long ED_TRANSBASIC_SIGNAL_625_50_SDL = 5041;

constexpr long ED_FORMAT_SMPTE_30 = 4502;
constexpr long ED_FORMAT_SMPTE_30DROP = 4503;
constexpr long ED_FORMAT_SMPTE_25 = 4504;

struct TIMECODE {
    WORD wFrameRate = 0;  // ED_FORMAT_SMPTE_*
    WORD wFrameFract = 0;
    DWORD dwFrames = 0;   // BCD hours, minutes, seconds, frames from the highest byte
};

struct TIMECODE_SAMPLE {
    LONGLONG qwTick = 0;
    TIMECODE timecode;
    DWORD dwUser = 0;
    DWORD dwFlags = 0;
};

struct IAMExtDevice : public virtual IUnknown {
    virtual HRESULT GetCapability(long capability, long* pValue, double* pdblValue) = 0;
    // The device's identity: 8 bytes, the 64-bit id little-endian.
    virtual HRESULT get_ExternalDeviceID(std::vector<BYTE>* pId) = 0;
};

struct IAMExtTransport : public virtual IUnknown {
    // ED_MODE_CHANGE_NOTIFY answers E_PENDING when the device notifies; ED_NOTIFY_HEVENT_GET hands
    // out the notification event (see GetNotifyEvent), ED_NOTIFY_HEVENT_RELEASE gives it back.
    virtual HRESULT GetStatus(long statusItem, long* pValue) = 0;
    // The event that ED_MODE_CHANGE_NOTIFY signals; valid between HEVENT_GET and HEVENT_RELEASE.
    virtual CEvent* GetNotifyEvent() = 0;
    virtual HRESULT GetTransportBasicParameters(long param, long* pValue, QString* pszData) = 0;
    virtual HRESULT get_Mode(long* pMode) = 0;
    virtual HRESULT put_Mode(long mode) = 0;
};

struct IAMTimecodeReader : public virtual IUnknown {
    virtual HRESULT GetTimecode(TIMECODE_SAMPLE* pTimecodeSample) = 0;
};

// Creates the system device enumerator and the capture graph builder (their class ids above).
HRESULT CreateSystemDeviceEnum(ComPtr<ICreateDevEnum>* ppEnum);
HRESULT CreateCaptureGraphBuilder(ComPtr<ICaptureGraphBuilder2>* ppBuilder);
