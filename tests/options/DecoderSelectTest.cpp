// The decoder selection dialogs over the real filter catalogue and over test-only entries: what each lists
// at each QuickSync kind, the boxes of a failed or empty scan, the entries a scan leaves out and why, the
// removal after a property change, the dialog's results, and its destruction in the middle of a scan.
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "controls/DialogUnits.h"
#include "foundation/ErrorTexts.h"
#include "tests/common/HelpLog.h"
#include "tests/common/TestSupport.h"
#include "tests/options/DecoderTestSupport.h"

using namespace decoders_test;

namespace
{

// Callers use the result without a null check, so a new kind needs a case here as well as an entry
// in kAllKinds and in the table of known decoders. The null at the end is reached only by a value
// outside the listed kinds.
std::unique_ptr<CDecoderSelectDialog> MakeDialogDecoderSelect(DecoderKind kind)
{
    switch (kind) {
    case DecoderKind::Mpeg2:
        return std::make_unique<CMpegDecoderSelect>();
    case DecoderKind::Avc:
        return std::make_unique<CAVCDecoderSelect>();
    case DecoderKind::Mpeg4:
        return std::make_unique<CMPEG4DecoderSelect>();
    case DecoderKind::Ac3:
        return std::make_unique<CAC3DecoderSelect>();
    case DecoderKind::Aac:
        return std::make_unique<CAACDecoderSelect>();
    }
    return nullptr;
}

constexpr DecoderKind kAllKinds[] = {DecoderKind::Mpeg2, DecoderKind::Avc, DecoderKind::Mpeg4, DecoderKind::Ac3,
                                     DecoderKind::Aac};

const DecoderKindInfo &Avc()
{
    return GetDecoderKindInfo(DecoderKind::Avc);
}

// Runs the dialog modally with the steps; its result.
int RunDialogDecoderSelect(CDecoderSelectDialog &d, std::vector<DialogDriver::Step> steps)
{
    // The driver has to exist before DoModal, which blocks until the dialog ends; the steps run in
    // the meantime, each waiting for its condition before its action. With an empty step list the
    // dialog must end by itself, or the time-out check fails.
    DialogDriver driver(&d, std::move(steps));
    const int result = d.DoModal();
    EXPECT_FALSE(driver.TimedOut());
    return result;
}

// The names the catalogue holds for a kind: decoders taking exactly its input pair above "do not use".
std::vector<QString> CatalogueDecodersOf(const DecoderKindInfo &kind)
{
    // The expected list is worked out here from the catalogue alone, without the dialog's scan, so
    // that the two can be compared. The entries are copied because sorting them must not disturb
    // the catalogue.
    std::vector<FilterCatalogueEntry> found;
    for (const FilterCatalogueEntry &e : CFilterCatalogue::Instance().All()) {
        if (e.category != FilterCategory::VideoDecoder && e.category != FilterCategory::AudioDecoder)
            continue;
        // The comparison is strict: an entry whose merit equals MERIT_DO_NOT_USE is left out, one
        // with a merit higher by 1 stays in.
        if (e.merit <= MERIT_DO_NOT_USE)
            continue;
        // Both halves of the media type must be equal, so an entry that names only the major type
        // does not count. The break adds an entry once even if it lists the same pair twice.
        for (const auto &[major, sub] : e.inputTypes)
            if (major == kind.majorType && sub == kind.subtype) {
                found.push_back(e);
                break;
            }
    }
    // Higher merit comes first, and the stable sort keeps the catalogue's order among equals:
    // merits 5, 7, 5 become 7 and then the two fives as they stood. A plain sort could swap those
    // two and make the comparison with the dialog fail at random.
    std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.merit > b.merit; });
    std::vector<QString> names;
    for (const auto &e : found)
        names.push_back(e.friendlyName);
    return names;
}

int IndexOf(const CDecoderSelectDialog &d, const QString &name)
{
    // The whole entry text has to match, including a suffix such as " (hardware)" on a built-in
    // entry. The result is -1 when the name is not listed.
    return d.m_decoderCombo->findText(name, Qt::MatchExactly);
}

// The folder in the build tree that keeps the dialogs' pictures.
QString PicturesDirDecoderSelect()
{
    // Without the environment variable the pictures go to a scratch folder, so the test also runs
    // outside the build.
    const char *dir = std::getenv("VOKT_BUILD_DIR");
    const QString folder = dir ? QString::fromLocal8Bit(dir) + QStringLiteral("/decoder-dialogs")
                               : QString::fromStdString(vokt::test::ScratchDir("decoder-dialogs"));
    QDir().mkpath(folder);
    return folder;
}

} // namespace

TEST(DecoderSelectDialogs, ListTheCatalogueDecodersThatPassAtEachQuickSyncKind)
{
    // One decoder per kind that has to be listed. Without it, an empty catalogue would give two
    // equal empty lists and the comparison would prove nothing. A kind missing from this map makes
    // at() throw.
    const std::map<DecoderKind, QString> known = {
        {DecoderKind::Mpeg2, "DTV-DVD Video Decoder"},
        {DecoderKind::Avc, "FFmpeg H.264 Video Decoder"},
        {DecoderKind::Mpeg4, "FFmpeg MPEG-4 Part 2 Video Decoder"},
        {DecoderKind::Ac3, "FFmpeg AC-3 Audio Decoder"},
        {DecoderKind::Aac, "FFmpeg AAC Audio Decoder"},
    };
    const QString pictures = PicturesDirDecoderSelect();
    // -1: this machine's own libmfx; 0, 1 and 2: the probe forced to none, software and hardware.
    for (int probe : {-1, 0, 1, 2}) {
        // The optional is filled only for a forced probe and lives for one pass of the loop, so
        // the pass with -1 asks the machine's own library.
        std::optional<ForcedQuickSync> forced;
        if (probe >= 0)
            forced.emplace(probe);
        DWORD impl = 0;
        const bool probed = SUCCEEDED(QueryQuickSyncImpl(&impl));
        if (probe >= 0) {
            EXPECT_TRUE(probed);
            EXPECT_EQ(impl, DWORD(probe));
        }
        // On the machine's own library only the low byte of the answer counts, so 0x0302 would
        // give 2 and the built-in entry would be expected as hardware. A failed query counts as 0,
        // which means no built-in entry at all.
        const int accel = probe >= 0 ? probe : (probed ? int(impl & 0xFF) : 0);
        for (DecoderKind kind : kAllKinds) {
            const DecoderKindInfo &info = GetDecoderKindInfo(kind);
            SCOPED_TRACE(info.caption.toStdString() + " probe " + std::to_string(probe));
            BoxAnswers boxes;
            auto d = MakeDialogDecoderSelect(kind);
            std::vector<QString> listed;
            QString title, oneLine, longText;
            QSize size;
            const int result =
                RunDialogDecoderSelect(*d, {{[&] { return d->m_listReady; },
                                [&] {
                                    // The texts and the size are read while the dialog is still
                                    // up, before the click on Cancel ends DoModal. The checks then
                                    // run outside the event loop, where a failure cannot leave the
                                    // dialog hanging.
                                    listed = ComboTexts(*d);
                                    title = d->windowTitle();
                                    oneLine = d->m_oneLineText->text();
                                    longText = d->m_longText->text();
                                    size = d->size();
                                    // One picture per kind is enough, so they are taken only in
                                    // the last pass, where the kinds with a built-in decoder also
                                    // show the hardware entry.
                                    if (probe == 2) {
                                        const QString path =
                                            pictures + QStringLiteral("/decoder-dialog-%1.png").arg(info.dialogId);
                                        EXPECT_TRUE(d->grab().save(path)) << path.toStdString();
                                    }
                                    d->m_cancelButton->click();
                                }}});
            EXPECT_EQ(result, IDCANCEL);
            EXPECT_TRUE(boxes.Requests().empty());

            std::vector<QString> expected;
            // A built-in entry comes first, whatever the merit of the catalogue's decoders. With
            // accel 1 it ends in " (software)", with any higher value in " (hardware)", and with 0
            // it is absent.
            if (info.HasBuiltIn() && accel > 0)
                expected.push_back(info.builtInName + (accel == 1 ? " (software)" : " (hardware)"));
            for (const QString &name : CatalogueDecodersOf(info))
                expected.push_back(name);
            EXPECT_EQ(listed, expected);
            EXPECT_NE(std::find(listed.begin(), listed.end(), known.at(kind)), listed.end());

            EXPECT_EQ(title, info.caption);
            EXPECT_EQ(oneLine, info.oneLineText);
            EXPECT_EQ(longText, info.longText);
            // The template gives the size in dialog units, which depend on the font, so the pixels
            // are computed with the template's own font instead of being written down as fixed
            // numbers.
            EXPECT_EQ(size, DialogUnitsToPixels(QSize(info.widthUnits, info.heightUnits), DialogTemplateFont()));
        }
    }
    // The pictures of the five dialogs, as the last run left them.
    for (DecoderKind kind : kAllKinds) {
        const QString path = pictures + QStringLiteral("/decoder-dialog-%1.png").arg(GetDecoderKindInfo(kind).dialogId);
        const QImage image(path);
        // QImage is null both for a missing file and for one that cannot be decoded, so this
        // covers either failure of the save.
        EXPECT_FALSE(image.isNull()) << path.toStdString();
    }
}

