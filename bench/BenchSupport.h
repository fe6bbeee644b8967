#pragma once
// What the benchmarks share: whole processes timed alike (wall and CPU time), alternating rounds
// printed with their min and median ratios, and the large DV inputs they make for themselves in a
// work folder on first use (kept there for the next run; delete the folder to reclaim the space).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace bench
{

namespace fs = std::filesystem;

// The DV inputs: at least 2 GiB, and the short input of the memory checks, at least 0.5 GiB.
constexpr uint64_t kMinDvBytes = 2ull << 30;
constexpr uint64_t kShortDvBytes = 1ull << 29;

inline int Shell(const std::string &cmd)
{
    const int rc = std::system(cmd.c_str());
    if (rc != 0)
        std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
    return rc;
}

inline std::string Quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A command whose output is made durable before it ends, as our writers make theirs (they flush their
// data to the disk before the final rename): `sh -c 'ARGS && sync -d OUT'`.
inline std::vector<std::string> ThenSync(const std::vector<std::string> &args, const std::string &out)
{
    std::string cmd;
    for (const auto &a : args)
        cmd += (cmd.empty() ? "" : " ") + Quoted(a);
    return {"sh", "-c", cmd + " && sync -d " + Quoted(out)};
}

// This benchmark's own program, which runs our side of a comparison as a process of its own.
inline std::string SelfExe()
{
    return fs::read_symlink("/proc/self/exe").string();
}

// The environment variable naming the file a job process writes its own peak resident size into.
inline constexpr const char *kPeakFileVariable = "VOKT_BENCH_HWM";

// A size in KiB from a running process's status ("VmHWM:", "VmRSS:"), 0 when unknown.
inline long ProcessStatusKb(pid_t pid, const char *field)
{
    const std::string path = pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status";
    std::FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return 0;
    const size_t n = std::strlen(field);
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0)
            kb = std::atol(line + n);
    std::fclose(f);
    return kb;
}

inline long OwnStatusKb(const char *field) { return ProcessStatusKb(0, field); }

// This process's peak resident size in KiB (VmHWM), 0 when unknown.
inline long OwnPeakKb() { return OwnStatusKb("VmHWM:"); }

// The processor seconds (user and system, every thread it has had) of a running process, -1 when gone.
inline double ProcessCpuSeconds(pid_t pid)
{
    std::FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f)
        return -1;
    char text[1024];
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    const char *p = std::strrchr(text, ')');
    unsigned long long user = 0, system = 0;
    // After the name: state (field 3) up to utime and stime (fields 14 and 15).
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
        return -1;
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// A job as a user meets it inside the running program: from the command to the output closed, by the
// clock and in processor time (every thread of the process), without the program's start-up.
class JobStopwatch
{
public:
    JobStopwatch() { Restart(); }
    void Restart()
    {
        clock_gettime(CLOCK_MONOTONIC, &m_t0);
        m_cpu0 = ProcessCpu();
    }
    double Seconds() const
    {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return double(t.tv_sec - m_t0.tv_sec) + double(t.tv_nsec - m_t0.tv_nsec) / 1e9;
    }
    double CpuSeconds() const { return ProcessCpu() - m_cpu0; }

private:
    static double ProcessCpu()
    {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    }
    timespec m_t0{};
    double m_cpu0 = 0;
};

// A job process's last step: its own peak, and the job's own time when it timed one, into the file the
// runner named (nothing when run by hand).
inline void ReportOwnPeak(const JobStopwatch *job = nullptr)
{
    const double wall = job ? job->Seconds() : -1, cpu = job ? job->CpuSeconds() : -1;
    const char *path = std::getenv(kPeakFileVariable);
    if (!path || !*path)
        return;
    if (std::FILE *f = std::fopen(path, "w")) {
        std::fprintf(f, "%ld %.6f %.6f\n", OwnPeakKb(), wall, cpu);
        std::fclose(f);
    }
}

// The peak file of one child run: a temporary file named to the child through kPeakFileVariable, and
// the environment that names it (ours with that one variable replaced).
class ChildPeakFile
{
public:
    ChildPeakFile()
    {
        char path[] = "/tmp/vokt-bench-peak-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) {
            close(fd);
            m_path = path;
        }
        m_variable = std::string(kPeakFileVariable) + "=" + m_path;
        for (char **e = ::environ; e && *e; ++e)
            if (std::strncmp(*e, kPeakFileVariable, std::strlen(kPeakFileVariable)) != 0)
                m_env.push_back(*e);
        m_env.push_back(const_cast<char *>(m_variable.c_str()));
        m_env.push_back(nullptr);
    }
    ~ChildPeakFile()
    {
        if (!m_path.empty())
            unlink(m_path.c_str());
    }
    ChildPeakFile(const ChildPeakFile &) = delete;
    ChildPeakFile &operator=(const ChildPeakFile &) = delete;
    char **Environment() { return m_env.data(); }
    // The peak the child wrote, in KiB; 0 when it wrote none. Its job's own wall and processor seconds
    // into `jobWall` and `jobCpu` when asked for, -1 when it timed none.
    long Read(double *jobWall = nullptr, double *jobCpu = nullptr) const
    {
        long kb = 0;
        double wall = -1, cpu = -1;
        if (std::FILE *f = m_path.empty() ? nullptr : std::fopen(m_path.c_str(), "r")) {
            if (std::fscanf(f, "%ld", &kb) != 1 || kb < 0)
                kb = 0;
            else if (std::fscanf(f, "%lf %lf", &wall, &cpu) != 2)
                wall = cpu = -1;
            std::fclose(f);
        }
        if (jobWall)
            *jobWall = wall;
        if (jobCpu)
            *jobCpu = cpu;
        return kb;
    }

private:
    std::string m_path, m_variable;
    std::vector<char *> m_env;
};

