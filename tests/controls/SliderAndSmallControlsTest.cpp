/*
 * Drives five small controls with input, setter calls or painting, then reads back their state,
 * messages or pixels. The slider reports to ScrollParent through posted messages, so its test
 * processes events before it looks at the recorded list. The spin control works on the text of a
 * separate line edit, which serves as both input and output. The remaining tests check buffered
 * drawing and the position of the size grip.
 */
#include <QLineEdit>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "controls/Grippie.h"
#include "controls/MyMemDC.h"
#include "controls/NiceSliderCtrl.h"
#include "controls/NoFlickerStatic.h"
#include "controls/NumSpinCtrl.h"
#include "platform/WindowMessages.h"

namespace {

// A parent window that records the scroll messages posted to it.
class ScrollParent : public QWidget, public CMessageTarget {
public:
    ScrollParent() : CMessageTarget(this) {}
    std::vector<std::pair<int, int>> messages; // code, position

protected:
    // Window messages arrive as Qt events, so they are offered to the dispatcher first, and
    // whatever it does not handle goes to QWidget as usual.
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QWidget::event(e); }
    LRESULT OnWindowMessage(UINT msg, WPARAM w, LPARAM) override
    {
        // The low 16 bits hold the scroll code and the bits above them the position. For position
        // 500 the word is (500 << 16) | code, and the shift recovers 500.
        if (msg == WM_HSCROLL) messages.emplace_back(int(w & 0xFFFF), int(w >> 16));
        return 0;
    }
};

} // namespace

TEST(NiceSlider, JumpsToTheClickedPointAndNotifiesThePosition)
{
    ScrollParent parent;
    parent.resize(420, 60);
    auto* slider = new CNiceSliderCtrl(&parent);
    slider->setGeometry(10, 10, 400, 30);
    slider->setRange(0, 1000);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));

    const QRect ch = slider->ChannelRect();
    // QRect::right() is the last pixel inside, so 1 is added to get the true edge before halving.
    const QPoint middle((ch.left() + ch.right() + 1) / 2, slider->height() / 2);
    QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, middle);
    // The channel is at most 400 pixels for 1000 positions, so one pixel is worth 2.5 or more. An
    // exact match cannot be asked for.
    EXPECT_NEAR(slider->value(), 500, 3);
    QCoreApplication::processEvents();
    // The message was posted rather than sent, so it is recorded once events have been processed.
    // One press gives exactly one message.
    ASSERT_EQ(parent.messages.size(), 1u);
    EXPECT_EQ(parent.messages[0].first, TB_THUMBTRACK);
    EXPECT_EQ(parent.messages[0].second, slider->value());

    // Dragging follows the mouse; releasing where it is ends with position and end-of-track.
    QMouseEvent move(QEvent::MouseMove, QPointF(ch.left() + ch.width() / 4, 15), QPointF(), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    // A move event has no button of its own, so the held left button is passed in the event's set
    // of buttons. Without it this would be plain hovering, not a drag.
    QCoreApplication::sendEvent(slider, &move);
    EXPECT_NEAR(slider->value(), 250, 3);
    QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, QPoint(ch.left() + ch.width() / 4, 15));
    QCoreApplication::processEvents();
    std::vector<int> codes;
    for (auto [code, pos] : parent.messages) codes.push_back(code);
    // The press and the drag each give one track message. The release moves nothing, yet it still
    // adds the final position and the end of the track.
    EXPECT_EQ(codes, (std::vector<int>{TB_THUMBTRACK, TB_THUMBTRACK, TB_THUMBPOSITION, TB_ENDTRACK}));
    EXPECT_EQ(parent.messages.back().second, slider->value());

    // A click on the current position changes nothing and sends nothing.
    parent.messages.clear();
    const QPoint same(ch.left() + ch.width() / 4, 15);
    QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, same);
    QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, same);
    QCoreApplication::processEvents();
    EXPECT_TRUE(parent.messages.empty());

    // Beyond the ends the position stays inside the range.
    EXPECT_TRUE(slider->SetPosFromPoint(QPoint(-50, 10)));
    EXPECT_EQ(slider->value(), 0);
    EXPECT_TRUE(slider->SetPosFromPoint(QPoint(1000, 10)));
    EXPECT_EQ(slider->value(), 1000);
    // The return value tells whether the position changed. The slider is already at 1000, so the
    // same point now gives false.
    EXPECT_FALSE(slider->SetPosFromPoint(QPoint(1000, 10)));
}

TEST(NumSpin, FormatsValuesWithTrimmedZeros)
{
    CNumSpinCtrl spin;
    struct Case {
        int places;
        bool trim;
        double v;
        const char* text;
    };
    // Trimming works on the fraction: 3.00 loses its point as well and becomes 3, while 100.00
    // keeps the zeros before the point. With -1 places no digits are cut off, so 0.125 stays
    // whole. Very large and very small values come out in exponent form.
    const Case cases[] = {
        {2, true, 2.5, "2.5"},   {2, true, 3.0, "3"},       {2, true, 1e20, "1e+20"}, {2, false, 2.5, "2.50"},
        {-1, true, 0.125, "0.125"}, {0, true, 7.0, "7"},    {3, true, 1.2305, "1.23"}, {2, true, 100.0, "100"},
        {2, true, 1.5e-7, "1.5e-07"},
    };
    // One control serves all cases, so both settings are made anew each time and nothing carries
    // over from the case before.
    for (const Case& c : cases) {
        spin.SetDecimalPlaces(c.places);
        spin.SetTrimTrailingZeros(c.trim);
        EXPECT_EQ(spin.FormatValue(c.v).toStdString(), c.text) << c.v;
    }
}

