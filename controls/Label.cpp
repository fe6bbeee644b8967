/*
 * Draws a text label with its own font, colours, gradient, shadow, rotation and blinking, and can
 * act as a link. The setters store a value, ask for a repaint where the look depends on it and
 * return the label, so calls can be chained. paintEvent works out the picture from these fields
 * each time, with the text layout taken from the static style bits. A left click either emits
 * Notify or goes through OpenLink, whose opener is shared by all labels and guarded by a lock.
 */
#include "controls/Label.h"

#include <QDesktopServices>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include <mutex>

namespace
{
std::mutex g_openerLock;
std::function<bool(const QUrl &)> g_opener;

bool OpenLink(const QUrl &url)
{
    // The opener is copied under the lock and called outside it, so an opener that sets another
    // one doesn't deadlock on the mutex.
    std::function<bool(const QUrl &)> opener;
    {
        std::lock_guard lk(g_openerLock);
        opener = g_opener;
    }
    return opener ? opener(url) : QDesktopServices::openUrl(url);
}
} // namespace

// An empty function brings back the desktop's own link handling.
void CLabel::SetLinkOpenerForTest(std::function<bool(const QUrl &)> opener)
{
    std::lock_guard lk(g_openerLock);
    g_opener = std::move(opener);
}

// Font and text colour are taken from the widget once, here; later changes go through the setters.
// The blink timer is made but not started.
CLabel::CLabel(const QString &text, QWidget *parent, int staticStyle)
    : QFrame(parent), m_text(text), m_staticStyle(staticStyle), m_font(font()),
      m_textColour(palette().color(QPalette::WindowText))
{
    m_blinkTimer = new QTimer(this);
    m_blinkTimer->setInterval(kBlinkTimerMs);
    connect(m_blinkTimer, &QTimer::timeout, this, [this] { OnTimer(); });
}

CLabel::~CLabel() = default;

void CLabel::RedrawWithParent()
{
    // A transparent label shows its parent: that part of the parent is drawn again too.
    if (parentWidget())
        parentWidget()->update(geometry());
    update();
}

// A plain background is kept in m_ownBrush. A gradient empties it and runs from colour to high, so
// m_ownBrush having a value means a plain background was set.
CLabel &CLabel::SetBackground(const QColor &colour, const QColor &high, bool gradient)
{
    m_background = colour;
    m_gradientHigh = high;
    m_gradient = gradient;
    m_ownBrush.reset();
    if (!gradient)
        m_ownBrush = colour;
    RedrawWithParent();
    return *this;
}

CLabel &CLabel::SetTextColor(const QColor &colour)
{
    m_textColour = colour;
    RedrawWithParent();
    return *this;
}

CLabel &CLabel::SetLabelText(const QString &text)
{
    m_text = text;
    RedrawWithParent();
    return *this;
}

CLabel &CLabel::SetBold(bool on)
{
    m_font.setWeight(on ? QFont::Bold : QFont::Normal);
    RedrawWithParent();
    return *this;
}

CLabel &CLabel::SetFaceName(const QString &face)
{
    m_font.setFamily(face);
    RedrawWithParent();
    return *this;
}

CLabel &CLabel::SetUnderline(bool on)
{
    m_font.setUnderline(on);
    RedrawWithParent();
    return *this;
}

CLabel &CLabel::SetItalic(bool on)
{
    m_font.setItalic(on);
    RedrawWithParent();
    return *this;
}

CLabel &CLabel::SetPointSize(int points)
{
    // QFont accepts only point sizes above 0, so 0 or less becomes 1.
    m_font.setPointSize(std::max(1, points));
    RedrawWithParent();
    return *this;
}

// Shares the one frame shape with SetWindowBorder: the later call wins, and switching either off
// removes the other's frame too.
CLabel &CLabel::SetStaticEdge(bool on)
{
    setFrameShape(on ? QFrame::Panel : QFrame::NoFrame);
    setFrameShadow(QFrame::Sunken);
    RedrawWithParent();
    return *this;
}

CLabel &CLabel::SetWindowBorder(bool on)
{
    setFrameShape(on ? QFrame::Box : QFrame::NoFrame);
    setFrameShadow(QFrame::Plain);
    RedrawWithParent();
    return *this;
}

