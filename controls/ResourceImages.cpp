/*
 * Draws the button pictures and the application icon in code and hands them out by resource id, so
 * no image files are loaded here. Each picture is drawn anew on every call, so a caller that needs
 * one often should keep it. One glyph routine serves two forms: an opaque strip of four button
 * states, and a single picture on a transparent ground. Ids without a picture give a null image or
 * icon, which callers can test for.
 */
#include "controls/ResourceImages.h"

#include <QPainter>
#include <QPainterPath>

namespace {

enum class Glyph { Play, Pause, Stop, Forward, Backward, NextScene, PrevScene, Speaker, SpeakerMuted, Wind, Rewind };

constexpr int kCell = 22;

// Coordinates are fractions of the rectangle, so one drawing serves every size. The pen and brush
// are set afresh on entry because the strip's edge lines, and the speaker glyph itself, leave a
// different pen in the painter.
void DrawGlyph(QPainter& p, Glyph g, QRectF r, QColor ink)
{
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    const qreal x = r.x(), y = r.y(), w = r.width(), h = r.height();
    // x0 is the left edge and x1 the right edge whichever way the triangle points; only the tip
    // changes sides. Play in a 22 pixel cell at the origin spans x from 7.04 to 15.84 and y from
    // 5.5 to 16.5.
    auto tri = [&](qreal x0, qreal x1, bool right) {
        QPainterPath path;
        if (right) {
            path.moveTo(x0, y + h * 0.25);
            path.lineTo(x1, y + h * 0.5);
            path.lineTo(x0, y + h * 0.75);
        } else {
            path.moveTo(x1, y + h * 0.25);
            path.lineTo(x0, y + h * 0.5);
            path.lineTo(x1, y + h * 0.75);
        }
        path.closeSubpath();
        p.drawPath(path);
    };
    auto bar = [&](qreal x0, qreal bw) { p.drawRect(QRectF(x0, y + h * 0.25, bw, h * 0.5)); };
    switch (g) {
    case Glyph::Play: tri(x + w * 0.32, x + w * 0.72, true); break;
    case Glyph::Pause:
        bar(x + w * 0.3, w * 0.14);
        bar(x + w * 0.56, w * 0.14);
        break;
    case Glyph::Stop: p.drawRect(QRectF(x + w * 0.3, y + h * 0.3, w * 0.4, h * 0.4)); break;
    case Glyph::Forward:
        tri(x + w * 0.3, x + w * 0.62, true);
        bar(x + w * 0.64, w * 0.08);
        break;
    // This is Forward mirrored about the middle of the cell: its bar from 0.64 to 0.72 becomes
    // 0.28 to 0.36. PrevScene mirrors NextScene in the same way, so a change to one of a pair
    // needs the matching change in the other.
    case Glyph::Backward:
        bar(x + w * 0.28, w * 0.08);
        tri(x + w * 0.38, x + w * 0.7, false);
        break;
    case Glyph::NextScene:
        tri(x + w * 0.2, x + w * 0.46, true);
        tri(x + w * 0.46, x + w * 0.72, true);
        bar(x + w * 0.72, w * 0.08);
        break;
    case Glyph::PrevScene:
        bar(x + w * 0.2, w * 0.08);
        tri(x + w * 0.28, x + w * 0.54, false);
        tri(x + w * 0.54, x + w * 0.8, false);
        break;
    case Glyph::Wind:
        tri(x + w * 0.22, x + w * 0.5, true);
        tri(x + w * 0.5, x + w * 0.78, true);
        break;
    case Glyph::Rewind:
        tri(x + w * 0.22, x + w * 0.5, false);
        tri(x + w * 0.5, x + w * 0.78, false);
        break;
    case Glyph::Speaker:
    case Glyph::SpeakerMuted: {
        QPainterPath path;
        path.moveTo(x + w * 0.2, y + h * 0.4);
        path.lineTo(x + w * 0.35, y + h * 0.4);
        path.lineTo(x + w * 0.55, y + h * 0.22);
        path.lineTo(x + w * 0.55, y + h * 0.78);
        path.lineTo(x + w * 0.35, y + h * 0.6);
        path.lineTo(x + w * 0.2, y + h * 0.6);
        path.closeSubpath();
        p.drawPath(path);
        // The line grows with the glyph but never gets thinner than one pixel: a width of 22 gives
        // about 1.57, and anything under 14 gives 1.
        QPen pen(ink, qMax<qreal>(1.0, w / 14));
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        if (g == Glyph::SpeakerMuted) {
            p.drawLine(QPointF(x + w * 0.62, y + h * 0.36), QPointF(x + w * 0.82, y + h * 0.64));
            p.drawLine(QPointF(x + w * 0.82, y + h * 0.36), QPointF(x + w * 0.62, y + h * 0.64));
        } else {
            // QPainter counts arcs in sixteenths of a degree, anticlockwise from three o'clock.
            // Starting at -60 and sweeping 120 gives a wave centred on the right-hand side.
            p.drawArc(QRectF(x + w * 0.45, y + h * 0.33, w * 0.25, h * 0.34), -60 * 16, 120 * 16);
        }
        break;
    }
    }
}

// Four states side by side: normal, pressed, hover, disabled.
QImage Strip(Glyph g)
{
    // The strip is 88 by 22 pixels. This format has no alpha channel, so the face colour has to
    // fill the ground behind the glyphs.
    QImage img(kCell * 4, kCell, QImage::Format_RGB32);
    img.fill(kStripFace);
    QPainter p(&img);
    for (int i = 0; i < 4; ++i) {
        const QRect cell(i * kCell, 0, kCell, kCell);
        // The dark lines lie along the top and left for a pressed button, and along the bottom and
        // right for a hovered one. The normal and disabled cells get no edge.
        if (i == 1) { // sunken
            p.setPen(QColor(kStripShadow));
            p.drawLine(cell.topLeft(), cell.topRight());
            p.drawLine(cell.topLeft(), cell.bottomLeft());
        } else if (i == 2) { // raised
            p.setPen(QColor(kStripShadow));
            p.drawLine(cell.bottomLeft(), cell.bottomRight());
            p.drawLine(cell.topRight(), cell.bottomRight());
        }
        const QColor ink = i == 3 ? QColor(kStripShadow) : (i == 2 ? QColor(0, 70, 160) : QColor(20, 20, 20));
        // The pressed glyph moves one pixel right and down, to follow the sunken edge. Shapes end
        // at about 0.82 of the cell, so the shifted glyph still stays clear of the next state.
        DrawGlyph(p, g, QRectF(cell).translated(i == 1 ? 1 : 0, i == 1 ? 1 : 0), ink);
    }
    return img;
}

// Unlike a strip, this has no state edges and just one ink colour, so it can lie on any
// background; a caller that needs a disabled or hover look has to produce it.
QImage Alpha(Glyph g, int size = kCell)
{
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    DrawGlyph(p, g, QRectF(0, 0, size, size), QColor(20, 20, 20));
    return img;
}

QImage AppIcon()
{
    QImage img(64, 64, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setBrush(QColor(30, 60, 110));
    p.setPen(Qt::NoPen);
    // The body comes first, then the lens that widens to the right from its edge, and last the red
    // dot, which has to be painted over the body to be seen.
    p.drawRoundedRect(QRectF(4, 12, 44, 40), 6, 6);
    QPainterPath lens;
    lens.moveTo(48, 24);
    lens.lineTo(60, 16);
    lens.lineTo(60, 48);
    lens.lineTo(48, 40);
    lens.closeSubpath();
    p.drawPath(lens);
    p.setBrush(QColor(220, 40, 40));
    p.drawEllipse(QPointF(14, 22), 4, 4);
    return img;
}

} // namespace

QImage LoadResourceImage(int id)
{
    switch (id) {
    case IDR_MAINFRAME: return AppIcon();
    case IDB_PLAY_STRIP: return Strip(Glyph::Play);
    case IDB_PAUSE_STRIP: return Strip(Glyph::Pause);
    case IDB_STOP_STRIP: return Strip(Glyph::Stop);
    case IDB_FORWARD_STRIP: return Strip(Glyph::Forward);
    case IDB_BACKWARD_STRIP: return Strip(Glyph::Backward);
    case IDB_NEXTSCENE_STRIP: return Strip(Glyph::NextScene);
    case IDB_PREVSCENE_STRIP: return Strip(Glyph::PrevScene);
    // The strip id for mute shows the speaker without the cross; the crossed strip is reached only
    // through LoadStripForIcon with IDI_MUTED.
    case IDB_MUTE_STRIP: return Strip(Glyph::Speaker);
    case IDB_WIND_STRIP: return Strip(Glyph::Wind);
    case IDB_REWIND_STRIP: return Strip(Glyph::Rewind);
    // From here on an icon id and its alpha bitmap id share one case, so both give the same 22 by
    // 22 transparent picture.
    case IDI_WIND: case IDB_WIND_ALPHA: return Alpha(Glyph::Wind);
    case IDI_REWIND: case IDB_REWIND_ALPHA: return Alpha(Glyph::Rewind);
    case IDI_PLAY: case IDB_PLAY_ALPHA: return Alpha(Glyph::Play);
    case IDI_PAUSE: case IDB_PAUSE_ALPHA: return Alpha(Glyph::Pause);
    case IDI_STOP: case IDB_STOP_ALPHA: return Alpha(Glyph::Stop);
    case IDI_FORWARD: case IDB_FORWARD_ALPHA: return Alpha(Glyph::Forward);
    case IDI_BACKWARD: case IDB_BACKWARD_ALPHA: return Alpha(Glyph::Backward);
    case IDI_NEXTSCENE: case IDB_NEXTSCENE_ALPHA: return Alpha(Glyph::NextScene);
    case IDI_PREVSCENE: case IDB_PREVSCENE_ALPHA: return Alpha(Glyph::PrevScene);
    case IDI_MUTE: case IDB_MUTE_ALPHA: return Alpha(Glyph::Speaker);
    case IDI_MUTED: case IDB_MUTED_ALPHA: return Alpha(Glyph::SpeakerMuted);
    default: return {};
    }
}

// Takes icon ids only and gives the four-state strip with the same glyph as that icon. A strip or
// alpha id falls through to the null image, and a new icon needs a case both here and in
// LoadResourceImage.
QImage LoadStripForIcon(int iconId)
{
    switch (iconId) {
    case IDI_PLAY: return Strip(Glyph::Play);
    case IDI_PAUSE: return Strip(Glyph::Pause);
    case IDI_STOP: return Strip(Glyph::Stop);
    case IDI_FORWARD: return Strip(Glyph::Forward);
    case IDI_BACKWARD: return Strip(Glyph::Backward);
    case IDI_NEXTSCENE: return Strip(Glyph::NextScene);
    case IDI_PREVSCENE: return Strip(Glyph::PrevScene);
    case IDI_MUTE: return Strip(Glyph::Speaker);
    case IDI_MUTED: return Strip(Glyph::SpeakerMuted);
    case IDI_WIND: return Strip(Glyph::Wind);
    case IDI_REWIND: return Strip(Glyph::Rewind);
    default: return {};
    }
}

QIcon LoadResourceIcon(int id)
{
    // Any id with a picture is accepted, so a strip id would give an icon showing all four states
    // side by side. The pixmap conversion needs a running QGuiApplication, which the image
    // functions above do not ask for.
    QImage img = LoadResourceImage(id);
    return img.isNull() ? QIcon() : QIcon(QPixmap::fromImage(img));
}
