// A batch run in the window (offscreen, real files): what START refuses, the confirmation of each
// operation, the choice made for every operation and file type, the log file, progress, and the
// operations that change the input files.
#include <QComboBox>
#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "controls/DragDropListCtrl.h"
#include "foundation/FileAccess.h"
#include "options/OptBurn.h"
#include "options/OptBurnOutput.h"
#include "options/TreePropSheet.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/platform/avi/AviTestUtil.h"
#include "tests/platform/dv/DvTestUtil.h"

using namespace vokt::test;

namespace {

// Answers every settings sheet that opens: records its caption and pages, lets a hook look at it, and
// presses OK or Cancel.
struct SheetAnswerer {
    struct Seen {
        QString caption;
        QStringList pages;
        QString active;
    };
    SheetAnswerer()
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            auto* sheet = qobject_cast<TreePropSheet::CTreePropSheet*>(QApplication::activeModalWidget());
            if (!sheet || !sheet->isVisible()) return;
            Seen s;
            s.caption = sheet->windowTitle();
            for (int i = 0; i < sheet->GetPageCount(); ++i) s.pages << sheet->GetPage(i)->Title();
            if (sheet->GetActivePage()) s.active = sheet->GetActivePage()->Title();
            seen.push_back(s);
            if (hook) hook(*sheet);
            (ok ? sheet->OkButton() : sheet->CancelButton())->click();
        });
        timer.start();
    }
    QTimer timer;
    bool ok = true;
    std::function<void(TreePropSheet::CTreePropSheet&)> hook;
    std::vector<Seen> seen;
};

struct BatchRunner {
    explicit BatchRunner(const std::string& name) : dir(Scratch(name)), out(dir + "/out"), owner(dir + "/vokt-pro.ini")
    {
        QDir().mkpath(out);
        w = OpenBatchWindow(&owner);
        boxes.SetAnswer(IDYES);
    }
    ~BatchRunner() { CloseBatchWindow(w); }
    void Add(const QStringList& paths)
    {
        owner.choices = {paths};
        w->OnAdd();
    }
    // START with the operation; waits until the window is idle again.
    void Start(int op, const QString& folder = {})
    {
        ASSERT_TRUE(w->SelectOperation(op));
        w->SetOutputFolder(folder.isNull() ? out : folder);
        qobject_cast<QPushButton*>(w->Item(CBatchDialog::IDC_START))->click();
        ASSERT_TRUE(WaitFor([&] { return !w->IsRunning(); }));
    }
    bool Idle() const
    {
        return w->Item(CBatchDialog::IDC_START)->isEnabled() && w->Item(CBatchDialog::IDC_CLOSE)->isEnabled() &&
               w->Item(CBatchDialog::IDC_ADD)->isEnabled() && w->Item(CBatchDialog::IDC_FILELIST)->isEnabled() &&
               !w->Item(CBatchDialog::IDC_ABORT)->isEnabled();
    }
    // The log pane without the header's dates: the lines after the header, one entry per physical line.
    QStringList Lines() const { return w->LogPaneText().split('\n'); }
    QStringList Texts() const
    {
        QStringList t;
        for (const auto& r : boxes.Requests()) t << r.text;
        return t;
    }

    QString dir, out;
    BatchTestOwner owner;
    QPointer<CBatchDialog> w;
    CMessageBoxRecorder boxes;
};

} // namespace

