/*
 * Turns result codes, system errors, graph events, processor data and help topics into texts for
 * the user, and shows them through the message box service. The text functions search constant
 * tables and return strings, and the box functions build on them, so a wording is settled in one
 * place. Help requests go from a topic number to a page name, then to a file in the help folder,
 * which xdg-open is asked to open. File names are made unique by adding a counter. Probes that may
 * abort run under a process-wide SIGABRT handler, which jumps back through a pointer kept per
 * thread.
 */
#include "foundation/ErrorTexts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <QWidget>

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <limits>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "foundation/FileAccess.h"
#include "foundation/LastError.h"

// These three stay 0 until QueryOsVersion has run, and GetMpeg2EncoderMissingText takes a major
// version of 0 to mean that the version is unknown.
int OsMajorVersion = 0;
int OsMinorVersion = 0;
int OsBuildNumber = 0;
// Atomic because AbortSignalHandler adds to it from whichever thread aborted.
std::atomic<int> AbortFaultCount{0};

namespace {

// The newest generation: every path meant for newer systems is taken.
constexpr int kReportedMajor = 10;
constexpr int kReportedMinor = 0;

// The name points at a string literal, so the entries own nothing and the whole table can be
// constant.
struct NamedCode {
    HRESULT code;
    const char* name;
};

// Builds the name from the identifier itself, so a code and its printed name cannot drift apart.
// The # operator takes the argument as written, before any macro expansion.
#define NAMED(c)                                                                                                       \
    {                                                                                                                  \
        c, #c                                                                                                          \
    }
// Result codes the program can meet, by the names programmers and support pages know them by.
constexpr NamedCode kResultNames[] = {
    NAMED(S_OK),
    NAMED(S_FALSE),
    NAMED(E_NOTIMPL),
    NAMED(E_NOINTERFACE),
    NAMED(E_POINTER),
    NAMED(E_ABORT),
    NAMED(E_FAIL),
    NAMED(E_UNEXPECTED),
    NAMED(E_PENDING),
    NAMED(E_ACCESSDENIED),
    NAMED(E_HANDLE),
    NAMED(E_OUTOFMEMORY),
    NAMED(E_INVALIDARG),
    NAMED(REGDB_E_CLASSNOTREG),
    NAMED(CLASS_E_NOAGGREGATION),
    NAMED(VFW_S_NO_MORE_ITEMS),
    NAMED(VFW_S_STATE_INTERMEDIATE),
    NAMED(VFW_S_CANT_CUE),
    NAMED(VFW_E_INVALIDMEDIATYPE),
    NAMED(VFW_E_INVALIDSUBTYPE),
    NAMED(VFW_E_NEED_OWNER),
    NAMED(VFW_E_ENUM_OUT_OF_SYNC),
    NAMED(VFW_E_ALREADY_CONNECTED),
    NAMED(VFW_E_FILTER_ACTIVE),
    NAMED(VFW_E_NO_TYPES),
    NAMED(VFW_E_NO_ACCEPTABLE_TYPES),
    NAMED(VFW_E_INVALID_DIRECTION),
    NAMED(VFW_E_NOT_CONNECTED),
    NAMED(VFW_E_NO_ALLOCATOR),
    NAMED(VFW_E_RUNTIME_ERROR),
    NAMED(VFW_E_BUFFER_NOTSET),
    NAMED(VFW_E_BUFFER_OVERFLOW),
    NAMED(VFW_E_BADALIGN),
    NAMED(VFW_E_ALREADY_COMMITTED),
    NAMED(VFW_E_BUFFERS_OUTSTANDING),
    NAMED(VFW_E_NOT_COMMITTED),
    NAMED(VFW_E_SIZENOTSET),
    NAMED(VFW_E_NO_CLOCK),
    NAMED(VFW_E_NO_SINK),
    NAMED(VFW_E_NO_INTERFACE),
    NAMED(VFW_E_NOT_FOUND),
    NAMED(VFW_E_CANNOT_CONNECT),
    NAMED(VFW_E_CANNOT_RENDER),
    NAMED(VFW_E_CHANGING_FORMAT),
    NAMED(VFW_E_NO_COLOR_KEY_SET),
    NAMED(VFW_E_NOT_OVERLAY_CONNECTION),
    NAMED(VFW_E_NOT_SAMPLE_CONNECTION),
    NAMED(VFW_E_PALETTE_SET),
    NAMED(VFW_E_COLOR_KEY_SET),
    NAMED(VFW_E_NO_COLOR_KEY_FOUND),
    NAMED(VFW_E_NO_PALETTE_AVAILABLE),
    NAMED(VFW_E_NO_DISPLAY_PALETTE),
    NAMED(VFW_E_TOO_MANY_COLORS),
    NAMED(VFW_E_STATE_CHANGED),
    NAMED(VFW_E_NOT_STOPPED),
    NAMED(VFW_E_NOT_PAUSED),
    NAMED(VFW_E_NOT_RUNNING),
    NAMED(VFW_E_WRONG_STATE),
    NAMED(VFW_E_START_TIME_AFTER_END),
    NAMED(VFW_E_INVALID_RECT),
    NAMED(VFW_E_TYPE_NOT_ACCEPTED),
    NAMED(VFW_E_SAMPLE_REJECTED),
    NAMED(VFW_E_SAMPLE_REJECTED_EOS),
    NAMED(VFW_E_DUPLICATE_NAME),
    NAMED(VFW_E_TIMEOUT),
    NAMED(VFW_E_INVALID_FILE_FORMAT),
    NAMED(VFW_E_ENUM_OUT_OF_RANGE),
    NAMED(VFW_E_CIRCULAR_GRAPH),
    NAMED(VFW_E_NOT_ALLOWED_TO_SAVE),
    NAMED(VFW_E_TIME_ALREADY_PASSED),
    NAMED(VFW_E_ALREADY_CANCELLED),
    NAMED(VFW_E_CORRUPT_GRAPH_FILE),
    NAMED(VFW_E_ADVISE_ALREADY_SET),
    NAMED(VFW_E_NO_MODEX_AVAILABLE),
    NAMED(VFW_E_NO_ADVISE_SET),
    NAMED(VFW_E_NO_FULLSCREEN),
    NAMED(VFW_E_IN_FULLSCREEN_MODE),
    NAMED(VFW_E_UNKNOWN_FILE_TYPE),
    NAMED(VFW_E_CANNOT_LOAD_SOURCE_FILTER),
    NAMED(VFW_E_FILE_TOO_SHORT),
    NAMED(VFW_E_INVALID_FILE_VERSION),
    NAMED(VFW_E_INVALID_CLSID),
    NAMED(VFW_E_INVALID_MEDIA_TYPE),
    NAMED(VFW_E_SAMPLE_TIME_NOT_SET),
    NAMED(VFW_E_MEDIA_TIME_NOT_SET),
    NAMED(VFW_E_NO_TIME_FORMAT_SET),
    NAMED(VFW_E_MONO_AUDIO_HW),
    NAMED(VFW_E_NO_DECOMPRESSOR),
    NAMED(VFW_E_NO_AUDIO_HARDWARE),
    NAMED(VFW_E_RPZA),
    NAMED(VFW_E_PROCESSOR_NOT_SUITABLE),
    NAMED(VFW_E_UNSUPPORTED_AUDIO),
    NAMED(VFW_E_UNSUPPORTED_VIDEO),
    NAMED(VFW_E_MPEG_NOT_CONSTRAINED),
    NAMED(VFW_E_NOT_IN_GRAPH),
    NAMED(VFW_E_NO_TIME_FORMAT),
    NAMED(VFW_E_READ_ONLY),
    NAMED(VFW_E_BUFFER_UNDERFLOW),
    NAMED(VFW_E_UNSUPPORTED_STREAM),
    NAMED(VFW_E_NO_TRANSPORT),
    NAMED(VFW_E_BAD_VIDEOCD),
    NAMED(VFW_E_OUT_OF_VIDEO_MEMORY),
    NAMED(VFW_E_VP_NEGOTIATION_FAILED),
    NAMED(VFW_E_DDRAW_CAPS_NOT_SUITABLE),
    NAMED(VFW_E_NO_VP_HARDWARE),
    NAMED(VFW_E_NO_CAPTURE_HARDWARE),
    NAMED(VFW_E_DVD_OPERATION_INHIBITED),
    NAMED(VFW_E_TIME_EXPIRED),
    NAMED(VFW_E_BAD_KEY),
    NAMED(VFW_E_CODECAPI_LINEAR_RANGE),
};
#undef NAMED

// One entry serves two readers: GetHResultText prints the name, while GetLastErrorText prints the
// sentence.
struct SystemError {
    DWORD code;
    const char* name;
    const char* text;
};

// Like NAMED, with the sentence added. A new error needs only one line here to be known to each
// function that goes through FindSystemError.
#define SYSERR(c, t)                                                                                                   \
    {                                                                                                                  \
        c, #c, t                                                                                                       \
    }
// The system errors the file functions and the graph layer report, with the program's texts for them.
constexpr SystemError kSystemErrors[] = {
    SYSERR(ERROR_SUCCESS, "The operation completed successfully."),
    SYSERR(ERROR_FILE_NOT_FOUND, "The file cannot be found."),
    SYSERR(ERROR_PATH_NOT_FOUND, "The path cannot be found."),
    SYSERR(ERROR_TOO_MANY_OPEN_FILES, "Too many files are open."),
    SYSERR(ERROR_ACCESS_DENIED, "Access is denied."),
    SYSERR(ERROR_INVALID_HANDLE, "The handle is invalid."),
    SYSERR(ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory to complete this operation."),
    SYSERR(ERROR_OUTOFMEMORY, "There is not enough memory to complete this operation."),
    SYSERR(ERROR_NOT_READY, "The device is not ready."),
    SYSERR(ERROR_SEEK, "The file position cannot be moved there."),
    SYSERR(ERROR_WRITE_FAULT, "The device cannot be written to."),
    SYSERR(ERROR_READ_FAULT, "The device cannot be read from."),
    SYSERR(ERROR_GEN_FAILURE, "A device attached to the system is not working."),
    SYSERR(ERROR_SHARING_VIOLATION, "The file is being used by another process."),
    SYSERR(ERROR_LOCK_VIOLATION, "Another process has locked a part of the file."),
    SYSERR(ERROR_HANDLE_EOF, "The end of the file has been reached."),
    SYSERR(ERROR_HANDLE_DISK_FULL, "The disk is full."),
    SYSERR(ERROR_NOT_SUPPORTED, "The request is not supported."),
    SYSERR(ERROR_DEV_NOT_EXIST, "The device does not exist."),
    SYSERR(ERROR_FILE_EXISTS, "The file exists."),
    SYSERR(ERROR_CANNOT_MAKE, "The file or folder cannot be created."),
    SYSERR(ERROR_INVALID_PARAMETER, "The parameter is incorrect."),
    SYSERR(ERROR_BROKEN_PIPE, "The pipe has been ended."),
    SYSERR(ERROR_BUFFER_OVERFLOW, "The file name is too long."),
    SYSERR(ERROR_DISK_FULL, "There is not enough space on the disk."),
    SYSERR(ERROR_INVALID_NAME, "The file name, folder name or volume label syntax is incorrect."),
    SYSERR(ERROR_MOD_NOT_FOUND, "The module cannot be found."),
    SYSERR(ERROR_PROC_NOT_FOUND, "The procedure cannot be found."),
    SYSERR(ERROR_NEGATIVE_SEEK, "The file position would be before the start of the file."),
    SYSERR(ERROR_DIR_NOT_EMPTY, "The folder is not empty."),
    SYSERR(ERROR_BUSY, "The resource is in use."),
    SYSERR(ERROR_ALREADY_EXISTS, "The file cannot be created because it already exists."),
    SYSERR(ERROR_FILENAME_EXCED_RANGE, "The file name or path is too long."),
    SYSERR(ERROR_FILE_TOO_LARGE, "The file is too large for the file system."),
    SYSERR(ERROR_DIRECTORY, "The folder name is invalid."),
    SYSERR(ERROR_NOACCESS, "Invalid access to a memory location."),
    SYSERR(ERROR_NO_UNICODE_TRANSLATION, "The text contains characters that cannot be converted."),
    SYSERR(ERROR_IO_DEVICE, "The request could not be performed because of a device input/output error."),
    SYSERR(ERROR_CANCELLED, "The operation was cancelled by the user."),
    SYSERR(ERROR_DEVICE_REMOVED, "The device has been removed."),
    SYSERR(ERROR_CANT_RESOLVE_FILENAME, "The file name cannot be resolved (too many symbolic links)."),
};
#undef SYSERR

// Returns a pointer into the constant table, valid for the life of the program, or null for a code
// without an entry. The search is linear and the first match wins. ERROR_SUCCESS has an entry too,
// so a code of 0 is found and does not count as unknown.
const SystemError* FindSystemError(DWORD code)
{
    for (const SystemError& e : kSystemErrors)
        if (e.code == code) return &e;
    return nullptr;
}

// Pairs the number a message box carries for its Help button with a page in the help folder.
struct HelpTopic {
    DWORD id;
    // May end in an anchor after '#', which ShowHelpTopic splits off before it looks for the file.
    const char* page;
};

// Several topics may share one page and differ only in the anchor, as 1004 and 1005 do. The
// numbers must be unique, since the search in HelpPageForTopic stops at the first match.
constexpr HelpTopic kHelpTopics[] = {
    {1001, "Introduction.htm"},
    {1002, "Supported_File_Types.htm"},
    {1003, "Options_Modify_Metadata.htm"},
    {1004, "Options_Metadata_Sources.htm#Adjust"},
    {1005, "Options_Metadata_Sources.htm"},
    {1006, "Options_Audio_Decoders.htm"},
    {1007, "Options_Video_Decoders.htm"},
    {1008, "Options_Display_Map.htm"},
    {1009, "Decoders.htm"},
    {1010, "Decoders_Decoder_Recommendations.htm"},
    {1011, "Options_Burn-in_Appearance.htm"},
    {1012, "Options_Burn-in_Output.htm#MPG"},
    {1013, "GPS_Geotagging_and_Maps.htm"},
    {1014, "GPS_Geotagging_and_Maps.htm#Display_Map"},
    {1015, "AVI_Video_Compressors.htm"},
    {1016, "Hardware_Acceleration.htm"},
};

// Covers both help settings below. It is not recursive, so no function may call HelpFolder or
// HelpMainWindow while holding it.
std::mutex g_helpLock;
QString g_helpFolder;               // guarded by g_helpLock; empty: beside the executable
// A QPointer turns null by itself when the window is destroyed, so a closed main window reads as
// no window and not as a dangling pointer.
QPointer<QWidget> g_helpMainWindow; // guarded by g_helpLock

// Eight hexadecimal digits in lower case, padded with zeros and without a prefix: 500 gives
// "000001f4". The cast to unsigned keeps a failure code, which is negative, from being printed
// with a minus sign.
QString Hex8(HRESULT code) { return QStringLiteral("%1").arg(static_cast<uint32_t>(code), 8, 16, QLatin1Char('0')); }

void ShowErrorBox(QWidget* owner, const QString& text, const QString& caption)
{
    CMessageBoxService::Show(owner, text, caption, MB_OK | MB_ICONSTOP);
}

} // namespace

// Fills the globals with the fixed version above, asking the system nothing, so it cannot fail.
// Call it before GetMpeg2EncoderMissingText, which reads the globals and not the constants.
bool QueryOsVersion()
{
    OsMajorVersion = kReportedMajor;
    OsMinorVersion = kReportedMinor;
    OsBuildNumber = 0;
    return true;
}

// Gives the same fixed version through its parameters and leaves the globals alone, so it can be
// used whether or not QueryOsVersion has run.
bool GetClassicOsVersion(int& major, int& minor)
{
    major = kReportedMajor;
    minor = kReportedMinor;
    return true;
}

// Gives the programmer's name of a code, not a sentence (except for VOKT_E_NO_FRAMES). The named
// results are searched before the system errors, so 0x80070005 comes out as "E_ACCESSDENIED" and
// not as "ERROR_ACCESS_DENIED".
QString GetHResultText(HRESULT code)
{
    if (code == VOKT_E_NO_FRAMES) return QStringLiteral("No frames were found in the input file.");
    for (const NamedCode& n : kResultNames)
        if (n.code == code) return QString::fromLatin1(n.name);
    // System errors carried as result codes.
    if ((static_cast<uint32_t>(code) & 0xFFFF0000u) == 0x80070000u) {
        // The low 16 bits of such a code are the system error: 0x80070070 carries 0x70, which is
        // 112, ERROR_DISK_FULL. One that is not in the table falls through to the hexadecimal
        // form.
        if (const SystemError* e = FindSystemError(static_cast<uint32_t>(code) & 0xFFFFu))
            return QString::fromLatin1(e->name);
    }
    return QStringLiteral("Error Code: 0x") + Hex8(code);
}

// Prefers a sentence to a name. A system error carried in a result code is looked up first, so
// 0x80070005 gives "Access is denied." here, where GetHResultText gives a name. Codes without a
// sentence still get that name or their number.
QString GetResultReasonText(HRESULT code)
{
    const uint32_t c = static_cast<uint32_t>(code);
    // The table is asked beforehand because GetLastErrorText answers an unlisted code with
    // "Unknown error", whereas GetHResultText shows the full result code.
    if ((c & 0xFFFF0000u) == 0x80070000u && FindSystemError(c & 0xFFFFu)) return GetLastErrorText(c & 0xFFFFu);
    return GetHResultText(code);
}

// Reads the last error at the moment of the call, so call it before anything else that could set a
// new one.
QString GetLastErrorText() { return GetLastErrorText(GetLastError()); }

// Tries the program's own sentences first, then the C library's text for codes that carry an errno
// value, and last a line with the bare number. The result is therefore never empty, unless a text
// begins with a carriage return.
QString GetLastErrorText(DWORD code)
{
    QString text;
    if (const SystemError* e = FindSystemError(code)) {
        text = QString::fromLatin1(e->text);
    } else if ((code & 0xFFFF0000u) == LAST_ERROR_ERRNO_FLAG) {
        // A system error without a counterpart: the C library's text for it.
        char buf[256] = {};
        // The returned pointer has to be used, not buf: the GNU form of strerror_r may return a
        // constant string and leave the buffer untouched.
        const char* s = strerror_r(static_cast<int>(code & 0xFFFFu), buf, sizeof buf);
        text = QString::fromLocal8Bit(s);
    }
    // Shows the whole code in hexadecimal and its low 16 bits in decimal. A code of 500 that
    // matched nothing above reads "Unknown error 0x000001f4 (500)".
    if (text.isEmpty())
        return QStringLiteral("Unknown error 0x%1 (%2)").arg(Hex8(static_cast<HRESULT>(code))).arg(code & 0xFFFFu);
    // Keeps only what stands before the first carriage return, so the text fits into a longer
    // message as a single line.
    const qsizetype cr = text.indexOf(u'\r');
    return cr >= 0 ? text.left(cr) : text;
}

void ShowLastErrorBox(QWidget* owner, const QString& text)
{
    // Taken first: showing the box may change the last error.
    const QString error = GetLastErrorText();
    // Both values go into one arg call, which fills the two places in one pass. With two chained
    // calls, a "%1" or "%2" inside the caller's text could be taken for a place to fill.
    ShowErrorBox(owner, QStringLiteral("%1\n\n%2").arg(text, error), QStringLiteral("Error!"));
}

// Does nothing for S_OK only; other success codes such as S_FALSE do bring up the box. The caption
// stands in for the message when that is empty.
void ShowHResultBox(HRESULT code, QWidget* owner, const QString& caption, const QString& message)
{
    if (code == S_OK) return;
    const QString step = message.isEmpty() ? caption : message;
    // E_FAIL says nothing beyond the failure itself, so the step stands alone. With E_POINTER and
    // the step "Opening", the text is "Opening", an empty line and "E_POINTER".
    const QString text = code == E_FAIL ? step : QStringLiteral("%1\n\n%2").arg(step, GetResultReasonText(code));
    ShowErrorBox(owner, text, caption);
}

// Only a bad resolution is put into words; any other event gives just its number.
QString GetGraphEventText(long eventCode, intptr_t param1)
{
    if (eventCode == EC_BAD_RESOLUTION) {
        // Two 16-bit numbers are packed into the low 32 bits of the parameter, the upper one
        // printed first: 0x07800438 gives "1920 x 1080".
        const uint32_t p = static_cast<uint32_t>(param1);
        return QStringLiteral("Bad resolution from decoder: %1 x %2").arg(p >> 16).arg(p & 0xFFFFu);
    }
    return QStringLiteral("Event %1").arg(static_cast<unsigned long>(eventCode));
}

// The caller's text appears only with EC_BAD_RESOLUTION. For any other event the box holds the
// event number alone, and the text is not shown.
void ShowGraphEventError(QWidget* owner, const QString& text, long eventCode, intptr_t param1)
{
    const QString step = text.isEmpty() ? QStringLiteral("Error!") : text;
    QString box;
    if (eventCode == EC_BAD_RESOLUTION)
        box = QStringLiteral("%1\r\n\r\n%2").arg(step, GetGraphEventText(eventCode, param1));
    else
        box = QStringLiteral("Unknown event code %1 received.").arg(static_cast<unsigned long>(eventCode));
    ShowErrorBox(owner, box, QStringLiteral("Error!"));
}

// Starts with the general sentence and adds one paragraph chosen by the version from
// GetClassicOsVersion. With the version 10.0 reported in this file, that is the last one.
QString GetVc1EncoderMissingText()
{
    QString text = QStringLiteral("The Microsoft VC-1 Advanced Profile encoder is required to burn-in to the WMV file "
                                  "format, but this encoder does not seem to be installed on your computer.");
    int major = 0, minor = 0;
    if (!GetClassicOsVersion(major, minor)) return text;
    // This test must come before the one for major < 6, which 5.1 also meets. Version 5.1 gets the
    // Windows XP advice, while 5.0 gets the text for unsupported systems.
    if (major == 5 && minor == 1) {
        text += QStringLiteral(
            "\r\n\r\nYour computer appears to be running Windows XP. For Windows XP the VC-1 Advanced Profile "
            "encoder is installed with version 11 of Windows Media Player. Please install Windows Media Player 11 "
            "for Windows XP; it needs Service Pack 3 or later.");
    } else if (major < 6) {
        text += QStringLiteral("\r\n\r\nThe version of Windows that you are using does not support the Microsoft "
                               "VC-1 Advanced Profile encoder. It is only supported on Windows XP or later.");
    } else {
        text += QStringLiteral(
            "\r\n\r\nYour computer appears to be running Windows Vista or a later version of Windows. Most editions "
            "of these versions include the encoder. On an edition without it, installing the latest Windows Media "
            "Player, or the \"Media Feature Pack\" for your version of Windows, should provide it. The operating "
            "system maker's web site lists the packages for each version of Windows in its Media Feature Pack "
            "table.");
    }
    return text;
}

// Works from the globals, so its answer depends on QueryOsVersion having run: before that only the
// first sentence is returned, afterwards the paragraph for the stored version follows.
QString GetMpeg2EncoderMissingText()
{
    QString text = QStringLiteral("The Microsoft MPEG-2 encoder is required to burn-in to MPEG-2 Program Stream file "
                                  "format, but this encoder does not seem to be installed on your computer.");
    const int major = OsMajorVersion, minor = OsMinorVersion;
    if (major == 0) return text;
    if (major == 5 && minor == 1) {
        text += QStringLiteral("\r\n\r\nThe encoder is supplied with Windows Vista or Windows 7. Your computer "
                               "appears to be running Windows XP, so the encoder is not present. Encoding to MPEG-2 "
                               "Program Stream files is therefore not available to you on this computer.");
    } else if (major >= 1 && major <= 5) {
        // Reached by 5.0 and 5.2, for example, since 5.1 was taken by the branch above.
        text += QStringLiteral("\r\n\r\nThe version of Windows that you are using does not support the Microsoft "
                               "MPEG-2 encoder. It is only supported on Windows Vista or Windows 7.");
    } else if (major == 6 && minor <= 1) {
        // Versions 6.0 and 6.1 end here. Later 6.x versions, such as 6.2 and 6.3, go on to the
        // next branch, so the order of the two tests matters.
        text += QStringLiteral(
            "\r\n\r\nThe encoder is supplied with most editions of Windows Vista and Windows 7, so either your "
            "edition of Windows is one of those which does not come supplied with the encoder, or for some unknown "
            "reason the encoder has lost its registration on your computer.\r\n\r\nEncoding to MPEG-2 Program "
            "Stream files is therefore not available to you on this computer.");
    } else if (major == 6) {
        text += QStringLiteral(
            "\r\n\r\nThe encoder is supplied with most editions of Windows Vista and Windows 7. However, Microsoft "
            "do not supply the encoder with Windows 8 and 8.1 unless you have also purchased their \"Media "
            "Center\" upgrade. Windows 10 has no encoder at all.");
    } else {
        text += QStringLiteral(
            "\r\n\r\nThe encoder is supplied with most editions of Windows Vista and Windows 7. However, Microsoft "
            "have withdrawn it from Windows 8, Windows 10 and later. Your computer seems to be running Windows 10, "
            "therefore encoding to MPEG-2 Program Stream files is not available to you on this computer.");
    }
    return text;
}

namespace {

// Holds what the processor says of itself. Fields that could not be read keep their empty or zero
// defaults.
struct CpuInfo {
    QString vendor;
    QString brand;
    uint32_t signature = 0;
};

// Asks the processor by the CPUID instruction. When built for other processor families it returns
// an empty record, which GetQuickSyncCpuText then answers with the text for a computer without an
// Intel CPU.
CpuInfo ReadCpu()
{
    CpuInfo info;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return info;
    // Twelve characters and a terminating zero, which the zero initialisation supplies.
    char vendor[13] = {};
    // The vendor string is spread over EBX, EDX and ECX in that order, not alphabetically: "Genu",
    // "ineI" and "ntel" make "GenuineIntel".
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    info.vendor = QString::fromLatin1(vendor);
    // Here a still holds the highest basic leaf from the first call. The call for leaf 1
    // overwrites it with the signature.
    if (a >= 1 && __get_cpuid(1, &a, &b, &c, &d)) info.signature = a;
    // Leaf 0x80000000 reports the highest extended leaf. The brand needs all three leaves up to
    // 0x80000004, so with fewer it stays empty.
    if (__get_cpuid(0x80000000, &a, &b, &c, &d) && a >= 0x80000004) {
        // Three leaves of 16 bytes make 48 characters, and the extra byte keeps the string
        // terminated even when all of them are used.
        char brand[49] = {};
        for (unsigned leaf = 0; leaf < 3; ++leaf) {
            unsigned r[4] = {};
            __get_cpuid(0x80000002 + leaf, &r[0], &r[1], &r[2], &r[3]);
            std::memcpy(brand + leaf * 16, r, 16);
        }
        info.brand = QString::fromLocal8Bit(brand).trimmed();
    }
#endif
    return info;
}

} // namespace

// Depends on its arguments alone, so any processor can be tried without having it. The checks run
// from vendor to brand to signature, and the first two return at once when they fail.
QString GetQuickSyncCpuText(const QString& vendor, const QString& brand, uint32_t signature)
{
    if (vendor != QLatin1String("GenuineIntel"))
        return QStringLiteral("This computer does not have an Intel CPU.\n\nOnly specific Intel CPU's have support "
                              "for their QuickSync hardware acceleration. Video playback and tools will therefore "
                              "not be hardware accelerated on this computer.");
    if (brand.trimmed().isEmpty())
        return QStringLiteral("The Intel CPU in this computer does not support QuickSync hardware acceleration. Only "
                              "specific Intel CPU's have support for QuickSync hardware acceleration. Video playback "
                              "and tools will therefore not be hardware accelerated on this computer.");
    QString label;
    // The mask drops the stepping in the lowest four bits and the reserved bits, leaving family,
    // model and type. Signature 0x306A9 becomes 0x306A0 and so counts as Ivy Bridge, whatever its
    // stepping.
    switch (signature & 0x0FFF3FF0u) {
    case 0x206A0:
    case 0x206D0: label = QStringLiteral(" (2nd generation Sandy Bridge)"); break;
    case 0x306A0: label = QStringLiteral(" (3nd generation Ivy Bridge)"); break;
    case 0x306C0: label = QStringLiteral(" (4th generation Haswell)"); break;
    case 0x306D0: label = QStringLiteral(" (5th generation Broadwell)"); break;
    default: break;
    }
    QString text = QStringLiteral("The Intel CPU in this computer is:\n\n%1\n\n").arg(brand.trimmed() + label);
    // An empty label means that the signature matched no case, so this choice follows the switch
    // and needs no second list of models.
    if (!label.isEmpty())
        text += QStringLiteral(
            "Most Sandy Bridge, Ivy Bridge, Haswell and Broadwell processors support QuickSync hardware "
            "acceleration, but it can not be activated on your CPU. If the computer also has a separate graphics "
            "card, check that the processor's own graphics are enabled and that the program is allowed to use "
            "them in the graphics settings. Install the current graphics drivers from Intel's web site, and look "
            "your processor up in Intel's processor database to confirm that it has QuickSync.");
    else
        text += QStringLiteral("This CPU does not seem to support QuickSync hardware acceleration. Look your "
                               "processor up in Intel's processor database for a definitive answer.");
    return text;
}

QString GetQuickSyncCpuText()
{
    const CpuInfo cpu = ReadCpu();
    return GetQuickSyncCpuText(cpu.vendor, cpu.brand, cpu.signature);
}

// Returns a copy made under the lock, so the caller's string is not affected by a later
// SetHelpFolder.
QString HelpFolder()
{
    std::lock_guard lk(g_helpLock);
    if (!g_helpFolder.isEmpty()) return g_helpFolder;
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("help"));
}

