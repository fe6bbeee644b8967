// A burn-in chain in small: our decoder gives RGB24, a filter paints a band of rows, an encoder takes the
// pictures back. Where the encoder wants the decoded picture's own format and size, the rows outside the
// band come straight from the decoded picture: ffmpeg's decoding of our output equals ffmpeg's decoding of
// the source there, bit for bit (a lossless encoder shows it). The band is still drawn, and chains where the
// source cannot be used (a picture the resizer made) still encode the whole picture. An encoder wanting
// another YUV format gets the undrawn rows converted from the decoded picture. Where every filter behind the
// decoder asks for the rows it reads, the decoder converts none and the rows asked for are made on demand:
// what leaves the chain is the same, bit for bit. The resizer scales the decoded picture itself, and the
// scaled picture goes on as the decoded one does.
#include <QFile>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "platform/avi/AviMuxFilter.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/CodecInterfaces.h"
#include "platform/codecs/CodecMediaTypes.h"
#include "platform/codecs/DmoInterfaces.h"
#include "platform/codecs/Mpeg2PsEncoder.h"
#include "platform/codecs/SourcePicture.h"
#include "platform/graph/TransInPlaceFilter.h"
#include "tests/common/TestSupport.h"
#include "tests/platform/codecs/GraphTestSupport.h"
#include "tests/platform/codecs/MediaReader.h"

using namespace vokt::test;
using namespace vokt::codecs;

namespace
{

constexpr CLSID CLSID_TestBandPainter = MakeGuid(0x3B1F0C52, 0x7A40, 0x4C1E, 0x9D, 0x21, 0x5E, 0x61, 0x0A, 0x93, 0x44, 0x17);

// Paints picture rows [top, bottom) of RGB24 pictures white, as a drawing filter draws its band; with
// dropSource it also takes the decoded picture off the sample, as the resizing stage does. An asking
// painter has the band's rows made first, as the layers do (all rows when it keeps the pictures, as a
// filter reading whole pictures does); a keeping one keeps a copy of each picture as it leaves.
class CBandPainter : public CTransInPlaceFilter, public IPendingRowsInput
{
public:
    CBandPainter(int top, int bottom, bool dropSource, bool ask = false, bool keep = false)
        : CTransInPlaceFilter("Band painter", nullptr, CLSID_TestBandPainter, nullptr, true), m_top(top),
          m_bottom(bottom), m_drop(dropSource), m_ask(ask), m_keep(keep)
    {
    }
    bool TakesPendingRows() override { return m_ask && (m_keep || DownstreamTakesPendingRows(m_pOutput)); }
    // Pictures that came with rows still to make.
    int PendingSeen() const { return m_pendingSeen; }
    const std::vector<std::vector<uint8_t>> &Kept() const { return m_kept; }
    HRESULT CheckInputType(const CMediaType *mt) override
    {
        return mt->majortype == MEDIATYPE_Video && mt->subtype == MEDIASUBTYPE_RGB24 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT Transform(IMediaSample *s) override
    {
        PictureLayout l;
        if (!PictureLayoutFromMediaType(m_pInput->CurrentMediaType(), &l))
            return E_UNEXPECTED;
        BYTE *p = nullptr;
        s->GetPointer(&p);
        uint8_t *data[4];
        int lines[4];
        if (!MapPicture(p, l, data, lines))
            return E_UNEXPECTED;
        if (auto src = std::dynamic_pointer_cast<const CSourcePicture>(GetSampleAttachment(s)); src && src->Pending())
            ++m_pendingSeen;
        if (m_ask && FAILED(m_keep ? MakeAllSampleRows(s) : MakeSampleRows(s, m_top, m_bottom)))
            return E_FAIL;
        for (int y = m_top; y < m_bottom; ++y)
            std::memset(data[0] + ptrdiff_t(y) * lines[0], 0xFF, size_t(l.width) * 3);
        if (m_drop)
            SetSampleAttachment(s, nullptr);
        if (m_keep)
            m_kept.emplace_back(p, p + PictureSize(l));
        return S_OK;
    }

private:
    int m_top, m_bottom;
    bool m_drop, m_ask, m_keep;
    int m_pendingSeen = 0;
    std::vector<std::vector<uint8_t>> m_kept;
};

// The undrawn rows: the source's decoding bit for bit; the source's decoding converted into the encoder's
// format; converted to RGB and back.
enum { kExact, kConverted, kRoundTrip };

struct Case {
    const char *name;
    const char *make;   // ffmpeg arguments after the input that make the source
    const char *file;   // its name
    CLSID decoder;
    CLSID encoder;
    const char *pixFmt; // the source's (and for an exact case, the encoder's) pixel format
    int width, height;
    int chromaShift;    // vertical chroma subsampling of pixFmt
    int expect;         // what the undrawn rows are (below)
    bool dropSource;
};

std::vector<uint8_t> ReadAll(const std::string &path)
{
    return vokt::test::FileContents(path);
}

// A test pattern of the case's size encoded with its ffmpeg options into src; whether ffmpeg succeeded.
bool MakePatternSource(const Case &c, const std::string &src)
{
    int rc = -1;
    RunCommand(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=") + std::to_string(c.width) + "x" +
                   std::to_string(c.height) + " " + c.make + " '" + src + "'",
               &rc);
    return rc == 0;
}

// ffmpeg's decoding of every picture, as raw planes of pixFmt.
std::vector<uint8_t> DecodeAll(const std::string &in, const char *pixFmt, const std::string &out)
{
    int rc = -1;
    RunCommand("ffmpeg -nostdin -v error -y -i '" + in + "' -map 0:v:0 -f rawvideo -pix_fmt " + pixFmt + " '" + out +
                   "'",
               &rc);
    return rc == 0 ? ReadAll(out) : std::vector<uint8_t>();
}

// The RGB24 type a connected decoder offers, as the drawing filters take it (empty when none).
CMediaType OfferedRgb24(TestGraph &g, IBaseFilter *decoder)
{
    CMediaType offered;
    ComPtr<IEnumMediaTypes> types;
    g.Pin(decoder, PINDIR_OUTPUT)->EnumMediaTypes(&types);
    AM_MEDIA_TYPE *t = nullptr;
    ULONG got = 0;
    while (types && offered.subtype != MEDIASUBTYPE_RGB24 && types->Next(1, &t, &got) == S_OK) {
        if (t->subtype == MEDIASUBTYPE_RGB24 && t->formattype == FORMAT_VideoInfo)
            offered = *t;
        DeleteMediaType(t);
    }
    return offered;
}

// Runs source -> decoder -> painter -> encoder (-> AVI Mux) -> file. The painter asks for its rows when
// ask; with painted, it is handed back.
void Burn(const Case &c, const std::string &src, const std::string &out, int top, int bottom, bool ask = false,
          ComPtr<CBandPainter> *painted = nullptr)
{
    TestGraph g;
    g.NoClock();
    auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
    ASSERT_TRUE(source->Open(src, AVMEDIA_TYPE_VIDEO));
    auto decoder = Create(c.decoder);
    auto painter = ComPtr<CBandPainter>(new CBandPainter(top, bottom, c.dropSource, ask));
    if (painted)
        *painted = painter;
    auto encoder = Create(c.encoder);
    ASSERT_TRUE(decoder && encoder);
    // The burn-in chains ask the DV decoder for full size; its own default is half.
    if (auto dv = decoder.As<IIPDVDec>()) {
        ASSERT_EQ(dv->put_IPDisplay(DVRESOLUTION_FULL), S_OK);
    }
    const bool ps = c.encoder == CLSID_Mpeg2Encoder;
    ComPtr<IBaseFilter> mux = ps ? nullptr : Create(CLSID_AviDest);
    ComPtr<IBaseFilter> writer = Create(CLSID_FileWriter);
    auto sink = writer.As<IFileSinkFilter2>();
    ASSERT_EQ(sink->SetFileName(QString::fromStdString(out), nullptr), S_OK);
    ASSERT_EQ(sink->SetMode(AM_FILE_OVERWRITE), S_OK);
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(decoder.Get(), "Decoder");
    g.graph->AddFilter(painter.Get(), "Painter");
    g.graph->AddFilter(encoder.Get(), "Encoder");
    if (mux)
        g.graph->AddFilter(mux.Get(), "AVI Mux");
    g.graph->AddFilter(writer.Get(), QString::fromStdString(out));
    ASSERT_EQ(g.Direct(source.Get(), decoder.Get()), S_OK);
    const CMediaType offered = OfferedRgb24(g, decoder.Get());
    ASSERT_EQ(offered.subtype, MEDIASUBTYPE_RGB24);
    ASSERT_EQ(g.Direct(decoder.Get(), painter.Get(), &offered), S_OK);
    ASSERT_EQ(g.Direct(painter.Get(), encoder.Get()), S_OK);
    if (mux) {
        ASSERT_EQ(g.Direct(encoder.Get(), mux.Get()), S_OK);
        ASSERT_EQ(g.Direct(mux.Get(), writer.Get()), S_OK);
    } else {
        ASSERT_EQ(g.Direct(encoder.Get(), writer.Get()), S_OK);
    }
    auto codes = g.RunToCompletion();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), EC_COMPLETE);
}

