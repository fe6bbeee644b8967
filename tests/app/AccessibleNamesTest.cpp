// Every control of every window the program opens has a name a screen reader can say: the main window with
// no file and with a file of each family open (its metadata panel's items read as drawn), every page of the
// Options sheet, the properties sheet, the batch window, the decoder and compressor selection dialogs, the
// About box and the progress window. Each window is checked twice: its widgets, and what a screen reader
// walks, Qt's accessible interfaces from the window down. On the option pages whose controls show the same
// texts ("Select", "Zero", a list's selected item), no two controls a reader reaches share a name.
#include <QAbstractButton>
#include <QAccessible>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "app/AboutDlg.h"
#include "app/ProgressWnd.h"
#include "app/VOKTDlg.h"
#include "app/properties/FilePropPage.h"
#include "controls/VRWindow.h"
#include "controls/AccessibleNames.h"
#include "controls/UpDownEdit.h"
#include "options/DecoderSelect.h"
#include "options/OutputCompressorSelect.h"
#include "options/TreePropSheet.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/app/OpenedWindows.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"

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

// The roles a screen reader announces by their names: windows, controls, menu items, pictures and panes. The
// cells of a list are its data: an empty one is read as blank.
bool SaidByName(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::Window:
    case QAccessible::Dialog:
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ButtonDropDown:
    case QAccessible::ButtonMenu:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::Dial:
    case QAccessible::ProgressBar:
    case QAccessible::PageTab:
    case QAccessible::List:
    case QAccessible::Tree:
    case QAccessible::Table:
    case QAccessible::MenuItem:
    case QAccessible::Graphic:
    case QAccessible::Pane:
        return true;
    default:
        return false;
    }
}

// What a screen reader finds walking the window: every visible interface, with its role and name.
struct ReaderWalk {
    struct Node {
        QAccessible::Role role;
        QString name;
        std::string path;
        QObject* object;
        bool focusable; // reached with the keyboard
    };
    std::vector<Node> nodes;

    explicit ReaderWalk(QWidget* window) { Visit(QAccessible::queryAccessibleInterface(window), "", 0); }

    void Visit(QAccessibleInterface* iface, const std::string& path, int depth)
    {
        if (!iface || !iface->isValid() || depth > 40 || iface->state().invisible) return;
        const QAccessible::Role role = iface->role();
        const QObject* o = iface->object();
        const std::string here = path + "/" + std::to_string(int(role)) +
                                 (o ? std::string(":") + o->metaObject()->className() + "(" +
                                          o->objectName().toStdString() + ")"
                                    : std::string());
        nodes.push_back({role, iface->text(QAccessible::Name), here, iface->object(), bool(iface->state().focusable)});
        for (int i = 0; i < iface->childCount(); ++i) Visit(iface->child(i), here, depth + 1);
    }

    // The names of the static texts under the object's interface.
    QStringList TextsUnder(const QObject* parent) const
    {
        QStringList texts;
        for (size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].object == parent)
                for (size_t j = i + 1; j < nodes.size() && nodes[j].path.rfind(nodes[i].path + "/", 0) == 0; ++j)
                    if (nodes[j].role == QAccessible::StaticText) texts << nodes[j].name;
        return texts;
    }
};

// Fails for each control a screen reader walk finds without a name, or with one padded by blanks; the number
// of controls met.
int ExpectReaderNames(QWidget* window, const std::string& where)
{
    const ReaderWalk walk(window);
    int controls = 0;
    for (const ReaderWalk::Node& n : walk.nodes) {
        if (!SaidByName(n.role)) continue;
        ++controls;
        EXPECT_FALSE(n.name.trimmed().isEmpty()) << where << ": no name for " << n.path;
        EXPECT_EQ(n.name, n.name.trimmed()) << where << ": the name of " << n.path << " is padded";
    }
    return controls;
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
    ExpectReaderNames(window, where);
    return int(controls.size());
}

// The editable boxes of an option page a screen reader meets (the visible ones, as the page is shown), each with
// the rectangle it takes on the page (an up-down box's arrows included).
struct PageBox {
    QWidget* box;
    QRect rect;
};
std::vector<PageBox> EditableBoxes(QWidget* page)
{
    std::vector<PageBox> out;
    for (QWidget* w : page->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(page)) continue;
        auto* edit = qobject_cast<QLineEdit*>(w);
        const bool part = w->parentWidget() && (qobject_cast<QAbstractSpinBox*>(w->parentWidget()) ||
                                                qobject_cast<QComboBox*>(w->parentWidget()));
        if (!(edit && !edit->isReadOnly() && !part) && !qobject_cast<QAbstractSpinBox*>(w)) continue;
        QWidget* whole = qobject_cast<CUpDownEdit*>(w->parentWidget()) ? w->parentWidget() : w;
        out.push_back({w, QRect(whole->mapTo(page, QPoint(0, 0)), whole->size())});
    }
    return out;
}

// What the page shows beside a box as its caption: a label under it or on its row just before or after it, or
// a check box or radio button that leads into it on its row.
struct PageCaption {
    QString text;
    QRect rect;
    bool leads; // a check box or radio button
};
std::vector<PageCaption> CaptionsBeside(QWidget* page, const QRect& box)
{
    std::vector<PageCaption> out;
    const int near = box.height(); // the gap a caption keeps from its box, whatever the scale
    for (QWidget* w : page->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(page)) continue;
        PageCaption c{QString(), QRect(w->mapTo(page, QPoint(0, 0)), w->size()), false};
        if (auto* l = qobject_cast<QLabel*>(w)) c.text = ShownTextForName(l->text());
        else if (auto* b = qobject_cast<QAbstractButton*>(w); b && b->isCheckable()) c = {ShownTextForName(b->text()), c.rect, true};
        if (c.text.isEmpty()) continue;
        const QRect r = c.rect;
        const bool sameRow = std::min(r.bottom(), box.bottom()) - std::max(r.top(), box.top()) >= box.height() / 2;
        const bool before = sameRow && box.left() - r.right() >= -2 && box.left() - r.right() <= near;
        const bool after = sameRow && !c.leads && r.left() - box.right() >= -2 && r.left() - box.right() <= near;
        const bool under = !c.leads && std::min(r.right(), box.right()) - std::max(r.left(), box.left()) >= r.width() / 2 &&
                           r.top() - box.bottom() >= -2 && r.top() - box.bottom() <= near / 2;
        if (before || after || under) out.push_back(c);
    }
    return out;
}

// The words of a text, lower case.
QStringList WordsOf(const QString& text)
{
    return text.toLower().split(QRegularExpression(QStringLiteral("[^a-z0-9]+")), Qt::SkipEmptyParts);
}

// A caption says what a box holds with a word: a sign between two boxes ("x") or after one ("%") names neither.
bool SaysWhat(const QString& caption)
{
    for (const QString& word : WordsOf(caption))
        if (word.size() > 1) return true;
    return false;
}

// The check box or radio button that leads the box's row, however many boxes stand between them (its text
// names them all, as in "Resize video to [w] x [h]"); empty when none does.
QString RowLead(QWidget* page, const QRect& box)
{
    QString lead;
    int right = -1;
    for (QAbstractButton* b : page->findChildren<QAbstractButton*>()) {
        if (!b->isCheckable() || !b->isVisibleTo(page)) continue;
        const QRect r(b->mapTo(page, QPoint(0, 0)), b->size());
        const bool sameRow = std::min(r.bottom(), box.bottom()) - std::max(r.top(), box.top()) >= box.height() / 2;
        if (sameRow && r.right() < box.left() && r.right() > right) {
            right = r.right();
            lead = ShownTextForName(b->text());
        }
    }
    return lead;
}

