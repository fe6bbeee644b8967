#pragma once
// "AVC Alpha": turns each Vaux sample of the AVCHD transparent-overlay job (one per picture) into one
// bottom-up ARGB32 frame that is transparent except for the selected items and the custom text, drawn in
// the text grey with an outline halo (or a background box) at the overlay's opacity, so an editor can lay
// the frames over the untouched video. Layouts, fonts and item texts are the burn-in layer's. The output
// can be cropped to the box around the selected items.
#include "foundation/OverlayOutput.h"
#include <QRect>
#include <atomic>

#include "avchd/AVCBurnInLayout.h"
#include "avchd/AVCMetaItems.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/TransformFilter.h"

inline constexpr CLSID CLSID_AVCAlphaTrans =
    MakeGuid(0x67AE8E0C, 0xCAE5, 0x11DE, 0xBF, 0x28, 0xB4, 0x58, 0x55, 0xD8, 0x95, 0x93);

class CAVCAlphaTrans : public COverlayTransformFilter, public CBurnInSettingSetters<CAVCMetaItems> {
public:
    CAVCAlphaTrans();
    ~CAVCAlphaTrans() override;

    // ---- setters (user-interface thread, before the graph runs)
    void SetFrameRate(int64_t numerator, int64_t denominator);
    // Levels clamped to 235; drawn pixels get the opacity (100 - transparency) x 255 / 100.
    void SetTextLevels(uint32_t textLevel, uint32_t outlineLevel, int32_t transparency, bool background)
    {
        m_items.SetTextLevels(textLevel, outlineLevel, transparency, background);
    }
    void SetLayout(int32_t preset, const uint8_t* positions, bool area43)
    {
        m_items.SetPositions(preset, positions, area43);
    }
    // The video's size (frame size, stride 4 x width, output size); the height chooses SD or HD.
    void SetFrameGeometry(int32_t width, int32_t height);
    // The size of the source pictures: when it differs from the frame size the pixel aspect is corrected.
    // After SetFrameGeometry and the pixel aspect.
    void SetSourceSize(int32_t width, int32_t height);
    // Shrinks the output to the box around the selected items (the whole frame when they give none).
    void CropToItems();
    void SetMetaSource(int32_t kind, uint64_t baseTime) { m_items.SetMetaSource(kind, baseTime); }
    void SetItemOptions(int32_t dateFormat, int32_t dropNotation, bool gpsDecimal, bool gpsImperial)
    {
        m_items.SetItemOptions(dateFormat, dropNotation, gpsDecimal, gpsImperial);
    }
    // Renders the glyphs the first sample will need on the calling thread.
    void PrepareGlyphs();

    uint32_t m_pixelX = 1, m_pixelY = 1; // assigned directly

    // ---- read while or after the job runs (no lock)
    uint64_t GetCurrentPosition() const { return m_highestBlock.load(std::memory_order_relaxed); }
    uint64_t GetSkippedFrameCount() const { return uint64_t(SkippedFrameCount()); }
    uint8_t Opacity() const { return OpacityOfTransparency(m_items.transparency); }
    uint32_t SceneCount() const { return m_items.sceneCount; }
    PixelAspect Aspect() const { return {m_pixelX, m_pixelY}; }
    const CAVCBurnInLayout& Layout() const { return m_drawing; }
    const CAVCMetaItems& Items() const { return m_items; }

    HRESULT CheckInputType(const CMediaType* mtIn) override;
    // Streaming thread of the "Vaux" path.
    HRESULT Transform(IMediaSample* in, IMediaSample* out) override;

private:
    bool PrepareLayout(int width, int height);
    bool PrepareSurfaces();
    void DrawItems();
    void WriteFrame(uint8_t* out) const;

    // settings, and the texts of the frame drawn last
    CAVCMetaItems m_items{AVCItemVariant::Alpha};
    int32_t m_frameWidth = 0, m_frameHeight = 0;
    bool m_crop = false;
    QRect m_cropBox;

    // stream state
    std::atomic<uint64_t> m_highestBlock{0};
    MdpmTagTable m_table;

    // drawing state
    bool m_created = false;
    CAVCBurnInLayout m_drawing;
    CBurnInCanvas m_colour, m_alpha;
};