void Check(const Case &c)
{
    SCOPED_TRACE(c.name);
    const std::string dir = ScratchDir(std::string("source_rows_") + c.name);
    const std::string src = dir + "/" + c.file, out = dir + (c.encoder == CLSID_Mpeg2Encoder ? "/out.mpg" : "/out.avi");
    ASSERT_TRUE(MakePatternSource(c, src));
    // A band of whole four-row groups, and one that starts and ends inside groups.
    const int top = c.height / 3 + 2, bottom = top + 37;
    ASSERT_NO_FATAL_FAILURE(Burn(c, src, out, top, bottom));
    const std::vector<uint8_t> ours = DecodeAll(out, c.pixFmt, dir + "/ours.yuv");
    const std::vector<uint8_t> theirs = DecodeAll(src, c.pixFmt, dir + "/src.yuv");
    const size_t lumaBytes = size_t(c.width) * size_t(c.height);
    const int chromaRows = c.height >> c.chromaShift;
    const size_t chromaWidth = (theirs.size() / std::max<int64_t>(1, ProbeFrameCount(src)) - lumaBytes) / 2 /
                               size_t(chromaRows);
    const size_t frameBytes = lumaBytes + 2 * chromaWidth * size_t(chromaRows);
    ASSERT_GT(theirs.size(), 0u);
    ASSERT_EQ(ours.size(), theirs.size());
    ASSERT_EQ(theirs.size() % frameBytes, 0u);
    // The rows a change in the band can reach: whole groups of four rows (two chroma rows) for 4:2:0.
    const int group = c.chromaShift ? 4 : 1;
    const int reachTop = top / group * group, reachBottom = (bottom + group - 1) / group * group;
    for (size_t f = 0; f < theirs.size() / frameBytes; ++f) {
        SCOPED_TRACE(f);
        const uint8_t *a = ours.data() + f * frameBytes, *b = theirs.data() + f * frameBytes;
        int sameRows = 0, rows = 0;
        double squares = 0, samples = 0;
        auto compare = [&](size_t at, size_t n) {
            ++rows;
            sameRows += std::memcmp(a + at, b + at, n) == 0;
            for (size_t i = 0; i < n; ++i)
                squares += double(int(a[at + i]) - int(b[at + i])) * double(int(a[at + i]) - int(b[at + i]));
            samples += double(n);
        };
        for (int y = 0; y < c.height; ++y) {
            const size_t at = size_t(y) * size_t(c.width);
            if (y >= reachTop && y < reachBottom) {
                // Drawn: white (limited-range luma 235) across the row.
                if (y >= top && y < bottom) {
                    EXPECT_GE(int(a[at + size_t(c.width) / 2]), 225) << "row " << y;
                }
                continue;
            }
            compare(at, size_t(c.width));
        }
        for (int p = 0; p < 2; ++p)
            for (int y = 0; y < chromaRows; ++y) {
                if ((y << c.chromaShift) >= reachTop && (y << c.chromaShift) < reachBottom)
                    continue;
                const size_t at = lumaBytes + size_t(p) * chromaWidth * size_t(chromaRows) + size_t(y) * chromaWidth;
                compare(at, chromaWidth);
            }
        const double psnr = squares > 0 ? 10 * std::log10(255.0 * 255.0 * samples / squares) : 100;
        if (c.expect == kExact) {
            ASSERT_EQ(sameRows, rows) << "undrawn rows differ from the decoded source";
        } else if (c.expect == kConverted) {
            // The source's own conversion (ours and ffmpeg's may round apart).
            EXPECT_GE(psnr, 50.0);
        } else {
            // Converted there and back: close, not equal.
            EXPECT_LT(sameRows, rows);
            EXPECT_GE(psnr, 35.0);
            EXPECT_LT(psnr, 50.0);
        }
    }
}

} // namespace

