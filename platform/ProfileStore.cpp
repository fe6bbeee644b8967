/*
 * Keeps typed settings in an INI file through QSettings, holding each value as one prefixed
 * string. The typed writers encode and hand over to Put; the typed readers fetch through Raw,
 * check the prefix and decode, so a value of another type reads like an absent one. One mutex
 * guards the QSettings object, and since Raw, Put and Flush lock it themselves, they must not be
 * called with it held. Flush forces changes to disk, and the destructor calls it too.
 */
#include "platform/ProfileStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Values are stored with a type prefix so a DWORD stays a DWORD and binary stays binary:
// "dword:0000007b", "hex:0a1b", "sz:text".
namespace {
// sizeof on these arrays counts the closing NUL, so readers strip sizeof - 1 characters: 7 - 1 = 6
// here.
constexpr char kDword[] = "dword:";
constexpr char kHex[] = "hex:";
constexpr char kSz[] = "sz:";

// QSettings reads '/' as its group separator, which lets ValueNames list a section with
// beginGroup.
QString Key(const QString& section, const QString& name) { return section + '/' + name; }

void MakePrivate(const QString& path)
{
    const QByteArray p = QFile::encodeName(path);
    // The mode counts only when the file is created, so fchmod must follow for a file that already
    // exists. Without O_TRUNC, stored settings survive.
    int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
}
} // namespace

CProfileStore::CProfileStore(const QString& filePath) : m_path(filePath)
{
    // O_CREAT makes the file but not its parent folders, so they come first.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    MakePrivate(m_path); // exists with 0600 before QSettings ever writes it
    m_settings = std::make_unique<QSettings>(m_path, QSettings::IniFormat);
}

CProfileStore::~CProfileStore() { Flush(); }

QString CProfileStore::DefaultPath()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (dir.isEmpty()) dir = QDir::homePath() + "/.config";
    return dir + "/vokt-pro/vokt-pro.ini";
}

QString CProfileStore::Raw(const QString& section, const QString& name, bool* present) const
{
    std::lock_guard lk(m_lock);
    // An absent key gives an invalid QVariant, which tells it apart from a stored empty string.
    QVariant v = m_settings->value(Key(section, name));
    *present = v.isValid();
    return v.toString();
}

bool CProfileStore::Put(const QString& section, const QString& name, const QString& encoded)
{
    std::lock_guard lk(m_lock);
    m_settings->setValue(Key(section, name), encoded);
    // setValue changes memory only, so true does not yet mean the value is on disk.
    return m_settings->status() == QSettings::NoError;
}

DWORD CProfileStore::GetProfileInt(const QString& section, const QString& name, DWORD defaultValue) const
{
    bool present;
    QString s = Raw(section, name, &present);
    if (!present || !s.startsWith(kDword)) return defaultValue;
    bool ok;
    // "dword:0000007b" leaves "0000007b", which is 123. Text that is not hex or exceeds 32 bits
    // clears ok and yields the default.
    DWORD v = s.mid(int(sizeof kDword) - 1).toUInt(&ok, 16);
    return ok ? v : defaultValue;
}

bool CProfileStore::WriteProfileInt(const QString& section, const QString& name, DWORD value)
{
    return Put(section, name, QString(kDword) + QString("%1").arg(value, 8, 16, QChar('0')));
}

QString CProfileStore::GetProfileString(const QString& section, const QString& name, const QString& defaultValue) const
{
    bool present;
    QString s = Raw(section, name, &present);
    if (!present || !s.startsWith(kSz)) return defaultValue;
    // A bare "sz:" is a stored empty string and returns empty, not the default.
    return s.mid(int(sizeof kSz) - 1);
}

bool CProfileStore::WriteProfileString(const QString& section, const QString& name, const QString& value)
{
    return Put(section, name, QString(kSz) + value);
}

bool CProfileStore::GetProfileBinary(const QString& section, const QString& name, QByteArray& out) const
{
    bool present;
    QString s = Raw(section, name, &present);
    if (!present || !s.startsWith(kHex)) return false;
    QByteArray hex = s.mid(int(sizeof kHex) - 1).toLatin1();
    // Whole bytes need an even digit count; this exit leaves out untouched.
    if (hex.size() % 2) return false;
    out = QByteArray::fromHex(hex);
    return out.size() * 2 == hex.size();
}

bool CProfileStore::WriteProfileBinary(const QString& section, const QString& name, const QByteArray& value)
{
    return Put(section, name, QString(kHex) + QString::fromLatin1(value.toHex()));
}

ProfileValueType CProfileStore::GetValueType(const QString& section, const QString& name) const
{
    bool present;
    QString s = Raw(section, name, &present);
    if (!present) return ProfileValueType::None;
    if (s.startsWith(kDword)) return ProfileValueType::Dword;
    if (s.startsWith(kHex)) return ProfileValueType::Binary;
    if (s.startsWith(kSz)) return ProfileValueType::String;
    return ProfileValueType::None;
}

bool CProfileStore::DeleteValue(const QString& section, const QString& name)
{
    std::lock_guard lk(m_lock);
    const QString k = Key(section, name);
    if (!m_settings->contains(k)) return false;
    m_settings->remove(k);
    return true;
}

QStringList CProfileStore::ValueNames(const QString& section) const
{
    std::lock_guard lk(m_lock);
    // beginGroup changes state shared by all callers, so the lock must last until endGroup;
    // otherwise another thread's key would resolve inside this section.
    m_settings->beginGroup(section);
    QStringList keys = m_settings->childKeys();
    m_settings->endGroup();
    return keys;
}

bool CProfileStore::Flush()
{
    std::lock_guard lk(m_lock);
    m_settings->sync();
    const bool ok = m_settings->status() == QSettings::NoError;
    // QSettings replaces the file on save; keep the new one private too.
    if (QFile::exists(m_path)) ::chmod(QFile::encodeName(m_path).constData(), 0600);
    return ok;
}
