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
#include "foundation/LayerTrans.h"
#include "foundation/MetaStore.h"
#include "mp4/MP4BurnItems.h"
#include "mp4/MP4TextLayout.h"

inline constexpr CLSID CLSID_MP4LayerTrans =
    MakeGuid(0xFF6ABE20, 0xF6FC, 0x11DF, 0x84, 0x95, 0x0F, 0x3F, 0xDF, 0xD7, 0x20, 0x85);

// What a frame's drawing takes besides its rows: the record, the frame's number and rate code, the
// nominal frame duration.
struct MP4LayerFrame {
    const MP4MetaSample *meta = nullptr;
    int64_t n = 0;
    FrameRateCode code = 0;
    int64_t duration = 0;
};

// Unlike the other families' layers, this one leaves the input type's frame duration as the decoder gave it.
class CMP4LayerTrans : public CLayerTrans<MP4LayerFrame>
{
public:
    CMP4LayerTrans();
    ~CMP4LayerTrans() override;

    MP4DrawingOptions &Options() { return m_options; }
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
    int64_t SkippedFrames() const { return SkippedFrameCount(); }
    // The frames that went on downstream, drawn or not.
    int64_t FramesPassed() const { return m_frameCounter + 1 - SkippedFrameCount(); }
    bool NoTimeStamps() const { return IncompatibleDecoder(); }
    int64_t FramesDrawn() const { return m_drawn; }
    const MP4Layout &Layout() const { return m_layout; }
    // Tests: called on the streaming thread with each drawn frame's start time and texts.
    std::function<void(REFERENCE_TIME start, const MP4ItemTexts &texts)> m_onDrawn;

    // Streaming thread.
    HRESULT Transform(IMediaSample *sample) override;

private:
    bool SetUpDrawing(int W, int H);
    void Composite(const FrameRows &frame, const MP4MetaSample *sample, int64_t n, FrameRateCode code,
                   int64_t duration);
    void Draw(const FrameRows &frame, const MP4LayerFrame &f) override
    {
        Composite(frame, f.meta, f.n, f.code, f.duration);
    }
    void DrawItems(QImage &band, const MP4ItemTexts &texts, int dx, int dy, QColor colour, bool box);
    // boxMargin -1: no box.
    void DrawTurned(QImage &band, int x, int y, const QString &text, QColor colour, int boxMargin, QColor boxColour);
    // The upright texts DrawItems draws, at their places in the band (empty when the text is turned).
    std::vector<BurnInText> PlacedTexts(const MP4ItemTexts &texts) const;

    MP4DrawingOptions m_options{MP4DrawTarget::Layer};
    CMetaStore *m_store = nullptr;
    // The "Meta" pin's thread may still be storing a frame's record when the frame arrives: it waits for
    // it, at most this long.
    static constexpr REFERENCE_TIME kRecordSlack = 999;
    static constexpr std::chrono::milliseconds kRecordWait{2000};
    int m_sourceWidth = 0, m_sourceHeight = 0;
    uint32_t m_px = 1, m_py = 1;
    int m_rotation = 0;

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
    bool m_unitSpan = false;
    int64_t m_drawn = 0;
    MP4DateTime m_frameDate;
    MP4ItemTexts m_texts; // of the frame drawn last
};
