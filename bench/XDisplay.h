#pragma once
// What the benches that run whole windowed programs share: a virtual X display of their own (Xvfb), the
// programs started quietly, the windows a process put on it, a key or a close sent to such a window as a user's would be, and the
// environment the programs start with.
// Before Xlib: its macros (None, Status) would rename the program's names.
#include "tests/common/ChosenDecoders.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cmath>
#include <fcntl.h>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"

namespace bench
{

inline double NowSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

inline void SleepMs(double ms)
{
    timespec t{time_t(ms / 1000), long(std::fmod(ms, 1000.0) * 1e6)};
    nanosleep(&t, nullptr);
}

// Xvfb on a display number of its own; gone with this object.
class VirtualDisplay
{
public:
    bool Start(int width, int height)
    {
        for (int n = 4000 + int(getpid() % 2000); n < 6100; ++n) {
            if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
                fs::exists("/tmp/.X11-unix/X" + std::to_string(n)))
                continue;
            m_name = ":" + std::to_string(n);
            const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
            std::vector<std::string> args = {"Xvfb", m_name, "-screen", "0", screen, "-nolisten", "tcp", "-br"};
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            if (posix_spawnp(&m_pid, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0)
                return false;
            for (int i = 0; i < 500; ++i) {
                if ((m_display = XOpenDisplay(m_name.c_str())))
                    return true;
                int status = 0;
                if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_pid = 0;
                    break;
                }
                SleepMs(20);
            }
            Stop();
        }
        return false;
    }
    ~VirtualDisplay() { Stop(); }
    Display *X() const { return m_display; }
    const std::string &Name() const { return m_name; }

private:
    void Stop()
    {
        if (m_display)
            XCloseDisplay(m_display);
        m_display = nullptr;
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = 0;
    }
    pid_t m_pid = 0;
    Display *m_display = nullptr;
    std::string m_name;
};

// A program started with its output and errors into /dev/null; its process id, -1 when it could not start.
inline pid_t SpawnQuiet(const std::vector<std::string> &args, char **envp)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&quiet);
    return rc == 0 ? pid : -1;
}

// The largest mapped top-level window, of the process `pid` when given (its _NET_WM_PID), with its inner
// size; 0 when there is none.
inline Window LargestWindow(Display *d, int &w, int &h, pid_t pid = 0)
{
    Window root = 0, parent = 0, *children = nullptr, best = 0;
    unsigned n = 0;
    w = h = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n))
        return 0;
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable || a.width * a.height <= w * h)
            continue;
        if (pid > 0) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char *data = nullptr;
            const bool his = XGetWindowProperty(d, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                                                &items, &after, &data) == Success &&
                             data && items == 1 && format == 32 && pid_t(*reinterpret_cast<long *>(data)) == pid;
            if (data)
                XFree(data);
            if (!his)
                continue;
        }
        best = children[i];
        w = a.width;
        h = a.height;
    }
    if (children)
        XFree(children);
    return best;
}

// The window asked to close, as its close button does (WM_DELETE_WINDOW).
inline void AskToClose(Display *d, Window w)
{
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
}

// This process's environment with some variables replaced or added, for posix_spawn.
struct Environment {
    std::vector<std::string> text;
    std::vector<char *> env;
    void Build(const std::map<std::string, std::string> &overrides)
    {
        text.clear();
        env.clear();
        for (char **e = environ; e && *e; ++e) {
            const std::string s = *e;
            const std::string key = s.substr(0, s.find('='));
            if (!overrides.count(key))
                text.push_back(s);
        }
        for (const auto &[k, v] : overrides)
            text.push_back(k + "=" + v);
        for (auto &t : text)
            env.push_back(t.data());
        env.push_back(nullptr);
    }
};

// The variables our program starts with on `display`: a home of its own (`home`), not the machine user's,
// its settings there with the decoders already chosen, so no first-start note comes before its picture.
inline std::map<std::string, std::string> ProgramVariables(const VirtualDisplay &display, const fs::path &home)
{
    fs::create_directories(home / "config");
    vokt::test::SeedChosenDecoders(QString::fromStdString((home / "config" / "vokt-pro" / "vokt-pro.ini").string()));
    return {{"DISPLAY", display.Name()},
            {"QT_QPA_PLATFORM", "xcb"},
            {"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / "config").string()}};
}

// ffplay drawing without OpenGL, as SDL's software renderer does.
inline void WithoutOpenGL(std::map<std::string, std::string> &vars)
{
    vars["SDL_RENDER_DRIVER"] = "software";
    vars["SDL_FRAMEBUFFER_ACCELERATION"] = "0";
}

} // namespace bench
