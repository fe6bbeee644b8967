// Fuzz target: the HDV opener's probe of a file, as it reads the file's first bytes. The first byte
// chooses the file length: the input as it is, or repeated past the probe's first read.
#include <QString>
#include <algorithm>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "app/VOKTDlg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    constexpr size_t kLengths[] = {0, 48128, 188 * 300 + 17, kHdvProbeBytes + 1000};
    const size_t length = std::max(size, kLengths[mode % std::size(kLengths)]);
    std::vector<uint8_t> file(length);
    for (size_t i = 0; i < length; ++i) file[i] = data[i % size];
    const int fd = memfd_create("hdv", 0);
    if (fd < 0) return 0;
    if (write(fd, file.data(), file.size()) == ssize_t(file.size())) {
        bool video = false, audio = false, aux = false, is720 = false;
        CVOKTDlg::ProbeHdvTransportStream(QString("/proc/self/fd/%1").arg(fd), video, audio, aux, is720);
    }
    close(fd);
    return 0;
}
