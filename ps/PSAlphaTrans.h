#pragma once
// "PS Alpha": turns every frame-information sample of the "Vaux" path into one ARGB32 picture that is
// transparent except for the selected metadata items, drawn as grey text with an outline or a background
// box at the overlay's opacity, for an editor to lay over the source video. Layout and texts are the
// burn-in layer's; the output may be cropped to the box the selected items occupy.
#include "foundation/OverlayOutput.h"
#include <QRect>
#include <atomic>
#include <span>

#include "platform/graph/FormatBlocks.h"
#include "platform/graph/TransformFilter.h"
#include "ps/PSBurnInDrawing.h"

inline constexpr CLSID CLSID_PSAlphaTrans =
    MakeGuid(0x28DC456A, 0x239C, 0x11DF, 0x9D, 0x0F, 0x3A, 0xCD, 0x55, 0xD8, 0x95, 0x93);

namespace ps {

// The frame-information sample as the overlay reads it (block index, 90 kHz offset, picture type and
// the camera record when the sample holds one whole).
struct FrameInfoSample {
    int64_t blockIndex = 0;
    int64_t offset90k = 0;
    int pictureType = 0;
    const uint8_t* record = nullptr;
};
// False for a sample too short for the fixed fields.
bool ReadFrameInfoSample(std::span<const uint8_t> sample, FrameInfoSample& out);

// The box (left, top, right, bottom exclusive) that holds the selected items of a prepared drawing,
// inside its frame.
QRect BurnItemsBox(const CPSBurnInDrawing& d);

} // namespace ps

class CPSAlphaTrans : public COverlayTransformFilter, public CBurnInSettingSetters<ps::CPSBurnInDrawing> {
public:
    CPSAlphaTrans();
    ~CPSAlphaTrans() override;

    // ---- setters (user-interface thread)
    // 0 counts as 1; a scene duration in seconds becomes frames (call after SetSceneDisplay).
    void SetFrameRate(int64_t denominator, int64_t numerator);
    // Levels clamped to 235; the opacity of the drawn pixels is (100 - transparency) x 255 / 100.
    void SetTextLevels(uint32_t text, uint32_t outline, int32_t transparency, bool background);
    void SetPositions(const uint8_t* positions, int32_t layoutKind, bool area43)
    {
        m_draw.SetPositions(layoutKind, positions, area43);
    }
    void SetThmValues(const ps::ThmValues& v) { m_draw.text.thm = v; }
    void SetDateSource(int32_t kind, int64_t fileTime)
    {
        m_draw.text.sourceKind = kind;
        m_sideFileTime = fileTime;
    }
    void SetTextOptions(int32_t dateFormat, int32_t dropNotation, bool decimalGps, bool imperial)
    {
        m_draw.text.dateFormat = dateFormat;
        m_draw.text.dropNotation = dropNotation;
        m_draw.text.decimalGps = decimalGps;
        m_draw.text.imperial = imperial;
    }
    // Layout and output size (the job gives both the same).
    void SetOutputSize(int32_t width, int32_t height);
    void SetPixelAspect(uint32_t x, uint32_t y) { m_aspect = {std::max<uint32_t>(x, 1), std::max<uint32_t>(y, 1)}; }
    // The size of the source pictures; a layout of another size gets the pixel aspect scaled to it.
    void SetOutputAspect(int32_t sourceHeight, int32_t sourceWidth);
    // Shrinks the output to the box of the selected items. Call last, after every other setting.
    void CropToItems();
    // Renders on the calling (user-interface) thread the glyphs the first sample will need.
    void PrepareGlyphs();

    // ---- read while the job runs
    uint64_t LatestPosition() const { return m_position.load(std::memory_order_relaxed); }
    uint8_t AlphaLevel() const { return m_alpha; }
    PixelAspect Aspect() const { return m_aspect; }
    QRect CropBox() const { return m_cropBox; }
    const ps::CPSBurnInDrawing& Drawing() const { return m_draw; }

    HRESULT CheckInputType(const CMediaType* mtIn) override;
    // Streaming thread of the "Vaux" path.
    HRESULT Transform(IMediaSample* in, IMediaSample* out) override;

private:
    bool PreparePlanes();

    ps::CPSBurnInDrawing m_draw;
    CBurnInCanvas m_colour, m_mask;
    uint8_t m_alpha = 255;
    int32_t m_layoutWidth = 0, m_layoutHeight = 0;
    PixelAspect m_aspect;
    int64_t m_sideFileTime = 0;
    bool m_crop = false;
    QRect m_cropBox;
    bool m_ready = false;
    std::atomic<uint64_t> m_position{0};
};
