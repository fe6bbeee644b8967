/*
 * Squared byte differences are summed in 64-bit integers, and BgraPsnr turns the strided sum into
 * decibels.
 */
#include "tests/common/PixelLoops.h"

#include <cmath>

namespace vokt::test {

uint64_t SquaredDifference(const uint8_t* a, const uint8_t* b, size_t n)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const int d = int(a[i]) - int(b[i]);
        sum += uint64_t(d * d);
    }
    return sum;
}

uint64_t SquaredDifference(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB, size_t rowBytes,
                           size_t rows, bool skipFourth)
{
    uint64_t sum = 0;
    for (size_t y = 0; y < rows; ++y) {
        const uint8_t* ra = a + y * strideA;
        const uint8_t* rb = b + y * strideB;
        if (!skipFourth) {
            sum += SquaredDifference(ra, rb, rowBytes);
            continue;
        }
        // x restarts at 0 in each row, so bytes 3, 7, 11 and so on add nothing, whatever the
        // stride.
        for (size_t x = 0; x < rowBytes; ++x) {
            const int d = (x & 3) == 3 ? 0 : int(ra[x]) - int(rb[x]);
            sum += uint64_t(d * d);
        }
    }
    return sum;
}

double BgraPsnr(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB, size_t width, size_t height)
{
    const double sum = double(SquaredDifference(a, strideA, b, strideB, width * 4, height, true));
    // Divided by three samples a pixel, as the fourth is skipped: a difference of 1 in every
    // colour byte gives mse 1, about 48.1 dB.
    const double mse = sum / (3.0 * double(width) * double(height));
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Adds to what counts already holds, so it needs 256 initialised entries; step must not be 0.
void CountSampleValues(const uint8_t* data, size_t n, size_t first, size_t step, int64_t* counts)
{
    for (size_t i = first; i < n; i += step) ++counts[data[i]];
}

} // namespace vokt::test
