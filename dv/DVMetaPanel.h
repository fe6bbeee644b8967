#pragma once
// The metadata panel of the DV player: turns the packs of each DV frame (whole frames or the AVI
// demultiplexer's 1284-byte meta samples) into a black panel with three rows of coloured texts.
// Plain code over bytes and a QImage; the overlay filter CDvMetaTrans feeds it and copies the panel out.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "dv/DVFile.h"
#include "foundation/DVPacks.h"
#include "foundation/GlyphText.h"
#include "foundation/PanelPages.h"
#include "foundation/Timecode.h"

class CDVMetaPanel {
public:
    static constexpr uint32_t kMetaSampleSize = 1284;

    CDVMetaPanel();

    // ---- settings (written by the player graph before the graph runs)
    int32_t m_panelWidth = 700;
    int32_t m_panelHeight = 100;
    bool m_vmr7 = false;
    int32_t m_dateOrder = 1; // 1 d/m/y, 2 m/d/y, else y-m-d
    int32_t m_centuryThreshold = 90;
    int32_t m_dropNotation = 0;
    bool m_frameNumberDisplay = false;
    int32_t m_metaSourceKind = 0;
    bool m_found = false;
    int64_t m_fileDate = 0; // file time, 100 ns since 1601
    void SetTimeShift(int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes, int32_t seconds,
                      bool on);

    // ---- layout
    void UpdateLayout();
    int32_t FontHeight() const { return m_fontHeight; }
    std::array<int32_t, 5> Columns() const { return {m_colA, m_colB, m_colC, m_colD, m_colE}; }
    std::array<int32_t, 3> Rows() const { return {m_row1, m_row2, m_row3}; }
    int32_t IndicatorX() const { return m_indicatorX; }

    // Input format: sets the 625/50 flag, line period and frame-rate code from the input type.
    void SetInputSystem(bool is625);
    bool Is625() const { return m_is625; }
    // Output stride (pixels per row); a change drops the drawing objects.
    void SetStride(int32_t stride);
    int32_t Stride() const { return m_stride; }

    // ---- per frame (streaming thread)
    struct SampleInfo {
        bool hasMediaTime = false;
        int64_t mediaStart = 0;
        bool hasTime = false;
        int64_t start = 0, stop = 0;
    };
    // Decodes one input sample and draws the panel. wholeFrames: the data are whole DV frames.
    void ProcessFrame(const uint8_t* data, size_t length, bool wholeFrames, const SampleInfo& info);
    // Copies the panel (bottom-up rows, `bytesPerPixel` 4) into a buffer of at least stride*height*4 bytes.
    void CopyOut(uint8_t* dst, size_t capacity) const;
    // The panel drawn last (top-down, RGB32; null before the first). A copy of it may be handed on: the
    // next frame is drawn on another image while something else holds this one (PanelPages.h).
    const QImage &Panel() const { return m_pages.Image(); }
    const CPanelPages &Pages() const { return m_pages; }
    void ResetFrameCount() { m_framesSinceFlush = 0; }

    // ---- what the player graph reads
    FrameRateCode m_frameRateCode = 2;
    int32_t m_wide = 0;
    struct Snapshot {
        DVPackTable packs;
        DVDateTime date;
        int64_t frame = 0;
    } m_snapshot;

    // The texts of the last frame drawn, by item (tests and the burn-in preview read them).
    enum Item { Timecode, UserBits, Shutter, Iris, Exposure, Gain, Focus, FocusMode, WhiteBalance, Stabiliser,
                Time, Date, Audio, FrameCounter, Indicator, ItemCount };
    std::array<QString, ItemCount> m_texts;

    // The item formatters, on the current pack table.
    QString FormatTimecode() const;
    QString FormatUserBits() const;
    QString FormatShutter();
    QString FormatIris() const;
    QString FormatGain() const;
    QString FormatExposure() const;
    QString FormatFocus() const;
    QString FormatFocusMode() const;
    QString FormatWhiteBalance() const;
    QString FormatStabiliser() const;
    QString FormatAudio() const;
    QString FormatTime() const;
    QString FormatDate() const;
    QString FormatFrameCounter() const;

    DVPackTable m_packs;
    DVDateTime m_date;
    int64_t m_frameNumber = 0;
    bool m_frameKnown = false;
    bool m_adjusted = false;

private:
    bool Embedded() const { return m_metaSourceKind == 2 && m_found; }
    void DecodeDate();
    void ApplyTimeShift(bool valid);
    bool CreateDrawingObjects();
    void DrawPanel();

    // Text comes from glyph sets rendered beforehand on the user-interface thread (foundation/GlyphText.h).
    static std::shared_ptr<const CGlyphSet> GlyphsFor(bool small, int32_t fontHeight);
    // Renders the glyph sets of every font height the layout can choose for this panel height.
    void PrepareGlyphs();

    int32_t m_stride = 0;
    bool m_is625 = false;
    double m_linePeriod = 0.000063492;
    int32_t m_fieldRate = 50;
    int64_t m_framesSinceFlush = 0;
    bool m_timeShiftOn = false;
    std::array<int32_t, 6> m_timeShift{};
    uint16_t m_lastYear = 2000, m_lastMonth = 1, m_lastDay = 1;
    uint16_t m_lastHour = 0, m_lastMinute = 0, m_lastSecond = 0;
    uint32_t m_shutterValue = 0x7FFF;
    uint32_t m_shutterSpeed = 0;

    int32_t m_fontHeight = 31;
    int32_t m_colA = 2, m_colB = 0, m_colC = 0, m_colD = 0, m_colE = 0;
    int32_t m_row1 = 0, m_row2 = 0, m_row3 = 0;
    int32_t m_indicatorX = 0, m_indicatorY = 2;

    bool m_objects = false;
    std::atomic<bool> m_glyphsMade{false}; // once a panel's glyphs were made
    CPanelPages m_pages;
    std::shared_ptr<const CGlyphSet> m_itemSet;
    std::shared_ptr<const CGlyphSet> m_smallSet;
};
