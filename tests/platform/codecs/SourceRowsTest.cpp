// A burn-in chain in small: our decoder gives RGB24, a filter paints a band of rows, an encoder takes the
// pictures back. Where the encoder wants the decoded picture's own format and size, the rows outside the
// band come straight from the decoded picture: ffmpeg's decoding of our output equals ffmpeg's decoding of
// the source there, bit for bit (a lossless encoder shows it). The band is still drawn, and chains where the
// source cannot be used (a picture the resizer made) still encode the whole picture. An encoder wanting
// another YUV format gets the undrawn rows converted from the decoded picture.
#include <QFile>
#include <cmath>
#include <gtest/gtest.h>

#include "platform/avi/AviMuxFilter.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/CodecInterfaces.h"
#include "platform/codecs/CodecMediaTypes.h"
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
// dropSource it also takes the decoded picture off the sample, as the resizing stage does.
class CBandPainter : public CTransInPlaceFilter
{
public:
    CBandPainter(int top, int bottom, bool dropSource)
        : CTransInPlaceFilter("Band painter", nullptr, CLSID_TestBandPainter, nullptr, true), m_top(top),
          m_bottom(bottom), m_drop(dropSource)
    {
    }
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
        for (int y = m_top; y < m_bottom; ++y)
            std::memset(data[0] + ptrdiff_t(y) * lines[0], 0xFF, size_t(l.width) * 3);
        if (m_drop)
            SetSampleAttachment(s, nullptr);
        return S_OK;
    }

private:
    int m_top, m_bottom;
    bool m_drop;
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
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray b = f.readAll();
    return std::vector<uint8_t>(b.begin(), b.end());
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

// Runs source -> decoder -> painter -> encoder (-> AVI Mux) -> file.
void Burn(const Case &c, const std::string &src, const std::string &out, int top, int bottom)
{
    TestGraph g;
    g.NoClock();
    auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
    ASSERT_TRUE(source->Open(src, AVMEDIA_TYPE_VIDEO));
    auto decoder = Create(c.decoder);
    auto painter = ComPtr<CBandPainter>(new CBandPainter(top, bottom, c.dropSource));
    auto encoder = Create(c.encoder);
    ASSERT_TRUE(decoder && encoder);
    // The burn-in chains ask the DV decoder for full size; its own default is half.
    if (auto dv = decoder.As<IIPDVDec>())
        ASSERT_EQ(dv->put_IPDisplay(DVRESOLUTION_FULL), S_OK);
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
    // The RGB24 type the decoder offers, as the drawing filters take it.
    CMediaType offered;
    ComPtr<IEnumMediaTypes> types;
    g.Pin(decoder.Get(), PINDIR_OUTPUT)->EnumMediaTypes(&types);
    AM_MEDIA_TYPE *t = nullptr;
    ULONG got = 0;
    while (types && offered.subtype != MEDIASUBTYPE_RGB24 && types->Next(1, &t, &got) == S_OK) {
        if (t->subtype == MEDIASUBTYPE_RGB24 && t->formattype == FORMAT_VideoInfo)
            offered = *t;
        DeleteMediaType(t);
    }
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
    int rc = -1;
    RunCommand(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=") + std::to_string(c.width) + "x" +
                   std::to_string(c.height) + " " + c.make + " '" + src + "'",
               &rc);
    ASSERT_EQ(rc, 0);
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
                if (y >= top && y < bottom)
                    EXPECT_GE(int(a[at + size_t(c.width) / 2]), 225) << "row " << y;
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
    int rc = -1;
    RunCommand(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576 ") + c.make + " '" + src +
                   "'",
               &rc);
    ASSERT_EQ(rc, 0);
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
