#pragma once
// The loops over every sample of a picture that the tests' comparisons run. Test code builds at -O0 with
// the sanitizers, where such a loop costs tens of times what this optimised copy does; the sums are
// whole numbers, so the results are exactly the loops' own.
#include <cstddef>
#include <cstdint>

namespace vokt::test {

// Sum over n samples of (a[i] - b[i])^2.
uint64_t SquaredDifference(const uint8_t* a, const uint8_t* b, size_t n);

// The same over `rows` rows of `rowBytes` samples each, the rows `strideA` and `strideB` bytes apart;
// with skipFourth, every fourth sample (an alpha byte) is left out.
uint64_t SquaredDifference(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB, size_t rowBytes,
                           size_t rows, bool skipFourth = false);

// The PSNR in dB of two BGRA pictures `width` x `height` over their colour samples (99 when alike).
double BgraPsnr(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB, size_t width, size_t height);

// Adds to counts[v] one for each sample of value v among n bytes, taking every `step`-th from `first`
// (the alpha levels of BGRA pictures: first 3, step 4).
void CountSampleValues(const uint8_t* data, size_t n, size_t first, size_t step, int64_t* counts);

} // namespace vokt::test
