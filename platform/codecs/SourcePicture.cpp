#include "platform/codecs/SourcePicture.h"

#include <algorithm>
#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace vokt::codecs
{

namespace
{

bool SameLayout(const PictureLayout &a, const PictureLayout &b)
{
    const int sa = a.stride > 0 ? a.stride : NaturalStride(a.format, a.width);
    const int sb = b.stride > 0 ? b.stride : NaturalStride(b.format, b.width);
    return a.format == b.format && a.width == b.width && a.height == b.height && sa == sb &&
           a.bottomUp == b.bottomUp && a.swapUV == b.swapUV;
}

// 8-bit planar or semi-planar YUV, whose rows can be copied plane by plane.
bool CopyableYuv(AVPixelFormat fmt)
{
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(fmt);
    if (!d || (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                           AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BE)))
        return false;
    return (d->flags & AV_PIX_FMT_FLAG_PLANAR) && d->comp[0].depth == 8 && d->nb_components >= 3;
}

// Copies the source's luma rows [top, bottom) and their chroma rows into dst (same format and size).
void CopyRows(const AVFrame *src, AVFrame *dst, int top, int bottom)
{
    const auto fmt = AVPixelFormat(dst->format);
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(fmt);
    const int planes = av_pix_fmt_count_planes(fmt);
    for (int p = 0; p < planes; ++p) {
        const bool chroma = p == 1 || p == 2;
        const int shift = chroma ? d->log2_chroma_h : 0;
        const int from = top >> shift, to = -((-bottom) >> shift);
        const int bytes = av_image_get_linesize(fmt, dst->width, p);
        if (bytes <= 0)
            continue;
        for (int y = from; y < to; ++y)
            std::memcpy(dst->data[p] + ptrdiff_t(y) * dst->linesize[p], src->data[p] + ptrdiff_t(y) * src->linesize[p],
                        size_t(bytes));
    }
}

// Row y (top-down) of a picture laid out as `layout` in memory at `bytes`.
const uint8_t *RowAt(const uint8_t *bytes, const PictureLayout &layout, int y)
{
    const int stride = layout.stride > 0 ? layout.stride : NaturalStride(layout.format, layout.width);
    return bytes + size_t(layout.bottomUp ? layout.height - 1 - y : y) * size_t(stride);
}

inline uint64_t Rotl(uint64_t v, int r)
{
    return (v << r) | (v >> (64 - r));
}

inline uint64_t Load64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

constexpr uint64_t kMix1 = 0x9E3779B185EBCA87ull, kMix2 = 0xC2B2AE3D27D4EB4Full;

inline uint64_t Mix(uint64_t h, uint64_t v)
{
    return Rotl((h ^ v) * kMix1, 29) * kMix2;
}

// A reference to the frame's picture without the decoder's properties (picture type, key frame, ...),
// which an encoder would take as orders. Null for frames with extended buffers (not pictures).
AVFrame *BarePictureRef(const AVFrame *from)
{
    if (from->nb_extended_buf != 0)
        return nullptr;
    AVFrame *f = av_frame_alloc();
    if (!f)
        return nullptr;
    f->format = from->format;
    f->width = from->width;
    f->height = from->height;
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        if (from->buf[i] && !(f->buf[i] = av_buffer_ref(from->buf[i]))) {
            av_frame_free(&f);
            return nullptr;
        }
        f->data[i] = from->data[i];
        f->linesize[i] = from->linesize[i];
    }
    f->extended_data = f->data;
    return f;
}

} // namespace

