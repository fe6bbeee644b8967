// What goes wrong around a run: a killed program, a full disk, a read-only output folder, an unreadable or
// truncated input. No output under a final name is ever incomplete, the inputs stay as they were, and a
// failing file does not stop the run.
#include <QDateTime>
#include <QFileInfo>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "options/TreePropSheet.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/common/DeathTestChild.h"
#include "tests/common/SmallDisk.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/platform/avi/AviTestUtil.h"
#include "tests/platform/dv/DvTestUtil.h"

using namespace vokt::test;

namespace {

// Runs one operation over the files into `out` and waits for its end; the log's text.
QString RunBatch(const QString& ini, const QStringList& files, int op, const QString& out,
                 const std::function<void(AppSettings&)>& settings = {})
{
    BatchTestOwner owner(ini);
    if (settings) settings(owner.settings);
    CMessageBoxRecorder boxes(IDYES);
    SheetAccepter sheets;
    QPointer<CBatchDialog> w = OpenBatchWindow(&owner);
    owner.choices = {files};
    w->OnAdd();
    w->SelectOperation(op);
    w->SetOutputFolder(out);
    qobject_cast<QPushButton*>(w->Item(CBatchDialog::IDC_START))->click();
    WaitFor([&] { return !w->IsRunning(); }, 300000);
    const QString log = QString::fromUtf8(FileBytes(w->LogPath()));
    w->OnClose();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return log;
}

QStringList Outputs(const QString& folder)
{
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    names.removeIf([](const QString& n) { return n.startsWith("Batch-log"); });
    return names;
}

} // namespace

namespace {

// The kill rounds' children start the test again from its start: they take the inputs and the length of
// the whole run from the parent (its folder and this variable) rather than make them and run it again.
constexpr const char* kWholeRunMs = "VOKT_TEST_WHOLE_RUN_MS";

QString RunFolder(const std::string& name, bool child)
{
    return QDir(QString::fromStdString(child ? KeptScratchDir(name) : ScratchDir(name))).absolutePath();
}

int64_t WholeRunMs(bool child, const QElapsedTimer& t)
{
    if (child) return qEnvironmentVariableIntValue(kWholeRunMs);
    const int64_t ms = std::max<int64_t>(t.elapsed(), 100);
    qputenv(kWholeRunMs, QByteArray::number(qint64(ms)));
    return ms;
}

// A run killed (SIGKILL) at points through it: whatever has a final name in the output folder is byte for
// byte what a whole run writes under that name, and the inputs are as they were.
void KillMidRun(int op, const std::vector<const char*>& media, const std::string& name, int outputs, int rounds = 5)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const bool child = InDeathTestChild();
    const QString dir = RunFolder(name, child);
    const QString in = dir + "/in", ref = dir + "/ref", out = dir + "/out";
    QStringList files;
    std::vector<QByteArray> inputs;
    QStringList refNames;
    QElapsedTimer t;
    if (child) {
        for (const char* m : media) files << in + "/" + QFileInfo(QString::fromUtf8(m)).fileName();
        // The first file once, so that the killed run goes as fast as the whole one did (codec tables,
        // glyphs and pictures made): the kill points then fall through the run as they did there.
        QDir().mkpath(dir + "/warm");
        RunBatch(dir + "/vokt-pro.ini", {files[0]}, op, dir + "/warm");
    } else {
        for (const QString& d : {in, ref, out}) QDir().mkpath(d);
        for (const char* m : media) files << CopyMedia(m, in);
        for (const QString& f : files) inputs.push_back(FileBytes(f));
        t.start();
        const QString refLog = RunBatch(dir + "/vokt-pro.ini", files, op, ref);
        ASSERT_TRUE(refLog.contains(QString("%1 file%2 successfully processed, %3 failed")
                                        .arg(files.size())
                                        .arg(files.size() == 1 ? "" : "s")
                                        .arg(0)))
            << refLog.toStdString();
        refNames = Outputs(ref);
        ASSERT_EQ(refNames.size(), outputs) << refNames.join(" ").toStdString();
    }
    const int64_t whole = WholeRunMs(child, t);

