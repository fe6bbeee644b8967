#pragma once
// Shared helpers of the test programs: where test media and camera fixtures live.
#include <QJsonObject>
#include <QString>
#include <gtest/gtest.h>
#include <cstdint>
#include <optional>
#include <sched.h>
#include <string>
#include <vector>

namespace vokt::test {

// What every test program needs, whether CTest starts it or someone runs it by hand from any folder:
// the time zone and locale the expected texts are written for, the offscreen platform, and absolute
// media, fixture and build folders (values CTest passes are kept). Run by hand, it also makes the
// test media when they are missing. Call before the QApplication is made.
void PrepareEnvironment();

// Folder of the media made by tests/media/make-test-media.sh.
std::string MediaDir();
// Full path of one test media file; fails the test when it is missing.
std::string Media(const std::string& name);
// Folder of the real camera files, or "" when absent.
std::string FixturesDir();
// Full path of a camera fixture, or "" when absent.
std::string Fixture(const std::string& relative);
// A fresh empty folder in the build tree for one test's outputs (distinct per running test).
std::string ScratchDir(const std::string& name);
// A file of the source tree (test data kept beside the tests), whatever folder the test runs in.
std::string SourcePath(const std::string& relative);
// When VOKT_OUTPUT_HASHES names a file, appends "<test> <path under the folder> <sha256>" for every file
// under `folder` to it, so two builds' outputs can be compared; files whose key matches the regular
// expression in VOKT_OUTPUT_PROBE (outputs of encoders that are not bit-exact from run to run) get
// ffprobe's stream summary and frame count instead of the hash.
void RecordOutputHashes(const std::string& test, const std::string& folder);
// The same for every scratch folder this process made for the test.
void RecordTestOutputHashes(const std::string& test);
// A file's bytes (empty when it cannot be opened), read straight into the vector: copying them over from a
// QByteArray goes through char iterators byte by byte, which the sanitized test build makes one of the
// costliest steps of a test that reads its outputs back.
std::vector<uint8_t> FileContents(const std::string& path);
// The same bytes in a string.
std::string FileText(const std::string& path);
// One word for the shell, whatever the text holds (quotes included).
inline std::string ShellQuoted(const std::string &s)
{
    std::string q = "'";
    for (const char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}
// What tells one version of a regular file from another (size, inode, change times); none for anything else.
std::optional<std::string> FileVersion(const std::string& path);
// Runs a shell command and returns its standard output (exit code in *rc when given).
std::string RunCommand(const std::string& cmd, int* rc = nullptr);
// Where the answer of an ffprobe command that only reads test media is kept for the other programs of the
// run, or "" for a command that is always run (any other tool, file, or shell construct).
std::string KeptProbeAnswer(const std::string& cmd);
// The same for an ffmpeg command that only decodes test media to its standard output ("-i <media> ...
// -"): the reference pictures several cases and programs of a run compare with are decoded once.
std::string KeptDecodeAnswer(const std::string& cmd);
// RunCommand for such a decode, answered from where KeptDecodeAnswer keeps it; any other command is run.
std::string RunKeptDecode(const std::string& cmd, int* rc = nullptr);
// FFmpeg's own reading of a file, the oracle of the output tests: the standard output of
// `ffprobe -v error <args> <path>`.
std::string Ffprobe(const std::string& args, const std::string& path);
// The same reading as ffprobe's JSON answer, parsed: one start for every entry a test wants of a file
// (streams, format, packets and frames together; packets and frames asked together come in
// "packets_and_frames", each with its "type"). Empty when ffprobe gives no answer.
QJsonObject FfprobeJson(const std::string& args, const std::string& path);
// The frames FFmpeg decodes from one stream of a file ("v:0", "a:0"), or with `packets` the packets it
// reads; -1 when ffprobe gives no count.
int64_t FfprobeCount(const std::string& path, const std::string& stream = "v:0", bool packets = false);
// FFmpeg's times of the pictures of a file's first video stream, in seconds, in the order it shows them.
std::vector<double> FfprobePictureTimes(const std::string& path);
// The first n processors of `allowed` (all of them when it has fewer), to narrow a thread's mask with.
cpu_set_t FirstProcessors(const cpu_set_t& allowed, int n);

} // namespace vokt::test

// Skips the current test when the camera fixture is absent.
#define VOKT_REQUIRE_FIXTURE(var, rel)                                                    \
    const std::string var = ::vokt::test::Fixture(rel);                                   \
    if (var.empty()) GTEST_SKIP() << "camera fixture " << (rel) << " is absent; skipped"
