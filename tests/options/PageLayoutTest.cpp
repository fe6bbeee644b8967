// The look of every option page, at scale 1 and at scale 2 (QT_SCALE_FACTOR=2, in a child run of this
// program): no control covers another or a group box's title, a control in a group box stays inside its
// frame, and every text fits its control (buttons, labels and group titles by their size hints, a drop-down
// list's text by the font's width of it in the list's text field).
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QProcess>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionGroupBox>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options/OptionPages.h"
#include "options/TreePropSheet.h"
#include "platform/MessageBoxService.h"
#include "tests/common/TestSupport.h"

namespace
{

std::string Describe(const QWidget *w)
{
    QString text;
    if (auto *b = qobject_cast<const QAbstractButton *>(w))
        text = b->text();
    else if (auto *l = qobject_cast<const QLabel *>(w))
        text = l->text();
    else if (auto *g = qobject_cast<const QGroupBox *>(w))
        text = g->title();
    else if (auto *c = qobject_cast<const QComboBox *>(w))
        text = c->currentText();
    const QRect r = w->geometry();
    return std::string(w->metaObject()->className()) + " " + w->objectName().toStdString() + " \"" +
           text.left(40).toStdString() + "\" at " + std::to_string(r.x()) + "," + std::to_string(r.y()) + " " +
           std::to_string(r.width()) + "x" + std::to_string(r.height());
}

// The title of a group box, in its parent's coordinates.
QRect GroupTitle(const QGroupBox *g)
{
    QStyleOptionGroupBox option;
    option.initFrom(g);
    option.text = g->title();
    option.lineWidth = 1;
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    const QRect r = g->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, g);
    return r.translated(g->pos());
}

// What does not fit on the page's visible controls: one line each.
std::vector<std::string> LayoutFaults(const QWidget *page)
{
    std::vector<std::string> faults;
    std::vector<QWidget *> shown;
    for (QWidget *w : page->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (w->isVisibleTo(page) && !w->isWindow())
            shown.push_back(w);

    for (QWidget *w : shown) {
        const QSize hint = w->sizeHint();
        const QFontMetrics fm = w->fontMetrics();
        const auto cut = [&](int needWidth, int needHeight) {
            if (needWidth > w->width() || needHeight > w->height())
                faults.push_back("text cut: " + Describe(w) + ", needs " + std::to_string(needWidth) + "x" +
                                 std::to_string(needHeight));
        };
        if (auto *b = qobject_cast<QAbstractButton *>(w); b && !b->text().isEmpty()) {
            // A box or radio button: its indicator, the gap and the text; a push button: the text inside its
            // margins (the style's least width of a push button is no need of its text).
            if (b->isCheckable() && !b->inherits("QPushButton")) {
                cut(hint.width(), fm.height());
            } else {
                const int margins = 2 * (w->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, w) +
                                         w->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, w));
                cut(fm.horizontalAdvance(QString(b->text()).remove(QLatin1Char('&'))) + margins, fm.height());
            }
        } else if (auto *l = qobject_cast<QLabel *>(w); l && !l->text().isEmpty()) {
            if (l->wordWrap())
                cut(0, l->heightForWidth(l->width()));
            else
                cut(hint.width(), fm.height());
        } else if (auto *g = qobject_cast<QGroupBox *>(w); g && !g->title().trimmed().isEmpty()) {
            const QRect title = GroupTitle(g);
            if (title.width() < g->fontMetrics().horizontalAdvance(g->title()) ||
                title.right() >= g->geometry().right())
                faults.push_back("title cut: " + Describe(w));
        } else if (auto *c = qobject_cast<QComboBox *>(w)) {
            QStyleOptionComboBox option;
            option.initFrom(c);
            option.editable = c->isEditable();
            const QRect field =
                c->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, c);
            for (int i = 0; i < c->count(); ++i)
                if (c->fontMetrics().horizontalAdvance(c->itemText(i)) > field.width() ||
                    c->fontMetrics().height() > field.height())
                    faults.push_back("text cut: " + Describe(w) + " item \"" + c->itemText(i).toStdString() + "\"");
        }
    }

    for (size_t i = 0; i < shown.size(); ++i) {
        for (size_t j = i + 1; j < shown.size(); ++j) {
            QWidget *a = shown[i], *b = shown[j];
            auto *ga = qobject_cast<QGroupBox *>(a), *gb = qobject_cast<QGroupBox *>(b);
            if (ga && gb) {
                if (a->geometry().intersects(b->geometry()))
                    faults.push_back("groups overlap: " + Describe(a) + " and " + Describe(b));
                continue;
            }
            if (ga || gb) {
                QGroupBox *group = ga ? ga : gb;
                QWidget *control = ga ? b : a;
                if (!control->geometry().intersects(group->geometry()))
                    continue;
                // A group titled with blanks keeps its title's place for a check box that switches the group.
                if (group->title().trimmed().isEmpty() && qobject_cast<QAbstractButton *>(control) &&
                    control->y() <= group->y() + 2 && control->geometry().bottom() <= GroupTitle(group).bottom() + 4 &&
                    group->geometry().contains(control->geometry()))
                    continue;
                if (control->geometry().intersects(GroupTitle(group)))
                    faults.push_back("covers the title: " + Describe(control) + " over " + Describe(group));
                else if (!group->geometry().adjusted(1, 1, -1, -1).contains(control->geometry()))
                    faults.push_back("crosses the frame: " + Describe(control) + " of " + Describe(group));
                continue;
            }
            if (a->geometry().intersects(b->geometry()))
                faults.push_back("overlap: " + Describe(a) + " and " + Describe(b));
        }
    }
    return faults;
}

