// 720-line HDV burnt into "MPG for DVD", as a user runs it (Tools > Burn-In Metadata and the batch run), on
// clips made here whose picture turns white while the sound beeps: at 59.94 pictures a second the DVD gets
// every other picture at 29.97, at 29.97 every picture, and at 60, 30, 24 and 23.976 the pictures converted
// to 29.97 by their times. Every way FFmpeg finds the output as long as the input, and the beep as far from
// the flash, and as much sound after it, as in its decode of the input.
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/VOKTDlg.h"
#include "batch/BatchOperation.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/app/MenuCommand.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/common/FlashAndBeep.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"
#include "tests/hdv/HdvOracle.h"
#include "tests/hdv/jobs/HdvJobSupport.h"

using vokt::test::RunCommand;
using vokt::test::ShellQuoted;

namespace {

struct DvdClip {
    const char* name;
    const char* rate;    // ffmpeg's picture rate
    const char* options; // the camera-data helper's options (" 30p": packs numbered 3003 ticks apart)
    bool converted;      // the DVD's 29.97 pictures a second are made from the input's by their times
};
const DvdClip kClips[] = {
    {"hdvdvd_5994", "60000/1001", "", false},
    {"hdvdvd_2997", "30000/1001", " 30p", false},
    // Relabelled 29.97 these drifted from the sound (1 ms a second at 60 and 30) or played a fifth too fast
    // (24 and 23.976: 48 pictures, 1.6 s, for 2 s).
    {"hdvdvd_60", "60", "", true},
    {"hdvdvd_30", "30", " 30p", true},
    {"hdvdvd_24", "24", " 30p", true},
    {"hdvdvd_23976", "24000/1001", " 30p", true},
};

// Two seconds of 720-line HDV, white for 50 ms from 1 s while a 1 kHz beep sounds, with the
// camera packs of the media maker's helper. The bit rate is held up so that the first second passes the
// 3 MB the program looks at to take a file for HDV.
QString MakeClip(const DvdClip& c, const QString& dir)
{
    const std::string src = (dir + "/" + c.name + ".src.m2t").toStdString();
    const QString out = dir + "/" + c.name + ".m2t";
    int rc = 0;
    RunCommand(std::string("ffmpeg -nostdin -v error -y -f lavfi -i \"testsrc2=size=1280x720:rate=") + c.rate +
                   ",drawbox=w=iw:h=ih:color=white:t=fill:enable='between(t,1.0,1.05)'\" -f lavfi -i "
                   "\"aevalsrc='if(between(t,1.0,1.06),0.7*sin(2*PI*1000*t),0)':s=48000:c=stereo\" -t 2 -map 0:v "
                   "-map 1:a -c:v mpeg2video -b:v 48M -minrate 48M -maxrate 48M -bufsize 9781248 -g 6 -bf 2 "
                   "-aspect 16:9 -c:a mp2 -ac 2 -b:a 384k -f mpegts -muxdelay 0.02 -streamid 0:0x1000 -streamid "
                   "1:0x1002 -mpegts_pmt_start_pid 0x6E " +
                   ShellQuoted(src),
               &rc);
    EXPECT_EQ(rc, 0) << c.name;
    RunCommand("python3 " + ShellQuoted(hdvtest::CameraDataHelper()) + " 720 " + ShellQuoted(src) +
                   " " + ShellQuoted(out.toStdString()) + c.options,
               &rc);
    EXPECT_EQ(rc, 0) << c.name;
    QFile::remove(QString::fromStdString(src));
    return out;
}

// The DVD holds the input's length at 29.97 pictures a second (one picture either way), and its beep
// comes as far from its flash as the input's: within 2 ms, or within the one input picture that halving
// may drop before the flash (the fault was a second here, the picture played at half speed). Converted
// pictures show a moment on the first DVD picture that begins then or later: the flash up to one DVD picture
// later still.
void ExpectDvdOfTheInput(const DvdClip& c, const QString& input, const QString& output, const QString& scratch)
{
    ASSERT_TRUE(QFile::exists(output)) << output.toStdString();
    const hdvjobs::StreamInfo in = hdvjobs::ProbeOutput(input.toStdString()).video;
    const hdvjobs::StreamInfo out = hdvjobs::ProbeOutput(output.toStdString()).video;
    ASSERT_GT(in.frames, 40);
    EXPECT_EQ(out.width, 720);
    EXPECT_EQ(out.height, 480);
    EXPECT_EQ(out.rate, "30000/1001");
    EXPECT_NEAR(out.Seconds(), in.Seconds(), 1001.0 / 30000) << out.frames << " pictures for " << in.frames;
    const vokt::test::FlashAndBeep src = vokt::test::DecodeFlashAndBeep(input, scratch);
    const vokt::test::FlashAndBeep dvd = vokt::test::DecodeFlashAndBeep(output, scratch);
    ASSERT_GT(src.flash, 0);
    ASSERT_GT(src.beep, 0);
    ASSERT_GT(dvd.flash, 0) << "no flash in " << output.toStdString();
    ASSERT_GT(dvd.beep, 0) << "no beep in " << output.toStdString();
    const double inputPictureMs = 1000.0 * in.Seconds() / double(in.frames);
    const double tolerance = inputPictureMs < 20 ? inputPictureMs : 2.0;
    const double later = c.converted ? 1000.0 * 1001 / 30000 : 0.0;
    const double late = src.offsetMs() - dvd.offsetMs(); // how much later than the beep the flash comes
    EXPECT_GE(late, -tolerance) << "the beep is " << dvd.offsetMs() << " ms from the flash, in the input "
                                << src.offsetMs() << " ms";
    EXPECT_LE(late, tolerance + later) << "the beep is " << dvd.offsetMs() << " ms from the flash, in the input "
                                       << src.offsetMs() << " ms";
    // The sound runs on after the flash as long as the input's, within one MPEG audio frame (24 ms).
    EXPECT_NEAR(dvd.soundEnd - dvd.flash, src.soundEnd - src.flash, 0.024 + later / 1000);
}

void ChooseDvd(AppSettings& s)
{
    s.BurnFType = 3;
    s.BurnMpgDvdIA = 1;
    s.BurnItem = 0x30; // date and time
    s.BurnTBG = 0;
}

class DvdDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;

protected:
    bool ConfirmBurnIn(bool, bool) override { return true; }
};

} // namespace

