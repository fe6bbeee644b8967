// The stored map token: the cipher against the published vectors, the stored form against openssl, the
// dialog-to-settings round trip with its refusals, and the token box that shows what it holds.
#include "map/MapToken.h"
#include "map/AesCipher.h"
#include "map/SetMapToken.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/QStringPrinter.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QAccessible>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <sys/stat.h>

#include <fstream>
#include <vector>

namespace
{

// QByteArray::fromHex skips characters that are not hex digits instead of failing, so a mistyped
// vector comes out shorter, not as an error.
std::vector<uint8_t> Hex(const char *text)
{
    const QByteArray b = QByteArray::fromHex(QByteArray(text));
    return {b.begin(), b.end()};
}

// The digits come out in lower case, so every expected string compared with this result must be
// lower case too.
std::string ToHex(const uint8_t *p, size_t n)
{
    return QByteArray(reinterpret_cast<const char *>(p), qsizetype(n)).toHex().toStdString();
}

// 89 characters, as the service's public tokens are long.
const QString kToken =
    QStringLiteral("pk.eyJ1IjoidGVzdHVzZXIiLCJhIjoiY2xhYmNkZWZnMDAwMTJxcGcxMjM0NTY3OCJ9.AbCdEfGhIjKlMnOpQrStU");

// Sets the test user name for one scope. The destructor clears it even when a failed ASSERT leaves
// the test early, so the next test doesn't inherit the name.
struct ScopedUserName {
    explicit ScopedUserName(QString name) { SetMapTokenUserNameForTest(std::move(name)); }
    ~ScopedUserName() { SetMapTokenUserNameForTest(std::nullopt); }
};

} // namespace

// Runs single blocks through AesEncryptBlock and AesDecryptBlock, without chaining or padding, so
// that a fault in the key schedule shows apart from the CBC code tested next.
TEST(AesCipher, PublishedBlockVectorsForEveryKeyLength)
{
    // FIPS-197 appendix C.1, C.2 and C.3.
    struct Case {
        const char *key;
        const char *cipher;
    };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    const auto plain = Hex("00112233445566778899aabbccddeeff");
    const uint8_t iv[16] = {};
    for (const auto &c : cases) {
        const auto key = Hex(c.key);
        AesContext enc, dec;
        // The second argument picks the direction: 0 prepares a context for enciphering, 1 for
        // deciphering. Each direction needs a context of its own.
        AesSetUp(enc, 0, key.data(), int(key.size()), iv);
        AesSetUp(dec, 1, key.data(), int(key.size()), iv);
        ASSERT_EQ(enc.state, 0u);
        // Four-byte key words plus six: 16 bytes give 10 rounds, 24 give 12 and 32 give 14.
        ASSERT_EQ(enc.rounds, key.size() / 4 + 6);
        uint8_t out[16], back[16];
        AesEncryptBlock(enc, plain.data(), out);
        EXPECT_EQ(ToHex(out, 16), c.cipher) << c.key;
        AesDecryptBlock(dec, out, back);
        EXPECT_EQ(ToHex(back, 16), ToHex(plain.data(), 16)) << c.key;
    }
}

