/*
 * Paints a button from a strip of four pictures and keeps an unmapped source beside a copy
 * recoloured to the palette. Loading fixes the picture size; the mouse events and state setters
 * then change flags and ask for a repaint. paintEvent turns the flags into a strip position
 * through CurrentLook, and recolours from the source when the palette's button colour has changed.
 */
#include "controls/HoverButton.h"

#include <QMouseEvent>
#include <QPainter>

#include "controls/ResourceImages.h"

CHoverButton::CHoverButton(QWidget* parent) : QAbstractButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover, true);
}

// An alternateIconId of 0 passes a null image, which leaves the button without alternate pictures.
void CHoverButton::LoadBitmaps(int /*iconId*/, int stripId, int alternateIconId)
{
    m_stripId = stripId;
    LoadStrip(LoadResourceImage(stripId), alternateIconId ? LoadStripForIcon(alternateIconId) : QImage());
}

void CHoverButton::LoadStrip(const QImage& strip, const QImage& alternate)
{
    // MapStrip reads the lines as 32-bit pixels, so the format must be fixed here.
    m_stripSource = strip.convertToFormat(QImage::Format_RGB32);
    m_altSource = alternate.isNull() ? QImage() : alternate.convertToFormat(QImage::Format_RGB32);
    // A strip 88 pixels wide gives pictures of 22. The alternate strip is cut with the same size,
    // so it must have the same layout.
    m_imageWidth = m_stripSource.width() / 4;
    m_imageHeight = m_stripSource.height();
    MapStrip();
    resize(m_imageWidth, m_imageHeight);
    update();
}

// The strip's face and shadow greys become the palette's button and shadow colours.
void CHoverButton::MapStrip()
{
    // Remembered so that paintEvent can tell when the palette has moved on. Mapping starts from
    // the source each time, since a mapped strip no longer holds the greys to look for.
    m_faceColour = palette().color(QPalette::Button);
    const QRgb face = m_faceColour.rgb(), shadow = palette().color(QPalette::Dark).rgb();
    auto map = [&](const QImage& source) {
        if (source.isNull()) return QPixmap();
        // A shared copy; scanLine detaches it, so the source keeps its colours.
        QImage mapped = source;
        for (int y = 0; y < mapped.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(mapped.scanLine(y));
            for (int x = 0; x < mapped.width(); ++x) {
                // The top byte of an RGB32 pixel carries no colour, so it is set on both sides
                // before comparing.
                const QRgb c = line[x] | 0xFF000000u;
                if (c == (kStripFace | 0xFF000000u)) line[x] = face;
                else if (c == (kStripShadow | 0xFF000000u)) line[x] = shadow;
            }
        }
        return QPixmap::fromImage(mapped);
    };
    m_strip = map(m_stripSource);
    m_altStrip = map(m_altSource);
}

void CHoverButton::LoadAlphaBitmaps(int imageId, int downImageId)
{
    LoadAlphaImages(LoadResourceImage(imageId), downImageId ? LoadResourceImage(downImageId) : QImage());
}

void CHoverButton::LoadAlphaImages(const QImage& normal, const QImage& down)
{
    auto premultiply = [](const QImage& src) {
        QImage img = src.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < img.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
            for (int x = 0; x < img.width(); ++x) {
                const int a = qAlpha(line[x]);
                // Each channel is scaled by alpha: 200 at alpha 128 becomes 200 * 128 / 255 = 100.
                line[x] = qRgba(qRed(line[x]) * a / 255, qGreen(line[x]) * a / 255, qBlue(line[x]) * a / 255, a);
            }
        }
        // The bytes are now premultiplied; say so.
        img.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
        return img;
    };
    m_alphaNormal = normal.isNull() ? QImage() : premultiply(normal);
    m_alphaLoaded = !m_alphaNormal.isNull();
    m_alphaDown = down.isNull() ? QImage() : premultiply(down);
    if (!normal.isNull()) {
        // The silhouette keeps the alpha of the normal image, and so its shape and soft edges, but
        // takes one colour throughout.
        QImage dis = normal.convertToFormat(QImage::Format_ARGB32);
        const QColor shadow = palette().color(QPalette::Dark);
        for (int y = 0; y < dis.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(dis.scanLine(y));
            for (int x = 0; x < dis.width(); ++x) {
                const int a = qAlpha(line[x]);
                line[x] = qRgba(shadow.red() * a / 255, shadow.green() * a / 255, shadow.blue() * a / 255, a);
            }
        }
        // Changes the label of the pixels, not their values; convertToFormat would multiply by
        // alpha a second time.
        dis.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
        m_alphaDisabled = dis;
    } else {
        m_alphaDisabled = QImage();
    }
}

void CHoverButton::SetToolTipText(const QString& text)
{
    // An empty text keeps the tip already set; it doesn't clear it.
    if (text.isEmpty()) return;
    setToolTip(text);
}

void CHoverButton::SetDownState(bool down)
{
    if (down == m_downLook) return;
    m_downLook = down;
    update();
}

void CHoverButton::SetAlternateState(bool alternate)
{
    if (alternate == m_alternate) return;
    m_alternate = alternate;
    update();
}

// The order is the priority: a disabled button never looks pressed, and a latched or held one
// looks pressed even under the mouse. The value is also the picture's position in the strip.
CHoverButton::Look CHoverButton::CurrentLook() const
{
    if (!isEnabled()) return LookDisabled;
    if (isDown() || m_downLook) return LookPressed;
    if (m_hover) return LookHover;
    return LookNormal;
}

QSize CHoverButton::sizeHint() const
{
    // Before a strip is loaded there is no picture size, so a fixed one is offered.
    return m_imageWidth > 0 ? QSize(m_imageWidth, m_imageHeight) : QSize(22, 22);
}

void CHoverButton::paintEvent(QPaintEvent*)
{
    // A changed colour scheme recolours the strip at the next paint.
    if (!m_stripSource.isNull() && palette().color(QPalette::Button) != m_faceColour) MapStrip();
    QPainter p(this);
    if (m_strip.isNull()) {
        p.fillRect(rect(), palette().color(QPalette::Button));
        return;
    }
    const int look = int(CurrentLook());
    // Without alternate pictures the alternate state is drawn with the normal strip.
    const QPixmap& strip = (m_alternate && !m_altStrip.isNull()) ? m_altStrip : m_strip;
    // With pictures 22 wide, LookHover (2) copies from x = 44.
    p.drawPixmap(0, 0, strip, look * m_imageWidth, 0, m_imageWidth, m_imageHeight);
}

void CHoverButton::enterEvent(QEnterEvent* e)
{
    m_hover = true;
    update();
    QAbstractButton::enterEvent(e);
}

void CHoverButton::leaveEvent(QEvent* e)
{
    m_hover = false;
    update();
    QAbstractButton::leaveEvent(e);
}

// A double click counts as a second click.
void CHoverButton::mouseDoubleClickEvent(QMouseEvent* e)
{
    // Two quick clicks arrive as press, release, double click, release. Passing the third on as a
    // press gives the last release its partner, so the button clicks twice.
    QMouseEvent press(QEvent::MouseButtonPress, e->position(), e->scenePosition(), e->globalPosition(), e->button(),
                      e->buttons(), e->modifiers());
    mousePressEvent(&press);
}
