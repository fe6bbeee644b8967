#pragma once
// CPSGrabberTrans ("PS grab"): sits on the demultiplexer's frame-information pin in the program-stream
// burn-in job and keeps every sample, behind its start time, in the job's metadata store, where the
// job's layer filter finds the record of each decoded frame. The samples pass on unchanged.
#include "foundation/StoreGrabber.h"

inline constexpr CLSID CLSID_PSGrabberTrans =
    MakeGuid(0x0F74A89A, 0x15AC, 0x11DF, 0xA7, 0xCC, 0xDE, 0xB8, 0x55, 0xD8, 0x95, 0x93);

class CPSGrabberTrans : public CStoreGrabber {
public:
    explicit CPSGrabberTrans(HRESULT* phr = nullptr);

    // Stream / None, whatever the format block.
    HRESULT CheckInputType(const CMediaType* mt) override;
    // Streaming thread of the frame-information pin.
    HRESULT Transform(IMediaSample* sample) override;
};
