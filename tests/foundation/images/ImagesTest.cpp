// The image functions: logo loading with premultiplied alpha and the GIF transparent colour, scaled
// drawing, quarter turns, blending, saving (read back by ImageMagick's identify) and the clipboard.
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <gtest/gtest.h>

#include "foundation/Images.h"
#include "tests/common/TestSupport.h"

using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A 2 x 1 GIF89a with an 8-colour global table; `gce` adds a graphic control extension (flags, index)
// after an optional comment extension.
std::vector<uint8_t> Gif(bool gce, uint8_t flags, uint8_t index, bool comment = false)
{
    // The header takes 13 bytes: the signature, width 2 and height 1 as little-endian words, and
    // 0x82, whose top bit announces a global table and whose low bits give 2^(2+1) = 8 colours.
    std::vector<uint8_t> b = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x82, 0, 0};
    for (int i = 0; i < 8; ++i) {
        b.push_back(uint8_t(i * 30));
        b.push_back(uint8_t(255 - i * 30));
        b.push_back(uint8_t(i * 10));
    }
    if (comment) b.insert(b.end(), {0x21, 0xFE, 3, 'a', 'b', 'c', 0});
    // The four data bytes are the flags, a two-byte delay and the index; bit 0 of the flags says
    // whether the index counts.
    if (gce) b.insert(b.end(), {0x21, 0xF9, 4, flags, 0, 0, index, 0});
    // Image descriptor, then pixels 5, 1 as LZW with a minimum code size of 3.
    b.insert(b.end(), {0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0});
    // With a minimum code size of 3 the codes are 4 bits wide, low bits first: 0x58 0x91 reads as
    // 8 (clear), 5, 1, 9 (end). 0x3B closes the file.
    b.insert(b.end(), {3, 2, 0x58, 0x91, 0, 0x3B});
    return b;
}

