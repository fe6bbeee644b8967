#pragma once
// The decoded picture an RGB sample was converted from, carried on the sample to the encoder at the end of
// a burn-in chain. The drawing filters take RGB and change only the rows they draw on; an encoder that
// wants the source's own pixel format and size takes every row the drawing left alone straight from the
// source picture, and converts only the rows that changed. Those rows then equal the decode exactly, and
// most of the RGB to YUV conversion is saved. A row counts as changed when its checksum differs from the
// one taken as it was made: the checksums cost one read of the picture on each side, where a copy of the
// rows as made cost a copy and a compare.
// Where every filter behind the decoder asks for the rows it reads, the decoder converts none: a drawing
// filter has its band's rows made, and the encoder takes the rest from the source. A drawing filter may
// also draw on a copy of the decoded picture and make that the source, leaving the RGB rows alone; an
// encoder of the source's own format then takes that picture as it is.
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/codecs/FfmpegUtil.h"
#include "platform/codecs/VideoConverter.h"
#include "platform/graph/MediaSample.h"

namespace vokt::codecs
{

// Buffers for the rows' checksums, reused once no sample holds them. Any thread.
class CRowCopyPool
{
public:
    std::shared_ptr<std::vector<uint8_t>> Get(size_t size);

private:
    struct State {
        std::mutex lock;
        std::vector<std::unique_ptr<std::vector<uint8_t>>> free;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Converts bands of rows of decoded pictures into RGB when a filter asks for them; shared by the pictures
// one decoder attaches. Any thread.
class CRowMaker
{
public:
    // Rows [top, bottom) (top-down, even) of frame into rgb, laid out as `layout`.
    HRESULT Make(const AVFrame *frame, uint8_t *rgb, const PictureLayout &layout, int top, int bottom);

private:
    std::mutex m_lock;
    std::map<int, std::unique_ptr<CVideoConverter>> m_bands; // by band height
};

class CSourcePicture final : public CSampleAttachment
{
public:
    // frame: the source (referenced, not copied); rgb: the sample's bytes as converted from it, laid out
    // as `layout` (their rows' checksums are kept). Null when the frame cannot be referenced.
    static std::shared_ptr<const CSourcePicture> Make(const AVFrame *frame, const uint8_t *rgb,
                                                      const PictureLayout &layout, CRowCopyPool &pool);
    // The same for a sample whose bytes at rgb are not converted yet: each row is made by MakeRows when a
    // filter first asks for it (see RowsMadeApart, RowsMadeWhole and IPendingRowsInput). With take, the
    // frame's reference moves into the picture (frame is left empty), so that a filter behind may draw on
    // a picture nothing else holds.
    static std::shared_ptr<const CSourcePicture> MakeUnconverted(AVFrame *frame, uint8_t *rgb,
                                                                 const PictureLayout &layout, CRowCopyPool &pool,
                                                                 std::shared_ptr<CRowMaker> maker, bool take = false);

    SampleAttachmentPtr KeepTopRows(int rows) const override;
    SampleAttachmentPtr CarriedTo(const uint8_t *from, uint8_t *to) const override;

    const AVFrame *Frame() const { return m_frame.get(); }
    const PictureLayout &Layout() const { return m_layout; }
    // Whether row y (top-down) was made, and its checksum as it was made.
    bool RowMade(int y) const;
    uint64_t MadeRowSum(int y) const;
    // Whether some row is not made yet; whether none is.
    bool Pending() const;
    bool NoneMade() const;
    // Whether the rows are made in the picture at p.
    bool MadeIn(const uint8_t *p) const { return p == m_rgb; }

