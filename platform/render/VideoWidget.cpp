#include "platform/render/VideoWidget.h"

#include <QGuiApplication>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QWindow>

namespace vokt::render
{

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
        moved = !m_native.isEmpty() && PlaceLocked(m_native).size() != m_image.size();
    }
    if (moved && onPlaceChanged)
        onPlaceChanged();
}

void CVideoWidget::Present(const QImage &image, QSize native)
{
    {
        QMutexLocker lk(&m_lock);
        m_image = image;
        m_native = native.isValid() && native != image.size() ? native : QSize();
    }
    QMetaObject::invokeMethod(this, qOverload<>(&QWidget::update), Qt::QueuedConnection);
}

QImage CVideoWidget::CurrentImage() const
{
    QMutexLocker lk(&m_lock);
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
}

void CVideoWidget::SetSource(const QRect &src)
{
    {
        QMutexLocker lk(&m_lock);
        m_src = src;
        m_size = size();
    }
    update();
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

void CVideoWidget::paintEvent(QPaintEvent *)
{
    QImage img;
    QRect src, place;
    bool scaledAlready = false;
    {
        QMutexLocker lk(&m_lock);
        img = m_image;
        src = m_src;
        place = PlaceLocked(!m_native.isEmpty() ? m_native : m_src.isNull() ? m_image.size() : m_src.size());
        scaledAlready = !m_native.isEmpty();
    }
    QPainter p(this);
    if (img.isNull()) {
        p.fillRect(rect(), Qt::black);
        return;
    }
    // Black only around the picture: the picture covers the rest.
    for (const QRect &bar : QRegion(rect()).subtracted(QRegion(place)))
        p.fillRect(bar, Qt::black);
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
