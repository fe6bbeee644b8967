#pragma once
// Serves the map page, its script and the embedded map library from the program's own scheme, and
// guards every request the page makes: the own scheme passes, the map service's HTTPS tiles pass once
// the user's token is given, everything else is blocked. Part of the map module (see MapPageEngine.h).
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>

#include <mutex>

#include "map/MapPageEngine.h"

class QWebEngineProfile;

// Registers the scheme (once); must run before the web engine makes its first profile or page.
void RegisterMapScheme();

// The tile address template (Leaflet's {z}/{x}/{y}/{accessToken}); tests point it at the own scheme.
QString MapTileTemplate();
void SetMapTileTemplateForTest(const QString &urlTemplate);

// A large script argument is fetched by the page from the own scheme once, instead of travelling inside
// the script text (which is copied several times on its way to the page). Returns its address.
QString StoreLargeArgument(const QString &text);

// Tiles of the map service may be fetched once the user's token went to the page.
void SetMapTilesAllowed(bool allowed);

class CMapPageServer : public QWebEngineUrlSchemeHandler
{
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob *job) override;
};

class CMapRequestGuard : public QWebEngineUrlRequestInterceptor
{
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo &info) override;

    // Every request seen, without its query (tests read it).
    QStringList Requests() const;
    QStringList Blocked() const;

private:
    mutable std::mutex m_lock;
    QStringList m_requests;
    QStringList m_blocked;
};

// The page's own profile (off the record), with the server and the guard installed.
QWebEngineProfile *MapPageProfile();
CMapRequestGuard *MapRequestGuard();