TEST(HdvSpeedOnDvd, ToolsBurnInKeepsTheLengthAndTheSoundInStep)
{
    const QString dir = QDir(QString::fromStdString(vokt::test::ScratchDir("hdv_dvd_tools"))).absolutePath();
    CProfileStore profile(dir + "/vokt-pro.ini");
    QueryOsVersion();
    DvdDlg dlg(profile);
    dlg.SetScreenSizeForLayout(QSize(1600, 1000));
    dlg.OnInitDialog();
    dlg.show();
    vokt::test::UseStockDecoders(dlg.Settings());
    CMessageBoxRecorder boxes{IDYES};
    for (const DvdClip& c : kClips) {
        SCOPED_TRACE(c.name);
        const QString input = MakeClip(c, dir);
        dlg.SetRequestedPath(input);
        ASSERT_EQ(dlg.OpenMediaFileFrom(false), 0);
        ASSERT_TRUE(dlg.HasPlayer());
        ChooseDvd(dlg.Settings());
        boxes.Clear();
        const QString output = dir + "/" + c.name + "-burn.mpg";
        QFile::remove(output);
        ASSERT_TRUE(vokt::test::RunCommandUntilSaid(dlg, ID_BURN_METADATA, output, boxes,
                                                    QStringLiteral("Burn-in complete."), hdvjobs::kJobHangMs))
            << (boxes.Requests().empty() ? QString() : boxes.Requests().back().text).toStdString();
        ExpectDvdOfTheInput(c, input, output, dir);
        QFile::remove(output);
    }
}

TEST(HdvSpeedOnDvd, BatchBurnInKeepsTheLengthAndTheSoundInStep)
{
    vokt::test::BatchWindowRun r("hdv_dvd_batch");
    QStringList files;
    for (const DvdClip& c : kClips)
        files << MakeClip(c, r.in);
    r.owner.choices = {files};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), int(std::size(kClips)));
    vokt::test::UseStockDecoders(r.owner.settings);
    ChooseDvd(r.owner.settings);
    ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_BURNIN_METADATA));
    EXPECT_TRUE(r.Log().contains(QStringLiteral("%1 files successfully processed, 0 failed").arg(files.size())))
        << r.Log().toStdString();
    for (int i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(kClips[i].name);
        ExpectDvdOfTheInput(kClips[i], files[i], r.out + "/" + kClips[i].name + "-burn.mpg", r.dir);
    }
}
