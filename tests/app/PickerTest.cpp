/*
 * Drives the program's file pickers without a user and checks what their dialogs showed and what
 * came back. A test first arms an answer for the next dialog, then calls the picker; the answer
 * runs while the dialog is open, copies its state into a Seen, and accepts or cancels it. The test
 * then compares that record, the picker's return value and the caller's variables. Several tests
 * repeat their checks with the modern dialogs switched off, a global setting that a scope guard
 * puts back. The last test goes through the main window and checks the files written to disk.
 */
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

#include "app/VOKTDlg.h"
#include "controls/FilePickers.h"
#include "foundation/ErrorTexts.h"
#include "platform/ProfileStore.h"
#include "platform/MessageBoxService.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/common/TestSupport.h"

using vokt::test::AcceptDialog;
using vokt::test::AnswerNextFileDialog;

namespace {

// What a dialog showed, read while it was open.
struct Seen {
    // Stays false if no dialog opened, so a test can tell a cancelled dialog from one that was
    // never shown.
    bool shown = false;
    QString title, okLabel, suffix, object, selectedFilter, directory;
    QStringList filters;
    // confirmsOverwrite starts as true, the opposite of what the save test expects, so that check
    // cannot pass on a Seen that was never filled.
    bool save = false, confirmsOverwrite = true, hidesDetails = false;
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
};

// Must run before the answer changes the dialog: the filter, suffix and folder it copies are meant
// to be the starting ones.
void Record(QFileDialog* d, Seen& s)
{
    s.shown = true;
    s.title = d->windowTitle();
    s.okLabel = d->labelText(QFileDialog::Accept);
    s.suffix = d->defaultSuffix();
    s.object = d->objectName();
    s.filters = d->nameFilters();
    // With the details hidden the dialog names its filter by the display part.
    s.selectedFilter = d->selectedNameFilter();
    // Puts the full filter back so that tests can compare it with an entry of filters. The added "
    // (" demands the whole display part: "AVI" finds "AVI (*.avi)" but not "AVI2 (*.avi)". Once
    // replaced, the full string plus " (" matches no further entry.
    for (const QString& f : s.filters)
        if (f.startsWith(s.selectedFilter + " (")) s.selectedFilter = f;
    s.directory = d->directory().absolutePath();
    s.save = d->acceptMode() == QFileDialog::AcceptSave;
    // The option is a negative one, so it is inverted: set means that the dialog does not ask
    // before replacing a file.
    s.confirmsOverwrite = !d->testOption(QFileDialog::DontConfirmOverwrite);
    s.hidesDetails = d->testOption(QFileDialog::HideNameFilterDetails);
    s.mode = d->fileMode();
}

// Records the next dialog, then chooses `path` in it (or cancels when it is empty).
void AnswerWith(Seen& seen, const QString& path, const QString& filter = QString())
{
    // The answer runs later, when the picker opens its dialog. path and filter are therefore
    // copied, since callers pass temporaries, while seen is held by reference and must outlive the
    // picker call.
    AnswerNextFileDialog([&seen, path, filter](QFileDialog* d) {
        Record(d, seen);
        if (path.isEmpty()) {
            d->reject();
            return;
        }
        if (!filter.isEmpty()) d->selectNameFilter(filter);
        d->selectFile(path);
        AcceptDialog(d);
    });
}

// Does a Qt name filter's pattern list take the file name?
bool FilterTakes(const QString& filter, const QString& fileName)
{
    // Takes the last parenthesis because a classic display part has its own: in "AVI (*.avi)
    // (*.avi)" only the final group is the pattern list. mid() then gives "*.avi)" and chopped(1)
    // drops the closing parenthesis.
    const qsizetype open = filter.lastIndexOf('(');
    const QStringList patterns = filter.mid(open + 1).chopped(1).split(' ', Qt::SkipEmptyParts);
    // Matching is case-sensitive on purpose: "CLIP.M2TS" is accepted only if the filter's own
    // patterns cover upper case. The wildcard must fit the whole name, not a part of it.
    for (const QString& p : patterns)
        if (QRegularExpression::fromWildcard(p, Qt::CaseSensitive).match(fileName).hasMatch()) return true;
    return false;
}

// Cuts at the last " (", so "AVI (*.avi) (*.avi)" gives "AVI (*.avi)" and "AVI (*.avi)" gives
// "AVI". A filter without " (" comes back whole, as left() returns the entire string for -1.
QString DisplayPart(const QString& filter) { return filter.left(filter.lastIndexOf(" (")); }

// Switches the modern dialogs off for its lifetime. The destructor also runs when an ASSERT leaves
// the test early, so the setting does not leak into later tests. It sets true rather than the
// earlier value, so two of these must not be nested.
class ClassicDialogs {
public:
    ClassicDialogs() { SetModernFileDialogsAvailable(false); }
    ~ClassicDialogs() { SetModernFileDialogsAvailable(true); }
};

// Creates the file, or empties an existing one, and returns its path in the same dir + "/" + name
// form that the tests compare with. The destructor of f closes it. EXPECT is used since ASSERT
// cannot return from a function with a result.
QString MakeFile(const QString& dir, const QString& name)
{
    QFile f(dir + "/" + name);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old");
    return f.fileName();
}

} // namespace

