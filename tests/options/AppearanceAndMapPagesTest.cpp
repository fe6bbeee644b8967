// The Appearance page's logo Browse (through its picker hook, here a fake that answers with a path) with
// files that do not load, a path longer than the old 260-character buffer, and text heights typed with two
// decimals; and the Display Map page's token buttons acting on the settings file at once.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include "foundation/ErrorTexts.h"
#include "foundation/LastError.h"
#include "options/OptAddons.h"
#include "options/OptBurnAppearance.h"
#include "options/OptionHooks.h"
#include "options/TreePropSheet.h"
#include "platform/ProfileStore.h"
#include "tests/common/TestSupport.h"
#include "tests/options/DecoderTestSupport.h"

using namespace decoders_test;

namespace
{

// These tests drive the Appearance and Display Map option pages through their widgets and
// handlers, then check what the pages or the settings file hold. The Appearance tests seed the
// page with SetLogo or SetFont, show the sheet, act on a box or on Browse, close with OK or Cancel
// and read back through GetLogo or GetFont. The Display Map tests share one profile store with the
// page and compare it with what reaches the disk. The logo picker and the token setter are hooks
// set outside the page, so whoever installs one must clear it again.
constexpr int kLogoPath = 1282, kBrowse = 1283, kHeight = 1127;

// The picker answers with the next path, or refuses when there is none.
struct FakePicker {
    explicit FakePicker(QStringList answers) : m_answers(std::move(answers))
    {
        // The hook captures this, so the fake must stay where it was built and live through each
        // Browse click. The destructor clears the hook before the answers go.
        SetLogoImagePicker([this](QWidget *, QString &path) {
            asked << path;
            // Refusing leaves path as the page passed it in. With one answer in the list, the
            // first click gets it and a second click is refused.
            if (m_answers.isEmpty())
                return false;
            path = m_answers.takeFirst();
            return true;
        });
    }
    ~FakePicker() { SetLogoImagePicker({}); }
    QStringList asked;

private:
    QStringList m_answers;
};

struct AppearanceSheet {
    AppearanceSheet()
    {
        sheet.SetTreeMode();
        page.m_advanced = true;
        sheet.AddPage(&page);
    }
    // Opens the sheet on the page, once its values are in.
    void Show() { sheet.show(); }
    QString LogoBox() { return page.ItemAs<QLineEdit>(kLogoPath)->text(); }
    // Members are destroyed in reverse order, so the page goes before the sheet that holds its
    // address. If the sheet has become its Qt parent, the page then detaches itself instead of
    // being deleted as a member by that parent.
    COptionsSheet sheet{QStringLiteral("Options")};
    COptBurnAppearance page;
};

// The format is given explicitly, so the file is a PNG whatever its suffix. A failed save is only
// an EXPECT, because ASSERT needs a function returning void.
QString WritePng(const QString &path)
{
    QImage image(32, 16, QImage::Format_ARGB32);
    image.fill(QColor(200, 40, 40, 128));
    EXPECT_TRUE(image.save(path, "PNG")) << path.toStdString();
    return path;
}

} // namespace

