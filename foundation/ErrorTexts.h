#pragma once
// How every window and job reports a failure: error boxes with the failing step and the error code's text,
// explanation texts, help topics opened from message boxes, the operating-system version the texts depend
// on, unique output names, and the guard that survives an abort inside a codec probe.
#include <QString>

#include <atomic>
#include <functional>

#include "platform/MessageBoxService.h"
#include "platform/Types.h"

class QWidget;

// The program's own graph event: a decoder delivered an unusable picture size.
// Parameter 1 holds the width in its upper and the height in its lower 16 bits.
constexpr long EC_BAD_RESOLUTION = EC_USER + 1;
// The program's own result: a burn-in or overlay whose input gave not a single picture for its output.
constexpr HRESULT VOKT_E_NO_FRAMES = MakeHResult(0xA0040001);

// The operating-system version, read once at start by QueryOsVersion; 0 before and after a failure.
extern int OsMajorVersion;
extern int OsMinorVersion;
extern int OsBuildNumber;
// Fills the three values. This program reports the newest generation, so every path meant for newer
// systems is taken. True on success.
bool QueryOsVersion();
// The version the older query reports (the same here). False when it fails.
bool GetClassicOsVersion(int& major, int& minor);

// The text for a result code: the program's own codes in words, its name in the program's table of platform
// codes, else its description, else "Error Code: 0x%08x".
QString GetHResultText(HRESULT code);
// The reason of a failure for a person: a system error carried in a result code (a full disk, a denied access)
// in the system's words, as GetLastErrorText gives them; any other code as GetHResultText.
QString GetResultReasonText(HRESULT code);
// The text for the calling thread's last error (foundation/LastError.h), first line only;
// "Unknown error 0x%08x (%d)" when there is none.
QString GetLastErrorText();
QString GetLastErrorText(DWORD code);

// "text", a blank line and the last error's text; caption "Error!", stop icon, OK.
void ShowLastErrorBox(QWidget* owner, const QString& text);
// Nothing for S_OK; E_FAIL shows the message alone; any other code adds a blank line and its reason
// (GetResultReasonText).
// An empty message is replaced by the caption. Stop icon, OK.
void ShowHResultBox(HRESULT code, QWidget* owner, const QString& caption, const QString& message);

// Unexpected graph events: EC_BAD_RESOLUTION explains the size, anything else is an unknown event.
QString GetGraphEventText(long eventCode, intptr_t param1);
void ShowGraphEventError(QWidget* owner, const QString& text, long eventCode, intptr_t param1);

// Explanations of missing encoders and of the processor's hardware acceleration.
QString GetVc1EncoderMissingText();
QString GetMpeg2EncoderMissingText();
QString GetQuickSyncCpuText();
// The same for a given processor vendor, brand string and signature (processor identification leaf 1).
QString GetQuickSyncCpuText(const QString& vendor, const QString& brand, uint32_t signature);

// Help. Pages live in the "help" folder beside the executable (SetHelpFolder moves it). A page opens in the
// desktop's browser through xdg-open; a missing page shows "Help file not found"; when xdg-open is missing,
// cannot start or ends with an error, a box names the page's file.
QString HelpFolder();
void SetHelpFolder(const QString& folder);
// The window that owns help opened from message boxes (the main window), or none.
void SetHelpMainWindow(QWidget* window);
QWidget* HelpMainWindow();
// Opens a page ("Introduction.htm", "Options_Audio_Decoders.htm#AAC"); true when xdg-open was started (its
// failure is told later, when it ends).
bool ShowHelpTopic(const QString& page, QWidget* owner);
// The page of a topic identifier 1001 to 1016; any other shows "Topic identifier not found".
bool ShowHelpTopicById(QWidget* owner, DWORD topic);
// The page of a topic identifier, empty for an unknown one.
QString HelpPageForTopic(DWORD topic);

// A message box with a Help button for the topic (style MB_ICON* | MB_HELP ...). Without an owner the main
// window owns it. The Help button opens the topic and leaves the box open. Returns the button pressed.
int ShowHelpMessageBox(UINT style, QWidget* owner, DWORD topic, const QString& text, const QString& caption);
// What the Help button of those boxes does; InstallHelpButtonCallback makes it the message-box service's
// help handler (the application does this at start).
void HelpButtonCallback(const MessageBoxRequest& request);
void InstallHelpButtonCallback();

// Rewrites the path to the first of name.ext, name (1).ext, name (2).ext ... that does not exist.
void MakeUniqueFileName(QString& path);
// Puts the suffix before the path's extension (what follows the last '.' of the file name), shortening the
// name so that it stays a valid file name, then rewrites it to the first of "name+suffix.ext",
// "name+suffix (1).ext" ... that does not exist.
// Names `taken` says are spoken for (files still on their way to them) are passed over as well.
void MakeUniqueFileNameWithSuffix(QString &path, const QString &suffix,
                                  const std::function<bool(const QString &)> &taken = {});

// Aborts inside a probe of another maker's codec are counted and survived.
extern std::atomic<int> AbortFaultCount;
// The abort-signal handler: counts the abort and returns to the guarded probe that raised it.
void AbortSignalHandler(int signal);
// Runs a probe with AbortSignalHandler installed; false when the probe aborted (it is then abandoned: its
// destructors do not run).
bool RunAbortGuarded(const std::function<void()>& probe);
// The warning after a scan in which probes aborted; `compressors` chooses the noun.
void ShowAbortFaultWarning(QWidget* owner, bool compressors);
QString GetAbortFaultWarningText(bool compressors);
