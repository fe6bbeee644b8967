/*
 * Turns the access token into a line of hex text for the settings and back again. Storing appends
 * a zero, enciphers with AES in CBC mode, XORs the result with the user's name, and puts a
 * one-byte sum in front; loading undoes these steps in reverse, testing the sum first. Key and
 * vector are read from the same profile on both paths, so changing either setting after a token
 * was stored keeps it from deciphering to what was entered. The store path reports its outcome in
 * message boxes, while the load path only returns a status.
 */
#include "map/MapToken.h"

#include "map/AesCipher.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace
{

const QString kTokenSection = QStringLiteral("Options");
const QString kTokenValue = QStringLiteral("AoM");
const QString kKeyValue = QStringLiteral("AoMKey");
const QString kIvValue = QStringLiteral("AoMIV");

// Counted in UTF-8 bytes, without the terminating zero that is enciphered along with them.
constexpr int kTokenBytes = 89;
constexpr int kMinStoredChars = 64;

// Defaults of the cipher settings; a stored value of another length is ignored.
constexpr uint8_t kDefaultKey[32] = {0x3A, 0x91, 0x5C, 0xE2, 0x07, 0xB8, 0x64, 0x1F, 0xD3, 0x28, 0x8E,
                                     0x45, 0xF0, 0x6B, 0x19, 0xA7, 0x52, 0xCD, 0x3E, 0x84, 0x9B, 0x06,
                                     0x71, 0xEA, 0x2D, 0xB5, 0x48, 0x93, 0x1C, 0x6F, 0xD0, 0x37};
constexpr uint8_t kDefaultIv[16] = {0xA4, 0x19, 0x7E, 0x32, 0xC8, 0x5D, 0x06, 0xF1,
                                    0x8B, 0x23, 0x6A, 0xD7, 0x40, 0x9C, 0xE5, 0x1B};

// Guards g_testName, which is copied out under the lock before use.
std::mutex g_nameLock;
std::optional<QString> g_testName;

QByteArray SettingBytes(const CProfileStore &profile, const QString &name, const uint8_t *def, int size)
{
    QByteArray value;
    if (profile.GetProfileBinary(kTokenSection, name, value) && value.size() == size)
        return value;
    return QByteArray(reinterpret_cast<const char *>(def), size);
}

// Both directions combine the same leading bytes with the user's name.
void CombineWithUserName(QByteArray &bytes)
{
    // XOR is its own inverse, so the same call binds the name and removes it. An empty name leaves
    // the bytes as they are.
    const QByteArray name = MapTokenUserName();
    if (name.isEmpty())
        return;
    // The last four bytes stay untouched. For 96 bytes at most 92 are combined; with fewer than
    // four the count is negative and the loop does not run.
    const qsizetype count = std::min<qsizetype>(name.size(), bytes.size() - 4);
    for (qsizetype k = 0; k < count; ++k)
        bytes[k] = char(bytes[k] ^ name[k]);
}

bool SetUp(AesContext &ctx, uint32_t direction, const QByteArray &key, const QByteArray &iv)
{
    // The lengths are checked here because AesSetUp gets bare pointers and would read past the end
    // of a shorter array.
    if (key.size() != 32 || iv.size() != 16)
        return false;
    AesSetUp(ctx, direction, reinterpret_cast<const uint8_t *>(key.constData()), 32,
             reinterpret_cast<const uint8_t *>(iv.constData()));
    return ctx.state == 0;
}

// Knows capital digits only, so the text must be put in upper case first. Returns -1 for anything
// else.
int HexValue(QChar c)
{
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    return -1;
}

} // namespace

QByteArray MapTokenKey(const CProfileStore &profile)
{
    return SettingBytes(profile, kKeyValue, kDefaultKey, 32);
}
QByteArray MapTokenIv(const CProfileStore &profile)
{
    return SettingBytes(profile, kIvValue, kDefaultIv, 16);
}

