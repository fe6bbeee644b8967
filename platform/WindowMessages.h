#pragma once
// Numbered window messages delivered as Qt events, posted safely from any thread.
#include <QEvent>
#include <QObject>
#include <memory>

#include "platform/Types.h"

// A "window" is any QObject that has registered itself as a message target.
using HWND = QObject*;

constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// The event that carries one posted message.
class CWindowMessageEvent : public QEvent {
public:
    CWindowMessageEvent(UINT msg, WPARAM w, LPARAM l) : QEvent(EventType()), message(msg), wParam(w), lParam(l) {}
    static QEvent::Type EventType();

    const UINT message;
    const WPARAM wParam;
    const LPARAM lParam;
};

// Posts the message to the target's thread. False when the target is null or not (or no longer)
// registered, in which case the caller keeps ownership of anything lParam points to.
bool PostMessage(HWND target, UINT msg, WPARAM wParam, LPARAM lParam);

// Posts a message that owns a heap record: wParam points to it while the target handles the message, and
// the record is freed after that, or when the message is dropped undelivered (target gone, or withdrawn).
// Receivers copy what they keep. False when the target is not registered (the record is freed).
bool PostMessageWithRecord(HWND target, UINT msg, std::shared_ptr<void> record, LPARAM lParam = 0);
// Withdraws the target's undelivered record messages of this number; their records are freed.
void WithdrawRecordMessages(HWND target, UINT msg);

// True while the target is registered.
bool IsWindow(HWND target);

// Registers a QObject as a message target for its lifetime. Derive a window class from it, after
// its QObject base, so the registration ends before the QObject is torn down.
class CMessageTarget {
public:
    explicit CMessageTarget(QObject* self);
    virtual ~CMessageTarget();
    CMessageTarget(const CMessageTarget&) = delete;
    CMessageTarget& operator=(const CMessageTarget&) = delete;

    HWND GetSafeHwnd() const { return m_self; }

    // Call from the QObject's event(): true when the event was a window message and was handled.
    bool DispatchWindowMessage(QEvent* e);

protected:
    // Receives each posted message on the target's thread.
    virtual LRESULT OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam) = 0;

private:
    QObject* m_self;
};
