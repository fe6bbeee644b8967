// The drag-and-drop file list, driven with the mouse and keyboard through QTest on the offscreen
// platform: rows dragged up, down and nowhere; what moves with a row; automatic scrolling; Ctrl+A; the
// drag image; files dropped from outside.
#include <QElapsedTimer>
#include <QHeaderView>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include "controls/DragDropListCtrl.h"
#include "tests/common/Waiting.h"

namespace {

QIcon Swatch(int n)
{
    QPixmap p(12, 12);
    p.fill(QColor::fromHsv((n * 47) % 360, 255, 255));
    return QIcon(p);
}

// Rows "file N" with columns "size N", "date N", row N's image, data N, and a check box checked on
// the rows given.
void Fill(CDragDropListCtrl& list, int rows, std::initializer_list<int> checked = {})
{
    list.setColumnCount(3);
    list.setHeaderLabels({"File", "Size", "Date"});
    for (int i = 0; i < rows; ++i) {
        auto* item = new QTreeWidgetItem({QString("file %1").arg(i), QString("size %1").arg(i), QString("date %1").arg(i)});
        item->setIcon(0, Swatch(i));
        item->setData(0, Qt::UserRole, i);
        item->setCheckState(0, std::find(checked.begin(), checked.end(), i) != checked.end() ? Qt::Checked : Qt::Unchecked);
        list.addTopLevelItem(item);
    }
}

std::vector<int> Order(const CDragDropListCtrl& list)
{
    std::vector<int> order;
    for (int i = 0; i < list.topLevelItemCount(); ++i) order.push_back(list.topLevelItem(i)->data(0, Qt::UserRole).toInt());
    return order;
}

QPoint RowCentre(CDragDropListCtrl& list, int row)
{
    return list.visualItemRect(list.topLevelItem(row)).center();
}

void Select(CDragDropListCtrl& list, std::initializer_list<int> rows)
{
    list.clearSelection();
    for (int r : rows) list.topLevelItem(r)->setSelected(true);
}

// Press on a selected row, move straight to the target (past the drag distance), release there.
void Drag(CDragDropListCtrl& list, int fromRow, QPoint to)
{
    QWidget* vp = list.viewport();
    const QPoint from = RowCentre(list, fromRow);
    QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(vp, from + QPoint(0, 1)); // within the drag distance: nothing yet
    EXPECT_FALSE(list.IsDragging());
    QTest::mouseMove(vp, to);
    ASSERT_TRUE(list.IsDragging());
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, to);
    EXPECT_FALSE(list.IsDragging());
}

struct Shown {
    CDragDropListCtrl list;
    explicit Shown(int rows, std::initializer_list<int> checked = {}, QSize size = QSize(360, 220))
    {
        Fill(list, rows, checked);
        list.resize(size);
        list.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&list));
    }
};

} // namespace

// Rows 2 and 4 of 0-5 dragged onto row 0 stand before it; onto row 5 after it; released with no row
// marked (outside the rows) they go to the end. They keep their order and stay selected.
TEST(DragDropListCtrl, DragsSelectedRowsToTheDropRow)
{
    const struct {
        const char* name;
        int target; // a row, or -1: below the list
        std::vector<int> order;
    } cases[] = {
        {"onto row 0", 0, {2, 4, 0, 1, 3, 5}},
        {"onto row 5", 5, {0, 1, 3, 5, 2, 4}},
        {"onto row 3", 3, {0, 1, 3, 2, 4, 5}},
        {"no drop mark", -1, {0, 1, 3, 5, 2, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shown s(6, {}, QSize(360, 400));
        Select(s.list, {2, 4});
        const QPoint to = c.target >= 0 ? RowCentre(s.list, c.target) : QPoint(20, s.list.viewport()->height() + 30);
        Drag(s.list, 2, to);
        EXPECT_EQ(Order(s.list), c.order);
        std::vector<int> selected;
        for (auto* item : s.list.selectedItems()) selected.push_back(item->data(0, Qt::UserRole).toInt());
        std::sort(selected.begin(), selected.end());
        EXPECT_EQ(selected, (std::vector<int>{2, 4}));
        EXPECT_FALSE(s.list.IsAutoScrolling());
    }
}

// A moved row takes its check box, its image, its data and the texts of all its columns; a drag that
// marks no row appends even after a drag that marked one.
TEST(DragDropListCtrl, EverythingOfARowMovesWithIt)
{
    Shown s(6, {2, 3}, QSize(360, 400));
    const QImage image4 = s.list.topLevelItem(4)->icon(0).pixmap(12, 12).toImage();
    Select(s.list, {2, 4});
    Drag(s.list, 4, RowCentre(s.list, 0));
    ASSERT_EQ(Order(s.list), (std::vector<int>{2, 4, 0, 1, 3, 5}));
    const struct {
        int row;
        int id;
        Qt::CheckState check;
    } rows[] = {{0, 2, Qt::Checked}, {1, 4, Qt::Unchecked}, {4, 3, Qt::Checked}, {2, 0, Qt::Unchecked}};
    for (const auto& r : rows) {
        QTreeWidgetItem* item = s.list.topLevelItem(r.row);
        EXPECT_EQ(item->checkState(0), r.check) << r.row;
        EXPECT_EQ(item->text(0), QString("file %1").arg(r.id));
        EXPECT_EQ(item->text(1), QString("size %1").arg(r.id));
        EXPECT_EQ(item->text(2), QString("date %1").arg(r.id));
    }
    EXPECT_EQ(s.list.topLevelItem(1)->icon(0).pixmap(12, 12).toImage(), image4);

    // The next drag marks nothing: the rows go to the end, not to row 0 again.
    Select(s.list, {0});
    Drag(s.list, 0, QPoint(20, -10 - s.list.header()->height()));
    EXPECT_EQ(Order(s.list), (std::vector<int>{4, 0, 1, 3, 5, 2}));
}

// Held above the rows during a drag, the list scrolls up 15 pixels every 100 ms and the drop mark moves
// up one row each time, staying at row 0 at the top.
TEST(DragDropListCtrl, AutoScrollMovesTheMarkUpOneRowPerTick)
{
    Shown s(16, {}, QSize(360, 200));
    QScrollBar* bar = s.list.verticalScrollBar();
    bar->setValue(bar->maximum());
    QTest::qWait(20);
    // Drag the last row, mark the row at the top of the view, then leave the rows upwards.
    Select(s.list, {15});
    QWidget* vp = s.list.viewport();
    const QPoint from = RowCentre(s.list, 15);
    QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(vp, from - QPoint(0, 12));
    ASSERT_TRUE(s.list.IsDragging());
    const int topRow = s.list.indexAt(QPoint(8, 2)).row();
    ASSERT_GT(topRow, 2);
    QTest::mouseMove(vp, QPoint(20, 2));
    ASSERT_EQ(s.list.DropRow(), topRow);
    const int start = bar->value();
    QTest::mouseMove(vp, QPoint(20, -5));
    EXPECT_TRUE(s.list.IsAutoScrolling());
    // Watch the ticks: each one moves the mark up exactly one row and the view 15 pixels.
    std::vector<int> marks{topRow}, values{start};
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000 && marks.back() > 0) {
        QTest::qWait(5);
        if (s.list.DropRow() != marks.back()) {
            marks.push_back(s.list.DropRow());
            values.push_back(bar->value());
        }
    }
    ASSERT_EQ(marks.back(), 0);
    for (size_t i = 1; i < marks.size(); ++i) {
        EXPECT_EQ(marks[i], marks[i - 1] - 1);
        EXPECT_EQ(values[i], std::max(0, values[i - 1] - CDragDropListCtrl::kScrollStep));
    }
    vokt::test::ProcessEventsPastTimers(250); // a scroll step came due meanwhile: at row 0 the mark stays
    EXPECT_EQ(s.list.DropRow(), 0);
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, QPoint(20, -5));
    EXPECT_FALSE(s.list.IsAutoScrolling());
    EXPECT_EQ(Order(s.list).front(), 15);
}

