#pragma once
// "PS layer": draws the camera metadata of the program-stream burn-in job into each decoded bottom-up
// frame (RGB24, or the subtype the job names), in place. For each frame it finds the frame's record in
// the job's CMetaStore, works out the recording date (from the record, a side file or the file's dates),
// formats the selected items, a custom text and a logo, and draws them into the band of rows that holds
// them with an outline or a background box, copied or blended back. Frames whose time runs backwards are
// dropped and counted; a decoder that does not stamp its frames stops the graph. RenderStill burns one
// still frame for the preview, outside any graph.
#include <atomic>
#include <functional>

#include "foundation/LayerTrans.h"
#include "foundation/MetaStore.h"
#include "ps/PSBurnInDrawing.h"

inline constexpr CLSID CLSID_PSLayerTrans =
    MakeGuid(0x3C16CCBE, 0x1653, 0x11DF, 0xAD, 0x4D, 0x49, 0x4D, 0x56, 0xD8, 0x95, 0x93);

class CPSLayerTrans : public CLayerTrans<ps::BurnFrame>, public CBurnInSettingSetters<ps::CPSBurnInDrawing> {
public:
    CPSLayerTrans();
    ~CPSLayerTrans() override;

    // ---- setters (user-interface thread, before the graph runs)
    // 0 counts as 1. Call after SetSceneDisplay: a scene duration in seconds becomes frames.
    void SetFrameRate(int64_t denominator, int64_t numerator, bool everyOtherFrame);
    void SetTextLevels(uint32_t text, uint32_t outline, int32_t transparency, bool background)
    {
        m_draw.SetTextLevels(text, outline, transparency, background);
    }
    void SetPositions(const uint8_t* positions, int32_t layoutKind, bool area43)
    {
        m_draw.SetPositions(layoutKind, positions, area43);
    }
    void SetLogo(uint32_t packed, const CImage* logo, int32_t height, int32_t transparency)
    {
        m_draw.SetLogo(logo, packed, height, transparency);
    }
    void SetThmValues(const ps::ThmValues& v) { m_draw.text.thm = v; }
    // Date source (MetaSourceKind) and the side file's or the file system's date (a file time).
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
    // Renders on the calling (user-interface) thread the glyphs frames of that size need, so that the
    // streaming thread only finds them.
    void PrepareGlyphs(int width, int height);

    // ---- fields the job writes
    CMetaStore* m_store = nullptr; // not owned
    // A record this much after a frame's start still belongs to it; the longest wait for one.
    static constexpr REFERENCE_TIME kRecordSlack = 999;
    static constexpr std::chrono::milliseconds kRecordWait{2000};
    uint32_t m_pixelX = 1, m_pixelY = 1;
    int32_t m_sourceWidth = 0, m_sourceHeight = 0;

    // ---- read while or after the job runs
    uint64_t LatestPosition() const { return m_position.load(std::memory_order_relaxed); }
    REFERENCE_TIME FrameDuration() const { return m_frameDuration; }
    uint32_t SceneFrames() const { return m_draw.sceneCount; }

    // Streaming thread of the video path.
    HRESULT Transform(IMediaSample* pSample) override;

    // Burns the items into one bottom-up frame of the source size (bitsPerPixel 24 or 32) from a record
    // (or none), a 90 kHz time and a picture type. A buffer smaller than the frame is left alone.
    // User-interface thread. Returns 0.
    int RenderStill(int bitsPerPixel, const uint8_t* record, size_t recordLength, uint8_t* bits, size_t bufferSize,
                    int64_t time90k, int pictureType);

    // Tests: called on the streaming thread with the texts of every frame drawn (its start time).
    std::function<void(REFERENCE_TIME start, const std::array<QString, ps::kSlotCount>& texts)> m_onDrawn;
    const ps::CPSBurnInDrawing& Drawing() const { return m_draw; }
    ps::CPSBurnInDrawing& Drawing() { return m_draw; }
    PixelAspect WorkingAspect() const { return m_aspect; }

private:
    bool PrepareSurface(bool still);
    void DrawFrame(const ps::BurnFrame& frame, const FrameRows& rows, bool still, const QString& stillProgress);
    void Draw(const FrameRows& rows, const ps::BurnFrame& frame) override { DrawFrame(frame, rows, false, QString()); }

    ps::CPSBurnInDrawing m_draw;
    CBurnInCanvas m_canvas;
    bool m_everyOther = false;
    int64_t m_sideFileTime = 0;
    PixelAspect m_aspect;
    bool m_prepared = false;
    std::atomic<uint64_t> m_position{0};
};
