// YUY2/NV12 to RGB conversion speed: the same 1920x1080 frames (ffmpeg's testsrc2) converted by the
// converter's loops and by swscale's own single-thread conversion with its default flags, both timed
// in this process without start-up, alternating rounds. Prints each round's ratio (swscale time / ours)
// and the minimum and median; the floor is 1.0 (exit code 1 below it).
//   bench_csc_convert [rounds]
#include <QFile>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "foundation/YUY2toRGB.h"
#include "foundation/YuvToRgbLoops.h"

namespace
{

// The ffmpeg command in Frames() spells out 1920x1080 itself, so a new size has to be changed
// there too, and files left from an earlier run have to be deleted.
constexpr int kWidth = 1920, kHeight = 1080, kFrames = 30;

// Returns the frames of one pixel format back to back in a single buffer, or an empty one on
// failure, which main's size check catches. The raw file stays in /tmp and later runs read it
// again without starting ffmpeg.
std::vector<uint8_t> Frames(const char* pixFmt)
{
    const std::string path = std::string("/tmp/vokt_bench_csc.") + pixFmt;
    if (!QFile::exists(QString::fromStdString(path))) {
        const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
                                 std::to_string(kFrames) + " -pix_fmt " + pixFmt + " -f rawvideo '" + path + "'";
        if (std::system(make.c_str()) != 0)
            return {};
    }
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray b = f.readAll();
    return std::vector<uint8_t>(b.begin(), b.end());
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// `nv12` picks the source buffer, frame size and plane layout, so it must agree with `in`;
// `bytesPerPixel` sets swscale's output stride and must agree with `out`.
struct Case {
    const char *name;
    bool nv12;
    int bytesPerPixel;
    AVPixelFormat in, out;
};

} // namespace

int main(int argc, char **argv)
{
    // Text that is not a number gives 0 from atoi and so becomes 3 rounds.
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 5;
    const std::vector<uint8_t> yuy2 = Frames("yuyv422"), nv12 = Frames("nv12");
    // YUY2 takes 2 bytes a pixel (4,147,200 a frame), NV12 one and a half (3,110,400).
    const size_t yuy2Frame = size_t(kWidth) * kHeight * 2, nv12Frame = size_t(kWidth) * kHeight * 3 / 2;
    if (yuy2.size() < yuy2Frame * kFrames || nv12.size() < nv12Frame * kFrames) {
        std::fprintf(stderr, "cannot make the frames with ffmpeg\n");
        // Code 2 means that nothing could be measured, apart from 1 for a missed floor.
        return 2;
    }
    std::printf("vector loops: %s\n", vokt::csc::HasVectorLoops() ? "AVX2" : "none (scalar)");
    const Case cases[] = {
        {"YUY2 -> RGB24", false, 3, AV_PIX_FMT_YUYV422, AV_PIX_FMT_BGR24},
        {"YUY2 -> RGB32", false, 4, AV_PIX_FMT_YUYV422, AV_PIX_FMT_BGRA},
        {"NV12 -> RGB24", true, 3, AV_PIX_FMT_NV12, AV_PIX_FMT_BGR24},
    };
    bool floorMet = true;
    for (const Case &c : cases) {
        const std::vector<uint8_t> &src = c.nv12 ? nv12 : yuy2;
        const size_t inFrame = c.nv12 ? nv12Frame : yuy2Frame;
        CYUY2toRGB::Frame f;
        f.nv12 = c.nv12;
        f.width = kWidth;
        f.frameHeight = f.outHeight = kHeight;
        f.bytesPerPixel = c.bytesPerPixel;
        // Four bytes a pixel hold either output format; the 24-bit cases leave the tail unused.
        std::vector<uint8_t> ours(CYUY2toRGB::DestinationBytes(f)), theirs(size_t(kWidth) * kHeight * 4);
        // Equal input and output sizes leave only the format conversion. The context is made once
        // per case, outside the timed part.
        SwsContext *sws = sws_getContext(kWidth, kHeight, c.in, kWidth, kHeight, c.out, SWS_BICUBIC, nullptr, nullptr,
                                         nullptr);
        if (!sws) {
            std::fprintf(stderr, "swscale cannot convert %s\n", c.name);
            return 2;
        }
        std::vector<double> ratios;
        double oursTotal = 0, theirsTotal = 0;
        for (int r = 0; r < rounds; ++r) {
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < kFrames; ++i)
                if (!CYUY2toRGB::ConvertFrame(f, {src.data() + inFrame * size_t(i), inFrame}, ours))
                    return 2;
            auto t1 = std::chrono::steady_clock::now();
            for (int i = 0; i < kFrames; ++i) {
                const uint8_t *frame = src.data() + inFrame * size_t(i);
                // NV12's interleaved chroma plane follows the 1920 * 1080 = 2,073,600 luma bytes
                // and has the same stride, 960 pairs of 2 bytes. YUY2 is one packed plane.
                const uint8_t *planes[4] = {frame, c.nv12 ? frame + size_t(kWidth) * kHeight : nullptr, nullptr, nullptr};
                const int strides[4] = {c.nv12 ? kWidth : kWidth * 2, c.nv12 ? kWidth : 0, 0, 0};
                uint8_t *dst[4] = {theirs.data(), nullptr, nullptr, nullptr};
                const int dstStrides[4] = {kWidth * c.bytesPerPixel, 0, 0, 0};
                sws_scale(sws, planes, strides, 0, kHeight, dst, dstStrides);
            }
            auto t2 = std::chrono::steady_clock::now();
            const double a = Seconds(t0, t1), b = Seconds(t1, t2);
            oursTotal += a;
            theirsTotal += b;
            // Above 1 ours is faster: 0.03 s against 0.06 s for the 30 frames gives 2.0.
            ratios.push_back(b / a);
            std::printf("  %s round %d: ours %.2f ms/frame, swscale %.2f ms/frame, ratio %.2f\n", c.name, r + 1,
                        a * 1000 / kFrames, b * 1000 / kFrames, b / a);
        }
        sws_freeContext(sws);
        std::sort(ratios.begin(), ratios.end());
        // With 5 rounds this is index 2, the middle one; an even count takes the upper of the two
        // middle ratios.
        const double median = ratios[ratios.size() / 2];
        std::printf("%s: ours %.2f ms/frame, swscale %.2f ms/frame; ratio min %.2fx, median %.2fx (floor 1.0x)\n",
                    c.name, oursTotal * 1000 / (kFrames * rounds), theirsTotal * 1000 / (kFrames * rounds),
                    ratios.front(), median);
        // The median decides, so a single disturbed round does not fail the run. The remaining
        // cases are still measured after a miss.
        if (median < 1.0)
            floorMet = false;
    }
    std::printf(floorMet ? "floor met\n" : "BELOW THE FLOOR\n");
    return floorMet ? 0 : 1;
}
