#include <QDir>
#include <QFile>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/CrashHandler.h"
#include "tests/common/TestSupport.h"

namespace {

// Runs `body` in a child process with HOME set to `home` and no display; returns the wait status.
template <typename Body>
int RunChild(const std::string& home, Body body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (home.empty()) unsetenv("HOME");
        else setenv("HOME", home.c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

QStringList DumpFiles(const std::string& home)
{
    return QDir(QString::fromStdString(home)).entryList({"vokt-pro.mdmp*"}, QDir::Files);
}

} // namespace

TEST(CrashHandler, AFaultWritesOneReportWithTheSignalAndTheStack)
{
    for (int sig : {SIGSEGV, SIGFPE, SIGABRT}) {
        const std::string home = vokt::test::ScratchDir("crash-home-" + std::to_string(sig));
        const int status = RunChild(home, [sig] {
            InstallCrashHandler(QString());
            raise(sig);
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << "the process must still end by the signal " << sig;
        EXPECT_EQ(WTERMSIG(status), sig);
        ASSERT_EQ(DumpFiles(home), QStringList{"vokt-pro.mdmp"});
        QFile f(QString::fromStdString(home) + "/vokt-pro.mdmp");
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        EXPECT_TRUE(text.contains(QStringLiteral("Signal: %1 (").arg(sig))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("Exception Code: %1").arg(sig, 8, 16, QChar('0'))));
        EXPECT_TRUE(text.contains("Stack trace:"));
        // backtrace_symbols_fd writes one line per frame; a real trace has several.
        EXPECT_GE(text.mid(text.indexOf("Stack trace:")).count('\n'), 3) << text.toStdString();
        EXPECT_EQ(f.permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);
    }
}

TEST(CrashHandler, NoHomeFolderOrAnOverlongOneWritesNoReport)
{
    const std::string scratch = vokt::test::ScratchDir("crash-nohome");
    int status = RunChild("", [] {
        InstallCrashHandler(QString());
        raise(SIGSEGV);
    });
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string longHome = scratch + "/" + std::string(600, 'h');
    status = RunChild(longHome, [] {
        InstallCrashHandler(QString());
        raise(SIGSEGV);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(DumpFiles(scratch).isEmpty());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(scratch) + "/vokt-pro.mdmp"));
}

TEST(CrashHandler, FaultMessageNamesModuleVersionAndCode)
{
    const QString t = FatalExceptionText("libfoo.so", "", 11);
    EXPECT_TRUE(t.startsWith("A fatal exception has occured. This may have happened inside a third-party decoder"));
    EXPECT_TRUE(t.contains("Fault Module Name:\t\tlibfoo.so\r\n"));
    EXPECT_TRUE(t.contains("Fault Module Version:     \t\r\n"));
    EXPECT_TRUE(t.endsWith("Exception Code:\t\t0000000b"));
}
