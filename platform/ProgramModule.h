#pragma once
// Modules of the program (shared libraries opened on first use, so the loader does not map what they bring
// at every start).
#include <QFunctionPointer>
#include <QString>
#include <QStringList>

// The entry function of module `name` (lib<name>.so): looked for in `firstDir` if given, then beside the
// program, then by its bare name, which finds it in a program linked with it. Null, with the loader's
// reasons appended, when none opens. The library stays loaded for the rest of the run.
QFunctionPointer ProgramModuleEntry(const QString &name, const char *entry, const QString &firstDir = {},
                                    QStringList *reasons = nullptr);
