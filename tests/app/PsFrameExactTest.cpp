// The picture and the panel of a program stream in the main window name the same frame, and that frame
// is the one each command should reach: pausing, Stop, every frame step forward and back across GOP
// starts, a minute back from near the end, the slider at its end and playing to the end. Clips with and
// without B pictures; the picture is identified against FFmpeg's decode of every frame, the panel by its
// time-stamp line and the record of the frame's GOP.
#include <QTest>
#include <gtest/gtest.h>

#include <mutex>

#include "app/VOKTDlg.h"
#include "controls/NiceSliderCtrl.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "platform/codecs/CodecIds.h"
#include "platform/render/VideoRenderer.h"
#include "ps/PSPlayerGraph.h"
#include "ps/PSVideoMetaTrans.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/ps/PsFrameOracle.h"
#include "tests/ps/PsTestMedia.h"

using pstest::ClipOracle;
using vokt::render::CVideoRendererBase;

namespace {

class Dlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;
    using CVOKTDlg::OnHScroll;
};

const CodecChoice kDtvDvd{CLSID_CMPEG2VidDecoderDS, QStringLiteral("DTV-DVD Video Decoder")};
// The decoder the program chooses by itself on a first start.
const CodecChoice kOwnMpeg2{CLSID_OwnMpeg2Decoder, QStringLiteral("Intel QuickSync MPEG-2 Video Decoder")};

struct Window {
    explicit Window(const std::string& name, const CodecChoice& mpeg2 = kDtvDvd)
        : dir(QString::fromStdString(vokt::test::ScratchDir(name))), profile(dir + "/vokt-pro.ini"),
          dlg(std::make_unique<Dlg>(profile, QStringList{}))
    {
        dlg->SetScreenSizeForLayout(QSize(1600, 1000));
        dlg->OnInitDialog();
        dlg->Settings().Mpeg2 = mpeg2;
        dlg->Settings().Ac3A = CodecChoice{CLSID_FfmpegAc3Decoder, QStringLiteral("FFmpeg AC-3 Audio Decoder")};
        dlg->Settings().DateFormat = 3;
        dlg->show();
    }
    ~Window()
    {
        if (dlg->PSGraph() && dlg->PSGraph()->Overlay()) dlg->PSGraph()->Overlay()->SetPanelObserver(nullptr);
    }
    bool Open(const std::string& path)
    {
        dlg->SetRequestedPath(QString::fromStdString(path));
        if (dlg->OpenMediaFileFrom(true) != 0 || !dlg->PSGraph() || !dlg->PSGraph()->Overlay()) return false;
        dlg->PSGraph()->Overlay()->SetPanelObserver([this](const CPSVideoMetaTrans::PanelFrame& f) {
            std::lock_guard lk(lock);
            panels.push_back(f);
        });
        return true;
    }
    CVideoRendererBase* Video() const { return dynamic_cast<CVideoRendererBase*>(dlg->PSGraph()->VideoRenderer()); }
    CVideoRendererBase* Meta() const { return dynamic_cast<CVideoRendererBase*>(dlg->PSGraph()->MetaRenderer()); }

