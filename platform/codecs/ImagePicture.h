#pragma once
// An RGB32 picture that the filter right in front of a renderer (a metadata panel) drew as an image, hung on
// the sample in place of the sample's bytes: the renderer shows the image itself, where writing the bytes
// (bottom-up rows) and the renderer's copy of them back into an image would go over the picture twice.
// Only a filter whose peer takes decoded pictures (PeerTakesDecodedPictures) leaves the bytes unwritten;
// any other gets them as before. The image is shared, not copied: the filter draws on it again only once
// nothing else holds it (QImage::isDetached), else on another.
#include <QImage>
#include <QRect>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/graph/FormatBlocks.h"
#include "platform/graph/MediaSample.h"

namespace vokt::codecs
{

class CImagePicture final : public CSampleAttachment
{
public:
    CImagePicture(QImage image, uint64_t serial, QRect changed)
        : m_image(std::move(image)), m_serial(serial), m_changed(changed)
    {
    }
    // Top-down rows, Format_RGB32, the sample's width and height.
    const QImage &Image() const { return m_image; }
    // The filter's count of the images it handed over (0: not counted), and where this one differs from the
    // one counted before it (null: nowhere). A renderer that showed that one redraws only the area changed.
    uint64_t Serial() const { return m_serial; }
    QRect Changed() const { return m_changed; }

private:
    QImage m_image;
    uint64_t m_serial = 0;
    QRect m_changed;
};

// Hangs the image (RGB32) on a sample of `type`, bottom-up 32-bit rows of the image's size, in place of its
// bytes, and sets the sample's length. False, with nothing done, for another type or size or a sample too
// small: the caller then writes the bytes.
inline bool HandImageOver(IMediaSample *out, const CMediaType &type, const QImage &image, uint64_t serial,
                          QRect changed)
{
    BITMAPINFOHEADER bih;
    if (!out || image.isNull() || image.format() != QImage::Format_RGB32 || !GetBitmapInfoHeader(type, bih) ||
        bih.biBitCount != 32 || bih.biWidth != image.width() || bih.biHeight != image.height())
        return false;
    const long bytes = long(DibImageSize(bih.biWidth, bih.biHeight, bih.biBitCount));
    if (out->GetSize() < bytes)
        return false;
    SetSampleAttachment(out, std::make_shared<CImagePicture>(image, serial, changed));
    out->SetActualDataLength(bytes);
    return true;
}

} // namespace vokt::codecs
