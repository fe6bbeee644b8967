#include "map/MapPageEngine.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QLoggingCategory>

#include <atomic>
#include <mutex>

Q_LOGGING_CATEGORY(lcMapModule, "vokt.map")

namespace
{
std::mutex g_moduleLock;
std::atomic<const MapPageModule *> g_module{nullptr};
} // namespace

const MapPageModule *LoadMapPageModule(QString *error)
{
    std::lock_guard lk(g_moduleLock);
    if (const MapPageModule *m = g_module.load())
        return m;
    // Beside the program first; then by its bare name, which finds it when the program was linked with it.
    const QStringList candidates = {
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("libvokt_mappage.so")),
        QStringLiteral("vokt_mappage"),
    };
    QStringList reasons;
    for (const QString &name : candidates) {
        QLibrary lib(name);
        if (!lib.load()) {
            reasons << lib.errorString();
            continue;
        }
        auto entry = reinterpret_cast<MapPageModuleEntry>(lib.resolve(kMapPageModuleEntry));
        const MapPageModule *m = entry ? entry() : nullptr;
        if (!m) {
            reasons << lib.errorString();
            continue;
        }
        // Stays loaded for the rest of the run: its windows, profile and page server live on.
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
