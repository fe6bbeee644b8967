// The vokt-pro program.
#include <QApplication>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "app/CrashHandler.h"
#include "app/SessionBus.h"
#include "app/VOKTApp.h"

int main(int argc, char** argv)
{
    // The helper run that only shows the message of a fault in the program.
    if (argc > 1 && std::strcmp(argv[1], kFatalMessageArg) == 0) {
        QApplication app(argc, argv);
        return ShowFatalExceptionMessage(argc, argv);
    }

    char self[PATH_MAX];
    const char* helper = realpath("/proc/self/exe", self) ? self : argv[0];
    InstallCrashHandler(QString::fromLocal8Bit(helper));

    NameUnreachableSessionBus();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VOKT Pro 6"));
    QApplication::setOrganizationName(QStringLiteral("VOKT"));
    QApplication::setDesktopFileName(QStringLiteral("vokt-pro"));

    CVOKTApp theApp(QApplication::arguments().mid(1));
    theApp.InitInstance();
    return 0;
}
