#include "platform/render/VideoWidget.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QWindow>

namespace vokt::render
{

CVideoWidget::CVideoWidget(QWidget *parent) : QWidget(parent)
{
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
    HookScreen();
}

void CVideoWidget::Present(const QImage &image)
{
    {
        QMutexLocker lk(&m_lock);
        m_image = image;
    }
    QMetaObject::invokeMethod(this, qOverload<>(&QWidget::update), Qt::QueuedConnection);
}

QImage CVideoWidget::CurrentImage() const
{
    QMutexLocker lk(&m_lock);
    return m_image;
}

void CVideoWidget::SetDestination(const QRect &dst)
{
    m_dst = dst;
    update();
}

void CVideoWidget::SetSource(const QRect &src)
{
    m_src = src;
    update();
}

QRect CVideoWidget::Destination() const
{
    return m_dst.isNull() ? rect() : m_dst;
}

void CVideoWidget::SetPreserveAspect(bool preserve)
{
    m_preserve = preserve;
    update();
}

bool CVideoWidget::PreserveAspect() const
{
    return m_preserve;
}

void CVideoWidget::SetDisplayAspect(int x, int y)
{
    m_aspectX = x;
    m_aspectY = y;
    update();
}

QRect CVideoWidget::PictureRect() const
{
    QRect dst = Destination();
    QSize pic;
    {
        QMutexLocker lk(&m_lock);
        pic = m_src.isNull() ? m_image.size() : m_src.size();
    }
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

void CVideoWidget::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    QImage img = CurrentImage();
    if (img.isNull())
        return;
    QRect src = m_src.isNull() ? img.rect() : m_src.intersected(img.rect());
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(PictureRect(), img, src);
}

} // namespace vokt::render
