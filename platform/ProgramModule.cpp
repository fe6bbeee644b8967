/*
 * Tries a module's candidate paths in order and returns the first entry point that resolves,
 * collecting the loader's reasons for each candidate that fails.
 */
#include "platform/ProgramModule.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

QFunctionPointer ProgramModuleEntry(const QString &name, const char *entry, const QString &firstDir,
                                    QStringList *reasons)
{
    const QString file = QStringLiteral("lib") + name + QStringLiteral(".so");
    QStringList candidates = {QDir(QCoreApplication::applicationDirPath()).filePath(file), name};
    if (!firstDir.isEmpty())
        candidates.prepend(QDir(firstDir).filePath(file));
    for (const QString &candidate : candidates) {
        // Destroying a QLibrary does not unload it, so the returned pointer outlives lib.
        QLibrary lib(candidate);
        if (!lib.load()) {
            if (reasons)
                *reasons << lib.errorString();
            continue;
        }
        if (QFunctionPointer f = lib.resolve(entry))
            return f;
        if (reasons)
            *reasons << lib.errorString();
    }
    return nullptr;
}
