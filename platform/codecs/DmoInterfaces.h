#pragma once
// Faces of the media objects the platform hosts in its DMO wrapper filter: the wrapper's own Init, the
// media object's output type, and the property faces of the resizer, colour converter, resampler and
// frame-rate converter.
#include "platform/Guid.h"
#include "platform/RefCounted.h"
#include "platform/Types.h"
#include "platform/graph/MediaType.h"

// Categories the wrapper is initialised with.
inline constexpr GUID DMOCATEGORY_VIDEO_DECODER =
    MakeGuid(0x4A69B442, 0x28BE, 0x4991, 0x96, 0x9C, 0xB5, 0x00, 0xAD, 0xF5, 0xD8, 0xA8);
inline constexpr GUID DMOCATEGORY_AUDIO_DECODER =
    MakeGuid(0x57F2DB8B, 0xE6BB, 0x4513, 0x9D, 0x43, 0xDC, 0xD2, 0xA6, 0x59, 0x31, 0x25);
inline constexpr GUID DMOCATEGORY_VIDEO_EFFECT =
    MakeGuid(0xD990EE14, 0x776C, 0x4723, 0xBE, 0x46, 0x3D, 0xA2, 0xF5, 0x6F, 0x10, 0xB9);
inline constexpr GUID DMOCATEGORY_AUDIO_EFFECT =
    MakeGuid(0xF3602B3F, 0x0592, 0x48DF, 0xA4, 0xCD, 0x67, 0x47, 0x21, 0xE7, 0xEB, 0xEB);

// The media objects the wrapper can host.
inline constexpr CLSID CLSID_CFrameRateConvertDmo =
    MakeGuid(0x01F36CE2, 0x0907, 0x4D8B, 0x97, 0x9D, 0xF1, 0x51, 0xBE, 0x91, 0xC8, 0x83);

struct IDMOWrapperFilter : public virtual IUnknown {
    // Hosts the media object of the class; REGDB_E_CLASSNOTREG for one the platform does not have.
    virtual HRESULT Init(REFCLSID clsidDMO, REFCLSID catDMO) = 0;
};

using DMO_MEDIA_TYPE = AM_MEDIA_TYPE;
constexpr DWORD DMO_SET_TYPEF_TEST_ONLY = 0x1;
constexpr DWORD DMO_SET_TYPEF_CLEAR = 0x2;

struct IMediaObject : public virtual IUnknown {
    // The output type of stream 0: what the wrapper's output pin offers first and converts to.
    virtual HRESULT SetOutputType(DWORD streamIndex, const DMO_MEDIA_TYPE *pmt, DWORD flags) = 0;
    virtual HRESULT GetOutputCurrentType(DWORD streamIndex, DMO_MEDIA_TYPE *pmt) = 0;
};

struct IWMResizerProps : public virtual IUnknown {
    virtual HRESULT SetInterlaceMode(LONG mode) = 0;
    virtual HRESULT SetClipRegion(LONG x, LONG y, LONG width, LONG height) = 0;
    // Source rectangle of the input and the output rectangle it is scaled into.
    virtual HRESULT SetFullCropRegion(LONG srcX, LONG srcY, LONG srcWidth, LONG srcHeight, LONG dstX, LONG dstY,
                                      LONG dstWidth, LONG dstHeight) = 0;
    virtual HRESULT GetFullCropRegion(LONG *srcX, LONG *srcY, LONG *srcWidth, LONG *srcHeight, LONG *dstX, LONG *dstY,
                                      LONG *dstWidth, LONG *dstHeight) = 0;
    virtual HRESULT SetResizerQuality(LONG quality) = 0;
};

struct IWMColorConvProps : public virtual IUnknown {
    virtual HRESULT SetMode(LONG mode) = 0;
    virtual HRESULT SetFullCroppingParam(LONG srcX, LONG srcY, LONG dstX, LONG dstY, LONG width, LONG height) = 0;
};

struct IWMResamplerProps : public virtual IUnknown {
    virtual HRESULT SetHalfFilterLength(LONG length) = 0;
    virtual HRESULT SetUserChannelMtx(float *matrix) = 0;
};

// A typed property value.
constexpr uint16_t PROPVT_EMPTY = 0;
constexpr uint16_t PROPVT_I4 = 3;
constexpr uint16_t PROPVT_BOOL = 11;
constexpr uint16_t PROPVT_UI4 = 19;
constexpr uint16_t PROPVT_UI8 = 21;
struct PROPVARIANT {
    uint16_t vt = PROPVT_EMPTY;
    int32_t lVal = 0;
    uint32_t ulVal = 0;
    uint64_t uhVal = 0;
    bool boolVal = false;
};
struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid = 0;
};

struct IPropertyStore : public virtual IUnknown {
    virtual HRESULT SetValue(const PROPERTYKEY &key, const PROPVARIANT &value) = 0;
    virtual HRESULT GetValue(const PROPERTYKEY &key, PROPVARIANT *value) = 0;
};

// Keys the program sets: the resizer's output rectangle (pids 19-22: left, top, width, height) and the
// frame-rate converter's output rate (pid 2: numerator << 32 | denominator).
inline constexpr GUID kResizerPropertySet =
    MakeGuid(0x6612A6BC, 0xE57D, 0x407D, 0xA9, 0x58, 0x28, 0x5D, 0xF0, 0xD9, 0xB4, 0x00);
inline constexpr GUID kFrameRatePropertySet =
    MakeGuid(0x52F8D29B, 0x2E76, 0x43F7, 0xA6, 0x17, 0x17, 0x17, 0x90, 0x4E, 0x35, 0xDF);