TEST(codecsSourceRows, UndrawnRowsComeFromTheDecodedPicture)
{
    const Case cases[] = {
        // MPEG-2 4:2:0 (interlaced coding) into a lossless 4:2:0 encoder: four-row groups.
        {"mpeg2_ffv1", "-frames:v 8 -c:v mpeg2video -q:v 4 -flags +ilme+ildct -pix_fmt yuv420p -f vob", "src.vob",
         CLSID_CMPEG2VidDecoderDS, CLSID_Ffv1Compressor, "yuv420p", 720, 576, 1, kExact, false},
        // H.264 4:2:2 into a lossless 4:2:2 encoder: single rows.
        {"h264_422_huffyuv", "-frames:v 6 -c:v libx264 -preset ultrafast -pix_fmt yuv422p -f matroska", "src.mkv",
         CLSID_FfmpegH264Decoder, CLSID_HuffyuvCompressor, "yuv422p", 640, 360, 0, kExact, false},
        // Another YUV format (4:2:0 into 4:2:2): the undrawn rows are converted from the source.
        {"mpeg2_huffyuv", "-frames:v 4 -c:v mpeg2video -q:v 4 -pix_fmt yuv420p -f vob", "src.vob",
         CLSID_CMPEG2VidDecoderDS, CLSID_HuffyuvCompressor, "yuv422p", 720, 576, 0, kConverted, false},
        // The decoded picture taken off, as behind the resizer: the whole picture is converted.
        {"mpeg2_ffv1_resized", "-frames:v 4 -c:v mpeg2video -q:v 4 -pix_fmt yuv420p -f vob", "src.vob",
         CLSID_CMPEG2VidDecoderDS, CLSID_Ffv1Compressor, "yuv420p", 720, 576, 1, kRoundTrip, true},
    };
    for (const Case &c : cases)
        Check(c);
}

// The lossy encoders of the burn-in chains: with nothing drawn, their input is the decoded source itself, so
// their pictures equal those ffmpeg's encoder makes from ffmpeg's decoding; with a band, it is drawn.
TEST(codecsSourceRows, LossyEncodersGetTheDecodedSource)
{
    struct Lossy {
        const char *name, *make, *file;
        CLSID decoder, encoder;
        const char *pixFmt, *reencode;
        int width, height;
    };
    const Lossy cases[] = {
        {"dv625", "-frames:v 6 -r 25 -c:v dvvideo -pix_fmt yuv420p -f dv", "src.dv", CLSID_DVVideoCodec,
         CLSID_DVVideoEnc, "yuv420p", "-c:v dvvideo -f dv", 720, 576},
        {"dv525", "-frames:v 6 -r 30000/1001 -c:v dvvideo -pix_fmt yuv411p -f dv", "src.dv", CLSID_DVVideoCodec,
         CLSID_DVVideoEnc, "yuv411p", "-c:v dvvideo -f dv", 720, 480},
    };
    for (const Lossy &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = ScratchDir(std::string("source_rows_") + c.name);
        const std::string src = dir + "/" + c.file;
        int rc = -1;
        RunCommand(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=") + std::to_string(c.width) +
                       "x" + std::to_string(c.height) + " " + c.make + " '" + src + "'",
                   &rc);
        ASSERT_EQ(rc, 0);
        RunCommand("ffmpeg -nostdin -v error -y -i '" + src + "' " + c.reencode + " '" + dir + "/theirs.dv'", &rc);
        ASSERT_EQ(rc, 0);
        Case plain{c.name, "", c.file, c.decoder, c.encoder, c.pixFmt, c.width, c.height, 0, kExact, false};
        ASSERT_NO_FATAL_FAILURE(Burn(plain, src, dir + "/plain.avi", 0, 0));
        const auto ours = DecodeAll(dir + "/plain.avi", c.pixFmt, dir + "/plain.yuv");
        const auto theirs = DecodeAll(dir + "/theirs.dv", c.pixFmt, dir + "/theirs.yuv");
        ASSERT_GT(theirs.size(), 0u);
        EXPECT_TRUE(ours == theirs) << "not the encoding of the decoded source";
        ASSERT_NO_FATAL_FAILURE(Burn(plain, src, dir + "/band.avi", 100, 140));
        const auto band = DecodeAll(dir + "/band.avi", c.pixFmt, dir + "/band.yuv");
        ASSERT_EQ(band.size(), theirs.size());
        EXPECT_GE(int(band[size_t(120) * size_t(c.width) + 360]), 225);
    }
}

