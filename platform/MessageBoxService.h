#pragma once
// Every message box of the program goes through here, so tests can answer them without a display.
#include <QString>
#include <functional>
#include <utility>
#include <vector>

#include "platform/Types.h"

class QWidget;

constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_RETRYCANCEL = 0x5;
constexpr UINT MB_TYPEMASK = 0xF;
constexpr UINT MB_ICONHAND = 0x10;
constexpr UINT MB_ICONSTOP = 0x10;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONEXCLAMATION = 0x30;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr UINT MB_ICONASTERISK = 0x40;
constexpr UINT MB_ICONMASK = 0xF0;
constexpr UINT MB_DEFBUTTON1 = 0x000;
constexpr UINT MB_DEFBUTTON2 = 0x100;
constexpr UINT MB_DEFBUTTON3 = 0x200;
constexpr UINT MB_DEFMASK = 0xF00;
constexpr UINT MB_HELP = 0x4000;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

struct MessageBoxRequest {
    QWidget* parent = nullptr;
    QString caption;
    QString text;
    UINT type = MB_OK;      // buttons, icon, default button and MB_HELP, as the MB_ flags
    DWORD helpTopic = 0;    // help topic id, 0 for none
    QString helpPage;       // help page name when the box names one directly
    // Buttons shown with a text of their own instead of the standard one, by ID* code.
    std::vector<std::pair<int, QString>> buttonTexts;

    UINT Buttons() const { return type & MB_TYPEMASK; }
    UINT Icon() const { return type & MB_ICONMASK; }
    // The button that Enter would press.
    int DefaultButton() const;
};

// Answers a box instead of showing it; returns an ID* button code.
using MessageBoxResponder = std::function<int(const MessageBoxRequest&)>;
// Opens help for a topic (the Help button does not close the box).
using HelpHandler = std::function<void(const MessageBoxRequest&)>;

class CMessageBoxService {
public:
    // Shows the box (or asks the responder) and returns the button pressed.
    static int Show(const MessageBoxRequest& request);
    static int Show(QWidget* parent, const QString& text, const QString& caption, UINT type, DWORD helpTopic = 0);

    // Installs a responder (tests); an empty one restores the real boxes.
    static void SetResponder(MessageBoxResponder responder);
    static void SetHelpHandler(HelpHandler handler);
    // Asks the help handler for the request's topic, as the Help button does.
    static void RequestHelp(const MessageBoxRequest& request);
};

// A test helper: answers every box with one button and keeps what was asked.
class CMessageBoxRecorder {
public:
    explicit CMessageBoxRecorder(int answer = IDOK);
    ~CMessageBoxRecorder();
    void SetAnswer(int answer) { m_answer = answer; }
    const std::vector<MessageBoxRequest>& Requests() const { return m_requests; }
    void Clear() { m_requests.clear(); }

private:
    int m_answer;
    std::vector<MessageBoxRequest> m_requests;
};
