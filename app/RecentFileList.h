#pragma once
// The list of the six files opened last, newest first, kept in the profile.
#include <QString>
#include <QStringList>

class CProfileStore;

class CRecentFileList {
public:
    static constexpr int kSize = 6;
    static inline const QString kSection = QStringLiteral("Recent File List");

    explicit CRecentFileList(CProfileStore& profile) : m_profile(profile) {}

    void ReadList();
    void WriteList();
    // Puts the path first (once) and stores the list.
    void Add(const QString& path);
    void Remove(int index);
    const QStringList& Files() const { return m_files; }

private:
    CProfileStore& m_profile;
    QStringList m_files;
};
