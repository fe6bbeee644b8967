#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/AboutDlg.h"
#include "app/ProcessGlobals.h"
#include "app/WindowLayout.h"
#include "controls/FilePickers.h"

TEST(AboutBox, ShowsTheProductAndOpensItsWebAddress)
{
    CAboutDlg about;
    EXPECT_EQ(about.windowTitle(), "About VOKT Pro");
    const QString text = about.TextControl()->toPlainText();
    EXPECT_TRUE(text.startsWith("VOKT Pro 6")) << text.toStdString();
    EXPECT_TRUE(text.contains("Version "));
    EXPECT_TRUE(about.TextControl()->toHtml().contains("href=\"https://"));

    // A click on the link hands it to the desktop and leaves the selection alone.
    QTextCursor c = about.TextControl()->textCursor();
    c.setPosition(3);
    about.TextControl()->setTextCursor(c);
    QSignalSpy opened(about.TextControl(), &CAutoRichEditCtrl::LinkOpened);
    emit about.TextControl()->anchorClicked(QUrl("https://vokt-pro.example.org/"));
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(about.TextControl()->textCursor().position(), 3);
    EXPECT_TRUE(about.TextControl()->toPlainText().startsWith("VOKT Pro 6"));
}

TEST(AspectRatioDialog, PresetsWideAndReportsTheChoiceOnlyAfterOk)
{
    {
        CAspectRatioSelect d;
        EXPECT_TRUE(d.m_wide);
        QTimer::singleShot(0, &d, [&] {
            EXPECT_TRUE(d.WideButton()->isChecked());
            EXPECT_EQ(d.windowTitle(), "Fix Aspect Ratio");
            d.NarrowButton()->click();
            d.accept();
        });
        EXPECT_EQ(d.exec(), QDialog::Accepted);
        EXPECT_FALSE(d.m_wide);
    }
    {
        CAspectRatioSelect d;
        d.m_wide = false;
        QTimer::singleShot(0, &d, [&] {
            EXPECT_TRUE(d.NarrowButton()->isChecked());
            d.WideButton()->click();
            d.reject();
        });
        EXPECT_EQ(d.exec(), QDialog::Rejected);
        EXPECT_FALSE(d.m_wide) << "Cancel leaves the member unchanged";
    }
}

TEST(CenterWindowOnScreen, CentresAndKeepsLargeWindowsAtTheEdge)
{
    const QSize screen(1280, 1024);
    EXPECT_EQ(CenteredOnScreen(QSize(400, 300), screen, screen), QPoint(440, 362));
    EXPECT_EQ(CenteredOnScreen(QSize(2000, 300), screen, screen), QPoint(0, 362));
    EXPECT_EQ(CenteredOnScreen(QSize(400, 1100), screen, screen), QPoint(440, 0));
    // A smaller usable area (a panel at the bottom) pulls the window up.
    EXPECT_EQ(CenteredOnScreen(QSize(400, 1000), screen, QSize(1280, 990)), QPoint(440, 0));
    EXPECT_EQ(CenteredOnScreen(QSize(400, 900), screen, QSize(1280, 950)), QPoint(440, 50));
}

namespace {
// Other cases of the program set the reel names: they are looked at once, before any case runs.
struct ReelNamesAtStart : ::testing::Environment {
    static inline bool splitEmpty = false, captureEmpty = false;
    void SetUp() override
    {
        splitEmpty = SplitReelName.isEmpty();
        captureEmpty = CaptureReelName().isEmpty();
    }
};
[[maybe_unused]] ::testing::Environment* const reelNamesAtStart = ::testing::AddGlobalTestEnvironment(new ReelNamesAtStart);
} // namespace

TEST(ReelNames, AreEmptyAtStartAndKeepTheirValueForTheRun)
{
    EXPECT_TRUE(ReelNamesAtStart::splitEmpty);
    EXPECT_TRUE(ReelNamesAtStart::captureEmpty);
    CurrentReelName = "A001";
    EXPECT_EQ(CurrentReelName, "A001");
    CurrentReelName.clear();
}