struct ProcessRun {
    bool ok = false;    // started and exited with 0
    double wall = 0;    // seconds from start to exit
    double cpu = 0;     // user + system seconds of the process and its children
    std::string output; // its standard output
    long peakKb = 0;    // its peak resident size: its own report (ReportOwnPeak), else the kernel's figure
};

// Runs a program to its end, from fork to exit, timed the same way whichever program it is. A time limit
// (seconds, 0 for none) ends a program that hangs; that run is not ok.
inline ProcessRun RunProcess(const std::vector<std::string> &args, unsigned timeLimit = 0)
{
    ProcessRun r;
    int out[2];
    if (args.empty() || pipe(out) != 0)
        return r;
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ChildPeakFile peak;
    char **envp = peak.Environment();
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (timeLimit > 0)
            alarm(timeLimit); // kept across exec: SIGALRM ends the program
        execvpe(argv[0], argv.data(), envp);
        _exit(127);
    }
    close(out[1]);
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        r.output.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    rusage use{};
    wait4(pid, &status, 0, &use);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    r.wall = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
    auto secs = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    r.cpu = secs(use.ru_utime) + secs(use.ru_stime);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.peakKb = peak.Read();
    if (r.peakKb == 0)
        r.peakKb = use.ru_maxrss;
    return r;
}

// A job run as a whole process: wall seconds (-1 when it failed) and the peak in KiB. The kernel's
// figure for a child (wait4) starts from its parent's peak, so a job that reports its own (ReportOwnPeak)
// is measured by that; any other program by the kernel's figure (ownPeak false).
struct SpawnRun {
    double seconds = -1;
    long peakKb = 0;
    bool ownPeak = false;
    double cpu = 0; // user + system seconds of the process and the children it waited for
    // The job's own time inside the program (JobStopwatch), -1 when the process timed none: what a job
    // bench compares against the other side's whole process.
    double jobSeconds = -1, jobCpu = -1;
};

inline SpawnRun Spawn(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ChildPeakFile peak;
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = 0;
    SpawnRun r;
    int status = 0;
    rusage use{};
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), peak.Environment()) == 0 &&
        wait4(pid, &status, 0, &use) == pid) {
        clock_gettime(CLOCK_MONOTONIC, &t1);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            r.seconds = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
        r.peakKb = use.ru_maxrss;
        r.cpu = double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    }
    if (const long kb = peak.Read(&r.jobSeconds, &r.jobCpu); kb > 0) {
        r.peakKb = kb;
        r.ownPeak = true;
    }
    return r;
}

