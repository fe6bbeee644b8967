#pragma once
// Runs a main-window command that asks for an output file, as a user does: the menu action, the output
// chosen in its file dialog, then the wait for the box that says the job is done.
#include <QAction>
#include <QElapsedTimer>
#include <QString>

#include "app/VOKTDlg.h"
#include "platform/MessageBoxService.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/common/Waiting.h"

namespace vokt::test {

// True once a box of `boxes` has said `done` and the window has no job left; false when the command is
// not enabled or `limitMs` passes first (a hang: the jobs of the tests end long before).
inline bool RunCommandUntilSaid(CVOKTDlg& dlg, int command, const QString& output, const CMessageBoxRecorder& boxes,
                                const QString& done, int limitMs)
{
    QAction* a = dlg.CommandAction(command);
    if (!a || !a->isEnabled()) return false;
    ChooseInNextFileDialog(output);
    a->trigger();
    auto said = [&] {
        for (const auto& r : boxes.Requests())
            if (r.text == done) return true;
        return false;
    };
    QElapsedTimer t;
    t.start();
    while ((!said() || dlg.HasJob()) && t.elapsed() < limitMs) ProcessEventsPastTimers(5);
    return said() && !dlg.HasJob();
}

} // namespace vokt::test
