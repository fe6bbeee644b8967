/*
 * Checks the wording and look of the program's error boxes, the help lookup behind their Help
 * button, unique file naming, the system and processor explanations, and the guard that survives
 * abort() in a probe. A CMessageBoxRecorder stands in for the screen: code under test asks for a
 * box, and the test reads the request's text, caption, type and parent. Several tests change state
 * that outlives them, such as the help folder, PATH or the log handler, and put it back
 * afterwards. The guard tests run real aborts, on two threads and in a child process.
 */
#include <QDir>
#include <QFile>
#include <QWidget>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/QStringPrinter.h"

namespace {

QString Scratch(const char* name) { return QString::fromStdString(vokt::test::ScratchDir(name)); }

void Touch(const QString& path)
{
    QFile f(path);
    // A fatal assertion leaves only this function, so the calling test is marked as failed but
    // goes on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

// Collects what the program logs while it lives.
class LogCapture {
public:
    LogCapture()
    {
        // The target list is set before the handler is installed, so that the first message
        // already finds it.
        s_lines = &m_lines;
        m_previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& msg) { s_lines->append(msg); });
    }
    ~LogCapture()
    {
        // The old handler returns before the pointer is cleared; in the other order a message in
        // between would be written through null.
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    QString All() const { return m_lines.join(u'\n'); }

private:
    // Qt takes a plain function as its handler, so the lambda can't capture and reaches the list
    // through this static pointer. For that reason only one capture may live at a time.
    static inline QStringList* s_lines = nullptr;
    QStringList m_lines;
    QtMessageHandler m_previous;
};

} // namespace

TEST(ErrorTexts, ResultCodeBoxes)
{
    CMessageBoxRecorder boxes;
    ShowHResultBox(S_OK, nullptr, "Error!", "Could not build graph");
    // A success code shows no box at all.
    EXPECT_TRUE(boxes.Requests().empty());

    // The text is the message, a blank line and a detail chosen by the code: a known name, the
    // system's sentence, or the number as eight lower-case hex digits. E_FAIL says nothing
    // specific, so it gets no detail. 0x8007FFFF has the form of a system error, but its low word
    // has no known text, so the number is shown.
    struct Case {
        HRESULT code;
        const char* message;
        const char* text;
    } cases[] = {
        {E_FAIL, "Could not build graph", "Could not build graph"},
        {MakeHResult(0x80041234), "Could not build graph", "Could not build graph\n\nError Code: 0x80041234"},
        {MakeHResult(0xC00D0BC4), "Could not build graph", "Could not build graph\n\nError Code: 0xc00d0bc4"},
        {VFW_E_CANNOT_CONNECT, "Could not connect compressor to AVI mux",
         "Could not connect compressor to AVI mux\n\nVFW_E_CANNOT_CONNECT"},
        // A system error carried in a result code is told in the system's words, never by the code's name.
        {E_OUTOFMEMORY, "Out of memory", "Out of memory\n\nThere is not enough memory to complete this operation."},
        {HRESULT_FROM_WIN32(ERROR_DISK_FULL), "Write failed", "Write failed\n\nThere is not enough space on the disk."},
        {HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), "", "Error!\n\nThe file is being used by another process."}, // caption stands in
        {MakeHResult(0x8007FFFF), "Write failed", "Write failed\n\nError Code: 0x8007ffff"},
    };
    for (const Case& c : cases) {
        // Cleared for each row, so that exactly one request at index 0 belongs to this code.
        boxes.Clear();
        ShowHResultBox(c.code, nullptr, "Error!", c.message);
        ASSERT_EQ(boxes.Requests().size(), 1u) << c.text;
        const MessageBoxRequest& r = boxes.Requests()[0];
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.caption, "Error!");
        EXPECT_EQ(r.type, MB_OK | MB_ICONSTOP);
    }
    // Unlike the box, this function gives the symbolic name for system errors too. In 0x80070651
    // the low word 0x651 is 1617, the number of ERROR_DEVICE_REMOVED.
    EXPECT_EQ(GetHResultText(VFW_E_UNSUPPORTED_VIDEO), "VFW_E_UNSUPPORTED_VIDEO");
    EXPECT_EQ(GetHResultText(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), "ERROR_FILE_NOT_FOUND");
    EXPECT_EQ(GetHResultText(MakeHResult(0x80070651)), "ERROR_DEVICE_REMOVED");
    EXPECT_EQ(GetHResultText(MakeHResult(0x8007FFFF)), "Error Code: 0x8007ffff");
}

