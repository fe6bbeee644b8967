#pragma once
// An up-down control that edits a floating-point value in its buddy edit box.
#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLineEdit;
class QToolButton;

class CNumSpinCtrl : public QWidget {
    Q_OBJECT
public:
    explicit CNumSpinCtrl(QWidget* parent = nullptr);

    void SetBuddy(QLineEdit* buddy);
    QLineEdit* Buddy() const { return m_buddy; }
    // Range and step; recomputes the step count when the delta is not 0.
    void SetRangeAndDelta(double minimum, double maximum, double delta);
    void SetDecimalPlaces(int places) { m_decimals = places; }
    // A printf-style format for one double; empty for the automatic format.
    void SetFormatString(const QString& format) { m_format = format; }
    void SetTrimTrailingZeros(bool trim) { m_trimZeros = trim; }
    void SetWrap(bool wrap) { m_wrap = wrap; }

    // Writes the value to the buddy.
    void SetPos(double value);
    // The buddy's value; 0.0 when it is not a number in range.
    double GetPos() const;
    void UpdateRange();
    void SetIntPos(double value);
    int IntPos() const { return m_intPos; }
    int StepCount() const { return m_steps; }
    QString FormatValue(double value) const;

    // One step by `delta` units of the control's delta (the arrows call it with +1 and -1).
    void OnDeltaPos(int delta);

private:
    QPointer<QLineEdit> m_buddy;
    QToolButton* m_up;
    QToolButton* m_down;
    double m_min = 0.0, m_max = 100.0, m_delta = 1.0;
    int m_steps = 100;
    int m_intPos = 0;
    int m_decimals = -1;
    QString m_format;
    bool m_trimZeros = true;
    bool m_wrap = false;
    char m_decimalPoint = '.';
};
