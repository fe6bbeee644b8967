// The stored-token reader on arbitrary settings text.
#include "map/MapToken.h"

#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Latin-1 turns each input byte into one character, so every input reaches DecodeMapToken, and
    // the fixed key keeps results repeatable.
    const QString text = QString::fromLatin1(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray key(32, '\x5A');
    const QByteArray iv(16, '\x3C');
    QString token;
    DecodeMapToken(text, key, iv, token);
    return 0;
}