TEST(codecsSourceRows, MpegTwoProgramStreamKeepsTheBandAndTheRest)
{
    const Case c{"mpeg2_ps", "-frames:v 8 -c:v mpeg2video -q:v 2 -pix_fmt yuv420p -f vob", "src.vob",
                 CLSID_CMPEG2VidDecoderDS, CLSID_Mpeg2Encoder, "yuv420p", 720, 576, 1, kRoundTrip, false};
    const std::string dir = ScratchDir("source_rows_ps");
    const std::string src = dir + "/src.vob";
    ASSERT_TRUE(MakePatternSource(c, src));
    ASSERT_NO_FATAL_FAILURE(Burn(c, src, dir + "/out.mpg", 200, 240));
    const auto ours = DecodeAll(dir + "/out.mpg", "gray", dir + "/ours.y");
    const auto theirs = DecodeAll(src, "gray", dir + "/src.y");
    ASSERT_EQ(ours.size(), theirs.size());
    ASSERT_GT(theirs.size(), 0u);
    const size_t frame = 720 * 576;
    for (size_t f = 0; f < theirs.size() / frame; ++f) {
        EXPECT_GE(int(ours[f * frame + 220 * 720 + 360]), 225) << f;
        // Outside the band the picture is the source's, up to the encoder's own loss.
        EXPECT_GE(Psnr(ours.data() + f * frame, theirs.data() + f * frame, 180 * 720), 30.0) << f;
    }
}

// With nothing drawn in RGB, the MPEG-2 encoder takes the decoded pictures as they are: its stream is, byte for
// byte, the one it makes from copies of them (here, of a decoder that converted every row).
TEST(codecsSourceRows, MpegTwoTakesUndrawnPicturesAsTheyAre)
{
    const Case c{"mpeg2_ps_as_is", "-frames:v 12 -c:v mpeg2video -q:v 2 -pix_fmt yuv420p -f vob", "src.vob",
                 CLSID_CMPEG2VidDecoderDS, CLSID_Mpeg2Encoder, "yuv420p", 720, 576, 1, kExact, false};
    const std::string dir = ScratchDir("source_rows_ps_as_is");
    const std::string src = dir + "/src.vob";
    ASSERT_TRUE(MakePatternSource(c, src));
    ComPtr<CBandPainter> asking;
    ASSERT_NO_FATAL_FAILURE(Burn(c, src, dir + "/as_is.mpg", 0, 0, true, &asking));
    EXPECT_EQ(asking->PendingSeen(), 12) << "the decoder converted rows";
    ASSERT_NO_FATAL_FAILURE(Burn(c, src, dir + "/copied.mpg", 0, 0, false));
    const auto asIs = ReadAll(dir + "/as_is.mpg"), copied = ReadAll(dir + "/copied.mpg");
    ASSERT_GT(copied.size(), 0u);
    EXPECT_TRUE(asIs == copied) << "not the stream of the copies";
    EXPECT_EQ(ProbeFrameCount(dir + "/as_is.mpg"), 12);
}

// The DV encoder too takes the decoded pictures as they are when nothing was drawn in RGB (4:1:1 pictures
// included, whose rows are made whole when asked for): its frames are, byte for byte, the ones it makes from
// the decoder's converted pictures.
TEST(codecsSourceRows, DVTakesUndrawnPicturesAsTheyAre)
{
    const Case cases[] = {
        {"dv625_as_is", "-frames:v 6 -r 25 -c:v dvvideo -pix_fmt yuv420p -f dv", "src.dv", CLSID_DVVideoCodec,
         CLSID_DVVideoEnc, "yuv420p", 720, 576, 1, kExact, false},
        {"dv525_as_is", "-frames:v 6 -r 30000/1001 -c:v dvvideo -pix_fmt yuv411p -f dv", "src.dv", CLSID_DVVideoCodec,
         CLSID_DVVideoEnc, "yuv411p", 720, 480, 0, kExact, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = ScratchDir(std::string("source_rows_") + c.name);
        const std::string src = dir + "/" + c.file;
        ASSERT_TRUE(MakePatternSource(c, src));
        ComPtr<CBandPainter> asking, plain;
        ASSERT_NO_FATAL_FAILURE(Burn(c, src, dir + "/as_is.avi", 0, 0, true, &asking));
        EXPECT_EQ(asking->PendingSeen(), 6) << "the decoder converted rows";
        ASSERT_NO_FATAL_FAILURE(Burn(c, src, dir + "/copied.avi", 0, 0, false, &plain));
        EXPECT_EQ(plain->PendingSeen(), 0);
        const auto asIs = ReadAll(dir + "/as_is.avi"), copied = ReadAll(dir + "/copied.avi");
        ASSERT_GT(copied.size(), 0u);
        EXPECT_TRUE(asIs == copied) << "not the frames of the copies";
        EXPECT_EQ(ProbeFrameCount(dir + "/as_is.avi"), 6);
    }
}

// The checksum that finds the drawn rows notices a change of any one byte, in the blocks it sums and in the
// tail after them, and changes that cancel in a plain sum: the same step up and down in one lane, or in the
// high bits only, blocks apart.
TEST(codecsSourceRows, RowChecksumSeesEveryChange)
{
    for (const size_t width : {size_t(7), size_t(720 * 3), size_t(1917 * 3)}) {
        std::vector<uint8_t> row(width);
        for (size_t i = 0; i < width; ++i)
            row[i] = uint8_t(i * 37 + 11);
        const uint64_t made = RowChecksum(row.data(), width);
        for (size_t i = 0; i < width; ++i)
            for (const uint8_t step : {uint8_t(1), uint8_t(0x80)}) {
                row[i] ^= step;
                ASSERT_NE(RowChecksum(row.data(), width), made) << width << " bytes, byte " << i;
                row[i] ^= step;
            }
        if (width < 256)
            continue;
        // Byte 7 of two words of the same lane, 64 and 128 bytes apart, one up and one down.
        for (const size_t apart : {size_t(64), size_t(128)})
            for (const int step : {1, 0x80}) {
                std::vector<uint8_t> changed = row;
                changed[7] = uint8_t(changed[7] + step);
                changed[7 + apart] = uint8_t(changed[7 + apart] - step);
                EXPECT_NE(RowChecksum(changed.data(), width), made) << width << " bytes, " << apart << " apart";
            }
    }
}

namespace
{

// A planar YUV picture of busy, uneven content (every row and chroma row differs).
FramePtr BusyPicture(AVPixelFormat format, int width, int height)
{
    FramePtr f = MakeFrame();
    f->format = format;
    f->width = width;
    f->height = height;
    if (av_frame_get_buffer(f.get(), 32) < 0)
        return nullptr;
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
    uint32_t seed = 12345;
    for (int p = 0; p < 3; ++p) {
        const int w = p ? AV_CEIL_RSHIFT(width, d->log2_chroma_w) : width,
                  h = p ? AV_CEIL_RSHIFT(height, d->log2_chroma_h) : height;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                seed = seed * 1664525u + 1013904223u;
                f->data[p][ptrdiff_t(y) * f->linesize[p] + x] = uint8_t((x * 7 + y * 13) / 3 + (seed >> 28));
            }
    }
    return f;
}

// The rows of two pictures in one layout that hold pixels (not the padding at their ends), compared.
bool SameRows(const uint8_t *a, const uint8_t *b, const PictureLayout &l, int top, int bottom)
{
    const size_t stride = size_t(NaturalStride(l.format, l.width)), bytes = size_t(l.width) * 3;
    for (int y = top; y < bottom; ++y) {
        const size_t at = stride * size_t(l.bottomUp ? l.height - 1 - y : y);
        if (std::memcmp(a + at, b + at, bytes) != 0)
            return false;
    }
    return true;
}

constexpr uint8_t kUnmade = 0xCD;

bool RowUnmade(const uint8_t *p, const PictureLayout &l, int y)
{
    const size_t stride = size_t(NaturalStride(l.format, l.width));
    const uint8_t *row = p + stride * size_t(l.bottomUp ? l.height - 1 - y : y);
    return std::all_of(row, row + size_t(l.width) * 3, [](uint8_t v) { return v == kUnmade; });
}

} // namespace

