// The JPEG segment walk and EXIF directory decoding of thumbnail files on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/ThmExif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    ExifInfo info;
    ThmExifValues values;
    ParseThmExif(info, bytes, values);
    // The data as the APP1 segment itself, so directories are reached without a JPEG around them.
    DecodeExifSegment(info, bytes);
    ClearExifInfo(info);
    return 0;
}