// Keeps this process and every process it starts on the same two processors (the first two it may use, or
// the list in VOKT_BENCH_CPUS, e.g. "2,3"), so both sides of a comparison run on the same cores. Returns
// the list, empty when the affinity could not be set.
inline std::string PinToSameCores()
{
    cpu_set_t allowed, chosen;
    CPU_ZERO(&allowed);
    CPU_ZERO(&chosen);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return {};
    std::string list;
    if (const char *env = std::getenv("VOKT_BENCH_CPUS"); env && *env) {
        for (const char *p = env; *p;) {
            char *end = nullptr;
            const long c = std::strtol(p, &end, 10);
            if (end == p)
                break;
            if (c >= 0 && c < CPU_SETSIZE && CPU_ISSET(c, &allowed)) {
                CPU_SET(c, &chosen);
                list += (list.empty() ? "" : ",") + std::to_string(c);
            }
            p = *end ? end + 1 : end;
        }
    } else {
        int taken = 0;
        for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c)
            if (CPU_ISSET(c, &allowed)) {
                CPU_SET(c, &chosen);
                list += (taken++ ? "," : "") + std::to_string(c);
            }
    }
    if (list.empty() || sched_setaffinity(0, sizeof chosen, &chosen) != 0)
        return {};
    return list;
}

// Runs one round's two sides, ours first in even rounds, so neither side always runs on the other's
// leftovers (page cache, disk flushes, processor frequency).
template <class Ours, class Theirs>
void InAlternateOrder(int round, Ours &&ours, Theirs &&theirs)
{
    // Each side starts with the disk settled: what an earlier round wrote or deleted (a removed 1 GiB
    // output's blocks, another program's dirty pages) is written back before the clock starts, not
    // during whichever side happens to run next.
    if (round % 2 == 0) {
        ::sync();
        ours();
        ::sync();
        theirs();
    } else {
        ::sync();
        theirs();
        ::sync();
        ours();
    }
}

// One text ffmpeg draws: its top-left corner and drawtext's options for the text.
struct DrawtextItem {
    int x, y;
    const char *text;
};

// A chain of drawtext filters, one per item, each with the style's options (face, size, greys, outline).
inline std::string DrawtextChain(const std::string &style, const std::vector<DrawtextItem> &items)
{
    std::string chain;
    for (const DrawtextItem &item : items)
        chain += (chain.empty() ? "" : ",") + style + ":x=" + std::to_string(item.x) + ":y=" + std::to_string(item.y) +
                 ":" + item.text;
    return chain;
}

inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Prints the rounds of one comparison and the min and median of the ratios theirs / ours (above 1:
// ours took less). Returns the median ratio.
inline double PrintRatios(const char *what, const char *unit, const std::vector<double> &ours,
                          const std::vector<double> &theirs, const char *theirName)
{
    std::vector<double> ratios;
    std::printf("%s\n", what);
    for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
        ratios.push_back(theirs[i] / ours[i]);
        std::printf("  round %zu: ours %8.3f %s, %s %8.3f %s, ratio %.2f\n", i + 1, ours[i], unit, theirName, theirs[i],
                    unit, ratios.back());
    }
    const double median = Median(ratios);
    std::printf("  ratio (%s / ours): min %.2f, median %.2f\n", theirName,
                ratios.empty() ? 0.0 : *std::min_element(ratios.begin(), ratios.end()), median);
    return median;
}

// One line of the results table, for bench/run-all.py, which collects them from every bench's output:
//   ROW|id|row|anchor|how each side is timed|rounds|worst|median|floor|note
// The figure is a ratio (anchor ÷ ours unless `lowerIsBetter`: ours ÷ anchor, or a share in per cent);
// `worst` is the round furthest from the floor's side. The floor (">= 1.2", "<= 0.6") is held to the median;
// an empty floor marks a figure printed beside the rows.
struct Row {
    std::string id, what, anchor, timing, floor, note;
    std::vector<double> rounds; // one figure per round
    bool lowerIsBetter = false;
};

