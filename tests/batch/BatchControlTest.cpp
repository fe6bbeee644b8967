// The run as the user steers it (offscreen window, real files and jobs): rows dragged into a new order,
// Abort at a known point (before any file was done, and after one), closing refused while a run goes on,
// the overall bar, and the source lines of burn-ins that take their dates from a side file.
#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "controls/DragDropListCtrl.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/foundation/QStringPrinter.h"

using namespace vokt::test;

namespace {

// The paths of the pane's "Processing file: " lines, in the order the run took them.
QStringList TakenInOrder(const QString& pane)
{
    QStringList paths;
    for (const QString& line : pane.split('\n'))
        if (line.startsWith(QStringLiteral("Processing file: "))) paths << line.mid(17);
    return paths;
}

QStringList ListedInOrder(const CBatchDialog& w)
{
    QStringList paths;
    for (int i = 0; i < w.RowCount(); ++i) paths << w.RowPath(i);
    return paths;
}

QPlainTextEdit* Pane(const CBatchDialog& w) { return qobject_cast<QPlainTextEdit*>(w.Item(CBatchDialog::IDC_LOG)); }

// A file's lines in the log file after its "Processing file" line, up to the next empty line.
QStringList FileLines(const QString& log, const QString& file)
{
    const QString head = FormatLogLine("Processing file: " + file);
    const qsizetype at = log.indexOf(head);
    if (at < 0) return {};
    const QString rest = log.mid(at + head.size());
    return rest.left(rest.indexOf("\r\n\r\n")).split("\r\n");
}

} // namespace

TEST(BatchControl, RowsDraggedIntoANewOrderAreProcessedInThatOrder)
{
    BatchWindowRun r("batch-order");
    const QString dv = CopyMedia("dv625.dv", r.in), ps = CopyMedia("ps.vob", r.in),
                  avi = CopyMedia("dv625_type2.avi", r.in), hdv = CopyMedia("hdv1080_short.m2t", r.in, "hdv1080.m2t");
    r.owner.choices = {{dv, ps, avi, hdv}};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), 4);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(r.w));
    CDragDropListCtrl* list = r.w->FileList();
    // Press on the row, move past the drag distance onto the other row, release there.
    auto drag = [&](int from, int onto) {
        list->clearSelection();
        list->topLevelItem(from)->setSelected(true);
        QWidget* vp = list->viewport();
        const QPoint a = list->visualItemRect(list->topLevelItem(from)).center();
        const QPoint b = list->visualItemRect(list->topLevelItem(onto)).center();
        QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, a);
        QTest::mouseMove(vp, a + QPoint(0, 1));
        QTest::mouseMove(vp, b);
        EXPECT_TRUE(list->IsDragging());
        QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, b);
        EXPECT_FALSE(list->IsDragging());
    };
    drag(3, 0); // upwards: before the row it lands on
    ASSERT_EQ(ListedInOrder(*r.w), QStringList({hdv, dv, ps, avi}));
    drag(1, 3); // downwards: after it
    const QStringList order{hdv, ps, avi, dv};
    ASSERT_EQ(ListedInOrder(*r.w), order);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.w->RowChecked(i)) << i;

    r.Start(BATCHOP_EXPORT_METADATA);
    EXPECT_EQ(TakenInOrder(r.w->LogPaneText()), order);
    EXPECT_TRUE(r.Log().contains("4 files successfully processed, 0 failed")) << r.Log().toStdString();
    // The exports were written as each file's turn came: their times follow the new order.
    QDateTime last;
    for (const char* name : {"hdv1080.csv", "ps.csv", "dv625_type2.csv", "dv625.csv"}) {
        const QDateTime at = QFileInfo(r.out + "/" + name).lastModified();
        ASSERT_TRUE(at.isValid()) << name;
        EXPECT_LE(last, at) << name;
        last = at;
    }

    // The Close button stores the operation and folder as the caption's close box does.
    ASSERT_TRUE(r.w->SelectOperation(BATCHOP_SPLIT_DVAVI));
    qobject_cast<QPushButton*>(r.w->Item(CBatchDialog::IDC_CLOSE))->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(r.w.isNull());
    EXPECT_EQ(r.owner.closed, 1);
    CProfileStore reread(r.dir + "/vokt-pro.ini");
    EXPECT_EQ(reread.GetProfileString(kOptionsSection, "BatchOp"), "Split DV AVI File");
    EXPECT_EQ(reread.GetProfileString(kOptionsSection, "BatchFolder"), r.out);
}

