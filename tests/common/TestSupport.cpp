#include "tests/common/TestSupport.h"
#include "tests/common/DeathTestChild.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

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

// The scratch folders this process made, per test.
static std::set<std::pair<std::string, std::string>>& MadeFolders()
{
    static std::set<std::pair<std::string, std::string>> made;
    return made;
}

void RecordTestOutputHashes(const std::string& test)
{
    for (auto it = MadeFolders().lower_bound({test, ""}); it != MadeFolders().end() && it->first == test; ++it)
        RecordOutputHashes(test, it->second);
}

// Tests run in parallel processes: a folder per test keeps two tests using one name apart.
static std::string ScratchOwner()
{
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        return std::string(info->test_suite_name()) + "." + info->name();
    return "global";
}

static fs::path ScratchPath(const std::string& owner, const std::string& name)
{
    // Absolute: tests compare, link and resolve these paths after changing folders.
    return fs::absolute(fs::path(Env("VOKT_BUILD_DIR", VOKT_DEFAULT_BUILD_DIR))) / "test-scratch" / owner / name;
}

std::string KeptScratchDir(const std::string& name) { return ScratchPath(ScratchOwner(), name).string(); }

bool InDeathTestChild() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

std::string ScratchDir(const std::string& name)
{
    const std::string owner = ScratchOwner();
    const fs::path p = ScratchPath(owner, name);
    std::error_code ec;
    // A second folder of the same name in one test replaces the first: its outputs are recorded first
    // (only those of this run, not a kept folder of an earlier one).
    if (!MadeFolders().insert({owner, p.string()}).second) RecordOutputHashes(owner, p.string());
    fs::remove_all(p, ec);
    fs::create_directories(p);
    return p.string();
}

static std::string ProbeSummary(const std::string& path)
{
    const std::string q = "'" + path + "'";
    std::string s = RunCommand("ffprobe -v error -count_frames -show_entries "
                               "stream=codec_type,codec_name,width,height,pix_fmt,sample_rate,channels,nb_read_frames "
                               "-of compact=p=0:nk=1 " + q + " 2>/dev/null");
    std::replace(s.begin(), s.end(), '\n', ';');
    std::replace(s.begin(), s.end(), ' ', '_');
    return "probe:" + (s.empty() ? std::string("none") : s);
}

void RecordOutputHashes(const std::string& test, const std::string& folder)
{
    const char* list = std::getenv("VOKT_OUTPUT_HASHES");
    if (!list || !*list) return;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    const char* probe = std::getenv("VOKT_OUTPUT_PROBE");
    const QRegularExpression probed(probe && *probe ? QString::fromUtf8(probe) : QString());
    // A table test reuses its folders: the parent folder names the case as well.
    const fs::path base = fs::path(folder).parent_path();
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string key = test + " " + fs::relative(it->path(), base, ec).string();
        std::string value;
        if (probe && *probe && probed.match(QString::fromStdString(key)).hasMatch()) {
            value = ProbeSummary(it->path().string());
        } else {
            QFile f(QString::fromStdString(it->path().string()));
            if (!f.open(QIODevice::ReadOnly)) continue;
            QCryptographicHash h(QCryptographicHash::Sha256);
            h.addData(&f);
            value = h.result().toHex().toStdString();
        }
        lines.push_back(key + " " + value + "\n");
    }
    // One write on an appending descriptor: shards running side by side never mix their lines.
    std::string all;
    for (const auto& l : lines) all += l;
    const int fd = ::open(list, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    if (::write(fd, all.data(), all.size()) != static_cast<ssize_t>(all.size()))
        std::fprintf(stderr, "could not record the output hashes in %s\n", list);
    ::close(fd);
}

template <typename Bytes> static Bytes ReadWhole(const std::string& path)
{
    Bytes bytes;
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return bytes;
    // The size is a first guess: the file may be a pipe or still growing.
    size_t have = 0;
    bytes.resize(size_t(std::max<qint64>(f.size(), 0)) + 1);
    for (;;) {
        if (have == bytes.size()) bytes.resize(bytes.size() * 2);
        const qint64 n = f.read(reinterpret_cast<char*>(bytes.data() + have), qint64(bytes.size() - have));
        if (n <= 0) break;
        have += size_t(n);
    }
    bytes.resize(have);
    return bytes;
}

std::vector<uint8_t> FileContents(const std::string& path) { return ReadWhole<std::vector<uint8_t>>(path); }

std::string FileText(const std::string& path) { return ReadWhole<std::string>(path); }

std::optional<std::string> FileVersion(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::to_string(st.st_size) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
}