TEST(BatchRun, LogLinesWrapAtTheFirstSpaceAfterColumn120)
{
    const QString a130 = QString(129, 'a');
    const QString b70 = QString(70, 'b');
    struct Case {
        QString in, out;
    };
    const Case cases[] = {
        {"short", "short\r\n"},
        {QString(), "\r\n"},
        // 120 characters stay one line whatever spaces they hold.
        {QString(100, 'x') + " " + QString(19, 'y'), QString(100, 'x') + " " + QString(19, 'y') + "\r\n"},
        // The first space after column 120 is at column 130: a line of 129 and a continuation of 70.
        {a130 + " " + b70, a130 + "\r\n> " + b70 + "\r\n"},
        // No space after column 120: never split.
        {"Processing file: /" + QString(250, 'p'), "Processing file: /" + QString(250, 'p') + "\r\n"},
        // A space before column 120 is no break point.
        {QString(50, 'c') + " " + QString(150, 'd'), QString(50, 'c') + " " + QString(150, 'd') + "\r\n"},
        // Line breaks in the text become continuation lines.
        {"Note: one\r\ntwo\r\nthree", "Note: one\r\n> two\r\n> three\r\n"},
        // Breaks start the count again; a short rest after a break is left alone.
        {QString(125, 'e') + " " + QString(121, 'f') + " g",
         QString(125, 'e') + "\r\n> " + QString(121, 'f') + "\r\n> g\r\n"},
        {QString(125, 'e') + " " + QString(100, 'f') + " g", QString(125, 'e') + "\r\n> " + QString(100, 'f') +
                                                                 " g\r\n"},
        // U+FFA0 prints as a space but is never a break.
        {QString(130, 'h') + QChar(0xFFA0) + QString(10, 'i'), QString(130, 'h') + " " + QString(10, 'i') + "\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatLogLine(c.in), c.out) << c.in.toStdString();
}

TEST(BatchRun, RemainingTimeAndWeightingTables)
{
    const std::pair<int64_t, QString> times[] = {
        {1, ""},
        {7, "10 Seconds Remaining"},
        {2, "5 Seconds Remaining"},
        {61, "2 Minutes Remaining"},
        {3600 + 59 * 60, "2 Hours 0 Mins Remaining"},
        {3600 + 5 * 60, "1 Hour 6 Mins Remaining"},
        {2 * 3600, "2 Hours 1 Min Remaining"},
    };
    for (const auto& [r, text] : times) EXPECT_EQ(RemainingTimeText(r), text) << r;

    struct W {
        int op;
        int64_t hdv, avc, ps, mp4k1, mp4k0, mp4rule;
    };
    const W table[] = {
        {0, 140, 300, 600, 1200, 400, 400}, {1, 140, 300, 600, 1200, 400, 400}, {5, 40, 10, 100, 10, 10, 10},
        {7, 0, 0, 100, 0, 0, 0},            {9, 12, 12, 100, 12, 12, 12},       {10, 12, 12, 100, 12, 12, 12},
        {11, 0, 12, 100, 0, 0, 0},          {2, 0, 0, 0, 0, 0, 0},              {12, 0, 0, 0, 0, 0, 0},
    };
    for (const W& w : table) {
        EXPECT_EQ(WeighHdvUnits(w.op, 100), w.hdv) << w.op;
        EXPECT_EQ(WeighAvcUnits(w.op, 100), w.avc) << w.op;
        EXPECT_EQ(WeighPsUnits(w.op, 100), w.ps) << w.op;
        EXPECT_EQ(WeighFileSize(w.op, 1, 100), w.mp4k1) << w.op;
        EXPECT_EQ(WeighFileSize(w.op, 0, 100), w.mp4k0) << w.op;
        EXPECT_EQ(WeighMp4Rule(w.op, 100), w.mp4rule) << w.op;
    }
    EXPECT_EQ(WeighFileSize(0, 7, 100), 100);
}

TEST(BatchRun, StartRefusesAndStaysIdle)
{
    BatchRunner r("batch-refusals");
    const QString dv = CopyMedia("dv625.dv", r.dir);
    const QString notFolder = r.dir + "/file.txt";
    QFile(notFolder).open(QIODevice::WriteOnly);
    const QString longFolder =
        "No output folder specified\r\n\r\nThis operation makes changes directly to the input files and therefore "
        "does not create any separate output files in the output folder. However an output folder is still "
        "required as this is where the batch log file will be created. The log file is the only file that will "
        "be created in the output folder.";
    struct Case {
        const char* what;
        bool rows, checked;
        int op;
        QString folder;
        QString text, caption;
        int answer = IDOK;
    };
    const Case cases[] = {
        {"empty list", false, false, 0, r.out, "File list is empty", "Error!"},
        {"nothing checked", true, false, 0, r.out, "No files marked with a check", "Error!"},
        {"no folder", true, true, 5, "", "No output folder specified", "Error!"},
        {"no folder, in place", true, true, 12, "", longFolder, "Error!"},
        {"no folder, premiere", true, true, 15, "", longFolder, "Error!"},
        {"missing folder", true, true, 5, r.dir + "/missing", "Output folder does not exist", "Error!"},
        {"not a folder", true, true, 5, notFolder, "Output folder is not a folder", "Error!"},
        {"date created", true, true, 13, r.out, {}, "Operation not available"},
        {"question declined", true, true, 15, r.out,
         "WARNING: This operation will make direct changes to the INPUT files.\r\n\r\nAre you SURE you want the "
         "operation to proceed?",
         "Warning", IDNO},
    };
    const QByteArray before = FileBytes(dv);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        while (r.w->RowCount()) delete r.w->FileList()->topLevelItem(0);
        if (c.rows) r.Add({dv});
        if (c.rows && !c.checked) r.w->OnUncheckAll();
        r.boxes.Clear();
        r.boxes.SetAnswer(c.answer);
        r.Start(c.op, c.folder);
        ASSERT_EQ(r.boxes.Requests().size(), 1u) << r.Texts().join("|").toStdString();
        const MessageBoxRequest& box = r.boxes.Requests()[0];
        if (!c.text.isEmpty()) {
            EXPECT_EQ(box.text, c.text);
        }
        EXPECT_EQ(box.caption, c.caption);
        if (c.answer == IDNO) {
            EXPECT_EQ(box.Buttons(), MB_YESNO);
            EXPECT_EQ(box.DefaultButton(), IDNO);
        } else {
            EXPECT_EQ(box.Icon(), MB_ICONSTOP);
        }
        EXPECT_TRUE(r.Idle());
        EXPECT_FALSE(r.w->IsRunning());
        EXPECT_TRUE(QDir(r.out).entryList(QDir::Files).isEmpty()) << "no log for a refused run";
    }
    EXPECT_EQ(FileBytes(dv), before);
}

TEST(BatchRun, ConfirmationOfEachOperation)
{
    BatchRunner r("batch-confirm");
    const QString dv = CopyMedia("dv625.dv", r.dir);
    const QString mts = CopyMedia("avchd.m2ts", r.dir);
    r.Add({dv, mts});
    r.w->SetRowChecked(1, false); // DV files only, at first
    SheetAnswerer sheets;
    const QStringList burnPages{"Scenes", "Burn-in", "Burn-in::Positioning", "Burn-in::Appearance"};
    struct Case {
        int op;
        QString caption; // empty: no sheet
        QStringList pages;
        QString question; // a message box before the run, empty when none
    };
    const QString ask = "WARNING: This operation will %1 of the INPUT files.\r\n\r\nAre you SURE you want the "
                        "operation to proceed?";
    const Case cases[] = {
        {0, "Confirm Settings for Burning-in the Time Stamp", burnPages, {}},
        {1, "Confirm Settings for Burning-in", burnPages, {}},
        {2, {}, {}, {}},
        {3, {}, {}, {}},
        {4, {}, {}, {}},
        {5, {}, {}, {}},
        {6, "Confirm Settings for Modifying DV Metadata", {"Modify Metadata"}, {}},
        {8, "Confirm Settings for DV AVI File Splitting", {"Splitter"}, {}},
        {9, "Confirm Settings for Exporting Metadata", {"Scenes", "Export Metadata"}, {}},
        {10, "Confirm Settings for Subtitle Export", {"Export Subtitles"}, {}},
        {11, {}, {}, {}},
        {12, {}, {}, ask.arg("change the file name")},
        {14, {}, {}, ask.arg("change the Date Modified property")},
        {15, {}, {}, "WARNING: This operation will make direct changes to the INPUT files.\r\n\r\nAre you SURE you "
                     "want the operation to proceed?"},
    };
    r.owner.settings.MdTc = 1; // a metadata change is selected
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        sheets.seen.clear();
        r.boxes.Clear();
        r.boxes.SetAnswer(IDNO); // questions declined: nothing is touched
        const int savesBefore = r.owner.saves;
        r.Start(c.op);
        if (c.caption.isEmpty()) {
            EXPECT_TRUE(sheets.seen.empty());
        } else {
            ASSERT_EQ(sheets.seen.size(), 1u);
            EXPECT_EQ(sheets.seen[0].caption, c.caption);
            EXPECT_EQ(sheets.seen[0].pages, c.pages);
            EXPECT_EQ(r.owner.saves, savesBefore + 1);
        }
        if (c.question.isEmpty()) {
            // The run went ahead: its log names the file.
            EXPECT_TRUE(r.w->LogPaneText().contains("Processing file: " + dv)) << r.w->LogPaneText().toStdString();
        } else {
            ASSERT_FALSE(r.boxes.Requests().empty());
            const MessageBoxRequest& q = r.boxes.Requests()[0];
            EXPECT_EQ(q.text, c.question);
            EXPECT_EQ(q.caption, "Warning");
            EXPECT_EQ(q.Icon(), MB_ICONEXCLAMATION);
            EXPECT_EQ(q.DefaultButton(), IDNO);
            EXPECT_EQ(r.boxes.Requests().size(), 1u);
        }
        EXPECT_TRUE(r.Idle());
    }

    // With an AVCHD file marked the burn-in sheet gains the output page; 722 reaches it as 720 and comes back so.
    r.w->SetRowChecked(1, true);
    r.owner.settings.BurnAviResizeW = 722;
    r.owner.settings.BurnItem = 0x3;
    int shownWidth = 0;
    sheets.seen.clear();
    sheets.hook = [&](TreePropSheet::CTreePropSheet& sheet) {
        for (int i = 0; i < sheet.GetPageCount(); ++i) {
            if (auto* out = dynamic_cast<COptBurnOutput*>(sheet.GetPage(i))) {
                uint8_t flag = 0;
                int h = 0;
                out->GetAviResize(flag, shownWidth, h);
            }
            if (auto* burn = dynamic_cast<COptBurn*>(sheet.GetPage(i))) burn->m_itemMask = 0x7FF;
        }
    };
    r.boxes.SetAnswer(IDOK);
    r.Start(BATCHOP_BURNIN_TIMESTAMP);
    ASSERT_EQ(sheets.seen.size(), 1u);
    EXPECT_EQ(sheets.seen[0].pages, burnPages + QStringList{"Burn-in::Output"});
    EXPECT_EQ(sheets.seen[0].active, "Burn-in");
    EXPECT_EQ(shownWidth, 720);
    EXPECT_EQ(r.owner.settings.BurnAviResizeW, 720);
    EXPECT_EQ(r.owner.settings.BurnItem, 0x3) << "time-stamp mode leaves the items alone";
    sheets.hook = nullptr;

    // Cancel: nothing saved, idle, Abort off.
    sheets.ok = false;
    sheets.seen.clear();
    const int saves = r.owner.saves;
    r.Start(BATCHOP_SPLIT_DVAVI);
    EXPECT_EQ(sheets.seen.size(), 1u);
    EXPECT_EQ(r.owner.saves, saves);
    EXPECT_TRUE(r.Idle());
    sheets.ok = true;

    // Nothing to modify: refused after the sheet with its message.
    r.owner.settings.MdTc = 0;
    r.boxes.Clear();
    r.w->LogPaneText();
    r.Start(BATCHOP_MODIFY_DV_METADATA);
    ASSERT_EQ(r.boxes.Requests().size(), 1u);
    EXPECT_EQ(r.boxes.Requests()[0].text, "No Metadata items are currently selected for modification.\r\n\r\n"
                                          "Check the settings in  Tools > Options > Modify");
    EXPECT_EQ(r.boxes.Requests()[0].helpTopic, 1003u);

    // The adjusted-date warning comes only with an offset that is not 0, and No refuses the run.
    r.owner.settings.MsTAdj = 1;
    r.boxes.Clear();
    r.Start(BATCHOP_EXPORT_SUBTITLES);
    EXPECT_TRUE(r.Texts().filter("Adjust date and time").isEmpty());
    r.owner.settings.MsTAdjMi = 5;
    r.boxes.Clear();
    r.boxes.SetAnswer(IDNO);
    r.Start(BATCHOP_EXPORT_SUBTITLES);
    ASSERT_EQ(r.boxes.Requests().size(), 1u);
    EXPECT_EQ(r.boxes.Requests()[0].caption, "Recording Date and Time is adjusted");
    EXPECT_EQ(r.boxes.Requests()[0].helpTopic, 1004u);
    const QString page = QString("Tools>Options>Metadata") + QChar(0xA0) + "Sources";
    EXPECT_EQ(r.boxes.Requests()[0].text,
              "WARNING: The \"Adjust date and time\" option is set in " + page +
                  ".\r\n\r\nThe recording date and time will therefore be adjusted from the true values by the "
                  "amount specified. If you do not want to use the adjusted date and time, click the No button "
                  "below, and then go to " +
                  page +
                  " and uncheck the \"Adjust date and time\" option.\r\n\r\nAre you sure you wish to continue and "
                  "use the ADJUSTED values of the recording date and time ?");
    EXPECT_EQ(r.boxes.Requests()[0].Buttons(), UINT(MB_YESNO));
    EXPECT_EQ(r.boxes.Requests()[0].DefaultButton(), IDNO);
    EXPECT_TRUE(r.Idle());
    // A burn-in's confirmation asks it after its sheet.
    r.boxes.Clear();
    r.boxes.SetAnswer(IDNO);
    r.Start(BATCHOP_BURNIN_TIMESTAMP);
    EXPECT_EQ(r.Texts().filter("Adjust date and time").size(), 1);
    EXPECT_TRUE(r.Idle());
    // Operation 15 asks only its own question.
    r.boxes.Clear();
    r.boxes.SetAnswer(IDNO);
    r.Start(BATCHOP_FIX_PREMIERE_TC);
    EXPECT_EQ(r.boxes.Requests().size(), 1u);

    // The aspect repair asks for the ratio; cancelling refuses the run.
    r.owner.aspectAnswer.reset();
    r.Start(BATCHOP_FIX_ASPECT_RATIO);
    EXPECT_EQ(r.owner.aspectQuestions, 1);
    EXPECT_TRUE(r.Idle());
}

