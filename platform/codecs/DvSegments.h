#pragma once
// DV's video is coded in segments of five macroblocks, each segment's bytes made from its own macroblocks
// only. libavcodec's DV codecs hand the segments to AVCodecContext::execute as one work item each, in the
// order of the frame's DIF sequences and their segments. A picture changed in a few places then needs only
// the segments holding those places coded again; the rest of the frame keeps its bytes.
//
// Which pixels an item codes is learnt from the library itself (a grey frame decoded one item at a time)
// and checked against the encoder; a format where that does not add up gets no map, and its frames are
// coded whole.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Types.h"
#include "platform/codecs/FfmpegUtil.h"

namespace vokt::codecs
{

// Bytes of one segment (five DIF blocks) and where segment `item` starts in a frame.
constexpr size_t kDvSegmentBytes = 400;
size_t DvSegmentOffset(int item);

// Per 8 x 8 cell of luma pixels, the item that codes it.
class CDvSegmentMap
{
public:
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    int Items() const { return m_items; }
    int ItemOfCell(int cx, int cy) const { return m_cells[size_t(cy) * size_t(m_cellsWide) + size_t(cx)]; }
    // Marks in mask (one byte per item) every item with a pixel in [x0, x1) x [y0, y1) (clipped).
    void MarkRect(std::vector<uint8_t> &mask, int x0, int y0, int x1, int y1) const;
    std::vector<uint8_t> EmptyMask() const { return std::vector<uint8_t>(size_t(m_items), 0); }

    // Learns the map for pictures of that size and format (4:2:0 or 4:1:1, as the encoder takes them);
    // null when the library's items do not make a consistent map. Kept per format for the process.
    static std::shared_ptr<const CDvSegmentMap> For(int width, int height, AVPixelFormat format);
    static std::shared_ptr<const CDvSegmentMap> Learn(int width, int height, AVPixelFormat format);

private:
    int m_width = 0, m_height = 0, m_cellsWide = 0, m_items = 0;
    std::vector<int16_t> m_cells;
};

// The items a frame needs coded, by frame: the burn-in puts a frame's mask before its picture goes to the
// encoder, the encoder finds it by the picture's time, the writer takes it with the packet. A frame
// without a mask is coded whole. Safe between threads.
class CDvSegmentPlan
{
public:
    using Mask = std::shared_ptr<const std::vector<uint8_t>>;
    explicit CDvSegmentPlan(double frameDuration) : m_frameDuration(frameDuration) {}
    int64_t FrameOf(REFERENCE_TIME start) const;
    void Put(int64_t frame, Mask mask);
    Mask Find(int64_t frame) const;
    Mask Take(int64_t frame);
    void Clear();

private:
    const double m_frameDuration;
    mutable std::mutex m_lock;
    std::map<int64_t, Mask> m_masks; // guarded by m_lock
};

// Limits an opened DV codec's per-frame work to the items of a mask (AVCodecContext::execute replaced;
// the library's own execute, with its slice threads, runs the items kept). Set the mask before each frame
// from the thread that sends it; null runs every item. The gate must outlive the context's use.
class CDvSegmentGate
{
public:
    void Install(AVCodecContext *ctx, void *owner = nullptr);
    // What Install was given, for the context's other callbacks.
    static void *OwnerOf(AVCodecContext *ctx) { return static_cast<CDvSegmentGate *>(ctx->opaque)->m_owner; }
    void SetMask(CDvSegmentPlan::Mask mask) { m_mask = std::move(mask); }
    // Items run by the last frame's call (all of them without a mask).
    int LastRun() const { return m_lastRun; }

private:
    static int Execute(AVCodecContext *c, int (*func)(AVCodecContext *, void *), void *arg, int *ret, int count,
                       int size);
    using ExecuteFn = int (*)(AVCodecContext *, int (*)(AVCodecContext *, void *), void *, int *, int, int);
    ExecuteFn m_original = nullptr;
    void *m_owner = nullptr;
    CDvSegmentPlan::Mask m_mask;
    std::vector<uint8_t> m_items;
    std::vector<int> m_ret;
    int m_lastRun = 0;
};

// Decodes the segments of a mask of a DV frame straight into a picture of the decoder's format and size,
// the rest of it left as it was: for a picture whose decoder skipped them. One thread.
class CDvSegmentDecoder
{
public:
    bool Open();
    // False when the frame does not decode into that picture (another format or size, bad data).
    bool Decode(const AVPacket *dv, AVFrame *picture, CDvSegmentPlan::Mask mask);

private:
    static int IntoPicture(AVCodecContext *c, AVFrame *f, int flags);
    CodecContextPtr m_ctx;
    CDvSegmentGate m_gate;
    FramePtr m_out;
    AVFrame *m_target = nullptr;
};

} // namespace vokt::codecs
