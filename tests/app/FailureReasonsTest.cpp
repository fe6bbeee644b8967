// Failures of the main window's jobs tell the reason in the system's words, never the name of a code or
// nothing at all, and leave no empty output: the DV conversion and burn-in onto a full disk, a split onto a
// full disk and into a folder it cannot write, and an export whose input can no longer be read.
#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdio>
#include <grp.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "app/VOKTDlg.h"
#include "foundation/ErrorTexts.h"
#include "foundation/LastError.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/common/SmallDisk.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"
#include "tests/foundation/QStringPrinter.h"

namespace {

using vokt::test::Media;

std::string SReasons(const QString& q) { return q.toStdString(); }

class ReasonsDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;

protected:
    bool ConfirmBurnIn(bool, bool) override { return true; }
    bool ConfirmExport(bool) override { return true; }
    bool ConfirmSplitSettings() override { return true; }
};

struct ReasonsFixture {
    explicit ReasonsFixture(const QString& folder)
        : dir(folder), profile(dir + "/vokt-pro.ini")
    {
        QueryOsVersion();
        dlg = std::make_unique<ReasonsDlg>(profile);
        dlg->SetScreenSizeForLayout(QSize(1600, 1000));
        dlg->OnInitDialog();
        dlg->show();
        boxes.Clear();
    }
    QString Open(const std::string& media, const QString& as) { return OpenPath(CopyMedia(dir, media, as)); }
    // A copy of a test medium in the folder, readable by everyone.
    static QString CopyMedia(const QString& dir, const std::string& media, const QString& as)
    {
        const QString path = dir + "/" + as;
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(QString::fromStdString(Media(media)), path));
        QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup);
        return path;
    }
    QString OpenPath(const QString& path)
    {
        dlg->SetRequestedPath(path);
        EXPECT_EQ(dlg->OpenMediaFileFrom(false), 0);
        EXPECT_TRUE(dlg->HasPlayer()) << SReasons(path);
        boxes.Clear();
        return path;
    }
    // Runs a Tools menu command to the end of its job; the text of the last box.
    QString Run(int command, int ms = 120000)
    {
        QAction* a = dlg->CommandAction(command);
        EXPECT_NE(a, nullptr);
        if (!a) return {};
        EXPECT_TRUE(a->isEnabled()) << command;
        a->trigger();
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms && (dlg->HasJob() || boxes.Requests().empty())) vokt::test::ProcessEventsPastTimers(5);
        return boxes.Requests().empty() ? QString() : boxes.Requests().back().text;
    }
    QString dir;
    CProfileStore profile;
    CMessageBoxRecorder boxes{IDYES};
    std::unique_ptr<ReasonsDlg> dlg;
};

QString ScratchFolder(const std::string& name)
{
    return QDir(QString::fromStdString(vokt::test::ScratchDir(name))).absolutePath();
}

const QString kDiskFull = GetLastErrorText(ERROR_DISK_FULL);

// Splits the open file into `base`'s folder from the menu, the reel name given; the last box.
QString SplitInto(ReasonsFixture& f, const QString& base)
{
    vokt::test::AnswerNextFileDialog([base](QFileDialog* d) {
        if (auto* reel = d->findChild<QLineEdit*>("reelNameEdit")) reel->setText("Tape");
        d->selectFile(base);
        vokt::test::AcceptDialog(d);
    });
    return f.Run(ID_SPLIT_DV);
}

// The child of the full-disk split: exits 0 when all is as it should be, else says what was wrong.
[[noreturn]] void SplitOntoAFullDisk(const QString& dir)
{
    const std::string disk = SReasons(dir) + "/disk";
    // The input is copied first: a limit on file sizes would stop its copy too.
    const QString input = ReasonsFixture::CopyMedia(dir, "split_ab_type2.avi", "split.avi");
    // Room for no split file of the input (the first is 8.9 MB).
    const auto kind = vokt::test::MakeSmallDisk(disk, 6 * 1024 * 1024);
    if (kind == vokt::test::SmallDisk::None) std::_Exit(0);
    QString failure;
    {
        ReasonsFixture f(dir);
        f.OpenPath(input);
        const QString box = SplitInto(f, QString::fromStdString(disk) + "/clip.avi");
        // A tmpfs is full; a limit on file sizes has words of its own. Either way the system's, not a code's name.
        const QString reason = kind == vokt::test::SmallDisk::Tmpfs ? kDiskFull : QString();
        if (!box.startsWith("Failed while writing output file\n\n" + reason) || box.contains("ERROR_") ||
            box == "Failed while writing output file\n\n")
            failure += "box: " + box + "\n";
        const QStringList left = vokt::test::VisibleNames(QString::fromStdString(disk));
        if (left != QStringList{"clip.log"}) failure += "left on the disk: " + left.join(", ") + "\n";
        QFile log(QString::fromStdString(disk) + "/clip.log");
        if (!log.open(QIODevice::ReadOnly) ||
            !QString::fromUtf8(log.readAll()).contains("Error: Failed while writing output file - " + reason))
            failure += "the log does not give the reason\n";
    }
    if (failure.isEmpty()) std::_Exit(0);
    std::fprintf(stderr, "%s", qPrintable(failure));
    std::fflush(stderr);
    std::_Exit(1);
}

