#pragma once
// CDVBurnInGraph: burns the camera metadata of a DV AVI file (type 1 or 2) into its picture. The output
// is a byte-for-byte copy of the input except, in the frames that show metadata, the video segments under
// the drawn items, which are re-encoded from the picture with the items drawn in (every other segment keeps
// its bytes and loses no generation); in place, those frames are written back into the input itself.
//
// The graph: a source of DV frames, "DV Meta Grabber" (records each frame's packs and whether it shows
// metadata), the DV decoder, "DV Meta Layer" (draws into the decoded picture), the DV encoder and
// "DV AVI Out" (writes the output frame by frame), run without a clock. Each grabber calls this job through
// its own callback, so jobs never share state. Built, started and stopped by one thread at a time (the
// owner's, or a step of its own, which has the glyphs rendered on the window's thread); the callbacks run on
// the graph's streaming threads. RenderPreview draws one still on the window's thread.
#include <QFont>
#include <QImage>
#include <QString>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "dv/DVBurnInTexts.h"
#include "dv/DVFile.h"
#include "dv/DVMetaBuffer.h"
#include "foundation/BurnInCanvas.h"
#include "foundation/GraphJob.h"
#include "foundation/Images.h"
#include "foundation/SampleGrabber.h"
#include "foundation/TimeFormatter.h"
#include "platform/NewOutputFile.h"
#include "platform/codecs/DvSegments.h"
#include "platform/codecs/SourcePicture.h"

class CGlyphSet;

// Where the rows of a decoded picture are: width, height, the signed distance between rows and the first
// (top) row. From a VideoInfo or VideoInfo2 format; false for other formats or short blocks.
struct DibLayout {
    int width = 0, height = 0;
    long stride = 0;
    uint8_t* firstRow = nullptr;
};
bool CalcDibLayout(const CMediaType& mt, uint8_t* picture, DibLayout* layout);

// The fixed layouts' five columns and three rows (top-down pixels) for a frame and the glyph cell.
struct DVFixedLayout {
    std::array<int, 5> columns{};
    std::array<int, 3> rows{};
    int padding = 0;
    int bandTop = 0, bandBottom = 0; // rows [top, bottom) that are copied, drawn and copied back
};
DVFixedLayout CalcFixedLayout(int width, int height, int blockPercent, int cw, int ch, bool narrowWide);

// The burn-in's decoder and encoder run at the same time, each with threads of its own. The encoder gets a
// thread per processor the job may run on (picture by picture, or segment by segment when it encodes only
// the segments under the items): while the decoder waits the encoder has every processor, and while both
// run they share them. The decoder gets a third, at least one (more of its threads cost more processor time than
// they save). With one thread per processor split between them, the encoder alone paced the job on two
// processors and one of them stood idle for a third of it.
struct DVCodecThreads {
    int decoder = 1, encoder = 1;
};
DVCodecThreads SplitDVCodecThreads(int processors);

class CDVBurnInGraph : public CGraphJob {
public:
    // The fourteen items and the two placed things, by position-pair index.
    enum Item {
        kTimecode = 0, kUserBits = 1, kFrameCounter = 2, kRecTime = 4, kRecDate = 5, kShutter = 6, kIris = 7,
        kStabiliser = 8, kGain = 9, kExposure = 10, kFocusMode = 13, kFocusDistance = 14, kWhiteBalance = 12,
        kAudio = 15, kCustomText = 16, kLogo = 17, kItemSlots = 18
    };

    CDVBurnInGraph();
    ~CDVBurnInGraph() override;