    struct Shown {
        bool ok = false;
        QImage picture;
        ps::PanelTexts texts;
    };
    // What the two renderers hold once both have shown a picture of the same time since `mark`.
    struct Mark {
        int64_t video, meta;
    };
    Mark Now()
    {
        std::lock_guard lk(lock);
        panels.clear();
        return {Video()->FramesPresented(), Meta()->FramesPresented()};
    }
    Shown WaitShown(const Mark& m, bool needNew = true)
    {
        Shown s;
        (void)QTest::qWaitFor(
            [&] {
                if (needNew && (Video()->FramesPresented() <= m.video || Meta()->FramesPresented() <= m.meta))
                    return false;
                // The same frame's time, give or take the rounding of its decoder (a tick or so).
                const REFERENCE_TIME t = Meta()->CurrentImageTime();
                if (std::llabs(Video()->CurrentImageTime() - t) > 1000) return false;
                std::lock_guard lk(lock);
                for (auto p = panels.rbegin(); p != panels.rend(); ++p) {
                    if (p->start != t) continue;
                    s.texts = p->texts;
                    s.picture = Video()->CurrentImage();
                    s.ok = true;
                    return true;
                }
                return false;
            },
            15000);
        return s;
    }
    // Runs a command and checks that picture and panel show frame n.
    template <class Op> void Expect(const ClipOracle& o, int n, const std::string& what, Op op)
    {
        SCOPED_TRACE(what + ", frame " + std::to_string(n));
        const Mark m = Now();
        op();
        const Shown s = WaitShown(m);
        ASSERT_TRUE(s.ok) << "no picture with its panel came";
        ExpectFrame(o, n, s);
    }
    static void ExpectFrame(const ClipOracle& o, int n, const Shown& s)
    {
        EXPECT_EQ(o.PictureIsNot(s.picture, n), "");
        EXPECT_EQ(s.texts.pts, o.PtsLine(n));
        EXPECT_EQ(s.texts.time, o.Time(n));
        EXPECT_EQ(s.texts.date, o.Date(n));
    }
    // Runs a command (any number of keys) and waits for picture and panel to settle on frame n: both
    // renderers have shown something since, their pictures have the same time, the panel names frame n
    // and the picture is FFmpeg's frame n. What was on screen instead is the failure.
    template <class Op> void ExpectSettled(const ClipOracle& o, int n, const std::string& what, Op op)
    {
        SCOPED_TRACE(what + ", frame " + std::to_string(n));
        const Mark m = Now();
        op();
        std::string last = "nothing shown";
        const bool settled = QTest::qWaitFor(
            [&] {
                if (Video()->FramesPresented() <= m.video || Meta()->FramesPresented() <= m.meta) return false;
                const REFERENCE_TIME vt = Video()->CurrentImageTime(), mt = Meta()->CurrentImageTime();
                ps::PanelTexts texts;
                {
                    std::lock_guard lk(lock);
                    auto p = std::find_if(panels.rbegin(), panels.rend(), [&](const auto& f) { return f.start == mt; });
                    if (p != panels.rend()) texts = p->texts;
                }
                const QImage picture = Video()->CurrentImage();
                const std::string wrongPicture = o.PictureIsNot(picture, n);
                last = "picture at " + std::to_string(vt) + " (" +
                       (wrongPicture.empty() ? "frame " + std::to_string(n) : wrongPicture) + "), panel at " +
                       std::to_string(mt) + " \"" + texts.pts.toStdString() + "\"";
                return std::llabs(vt - mt) <= 1000 && texts.pts == o.PtsLine(n) && texts.time == o.Time(n) &&
                       texts.date == o.Date(n) && wrongPicture.empty();
            },
            15000);
        EXPECT_TRUE(settled) << last;
    }
    void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) { dlg->HandleKeyDown(key, mods); }
    void Slider(int v)
    {
        dlg->PositionSlider()->setValue(v);
        dlg->OnHScroll(TB_THUMBTRACK, v, dlg->PositionSlider());
        dlg->OnHScroll(TB_ENDTRACK, v, dlg->PositionSlider());
    }

    QString dir;
    CProfileStore profile;
    CMessageBoxRecorder boxes;
    std::unique_ptr<Dlg> dlg;
    std::mutex lock;
    std::vector<CPSVideoMetaTrans::PanelFrame> panels; // guarded by lock
};

struct ClipCase {
    const pstest::ShortClip* clip;
    int width, height;
};
void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.clip->name; }

class PsFrameExact : public ::testing::TestWithParam<ClipCase> {};

} // namespace

TEST_P(PsFrameExact, PictureAndPanelShowTheFrameEveryCommandReaches)
{
    const ClipCase& c = GetParam();
    const std::string path = pstest::MakeShortClip(*c.clip);
    const ClipOracle o(path, c.width, c.height);
    ASSERT_TRUE(o.Complete()) << o.pts.size() << " frames, " << o.type.size() << " types";
    ASSERT_GE(o.gops.size(), 5u);
    const int last = o.Frames() - 1;

    Window w(std::string("ps-frame-exact-") + c.clip->name);
    ASSERT_TRUE(w.Open(path));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.dlg->PositionSlider()->value() > 0; }, 10000));

    // Paused while playing: whatever frame it is, picture and panel agree on it.
    {
        const Window::Mark m = w.Now();
        w.dlg->CommandAction(ID_PLAY_PAUSE)->trigger();
        ASSERT_FALSE(w.dlg->IsPlaying());
        const Window::Shown s = w.WaitShown(m, false);
        ASSERT_TRUE(s.ok);
        int n = -1;
        double best = 0;
        for (int k = 0; k <= last; ++k) {
            const double db = pstest::Psnr(s.picture, o.Picture(k));
            if (db > best) best = db, n = k;
        }
        ASSERT_GE(best, 35.0);
        SCOPED_TRACE("paused at frame " + std::to_string(n));
        Window::ExpectFrame(o, n, s);
    }

    w.Expect(o, 0, "Stop", [&] { w.dlg->CommandAction(ID_PLAY_STOP)->trigger(); });
    // Frame by frame across three GOP starts and back over the same frames.
    for (int n = 1; n <= 50; ++n) {
        w.Expect(o, n, "Right", [&] { w.Key(Qt::Key_Right); });
        if (HasFatalFailure() || HasFailure()) return;
    }
    for (int n = 49; n >= 0; --n) {
        w.Expect(o, n, "Left", [&] { w.Key(Qt::Key_Left); });
        if (HasFatalFailure() || HasFailure()) return;
    }

    // The slider's end is the last frame; a minute back from near there is the first.
    w.Expect(o, last, "slider at its end", [&] { w.Slider(w.dlg->PositionSlider()->maximum()); });
    w.Expect(o, last - 1, "Left from the last frame", [&] { w.Key(Qt::Key_Left); });
    w.Expect(o, 0, "Back 1 min", [&] { w.Key(Qt::Key_Left, Qt::ControlModifier); });

    // From the last frame played to the end: paused on it, with its panel.
    w.Expect(o, last, "slider at its end again", [&] { w.Slider(w.dlg->PositionSlider()->maximum()); });
    {
        const Window::Mark m = w.Now();
        w.dlg->CommandAction(ID_PLAY_PAUSE)->trigger();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.dlg->IsPlaying(); }, 15000));
        const Window::Shown s = w.WaitShown(m, false);
        ASSERT_TRUE(s.ok);
        SCOPED_TRACE("played to the end");
        Window::ExpectFrame(o, last, s);
        EXPECT_EQ(w.dlg->PositionSlider()->value(), w.dlg->PositionSlider()->maximum());
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, PsFrameExact,
                         ::testing::Values(ClipCase{&pstest::kPalIp, 720, 576}, ClipCase{&pstest::kNtscB, 720, 480}),
                         [](const auto& info) { return std::string(info.param.clip == &pstest::kPalIp ? "PalIP" : "NtscB"); });

