#pragma once
// The last line of defence: a fatal-signal handler that leaves a report the user can send us and
// tells the user which module failed.
#include <QString>
#include <cstdint>

// Arms the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. The first fault writes a text report
// (signal, fault module, stack trace) to "vokt-pro.mdmp" in the home folder and, when a display is there,
// shows the fault message through a helper run of helperProgram with the argument kFatalMessageArg.
// A second fault, from any thread, does nothing more.
void InstallCrashHandler(const QString& helperProgram);

// The argument that makes the program only show the fault message: followed by module, version, code.
inline constexpr char kFatalMessageArg[] = "--fatal-exception-message";

// The text of the fault message box (caption "Fatal Exception").
QString FatalExceptionText(const QString& moduleName, const QString& moduleVersion, uint32_t code);

// Shows the fault message box (used by the helper run). Returns the process exit code.
int ShowFatalExceptionMessage(int argc, char** argv);
