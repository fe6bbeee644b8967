// The metadata exporter's scan and the AC-3 copier's walk on arbitrary bytes: the input, repeated up to past
// the smallest clip the jobs read, is the clip, held in memory as a file; every export format and the copier
// run over it to /dev/null. The input's first 188 bytes also go through the copier's payload budget.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "avchd/AVCAudioJobs.h"
#include "avchd/AVCMetaExporter.h"

namespace {

void Finish(CExportWorker& w)
{
    while (w.IsRunning()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    std::array<uint8_t, 188> packet{};
    std::memcpy(packet.data(), data, std::min(size, packet.size()));
    int64_t remaining = int64_t(size % 300) - 1;
    CAVCAudioExtractor::AudioPayload(packet.data(), remaining);
    CAVCAudioExtractor::AudioPayload(packet.data(), remaining);

    const int fd = memfd_create("clip", 0);
    if (fd < 0) return 0;
    std::vector<uint8_t> clip;
    while (clip.size() < 380000) clip.insert(clip.end(), data, data + size);
    if (write(fd, clip.data(), clip.size()) != ssize_t(clip.size())) {
        close(fd);
        return 0;
    }
    const QString path = QStringLiteral("/proc/self/fd/%1").arg(fd);
    for (int32_t format : {0, 1, 2, 3, 4}) {
        CAVCMetaExporter x;
        x.format = format;
        x.dateSource = format == 3 ? 8 : 9;
        x.subtitleLayout = int32_t(size % 6);
        x.gpsDecimal = (size & 1) != 0;
        if (!x.Open(path)) break;
        CNewOutputFile out;
        if (!out.Create(QStringLiteral("/dev/null"))) break;
        x.SetOutput(std::move(out));
        if (x.Start(nullptr, 0)) Finish(x);
    }
    CAVCAudioExtractor a;
    if (a.Open(path)) {
        CNewOutputFile out;
        if (out.Create(QStringLiteral("/dev/null"))) {
            a.SetOutput(std::move(out));
            if (a.Start(nullptr, 0)) Finish(a);
        }
    }
    close(fd);
    return 0;
}
