#include "tests/common/TestSupport.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace fs = std::filesystem;

namespace vokt::test {

static std::string Env(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

void PrepareEnvironment()
{
    // The expected texts of dates, times and numbers are written for this zone and locale.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    setenv("LC_ALL", "C.UTF-8", 1);
    setenv("LANG", "C.UTF-8", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The build's own folders, absolute, so the working folder never matters.
    const bool byHand = !std::getenv("VOKT_TEST_MEDIA");
    setenv("VOKT_BUILD_DIR", VOKT_DEFAULT_BUILD_DIR, 0);
    setenv("VOKT_TEST_MEDIA", VOKT_DEFAULT_TEST_MEDIA, 0);
    setenv("VOKT_FIXTURES", VOKT_DEFAULT_FIXTURES, 0);
    if (byHand) {
        // CTest makes the media once before every test; run alone, the program makes what is missing
        // (the maker returns at once when its stamps are current).
        int rc = 0;
        // Made in UTC, as CTest makes them: the zone set above would move the DV recording dates.
        const std::string out = RunCommand("TZ=UTC bash '" VOKT_SOURCE_DIR "/tests/media/make-test-media.sh' '" +
                                               MediaDir() + "' 2>&1",
                                           &rc);
        if (rc != 0) std::fprintf(stderr, "making the test media failed:\n%s", out.c_str());
    }
}

std::string MediaDir() { return Env("VOKT_TEST_MEDIA", VOKT_DEFAULT_TEST_MEDIA); }

std::string Media(const std::string& name)
{
    std::string p = MediaDir() + "/" + name;
    EXPECT_TRUE(fs::exists(p)) << "test media missing: " << p;
    return p;
}

std::string FixturesDir()
{
    std::string d = Env("VOKT_FIXTURES", VOKT_DEFAULT_FIXTURES);
    return fs::is_directory(d) ? d : std::string();
}

std::string Fixture(const std::string& relative)
{
    std::string d = FixturesDir();
    if (d.empty()) return {};
    std::string p = d + "/" + relative;
    return fs::exists(p) ? p : std::string();
}

std::string SourcePath(const std::string& relative)
{
    return std::string(VOKT_SOURCE_DIR) + "/" + relative;
}

cpu_set_t FirstProcessors(const cpu_set_t& allowed, int n)
{
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &narrow);
            ++taken;
        }
    return narrow;
}

std::string ScratchDir(const std::string& name)
{
    // Tests run in parallel processes: a folder per test keeps two tests using one name apart.
    std::string owner = "global";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        owner = std::string(info->test_suite_name()) + "." + info->name();
    // Absolute: tests compare, link and resolve these paths after changing folders.
    fs::path p = fs::absolute(fs::path(Env("VOKT_BUILD_DIR", VOKT_DEFAULT_BUILD_DIR))) / "test-scratch" / owner / name;
    std::error_code ec;
    fs::remove_all(p, ec);
    fs::create_directories(p);
    return p.string();
}

std::string RunCommand(const std::string& cmd, int* rc)
{
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) {
        if (rc) *rc = -1;
        return out;
    }
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    int status = pclose(f);
    if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::string Ffprobe(const std::string& args, const std::string& path)
{
    std::string quoted = "'";
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return RunCommand("ffprobe -v error " + args + " " + quoted + "'");
}

int64_t FfprobeCount(const std::string& path, const std::string& stream, bool packets)
{
    const std::string what = packets ? "packets" : "frames";
    const std::string out = Ffprobe("-select_streams " + stream + " -count_" + what + " -show_entries stream=nb_read_" +
                                        what + " -of csv=p=0",
                                    path);
    if (out.empty() || out[0] < '0' || out[0] > '9') return -1;
    return std::stoll(out);
}

} // namespace vokt::test

// Sanitizer reports name the whole call chain however the program was started.
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }
