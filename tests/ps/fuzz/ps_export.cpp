// The program-stream metadata exporter on arbitrary bytes: the probe and the pack walk of every export
// kind (CSV rows by the change and scene rules, subtitles, GPX), and the GPS decoding of a record.
#include <sys/mman.h>
#include <unistd.h>

#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ps/PSMetaExporter.h"

namespace {

class Exporter : public CPSMetaExporter {
public:
    ~Exporter() override { Halt(); }
    using CPSMetaExporter::Run;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size >= ps::kAriRecordSize) {
        for (int zone : {0, -600, 840}) {
            const PSGpsPoint g = DecodePSGps(data, zone);
            if (g.hasDate && (g.month < 0 || g.day < 0)) __builtin_trap();
        }
        DecodePSGps(data, std::nullopt);
    }
    if (size == 0) return 0;
    std::vector<uint8_t> file;
    while (file.size() < ps::kBlockSize + 3 * ps::kPackSize) file.insert(file.end(), data, data + size);
    const int fd = memfd_create("ps_export", 0);
    if (fd < 0) return 0;
    if (write(fd, file.data(), file.size()) != ssize_t(file.size())) {
        close(fd);
        return 0;
    }
    const QString input = QString::asprintf("/proc/self/fd/%d", fd);
    const QString output = QString::asprintf("/tmp/ps_export_fuzz_%d.out", int(getpid()));
    for (int kind = kPSExportAllFrames; kind <= kPSExportGpx; ++kind) {
        Exporter x;
        x.exportKind = kind;
        x.headerRow = true;
        x.sceneMask = 0xFFFF;
        x.subtitleStyle = int(size % 6);
        x.gpsDecimal = (size & 1) != 0;
        x.frameNumbers = (size & 2) != 0;
        x.dateSource = 2;
        if (!x.Open(input)) continue;
        CNewOutputFile out;
        if (!out.Create(output)) continue;
        x.SetOutput(std::move(out));
        x.Run(); // not committed: the output is discarded with the exporter
    }
    close(fd);
    return 0;
}
