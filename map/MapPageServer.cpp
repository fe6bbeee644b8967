/*
 * Answers the map page's own-scheme requests from memory and program resources, and filters its
 * network requests. Both parts hang on one shared profile, built on first use: the guard sees a
 * request and records it, and if it may pass and uses the own scheme, the server builds the reply.
 * Script text stored beforehand waits in a small locked table until the page fetches its address.
 * The tile template and tile permission are process-wide state, so they can be set before the
 * profile exists.
 */
#include "map/MapPageServer.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <atomic>
#include <map>

Q_LOGGING_CATEGORY(lcMapPage, "vokt.map")

namespace
{

const QString kDefaultTiles =
    QStringLiteral("https://api.mapbox.com/styles/v1/mapbox/streets-v11/tiles/{z}/{x}/{y}?access_token={accessToken}");
const QString kTileHost = QStringLiteral("api.mapbox.com");

// Starts false, so map service tiles are blocked until permission is given; a change affects only
// requests intercepted afterwards.
std::atomic<bool> g_tilesAllowed{false};
std::mutex g_argsLock;
// UTF-8 texts waiting to be fetched, keyed by URL path; g_argsLock guards both this and the
// serial.
std::map<QString, QByteArray> g_args;
uint64_t g_argSerial = 0;
std::mutex g_tilesLock;
QString g_tiles;

QString Stripped(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
}

QByteArray MimeOf(const QString &path)
{
    if (path.endsWith(u".html"))
        return "text/html";
    if (path.endsWith(u".js"))
        return "text/javascript";
    if (path.endsWith(u".css"))
        return "text/css";
    if (path.endsWith(u".png"))
        return "image/png";
    return "application/octet-stream";
}

// A plain grey tile for the stand-in tile source of the tests.
QByteArray StandInTile()
{
    // Read once and kept, even when the resource cannot be opened and the array is empty.
    static const QByteArray png = [] {
        QFile f(QStringLiteral(":/map/tile.png"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    return png;
}

} // namespace

QString StoreLargeArgument(const QString &text)
{
    std::lock_guard lk(g_argsLock);
    // One that was never fetched (a page gone meanwhile) does not stay for good.
    while (g_args.size() >= 4)
        g_args.erase(g_args.begin());
    // The zero padding makes the map's string order the order of age, so begin() above is the
    // oldest entry: 000000000009 sorts before 000000000010, while a bare 10 would sort before 9.
    // With the eviction, at most four texts wait at once.
    const QString path = QStringLiteral("/arg/%1").arg(++g_argSerial, 12, 10, QChar(u'0'));
    g_args[path] = text.toUtf8();
    return QStringLiteral("vokt-map://app") + path;
}

void RegisterMapScheme()
{
    // An unregistered scheme comes back with an empty name, which makes a repeated call harmless.
    if (!QWebEngineUrlScheme::schemeByName(kMapScheme).name().isEmpty())
        return;
    QWebEngineUrlScheme scheme(kMapScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QString MapTileTemplate()
{
    std::lock_guard lk(g_tilesLock);
    return g_tiles.isEmpty() ? kDefaultTiles : g_tiles;
}

void SetMapTileTemplateForTest(const QString &urlTemplate)
{
    std::lock_guard lk(g_tilesLock);
    g_tiles = urlTemplate;
}

// The first matching branch wins, so the generated paths must come before the general resource
// lookup. A branch that finds something sets the MIME type; an empty type, not an empty body,
// means not found, so an empty stored text is still delivered.
void CMapPageServer::requestStarted(QWebEngineUrlRequestJob *job)
{
    const QUrl url = job->requestUrl();
    const QString host = url.host();
    const QString path = url.path();
    QByteArray body;
    QByteArray mime;
    if (host == u"app" && path == u"/config.js") {
        QJsonObject config;
        config[QStringLiteral("tiles")] = MapTileTemplate();
        // JSON quoting turns the template into a valid script literal whatever characters it
        // holds.
        body = "window.voktConfig = " + QJsonDocument(config).toJson(QJsonDocument::Compact) + ";\n";
        mime = "text/javascript";
    } else if (host == u"app" && path.startsWith(u"/arg/")) {
        // Served once, then gone.
        std::lock_guard lk(g_argsLock);
        auto it = g_args.find(path);
        if (it != g_args.end()) {
            body = std::move(it->second);
            g_args.erase(it);
            mime = "text/plain; charset=utf-8";
        }
    } else if (host == u"tiles") {
        body = StandInTile();
        mime = "image/png";
    } else if (host == u"app" && !path.contains(u"..")) {
        // The path brings its own leading slash: /map.html opens :/map/map.html.
        QFile f(QStringLiteral(":/map") + path);
        if (f.open(QIODevice::ReadOnly)) {
            body = f.readAll();
            mime = MimeOf(path);
        }
    }
    if (mime.isEmpty()) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The job owns the buffer, because the reply is read from it after this function returns.
    auto *buffer = new QBuffer(job);
    buffer->setData(body);
    buffer->open(QIODevice::ReadOnly);
    job->reply(mime, buffer);
}

void CMapRequestGuard::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    const QUrl url = info.requestUrl();
    // The own scheme passes for every host; unknown addresses there are refused later by the
    // server.
    bool allow = url.scheme() == QLatin1String(kMapScheme);
    const bool tiles = g_tilesAllowed.load();
    // Scheme, host and resource type must all match, so a script or fetch request to the tile host
    // stays blocked even with permission given.
    if (!allow && tiles && url.scheme() == u"https" && url.host() == kTileHost &&
        info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeImage)
        allow = true;
    // The query can hold the user's token: never kept or logged.
    const QString seen = Stripped(url);
    std::lock_guard lk(m_lock);
    m_requests.append(seen);
    if (!allow) {
        m_blocked.append(seen);
        qCWarning(lcMapPage) << "map page request blocked:" << seen;
        info.block(true);
    }
}

void SetMapTilesAllowed(bool allowed)
{
    g_tilesAllowed.store(allowed);
}

QStringList CMapRequestGuard::Requests() const
{
    std::lock_guard lk(m_lock);
    return m_requests;
}

QStringList CMapRequestGuard::Blocked() const
{
    std::lock_guard lk(m_lock);
    return m_blocked;
}

namespace
{
struct PageProfile {
    QWebEngineProfile *profile = nullptr;
    CMapRequestGuard *guard = nullptr;
};

// Needs the application object, which owns the profile; the server and guard belong to the profile
// in turn.
PageProfile &Profile()
{
    static PageProfile p = [] {
        PageProfile r;
        r.profile = new QWebEngineProfile(qApp); // off the record: nothing of the map is kept on disk
        r.profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        r.profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        r.profile->installUrlSchemeHandler(kMapScheme, new CMapPageServer(r.profile));
        r.guard = new CMapRequestGuard(r.profile);
        r.profile->setUrlRequestInterceptor(r.guard);
        QObject::connect(r.profile, &QWebEngineProfile::downloadRequested, r.profile,
                         [](QWebEngineDownloadRequest *d) { d->cancel(); });
        return r;
    }();
    return p;
}
} // namespace

QWebEngineProfile *MapPageProfile()
{
    return Profile().profile;
}
CMapRequestGuard *MapRequestGuard()
{
    return Profile().guard;
}
