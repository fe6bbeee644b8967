#pragma once
// printf formatting in the C locale, whatever locale the program runs in: the texts the program prints with
// printf formats (decimal points, not commas). Any thread.
#include <QString>

// The formatted text (at most 255 characters), decoded as Latin-1.
QString CFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

#include <cstdarg>
// The same into text[256], without a QString: vsnprintf's answer (negative on a format error).
int CFormatInto(char (&text)[256], const char* format, va_list args) __attribute__((format(printf, 2, 0)));
