#pragma once
// The user's map-service access token, kept in the settings as "AoM": enciphered, bound to the user's
// name and check-summed. The cipher key and vector are settings of their own with fixed defaults.
#include <QByteArray>
#include <QString>

#include <optional>

class CProfileStore;
class QWidget;

enum class MapTokenLoad { Loaded, Missing, Unreadable };

// "Invalid Token" for a token that is not 89 characters; otherwise stores it and says so. True when stored.
bool StoreMapToken(const QString &token, QWidget *owner, CProfileStore &profile);
// Reads "AoM" back; the token only when Loaded.
MapTokenLoad LoadMapToken(const CProfileStore &profile, QString &token);

// The same two steps on the stored text alone, for the reader's fuzz target and the tests.
QString EncodeMapToken(const QByteArray &tokenBytes, const QByteArray &key, const QByteArray &iv);
MapTokenLoad DecodeMapToken(const QString &stored, const QByteArray &key, const QByteArray &iv, QString &token);

// Key (32 bytes) and vector (16 bytes) from the settings, or their defaults.
QByteArray MapTokenKey(const CProfileStore &profile);
QByteArray MapTokenIv(const CProfileStore &profile);

// The user name bound into the stored bytes: the login name as UTF-16LE with its terminating zero.
QByteArray MapTokenUserName();
// Tests stand in another user's name (nullopt restores the login name).
void SetMapTokenUserNameForTest(std::optional<QString> name);

// The Display Map command's texts for a token it could not load.
QString MapTokenMissingText();
QString MapTokenUnreadableText();
constexpr unsigned kMapTokenHelpId = 1013;
