#pragma once
// "M2T Alpha": turns every auxiliary sample of the "Vaux" path into one ARGB32 picture that is transparent
// except for the selected metadata items, drawn as text with an outline or a background box at the
// overlay's opacity. The samples are decoded here into a DV pack table (no store); layouts and texts are
// the burn-in layer's. The output may be cropped to the rectangle that holds the items.
#include "foundation/OverlayOutput.h"
#include <QRect>
#include <atomic>
#include <span>

#include "foundation/DVPacks.h"
#include "hdv/M2TBurnInDrawing.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/TransformFilter.h"

inline constexpr CLSID CLSID_M2TAlphaTrans =
    MakeGuid(0xAE0A5F00, 0xD848, 0x11DE, 0x92, 0xD9, 0x75, 0xB3, 0x56, 0xD8, 0x95, 0x93);

namespace hdv {

// The decoding of one sample into the pack table and the per-sample values the overlay keeps.
struct AlphaSampleState {
    dv::DVPackTable table;
    int selector = 0; // list selector, kept from sample to sample
    ::FrameRateCode rateCode = 4;
    double linePeriod = 0.000029546;
    int pictureType = 0;
    uint64_t latestTime = 0;
};
// 1080: the pack list, then the list the selector chooses (whose entries replace earlier ones).
void DecodeAux(std::span<const uint8_t> data, AlphaSampleState& s);
void DecodeSelectedList(std::span<const uint8_t> data, AlphaSampleState& s);
// 720: the header and DV packs (0x92 and 0x93 are rewritten in the sample as 0x62 and 0x63).
void DecodeAux720(std::span<uint8_t> data, AlphaSampleState& s);

} // namespace hdv

class CM2TAlphaTrans : public COverlayTransformFilter, public CBurnInSettingSetters<hdv::CM2TBurnInDrawing> {
public:
    CM2TAlphaTrans();
    ~CM2TAlphaTrans() override;

    // ---- setters (user-interface thread)
    // Levels clamped to 235; the opacity of the drawn pixels is (100 - transparency) x 255 / 100.
    void SetTextLevels(uint32_t text, uint32_t outline, int32_t transparency, bool background);
    void SetPositions(int32_t mode, const uint8_t* positions, bool area43) { m_draw.SetPositions(mode, positions, area43); }
    void SetSourceSize(int32_t height, int32_t width);
    // The frame duration of numerator / denominator seconds; a scene count in seconds becomes frames.
    void SetFrameRate(int64_t numerator, int64_t denominator);
    // Shrinks the output to the rectangle that holds the selected items.
    void CropToItems();

    // ---- fields the job writes
    bool m_is720 = false;
    uint32_t m_pixelX = 4, m_pixelY = 3;
    // The output size; also the working size until CropToItems.
    void SetOutputSize(int32_t width, int32_t height);
    void SetDateFields(int32_t dateFormat, int32_t centuryThreshold, int32_t dropNotation)
    {
        m_draw.text.dateFormat = dateFormat;
        m_draw.centuryThreshold = centuryThreshold;
        m_draw.text.dropNotation = dropNotation;
    }
    void SetMetaSource(int32_t kind) { m_draw.text.sourceKind = kind; }
    int64_t m_fileDate = 0;
    // Renders the glyphs the first sample will need on the calling (user-interface) thread.
    void PrepareGlyphs();

    // ---- read while the job runs
    int64_t LatestTime() const { return int64_t(m_latestTime.load(std::memory_order_relaxed)); }
    uint8_t AlphaLevel() const { return m_alpha; }
    uint32_t SceneCount() const { return m_draw.sceneCount; }
    PixelAspect Aspect() const { return {m_pixelX, m_pixelY}; }
    const hdv::CM2TBurnInDrawing& Drawing() const { return m_draw; }

    HRESULT CheckInputType(const CMediaType* mtIn) override;
    // Streaming thread of the "Vaux" path.
    HRESULT Transform(IMediaSample* in, IMediaSample* out) override;

private:
    bool PreparePlanes();
    // The rectangle of the selected items in the prepared layout (left, top, right, bottom).
    QRect ItemRectangle() const;
    void WriteFrame(uint8_t* out) const;

    hdv::CM2TBurnInDrawing m_draw;
    hdv::AlphaSampleState m_sample;
    CBurnInCanvas m_colour, m_mask;
    uint8_t m_alpha = 255;
    int32_t m_workWidth = 0, m_workHeight = 0;
    bool m_crop = false;
    QRect m_cropRect;
    bool m_ready = false;
    bool m_anyFrame = false;
    std::atomic<uint64_t> m_latestTime{0};
    hdv::FrameDateTime m_date;
    int64_t m_fileDateBase = 0;
};
