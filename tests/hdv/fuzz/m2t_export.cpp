// Fuzz target: the metadata exporters' scan over arbitrary file bytes. The first byte chooses the variant,
// the export format and the date source; the rest is the file, held in memory as a file and exported to
// /dev/null.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "hdv/M2TMetaExporter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t choice = data[0];
    const int fd = memfd_create("m2t_export", 0);
    if (fd < 0) return 0;
    if (write(fd, data + 1, size - 1) != ssize_t(size - 1)) {
        close(fd);
        return 0;
    }
    std::unique_ptr<CM2TExporterBase> x;
    if (choice & 1) x = std::make_unique<CM2T720MetaExporter>();
    else x = std::make_unique<CM2TMetaExporter>();
    x->Open(QStringLiteral("/proc/self/fd/%1").arg(fd));
    x->m_format = (choice >> 1) & 3;
    x->m_subtitleLayout = (choice >> 4) % 6;
    x->m_dateSource = (choice & 8) ? 8 : 2;
    CNewOutputFile out;
    if (out.Create(QStringLiteral("/dev/null"))) {
        x->SetOutput(std::move(out));
        if (x->Start(nullptr, 0))
            while (x->IsRunning()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    x.reset();
    close(fd);
    return 0;
}