// A failed assertion here returns from this helper only, so the calling test carries on. The file
// is closed when `f` goes out of scope, before a reader opens it.
void Write(const std::string& path, const std::vector<uint8_t>& bytes)
{
    QFile f(Q(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
}

std::string Identify(const std::string& path) { return RunCommand("identify -format '%m %wx%h %z' '" + path + "'"); }

// A bottom-up 24-bit DIB with a gradient.
std::vector<uint8_t> Dib(BITMAPINFOHEADER& h, int width, int height)
{
    // Only these four fields are set here. The image size stays 0, so the functions under test
    // have to work with a header that doesn't give it.
    h.biWidth = width;
    h.biHeight = height;
    h.biBitCount = 24;
    h.biSizeImage = 0;
    // DIB rows are padded to a multiple of four bytes: a width of 3 gives 9 bytes, stored as 12,
    // while 64 gives 192 with no padding.
    const size_t stride = (size_t(width) * 3 + 3) & ~size_t(3);
    std::vector<uint8_t> bits(stride * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The bytes are blue, green, red, so blue follows x, green follows y and red stays
            // 128. Values wrap past 255 in wide pictures, and y = 0 is the bottom row.
            uint8_t* p = &bits[size_t(y) * stride + size_t(x) * 3];
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = 128;
        }
    return bits;
}

} // namespace

TEST(Images, LogosLoadPremultipliedOrWithTheirGifTransparentColour)
{
    const std::string dir = ScratchDir("logos");
    QImage argb(4, 2, QImage::Format_ARGB32);
    argb.fill(qRgba(0, 0, 0, 0));
    argb.setPixel(1, 1, qRgba(50, 100, 200, 128));
    ASSERT_TRUE(argb.save(Q(dir + "/alpha.png")));
    auto logo = LoadOverlayImage(Q(dir + "/alpha.png"));
    ASSERT_TRUE(logo);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(logo->GetBPP(), 32);
    const QRgb px = reinterpret_cast<const QRgb*>(logo->Image().constScanLine(1))[1];
    // Each colour is scaled by alpha 128 / 255: blue 200 becomes 100, green 100 becomes 50 and red
    // 50 becomes 25.
    EXPECT_EQ(qBlue(px), 100);
    EXPECT_EQ(qGreen(px), 50);
    EXPECT_EQ(qRed(px), 25);
    EXPECT_EQ(qAlpha(px), 128);

    // Both files store index 5, but only the first sets the transparency flag, so the second must
    // report -1.
    Write(dir + "/five.gif", Gif(true, 0x01, 5));
    Write(dir + "/opaque.gif", Gif(true, 0x00, 5));
    // The pixels use a palette entry with alpha 0, yet the row below expects -1: a PNG's palette
    // transparency is not reported as a transparent colour index.
    QImage palette(4, 4, QImage::Format_Indexed8);
    palette.setColorTable({qRgb(0, 0, 0), qRgba(255, 0, 0, 0)});
    palette.fill(1);
    ASSERT_TRUE(palette.save(Q(dir + "/palette.png")));
    QImage rgb(3, 3, QImage::Format_RGB32);
    rgb.fill(Qt::green);
    ASSERT_TRUE(rgb.save(Q(dir + "/rgb.jpg")));
    struct Row {
        const char* file;
        int bpp;
        int transparent;
    } rows[] = {{"five.gif", 8, 5}, {"opaque.gif", 8, -1}, {"palette.png", 8, -1}, {"rgb.jpg", 24, -1}};
    for (const Row& r : rows) {
        auto img = LoadOverlayImage(Q(dir + "/" + r.file));
        ASSERT_TRUE(img) << r.file << " error " << GetLastError();
        EXPECT_EQ(img->GetBPP(), r.bpp) << r.file;
        EXPECT_EQ(img->GetTransparentColor(), r.transparent) << r.file;
    }

    // The name promises a PNG but the contents are text, so the load has to fail on what the file
    // holds, with an error of its own, distinct from that for a missing file.
    Write(dir + "/text.png", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'});
    struct Bad {
        QString path;
        DWORD error;
    } bad[] = {{QString(), ERROR_BAD_PATHNAME},
               {Q(dir), ERROR_DIRECTORY},
               {Q(dir + "/text.png"), ERROR_BAD_FILE_TYPE},
               {Q(dir + "/missing.png"), ERROR_FILE_NOT_FOUND}};
    for (const Bad& b : bad) {
        EXPECT_EQ(LoadOverlayImage(b.path), nullptr) << b.path.toStdString();
        EXPECT_EQ(GetLastError(), b.error) << b.path.toStdString();
    }
}

TEST(Images, GifTransparentIndexComesFromTheFirstGraphicControlExtension)
{
    // The header takes 13 bytes and the colour table 24, so a cut at 20 leaves 7 bytes of the
    // table.
    auto truncated = Gif(true, 1, 5);
    truncated.resize(20); // inside the colour table
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
        int index;
    } rows[] = {
        {"transparency flag", Gif(true, 0x01, 5), 5},
        {"after a comment", Gif(true, 0x09, 7, true), 7},
        {"no flag", Gif(true, 0x00, 5), -1},
        {"no extension", Gif(false, 0, 0), -1},
        {"short colour table", truncated, -1},
        {"not a GIF", {'P', 'N', 'G', '8', 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1},
        {"empty", {}, -1},
    };
    const std::string dir = ScratchDir("gif");
    // The same bytes go through the in-memory reader and the file reader, which must agree. Flags
    // 0x09 in the second row also carry a disposal method, so bit 0 has to be tested alone.
    for (const Row& r : rows) {
        EXPECT_EQ(GifTransparentIndexFromBytes(r.bytes), r.index) << r.what;
        Write(dir + "/g.gif", r.bytes);
        EXPECT_EQ(ReadGifTransparentIndex(Q(dir + "/g.gif")), r.index) << r.what;
    }
    EXPECT_EQ(ReadGifTransparentIndex(Q(dir + "/missing.gif")), -1);
}

TEST(Images, ScaledDrawingLeavesTheTransparentColourOut)
{
    QImage source(2, 1, QImage::Format_Indexed8);
    source.setColorTable({qRgb(10, 20, 30), qRgb(200, 100, 50)});
    source.setPixel(0, 0, 0);
    source.setPixel(1, 0, 1);
    std::vector<RGBQUAD> palette(256);
    // RGBQUAD holds blue, green, red, so {30, 20, 10} is the source's colour (10, 20, 30).
    palette[0] = RGBQUAD{30, 20, 10, 0};
    palette[1] = RGBQUAD{50, 100, 200, 0};
    QImage target(4, 2, QImage::Format_ARGB32_Premultiplied);
    target.fill(qRgb(1, 2, 3));
    // Each source pixel covers a 2 x 2 block of the target; the last argument makes index 0
    // transparent.
    ASSERT_TRUE(DrawBitmapScaled(target, 4, 2, source, 2, 1, palette, 0));
    EXPECT_EQ(target.pixel(0, 0), qRgb(1, 2, 3)); // index 0 is transparent: the target shows through
    EXPECT_EQ(target.pixel(3, 1), qRgb(200, 100, 50));
    EXPECT_FALSE(DrawBitmapScaled(target, 4, 2, QImage(), 2, 1, palette, -1));
}

TEST(Images, QuarterTurnsAreCounterClockwiseAndOtherAnglesChangeNothing)
{
    QImage img(640, 480, QImage::Format_BGR888);
    img.fill(Qt::black);
    img.setPixel(639, 0, qRgb(255, 0, 0)); // top right
    CImage image(img);
    // A refused angle returns false and must leave the image as it was.
    EXPECT_FALSE(RotateImage(45, image, {}, -1));
    EXPECT_EQ(image.GetWidth(), 640);
    ASSERT_TRUE(RotateImage(90, image, {}, -1));
    EXPECT_EQ(image.GetWidth(), 480);
    EXPECT_EQ(image.GetHeight(), 640);
    EXPECT_EQ(image.Image().pixel(0, 0), qRgb(255, 0, 0)); // the top right corner turned to the top left
    // The turns add up on one image. The marked pixel at (0, 0) of the 480 x 640 picture goes to
    // the opposite corner (479, 639), and the 270 degree turn then takes it to (0, 479) of a 640 x
    // 480 picture.
    ASSERT_TRUE(RotateImage(180, image, {}, -1));
    EXPECT_EQ(image.Image().pixel(479, 639), qRgb(255, 0, 0));
    ASSERT_TRUE(RotateImage(270, image, {}, -1));
    EXPECT_EQ(image.GetWidth(), 640);
    EXPECT_EQ(image.Image().pixel(0, 479), qRgb(255, 0, 0));
    EXPECT_EQ(image.GetBPP(), 24);
}

TEST(Images, BlendRowMixesOnlyChangedPixels)
{
    uint8_t drawn[8] = {200, 200, 200, 9, 5, 6, 7, 9};
    uint8_t frame[8] = {100, 100, 100, 1, 5, 6, 7, 1};
    // The last argument is the percentage of the frame that is kept: 100 * 0.30 + 200 * 0.70 =
    // 170. The fourth byte of each pixel stays the frame's 1 even where the drawing has 9.
    BlendRow(drawn, frame, 8, 4, 30);
    const uint8_t want[8] = {170, 170, 170, 1, 5, 6, 7, 1};
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + 8), std::vector<uint8_t>(want, want + 8));
    uint8_t f3[6] = {0, 0, 0, 10, 10, 10}, d3[6] = {100, 0, 0, 10, 10, 10};
    BlendRow(d3, f3, 6, 3, 0); // 0 puts the drawing in unchanged
    EXPECT_EQ(f3[0], 100);
    // Two bytes are less than one 3-byte pixel, so nothing is written, although the drawing's
    // first byte (100) differs from the frame's 10.
    BlendRow(d3, f3 + 3, 2, 3, 0); // only whole pixels
    EXPECT_EQ(f3[3], 10);
}