    // Makes the rows [top, bottom) not made yet in the picture the rows are kept for (rounded out to
    // whole groups sharing chroma rows).
    HRESULT MakeRows(int top, int bottom) const;
    // Converts the rows of [top, bottom) not made yet into another copy of the picture (an encoder's),
    // laid out alike; nothing is marked. False when the layouts differ.
    bool FillRows(uint8_t *picture, const PictureLayout &layout, int top, int bottom) const;
    // The source of a copy of the picture's top `rows` rows at dst (same stride and row order): the rows
    // made here count as made there.
    std::shared_ptr<const CSourcePicture> CopiedTo(uint8_t *dst, int rows) const;
    // The same picture over another frame of the source's format and size (a copy of it drawn on), the
    // rows' state carried over: rows made later come from that frame, and an encoder takes the rest
    // from it. Null when it does not fit, or when a row of [top, bottom) was made already (its bytes
    // would be the old frame's).
    std::shared_ptr<const CSourcePicture> OverFrame(const AVFrame *frame, int top, int bottom) const;
    // The source frame itself to draw on, when nothing but this picture holds it (the decoder has let go
    // of it) and no row of [top, bottom) was made from it yet; null otherwise. Rows made later come from
    // the drawing.
    AVFrame *SoleFrame(int top, int bottom) const;
    // Whether some row of [top, bottom) was made.
    bool AnyRowMade(int top, int bottom) const;

private:
    // A picture of frame's rows for rgb, its state memory taken from pool, no row marked yet.
    static std::shared_ptr<CSourcePicture> Start(const AVFrame *frame, const PictureLayout &layout, CRowCopyPool &pool,
                                                 uint8_t *rgb, bool take = false);
    // A picture of the top rows, made as this one's are but into rgb, with state memory of its own (not
    // yet set) and no frame.
    std::shared_ptr<CSourcePicture> Sibling(uint8_t *rgb, int rows) const;
    // Converts the unmade rows of [top, bottom) into rgb; marks them when mark.
    HRESULT MakeLocked(uint8_t *rgb, int top, int bottom, bool mark) const;