    // ---- setters, called by the creators before Build or RenderPreview
    // 0 or the system error of a failed load (the job then has no logo).
    DWORD SetLogoImage(uint32_t packedPosition, const QString& path, bool on, int32_t height, int32_t transparency);
    void SetSceneDisplay(int32_t mode, int32_t duration, int32_t durationInFrames);
    void SetTextLevels(int32_t textPercent, int32_t transparencyPercent, int32_t backgroundPercent, bool box);
    // 16 (x percent, y percent) pairs; preset 0 free layout, 1 fixed at 80 percent, else fixed at 90.
    void SetFieldLayout(const std::array<uint8_t, 32>& positions, int32_t preset, bool narrowWide);
    void SetFieldMask(uint16_t mask, bool frameNumberDisplay);
    void SetCustomText(uint32_t packedPosition, const QString& text, bool on);
    void SetFont(const QString& face, int32_t size, uint32_t style);
    void SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds);
    void SetLocale(LCID lcid);
    void SetDateFormat(const QString& templ);
    void SetTimeFormat(const QString& templ);
    int32_t m_dateOrder = 1;
    int32_t m_centuryThreshold = 90;
    int32_t m_metaSourceKind = 2;
    int32_t m_dropNotation = 0;

    // Builds the graph; an empty output path works in place. The file model is the input's (not owned).
    HRESULT Build(const QString& output, const QString& input, CDVFile* file);
    // Owner, after Stop and before deleting the job: a completed job's output gets its name (in place, the
    // burned copy replaces the input); otherwise it is removed and the name keeps what it had. The owner
    // reopens its file model of an input replaced in place. True when the output is complete.
    bool FinishOutput(long code, HRESULT stopResult);
    // Where an in-place job writes its copy until it replaces the input.
    static QString InPlaceTemporaryPath(const QString& input);
    // Runs the graph over the frame range. No seek: the source starts at the start of the file.
    HRESULT Start();
    // First and last frame of the range (-1: the file's first and last).
    void SetFrameRange(int64_t first, int64_t last)
    {
        m_firstFrame = first;
        m_lastFrame = last;
    }

    // Outlined texts alone (no logo, boxes or transparency) are drawn on the decoded YUV picture, which
    // the encoder takes as it is, instead of on RGB rows made from it and converted back (the default).
    void SetDrawOnDecodedPicture(bool on) { m_drawOnDecoded = on; }
    // Only the DV segments under what is drawn are encoded again; the frame keeps the rest of its video
    // bytes (the default). Off: every segment of a frame with metadata is encoded again.
    void SetSegmentRecoding(bool on) { m_segmentRecoding = on; }

    // Draws the items of one frame into a still laid out like the DIB (rows of width x bytes per pixel
    // from the bottom row up). Owner's thread, on a job that runs no graph. Returns 0.
    int RenderPreview(const QString& input, int bitsPerPixel, uint8_t* bits, int width, int height, int64_t frame,
                      const dv::DVPackTable& packs, const DVDateTime& date);

    // Copies the rest of the input to the output, piece by piece (after the last frame of the range).
    void CopyRemainingData();
    void ReleaseDrawingObjects();

    // What tests read.
    const std::array<QString, kItemSlots>& Texts() const { return m_texts; }
    bool InPlace() const { return m_inPlace; }
    int BandTop() const { return m_bandTop; }
    int BandBottom() const { return m_bandBottom; }
    const DVFixedLayout& FixedLayout() const { return m_fixed; }
    // Frames whose texts were drawn on the decoded picture: in all, and where the decoder put it.
    int64_t DrawnOnDecodedPictures() const { return m_drawnPictures.DrawnInPlace() + m_drawnPictures.DrawnOnCopies(); }
    int64_t DrawnInPlace() const { return m_drawnPictures.DrawnInPlace(); }
    // Whether the decoder leaves the segments to the drawing, which decodes those it draws on.
    bool DecodesSegments() const { return m_decodePlan != nullptr; }
    // Whether segments are re-encoded alone (the library's segments were learnt for the format), and the
    // segments re-encoded and held by the frames that show metadata, as written.
    bool RecodesSegments() const { return m_segmentPlan != nullptr; }
    int64_t SegmentsRecoded() const { return m_segmentsRecoded; }
    int64_t SegmentsShown() const { return m_segmentsShown; }
    // The x at which a right-to-left date or time item goes out, and its box edges (left, right).
    static int RtlTextX(int frameWidth, int x, int textWidth, int xOffset);

protected:
    // The source of the input's DV frames, added to the graph (the AVI demultiplexer here; a family whose
    // container differs gives its own). The file model is open when it is called.
    virtual HRESULT AddFrameSource(const QString& input, ComPtr<IBaseFilter>* source);
    // Resolves the date source kind: 2 stays, 7 and 8 read the input's file times, every other kind
    // becomes 1 (none).
    virtual void ReadSourceFileTime();
    CDVFile* File() const { return m_file; }
    void SetFileTime(int64_t fileTime) { m_fileTime = fileTime; }
    // Dates and times with out-of-range fields count as absent.
    bool m_strictDates = false;

