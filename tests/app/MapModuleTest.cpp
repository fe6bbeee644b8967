// The map window's web engine is a module the program opens when the first map window is made: a program
// linked like the real one (this test program links no web engine) has none of it before, and gets a
// working map page after.
#include "map/MapDialog.h"
#include "map/SimpleBrowser.h"
#include "platform/ProfileStore.h"
#include "tests/common/TestSupport.h"

#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>

#include <unistd.h>

namespace
{

QStringList MappedLibraries(const QString &pattern)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    QStringList found;
    if (!maps.open(QIODevice::ReadOnly))
        return found;
    const QRegularExpression re(pattern);
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf('/');
        if (slash < 0)
            continue;
        const QString path = QString::fromLocal8Bit(line.mid(slash));
        if (re.match(path).hasMatch() && !found.contains(path))
            found << path;
    }
    return found;
}

bool WaitFor(const std::function<bool()> &cond, int ms = 60000)
{
    for (int i = 0; i < ms / 20 && !cond(); ++i)
        QTest::qWait(20);
    return cond();
}

} // namespace

TEST(MapModule, TheWebEngineComesWithTheFirstMapWindow)
{
    const QString engine = QStringLiteral("libQt6(WebEngine|Quick|Qml|Positioning)");
    // Only a process that never opened the module can show the engine absent.
    if (MappedLibraries(QStringLiteral("libvokt_mappage")).isEmpty()) {
        EXPECT_TRUE(MappedLibraries(engine).isEmpty()) << MappedLibraries(engine).join(' ').toStdString();
    }

    // The page renderer refuses the administrator with its sandbox on; no GPU on the test machines.
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-logging");
    SetMapPageModuleDirForTest(qEnvironmentVariable("VOKT_BUILD_DIR") + QStringLiteral("/app"));
    const std::string dir = vokt::test::ScratchDir("map-module");
    CProfileStore profile(QString::fromStdString(dir + "/vokt-pro.ini"));
    QPointer<CMapDialog> dlg = new CMapDialog(nullptr, profile, [] {});
    struct Reset {
        QPointer<CMapDialog> &d;
        ~Reset()
        {
            delete d.data();
            SetMapPageModuleDirForTest(QString());
        }
    } reset{dlg};
    ASSERT_TRUE(dlg->Create()) << "the map module was not opened";
    dlg->show();
    EXPECT_FALSE(MappedLibraries(QStringLiteral("libvokt_mappage\\.so")).isEmpty());
    EXPECT_FALSE(MappedLibraries(QStringLiteral("libQt6WebEngineCore")).isEmpty());

    // The page comes from the module's own scheme and offers its functions (no token given: nothing is
    // asked of the map service).
    SimpleBrowser *browser = dlg->Browser();
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(WaitFor([&] { return browser->GetReadyState() == kReadyStateComplete; })) << "the page never loaded";
    // Asked again until the page's script has run.
    const QString expected = QStringLiteral("vokt-map://app/map.html object");
    QString answer;
    for (int i = 0; i < 300 && answer != expected; ++i) {
        bool done = false;
        browser->RunScript(QStringLiteral("location.href + ' ' + typeof window.vokt"), [&](const QVariant &v) {
            answer = v.toString();
            done = true;
        });
        ASSERT_TRUE(WaitFor([&] { return done; })) << "the page never answered";
        if (answer != expected)
            QTest::qWait(100);
    }
    EXPECT_EQ(answer, expected);
}
