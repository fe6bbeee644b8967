// Tools > Options on the main window with a file open: a renderer and a date-format change reach the DV
// player without closing the file, a renderer the HDV decoder refuses is put back (also after a restart),
// a frame-number-only change does not recue, a scene mask without a scan is only stored, and Cancel leaves
// the settings file as it was.
#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/VOKTDlg.h"
#include "controls/NiceSliderCtrl.h"
#include "dv/DVMetaPanel.h"
#include "dv/DVPlayerGraph.h"
#include "dv/DVVideoMetaTrans.h"
#include "hdv/M2TPlayerGraph.h"
#include "map/MapToken.h"
#include "map/SetMapToken.h"
#include "options/DecoderSelect.h"
#include "options/TreePropSheet.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "platform/codecs/CodecIds.h"
#include "platform/graph/FilterGraph.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/hdv/FussyDecoder.h"

namespace {

// Page indexes of the Options sheet and the ids of the controls the tests use.
constexpr int kGeneralPage = 0, kRenderingPage = 4, kScenesPage = 5;
// These are control ids and not the values stored for them: choosing kMmDd stores DateFormat 2,
// and kVmr9Windowless stores Renderer 2.
constexpr int kMmDd = 1028, kFrameNumber = 1033;
constexpr int kVmr9Windowless = 1064, kEvr = 1070;
constexpr int kSceneTimecode = 1035;

// Counts the recues and still performs them, so a test can tell a setting that was merely stored
// from one that reached the player.
class OptionsDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;
    void Recue() override
    {
        ++recues;
        CVOKTDlg::Recue();
    }
    // A running total for the life of one dialog. Opening a file does not reset it, so tests
    // compare against the sum so far; a dialog made by Start() begins at 0 again.
    int recues = 0;
};

// The recorder is declared before the dialog and so exists when Start() builds it; on destruction
// the dialog goes first, while the profile and the recorder are still there.
struct OptionsCommandFixture {
    explicit OptionsCommandFixture(const std::string& name)
        : dir(QString::fromStdString(vokt::test::ScratchDir(name))), profile(dir + "/vokt-pro.ini")
    {
        Start();
    }
    void Start()
    {
        // The new dialog is constructed before the assignment destroys an old one. A test that
        // plays a restart therefore resets dlg first, so that two windows do not share the
        // profile.
        dlg = std::make_unique<OptionsDlg>(profile);
        dlg->SetScreenSizeForLayout(QSize(1600, 1000));
        dlg->OnInitDialog();
        dlg->show();
        // Drops the boxes of the start, so that counts in the tests begin at zero.
        boxes.Clear();
    }
    void Open(const char* file)
    {
        vokt::test::ChooseInNextFileDialog(QString::fromStdString(vokt::test::Media(file)));
        dlg->CommandAction(ID_FILE_OPEN)->trigger();
    }
    // Tools > Options with the sheet driven by `act` from inside its loop; false when no sheet opened.
    bool Options(const std::function<void(COptionsSheet&)>& act)
    {
        bool acted = false;
        // The command below does not return while the sheet is open, so the sheet can be reached
        // only by something its own event loop runs, here a timer.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* sheet = qobject_cast<COptionsSheet*>(QApplication::activeModalWidget());
            if (acted || !sheet || !sheet->isVisible()) return;
            // Set before act runs, so that a later tick which still finds the sheet does not drive
            // it a second time.
            acted = true;
            act(*sheet);
        });
        poll.start(10);
        // Returns once the sheet has closed, so act has to end with OK or Cancel; otherwise the
        // test would hang here.
        dlg->CommandAction(ID_TOOLS_OPTIONS)->trigger();
        return acted;
    }
    // A failed ASSERT leaves this function but not the caller's lambda, which goes on to press OK
    // or Cancel, so the sheet closes even when a control is not found.
    static void Click(COptionsSheet& sheet, int page, int id)
    {
        ASSERT_TRUE(sheet.SetActivePage(page));
        auto* b = sheet.GetPage(page)->ItemAs<QAbstractButton>(id);
        ASSERT_NE(b, nullptr) << id;
        // click() does nothing on a disabled button; without this check the failure would surface
        // later as a setting that did not change.
        ASSERT_TRUE(b->isEnabled()) << id;
        b->click();
    }
    // A separate store is opened on the file, so the value comes from what was written and not
    // from the fixture's own store. A missing entry gives 0xFFFF, which differs from the small
    // values expected.
    DWORD Stored(const char* name) { return CProfileStore(profile.FilePath()).GetProfileInt(kOptionsSection, name, 0xFFFF); }
    QByteArray FileBytes() const
    {
        QFile f(profile.FilePath());
        // A file that cannot be opened reads as an empty array.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString dir;
    CProfileStore profile;
    CMessageBoxRecorder boxes;
    std::unique_ptr<OptionsDlg> dlg;
};

