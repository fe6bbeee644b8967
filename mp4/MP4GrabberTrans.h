#pragma once
// CMP4GrabberTrans ("MP4 grab"): sits on the demultiplexer's "Meta" pin in a job and keeps each camera
// record, behind its sample's start time, in the job's metadata store, where the job's drawing filter finds
// the record of each decoded frame. The samples pass on unchanged.
#include "foundation/StoreGrabber.h"
#include "mp4/MP4MetaSample.h"

inline constexpr CLSID CLSID_MP4GrabberTrans =
    MakeGuid(0xF734744A, 0xF6FB, 0x11DF, 0xAA, 0x16, 0xD6, 0x3D, 0xDF, 0xD7, 0x20, 0x85);

class CMP4GrabberTrans : public CStoreGrabber
{
public:
    explicit CMP4GrabberTrans(HRESULT *phr = nullptr);

    HRESULT CheckInputType(const CMediaType *mt) override;
    // Streaming thread of the "Meta" pin.
    HRESULT Transform(IMediaSample *sample) override;

private:
    MP4MetaRecord m_record; // the streaming thread's
};
