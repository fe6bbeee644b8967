/*
 * Finds out which 8 x 8 cells of a picture each work item of libavcodec's DV codec covers, and
 * runs the codec on a chosen set of items only. The map comes from trial runs: a grey frame
 * decoded one item at a time, then an encoder pass that must agree with it. Masks made with the
 * map wait in a plan under their frame number, and a gate put in place of the context's execute
 * passes on just the masked items. The segment decoder joins that gate to a buffer callback, so
 * the kept items land in the caller's own picture. A context is opened first and has its execute
 * replaced afterwards.
 */
#include "platform/codecs/DvSegments.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "platform/codecs/FfmpegUtil.h"

namespace vokt::codecs
{

namespace
{

// A DIF sequence: a header, two subcode and three VAUX blocks, then nine groups of an audio block and
// fifteen video blocks; a segment's five video blocks follow each other inside a group.
constexpr int kDvSegmentsPerSequence = 27;

// Any height other than 576 gets the 30000/1001 rate.
AVRational DvRate(int height)
{
    return height == 576 ? AVRational{25, 1} : AVRational{30000, 1001};
}

// Returns a context that is set up but not opened, so the caller can still install callbacks
// before avcodec_open2. The size and format are used for an encoder only.
CodecContextPtr OpenDvCodec(bool encoder, int width, int height, AVPixelFormat format)
{
    const AVCodec *codec =
        encoder ? avcodec_find_encoder(AV_CODEC_ID_DVVIDEO) : avcodec_find_decoder(AV_CODEC_ID_DVVIDEO);
    if (!codec)
        return nullptr;
    CodecContextPtr c(avcodec_alloc_context3(codec));
    if (!c)
        return nullptr;
    // One thread rules out frame threading, which holds pictures back; the callers here expect the
    // output straight after each send.
    c->thread_count = 1;
    if (encoder) {
        c->width = width;
        c->height = height;
        c->pix_fmt = format;
        c->time_base = av_inv_q(DvRate(height));
        c->framerate = DvRate(height);
    }
    return c;
}

// Every row of the picture's three planes set to the plane's value.
void FillPlanes(AVFrame *f, const uint8_t (&values)[3])
{
    // Chroma heights round up, so an odd last row is covered too. The fill runs over the whole
    // linesize, padding included, and relies on linesize being positive.
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    for (int p = 0; p < 3 && f->data[p]; ++p) {
        const int h = p ? AV_CEIL_RSHIFT(f->height, d->log2_chroma_h) : f->height;
        for (int r = 0; r < h; ++r)
            std::memset(f->data[p] + ptrdiff_t(r) * f->linesize[p], values[p], size_t(f->linesize[p]));
    }
}

// A frame with every plane at one value.
FramePtr FlatPicture(int width, int height, AVPixelFormat format, uint8_t y, uint8_t u, uint8_t v)
{
    FramePtr f = MakeFrame();
    if (!f)
        return nullptr;
    // av_frame_get_buffer works out the planes from these three fields, so they have to be set
    // before it.
    f->format = format;
    f->width = width;
    f->height = height;
    if (av_frame_get_buffer(f.get(), 0) < 0)
        return nullptr;
    FillPlanes(f.get(), {y, u, v});
    return f;
}

// Expects the packet for a frame at once: an encoder asking for more input counts as a failure
// here.
bool EncodeOne(AVCodecContext *c, AVFrame *f, std::vector<uint8_t> *out)
{
    if (avcodec_send_frame(c, f) < 0)
        return false;
    PacketPtr p = MakePacket();
    if (!p || avcodec_receive_packet(c, p.get()) < 0)
        return false;
    out->assign(p->data, p->data + p->size);
    return true;
}

// The decoder's side of the learning: the items of one frame, and which one runs.
struct LearnState {
    int target = -1; // -1: none
    int count = 0, calls = 0;
};

// Stands in for the decoder's execute while learning. It notes how many items the frame has and
// runs the target alone, or nothing at all for -1. Skipped items report 0, so the decoder still
// finishes the frame and returns the picture.
int LearnExecute(AVCodecContext *c, int (*func)(AVCodecContext *, void *), void *arg, int *ret, int count, int size)
{
    auto *s = static_cast<LearnState *>(c->opaque);
    s->count = count;
    ++s->calls;
    for (int i = 0; i < count; ++i)
        if (ret)
            ret[i] = 0;
    // The items are count records of size bytes in a row, so the target's record starts target *
    // size bytes into arg.
    if (s->target >= 0 && s->target < count) {
        const int r = func(c, static_cast<uint8_t *>(arg) + ptrdiff_t(s->target) * size);
        if (ret)
            ret[s->target] = r;
    }
    return 0;
}

// Picture buffers filled with a value no decoded grey takes, to see what an item wrote.
int SentinelBuffer(AVCodecContext *c, AVFrame *f, int flags)
{
    const int err = avcodec_default_get_buffer2(c, f, flags);
    if (err < 0)
        return err;
    // The default allocator may hand back a buffer used before, so each picture is cleared again;
    // otherwise pixels of an earlier item would be credited to this one.
    FillPlanes(f, {0, 0, 0});
    return 0;
}

} // namespace

size_t DvSegmentOffset(int item)
{
    // Six blocks precede the first group and its audio block is the seventh, so video starts at
    // block 7. Each further group adds one audio block, hence k / 3. Item 32 is sequence 1, k = 5:
    // 12,000 + (7 + 1 + 25) * 80 = 14,640.
    const int sequence = item / kDvSegmentsPerSequence, k = item % kDvSegmentsPerSequence;
    return size_t(sequence) * 150 * 80 + size_t(7 + k / 3 + 5 * k) * 80;
}

void CDvSegmentMap::MarkRect(std::vector<uint8_t> &mask, int x0, int y0, int x1, int y1) const
{
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, m_width);
    y1 = std::min(y1, m_height);
    // An empty rectangle, or a mask made for another number of items, leaves the mask untouched.
    if (x0 >= x1 || y0 >= y1 || mask.size() != size_t(m_items))
        return;
    // The ends are exclusive, so the last cell comes from x1 - 1: [5, 16) touches cells 0 and 1,
    // [5, 17) also cell 2.
    for (int cy = y0 / 8; cy <= (y1 - 1) / 8; ++cy)
        for (int cx = x0 / 8; cx <= (x1 - 1) / 8; ++cx)
            mask[size_t(ItemOfCell(cx, cy))] = 1;
}

