#pragma once
// The map page's web engine lives in a module of its own (libvokt_mappage.so), opened when the first map
// window is made: the program starts without the web engine and the dozens of libraries it pulls in. The
// page host and the engine talk only through the interfaces below, so neither side links the other.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <functional>

class QPrinter;
class QWidget;

constexpr const char *kMapScheme = "vokt-map";
inline QUrl MapPageUrl()
{
    return QUrl(QStringLiteral("vokt-map://app/map.html"));
}

// What the engine tells the page host.
class IMapPageHost
{
public:
    virtual ~IMapPageHost() = default;
    // Asked before every top-level navigation; true cancels it.
    virtual bool PageNavigating(const QUrl &url) = 0;
    virtual void PageLoadStarted() = 0;
    virtual void PageLoadProgress(int percent) = 0;
    virtual void PageLoadFinished(bool ok, const QString &url) = 0;
    virtual void PageTitleChanged(const QString &title) = 0;
    virtual void PageLinkHovered(const QString &url) = 0;
};

// One web view showing the map page.
class IMapPageEngine
{
public:
    using ScriptDone = std::function<void(const QVariant &)>;
    // Chooses the printer; false cancels printing.
    using PrinterChooser = std::function<bool(QPrinter &printer, QWidget *parent)>;
    // Writes a finished PDF under its final name.
    using PdfWriter = std::function<void(const QString &path, const QByteArray &pdf)>;

    virtual ~IMapPageEngine() = default;
    // The view, a child of the host.
    virtual QWidget *View() = 0;
    virtual void Navigate(const QUrl &url) = 0;
    virtual QUrl Url() const = 0;
    virtual void RunScript(const QString &script, ScriptDone done) = 0;
    // Calls a page function by name, the arguments passed as strings.
    virtual void CallFunction(const QString &function, const QStringList &args) = 0;
    // Prints with the header's two parts and the footer; `done` runs when the printer has the page. False
    // when no printer was chosen.
    virtual bool Print(const QString &headerLeft, const QString &headerRight, const QString &footer,
                       const PrinterChooser &choose, const PdfWriter &writePdf, std::function<void()> done) = 0;
};

// The module's entry points, found by the name below.
struct MapPageModule {
    IMapPageEngine *(*createEngine)(QWidget *parent, IMapPageHost *host);
    void (*setTilesAllowed)(bool allowed);
};
constexpr const char *kMapPageModuleEntry = "vokt_map_page_module";
using MapPageModuleEntry = const MapPageModule *(*)();

// The module, opened on first use (already in the process, or beside the program); null with the reason
// in `error` when it cannot be opened.
const MapPageModule *LoadMapPageModule(QString *error = nullptr);
// Tests whose program is not beside the module name its folder.
void SetMapPageModuleDirForTest(const QString &dir);

// Tiles of the map service may be fetched once the user's token went to the page (nothing to do while no
// page was ever made).
void AllowMapTiles(bool allowed);
