#pragma once
// An RGB32 picture that the filter right in front of a renderer (a metadata panel) drew as an image, hung on
// the sample in place of the sample's bytes: the renderer shows the image itself, where writing the bytes
// (bottom-up rows) and the renderer's copy of them back into an image would go over the picture twice.
// Only a filter whose peer takes decoded pictures (PeerTakesDecodedPictures) leaves the bytes unwritten;
// any other gets them as before. The image is shared, not copied: the filter draws on it again only once
// nothing else holds it (QImage::isDetached), else on another.
#include <QImage>
#include <memory>
#include <utility>

#include "platform/graph/FormatBlocks.h"
#include "platform/graph/MediaSample.h"

namespace vokt::codecs
{

class CImagePicture final : public CSampleAttachment
{
public:
    explicit CImagePicture(QImage image) : m_image(std::move(image)) {}
    // Top-down rows, Format_RGB32, the sample's width and height.
    const QImage &Image() const { return m_image; }

private:
    QImage m_image;
};

// Hangs the image (RGB32) on a sample of `type`, bottom-up 32-bit rows of the image's size, in place of its
// bytes, and sets the sample's length. False, with nothing done, for another type or size or a sample too
// small: the caller then writes the bytes.
inline bool HandImageOver(IMediaSample *out, const CMediaType &type, const QImage &image)
{
    BITMAPINFOHEADER bih;
    if (!out || image.isNull() || image.format() != QImage::Format_RGB32 || !GetBitmapInfoHeader(type, bih) ||
        bih.biBitCount != 32 || bih.biWidth != image.width() || bih.biHeight != image.height())
        return false;
    const long bytes = long(DibImageSize(bih.biWidth, bih.biHeight, bih.biBitCount));
    if (out->GetSize() < bytes)
        return false;
    SetSampleAttachment(out, std::make_shared<CImagePicture>(image));
    out->SetActualDataLength(bytes);
    return true;
}

} // namespace vokt::codecs
