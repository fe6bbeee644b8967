/*
 * Keeps recent paths in numbered profile entries; ReadList must come before the first Add or
 * Remove, since each rewrites all entries from memory.
 */
#include "app/RecentFileList.h"

#include <QFileInfo>

#include "platform/ProfileStore.h"

void CRecentFileList::ReadList()
{
    m_files.clear();
    for (int i = 1; i <= kSize; ++i) {
        const QString f = m_profile.GetProfileString(kSection, QStringLiteral("File%1").arg(i));
        // Gaps and duplicates are dropped, so later files move up.
        if (!f.isEmpty() && !m_files.contains(f)) m_files.append(f);
    }
}

void CRecentFileList::WriteList()
{
    for (int i = 1; i <= kSize; ++i) {
        const QString name = QStringLiteral("File%1").arg(i);
        // Deleting unused entries keeps removed files from returning at the next read.
        if (i <= m_files.size()) m_profile.WriteProfileString(kSection, name, m_files[i - 1]);
        else m_profile.DeleteValue(kSection, name);
    }
    m_profile.Flush();
}

void CRecentFileList::Add(const QString& path)
{
    // Absolute paths let removeAll find the same file given relatively.
    const QString full = QFileInfo(path).absoluteFilePath();
    m_files.removeAll(full);
    m_files.prepend(full);
    while (m_files.size() > kSize) m_files.removeLast();
    WriteList();
}

void CRecentFileList::Remove(int index)
{
    if (index < 0 || index >= m_files.size()) return;
    m_files.removeAt(index);
    WriteList();
}