void ExpectLaidOut(TreePropSheet::CTreePropSheet &sheet, const std::string &where)
{
    QApplication::processEvents();
    const CPropertyPage *page = sheet.GetActivePage();
    ASSERT_NE(page, nullptr);
    for (const std::string &fault : LayoutFaults(page))
        ADD_FAILURE() << where << " (scale " << qApp->devicePixelRatio() << "): " << fault;
}

} // namespace

TEST(PageLayout, NoControlCoversAnotherAndEveryTextFits)
{
    CMessageBoxRecorder boxes; // the MPG types may say their encoder is missing
    for (const bool timeStamp : {false, true}) {
        COptionsSheet sheet(QStringLiteral("Options"));
        sheet.SetTreeMode();
        OptionsPages pages;
        AppSettings s;
        pages.Load(s, kRendererMaskEvr | kRendererMaskVmr9 | kRendererMaskVmr7, nullptr, QString());
        if (timeStamp)
            LoadBurnInPages(pages.Burn(), s, 0, true, QString()); // the explanation shows on the Burn-in page
        pages.AddTo(sheet);
        sheet.show();
        for (int i = 0; i < sheet.GetPageCount(); ++i) {
            if (timeStamp && sheet.GetPage(i) != &pages.burn)
                continue;
            ASSERT_TRUE(sheet.SetActivePage(i));
            const std::string title = sheet.GetPage(i)->Title().toStdString() + (timeStamp ? " (time stamp)" : "");
            ExpectLaidOut(sheet, title);
            if (sheet.GetPage(i) != &pages.output)
                continue;
            // Each output type shows its own settings group.
            for (int type : {1247, 1248, 1263, 1264}) {
                auto *button = pages.output.ItemAs<QAbstractButton>(type);
                ASSERT_NE(button, nullptr);
                button->click();
                ExpectLaidOut(sheet, title + " with " + button->text().toStdString());
            }
        }
        sheet.CancelButton()->click();
    }
}

// The same at scale 2, in a child run of this test (the scale is read when the application starts).
TEST(PageLayout, AtScaleTwoAsWell)
{
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR"))
        GTEST_SKIP() << "the child run itself";
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_filter=PageLayout.NoControlCoversAnotherAndEveryTextFits:PageLayout.ScaleIsTwo")});
    ASSERT_TRUE(child.waitForStarted(60000));
    ASSERT_TRUE(child.waitForFinished(300000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 2 tests")) << output.toStdString();
}

// In the child run: the scale asked for is the one the pages were laid out at.
TEST(PageLayout, ScaleIsTwo)
{
    if (!qEnvironmentVariableIsSet("QT_SCALE_FACTOR"))
        GTEST_SKIP() << "only in the child run at scale 2";
    EXPECT_EQ(qApp->devicePixelRatio(), 2.0);
}
