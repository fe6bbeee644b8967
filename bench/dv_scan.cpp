// Opening a DV file with its frame index plus a full metadata scan, and the CSV export of every frame,
// timed against `cat FILE > /dev/null` on the same file in the page cache. Prints the ratios
// (cat time / our time: 1.0 is as fast as cat, above 1 beats it; the goal is at least 0.5).
//
// Usage: bench_dv_scan [work folder]   (default: bench-media in the current folder)
// Makes a raw DV file and a DV AVI of at least 2 GiB there with ffmpeg on first use.
#include <QCoreApplication>
#include <QString>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/BenchSupport.h"
#include "dv/DVFile.h"

namespace fs = std::filesystem;

namespace {

using bench::Shell;

double Seconds(const std::function<bool()>& f, bool* ok = nullptr)
{
    const auto t0 = std::chrono::steady_clock::now();
    const bool r = f();
    const auto t1 = std::chrono::steady_clock::now();
    if (ok) *ok = r;
    return std::chrono::duration<double>(t1 - t0).count();
}

// Best of three, so a stray hiccup of the machine does not decide.
double Best(const std::function<bool()>& f, bool* ok)
{
    double best = 1e30;
    for (int i = 0; i < 3; ++i) best = std::min(best, Seconds(f, ok));
    return best;
}

bool MakeMedia(const fs::path& dir, fs::path& rawDv, fs::path& avi)
{
    return bench::MakeBigRawDv(dir, rawDv) && bench::MakeBigType2Avi(rawDv, avi);
}

void Measure(const fs::path& file, const fs::path& dir)
{
    const QString path = QString::fromStdString(file.string());
    const std::string cat = "cat '" + file.string() + "' > /dev/null";
    Shell(cat); // into the page cache
    bool ok = true;
    const double tCat = Best([&] { return Shell(cat) == 0; }, &ok);

    int64_t frames = 0;
    bool scanOk = false;
    const double tScan = Best(
        [&] {
            CDVFile f;
            if (f.Open(path, false) == kNoFile || !f.BuildFrameIndex()) return false;
            frames = f.m_frameCount;
            return f.ScanFrames(nullptr);
        },
        &scanOk);

    bool csvOk = false;
    const QString csv = QString::fromStdString((dir / "bench.csv").string());
    const double tCsv = Best(
        [&] {
            CDVFile f;
            if (f.Open(path, false) == kNoFile) return false;
            return f.ExportCsv(csv, true, 0, nullptr);
        },
        &csvOk);

    const double gib = static_cast<double>(fs::file_size(file)) / (1 << 30);
    std::printf("%s: %.2f GiB, %lld frames\n", file.filename().string().c_str(), gib, static_cast<long long>(frames));
    std::printf("  cat > /dev/null        %7.3f s  %6.2f GiB/s\n", tCat, gib / tCat);
    std::printf("  open + index + scan    %7.3f s  %6.2f GiB/s  ratio %.2f%s\n", tScan, gib / tScan, tCat / tScan,
                scanOk ? "" : "  (FAILED)");
    std::printf("  CSV export, all frames %7.3f s  %6.2f GiB/s  ratio %.2f%s\n", tCsv, gib / tCsv, tCat / tCsv,
                csvOk ? "" : "  (FAILED)");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
#if defined(__SANITIZE_ADDRESS__)
    std::printf("note: built with sanitizers; build the Release configuration for meaningful numbers\n");
#endif
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "bench-media";
    fs::path rawDv, avi;
    if (!MakeMedia(dir, rawDv, avi)) return 1;
    Measure(rawDv, dir);
    Measure(avi, dir);
    return 0;
}
