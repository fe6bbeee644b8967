/*
 * Shows the program's file and folder dialogs on top of QFileDialog and hands the chosen paths
 * back as strings. Each dialog is described by a DialogSetup, which Configure applies and Run
 * executes. The Show functions report through an HRESULT plus the shown and chosen flags: a
 * failure means no dialog could be opened, while a cancel is a success with chosen false. Most
 * Choose functions try such a dialog first and turn to a classic Qt one only on failure, so a
 * cancel never opens a second dialog. A shared switch turns the modern kind off, and two global
 * strings carry the reel name into and out of the split chooser.
 */
#include "controls/FilePickers.h"

#include <algorithm>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>

#include "foundation/FileAccess.h"
#include "platform/MessageBoxService.h"

// Read by ChooseSplitOutput as the proposed reel name; nothing here writes it.
QString CurrentReelName;
// Written by ChooseSplitOutput only when its dialog is accepted, so after a cancel it still holds
// the name of the previous split.
QString SplitReelName;

namespace {

// While false, the Show functions fail before creating a dialog, which sends the choosers that
// have a classic dialog to it.
bool g_modernAvailable = true;

const QString kMediaTitle = QStringLiteral("Select DV, MPEG-2 PS, HDV, AVCHD, MP4 or MOV file to play");
// Shared by the modern, classic and batch open dialogs, so that all three list the same extensions
// for camera files.
const QString kCameraPatterns = QStringLiteral("*.avi;*.dv;*.m2t;*.mpg;*.mpeg;*.vob;*.mod;*.mts;*.m2ts;*.mp4;*.mov");

// One file type of a dialog: display name and ';'-separated patterns.
struct FileType {
    QString name;
    QString patterns;
};

// Keeps the order of the types, because the 1-based type index is used to look up both lists.
QStringList NameFilters(const std::vector<FileType>& types)
{
    QStringList out;
    for (const FileType& t : types) out << NameFilterFor(t.name, t.patterns);
    return out;
}

// The modern open dialog's types.
std::vector<FileType> MediaOpenTypes()
{
    return {{"All", "*.*"},          {"DV, MPEG-2 PS, HDV, AVCHD, MP4 & MOV", kCameraPatterns},
            {"DV AVI", "*.avi"},     {"Raw DV", "*.dv"},
            {"MPEG-2 PS", "*.mpg;*.vob;*.mod"}, {"HDV", "*.m2t;*.mpg;*.mpeg"},
            {"AVCHD", "*.mts;*.m2ts"}, {"MP4/MOV", "*.mp4;*.mov"}};
}

// The classic open dialog's types.
std::vector<FileType> ClassicMediaOpenTypes()
{
    return {{"All (*.*)", "*.*"},
            {"DV, MPEG-2 PS, HDV, AVCHD, MP4 & MOV (*.avi, *.dv, *.mpg, *.mpeg, *.vob, *.mod, *.m2t, *.mts, *.m2ts, "
             "*.mp4, *.mov)",
             kCameraPatterns},
            {"DV AVI (*.avi)", "*.avi"},
            {"Raw DV (*.dv)", "*.dv"},
            {"MPEG-2 PS (*.mpg, *.vob, *.mod)", "*.mpg;*.vob;*.mod"},
            {"HDV (*.m2t, *.mpg, *.mpeg)", "*.m2t;*.mpg;*.mpeg"},
            {"AVCHD (*.mts, *.m2ts)", "*.mts;*.m2ts"},
            {"MP4/MOV (*.mp4, *.mov)", "*.mp4;*.mov"}};
}

// Both lists must keep the same order, since the index goes back to the caller from either dialog:
// 1 is BMP, 2 JPEG, 3 TIFF and 4 PNG.
std::vector<FileType> ImageTypes(bool classic)
{
    if (classic)
        return {{"Bitmap (*.bmp)", "*.bmp"}, {"JPEG (*.jpg)", "*.jpg"}, {"TIFF (*.tif)", "*.tif"},
                {"PNG (*.png)", "*.png"}};
    return {{"Bitmap", "*.bmp"}, {"JPEG", "*.jpg"}, {"TIFF", "*.tif"}, {"PNG", "*.png"}};
}

// Everything that differs between the dialogs.
struct DialogSetup {
    bool save = false;
    bool native = true; // the desktop's own dialog may stand in for Qt's
    // This and the folders flag count only in an open dialog, where folders wins over multi.
    bool multi = false;
    bool folders = false;
    QString title;
    QString okLabel;
    // May stay empty, as in the folder pickers; the dialog then gets no name filters.
    std::vector<FileType> types;
    // Clamped to the list when applied, so 0 selects the first type and a number past the end the
    // last.
    int typeIndex = 1; // 1-based
    // Written without the dot. With several types in a save dialog it is only the starting value,
    // as the chosen type replaces it.
    QString defaultExt;
    QString folder;      // start folder; empty for the dialog's own
    QString initialName; // proposed file name
    QString objectName;
    bool wholePath = false; // the chosen path is kept whole, not cut to the path buffer's size
};

// The dialog with the extra "Reel name" box. The name is checked before the dialog may close.
class CReelNameFileDialog : public QFileDialog {
public:
    // allowEmpty: the older capture-file dialog takes an empty reel name.
    CReelNameFileDialog(QWidget* owner, const QString& reelName, bool allowEmpty = false)
        : QFileDialog(owner), m_allowEmpty(allowEmpty)
    {
        // Must come before layout() is asked for below: the extra box can only be placed in the
        // dialog Qt builds from its own widgets. Configure sets this option again from the setup,
        // so a setup used with this class needs native = false.
        setOption(QFileDialog::DontUseNativeDialog, true);
        auto* group = new QGroupBox(QStringLiteral("Reel name"), this);
        group->setObjectName(QStringLiteral("reelNameGroup"));
        m_edit = new QLineEdit(group);
        m_edit->setObjectName(QStringLiteral("reelNameEdit"));
        m_edit->setMaxLength(kReelNameChars);
        m_edit->setText(reelName.left(kReelNameChars));
        auto* row = new QHBoxLayout(group);
        row->addWidget(m_edit);
        // Adds the box as a new last row across all columns of Qt's own grid, leaving the widgets
        // already there in place.
        if (auto* grid = qobject_cast<QGridLayout*>(layout()))
            grid->addWidget(group, grid->rowCount(), 0, 1, grid->columnCount());
    }

