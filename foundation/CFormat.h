#pragma once
// printf formatting in the C locale, whatever locale the program runs in: the texts the program prints with
// printf formats (decimal points, not commas). Any thread.
#include <QString>

// The formatted text (at most 255 characters), decoded as Latin-1.
QString CFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