TEST(Pickers, OpenPickerOffersTheCameraTypesAndHandsBackTheChosenFile)
{
    const QString clip = QString::fromStdString(vokt::test::Media("dv625.dv"));
    for (const bool classic : {false, true}) {
        SCOPED_TRACE(classic ? "classic" : "modern");
        // Null in the modern round; in the classic round the guard ends with the loop body.
        std::unique_ptr<ClassicDialogs> off(classic ? new ClassicDialogs : nullptr);
        Seen seen;
        QString path = "unchanged", name = "unchanged";
        AnswerWith(seen, clip);
        ASSERT_TRUE(ChooseMediaFileFor(nullptr, path, name));
        EXPECT_EQ(path, clip);
        EXPECT_EQ(name, "dv625.dv");
        EXPECT_EQ(seen.title, "Select DV, MPEG-2 PS, HDV, AVCHD, MP4 or MOV file to play");
        EXPECT_EQ(seen.mode, QFileDialog::ExistingFile);
        EXPECT_EQ(seen.suffix, "avi");
        ASSERT_EQ(seen.filters.size(), 8);
        EXPECT_EQ(seen.selectedFilter, seen.filters[1]) << "the camera types are selected first";
        EXPECT_TRUE(seen.hidesDetails);
        // Classic labels spell out the patterns as part of the display text, and modern ones do
        // not. DisplayPart removes only the real pattern list, so the classic "(*.avi)" stays in
        // the comparison.
        const QStringList expected =
            classic ? QStringList{"All (*.*)",
                                  "DV, MPEG-2 PS, HDV, AVCHD, MP4 & MOV (*.avi, *.dv, *.mpg, *.mpeg, *.vob, *.mod, "
                                  "*.m2t, *.mts, *.m2ts, *.mp4, *.mov)",
                                  "DV AVI (*.avi)", "Raw DV (*.dv)", "MPEG-2 PS (*.mpg, *.vob, *.mod)",
                                  "HDV (*.m2t, *.mpg, *.mpeg)", "AVCHD (*.mts, *.m2ts)", "MP4/MOV (*.mp4, *.mov)"}
                    : QStringList{"All", "DV, MPEG-2 PS, HDV, AVCHD, MP4 & MOV", "DV AVI", "Raw DV", "MPEG-2 PS",
                                  "HDV", "AVCHD", "MP4/MOV"};
        for (int i = 0; i < 8; ++i) EXPECT_EQ(DisplayPart(seen.filters[i]), expected[i]);
        // The camera types ignore case; "All" takes any name.
        EXPECT_TRUE(FilterTakes(seen.filters[1], "CLIP.M2TS"));
        EXPECT_TRUE(FilterTakes(seen.filters[1], "clip.Mts"));
        EXPECT_FALSE(FilterTakes(seen.filters[1], "clip.txt"));
        EXPECT_TRUE(FilterTakes(seen.filters[0], "README"));

        // A cancel leaves the caller's buffers.
        Seen cancelled;
        // path still holds the clip from the first call, so a cancel that cleared or changed it
        // would show below.
        AnswerWith(cancelled, QString());
        EXPECT_FALSE(ChooseMediaFileFor(nullptr, path, name));
        EXPECT_TRUE(cancelled.shown);
        EXPECT_EQ(path, clip);
    }
}