    // Empty until accept() has passed the check, so read it only after the dialog was accepted.
    QString ReelName() const { return m_reelName; }

    // Stands between the accept button and QFileDialog: a rejected name returns without calling
    // the base class, which keeps the dialog open with the file selection intact.
    void accept() override
    {
        // Cut first, trimmed second, so leading blanks count towards the limit and a name of
        // blanks only is treated as empty.
        const QString trimmed = m_edit->text().left(kReelNameChars).trimmed();
        if (trimmed.isEmpty() && !m_allowEmpty) {
            // The message belongs to the file dialog but carries the title of the window behind
            // it, at most 30 characters, or no title when there is no owner.
            QWidget* parent = parentWidget() ? parentWidget()->window() : nullptr;
            const QString caption = parent ? parent->windowTitle().left(30) : QString();
            CMessageBoxService::Show(this, QStringLiteral("A Reel Name must be supplied."), caption,
                                     MB_OK | MB_ICONEXCLAMATION);
            // Removes any blanks that were typed, so the user starts again in an empty box.
            m_edit->clear();
            m_edit->setFocus();
            return;
        }
        m_reelName = trimmed;
        QFileDialog::accept();
    }

private:
    QLineEdit* m_edit = nullptr;
    QString m_reelName;
    bool m_allowEmpty = false;
};

// Applies a setup to a dialog that is not yet shown. The folder comes before the file name, so
// that a bare name refers to that folder.
void Configure(QFileDialog& dlg, const DialogSetup& s)
{
    dlg.setObjectName(s.objectName);
    dlg.setWindowTitle(s.title);
    dlg.setOption(QFileDialog::DontUseNativeDialog, !s.native);
    dlg.setOption(QFileDialog::HideNameFilterDetails, true);
    if (s.save) {
        dlg.setAcceptMode(QFileDialog::AcceptSave);
        dlg.setFileMode(QFileDialog::AnyFile);
        // An existing file is accepted without a question, so replacing it is a matter for the
        // caller.
        dlg.setOption(QFileDialog::DontConfirmOverwrite, true);
    } else {
        dlg.setAcceptMode(QFileDialog::AcceptOpen);
        dlg.setFileMode(s.folders ? QFileDialog::Directory
                                  : (s.multi ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile));
        if (s.folders) dlg.setOption(QFileDialog::ShowDirsOnly, true);
    }
    if (!s.okLabel.isEmpty()) dlg.setLabelText(QFileDialog::Accept, s.okLabel);
    if (!s.types.empty()) {
        const QStringList filters = NameFilters(s.types);
        dlg.setNameFilters(filters);
        // The index counts from 1 and the list from 0. The clamp needs at least one filter, which
        // the check on types ensures.
        const int index = std::clamp(s.typeIndex, 1, int(filters.size()));
        dlg.selectNameFilter(filters[index - 1]);
    }
    if (!s.defaultExt.isEmpty()) dlg.setDefaultSuffix(s.defaultExt);
    if (s.save && s.types.size() > 1 && !s.defaultExt.isEmpty()) {
        // A name typed without an extension takes the one of the type chosen, so that a PNG is not
        // saved as "name.jpg".
        const QStringList filters = NameFilters(s.types);
        // Filters and types are captured by value because the function runs while the dialog is
        // open, after Configure has returned and its locals are gone. The dialog is captured by
        // reference, which holds because the connection ends with it.
        auto follow = [&dlg, filters, types = s.types](const QString& chosen) {
            for (int i = 0; i < filters.size(); ++i) {
                const QString& f = filters[i];
                // The chosen filter may arrive with or without its pattern list, so both forms are
                // compared. Cutting at the last " (" removes only the part NameFilterFor added:
                // "PNG (*.png) (*.[pP][nN][gG])" becomes "PNG (*.png)".
                if (f != chosen && f.left(f.lastIndexOf(QStringLiteral(" ("))) != chosen) continue;
                const QString pattern = types[size_t(i)].patterns;
                // Only a single plain extension can serve as suffix: "*.png" gives "png".
                // "*.mpg;*.vob" is passed over for its semicolon and "*.*" because its last star
                // is not at the start; the suffix then stays as it was.
                if (pattern.startsWith(QStringLiteral("*.")) && !pattern.contains(QLatin1Char(';')) &&
                    pattern.lastIndexOf(QLatin1Char('*')) == 0)
                    dlg.setDefaultSuffix(pattern.mid(2));
                return;
            }
        };
        // Called once by hand for the preselected type, since the signal reports later changes. A
        // dialog opened on type 4 with the default "jpg" thus starts with "png".
        follow(dlg.selectedNameFilter());
        QObject::connect(&dlg, &QFileDialog::filterSelected, &dlg, follow);
    }
    // A folder that no longer exists is skipped, and the dialog opens where it would have without
    // one.
    if (!s.folder.isEmpty() && QFileInfo(s.folder).isDir()) dlg.setDirectory(s.folder);
    if (!s.initialName.isEmpty()) dlg.selectFile(s.initialName);
}

// Runs the dialog; chosen paths in out. The index of the chosen type (1-based) in typeIndex.
bool Run(QFileDialog& dlg, const DialogSetup& s, QStringList& out, int* typeIndex = nullptr)
{
    Configure(dlg, s);
    // A cancel leaves both the output list and the type index untouched.
    if (dlg.exec() != QDialog::Accepted) return false;
    out.clear();
    for (const QString& f : dlg.selectedFiles())
        if (!f.isEmpty()) out << QDir::toNativeSeparators(QFileInfo(f).absoluteFilePath());
    // A true result therefore means at least one path, which lets the callers use out.first()
    // unchecked.
    if (out.isEmpty()) return false;
    if (typeIndex) {
        // With the details hidden the dialog names its filter without the pattern list.
        const QString selected = dlg.selectedNameFilter();
        // If no filter matches, typeIndex keeps the value the caller put in, so callers set it to
        // a sensible type beforehand.
        const QStringList filters = dlg.nameFilters();
        for (int i = 0; i < filters.size(); ++i) {
            if (filters[i] == selected || filters[i].left(filters[i].lastIndexOf(QStringLiteral(" ("))) == selected) {
                *typeIndex = i + 1;
                break;
            }
        }
    }
    return true;
}

// Qt widgets need a QApplication. With a plain QCoreApplication, or no application object at all,
// the cast gives null and no dialog is attempted.
bool CanShowDialogs() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

// Returns S_OK when the modern dialogs can be used, despite the name; callers test it with FAILED.
HRESULT ModernUnavailable() { return (g_modernAvailable && CanShowDialogs()) ? S_OK : REGDB_E_CLASSNOTREG; }

// The start folder of a save dialog: the caller's path is cut to its folder.
QString StartFolderFrom(QString& path)
{
    // Changes the caller's string as well: "/video/a.avi" becomes "/video/" and is also returned.
    // A bare "a.avi" stays as it is and gives an empty folder, so the dialog picks its own.
    if (!TruncateToFolder(path)) return QString();
    return path;
}

// Runs one save or open dialog of the modern kind with a single result.
HRESULT RunModern(QWidget* owner, const DialogSetup& s, QString& path, bool& shown, bool& chosen,
                  int* typeIndex = nullptr)
{
    // Both flags are cleared before the first return, so they are valid after a failure too.
    shown = chosen = false;
    if (const HRESULT hr = ModernUnavailable(); FAILED(hr)) return hr;
    QFileDialog dlg(owner);
    QStringList out;
    shown = true;
    if (Run(dlg, s, out, typeIndex)) {
        // The path is written only on acceptance. Without wholePath anything beyond
        // kPickerPathChars characters is cut off.
        path = s.wholePath ? out.first() : out.first().left(kPickerPathChars);
        chosen = true;
    }
    // A cancel ends here as well; only the chosen flag tells it from a selection.
    return S_OK;
}

// The classic dialog: the classic filter text, the proposed path as the file, no question on replacing.
bool RunClassic(QWidget* owner, DialogSetup s, const QString& proposedPath, QString& path, QString& name,
                int* typeIndex = nullptr)
{
    if (!CanShowDialogs()) return false;
    s.native = false;
    // A proposal that is an existing folder becomes the start folder alone; anything else is split
    // into folder and file name, so "/video/a.avi" opens "/video" with "a.avi" filled in.
    const QFileInfo proposed(proposedPath);
    if (!proposedPath.isEmpty()) {
        if (proposed.isDir()) {
            s.folder = proposedPath;
        } else {
            s.folder = proposed.absolutePath();
            s.initialName = proposed.fileName();
        }
    }
    QFileDialog dlg(owner);
    QStringList out;
    if (!Run(dlg, s, out, typeIndex)) return false;
    path = s.wholePath ? out.first() : out.first().left(kPickerPathChars);
    // Taken from the path after the cut, so name and path agree.
    name = GetFileNamePart(path);
    return true;
}

// The save chooser road: modern dialog, then the classic one when the modern one is not available.
bool ChooseSave(QWidget* owner, const FileType& modern, const FileType& classic, const QString& ext,
                const QString& title, QString& path, QString& name)
{
    // The modern dialog cuts buffer to its folder even when it fails, so the classic one is given
    // the whole path, from which it takes the proposed file name.
    const QString proposed = path;
    bool shown = false, chosen = false;
    QString buffer = path;
    const HRESULT hr = ShowSaveFileDialog(owner, modern.name, modern.patterns, ext, title, name, buffer, shown, chosen);
    if (SUCCEEDED(hr)) {
        if (!chosen) {
            // A cancel thus changes path but not name: "/video/a.avi" comes back as "/video/".
            // Callers that need the old path must keep a copy.
            path = buffer; // cut to its folder, as the dialog left it
            return false;
        }
        path = buffer;
        name = GetFileNamePart(path);
        return true;
    }
    DialogSetup s;
    s.save = true;
    s.title = title;
    s.types = {classic};
    s.defaultExt = ext;
    s.objectName = QStringLiteral("classicSaveDialog");
    return RunClassic(owner, s, proposed, path, name);
}

} // namespace

