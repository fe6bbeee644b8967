// Fuzz target: the file-level readers over arbitrary file contents: the AVC stream summary with its
// duration from the file's last packets, the GPS, ARI and audio probes, the playlist date of a clip and
// the thumbnail's EXIF values. The first byte chooses the file length (the input as it is, or repeated
// past the sizes the readers look for) and the clip the playlist is asked about.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <QString>

#include "foundation/AvchdStreamInfo.h"
#include "foundation/FileAccess.h"
#include "foundation/PlaylistDates.h"
#include "foundation/StreamProbes.h"
#include "foundation/ThmExif.h"

namespace {

// File lengths that reach each reader's minimum and window sizes.
constexpr size_t kLengths[] = {0, kAriSmallestFile, kPsAudioChunkSize * 2 + 100, kGpsSmallestRead + 188 * 3,
                               kTsAudioWindowSize + 4096};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    const size_t length = std::max(size, kLengths[mode % std::size(kLengths)]);
    std::vector<uint8_t> file(length);
    for (size_t i = 0; i < length; ++i) file[i] = data[i % size];

    const int fd = memfd_create("probe", 0);
    if (fd < 0) return 0;
    if (write(fd, file.data(), file.size()) != ssize_t(file.size())) {
        close(fd);
        return 0;
    }
    FileHandle h = FileHandleFromDescriptor(fd);
    TsAvcStreamInfo info;
    ReadTsAvcStreamInfo(h, info);
    IsPsWithAriData(h);
    IsAvchdWithGpsData(h);
    int kind = 0;
    ProbeTsAudioKind(h, kind);
    ProbePsAudioKind(h, kind);
    MpegAudioParams params;
    ProbeTsMpegAudio(h, params);

    // The readers that open a path: the same bytes through the descriptor's name.
    const QString path = QString("/proc/self/fd/%1").arg(fd);
    const QString clip = QString("/AVCHD/BDMV/STREAM/%1.MTS").arg((mode >> 3) % 4 + 1, 5, 10, QChar('0'));
    MplsClipDate date;
    ReadMplsClipDateTime(clip, path, date);
    ExifInfo exif;
    ThmExifValues values;
    ReadThmExif(exif, path, values);
    CloseFileHandle(h);
    return 0;
}