// An empty folder brings back the default, the "help" folder beside the executable.
void SetHelpFolder(const QString& folder)
{
    std::lock_guard lk(g_helpLock);
    g_helpFolder = folder;
}

void SetHelpMainWindow(QWidget* window)
{
    std::lock_guard lk(g_helpLock);
    g_helpMainWindow = window;
}

// The lock covers reading the pointer, not its later use: it does not keep the window alive, so
// callers should ask again each time and not store the result.
QWidget* HelpMainWindow()
{
    std::lock_guard lk(g_helpLock);
    return g_helpMainWindow.data();
}

// An unknown topic gives a null string, which ShowHelpTopicById reports as a missing topic.
QString HelpPageForTopic(DWORD topic)
{
    for (const HelpTopic& t : kHelpTopics)
        if (t.id == topic) return QString::fromLatin1(t.page);
    return QString();
}

namespace {

// The box that tells where the page is when nothing opened it: the user can still open it by hand.
void SayHelpNotOpened(QWidget* owner, const QString& file, const QString& why)
{
    qInfo("help: %s not opened: %s", qPrintable(file), qPrintable(why));
    CMessageBoxService::Show(owner,
                             QStringLiteral("The help page could not be opened: %1.\n\nYou can open it in a web "
                                            "browser:\n%2")
                                 .arg(why, QDir::toNativeSeparators(file)),
                             QStringLiteral("Error"), MB_OK | MB_ICONSTOP);
}

} // namespace

