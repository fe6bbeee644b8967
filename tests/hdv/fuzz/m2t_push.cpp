// Fuzz target: the jobs' push source over arbitrary file bytes. The first byte chooses the variant, a
// seek, a playback rate, the audio job's audio rule and the overlay job's search for camera data; the
// rest is the file, loaded and filled until it ends.
#include <cstdint>
#include <memory>
#include <vector>

#include "hdv/M2TPushStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t choice = data[0];
    std::vector<uint8_t> file(data + 1, data + size);
    std::unique_ptr<hdv::CM2TPushStream> s;
    if (choice & 1) s = std::make_unique<hdv::CM2TPushStream720>();
    else s = std::make_unique<hdv::CM2TPushStream1080>();
    if (s->Load(hdv::M2TMemoryInput(std::move(file))) != 0) return 0;
    // The overlay job's search for camera data, which must leave the stream able to start from 0.
    if (choice & 16) s->FindAuxPacket(int64_t(1) << 20);
    s->m_primeAudio = (choice & 8) != 0;
    s->OnThreadCreate();
    const double rate = (choice & 2) ? 2.0 : 1.0;
    std::vector<uint8_t> buffer(size_t(16 * s->PacketSize() + s->BlockSize()));
    for (int i = 0; i < 64; ++i) {
        if (i == 2 && (choice & 4)) {
            // A seek into the middle of the file, by blocks.
            s->ChangeStart(s->BlockSize() ? s->FileSize() / s->BlockSize() * (choice >> 3) / 32 : 0);
            s->MarkDiscontinuity();
        }
        hdv::M2TFill fill;
        if (s->Fill(buffer.data(), long(buffer.size()), rate, INT64_MAX, &fill) != S_OK) break;
        if (fill.length < 0 || size_t(fill.length) > buffer.size()) __builtin_trap();
    }
    return 0;
}
