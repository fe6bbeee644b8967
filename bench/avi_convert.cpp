// Converting a DV AVI of at least 2 GiB between type 1 and type 2 through our graphs (DV Splitter or
// DV Mux, then the AVI Mux and the file writer), against ffmpeg doing the same job on the same input:
//   type 1 -> type 2: `ffmpeg -i IN -c copy OUT.avi` (the interleaved stream split into video and PCM);
//   type 2 -> type 1: `ffmpeg -i IN -c copy -f dv OUT.dv` (the PCM written back into the frames' audio
//   blocks, which is the DV Mux's work; ffmpeg writes no type-1 AVI).
// Both sides run as whole processes (ours is this program started again for one conversion) and leave
// their output on the disk (ours flushes it before its rename, ffmpeg's is followed by `sync -d`), in
// alternating order, for at least 3 rounds; the inputs are in the page cache. Prints every round and
// the min and median ratios ffmpeg / ours (above 1: ours is faster), then our peak resident size on
// the 2 GiB inputs against that on 0.5 GiB ones, which must stay within 10 %.
//
// Usage: bench_avi_convert [work folder] [--rounds N]   (default: bench-media in the current folder,
// where the inputs are made on first use and kept)
#include <QCoreApplication>
#include <cstdio>
#include <string>

#include "bench/BenchSupport.h"
#include "tests/platform/avi/AviGraphUtil.h"

using namespace bench;

namespace {

// One conversion in this process: the child side of a round.
int ConvertChild(const std::string& kind, const std::string& in, const std::string& out)
{
    HRESULT hr = E_INVALIDARG;
    if (kind == "1to2") hr = vokt::test::ConvertType1ToType2(in, out);
    else if (kind == "2to1") hr = vokt::test::ConvertType2ToType1(in, out);
    else if (kind == "rawto1") hr = vokt::test::ConvertRawToType1(in, out, "");
    ReportOwnPeak();
    return hr == S_OK ? 0 : 1;
}

// Type 1 and type 2 AVIs of at least `minBytes`.
bool MakeInputs(const fs::path& dir, uint64_t minBytes, fs::path& type1, fs::path& type2)
{
    fs::path raw;
    if (!MakeBigRawDv(dir, raw, minBytes) || !MakeBigType2Avi(raw, type2)) return false;
    type1 = dir / (raw.stem().string() + "_type1.avi");
    if (!fs::exists(type1)) {
        // Wrapped by our own multiplexer, as the program's raw-to-AVI conversion does.
        const fs::path part = dir / (raw.stem().string() + "_type1.part.avi");
        if (!RunProcess({SelfExe(), "--child", "rawto1", raw.string(), part.string()}).ok) return false;
        fs::rename(part, type1);
    }
    return fs::file_size(type1) >= minBytes && fs::file_size(type2) >= minBytes;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 5 && std::string(argv[1]) == "--child") return ConvertChild(argv[2], argv[3], argv[4]);
#if defined(__SANITIZE_ADDRESS__)
    std::printf("note: built with sanitizers; build the Release configuration for meaningful numbers\n");
#endif
    const fs::path dir = WorkFolder(argc, argv);
    const int rounds = Rounds(argc, argv);
    fs::path type1, type2, shortType1, shortType2;
    if (!MakeInputs(dir, kMinDvBytes, type1, type2) || !MakeInputs(dir, kShortDvBytes, shortType1, shortType2)) {
        std::fprintf(stderr, "cannot make the inputs in %s\n", dir.c_str());
        return 1;
    }
    std::printf("inputs: type 1 %.2f GiB, type 2 %.2f GiB, %d rounds\n", double(fs::file_size(type1)) / (1 << 30),
                double(fs::file_size(type2)) / (1 << 30), rounds);
    WarmCache(type1);
    WarmCache(type2);

    struct Job {
        const char* name;
        fs::path in, shortIn;
        std::string kind;
        std::vector<std::string> ffmpegOut; // ffmpeg's output options
    } jobs[] = {{"type 1 -> type 2 (ffmpeg: -c copy to AVI)", type1, shortType1, "1to2", {"-f", "avi"}},
                {"type 2 -> type 1 (ffmpeg: -c copy -f dv, audio into the frames)", type2, shortType2, "2to1",
                 {"-f", "dv"}}};
    bool ok = true;
    for (const auto& job : jobs) {
        const fs::path ours = dir / "out_ours.avi", theirs = dir / "out_ffmpeg.out";
        std::vector<double> ourTimes, theirTimes;
        long peakLong = 0;
        for (int r = 0; r < rounds; ++r) {
            auto runOurs = [&] {
                const auto p = RunProcess({SelfExe(), "--child", job.kind, job.in.string(), ours.string()});
                fs::remove(ours);
                ok = ok && p.ok;
                ourTimes.push_back(p.wall);
                peakLong = std::max(peakLong, p.peakKb);
            };
            auto runTheirs = [&] {
                std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", job.in.string(),
                                                "-c", "copy"};
                cmd.insert(cmd.end(), job.ffmpegOut.begin(), job.ffmpegOut.end());
                cmd.push_back(theirs.string());
                const auto p = RunProcess(ThenSync(cmd, theirs.string()));
                fs::remove(theirs);
                ok = ok && p.ok;
                theirTimes.push_back(p.wall);
            };
            bench::InAlternateOrder(r, runOurs, runTheirs);
        }
        if (!ok) {
            std::fprintf(stderr, "%s: a conversion failed\n", job.name);
            return 1;
        }
        PrintRatios(job.name, "s", ourTimes, theirTimes, "ffmpeg");
        WarmCache(job.shortIn);
        const auto shortRun = RunProcess({SelfExe(), "--child", job.kind, job.shortIn.string(), ours.string()});
        fs::remove(ours);
        const double growth = shortRun.peakKb > 0 ? double(peakLong) / double(shortRun.peakKb) : 0;
        std::printf("  peak resident: %.2f GiB input %ld KiB, %.2f GiB input %ld KiB, ratio %.3f%s\n",
                    double(fs::file_size(job.shortIn)) / (1 << 30), shortRun.peakKb,
                    double(fs::file_size(job.in)) / (1 << 30), peakLong, growth,
                    growth > 1.10 ? " (above 1.10)" : "");
        ok = ok && shortRun.ok;
    }
    return ok ? 0 : 1;
}
