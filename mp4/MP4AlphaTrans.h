#pragma once
// CMP4AlphaTrans ("MP4 Alpha"): turns each camera record of the demultiplexer's "Meta" pin into one ARGB32
// frame that is transparent except where the item texts are drawn (outline or box at the outline level,
// glyphs at the text level, both at the chosen opacity), for an overlay AVI a video editor lays over the
// source. Optionally cropped to the box around the items. No logo; the layout ignores rotation. A stream that
// ends before a frame went on fails the run (foundation/PictureOutput.h).
#include <QImage>
#include <memory>

#include "foundation/GlyphText.h"
#include "foundation/PictureOutput.h"
#include "foundation/SoundPlacement.h"
#include "mp4/MP4BurnItems.h"
#include "mp4/MP4TextLayout.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/TransformFilter.h"

inline constexpr CLSID CLSID_MP4AlphaTrans =
    MakeGuid(0xD1D10F04, 0x7196, 0x11E0, 0xA5, 0x23, 0x6E, 0xAA, 0x48, 0x24, 0x01, 0x9B);

class CMP4AlphaTrans : public CPictureOutputFilter<CTransformFilter>, public CPictureStartMark
{
public:
    CMP4AlphaTrans();
    ~CMP4AlphaTrans() override;

    MP4DrawingOptions &Options() { return m_options; }
    // The working frame (the video's size after the job's resizing), before the filter connects.
    void SetWorkingSize(int width, int height);
    // The source size: the pixel aspect follows the resize from it to the working size.
    void SetSourceSize(int height, int width);
    void SetPixelAspect(uint32_t x, uint32_t y) { m_px = x ? x : 1, m_py = y ? y : 1; }
    // Output frames hold only the box around the enabled items.
    void CropToItems();

    int OutputWidth() const { return m_outWidth; }
    int OutputHeight() const { return m_outHeight; }
    int CropLeft() const { return m_cropLeft; }
    int CropTop() const { return m_cropTop; }
    int64_t SkippedRecords() const { return m_skipped; }
    const MP4Layout &Layout() const { return m_drawing.layout; }

    HRESULT CheckInputType(const CMediaType *mt) override;
    HRESULT CheckTransform(const CMediaType *in, const CMediaType *out) override;
    HRESULT GetMediaType(int position, CMediaType *mt) override;
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType *mt) override;
    HRESULT DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *props) override;
    // Streaming thread.
    HRESULT Transform(IMediaSample *in, IMediaSample *out) override;
    // Streaming thread: says the pictures ended.
    HRESULT EndOfStream() override;

    // The frame of one record (top-down ARGB, straight alpha) as Transform writes it bottom-up; for tests.
    QImage DrawRecord(const MP4MetaSample *sample, const MP4DateTime &rec, int64_t n);

private:
    bool SetUp();
    void ComputeCrop();

    MP4DrawingOptions m_options{MP4DrawTarget::Alpha};
    int m_width = 0, m_height = 0;
    int m_sourceWidth = 0, m_sourceHeight = 0;
    uint64_t m_px = 1, m_py = 1;
    bool m_crop = false;
    int m_cropLeft = 0, m_cropTop = 0;
    int m_outWidth = 0, m_outHeight = 0;

    bool m_ready = false;
    MP4ItemDrawing m_drawing;
    QImage m_colour; // output size, ARGB32 (straight alpha)
    QImage m_mask;   // output size, RGB32

    int64_t m_record = -1;
    REFERENCE_TIME m_lastStart = INT64_MIN;
    int64_t m_skipped = 0;
};
