#pragma once
#include <QCoreApplication>
#include <QEvent>

// Dispatches only the queued paint requests of the thread, so a window is drawn while a slow open or job
// runs on it.
inline void PumpPaintMessages() { QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest); }
