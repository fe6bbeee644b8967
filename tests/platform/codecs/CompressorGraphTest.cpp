// Every compressor of the catalogue takes 1920x1080 RGB in a graph and gives frames that FFmpeg reads
// back as the expected codec; the DV encoder's frames decode back to the picture.
#include <gtest/gtest.h>

#include <numeric>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/codecs/CodecInterfaces.h"
#include "platform/codecs/VideoCompressorFilter.h"
#include "tests/common/TestSupport.h"
#include "tests/platform/codecs/GraphTestSupport.h"
#include "tests/platform/codecs/PatternSource.h"

using namespace vokt::test;
using namespace vokt::codecs;

namespace
{

// Runs compressors in small graphs and has FFmpeg's tools judge the result. Compress connects a
// pattern source to the compressor and the compressor to a sink that keeps the bytes, and returns
// the agreed output type with the frames and key marks; WriteAvi stores these as an AVI, and the
// tests compare what ffprobe and ffmpeg print, so both programs must be installed. DV frames are
// written raw instead, and the second-run test builds its own graph because it runs the same one
// twice. kFrames is what a source here sends in one run.
constexpr int kFrames = 5;

// Writes the compressed frames into an AVI with libavformat, for ffprobe to read.
bool WriteAvi(const std::string &path, const CMediaType &mt, const std::vector<std::vector<uint8_t>> &frames)
{
    BITMAPINFOHEADER bmi;
    if (!GetBitmapInfoHeader(mt, bmi))
        return false;
    AVFormatContext *fmt = nullptr;
    if (avformat_alloc_output_context2(&fmt, nullptr, "avi", path.c_str()) < 0)
        return false;
    AVStream *st = avformat_new_stream(fmt, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    const AVCodecTag *tags[] = {avformat_get_riff_video_tags(), nullptr};
    st->codecpar->codec_id = av_codec_get_id(tags, bmi.biCompression);
    st->codecpar->codec_tag = bmi.biCompression;
    st->codecpar->width = bmi.biWidth;
    st->codecpar->height = std::abs(bmi.biHeight);
    st->time_base = {1, 25};
    // The codec's private header follows the bitmap header in the format block.
    if (mt.cbFormat > kVideoInfoHeaderSize) {
        size_t n = mt.cbFormat - kVideoInfoHeaderSize;
        // FFmpeg wants zeroed padding behind extradata, as its readers may run past the end, and
        // frees the buffer with the stream, so it has to come from FFmpeg's own allocator.
        // extradata_size leaves the padding out.
        st->codecpar->extradata = static_cast<uint8_t *>(av_mallocz(n + AV_INPUT_BUFFER_PADDING_SIZE));
        std::copy(mt.pbFormat + kVideoInfoHeaderSize, mt.pbFormat + mt.cbFormat, st->codecpar->extradata);
        st->codecpar->extradata_size = int(n);
    }
    // A failure here or in the loop turns ok false, which skips the remaining writes but still
    // reaches the close and free below.
    bool ok = avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(fmt, nullptr) >= 0;
    for (size_t i = 0; ok && i < frames.size(); ++i) {
        AVPacket *p = av_packet_alloc();
        av_new_packet(p, int(frames[i].size()));
        std::copy(frames[i].begin(), frames[i].end(), p->data);
        p->pts = p->dts = int64_t(i);
        p->stream_index = 0;
        // Packets are all marked as key frames in the file; the compressor's own marks are checked
        // from the sink's samples instead.
        p->flags = AV_PKT_FLAG_KEY;
        ok = av_interleaved_write_frame(fmt, p) >= 0;
        av_packet_free(&p);
    }
    if (ok)
        av_write_trailer(fmt);
    avio_closep(&fmt->pb);
    avformat_free_context(fmt);
    return ok;
}

struct Encoded {
    CMediaType type;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<bool> keys;
};

// Returns an empty result when the compressor cannot be created, so callers assert the frame count
// before they index frames or keys. A dvFormat of 0 means the compressor is not set up through
// IDVEnc.
Encoded Compress(REFCLSID clsid, const GUID &inputSubtype, int w, int h, IDVEnc **dvOut = nullptr, int dvFormat = 0)
{
    Encoded out;
    TestGraph g;
    g.NoClock();
    auto source = ComPtr<CPatternSource>(new CPatternSource(inputSubtype, w, h, kFrames));
    auto comp = Create(clsid);
    if (!comp)
        return out;
    // Set before the pins are connected, so the agreement on types already sees the chosen system.
    // 720x480 is passed for PAL too, and the PAL case still expects 576 lines: the format argument
    // decides.
    if (dvFormat) {
        auto dv = comp.As<IDVEnc>();
        EXPECT_TRUE(dv);
        EXPECT_EQ(
            dv->put_IFormatResolution(dvFormat, DVENCODERFORMAT_DVSD, DVENCODERRESOLUTION_720x480, FALSE, nullptr),
            S_OK);
    }
    (void)dvOut;
    // The sink keeps the bytes of the frames whose indices it is given; 64 is well above kFrames,
    // so none is left out.
    std::vector<size_t> all;
    for (size_t i = 0; i < 64; ++i)
        all.push_back(i);
    auto sink = ComPtr<CFrameKeeperSink>(new CFrameKeeperSink(all));
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(comp.Get(), "Compressor");
    g.graph->AddFilter(sink.Get(), "Sink");
    EXPECT_EQ(g.Direct(source.Get(), comp.Get()), S_OK);
    EXPECT_EQ(g.Direct(comp.Get(), sink.Get()), S_OK);
    // This type can carry the compressor's private header behind the bitmap header, which WriteAvi
    // passes on as extradata.
    g.Pin(comp.Get(), PINDIR_OUTPUT)->ConnectionMediaType(&out.type);
    auto codes = g.RunToCompletion();
    EXPECT_FALSE(codes.empty());
    if (!codes.empty()) {
        EXPECT_EQ(codes.back(), EC_COMPLETE);
    }
    auto samples = sink->Samples();
    for (size_t i = 0; i < samples.size(); ++i) {
        out.frames.push_back(sink->Kept(i));
        out.keys.push_back(samples[i].syncPoint);
    }
    return out;
}

} // namespace

TEST(codecsCompressorGraph, EveryCompressorEncodes1080pRgbThatFfprobeReads)
{
    struct Expect {
        CLSID clsid;
        // The name ffprobe prints, while tag is the FourCC in the output type; the two can differ,
        // as mpeg4 and FMP4 do.
        const char *codec;
        const char *tag;
    } expects[] = {
        {CLSID_MjpegCompressor, "mjpeg", "MJPG"}, {CLSID_Mpeg4Compressor, "mpeg4", "FMP4"},
        {CLSID_X264Compressor, "h264", "H264"},   {CLSID_HuffyuvCompressor, "huffyuv", "HFYU"},
        {CLSID_Ffv1Compressor, "ffv1", "FFV1"},   {CLSID_UtVideoCompressor, "utvideo", "ULRG"},
    };
    // The catalogue lists each as a video compressor by its friendly name.
    auto listed = CFilterCatalogue::Instance().Enumerate(FilterCategory::VideoCompressor);
    const std::string dir = ScratchDir("compressors");
    for (const auto &e : expects) {
        auto entry = CFilterCatalogue::Instance().Find(e.clsid);
        ASSERT_TRUE(entry) << e.codec;
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto &x) { return x.clsid == e.clsid; }));
        SCOPED_TRACE(entry->friendlyName.toStdString());
        Encoded enc = Compress(e.clsid, MEDIASUBTYPE_RGB24, 1920, 1080);
        // As many frames out as went in, so an encoder that holds frames back has to give them up
        // at the end of the stream. The index into keys below also relies on this.
        ASSERT_EQ(enc.frames.size(), size_t(kFrames));
        EXPECT_TRUE(enc.keys[0]);
        EXPECT_EQ(enc.type.subtype, FourCCGuid(MakeFourCC(e.tag[0], e.tag[1], e.tag[2], e.tag[3])));
        BITMAPINFOHEADER bmi;
        ASSERT_TRUE(GetBitmapInfoHeader(enc.type, bmi));
        EXPECT_EQ(enc.type.formattype, FORMAT_VideoInfo);
        EXPECT_EQ(bmi.biHeight, 1080);
        const std::string path = dir + "/" + e.codec + ".avi";
        ASSERT_TRUE(WriteAvi(path, enc.type, enc.frames));
        std::string probe = RunCommand("ffprobe -v error -count_frames -show_entries "
                                       "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                                       path + "'");
        // With -count_frames ffprobe decodes the stream, so the last number is of frames actually
        // read: for x264 the line is h264,1920,1080,5.
        EXPECT_EQ(probe, std::string(e.codec) + ",1920,1080," + std::to_string(kFrames) + "\n");
    }
}

// With ARGB input the Ut Video compressor keeps the alpha channel (the transparent-overlay outputs).
TEST(codecsCompressorGraph, UtVideoKeepsAlpha)
{
    Encoded enc = Compress(CLSID_UtVideoCompressor, MEDIASUBTYPE_ARGB32, 640, 360);
    ASSERT_EQ(enc.frames.size(), size_t(kFrames));
    EXPECT_EQ(enc.type.subtype, FourCCGuid(MakeFourCC('U', 'L', 'R', 'A')));
    const std::string path = ScratchDir("utalpha") + "/alpha.avi";
    ASSERT_TRUE(WriteAvi(path, enc.type, enc.frames));
    EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_name,pix_fmt -of csv=p=0 '" + path + "'"),
              "utvideo,gbrap\n");
    // The alpha ramp survives exactly (the codec is lossless).
    std::string a =
        RunCommand("ffmpeg -nostdin -v error -i '" + path +
                   "' -frames:v 1 -vf alphaextract,crop=1:1:320:0 -f rawvideo -pix_fmt gray - | od -An -tu1");
    // The command prints the one pixel at x = 320 of the top row, where the ramp is 320 * 255 /
    // 640 = 127 in integer arithmetic.
    EXPECT_EQ(std::atoi(a.c_str()), 320 * 255 / 640);
}

