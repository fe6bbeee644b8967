/*
 * Checks how the main window's volume slider and mute button follow a sound card, using a fake
 * card in place of the real mixer. A fixture installs a factory that hands the window a backend
 * tied to its own card, then creates and initialises the window. The tests act on the controls or
 * the card and compare both sides, with the card's write log showing what the window sent. The
 * factory is global, so it must be set before the window is initialised and cleared when the
 * fixture ends.
 */
#include <QCoreApplication>
#include <QSlider>
#include <gtest/gtest.h>
#include <map>
#include <memory>

#include "app/SpeakerVolume.h"
#include "app/VOKTDlg.h"
#include "controls/HoverButton.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/common/FakeMixer.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"

namespace {

using vokt::test::FakeBackend;
using vokt::test::FakeCard;

// Member order matters: the profile path is built from dir, and the window is declared last
// because it works with the members above it.
struct VolumeFixture {
    // args: the program's command line (a file named there is opened once the window's loop runs).
    VolumeFixture(const std::string& name, std::vector<FakeCard::Device> devices, uint32_t muted = 0,
                  const QStringList& args = {})
        : dir(QString::fromStdString(vokt::test::ScratchDir(name))), profile(dir + "/vokt-pro.ini"),
          versionKnown(QueryOsVersion())
    {
        card.devices = std::move(devices);
        // Control 12 is the mute switch and 11 the volume. The value must be in place before
        // OnInitDialog, which may already read it.
        card.values[12] = muted;
        // The factory keeps a pointer to this fixture, so the fixture must stay at its address
        // while the factory is installed.
        SetMixerBackendFactory([this] { return std::make_unique<FakeBackend>(card); });
        dlg = std::make_unique<CVOKTDlg>(profile, args);
        dlg->OnInitDialog();
    }
    ~VolumeFixture()
    {
        // The window goes first, while the card its mixer backend refers to still exists.
        dlg.reset();
        // Without this the global factory would keep a dangling pointer to this fixture, and a
        // later window could call it.
        SetMixerBackendFactory({});
    }
    CHoverButton* MuteButton() const { return dlg->Button(BtnMute); }
    QString dir;
    CProfileStore profile;
    bool versionKnown;
    CMessageBoxRecorder boxes;
    FakeCard card;
    std::unique_ptr<CVOKTDlg> dlg;
};

} // namespace

TEST(Volume, WithoutASpeakersLineBothControlsAreDisabledAndDoNothing)
{
    // Two cases: no device at all, and two devices that both lack speakers.
    for (const auto& devices : {std::vector<FakeCard::Device>{}, std::vector<FakeCard::Device>{{false}, {false}}}) {
        VolumeFixture f("volume-none", devices);
        ASSERT_NE(f.dlg->Mixer(), nullptr);
        EXPECT_EQ(f.dlg->Mixer()->Handle(), 0u);
        EXPECT_EQ(f.card.openDevice, -1) << "a device without speakers is closed again";
        EXPECT_FALSE(f.dlg->VolumeSlider()->isEnabled());
        EXPECT_FALSE(f.MuteButton()->isEnabled());
        // Disabling a widget only blocks user input, so the handler and the slider are driven from
        // code to show that nothing reaches the card.
        f.dlg->OnMuteButton();
        f.dlg->VolumeSlider()->setValue(5);
        EXPECT_TRUE(f.card.writes.empty());
        EXPECT_EQ(f.dlg->MuteState(), 0);
    }
}

TEST(Volume, TheFirstDeviceWithSpeakersGivesTheRangeVolumeAndMute)
{
    {
        VolumeFixture f("volume-open", {{false}, {true, true, true, 100, 40000}});
        EXPECT_EQ(f.card.openDevice, 1);
        EXPECT_NE(f.dlg->Mixer()->Handle(), 0u);
        QSlider* s = f.dlg->VolumeSlider();
        EXPECT_TRUE(s->isEnabled());
        EXPECT_EQ(s->minimum(), 100);
        EXPECT_EQ(s->maximum(), 40000);
        // The fixture sets no volume, so 30000 is the fake card's own start value. It lies within
        // 100 to 40000, so the slider does not clamp it.
        EXPECT_EQ(s->value(), 30000);
        EXPECT_TRUE(f.MuteButton()->isEnabled());
        EXPECT_FALSE(f.MuteButton()->AlternateState());
        EXPECT_TRUE(f.card.writes.empty()) << "reading the start values writes nothing";
    }
    {
        // Muted at start; a card with no mute control leaves the button disabled.
        FakeCard::Device noMute;
        noMute.mute = false;
        // The raw mute value 7 must come out as state 1: what counts is non-zero, not the number
        // itself.
        VolumeFixture muted("volume-muted", {{}}, 7);
        EXPECT_EQ(muted.dlg->MuteState(), 1);
        EXPECT_TRUE(muted.MuteButton()->AlternateState());
        // This replaces the factory while the first window is still alive, which works because
        // that window already has its mixer.
        VolumeFixture f("volume-nomute", {noMute});
        EXPECT_TRUE(f.dlg->VolumeSlider()->isEnabled());
        EXPECT_FALSE(f.MuteButton()->isEnabled());
    }
    {
        // A card with speakers but no volume control: the slider stays disabled.
        FakeCard::Device noVolume;
        noVolume.volume = false;
        VolumeFixture f("volume-novolume", {noVolume});
        EXPECT_FALSE(f.dlg->VolumeSlider()->isEnabled());
        EXPECT_EQ(f.dlg->VolumeSlider()->maximum(), 0);
        EXPECT_TRUE(f.MuteButton()->isEnabled());
    }
}