// Takes effect at the next call of a dialog function; one already open is not affected.
void SetModernFileDialogsAvailable(bool available) { g_modernAvailable = available; }
bool ModernFileDialogsAvailable() { return g_modernAvailable; }

// Builds a Qt filter from a name and ';'-separated patterns. "AC-3" with "*.ac3" gives "AC-3
// (*.[aA][cC]3)", and "*.AC3" gives the same pattern list.
QString NameFilterFor(const QString& displayName, const QString& patterns)
{
    QStringList out;
    for (const QString& raw : patterns.split(';', Qt::SkipEmptyParts)) {
        const QString p = raw.trimmed();
        // Qt would match "*.*" literally and leave out names without a dot, so it becomes "*".
        if (p == QLatin1String("*.*") || p == QLatin1String("*")) {
            out << QStringLiteral("*");
            continue;
        }
        // Letters become [xX] classes so the match ignores case on every file system.
        QString ci;
        for (const QChar c : p) {
            // Digits, dots and stars have no second case and are copied as they are.
            if (c.isLetter() && c.toLower() != c.toUpper())
                ci += QLatin1Char('[') + c.toLower() + c.toUpper() + QLatin1Char(']');
            else
                ci += c;
        }
        out << ci;
    }
    return displayName + QStringLiteral(" (") + out.join(QLatin1Char(' ')) + QLatin1Char(')');
}

