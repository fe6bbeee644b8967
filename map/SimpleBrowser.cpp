#include "map/SimpleBrowser.h"

#include "map/MapPageServer.h"
#include "platform/NewOutputFile.h"

#include <QChildEvent>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPrintDialog>
#include <QPrinter>
#include <QResizeEvent>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <mutex>

namespace
{
std::mutex g_chooserLock;
// Arguments longer than this are fetched by the page rather than written into the script.
constexpr qsizetype kLargeArgument = 256 * 1024;
SimpleBrowser::PrinterChooser g_chooser;

// A JSON string literal, safe inside script text: quotes, backslashes, controls, the two line
// separators script treats as line ends, and "<", ">", "&" are escaped.
void AppendJsonString(QString &out, const QString &text)
{
    static const char16_t hex[] = u"0123456789abcdef";
    out += u'"';
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'"' || u == u'\\') {
            out += u'\\';
            out += c;
        } else if (u < 0x20 || u == 0x2028 || u == 0x2029 || u == u'<' || u == u'>' || u == u'&') {
            out += QStringLiteral("\\u");
            out += QChar(hex[(u >> 12) & 15]);
            out += QChar(hex[(u >> 8) & 15]);
            out += QChar(hex[(u >> 4) & 15]);
            out += QChar(hex[u & 15]);
        } else {
            out += c;
        }
    }
    out += u'"';
}
} // namespace

// The page: navigation off the own scheme, new windows and frames elsewhere are refused; the host hears of
// every top-level navigation first and may cancel it.
class CMapWebPage : public QWebEnginePage
{
public:
    CMapWebPage(SimpleBrowser *host, QObject *parent) : QWebEnginePage(MapPageProfile(), parent), m_host(host) {}

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override
    {
        const bool own = url.scheme() == QLatin1String(kMapScheme) || url.toString() == u"about:blank";
        if (!isMainFrame)
            return own;
        if (m_host && m_host->OnBeforeNavigate2(url.toString(), QString(), QByteArray(), QString()))
            return false;
        return own;
    }
    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &, int, const QString &) override {}

private:
    SimpleBrowser *m_host;
};

SimpleBrowser::SimpleBrowser(QWidget *parent) : QWidget(parent) {}

SimpleBrowser::~SimpleBrowser()
{
    // The page goes before the view that shows it.
    if (m_view)
        m_view->setPage(nullptr);
    delete m_page;
    m_page = nullptr;
}

SimpleBrowserVOKT::~SimpleBrowserVOKT() = default;

bool SimpleBrowser::Create(const QRect &rect, QWidget *parent)
{
    if (m_view)
        return true;
    setParent(parent);
    setObjectName(QString::number(kHostId));
    setGeometry(rect);
    m_view = new QWebEngineView(this);
    m_page = new CMapWebPage(this, nullptr);
    m_view->setPage(m_page);
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    m_view->setGeometry(0, 0, rect.width(), rect.height());
    m_view->installEventFilter(this);
    connect(m_view, &QWebEngineView::loadStarted, this, [this] {
        m_loading = true;
        OnDownloadBegin();
    });
    connect(m_view, &QWebEngineView::loadProgress, this, [this](int p) { OnProgressChange(p, 100); });
    connect(m_view, &QWebEngineView::loadFinished, this, [this](bool ok) { OnLoadFinished(ok); });
    connect(m_view, &QWebEngineView::titleChanged, this, [this](const QString &t) { OnTitleChange(t); });
    connect(m_page, &QWebEnginePage::linkHovered, this, [this](const QString &t) { OnStatusTextChange(t); });
    show();
    m_view->show();
    Navigate(QUrl(QStringLiteral("about:blank")));
    return true;
}

bool SimpleBrowser::ReplaceControl(QWidget *dialog)
{
    if (!dialog)
        return false;
    QWidget *placeholder = dialog->findChild<QWidget *>(QString::number(kHostId), Qt::FindDirectChildrenOnly);
    if (!placeholder || placeholder == this)
        return false;
    const QRect rect = placeholder->geometry();
    delete placeholder;
    return Create(rect, dialog);
}

void SimpleBrowser::Navigate(const QUrl &url)
{
    m_documentReady = false;
    m_functions.clear();
    if (!m_view)
        return;
    ++m_navigation;
    m_loading = true;
    m_view->setUrl(url);
}