TEST(ErrorTexts, LastErrorTexts)
{
    // An unknown code is shown in full as hex, followed by its low 16 bits in decimal: 0x12345678
    // ends in 0x5678, which is 22136, and 0xE0000001 ends in 1.
    struct Case {
        DWORD code;
        QString text;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, "The file cannot be found."},
        {ERROR_SHARING_VIOLATION, "The file is being used by another process."},
        {ERROR_DISK_FULL, "There is not enough space on the disk."},
        {0x12345678, "Unknown error 0x12345678 (22136)"},
        {0xE0000001, "Unknown error 0xe0000001 (1)"},
        // A system error with no counterpart keeps the C library's text.
        {Win32ErrorFromErrno(ENOEXEC), QString::fromLocal8Bit(std::strerror(ENOEXEC))},
    };
    for (const Case& c : cases) EXPECT_EQ(GetLastErrorText(c.code), c.text) << std::hex << c.code;

    // The last error belongs to the thread that failed.
    SetLastError(ERROR_SUCCESS);
    // The join makes sure that the other thread has set its error before this thread looks at its
    // own, which must still be ERROR_SUCCESS.
    std::thread([] {
        SetLastError(ERROR_DISK_FULL);
        EXPECT_EQ(GetLastErrorText(), "There is not enough space on the disk.");
    }).join();
    EXPECT_EQ(GetLastErrorText(), "The operation completed successfully.");

    // A real failure, reported on the thread that failed.
    CMessageBoxRecorder boxes;
    const QString missing = Scratch("et_lasterror") + "/missing.avi";
    ASSERT_EQ(OpenFileForRead(missing), nullptr);
    // The box takes the code from this thread's last error, so nothing that could change it may
    // come between the failed open and this call.
    ShowLastErrorBox(nullptr, "Could not open " + missing);
    ASSERT_EQ(boxes.Requests().size(), 1u);
    EXPECT_EQ(boxes.Requests()[0].text, "Could not open " + missing + "\n\nThe file cannot be found.");
    EXPECT_EQ(boxes.Requests()[0].caption, "Error!");
    EXPECT_EQ(boxes.Requests()[0].type, MB_OK | MB_ICONSTOP);
}

TEST(ErrorTexts, GraphEventBoxes)
{
    CMessageBoxRecorder boxes;
    // Width and height travel in one value, the width in the high part and the height in the low
    // 16 bits: 1920 * 65536 + 2160 = 125831280.
    const intptr_t size = (intptr_t(1920) << 16) | 2160;
    ShowGraphEventError(nullptr, "Playback stopped", EC_BAD_RESOLUTION, size);
    ShowGraphEventError(nullptr, "", EC_BAD_RESOLUTION, size);
    ShowGraphEventError(nullptr, "Playback stopped", EC_ERRORABORT, 0);
    ASSERT_EQ(boxes.Requests().size(), 3u);
    EXPECT_EQ(boxes.Requests()[0].text, "Playback stopped\r\n\r\nBad resolution from decoder: 1920 x 2160");
    // With an empty message the caption text opens the box instead.
    EXPECT_EQ(boxes.Requests()[1].text, "Error!\r\n\r\nBad resolution from decoder: 1920 x 2160");
    // For an event it has no text for, the box drops the caller's message and names only the
    // number; EC_ERRORABORT is 3.
    EXPECT_EQ(boxes.Requests()[2].text, "Unknown event code 3 received.");
    for (const auto& r : boxes.Requests()) EXPECT_EQ(r.caption, "Error!");
    EXPECT_EQ(GetGraphEventText(0x8001, size), "Bad resolution from decoder: 1920 x 2160");
    // The text function words an unknown event differently from the box: here just "Event" and the
    // number.
    EXPECT_EQ(GetGraphEventText(EC_COMPLETE, 0), "Event 1");
}

