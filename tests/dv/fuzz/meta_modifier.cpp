// Fuzz target: the DV metadata modifier on a small DV AVI made of the input bytes: its copy by the frame
// index, the rewriting of every frame's packs and the walk of the editors' "Tdat" list. The last byte
// chooses which changes are made.
#include <QThread>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "dv/DVMetaModifier.h"

namespace {

// A scratch file for the run, removed when the process ends.
struct TempFile {
    explicit TempFile(const char* pattern) : path(pattern)
    {
        const int fd = mkstemp(path.data());
        if (fd >= 0) close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
    std::string path;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const TempFile in("/tmp/vokt-fuzz-mod-in-XXXXXX"), out("/tmp/vokt-fuzz-mod-out-XXXXXX");
    const std::string& input = in.path;
    const std::string& output = out.path;
    {
        FILE* f = std::fopen(input.c_str(), "wb");
        if (!f) return 0;
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    const uint8_t choice = size ? data[size - 1] : 0;
    CDVMetaModifier m;
    m.SetTimecode(choice & 1, (choice & 2) ? 2 : 1, 23, 59, 59, (choice & 4) ? 0 : 29);
    m.SetDateTime(choice & 8, (choice & 16) ? 2 : 1, 99, 12, 31, 23, 59, 59);
    m.SetUserBits(choice & 32, 300, 1, 2, 3);
    m.SetWidescreen(choice & 64, (choice >> 1) & 1);
    m.SetNtscTimecode(choice & 128, choice & 4);
    m.SetInputPath(QString::fromStdString(input));
    m.SetOutputPath(QString::fromStdString(output));
    if (!m.Open() || !m.Start()) return 0;
    while (m.IsRunning()) QThread::usleep(50);
    return 0;
}