void SimpleBrowser::OnLoadFinished(bool ok)
{
    m_loading = false;
    OnDownloadComplete();
    if (!ok || !m_view)
        return;
    const QString url = m_view->url().toString();
    m_documentReady = true;
    OnNavigateComplete2(url);
    OnDocumentComplete(url);
    // The functions the page offers; calls wait for this answer.
    const unsigned navigation = m_navigation;
    QPointer<SimpleBrowser> self(this);
    m_page->runJavaScript(
        QStringLiteral("(window.voktFunctions || []).filter(function (n) { return typeof n === 'string'; })"),
        [self, navigation](const QVariant &v) {
            if (!self || self->m_navigation != navigation || !self->m_documentReady)
                return;
            for (const QVariant &n : v.toList())
                self->m_functions.insert(n.toString());
        });
}

int SimpleBrowser::GetReadyState() const
{
    if (!m_view)
        return 0;
    return (!m_loading && m_documentReady) ? kReadyStateComplete : kReadyStateLoading;
}

bool SimpleBrowser::CallScriptFunction(const QString &function, const QStringList &args)
{
    if (!m_view || !m_documentReady || !m_functions.count(function))
        return false;
    // Name and arguments travel as JSON strings, never as script text of their own. Written in one pass:
    // a whole track is tens of megabytes.
    qsizetype size = 160 + function.size();
    for (const QString &a : args)
        size += (a.size() > kLargeArgument ? 64 : a.size() + 8);
    QString script;
    script.reserve(size);
    script += QStringLiteral("(function (n, a) { a = a.map(function (x) { return typeof x === 'string' ? x : "
                             "window.voktFetchArg(x.u); }); return !!window.vokt[n].apply(null, a); })(");
    AppendJsonString(script, function);
    script += QStringLiteral(", [");
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (i)
            script += u',';
        if (args[i].size() > kLargeArgument) {
            script += QStringLiteral("{\"u\":");
            AppendJsonString(script, StoreLargeArgument(args[i]));
            script += u'}';
        } else {
            AppendJsonString(script, args[i]);
        }
    }
    script += QStringLiteral("])");
    m_page->runJavaScript(script);
    return true;
}

void SimpleBrowser::SetPrinterChooserForTest(PrinterChooser chooser)
{
    std::lock_guard lk(g_chooserLock);
    g_chooser = std::move(chooser);
}

void SimpleBrowser::Print(const QString &header)
{
    if (!m_view)
        return;
    auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
    PrinterChooser chooser;
    {
        std::lock_guard lk(g_chooserLock);
        chooser = g_chooser;
    }
    if (chooser) {
        if (!chooser(*printer, this))
            return;
    } else {
        QPrintDialog dlg(printer.get(), this);
        if (dlg.exec() != QDialog::Accepted)
            return;
    }
    // "&b" splits the header into a left and a right part; "&p" is the page number, "&d &t" the footer's
    // date and time. The map fits one sheet, so its page number is 1.
    QString left = header, right;
    const qsizetype split = header.indexOf(QStringLiteral("&b"));
    if (split >= 0) {
        left = header.left(split);
        right = header.mid(split + 2);
    }
    left.replace(QStringLiteral("&p"), QStringLiteral("1"));
    right.replace(QStringLiteral("&p"), QStringLiteral("1"));
    const QDateTime now = QDateTime::currentDateTime();
    const QString footer = QLocale().toString(now.date(), QLocale::ShortFormat) + u' ' +
                           QLocale().toString(now.time(), QLocale::ShortFormat);
    QJsonArray a{left, right, footer};
    OnPrintTemplateInstantiation();
    QPointer<SimpleBrowser> self(this);
    m_page->runJavaScript(
        QStringLiteral(
            "(function (a) { return window.voktPrintSetup ? window.voktPrintSetup(a[0], a[1], a[2]) : false; })(%1)")
            .arg(QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact))),
        [self, printer](const QVariant &) {
            if (!self || !self->m_view)
                return;
            if (printer->outputFormat() == QPrinter::PdfFormat && !printer->outputFileName().isEmpty()) {
                // A PDF file keeps the page's text; it gets its name only once complete.
                const QString path = printer->outputFileName();
                self->m_page->printToPdf(
                    [self, path](const QByteArray &pdf) {
                        CNewOutputFile out;
                        if (!pdf.isEmpty() && out.Create(path) && out.WriteAt(0, pdf.constData(), size_t(pdf.size())))
                            out.Commit();
                        if (self)
                            self->OnPrintTemplateTeardown();
                    },
                    printer->pageLayout());
                return;
            }
            auto conn = std::make_shared<QMetaObject::Connection>();
            *conn = connect(self->m_view, &QWebEngineView::printFinished, self, [self, printer, conn](bool) {
                disconnect(*conn);
                if (self)
                    self->OnPrintTemplateTeardown();
            });
            self->m_view->print(printer.get());
        });
}

void SimpleBrowser::resizeEvent(QResizeEvent *e)
{
    QWidget::resizeEvent(e);
    if (m_view)
        m_view->setGeometry(0, 0, e->size().width(), e->size().height());
}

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