inline bool FloorMet(const std::string &floor, double median)
{
    if (floor.size() < 4)
        return true;
    const double bound = std::atof(floor.c_str() + 3);
    return floor[0] == '>' ? median >= bound - 1e-9 : median <= bound + 1e-9;
}

// Prints the row (after the bench's own lines) and returns whether its floor held.
inline bool PrintRow(const Row &row)
{
    if (row.rounds.empty())
        return false;
    const double median = Median(row.rounds);
    const double worst = row.lowerIsBetter ? *std::max_element(row.rounds.begin(), row.rounds.end())
                                           : *std::min_element(row.rounds.begin(), row.rounds.end());
    const bool met = FloorMet(row.floor, median);
    std::printf("ROW|%s|%s|%s|%s|%zu|%.3f|%.3f|%s|%s\n", row.id.c_str(), row.what.c_str(), row.anchor.c_str(),
                row.timing.c_str(), row.rounds.size(), worst, median, row.floor.c_str(), row.note.c_str());
    if (!row.floor.empty())
        std::printf("  %s: median %.2f, floor %s: %s\n", row.what.c_str(), median, row.floor.c_str(),
                    met ? "met" : "MISSED");
    std::fflush(stdout);
    return met;
}

// Figures per round of two sides: theirs / ours each round (or ours / theirs with `lowerIsBetter`).
inline std::vector<double> RoundRatios(const std::vector<double> &ours, const std::vector<double> &theirs,
                                       bool lowerIsBetter = false)
{
    std::vector<double> r;
    for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
        if (ours[i] > 0 && theirs[i] > 0)
            r.push_back(lowerIsBetter ? ours[i] / theirs[i] : theirs[i] / ours[i]);
    return r;
}

// The rounds of a job timed both ways: inside its process (from the command to the output closed, what a
// user of the running program waits) and as the whole process (start-up and exit included), against the
// other side's whole process.
struct JobRounds {
    std::vector<double> ourJob, ourWhole, ourJobCpu, ourWholeCpu, theirs, theirsCpu;
    void Add(const SpawnRun &o, double theirSeconds, double theirCpu)
    {
        ourJob.push_back(o.jobSeconds);
        ourWhole.push_back(o.seconds);
        ourJobCpu.push_back(o.jobCpu);
        ourWholeCpu.push_back(o.cpu);
        theirs.push_back(theirSeconds);
        theirsCpu.push_back(theirCpu);
    }
};

// A job row printed both ways: the in-program figure and the whole-process one, with processor times
// beside; `held` names the figure the floor is held to ("in-program" or "whole process"), the other is
// printed beside it with `otherFloor` (empty: none). Returns whether the held floors were met.
inline bool PrintJobRows(const std::string &id, const std::string &what, const std::string &anchor,
                         const JobRounds &r, const std::string &floor, const std::string &held = "in-program",
                         const std::string &otherFloor = "", const std::string &note = "")
{
    const bool inProgramHeld = held == "in-program";
    char cpu[256];
    std::snprintf(cpu, sizeof cpu, "processor-s, median: ours %.3f in the program, %.3f whole; anchor %.3f",
                  Median(r.ourJobCpu), Median(r.ourWholeCpu), Median(r.theirsCpu));
    const std::string extra = note.empty() ? std::string(cpu) : note + "; " + cpu;
    Row job{id, what + ", in-program", anchor, "ours inside its process, from the command to the output closed; "
                                                "anchor as its whole process",
            inProgramHeld ? floor : otherFloor, extra, RoundRatios(r.ourJob, r.theirs)};
    Row whole{id + "-whole", what + ", whole process", anchor, "both as whole processes",
              inProgramHeld ? otherFloor : floor, extra, RoundRatios(r.ourWhole, r.theirs)};
    const bool a = PrintRow(job), b = PrintRow(whole);
    return a && b;
}

