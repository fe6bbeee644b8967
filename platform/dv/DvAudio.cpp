#include "platform/dv/DvAudio.h"

#include <algorithm>
#include <cstring>

namespace vokt::dv {

namespace {

// Per-frame sample counts of IEC 61834-2 (table "number of audio samples per frame").
struct SampleCountRow {
    int sequences;
    int rate;
    int min;
    int max;
    int num; // frames per second = num / den
    int den;
};
constexpr SampleCountRow kSampleCounts[] = {
    {10, 48000, 1580, 1620, 30000, 1001}, {10, 44100, 1452, 1489, 30000, 1001},
    {10, 32000, 1053, 1080, 30000, 1001}, {12, 48000, 1896, 1944, 25, 1},
    {12, 44100, 1742, 1786, 25, 1},       {12, 32000, 1264, 1296, 25, 1},
};

const SampleCountRow* FindRow(int sequences, int rate)
{
    for (const auto& r : kSampleCounts)
        if (r.sequences == sequences && r.rate == rate) return &r;
    return nullptr;
}

// Shuffle of IEC 61834-2: sample n of a channel lies in DIF sequence Ds (within the channel's half of
// the frame), audio block Da, at data step n / (9 × half) of the block.
struct Place {
    int seq;
    int block;
    int step;
};
constexpr Place PlaceOf(int n, int half)
{
    const int stride = 9 * half; // 45 for 525/60, 54 for 625/50
    return {(n / 3 + 2 * (n % 3)) % half, 3 * (n % 3) + (n % stride) / (stride / 3), n / stride};
}

bool ValidFormat(int bits, int rate) { return bits == 16 ? rate != 0 : bits == 12 && rate == 32000; }

} // namespace

int SequenceCount(size_t frameSize)
{
    if (frameSize == kFrameSize525) return 10;
    if (frameSize == kFrameSize625) return 12;
    return 0;
}

int SampleRateOfCode(int smp)
{
    switch (smp) {
    case 0: return 48000;
    case 1: return 44100;
    case 2: return 32000;
    default: return 0;
    }
}

int CodeOfSampleRate(int rate)
{
    switch (rate) {
    case 48000: return 0;
    case 44100: return 1;
    case 32000: return 2;
    default: return -1;
    }
}

std::pair<int, int> SamplesPerFrameRange(int sequences, int rate)
{
    const SampleCountRow* r = FindRow(sequences, rate);
    return r ? std::pair{r->min, r->max} : std::pair{0, 0};
}

int NominalSamplesPerFrame(int sequences, int rate, int64_t frameNumber)
{
    const SampleCountRow* r = FindRow(sequences, rate);
    if (!r || frameNumber < 0) return 0;
    // Running total rounded down at each frame end, so the counts follow the exact rate.
    auto total = [&](int64_t frames) { return frames * rate * r->den / r->num; };
    return int(total(frameNumber + 1) - total(frameNumber));
}

std::optional<AauxSource> FindAauxSource(std::span<const uint8_t> frame, int firstSeq, int endSeq)
{
    for (int s = firstSeq; s < endSeq; ++s) {
        for (int k = 0; k < kAudioBlocksPerSequence; ++k) {
            const size_t at = AudioBlockOffset(s, k) + 3;
            if (at + 5 > frame.size()) return std::nullopt;
            if (frame[at] == kPackAauxSource) {
                AauxSource src;
                std::memcpy(src.pc.data(), &frame[at + 1], 4);
                return src;
            }
        }
    }
    return std::nullopt;
}

DvAudioFormat ReadAudioFormat(std::span<const uint8_t> frame)
{
    DvAudioFormat f;
    f.sequences = SequenceCount(frame.size());
    if (f.sequences == 0) return f;
    const int half = f.sequences / 2;
    const auto first = FindAauxSource(frame, 0, half);
    if (!first) return f;
    f.source = *first;
    f.secondSource = FindAauxSource(frame, half, f.sequences);
    f.sampleRate = SampleRateOfCode(first->smp());
    f.bits = first->quant() == 0 ? 16 : first->quant() == 1 ? 12 : 0;
    if (!ValidFormat(f.bits, f.sampleRate)) return f;
    const auto [min, max] = SamplesPerFrameRange(f.sequences, f.sampleRate);
    f.samples = std::min(min + first->afSize(), max);
    f.unlocked = first->unlocked();
    f.pairs = 1;
    // Four-channel 12-bit audio keeps its second pair in the second half of the sequences; a pack
    // there with audio mode 0xF says that pair holds nothing.
    if (f.bits == 12 && f.secondSource && f.secondSource->audioMode() != 0xF && f.secondSource->smp() == 2 &&
        f.secondSource->quant() == 1)
        f.pairs = 2;
    f.valid = true;
    return f;
}

int16_t Expand12(uint16_t code)
{
    // Sign-extend the 12-bit code, then undo the segment compression of IEC 61834-2: segments of
    // 256 codes whose step doubles away from zero.
    const uint16_t x = (code & 0x800) ? uint16_t(code | 0xF000) : uint16_t(code & 0x0FFF);
    const int seg = (x >> 8) & 0xF;
    if (seg < 2 || seg > 13) return int16_t(x);
    if (seg < 8) {
        const int k = seg - 1;
        return int16_t(uint16_t((x - 256 * k) << k));
    }
    const int k = 14 - seg;
    return int16_t(uint16_t(((x + 256 * k + 1) << k) - 1));
}

namespace {

struct CompressTable {
    std::array<uint16_t, 65536> code{};
    CompressTable()
    {
        // Every 16-bit value maps to the code whose expansion is the largest not above it.
        std::array<std::pair<int, uint16_t>, 4095> points{};
        size_t n = 0;
        for (uint16_t c = 0; c < 4096; ++c)
            if (c != 0x800) points[n++] = {Expand12(c), c};
        std::sort(points.begin(), points.begin() + n);
        size_t i = 0;
        for (int v = -32768; v <= 32767; ++v) {
            while (i + 1 < n && points[i + 1].first <= v) ++i;
            code[uint16_t(int16_t(v))] = points[i].second;
        }
    }
};

const CompressTable& Table()
{
    static const CompressTable t;
    return t;
}

} // namespace

uint16_t Compress12(int16_t value) { return Table().code[uint16_t(value)]; }

namespace {

// Where each sample of the first channel (16-bit) or first pair (12-bit) lies in a frame, worked out once
// per system: the shuffle's divisions cost more than the decoding itself. The other channel or pair is
// the same place `half` sequences on.
struct SampleOffsets {
    static constexpr int kMaxSamples = 1944; // the most a frame of either system carries
    std::array<uint32_t, kMaxSamples> at16{}, at12{};
    explicit SampleOffsets(int half)
    {
        for (int n = 0; n < kMaxSamples; ++n) {
            const Place p = PlaceOf(n, half);
            at16[size_t(n)] = uint32_t(AudioBlockOffset(p.seq, p.block) + 8 + 2 * size_t(p.step));
            at12[size_t(n)] = uint32_t(AudioBlockOffset(p.seq, p.block) + 8 + 3 * size_t(p.step));
        }
    }
};

const SampleOffsets& OffsetsOf(int half)
{
    static const SampleOffsets five(5), six(6);
    return half == 5 ? five : six;
}

} // namespace

bool DecodeAudio(std::span<const uint8_t> frame, const DvAudioFormat& format, int pair, std::vector<int16_t>& out)
{
    if (!format.valid || pair < 0 || pair >= format.pairs) return false;
    const int sequences = SequenceCount(frame.size());
    if (sequences == 0 || sequences != format.sequences) return false;
    const int half = sequences / 2;
    const int samples = std::clamp(format.samples, 0, SampleOffsets::kMaxSamples);
    const size_t base = out.size();
    out.resize(base + size_t(samples) * 2);
    int16_t* pcm = out.data() + base;
    const SampleOffsets& places = OffsetsOf(half);
    const uint8_t* f = frame.data();
    if (format.bits == 16) {
        const uint8_t* other = f + size_t(half) * kDifSequenceSize;
        for (int n = 0; n < samples; ++n) {
            const uint32_t at = places.at16[size_t(n)];
            const uint16_t l = uint16_t((f[at] << 8) | f[at + 1]);
            const uint16_t r = uint16_t((other[at] << 8) | other[at + 1]);
            pcm[2 * n] = l == 0x8000 ? 0 : int16_t(l);
            pcm[2 * n + 1] = r == 0x8000 ? 0 : int16_t(r);
        }
    } else {
        const uint8_t* p = f + size_t(pair) * size_t(half) * kDifSequenceSize;
        for (int n = 0; n < samples; ++n) {
            const uint8_t* b = p + places.at12[size_t(n)];
            const uint16_t l = uint16_t((b[0] << 4) | (b[2] >> 4));
            const uint16_t r = uint16_t((b[1] << 4) | (b[2] & 0x0F));
            pcm[2 * n] = l == 0x800 ? 0 : Expand12(l);
            pcm[2 * n + 1] = r == 0x800 ? 0 : Expand12(r);
        }
    }
    return true;
}

namespace {

// Rewrites the AAUX source packs of sequences [firstSeq, endSeq): only AF_SIZE when the layout
// stays, the whole pack when it changes; a half without any source pack gets one at the standard
// place (audio block 3 of even, block 0 of odd sequences) when that place is empty.
void WriteSourcePacks(std::span<uint8_t> frame, int firstSeq, int endSeq, int sequences, bool keepLayout, int bits,
                      int rate, int samples, int audioMode, bool unlocked)
{
    const auto [min, max] = SamplesPerFrameRange(sequences, rate);
    (void)max;
    const uint8_t afSize = uint8_t((samples - min) & 0x3F);
    AauxSource fresh;
    fresh.pc[0] = uint8_t((unlocked ? 0x80 : 0) | 0x40 | afSize);
    fresh.pc[1] = uint8_t(audioMode & 0x0F); // one channel per block, independent channels
    fresh.pc[2] = uint8_t(0x80 | 0x40 | (sequences == 12 ? 0x20 : 0) | 0);
    fresh.pc[3] = uint8_t(0x80 | (CodeOfSampleRate(rate) << 3) | (bits == 12 ? 1 : 0));
    bool any = false;
    for (int s = firstSeq; s < endSeq; ++s) {
        for (int k = 0; k < kAudioBlocksPerSequence; ++k) {
            uint8_t* pack = &frame[AudioBlockOffset(s, k) + 3];
            if (pack[0] != kPackAauxSource) continue;
            any = true;
            if (keepLayout)
                pack[1] = uint8_t((pack[1] & 0xC0) | afSize);
            else
                std::memcpy(pack + 1, fresh.pc.data(), 4);
        }
    }
    if (any) return;
    for (int s = firstSeq; s < endSeq; ++s) {
        uint8_t* pack = &frame[AudioBlockOffset(s, (s % 2 == 0) ? 3 : 0) + 3];
        if (pack[0] != 0xFF) continue;
        pack[0] = kPackAauxSource;
        std::memcpy(pack + 1, fresh.pc.data(), 4);
    }
}

} // namespace

bool EncodeAudio(std::span<uint8_t> frame, const int16_t* stereo, int samples, int sampleRate)
{
    const int sequences = SequenceCount(frame.size());
    if (sequences == 0 || CodeOfSampleRate(sampleRate) < 0) return false;
    const auto [min, max] = SamplesPerFrameRange(sequences, sampleRate);
    if (samples < min || samples > max || (!stereo && samples > 0)) return false;
    const int half = sequences / 2;
    const DvAudioFormat old = ReadAudioFormat(frame);
    const bool twelve = old.valid && old.bits == 12 && sampleRate == 32000;
    const int bits = twelve ? 12 : 16;
    const bool keepLayout = old.valid && old.bits == bits && old.sampleRate == sampleRate;
    const bool unlocked = old.valid ? old.unlocked : true;

    // Data bytes of the blocks being written: the first half for 12-bit, all for 16-bit. A changed
    // layout starts from silence so no stale samples stay in unused places.
    const int endSeq = twelve ? half : sequences;
    if (!keepLayout) {
        for (int s = 0; s < endSeq; ++s)
            for (int k = 0; k < kAudioBlocksPerSequence; ++k)
                std::memset(&frame[AudioBlockOffset(s, k) + 8], 0, kDifBlockSize - 8);
    }
    const SampleOffsets& places = OffsetsOf(half);
    uint8_t* f = frame.data();
    for (int n = 0; n < samples; ++n) {
        if (!twelve) {
            for (int ch = 0; ch < 2; ++ch) {
                int16_t v = stereo[2 * n + ch];
                if (v == -32768) v = -32767; // 0x8000 marks an error sample
                uint8_t* b = f + size_t(ch * half) * kDifSequenceSize + places.at16[size_t(n)];
                b[0] = uint8_t(uint16_t(v) >> 8);
                b[1] = uint8_t(v);
            }
        } else {
            const uint16_t l = Compress12(stereo[2 * n]);
            const uint16_t r = Compress12(stereo[2 * n + 1]);
            uint8_t* b = f + places.at12[size_t(n)];
            b[0] = uint8_t(l >> 4);
            b[1] = uint8_t(r >> 4);
            b[2] = uint8_t(((l & 0xF) << 4) | (r & 0xF));
        }
    }
    if (twelve) {
        WriteSourcePacks(frame, 0, half, sequences, keepLayout, bits, sampleRate, samples, 0, unlocked);
    } else {
        WriteSourcePacks(frame, 0, half, sequences, keepLayout, bits, sampleRate, samples, 0, unlocked);
        WriteSourcePacks(frame, half, sequences, sequences, keepLayout, bits, sampleRate, samples, 1, unlocked);
    }
    return true;
}

} // namespace vokt::dv
