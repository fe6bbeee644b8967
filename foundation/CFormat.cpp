#include "foundation/CFormat.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <locale.h>

QString CFormat(const char* format, ...)
{
    // The calling thread uses the C locale for the call only (the process may run in the user's locale).
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    const locale_t previous = c ? uselocale(c) : locale_t(0);
    char buffer[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (c) uselocale(previous);
    if (n < 0) return QString();
    return QString::fromLatin1(buffer);
}
