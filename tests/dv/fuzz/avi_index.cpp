// Fuzz target: type detection, the frame index of every DV layout, the frame scan and the AVI chunk
// walks over arbitrary file bytes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "dv/DVFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = [] {
        char name[] = "/tmp/vokt-fuzz-avi-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        return std::string(name);
    }();
    {
        FILE* out = std::fopen(path.c_str(), "wb");
        if (!out) return 0;
        if (size) std::fwrite(data, 1, size, out);
        std::fclose(out);
    }
    CDVFile f;
    int32_t reason = 0;
    DVFileType type = 0;
    const QString qpath = QString::fromStdString(path);
    if (f.Open(qpath, false, &reason, &type) == kNoFile) {
        // Not a type the model knows: the chunk walks must still cope with the bytes.
        if (f.OpenAviForWrite(qpath) != kNoFile) f.FindPlaceholderChunk(f.m_file);
        return 0;
    }
    f.m_sceneMask = 0xFFFFFFFF;
    if (f.BuildFrameIndex()) {
        f.ScanFrames(nullptr);
        int64_t at = 0;
        f.FindNextBreak(0, at);
        f.FindPreviousBreak(f.m_frameCount, at);
        int32_t h, m, s, fr, d, wide, rate, bits, locked, y, mo, da;
        uint8_t zone;
        f.GetFrameTimecode(0, h, m, s, fr, d);
        f.GetRecordingDateTime(y, mo, da, h, m, s, zone);
        f.GetFormatInfo(f.m_frameCount - 1, wide, rate, bits, locked);
        if (f.m_largestSegment > 0 && f.m_largestSegment <= (int64_t{1} << 24)) {
            std::vector<uint8_t> buf(static_cast<size_t>(f.m_largestSegment));
            int64_t got = 0;
            if (f.ReadHeaderBytes(buf.data(), got))
                while (f.ReadNextSegment(buf.data(), got)) {
                }
            f.ReadTrailerBytes(buf.data(), got);
        }
    }
    f.GetTdatTimecode();
    f.GetReelName();
    uint32_t total = 0, listSize = 0;
    f.CollectMetadataChunks(total);
    f.FindListChunk(listSize, "INFO", true);
    f.FindPlaceholderChunk(f.m_file);
    return 0;
}