private:
    // Streaming-thread callbacks of the three grabbers: the sample and its stream start time.
    HRESULT OnMetaGrab(IMediaSample* sample, REFERENCE_TIME start);
    HRESULT OnMetaLayer(IMediaSample* sample, REFERENCE_TIME start);
    HRESULT OnAviOut(IMediaSample* sample, REFERENCE_TIME start);
    // The frame a decoded or encoded sample holds, from its start time (the decoder and encoder keep the
    // frames' times; a frame either drops gets no sample).
    // A frame's length in 100 ns units, and the frame a sample's start time falls on.
    double FrameDuration() const;
    int64_t FrameOfTime(REFERENCE_TIME start) const;

    HRESULT AddGrabber(const QString& name, const GUID& major, const GUID& subtype,
                       HRESULT (CDVBurnInGraph::*callback)(IMediaSample*, REFERENCE_TIME), ComPtr<IBaseFilter>* filter,
                       ComPtr<IVoktGrabberSample>* face, CMediaType* accepted, bool drawsBand = false);

    // Output helpers (streaming thread); failures are reported as error aborts.
    bool CopyUpToFrame(int64_t n, uint32_t* sequences);
    bool CopyBytes(int64_t count);
    bool WriteOut(const void* data, DWORD count);
    void ReportWriteFailure();
    void CopyVideoBlocks(const uint8_t* encoded, long encodedLength, uint32_t sequences,
                         const std::vector<uint8_t>* segments);
    // The segments a frame's drawing may change: under the texts, or the band's rows for other drawings.
    std::shared_ptr<const std::vector<uint8_t>> SegmentsUnderTexts(const std::vector<BurnInText>& texts) const;
    std::shared_ptr<const std::vector<uint8_t>> SegmentsUnderBand() const;

    // Drawing (DVBurnInDrawing.cpp).
    // The glyph sets of the frame size, rendered on the calling thread.
    void PrepareGlyphs(int width, int height);
    bool CreateFixedLayoutObjects(int height, int width);
    bool CreateFreeLayoutObjects(int height, int width);
    int ScaleLogo(int height, int displayWidth, int width);
    void DecodeVideoValues(const dv::DVPackTable& packs);
    void MakeDateRecord(const dv::DVPackTable& packs);
    void FormatAndDrawItems();
    void FormatItems();
    void DrawItemsFixed(int dx, int dy, QColor colour);
    void DrawItemsFree(int dx, int dy, QColor colour);
    void DrawText(int y, int x, const QString& text, QColor colour);
    // The outline passes and the text pass drawn at once from the kept stamps; false when they cannot be.
    bool DrawOutlinedOnce(const std::array<std::array<int, 2>, 8>& offsets);
    // The texts every pass draws, those of the text pass (false when the outline passes' are not those
    // moved by their offsets).
    bool CollectOutlinedTexts(const std::array<std::array<int, 2>, 8>& offsets, std::vector<BurnInText>* texts);
    // The formatted items drawn on the sample's decoded picture; false, with nothing drawn, when that
    // cannot be done.
    // With dv, the segments under the texts are first decoded into the picture (its decoder skipped
    // them); *segments gets them.
    bool DrawOnDecodedPicture(IMediaSample* sample, const AVPacket* dv,
                              std::shared_ptr<const std::vector<uint8_t>>* segments);
    // The sample's picture decoded whole from dv, for a drawing other than on the decoded picture.
    bool DecodeWholePicture(IMediaSample* sample, const AVPacket* dv);
    vokt::codecs::PacketPtr TakeFramePacket(int64_t frame);
    void DrawBand(uint8_t* firstRow, long stride, int bytesPerPixel);
    bool Widescreen() const;
    QString LogoAndCustomCharacters() const;

    // ---- graph
    CDVMetaBuffer m_metaBuffer;
    ComPtr<IMediaEventSink> m_eventSink;
    ComPtr<IVoktGrabberSample> m_metaGrabber, m_metaLayer, m_aviOut;
    CMediaType m_grabType, m_layerType, m_outType;
    bool m_is625 = false;

    // ---- settings
    FileNameParts m_nameParts;
    CTimeFormatter m_formatter;
    QString m_customDate, m_customTime;
    bool m_customDateOn = false, m_customTimeOn = false, m_rtl = false;
    bool m_customTextOn = false;
    QString m_customText;
    int64_t m_firstFrame = -1, m_lastFrame = -1;
    int32_t m_lastFrameIndex = -1;
    int32_t m_sceneMode = 0, m_displayDuration = 5, m_durationInFrames = 0;
    int32_t m_textLevel = 188, m_backgroundLevel = 94, m_transparency = 0;
    bool m_box = false;
    int32_t m_blockPercent = 90;
    bool m_narrowWide = false, m_freeLayout = false;
    std::array<uint8_t, 16> m_itemOn{};
    bool m_frameNumberDisplay = false;
    QString m_fontFace = QStringLiteral("Courier New");
    int32_t m_fontSize = 50;
    uint32_t m_fontStyle = 0;
    std::unique_ptr<CImage> m_logo, m_scaledLogo;
    int32_t m_logoHeight = 100, m_logoTransparency = 0;
    std::array<int, kItemSlots> m_posX{}, m_posY{}; // percent
    bool m_timeShiftOn = false;
    std::array<int32_t, 6> m_timeShift{};
    int64_t m_fileTime = 0; // 100 ns since 1601, for source kinds 7 and 8

    // ---- files
    CDVFile* m_file = nullptr;
    bool m_inPlace = false;
    FileHandle m_input = nullptr;  // the file model's
    CNewOutputFile m_out;          // the output, named only when complete
    uint64_t m_outPosition = 0;    // where the next bytes go (streaming thread)
    QString m_inputPath, m_outputPath;
    // The frame being copied, after the bytes that go out before it (m_frameAt of them) when they were read
    // with it.
    std::vector<uint8_t> m_frame;
    size_t m_frameAt = 0;
    static constexpr uint32_t kFrameGapRoom = 64 * 1024;
    uint32_t m_frameSize = 0, m_copySize = 0;
    int64_t m_copyPosition = 0;
    bool m_writeFailed = false; // streaming thread
    bool m_reachedEnd = false;  // the last frame of the range was written (streaming thread)

    // ---- scenes (streaming thread)
    int64_t m_nextBreak = 0, m_sceneStart = 0;

    // ---- drawing (streaming thread while running)
    bool m_ready = false;
    QImage m_dib; // the frame-sized drawing surface (32-bit)
    std::shared_ptr<const CGlyphSet> m_glyphs;
    COutlinedTextStamps m_stamps;                // the outlined texts, kept from frame to frame
    bool m_drawOnDecoded = true;
    bool m_segmentRecoding = true;
    std::shared_ptr<const vokt::codecs::CDvSegmentMap> m_segmentMap;
    std::shared_ptr<vokt::codecs::CDvSegmentPlan> m_segmentPlan; // set: frames re-encode their segments alone
    int64_t m_segmentsRecoded = 0, m_segmentsShown = 0;         // streaming thread
    // Set: the decoder decodes nothing of the frames in the range; the layer decodes the segments it
    // draws on from the frame's bytes, kept by the grabber until then.
    std::shared_ptr<vokt::codecs::CDvSegmentPlan> m_decodePlan;
    std::shared_ptr<const std::vector<uint8_t>> m_noSegments;
    vokt::codecs::CDvSegmentDecoder m_segmentDecoder; // layer thread
    std::mutex m_packetLock;
    std::map<int64_t, vokt::codecs::PacketPtr> m_packets; // by frame; guarded by m_packetLock
    vokt::codecs::CDrawnPictures m_drawnPictures;
    std::vector<BurnInText>* m_collect = nullptr; // set: DrawText notes the texts instead of drawing them
    std::array<std::shared_ptr<const CGlyphSet>, 2> m_fixedSets, m_freeSets; // [normal, widescreen]
    int m_width = 0, m_height = 0, m_bandTop = 0, m_bandBottom = 0;
    int m_outline = 2, m_padding = 0, m_charHeight = 0, m_logoPixelHeight = 0;
    DVFixedLayout m_fixed;
    std::array<int, kItemSlots> m_x{}, m_y{}; // pixels
    std::unique_ptr<metaBufferEntry> m_entry;
    int64_t m_currentFrame = 0;
    DVBurnInTextSettings m_textSettings;
    int32_t m_fieldRate = 60;
    DVBurnInDate m_date;
    DVShutterCache m_shutter;
    std::array<QString, kItemSlots> m_texts;
};