TEST(ErrorTexts, HelpTopicsAndHelpButtons)
{
    CMessageBoxRecorder boxes;
    // 1017 and 1000 lie just outside the known topics, 1001 to 1016, one on each side. Each call
    // returns false and shows its own box.
    EXPECT_FALSE(ShowHelpTopicById(nullptr, 1017));
    EXPECT_FALSE(ShowHelpTopicById(nullptr, 1000));
    ASSERT_EQ(boxes.Requests().size(), 2u);
    EXPECT_EQ(boxes.Requests()[0].text, "Topic identifier not found");
    EXPECT_EQ(boxes.Requests()[0].caption, "Error");
    EXPECT_EQ(boxes.Requests()[0].type, MB_OK | MB_ICONSTOP);
    EXPECT_EQ(HelpPageForTopic(1001), "Introduction.htm");
    // A page name may carry an anchor after the file name, leading to a section within the page.
    EXPECT_EQ(HelpPageForTopic(1004), "Options_Metadata_Sources.htm#Adjust");
    EXPECT_EQ(HelpPageForTopic(1016), "Hardware_Acceleration.htm");
    for (DWORD id = 1001; id <= 1016; ++id) EXPECT_FALSE(HelpPageForTopic(id).isEmpty()) << id;

    // A help box: the Help button added, owned by the main window when no owner is given.
    QWidget mainWindow;
    SetHelpMainWindow(&mainWindow);
    boxes.Clear();
    // The recorder returns this answer in place of a user's click, and ShowHelpMessageBox must
    // pass it on.
    boxes.SetAnswer(IDOK);
    EXPECT_EQ(ShowHelpMessageBox(MB_ICONSTOP, nullptr, 1007, "No MPEG-2 video decoder is selected.",
                                 "No MPEG-2 video decoder configured"),
              IDOK);
    ASSERT_EQ(boxes.Requests().size(), 1u);
    // A copy, not a reference: boxes is cleared several times below, while this request is still
    // used to press Help.
    const MessageBoxRequest box = boxes.Requests()[0];
    // MB_HELP, 0x4000, together with MB_ICONSTOP, 0x10.
    EXPECT_EQ(box.type, 0x4010u);
    EXPECT_EQ(box.helpTopic, 1007u);
    EXPECT_EQ(box.parent, &mainWindow);
    EXPECT_EQ(box.caption, "No MPEG-2 video decoder configured");

    // Pressing Help without the page: "Help file not found", owned by the main window, and logged.
    const QString folder = Scratch("et_help");
    SetHelpFolder(folder);
    // Connects the Help button with the topic lookup, so that RequestHelp below acts like a click
    // on it.
    InstallHelpButtonCallback();
    boxes.Clear();
    {
        // The capture lives only in this block, so the log handler is back before the next step.
        LogCapture log;
        CMessageBoxService::RequestHelp(box);
        EXPECT_TRUE(log.All().contains("Options_Video_Decoders.htm not found")) << log.All().toStdString();
    }
    ASSERT_EQ(boxes.Requests().size(), 1u);
    EXPECT_EQ(boxes.Requests()[0].text, "Help file not found");
    EXPECT_EQ(boxes.Requests()[0].caption, "Error");
    EXPECT_EQ(boxes.Requests()[0].type, MB_OK | MB_ICONSTOP);
    EXPECT_EQ(boxes.Requests()[0].parent, &mainWindow);
    boxes.Clear();
    // With the page but nothing on PATH to open it, a box names the page's file.
    Touch(folder + "/Options_Audio_Decoders.htm");
    {
        const QByteArray path = qgetenv("PATH");
        // The folder holds nothing but the page, so no program to open it can be found there.
        qputenv("PATH", folder.toLocal8Bit());
        LogCapture log;
        EXPECT_FALSE(ShowHelpTopic("Options_Audio_Decoders.htm#AAC", nullptr));
        // PATH is put back before the checks that can leave the test early, so that a failure
        // doesn't spoil it for later tests.
        qputenv("PATH", path);
        EXPECT_TRUE(log.All().contains("Options_Audio_Decoders.htm not opened")) << log.All().toStdString();
        ASSERT_EQ(boxes.Requests().size(), 1u);
        // The file is looked up and named without its "#AAC" anchor.
        EXPECT_TRUE(boxes.Requests()[0].text.contains(folder + "/Options_Audio_Decoders.htm"));
        boxes.Clear();
    }
    // Without a main window the Help button only logs.
    SetHelpMainWindow(nullptr);
    {
        LogCapture log;
        CMessageBoxService::RequestHelp(box);
        EXPECT_TRUE(log.All().contains("without a main window")) << log.All().toStdString();
    }
    // The handler and the folder would outlive this test, so both are reset. The main window, a
    // local object, has been unset above.
    CMessageBoxService::SetHelpHandler({});
    SetHelpFolder(QString());
    EXPECT_TRUE(HelpFolder().endsWith("/help"));
}