// Each case starts from a logo that loads, browses to one that does not, and must end with one
// error box and the old path both in the edit box and in the page.
TEST(AppearancePage, BrowseToFilesThatDoNotLoadKeepsTheOldPathAndSaysWhy)
{
    const QString dir = QString::fromStdString(vokt::test::ScratchDir("appearance-browse"));
    const QString good = WritePng(dir + "/logo.png");
    // The name ends in .png but the content is text, so only looking into the file can reveal that
    // it is no image.
    const QString text = dir + "/notes.png";
    {
        // The inner scope closes the file, which writes the words out before the page reads them.
        QFile f(text);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("these are words, not pixels\n");
    }
    QDir().mkpath(dir + "/folder.png");
    // The three cases fail in different ways: a file with the wrong content, a path that exists
    // but is a folder, and a path that does not exist. The last reason is built from the system
    // error text, so it follows that text's wording.
    struct Case {
        QString path;
        QString reason;
    } cases[] = {
        {text, " - the file type is not a supported png, gif, jpg or tif file"},
        {dir + "/folder.png", " - the pathname supplied is not a file"},
        {dir + "/missing.png", " - " + GetLastErrorText(ERROR_FILE_NOT_FOUND)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        BoxAnswers boxes;
        AppearanceSheet s;
        s.page.SetLogo(good, 0, 100);
        s.Show();
        // Without this check the later comparisons with the old path could pass or fail for
        // reasons unrelated to Browse.
        ASSERT_EQ(s.LogoBox(), good);
        FakePicker picker({c.path});
        s.page.ItemAs<QPushButton>(kBrowse)->click();
        ASSERT_EQ(boxes.Requests().size(), 1u);
        const MessageBoxRequest r = boxes.Requests()[0];
        EXPECT_EQ(r.caption, "Error opening logo image file");
        EXPECT_EQ(r.Icon(), UINT(MB_ICONERROR));
        EXPECT_EQ(r.text, "Could not open/read logo image file" + c.reason + "\r\n\r\n" + c.path);
        EXPECT_EQ(s.LogoBox(), good);
        // The edit box and the page's stored logo are checked separately: OK must not bring the
        // refused path in after the box has kept the old one.
        s.sheet.OkButton()->click();
        QString path;
        int transparency = 0, height = 0;
        s.page.GetLogo(path, transparency, height);
        EXPECT_EQ(path, good);
    }
}

TEST(AppearancePage, ALongLogoPathIsKeptWholeAndCancelKeepsTheOldOne)
{
    QString dir = QString::fromStdString(vokt::test::ScratchDir("appearance-long"));
    // Each round adds 36 characters, so a 40-character scratch path becomes 40 + 8 * 36 = 328. The
    // length comes from depth, as each folder name has only 35 characters and stays within usual
    // file name limits.
    while (dir.size() < 300)
        dir += "/a-rather-long-folder-name-for-logos";
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString logo = WritePng(dir + "/logo.png");
    ASSERT_GT(logo.size(), 300);

    BoxAnswers boxes;
    {
        AppearanceSheet s;
        s.page.SetLogo(QString(), 0, 100);
        s.Show();
        FakePicker picker({logo});
        s.page.ItemAs<QPushButton>(kBrowse)->click();
        EXPECT_EQ(s.LogoBox(), logo);
        s.sheet.OkButton()->click();
        QString path;
        int transparency = 0, height = 0;
        s.page.GetLogo(path, transparency, height);
        EXPECT_EQ(path, logo);
    }
    {
        // The box shows the new path before Cancel, which proves that Browse worked and that it is
        // Cancel that discards the choice. The old path is only compared as text.
        AppearanceSheet s;
        s.page.SetLogo(QStringLiteral("/old/logo.png"), 0, 100);
        s.Show();
        FakePicker picker({logo});
        s.page.ItemAs<QPushButton>(kBrowse)->click();
        EXPECT_EQ(s.LogoBox(), logo);
        s.sheet.CancelButton()->click();
        QString path;
        int transparency = 0, height = 0;
        s.page.GetLogo(path, transparency, height);
        EXPECT_EQ(path, "/old/logo.png");
    }
    EXPECT_TRUE(boxes.Requests().empty());
}

TEST(AppearancePage, TypedHeightsRoundToTenthsAndBadOnesAreRefused)
{
    const struct {
        const char *typed;
        int stored; // in tenths of a percent; 0: refused on leaving
    } cases[] = {{"5.04", 50}, {"5.06", 51}, {"12", 120}, {"0.5", 0}, {"abc", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        BoxAnswers boxes;
        AppearanceSheet s;
        s.page.SetFont(0, QStringLiteral("Sans"), 50);
        s.Show();
        QLineEdit *box = s.page.ItemAs<QLineEdit>(kHeight);
        ASSERT_NE(box, nullptr);
        box->setText(QString::fromLatin1(c.typed));
        s.sheet.OkButton()->click();
        // A refused height keeps the sheet open after OK with one message, so Cancel has to close
        // it before the next case.
        if (c.stored == 0) {
            EXPECT_TRUE(s.sheet.isVisible());
            ASSERT_EQ(boxes.Requests().size(), 1u);
            EXPECT_EQ(boxes.Requests()[0].caption, AppTitle());
            s.sheet.CancelButton()->click();
            continue;
        }
        EXPECT_FALSE(s.sheet.isVisible());
        QString face;
        int height = 0, style = 0;
        s.page.GetFont(face, height, style);
        EXPECT_EQ(height, c.stored);
    }
}

TEST(DisplayMapPage, TokenButtonsActOnTheFileAtOnce)
{
    const QString dir = QString::fromStdString(vokt::test::ScratchDir("display-map"));
    const QString ini = dir + "/vokt-pro.ini";
    // A token left by an earlier run would spoil the first block, which needs a file with nothing
    // stored.
    QFile::remove(ini);
    CProfileStore store(ini);
    int setterRuns = 0;
    // The lambda holds references to the local store and counter, so the hook has to be cleared
    // before this test returns.
    SetMapTokenSetter([&](QWidget *, CProfileStore &profile) {
        EXPECT_EQ(&profile, &store);
        ++setterRuns;
        store.WriteProfileString(QStringLiteral("Options"), QStringLiteral("AoM"), QStringLiteral("pk.token"));
        // The checks read the file through a new store, so the token must be on disk and not only
        // in memory.
        store.Flush();
    });

    COptionsSheet sheet(QStringLiteral("Options"));
    sheet.SetTreeMode();
    COptAddons addons;
    COptAddonsDisplayMap page;
    page.m_profile = &store;
    sheet.AddPage(&addons);
    sheet.AddPage(&page);
    sheet.show();
    ASSERT_TRUE(sheet.SetActivePage(&page));
    // Each call opens the file afresh, so it sees what was really written and not what the page's
    // store remembers.
    auto stored = [&] { return CProfileStore(ini).GetValueType(QStringLiteral("Options"), QStringLiteral("AoM")); };

    // Clear with nothing stored still reports the clearing.
    {
        BoxAnswers boxes;
        page.OnClearTokens();
        ASSERT_EQ(boxes.Requests().size(), 1u);
        EXPECT_EQ(boxes.Requests()[0].caption, "Tokens Cleared");
        EXPECT_EQ(boxes.Requests()[0].text, "The Access Tokens have been cleared.");
    }
    // Agree runs the token setter; the disclaimer's buttons and its help.
    {
        BoxAnswers boxes;
        boxes.Answer("Disclaimer", IDYES);
        page.OnSetToken();
        ASSERT_EQ(boxes.Requests().size(), 1u);
        const MessageBoxRequest r = boxes.Requests()[0];
        // The default button is Disagree, so a plain Enter does not accept the disclaimer.
        EXPECT_EQ(r.DefaultButton(), IDNO);
        EXPECT_EQ(r.helpTopic, 1008u);
        EXPECT_EQ(r.buttonTexts, (std::vector<std::pair<int, QString>>{{IDYES, QStringLiteral("Agree")},
                                                                       {IDNO, QStringLiteral("Disagree")}}));
        EXPECT_EQ(setterRuns, 1);
        EXPECT_NE(stored(), ProfileValueType::None);
    }
    // Disagree deletes the token without a message; Cancel of the sheet does not bring it back.
    {
        BoxAnswers boxes;
        boxes.Answer("Disclaimer", IDNO);
        page.OnSetToken();
        // The single request is the disclaimer itself; a message about the deletion would make it
        // two.
        EXPECT_EQ(boxes.Requests().size(), 1u);
        EXPECT_EQ(setterRuns, 1);
        EXPECT_EQ(stored(), ProfileValueType::None);
    }
    sheet.CancelButton()->click();
    EXPECT_EQ(stored(), ProfileValueType::None);
    SetMapTokenSetter({});
}

TEST(DisplayMapPage, AFailedClearingIsReportedAsAnError)
{
    // The settings file lies below a plain file: the token is in memory but can never be written away.
    const QString dir = QString::fromStdString(vokt::test::ScratchDir("display-map-fail"));
    {
        // A plain file cannot act as a folder, so any path below it fails to open, whatever the
        // user's rights.
        QFile blocker(dir + "/blocker");
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    CProfileStore store(dir + "/blocker/vokt-pro.ini");
    store.WriteProfileString(QStringLiteral("Options"), QStringLiteral("AoM"), QStringLiteral("pk.token"));
    EXPECT_FALSE(store.Flush());
    // The failed flush must leave the token in memory, or the page would have nothing to clear.
    EXPECT_NE(store.GetValueType(QStringLiteral("Options"), QStringLiteral("AoM")), ProfileValueType::None);
    COptAddonsDisplayMap page;
    page.m_profile = &store;
    page.CreatePageWindow();
    BoxAnswers boxes;
    page.OnClearTokens();
    ASSERT_EQ(boxes.Requests().size(), 1u);
    EXPECT_NE(boxes.Requests()[0].caption, "Tokens Cleared");
    EXPECT_EQ(boxes.Requests()[0].Icon(), UINT(MB_ICONERROR));
}
