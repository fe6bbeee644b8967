#pragma once
// CMP4DV25Source ("MP4 Source"): pushes the DV25 frames of a MOV or MP4 file's video track into a graph as
// interleaved DV, one frame per sample, with seeking. The frames are found through the MP4 reader's sample
// tables and read from a file handle that the opener owns, under the opener's lock when it gives one.
#include <array>
#include <memory>

#include "dv/DVSource.h"
#include "mp4/MP4RawReader.h"

inline constexpr CLSID CLSID_MP4DV25Source =
    MakeGuid(0x3B7AC344, 0x2171, 0x11E0, 0xA9, 0x60, 0xC2, 0xF8, 0xDF, 0xD7, 0x20, 0x85);

class CMP4DV25Pin : public CDVSeekablePin
{
public:
    CMP4DV25Pin(HRESULT *phr, CSource *source);

    // Opens the movie on the handle (owned by the caller, which keeps it open while the pin is used) and
    // reads the DV format from the first frames. 1 on success; E_FAIL for a missing handle; the reader's
    // failure for a file it cannot parse; 0 when there is no DV track whose frames fit the 144000-byte
    // buffers, or the first frames cannot be read.
    HRESULT Open(FileHandle handle, CCritSec *externalLock);

    int64_t FrameCount() const { return m_frameCount; }

protected:
    HRESULT FillSample(BYTE *data, long size, PushFill *fill) override;

private:
    CMP4RawReader m_reader;
    FileHandle m_handle = nullptr;
    CCritSec *m_externalLock = nullptr;
    int64_t m_frameCount = 0;
    bool m_end = false; // guarded by m_pinLock: a read failed, the stream is over
};

class CMP4DV25Source : public CSource
{
public:
    explicit CMP4DV25Source(HRESULT *phr = nullptr);
    CMP4DV25Pin *Pin() const { return m_pin; }

private:
    CMP4DV25Pin *m_pin = nullptr; // owned by the source's stream list
};
