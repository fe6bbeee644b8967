#pragma once
// CM2TAlphaGraph: turns the camera metadata of an HDV transport stream into a transparent overlay movie,
// an AVI of ARGB32 frames (uncompressed or through a compressor that keeps the alpha channel) that video
// editors lay over the source, optionally with the source's audio. The video is never decoded: "M2T
// reader" feeds the platform's MPEG-2 demultiplexer, whose "Vaux" pin gives one auxiliary sample per
// picture to "M2T Alpha", which draws one frame each. Run without a clock; owner's thread only.
#include <QString>

#include "foundation/BurnInJobOptions.h"
#include "foundation/GraphJob.h"
#include "hdv/M2TAlphaTrans.h"
#include "hdv/M2TSource.h"

// Build's refusal of a file without camera data, of which the overlay would have no frames.
inline constexpr char kM2TNoCameraDataText[] =
    "No camera data found in the M2T file - a transparent overlay of it would have no frames";

class CM2TAlphaGraph : public CGraphJob, public CBurnInItemOptions {
public:
    CM2TAlphaGraph();
    ~CM2TAlphaGraph() override;

    // The overlay's size (the other options are CBurnInItemOptions').
    void SetResize(int32_t width, int32_t height, bool on) { m_avi.Set(width, height, on); }

    // ---- fields the creator writes (beside CBurnInItemOptions')
    int32_t m_centuryThreshold = 90;
    int32_t m_dateSource = 2; // Build replaces it by the source it could use

    HRESULT Build(const QString& compressorName, const QString& output, const QString& input, bool is720,
                  bool includeAudio, bool crop);
    // The read block of the latest sample drawn; E_FAIL before the overlay filter exists.
    HRESULT GetCurrentPosition(LONGLONG* position)
    {
        return FilterPosition(position, m_alpha.Get(), &CM2TAlphaTrans::LatestTime);
    }
    // The file's length in read blocks; E_NOTIMPL before a source exists.
    HRESULT GetDuration(LONGLONG* duration) { return SourceDuration(duration, m_source || m_source720); }
    int64_t GetSkippedFrameCount() const { return m_alpha ? m_alpha->SkippedFrameCount() : 0; }
    bool HadInputErrors() const { return m_source && m_source->Pin()->RepairedTimeStamps(); }
    bool GetGraphEvent(long* code, LONG_PTR* param) { return GetCompletionEvent(code, param); }

    int32_t DisplayAspectX() const { return m_aspectX; }
    int32_t DisplayAspectY() const { return m_aspectY; }
    int64_t FileDate() const { return m_fileDate; }
    CM2TAlphaTrans* Filter() const { return m_alpha.Get(); }
    bool ResizeOn() const { return m_avi.on; }
    int32_t ResizeWidth() const { return m_avi.width; }
    int32_t ResizeHeight() const { return m_avi.height; }

    // The frame length (numerator, denominator in seconds) of an MPEG-2 frame_rate_code. Defined here so
    // the metadata exporters, which use it too, do not link the overlay job and the codecs it needs.
    static void FrameRatePair(int32_t code, int64_t* numerator, int64_t* denominator)
    {
        switch (code) {
        case 1: *numerator = 1001, *denominator = 24000; return;
        case 2: *numerator = 1, *denominator = 24; return;
        case 3: *numerator = 1, *denominator = 25; return;
        case 5: *numerator = 1, *denominator = 30; return;
        case 6: *numerator = 1, *denominator = 50; return;
        case 7: *numerator = 1001, *denominator = 60000; return;
        case 8: *numerator = 1, *denominator = 60; return;
        default: *numerator = 1001, *denominator = 30000; return;
        }
    }

private:
    ComPtr<CM2TSource> m_source;
    ComPtr<CM2TSource720> m_source720;
    ComPtr<CM2TAlphaTrans> m_alpha;
    int32_t m_aspectX = 1, m_aspectY = 1;
    int64_t m_fileDate = 0;
};
