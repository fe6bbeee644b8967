// The tree property sheet: the page tree built from "::" titles, the caption band, its sizes from the OK
// button, Ctrl+Tab stepping with wrap-around, a page that refuses to be left, the hidden tree of the
// one-page sheets, a node without a page, and help reaching the active page.
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "platform/MessageBoxService.h"

#include <memory>
#include <vector>

#include "foundation/ErrorTexts.h"
#include "options/OptionPages.h"
#include "options/TreePropSheet.h"
#include "tests/common/HelpLog.h"
#include "tests/common/TestSupport.h"

using TreePropSheet::CTreePropSheet;

namespace
{

// A page with one label; it refuses to be left while `refuse` is set.
class CTestPage : public CPropertyPage
{
public:
    explicit CTestPage(const QString &title, const QString &topic = QString())
        : CPropertyPage(1, title, QSize(100, 60), topic)
    {
    }
    bool OnKillActive() override
    {
        ++kills;
        return !refuse;
    }
    bool refuse = false;
    int kills = 0;

protected:
    void BuildControls() override { AddLabel(0, Title(), QRect(7, 7, 80, 10)); }
};

// The tree's nodes depth-first as "text" with two spaces per level, and whether all are expanded.
QStringList TreeLines(QTreeWidget *tree, bool *allExpanded)
{
    QStringList lines;
    *allExpanded = true;
    std::function<void(QTreeWidgetItem *, int)> walk = [&](QTreeWidgetItem *n, int depth) {
        lines << QString(depth * 2, ' ') + n->text(0);
        if (n->childCount() > 0 && !n->isExpanded())
            *allExpanded = false;
        for (int i = 0; i < n->childCount(); ++i)
            walk(n->child(i), depth + 1);
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        walk(tree->topLevelItem(i), 0);
    return lines;
}

QTreeWidgetItem *Node(CTreePropSheet &sheet, const QString &text)
{
    const auto found = sheet.PageTree()->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
}

void CtrlTab(CTreePropSheet &sheet, bool shift)
{
    QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : sheet.PageTree();
    QTest::keyClick(target, shift ? Qt::Key_Backtab : Qt::Key_Tab,
                    shift ? Qt::ControlModifier | Qt::ShiftModifier : Qt::ControlModifier);
}

} // namespace

TEST(TreeSheet, OptionsTreeOrderCaptionAndHelpOfEveryPage)
{
    COptionsSheet sheet(QStringLiteral("Options"));
    sheet.SetTreeMode();
    OptionsPages pages;
    pages.AddTo(sheet);
    sheet.show();
    ASSERT_TRUE(sheet.IsWindowMade());

    bool expanded = false;
    EXPECT_EQ(TreeLines(sheet.PageTree(), &expanded),
              QStringList({"General", "Metadata Sources", "Video Decoders", "Audio Decoders", "Rendering", "Scenes",
                           "Burn-in", "  Positioning", "  Appearance", "  Output", "Capture", "Splitter",
                           "Modify Metadata", "Export Metadata", "Export Subtitles", "Add-ons", "  Display Map"}));
    EXPECT_TRUE(expanded);
    EXPECT_EQ(sheet.GetActivePage(), &pages.general);
    EXPECT_EQ(sheet.PageFrame()->GetCaptionText(), "General");

    sheet.PageTree()->setCurrentItem(Node(sheet, "Appearance"));
    EXPECT_EQ(sheet.GetActivePage(), &pages.appearance);
    EXPECT_EQ(sheet.PageFrame()->GetCaptionText(), "Burn-in  >  Appearance");

    // Help opens the active page's topic; the Add-ons page accepts the request and opens nothing.
    SetHelpFolder(QString::fromStdString(vokt::test::ScratchDir("sheet-help"))); // no pages: logged and said
    CMessageBoxRecorder boxes;
    const QtMessageHandler previous = qInstallMessageHandler(vokt::test::KeepHelpLines);
    const std::vector<std::pair<CPropertyPage *, QString>> topics = {
        {&pages.general, "Options_General.htm"},
        {&pages.metaSource, "Options_Metadata_Sources.htm"},
        {&pages.codecs, "Options_Video_Decoders.htm"},
        {&pages.codecsAudio, "Options_Audio_Decoders.htm"},
        {&pages.render, "Options_Rendering.htm"},
        {&pages.scenes, "Options_Scenes.htm"},
        {&pages.burn, "Options_Burn-In.htm"},
        {&pages.positioning, "Options_Burn-in_Positioning.htm"},
        {&pages.appearance, "Options_Burn-in_Appearance.htm"},
        {&pages.output, "Options_Burn-in_Output.htm"},
        {&pages.capture, "Options_Capture.htm"},
        {&pages.split, "Options_Splitter.htm"},
        {&pages.metaEdit, "Options_Modify_Metadata.htm"},
        {&pages.exportPage, "Options_Export_Metadata.htm"},
        {&pages.subtitles, "Options_Export_Subtitles.htm"},
        {&pages.addons, ""},
        {&pages.displayMap, "Options_Display_Map.htm"},
    };
    for (const auto &[page, topic] : topics) {
        SCOPED_TRACE(page->Title().toStdString());
        ASSERT_TRUE(sheet.SetActivePage(page));
        vokt::test::HelpLines().clear();
        boxes.Clear();
        sheet.HelpButton()->click();
        if (topic.isEmpty()) {
            EXPECT_TRUE(vokt::test::HelpLines().isEmpty());
            EXPECT_TRUE(boxes.Requests().empty());
        } else {
            ASSERT_FALSE(vokt::test::HelpLines().isEmpty());
            EXPECT_TRUE(vokt::test::HelpLines().first().contains(topic))
                << vokt::test::HelpLines().first().toStdString();
            ASSERT_EQ(boxes.Requests().size(), 1u);
            EXPECT_EQ(boxes.Requests()[0].text, "Help file not found");
        }
    }
    qInstallMessageHandler(previous);
    SetHelpFolder(QString());
    sheet.CancelButton()->click();
}

TEST(TreeSheet, SizesComeFromTheOkButtonsHeight)
{
    // The same pages with and without the tree: the tree pane is the only difference in width.
    auto make = [](bool hideTree, CTestPage &a, CTestPage &b) {
        auto sheet = std::make_unique<COptionsSheet>(QStringLiteral("Sizes"));
        sheet->SetTreeMode();
        if (hideTree)
            sheet->HideTree();
        sheet->AddPage(&a);
        sheet->AddPage(&b);
        sheet->OkButton()->setFixedHeight(23);
        sheet->OnInitDialog();
        return sheet;
    };
    CTestPage a1("One"), b1("Two"), a2("One"), b2("Two");
    auto withTree = make(false, a1, b1);
    auto without = make(true, a2, b2);
    EXPECT_EQ(withTree->TreeWidth(), 149);
    EXPECT_EQ(withTree->PageTree()->width(), 144);
    EXPECT_EQ(withTree->PageFrame()->GetCaptionHeight(), 25);
    EXPECT_EQ(withTree->width() - without->width(), 149);

    // The hidden tree: no pane, no tree shown, the caption band still names the page.
    EXPECT_EQ(without->TreeWidth(), 0);
    EXPECT_FALSE(without->PageTree()->isVisibleTo(without.get()));
    EXPECT_FALSE(without->PageTree()->isEnabled());
    EXPECT_EQ(without->PageFrame()->GetCaptionText(), "One");
    EXPECT_EQ(without->PageFrame()->GetCaptionHeight(), 25);

    // Neither mode changes once the window exists.
    EXPECT_FALSE(withTree->HideTree());
    EXPECT_FALSE(withTree->SetTreeMode(false));
}

TEST(TreeSheet, CtrlTabWrapsBothWaysAndStopsOnARefusingPage)
{
    COptionsSheet sheet(QStringLiteral("Steps"));
    sheet.SetTreeMode();
    CTestPage general("General"), burn("Burn-in"), appearance("Burn-in::Appearance"), last("Last");
    for (CTestPage *p : {&general, &burn, &appearance, &last})
        sheet.AddPage(p);
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    sheet.activateWindow();

    std::vector<CPropertyPage *> forward;
    for (int i = 0; i < 4; ++i) {
        CtrlTab(sheet, false);
        forward.push_back(sheet.GetActivePage());
    }
    EXPECT_EQ(forward, (std::vector<CPropertyPage *>{&burn, &appearance, &last, &general}));
    CtrlTab(sheet, true); // from the first root node to the last node
    EXPECT_EQ(sheet.GetActivePage(), &last);
    CtrlTab(sheet, true);
    EXPECT_EQ(sheet.GetActivePage(), &appearance);
    EXPECT_EQ(sheet.PageFrame()->GetCaptionText(), "Burn-in  >  Appearance");
    CtrlTab(sheet, true); // the parent
    EXPECT_EQ(sheet.GetActivePage(), &burn);

    // A refusing page keeps its node, its caption and the sheet: by key, by click in the tree and on OK.
    burn.refuse = true;
    CtrlTab(sheet, false);
    CtrlTab(sheet, true);
    sheet.PageTree()->setCurrentItem(Node(sheet, "Last"));
    EXPECT_EQ(sheet.GetActivePage(), &burn);
    EXPECT_EQ(sheet.SelectedNode(), Node(sheet, "Burn-in"));
    EXPECT_EQ(sheet.PageFrame()->GetCaptionText(), "Burn-in");
    sheet.OkButton()->click();
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_GE(burn.kills, 4);

    burn.refuse = false;
    sheet.OkButton()->click();
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
}

TEST(TreeSheet, OrphanNodeSharedTitlesAndLongTitles)
{
    COptionsSheet sheet(QStringLiteral("Orphans"));
    sheet.SetTreeMode();
    const QString longTitle(300, QChar('x'));
    CTestPage general("General"), appearance("Burn-in::Appearance"), first("Twice"), second("Twice"),
        longPage(longTitle);
    for (CTestPage *p : {&general, &appearance, &first, &second, &longPage})
        sheet.AddPage(p);
    sheet.show();

    bool expanded = false;
    EXPECT_EQ(TreeLines(sheet.PageTree(), &expanded),
              QStringList({"General", "Burn-in", "  Appearance", "Twice", QString(259, QChar('x'))}));

    // The node without a page: the current page is hidden, the frame is empty and captioned.
    QTreeWidgetItem *orphan = Node(sheet, "Burn-in");
    ASSERT_NE(orphan, nullptr);
    EXPECT_EQ(orphan->data(0, Qt::UserRole).toInt(), -1);
    sheet.PageTree()->setCurrentItem(orphan);
    EXPECT_FALSE(general.isVisible());
    EXPECT_EQ(sheet.PageFrame()->GetCaptionText(), "Burn-in");
    EXPECT_EQ(sheet.PageFrame()->GetMessageText(), QString()); // the empty template shows no message
    EXPECT_TRUE(sheet.isVisible());

    // Leaving a refusing page for the orphan is refused too.
    sheet.PageTree()->setCurrentItem(Node(sheet, "Appearance"));
    ASSERT_TRUE(appearance.isVisible());
    appearance.refuse = true;
    sheet.PageTree()->setCurrentItem(orphan);
    EXPECT_TRUE(appearance.isVisible());
    EXPECT_EQ(sheet.SelectedNode(), Node(sheet, "Appearance"));
    appearance.refuse = false;

    // Two pages with one title share the node, which opens the later page.
    sheet.PageTree()->setCurrentItem(Node(sheet, "Twice"));
    EXPECT_EQ(sheet.GetActivePage(), &second);
    sheet.CancelButton()->click();
}

TEST(TreeSheet, PathSplitting)
{
    struct Case {
        QString path, head, rest;
    };
    const Case cases[] = {
        {"General", "General", ""},
        {"Burn-in::Appearance", "Burn-in", "Appearance"},
        {"A::B::C", "A", "B::C"},
        {R"(A\::B::C)", "A::B", "C"},       // an escaped separator belongs to the title
        {R"(A\\::B)", R"(A\)", "B"},        // an escaped backslash before a real separator
        {R"(A\\\::B::C)", R"(A\::B)", "C"}, // three backslashes: a backslash and an escaped separator
        {"A::", "A", ""},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        QString head, rest;
        CTreePropSheet::TakeFirstPathLevel(c.path, head, rest);
        EXPECT_EQ(head, c.head) << c.path.toStdString();
        EXPECT_EQ(rest, c.rest) << c.path.toStdString();
    }
}
