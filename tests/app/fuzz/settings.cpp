// Fuzz target: the settings a user's file holds, whatever its bytes: the options record with its
// repairs, the recent-file list, and the typed values of the store underneath.
#include <QDir>
#include <QFile>
#include <QString>
#include <cstdint>
#include <unistd.h>

#include "options/AppSettings.h"
#include "app/RecentFileList.h"
#include "platform/ProfileStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A new name each time: the settings layer caches what it read of a file by its name.
    static int serial = 0;
    const QString path = QDir::tempPath() + QString("/vokt_fuzz_settings_%1_%2.ini").arg(getpid()).arg(++serial);
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
        f.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    {
        CProfileStore store(path);
        const uint8_t mode = size ? data[0] : 0;
        AppSettings s;
        LoadAppSettings(s, store, mode & 7, (mode >> 3) % 6, (mode & 0x40) ? "MM/dd/yyyy" : "", 0x0409);
        CRecentFileList recent(store);
        recent.ReadList();
        DWORD value = 0;
        ReadOptionDword(store, "Lcid", value);
        for (const QString& section : {kOptionsSection, CRecentFileList::kSection})
            for (const QString& name : store.ValueNames(section)) {
                QByteArray bytes;
                store.GetValueType(section, name);
                store.GetProfileBinary(section, name, bytes);
                store.GetProfileString(section, name);
                store.GetProfileInt(section, name, 0);
            }
    }
    QFile::remove(path);
    return 0;
}