TEST(ErrorTexts, UniqueFileNames)
{
    const QString dir = Scratch("et_unique");
    Touch(dir + "/clip.avi");
    Touch(dir + "/clip (1).avi");
    // A dot in the folder's name must not be taken for the start of an extension: "v.d/clip"
    // becomes "v.d/clip (1)".
    QDir(dir).mkdir("v.d");
    Touch(dir + "/v.d/clip");
    QDir(dir).mkdir("taken (1).mpg"); // a folder counts as taken
    Touch(dir + "/taken.mpg");
    ASSERT_TRUE(QFile::link(dir + "/elsewhere.wav", dir + "/audio.wav")); // dangling, but the name is taken

    // The counter goes before the extension and rises until a name is free: clip.avi and clip
    // (1).avi exist, so the result is clip (2).avi. A name that is free from the start, like
    // fresh.avi, is left alone.
    struct Case {
        QString in;
        QString out;
    } cases[] = {
        {dir + "/clip.avi", dir + "/clip (2).avi"},   {dir + "/v.d/clip", dir + "/v.d/clip (1)"},
        {dir + "/fresh.avi", dir + "/fresh.avi"},     {dir + "/taken.mpg", dir + "/taken (2).mpg"},
        {dir + "/audio.wav", dir + "/audio (1).wav"},
    };
    for (const Case& c : cases) {
        QString p = c.in;
        // The path is changed in place, so the row's input is copied first.
        MakeUniqueFileName(p);
        EXPECT_EQ(p, c.out);
    }
    // A name at the file system's limit is shortened to take its counter.
    const QString longName = QString(251, u'n') + ".avi";
    Touch(dir + "/" + longName);
    QString p = dir + "/" + longName;
    MakeUniqueFileName(p);
    EXPECT_EQ(p, dir + "/" + QString(247, u'n') + " (1).avi");
    // Creating the file proves that the file system really accepts the shortened name.
    Touch(p);
    EXPECT_TRUE(FileExists(p));
}