// Fails for each box of the page whose name holds none of the captions beside it, and for boxes that share a
// name: a screen reader's user cannot tell them apart. A caption shared by two rows takes the row with it. A box
// with no caption of a word beside it (the second of "Resize video to [w] x [h]") takes a word of its row's lead.
void ExpectBoxesNamedByTheirCaptions(QWidget* page, const std::string& where)
{
    QStringList names;
    for (const PageBox& b : EditableBoxes(page)) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b.box);
        const QString name = a ? a->text(QAccessible::Name) : QString();
        const std::string at = where + ": the box at " + std::to_string(b.rect.x()) + "," + std::to_string(b.rect.y());
        EXPECT_FALSE(name.isEmpty()) << at;
        EXPECT_FALSE(names.contains(name, Qt::CaseInsensitive)) << at << " shares the name \"" << name.toStdString() << "\"";
        names << name;
        std::vector<PageCaption> captions = CaptionsBeside(page, b.rect);
        std::erase_if(captions, [](const PageCaption& c) { return !SaysWhat(c.text); });
        if (captions.empty()) {
            const QString lead = RowLead(page, b.rect);
            if (lead.isEmpty()) continue;
            captions.push_back({lead, QRect(), true});
        }
        bool holds = false;
        QStringList shown;
        for (const PageCaption& c : captions) {
            shown << c.text;
            if (name.contains(c.text, Qt::CaseInsensitive)) holds = true;
            // A check box's long text leads into the boxes of its row: a word of it names them.
            for (const QString& word : WordsOf(c.text))
                if (c.leads && WordsOf(name).contains(word)) holds = true;
        }
        EXPECT_TRUE(holds) << at << " is read as \"" << name.toStdString() << "\" beside " << shown.join(" | ").toStdString();
    }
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

    // Each file with values its panel shows, as its maker wrote them.
    const std::vector<std::pair<const char*, QStringList>> files = {
        {"dv625_type2.avi", {"14:30:15", "18/05/2024"}},
        {"avchd.m2ts", {"EMB"}},
        {"hdv1080_short.m2t", {"31/12/2009"}},
        {"h264_aac.mp4", {"HDR"}},
        {"ps_mp2.mod", {"EMB"}},
    };
    for (const auto& [file, values] : files) {
        vokt::test::ChooseInNextFileDialog(QString::fromStdString(vokt::test::Media(file)));
        f.dlg->CommandAction(ID_FILE_OPEN)->trigger();
        ASSERT_TRUE(f.dlg->HasPlayer()) << file;
        Pump(50);
        ExpectAllNamed(f.dlg.get(), std::string("main window, ") + file);
        // The metadata panel is a picture: a screen reader reads each of its items as the player drew it.
        ASSERT_TRUE(vokt::test::ProcessEventsUntil([&] { return !f.dlg->MetaPanelTexts().isEmpty(); }, 60000)) << file;
        const QStringList read = ReaderWalk(f.dlg.get()).TextsUnder(f.dlg->MetaWindow());
        EXPECT_GE(read.size(), 3) << file;
        for (const QString& value : values)
            EXPECT_TRUE(read.contains(value)) << file << ": " << value.toStdString() << " not in " << read.join(" | ").toStdString();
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
            CPropertyPage* page = sheet->GetPage(i);
            const std::string where = "Options page " + page->Title().toStdString();
            ExpectAllNamed(sheet, where);
            ExpectBoxesNamedByTheirCaptions(page, where);
            // A choice shows boxes of its own (each output type of Burn-in > Output its settings): every one
            // is chosen in turn; the sheet is cancelled after.
            for (QRadioButton* choice : page->findChildren<QRadioButton*>()) {
                if (!choice->isVisibleTo(page) || !choice->isEnabled()) continue;
                choice->click();
                Pump(20);
                f.boxes.Clear(); // a choice unavailable here says so
                ExpectBoxesNamedByTheirCaptions(page, where + ", " + ShownTextForName(choice->text()).toStdString());
            }
        }
        sheet->CancelButton()->click();
    });
    poll.start(10);
    f.dlg->CommandAction(ID_TOOLS_OPTIONS)->trigger();
    EXPECT_TRUE(visited);
}

