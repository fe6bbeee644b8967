// A DV AVI file whose index marks one frame as missing (its entry of size 0, as a capture program writes a
// frame it dropped), stepped through in the main window frame by frame, forwards and backwards, by every
// key, command and button that steps: at every position the picture on screen and the panel name the same
// frame. At the missing frame's position both show the frame before it (the panel's counter, drawn in its
// adjusted colour, still names the position). Type 2 in both systems, and type 1, whose sound is split from
// the frames on the pictures' own thread.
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
#include "tests/app/MainWindowUnderTest.h"
#include "tests/common/PixelLoops.h"
#include "tests/common/TestSupport.h"
#include "tests/dv/AviTestFiles.h"
#include "tests/platform/avi/AviTestUtil.h"
#include "tests/foundation/QStringPrinter.h"

using vokt::test::RunCommand;
using vokt::test::ShellQuoted;

namespace {

constexpr int kFrames = 20;
constexpr int kMissing = 10;

struct DropCase {
    const char* name;
    bool ntsc;
    bool type1; // one interleaved stream, its sound split from the frames on the video's thread
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

// A recording made by ffmpeg as raw DV, remuxed by ffmpeg into a type-2 AVI or by our writer into a
// type-1 AVI, whose index entries of the missing frame then get size 0; FFmpeg's decode of the raw
// recording is the oracle of every frame.
struct DroppedFrameClip {
    bool ntsc;
    int height;
    std::string raw, avi, decoded;
    QByteArray pictures;
    DroppedFrameClip(const DropCase& c, const std::string& dir) : ntsc(c.ntsc), height(c.ntsc ? 480 : 576)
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
        if (!c.type1)
            RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(raw) +
                       " -map 0:v -map 0:a -c:v copy -c:a pcm_s16le " + ShellQuoted(avi));
        RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(raw) + " -vf format=yuv420p -pix_fmt bgra -f rawvideo " +
                   ShellQuoted(decoded));
        QFile f(QString::fromStdString(decoded));
        if (f.open(QIODevice::ReadOnly)) pictures = f.readAll();
        // ffmpeg writes no type-1 file: our own AVI writer does, with both indexes.
        if (c.type1) vokt::test::WriteDvAvi(avi, vokt::test::ReadDvFrames(raw), 1);
        dropped = DropFrame(avi, kMissing);
    }
    // Every index entry of video frame n (the legacy index's, and an OpenDML standard index's) gets size 0;
    // false when the file has none.
    static bool DropFrame(const std::string& path, int n)
    {
        std::vector<uint8_t> b = avitest::ReadAll(path);
        bool dropped = false;
        const auto walk = [&](size_t at, size_t end, const auto& self) -> void {
            while (at + 8 <= end) {
                const uint32_t size = avitest::Get32(b, at + 4);
                const size_t next = std::min(end, at + 8 + ((size_t(size) + 1) & ~size_t(1)));
                if (std::memcmp(&b[at], "LIST", 4) == 0 && at + 12 <= end && std::memcmp(&b[at + 8], "movi", 4) == 0) {
                    self(at + 12, next, self);
                } else if (std::memcmp(&b[at], "idx1", 4) == 0) {
                    int video = 0;
                    for (size_t e = at + 8; e + 16 <= next; e += 16)
                        if (b[e] == '0' && b[e + 1] == '0' && video++ == n) {
                            avitest::Set32(b, e + 12, 0);
                            dropped = true;
                        }
                } else if (std::memcmp(&b[at], "ix00", 4) == 0 && at + 32 <= next && b[at + 8] == 2 && b[at + 11] == 1) {
                    // A standard index: 24 bytes of header, then an offset and a size per chunk.
                    const size_t e = at + 32 + 8 * size_t(n);
                    if (size_t(n) < avitest::Get32(b, at + 12) && e + 8 <= next) {
                        avitest::Set32(b, e + 4, 0);
                        dropped = true;
                    }
                }
                at = next;
            }
        };
        walk(12, b.size(), walk);
        if (dropped) avitest::WriteAll(path, b);
        return dropped;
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
    return vokt::test::BgraPsnr(a.constBits(), size_t(a.bytesPerLine()), ref.constBits(), size_t(ref.bytesPerLine()),
                                size_t(a.width()), size_t(a.height()));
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

struct DropWindow : vokt::test::MainWindowUnderTest {
    using MainWindowUnderTest::MainWindowUnderTest;
    vokt::render::CVideoRendererBase* Video() const
    {
        return dynamic_cast<vokt::render::CVideoRendererBase*>(dlg->DVGraph()->VideoRenderer());
    }
    QString Panel(int item) const
    {
        return dlg->DVGraph() && dlg->DVGraph()->MetaFilter() ? dlg->DVGraph()->MetaFilter()->LastTexts()[size_t(item)]
                                                              : QString();
    }
    QImage Picture() const { return dlg->DVGraph() && Video() ? Video()->CurrentImage() : QImage(); }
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
    while (t.elapsed() < 15000 && w.dlg->DVGraph()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        r.timecode = w.Panel(CDVMetaPanel::Timecode);
        r.counter = w.Panel(CDVMetaPanel::FrameCounter);
        r.slider = w.dlg->PositionSlider()->value();
        if (r.timecode == clip.Timecode(frame) && counter.match(r.counter).hasMatch() && r.slider == position) {
            r.picture = NearestDropFrame(clip, w.Picture(), &r.psnr);
            if (r.picture == frame) break;
        }
        QThread::msleep(5);
    }
    r.picture = NearestDropFrame(clip, w.Picture(), &r.psnr);
    return r;
}

struct DropStepRoad {
    const char* name;
    std::function<void(DropWindow&)> step;
};

class DroppedFrame : public ::testing::TestWithParam<DropCase> {};

} // namespace

