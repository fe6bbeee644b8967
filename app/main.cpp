// The vokt-pro program.
#include <QApplication>
#include <QImageReader>
#include <QThreadPool>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "app/CrashHandler.h"
#include "app/SessionBus.h"
#include "app/VOKTApp.h"
#include "platform/render/AudioOutput.h"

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
    // Beside the window's building, on the other processor: the sound device's module, and on a thread of
    // its own the image-format plugins. The menu bar's extension button reads its icon through QImageReader,
    // which opens every one of them (libtiff, libmng and libwebp with them): read here first, the menu bar
    // finds them open.
    vokt::render::PrepareAudioDevice();
    QThreadPool::globalInstance()->start([] {
        QImageReader(QStringLiteral(":/qt-project.org/styles/commonstyle/images/toolbar-ext-h-8.png")).format();
    });

    CVOKTApp theApp(QApplication::arguments().mid(1));
    theApp.InitInstance();
    return 0;
}