// Rows made when asked for are the whole conversion's rows, byte for byte, in groups of four around what
// was asked and nowhere else; a cut copy of the picture (the 1088-line copy's top rows) goes on making
// its rows in its own bytes. Widths whose rows the converter overruns (into the next row in memory) are
// converted whole; a 4:1:1 picture, whose rows do not convert apart, is made whole at the first ask.
TEST(codecsSourceRows, RowsMadeOnDemandAreTheWholeConversion)
{
    struct Size {
        int width, height;
        AVPixelFormat format;
        bool apart, whole;
    };
    const Size sizes[] = {{1920, 1088, AV_PIX_FMT_YUV420P, true, false}, {1440, 1080, AV_PIX_FMT_YUV420P, true, false},
                          {720, 576, AV_PIX_FMT_YUVJ420P, true, false},  {704, 480, AV_PIX_FMT_YUV420P, true, false},
                          {718, 480, AV_PIX_FMT_YUV420P, false, false},  {720, 481, AV_PIX_FMT_YUV420P, false, false},
                          {720, 480, AV_PIX_FMT_YUV422P, false, false},  {720, 480, AV_PIX_FMT_YUV411P, false, true}};
    for (const Size &z : sizes)
        for (const bool bottomUp : {true, false}) {
            SCOPED_TRACE(std::to_string(z.width) + "x" + std::to_string(z.height) + (bottomUp ? " bottom-up" : ""));
            FramePtr frame = BusyPicture(z.format, z.width, z.height);
            ASSERT_TRUE(frame);
            PictureLayout l{AV_PIX_FMT_BGR24, z.width, z.height, 0, bottomUp};
            ASSERT_EQ(RowsMadeApart(frame.get(), l), z.apart);
            ASSERT_EQ(RowsMadeWhole(frame.get(), l), z.whole);
            std::vector<uint8_t> whole(PictureSize(l), kUnmade), made(PictureSize(l), kUnmade);
            CVideoConverter converter;
            ASSERT_EQ(converter.Convert(frame.get(), whole.data(), l), S_OK);
            CRowCopyPool pool;
            auto maker = std::make_shared<CRowMaker>();
            if (z.whole) {
                auto src = CSourcePicture::MakeUnconverted(frame.get(), made.data(), l, pool, maker);
                ASSERT_TRUE(src && src->NoneMade());
                ASSERT_EQ(src->MakeRows(101, 102), S_OK);
                EXPECT_FALSE(src->Pending());
                EXPECT_TRUE(SameRows(made.data(), whole.data(), l, 0, z.height));
                continue;
            }
            if (!z.apart) {
                EXPECT_FALSE(CSourcePicture::MakeUnconverted(frame.get(), made.data(), l, pool, maker));
                continue;
            }
            auto src = CSourcePicture::MakeUnconverted(frame.get(), made.data(), l, pool, maker);
            ASSERT_TRUE(src);
            EXPECT_TRUE(src->Pending());
            // Bands inside groups, across groups, overlapping made ones, at the bottom edge.
            const std::pair<int, int> bands[] = {{101, 102}, {5, 42}, {30, 61}, {z.height - 3, z.height}};
            std::vector<bool> asked(size_t(z.height), false);
            for (const auto &[top, bottom] : bands) {
                ASSERT_EQ(src->MakeRows(top, bottom), S_OK);
                for (int y = top & ~3; y < std::min(z.height, (bottom + 3) & ~3); ++y)
                    asked[size_t(y)] = true;
            }
            for (int y = 0; y < z.height; ++y) {
                ASSERT_EQ(src->RowMade(y), asked[size_t(y)]) << "row " << y;
                if (asked[size_t(y)])
                    ASSERT_TRUE(SameRows(made.data(), whole.data(), l, y, y + 1)) << "row " << y;
                else
                    ASSERT_TRUE(RowUnmade(made.data(), l, y)) << "row " << y;
            }
            // The top rows copied (bottom-up: past the bottom rows in memory), then the rest made there.
            const int keep = z.height - 8;
            const size_t stride = size_t(NaturalStride(l.format, l.width));
            const size_t skip = bottomUp ? stride * 8 : 0;
            std::vector<uint8_t> cut(stride * size_t(keep), 0);
            std::memcpy(cut.data(), made.data() + skip, cut.size());
            auto cutSrc = src->CopiedTo(cut.data(), keep);
            ASSERT_TRUE(cutSrc && cutSrc->Pending());
            ASSERT_EQ(cutSrc->MakeRows(0, keep), S_OK);
            EXPECT_FALSE(cutSrc->Pending());
            PictureLayout cl = l;
            cl.height = keep;
            std::vector<uint8_t> wholeTop(stride * size_t(keep));
            std::memcpy(wholeTop.data(), whole.data() + skip, wholeTop.size());
            EXPECT_TRUE(SameRows(cut.data(), wholeTop.data(), cl, 0, keep));
            // And all of the first picture.
            ASSERT_EQ(src->MakeRows(0, z.height), S_OK);
            EXPECT_FALSE(src->Pending());
            EXPECT_TRUE(SameRows(made.data(), whole.data(), l, 0, z.height));
        }
}