// Returns false when the page or the launcher is missing, after telling the user. True means only
// that the launch was set going: the launcher's own failures arrive later through the signal
// handlers and bring up a box then.
bool ShowHelpTopic(const QString& page, QWidget* owner)
{
    const qsizetype hash = page.indexOf(u'#');
    // The anchor is not part of the file name. "Options_Metadata_Sources.htm#Adjust" is looked for
    // as "Options_Metadata_Sources.htm", and "Adjust" becomes the fragment of the URL.
    const QString file = QDir(HelpFolder()).filePath(hash >= 0 ? page.left(hash) : page);
    if (page.isEmpty() || !QFileInfo(file).isFile()) {
        // Saying nothing would leave the user pressing Help again and again.
        qInfo("help: page %s not found in %s", qPrintable(page), qPrintable(HelpFolder()));
        CMessageBoxService::Show(owner, QStringLiteral("Help file not found"), QStringLiteral("Error"),
                                 MB_OK | MB_ICONSTOP);
        return false;
    }
    // The path is made absolute because the help folder may have been set as a relative one.
    // Building the URL from a local file also keeps a '#' in a folder name from being read as the
    // start of a fragment.
    QUrl url = QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath());
    // A page that ends in a bare '#' gets no fragment.
    if (hash >= 0 && hash + 1 < page.size()) url.setFragment(page.mid(hash + 1));
    const QString launcher = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (launcher.isEmpty()) {
        SayHelpNotOpened(owner, file, QStringLiteral("no program to open it was found (xdg-open, of the xdg-utils "
                                                     "package)"));
        return false;
    }
    qInfo("help: opening %s", qPrintable(url.toString()));
    // Run, not started detached: a launcher that finds no browser ends with an error code, and the user
    // is told instead of seeing nothing. Without pipes, so a browser it runs keeps going after we end.
    auto* run = new QProcess(QCoreApplication::instance());
    run->setProgram(launcher);
    // The encoded URL is passed as one argument and without a shell, so spaces or quotes in the
    // folder name need no further care.
    run->setArguments({url.toString(QUrl::FullyEncoded)});
    run->setStandardInputFile(QProcess::nullDevice());
    run->setStandardOutputFile(QProcess::nullDevice());
    run->setStandardErrorFile(QProcess::nullDevice());
    // The launcher may end long after this function has returned, and the owner may be closed by
    // then. The QPointer notices that, and the box falls back to the main window.
    const QPointer<QWidget> boxOwner = owner;
    const auto said = [boxOwner, file](const QString& why) {
        SayHelpNotOpened(boxOwner ? boxOwner.data() : HelpMainWindow(), file, why);
    };
    QObject::connect(run, &QProcess::errorOccurred, run, [run, said](QProcess::ProcessError error) {
        // Other errors, a crash among them, are also followed by the finished signal. Handling
        // them here as well would show two boxes for one failure.
        if (error != QProcess::FailedToStart) return;
        said(QStringLiteral("xdg-open could not be started"));
        // Without a start there is no finished signal, so the object has to be released here.
        // Deletion is deferred because the object is still emitting the signal.
        run->deleteLater();
    });
    // Ends each launch that did start. Exit code 0 is silent, and the object is released whatever
    // the outcome.
    QObject::connect(run, &QProcess::finished, run, [run, said](int code, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit)
            said(QStringLiteral("xdg-open stopped unexpectedly"));
        else if (code != 0)
            said(QStringLiteral("xdg-open could not open it (exit code %1)").arg(code));
        run->deleteLater();
    });
    // Comes after both connections, so that even a failure to start at once finds its handler in
    // place.
    run->start();
    return true;
}

