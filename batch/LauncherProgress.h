#pragma once
// The program's progress on its launcher entry (the taskbar button): the desktop's launcher-entry
// "Update" signal on the session bus, with "progress" (0..1) and "progress-visible". Without a session
// bus nothing is shown and nothing fails.
#include <QString>
#include <cstdint>

class CLauncherProgress {
public:
    // appUri: the entry that shows it, "application://<desktop file>".
    explicit CLauncherProgress(QString appUri = QStringLiteral("application://vokt-pro.desktop"));
    // completed of 100.
    void SetProgress(int64_t completed);
    // Hides the progress.
    void Clear();
    // True when a session bus took the last signal.
    bool Connected() const { return m_connected; }

private:
    void Send(double progress, bool visible);
    QString m_appUri;
    bool m_connected = false;
};