TEST(Pickers, SavePickersOfferTheirTypeAndReplaceWithoutAsking)
{
    const QString dir = QString::fromStdString(vokt::test::ScratchDir("pickers-save"));
    using Chooser = std::function<bool(QString&, QString&)>;
    // One picker call with its expected dialog: what labels the trace, ext is the expected default
    // suffix without a dot, and file is the name chosen in the dialog.
    struct Case {
        const char* what;
        Chooser choose;
        QString title, modernType, classicType, ext, file;
    };
    // For burn-in the first number selects the kind of source and the second the output type: with
    // 3, the second number 0, 1 or 3 gives avi, wmv or mpg. The aspect case answers "out.MOD",
    // which differs from its suffix "mpg" and must come back with its case kept.
    const Case cases[] = {
        {"aspect", [](QString& p, QString& n) { return ChooseAspectFixOutput(nullptr, p, n); }, "Fix Aspect Ratio",
         "MPEG-2 Program Stream", "MPEG-2 PS (*.mpg, *.vob, *.mod)", "mpg", "out.MOD"},
        {"burn DV AVI", [](QString& p, QString& n) { return ChooseBurnInOutput(nullptr, 1, 3, p, n); },
         "Burn-in metadata to output file", "AVI", "AVI (*.avi)", "avi", "out.avi"},
        {"burn DV in MOV", [](QString& p, QString& n) { return ChooseBurnInOutput(nullptr, 8, 0, p, n); },
         "Burn-in metadata to output file", "MOV", "MOV (*.mov)", "mov", "out.mov"},
        {"burn HDV type 0", [](QString& p, QString& n) { return ChooseBurnInOutput(nullptr, 3, 0, p, n); },
         "Burn-in metadata to output file", "AVI", "AVI (*.avi)", "avi", "out.avi"},
        {"burn HDV type 1", [](QString& p, QString& n) { return ChooseBurnInOutput(nullptr, 3, 1, p, n); },
         "Burn-in metadata to output file", "WMV", "WMV (*.wmv)", "wmv", "out.wmv"},
        {"burn HDV type 3", [](QString& p, QString& n) { return ChooseBurnInOutput(nullptr, 3, 3, p, n); },
         "Burn-in metadata to output file", "MPEG-2 PS", "MPEG-2 PS (*.mpg)", "mpg", "out.mpg"},
        {"convert 2", [](QString& p, QString& n) { return ChooseConvertAviOutput(nullptr, 2, p, n); },
         "Convert to AVI Type 2 file", "AVI", "AVI (*.avi)", "avi", "out.avi"},
        {"raw", [](QString& p, QString& n) { return ChooseRawDvOutput(nullptr, p, n); }, "Convert to Raw DV file",
         "Raw DV", "Raw DV (*.dv)", "dv", "out.dv"},
        {"wav", [](QString& p, QString& n) { return ChooseWavOutput(nullptr, p, n); }, "Extract audio to WAV file",
         "WAV", "WAV (*.wav)", "wav", "out.wav"},
        {"ac3", [](QString& p, QString& n) { return ChooseAc3Output(nullptr, p, n); }, "Extract audio to AC-3 file",
         "AC-3", "AC-3 (*.ac3)", "ac3", "out.ac3"},
        {"aac", [](QString& p, QString& n) { return ChooseAacOutput(nullptr, p, n); },
         "Extract audio to AAC (ADTS) file", "AAC", "AAC (*.aac)", "aac", "out.aac"},
        {"modify AVI", [](QString& p, QString& n) { return ChooseModifyOutput(nullptr, 1, p, n); },
         "Modify Metadata to output file", "AVI", "AVI (*.avi)", "avi", "out.avi"},
        {"modify MOV", [](QString& p, QString& n) { return ChooseModifyOutput(nullptr, 8, p, n); },
         "Modify Metadata to output file", "MOV", "MOV (*.mov)", "mov", "out.mov"},
    };
    // Declared outside both loops so that one check at the end covers the 13 cases in both dialog
    // styles.
    CMessageBoxRecorder boxes;
    for (const bool classic : {false, true}) {
        std::unique_ptr<ClassicDialogs> off(classic ? new ClassicDialogs : nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (classic ? " classic" : " modern"));
            // The chosen file already exists, so a picker that asked before replacing would be
            // caught. Its name differs from the proposed one, which proves that path and name were
            // taken from the dialog.
            const QString existing = MakeFile(dir, c.file);
            QString path = dir + "/proposed-name." + c.ext, name = "proposed-name." + c.ext;
            Seen seen;
            AnswerWith(seen, existing);
            ASSERT_TRUE(c.choose(path, name));
            EXPECT_EQ(path, existing);
            EXPECT_EQ(name, c.file);
            EXPECT_TRUE(seen.save);
            EXPECT_FALSE(seen.confirmsOverwrite);
            EXPECT_EQ(seen.title, c.title);
            EXPECT_EQ(seen.suffix, c.ext);
            // Compared as QDir, not as text, so two spellings of the same folder still agree.
            EXPECT_EQ(QDir(seen.directory), QDir(dir)) << "starts in the proposed path's folder";
            ASSERT_EQ(seen.filters.size(), 1);
            EXPECT_EQ(DisplayPart(seen.filters[0]), classic ? c.classicType : c.modernType);
            EXPECT_TRUE(FilterTakes(seen.filters[0], c.file.toUpper()));
            EXPECT_TRUE(FilterTakes(seen.filters[0], c.file.toLower()));
        }
    }
    EXPECT_TRUE(boxes.Requests().empty()) << "replacing a file asks nothing";
}

