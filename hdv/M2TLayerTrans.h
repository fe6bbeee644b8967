#pragma once
// "M2T layer": draws the camera metadata of the HDV burn-in job into each decoded bottom-up RGB24 frame,
// in place. For each frame it finds the frame's record in the job's CM2TMetaStore, works out the
// recording date and time (from the record or from a file date), formats the selected items, a custom
// text and a logo, and draws them into the band of rows that holds them, with an outline or a background
// box, blended or copied back into the frame; for an encoder that takes YUV, outlined texts go onto a copy
// of the decoded picture instead. Frames whose time runs backwards are dropped and counted;
// a decoder that does not stamp its frames is reported. RenderStill burns one still for the preview.
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/DVPacks.h"
#include "hdv/M2TBurnInDrawing.h"
#include "foundation/LayerTrans.h"
#include "hdv/M2TMetaStore.h"

inline constexpr CLSID CLSID_M2TLayerTrans =
    MakeGuid(0xED4DC852, 0x41F2, 0x11DD, 0xB4, 0x27, 0x6E, 0x98, 0x56, 0xD8, 0x95, 0x93);

class CM2TLayerTrans : public CLayerTrans<M2TMetaRecord>,
                       public CBurnInSettingSetters<hdv::CM2TBurnInDrawing> {
public:
    CM2TLayerTrans();
    ~CM2TLayerTrans() override;

    // ---- setters (user-interface thread, before the graph runs)
    void SetTextLevels(uint32_t text, uint32_t outline, int32_t transparency, bool background)
    {
        m_draw.SetTextLevels(text, outline, transparency, background);
    }
    void SetPositions(int32_t mode, const uint8_t* positions, bool area43) { m_draw.SetPositions(mode, positions, area43); }
    void SetLogo(const CImage* logo, uint32_t packed, int32_t height, int32_t transparency)
    {
        m_draw.SetLogo(logo, packed, height, transparency);
    }
    // Outlined texts are drawn onto a copy of the decoded YUV picture, which the encoder behind then
    // takes, instead of onto the band's RGB rows (which that encoder would convert back): for encoders
    // that take YUV (the MPEG-2 encoder takes the picture as it is; Motion JPEG converts it far more
    // cheaply than RGB rows).
    void SetDrawOnDecodedPicture(bool on) { m_drawOnDecoded = on; }
    // The scene count from seconds to frames at the frame duration (which must not be 0).
    void ConvertSceneDuration();
    // Renders, on the calling (user-interface) thread, the glyphs a working frame of that size needs, so
    // that the streaming thread only finds them.
    void PrepareGlyphs(int width, int height);

    // ---- fields the job writes (before the graph runs)
    using CLayerTransBase::m_frameDuration; // 100 ns; also written into the accepted type
    int64_t m_picturesPerFrame = 1;         // input pictures a frame stands for (2 when halved before it)
    CM2TMetaStore* m_store = nullptr;       // not owned
    uint32_t m_pixelX = 4, m_pixelY = 3;    // the source pixels
    int32_t m_sourceWidth = 0, m_sourceHeight = 0;
    int64_t m_fileDate = 0;                 // FILETIME for sources 7 and 8
    void SetDateFields(int32_t dateFormat, int32_t centuryThreshold, int32_t dropNotation)
    {
        m_draw.text.dateFormat = dateFormat;
        m_draw.centuryThreshold = centuryThreshold;
        m_draw.text.dropNotation = dropNotation;
    }
    void SetMetaSource(int32_t kind) { m_draw.text.sourceKind = kind; }

    // ---- read while or after the job runs
    int64_t ProgressTime() const { return m_progressTime.load(std::memory_order_relaxed); }

    // Streaming thread of the video path.
    HRESULT Transform(IMediaSample* pSample) override;

    // Burns the items into one still (bottom-up, bitsPerPixel 24 or 32) from the player's tables: the
    // main table, the frame table, the player's sample header (time at 0, picture type at 33) and the date
    // and time the player shows. User-interface thread. Returns 0.
    int RenderStill(int bitsPerPixel, const dv::DVPackTable& mainTable, const dv::DVPackTable& frameTable,
                    uint8_t* bits, bool shortAux, int32_t rateCode, const uint8_t* sampleHeader,
                    const hdv::CivilDateTime& dateTime);

    // Tests: called on the streaming thread with the texts of every frame drawn (its start time).
    std::function<void(REFERENCE_TIME start, const std::array<QString, hdv::kItemSlots>& texts)> m_onDrawn;

    // What tests read.
    const hdv::CM2TBurnInDrawing& Drawing() const { return m_draw; }
    hdv::CM2TBurnInDrawing& Drawing() { return m_draw; }
    // Frames whose texts were drawn on the decoded picture.
    int64_t DrawnOnDecodedPictures() const { return m_drawnOnDecoded.load(std::memory_order_relaxed); }
    int WorkingWidth() const { return m_width; }
    int WorkingHeight() const { return m_height; }
    PixelAspect WorkingAspect() const { return m_aspect; }

private:
    bool PrepareSurface(bool still);
    // Steps 10 to 12: line period, pack selection, compositing into the frame.
    void DrawFrame(const M2TMetaRecord& r, const FrameRows& frame);
    void FormatFrame(const M2TMetaRecord& r);
    void DrawRows(const FrameRows& frame);
    // The record is formatted in DrawOnSample, which is asked first.
    void Draw(const FrameRows& frame, const M2TMetaRecord&) override { DrawRows(frame); }
    bool DrawOnSample(IMediaSample* sample, const M2TMetaRecord& r) override;
    // The formatted texts drawn onto a copy of the sample's decoded picture, which becomes its source;
    // false, with the sample unchanged, when that cannot be done.
    bool DrawOnDecodedPicture(IMediaSample* sample);
    void WorkOutDate(const M2TMetaRecord* r, REFERENCE_TIME start);

    hdv::CM2TBurnInDrawing m_draw;
    CBurnInCanvas m_canvas;
    PixelAspect m_aspect;
    bool m_prepared = false;
    bool m_still = false;
    std::atomic<int64_t> m_progressTime{0};
    hdv::FrameDateTime m_date;
    int64_t m_fileDateBase = 0;
    bool m_drawOnDecoded = false;
    std::atomic<int64_t> m_drawnOnDecoded{0};
    // Copies of decoded pictures drawn on, reused once no sample holds them.
    vokt::codecs::CDrawnPictures m_drawnPictures;
};