TEST(DecoderSelectDialogs, EmptyOrFailedScansSayWhyAndCancel)
{
    // With the probe at 0 no built-in entry is offered, so hiding the catalogue's decoders of a
    // kind really leaves its list empty.
    ForcedQuickSync quickSync(0);
    for (DecoderKind kind : kAllKinds) {
        const DecoderKindInfo &info = GetDecoderKindInfo(kind);
        SCOPED_TRACE(info.caption.toStdString());
        {
            CatalogueChanges changes;
            changes.HideKind(info);
            BoxAnswers boxes;
            auto d = MakeDialogDecoderSelect(kind);
            // No steps are given: the dialog has to cancel itself after the box, and one that
            // stayed open would run into the driver's time-out.
            EXPECT_EQ(RunDialogDecoderSelect(*d, {}), IDCANCEL);
            const auto requests = boxes.Requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].caption, "No decoders found");
            EXPECT_EQ(requests[0].text, info.emptyListText);
            EXPECT_EQ(requests[0].Icon(), MB_ICONERROR);
            EXPECT_EQ(requests[0].parent, d.get());
            // Only the MPEG-2 and AVC boxes carry a Help button, with topic 1010. For the other
            // three kinds both the flag and the topic must be missing, so the topic is compared
            // with 0.
            const bool helpBox = kind == DecoderKind::Mpeg2 || kind == DecoderKind::Avc;
            EXPECT_EQ((requests[0].type & MB_HELP) != 0, helpBox);
            EXPECT_EQ(requests[0].helpTopic, helpBox ? 1010u : 0u);
        }
        {
            CDecoderTester::SetFailTestGraphs(true);
            BoxAnswers boxes;
            auto d = MakeDialogDecoderSelect(kind);
            EXPECT_EQ(RunDialogDecoderSelect(*d, {}), IDCANCEL);
            // The switch is static and would affect later tests too. It is turned off before the
            // first ASSERT, because a failing ASSERT leaves the test at once and would skip a
            // reset placed further down.
            CDecoderTester::SetFailTestGraphs(false);
            const auto requests = boxes.Requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].caption, "Error");
            EXPECT_EQ(requests[0].text, info.scanFailureText);
            EXPECT_EQ(requests[0].Icon(), MB_ICONERROR);
        }
    }
}

