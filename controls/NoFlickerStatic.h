#pragma once
// A static text that repaints through an off-screen buffer, for status texts that change often.
#include <QWidget>

class CNoFlickerStatic : public QWidget {
    Q_OBJECT
public:
    explicit CNoFlickerStatic(QWidget* parent = nullptr, Qt::Alignment alignment = Qt::AlignLeft);

    // Stores the text without repainting.
    void SetText(const QString& text);
    // Stores the text when it differs; repaints in every case.
    void UpdateText(const QString& text);
    QString Text() const { return m_text; }
    Qt::Alignment Format() const { return m_format; }
    int PaintCount() const { return m_paints; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString m_text;
    Qt::Alignment m_format;
    int m_paints = 0;
};