// Abort acted on between files, at a point the test chooses: after a skipped file (nothing done yet) and
// after a finished one. Each gives its own box text; the finished output stays, nothing else is written, and
// while the run goes on the window refuses to close.
TEST(BatchControl, AbortBeforeAnyFileIsDoneAndAfterOneWithTheirTexts)
{
    struct Case {
        const char* what;
        const char* at; // Abort is clicked when this line reaches the pane
        int done;
        QString text;
        QStringList outputs;
    };
    const Case cases[] = {
        {"none", "File skipped - ", 0, "Operation Aborted", {}},
        {"one", "Audio Extraction Complete", 1,
         "Operation Aborted\r\n\r\nIf necessary, please check the contents of the \"Output log\" pane for details "
         "of any files that may have been successfully processed before the abort occurred.",
         {"dv625.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BatchWindowRun r(std::string("batch-abort-at-") + c.what);
        // The DV MOV file is skipped by audio extraction; the raw DV file is done next.
        const QStringList files{CopyMedia("dv625.mov", r.in), CopyMedia("dv625.dv", r.in),
                                CopyMedia("dv625_type2.avi", r.in), CopyMedia("hdv1080_short.m2t", r.in, "hdv1080.m2t")};
        std::vector<QByteArray> before;
        for (const QString& f : files) before.push_back(FileBytes(f));
        r.owner.choices = {files};
        r.w->OnAdd();
        ASSERT_EQ(r.w->RowCount(), 4);
        QPlainTextEdit* pane = Pane(*r.w);
        bool clicked = false, stayedOpen = false;
        QObject::connect(pane, &QPlainTextEdit::textChanged, [&] {
            if (clicked || !pane->toPlainText().contains(QString::fromLatin1(c.at))) return;
            clicked = true;
            r.w->close(); // the caption's close box
            stayedOpen = r.w && r.w->isVisible();
            qobject_cast<QPushButton*>(r.w->Item(CBatchDialog::IDC_ABORT))->click();
        });
        r.Start(BATCHOP_EXTRACT_AUDIO);
        ASSERT_TRUE(clicked);
        EXPECT_TRUE(stayedOpen);
        ASSERT_FALSE(r.w.isNull());
        const auto& boxes = r.boxes.Requests();
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_EQ(boxes[0].text, "A batch processing job is in progress.\r\n\r\nIf you wish to terminate the batch "
                                 "processing job, please click the ABORT button first.");
        EXPECT_EQ(boxes[0].caption, "Batch Processing job is in progress");
        EXPECT_EQ(boxes[0].Icon(), MB_ICONSTOP);
        EXPECT_EQ(boxes[1].caption, "Aborted");
        EXPECT_EQ(boxes[1].text, c.text);
        EXPECT_EQ(boxes[1].Icon(), MB_ICONSTOP);

        const QString log = r.Log();
        EXPECT_EQ(TakenInOrder(r.w->LogPaneText()), files.mid(0, c.done + 1)) << log.toStdString();
        EXPECT_TRUE(log.contains("\r\nOperation ABORTED by user!\r\n")) << log.toStdString();
        EXPECT_TRUE(log.contains(QString("\r\n%1 file%2 successfully processed, ").arg(c.done).arg(c.done == 1 ? "" : "s")))
            << log.toStdString();
        EXPECT_EQ(r.Outputs(), c.outputs);
        for (const QString& name : c.outputs)
            EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                                 (r.out + "/" + name).toStdString() + "'"),
                      "pcm_s16le\n");
        for (qsizetype i = 0; i < files.size(); ++i) EXPECT_EQ(FileBytes(files[i]), before[size_t(i)]);
        // Idle again, and now the window closes.
        EXPECT_TRUE(r.w->Item(CBatchDialog::IDC_START)->isEnabled());
        EXPECT_FALSE(r.w->Item(CBatchDialog::IDC_ABORT)->isEnabled());
        EXPECT_TRUE(r.w->Item(CBatchDialog::IDC_CLOSE)->isEnabled());
    }
}