// Ctrl+A selects every row; A alone does nothing (no search for a row starting with "a").
TEST(DragDropListCtrl, CtrlASelectsAllAndAAloneNothing)
{
    Shown s(3);
    s.list.topLevelItem(2)->setText(0, "a file");
    s.list.setFocus();
    s.list.setCurrentItem(s.list.topLevelItem(0));
    QTest::keyClick(&s.list, Qt::Key_A);
    EXPECT_EQ(s.list.currentItem(), s.list.topLevelItem(0));
    EXPECT_EQ(s.list.selectedItems().size(), 1);
    QTest::keyClick(&s.list, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(s.list.selectedItems().size(), 3);
}

// The drag image holds the labels of the selected rows; between them it is transparent.
TEST(DragDropListCtrl, DragImageOfTheSelectedRows)
{
    Shown s(6, {}, QSize(360, 400));
    Select(s.list, {1, 3});
    QWidget* vp = s.list.viewport();
    const QPoint from = RowCentre(s.list, 1);
    QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(vp, from + QPoint(0, 12));
    ASSERT_TRUE(s.list.IsDragging());
    QPoint hot;
    const QPixmap image = s.list.CreateSelectionDragImage(from, &hot);
    const QRect r1 = s.list.visualRect(s.list.model()->index(1, 0)), r3 = s.list.visualRect(s.list.model()->index(3, 0));
    EXPECT_EQ(image.size(), r1.united(r3).size());
    EXPECT_EQ(hot, from - r1.topLeft());
    const QImage img = image.toImage();
    EXPECT_EQ(qAlpha(img.pixel(5, r1.height() + r1.height() / 2)), 0); // row 2's place
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, from + QPoint(0, 12));
}

// Files dropped on the list reach the handler as local paths; without a handler they are ignored.
// Paths are compared exactly: two names differing only in case are two files.
TEST(DragDropListCtrl, DroppedFilesAndPaths)
{
    Shown s(2);
    s.list.topLevelItem(0)->setText(0, "/media/Clip.MTS");
    EXPECT_TRUE(s.list.ContainsPath("/media/Clip.MTS"));
    EXPECT_FALSE(s.list.ContainsPath("/media/clip.mts"));

    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile("/media/a.mts"), QUrl("https://example.com/b.mts"), QUrl::fromLocalFile("/media/c d.mpg")});
    auto drop = [&] {
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(s.list.viewport(), &enter);
        QDropEvent event(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(s.list.viewport(), &event);
        return std::make_pair(enter.isAccepted(), event.isAccepted());
    };
    const auto ignored = drop();
    EXPECT_FALSE(ignored.first);
    EXPECT_FALSE(ignored.second);

    QStringList got;
    s.list.m_dropFilesHandler = [&](const QStringList& paths) { got = paths; };
    const auto taken = drop();
    EXPECT_TRUE(taken.first);
    EXPECT_TRUE(taken.second);
    EXPECT_EQ(got, (QStringList{"/media/a.mts", "/media/c d.mpg"}));
    EXPECT_EQ(s.list.topLevelItemCount(), 2); // the list itself does not add them
}
