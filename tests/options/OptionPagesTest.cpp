// The seventeen option pages in the Options sheet, from a settings file the test writes: what each page
// shows for stored values (with the repairs of out-of-range ones), what OK writes back and in which packing
// (read with QSettings, not with our own reader), that Cancel leaves the file byte for byte, the checks of
// the numeric boxes on leaving a page, and a picture of every page.
#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <variant>

#include "options/AppSettings.h"
#include "controls/UpDownEdit.h"
#include "options/OptionPages.h"
#include "options/TreePropSheet.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/QStringPrinter.h"

namespace
{

constexpr int kAllRenderers = kRendererMaskEvr | kRendererMaskVmr9 | kRendererMaskVmr7;

// The settings file of one test with the values it writes.
struct Profile {
    explicit Profile(const std::string &name)
        : path(QString::fromStdString(vokt::test::ScratchDir(name)) + "/vokt-pro.ini")
    {
        QFile::remove(path);
        store = std::make_unique<CProfileStore>(path);
    }
    void Dword(const char *name, DWORD v) { store->WriteProfileInt(kOptionsSection, name, v); }
    void Text(const char *name, const QString &v) { store->WriteProfileString(kOptionsSection, name, v); }
    void Bytes(const char *name, const QByteArray &v) { store->WriteProfileBinary(kOptionsSection, name, v); }
    AppSettings Load() const
    {
        AppSettings s;
        LoadAppSettings(s, *store, kAllRenderers, 4, QStringLiteral("dd/MM/yyyy"), 0x0809);
        return s;
    }
    QByteArray FileBytes() const
    {
        store->Flush();
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString path;
    std::unique_ptr<CProfileStore> store;
};

// A value as another reader sees it: QSettings over the file, decoding the stored "dword:" and "hex:" texts.
struct Written {
    explicit Written(const QString &path) : ini(path, QSettings::IniFormat) {}
    DWORD Dword(const char *name)
    {
        const QString raw = ini.value(QStringLiteral("Options/") + name).toString();
        EXPECT_TRUE(raw.startsWith("dword:")) << name << " " << raw.toStdString();
        return raw.mid(6).toUInt(nullptr, 16);
    }
    QByteArray Bytes(const char *name)
    {
        const QString raw = ini.value(QStringLiteral("Options/") + name).toString();
        EXPECT_TRUE(raw.startsWith("hex:")) << name;
        return QByteArray::fromHex(raw.mid(4).toLatin1());
    }
    QString Text(const char *name)
    {
        const QString raw = ini.value(QStringLiteral("Options/") + name).toString();
        EXPECT_TRUE(raw.startsWith("sz:")) << name;
        return raw.mid(3);
    }
    QSettings ini;
};

// What a control shows: a check state or a text.
using Shown = std::variant<bool, QString>;
struct ControlCase {
    CPropertyPage *page;
    int id;
    Shown shown;
};

void ExpectShown(const ControlCase &c)
{
    QWidget *w = c.page->Item(c.id);
    ASSERT_NE(w, nullptr) << c.page->Title().toStdString() << " " << c.id;
    const std::string where = c.page->Title().toStdString() + " control " + std::to_string(c.id);
    if (const bool *on = std::get_if<bool>(&c.shown)) {
        auto *b = qobject_cast<QAbstractButton *>(w);
        ASSERT_NE(b, nullptr) << where;
        EXPECT_EQ(b->isChecked(), *on) << where;
        return;
    }
    const QString &text = std::get<QString>(c.shown);
    if (auto *u = qobject_cast<CUpDownEdit *>(w))
        EXPECT_EQ(u->Edit()->text(), text) << where;
    else if (auto *e = qobject_cast<QLineEdit *>(w))
        EXPECT_EQ(e->text(), text) << where;
    else if (auto *combo = qobject_cast<QComboBox *>(w))
        EXPECT_EQ(combo->currentText(), text) << where;
    else if (auto *l = qobject_cast<QLabel *>(w))
        EXPECT_EQ(l->text(), text) << where;
    else
        ADD_FAILURE() << where << " is no box or label";
}

// The Options sheet over the pages, filled from the record.
struct Sheet {
    explicit Sheet(const AppSettings &s, CProfileStore *store) : sheet(QStringLiteral("Options"))
    {
        sheet.SetTreeMode();
        pages.Load(s, kAllRenderers, store, QString());
        pages.AddTo(sheet);
        sheet.show();
    }
    // Shows every page once, so each has its controls.
    void VisitAll()
    {
        for (int i = 0; i < sheet.GetPageCount(); ++i)
            EXPECT_TRUE(sheet.SetActivePage(i)) << i;
    }
    COptionsSheet sheet;
    OptionsPages pages;
};

// The folder in the build tree that keeps the pages' pictures.
QString PicturesDirOptionPages()
{
    const char *dir = std::getenv("VOKT_BUILD_DIR");
    const QString folder = dir ? QString::fromLocal8Bit(dir) + QStringLiteral("/option-pages")
                               : QString::fromStdString(vokt::test::ScratchDir("option-pages"));
    QDir().mkpath(folder);
    return folder;
}

// Answers every message box with OK and keeps them.
struct Boxes {
    Boxes()
    {
        CMessageBoxService::SetResponder([this](const MessageBoxRequest &r) {
            shown.push_back(r);
            return IDOK;
        });
    }
    ~Boxes() { CMessageBoxService::SetResponder({}); }
    std::vector<MessageBoxRequest> shown;
};

} // namespace

TEST(OptionPages, StoredValuesShowRepairedAndOkWritesThemPacked)
{
    Profile p("option-pages-values");
    p.Dword("Renderer", 7);        // no such renderer: EVR
    p.Dword("RendererFDAR", 3);    // forced 4:3
    p.Dword("CentThresh", 190);    // shown as its remainder
    p.Dword("DMode", 5);           // any non-zero shows the geotagging data
    p.Dword("MsDVAVI", 3);         // not in its list: embedded metadata
    p.Dword("MsMTS", 5);           // the MPL file, kept
    p.Dword("DvDecoderRes", 7);    // Full
    p.Dword("SceneDetect", 0x3);   // timecode and user bits
    p.Dword("BurnPT", 7);          // fixed 90 %
    p.Dword("BurnMpgDvdRate", 10); // the lowest DVD rate
    p.Dword("BurnWmvResizeD", (724u << 16) | 480);
    p.Dword("BurnAviResizeD", (722u << 16) | 578);
    p.Dword("BurnCustT", (1u << 16) | (10u << 8) | 5);
    p.Dword("BurnLogoI", (0u << 16) | (20u << 8) | 30);
    p.Dword("BurnUFH", 55);
    p.Dword("CapSTrig", 5); // manual stop
    p.Dword("SplitTc", 5000);
    p.Dword("SplitDelay", 25);
    p.Dword("SplitTrig", 7);
    p.Dword("ExpOp", 7);
    p.Dword("ExpSubOp", 9);
    // 38 position bytes: no GPS slots; one byte above 99.
    QByteArray upv(38, char(40));
    upv[0] = char(150);
    upv[22] = char(7);
    upv[23] = char(8);
    p.Bytes("BurnUPV", upv);
    p.Text("Mpeg2Guid", QStringLiteral("{12345678-9ABC-DEF0-1234-56789ABCDEF0}"));
    p.Text("Mpeg2Name", QStringLiteral("Some MPEG-2 Decoder"));
    p.store->Flush();

    AppSettings s = p.Load();
    Sheet sh(s, p.store.get());
    sh.VisitAll();
    OptionsPages &g = sh.pages;
    const ControlCase cases[] = {
        {&g.general, 1261, QString("90")}, // threshold
        {&g.general, 1034, true},          // geotagging display
        {&g.codecs, 1007, true},           // Full
        {&g.codecs, 1216, QString("Some MPEG-2 Decoder")},
        {&g.render, 1070, true},               // EVR
        {&g.render, 1243, true},               // forced
        {&g.render, 1069, true},               // 4:3
        {&g.scenes, 1035, true},               // timecode
        {&g.scenes, 1046, true},               // user bits
        {&g.scenes, 1036, false},              // date/time
        {&g.burn, 1053, true},                 // fixed 90 %
        {&g.positioning, 1066, QString("99")}, // timecode X, 150 cut to 99
        {&g.positioning, 1068, QString("40")}, // timecode Y
        {&g.positioning, 1134, QString("35")}, // latitude X from the defaults
        {&g.positioning, 1136, QString("35")}, // latitude Y
        {&g.positioning, 1146, QString("71")}, // track X
        {&g.positioning, 1148, QString("30")}, // track Y
        {&g.positioning, 1150, QString("10")}, // custom text X
        {&g.positioning, 1152, QString("5")},  // custom text Y
        {&g.positioning, 1154, QString("20")}, // logo X
        {&g.positioning, 1156, QString("30")}, // logo Y
        {&g.appearance, 1127, QString("5.5")}, // text height in tenths of a percent
        {&g.output, 1276, QString("(approx 488 mins for DVD SL)")},
        {&g.output, 1252, QString("724")}, // WMV width
        {&g.output, 1257, QString("720")}, // the AVI size comes down to multiples of 4
        {&g.output, 1261, QString("576")},
        {&g.capture, 1085, true},                                          // no "CapAvi": type 2
        {&g.capture, 1197, true},                                          // a stop rule of 5: manual
        {&g.metaSource, 1263, QString("Embedded metadata (recommended)")}, // MsDVAVI 3
        {&g.metaSource, 1267, QString("MPL file")},
        {&g.split, 1073, true},           // trigger 7: the first of its group
        {&g.split, 1066, QString("999")}, // frames
        {&g.split, 1079, QString("10")},  // pre-roll
        {&g.exportPage, 1238, true},      // at each scene change
        {&g.subtitles, 1243, true},       // time then date (1 line)
    };
    for (const ControlCase &c : cases)
        if (c.id != 0)
            ExpectShown(c);

    sh.sheet.OkButton()->click();
    ASSERT_EQ(sh.sheet.result(), QDialog::Accepted);
    sh.pages.Save(s);
    SaveAppSettings(s, *p.store, 4);
    ASSERT_TRUE(p.store->Flush());

    Written w(p.path);
    EXPECT_EQ(w.Dword("Renderer"), 5u);
    EXPECT_EQ(w.Dword("RendererFDAR"), 3u);
    EXPECT_EQ(w.Dword("CentThresh"), 90u);
    EXPECT_EQ(w.Dword("DMode"), 1u);
    EXPECT_EQ(w.Dword("MsDVAVI"), 2u);
    EXPECT_EQ(w.Dword("MsMTS"), 5u);
    EXPECT_EQ(w.Dword("DvDecoderRes"), 0u);
    EXPECT_EQ(w.Dword("SceneDetect"), 0x3u);
    EXPECT_EQ(w.Dword("BurnPT"), 2u);
    EXPECT_EQ(w.Dword("BurnMpgDvdRate"), 10u);
    EXPECT_EQ(w.Dword("BurnWmvResizeD"), (724u << 16) | 480);
    EXPECT_EQ(w.Dword("BurnAviResizeD"), (720u << 16) | 576);
    EXPECT_EQ(w.Dword("BurnCustT"), (1u << 16) | (10u << 8) | 5);
    EXPECT_EQ(w.Dword("BurnLogoI"), (20u << 8) | 30);
    EXPECT_EQ(w.Dword("BurnUFH"), 55u);
    EXPECT_EQ(w.Dword("SplitTc"), 999u);
    EXPECT_EQ(w.Dword("SplitDelay"), 10u);
    EXPECT_EQ(w.Dword("SplitTrig"), 1u);
    EXPECT_EQ(w.Dword("ExpOp"), 2u);
    EXPECT_EQ(w.Dword("ExpSubOp"), 4u);
    EXPECT_EQ(w.Dword("CapAvi"), 2u);
    EXPECT_EQ(w.Dword("CapSTrig"), 0u);
    EXPECT_EQ(w.Dword("BurnItem"), 0x19FF3u & ~((1u << 11) | (1u << 16))); // the itemless bits go
    EXPECT_EQ(w.Text("Mpeg2Guid"), "{12345678-9ABC-DEF0-1234-56789ABCDEF0}");
    EXPECT_EQ(w.Text("Mpeg2Name"), "Some MPEG-2 Decoder");
    const QByteArray bytes = w.Bytes("BurnUPV");
    ASSERT_EQ(bytes.size(), 64);
    EXPECT_EQ(uint8_t(bytes[0]), 99);
    EXPECT_EQ(uint8_t(bytes[22]), 7); // slot 11 has no control: kept
    EXPECT_EQ(uint8_t(bytes[23]), 8);
    EXPECT_EQ(uint8_t(bytes[38]), 35);
    EXPECT_EQ(uint8_t(bytes[47]), 30);
    for (int i = 48; i < 64; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
    // Modify Metadata never reaches the file.
    for (const QString &key : w.ini.allKeys())
        EXPECT_FALSE(key.startsWith("Options/Md")) << key.toStdString();
}

// A settings file whose numbers are all bits set (or otherwise far out of range): every page opens on values
// it accepts, so each can be left and OK ends the sheet without a single complaint.
TEST(OptionPages, ACorruptSettingsFileTrapsNoPage)
{
    Profile p("option-pages-corrupt");
    const char *allBits[] = {"BurnUFH",  "BurnLogoH", "BurnLogoTR", "BurnUFP",  "BurnD",    "BurnTB",   "BurnOB",
                             "BurnTR",   "BurnMode",  "BurnDU",     "BurnPT",   "BurnOM",   "BurnCustI", "BurnCustT",
                             "BurnLogoI", "CapSH",    "CapSM",      "CapSS",    "CapSNF",   "CapSTrig", "SplitTc",
                             "SplitTod", "SplitDelay", "SplitSeq",  "SplitTrig", "ExpOp",   "ExpSubOp", "ImgJpegQual",
                             "MsTAdj",   "MsTAdjYe",  "MsTAdjMo",   "MsTAdjDa", "MsTAdjHo", "MsTAdjMi", "MsTAdjSe",
                             "CentThresh", "DateFormat", "DropNotn", "DvDecoderRes", "Renderer", "BurnWmvResizeD",
                             "BurnAviResizeD", "BurnMpgResizeD", "BurnMpgRate", "BurnMpgDvdRate", "BurnWmvQual",
                             "BurnFType", "BurnWmvResize", "BurnAviResize", "BurnMpgResize", "CapAvi"};
    for (const char *name : allBits)
        p.Dword(name, 0xFFFFFFFFu);
    p.Dword("CapSTrig", 1); // the duration boxes enabled, with all-bits values in them
    p.Dword("BurnPT", 0);   // the advanced layout: every appearance box in use
    p.store->Flush();

    Boxes boxes;
    AppSettings s = p.Load();
    Sheet sh(s, p.store.get());
    const int pages = sh.sheet.GetPageCount();
    for (int i = 0; i < pages; ++i) {
        ASSERT_TRUE(sh.sheet.SetActivePage(i)) << "page " << i << " could not be opened";
        const QString title = sh.sheet.GetPage(i)->Title();
        EXPECT_TRUE(sh.sheet.SetActivePage((i + 1) % pages)) << "page " << title.toStdString() << " cannot be left";
    }
    // The text height shows inside its range, not as "-0.1".
    ASSERT_TRUE(sh.sheet.SetActivePage(&sh.pages.appearance));
    ExpectShown({&sh.pages.appearance, 1127, QString("1.0")});
    sh.sheet.OkButton()->click();
    EXPECT_EQ(sh.sheet.result(), QDialog::Accepted);
    for (const MessageBoxRequest &r : boxes.shown)
        ADD_FAILURE() << "box: " << r.text.toStdString();
}

TEST(OptionPages, CancelAfterEditsOnEveryPageLeavesTheFileByteForByte)
{
    Profile p("option-pages-cancel");
    p.Dword("Renderer", 5);
    p.Dword("SplitTc", 25);
    p.store->Flush();
    AppSettings s = p.Load();
    SaveAppSettings(s, *p.store, 4);
    const QByteArray before = p.FileBytes();
    const AppSettings loaded = s;

    Boxes boxes;
    {
        Sheet sh(s, p.store.get());
        sh.VisitAll();
        // Something changed on every page that has a box or a button to change.
        for (int i = 0; i < sh.sheet.GetPageCount(); ++i) {
            CPropertyPage *page = sh.sheet.GetPage(i);
            sh.sheet.SetActivePage(i);
            for (QAbstractButton *b : page->findChildren<QAbstractButton *>())
                if (b->isEnabled() && b->isCheckable() && !b->isChecked())
                    b->click();
            for (QPushButton *b : page->findChildren<QPushButton *>())
                if (b->isEnabled() && b->text() == "Zero")
                    b->click();
            for (CUpDownEdit *u : page->findChildren<CUpDownEdit *>())
                if (u->isEnabled())
                    u->Edit()->setText(QString::number(u->Minimum()));
        }
        sh.sheet.CancelButton()->click();
        EXPECT_EQ(sh.sheet.result(), QDialog::Rejected);
    }
    // The caller copies nothing after Cancel; the record and the file stay as they were.
    SaveAppSettings(s, *p.store, 4);
    EXPECT_EQ(p.FileBytes(), before);
    EXPECT_EQ(s.SplitTc, loaded.SplitTc);
    EXPECT_EQ(s.BurnUPV, loaded.BurnUPV);
}

TEST(OptionPages, ABadBoxKeepsThePageAndSelectsTheBox)
{
    struct Bad {
        std::function<CPropertyPage *(OptionsPages &)> page;
        int box;
        QString text;
        QString message;
    };
    const Bad cases[] = {
        {[](OptionsPages &g) { return &g.general; }, 1261, "", "Threshold year must be in the range 0 to 99"},
        {[](OptionsPages &g) { return &g.split; }, 1079, "", "Preroll delay must be in the range 0 to 10 seconds"},
        {[](OptionsPages &g) { return &g.split; }, 1066, "0", "Timecode trigger must be in the range 1 to 999 frames"},
        {[](OptionsPages &g) { return &g.capture; }, 1110, "", "Minutes must be in the range 0 to 59"},
        {[](OptionsPages &g) { return &g.capture; }, 1114, "", "No frames delivered must be in the range 1 to 99 secs"},
    };
    Profile p("option-pages-bad");
    AppSettings s = p.Load();
    s.CapSTrig = 1; // the duration boxes enabled
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        Boxes boxes;
        Sheet sh(s, p.store.get());
        CPropertyPage *page = c.page(sh.pages);
        ASSERT_TRUE(sh.sheet.SetActivePage(page));
        auto *box = page->ItemAs<CUpDownEdit>(c.box);
        ASSERT_NE(box, nullptr);
        box->Edit()->setText(c.text);
        EXPECT_FALSE(sh.sheet.SetActivePage(&sh.pages.general == page ? 1 : 0));
        EXPECT_EQ(sh.sheet.GetActivePage(), page);
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].text, c.message);
        EXPECT_EQ(boxes.shown[0].caption, AppTitle());
        EXPECT_EQ(boxes.shown[0].Icon(), UINT(MB_ICONWARNING));
        EXPECT_EQ(box->Edit()->selectedText(), c.text);
        // OK is refused the same way.
        sh.sheet.OkButton()->click();
        EXPECT_TRUE(sh.sheet.isVisible());
        EXPECT_EQ(boxes.shown.size(), 2u);
        sh.sheet.CancelButton()->click();
    }
}

