/*
 * Checks that the main window's commands, title, player buttons and slider match the open file and
 * the state of playback, without playing anything. A subclass writes the file's facts into the
 * window, then SetOpenFileMenuState or one of the Show...State methods works out the controls from
 * them, and the tests read these back through the window's getters. The facts alone change nothing
 * on screen, so that second call must follow. Each test builds its own fixture with a scratch
 * folder, a profile and a message box recorder. The reel name is kept outside the window, so
 * closing a file has to clear it too.
 */
#include <QAction>
#include <QMenu>
#include <gtest/gtest.h>
#include <memory>
#include <set>

#include "controls/FilePickers.h"
#include "app/VOKTDlg.h"
#include "controls/HoverButton.h"
#include "controls/NiceSliderCtrl.h"
#include "dv/Bytes.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/common/TestSupport.h"
#include "tests/dv/AviTestFiles.h"
#include "tests/foundation/QStringPrinter.h"

namespace {

// The main window with an open file's facts set directly, as the open road leaves them.
class StateDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;
    // The name is what follows the last slash, so /tmp/Clip 7.avi gives Clip 7.avi; a path without
    // a slash is kept whole, since lastIndexOf returns -1 and the cut then starts at 0.
    void SetFile(GraphKind kind, DVFileType type, uint32_t code, bool location, bool fixed, const QString& path)
    {
        m_graphKind = kind;
        m_fileType = type;
        m_streamCode = code;
        m_locationFlag = location;
        m_fixedLocationFlag = fixed;
        m_openPath = path;
        m_openName = path.mid(path.lastIndexOf('/') + 1);
    }
    using CVOKTDlg::CloseFile;
};

// The order of the members matters: they are built from top to bottom and destroyed in reverse, so
// the profile and the recorder exist before the window and outlive it.
struct MenuStateFixture {
    explicit MenuStateFixture(const std::string& name)
        : dir(QString::fromStdString(vokt::test::ScratchDir(name))), profile(dir + "/vokt-pro.ini"),
          versionKnown(QueryOsVersion()), dlg(std::make_unique<StateDlg>(profile))
    {
        dlg->OnInitDialog();
        boxes.Clear(); // the first start's decoder notes
    }
    QString dir;
    CProfileStore profile;
    // The tests do not read this value; its place in the list makes QueryOsVersion run before the
    // window is built.
    bool versionKnown;
    // Declared before dlg so that boxes asked for during the window's construction and start are
    // recorded as well.
    CMessageBoxRecorder boxes;
    std::unique_ptr<StateDlg> dlg;
};

// The commands whose state depends on the file.
const int kSwitched[] = {ID_CONVERT_TYPE1,  ID_CONVERT_TYPE2,        ID_CONVERT_RAW,          ID_BURN_TIMESTAMP,
                         ID_BURN_METADATA,  ID_EXTRACT_AUDIO,        ID_EXPORT_METADATA,      ID_EXPORT_SUBTITLES,
                         ID_EXPORT_GPS,     ID_MODIFY_DV,            ID_SPLIT_DV,             ID_DIRECT_BURN_TIMESTAMP,
                         ID_DIRECT_BURN_METADATA, ID_DIRECT_MODIFY_DV, ID_FIX_ASPECT,       ID_DISPLAY_MAP,
                         ID_BROWSER_MAP,    ID_FWD_MIN,              ID_BACK_MIN,             ID_NEXT_SCENE,
                         ID_PREV_SCENE};

// Looks only at the commands in kSwitched, so a command missing from that list goes unnoticed
// here. Comparing the whole set catches a command wrongly enabled as well as one wrongly disabled.
std::set<int> EnabledOf(const CVOKTDlg& d)
{
    std::set<int> on;
    for (int id : kSwitched)
        if (d.IsCommandEnabled(id)) on.insert(id);
    return on;
}

// The code decides how much a DV file may do: a type 1 AVI with the first gets the full set of
// tools, with the second only the exports and the jumps.
constexpr uint32_t kDvsd = dv::FourCC("dvsd");
constexpr uint32_t kCdvc = dv::FourCC("CDVC");

} // namespace