uint64_t RowChecksum(const uint8_t *p, size_t n)
{
    // Two running sums per lane of eight 64-bit words, the second summing the first with its high half
    // folded down (so that changes in the high bits alone cannot cancel by position): adds, shifts and
    // exclusive ors that vectorise, so the row is read at memory speed. One changed word always shows;
    // more go unnoticed only when their differences cancel in both sums of a lane.
    constexpr int kLanes = 8;
    uint64_t s1[kLanes] = {}, s2[kLanes] = {};
    size_t i = 0;
    for (; i + 8 * kLanes <= n; i += 8 * kLanes)
        for (int l = 0; l < kLanes; ++l) {
            s1[l] += Load64(p + i + 8 * size_t(l));
            s2[l] += s1[l] ^ (s1[l] >> 31);
        }
    uint64_t h = uint64_t(n);
    for (int l = 0; l < kLanes; ++l)
        h = Mix(Mix(h, s1[l]), s2[l]);
    for (; i + 8 <= n; i += 8)
        h = Mix(h, Load64(p + i));
    if (i < n) {
        uint64_t last = 0;
        std::memcpy(&last, p + i, n - i);
        h = Mix(h, last);
    }
    h ^= h >> 32;
    return h;
}

std::shared_ptr<std::vector<uint8_t>> CRowCopyPool::Get(size_t size)
{
    std::unique_ptr<std::vector<uint8_t>> buffer;
    {
        std::lock_guard lk(m_state->lock);
        if (!m_state->free.empty()) {
            buffer = std::move(m_state->free.back());
            m_state->free.pop_back();
        }
    }
    if (!buffer)
        buffer = std::make_unique<std::vector<uint8_t>>();
    buffer->resize(size);
    std::weak_ptr<State> home = m_state;
    return std::shared_ptr<std::vector<uint8_t>>(buffer.release(), [home](std::vector<uint8_t> *b) {
        if (auto state = home.lock()) {
            std::lock_guard lk(state->lock);
            // A few pictures are in flight at a time; more spare buffers only hold memory.
            if (state->free.size() < 8) {
                state->free.emplace_back(b);
                return;
            }
        }
        delete b;
    });
}

void CopyPictureDescription(const AVFrame *from, AVFrame *to)
{
    to->color_range = from->color_range;
    to->colorspace = from->colorspace;
    to->color_primaries = from->color_primaries;
    to->color_trc = from->color_trc;
    to->chroma_location = from->chroma_location;
    to->interlaced_frame = from->interlaced_frame;
    to->top_field_first = from->top_field_first;
}

bool WorthAttaching(const AVFrame *frame, const PictureLayout &layout)
{
    return frame && layout.format == AV_PIX_FMT_BGR24 && frame->width == layout.width &&
           frame->height == layout.height && CopyableYuv(AVPixelFormat(frame->format));
}

bool RowsMadeApart(const AVFrame *frame, const PictureLayout &layout)
{
    // swscale's quick 4:2:0 path converts two rows at a time from one chroma row; a band of such pairs
    // gives the bytes of the whole conversion (read upside down too, for bottom-up pictures). It writes
    // whole blocks of pixels: a row of another width runs over into the next row in memory, which may be
    // one made and drawn on already.
    return WorthAttaching(frame, layout) &&
           (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) && layout.height % 2 == 0 &&
           layout.width % 16 == 0;
}

bool RowsMadeWhole(const AVFrame *frame, const PictureLayout &layout)
{
    return WorthAttaching(frame, layout) && frame->format == AV_PIX_FMT_YUV411P && layout.height % 2 == 0;
}

bool RowsCopiedApart(const AVFrame *frame, const PictureLayout &layout)
{
    return frame && (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) &&
           (layout.format == frame->format || layout.format == AV_PIX_FMT_NV12) && frame->width == layout.width &&
           frame->height == layout.height && layout.height % 2 == 0;
}

HRESULT CRowMaker::Make(const AVFrame *frame, uint8_t *rgb, const PictureLayout &layout, int top, int bottom)
{
    const int rows = bottom - top;
    if (!frame || !rgb || top < 0 || rows <= 0 || top % 2 || rows % 2 || bottom > layout.height ||
        bottom > frame->height)
        return E_INVALIDARG;
    uint8_t *d[4];
    int l[4];
    if (!MapPicture(rgb, layout, d, l))
        return E_INVALIDARG;
    OffsetPlanes(layout.format, d, l, 0, top);
    const uint8_t *s[4] = {frame->data[0] + ptrdiff_t(frame->linesize[0]) * top,
                           frame->data[1] + ptrdiff_t(frame->linesize[1]) * (top / 2),
                           frame->data[2] + ptrdiff_t(frame->linesize[2]) * (top / 2), nullptr};
    const int sl[4] = {frame->linesize[0], frame->linesize[1], frame->linesize[2], 0};
    std::lock_guard lk(m_lock);
    // A band's height rarely changes within a job; a few contexts are kept.
    auto it = m_bands.find(rows);
    if (it == m_bands.end()) {
        if (m_bands.size() >= 8)
            m_bands.clear();
        it = m_bands.emplace(rows, std::make_unique<CVideoConverter>()).first;
    }
    return it->second->Scale(s, sl, AVPixelFormat(frame->format), frame->width, rows, d, l, layout.format,
                             layout.width, rows);
}

namespace
{

// Room for one sum and one made flag per row.
size_t StateBytes(int rows)
{
    return size_t(rows) * (sizeof(uint64_t) + 1);
}

} // namespace

std::shared_ptr<const CSourcePicture> CSourcePicture::Make(const AVFrame *frame, const uint8_t *rgb,
                                                           const PictureLayout &layout, CRowCopyPool &pool)
{
    if (!frame || !rgb || PictureSize(layout) == 0)
        return nullptr;
    auto p = Start(frame, layout, pool, const_cast<uint8_t *>(rgb));
    if (!p)
        return nullptr;
    uint64_t *sums = p->m_sums;
    const size_t rowBytes = size_t(av_image_get_linesize(layout.format, layout.width, 0));
    for (int y = 0; y < layout.height; ++y)
        sums[y] = RowChecksum(RowAt(rgb, layout, y), rowBytes);
    std::memset(p->m_made, 1, size_t(layout.height));
    return p;
}

std::shared_ptr<CSourcePicture> CSourcePicture::Start(const AVFrame *frame, const PictureLayout &layout,
                                                      CRowCopyPool &pool, uint8_t *rgb, bool take)
{
    AVFrame *ref = take ? av_frame_alloc() : av_frame_clone(frame);
    if (!ref)
        return nullptr;
    if (take)
        av_frame_move_ref(ref, const_cast<AVFrame *>(frame));
    auto p = std::make_shared<CSourcePicture>();
    p->m_frame = std::shared_ptr<AVFrame>(ref, [](AVFrame *f) { av_frame_free(&f); });
    p->m_store = pool.Get(StateBytes(layout.height));
    // The buffer comes from operator new, aligned for any scalar: the sums, then a flag per row.
    p->m_sums = reinterpret_cast<uint64_t *>(p->m_store->data());
    p->m_made = reinterpret_cast<uint8_t *>(p->m_sums + layout.height);
    p->m_layout = layout;
    p->m_rgb = rgb;
    return p;
}

std::shared_ptr<const CSourcePicture> CSourcePicture::MakeUnconverted(AVFrame *frame, uint8_t *rgb,
                                                                      const PictureLayout &layout, CRowCopyPool &pool,
                                                                      std::shared_ptr<CRowMaker> maker, bool take)
{
    if (!frame || !rgb || !maker || PictureSize(layout) == 0)
        return nullptr;
    const bool whole = !RowsMadeApart(frame, layout) && !RowsCopiedApart(frame, layout);
    if (whole && !RowsMadeWhole(frame, layout))
        return nullptr;
    auto p = Start(frame, layout, pool, rgb, take);
    if (!p)
        return nullptr;
    std::memset(p->m_made, 0, size_t(layout.height));
    p->m_unmade = layout.height;
    p->m_maker = std::move(maker);
    p->m_makeWhole = whole;
    return p;
}

bool CSourcePicture::RowMade(int y) const
{
    std::lock_guard lk(m_lock);
    return y >= 0 && y < m_layout.height && m_made[y];
}

uint64_t CSourcePicture::MadeRowSum(int y) const
{
    std::lock_guard lk(m_lock);
    return m_sums[size_t(y)];
}

bool CSourcePicture::Pending() const
{
    std::lock_guard lk(m_lock);
    return m_unmade > 0;
}

bool CSourcePicture::NoneMade() const
{
    std::lock_guard lk(m_lock);
    return m_unmade == m_layout.height;
}

