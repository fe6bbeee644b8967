// Where the main window plays on from. Pausing and playing again with Space, round after round (Space,
// 0.4 s of play, Space), on a clip of every family: each run begins with the picture that was on screen at
// the pause (told from the pictures it shows and their times, whatever a busy machine lets it show), the
// panel goes with the picture, and each pause shows its picture and panel alike. And a screen reader
// setting the position slider's value (its accessible value interface) seeks there, paused or playing, as
// a click in the slider's channel does. The pictures are told apart against FFmpeg's decode of the clip.
#include <QAccessible>
#include <QAction>
#include <QElapsedTimer>
#include <QImage>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

#include "app/VOKTDlg.h"
#include "controls/NiceSliderCtrl.h"
#include "dv/DVMetaPanel.h"
#include "dv/DVPlayerGraph.h"
#include "dv/DVVideoMetaTrans.h"
#include "foundation/ErrorTexts.h"
#include "foundation/PlayerGraph.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "platform/codecs/CodecIds.h"
#include "platform/render/VideoRenderer.h"
#include "tests/app/MainWindowUnderTest.h"
#include "tests/common/FfmpegRaw.h"
#include "tests/common/PixelLoops.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/QStringPrinter.h"

using vokt::render::CVideoRendererBase;
using vokt::test::RunCommand;
using vokt::test::ShellQuoted;

