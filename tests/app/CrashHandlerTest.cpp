/*
 * Tests the crash handler by letting real signals end child processes and then looking at what
 * they left behind. The parent reads the wait status, the report in the child's home folder and,
 * with a display set, the arguments noted by a small script that takes the place of the helper
 * program. The helper's message box and its text are tested in the test process itself, with a
 * recorder collecting the requests.
 */
#include <QDir>
#include <QFile>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/CrashHandler.h"
#include "platform/MessageBoxService.h"
#include "tests/common/TestSupport.h"

namespace {

// Runs `body` in a child process with HOME set to `home` and no display; returns the wait status.
template <typename Body>
int RunChild(const std::string& home, Body body)
{
    // The fault has to happen in a child, since the signal would otherwise end the whole test run.
    // Changes to the environment stay in the child too.
    const pid_t pid = fork();
    if (pid == 0) {
        // An empty name removes HOME altogether, which is a different case from HOME being set to
        // an empty string.
        if (home.empty()) unsetenv("HOME");
        else setenv("HOME", home.c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        body();
        // Reached only if the body returns without a fatal signal. The status is then a normal
        // exit, and the WIFSIGNALED checks fail. _exit skips the exit handlers and buffered output
        // inherited from the test process.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// The trailing wildcard also finds files with something added to the report's name, so comparing
// with a single name shows that no second file was left.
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
        // The code is the signal number as eight hexadecimal digits, so SIGSEGV, 11 on Linux,
        // appears as 0000000b.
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

    // 600 characters exceed the 255 that Linux file systems usually allow for one name, so this
    // folder is not created. The checks on the scratch folder would catch a report written to a
    // shortened path.
    const std::string longHome = scratch + "/" + std::string(600, 'h');
    status = RunChild(longHome, [] {
        InstallCrashHandler(QString());
        raise(SIGSEGV);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(DumpFiles(scratch).isEmpty());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(scratch) + "/vokt-pro.mdmp"));
}

TEST(CrashHandler, WithADisplayTheHelperShowsTheFaultMessage)
{
    const std::string home = vokt::test::ScratchDir("crash-helper");
    // A stand-in for the program's helper run that notes how it was asked.
    const std::string helper = home + "/helper.sh";
    const std::string note = home + "/helper-args.txt";
    {
        // The inner block closes the script before the child starts it; Linux refuses to execute a
        // file that is still open for writing.
        QFile f(QString::fromStdString(helper));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("#!/bin/sh\necho \"$@\" > ") + note.c_str() + "\n");
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const int status = RunChild(home, [helper] {
        // Set inside the body, because RunChild removes DISPLAY before calling it.
        setenv("DISPLAY", ":99", 1);
        InstallCrashHandler(QString::fromStdString(helper));
        raise(SIGILL);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGILL);
    EXPECT_EQ(DumpFiles(home), QStringList{"vokt-pro.mdmp"});
    QFile args(QString::fromStdString(note));
    // The note is read as soon as the child has ended, so the handler must wait for its helper
    // before letting the process die.
    ASSERT_TRUE(args.open(QIODevice::ReadOnly)) << "the helper did not run";
    const QString line = QString::fromLocal8Bit(args.readAll()).trimmed();
    EXPECT_TRUE(line.startsWith(QString(kFatalMessageArg) + " ")) << line.toStdString();
    EXPECT_TRUE(line.endsWith("00000004")) << line.toStdString();
}

TEST(CrashHandler, TheHelperRunShowsTheFatalExceptionBox)
{
    CMessageBoxRecorder boxes;
    char arg0[] = "vokt-pro", arg2[] = "libdecoder.so", arg3[] = "", arg4[] = "0000000b";
    // The argument is copied into a writable array because argv holds non-const pointers; sizeof
    // includes the terminating zero.
    char arg1[sizeof kFatalMessageArg];
    memcpy(arg1, kFatalMessageArg, sizeof kFatalMessageArg);
    char* argv[] = {arg0, arg1, arg2, arg3, arg4, nullptr};
    EXPECT_EQ(ShowFatalExceptionMessage(5, argv), 0);
    ASSERT_EQ(boxes.Requests().size(), 1u);
    const MessageBoxRequest& r = boxes.Requests().front();
    EXPECT_EQ(r.caption, "Fatal Exception");
    EXPECT_EQ(r.parent, nullptr);
    EXPECT_EQ(r.type, MB_OK | MB_ICONSTOP);
    // The last argument is read as hexadecimal: "0000000b" becomes 11.
    EXPECT_EQ(r.text, FatalExceptionText("libdecoder.so", "", 11));
}

TEST(CrashHandler, FaultMessageNamesModuleVersionAndCode)
{
    const QString t = FatalExceptionText("libfoo.so", "", 11);
    EXPECT_TRUE(t.startsWith("A fatal exception has occured. This may have happened inside a third-party decoder"));
    EXPECT_TRUE(t.contains("Fault Module Name:\t\tlibfoo.so\r\n"));
    // With an empty version the label stays and the line simply ends after the tab.
    EXPECT_TRUE(t.contains("Fault Module Version:     \t\r\n"));
    EXPECT_TRUE(t.endsWith("Exception Code:\t\t0000000b"));
}
