// The jobs' push source and grabbers on arbitrary bytes: the input, repeated up to past the smallest clip
// size, is the clip; when it loads, the stream is filled from the start and from the middle. The first
// 188 bytes also go through the program-map and LPCM rewrites, and the input is one access unit for the
// video grabber and one Vaux sample for the Vaux grabber.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "avchd/AVCGrabberTrans.h"
#include "avchd/AVCSource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    std::vector<uint8_t> clip;
    while (clip.size() < size_t(kAVCSmallestFile) + 4096) clip.insert(clip.end(), data, data + size);
    HRESULT hr = S_OK;
    ComPtr<CAVCSource> source(new CAVCSource(&hr));
    CAVCSourcePin* pin = source->Pin();
    if (pin->LoadBytes(std::move(clip)) == 0) {
        std::vector<uint8_t> buffer(size_t(pin->SampleBufferSize()));
        for (int64_t start : {pin->FirstIPosition(), int64_t(0), pin->DataSize() / 2 + 3}) {
            LONGLONG s = start;
            pin->SetPositions(&s, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
            pin->OnThreadCreate();
            for (int n = 0; n < 64; ++n) {
                AVCSourceFill f;
                if (pin->Fill(buffer.data(), long(buffer.size()), f) != S_OK) break;
            }
        }
        int64_t at = pin->DataSize() / 2;
        int pictures = 0, leading = 0;
        bool found = false;
        pin->FindGopStart(at, pictures, leading, found);
    }

    std::array<uint8_t, 188> packet{};
    std::memcpy(packet.data(), data, std::min(size, packet.size()));
    auto copy = packet;
    CAVCSourcePin::PatchPmt(copy.data());
    copy = packet;
    CAVCSourcePin::StripLpcmHeader(copy.data(), 4);

    CMetaStore store;
    ComPtr<CAVCGrabberTrans> video(new CAVCGrabberTrans(&hr));
    ComPtr<CAVCMetaGrabberTrans> vaux(new CAVCMetaGrabberTrans(&hr));
    video->SetStore(&store);
    vaux->SetStore(&store);
    const REFERENCE_TIME t = 1;
    video->Grab(data, size, &t);
    const REFERENCE_TIME u = 2;
    vaux->Grab(data, size, &u);
    return 0;
}