TEST_P(DroppedFrame, EveryStepShowsTheSameFrameInPictureAndPanel)
{
    const DropCase& c = GetParam();
    DropWindow w(std::string("dv-dropped-frame-") + c.name);
    const DroppedFrameClip clip(c, w.dir.toStdString());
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
        ASSERT_NE(w.dlg->DVGraph(), nullptr) << "the file was closed: "
                                             << (w.boxes.Requests().empty() ? std::string("no box")
                                                                            : w.boxes.Requests()[0].text.toStdString());
        EXPECT_EQ(r.picture, frame) << "PSNR " << r.psnr;
        EXPECT_GE(r.psnr, 35.0);
        EXPECT_EQ(r.timecode, clip.Timecode(frame));
        EXPECT_TRUE(QRegularExpression(QString::asprintf("^00[:;]00[:;]00[:;]%02d$", position)).match(r.counter).hasMatch())
            << r.counter.toStdString();
        EXPECT_EQ(r.slider, position);
        // Settled paused, every renderer with its picture or sound: a Play from here does not wait on it.
        ComPtr<IMediaControl> control = ComPtr<IGraphBuilder>(w.dlg->DVGraph()->Graph()).As<IMediaControl>();
        OAFilterState state = -1;
        ASSERT_TRUE(control);
        EXPECT_EQ(control->GetState(10000, &state), S_OK) << "the pause does not complete";
        EXPECT_EQ(state, State_Paused);
    };
    expectAt(0, "Stop");
    int k = 0;
    for (int p = 1; p < kFrames; ++p, ++k) {
        const DropStepRoad& road = forward[k % std::size(forward)];
        road.step(w);
        expectAt(p, road.name);
        if (!w.dlg->DVGraph()) return;
    }
    for (int p = kFrames - 2; p >= 0; --p, ++k) {
        const DropStepRoad& road = backward[k % std::size(backward)];
        road.step(w);
        expectAt(p, road.name);
        if (!w.dlg->DVGraph()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(DVWindow, DroppedFrame,
                         ::testing::Values(DropCase{"pal", false, false}, DropCase{"ntsc", true, false},
                                           DropCase{"pal_type1", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });
