// The YUY2/NV12-to-RGB converter: the loops' arithmetic on the pixels worked out by hand, the vector
// loops against the scalar ones, whole ffmpeg pictures through the filter against swscale doing the
// same arithmetic, NV12 chroma placement (interlaced fields, 1088-line pictures, a larger reconnection),
// short samples, and the filter's connection answers.
#include <cmath>
#include <gtest/gtest.h>
#include <random>

#include "foundation/ErrorTexts.h"
#include "foundation/YUY2toRGB.h"
#include "foundation/YuvToRgbLoops.h"
#include "platform/codecs/CodecIds.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/filters/FilterTestSupport.h"

using namespace filtertest;
using namespace vokt::csc;

namespace {

std::vector<uint8_t> MediaBytes(const std::string& name)
{
    auto bytes = ReadAll(vokt::test::Media(name));
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

CMediaType YuvType(const GUID& subtype, LONG width, LONG height, bool interlaced = false)
{
    const WORD bits = subtype == MEDIASUBTYPE_YUY2 ? 16 : 12;
    CMediaType mt(MEDIATYPE_Video);
    mt.subtype = subtype;
    VIDEOINFOHEADER2 v;
    v.rcSource = v.rcTarget = RECT{0, 0, width, height};
    v.AvgTimePerFrame = 400000;
    v.dwInterlaceFlags = interlaced ? AMINTERLACE_IsInterlaced : 0;
    v.bmiHeader.biWidth = width;
    v.bmiHeader.biHeight = height;
    v.bmiHeader.biBitCount = bits;
    v.bmiHeader.biCompression = subtype.Data1;
    v.bmiHeader.biSizeImage = DWORD(size_t(width) * size_t(height) * bits / 8);
    SetVideoInfo2Format(mt, v);
    mt.SetSampleSize(v.bmiHeader.biSizeImage);
    return mt;
}

struct Difference {
    int maxDiff = 0;
    double psnr = 0;
    size_t badAlpha = 0;
};

// Our bottom-up picture against a top-down BGR24 picture.
Difference Compare(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& oracle, int width, int height,
                   int bpp)
{
    Difference d;
    const size_t stride = RgbStride(width, bpp);
    EXPECT_GE(ours.size(), stride * size_t(height));
    EXPECT_EQ(oracle.size(), size_t(width) * size_t(height) * 3);
    if (ours.size() < stride * size_t(height) || oracle.size() < size_t(width) * size_t(height) * 3) return d;
    double sum = 0;
    for (int y = 0; y < height; ++y) {
        const uint8_t* a = ours.data() + stride * size_t(height - 1 - y);
        const uint8_t* b = oracle.data() + size_t(width) * 3 * size_t(y);
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int e = std::abs(int(a[x * bpp + c]) - int(b[x * 3 + c]));
                d.maxDiff = std::max(d.maxDiff, e);
                sum += double(e) * e;
            }
            if (bpp == 4 && a[x * 4 + 3] != 255) ++d.badAlpha;
        }
    }
    const double mse = sum / (double(width) * height * 3);
    d.psnr = mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    return d;
}

// One picture through source -> CSC -> sink, the sink taking RGB24 or RGB32; the output samples.
struct CscRun {
    std::vector<CRecordingSink::Sample> out;
    std::vector<std::pair<long, LONG_PTR>> events;
};

CscRun Convert(ComPtr<CYUY2toRGB> csc, const CMediaType& in, std::vector<std::vector<uint8_t>> frames, bool rgb32)
{
    CscRun r;
    Graph g;
    std::vector<TestSample> samples;
    for (size_t i = 0; i < frames.size(); ++i)
        samples.push_back(Timed(std::move(frames[i]), REFERENCE_TIME(i) * 400000, REFERENCE_TIME(i + 1) * 400000));
    auto src = ComPtr<CSampleListSource>(new CSampleListSource(in, std::move(samples), 2));
    auto sink = WholeSampleSink();
    CMediaType accept(MEDIATYPE_Video);
    accept.subtype = rgb32 ? MEDIASUBTYPE_RGB32 : MEDIASUBTYPE_RGB24;
    sink->SetAcceptedType(accept);
    EXPECT_EQ(g.Add(src.Get(), "Source"), S_OK);
    EXPECT_EQ(g.Add(csc.Get(), "CSC"), S_OK);
    EXPECT_EQ(g.Add(sink.Get(), "Sink"), S_OK);
    EXPECT_EQ(g.Connect(src.Get(), csc.Get()), S_OK);
    EXPECT_EQ(g.Connect(csc.Get(), sink.Get()), S_OK);
    r.events = g.RunToEnd();
    EXPECT_TRUE(Saw(r.events, EC_COMPLETE));
    r.out = sink->Samples();
    // Leave the filter free for another graph.
    g.graph->RemoveFilter(csc.Get());
    return r;
}

ComPtr<CYUY2toRGB> MakeCsc(bool nv12, const CLSID& decoder = GUID_NULL)
{
    auto csc = ComPtr<CYUY2toRGB>(new CYUY2toRGB());
    csc->m_bNV12Input = nv12;
    csc->SetUpstreamDecoder(decoder);
    return csc;
}

} // namespace

// The pixels worked out from the coefficient table, at an even and an odd place of a row long enough for
// the vector loop, in both output layouts.
TEST(YuvToRgbLoops, PixelsOfTheBt709LimitedMatrix)
{
    const Coefficients c = CoefficientsFor(kMatrixBt709);
    const struct {
        const char* name;
        uint8_t y0, y1, u, v;
        uint8_t even[3], odd[3]; // B G R
    } cases[] = {
        {"black and white", 16, 235, 128, 128, {0, 0, 0}, {255, 255, 255}},
        {"saturated red", 81, 81, 90, 240, {0, 24, 255}, {0, 24, 255}},
    };
    for (const auto& k : cases) {
        for (int bpp : {3, 4}) {
            SCOPED_TRACE(std::string(k.name) + (bpp == 3 ? " RGB24" : " RGB32"));
            std::vector<uint8_t> row(64 * 2);
            for (size_t p = 0; p < 32; ++p) {
                row[4 * p] = k.y0;
                row[4 * p + 1] = k.u;
                row[4 * p + 2] = k.y1;
                row[4 * p + 3] = k.v;
            }
            std::vector<uint8_t> out(64 * size_t(bpp));
            Yuy2RowToRgb(row.data(), 64, out.data(), bpp, c);
            for (int x : {0, 1, 20, 21, 62, 63}) {
                const uint8_t* want = x % 2 ? k.odd : k.even;
                for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(out[size_t(x * bpp + ch)], want[ch]) << x << " " << ch;
                if (bpp == 4) {
                    EXPECT_EQ(out[size_t(x * 4 + 3)], 255);
                }
            }
        }
    }
    // The flags choose the matrix rows.
    EXPECT_EQ(CoefficientsFor(0).crr, 13075);
    EXPECT_EQ(CoefficientsFor(kMatrixBt709).cbb, 17305);
    EXPECT_EQ(CoefficientsFor(kMatrixBt709 | kMatrixFullRange).crg, -5873);
    EXPECT_EQ(CoefficientsFor(kMatrixBt709 | kMatrixFullRange | kMatrixFullBt709).yg, 16384);
}

// The vector loops give the scalar loops' bytes for any width (odd widths included) and write nothing
// past the row.
TEST(YuvToRgbLoops, VectorLoopsMatchScalarLoops)
{
    if (!HasVectorLoops()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(15);
    for (unsigned flags : {0u, kMatrixBt709, kMatrixBt709 | kMatrixFullRange, 7u}) {
        const Coefficients c = CoefficientsFor(flags);
        for (int width : {1, 2, 3, 16, 17, 18, 19, 33, 34, 35, 36, 50, 64, 1919, 1920}) {
            for (int bpp : {3, 4}) {
                SCOPED_TRACE(testing::Message() << "flags " << flags << " width " << width << " bpp " << bpp);
                std::vector<uint8_t> yuy2(size_t(width) * 2), luma(static_cast<size_t>(width)),
                    chroma(size_t(width) + 1);
                for (std::vector<uint8_t>* v : {&yuy2, &luma, &chroma})
                    for (auto& byte : *v) byte = uint8_t(rng());
                const size_t n = size_t(width) * size_t(bpp);
                std::vector<uint8_t> a(n + 8, 0xA5), b(n + 8, 0xA5);
                Yuy2RowToRgb(yuy2.data(), width, a.data(), bpp, c);
                Yuy2RowToRgbScalar(yuy2.data(), width, b.data(), bpp, c);
                EXPECT_EQ(a, b);
                std::fill(a.begin(), a.end(), 0xA5);
                std::fill(b.begin(), b.end(), 0xA5);
                Nv12RowToRgb(luma.data(), chroma.data(), width, a.data(), bpp, c);
                Nv12RowToRgbScalar(luma.data(), chroma.data(), width, b.data(), bpp, c);
                EXPECT_EQ(a, b);
                for (size_t i = n; i < n + 8; ++i) EXPECT_EQ(a[i], 0xA5);
            }
        }
    }
}

// Whole 1920x1080 pictures made by ffmpeg leave as bottom-up RGB24 and RGB32 within one level of swscale.
TEST(YUY2toRGB, WholePicturesMatchSwscale)
{
    const struct {
        const char* file;
        GUID subtype;
        bool rgb32;
    } cases[] = {
        {"csc_1080.yuyv422", MEDIASUBTYPE_YUY2, false},
        {"csc_1080.yuyv422", MEDIASUBTYPE_YUY2, true},
        {"csc_1080.nv12", MEDIASUBTYPE_NV12, false},
        {"csc_1080.nv12", MEDIASUBTYPE_NV12, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.rgb32 ? " to RGB32" : " to RGB24"));
        const bool nv12 = c.subtype == MEDIASUBTYPE_NV12;
        CscRun r = Convert(MakeCsc(nv12), YuvType(c.subtype, 1920, 1080), {MediaBytes(c.file)}, c.rgb32);
        ASSERT_EQ(r.out.size(), 1u);
        const int bpp = c.rgb32 ? 4 : 3;
        EXPECT_EQ(size_t(r.out[0].length), size_t(1920) * 1080 * size_t(bpp));
        const Difference d = Compare(r.out[0].data, MediaBytes(std::string(c.file) + ".bgr24"), 1920, 1080, bpp);
        EXPECT_LE(d.maxDiff, 1);
        EXPECT_GE(d.psnr, 60.0);
        EXPECT_EQ(d.badAlpha, 0u);
    }
}

// An interlaced NV12 picture whose two fields carry their own chroma rows converts each field with its
// own chroma: both halves match swscale on the field pictures.
TEST(YUY2toRGB, InterlacedNv12UsesEachFieldsChroma)
{
    const auto f0 = MediaBytes("csc_field0.nv12"), f1 = MediaBytes("csc_field1.nv12");
    ASSERT_EQ(f0.size(), size_t(1920) * 540 * 3 / 2);
    std::vector<uint8_t> frame(size_t(1920) * 1080 * 3 / 2);
    const size_t w = 1920;
    for (size_t j = 0; j < 540; ++j) {
        std::copy_n(f0.begin() + ptrdiff_t(w * j), w, frame.begin() + ptrdiff_t(w * (2 * j)));
        std::copy_n(f1.begin() + ptrdiff_t(w * j), w, frame.begin() + ptrdiff_t(w * (2 * j + 1)));
    }
    for (size_t m = 0; m < 270; ++m) {
        std::copy_n(f0.begin() + ptrdiff_t(w * (540 + m)), w, frame.begin() + ptrdiff_t(w * (1080 + 2 * m)));
        std::copy_n(f1.begin() + ptrdiff_t(w * (540 + m)), w, frame.begin() + ptrdiff_t(w * (1080 + 2 * m + 1)));
    }
    CscRun r = Convert(MakeCsc(true), YuvType(MEDIASUBTYPE_NV12, 1920, 1080, true), {frame}, false);
    ASSERT_EQ(r.out.size(), 1u);
    // Split our bottom-up picture into its two fields, each bottom-up.
    const size_t stride = RgbStride(1920, 3);
    std::vector<uint8_t> ours[2];
    for (int f = 0; f < 2; ++f) {
        ours[f].resize(stride * 540);
        for (size_t j = 0; j < 540; ++j) {
            const size_t frameRow = 2 * j + size_t(f);                    // top-down row in the frame
            const uint8_t* src = r.out[0].data.data() + stride * (1079 - frameRow);
            std::copy_n(src, stride, ours[f].begin() + ptrdiff_t(stride * (539 - j)));
        }
    }
    for (int f = 0; f < 2; ++f) {
        SCOPED_TRACE(f);
        const Difference d = Compare(ours[f], MediaBytes(f ? "csc_field1.nv12.bgr24" : "csc_field0.nv12.bgr24"), 1920, 540, 3);
        EXPECT_LE(d.maxDiff, 1);
        EXPECT_GE(d.psnr, 60.0);
    }
}

// Our own decoders deliver 1088 coded lines: 1080 leave, with the chroma taken from the plane that starts
// at row 1088 (the 8 rows after the picture are padding, and so are the 4 chroma rows after its chroma).
TEST(YUY2toRGB, CodedHeightFromOwnDecoder)
{
    const auto p = MediaBytes("csc_1080.nv12");
    const size_t w = 1920;
    std::vector<uint8_t> coded(w * 1088 * 3 / 2, 0);
    std::copy_n(p.begin(), w * 1080, coded.begin());
    for (size_t i = w * 1080; i < w * 1088; ++i) coded[i] = uint8_t(i * 37); // padding rows
    std::copy_n(p.begin() + ptrdiff_t(w * 1080), w * 540, coded.begin() + ptrdiff_t(w * 1088));
    for (size_t i = w * (1088 + 540); i < coded.size(); ++i) coded[i] = uint8_t(i * 11);
    for (const CLSID& decoder : {CLSID_OwnAvcDecoder, CLSID_OwnMpeg2Decoder, CLSID_CMPEG2VidDecoderDS}) {
        SCOPED_TRACE(decoder.ToStdString());
        CscRun r = Convert(MakeCsc(true, decoder), YuvType(MEDIASUBTYPE_NV12, 1920, 1088), {coded}, false);
        ASSERT_EQ(r.out.size(), 1u);
        EXPECT_EQ(size_t(r.out[0].length), RgbStride(1920, 3) * 1080);
        const Difference d = Compare(r.out[0].data, MediaBytes("csc_1080.nv12.bgr24"), 1920, 1080, 3);
        EXPECT_LE(d.maxDiff, 1);
    }
}

// The same filter, connected again at a larger size, converts the larger pictures whole; a picture
// shorter than its type says is dropped, never read past.
TEST(YUY2toRGB, ReconnectionAtLargerSizeAndShortSamples)
{
    auto csc = MakeCsc(true);
    CscRun small = Convert(csc, YuvType(MEDIASUBTYPE_NV12, 1280, 720), {MediaBytes("csc_720.nv12")}, false);
    ASSERT_EQ(small.out.size(), 1u);
    EXPECT_LE(Compare(small.out[0].data, MediaBytes("csc_720.nv12.bgr24"), 1280, 720, 3).maxDiff, 1);

    auto full = MediaBytes("csc_1080.nv12");
    auto cut = full;
    cut.resize(cut.size() - 1920); // one chroma row short
    CscRun large = Convert(csc, YuvType(MEDIASUBTYPE_NV12, 1920, 1080), {cut, full, std::vector<uint8_t>(100, 16)}, true);
    ASSERT_EQ(large.out.size(), 1u);
    EXPECT_EQ(large.out[0].start, 400000); // the whole picture, the second one
    EXPECT_LE(Compare(large.out[0].data, MediaBytes("csc_1080.nv12.bgr24"), 1920, 1080, 4).maxDiff, 1);
    EXPECT_TRUE(Saw(large.events, EC_QUALITY_CHANGE)); // dropped pictures are reported as the framework does
}

namespace {
// An allocator that never grants more than 8 buffers.
class CEightBufferAllocator : public CMemAllocator {
public:
    HRESULT SetProperties(ALLOCATOR_PROPERTIES* req, ALLOCATOR_PROPERTIES* actual) override
    {
        ALLOCATOR_PROPERTIES r = *req;
        r.cBuffers = std::min(r.cBuffers, 8L);
        return CMemAllocator::SetProperties(&r, actual);
    }
};
} // namespace

TEST(YUY2toRGB, TypesHeightsAndBuffers)
{
    auto csc = MakeCsc(false, CLSID_OwnAvcDecoder);
    CMediaType mt;
    EXPECT_EQ(csc->GetMediaType(0, &mt), E_UNEXPECTED);
    const CMediaType yuy2 = YuvType(MEDIASUBTYPE_YUY2, 1440, 1088);
    const CMediaType nv12 = YuvType(MEDIASUBTYPE_NV12, 1440, 1088);
    EXPECT_EQ(csc->CheckInputType(&yuy2), S_OK);
    EXPECT_EQ(csc->CheckInputType(&nv12), E_FAIL);
    csc->m_bNV12Input = true;
    EXPECT_EQ(csc->CheckInputType(&nv12), S_OK);
    EXPECT_EQ(csc->CheckInputType(&yuy2), E_FAIL);
    CMediaType audio(MEDIATYPE_Audio);
    EXPECT_EQ(csc->CheckInputType(&audio), E_FAIL);
    csc->m_bNV12Input = false;

    Graph g;
    auto src = ComPtr<CSampleListSource>(new CSampleListSource(yuy2, {}));
    ASSERT_EQ(g.Add(src.Get(), "Source"), S_OK);
    ASSERT_EQ(g.Add(csc.Get(), "CSC"), S_OK);
    ASSERT_EQ(g.Connect(src.Get(), csc.Get()), S_OK);
    for (int pos : {0, 1}) {
        SCOPED_TRACE(pos);
        ASSERT_EQ(csc->GetMediaType(pos, &mt), S_OK);
        EXPECT_EQ(mt.subtype, pos ? MEDIASUBTYPE_RGB32 : MEDIASUBTYPE_RGB24);
        EXPECT_EQ(mt.formattype, FORMAT_VideoInfo);
        VIDEOINFOHEADER v;
        ASSERT_TRUE(ReadVideoInfoHeader({mt.pbFormat, mt.cbFormat}, v));
        EXPECT_EQ(v.bmiHeader.biWidth, 1440);
        EXPECT_EQ(v.bmiHeader.biHeight, 1080); // bottom-up, the coded height cut
        EXPECT_EQ(v.bmiHeader.biBitCount, pos ? 32 : 24);
        EXPECT_EQ(v.bmiHeader.biSizeImage, 1440u * 1080 * (pos ? 4 : 3));
        EXPECT_EQ(v.rcTarget, (RECT{0, 0, 1440, 1080}));
        EXPECT_EQ(v.rcSource, RECT{});
        EXPECT_EQ(v.AvgTimePerFrame, 400000);
        EXPECT_EQ(mt.GetSampleSize(), v.bmiHeader.biSizeImage);
        EXPECT_FALSE(mt.IsTemporalCompressed());
        EXPECT_EQ(csc->CheckTransform(&yuy2, &mt), S_OK);
    }
    EXPECT_EQ(csc->GetMediaType(2, &mt), VFW_S_NO_MORE_ITEMS);
    EXPECT_EQ(csc->GetMediaType(-1, &mt), E_INVALIDARG);
    EXPECT_EQ(csc->CheckTransform(&yuy2, &yuy2), VFW_E_TYPE_NOT_ACCEPTED);

    ALLOCATOR_PROPERTIES props;
    auto eight = ComPtr<IMemAllocator>(new CEightBufferAllocator());
    EXPECT_EQ(csc->DecideBufferSize(eight.Get(), &props), E_FAIL);
    auto plain = ComPtr<IMemAllocator>(new CMemAllocator());
    EXPECT_EQ(csc->DecideBufferSize(plain.Get(), &props), S_OK);
    EXPECT_EQ(props.cBuffers, 10);

    const struct {
        int in;
        bool decoder;
        int out;
    } heights[] = {{1088, true, 1080}, {1081, true, 1080}, {1084, true, 1080}, {1089, true, 1089}, {736, true, 720},
                   {2176, true, 2160}, {1088, false, 1088}, {736, false, 736}, {576, true, 576}};
    for (const auto& h : heights) EXPECT_EQ(CYUY2toRGB::OutputHeight(h.in, h.decoder), h.out) << h.in;
}

