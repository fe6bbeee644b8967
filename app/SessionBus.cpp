/*
 * Looks for any way to get a session bus and, finding none, puts an address that cannot connect
 * into the environment; the test takes its inputs as arguments, so only NameUnreachableSessionBus
 * touches the environment.
 */
#include "app/SessionBus.h"

#include <QDir>
#include <QFileInfo>

namespace {

bool IsProgram(const QString& dir, const QString& name)
{
    // An empty search-path entry means the current folder: "/bin::/usr/bin" splits into "/bin", ""
    // and "/usr/bin".
    const QFileInfo fi(QDir(dir.isEmpty() ? QStringLiteral(".") : dir).filePath(name));
    return fi.isFile() && fi.isExecutable();
}

} // namespace

QByteArray UnreachableSessionBusAddress(bool addressSet, const QString& runtimeDir, const QString& path,
                                        const QString& binDir)
{
    if (addressSet) return {};
    if (!runtimeDir.isEmpty() && QFileInfo::exists(QDir(runtimeDir).filePath(QStringLiteral("bus")))) return {};
    const QString launcher = QStringLiteral("dbus-launch");
    if (IsProgram(binDir, launcher)) return {};
    for (const QString& dir : path.split(QLatin1Char(':')))
        if (IsProgram(dir, launcher)) return {};
    return QByteArrayLiteral("unix:path=/nonexistent/no-session-bus");
}

void NameUnreachableSessionBus()
{
    const QByteArray address = UnreachableSessionBusAddress(
        qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"), qEnvironmentVariable("XDG_RUNTIME_DIR"),
        // execvp's own search list when there is no PATH
        qEnvironmentVariableIsSet("PATH") ? qEnvironmentVariable("PATH") : QStringLiteral("/bin:/usr/bin"),
        QStringLiteral("/usr/bin"));
    // An empty answer leaves the variable alone, so an address already set is kept.
    if (!address.isEmpty()) qputenv("DBUS_SESSION_BUS_ADDRESS", address);
}