bool ShowHelpTopicById(QWidget* owner, DWORD topic)
{
    const QString page = HelpPageForTopic(topic);
    if (page.isEmpty()) {
        ShowErrorBox(owner, QStringLiteral("Topic identifier not found"), QStringLiteral("Error"));
        return false;
    }
    return ShowHelpTopic(page, owner);
}

// Adds the Help button to whatever style is asked for and stores the topic in the request, where
// HelpButtonCallback finds it. The message box service's answer is returned unchanged.
int ShowHelpMessageBox(UINT style, QWidget* owner, DWORD topic, const QString& text, const QString& caption)
{
    MessageBoxRequest r;
    r.parent = owner ? owner : HelpMainWindow();
    r.text = text;
    r.caption = caption;
    r.type = style | MB_HELP;
    r.helpTopic = topic;
    return CMessageBoxService::Show(r);
}

// Uses the main window as owner, not the box's own parent, and without a main window only writes a
// log line. A page named in the request takes precedence over its topic number.
void HelpButtonCallback(const MessageBoxRequest& request)
{
    QWidget* main = HelpMainWindow();
    if (!main) {
        qInfo("help: topic %u requested without a main window", unsigned(request.helpTopic));
        return;
    }
    if (!request.helpPage.isEmpty())
        ShowHelpTopic(request.helpPage, main);
    else
        ShowHelpTopicById(main, request.helpTopic);
}