namespace {

// The first frames of a clip as FFmpeg decodes them, made smaller by a whole factor (an average over
// each square of pixels, as a picture on screen is made smaller here too): enough to tell neighbouring
// frames apart at a fraction of the memory.
struct ResumeFrames {
    int width = 0, height = 0, count = 0;
    REFERENCE_TIME frameDuration = 400000;
    std::string pixels;
    ResumeFrames(const std::string& path, int frames, int factor)
    {
        int num = 0, den = 0;
        std::sscanf(vokt::test::Ffprobe("-select_streams v:0 -show_entries stream=width,height,r_frame_rate -of csv=p=0",
                                        path)
                        .c_str(),
                    "%d,%d,%d/%d", &width, &height, &num, &den);
        if (num > 0 && den > 0) frameDuration = REFERENCE_TIME(10000000LL * den / num);
        width /= factor;
        height /= factor;
        pixels = vokt::test::FfmpegRaw(
            {path}, {.stream = "v:0",
                     .filter = "format=yuv420p,scale=" + std::to_string(width) + ":" + std::to_string(height) +
                               ":flags=area",
                     .format = "bgra",
                     .frames = frames})[0];
        const size_t size = size_t(width) * size_t(height) * 4;
        count = size ? int(pixels.size() / size) : 0;
    }
    const uint8_t* Frame(int n) const
    {
        return reinterpret_cast<const uint8_t*>(pixels.data()) + size_t(n) * size_t(width) * size_t(height) * 4;
    }
    // The frame a picture on screen is nearest to (-1 for none) and how near.
    int Nearest(const QImage& shown, double* psnr = nullptr) const
    {
        if (shown.isNull() || count == 0) return -1;
        const QImage small = shown.convertToFormat(QImage::Format_RGB32)
                                 .scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                 .convertToFormat(QImage::Format_RGB32);
        int best = -1;
        double bestPsnr = 0;
        for (int n = 0; n < count; ++n) {
            const double p = vokt::test::BgraPsnr(small.constBits(), size_t(small.bytesPerLine()), Frame(n),
                                                  size_t(width) * 4, size_t(width), size_t(height));
            if (p > bestPsnr) {
                bestPsnr = p;
                best = n;
            }
        }
        if (psnr) *psnr = bestPsnr;
        return best;
    }
};

struct ResumeWindow : vokt::test::MainWindowUnderTest {
    using MainWindowUnderTest::MainWindowUnderTest;
    CVideoRendererBase* Video() const { return dynamic_cast<CVideoRendererBase*>(dlg->Player()->VideoRenderer()); }
    CVideoRendererBase* Panel() const { return dynamic_cast<CVideoRendererBase*>(dlg->Player()->MetaRenderer()); }
    void Space() { QTest::keyClick(dlg.get(), Qt::Key_Space); }
};

// The picture and the panel a paused window rests on: both renderers hold a picture of the same time.
struct ResumeRest {
    int frame = -1;
    double psnr = 0;
    REFERENCE_TIME video = -1, panel = -1;
};

// With `atLeast`, it waits for a picture from that frame on (a seek that is still on its way).
ResumeRest WaitForResumeRest(ResumeWindow& w, const ResumeFrames& ref, int atLeast = -1)
{
    ResumeRest r;
    QElapsedTimer t;
    t.start();
    int same = 0;
    while (t.elapsed() < 15000) {
        QTest::qWait(20);
        r.video = w.Video()->CurrentImageTime();
        r.panel = w.Panel()->CurrentImageTime();
        const int frame = ref.Nearest(w.Video()->CurrentImage(), &r.psnr);
        // The same picture three looks running: what a pause re-delivers has come.
        same = frame == r.frame ? same + 1 : 0;
        r.frame = frame;
        if (same >= 3 && std::llabs(r.video - r.panel) <= 1000 && r.frame >= atLeast) break;
    }
    return r;
}

// Opens the clip (it starts playing), lets it play for `ms`, pauses it with Space and waits for the pause's
// picture.
::testing::AssertionResult PlayThenPause(ResumeWindow& w, const std::string& path, GraphKind kind,
                                         const ResumeFrames& ref, int ms, ResumeRest* paused)
{
    w.dlg->SetRequestedPath(QString::fromStdString(path));
    if (w.dlg->OpenMediaFileFrom(true) != 0 || w.dlg->GetGraphKind() != kind || !w.dlg->IsPlaying())
        return ::testing::AssertionFailure() << path << " did not open playing as kind " << int(kind);
    QTest::qWait(ms);
    w.Space();
    if (w.dlg->IsPlaying()) return ::testing::AssertionFailure() << "Space did not pause";
    *paused = WaitForResumeRest(w, ref);
    if (paused->frame < 0) return ::testing::AssertionFailure() << "no paused picture";
    return ::testing::AssertionSuccess();
}

// Where a run began, told from any picture it shows: a seek or a pause delivers from a picture stamped
// with time 0, so the picture shown now less its time in frames is that one. Taken once the run has shown
// a picture a frame or more on (what a busy machine shows late or not at all does not matter), with the
// panel's time at that moment.
struct ResumeStart {
    int frame = -1;  // the picture the run began with
    int shown = -1;  // the picture shown when looked at
    REFERENCE_TIME video = -1, panel = -1;
};

ResumeStart WaitForResumeStart(ResumeWindow& w, const ResumeFrames& ref)
{
    ResumeStart r;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 15000) {
        QTest::qWait(10);
        // The time, the picture and the time again: the same time, so the picture is that time's.
        const REFERENCE_TIME before = w.Video()->CurrentImageTime();
        if (before < ref.frameDuration / 2) continue;
        const QImage picture = w.Video()->CurrentImage();
        const REFERENCE_TIME panel = w.Panel()->CurrentImageTime();
        if (w.Video()->CurrentImageTime() != before) continue;
        r.video = before;
        r.panel = panel;
        r.shown = ref.Nearest(picture);
        const int64_t frames = (before + ref.frameDuration / 2) / ref.frameDuration;
        r.frame = r.shown < 0 ? -1 : r.shown - int(frames);
        break;
    }
    return r;
}

