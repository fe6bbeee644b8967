#include <gtest/gtest.h>

#include "app/VOKTDlg.h"
#include "app/WindowLayout.h"

namespace {
FitRequest Request(int w, int h, QSize screen)
{
    FitRequest r;
    r.width = w;
    r.height = h;
    r.buttonHeight = 22;
    r.sliderHeight = 30;
    r.nonClientWidth = 8;
    r.nonClientHeight = 50;
    r.screen = screen;
    return r;
}
constexpr int K = 22 + 30 + 18;
} // namespace

TEST(FitWindowToVideo, SizesTheWindowForPicturePanelAndControls)
{
    FitResult f = ComputeFitWindowToVideo(Request(720, 576, QSize(1920, 1080)));
    EXPECT_FALSE(f.reduced);
    EXPECT_EQ(f.window, QRect(0, 0, 8 + 720, 50 + K + 576 + 100));
    // Narrower than the panel's reference width: the panel shrinks with it.
    f = ComputeFitWindowToVideo(Request(360, 240, QSize(1920, 1080)));
    EXPECT_EQ(f.window.height(), 50 + K + 240 + (360 * 100 + 350) / 700);
    // A window that would pass the right or bottom edge is moved back onto the screen.
    FitRequest r = Request(720, 576, QSize(1920, 1080));
    r.windowPos = QPoint(1500, 600);
    f = ComputeFitWindowToVideo(r);
    EXPECT_FALSE(f.reduced);
    EXPECT_EQ(f.window.topLeft(), QPoint(1920 - 728, 1080 - (50 + K + 676)));
}

TEST(FitWindowToVideo, ForcedAspectRatioDerivesTheWidth)
{
    struct Case {
        int w, h, mode, outW, outH;
    };
    const Case cases[] = {{720, 576, 2, 1024, 576}, {1440, 1088, 2, 1920, 1080}, {720, 576, 1, 768, 576},
                          {720, 480, 2, 853, 480}};
    for (const Case& c : cases) {
        FitRequest r = Request(c.w, c.h, QSize(4000, 3000));
        r.exact = false;
        r.forceAspect = true;
        r.aspectMode = c.mode;
        EXPECT_EQ(ComputeFitWindowToVideo(r).picture, QSize(c.outW, c.outH)) << c.w << "x" << c.h;
        r.exact = true; // an exact request keeps the size
        EXPECT_EQ(ComputeFitWindowToVideo(r).picture, QSize(c.w, c.h));
    }
}

TEST(FitWindowToVideo, ALargePictureOnASmallScreenKeepsItsShape)
{
    // 1920 x 1080 on 1366 x 768: as high as the screen, narrowed to 16:9 and centred.
    FitRequest r = Request(1920, 1080, QSize(1366, 768));
    const FitResult f = ComputeFitWindowToVideo(r);
    EXPECT_TRUE(f.reduced);
    EXPECT_EQ(f.window.height(), 768);
    EXPECT_EQ(f.window.y(), 0);
    const int A = 768 - 100 - 50 - K;
    EXPECT_EQ(f.picture, QSize((A * 1920 + 540) / 1080, A));
    EXPECT_EQ(f.window.width(), f.picture.width() + 8);
    EXPECT_EQ(f.window.x(), (1366 - f.window.width()) / 2);

    // A very wide picture is limited by the width: the height follows and the window moves down.
    r = Request(4000, 1000, QSize(1366, 768));
    const FitResult g = ComputeFitWindowToVideo(r);
    EXPECT_EQ(g.window.width(), 1366);
    EXPECT_EQ(g.picture.height(), (1000 * 1358 + 2000) / 4000);
    EXPECT_EQ(g.window.height(), g.picture.height() + 100 + 50 + K);
    EXPECT_GE(g.window.y(), 0);
    EXPECT_LE(g.window.bottom(), 767);
}

TEST(FitWindowToVideo, ANarrowPictureLetsVideoAndPanelShareTheHeight)
{
    // A tall portrait video on a short screen ends narrower than the panel's reference width.
    FitRequest r = Request(480, 1920, QSize(1024, 700));
    r.nativeVideoWidth = 480;
    r.nativeVideoHeight = 1920;
    const FitResult f = ComputeFitWindowToVideo(r);
    EXPECT_TRUE(f.reduced);
    const int avail = 700 - 50 - K;
    const int expectedW = int(int64_t(avail) * 480 * 700 / (int64_t(1920) * 700 + int64_t(480) * 100));
    EXPECT_EQ(f.picture.width(), expectedW);
    // Picture plus the panel scaled to the same width fill the available height.
    const int panel = (expectedW * 100 + 350) / 700;
    EXPECT_NEAR(expectedW * 1920 / 480 + panel, avail, 2);
    EXPECT_LE(f.window.right(), 1023);
}

TEST(OsGeneration, FollowsTheSystemVersion)
{
    const struct {
        int major, minor, generation;
    } cases[] = {{0, 0, 0}, {5, 1, 0}, {6, 0, 1}, {6, 1, 2}, {6, 2, 3}, {6, 3, 3}, {10, 0, 4}, {7, 0, 4}};
    for (auto c : cases) EXPECT_EQ(CVOKTDlg::OsGenerationFromVersion(c.major, c.minor), c.generation) << c.major;
}

TEST(ControlLayout, PlacesButtonsSeparatorsSlidersAndWindows)
{
    const ControlLayout l = ComputeControlLayout(QSize(800, 600), QSize(22, 22), 30, QSize(80, 22), 700, 100);
    const int y = 600 - 22 - 6;
    const int xs[] = {10, 32, 54, 104, 82, 154, 132};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(l.buttons[size_t(i)], QRect(xs[i], y, 22, 22)) << i;
    EXPECT_EQ(l.separator1X, 78);
    EXPECT_EQ(l.separator2X, 128);
    EXPECT_EQ(l.volumeSlider, QRect(800 - 80 - 4, y, 80, 22));
    EXPECT_EQ(l.buttons[BtnMute], QRect(716 - 22 - 4, y, 22, 22));
    EXPECT_EQ(l.positionSlider, QRect(10, y - 36, 780, 30));
    EXPECT_EQ(l.metaWindow, QRect(0, y - 36 - 106, 800, 100));
    EXPECT_EQ(l.videoWindow, QRect(0, 0, 800, y - 142));
    EXPECT_EQ(l.controlArea, QRect(0, y - 42, 800, 600 - (y - 42)));
    // 320 pixels wide: the panel is (320 x 100 + 350) / 700 = 46 high.
    EXPECT_EQ(ComputeControlLayout(QSize(320, 400), QSize(22, 22), 30, QSize(80, 22), 700, 100).metaWindow.height(),
              46);
    EXPECT_EQ(MetaPanelHeightFor(700, 700, 100), 100);
    EXPECT_EQ(MetaPanelHeightFor(699, 700, 100), 100); // (69900 + 350) / 700 rounds to 100
    EXPECT_EQ(MetaPanelHeightFor(1400, 700, 100), 100);
}
