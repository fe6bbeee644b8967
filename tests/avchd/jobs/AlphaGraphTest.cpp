// The AVCHD transparent-overlay job on the test clips: uncompressed and Ut Video AVIs that FFmpeg decodes
// as bgra with one frame per picture, full and cropped; alpha exact on the decoded frames; the compressor
// that cannot keep alpha; the input refused as output; and a bad clip.
#include <QFile>

#include "avchd/AVCAlphaGraph.h"
#include "platform/codecs/CodecIds.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/hdv/jobs/HdvJobSupport.h"

using namespace hdvjobs;
using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace {

const CodecChoice kAc3{CLSID_FfmpegAc3Decoder, QStringLiteral("FFmpeg AC-3 Audio Decoder")};

int64_t SourceFrames(const std::string& media)
{
    // Asked without a pipe, ffprobe's answer about a test clip is kept for the run.
    return vokt::test::FfprobeCount(Media(media));
}

struct AlphaCase {
    const char* name;
    const char* media;
    const char* compressor;
    bool audio, crop;
    int preset;
    const char* codec;
    const char* streams;
};

} // namespace

class AVCAlphaOutput : public testing::TestWithParam<AlphaCase> {};

TEST_P(AVCAlphaOutput, FfmpegDecodesBgraWithExactAlpha)
{
    const AlphaCase& c = GetParam();
    const std::string dir = ScratchDir(std::string("avc_alpha_") + c.name);
    const std::string out = dir + "/overlay.avi";
    int W = 0, H = 0;
    {
        OwnerWindow window;
        CAVCAlphaGraph job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        job.m_itemMask = (1u << ItemRecDate) | (1u << ItemRecTime) | (1u << ItemIris);
        job.m_layoutMode = c.preset;
        job.SetTextLevels(80, 40, 0, false);
        ASSERT_EQ(job.Build(Q(Media(c.media)), Q(out), QString::fromLatin1(c.compressor), c.audio, false, c.crop, kAc3),
                  S_OK)
            << job.GetErrorText().toStdString();
        const Outcome o = RunJob(job);
        EXPECT_EQ(o.code, EC_COMPLETE);
        EXPECT_EQ(o.errorAborts, 0);
        W = job.Overlay()->OutputWidth();
        H = job.Overlay()->OutputHeight();
        // The picture's aspect stays the source's.
        EXPECT_EQ(job.PictureAspectX(), 16u);
        EXPECT_EQ(job.PictureAspectY(), 9u);
    }
    if (c.crop) {
        EXPECT_LT(W, 1920);
        EXPECT_LT(H, 1080);
    } else {
        EXPECT_EQ(W, 1920);
        EXPECT_EQ(H, 1080);
    }
    const OutputProbe probe = ProbeOutput(out);
    const StreamInfo& s = probe.video;
    EXPECT_EQ(s.codec, c.codec);
    EXPECT_EQ(s.width, W);
    EXPECT_EQ(s.height, H);
    EXPECT_EQ(s.frames, SourceFrames(c.media));
    EXPECT_EQ(probe.kinds, c.streams);
    EXPECT_EQ(probe.errors, "");
    // Alpha: 0 or the opacity (255) but on antialiased halo edges; colour the outline grey (94) where
    // transparent and the text grey (188) on glyphs.
    std::map<int, size_t> alphas;
    size_t textGrey = 0, wrongTransparent = 0;
    const int64_t frames = ForEachDecodedFrame(out, "bgra", size_t(W) * H * 4, [&](int64_t, const std::vector<uint8_t>& f) {
        for (size_t i = 0; i < f.size(); i += 4) {
            ++alphas[f[i + 3]];
            if (f[i + 3] == 0) wrongTransparent += f[i] != 94 || f[i + 1] != 94 || f[i + 2] != 94;
            textGrey += f[i] == 188 && f[i + 1] == 188 && f[i + 2] == 188 && f[i + 3] == 255;
        }
    });
    EXPECT_EQ(frames, SourceFrames(c.media));
    EXPECT_EQ(wrongTransparent, 0u);
    EXPECT_GT(textGrey, size_t(frames) * 100);
    EXPECT_GT(alphas[255], size_t(frames) * 500);
    EXPECT_GT(alphas[0], alphas[255]);
    RemoveOutputs(dir);
}

const AlphaCase kAlphaCases[] = {
    {"UncompressedAc3", "avchdjobs_ac3.m2ts", "Uncompressed", true, false, 2, "rawvideo", "video,audio"},
    {"UtVideoCropped", "avchdjobs_ac3.m2ts", "Ut Video Compressor", false, true, 2, "utvideo", "video"},
    {"UncompressedCroppedFreeLpcm", "avchdjobs_lpcm2.m2ts", "Uncompressed", true, true, 0, "rawvideo", "video,audio"},
};

INSTANTIATE_TEST_SUITE_P(Outputs, AVCAlphaOutput, testing::ValuesIn(kAlphaCases),
                         [](const testing::TestParamInfo<AlphaCase>& i) { return std::string(i.param.name); });

TEST(AVCAlphaJob, RefusalsAndFailures)
{
    const std::string dir = ScratchDir("avc_alpha_fail");
    {
        // A compressor that drops the alpha channel.
        CAVCAlphaGraph job;
        job.m_itemMask = 0x30;
        EXPECT_TRUE(FAILED(job.Build(Q(Media("avchdjobs_ac3.m2ts")), Q(dir + "/a.avi"),
                                     QStringLiteral("H.264 Compressor (x264)"), false, false, false, kAc3)));
        EXPECT_TRUE(job.GetErrorText().startsWith(
            QStringLiteral("Your selected AVI Compressor does not support the alpha channel that is necessary for "
                           "creating transparent metadata frames:\r\n\r\nName:\tH.264 Compressor (x264)")))
            << job.GetErrorText().toStdString();
        EXPECT_LE(job.GetErrorText().size(), 311);
    }
    {
        // The input as the output: refused, the clip unchanged.
        const std::string copy = dir + "/00001.MTS";
        ASSERT_TRUE(QFile::copy(Q(Media("avchdjobs_ac3.m2ts")), Q(copy)));
        const std::string before = RunCommand("md5sum < " + ShellQuoted(copy));
        CAVCAlphaGraph job;
        EXPECT_TRUE(FAILED(job.Build(Q(copy), Q(copy), QStringLiteral("Uncompressed"), true, false, false, kAc3)));
        EXPECT_EQ(RunCommand("md5sum < " + ShellQuoted(copy)), before);
    }
    {
        // A file that is no clip.
        const std::string bad = dir + "/bad.MTS";
        QFile f(Q(bad));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(0x10000, 'x'));
        f.close();
        CAVCAlphaGraph job;
        EXPECT_TRUE(FAILED(job.Build(Q(bad), Q(dir + "/b.avi"), QStringLiteral("Uncompressed"), false, false, false, kAc3)));
        EXPECT_EQ(job.GetErrorText(), QStringLiteral("Could not load AVC file (reason 3)"));
        LONGLONG v = 0;
        EXPECT_EQ(job.GetCurrentPosition(&v), E_FAIL);
    }
}
