/*
 * Renders CHoverButton with grab() and compares single pixels or whole pictures, so each look is
 * judged by what reaches the screen. The first tests feed it strips of four equal pictures and
 * change its state through events and setters, while the later ones cover the program's own
 * resources, the alternate pictures, the premultiplied alpha images and the counting of clicks.
 * ColourStrip gives each look its own solid colour, which lets Drawn identify the chosen picture
 * from one pixel.
 */
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "controls/HoverButton.h"
#include "controls/ResourceImages.h"

namespace {

// A strip of four solid pictures, 10 x 8 each: red, green, blue, yellow.
QImage ColourStrip()
{
    // Four pictures of 10 pixels make the width of 40. Each painter below is a temporary that ends
    // with its statement, so no painter is still active on the image when it is returned.
    QImage s(40, 8, QImage::Format_RGB32);
    const QColor colours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow};
    for (int i = 0; i < 4; ++i) QPainter(&s).fillRect(i * 10, 0, 10, 8, colours[i]);
    return s;
}

// The point (5, 4) is near the middle of a 10 x 8 picture, away from its edges. grab() paints
// synchronously, so a state change shows here without running the event loop.
QColor Drawn(CHoverButton& b) { return b.grab().toImage().pixelColor(5, 4); }

} // namespace

TEST(HoverButton, DrawsNormalHoverPressedDisabledAndDownLooks)
{
    QWidget parent;
    // Declared after its parent, so it is destroyed first. In the other order the parent's
    // destructor would try to delete this stack object.
    CHoverButton b(&parent);
    b.LoadStrip(ColourStrip());
    // The button takes the size of one picture: 40 / 4 = 10 wide and the full 8 high.
    EXPECT_EQ(b.size(), QSize(10, 8));
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));

    EXPECT_EQ(b.CurrentLook(), CHoverButton::LookNormal);
    EXPECT_EQ(Drawn(b), QColor(Qt::red));

    // A synthetic event makes the hover state independent of where the real pointer is. sendEvent
    // delivers it before returning, so the next line can already check the result.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QCoreApplication::sendEvent(&b, &enter);
    EXPECT_TRUE(b.IsHovering());
    EXPECT_EQ(Drawn(b), QColor(Qt::blue)); // the third picture

    // The strip's order is normal, pressed, hover, disabled. Hover still holds here, so green
    // shows that pressed wins over it.
    b.setDown(true); // held by the mouse
    EXPECT_EQ(Drawn(b), QColor(Qt::green));
    b.setDown(false);

    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&b, &leave);
    EXPECT_FALSE(b.IsHovering());
    EXPECT_EQ(Drawn(b), QColor(Qt::red));

    // Neither the mouse nor setDown is involved: the latch alone selects the pressed picture, even
    // with the pointer outside.
    b.SetDownState(true); // latched by the owner
    EXPECT_EQ(Drawn(b), QColor(Qt::green));
    b.setEnabled(false); // disabled wins over the latch
    EXPECT_EQ(Drawn(b), QColor(Qt::yellow));
    b.setEnabled(true);
    b.SetDownState(false);
    EXPECT_EQ(Drawn(b), QColor(Qt::red));
}

TEST(HoverButton, ProgramStripsGiveTwentyTwoPixelButtonsInThePaletteColours)
{
    QWidget parent;
    CHoverButton b(&parent);
    b.LoadBitmaps(IDI_PLAY, IDB_PLAY_STRIP, 0);
    // Four pictures of 22 pixels side by side give 88, hence the 22 x 22 button checked next.
    EXPECT_EQ(LoadResourceImage(IDB_PLAY_STRIP).size(), QSize(88, 22));
    EXPECT_EQ(b.size(), QSize(22, 22));
    // The strip's face grey is drawn in the palette's button colour, and follows a colour change.
    EXPECT_EQ(b.grab().toImage().pixelColor(2, 11), b.palette().color(QPalette::Button));
    QPalette p = b.palette();
    p.setColor(QPalette::Button, QColor(10, 80, 30));
    b.setPalette(p);
    EXPECT_EQ(b.grab().toImage().pixelColor(2, 11), QColor(10, 80, 30));
    // The four pictures differ.
    const QImage strip = LoadResourceImage(IDB_PLAY_STRIP);
    // The offsets are multiples of 22: 0 is the normal picture, 44 the hover one and 66 the
    // disabled one.
    EXPECT_NE(strip.copy(0, 0, 22, 22), strip.copy(44, 0, 22, 22));
    EXPECT_NE(strip.copy(0, 0, 22, 22), strip.copy(66, 0, 22, 22));
    for (int id : {IDB_PAUSE_STRIP, IDB_STOP_STRIP, IDB_FORWARD_STRIP, IDB_BACKWARD_STRIP, IDB_NEXTSCENE_STRIP,
                   IDB_PREVSCENE_STRIP, IDB_MUTE_STRIP})
        EXPECT_EQ(LoadResourceImage(id).size(), QSize(88, 22)) << id;
    // An id without a picture yields a null image.
    EXPECT_TRUE(LoadResourceImage(9999).isNull());
}

