// The batch window as a window (offscreen, real widgets, real files): the main window's command and close
// refusal, the operation list and what is remembered, resizing, and every way of adding files.
#include <QAccessible>
#include <QAction>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/VOKTDlg.h"
#include "controls/DragDropListCtrl.h"
#include "foundation/ErrorTexts.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/foundation/QStringPrinter.h"

using namespace vokt::test;

namespace {

// Per-test fixture: a scratch folder, an owner whose profile file lies in that folder, the window
// under test and a recorder for its message boxes. The owner is built from dir, so dir must stay
// declared before it; members are built in the order of declaration, not in that of the
// initialiser list.
struct Window {
    explicit Window(const std::string& name) : dir(Scratch(name)), owner(dir + "/vokt-pro.ini") {}
    // The body runs before the members are destroyed, so a window left open by a test or a failed
    // ASSERT is closed while its owner still exists. When the test has already closed and deleted
    // it, the QPointer is null and nothing happens.
    ~Window()
    {
        if (w) {
            w->OnClose();
            // Closing only posts the deletion. No event loop runs around a test body, so the
            // posted delete has to be flushed by hand, here and after each close in the tests.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    // Opens a window on the same owner and profile, so a later window finds what is stored there.
    // Close and flush the previous one first: w is the fixture's handle to it, and assigning w
    // drops that handle.
    CBatchDialog* Open()
    {
        w = OpenBatchWindow(&owner);
        return w;
    }
    QPushButton* Button(int id) const { return qobject_cast<QPushButton*>(w->Item(id)); }
    QComboBox* Combo() const { return qobject_cast<QComboBox*>(w->Item(CBatchDialog::IDC_OPERATION)); }
    // Paths in row order, so that one comparison checks content, order and number of rows.
    QStringList Rows() const
    {
        QStringList r;
        for (int i = 0; i < w->RowCount(); ++i) r << w->RowPath(i);
        return r;
    }

    QString dir;
    BatchTestOwner owner;
    QPointer<CBatchDialog> w;
    CMessageBoxRecorder boxes;
};

// Tail of the refusal messages that offer Help. It follows the full stop of the first sentence;
// the one expected text without Help has neither the stop nor this tail.
const QString kNote = QStringLiteral(
    "\r\n\r\nFor details of the file types and formats that are supported by VOKT Pro, click the Help button "
    "below which will display the \"Supported File Types\" topic.\r\n\r\nAlso, files must be \"camera-original\" "
    "(i.e. copied directly from the camera without any processing). Any form of processing by other software "
    "will usually remove the date, time and other metadata from the file. Consequently only camera-original "
    "files are supported by VOKT Pro.");

} // namespace

// Triggers the command twice and tries to close twice: once with the batch window open, which must
// be refused with one box, and once after it is gone, which must succeed without a box.
TEST(BatchWindow, MainWindowOpensActivatesAndWillNotCloseWhileItExists)
{
    const QString dir = Scratch("batch-main");
    CProfileStore profile(dir + "/vokt-pro.ini");
    CVOKTDlg dlg(profile);
    dlg.SetScreenSizeForLayout(QSize(1600, 1000));
    ASSERT_TRUE(dlg.OnInitDialog());
    dlg.show();
    CMessageBoxRecorder boxes;

    dlg.CommandAction(ID_BATCH)->trigger();
    // A QPointer turns null when the window is deleted, which the check after close() below
    // depends on; a plain pointer would dangle.
    QPointer<QWidget> first = dlg.BatchWindow();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->windowTitle(), "Batch Processing");
    EXPECT_TRUE(first->isWindow());
    EXPECT_EQ(first->parentWidget(), nullptr); // a top-level window of its own
    EXPECT_TRUE(boxes.Requests().empty());
    // A hidden window still exists, so the second command has to show this same one again and not
    // create another.
    first->hide();
    dlg.CommandAction(ID_BATCH)->trigger();
    EXPECT_EQ(dlg.BatchWindow(), first.data());
    EXPECT_TRUE(first->isVisible());

