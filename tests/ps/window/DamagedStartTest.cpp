// Program streams whose first pictures are damaged (a transfer that lost their picture headers, and a
// picture left without a time stamp, as a muxer may leave one), burnt in and overlaid as a user does it:
// the batch run and the main window's Tools command. FFmpeg's decode of the damaged file says where its
// first whole picture is (its first key picture): the burn-in holds the pictures from there on and the
// overlay one frame for every picture left, each the same as the same job makes of the undamaged file at
// that picture (its pixels, and the date drawn from the file's date and the picture's time), and nothing
// else. The burn-in of a file of which no picture decodes fails as such.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/VOKTDlg.h"
#include "batch/BatchOperation.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/app/MenuCommand.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/common/DamagedMedia.h"
#include "tests/common/FfmpegDecode.h"
#include "tests/common/TestSupport.h"
#include "tests/ps/PsInjector.h"

namespace damagedstart {

using vokt::test::PictureSums;
using vokt::test::RunCommand;
using vokt::test::ShellQuoted;

// The files' own date, from which the burn-in dates each picture.
const QDateTime kFileDate(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC);

// A damaged copy of the source: which pictures (in coded order) lost their headers, and which one lost its
// time stamp.
struct Damage {
    const char* name;
    std::function<bool(int)> damaged;
    int untimed = -1;
    bool decodes = true; // a picture of it decodes
};

constexpr size_t kSourcePictures = 50;

// 2 s of PAL pictures in groups of 15 (I P P ...) with AC-3 sound, DVD-style with camera packs.
std::string MakeSource(const std::string& dir)
{
    const std::string path = dir + "/original.MOD";
    RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i "
               "sine=frequency=600:sample_rate=48000 -t 2 -map 0:v -map 1:a -c:v mpeg2video -b:v 3M -maxrate 9M "
               "-bufsize 1835k -g 15 -bf 0 -c:a ac3 -b:a 192k -f dvd -muxrate 10080000 -packetsize 2048 -threads 1 " +
               ShellQuoted(path));
    std::vector<uint8_t> b = pstest::ReadAll(path);
    EXPECT_GT(pstest::InjectCameraPacks(b), 0);
    EXPECT_TRUE(pstest::WriteAll(path, b));
    return path;
}

void SetFileDate(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(kFileDate, QFileDevice::FileModificationTime));
}

std::string MakeDamaged(const std::string& source, const std::string& dir, const Damage& d)
{
    const std::string path = dir + "/" + d.name + ".MOD";
    std::string from = source;
    if (d.untimed >= 0) {
        EXPECT_TRUE(vokt::test::CopyWithPictureUntimed(source, path, d.untimed)) << d.name;
        from = path;
    }
    EXPECT_GT(vokt::test::CopyWithPicturesDamaged(from, path, d.damaged), 0) << d.name;
    return path;
}

// FFmpeg's pictures of a file: display time and whether it is a key picture.
struct Picture {
    double time;
    bool key;
};

std::vector<Picture> Pictures(const std::string& path)
{
    std::vector<Picture> out;
    std::istringstream in(RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,pts_time "
                                     "-of csv=p=0 " +
                                     ShellQuoted(path)));
    std::string line;
    while (std::getline(in, line)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos || line.find("N/A") != std::string::npos) continue;
        out.push_back({std::stod(line.substr(comma + 1)), line[0] == '1'});
    }
    return out;
}

// The damaged file's output holds the undamaged file's output at the pictures `which`, picture for picture,
// and nothing else.
void ExpectPictures(const std::string& damaged, const std::string& whole, const std::vector<size_t>& which)
{
    const std::vector<std::string> got = PictureSums(damaged), all = PictureSums(whole);
    ASSERT_EQ(all.size(), kSourcePictures) << whole;
    ASSERT_EQ(got.size(), which.size()) << damaged << ": " << got.size() << " pictures for " << which.size();
    for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], all[which[k]]) << damaged << ", picture " << k;
}

// The burn-in's pictures: from FFmpeg's first key picture of the damaged file on, as the undamaged file's
// pictures count.
std::vector<size_t> WholePictures(const std::string& damaged, const std::string& source)
{
    const std::vector<Picture> d = Pictures(damaged), s = Pictures(source);
    EXPECT_EQ(s.size(), kSourcePictures) << source;
    std::vector<size_t> which;
    for (const Picture& p : d)
        if (p.key && !s.empty()) {
            for (size_t k = size_t(std::lround((p.time - s.front().time) * 25)); k < kSourcePictures; ++k)
                which.push_back(k);
            break;
        }
    return which;
}

// The overlay's pictures: every picture left (the pictures are shown in coded order).
std::vector<size_t> PicturesLeft(const Damage& d)
{
    std::vector<size_t> which;
    for (size_t k = 0; k < kSourcePictures; ++k)
        if (!d.damaged(int(k))) which.push_back(k);
    return which;
}

const Damage kDamages[] = {
    // As the camera file: 33 pictures lost (two GOPs and three pictures of the third), and the next
    // one, a P picture, has no time stamp.
    {"first33", [](int k) { return k < 33; }, 33},
    // The first I picture lost: its GOP's P pictures refer to nothing.
    {"firstI", [](int k) { return k == 0; }},
    // Every picture lost but one P picture: nothing decodes, and the overlay has the one frame.
    {"lonely", [](int k) { return k != 33; }, -1, false},
};

