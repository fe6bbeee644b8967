// Dialogs stay on the screen they open on: with a small main window in a corner of the screen, every window
// the main window opens (the Options sheet, the map token dialog from its Display Map page, the properties
// sheet, the batch window, a job's progress window and the About box) lies inside the screen's available
// area, or where it is larger than that area, starts at its top or left edge.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QScreen>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "app/AboutDlg.h"
#include "app/ProgressWnd.h"
#include "app/VOKTDlg.h"
#include "app/properties/FilePropPage.h"
#include "map/SetMapToken.h"
#include "options/OptAddons.h"
#include "options/TreePropSheet.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/app/OpenedWindows.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"

namespace
{

void ExpectOnScreen(const QWidget *window, const std::string &what)
{
    ASSERT_TRUE(window->isVisible()) << what;
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect frame = window->frameGeometry();
    const auto text = [](const QRect &r) {
        return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
               std::to_string(r.height());
    };
    const std::string where = what + " at " + text(frame) + " on a screen of " + text(area);
    if (frame.width() <= area.width()) {
        EXPECT_GE(frame.left(), area.left()) << where;
        EXPECT_LE(frame.right(), area.right()) << where;
    } else {
        EXPECT_EQ(frame.left(), area.left()) << where;
    }
    if (frame.height() <= area.height()) {
        EXPECT_GE(frame.top(), area.top()) << where;
        EXPECT_LE(frame.bottom(), area.bottom()) << where;
    } else {
        EXPECT_EQ(frame.top(), area.top()) << where;
    }
}

struct SmallMainWindow {
    explicit SmallMainWindow(const std::string &name)
        : dir(QString::fromStdString(vokt::test::ScratchDir(name))), profile(dir + "/vokt-pro.ini")
    {
        dlg = std::make_unique<CVOKTDlg>(profile);
        dlg->OnInitDialog();
        dlg->show();
    }
    QString dir;
    CProfileStore profile;
    CMessageBoxRecorder boxes{IDYES}; // the map disclaimer agreed to
    std::unique_ptr<CVOKTDlg> dlg;
};

} // namespace

TEST(DialogPlacement, EveryDialogOfASmallMainWindowInACornerStaysOnTheScreen)
{
    SmallMainWindow f("dialog-placement");
    vokt::test::ChooseInNextFileDialog(QString::fromStdString(vokt::test::Media("dv625_type2.avi")));
    f.dlg->CommandAction(ID_FILE_OPEN)->trigger();
    ASSERT_TRUE(f.dlg->HasPlayer());
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();

    for (const bool topLeft : {true, false}) {
        const std::string corner = topLeft ? "top-left" : "bottom-right";
        SCOPED_TRACE(corner);
        f.dlg->resize(f.dlg->minimumSize());
        QApplication::processEvents();
        const QSize frame = f.dlg->frameGeometry().size();
        f.dlg->move(topLeft ? area.topLeft() : area.bottomRight() - QPoint(frame.width() - 1, frame.height() - 1));
        QApplication::processEvents();
        ASSERT_LT(f.dlg->width(), 400) << "the main window is not small";

        // The Options sheet, and from its Display Map page the map token dialog.
        const auto tokenDialogFrom = [](COptionsSheet *sheet) {
            for (int i = 0; i < sheet->GetPageCount(); ++i) {
                auto *page = qobject_cast<COptAddonsDisplayMap *>(sheet->GetPage(i));
                if (!page)
                    continue;
                ASSERT_TRUE(sheet->SetActivePage(i));
                EXPECT_TRUE(vokt::test::WhileModal<CSetMapToken>(
                    [&] { page->ItemAs<QAbstractButton>(1168)->click(); }, // "Set Mapbox Access Token"
                    [](CSetMapToken *d) { ExpectOnScreen(d, "map token dialog"); }));
            }
        };
        EXPECT_TRUE(vokt::test::WhileModal<COptionsSheet>([&] { f.dlg->CommandAction(ID_TOOLS_OPTIONS)->trigger(); },
                                                          [&](COptionsSheet *sheet) {
                                                              ExpectOnScreen(sheet, "Options sheet");
                                                              tokenDialogFrom(sheet);
                                                          }));
        EXPECT_TRUE(vokt::test::WhileModal<CFilePropertiesSheet>(
            [&] { f.dlg->CommandAction(ID_PROPERTIES)->trigger(); },
            [&](CFilePropertiesSheet *d) { ExpectOnScreen(d, "properties"); }));
        EXPECT_TRUE(vokt::test::WhileModal<QDialog>([&] { f.dlg->CommandAction(ID_APP_ABOUT)->trigger(); },
                                                    [&](QDialog *d) { ExpectOnScreen(d, "About box"); }));

        f.dlg->CommandAction(ID_BATCH)->trigger();
        QWidget *batch = vokt::test::ShownBatchWindow();
        ASSERT_NE(batch, nullptr);
        ExpectOnScreen(batch, "batch window");
        batch->close();
        QApplication::processEvents();

        CProgressWnd *progress = f.dlg->OpenProgressWindow(QStringLiteral("Burning-in"), QStringLiteral("clip.avi"));
        progress->SetPos(10);
        ExpectOnScreen(progress, "progress window");
        f.dlg->DestroyProgressWindow();
    }
}
