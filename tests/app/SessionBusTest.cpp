#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/SessionBus.h"

namespace {

void MakeProgram(const QString& path, bool executable)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\nexit 1\n");
    f.close();
    QFile::Permissions p = QFile::ReadOwner | QFile::WriteOwner;
    if (executable) p |= QFile::ExeOwner;
    ASSERT_TRUE(f.setPermissions(p));
}

} // namespace

// The bus is named as unreachable only where the library's fallback could not reach one either: no
// address given, no socket in the runtime folder, and no dbus-launch it could run (a file that is not
// executable, or a folder of that name, does not count).
TEST(SessionBus, NamedUnreachableOnlyWhereTheFallbackMustFail)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QDir root(tmp.path());
    for (const char* d : {"bin", "path1", "path2", "runtime", "runtime-with-bus", "not-exec", "dir-named"})
        ASSERT_TRUE(root.mkpath(QString::fromLatin1(d)));
    MakeProgram(root.filePath("path2/dbus-launch"), true);
    MakeProgram(root.filePath("not-exec/dbus-launch"), false);
    ASSERT_TRUE(root.mkpath("dir-named/dbus-launch"));
    MakeProgram(root.filePath("runtime-with-bus/bus"), false);
    const QString bin = root.filePath("bin"), p1 = root.filePath("path1"), p2 = root.filePath("path2");

    struct Case {
        const char* what;
        bool addressSet;
        QString runtime, path, binDir;
        bool named;
    } cases[] = {
        {"nothing to reach a bus by", false, root.filePath("runtime"), p1, bin, true},
        {"no runtime folder", false, QString(), p1, bin, true},
        {"an address given", true, QString(), p1, bin, false},
        {"a socket in the runtime folder", false, root.filePath("runtime-with-bus"), p1, bin, false},
        {"dbus-launch on the path", false, QString(), p1 + ":" + p2, bin, false},
        {"dbus-launch in the library's folder", false, QString(), p1, p2, false},
        {"dbus-launch not executable", false, QString(), root.filePath("not-exec"), bin, true},
        {"a folder named dbus-launch", false, QString(), root.filePath("dir-named"), bin, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray address = UnreachableSessionBusAddress(c.addressSet, c.runtime, c.path, c.binDir);
        EXPECT_EQ(!address.isEmpty(), c.named);
    }

    // An empty entry of the path is the current folder, as execvp takes it.
    const QString was = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(p2));
    EXPECT_TRUE(UnreachableSessionBusAddress(false, QString(), p1 + ":", bin).isEmpty());
    QDir::setCurrent(was);
}

// The address names no bus: connecting to it fails at once instead of reaching or starting one.
TEST(SessionBus, TheAddressConnectsToNothing)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QByteArray address = UnreachableSessionBusAddress(false, QString(), tmp.path(), tmp.path());
    ASSERT_FALSE(address.isEmpty());
    QDBusConnection c = QDBusConnection::connectToBus(QString::fromLatin1(address), QStringLiteral("unreachable-probe"));
    EXPECT_FALSE(c.isConnected());
    QDBusConnection::disconnectFromBus(QStringLiteral("unreachable-probe"));
}