void ChooseBurnIn(AppSettings& s, bool overlay)
{
    s.BurnItem = 0x30; // date and time
    s.MsM2PS = 8;      // from the file's date and each picture's time
    s.BurnTBG = overlay;
    s.BurnFType = 0;
    s.BurnCompName = QStringLiteral("Uncompressed");
    s.BurnAviResize = 0;
    s.BurnIA = 0;
}

class DamagedDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;

protected:
    bool ConfirmBurnIn(bool, bool) override { return true; }
};

} // namespace damagedstart

using namespace damagedstart;

// The batch run burns in and overlays the undamaged file and each damaged one: the damaged outputs are the
// undamaged ones from the first whole picture on (the overlay: at the pictures left), and the burn-in of the
// file of which nothing decodes fails, with the reason.
TEST(PsDamagedStart, BatchBurnInsBeginAtTheFirstWholePicture)
{
    using namespace vokt::test;
    BatchWindowRun r("ps-damaged-batch");
    const std::string source = MakeSource(r.in.toStdString());
    QStringList files{QString::fromStdString(source)};
    for (const Damage& d : kDamages) files << QString::fromStdString(MakeDamaged(source, r.in.toStdString(), d));
    for (const QString& f : files) ASSERT_NO_FATAL_FAILURE(SetFileDate(f.toStdString()));
    r.owner.choices = {files};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), int(files.size()));
    AppSettings& s = r.owner.settings;
    UseStockDecoders(s);
    const std::string out = r.out.toStdString();
    for (const bool overlay : {false, true}) {
        SCOPED_TRACE(overlay ? "overlay" : "burn-in");
        for (const QString& name : QDir(r.out).entryList(QDir::Files | QDir::Hidden)) QFile::remove(r.out + "/" + name);
        ChooseBurnIn(s, overlay);
        ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_BURNIN_METADATA));
        const QString log = r.Log();
        const int failing = overlay ? 0 : 1;
        const QString summary = QStringLiteral("%1 files successfully processed, %2 failed").arg(4 - failing).arg(failing);
        EXPECT_TRUE(log.contains(summary)) << log.toStdString();
        EXPECT_EQ(log.count("ERROR: No frames were found in the input file."), failing) << log.toStdString();
        EXPECT_FALSE(log.contains("not compatible")) << log.toStdString();
        const std::string whole = out + "/original-burn.avi";
        for (const Damage& d : kDamages) {
            SCOPED_TRACE(d.name);
            const std::string output = out + "/" + d.name + "-burn.avi";
            if (!overlay && !d.decodes) {
                EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(output)));
                continue;
            }
            const std::string input = r.in.toStdString() + "/" + d.name + ".MOD";
            ExpectPictures(output, whole, overlay ? PicturesLeft(d) : WholePictures(input, source));
        }
    }
}

// The same through Tools > Burn-In Metadata on the opened file, burn-in and overlay, against the same
// command's outputs of the undamaged file.
TEST(PsDamagedStart, ToolsBurnInsBeginAtTheFirstWholePicture)
{
    using namespace vokt::test;
    const QString dir = QDir(QString::fromStdString(ScratchDir("ps-damaged-tools"))).absolutePath();
    const std::string source = MakeSource(dir.toStdString());
    ASSERT_NO_FATAL_FAILURE(SetFileDate(source));
    CProfileStore profile(dir + "/vokt-pro.ini");
    CMessageBoxRecorder boxes{IDYES};
    QueryOsVersion();
    auto dlg = std::make_unique<DamagedDlg>(profile);
    dlg->SetScreenSizeForLayout(QSize(1600, 1000));
    dlg->OnInitDialog();
    dlg->show();
    UseStockDecoders(dlg->Settings());
    const auto burn = [&](const std::string& input, bool overlay, const QString& said) {
        dlg->SetRequestedPath(QString::fromStdString(input));
        EXPECT_EQ(dlg->OpenMediaFileFrom(false), 0) << input;
        EXPECT_NE(dlg->PSGraph(), nullptr) << input;
        boxes.Clear();
        ChooseBurnIn(dlg->Settings(), overlay);
        const std::string output = input + (overlay ? "-overlay.avi" : "-burn.avi");
        QFile::remove(QString::fromStdString(output));
        QStringList texts;
        const bool done =
            RunCommandUntilSaid(*dlg, ID_BURN_METADATA, QString::fromStdString(output), boxes, said, 180000);
        for (const auto& b : boxes.Requests()) texts << b.caption + ": " + b.text;
        EXPECT_TRUE(done) << texts.join(" | ").toStdString();
        return output;
    };
    const QString complete = QStringLiteral("Burn-in complete.");
    for (const bool overlay : {false, true}) {
        SCOPED_TRACE(overlay ? "overlay" : "burn-in");
        const std::string whole = burn(source, overlay, complete);
        for (const Damage& d : kDamages) {
            // A file of which no picture decodes does not open in the player: the batch alone burns it.
            if (!d.decodes) continue;
            SCOPED_TRACE(d.name);
            const std::string input = MakeDamaged(source, dir.toStdString(), d);
            ASSERT_NO_FATAL_FAILURE(SetFileDate(input));
            const std::string output = burn(input, overlay, complete);
            ExpectPictures(output, whole, overlay ? PicturesLeft(d) : WholePictures(input, source));
        }
    }
}
