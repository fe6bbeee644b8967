// Damaged movies burnt in as a user runs it (Tools > Burn-In Metadata and the batch run): a 4-second H.264
// and AAC movie of 100 pictures with its index first, cut at half its length, its second half zeroed, or 64
// bytes of its video chunk offsets inverted (17 pictures' places far past the end). The sample tables say
// how many pictures there are: the box and the log say how many of them the output lacks, counted against
// FFmpeg's count of the output's pictures, and the intact movie alone is a plain "Burn-in complete.", as is
// a movie whose output keeps every second picture by design.
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "batch/BatchOperation.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/app/MainWindowUnderTest.h"
#include "tests/app/MenuCommand.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/common/DamagedMedia.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"

using vokt::test::RunCommand;
using vokt::test::ShellQuoted;

namespace {

constexpr int kDamagedPictures = 100;

struct DamagedMovie {
    const char* name;
    bool intact;
};
const DamagedMovie kDamagedMovies[] = {{"intact", true}, {"cut", false}, {"zeroed", false}, {"offsets", false}};

void DamagedRun(const std::string& command)
{
    int rc = 0;
    const std::string out = RunCommand(command + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << command << "\n" << out;
}

// The intact movie and its three damaged copies in `dir`, in the order of kDamagedMovies.
QStringList DamagedMakeMovies(const QString& dir)
{
    const std::string intact = (dir + "/intact.mp4").toStdString();
    DamagedRun("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=64x48:r=25:d=4 -f lavfi -i "
               "sine=sample_rate=48000:d=4 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac "
               "-movflags +faststart -metadata creation_time=2021-06-12T08:15:58Z " + ShellQuoted(intact));
    const long long size = (long long)vokt::test::FileContents(intact).size();
    const std::string cut = (dir + "/cut.mp4").toStdString(), zeroed = (dir + "/zeroed.mp4").toStdString();
    DamagedRun("head -c " + std::to_string(size / 2) + " " + ShellQuoted(intact) + " > " + ShellQuoted(cut));
    DamagedRun("cp " + ShellQuoted(intact) + " " + ShellQuoted(zeroed) + " && dd if=/dev/zero of=" +
               ShellQuoted(zeroed) + " bs=1 seek=" + std::to_string(size / 2) + " count=" +
               std::to_string(size - size / 2) + " conv=notrunc status=none");
    EXPECT_EQ(vokt::test::CopyWithVideoChunkOffsetsInverted(intact, (dir + "/offsets.mp4").toStdString(), 64), 17u);
    QStringList files;
    for (const DamagedMovie& m : kDamagedMovies) files << dir + "/" + m.name + ".mp4";
    return files;
}

int64_t DamagedProbe(const QString& path, const char* entries)
{
    return std::atoll(vokt::test::Ffprobe(std::string("-select_streams v:0 ") + entries + " -of csv=p=0",
                                          path.toStdString())
                          .c_str());
}

// The pictures the output lacks: the input's sample tables' count (what FFmpeg reads from them) less the
// pictures FFmpeg finds in the output. Every damaged movie lacks some.
int64_t DamagedLost(const DamagedMovie& m, const QString& input, const QString& output)
{
    EXPECT_EQ(DamagedProbe(input, "-show_entries stream=nb_frames"), kDamagedPictures);
    const int64_t written = DamagedProbe(output, "-count_frames -show_entries stream=nb_read_frames");
    if (m.intact)
        EXPECT_EQ(written, kDamagedPictures);
    else
        EXPECT_GT(written, 0);
    EXPECT_LT(written, m.intact ? kDamagedPictures + 1 : kDamagedPictures) << output.toStdString();
    return kDamagedPictures - written;
}

constexpr int kDamagedJobMs = 120000;

} // namespace

TEST(MP4DamagedBurnIn, ToolsBurnInSaysHowManyPicturesTheOutputLacks)
{
    vokt::test::ConfirmingMainWindowUnderTest f("mp4_damaged_tools");
    f.boxes.SetAnswer(IDYES);
    CVOKTDlg& dlg = *f.dlg;
    CMessageBoxRecorder& boxes = f.boxes;
    const QString dir = f.dir;
    const QStringList inputs = DamagedMakeMovies(dir);
    for (size_t i = 0; i < std::size(kDamagedMovies); ++i) {
        const DamagedMovie& m = kDamagedMovies[i];
        SCOPED_TRACE(m.name);
        dlg.SetRequestedPath(inputs[int(i)]);
        ASSERT_EQ(dlg.OpenMediaFileFrom(false), 0);
        ASSERT_EQ(dlg.OpenPath(), inputs[int(i)]);
        vokt::test::UseUncompressedAviWithSound(dlg.Settings(), true);
        boxes.Clear();
        const QString output = dir + "/" + m.name + "-burn.avi";
        QFile::remove(output);
        vokt::test::ChooseInNextFileDialog(output);
        dlg.CommandAction(ID_BURN_METADATA)->trigger();
        // The box that ends the job (the uncompressed output's warning comes before it).
        auto said = [&] {
            QStringList texts;
            for (const auto& b : boxes.Requests())
                if (b.text.startsWith("Burn-in complete.") || b.caption.startsWith("Error")) texts << b.text;
            return texts;
        };
        QElapsedTimer t;
        t.start();
        while ((said().isEmpty() || dlg.HasJob()) && t.elapsed() < kDamagedJobMs)
            vokt::test::ProcessEventsPastTimers(5);
        ASSERT_EQ(said().size(), 1) << said().join(" | ").toStdString();
        const int64_t lost = DamagedLost(m, inputs[int(i)], output);
        EXPECT_EQ(said().front(),
                  m.intact ? QStringLiteral("Burn-in complete.")
                           : QStringLiteral("Burn-in complete.\r\n\r\nWarning: %1 frames lost due to spurious or "
                                            "corrupt data in the input file.")
                                 .arg(lost));
        QFile::remove(output);
    }

    // Into MPG for DVD a movie of 50 pictures a second keeps every second one: all the output should hold.
    const QString fifty = dir + "/fifty.mp4";
    DamagedRun("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=64x48:r=50:d=2 -c:v libx264 -preset ultrafast "
               "-pix_fmt yuv420p -metadata creation_time=2021-06-12T08:15:58Z " + ShellQuoted(fifty.toStdString()));
    dlg.SetRequestedPath(fifty);
    ASSERT_EQ(dlg.OpenMediaFileFrom(false), 0);
    ASSERT_EQ(dlg.OpenPath(), fifty);
    dlg.Settings().BurnFType = 3;
    boxes.Clear();
    const QString dvd = dir + "/fifty-burn.mpg";
    ASSERT_TRUE(vokt::test::RunCommandUntilSaid(dlg, ID_BURN_METADATA, dvd, boxes, QStringLiteral("Burn-in complete."),
                                                kDamagedJobMs));
    EXPECT_EQ(DamagedProbe(dvd, "-count_frames -show_entries stream=nb_read_frames"), 50);
}

TEST(MP4DamagedBurnIn, BatchBurnInLogsHowManyPicturesTheOutputLacks)
{
    vokt::test::BatchWindowRun r("mp4_damaged_batch");
    const QStringList inputs = DamagedMakeMovies(r.in);
    r.owner.choices = {inputs};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), int(std::size(kDamagedMovies)));
    vokt::test::UseUncompressedAviWithSound(r.owner.settings, true);
    ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_BURNIN_METADATA, kDamagedJobMs * 4));
    const QString log = r.Log();
    EXPECT_TRUE(log.contains("4 files successfully processed, 0 failed")) << log.toStdString();
    for (size_t i = 0; i < std::size(kDamagedMovies); ++i) {
        const DamagedMovie& m = kDamagedMovies[i];
        SCOPED_TRACE(m.name);
        const QString head = FormatLogLine("Processing file: " + inputs[int(i)]);
        const qsizetype at = log.indexOf(head);
        ASSERT_GE(at, 0) << log.toStdString();
        const QString rest = log.mid(at + head.size());
        const QStringList lines = rest.left(rest.indexOf("\r\n\r\n")).split("\r\n");
        const int64_t lost = DamagedLost(m, inputs[int(i)], r.out + "/" + m.name + "-burn.avi");
        EXPECT_EQ(lines.last(), "Burn-in Complete") << lines.join(" | ").toStdString();
        const QStringList warnings = lines.filter("WARNING");
        if (m.intact)
            EXPECT_TRUE(warnings.isEmpty()) << lines.join(" | ").toStdString();
        else
            EXPECT_EQ(warnings, QStringList{QStringLiteral("WARNING: %1 frames lost due to spurious or corrupt data "
                                                           "in the input file")
                                                .arg(lost)})
                << lines.join(" | ").toStdString();
    }
}