// Root writes wherever the permission bits say it may not: the child takes an ordinary user's identity.
bool DropRootForSplit()
{
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
           ::setresuid(65534, 65534, 65534) == 0;
}

// The child of the read-only split: the folder is chosen while it can be written, then made read-only.
[[noreturn]] void SplitIntoAReadOnlyFolder(const QString& dir, const QString& folder)
{
    QString failure;
    {
        ReasonsFixture f(dir);
        f.Open("split_ab_type2.avi", "split.avi");
        QFile(f.profile.FilePath()).setPermissions(QFileDevice::Permissions(0x6666));
        if (::chmod(folder.toLocal8Bit().constData(), 0555) != 0) failure += "chmod\n";
        if (!DropRootForSplit()) failure += "could not drop root\n";
        const QString box = SplitInto(f, folder + "/clip.avi");
        const QString reason = "Failed to create log file - " + GetLastErrorText(ERROR_ACCESS_DENIED);
        if (f.boxes.Requests().size() != 1) failure += QString("%1 boxes\n").arg(f.boxes.Requests().size());
        if (box != reason) failure += "box: " + box + "\n";
        if (f.dlg->HasJob()) failure += "a job runs\n";
    }
    const QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (!left.isEmpty()) failure += "left in the folder: " + left.join(", ") + "\n";
    if (failure.isEmpty()) std::_Exit(0);
    std::fprintf(stderr, "%s", qPrintable(failure));
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace

TEST(FailureReasons, DVConversionAndBurnInOntoAFullDiskSayTheDiskIsFull)
{
    ReasonsFixture f(ScratchFolder("reasons-dv-full"));
    f.Open("dv625_type2.avi", "in.avi");
    struct Case {
        int command;
        const char* output;
    } const cases[] = {{ID_CONVERT_RAW, "full.dv"}, {ID_CONVERT_TYPE1, "full1.avi"}, {ID_BURN_METADATA, "full2.avi"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const QString full = f.dir + "/" + c.output;
        ASSERT_TRUE(QFile::link("/dev/full", full));
        vokt::test::ChooseInNextFileDialog(full);
        const QString box = f.Run(c.command);
        EXPECT_FALSE(f.dlg->HasJob());
        EXPECT_TRUE(box.endsWith("\n\n" + kDiskFull)) << SReasons(box);
        EXPECT_FALSE(box.contains("ERROR_")) << SReasons(box);
        EXPECT_TRUE(QFileInfo(full).isSymLink()) << "nothing took the output's name";
        f.boxes.Clear();
    }
}

TEST(FailureReasons, ASplitOntoAFullDiskSaysWhyAndLeavesNoEmptyBatchList)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString dir = ScratchFolder("reasons-split-full");
    EXPECT_EXIT(SplitOntoAFullDisk(dir), ::testing::ExitedWithCode(0), "");
}

TEST(FailureReasons, ASplitIntoAFolderThatCannotBeWrittenSaysWhy)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString dir = ScratchFolder("reasons-split-read-only");
    const QString folder = dir + "/out";
    QDir().mkpath(folder);
    ASSERT_EQ(::chmod(dir.toLocal8Bit().constData(), 0777), 0);
    EXPECT_EXIT(SplitIntoAReadOnlyFolder(dir, folder), ::testing::ExitedWithCode(0), "");
    ::chmod(folder.toLocal8Bit().constData(), 0755);
}

// An exporter keeps a Windows error number for its input: a clip that turned into a folder after it was
// opened is "Access is denied", not the errno of the same number.
TEST(FailureReasons, AnExportWhoseInputCannotBeOpenedSaysWhyAndLeavesNoOutput)
{
    ReasonsFixture f(ScratchFolder("reasons-export-input"));
    const QString clip = f.Open("hdv1080_short.m2t", "clip.m2t");
    ASSERT_TRUE(QFile::rename(clip, f.dir + "/moved.m2t"));
    ASSERT_TRUE(QDir().mkpath(clip));
    const QString csv = f.dir + "/clip.csv";
    vokt::test::ChooseInNextFileDialog(csv);
    const QString box = f.Run(ID_EXPORT_METADATA);
    EXPECT_EQ(box, "Failure while exporting\n\n" + GetLastErrorText(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(f.dlg->HasJob());
    EXPECT_FALSE(QFile::exists(csv));
}