int GraphStateOptionsCommand(CDVPlayerGraph* g)
{
    ComPtr<IMediaControl> control = ComPtr<IGraphBuilder>(g->Graph()).As<IMediaControl>();
    OAFilterState s = -1;
    // GetState() may wait up to 2000 ms for a state change to finish. The -1 returned on failure
    // is none of the filter states, so it cannot pass for State_Paused or State_Running.
    if (!control || FAILED(control->GetState(2000, &s))) return -1;
    return int(s);
}

int64_t Frame(CDVPlayerGraph* g)
{
    // The -1 remains if the call writes nothing, so waits for a frame above 0 simply go on until a
    // picture has been reached.
    int64_t f = -1;
    g->GetCurrentFrame(&f);
    return f;
}

CLSID ClassOf(IBaseFilter* f)
{
    // A null filter gives GUID_NULL, which matches no renderer class, so a missing renderer fails
    // the comparison instead of crashing.
    CLSID c = GUID_NULL;
    if (f) f->GetClassID(&c);
    return c;
}

// The date the DV panel drew last, once it is there.
QString WaitForDate(CDVPlayerGraph* g, const std::function<bool(const QString&)>& ok, int ms = 30000)
{
    QString date;
    (void)QTest::qWaitFor([&] {
        // The text is read again on each turn because the panel is drawn while events are
        // processed. On a timeout the last text seen is returned, so a failed comparison shows
        // what was on the panel.
        date = g->MetaFilter()->LastTexts()[CDVMetaPanel::Date];
        return ok(date);
    }, ms);
    return date;
}

} // namespace

