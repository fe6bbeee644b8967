/*
 * Loads overlay pictures, draws, turns and blends them, and turns DIB frames into image files or
 * clipboard pictures. LoadOverlayImage brings what Qt's reader returns into one of three forms:
 * 8-bit palette, premultiplied 32-bit or 24-bit BGR. For a GIF it also reads the raw bytes,
 * because the palette indices and the transparent index are needed beside the decoded pixels.
 * Drawing goes through Drawable, which makes the transparent index see-through just before
 * painting. Saving and copying both start from ImageFromDib, and failures in loading, saving and
 * copying are told through the last-error value.
 */
#include "foundation/Images.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QTransform>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "foundation/FileAccess.h"
#include "platform/NewOutputFile.h"

namespace {

// Status values of a failed save: an encoder failure and a file failure.
constexpr int kStatusGenericError = 1;
constexpr int kStatusWin32Error = 7;

bool IsPaletteFormat(QImage::Format f)
{
    return f == QImage::Format_Indexed8 || f == QImage::Format_Mono || f == QImage::Format_MonoLSB;
}

// The colour table of an 8-bit picture: the palette given (else the picture's own), every entry opaque,
// the transparent one transparent black.
QList<QRgb> DrawingColours(const QImage& source, std::span<const RGBQUAD> palette, int transparentIndex)
{
    // The table is filled up to 256 entries with opaque black, so any 8-bit pixel value has a
    // colour. An index of -1 leaves every entry opaque.
    QList<QRgb> colours;
    if (!palette.empty()) {
        for (const RGBQUAD& q : palette) colours << qRgba(q.rgbRed, q.rgbGreen, q.rgbBlue, 255);
    } else {
        for (QRgb c : source.colorTable()) colours << (c | 0xFF000000u);
    }
    while (colours.size() < 256) colours << qRgba(0, 0, 0, 255);
    if (transparentIndex >= 0 && transparentIndex < colours.size()) colours[transparentIndex] = qRgba(0, 0, 0, 0);
    return colours;
}

// The source as it is drawn: 8-bit pictures with their drawing colours.
QImage Drawable(const QImage& source, std::span<const RGBQUAD> palette, int transparentIndex)
{
    if (source.format() != QImage::Format_Indexed8) return source;
    QImage copy = source;
    copy.setColorTable(DrawingColours(source, palette, transparentIndex));
    return copy;
}

// Reads GIF bytes from a file or from memory, with the same steps for both.
struct FileGifSource {
    FileHandle h;
    // A short read counts as failure, so the parser never works on bytes that were not filled.
    bool Read(uint8_t* p, DWORD n) { return ReadFileBytes(p, h, n) == n && !g_bFileShortRead; }
    bool Skip(DWORD n) { return SeekFile(FILE_CURRENT, h, LONGLONG(n)) >= 0; }
};
struct SpanGifSource {
    std::span<const uint8_t> b;
    size_t at = 0;
    bool Read(uint8_t* p, DWORD n)
    {
        // at never passes the size, since Skip clamps it, so the subtraction cannot wrap round.
        if (n > b.size() - at) return false;
        std::copy_n(b.data() + at, n, p);
        at += n;
        return true;
    }
    bool Skip(DWORD n)
    {
        // Seeking past the end succeeds; the next read then fails.
        at = std::min(b.size(), at + n);
        return true;
    }
};

// Finds the transparent colour index by walking the GIF blocks ahead of the first image; -1 means
// none was found or the bytes are damaged or not a GIF. Nothing is decoded, and Source supplies
// only Read and Skip.
template <class Source>
int GifTransparentIndex(Source& src)
{
    uint8_t head[13];
    if (!src.Read(head, 13) || head[0] != 'G' || head[1] != 'I' || head[2] != 'F' || head[3] != '8') return -1;
    // Bit 7 says that a global colour table follows, the low three bits its size: 0 gives 3 << 1 =
    // 6 bytes, 7 gives 3 << 8 = 768, which just fills the buffer. It is read only to get past it.
    if (head[10] & 0x80) {
        uint8_t table[768];
        if (!src.Read(table, 3u << ((head[10] & 7) + 1))) return -1;
    }
    for (;;) {
        uint8_t b;
        // 0x21 starts an extension. Any other byte, such as an image descriptor or the trailer,
        // ends the search.
        if (!src.Read(&b, 1) || b != 0x21) return -1;
        uint8_t label;
        if (!src.Read(&label, 1)) return -1;
        if (label == 0xF9) {
            uint8_t size, gce[4];
            if (!src.Read(&size, 1) || !src.Read(gce, 4)) return -1;
            // Bit 0 of the flags tells whether the index in the last of the four bytes is valid.
            if (gce[0] & 1) return gce[3];
            continue; // the next byte read is the block terminator, which ends the search
        }
        // Other extensions are chains of sub-blocks, each led by its length and closed by a 0
        // byte: 11, eleven bytes, 3, three bytes, 0 is passed in two skips.
        for (;;) {
            uint8_t n;
            if (!src.Read(&n, 1)) return -1;
            if (n == 0) break;
            if (!src.Skip(n)) return -1;
        }
    }
}

// The global colour table of GIF bytes (empty when there is none or the bytes are not a GIF).
QList<QRgb> GifGlobalColours(std::span<const uint8_t> b)
{
    QList<QRgb> colours;
    if (b.size() < 13 || b[0] != 'G' || b[1] != 'I' || b[2] != 'F' || b[3] != '8' || !(b[10] & 0x80)) return colours;
    // The same size code counted in colours: 7 gives 256 entries, so the header and table need 13
    // + 768 = 781 bytes, as many as LoadOverlayImage reads.
    const size_t entries = size_t(2) << (b[10] & 7);
    if (b.size() < 13 + 3 * entries) return colours;
    for (size_t i = 0; i < entries; ++i)
        colours << qRgb(b[13 + 3 * i], b[14 + 3 * i], b[15 + 3 * i]);
    return colours;
}

// The reader gives GIFs as 32-bit pictures: back to the file's palette indices, the fully transparent
// pixels at the transparent index. A null image when a colour is not in the palette.
QImage ToGifPalette(const QImage& read, const QList<QRgb>& colours, int transparent)
{
    QHash<QRgb, int> index;
    for (int i = colours.size() - 1; i >= 0; --i) index.insert(colours[i], i); // the first entry wins
    const QImage argb = read.convertToFormat(QImage::Format_ARGB32);
    QImage out(argb.size(), QImage::Format_Indexed8);
    out.setColorTable(colours);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* src = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        uchar* dst = out.scanLine(y);
        for (int x = 0; x < argb.width(); ++x) {
            int i;
            if (qAlpha(src[x]) == 0 && transparent >= 0 && transparent < colours.size()) {
                i = transparent;
            } else {
                // The table holds opaque colours, so alpha is forced to 255 before the lookup.
                // Without a usable transparent index, even a clear pixel is looked up by its
                // colour.
                const auto it = index.constFind(src[x] | 0xFF000000u);
                if (it == index.constEnd()) return QImage();
                i = *it;
            }
            dst[x] = uchar(i);
        }
    }
    return out;
}

} // namespace