QByteArray MapTokenUserName()
{
    QString name;
    {
        std::lock_guard lk(g_nameLock);
        if (g_testName)
            name = *g_testName;
    }
    // A null name, whether unset or given by a test, means the effective user's name. An empty but
    // non-null test name is kept and yields just the two terminator bytes, which change nothing
    // when XORed.
    if (name.isNull()) {
        const passwd *pw = getpwuid(geteuid());
        if (!pw || !pw->pw_name)
            return {};
        name = QString::fromLocal8Bit(pw->pw_name);
    }
    QByteArray bytes;
    bytes.reserve((name.size() + 1) * 2);
    // Low byte first: "A" becomes 0x41, 0x00.
    for (QChar c : name) {
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    bytes.append('\0');
    bytes.append('\0');
    return bytes;
}

void SetMapTokenUserNameForTest(std::optional<QString> name)
{
    std::lock_guard lk(g_nameLock);
    g_testName = std::move(name);
}

// Returns an empty string when key or vector has the wrong length or the cipher yields nothing, so
// callers can test for failure with isEmpty().
QString EncodeMapToken(const QByteArray &tokenBytes, const QByteArray &key, const QByteArray &iv)
{
    AesContext ctx;
    if (!SetUp(ctx, 0, key, iv))
        return {};
    QByteArray plain = tokenBytes;
    plain.append('\0');
    // Rounds up to whole blocks and leaves a full extra one when the length is already a multiple
    // of 16. A token of 89 bytes plus its zero makes 90, so 90 / 16 + 1 = 6 blocks, 96 bytes.
    std::vector<uint8_t> cipher(size_t((plain.size() / 16 + 1) * 16));
    const int n =
        AesCbcEncrypt(ctx, reinterpret_cast<const uint8_t *>(plain.constData()), int(plain.size()), cipher.data());
    if (n <= 0)
        return {};
    QByteArray bytes(reinterpret_cast<const char *>(cipher.data()), n);
    CombineWithUserName(bytes);
    // The sum covers the bytes after the name was combined, so the reader can test it before it
    // needs name or key. It wraps at 256: 0xF0 + 0x20 gives 0x10.
    uint8_t sum = 0;
    for (char b : bytes)
        sum = uint8_t(sum + uint8_t(b));
    bytes.prepend(char(sum));
    return QString::fromLatin1(bytes.toHex().toUpper());
}

// Text that is too short or not hex counts as Missing; hex text that fails the sum, the cipher or
// the length test counts as Unreadable. The token is cleared first, so it stays empty unless
// Loaded is returned.
MapTokenLoad DecodeMapToken(const QString &storedText, const QByteArray &key, const QByteArray &iv, QString &token)
{
    token.clear();
    if (storedText.size() < kMinStoredChars)
        return MapTokenLoad::Missing;
    const QString stored = storedText.toUpper();
    for (QChar c : stored)
        if (HexValue(c) < 0)
            return MapTokenLoad::Missing;

    const qsizetype n = stored.size() / 2; // an odd last character is ignored
    QByteArray bytes(n, '\0');
    for (qsizetype i = 0; i < n; ++i)
        bytes[i] = char(HexValue(stored[2 * i]) * 16 + HexValue(stored[2 * i + 1]));

    uint8_t sum = 0;
    for (qsizetype i = 1; i < n; ++i)
        sum = uint8_t(sum + uint8_t(bytes[i]));
    if (sum != uint8_t(bytes[0]))
        return MapTokenLoad::Unreadable;

    QByteArray cipher = bytes.mid(1);
    CombineWithUserName(cipher);
    AesContext ctx;
    if (!SetUp(ctx, 1, key, iv))
        return MapTokenLoad::Unreadable;
    std::vector<uint8_t> plain(size_t(cipher.size()));
    const int len =
        AesCbcDecrypt(ctx, reinterpret_cast<const uint8_t *>(cipher.constData()), int(cipher.size()), plain.data());
    // The deciphered text must hold at least the 89 token bytes and their zero.
    if (len < kTokenBytes + 1)
        return MapTokenLoad::Unreadable;
    int end = 0;
    // The token ends at the first zero, which drops the terminator and whatever follows; the bound
    // on len covers text without a zero.
    while (end < len && plain[size_t(end)] != 0)
        ++end;
    token = QString::fromUtf8(reinterpret_cast<const char *>(plain.data()), end);
    return MapTokenLoad::Loaded;
}

// The length test comes before anything is written, so a rejected token leaves the stored one in
// place.
bool StoreMapToken(const QString &token, QWidget *owner, CProfileStore &profile)
{
    const QByteArray bytes = token.toUtf8();
    if (bytes.size() != kTokenBytes) {
        CMessageBoxService::Show(owner, QStringLiteral("The Access Token seems to be invalid."),
                                 QStringLiteral("Invalid Token"), MB_OK | MB_ICONERROR);
        return false;
    }
    const QString stored = EncodeMapToken(bytes, MapTokenKey(profile), MapTokenIv(profile));
    // Success is reported only after the flush has succeeded too.
    if (stored.isEmpty() || !profile.WriteProfileString(kTokenSection, kTokenValue, stored) || !profile.Flush()) {
        CMessageBoxService::Show(owner, QStringLiteral("The Access Token could not be stored."),
                                 QStringLiteral("Invalid Token"), MB_OK | MB_ICONERROR);
        return false;
    }
    CMessageBoxService::Show(owner, QStringLiteral("The Access Token has been stored."), QStringLiteral("Token Stored"),
                             MB_OK | MB_ICONINFORMATION);
    return true;
}

MapTokenLoad LoadMapToken(const CProfileStore &profile, QString &token)
{
    return DecodeMapToken(profile.GetProfileString(kTokenSection, kTokenValue), MapTokenKey(profile), MapTokenIv(profile),
                          token);
}

QString MapTokenMissingText()
{
    return QStringLiteral(
        "A Mapbox Access Token is required to display the map images. Please set your Mapbox Access "
        "Token in Tools>Options>Add-ons>Display\u00A0Map\n\nClick the Help button below for details of "
        "how to create your own Mapbox account and your Mapbox Access Token.");
}

QString MapTokenUnreadableText()
{
    return QStringLiteral(
        "There seems to be a problem with the Mapbox Access Token that is required to display the map "
        "images. Please set your Mapbox Access Token in Tools>Options>Add-ons>Display\u00A0Map");
}
