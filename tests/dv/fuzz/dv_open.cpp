// Fuzz target: the file model's type detection on arbitrary file contents, at lengths that reach
// every probe (raw DV from one frame, the transport and program-stream probes, MP4 and MOV boxes).
// The first byte chooses the length: the input as it is, or repeated past a probe's minimum.
#include <QString>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "dv/DVFile.h"

namespace {

constexpr size_t kLengths[] = {0, 65536 + 2048, 120000, 144000 * 2, 376000 + 188 * 4};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = [] {
        char name[] = "/tmp/vokt-fuzz-open-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        return std::string(name);
    }();
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    const size_t length = std::max(size, kLengths[mode % std::size(kLengths)]);
    {
        FILE* out = std::fopen(path.c_str(), "wb");
        if (!out) return 0;
        std::vector<uint8_t> chunk(std::min<size_t>(length, 1 << 16));
        for (size_t at = 0; at < length; at += chunk.size()) {
            const size_t n = std::min(chunk.size(), length - at);
            for (size_t i = 0; i < n; ++i) chunk[i] = data[(at + i) % size];
            std::fwrite(chunk.data(), 1, n, out);
        }
        std::fclose(out);
    }
    CDVFile f;
    int32_t reason = 0;
    DVFileType type = 0;
    uint32_t code = 0;
    if (f.Open(QString::fromStdString(path), false, &reason, &type, &code) != kNoFile) f.GetTSBlockSize();
    return 0;
}
