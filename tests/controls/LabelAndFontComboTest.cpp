// The label control's drawing (gradient bands, centring, blinking, transparency) and clicks, and the
// font list with its tip window, offscreen.
#include "controls/FontPreviewCombo.h"
#include "controls/Label.h"
#include "tests/common/Waiting.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace
{

// Rows of the image holding a pixel of the colour (the text's ink).
std::pair<int, int> InkRows(const QImage &img, QColor ink)
{
    // Both stay -1 when the colour does not occur, so callers test the first value for a negative
    // number to learn that no text was drawn.
    int first = -1, last = -1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (QColor(img.pixel(x, y)) == ink) {
                if (first < 0)
                    first = y;
                last = y;
                // One matching pixel settles the row. This leaves just the inner loop, so later
                // rows still move the last row down. The comparison is exact, so blended pixels at
                // the glyph edges do not count.
                break;
            }
    return {first, last};
}

} // namespace

TEST(Label, GradientBandsFollowTheWidth)
{
    // Narrow labels get one band per pixel, while 250 and 500 pixels both get 100 bands of width /
    // 100 pixels. At 250 pixels, 100 bands of 2 would cover just 200, which is why the far edge of
    // the last band is checked as well.
    struct Case {
        int width, bands, bandWidth;
    };
    for (Case c : {Case{40, 40, 1}, Case{500, 100, 5}, Case{250, 100, 2}}) {
        CLabel label(QString(), nullptr);
        label.resize(c.width, 20);
        label.SetBackground(QColor(0, 0, 0), QColor(200, 100, 50), true);
        const auto bands = label.GradientBands();
        ASSERT_EQ(int(bands.size()), c.bands) << c.width;
        EXPECT_EQ(bands.front().colour, QColor(0, 0, 0));
        EXPECT_EQ(bands.front().width, c.bandWidth);
        EXPECT_EQ(bands.back().left + bands.back().width, c.width) << "the last band reaches the edge";
        // Channel steps of (high - low) / n with 8 fractional bits.
        const int n = c.bands;
        // The division comes before the multiplication, as in a running sum of rounded steps. With
        // n = 100 the step is 51200 / 100 = 512, and 512 * 50 >> 8 = 100, half of the red value
        // 200.
        EXPECT_EQ(bands[size_t(n / 2)].colour.red(), ((200 << 8) / n * (n / 2)) >> 8);
        const QImage img = label.grab().toImage();
        // The stride samples seven bands for either count: 40 / 7 + 1 = 6 visits 0 to 36, and 100
        // / 7 + 1 = 15 visits 0 to 90. This ties the computed list to the pixels really painted.
        for (size_t i = 0; i < bands.size(); i += bands.size() / 7 + 1)
            EXPECT_EQ(QColor(img.pixel(bands[i].left, 10)), bands[i].colour) << c.width << " band " << i;
    }
}

TEST(Label, CentringBlinkingAndTransparency)
{
    QWidget page;
    page.resize(300, 120);
    // Without this the page would not paint its red background, which the transparent label has to
    // let through at the end.
    page.setAutoFillBackground(true);
    QPalette pal = page.palette();
    pal.setColor(QPalette::Window, QColor(255, 0, 0));
    page.setPalette(pal);
    // The page is the parent and deletes the label, so there is no delete here.
    auto *label = new CLabel(QStringLiteral("Middle"), &page, SS_CENTERIMAGE);
    label->setGeometry(0, 0, 300, 120);
    // The setters return the label and can be chained. Pure blue on white is the ink that InkRows
    // looks for below.
    label->SetBackground(QColor(255, 255, 255)).SetTextColor(QColor(0, 0, 255)).SetPointSize(14);
    page.show();

    auto [top, bottom] = InkRows(label->grab().toImage(), QColor(0, 0, 255));
    ASSERT_GE(top, 0);
    // The label is 120 high, so its middle is at 60. The 8 pixels of slack allow for letters that
    // do not fill their line evenly.
    EXPECT_NEAR((top + bottom) / 2.0, 60, 8) << "one line is centred vertically";
    label->SetLabelText(QStringLiteral("Top\r\nline"));
    std::tie(top, bottom) = InkRows(label->grab().toImage(), QColor(0, 0, 255));
    EXPECT_LT(top, 10) << "with a line break only horizontally";

    // Blinking: the text starts hidden, shows on the next tick; off shows it for good.
    label->SetLabelText(QStringLiteral("Blink"));
    label->SetTextBlink(true);
    // No events have been processed since blinking was switched on, so no tick can have turned the
    // text on yet.
    EXPECT_FALSE(label->BlinkPhase());
    EXPECT_EQ(InkRows(label->grab().toImage(), QColor(0, 0, 255)).first, -1);
    // The limit is an upper bound: the wait ends as soon as the phase changes.
    QTRY_VERIFY_WITH_TIMEOUT(label->BlinkPhase(), 5000);
    EXPECT_GE(InkRows(label->grab().toImage(), QColor(0, 0, 255)).first, 0);
    label->SetTextBlink(false);
    EXPECT_FALSE(label->IsBlinking());
    // Several rounds are needed because a leftover tick could hide the text after a first look had
    // found it.
    for (int i = 0; i < 3; ++i) {
        vokt::test::ProcessEventsPastTimers(200); // a blink came due meanwhile
        EXPECT_GE(InkRows(label->grab().toImage(), QColor(0, 0, 255)).first, 0);
    }

    // Transparent: the page's red shows around the text.
    label->SetTransparent(true);
    // The page is grabbed instead of the label, since what shows through belongs to the parent.
    // The pixel (3, 3) lies in the corner, well away from the centred word.
    const QImage shot = page.grab().toImage();
    EXPECT_EQ(QColor(shot.pixel(3, 3)), QColor(255, 0, 0));
    EXPECT_GE(InkRows(shot, QColor(0, 0, 255)).first, 0);
}