TEST(OptionsCommand, RendererAndDateFormatReachThePausedDvPlayerWithoutClosingTheFile)
{
    OptionsCommandFixture f("options-dv");
    // The test picks the VMR9 renderer later, so it stops here if the mask does not offer it.
    ASSERT_NE(f.dlg->RendererMask() & kRendererMaskVmr9, 0);
    // Set in memory before the file is opened, so the first player is built with them. Value 5
    // gives the EVR class checked below, and date format 1 puts the day first.
    f.dlg->Settings().Renderer = 5;
    f.dlg->Settings().DateFormat = 1;
    f.Open("dv625_type2.avi");
    CDVPlayerGraph* g = f.dlg->DVGraph();
    ASSERT_NE(g, nullptr);
    // Waiting for a frame above 0 makes the later position check meaningful: a player rebuilt at
    // the start of the file would then differ from the remembered frame.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Frame(g) > 0; }, 30000)) << "the file plays";
    f.dlg->CommandAction(ID_PLAY_PAUSE)->trigger(); // playing: pauses
    ASSERT_EQ(GraphStateOptionsCommand(g), State_Paused);
    const int64_t at = Frame(g);
    EXPECT_EQ(ClassOf(g->VideoRenderer()), CLSID_EnhancedVideoRenderer);
    const QString before = WaitForDate(g, [](const QString& d) { return !d.isEmpty(); });
    // Two slashes guarantee three parts, which the indexing of dmy further down relies on.
    ASSERT_EQ(before.count('/'), 2) << before.toStdString();
    const QStringList dmy = before.split('/');

    // Both changes are confirmed by a single OK, so renderer and date format have to be applied
    // together.
    ASSERT_TRUE(f.Options([](COptionsSheet& sheet) {
        OptionsCommandFixture::Click(sheet, kRenderingPage, kVmr9Windowless);
        OptionsCommandFixture::Click(sheet, kGeneralPage, kMmDd);
        sheet.OkButton()->click();
    }));
    // Fetched again because applying the options may replace the player, and the old pointer must
    // not be used after that.
    g = f.dlg->DVGraph();
    ASSERT_NE(g, nullptr) << "the file stays open";
    EXPECT_EQ(f.dlg->GetGraphKind(), GraphKindDVAvi);
    EXPECT_EQ(GraphStateOptionsCommand(g), State_Paused);
    EXPECT_EQ(Frame(g), at);
    EXPECT_EQ(ClassOf(g->VideoRenderer()), CLSID_VideoMixingRenderer9);
    // The expected text is built from the one on the panel, so no date is written into the test:
    // 25/12/2006 would become 12/25/2006.
    const QString mdy = dmy[1] + "/" + dmy[0] + "/" + dmy[2];
    EXPECT_EQ(WaitForDate(g, [&](const QString& d) { return d == mdy; }), mdy);
    // Checked in both places: the settings record in memory here, and the file through Stored()
    // below.
    EXPECT_EQ(f.dlg->Settings().Renderer, 2);
    EXPECT_EQ(f.dlg->Settings().DateFormat, 2);
    EXPECT_EQ(f.Stored("Renderer"), 2u);
    EXPECT_EQ(f.Stored("DateFormat"), 2u);
    EXPECT_TRUE(f.boxes.Requests().empty());

    // While playing: the player is rebuilt playing, with the dates in the order chosen.
    f.dlg->CommandAction(ID_PLAY_PAUSE)->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Frame(g) > at; }, 30000)) << "the file plays on";
    ASSERT_EQ(GraphStateOptionsCommand(f.dlg->DVGraph()), State_Running);
    ASSERT_TRUE(f.Options([](COptionsSheet& sheet) {
        OptionsCommandFixture::Click(sheet, kGeneralPage, 1027); // dd/mm/yyyy
        sheet.OkButton()->click();
    }));
    g = f.dlg->DVGraph();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(GraphStateOptionsCommand(g), State_Running);
    EXPECT_TRUE(f.dlg->IsPlaying());
    // Compared with the very first text, which holds as long as the part of the clip played so far
    // stays on one recording date.
    EXPECT_EQ(WaitForDate(g, [&](const QString& d) { return d == before; }), before);
    EXPECT_EQ(f.Stored("DateFormat"), 1u);
    f.dlg->CommandAction(ID_PLAY_PAUSE)->trigger();
    ASSERT_EQ(GraphStateOptionsCommand(f.dlg->DVGraph()), State_Paused);

    // Cancel after edits leaves the record and the file as they were.
    f.dlg->SaveSettings();
    const QByteArray file = f.FileBytes();
    ASSERT_TRUE(f.Options([](COptionsSheet& sheet) {
        OptionsCommandFixture::Click(sheet, kRenderingPage, kEvr);
        OptionsCommandFixture::Click(sheet, kScenesPage, kSceneTimecode);
        sheet.CancelButton()->click();
    }));
    EXPECT_EQ(f.FileBytes(), file);
    EXPECT_EQ(f.dlg->Settings().Renderer, 2);
    EXPECT_EQ(ClassOf(f.dlg->DVGraph()->VideoRenderer()), CLSID_VideoMixingRenderer9);
}

