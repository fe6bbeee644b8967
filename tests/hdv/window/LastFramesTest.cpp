// The last pictures of HDV clips in the main window, however the clip's last group of pictures ends (on
// its I picture, on I B P, on I B B P), 1080 and 720 lines: played to the end, the picture on screen is
// the clip's last, and the panel, drawn and as a screen reader reads it, names that picture; every Left
// and Right from there moves one frame, the last frames are reachable both ways, and Stop (the period
// key) goes back to the first. The clips are made here with ffmpeg and the media maker's camera-data
// helper; the picture is identified against ffmpeg's decode of the clip, the time code against the one
// the helper wrote for that picture.
#include <QAccessible>
#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "app/VOKTDlg.h"
#include "controls/NiceSliderCtrl.h"
#include "controls/VRWindow.h"
#include "hdv/M2TPlayerGraph.h"
#include "hdv/M2TVideoMetaTrans.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "platform/codecs/CodecIds.h"
#include "platform/render/VideoRenderer.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/common/PixelLoops.h"
#include "tests/common/PlayerTestSupport.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/hdv/HdvOracle.h"

using vokt::test::RunCommand;
using vokt::test::ShellQuoted;

namespace {

using Overlay = CM2TVideoMetaTrans;

struct LastGopClip {
    const char* name;
    bool is720;
    int frames;       // pictures in the clip
    const char* tail; // the picture types the clip must end on, in display order
    bool rate25 = false; // 1080 at 25 pictures a second, with the short camera payload
};
void PrintTo(const LastGopClip& c, std::ostream* os) { *os << c.name; }

// The clip as a camcorder would have written it: ffmpeg's MPEG-2 transport stream as the media maker makes
// its HDV files, with the camera packs put in by its helper. Empty when it could not be made. The bit
// rate is held up so that a second of pictures passes the 3 MB the program looks at to take it for HDV.
std::string MakeClip(const LastGopClip& c, const std::string& dir)
{
    const std::string src = dir + "/" + c.name + ".src.m2t", out = dir + "/" + c.name + ".m2t";
    const std::string frames = " -frames:v " + std::to_string(c.frames);
    const std::string cmd =
        c.is720 ? "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=60000/1001 -f lavfi -i "
                  "sine=sample_rate=48000 -t 2" + frames +
                      " -c:v mpeg2video -b:v 48M -minrate 48M -maxrate 48M -bufsize 9781248 -g 6 -bf 2 -aspect 16:9 "
                      "-timecode '01:23:45;12' -c:a mp2 -ac 2 -b:a 384k -f mpegts -muxdelay 0.02 -streamid 0:0x1000 "
                      "-streamid 1:0x1002 -mpegts_pmt_start_pid 0x6E "
                : std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1440x1080:rate=") +
                      (c.rate25 ? "25" : "30000/1001") + " -f lavfi -i sine=sample_rate=48000 -t 2" + frames +
                      " -c:v mpeg2video -b:v 32M -minrate 32M -maxrate 32M -bufsize 9781248 -g 15 -bf 2 "
                      "-flags +ilme+ildct -top 1 -aspect 16:9 -c:a mp2 -ac 2 -b:a 384k -f mpegts -muxdelay 0.02 "
                      "-streamid 0:0x810 -streamid 1:0x814 -mpegts_pmt_start_pid 0x81 ";
    int rc = 0;
    RunCommand(cmd + ShellQuoted(src), &rc);
    if (rc != 0) return {};
    RunCommand("python3 " + ShellQuoted(hdvtest::CameraDataHelper()) + (c.is720 ? " 720 " : " 1080 ") +
                   ShellQuoted(src) + " " + ShellQuoted(out) + (c.rate25 ? " 25p short" : ""),
               &rc);
    QFile::remove(QString::fromStdString(src));
    return rc == 0 ? out : std::string();
}

// FFmpeg's decode of the clip's first picture and its last `count`, as BGRA.
struct DecodedEnd {
    int width = 0, height = 0;
    std::map<int, std::vector<uint8_t>> pictures;

    DecodedEnd(const std::string& path, int w, int h, int frames, int count) : width(w), height(h)
    {
        const int from = frames - count;
        const std::string cmd = "ffmpeg -nostdin -v error -i " + ShellQuoted(path) + " -vf \"select='eq(n\\,0)+gte(n\\," +
                                std::to_string(from) + ")'\" -vsync 0 -f rawvideo -pix_fmt bgra -";
        FILE* pipe = ::popen(cmd.c_str(), "r");
        if (!pipe) return;
        std::vector<uint8_t> buffer(size_t(w) * h * 4);
        for (int k = 0; std::fread(buffer.data(), 1, buffer.size(), pipe) == buffer.size(); ++k)
            pictures[k == 0 ? 0 : from + k - 1] = buffer;
        ::pclose(pipe);
    }
    // The decoded picture the image is nearest to, and how near (PSNR); -1 when none has its size.
    std::pair<int, double> Nearest(const QImage& shown) const
    {
        const QImage image = shown.convertToFormat(QImage::Format_RGB32);
        if (image.width() != width || image.height() != height) return {-1, 0.0};
        int best = -1;
        uint64_t least = UINT64_MAX;
        for (const auto& [n, picture] : pictures) {
            const uint64_t ssd = vokt::test::SquaredDifference(image.constBits(), size_t(image.bytesPerLine()),
                                                               picture.data(), size_t(width) * 4, size_t(width) * 4,
                                                               size_t(height), true);
            if (ssd < least) least = ssd, best = n;
        }
        const double mse = double(least) / (double(width) * height * 3);
        return {best, mse <= 1e-9 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse)};
    }
};

class LastFramesDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;
};

struct LastFramesWindow {
    explicit LastFramesWindow(const std::string& name)
        : dir(QString::fromStdString(vokt::test::ScratchDir(name))), profile(dir + "/vokt-pro.ini"),
          dlg(std::make_unique<LastFramesDlg>(profile))
    {
        dlg->SetScreenSizeForLayout(QSize(1600, 1000));
        dlg->OnInitDialog();
        dlg->show();
        AppSettings& s = dlg->Settings();
        s.Mpeg2.clsid = CLSID_CMPEG2VidDecoderDS;
        s.Mpeg2.name = QStringLiteral("DTV-DVD Video Decoder");
        s.Renderer = 2;
        boxes.Clear();
    }
    CM2TPlayerGraph* Graph() const { return dlg->M2TGraph(); }
    vokt::render::CVideoRendererBase* Video() const
    {
        return Graph() ? dynamic_cast<vokt::render::CVideoRendererBase*>(Graph()->VideoRenderer()) : nullptr;
    }
    vokt::render::CVideoRendererBase* Meta() const
    {
        return Graph() ? dynamic_cast<vokt::render::CVideoRendererBase*>(Graph()->MetaRenderer()) : nullptr;
    }
    // The panel's texts as drawn: while paused the panel on screen, while playing the one drawn last.
    QStringList Drawn() const
    {
        QStringList shown;
        if (!Graph() || !Graph()->Overlay()) return shown;
        const Overlay::Texts t = dlg->IsPlaying() ? Graph()->Overlay()->LastTexts() : Graph()->Overlay()->CuedTexts();
        for (const QString& s : t)
            if (!s.trimmed().isEmpty()) shown << s.trimmed();
        return shown;
    }
    QString DrawnTimecode() const
    {
        if (!Graph() || !Graph()->Overlay()) return {};
        return (dlg->IsPlaying() ? Graph()->Overlay()->LastTexts() : Graph()->Overlay()->CuedTexts())[Overlay::Timecode];
    }
    // What a screen reader reads in the metadata window: the static texts of its pane.
    QStringList Read() const
    {
        QStringList read;
        QAccessibleInterface* pane = QAccessible::queryAccessibleInterface(dlg->MetaWindow());
        if (!pane) return read;
        for (int i = 0; i < pane->childCount(); ++i)
            if (QAccessibleInterface* item = pane->child(i); item && item->role() == QAccessible::StaticText)
                read << item->text(QAccessible::Name);
        return read;
    }
    void Key(int key) { dlg->HandleKeyDown(key, Qt::NoModifier); }

    QString dir;
    CProfileStore profile;
    CMessageBoxRecorder boxes;
    std::unique_ptr<LastFramesDlg> dlg;
};

class HdvLastFrames : public ::testing::TestWithParam<LastGopClip> {};

} // namespace

TEST_P(HdvLastFrames, EveryKeyReachesTheLastPicturesAndThePanelNamesThePictureShown)
{
    const LastGopClip& c = GetParam();
    const std::string dir = vokt::test::ScratchDir(std::string("hdv-last-frames-") + c.name);
    const std::string path = MakeClip(c, dir);
    ASSERT_FALSE(path.empty()) << "the clip could not be made";
    // The clip is as meant: its pictures, and the types of its last ones by ffmpeg's decode.
    const int frames = int(hdvtest::ProbeFrameCount(path));
    ASSERT_EQ(frames, c.frames);
    {
        std::string types;
        for (const QString& line :
             QString::fromStdString(RunCommand("ffprobe -v error -select_streams v -show_entries frame=pict_type "
                                               "-of csv=p=0 " + ShellQuoted(path)))
                 .split('\n', Qt::SkipEmptyParts))
            types += line.trimmed().toStdString().substr(0, 1);
        ASSERT_EQ(types.substr(types.size() - std::string(c.tail).size()), c.tail) << types;
    }
    const int last = frames - 1;
    constexpr int kBack = 6; // Left steps from the last picture, across the last GOP start
    const DecodedEnd reference(path, c.is720 ? 1280 : 1440, c.is720 ? 720 : 1080, frames, kBack + 3);
    ASSERT_EQ(int(reference.pictures.size()), kBack + 4);
    auto timecode = [&](int n) {
        if (c.rate25) {
            // The helper's 25-frame labels count on from 01:00:00:02 at the first picture.
            const int k = 90002 + n;
            return QString::asprintf("%02d:%02d:%02d:%02d", k / 90000 % 24, k / 1500 % 60, k / 25 % 60, k % 25);
        }
        return c.is720 ? hdvtest::Timecode720(n) : hdvtest::Timecode1080(n);
    };

    LastFramesWindow w(std::string("hdv-last-frames-window-") + c.name);
    vokt::test::ChooseInNextFileDialog(QString::fromStdString(path));
    w.dlg->CommandAction(ID_FILE_OPEN)->trigger();
    ASSERT_TRUE(w.boxes.Requests().empty()) << w.boxes.Requests()[0].text.toStdString();
    ASSERT_NE(w.Graph(), nullptr);
    ASSERT_NE(w.Video(), nullptr);
    ASSERT_NE(w.Meta(), nullptr);

    // Waits until the window shows frame n: a new picture since `presented` (unless < 0), the picture is
    // ffmpeg's frame n, the panel drawn for the same time names it, and a screen reader reads what is
    // drawn; then it must stay so. What was there instead is the failure.
    auto expectShown = [&](int n, const std::string& what, int64_t presented) {
        SCOPED_TRACE(what + ", frame " + std::to_string(n));
        std::string seen = "nothing shown";
        auto matches = [&] {
            if (w.Video()->FramesPresented() <= presented) return false;
            const REFERENCE_TIME vt = w.Video()->CurrentImageTime(), mt = w.Meta()->CurrentImageTime();
            const QString tc = w.DrawnTimecode();
            const QStringList drawn = w.Drawn(), read = w.Read();
            const auto [shown, psnr] = reference.Nearest(w.Video()->CurrentImage());
            seen = "picture " + std::to_string(shown) + " (" + std::to_string(int(psnr)) + " dB) at " +
                   std::to_string(vt) + ", panel at " + std::to_string(mt) + " drawn \"" + tc.toStdString() +
                   "\", read [" + read.join(" | ").toStdString() + "]";
            return !w.dlg->IsPlaying() && shown == n && psnr >= 30.0 && std::llabs(vt - mt) <= 1000 &&
                   tc == timecode(n) && read == drawn;
        };
        ASSERT_TRUE(vokt::test::ProcessEventsUntil(matches, 20000)) << seen;
        vokt::test::Pump(300);
        EXPECT_TRUE(matches()) << "it did not stay: " << seen;
    };
    auto afterKey = [&](int key, int n, const std::string& what) {
        const int64_t presented = w.Video()->FramesPresented();
        w.Key(key);
        expectShown(n, what, presented);
    };
    auto playToEnd = [&](const std::string& what) {
        ASSERT_TRUE(vokt::test::ProcessEventsUntil([&] { return !w.dlg->IsPlaying(); }, 30000)) << what;
        EXPECT_EQ(w.dlg->PositionSlider()->value(), w.dlg->PositionSlider()->maximum()) << what;
        expectShown(last, what, -1);
    };

    // File>Open plays the clip from its start to its end.
    ASSERT_TRUE(w.dlg->IsPlaying());
    playToEnd("played to the end after opening");
    if (HasFatalFailure()) return;
    // Back over the last GOP start and forward again, one frame a key; Right at the last stays there.
    for (int n = last - 1; n >= last - kBack && !HasFailure(); --n) afterKey(Qt::Key_Left, n, "Left");
    for (int n = last - kBack + 1; n <= last && !HasFailure(); ++n) afterKey(Qt::Key_Right, n, "Right");
    if (HasFailure()) return;
    afterKey(Qt::Key_Right, last, "Right at the last frame");
    afterKey(Qt::Key_Left, last - 1, "Left from the last frame");
    afterKey(Qt::Key_Left, last - 2, "Left again");
    // Played on from a few frames before the end: the end again, and Left from there.
    for (int k = 0; k < 3; ++k) w.Key(Qt::Key_Left);
    w.dlg->CommandAction(ID_PLAY_PAUSE)->trigger();
    ASSERT_TRUE(w.dlg->IsPlaying());
    playToEnd("played to the end from frame " + std::to_string(last - 5));
    afterKey(Qt::Key_Left, last - 1, "Left after playing to the end");
    afterKey(Qt::Key_Left, last - 2, "Left again after playing to the end");
    afterKey(Qt::Key_Right, last - 1, "Right after playing to the end");
    afterKey(Qt::Key_Period, 0, "Stop");
    EXPECT_TRUE(w.boxes.Requests().empty());
}

// 1080: GOPs of 15 with two B pictures, 29.97 frames a second (one clip at 25); 720: GOPs of 6, 59.94.
INSTANTIATE_TEST_SUITE_P(Clips, HdvLastFrames,
                         ::testing::Values(LastGopClip{"Hdv1080EndsOnI", false, 31, "PBBI"},
                                           LastGopClip{"Hdv1080EndsOnIBP", false, 33, "IBP"},
                                           LastGopClip{"Hdv1080At25EndsOnIBP", false, 33, "IBP", true},
                                           LastGopClip{"Hdv1080EndsOnIBBP", false, 34, "IBBP"},
                                           LastGopClip{"Hdv720EndsOnI", true, 37, "PBBI"},
                                           LastGopClip{"Hdv720EndsOnIBP", true, 39, "IBP"}),
                         [](const auto& info) { return std::string(info.param.name); });
