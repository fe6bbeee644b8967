// The file-properties pages of the transport-stream and program-stream families on large files:
//  1. the bytes each family's pages read (the process's read count) on a 0.5 GiB and a 2 GiB file, against
//     the pages' bounds: the fixed reads of the start and the end, plus the 30 seconds of stream the
//     geotagging scans may read;
//  2. the peak resident memory of the pages on the two files (within 10 %);
//  3. the time of the pages against `mediainfo` on the 2 GiB file, both whole processes, alternating
//     rounds: min and median of mediainfo's time over ours.
// The files are the test media joined with their clocks running on, made in one scratch folder and
// deleted after each family.
//   bench_prop_pages MEDIA_DIR [SCRATCH_DIR] [rounds]
//   bench_prop_pages --pages FAMILY FILE     one run of the pages (the process the benchmark times)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/properties/FilePropAVC.h"
#include "app/properties/FilePropM2T.h"
#include "app/properties/FilePropPS.h"
#include "app/properties/PSPropScan.h"
#include "foundation/FileAccess.h"
#include "tests/foundation/MdpmInjector.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = kMiB * 1024.0;

// Bytes the process has read through read calls so far.
long long ReadCount()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

int Pages(const std::string& family, const char* path, int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    UniqueFileHandle file(OpenFileForRead(QString::fromUtf8(path)));
    if (!file) return 3;
    const FileHandle h = file.get();
    // Pages without a file first: what the widgets load for themselves is not the pages' reading.
    {
        CFilePropM2T m2t;
        CFilePropAVC avc;
        CFilePropAVCGPS avcGps;
        CFilePropPS ps;
        CFilePropPSGPS psGps;
        m2t.ReadRows(), avc.ReadRows(), avcGps.Scan(), ps.ReadRows(), psGps.Scan();
    }
    const long long before = ReadCount();
    size_t rows = 0;
    if (family == "hdv") {
        CFilePropM2T page;
        page.m_hFile = h;
        page.m_graphKind = 3;
        rows = page.ReadRows().size();
    } else if (family == "avchd") {
        CFilePropAVCGPS geo;
        geo.m_hFile = h;
        geo.Scan();
        CFilePropAVC page;
        page.m_hFile = h;
        rows = page.ReadRows().size();
    } else if (family == "ps") {
        CFilePropPSGPS geo;
        geo.m_hFile = h;
        geo.Scan();
        CFilePropPS page;
        page.m_hFile = h;
        rows = page.ReadRows().size();
    } else {
        return 4;
    }
    std::printf("%lld %zu\n", ReadCount() - before, rows);
    return 0;
}

struct Run {
    double seconds = 0;
    long maxRssKb = 0;
    int status = -1;
    long long bytesRead = -1;
};

// Runs the command as a child process (its output into `out`); wall time and peak resident memory.
Run Measure(const std::vector<std::string>& args, const std::string& out = "/dev/null")
{
    Run r;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (FILE* f = std::fopen(out.c_str(), "w")) dup2(fileno(f), 1);
        if (FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.maxRssKb = usage.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (out != "/dev/null") {
        std::ifstream in(out);
        in >> r.bytesRead;
    }
    return r;
}

Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies of a recording, each made by `copy(i)`, written until the file holds `size` bytes.
template <typename Copy>
void Join(const std::string& path, uint64_t size, Copy copy)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    uint64_t written = 0;
    for (int i = 0; written < size; ++i) {
        const Bytes b = copy(i);
        out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        written += b.size();
    }
}

// The clock base of the first and last PCR of a PID in 192-byte packets.
std::pair<uint64_t, uint64_t> PcrSpan(const Bytes& m2ts)
{
    uint64_t first = 0, last = 0;
    bool seen = false;
    for (size_t i = 4; i + 188 <= m2ts.size(); i += 192) {
        const uint8_t* p = m2ts.data() + i;
        if ((p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10)) {
            const uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                                  (uint64_t(p[9]) << 1) | (p[10] >> 7);
            if (!seen) first = base;
            seen = true;
            last = base;
        }
    }
    return {first, last};
}