TEST(AesCipher, CbcVectorsWithPaddingAndTheErrorCodes)
{
    // SP 800-38A F.2.5 / F.2.6 (CBC-AES256).
    const auto key = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const auto iv = Hex("000102030405060708090a0b0c0d0e0f");
    const auto plain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                           "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const std::string cipher = "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                               "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
    AesContext enc, dec;
    AesSetUp(enc, 0, key.data(), 32, iv.data());
    AesSetUp(dec, 1, key.data(), 32, iv.data());

    std::vector<uint8_t> out(80);
    // Padding is added even when the input fills its blocks: 64 bytes are four full blocks, so a
    // fifth is written and out must hold 80.
    ASSERT_EQ(AesCbcEncrypt(enc, plain.data(), 64, out.data()), 80); // a whole block of padding
    EXPECT_EQ(ToHex(out.data(), 64), cipher);

    // F.2.6 block by block, then the padded whole.
    const auto c = Hex(cipher.c_str());
    // AesDecryptBlock does not chain, so the loop does it by hand: each deciphered block is
    // combined with the enciphered block before it, the first one with the iv.
    uint8_t chain[16];
    std::copy(iv.begin(), iv.end(), chain);
    for (int b = 0; b < 4; ++b) {
        uint8_t p[16];
        AesDecryptBlock(dec, c.data() + 16 * b, p);
        for (int i = 0; i < 16; ++i)
            p[i] ^= chain[i];
        EXPECT_EQ(ToHex(p, 16), ToHex(plain.data() + 16 * b, 16));
        std::copy(c.data() + 16 * b, c.data() + 16 * b + 16, chain);
    }
    std::vector<uint8_t> back(80);
    // Uses the context that just went through the block loop. The first 16 bytes come out right
    // only if those calls left its starting vector alone.
    ASSERT_EQ(AesCbcDecrypt(dec, out.data(), 80, back.data()), 64);
    EXPECT_EQ(ToHex(back.data(), 64), ToHex(plain.data(), 64));

    // Codes of the two routines.
    std::vector<uint8_t> buf(64);
    // The return value is the padded length, always above the input length: 16 bytes become 32,
    // and 5 become 16. Null or empty input gives 0, which is not one of the error codes.
    EXPECT_EQ(AesCbcEncrypt(enc, plain.data(), 16, buf.data()), 32);
    EXPECT_EQ(AesCbcEncrypt(enc, plain.data(), 5, buf.data()), 16);
    EXPECT_EQ(AesCbcEncrypt(enc, nullptr, 16, buf.data()), 0);
    EXPECT_EQ(AesCbcEncrypt(enc, plain.data(), 0, buf.data()), 0);
    // The two routines report a context of the wrong direction differently: enciphering answers
    // "not ready", deciphering has a code of its own.
    EXPECT_EQ(AesCbcEncrypt(dec, plain.data(), 16, buf.data()), kAesErrorNotReady);
    EXPECT_EQ(AesCbcDecrypt(dec, out.data(), 17, buf.data()), kAesErrorLength);
    EXPECT_EQ(AesCbcDecrypt(dec, nullptr, 16, buf.data()), 0);
    EXPECT_EQ(AesCbcDecrypt(enc, out.data(), 16, buf.data()), kAesErrorNotDecipher);
    // This block deciphers to the first 16 plain bytes, which end in 0x2a. That is 42, more than a
    // block's 16, so it can't be a padding count.
    EXPECT_EQ(AesCbcDecrypt(dec, c.data(), 16, buf.data()), kAesErrorLength) << "a block without valid padding";
    AesContext unready = enc;
    // State 0 means ready, as the block test asserts after AesSetUp. Any use of the copy must now
    // be refused, in both directions.
    unready.state = 1;
    EXPECT_EQ(AesCbcEncrypt(unready, plain.data(), 16, buf.data()), kAesErrorNotReady);
    EXPECT_EQ(AesCbcDecrypt(unready, out.data(), 16, buf.data()), kAesErrorNotReady);
    AesContext ecb = dec;
    ecb.mode = 2;
    EXPECT_EQ(AesCbcDecrypt(ecb, out.data(), 16, buf.data()), kAesErrorMode);
    // The assignment overwrites the mode along with everything else, so it has to be set again.
    ecb = enc;
    ecb.mode = 2;
    EXPECT_EQ(AesCbcEncrypt(ecb, plain.data(), 16, buf.data()), kAesErrorMode);
}

// Gives each test its own settings file in a scratch directory. Storing, loading and direct edits
// of the value all go through the one profile object, so a test can damage the text between a
// store and a load.
class MapTokenStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = vokt::test::ScratchDir("map_token");
        ini = QString::fromStdString(dir + "/vokt-pro.ini");
        profile = std::make_unique<CProfileStore>(ini);
    }
    QString Stored() const { return profile->GetProfileString("Options", "AoM"); }

    std::string dir;
    QString ini;
    std::unique_ptr<CProfileStore> profile;
};

TEST_F(MapTokenStore, APastedTokenIsStoredEncipheredAndLoadsBack)
{
    ScopedUserName user(QStringLiteral("alice"));
    // Pasted with blanks, a tab and line breaks, as copied from a web page.
    QString pasted =
        QStringLiteral("  ") + kToken.left(40) + QStringLiteral("\r\n\t") + kToken.mid(40) + QStringLiteral(" \n");
    QApplication::clipboard()->setText(pasted);
    CSetMapToken dlg;
    // An empty box at the start proves that the text read later came from the clipboard through
    // OnPaste.
    EXPECT_TRUE(dlg.Edit()->toPlainText().isEmpty()) << "the box starts empty";
    dlg.OnPaste();
    // The handlers are called directly, without a modal loop, so the outcome is read from
    // result().
    dlg.OnOK();
    ASSERT_EQ(dlg.result(), QDialog::Accepted);
    ASSERT_EQ(dlg.GetToken(), kToken);

    // Must exist before StoreMapToken is called, as the checks below read the message box request
    // from it.
    CMessageBoxRecorder boxes;
    ASSERT_TRUE(StoreMapToken(dlg.GetToken(), nullptr, *profile));
    ASSERT_EQ(boxes.Requests().size(), 1u);
    EXPECT_EQ(boxes.Requests()[0].caption, "Token Stored");
    EXPECT_EQ(boxes.Requests()[0].text, "The Access Token has been stored.");
    EXPECT_EQ(boxes.Requests()[0].Icon(), MB_ICONINFORMATION);

    const QString aom = Stored();
    // 89 characters and a closing NUL make 90 bytes, padded to 96. The sum byte in front makes 97,
    // at two digits each 194.
    ASSERT_EQ(aom.size(), 194);
    EXPECT_EQ(aom, aom.toUpper());
    // fromHex drops foreign characters, so the round trip gives back the same text only if there
    // were none.
    EXPECT_TRUE(QByteArray::fromHex(aom.toLatin1()).toHex().toUpper() == aom.toLatin1()) << "hex digits only";

    // The settings file holds no trace of the token and stays private.
    profile->Flush();
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_FALSE(f.readAll().contains(kToken.toUtf8()));
    struct stat st {
    };
    ASSERT_EQ(stat(ini.toLocal8Bit().constData(), &st), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    QString token;
    EXPECT_EQ(LoadMapToken(*profile, token), MapTokenLoad::Loaded);
    EXPECT_EQ(token, kToken);
    profile->WriteProfileString("Options", "AoM", aom.toLower());
    EXPECT_EQ(LoadMapToken(*profile, token), MapTokenLoad::Loaded) << "lower-case digits are read too";
    EXPECT_EQ(token, kToken);
}

TEST_F(MapTokenStore, OpensslDeciphersTheStoredBytesWithTheKeySettings)
{
    ScopedUserName user(QStringLiteral("bob"));
    CMessageBoxRecorder boxes;
    ASSERT_TRUE(StoreMapToken(kToken, nullptr, *profile));
    // Undoes the outer layers by hand so that openssl sees plain AES-256-CBC output. First the
    // leading sum byte goes.
    QByteArray bytes = QByteArray::fromHex(Stored().toLatin1()).mid(1);
    const QByteArray name = MapTokenUserName();
    // Combining with the name a second time cancels the first. The last four enciphered bytes are
    // never touched, so at most 92 of the 96 are changed.
    for (qsizetype k = 0; k < std::min<qsizetype>(name.size(), bytes.size() - 4); ++k)
        bytes[k] = char(bytes[k] ^ name[k]);
    const std::string in = dir + "/token.bin";
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before openssl opens it.
        std::ofstream(in, std::ios::binary).write(bytes.constData(), bytes.size());
    }
    int rc = -1;
    const std::string out =
        vokt::test::RunCommand("openssl enc -d -aes-256-cbc -K " + MapTokenKey(*profile).toHex().toStdString() +
                                   " -iv " + MapTokenIv(*profile).toHex().toStdString() + " -in " + in,
                               &rc);
    ASSERT_EQ(rc, 0);
    // openssl removes the padding but keeps the NUL, which was enciphered as part of the token.
    EXPECT_EQ(out, kToken.toStdString() + std::string(1, '\0'));

    // The key and vector are settings: other values make the old text unreadable, and new tokens use them.
    profile->WriteProfileBinary("Options", "AoMKey", QByteArray(32, '\x11'));
    QString token;
    // The sum covers the enciphered bytes and still matches under the new key, so the refusal has
    // to come from the deciphering step.
    EXPECT_NE(LoadMapToken(*profile, token), MapTokenLoad::Loaded);
    ASSERT_TRUE(StoreMapToken(kToken, nullptr, *profile));
    EXPECT_EQ(LoadMapToken(*profile, token), MapTokenLoad::Loaded);
    EXPECT_EQ(token, kToken);
}