TEST(OptionsCommand, ARefusedRendererIsPutBackAndAFrameNumberChangeDoesNotRecue)
{
    // Registered before the fixture because the settings below name this class and opening the
    // file has to find it.
    ASSERT_TRUE(hdvtest::RegisterFussyDecoder());
    OptionsCommandFixture f("options-hdv");
    // Refers into the current dialog and becomes invalid when dlg is reset at the end; after that
    // the settings are read through f.dlg again.
    AppSettings& s = f.dlg->Settings();
    s.Mpeg2.clsid = hdvtest::CLSID_FussyDecoder;
    s.Mpeg2.name = QStringLiteral("Fussy Decoder");
    s.Renderer = 2;
    // Puts renderer 2 into the file before it is refused a change, which gives the later check of
    // the stored value and the restart something to return to.
    f.dlg->SaveSettings();
    f.Open("hdv1080_short.m2t");
    ASSERT_NE(f.dlg->M2TGraph(), nullptr);
    // No box shows that the decoder accepts renderer 2, so the later failure belongs to the change
    // to EVR.
    ASSERT_TRUE(f.boxes.Requests().empty());

    // Only the frame-number display: stored, no recue.
    ASSERT_TRUE(f.Options([](COptionsSheet& sheet) {
        OptionsCommandFixture::Click(sheet, kGeneralPage, kFrameNumber);
        sheet.OkButton()->click();
    }));
    EXPECT_EQ(f.dlg->recues, 0);
    EXPECT_EQ(f.Stored("FPFrame"), 1u);

    // A date-format change recues the open player.
    ASSERT_TRUE(f.Options([](COptionsSheet& sheet) {
        OptionsCommandFixture::Click(sheet, kGeneralPage, kMmDd);
        sheet.OkButton()->click();
    }));
    EXPECT_EQ(f.dlg->recues, 1);

    // EVR: the fussy decoder refuses it; the old renderer stays, in the record and the file.
    ASSERT_TRUE(f.Options([](COptionsSheet& sheet) {
        OptionsCommandFixture::Click(sheet, kRenderingPage, kEvr);
        sheet.OkButton()->click();
    }));
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_EQ(f.boxes.Requests()[0].caption, "Failed to change renderer");
    EXPECT_TRUE(f.boxes.Requests()[0].text.startsWith("The selected renderer and the third-party video decoder"));
    EXPECT_EQ(f.boxes.Requests()[0].Icon(), UINT(MB_ICONWARNING));
    // The record, the file and the player are checked in turn, because putting back just one of
    // them would leave the next open or the next start with the refused renderer.
    EXPECT_EQ(s.Renderer, 2);
    EXPECT_EQ(f.Stored("Renderer"), 2u);
    ASSERT_NE(f.dlg->M2TGraph(), nullptr) << "the file stays open";
    EXPECT_EQ(f.dlg->M2TGraph()->RendererKind(), 2);
    EXPECT_EQ(f.dlg->recues, 1) << "no recue after a renderer change";

    // Destroyed before Start(), which would otherwise build the new dialog while the old one is
    // still alive.
    f.dlg.reset();
    f.Start();
    EXPECT_EQ(f.dlg->Settings().Renderer, 2);
}

TEST(OptionsCommand, ASceneMaskWithoutAScanIsOnlyStored)
{
    OptionsCommandFixture f("options-scenes");
    f.Open("dv625_scenes.dv");
    ASSERT_NE(f.dlg->DVGraph(), nullptr);
    // The case depends on this: no scan has been made yet, so the new mask has no scenes to be
    // applied to.
    ASSERT_FALSE(f.dlg->FileModel().m_scanned);
    const uint32_t mask = f.dlg->FileModel().m_sceneMask;
    ASSERT_TRUE(f.Options([](COptionsSheet& sheet) {
        OptionsCommandFixture::Click(sheet, kScenesPage, kSceneTimecode);
        sheet.OkButton()->click();
    }));
    // The checkbox adds bit 0 to whatever mask was there, so 6 would become 7. The same value has
    // to reach the settings, the file and the open file's model.
    EXPECT_EQ(f.dlg->Settings().SceneDetect, int(mask | 1));
    EXPECT_EQ(f.Stored("SceneDetect"), mask | 1);
    EXPECT_EQ(f.dlg->FileModel().m_sceneMask, mask | 1);
    EXPECT_FALSE(f.dlg->FileModel().m_scanned);
    EXPECT_EQ(f.dlg->recues, 0);
}

namespace {

// What a confirmation sheet showed: its title, its pages' titles, the active page and whether the tree is
// there.
struct SheetSeen {
    QString title;
    QStringList pages;
    QString active;
    bool tree = false;
};

// Runs `confirm` with the sheet answered by OK or Cancel; what it showed and what it returned.
SheetSeen Confirm(const std::function<bool()>& confirm, bool ok, bool* result)
{
    // The sheet is modal, so a timer reads and answers it while confirm() is still waiting. The
    // result is written once the sheet has closed.
    SheetSeen seen;
    bool acted = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* sheet = qobject_cast<COptionsSheet*>(QApplication::activeModalWidget());
        if (acted || !sheet || !sheet->isVisible()) return;
        acted = true;
        // Everything is copied before the button is pressed, since the sheet need not exist after
        // that.
        seen.title = sheet->windowTitle();
        for (int i = 0; i < sheet->GetPageCount(); ++i) seen.pages << sheet->GetPage(i)->Title();
        seen.active = sheet->GetActivePage()->Title();
        // A sheet without a tree and a sheet with a hidden one both count as having none.
        seen.tree = sheet->PageTree() && sheet->PageTree()->isVisible();
        (ok ? sheet->OkButton() : sheet->CancelButton())->click();
    });
    poll.start(10);
    *result = confirm();
    EXPECT_TRUE(acted);
    return seen;
}

} // namespace

