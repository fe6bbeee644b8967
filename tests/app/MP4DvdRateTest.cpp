// Phone-like MOV clips burnt into "MPG for DVD", as a user runs it (Tools > Burn-In Metadata and the batch
// run): a minute at 30, 24, 60 and (as it is on a DVD) 25 pictures a second, white while it beeps at 5 s and
// at 55 s. The DVD lasts as long as the input and each beep comes as far from its flash as in FFmpeg's decode
// of the input, at the end as at the start. So does "MPG" from 29.5 pictures a second, a rate it takes for
// 29.97. A few seconds at 23.976 flash and beep on pictures due exactly when a picture of 29.97 is: the DVD
// shows them then, not one picture late.
#include <QDir>
#include <QFile>
#include <QString>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/VOKTDlg.h"
#include "batch/BatchOperation.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/app/MenuCommand.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/common/FlashAndBeep.h"
#include "tests/common/TestSupport.h"

using vokt::test::RunCommand;
using vokt::test::ShellQuoted;

namespace {

struct DvdRateClip {
    const char* name;
    const char* rate;   // pictures a second
    const char* output; // the output's, as FFmpeg gives it
    double seconds = 60;
    std::vector<const char*> flashes = {"5", "55"}; // when it flashes and beeps
    // Each flash comes on a picture due exactly when a picture of the output is.
    bool onOutputPictures = false;
};
const DvdRateClip kDvdRateClips[] = {
    {"dvdrate_30", "30", "30000/1001"},
    {"dvdrate_24", "24", "30000/1001"},
    {"dvdrate_60", "60", "30000/1001"},
    {"dvdrate_25", "25", "25/1"}, // a DVD rate: every picture as it is
    // Every fourth picture of 23.976 falls on every fifth of 29.97: the 24th at 1.001 s is the 30th.
    {"dvdrate_23976", "24000/1001", "30000/1001", 4.004, {"1.001", "3.003"}, true},
};
// Near 29.97 pictures a second: converted to it for "MPG".
const DvdRateClip kMpgRateClip = {"mpgrate_295", "59/2", "30000/1001"};

// 320 x 240 H.264 with AAC sound, white for a tenth of a second while a 1 kHz beep sounds, at each of the
// clip's flashes (the white begins on the first picture due from half a millisecond before).
QString DvdRateMakeClip(const DvdRateClip& c, const QString& dir)
{
    const QString out = dir + "/" + c.name + ".mov";
    std::string white, beep;
    for (const char* f : c.flashes) {
        white += std::string(white.empty() ? "" : "+") + "between(t," + f + "-0.0005," + f + "+0.1)";
        beep += std::string(beep.empty() ? "" : "+") + "between(t," + f + "," + f + "+0.05)";
    }
    const std::string seconds = QString::number(c.seconds).toStdString();
    int rc = 0;
    const std::string log = RunCommand(
        std::string("ffmpeg -nostdin -v error -y -f lavfi -i \"color=c=black:s=320x240:r=") + c.rate + ":d=" +
            seconds + ",drawbox=c=white:t=fill:enable='" + white + "'\" -f lavfi -i \"aevalsrc='if(" + beep +
            ",0.8*sin(2*PI*1000*t),0)':s=48000:d=" + seconds +
            "\" -c:v libx264 -preset ultrafast -g 60 -pix_fmt yuv420p -c:a aac -b:a 96k "
            "-metadata creation_time=2021-06-12T08:15:58Z " +
            ShellQuoted(out.toStdString()) + " 2>&1",
        &rc);
    EXPECT_EQ(rc, 0) << c.name << ": " << log;
    return out;
}

// How long FFmpeg shows a file's pictures: its count of them at the stream's rate.
double DvdRatePictureSeconds(const QString& path)
{
    const std::string out = vokt::test::Ffprobe(
        "-select_streams v:0 -count_frames -show_entries stream=nb_read_frames,r_frame_rate -of csv=p=0",
        path.toStdString());
    const QString line = QString::fromStdString(out).trimmed();
    const QString rate = line.section(',', 0, 0);
    const double num = rate.section('/', 0, 0).toDouble(), den = rate.section('/', 1, 1).toDouble();
    const double frames = line.section(',', 1, 1).toDouble();
    return num > 0 && den > 0 ? frames * den / num : -1;
}

// The output, at the clip's output rate, keeps the input's length within one of its own pictures, and each
// flash comes with its beep as in the input: a picture rate changed on the way shows a moment on the first
// picture of its own that begins then or later, so the flash may come up to one output picture late (the
// fault was 55 ms at 55 s at 30 pictures a second, the pictures relabelled 29.97 and so slowed while the sound
// kept its time; the output 60 ms too long). A flash on a picture due when one of the output's is comes on
// that one (the fault: on the next, 33 ms late, each output picture showing the last input picture due
// before it).
void DvdRateExpectInStep(const DvdRateClip& c, const QString& input, const QString& output, const QString& scratch)
{
    ASSERT_TRUE(QFile::exists(output)) << output.toStdString();
    const std::string rate = QString::fromStdString(vokt::test::Ffprobe(
                                                        "-select_streams v:0 -show_entries stream=r_frame_rate "
                                                        "-of default=nw=1:nk=1",
                                                        output.toStdString()))
                                 .trimmed()
                                 .toStdString();
    ASSERT_EQ(rate, c.output);
    const QString r = QString::fromStdString(rate);
    const double picture = r.section('/', 1, 1).toDouble() / r.section('/', 0, 0).toDouble();
    const double inSeconds = DvdRatePictureSeconds(input), outSeconds = DvdRatePictureSeconds(output);
    ASSERT_NEAR(inSeconds, c.seconds, 0.001);
    EXPECT_NEAR(outSeconds, inSeconds, picture + 0.001) << "the output lasts " << outSeconds << " s at " << rate;

    const vokt::test::FlashesAndBeeps src = vokt::test::DecodeFlashesAndBeeps(input, scratch);
    const vokt::test::FlashesAndBeeps out = vokt::test::DecodeFlashesAndBeeps(output, scratch);
    ASSERT_EQ(src.flashes.size(), c.flashes.size());
    ASSERT_EQ(src.beeps.size(), c.flashes.size());
    ASSERT_EQ(out.flashes.size(), c.flashes.size()) << "flashes in " << output.toStdString();
    ASSERT_EQ(out.beeps.size(), c.flashes.size()) << "beeps in " << output.toStdString();
    for (size_t i = 0; i < c.flashes.size(); ++i) {
        SCOPED_TRACE(c.flashes[i]);
        const double inOffset = src.beeps[i] - src.flashes[i], outOffset = out.beeps[i] - out.flashes[i];
        // The flash no earlier than the input's (within 2 ms), and later by less than one output picture (or
        // not later, when an output picture is due with it).
        const double late = inOffset - outOffset;
        EXPECT_GT(late, -0.002) << "the beep " << outOffset * 1000 << " ms from the flash, in the input "
                                << inOffset * 1000 << " ms";
        EXPECT_LT(late, (c.onOutputPictures ? 0 : picture) + 0.002)
            << "the beep " << outOffset * 1000 << " ms from the flash, in the input " << inOffset * 1000 << " ms";
    }
    // The sound runs on after the last flash as long as the input's, within one frame of its coding (32 ms
    // of AC-3 on a DVD, 24 ms of MPEG audio layer II).
    EXPECT_NEAR(out.soundEnd - out.flashes.back(), src.soundEnd - src.flashes.back(), 0.032 + picture);
}

void DvdRateChoose(AppSettings& s, bool dvd)
{
    vokt::test::UseStockDecoders(s);
    s.BurnFType = dvd ? 3 : 2;
    s.BurnMpgIA = s.BurnMpgDvdIA = 1;
    s.BurnMpgResize = 0;
    s.BurnItem = 0x30; // date and time
    s.BurnTBG = 0;
}

class DvdRateDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;

protected:
    bool ConfirmBurnIn(bool, bool) override { return true; }
};