// Every operation over one file of each of the nine types: each file's line, and the name of what the run
// makes of it (its output, a split's stem, a renamed input) or the skip line where it leaves the type alone.
TEST(BatchRun, EveryOperationAndFileTypeGetsItsLineAndOutputName)
{
    BatchRunner r("batch-dispatch");
    SheetAnswerer sheets;
    r.owner.settings.MdTc = 1;
    const QString inputs = r.dir + "/in";
    QDir().mkpath(inputs);
    const QStringList files = NineTypes(inputs);
    r.Add(files);
    ASSERT_EQ(r.w->RowCount(), 9);
    std::vector<QByteArray> before;
    for (const QString& f : files) before.push_back(FileBytes(f));
    const QStringList ops = {"Burn-in Time Stamp", "Burn-in Metadata", "Convert DV file to DV AVI Type 1",
                             "Convert DV file to DV AVI Type 2", "Convert DV file to Raw DV", "Extract Audio",
                             "Modify DV Metadata", "Fix Aspect Ratio of MOD/MPEG-2 PS files", "Split DV AVI File",
                             "Export Metadata", "Export Subtitles", "Export GPS Track"};
    // By operation, for the types in order (DV AVI type 1, type 2, raw DV, HDV 1080, HDV 720, AVCHD, program
    // stream, MP4, DV MOV): the name in the run's output folder, the split's stem, "-" where the file is
    // skipped, or "no decoder" for the burn-ins that need a video decoder, which this run leaves unchosen: their
    // set-up fails before it names an output (the names they take with one are checked where those jobs run,
    // BatchJobs.BurnInOfEveryFamilyMetadataChangeAndAspectRepair). Both DV files named dv625 export to one
    // folder: the second name is numbered.
    const char* const kNames[12][9] = {
        {"clip-type1-burn.avi", "dv625_type2-burn.avi", "-", "no decoder", "no decoder", "no decoder", "no decoder",
         "no decoder", "dv625-burn.mov"},
        {"clip-type1-burn.avi", "dv625_type2-burn.avi", "-", "no decoder", "no decoder", "no decoder", "no decoder",
         "no decoder", "dv625-burn.mov"},
        {"-", "dv625_type2-conv.avi", "dv625-conv.avi", "-", "-", "-", "-", "-", "-"},
        {"clip-type1-conv.avi", "-", "dv625-conv.avi", "-", "-", "-", "-", "-", "-"},
        {"clip-type1-conv.dv", "dv625_type2-conv.dv", "-", "-", "-", "-", "-", "-", "-"},
        {"clip-type1.wav", "dv625_type2.wav", "dv625.wav", "hdv1080.wav", "hdv720.wav", "avchd.ac3", "ps.ac3",
         "h264_aac.aac", "-"},
        {"clip-type1-mod.avi", "dv625_type2-mod.avi", "-", "-", "-", "-", "-", "-", "-"},
        {"-", "-", "-", "-", "-", "-", "ps-16x9.vob", "-", "-"},
        {"clip-type1", "dv625_type2", "-", "-", "-", "-", "-", "-", "-"},
        {"clip-type1.csv", "dv625_type2.csv", "dv625.csv", "hdv1080.csv", "hdv720.csv", "avchd.csv", "ps.csv",
         "h264_aac.csv", "dv625 (1).csv"},
        {"clip-type1.srt", "dv625_type2.srt", "dv625.srt", "hdv1080.srt", "hdv720.srt", "avchd.srt", "ps.srt",
         "h264_aac.srt", "dv625 (1).srt"},
        {"-", "-", "-", "-", "-", "avchd.m2ts.gpx", "ps.vob.gpx", "-", "-"},
    };
    for (int op = 0; op <= 11; ++op) {
        SCOPED_TRACE(op);
        r.boxes.Clear();
        r.boxes.SetAnswer(IDOK);
        // A folder of its own for each operation, so that its names are its own.
        const QString folder = r.out + QStringLiteral("/op%1").arg(op);
        ASSERT_TRUE(QDir().mkpath(folder));
        r.Start(op, folder);
        const QString log = FileBytes(r.w->LogPath());
        ASSERT_FALSE(log.isEmpty());
        // Each file's block: the processing line, then the skip, the operation's line or why not.
        const QStringList blocks = log.split("\r\nProcessing file: ").mid(1);
        ASSERT_EQ(blocks.size(), 9);
        QStringList made;
        for (int type = 1; type <= 9; ++type) {
            SCOPED_TRACE(type);
            const QStringList lines = blocks[type - 1].split("\r\n");
            EXPECT_EQ(lines[0], files[type - 1]);
            const QString skip = BatchSkipText(op, type);
            const QString name = QString::fromUtf8(kNames[op][type - 1]);
            EXPECT_EQ(skip.isNull(), name != "-") << "the name table and the skip table agree";
            if (!skip.isNull()) {
                EXPECT_EQ(lines[1], skip);
                continue;
            }
            const QString opLine = BatchOperationLine(op, type);
            int next = 1;
            if (!opLine.isNull() && lines[1] == opLine) ++next;
            EXPECT_TRUE(lines[next].startsWith("ERROR: ") || lines[next].startsWith("Output file: ") ||
                        lines[next].startsWith("Metadata Source: ") || lines[next].startsWith("Fixing aspect") ||
                        lines[next].startsWith("Output stem: ") || lines[next].startsWith("Exporting "))
                << lines.join(" | ").toStdString();
            if (lines[next].startsWith("ERROR: ") && lines[next].contains("not available yet")) {
                EXPECT_EQ(lines[next], "ERROR: " + ops[op] + " is not available yet for this file type");
                EXPECT_GT(op, 1) << "every family that is not skipped has its burn-in";
            }
            if (name == "no decoder") {
                EXPECT_TRUE(lines[next].startsWith("ERROR: Build failed - ")) << lines.join(" | ").toStdString();
                EXPECT_TRUE(lines.filter("Output file: ").isEmpty());
                continue;
            }
            // The name the block gives (wrapped as the log wraps it), and what is there under it once the run
            // is over.
            const QString output = (op == BATCHOP_SPLIT_DVAVI ? "Output stem: " : "Output file: ") + folder + "/" + name;
            EXPECT_TRUE(("\r\n" + blocks[type - 1]).contains("\r\n" + FormatLogLine(output)))
                << lines.join(" | ").toStdString();
            const bool ok = lines.filter(QRegularExpression("^ERROR: ")).isEmpty();
            if (op == BATCHOP_SPLIT_DVAVI) {
                // The parts, numbered after the stem, with the split's list and log beside them.
                const QStringList parts = QDir(folder).entryList({name + " *.avi"}, QDir::Files);
                EXPECT_EQ(parts.isEmpty(), !ok) << lines.join(" | ").toStdString();
                made << QDir(folder).entryList({name + " *", name + ".*"}, QDir::Files);
            } else if (ok) {
                EXPECT_TRUE(QFileInfo(folder + "/" + name).isFile()) << lines.join(" | ").toStdString();
                made << name;
            }
        }
        // Nothing else beside them: no second name, no temporary left behind.
        QStringList there = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        there.removeIf([](const QString& n) { return n.startsWith("Batch-log"); });
        made.removeDuplicates();
        made.sort();
        there.sort();
        EXPECT_EQ(there, made);
        EXPECT_TRUE(r.Idle());
        for (int i = 0; i < 9; ++i) EXPECT_EQ(FileBytes(files[i]), before[i]) << "inputs untouched";
    }

    // The operations on the inputs themselves make no output: the Premiere timecode and the date change keep
    // every name, "Date Created" is refused before any file, and the rename gives each dated file its new
    // name (the files without a start date keep theirs).
    r.boxes.SetAnswer(IDYES);
    const QString inPlace = r.out + "/in-place";
    ASSERT_TRUE(QDir().mkpath(inPlace));
    for (int op : {BATCHOP_FIX_PREMIERE_TC, BATCHOP_SET_DATE_MODIFIED}) {
        SCOPED_TRACE(op);
        r.Start(op, inPlace);
        const QString log = FileBytes(r.w->LogPath());
        const QStringList blocks = log.split("\r\nProcessing file: ").mid(1);
        ASSERT_EQ(blocks.size(), 9) << log.toStdString();
        for (int type = 1; type <= 9; ++type) {
            const QStringList lines = blocks[type - 1].split("\r\n");
            EXPECT_EQ(lines[0], files[type - 1]);
            const QString skip = BatchSkipText(op, type);
            if (!skip.isNull()) EXPECT_EQ(lines[1], skip) << type;
            else EXPECT_TRUE(lines.filter(QRegularExpression("^Output (file|stem): ")).isEmpty()) << type;
            EXPECT_TRUE(QFileInfo::exists(files[type - 1])) << type;
        }
    }
    r.boxes.Clear();
    r.Start(BATCHOP_SET_DATE_CREATED, inPlace);
    EXPECT_EQ(r.Texts().size(), 1) << "refused with its box, and no log (counted below)";
    // The start dates the media recipe writes into the DV and HDV camera packs and the movie's; the AVCHD,
    // program-stream and MP4 clips here carry none ("-": refused, kept as they are).
    const char* const kRenamed[9] = {"clip-type1 24-05-18 14.30.15.avi", "dv625_type2 24-05-18 14.30.15.avi",
                                     "dv625 24-05-18 14.30.15.dv", "hdv1080 09-12-31 23.59.30.m2t",
                                     "hdv720 10-01-31 12.34.56.m2t", "-", "-", "-", "dv625 24-05-18 14.30.15.mov"};
    r.Start(BATCHOP_APPEND_START_TO_NAME, inPlace);
    const QString log12 = FileBytes(r.w->LogPath());
    const QStringList blocks12 = log12.split("\r\nProcessing file: ").mid(1);
    ASSERT_EQ(blocks12.size(), 9) << log12.toStdString();
    for (int type = 1; type <= 9; ++type) {
        SCOPED_TRACE(type);
        const QStringList lines = blocks12[type - 1].split("\r\n");
        const QString renamed = QString::fromUtf8(kRenamed[type - 1]);
        if (renamed == "-") {
            EXPECT_EQ(lines.value(1), "ERROR: Start date/time not found in the file's metadata");
            EXPECT_EQ(FileBytes(files[type - 1]), before[type - 1]);
            continue;
        }
        EXPECT_EQ(lines.value(1), "Renamed to: " + renamed) << lines.join(" | ").toStdString();
        EXPECT_FALSE(QFileInfo::exists(files[type - 1]));
        EXPECT_TRUE(QFileInfo(inputs + "/" + renamed).isFile());
    }
    EXPECT_EQ(QDir(inPlace).entryList(QDir::Files), QStringList({"Batch-log (1).txt", "Batch-log (2).txt",
                                                                  "Batch-log.txt"}));

    // The operation and skip lines by the table.
    EXPECT_EQ(BatchOperationLine(0, 1), "Buring-in the Time Stamp ...");
    EXPECT_EQ(BatchOperationLine(0, 2), "Buring-in the Time Stamp ...");
    for (int type : {4, 5, 6, 7, 8, 9}) EXPECT_EQ(BatchOperationLine(0, type), "Burning-in the Time Stamp ...");
    EXPECT_EQ(BatchOperationLine(4, 2), "Converting from AVI Type 2 to Raw DV ...");
    EXPECT_EQ(BatchOperationLine(2, 3), "Converting from Raw DV to AVI Type 1 ...");
    EXPECT_EQ(BatchSkipText(1, 3), "File skipped - burn-in of Raw DV file type not currently supported");
    EXPECT_EQ(BatchSkipText(15, 3), "File skipped - Raw DV file type does not support a Premiere start timecode");
    EXPECT_EQ(BatchSkipText(2, 1), "File skipped - conversion to same file type was requested");
    EXPECT_TRUE(BatchSkipText(2, 2).isNull());
    EXPECT_EQ(BatchSkipText(5, 9), "File skipped - audio extraction from DV MOV file type not currently supported");
    EXPECT_TRUE(BatchSkipText(5, 8).isNull());
    EXPECT_EQ(BatchSkipText(11, 9), "File skipped - GPS Track export from MP4/MOV file type not currently supported");
    for (int op : {9, 10, 12, 13, 14}) for (int type = 1; type <= 9; ++type) EXPECT_TRUE(BatchSkipText(op, type).isNull());
}