TEST(OptionPages, APictureOfEveryPage)
{
    Profile p("option-pages-pictures");
    const AppSettings s = p.Load();
    Sheet sh(s, p.store.get());
    const QString folder = PicturesDirOptionPages();
    for (int i = 0; i < sh.sheet.GetPageCount(); ++i) {
        ASSERT_TRUE(sh.sheet.SetActivePage(i));
        QApplication::processEvents();
        QString name = sh.sheet.GetPage(i)->Title();
        name.replace("::", "-").replace(' ', '-');
        const QString path = folder + "/" + name + ".png";
        const QImage image = sh.sheet.grab().toImage();
        ASSERT_TRUE(image.save(path)) << path.toStdString();
        // Not blank: the page's texts and boxes give more than a handful of colours.
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2)
                colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 8) << path.toStdString();
    }
    sh.sheet.CancelButton()->click();
}

TEST(OptionPages, ModifyMetadataMessagesCarryTheModesPrefixAndBounds)
{
    struct Bad {
        int dateMode; // 1 start from, 2 adjust by, 3 from the file name
        int box;
        QString text;
        QString message;
    };
    const Bad cases[] = {
        {1, 1120, "0", "\"Start from\" Months must be in the range 1 to 12"},
        {2, 1120, "12", "\"Adjust by\" Months must be in the range -11 to 11"},
        {3, 1122, "31", "Days must be in the range -30 to 30"},
        {2, 1122, "", "\"Adjust by\" Days must be in the range -30 to 30"},
        {2, 1092, "x", "\"Adjust by\" Timecode Hours must be in the range -23 to 23"},
        {2, 1105, "G1", "User bit values must be hexadecimal values in the range 00 to FF"},
        {2, 1127, "-F", "User bit values must be hexadecimal values in the range 00 to FF"},
    };
    Profile p("option-pages-modify");
    AppSettings s = p.Load();
    s.MdDt = 1;
    s.MdUb = 1;
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        s.MdDtMode = c.dateMode;
        Boxes boxes;
        Sheet sh(s, p.store.get());
        ASSERT_TRUE(sh.sheet.SetActivePage(&sh.pages.metaEdit));
        QWidget *w = sh.pages.metaEdit.Item(c.box);
        QLineEdit *edit = qobject_cast<QLineEdit *>(w);
        if (auto *u = qobject_cast<CUpDownEdit *>(w))
            edit = u->Edit();
        ASSERT_NE(edit, nullptr);
        edit->setText(c.text);
        EXPECT_FALSE(sh.sheet.SetActivePage(0));
        EXPECT_EQ(sh.sheet.GetActivePage(), &sh.pages.metaEdit);
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].text, c.message);
        EXPECT_EQ(edit->selectedText(), c.text);
        sh.sheet.CancelButton()->click();
    }
}

