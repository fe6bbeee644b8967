#pragma once
// Whether the session bus can be had at all, decided before the first window asks for it.
#include <QByteArray>
#include <QString>

// The address to name the session bus by when the bus library's own fallback can only fail, else empty.
// With no address in the environment and no socket in the user's runtime folder, the bus library forks
// the whole process to run dbus-launch and start a bus: where there is no dbus-launch, in `binDir` (the
// folder the library looks in first) or on `path`, the child fails at once, but the fork has already
// copied the process, which on a virtual machine costs the first window a few hundred milliseconds (the
// menu bar and the accessibility bridge both ask for the bus before it shows). The address returned
// names no bus, so the library fails straight away, as the fork would have.
QByteArray UnreachableSessionBusAddress(bool addressSet, const QString& runtimeDir, const QString& path,
                                        const QString& binDir);

// Puts that address into this process's environment when there is one. Call before the application
// object is made, while no other thread reads the environment.
void NameUnreachableSessionBus();
