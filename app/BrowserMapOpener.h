#pragma once
// Browser Map hands its address to the desktop's browser; tests put their own opener in its place.
#include <QUrl>

#include <functional>

void SetBrowserMapOpener(std::function<bool(const QUrl &)> opener);