// While running, the panel is not behind the picture, give or take the one picture the two renderers may
// be apart. It may be ahead: a busy machine decodes large pictures late (seconds late for 1080 lines on a
// starved core) while the panel keeps to the clock. Paused, the two are checked to be of one time.
void ExpectPanelWith(const ResumeStart& start, REFERENCE_TIME frameDuration)
{
    EXPECT_GE(start.panel, start.video - frameDuration - 1000)
        << "panel at " << start.panel << ", picture at " << start.video;
}

struct ResumeCase {
    const char* name;
    std::function<std::string(const std::string& dir)> make; // the clip, in the test's folder when made here
    int frames;                                              // decoded for the oracle: the whole clip
    int factor;                                              // the oracle's pictures made smaller by it
    GraphKind kind;
};
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

std::string MakeResumeMp4(const std::string& dir)
{
    // Groups of 12 with B pictures, as a phone or camera writes them, and sound as the clock.
    const std::string path = dir + "/clip.mp4";
    RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "
               "sine=sample_rate=48000 -t 4 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 12 -bf 2 -c:a aac " +
               ShellQuoted(path));
    return path;
}

const ResumeCase kResumeCases[] = {
    {"avchd", [](const std::string&) { return vokt::test::Media("avchdgop_closed.m2ts"); }, 100, 2, GraphKindAvchd},
    {"hdv1080", [](const std::string&) { return vokt::test::Media("hdv1080.m2t"); }, 300, 4, GraphKindHdv1080},
    {"program_stream", [](const std::string&) { return vokt::test::Media("ps_pal.MOD"); }, 250, 4, GraphKindMpeg2PS},
    {"mp4", MakeResumeMp4, 100, 2, GraphKindMp4},
    {"dv", [](const std::string&) { return vokt::test::Media("dv625_scenes6_type2.avi"); }, 300, 4, GraphKindDVAvi},
};

class PauseResume : public ::testing::TestWithParam<ResumeCase> {};

} // namespace

TEST_P(PauseResume, PlayGoesOnFromThePictureOnScreenAtThePause)
{
    const ResumeCase& c = GetParam();
    ResumeWindow w(std::string("pause-resume-") + c.name);
    const std::string path = c.make(w.dir.toStdString());
    const ResumeFrames ref(path, c.frames, c.factor);
    ASSERT_EQ(ref.count, c.frames) << path;

    ResumeRest paused;
    ASSERT_TRUE(PlayThenPause(w, path, c.kind, ref, 500, &paused));
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", paused on frame " + std::to_string(paused.frame));
        EXPECT_LE(std::llabs(paused.video - paused.panel), 1000) << "picture and panel of one time at the pause";
        EXPECT_GE(paused.psnr, 25.0);
        w.Space();
        ASSERT_TRUE(w.dlg->IsPlaying());
        // The run began with the picture on screen at the pause: a later one means pictures were skipped.
        const ResumeStart resumed = WaitForResumeStart(w, ref);
        EXPECT_EQ(resumed.frame, paused.frame) << "showing frame " << resumed.shown << " at " << resumed.video;
        ExpectPanelWith(resumed, ref.frameDuration);
        QTest::qWait(400);
        if (!w.dlg->IsPlaying()) {
            // A busy machine can take so long looking that the run reaches the clip's end: the window then
            // rests on its last pictures, and Space would play it again.
            EXPECT_GE(ref.Nearest(w.Video()->CurrentImage()), c.frames - 25) << "the run stopped before the end";
            break;
        }
        w.Space();
        ASSERT_FALSE(w.dlg->IsPlaying());
        const ResumeRest next = WaitForResumeRest(w, ref);
        EXPECT_GE(next.frame, resumed.shown);
        paused = next;
        // Near the end a run ends before it is looked at.
        if (paused.frame < 0 || paused.frame >= c.frames - 25) break;
    }
}

INSTANTIATE_TEST_SUITE_P(MainWindow, PauseResume, ::testing::ValuesIn(kResumeCases),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

struct HdvResumeCase {
    const char* name;
    const char* file;
    int frames;
    bool platformDecoder; // the catalogue's MPEG-2 decoder instead of the one a first run picks
};
void PrintTo(const HdvResumeCase& c, std::ostream* os) { *os << c.name; }

const HdvResumeCase kHdvResumeCases[] = {
    {"hdv720_2997", "hdv720_30p.m2t", 60, false},
    {"hdv720_5994", "hdvsync720.m2t", 120, false},
    {"hdv720_2997_platform_decoder", "hdv720_30p.m2t", 60, true},
};

class HdvResume : public ::testing::TestWithParam<HdvResumeCase> {};

// A click in the slider's channel at `share` of its width.
void ClickSlider(CNiceSliderCtrl* slider, double share)
{
    const QRect channel = slider->ChannelRect();
    const QPoint at(channel.left() + int(channel.width() * share), channel.center().y());
    QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, at);
    QCoreApplication::processEvents();
    QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, at);
    QCoreApplication::processEvents();
}

} // namespace

// Stopped, sent to 30 % with a click in the slider, then round after round Space, half a second of play,
// Space: each run begins at once with the paused picture, so no pause lands before the one before it.
TEST_P(HdvResume, EachShortRunGoesOnFromThePausedPicture)
{
    const HdvResumeCase& c = GetParam();
    ResumeWindow w(std::string("hdv-resume-") + c.name);
    if (c.platformDecoder) {
        w.dlg->Settings().Mpeg2.clsid = CLSID_CMPEG2VidDecoderDS;
        w.dlg->Settings().Mpeg2.name = QStringLiteral("DTV-DVD Video Decoder");
    }
    const std::string path = vokt::test::Media(c.file);
    const ResumeFrames ref(path, c.frames, 4);
    ASSERT_EQ(ref.count, c.frames) << path;

    w.dlg->SetRequestedPath(QString::fromStdString(path));
    ASSERT_EQ(w.dlg->OpenMediaFileFrom(true), 0);
    ASSERT_EQ(w.dlg->GetGraphKind(), GraphKindHdv720);
    QTest::keyClick(w.dlg.get(), Qt::Key_Period);
    ASSERT_FALSE(w.dlg->IsPlaying());
    ClickSlider(w.dlg->PositionSlider(), 0.3);
    ASSERT_FALSE(w.dlg->IsPlaying());
    ResumeRest paused = WaitForResumeRest(w, ref, c.frames / 5);
    ASSERT_GE(paused.frame, c.frames / 5);
    ASSERT_LT(paused.frame, c.frames / 2);
    const int first = paused.frame;

    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", paused on frame " + std::to_string(paused.frame));
        w.Space();
        ASSERT_TRUE(w.dlg->IsPlaying());
        QTest::qWait(500);
        if (!w.dlg->IsPlaying()) break; // played to the end
        w.Space();
        ASSERT_FALSE(w.dlg->IsPlaying());
        const ResumeRest next = WaitForResumeRest(w, ref);
        EXPECT_GE(next.frame, paused.frame) << "the pause went back";
        EXPECT_LE(std::llabs(next.video - next.panel), 1000) << "picture and panel of one time at the pause";
        paused = next;
    }
    EXPECT_GT(paused.frame, first) << "two seconds of play did not get past the picture it began with";
}

INSTANTIATE_TEST_SUITE_P(MainWindow, HdvResume, ::testing::ValuesIn(kHdvResumeCases),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// A PAL DV recording of four seconds with a known timecode, as a type-2 AVI: a run from frame 44 has time
// to be seen before the end on a busy machine.
std::string MakeSeekDv(const std::string& dir)
{
    const std::string raw = dir + "/clip.dv", avi = dir + "/clip.avi";
    RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i "
               "sine=sample_rate=48000 -t 4 -target pal-dv -timecode 10:20:30:00 " + ShellQuoted(raw));
    RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(raw) + " -map 0:v -map 0:a -c:v copy -c:a pcm_s16le " +
               ShellQuoted(avi));
    return avi;
}

