// The .MOI side-file reader on arbitrary bytes, directly and from a file beside a clip.
#include <QDir>
#include <QFile>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unistd.h>

#include "ps/PSDateSources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ps::RecordDate d;
    if (ps::ParseMoi(std::span<const uint8_t>(data, size), d)) {
        if (d.year < 1990 || d.year > 2999 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 || d.hour > 23 ||
            d.minute > 59 || d.second > 59)
            __builtin_trap();
        int64_t ft = 0;
        if (!ps::FileTimeFromDate(d, ft) || !(ps::DateFromFileTime(ft, false) == d)) __builtin_trap();
    }
    // Through the file reader, as the player reads it beside a .MOD file.
    static const QString dir = QDir::tempPath() + QStringLiteral("/vokt-moi-fuzz-%1").arg(getpid());
    QDir().mkpath(dir);
    QFile f(dir + QStringLiteral("/clip.moi"));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        f.write(reinterpret_cast<const char*>(data), qint64(size));
        f.close();
        ps::PSDateSource s;
        s.ReadMoiDate(dir + QStringLiteral("/CLIP.MOD"));
    }
    return 0;
}