// The machine's load averages (1, 5 and 15 minutes) as "load 1.23 2.34 3.45", printed beside every number
// because the machine's processors are shared.
inline std::string LoadText()
{
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3)
        return "load unknown";
    char text[64];
    std::snprintf(text, sizeof text, "load %.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

// Reads a file once so every round finds it in the page cache.
inline void WarmCache(const fs::path &file)
{
    Shell("cat " + Quoted(file.string()) + " > /dev/null");
}

// A 25 fps 625/50 DV clip with audio, timecode and recording date, made by ffmpeg.
inline bool MakeDvClip(const fs::path &clip, int seconds)
{
    if (fs::exists(clip))
        return true;
    fs::create_directories(clip.parent_path());
    const fs::path part = clip.string() + ".part";
    if (Shell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi "
              "-i sine=frequency=440:sample_rate=48000 -t " +
              std::to_string(seconds) +
              " -target pal-dv -metadata creation_time=2024-05-18T14:30:15 -timecode 10:20:30:05 -f dv " +
              Quoted(part.string())) != 0)
        return false;
    fs::rename(part, clip);
    return true;
}

// Raw DV of at least `minBytes` (2 GiB unless told): a 20-second clip repeated (raw DV is a plain run of
// frames), named big.dv, or half.dv for the short input.
inline bool MakeBigRawDv(const fs::path &dir, fs::path &rawDv, uint64_t minBytes = kMinDvBytes)
{
    const fs::path clip = dir / "clip.dv";
    rawDv = dir / (minBytes >= kMinDvBytes ? "big.dv" : "half.dv");
    if (!MakeDvClip(clip, 20))
        return false;
    if (fs::exists(rawDv) && fs::file_size(rawDv) >= minBytes)
        return true;
    const uint64_t copies = minBytes / fs::file_size(clip) + 1;
    std::string cmd = "cat";
    for (uint64_t i = 0; i < copies; ++i)
        cmd += " " + Quoted(clip.string());
    const fs::path part = rawDv.string() + ".part";
    if (Shell(cmd + " > " + Quoted(part.string())) != 0)
        return false;
    fs::rename(part, rawDv);
    return true;
}

// A type-2 DV AVI of the raw DV ('dvsd' video and 16-bit PCM), as a user's editing tools write it; named
// after the raw file (big.dv gives big.avi).
inline bool MakeBigType2Avi(const fs::path &rawDv, fs::path &avi)
{
    avi = rawDv.parent_path() / (rawDv.stem().string() + ".avi");
    if (fs::exists(avi) && fs::file_size(avi) >= fs::file_size(rawDv))
        return true;
    const fs::path part = rawDv.parent_path() / (rawDv.stem().string() + ".part.avi");
    if (Shell("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + Quoted(rawDv.string()) +
              " -map 0:v -map 0:a -c:v copy -c:a pcm_s16le " + Quoted(part.string())) != 0)
        return false;
    fs::rename(part, avi);
    return true;
}

// The folder benchmarks keep their inputs in: the first argument that is not an option (nor the value of
// --rounds, --only, --perf-rounds or --seconds), else bench-media in the current folder.
inline fs::path WorkFolder(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--rounds" || std::string(argv[i]) == "--only" ||
            std::string(argv[i]) == "--perf-rounds" || std::string(argv[i]) == "--seconds")
            ++i;
        else if (argv[i][0] != '-')
            return fs::absolute(argv[i]);
    }
    return fs::current_path() / "bench-media";
}

// The comparisons named by "--only A,B,..." (empty: all of them).
inline std::vector<std::string> Only(int argc, char **argv)
{
    std::vector<std::string> names;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) != "--only")
            continue;
        std::string name;
        for (const char *p = argv[i + 1];; ++p) {
            if (*p && *p != ',') {
                name += *p;
                continue;
            }
            if (!name.empty())
                names.push_back(name);
            name.clear();
            if (!*p)
                break;
        }
    }
    return names;
}

inline bool Wanted(const std::vector<std::string> &only, const std::string &name)
{
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
}

// The value of "--rounds N" (at least 3).
inline int Rounds(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--rounds")
            return std::max(3, std::atoi(argv[i + 1]));
    return 3;
}

} // namespace bench