HRESULT CSourcePicture::MakeLocked(uint8_t *rgb, int top, int bottom, bool mark) const
{
    // Whole groups of four rows, so that an encoder converting a drawn group finds every row of it made.
    top = std::max(0, top & ~3);
    bottom = std::min(m_layout.height, (std::min(bottom, m_layout.height) + 3) & ~3);
    if (m_makeWhole && bottom > top) {
        top = 0;
        bottom = m_layout.height;
    }
    if (m_unmade == 0 || bottom <= top)
        return S_OK;
    if (!m_maker)
        return E_UNEXPECTED;
    const size_t rowBytes = size_t(av_image_get_linesize(m_layout.format, m_layout.width, 0));
    int y = top;
    while (y < bottom) {
        if (m_made[y]) {
            ++y;
            continue;
        }
        int end = y;
        while (end < bottom && !m_made[end])
            ++end;
        // Made rows come in even pairs, so a run of unmade ones starts and ends on a pair.
        const int from = y & ~1, to = std::min(m_layout.height, (end + 1) & ~1);
        HRESULT hr = m_maker->Make(m_frame.get(), rgb, m_layout, from, to);
        if (FAILED(hr))
            return hr;
        if (mark)
            for (int r = from; r < to; ++r) {
                m_sums[r] = RowChecksum(RowAt(rgb, m_layout, r), rowBytes);
                m_made[r] = 1;
                --m_unmade;
            }
        y = to;
    }
    return S_OK;
}

HRESULT CSourcePicture::MakeRows(int top, int bottom) const
{
    std::lock_guard lk(m_lock);
    return MakeLocked(m_rgb, top, bottom, true);
}

bool CSourcePicture::FillRows(uint8_t *picture, const PictureLayout &layout, int top, int bottom) const
{
    if (!SameLayout(layout, m_layout))
        return false;
    std::lock_guard lk(m_lock);
    return SUCCEEDED(MakeLocked(picture, top, bottom, false));
}

std::shared_ptr<CSourcePicture> CSourcePicture::Sibling(uint8_t *rgb, int rows) const
{
    auto p = std::make_shared<CSourcePicture>();
    p->m_layout = m_layout;
    p->m_layout.height = rows;
    p->m_rgb = rgb;
    p->m_maker = m_maker;
    p->m_makeWhole = m_makeWhole;
    p->m_store = std::make_shared<std::vector<uint8_t>>(StateBytes(rows));
    p->m_sums = reinterpret_cast<uint64_t *>(p->m_store->data());
    p->m_made = reinterpret_cast<uint8_t *>(p->m_sums + rows);
    return p;
}

std::shared_ptr<const CSourcePicture> CSourcePicture::CopiedTo(uint8_t *dst, int rows) const
{
    if (rows <= 0 || rows > m_layout.height || rows > m_frame->height)
        return nullptr;
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(m_frame->format));
    if (!d || rows % (1 << d->log2_chroma_h) != 0)
        return nullptr;
    AVFrame *ref = av_frame_clone(m_frame.get());
    if (!ref)
        return nullptr;
    ref->height = rows;
    auto p = Sibling(dst, rows);
    p->m_frame = std::shared_ptr<AVFrame>(ref, [](AVFrame *f) { av_frame_free(&f); });
    std::lock_guard lk(m_lock);
    // Top-down: the top rows' state comes first.
    std::memcpy(p->m_sums, m_sums, size_t(rows) * sizeof(uint64_t));
    std::memcpy(p->m_made, m_made, size_t(rows));
    p->m_unmade = int(std::count(p->m_made, p->m_made + rows, uint8_t(0)));
    return p;
}

std::shared_ptr<const CSourcePicture> CSourcePicture::OverFrame(const AVFrame *frame, int top, int bottom) const
{
    if (!frame || frame->format != m_frame->format || frame->width != m_frame->width ||
        frame->height != m_frame->height)
        return nullptr;
    const int rows = m_layout.height;
    auto p = Sibling(m_rgb, rows);
    {
        std::lock_guard lk(m_lock);
        for (int y = std::max(0, top); y < std::min(rows, bottom); ++y)
            if (m_made[y])
                return nullptr;
        std::memcpy(p->m_sums, m_sums, size_t(rows) * sizeof(uint64_t));
        std::memcpy(p->m_made, m_made, size_t(rows));
        p->m_unmade = m_unmade;
    }
    AVFrame *ref = av_frame_clone(frame);
    if (!ref)
        return nullptr;
    p->m_frame = std::shared_ptr<AVFrame>(ref, [](AVFrame *f) { av_frame_free(&f); });
    return p;
}

