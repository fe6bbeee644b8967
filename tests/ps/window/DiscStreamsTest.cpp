// Program streams as discs and capture devices leave them, burnt in and overlaid as a user does it:
// stamped only on their I pictures, stamped on every third picture, and with GOPs that start in the middle
// of a video packet. The batch run and Tools > Burn-In Metadata hold every picture once, in order, with no
// frames reported lost: picture for picture what the same command makes of the same stream stamped on
// every picture (FFmpeg's decode of both outputs), and as many pictures as FFmpeg decodes from the input.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/VOKTDlg.h"
#include "batch/BatchOperation.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/app/MenuCommand.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/common/FfmpegDecode.h"
#include "tests/common/TestSupport.h"
#include "tests/ps/PsFrameOracle.h"

namespace discstreams {

struct Clip {
    const char* name;
    const pstest::ShortClip* clip;
};
const Clip kClips[] = {
    {"stamped on I pictures", &pstest::kPalIOnlyStamps},
    {"stamped every third picture", &pstest::kNtscThirdStamps},
    {"GOPs starting inside packets", &pstest::kNtscGopInPacket},
};

// Date, time and the picture's type, each picture's own: a picture given another's time shows its type.
void ChooseDiscBurnIn(AppSettings& s, bool overlay)
{
    s.BurnItem = 0x30 | 1u << 3;
    s.MsM2PS = 2;
    s.BurnTBG = overlay;
    s.BurnFType = 0;
    s.BurnCompName = QStringLiteral("Uncompressed");
    s.BurnAviResize = 0;
    s.BurnIA = 0;
}

// The output of a file and of its twin stamped on every picture hold the same pictures, one for each
// picture FFmpeg decodes from the twin.
void ExpectSamePictures(const std::string& output, const std::string& twinOutput, const std::string& twin)
{
    const std::vector<std::string> got = vokt::test::PictureSums(output);
    const size_t pictures = size_t(vokt::test::FfprobeCount(twin));
    ASSERT_GT(pictures, 40u) << twin;
    EXPECT_EQ(got.size(), pictures) << output;
    if (output != twinOutput) EXPECT_TRUE(got == vokt::test::PictureSums(twinOutput)) << output << " against " << twinOutput;
}

class DiscDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;

protected:
    bool ConfirmBurnIn(bool, bool) override { return true; }
};

} // namespace discstreams

using namespace discstreams;

// The batch run burns in and overlays each file and its twin: the same pictures, every one, none lost.
TEST(PsDiscStreams, BatchBurnInsHoldEveryPictureOnce)
{
    using namespace vokt::test;
    BatchWindowRun r("ps-disc-streams-batch");
    // Each file and its twin under names of their own (the clip's own twin is itself).
    QStringList files;
    const auto inputOf = [&](const Clip& c, bool twin) {
        const bool own = !c.clip->keepStamp;
        return r.in + "/" + QString::number(&c - kClips) + (twin && !own ? "-twin.MOD" : ".MOD");
    };
    for (const Clip& c : kClips) {
        ASSERT_TRUE(QFile::copy(QString::fromStdString(pstest::MakeShortClip(*c.clip)), inputOf(c, false)));
        files << inputOf(c, false);
        if (!c.clip->keepStamp) continue;
        ASSERT_TRUE(QFile::copy(QString::fromStdString(pstest::StampedTwin(*c.clip)), inputOf(c, true)));
        files << inputOf(c, true);
    }
    r.owner.choices = {files};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), int(files.size()));
    AppSettings& s = r.owner.settings;
    UseStockDecoders(s);
    for (const bool overlay : {false, true}) {
        SCOPED_TRACE(overlay ? "overlay" : "burn-in");
        for (const QString& name : QDir(r.out).entryList(QDir::Files | QDir::Hidden)) QFile::remove(r.out + "/" + name);
        ChooseDiscBurnIn(s, overlay);
        ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_BURNIN_METADATA));
        const QString log = r.Log();
        EXPECT_TRUE(log.contains(QStringLiteral("%1 files successfully processed, 0 failed").arg(files.size())))
            << log.toStdString();
        EXPECT_FALSE(log.contains("frames lost")) << log.toStdString();
        for (const Clip& c : kClips) {
            SCOPED_TRACE(c.name);
            auto outputOf = [&](bool twin) {
                return (r.out + "/" + QFileInfo(inputOf(c, twin)).completeBaseName() + "-burn.avi").toStdString();
            };
            ExpectSamePictures(outputOf(false), outputOf(true), pstest::StampedTwin(*c.clip));
        }
    }
}

// Tools > Burn-In Metadata on the file stamped on its I pictures alone, opened in the window: the burn-in
// and the overlay say they are complete with no frames lost, and hold the twin's pictures.
TEST(PsDiscStreams, ToolsBurnInsHoldEveryPictureOnce)
{
    using namespace vokt::test;
    const QString dir = QDir(QString::fromStdString(ScratchDir("ps-disc-streams-tools"))).absolutePath();
    CProfileStore profile(dir + "/vokt-pro.ini");
    CMessageBoxRecorder boxes{IDYES};
    QueryOsVersion();
    auto dlg = std::make_unique<DiscDlg>(profile);
    dlg->SetScreenSizeForLayout(QSize(1600, 1000));
    dlg->OnInitDialog();
    dlg->show();
    UseStockDecoders(dlg->Settings());
    const pstest::ShortClip& clip = pstest::kPalIOnlyStamps;
    const std::string twinSource = pstest::StampedTwin(clip);
    const std::string file = dir.toStdString() + "/ionly.MOD", twin = dir.toStdString() + "/twin.MOD";
    QFile::remove(QString::fromStdString(file));
    QFile::remove(QString::fromStdString(twin));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(pstest::MakeShortClip(clip)), QString::fromStdString(file)));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(twinSource), QString::fromStdString(twin)));
    const auto burn = [&](const std::string& input, bool overlay) {
        dlg->SetRequestedPath(QString::fromStdString(input));
        EXPECT_EQ(dlg->OpenMediaFileFrom(false), 0) << input;
        boxes.Clear();
        ChooseDiscBurnIn(dlg->Settings(), overlay);
        const std::string output = input + (overlay ? "-overlay.avi" : "-burn.avi");
        QFile::remove(QString::fromStdString(output));
        QStringList texts;
        const bool done = RunCommandUntilSaid(*dlg, ID_BURN_METADATA, QString::fromStdString(output), boxes,
                                              QStringLiteral("Burn-in complete."), 180000);
        for (const auto& b : boxes.Requests()) texts << b.caption + ": " + b.text;
        EXPECT_TRUE(done) << texts.join(" | ").toStdString();
        return output;
    };
    for (const bool overlay : {false, true}) {
        SCOPED_TRACE(overlay ? "overlay" : "burn-in");
        const std::string expected = burn(twin, overlay);
        ExpectSamePictures(burn(file, overlay), expected, twinSource);
    }
}
