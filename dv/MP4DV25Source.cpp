/*
 * Delivers the DV frames of a movie's video track one per sample, reading each at the offset and
 * size its sample table gives. Open must succeed first: it sets the frame size, duration and
 * stream length and collects the DV format words. FillSample then turns the current position into
 * a frame number, so a seek needs no more than a new position. A failed read sets m_end, after
 * which the stream stays over.
 */
#include "dv/MP4DV25Source.h"

#include <algorithm>
#include <new>
#include <vector>

namespace {

constexpr int32_t kDvBufferSize = 144000;
constexpr int32_t kDifSequence = 12000;

// Reads bytes at a file position under the opener's lock, if there is one.
HRESULT LockedRead(CMP4RawReader& reader, CCritSec* lock, int64_t offset, int32_t size, uint8_t* out)
{
    if (lock) lock->Lock();
    HRESULT hr = reader.ReadAt(offset, size, out);
    if (lock) lock->Unlock();
    return hr;
}

} // namespace

CMP4DV25Pin::CMP4DV25Pin(HRESULT* phr, CSource* source) : CDVSeekablePin("CMP4DV25Pin", phr, source, 10) {}

HRESULT CMP4DV25Pin::Open(FileHandle handle, CCritSec* externalLock)
{
    CAutoLock lock(&m_pinLock);
    if (!handle || FileDescriptor(handle) < 0) return E_FAIL;
    m_handle = handle;
    HRESULT hr = m_reader.Open(handle);
    if (FAILED(hr)) return hr;
    m_externalLock = externalLock;
    CMP4Track* video = m_reader.GetVideoTrack();
    CMP4SampleTable* table = video ? video->GetSampleTable() : nullptr;
    // 0 is not a failure code, so a caller must compare the result with 1 instead of using
    // SUCCEEDED.
    if (!video || video->Kind() != MP4_KIND_DV25 || !table) return 0;
    // Each frame is read at its own size into a buffer of one 625-line frame: larger frames cannot be played.
    const int32_t largest = table->GetLargestSampleSize();
    if (largest <= 0 || largest > kDvBufferSize) return 0;
    m_frameSize = uint32_t(largest);
    // The number of DIF sequences tells the system: 144000 / 12000 = 12 gives 400000 units (25
    // fps), 120000 / 12000 = 10 gives 333667 (29.97 fps).
    m_frameDuration = (largest / kDifSequence) % 12 == 0 ? 400000 : 333667;
    m_frameCount = table->GetSampleCount();
    m_rtStart = 0;
    m_rtStop = m_rtDuration = m_frameCount * m_frameDuration;

    std::vector<uint8_t> frame;
    try {
        frame.resize(size_t(largest));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    std::array<uint32_t, 8> words;
    // Words that no frame fills in stay all ones. Up to 30 frames are tried, stopping at the first
    // for which ExtractDvInfo returns true.
    words.fill(0xFFFFFFFF);
    const int32_t first = int32_t(std::min<int64_t>(m_frameCount, 30));
    for (int32_t i = 0; i < first; ++i) {
        const int32_t size = m_reader.GetVideoSampleSize(i);
        if (size < 1 || size > largest ||
            FAILED(LockedRead(m_reader, m_externalLock, int64_t(table->GetSampleOffset(i)), size, frame.data()))) {
            // With m_end set, FillSample ends the stream at once should the pin be used after this
            // failure.
            m_end = true;
            return 0;
        }
        if (ExtractDvInfo(frame.data(), size / kDifSequence, &words)) break;
    }
    m_dvinfo.dwDVAAuxSrc = words[0];
    m_dvinfo.dwDVAAuxCtl = words[1];
    m_dvinfo.dwDVAAuxSrc1 = words[2];
    m_dvinfo.dwDVAAuxCtl1 = words[3];
    m_dvinfo.dwDVVAuxSrc = words[4];
    m_dvinfo.dwDVVAuxCtl = words[5];
    m_dvinfo.dwDVReserved[0] = words[6];
    m_dvinfo.dwDVReserved[1] = words[7];
    return 1;
}

HRESULT CMP4DV25Pin::FillSample(BYTE* data, long bufferSize, PushFill* fill)
{
    CMP4Track* video = m_reader.GetVideoTrack();
    CMP4SampleTable* table = video ? video->GetSampleTable() : nullptr;
    while (!m_end) {
        if (m_position >= m_rtStop || !table || m_frameDuration <= 0) return S_FALSE;
        // Position 1200000 at 400000 units per frame is frame 3, counted from 0.
        const int64_t f = m_position / m_frameDuration;
        const int32_t size = f < table->GetSampleCount() ? table->GetSampleSize(int32_t(f)) : 0;
        if (size > 4) {
            if (size > bufferSize) return E_FAIL;
            const HRESULT hr =
                LockedRead(m_reader, m_externalLock, int64_t(table->GetSampleOffset(int32_t(f))), size, data);
            if (hr != S_OK) {
                // A frame the file does not hold in full ends the stream with the read's error; it is never
                // delivered padded.
                m_end = true;
                return FAILED(hr) ? hr : E_FAIL;
            }
            // The position moves on only after a full read, so a failed frame is not counted as
            // delivered.
            StampAndAdvance(fill, f);
            fill->length = size;
            return S_OK;
        }
        // An empty or missing frame keeps its place in time.
        m_sampleClock += m_frameDuration;
        m_position += m_frameDuration;
        if (m_position >= m_rtStop) return S_FALSE;
    }
    return S_FALSE;
}

CMP4DV25Source::CMP4DV25Source(HRESULT* phr) : CSource("CMP4DV25Source", nullptr, CLSID_MP4DV25Source, phr)
{
    HRESULT hr = S_OK;
    m_pin = new (std::nothrow) CMP4DV25Pin(&hr, this);
    if (phr) *phr = m_pin ? S_OK : E_OUTOFMEMORY;
}
