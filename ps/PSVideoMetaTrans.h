#pragma once
// CPSVideoMetaTrans ("PS Metadata"): turns each "Meta" sample of the program-stream demultiplexer into
// a picture of the metadata panel with the sample's times, for the second renderer. It also feeds the
// map window one GPS position a second, tells the main window which file position is on screen and the
// current GPS position, and keeps the metadata of the first frame after each start, seek or flush.
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/MapGpsPoint.h"
#include "foundation/ShownRecords.h"
#include "platform/graph/TransformFilter.h"
#include "ps/PSMetaPanel.h"

inline constexpr CLSID CLSID_PSVideoMetaTrans =
    MakeGuid(0x85DAC3FE, 0x038F, 0x11DF, 0x96, 0x98, 0x61, 0x87, 0x55, 0xD8, 0x95, 0x93);

class CPSVideoMetaTrans : public CTransformFilter {
public:
    CPSVideoMetaTrans();
    ~CPSVideoMetaTrans() override;

    // ---- settings, written by the owner before the graph runs (then UpdateLayout)
    ps::CPSMetaPanel& Panel() { return m_panel; }
    void UpdateLayout();
    void SetThmValues(float exposureTime, float fNumber, int32_t exposureMode, int32_t exposureProgram,
                      int32_t gainControl, float subjectDistance, int32_t whiteBalance, int32_t lightSource);
    // Clears the flag when all six offsets are 0.
    void SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds);
    // Attaches, replaces or detaches (null) the map window that receives WM_MAP_GPSPOINT.
    void SetMapWindow(HWND window);

    // ---- for the player graph and the main window (user-interface thread)
    // The file position of the frame on screen: 0 with the position of the newest sample due by now while
    // running, 1 (with the stream time) when none is due yet; while not running the value last given.
    HRESULT GetCurrentSampleTime(LONGLONG* position);
    // "%.5f,%.5f" of the current record's position; false without a complete latitude and longitude.
    bool GetGpsPositionText(QString* text);
    // The first frame after a start, seek or flush: its 64-byte header, record and date.
    void CopyCurrentMeta(std::vector<uint8_t>* header, std::vector<uint8_t>* record, ps::RecordDate* date,
                         bool* dated);
    // The same of the frame at a media position (segment start + sample start), waiting at most `wait` for
    // it to arrive; false (nothing copied) when no frame that early was drawn since the last flush.
    bool CopyMetaAt(REFERENCE_TIME position, REFERENCE_TIME tolerance, std::chrono::milliseconds wait,
                    std::vector<uint8_t>* header, std::vector<uint8_t>* record, ps::RecordDate* date, bool* dated);

    // What each drawn panel said (tests watch it); called on the streaming thread under the filter lock.
    struct PanelFrame {
        ps::PanelTexts texts;
        ps::MetaHeader header;
        REFERENCE_TIME start = 0;
    };
    void SetPanelObserver(std::function<void(const PanelFrame&)> observer);
    int64_t FramesDrawn() const { return m_framesDrawn; }
    // The texts of the last panel drawn, in drawing order (label first).
    std::vector<QString> LastTexts();

    // ---- CTransformFilter
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;
    HRESULT Transform(IMediaSample* in, IMediaSample* out) override;
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

private:
    void Reset();
    // Fills the pending point from the texts of the frame (under the point lock).
    void FillPoint(MapGpsPoint& point, const ps::PanelTexts& texts, bool withDirection);
    void PostPoint();

    std::mutex m_lock;      // the filter lock: streaming against the queries
    std::mutex m_pointLock; // the map feed; taken after m_lock
    ps::CPSMetaPanel m_panel;                         // guarded by m_lock while streaming
    bool m_glyphsWarmed = false;                      // streaming thread only: the first panel's glyphs rendered
    int64_t m_frameCounter = 0;                       // guarded by m_lock
    std::vector<uint8_t> m_snapHeader, m_snapRecord;  // guarded by m_lock
    std::optional<ps::RecordDate> m_snapDate;         // guarded by m_lock
    std::map<REFERENCE_TIME, int64_t> m_positions;    // guarded by m_lock
    LONGLONG m_lastPosition = 0;                      // guarded by m_lock
    std::vector<QString> m_lastTexts;                 // guarded by m_lock
    std::function<void(const PanelFrame&)> m_observer;
    struct Kept {
        std::vector<uint8_t> header, record;
        std::optional<ps::RecordDate> date;
    };
    CShownRecords<Kept> m_shown; // its own lock
    std::atomic<int64_t> m_framesDrawn{0};
    bool m_handsOver = false; // streaming thread: the peer shows the panel's image itself (ImagePicture.h)

    std::unique_ptr<MapGpsPoint> m_point; // guarded by m_pointLock
    bool m_attached = false;               // guarded by m_pointLock
    HWND m_mapWindow = nullptr;            // guarded by m_pointLock
    int64_t m_lastPostTime = 0;            // guarded by m_pointLock
    float m_lastLatitude = 999.0f, m_lastLongitude = 999.0f;
};