// The callback looks up the main window at each request, so this may be called before or after
// SetHelpMainWindow.
void InstallHelpButtonCallback() { CMessageBoxService::SetHelpHandler(HelpButtonCallback); }

namespace {

// Longest file name the file systems take, in bytes.
constexpr qsizetype kMaxNameBytes = 255;

// The folder and stem with the counter and extension, the stem shortened when the name would not fit.
QString NumberedName(const QString& stem, const QString& counter, const QString& extension)
{
    QString base = GetFileNamePart(stem);
    // What remains once the name is taken off the end, with its separator, so it can be put back
    // in front unchanged.
    const QString folder = stem.left(stem.size() - base.size());
    // The limit counts UTF-8 bytes, not characters. With 127 letters of two bytes, " (1)" and
    // ".ac3", the name has 254 + 8 = 262 bytes; four letters go, which leaves 254. The counter and
    // extension are never cut, so the loop must also stop when the base is empty.
    while (!base.isEmpty() && (base + counter + extension).toUtf8().size() > kMaxNameBytes) {
        // A character outside the basic plane takes two QChars, and both are removed together so
        // that no half of a pair is left at the end.
        base.chop(base.size() >= 2 && base.back().isLowSurrogate() ? 2 : 1);
    }
    return folder + base + counter + extension;
}

// One pointer per thread, so an abort can only jump into a frame on the stack of the thread that
// aborted. Null means that no guarded probe is running on this thread.
thread_local sigjmp_buf* t_abortGuard = nullptr;

} // namespace