bool TruncateToFolder(QString& path)
{
    // Accepts both kinds of separator and cuts after whichever comes last, keeping it:
    // "C:\clips/a.avi" becomes "C:\clips/". Without a separator the path is left alone and the
    // result is false.
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    if (cut < 0) return false;
    path.truncate(cut + 1);
    return true;
}

// The incoming path is not used as a proposal; it is only replaced when a file is chosen.
HRESULT ShowOpenMediaFileDialog(QWidget* owner, QString& path, bool& shown, bool& chosen)
{
    DialogSetup s;
    s.title = kMediaTitle;
    s.types = MediaOpenTypes();
    s.typeIndex = 2;
    s.defaultExt = QStringLiteral("avi");
    s.objectName = QStringLiteral("openMediaDialog");
    return RunModern(owner, s, path, shown, chosen);
}

// The path goes in as a proposal whose folder is used, while the file name comes from initialName.
// It is cut to that folder even after a cancel or a failure.
HRESULT ShowSaveFileDialog(QWidget* owner, const QString& typeName, const QString& pattern,
                           const QString& defaultExt, const QString& title, const QString& initialName,
                           QString& path, bool& shown, bool& chosen)
{
    DialogSetup s;
    s.save = true;
    s.title = title;
    s.types = {{typeName, pattern}};
    s.defaultExt = defaultExt;
    s.initialName = initialName;
    s.folder = StartFolderFrom(path);
    s.objectName = QStringLiteral("saveDialog");
    return RunModern(owner, s, path, shown, chosen);
}

