// What goes wrong around a run: a killed program, a full disk, a truncated input. No output under a
// final name is ever incomplete, the inputs stay as they were, and a failing file does not stop the run.
#include <QDateTime>
#include <QFileInfo>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>

#include "options/TreePropSheet.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/common/SmallDisk.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/platform/avi/AviTestUtil.h"
#include "tests/platform/dv/DvTestUtil.h"

using namespace vokt::test;

namespace {

// Runs one operation over the files into `out` and waits for its end; the log's text.
QString RunBatch(const QString& ini, const QStringList& files, int op, const QString& out)
{
    BatchTestOwner owner(ini);
    CMessageBoxRecorder boxes(IDYES);
    QTimer sheets;
    sheets.setInterval(10);
    QObject::connect(&sheets, &QTimer::timeout, [] {
        if (auto* s = qobject_cast<TreePropSheet::CTreePropSheet*>(QApplication::activeModalWidget()))
            if (s->isVisible()) s->OkButton()->click();
    });
    sheets.start();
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

TEST(BatchFaults, AKilledRunLeavesOnlyWholeOutputsAndUntouchedInputs)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString dir = Scratch("batch-kill");
    const QString in = dir + "/in", ref = dir + "/ref", out = dir + "/out";
    for (const QString& d : {in, ref, out}) QDir().mkpath(d);
    QStringList files;
    for (const char* m : {"hdv1080.m2t", "avchd.m2ts", "ps.vob", "dv625_type2.avi"}) files << CopyMedia(m, in);
    std::vector<QByteArray> inputs;
    for (const QString& f : files) inputs.push_back(FileBytes(f));
    QElapsedTimer t;
    t.start();
    const QString refLog = RunBatch(dir + "/vokt-pro.ini", files, BATCHOP_EXPORT_METADATA, ref);
    const int64_t whole = std::max<int64_t>(t.elapsed(), 100);
    ASSERT_TRUE(refLog.contains("4 files successfully processed, 0 failed")) << refLog.toStdString();
    const QStringList refNames = Outputs(ref);
    ASSERT_EQ(refNames.size(), 4);

    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        QDir(out).removeRecursively();
        QDir().mkpath(out);
        EXPECT_EXIT(
            {
                KillSelfAfter(std::chrono::milliseconds(whole * (round + 1) / (kRounds + 1)));
                RunBatch(dir + "/vokt-pro.ini", files, BATCHOP_EXPORT_METADATA, out);
                std::this_thread::sleep_for(std::chrono::seconds(60));
            },
            ::testing::KilledBySignal(SIGKILL), "");
        // Whatever has a final name is the whole export.
        for (const QString& name : Outputs(out)) {
            EXPECT_TRUE(refNames.contains(name)) << round << " " << name.toStdString();
            EXPECT_EQ(FileBytes(out + "/" + name), FileBytes(ref + "/" + name)) << round << " " << name.toStdString();
        }
        for (qsizetype i = 0; i < files.size(); ++i) EXPECT_EQ(FileBytes(files[i]), inputs[size_t(i)]) << round;
    }
}

TEST(BatchFaults, AFullDiskFailsThatFileAndTheRunGoesOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString dir = Scratch("batch-full");
    const QString in = dir + "/in";
    QDir().mkpath(in);
    const QStringList files{CopyMedia("dv625.dv", in), CopyMedia("dv625_b.dv", in)};
    const QString disk = dir + "/disk";
    EXPECT_EXIT(
        {
            // The log and a small export fit; 4 seconds of WAV (768 kB) do not.
            const SmallDisk kind = MakeSmallDisk(disk.toStdString(), 256 * 1024);
            if (kind == SmallDisk::None) std::_Exit(0);
            const QString log = RunBatch(dir + "/vokt-pro.ini", files, BATCHOP_EXTRACT_AUDIO, disk);
            const QString first = log.mid(log.indexOf("dv625.dv\r\n"));
            if (!first.contains("\r\nERROR: ")) std::_Exit(2);
            if (!log.contains("\r\n0 files successfully processed, 2 failed")) std::_Exit(3);
            if (!Outputs(disk).isEmpty()) std::_Exit(4); // nothing half-written under a final name
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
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
    const QString dir = Scratch(name);
    auto frames = ReadDvFrames(Media("dv625.dv"));
    frames.resize(3);
    constexpr int kFiles = 24;
    // Fresh identical inputs (a few frames each) in the folder.
    auto makeInputs = [&](const QString& folder) {
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        QStringList files;
        for (int i = 0; i < kFiles; ++i) {
            const QString f = folder + QString("/clip%1.").arg(i, 2, 10, QChar('0')) + inputs.ext;
            if (inputs.media.empty())
                EXPECT_TRUE(WriteDvAvi(f.toStdString(), frames, 2));
            else
                CopyMedia(inputs.media, folder, QFileInfo(f).fileName());
            files << f;
        }
        return files;
    };
    const QString out = dir + "/out";
    QDir().mkpath(out);
    const QDateTime start = inputs.start;
    const QString dotExt = "." + inputs.ext, suffix = " " + start.toString("yy-MM-dd hh.mm.ss") + dotExt;

    // A whole run first: what a changed file is, and how long a run takes.
    const QStringList whole = makeInputs(dir + "/whole");
    const QByteArray original = FileBytes(whole[0]);
    QElapsedTimer t;
    t.start();
    const QString log = RunBatch(dir + "/vokt-pro.ini", whole, op, out);
    const int64_t took = std::max<int64_t>(t.elapsed(), 100);
    ASSERT_TRUE(log.contains(QString("%1 files successfully processed, 0 failed").arg(kFiles))) << log.toStdString();
    const QByteArray changed =
        FileBytes(op == BATCHOP_APPEND_START_TO_NAME ? QString(whole[0]).replace(dotExt, suffix) : whole[0]);
    if (op == BATCHOP_FIX_PREMIERE_TC) {
        ASSERT_NE(changed, original);
    } else {
        ASSERT_EQ(changed, original);
    }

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