TEST(Pickers, ImagePickerStartsAtTheCallersTypeAndHandsBackTheChosenOne)
{
    const QString dir = QString::fromStdString(vokt::test::ScratchDir("pickers-image"));
    struct Case {
        bool classic;
        int index;
        int startsAt; // 0-based filter shown first
    };
    // The caller's index counts from 1, startsAt from 0. Modern: 4 starts at filter 3 (PNG), while
    // 7 and 0 lie outside the four types and fall back to filter 1 (JPEG). Classic: 4 also starts
    // at filter 1, so the caller's index is not followed there.
    for (const Case c : {Case{false, 4, 3}, Case{false, 7, 1}, Case{false, 0, 1}, Case{true, 4, 1}}) {
        SCOPED_TRACE(testing::Message() << (c.classic ? "classic " : "modern ") << c.index);
        std::unique_ptr<ClassicDialogs> off(c.classic ? new ClassicDialogs : nullptr);
        int index = c.index;
        QString path = dir + "/frame.jpg", name = "frame.jpg";
        Seen seen;
        AnswerNextFileDialog([&](QFileDialog* d) {
            // Recorded before the TIFF filter is selected, otherwise selectedFilter and suffix
            // would not be the starting ones.
            Record(d, seen);
            d->selectNameFilter(d->nameFilters()[2]); // TIFF
            d->selectFile(dir + "/frame.tif");
            AcceptDialog(d);
        });
        ASSERT_TRUE(ChooseImageOutput(nullptr, "Save Image", index, path, name));
        ASSERT_EQ(seen.filters.size(), 4);
        EXPECT_EQ(seen.selectedFilter, seen.filters[c.startsAt]);
        EXPECT_EQ(DisplayPart(seen.filters[3]), c.classic ? "PNG (*.png)" : "PNG");
        // A bare name takes the extension of the type shown first.
        EXPECT_EQ(seen.suffix, QStringList({"bmp", "jpg", "tif", "png"})[c.startsAt]);
        // The chosen type comes back counted from 1: nameFilters()[2] is 3.
        EXPECT_EQ(index, 3);
        EXPECT_EQ(name, "frame.tif");
    }
    // A cancelled image dialog leaves the caller's path cut to its folder.
    QString path = dir + "/frame.jpg";
    // Both flags start opposite to the values expected below, so the checks prove that the call
    // wrote them.
    bool shown = false, chosen = true;
    int index = 2;
    Seen seen;
    AnswerWith(seen, QString());
    // A cancel is not an error here: the result is S_OK, and only chosen tells it from an accepted
    // dialog.
    EXPECT_EQ(ShowSaveImageDialog(nullptr, "Save Image", "frame.jpg", path, index, shown, chosen), S_OK);
    EXPECT_TRUE(shown);
    EXPECT_FALSE(chosen);
    EXPECT_EQ(path, dir + "/");
}