TEST(OptionsCommand, TheToolsConfirmOnTheirOwnSheets)
{
    OptionsCommandFixture f("options-confirm");
    f.Open("dv625_type2.avi");
    ASSERT_EQ(f.dlg->GetGraphKind(), GraphKindDVAvi);
    // The lambdas in the table hold this reference, so the fixture must not restart its dialog
    // during the test.
    OptionsDlg& d = *f.dlg;
    const QStringList burn{"Burn-in", "Burn-in::Positioning", "Burn-in::Appearance"};
    struct Case {
        const char* name;
        std::function<bool()> confirm;
        QString title;
        QStringList pages;
        QString active;
        bool tree;
    } cases[] = {
        {"burn-in of a DV AVI", [&] { return d.ConfirmBurnInSettings(false, false); }, "Confirm Settings for Burn-in",
         QStringList{"Scenes"} + burn, "Burn-in", true},
        {"time stamp", [&] { return d.ConfirmBurnInSettings(true, false); }, "Confirm Settings for Time Stamping",
         QStringList{"Scenes"} + burn, "Burn-in", true},
        {"direct burn-in", [&] { return d.ConfirmBurnInSettings(false, true); }, "Confirm Settings for Burn-in",
         QStringList{"Scenes"} + burn, "Burn-in", true},
        {"split", [&] { return d.ConfirmSplitSheet(); }, "Confirm Settings for DV AVI File Splitting",
         {"Splitter"}, "Splitter", false},
        {"modify", [&] { return d.ConfirmModifySheet(); }, "Confirm Settings for Modifying DV Metadata",
         {"Modify Metadata"}, "Modify Metadata", false},
        {"export", [&] { return d.ConfirmExportSettings(false); }, "Confirm Settings for Exporting Metadata",
         {"Export Metadata", "Scenes"}, "Export Metadata", true},
        {"subtitles", [&] { return d.ConfirmExportSettings(true); }, "Confirm Settings for Subtitle Export",
         {"Export Subtitles"}, "Export Subtitles", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, because the OK of the case before may have saved settings.
        const QByteArray file = f.FileBytes();
        // Starts as true so that the false after Cancel must come from the call; that false in
        // turn makes the true after OK meaningful.
        bool result = true;
        SheetSeen seen = Confirm(c.confirm, false, &result);
        EXPECT_FALSE(result);
        EXPECT_EQ(seen.title, c.title);
        EXPECT_EQ(seen.pages, c.pages);
        EXPECT_EQ(seen.active, c.active);
        EXPECT_EQ(seen.tree, c.tree);
        EXPECT_EQ(f.FileBytes(), file) << "Cancel saves nothing";
        Confirm(c.confirm, true, &result);
        EXPECT_TRUE(result);
    }
    EXPECT_TRUE(f.boxes.Requests().empty());

    // Another family's burn-in adds the Output page.
    f.Open("hdv1080_short.m2t");
    ASSERT_NE(f.dlg->M2TGraph(), nullptr);
    bool result = false;
    const SheetSeen seen = Confirm([&] { return d.ConfirmBurnInSettings(false, false); }, true, &result);
    EXPECT_TRUE(result);
    // The comparison covers the order and the full set: for this file the Scenes page of the DV
    // sheets is absent and the output page comes last.
    EXPECT_EQ(seen.pages, burn + QStringList{"Burn-in::Output"});
    EXPECT_EQ(seen.active, "Burn-in");
}

TEST(OptionsCommand, DisplayMapAgreeStoresATokenThroughTheTokenDialog)
{
    OptionsCommandFixture f("options-token");
    // One answer serves for all boxes raised in this test.
    f.boxes.SetAnswer(IDYES); // "Agree", then OK on the store's message
    // Three characters and 86 more make a token of 89. The same string is compared with the stored
    // one at the end.
    const QString token = QStringLiteral("pk.") + QString(86, QChar('a'));
    bool typed = false;
    QTimer poll;
    // A second timer is needed because the token dialog opens on top of the sheet, while the
    // callback given to Options() is still waiting inside click().
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<CSetMapToken*>(QApplication::activeModalWidget());
        if (typed || !dialog) return;
        typed = true;
        dialog->Edit()->setText(token);
        dialog->OnOK();
    });
    poll.start(10);
    ASSERT_TRUE(f.Options([](COptionsSheet& sheet) {
        ASSERT_TRUE(sheet.SetActivePage(16));
        sheet.GetPage(16)->ItemAs<QPushButton>(1168)->click();
        sheet.CancelButton()->click(); // the page acted at once; Cancel does not undo it
    }));
    EXPECT_TRUE(typed);
    // Both count and order matter: the disclaimer has to be agreed to before the token dialog, and
    // the second box follows the storing.
    ASSERT_EQ(f.boxes.Requests().size(), 2u);
    EXPECT_EQ(f.boxes.Requests()[0].caption, "Disclaimer");
    EXPECT_EQ(f.boxes.Requests()[1].caption, "Token Stored");
    QString stored;
    // Read through a new store on the same file, so the token must really have been written there.
    EXPECT_EQ(LoadMapToken(CProfileStore(f.profile.FilePath()), stored), MapTokenLoad::Loaded);
    EXPECT_EQ(stored, token);
}