TEST(Label, ClicksOpenLinksOrTellTheOwner)
{
    std::vector<QUrl> opened;
    // The opener is static, so it serves every label and outlives this one. It collects the
    // addresses instead of starting a browser or mail program.
    CLabel::SetLinkOpenerForTest([&](const QUrl &u) {
        opened.push_back(u);
        return true;
    });
    CLabel label(QStringLiteral("someone@example.org"));
    label.resize(200, 20);
    QSignalSpy notified(&label, &CLabel::Notify);

    QTest::mouseClick(&label, Qt::LeftButton);
    EXPECT_TRUE(opened.empty()) << "a plain label does nothing";
    label.SetMailtoLink(true);
    // Making it a link also sets the notify style, which a label needs to react to clicks.
    EXPECT_TRUE(label.StaticStyle() & SS_NOTIFY);
    QTest::mouseClick(&label, Qt::LeftButton);
    label.SetUrlLink(true).SetUrl(QStringLiteral("https://example.org/help"));
    QTest::mouseClick(&label, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 2u);
    // No address was set for the first link, so the label's own text was used behind the mailto
    // scheme.
    EXPECT_EQ(opened[0].toString(), "mailto:someone@example.org");
    EXPECT_EQ(opened[1].toString(), "https://example.org/help");
    // With the second argument true, a click is reported to the owner and opens nothing: the list
    // stays at two. The single notification also shows that the earlier clicks sent none.
    label.SetUrlLink(true, true);
    QTest::mouseClick(&label, Qt::LeftButton);
    EXPECT_EQ(opened.size(), 2u);
    ASSERT_EQ(notified.count(), 1);
    EXPECT_EQ(notified[0][0].toInt(), CLabel::kNotifyClicked);
    // The lambda refers to the local vector, so it must be taken out before the vector goes away.
    CLabel::SetLinkOpenerForTest(nullptr);
}

TEST(FontPreviewCombo, ListsTheFontsAndTheTipFollowsTheHighlight)
{
    {
        CFontPreviewCombo styled;
        // The style has to be set before Init, which fills the list and decides whether sample
        // fonts are made.
        styled.m_style = 2;
        styled.Init();
        EXPECT_EQ(styled.FontsMade(), styled.count()) << "a font per face for the samples";
        EXPECT_GT(styled.WidestName(), 0);
        EXPECT_GT(styled.WidestSample(), 0);
    }
    CFontPreviewCombo combo;
    combo.m_style = 1;
    combo.Init();
    ASSERT_GT(combo.count(), 1);
    EXPECT_EQ(combo.FontsMade(), 0) << "style 1 makes no fonts of its own";
    EXPECT_EQ(combo.currentIndex(), 0);
    const int liberation = combo.findText(QStringLiteral("Liberation Sans"));
    // findText gives -1 when the face is not installed, and the remaining checks need its row.
    ASSERT_GE(liberation, 0);
    EXPECT_EQ(combo.itemData(liberation).toInt(), CFontPreviewCombo::kTrueTypeFontType);
    EXPECT_EQ(combo.MeasureItem(liberation), 18);

    combo.show();
    combo.showPopup();
    QAbstractItemView *list = combo.view();
    // Moving the view's current index stands in for the highlight following the mouse or keys. The
    // tip reacts later, so its text and visibility are awaited.
    list->setCurrentIndex(list->model()->index(liberation, 0));
    CFontTipWnd *tip = combo.TipWindow();
    ASSERT_NE(tip, nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(tip->isVisible() && tip->TipText() == "Liberation Sans", 5000);
    EXPECT_EQ(tip->TipFont().family(), "Liberation Sans") << "the name in its own font";
    EXPECT_EQ(tip->TipFont().pixelSize(), 26);
    const QRect item = list->visualRect(list->currentIndex());
    // The tip stands 5 pixels to the right of the list, with its top level with the highlighted
    // row.
    EXPECT_EQ(tip->x(), list->mapToGlobal(QPoint(list->width(), 0)).x() + 5);
    EXPECT_EQ(tip->y(), list->mapToGlobal(item.topLeft()).y());

    // Picks a row that is not the current one, so that the tip has to change. The earlier check
    // for more than one entry guarantees that it exists.
    const int other = liberation == 0 ? 1 : 0;
    list->setCurrentIndex(list->model()->index(other, 0));
    QTRY_VERIFY_WITH_TIMEOUT(tip->TipText() == combo.itemText(other), 5000);
    combo.hidePopup();
    // Checked without waiting: the tip must not linger until a timer or event removes it.
    EXPECT_FALSE(tip->isVisible()) << "closing the list hides the tip at once";
}