TEST(Volume, TheControlsWriteToTheMixer)
{
    VolumeFixture f("volume-write", {{}});
    f.dlg->VolumeSlider()->setValue(1234);
    f.dlg->VolumeSlider()->setValue(65535);
    f.dlg->OnMuteButton();
    EXPECT_EQ(f.dlg->MuteState(), 1);
    EXPECT_TRUE(f.MuteButton()->AlternateState());
    // The handler was called directly above; this click also covers the connection from button to
    // handler.
    f.MuteButton()->click(); // the button itself, as the user clicks it
    EXPECT_EQ(f.dlg->MuteState(), 0);
    EXPECT_FALSE(f.MuteButton()->AlternateState());
    // Each pair is control and value, in the order written: two volume steps, then mute on and
    // off.
    const std::vector<std::pair<uint32_t, uint32_t>> expected{{11, 1234}, {11, 65535}, {12, 1}, {12, 0}};
    EXPECT_EQ(f.card.writes, expected);
    EXPECT_EQ(f.card.values[12], 0u) << "clicking Mute twice leaves the speakers on";
}

TEST(Volume, AChangeMadeOutsideTheProgramShowsInTheControls)
{
    VolumeFixture f("volume-outside", {{}});
    f.card.ChangeFromOutside(11, 777);
    f.card.ChangeFromOutside(12, 1);
    QCoreApplication::processEvents(); // the changes arrive as window messages
    EXPECT_EQ(f.dlg->VolumeSlider()->value(), 777);
    EXPECT_EQ(f.dlg->MuteState(), 1);
    EXPECT_TRUE(f.MuteButton()->AlternateState());
    // Moving the slider from code also emits its change signal, which could echo the value back to
    // the card.
    EXPECT_TRUE(f.card.writes.empty()) << "a change from the mixer is not written back";

    f.card.ChangeFromOutside(12, 0);
    QCoreApplication::processEvents();
    EXPECT_FALSE(f.MuteButton()->AlternateState());

    // A message of another mixer changes nothing.
    f.card.values[11] = 5;
    // The 5 was stored without a notification. Had the handler accepted the foreign handle and
    // read the card, the slider would show 5 instead of 777.
    f.dlg->OnMixerControlChange(f.dlg->Mixer()->Handle() + 1, 11);
    EXPECT_EQ(f.dlg->VolumeSlider()->value(), 777);
}

TEST(Volume, AFileNamedAtStartOpensBeforeTheMixer)
{
    // The file's picture does not wait for the sound card: the mixer is opened after the file's open,
    // the volume controls disabled until then, and then as they are without a file.
    const QString clip = QString::fromStdString(vokt::test::Media("dv625.dv"));
    VolumeFixture f("volume-after-open", {{false}, {true, true, true, 100, 40000}}, 0, {clip});
    // A null mixer means opening has not been tried yet, unlike the mixer with handle 0 that
    // remains when no speakers are found.
    EXPECT_EQ(f.dlg->Mixer(), nullptr);
    EXPECT_EQ(f.card.openDevice, -1);
    EXPECT_FALSE(f.dlg->VolumeSlider()->isEnabled());
    EXPECT_FALSE(f.MuteButton()->isEnabled());

    ASSERT_TRUE(vokt::test::WaitUntil([&] {
        // The file and then the mixer are opened from the event loop, so the wait has to keep it
        // running.
        QCoreApplication::processEvents();
        return f.dlg->Mixer() != nullptr;
    }, std::chrono::seconds(120)));
    EXPECT_EQ(f.dlg->OpenPath(), clip) << "the file was opened first";
    EXPECT_EQ(f.card.openDevice, 1);
    QSlider* s = f.dlg->VolumeSlider();
    EXPECT_TRUE(s->isEnabled());
    EXPECT_EQ(s->minimum(), 100);
    EXPECT_EQ(s->maximum(), 40000);
    EXPECT_TRUE(f.MuteButton()->isEnabled());
    f.dlg->VolumeSlider()->setValue(1234);
    // The single entry also shows that opening the mixer late wrote nothing by itself.
    EXPECT_EQ(f.card.writes, (std::vector<std::pair<uint32_t, uint32_t>>{{11, 1234}}));
}