TEST(Pickers, SplitPickerAsksForAReelNameAndRefusesABlankOne)
{
    const QString dir = QString::fromStdString(vokt::test::ScratchDir("pickers-split"));
    QWidget owner;
    // Longer than the caption expected below, which is the first 30 characters of this title,
    // trailing space included.
    owner.setWindowTitle("clip.avi (no reel) - VOKT Pro and a long tail");
    for (const bool classic : {false, true}) {
        SCOPED_TRACE(classic ? "classic" : "modern");
        std::unique_ptr<ClassicDialogs> off(classic ? new ClassicDialogs : nullptr);
        CMessageBoxRecorder boxes;
        // The reel names are globals shared with the picker: this one supplies the text offered in
        // the edit, and SplitReelName receives the accepted one. 45 characters exceed the limit of
        // 38, so the cut is visible.
        CurrentReelName = QString(45, 'R');
        SplitReelName.clear();
        QString path = dir + "/clip-split.avi", name = "clip-split.avi";
        QString offered, afterBlank, okLabel, title;
        bool stayedOpen = false;
        AnswerNextFileDialog([&](QFileDialog* d) {
            auto* edit = d->findChild<QLineEdit*>("reelNameEdit");
            ASSERT_NE(edit, nullptr);
            offered = edit->text();
            okLabel = d->labelText(QFileDialog::Accept);
            title = d->windowTitle();
            // Spaces only, not an empty text: the picker must treat them as blank, warn, clear the
            // field and stay open.
            edit->setText("    ");
            d->selectFile(dir + "/first.avi");
            AcceptDialog(d);
            // Read between the two accepts, as the second one closes the dialog. The file is not
            // selected again, so getting "first.avi" back also shows that the refused attempt kept
            // the selection.
            stayedOpen = d->isVisible();
            afterBlank = edit->text();
            // The surrounding spaces must be trimmed: SplitReelName is expected to be "A001".
            edit->setText(" A001 ");
            AcceptDialog(d);
        });
        ASSERT_TRUE(ChooseSplitOutput(&owner, path, name));
        EXPECT_EQ(offered, QString(38, 'R')) << "the reel name is cut to 38 characters";
        EXPECT_EQ(okLabel, "&Split");
        EXPECT_EQ(title, classic ? "Split to output file ..." : "Split to output file");
        EXPECT_TRUE(stayedOpen);
        EXPECT_EQ(afterBlank, "");
        ASSERT_EQ(boxes.Requests().size(), 1u);
        EXPECT_EQ(boxes.Requests()[0].text, "A Reel Name must be supplied.");
        EXPECT_EQ(boxes.Requests()[0].caption, "clip.avi (no reel) - VOKT Pro ");
        EXPECT_EQ(boxes.Requests()[0].Icon(), MB_ICONEXCLAMATION);
        EXPECT_EQ(SplitReelName, "A001");
        EXPECT_EQ(name, "first.avi");
    }
    // Leaves the globals empty for tests that run later in the same process.
    CurrentReelName.clear();
    SplitReelName.clear();
}

TEST(Pickers, WithoutDialogsTheModernOnesReportAFailureAndTruncateToFolderKeepsTheSeparator)
{
    {
        // No answer is armed in this block: the calls must fail before a dialog opens. The block
        // ends the guard before the folder checks.
        ClassicDialogs off;
        QString path = "/clips/a.avi", reel = "A1";
        QStringList paths;
        bool shown = true, chosen = true;
        EXPECT_EQ(ShowOpenMediaFileDialog(nullptr, path, shown, chosen), REGDB_E_CLASSNOTREG);
        EXPECT_FALSE(shown);
        EXPECT_FALSE(chosen);
        EXPECT_EQ(ShowSplitFileDialog(nullptr, reel, path, shown, chosen), REGDB_E_CLASSNOTREG);
        EXPECT_EQ(ShowBatchAddFilesDialog(nullptr, paths, shown, chosen), REGDB_E_CLASSNOTREG);
        EXPECT_EQ(PickFolder(nullptr, path, shown, chosen), REGDB_E_CLASSNOTREG);
    }
    struct Case {
        QString in, out;
        bool result;
    };
    // The path is cut just after its last separator, backslash or slash: "/home/u/a.avi" becomes
    // "/home/u/". Without a separator, or when empty, the text stays as it is and the result is
    // false.
    for (const Case& c : {Case{"C:\\clips\\a.avi", "C:\\clips\\", true}, Case{"/home/u/a.avi", "/home/u/", true},
                          Case{"a.avi", "a.avi", false}, Case{"", "", false}}) {
        QString p = c.in;
        EXPECT_EQ(TruncateToFolder(p), c.result) << c.in.toStdString();
        EXPECT_EQ(p, c.out);
    }
}

