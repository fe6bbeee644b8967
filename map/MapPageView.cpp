// The web view of the map page, inside the map module: navigation rules, script calls and printing.
#include "map/MapPageEngine.h"
#include "map/MapPageServer.h"

#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>

namespace
{
// Arguments longer than this are fetched by the page rather than written into the script.
constexpr qsizetype kLargeArgument = 256 * 1024;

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

// The page: navigation off the own scheme, new windows and frames elsewhere are refused; the host hears of
// every top-level navigation first and may cancel it.
class CMapWebPage : public QWebEnginePage
{
public:
    // The host is kept without ownership and called on navigation, so it must outlive the page.
    CMapWebPage(IMapPageHost *host, QObject *parent) : QWebEnginePage(MapPageProfile(), parent), m_host(host) {}

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override
    {
        // about:blank counts as own because the browser widget loads it as its first page.
        const bool own = url.scheme() == QLatin1String(kMapScheme) || url.toString() == u"about:blank";
        if (!isMainFrame)
            return own;
        // The host is asked before an outside address is refused, so it can act on such a link
        // although the page stays where it is. True from the host cancels.
        if (m_host && m_host->PageNavigating(url))
            return false;
        return own;
    }
    // A null page means that no window opens, whether a link or a script asked for one.
    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &, int, const QString &) override {}

private:
    IMapPageHost *m_host;
};

// Ties a web view and its page to the host: load, title and link signals go out as host calls,
// scripts and printing go in through the page. The parent widget may delete the view, hence the
// QPointer; the page has no parent, so the destructor must delete it.
class CMapPageView : public IMapPageEngine
{
public:
    CMapPageView(QWidget *parent, IMapPageHost *host)
    {
        m_view = new QWebEngineView(parent);
        m_page = new CMapWebPage(host, nullptr);
        m_view->setPage(m_page);
        m_view->setContextMenuPolicy(Qt::NoContextMenu);
        // The view is the context object of these connections, so none of the lambdas runs once it
        // is deleted.
        QObject::connect(m_view, &QWebEngineView::loadStarted, m_view, [host] { host->PageLoadStarted(); });
        QObject::connect(m_view, &QWebEngineView::loadProgress, m_view, [host](int p) { host->PageLoadProgress(p); });
        QObject::connect(m_view, &QWebEngineView::loadFinished, m_view,
                         [this, host](bool ok) { host->PageLoadFinished(ok, m_view->url().toString()); });
        QObject::connect(m_view, &QWebEngineView::titleChanged, m_view,
                         [host](const QString &t) { host->PageTitleChanged(t); });
        QObject::connect(m_page, &QWebEnginePage::linkHovered, m_view,
                         [host](const QString &t) { host->PageLinkHovered(t); });
    }

    ~CMapPageView() override
    {
        // The page goes before the view that shows it.
        m_view->setPage(nullptr);
        delete m_page;
        delete m_view.data();
    }

    QWidget *View() override { return m_view; }
    void Navigate(const QUrl &url) override { m_view->setUrl(url); }
    QUrl Url() const override { return m_view->url(); }
    void RunScript(const QString &script, ScriptDone done) override
    {
        if (done)
            m_page->runJavaScript(script, std::move(done));
        else
            m_page->runJavaScript(script);
    }

    void CallFunction(const QString &function, const QStringList &args) override
    {
        // Name and arguments travel as JSON strings, never as script text of their own. Written in one
        // pass: a whole track is tens of megabytes.
        qsizetype size = 160 + function.size();
        // An estimate to avoid regrowing the string: a 7-character name with one argument of 1000
        // reserves 160 + 7 + 1008 = 1175 units. Many escapes can exceed it, and the string then
        // simply grows.
        for (const QString &a : args)
            size += (a.size() > kLargeArgument ? 64 : a.size() + 8);
        QString script;
        script.reserve(size);
        // The wrapper turns each reference object back into its text through voktFetchArg before
        // the call; plain strings pass as they are. The "!!" reduces the function's result to a
        // boolean.
        script += QStringLiteral("(function (n, a) { a = a.map(function (x) { return typeof x === 'string' ? x : "
                                 "window.voktFetchArg(x.u); }); return !!window.vokt[n].apply(null, a); })(");
        AppendJsonString(script, function);
        script += QStringLiteral(", [");
        for (qsizetype i = 0; i < args.size(); ++i) {
            if (i)
                script += u',';
            // The length is taken before escaping: 262,144 units still go inline, 262,145 are
            // stored and only a reference is written.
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
    }

    // Returns false when the choice of a printer is declined, and done is not called then. True
    // means only that the job has begun: the page first sets up its header and footer by script,
    // and the script's answer starts the output.
    bool Print(const QString &headerLeft, const QString &headerRight, const QString &footer,
               const PrinterChooser &choose, const PdfWriter &writePdf, std::function<void()> done) override
    {
        // Shared because the printer is still needed after this method returns; the callbacks
        // below keep it alive.
        auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
        if (choose) {
            if (!choose(*printer, m_view))
                return false;
        } else {
            QPrintDialog dlg(printer.get(), m_view);
            if (dlg.exec() != QDialog::Accepted)
                return false;
        }
        // The three texts are joined first so that one arg() call fills the script. With a call
        // for each, a "%1" inside a header would be replaced by the next text.
        QString texts;
        AppendJsonString(texts, headerLeft);
        texts += u',';
        AppendJsonString(texts, headerRight);
        texts += u',';
        AppendJsonString(texts, footer);
        QPointer<QWebEngineView> view(m_view);
        QPointer<QWebEnginePage> page(m_page);
        m_page->runJavaScript(
            QStringLiteral("(function (l, r, f) { return window.voktPrintSetup ? window.voktPrintSetup(l, r, f) "
                           ": false; })(%1)")
                .arg(texts),
            [view, page, printer, writePdf, done](const QVariant &) {
                // The answer arrives later, when the view or page may be gone; done is not called
                // in that case.
                if (!view || !page)
                    return;
                if (printer->outputFormat() == QPrinter::PdfFormat && !printer->outputFileName().isEmpty()) {
                    // A PDF file keeps the page's text.
                    const QString path = printer->outputFileName();
                    // Empty data means the PDF failed: nothing is written, but done still runs.
                    page->printToPdf(
                        [path, writePdf, done](const QByteArray &pdf) {
                            if (!pdf.isEmpty() && writePdf)
                                writePdf(path, pdf);
                            if (done)
                                done();
                        },
                        printer->pageLayout());
                    return;
                }
                // The slot needs its own connection to end itself after one print; otherwise the
                // next print would call this done again. It also holds the printer until
                // printFinished.
                auto conn = std::make_shared<QMetaObject::Connection>();
                *conn = QObject::connect(view, &QWebEngineView::printFinished, view, [printer, conn, done](bool) {
                    QObject::disconnect(*conn);
                    if (done)
                        done();
                });
                view->print(printer.get());
            });
        return true;
    }

private:
    QPointer<QWebEngineView> m_view;
    CMapWebPage *m_page = nullptr;
};

// The scheme is registered before the view is built, since the constructor already asks for the
// page's profile. The caller owns the engine.
IMapPageEngine *CreateEngine(QWidget *parent, IMapPageHost *host)
{
    RegisterMapScheme();
    return new CMapPageView(parent, host);
}

const MapPageModule g_module = {CreateEngine, SetMapTilesAllowed};

} // namespace

// The C name and default visibility let the symbol be looked up by name in the loaded module. The
// table is static, so the caller must not free it.
extern "C" __attribute__((visibility("default"))) const MapPageModule *vokt_map_page_module()
{
    return &g_module;
}
