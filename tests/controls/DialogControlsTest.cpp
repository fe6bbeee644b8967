#include <QAccessible>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "controls/DialogControls.h"
#include "controls/DialogUnits.h"

// A window built through the helper: the template font, places in dialog units, ids as object names, and
// buttons that Enter never presses even in a plain dialog (where a focused push button is the default).
TEST(DialogControls, PlacesInDialogUnitsFindsByIdAndMakesNoDefaultButton)
{
    QDialog dialog;
    CDialogControls c(&dialog);
    c.Begin(QSize(200, 100));
    const QFont font = DialogTemplateFont();
    EXPECT_EQ(dialog.font(), font);
    EXPECT_EQ(dialog.size(), DialogUnitsToPixels(QSize(200, 100), font));

    QLabel* label = c.Label(1001, QStringLiteral("Name"), {7, 7, 60, 8});
    auto* edit = c.Keep(1002, new QLineEdit(&dialog), {7, 17, 120, 14});
    QPushButton* ok = c.Button(1003, QStringLiteral("Start"), {140, 17, 50, 14});
    const struct {
        int id;
        QWidget* widget;
        QRect units;
    } cases[] = {{1001, label, {7, 7, 60, 8}}, {1002, edit, {7, 17, 120, 14}}, {1003, ok, {140, 17, 50, 14}}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.id);
        EXPECT_EQ(c.Item(k.id), k.widget);
        EXPECT_EQ(dialog.findChild<QWidget*>(QString::number(k.id)), k.widget);
        EXPECT_EQ(k.widget->geometry(), DialogUnitsToPixels(k.units, font));
    }
    EXPECT_EQ(c.Item(999), nullptr);
    EXPECT_EQ(c.All().size(), 3u);
    EXPECT_EQ(label->text(), "Name");
    // Read out by its text, and by its new text once it changes.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(ok)->text(QAccessible::Name), "Start");
    ok->setText(QStringLiteral("&Stop"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(ok)->text(QAccessible::Name), "Stop");
    ok->setText(QStringLiteral("Start"));

    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy clicked(ok, &QPushButton::clicked);
    for (QWidget* focus : {static_cast<QWidget*>(ok), static_cast<QWidget*>(edit)}) {
        focus->setFocus();
        QTest::keyClick(focus, Qt::Key_Return);
    }
    EXPECT_EQ(clicked.count(), 0);
    EXPECT_FALSE(ok->isDefault());
    EXPECT_FALSE(ok->autoDefault());
}