CLabel &CLabel::SetTransparent(bool on)
{
    m_transparent = on;
    setAttribute(Qt::WA_TranslucentBackground, on);
    RedrawWithParent();
    return *this;
}

// One timer and one mode serve both kinds of blinking, so starting one ends the other. Each start
// begins with the phase false.
void CLabel::StartBlink(int mode)
{
    m_blinkTimer->stop();
    m_blinkPhase = false;
    m_blinkMode = mode;
    m_blinkTimer->start();
}

CLabel &CLabel::SetTextBlink(bool on)
{
    m_blinkTimer->stop();
    if (on) {
        StartBlink(1);
    } else {
        // Clearing the mode before the repaint brings the text back in its own colour, even when
        // stopped in the hidden phase.
        m_blinkMode = 0;
        RedrawWithParent();
    }
    return *this;
}

CLabel &CLabel::SetBackgroundBlink(bool on)
{
    m_blinkTimer->stop();
    if (on)
        StartBlink(2);
    return *this;
}

// Shares m_linkMode with SetMailtoLink: the later call wins, and switching either off ends the
// link. With notify a click emits the signal and opens nothing.
CLabel &CLabel::SetUrlLink(bool on, bool notify)
{
    m_linkMode = on ? 1 : 0;
    m_notify = notify;
    m_staticStyle = on ? (m_staticStyle | SS_NOTIFY) : (m_staticStyle & ~SS_NOTIFY);
    return *this;
}

CLabel &CLabel::SetMailtoLink(bool on, bool notify)
{
    m_linkMode = on ? 2 : 0;
    m_notify = notify;
    m_staticStyle = on ? (m_staticStyle | SS_NOTIFY) : (m_staticStyle & ~SS_NOTIFY);
    return *this;
}

CLabel &CLabel::SetHoverCursor(const QCursor &cursor)
{
    m_hoverCursor = cursor;
    setCursor(cursor);
    return *this;
}

CLabel &CLabel::SetShadowText(bool on, bool raised)
{
    m_shadow = on;
    m_shadowRaised = raised;
    RedrawWithParent();
    return *this;
}

// The angle counts only while rotate is true; otherwise the text is laid out as usual.
CLabel &CLabel::SetAngle(int degrees, bool rotate)
{
    m_angle = degrees;
    m_rotated = rotate;
    RedrawWithParent();
    return *this;
}

CLabel &CLabel::SetShadowColor(const QColor &colour)
{
    m_shadowColour = colour;
    RedrawWithParent();
    return *this;
}

CLabel &CLabel::SetLogFont(const QFont &font)
{
    m_font = font;
    RedrawWithParent();
    return *this;
}

CLabel &CLabel::SetUrl(const QString &address)
{
    m_link = address;
    return *this;
}

void CLabel::OnTimer()
{
    m_blinkPhase = !m_blinkPhase;
    RedrawWithParent();
}

// Splits the contents into up to 100 bands of equal width, the last one taking the rest: 205
// pixels give 99 bands of 2 and a last one of 7. At least one band is made, so a width of 0
// doesn't divide by zero.
std::vector<CLabel::Band> CLabel::GradientBands() const
{
    const int w = contentsRect().width();
    const int n = std::max(1, std::min(w, 100));
    // 8 fractional bits per channel step.
    const int dr = ((m_gradientHigh.red() - m_background.red()) << 8) / n;
    const int dg = ((m_gradientHigh.green() - m_background.green()) << 8) / n;
    const int db = ((m_gradientHigh.blue() - m_background.blue()) << 8) / n;
    int r = m_background.red() << 8, g = m_background.green() << 8, b = m_background.blue() << 8;
    const int bandWidth = w / n;
    std::vector<Band> bands;
    bands.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        const int left = contentsRect().left() + i * bandWidth;
        const int width = i == n - 1 ? contentsRect().right() + 1 - left : bandWidth;
        bands.push_back(
            {left, width, QColor(std::clamp(r >> 8, 0, 255), std::clamp(g >> 8, 0, 255), std::clamp(b >> 8, 0, 255))});
        r += dr, g += dg, b += db;
    }
    return bands;
}

