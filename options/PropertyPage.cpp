/*
 * Builds an option page's controls from rectangles in dialog units and keeps them in a map by
 * template id, through which the later lookups, ticks and enable calls go. The constructor only
 * stores the template data; CreatePageWindow makes the controls and then calls OnInitDialog, so
 * before that Item() gives null and the calls that take an id change nothing. Failed checks and
 * the red look of negative numbers work on the line edit, also when it sits inside an up-down box.
 */
#include "options/PropertyPage.h"

#include "controls/AccessibleNames.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>

#include "controls/DialogUnits.h"
#include "controls/UpDownEdit.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"

QString AppTitle()
{
    return QStringLiteral("VOKT Pro");
}

CPropertyPage::CPropertyPage(int templateId, const QString &title, QSize templateUnits, const QString &helpTopic)
    : m_templateId(templateId), m_title(title), m_units(templateUnits), m_helpTopic(helpTopic)
{
    // Set before anything is measured, because TemplateSize and the control makers convert dialog
    // units with font().
    setFont(DialogTemplateFont());
    setAutoFillBackground(false);
    hide();
    InstallControlNaming(); // the page's boxes are named for screen readers when it is shown
}

CPropertyPage::~CPropertyPage() = default;

QSize CPropertyPage::TemplateSize() const
{
    return DialogUnitsToPixels(m_units, font());
}

void CPropertyPage::CreatePageWindow()
{
    if (m_windowMade)
        return;
    // Set before the controls are made, so a nested call returns at once and HasWindow() is
    // already true inside OnInitDialog.
    m_windowMade = true;
    resize(TemplateSize());
    BuildControls();
    OnInitDialog();
}

bool CPropertyPage::OnCommandHelp()
{
    if (!m_helpTopic.isEmpty())
        ShowHelpTopic(m_helpTopic, this);
    return true;
}

QWidget *CPropertyPage::Item(int id) const
{
    const auto it = m_items.find(id);
    return it == m_items.end() ? nullptr : it->second;
}

void CPropertyPage::NameBox(int id, const QString &name)
{
    QWidget *w = Item(id);
    if (!w)
        return;
    w->setAccessibleName(name);
    if (auto *u = qobject_cast<CUpDownEdit *>(w))
        u->Edit()->setAccessibleName(name); // what the reader reaches is the edit inside
}

// Id 0 stays out of the map, so many unbound controls can pass it. A second control with the same
// id takes the place of the first in the map. The object name is the id in decimals, such as "42".
void CPropertyPage::Register(int id, QWidget *w)
{
    if (id == 0)
        return;
    m_items[id] = w;
    w->setObjectName(QString::number(id));
}

void CPropertyPage::PlaceControl(QWidget *w, QRect du)
{
    w->setGeometry(DialogUnitsToPixels(du, font()));
}

QLabel *CPropertyPage::AddLabel(int id, const QString &text, QRect du, Qt::Alignment align)
{
    auto *w = new QLabel(text, this);
    w->setAlignment(align);
    // A rectangle taller than 12 units is taken to hold several lines: 8 units stay unwrapped, 24
    // wrap.
    w->setWordWrap(du.height() > 12);
    w->setGeometry(DialogUnitsToPixels(du, font()));
    Register(id, w);
    return w;
}

QGroupBox *CPropertyPage::AddGroup(int id, const QString &text, QRect du)
{
    auto *w = new QGroupBox(text, this);
    w->setGeometry(DialogUnitsToPixels(du, font()));
    w->lower(); // a frame behind the controls it surrounds
    Register(id, w);
    return w;
}

QButtonGroup *CPropertyPage::CurrentGroup()
{
    if (!m_group) {
        m_group = new QButtonGroup(this);
        m_group->setExclusive(true);
    }
    return m_group;
}

QRadioButton *CPropertyPage::AddRadio(int id, const QString &text, QRect du, bool firstOfGroup)
{
    // Dropping the pointer only ends the filling; the finished group is a child of the page and
    // keeps its buttons.
    if (firstOfGroup)
        m_group = nullptr;
    auto *w = new QRadioButton(text, this);
    w->setGeometry(DialogUnitsToPixels(du, font()));
    CurrentGroup()->addButton(w, id);
    Register(id, w);
    return w;
}

QCheckBox *CPropertyPage::AddCheck(int id, const QString &text, QRect du)
{
    auto *w = new QCheckBox(text, this);
    w->setGeometry(DialogUnitsToPixels(du, font()));
    Register(id, w);
    return w;
}

QPushButton *CPropertyPage::AddButton(int id, const QString &text, QRect du)
{
    auto *w = new QPushButton(text, this);
    // Keeps the page's buttons from becoming the dialog's default button when they get the focus.
    w->setAutoDefault(false);
    w->setGeometry(DialogUnitsToPixels(du, font()));
    Register(id, w);
    return w;
}

