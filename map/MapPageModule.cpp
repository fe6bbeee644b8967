#include "map/MapPageEngine.h"
#include "platform/ProgramModule.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QOpenGLContext>
#include <QSurfaceFormat>

#include <atomic>
#include <mutex>

Q_LOGGING_CATEGORY(lcMapModule, "vokt.map")

// The application's shared OpenGL context, which Qt makes only when asked before the application object
// exists; the web engine needs it when it starts.
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);
Q_GUI_EXPORT QOpenGLContext *qt_gl_global_share_context();
QT_END_NAMESPACE

namespace
{
std::mutex g_moduleLock;
std::atomic<const MapPageModule *> g_module{nullptr};
QString g_testDir;

void DeleteShareContext()
{
    QOpenGLContext *context = qt_gl_global_share_context();
    qt_gl_set_global_share_context(nullptr);
    delete context;
}

// Made here rather than at every start: it loads the OpenGL libraries, which only the map window's web
// engine uses.
void ShareOpenGLContexts()
{
    if (qt_gl_global_share_context())
        return;
    auto *context = new QOpenGLContext;
    context->setFormat(QSurfaceFormat::defaultFormat());
    context->create();
    qt_gl_set_global_share_context(context);
    qAddPostRoutine(DeleteShareContext);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}
} // namespace

void SetMapPageModuleDirForTest(const QString &dir)
{
    std::lock_guard lk(g_moduleLock);
    g_testDir = dir;
}

const MapPageModule *LoadMapPageModule(QString *error)
{
    std::lock_guard lk(g_moduleLock);
    if (const MapPageModule *m = g_module.load())
        return m;
    ShareOpenGLContexts();
    QStringList reasons;
    const auto entry = reinterpret_cast<MapPageModuleEntry>(
        ProgramModuleEntry(QStringLiteral("vokt_mappage"), kMapPageModuleEntry, g_testDir, &reasons));
    // Stays loaded for the rest of the run: its windows, profile and page server live on.
    if (const MapPageModule *m = entry ? entry() : nullptr) {
        g_module.store(m);
        return m;
    }
    const QString why = reasons.join(QStringLiteral("; "));
    qCWarning(lcMapModule) << "the map module could not be opened:" << why;
    if (error)
        *error = why;
    return nullptr;
}

void AllowMapTiles(bool allowed)
{
    if (const MapPageModule *m = g_module.load())
        m->setTilesAllowed(allowed);
}
