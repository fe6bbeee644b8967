#pragma once
#include <atomic>
// Test source: a few frames of a moving pattern as uncompressed video (RGB24, ARGB32 ...), 25 per second.
#include "platform/codecs/CodecMediaTypes.h"
#include "platform/graph/SourceFilter.h"

namespace vokt::test
{

class CPatternSource : public CSource
{
public:
    // timeOffset shifts every sample time (a negative one makes the frames late for a clock).
    CPatternSource(const GUID &subtype, int width, int height, int frames, REFERENCE_TIME timeOffset = 0);
    ~CPatternSource() override;
    // The picture of frame n, as the source delivers it.
    std::vector<uint8_t> Frame(int n) const;
    const CMediaType &Type() const { return m_mt; }

private:
    class Pin;
    CMediaType m_mt;
    vokt::codecs::PictureLayout m_layout;
    int m_frames;
    REFERENCE_TIME m_offset;

public:
    // Quality reports that reached the output pin with a positive lateness.
    int LateReports() const { return m_lateReports; }
    // The latest lateness reported, in 100 ns units.
    REFERENCE_TIME MaxLate() const { return m_maxLate; }

private:
    std::atomic<int> m_lateReports{0};
    std::atomic<REFERENCE_TIME> m_maxLate{0};
    std::unique_ptr<Pin> m_pin;
};

} // namespace vokt::test