TEST(BatchRun, LogFileHeaderNamesSummaryAndFaults)
{
    BatchRunner r("batch-log");
    SheetAnswerer sheets;
    const QString inputs = r.dir + "/in";
    QDir().mkpath(inputs);
    const QString dv = CopyMedia("dv625.dv", inputs, QString::fromUtf8("Ünïcode clip ü.dv"));
    const QString gone = CopyMedia("dv625.dv", inputs, "gone.dv");
    const QString vob = CopyMedia("ps.vob", inputs);
    r.Add({dv, gone, vob});
    ASSERT_EQ(r.w->RowCount(), 3);
    QFile::remove(gone); // disappears before its turn
    r.boxes.SetAnswer(IDYES);
    r.Start(BATCHOP_FIX_PREMIERE_TC);

    const QString log1 = r.out + "/Batch-log.txt";
    EXPECT_EQ(r.w->LogPath(), log1);
    const QByteArray bytes = FileBytes(log1);
    ASSERT_FALSE(bytes.isEmpty());
    EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF")) << "no byte-order mark";
    EXPECT_EQ(bytes.count("\r\n"), bytes.count("\n")) << "every line ends in CR LF";
    const QString text = QString::fromUtf8(bytes);
    EXPECT_EQ(text.toUtf8(), bytes) << "UTF-8 throughout";
    const QStringList lines = text.split("\r\n");
    ASSERT_GE(lines.size(), 8);
    EXPECT_EQ(lines[0], "VOKT Pro - Batch processing log file");
    EXPECT_TRUE(text.contains(FormatLogLine("Log pathname: " + log1)));
    EXPECT_TRUE(text.contains("\r\nOperation: Fix Premiere Start Timecode in DV AVI\r\nStarted on "));
    // The whole file with its dates masked, each logical line as the log writes it.
    const QStringList logical{
        "VOKT Pro - Batch processing log file",
        "Log pathname: " + log1,
        "Operation: Fix Premiere Start Timecode in DV AVI",
        "Started on <date>",
        "",
        "Note: This operation directly modifies the INPUT files, so there\r\nare no separate output files. The "
        "output folder will only contain\r\nthe log file.",
        "",
        "Processing file: " + dv,
        "File skipped - Raw DV file type does not support a Premiere start timecode",
        "",
        "Processing file: " + gone,
        "ERROR: File does not exist",
        "",
        "Processing file: " + vob,
        "File skipped - MPEG-2 PS file type does not support a Premiere start timecode",
        "",
        "Finished on <date>",
        "0 files successfully processed, 3 failed",
    };
    QString expected;
    for (const QString& l : logical) expected += FormatLogLine(l);
    QString masked = text;
    masked.replace(QRegularExpression("(Started|Finished) on [^\r]*"), "\\1 on <date>");
    EXPECT_EQ(masked, expected);
    EXPECT_TRUE(expected.contains("> are no separate output files."));
    // The pane shows the same text.
    QString pane = r.w->LogPaneText() + "\n";
    pane.replace("\n", "\r\n");
    pane.replace(QRegularExpression("(Started|Finished) on [^\r]*"), "\\1 on <date>");
    EXPECT_EQ(pane, expected);
    const QStringList warn = r.Texts().filter("not processed");
    ASSERT_EQ(warn.size(), 1);
    EXPECT_EQ(warn[0], "WARNING: 3 files were not processed. This might be due to the chosen operation being "
                       "unsupported for the file-type, or an error may have occured while the files were being "
                       "processed.\n\nPlease check the contents of the \"Output log\" pane for more detail.");
    // Every skipped file: a beep, the bar at 100, taskbar cleared at the end.
    EXPECT_EQ(qobject_cast<QProgressBar*>(r.w->Item(CBatchDialog::IDC_OVERALLPROGRESS))->value(), 100);
    ASSERT_FALSE(r.owner.taskbar.empty());
    EXPECT_EQ(r.owner.taskbar.back(), -1);

    // Further runs never replace a log.
    r.w->SetRowChecked(1, false);
    r.w->SetRowChecked(2, false);
    r.boxes.Clear();
    r.Start(BATCHOP_FIX_PREMIERE_TC);
    EXPECT_EQ(r.w->LogPath(), r.out + "/Batch-log (1).txt");
    EXPECT_EQ(r.Texts().filter("not processed"),
              QStringList{"WARNING: 1 file was not processed. This might be due to the chosen operation being "
                          "unsupported for the file-type, or an error may have occured while the file was being "
                          "processed.\n\nPlease check the contents of the \"Output log\" pane for more detail."});
    r.Start(BATCHOP_FIX_PREMIERE_TC);
    EXPECT_EQ(r.w->LogPath(), r.out + "/Batch-log (2).txt");
    EXPECT_TRUE(FileBytes(r.w->LogPath()).contains(FormatLogLine("Log pathname: " + r.out + "/Batch-log (2).txt").toUtf8()));
    EXPECT_TRUE(FileBytes(log1).startsWith("VOKT Pro"));

    // A folder the log cannot be written to: one warning, the run goes on with the pane alone.
    // (The process file system takes no new files, whoever asks.)
    const QString locked = "/proc";
    r.boxes.Clear();
    r.Start(BATCHOP_FIX_PREMIERE_TC, locked);
    ASSERT_EQ(r.boxes.Requests().size(), 3u) << r.Texts().join("|").toStdString(); // question, log, summary
    EXPECT_TRUE(r.boxes.Requests()[1].text.startsWith("Failed to create batch log file - "));
    EXPECT_EQ(r.boxes.Requests()[1].caption, "Warning!");
    EXPECT_EQ(r.boxes.Requests()[1].Icon(), MB_ICONEXCLAMATION);
    // The pane alone holds the run's lines as the file would have, each file's block from its empty line on.
    QString paneAlone = r.w->LogPaneText() + "\n";
    paneAlone.replace("\n", "\r\n");
    EXPECT_EQ(paneAlone, FormatLogLine(QString()) + FormatLogLine("Processing file: " + dv) +
                             FormatLogLine("File skipped - Raw DV file type does not support a Premiere start timecode"));
    EXPECT_FALSE(QFileInfo::exists("/proc/Batch-log.txt"));
}

