// The batch's progress on the launcher entry, watched on a private session bus of the test's own.
#include <QDBusConnection>
#include <QProcess>
#include <QRegularExpression>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include "batch/LauncherProgress.h"
#include "options/TreePropSheet.h"
#include "tests/batch/BatchTestOwner.h"

using namespace vokt::test;

namespace {

// The launcher-entry signals as dbus-monitor prints them.
struct Update {
    QString uri;
    // Stays -1 when no progress value is read from a signal, which fails the comparison at the
    // end, since a shown value is 0 or more.
    double progress = -1;
    bool visible = false;
};

std::vector<Update> ParseMonitor(const QString& text)
{
    std::vector<Update> updates;
    static const QRegularExpression uri(R"re(^\s*string "(application://[^"]*)")re");
    static const QRegularExpression progress(R"re(string "progress"\s*variant\s*double ([0-9.e+-]+))re");
    static const QRegularExpression visible(R"re(string "progress-visible"\s*variant\s*boolean (true|false))re");
    // One block per signal, from its header line on.
    for (const QString& block : text.split(QRegularExpression("\n(?=signal )"))) {
        // Other blocks are passed over, such as the text before the first header or the bus's own
        // NameAcquired signal.
        if (!block.contains("member=Update")) continue;
        Update u;
        const QString flat = QString(block).replace('\n', ' ');
        // The URI pattern is anchored with ^ and has no multiline option, so it is tried on one
        // line at a time, while the other two search the joined block.
        for (const QString& line : block.split('\n'))
            if (auto m = uri.match(line); m.hasMatch()) u.uri = m.captured(1);
        if (auto m = progress.match(flat); m.hasMatch()) u.progress = m.captured(1).toDouble();
        if (auto m = visible.match(flat); m.hasMatch()) u.visible = m.captured(1) == "true";
        // The signal is counted even when a field was not found, so the number of updates stays
        // the number of signals; that field keeps its default.
        updates.push_back(u);
    }
    return updates;
}

// A session bus that lives as long as the test.
struct PrivateBus {
    PrivateBus()
    {
        // With --nofork the daemon stays this process's child, so kill() in the destructor reaches
        // it. Its address comes as a line on standard output, which the wait below reads.
        daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!daemon.waitForStarted(10000)) return;
        WaitFor([&] { return daemon.canReadLine(); }, 10000);
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        previous = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    }
    ~PrivateBus()
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS", previous);
        // Qt keeps a named connection until it is told to drop it, and a later connect under the
        // same name would get this one back, tied to a daemon that is gone.
        QDBusConnection::disconnectFromBus("vokt-launcher-progress");
        daemon.kill();
        daemon.waitForFinished(5000);
    }
    QProcess daemon;
    QString address;
    QByteArray previous;
};

// The main window's side as the program has it: the launcher entry.
class LauncherOwner : public BatchTestOwner {
public:
    using BatchTestOwner::BatchTestOwner;
    // Each call is recorded in taskbar and then sent on, so the record and the bus have the same
    // order and can be compared index by index. Hiding the progress is recorded as -1.
    void SetTaskbarProgress(int64_t completed) override
    {
        BatchTestOwner::SetTaskbarProgress(completed);
        launcher.SetProgress(completed);
    }
    void SetTaskbarNoProgress() override
    {
        BatchTestOwner::SetTaskbarNoProgress();
        launcher.Clear();
    }
    CLauncherProgress launcher;
};

} // namespace

TEST(BatchTaskbar, LauncherProgressFollowsTheRunAndIsClearedAtItsEnd)
{
    if (RunCommand("command -v dbus-daemon").empty()) GTEST_SKIP() << "no dbus-daemon";
    // Declared before the owner, so it is destroyed after it: the daemon outlives the launcher
    // entry that talks to it.
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty());
    // A tool of the system's own watches the bus.
    QProcess monitor;
    monitor.start("dbus-monitor", {"--address", bus.address,
                                   "type='signal',interface='com.canonical.Unity.LauncherEntry'"});
    ASSERT_TRUE(monitor.waitForStarted(10000));
    QString monitored;
    // The run must not start before the monitor is listening. A signal sent earlier would not be
    // printed, and the number of updates would stay short of the record. Each read empties the
    // process's buffer, so the text is gathered in monitored.
    ASSERT_TRUE(WaitFor([&] {
        monitored += QString::fromUtf8(monitor.readAllStandardOutput());
        return monitored.contains("NameAcquired") || monitored.contains("member=");
    }, 10000)) << monitored.toStdString();

    const QString dir = Scratch("batch-taskbar");
    QDir().mkpath(dir + "/out");
    LauncherOwner owner(dir + "/vokt-pro.ini");
    CMessageBoxRecorder boxes(IDOK);
    SheetAccepter sheets;
    QPointer<CBatchDialog> w = OpenBatchWindow(&owner);
    QStringList files;
    for (const char* m : {"dv625.dv", "dv625_type2.avi", "ps.vob", "avchd.m2ts"}) files << CopyMedia(m, dir);
    owner.choices = {files};
    w->OnAdd();
    ASSERT_EQ(w->RowCount(), 4);
    ASSERT_TRUE(w->SelectOperation(BATCHOP_EXPORT_METADATA));
    w->SetOutputFolder(dir + "/out");
    qobject_cast<QPushButton*>(w->Item(CBatchDialog::IDC_START))->click();
    ASSERT_TRUE(WaitFor([&] { return !w->IsRunning(); }));
    std::vector<Update> updates;
    // The run is over, so the record no longer grows, but the monitor's text still arrives from
    // another process. Waiting for at least that many lets the exact count below report a surplus
    // signal.
    ASSERT_TRUE(WaitFor([&] {
        monitored += QString::fromUtf8(monitor.readAllStandardOutput());
        updates = ParseMonitor(monitored);
        return updates.size() >= owner.taskbar.size();
    }, 10000)) << monitored.toStdString();
    monitor.kill();
    monitor.waitForFinished(5000);
    EXPECT_TRUE(owner.launcher.Connected());

    // What went on the bus is what the window showed, in order; the bar never went back before the end.
    std::vector<int> sent;
    for (int v : owner.taskbar)
        if (v >= 0) sent.push_back(v);
    ASSERT_EQ(updates.size(), owner.taskbar.size());
    for (size_t i = 0; i < owner.taskbar.size(); ++i) {
        EXPECT_EQ(updates[i].uri, "application://vokt-pro.desktop");
        if (owner.taskbar[i] < 0) {
            EXPECT_FALSE(updates[i].visible) << i;
        } else {
            EXPECT_TRUE(updates[i].visible) << i;
            // The window gives percent and the bus a fraction: a recorded 50 must arrive as 0.5.
            EXPECT_DOUBLE_EQ(updates[i].progress, owner.taskbar[i] / 100.0) << i;
        }
    }
    // The checks below need a first value, a last one and one before the last. With 0, 100, 0 the
    // entry at size - 2 is the 100 reached before the reset.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.front(), 0);
    // During the run: rising; the end sets 0 and then hides the progress.
    for (size_t i = 1; i + 1 < sent.size(); ++i) EXPECT_GE(sent[i], sent[i - 1]) << i;
    EXPECT_EQ(sent.back(), 0);
    EXPECT_GT(sent[sent.size() - 2], 50);
    EXPECT_EQ(owner.taskbar.back(), -1);
    w->OnClose();
    // No event loop runs after this, so the deferred delete is carried out here, while the owner
    // the window points to still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

