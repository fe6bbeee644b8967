#pragma once
// The program-stream benchmark inputs: a 60-second DVD stream with camera packs in place of its
// navigation packs, and the same stream looped to more than 1 GiB, made once in the work folder.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/ps/PsInjector.h"

namespace psbench {

namespace fs = std::filesystem;

inline int Run(const std::string& cmd)
{
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Camera packs in place of the navigation packs, in pieces of 32 MiB, into a copy renamed when done.
inline bool InjectFile(const fs::path& from, const fs::path& to)
{
    const fs::path part = to.string() + ".part";
    std::error_code ec;
    fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    const int fd = ::open(part.c_str(), O_RDWR);
    if (fd < 0) return false;
    std::vector<uint8_t> piece(size_t(16384) * pstest::kPack);
    int gop = 0;
    bool ok = true;
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, piece.data(), piece.size(), at);
        if (got < 0) ok = false;
        if (got <= 0) break;
        pstest::InjectCameraPacks(piece.data(), size_t(got), gop);
        if (::pwrite(fd, piece.data(), size_t(got), at) != got) {
            ok = false;
            break;
        }
        at += got;
    }
    ok = ::close(fd) == 0 && ok;
    if (ok) fs::rename(part, to, ec);
    return ok && !ec;
}

inline bool MakeMedia(const fs::path& dir, fs::path& clip, fs::path& big)
{
    fs::create_directories(dir);
    clip = dir / "ps_play_60s.MOD";
    big = dir / "ps_play_big.MOD";
    const uintmax_t oneGiB = uintmax_t(1) << 30;
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    const fs::path raw = dir / "ps_play_60s_raw.MOD";
    if (!fs::exists(clip)) {
        std::printf("making a 60 s DVD program stream with ffmpeg in %s ...\n", dir.c_str());
        if (Run(ff + "-f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=500:sample_rate=48000 "
                     "-t 60 -target pal-dvd -aspect 16:9 -f dvd " + Quote(raw.string())) != 0 ||
            !InjectFile(raw, clip))
            return false;
    }
    if (!fs::exists(big) || fs::file_size(big) <= oneGiB) {
        if (!fs::exists(raw) && Run(ff + "-f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i "
                                         "sine=frequency=500:sample_rate=48000 -t 60 -target pal-dvd -aspect 16:9 "
                                         "-f dvd " + Quote(raw.string())) != 0)
            return false;
        std::printf("making a program stream over 1 GiB (the clip copied in a loop) ...\n");
        const int loops = int(oneGiB / fs::file_size(raw)) + 1;
        const fs::path bigRaw = dir / "ps_play_big_raw.MOD";
        // The muxer reports each join of the loop as a buffer underflow: only fatal errors are shown.
        if (Run("ffmpeg -nostdin -hide_banner -loglevel fatal -y -stream_loop " + std::to_string(loops) + " -i " +
                Quote(raw.string()) +
                " -c copy -muxrate 10080000 -packetsize 2048 -f dvd " +
                Quote(bigRaw.string())) != 0 ||
            !InjectFile(bigRaw, big))
            return false;
        fs::remove(bigRaw);
    }
    fs::remove(raw);
    return true;
}

} // namespace psbench
