// Starts the real program on a virtual X display with a sample clip and keeps a screenshot of it.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <gtest/gtest.h>

#include "app/AppSettings.h"
#include "platform/ProfileStore.h"
#include "tests/common/TestSupport.h"

namespace {

// The build tree: told by the test set-up, else two levels above this test program.
QString BuildDir()
{
    const QString told = QString::fromLocal8Bit(qgetenv("VOKT_BUILD_DIR"));
    return told.isEmpty() ? QDir(QCoreApplication::applicationDirPath() + "/../..").absolutePath() : told;
}

QString MediaFile(const QString& name)
{
    const QString told = QString::fromLocal8Bit(qgetenv("VOKT_TEST_MEDIA"));
    return (told.isEmpty() ? BuildDir() + "/test-media" : told) + "/" + name;
}

// Waits until the process prints a line on its standard output (Xvfb's -displayfd) or the time passes.
QString ReadDisplayNumber(QProcess& p, int ms)
{
    QElapsedTimer t;
    t.start();
    QByteArray out;
    while (t.elapsed() < ms) {
        p.waitForReadyRead(100);
        out += p.readAllStandardOutput();
        if (out.contains('\n')) return QString::fromLatin1(out).trimmed();
    }
    return {};
}

bool WindowListed(const QString& display, const QString& title)
{
    QProcess info;
    info.start("xwininfo", {"-root", "-tree", "-display", display});
    if (!info.waitForFinished(5000)) return false;
    return QString::fromLocal8Bit(info.readAllStandardOutput()).contains("\"" + title + "\"");
}

} // namespace

TEST(Program, StartsOnADisplayWithAClipAndShowsItsMainWindow)
{
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    const QString xwd = QStandardPaths::findExecutable("xwd");
    const QString xwininfo = QStandardPaths::findExecutable("xwininfo");
    if (xvfb.isEmpty() || xwd.isEmpty() || xwininfo.isEmpty())
        GTEST_SKIP() << "Xvfb, xwd or xwininfo is not installed (scripts/install-deps.sh installs them)";
    const QString program = BuildDir() + "/app/vokt-pro";
    ASSERT_TRUE(QFile::exists(program)) << program.toStdString();
    const QString clip = MediaFile("dv625.dv");
    ASSERT_TRUE(QFile::exists(clip)) << clip.toStdString();

    // A private home and configuration, with the decoders already chosen so no first-start notes appear.
    const QString home = QDir(QString::fromStdString(vokt::test::ScratchDir("program-run"))).absolutePath();
    const QString config = home + "/.config";
    {
        CProfileStore seed(config + "/vokt-pro/vokt-pro.ini");
        AppSettings s;
        s.Mpeg2.clsid = *GUID::Parse("{DD0B47B2-BE12-11E1-9404-57DE6188709B}");
        s.Mpeg2.name = "Intel QuickSync MPEG-2 Video Decoder";
        s.AvcV.clsid = *GUID::Parse("{C1659742-BE12-11E1-9B94-1DDE6188709B}");
        s.AvcV.name = "Intel QuickSync AVC/H.264 Video Decoder";
        SaveAppSettings(s, seed, 4);
    }

    QProcess server;
    server.start(xvfb, {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    ASSERT_TRUE(server.waitForStarted(5000));
    const QString number = ReadDisplayNumber(server, 10000);
    ASSERT_FALSE(number.isEmpty()) << "Xvfb reported no display";
    const QString display = ":" + number;

    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", config);
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app.start(program, {clip});
    ASSERT_TRUE(app.waitForStarted(10000));

    bool shown = false;
    QElapsedTimer t;
    t.start();
    while (!shown && t.elapsed() < 30000 && app.state() == QProcess::Running) {
        shown = WindowListed(display, "VOKT Pro");
        if (!shown) QThread::msleep(200);
    }
    QString shot;
    if (shown) {
        QThread::msleep(500); // let it paint
        QDir().mkpath(BuildDir() + "/screenshots");
        shot = BuildDir() + "/screenshots/main-window.xwd";
        QProcess grab;
        grab.start(xwd, {"-root", "-display", display, "-out", shot});
        grab.waitForFinished(10000);
    }
    const bool stillRunning = app.state() == QProcess::Running;
    app.terminate();
    if (!app.waitForFinished(5000)) app.kill();
    server.terminate();
    if (!server.waitForFinished(5000)) server.kill();

    EXPECT_TRUE(shown) << "the main window did not appear";
    EXPECT_TRUE(stillRunning) << "the program ended on its own";
    ASSERT_FALSE(shot.isEmpty());
    // An xwd dump of a 1024 x 768 x 24 screen is a header plus 3 MB of pixels.
    EXPECT_GT(QFileInfo(shot).size(), 1024 * 768 * 3);
    // The program kept its settings private and wrote no fault report.
    EXPECT_FALSE(QFile::exists(home + "/vokt-pro.mdmp"));
}