// ---- CImage -------------------------------------------------------------------------------------

CImage::CImage(QImage image, int transparent) : m_image(std::move(image)), m_transparent(transparent) {}

int CImage::GetBPP() const
{
    // Only premultiplied ARGB counts as 32 and palette formats, mono included, count as 8;
    // whatever else is held reports 24.
    if (m_image.isNull()) return 0;
    if (IsPaletteFormat(m_image.format())) return 8;
    return m_image.format() == QImage::Format_ARGB32_Premultiplied ? 32 : 24;
}

std::vector<RGBQUAD> CImage::Palette() const
{
    std::vector<RGBQUAD> p;
    if (m_image.format() != QImage::Format_Indexed8) return p;
    // Alpha is not carried over: the transparent entry comes out as plain black, so callers need
    // the transparent index as well.
    for (QRgb c : DrawingColours(m_image, {}, m_transparent))
        p.push_back(RGBQUAD{uint8_t(qBlue(c)), uint8_t(qGreen(c)), uint8_t(qRed(c)), 0});
    return p;
}

void CImage::Draw(QPainter& painter, int x, int y) const
{
    if (m_image.isNull()) return;
    painter.drawImage(x, y, Drawable(m_image, {}, m_transparent));
}

// ---- loading ------------------------------------------------------------------------------------