TEST_F(MapTokenStore, RefusalsAndDamagedValues)
{
    ScopedUserName user(QStringLiteral("carol"));
    CMessageBoxRecorder boxes;
    ASSERT_TRUE(StoreMapToken(kToken, nullptr, *profile));
    const QString good = Stored();

    // Wrong lengths are refused and the stored value stays.
    for (const QString &bad : {kToken.left(88), kToken + QStringLiteral("x"), QString()}) {
        // Cleared on each pass, so that the count of one below stands for this refusal alone.
        boxes.Clear();
        EXPECT_FALSE(StoreMapToken(bad, nullptr, *profile));
        ASSERT_EQ(boxes.Requests().size(), 1u);
        EXPECT_EQ(boxes.Requests()[0].caption, "Invalid Token");
        EXPECT_EQ(boxes.Requests()[0].text, "The Access Token seems to be invalid.");
        EXPECT_EQ(boxes.Requests()[0].Icon(), MB_ICONERROR);
        EXPECT_EQ(Stored(), good);
    }

    struct Case {
        const char *what;
        QString value;
        MapTokenLoad result;
    };
    QString changed = good;
    // Picks a digit that differs whatever was there. Digit 100 lies in byte 50, past the sum byte,
    // so the stored sum no longer matches.
    changed[100] = changed[100] == u'0' ? u'1' : u'0';
    QString nonHex = good;
    nonHex[50] = u'G';
    const Case cases[] = {
        {"absent", QString(), MapTokenLoad::Missing},
        {"63 characters", good.left(63), MapTokenLoad::Missing},
        {"not hex", nonHex, MapTokenLoad::Missing},
        {"one digit changed", changed, MapTokenLoad::Unreadable},
        {"cut short but summing", QString(), MapTokenLoad::Unreadable},
        {"an odd last character", good + QStringLiteral("7"), MapTokenLoad::Loaded},
    };
    // Taken by copy because the value of one case is worked out inside the loop.
    for (Case c : cases) {
        if (QString(c.what) == "cut short but summing") {
            // 64 bytes of enciphered text with a matching sum: too short to be a token.
            QByteArray b = QByteArray::fromHex(good.toLatin1()).mid(1, 64);
            uint8_t sum = 0;
            for (char x : b)
                sum = uint8_t(sum + uint8_t(x));
            b.prepend(char(sum));
            c.value = QString::fromLatin1(b.toHex().toUpper());
        }
        // A null string stands for "no such entry", so the value is deleted rather than written as
        // empty text.
        if (c.value.isNull())
            profile->DeleteValue("Options", "AoM");
        else
            profile->WriteProfileString("Options", "AoM", c.value);
        QString token;
        EXPECT_EQ(LoadMapToken(*profile, token), c.result) << c.what;
        if (c.result == MapTokenLoad::Loaded) {
            EXPECT_EQ(token, kToken) << c.what;
        } else {
            EXPECT_TRUE(token.isEmpty()) << c.what;
        }
    }
}