// The window's keys on program streams as the program plays them by default: Stop (the period key), Right
// and Left frame by frame over every GOP start both ways, Shift+Right and Shift+Left a GOP, and keys
// pressed quickly in a row. Each key moves the picture by one frame in display order and the panel names
// the picture on screen. I/P GOPs of 15 (PAL), B pictures in GOPs of 18 (NTSC 16:9), both the media
// maker's with camera packs, open GOPs of 15 with two B pictures, AC-3 and camera packs as the DVD
// muxer writes them, and streams as discs and capture devices leave them: stamped only on the I pictures
// or on every third picture, with GOPs that start in the middle of a video packet, and cut at a pack.
namespace {

struct KeyCase {
    const char* name;
    std::string (*make)();
    int width, height;
    int walk; // frames stepped through from the first (0: the whole file)
    // The file FFmpeg times every picture of (for a file stamped on some pictures; null: the file itself).
    std::string (*timed)() = nullptr;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class PsWindowKeys : public ::testing::TestWithParam<KeyCase> {};

} // namespace

TEST_P(PsWindowKeys, EveryKeyMovesPictureAndPanelOneFrameInDisplayOrder)
{
    const KeyCase& c = GetParam();
    const std::string path = c.make();
    const ClipOracle o(c.timed ? c.timed() : path, c.width, c.height, c.walk > 0 ? c.walk + 2 : 0);
    ASSERT_TRUE(o.Complete()) << o.pts.size() << " frames, " << o.type.size() << " types";
    const int walk = c.walk > 0 ? std::min(c.walk, o.Frames() - 1) : o.Frames() - 1;
    // The display-order frame each GOP starts at, within the walk.
    std::vector<int> gopStarts;
    for (const auto& g : o.gops) {
        const int n = int(std::lower_bound(o.pts.begin(), o.pts.end(), g.firstPts) - o.pts.begin());
        if (n <= walk) gopStarts.push_back(n);
    }
    ASSERT_GE(gopStarts.size(), 3u);

    Window w(std::string("ps-window-keys-") + c.name, kOwnMpeg2);
    ASSERT_TRUE(w.Open(path));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.dlg->PositionSlider()->value() > 0; }, 10000));

    w.ExpectSettled(o, 0, "Stop", [&] { w.Key(Qt::Key_Period); });
    for (int n = 1; n <= walk && !HasFailure(); ++n) w.ExpectSettled(o, n, "Right", [&] { w.Key(Qt::Key_Right); });
    if (HasFailure()) return;
    if (c.walk == 0)
        w.ExpectSettled(o, walk, "Right at the last frame", [&] { w.Key(Qt::Key_Right); });
    for (int n = walk - 1; n >= 0 && !HasFailure(); --n) w.ExpectSettled(o, n, "Left", [&] { w.Key(Qt::Key_Left); });
    if (HasFailure()) return;
    w.ExpectSettled(o, 0, "Left at the first frame", [&] { w.Key(Qt::Key_Left); });

    // A GOP at a time, and a frame into one and back to its start.
    w.ExpectSettled(o, gopStarts[1], "Shift+Right", [&] { w.Key(Qt::Key_Right, Qt::ShiftModifier); });
    w.ExpectSettled(o, gopStarts[2], "Shift+Right again", [&] { w.Key(Qt::Key_Right, Qt::ShiftModifier); });
    w.ExpectSettled(o, gopStarts[2] - 1, "Left from a GOP start", [&] { w.Key(Qt::Key_Left); });
    w.ExpectSettled(o, gopStarts[1], "Shift+Left", [&] { w.Key(Qt::Key_Left, Qt::ShiftModifier); });

    // Quickly in a row, across a GOP start each way: the last key's frame.
    const int from = gopStarts[1];
    w.ExpectSettled(o, from - 3, "three Lefts", [&] {
        for (int k = 0; k < 3; ++k) w.Key(Qt::Key_Left);
    });
    w.ExpectSettled(o, from + 4, "seven Rights", [&] {
        for (int k = 0; k < 7; ++k) w.Key(Qt::Key_Right);
    });
    w.ExpectSettled(o, from - 2, "six Lefts", [&] {
        for (int k = 0; k < 6; ++k) w.Key(Qt::Key_Left);
    });
    w.ExpectSettled(o, 0, "Stop, then Right and Left", [&] {
        w.Key(Qt::Key_Period);
        w.Key(Qt::Key_Right);
        w.Key(Qt::Key_Left);
    });
    w.ExpectSettled(o, 1, "Stop, then Right", [&] {
        w.Key(Qt::Key_Period);
        w.Key(Qt::Key_Right);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Files, PsWindowKeys,
    ::testing::Values(KeyCase{"PalIpGop15", [] { return pstest::Variant("pal_ari.MOD"); }, 720, 576, 50},
                      KeyCase{"Ntsc169BGop18", [] { return pstest::Variant("ntsc_ari.MOD"); }, 720, 480, 40},
                      KeyCase{"NtscOpenGopDvd", [] { return pstest::MakeShortClip(pstest::kNtscOpen); }, 720, 480, 0},
                      KeyCase{"PalStampedOnlyOnI", [] { return pstest::MakeShortClip(pstest::kPalIOnlyStamps); }, 720,
                              576, 40, [] { return pstest::StampedTwin(pstest::kPalIOnlyStamps); }},
                      KeyCase{"NtscStampedEveryThird", [] { return pstest::MakeShortClip(pstest::kNtscThirdStamps); },
                              720, 480, 40, [] { return pstest::StampedTwin(pstest::kNtscThirdStamps); }},
                      KeyCase{"NtscGopInsidePacket", [] { return pstest::MakeShortClip(pstest::kNtscGopInPacket); },
                              720, 480, 48},
                      KeyCase{"NtscCutAtAPack", [] { return pstest::MakeShortClip(pstest::kNtscCutAtGop); }, 720,
                              480, 40}),
    [](const auto& info) { return std::string(info.param.name); });

// Recordings joined with `cat` (two and three of them): played to the end, the last picture's panel names
// the same picture time as after stepping onto it, each recording going on one frame after the one before.
TEST(PsJoinedTimeLine, PlayingAndSteppingNameTheSameTimeAtTheLastPicture)
{
    const std::string clip = pstest::MakeShortClip(pstest::kPalIp);
    ClipOracle o(clip, 720, 576);
    ASSERT_TRUE(o.Complete());
    const int last = o.Frames() - 1;
    const std::vector<uint8_t> one = pstest::ReadAll(clip);
    for (const int copies : {2, 3}) {
        SCOPED_TRACE(std::to_string(copies) + " recordings");
        o.timeLineShift = (copies - 1) * (o.pts.back() - o.pts.front() + o.dur);
        Window w("ps-joined-time-line-" + std::to_string(copies));
        const std::string path = w.dir.toStdString() + "/joined.MOD";
        std::vector<uint8_t> joined;
        for (int k = 0; k < copies; ++k) joined.insert(joined.end(), one.begin(), one.end());
        ASSERT_TRUE(pstest::WriteAll(path, joined));
        ASSERT_TRUE(w.Open(path));
        const Window::Mark m = w.Now();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.dlg->IsPlaying(); }, 60000)) << "played to the end";
        {
            const Window::Shown s = w.WaitShown(m, false);
            ASSERT_TRUE(s.ok);
            SCOPED_TRACE("played to the end");
            Window::ExpectFrame(o, last, s);
        }
        w.ExpectSettled(o, last - 1, "Left from the last picture", [&] { w.Key(Qt::Key_Left); });
        w.ExpectSettled(o, last, "Right onto the last picture", [&] { w.Key(Qt::Key_Right); });
    }
}
