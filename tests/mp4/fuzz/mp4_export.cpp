// Fuzz target: the metadata exporter's NMEA path. The input after its first byte becomes the NMEA text
// samples of a small movie (split at zero bytes); the first byte picks the display options, the subtitle
// layout and a time shift. Every export mode must finish with its output written.
#include <QDir>
#include <QFile>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "mp4/MP4MetaExporter.h"
#include "tests/mp4/Mp4TestFiles.h"

using namespace mp4test;

namespace
{

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

class CSyncExporter : public CMP4MetaExporter
{
public:
    using CMP4MetaExporter::Run;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    const uint8_t options = data[0];
    MovieLayout shape;
    shape.creationTime = 3800000000u; // 2024
    TrackLayout text;
    text.sampleEntry = Box("text", Bytes(40, 0));
    Bytes sample;
    for (size_t i = 1; i <= size && text.samples.size() < 12; ++i) {
        if (i == size || data[i] == 0) {
            Bytes s;
            Put16(s, uint32_t(sample.size()));
            Append(s, sample);
            text.samples.push_back(s);
            sample.clear();
        } else {
            sample.push_back(data[i]);
        }
    }
    shape.tracks.push_back(VideoTrack(int(text.samples.size()) + 2));
    shape.tracks.push_back(text);
    const Bytes file = MakeMovieFile(shape);

    static const QString dir = QDir::tempPath() + QStringLiteral("/fuzz_mp4_export_%1").arg(getpid());
    QDir().mkpath(dir);
    const QString input = dir + QStringLiteral("/in.mov");
    {
        QFile f(input);
        Check(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char *>(file.data()), qint64(file.size()));
    }
    for (int32_t mode : {kMP4ExportCsvChanges, kMP4ExportSrt, kMP4ExportGpx}) {
        CSyncExporter x;
        x.exportMode = mode;
        x.headerRow = true;
        x.dateSourceKind = 3;
        x.decimalDegrees = options & 1;
        x.imperial = options & 2;
        x.frameCountDisplay = options & 4;
        x.subtitleLayout = (options >> 3) % 6;
        if (options & 0x80)
            x.SetTimeShift(true, 1, -13, 40, -25, 61, -3600);
        if (!x.Open(input))
            return 0; // a movie the fuzz bytes made unusable
        CNewOutputFile out;
        Check(out.Create(dir + QStringLiteral("/out.txt")));
        x.SetOutput(std::move(out));
        Check(x.Run());
    }
    return 0;
}