bool CSourcePicture::AnyRowMade(int top, int bottom) const
{
    std::lock_guard lk(m_lock);
    for (int y = std::max(0, top); y < std::min(m_layout.height, bottom); ++y)
        if (m_made[y])
            return true;
    return false;
}

AVFrame *CSourcePicture::SoleFrame(int top, int bottom) const
{
    if (AnyRowMade(top, bottom))
        return nullptr;
    // Every copy of this picture (carried, cut or drawn over) holds a reference of its own.
    return av_frame_is_writable(m_frame.get()) ? m_frame.get() : nullptr;
}

bool CDrawnPictures::Draw(IMediaSample *sample, std::initializer_list<AVPixelFormat> formats, int width, int height,
                          int top, int bottom, bool ownFrame, const std::function<bool(AVFrame *)> &draw)
{
    auto src = std::dynamic_pointer_cast<const CSourcePicture>(GetSampleAttachment(sample));
    if (!src)
        return false;
    const AVFrame *from = src->Frame();
    if (std::find(formats.begin(), formats.end(), AVPixelFormat(from->format)) == formats.end() ||
        from->width != width || from->height != height || src->AnyRowMade(top, bottom))
        return false;
    if (ownFrame)
        if (AVFrame *own = src->SoleFrame(top, bottom)) {
            if (!draw(own))
                return false;
            ++m_inPlace;
            return true;
        }
    std::shared_ptr<AVFrame> copy;
    for (const auto &f : m_copies)
        if (f->format == from->format && f->width == from->width && f->height == from->height &&
            av_frame_is_writable(f.get())) {
            copy = f;
            break;
        }
    if (!copy) {
        copy = std::shared_ptr<AVFrame>(av_frame_alloc(), [](AVFrame *f) { av_frame_free(&f); });
        if (!copy)
            return false;
        copy->format = from->format;
        copy->width = from->width;
        copy->height = from->height;
        if (av_frame_get_buffer(copy.get(), 0) < 0)
            return false;
        // A few are in flight: the samples on their way, the encoder's queues and the one it works on.
        if (m_copies.size() < 16)
            m_copies.push_back(copy);
    }
    if (av_frame_copy(copy.get(), from) < 0)
        return false;
    CopyPictureDescription(from, copy.get());
    copy->sample_aspect_ratio = from->sample_aspect_ratio;
    if (!draw(copy.get()))
        return false;
    auto drawn = src->OverFrame(copy.get(), top, bottom);
    if (!drawn)
        return false;
    SetSampleAttachment(sample, drawn);
    ++m_onCopies;
    return true;
}

SampleAttachmentPtr CSourcePicture::KeepTopRows(int rows) const
{
    // Bottom-up rows move when the picture is cut: with rows still to make, they are made first, where
    // they are.
    if (Pending() && FAILED(MakeRows(0, m_layout.height)))
        return nullptr;
    return CopiedTo(m_rgb, rows);
}

SampleAttachmentPtr CSourcePicture::CarriedTo(const uint8_t *from, uint8_t *to) const
{
    if (!Pending())
        return shared_from_this();
    auto copy = CopiedTo(to, m_layout.height);
    // A copy of bytes other than the ones the rows are made in (unexpected): which of its rows hold a
    // picture is not known, so every row still to make is made there now.
    if (copy && from != m_rgb && FAILED(copy->MakeRows(0, m_layout.height)))
        return nullptr;
    return copy;
}

namespace
{

// The filter on the other end of an output pin; null when not connected.
ComPtr<IBaseFilter> PeerFilter(IPin *output)
{
    ComPtr<IPin> peer;
    if (!output || FAILED(output->ConnectedTo(&peer)) || !peer)
        return nullptr;
    PIN_INFO info;
    if (FAILED(peer->QueryPinInfo(&info)))
        return nullptr;
    return info.pFilter;
}

} // namespace