// The key of a command of `tool` that only reads test media: the command and, for the tool itself and
// each file it names, the size, inode and modification and change times, so a remade file or another
// build of the tool is asked afresh. None for any other command, or one the shell would do more with
// than split into words. An ffmpeg command must write nothing but its standard output: every file it
// names is an input (-i), and its one output is "-".
static std::optional<std::string> MediaCommandKey(const std::string& cmd, const std::string& tool)
{
    if (cmd.rfind(tool + " ", 0) != 0) return std::nullopt;
    std::string words = cmd;
    const std::string quiet = " 2>/dev/null";
    if (words.size() > quiet.size() && words.compare(words.size() - quiet.size(), quiet.size(), quiet) == 0)
        words.resize(words.size() - quiet.size());
    std::vector<std::string> args;
    std::string word;
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const char c = words[i];
        if (quoted) {
            if (c == '\'') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == '\'') {
            quoted = inWord = true;
        } else if (c == '\\' && i + 1 < words.size()) {
            word += words[++i];
            inWord = true;
        } else if (c == ' ') {
            if (inWord) args.push_back(word);
            word.clear();
            inWord = false;
        } else if (std::strchr("|;&<>$`\"*?()[]{}~#\t\n", c)) {
            return std::nullopt;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted) return std::nullopt;
    if (inWord) args.push_back(word);

    auto find = [&](const std::string& name) -> std::optional<std::string> {
        std::string path = Env("PATH", "/usr/bin:/bin");
        for (size_t at = 0; at <= path.size();) {
            const size_t end = std::min(path.find(':', at), path.size());
            const std::string dir = path.substr(at, end - at);
            if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return FileVersion(dir + "/" + name);
            at = end + 1;
        }
        return std::nullopt;
    };
    static const std::optional<std::string> ffprobe = find("ffprobe"), ffmpeg = find("ffmpeg");
    const std::optional<std::string>& found = tool == "ffprobe" ? ffprobe : tool == "ffmpeg" ? ffmpeg : find(tool);
    if (!found) return std::nullopt;
    const bool decode = tool == "ffmpeg";
    if (decode && args.back() != "-") return std::nullopt;
    const std::string media = MediaDir() + "/";
    std::string key = cmd + "\n" + *found;
    int files = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.find('/') == std::string::npos) continue;
        if (decode && args[i - 1] != "-i") return std::nullopt;
        if (a.rfind(media, 0) != 0 || a.find("/..") != std::string::npos) return std::nullopt;
        const auto id = FileVersion(a);
        if (!id) return std::nullopt;
        key += "\n" + *id;
        ++files;
    }
    if (files == 0) return std::nullopt;
    return QCryptographicHash::hash(QByteArray::fromStdString(key), QCryptographicHash::Sha256).toHex().toStdString();
}

static std::string KeptAnswer(const std::string& cmd, const std::string& tool)
{
    const std::optional<std::string> key = MediaCommandKey(cmd, tool);
    return key ? (fs::path(Env("VOKT_BUILD_DIR", VOKT_DEFAULT_BUILD_DIR)) / "ffprobe-answers" / *key).string()
               : std::string();
}

std::string KeptProbeAnswer(const std::string& cmd) { return KeptAnswer(cmd, "ffprobe"); }

std::string KeptDecodeAnswer(const std::string& cmd) { return KeptAnswer(cmd, "ffmpeg"); }

// Runs the command, or answers it from `kept` (when not empty) where an earlier run left its answer.
static std::string RunCommandKeptAt(const std::string& cmd, const fs::path& kept, int* rc)
{
    const bool key = !kept.empty();
    if (key) {
        // Read whole at once: a decode's answer runs to megabytes, which a character-wise read makes slow
        // in the sanitized build.
        if (FILE* in = std::fopen(kept.c_str(), "rb")) {
            int status = 0;
            std::string out;
            const bool head = std::fscanf(in, "%d", &status) == 1 && std::fgetc(in) == '\n';
            const long at = std::ftell(in);
            if (head && at > 0 && std::fseek(in, 0, SEEK_END) == 0) {
                const long end = std::ftell(in);
                out.resize(size_t(std::max(0L, end - at)));
                std::fseek(in, at, SEEK_SET);
                if (end >= at && std::fread(out.data(), 1, out.size(), in) == out.size()) {
                    std::fclose(in);
                    if (rc) *rc = status;
                    return out;
                }
            }
            std::fclose(in);
        }
    }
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
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (rc) *rc = code;
    if (key && code >= 0) {
        // Written whole under another name first: programs running beside this one read the same answers.
        std::error_code ec;
        fs::create_directories(kept.parent_path(), ec);
        const fs::path part = kept.string() + "." + std::to_string(::getpid()) + ".part";
        bool whole = false;
        {
            std::ofstream o(part, std::ios::binary | std::ios::trunc);
            o << code << '\n' << out;
            o.close();
            whole = bool(o);
        }
        // A short write (a full disk) must never stand as an answer.
        if (whole) fs::rename(part, kept, ec);
        if (!whole || ec) fs::remove(part, ec);
    }
    return out;
}

std::string RunCommand(const std::string& cmd, int* rc)
{
    // The test media do not change once made, and a start of ffprobe costs more than half a processor-second
    // just to load its libraries: its answers about them are kept for every program of the run.
    return RunCommandKeptAt(cmd, KeptProbeAnswer(cmd), rc);
}

std::string RunKeptDecode(const std::string& cmd, int* rc) { return RunCommandKeptAt(cmd, KeptDecodeAnswer(cmd), rc); }

std::string Ffprobe(const std::string& args, const std::string& path)
{
    std::string quoted = "'";
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return RunCommand("ffprobe -v error " + args + " " + quoted + "'");
}

QJsonObject FfprobeJson(const std::string& args, const std::string& path)
{
    const std::string out = Ffprobe("-of json " + args, path);
    return QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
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

std::vector<double> FfprobePictureTimes(const std::string& path)
{
    std::vector<double> times;
    const QString out = QString::fromStdString(
        Ffprobe("-select_streams v:0 -show_entries frame=best_effort_timestamp_time -of csv=p=0", path));
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        bool ok = false;
        const double t = line.section(',', 0, 0).trimmed().toDouble(&ok); // "time," or "time,side data"
        if (ok) times.push_back(t);
    }
    return times;
}

} // namespace vokt::test

// Sanitizer reports name the whole call chain however the program was started.
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }
