// Fuzz target: the camera data of both variants. The input is one "Meta" sample (header and data): the
// 1080 pack list walk and its frame pack, the overlays' parsing of the sample into their pack tables
// (1080 and 720), and the texts of every value found.
#include <cstdint>
#include <vector>

#include "hdv/HdvCameraValues.h"
#include "hdv/M2TStream.h"
#include "hdv/M2TVideoMetaTrans.h"

using namespace hdv;

namespace {

// Derives from the overlay class so that Feed can call its parser directly and read the fields the
// parse leaves behind, with no graph around it.
template <typename Base>
class Parser : public Base {
public:
    void Feed(const std::vector<uint8_t>& sample)
    {
        Base::ParseSample(sample.data(), sample.size());
        CShutterCache shutter;
        // Volatile, so the compiler must keep the additions and cannot drop the text calls as
        // unused.
        volatile size_t sink = 0;
        // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would
        // never end.
        for (int id = 0; id < 256; ++id) {
            const Pack p = Base::PackOf(uint8_t(id));
            if (!p) continue;
            // Each pack found goes to every formatter whatever its id, so each one also meets
            // packs of other kinds.
            sink = sink + TimecodeValue(p, Base::m_frameRateCode, 1).text.size() + UserBitsValue(p).text.size() +
                   IrisValue(p).text.size() + GainValue(p).text.size() + ExposureValue(p).text.size() +
                   WhiteBalanceValue(p).text.size() + FocusDistanceValue(p).text.size() +
                   FocusModeValue(p).text.size() + StabiliserValue(p).text.size() +
                   shutter.Text(p, Base::m_shutterUnit, Base::m_frameRateCode).text.size();
            if (const auto d = DecodeRecDate(p, 90)) sink = sink + DateText(*d, 3).size();
            if (const auto t = DecodeRecTime(p)) sink = sink + TimeText(*t).size();
        }
        sink = sink + PtsClockText(Base::m_pts, Base::m_framePack.empty() ? 0 : Base::m_framePack[6], false).size();
        sink = sink + Base::TimecodeText().size();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    InitShutterSpeedTables();
    const std::span<const uint8_t> bytes(data, size);
    volatile int64_t sink = 0;
    WalkPackList(bytes, [&](uint8_t id, std::span<const uint8_t> pack) {
        sink = sink + id + int64_t(pack.size());
        return true;
    });
    if (const auto at = FindFramePack(bytes)) {
        // The pack is edited below and the fuzzer's input must stay unchanged, so the edits go to
        // a copy. The span in fp only views that copy, which has to outlive it.
        std::vector<uint8_t> copy(bytes.begin() + *at, bytes.begin() + *at + kFramePackSize);
        FramePack fp{std::span<uint8_t>(copy)};
        const TimecodeDigits tc = ReadTimecodeBytes(fp.Timecode());
        // Writes back the digits just read, so arbitrary bytes pass through both directions of the
        // conversion.
        WriteTimecodeBytes(fp.Timecode(), tc.hours, tc.minutes, tc.seconds, tc.frames);
        fp.SetTimeStamp(fp.TimeStamp() + 1);
        sink = sink + fp.RateCode() + fp.TimecodeValid() + fp.RecDateValid() + fp.RecTimeValid();
    }
    sink = sink + int64_t(PackCount720(size));
    const std::vector<uint8_t> sample(bytes.begin(), bytes.end());
    // Both variants parse the same bytes, each in a new object, so no member state carries over
    // from the previous input.
    ComPtr<Parser<CM2TVideoMetaTrans>> p1080(new Parser<CM2TVideoMetaTrans>);
    p1080->Feed(sample);
    ComPtr<Parser<CM2TVideoMetaTrans720>> p720(new Parser<CM2TVideoMetaTrans720>);
    p720->Feed(sample);
    return 0;
}