bool DownstreamTakesPendingRows(IPin *output)
{
    const ComPtr<IBaseFilter> peer = PeerFilter(output);
    auto *taker = dynamic_cast<IPendingRowsInput *>(peer.Get());
    return taker && taker->TakesPendingRows();
}

bool PeerTakesDecodedPictures(IPin *output)
{
    const ComPtr<IBaseFilter> peer = PeerFilter(output);
    return dynamic_cast<IDecodedPictureInput *>(peer.Get()) != nullptr;
}

HRESULT MakeSampleRows(IMediaSample *sample, int top, int bottom)
{
    auto src = std::dynamic_pointer_cast<const CSourcePicture>(GetSampleAttachment(sample));
    if (!src || !src->Pending())
        return S_OK;
    BYTE *p = nullptr;
    if (FAILED(sample->GetPointer(&p)) || !p)
        return E_POINTER;
    if (src->MadeIn(p))
        return src->MakeRows(top, bottom);
    // Bytes copied without their source's account of them (unexpected): every row still to make is made
    // in them, and the sample gets a source that says so.
    auto here = std::dynamic_pointer_cast<const CSourcePicture>(src->CarriedTo(nullptr, p));
    if (!here)
        return E_FAIL;
    SetSampleAttachment(sample, here);
    return S_OK;
}

HRESULT MakeAllSampleRows(IMediaSample *sample)
{
    return MakeSampleRows(sample, 0, INT_MAX);
}

bool CSampleConverter::ConvertChangedRows(const CSourcePicture &src, const uint8_t *sample,
                                          const PictureLayout &layout, AVFrame *dst)
{
    const AVFrame *from = src.Frame();
    if (!SameLayout(src.Layout(), layout) || from->width != dst->width || from->height != dst->height ||
        dst->width != layout.width || dst->height != layout.height || !CopyableYuv(AVPixelFormat(dst->format)) ||
        !CopyableYuv(AVPixelFormat(from->format)))
        return false;
    // Another YUV format (4:2:0 into the full-range 4:2:2 of Motion JPEG): the source converts into it
    // far more cheaply than the RGB does, so the whole source is converted and the drawn rows then
    // converted over it from RGB.
    const bool sameFormat = from->format == dst->format;
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(dst->format));
    const AVPixFmtDescriptor *fd = av_pix_fmt_desc_get(AVPixelFormat(from->format));
    // Rows go in groups that share chroma rows, in both fields of an interlaced picture: four rows for
    // 4:2:0, one row without vertical subsampling.
    const int shift = std::max(d->log2_chroma_h, fd->log2_chroma_h);
    const int group = shift ? 2 << shift : 1;
    const int height = layout.height;
    if (height % group != 0)
        return false;
    if (!sameFormat && FAILED(m_sourceToTarget.Scale(from->data, from->linesize, AVPixelFormat(from->format),
                                                     from->width, from->height, dst->data, dst->linesize,
                                                     AVPixelFormat(dst->format), dst->width, dst->height)))
        return false;
    uint8_t *data[4];
    int lines[4];
    if (!MapPicture(const_cast<uint8_t *>(sample), layout, data, lines))
        return false;
    const size_t rowBytes = size_t(av_image_get_linesize(layout.format, layout.width, 0));
    // A row never made was never drawn on: it is the source's.
    auto changed = [&](int y) {
        return src.RowMade(y) && RowChecksum(RowAt(sample, layout, y), rowBytes) != src.MadeRowSum(y);
    };
    m_rowsConverted = 0;
    int runTop = -1; // first row of the run of changed groups being gathered
    auto convertRun = [&](int top, int bottom) {
        const int rows = bottom - top;
        // Rows of a drawn group that were never made are made here first.
        if (!src.FillRows(const_cast<uint8_t *>(sample), layout, top, bottom))
            return false;
        auto &band = m_bands[rows];
        if (!band)
            band = std::make_unique<CVideoConverter>();
        const uint8_t *s[4] = {data[0] + ptrdiff_t(lines[0]) * top, nullptr, nullptr, nullptr};
        const int sl[4] = {lines[0], 0, 0, 0};
        uint8_t *o[4] = {dst->data[0], dst->data[1], dst->data[2], dst->data[3]};
        OffsetPlanes(AVPixelFormat(dst->format), o, dst->linesize, 0, top);
        m_rowsConverted += rows;
        return SUCCEEDED(band->Scale(s, sl, layout.format, layout.width, rows, o, dst->linesize,
                                     AVPixelFormat(dst->format), dst->width, rows));
    };
    int copyTop = 0; // first row of the run of unchanged groups being gathered
    for (int y = 0; y < height; y += group) {
        bool drawn = false;
        for (int r = y; r < y + group && !drawn; ++r)
            drawn = changed(r);
        if (drawn && runTop < 0) {
            if (y > copyTop && sameFormat)
                CopyRows(from, dst, copyTop, y);
            runTop = y;
        } else if (!drawn && runTop >= 0) {
            if (!convertRun(runTop, y))
                return false;
            runTop = -1;
            copyTop = y;
        }
    }
    if (runTop >= 0)
        return convertRun(runTop, height);
    if (height > copyTop && sameFormat)
        CopyRows(from, dst, copyTop, height);
    return true;
}

