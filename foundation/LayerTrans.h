#pragma once
// The base of the burn-in layers: filters between the decoder chain and the encoder that draw a frame's
// camera items into the decoded picture in place. It takes the one RGB input type the job chose (and
// writes the job's frame duration into it), counts the frames and drops those whose time runs backwards,
// flags a decoder that stamps nothing, and draws only into a sample that holds the whole picture: any
// other sample, and every frame past the scene window, goes on unchanged. A stream that ends before a picture
// went on fails the run (foundation/PictureOutput.h). The family finds a frame's
// record, repairs the time stamps its decoders need repaired, and formats and draws in Draw.
#include <atomic>
#include <climits>

#include "foundation/BurnInCanvas.h"
#include "foundation/LayerInput.h"
#include "foundation/PictureOutput.h"
#include "foundation/SoundPlacement.h"
#include "platform/codecs/SourcePicture.h"
#include "platform/graph/TransInPlaceFilter.h"

class CLayerTransBase : public CPictureOutputFilter<CTransInPlaceFilter>, public vokt::codecs::IPendingRowsInput,
                        public CPictureStartMark {
public:
    // The only subtype the input takes: RGB24 unless the job chooses RGB32 or ARGB32.
    void SetVideoSubtype(const GUID& subtype) { m_subtype = subtype; }

    // ---- read while or after the job runs
    int64_t SkippedFrameCount() const { return m_skipped.load(std::memory_order_relaxed); }
    // The decoder upstream delivered unstamped frames: nothing could be matched to them.
    bool IncompatibleDecoder() const { return m_incompatible.load(); }

    HRESULT CheckInputType(const CMediaType* mt) override;
    // Streaming thread: marks the first stamped picture's time (the output's first picture) for the sound.
    HRESULT Receive(IMediaSample* pSample) override;
    HRESULT EndOfStream() override;
    // The band's rows are made before they are drawn on; the filters behind answer for the rest.
    bool TakesPendingRows() override { return vokt::codecs::DownstreamTakesPendingRows(m_pOutput); }

protected:
    // When the accepted input type takes the frame duration.
    enum class DurationStamp { Never, WhenKnown, Always };
    CLayerTransBase(const char* name, REFCLSID clsid, DurationStamp stamp);

    // Frame `frame` (counted from 0) stamped 0 to under 10: the decoder does not stamp its frames. Flags
    // it and aborts the graph with `param`; true when so.
    bool AbortIfUnstamped(int64_t frame, REFERENCE_TIME start, REFERENCE_TIME stop, LONG_PTR param);
    // A frame that starts before the one before it is counted and dropped (true).
    bool DropIfBackwards(REFERENCE_TIME start);
    bool PastSceneWindow(bool on, uint32_t frames) const { return on && m_frameCounter >= int64_t(frames); }
    // The sample's bytes when they hold the whole picture of the input type, else null.
    BYTE* WholePicture(IMediaSample* sample) const;
    FrameRows Rows(uint8_t* bits) const { return BottomUpRows(bits, m_width, m_height, m_stride, m_bytesPerPixel); }
    // ARGB32 frames: the band's pixels are made opaque after drawing.
    static void MakeOpaque(const FrameRows& frame, BandRows band);
    // The pixel aspect the input picture is drawn at: the source pixels' scaled from the source's size
    // (the input's when not known, and kept from then on) to the input's; a still is drawn at the
    // source's own size, with the source's aspect.
    PixelAspect DrawingAspect(PixelAspect source, int32_t* sourceWidth, int32_t* sourceHeight, bool still) const
    {
        if (*sourceWidth <= 0 || *sourceHeight <= 0) {
            *sourceWidth = m_width;
            *sourceHeight = m_height;
        }
        if (still) return source;
        return PixelAspectAt(source, *sourceWidth, DecodedSourceHeight(*sourceHeight, m_height), m_width, m_height);
    }

    GUID m_subtype = MEDIASUBTYPE_RGB24;
    REFERENCE_TIME m_frameDuration = 0;
    // The input picture.
    int m_width = 0, m_height = 0, m_bytesPerPixel = 3;
    long m_stride = 0;
    bool m_opaqueAlpha = false; // ARGB32
    // Per stream.
    int64_t m_frameCounter = -1;
    REFERENCE_TIME m_lastStart = INT64_MIN;
    std::atomic<int64_t> m_skipped{0};
    std::atomic<bool> m_incompatible{false};

private:
    DurationStamp m_stamp;
};

// Record: what the family's Draw takes besides the frame's rows.
template <class Record>
class CLayerTrans : public CLayerTransBase {
protected:
    using CLayerTransBase::CLayerTransBase;

    // Draws the record into the frame, whose band rows are made.
    virtual void Draw(const FrameRows& frame, const Record& record) = 0;
    // Asked first for every sample drawn into: true when it drew the record onto the sample itself, which
    // then keeps its band rows unmade.
    virtual bool DrawOnSample(IMediaSample*, const Record&) { return false; }

    // S_OK when the record was drawn, S_FALSE when the sample goes on undrawn, or the failure to make the
    // band's rows [top, bottom).
    HRESULT DrawSample(IMediaSample* sample, BandRows band, const Record& record)
    {
        BYTE* data = WholePicture(sample);
        if (!data) return S_FALSE;
        if (DrawOnSample(sample, record)) return S_OK;
        if (const HRESULT made = vokt::codecs::MakeSampleRows(sample, band.top, band.bottom); FAILED(made))
            return made;
        Draw(Rows(data), record);
        return S_OK;
    }
};