QLineEdit *CPropertyPage::AddEdit(int id, QRect du, bool readOnly)
{
    auto *w = new QLineEdit(this);
    w->setReadOnly(readOnly);
    w->setGeometry(DialogUnitsToPixels(du, font()));
    Register(id, w);
    return w;
}

CUpDownEdit *CPropertyPage::AddUpDown(int editId, int upDownId, QRect du)
{
    auto *w = new CUpDownEdit(this);
    w->setGeometry(DialogUnitsToPixels(du, font()));
    Register(editId, w);
    // Both ids lead to the same widget. Register is not used here because it would overwrite the
    // object name taken from editId.
    if (upDownId)
        m_items[upDownId] = w;
    return w;
}

QComboBox *CPropertyPage::AddDropList(int id, QRect du, const QStringList &items)
{
    auto *w = new QComboBox(this);
    w->setEditable(false);
    w->addItems(items);
    // A template gives a drop-down list the height of the list dropped down; closed it is one line high.
    QRect r = DialogUnitsToPixels(du, font());
    r.setHeight(w->sizeHint().height());
    w->setGeometry(r);
    Register(id, w);
    return w;
}

QSlider *CPropertyPage::AddTrackBar(int id, QRect du)
{
    auto *w = new QSlider(Qt::Horizontal, this);
    w->setTickPosition(QSlider::NoTicks);
    w->setGeometry(DialogUnitsToPixels(du, font()));
    Register(id, w);
    return w;
}

void CPropertyPage::CheckRadioButton(std::initializer_list<int> group, int id)
{
    for (int each : group) {
        auto *b = ItemAs<QRadioButton>(each);
        if (!b)
            continue;
        QButtonGroup *g = b->group();
        const bool exclusive = g && g->exclusive();
        // Qt refuses to untick the ticked button of an exclusive group, so exclusivity is off for
        // the change. With {10, 11, 12} and id 11, 10 and 12 are cleared and 11 is ticked; with id
        // 0 all three are cleared.
        if (g)
            g->setExclusive(false);
        b->setChecked(each == id);
        if (g)
            g->setExclusive(exclusive);
    }
}

bool CPropertyPage::IsChecked(int id) const
{
    if (auto *b = qobject_cast<QAbstractButton *>(Item(id)))
        return b->isChecked();
    return false;
}

void CPropertyPage::SetChecked(int id, bool on)
{
    if (auto *b = qobject_cast<QAbstractButton *>(Item(id)))
        b->setChecked(on);
}

void CPropertyPage::Enable(int id, bool on)
{
    if (QWidget *w = Item(id))
        w->setEnabled(on);
}

void CPropertyPage::EnableAll(std::initializer_list<int> ids, bool on)
{
    for (int id : ids)
        Enable(id, on);
}

bool CPropertyPage::FailCheck(CUpDownEdit *box, const QString &message)
{
    return FailCheck(box->Edit(), message);
}

bool CPropertyPage::FailCheck(QLineEdit *box, const QString &message)
{
    CMessageBoxService::Show(this, message, AppTitle(), MB_OK | MB_ICONWARNING);
    box->setFocus(Qt::OtherFocusReason);
    box->selectAll();
    return false;
}

void CPropertyPage::MarkNegativesInRed(CUpDownEdit *box)
{
    QLineEdit *edit = box->Edit();
    // Enabling or disabling the box changes no text, so the filter catches what textChanged
    // misses.
    edit->installEventFilter(this);
    connect(edit, &QLineEdit::textChanged, this, [this, edit] { UpdateNegativeLook(edit); });
    UpdateNegativeLook(edit);
}

void CPropertyPage::UpdateNegativeLook(QLineEdit *edit)
{
    bool ok = false;
    const int v = edit->text().toInt(&ok);
    // Starting from the page's palette each time drops an earlier red. "-5" turns red; "-0", an
    // empty text or a lone "-" does not, being zero or no number.
    QPalette pal = palette();
    if (edit->isEnabled() && ok && v < 0) {
        pal.setColor(QPalette::Text, QColor(255, 0, 0));
        pal.setColor(QPalette::Base, QColor(255, 255, 255));
    }
    edit->setPalette(pal);
}

bool CPropertyPage::eventFilter(QObject *watched, QEvent *event)
{
    // The event comes after the change, so isEnabled() already gives the new state. It is only
    // watched and still goes on to the base class.
    if (event->type() == QEvent::EnabledChange)
        if (auto *edit = qobject_cast<QLineEdit *>(watched))
            UpdateNegativeLook(edit);
    return QWidget::eventFilter(watched, event);
}
