#pragma once
// A player's GetCurrentImage result as a top-down picture: the enhanced renderer fills the header and
// hands the bits alone, the windowless mixing renderers hand a packed bitmap (header, then bits).
#include <QImage>
#include <span>

#include "platform/graph/FormatBlocks.h"
#include "platform/render/RendererInterfaces.h"

namespace vokt::test {

// Takes the block (freed here); a null picture for anything but 32-bit bottom-up bits.
inline QImage StillImage(BITMAPINFOHEADER header, BYTE* block)
{
    if (!block) return {};
    const BYTE* bits = block;
    if (header.biWidth == 0) { // the header left cleared: a packed bitmap
        ReadBitmapInfoHeader(std::span<const uint8_t>(block, 40), header);
        bits = block + 40;
    }
    QImage out;
    if (header.biBitCount == 32 && header.biWidth > 0 && header.biHeight > 0)
        out = QImage(bits, header.biWidth, header.biHeight, header.biWidth * 4, QImage::Format_RGB32).mirrored();
    CoTaskMemFree(block);
    return out;
}

} // namespace vokt::test