// Any step that does not fit returns null, so a map that exists has passed every check below. At
// 720 x 576 the numbers are 12 sequences, 324 items and 144,000 bytes, with 6,480 cells or 20 to
// an item.
std::shared_ptr<const CDvSegmentMap> CDvSegmentMap::Learn(int width, int height, AVPixelFormat format)
{
    if (width <= 0 || height <= 0 || width % 8 || height % 8)
        return nullptr;
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUV411P)
        return nullptr;
    QuietFfmpegLog();
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
    const int sx = desc->log2_chroma_w, sy = desc->log2_chroma_h;
    CodecContextPtr enc = OpenDvCodec(true, width, height, format);
    if (!enc || avcodec_open2(enc.get(), enc->codec, nullptr) < 0)
        return nullptr;
    FramePtr grey = FlatPicture(width, height, format, 128, 128, 128);
    std::vector<uint8_t> greyDv;
    if (!grey || !EncodeOne(enc.get(), grey.get(), &greyDv))
        return nullptr;

    // Each item decoded alone over the sentinel: the pixels it writes are its own.
    CodecContextPtr dec = OpenDvCodec(false, width, height, format);
    if (!dec)
        return nullptr;
    LearnState state;
    dec->opaque = &state;
    dec->get_buffer2 = SentinelBuffer;
    if (avcodec_open2(dec.get(), dec->codec, nullptr) < 0)
        return nullptr;
    // Replaced after opening, since avcodec_open2 can install an execute of its own.
    dec->execute = LearnExecute;
    PacketPtr pkt = MakePacket();
    FramePtr pic = MakeFrame();
    if (!pkt || !pic || av_new_packet(pkt.get(), int(greyDv.size())) < 0)
        return nullptr;
    std::memcpy(pkt->data, greyDv.data(), greyDv.size());
    // Exactly one execute call per frame is required: with several, an item number would not name
    // one piece of work.
    auto decode = [&](int target) {
        state.target = target;
        state.calls = 0;
        av_frame_unref(pic.get());
        return avcodec_send_packet(dec.get(), pkt.get()) >= 0 && avcodec_receive_frame(dec.get(), pic.get()) >= 0 &&
               state.calls == 1 && pic->width == width && pic->height == height && pic->format == format;
    };
    // A run without a target writes no pixels; it is there to learn the item count.
    if (!decode(-1))
        return nullptr;
    const int items = state.count;
    // One channel of 25 Mbit/s DV: 27 segments to a DIF sequence, a sequence to 12,000 bytes of frame.
    if (items <= 0 || items % kDvSegmentsPerSequence || size_t(items / kDvSegmentsPerSequence) * 12000 != greyDv.size())
        return nullptr;

    auto map = std::make_shared<CDvSegmentMap>();
    map->m_width = width;
    map->m_height = height;
    map->m_cellsWide = width / 8;
    map->m_items = items;
    map->m_cells.assign(size_t(width / 8) * size_t(height / 8), -1);
    // Every item must own the same number of cells, so the division has to come out even.
    const int cellsPerItem = int(map->m_cells.size()) / items;
    if (cellsPerItem * items != int(map->m_cells.size()))
        return nullptr;
    for (int t = 0; t < items; ++t) {
        if (!decode(t))
            return nullptr;
        int cells = 0;
        for (int y = 0; y < height; ++y) {
            const uint8_t *row = pic->data[0] + ptrdiff_t(y) * pic->linesize[0];
            for (int x = 0; x < width; ++x) {
                // Zero is the sentinel, so any other value was written by item t. One such pixel
                // claims the whole cell.
                if (!row[x])
                    continue;
                int16_t &owner = map->m_cells[size_t(y / 8) * size_t(map->m_cellsWide) + size_t(x / 8)];
                if (owner == t)
                    continue;
                if (owner != -1)
                    return nullptr; // two items write one cell
                owner = int16_t(t);
                ++cells;
            }
        }
        if (cells != cellsPerItem)
            return nullptr;
        // Its chroma lies under its own cells.
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < AV_CEIL_RSHIFT(height, sy); ++y) {
                // A chroma position is scaled back to luma to find its cell: in 4:1:1 (sx = 2)
                // column 5 lies at luma 20, cell 2. A cell nobody has claimed yet holds -1 and
                // fails the test as well.
                const uint8_t *row = pic->data[p] + ptrdiff_t(y) * pic->linesize[p];
                for (int x = 0; x < AV_CEIL_RSHIFT(width, sx); ++x)
                    if (row[x] && map->ItemOfCell((x << sx) / 8, (y << sy) / 8) != t)
                        return nullptr;
            }
    }
    if (std::find(map->m_cells.begin(), map->m_cells.end(), int16_t(-1)) != map->m_cells.end())
        return nullptr;

    // The encoder's items are the decoder's: a picture changed under a few items changes their segments'
    // bytes, and no other byte of the frame.
    FramePtr marked = FlatPicture(width, height, format, 128, 128, 128);
    if (!marked)
        return nullptr;
    const int last = items - 1;
    // The probes take in the first and last items, one in the second sequence and one near the
    // middle, so a wrong order or offset shows up.
    const std::vector<int> probes = {0, 13, kDvSegmentsPerSequence + 5, last / 2, last};
    std::vector<uint8_t> probed(size_t(items), 0);
    for (int t : probes)
        probed[size_t(t)] = 1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (probed[size_t(map->ItemOfCell(x / 8, y / 8))]) {
                // A varied pattern from 40 to 209, so that the segment's bytes differ from those
                // of flat grey; x = 10, y = 4 gives 40 + 82 = 122.
                marked->data[0][ptrdiff_t(y) * marked->linesize[0] + x] = uint8_t(40 + (x * 7 + y * 3) % 170);
                marked->data[1][ptrdiff_t(y >> sy) * marked->linesize[1] + (x >> sx)] = 90;
                marked->data[2][ptrdiff_t(y >> sy) * marked->linesize[2] + (x >> sx)] = 170;
            }
    std::vector<uint8_t> markedDv;
    if (!EncodeOne(enc.get(), marked.get(), &markedDv) || markedDv.size() != greyDv.size())
        return nullptr;
    std::vector<uint8_t> inProbe(greyDv.size(), 0);
    for (int t : probes) {
        const size_t at = DvSegmentOffset(t);
        // A probed segment that kept its grey bytes means the encoder codes those cells somewhere
        // else.
        if (at + kDvSegmentBytes > greyDv.size() ||
            std::equal(greyDv.begin() + ptrdiff_t(at), greyDv.begin() + ptrdiff_t(at + kDvSegmentBytes),
                       markedDv.begin() + ptrdiff_t(at)))
            return nullptr;
        std::fill_n(inProbe.begin() + ptrdiff_t(at), kDvSegmentBytes, 1);
    }
    // Bytes changed outside the probed segments would mean that segments depend on each other, and
    // then they could not be replaced one by one.
    for (size_t i = 0; i < greyDv.size(); ++i)
        if (!inProbe[i] && greyDv[i] != markedDv[i])
            return nullptr;
    return map;
}

