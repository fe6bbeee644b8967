#include "controls/AccessibleNames.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QToolButton>
#include <QPointer>
#include <QTimer>

#include <vector>

#include "controls/Label.h"
#include "controls/NiceSliderCtrl.h"
#include "controls/NumSpinCtrl.h"
#include "controls/UpDownEdit.h"
#include "controls/VRWindow.h"

namespace
{

// Controls that a screen reader announces by name alone.
bool NeedsName(QWidget *w)
{
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        return ShownTextForName(b->text()).isEmpty();
    return qobject_cast<QAbstractSlider *>(w) || qobject_cast<QLineEdit *>(w) || qobject_cast<QComboBox *>(w) ||
           qobject_cast<QAbstractSpinBox *>(w) || qobject_cast<CUpDownEdit *>(w) || qobject_cast<CNumSpinCtrl *>(w);
}

// The text a sibling offers as the label of what follows it.
QString LabelText(QWidget *w)
{
    if (auto *l = qobject_cast<QLabel *>(w))
        return ShownTextForName(l->text());
    if (auto *l = qobject_cast<CLabel *>(w))
        return ShownTextForName(l->Text());
    // A check box or radio button leads into the box after it ("Start of file for [5]"); a push button does not.
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        return b->isCheckable() ? ShownTextForName(b->text()) : QString();
    if (auto *g = qobject_cast<QGroupBox *>(w))
        return ShownTextForName(g->title());
    return QString();
}

void NameChildren(QWidget *parent, const QString &inherited)
{
    QString before = inherited;
    for (QObject *o : parent->children()) {
        auto *w = qobject_cast<QWidget *>(o);
        if (!w || w->isWindow())
            continue;
        if (NeedsName(w) && w->accessibleName().isEmpty()) {
            QString name = ShownTextForName(w->toolTip());
            if (name.isEmpty())
                name = before;
            if (!name.isEmpty())
                w->setAccessibleName(name);
        }
        const QString own = LabelText(w);
        // The parts of a composite control (the edit of an up-down box) take the composite's name; the
        // controls inside a group box its title.
        QString inner = w->accessibleName();
        if (inner.isEmpty())
            inner = qobject_cast<QGroupBox *>(w) && !own.isEmpty() ? own : before;
        NameChildren(w, inner);
        if (!own.isEmpty())
            before = own;
    }
}

// The labels with buddies name their buddies first: that is what they were set up to do.
void NameBuddies(QWidget *root)
{
    for (QLabel *l : root->findChildren<QLabel *>()) {
        QWidget *buddy = l->buddy();
        if (buddy && buddy->accessibleName().isEmpty() && !ShownTextForName(l->text()).isEmpty())
            buddy->setAccessibleName(ShownTextForName(l->text()));
    }
}

class CNamingFilter : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A window being shown, or a part of a shown window shown later (a page of a sheet).
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            auto *w = static_cast<QWidget *>(watched);
            if (w->isWindow() || (w->parentWidget() && w->parentWidget()->isVisible()))
                NameUnnamedControls(w);
        }
        return false;
    }
};

QPointer<CNamingFilter> g_filter;

// One text a video window's picture shows: a static text with no object of its own behind it.
class CShownTextItem : public QAccessibleInterface
{
public:
    CShownTextItem(CVRWindow *window, int index) : m_window(window), m_index(index) {}

    bool isValid() const override { return m_window && m_index < m_window->ShownTexts().size(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_window ? m_window->window()->windowHandle() : nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *parent() const override { return QAccessible::queryAccessibleInterface(m_window.data()); }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Name || !m_window)
            return QString();
        const QStringList texts = m_window->ShownTexts();
        return m_index < texts.size() ? texts[m_index] : QString();
    }
    void setText(QAccessible::Text, const QString &) override {}
    // The texts' places in the picture are the drawing's own: each is given the window's.
    QRect rect() const override
    {
        return m_window ? QRect(m_window->mapToGlobal(QPoint(0, 0)), m_window->size()) : QRect();
    }
    QAccessible::Role role() const override { return QAccessible::StaticText; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        s.readOnly = true;
        s.invisible = !m_window || !m_window->isVisible();
        return s;
    }

private:
    QPointer<CVRWindow> m_window;
    int m_index;
};

