#include "platform/render/VideoWidget.h"

#include <QGuiApplication>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

extern "C" {
#include <libavutil/common.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "platform/codecs/FfmpegUtil.h"

namespace vokt::render
{

namespace
{

// 4:2:2 rows to BGRA: BT.601 limited range, as swscale's default, each chroma sample shared by its two
// pixels as swscale's packed output shares it. Coefficients in 1/8192; the offsets put the result nearest
// swscale's own one-step conversion (which rounds down), within 3 levels at the families' sizes.
constexpr int kCy = 9539, kCrv = 13075, kCgu = -3209, kCgv = -6660, kCbu = 16525;
constexpr int kOffR = -1024, kOffG = -4096, kOffB = -1024;

inline uint32_t Clamp8(int v)
{
    return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

inline uint32_t BgraPixel(int yd, int cu, int cv)
{
    const int l = yd * kCy;
    return Clamp8((l + kCbu * cu + kOffB) >> 13) | Clamp8((l + kCgu * cu + kCgv * cv + kOffG) >> 13) << 8 |
           Clamp8((l + kCrv * cv + kOffR) >> 13) << 16 | 0xff000000u;
}

void RowToBgraScalar(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint32_t *out, int from, int pairs)
{
    for (int i = from; i < pairs; ++i) {
        const int cu = u[i] - 128, cv = v[i] - 128;
        out[2 * i] = BgraPixel(y[2 * i] - 16, cu, cv);
        out[2 * i + 1] = BgraPixel(y[2 * i + 1] - 16, cu, cv);
    }
}

void FullRowToBgraScalar(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint32_t *out, int from, int width)
{
    for (int i = from; i < width; ++i)
        out[i] = BgraPixel(y[i] - 16, u[i] - 128, v[i] - 128);
}

#if defined(__x86_64__)
#define VOKT_SHOWN_AVX2 __attribute__((target("avx2")))

// Two 16-bit constants as one 32-bit lane for _mm256_madd_epi16: lo * lane.lo + hi * lane.hi.
inline int PairOf(int lo, int hi)
{
    return int(uint32_t(uint16_t(lo)) | (uint32_t(uint16_t(hi)) << 16));
}

VOKT_SHOWN_AVX2 inline __m256i Narrow(__m256i a, __m256i b)
{
    return _mm256_packs_epi32(_mm256_srai_epi32(a, 13), _mm256_srai_epi32(b, 13));
}

// Blocks of 16 pixels with the same arithmetic as BgraPixel; returns the first pair left undone. The
// unpacks give pixels [0-3 | 8-11] and [4-7 | 12-15] in 32-bit lanes; the in-lane packs restore the order.
// `full`: a chroma sample per pixel instead of per pair.
template <bool full>
VOKT_SHOWN_AVX2 int RowToBgraAvx2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint32_t *out, int pairs)
{
    const __m256i c128Wide = _mm256_set1_epi16(128);
    const __m256i yv = _mm256_set1_epi32(PairOf(kCy, kCrv)), yub = _mm256_set1_epi32(PairOf(kCy, kCbu));
    const __m256i yug = _mm256_set1_epi32(PairOf(kCy, kCgu)), vg = _mm256_set1_epi32(PairOf(kCgv, 0));
    const __m256i offR = _mm256_set1_epi32(kOffR), offG = _mm256_set1_epi32(kOffG), offB = _mm256_set1_epi32(kOffB);
    const __m256i c16 = _mm256_set1_epi16(16), opaque = _mm256_set1_epi16(255), zero = _mm256_setzero_si256();
    const __m128i c128 = _mm_set1_epi16(128);
    int i = 0;
    for (; i + 8 <= pairs; i += 8) {
        const __m256i yd =
            _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(y + 2 * i))), c16);
        __m256i ud, vd;
        if (full) {
            ud = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(u + 2 * i))),
                                  c128Wide);
            vd = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v + 2 * i))),
                                  c128Wide);
        } else {
            const __m128i u8 =
                _mm_sub_epi16(_mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(u + i))), c128);
            const __m128i v8 =
                _mm_sub_epi16(_mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(v + i))), c128);
            ud = _mm256_set_m128i(_mm_unpackhi_epi16(u8, u8), _mm_unpacklo_epi16(u8, u8));
            vd = _mm256_set_m128i(_mm_unpackhi_epi16(v8, v8), _mm_unpacklo_epi16(v8, v8));
        }
        const __m256i yvLo = _mm256_unpacklo_epi16(yd, vd), yvHi = _mm256_unpackhi_epi16(yd, vd);
        const __m256i yuLo = _mm256_unpacklo_epi16(yd, ud), yuHi = _mm256_unpackhi_epi16(yd, ud);
        const __m256i vLo = _mm256_unpacklo_epi16(vd, zero), vHi = _mm256_unpackhi_epi16(vd, zero);
        const __m256i R = Narrow(_mm256_add_epi32(_mm256_madd_epi16(yvLo, yv), offR),
                                 _mm256_add_epi32(_mm256_madd_epi16(yvHi, yv), offR));
        const __m256i B = Narrow(_mm256_add_epi32(_mm256_madd_epi16(yuLo, yub), offB),
                                 _mm256_add_epi32(_mm256_madd_epi16(yuHi, yub), offB));
        const __m256i G =
            Narrow(_mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(yuLo, yug), _mm256_madd_epi16(vLo, vg)), offG),
                   _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(yuHi, yug), _mm256_madd_epi16(vHi, vg)), offG));
        const __m256i br = _mm256_packus_epi16(B, R), ga = _mm256_packus_epi16(G, opaque);
        const __m256i bg = _mm256_unpacklo_epi8(br, ga), ra = _mm256_unpackhi_epi8(br, ga);
        const __m256i q0 = _mm256_unpacklo_epi16(bg, ra), q1 = _mm256_unpackhi_epi16(bg, ra);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * i), _mm256_permute2x128_si256(q0, q1, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * i + 8), _mm256_permute2x128_si256(q0, q1, 0x31));
    }
    return i;
}
#endif

void RowToBgra(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint32_t *out, int pairs)
{
    int done = 0;
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        done = RowToBgraAvx2<false>(y, u, v, out, pairs);
#endif
    RowToBgraScalar(y, u, v, out, done, pairs);
}

// A row with a chroma sample per pixel.
void FullRowToBgra(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint32_t *out, int width)
{
    int done = 0;
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        done = 2 * RowToBgraAvx2<true>(y, u, v, out, width / 2);
#endif
    FullRowToBgraScalar(y, u, v, out, done, width);
}

// The 4:2:2 planes of the shown size made by swscale's SIMD scalers, then converted by RowToBgra: about a
// quarter less time than swscale's one-step path (whose conversion to packed RGB is plain C) on a picture in
// the cache; in playback the stores into the window's memory take much of either. At an odd width swscale's
// one step interpolates the chroma to every pixel (and does all of it in plain C, several times slower):
// 4:4:4 planes then, converted pixel by pixel.
bool MakePlanarScaler(ShownScaler &scaler, const ShownPicture &pic, QSize size)
{
    SwsContext *sws = sws_alloc_context();
    if (!sws)
        return false;
    av_opt_set_int(sws, "srcw", pic.width, 0);
    av_opt_set_int(sws, "srch", pic.height, 0);
    av_opt_set_int(sws, "src_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(sws, "dstw", size.width(), 0);
    av_opt_set_int(sws, "dsth", size.height(), 0);
    const bool full = size.width() % 2 != 0;
    av_opt_set_int(sws, "dst_format", full ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV422P, 0);
    av_opt_set_int(sws, "sws_flags", SWS_BILINEAR, 0);
    // With as many rows shown as decoded, the one-step path places the chroma rows half a row lower than
    // its planar scaling does by default, and its last row repeats the chroma of the row above (measured):
    // the same here, so both give the same picture.
    const bool rowsKept = size.height() == pic.height;
    if (rowsKept)
        av_opt_set_int(sws, "src_v_chr_pos", 256, 0);
    if (sws_init_context(sws, nullptr, nullptr) < 0) {
        sws_freeContext(sws);
        return false;
    }
    // Room past every row: swscale's vector loops may write a little beyond the width.
    const int chromaWidth = full ? size.width() : size.width() / 2;
    const int lumaStride = FFALIGN(size.width(), 64) + 64, chromaStride = FFALIGN(chromaWidth, 64) + 64;
    const size_t bytes = (size_t(lumaStride) + 2 * size_t(chromaStride)) * size_t(size.height()) + 64;
    auto *planes = static_cast<uint8_t *>(av_malloc(bytes));
    if (!planes) {
        sws_freeContext(sws);
        return false;
    }
    scaler.planar = sws;
    scaler.planes = planes;
    scaler.lumaStride = lumaStride;
    scaler.chromaStride = chromaStride;
    scaler.lastChromaAgain = rowsKept && size.height() > 1;
    scaler.chromaWidth = chromaWidth;
    return true;
}

// Rows of the decoded picture given to swscale at a time (even: 4:2:0 chroma rows are whole).
constexpr int kSliceRows = 32;

void FreeScalers(ShownScaler &scaler)
{
    sws_freeContext(scaler.sws);
    sws_freeContext(scaler.planar);
    av_freep(&scaler.planes);
    scaler.sws = nullptr;
    scaler.planar = nullptr;
}

// The scaler made for the picture and size, if it is not made for them yet; false when none can be.
bool ReadyScaler(ShownScaler &scaler, const ShownPicture &pic, QSize size)
{
    if ((!scaler.sws && !scaler.planar) || scaler.srcWidth != pic.width || scaler.srcHeight != pic.height ||
        scaler.srcFormat != pic.format || scaler.width != size.width() || scaler.height != size.height()) {
        vokt::codecs::PreferScalersWithoutGathers();
        FreeScalers(scaler);
        if (pic.format != AV_PIX_FMT_YUV420P || !MakePlanarScaler(scaler, pic, size))
            scaler.sws = sws_getContext(pic.width, pic.height, AVPixelFormat(pic.format), size.width(), size.height(),
                                        AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        scaler.srcWidth = pic.width;
        scaler.srcHeight = pic.height;
        scaler.srcFormat = pic.format;
        scaler.width = size.width();
        scaler.height = size.height();
    }
    return scaler.planar || scaler.sws;
}

// Whether scaling writes bytes past the end of a row (swscale's one-step path does at some widths, up
// to 24 seen); the planar path writes each row's pixels only.
bool WritesPastRows(const ShownScaler &scaler)
{
    return !scaler.planar;
}

// The picture scaled into `size` at `dst` (RGB32 rows, `stride` apart); the same bytes whatever the
// destination's alignment and stride.
bool ScalePicture(ShownScaler &scaler, const ShownPicture &pic, QSize size, uint8_t *dst, int stride)
{
    if (!ReadyScaler(scaler, pic, size))
        return false;
    if (scaler.planar) {
        const size_t lumaBytes = size_t(scaler.lumaStride) * size_t(size.height());
        const size_t chromaBytes = size_t(scaler.chromaStride) * size_t(size.height());
        uint8_t *p[4] = {scaler.planes, scaler.planes + lumaBytes, scaler.planes + lumaBytes + chromaBytes, nullptr};
        const int ps[4] = {scaler.lumaStride, scaler.chromaStride, scaler.chromaStride, 0};
        // Fed in slices, each row is converted while swscale's output of it is still in the cache.
        int done = 0;
        for (int top = 0; top < pic.height; top += kSliceRows) {
            const uint8_t *in[4] = {};
            for (int i = 0; i < 3; ++i)
                in[i] = pic.planes[i] + size_t(i == 0 ? top : top / 2) * size_t(pic.strides[i]);
            const int rows =
                sws_scale(scaler.planar, in, pic.strides, top, std::min(kSliceRows, pic.height - top), p, ps);
            if (rows < 0 || done + rows > size.height())
                return false;
            for (const int end = done + rows; done < end; ++done) {
                if (done == size.height() - 1 && scaler.lastChromaAgain)
                    for (int i = 1; i < 3; ++i)
                        std::memcpy(p[i] + size_t(done) * size_t(ps[i]), p[i] + size_t(done - 1) * size_t(ps[i]),
                                    size_t(scaler.chromaWidth));
                const uint8_t *y = p[0] + size_t(done) * size_t(ps[0]), *u = p[1] + size_t(done) * size_t(ps[1]),
                              *v = p[2] + size_t(done) * size_t(ps[2]);
                auto *out = reinterpret_cast<uint32_t *>(dst + size_t(done) * size_t(stride));
                if (scaler.chromaWidth == size.width())
                    FullRowToBgra(y, u, v, out, size.width());
                else
                    RowToBgra(y, u, v, out, size.width() / 2);
            }
        }
        return done == size.height();
    }
    if (!scaler.sws)
        return false;
    uint8_t *d[4] = {dst, nullptr, nullptr, nullptr};
    const int ds[4] = {stride, 0, 0, 0};
    return sws_scale(scaler.sws, pic.planes, pic.strides, 0, pic.height, d, ds) == size.height();
}

// Memory scaled into has this much room after each row, or has what lies there put back, where the
// scaling writes past the rows.
constexpr size_t kPastRow = 64;

// An image of the picture scaled to `size`, its memory with room past the last row.
QImage ScaledImage(ShownScaler &scaler, const ShownPicture &pic, QSize size)
{
    const int stride = size.width() * 4;
    const size_t bytes = size_t(stride) * size_t(size.height()) + kPastRow;
    auto *memory = static_cast<uint8_t *>(std::malloc(bytes));
    if (!memory)
        return {};
    QImage img(memory, size.width(), size.height(), stride, QImage::Format_RGB32, std::free, memory);
    if (img.isNull()) {
        std::free(memory);
        return {};
    }
    if (!ScalePicture(scaler, pic, size, memory, stride))
        return {};
    return img;
}

} // namespace

CVideoWidget::CVideoWidget(QWidget *parent) : QWidget(parent)
{
    m_size = size();
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    connect(qApp, &QGuiApplication::screenAdded, this, [this](QScreen *) {
        if (onDisplayChanged)
            onDisplayChanged();
    });
    connect(qApp, &QGuiApplication::screenRemoved, this, [this](QScreen *) {
        if (onDisplayChanged)
            onDisplayChanged();
    });
}

ShownScaler::~ShownScaler()
{
    FreeScalers(*this);
}

CVideoWidget::~CVideoWidget() = default;

void CVideoWidget::HookScreen()
{
    if (m_hooked)
        return;
    QWidget *top = window();
    QWindow *w = top ? top->windowHandle() : nullptr;
    if (!w)
        return;
    m_hooked = true;
    connect(w, &QWindow::screenChanged, this, [this](QScreen *s) {
        if (s)
            connect(s, &QScreen::geometryChanged, this, [this](const QRect &) {
                if (onDisplayChanged)
                    onDisplayChanged();
            });
        if (onDisplayChanged)
            onDisplayChanged();
    });
    if (QScreen *s = w->screen())
        connect(s, &QScreen::geometryChanged, this, [this](const QRect &) {
            if (onDisplayChanged)
                onDisplayChanged();
        });
}

void CVideoWidget::showEvent(QShowEvent *e)
{
    QWidget::showEvent(e);
    {
        QMutexLocker lk(&m_lock);
        m_size = size();
    }
    HookScreen();
}

void CVideoWidget::resizeEvent(QResizeEvent *e)
{
    QWidget::resizeEvent(e);
    bool moved = false;
    {
        QMutexLocker lk(&m_lock);
        m_size = size();
        moved = !m_picture && !m_native.isEmpty() && PlaceLocked(m_native).size() != m_image.size();
    }
    if (moved && onPlaceChanged)
        onPlaceChanged();
    FollowPlace();
}

void CVideoWidget::FollowPlace()
{
    // A picture scaled as it is painted follows its place by itself, until the place is its own size: the
    // renderer's picture at its own size is shown then.
    bool own = false;
    {
        QMutexLocker lk(&m_lock);
        own = m_picture && PlaceLocked(m_native).size() == m_native;
    }
    if (own && onPlaceChanged)
        onPlaceChanged();
}

void CVideoWidget::Present(const QImage &image, QSize native, uint64_t serial, QRect changed)
{
    bool part = false;
    QRect area;
    {
        QMutexLocker lk(&m_lock);
        const QSize nativeNow = native.isValid() && native != image.size() ? native : QSize();
        // The image before it is on screen or has its own repaint pending; outside `changed` the two are the
        // same, so only that area is painted again (the painter draws the new image there).
        if (m_serial != 0 && serial == m_serial + 1 && !m_picture && m_native.isEmpty() && nativeNow.isEmpty() &&
            m_src.isNull() && !image.isNull() && m_image.size() == image.size()) {
            const QRect place = PlaceLocked(image.size());
            if (place.size() == image.size()) {
                part = true;
                area = changed.translated(place.topLeft());
            }
        }
        m_serial = serial;
        m_image = image;
        m_picture.reset();
        m_native = nativeNow;
    }
    if (!part)
        QMetaObject::invokeMethod(this, qOverload<>(&QWidget::update), Qt::QueuedConnection);
    else if (!area.isEmpty())
        QMetaObject::invokeMethod(
            this, [this, area] { update(area); }, Qt::QueuedConnection);
}

void CVideoWidget::Present(std::shared_ptr<const ShownPicture> picture)
{
    QRect area;
    {
        QMutexLocker lk(&m_lock);
        const QSize native = picture ? QSize(picture->width, picture->height) : QSize();
        // After a picture of the same size scaled into the same place, the black around it is on screen
        // already: only the place is painted again. Whatever moves the place repaints the whole widget.
        if (m_picture && native.isValid() && m_native == native && m_src.isNull())
            area = PlaceLocked(native);
        m_image = QImage();
        m_serial = 0;
        m_native = native;
        m_picture = std::move(picture);
    }
    if (area.isEmpty())
        QMetaObject::invokeMethod(this, qOverload<>(&QWidget::update), Qt::QueuedConnection);
    else
        QMetaObject::invokeMethod(
            this, [this, area] { update(area); }, Qt::QueuedConnection);
}

void CVideoWidget::MakeImageLocked() const
{
    if (!m_picture)
        return;
    const QSize size = PlaceLocked(m_native).size();
    if (size.isEmpty() || m_image.size() == size)
        return;
    if (QImage img = ScaledImage(m_imageSws, *m_picture, size); !img.isNull())
        m_image = std::move(img);
}

QImage CVideoWidget::CurrentImage() const
{
    QMutexLocker lk(&m_lock);
    MakeImageLocked();
    return m_image;
}

QSize CVideoWidget::ShownSize(QSize native) const
{
    QMutexLocker lk(&m_lock);
    if (!m_src.isNull() || native.isEmpty())
        return QSize();
    const QRect r = PlaceLocked(native);
    return r.isEmpty() ? QSize() : r.size();
}

void CVideoWidget::SetDestination(const QRect &dst)
{
    {
        QMutexLocker lk(&m_lock);
        m_dst = dst;
        m_size = size();
    }
    update();
    FollowPlace();
}

void CVideoWidget::SetSource(const QRect &src)
{
    {
        QMutexLocker lk(&m_lock);
        m_src = src;
        m_size = size();
    }
    update();
    FollowPlace();
}

QRect CVideoWidget::Destination() const
{
    QMutexLocker lk(&m_lock);
    return m_dst.isNull() ? QRect(QPoint(0, 0), m_size) : m_dst;
}

void CVideoWidget::SetPreserveAspect(bool preserve)
{
    {
        QMutexLocker lk(&m_lock);
        m_preserve = preserve;
        m_size = size();
    }
    update();
    FollowPlace();
}

bool CVideoWidget::PreserveAspect() const
{
    QMutexLocker lk(&m_lock);
    return m_preserve;
}

void CVideoWidget::SetDisplayAspect(int x, int y)
{
    {
        QMutexLocker lk(&m_lock);
        m_aspectX = x;
        m_aspectY = y;
        m_size = size();
    }
    update();
    FollowPlace();
}

QRect CVideoWidget::PlaceLocked(QSize pic) const
{
    const QRect dst = m_dst.isNull() ? QRect(QPoint(0, 0), m_size) : m_dst;
    if (!m_preserve || pic.isEmpty() || dst.isEmpty())
        return dst;
    // Display shape: the given aspect, else the picture's pixels.
    long long ax = m_aspectX > 0 ? m_aspectX : pic.width();
    long long ay = m_aspectY > 0 ? m_aspectY : pic.height();
    long long h = dst.width() * ay / ax;
    if (h <= dst.height()) {
        int top = dst.top() + int((dst.height() - h) / 2);
        return QRect(dst.left(), top, dst.width(), int(h));
    }
    long long w = dst.height() * ax / ay;
    int left = dst.left() + int((dst.width() - w) / 2);
    return QRect(left, dst.top(), int(w), dst.height());
}

QRect CVideoWidget::PictureRect() const
{
    QMutexLocker lk(&m_lock);
    return PlaceLocked(!m_native.isEmpty() ? m_native : m_src.isNull() ? m_image.size() : m_src.size());
}

bool CVideoWidget::ScaleOnto(QPainter &p, const ShownPicture &pic, const QRect &place)
{
    // Only onto an image of 32-bit pixels at one device pixel each, reached by a plain move, with the
    // whole place inside the region being painted: nothing outside it (a widget on top) is written over.
    QPaintEngine *engine = p.paintEngine();
    QPaintDevice *device = engine ? engine->paintDevice() : nullptr;
    if (!device || engine->type() != QPaintEngine::Raster || device->devType() != QInternal::Image)
        return false;
    auto *target = static_cast<QImage *>(device);
    const QImage::Format f = target->format();
    if ((f != QImage::Format_RGB32 && f != QImage::Format_ARGB32 && f != QImage::Format_ARGB32_Premultiplied) ||
        target->devicePixelRatio() != 1.0 || p.deviceTransform().type() > QTransform::TxTranslate || p.hasClipping())
        return false;
    const QRect at = p.deviceTransform().mapRect(place);
    const QRegion painted = engine->systemClip();
    if (!target->rect().contains(at) || painted.isEmpty() || !QRegion(at).subtracted(painted).isEmpty())
        return false;
    // Written in place: an image shared with another would be copied apart from the painter's memory.
    if (!target->isDetached())
        return false;
    const size_t stride = size_t(target->bytesPerLine());
    const size_t first = size_t(at.top()) * stride + size_t(at.left()) * 4, width = size_t(at.width()) * 4;
    const size_t lastEnd = size_t(at.bottom()) * stride + size_t(at.left()) * 4 + width;
    if (!ReadyScaler(m_paintSws, pic, at.size()))
        return false;
    const bool past = WritesPastRows(m_paintSws);
    if (lastEnd + (past ? kPastRow : 0) > size_t(target->sizeInBytes()))
        return false;
    uint8_t *bits = const_cast<uint8_t *>(std::as_const(*target).constBits());
    if (!past)
        return ScalePicture(m_paintSws, pic, at.size(), bits + first, int(stride));
    // What lies past each row's end is kept and put back, but for pixels of the place itself (a place as
    // wide as the image goes on at the next row's start).
    m_pastRows.resize(size_t(at.height()) * kPastRow);
    for (int r = 0; r < at.height(); ++r)
        std::memcpy(&m_pastRows[size_t(r) * kPastRow], bits + first + size_t(r) * stride + width, kPastRow);
    if (!ScalePicture(m_paintSws, pic, at.size(), bits + first, int(stride)))
        return false;
    for (int r = 0; r < at.height(); ++r) {
        const size_t end = first + size_t(r) * stride + width;
        for (size_t k = 0; k < kPastRow; k += 4) {
            const size_t pos = end + k;
            const QPoint px(int((pos % stride) / 4), int(pos / stride));
            if (!at.contains(px))
                std::memcpy(bits + pos, &m_pastRows[size_t(r) * kPastRow + k], 4);
        }
    }
    return true;
}

void CVideoWidget::paintEvent(QPaintEvent *e)
{
    QImage img;
    std::shared_ptr<const ShownPicture> picture;
    QRect src, place;
    bool scaledAlready = false;
    {
        QMutexLocker lk(&m_lock);
        img = m_image;
        picture = m_picture;
        src = m_src;
        place = PlaceLocked(!m_native.isEmpty() ? m_native : m_src.isNull() ? m_image.size() : m_src.size());
        scaledAlready = !m_native.isEmpty();
    }
    QPainter p(this);
    if (img.isNull() && !picture) {
        p.fillRect(rect(), Qt::black);
        return;
    }
    // Black only around the picture (the picture covers the rest), where it is painted.
    for (const QRect &bar : e->region().subtracted(QRegion(place)))
        p.fillRect(bar, Qt::black);
    if (picture && img.size() != place.size()) {
        if (ScaleOnto(p, *picture, place))
            return;
        // Painted elsewhere (a grab, a clipped update): through an image of the place's size.
        {
            QMutexLocker lk(&m_lock);
            if (m_picture == picture) {
                MakeImageLocked();
                img = m_image;
            }
        }
        if (img.size() != place.size()) { // another picture came meanwhile: this one is painted still
            img = ScaledImage(m_paintSws, *picture, place.size());
            if (img.isNull())
                return;
        }
    }
    if (img.isNull())
        return;
    if (scaledAlready && img.size() == place.size()) {
        p.drawImage(place.topLeft(), img);
        return;
    }
    // Scaled here: a picture presented at its own size, or one scaled for a place that changed since.
    const QRect from = scaledAlready || src.isNull() ? img.rect() : src.intersected(img.rect());
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(place, img, from);
}

} // namespace vokt::render
