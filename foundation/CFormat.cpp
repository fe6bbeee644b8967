#include "foundation/CFormat.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <locale.h>

int CFormatInto(char (&text)[256], const char* format, va_list args)
{
    // The calling thread uses the C locale for the call only (the process may run in the user's locale).
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    const locale_t previous = c ? uselocale(c) : locale_t(0);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    if (c) uselocale(previous);
    return n;
}

QString CFormat(const char* format, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, format);
    const int n = CFormatInto(buffer, format, args);
    va_end(args);
    if (n < 0) return QString();
    return QString::fromLatin1(buffer);
}
