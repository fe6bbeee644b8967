// DV files longer than their data: a recording's first megabyte followed by zeros to a large size, as a
// copy that was interrupted after the space was taken, or a disk image carved out too long. The main
// window (command line and File > Open) and the batch window (add and run) open them at once with the
// whole frames that are there, as many as ffprobe reads from the prefix alone.
#include <QAction>
#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

#include <sstream>

#include "app/VOKTDlg.h"
#include "controls/NiceSliderCtrl.h"
#include "dv/DVPlayerGraph.h"
#include "foundation/ErrorTexts.h"
#include "platform/ProfileStore.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/common/ChosenDecoders.h"
#include "tests/common/TestSupport.h"
#include "tests/dv/AviTestFiles.h"
#include "tests/foundation/QStringPrinter.h"

using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ShellQuoted;

namespace {

// Far above what a step here reads (a few dozen calls for each open of an AVI file; one for each frame's
// worth of zeros in the raw file, 30 000, for each of its opens), far below what a walk through even the
// smallest tail here would (four million).
constexpr int64_t kMostReads = 250000;

// Reads (and time) of one step taken through a window.
struct Cost {
    int64_t reads = 0;
    qint64 ms = 0;
};
template <typename Step>
Cost Measure(Step step)
{
    QElapsedTimer t;
    t.start();
    const int64_t before = avitest::ReadCalls();
    step();
    return {before < 0 ? 0 : avitest::ReadCalls() - before, t.elapsed()};
}

// ffprobe's whole video frames of a file: its packets of a full 625/50 frame that the file holds whole
// (its raw DV reader gives the frame the file ends in at full size too).
int64_t WholeFramesZeroTail(const QString& path)
{
    const std::string packets = RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=size,pos "
                                           "-of csv=p=0 " + ShellQuoted(path.toStdString()));
    int64_t n = 0;
    std::istringstream in(packets);
    for (std::string line; std::getline(in, line);) {
        long long size = 0, pos = 0;
        if (std::sscanf(line.c_str(), "%lld,%lld", &size, &pos) == 2 && size == 144000 &&
            pos + size <= QFileInfo(path).size())
            ++n;
    }
    return n;
}

struct PaddedFile {
    const char* name;
    QString path;      // the prefix, then zeros
    int64_t frames;    // whole frames ffprobe reads from the prefix alone
    GraphKind kind;
};

// The first `prefix` bytes of `source`, as a file of its own (for ffprobe) and padded with zeros to
// `size` (a sparse file: the zeros take no disk).
PaddedFile MakePadded(const char* name, const QString& source, const QString& dir, qint64 prefix, qint64 size,
                      GraphKind kind)
{
    QFile in(source);
    EXPECT_TRUE(in.open(QIODevice::ReadOnly)) << source.toStdString();
    const QByteArray head = in.read(prefix);
    const QString ext = source.mid(source.lastIndexOf(u'.'));
    const QString cut = dir + "/" + name + "-prefix" + ext, padded = dir + "/" + name + ext;
    for (const QString& p : {cut, padded}) {
        QFile out(p);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(head);
    }
    RunCommand("truncate -s " + std::to_string(size) + " " + ShellQuoted(padded.toStdString()));
    EXPECT_EQ(QFileInfo(padded).size(), size);
    return {name, padded, WholeFramesZeroTail(cut), kind};
}

std::vector<PaddedFile> PaddedFiles(const QString& dir)
{
    const QString type1 = dir + "/source-type1.avi";
    EXPECT_TRUE(vokt::test::WriteDvAvi(type1.toStdString(), vokt::test::ReadDvFrames(Media("dv625.dv")), 1));
    const QString type2 = QString::fromStdString(Media("dv625_type2.avi"));
    constexpr qint64 kMb = 1 << 20, k48Mb = 48 * kMb, k4Gb = qint64(4) << 30;
    return {
        MakePadded("type1-48MB", type1, dir, kMb, k48Mb, GraphKindDVAvi),
        MakePadded("type2-48MB", type2, dir, kMb, k48Mb, GraphKindDVAvi),
        MakePadded("type1-4GB", type1, dir, kMb, k4Gb, GraphKindDVAvi),
        MakePadded("type2-4GB", type2, dir, kMb, k4Gb, GraphKindDVAvi),
        MakePadded("raw-4GB", QString::fromStdString(Media("dv625.dv")), dir, kMb, k4Gb, GraphKindRawDV),
    };
}

int64_t PlayerFrames(CVOKTDlg& dlg)
{
    int64_t count = -1;
    if (dlg.DVGraph()) dlg.DVGraph()->GetFrameCount(&count);
    return count;
}

QString BoxTexts(const CMessageBoxRecorder& boxes)
{
    QString all;
    for (const auto& r : boxes.Requests()) all += "[" + r.caption + "] " + r.text + "\n";
    return all;
}

} // namespace