// The lock is held while learning, so a second caller for the same format waits and gets the same
// map instead of repeating the trial.
std::shared_ptr<const CDvSegmentMap> CDvSegmentMap::For(int width, int height, AVPixelFormat format)
{
    static std::mutex lock;
    static std::map<std::tuple<int, int, int>, std::shared_ptr<const CDvSegmentMap>> learnt;
    std::lock_guard<std::mutex> hold(lock);
    const auto key = std::make_tuple(width, height, int(format));
    if (auto it = learnt.find(key); it != learnt.end())
        return it->second;
    auto map = Learn(width, height, format);
    // A null result is stored too, so a format that failed is not tried again.
    learnt.emplace(key, map);
    return map;
}

// ---- plan -----------------------------------------------------------------------------------------

int64_t CDvSegmentPlan::FrameOf(REFERENCE_TIME start) const
{
    // Rounds to the nearest frame, so times a little off still meet under one number: with a
    // duration of 400,000, a start of 1,199,999 gives 3, where truncating would give 2. The
    // duration has to be in the units of start.
    return int64_t(std::llround(double(start) / m_frameDuration));
}

// A second mask for the same frame replaces the first.
void CDvSegmentPlan::Put(int64_t frame, Mask mask)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_masks[frame] = std::move(mask);
}

