#pragma once
// Control faces of the codec filters that the program's code calls.
#include "platform/RefCounted.h"
#include "platform/Types.h"
#include "platform/graph/FormatBlocks.h"

// DV decoder display resolution.
constexpr int DVRESOLUTION_FULL = 1000;
constexpr int DVRESOLUTION_HALF = 1001;
constexpr int DVRESOLUTION_QUARTER = 1002;
constexpr int DVRESOLUTION_DC = 1003;

struct IIPDVDec : public virtual IUnknown {
    virtual HRESULT get_IPDisplay(int *displayPix) = 0;
    // Full, half, quarter or DC picture; takes effect for the next connection of the output.
    virtual HRESULT put_IPDisplay(int displayPix) = 0;
};

// DV encoder format: video format, DV format and resolution.
constexpr int DVENCODERVIDEOFORMAT_NTSC = 2000;
constexpr int DVENCODERVIDEOFORMAT_PAL = 2001;
constexpr int DVENCODERFORMAT_DVSD = 2007;
constexpr int DVENCODERFORMAT_DVHD = 2008;
constexpr int DVENCODERFORMAT_DVSL = 2009;
constexpr int DVENCODERRESOLUTION_720x480 = 2012;
constexpr int DVENCODERRESOLUTION_360x240 = 2013;
constexpr int DVENCODERRESOLUTION_180x120 = 2014;
constexpr int DVENCODERRESOLUTION_88x60 = 2015;

struct IDVEnc : public virtual IUnknown {
    virtual HRESULT get_IFormatResolution(int *videoFormat, int *dvFormat, int *resolution, BYTE fDVInfo,
                                          DVINFO *dvInfo) = 0;
    // E_INVALIDARG for a format other than NTSC/PAL or a DV format other than dvsd.
    virtual HRESULT put_IFormatResolution(int videoFormat, int dvFormat, int resolution, BYTE fDVInfo,
                                          DVINFO *dvInfo) = 0;
};

// The own QuickSync decoders answer what the hardware probe found.
struct IQuickSyncInfo : public virtual IUnknown {
    // Low byte: 0 none available, 1 software implementation, other values hardware.
    virtual HRESULT GetImplementation(DWORD *impl) = 0;
};
