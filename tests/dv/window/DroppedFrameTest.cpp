// A DV AVI file whose index marks one frame as missing (its entry of size 0, as a capture program writes a
// frame it dropped), stepped through in the main window frame by frame, forwards and backwards, by every
// key, command and button that steps: at every position the picture on screen and the panel name the same
// frame. At the missing frame's position both show the frame before it (the panel's counter, drawn in its
// adjusted colour, still names the position).
#include <QAbstractButton>
#include <QAction>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "app/VOKTDlg.h"
#include "controls/HoverButton.h"
#include "controls/NiceSliderCtrl.h"
#include "dv/DVMetaPanel.h"
#include "dv/DVPlayerGraph.h"
#include "dv/DVVideoMetaTrans.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "platform/render/VideoRenderer.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/common/PixelLoops.h"
#include "tests/common/TestSupport.h"
#include "tests/dv/AviTestFiles.h"
#include "tests/foundation/QStringPrinter.h"

using vokt::test::RunCommand;
using vokt::test::ShellQuoted;

namespace {

constexpr int kFrames = 20;
constexpr int kMissing = 10;

// A recording made by ffmpeg as raw DV, remuxed into a type-2 AVI whose legacy index then gets the
// missing frame's entry set to size 0; FFmpeg's decode of the raw recording is the oracle of every frame.
struct DroppedFrameClip {
    bool ntsc;
    int height;
    std::string raw, avi, decoded;
    QByteArray pictures;
    DroppedFrameClip(bool ntsc_, const std::string& dir) : ntsc(ntsc_), height(ntsc_ ? 480 : 576)
    {
        raw = dir + "/clip.dv";
        avi = dir + "/clip.avi";
        decoded = dir + "/frames.bgra";
        const std::string source =
            ntsc ? "testsrc2=size=720x480:rate=30000/1001:duration=" + std::to_string(kFrames * 1001 / 30000.0 - 0.0002) +
                       " -f lavfi -i sine=sample_rate=48000:duration=2 -target ntsc-dv -timecode '10:20:30;05'"
                 : std::string("testsrc2=size=720x576:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.8 -target pal-dv "
                               "-timecode 10:20:30:05");
        RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i " + source +
                   " -metadata creation_time=2020-05-17T09:30:00 " + ShellQuoted(raw));
        RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(raw) +
                   " -map 0:v -map 0:a -c:v copy -c:a pcm_s16le " + ShellQuoted(avi));
        RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(raw) + " -vf format=yuv420p -pix_fmt bgra -f rawvideo " +
                   ShellQuoted(decoded));
        QFile f(QString::fromStdString(decoded));
        if (f.open(QIODevice::ReadOnly)) pictures = f.readAll();
        dropped = DropFrame(avi, kMissing);
    }
    // The legacy index entry of video frame n gets size 0; false when the file has no such entry.
    static bool DropFrame(const std::string& path, int n)
    {
        std::vector<uint8_t> b = avitest::ReadAll(path);
        size_t at = 12;
        while (at + 8 <= b.size() && std::memcmp(&b[at], "idx1", 4) != 0) at += 8 + ((avitest::Get32(b, at + 4) + 1) & ~1u);
        if (at + 8 > b.size()) return false;
        const size_t end = std::min<size_t>(b.size(), at + 8 + avitest::Get32(b, at + 4));
        int video = 0;
        for (size_t e = at + 8; e + 16 <= end; e += 16) {
            if (b[e] != '0' || b[e + 1] != '0' || b[e + 2] != 'd') continue;
            if (video++ == n) {
                avitest::Set32(b, e + 12, 0);
                avitest::WriteAll(path, b);
                return true;
            }
        }
        return false;
    }
    QImage Frame(int n) const
    {
        const qint64 bytes = 720 * qint64(height) * 4;
        if (n < 0 || (n + 1) * bytes > pictures.size()) return QImage();
        return QImage(reinterpret_cast<const uchar*>(pictures.constData() + n * bytes), 720, height, 720 * 4,
                      QImage::Format_RGB32);
    }
    QString Timecode(int n) const { return QString::asprintf(ntsc ? "10:20:30;%02d" : "10:20:30:%02d", 5 + n); }
    bool dropped = false;
};