// Leaves the mask in place for a later Take. Null means either no entry or a null mask put there.
CDvSegmentPlan::Mask CDvSegmentPlan::Find(int64_t frame) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_masks.find(frame);
    return it == m_masks.end() ? nullptr : it->second;
}

// Removes the entry, which keeps the plan from growing; a mask that is not taken stays until
// Clear.
CDvSegmentPlan::Mask CDvSegmentPlan::Take(int64_t frame)
{
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_masks.find(frame);
    if (it == m_masks.end())
        return nullptr;
    Mask m = std::move(it->second);
    m_masks.erase(it);
    return m;
}

void CDvSegmentPlan::Clear()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_masks.clear();
}

// ---- gate -----------------------------------------------------------------------------------------

void CDvSegmentGate::Install(AVCodecContext *ctx, void *owner)
{
    // Call this after avcodec_open2, so that m_original is the execute the codec really ended up
    // with, and once per context: a second call would save Execute itself as the original and
    // recurse. The context's opaque belongs to the gate from here on.
    m_owner = owner;
    m_original = ctx->execute;
    ctx->opaque = this;
    ctx->execute = Execute;
}

int CDvSegmentGate::Execute(AVCodecContext *c, int (*func)(AVCodecContext *, void *), void *arg, int *ret, int count,
                            int size)
{
    auto *g = static_cast<CDvSegmentGate *>(c->opaque);
    const std::vector<uint8_t> *mask = g->m_mask.get();
    // A mask of the wrong length cannot be matched to the items, so everything runs.
    if (!mask || mask->size() != size_t(count) || size <= 0) {
        g->m_lastRun = count;
        return g->m_original(c, func, arg, ret, count, size);
    }
    // The items kept, side by side, for the library's own execute (and its threads) to run.
    g->m_items.resize(size_t(count) * size_t(size));
    int kept = 0;
    for (int i = 0; i < count; ++i)
        if ((*mask)[size_t(i)]) {
            // The original execute steps through its array by size and cannot skip, so the kept
            // records are packed together. They are copies: whatever func writes into a record
            // does not reach arg.
            std::memcpy(g->m_items.data() + size_t(kept) * size_t(size),
                        static_cast<uint8_t *>(arg) + ptrdiff_t(i) * size, size_t(size));
            ++kept;
        }
    g->m_lastRun = kept;
    if (ret)
        std::fill_n(ret, count, 0);
    if (!kept)
        return 0;
    if (!ret)
        return g->m_original(c, func, g->m_items.data(), nullptr, kept, size);
    g->m_ret.assign(size_t(kept), 0);
    const int r = g->m_original(c, func, g->m_items.data(), g->m_ret.data(), kept, size);
    // Results go back to the items' own places. With mask {0,1,0,0,1}, items 1 and 4 ran as 0 and
    // 1, so ret[1] and ret[4] take m_ret[0] and m_ret[1] and the others stay 0.
    for (int i = 0, j = 0; i < count; ++i)
        if ((*mask)[size_t(i)])
            ret[i] = g->m_ret[size_t(j++)];
    return r;
}