TEST(HoverButton, TheAlternateStateShowsTheAlternatePictures)
{
    CHoverButton b;
    QImage alternate(40, 8, QImage::Format_RGB32);
    // One colour over the whole strip means that the sampled pixel is magenta whichever of the
    // four pictures is cut out.
    alternate.fill(Qt::magenta);
    b.LoadStrip(ColourStrip(), alternate);
    EXPECT_EQ(Drawn(b), QColor(Qt::red));
    b.SetAlternateState(true);
    EXPECT_EQ(Drawn(b), QColor(Qt::magenta));
    b.SetAlternateState(false);
    EXPECT_EQ(Drawn(b), QColor(Qt::red));

    // The Mute button's muted pictures differ from its normal ones.
    CHoverButton mute;
    mute.LoadBitmaps(IDI_MUTE, IDB_MUTE_STRIP, IDI_MUTED);
    const QImage normal = mute.grab().toImage();
    mute.SetAlternateState(true);
    EXPECT_NE(mute.grab().toImage(), normal);
    // Without alternate pictures the state changes nothing.
    CHoverButton play;
    // The last argument is the alternate id, and 0 means that there is none.
    play.LoadBitmaps(IDI_PLAY, IDB_PLAY_STRIP, 0);
    const QImage before = play.grab().toImage();
    play.SetAlternateState(true);
    EXPECT_EQ(play.grab().toImage(), before);
}

TEST(HoverButton, AlphaImagesArePremultipliedAndTheDisabledOneIsAShadow)
{
    CHoverButton b;
    QImage img(2, 1, QImage::Format_ARGB32);
    // Premultiplying scales each channel by alpha / 255 with integer division: 200 * 128 / 255 =
    // 100, 100 gives 50 and 50 gives 25. The second pixel has alpha 0, so it must vanish whatever
    // its colour.
    img.setPixel(0, 0, qRgba(200, 100, 50, 128));
    img.setPixel(1, 0, qRgba(255, 255, 255, 0));
    b.LoadAlphaImages(img, QImage());
    const QRgb n = reinterpret_cast<const QRgb*>(b.AlphaNormal().constScanLine(0))[0];
    EXPECT_EQ(qRed(n), 200 * 128 / 255);
    EXPECT_EQ(qGreen(n), 100 * 128 / 255);
    EXPECT_EQ(qBlue(n), 50 * 128 / 255);
    EXPECT_EQ(qAlpha(n), 128);
    // The disabled image keeps the source's alpha but replaces its colour with the palette's dark
    // one, premultiplied in the same way. A fully transparent source pixel therefore becomes the
    // word 0.
    const QColor shadow = b.palette().color(QPalette::Dark);
    const QRgb d = reinterpret_cast<const QRgb*>(b.AlphaDisabled().constScanLine(0))[0];
    EXPECT_EQ(qRed(d), shadow.red() * 128 / 255);
    EXPECT_EQ(qAlpha(d), 128);
    EXPECT_EQ(reinterpret_cast<const QRgb*>(b.AlphaDisabled().constScanLine(0))[1], 0u);
    EXPECT_TRUE(b.AlphaDown().isNull());
    b.LoadAlphaBitmaps(IDB_MUTE_ALPHA, IDB_MUTED_ALPHA);
    EXPECT_FALSE(b.AlphaDown().isNull());
}

TEST(HoverButton, ADoubleClickCountsAsTwoClicksAndTheTooltipNeedsText)
{
    CHoverButton b;
    b.LoadStrip(ColourStrip());
    b.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
    QSignalSpy clicks(&b, &QAbstractButton::clicked);
    // What a double click delivers: press, release, press, double click, release.
    QTest::mouseClick(&b, Qt::LeftButton, Qt::NoModifier, QPoint(5, 4));
    QTest::mousePress(&b, Qt::LeftButton, Qt::NoModifier, QPoint(5, 4));
    QTest::mouseDClick(&b, Qt::LeftButton, Qt::NoModifier, QPoint(5, 4));
    QTest::mouseRelease(&b, Qt::LeftButton, Qt::NoModifier, QPoint(5, 4));
    // The press and the double click share one release, so that sequence adds one click to the one
    // from mouseClick.
    EXPECT_EQ(clicks.count(), 2);
    // A double click alone (the second press folded into it) still gives its click.
    QTest::mouseDClick(&b, Qt::LeftButton, Qt::NoModifier, QPoint(5, 4));
    QTest::mouseRelease(&b, Qt::LeftButton, Qt::NoModifier, QPoint(5, 4));
    EXPECT_EQ(clicks.count(), 3);
    EXPECT_TRUE(b.toolTip().isEmpty());
    b.SetToolTipText("");
    EXPECT_TRUE(b.toolTip().isEmpty());
    b.SetToolTipText("Play");
    EXPECT_EQ(b.toolTip(), "Play");
}
