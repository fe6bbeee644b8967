/*
 * Hosts the map page in a widget and reports what happens in it to the owner as notifications. The
 * engine comes from a separately loaded module and calls back through the Page methods, which
 * update the load state and pass the event through an On method to Send. Create or ReplaceControl
 * must succeed before the page can be used. Script functions can be called only after a load has
 * succeeded and the page has answered with their names; Navigate discards those names and starts
 * the cycle again.
 */
#include "map/SimpleBrowser.h"

#include "platform/NewOutputFile.h"

#include <QChildEvent>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QResizeEvent>

#include <mutex>

namespace
{
// Guards g_chooser, which Print copies before use.
std::mutex g_chooserLock;
SimpleBrowser::PrinterChooser g_chooser;
} // namespace

SimpleBrowser::SimpleBrowser(QWidget *parent) : QWidget(parent) {}

SimpleBrowser::~SimpleBrowser()
{
    // The view goes while this host can still hear from it.
    m_engine.reset();
}

SimpleBrowserVOKT::~SimpleBrowserVOKT() = default;

bool SimpleBrowser::Create(const QRect &rect, QWidget *parent)
{
    // A second call keeps the existing engine and ignores the new rectangle and parent.
    if (m_engine)
        return true;
    const MapPageModule *module = LoadMapPageModule();
    // Without the module the call ends here, before the widget's parent, name or geometry has been
    // changed.
    if (!module)
        return false;
    setParent(parent);
    setObjectName(QString::number(kHostId));
    setGeometry(rect);
    m_engine.reset(module->createEngine(this, this));
    QWidget *view = m_engine->View();
    view->setGeometry(0, 0, rect.width(), rect.height());
    view->installEventFilter(this);
    // Needed because setParent hides a widget.
    show();
    view->show();
    Navigate(QUrl(QStringLiteral("about:blank")));
    return true;
}

bool SimpleBrowser::ReplaceControl(QWidget *dialog)
{
    if (!dialog)
        return false;
    QWidget *placeholder = dialog->findChild<QWidget *>(QString::number(kHostId), Qt::FindDirectChildrenOnly);
    // The widget carries the same object name once it is in place, so a repeated call would find
    // and delete itself without this test.
    if (!placeholder || placeholder == this)
        return false;
    // The geometry is read before the placeholder is deleted, and the deletion comes before Create
    // so that two children do not share the name.
    const QRect rect = placeholder->geometry();
    delete placeholder;
    return Create(rect, dialog);
}

void SimpleBrowser::Navigate(const QUrl &url)
{
    m_documentReady = false;
    m_functions.clear();
    if (!m_engine)
        return;
    // Numbers the navigation, so that an answer from an earlier page can be told from one that
    // belongs to this page.
    ++m_navigation;
    m_loading = true;
    m_engine->Navigate(url);
}

bool SimpleBrowser::PageNavigating(const QUrl &url)
{
    // The engine reports just the address, so frame, post data and headers are passed on empty.
    return OnBeforeNavigate2(url.toString(), QString(), QByteArray(), QString());
}

void SimpleBrowser::PageLoadStarted()
{
    m_loading = true;
    OnDownloadBegin();
}

void SimpleBrowser::PageLoadProgress(int percent)
{
    OnProgressChange(percent, 100);
}

void SimpleBrowser::PageTitleChanged(const QString &title)
{
    OnTitleChange(title);
}

void SimpleBrowser::PageLinkHovered(const QString &url)
{
    OnStatusTextChange(url);
}

void SimpleBrowser::PageLoadFinished(bool ok, const QString &url)
{
    m_loading = false;
    // Sent for failed loads too; the two completion notifications below follow only a successful
    // one.
    OnDownloadComplete();
    if (!ok || !m_engine)
        return;
    // Set before the notifications, so a handler already sees the page as complete. After a
    // Navigate, CallScriptFunction still refuses at that point, because the names have not arrived
    // yet.
    m_documentReady = true;
    OnNavigateComplete2(url);
    OnDocumentComplete(url);
    // The functions the page offers; calls wait for this answer.
    const unsigned navigation = m_navigation;
    QPointer<SimpleBrowser> self(this);
    m_engine->RunScript(
        QStringLiteral("(window.voktFunctions || []).filter(function (n) { return typeof n === 'string'; })"),
        [self, navigation](const QVariant &v) {
            // The answer comes later and is dropped if the widget is gone or has moved on: one
            // asked for under navigation 2 is ignored when the counter stands at 3.
            if (!self || self->m_navigation != navigation || !self->m_documentReady)
                return;
            for (const QVariant &n : v.toList())
                self->m_functions.insert(n.toString());
        });
}

void SimpleBrowser::RunScript(const QString &script, std::function<void(const QVariant &)> done)
{
    if (m_engine)
        m_engine->RunScript(script, std::move(done));
}

int SimpleBrowser::GetReadyState() const
{
    if (!m_engine)
        return 0;
    // After a Navigate whose load failed, this stays at kReadyStateLoading, because
    // m_documentReady is set only on success.
    return (!m_loading && m_documentReady) ? kReadyStateComplete : kReadyStateLoading;
}

// True means that the call was handed to the page, not that the function has run or succeeded.
// False also covers the time before the page has named its functions, so a caller may try again
// later.
bool SimpleBrowser::CallScriptFunction(const QString &function, const QStringList &args)
{
    if (!m_engine || !m_documentReady || !m_functions.count(function))
        return false;
    m_engine->CallFunction(function, args);
    return true;
}

void SimpleBrowser::SetPrinterChooserForTest(PrinterChooser chooser)
{
    std::lock_guard lk(g_chooserLock);
    g_chooser = std::move(chooser);
}