// A video window: a picture, or with shown texts (the metadata panel) a pane that holds them.
class CVRWindowAccessible : public QAccessibleWidget
{
public:
    explicit CVRWindowAccessible(CVRWindow *w) : QAccessibleWidget(w, QAccessible::Pane) {}
    ~CVRWindowAccessible() override
    {
        for (QAccessible::Id id : m_items)
            QAccessible::deleteAccessibleInterface(id);
    }
    QAccessible::Role role() const override
    {
        return Window()->HasShownTexts() ? QAccessible::Pane : QAccessible::Graphic;
    }
    int childCount() const override { return int(Window()->ShownTexts().size()); }
    QAccessibleInterface *child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        while (int(m_items.size()) <= index)
            m_items.push_back(QAccessible::registerAccessibleInterface(new CShownTextItem(Window(), int(m_items.size()))));
        return QAccessible::accessibleInterface(m_items[size_t(index)]);
    }
    int indexOfChild(const QAccessibleInterface *item) const override
    {
        for (size_t i = 0; i < m_items.size(); ++i)
            if (QAccessible::accessibleInterface(m_items[i]) == item)
                return int(i);
        return -1;
    }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

private:
    CVRWindow *Window() const { return static_cast<CVRWindow *>(widget()); }
    mutable std::vector<QAccessible::Id> m_items;
};

// The position slider to a screen reader: a slider whose value, when the reader sets it, moves the thumb
// as a click in the channel does, so that the window follows it (Qt's own slider only moves the thumb).
class CNiceSliderAccessible : public QAccessibleWidget, public QAccessibleValueInterface
{
public:
    explicit CNiceSliderAccessible(CNiceSliderCtrl *s) : QAccessibleWidget(s, QAccessible::Slider) {}
    void *interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface *>(this);
        return QAccessibleWidget::interface_cast(t);
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return QString::number(Slider()->value());
        return QAccessibleWidget::text(t);
    }
    QVariant currentValue() const override { return Slider()->value(); }
    void setCurrentValue(const QVariant &value) override { Slider()->MoveAsClicked(value.toInt()); }
    QVariant maximumValue() const override { return Slider()->maximum(); }
    QVariant minimumValue() const override { return Slider()->minimum(); }
    QVariant minimumStepSize() const override { return Slider()->singleStep(); }

private:
    CNiceSliderCtrl *Slider() const { return static_cast<CNiceSliderCtrl *>(widget()); }
};

// A drop-down list to a screen reader: read by the caption beside it, its selection being its value. Qt's own
// list is read by its selection on this platform, so lists that show the same item cannot be told apart.
class CComboBoxAccessible : public QAccessibleWidget
{
public:
    explicit CComboBoxAccessible(QComboBox *c) : QAccessibleWidget(c, QAccessible::ComboBox) {}
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value || (t == QAccessible::Name && Combo()->accessibleName().isEmpty()))
            return Combo()->isEditable() && Combo()->lineEdit() ? Combo()->lineEdit()->text() : Combo()->currentText();
        return QAccessibleWidget::text(t);
    }
    // Its items' list, and the edit of an editable one.
    int childCount() const override { return Combo()->isEditable() ? 2 : 1; }
    QAccessibleInterface *child(int index) const override
    {
        if (index == 0)
            return QAccessible::queryAccessibleInterface(Combo()->view());
        if (index == 1 && Combo()->isEditable())
            return QAccessible::queryAccessibleInterface(Combo()->lineEdit());
        return nullptr;
    }
    int indexOfChild(const QAccessibleInterface *item) const override
    {
        if (item && item->object() == Combo()->view())
            return 0;
        if (item && Combo()->isEditable() && item->object() == Combo()->lineEdit())
            return 1;
        return -1;
    }
    QAccessibleInterface *focusChild() const override { return Combo()->isEditable() ? child(1) : nullptr; }
    QStringList actionNames() const override
    {
        return QAccessibleWidget::actionNames() << showMenuAction() << pressAction();
    }
    void doAction(const QString &action) override
    {
        if (action != showMenuAction() && action != pressAction())
            return QAccessibleWidget::doAction(action);
        if (Combo()->view()->isVisible())
            Combo()->hidePopup();
        else
            Combo()->showPopup();
    }