    EXPECT_FALSE(dlg.OnClose());
    ASSERT_EQ(boxes.Requests().size(), 1u);
    EXPECT_EQ(boxes.Requests()[0].text, "You can not exit VOKT Pro because the Batch Processing window is open.");
    EXPECT_EQ(boxes.Requests()[0].caption, "Batch Processing window is active");

    // The caption's close box closes it; the main window forgets it and may close again.
    first->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(dlg.BatchWindow(), nullptr);
    EXPECT_EQ(CBatchDialog::Instance(), nullptr);
    // The recorder still holds the refusal from the first attempt, which would fail the empty
    // check below.
    boxes.Clear();
    EXPECT_TRUE(dlg.OnClose());
    EXPECT_TRUE(boxes.Requests().empty());
}

// Covers the fixed operation list, then one round trip through the profile file, then stored
// values that do or do not lead back to a choice.
TEST(BatchWindow, OperationListKeysAndRememberedChoices)
{
    Window t("batch-ops");
    ASSERT_NE(t.Open(), nullptr);
    QComboBox* combo = t.Combo();
    // The codes do not follow the row order: row 2 carries 7 and row 3 carries 5. An operation is
    // therefore known by its item data, never by its index.
    const std::vector<std::pair<int, QString>> expected{
        {0, "Burn-in Time Stamp"},
        {1, "Burn-in Metadata"},
        {7, "Fix Aspect Ratio of MOD/MPEG-2 PS files"},
        {5, "Extract Audio"},
        {9, "Export Metadata"},
        {10, "Export Subtitles"},
        {11, "Export GPS Track"},
        {2, "Convert DV file to DV AVI Type 1"},
        {3, "Convert DV file to DV AVI Type 2"},
        {4, "Convert DV file to Raw DV"},
        {6, "Modify DV Metadata"},
        {8, "Split DV AVI File"},
        {13, "Set \"Date Created\" to Start Date/Time"},
        {14, "Set \"Date Modified\" to Start Date/Time"},
        {12, "Append Start Date/Time to file name"},
        {15, "Fix Premiere Start Timecode in DV AVI"},
    };
    // A different count ends the test here, before the rows are compared by position.
    ASSERT_EQ(combo->count(), 16);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(combo->itemData(i).toInt(), expected[i].first) << i;
        EXPECT_EQ(combo->itemText(i), expected[i].second) << i;
    }
    // With nothing stored yet, the first operation is chosen and the folder stays empty.
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_TRUE(t.w->OutputFolder().isEmpty());

