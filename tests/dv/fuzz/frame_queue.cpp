// Fuzz target: what the DV frame queue and the DV sources read from frame bytes: the peeks of the
// splitter's writer graph (timecode, date and time, user bits, format record), the last timecode pack
// a pop keeps, and the format record the file sources build, over arbitrary frames of either system.
#include <cstdint>
#include <vector>

#include "dv/DVFrameQueue.h"
#include "dv/DVSource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    const uint32_t frameSize = (mode & 1) ? 144000 : 120000;
    // Two frames: the bytes from the front, and from the back.
    std::vector<uint8_t> a(frameSize), b(frameSize);
    for (size_t i = 0; i < frameSize; ++i) {
        a[i] = data[i % size];
        b[i] = data[size - 1 - i % size];
    }

    for (uint32_t sequences : {frameSize / 12000, uint32_t(mode >> 4) % (frameSize / 12000 + 1)})
        for (bool skipSilent : {false, true}) {
            bool found = false;
            BuildDVInfo(a.data(), sequences, skipSilent, &found);
        }

    CDVFrameQueue q;
    if (!q.Create(4)) return 0;
    q.SetFormat(frameSize, (mode & 1) ? 400000 : 333667);
    q.Push(CDVFrameQueue::Frame, a.data(), 0);
    q.Push(CDVFrameQueue::Frame, b.data(), mode);
    std::vector<uint8_t> out(frameSize);
    for (int i = 0; i < 2; ++i) {
        int32_t h, m, s, f, drop, y, mo, d, found;
        uint8_t flag, b1, b2, b3, b4;
        q.PeekTimecode(&h, &m, &s, &f, &drop, &flag);
        q.PeekDateTime(&y, &mo, &d, &h, &m, &s);
        q.PeekUserBits(&found, &b1, &b2, &b3, &b4);
        DVINFO info;
        q.PeekDVInfo(&info);
        int32_t type = -1;
        q.PopFrame(&type, out.data());
        q.GetLastTimecodePack();
    }
    return 0;
}
