#pragma once
// What the batch window needs of the main window, so that batch/ does not depend on the main window's
// folder: its settings and profile, its checks before a burn-in, its pickers and its bookkeeping of the
// open batch window.
#include <QString>
#include <QStringList>
#include <cstdint>

#include "platform/Types.h"

class CProfileStore;
class QWidget;
struct AppSettings;

class IBatchOwner {
public:
    virtual ~IBatchOwner() = default;

    virtual AppSettings& BatchSettings() = 0;
    virtual CProfileStore& BatchProfile() = 0;
    // Writes the settings record to the profile.
    virtual void SaveSettings() = 0;
    virtual void SetSceneDetect(int mask) = 0;
    // The batch's progress on the program's launcher entry: 0..100, or none.
    virtual void SetTaskbarProgress(int64_t completed) = 0;
    virtual void SetTaskbarNoProgress() = 0;
    // The batch window is gone (it deletes itself afterwards).
    virtual void BatchWindowClosed(QWidget* window) = 0;

    // The checks of a burn-in run; each shows its own message and returns false to refuse the run.
    virtual bool CheckMpeg2Decoder() = 0;
    virtual bool CheckAvcDecoder() = 0;
    virtual bool CheckMpeg4Decoder() = 0;
    virtual bool CheckAc3Decoder() = 0;
    virtual bool CheckAacDecoder() = 0;
    virtual bool CheckLogoImage(QWidget* owner) = 0;

    // Pickers. The file chooser: S_OK when it ran (chosen when the user chose), a failure when it is not
    // available, so the older chooser takes its place.
    virtual HRESULT ShowBatchAddFilesDialog(QWidget* owner, QStringList& paths, bool& shown, bool& chosen) = 0;
    // The older chooser: false when cancelled.
    virtual bool ShowOpenFilesDialogClassic(QWidget* owner, QStringList& paths) = 0;
    virtual HRESULT PickFolder(QWidget* owner, QString& path, bool& shown, bool& chosen) = 0;
    virtual bool BrowseForFolder(const QString& startFolder, QString& path, QWidget* owner) = 0;
    // The aspect-ratio question of the repair; false when cancelled.
    virtual bool SelectAspectRatio(QWidget* owner, bool& to16x9) = 0;
};