private:
    QComboBox *Combo() const { return static_cast<QComboBox *>(widget()); }
};

QAccessibleInterface *AccessibleFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("CVRWindow"))
        return new CVRWindowAccessible(static_cast<CVRWindow *>(object));
    if (className == QLatin1String("CNiceSliderCtrl"))
        return new CNiceSliderAccessible(static_cast<CNiceSliderCtrl *>(object));
    if (className == QLatin1String("QComboBox") && qobject_cast<QComboBox *>(object))
        return new CComboBoxAccessible(static_cast<QComboBox *>(object));
    // A plain widget made a dialog window (the progress window) is a dialog to a screen reader, not a filler.
    // Asked for its own class first: Qt's own widget factory answers for "QWidget" before this one is asked.
    auto *w = qobject_cast<QWidget *>(object);
    if (w && className == QLatin1String(w->metaObject()->className()) &&
        w->metaObject()->superClass() == &QWidget::staticMetaObject && w->isWindow() &&
        w->windowType() == Qt::Dialog)
        return new QAccessibleWidget(w, QAccessible::Dialog);
    return nullptr;
}

} // namespace

QString ShownTextForName(const QString &text)
{
    QString t = text;
    // "&&" shows one ampersand; a single one marks the mnemonic and is not read.
    t.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    t.remove(QLatin1Char('&'));
    t.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    const qsizetype tab = t.indexOf(QLatin1Char('\t'));
    if (tab >= 0)
        t.truncate(tab);
    t = t.simplified();
    if (t.endsWith(QLatin1Char(':')))
        t.chop(1);
    return t.trimmed();
}

void NameUnnamedControls(QWidget *root)
{
    if (!root)
        return;
    NameBuddies(root);
    // The button a menu bar shows when its menus do not fit has neither text nor tooltip.
    QList<QMenuBar *> bars = root->findChildren<QMenuBar *>();
    if (auto *bar = qobject_cast<QMenuBar *>(root))
        bars << bar;
    for (QMenuBar *bar : bars)
        if (auto *more = bar->findChild<QToolButton *>(QStringLiteral("qt_menubar_ext_button"));
            more && more->accessibleName().isEmpty())
            more->setAccessibleName(QStringLiteral("More menus"));
    if (NeedsName(root) && root->accessibleName().isEmpty() && !root->toolTip().isEmpty())
        root->setAccessibleName(ShownTextForName(root->toolTip()));
    NameChildren(root, root->accessibleName());
}

// Qt installs its own widgets' factory once the application is made, after the start-up functions ran; the last
// factory installed is asked first, and Qt's would answer for the drop-down lists: ours goes after it.
static void PlaceFactoryLast()
{
    QAccessible::removeFactory(AccessibleFactory);
    QAccessible::installFactory(AccessibleFactory);
}

void InstallControlNaming()
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    if (!g_filter) {
        g_filter = new CNamingFilter(app);
        app->installEventFilter(g_filter);
        QTimer::singleShot(0, g_filter, &PlaceFactoryLast); // once the application is made
    }
    PlaceFactoryLast();
}

// Every program and test that links the controls names its windows from the start.
Q_COREAPP_STARTUP_FUNCTION(InstallControlNaming)
