#pragma once
// A child window hosting the web view of the map page: navigation, printing with a header and footer,
// calls of the page's script functions by name with string arguments, and the view's events passed to
// the parent as notifications. The view itself comes from the map module, opened on the first Create.
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <memory>
#include <set>

#include "map/MapPageEngine.h"

class QPrinter;

// Codes of the notifications.
enum SimpleBrowserCode : unsigned {
    kSbBeforeNavigate2 = 0,
    kSbDocumentComplete = 1,
    kSbDownloadBegin = 2,
    kSbProgressChange = 3,
    kSbDownloadComplete = 4,
    kSbNavigateComplete2 = 5,
    kSbStatusTextChange = 6,
    kSbTitleChange = 7,
    kSbPrintTemplateInstantiation = 8,
    kSbPrintTemplateTeardown = 9,
};

struct SimpleBrowserNotification {
    QWidget *hwndFrom = nullptr;
    unsigned idFrom = 0;
    unsigned code = 0;
    QString url;
    QString frame;
    QByteArray postData;
    QString headers;
    int progress = 0;
    int progressMax = 0;
    QString text;
};

// READYSTATE values the map window waits for.
constexpr int kReadyStateLoading = 1;
constexpr int kReadyStateComplete = 4;

class SimpleBrowser : public QWidget, private IMapPageHost
{
    Q_OBJECT
public:
    static constexpr unsigned kHostId = 1286;
    // The parent's answer to a notification; for code 0, non-zero cancels the navigation.
    using NotifyHandler = std::function<long(const SimpleBrowserNotification &)>;

    explicit SimpleBrowser(QWidget *parent = nullptr);
    ~SimpleBrowser() override;

    virtual bool Create(const QRect &rect, QWidget *parent);
    // Takes the place (and id) of the dialog's placeholder child named "1286".
    bool ReplaceControl(QWidget *dialog);
    virtual void Navigate(const QUrl &url);
    // Prints with the header text and the fixed "&d &t" footer; the printer comes from the print dialog
    // (or the chooser tests install).
    virtual void Print(const QString &header);
    virtual int GetReadyState() const;
    // True only when the page is loaded and announced the function; the call is queued in call order.
    virtual bool CallScriptFunction(const QString &function, const QStringList &args);

    void SetNotifyHandler(NotifyHandler handler) { m_notify = std::move(handler); }
    bool IsDocumentReady() const { return m_documentReady; }
    // The web view (null before Create or when the map module could not be opened).
    QWidget *View() const { return m_engine ? m_engine->View() : nullptr; }
    // Runs script text in the page; `done` gets its value (never called without a page).
    void RunScript(const QString &script, std::function<void(const QVariant &)> done = {});

    // Tests print to a file instead of asking.
    using PrinterChooser = std::function<bool(QPrinter &printer, QWidget *parent)>;
    static void SetPrinterChooserForTest(PrinterChooser chooser);

    // The event virtuals: each sends its notification to the parent.
    virtual bool OnBeforeNavigate2(const QString &url, const QString &frame, const QByteArray &postData,
                                   const QString &headers);
    virtual void OnDocumentComplete(const QString &url);
    virtual void OnDownloadBegin();
    virtual void OnProgressChange(int progress, int progressMax);
    virtual void OnDownloadComplete();
    virtual void OnNavigateComplete2(const QString &url);
    virtual void OnStatusTextChange(const QString &text);
    virtual void OnTitleChange(const QString &text);
    virtual void OnPrintTemplateInstantiation();
    virtual void OnPrintTemplateTeardown();

protected:
    void resizeEvent(QResizeEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;
    long Send(SimpleBrowserNotification &n);

private:
    // What the view reports.
    bool PageNavigating(const QUrl &url) override;
    void PageLoadStarted() override;
    void PageLoadProgress(int percent) override;
    void PageLoadFinished(bool ok, const QString &url) override;
    void PageTitleChanged(const QString &title) override;
    void PageLinkHovered(const QString &url) override;

    std::unique_ptr<IMapPageEngine> m_engine;
    bool m_documentReady = false;
    bool m_loading = false;
    std::set<QString> m_functions;
    NotifyHandler m_notify;
    unsigned m_navigation = 0;
};

class SimpleBrowserVOKT : public SimpleBrowser
{
    Q_OBJECT
public:
    using SimpleBrowser::SimpleBrowser;
    ~SimpleBrowserVOKT() override;
};