// Leaves a free name as it is. If "a.ac3" exists, "a (1).ac3" is tried, then "a (2).ac3", each
// built from the original stem so that counters do not pile up. Nothing is created here, so the
// name is free only at the time of the check.
void MakeUniqueFileName(QString& path)
{
    QString stem = path;
    QString extension;
    if (StripExtension(stem)) extension = path.mid(stem.size()); // with its dot
    QString candidate = path;
    // The upper bound keeps the counter from overflowing; should it be reached, the last candidate
    // is used.
    for (int n = 1; FileExists(candidate) && n < std::numeric_limits<int>::max(); ++n)
        candidate = NumberedName(stem, QStringLiteral(" (%1)").arg(n), extension);
    path = candidate;
}

// Adds the suffix in any case, and a counter only if that name is in use: "film.avi" with "_x"
// becomes "film_x.avi", then "film_x (1).avi". The optional callback lets the caller exclude names
// that are not on the disk yet.
void MakeUniqueFileNameWithSuffix(QString& path, const QString& suffix, const std::function<bool(const QString&)>& taken)
{
    QString stem = path;
    QString extension;
    if (StripExtension(stem)) extension = path.mid(stem.size()); // with its dot
    const QString named = NumberedName(stem, suffix, extension);
    // Taken from the finished name, not from the stem, so the suffix and any shortening carry over
    // into the numbered names.
    const QString base = named.left(named.size() - extension.size());
    QString candidate = named;
    auto used = [&](const QString& p) { return (taken && taken(p)) || FileExists(p); };
    for (int n = 1; used(candidate) && n < std::numeric_limits<int>::max(); ++n)
        candidate = NumberedName(base, QStringLiteral(" (%1)").arg(n), extension);
    path = candidate;
}