TEST(OptionPages, ABadOutputSizeShowsItsGroup)
{
    Profile p("option-pages-output");
    AppSettings s = p.Load();
    s.BurnFType = 1; // WMV
    s.BurnWmvResize = 1;
    Boxes boxes;
    Sheet sh(s, p.store.get());
    COptBurnOutput &out = sh.pages.output;
    ASSERT_TRUE(sh.sheet.SetActivePage(&out));
    out.ItemAs<CUpDownEdit>(1252)->Edit()->setText("722");
    out.ItemAs<QAbstractButton>(1248)->click(); // AVI
    EXPECT_FALSE(out.Item(1221)->isVisible());
    EXPECT_FALSE(sh.sheet.SetActivePage(0));
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, "WMV Resize width be an exact multiple of 4");
    // Back on the WMV group with the width selected.
    EXPECT_TRUE(out.ItemAs<QAbstractButton>(1247)->isChecked());
    EXPECT_TRUE(out.Item(1221)->isVisible());
    EXPECT_EQ(out.ItemAs<CUpDownEdit>(1252)->Edit()->selectedText(), "722");
    sh.sheet.CancelButton()->click();
}

namespace
{

QTreeWidgetItem *PageNode(COptionsSheet &sheet, const QString &text)
{
    const auto found = sheet.PageTree()->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.size() == 1 ? found.first() : nullptr;
}

// A click on a node of the page tree, where the user clicks: on the item's text.
void ClickNode(COptionsSheet &sheet, QTreeWidgetItem *node)
{
    QTreeWidget *tree = sheet.PageTree();
    const QRect r = tree->visualItemRect(node);
    ASSERT_FALSE(r.isEmpty());
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, QPoint(r.left() + 12, r.center().y()));
}

