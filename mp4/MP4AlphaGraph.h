#pragma once
// CMP4AlphaGraph: the transparent-overlay job. The "Meta" pin of the MP4 demultiplexer drives the alpha
// filter, one ARGB32 frame per camera record, into an AVI (uncompressed or through the chosen compressor),
// optionally with the input's sound; the video is not decoded (its pin feeds a null renderer).
#include <QString>

#include "foundation/BurnInJobOptions.h"
#include "foundation/GraphJob.h"
#include "mp4/MP4BurnItems.h"

class CMP4AlphaTrans;

class CMP4AlphaGraph : public CGraphJob, public CBurnInJobOptions
{
public:
    CMP4AlphaGraph();
    ~CMP4AlphaGraph() override;

    // The overlay's size (the other options are CBurnInJobOptions').
    void SetResize(int32_t width, int32_t height, bool enable) { m_avi.Set(width, height, enable); }

    // missingDecoder: 4 when AAC sound needs a decoder and none is chosen, 5 for AC-3 (E_FAIL, no text).
    HRESULT Build(const GUID &aacDecoder, const QString &aacName, const QString &input, const QString &output,
                  const GUID &ac3Decoder, const QString &ac3Name, const QString &compressor, bool includeAudio,
                  bool useAudioDecoder, bool cropToItems, int32_t *missingDecoder);
    int64_t GetSkippedFrameCount() const;

    // Written by the owner before Build.
    bool localeOn = false;
    LCID locale = 0;
    bool progressAsFrameNumber = false;
    int32_t dateOrder = 1;
    int32_t dropNotation = 0;
    bool gpsDecimal = false, gpsImperial = false;
    int32_t dateSourceKind = 6; // Build replaces it by the kind it resolved (1: none)
    int32_t layout = 2;
    bool area43 = false;
    uint32_t itemMask = 0;
    const MP4ItemPositionTable *itemPositions = nullptr;

    // Read after Build.
    uint32_t AspectX() const { return m_aspectX; }
    uint32_t AspectY() const { return m_aspectY; }
    int32_t AudioKind() const { return m_audioKind; }
    const QString &ThmPath() const { return m_thmPath; }
    CMP4AlphaTrans *AlphaFilter() const { return m_alpha; }

private:
    CMP4AlphaTrans *m_alpha = nullptr; // held by the graph
    int32_t m_audioKind = 1;
    uint32_t m_aspectX = 1, m_aspectY = 1;
    QString m_thmPath;
    uint64_t m_baseTime = 0;
    MP4ExifValues m_exif;
};
