#pragma once
// The option page: one page of a tree property sheet. The caller constructs it and gives it its values;
// the sheet makes its window and controls the first time it shows it (OnInitDialog), asks it before it is
// left (OnKillActive), and tells every page whose window was made when the sheet closes with OK (OnOK).
// Controls carry the identifiers of their dialog template, so the page and its tests find them by id.
#include <QString>
#include <QWidget>

#include <map>

#include "platform/Types.h"

class CUpDownEdit;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSlider;

// The title of the program's own message boxes.
QString AppTitle();

class CPropertyPage : public QWidget
{
    Q_OBJECT
public:
    // templateId: the dialog template; title: its caption, a "::" path in the tree; size in dialog units;
    // helpTopic: the page's help page (empty: help opens nothing).
    CPropertyPage(int templateId, const QString &title, QSize templateUnits, const QString &helpTopic);
    ~CPropertyPage() override;

    int TemplateId() const { return m_templateId; }
    const QString &Title() const { return m_title; }
    const QString &HelpTopic() const { return m_helpTopic; }
    // The page's size in pixels.
    QSize TemplateSize() const;

    // True once the sheet made the page's window (its controls exist).
    bool HasWindow() const { return m_windowMade; }
    // Makes the controls and runs OnInitDialog; nothing when already made.
    void CreatePageWindow();

    // The framework's calls. OnInitDialog shows the values; OnKillActive false keeps the page; OnOK reads the
    // controls back.
    virtual bool OnInitDialog() { return true; }
    virtual bool OnSetActive() { return true; }
    virtual bool OnKillActive() { return true; }
    virtual void OnOK() {}
    virtual void OnCancel() {}
    // WM_COMMANDHELP: opens the page's topic; true when handled.
    virtual bool OnCommandHelp();

    // The control of a template id, or null.
    QWidget *Item(int id) const;
    template <class T> T *ItemAs(int id) const { return qobject_cast<T *>(Item(id)); }

    // The created flag: set by OnInitDialog; tells the other overrides that the controls exist.
    bool m_bCreated = false;

protected:
    // Makes the controls of the template.
    virtual void BuildControls() = 0;

    // Control makers in dialog units; id 0 for controls that are not bound. The order of creation is the
    // template's (tab) order.
    QLabel *AddLabel(int id, const QString &text, QRect du, Qt::Alignment align = Qt::AlignLeft | Qt::AlignTop);
    QGroupBox *AddGroup(int id, const QString &text, QRect du);
    QRadioButton *AddRadio(int id, const QString &text, QRect du, bool firstOfGroup = false);
    QCheckBox *AddCheck(int id, const QString &text, QRect du);
    QPushButton *AddButton(int id, const QString &text, QRect du);
    QLineEdit *AddEdit(int id, QRect du, bool readOnly = false);
    // An edit box (id) with its up-down control (upDownId).
    CUpDownEdit *AddUpDown(int editId, int upDownId, QRect du);
    // A drop-down list: `du` as in the template, whose height is that of the list dropped down; the closed box
    // takes its own height.
    QComboBox *AddDropList(int id, QRect du, const QStringList &items = {});
    QSlider *AddTrackBar(int id, QRect du);
    void Register(int id, QWidget *w);
    // The name a screen reader reads for a box: its caption, with its row where two rows show the same one.
    void NameBox(int id, const QString &name);
    // Puts a control made elsewhere at its place in dialog units.
    void PlaceControl(QWidget *w, QRect du);

    // A radio group: the button of `id` ticked, the others cleared; 0 clears them all.
    void CheckRadioButton(std::initializer_list<int> group, int id);
    bool IsChecked(int id) const;
    void SetChecked(int id, bool on);
    void Enable(int id, bool on);
    void EnableAll(std::initializer_list<int> ids, bool on);

    // A failed check: the message (application's title, exclamation icon, OK), the focus into the box with
    // its whole text selected. Returns false, the page's answer.
    bool FailCheck(CUpDownEdit *box, const QString &message);
    bool FailCheck(QLineEdit *box, const QString &message);

    // The box is drawn in red on white while it is enabled and holds a negative whole number.
    void MarkNegativesInRed(CUpDownEdit *box);

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void UpdateNegativeLook(QLineEdit *edit);
    QButtonGroup *CurrentGroup();

    int m_templateId;
    QString m_title;
    QSize m_units;
    QString m_helpTopic;
    bool m_windowMade = false;
    std::map<int, QWidget *> m_items;
    QButtonGroup *m_group = nullptr; // the radio group being filled
};
