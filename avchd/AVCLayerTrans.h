#pragma once
// "AVC layer": draws the camera metadata of the AVCHD burn-in job into each decoded bottom-up RGB frame,
// in place. Each frame's record is looked up in the job's CMetaStore by its start time; the selected
// items, a custom text and a logo are drawn into the band of rows that holds them, with an outline or a
// background box, copied or blended back into the frame. The filter also repairs the time stamps of
// decoders that stamp short or unit-length frames, drops frames whose time runs backwards (and counts
// them), and keeps the highest source block it has drawn for the job's progress. RenderStill draws one
// still for the snapshot-with-burn-in command.
#include <atomic>
#include <functional>

#include "avchd/AVCBurnInLayout.h"
#include "avchd/AVCMetaItems.h"
#include "foundation/LayerTrans.h"
#include "foundation/MetaStore.h"

inline constexpr CLSID CLSID_AVCLayerTrans =
    MakeGuid(0xE6BAB83C, 0xEF5B, 0x11E0, 0xBE, 0x76, 0x02, 0x84, 0x48, 0x24, 0x01, 0x9B);

// What a frame's drawing takes besides its rows.
struct AVCLayerFrame {
    const MdpmTagTable* entries = nullptr;
    int pictureType = 0;
    REFERENCE_TIME start = 0;
    int64_t duration = 0;
};

class CAVCLayerTrans : public CLayerTrans<AVCLayerFrame>, public CBurnInSettingSetters<CAVCMetaItems> {
public:
    CAVCLayerTrans();
    ~CAVCLayerTrans() override;

    // ---- setters (user-interface thread, before the graph runs)
    // Frame duration = denominator x 10^7 / numerator (doubled with the halving flag); a scene count in
    // seconds becomes frames. Call after SetSceneDisplay.
    void SetFrameRate(int64_t numerator, int64_t denominator, bool halve);
    // Transparencies are held to 0..100.
    void SetTextLevels(uint32_t textLevel, uint32_t outlineLevel, int32_t transparency, bool background)
    {
        m_items.SetTextLevels(textLevel, outlineLevel, transparency, background);
    }
    void SetLayout(int32_t preset, const uint8_t* positions, bool area43)
    {
        m_items.SetPositions(preset, positions, area43);
    }
    // The image stays the caller's.
    void SetLogoImage(const CImage* image, uint32_t packedPosition, int32_t height, int32_t transparency)
    {
        m_items.SetLogo(image, packedPosition, height, transparency);
    }
    void SetMetaSource(int32_t kind, uint64_t baseTime) { m_items.SetMetaSource(kind, baseTime); }
    // Renders, on the calling thread, the glyphs frames of that size will need.
    void PrepareGlyphs(int width, int height);

    // ---- fields the job assigns directly
    CMetaStore* m_store = nullptr; // not owned
    // Records that come on a path of their own (the Vaux packets) may still be on their way to the store
    // when a frame arrives: the frame waits for them, at most this long.
    bool m_waitForRecords = false;
    static constexpr REFERENCE_TIME kRecordSlack = 999;
    static constexpr std::chrono::milliseconds kRecordWait{2000};
    uint32_t m_pixelX = 1, m_pixelY = 1;
    int32_t m_sourceWidth = 0, m_sourceHeight = 0;
    void SetItemOptions(int32_t dateFormat, int32_t dropNotation, bool gpsDecimal, bool gpsImperial)
    {
        m_items.SetItemOptions(dateFormat, dropNotation, gpsDecimal, gpsImperial);
    }

    // ---- read while or after the job runs (no lock)
    uint64_t GetCurrentPosition() const { return m_progress.load(std::memory_order_relaxed); }
    uint64_t GetSkippedFrameCount() const { return uint64_t(SkippedFrameCount()); }

    // Streaming thread of the video path.
    HRESULT Transform(IMediaSample* sample) override;

    // Draws the overlay into one bottom-up image of the source size (24 or 32 bits per pixel) from the
    // frame's entries, presentation time stamp, flags byte (picture type in bits 0-3) and date.
    void RenderStill(int bitsPerPixel, const MdpmTagTable& entries, uint8_t* bits, int frameHeight, uint64_t pts,
                     uint8_t flags, const AVCRecDate& date);

    // What tests read.
    REFERENCE_TIME FrameDuration() const { return m_frameDuration; }
    uint32_t SceneMode() const { return m_items.sceneOn; }
    uint32_t SceneCount() const { return m_items.sceneCount; }
    uint32_t TextLevel() const { return m_items.textLevel; }
    uint32_t OutlineLevel() const { return m_items.outlineLevel; }
    bool TimeShiftOn() const { return m_items.timeShiftOn; }
    bool RightToLeft() const { return m_items.rightToLeft; }
    bool CustomTextOn() const { return m_items.customTextOn; }
    PixelAspect WorkingAspect() const { return m_aspect; }
    const CAVCBurnInLayout& Layout() const { return m_drawing; }
    const CAVCMetaItems& Items() const { return m_items; }
    // Called on the streaming thread after each drawn frame with its start time.
    std::function<void(REFERENCE_TIME start, const CAVCMetaItems& items)> m_onDrawn;

private:
    bool PrepareDrawing(bool still);
    void DrawItems(const FrameRows& frame, const MdpmTagTable& entries, int pictureType, REFERENCE_TIME start,
                   int64_t duration, std::optional<uint64_t> stillPts);
    void Draw(const FrameRows& frame, const AVCLayerFrame& f) override
    {
        DrawItems(frame, *f.entries, f.pictureType, f.start, f.duration, std::nullopt);
    }

    // settings, and the texts of the frame drawn last
    CAVCMetaItems m_items{AVCItemVariant::Layer};

    // stream state
    std::atomic<uint64_t> m_progress{0};
    bool m_unitLength = false;
    int m_stillHeight = 0;

    // drawing state
    bool m_created = false;
    PixelAspect m_aspect;
    CAVCBurnInLayout m_drawing;
    CBurnInCanvas m_canvas;
    MdpmTagTable m_table;
};