// What an encoder makes of a drawn picture whose other rows were never made equals what it makes of the
// whole conversion with the same drawing, into the source's own format, another YUV format, another size
// (the writer's resizing) and RGB (which reads every row).
TEST(codecsSourceRows, EncodersGetTheSamePictureFromRowsMadeOnDemand)
{
    const int W = 1440, H = 1080, top = 601, bottom = 667;
    FramePtr frame = BusyPicture(AV_PIX_FMT_YUV420P, W, H);
    ASSERT_TRUE(frame);
    const PictureLayout l{AV_PIX_FMT_BGR24, W, H, 0, true};
    auto draw = [&](std::vector<uint8_t> &p) {
        for (int y = top; y < bottom; ++y)
            for (int x = 100; x < 900; ++x)
                p[size_t(NaturalStride(l.format, W)) * size_t(H - 1 - y) + size_t(x) * 3 + size_t(x % 3)] ^= 0x5A;
    };
    struct Target {
        const char *name;
        AVPixelFormat format;
        int width, height;
    };
    const Target targets[] = {{"same", AV_PIX_FMT_YUV420P, W, H},
                              {"full-range 4:2:2", AV_PIX_FMT_YUVJ422P, W, H},
                              {"resized", AV_PIX_FMT_YUV420P, 960, 540},
                              {"rgb", AV_PIX_FMT_BGR0, W, H}};
    for (const Target &t : targets) {
        SCOPED_TRACE(t.name);
        std::vector<uint8_t> whole(PictureSize(l), 0), lazy(PictureSize(l), kUnmade);
        CVideoConverter converter;
        ASSERT_EQ(converter.Convert(frame.get(), whole.data(), l), S_OK);
        CRowCopyPool pool;
        auto eager = CSourcePicture::Make(frame.get(), whole.data(), l, pool);
        auto ondemand = CSourcePicture::MakeUnconverted(frame.get(), lazy.data(), l, pool, std::make_shared<CRowMaker>());
        ASSERT_TRUE(eager && ondemand);
        ASSERT_EQ(ondemand->MakeRows(top, bottom), S_OK);
        draw(whole);
        draw(lazy);
        auto encode = [&](std::vector<uint8_t> &picture, const SampleAttachmentPtr &source, int *converted) {
            FramePtr out = MakeFrame();
            out->format = t.format;
            out->width = t.width;
            out->height = t.height;
            EXPECT_GE(av_frame_get_buffer(out.get(), 32), 0);
            CSampleConverter sc;
            EXPECT_EQ(sc.Convert(picture.data(), picture.size(), source, l, out.get()), S_OK);
            *converted = sc.RowsConverted();
            std::vector<uint8_t> bytes(size_t(av_image_get_buffer_size(t.format, t.width, t.height, 1)));
            av_image_copy_to_buffer(bytes.data(), int(bytes.size()), out->data, out->linesize, t.format, t.width,
                                    t.height, 1);
            return bytes;
        };
        int eagerRows = 0, lazyRows = 0;
        const auto expected = encode(whole, eager, &eagerRows);
        const auto got = encode(lazy, ondemand, &lazyRows);
        EXPECT_TRUE(got == expected) << "differs from the whole conversion's";
        EXPECT_EQ(lazyRows, eagerRows);
    }
}

