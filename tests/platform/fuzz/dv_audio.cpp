// Fuzz target: DV audio reading and writing over arbitrary frame bytes. The input is laid into a
// 525/60 or 625/50 frame (by its first byte), the rest of the frame being filled with its bytes again.
#include <cstdint>
#include <vector>

#include "platform/dv/DvAudio.h"
#include "platform/dv/DvInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    std::vector<uint8_t> frame((data[0] & 1) ? vokt::dv::kFrameSize625 : vokt::dv::kFrameSize525);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = data[i % size];
    const auto fmt = vokt::dv::ReadAudioFormat(frame);
    std::vector<int16_t> pcm;
    for (int pair = 0; pair < 2; ++pair) vokt::dv::DecodeAudio(frame, fmt, pair, pcm);
    vokt::dv::MakeDvInfo(frame);
    if (fmt.valid && !pcm.empty()) vokt::dv::EncodeAudio(frame, pcm.data(), fmt.samples, fmt.sampleRate);
    // A short frame must be refused, never read past.
    std::vector<uint8_t> shortFrame(data, data + size);
    vokt::dv::DecodeAudio(shortFrame, vokt::dv::ReadAudioFormat(shortFrame), 0, pcm);
    return 0;
}
