#pragma once
// The main window as a user meets it: its own profile in the test's folder, laid out for a large screen,
// shown, and the message boxes it asks for recorded; or a kind of it that confirms the settings sheets a
// burn-in or an export shows first, as they stand.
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

class ConfirmingMainWindow : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;

protected:
    bool ConfirmBurnIn(bool, bool) override { return true; }
    bool ConfirmExport(bool) override { return true; }
};

template <class Dlg>
struct MainWindowOf {
    explicit MainWindowOf(const std::string& name)
        : dir(QString::fromStdString(ScratchDir(name))), profile(dir + "/vokt-pro.ini"),
          versionKnown(QueryOsVersion()), dlg(std::make_unique<Dlg>(profile, QStringList{}))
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
    std::unique_ptr<Dlg> dlg;
};
struct MainWindowUnderTest : MainWindowOf<CVOKTDlg> {
    explicit MainWindowUnderTest(const std::string& name) : MainWindowOf(name) {}
};
struct ConfirmingMainWindowUnderTest : MainWindowOf<ConfirmingMainWindow> {
    explicit ConfirmingMainWindowUnderTest(const std::string& name) : MainWindowOf(name) {}
};

} // namespace vokt::test