    std::shared_ptr<AVFrame> m_frame;
    PictureLayout m_layout;
    uint8_t *m_rgb = nullptr;            // where the rows are made
    std::shared_ptr<CRowMaker> m_maker;  // null once every row is made
    bool m_makeWhole = false;            // every row is made at the first ask (see RowsMadeWhole)
    mutable std::mutex m_lock;
    mutable std::shared_ptr<std::vector<uint8_t>> m_store; // the sums, then one made flag per row
    mutable uint64_t *m_sums = nullptr;  // one per row, top-down
    mutable uint8_t *m_made = nullptr;   // one per row, top-down
    mutable int m_unmade = 0;
};

// Decoded pictures that a drawing filter draws on for an encoder of their own format behind it, which takes
// the drawn picture as it is (CSampleConverter::SourceAsIs). One filter's streaming thread.
class CDrawnPictures
{
public:
    // Calls draw with the picture to draw the sample's rows [top, bottom) on: the sample's source frame
    // itself when ownFrame and nothing else holds it, else a copy of it (the copies are reused once no
    // sample holds them). When draw returns true, the sample's source is the drawn picture. False, with
    // the sample as it was, when its source is not one of the formats at width x height, a row of
    // [top, bottom) was made from it already, or draw declines (having drawn nothing).
    bool Draw(IMediaSample *sample, std::initializer_list<AVPixelFormat> formats, int width, int height, int top,
              int bottom, bool ownFrame, const std::function<bool(AVFrame *)> &draw);
    // Pictures drawn on the source frame itself, and on copies.
    int64_t DrawnInPlace() const { return m_inPlace; }
    int64_t DrawnOnCopies() const { return m_onCopies; }

private:
    std::vector<std::shared_ptr<AVFrame>> m_copies;
    int64_t m_inPlace = 0, m_onCopies = 0;
};

// What a conversion could read of a picture's description (its colours and fields; side data is not
// needed), onto another picture of its content.
void CopyPictureDescription(const AVFrame *from, AVFrame *to);

// Whether a picture's rows convert apart into RGB exactly as the whole picture does, so they can be made
// when asked for (4:2:0, an even number of rows).
bool RowsMadeApart(const AVFrame *frame, const PictureLayout &layout);

// Whether a picture's rows, which do not convert apart exactly (4:1:1: the scaler filters the chroma
// across a band's edges), can still be made when first asked for, all of them at once.
bool RowsMadeWhole(const AVFrame *frame, const PictureLayout &layout);

// Whether a picture's rows are copied apart as they are, in its own format and size (8-bit 4:2:0,
// an even number of rows), or with its two chroma planes interleaved (NV12): a sample of that layout can
// go on with its rows not made.
bool RowsCopiedApart(const AVFrame *frame, const PictureLayout &layout);

// A filter that can be given RGB samples whose rows are not all made yet: it asks the sample's source
// picture for the rows it reads or changes (MakeSampleRows) before touching them, and one that hands the
// sample on answers for the filters behind it. A decoder converts only when every filter behind it can.
class IPendingRowsInput
{
public:
    virtual ~IPendingRowsInput() = default;
    virtual bool TakesPendingRows() = 0;
};
// Whether the filter on the other end of an output pin takes such samples (false when not connected).
bool DownstreamTakesPendingRows(IPin *output);

// A filter that converts each picture from the decoded picture its sample carries, when none of the
// sample's rows were made (a renderer turning it into its own format): a decoder right in front of it
// hands over pictures of the sample's own format without copying them in (see RowsCopiedApart). Other
// samples it takes as any filter does, making their rows first (MakeAllSampleRows).
class IDecodedPictureInput
{
public:
    virtual ~IDecodedPictureInput() = default;
};
// Whether the filter on the other end of an output pin is one (false when not connected); only that
// filter, not the ones behind it.
bool PeerTakesDecodedPictures(IPin *output);

// The rows [top, bottom) (top-down) of an RGB sample made, if its source picture has not made them yet;
// S_OK for samples without one.
HRESULT MakeSampleRows(IMediaSample *sample, int top, int bottom);
HRESULT MakeAllSampleRows(IMediaSample *sample);

// The checksum a row's bytes are compared by (64 bits: a changed row passing for unchanged is not a
// practical concern).
uint64_t RowChecksum(const uint8_t *row, size_t bytes);

// Whether a converter whose output is `layout` should attach its source: RGB24, the drawing filters'
// type, from an 8-bit YUV picture of the same size (other outputs feed renderers, which gain nothing).
bool WorthAttaching(const AVFrame *frame, const PictureLayout &layout);

// An encoder's conversion of its input samples into its pictures. Streaming or worker thread, one at a time.
// Rows the sample shows as they were made come from the source picture: copied when the encoder wants its
// format, converted from it when the encoder wants another YUV format of the same size.
class CSampleConverter
{
public:
    // Converts the sample's picture (laid out as `layout`) into dst, its format and size.
    HRESULT Convert(IMediaSample *sample, const PictureLayout &layout, AVFrame *dst);
    // The same for a picture copied out of its sample, with the sample's attachment.
    HRESULT Convert(const uint8_t *picture, size_t length, const SampleAttachmentPtr &attachment,
                    const PictureLayout &layout, AVFrame *dst);
    // The sample's source frame itself, by reference, as the encoder's picture (format and size given),
    // when no row of the sample was made: nothing was drawn in RGB, so the source holds the picture
    // (drawn on it, if at all). The encoder only reads it; null when that does not hold.
    std::shared_ptr<AVFrame> SourceAsIs(IMediaSample *sample, const PictureLayout &layout, AVPixelFormat format,
                                        int width, int height);
    std::shared_ptr<AVFrame> SourceAsIs(const SampleAttachmentPtr &attachment, const PictureLayout &layout,
                                        AVPixelFormat format, int width, int height);

    // What the last Convert did: rows converted from RGB (all of them when the source was not used), and
    // whether the source picture was used.
    int RowsConverted() const { return m_rowsConverted; }
    bool UsedSource() const { return m_usedSource; }

private:
    // The changed rows of the picture converted, the others taken from the source; false when the
    // source does not fit (nothing written).
    bool ConvertChangedRows(const CSourcePicture &src, const uint8_t *sample, const PictureLayout &layout,
                            AVFrame *dst);

    CVideoConverter m_whole;
    CVideoConverter m_sourceToTarget; // the source into another YUV format
    std::map<int, std::unique_ptr<CVideoConverter>> m_bands; // by band height
    int m_rowsConverted = 0;
    bool m_usedSource = false;
};

} // namespace vokt::codecs
