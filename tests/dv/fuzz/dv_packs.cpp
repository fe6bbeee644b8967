// Fuzz target: DV pack gathering, decoding and the CSV row texts over arbitrary frame bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dv/DVFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const DVFileHandle sink = CreateFileForWrite(QStringLiteral("/dev/null"));
    CDVFile f;
    // The first bytes choose settings; the rest is the frame, padded with empty places.
    if (size >= 4) {
        f.m_centuryPivot = data[0] % 100;
        f.m_timeShiftOn = data[1] & 1;
        f.m_timeShift = {static_cast<int8_t>(data[1]), static_cast<int8_t>(data[2]), static_cast<int8_t>(data[3]),
                         static_cast<int8_t>(data[2] ^ data[3]), -static_cast<int8_t>(data[1]), 61};
        f.m_dateFormat = data[2] % 3;
        f.m_dropNotation = data[3] & 1;
        f.m_progressAsFrame = (data[3] & 2) != 0;
        f.m_linePeriod = (data[0] & 1) ? 0.000064 : 0.000063492;
    }
    const size_t frameSize = (size > 120000) ? 144000 : 120000;
    std::vector<uint8_t> frame(frameSize, 0xFF);
    if (size) std::memcpy(frame.data(), data, std::min(size, frameSize));
    f.AttachCsvOutput(sink);
    for (int pass = 0; pass < 2; ++pass) {
        f.ClearPackTable();
        f.FillPackTable(frame.data(), frame.size());
        f.DecodePacks();
        f.WriteCsvRow(pass);
        f.WriteCsvTimeRow(pass);
        f.m_meta.prev = f.m_meta.cur;
        int32_t h = 0, m = 0, s = 0, fr = 0;
        f.FrameToTimecode(static_cast<int64_t>(size) * 977, h, m, s, fr);
        f.IncrementTimecode(f.m_meta.cur.tcHours, f.m_meta.cur.tcMinutes, f.m_meta.cur.tcSeconds,
                            f.m_meta.cur.tcFrames);
        // The second pass reads the frame from its other end.
        std::reverse(frame.begin(), frame.end());
    }
    f.AttachCsvOutput(kNoFile);
    return 0;
}