// Sets one row of facts at a time on the same window, so each row also shows that nothing is left
// enabled from the row before.
TEST(MenuState, ToolsFollowTheKindOfTheOpenFile)
{
    MenuStateFixture f("menu-tools");
    const QString clip = QString::fromStdString(vokt::test::Media("dv625_type2.avi"));
    // What both AVI types share. Each type then adds the conversion to the other type and the one
    // to raw DV.
    const std::set<int> dvAvi = {ID_BURN_TIMESTAMP, ID_BURN_METADATA, ID_EXTRACT_AUDIO, ID_EXPORT_METADATA,
                                 ID_EXPORT_SUBTITLES, ID_MODIFY_DV, ID_SPLIT_DV, ID_DIRECT_BURN_TIMESTAMP,
                                 ID_DIRECT_BURN_METADATA, ID_DIRECT_MODIFY_DV, ID_FWD_MIN, ID_BACK_MIN,
                                 ID_NEXT_SCENE, ID_PREV_SCENE};
    // Takes the set by value, so the shared base sets stay as they are; calls can be nested, as
    // the program stream row does.
    auto with = [](std::set<int> s, std::initializer_list<int> more) {
        s.insert(more);
        return s;
    };
    // The base for the HDV, AVCHD, program stream and MP4 rows. It has no minute or scene jumps;
    // the MP4 rows add the minute jumps themselves.
    const std::set<int> hdv = {ID_BURN_TIMESTAMP, ID_BURN_METADATA, ID_EXTRACT_AUDIO, ID_EXPORT_METADATA,
                               ID_EXPORT_SUBTITLES};
    struct Case {
        const char* what;
        GraphKind kind;
        DVFileType type;
        uint32_t code;
        bool location, fixed;
        std::set<int> on;
        // True where the one-second steps are offered as I-frame steps: HDV, AVCHD and program
        // streams, but not DV or MP4.
        bool iframes;
    };
    // The location flag alone does not bring the map: HDV and DV in MOV have it set and get no map
    // command. A fixed location keeps both maps but loses the GPS export, as the two MP4 rows
    // show.
    const Case cases[] = {
        {"DV AVI type 1", GraphKindDVAvi, DVFT_AVI_TYPE1, kDvsd, false, false,
         with(dvAvi, {ID_CONVERT_TYPE2, ID_CONVERT_RAW}), false},
        {"DV AVI type 2", GraphKindDVAvi, DVFT_AVI_TYPE2, kDvsd, false, false,
         with(dvAvi, {ID_CONVERT_TYPE1, ID_CONVERT_RAW}), false},
        {"raw DV", GraphKindRawDV, DVFT_RAW_DV, kDvsd, false, false,
         {ID_CONVERT_TYPE1, ID_CONVERT_TYPE2, ID_EXPORT_METADATA, ID_EXPORT_SUBTITLES, ID_FWD_MIN, ID_BACK_MIN,
          ID_NEXT_SCENE, ID_PREV_SCENE},
         false},
        {"other DV", GraphKindDVAvi, DVFT_AVI_TYPE1, kCdvc, false, false,
         {ID_EXPORT_METADATA, ID_EXPORT_SUBTITLES, ID_FWD_MIN, ID_BACK_MIN, ID_NEXT_SCENE, ID_PREV_SCENE}, false},
        {"HDV, never a map", GraphKindHdv1080, DVFT_HDV2_1080, 0, true, false, hdv, true},
        {"HDV 720", GraphKindHdv720, DVFT_HDV1_720, 0, false, false, hdv, true},
        {"AVCHD with GPS", GraphKindAvchd, DVFT_AVCHD, 0, true, false, with(hdv, {ID_DISPLAY_MAP, ID_BROWSER_MAP,
                                                                                  ID_EXPORT_GPS}),
         true},
        {"AVCHD without GPS", GraphKindAvchd, DVFT_AVCHD, 0, false, false, hdv, true},
        {"PS with GPS", GraphKindMpeg2PS, DVFT_MPEG2_PS, 0, true, false,
         with(with(hdv, {ID_FIX_ASPECT}), {ID_DISPLAY_MAP, ID_BROWSER_MAP, ID_EXPORT_GPS}), true},
        {"MP4 fixed location", GraphKindMp4, DVFT_MP4_MOV, 0, true, true,
         with(hdv, {ID_DISPLAY_MAP, ID_BROWSER_MAP, ID_FWD_MIN, ID_BACK_MIN}), false},
        {"MP4 GPS track", GraphKindMp4, DVFT_MP4_MOV, 0, true, false,
         with(hdv, {ID_DISPLAY_MAP, ID_BROWSER_MAP, ID_EXPORT_GPS, ID_FWD_MIN, ID_BACK_MIN}), false},
        {"DV in MOV takes its own row whatever its code", GraphKindDVInMp4, DVFT_DV_MOV, kDvsd, true, false,
         {ID_BURN_TIMESTAMP, ID_BURN_METADATA, ID_EXPORT_METADATA, ID_EXPORT_SUBTITLES, ID_MODIFY_DV,
          ID_DIRECT_BURN_TIMESTAMP, ID_DIRECT_BURN_METADATA, ID_DIRECT_MODIFY_DV, ID_FWD_MIN, ID_BACK_MIN,
          ID_NEXT_SCENE, ID_PREV_SCENE},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The clip on disk is the same for every row; only the facts set here differ, and the
        // menus must go by those.
        f.dlg->SetFile(c.kind, c.type, c.code, c.location, c.fixed, clip);
        f.dlg->SetOpenFileMenuState();
        EXPECT_EQ(EnabledOf(*f.dlg), c.on);
        // The Convert submenu is open as soon as one of its three conversions is. For the Direct
        // submenu one command is enough to ask about, because its three commands appear together
        // or not at all in every row.
        const bool convert = c.on.count(ID_CONVERT_TYPE1) || c.on.count(ID_CONVERT_TYPE2) || c.on.count(ID_CONVERT_RAW);
        const bool direct = c.on.count(ID_DIRECT_MODIFY_DV) > 0;
        EXPECT_EQ(f.dlg->ConvertMenu()->isEnabled(), convert);
        EXPECT_EQ(f.dlg->DirectMenu()->isEnabled(), direct);
        // These do not depend on the kind of file, so they must be enabled in every row.
        for (int id : {ID_FILE_CLOSE, ID_PROPERTIES, ID_PLAY_PAUSE, ID_PLAY_STOP, ID_FWD_FRAME, ID_BACK_FRAME,
                       ID_FWD_SEC, ID_BACK_SEC, ID_SAVE_IMAGE_TS, ID_COPY_IMAGE_ONLY})
            EXPECT_TRUE(f.dlg->IsCommandEnabled(id)) << id;
        EXPECT_TRUE(f.dlg->SaveImageMenu()->isEnabled());
        // The command and its shortcut stay the same for both wordings; only the label changes.
        // The part after the tab is the shortcut shown in the menu.
        EXPECT_EQ(f.dlg->CommandAction(ID_FWD_SEC)->text(),
                  c.iframes ? "F&wd I-frame\tShift+Right" : "F&wd 1 sec\tShift+Right");
        EXPECT_EQ(f.dlg->CommandAction(ID_BACK_SEC)->text(),
                  c.iframes ? "B&ack I-frame\tShift+Left" : "B&ack 1 sec\tShift+Left");
        EXPECT_EQ(f.dlg->windowTitle(), "dv625_type2.avi (no reel) - VOKT Pro");
    }
}

// Builds a file that carries a reel name, checks that it reaches the title, then brings the player
// into use before closing, so that the reset has something to undo.
TEST(MenuState, TitleNamesTheReelAndClosingReturnsToTheNoFileState)
{
    MenuStateFixture f("menu-title");
    // A type-1 AVI of the test frames whose editor list names its reel.
    const std::string path = f.dir.toStdString() + "/Clip 7.avi";
    avitest::Options o;
    // The list holds its type, then two entries of an id, a length and 18 bytes of text: 4 + 2 *
    // (4 + 4 + 18) = 56 bytes. As 18 is even, RIFF needs no padding byte between the entries.
    std::vector<uint8_t> tdat;
    avitest::PutId(tdat, "Tdat");
    for (const auto& [id, text] : {std::pair<const char*, std::string>{"tc_O", "10:00:00:00"}, {"rn_O", "Tape 7"}}) {
        avitest::PutId(tdat, id);
        avitest::Put32(tdat, 18);
        // The rest of the field stays zero after the text. The copy below does not check the
        // length, so a text may have at most 18 characters; the time code has 11 and the reel name
        // 6.
        std::vector<uint8_t> t(18, 0);
        std::copy(text.begin(), text.end(), t.begin());
        tdat.insert(tdat.end(), t.begin(), t.end());
    }
    avitest::Chunk(o.extra, "LIST", tdat);
    // 144000 bytes is the size of one 625-line DV frame, so five whole frames go into the file.
    avitest::WriteAll(path, avitest::Build(avitest::RawFrames(vokt::test::Media("dv625.dv"), 144000, 5), o));

    f.dlg->SetFile(GraphKindDVAvi, DVFT_AVI_TYPE1, kDvsd, false, false, QString::fromStdString(path));
    f.dlg->SetOpenFileMenuState();
    EXPECT_EQ(f.dlg->windowTitle(), "Clip 7.avi (Tape 7) - VOKT Pro");
    EXPECT_EQ(CurrentReelName, "Tape 7");
    EXPECT_NE(f.dlg->FileModel().m_file, kNoFile) << "the title opened the file in the model";

    f.dlg->ShowPausedState();
    // Five frames give the positions 0 to 4. The range is set first because a slider clamps its
    // value to the range it has at that moment.
    f.dlg->PositionSlider()->setRange(0, 4);
    f.dlg->PositionSlider()->setValue(3);
    f.dlg->CloseFile();
    EXPECT_EQ(f.dlg->windowTitle(), "VOKT Pro");
    EXPECT_TRUE(CurrentReelName.isEmpty());
    EXPECT_EQ(f.dlg->GetGraphKind(), GraphKindNone);
    EXPECT_EQ(f.dlg->FileType(), DVFT_NONE);
    EXPECT_EQ(f.dlg->FileModel().m_file, kNoFile);
    // With no file open, none of the switched commands may remain, and the general ones checked
    // next go as well.
    EXPECT_TRUE(EnabledOf(*f.dlg).empty());
    for (int id : {ID_FILE_CLOSE, ID_PROPERTIES, ID_PLAY_PAUSE, ID_FWD_SEC, ID_SAVE_IMAGE_TS})
        EXPECT_FALSE(f.dlg->IsCommandEnabled(id)) << id;
    EXPECT_FALSE(f.dlg->ConvertMenu()->isEnabled());
    EXPECT_FALSE(f.dlg->SaveImageMenu()->isEnabled());
    EXPECT_EQ(f.dlg->PositionSlider()->value(), 0);
    EXPECT_FALSE(f.dlg->PositionSlider()->isEnabled());
    EXPECT_FALSE(f.dlg->IsPlayerReady());
    // Nothing since the fixture cleared the recorder has asked for a box, neither reading the reel
    // nor closing the file.
    EXPECT_TRUE(f.boxes.Requests().empty());
}

// Goes through playing, paused and stopped for a kind with scenes and one without, then compares
// disabling the controls with resetting them.
TEST(MenuState, PlayerButtonsFollowTheTransport)
{
    MenuStateFixture f("menu-buttons");
    StateDlg& d = *f.dlg;
    const QString clip = QString::fromStdString(vokt::test::Media("dv625.dv"));
    struct Row {
        const char* op;
        bool playLatched, pauseLatched, transportOn, imagesOn, ready, playing;
    };
    // Whether the file has scenes is passed separately, because the scene buttons need both a
    // usable transport and a kind with scenes.
    auto check = [&](const Row& r, bool scenes) {
        SCOPED_TRACE(r.op);
        EXPECT_EQ(d.Button(BtnPlay)->DownState(), r.playLatched);
        EXPECT_EQ(d.Button(BtnPause)->DownState(), r.pauseLatched);
        // Relies on the button ids from BtnPlay to BtnBackward being consecutive. The scene
        // buttons lie outside that run, or the AVCHD rows would contradict the two checks below.
        for (int b = BtnPlay; b <= BtnBackward; ++b) EXPECT_EQ(d.Button(b)->isEnabled(), r.transportOn) << b;
        EXPECT_EQ(d.Button(BtnNextScene)->isEnabled(), r.transportOn && scenes);
        EXPECT_EQ(d.Button(BtnPrevScene)->isEnabled(), r.transportOn && scenes);
        EXPECT_EQ(d.PositionSlider()->isEnabled(), r.transportOn);
        EXPECT_EQ(d.SaveImageMenu()->isEnabled(), r.imagesOn);
        EXPECT_EQ(d.CopyImageMenu()->isEnabled(), r.imagesOn);
        EXPECT_EQ(d.IsCommandEnabled(ID_SAVE_IMAGE_META), r.imagesOn);
        EXPECT_EQ(d.IsCommandEnabled(ID_COPY_IMAGE_ONLY), r.imagesOn);
        EXPECT_EQ(d.AreControlsReady(), r.ready);
        EXPECT_EQ(d.IsPlaying(), r.playing);
    };
    // Raw DV has scene buttons and AVCHD has none, while the rest of each row is the same for
    // both.
    for (const GraphKind kind : {GraphKindRawDV, GraphKindAvchd}) {
        const bool scenes = kind == GraphKindRawDV;
        d.SetFile(kind, kind == GraphKindRawDV ? DVFT_RAW_DV : DVFT_AVCHD, kDvsd, false, false, clip);
        d.ShowPlayingState();
        // Pictures can be saved or copied only while the film stands still, so the image commands
        // are off here and on in the next two states.
        check({"playing", true, false, true, false, true, true}, scenes);
        d.ShowPausedState();
        check({"paused", false, true, true, true, true, false}, scenes);
        d.ShowStoppedState();
        check({"stopped", false, false, true, true, true, false}, scenes);
    }
    // Disabling keeps the slider's place and ticks and the latched look; resetting clears them.
    d.ShowPausedState();
    // The range comes first: with a slider's usual upper limit of 99, the value 120 would be cut
    // down.
    d.PositionSlider()->setRange(0, 200);
    d.PositionSlider()->setValue(120);
    d.PositionSlider()->SetTic(100);
    d.DisablePlayerControls();
    // Pause still looks pressed although the buttons are disabled, the controls are not ready and
    // nothing is playing.
    check({"disabled", false, true, false, false, false, false}, false);
    EXPECT_EQ(d.PositionSlider()->value(), 120);
    EXPECT_EQ(d.PositionSlider()->Tics(), std::vector<int>{100});
    d.ResetPlayerControls();
    check({"reset", false, false, false, false, false, false}, false);
    EXPECT_EQ(d.PositionSlider()->value(), 0);
    EXPECT_TRUE(d.PositionSlider()->Tics().empty());
}

// Needs a real scan, since the ticks come from the scenes the model has found and not from facts
// set by hand.
TEST(MenuState, SceneTicksMarkTheScenesOfTheModel)
{
    MenuStateFixture f("menu-ticks");
    CDVFile& model = f.dlg->FileModel();
    ASSERT_NE(model.Open(QString::fromStdString(vokt::test::Media("dv625_scenes.dv")), false), kNoFile);
    // Set before the scan, so that a change in the recording date is what divides the scenes.
    model.m_sceneMask = DVBREAK_RECDATE;
    ASSERT_TRUE(model.ScanFrames(nullptr));
    // Positions are frame numbers counted from 0, so the last one is the frame count less one.
    f.dlg->PositionSlider()->setRange(0, int(model.m_frameCount - 1));
    f.dlg->PositionSlider()->SetTic(7); // an old tick goes
    f.dlg->SetSceneTicks();
    // The file has one break, at frame 100. The scene that starts at frame 0 gets no tick, and the
    // old one at 7 must be gone.
    EXPECT_EQ(f.dlg->PositionSlider()->Tics(), std::vector<int>{100});
}