TEST(ErrorTexts, SystemVersionAndExplanations)
{
    EXPECT_TRUE(QueryOsVersion());
    EXPECT_GE(OsMajorVersion, 10); // the newest generation: every newer-system path is taken
    int major = 0, minor = 0;
    // This version is asked for separately and has a lower bar, 6, the major number of Windows
    // Vista, which the VC-1 text below mentions.
    EXPECT_TRUE(GetClassicOsVersion(major, minor));
    EXPECT_GE(major, 6);

    const QString mpeg2 = GetMpeg2EncoderMissingText();
    EXPECT_TRUE(mpeg2.startsWith("The Microsoft MPEG-2 encoder is required to burn-in to MPEG-2 Program Stream file "
                                 "format, but this encoder does not seem to be installed on your computer.\r\n\r\n"));
    EXPECT_TRUE(mpeg2.contains("Your computer seems to be running Windows 10"));
    const QString vc1 = GetVc1EncoderMissingText();
    EXPECT_TRUE(vc1.startsWith("The Microsoft VC-1 Advanced Profile encoder is required to burn-in to the WMV file "
                               "format"));
    EXPECT_TRUE(vc1.contains("\r\n\r\nYour computer appears to be running Windows Vista or a later version"));

    // Each row gives the start of the text and a part found anywhere in it. The signatures have
    // the CPUID layout, in which the model is the digit in bits 16 to 19 followed by the one in
    // bits 4 to 7: 0x000206A7 gives 0x2A, Sandy Bridge, and 0x000306C3 gives 0x3C, Haswell. With
    // an empty brand the text names neither processor nor generation, and blanks around a brand
    // are trimmed.
    struct Cpu {
        const char* vendor;
        const char* brand;
        uint32_t signature;
        const char* start;
        const char* contains;
    } cpus[] = {
        {"AuthenticAMD", "AMD Ryzen 7", 0x00A20F10, "This computer does not have an Intel CPU.\n\n", "not be hardware"},
        {"GenuineIntel", "", 0x000306A9, "The Intel CPU in this computer does not support QuickSync", "Only specific"},
        {"GenuineIntel", "  Intel(R) Core(TM) i7-2600 CPU @ 3.40GHz  ", 0x000206A7,
         "The Intel CPU in this computer is:\n\nIntel(R) Core(TM) i7-2600 CPU @ 3.40GHz (2nd generation Sandy "
         "Bridge)\n\nMost Sandy Bridge",
         "can not be activated"},
        {"GenuineIntel", "Intel(R) Core(TM) i5-3570", 0x000306A9, "The Intel CPU in this computer is:\n\n",
         "(3nd generation Ivy Bridge)"},
        {"GenuineIntel", "Intel(R) Core(TM) i7-4770", 0x000306C3, "The Intel CPU", "(4th generation Haswell)"},
        {"GenuineIntel", "Intel(R) Core(TM) i7-5775C", 0x000306D4, "The Intel CPU", "(5th generation Broadwell)"},
        {"GenuineIntel", "Intel(R) Xeon(R) Gold", 0x00050657,
         "The Intel CPU in this computer is:\n\nIntel(R) Xeon(R) Gold\n\nThis CPU does not seem to support",
         "database"},
    };
    for (const Cpu& c : cpus) {
        const QString text = GetQuickSyncCpuText(c.vendor, c.brand, c.signature);
        EXPECT_TRUE(text.startsWith(QString::fromUtf8(c.start))) << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromUtf8(c.contains))) << text.toStdString();
    }
    // This machine's processor gives one of those texts.
    const QString here = GetQuickSyncCpuText();
    // The result depends on the machine that runs the test, so only the openings are checked; the
    // second one covers both the named and the unnamed Intel texts.
    EXPECT_TRUE(here.startsWith("This computer does not have an Intel CPU.") ||
                here.startsWith("The Intel CPU in this computer"))
        << here.toStdString();
}

