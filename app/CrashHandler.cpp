/*
 * Turns a fatal signal into a text report in the home folder and, where a display is set, a
 * message box shown by a separate process. InstallCrashHandler() has to run first: it stores the
 * helper's path, installs the handler and arms it. The first fault disarms it, looks up the module
 * holding the current instruction, writes the report and then runs the helper, whose arguments
 * ShowFatalExceptionMessage() reads. Finally the signal is raised again with its default action,
 * so the process still ends.
 */
#include "app/CrashHandler.h"

#include <QFile>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/MessageBoxService.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Bounds the stack buffer in WriteReport(): 511 bytes of home path plus 15 for the file name and
// its terminator make 526, within its 543.
constexpr size_t kMaxHomeLength = 511;

std::atomic<int> g_armed{0};
char g_helper[4096]; // the program that shows the message; empty when none

// Everything below runs inside the signal handler: no allocation, no locks, no stdio.
size_t Length(const char* s) { return s ? strlen(s) : 0; }

void Put(int fd, const char* s)
{
    size_t n = Length(s);
    while (n > 0) {
        // write() may take only part of the text, so the loop goes on from where it stopped; an
        // error or a zero count drops the rest.
        ssize_t w = ::write(fd, s, n);
        if (w <= 0) return;
        s += w;
        n -= size_t(w);
    }
}

// Formats v as hexadecimal with at least `digits` digits.
void Hex(char* out, uint64_t v, int digits)
{
    // Digits are collected lowest first, padded with zeros, then reversed: 11 with 8 digits is
    // collected as b0000000 and comes out as 0000000b. A full 64-bit value needs 17 bytes in out.
    char tmp[17];
    int n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v & 0xF];
        v >>= 4;
    } while (v && n < 16);
    while (n < digits && n < 16) tmp[n++] = '0';
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = 0;
}

void Decimal(char* out, long v)
{
    char tmp[24];
    int n = 0;
    bool neg = v < 0;
    // Negating as unsigned keeps the smallest long from overflowing; -42 becomes 42 and a sign.
    unsigned long u = neg ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        tmp[n++] = char('0' + u % 10);
        u /= 10;
    } while (u);
    int k = 0;
    if (neg) out[k++] = '-';
    while (n) out[k++] = tmp[--n];
    out[k] = 0;
}

const char* SignalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

// Returns the instruction pointer saved at the fault, not the data address, which WriteReport()
// takes from si_addr. On other processors it is null and the module is reported as "unknown".
void* FaultAddress(void* context)
{
#if defined(__x86_64__)
    if (context) return reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    if (context) return reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#endif
    return nullptr;
}

const char* BaseName(const char* path)
{
    const char* slash = path ? strrchr(path, '/') : nullptr;
    return slash ? slash + 1 : (path ? path : "");
}