TEST_F(MapTokenStore, TheValueIsBoundToTheUserName)
{
    CMessageBoxRecorder boxes;
    {
        ScopedUserName user(QStringLiteral("dave"));
        ASSERT_TRUE(StoreMapToken(kToken, nullptr, *profile));
    }
    {
        ScopedUserName other(QStringLiteral("mallory"));
        QString token;
        const MapTokenLoad r = LoadMapToken(*profile, token);
        // A wrong name garbles only the leading bytes it covers. The padding at the end may
        // survive, so deciphering can succeed with a wrong text, and either outcome is accepted.
        EXPECT_TRUE(r == MapTokenLoad::Unreadable || token != kToken);
    }
    // A name longer than the enciphered bytes: the same count is combined on both sides.
    const QString longName(60, u'n');
    // Storing and loading must stop at the same byte, here 92 of 96, or the end of the token and
    // its padding would be garbled.
    ScopedUserName user(longName);
    ASSERT_TRUE(StoreMapToken(kToken, nullptr, *profile));
    QString token;
    EXPECT_EQ(LoadMapToken(*profile, token), MapTokenLoad::Loaded);
    EXPECT_EQ(token, kToken);

    // The login name, when no test name is set, is the process owner's.
    SetMapTokenUserNameForTest(std::nullopt);
    EXPECT_GE(MapTokenUserName().size(), 4);
    // The two zero bytes belong to the name, but combining with zero changes nothing.
    EXPECT_TRUE(MapTokenUserName().endsWith(QByteArray(2, '\0')));
}

// The token box shows the pasted token as it is, line breaks and all, so the user can check it (a screen
// reader reads the same text); it is a box of several lines that scrolls sideways, where Return starts a
// new line instead of closing the dialog. OK stores the token without the breaks.
TEST_F(MapTokenStore, TheTokenBoxShowsThePastedTokenForTheUserToCheck)
{
    ScopedUserName user(QStringLiteral("dave"));
    const QString pasted = kToken.left(50) + QStringLiteral("\n") + kToken.mid(50);
    QApplication::clipboard()->setText(pasted);
    CMessageBoxRecorder boxes;

    QString read, afterReturn;
    bool sideways = false, openAfterReturn = false, seen = false;
    QTimer poll;
    // SetMapTokenFromDialog blocks until the dialog closes, so the timer drives the dialog from
    // within that wait and leaves its findings in the locals for the checks afterwards.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<CSetMapToken *>(QApplication::activeModalWidget());
        // Ticks go on before the dialog is up and after it has been handled; it must be driven
        // only once, or the text would be pasted twice.
        if (seen || !dialog)
            return;
        seen = true;
        QWidget *box = dialog->findChild<QWidget *>(QStringLiteral("1167"));
        auto *paste = dialog->findChild<QPushButton *>(QStringLiteral("3"));
        auto *ok = dialog->findChild<QPushButton *>(QStringLiteral("1"));
        if (!box || !paste || !ok) {
            // Closes the dialog when a control is not found, so that the test fails on its checks
            // instead of hanging.
            dialog->reject();
            return;
        }
        QTest::mouseClick(paste, Qt::LeftButton);
        // What the box offers a reader: its text, as the screen reader's text interface gives it.
        auto shown = [&] {
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(box);
            if (!a || !a->textInterface())
                return QString();
            QString t = a->textInterface()->text(0, a->textInterface()->characterCount());
            // The text interface may separate paragraphs with U+2029, so it is turned into the
            // line feed used in the expected text.
            return t.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        };
        read = shown();
        for (QScrollBar *bar : box->findChildren<QScrollBar *>())
            sideways |= bar->orientation() == Qt::Horizontal && bar->isVisible();
        box->setFocus();
        // Moves the cursor to the end first, so that Return adds exactly one line break after the
        // pasted text.
        QTest::keyClick(box, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(box, Qt::Key_Return);
        // Read before OK is clicked, since OK closes the dialog as well.
        openAfterReturn = dialog->isVisible();
        afterReturn = shown();
        if (dialog->isVisible())
            QTest::mouseClick(ok, Qt::LeftButton);
    });
    poll.start(10);
    SetMapTokenFromDialog(nullptr, *profile);
    poll.stop();

    ASSERT_TRUE(seen);
    EXPECT_EQ(read, pasted);
    EXPECT_TRUE(sideways) << "a horizontal scroll bar";
    EXPECT_TRUE(openAfterReturn) << "Return closed the dialog";
    EXPECT_EQ(afterReturn, pasted + QStringLiteral("\n"));
    ASSERT_FALSE(boxes.Requests().empty());
    EXPECT_EQ(boxes.Requests().back().caption, "Token Stored");
    QString token;
    EXPECT_EQ(LoadMapToken(*profile, token), MapTokenLoad::Loaded);
    // The box held 91 characters, the token and two line breaks; the 89 of the token are what was
    // stored.
    EXPECT_EQ(token, kToken);
}