HRESULT ShowSaveImageDialog(QWidget* owner, const QString& title, const QString& initialName, QString& path,
                            int& typeIndex, bool& shown, bool& chosen)
{
    DialogSetup s;
    s.save = true;
    s.title = title;
    s.types = ImageTypes(false);
    // An index outside 1 to 4 falls back to JPEG, which matches the default extension below.
    s.typeIndex = (typeIndex >= 1 && typeIndex <= 4) ? typeIndex : 2;
    s.defaultExt = QStringLiteral("jpg");
    s.initialName = initialName;
    s.folder = StartFolderFrom(path);
    s.objectName = QStringLiteral("saveImageDialog");
    int chosenType = s.typeIndex;
    const HRESULT hr = RunModern(owner, s, path, shown, chosen, &chosenType);
    // After a cancel or a failure the caller's index stays, even if it was out of range.
    if (chosen) typeIndex = chosenType;
    return hr;
}

namespace {
// The reel name is both the proposal and the result; it and the path change only together, on
// acceptance.
HRESULT RunReelNameDialog(QWidget* owner, const DialogSetup& s, QString& reelName, QString& path, bool& shown,
                          bool& chosen)
{
    shown = chosen = false;
    if (const HRESULT hr = ModernUnavailable(); FAILED(hr)) return hr;
    CReelNameFileDialog dlg(owner, reelName);
    QStringList out;
    shown = true;
    if (Run(dlg, s, out)) {
        path = out.first().left(kPickerPathChars);
        reelName = dlg.ReelName().left(kReelNameChars);
        chosen = true;
    }
    return S_OK;
}
} // namespace

HRESULT ShowSplitFileDialog(QWidget* owner, QString& reelName, QString& path, bool& shown, bool& chosen)
{
    DialogSetup s;
    s.save = true;
    s.native = false;
    s.title = QStringLiteral("Split to output file");
    s.okLabel = QStringLiteral("&Split");
    s.types = {{"AVI", "*.avi"}};
    s.defaultExt = QStringLiteral("avi");
    s.initialName = GetFileNamePart(path);
    // Works on a copy, so a cancelled split leaves the caller's path whole, unlike
    // ShowSaveFileDialog.
    QString folder = path;
    s.folder = TruncateToFolder(folder) ? folder : QString();
    s.objectName = QStringLiteral("splitDialog");
    return RunReelNameDialog(owner, s, reelName, path, shown, chosen);
}

// The incoming path is not proposed to the user; it only receives the result.
HRESULT ShowCaptureFileDialog(QWidget* owner, QString& reelName, QString& path, bool& shown, bool& chosen)
{
    DialogSetup s;
    s.save = true;
    s.native = false;
    s.title = QStringLiteral("Set capture file name");
    s.okLabel = QStringLiteral("&Set File");
    s.types = {{"AVI", "*.avi"}};
    s.defaultExt = QStringLiteral("avi");
    s.objectName = QStringLiteral("captureFileDialog");
    return RunReelNameDialog(owner, s, reelName, path, shown, chosen);
}

HRESULT ShowBatchAddFilesDialog(QWidget* owner, QStringList& paths, bool& shown, bool& chosen)
{
    shown = chosen = false;
    if (const HRESULT hr = ModernUnavailable(); FAILED(hr)) return hr;
    DialogSetup s;
    s.title = QStringLiteral(
        "Batch processing: Select DV AVI, Raw DV, HDV M2T, AVCHD M2TS/MTS, MPEG-2 PS, MP4 or MOV file");
    s.types = {{"All", "*.*"}, {"DV, MPEG-2 PS, HDV, AVCHD, MP4 & MOV", kCameraPatterns}};
    s.typeIndex = 2;
    s.multi = true;
    s.defaultExt = QStringLiteral("avi");
    s.objectName = QStringLiteral("batchAddDialog");
    QFileDialog dlg(owner);
    QStringList out;
    shown = true;
    if (Run(dlg, s, out)) {
        // Replaces the caller's list instead of adding to it, and keeps each path at full length.
        paths = out;
        chosen = true;
    }
    return S_OK;
}

HRESULT ShowLogoImageDialog(QWidget* owner, const QString& initialName, QString& path, bool& shown, bool& chosen)
{
    DialogSetup s;
    s.title = QStringLiteral("Select Logo Image File");
    s.types = {{"All files", "*.*"},
               {"All supported image files", "*.bmp;*.jpg;*.jpeg;*.gif;*.tif;*.tiff;*.png"},
               {"Bitmap files", "*.bmp"},
               {"JPEG", "*.jpg;*.jpeg"},
               {"GIF", "*.gif"},
               {"TIFF", "*.tif;*.tiff"},
               {"PNG", "*.png"}};
    s.typeIndex = 2;
    s.initialName = initialName;
    s.folder = StartFolderFrom(path);
    s.objectName = QStringLiteral("logoImageDialog");
    // The only modern setup that asks for the path uncut.
    s.wholePath = true;
    return RunModern(owner, s, path, shown, chosen);
}

// Opens in the dialog's own folder; the incoming path is not used as a start.
HRESULT PickFolder(QWidget* owner, QString& path, bool& shown, bool& chosen)
{
    DialogSetup s;
    s.title = QStringLiteral("Select Folder");
    s.folders = true;
    s.objectName = QStringLiteral("pickFolderDialog");
    return RunModern(owner, s, path, shown, chosen);
}

bool BrowseForFolder(const QString& startFolder, QString& path, QWidget* owner)
{
    // Cleared first, so any false result leaves an empty path. For that reason startFolder must
    // not be the same string as path, or it would be lost before it is used.
    path.clear();
    if (!CanShowDialogs()) return false;
    DialogSetup s;
    s.native = false;
    s.folders = true;
    s.folder = startFolder;
    s.objectName = QStringLiteral("browseFolderDialog");
    QFileDialog dlg(owner);
    QStringList out;
    if (!Run(dlg, s, out)) return false;
    if (!QFileInfo(out.first()).isDir()) return false;
    // The limit is two characters lower than for the file dialogs.
    path = out.first().left(kPickerPathChars - 2);
    return true;
}

// ---- choosers

bool ChooseMediaFileFor(QWidget* owner, QString& path, QString& name)
{
    bool shown = false, chosen = false;
    QString buffer = path;
    if (SUCCEEDED(ShowOpenMediaFileDialog(owner, buffer, shown, chosen))) {
        if (!chosen) return false;
        path = buffer;
        name = GetFileNamePart(path);
        return true;
    }
    DialogSetup s;
    s.title = kMediaTitle;
    s.types = ClassicMediaOpenTypes();
    s.typeIndex = 2;
    s.defaultExt = QStringLiteral("avi");
    s.objectName = QStringLiteral("classicOpenDialog");
    // The empty proposal lets the classic dialog start in its own folder, as the modern one does.
    return RunClassic(owner, s, QString(), path, name);
}

bool ChooseLogoImage(QWidget* owner, QString& path)
{
    bool shown = false, chosen = false;
    // The dialog cuts this copy to its folder, and it is copied back only after a choice, so a
    // cancel keeps the caller's full path.
    QString buffer = path;
    if (SUCCEEDED(ShowLogoImageDialog(owner, GetFileNamePart(path), buffer, shown, chosen))) {
        if (chosen) path = buffer;
        return chosen;
    }
    DialogSetup s;
    s.title = QStringLiteral("Select Logo Image File");
    s.types = {{"All files (*.*)", "*.*"},
               {"All supported image files (*.bmp, *.jpg, *.jpeg, *.gif, *.tif, *.tiff, *.png)",
                "*.bmp;*.jpg;*.jpeg;*.gif;*.tif;*.tiff;*.png"},
               {"Bitmap files (*.bmp)", "*.bmp"},
               {"JPEG (*.jpg, *.jpeg)", "*.jpg;*jpeg"},
               {"GIF (*.gif)", "*.gif"},
               {"TIFF (*.tif, *.tiff)", "*.tif;*.tiff"},
               {"PNG (*.png)", "*.png"}};
    s.typeIndex = 2;
    s.defaultExt = QStringLiteral("png");
    s.objectName = QStringLiteral("classicLogoDialog");
    s.wholePath = true;
    QString name;
    // The same string serves as proposal and result. That works because RunClassic reads the
    // proposal before the dialog opens and writes the path at the very end.
    return RunClassic(owner, s, path, path, name);
}