std::unique_ptr<CImage> LoadOverlayImage(const QString& path)
{
    if (path.isEmpty()) {
        SetLastError(ERROR_BAD_PATHNAME);
        return nullptr;
    }
    struct stat st {};
    // Checked before opening, so that a missing path and a directory each leave their own error
    // code.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return nullptr;
    }
    // Held open while loading: the picture read is the file that was checked.
    UniqueFileHandle handle(OpenFileForRead(path));
    if (!handle) return nullptr;
    QFile file;
    // The descriptor stays owned by handle; DontCloseHandle keeps the QFile from closing it too.
    if (!file.open(FileDescriptor(handle.get()), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    QImageReader reader(&file);
    const bool gif = reader.format() == "gif";
    QImage image = reader.read();
    file.close();
    handle.reset();
    if (image.isNull()) {
        switch (reader.error()) {
        case QImageReader::UnsupportedFormatError:
        case QImageReader::InvalidDataError: SetLastError(ERROR_BAD_FILE_TYPE); break;
        default: SetLastError(ERROR_INVALID_FUNCTION); break;
        }
        return nullptr;
    }

    int transparent = -1;
    if (gif) {
        // A palette picture, whatever depth the reader gave it.
        std::vector<uint8_t> head(13 + 768);
        UniqueFileHandle again(OpenFileForRead(path));
        const DWORD got = again ? ReadFileBytesAt(head.data(), again.get(), DWORD(head.size()), 0) : 0;
        head.resize(got);
        const int index = ReadGifTransparentIndex(path);
        const QImage indexed = ToGifPalette(image, GifGlobalColours(head), index);
        // A null result, for instance when a pixel's colour is outside the global table, keeps the
        // reader's picture, and the branches below choose its form by format.
        if (!indexed.isNull()) {
            image = indexed;
            transparent = index;
        }
    }
    if (image.format() == QImage::Format_Indexed8 && transparent >= 0) {
        // Already the file's palette.
    } else if (IsPaletteFormat(image.format())) {
        // Mono formats become 8-bit here, and alpha in the colour table is dropped: in a palette
        // picture only the transparent index makes pixels clear. For files that are not GIFs the
        // lookup below gives -1.
        image = image.convertToFormat(QImage::Format_Indexed8);
        QList<QRgb> opaque;
        for (QRgb c : image.colorTable()) opaque << (c | 0xFF000000u);
        image.setColorTable(opaque);
        const int index = ReadGifTransparentIndex(path);
        if (index >= 0) transparent = index;
    } else if (image.hasAlphaChannel()) {
        // Premultiplied by integer division, as the blending of the frames expects.
        image = image.convertToFormat(QImage::Format_ARGB32);
        // With alpha 128, a channel of 200 becomes 200 * 128 / 255 = 100, the fraction dropped.
        for (int y = 0; y < image.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const QRgb c = row[x];
                const int a = qAlpha(c);
                row[x] = qRgba(qRed(c) * a / 255, qGreen(c) * a / 255, qBlue(c) * a / 255, a);
            }
        }
        // Only the label changes, since the pixels are already multiplied; convertToFormat would
        // multiply them a second time.
        image.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
    } else {
        image = image.convertToFormat(QImage::Format_BGR888);
    }
    if (image.isNull()) {
        SetLastError(ERROR_OUTOFMEMORY);
        return nullptr;
    }
    SetLastError(0);
    return std::make_unique<CImage>(std::move(image), transparent);
}