// Runs on the thread that called abort. With a guard set it does not return, but continues in
// RunAbortGuarded; otherwise it restores the default action and raises the signal again. The count
// goes up in both cases.
void AbortSignalHandler(int signal)
{
    AbortFaultCount.fetch_add(1);
    if (sigjmp_buf* guard = t_abortGuard) {
        // Cleared before the jump, so the same target cannot be used twice; RunAbortGuarded then
        // puts the outer guard back.
        t_abortGuard = nullptr;
        siglongjmp(*guard, 1);
    }
    // An abort outside a guarded probe ends the process as it would have.
    std::signal(signal, SIG_DFL);
    // The signal is blocked while its own handler runs, so this one takes effect when the handler
    // returns, now with the default action.
    std::raise(signal);
}

namespace {

// The SIGABRT handler is process-wide while guards on several threads may overlap (a decoder scan beside a
// settings dialog): the first guard in installs it and the last one out puts the previous handler back.
std::mutex g_abortHandlerLock;
// Counts guards, not threads, since nested guards on one thread are counted as well.
int g_abortGuardsArmed = 0;                // guarded by g_abortHandlerLock
struct sigaction g_previousAbortHandler{}; // guarded by g_abortHandlerLock

// Each call needs exactly one DisarmAbortHandler. If two guards overlap, the count goes 0, 1, 2
// and only the first step installs the handler; on the way back only the step to 0 removes it.
void ArmAbortHandler()
{
    std::lock_guard lk(g_abortHandlerLock);
    if (g_abortGuardsArmed++ > 0) return;
    struct sigaction handler = {};
    handler.sa_handler = AbortSignalHandler;
    sigemptyset(&handler.sa_mask);
    // Saves the previous handler in the same call. Doing this again for a second guard would save
    // our own handler as the previous one, and the original would be lost.
    sigaction(SIGABRT, &handler, &g_previousAbortHandler);
}

void DisarmAbortHandler()
{
    std::lock_guard lk(g_abortHandlerLock);
    if (--g_abortGuardsArmed > 0) return;
    sigaction(SIGABRT, &g_previousAbortHandler, nullptr);
}

} // namespace

