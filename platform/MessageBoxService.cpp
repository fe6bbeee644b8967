/*
 * Answers message box requests through an installed responder, a log line with the default button,
 * or a real modal Qt box, tried in that order. The responder and the help handler are process-wide
 * and share one mutex, which is held only while they are copied or replaced. The recorder plugs
 * itself in as the responder for as long as it lives.
 */
#include "platform/MessageBoxService.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QtGlobal>
#include <mutex>

namespace {
std::mutex g_lock;
MessageBoxResponder g_responder; // guarded by g_lock
HelpHandler g_help;              // guarded by g_lock

struct ButtonDef {
    int id;
    QMessageBox::StandardButton std;
};

// The order matters: DefaultButton uses the position in this list as the default button's index.
// An unknown button code gets a lone OK.
std::vector<ButtonDef> ButtonsFor(UINT buttons)
{
    switch (buttons) {
    case MB_OKCANCEL: return {{IDOK, QMessageBox::Ok}, {IDCANCEL, QMessageBox::Cancel}};
    case MB_ABORTRETRYIGNORE:
        return {{IDABORT, QMessageBox::Abort}, {IDRETRY, QMessageBox::Retry}, {IDIGNORE, QMessageBox::Ignore}};
    case MB_YESNOCANCEL: return {{IDYES, QMessageBox::Yes}, {IDNO, QMessageBox::No}, {IDCANCEL, QMessageBox::Cancel}};
    case MB_YESNO: return {{IDYES, QMessageBox::Yes}, {IDNO, QMessageBox::No}};
    case MB_RETRYCANCEL: return {{IDRETRY, QMessageBox::Retry}, {IDCANCEL, QMessageBox::Cancel}};
    default: return {{IDOK, QMessageBox::Ok}};
    }
}
} // namespace

int MessageBoxRequest::DefaultButton() const
{
    auto b = ButtonsFor(Buttons());
    // For Yes/No/Cancel with MB_DEFBUTTON2, 0x103 gives index 1, which is IDNO. An index past the
    // list, such as the second button of an OK box, falls back to the first.
    size_t index = (type & MB_DEFMASK) >> 8;
    return b[index < b.size() ? index : 0].id;
}

void CMessageBoxService::SetResponder(MessageBoxResponder responder)
{
    std::lock_guard lk(g_lock);
    g_responder = std::move(responder);
}

void CMessageBoxService::SetHelpHandler(HelpHandler handler)
{
    std::lock_guard lk(g_lock);
    g_help = std::move(handler);
}

void CMessageBoxService::RequestHelp(const MessageBoxRequest& request)
{
    // Called on a copy outside the lock, so a handler may itself install another handler without
    // deadlocking on the non-recursive mutex.
    HelpHandler h;
    {
        std::lock_guard lk(g_lock);
        h = g_help;
    }
    if (h) h(request);
    else qInfo("help requested: topic %u %s", unsigned(request.helpTopic), qPrintable(request.helpPage));
}

int CMessageBoxService::Show(QWidget* parent, const QString& text, const QString& caption, UINT type, DWORD helpTopic)
{
    MessageBoxRequest r;
    r.parent = parent;
    r.text = text;
    r.caption = caption;
    r.type = type;
    r.helpTopic = helpTopic;
    return Show(r);
}

int CMessageBoxService::Show(const MessageBoxRequest& request)
{
    // Copied for the same reason: a responder may show another box or replace itself.
    MessageBoxResponder responder;
    {
        std::lock_guard lk(g_lock);
        responder = g_responder;
    }
    if (responder) return responder(request);

    // Without a widget application (or on the offscreen platform) nobody could answer a box.
    const bool canShow = qobject_cast<QApplication*>(QCoreApplication::instance()) &&
                         QGuiApplication::platformName() != QLatin1String("offscreen");
    if (!canShow) {
        qWarning("%s: %s", qPrintable(request.caption), qPrintable(request.text));
        return request.DefaultButton();
    }

    QMessageBox box(request.parent);
    box.setWindowTitle(request.caption);
    box.setText(request.text);
    switch (request.Icon()) {
    case MB_ICONSTOP: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
    }
    // Pairs each Qt button with its ID* code, so the click is recognised by pointer whatever text
    // the button carries. Help is left out because it is not an answer.
    std::vector<std::pair<QAbstractButton*, int>> map;
    const int def = request.DefaultButton();
    for (const auto& b : ButtonsFor(request.Buttons())) {
        QAbstractButton* btn = box.addButton(b.std);
        for (const auto& [id, text] : request.buttonTexts)
            if (id == b.id) btn->setText(text);
        map.emplace_back(btn, b.id);
        if (b.id == def) box.setDefaultButton(static_cast<QPushButton*>(btn));
    }
    if (request.type & MB_HELP) {
        // Help opens the topic and leaves the box open.
        QPushButton* help = box.addButton(QMessageBox::Help);
        // Drops the box's own connection to the click, which would otherwise end exec().
        help->disconnect();
        QObject::connect(help, &QPushButton::clicked, [request] { CMessageBoxService::RequestHelp(request); });
    }
    box.exec();
    for (auto& [btn, id] : map)
        if (box.clickedButton() == btn) return id;
    // Closed by Esc or the title bar: Cancel where there is one, otherwise the only button.
    for (auto& [btn, id] : map)
        if (id == IDCANCEL) return IDCANCEL;
    // Help is not in the map, so an OK box with Help still returns IDOK here. Several buttons
    // without a Cancel give IDCANCEL, a code none of them carries.
    return map.size() == 1 ? map.front().second : IDCANCEL;
}

CMessageBoxRecorder::CMessageBoxRecorder(int answer) : m_answer(answer)
{
    // The responder holds a pointer to this recorder and reads m_answer at each call, so SetAnswer
    // affects the boxes that follow.
    CMessageBoxService::SetResponder([this](const MessageBoxRequest& r) {
        m_requests.push_back(r);
        return m_answer;
    });
}

// Uninstalls the responder before its pointer dangles. A responder installed earlier is not put
// back.
CMessageBoxRecorder::~CMessageBoxRecorder() { CMessageBoxService::SetResponder({}); }