// The box's text replaced as a user does it: focus, select all, type (or erase).
void TypeInto(QLineEdit *edit, const QString &text)
{
    edit->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    if (text.isEmpty())
        QTest::keyClick(edit, Qt::Key_Backspace);
    else
        QTest::keyClicks(edit, text);
}

void ShowActive(QWidget &w)
{
    w.show();
    w.activateWindow();
    (void)QTest::qWaitForWindowActive(&w, 2000);
}

} // namespace

// A page that refuses to be left keeps its node selected when the user clicks another node: the highlight,
// the page shown and its caption agree. After the box is put right, the click goes through.
TEST(OptionPages, AClickOnAnotherNodeWhileThePageRefusesKeepsTheShownPageSelected)
{
    struct Refusal {
        const char *node;
        int tick; // a box or radio button clicked first to enable the box, or 0
        int box;
        QString bad, good;
        QString message;
    };
    const Refusal cases[] = {
        {"Splitter", 0, 1079, "", "2", "Preroll delay must be in the range 0 to 10 seconds"},
        {"Metadata Sources", 1243, 1120, "20", "2", "Months must be in the range -11 to 11"},
        {"Burn-in", 1165, 1065, "0", "5", "Duration must be in the range 1 to 999"},
        {"General", 0, 1261, "", "30", "Threshold year must be in the range 0 to 99"},
        {"Capture", 0, 1110, "", "5", "Minutes must be in the range 0 to 59"},
    };
    Profile p("option-pages-refusing-click");
    AppSettings s = p.Load();
    s.CapSTrig = 1; // the duration boxes enabled
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.node);
        Boxes boxes;
        Sheet sh(s, p.store.get());
        ShowActive(sh.sheet);
        QTreeWidgetItem *node = PageNode(sh.sheet, c.node);
        QTreeWidgetItem *other = PageNode(sh.sheet, c.node == QStringLiteral("Scenes") ? "General" : "Scenes");
        ASSERT_TRUE(node && other);
        ClickNode(sh.sheet, node);
        CPropertyPage *page = sh.sheet.GetActivePage();
        ASSERT_EQ(page->Title(), c.node);
        if (c.tick) {
            auto *tick = page->ItemAs<QAbstractButton>(c.tick);
            QTest::mouseClick(tick, Qt::LeftButton, {}, QPoint(6, tick->height() / 2)); // on its mark
            ASSERT_TRUE(tick->isChecked());
        }
        auto *box = page->ItemAs<CUpDownEdit>(c.box);
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(box->isEnabled());
        TypeInto(box->Edit(), c.bad);

        ClickNode(sh.sheet, other);
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].text, c.message);
        EXPECT_EQ(sh.sheet.GetActivePage(), page);
        EXPECT_TRUE(page->isVisible());
        EXPECT_EQ(sh.sheet.PageFrame()->GetCaptionText(), c.node);
        EXPECT_EQ(sh.sheet.PageTree()->currentItem(), node);
        EXPECT_EQ(sh.sheet.PageTree()->selectedItems(), QList<QTreeWidgetItem *>{node}) << "the highlight";
        EXPECT_FALSE(other->isSelected());

        TypeInto(box->Edit(), c.good);
        ClickNode(sh.sheet, other);
        EXPECT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(sh.sheet.GetActivePage()->Title(), other->text(0));
        EXPECT_EQ(sh.sheet.PageTree()->selectedItems(), QList<QTreeWidgetItem *>{other});
        EXPECT_EQ(sh.sheet.PageFrame()->GetCaptionText(), other->text(0));
        sh.sheet.CancelButton()->click();
    }
}