QString SeekDvTimecode(int n) { return QString::asprintf("10:20:%02d:%02d", 30 + n / 25, n % 25); }

// What a screen reader does: sets the value through the slider's accessible value interface.
bool SetSliderAsScreenReader(CNiceSliderCtrl* slider, int value)
{
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(slider);
    if (!iface || iface->role() != QAccessible::Slider || !iface->valueInterface()) return false;
    iface->valueInterface()->setCurrentValue(value);
    return iface->valueInterface()->currentValue().toInt() == value;
}

} // namespace

TEST(MainWindowSlider, AScreenReaderSettingThePositionSeeksPausedOrPlaying)
{
    ResumeWindow w("slider-screen-reader-dv");
    const std::string path = MakeSeekDv(w.dir.toStdString());
    const ResumeFrames ref(path, 50, 4);
    ASSERT_EQ(ref.count, 50);
    ResumeRest before;
    ASSERT_TRUE(PlayThenPause(w, path, GraphKindDVAvi, ref, 300, &before));
    ASSERT_LT(before.frame, 30);

    // Paused: the picture and the panel go to the frame set, and it stays paused.
    ASSERT_TRUE(SetSliderAsScreenReader(w.dlg->PositionSlider(), 30));
    const ResumeRest there = WaitForResumeRest(w, ref, 30);
    EXPECT_EQ(there.frame, 30);
    EXPECT_LE(std::llabs(there.video - there.panel), 1000);
    EXPECT_EQ(w.dlg->DVGraph()->MetaFilter()->LastTexts()[CDVMetaPanel::Timecode], SeekDvTimecode(30));
    EXPECT_EQ(w.dlg->PositionSlider()->value(), 30);
    EXPECT_FALSE(w.dlg->IsPlaying());
    int64_t frame = -1;
    w.dlg->DVGraph()->GetCurrentFrame(&frame);
    EXPECT_EQ(frame, 30);

    // Playing: it plays on from the frame set, further on than it played to.
    w.Space();
    ASSERT_TRUE(w.dlg->IsPlaying());
    QTest::qWait(200);
    ASSERT_TRUE(SetSliderAsScreenReader(w.dlg->PositionSlider(), 44));
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.dlg->IsPlaying() && w.Video()->CurrentImageTime() < 400000; }, 15000))
        << "the run from the frame set did not begin";
    const ResumeStart start = WaitForResumeStart(w, ref);
    EXPECT_EQ(start.frame, 44) << "showing frame " << start.shown << " at " << start.video;
    ExpectPanelWith(start, ref.frameDuration);
}

TEST(MainWindowSlider, AScreenReaderSettingThePositionSeeksAnAvchdClip)
{
    ResumeWindow w("slider-screen-reader-avchd");
    const std::string path = vokt::test::Media("avchdgop_closed.m2ts");
    const ResumeFrames ref(path, 100, 2);
    ASSERT_EQ(ref.count, 100);
    ResumeRest before;
    ASSERT_TRUE(PlayThenPause(w, path, GraphKindAvchd, ref, 300, &before));
    ASSERT_LT(before.frame, 30);
    // Half the bar: a picture of the group in the middle of the clip (the bar spans its bytes), shown in both
    // windows, and the slider where it was set.
    const int half = w.dlg->PositionSlider()->maximum() / 2;
    ASSERT_TRUE(SetSliderAsScreenReader(w.dlg->PositionSlider(), half));
    const ResumeRest there = WaitForResumeRest(w, ref, 38);
    EXPECT_GE(there.frame, 38);
    EXPECT_LE(there.frame, 62);
    EXPECT_LE(std::llabs(there.video - there.panel), 1000);
    EXPECT_EQ(w.dlg->PositionSlider()->value(), half);
    EXPECT_FALSE(w.dlg->IsPlaying());
}