double DropPsnr(const QImage& shown, const QImage& ref)
{
    if (shown.isNull() || ref.isNull() || shown.size() != ref.size()) return 0;
    const QImage a = shown.convertToFormat(QImage::Format_RGB32);
    const double sum = double(vokt::test::SquaredDifference(a.constBits(), size_t(a.bytesPerLine()), ref.constBits(),
                                                            size_t(ref.bytesPerLine()), size_t(a.width()) * 4,
                                                            size_t(a.height()), true));
    const double mse = sum / (3.0 * a.width() * a.height());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The frame of the clip a picture is nearest to, -1 for none.
int NearestDropFrame(const DroppedFrameClip& clip, const QImage& shown, double* psnr = nullptr)
{
    int best = -1;
    double bestPsnr = 0;
    for (int n = 0; n < kFrames; ++n)
        if (const double p = DropPsnr(shown, clip.Frame(n)); p > bestPsnr) {
            bestPsnr = p;
            best = n;
        }
    if (psnr) *psnr = bestPsnr;
    return best;
}

struct DropWindow {
    explicit DropWindow(const std::string& name)
        : dir(QString::fromStdString(vokt::test::ScratchDir(name))), profile(dir + "/vokt-pro.ini"),
          versionKnown(QueryOsVersion()), dlg(std::make_unique<CVOKTDlg>(profile, QStringList{}))
    {
        dlg->SetScreenSizeForLayout(QSize(1600, 1000));
        dlg->OnInitDialog();
        dlg->show();
        boxes.Clear();
    }
    vokt::render::CVideoRendererBase* Video() const
    {
        return dynamic_cast<vokt::render::CVideoRendererBase*>(dlg->DVGraph()->VideoRenderer());
    }
    QString Panel(int item) const { return dlg->DVGraph()->MetaFilter()->LastTexts()[size_t(item)]; }
    QString dir;
    CProfileStore profile;
    bool versionKnown;
    CMessageBoxRecorder boxes;
    std::unique_ptr<CVOKTDlg> dlg;
};

// What the window shows once it rests: the frame its picture is, the panel's timecode and counter, and the
// slider.
struct DropResting {
    int picture = -1;
    double psnr = 0;
    QString timecode, counter;
    int slider = -1;
};

// Waits until the window shows frame `frame` at position `position` in both windows, or the time runs out;
// what it showed last.
DropResting WaitForDropFrame(DropWindow& w, const DroppedFrameClip& clip, int position, int frame)
{
    const QRegularExpression counter(QString::asprintf("^00[:;]00[:;]00[:;]%02d$", position));
    DropResting r;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 15000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        r.timecode = w.Panel(CDVMetaPanel::Timecode);
        r.counter = w.Panel(CDVMetaPanel::FrameCounter);
        r.slider = w.dlg->PositionSlider()->value();
        if (r.timecode == clip.Timecode(frame) && counter.match(r.counter).hasMatch() && r.slider == position) {
            r.picture = NearestDropFrame(clip, w.Video()->CurrentImage(), &r.psnr);
            if (r.picture == frame) break;
        }
        QThread::msleep(5);
    }
    r.picture = NearestDropFrame(clip, w.Video()->CurrentImage(), &r.psnr);
    return r;
}

struct DropStepRoad {
    const char* name;
    std::function<void(DropWindow&)> step;
};

class DroppedFrame : public ::testing::TestWithParam<bool> {};

} // namespace

TEST_P(DroppedFrame, EveryStepShowsTheSameFrameInPictureAndPanel)
{
    const bool ntsc = GetParam();
    DropWindow w(ntsc ? "dv-dropped-frame-ntsc" : "dv-dropped-frame-pal");
    const DroppedFrameClip clip(ntsc, w.dir.toStdString());
    ASSERT_TRUE(clip.dropped) << "the index has no entry for frame " << kMissing;
    ASSERT_EQ(clip.Frame(kFrames - 1).isNull(), false) << "ffmpeg decoded " << clip.pictures.size() << " bytes";

    vokt::test::ChooseInNextFileDialog(QString::fromStdString(clip.avi));
    w.dlg->CommandAction(ID_FILE_OPEN)->trigger();
    ASSERT_TRUE(w.boxes.Requests().empty()) << w.boxes.Requests()[0].text.toStdString();
    ASSERT_NE(w.dlg->DVGraph(), nullptr);
    int64_t count = 0;
    ASSERT_EQ(w.dlg->DVGraph()->GetFrameCount(&count), S_OK);
    ASSERT_EQ(count, kFrames) << "the missing frame keeps its place";
    w.dlg->CommandAction(ID_PLAY_STOP)->trigger();

    const DropStepRoad forward[] = {
        {"Right", [](DropWindow& w) { QTest::keyClick(w.dlg.get(), Qt::Key_Right); }},
        {"Up", [](DropWindow& w) { QTest::keyClick(w.dlg.get(), Qt::Key_Up); }},
        {"Play > Forward Frame", [](DropWindow& w) { w.dlg->CommandAction(ID_FWD_FRAME)->trigger(); }},
        {"forward button", [](DropWindow& w) { w.dlg->Button(BtnForward)->click(); }},
    };
    const DropStepRoad backward[] = {
        {"Left", [](DropWindow& w) { QTest::keyClick(w.dlg.get(), Qt::Key_Left); }},
        {"Down", [](DropWindow& w) { QTest::keyClick(w.dlg.get(), Qt::Key_Down); }},
        {"Play > Back Frame", [](DropWindow& w) { w.dlg->CommandAction(ID_BACK_FRAME)->trigger(); }},
        {"backward button", [](DropWindow& w) { w.dlg->Button(BtnBackward)->click(); }},
    };
    auto expectAt = [&](int position, const std::string& how) {
        // The missing frame's place shows the frame before it.
        const int frame = position == kMissing ? kMissing - 1 : position;
        SCOPED_TRACE(how + " to position " + std::to_string(position));
        const DropResting r = WaitForDropFrame(w, clip, position, frame);
        EXPECT_EQ(r.picture, frame) << "PSNR " << r.psnr;
        EXPECT_GE(r.psnr, 35.0);
        EXPECT_EQ(r.timecode, clip.Timecode(frame));
        EXPECT_TRUE(QRegularExpression(QString::asprintf("^00[:;]00[:;]00[:;]%02d$", position)).match(r.counter).hasMatch())
            << r.counter.toStdString();
        EXPECT_EQ(r.slider, position);
    };
    expectAt(0, "Stop");
    int k = 0;
    for (int p = 1; p < kFrames; ++p, ++k) {
        const DropStepRoad& road = forward[k % std::size(forward)];
        road.step(w);
        expectAt(p, road.name);
    }
    for (int p = kFrames - 2; p >= 0; --p, ++k) {
        const DropStepRoad& road = backward[k % std::size(backward)];
        road.step(w);
        expectAt(p, road.name);
    }
}

INSTANTIATE_TEST_SUITE_P(DVWindow, DroppedFrame, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "ntsc" : "pal"); });