TEST(ErrorTexts, AbortInsideAProbeIsSurvivedAndCounted)
{
    struct sigaction before = {};
    // A null action changes nothing and only reads the present handler, for comparison once the
    // probes are over.
    sigaction(SIGABRT, nullptr, &before);
    // The counter covers the whole process and earlier aborts may have raised it, so the checks
    // use the difference.
    const int count = AbortFaultCount.load();

    bool ran = false;
    EXPECT_TRUE(RunAbortGuarded([&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(AbortFaultCount.load(), count);

    // Both ways of raising the signal must be caught: abort() itself and a plain raise. Each makes
    // the guard return false and adds one to the counter.
    EXPECT_FALSE(RunAbortGuarded([] { std::abort(); }));
    EXPECT_FALSE(RunAbortGuarded([] { std::raise(SIGABRT); }));
    EXPECT_EQ(AbortFaultCount.load(), count + 2);
    // The previous handler is back once the probe is over.
    struct sigaction after = {};
    sigaction(SIGABRT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);

    // A probe that throws leaves the guard as well: the exception passes and the handler is restored.
    EXPECT_THROW(RunAbortGuarded([] { throw 42; }), int);
    // Read again after the exception, because the earlier copy says nothing about this way out of
    // the guard.
    sigaction(SIGABRT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);

    CMessageBoxRecorder boxes;
    // True selects the wording for compressors, false the one for decoders.
    ShowAbortFaultWarning(nullptr, true);
    ShowAbortFaultWarning(nullptr, false);
    ASSERT_EQ(boxes.Requests().size(), 2u);
    const MessageBoxRequest& comp = boxes.Requests()[0];
    EXPECT_EQ(comp.caption, "Abort fault occurred");
    EXPECT_EQ(comp.type, MB_OK | MB_ICONWARNING);
    EXPECT_TRUE(comp.text.startsWith("Warning: One or more third-party AVI compressors that were found on your "
                                     "computer have abort-faulted and have therefore been ignored."));
    EXPECT_FALSE(comp.text.contains("decoder"));
    // A percent sign left in the text would be a placeholder that was never filled in.
    EXPECT_FALSE(comp.text.contains(u'%'));
    EXPECT_FALSE(comp.text.contains("Windows XP")); // a newer system needs no XP sentence
    EXPECT_TRUE(boxes.Requests()[1].text.startsWith("Warning: One or more third-party decoders"));
    EXPECT_EQ(boxes.Requests()[1].text.count("decoder"), 8); // five before the extra sentence, three after
}

// Guards on two threads overlap (a decoder scan beside a settings dialog): the one that began first and ends
// first must not take the handler away from the other, and an abort on a thread without a guard still ends
// the process.
TEST(ErrorTexts, OverlappingGuardsOnTwoThreadsEachSurviveTheirAbort)
{
    struct sigaction before = {};
    sigaction(SIGABRT, nullptr, &before);
    std::mutex lock;
    std::condition_variable cv;
    int stage = 0; // 1: this thread is guarded; 2: the other one is too; 3: this thread's guard has ended
    // Waits for at least the wanted stage, so a thread that comes late, after the stage has moved
    // on, isn't stuck.
    auto waitFor = [&](int wanted) {
        std::unique_lock lk(lock);
        cv.wait(lk, [&] { return stage >= wanted; });
    };
    // The stage changes under the mutex, so a waiter can't miss the change between testing its
    // condition and falling asleep.
    auto advance = [&](int to) {
        std::lock_guard lk(lock);
        stage = to;
        cv.notify_all();
    };
    bool otherSurvived = false;
    std::thread other([&] {
        waitFor(1);
        // Written by the other thread and read here only after join, so the flag needs no lock.
        otherSurvived = !RunAbortGuarded([&] {
            advance(2);
            // Holds this guard open until the first one has ended, so the abort that follows
            // depends on the handler still being in place.
            waitFor(3);
            std::abort();
        });
    });
    // This guard begins first and aborts only once the other thread is inside its own. Both
    // helpers have returned and released the mutex before the abort, so leaving the probe can't
    // keep it locked.
    EXPECT_FALSE(RunAbortGuarded([&] {
        advance(1);
        waitFor(2);
        std::abort();
    }));
    // Reached only after the guard above has returned, which is what stage 3 stands for.
    advance(3);
    other.join();
    EXPECT_TRUE(otherSurvived);
    struct sigaction after = {};
    sigaction(SIGABRT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(ErrorTextsDeathTest, AnAbortOutsideTheGuardedThreadEndsTheProcess)
{
    // The "threadsafe" style runs the test program anew for the child process instead of going on
    // from a bare fork, which matters because the statement starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process must die of SIGABRT itself: the main thread aborts without a guard while the
    // detached thread is still inside one, so the guard's handler must not swallow the signal.
    EXPECT_EXIT(
        {
            std::mutex lock;
            std::condition_variable cv;
            bool guarded = false;
            std::thread probe([&] {
                RunAbortGuarded([&] {
                    std::unique_lock lk(lock);
                    // Set under the lock and from inside the guard, so when the main thread sees
                    // it, the guard is surely active.
                    guarded = true;
                    cv.notify_all();
                    // Waiting also releases the mutex, without which the main thread could never
                    // take it to read the flag.
                    cv.wait(lk, [] { return false; }); // holds the guard until the process ends
                });
            });
            probe.detach();
            std::unique_lock lk(lock);
            cv.wait(lk, [&] { return guarded; });
            lk.unlock();
            std::abort();
        },
        testing::KilledBySignal(SIGABRT), "");
}
