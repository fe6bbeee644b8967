// Every control of every window the program opens has a name a screen reader can say: the main window with
// no file and with a file of each family open, every page of the Options sheet, the decoder and compressor
// selection dialogs, the About box and the progress window.
#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/AboutDlg.h"
#include "app/ProgressWnd.h"
#include "app/VOKTDlg.h"
#include "controls/AccessibleNames.h"
#include "options/DecoderSelect.h"
#include "options/OutputCompressorSelect.h"
#include "options/TreePropSheet.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/common/TestSupport.h"

namespace {

void Pump(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

// What a screen reader would say for the control: its name, or the text it shows itself.
QString Spoken(QWidget* w)
{
    if (!w->accessibleName().isEmpty()) return w->accessibleName();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return ShownTextForName(b->text());
    return QString();
}

// The controls of the window (not of windows it owns) that are read out by name.
std::vector<QWidget*> NamedControls(QWidget* window)
{
    std::vector<QWidget*> out;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (w->window() != window) continue;
        // Scroll bars are announced by their orientation.
        if (qobject_cast<QScrollBar*>(w)) continue;
        if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QAbstractSlider*>(w) || qobject_cast<QLineEdit*>(w) ||
            qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w))
            out.push_back(w);
    }
    return out;
}

// Fails for each control without a name; the number of controls checked.
int ExpectAllNamed(QWidget* window, const std::string& where)
{
    const std::vector<QWidget*> controls = NamedControls(window);
    for (QWidget* w : controls) {
        EXPECT_FALSE(Spoken(w).isEmpty()) << where << ": a " << w->metaObject()->className() << " named \""
                                          << w->objectName().toStdString() << "\" has no name (parent "
                                          << (w->parentWidget() ? w->parentWidget()->metaObject()->className() : "")
                                          << ")";
    }
    return int(controls.size());
}

struct AccessibleNamesFixture {
    explicit AccessibleNamesFixture(const std::string& name)
        : dir(QString::fromStdString(vokt::test::ScratchDir(name))), profile(dir + "/vokt-pro.ini")
    {
        dlg = std::make_unique<CVOKTDlg>(profile);
        dlg->SetScreenSizeForLayout(QSize(1600, 1000));
        dlg->OnInitDialog();
        dlg->show();
    }
    QString dir;
    CProfileStore profile;
    CMessageBoxRecorder boxes;
    std::unique_ptr<CVOKTDlg> dlg;
};

} // namespace

TEST(AccessibleNames, TheMainWindowsControlsAreNamedWithAndWithoutAFile)
{
    AccessibleNamesFixture f("names-main");
    Pump(50);
    EXPECT_GT(ExpectAllNamed(f.dlg.get(), "main window, no file"), 0);
    // The transport buttons are read by their tooltips, the sliders by what they set.
    const QStringList expected = {"Play", "Pause", "Stop", "Position", "Volume"};
    QStringList spoken;
    for (QWidget* w : NamedControls(f.dlg.get())) spoken << Spoken(w);
    for (const QString& name : expected) EXPECT_TRUE(spoken.contains(name)) << name.toStdString();

    for (const char* file : {"dv625_type2.avi", "avchd.m2ts", "hdv1080_short.m2t", "h264_aac.mp4", "ps_mp2.mod"}) {
        vokt::test::ChooseInNextFileDialog(QString::fromStdString(vokt::test::Media(file)));
        f.dlg->CommandAction(ID_FILE_OPEN)->trigger();
        ASSERT_TRUE(f.dlg->HasPlayer()) << file;
        Pump(50);
        ExpectAllNamed(f.dlg.get(), std::string("main window, ") + file);
        f.dlg->CommandAction(ID_FILE_CLOSE)->trigger();
    }
}

TEST(AccessibleNames, EveryPageOfTheOptionsSheetIsNamed)
{
    AccessibleNamesFixture f("names-options");
    bool visited = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* sheet = qobject_cast<COptionsSheet*>(QApplication::activeModalWidget());
        if (visited || !sheet || !sheet->isVisible()) return;
        visited = true;
        for (int i = 0; i < sheet->GetPageCount(); ++i) {
            ASSERT_TRUE(sheet->SetActivePage(i)) << i;
            ExpectAllNamed(sheet, "Options page " + sheet->GetPage(i)->Title().toStdString());
        }
        sheet->CancelButton()->click();
    });
    poll.start(10);
    f.dlg->CommandAction(ID_TOOLS_OPTIONS)->trigger();
    EXPECT_TRUE(visited);
}

TEST(AccessibleNames, TheDialogsAreNamed)
{
    AccessibleNamesFixture f("names-dialogs");
    const std::vector<std::pair<std::string, std::function<std::unique_ptr<QWidget>()>>> dialogs = {
        {"MPEG-2 decoder selection", [] { return std::make_unique<CMpegDecoderSelect>(); }},
        {"AVC decoder selection", [] { return std::make_unique<CAVCDecoderSelect>(); }},
        {"MPEG-4 decoder selection", [] { return std::make_unique<CMPEG4DecoderSelect>(); }},
        {"AC-3 decoder selection", [] { return std::make_unique<CAC3DecoderSelect>(); }},
        {"AAC decoder selection", [] { return std::make_unique<CAACDecoderSelect>(); }},
        {"compressor selection", [] { return std::make_unique<COutputCompressorSelect>(); }},
        {"About", [&] { return std::make_unique<CAboutDlg>(f.dlg.get()); }},
        {"aspect ratio", [&] { return std::make_unique<CAspectRatioSelect>(f.dlg.get()); }},
        {"progress", [&] { return std::make_unique<CProgressWnd>(f.dlg.get(), QStringLiteral("Scanning")); }},
    };
    for (const auto& [name, make] : dialogs) {
        std::unique_ptr<QWidget> d = make();
        d->show();
        Pump(20);
        EXPECT_GT(ExpectAllNamed(d.get(), name), 0) << name;
        d->hide();
    }
}
