#pragma once
// Helpers for tests of what a full disk and a killed process do to outputs. Both act on the calling
// process, so they are meant for a child process of its own (a death test in the "threadsafe" style,
// which runs the test again in a fresh copy of the program).
#include <QDir>
#include <QString>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace vokt::test {

// Makes `folder` hold at most about `bytes`: a tmpfs of that size in a private mount namespace, where
// writes fail with ENOSPC as on a full disk. Where mounts are not allowed, files the process writes are
// limited to that size instead (writes past it fail with EFBIG). Returns which of the two it got.
enum class SmallDisk { Tmpfs, FileSizeLimit, None };
inline SmallDisk MakeSmallDisk(const std::string& folder, size_t bytes)
{
    std::filesystem::create_directories(folder);
    if (::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0) return SmallDisk::Tmpfs;
    }
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = bytes;
    std::signal(SIGXFSZ, SIG_IGN);
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? SmallDisk::FileSizeLimit : SmallDisk::None;
}

// Kills the process with SIGKILL after the delay, whatever it is doing then.
inline void KillSelfAfter(std::chrono::microseconds delay)
{
    std::thread([delay] {
        std::this_thread::sleep_for(delay);
        ::kill(::getpid(), SIGKILL);
    }).detach();
}

// The names in a folder that a user would see (not starting with a dot).
inline QStringList VisibleNames(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace vokt::test
