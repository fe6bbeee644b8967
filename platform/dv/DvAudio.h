#pragma once
// DV (25 Mbit/s, IEC 61834) audio: the AAUX source pack and the audio samples of a frame's audio DIF
// blocks, read out as PCM and written back in the standard's shuffled order. Only the audio data
// bytes and the AAUX source packs are ever written; subcode, VAUX, video and other AAUX packs stay
// as they came.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vokt::dv {

constexpr size_t kDifBlockSize = 80;
constexpr size_t kDifSequenceSize = 12000;
constexpr size_t kFrameSize525 = 120000; // 10 DIF sequences, 525/60
constexpr size_t kFrameSize625 = 144000; // 12 DIF sequences, 625/50
constexpr int kAudioBlocksPerSequence = 9;
constexpr uint8_t kPackAauxSource = 0x50;
constexpr uint8_t kPackAauxSourceControl = 0x51;

// Byte offset of audio DIF block k (0 to 8) of DIF sequence seq.
constexpr size_t AudioBlockOffset(int seq, int k)
{
    return size_t(seq) * kDifSequenceSize + size_t(6 + 16 * k) * kDifBlockSize;
}

// Number of DIF sequences of a frame of this size: 10, 12, or 0 for any other size.
int SequenceCount(size_t frameSize);

// The four data bytes of an AAUX source pack (identifier 0x50), decoded.
struct AauxSource {
    std::array<uint8_t, 4> pc{0xFF, 0xFF, 0xFF, 0xFF};
    int afSize() const { return pc[0] & 0x3F; }
    bool unlocked() const { return (pc[0] & 0x80) != 0; }
    int audioMode() const { return pc[1] & 0x0F; }
    int stype() const { return pc[2] & 0x1F; }
    bool is50() const { return (pc[2] & 0x20) != 0; }
    int smp() const { return (pc[3] >> 3) & 7; }   // 0 48 kHz, 1 44.1 kHz, 2 32 kHz
    int quant() const { return pc[3] & 7; }        // 0 16-bit linear, 1 12-bit non-linear
};

// Sampling rate of a sampling code, 0 for codes without one.
int SampleRateOfCode(int smp);
// Code of a sampling rate (48000, 44100, 32000), -1 for others.
int CodeOfSampleRate(int rate);
// Smallest and largest per-frame sample counts of a system (10 or 12 sequences) and rate; {0,0} when
// the pair does not exist.
std::pair<int, int> SamplesPerFrameRange(int sequences, int rate);
// Samples of frame number n at the nominal rate: the average count, spread so that the running total
// follows the exact rate.
int NominalSamplesPerFrame(int sequences, int rate, int64_t frameNumber);

// What a frame's first AAUX source pack says about its audio.
struct DvAudioFormat {
    bool valid = false;   // a usable source pack: known rate, 16-bit, or 12-bit at 32 kHz
    int sequences = 0;    // 10 or 12
    int sampleRate = 0;
    int bits = 0;         // 16 or 12 (as stored; output is always 16-bit)
    int samples = 0;      // samples per channel in this frame
    int pairs = 0;        // stereo pairs carried: 1, or 2 for 12-bit four-channel audio
    bool unlocked = false;
    AauxSource source;    // the pack of the first half
    std::optional<AauxSource> secondSource; // the pack of the second half of the sequences
};

// First AAUX source pack among the audio blocks of sequences [firstSeq, endSeq).
std::optional<AauxSource> FindAauxSource(std::span<const uint8_t> frame, int firstSeq, int endSeq);
DvAudioFormat ReadAudioFormat(std::span<const uint8_t> frame);

// Decodes stereo pair `pair` of a frame into interleaved 16-bit samples (samples × 2 values);
// 12-bit samples are expanded to 16-bit. Error samples (0x8000, 12-bit 0x800) give 0. False, and
// nothing appended, when the frame or format does not allow it.
bool DecodeAudio(std::span<const uint8_t> frame, const DvAudioFormat& format, int pair, std::vector<int16_t>& out);

// 12-bit non-linear code (two's complement in 12 bits) to 16-bit, and the inverse that rounds a
// 16-bit value down to the nearest code; Compress12(Expand12(c)) == c for every code but 0x800.
int16_t Expand12(uint16_t code);
uint16_t Compress12(int16_t value);

// Writes `samples` interleaved stereo samples at `sampleRate` into the frame's first audio pair.
// A frame that already carries 12-bit audio at 32 kHz keeps that layout (the second pair's blocks
// stay as they came); otherwise the audio is written as 16-bit stereo. Only AF_SIZE of the source
// packs changes when the layout stays; a changed layout rewrites the source packs. False when the
// rate, the count or the frame size is not possible.
bool EncodeAudio(std::span<uint8_t> frame, const int16_t* stereo, int samples, int sampleRate);

} // namespace vokt::dv
