// Opening a large MP4 reads its box tree and tables only, never the media data: time the open (movie
// parse plus stream information) against `ffprobe -show_format` on the same file, and count the bytes read.
#include <QString>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mp4/MP4RawReader.h"

namespace fs = std::filesystem;

namespace
{

// Counts what the movie parse reads from the file.
class CountingReader : public CMP4RawReader
{
public:
    // Both counters go up before the base class does the read, so a short or failed read still
    // counts at its full requested length, and a range read twice counts twice.
    HRESULT ReadAt(int64_t offset, int32_t length, uint8_t *buffer) override
    {
        ++reads;
        bytes += length;
        return CMP4RawReader::ReadAt(offset, length, buffer);
    }
    int64_t reads = 0;
    int64_t bytes = 0;
};

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Gives the command's exit status, or -1 when the shell did not exit normally, for example when a
// signal ended it. The string goes through the shell, so callers put paths in single quotes.
int Run(const std::string &cmd)
{
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

} // namespace

int main()
{
    fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "bench-media";
    fs::create_directories(dir);
    fs::path big = dir / "mp4_open_big.mp4";
    const uintmax_t oneGiB = uintmax_t(1) << 30;
    // A file from an earlier run is reused only if it is strictly larger than 1 GiB; otherwise it
    // is made again.
    if (!fs::exists(big) || fs::file_size(big) <= oneGiB) {
        std::printf("making a file over 1 GiB with ffmpeg in %s ...\n", dir.c_str());
        fs::path clip = dir / "mp4_open_clip.mp4";
        std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
        // A short lossless clip, big per frame, then copied in a loop (no re-encoding) past 1 GiB.
        if (Run(ff +
                "-f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=sample_rate=48000 -t 4 "
                "-c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p -c:a aac '" +
                clip.string() + "'") != 0)
            return 1;
        uintmax_t clipSize = fs::file_size(clip);
        // The division rounds down and -stream_loop counts the repeats after the first pass. With
        // a 300 MiB clip, 1024 / 300 gives 3, plus 1 is 4 loops, so 5 passes and about 1500 MiB.
        int loops = int(oneGiB / clipSize) + 1;
        if (Run(ff + "-stream_loop " + std::to_string(loops) + " -i '" + clip.string() + "' -c copy '" + big.string() +
                "'") != 0)
            return 1;
        fs::remove(clip);
    }
    uintmax_t size = fs::file_size(big);
    const int runs = 5;

    double ours = 1e9;
    // Opens no file itself: it carries the counts out of the loop, where each run's reader is
    // deleted.
    CountingReader last;
    int64_t frames = 0;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        // A new reader for each run makes the parse start over with both counters at zero.
        auto *reader = new CountingReader;
        HRESULT hr = reader->OpenFile(QString::fromStdString(big.string()));
        QString codec, profile;
        int64_t ms = 0;
        int32_t w, h, ax, ay, rot, mode, scan;
        uint32_t num, den;
        if (SUCCEEDED(hr))
            hr = reader->GetVideoFormatInfo(&codec, &profile, &ms, &frames, &w, &h, &ax, &ay, &rot, &num, &den, &mode,
                                            &scan);
        // Taken before the reader is deleted, so closing the file is not timed.
        double t = Seconds(start);
        if (FAILED(hr)) {
            std::printf("open failed: 0x%08x\n", unsigned(hr));
            return 1;
        }
        // Keeping the minimum drops runs slowed by a cold page cache or other load.
        ours = std::min(ours, t);
        last.reads = reader->reads;
        last.bytes = reader->bytes;
        delete reader;
    }
    double probe = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        // This time includes starting the shell and the ffprobe process, while ours is measured
        // inside this running process.
        if (Run("ffprobe -v error -show_format '" + big.string() + "' > /dev/null") != 0)
            return 1;
        probe = std::min(probe, Seconds(start));
    }
    std::printf("file: %s, %.2f GiB, %lld video frames\n", big.c_str(), double(size) / double(oneGiB),
                static_cast<long long>(frames));
    std::printf("bytes read by the open: %lld in %lld reads (%.4f%% of the file)\n", static_cast<long long>(last.bytes),
                static_cast<long long>(last.reads), 100.0 * double(last.bytes) / double(size));
    std::printf("open + stream information: %.2f ms (best of %d)\n", ours * 1000, runs);
    std::printf("ffprobe -show_format:      %.2f ms (best of %d)\n", probe * 1000, runs);
    // Above 1 means our open was faster: 50 ms against 2 ms prints 25.0.
    std::printf("ratio ffprobe / ours: %.1f\n", probe / ours);
    return 0;
}