// There is one type with three extensions, so the suffix does not follow a choice: a name typed
// without an extension gets "mpg".
bool ChooseAspectFixOutput(QWidget* owner, QString& path, QString& name)
{
    return ChooseSave(owner, {"MPEG-2 Program Stream", "*.mpg;*.vob;*.mod"},
                      {"MPEG-2 PS (*.mpg, *.vob, *.mod)", "*.mpg;*.vob;*.mod"}, QStringLiteral("mpg"),
                      QStringLiteral("Fix Aspect Ratio"), path, name);
}

// The graph kind decides first and the output type only when it is neither 1 nor 8: kind 8 with
// type 2 gives MOV, while kind 5 with type 2 gives MPG. Output types other than 0, 2 and 3 end up
// as WMV.
bool ChooseBurnInOutput(QWidget* owner, int graphKind, int outputType, QString& path, QString& name)
{
    // The values index kTypes below, so both must keep the same order.
    enum { Avi, Mov, Mpg, Wmv } kind;
    if (graphKind == 1) kind = Avi;
    else if (graphKind == 8) kind = Mov;
    else if (outputType == 0) kind = Avi;
    else if (outputType == 2 || outputType == 3) kind = Mpg;
    else kind = Wmv;
    static const struct {
        FileType modern, classic;
        const char* ext;
    } kTypes[] = {
        {{"AVI", "*.avi"}, {"AVI (*.avi)", "*.AVI"}, "avi"},
        {{"MOV", "*.mov"}, {"MOV (*.mov)", "*.MOV"}, "mov"},
        {{"MPEG-2 PS", "*.mpg"}, {"MPEG-2 PS (*.mpg)", "*.MPG"}, "mpg"},
        {{"WMV", "*.wmv"}, {"WMV (*.wmv)", "*.WMV"}, "wmv"},
    };
    const auto& t = kTypes[kind];
    return ChooseSave(owner, t.modern, t.classic, QString::fromLatin1(t.ext),
                      QStringLiteral("Burn-in metadata to output file"), path, name);
}

// The type number appears only in the title; it does not affect the filter or the path.
bool ChooseConvertAviOutput(QWidget* owner, int aviType, QString& path, QString& name)
{
    return ChooseSave(owner, {"AVI", "*.avi"}, {"AVI (*.avi)", "*.AVI"}, QStringLiteral("avi"),
                      QStringLiteral("Convert to AVI Type %1 file").arg(aviType), path, name);
}

bool ChooseRawDvOutput(QWidget* owner, QString& path, QString& name)
{
    return ChooseSave(owner, {"Raw DV", "*.dv"}, {"Raw DV (*.dv)", "*.DV"}, QStringLiteral("dv"),
                      QStringLiteral("Convert to Raw DV file"), path, name);
}

bool ChooseWavOutput(QWidget* owner, QString& path, QString& name)
{
    return ChooseSave(owner, {"WAV", "*.wav"}, {"WAV (*.wav)", "*.WAV"}, QStringLiteral("wav"),
                      QStringLiteral("Extract audio to WAV file"), path, name);
}

bool ChooseAc3Output(QWidget* owner, QString& path, QString& name)
{
    return ChooseSave(owner, {"AC-3", "*.ac3"}, {"AC-3 (*.ac3)", "*.AC3"}, QStringLiteral("ac3"),
                      QStringLiteral("Extract audio to AC-3 file"), path, name);
}

bool ChooseAacOutput(QWidget* owner, QString& path, QString& name)
{
    return ChooseSave(owner, {"AAC", "*.aac"}, {"AAC (*.aac)", "*.AAC"}, QStringLiteral("aac"),
                      QStringLiteral("Extract audio to AAC (ADTS) file"), path, name);
}

bool ChooseExportOutput(QWidget* owner, int kind, QString& path, QString& name)
{
    static const struct {
        FileType modern, classic;
        const char *ext, *title;
    } kTypes[] = {
        {{"CSV", "*.csv"}, {"CSV (*.csv)", "*.CSV"}, "csv", "Export metadata to CSV file"},
        {{"SRT subtitles", "*.srt"}, {"SRT (*.srt)", "*.SRT"}, "srt", "Export subtitles to SRT file"},
        {{"GPX track", "*.gpx"}, {"GPX (*.gpx)", "*.GPX"}, "gpx", "Export GPS track to GPX file"},
    };
    // Kind 0 is CSV, 1 SRT and 2 GPX. Other numbers go to the nearest end, so -1 gives CSV and 7
    // gives GPX.
    const auto& t = kTypes[std::clamp(kind, 0, 2)];
    return ChooseSave(owner, t.modern, t.classic, QString::fromLatin1(t.ext), QString::fromLatin1(t.title), path,
                      name);
}