// File > Save Image with "Files of type" PNG or Bitmap and a name typed without an extension: the file
// takes the extension of the type chosen, and holds that type's data (as `file` reads it).
TEST(Pickers, ASavedImageNamedWithoutExtensionTakesTheExtensionOfTheTypeChosen)
{
    const QString dir = QDir(QString::fromStdString(vokt::test::ScratchDir("pickers-image-bare"))).absolutePath();
    const QString clip = dir + "/clip.dv";
    // QFile::copy does not overwrite, so a clip left from an earlier run would make it fail.
    QFile::remove(clip);
    ASSERT_TRUE(QFile::copy(QString::fromStdString(vokt::test::Media("dv625.dv")), clip));
    // The copy takes over the source's permissions; this makes it writable even if the source is
    // read-only.
    QFile(clip).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    CProfileStore profile(dir + "/vokt-pro.ini");
    CMessageBoxRecorder boxes;
    QueryOsVersion();
    // Created after profile and boxes, so it is destroyed before them even when an ASSERT returns
    // early.
    auto main = std::make_unique<CVOKTDlg>(profile);
    main->OnInitDialog();
    main->SetRequestedPath(clip);
    ASSERT_EQ(main->OpenMediaFileFrom(false), 0);
    ASSERT_TRUE(main->HasPlayer());
    // Triggered only while playing, since the same command serves both play and pause.
    if (main->IsPlaying()) main->CommandAction(ID_PLAY_PAUSE)->trigger();

    const struct {
        int command;
        int type; // 1-based, as the dialog lists them: 1 Bitmap, 4 PNG
        const char* name;
        const char* ext;
        const char* mime;
        const char* box;
    } cases[] = {
        {ID_SAVE_IMAGE_ONLY, 4, "only-png", "png", "image/png", "Image saved"},
        {ID_SAVE_IMAGE_ONLY, 1, "only-bmp", "bmp", "image/bmp", "Image saved"},
        {ID_SAVE_IMAGE_TS, 4, "stamped-png", "png", "image/png", "Image with Time Stamp saved"},
        {ID_SAVE_IMAGE_TS, 1, "stamped-bmp", "bmp", "image/bmp", "Image with Time Stamp saved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the boxes of the previous case, so that back() below belongs to this one.
        boxes.Clear();
        AnswerNextFileDialog([&](QFileDialog* d) {
            // The typed name has no folder, so the dialog's directory decides where the image
            // goes.
            d->setDirectory(dir);
            auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            auto* types = d->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            // Cancels when a control is not found, so that trigger() can return and the checks
            // after it fail instead of the dialog waiting for an answer.
            if (!name || !types) {
                d->reject();
                return;
            }
            // "Files of type" chosen with the keys: the first or the last type.
            types->setFocus();
            // Home reaches the first type and End the last, so the table can only use types 1 and
            // 4.
            QTest::keyClick(types, c.type == 1 ? Qt::Key_Home : Qt::Key_End);
            name->setFocus();
            // Typing then replaces a proposed name instead of adding to it.
            name->selectAll();
            QTest::keyClicks(name, QString::fromLatin1(c.name));
            AcceptDialog(d);
        });
        QAction* command = main->CommandAction(c.command);
        ASSERT_TRUE(command && command->isEnabled());
        command->trigger();
        ASSERT_FALSE(boxes.Requests().empty());
        EXPECT_EQ(boxes.Requests().back().text, c.box);
        const QString saved = dir + "/" + c.name + "." + c.ext;
        ASSERT_TRUE(QFile::exists(saved)) << QDir(dir).entryList(QDir::Files).join(", ").toStdString();
        // JPEG is the type the picker falls back to, so a leftover .jpg name would mean that the
        // chosen type was ignored.
        EXPECT_FALSE(QFile::exists(dir + "/" + c.name + ".jpg"));
        // `file` judges the content, not the extension, so a JPEG merely named .png would fail
        // here. Its output ends in a newline, which is stripped before comparing.
        std::string mime = vokt::test::RunCommand("file -b --mime-type '" + saved.toStdString() + "'");
        while (!mime.empty() && mime.back() == '\n') mime.pop_back();
        EXPECT_EQ(mime, c.mime);
    }
    main.reset();
}