    for (int round = 0; round < rounds; ++round) {
        if (!child) {
            QDir(out).removeRecursively();
            QDir().mkpath(out);
        }
        EXPECT_EXIT(
            {
                KillSelfAfter(std::chrono::milliseconds(whole * (round + 1) / (rounds + 1)));
                RunBatch(dir + "/vokt-pro.ini", files, op, out);
                std::this_thread::sleep_for(std::chrono::seconds(60));
            },
            ::testing::KilledBySignal(SIGKILL), "");
        if (child) continue;
        // Whatever has a final name is the whole output. A kill between a finished file's link to its
        // hidden temporary name and the rename leaves it under that name, which is no final name.
        for (const QString& name : Outputs(out)) {
            if (name.startsWith('.') && name.endsWith(".part")) continue;
            EXPECT_TRUE(refNames.contains(name)) << round << " " << name.toStdString();
            EXPECT_EQ(FileBytes(out + "/" + name), FileBytes(ref + "/" + name)) << round << " " << name.toStdString();
        }
        for (qsizetype i = 0; i < files.size(); ++i) EXPECT_EQ(FileBytes(files[i]), inputs[size_t(i)]) << round;
    }
}

} // namespace

TEST(BatchFaults, AKilledRunLeavesOnlyWholeOutputsAndUntouchedInputs)
{
    KillMidRun(BATCHOP_EXPORT_METADATA, {"hdv1080.m2t", "avchd.m2ts", "ps.vob", "dv625_type2.avi"}, "batch-kill", 4);
}

// The same for the jobs that run as graphs: audio extraction, DV conversion and DV burn-in.
TEST(BatchFaults, AKilledAudioExtractionLeavesOnlyWholeOutputs)
{
    KillMidRun(BATCHOP_EXTRACT_AUDIO, {"hdv1080.m2t", "dv625_type2.avi", "ps.vob", "dv625.dv"}, "batch-kill-audio", 4, 3);
}

TEST(BatchFaults, AKilledConversionLeavesOnlyWholeOutputs)
{
    KillMidRun(BATCHOP_TO_RAW_DV, {"dv625_type2.avi", "split_ab_type2.avi"}, "batch-kill-conversion", 2, 3);
}

TEST(BatchFaults, AKilledDvBurnInLeavesOnlyWholeOutputs)
{
    KillMidRun(BATCHOP_BURNIN_METADATA, {"dv625_type2.avi", "split_ab_type2.avi"}, "batch-kill-burn", 2, 3);
}

