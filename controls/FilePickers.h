#pragma once
// The file and folder pickers of the program. The "modern" dialogs are Qt's file dialogs (the desktop's
// own where it has one); when they are not available the choosers fall back to the program's own
// ("classic") dialog with the classic filter texts. Save dialogs never ask before replacing a file.
#include <QString>
#include <QStringList>

#include "platform/Types.h"

class QWidget;

// Pickers return true when a file was chosen. Path and name are in/out: on entry the proposed path and
// name, on a choice the chosen path and its file-name part.
constexpr int kPickerPathChars = 260;
constexpr int kReelNameChars = 38;

// The reel name of the open file, and the one typed for a split.
extern QString CurrentReelName;
extern QString SplitReelName;

// Switches the modern dialogs off (as on a system without them) or on again; for tests and for
// desktops whose own dialog misbehaves.
void SetModernFileDialogsAvailable(bool available);
bool ModernFileDialogsAvailable();

// ---- the modern dialogs. Result: S_OK when the dialog ran (chosen tells whether the user chose),
// a failure code when it could not be made, in which case the caller shows its classic dialog.
HRESULT ShowOpenMediaFileDialog(QWidget* owner, QString& path, bool& shown, bool& chosen);
HRESULT ShowSaveFileDialog(QWidget* owner, const QString& typeName, const QString& pattern,
                           const QString& defaultExt, const QString& title, const QString& initialName,
                           QString& path, bool& shown, bool& chosen);
// typeIndex: 1 Bitmap, 2 JPEG, 3 TIFF, 4 PNG; in and out.
HRESULT ShowSaveImageDialog(QWidget* owner, const QString& title, const QString& initialName, QString& path,
                            int& typeIndex, bool& shown, bool& chosen);
// reelName: in and out, at most kReelNameChars characters; an empty one is refused by the dialog.
HRESULT ShowSplitFileDialog(QWidget* owner, QString& reelName, QString& path, bool& shown, bool& chosen);
HRESULT ShowCaptureFileDialog(QWidget* owner, QString& reelName, QString& path, bool& shown, bool& chosen);
// The older capture-file dialog, where the modern one is missing: it accepts an empty reel name.
bool ChooseCaptureFileClassic(QWidget* owner, QString& reelName, QString& path);
HRESULT ShowBatchAddFilesDialog(QWidget* owner, QStringList& paths, bool& shown, bool& chosen);
HRESULT ShowLogoImageDialog(QWidget* owner, const QString& initialName, QString& path, bool& shown,
                            bool& chosen);
HRESULT PickFolder(QWidget* owner, QString& path, bool& shown, bool& chosen);
// The older folder browser: only existing folders can be chosen.
bool BrowseForFolder(const QString& startFolder, QString& path, QWidget* owner);
// Cuts the path after its last '/' or '\' (kept); false and unchanged when it has none.
bool TruncateToFolder(QString& path);

// A Qt name filter for a display name and ';'-separated patterns, matching without regard to case
// ("*.*" matches every name). The patterns are hidden from the display.
QString NameFilterFor(const QString& displayName, const QString& patterns);

// ---- the choosers of the tools (the main window's File>Open chooser is CVOKTDlg::ChooseMediaFile).
bool ChooseMediaFileFor(QWidget* owner, QString& path, QString& name);
// A logo image for the burn-in, starting from `path`; the chosen path is kept whole.
bool ChooseLogoImage(QWidget* owner, QString& path);
bool ChooseAspectFixOutput(QWidget* owner, QString& path, QString& name);
// graphKind of the open file; outputType the "BurnFType" setting.
bool ChooseBurnInOutput(QWidget* owner, int graphKind, int outputType, QString& path, QString& name);
bool ChooseConvertAviOutput(QWidget* owner, int aviType, QString& path, QString& name);
bool ChooseRawDvOutput(QWidget* owner, QString& path, QString& name);
bool ChooseWavOutput(QWidget* owner, QString& path, QString& name);
bool ChooseAc3Output(QWidget* owner, QString& path, QString& name);
bool ChooseAacOutput(QWidget* owner, QString& path, QString& name);
bool ChooseModifyOutput(QWidget* owner, int graphKind, QString& path, QString& name);
// A metadata export: 0 CSV, 1 SRT subtitles, 2 GPX track.
bool ChooseExportOutput(QWidget* owner, int kind, QString& path, QString& name);
// typeIndex in and out as for ShowSaveImageDialog.
bool ChooseImageOutput(QWidget* owner, const QString& title, int& typeIndex, QString& path, QString& name);
// Offers CurrentReelName; the accepted reel name goes to SplitReelName.
bool ChooseSplitOutput(QWidget* owner, QString& path, QString& name);
