// The DV player graph: building from AVI (both types) and raw DV, playing to the end with one video
// and one panel frame per file frame, stepping and seeking to exact frames, damaged files, and the
// pictures of both windows.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QThread>
#include <QWidget>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <unistd.h>

#include "dv/DVFile.h"
#include "dv/DVPlayerGraph.h"
#include "dv/DVVideoMetaTrans.h"
#include "foundation/PinHelpers.h"
#include "platform/capture/SimulatedDeck.h"
#include "platform/render/VideoRenderer.h"
#include "tests/common/Waiting.h"
#include "tests/dv/player/PlayerTestSupport.h"

using namespace dvplayertest;
using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace {

constexpr UINT kNotifyMessage = WM_APP + 1;

struct Windows {
    QWidget owner;
    QWidget* video;
    QWidget* meta;
    Windows()
    {
        owner.resize(800, 700);
        video = new QWidget(&owner);
        video->setGeometry(0, 0, 768, 576);
        meta = new QWidget(&owner);
        meta->setGeometry(0, 580, 768, 100);
        owner.show();
    }
};

void Pump(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

struct Player {
    Windows w;
    CDVPlayerGraph graph;
    Player() { Init(); }
    void Init()
    {
        graph.m_hwndVideo = w.video;
        graph.m_hwndMeta = w.meta;
        graph.m_hwndOwner = &w.owner;
        graph.SetNotifyWindow(&w.owner, kNotifyMessage);
    }
    HRESULT Build(const std::string& path, DVFileType type, int kind = 2)
    {
        return graph.Build(QString::fromStdString(path), 0, type, kind, 0, 1, 90, 0, false, 700, 100);
    }
    vokt::render::CVideoRendererBase* VideoRenderer() const
    {
        return dynamic_cast<vokt::render::CVideoRendererBase*>(graph.VideoRenderer());
    }
    vokt::render::CVideoRendererBase* MetaRenderer() const
    {
        return dynamic_cast<vokt::render::CVideoRendererBase*>(graph.MetaRenderer());
    }
    // Drains events until EC_COMPLETE (or the time runs out); counts the completions seen.
    int WaitForCompletion(int ms, int settleMs = 400)
    {
        int completes = 0;
        QElapsedTimer t;
        t.start();
        int since = -1;
        while (t.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            long code = 0;
            LONG_PTR p = 0;
            if (graph.GetGraphEvent(&code, &p) && code == EC_COMPLETE) {
                ++completes;
                if (since < 0) since = int(t.elapsed());
            }
            if (since >= 0 && t.elapsed() - since > settleMs) break;
            QThread::msleep(5);
        }
        return completes;
    }
    int64_t Frame()
    {
        int64_t f = -1;
        graph.GetCurrentFrame(&f);
        return f;
    }
    // The frame the overlay took as first after the last seek, once it is there.
    int64_t ShownFrame(int64_t expect)
    {
        int64_t f = -1;
        for (int i = 0; i < 300; ++i) {
            Pump(10);
            graph.GetCurrentPackTable(nullptr, &f, nullptr);
            if (f == expect) break;
        }
        return f;
    }
};

struct PlayCase {
    const char* name;
    const char* media; // raw DV the case is made from
    int avi;           // 0 raw, 1 type 1 (built), 2 type 2 (the test file), 3 type 2 with a rate no video has
    int64_t frames;
};

void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.name; }

std::string CasePath(const PlayCase& c)
{
    const std::string raw = Media(c.media);
    if (c.avi == 0) return raw;
    const std::string type2 = std::string(c.media).replace(std::string(c.media).find(".dv"), 3, "_type2.avi");
    if (c.avi == 2) return Media(type2);
    if (c.avi == 3) {
        // A header whose scale and rate (at 0x80 and 0x84) put the frames over a century apart.
        QFile in(QString::fromStdString(Media(type2)));
        EXPECT_TRUE(in.open(QIODevice::ReadOnly));
        const QByteArray all = in.readAll();
        std::vector<uint8_t> bytes(all.begin(), all.end());
        avitest::Set32(bytes, 0x80, 0xFFFFFFFF);
        avitest::Set32(bytes, 0x84, 1);
        const std::string path = ScratchDir(std::string("player_") + c.name) + "/" + c.name + ".avi";
        WriteFile(path, bytes);
        return path;
    }
    const size_t fs = std::string(c.media) == "dv625.dv" ? 144000 : 120000;
    const std::string path = ScratchDir(std::string("player_") + c.name) + "/" + c.name + ".avi";
    WriteFile(path, BuildDvAvi(ReadRawFrames(raw, fs), avitest::Options{}));
    return path;
}

class PlayToEnd : public ::testing::TestWithParam<PlayCase> {};

} // namespace

TEST_P(PlayToEnd, OneVideoAndOnePanelFramePerFileFrameAndOneCompletion)
{
    const PlayCase& c = GetParam();
    const std::string path = CasePath(c);
    Player p;
    const DVFileType type = c.avi == 0 ? DVFT_RAW_DV : (c.avi == 1 ? DVFT_AVI_TYPE1 : DVFT_AVI_TYPE2);
    ASSERT_EQ(p.Build(path, type), S_OK) << p.graph.ErrorText().toStdString();
    CDVFile model;
    ASSERT_NE(model.Open(QString::fromStdString(Media(c.media)), false), nullptr);
    ASSERT_TRUE(model.BuildFrameIndex());
    const int64_t frames = model.m_frameCount;
    ASSERT_GE(frames, c.frames);
    int64_t count = 0;
    ASSERT_EQ(p.graph.GetFrameCount(&count), S_OK);
    EXPECT_EQ(count, frames);
    ASSERT_EQ(p.graph.Pause(), S_OK) << p.graph.ErrorText().toStdString();
    ASSERT_EQ(p.graph.Run(), S_OK) << p.graph.ErrorText().toStdString();
    const int completes = p.WaitForCompletion(20000);
    EXPECT_EQ(completes, 1);
    ASSERT_NE(p.VideoRenderer(), nullptr);
    EXPECT_EQ(p.VideoRenderer()->FramesPresented(), frames);
    EXPECT_EQ(p.MetaRenderer()->FramesPresented(), frames);
    EXPECT_EQ(p.graph.MetaFilter()->FramesDrawn(), frames);
    // The last panel shows the last frame's timecode as the file model decodes it.
    int32_t h, m, s, f, drop;
    ASSERT_TRUE(model.GetFrameTimecode(frames - 1, h, m, s, f, drop));
    const auto texts = p.graph.MetaFilter()->LastTexts();
    const QString sep = drop ? ";" : ":";
    EXPECT_EQ(texts[CDVMetaPanel::Timecode], QString::asprintf("%02d:%02d:%02d", h, m, s) + sep +
                                                 QString::asprintf("%02d", f));
    p.graph.Stop();
}