    // Enter and Esc neither start nor close anything.
    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        QTest::keyClick(t.w, Qt::Key(key));
        EXPECT_TRUE(t.w->isVisible()) << key;
    }
    EXPECT_TRUE(t.boxes.Requests().empty());

    // Closing stores the choices; the next window restores them (the operation by its text, any case).
    ASSERT_TRUE(t.w->SelectOperation(BATCHOP_EXTRACT_AUDIO));
    t.w->SetOutputFolder(t.dir);
    t.w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(t.w.isNull());
    EXPECT_EQ(t.owner.closed, 1);
    // A second store on the same file shows that the choices were written out and are not just
    // held in the owner's profile object.
    CProfileStore reread(t.dir + "/vokt-pro.ini");
    EXPECT_EQ(reread.GetProfileString(kOptionsSection, "BatchOp"), "Extract Audio");
    EXPECT_EQ(reread.GetProfileString(kOptionsSection, "BatchFolder"), t.dir);

    // One stored pair and what the next window makes of it: the operation expected and whether the
    // folder comes back or is dropped.
    struct Case {
        QString stored, folder;
        int code;
        bool folderKept;
    };
    // "extract AUDIO" equals "Extract Audio" apart from case and is found. "Extract" is only the
    // beginning of an entry, so it gives the same operation as an empty value. A folder is dropped
    // when it does not exist or when the path is a file.
    const Case cases[] = {
        {"extract AUDIO", t.dir, BATCHOP_EXTRACT_AUDIO, true},
        {"Split DV AVI File", t.dir + "/gone", BATCHOP_SPLIT_DVAVI, false},
        {"Extract", t.dir + "/vokt-pro.ini", BATCHOP_BURNIN_TIMESTAMP, false}, // no whole-text match; a file
        {"", t.dir, BATCHOP_BURNIN_TIMESTAMP, true},
    };
    for (const Case& c : cases) {
        // Both values are rewritten before each opening, since the window reads them as it opens
        // and closing one stores its own choices over them.
        t.owner.profile.WriteProfileString(kOptionsSection, "BatchOp", c.stored);
        t.owner.profile.WriteProfileString(kOptionsSection, "BatchFolder", c.folder);
        ASSERT_NE(t.Open(), nullptr);
        EXPECT_EQ(t.w->SelectedOperation(), c.code) << c.stored.toStdString();
        EXPECT_EQ(t.w->OutputFolder(), c.folderKept ? c.folder : QString()) << c.folder.toStdString();
        // The edit field must show what the accessor returns, also when a stored folder was
        // dropped.
        EXPECT_EQ(qobject_cast<QLineEdit*>(t.w->Item(CBatchDialog::IDC_FOLDER))->text(), t.w->OutputFolder());
        t.w->OnClose();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Records the geometry of the controls, enlarges the window by 120 by 90 and expects every group
// of controls to follow its own rule: grow, move right, move down, move both ways or stay. Then it
// shrinks the window below its limit.
TEST(BatchWindow, ResizingGrowsOnlyTheListAndKeepsTheLeastSize)
{
    Window t("batch-resize");
    ASSERT_NE(t.Open(), nullptr);
    CBatchDialog* w = t.w;
    const QSize start = w->size();
    // The starting width is already the least width, while the least height is that of a hidden
    // control and lies below the starting height. The window can thus be made lower than it
    // starts, but not narrower.
    EXPECT_EQ(w->minimumWidth(), start.width());
    EXPECT_EQ(w->minimumHeight(), w->Item(CBatchDialog::IDC_MINHEIGHT)->height());
    EXPECT_LT(w->minimumHeight(), start.height());
    EXPECT_FALSE(w->Item(CBatchDialog::IDC_MINHEIGHT)->isVisible());

    std::map<int, QRect> before;
    // Ids in the range without a control give null and are skipped. An id used below must lie in
    // this range, or before[id] would quietly insert an empty rectangle to compare with.
    for (int id = CBatchDialog::IDC_ADD; id <= CBatchDialog::IDC_HELP; ++id)
        if (w->Item(id)) before[id] = w->Item(id)->geometry();
    const int dw = 120, dh = 90;
    w->resize(start.width() + dw, start.height() + dh);
    // Layout work posted by the resize has to run before the geometry is read.
    QCoreApplication::processEvents();
    auto now = [&](int id) { return w->Item(id)->geometry(); };
    using C = CBatchDialog;
    // The list takes all the new room; the log pane only moves down and widens with it.
    EXPECT_EQ(now(C::IDC_FILELIST).size(), before[C::IDC_FILELIST].size() + QSize(dw, dh));
    EXPECT_EQ(now(C::IDC_LOG).height(), before[C::IDC_LOG].height());
    EXPECT_EQ(now(C::IDC_LOG).width(), now(C::IDC_FILELIST).width());
    EXPECT_EQ(now(C::IDC_LOG).topLeft(), before[C::IDC_LOG].topLeft() + QPoint(0, dh));
    for (int id : {C::IDC_ADD, C::IDC_REMOVE, C::IDC_CHECKALL, C::IDC_UNCHECKALL, C::IDC_BROWSE})
        EXPECT_EQ(now(id).topLeft(), before[id].topLeft() + QPoint(dw, 0)) << id;
    for (int id : {C::IDC_START, C::IDC_ABORT, C::IDC_HELP, C::IDC_CLOSE})
        EXPECT_EQ(now(id).topLeft(), before[id].topLeft() + QPoint(dw, dh)) << id;
    // Comparing the whole rectangle also requires the size to stay as it was, which the top-left
    // checks above leave open.
    for (int id : {C::IDC_LOGLABEL, C::IDC_FILEPROGRESSLABEL, C::IDC_FILEPROGRESS, C::IDC_OVERALLLABEL,
                   C::IDC_OVERALLPROGRESS, C::IDC_REMAINING})
        EXPECT_EQ(now(id), before[id].translated(0, dh)) << id;
    for (int id : {C::IDC_OPERATION, C::IDC_OPERATIONLABEL, C::IDC_FILESLABEL})
        EXPECT_EQ(now(id), before[id]) << id;
    // QRect::right() is left + width - 1, so one more is the first pixel after the field. The
    // field must reach exactly to the Browse button, which has moved 120 to the right.
    EXPECT_EQ(now(C::IDC_FOLDER).right() + 1, now(C::IDC_BROWSE).left());

    // Smaller than the least size is refused by the window.
    w->resize(10, 10);
    QCoreApplication::processEvents();
    // The width returns to the starting width, which is its minimum; the height goes further down,
    // to the lower minimum.
    EXPECT_EQ(w->width(), start.width());
    EXPECT_EQ(w->height(), w->minimumHeight());
}

// The path column fills what the type column leaves of the list's client area once the window shows, when it
// is resized and when the rows need a scroll bar: the paths are not cut to a few letters, and the list never
// scrolls sideways.
TEST(BatchWindow, PathColumnTakesTheListsWidthTheTypeColumnLeaves)
{
    Window t("batch-path-column");
    ASSERT_NE(t.Open(), nullptr);
    CBatchDialog* w = t.w;
    CDragDropListCtrl* list = w->FileList();
    QCoreApplication::processEvents();
    // Read after the first events are handled, as the settled width that every later check is held
    // to.
    const int type = list->columnWidth(1);
    // Handles pending events, then requires both columns together to fill the viewport exactly.
    // The viewport excludes a visible vertical scroll bar, so the same sum still holds once the
    // bar takes its share of the width.
    auto fills = [&](const char* when) {
        SCOPED_TRACE(when);
        QCoreApplication::processEvents();
        EXPECT_EQ(list->columnWidth(0) + list->columnWidth(1), list->viewport()->width());
        EXPECT_EQ(list->columnWidth(1), type) << "the type column keeps its width";
        EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    };
    fills("shown");
    EXPECT_GT(list->columnWidth(0), 2 * type);
    // Each inner list answers one OnAdd call with the paths picked in it.
    t.owner.choices = {{CopyMedia("dv625.dv", t.dir)}};
    w->OnAdd();
    ASSERT_EQ(w->RowCount(), 1);
    fills("a row");

    const int before = list->columnWidth(0);
    w->resize(w->width() + 150, w->height() + 40);
    fills("resized");
    // The type column keeps its width, so all 150 new pixels go to the path column.
    EXPECT_EQ(list->columnWidth(0), before + 150);

    // Rows enough for a vertical scroll bar.
    QStringList more;
    // Each copy gets its own name because a file already listed is not added again; 30 copies and
    // the row already there make 31.
    for (int i = 0; i < 30; ++i) more << CopyMedia("dv625.dv", t.dir, QString("clip%1.dv").arg(i));
    t.owner.choices = {more};
    w->OnAdd();
    ASSERT_EQ(w->RowCount(), 31);
    fills("scrolled");
    EXPECT_TRUE(list->verticalScrollBar()->isVisible());
}

TEST(BatchWindow, EveryControlHasAName)
{
    Window t("batch-names");
    ASSERT_NE(t.Open(), nullptr);
    // A child counts as a dialog control when its object name is a number. This passes over the
    // inner widgets Qt creates, such as the viewport of a list, and isVisibleTo leaves out hidden
    // controls.
    for (QWidget* child : t.w->findChildren<QWidget*>()) {
        if (!child->isVisibleTo(t.w) || child->objectName().isEmpty()) continue;
        bool ok = false;
        child->objectName().toInt(&ok);
        if (!ok) continue;
        // Labels are passed over except the one named 1158, which needs an accessible name of its
        // own.
        if (qobject_cast<QLabel*>(child) && child->objectName() != "1158") continue; // labels speak their text
        // A button is read by its text, through its accessible interface, as the text changes.
        const QString name = qobject_cast<QPushButton*>(child)
                                 ? QAccessible::queryAccessibleInterface(child)->text(QAccessible::Name)
                                 : child->accessibleName();
        EXPECT_FALSE(name.isEmpty()) << child->objectName().toStdString();
    }
    EXPECT_EQ(t.w->Item(CBatchDialog::IDC_FILELIST)->accessibleName(), "Files to be processed");
    EXPECT_EQ(t.w->Item(CBatchDialog::IDC_OPERATION)->accessibleName(), "Operation");
    EXPECT_EQ(t.w->Item(CBatchDialog::IDC_FOLDER)->accessibleName(), "Output Folder");
    EXPECT_EQ(t.w->Item(CBatchDialog::IDC_LOG)->accessibleName(), "Output log");
}

TEST(BatchWindow, AddingFilesByEveryRoadWithItsMessages)
{
    Window t("batch-add");
    const QString dv = CopyMedia("dv625.dv", t.dir);
    const QString avi = CopyMedia("dv625_type2.avi", t.dir);
    const QString mts = CopyMedia("avchd.m2ts", t.dir);
    const QString junk = t.dir + "/notes.txt";
    {
        QFile f(junk);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Plenty of data but no media format, so the refusal cannot come from the file being
        // empty.
        f.write(QByteArray(200000, 'x'));
    }
    const QString junk2 = t.dir + "/junk2.avi";
    // The same bytes under a video extension: the name alone must not get a file accepted.
    QFile::copy(junk, junk2);
    const QString folder = t.dir + "/sub";
    QDir().mkpath(folder);

    const QString mtsTypes = "DV AVI, Raw DV, HDV M2T, AVCHD MTS/M2TS, MPEG-2 PS, MP4 or MOV";
    // The classic dialog's message lists M2TS without MTS; the rest is the same.
    const QString m2tsTypes = "DV AVI, Raw DV, HDV M2T, AVCHD M2TS, MPEG-2 PS, MP4 or MOV";
    // Add and Classic both go through OnAdd and differ in the owner's modernDialogs flag; Drop
    // calls AddDroppedFiles.
    enum Road { Add, Classic, Drop };
    struct Case {
        Road road;
        QStringList paths;
        int added;
        QString text; // empty: no box
        bool help;
    };
    // The wording follows the number picked and refused. One path picked and refused gives "File
    // was not added" without a number; one refused out of three gives "1 File"; three refused give
    // "3 Files". Dropping several writes "file" in lower case. A folder counts as a refused path:
    // junk, a folder and mts give "2 files" and one row.
    const Case cases[] = {
        {Add, {dv}, 1, {}, false},
        {Add, {junk}, 0, "File was not added as it was not a recognised " + mtsTypes + " type." + kNote, true},
        {Add, {avi, junk, mts}, 2, "1 File was not added as it was not a recognised " + mtsTypes + " type." + kNote,
         true},
        {Add, {junk, junk2, folder}, 0,
         "3 Files were not added as they were not recognised " + mtsTypes + " types." + kNote, true},
        {Classic, {junk}, 0, "File was not added as it was not a recognised " + m2tsTypes + " type", false},
        {Classic, {dv, junk}, 1, "1 File was not added as it was not a recognised " + m2tsTypes + " type." + kNote,
         true},
        {Classic, {junk, junk2}, 0,
         "2 Files were not added as they were not recognised " + m2tsTypes + " types." + kNote, true},
        {Drop, {junk}, 0, "File was not added as it was not a recognised " + mtsTypes + " type." + kNote, true},
        {Drop, {folder}, 0, "File was not added as it was not a recognised " + mtsTypes + " type." + kNote, true},
        {Drop, {dv, junk, avi}, 2, "1 file was not added as it was not a recognised " + mtsTypes + " type." + kNote,
         true},
        {Drop, {junk, folder, mts}, 1,
         "2 files were not added as they were not recognised " + mtsTypes + " types." + kNote, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        // A new window for every case, so that its row count comes from this case alone.
        ASSERT_NE(t.Open(), nullptr);
        t.boxes.Clear();
        t.owner.modernDialogs = c.road != Classic;
        // Replaced on each pass, so an answer that a drop leaves unused cannot reach the next
        // case.
        t.owner.choices = {c.paths};
        if (c.road == Drop)
            t.w->AddDroppedFiles(c.paths);
        else
            t.w->OnAdd();
        EXPECT_EQ(t.w->RowCount(), c.added);
        if (c.text.isEmpty()) {
            EXPECT_TRUE(t.boxes.Requests().empty());
        } else {
            ASSERT_EQ(t.boxes.Requests().size(), 1u);
            const MessageBoxRequest& r = t.boxes.Requests()[0];
            EXPECT_EQ(r.text, c.text);
            EXPECT_EQ(r.caption, "Error!");
            EXPECT_EQ(r.Icon(), MB_ICONSTOP);
            // The type word packs icon and buttons together, so the Help bit is masked out on its
            // own.
            EXPECT_EQ((r.type & MB_HELP) != 0, c.help);
            if (c.help) {
                EXPECT_EQ(r.helpTopic, 1002u);
            }
        }
        for (int i = 0; i < t.w->RowCount(); ++i) EXPECT_TRUE(t.w->RowChecked(i)) << i;
        t.w->OnClose();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Proves that the Classic cases really went through the classic dialog.
    EXPECT_GT(t.owner.classicDialogs, 0);
}

TEST(BatchWindow, SameFileOnceTypesShownAndRowsEdited)
{
    Window t("batch-rows");
    ASSERT_NE(t.Open(), nullptr);
    const QString dv = CopyMedia("dv625.dv", t.dir);
    const QString avi = CopyMedia("dv625_type2.avi", t.dir);
    const QString vob = CopyMedia("ps.vob", t.dir);
    const QString link = t.dir + "/link.dv";
    // The link has a different path but leads to the same file, so adding it must not give a
    // second row.
    ASSERT_EQ(symlink(dv.toLocal8Bit().constData(), link.toLocal8Bit().constData()), 0);
    // Another letter case is another file on this system.
    const QString upper = CopyMedia("dv625.dv", t.dir, "DV625.DV");

    // Three answers for three OnAdd calls: two new files, the first one again, then the link and a
    // path that leaves the folder and comes back to it. Only the first call may add rows.
    t.owner.choices = {{dv, avi}, {dv}, {link, t.dir + "/../" + QFileInfo(t.dir).fileName() + "/dv625.dv"}};
    t.w->OnAdd();
    t.w->OnAdd();
    t.w->OnAdd();
    t.w->AddDroppedFiles({avi, link});
    // Duplicates are passed over silently, unlike files of an unknown type.
    EXPECT_TRUE(t.boxes.Requests().empty());
    EXPECT_EQ(t.Rows(), QStringList({dv, avi}));
    t.w->AddDroppedFiles({upper, vob});
    EXPECT_EQ(t.Rows(), QStringList({dv, avi, upper, vob}));
    EXPECT_EQ(t.w->RowType(0), "Raw DV");
    EXPECT_EQ(t.w->RowType(1), "DV AVI 2");
    EXPECT_EQ(t.w->RowType(3), "MPEG-2 PS");

    t.w->OnUncheckAll();
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(t.w->RowChecked(i));
    t.w->OnCheckAll();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(t.w->RowChecked(i));

    // Remove takes every selected row; Delete in the list does the same.
    CDragDropListCtrl* list = t.w->FileList();
    // Rows 0 and 2 are not neighbours: once row 0 is gone, the old row 2 is row 1. Removal must
    // cope with that shift and leave avi and vob.
    list->topLevelItem(0)->setSelected(true);
    list->topLevelItem(2)->setSelected(true);
    qobject_cast<QPushButton*>(t.w->Item(CBatchDialog::IDC_REMOVE))->click();
    EXPECT_EQ(t.Rows(), QStringList({avi, vob}));
    // After the removal, row 1 is the vob file.
    list->topLevelItem(1)->setSelected(true);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(t.Rows(), QStringList({avi}));
    EXPECT_TRUE(t.w->isVisible());
}
