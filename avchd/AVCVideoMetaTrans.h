#pragma once
// CAVCVideoMetaTrans ("AVC Metadata"): turns each picture's AVCMetaSample from the demultiplexer's
// "Meta" pin into one RGB picture of the metadata panel (a grid of camera values as text) for the
// player's second renderer. It remembers which picture is on screen, keeps the metadata of the first
// picture after each seek for the snapshot commands, and feeds an attached map window with positions.
#include <QImage>
#include <QString>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "avchd/AVCMetaItems.h"
#include "avchd/AVCMetaRecords.h"
#include "foundation/GlyphText.h"
#include "foundation/MapGpsPoint.h"
#include "foundation/ShownRecords.h"
#include "platform/WindowMessages.h"
#include "platform/graph/TransformFilter.h"

inline constexpr CLSID CLSID_AVCVideoMetaTrans =
    MakeGuid(0x9699BB42, 0x2E8C, 0x11DE, 0xA5, 0x11, 0x74, 0xCB, 0x56, 0xD8, 0x95, 0x93);

// A calendar date and time as the panel keeps it per picture.
using AVCSystemTime = SystemTime;

// The metadata of one picture: the snapshot of CopyCurrentMeta.
struct AVCMetaSnapshot {
    MdpmTagTable table;
    uint64_t pts = 0;
    uint32_t flags = 0;
    AVCSystemTime time;
    uint64_t position = 0; // the demultiplexer's byte position of the picture
};

class CAVCVideoMetaTrans : public CTransformFilter {
public:
    // The panel's cells, by what they show.
    enum Cell {
        CellTimecode, CellUserBits, CellPictureTime, CellTime, CellDate, CellShutter, CellIris, CellExposure,
        CellGain, CellFocusDistance, CellFocusMode, CellWhiteBalance, CellStabiliser, CellLatitude, CellLongitude,
        CellAltitude, CellSpeed, CellDirection, CellLabel, CellCount
    };
    using Texts = std::array<QString, CellCount>;
    // What a drawn picture showed (for tests and diagnostics): called on the streaming thread.
    struct DrawnPicture {
        uint64_t pts = 0, position = 0;
        REFERENCE_TIME start = 0;
        Texts texts;
    };
    using PictureObserver = std::function<void(const DrawnPicture&)>;

    CAVCVideoMetaTrans();
    ~CAVCVideoMetaTrans() override;

    // ---- settings, written by the player graph while the graph is stopped or paused
    int32_t m_panelWidth = 700, m_panelHeight = 100, m_outputWidth = 700;
    bool m_gpsLayout = false;
    int32_t m_dateFormat = 1;
    bool m_gpsDecimal = false, m_gpsImperial = false;
    int32_t m_dropNotation = 0;
    int32_t m_metaSourceKind = 2;
    bool m_found = true;
    int64_t m_baseTime = 0; // FILETIME of kinds 5, 7 and 8, already moved back by the first PTS

    // Layout of the cells; after a change of the panel size or layout.
    void UpdateLayout();
    // Frame duration = dividend x 10,000,000 / divisor (100 ns); the frame height tells SD from HD.
    void SetFrameRate(int64_t dividend, int64_t divisor, int height);
    void SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds);

    // UI thread: starts (a window) or stops (null) posting the positions to a map window.
    void SetMapWindow(HWND window);
    // UI thread: the position value of the picture on screen. S_FALSE (value untouched) while running
    // before the first queued picture is due.
    HRESULT GetCurrentPosition(int64_t* position);
    // "%.5f,%.5f" of the current latitude and longitude; false when the picture has no whole position.
    bool GetGpsPositionText(QString& text);
    AVCMetaSnapshot Snapshot();
    // The metadata of the picture at a media position (segment start + sample start), waiting at most
    // `wait` for it to arrive; false when no picture that early was seen since the last flush.
    bool SnapshotAt(REFERENCE_TIME position, REFERENCE_TIME tolerance, std::chrono::milliseconds wait,
                    AVCMetaSnapshot* out)
    {
        return m_shown.Find(position, tolerance, wait, out);
    }
    void SetPictureObserver(PictureObserver observer);

    // Read by tests: the layout and the texts of the last picture drawn.
    int32_t FontHeight() const { return m_fontHeight; }
    std::array<int32_t, 5> Columns() const { return m_x; }
    std::array<int32_t, 3> Rows() const { return m_y; }
    int32_t LabelX() const { return m_labelX; }
    Texts LastTexts();
    int64_t PicturesDrawn() const { return m_picturesDrawn; }

    // CTransformFilter
    HRESULT Transform(IMediaSample* in, IMediaSample* out) override;
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT StopStreaming() override;
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // The panel texts of one picture's values (the cells a layout draws; the others stay empty).
    Texts CellTexts(const MdpmTagTable& table, uint64_t pts, uint32_t flags, const AVCSystemTime& time, bool haveTime);

private:
    void UpdateLayoutLocked();
    // Renders the glyph sets of the current font height.
    void MakeGlyphsLocked();
    void ResetPictures();
    bool CreateDib();
    void FreeDib();
    void DrawPanel(const Texts& texts);
    // Fills the pending map point from the cell texts.
    void FillMapPoint(const MdpmTagTable& table, const Texts& texts, bool direction);
    // Posts the pending point or drops it (the map lock held).
    void PostOrDropPoint();
    void ComputeDateTime();

    // ---- guarded by m_dataLock
    std::mutex m_dataLock;
    int32_t m_fontHeight = 32;
    std::array<int32_t, 5> m_x{};
    std::array<int32_t, 3> m_y{};
    int32_t m_labelX = 0;
    bool m_dropRate = true;
    int m_videoSystem = 4;
    double m_scanLine = 2.9546e-5;
    bool m_timeShiftOn = false;
    std::array<int32_t, 6> m_timeShift{};
    MdpmTagTable m_table;
    uint64_t m_pts = 0;
    uint32_t m_flags = 0;
    uint64_t m_position = 0;
    AVCSystemTime m_time;
    bool m_haveTime = false;
    int64_t m_count = 0;
    AVCMetaSnapshot m_snapshot;
    CShownRecords<AVCMetaSnapshot> m_shown; // its own lock
    std::map<REFERENCE_TIME, uint64_t> m_positions;
    std::vector<uint8_t> m_outputFormat; // the agreed output type's VIDEOINFOHEADER
    QImage m_dib;
    bool m_created = false;
    std::shared_ptr<const CGlyphSet> m_itemGlyphs, m_labelGlyphs;
    bool m_glyphsMade = false; // streaming thread only: the first panel's glyphs were rendered
    ShutterCache m_shutter;
    Texts m_lastTexts;
    PictureObserver m_observer;
    std::atomic<int64_t> m_picturesDrawn{0};

    // ---- the map feed, guarded by m_mapLock (taken inside the data lock, or alone)
    std::mutex m_mapLock;
    bool m_mapAttached = false;
    HWND m_mapWindow = nullptr;
    std::unique_ptr<MapGpsPoint> m_point;
    int64_t m_lastPostSecond = -1;
    float m_lastLatitude = 999.0f, m_lastLongitude = 999.0f;
};