// Entries only the tests register: each is left out (or listed) for its own reason.
TEST(DecoderSelectDialogs, TestOnlyEntriesAreLeftOutOrListedForTheirReason)
{
    // One run of a dialog: `setup` changes the catalogue, `answers` prepares replies to the boxes
    // when it is set, and `check` sees the closed dialog, the entries that were listed and the
    // boxes shown. An empty `pick` means that the run ends with Cancel.
    struct Case {
        const char *what;
        DecoderKind kind;
        bool verbose;
        std::function<void(CatalogueChanges &)> setup;
        QString pick; // chosen with OK when listed
        std::function<void(const CDecoderSelectDialog &, const std::vector<QString> &, const BoxAnswers &)> check;
        std::function<void(BoxAnswers &)> answers;
    };
    // Static storage lets the capture-free setup functions and factories use the counter. It is
    // atomic because a scan calls the factories on its worker thread while the test reads the
    // count on its own.
    static std::atomic<int> factoryCalls{0};
    auto results = [](const BoxAnswers &b) { return b.Texts("Codec test results"); };
    auto has = [](const std::vector<QString> &v, const QString &s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    // The report of a verbose scan for a decoder that did not pass: %1 takes the name and %2 the
    // reason, so each case can check why its entry was left out and not merely that it was.
    const QString failed = QStringLiteral("Decoder:\t%1\r\nStatus:\tFailed\r\nReason:\t%2");

    std::vector<Case> cases = {
        {"an aborting factory",
         DecoderKind::Avc,
         false,
         [](CatalogueChanges &c) {
             // std::abort would normally end the whole process. To pass, the scan has to contain
             // it, count it in m_abortFaults, warn once with the dialog as parent and go on, which
             // the FFmpeg entry still being listed shows.
             c.Add(Entry(TestId(1), "Aborting Decoder", Avc(), [](ComPtr<IBaseFilter> *) -> HRESULT { std::abort(); }));
         },
         {},
         [&](const CDecoderSelectDialog &d, const std::vector<QString> &listed, const BoxAnswers &b) {
             EXPECT_FALSE(has(listed, "Aborting Decoder"));
             EXPECT_TRUE(has(listed, "FFmpeg H.264 Video Decoder"));
             EXPECT_EQ(d.m_abortFaults, 1);
             const auto warnings = b.WithCaption("Abort fault occurred");
             ASSERT_EQ(warnings.size(), 1u);
             EXPECT_EQ(warnings[0].text, GetAbortFaultWarningText(false));
             EXPECT_EQ(warnings[0].parent, &d);
         },
         {}},
        {"1079-line pictures",
         DecoderKind::Avc,
         true,
         [](CatalogueChanges &c) {
             c.Add(Entry(TestId(2), "Short Decoder", Avc(), [](ComPtr<IBaseFilter> *o) {
                 *o = ComPtr<IBaseFilter>(new CShortPictureDecoder(TestId(2)));
                 return S_OK;
             }));
         },
         {},
         [&](const CDecoderSelectDialog &, const std::vector<QString> &listed, const BoxAnswers &b) {
             EXPECT_FALSE(has(listed, "Short Decoder"));
             EXPECT_TRUE(has(b.Texts("Codec Found"), "Test this decoder ?\n\nShort Decoder"));
             EXPECT_TRUE(has(results(b), failed.arg("Short Decoder", "Wrong output Media Type")));
             EXPECT_TRUE(has(results(b), "Decoder:\tFFmpeg H.264 Video Decoder\r\nStatus:\tOK"));
         },
         {}},
        {"719-line pictures",
         DecoderKind::Mpeg4,
         true,
         [](CatalogueChanges &c) {
             c.Add(
                 Entry(TestId(2), "Short Decoder", GetDecoderKindInfo(DecoderKind::Mpeg4), [](ComPtr<IBaseFilter> *o) {
                     *o = ComPtr<IBaseFilter>(new CShortPictureDecoder(TestId(2)));
                     return S_OK;
                 }));
         },
         {},
         [&](const CDecoderSelectDialog &, const std::vector<QString> &listed, const BoxAnswers &b) {
             EXPECT_FALSE(has(listed, "Short Decoder"));
             EXPECT_TRUE(has(results(b), failed.arg("Short Decoder", "Wrong output Media Type")));
         },
         {}},
        {"a rejected video decoder",
         DecoderKind::Avc,
         true,
         [](CatalogueChanges &c) {
             const CLSID rejected =
                 MakeGuid(0xCCCE52FD, 0x02CB, 0x482C, 0xAC, 0x81, 0x1E, 0x55, 0xEF, 0x1D, 0x61, 0xEE);
             // The id serves both as the entry's and as the filter's class id. The filter comes
             // from the same factory helper as decoders that are accepted elsewhere in these
             // tests, so the id is what gets it the reason "Rejected".
             c.Add(Entry(rejected, "Rejected Decoder", Avc(), DecoderFactory(rejected, Avc())));
         },
         {},
         [&](const CDecoderSelectDialog &, const std::vector<QString> &listed, const BoxAnswers &b) {
             EXPECT_FALSE(has(listed, "Rejected Decoder"));
             EXPECT_TRUE(has(results(b), failed.arg("Rejected Decoder", "Rejected")));
         },
         {}},
        {"a rejected audio decoder",
         DecoderKind::Ac3,
         true,
         [](CatalogueChanges &c) {
             const CLSID rejected =
                 MakeGuid(0xE1F1A0B8, 0xBEEE, 0x490D, 0xBA, 0x7C, 0x06, 0x6C, 0x40, 0xB5, 0xE2, 0xB9);
             const DecoderKindInfo &ac3 = GetDecoderKindInfo(DecoderKind::Ac3);
             c.Add(Entry(rejected, "Rejected Decoder", ac3, DecoderFactory(rejected, ac3)));
         },
         {},
         [&](const CDecoderSelectDialog &, const std::vector<QString> &listed, const BoxAnswers &b) {
             EXPECT_FALSE(has(listed, "Rejected Decoder"));
             EXPECT_TRUE(has(listed, "FFmpeg AC-3 Audio Decoder"));
             EXPECT_TRUE(has(results(b), failed.arg("Rejected Decoder", "Rejected")));
         },
         {}},
        {"No to the question",
         DecoderKind::Avc,
         true,
         [](CatalogueChanges &c) {
             // The counter is shared with the case for the unreadable name, so each of the two
             // sets it back to 0 before its own scan.
             factoryCalls = 0;
             c.Add(Entry(TestId(3), "Declined Decoder", Avc(), [](ComPtr<IBaseFilter> *o) {
                 ++factoryCalls;
                 return DecoderFactory(TestId(3), Avc())(o);
             }));
         },
         {},
         [&](const CDecoderSelectDialog &, const std::vector<QString> &listed, const BoxAnswers &b) {
             EXPECT_FALSE(has(listed, "Declined Decoder"));
             EXPECT_EQ(factoryCalls.load(), 0) << "a declined decoder is not even made";
             // A declined decoder must not appear in a result box either, not even as a failed
             // one.
             for (const QString &t : results(b))
                 EXPECT_FALSE(t.contains("Declined Decoder"));
         },
         [](BoxAnswers &b) { b.AnswerText("Test this decoder ?\n\nDeclined Decoder", IDNO); }},
        {"an unreadable name",
         DecoderKind::Avc,
         true,
         [](CatalogueChanges &c) {
             factoryCalls = 0;
             // The null name stands for a name that could not be read. Such an entry is passed
             // over before the question, so no "Codec Found" text may end right after its blank
             // line, and the factory must not run.
             c.Add(Entry(TestId(4), QString(), Avc(), [](ComPtr<IBaseFilter> *o) {
                 ++factoryCalls;
                 return DecoderFactory(TestId(4), Avc())(o);
             }));
         },
         {},
         [&](const CDecoderSelectDialog &, const std::vector<QString> &listed, const BoxAnswers &b) {
             EXPECT_EQ(factoryCalls.load(), 0);
             for (const QString &t : b.Texts("Codec Found"))
                 EXPECT_FALSE(t.endsWith("\n\n"));
             EXPECT_EQ(listed, (std::vector<QString>{"FFmpeg H.264 Video Decoder"}));
         },
         {}},
    };
    // Every dialog lists a media object under its own class id, hosted under its own category.
    for (DecoderKind kind : kAllKinds) {
        const DecoderKindInfo &info = GetDecoderKindInfo(kind);
        // Each kind gets its own object id, for instance TestId(0x12) for a kind whose value is 2,
        // so an id left in the shared wrapper record by one kind cannot satisfy the check of the
        // next.
        const CLSID object = TestId(uint8_t(0x10 + int(kind)));
        const bool audio = info.majorType == MEDIATYPE_Audio;
        // The lambdas run long after this loop has ended, so `object` and `audio` are captured by
        // value. `info` may be captured by reference because it refers to the kind's entry outside
        // the loop, and `has` and `results` live as long as the test.
        cases.push_back({"a media object",
                         kind,
                         true,
                         [&info, object, audio](CatalogueChanges &c) {
                             TestWrapperInstalled wrapper(c, audio);
                             c.Add(MediaObjectEntry(object, "Test DMO Decoder", info));
                         },
                         QStringLiteral("Test DMO Decoder"),
                         [&, object, audio](const CDecoderSelectDialog &d, const std::vector<QString> &listed,
                                            const BoxAnswers &b) {
                             EXPECT_TRUE(has(listed, "Test DMO Decoder"));
                             // The "(DMO)" mark belongs to the report only; the list and the name
                             // handed back are without it.
                             EXPECT_TRUE(has(results(b), "Decoder:\tTest DMO Decoder (DMO)\r\nStatus:\tOK"));
                             // The choice is the media object's own id and not that of the wrapper
                             // around it, which would be the same for each media object and could
                             // not tell which one to make again.
                             EXPECT_EQ(d.m_clsid, object);
                             EXPECT_EQ(d.m_name, "Test DMO Decoder");
                             const GUID category = audio ? DMOCATEGORY_AUDIO_DECODER : DMOCATEGORY_VIDEO_DECODER;
                             {
                                 // The scan's record is checked and then cleared, so that the
                                 // object found after the next creation must come from that
                                 // creation. The inner scope gives the lock back first, because
                                 // the wrapper fills in this record while the decoder is being
                                 // made.
                                 std::lock_guard lk(g_wrapper.lock);
                                 EXPECT_EQ(g_wrapper.lastCategory, category);
                                 g_wrapper.lastObject = GUID_NULL;
                             }
                             // The saved choice makes a working decoder again: the wrapper hosting the object.
                             ComPtr<IBaseFilter> made;
                             ASSERT_EQ(CreateDecoderByClsid(d.Kind(), d.m_clsid, made), S_OK);
                             CLSID made_class;
                             made->GetClassID(&made_class);
                             EXPECT_EQ(made_class, CLSID_DMOWrapperFilter);
                             std::lock_guard lk(g_wrapper.lock);
                             EXPECT_EQ(g_wrapper.lastObject, object);
                             EXPECT_EQ(g_wrapper.lastCategory, category);
                         },
                         {}});
    }

    // No built-in entry is offered at 0, so the lists hold catalogue decoders alone; the case with
    // the unreadable name compares its whole list with one FFmpeg entry.
    ForcedQuickSync quickSync(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " in " + GetDecoderKindInfo(c.kind).caption.toStdString());
        CatalogueChanges changes;
        // The order matters: the catalogue, the prepared answers and the verbose flag must all be
        // set before DoModal, because the scan that uses them starts with the dialog.
        c.setup(changes);
        BoxAnswers boxes;
        if (c.answers)
            c.answers(boxes);
        auto d = MakeDialogDecoderSelect(c.kind);
        d->m_verbose = c.verbose;
        std::vector<QString> listed;
        const int result = RunDialogDecoderSelect(*d, {{[&] { return d->m_listReady; },
                                           [&] {
                                               listed = ComboTexts(*d);
                                               // An entry that was to be picked but is not listed
                                               // gives -1 and leads to Cancel. The run then ends
                                               // with IDCANCEL against the expected IDOK, which is
                                               // a clear failure instead of a wait for the
                                               // time-out.
                                               const int at = c.pick.isEmpty() ? -1 : IndexOf(*d, c.pick);
                                               if (at >= 0) {
                                                   Choose(*d, at);
                                                   d->m_okButton->click();
                                               } else {
                                                   d->m_cancelButton->click();
                                               }
                                           }}});
        EXPECT_EQ(result, c.pick.isEmpty() ? IDCANCEL : IDOK);
        c.check(*d, listed, boxes);
    }
}

