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

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/codecs/FfmpegUtil.h"
#include "platform/render/BilinearScaler.h"

namespace vokt::render
{

namespace
{

void FreeScalers(ShownScaler &scaler)
{
    sws_freeContext(scaler.sws);
    scaler.sws = nullptr;
    scaler.bilinear.reset();
}

// The scaler made for the picture and size, if it is not made for them yet; false when none can be.
bool ReadyScaler(ShownScaler &scaler, const ShownPicture &pic, QSize size)
{
    if ((!scaler.sws && !scaler.bilinear) || scaler.srcWidth != pic.width || scaler.srcHeight != pic.height ||
        scaler.srcFormat != pic.format || scaler.width != size.width() || scaler.height != size.height()) {
        vokt::codecs::PreferScalersWithoutGathers();
        FreeScalers(scaler);
        if (pic.format == AV_PIX_FMT_YUV420P) {
            scaler.bilinear = std::make_unique<CBilinearToBgra>();
            if (!scaler.bilinear->Init(pic.width, pic.height, size.width(), size.height()))
                scaler.bilinear.reset();
        }
        if (!scaler.bilinear)
            scaler.sws = sws_getContext(pic.width, pic.height, AVPixelFormat(pic.format), size.width(), size.height(),
                                        AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        scaler.srcWidth = pic.width;
        scaler.srcHeight = pic.height;
        scaler.srcFormat = pic.format;
        scaler.width = size.width();
        scaler.height = size.height();
    }
    return scaler.bilinear || scaler.sws;
}

// Whether scaling writes bytes past the end of a row (swscale's one-step path does at some widths, up
// to 24 seen); ours writes each row's pixels only.
bool WritesPastRows(const ShownScaler &scaler)
{
    return !scaler.bilinear;
}

// The picture scaled into `size` at `dst` (RGB32 rows, `stride` apart); the same bytes whatever the
// destination's alignment and stride.
bool ScalePicture(ShownScaler &scaler, const ShownPicture &pic, QSize size, uint8_t *dst, int stride)
{
    if (!ReadyScaler(scaler, pic, size))
        return false;
    if (scaler.bilinear) {
        scaler.bilinear->Scale(pic.planes, pic.strides, dst, stride);
        return true;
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
