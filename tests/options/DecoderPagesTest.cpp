// The Video and Audio Decoders pages in a sheet: the built-in QuickSync entries' suffix by the probe's
// code, Select opening the real selection dialog (verbose with Shift held), a new choice surviving page
// switches, and Cancel keeping all five choices.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

#include "options/OptCodecs.h"
#include "options/OptGeneral.h"
#include "options/TreePropSheet.h"
#include "tests/options/DecoderTestSupport.h"

using namespace decoders_test;

namespace
{

// The ids are only meaningful together with the right page: ItemAs looks them up on the video page
// for the first group and on the audio page for the second.
constexpr int kMpeg2Name = 1216, kAvcName = 1217, kMpeg4Name = 1218, kMpeg4Select = 1219;
constexpr int kAacName = 1220, kAacSelect = 1221;

// The sheet keeps working with the pages whose addresses it got in the constructor body, which
// runs once the members exist, so a Pages object has to stay where it was built and must not be
// copied or moved.
struct Pages {
    Pages()
    {
        sheet.SetTreeMode();
        sheet.AddPage(&general);
        sheet.AddPage(&video);
        sheet.AddPage(&audio);
    }
    QString Text(CPropertyPage &page, int id) { return page.ItemAs<QLineEdit>(id)->text(); }
    COptionsSheet sheet{QStringLiteral("Options")};
    COptGeneral general;
    COptCodecs video;
    COptCodecsAudio audio;
};

// Clicks a Select button (with the modifiers) and answers the dialog with the first entry whose name
// differs from `avoid`; the dialog's verbose flag and the name chosen.
struct Selected {
    bool verbose = false;
    QString name;
};
Selected SelectOther(QPushButton *button, Qt::KeyboardModifiers mods, const QString &avoid)
{
    // The click below opens a modal dialog and does not return until that dialog ends, so the
    // answer has to come from a timer that fires inside the dialog's own event loop. That is why
    // the timer is started before the click.
    Selected out;
    bool done = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *d = qobject_cast<CDecoderSelectDialog *>(QApplication::activeModalWidget());
        // The timer goes on firing every 10 ms, so `done` stops a second answer while the dialog
        // closes. A null `d` means that no decoder dialog is up yet, and m_listReady holds the
        // answer back until the scan has filled the list.
        if (done || !d || !d->m_listReady)
            return;
        done = true;
        out.verbose = d->m_verbose;
        for (int i = 0; i < d->m_decoderCombo->count(); ++i)
            if (d->m_decoderNames[size_t(i)] != avoid) {
                Choose(*d, i);
                out.name = d->m_decoderNames[size_t(i)];
                break;
            }
        // When no entry differs from `avoid`, OK is still pressed so that the click returns, and
        // the name stays empty for the caller to notice.
        d->m_okButton->click();
    });
    poll.start(10);
    QTest::mouseClick(button, Qt::LeftButton, mods);
    EXPECT_TRUE(done);
    return out;
}

} // namespace

TEST(DecoderPages, BuiltInEntriesCarryTheSuffixOfTheProbesCode)
{
    const DecoderKindInfo &mpeg2 = GetDecoderKindInfo(DecoderKind::Mpeg2);
    const DecoderKindInfo &avc = GetDecoderKindInfo(DecoderKind::Avc);
    const struct {
        int code;
        const char *suffix;
    } cases[] = {{0, " (unsupported)"}, {1, " (software)"}, {2, " (hardware)"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // The probe is forced before the pages exist, so the suffix is worked out from this code
        // and not from the machine's own.
        ForcedQuickSync quickSync(c.code);
        Pages p;
        // The AVC entry has a foreign class id and so gets no suffix, even with code 2, while the
        // empty MPEG-4 choice shows the "not selected" text.
        p.video.SetDecoders(0, {mpeg2.builtInClsid, mpeg2.builtInName}, {TestId(7), "Other AVC"}, {});
        p.sheet.show();
        ASSERT_TRUE(p.sheet.SetActivePage(&p.video));
        EXPECT_EQ(p.Text(p.video, kMpeg2Name), mpeg2.builtInName + c.suffix);
        EXPECT_EQ(p.Text(p.video, kAvcName), "Other AVC");
        EXPECT_EQ(p.Text(p.video, kMpeg4Name), kNotSelected);
        p.sheet.CancelButton()->click();
    }
    // The built-in AVC entry the same way.
    ForcedQuickSync quickSync(1);
    Pages p;
    p.video.SetDecoders(0, {}, {avc.builtInClsid, avc.builtInName}, {});
    p.sheet.show();
    ASSERT_TRUE(p.sheet.SetActivePage(&p.video));
    EXPECT_EQ(p.Text(p.video, kAvcName), avc.builtInName + " (software)");
    p.sheet.CancelButton()->click();
}

TEST(DecoderPages, SelectChoosesVerboseWithShiftKeepsTheChoiceAndCancelKeepsAllFive)
{
    ForcedQuickSync quickSync(0);
    BoxAnswers boxes;
    // Five different ids and names make a lost or swapped choice visible in the comparison at the
    // end.
    const CodecChoice mpeg2{TestId(1), "Old MPEG-2"}, avc{TestId(2), "Old AVC"}, mpeg4{TestId(3), "Old MPEG-4"};
    const CodecChoice ac3{TestId(4), "Old AC-3"}, aac{TestId(5), "Old AAC"};
    Pages p;
    p.video.SetDecoders(1, mpeg2, avc, mpeg4);
    p.audio.SetDecoders(ac3, aac);
    p.sheet.show();

    ASSERT_TRUE(p.sheet.SetActivePage(&p.video));
    const Selected plain = SelectOther(p.video.ItemAs<QPushButton>(kMpeg4Select), Qt::NoModifier, mpeg4.name);
    EXPECT_FALSE(plain.verbose);
    ASSERT_FALSE(plain.name.isEmpty());
    EXPECT_EQ(p.Text(p.video, kMpeg4Name), plain.name);
    // The new name survives a switch to another page and back.
    ASSERT_TRUE(p.sheet.SetActivePage(&p.general));
    ASSERT_TRUE(p.sheet.SetActivePage(&p.video));
    EXPECT_EQ(p.Text(p.video, kMpeg4Name), plain.name);

    ASSERT_TRUE(p.sheet.SetActivePage(&p.audio));
    const Selected verbose = SelectOther(p.audio.ItemAs<QPushButton>(kAacSelect), Qt::ShiftModifier, aac.name);
    EXPECT_TRUE(verbose.verbose);
    EXPECT_EQ(p.Text(p.audio, kAacName), verbose.name);

    p.sheet.CancelButton()->click();
    // -1 is no value the pages were given, so a GetDecoders that leaves the resolution alone would
    // fail the check for 1.
    int resolution = -1;
    CodecChoice got[5];
    p.video.GetDecoders(resolution, got[0], got[1], got[2]);
    p.audio.GetDecoders(got[3], got[4]);
    EXPECT_EQ(resolution, 1);
    EXPECT_EQ(got[0], mpeg2);
    EXPECT_EQ(got[1], avc);
    EXPECT_EQ(got[2], mpeg4);
    EXPECT_EQ(got[3], ac3);
    EXPECT_EQ(got[4], aac);
}