// Returns true if the probe ran to its end and false if it aborted; an exception is passed on to
// the caller. Only aborts on the calling thread are caught, since a thread started by the probe
// has no guard of its own. A jump back runs no destructors in the probe's frames, so locks and
// memory held there stay held.
bool RunAbortGuarded(const std::function<void()>& probe)
{
    ArmAbortHandler();
    sigjmp_buf guard;
    // Kept so that guards can be nested: an abort in the inner probe returns to the inner call,
    // and the outer guard is in force again afterwards.
    sigjmp_buf* outer = t_abortGuard;
    volatile bool completed = false; // read after a jump back
    // Shared by the normal end, the jump back and the exception, so each way out undoes the arming
    // exactly once.
    auto restore = [&] {
        t_abortGuard = outer;
        DisarmAbortHandler();
    };
    // Returns 0 when the jump point is set and 1 when AbortSignalHandler jumps here, which skips
    // the probe. The second argument saves the signal mask; without it SIGABRT would stay blocked
    // after the jump, as it is inside the handler, and a later abort could not be caught.
    if (sigsetjmp(guard, 1) == 0) {
        t_abortGuard = &guard;
        try {
            probe();
        } catch (...) {
            // An exception leaves the guard too: never keep a jump target into a finished frame.
            restore();
            throw;
        }
        completed = true;
    }
    restore();
    return completed;
}

// Words the same advice for decoders or for AVI compressors. The sentence about Windows XP is
// added only for a major version up to 5, so with the version reported in this file it is left
// out.
QString GetAbortFaultWarningText(bool compressors)
{
    const QString noun = compressors ? QStringLiteral("AVI compressor") : QStringLiteral("decoder");
    int major = 0, minor = 0;
    const QString extra = !GetClassicOsVersion(major, minor) || major <= 5
                              ? QStringLiteral(" If you are using Windows XP, you may have to manually download and "
                                               "install the .NET Framework from Microsoft's web site.")
                              : QString();
    // The places are filled in order by a single arg call: %6 takes the optional sentence and the
    // other eight take the noun. A place added or removed in the text needs the same change in the
    // argument list.
    return QStringLiteral(
               "Warning: One or more third-party %1s that were found on your computer have abort-faulted and have "
               "therefore been ignored.\n\nThe problem %2s are simply left out of the list, unless you try the "
               "following tips:\n\n1. Reinstall the third-party %3s.\n\n2. The most likely cause is a %4 that needs "
               "a version of Microsoft's .NET Framework which is missing on your computer. You can check and enable "
               "the versions under \"Programs and Features\" and \"Turn Windows features on or off\" in the Control "
               "Panel (older %5s may need version 3.5).%6\n\n3. A less likely cause is that a %7 needs an old "
               "runtime package of Microsoft's compiler which is not installed; reinstalling the %8 usually installs "
               "it too.\n\n4. Reboot your computer after installing anything, then look for %9s again.")
        .arg(noun, noun, noun, noun, noun, extra, noun, noun, noun);
}

// Shows the warning without looking at AbortFaultCount, so the caller decides whether there is
// anything to warn of.
void ShowAbortFaultWarning(QWidget* owner, bool compressors)
{
    CMessageBoxService::Show(owner, GetAbortFaultWarningText(compressors), QStringLiteral("Abort fault occurred"),
                             MB_OK | MB_ICONWARNING);
}
