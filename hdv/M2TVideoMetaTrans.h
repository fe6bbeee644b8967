#pragma once
// The HDV player's metadata overlay ("M2T Metadata"): turns each "Meta" sample of the demultiplexer into
// one RGB32 picture of the metadata panel, a black strip with thirteen texts in three rows, for the
// meta renderer. It is also the player's clock for the position slider: for every sample it keeps the
// file position of the frame by sample time and hands the player the position of the frame on screen.
// CM2TVideoMetaTrans720 reads the 720-line samples.
#include <QImage>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>

#include "foundation/DVPacks.h"
#include "foundation/GlyphText.h"
#include "foundation/PanelPages.h"
#include "foundation/ShownRecords.h"
#include "foundation/Timecode.h"
#include "hdv/HdvCameraValues.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/TransformFilter.h"

inline constexpr CLSID CLSID_M2TVideoMetaTrans =
    MakeGuid(0xFAE56892, 0x20AF, 0x479D, 0xAF, 0xCD, 0x0D, 0x54, 0x68, 0x96, 0x59, 0x2F);
inline constexpr CLSID CLSID_M2TVideoMetaTrans720 =
    MakeGuid(0xF1D230CA, 0xB722, 0x11DD, 0x8F, 0xBC, 0x72, 0x87, 0x55, 0xD8, 0x95, 0x93);

class CM2TVideoMetaTrans : public CTransformFilter {
public:
    CM2TVideoMetaTrans();
    ~CM2TVideoMetaTrans() override;

    // ---- settings, written by the player graph before the filter joins the graph (or while paused)
    int32_t m_panelWidth = 700;
    int32_t m_panelHeight = 100;
    int32_t m_dateFormat = 1;
    int32_t m_centuryThreshold = 90;
    int32_t m_dropNotation = 0;
    bool m_frameNumberFlag = false; // held for the options, not drawn
    int32_t m_metaSourceKind = 0;
    bool m_sourceAvailable = false;
    // Kinds 7 and 8: the file's time minus the time of its first frame, 100 ns since 1601.
    int64_t m_fileTimeBase = 0;
    void SetTimeShift(bool enable, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds);
    // Recomputes the layout from the panel size; on the user-interface thread it also renders the
    // glyph sets the panel draws with.
    void UpdateLayout();

    // User-interface thread: the position of the frame on screen. S_FALSE (value untouched) while
    // running before the stream time reaches the first sample kept. Not running, the frame cued since
    // the last flush (samples behind it may be drawn already), else the last sample's.
    HRESULT GetCurrentSampleTime(int64_t* value);

    // ---- what tests and diagnostics read: the texts of the last panel drawn, by item
    enum Item { Timecode, UserBits, RecTime, RecDate, Shutter, Iris, Exposure, Gain, Focus, FocusMode,
                WhiteBalance, Stabiliser, Clock, Label, ItemCount };
    using Texts = std::array<QString, ItemCount>;
    Texts LastTexts();
    // The texts of the first panel drawn since the last flush or new segment: while paused after a
    // seek or step, the panel on screen (later samples may already be drawn behind it).
    Texts CuedTexts();
    REFERENCE_TIME LastSampleStart();
    // The record of the first panel drawn since the last flush or new segment (while paused, the frame
    // on screen), as a still burn-in takes it: false before any.
    struct CuedRecord {
        dv::DVPackTable common, frame;
        std::array<uint8_t, 53> header{}; // the sample's header: time at 0, picture type at 33
        bool shortAux = false;
        FrameRateCode rateCode = 4;
        hdv::CivilDateTime recorded{{2000, 1, 1}, {0, 0, 0}};
        int64_t position = 0; // the file position of the frame
    };
    bool CopyCuedRecord(CuedRecord* out);
    // The record of the frame at a media position (segment start + sample start), waiting at most `wait`
    // for it to arrive; false when no frame that early was drawn since the last flush.
    bool CopyRecordAt(REFERENCE_TIME position, REFERENCE_TIME tolerance, std::chrono::milliseconds wait,
                      CuedRecord* out)
    {
        return m_shown.Find(position, tolerance, wait, out);
    }
    int64_t PanelsDrawn() const { return m_panelsDrawn; }
    struct Layout {
        int32_t fontHeight;
        std::array<int32_t, 5> columns;
        std::array<int32_t, 3> rows;
        int32_t labelX, labelY;
    };
    Layout CurrentLayout() const { return m_layout; }
    int32_t OutputWidth() const { return m_outputWidth; }
    FrameRateCode CurrentFrameRateCode() const { return m_frameRateCode; }

    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;
    // Streaming thread of the "Meta" path.
    HRESULT Transform(IMediaSample* in, IMediaSample* out) override;
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

protected:
    explicit CM2TVideoMetaTrans(REFCLSID clsid);