// While no row of a sample was made (nothing was drawn in RGB), an encoder of the source's own format and
// size takes the decoded frame itself, by reference, without the decoder's picture properties (which an
// encoder takes as orders). Once a row is made, for a source whose rows were all converted, for another
// format, size or layout, or without a source, it gets nothing and converts as before.
TEST(codecsSourceRows, TheSourceGoesAsItIsOnlyWhileNoRowIsMade)
{
    const int W = 1440, H = 1080;
    const PictureLayout l{AV_PIX_FMT_BGR24, W, H, 0, true};
    FramePtr frame = BusyPicture(AV_PIX_FMT_YUV420P, W, H);
    ASSERT_TRUE(frame);
    frame->pict_type = AV_PICTURE_TYPE_I;
    frame->top_field_first = 1;
    std::vector<uint8_t> lazy(PictureSize(l), kUnmade), whole(PictureSize(l), 0);
    CVideoConverter converter;
    ASSERT_EQ(converter.Convert(frame.get(), whole.data(), l), S_OK);
    CRowCopyPool pool;
    auto src = CSourcePicture::MakeUnconverted(frame.get(), lazy.data(), l, pool, std::make_shared<CRowMaker>());
    auto eager = CSourcePicture::Make(frame.get(), whole.data(), l, pool);
    ASSERT_TRUE(src && eager);
    struct Refused {
        const char *name;
        SampleAttachmentPtr source;
        PictureLayout layout;
        AVPixelFormat format;
        int width, height;
    };
    const PictureLayout shorter{AV_PIX_FMT_BGR24, W, H - 8, 0, true};
    const Refused refused[] = {{"another format", src, l, AV_PIX_FMT_YUVJ422P, W, H},
                               {"another size", src, l, AV_PIX_FMT_YUV420P, W, H - 8},
                               {"another layout", src, shorter, AV_PIX_FMT_YUV420P, W, H - 8},
                               {"every row converted", eager, l, AV_PIX_FMT_YUV420P, W, H},
                               {"no source", nullptr, l, AV_PIX_FMT_YUV420P, W, H}};
    CSampleConverter sc;
    for (const Refused &r : refused)
        EXPECT_FALSE(sc.SourceAsIs(r.source, r.layout, r.format, r.width, r.height)) << r.name;
    std::shared_ptr<AVFrame> taken = sc.SourceAsIs(src, l, AV_PIX_FMT_YUV420P, W, H);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(sc.UsedSource());
    EXPECT_EQ(sc.RowsConverted(), 0);
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(taken->data[p], frame->data[p]) << p;
        EXPECT_EQ(taken->linesize[p], frame->linesize[p]) << p;
    }
    EXPECT_EQ(taken->pict_type, AV_PICTURE_TYPE_NONE);
    EXPECT_EQ(taken->top_field_first, 0);
    // One group of rows made, as a drawing filter has its band made: converted as before.
    ASSERT_EQ(src->MakeRows(600, 604), S_OK);
    EXPECT_FALSE(sc.SourceAsIs(src, l, AV_PIX_FMT_YUV420P, W, H));
}

// In a graph: a painter asking for its band gets pictures with their rows still to make, and the encoded
// result is bit for bit the one of a painter that does not ask (whose decoder converts every row); a
// filter reading whole pictures that asks for every row gets the whole conversion.
TEST(codecsSourceRows, AskingFiltersGetWhatTheWholeConversionGives)
{
    const Case c{"mpeg2_ffv1_asking", "-frames:v 6 -c:v mpeg2video -q:v 4 -flags +ilme+ildct -pix_fmt yuv420p -f vob",
                 "src.vob", CLSID_CMPEG2VidDecoderDS, CLSID_Ffv1Compressor, "yuv420p", 720, 576, 1, kExact, false};
    const std::string dir = ScratchDir("source_rows_asking");
    const std::string src = dir + "/" + c.file;
    ASSERT_TRUE(MakePatternSource(c, src));
    ComPtr<CBandPainter> asking, plain;
    ASSERT_NO_FATAL_FAILURE(Burn(c, src, dir + "/asking.avi", 203, 241, true, &asking));
    ASSERT_NO_FATAL_FAILURE(Burn(c, src, dir + "/plain.avi", 203, 241, false, &plain));
    EXPECT_EQ(asking->PendingSeen(), 6);
    EXPECT_EQ(plain->PendingSeen(), 0);
    const auto a = DecodeAll(dir + "/asking.avi", "yuv420p", dir + "/asking.yuv");
    const auto b = DecodeAll(dir + "/plain.avi", "yuv420p", dir + "/plain.yuv");
    ASSERT_GT(b.size(), 0u);
    EXPECT_TRUE(a == b) << "the asking painter's output differs";

    // Whole pictures: a keeping painter that asks for every row against one behind a converting decoder.
    auto keep = [&](bool ask) {
        TestGraph g;
        g.NoClock();
        auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
        EXPECT_TRUE(source->Open(src, AVMEDIA_TYPE_VIDEO));
        auto decoder = Create(c.decoder);
        auto reader = ComPtr<CBandPainter>(new CBandPainter(0, 0, false, ask, true));
        auto encoder = Create(c.encoder);
        ComPtr<IBaseFilter> mux = Create(CLSID_AviDest);
        ComPtr<IBaseFilter> writer = Create(CLSID_FileWriter);
        writer.As<IFileSinkFilter2>()->SetFileName(QString::fromStdString(dir + "/kept.avi"), nullptr);
        for (auto [f, name] : {std::pair<IBaseFilter *, const char *>{source.Get(), "Source"},
                               {decoder.Get(), "Decoder"}, {reader.Get(), "Reader"}, {encoder.Get(), "Encoder"},
                               {mux.Get(), "Mux"}, {writer.Get(), "Writer"}})
            g.graph->AddFilter(f, name);
        EXPECT_EQ(g.Direct(source.Get(), decoder.Get()), S_OK);
        CMediaType rgb = OfferedRgb24(g, decoder.Get());
        EXPECT_EQ(g.Direct(decoder.Get(), reader.Get(), &rgb), S_OK);
        EXPECT_EQ(g.Direct(reader.Get(), encoder.Get()), S_OK);
        EXPECT_EQ(g.Direct(encoder.Get(), mux.Get()), S_OK);
        EXPECT_EQ(g.Direct(mux.Get(), writer.Get()), S_OK);
        g.RunToCompletion();
        EXPECT_EQ(reader->PendingSeen(), ask ? 6 : 0);
        return reader->Kept();
    };
    const auto madeOnDemand = keep(true);
    const auto converted = keep(false);
    ASSERT_EQ(converted.size(), 6u);
    EXPECT_TRUE(madeOnDemand == converted) << "whole pictures differ from the decoder's conversion";
}