// While streaming, the DTV decoder switching between 1088 and 1080 lines is accepted without a
// reconnection; asking for 2160 lines raises EC_BAD_RESOLUTION with the new size and is refused.
TEST(YUY2toRGB, DecoderSizeAnnouncements)
{
    const CMediaType at1088 = YuvType(MEDIASUBTYPE_YUY2, 1920, 1088);
    auto connect = [&](const CLSID& decoder, Graph& g, ComPtr<CSampleListSource>& src) {
        auto csc = MakeCsc(false, decoder);
        src = ComPtr<CSampleListSource>(new CSampleListSource(at1088, {}));
        auto sink = WholeSampleSink();
        EXPECT_EQ(g.Add(src.Get(), "Source"), S_OK);
        EXPECT_EQ(g.Add(csc.Get(), "CSC"), S_OK);
        EXPECT_EQ(g.Add(sink.Get(), "Sink"), S_OK);
        EXPECT_EQ(g.Connect(src.Get(), csc.Get()), S_OK);
        EXPECT_EQ(g.Connect(csc.Get(), sink.Get()), S_OK);
        return Graph::Pin(csc.Get(), PINDIR_INPUT);
    };
    {
        Graph g;
        ComPtr<CSampleListSource> src;
        auto input = connect(CLSID_CMPEG2VidDecoderDS, g, src);
        const CMediaType at1080 = YuvType(MEDIASUBTYPE_YUY2, 1920, 1080);
        EXPECT_EQ(input->ReceiveConnection(src->Out(), &at1080), S_OK);
        CMediaType now;
        input->ConnectionMediaType(&now);
        EXPECT_EQ(now, at1088);
        g.Drain();
        const CMediaType uhd = YuvType(MEDIASUBTYPE_YUY2, 3840, 2160);
        EXPECT_EQ(input->ReceiveConnection(src->Out(), &uhd), S_FALSE);
        const auto events = g.Drain();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, EC_BAD_RESOLUTION);
        EXPECT_EQ(events[0].second, LONG_PTR((3840 << 16) | 2160));
    }
    {
        // Our own decoders get the same leniency but never the event; another decoder gets neither.
        Graph g;
        ComPtr<CSampleListSource> src;
        auto input = connect(CLSID_OwnAvcDecoder, g, src);
        const CMediaType at1084 = YuvType(MEDIASUBTYPE_YUY2, 1920, 1084);
        EXPECT_EQ(input->ReceiveConnection(src->Out(), &at1084), S_OK);
        const CMediaType uhd = YuvType(MEDIASUBTYPE_YUY2, 3840, 2160);
        EXPECT_EQ(input->ReceiveConnection(src->Out(), &uhd), VFW_E_ALREADY_CONNECTED);
        EXPECT_TRUE(g.Drain().empty());
    }
    {
        Graph g;
        ComPtr<CSampleListSource> src;
        auto input = connect(GUID_NULL, g, src);
        const CMediaType at1080 = YuvType(MEDIASUBTYPE_YUY2, 1920, 1080);
        EXPECT_EQ(input->ReceiveConnection(src->Out(), &at1080), VFW_E_ALREADY_CONNECTED);
    }
}
