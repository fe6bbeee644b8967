// Starts the real program on a virtual X display with a sample clip and keeps a screenshot of it; and runs
// scripts/run.sh from the user's folder, with stand-ins for its install, build and program.
#include <QCoreApplication>
#include <QImage>
#include <QtEndian>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <gtest/gtest.h>

#include "tests/common/ChosenDecoders.h"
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

// True when an X client can talk to the display.
bool DisplayAnswers(const QString& display)
{
    QProcess info;
    info.start("xwininfo", {"-root", "-display", display});
    return info.waitForFinished(30000) && info.exitStatus() == QProcess::NormalExit && info.exitCode() == 0;
}

// Starts Xvfb on a display of its own and returns its name, or "" when none could be had. -displayfd
// would pick the lowest free number without taking the display's lock file, so a server started for
// :0 elsewhere could take the number over; instead the number is chosen far above the usual ones, and
// the display is ours once its lock file names our server and the server answers.
QString StartOwnDisplay(QProcess& server, const QString& xvfb)
{
    const int first = 3000 + int(QCoreApplication::applicationPid() % 20000);
    for (int n = first; n < first + 64; ++n) {
        const QString lock = QString("/tmp/.X%1-lock").arg(n);
        if (QFile::exists(lock) || QFile::exists(QString("/tmp/.X11-unix/X%1").arg(n))) continue;
        const QString display = ":" + QString::number(n);
        // Without -noreset the server resets when its last client leaves (the probe below), and a program
        // that connects during the reset is refused: on a loaded machine that window is wide.
        server.start(xvfb, {display, "-screen", "0", "1024x768x24", "-br", "-nolisten", "tcp", "-noreset"});
        if (!server.waitForStarted(10000)) return {};
        QElapsedTimer t;
        t.start();
        while (server.state() == QProcess::Running && t.elapsed() < 60000) {
            QFile f(lock);
            if (f.open(QIODevice::ReadOnly) && f.readAll().trimmed().toLongLong() == server.processId() &&
                DisplayAnswers(display))
                return display;
            server.waitForFinished(100);
        }
        // Another server got the number first (ours ended) or ours never answered: try the next one.
        server.kill();
        server.waitForFinished(5000);
    }
    return {};
}

bool WindowListed(const QString& display, const QString& title)
{
    QProcess info;
    info.start("xwininfo", {"-root", "-tree", "-display", display});
    if (!info.waitForFinished(30000)) return false;
    return QString::fromLocal8Bit(info.readAllStandardOutput()).contains("\"" + title + "\"");
}

