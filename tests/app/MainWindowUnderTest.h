#pragma once
// The main window as a user meets it: its own profile in the test's folder, laid out for a large screen,
// shown, and the message boxes it asks for recorded.
#include <QSize>
#include <QString>
#include <memory>
#include <string>

#include "app/VOKTDlg.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/common/TestSupport.h"

namespace vokt::test {

struct MainWindowUnderTest {
    explicit MainWindowUnderTest(const std::string& name)
        : dir(QString::fromStdString(ScratchDir(name))), profile(dir + "/vokt-pro.ini"),
          versionKnown(QueryOsVersion()), dlg(std::make_unique<CVOKTDlg>(profile, QStringList{}))
    {
        dlg->SetScreenSizeForLayout(QSize(1600, 1000));
        dlg->OnInitDialog();
        dlg->show();
        boxes.Clear();
    }
    QString dir;
    CProfileStore profile;
    bool versionKnown;
    CMessageBoxRecorder boxes;
    std::unique_ptr<CVOKTDlg> dlg;
};

} // namespace vokt::test