void CLabel::paintEvent(QPaintEvent *e)
{
    QFrame::paintEvent(e);
    QPainter p(this);
    const QRect rc = contentsRect();
    if (!m_transparent) {
        if (m_gradient) {
            p.setPen(Qt::NoPen);
            // Each band one pixel wider, so neighbours meet.
            for (const Band &band : GradientBands())
                p.fillRect(QRect(band.left, rc.top(), band.width + 1, rc.height()) & rc, band.colour);
        } else {
            // Without an own colour the palette is read at each paint, so the label follows a new
            // colour scheme.
            p.fillRect(rc, m_ownBrush.value_or(palette().color(QPalette::Button)));
        }
    }
    QColor textColour = m_textColour;
    // In the hidden phase the text takes the plain background's colour and so disappears into it;
    // black stands in when none is set.
    if (m_blinkMode == 1 && !m_blinkPhase)
        textColour = m_ownBrush.value_or(QColor(0, 0, 0));

    int flags = 0;
    const int type = m_staticStyle & SS_TYPEMASK;
    // SS_CENTERIMAGE goes before the alignment type. A text with line breaks is centred only
    // horizontally and starts at the top; one without is centred both ways on a single line.
    if (m_staticStyle & SS_CENTERIMAGE) {
        flags = m_text.contains(QStringLiteral("\r\n")) ? Qt::AlignHCenter : (Qt::AlignCenter | Qt::TextSingleLine);
    } else if (type == SS_CENTER) {
        flags = Qt::AlignHCenter | Qt::TextWordWrap;
    } else if (type == SS_RIGHT) {
        flags = Qt::AlignRight | Qt::TextWordWrap;
    } else if (type == SS_LEFTNOWORDWRAP) {
        flags = Qt::AlignLeft;
    } else {
        flags = Qt::AlignLeft | Qt::TextWordWrap;
    }
    if (m_text.contains(u'\t'))
        flags |= Qt::TextExpandTabs;
    QString text = m_text;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // With the prefix active "&File" is drawn as File with the F underlined; SS_NOPREFIX draws the
    // ampersand itself.
    if (!(m_staticStyle & SS_NOPREFIX))
        flags |= Qt::TextShowMnemonic;

    p.setFont(m_font);
    if (m_rotated) {
        // Rotated about the centre, the baseline starting there.
        p.save();
        p.translate(rc.center());
        // QPainter turns clockwise for positive angles; the minus makes positive degrees turn
        // counter-clockwise.
        p.rotate(-m_angle);
        p.setPen(textColour);
        p.drawText(QPointF(0, 0), text);
        p.restore();
        // Rotated text is drawn from a point, so the alignment flags and the shadow play no part
        // in it.
        return;
    }
    // The shadow is drawn first so that the text lies over it, one pixel down and right when
    // raised, up and left otherwise.
    if (m_shadow) {
        p.setPen(m_shadowColour);
        p.drawText(rc.translated(m_shadowRaised ? 1 : -1, m_shadowRaised ? 1 : -1), flags, text);
    }
    p.setPen(textColour);
    p.drawText(rc, flags, text);
}

// Notify goes before any link. A web link uses the address from SetUrl, or the label's text when
// that is empty; a mail link is built from the text alone. The base handler runs last, so a slot
// directly connected to Notify must not delete the label.
void CLabel::mousePressEvent(QMouseEvent *e)
{
    if (e->button() == Qt::LeftButton) {
        if (m_notify) {
            emit Notify(kNotifyClicked);
        } else if (m_linkMode == 1) {
            OpenLink(QUrl(m_link.isEmpty() ? m_text : m_link));
        } else if (m_linkMode == 2) {
            OpenLink(QUrl(QStringLiteral("mailto:") + m_text));
        }
    }
    QFrame::mousePressEvent(e);
}

void CLabel::changeEvent(QEvent *e)
{
    // A new colour scheme gives the face colour again.
    if (e->type() == QEvent::PaletteChange)
        update();
    QFrame::changeEvent(e);
}