void SimpleBrowser::Print(const QString &header)
{
    if (!m_engine)
        return;
    PrinterChooser chooser;
    {
        // Copied under the lock and used outside it, so the lock is not held while a printer is
        // being chosen.
        std::lock_guard lk(g_chooserLock);
        chooser = g_chooser;
    }
    // "&b" splits the header into a left and a right part; "&p" is the page number, "&d &t" the footer's
    // date and time. The map fits one sheet, so its page number is 1.
    QString left = header, right;
    const qsizetype split = header.indexOf(QStringLiteral("&b"));
    // Only the first "&b" splits: "Track&bPage &p" becomes "Track" on the left and "Page 1" on the
    // right. Without one the whole header goes left.
    if (split >= 0) {
        left = header.left(split);
        right = header.mid(split + 2);
    }
    left.replace(QStringLiteral("&p"), QStringLiteral("1"));
    right.replace(QStringLiteral("&p"), QStringLiteral("1"));
    const QDateTime now = QDateTime::currentDateTime();
    const QString footer = QLocale().toString(now.date(), QLocale::ShortFormat) + u' ' +
                           QLocale().toString(now.time(), QLocale::ShortFormat);
    QPointer<SimpleBrowser> self(this);
    const bool printing = m_engine->Print(
        left, right, footer, chooser,
        [](const QString &path, const QByteArray &pdf) {
            // A PDF gets its name only once complete.
            CNewOutputFile out;
            if (out.Create(path) && out.WriteAt(0, pdf.constData(), size_t(pdf.size())))
                out.Commit();
        },
        [self] {
            // The job can finish after the widget is gone, hence the guarded pointer.
            if (self)
                self->OnPrintTemplateTeardown();
        });
    // Told once a printer was chosen; the page is set up and printed after this returns.
    if (printing)
        OnPrintTemplateInstantiation();
}

void SimpleBrowser::resizeEvent(QResizeEvent *e)
{
    QWidget::resizeEvent(e);
    // The view is in no layout, so it has to be resized by hand to fill the widget.
    if (m_engine)
        m_engine->View()->setGeometry(0, 0, e->size().width(), e->size().height());
}

// Applies the same rules to the view and to the widgets created below it, whichever one is
// watched. Returning true stops the event; other events go on as usual.
bool SimpleBrowser::eventFilter(QObject *watched, QEvent *e)
{
    Q_UNUSED(watched);
    switch (e->type()) {
    case QEvent::ChildAdded:
        // The view's input goes to a child it makes later: guard that one too.
        if (auto *child = static_cast<QChildEvent *>(e)->child(); child && child->isWidgetType())
            child->installEventFilter(this);
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        // Right-button presses never reach the page.
        if (static_cast<QMouseEvent *>(e)->button() == Qt::RightButton)
            return true;
        break;
    case QEvent::ContextMenu:
        return true;
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress:
        // The page is never reloaded from the keyboard.
        if (static_cast<QKeyEvent *>(e)->key() == Qt::Key_F5)
            return true;
        break;
    default:
        break;
    }
    return false;
}

long SimpleBrowser::Send(SimpleBrowserNotification &n)
{
    // With no parent or no handler the answer is 0, which OnBeforeNavigate2 takes as leave to go
    // on.
    if (!parentWidget() || !m_notify)
        return 0;
    n.hwndFrom = this;
    n.idFrom = kHostId;
    return m_notify(n);
}

bool SimpleBrowser::OnBeforeNavigate2(const QString &url, const QString &frame, const QByteArray &postData,
                                      const QString &headers)
{
    SimpleBrowserNotification n;
    n.code = kSbBeforeNavigate2;
    n.url = url;
    n.frame = frame;
    n.postData = postData;
    n.headers = headers;
    // A non-zero answer from the handler cancels the navigation; for the other notifications the
    // answer is ignored.
    return Send(n) != 0;
}

void SimpleBrowser::OnDocumentComplete(const QString &url)
{
    SimpleBrowserNotification n;
    n.code = kSbDocumentComplete;
    n.url = url;
    Send(n);
}

void SimpleBrowser::OnDownloadBegin()
{
    SimpleBrowserNotification n;
    n.code = kSbDownloadBegin;
    Send(n);
}

void SimpleBrowser::OnProgressChange(int progress, int progressMax)
{
    SimpleBrowserNotification n;
    n.code = kSbProgressChange;
    n.progress = progress;
    n.progressMax = progressMax;
    Send(n);
}

void SimpleBrowser::OnDownloadComplete()
{
    SimpleBrowserNotification n;
    n.code = kSbDownloadComplete;
    Send(n);
}

void SimpleBrowser::OnNavigateComplete2(const QString &url)
{
    SimpleBrowserNotification n;
    n.code = kSbNavigateComplete2;
    n.url = url;
    Send(n);
}

void SimpleBrowser::OnStatusTextChange(const QString &text)
{
    SimpleBrowserNotification n;
    n.code = kSbStatusTextChange;
    n.text = text;
    Send(n);
}

void SimpleBrowser::OnTitleChange(const QString &text)
{
    SimpleBrowserNotification n;
    n.code = kSbTitleChange;
    n.text = text;
    Send(n);
}

void SimpleBrowser::OnPrintTemplateInstantiation()
{
    SimpleBrowserNotification n;
    n.code = kSbPrintTemplateInstantiation;
    Send(n);
}

void SimpleBrowser::OnPrintTemplateTeardown()
{
    SimpleBrowserNotification n;
    n.code = kSbPrintTemplateTeardown;
    Send(n);
}
