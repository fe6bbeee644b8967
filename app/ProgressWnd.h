#pragma once
// CProgressWnd: the small pop-up every long operation shows: a message, a progress bar with Cancel
// beside it, the estimated remaining time, and the percentage in the caption. While "modal" it
// disables the window chain beneath it. A cancel only sets a flag the owner polls.
// User-interface thread only.
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>

#include "dv/ScanProgress.h"

class QLabel;
class QProgressBar;
class QPushButton;

class CProgressWnd : public QWidget, public IScanProgress {
    Q_OBJECT
public:
    // Control identifiers of the window's children (also their object names, "ctl10" and so on).
    static constexpr int kIdCancel = 10;
    static constexpr int kIdMessage = 11;
    static constexpr int kIdBar = 12;
    static constexpr int kIdRemaining = 13;

    // Creates the window at once, hidden, with the caption as its title.
    CProgressWnd(QWidget* owner, const QString& caption);
    ~CProgressWnd() override;

    bool Create(QWidget* owner, const QString& title);
    // Disables the owner chain, shows and focuses the window and starts the time estimate.
    bool StartModal();
    void ResetRange();
    // Shows the position; returns the bar's previous position.
    int32_t SetPos(int32_t position) override;
    // printf-style message text, cut to 511 characters.
    void SetText(const char* format, ...);
    // Keeps the application alive for a caller working on this thread; Esc or a click on Cancel cancels.
    void PumpMessages() override;
    // The same for keyboard and mouse input only.
    void PumpInputMessages();
    bool IsCancelled() const override { return m_bCancelled; }
    // Ends modal state (re-enabling the owner) and destroys the window.
    void DestroyWindow();
    bool HasWindow() const { return m_hasWindow; }

    // The clock of the remaining-time estimate, in whole seconds (tests pass their own).
    void SetClock(std::function<int64_t()> clock) { m_clock = std::move(clock); }

    bool m_bCancelled = false;

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void OnCancel();
    void Show();
    void ArrangeControls(int lines);
    void FocusIfModal();
    bool IsCancelClick(QObject* watched, QEvent* e) const;
    int64_t Now() const;

    QPointer<QWidget> m_disabledOwner;
    int32_t m_themedBar = 1;
    bool m_modal = false;
    bool m_hasWindow = false;
    int32_t m_position = 0;
    int32_t m_percent = 0;
    int32_t m_step = 1;
    int32_t m_upper = 100;
    int32_t m_lower = 0;
    int32_t m_textLines = 2;
    int64_t m_startTime = 0;
    int64_t m_estimateTime = 0;
    QLabel* m_message = nullptr;
    QProgressBar* m_bar = nullptr;
    QPushButton* m_cancel = nullptr;
    QLabel* m_remaining = nullptr;
    QString m_title = QStringLiteral("Progress");
    QString m_remainingText;
    QString m_cancelText = QStringLiteral(" Cancel ");
    std::function<int64_t()> m_clock;
};
