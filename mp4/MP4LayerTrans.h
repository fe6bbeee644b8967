#pragma once
// CMP4LayerTrans ("MP4 layer"): burns the camera items of each decoded RGB frame into the frame, in the
// burn-in job between the decoder chain and the encoder. The record of a frame is the one the grabber kept
// in the job's store under the frame's start time; only the band of rows that can hold text is copied,
// drawn and blended back. Also burns the items into one still (RenderStill).
//
// Settings (options, sizes, store) are made on the owner's thread before the graph runs; PrepareDrawing
// renders the glyphs there too, so the streaming thread only draws.
#include <QImage>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/BurnInCanvas.h"
#include "foundation/GlyphText.h"
#include "foundation/MetaStore.h"
#include "mp4/MP4BurnItems.h"
#include "mp4/MP4TextLayout.h"
#include "platform/codecs/SourcePicture.h"
#include "platform/graph/TransInPlaceFilter.h"

inline constexpr CLSID CLSID_MP4LayerTrans =
    MakeGuid(0xFF6ABE20, 0xF6FC, 0x11DF, 0x84, 0x95, 0x0F, 0x3F, 0xDF, 0xD7, 0x20, 0x85);

class CMP4LayerTrans : public CTransInPlaceFilter, public vokt::codecs::IPendingRowsInput
{
public:
    explicit CMP4LayerTrans(HRESULT *phr = nullptr);
    ~CMP4LayerTrans() override;

    MP4DrawingOptions &Options() { return m_options; }
    // The only subtype the input takes: MEDIASUBTYPE_RGB24 (default), RGB32 or ARGB32.
    void SetVideoSubtype(const GUID &subtype) { m_subtype = subtype; }
    // Written by the job before the graph runs.
    void SetStore(CMetaStore *store) { m_store = store; }
    void SetSourceSize(int width, int height) { m_sourceWidth = width, m_sourceHeight = height; }
    void SetPixelAspect(uint32_t x, uint32_t y) { m_px = x ? x : 1, m_py = y ? y : 1; }
    void SetRotation(int degrees) { m_rotation = degrees; }

    // Owner's thread: lays the items out for frames of W x H and renders their glyphs. False when the
    // layout cannot be made (the first frame tries again).
    bool PrepareDrawing(int W, int H);

    // Burns the items of one record into a bottom-up picture of the source size (bits per pixel 24 or 32,
    // `size` bytes); the record's recording time is given. Returns 0.
    int RenderStill(int bitsPerPixel, uint8_t *bits, size_t size, const uint8_t *sampleData, const MP4DateTime &rec);

    // Read by the job after the run.
    int64_t SkippedFrames() const { return m_skipped; }
    bool NoTimeStamps() const { return m_noTimeStamps; }
    int64_t FramesDrawn() const { return m_drawn; }
    const MP4Layout &Layout() const { return m_layout; }
    // Tests: called on the streaming thread with each drawn frame's start time and texts.
    std::function<void(REFERENCE_TIME start, const MP4ItemTexts &texts)> m_onDrawn;

    HRESULT CheckInputType(const CMediaType *mt) override;
    // Streaming thread.
    HRESULT Transform(IMediaSample *sample) override;
    // The band's rows are made before they are drawn on; the filters behind answer for the rest.
    bool TakesPendingRows() override { return vokt::codecs::DownstreamTakesPendingRows(m_pOutput); }

private:
    bool SetUpDrawing(int W, int H);
    void Composite(uint8_t *bits, const MP4MetaSample *sample, int64_t n, FrameRateCode code, int64_t duration);
    void DrawItems(QImage &band, const MP4ItemTexts &texts, int dx, int dy, QColor colour, bool box);
    // boxMargin -1: no box.
    void DrawTurned(QImage &band, int x, int y, const QString &text, QColor colour, int boxMargin, QColor boxColour);
    // The upright texts DrawItems draws, at their places in the band (empty when the text is turned).
    std::vector<BurnInText> PlacedTexts(const MP4ItemTexts &texts) const;

    MP4DrawingOptions m_options{MP4DrawTarget::Layer};
    GUID m_subtype;
    CMetaStore *m_store = nullptr;
    // The "Meta" pin's thread may still be storing a frame's record when the frame arrives: it waits for
    // it, at most this long.
    static constexpr REFERENCE_TIME kRecordSlack = 999;
    static constexpr std::chrono::milliseconds kRecordWait{2000};
    int m_sourceWidth = 0, m_sourceHeight = 0;
    uint32_t m_px = 1, m_py = 1;
    int m_rotation = 0;

    // The connected frames.
    int m_width = 0, m_height = 0, m_stride = 0, m_bytesPerPixel = 3;
    bool m_argb = false;

    // Drawing objects.
    bool m_ready = false;
    int m_readyWidth = 0, m_readyHeight = 0;
    MP4Layout m_layout;
    std::shared_ptr<const CGlyphSet> m_glyphs;
    QImage m_logo; // scaled and turned, premultiplied
    QImage m_band; // the band's rows, top-down, RGB32
    COutlinedTextStamps m_stamps; // the outlined texts, kept from frame to frame
    std::vector<uint8_t> m_drawnBytes;

    // Per stream.
    int64_t m_frame = -1;
    REFERENCE_TIME m_lastStart = INT64_MIN;
    int64_t m_skipped = 0;
    bool m_unitSpan = false;
    bool m_noTimeStamps = false;
    int64_t m_drawn = 0;
    MP4DateTime m_frameDate;
    MP4ItemTexts m_texts; // of the frame drawn last
};