// Tools > Options > Video Decoders > AVC "Select" after a file was played and closed: the selection's scan
// fills its list as it does before any file was opened, and the dialog answers Cancel.
TEST(OptionsCommand, TheAvcSelectionListsItsDecodersAfterAFileWasPlayedAndClosed)
{
    constexpr int kVideoDecodersPage = 2, kAvcSelect = 1215;
    for (const char* clip : {"h264_aac.mp4", "avchd.m2ts"}) {
        SCOPED_TRACE(clip);
        // The clip's name is part of the folder's name, so each round starts with its own profile.
        OptionsCommandFixture f(std::string("options-select-") + clip);
        f.Open(clip);
        ASSERT_TRUE(f.dlg->HasPlayer());
        // The command toggles, so triggering it while the clip already plays would pause it.
        if (!f.dlg->IsPlaying()) f.dlg->CommandAction(ID_PLAY_PAUSE)->trigger();
        // A moved slider shows that the clip was really played and not just opened before it is
        // closed.
        EXPECT_TRUE(QTest::qWaitFor([&] { return f.dlg->PositionSlider()->value() > 0; }, 30000));
        f.dlg->CommandAction(ID_FILE_CLOSE)->trigger();
        ASSERT_FALSE(f.dlg->HasPlayer());
        f.boxes.Clear();

        // The selection, modal inside the sheet, is watched from a timer until its list is filled.
        bool shown = false, listed = false, escaped = false, forced = false;
        std::vector<QString> names;
        QElapsedTimer waited, sinceEscape;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* select = qobject_cast<CDecoderSelectDialog*>(QApplication::activeModalWidget());
            if (!select || !select->isVisible()) return;
            // The clock starts on the first tick that sees the dialog, so the time limit covers
            // the scan and not the way to it.
            if (!shown) waited.start();
            shown = true;
            if (!escaped) {
                // Both are required: the flag says that the scan has finished, the count that it
                // produced entries.
                listed = select->m_listReady && select->m_decoderCombo->count() > 0;
                // After 90 seconds the wait is given up and Esc is sent all the same, so a scan
                // that does not end is reported as a failure and not as a hang.
                if (!listed && waited.elapsed() < 90000) return;
                // Copied now because the dialog is gone by the time the names are checked.
                names = select->m_decoderNames;
                escaped = true;
                sinceEscape.start();
                QTest::keyClick(select, Qt::Key_Escape);
            } else if (sinceEscape.elapsed() > 30000) {
                // Esc was ignored: closed here so that the test ends.
                forced = true;
                // Stopped first, so that no further tick tries to close the dialog again.
                poll.stop();
                // The qualified call goes straight to QDialog's own done(), past an override in
                // the dialog class that might refuse to close.
                select->QDialog::done(QDialog::Rejected);
            }
        });
        poll.start(20);
        // Click() returns only when the selection has closed, so the sheet's Cancel is pressed
        // after the timer above has done its work.
        ASSERT_TRUE(f.Options([](COptionsSheet& sheet) {
            OptionsCommandFixture::Click(sheet, kVideoDecodersPage, kAvcSelect);
            sheet.CancelButton()->click();
        }));
        EXPECT_TRUE(shown);
        EXPECT_TRUE(listed) << "no list after " << waited.elapsed() << " ms";
        EXPECT_FALSE(names.empty());
        EXPECT_FALSE(forced) << "Esc did not close the selection";
        EXPECT_TRUE(f.boxes.Requests().empty());
    }
}
