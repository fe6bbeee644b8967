#pragma once
// An edit box with its up-down arrows, as the option pages use them: the box holds any text up to its
// length limit (a user may type letters or leave it empty), and the position it reports is the text read as
// a whole number, with an error flag when the text is not a whole number inside the range. The arrows and
// the Up and Down keys step the position and write it back as text, without thousands separators.
#include <QLineEdit>
#include <QWidget>

#include <functional>

class QToolButton;

class CUpDownEdit : public QWidget
{
    Q_OBJECT
public:
    explicit CUpDownEdit(QWidget *parent = nullptr);

    QLineEdit *Edit() const { return m_edit; }
    void SetRange(int minimum, int maximum);
    int Minimum() const { return m_min; }
    int Maximum() const { return m_max; }
    // The most characters the box takes.
    void SetLimitText(int chars) { m_edit->setMaxLength(chars); }

    // Moves to the value (kept inside the range) and writes it into the box.
    void SetPos(int value);
    // The box's text as a whole number. An empty box reads as 0. *error is set when the text is not a whole
    // number or lies outside the range; the position returned then is the last good one.
    int GetPos(bool *error = nullptr) const;
    QString Text() const { return m_edit->text(); }
    bool IsEmpty() const { return m_edit->text().isEmpty(); }

    // One arrow step: by default one up or down from the position; a stepper gives the next value itself.
    using Stepper = std::function<int(int position, int direction)>;
    void SetStepper(Stepper stepper) { m_stepper = std::move(stepper); }
    void Step(int direction);

    // Focus into the box with its whole text selected (a failed check points the user here).
    void FocusAndSelectAll();

signals:
    // An arrow step moved the position.
    void Stepped(int position);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // The text as a whole number, when it is one (any value).
    static bool ParseWhole(const QString &text, long long *value);

    QLineEdit *m_edit;
    QToolButton *m_up;
    QToolButton *m_down;
    int m_min = 0, m_max = 100;
    mutable int m_pos = 0;
    Stepper m_stepper;
};