// The overall bar only moves forwards through a run of mixed files and ends at 100; a run whose files weigh
// nothing (a DV conversion of files that are not DV) shows 100 from its first file on.
TEST(BatchControl, OverallBarNeverGoesBackAndShows100WhenNothingWeighs)
{
    BatchWindowRun r("batch-bar");
    const QStringList files = NineTypes(r.in);
    r.owner.choices = {files};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), 9);
    auto* bar = qobject_cast<QProgressBar*>(r.w->Item(CBatchDialog::IDC_OVERALLPROGRESS));
    ASSERT_NE(bar, nullptr);
    std::vector<int> shown;
    QObject::connect(bar, &QProgressBar::valueChanged, [&](int v) { shown.push_back(v); });

    r.Start(BATCHOP_EXTRACT_AUDIO);
    EXPECT_TRUE(r.Log().contains("8 files successfully processed, 1 failed")) << r.Log().toStdString();
    ASSERT_GE(shown.size(), 3u);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << ::testing::PrintToString(shown);
    EXPECT_EQ(shown.back(), 100);
    EXPECT_GT(r.w->TotalUnits(), 0);

    // The DV rows unchecked: HDV, AVCHD, PS and MP4 weigh 0 in a DV conversion and are all skipped.
    for (int i : {0, 1, 2, 8}) r.w->SetRowChecked(i, false);
    shown.clear();
    r.Start(BATCHOP_TO_DVAVI_TYPE2);
    EXPECT_EQ(r.w->TotalUnits(), 0);
    EXPECT_EQ(shown, (std::vector<int>{0, 100})) << "START sets 0; the first file shows 100";
    EXPECT_EQ(bar->value(), 100);
    EXPECT_TRUE(r.Log().contains("0 files successfully processed, 5 failed")) << r.Log().toStdString();
}

// The overall bar moves with the file bar through burn-ins whose jobs count source blocks (HDV and AVCHD)
// rather than the file's work units: it does not wait at the last file's end while the file bar runs.
TEST(BatchControl, OverallBarMovesWithTheFileBarThroughHdvAndAvchdBurnIns)
{
    BatchWindowRun r("batch-bar-burn");
    const QStringList files{CopyMedia("hdv1080.m2t", r.in), CopyMedia("avchd_mdpm.m2ts", r.in)};
    AppSettings& s = r.owner.settings;
    UseStockDecoders(s);
    UseSmallUncompressedAvi(s);
    r.owner.choices = {files};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), 2);
    auto* fileBar = qobject_cast<QProgressBar*>(r.w->Item(CBatchDialog::IDC_FILEPROGRESS));
    auto* overallBar = qobject_cast<QProgressBar*>(r.w->Item(CBatchDialog::IDC_OVERALLPROGRESS));
    auto* label = qobject_cast<QLabel*>(r.w->Item(CBatchDialog::IDC_FILEPROGRESSLABEL));
    ASSERT_TRUE(fileBar && overallBar && label);
    // Both bars as they stand after every change of either, by the file the label names.
    std::map<QString, std::vector<std::pair<int, int>>> seen;
    auto sample = [&] { seen[label->text()].emplace_back(fileBar->value(), overallBar->value()); };
    QObject::connect(fileBar, &QProgressBar::valueChanged, sample);
    QObject::connect(overallBar, &QProgressBar::valueChanged, sample);

    r.Start(BATCHOP_BURNIN_METADATA);
    const QString log = r.Log();
    ASSERT_TRUE(log.contains("2 files successfully processed, 0 failed")) << log.toStdString();
    for (const QString file : {"File Progress (1 of 2)", "File Progress (2 of 2)"}) {
        SCOPED_TRACE(file.toStdString());
        // While the file's job runs: the file bar between its ends.
        std::set<int> fileValues, overallValues;
        for (const auto& [f, o] : seen[file])
            if (f > 0 && f < 100) {
                fileValues.insert(f);
                overallValues.insert(o);
            }
        ASSERT_GE(fileValues.size(), 2u) << "the file bar moved: " << ::testing::PrintToString(seen[file]);
        EXPECT_GE(overallValues.size(), 2u) << ::testing::PrintToString(seen[file]);
    }
}