bool ChooseModifyOutput(QWidget* owner, int graphKind, QString& path, QString& name)
{
    // Every graph kind other than 1 is saved as MOV.
    const bool avi = graphKind == 1;
    return ChooseSave(owner, avi ? FileType{"AVI", "*.avi"} : FileType{"MOV", "*.mov"},
                      avi ? FileType{"AVI (*.avi)", "*.AVI"} : FileType{"MOV (*.mov)", "*.MOV"},
                      avi ? QStringLiteral("avi") : QStringLiteral("mov"),
                      QStringLiteral("Modify Metadata to output file"), path, name);
}

bool ChooseImageOutput(QWidget* owner, const QString& title, int& typeIndex, QString& path, QString& name)
{
    const QString proposed = path;
    bool shown = false, chosen = false;
    QString buffer = path;
    int index = typeIndex;
    if (SUCCEEDED(ShowSaveImageDialog(owner, title, name, buffer, index, shown, chosen))) {
        // Copied before the check on purpose of the result: after a cancel the path holds just its
        // folder, while name and typeIndex keep their values.
        path = buffer;
        if (!chosen) return false;
        name = GetFileNamePart(path);
        typeIndex = index;
        return true;
    }
    DialogSetup s;
    s.save = true;
    s.title = title;
    s.types = ImageTypes(true);
    s.typeIndex = 2;
    // Just a starting value: Configure replaces it with "jpg", the extension of type 2 selected
    // above, and again whenever the user picks another type.
    s.defaultExt = QStringLiteral("bmp");
    s.objectName = QStringLiteral("classicSaveImageDialog");
    int classicIndex = 2;
    if (!RunClassic(owner, s, proposed, path, name, &classicIndex)) return false;
    typeIndex = classicIndex;
    return true;
}

// The program's own save box for an AVI with a reel name, proposing `path`.
static DialogSetup ReelNameAviSetup(const QString& title, const QString& okLabel, const QString& path,
                                    const QString& objectName)
{
    DialogSetup s;
    s.save = true;
    s.native = false;
    s.title = title;
    s.okLabel = okLabel;
    s.types = {{"AVI (*.avi)", "*.AVI"}};
    s.defaultExt = QStringLiteral("avi");
    const QFileInfo proposed(path);
    // An empty path leaves both fields empty, so the dialog opens in its own folder with no name
    // proposed.
    if (!path.isEmpty()) {
        s.folder = proposed.absolutePath();
        s.initialName = proposed.fileName();
    }
    s.objectName = objectName;
    return s;
}

bool ChooseSplitOutput(QWidget* owner, QString& path, QString& name)
{
    // The dialog edits this copy; CurrentReelName itself stays unchanged.
    QString reel = CurrentReelName.left(kReelNameChars);
    bool shown = false, chosen = false;
    QString buffer = path;
    HRESULT hr = ShowSplitFileDialog(owner, reel, buffer, shown, chosen);
    // The failure has two causes. With the modern dialogs switched off the classic one runs;
    // without a QApplication none can, and the check on chosen below returns false.
    if (FAILED(hr) && CanShowDialogs()) {
        // The program's own dialog stands in with the same box; only the title differs.
        const DialogSetup s = ReelNameAviSetup(QStringLiteral("Split to output file ..."), QStringLiteral("&Split"),
                                               path, QStringLiteral("classicSplitDialog"));
        CReelNameFileDialog dlg(owner, reel);
        QStringList out;
        if (!Run(dlg, s, out)) return false;
        path = out.first().left(kPickerPathChars);
        name = GetFileNamePart(path);
        SplitReelName = dlg.ReelName();
        return true;
    }
    if (!chosen) return false;
    path = buffer;
    name = GetFileNamePart(path);
    SplitReelName = reel;
    return true;
}

// Unlike the split chooser, this one accepts an empty reel name, so reelName may come back empty
// on success. A cancel leaves both strings unchanged.
bool ChooseCaptureFileClassic(QWidget* owner, QString& reelName, QString& path)
{
    if (!CanShowDialogs()) return false;
    const DialogSetup s = ReelNameAviSetup(QStringLiteral("Set capture file name ..."), QStringLiteral("&Set File"),
                                           path, QStringLiteral("classicCaptureDialog"));
    CReelNameFileDialog dlg(owner, reelName, true);
    QStringList out;
    if (!Run(dlg, s, out)) return false;
    path = out.first().left(kPickerPathChars);
    reelName = dlg.ReelName();
    return true;
}
