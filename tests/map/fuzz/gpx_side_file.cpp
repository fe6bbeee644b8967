// The GPX side file's text on arbitrary bytes: byte-order marks, odd lengths, NULs, bad UTF-8.
#include "map/MapDialog.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = DecodeGpxSideFile(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (text.indexOf(QChar(0)) >= 0)
        __builtin_trap();
    return 0;
}