namespace {

// A playlist (MPLS) that lists clip 00001, recorded 2022-05-06 07:08:09.
QByteArray PlaylistOfClip00001()
{
    QByteArray b(68 + 82 + 10 + 354 + 66, '\0');
    const int ext = 68 + 82 + 10;
    b.replace(0, 8, "MPLS0200");
    b[18] = char(ext >> 8), b[19] = char(ext & 0xFF);
    b[65] = 1;
    b[69] = 80;
    b.replace(70, 9, "00001M2TS");
    b.replace(ext + 24, 4, "PLEX");
    b[ext + 353] = 1;
    b[ext + 354 + 9] = 1;
    const char date[7] = {0x20, 0x22, 0x05, 0x06, 0x07, 0x08, 0x09};
    b.replace(ext + 354 + 11, 7, QByteArray(date, 7));
    return b;
}

// A MOI file of a program stream camera: 2015-06-01 12:00:58.
QByteArray MoiOf20150601()
{
    QByteArray moi(243, '\0');
    moi[0] = 'V', moi[1] = '6';
    moi[6] = char(2015 >> 8), moi[7] = char(2015 & 0xFF), moi[8] = 6, moi[9] = 1, moi[10] = 12, moi[11] = 0;
    moi[12] = char(58000 >> 8), moi[13] = char(58000 & 0xFF);
    return moi;
}

bool WriteBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

// The metadata source line of a burn-in names the side file its dates came from: the AVCHD playlist (in the
// PLAYLIST folder beside STREAM), a program stream's MOI and its THM.
TEST(BatchControl, BurnInsDatedFromASideFileNameIt)
{
    struct Case {
        const char* what;
        QString clip;                     // under the input folder
        QString side;                     // the side file, under the input folder
        std::function<QByteArray()> made; // its bytes; empty: a copy of ps_thumb.THM
        const char* media;
        int AppSettings::*source;
        int kind;
        QString word;
    };
    const Case cases[] = {
        {"mpl", "AVCHD/BDMV/STREAM/00001.MTS", "AVCHD/BDMV/PLAYLIST/00000.MPL", PlaylistOfClip00001,
         "avchdjobs_lpcm2.m2ts", &AppSettings::MsMTS, 5, "MPL"},
        {"moi", "MOD/clip.MOD", "MOD/clip.MOI", MoiOf20150601, "ps_pal.MOD", &AppSettings::MsM2PS, 4, "MOI"},
        {"thm", "MOD/clip.MOD", "MOD/clip.THM", {}, "ps_pal.MOD", &AppSettings::MsM2PS, 6, "THM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BatchWindowRun r(std::string("batch-source-") + c.what);
        const QString clip = r.in + "/" + c.clip, side = r.in + "/" + c.side;
        QDir().mkpath(QFileInfo(clip).path());
        CopyMedia(c.media, QFileInfo(clip).path(), QFileInfo(clip).fileName());
        if (c.made)
            ASSERT_TRUE(WriteBytes(side, c.made()));
        else
            CopyMedia("ps_thumb.THM", QFileInfo(side).path(), QFileInfo(side).fileName());
        AppSettings& s = r.owner.settings;
        UseStockDecoders(s);
        UseSmallUncompressedAvi(s);
        s.*c.source = c.kind;
        r.owner.choices = {{clip}};
        r.w->OnAdd();
        ASSERT_EQ(r.w->RowCount(), 1);
        r.Start(BATCHOP_BURNIN_METADATA);
        const QString log = r.Log();
        const QStringList lines = FileLines(log, clip);
        ASSERT_GE(lines.size(), 5) << log.toStdString();
        EXPECT_EQ(lines[0], "Burning-in metadata ...");
        EXPECT_EQ(lines[1], "Metadata Source: " + c.word);
        EXPECT_EQ(lines[2], FormatLogLine(c.word + " File: " + QDir::cleanPath(side)).chopped(2));
        const QString out = r.out + "/" + QFileInfo(clip).completeBaseName() + "-burn.avi";
        EXPECT_EQ(lines[3], FormatLogLine("Output file: " + out).chopped(2));
        EXPECT_EQ(lines.last(), "Burn-in Complete") << lines.join(" | ").toStdString();
        EXPECT_EQ(RunCommand("ffmpeg -v error -i '" + out.toStdString() + "' -f null - 2>&1"), "");
        // Every picture of the input (whose first stream may be a data stream) is in the output.
        auto pictures = [](const QString& path) {
            return std::atol(RunCommand("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                        "stream=nb_read_packets -of csv=p=0 '" + path.toStdString() + "'")
                                 .c_str());
        };
        // The copy's count is the test medium's, whose answer is kept for the run.
        const long input = pictures(QString::fromStdString(Media(c.media)));
        EXPECT_GT(input, 0);
        EXPECT_EQ(pictures(out), input);
    }
}

// Operation 15 over one file of each of the nine types: the two DV AVI files are fixed, every other type is
// skipped with its own text and left as it was; each file weighs one unit.
TEST(BatchControl, PremiereTimecodeOverTheNineTypes)
{
    BatchWindowRun r("batch-premiere-types");
    const QStringList files = NineTypes(r.in);
    std::vector<QByteArray> before;
    for (const QString& f : files) before.push_back(FileBytes(f));
    r.owner.choices = {files};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), 9);
    r.Start(BATCHOP_FIX_PREMIERE_TC);
    EXPECT_EQ(r.w->TotalUnits(), 9);
    const QString log = r.Log();
    const QStringList fixed{"Fixing Premiere start timecode ...", "Fixed"};
    const QString hdv = "File skipped - fixing Premiere start timecode in HDV M2T file type not currently supported";
    const QString mp4 = "File skipped - MP4/MOV file type does not support a Premiere start timecode";
    const QStringList expected[9] = {
        fixed,
        fixed,
        {"File skipped - Raw DV file type does not support a Premiere start timecode"},
        {hdv},
        {hdv},
        {"File skipped - AVCHD M2TS file type does not support a Premiere start timecode"},
        {"File skipped - MPEG-2 PS file type does not support a Premiere start timecode"},
        {mp4},
        {mp4},
    };
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(FileLines(log, files[i]), expected[i]) << files[i].toStdString();
        if (i >= 2) {
            EXPECT_EQ(FileBytes(files[i]), before[size_t(i)]) << files[i].toStdString();
        }
    }
    EXPECT_TRUE(log.endsWith("\r\n2 files successfully processed, 7 failed\r\n")) << log.toStdString();
    EXPECT_TRUE(r.Outputs().isEmpty()) << "the folder holds only the log";
}