void ShowMessageThroughHelper(const char* module, const char* code)
{
    if (!g_helper[0]) return;
    const char* display = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    if (!(display && *display) && !(wayland && *wayland)) return;
    pid_t pid = fork();
    if (pid == 0) {
        char arg0[] = "vokt-pro";
        char arg1[sizeof kFatalMessageArg];
        memcpy(arg1, kFatalMessageArg, sizeof kFatalMessageArg);
        char empty[] = "";
        // The order must match ShowFatalExceptionMessage(): module in argv[2], version in argv[3],
        // code in argv[4].
        char* argv[] = {arg0, arg1, const_cast<char*>(module), empty, const_cast<char*>(code), nullptr};
        execv(g_helper, argv);
        // Reached only when execv() fails; _exit() skips the exit handlers inherited from the
        // crashed parent.
        _exit(127);
    }
    if (pid > 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void WriteReport(int sig, siginfo_t* info, void* ip, const char* module, const char* code)
{
    const char* home = getenv("HOME");
    const size_t homeLength = Length(home);
    if (homeLength == 0 || homeLength > kMaxHomeLength) return;
    char path[kMaxHomeLength + 32];
    memcpy(path, home, homeLength);
    memcpy(path + homeLength, "/vokt-pro.mdmp", sizeof "/vokt-pro.mdmp");
    // Each report replaces the one before it.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;

    char num[32];
    Put(fd, "VOKT Pro fatal exception report\n");
    Put(fd, "Signal: ");
    Decimal(num, sig);
    Put(fd, num);
    Put(fd, " (");
    Put(fd, SignalName(sig));
    Put(fd, ")\nException Code: ");
    Put(fd, code);
    Put(fd, "\nSignal code: ");
    Decimal(num, info ? info->si_code : 0);
    Put(fd, num);
    Put(fd, "\nFault address: 0x");
    Hex(num, reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr), 1);
    Put(fd, num);
    Put(fd, "\nInstruction: 0x");
    Hex(num, reinterpret_cast<uintptr_t>(ip), 1);
    Put(fd, num);
    Put(fd, "\nFault Module Name: ");
    Put(fd, module);
    Put(fd, "\nProcess: ");
    Decimal(num, long(getpid()));
    Put(fd, num);
    Put(fd, "\n\nStack trace:\n");
    void* frames[128];
    int n = backtrace(frames, 128);
    backtrace_symbols_fd(frames, n, fd);
    ::close(fd);
}

void CrashHandler(int sig, siginfo_t* info, void* context)
{
    // One fault, one report: a second one (from any thread, or inside this handler) does nothing.
    if (g_armed.exchange(0) == 1) {
        void* ip = FaultAddress(context);
        Dl_info dl{};
        const char* module = (ip && dladdr(ip, &dl) && dl.dli_fname) ? BaseName(dl.dli_fname) : "unknown";
        char code[16];
        Hex(code, uint32_t(sig), 8);
        WriteReport(sig, info, ip, module, code);
        ShowMessageThroughHelper(module, code);
    }
    // Let the system's own handling (core dump, termination) follow.
    signal(sig, SIG_DFL);
    // The signal is blocked while its handler runs, so it stays pending here and takes its default
    // action once the handler returns.
    raise(sig);
}

} // namespace

void InstallCrashHandler(const QString& helperProgram)
{
    const QByteArray helper = QFile::encodeName(helperProgram);
    // Strictly smaller, to leave a byte for the terminator. A path that is too long is dropped,
    // not cut: the report is still written, but no box appears.
    if (size_t(helper.size()) < sizeof g_helper) {
        memcpy(g_helper, helper.constData(), size_t(helper.size()));
        g_helper[helper.size()] = 0;
    } else {
        g_helper[0] = 0;
    }
    // backtrace() loads its unwinder on first use; do that now rather than inside the handler.
    void* warm[2];
    backtrace(warm, 2);

    struct sigaction sa {};
    sa.sa_sigaction = CrashHandler;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) sigaction(sig, &sa, nullptr);
    // Armed last, with the helper's path and the handlers in place; a fault before this point gets
    // no report.
    g_armed = 1;
}

QString FatalExceptionText(const QString& moduleName, const QString& moduleVersion, uint32_t code)
{
    // The three-string arg() fills the markers in one pass, so a %2 inside a module name is left
    // alone.
    return QStringLiteral(
               "A fatal exception has occured. This may have happened inside a third-party decoder or compressor "
               "that you have selected in Tools>Options.\r\n\r\nThe Fault Module Name below can help in locating "
               "the cause of the problem. If you type it into a search engine it may reveal whether the fault "
               "module is associated with a decoder or compressor that you have selected. In that case you may "
               "have to select a different decoder or compressor.\r\n\r\nFault Module Name:\t\t%1\r\nFault "
               "Module Version:     \t%2\r\nException Code:\t\t%3")
        .arg(moduleName, moduleVersion, QStringLiteral("%1").arg(code, 8, 16, QChar('0')));
}

int ShowFatalExceptionMessage(int argc, char** argv)
{
    const QString module = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    const QString version = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    // A missing code, or one that is not hexadecimal, gives 0.
    const uint32_t code = argc > 4 ? QString::fromLatin1(argv[4]).toUInt(nullptr, 16) : 0;
    CMessageBoxService::Show(nullptr, FatalExceptionText(module, version, code), QStringLiteral("Fatal Exception"),
                             MB_OK | MB_ICONSTOP);
    return 0;
}
