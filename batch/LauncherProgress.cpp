/*
 * Broadcasts a progress fraction and a visibility flag as a D-Bus signal; showing and hiding both
 * go through one send, which looks up the shared named connection each time and drops the update
 * when it is not connected.
 */
#include "batch/LauncherProgress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>
#include <algorithm>

namespace {

// One connection per process, to the session bus named when it is first needed.
QDBusConnection LauncherBus()
{
    static const QString name = QStringLiteral("vokt-launcher-progress");
    // Yields the connection already registered under this name, or a disconnected one on first
    // use.
    QDBusConnection c(name);
    if (c.isConnected()) return c;
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty()) return QDBusConnection(name);
    return QDBusConnection::connectToBus(address, name);
}

} // namespace

CLauncherProgress::CLauncherProgress(QString appUri) : m_appUri(std::move(appUri)) {}

void CLauncherProgress::SetProgress(int64_t completed)
{
    // Clamped first, so 45 gives 0.45 and 250 gives 1.0.
    Send(double(std::clamp<int64_t>(completed, 0, 100)) / 100.0, true);
}

void CLauncherProgress::Clear() { Send(0.0, false); }

void CLauncherProgress::Send(double progress, bool visible)
{
    QDBusConnection bus = LauncherBus();
    m_connected = bus.isConnected();
    if (!m_connected) return;
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/com/canonical/unity/launcherentry/vokt"),
                                                     QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                     QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("progress"), progress);
    properties.insert(QStringLiteral("progress-visible"), visible);
    // Argument order matters: the entry's URI, then the property map.
    signal << m_appUri << properties;
    bus.send(signal);
}