// The DV encoder makes full DV frames of the format set through its control (NTSC or PAL) that decode
// back to the picture.
TEST(codecsCompressorGraph, DvEncoderFramesDecodeBack)
{
    struct Case {
        int format;
        int height;
        size_t frameBytes;
    } cases[] = {{DVENCODERVIDEOFORMAT_PAL, 576, 144000}, {DVENCODERVIDEOFORMAT_NTSC, 480, 120000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.height);
        Encoded enc = Compress(CLSID_DVVideoEnc, MEDIASUBTYPE_RGB24, 720, c.height, nullptr, c.format);
        ASSERT_EQ(enc.frames.size(), size_t(kFrames));
        EXPECT_EQ(enc.type.subtype, MEDIASUBTYPE_dvsd);
        // DV frames have a fixed size, so one of another length would shift those after it in the
        // raw file.
        for (const auto &f : enc.frames)
            EXPECT_EQ(f.size(), c.frameBytes);
        const std::string path = ScratchDir("dvenc") + "/out" + std::to_string(c.height) + ".dv";
        {
            // Raw DV needs no container: the frames simply follow one another. The file is closed
            // before ffprobe opens it, since fclose writes out what is still buffered.
            FILE *f = fopen(path.c_str(), "wb");
            ASSERT_TRUE(f);
            for (const auto &fr : enc.frames)
                fwrite(fr.data(), 1, fr.size(), f);
            fclose(f);
        }
        EXPECT_EQ(
            RunCommand("ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,nb_read_frames "
                       "-of csv=p=0 '" +
                       path + "'"),
            "dvvideo,720," + std::to_string(c.height) + "," + std::to_string(kFrames) + "\n");
        // Frame 2 decoded by FFmpeg looks like the source picture.
        CPatternSource src(MEDIASUBTYPE_RGB24, 720, c.height, kFrames);
        auto pic = src.Frame(2);
        std::vector<uint8_t> topDown;
        // The pattern is stored bottom row first and FFmpeg gives the top row first, so the rows
        // are copied in reverse; 2160 is 720 pixels of 3 bytes.
        for (int y = c.height - 1; y >= 0; --y)
            topDown.insert(topDown.end(), pic.begin() + y * 2160, pic.begin() + y * 2160 + 2160);
        auto back = FfmpegFrame(path, 2, "bgr24", 720, c.height);
        EXPECT_GE(Psnr(back, topDown), 28.0);
    }
    // Only NTSC and PAL dvsd.
    auto enc = Create(CLSID_DVVideoEnc);
    auto dv = enc.As<IDVEnc>();
    // 1999 is neither of the two format values; the next call has a good format with a refused
    // DVHD, so each argument is checked on its own.
    EXPECT_EQ(dv->put_IFormatResolution(1999, DVENCODERFORMAT_DVSD, DVENCODERRESOLUTION_720x480, FALSE, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(dv->put_IFormatResolution(DVENCODERVIDEOFORMAT_PAL, DVENCODERFORMAT_DVHD, DVENCODERRESOLUTION_720x480,
                                        FALSE, nullptr),
              E_INVALIDARG);
}

// A compressor's graph run a second time (a job run again, a preview restarted) after its encoder was
// drained at the end of the first: the encoder starts again, and the second run's frames are as whole as
// the first's, a key frame first.
TEST(codecsCompressorGraph, SecondRunAfterTheEndEncodesAgain)
{
    for (const CLSID &clsid : {CLSID_X264Compressor, CLSID_Mpeg4Compressor}) {
        TestGraph g;
        g.NoClock();
        auto source = ComPtr<CPatternSource>(new CPatternSource(MEDIASUBTYPE_RGB24, 320, 240, kFrames));
        auto comp = Create(clsid);
        ASSERT_TRUE(comp);
        // Indices 0 to 9, because the sink goes on counting across runs: the second run's frames
        // are 5 to 9.
        std::vector<size_t> all(2 * kFrames);
        std::iota(all.begin(), all.end(), size_t(0));
        auto sink = ComPtr<CFrameKeeperSink>(new CFrameKeeperSink(all));
        g.graph->AddFilter(source.Get(), "Source");
        g.graph->AddFilter(comp.Get(), "Compressor");
        g.graph->AddFilter(sink.Get(), "Sink");
        ASSERT_EQ(g.Direct(source.Get(), comp.Get()), S_OK);
        ASSERT_EQ(g.Direct(comp.Get(), sink.Get()), S_OK);
        CMediaType type;
        g.Pin(comp.Get(), PINDIR_OUTPUT)->ConnectionMediaType(&type);
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            const auto codes = g.RunToCompletion();
            ASSERT_FALSE(codes.empty());
            EXPECT_EQ(codes.back(), EC_COMPLETE);
            ASSERT_EQ(g.control->Stop(), S_OK);
        }
        const auto samples = sink->Samples();
        ASSERT_EQ(samples.size(), size_t(2 * kFrames));
        // Each run's frames on their own make a stream FFmpeg decodes whole.
        const std::string dir = ScratchDir("second-run");
        for (int run = 0; run < 2; ++run) {
            std::vector<std::vector<uint8_t>> frames;
            for (size_t i = 0; i < size_t(kFrames); ++i)
                frames.push_back(sink->Kept(size_t(run) * kFrames + i));
            // For run 1 this is sample 5; it has to be a key frame, or the second file could not
            // be decoded on its own.
            EXPECT_TRUE(samples[size_t(run) * kFrames].syncPoint);
            const std::string path = dir + "/run" + std::to_string(run) + ".avi";
            ASSERT_TRUE(WriteAvi(path, type, frames));
            // With -v error ffmpeg prints errors only, and 2>&1 brings them into the captured
            // text, so an empty string means the decode reported none.
            EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1"), "");
            EXPECT_EQ(RunCommand("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
                                 path + "'"),
                      std::to_string(kFrames) + "\n");
        }
    }
}