// Tab runs from the page tree through the shown page's controls to OK, Cancel and Help, and back to the
// tree: on the page the sheet opens with as on every page chosen later.
TEST(OptionPages, TabRunsFromTheTreeThroughThePageToTheButtons)
{
    Profile p("option-pages-tab-order");
    const AppSettings s = p.Load();
    Sheet sh(s, p.store.get());
    ShowActive(sh.sheet);
    QTreeWidget *tree = sh.sheet.PageTree();
    const QList<QWidget *> buttons{sh.sheet.OkButton(), sh.sheet.CancelButton(), sh.sheet.HelpButton()};

    for (const char *node : {"General", "Splitter", "Burn-in"}) {
        SCOPED_TRACE(node);
        if (sh.sheet.GetActivePage()->Title() != node)
            ClickNode(sh.sheet, PageNode(sh.sheet, node));
        CPropertyPage *page = sh.sheet.GetActivePage();
        ASSERT_EQ(page->Title(), node);
        tree->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(sh.sheet.focusWidget(), tree);
        QList<QWidget *> order;
        for (int i = 0; i < 200; ++i) {
            QTest::keyClick(sh.sheet.focusWidget(), Qt::Key_Tab);
            QWidget *now = sh.sheet.focusWidget();
            if (now == tree)
                break;
            order << now;
        }
        ASSERT_GT(order.size(), 3);
        const qsizetype inPage = order.size() - buttons.size();
        for (qsizetype i = 0; i < inPage; ++i)
            EXPECT_TRUE(page->isAncestorOf(order[i]))
                << "Tab " << i + 1 << " from the tree reaches " << order[i]->metaObject()->className() << " "
                << order[i]->objectName().toStdString();
        EXPECT_EQ(order.mid(inPage), buttons);
    }
    sh.sheet.CancelButton()->click();
}