// ---- decoding into a picture ----------------------------------------------------------------------

bool CDvSegmentDecoder::Open()
{
    QuietFfmpegLog();
    m_ctx = OpenDvCodec(false, 0, 0, AV_PIX_FMT_NONE);
    m_out = MakeFrame();
    if (!m_ctx || !m_out)
        return false;
    m_ctx->get_buffer2 = IntoPicture;
    if (avcodec_open2(m_ctx.get(), m_ctx->codec, nullptr) < 0) {
        m_ctx.reset();
        return false;
    }
    // IntoPicture finds this object through the gate, so the gate must be installed before the
    // first packet is sent.
    m_gate.Install(m_ctx.get(), this);
    return true;
}

// Refusing a target of another format or size makes the decode fail, rather than write with the
// wrong layout.
int CDvSegmentDecoder::IntoPicture(AVCodecContext *c, AVFrame *f, int)
{
    // The decoder's picture is the target's buffers, referenced.
    const AVFrame *t = static_cast<CDvSegmentDecoder *>(CDvSegmentGate::OwnerOf(c))->m_target;
    if (!t || !t->buf[0] || t->format != f->format || t->width != f->width || t->height != f->height)
        return AVERROR(EINVAL);
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        f->data[i] = t->data[i];
        f->linesize[i] = t->linesize[i];
        // The frame gets references of its own, so releasing it leaves the caller's buffers alive.
        // If one cannot be made, those already taken are given back.
        if (t->buf[i] && !(f->buf[i] = av_buffer_ref(t->buf[i]))) {
            for (int j = 0; j < i; ++j)
                av_buffer_unref(&f->buf[j]);
            return AVERROR(ENOMEM);
        }
    }
    return 0;
}

bool CDvSegmentDecoder::Decode(const AVPacket *dv, AVFrame *picture, CDvSegmentPlan::Mask mask)
{
    if (!m_ctx || !dv || !picture)
        return false;
    // The target is only borrowed for this call and is cleared at the end, so a later callback
    // cannot reach a picture that is gone.
    m_target = picture;
    m_gate.SetMask(std::move(mask));
    av_frame_unref(m_out.get());
    // Comparing the plane pointers confirms that the output really is the caller's picture.
    const bool done = avcodec_send_packet(m_ctx.get(), dv) >= 0 &&
                      avcodec_receive_frame(m_ctx.get(), m_out.get()) >= 0 && m_out->data[0] == picture->data[0];
    // Drops the extra references, so m_out does not keep the caller's buffers shared after the
    // call.
    av_frame_unref(m_out.get());
    m_gate.SetMask(nullptr);
    m_target = nullptr;
    return done;
}

} // namespace vokt::codecs
