// Frame exactness of the HDV player on both variants: after opening, pausing and stopping, through fifty
// frame steps forward and fifty back across GOP boundaries, a seek to the last frame and play to the end,
// the picture on screen is FFmpeg's decode of frame n (testsrc2 draws its counter into every picture) and
// the panel names frame n. The 720 export's rows then equal the panel at the same frames.
#include <QFile>
#include <QImage>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>

#include "hdv/M2TMetaExporter.h"
#include "tests/common/TestSupport.h"
#include "tests/hdv/player/PlayerTestSupport.h"

using namespace hdvtest;
using vokt::test::Media;
using vokt::test::ScratchDir;

namespace {

constexpr int kBox = 4; // pictures are compared as means of 4 x 4 pixels

// A picture reduced to the means of kBox x kBox pixels, per colour: the same reduction for both sides, so
// that rounding in the renderer's conversion weighs less than a moved pattern.
struct Reduced {
    int width = 0, height = 0;
    std::vector<float> rgb;
};

Reduced Reduce(const uint8_t* bgra, int width, int height, int stride)
{
    Reduced r;
    r.width = width / kBox;
    r.height = height / kBox;
    r.rgb.assign(size_t(r.width) * r.height * 3, 0.f);
    for (int y = 0; y < r.height * kBox; ++y) {
        const uint8_t* row = bgra + size_t(y) * stride;
        float* out = r.rgb.data() + size_t(y / kBox) * r.width * 3;
        for (int x = 0; x < r.width * kBox; ++x) {
            float* o = out + (x / kBox) * 3;
            o[0] += row[4 * x + 2];
            o[1] += row[4 * x + 1];
            o[2] += row[4 * x];
        }
    }
    for (float& v : r.rgb) v /= float(kBox * kBox);
    return r;
}

Reduced Reduce(const QImage& image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    return Reduce(rgb.constBits(), rgb.width(), rgb.height(), int(rgb.bytesPerLine()));
}

double Psnr(const Reduced& a, const Reduced& b)
{
    if (a.width != b.width || a.height != b.height || a.rgb.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.rgb.size(); ++i) sum += double(a.rgb[i] - b.rgb[i]) * double(a.rgb[i] - b.rgb[i]);
    const double mse = sum / double(a.rgb.size());
    return mse <= 1e-9 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// FFmpeg's decode of the first `count` frames and of the last one, reduced.
std::map<int64_t, Reduced> Decode(const std::string& path, int width, int height, int64_t count, int64_t last)
{
    std::map<int64_t, Reduced> frames;
    const size_t bytes = size_t(width) * height * 4;
    std::vector<uint8_t> buffer(bytes);
    auto read = [&](const std::string& args, int64_t first) {
        const std::string cmd = "ffmpeg -nostdin -v error -i '" + path + "' " + args + " -f rawvideo -pix_fmt bgra -";
        FILE* pipe = ::popen(cmd.c_str(), "r");
        if (!pipe) return;
        for (int64_t n = first; std::fread(buffer.data(), 1, bytes, pipe) == bytes; ++n)
            frames[n] = Reduce(buffer.data(), width, height, width * 4);
        ::pclose(pipe);
    };
    read("-frames:v " + std::to_string(count), 0);
    read("-vf 'select=eq(n\\," + std::to_string(last) + ")' -vsync 0", last);
    return frames;
}

struct Clip {
    const char* media;
    bool is720;
    int width, height;
    QString (*timecode)(int64_t);
};

// Waits until the panel on screen names the frame and a picture was presented since `presented`.
// (presented < 0: the picture may be the one already on screen). The bound is generous for busy machines.
bool WaitForFrame(Player& p, const QString& timecode, int64_t presented, int ms = 60000)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (p.PanelTimecode() == timecode && p.VideoRenderer()->FramesPresented() > presented) return true;
        Pump(5);
    }
    return false;
}

struct PanelRow {
    QString timecode, date, time, shutter, iris, gain, stabiliser, whiteBalance;
};

class HdvFrameExactness : public ::testing::TestWithParam<Clip> {};

} // namespace

TEST_P(HdvFrameExactness, EveryStepShowsFrameNAndThePanelNamesIt)
{
    const Clip& c = GetParam();
    const std::string path = Media(c.media);
    const int64_t count = ProbeFrameCount(path);
    ASSERT_GT(count, 52);
    const std::map<int64_t, Reduced> reference = Decode(path, c.width, c.height, 52, count - 1);
    ASSERT_EQ(reference.size(), 53u);
    std::map<int64_t, PanelRow> panel;

    Player p(c.is720);
    ASSERT_EQ(p.Build(path), S_OK) << p.graph.ErrorText().toStdString();
    // Frame n on screen, named by the panel; its neighbours are further from the picture than it.
    auto check = [&](int64_t n, const char* what) {
        SCOPED_TRACE(::testing::Message() << what << ", frame " << n);
        const Reduced shown = Reduce(p.VideoRenderer()->CurrentImage());
        const double own = Psnr(shown, reference.at(n));
        EXPECT_GE(own, 35.0);
        for (const int64_t m : {n - 1, n + 1}) {
            if (reference.count(m)) {
                EXPECT_LT(Psnr(shown, reference.at(m)), own) << "against " << m;
            }
        }
        const auto t = p.graph.Overlay()->CuedTexts();
        using O = CM2TVideoMetaTrans;
        panel[n] = {t[O::Timecode], t[O::RecDate], t[O::RecTime], t[O::Shutter], t[O::Iris], t[O::Gain],
                    t[O::Stabiliser], t[O::WhiteBalance]};
    };
    auto step = [&](auto&& action, int64_t n, const char* what, bool newPicture = true) {
        const int64_t presented = newPicture ? p.VideoRenderer()->FramesPresented() : -1;
        ASSERT_EQ(action(), S_OK) << what << ": " << p.graph.ErrorText().toStdString();
        ASSERT_TRUE(WaitForFrame(p, c.timecode(n), presented)) << what << ": the panel shows "
                                                                << p.PanelTimecode().toStdString() << " for " << n;
        check(n, what);
    };

    step([&] { return p.graph.Pause(); }, 0, "pause");
    p.graph.Stop();
    // Stopped on the first frame, the renderer may keep the picture it shows.
    step([&] { return p.graph.Pause(); }, 0, "pause after stop", false);
    for (int64_t n = 1; n <= 50; ++n) step([&] { return p.graph.StepFrame(true); }, n, "right");
    for (int64_t n = 49; n >= 0; --n) step([&] { return p.graph.StepFrame(false); }, n, "left");
    step([&] { return p.graph.SeekToFrame(uint32_t(p.graph.m_barRange)); }, count - 1, "seek to the last frame");
    {
        // Playing on from the last frame ends the stream with the last frame still shown.
        ASSERT_EQ(p.graph.Run(), S_OK);
        EXPECT_GE(p.WaitForCompletion(30000, 0), 1);
        EXPECT_EQ(p.PanelTimecode(), c.timecode(count - 1));
        check(count - 1, "played to the end");
    }
    p.graph.Stop();

    if (!c.is720) return;
    // The 720 export's rows against the panel at the same frames: the same values, each in its own
    // text (the CSV writes bare numbers).
    const std::string csv = ScratchDir("hdv_exactness_export") + "/720.csv";
    {
        CM2T720MetaExporter job;
        job.Open(QString::fromStdString(path));
        CNewOutputFile file;
        ASSERT_TRUE(file.Create(QString::fromStdString(csv)));
        job.SetOutput(std::move(file));
        ASSERT_TRUE(job.Start(&p.owner, WM_APP + 9));
        QElapsedTimer t;
        t.start();
        while (job.IsRunning() && t.elapsed() < 60000) Pump(5);
        ASSERT_FALSE(job.IsRunning());
        ASSERT_EQ(job.Stage(), 0);
    }
    QFile f(QString::fromStdString(csv));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"));
    ASSERT_EQ(rows.size(), count + 2); // the header, the rows, the empty text after the last line end
    for (const auto& [n, shown] : panel) {
        SCOPED_TRACE(::testing::Message() << "row " << n);
        const QStringList r = rows[int(n) + 1].split(',');
        ASSERT_EQ(r.size(), 13);
        EXPECT_EQ(r[1], shown.timecode);
        EXPECT_EQ(r[3], shown.date);
        EXPECT_EQ(r[4], shown.time);
        EXPECT_EQ(r[5], shown.shutter);
        EXPECT_EQ("f" + r[6], shown.iris);
        EXPECT_EQ("~" + r[7], shown.stabiliser);
        EXPECT_EQ(r[8] + "dB", shown.gain);
        EXPECT_EQ(r[10], shown.whiteBalance);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, HdvFrameExactness,
                         ::testing::Values(Clip{"hdv1080_short.m2t", false, 1440, 1080, &Timecode1080},
                                           Clip{"hdv720.m2t", true, 1280, 720, &Timecode720}),
                         [](const auto& info) { return std::string(info.param.is720 ? "hdv720" : "hdv1080"); });