// Resized (as for a DVD, 640 x 360 to 720 x 480), the decoded picture itself is scaled in its own format: the
// painter asking for its band gets pictures of the new size with their rows still to make, and outside the
// band a lossless 4:2:0 encoder gets FFmpeg's bicubic scale of the decoding, bit for bit. A painter that does
// not ask gets the same pictures, converted whole.
TEST(codecsSourceRows, TheResizerScalesTheDecodedPicture)
{
    const Case c{"resized", "-frames:v 6 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -f matroska", "src.mkv",
                 CLSID_FfmpegH264Decoder, CLSID_Ffv1Compressor, "yuv420p", 640, 360, 1, kExact, false};
    const std::string dir = ScratchDir("source_rows_resized");
    const std::string src = dir + "/" + c.file;
    ASSERT_TRUE(MakePatternSource(c, src));
    constexpr int W = 720, H = 480, top = 402, bottom = 441;
    auto burn = [&](bool ask, const std::string &out) {
        TestGraph g;
        g.NoClock();
        auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
        EXPECT_TRUE(source->Open(src, AVMEDIA_TYPE_VIDEO));
        auto decoder = Create(c.decoder);
        auto resizer = Create(CLSID_DMOWrapperFilter);
        EXPECT_EQ(resizer.As<IDMOWrapperFilter>()->Init(CLSID_CResizerDMO, DMOCATEGORY_VIDEO_EFFECT), S_OK);
        EXPECT_EQ(resizer.As<IWMResizerProps>()->SetFullCropRegion(0, 0, c.width, c.height, 0, 0, W, H), S_OK);
        VideoDesc d;
        d.width = W;
        d.height = H;
        d.avgTimePerFrame = 400000;
        CMediaType scaled = MakeVideoType(MEDIASUBTYPE_RGB24, d, false);
        EXPECT_EQ(resizer.As<IMediaObject>()->SetOutputType(0, &scaled, DMO_SET_TYPEF_CLEAR), S_OK);
        auto painter = ComPtr<CBandPainter>(new CBandPainter(top, bottom, false, ask));
        auto encoder = Create(c.encoder);
        ComPtr<IBaseFilter> mux = Create(CLSID_AviDest);
        ComPtr<IBaseFilter> writer = Create(CLSID_FileWriter);
        writer.As<IFileSinkFilter2>()->SetFileName(QString::fromStdString(out), nullptr);
        for (auto [f, name] : {std::pair<IBaseFilter *, const char *>{source.Get(), "Source"},
                               {decoder.Get(), "Decoder"}, {resizer.Get(), "Resizer"}, {painter.Get(), "Painter"},
                               {encoder.Get(), "Encoder"}, {mux.Get(), "Mux"}, {writer.Get(), "Writer"}})
            g.graph->AddFilter(f, name);
        EXPECT_EQ(g.Direct(source.Get(), decoder.Get()), S_OK);
        CMediaType rgb = OfferedRgb24(g, decoder.Get());
        EXPECT_EQ(g.Direct(decoder.Get(), resizer.Get(), &rgb), S_OK);
        EXPECT_EQ(g.Direct(resizer.Get(), painter.Get(), &scaled), S_OK);
        EXPECT_EQ(g.Direct(painter.Get(), encoder.Get()), S_OK);
        EXPECT_EQ(g.Direct(encoder.Get(), mux.Get()), S_OK);
        EXPECT_EQ(g.Direct(mux.Get(), writer.Get()), S_OK);
        auto codes = g.RunToCompletion();
        EXPECT_FALSE(codes.empty() || codes.back() != EC_COMPLETE);
        return painter->PendingSeen();
    };
    EXPECT_EQ(burn(true, dir + "/asking.avi"), 6);
    EXPECT_EQ(burn(false, dir + "/plain.avi"), 0);
    const auto asking = DecodeAll(dir + "/asking.avi", "yuv420p", dir + "/asking.yuv");
    const auto plain = DecodeAll(dir + "/plain.avi", "yuv420p", dir + "/plain.yuv");
    int rc = -1;
    RunCommand("ffmpeg -nostdin -v error -y -i '" + src + "' -vf scale=" + std::to_string(W) + ":" +
                   std::to_string(H) + ":flags=bicubic -f rawvideo -pix_fmt yuv420p '" + dir + "/theirs.yuv'",
               &rc);
    ASSERT_EQ(rc, 0);
    const auto theirs = ReadAll(dir + "/theirs.yuv");
    const size_t frame = size_t(W) * H * 3 / 2;
    ASSERT_EQ(theirs.size(), 6 * frame);
    ASSERT_EQ(asking.size(), theirs.size());
    EXPECT_TRUE(asking == plain) << "the asking painter's output differs";
    for (size_t f = 0; f < 6; ++f) {
        SCOPED_TRACE(f);
        const uint8_t *a = asking.data() + f * frame, *b = theirs.data() + f * frame;
        EXPECT_GE(int(a[size_t(420) * W + W / 2]), 225); // the band, white
        // Above the band, bit for bit: its luma rows, and the chroma rows of those rows.
        EXPECT_EQ(std::memcmp(a, b, size_t(400) * W), 0) << "luma";
        for (size_t p = 0; p < 2; ++p) {
            const size_t at = size_t(W) * H + p * size_t(W / 2) * (H / 2);
            EXPECT_EQ(std::memcmp(a + at, b + at, size_t(W / 2) * 200), 0) << "chroma plane " << p;
        }
    }
}