TEST(Images, SavedFramesAreReadBackByIdentify)
{
    const std::string dir = ScratchDir("save");
    BITMAPINFOHEADER h;
    const auto bits = Dib(h, 64, 48);
    Write(dir + "/f.png", {'o', 'l', 'd'}); // replaced, not partly overwritten
    struct Row {
        int format;
        const char* name;
        const char* identified;
    } rows[] = {{1, "f.bmp", "BMP3"}, {2, "f.jpg", "JPEG"}, {3, "f.tif", "TIFF"}, {4, "f.png", "PNG"}};
    for (const Row& r : rows) {
        int status = -1;
        const std::string path = dir + "/" + r.name;
        ASSERT_EQ(SaveDibAsImageFile(bits.data(), h, r.format, 90, Q(path), &status), 0) << r.name;
        EXPECT_EQ(status, 0);
        EXPECT_EQ(Identify(path), std::string(r.identified) + " 64x48 8") << r.name;
    }
    EXPECT_NE(RunCommand("identify -verbose '" + dir + "/f.tif'").find("Compression: LZW"), std::string::npos);
    // Colours survive a lossless format: the bottom-up DIB's first row is the picture's last.
    const QImage png(Q(dir + "/f.png"));
    EXPECT_EQ(png.pixel(5, 47), qRgb(128, 0, 5));
    int status = -1;
    // A missing folder gives an error code and is not created.
    EXPECT_EQ(SaveDibAsImageFile(bits.data(), h, 2, 90, Q(dir + "/no/such/folder/f.jpg"), &status), 2);
    EXPECT_FALSE(QFile::exists(Q(dir + "/no")));
    // Hidden files are listed too, so a temporary file left behind by a save would fail this.
    EXPECT_EQ(QDir(Q(dir)).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"f.bmp", "f.jpg", "f.png", "f.tif"}));
}

TEST(Images, ClipboardCopyComputesTheImageSize)
{
    BITMAPINFOHEADER h;
    const auto bits = Dib(h, 1920, 1080);
    ASSERT_TRUE(CopyDibToClipboard(h, bits.data()));
    // The stride is 1920 * 3 = 5760 bytes, already a multiple of four, and 5760 * 1080 = 6220800.
    // The size is written into the caller's header.
    EXPECT_EQ(h.biSizeImage, 6220800u);
    const QImage pasted = QGuiApplication::clipboard()->image();
    EXPECT_EQ(pasted.size(), QSize(1920, 1080));
    EXPECT_EQ(pasted.pixel(7, 1079), qRgb(128, 0, 7));
}
