#pragma once
// The program's settings store: sections of named values of three types (DWORD, string, binary),
// kept in an INI file readable by its owner only.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>

#include "platform/Types.h"

class QSettings;

enum class ProfileValueType { None, Dword, String, Binary };

class CProfileStore {
public:
    // The file defaults to "vokt-pro.ini" in the user's config folder.
    explicit CProfileStore(const QString& filePath = DefaultPath());
    ~CProfileStore();

    static QString DefaultPath();
    QString FilePath() const { return m_path; }

    DWORD GetProfileInt(const QString& section, const QString& name, DWORD defaultValue) const;
    bool WriteProfileInt(const QString& section, const QString& name, DWORD value);
    QString GetProfileString(const QString& section, const QString& name, const QString& defaultValue = {}) const;
    bool WriteProfileString(const QString& section, const QString& name, const QString& value);
    // False when absent or of another type.
    bool GetProfileBinary(const QString& section, const QString& name, QByteArray& out) const;
    bool WriteProfileBinary(const QString& section, const QString& name, const QByteArray& value);

    ProfileValueType GetValueType(const QString& section, const QString& name) const;
    bool DeleteValue(const QString& section, const QString& name);
    QStringList ValueNames(const QString& section) const;

    // Writes pending changes to disk and keeps the file private. False when it could not.
    bool Flush();

private:
    bool Put(const QString& section, const QString& name, const QString& encoded);
    QString Raw(const QString& section, const QString& name, bool* present) const;

    QString m_path;
    mutable std::mutex m_lock;
    std::unique_ptr<QSettings> m_settings; // guarded by m_lock
};