std::shared_ptr<AVFrame> CSampleConverter::SourceAsIs(IMediaSample *sample, const PictureLayout &layout,
                                                      AVPixelFormat format, int width, int height)
{
    return sample ? SourceAsIs(GetSampleAttachment(sample), layout, format, width, height) : nullptr;
}

std::shared_ptr<AVFrame> CSampleConverter::SourceAsIs(const SampleAttachmentPtr &attachment,
                                                      const PictureLayout &layout, AVPixelFormat format, int width,
                                                      int height)
{
    auto src = std::dynamic_pointer_cast<const CSourcePicture>(attachment);
    if (!src)
        return nullptr;
    const AVFrame *from = src->Frame();
    if (from->format != format || from->width != width || from->height != height || layout.width != width ||
        layout.height != height || !SameLayout(src->Layout(), layout) || !src->NoneMade())
        return nullptr;
    std::shared_ptr<AVFrame> frame(BarePictureRef(from), [](AVFrame *f) { av_frame_free(&f); });
    if (!frame)
        return nullptr;
    m_rowsConverted = 0;
    m_usedSource = true;
    return frame;
}

HRESULT CSampleConverter::Convert(IMediaSample *sample, const PictureLayout &layout, AVFrame *dst)
{
    BYTE *p = nullptr;
    if (!sample || FAILED(sample->GetPointer(&p)) || !p)
        return E_POINTER;
    return Convert(p, size_t(std::max(0L, sample->GetActualDataLength())), GetSampleAttachment(sample), layout, dst);
}

HRESULT CSampleConverter::Convert(const uint8_t *picture, size_t length, const SampleAttachmentPtr &attachment,
                                  const PictureLayout &layout, AVFrame *dst)
{
    if (!picture)
        return E_POINTER;
    m_usedSource = false;
    if (auto src = std::dynamic_pointer_cast<const CSourcePicture>(attachment)) {
        if (length >= PictureSize(layout) && ConvertChangedRows(*src, picture, layout, dst)) {
            m_usedSource = true;
            return S_OK;
        }
    }
    m_rowsConverted = layout.height;
    // The whole picture is read: rows never made are made in it first.
    if (auto src = std::dynamic_pointer_cast<const CSourcePicture>(attachment); src && src->Pending()) {
        if (length < PictureSize(layout) || !src->FillRows(const_cast<uint8_t *>(picture), layout, 0, layout.height))
            return E_UNEXPECTED;
    }
    uint8_t *data[4];
    int lines[4];
    if (!MapPicture(const_cast<uint8_t *>(picture), layout, data, lines))
        return E_UNEXPECTED;
    return m_whole.Convert(data, lines, layout.format, layout.width, layout.height, dst);
}

} // namespace vokt::codecs