TEST(BatchRun, WorkUnitsOfAProgramStreamByOperation)
{
    BatchRunner r("batch-units");
    const QString ps = r.dir + "/units.vob";
    QByteArray bytes = FileBytes(QString::fromStdString(Media("ps.vob")));
    ASSERT_GE(bytes.size(), 98304 * 10);
    bytes.truncate(98304 * 10);
    {
        QFile f(ps);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    r.Add({ps});
    ASSERT_EQ(r.w->RowCount(), 1);
    SheetAnswerer sheets;
    r.boxes.SetAnswer(IDOK);
    const std::pair<int, int64_t> cases[] = {{0, 60}, {5, 10}, {2, 0}, {3, 0}, {7, 10}, {15, 1}};
    for (const auto& [op, units] : cases) {
        r.Start(op);
        EXPECT_EQ(r.w->TotalUnits(), units) << op;
        // A total of 0 shows 100 as the run goes on; every run ends at 100.
        EXPECT_EQ(qobject_cast<QProgressBar*>(r.w->Item(CBatchDialog::IDC_OVERALLPROGRESS))->value(), 100);
    }
    EXPECT_EQ(r.w->PsCount(), 1);
}

TEST(BatchRun, PremiereTimecodeDateModifiedAndNameOperations)
{
    BatchRunner r("batch-inplace");
    const QString inputs = r.dir + "/in";
    QDir().mkpath(inputs);
    const QString t2 = CopyMedia("dv625_type2.avi", inputs);
    const QString t1 = inputs + "/clip-type1.avi";
    WriteDvAviFile(t1, ReadDvFrames(Media("dv625.dv")), 1);
    const QString raw = CopyMedia("dv625.dv", inputs);
    r.Add({t1, t2});
    r.boxes.SetAnswer(IDYES);

    // Operation 15 writes the start timecode of frame 0 into each AVI.
    r.Start(BATCHOP_FIX_PREMIERE_TC);
    EXPECT_EQ(r.w->SuccessCount(), 2);
    const QString log15 = FileBytes(r.w->LogPath());
    EXPECT_EQ(log15.count("Fixing Premiere start timecode ...\r\nFixed\r\n"), 2) << log15.toStdString();
    EXPECT_TRUE(log15.contains("2 files successfully processed, 0 failed"));
    for (const QString& f : {t1, t2}) {
        CDVFile model;
        ASSERT_NE(model.Open(f, false), kNoFile);
        EXPECT_EQ(model.GetTdatTimecode(), "10:20:30:05") << f.toStdString();
    }
    EXPECT_TRUE(r.Texts().filter("not processed").isEmpty());

    // Operation 14: the file's modification time becomes the recording start (2024-05-18 14:30:15, local).
    r.Add({raw});
    r.Start(BATCHOP_SET_DATE_MODIFIED);
    const QDateTime start(QDate(2024, 5, 18), QTime(14, 30, 15));
    for (const QString& f : {t1, t2, raw}) EXPECT_EQ(QFileInfo(f).lastModified(), start) << f.toStdString();
    EXPECT_TRUE(FileBytes(r.w->LogPath()).contains("Date Modified set to 2024-05-18 14:30:15"));

    // Operation 12: the start goes on the end of the name; a name that is taken is never replaced.
    const QString taken = inputs + "/dv625 24-05-18 14.30.15.dv";
    QFile::copy(t2, taken);
    const QByteArray takenBytes = FileBytes(taken);
    r.Start(BATCHOP_APPEND_START_TO_NAME);
    EXPECT_TRUE(QFileInfo::exists(inputs + "/clip-type1 24-05-18 14.30.15.avi"));
    EXPECT_TRUE(QFileInfo::exists(inputs + "/dv625_type2 24-05-18 14.30.15.avi"));
    EXPECT_FALSE(QFileInfo::exists(t1));
    EXPECT_TRUE(QFileInfo::exists(raw));
    EXPECT_EQ(FileBytes(taken), takenBytes);
    const QString log12 = FileBytes(r.w->LogPath());
    EXPECT_TRUE(log12.contains("ERROR: A file named \"dv625 24-05-18 14.30.15.dv\" exists already - file not renamed"))
        << log12.toStdString();
    EXPECT_TRUE(log12.contains("2 files successfully processed, 1 failed"));
    // The list follows the renamed files.
    EXPECT_EQ(r.w->RowPath(0), inputs + "/clip-type1 24-05-18 14.30.15.avi");
}

// The start date and time of the other families: where each family's export dates its first row.
TEST(BatchRun, NameAndDateModifiedOfEveryFamilyFromItsDateSource)
{
    BatchRunner r("batch-family-dates");
    const QString inputs = r.dir + "/in";
    QDir().mkpath(inputs);
    // The thumbnail's date as exiftool reads it, the movie's creation time as ffprobe reads it.
    const QString thmDate = QString::fromStdString(
        RunCommand("exiftool -s3 -d '%Y-%m-%d %H:%M:%S' -DateTimeOriginal '" + Media("ps_thumb.THM") + "'")).trimmed();
    ASSERT_EQ(thmDate, "2010-06-12 09:08:07");
    const QString creation = QString::fromStdString(
        RunCommand("ffprobe -v error -show_entries format_tags=creation_time -of csv=p=0 '" + Media("meta.mov") + "'"))
                                 .trimmed();
    ASSERT_TRUE(creation.startsWith("2021-06-12T08:15:30")) << creation.toStdString();
    struct Case {
        QString file;
        QDateTime start; // local
    };
    const std::vector<Case> cases = {
        // The camera packs the media recipe writes into the first picture's auxiliary data.
        {CopyMedia("hdv1080_short.m2t", inputs, "hdv1080.m2t"), QDateTime(QDate(2009, 12, 31), QTime(23, 59, 30))},
        {CopyMedia("hdv720.m2t", inputs), QDateTime(QDate(2010, 1, 31), QTime(12, 34, 56))},
        // The recording date of the first MDPM record (tags 0x18 and 0x19 of the recipe).
        {CopyMedia("avchd_mdpm.m2ts", inputs), QDateTime(QDate(2023, 12, 31), QTime(23, 59, 58))},
        // A program stream without camera records takes its thumbnail's date.
        {CopyMedia("ps_pal.MOD", inputs, "clip.MOD"), QDateTime::fromString(thmDate, "yyyy-MM-dd hh:mm:ss")},
        // The movie header's creation time, as it stands.
        {CopyMedia("meta.mov", inputs), QDateTime(QDate(2021, 6, 12), QTime(8, 15, 30))},
    };
    CopyMedia("ps_thumb.THM", inputs, "clip.THM");
    // Without a recording date in the stream and the embedded source asked for: refused, untouched.
    const QString undated = CopyMedia("avchd_nomdpm.m2ts", inputs);
    const QDateTime undatedTime = QFileInfo(undated).lastModified();
    r.owner.settings.MsMTS = 2;
    QStringList files;
    for (const Case& c : cases) files << c.file;
    files << undated;
    r.Add(files);
    ASSERT_EQ(r.w->RowCount(), 6);

    r.boxes.SetAnswer(IDYES);
    r.Start(BATCHOP_SET_DATE_MODIFIED);
    const QString log14 = FileBytes(r.w->LogPath());
    for (const Case& c : cases) {
        EXPECT_EQ(QFileInfo(c.file).lastModified(), c.start) << c.file.toStdString() << "\n" << log14.toStdString();
        EXPECT_TRUE(log14.contains("Date Modified set to " + c.start.toString("yyyy-MM-dd hh:mm:ss")));
    }
    EXPECT_EQ(QFileInfo(undated).lastModified(), undatedTime);
    EXPECT_TRUE(log14.contains("avchd_nomdpm.m2ts\r\nERROR: Start date/time not found in the file's metadata"))
        << log14.toStdString();
    EXPECT_TRUE(log14.contains("5 files successfully processed, 1 failed")) << log14.toStdString();

    // The time adjustment moves the start as it moves the exported rows: one hour and a day later.
    r.owner.settings.MsTAdj = 1;
    r.owner.settings.MsTAdjDa = 1;
    r.owner.settings.MsTAdjHo = 1;
    r.Start(BATCHOP_SET_DATE_MODIFIED);
    for (const Case& c : cases)
        EXPECT_EQ(QFileInfo(c.file).lastModified(), c.start.addDays(1).addSecs(3600)) << c.file.toStdString();

    // The rename appends the adjusted start; every renamed file keeps its bytes.
    std::vector<QByteArray> before;
    for (const Case& c : cases) before.push_back(FileBytes(c.file));
    r.Start(BATCHOP_APPEND_START_TO_NAME);
    for (size_t i = 0; i < cases.size(); ++i) {
        const QFileInfo from(cases[i].file);
        const QString renamed = from.path() + "/" + from.completeBaseName() + " " +
                                cases[i].start.addDays(1).addSecs(3600).toString("yy-MM-dd hh.mm.ss") + "." +
                                from.suffix();
        EXPECT_FALSE(from.exists()) << renamed.toStdString();
        EXPECT_EQ(FileBytes(renamed), before[i]) << renamed.toStdString();
        EXPECT_EQ(r.w->RowPath(int(i)), renamed);
    }
    EXPECT_TRUE(QFileInfo::exists(undated));
}

TEST(BatchRun, DVOfAnotherSubtypeIsSkippedByItsCode)
{
    BatchRunner r("batch-subtype");
    SheetAnswerer sheets;
    const QString inputs = r.dir + "/in";
    QDir().mkpath(inputs);
    // The same type-2 file with its video stream's codes rewritten to CDVC.
    QByteArray bytes = FileBytes(QString::fromStdString(Media("dv625_type2.avi")));
    QByteArray head = bytes.left(4096);
    ASSERT_GT(head.count("dvsd"), 0);
    head.replace("dvsd", "CDVC");
    bytes.replace(0, 4096, head);
    const QString cdvc = inputs + "/cdvc.avi";
    {
        QFile f(cdvc);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    const QString dvsd = CopyMedia("dv625_type2.avi", inputs);
    r.Add({cdvc, dvsd});
    ASSERT_EQ(r.w->RowCount(), 2);
    r.boxes.SetAnswer(IDOK);
    r.Start(BATCHOP_EXPORT_METADATA);
    const QString log = FileBytes(r.w->LogPath());
    EXPECT_TRUE(log.contains("cdvc.avi\r\nFile skipped - processing of media subtype \"CDVC\" not supported\r\n"))
        << log.toStdString();
    EXPECT_TRUE(log.contains("1 file successfully processed, 1 failed")) << log.toStdString();
}
