#pragma once
// CPSAlphaGraph: turns the camera metadata of an MPEG-2 program stream into a transparent overlay movie,
// an AVI of ARGB32 frames (uncompressed or through a compressor that keeps the alpha channel) that video
// editors lay over the source, optionally with the source's audio. The video is never decoded: "PS
// reader" feeds the platform's MPEG-2 demultiplexer, whose "Vaux" pin gives one frame-information sample
// per picture to "PS Alpha", which draws one frame each. Run without a clock; owner's thread only.
#include <QString>

#include "foundation/BurnInJobOptions.h"
#include "foundation/GraphJob.h"
#include "ps/PSAlphaTrans.h"
#include "ps/PSDateSources.h"

class CPSSource;

class CPSAlphaGraph : public CGraphJob, public CBurnInItemOptions {
public:
    CPSAlphaGraph();
    ~CPSAlphaGraph() override;

    // The overlay's size (the other options are CBurnInItemOptions').
    void SetResize(int32_t width, int32_t height, bool on) { m_avi.Set(width, height, on); }

    // ---- fields the creator writes (beside CBurnInItemOptions')
    bool m_decimalGps = false, m_imperial = false;
    int32_t m_dateSource = 4; // Build replaces it by the source it could use

    HRESULT Build(REFCLSID ac3Decoder, const QString& ac3Name, const QString& input, const QString& output,
                  const QString& compressorName, bool includeAudio, bool decodeAc3, bool crop);
    // The read block of the latest sample drawn; E_FAIL before the overlay filter exists.
    HRESULT GetCurrentPosition(LONGLONG* position)
    {
        return FilterPosition(position, m_alpha.Get(), &CPSAlphaTrans::LatestPosition);
    }
    // The file's length in read blocks; E_NOTIMPL before a source exists.
    HRESULT GetDuration(LONGLONG* duration) { return SourceDuration(duration, m_source != nullptr); }
    int64_t GetSkippedFrameCount() const { return m_alpha ? m_alpha->SkippedFrameCount() : 0; }
    bool GetGraphEvent(long* code, LONG_PTR* param) { return GetCompletionEvent(code, param); }

    // ---- values Build fills
    int32_t DisplayAspectX() const { return m_aspectX; }
    int32_t DisplayAspectY() const { return m_aspectY; }
    const ps::PSDateSource& DateSource() const { return m_dates; }
    CPSAlphaTrans* Filter() const { return m_alpha.Get(); }

private:
    ComPtr<CPSSource> m_source;
    ComPtr<CPSAlphaTrans> m_alpha;
    int32_t m_aspectX = 1, m_aspectY = 1;
    ps::PSDateSource m_dates;
};
