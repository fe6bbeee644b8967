// At start-up the main window tries the platform's own video decoder for MPEG-2 (generations 1 and 2) and
// AVC (generations 2 and 3) with a hidden selection dialog, and chooses it only when it passes.
#include <gtest/gtest.h>

#include "app/VOKTDlg.h"
#include "foundation/ErrorTexts.h"
#include "platform/ProfileStore.h"
#include "tests/common/TestSupport.h"
#include "tests/options/DecoderTestSupport.h"

using namespace decoders_test;

namespace
{

// Runs the main window's initialisation as a system of the version given, with an empty configuration.
struct Start {
    Start(const std::string &name, int major, int minor)
        : dir(QString::fromStdString(vokt::test::ScratchDir(name))), profile(dir + "/vokt-pro.ini")
    {
        QueryOsVersion();
        OsMajorVersion = major;
        OsMinorVersion = minor;
        dlg = std::make_unique<CVOKTDlg>(profile);
        ok = dlg->OnInitDialog();
    }
    ~Start()
    {
        dlg.reset();
        QueryOsVersion();
    }
    bool Shown(const QString &caption) const { return !boxes.WithCaption(caption).empty(); }

    QString dir;
    CProfileStore profile;
    BoxAnswers boxes;
    std::unique_ptr<CVOKTDlg> dlg;
    bool ok = false;
};

// The own QuickSync decoders cannot be made, so start-up goes on to the platform's decoder.
void WithoutOwnDecoders(CatalogueChanges &changes)
{
    for (const CLSID &own : {CLSID_OwnMpeg2Decoder, CLSID_OwnAvcDecoder}) {
        std::optional<FilterCatalogueEntry> entry = CFilterCatalogue::Instance().Find(own);
        ASSERT_TRUE(entry);
        entry->factory = [](ComPtr<IBaseFilter> *) { return E_FAIL; };
        changes.Add(*entry);
    }
}

} // namespace

TEST(StartupDecoderChoice, ThePlatformDecoderIsTestedAtItsGenerations)
{
    CatalogueChanges changes;
    WithoutOwnDecoders(changes);
    // Here the platform's decoder takes H.264 as well as MPEG-2, so both steps can choose it.
    std::optional<FilterCatalogueEntry> platform = CFilterCatalogue::Instance().Find(CLSID_CMPEG2VidDecoderDS);
    ASSERT_TRUE(platform);
    const QString platformName = platform->friendlyName;
    platform->factory = [](ComPtr<IBaseFilter> *out) {
        *out = ComPtr<IBaseFilter>(new CVideoDecoderFilter(CLSID_CMPEG2VidDecoderDS, "Video Decoder", VideoCodecs()));
        return S_OK;
    };
    changes.Add(*platform);

    struct Case {
        int major, minor, generation;
        bool mpeg2, avc;
    } cases[] = {
        {5, 1, 0, false, false}, {6, 0, 1, true, false},   {6, 1, 2, true, true},
        {6, 2, 3, false, true},  {10, 0, 4, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("generation " + std::to_string(c.generation));
        Start s("startup-platform-decoder", c.major, c.minor);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.dlg->OsGeneration(), c.generation);
        const AppSettings &settings = s.dlg->Settings();
        // Where the platform's step does not choose, the closing fallback gives each kind the catalogue's
        // FFmpeg decoder, silently; for MPEG-2 that is the same class.
        EXPECT_EQ(settings.Mpeg2.clsid, CLSID_CMPEG2VidDecoderDS);
        EXPECT_EQ(settings.AvcV.clsid, c.avc ? CLSID_CMPEG2VidDecoderDS : CLSID_FfmpegH264Decoder);
        EXPECT_EQ(s.Shown("An MPEG-2 Video Decoder has been selected"), c.mpeg2);
        EXPECT_EQ(s.Shown("An AVC/H.264 Video Decoder has been selected"), c.avc);
        EXPECT_TRUE(s.Shown("Intel MPEG-2 Video Decoder is unavailable"));
        if (c.mpeg2) {
            EXPECT_EQ(settings.Mpeg2.name, platformName);
            EXPECT_EQ(s.profile.GetProfileString("Options", "Mpeg2Guid"), CLSID_CMPEG2VidDecoderDS.ToString());
            EXPECT_EQ(s.profile.GetProfileString("Options", "Mpeg2Name"), platformName);
        }
        if (c.avc) {
            EXPECT_EQ(s.profile.GetProfileString("Options", "AvcVGuid"), CLSID_CMPEG2VidDecoderDS.ToString());
        }
        EXPECT_FALSE(CDecoderScan::RunningWorkers() > 0) << "the hidden dialogs start no scan";
    }
}

TEST(StartupDecoderChoice, ADecoderThatFailsTheTestIsNotChosen)
{
    // The platform's real decoder takes MPEG-2 only: at generation 2 it passes for MPEG-2 and fails for AVC.
    CatalogueChanges changes;
    WithoutOwnDecoders(changes);
    Start s("startup-platform-mpeg2-only", 6, 1);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.dlg->Settings().Mpeg2.clsid, CLSID_CMPEG2VidDecoderDS);
    EXPECT_NE(s.dlg->Settings().AvcV.clsid, CLSID_CMPEG2VidDecoderDS);
    EXPECT_FALSE(s.Shown("An AVC/H.264 Video Decoder has been selected"));

    // At the next start the choice is kept: MPEG-2 is neither tested nor announced again.
    s.dlg.reset();
    s.boxes.Clear();
    const int before = DecoderCreationAttempts();
    s.dlg = std::make_unique<CVOKTDlg>(s.profile);
    ASSERT_TRUE(s.dlg->OnInitDialog());
    EXPECT_EQ(s.dlg->Settings().Mpeg2.clsid, CLSID_CMPEG2VidDecoderDS);
    EXPECT_FALSE(s.Shown("An MPEG-2 Video Decoder has been selected"));
    EXPECT_FALSE(s.Shown("Intel MPEG-2 Video Decoder is unavailable"));
    EXPECT_LE(DecoderCreationAttempts(), before + 1) << "at most AVC, if still unchosen, is tested";
}