    // ---- variant hooks
    virtual int32_t FullPanelWidth() const { return 800; }
    virtual long OutputBuffers() const { return 6; }
    // Reads the sample into the pack tables and the per-sample values.
    virtual void ParseSample(const uint8_t* data, size_t length);
    virtual REFERENCE_TIME StopOf(REFERENCE_TIME start) const
    {
        return start + (m_frameRateCode == 2 ? 400000 : 333667);
    }
    virtual QString TimecodeText();
    virtual double ShutterUnit() const { return m_shutterUnit; }
    virtual QString ClockText() const;

    // The pack of the identifier: the frame table's when present there, else the common table's.
    hdv::Pack PackOf(uint8_t id) const;
    static void StorePack(dv::DVPackTable& table, uint8_t id, const uint8_t* data4);
    static void ClearTable(dv::DVPackTable& table) { table.Clear(); }

    // Per sample (streaming thread, under m_lock).
    int64_t m_pts = -1;
    int64_t m_position = 0;
    FrameRateCode m_frameRateCode = 4;
    double m_shutterUnit = 6.3492e-05;
    dv::DVPackTable m_common;
    dv::DVPackTable m_frameTable;
    // The frame pack inside the current sample (1080), as its 43 bytes; empty when none.
    std::vector<uint8_t> m_framePack;
    uint32_t m_listIndex = 0;

private:
    void ParseAuxPacks(std::span<const uint8_t> list);
    void ParseFramePackList(std::span<const uint8_t> list);
    void DeriveDateTime();
    bool CreateDrawingObjects(int32_t width, int32_t height);
    void ReleaseDrawingObjects();
    bool DrawPanel(); // false when there is no image to draw on

    // Formatters of the panel items.
    QString FormatUserBits();
    QString FormatRecTime();
    QString FormatRecDate();
    QString FormatShutter();
    QString FormatIris();
    QString FormatExposureMode();
    QString FormatGain();
    QString FormatFocusDistance();
    QString FormatFocusMode();
    QString FormatWhiteBalance();
    QString FormatStabilizer();
    bool CameraItems() const { return m_metaSourceKind == 2 && m_sourceAvailable; }
    bool DateItems() const
    {
        return m_sourceAvailable && (m_metaSourceKind == 2 || m_metaSourceKind == 7 || m_metaSourceKind == 8);
    }

    CCritSec m_lock; // guards the time map and everything Transform derives
    std::map<REFERENCE_TIME, int64_t> m_timeMap;

    bool m_shortList = false;
    Layout m_layout{32, {2, 0, 0, 0, 0}, {0, 0, 0}, 0, 2};
    bool m_ready = false;
    int32_t m_outputWidth = 0;
    BITMAPINFOHEADER m_outputFormat{};
    CPanelPages m_pages;      // what the panel is drawn on (PanelPages.h)
    bool m_handsOver = false; // streaming thread: the peer shows the panel's image itself (ImagePicture.h)
    std::shared_ptr<const CGlyphSet> m_mainFont, m_smallFont;
    std::atomic<bool> m_glyphsMade{false}; // once a panel's glyphs were made
    bool m_timeShiftOn = false;
    int32_t m_timeShift[6] = {};
    bool m_dateValid = false, m_timeValid = false;
    hdv::CivilDate m_rememberedDate{2000, 1, 1};
    hdv::CivilClock m_rememberedTime{0, 0, 0};
    hdv::CivilDateTime m_recorded{{2000, 1, 1}, {0, 0, 0}};
    hdv::CShutterCache m_shutter;
    Texts m_texts;
    Texts m_cuedTexts;
    int64_t m_cuedPosition = 0;
    CuedRecord m_cuedRecord;
    bool m_cuedRecordSet = false;
    CShownRecords<CuedRecord> m_shown; // its own lock
    int64_t m_panelsSinceFlush = 0;
    REFERENCE_TIME m_lastStart = 0;
    std::atomic<int64_t> m_panelsDrawn{0};
};

class CM2TVideoMetaTrans720 : public CM2TVideoMetaTrans {
public:
    CM2TVideoMetaTrans720();

protected:
    int32_t FullPanelWidth() const override { return 768; }
    long OutputBuffers() const override { return 12; }
    void ParseSample(const uint8_t* data, size_t length) override;
    REFERENCE_TIME StopOf(REFERENCE_TIME start) const override { return start + m_frameDuration; }
    QString TimecodeText() override;
    double ShutterUnit() const override { return hdv::kShutterUnit720; }
    QString ClockText() const override;

private:
    REFERENCE_TIME m_frameDuration = 333666;
    int32_t m_pictureType = 1;
    int64_t m_frameNumber = -1;
};