TEST(ZeroTail, TheMainWindowOpensTheFramesThatAreThereAtOnceByEveryRoad)
{
    const QString dir = vokt::test::Scratch("zero-tail-main");
    const std::vector<PaddedFile> files = PaddedFiles(dir);
    const QString ini = dir + "/vokt-pro.ini";
    vokt::test::SeedChosenDecoders(ini);
    CProfileStore profile(ini);
    QueryOsVersion();
    {
        CMessageBoxRecorder boxes;
        CVOKTDlg first(profile, {});
        ASSERT_TRUE(first.OnInitDialog());
    }
    for (const PaddedFile& f : files) {
        SCOPED_TRACE(f.name);
        ASSERT_GT(f.frames, 3);
        {
            SCOPED_TRACE("command line");
            CMessageBoxRecorder boxes;
            std::unique_ptr<CVOKTDlg> dlg;
            // The window is made (and the file cued) before it shows, and opens the file once shown. The
            // wait only ends a hang: the open takes a fraction of a second.
            const Cost made = Measure([&] {
                dlg = std::make_unique<CVOKTDlg>(profile, QStringList{f.path});
                dlg->OnInitDialog();
                dlg->show();
                (void)QTest::qWaitFor(
                    [&] { return dlg->GetGraphKind() != GraphKindNone || !boxes.Requests().empty(); }, 120000);
            });
            ASSERT_LT(made.reads, kMostReads) << made.ms << " ms";
            ASSERT_EQ(dlg->GetGraphKind(), f.kind) << BoxTexts(boxes).toStdString();
            EXPECT_EQ(PlayerFrames(*dlg), f.frames);
            EXPECT_TRUE(boxes.Requests().empty()) << BoxTexts(boxes).toStdString();
        }
        {
            SCOPED_TRACE("File > Open");
            CMessageBoxRecorder boxes;
            CVOKTDlg dlg(profile, {});
            ASSERT_TRUE(dlg.OnInitDialog());
            dlg.show();
            const Cost opened = Measure([&] {
                vokt::test::ChooseInNextFileDialog(f.path);
                dlg.CommandAction(ID_FILE_OPEN)->trigger();
            });
            ASSERT_LT(opened.reads, kMostReads) << opened.ms << " ms";
            EXPECT_EQ(dlg.GetGraphKind(), f.kind) << BoxTexts(boxes).toStdString();
            EXPECT_EQ(dlg.OpenPath(), f.path);
            EXPECT_EQ(PlayerFrames(dlg), f.frames);
            // The next scene: the file model indexes and scans the file beside the player. One recording
            // without a break: the last frame.
            const Cost stepped = Measure([&] { dlg.CommandAction(ID_NEXT_SCENE)->trigger(); });
            ASSERT_LT(stepped.reads, kMostReads) << stepped.ms << " ms";
            EXPECT_EQ(dlg.FileModel().m_frameCount, f.frames);
            EXPECT_EQ(dlg.PositionSlider()->value(), f.frames - 1);
            EXPECT_TRUE(boxes.Requests().empty()) << BoxTexts(boxes).toStdString();
            dlg.CommandAction(ID_FILE_CLOSE)->trigger();
        }
    }
}

TEST(ZeroTail, TheBatchWindowAddsAndRunsTheFramesThatAreThereAtOnce)
{
    vokt::test::BatchWindowRun run("zero-tail-batch");
    const std::vector<PaddedFile> files = PaddedFiles(run.in);
    // Added the smaller ones first: a walk through their tails takes a minute, through the others hours.
    QStringList small, large;
    for (const PaddedFile& f : files) (QFileInfo(f.path).size() < (qint64(1) << 32) ? small : large) << f.path;
    for (const QStringList& paths : {small, large}) {
        const Cost added = Measure([&] {
            run.owner.choices = {paths};
            run.w->OnAdd();
        });
        ASSERT_LT(added.reads, kMostReads) << added.ms << " ms";
    }
    ASSERT_EQ(run.w->RowCount(), int(files.size())) << BoxTexts(run.boxes).toStdString();

    // The metadata export, a row for each frame without a heading; a conversion to raw DV.
    run.owner.settings.ExpOp = 0;
    run.owner.settings.ExpH = 0;
    const Cost exported = Measure([&] { run.Start(BATCHOP_EXPORT_METADATA); });
    EXPECT_LT(exported.reads, kMostReads) << exported.ms << " ms";
    // Conversions to raw DV and to type 2: each file is converted by one of them at least.
    for (int op : {BATCHOP_TO_RAW_DV, BATCHOP_TO_DVAVI_TYPE2}) {
        const Cost converted = Measure([&] { run.Start(op); });
        EXPECT_LT(converted.reads, kMostReads) << converted.ms << " ms";
    }
    const QStringList outputs = run.Outputs();
    for (const PaddedFile& f : files) {
        SCOPED_TRACE(f.name);
        const QString base = QFileInfo(f.path).completeBaseName();
        const QStringList csv = outputs.filter(QRegularExpression("^" + QRegularExpression::escape(base) + ".*\\.csv$"));
        ASSERT_EQ(csv.size(), 1) << outputs.join(", ").toStdString() << "\n" << run.Log().toStdString();
        QFile text(run.out + "/" + csv[0]);
        ASSERT_TRUE(text.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = text.readAll().trimmed().split('\n');
        EXPECT_EQ(lines.size(), f.frames);
        const QStringList converted =
            outputs.filter(QRegularExpression("^" + QRegularExpression::escape(base) + ".*\\.(dv|avi)$"));
        EXPECT_FALSE(converted.isEmpty()) << outputs.join(", ").toStdString() << "\n" << run.Log().toStdString();
        for (const QString& c : converted) EXPECT_EQ(WholeFramesZeroTail(run.out + "/" + c), f.frames) << c.toStdString();
    }
}