// Metadata Sources: "Adjust Date and Time by ..." ticked or cleared through a screen reader's actions
// enables or disables the six boxes and both Zero buttons as a click does, and each box is read by its own
// caption.
TEST(OptionPages, MetadataSourcesAdjustmentFollowsTheTickHoweverItComes)
{
    Profile p("option-pages-meta-source-a11y");
    const AppSettings s = p.Load();
    Sheet sh(s, p.store.get());
    ShowActive(sh.sheet);
    ClickNode(sh.sheet, PageNode(sh.sheet, "Metadata Sources"));
    COptMetaSource &page = sh.pages.metaSource;
    ASSERT_EQ(sh.sheet.GetActivePage(), &page);
    auto *adjust = page.ItemAs<QAbstractButton>(1243);
    ASSERT_FALSE(adjust->isChecked());

    const struct {
        int id;
        const char *caption;
    } boxes[] = {{1114, "Years"}, {1120, "Months"}, {1122, "Days"}, {1108, "Hours"}, {1110, "Mins"}, {1112, "Secs"}};
    const int zeroButtons[] = {1176, 1177};
    // Enabled as a screen reader sees it.
    auto enabled = [&](int id) {
        QWidget *w = page.Item(id);
        if (auto *u = qobject_cast<CUpDownEdit *>(w))
            w = u->Edit();
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w);
        return a && !a->state().disabled;
    };
    auto expectAll = [&](bool on) {
        for (const auto &b : boxes)
            EXPECT_EQ(enabled(b.id), on) << b.caption;
        for (int id : zeroButtons)
            EXPECT_EQ(enabled(id), on) << id;
    };
    expectAll(false);

    QAccessibleInterface *tick = QAccessible::queryAccessibleInterface(adjust);
    ASSERT_TRUE(tick && tick->actionInterface());
    tick->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(adjust->isChecked());
    expectAll(true);
    tick->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !adjust->isChecked(); }, 2000));
    expectAll(false);
    tick->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(QTest::qWaitFor([&] { return adjust->isChecked(); }, 2000));
    expectAll(true);

    for (const auto &b : boxes) {
        auto *box = page.ItemAs<CUpDownEdit>(b.id);
        EXPECT_EQ(QAccessible::queryAccessibleInterface(box->Edit())->text(QAccessible::Name),
                  QString::fromLatin1(b.caption));
    }
    sh.sheet.CancelButton()->click();
}