int ReadGifTransparentIndex(const QString& path)
{
    UniqueFileHandle handle(OpenFileForRead(path));
    if (!handle) return -1;
    FileGifSource src{handle.get()};
    return GifTransparentIndex(src);
}

int GifTransparentIndexFromBytes(std::span<const uint8_t> bytes)
{
    SpanGifSource src{bytes};
    return GifTransparentIndex(src);
}

// ---- drawing ------------------------------------------------------------------------------------

bool DrawBitmapScaled(QImage& target, int targetWidth, int targetHeight, const QImage& source, int sourceWidth,
                      int sourceHeight, std::span<const RGBQUAD> palette, int transparentIndex)
{
    // The top-left sourceWidth by sourceHeight part is stretched over the target rectangle. Pixels
    // of the transparent index leave the target as it was.
    if (source.isNull() || target.isNull()) return false;
    QPainter p(&target);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(QRect(0, 0, targetWidth, targetHeight), Drawable(source, palette, transparentIndex),
                QRect(0, 0, sourceWidth, sourceHeight));
    return true;
}

// Turns the picture counter-clockwise by a quarter, half or three quarters: angle 90 becomes 270
// clockwise for Qt. Other angles, 0 included, are refused. The picture is replaced only on
// success, and its transparent index then becomes the one passed in, so -1 clears it.
bool RotateImage(int angle, CImage& image, std::span<const RGBQUAD> palette, int transparentIndex)
{
    if (angle != 90 && angle != 180 && angle != 270) return false;
    if (image.IsNull()) return false;
    // Qt turns clockwise for positive angles; quarter turns move whole pixels, so nothing is resampled.
    QImage turned = image.Image().transformed(QTransform().rotate(360 - angle));
    if (turned.isNull()) return false;
    if (turned.format() == QImage::Format_Indexed8 && !palette.empty()) {
        QList<QRgb> colours;
        for (const RGBQUAD& q : palette) colours << qRgb(q.rgbRed, q.rgbGreen, q.rgbBlue);
        turned.setColorTable(colours);
    }
    image.SetImage(std::move(turned));
    image.SetTransparentColor(transparentIndex);
    return true;
}

// Mixes a drawn row into the frame. percent is the share of the old frame that stays: 0 takes the
// drawn pixel, 100 keeps the frame. With drawn 200, frame 100 and percent 25 the result is (200 *
// 75 + 100 * 25) / 100 = 175. It must lie in 0..100, or the byte may wrap. A fourth byte per pixel
// is left alone.
void BlendRow(const uint8_t* drawn, uint8_t* frame, size_t byteCount, int bytesPerPixel, int percent)
{
    if (bytesPerPixel < 3) return;
    const size_t pixels = byteCount / size_t(bytesPerPixel);
    for (size_t i = 0; i < pixels; ++i, drawn += bytesPerPixel, frame += bytesPerPixel) {
        if (drawn[0] == frame[0] && drawn[1] == frame[1] && drawn[2] == frame[2]) continue;
        for (int k = 0; k < 3; ++k) frame[k] = uint8_t((drawn[k] * (100 - percent) + frame[k] * percent) / 100);
    }
}

// ---- saving and the clipboard -------------------------------------------------------------------