// After a property change a decoder that no longer passes leaves the list, the same position (or the new
// last one) is selected; once the last entry has gone, only Cancel ends the dialog.
TEST(DecoderSelectDialogs, PropertyChangesThatBreakADecoderRemoveIt)
{
    ForcedQuickSync quickSync(0);
    // The merits passed in fix the order: MERIT_NORMAL less 1, 2 and 3 put A, B and C behind each
    // other after FFmpeg's decoder, so the positions chosen below are known beforehand.
    auto pagesEntry = [](uint8_t n, const char *name, DWORD merit) {
        return Entry(
            TestId(n), name, Avc(),
            [n](ComPtr<IBaseFilter> *o) {
                *o = ComPtr<IBaseFilter>(new CPagesDecoder(TestId(n)));
                return S_OK;
            },
            merit);
    };
    // Ticks or leaves the page's box, then OK in the frame.
    auto frameStep = [](bool breakIt) {
        // The frame has a step of its own, which waits until the frame is open. The same function
        // ends both parts of the test: with the box ticked the decoder no longer passes, with the
        // box clear it still does.
        return DialogDriver::Step{[] { return OpenPropertyFrame() != nullptr; },
                                  [breakIt] {
                                      QDialog *frame = OpenPropertyFrame();
                                      auto *box = frame->findChild<QCheckBox *>("break");
                                      // ASSERT only leaves this lambda and not the test. The frame
                                      // then stays open, and the run ends through the driver's
                                      // time-out.
                                      ASSERT_TRUE(box);
                                      box->setChecked(breakIt);
                                      PressFrameOk(frame);
                                  }};
    };
    {
        CatalogueChanges changes;
        changes.Add(pagesEntry(0x21, "Pages A", MERIT_NORMAL - 1));
        changes.Add(pagesEntry(0x22, "Pages B", MERIT_NORMAL - 2));
        changes.Add(pagesEntry(0x23, "Pages C", MERIT_NORMAL - 3));
        BoxAnswers boxes;
        CAVCDecoderSelect d;
        std::vector<std::vector<QString>> lists;
        std::vector<int> selections;
        std::vector<bool> propertiesEnabled;
        // The three vectors grow together, so one index means one moment: 0 is the fresh list, 1
        // Pages A chosen, 2 A removed, 3 C changed but kept, and 4 C removed.
        auto snapshot = [&] {
            lists.push_back(ComboTexts(d));
            selections.push_back(d.m_decoderCombo->currentIndex());
            propertiesEnabled.push_back(d.m_propertiesButton->isEnabled());
        };
        // The condition is true at once, so the click follows directly on the step before it.
        auto clickProperties = DialogDriver::Step{[] { return true; }, [&] { d.m_propertiesButton->click(); }};
        const int result = RunDialogDecoderSelect(d, {
                                            {[&] { return d.m_listReady; },
                                             [&] {
                                                 snapshot(); // FFmpeg's decoder has no pages
                                                 Choose(d, 1);
                                                 snapshot();
                                             }},
                                            clickProperties,
                                            frameStep(true), // A breaks: B takes its place
                                            {[] { return OpenPropertyFrame() == nullptr; }, snapshot},
                                            {[] { return true; }, [&] { Choose(d, 2); }},
                                            clickProperties,
                                            frameStep(false), // C keeps passing
                                            {[] { return OpenPropertyFrame() == nullptr; }, snapshot},
                                            clickProperties,
                                            frameStep(true), // C, the last, breaks: B is the new last
                                            {[] { return OpenPropertyFrame() == nullptr; },
                                             [&] {
                                                 snapshot();
                                                 d.m_okButton->click();
                                             }},
                                        });
        EXPECT_EQ(result, IDOK);
        const std::vector<QString> full = {"FFmpeg H.264 Video Decoder", "Pages A", "Pages B", "Pages C"};
        // A missing snapshot would make the indexing below run past the end, so the count is
        // asserted first.
        ASSERT_EQ(lists.size(), 5u);
        EXPECT_EQ(lists[0], full);
        EXPECT_FALSE(propertiesEnabled[0]);
        EXPECT_TRUE(propertiesEnabled[1]);
        EXPECT_EQ(lists[2], (std::vector<QString>{"FFmpeg H.264 Video Decoder", "Pages B", "Pages C"}));
        // A was at position 1; once it is gone, position 1 holds Pages B and stays selected.
        EXPECT_EQ(selections[2], 1);
        EXPECT_EQ(lists[3], lists[2]);
        EXPECT_EQ(selections[3], 2);
        EXPECT_EQ(lists[4], (std::vector<QString>{"FFmpeg H.264 Video Decoder", "Pages B"}));
        // C was at position 2 of three entries. Two are left, so the selection falls back to the
        // last one, position 1, which is Pages B; OK then returns exactly that entry and its id.
        EXPECT_EQ(selections[4], 1);
        EXPECT_EQ(d.m_name, "Pages B");
        EXPECT_EQ(d.m_clsid, TestId(0x22));
        const auto removed = boxes.WithCaption("Decoder removed from list");
        // Two boxes for three visits to the property frame: the visit that left C working must not
        // announce a removal.
        ASSERT_EQ(removed.size(), 2u);
        EXPECT_EQ(removed[0].text, Avc().removalText);
        EXPECT_EQ(removed[0].Icon(), MB_ICONWARNING);
        EXPECT_EQ(removed[0].parent, &d);
    }
    {
        // The only entry breaks: nothing selected, OK and "Properties" inert, Cancel ends the dialog.
        CatalogueChanges changes;
        // The catalogue's own AVC decoders are hidden first and the test entry added afterwards,
        // which leaves it as the only one in the list.
        changes.HideKind(Avc());
        changes.Add(pagesEntry(0x21, "Pages A", MERIT_NORMAL));
        BoxAnswers boxes;
        CAVCDecoderSelect d;
        bool stillOpen = false;
        // The start values are the opposite of what is expected, 0 against -1 and false against
        // true, so the checks fail if the last step never runs.
        int selection = 0;
        const int result = RunDialogDecoderSelect(d, {{[&] { return d.m_listReady; }, [&] { d.m_propertiesButton->click(); }},
                                         frameStep(true),
                                         {[] { return OpenPropertyFrame() == nullptr; },
                                          [&] {
                                              selection = d.m_decoderCombo->currentIndex();
                                              EXPECT_EQ(d.m_decoderCombo->count(), 0);
                                              EXPECT_FALSE(d.m_okButton->isEnabled());
                                              EXPECT_FALSE(d.m_propertiesButton->isEnabled());
                                              // accept() is called directly because the OK button
                                              // is disabled and a click on it would do nothing.
                                              // With an empty list there is no entry to return, so
                                              // the dialog has to stay open with its class id
                                              // still null.
                                              d.accept(); // Enter: nothing to act on
                                              stillOpen = d.isVisible();
                                              d.m_cancelButton->click();
                                          }}});
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_TRUE(stillOpen);
        EXPECT_EQ(selection, -1);
        EXPECT_TRUE(d.m_decoderClsids.empty());
        EXPECT_EQ(d.m_clsid, GUID_NULL);
        EXPECT_EQ(boxes.WithCaption("Decoder removed from list").size(), 1u);
    }
}