TEST(NumSpin, ReadsStepsAndWrapsItsBuddy)
{
    QLineEdit edit;
    CNumSpinCtrl spin;
    spin.SetBuddy(&edit);
    spin.SetRangeAndDelta(0.0, 1.0, 0.00001);
    // The range divided by the delta would be 100000 steps, which is capped at 32767. The next
    // range gives 10 / 0.5 = 20 and is not affected.
    EXPECT_EQ(spin.StepCount(), 32767);
    spin.SetRangeAndDelta(0.0, 10.0, 0.5);
    EXPECT_EQ(spin.StepCount(), 20);

    // Text that is no number or lies outside the range reads as the minimum. Note that 11 gives 0,
    // not the nearer limit 10.
    for (auto [text, value] : {std::pair{"12abc", 0.0}, {"", 0.0}, {"11", 0.0}, {"-1", 0.0}, {"2.5", 2.5}, {"10", 10.0}}) {
        edit.setText(text);
        EXPECT_DOUBLE_EQ(spin.GetPos(), value) << text;
    }
    edit.setText("2.5");
    // One step is 0.5, so 2.5 becomes 3, which is step 3 / 0.5 = 6. Two steps back then give 2.
    spin.OnDeltaPos(1);
    EXPECT_EQ(edit.text(), "3");
    EXPECT_EQ(spin.IntPos(), 6);
    spin.OnDeltaPos(-2);
    EXPECT_EQ(edit.text(), "2");

    edit.setText("10");
    spin.OnDeltaPos(1); // no wrap: stays at the maximum
    EXPECT_EQ(edit.text(), "10");
    spin.SetWrap(true);
    spin.OnDeltaPos(1); // wraps to the minimum
    EXPECT_EQ(edit.text(), "0");
    spin.OnDeltaPos(-1);
    EXPECT_EQ(edit.text(), "10");

    spin.SetFormatString("%.3f");
    spin.SetPos(1.5);
    // The format string now decides the text, so the trailing zeros stay although 1.5 would need
    // one digit.
    EXPECT_EQ(edit.text(), "1.500");
    spin.SetIntPos(20.0); // above the maximum
    EXPECT_EQ(spin.IntPos(), 20);
    spin.SetIntPos(-3.0);
    // A negative step is pulled up to 0, so the position stays within 0 to 20.
    EXPECT_EQ(spin.IntPos(), 0);
}

TEST(NoFlickerStatic, RepaintsThroughAnOffscreenBufferEvenForTheSameText)
{
    CNoFlickerStatic label(nullptr, Qt::AlignRight);
    EXPECT_EQ(label.Format(), Qt::AlignRight);
    // Justified alignment is not kept: the control falls back to left.
    EXPECT_EQ(CNoFlickerStatic(nullptr, Qt::AlignJustify).Format(), Qt::AlignLeft);
    label.resize(120, 20);
    label.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&label));
    label.SetText("Capturing");
    EXPECT_EQ(label.Text(), "Capturing");
    // Taken before the same text is set again, so a rise proves that a repaint follows even
    // without a change. The paint comes through the event loop, hence the wait.
    const int before = label.PaintCount();
    label.UpdateText("Capturing");
    QTRY_VERIFY(label.PaintCount() > before);
    const QImage shot = label.grab().toImage();
    // Painted in the button face colour, with text towards the right.
    EXPECT_EQ(shot.pixelColor(2, 2), label.palette().color(QPalette::Button));
    // Searches the right half, x from 60 to 119, for one pixel that is not the face colour.
    bool inkRight = false;
    for (int x = 60; x < 120 && !inkRight; ++x)
        for (int y = 0; y < 20; ++y)
            if (shot.pixelColor(x, y) != label.palette().color(QPalette::Button)) inkRight = true;
    EXPECT_TRUE(inkRight);
}

TEST(MyMemDC, CollectsDrawingAndCopiesItToTheTargetAtOnce)
{
    QImage target(40, 30, QImage::Format_RGB32);
    target.fill(Qt::white);
    {
        QPainter screen(&target);
        {
            // The inner scope matters: the destructor copies the buffer, so it must run while the
            // outer painter is still active and before the target is read.
            CMyMemDC dc(&screen, QRect(10, 5, 20, 20), QColor(1, 2, 3));
            dc.fillRect(QRect(15, 10, 5, 5), Qt::red); // in the target's coordinates
            EXPECT_EQ(target.pixelColor(16, 11), QColor(Qt::white)) << "nothing reaches the target before the end";
        }
    }
    EXPECT_EQ(target.pixelColor(16, 11), QColor(Qt::red));
    // Inside the rectangle but never drawn on, so the buffer's own background arrives here.
    EXPECT_EQ(target.pixelColor(11, 6), QColor(1, 2, 3));
    EXPECT_EQ(target.pixelColor(5, 5), QColor(Qt::white));
    // The rectangle covers x 10 to 29 and y 5 to 24, so this is the first pixel diagonally beyond
    // it and must stay white.
    EXPECT_EQ(target.pixelColor(30, 25), QColor(Qt::white));
}

TEST(Grippie, SitsInTheBottomRightCornerAfterEveryResize)
{
    QWidget dialog;
    dialog.resize(300, 200);
    CGrippie grip(&dialog);
    ASSERT_TRUE(grip.Create());
    // A 300 x 200 dialog has its last pixel at (299, 199).
    EXPECT_EQ(grip.geometry().bottomRight(), QPoint(299, 199));
    dialog.resize(500, 350);
    // The grip is moved by this explicit call after the dialog has been resized.
    grip.Reposition();
    EXPECT_EQ(grip.geometry().bottomRight(), QPoint(499, 349));
    EXPECT_EQ(grip.cursor().shape(), Qt::SizeFDiagCursor);
}