// The window's rectangle on the screen, as xwininfo reports it.
QRect WindowRect(const QString& display, const QString& title)
{
    QProcess info;
    info.start("xwininfo", {"-display", display, "-name", title});
    if (!info.waitForFinished(30000)) return {};
    const QString out = QString::fromLocal8Bit(info.readAllStandardOutput());
    auto field = [&](const QString& name) {
        const int at = out.indexOf(name);
        return at < 0 ? -1 : out.mid(at + name.size()).section('\n', 0, 0).trimmed().toInt();
    };
    return QRect(field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:"));
}

// Reads an xwd screen dump (true colour, 24 or 32 bits per pixel) into an image.
QImage ReadXwd(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray d = f.readAll();
    if (d.size() < 100) return {};
    auto field = [&](int i) { return qFromBigEndian<quint32>(d.constData() + 4 * i); };
    const quint32 headerSize = field(0), width = field(4), height = field(5), lsbFirst = field(7) == 0;
    const quint32 bitsPerPixel = field(11), bytesPerLine = field(12), colours = field(19);
    const quint32 pixelBytes = bitsPerPixel / 8;
    if (width == 0 || height == 0 || width > 8192 || height > 8192 || (pixelBytes != 3 && pixelBytes != 4) ||
        bytesPerLine < width * pixelBytes)
        return {};
    const qint64 start = qint64(headerSize) + qint64(colours) * 12;
    if (start + qint64(bytesPerLine) * height > d.size()) return {};
    QImage img(int(width), int(height), QImage::Format_RGB32);
    for (quint32 y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uchar*>(d.constData() + start + qint64(y) * bytesPerLine);
        for (quint32 x = 0; x < width; ++x) {
            const uchar* p = row + x * pixelBytes;
            img.setPixel(int(x), int(y), lsbFirst ? qRgb(p[2], p[1], p[0]) : qRgb(p[pixelBytes - 3], p[pixelBytes - 2], p[pixelBytes - 1]));
        }
    }
    return img;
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
    vokt::test::SeedChosenDecoders(config + "/vokt-pro/vokt-pro.ini");

    QProcess server;
    const QString display = StartOwnDisplay(server, xvfb);
    ASSERT_FALSE(display.isEmpty()) << "no display of our own could be started";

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

    // The clip opens at once and names the window.
    const QString kTitle = "dv625.dv (no reel) - VOKT Pro";
    bool shown = false;
    QElapsedTimer t;
    t.start();
    while (!shown && t.elapsed() < 120000 && app.state() == QProcess::Running) {
        shown = WindowListed(display, kTitle);
        if (!shown) QThread::msleep(200);
    }
    // The screen is dumped until the window shows the picture and its control row (a window just
    // mapped may not have painted yet), within a generous bound.
    QString shot;
    QRect window;
    QImage screen;
    int lit = 0;
    QColor controls;
    if (shown) {
        window = WindowRect(display, kTitle);
        QDir().mkpath(BuildDir() + "/screenshots");
        shot = BuildDir() + "/screenshots/main-window.xwd";
        QElapsedTimer painting;
        painting.start();
        for (;;) {
            QProcess grab;
            grab.start(xwd, {"-root", "-display", display, "-out", shot});
            grab.waitForFinished(30000);
            screen = ReadXwd(shot);
            if (screen.size() == QSize(1024, 768) && window.isValid()) {
                const QRect onScreen = window.intersected(screen.rect());
                lit = 0;
                const int row = onScreen.top() + onScreen.height() / 3;
                for (int x = onScreen.left() + 10; x < onScreen.right() - 10; ++x)
                    if (QColor(screen.pixel(x, row)).lightness() > 40) ++lit;
                controls = QColor(screen.pixel(onScreen.right() - 2, onScreen.bottom() - 2));
                if (lit > onScreen.width() / 4 && controls.lightness() > 128) break;
            }
            if (painting.elapsed() > 120000 || app.state() != QProcess::Running) break;
            QThread::msleep(200);
        }
    }
    const bool stillRunning = app.state() == QProcess::Running;
    // With its picture up, the program has not loaded the map window's web engine and what that brings.
    QStringList mapped, webEngine;
    {
        QFile maps(QString("/proc/%1/maps").arg(app.processId()));
        if (stillRunning && maps.open(QIODevice::ReadOnly))
            for (const QByteArray& line : maps.readAll().split('\n')) {
                const QString path = QString::fromLocal8Bit(line.mid(line.indexOf('/')));
                if (line.contains('/') && path.contains(".so") && !mapped.contains(path)) mapped << path;
            }
        static const QRegularExpression engine("libQt6(WebEngine|Quick|Qml|Positioning)|libvokt_mappage");
        webEngine = mapped.filter(engine);
    }
    // Our own display was there for the whole check, whatever else ran on the machine.
    const bool displayLasted = server.state() == QProcess::Running;
    app.terminate();
    if (!app.waitForFinished(5000)) app.kill();
    server.terminate();
    if (!server.waitForFinished(5000)) server.kill();

    EXPECT_TRUE(shown) << "the main window did not appear";
    EXPECT_TRUE(stillRunning) << "the program ended on its own";
    EXPECT_FALSE(mapped.isEmpty()) << "the program's mapped files could not be read";
    EXPECT_TRUE(webEngine.isEmpty()) << webEngine.join(' ').toStdString();
    EXPECT_TRUE(displayLasted) << "the display server ended during the check";
    ASSERT_FALSE(shot.isEmpty());
    // The dump shows the window: the clip's picture above, the control row in the window colour at the bottom.
    ASSERT_EQ(screen.size(), QSize(1024, 768));
    screen.save(BuildDir() + "/screenshots/main-window.png");
    ASSERT_TRUE(window.isValid());
    EXPECT_GE(window.width(), 280);
    EXPECT_GE(window.height(), 236);
    EXPECT_GT(lit, window.intersected(screen.rect()).width() / 4) << "the clip plays in the video window";
    EXPECT_GT(controls.lightness(), 128) << "the control row is painted";
    EXPECT_EQ(QColor(screen.pixel(1023, 767)), QColor(Qt::black)) << "nothing outside the window";
    // The program kept its settings private and wrote no fault report.
    EXPECT_FALSE(QFile::exists(home + "/vokt-pro.mdmp"));
}

namespace {

// Writes an executable shell script.
void WriteScript(const QString& path, const QByteArray& text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(text);
    f.close();
    f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
}

} // namespace

TEST(Program, RunScriptOpensTheFileNamedFromTheUsersFolder)
{
    // A checkout that holds the real script, with stand-ins for what it installs, builds and starts: the
    // program's stand-in writes down the folder it was started in and the arguments it was given.
    const QString dir = QDir(QString::fromStdString(vokt::test::ScratchDir("run-script"))).absolutePath();
    const QString checkout = dir + "/checkout";
    ASSERT_TRUE(QDir().mkpath(checkout + "/scripts") && QDir().mkpath(checkout + "/build/release/app") &&
                QDir().mkpath(dir + "/bin") && QDir().mkpath(dir + "/home/user/my clips"));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(vokt::test::SourcePath("scripts/run.sh")), checkout + "/scripts/run.sh"));
    WriteScript(checkout + "/scripts/install-deps.sh", "exit 0\n");
    WriteScript(dir + "/bin/cmake", "#!/bin/sh\nexit 0\n");
    const QString started = checkout + "/build/release/app/started";
    WriteScript(checkout + "/build/release/app/vokt-pro",
                "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" + started.toUtf8() + "'\n");

    // The user's clips, in the folder the script is started from and in a folder under it.
    const QString user = dir + "/home/user"; // its parent is not the checkout's
    int rc = -1;
    vokt::test::RunCommand("cd " + vokt::test::ShellQuoted(user.toStdString()) +
                               " && ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -t 0.2 "
                               "-c:v mpeg2video -f mpegts clip.m2t && cp clip.m2t 'my clips/clip 2.m2t'",
                           &rc);
    ASSERT_EQ(rc, 0);

    const struct {
        QString named;  // as the user types it
        QString opened; // the file the program is to open
    } cases[] = {
        {"clip.m2t", user + "/clip.m2t"},
        {"my clips/clip 2.m2t", user + "/my clips/clip 2.m2t"},
        {"../user/clip.m2t", user + "/clip.m2t"},
        {user + "/my clips/clip 2.m2t", user + "/my clips/clip 2.m2t"},
    };
    for (const auto& c : cases) {
        QFile::remove(started);
        QProcess script;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", dir + "/bin:" + env.value("PATH"));
        script.setProcessEnvironment(env);
        script.setWorkingDirectory(user);
        script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        script.start("bash", {checkout + "/scripts/run.sh", c.named});
        ASSERT_TRUE(script.waitForFinished(60000)) << c.named.toStdString();
        EXPECT_EQ(script.exitCode(), 0) << c.named.toStdString();
        QFile record(started);
        ASSERT_TRUE(record.open(QIODevice::ReadOnly)) << c.named.toStdString() << ": the program was not started";
        const QStringList lines = QString::fromUtf8(record.readAll()).split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 2) << lines.join(" | ").toStdString();
        // The program runs in the checkout and finds there the file the user named.
        EXPECT_EQ(QFileInfo(lines[0]).canonicalFilePath(), QFileInfo(checkout).canonicalFilePath());
        const QFileInfo opened(QDir(lines[0]), lines[1]);
        EXPECT_TRUE(opened.isReadable()) << c.named.toStdString() << " reached the program as " << lines[1].toStdString();
        EXPECT_EQ(opened.canonicalFilePath(), QFileInfo(c.opened).canonicalFilePath()) << c.named.toStdString();
    }
}