void SetScrBase(uint8_t* p, uint64_t base)
{
    base &= (uint64_t(1) << 33) - 1;
    p[4] = uint8_t(0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 3));
    p[5] = uint8_t(base >> 20);
    p[6] = uint8_t(((base >> 12) & 0xF8) | 0x04 | ((base >> 13) & 3));
    p[7] = uint8_t(base >> 5);
    p[8] = uint8_t(((base & 0x1F) << 3) | 0x04 | (p[8] & 3));
}

struct Family {
    std::string name;
    std::string source;
    size_t unit;         // the packet or pack size files are cut to
    double fixedBytes;   // reads of the start, the end and the probes
    double seconds;      // stream time the geotagging scan may read (0: none)
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--pages") return Pages(argv[2], argv[3], argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MEDIA_DIR [SCRATCH_DIR] [rounds]\n", argv[0]);
        return 1;
    }
    const std::string media = argv[1];
    const std::string dir = argc > 2 ? argv[2] : "/tmp/vokt_bench_props";
    const int rounds = argc > 3 ? std::max(3, std::atoi(argv[3])) : 3;
    const std::string self = fs::canonical("/proc/self/exe").string();
    fs::create_directories(dir);

    // Bounds: HDV 48,128 bytes of layout, 1 MiB at the start, about 1 MiB at the end and 11,154
    // packets of audio probe; AVCHD the layout, 11,154 packets of audio probe, the stream summary's
    // 5,242,380 bytes at the start and as many at the end, and the scan's first 1,048,476 bytes; program
    // streams 3 MiB at the start, 3 MiB blocks from the end and up to 50 MiB of audio probe. The
    // geotagging scans may read 30 seconds of stream besides.
    const std::vector<Family> families = {
        {"hdv", media + "/hdv1080.m2t", 188, 48128 + 1048576 + 2 * kMiB + 11154 * 188, 0},
        {"avchd", media + "/avchd.m2ts", 192, 48128 + 11154 * 192 + 2 * 5242380 + 1048476, 30},
        {"ps", media + "/ps.vob", 2048, 3 * kMiB + 3 * kMiB + 50 * kMiB, 30},
    };
    bool pass = true;
    for (const Family& f : families) {
        if (!fs::exists(f.source)) {
            std::fprintf(stderr, "no %s: run the test media maker first\n", f.source.c_str());
            return 1;
        }
        const Bytes base = ReadAll(f.source);
        std::function<Bytes(int)> copy = [&](int) { return base; };
        if (f.name == "avchd") {
            // Clock packets of the camera PID, running on from one copy to the next.
            const auto [first, last] = PcrSpan(base);
            const uint64_t span = last - first + 3600;
            copy = [&base, span](int i) { return vokt::test::AddPcrPackets(base, uint64_t(i) * span); };
        } else if (f.name == "ps") {
            const uint64_t first = props::PsScr(base.data()) / 300;
            const uint64_t last = props::PsScr(base.data() + base.size() - 2048) / 300;
            const uint64_t span = last - first + 3600;
            copy = [&base, span](int i) {
                Bytes b = base;
                for (size_t at = 0; at + 2048 <= b.size(); at += 2048)
                    SetScrBase(b.data() + at, props::PsScr(b.data() + at) / 300 + uint64_t(i) * span);
                return b;
            };
        }
        // The bytes from the start to the first clock reference past 30 seconds, and a block more.
        double windowBytes = 0;
        if (f.seconds > 0) {
            bool found = false;
            uint64_t first = 0, offset = 0;
            for (int i = 0; !found && offset < uint64_t(2 * kGiB); ++i) {
                const Bytes b = copy(i);
                for (size_t at = 0; !found && at + f.unit <= b.size(); at += f.unit) {
                    const uint8_t* p = b.data() + at;
                    uint64_t clock = 0;
                    if (f.unit == 2048) {
                        clock = props::PsScr(p) / 300;
                    } else if (p[5] == 0x10 && p[6] == 0x01 && (p[7] & 0x20) && (p[9] & 0x10)) {
                        clock = (uint64_t(p[10]) << 25) | (uint64_t(p[11]) << 17) | (uint64_t(p[12]) << 9) |
                                (uint64_t(p[13]) << 1) | (p[14] >> 7);
                    } else {
                        continue;
                    }
                    if (first == 0) first = clock;
                    if (clock > first + uint64_t(f.seconds) * 90000) {
                        found = true;
                        windowBytes = double(offset + at);
                    }
                }
                offset += b.size();
            }
        }
        const double bound = f.fixedBytes + windowBytes + 256 * 192 + 98304;

        const std::string half = dir + "/half." + f.name, two = dir + "/two." + f.name;
        Join(half, uint64_t(0.5 * kGiB) / f.unit * f.unit, copy);
        fs::resize_file(half, uint64_t(0.5 * kGiB) / f.unit * f.unit);
        Join(two, uint64_t(2 * kGiB) / f.unit * f.unit, copy);
        fs::resize_file(two, uint64_t(2 * kGiB) / f.unit * f.unit);

        const std::string out = dir + "/pages.out";
        const Run small = Measure({self, "--pages", f.name, half}, out);
        const Run large = Measure({self, "--pages", f.name, two}, out);
        for (const Run* r : {&small, &large})
            if (r->status != 0 || r->bytesRead < 0)
                std::fprintf(stderr, "%s: a page run failed (status %d, read count %lld)\n", f.name.c_str(), r->status,
                             r->bytesRead);
        const bool readsOk = small.status == 0 && large.status == 0 && small.bytesRead >= 0 &&
                             double(small.bytesRead) <= bound && double(large.bytesRead) <= bound;
        std::printf("%-6s reads  0.5 GiB %.2f MiB, 2 GiB %.2f MiB, bound %.2f MiB  [%s]\n", f.name.c_str(),
                    double(small.bytesRead) / kMiB, double(large.bytesRead) / kMiB, bound / kMiB,
                    readsOk ? "PASS" : "FAIL");
        const double growth = double(large.maxRssKb) / double(std::max(1L, small.maxRssKb));
        std::printf("%-6s memory peak RSS 0.5 GiB %ld KiB, 2 GiB %ld KiB, ratio %.3f  [%s]\n", f.name.c_str(),
                    small.maxRssKb, large.maxRssKb, growth, growth <= 1.10 ? "PASS" : "FAIL");

        std::vector<double> ratios;
        double oursBest = 1e9, toolBest = 1e9;
        for (int r = 0; r < rounds; ++r) {
            const Run ours = Measure({self, "--pages", f.name, two});
            const Run tool = Measure({"mediainfo", two});
            if (ours.status != 0 || tool.status != 0) {
                std::fprintf(stderr, "a run failed (ours %d, mediainfo %d)\n", ours.status, tool.status);
                pass = false;
                break;
            }
            oursBest = std::min(oursBest, ours.seconds);
            toolBest = std::min(toolBest, tool.seconds);
            ratios.push_back(tool.seconds / ours.seconds);
        }
        if (!ratios.empty())
            std::printf("%-6s time   2 GiB: ours %.3f s, mediainfo %.3f s (best of %d); mediainfo/ours min %.2fx "
                        "median %.2fx\n",
                        f.name.c_str(), oursBest, toolBest, rounds, *std::min_element(ratios.begin(), ratios.end()),
                        Median(ratios));
        std::fflush(stdout);
        pass = pass && readsOk && growth <= 1.10;
        fs::remove(half);
        fs::remove(two);
        fs::remove(out);
    }
    fs::remove(dir);
    return pass ? 0 : 2;
}
