#pragma once
// A static text that draws itself with the owner's font, colours and effects: a solid or banded
// gradient background or none, shadowed or rotated text, borders, blinking, and a click that opens a
// web or mail address or tells the owner.
#include <QColor>
#include <QCursor>
#include <QFont>
#include <QFrame>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QTimer;

// Static styles the label's drawing follows (the values of the platform's static control styles).
constexpr int SS_LEFT = 0x0;
constexpr int SS_CENTER = 0x1;
constexpr int SS_RIGHT = 0x2;
constexpr int SS_LEFTNOWORDWRAP = 0xC;
constexpr int SS_TYPEMASK = 0x1F;
constexpr int SS_NOPREFIX = 0x80;
constexpr int SS_NOTIFY = 0x100;
constexpr int SS_CENTERIMAGE = 0x200;

class CLabel : public QFrame
{
    Q_OBJECT
public:
    static constexpr int kNotifyClicked = 0x8200;
    static constexpr int kBlinkTimerMs = 500;

    explicit CLabel(const QString &text = QString(), QWidget *parent = nullptr, int staticStyle = SS_LEFT);
    ~CLabel() override;

    CLabel &SetBackground(const QColor &colour, const QColor &high = QColor(0, 0, 0), bool gradient = false);
    CLabel &SetTextColor(const QColor &colour);
    CLabel &SetLabelText(const QString &text);
    CLabel &SetBold(bool on);
    CLabel &SetFaceName(const QString &face);
    CLabel &SetUnderline(bool on);
    CLabel &SetItalic(bool on);
    CLabel &SetPointSize(int points);
    CLabel &SetStaticEdge(bool on);
    CLabel &SetWindowBorder(bool on);
    CLabel &SetTransparent(bool on);
    CLabel &SetTextBlink(bool on);
    CLabel &SetBackgroundBlink(bool on);
    CLabel &SetUrlLink(bool on, bool notify = false);
    CLabel &SetHoverCursor(const QCursor &cursor);
    CLabel &SetShadowText(bool on, bool raised = true);
    CLabel &SetAngle(int degrees, bool rotate);
    CLabel &SetShadowColor(const QColor &colour);
    CLabel &SetLogFont(const QFont &font);
    CLabel &SetMailtoLink(bool on, bool notify = false);
    CLabel &SetUrl(const QString &address);

    QString Text() const { return m_text; }
    int StaticStyle() const { return m_staticStyle; }
    void SetStaticStyle(int style)
    {
        m_staticStyle = style;
        update();
    }
    const QFont &LabelFont() const { return m_font; }
    bool BlinkPhase() const { return m_blinkPhase; }
    bool IsBlinking() const { return m_blinkMode != 0; }
    // The background bands of the gradient: left edge and colour of each.
    struct Band {
        int left, width;
        QColor colour;
    };
    std::vector<Band> GradientBands() const;

    // Links open through the desktop; tests put their own opener in its place.
    static void SetLinkOpenerForTest(std::function<bool(const QUrl &)> opener);

signals:
    // A click with the notify flag: the code is kNotifyClicked.
    void Notify(int code);

protected:
    void paintEvent(QPaintEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void changeEvent(QEvent *e) override;

private:
    void RedrawWithParent();
    void OnTimer();
    void StartBlink(int mode);

    QString m_text;
    int m_staticStyle;
    QFont m_font;
    QColor m_textColour;
    QColor m_shadowColour{255, 255, 255};
    std::optional<QColor> m_ownBrush;
    QColor m_gradientHigh{0, 0, 0}, m_background{0, 0, 0};
    bool m_gradient = false;
    bool m_blinkPhase = false;
    int m_blinkMode = 0;
    QTimer *m_blinkTimer = nullptr;
    int m_linkMode = 0;
    bool m_transparent = false;
    bool m_shadow = false;
    bool m_shadowRaised = true;
    bool m_notify = false;
    bool m_rotated = false;
    int m_angle = 0;
    std::optional<QCursor> m_hoverCursor;
    QString m_link;
};