TEST(AccessibleNames, TheControlsOfEachOptionPageAreToldApartByName)
{
    AccessibleNamesFixture f("names-apart");
    // The names only the captions beside the controls tell: their group, row or list title.
    const std::map<QString, QStringList> named = {
        {"Video Decoders",
         {"Select MPEG-2 Video Decoder", "Select AVC/H.264 Video Decoder", "Select MPEG-4 Part 2 Video Decoder"}},
        {"Audio Decoders", {"Select AC-3 Audio Decoder", "Select AAC Audio Decoder"}},
        {"Metadata Sources",
         {"DV AVI & Raw DV files", "DV MOV files", "HDV M2T files", "AVCHD MTS/M2TS files",
          "MPEG-2 Program Stream files (MPG, VOB, MOD)", "MOV & MP4 files (except DV MOV)", "Zero date",
          "Zero time"}},
        {"Modify Metadata",
         {"Timecode adjust by", "Timecode start from", "Zero timecode", "Date and time adjust by",
          "Date and time start from", "Zero date", "Zero time", "NTSC timecode", "Widescreen flag"}},
    };
    QStringList visited;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* sheet = qobject_cast<COptionsSheet*>(QApplication::activeModalWidget());
        if (!visited.isEmpty() || !sheet || !sheet->isVisible()) return;
        for (int i = 0; i < sheet->GetPageCount(); ++i) {
            CPropertyPage* page = sheet->GetPage(i);
            if (!named.count(page->Title())) continue;
            ASSERT_TRUE(sheet->SetActivePage(i)) << i;
            visited << page->Title();
            const std::string where = "Options page " + page->Title().toStdString();
            QMap<QString, std::string> read; // name -> the control read so
            for (const ReaderWalk::Node& n : ReaderWalk(page).nodes) {
                if (!n.focusable) continue;
                EXPECT_FALSE(n.name.trimmed().isEmpty()) << where << ": no name for " << n.path;
                EXPECT_FALSE(read.contains(n.name)) << where << ": " << n.path << " and " << read.value(n.name)
                                                    << " are both read \"" << n.name.toStdString() << "\"";
                read.insert(n.name, n.path);
                // A list named by its caption still tells its selection, and opens for the reader.
                if (auto* list = qobject_cast<QComboBox*>(n.object); list && list->isEnabled()) {
                    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(list);
                    EXPECT_EQ(a->text(QAccessible::Value), list->currentText()) << where << ": " << n.path;
                    a->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
                    EXPECT_TRUE(list->view()->isVisible()) << where << ": " << n.path;
                    list->hidePopup();
                }
            }
            for (const QString& name : named.at(page->Title()))
                EXPECT_TRUE(read.contains(name)) << where << ": nothing is read \"" << name.toStdString() << "\" in "
                                                 << read.keys().join(" | ").toStdString();
        }
        sheet->CancelButton()->click();
    });
    poll.start(10);
    f.dlg->CommandAction(ID_TOOLS_OPTIONS)->trigger();
    for (const auto& [title, names] : named) EXPECT_TRUE(visited.contains(title)) << title.toStdString();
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

TEST(AccessibleNames, TheWindowsTheMainWindowOpensAreNamedForAScreenReader)
{
    AccessibleNamesFixture f("names-windows");
    vokt::test::ChooseInNextFileDialog(QString::fromStdString(vokt::test::Media("dv625_type2.avi")));
    f.dlg->CommandAction(ID_FILE_OPEN)->trigger();
    ASSERT_TRUE(f.dlg->HasPlayer());

    // The properties sheet (modal).
    EXPECT_TRUE(vokt::test::WhileModal<CFilePropertiesSheet>(
        [&] { f.dlg->CommandAction(ID_PROPERTIES)->trigger(); },
        [](CFilePropertiesSheet* sheet) { EXPECT_GT(ExpectReaderNames(sheet, "properties sheet"), 0); }));

    // The batch window (modeless).
    f.dlg->CommandAction(ID_BATCH)->trigger();
    QWidget* batch = vokt::test::ShownBatchWindow();
    ASSERT_NE(batch, nullptr);
    EXPECT_GT(ExpectReaderNames(batch, "batch window"), 0);
    batch->close();

    // The progress window of a job: a dialog with its bar and Cancel named.
    CProgressWnd* progress = f.dlg->OpenProgressWindow(QStringLiteral("Burning-in"), QStringLiteral("Burning-in clip.avi"));
    progress->SetPos(40);
    Pump(20);
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(progress);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->role(), QAccessible::Dialog);
    EXPECT_GT(ExpectReaderNames(progress, "progress window"), 0);
    const ReaderWalk walk(progress);
    QStringList buttons;
    for (const ReaderWalk::Node& n : walk.nodes)
        if (n.role == QAccessible::PushButton) buttons << n.name;
    EXPECT_EQ(buttons, QStringList{"Cancel"});
    f.dlg->DestroyProgressWindow();
}

