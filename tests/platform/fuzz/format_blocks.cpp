// Format blocks arrive inside media types built from file headers: every reader must refuse short
// or inconsistent bytes, and what it accepts must write back to the same record.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/graph/FormatBlocks.h"

namespace {
// Parses the input, writes the record into a fresh buffer and parses that again; a refused or
// different second result aborts, which the fuzzer reports as a crash. Input the reader refuses
// ends the check quietly. The writer gets a bare pointer, so size must cover everything it writes.
template <class T, class R, class W>
void RoundTrip(std::span<const uint8_t> in, R read, W write, size_t size)
{
    T v{};
    if (!read(in, v)) return;
    std::vector<uint8_t> out(size);
    write(v, out.data());
    T back{};
    if (!read(std::span<const uint8_t>(out), back) || !(back == v)) std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::span<const uint8_t> in(data, size);
    RoundTrip<BITMAPINFOHEADER>(in, ReadBitmapInfoHeader, WriteBitmapInfoHeader, 40);
    RoundTrip<VIDEOINFOHEADER>(in, ReadVideoInfoHeader, WriteVideoInfoHeader, 88);
    RoundTrip<VIDEOINFOHEADER2>(in, ReadVideoInfoHeader2, WriteVideoInfoHeader2, 112);
    RoundTrip<DVINFO>(in, ReadDvInfo, WriteDvInfo, 32);
    RoundTrip<MPEG2_TRANSPORT_STRIDE>(in, ReadMpeg2TransportStride, WriteMpeg2TransportStride, 12);
    // The four audio readers are only run on the bytes: their results are ignored and nothing is
    // written back.
    WAVEFORMATEX wf{};
    ReadWaveFormatEx(in, wf);
    WAVEFORMATEXTENSIBLE wfx{};
    ReadWaveFormatExtensible(in, wfx);
    MPEG1WAVEFORMAT m1{};
    ReadMpeg1WaveFormat(in, m1);
    MPEGLAYER3WAVEFORMAT m3{};
    ReadMpegLayer3WaveFormat(in, m3);
    MPEG2VIDEOINFO m2{};
    if (ReadMpeg2VideoInfo(in, m2)) {
        // The sequence header varies in length, so the buffer size comes from the parsed record.
        // The second read must succeed, but its fields are not compared.
        std::vector<uint8_t> out(Mpeg2VideoInfoSize(m2.sequenceHeader.size()));
        WriteMpeg2VideoInfo(m2, out.data());
        MPEG2VIDEOINFO back{};
        if (!ReadMpeg2VideoInfo(std::span<const uint8_t>(out), back)) std::abort();
    }
    return 0;
}