INSTANTIATE_TEST_SUITE_P(DVPlayerGraph, PlayToEnd,
                         ::testing::Values(PlayCase{"raw625", "dv625.dv", 0, 100},
                                           PlayCase{"raw525", "dv525.dv", 0, 119},
                                           PlayCase{"type1_625", "dv625.dv", 1, 100},
                                           PlayCase{"type1_525", "dv525.dv", 1, 119},
                                           PlayCase{"type2_625", "dv625.dv", 2, 100},
                                           PlayCase{"type2_525", "dv525.dv", 2, 119},
                                           PlayCase{"type2_625_bad_rate", "dv625.dv", 3, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// A raw 525/60 file of `frames` frames whose DV data is only written around the places the test visits
// (the rest is a hole in the file): long enough for minute jumps without a large file.
std::string SparseNtscFile(int64_t frames, std::initializer_list<std::pair<int64_t, int64_t>> ranges)
{
    const auto src = ReadRawFrames(Media("dv525.dv"), 120000);
    const std::string path = ScratchDir("player_sparse") + "/long525.dv";
    QFile f(QString::fromStdString(path));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (const auto& [from, to] : ranges)
        for (int64_t n = from; n < to && n < frames; ++n) {
            f.seek(n * 120000);
            const auto& fr = src[size_t(n % int64_t(src.size()))];
            f.write(reinterpret_cast<const char*>(fr.data()), 120000);
        }
    f.resize(frames * 120000);
    return path;
}

} // namespace

namespace {

// The top-left corner of every frame of a test file, where testsrc2 burns in the frame number, as
// FFmpeg decodes it (RGB, kCornerW x kCornerH). The oracle for the picture on screen.
constexpr int kCornerW = 128, kCornerH = 48;

const std::vector<std::string>& ReferenceCorners(const std::string& media)
{
    static std::map<std::string, std::vector<std::string>> cache;
    auto& frames = cache[media];
    if (frames.empty()) {
        const std::string raw = vokt::test::RunCommand(
            "ffmpeg -nostdin -v error -i '" + Media(media) + "' -vf crop=" + std::to_string(kCornerW) + ":" +
            std::to_string(kCornerH) + ":0:0 -pix_fmt rgb24 -f rawvideo -");
        const size_t size = size_t(kCornerW) * kCornerH * 3;
        for (size_t at = 0; at + size <= raw.size(); at += size) frames.push_back(raw.substr(at, size));
    }
    return frames;
}

// Which frame of the file the picture shows: the reference corner nearest to the picture's corner.
int64_t FrameInPicture(const QImage& picture, const std::string& media)
{
    const auto& refs = ReferenceCorners(media);
    if (picture.width() < kCornerW || picture.height() < kCornerH || refs.empty()) return -1;
    const QImage img = picture.convertToFormat(QImage::Format_RGB32);
    int64_t best = -1, bestSad = INT64_MAX;
    for (size_t n = 0; n < refs.size(); ++n) {
        const auto* ref = reinterpret_cast<const uint8_t*>(refs[n].data());
        int64_t sad = 0;
        for (int y = 0; y < kCornerH; ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
            for (int x = 0; x < kCornerW; ++x, ref += 3)
                sad += std::abs(qRed(line[x]) - ref[0]) + std::abs(qGreen(line[x]) - ref[1]) +
                       std::abs(qBlue(line[x]) - ref[2]);
        }
        if (sad < bestSad) {
            bestSad = sad;
            best = int64_t(n);
        }
    }
    return best;
}

class StepTable : public ::testing::TestWithParam<PlayCase> {};

} // namespace

// Every kind of DV file and both systems: after each step, jump and seek the graph's position, the
// picture (the frame number testsrc2 burnt into it) and the panel (the frame's own timecode) all show
// the frame asked for, including from a stopped graph, at both ends and past them.
TEST_P(StepTable, EveryStepAndJumpShowsItsFrame)
{
    const PlayCase& c = GetParam();
    const std::string path = CasePath(c);
    Player p;
    const DVFileType type = c.avi == 0 ? DVFT_RAW_DV : (c.avi == 1 ? DVFT_AVI_TYPE1 : DVFT_AVI_TYPE2);
    ASSERT_EQ(p.Build(path, type), S_OK) << p.graph.ErrorText().toStdString();
    CDVFile model;
    ASSERT_NE(model.Open(QString::fromStdString(Media(c.media)), false), nullptr);
    ASSERT_TRUE(model.BuildFrameIndex());
    const int64_t last = model.m_frameCount - 1;
    ASSERT_EQ(int64_t(ReferenceCorners(c.media).size()), last + 1);
    const bool is625 = std::string(c.media) == "dv625.dv";
    const int64_t S = is625 ? 25 : 30; // a second: 25 frames, or 30 for 29.97 drop-frame up to 16 s
    const QDateTime recorded = is625 ? QDateTime(QDate(2024, 5, 18), QTime(14, 30, 15))
                                     : QDateTime(QDate(2023, 12, 31), QTime(23, 59, 58));
    ComPtr<IMediaControl> control = ComPtr<IGraphBuilder>(p.graph.Graph()).As<IMediaControl>();

    enum Kind { Stop, Pause, Step, Jump, Seek };
    struct Move {
        Kind kind;
        int64_t value;
        int64_t expect;
    };
    const Move moves[] = {
        // Stopped, then Right four times and Left once.
        {Stop, 0, 0}, {Step, 1, 1}, {Step, 1, 2}, {Step, 1, 3}, {Step, 1, 4}, {Step, -1, 3},
        // Back before the start stays at 0; Shift+Right three times, Shift+Left once.
        {Seek, 0, 0}, {Step, -1, 0}, {Jump, 1, S}, {Jump, 1, 2 * S}, {Jump, 1, 3 * S}, {Jump, -1, 2 * S},
        // Seeks, also past the end; steps at the last frame.
        {Seek, 37, 37}, {Seek, 0, 0}, {Seek, last, last}, {Seek, 500, last}, {Step, 1, last},
        {Step, -1, last - 1}, {Step, 1, last}, {Jump, -3, last - 3 * S}, {Step, -30, std::max<int64_t>(0, last - 3 * S - 30)},
        // Stopped in the middle: pausing shows the same frame, the next step goes on from there.
        {Seek, 50, 50}, {Stop, 0, 50}, {Pause, 0, 50}, {Step, 1, 51}, {Stop, 0, 51}, {Step, -2, 49},
    };
    ASSERT_EQ(p.graph.Pause(), S_OK) << p.graph.ErrorText().toStdString();
    ASSERT_NE(p.graph.MetaFilter(), nullptr);
    for (const Move& m : moves) {
        static const char* const kNames[] = {"stop", "pause", "step", "jump", "seek"};
        SCOPED_TRACE(std::string(kNames[m.kind]) +
                     " " + std::to_string(m.value) + " -> " + std::to_string(m.expect));
        HRESULT hr = S_OK;
        switch (m.kind) {
        case Stop: hr = p.graph.Stop(); break;
        case Pause: hr = p.graph.Pause(); break;
        case Step: hr = p.graph.StepFrames(m.value); break;
        case Jump: hr = p.graph.JumpSeconds(int32_t(m.value)); break;
        case Seek: hr = p.graph.SeekToFrame(m.value); break;
        }
        ASSERT_EQ(hr, S_OK) << p.graph.ErrorText().toStdString();
        if (m.kind == Stop) continue;
        // Paused with the new frame cued in both windows.
        OAFilterState fs = 0;
        ASSERT_EQ(control->GetState(vokt::test::kStateChangeBoundMs, &fs), S_OK);
        ASSERT_EQ(fs, State_Paused);
        EXPECT_EQ(p.Frame(), m.expect);
        EXPECT_EQ(FrameInPicture(p.VideoRenderer()->CurrentImage(), c.media), m.expect);
        DVPackTable packs;
        int64_t frame = -1;
        DVDateTime date;
        ASSERT_TRUE(p.graph.GetCurrentPackTable(&date, &frame, &packs));
        EXPECT_EQ(frame, m.expect);
        // The recording time the maker wrote: the start plus the whole seconds up to the frame.
        const QDateTime rec = recorded.addSecs(is625 ? m.expect / 25 : m.expect * 1001 / 30000);
        EXPECT_EQ(QDateTime(QDate(date.wYear, date.wMonth, date.wDay), QTime(date.wHour, date.wMinute, date.wSecond)),
                  rec);
        int32_t h, mi, sec, f, drop;
        ASSERT_TRUE(model.GetFrameTimecode(m.expect, h, mi, sec, f, drop));
        ASSERT_TRUE(packs.Has(0x13));
        const auto& tc = packs.Pack(0x13);
        EXPECT_EQ((std::array<int32_t, 4>{dv::Bcd(tc[4], 0x30), dv::Bcd(tc[3], 0x70), dv::Bcd(tc[2], 0x70),
                                          dv::Bcd(tc[1], 0x30)}),
                  (std::array<int32_t, 4>{h, mi, sec, f}));
    }
    EXPECT_EQ(p.graph.MetaFilter()->GetFrameRateCode(), is625 ? 2 : 4);
    // At the last frame running does not start.
    EXPECT_EQ(p.graph.SeekToFrame(last), S_OK);
    EXPECT_EQ(p.graph.Run(), E_FAIL);
    p.graph.Stop();
}

INSTANTIATE_TEST_SUITE_P(DVPlayerGraph, StepTable,
                         ::testing::Values(PlayCase{"raw625", "dv625.dv", 0, 100},
                                           PlayCase{"raw525", "dv525.dv", 0, 119},
                                           PlayCase{"type1_625", "dv625.dv", 1, 100},
                                           PlayCase{"type1_525", "dv525.dv", 1, 119},
                                           PlayCase{"type2_625", "dv625.dv", 2, 100},
                                           PlayCase{"type2_525", "dv525.dv", 2, 119}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DVPlayerGraph, MinuteJumpsOnDropFrameMaterial)
{
    // 2000 frames of 29.97 drop-frame DV; data around 0 and around 1798.
    const std::string path = SparseNtscFile(2000, {{0, 64}, {1780, 1860}});
    Player p;
    ASSERT_EQ(p.Build(path, DVFT_RAW_DV), S_OK) << p.graph.ErrorText().toStdString();
    ASSERT_EQ(p.graph.Pause(), S_OK);
    ASSERT_EQ(p.ShownFrame(0), 0);
    ASSERT_EQ(p.graph.MetaFilter()->GetFrameRateCode(), 4);
    EXPECT_EQ(p.Frame(), 0);
    ASSERT_TRUE(SUCCEEDED(p.graph.JumpSeconds(60)));
    EXPECT_EQ(p.Frame(), 1798);
    EXPECT_EQ(p.ShownFrame(1798), 1798);
    ASSERT_TRUE(SUCCEEDED(p.graph.JumpSeconds(-60)));
    EXPECT_EQ(p.Frame(), 0); // 1800 back, stopped at the start
    ASSERT_TRUE(SUCCEEDED(p.graph.JumpSeconds(16)));
    EXPECT_EQ(p.Frame(), 480);
    p.graph.Stop();
}

TEST(DVPlayerGraph, DamagedAndTruncatedFilesFailWithTheirReason)
{
    const auto raw = ReadRawFrames(Media("dv625.dv"), 144000, 4);
    const auto good = BuildDvAvi(raw, avitest::Options{});
    const std::string dir = ScratchDir("player_damaged");
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* text;
    } cases[] = {
        {"header_only.avi", std::vector<uint8_t>(good.begin(), good.begin() + 120), "Could not load AVI file (reason 3)"},
        // Cut inside the first frame: no index and no whole frame.
        {"no_index.avi", std::vector<uint8_t>(good.begin(), good.begin() + 30000),
         "Could not load AVI file (reason 6): the file is incomplete (its index is missing)"},
        {"not_avi.avi", std::vector<uint8_t>(raw[0].begin(), raw[0].end()), "Could not load AVI file (reason 4)"},
    };
    for (const auto& c : cases) {
        const std::string path = dir + "/" + c.name;
        WriteFile(path, c.bytes);
        Player p;
        EXPECT_EQ(p.Build(path, DVFT_AVI_TYPE1), E_FAIL) << c.name;
        EXPECT_EQ(p.graph.ErrorText().toStdString(), c.text) << c.name;
    }
    Player p;
    EXPECT_EQ(p.Build(dir + "/absent.avi", DVFT_AVI_TYPE2), E_FAIL);
    EXPECT_EQ(p.graph.ErrorText(), "Could not load AVI file (reason 1)");
    Player r;
    WriteFile(dir + "/short.dv", std::vector<uint8_t>(raw[0].begin(), raw[0].begin() + 100000));
    EXPECT_EQ(r.Build(dir + "/short.dv", DVFT_RAW_DV), E_FAIL);
    EXPECT_EQ(r.graph.ErrorText(), "Could not load Raw DV file");
}

TEST(DVPlayerGraph, CurrentImagesOfVideoAndPanelAtFrameZero)
{
    Player p;
    ASSERT_EQ(p.Build(Media("dv625_type2.avi"), DVFT_AVI_TYPE2), S_OK) << p.graph.ErrorText().toStdString();
    ASSERT_EQ(p.graph.Pause(), S_OK);
    ASSERT_EQ(p.ShownFrame(0), 0);
    LONG h = 0, w = 0;
    ASSERT_EQ(p.graph.GetVideoSize(&h, &w), S_OK);
    EXPECT_EQ(h, 576);

    auto toImage = [](BYTE* dib) {
        BITMAPINFOHEADER bih;
        ReadBitmapInfoHeader(std::span<const uint8_t>(dib, 40), bih);
        const int width = bih.biWidth, height = std::abs(bih.biHeight);
        QImage img(width, height, QImage::Format_RGB32);
        for (int y = 0; y < height; ++y) {
            const int src = bih.biHeight > 0 ? height - 1 - y : y;
            std::memcpy(img.scanLine(y), dib + 40 + size_t(src) * width * 4, size_t(width) * 4);
        }
        return img;
    };
    BYTE* dib = nullptr;
    BITMAPINFOHEADER header;
    ASSERT_EQ(p.graph.GetCurrentImage(&dib, &header), S_OK);
    const QImage video = toImage(dib);
    CoTaskMemFree(dib);
    BYTE* panelDib = nullptr;
    ASSERT_NE(p.graph.m_pMetaWc9, nullptr);
    ASSERT_EQ(p.graph.m_pMetaWc9->GetCurrentImage(&panelDib), S_OK);
    const QImage panel = toImage(panelDib);
    CoTaskMemFree(panelDib);

    const std::string dir = ScratchDir("player_images");
    ASSERT_TRUE(video.save(QString::fromStdString(dir + "/video_frame0.png")));
    ASSERT_TRUE(panel.save(QString::fromStdString(dir + "/panel_frame0.png")));
    const QImage v(QString::fromStdString(dir + "/video_frame0.png"));
    const QImage m(QString::fromStdString(dir + "/panel_frame0.png"));
    EXPECT_EQ(v.size(), QSize(720, 576));
    EXPECT_EQ(m.size(), QSize(720, 100));
    int lit = 0;
    for (int y = 0; y < m.height(); ++y)
        for (int x = 0; x < m.width(); ++x)
            if (qRed(m.pixel(x, y)) > 128) ++lit;
    EXPECT_GT(lit, 500); // red texts on black
    p.graph.Stop();
}

TEST(DVPlayerGraph, GraphEventsAreDrainedWithAbortsFirst)
{
    Player p;
    ASSERT_EQ(p.Build(Media("dv625_type2.avi"), DVFT_AVI_TYPE2), S_OK) << p.graph.ErrorText().toStdString();
    auto sink = ComPtr<IGraphBuilder>(p.graph.Graph()).As<IMediaEventSink>();
    ASSERT_TRUE(sink);
    long code = 0;
    LONG_PTR param = 0;
    // The device-removed error is reported as a lost device.
    sink->Notify(EC_ERRORABORT, LONG_PTR(HRESULT_FROM_WIN32(1617)), 0);
    EXPECT_TRUE(p.graph.GetGraphEvent(&code, &param));
    EXPECT_EQ(code, EC_DEVICE_LOST);
    // An abort followed by a completion in one drain is reported as the abort.
    sink->Notify(EC_ERRORABORT, LONG_PTR(E_FAIL), 0);
    sink->Notify(EC_COMPLETE, LONG_PTR(S_OK), 0);
    EXPECT_TRUE(p.graph.GetGraphEvent(&code, &param));
    EXPECT_EQ(code, EC_ERRORABORT);
    EXPECT_EQ(param, LONG_PTR(E_FAIL));
    // A display change counts only for the video renderer's own input pin.
    IPin* metaIn = nullptr;
    {
        ComPtr<IPin> in;
        ASSERT_EQ(GetConnectedInputPin(p.graph.MetaRenderer(), &in), S_OK);
        metaIn = in.Get();
    }
    sink->Notify(EC_DISPLAY_CHANGED, reinterpret_cast<LONG_PTR>(metaIn), 0);
    EXPECT_FALSE(p.graph.GetGraphEvent(&code, &param));
    EXPECT_EQ(code, EC_DISPLAY_CHANGED);
    ComPtr<IPin> videoIn;
    ASSERT_EQ(GetConnectedInputPin(p.graph.VideoRenderer(), &videoIn), S_OK);
    IPin* pins[2] = {metaIn, videoIn.Get()};
    sink->Notify(EC_DISPLAY_CHANGED, reinterpret_cast<LONG_PTR>(pins), 2);
    EXPECT_TRUE(p.graph.GetGraphEvent(&code, &param));
    // After a display change the renderer is rebuilt and playback goes on from the same frame.
    ASSERT_EQ(p.graph.ReconnectRenderer(), S_OK) << p.graph.ErrorText().toStdString();
    ASSERT_EQ(p.graph.SeekToFrame(10), S_OK);
    ASSERT_EQ(p.graph.Pause(), S_OK);
    EXPECT_EQ(p.Frame(), 10);
    EXPECT_EQ(p.ShownFrame(10), 10);
    p.graph.Stop();
}

TEST(DVPlayerGraph, EveryRendererKindBuildsAndWindowedOnesGiveNoImage)
{
    struct Case {
        int kind;
        bool image;
    } cases[] = {{1, true}, {2, true}, {3, false}, {4, false}, {5, true}};
    for (const auto& c : cases) {
        Player p;
        ASSERT_EQ(p.Build(Media("dv625.dv"), DVFT_RAW_DV, c.kind), S_OK) << c.kind << " "
                                                                          << p.graph.ErrorText().toStdString();
        ASSERT_EQ(p.graph.Pause(), S_OK) << c.kind;
        ASSERT_EQ(p.ShownFrame(0), 0) << c.kind;
        LONG h = 0, w = 0;
        EXPECT_EQ(p.graph.GetVideoSize(&h, &w), S_OK) << c.kind;
        EXPECT_EQ(h, 576) << c.kind;
        BYTE* image = nullptr;
        BITMAPINFOHEADER header;
        const HRESULT hr = p.graph.GetCurrentImage(&image, &header);
        EXPECT_EQ(SUCCEEDED(hr), c.image) << c.kind;
        if (c.kind == 5) {
            EXPECT_EQ(header.biSize, 40u);
        }
        if (image) CoTaskMemFree(image);
        if (c.kind == 3 || c.kind == 4) {
            EXPECT_TRUE(p.graph.m_pVideoWindow && p.graph.m_pMetaVideoWindow) << c.kind;
            HWND owner = nullptr;
            p.graph.m_pVideoWindow->get_Owner(&owner);
            EXPECT_EQ(owner, &p.w.owner);
        }
        p.graph.Stop();
    }
}

TEST(DVPlayerGraph, SourcesOfLaterBuildsFailWithTheirText)
{
    Player live;
    EXPECT_EQ(live.graph.Build(QString(), 0x1234, DVFT_AVI_TYPE1, 2, 0, 1, 90, 0, false, 700, 100), E_FAIL);
    EXPECT_EQ(live.graph.ErrorText(), "Could not find Capture Device");
    int64_t n = 0;
    EXPECT_EQ(live.graph.GetCurrentFrame(&n), E_NOTIMPL);
    EXPECT_EQ(live.graph.SeekToFrame(3), E_NOTIMPL);
    EXPECT_EQ(live.graph.StepFrames(1), E_NOTIMPL);
}

TEST(DVPlayerGraph, PanelDrawsWhileTheWindowsPaintText)
{
    // The panel is drawn on a streaming thread while the user-interface thread paints text of its own.
    Player p;
    auto* label = new QLabel(&p.w.owner);
    label->setGeometry(0, 680, 700, 20);
    label->show();
    ASSERT_EQ(p.Build(Media("dv625.dv"), DVFT_RAW_DV), S_OK) << p.graph.ErrorText().toStdString();
    ASSERT_EQ(p.graph.Pause(), S_OK);
    ASSERT_EQ(p.graph.Run(), S_OK);
    QElapsedTimer t;
    t.start();
    for (int i = 0; t.elapsed() < 1500; ++i) {
        label->setText(QString("frame %1 %2").arg(i).arg(QString(i % 7, QChar('x'))));
        label->repaint();
        QImage img(200, 40, QImage::Format_RGB32);
        QPainter painter(&img);
        painter.drawText(0, 20, QString::number(i));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    EXPECT_GT(p.graph.MetaFilter()->FramesDrawn(), 20);
    p.graph.Stop();
}

namespace {

// The picture and the panel the renderers show once cued, paused on frame n.
std::pair<QImage, QImage> ShownAt(Player& p, int64_t n)
{
    EXPECT_EQ(p.graph.SeekToFrame(n), S_OK);
    FILTER_STATE fs;
    EXPECT_EQ(p.graph.VideoRenderer()->GetState(vokt::test::kStateChangeBoundMs, &fs), S_OK);
    EXPECT_EQ(p.graph.MetaRenderer()->GetState(vokt::test::kStateChangeBoundMs, &fs), S_OK);
    return {p.VideoRenderer()->CurrentImage(), p.MetaRenderer()->CurrentImage()};
}

} // namespace

TEST(DVPlayerGraph, DvInsideMovPlaysAsTheRawDvItCameFrom)
{
    const std::pair<const char*, const char*> cases[] = {{"dv625.mov", "dv625.dv"}, {"dv525.mov", "dv525.dv"}};
    for (const auto& [movName, rawName] : cases) {
        SCOPED_TRACE(movName);
        const std::string path = Media(movName);
        const int64_t probed = std::atoll(RunCommand("ffprobe -v error -select_streams v -count_packets -show_entries "
                                                     "stream=nb_read_packets -of csv=p=0 '" + path + "'")
                                              .c_str());
        Player mov;
        ASSERT_EQ(mov.Build(path, DVFT_DV_MOV), S_OK) << mov.graph.ErrorText().toStdString();
        int64_t count = 0;
        ASSERT_EQ(mov.graph.GetFrameCount(&count), S_OK);
        ASSERT_EQ(count, probed);

        // Played out from near the end: every frame reaches both renderers, then the stream completes.
        ASSERT_EQ(mov.graph.Pause(), S_OK) << mov.graph.ErrorText().toStdString();
        ShownAt(mov, count - 12);
        const int64_t videoBefore = mov.VideoRenderer()->FramesPresented();
        const int64_t panelBefore = mov.MetaRenderer()->FramesPresented();
        ASSERT_EQ(mov.graph.Run(), S_OK) << mov.graph.ErrorText().toStdString();
        EXPECT_EQ(mov.WaitForCompletion(30000), 1);
        EXPECT_EQ(mov.VideoRenderer()->FramesPresented() - videoBefore, 11);
        EXPECT_EQ(mov.MetaRenderer()->FramesPresented() - panelBefore, 11);
        mov.graph.Stop();

        // Paused on the same frames, the movie and the raw file show the same picture and panel (the raw
        // player's seeks used to land a frame late now and then).
        Player raw;
        ASSERT_EQ(raw.Build(Media(rawName), DVFT_RAW_DV), S_OK) << raw.graph.ErrorText().toStdString();
        ASSERT_EQ(raw.graph.Pause(), S_OK);
        ASSERT_EQ(mov.graph.Pause(), S_OK);
        for (int64_t n : {int64_t(0), int64_t(37), int64_t(38), count - 1}) {
            SCOPED_TRACE(n);
            const auto a = ShownAt(mov, n), b = ShownAt(raw, n);
            ASSERT_FALSE(a.first.isNull() || a.second.isNull());
            EXPECT_TRUE(a.first == b.first) << "picture";
            EXPECT_TRUE(a.second == b.second) << "panel";
            EXPECT_EQ(mov.Frame(), n);
            EXPECT_EQ(raw.Frame(), n);
        }
        ASSERT_EQ(mov.graph.StepFrames(1), S_OK);
        EXPECT_EQ(mov.Frame(), count - 1) << "no step past the last frame";
        mov.graph.Stop();
        raw.graph.Stop();
    }
}

TEST(DVPlayerGraph, DvInsideMovTakesItsDateFromTheMovieHeader)
{
    // The date as exiftool reads it from the movie header, in the panel's day/month/year order.
    const std::string path = Media("dv625_dated.mov");
    const std::string exif = RunCommand("exiftool -s3 -d '%d/%m/%Y %H:%M:%S' -CreateDate '" + path + "'");
    ASSERT_EQ(exif.size(), 20u) << exif;
    Player p;
    p.graph.SetMetaSource(3);
    ASSERT_EQ(p.Build(path, DVFT_DV_MOV), S_OK) << p.graph.ErrorText().toStdString();
    ASSERT_EQ(p.graph.Pause(), S_OK);
    ShownAt(p, 0);
    const auto t = p.graph.MetaFilter()->LastTexts();
    EXPECT_EQ(t[CDVMetaPanel::Date].toStdString(), exif.substr(0, 10));
    EXPECT_EQ(t[CDVMetaPanel::Time].toStdString(), exif.substr(11, 8));
    p.graph.Stop();
    // A header without a date: the items say so rather than showing 1904.
    Player none;
    none.graph.SetMetaSource(3);
    ASSERT_EQ(none.Build(Media("dv625.mov"), DVFT_DV_MOV), S_OK);
    ASSERT_EQ(none.graph.Pause(), S_OK);
    ShownAt(none, 0);
    const auto u = none.graph.MetaFilter()->LastTexts();
    EXPECT_EQ(u[CDVMetaPanel::Time], "--:--:--");
    EXPECT_EQ(u[CDVMetaPanel::Date], "--/--/----");
    none.graph.Stop();
}

TEST(DVPlayerGraph, WithoutAFileItPlaysTheDeviceAndItsPanelAndHasNoPositions)
{
    vokt::capture::SimulatedDeckConfig c;
    c.file = QString::fromStdString(Media("dv625.dv"));
    c.loop = true;
    auto deck = vokt::capture::CSimulatedDeck::Install(c);
    deck->SetMode(ED_MODE_PLAY);
    {
        Player p;
        ASSERT_EQ(p.graph.Build(QString(), c.id, DVFT_RAW_DV, 2, 0, 1, 90, 0, false, 700, 100), S_OK);
        ASSERT_EQ(p.graph.Run(), S_OK);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 8000 && (p.VideoRenderer()->FramesPresented() < 10 || p.MetaRenderer()->FramesPresented() < 10))
            Pump(20);
        EXPECT_GE(p.VideoRenderer()->FramesPresented(), 10);
        EXPECT_GE(p.MetaRenderer()->FramesPresented(), 10);
        int64_t frame = 0;
        EXPECT_EQ(p.graph.GetCurrentFrame(&frame), E_NOTIMPL);
        EXPECT_EQ(p.graph.GetFrameCount(&frame), E_NOTIMPL);
        EXPECT_EQ(p.graph.SeekToFrame(5), E_NOTIMPL);
        p.graph.Stop();
    }
    {
        Player p;
        EXPECT_EQ(p.graph.Build(QString(), 0x42, DVFT_RAW_DV, 2, 0, 1, 90, 0, false, 700, 100), E_FAIL);
    }
    deck->Remove();
}

namespace {

// Two recordings cut together (a scene break with a new date and timecode at frame kSceneB), made by
// ffmpeg as raw DV and remuxed into a type-2 AVI and a MOV, in either system. FFmpeg's decode of every
// frame is the oracle for the picture, the recording's own timecode and date for the panel.
constexpr int64_t kSceneB = 40, kClipFrames = 75;

struct FrameExactClip {
    bool ntsc;
    int height, rate; // 525/60 counts its timecode in 30 frames a second, dropping none in the first minute
    std::string dir, raw, avi, mov, decoded;
    mutable QByteArray pictures;
    FrameExactClip(bool ntsc_, std::string dir_)
        : ntsc(ntsc_), height(ntsc_ ? 480 : 576), rate(ntsc_ ? 30 : 25), dir(std::move(dir_))
    {
        const std::string a = dir + "/a.dv", b = dir + "/b.dv";
        // 40 and 35 frames: 525/60 ends the pictures a little before their 40th and 35th frame time and
        // gives more sound than they need (the muxer refuses a frame short of sound).
        auto make = [&](const std::string& out, int64_t frames, const char* date, const char* tc) {
            const std::string picture =
                ntsc ? "testsrc2=size=720x480:rate=30000/1001:duration=" + std::to_string(frames * 1001 / 30000.0 - 0.0002) +
                           " -f lavfi -i sine=sample_rate=48000:duration=2 -target ntsc-dv"
                     : "testsrc2=size=720x576:rate=25 -f lavfi -i sine=sample_rate=48000 -t " +
                           std::string(frames == kSceneB ? "1.6" : "1.4") + " -target pal-dv";
            RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i " + picture + " -metadata creation_time=" + date +
                       " -timecode '" + tc + "' '" + out + "'");
        };
        make(a, kSceneB, "2019-03-10T08:00:00", ntsc ? "01:00:00;00" : "01:00:00:00");
        make(b, kClipFrames - kSceneB, "2021-07-22T16:45:10", ntsc ? "05:30:00;00" : "05:30:00:00");
        raw = dir + "/clip.dv";
        RunCommand("cat '" + a + "' '" + b + "' > '" + raw + "'");
        avi = dir + "/clip.avi";
        mov = dir + "/clip.mov";
        for (const std::string& out : {avi, mov})
            RunCommand("ffmpeg -nostdin -v error -y -i '" + raw + "' -map 0:v -map 0:a -c:v copy -c:a pcm_s16le '" +
                       out + "'");
        decoded = dir + "/frames.bgra";
        RunCommand("ffmpeg -nostdin -v error -y -i '" + raw + "' -vf format=yuv420p -pix_fmt bgra -f rawvideo '" +
                   decoded + "'");
    }
    // FFmpeg's picture of frame n, over the decode held in memory: reading a fresh copy of a picture for
    // every comparison was most of the frame-exact test's time.
    QImage Frame(int64_t n) const
    {
        const qint64 bytes = 720 * qint64(height) * 4;
        if (pictures.isEmpty()) {
            QFile f(QString::fromStdString(decoded));
            if (f.open(QIODevice::ReadOnly)) pictures = f.readAll();
        }
        if (n < 0 || (n + 1) * bytes > pictures.size()) return QImage();
        return QImage(reinterpret_cast<const uchar*>(pictures.constData() + n * bytes), 720, height, 720 * 4,
                      QImage::Format_RGB32);
    }
    QString Timecode(int64_t n) const
    {
        const int64_t k = n < kSceneB ? n : n - kSceneB;
        return QString::asprintf(ntsc ? "%02d:%02lld:%02lld;%02lld" : "%02d:%02lld:%02lld:%02lld", n < kSceneB ? 1 : 5,
                                 static_cast<long long>((n < kSceneB ? 0 : 30) + k / (60 * rate)),
                                 static_cast<long long>((k / rate) % 60), static_cast<long long>(k % rate));
    }
    static QString Date(int64_t n) { return n < kSceneB ? QStringLiteral("10/03/2019") : QStringLiteral("22/07/2021"); }
};

// Each system's clip is made at its first case, in a folder of the suite's own: a case's scratch folder goes
// when the case passes, and a clip made there would be made again for the next one.
std::string g_clipFolders[2];
std::unique_ptr<FrameExactClip> g_clips[2];

const FrameExactClip& Clip(bool ntsc)
{
    std::unique_ptr<FrameExactClip>& clip = g_clips[ntsc ? 1 : 0];
    if (!clip) clip = std::make_unique<FrameExactClip>(ntsc, g_clipFolders[ntsc ? 1 : 0]);
    return *clip;
}

double Psnr(const QImage& shown, const QImage& ref)
{
    if (shown.isNull() || ref.isNull() || shown.size() != ref.size()) return 0;
    const QImage a = shown.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        const QRgb* pa = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const QRgb* pb = reinterpret_cast<const QRgb*>(ref.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int d[3] = {qRed(pa[x]) - qRed(pb[x]), qGreen(pa[x]) - qGreen(pb[x]), qBlue(pa[x]) - qBlue(pb[x])};
            sum += d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        }
    }
    const double mse = sum / (3.0 * a.width() * a.height());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Once the player rests on frame n: its picture is FFmpeg's frame n (and not a neighbour), its panel
// names frame n.
void ExpectShowing(Player& p, const FrameExactClip& clip, int64_t n)
{
    SCOPED_TRACE("frame " + std::to_string(n));
    const QString tc = clip.Timecode(n), date = FrameExactClip::Date(n);
    const QImage ref = clip.Frame(n);
    int64_t frame = -1;
    std::array<QString, CDVMetaPanel::ItemCount> texts;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 15000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        p.graph.GetCurrentPackTable(nullptr, &frame, nullptr);
        texts = p.graph.MetaFilter()->LastTexts();
        if (frame == n && texts[CDVMetaPanel::Timecode] == tc && p.Frame() == n &&
            Psnr(p.VideoRenderer()->CurrentImage(), ref) >= 35.0)
            break;
        QThread::msleep(5);
    }
    EXPECT_EQ(frame, n);
    EXPECT_EQ(p.Frame(), n);
    EXPECT_EQ(texts[CDVMetaPanel::Timecode], tc);
    EXPECT_EQ(texts[CDVMetaPanel::Date], date);
    const QImage shown = p.VideoRenderer()->CurrentImage();
    const double own = Psnr(shown, ref);
    EXPECT_GE(own, 35.0);
    for (int64_t m : {n - 1, n + 1}) {
        if (m >= 0 && m < kClipFrames) { EXPECT_LT(Psnr(shown, clip.Frame(m)), own) << "against frame " << m; }
    }
}

struct ExactCase {
    const char* name;
    int which; // 0 raw DV, 1 type-2 AVI, 2 DV in MOV
    bool ntsc = false;
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class FrameExact : public ::testing::TestWithParam<ExactCase> {
public:
    // Outside any case, ScratchDir gives folders no case's end clears; named by the process, as shards of
    // the program running side by side share that place.
    static void SetUpTestSuite()
    {
        const std::string pid = std::to_string(::getpid());
        g_clipFolders[0] = ScratchDir("player_frame_exact_" + pid);
        g_clipFolders[1] = ScratchDir("player_frame_exact_ntsc_" + pid);
    }
    static void TearDownTestSuite()
    {
        for (int i = 0; i < 2; ++i) {
            g_clips[i].reset();
            QDir(QString::fromStdString(g_clipFolders[i])).removeRecursively();
        }
    }
};

} // namespace

// Every DV container: opened, paused, stopped, then 50 Right steps across the scene break and 50 Left
// steps back, a seek to the last frame and playing out to the end, the picture on screen is FFmpeg's
// decode of the frame the player says it is on, and the panel gives that frame's timecode and date.
TEST_P(FrameExact, EveryStepSeekAndTheEndShowTheirFrame)
{
    const ExactCase& c = GetParam();
    const FrameExactClip& clip = Clip(c.ntsc);
    const std::string path = c.which == 0 ? clip.raw : (c.which == 1 ? clip.avi : clip.mov);
    const DVFileType type = c.which == 0 ? DVFT_RAW_DV : (c.which == 1 ? DVFT_AVI_TYPE2 : DVFT_DV_MOV);
    Player p;
    ASSERT_EQ(p.Build(path, type), S_OK) << p.graph.ErrorText().toStdString();
    int64_t count = 0;
    ASSERT_EQ(p.graph.GetFrameCount(&count), S_OK);
    ASSERT_EQ(count, kClipFrames);
    ASSERT_EQ(p.graph.Pause(), S_OK) << p.graph.ErrorText().toStdString();
    ASSERT_NE(p.graph.MetaFilter(), nullptr);
    ExpectShowing(p, clip, 0);
    ASSERT_EQ(p.graph.Stop(), S_OK);
    int64_t at = 0;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(p.graph.StepFrames(1), S_OK) << "Right " << i;
        ExpectShowing(p, clip, ++at);
        if (HasFailure()) return;
    }
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(p.graph.StepFrames(-1), S_OK) << "Left " << i;
        ExpectShowing(p, clip, --at);
        if (HasFailure()) return;
    }
    ASSERT_EQ(p.graph.SeekToFrame(kClipFrames - 1), S_OK);
    ExpectShowing(p, clip, kClipFrames - 1);
    // Played out from a few frames before the end: it comes to rest on the last frame.
    ASSERT_EQ(p.graph.SeekToFrame(kClipFrames - 8), S_OK);
    ExpectShowing(p, clip, kClipFrames - 8);
    ASSERT_EQ(p.graph.Run(), S_OK) << p.graph.ErrorText().toStdString();
    EXPECT_EQ(p.WaitForCompletion(30000), 1);
    const QImage last = p.VideoRenderer()->CurrentImage();
    EXPECT_GE(Psnr(last, clip.Frame(kClipFrames - 1)), 35.0);
    EXPECT_LT(Psnr(last, clip.Frame(kClipFrames - 2)), Psnr(last, clip.Frame(kClipFrames - 1)));
    const auto texts = p.graph.MetaFilter()->LastTexts();
    EXPECT_EQ(texts[CDVMetaPanel::Timecode], clip.Timecode(kClipFrames - 1));
    EXPECT_EQ(texts[CDVMetaPanel::Date], FrameExactClip::Date(kClipFrames - 1));
    p.graph.Stop();
}

INSTANTIATE_TEST_SUITE_P(DVPlayerGraph, FrameExact,
                         ::testing::Values(ExactCase{"raw", 0}, ExactCase{"avi_type2", 1}, ExactCase{"mov", 2},
                                           ExactCase{"ntsc_raw", 0, true}, ExactCase{"ntsc_avi_type2", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });
