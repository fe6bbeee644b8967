// The progress window on real widgets (offscreen): caption, remaining time, bar, cancel and modality,
// and the DV frame scan driven through it.
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QMouseEvent>
#include <gtest/gtest.h>

#include "app/ProgressWnd.h"
#include "dv/DVFile.h"
#include "platform/MessageBoxService.h"
#include "tests/common/TestSupport.h"

namespace {

// Uses the progress window as a long job does: SetPos and SetText report progress, PumpMessages
// lets input in, and IsCancelled tells the outcome. Child widgets are found by object name. Tests
// of the remaining time replace the clock with a local variable, so time passes only when they add
// to it. Cancelling is done by posting an event and then pumping, and the last test leaves that
// pumping to the DV frame scan.
QLabel* Remaining(CProgressWnd& w) { return w.findChild<QLabel*>("ctl13"); }
QProgressBar* Bar(CProgressWnd& w) { return w.findChild<QProgressBar*>("ctl12"); }
QPushButton* CancelButton(CProgressWnd& w) { return w.findChild<QPushButton*>("ctl10"); }

TEST(ProgressWndTest, CaptionShowsThePercentOnce)
{
    CProgressWnd w(nullptr, "Exporting");
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.windowTitle().toStdString(), "Exporting");
    // Counts title changes: repeating 37 must leave the count at 1, and only 38 raises it.
    int titles = 0;
    QObject::connect(&w, &QWidget::windowTitleChanged, [&titles] { ++titles; });
    w.SetPos(37);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.windowTitle().toStdString(), "Exporting [37%]");
    w.SetPos(37);
    EXPECT_EQ(titles, 1);
    w.SetPos(38);
    EXPECT_EQ(titles, 2);
    // Controls sit in the order the layout gives them: bar left of Cancel, the remaining time below.
    ASSERT_NE(CancelButton(w), nullptr);
    EXPECT_EQ(CancelButton(w)->text().toStdString(), " Cancel ");
    EXPECT_LT(Bar(w)->geometry().right(), CancelButton(w)->geometry().left());
    EXPECT_GT(Remaining(w)->geometry().top(), Bar(w)->geometry().bottom());
    EXPECT_EQ(w.width(), 410);
}

// The time left is elapsed * (100 - percent) / percent, and the texts round up. 20 s at 10% leaves
// 180 s, shown as 4 minutes; 12 s at 50% leaves 12 s, shown as 15; 100 s at 1% leaves 9900 s, or 2
// h 45 min, shown as 46.
TEST(ProgressWndTest, RemainingTimeEstimates)
{
    struct Case {
        int64_t elapsed;
        int32_t percent;
        std::string text;
    };
    const Case cases[] = {
        {20, 10, "4 Minutes Remaining"},
        {12, 50, "15 Seconds Remaining"},
        {100, 1, "2 Hours 46 Mins Remaining"},
        {9, 90, ""},  // one second or less keeps the previous text
        {4, 50, ""},  // too early to guess
    };
    for (const Case& c : cases) {
        int64_t now = 1000;
        CProgressWnd w(nullptr, "Job");
        // The clock is replaced before StartModal so that the job's start is also taken from it.
        // The lambda refers to the local variable, which is declared first and so outlives the
        // window.
        w.SetClock([&now] { return now; });
        ASSERT_TRUE(w.StartModal());
        now += c.elapsed;
        w.SetPos(c.percent);
        EXPECT_EQ(Remaining(w)->text().toStdString(), c.text) << c.elapsed << " s at " << c.percent << "%";
    }
    // The text is worked out again only two seconds after the last estimate.
    int64_t now = 1000;
    CProgressWnd w(nullptr, "Job");
    w.SetClock([&now] { return now; });
    w.StartModal();
    now += 20;
    w.SetPos(10);
    // At 1021 only one second has passed since the estimate at 1020, so the old text stays
    // although the percentage has jumped.
    now += 1;
    w.SetPos(50);
    EXPECT_EQ(Remaining(w)->text().toStdString(), "4 Minutes Remaining");
    // At 1022 the two seconds are up: 22 s at 50% leaves 22 s, shown as 25.
    now += 1;
    w.SetPos(50);
    EXPECT_EQ(Remaining(w)->text().toStdString(), "25 Seconds Remaining");
}

TEST(ProgressWndTest, BarReachesTheEnd)
{
    CProgressWnd w(nullptr, "Job");
    std::vector<int> seen;
    QObject::connect(Bar(w), &QProgressBar::valueChanged, [&seen](int v) { seen.push_back(v); });
    w.SetPos(40);
    EXPECT_EQ(Bar(w)->value(), 40);
    seen.clear();
    // SetPos returns the position before the call, here 40.
    EXPECT_EQ(w.SetPos(100), 40);
    // The bar goes to the end, back one and to the end again. The signal fires only on a change of
    // value, so the list shows each move.
    EXPECT_EQ(seen, (std::vector<int>{100, 99, 100}));
    w.SetPos(250); // above the range stays at the end
    EXPECT_EQ(Bar(w)->value(), 100);
    w.SetText("File %d of %d: %s", 2, 7, "clip.avi");
    EXPECT_EQ(w.findChild<QLabel*>("ctl11")->text().toStdString(), "File 2 of 7: clip.avi");
}

TEST(ProgressWndTest, EscOrCancelWhilePumpingEndsTheModalState)
{
    for (const bool click : {false, true}) {
        QWidget owner;
        owner.resize(600, 400);
        owner.show();
        // Made on the heap so that the test can check the owner both after the window has closed
        // and after the object is deleted.
        auto* w = new CProgressWnd(&owner, "Scanning");
        ASSERT_TRUE(w->StartModal());
        EXPECT_FALSE(owner.isEnabled());
        EXPECT_TRUE(w->isVisible());
        w->PumpMessages();
        EXPECT_FALSE(w->IsCancelled());
        if (click) {
            // A left-button release over Cancel, seen while pumping.
            QPushButton* b = CancelButton(*w);
            const QPointF local(b->width() / 2.0, b->height() / 2.0);
            const QPointF global = b->mapToGlobal(local);
            // The event queue takes ownership of a posted event and deletes it, so it must come
            // from new. Nothing is delivered until the next pump.
            QApplication::postEvent(b, new QMouseEvent(QEvent::MouseButtonRelease, local, global, Qt::LeftButton,
                                                       Qt::NoButton, Qt::NoModifier));
        } else {
            QApplication::postEvent(w, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
        }
        w->PumpMessages();
        EXPECT_TRUE(w->IsCancelled());
        EXPECT_FALSE(w->isVisible());
        QApplication::processEvents(); // the posted close
        EXPECT_FALSE(w->HasWindow());
        EXPECT_TRUE(owner.isEnabled());
        delete w;
        EXPECT_TRUE(owner.isEnabled());
    }
    // Without modality a cancel only hides the window; deleting it is the owner's job.
    QWidget owner;
    owner.show();
    // Declared after its owner, so it is destroyed first; otherwise the owner would try to delete
    // a child that lives on the stack.
    CProgressWnd w(&owner, "Job");
    w.SetPos(5);
    QApplication::postEvent(&w, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    w.PumpMessages();
    EXPECT_TRUE(w.IsCancelled());
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(w.HasWindow());
    EXPECT_TRUE(owner.isEnabled());
    w.DestroyWindow();
    EXPECT_EQ(w.SetPos(70), 5); // window-less: the stored position, nothing else
    // Still 5, which shows that the 70 before it was not stored.
    EXPECT_EQ(w.SetPos(80), 5);
}

TEST(ProgressWndTest, DrivesAndCancelsTheDvScan)
{
    CMessageBoxRecorder boxes;
    CDVFile f;
    ASSERT_NE(f.Open(QString::fromStdString(vokt::test::Media("dv625.dv")), false), kNoFile);
    {
        CProgressWnd w(nullptr, "Scanning");
        w.StartModal();
        ASSERT_TRUE(f.ScanFrames(&w));
        EXPECT_EQ(w.windowTitle().toStdString(), "Scanning [100%]");
        EXPECT_EQ(Bar(w)->value(), 100);
    }
    f.ClearBreakMaps();
    CProgressWnd w(nullptr, "Scanning");
    w.StartModal();
    // Posted before the scan starts, so the key is still waiting when the scan runs and is seen
    // only because the scan pumps messages through the window it was given.
    QApplication::postEvent(&w, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    EXPECT_FALSE(f.ScanFrames(&w));
    EXPECT_EQ(f.m_lastError, 7);
    ASSERT_EQ(boxes.Requests().size(), 1u);
    EXPECT_EQ(boxes.Requests()[0].text.toStdString(), "Operation Cancelled");
}

} // namespace
