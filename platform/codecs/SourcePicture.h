#pragma once
// The decoded picture an RGB sample was converted from, carried on the sample to the encoder at the end of
// a burn-in chain. The drawing filters take RGB and change only the rows they draw on; an encoder that
// wants the source's own pixel format and size takes every row the drawing left alone straight from the
// source picture, and converts only the rows that changed. Those rows then equal the decode exactly, and
// most of the RGB to YUV conversion is saved. A row counts as changed when its checksum differs from the
// one taken as it was made: the checksums cost one read of the picture on each side, where a copy of the
// rows as made cost a copy and a compare.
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

class CSourcePicture final : public CSampleAttachment
{
public:
    // frame: the source (referenced, not copied); rgb: the sample's bytes as converted from it, laid out
    // as `layout` (their rows' checksums are kept). Null when the frame cannot be referenced.
    static std::shared_ptr<const CSourcePicture> Make(const AVFrame *frame, const uint8_t *rgb,
                                                      const PictureLayout &layout, CRowCopyPool &pool);

    SampleAttachmentPtr KeepTopRows(int rows) const override;

    const AVFrame *Frame() const { return m_frame.get(); }
    const PictureLayout &Layout() const { return m_layout; }
    // The checksum of the picture's row y (top-down) as it was made.
    uint64_t MadeRowSum(int y) const { return m_sums[size_t(y)]; }

private:
    std::shared_ptr<AVFrame> m_frame;
    std::shared_ptr<std::vector<uint8_t>> m_store; // holds m_sums
    const uint64_t *m_sums = nullptr;               // one per row, top-down
    PictureLayout m_layout;
};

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
