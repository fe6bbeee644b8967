#pragma once
// Images shared by the burn-in filters and the main window: logo loading (32-bit images with
// premultiplied alpha, palette images with a GIF's transparent colour), scaled drawing, quarter turns,
// blending a drawn copy of a frame back into the frame, saving a frame as BMP, JPEG, TIFF or PNG, and
// the clipboard. Failures report through results and the thread's last error; nothing is shown here.
#include <QImage>
#include <QString>
#include <cstdint>
#include <memory>
#include <span>

#include "foundation/LastError.h"
#include "platform/graph/FormatBlocks.h"

class QPainter;

// One palette entry, in a DIB's byte order.
struct RGBQUAD {
    uint8_t rgbBlue = 0, rgbGreen = 0, rgbRed = 0, rgbReserved = 0;
};

// An image object: 32 bits per pixel (premultiplied alpha), 24 (blue, green, red) or 8 (a palette), and
// the palette index drawn as transparent (-1 for none).
class CImage {
public:
    CImage() = default;
    explicit CImage(QImage image, int transparent = -1);

    bool IsNull() const { return m_image.isNull(); }
    int GetWidth() const { return m_image.width(); }
    int GetHeight() const { return m_image.height(); }
    int GetBPP() const;
    int GetTransparentColor() const { return m_transparent; }
    void SetTransparentColor(int index) { m_transparent = index; }
    // The palette with the transparent entry cleared (256 entries; empty for images without one).
    std::vector<RGBQUAD> Palette() const;
    const QImage& Image() const { return m_image; }
    void SetImage(QImage image) { m_image = std::move(image); }

    // Draws at (x, y) in its own size: alpha images blended, the transparent palette colour left out.
    void Draw(QPainter& painter, int x, int y) const;

private:
    QImage m_image;
    int m_transparent = -1;
};

// Loads a logo; null with the last error on failure (ERROR_BAD_PATHNAME, ERROR_DIRECTORY, the open's
// error, ERROR_BAD_FILE_TYPE for a file no reader takes, ERROR_OUTOFMEMORY, ERROR_INVALID_FUNCTION).
std::unique_ptr<CImage> LoadOverlayImage(const QString& path);

// The transparent colour index of the first graphic control extension of a GIF file, or -1.
int ReadGifTransparentIndex(const QString& path);
// The same over a GIF's bytes.
int GifTransparentIndexFromBytes(std::span<const uint8_t> bytes);

// Draws the source's (0, 0, sourceWidth, sourceHeight) scaled into (0, 0, targetWidth, targetHeight) of
// the target with high-quality smoothing. 8-bit sources take the palette (when given, else their own)
// with the transparent entry transparent. False without a source picture.
bool DrawBitmapScaled(QImage& target, int targetWidth, int targetHeight, const QImage& source, int sourceWidth,
                      int sourceHeight, std::span<const RGBQUAD> palette, int transparentIndex);

// Turns the image counter-clockwise by 90, 180 or 270 degrees in place; any other angle gives false
// and changes nothing.
bool RotateImage(int angle, CImage& image, std::span<const RGBQUAD> palette, int transparentIndex);

// For each whole pixel whose first three bytes differ between the drawn copy and the frame:
// frame = (drawn x (100 - percent) + frame x percent) / 100, per byte. A fourth byte is never changed.
void BlendRow(const uint8_t* drawn, uint8_t* frame, size_t byteCount, int bytesPerPixel, int percent);

// The picture of a 24- or 32-bit DIB (bottom-up for a positive height), null when it is not one.
QImage ImageFromDib(const BITMAPINFOHEADER& header, const uint8_t* bits);

// Saves a DIB as 24-bit colour: format 2 JPEG (quality), 3 TIFF (LZW), 4 PNG, anything else BMP. The
// file gets its name only when complete; a failure leaves what had the name.
// 0 saved; 1 the encoder failed (status in *status); 2 no memory or the file cannot be created (last
// error set); 3 no encoder for the format.
int SaveDibAsImageFile(const uint8_t* bits, const BITMAPINFOHEADER& header, int format, int quality,
                       const QString& path, int* status);

// Puts the DIB on the clipboard; a header whose image size is 0 gets it computed first.
bool CopyDibToClipboard(BITMAPINFOHEADER& header, const uint8_t* bits);