// A disk that fills up fails each file whose output does not fit, in the system's words for it (never the
// name of a code), and the run goes on to the next file: a graph job (audio into WAV), the DV file model's
// export and a family exporter (a row for every picture: more than the disk holds beside the log).
TEST(BatchFaults, AFullDiskFailsThatFileAndTheRunGoesOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString dir = Scratch("batch-full");
    const QString in = dir + "/in";
    QDir().mkpath(in);
    struct Case {
        int op;
        QStringList files;
        size_t disk;
        QString prefix; // of each file's line, before the system's reason
    };
    const Case cases[] = {
        {BATCHOP_EXTRACT_AUDIO, {CopyMedia("dv625.dv", in), CopyMedia("dv625_b.dv", in)}, 256 * 1024, "ERROR: "},
        {BATCHOP_EXPORT_METADATA, {CopyMedia("dv625.dv", in), CopyMedia("dv625.dv", in, "again.dv")}, 8 * 1024,
         "ERROR: Failed to write file - "},
        {BATCHOP_EXPORT_METADATA, {CopyMedia("hdv1080.m2t", in), CopyMedia("hdv720.m2t", in)}, 8 * 1024,
         "ERROR: Failed to write file - "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files[0].toStdString());
        const QString disk = dir + QString("/disk%1").arg(n++);
        EXPECT_EXIT(
            {
                const SmallDisk kind = MakeSmallDisk(disk.toStdString(), c.disk);
                if (kind == SmallDisk::None) std::_Exit(0);
                const QString log = RunBatch(dir + "/vokt-pro.ini", c.files, c.op, disk,
                                             [](AppSettings& s) { s.ExpOp = 0; });
                // Where mounts are refused, the size of a file is what is limited.
                const QString reason = kind == SmallDisk::Tmpfs ? "There is not enough space on the disk."
                                                                : "The file is too large for the file system.";
                for (const QString& file : c.files) {
                    const QString block = log.mid(log.indexOf(file + "\r\n")).section("\r\n\r\n", 0, 0);
                    if (!(block + "\r\n").contains("\r\n" + c.prefix + reason + "\r\n")) {
                        std::fprintf(stderr, "no line %s%s in\n%s", qPrintable(c.prefix), qPrintable(reason),
                                     qPrintable(log));
                        std::_Exit(2);
                    }
                }
                if (!log.contains("\r\n0 files successfully processed, 2 failed")) std::_Exit(3);
                if (!Outputs(disk).isEmpty()) std::_Exit(4); // nothing half-written under a final name
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(BatchFaults, TruncatedInputsFailAloneAndLeaveNothing)
{
    const QString dir = Scratch("batch-truncated");
    const QString in = dir + "/in", out = dir + "/out";
    QDir().mkpath(in);
    QDir().mkpath(out);
    auto truncated = [&](const char* media, const QString& as, int bytes) {
        const QString path = in + "/" + as;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(FileBytes(QString::fromStdString(Media(media))).left(bytes));
        return path;
    };
    // A type-2 AVI cut inside its headers and a program stream cut after a few packs, then a whole file.
    const QStringList files{truncated("dv625_type2.avi", "cut.avi", 4000),
                            truncated("ps.vob", "cut.vob", 100000), CopyMedia("dv625.dv", in)};
    const QString log = RunBatch(dir + "/vokt-pro.ini", files, BATCHOP_TO_DVAVI_TYPE1, out);
    const QString cut = log.mid(log.indexOf("cut.avi\r\n") + 9);
    EXPECT_TRUE(cut.startsWith("ERROR: ") || cut.startsWith("Converting from AVI Type 2 to AVI Type 1 ...\r\nERROR: "))
        << log.toStdString();
    EXPECT_TRUE(log.contains("File skipped - conversion of MPEG-2 PS to DV AVI not currently supported") ||
                log.contains("ERROR: Not a recognised"))
        << log.toStdString();
    EXPECT_TRUE(log.contains("Converting from Raw DV to AVI Type 1 ...\r\nOutput file: ") ||
                log.contains("Converting from Raw DV to AVI Type 1 ...\r\n"))
        << log.toStdString();
    EXPECT_TRUE(log.contains("Conversion Complete")) << log.toStdString();
    EXPECT_TRUE(log.contains("1 file successfully processed, 2 failed")) << log.toStdString();
    // Only the whole input made an output, and it is complete.
    EXPECT_EQ(Outputs(out), QStringList{"dv625-conv.avi"});
}

namespace {

// The inputs of a killed run: DV AVI files written from a few frames (media empty), else copies of a
// test media file; and the start date and time they carry.
struct KillInputs {
    std::string media;
    QString ext = "avi";
    QDateTime start{QDate(2024, 5, 18), QTime(14, 30, 15)};
};

// An operation that changes the input files themselves, killed at points through a run: each file is
// either as it was or as the whole operation leaves it, never something between, and no file is lost.
void KillInPlaceRun(int op, const std::string& name, const KillInputs& inputs = {})
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const bool child = InDeathTestChild();
    const QString dir = RunFolder(name, child);
    // The frames of the parent's own DV AVI inputs (a child takes the files its parent made).
    std::vector<Frame> frames;
    if (!child && inputs.media.empty()) {
        frames = ReadDvFrames(Media("dv625.dv"));
        frames.resize(3);
    }
    constexpr int kFiles = 24;
    // Fresh identical inputs (a few frames each) in the folder; a child takes those its parent made.
    auto makeInputs = [&](const QString& folder) {
        if (!child) {
            QDir(folder).removeRecursively();
            QDir().mkpath(folder);
        }
        QStringList files;
        for (int i = 0; i < kFiles; ++i) {
            const QString f = folder + QString("/clip%1.").arg(i, 2, 10, QChar('0')) + inputs.ext;
            if (child) {
                // made by the parent
            } else if (inputs.media.empty()) {
                WriteDvAviFile(f, frames, 2);
            } else {
                CopyMedia(inputs.media, folder, QFileInfo(f).fileName());
            }
            files << f;
        }
        return files;
    };
    const QString out = dir + "/out";
    QDir().mkpath(out);
    const QDateTime start = inputs.start;
    const QString dotExt = "." + inputs.ext, suffix = " " + start.toString("yy-MM-dd hh.mm.ss") + dotExt;

    // A whole run first: what a changed file is, and how long a run takes.
    QByteArray original, changed;
    QElapsedTimer t;
    if (!child) {
        const QStringList whole = makeInputs(dir + "/whole");
        original = FileBytes(whole[0]);
        t.start();
        const QString log = RunBatch(dir + "/vokt-pro.ini", whole, op, out);
        ASSERT_TRUE(log.contains(QString("%1 files successfully processed, 0 failed").arg(kFiles)))
            << log.toStdString();
        changed = FileBytes(op == BATCHOP_APPEND_START_TO_NAME ? QString(whole[0]).replace(dotExt, suffix) : whole[0]);
        if (op == BATCHOP_FIX_PREMIERE_TC) {
            ASSERT_NE(changed, original);
        } else {
            ASSERT_EQ(changed, original);
        }
    }
    const int64_t took = WholeRunMs(child, t);

    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        const QStringList files = makeInputs(dir + "/in");
        const QDateTime made = QDateTime::currentDateTime().addSecs(-2);
        EXPECT_EXIT(
            {
                KillSelfAfter(std::chrono::milliseconds(took * (round + 1) / (kRounds + 1)));
                RunBatch(dir + "/vokt-pro.ini", files, op, out);
                std::this_thread::sleep_for(std::chrono::seconds(60));
            },
            ::testing::KilledBySignal(SIGKILL), "");
        if (child) continue;
        std::vector<bool> isChanged;
        for (const QString& f : files) {
            const QString renamed = QString(f).replace(dotExt, suffix);
            const bool atOld = QFileInfo::exists(f), atNew = QFileInfo::exists(renamed);
            EXPECT_NE(atOld, atNew) << round << " " << f.toStdString() << ": one name, never none or both";
            const QString now = atOld ? f : renamed;
            const QByteArray bytes = FileBytes(now);
            EXPECT_TRUE(bytes == original || bytes == changed) << round << " " << now.toStdString();
            if (op == BATCHOP_SET_DATE_MODIFIED) {
                const QDateTime m = QFileInfo(now).lastModified();
                EXPECT_TRUE(m == start || m >= made) << round << " " << m.toString().toStdString();
                isChanged.push_back(m == start);
            } else {
                isChanged.push_back(atNew || bytes != original);
            }
        }
        // Files are taken in list order: the changed ones come first.
        EXPECT_TRUE(std::is_sorted(isChanged.begin(), isChanged.end(), std::greater<bool>())) << round;
    }
}

} // namespace

TEST(BatchFaults, AKilledPremiereTimecodeRunLeavesEachFileChangedOrUnchanged)
{
    KillInPlaceRun(BATCHOP_FIX_PREMIERE_TC, "batch-kill-premiere");
}

TEST(BatchFaults, AKilledDateModifiedRunLeavesEachFileChangedOrUnchanged)
{
    KillInPlaceRun(BATCHOP_SET_DATE_MODIFIED, "batch-kill-date");
}

TEST(BatchFaults, AKilledRenameRunLeavesEachFileUnderOneName)
{
    KillInPlaceRun(BATCHOP_APPEND_START_TO_NAME, "batch-kill-rename");
}

// The same for a family dated by its export's source (the movie header of an MP4/MOV file).
TEST(BatchFaults, AKilledDateOrRenameRunOfMoviesLeavesEachFileChangedOrUnchanged)
{
    const KillInputs movies{"meta.mov", "mov", QDateTime(QDate(2021, 6, 12), QTime(8, 15, 30))};
    KillInPlaceRun(BATCHOP_SET_DATE_MODIFIED, "batch-kill-date-mov", movies);
    KillInPlaceRun(BATCHOP_APPEND_START_TO_NAME, "batch-kill-rename-mov", movies);
}

namespace {

// In a death test's child: as an unprivileged user when the test runs as root, so that file permissions
// hold (root reads and writes past them). Every thread of the process changes with it.
bool DropPrivileges()
{
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
           ::setresuid(65534, 65534, 65534) == 0;
}

// A run in the window whose log file may not exist: the pane and every message box.
struct PaneRun {
    QString pane;
    std::vector<MessageBoxRequest> boxes;
};

// Adds the files, calls `ready` (permissions changed, privileges dropped), starts the operation and waits.
PaneRun RunWatched(const QString& ini, const QStringList& files, int op, const QString& out,
                   const std::function<bool()>& ready)
{
    BatchTestOwner owner(ini);
    CMessageBoxRecorder boxes(IDYES);
    SheetAccepter sheets;
    QPointer<CBatchDialog> w = OpenBatchWindow(&owner);
    owner.choices = {files};
    w->OnAdd();
    PaneRun run;
    if (w->RowCount() != files.size() || !ready()) return run;
    w->SelectOperation(op);
    w->SetOutputFolder(out);
    qobject_cast<QPushButton*>(w->Item(CBatchDialog::IDC_START))->click();
    WaitFor([&] { return !w->IsRunning(); }, 300000);
    run.pane = w->LogPaneText();
    run.boxes = boxes.Requests();
    w->OnClose();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return run;
}

// Each file's lines in the pane after its "Processing file: " line, by file.
std::map<QString, QStringList> PaneBlocks(const QString& pane)
{
    std::map<QString, QStringList> blocks;
    // Without a log file the pane has no header, and the first file's line is its first.
    for (const QString& block : ("\n" + pane).split("\nProcessing file: ").mid(1)) {
        QStringList lines = block.section("\n\n", 0, 0).split(QChar('\n'), Qt::SkipEmptyParts);
        const QString file = lines.takeFirst();
        blocks[file] = lines;
    }
    return blocks;
}

// A child's verdict: exit 0, or print what went wrong and exit 1.
[[noreturn]] void Verdict(const QString& failure, const PaneRun& run)
{
    if (failure.isEmpty()) std::_Exit(0);
    QString boxes;
    for (const auto& b : run.boxes) boxes += "[" + b.caption + "] " + b.text + "\n";
    std::fprintf(stderr, "%s\n--- pane:\n%s\n--- boxes:\n%s", qPrintable(failure), qPrintable(run.pane),
                 qPrintable(boxes));
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace

namespace {

// Inputs everyone may read, an output folder nobody may write to (the children run as an unprivileged user)
// in a scratch folder everyone may use.
void LockOutputFolder(const QString& dir, const QString& in, const QString& out, const QStringList& files)
{
    for (const QString& f : files) ASSERT_EQ(::chmod(f.toLocal8Bit().constData(), 0644), 0);
    ASSERT_EQ(::chmod(in.toLocal8Bit().constData(), 0755), 0);
    ASSERT_EQ(::chmod(dir.toLocal8Bit().constData(), 0777), 0);
    ASSERT_EQ(::chmod(out.toLocal8Bit().constData(), 0555), 0);
}

// The child of the read-only folder test: a run as an unprivileged user into the folder, judged.
[[noreturn]] void ReadOnlyFolderChild(const QString& dir, const QStringList& files, const QString& out, int op,
                                      const std::vector<int>& failing)
{
    const PaneRun run = RunWatched(dir + "/vokt-pro.ini", files, op, out, DropPrivileges);
    QString failure;
    const auto blocks = PaneBlocks(run.pane);
    if (blocks.size() != 3) failure += "not three files\n";
    for (int i = 0; i < 3; ++i) {
        const QStringList lines = blocks.count(files[i]) ? blocks.at(files[i]) : QStringList();
        const bool fails = std::find(failing.begin(), failing.end(), i) != failing.end();
        if (fails && lines.filter(QRegularExpression("^ERROR: ")).size() != 1)
            failure += "no single ERROR line for " + files[i] + "\n";
        if (!fails && (lines.size() != 1 || !lines[0].startsWith("File skipped - ")))
            failure += "not skipped: " + files[i] + "\n";
        if (lines.filter(QRegularExpression("Complete$")).size() > 0) failure += "completed?\n";
    }
    int logWarnings = 0, notProcessed = 0;
    for (const auto& b : run.boxes) {
        if (b.caption == "Warning!" && b.text.startsWith("Failed to create batch log file - ")) ++logWarnings;
        if (b.caption == "Warning" && b.text.startsWith("WARNING: 3 files were not processed.")) ++notProcessed;
    }
    if (logWarnings != 1) failure += "no single log warning\n";
    if (notProcessed != 1) failure += "no single summary warning\n";
    if (!QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
        failure += "the folder holds something\n";
    Verdict(failure, run);
}

// The child of the unreadable input test: the middle file made unreadable once listed, then the run as an
// unprivileged user, judged.
[[noreturn]] void UnreadableInputChild(const QString& dir, const QStringList& files, const QString& out)
{
    const QByteArray locked = files[1].toLocal8Bit();
    const PaneRun run = RunWatched(dir + "/vokt-pro.ini", files, BATCHOP_EXTRACT_AUDIO, out, [&] {
        return ::chmod(locked.constData(), 0) == 0 && DropPrivileges();
    });
    QString failure;
    const auto blocks = PaneBlocks(run.pane);
    const QStringList none{"ERROR: Not a recognised DV AVI, Raw DV, HDV M2T, AVCHD M2TS, MPEG-2 PS, MP4 or "
                           "MOV file - file skipped"};
    if (!blocks.count(files[1]) || blocks.at(files[1]) != none) failure += "the unreadable file's lines\n";
    for (int i : {0, 2})
        if (!blocks.count(files[i]) || blocks.at(files[i]).value(blocks.at(files[i]).size() - 1) !=
                                           "Audio Extraction Complete")
            failure += "not extracted: " + files[i] + "\n";
    if (!run.pane.endsWith("\n2 files successfully processed, 1 failed")) failure += "summary\n";
    Verdict(failure, run);
}

} // namespace

// An output folder the user may not write to: no log file (one warning), every file that gets as far as its
// job fails with an "ERROR: " line, the skipped ones are skipped as ever, and nothing is left in the folder.
TEST(BatchFaults, AReadOnlyOutputFolderFailsEachFileAndTheRunGoesOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString dir = Scratch("batch-readonly");
    const QString in = dir + "/in", out = dir + "/out";
    QDir().mkpath(in);
    QDir().mkpath(out);
    const QStringList files{CopyMedia("dv625_type2.avi", in), CopyMedia("hdv1080_short.m2t", in, "hdv1080.m2t"), CopyMedia("ps.vob", in)};
    std::vector<QByteArray> before;
    for (const QString& f : files) before.push_back(FileBytes(f));
    ASSERT_NO_FATAL_FAILURE(LockOutputFolder(dir, in, out, files));
    struct Case {
        int op;
        std::vector<int> failing; // files whose job fails; the others are skipped by the operation
    };
    const Case cases[] = {
        {BATCHOP_EXTRACT_AUDIO, {0, 1, 2}},   // graph jobs
        {BATCHOP_EXPORT_METADATA, {0, 1, 2}}, // worker jobs
        {BATCHOP_TO_DVAVI_TYPE1, {0}},        // a DV conversion; the others are not DV
        {BATCHOP_SPLIT_DVAVI, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        EXPECT_EXIT(ReadOnlyFolderChild(dir, files, out, c.op, c.failing), ::testing::ExitedWithCode(0), "");
        EXPECT_TRUE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
        for (qsizetype i = 0; i < files.size(); ++i) EXPECT_EQ(FileBytes(files[i]), before[size_t(i)]);
    }
    ::chmod(out.toLocal8Bit().constData(), 0755);
}

namespace {

// The child of the read-only export test: every file of the nine types through one export, judged.
[[noreturn]] void ReadOnlyExportChild(const QString& dir, const QStringList& files, const QString& out, int op)
{
    const PaneRun run = RunWatched(dir + "/vokt-pro.ini", files, op, out, DropPrivileges);
    QString failure;
    const auto blocks = PaneBlocks(run.pane);
    for (int type = 1; type <= 9; ++type) {
        const QString& file = files[type - 1];
        const QStringList lines = blocks.count(file) ? blocks.at(file) : QStringList();
        const QString skip = BatchSkipText(op, type);
        if (!skip.isNull()) {
            if (lines != QStringList{skip}) failure += "not skipped: " + file + "\n";
            continue;
        }
        const QStringList errors = lines.filter(QRegularExpression("^ERROR: "));
        if (errors.size() != 1 || !errors[0].endsWith(" - Access is denied."))
            failure += "no reason for " + file + ": " + errors.join(" | ") + "\n";
    }
    Verdict(failure, run);
}

} // namespace

// Each family's export into a folder the user may not write to says why it failed, as the system words it.
TEST(BatchFaults, EveryExportIntoAReadOnlyFolderGivesTheReason)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString dir = Scratch("batch-readonly-export");
    const QString in = dir + "/in", out = dir + "/out";
    QDir().mkpath(in);
    QDir().mkpath(out);
    const QStringList files = NineTypes(in);
    ASSERT_NO_FATAL_FAILURE(LockOutputFolder(dir, in, out, files));
    for (int op : {BATCHOP_EXPORT_METADATA, BATCHOP_EXPORT_SUBTITLES, BATCHOP_EXPORT_GPS_TRACK}) {
        SCOPED_TRACE(op);
        EXPECT_EXIT(ReadOnlyExportChild(dir, files, out, op), ::testing::ExitedWithCode(0), "");
        EXPECT_TRUE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    }
    ::chmod(out.toLocal8Bit().constData(), 0755);
}

// An input that can no longer be read when its turn comes (it was readable when added) is not recognised:
// its line, and the files around it are processed as ever.
TEST(BatchFaults, AnInputUnreadableAtItsTurnFailsAloneWithItsLine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString dir = Scratch("batch-unreadable");
    const QString in = dir + "/in", out = dir + "/out";
    QDir().mkpath(in);
    QDir().mkpath(out);
    const QStringList files{CopyMedia("dv625_type2.avi", in), CopyMedia("dv625.dv", in), CopyMedia("hdv1080_short.m2t", in, "hdv1080.m2t")};
    for (const QString& f : files) ASSERT_EQ(::chmod(f.toLocal8Bit().constData(), 0644), 0);
    for (const QString& d : {dir, out}) ASSERT_EQ(::chmod(d.toLocal8Bit().constData(), 0777), 0);
    const QByteArray locked = files[1].toLocal8Bit();
    EXPECT_EXIT(UnreadableInputChild(dir, files, out), ::testing::ExitedWithCode(0), "");
    // The outputs of the readable files, whole; nothing of the other.
    EXPECT_EQ(Outputs(out), QStringList({"dv625_type2.wav", "hdv1080.wav"}));
    for (const QString& wav : Outputs(out))
        EXPECT_EQ(RunCommand("ffmpeg -v error -i '" + (out + "/" + wav).toStdString() + "' -f null - 2>&1"), "");
    ::chmod(locked.constData(), 0644);
}

// An input whose name is as long as the system allows (255 bytes) has no room for its output's suffix: that
// file is refused with an "ERROR: " line, nothing is written for it, and the next file is processed.
TEST(BatchFaults, AnOutputNameLongerThanTheSystemAllowsFailsThatFileAlone)
{
    const QString dir = Scratch("batch-long-name");
    struct Case {
        int op;
        const char* media;
        QString ext;
        QString output; // the short-named file's
    };
    const Case cases[] = {
        {BATCHOP_EXTRACT_AUDIO, "dv625.dv", "dv", "short.wav"},
        {BATCHOP_EXPORT_METADATA, "dv625.dv", "dv", "short.csv"},
        {BATCHOP_TO_DVAVI_TYPE2, "dv625.dv", "dv", "short-conv.avi"},
        {BATCHOP_BURNIN_METADATA, "dv625_type2.avi", "avi", "short-burn.avi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        const QString in = dir + QString("/in%1").arg(c.op), out = dir + QString("/out%1").arg(c.op);
        QDir().mkpath(in);
        QDir().mkpath(out);
        const QString longName = QString(254 - c.ext.size(), 'x') + "." + c.ext;
        ASSERT_EQ(QFile::encodeName(longName).size(), 255);
        const QStringList files{CopyMedia(c.media, in, longName), CopyMedia(c.media, in, "short." + c.ext)};
        const QString log = RunBatch(dir + "/vokt-pro.ini", files, c.op, out);
        const QString head = FormatLogLine("Processing file: " + files[0]);
        const qsizetype at = log.indexOf(head);
        ASSERT_GE(at, 0) << log.toStdString();
        const QString block = log.mid(at + head.size()).section("\r\n\r\n", 0, 0);
        EXPECT_EQ(block.count(QRegularExpression("(^|\n)ERROR: ")), 1) << block.toStdString();
        EXPECT_FALSE(block.contains("Complete")) << block.toStdString();
        EXPECT_TRUE(log.contains("\r\n1 file successfully processed, 1 failed\r\n")) << log.toStdString();
        EXPECT_EQ(Outputs(out), QStringList{c.output});
    }
}
