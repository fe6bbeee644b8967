#pragma once
// CM2TAlphaGraph: turns the camera metadata of an HDV transport stream into a transparent overlay movie,
// an AVI of ARGB32 frames (uncompressed or through a compressor that keeps the alpha channel) that video
// editors lay over the source, optionally with the source's audio. The video is never decoded: "M2T
// reader" feeds the platform's MPEG-2 demultiplexer, whose "Vaux" pin gives one auxiliary sample per
// picture to "M2T Alpha", which draws one frame each. Run without a clock; owner's thread only.
#include <QString>

#include "foundation/GraphJob.h"
#include "hdv/M2TAlphaTrans.h"
#include "hdv/M2TSource.h"

class CM2TAlphaGraph : public CGraphJob {
public:
    CM2TAlphaGraph();
    ~CM2TAlphaGraph() override;

    // ---- setters (creator, before Build)
    void SetResize(int32_t width, int32_t height, bool on);
    void SetSceneDisplay(uint32_t on, uint32_t count, uint32_t countInFrames);
    void SetTextLevels(uint32_t textPercent, uint32_t outlinePercent, int32_t transparency, bool background);
    void SetCustomText(bool on, const QString& text, uint32_t packedPosition);
    void SetFont(const QString& face, int32_t height, uint32_t style);
    void SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds);
    void SetDateFormat(const QString& templ);
    void SetTimeFormat(const QString& templ);

    // ---- fields the creator writes
    bool m_localeOn = false;
    LCID m_lcid = 0;
    const uint8_t* m_positions = nullptr;
    int32_t m_layoutMode = 2;
    bool m_area43 = false;
    uint32_t m_itemMask = 0;
    bool m_progressAsFrameNumber = false;
    int32_t m_dateFormat = 1, m_centuryThreshold = 90, m_dropNotation = 0;
    int32_t m_dateSource = 2; // Build replaces it by the source it could use

    HRESULT Build(const QString& compressorName, const QString& output, const QString& input, bool is720,
                  bool includeAudio, bool crop);
    // The read block of the latest sample drawn; E_FAIL before the overlay filter exists.
    HRESULT GetCurrentPosition(LONGLONG* position);
    // The file's length in read blocks; E_NOTIMPL before a source exists.
    HRESULT GetDuration(LONGLONG* duration);
    int64_t GetSkippedFrameCount() const { return m_alpha ? m_alpha->SkippedFrameCount() : 0; }
    bool HadInputErrors() const { return m_source && m_source->Pin()->TimeStampCorrection() != 0; }
    bool GetGraphEvent(long* code, LONG_PTR* param) { return GetCompletionEvent(code, param); }

    int32_t DisplayAspectX() const { return m_aspectX; }
    int32_t DisplayAspectY() const { return m_aspectY; }
    int64_t FileDate() const { return m_fileDate; }
    CM2TAlphaTrans* Filter() const { return m_alpha.Get(); }
    bool ResizeOn() const { return m_resize; }
    int32_t ResizeWidth() const { return m_width; }
    int32_t ResizeHeight() const { return m_height; }
    uint32_t TextLevel() const { return m_textLevel; }
    uint32_t OutlineLevel() const { return m_outlineLevel; }

    // The frame length (numerator, denominator in seconds) of an MPEG-2 frame_rate_code.
    static void FrameRatePair(int32_t code, int64_t* numerator, int64_t* denominator);

private:
    ComPtr<CM2TSource> m_source;
    ComPtr<CM2TSource720> m_source720;
    ComPtr<CM2TAlphaTrans> m_alpha;
    bool m_resize = false;
    int32_t m_width = 0, m_height = 0;
    uint32_t m_sceneOn = 0, m_sceneCount = 5, m_countInFrames = 0;
    uint32_t m_textLevel = 188, m_outlineLevel = 94;
    int32_t m_transparency = 0;
    bool m_background = false;
    bool m_customTextOn = false;
    QString m_customText;
    uint32_t m_customTextPosition = 0;
    QString m_fontFace = QStringLiteral("Courier New");
    int32_t m_fontHeight = 50;
    uint32_t m_fontStyle = 1;
    bool m_timeShiftOn = false;
    int32_t m_shift[6] = {};
    bool m_customDateOn = false, m_customTimeOn = false;
    QString m_customDate, m_customTime;
    int32_t m_aspectX = 1, m_aspectY = 1;
    int64_t m_fileDate = 0;
    QString m_input, m_output;
};
