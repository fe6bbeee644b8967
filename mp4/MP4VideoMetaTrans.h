#pragma once
// CMP4VideoMetaTrans ("MP4 Metadata"): draws each camera record of the demultiplexer's "Meta" pin into a
// frame of the metadata panel (RGB32, panel width x height, 700 x 100 unless the player graph says
// otherwise), time-stamped like the record, for the panel renderer. While a map window is attached it posts
// the GPS position there, at most once a second while playing and only when it changed.
#include <QImage>
#include <QString>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/GlyphText.h"
#include "foundation/ShownRecords.h"
#include "mp4/MP4PanelItems.h"
#include "platform/WindowMessages.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/TransformFilter.h"

inline constexpr CLSID CLSID_MP4VideoMetaTrans =
    MakeGuid(0xD00F4D08, 0xCFCE, 0x11DF, 0x9D, 0xDF, 0xF9, 0x04, 0xE0, 0xD7, 0x20, 0x85);


class CMP4VideoMetaTrans : public CTransformFilter
{
public:
    CMP4VideoMetaTrans();
    ~CMP4VideoMetaTrans() override;

    // ---- settings (user-interface thread; a change counts from the next frame)
    void SetFrameRate(int32_t frameRateCode, int64_t frameDuration);
    // Panel size; the buffer width starts as the panel width. Then UpdateLayout.
    void SetPanelSize(int32_t width, int32_t height);
    void SetDateFormat(int32_t format);
    void SetDropNotation(int32_t notation);
    void SetFrameCountDisplay(bool on);
    void SetGpsUnits(bool decimalDegrees, bool imperial);
    void SetPanelLayout(int32_t layout);
    void SetDateSource(int32_t kind, bool found, uint64_t baseDate);
    void SetExifValues(const MP4ExifValues &values);
    // All six offsets 0 switch the shift off, whatever `on` says.
    void SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds);
    // Recomputes the layout from the panel size and layout; glyphs already made are made anew for it
    // (the first when streaming starts).
    void UpdateLayout();

    // ---- map window and position (user-interface thread)
    // Attaches (posting the current position at once), replaces or, with null, detaches the map window.
    void SetMapWindow(HWND window);
    bool GetGpsPositionText(QString *text);
    // The record and date of the first frame drawn since the last start, flush or new segment.
    bool GetKeptRecord(MP4MetaSample *record, MP4DateTime *date);
    // The record and date of the frame at a media position (segment start + sample start), waiting at most
    // `wait` for it to arrive; false (nothing copied) when no frame that early was drawn since the last flush.
    bool GetRecordAt(REFERENCE_TIME position, REFERENCE_TIME tolerance, std::chrono::milliseconds wait,
                     MP4MetaSample *record, MP4DateTime *date);

    // ---- what tests read
    struct Layout {
        int32_t fontHeight = 0;
        std::array<int32_t, 5> columns{};
        std::array<int32_t, 3> rows{};
        int32_t labelX = 0, labelY = 0;
    };
    Layout GetLayout();
    // The texts of the last panel drawn, in drawing order (label first), and the picture itself.
    std::vector<QString> LastTexts();
    QImage LastPanel();
    int64_t FramesDrawn() const { return m_framesDrawn; }
    int32_t BufferWidth();

    // ---- filter
    HRESULT CheckInputType(const CMediaType *mtIn) override;
    HRESULT CheckTransform(const CMediaType *mtIn, const CMediaType *mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *props) override;
    HRESULT GetMediaType(int iPosition, CMediaType *pmt) override;
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType *pmt) override;
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;
    // Streaming thread.
    HRESULT Transform(IMediaSample *in, IMediaSample *out) override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

private:
    struct Settings {
        MP4PanelSettings panel;
        int32_t frameRateCode = 0;
        int64_t frameDuration = 0;
        int32_t panelWidth = 700;
        int32_t panelHeight = 100;
    };
    void ComputeLayout(const Settings &s, Layout *out) const;
    bool CreateDrawingObjects(int32_t width, int32_t height);
    void ReleaseDrawingObjects();
    void DrawPanel(const Settings &s, MP4MapTexts *point);
    void DrawText(int x, int y, const QString &text, QRgb colour, const CGlyphSet *set);
    bool PostPoint(HWND window, const MP4MapTexts &point);
    // Withdraws the points still queued for the window; they are freed.
    void DropQueuedPoints(HWND window);

    std::mutex m_settingsLock;
    Settings m_settings; // guarded by m_settingsLock
    Layout m_layout;     // guarded by m_settingsLock
    std::shared_ptr<const CGlyphSet> m_mainGlyphs, m_labelGlyphs; // guarded by m_settingsLock
    int32_t m_glyphHeight = 0;                                    // guarded by m_settingsLock: theirs
    // Renders the glyphs of the layout's font heights unless made already.
    void MakeGlyphsLocked();

    // Drawing, on the streaming thread under the transform lock.
    CCritSec m_transformLock;
    MP4MetaSample m_current;
    MP4MetaSample m_kept;
    MP4DateTime m_frameDate, m_keptDate;
    bool m_haveKept = false;
    struct Kept {
        MP4MetaSample record;
        MP4DateTime date;
    };
    CShownRecords<Kept> m_shown; // its own lock
    uint64_t m_frameCounter = 0;
    int32_t m_bufferWidth = 700;
    bool m_ready = false;
    QImage m_bitmap;
    Layout m_drawLayout;
    std::shared_ptr<const CGlyphSet> m_drawMain, m_drawLabel;
    std::vector<QString> m_texts;
    std::atomic<int64_t> m_framesDrawn{0};

    // Map state, under the map lock (taken after the transform lock, never before it).
    std::mutex m_mapLock;
    bool m_mapAttached = false;
    HWND m_mapWindow = nullptr;
    int64_t m_lastPostTime = 0;
    float m_lastLatitude = 999.0f, m_lastLongitude = 999.0f;
};