TEST(DecoderSelectDialogs, OkReturnsTheChosenDecoder)
{
    // At probe 0 FFmpeg's decoder is at position 0; at 1 and 2 the built-in entry takes that place
    // and moves it to 1. The expected names have no suffix: the list shows " (software)" or "
    // (hardware)", but the choice handed back does not carry it.
    struct Case {
        int probe;
        int position;
        CLSID clsid;
        QString name;
        bool warning;
    } cases[] = {
        {0, 0, CLSID_FfmpegH264Decoder, "FFmpeg H.264 Video Decoder", false},
        {1, 0, CLSID_OwnAvcDecoder, "Intel QuickSync AVC/H.264 Video Decoder", true},
        {2, 0, CLSID_OwnAvcDecoder, "Intel QuickSync AVC/H.264 Video Decoder", false},
        {2, 1, CLSID_FfmpegH264Decoder, "FFmpeg H.264 Video Decoder", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("probe " + std::to_string(c.probe) + " position " + std::to_string(c.position));
        ForcedQuickSync quickSync(c.probe);
        BoxAnswers boxes;
        CAVCDecoderSelect d;
        const int result = RunDialogDecoderSelect(d, {{[&] { return d.m_listReady; },
                                          [&] {
                                              Choose(d, c.position);
                                              d.m_okButton->click();
                                          }}});
        EXPECT_EQ(result, IDOK);
        EXPECT_EQ(d.m_clsid, c.clsid);
        EXPECT_EQ(d.m_name, c.name);
        const auto requests = boxes.Requests();
        // The software built-in decoder is the one choice that brings up a box. The count is
        // asserted before requests[0] is read.
        ASSERT_EQ(requests.size(), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_EQ(requests[0].caption, "Hardware Acceleration not available");
            EXPECT_EQ(requests[0].text, GetQuickSyncCpuText());
            EXPECT_EQ(requests[0].Icon(), MB_ICONWARNING);
            EXPECT_TRUE(requests[0].type & MB_HELP);
            EXPECT_EQ(requests[0].helpTopic, 1016u);
            EXPECT_EQ(requests[0].parent, &d);
        }
    }
}

TEST(DecoderSelectDialogs, PreselectTheCurrentChoiceOrTheFirstEntry)
{
    ForcedQuickSync quickSync(2);
    CatalogueChanges changes;
    // Two entries whose filters report one class id: the later one is preselected.
    const CLSID shared = TestId(0x31);
    // The entries are registered under 0x32 and 0x33, but both filters report 0x31. A current
    // choice of 0x31 can therefore be found only through the id that the filter itself reports.
    changes.Add(Entry(TestId(0x32), "Twin One", Avc(), DecoderFactory(shared, Avc()), MERIT_NORMAL - 1));
    changes.Add(Entry(TestId(0x33), "Twin Two", Avc(), DecoderFactory(shared, Avc()), MERIT_NORMAL - 2));
    // An id that no entry has, such as TestId(0x99), is treated like no choice at all: the first
    // entry is selected, which at probe 2 is the built-in hardware one.
    struct Case {
        CLSID current;
        QString selected;
    } cases[] = {
        {shared, "Twin Two"},
        {CLSID_FfmpegH264Decoder, "FFmpeg H.264 Video Decoder"},
        {TestId(0x99), "Intel QuickSync AVC/H.264 Video Decoder (hardware)"},
        {GUID_NULL, "Intel QuickSync AVC/H.264 Video Decoder (hardware)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.selected.toStdString());
        BoxAnswers boxes;
        CAVCDecoderSelect d;
        d.m_clsid = c.current;
        QString selected;
        EXPECT_EQ(RunDialogDecoderSelect(d, {{[&] { return d.m_listReady; },
                                 [&] {
                                     selected = d.m_decoderCombo->currentText();
                                     d.m_cancelButton->click();
                                 }}}),
                  IDCANCEL);
        // Preselecting an entry must not write it into m_clsid: with TestId(0x99) the list shows
        // the built-in decoder, and after Cancel the unknown id is still there.
        EXPECT_EQ(selected, c.selected);
        EXPECT_EQ(d.m_clsid, c.current) << "Cancel leaves the choice";
    }
}

TEST(DecoderSelectDialogs, OkWaitsForTheListAndCancelForTheScan)
{
    ForcedQuickSync quickSync(0);
    CatalogueChanges changes;
    // The factory holds the worker until Release, so the scan stays in progress for as long as the
    // step needs, without relying on timing.
    BlockingFactory block;
    changes.Add(Entry(TestId(0x41), "Slow Decoder", Avc(), block.Factory(TestId(0x41), Avc()), MERIT_PREFERRED));
    BoxAnswers boxes;
    CAVCDecoderSelect d;
    bool openAfterOk = false, openAfterCancel = false;
    const int result = RunDialogDecoderSelect(d, {{[&] { return block.Entered(); },
                                      [&] {
                                          EXPECT_FALSE(d.m_okButton->isEnabled());
                                          EXPECT_FALSE(d.m_decoderCombo->isEnabled());
                                          EXPECT_EQ(d.m_decoderCombo->currentText(), "Searching, please wait ...");
                                          // Enter reaches accept() although the OK button is
                                          // disabled, so the dialog itself has to refuse while the
                                          // combo still holds the "Searching" text instead of a
                                          // decoder.
                                          d.accept(); // Enter before the list is ready
                                          openAfterOk = d.isVisible();
                                          d.m_cancelButton->click();
                                          // Cancel during a scan does not close the dialog at
                                          // once: it stays visible until the worker has ended.
                                          // Release therefore has to come after this reading, and
                                          // without it DoModal would not return.
                                          openAfterCancel = d.isVisible() && d.IsScanning();
                                          block.Release();
                                      }}});
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(openAfterOk);
    EXPECT_TRUE(openAfterCancel);
    EXPECT_TRUE(boxes.Requests().empty()) << "a scan cut short says nothing about what it did not see";
    EXPECT_EQ(d.m_clsid, GUID_NULL);
    EXPECT_FALSE(d.IsScanning());
}

namespace
{
// Makes OnInitDialog callable, which starts the scan without DoModal. No event loop runs then, so
// messages from the worker wait in the queue and the dialog can be destroyed at a chosen moment.
class InitOnlyAvcSelect : public CAVCDecoderSelect
{
public:
    bool Start() { return OnInitDialog(); }
};

// Qt's message handler is a plain function without captures, so the log has to be at namespace
// scope. It has a lock because Qt calls the handler on whichever thread writes the message.
std::mutex g_logLock;
QStringList g_log;
void KeepWarningsDecoderSelect(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    // Messages of other kinds are dropped and not passed on, so while this handler is installed
    // the log holds just the scan's own warnings and can be compared by count.
    if (type != QtWarningMsg || !text.startsWith("decoder scan"))
        return;
    std::lock_guard lk(g_logLock);
    g_log << text;
}
} // namespace

// Destroyed while its worker is stuck in a decoder: the worker is left to finish on its own, nothing is
// killed, and nothing of the dialog is touched again.
TEST(DecoderSelectDialogs, DestroyedMidScanLeavesTheWorkerToFinish)
{
    ForcedQuickSync quickSync(0);
    // Only the second limit differs from the values set at the end. It bounds the destructor's
    // wait, and at 200 the dialog gives up on the stuck worker quickly instead of holding the test
    // for up to 20000.
    CDecoderSelectDialog::SetWorkerWaitLimits(8000, 200);
    // Workers left over from earlier tests would spoil the later count of exactly one running
    // worker, so they have to be gone first.
    ASSERT_TRUE(WaitForScanWorkers(10000));
    const QtMessageHandler previous = qInstallMessageHandler(KeepWarningsDecoderSelect);
    {
        std::lock_guard lk(g_logLock);
        g_log.clear();
    }
    {
        CatalogueChanges changes;
        BlockingFactory block;
        changes.Add(Entry(TestId(0x51), "Stuck Decoder", Avc(), block.Factory(TestId(0x51), Avc()), MERIT_PREFERRED));
        BoxAnswers boxes;
        auto d = std::make_unique<InitOnlyAvcSelect>();
        ASSERT_TRUE(d->Start());
        // The dialog must not be destroyed before the worker is inside the factory; otherwise the
        // worker might end within the wait and nothing would be left running.
        ASSERT_TRUE(block.WaitEntered(10000));
        d.reset();
        // The destructor has returned and the worker is still there, so it was neither killed nor
        // waited for to the end.
        EXPECT_EQ(CDecoderScan::RunningWorkers(), 1);
        block.Release();
        // The worker still uses the blocking factory and the changed catalogue, both local to this
        // scope, so it must have ended before the scope does.
        EXPECT_TRUE(WaitForScanWorkers(10000));
        QCoreApplication::processEvents(); // its message to the dialog that went is dropped
        EXPECT_TRUE(boxes.Requests().empty());
    }
    {
        std::lock_guard lk(g_logLock);
        // Giving up on the worker is logged exactly once. The log is then emptied, because the
        // second half expects it to stay empty.
        ASSERT_EQ(g_log.size(), 1);
        EXPECT_TRUE(g_log[0].contains("left to finish on its own")) << g_log[0].toStdString();
        g_log.clear();
    }
    {
        // A verbose scan waiting for its question when the dialog goes gives the question up at once, so the
        // dialog's wait ends long before its limit.
        CDecoderSelectDialog::SetWorkerWaitLimits(8000, 20000);
        BoxAnswers boxes;
        auto d = std::make_unique<InitOnlyAvcSelect>();
        // A verbose scan asks before testing a decoder, and the question has to be shown by the
        // thread that owns the dialog. That thread is about to sit in the destructor, so a worker
        // that went on waiting for the answer would hold it up for the full limit.
        d->m_verbose = true;
        ASSERT_TRUE(d->Start());
        QElapsedTimer t;
        t.start();
        d.reset();
        // 5000 ms lies well below the limit of 20000, so the test can tell a question that was
        // given up from a wait that ran out, and still leaves room for a slow machine.
        EXPECT_LT(t.elapsed(), 5000);
        EXPECT_TRUE(WaitForScanWorkers(10000));
        QCoreApplication::processEvents();
        // Even after the queued messages have been handled, the question of the dialog that went
        // must not come up.
        EXPECT_TRUE(boxes.Requests().empty());
    }
    {
        std::lock_guard lk(g_logLock);
        EXPECT_TRUE(g_log.isEmpty()) << "the worker ended within the wait";
    }
    qInstallMessageHandler(previous);
    CDecoderSelectDialog::SetWorkerWaitLimits(8000, 20000);
}

TEST(DecoderSelectDialogs, TestCurrentDecoderTriesTheCandidateUnseen)
{
    CatalogueChanges changes;
    // The own decoders are never made for this test: entries that fail and count would show it.
    static std::atomic<int> ownMade{0};
    for (const CLSID &own : {CLSID_OwnMpeg2Decoder, CLSID_OwnAvcDecoder}) {
        std::optional<FilterCatalogueEntry> entry = CFilterCatalogue::Instance().Find(own);
        ASSERT_TRUE(entry);
        // Find hands back a copy, so the catalogue's own entry is untouched until Add registers
        // this version under the same class id.
        entry->factory = [](ComPtr<IBaseFilter> *) {
            ++ownMade;
            return E_FAIL;
        };
        changes.Add(*entry);
    }
    // `creates` says whether a decoder has to be made to reach the verdict. A dialog's own decoder
    // passes without that, and no choice at all fails without it. The own MPEG-2 decoder gets no
    // such treatment in the AVC dialog: it is made like a foreign one, and its factory fails.
    struct Case {
        const char *what;
        bool avcDialog;
        CLSID candidate;
        bool passes;
        bool creates;
    } cases[] = {
        {"nothing", true, GUID_NULL, false, false},
        {"the AVC dialog's own decoder", true, CLSID_OwnAvcDecoder, true, false},
        {"the MPEG-2 dialog's own decoder", false, CLSID_OwnMpeg2Decoder, true, false},
        {"FFmpeg's H.264 decoder for AVC", true, CLSID_FfmpegH264Decoder, true, true},
        {"the MPEG-2 decoder for AVC", true, CLSID_CMPEG2VidDecoderDS, false, true},
        {"the MPEG-2 decoder for MPEG-2", false, CLSID_CMPEG2VidDecoderDS, true, true},
        {"the own MPEG-2 decoder for AVC", true, CLSID_OwnMpeg2Decoder, false, true},
        {"an unknown class", true, TestId(0x99), false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ownMade = 0;
        // The number of attempts keeps counting over the cases, so only its growth during this
        // case says something.
        const int before = DecoderCreationAttempts();
        std::unique_ptr<CDecoderSelectDialog> d;
        bool passes = false;
        // Each branch runs the test on the concrete dialog and then hands the object to the common
        // base pointer, so that the checks on visibility and scanning are written once.
        if (c.avcDialog) {
            auto avc = std::make_unique<CAVCDecoderSelect>();
            avc->m_clsid = c.candidate;
            passes = avc->TestCurrentDecoder();
            d = std::move(avc);
        } else {
            auto mpeg2 = std::make_unique<CMpegDecoderSelect>();
            mpeg2->m_clsid = c.candidate;
            passes = mpeg2->TestCurrentDecoder();
            d = std::move(mpeg2);
        }
        EXPECT_EQ(passes, c.passes);
        EXPECT_EQ(DecoderCreationAttempts() > before, c.creates);
        // The own MPEG-2 candidate is left out because the AVC dialog does try to make it, which
        // rightly raises the counter. In the MPEG-2 dialog the check on creation attempts already
        // covers it.
        if (c.candidate != CLSID_OwnMpeg2Decoder) {
            EXPECT_EQ(ownMade.load(), 0);
        }
        EXPECT_FALSE(d->isVisible());
        EXPECT_FALSE(d->IsScanning());
    }
    // A test graph that cannot be built fails the test.
    CDecoderTester::SetFailTestGraphs(true);
    // The same dialog is tested twice, first with graphs that cannot be built and then normally.
    // The second result shows that a failure is not remembered. EXPECT is used in between so that
    // the switch is turned off in either case.
    CAVCDecoderSelect avc;
    avc.m_clsid = CLSID_FfmpegH264Decoder;
    EXPECT_FALSE(avc.TestCurrentDecoder());
    CDecoderTester::SetFailTestGraphs(false);
    EXPECT_TRUE(avc.TestCurrentDecoder());
}

TEST(DecoderScan, DmoDisplayNamesGiveTheObjectsClassId)
{
    // The first class id after the prefix is the object's, and what follows its closing brace is
    // ignored. The prefix must match in case, while the hex digits may be lower case and come back
    // in upper case. A missing brace, a digit too few, a Z among the digits or nothing at all
    // gives BadClassId. `clsid` is null where parsing must fail.
    struct Case {
        const char *name;
        DmoNameResult result;
        const char *clsid;
    } cases[] = {
        {"@device:dmo:{94A1A2B3-0000-4E21-9A10-000000000001}{4A69B442-28BE-4991-969C-B500ADF5D8A8}", DmoNameResult::Ok,
         "{94A1A2B3-0000-4E21-9A10-000000000001}"},
        {"@device:dmo:{94a1a2b3-0000-4e21-9a10-000000000001}", DmoNameResult::Ok,
         "{94A1A2B3-0000-4E21-9A10-000000000001}"},
        {"@device:sw:{083863F1-70DE-11D0-BD40-00A0C911CE86}\\{94A1A2B3-0000-4E21-9A10-000000000001}",
         DmoNameResult::PrefixMismatch, nullptr},
        {"@DEVICE:DMO:{94A1A2B3-0000-4E21-9A10-000000000001}", DmoNameResult::PrefixMismatch, nullptr},
        {"@device:dmo:94A1A2B3-0000-4E21-9A10-000000000001{}", DmoNameResult::BadClassId, nullptr},
        {"@device:dmo:{94A1A2B3-0000-4E21-9A10-00000000000}", DmoNameResult::BadClassId, nullptr},
        {"@device:dmo:{94A1A2B3-0000-4E21-9A10-00000000000Z}", DmoNameResult::BadClassId, nullptr},
        {"@device:dmo:", DmoNameResult::BadClassId, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CLSID id = GUID_NULL;
        EXPECT_EQ(ParseDmoDisplayName(QString::fromLatin1(c.name), &id), c.result);
        if (c.clsid) {
            EXPECT_EQ(id.ToString(), c.clsid);
        } else {
            // A failed parse must not leave half an id behind: the result is still the null id it
            // started with.
            EXPECT_EQ(id, GUID_NULL);
        }
    }
}

TEST(DecoderSelectDialogs, HelpOpensTheKindsTopic)
{
    // The folder has no help pages, so each request for help ends in a log line with the topic and
    // in a box. Both can be checked without opening a help window.
    SetHelpFolder(QString::fromStdString(vokt::test::ScratchDir("decoder-help"))); // no pages: logged and said
    const QtMessageHandler previous = qInstallMessageHandler(vokt::test::KeepHelpLines);
    for (DecoderKind kind : kAllKinds) {
        const DecoderKindInfo &info = GetDecoderKindInfo(kind);
        SCOPED_TRACE(info.helpTopic.toStdString());
        vokt::test::HelpLines().clear();
        CMessageBoxRecorder boxes;
        auto d = MakeDialogDecoderSelect(kind);
        d->m_helpButton->click();
        QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
        // sendEvent delivers the key press before it returns, so the box and the log line of F1
        // are there for the checks right after it. The dialog need not be shown for this.
        QCoreApplication::sendEvent(d.get(), &f1);
        // One request comes from the Help button and one from F1, and both have to lead to the
        // same topic.
        ASSERT_EQ(boxes.Requests().size(), 2u);
        for (const MessageBoxRequest &r : boxes.Requests())
            EXPECT_EQ(r.text, "Help file not found");
        ASSERT_EQ(vokt::test::HelpLines().size(), 2);
        // The spaces around the topic keep it from matching as part of a longer topic name.
        for (const QString &line : vokt::test::HelpLines())
            EXPECT_TRUE(line.contains(" " + info.helpTopic + " ")) << line.toStdString();
    }
    qInstallMessageHandler(previous);
    SetHelpFolder(QString());
}

// "Properties" follows the selection: on for a decoder with pages; for one that cannot be made, off in the
// MPEG-2 and AVC dialogs and as it was in the others; a decoder whose pages fail says so.
TEST(DecoderSelectDialogs, PropertiesFollowTheSelection)
{
    ForcedQuickSync quickSync(0);
    // Only GetPages is replaced, so the decoder passes the scan and its Properties button is
    // enabled like that of its base class; the failure shows when the pages are asked for.
    class CFailingPagesDecoder : public CPagesDecoder
    {
    public:
        using CPagesDecoder::CPagesDecoder;
        HRESULT GetPages(std::vector<ComPtr<IPropertyPage>> *) override { return E_FAIL; }
    };
    for (DecoderKind kind : {DecoderKind::Avc, DecoderKind::Mpeg4}) {
        const DecoderKindInfo &info = GetDecoderKindInfo(kind);
        SCOPED_TRACE(info.caption.toStdString());
        CatalogueChanges changes;
        changes.HideKind(info);
        // The falling merits give fixed positions: 0 is the decoder with pages, 1 the one that
        // cannot be made again, and 2 the one whose pages fail. "Ghost" passes the scan through
        // its entry's factory, but it is listed under 0x63, the id its filter reports, and
        // creating that id finds nothing.
        changes.Add(Entry(
            TestId(0x61), "With Pages", info,
            [](ComPtr<IBaseFilter> *o) {
                *o = ComPtr<IBaseFilter>(new CPagesDecoder(TestId(0x61)));
                return S_OK;
            },
            MERIT_NORMAL));
        // Listed under a class id no catalogue entry makes.
        changes.Add(Entry(TestId(0x62), "Ghost", info, DecoderFactory(TestId(0x63), info), MERIT_NORMAL - 1));
        changes.Add(Entry(
            TestId(0x64), "Failing Pages", info,
            [](ComPtr<IBaseFilter> *o) {
                *o = ComPtr<IBaseFilter>(new CFailingPagesDecoder(TestId(0x64)));
                return S_OK;
            },
            MERIT_NORMAL - 2));
        BoxAnswers boxes;
        auto d = MakeDialogDecoderSelect(kind);
        std::vector<bool> enabled;
        size_t boxesAfterGhost = 0;
        const int result = RunDialogDecoderSelect(*d, {{[&] { return d->m_listReady; },
                                           [&] {
                                               enabled.push_back(d->m_propertiesButton->isEnabled());
                                               Choose(*d, 1);
                                               enabled.push_back(d->m_propertiesButton->isEnabled());
                                               // In the AVC dialog the button is off and the click
                                               // does nothing. In the MPEG-4 dialog it is on, but
                                               // there is no decoder to show pages for, and that
                                               // must pass without a box.
                                               d->m_propertiesButton->click(); // cannot be made: nothing
                                               boxesAfterGhost = boxes.Requests().size();
                                               Choose(*d, 2);
                                               enabled.push_back(d->m_propertiesButton->isEnabled());
                                               d->m_propertiesButton->click();
                                               d->m_cancelButton->click();
                                           }}});
        EXPECT_EQ(result, IDCANCEL);
        const bool keeps = kind == DecoderKind::Mpeg4;
        // The middle value tells the two dialogs apart: MPEG-4 keeps the true left by the entry
        // selected before, AVC turns it to false. The last true shows that AVC switches the button
        // on again for the next decoder with pages.
        EXPECT_EQ(enabled, (std::vector<bool>{true, keeps, true}));
        EXPECT_EQ(boxesAfterGhost, 0u);
        const auto errors = boxes.WithCaption("Error");
        // The only error box comes from the decoder whose pages fail, since the count taken after
        // "Ghost" was still 0.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].text.startsWith("The third-party decoder failed to display its properties dialog."));
        EXPECT_EQ(ComboTexts(*d).size(), 3u) << "a failed page is no reason to drop a decoder";
    }
}

// Creating a chosen decoder: "class not registered" is tried once more for MPEG-2 and AVC only; a media
// object is hosted by the platform's DMO wrapper.
TEST(DecoderScan, CreationRetriesAndHostsAsTheKindSays)
{
    // Static, so that the factory lambda can count without a capture and still be used for each
    // kind; it is therefore set back to 0 before each creation.
    static std::atomic<int> calls{0};
    for (DecoderKind kind : kAllKinds) {
        const DecoderKindInfo &info = GetDecoderKindInfo(kind);
        SCOPED_TRACE(info.caption.toStdString());
        CatalogueChanges changes;
        changes.Add(Entry(TestId(0x71), "Not Registered Yet", info, [](ComPtr<IBaseFilter> *) {
            ++calls;
            return REGDB_E_CLASSNOTREG;
        }));
        calls = 0;
        ComPtr<IBaseFilter> made;
        // The second attempt fails like the first, so the caller still gets the original error
        // code and, as checked below, no filter.
        EXPECT_EQ(CreateDecoderByClsid(info, TestId(0x71), made), REGDB_E_CLASSNOTREG);
        // Two calls for MPEG-2 and AVC, one for the others. The next line ties the flag to these
        // two kinds, so changing it in the kind table shows up here.
        EXPECT_EQ(calls.load(), info.retryClassNotRegistered ? 2 : 1);
        EXPECT_EQ(info.retryClassNotRegistered, kind == DecoderKind::Mpeg2 || kind == DecoderKind::Avc);
        EXPECT_FALSE(made);

        // The platform's resampler is a media object: it comes hosted in the real wrapper.
        ASSERT_EQ(CreateDecoderByClsid(info, CLSID_CResamplerMediaObject, made), S_OK);
        CLSID hosted;
        made->GetClassID(&hosted);
        // Creation does not ask whether the object suits the kind: the audio resampler is made for
        // the video kinds too. The class id seen is the wrapper's, because the filter that comes
        // back is the host and not the object inside it.
        EXPECT_EQ(hosted, CLSID_DMOWrapperFilter);
    }
}