constexpr int kDvdRateJobMs = 300000;

} // namespace

TEST(MP4DvdRate, ToolsBurnInKeepsTheLengthAndTheSoundInStep)
{
    const QString dir = QDir(QString::fromStdString(vokt::test::ScratchDir("mp4_dvdrate_tools"))).absolutePath();
    CProfileStore profile(dir + "/vokt-pro.ini");
    QueryOsVersion();
    DvdRateDlg dlg(profile);
    dlg.SetScreenSizeForLayout(QSize(1600, 1000));
    dlg.OnInitDialog();
    dlg.show();
    CMessageBoxRecorder boxes{IDYES};
    std::vector<std::pair<DvdRateClip, bool>> burns; // each clip, and whether into MPG for DVD
    for (const DvdRateClip& c : kDvdRateClips) burns.emplace_back(c, true);
    burns.emplace_back(kMpgRateClip, false);
    for (const auto& [c, dvd] : burns) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(dvd ? "MPG for DVD" : "MPG");
        const QString input = DvdRateMakeClip(c, dir);
        dlg.SetRequestedPath(input);
        ASSERT_EQ(dlg.OpenMediaFileFrom(false), 0);
        ASSERT_TRUE(dlg.HasPlayer());
        DvdRateChoose(dlg.Settings(), dvd);
        boxes.Clear();
        const QString output = dir + "/" + c.name + "-burn.mpg";
        QFile::remove(output);
        ASSERT_TRUE(vokt::test::RunCommandUntilSaid(dlg, ID_BURN_METADATA, output, boxes,
                                                    QStringLiteral("Burn-in complete."), kDvdRateJobMs))
            << (boxes.Requests().empty() ? QString() : boxes.Requests().back().text).toStdString();
        DvdRateExpectInStep(c, input, output, dir);
        QFile::remove(output);
    }
}

TEST(MP4DvdRate, BatchBurnInKeepsTheLengthAndTheSoundInStep)
{
    vokt::test::BatchWindowRun r("mp4_dvdrate_batch");
    QStringList files;
    for (const DvdRateClip& c : kDvdRateClips) files << DvdRateMakeClip(c, r.in);
    r.owner.choices = {files};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), int(std::size(kDvdRateClips)));
    DvdRateChoose(r.owner.settings, true);
    ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_BURNIN_METADATA, kDvdRateJobMs * 4));
    EXPECT_TRUE(r.Log().contains(QStringLiteral("%1 files successfully processed, 0 failed").arg(files.size())))
        << r.Log().toStdString();
    for (int i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(kDvdRateClips[i].name);
        DvdRateExpectInStep(kDvdRateClips[i], files[i], r.out + "/" + kDvdRateClips[i].name + "-burn.mpg", r.dir);
    }
}