QImage ImageFromDib(const BITMAPINFOHEADER& h, const uint8_t* bits)
{
    if (!bits || h.biWidth <= 0 || h.biHeight == 0 || (h.biBitCount != 24 && h.biBitCount != 32)) return QImage();
    const int width = int(h.biWidth), height = int(h.biHeight < 0 ? -h.biHeight : h.biHeight);
    // DIB rows are padded to four bytes: 5 pixels of 24 bits are 120 bits, rounded up to 128, so
    // 16 bytes of which 15 are copied. bits must hold this stride for every row.
    const qsizetype stride = ((qsizetype(h.biBitCount) * width + 31) & ~qsizetype(31)) / 8;
    const QImage::Format format = h.biBitCount == 24 ? QImage::Format_BGR888 : QImage::Format_RGB32;
    QImage image(width, height, format);
    if (image.isNull()) return image;
    const qsizetype rowBytes = qsizetype(width) * (h.biBitCount / 8);
    for (int y = 0; y < height; ++y) {
        // A positive height means the bottom row is stored first, so rows are taken in reverse; a
        // negative one is already top-down.
        const int from = h.biHeight > 0 ? height - 1 - y : y;
        std::memcpy(image.scanLine(y), bits + qsizetype(from) * stride, size_t(rowBytes));
    }
    return image;
}

// Returns 0 when saved, 1 when encoding fails, 2 for an unusable picture or a file failure, and 3
// when Qt has no writer for the format. status is written only on success and for encoder and file
// failures, so the caller must give it a starting value.
int SaveDibAsImageFile(const uint8_t* bits, const BITMAPINFOHEADER& header, int format, int quality,
                       const QString& path, int* status)
{
    QImage image = ImageFromDib(header, bits);
    if (image.isNull()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 2;
    }
    QByteArray codec = "bmp";
    if (format == 2) codec = "jpeg";
    else if (format == 3) codec = "tiff";
    else if (format == 4) codec = "png";
    if (!QImageWriter::supportedImageFormats().contains(codec)) {
        SetLastError(0);
        return 3;
    }
    image = image.convertToFormat(QImage::Format_RGB888); // every format is saved as 24-bit colour
    if (image.isNull()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 2;
    }
    // A new output: written under a temporary name beside the final one and named only when complete.
    CNewOutputFile out;
    if (!out.Create(path)) {
        SetLastErrorFromErrno(out.Error());
        if (status) *status = kStatusWin32Error;
        return 2;
    }
    bool written;
    {
        // The inner block ends the QFile before Commit or Discard, while the descriptor stays with
        // out. The flush is part of the test, because buffered bytes may fail to reach the disk
        // after the writer reported success.
        QFile file;
        written = file.open(out.Fd(), QIODevice::WriteOnly, QFileDevice::DontCloseHandle);
        if (written) {
            QImageWriter writer(&file, codec);
            if (format == 2) writer.setQuality(quality);
            if (format == 3) writer.setCompression(1); // LZW
            written = writer.write(image) && file.flush();
        }
    }
    if (!written) {
        out.Discard();
        if (status) *status = kStatusGenericError;
        return 1;
    }
    if (!out.Commit()) {
        SetLastErrorFromErrno(out.Error());
        if (status) *status = kStatusWin32Error;
        return 2;
    }
    if (status) *status = 0;
    SetLastError(0);
    return 0;
}

bool CopyDibToClipboard(BITMAPINFOHEADER& header, const uint8_t* bits)
{
    // The clipboard needs a GUI application; the cast also fails when there is no application
    // object or only a console one.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    // Fills in the caller's own header, which stays changed even if the copy then fails. The
    // product is formed in 64 bits: 1920 by 1080 at 24 bits gives 5760 * 1080 = 6,220,800 bytes.
    if (header.biSizeImage == 0) {
        const int64_t rowBytes = ((int64_t(header.biBitCount) * header.biWidth + 31) & ~int64_t(31)) / 8;
        header.biSizeImage = DWORD(rowBytes * (header.biHeight < 0 ? -int64_t(header.biHeight) : header.biHeight));
    }
    const QImage image = ImageFromDib(header, bits);
    if (image.isNull()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    // The image owns a copy of the pixels, so the caller may free bits after the return.
    QGuiApplication::clipboard()->setImage(image);
    return true;
}
