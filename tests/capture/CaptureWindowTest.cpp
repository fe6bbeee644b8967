// The capture window offscreen, with its real engine on the simulated deck: the device list and its
// failures, a capture driven by the window's buttons, the state of its controls, disk space, the deck
// buttons and keys with their display, "Slave to camera", the status texts, device loss, closing and
// placement, and the main window's File > Capture DV with the mixer mirror.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QLocale>
#include <QRegularExpression>
#include <QSlider>
#include <fstream>

#include "app/ProcessGlobals.h"
#include "app/VOKTDlg.h"
#include "capture/CaptureDialog.h"
#include "capture/CaptureEngine.h"
#include "controls/HoverButton.h"
#include "controls/NoFlickerStatic.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "platform/capture/SimulatedDeck.h"
#include "platform/render/VideoRenderer.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/common/FakeMixer.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"
#include "tests/platform/codecs/MediaReader.h"

using namespace vokt::capture;
using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

// From app/FilePickers.h, whose reel-name variables clash with app/ProcessGlobals.h.
void SetModernFileDialogsAvailable(bool available);

namespace {

// Bytes of one 625-line DV frame: 12 sequences of 150 blocks of 80 bytes. SameFramesAsSource uses
// it as the block size for dd, so frame numbers become byte offsets by multiplying with it; the
// 525-line tapes use 120000 (10 sequences) instead.
constexpr size_t kFrame625CaptureWindow = 144000;

// Turns the event loop until the condition holds or the time is over. The condition runs at least
// twice, even when it holds at once: the loop's test ends the wait and the return asks again. It
// must therefore bear being repeated, and a state that lasts for just one call may be reported as
// false.
bool WaitFor(const std::function<bool()>& cond, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!cond() && t.elapsed() < ms) vokt::test::ProcessEventsOrSleep(10);
    // The last question is asked after the time check, so a condition that came true during the
    // final 10 ms step still counts although the time has run out.
    return cond();
}

// Waits the whole time, because its condition never holds. Unlike a plain sleep it keeps handling
// events, so timers and queued messages of the window still arrive; the tests use it to give an
// unwanted reaction time to show up.
void Settle(int ms) { WaitFor([] { return false; }, ms); }

// Keeps a simulated deck installed for one scope. Removal in the destructor also happens when an
// ASSERT leaves the test early, so the next test starts without a device. Declared before a
// Window, it is destroyed after it, and the window never loses its deck while closing; one block
// below turns this order round on purpose.
struct ScopedDeckCaptureWindow {
    std::shared_ptr<CSimulatedDeck> deck;
    explicit ScopedDeckCaptureWindow(SimulatedDeckConfig c) : deck(CSimulatedDeck::Install(std::move(c))) {}
    ~ScopedDeckCaptureWindow() { deck->Remove(); }
    CSimulatedDeck* operator->() const { return deck.get(); }
};

SimulatedDeckConfig Deck(const std::string& media = "dv625.dv")
{
    SimulatedDeckConfig c;
    c.file = QString::fromStdString(Media(media));
    return c;
}

// A window without a main window (its own settings record); deleted at the end of the scope.
struct Window {
    // Owned by this struct and deleted in the destructor's body. Members are destroyed after that
    // body, so the settings record, to which the dialog was given a pointer, is still alive while
    // the dialog is being destroyed.
    CCaptureDialog* dlg;
    AppSettings settings;
    explicit Window(std::function<void(AppSettings&)> setup = {})
    {
        // The caller's changes go in first, so that the dialog finds them when Create runs.
        // Changes made to the record later also reach the dialog, since it was given the address:
        // the status text test alters the date format between two messages and sees the new one.
        if (setup) setup(settings);
        dlg = new CCaptureDialog(nullptr);
        dlg->SetAppSettings(&settings);
        dlg->Create();
    }
    ~Window() { delete dlg; }
    // The arrow reaches the dialog itself, while the dot reaches the helpers of this struct:
    // w->OnCapture() presses the real window's button, w.Text(id) reads what it shows.
    CCaptureDialog* operator->() const { return dlg; }
    QPushButton* Button(int id) const { return qobject_cast<QPushButton*>(dlg->Item(id)); }
    // Reads either kind of text control. An id that belongs to neither gives a null string, and
    // that compares equal to an empty one, so a check for an empty field needs the id of a real
    // text control to mean anything.
    QString Text(int id) const
    {
        if (auto* v = qobject_cast<CNoFlickerStatic*>(dlg->Item(id))) return v->Text();
        if (auto* l = qobject_cast<QLabel*>(dlg->Item(id))) return l->text();
        return QString();
    }
    bool Enabled(int id) const { return dlg->Item(id)->isEnabled(); }
};

// A missing or unopenable file reads as an empty string. The waits for a line in the log depend on
// this: before the log exists, find() simply gives npos and the polling goes on. Zero bytes are
// kept, so it also serves for searching AVI files.
std::string ReadAllCaptureWindow(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll().toStdString();
}

QStringList AviFilesCaptureWindow(const QString& dir) { return QDir(dir).entryList({QStringLiteral("*.avi")}, QDir::Files, QDir::Name); }

// Counts video packets without decoding them, one for each DV frame. When ffprobe prints nothing,
// atoll turns the empty output into 0, so an unreadable file fails a comparison with an expected
// count.
int64_t FfprobeFramesCaptureWindow(const QString& avi)
{
    return std::atoll(RunCommand("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                                 "stream=nb_read_packets -of csv=p=0 '" + avi.toStdString() + "'").c_str());
}

// The video of a capture file as ffmpeg copies it out, compared with `cmp` against frames of the source.
bool SameFramesAsSource(const QString& avi, const std::string& source, int64_t first, int64_t count,
                        size_t frameSize, const std::string& scratch)
{
    // Both names are fixed within the scratch folder and are overwritten by the next call, which
    // lets one folder serve several files in turn but not two comparisons at the same time.
    const std::string raw = scratch + "/video.dv", want = scratch + "/want.dv";
    int rc = -1;
    // The stream is copied, not encoded again; otherwise the bytes could differ from the tape's
    // even though no frame was lost.
    RunCommand("ffmpeg -v error -y -i '" + avi.toStdString() + "' -map 0:v -c copy -f rawvideo '" + raw + "'", &rc);
    if (rc != 0) return false;
    // dd counts skip and count in blocks of one frame. For first 100, count 50 and 144000 bytes a
    // frame it starts at byte 14400000 and writes 7200000 bytes.
    RunCommand("dd if='" + source + "' of='" + want + "' bs=" + std::to_string(frameSize) + " skip=" +
                   std::to_string(first) + " count=" + std::to_string(count) + " status=none",
               &rc);
    if (rc != 0) return false;
    // cmp also reports a difference when one file is longer, so a capture with a surplus or a
    // missing frame at its end fails as well as one with changed bytes.
    RunCommand("cmp -s '" + raw + "' '" + want + "'", &rc);
    return rc == 0;
}

// A copy of a raw DV file whose frames carry no timecode pack (as from a camera that sends none).
void WriteWithoutTimecode(const std::string& source, const std::string& target, size_t frameSize)
{
    // Goes through each whole frame in blocks of 80 bytes and overwrites the id of every timecode
    // pack it finds in the subcode and VAUX blocks. Sizes and positions stay the same, so the
    // result is still a valid sequence of DV frames. An incomplete frame at the end of the source
    // is dropped, because the read then fails.
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(target, std::ios::binary);
    std::string frame(frameSize, '\0');
    while (in.read(frame.data(), std::streamsize(frameSize))) {
        for (size_t b = 0; b + 80 <= frameSize; b += 80) {
            // The top three bits of a block's first byte give its section: 1 is subcode, 2 is
            // VAUX. A first byte of 0x3F gives 1 and 0x5F gives 2. Other sections, such as audio
            // and video, are passed on untouched.
            const int type = uint8_t(frame[b]) >> 5;
            if (type == 1)
                for (size_t k = 0; k < 6; ++k) {
                    // After the block's 3 id bytes come six sync blocks of 8 bytes, each with 3 id
                    // bytes of its own before its 5-byte pack. The pack id of the second one (k =
                    // 1) is thus at b + 3 + 8 + 3 = b + 14.
                    char& id = frame[b + 3 + 8 * k + 3];
                    if (uint8_t(id) == 0x13) id = char(0xFF);
                }
            if (type == 2)
                for (size_t k = 0; k < 15; ++k) {
                    // VAUX packs follow one another without ids between them, 15 of 5 bytes. The
                    // last (k = 14) begins at b + 73 and ends at b + 77, inside the 80 bytes.
                    // Writing 0xFF over the id marks the pack as carrying no information; its four
                    // data bytes may stay.
                    char& id = frame[b + 3 + 5 * k];
                    if (uint8_t(id) == 0x13) id = char(0xFF);
                }
        }
        out.write(frame.data(), std::streamsize(frameSize));
    }
}

// Joins caption and text as "caption|text", so that one comparison with a list checks how many
// boxes appeared, in which order and with which words.
std::vector<QString> Texts(const CMessageBoxRecorder& boxes)
{
    std::vector<QString> out;
    for (const auto& r : boxes.Requests()) out.push_back(r.caption + u'|' + r.text);
    return out;
}

const int kAllDeck[] = {CCaptureDialog::IDC_PLAY,        CCaptureDialog::IDC_DECKPAUSE,  CCaptureDialog::IDC_STOP,
                        CCaptureDialog::IDC_REWIND,      CCaptureDialog::IDC_FASTFORWARD, CCaptureDialog::IDC_PLAYREVERSE,
                        CCaptureDialog::IDC_PLAYFORWARD, CCaptureDialog::IDC_FRAMEBACK,  CCaptureDialog::IDC_FRAMEFORWARD};

// Counts how many of the nine deck buttons can be pressed. The tests expect 7 when a tape can be
// moved but is not paused, since the two frame steps are then off, and 0 when the deck cannot be
// controlled.
int EnabledDeckButtons(const Window& w)
{
    int n = 0;
    for (int id : kAllDeck) n += w->DeckButton(id)->isEnabled() ? 1 : 0;
    return n;
}

} // namespace

// Each block sets up its own deck, or none, and a fresh window, and ends with both gone, so the
// device list of one block cannot leak into the next. The message recorder is created before the
// window because some messages appear while the window is still being built.
TEST(CaptureWindow, DevicesAreListedBuiltOrRefusedAsTheyAre)
{
    const QString inUse = QStringLiteral("Unable to build the capture graph.\r\n\r\nPlease check if another program");
    {
        SCOPED_TRACE("no device: nothing listed, Capture off, no message");
        CMessageBoxRecorder boxes;
        Window w;
        EXPECT_EQ(w->DeviceIds().size(), 0u);
        EXPECT_FALSE(w.Enabled(CCaptureDialog::IDC_CAPTURE));
        EXPECT_EQ(w->Engine(), nullptr);
        EXPECT_TRUE(boxes.Requests().empty());
    }
    {
        SCOPED_TRACE("a device without DV is not listed");
        SimulatedDeckConfig c = Deck();
        c.offersDvsd = false;
        ScopedDeckCaptureWindow deck(c);
        CMessageBoxRecorder boxes;
        Window w;
        EXPECT_EQ(w->DeviceIds().size(), 0u);
        EXPECT_TRUE(boxes.Requests().empty());
    }
    {
        SCOPED_TRACE("a device held elsewhere: only the fifth automatic attempt speaks; choosing it speaks at once");
        SimulatedDeckConfig c = Deck();
        c.inUse = true;
        ScopedDeckCaptureWindow deck(c);
        CMessageBoxRecorder boxes;
        Window w;
        // The box is already there when the constructor returns: the automatic attempts have all
        // been made by then, and no waiting is needed here.
        ASSERT_EQ(boxes.Requests().size(), 1u);
        EXPECT_TRUE(boxes.Requests()[0].text.startsWith(inUse));
        EXPECT_EQ(boxes.Requests()[0].caption, QStringLiteral("Error!"));
        EXPECT_FALSE(w.Enabled(CCaptureDialog::IDC_CAPTURE));
        EXPECT_EQ(EnabledDeckButtons(w), 0);
        // Cleared so that the two boxes counted next can come from the choice of the device alone.
        boxes.Clear();
        w->OnSelectDevice();
        ASSERT_EQ(boxes.Requests().size(), 2u);
        EXPECT_TRUE(boxes.Requests()[0].text.startsWith(inUse));
        EXPECT_TRUE(boxes.Requests()[1].text.startsWith(inUse));
    }
    {
        SCOPED_TRACE("no timecode reader");
        SimulatedDeckConfig c = Deck();
        c.timecodeReader = false;
        ScopedDeckCaptureWindow deck(c);
        CMessageBoxRecorder boxes;
        Window w;
        ASSERT_EQ(boxes.Requests().size(), 1u);
        EXPECT_TRUE(boxes.Requests()[0].text.startsWith(
            QStringLiteral("Failed to build capture graph\r\n\r\nCould not get transport interface (sink)")))
            << boxes.Requests()[0].text.toStdString();
    }
    {
        SCOPED_TRACE("a deck plugged in while the window is open is taken without a click");
        CMessageBoxRecorder boxes;
        // The window comes first here, so it opens with no device and has to notice the deck
        // later. At the end of the block the deck goes first, while the window is still open.
        Window w;
        ASSERT_EQ(w->Engine(), nullptr);
        ScopedDeckCaptureWindow deck(Deck());
        ASSERT_TRUE(WaitFor([&] { return w->Engine() != nullptr; }, 5000));
        EXPECT_TRUE(w.Enabled(CCaptureDialog::IDC_CAPTURE));
        EXPECT_EQ(w->DeviceIds().size(), 1u);
        // The engine exists before the deck has reported what it is, so the mode text needs a wait
        // of its own. Once it reads VCR the signal text can be checked without another wait.
        ASSERT_TRUE(WaitFor([&] { return w.Text(CCaptureDialog::IDC_MODE) == QStringLiteral("VCR"); }, 3000));
        EXPECT_EQ(w.Text(CCaptureDialog::IDC_SIGNAL), QStringLiteral("PAL"));
        EXPECT_TRUE(boxes.Requests().empty());
    }
}

// Takes one window through ready, capturing, paused, capturing again, stopping and ready, and
// compares the same set of controls at each stop. The order matters: the message boxes are counted
// from the last Clear, and the files checked at the end are those of this one capture.
TEST(CaptureWindow, ControlsFollowTheStateTableThroughACapture)
{
    const std::string scratch = ScratchDir("capture_window_states");
    const QString dir = QString::fromStdString(scratch);
    SimulatedDeckConfig c = Deck();
    // The tape starts over at its end, so the deck cannot stop by itself while the steps below are
    // still pausing and resuming.
    c.loop = true;
    ScopedDeckCaptureWindow deck(c);
    CMessageBoxRecorder boxes;
    Window w;
    ASSERT_NE(w->Engine(), nullptr);
    ASSERT_TRUE(WaitFor([&] { return w->IsVcr(); }, 3000));
    // What one state should look like. The last flag stands for five controls at once (options,
    // browse, close, splitter and slave), which share one expectation: usable when ready, off from
    // the start of a capture until it has ended.
    struct Row {
        bool capture;
        const char* captureText;
        bool pause;
        const char* pauseText;
        bool split, others;
    };
    auto check = [&](const char* state, Row r) {
        SCOPED_TRACE(state);
        EXPECT_EQ(w.Enabled(CCaptureDialog::IDC_CAPTURE), r.capture);
        EXPECT_EQ(w.Button(CCaptureDialog::IDC_CAPTURE)->text(), QLatin1String(r.captureText));
        EXPECT_EQ(w.Enabled(CCaptureDialog::IDC_PAUSE), r.pause);
        EXPECT_EQ(w.Button(CCaptureDialog::IDC_PAUSE)->text(), QLatin1String(r.pauseText));
        EXPECT_EQ(w.Enabled(CCaptureDialog::IDC_SPLITNOW), r.split);
        for (int id : {CCaptureDialog::IDC_OPTIONS, CCaptureDialog::IDC_BROWSE, CCaptureDialog::IDC_CLOSE,
                       CCaptureDialog::IDC_USESPLITTER, CCaptureDialog::IDC_SLAVE})
            EXPECT_EQ(w.Enabled(id), r.others) << id;
    };
    check("ready", {true, "Capture", false, "Pause", false, true});

    // No path has been set yet, so this must end in a message instead of a capture; the recorder
    // is emptied afterwards to keep the later counts starting at zero.
    w->OnCapture();
    ASSERT_EQ(boxes.Requests().size(), 1u);
    EXPECT_EQ(boxes.Requests()[0].text, QStringLiteral("A Capture file pathname is required"));
    boxes.Clear();

    // The reel name belongs to the process and not to the window, so it stays set for whatever
    // runs afterwards unless it is assigned again.
    CaptureReelName() = QStringLiteral("Tape1");
    w->SetCapturePath(dir + QStringLiteral("/Tape1.avi"));
    EXPECT_EQ(w->CaptureFolder(), dir + u'/');
    EXPECT_EQ(w.Text(CCaptureDialog::IDC_REEL), QStringLiteral("Tape1"));
    w->OnCapture();
    ASSERT_TRUE(w->IsCapturing());
    check("capturing", {true, "Stop Capture", true, "Pause", true, false});
    EXPECT_EQ(w.Text(CCaptureDialog::IDC_DURATION), QStringLiteral("00:00:00"));
    EXPECT_TRUE(WaitFor([&] { return deck->Mode() == ED_MODE_PLAY; }, 3000)) << "a VCR not playing is started";
    EXPECT_TRUE(w->IsTransportPending());

    // The settings stay as they were while capturing.
    auto* splitter = qobject_cast<QCheckBox*>(w->Item(CCaptureDialog::IDC_USESPLITTER));
    // Changing the box by code does not ask the dialog, so its handler is called by hand, as a
    // click would do. The handler has to put the check mark back and leave the stored setting at
    // 1.
    splitter->setChecked(false);
    w->OnUseSplitter();
    EXPECT_TRUE(splitter->isChecked());
    EXPECT_EQ(w.settings.CapSplit, 1);

    // Pausing waits until a file exists, so that the pause falls into a capture that is really
    // writing.
    ASSERT_TRUE(WaitFor([&] { return !AviFilesCaptureWindow(dir).isEmpty(); }, 10000));
    w->OnPause();
    check("paused", {true, "Stop Capture", true, "Resume", true, false});
    w->OnPause();
    check("capturing again", {true, "Stop Capture", true, "Pause", true, false});

    // Closing is refused while capturing.
    w->OnClose();
    ASSERT_EQ(boxes.Requests().size(), 1u);
    EXPECT_EQ(boxes.Requests()[0].caption, QStringLiteral("Capture is in progress"));
    EXPECT_TRUE(w->isVisible());

    Settle(500);
    w->OnCapture(); // stop: the deck is paused
    // Stopping takes effect later. Right after the call the controls must still look as they do
    // during a capture, and they change once IsCapturing becomes false.
    check("stopping", {true, "Stop Capture", true, "Pause", true, false});
    ASSERT_TRUE(WaitFor([&] { return !w->IsCapturing(); }, 10000));
    check("ready after the stop", {true, "Capture", false, "Pause", false, true});
    EXPECT_TRUE(WaitFor([&] { return deck->Mode() == ED_MODE_FREEZE; }, 3000));
    // The window is ready before the log and the list are necessarily complete. Waiting for the
    // closing line of the log and for the list file keeps the checks below from reading files that
    // are still being written.
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(dir + QStringLiteral("/Tape1.csv")) &&
                                     ReadAllCaptureWindow(dir + QStringLiteral("/Tape1.log")).find("Capture ended on") !=
                                         std::string::npos; },
                        10000));
    const QStringList files = AviFilesCaptureWindow(dir);
    ASSERT_GE(files.size(), 1);
    EXPECT_GT(FfprobeFramesCaptureWindow(dir + u'/' + files[0]), 0);
    int rc = -1;
    RunCommand("ffmpeg -v error -i '" + (dir + u'/' + files[0]).toStdString() + "' -f null - 2>&1", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(w.Text(CCaptureDialog::IDC_FILENUMBER), QString::number(files.size()));
    EXPECT_EQ(w.Text(CCaptureDialog::IDC_LOGFILE), dir + QStringLiteral("/Tape1.log"));
}

TEST(CaptureWindow, CapturesOnBothSystemsKeepTheTapesFramesNamedAndChunked)
{
    // One capture and what must come of it. The lists names, firsts and counts run in parallel, in
    // the sorted order of the file names, which need not be the order of recording: in the third
    // case the name with (1) sorts first but holds the second scene, so its frames start at 100.
    struct Case {
        const char* media;
        size_t frameSize;
        int aviType, naming;
        QStringList names;
        std::vector<int64_t> firsts, counts;
        const char* startTc; // in the log
        const char* tcChunk; // of the last file
    };
    const Case cases[] = {
        {"dv625_scenes.dv", kFrame625CaptureWindow, 1, 2, {"Tape1 10.20.30.05.avi", "Tape1 11.00.00.00.avi"}, {0, 100}, {100, 50},
         "Start TC: 10:20:30:05\r\n", "11:00:00:00"},
        {"dv525.dv", 120000, 2, 2, {"Tape1 00.00.58.00.avi"}, {0}, {119}, "Start TC: 00:00:58;00\r\n", "00;00;58;00"},
        {"dv625_scenes.dv", kFrame625CaptureWindow, 2, 4, {"Tape1 --.--.--.-- (1).avi", "Tape1 --.--.--.--.avi"}, {100, 0},
         {50, 100}, "Start TC: 10:20:30:05\r\n", "10:20:30:05"},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.media) + " type " + std::to_string(k.aviType) + " naming " + std::to_string(k.naming));
        // A folder for each case: the first and the third record the same tape under the same base
        // name, and a shared folder would mix their files and logs.
        const std::string scratch = ScratchDir("capture_window_systems_" + std::to_string(n++));
        const QString dir = QString::fromStdString(scratch);
        SimulatedDeckConfig c = Deck(k.media);
        // The deck plays at four times the tape's speed, which shortens the test; the frame counts
        // expected stay those of the tape.
        c.speed = 4;
        ScopedDeckCaptureWindow deck(c);
        CMessageBoxRecorder boxes;
        Window w([&](AppSettings& s) {
            s.CapAvi = k.aviType;
            s.SplitSeq = k.naming;
        });
        ASSERT_NE(w->Engine(), nullptr);
        ASSERT_TRUE(WaitFor([&] { return w->IsVcr(); }, 3000));
        CaptureReelName() = QStringLiteral("Tape1");
        w->SetCapturePath(dir + QStringLiteral("/Tape1.avi"));
        w->OnCapture();
        ASSERT_TRUE(w->IsCapturing());
        // The deck is also stopped before it starts to play, so the mode alone would be true too
        // early. A position above 50 shows that this is the stop at the end of the tape.
        ASSERT_TRUE(WaitFor([&] { return deck->Mode() == ED_MODE_STOP && deck->Position() > 50; }, 20000));
        w->OnCapture();
        ASSERT_TRUE(WaitFor([&] { return ReadAllCaptureWindow(dir + QStringLiteral("/Tape1.log")).find("Capture ended on") !=
                                         std::string::npos; },
                            15000));
        EXPECT_TRUE(boxes.Requests().empty()) << (boxes.Requests().empty() ? "" : boxes.Requests()[0].text.toStdString());
        QStringList files = AviFilesCaptureWindow(dir);
        // Sorted by character code to match the expected lists. A space (0x20) comes before a full
        // stop (0x2E), hence "-- (1).avi" before "--.avi".
        std::sort(files.begin(), files.end());
        // This has to end the test on a mismatch, since the loop below uses the index of a file to
        // read firsts and counts, and a surplus file would read past their end.
        ASSERT_EQ(files, k.names);
        for (int i = 0; i < files.size(); ++i) {
            const QString f = dir + u'/' + files[i];
            EXPECT_EQ(FfprobeFramesCaptureWindow(f), k.counts[size_t(i)]) << files[i].toStdString();
            EXPECT_TRUE(SameFramesAsSource(f, Media(k.media), k.firsts[size_t(i)], k.counts[size_t(i)], k.frameSize,
                                           scratch))
                << files[i].toStdString();
        }
        const std::string log = ReadAllCaptureWindow(dir + QStringLiteral("/Tape1.log"));
        EXPECT_NE(log.find(k.startTc), std::string::npos) << log;
        const std::string bytes = ReadAllCaptureWindow(dir + u'/' + k.names.last());
        // A RIFF chunk is a 4-byte id, a 4-byte size and then its data, so the text starts 8 bytes
        // after the id. Building the string from a C pointer stops it at the terminating zero. The
        // last name is taken because tcChunk describes that file.
        const size_t tc = bytes.find("tc_O");
        ASSERT_NE(tc, std::string::npos);
        EXPECT_EQ(std::string(bytes.c_str() + tc + 8), k.tcChunk);
    }
}

TEST(CaptureWindow, DiskSpaceRefusesBelowTwentyMegabytesAndIsShownInHoursOrMinutes)
{
    const std::string scratch = ScratchDir("capture_window_disk");
    const QString dir = QString::fromStdString(scratch);
    // 19 MB, just below the limit. The function installed next refers to this variable and to the
    // flag, so changing them changes what the window sees at its next look. It is taken out again
    // at the end of the test, before the two go out of scope.
    uint64_t freeBytes = 19ull << 20;
    bool readable = true;
    CCaptureDialog::SetFreeSpaceFunction([&](const QString&, uint64_t* bytes) {
        *bytes = freeBytes;
        return readable;
    });
    SimulatedDeckConfig c = Deck();
    c.loop = true;
    ScopedDeckCaptureWindow deck(c);
    CMessageBoxRecorder boxes;
    {
        Window w;
        w->SetCapturePath(dir + QStringLiteral("/Tape1.avi"));
        w->OnCapture();
        ASSERT_EQ(Texts(boxes), std::vector<QString>{QStringLiteral("Error!|Insufficient disk space available")});
        EXPECT_FALSE(w->IsCapturing());
        boxes.Clear();
        // Exactly 20 MB is enough: the limit itself is allowed, and one megabyte less was refused
        // above.
        freeBytes = 20ull << 20;
        w->OnCapture();
        EXPECT_TRUE(w->IsCapturing());
        EXPECT_TRUE(boxes.Requests().empty());

        // The disk filling up ends the capture within a tick.
        freeBytes = 19ull << 20;
        // The timer's handler is called directly, which makes the new figure count now and not at
        // the next tick.
        w->OnTimer(CCaptureDialog::kTimerDisk);
        ASSERT_TRUE(WaitFor([&] { return !w->IsCapturing(); }, 5000));

        // The window groups thousands as the system's locale does, so the expected texts are built
        // with the same separator instead of a fixed comma.
        const QString sep = QLocale::system().groupSeparator();
        // The rows sit at the edges of a rate of 11250 MB an hour, or 187.5 MB a minute. 11250
        // gives 1.0 hours; 11249 is just short of it and turns to minutes, 59.99 cut down to 59;
        // 187 is just under one minute and shows 0. Zero bytes and an unreadable disk have words
        // of their own.
        const struct {
            uint64_t mb;
            bool readable;
            QString text;
        } rows[] = {
            {11250, true, QStringLiteral("11") + sep + QStringLiteral("250 MB (1.0 hours)")},
            {11249, true, QStringLiteral("11") + sep + QStringLiteral("249 MB (59 mins)")},
            {187, true, QStringLiteral("187 MB (0 mins)")},
            {0, true, QStringLiteral("Disk full")},
            {5, false, QStringLiteral("Unknown")},
            {22500, true, QStringLiteral("22") + sep + QStringLiteral("500 MB (2.0 hours)")},
        };
        for (const auto& r : rows) {
            freeBytes = r.mb << 20;
            readable = r.readable;
            w->OnTimer(CCaptureDialog::kTimerDisk);
            EXPECT_EQ(w.Text(CCaptureDialog::IDC_FREESPACE), r.text) << r.mb;
        }
        // Unreadable free space never refuses a capture.
        readable = false;
        w->OnCapture();
        EXPECT_TRUE(w->IsCapturing());
        w->OnCapture();
        ASSERT_TRUE(WaitFor([&] { return !w->IsCapturing(); }, 5000));
    }
    CCaptureDialog::SetFreeSpaceFunction({});
}

TEST(CaptureWindow, DeckButtonsKeysAndTheLatchedDisplay)
{
    SimulatedDeckConfig c = Deck();
    c.loop = true;
    ScopedDeckCaptureWindow deck(c);
    CMessageBoxRecorder boxes;
    Window w;
    ASSERT_NE(w->Engine(), nullptr);
    ASSERT_TRUE(WaitFor([&] { return w->IsVcr(); }, 3000));
    EXPECT_EQ(EnabledDeckButtons(w), 7) << "the frame steps wait for a pause";
    // Gives the id of the button shown as pressed, 0 when there is none and -1 when there is more
    // than one. Comparing it with one id therefore also checks that the others are up.
    auto latched = [&] {
        int id = 0;
        for (int b : kAllDeck)
            if (w->DeckButton(b)->DownState()) id = id ? -1 : b;
        return id;
    };
    // Hands the key straight to the dialog's filter. The result tells whether the key was used up,
    // not whether a command was sent.
    auto key = [&](int k) {
        QKeyEvent e(QEvent::KeyPress, k, Qt::NoModifier);
        return w->PreTranslateMessage(&e);
    };
    auto settle = [&] {
        // The pending period ends as timer 9 would end it.
        w->OnTimer(CCaptureDialog::kTimerPending);
    };

    // Each command shows its group at once and starts the 7 s pending period.
    const struct {
        std::function<void()> press;
        long mode;
        int latched;
        bool steps;
    } rows[] = {
        {[&] { w->OnDeckPlay(); }, ED_MODE_PLAY, CCaptureDialog::IDC_PLAY, false},
        {[&] { key(Qt::Key_Space); }, ED_MODE_FREEZE, CCaptureDialog::IDC_DECKPAUSE, true},
        {[&] { key(Qt::Key_Space); }, ED_MODE_PLAY, CCaptureDialog::IDC_PLAY, false},
        {[&] { key(Qt::Key_F); }, ED_MODE_FF, CCaptureDialog::IDC_FASTFORWARD, false},
        {[&] { key(Qt::Key_R); }, ED_MODE_REW, CCaptureDialog::IDC_REWIND, false},
        {[&] { w->OnDeckPlayForward(); }, ED_MODE_PLAY_FASTEST_FWD, CCaptureDialog::IDC_PLAYFORWARD, false},
        {[&] { w->OnDeckPlayReverse(); }, ED_MODE_PLAY_FASTEST_REV, CCaptureDialog::IDC_PLAYREVERSE, false},
        {[&] { key(Qt::Key_Period); }, ED_MODE_STOP, 0, false},
        {[&] { w->OnDeckPause(); }, ED_MODE_FREEZE, CCaptureDialog::IDC_DECKPAUSE, true},
        {[&] { key(Qt::Key_S); }, ED_MODE_STOP, 0, false},
    };
    // The rows build on each other: the first space bar pauses because the deck plays, and the
    // second plays because it is paused. Moving or removing a row changes what the following ones
    // do.
    int i = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(i++);
        r.press();
        EXPECT_EQ(latched(), r.latched);
        EXPECT_TRUE(w->IsTransportPending());
        EXPECT_EQ(w->TimerId(CCaptureDialog::kTimerPending), CCaptureDialog::kTimerPending);
        // The command's thread ends just after the deck took the mode; the next command waits for that.
        ASSERT_TRUE(WaitFor([&] {
            return deck->Mode() == r.mode && w->Engine()->Graph()->TransportMode() == r.mode &&
                   !w->Engine()->Graph()->TransportBusy();
        }, 3000));
        // Reports during the pending period only move the modes along.
        w->OnTransportMode(ED_MODE_STOP);
        EXPECT_EQ(latched(), r.latched);
        EXPECT_EQ(w->CurrentMode(), ED_MODE_STOP);
        settle();
        EXPECT_FALSE(w->IsTransportPending());
        EXPECT_EQ(latched(), r.latched) << "the deck's own mode is shown after the period";
        EXPECT_EQ(w->DeckButton(CCaptureDialog::IDC_FRAMEBACK)->isEnabled(), r.steps);
        EXPECT_EQ(w->DeckButton(CCaptureDialog::IDC_FRAMEFORWARD)->isEnabled(), r.steps);
    }
    // Frame steps move the paused tape and keep the display.
    w->OnDeckPause();
    auto idle = [&] { return !w->Engine()->Graph()->TransportBusy(); };
    // A reverse search can leave the tape just before its start until the deck's next frame time.
    ASSERT_TRUE(WaitFor([&] {
        return w->Engine()->Graph()->TransportMode() == ED_MODE_FREEZE && idle() && deck->Position() >= 0;
    }, 3000));
    settle();
    // Taken only after the pause has arrived and no command is running; a tape still moving would
    // make the expected positions, one frame on and then back again, meaningless.
    const int64_t at = deck->Position();
    EXPECT_TRUE(key(Qt::Key_Right));
    EXPECT_EQ(latched(), CCaptureDialog::IDC_DECKPAUSE);
    ASSERT_TRUE(WaitFor([&] { return deck->Position() == at + 1 && idle(); }, 3000))
        << deck->Position() << " from " << at << (idle() ? "" : ", busy") << ", mode " << deck->Mode();
    Settle(100);
    settle();
    EXPECT_TRUE(key(Qt::Key_Left));
    ASSERT_TRUE(WaitFor([&] { return deck->Position() == at; }, 3000));
    settle();
    // Keys are used up even when their button is off; others pass.
    w->DisableTransportButtons();
    EXPECT_TRUE(key(Qt::Key_Space));
    EXPECT_FALSE(key(Qt::Key_A));
    EXPECT_FALSE(w->IsTransportPending());

    // Groups of the reported modes.
    const std::pair<long, CCaptureDialog::TransportGroup> groups[] = {
        {4296, CCaptureDialog::GroupPlay},         {5121, CCaptureDialog::GroupPause},
        {5033, CCaptureDialog::GroupWind},         {5034, CCaptureDialog::GroupRewind},
        {5100, CCaptureDialog::GroupForwardPlay},  {5103, CCaptureDialog::GroupStopped},
        {5123, CCaptureDialog::GroupForwardPlay},  {5115, CCaptureDialog::GroupStopped},
        {5118, CCaptureDialog::GroupReversePlay},  {5035, CCaptureDialog::GroupReversePlay},
        {4302, CCaptureDialog::GroupStopped},      {0, CCaptureDialog::GroupStopped},
    };
    // The groups do not follow from number ranges: 5100 and 5123 both play forward, while 5103 and
    // 5115 between them count as stopped and 5118 as reverse. Mode 0 also falls into the stopped
    // group.
    for (const auto& [mode, group] : groups) EXPECT_EQ(CCaptureDialog::GroupOfMode(mode), group) << mode;
    EXPECT_TRUE(boxes.Requests().empty());
}

TEST(CaptureWindow, PlayKeepsACaptureAndAnyOtherDeckCommandEndsIt)
{
    const std::string scratch = ScratchDir("capture_window_deck_capture");
    const QString dir = QString::fromStdString(scratch);
    SimulatedDeckConfig c = Deck();
    c.loop = true;
    ScopedDeckCaptureWindow deck(c);
    CMessageBoxRecorder boxes;
    Window w;
    ASSERT_TRUE(WaitFor([&] { return w->IsVcr(); }, 3000));
    w->SetCapturePath(dir + QStringLiteral("/Tape1.avi"));
    w->OnCapture();
    ASSERT_TRUE(w->IsCapturing());
    // The deck plays before the pending period is cut short (a stopped deck would end the capture).
    ASSERT_TRUE(WaitFor([&] { return w->Engine()->Graph()->TransportMode() == ED_MODE_PLAY; }, 3000));
    Settle(100);
    // Ends the period that starting the capture began, so that the play command meets a window
    // following the deck's own mode. The same is done again before fast forward, because the play
    // command starts a new period.
    w->OnTimer(CCaptureDialog::kTimerPending);
    w->OnDeckPlay();
    Settle(300);
    EXPECT_TRUE(w->IsCapturing());
    w->OnTimer(CCaptureDialog::kTimerPending);
    w->OnDeckFastForward();
    ASSERT_TRUE(WaitFor([&] { return !w->IsCapturing(); }, 5000));
    EXPECT_EQ(w->TimerId(CCaptureDialog::kTimerNoFrames), 0);
    // Ending the capture must not swallow the command: the deck still has to begin winding.
    ASSERT_TRUE(WaitFor([&] { return deck->Mode() == ED_MODE_FF; }, 3000));
}

// The preview shows the deck's picture at half size while the window shows no more rows than that has,
// whole when it shows more: the renderer's picture is FFmpeg's own decoding of the frame the deck holds
// at that size, and follows the window as it grows and shrinks.
TEST(CaptureWindow, PreviewShowsTheDecksPictureAtTheSizeItIsShown)
{
    const std::string media = Media("dv625.dv");
    ScopedDeckCaptureWindow deck(Deck());
    Window w;
    ASSERT_NE(w->Engine(), nullptr);
    ASSERT_TRUE(WaitFor([&] { return w->IsVcr(); }, 3000));
    // The deck's own pause shows one picture again and again.
    deck->SetMode(ED_MODE_FREEZE);
    const int64_t frame = deck->Position();
    CCaptureGraph* graph = w->Engine()->Graph();
    ASSERT_TRUE(graph->m_pWc9);
    QWidget* preview = w->Item(CCaptureDialog::IDC_PREVIEW);
    ASSERT_NE(preview, nullptr);
    const int created = preview->height();
    // The window as created shows more rows than a quarter picture has, fewer than a half one, and
    // cannot be made smaller; rows are the preview's height, its width (4:3 of it) being far larger.
    ASSERT_GT(created, 144);
    ASSERT_LE(created, 288);
    // A 4:3 picture as wide as the preview would be at least 400 rows high. In all the cases below
    // the height is therefore what limits the picture, and the width can be ignored.
    ASSERT_GE(preview->width() * 3 / 4, 400);
    struct Case {
        int rows;
        bool byWindow;     // the window resized, or the preview alone as the window's resizing does
        int width, height; // of the decoded picture
        const char* lowres;
    };
    const Case cases[] = {
        {created, true, 360, 288, "-lowres 1"}, {400, true, 720, 576, ""},  {created, true, 360, 288, "-lowres 1"},
        {289, false, 720, 576, ""},             {288, false, 360, 288, "-lowres 1"},
        {100, false, 360, 288, "-lowres 1"}, // never the quarter picture
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "a preview " << c.rows << " rows high");
        if (c.byWindow) {
            // The window grows or shrinks by exactly the rows the preview lacks or has too many.
            // With a preview of 200 rows and a wish for 400, the window gets 200 more. The wait
            // below confirms that the preview took up the whole difference.
            w->resize(w->width(), w->height() + c.rows - preview->height());
        } else {
            // Resizing the preview alone does not pass through the window's own resizing, so the
            // graph has to be told of the new size by hand. The pair 289 and 288 tests the exact
            // switch from whole to half.
            preview->resize(preview->width(), c.rows);
            graph->UpdateVideoPosition();
        }
        ASSERT_TRUE(WaitFor([&] { return preview->height() == c.rows; }, 2000)) << preview->height();
        // The latest picture, once it has the new size.
        BYTE* dib = nullptr;
        BITMAPINFOHEADER bih{};
        const bool sized = WaitFor(
            [&] {
                // Each try frees the picture of the one before, and freeing null does nothing.
                // This also covers the extra call WaitFor makes after success: the first good
                // picture is released and the second remains for the comparison, to be freed after
                // its pixels are copied.
                CoTaskMemFree(dib);
                dib = nullptr;
                return SUCCEEDED(graph->m_pWc9->GetCurrentImage(&dib)) &&
                       ReadBitmapInfoHeader({dib, kBitmapInfoHeaderSize}, bih) && bih.biWidth == c.width &&
                       bih.biHeight == c.height;
            },
            5000);
        ASSERT_TRUE(sized) << bih.biWidth << "x" << bih.biHeight;
        // On screen the picture is scaled to its place: the preview's height but for a few rows, and an even
        // number of columns, which the one-step conversion to that size takes far less time for.
        auto *renderer = dynamic_cast<vokt::render::CVideoRendererBase *>(graph->m_pWc9.Get());
        ASSERT_NE(renderer, nullptr);
        QSize shown;
        const bool placed = WaitFor(
            [&] {
                auto *widget = qobject_cast<vokt::render::CVideoWidget *>(renderer->VideoWidget());
                shown = widget ? widget->CurrentImage().size() : QSize();
                // The scaled picture may be up to 8 rows lower than the preview but never higher:
                // for 400 rows, anything from 392 to 400 passes.
                return shown.height() <= c.rows && shown.height() >= c.rows - 8;
            },
            5000);
        EXPECT_TRUE(placed) << shown.width() << "x" << shown.height();
        EXPECT_EQ(shown.width() % 2, 0) << shown.width();
        LONG width = 0, height = 0, arX = 0, arY = 0;
        EXPECT_EQ(graph->m_pWc9->GetNativeVideoSize(&width, &height, &arX, &arY), S_OK);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_EQ(arX * 3, arY * 4) << "still a 4:3 picture";
        // With 4 bytes a pixel the rows need no padding, and the plain width times 4 used below is
        // the right distance between them.
        ASSERT_EQ(bih.biBitCount, 32);
        // Bottom-up rows of BGRX; FFmpeg's picture is top-down BGRA.
        std::vector<uint8_t> ours;
        // Rows are read from the last in memory to the first, which turns the picture upright. For
        // 360 by 288 the first row copied starts 287 * 1440 bytes after the header. The fourth
        // byte of each pixel is left out to match the bgr24 layout asked of FFmpeg.
        for (int y = c.height - 1; y >= 0; --y) {
            const BYTE* row = dib + kBitmapInfoHeaderSize + size_t(y) * size_t(c.width) * 4;
            for (int x = 0; x < c.width; ++x) ours.insert(ours.end(), {row[4 * x], row[4 * x + 1], row[4 * x + 2]});
        }
        CoTaskMemFree(dib);
        const auto ref = vokt::test::FfmpegFrame(media, frame, "bgr24", c.width, c.height, c.lowres);
        const double same = vokt::test::Psnr(ours, ref);
        EXPECT_GE(same, 35.0);
        // Another picture of the tape (its last) is far from it: the comparison tells pictures apart.
        const auto other =
            vokt::test::FfmpegFrame(media, deck->FileFrames() - 1, "bgr24", c.width, c.height, c.lowres);
        EXPECT_LT(vokt::test::Psnr(ours, other), same - 10.0);
    }

    // The preview window shows the picture, not its black background.
    auto lit = [&] {
        const QImage shown = preview->grab().toImage();
        int bright = 0;
        for (int y = 0; y < shown.height(); y += 4)
            for (int x = 0; x < shown.width(); x += 4) bright += qGray(shown.pixel(x, y)) > 64 ? 1 : 0;
        return bright > 100;
    };
    EXPECT_TRUE(WaitFor(lit, 5000));
    deck->SetMode(ED_MODE_STOP);
}

TEST(CaptureWindow, TapeAndCameraShowInModeSignalAndTheDeckButtons)
{
    {
        SCOPED_TRACE("a VCR without a tape, then a tape put in");
        SimulatedDeckConfig c = Deck();
        c.tape = false;
        ScopedDeckCaptureWindow deck(c);
        Window w;
        ASSERT_NE(w->Engine(), nullptr);
        // Calls the handler of the device timer directly, so the texts can be checked at once
        // without waiting for its tick.
        w->OnTimer(CCaptureDialog::kTimerDevice);
        EXPECT_EQ(w.Text(CCaptureDialog::IDC_MODE), QStringLiteral("VCR"));
        EXPECT_EQ(w.Text(CCaptureDialog::IDC_SIGNAL), QStringLiteral("No tape"));
        EXPECT_EQ(EnabledDeckButtons(w), 0);
        // The mode text says VCR, yet IsVcr is false while there is no tape: a device has to have
        // something to play before the window treats it as a deck it can drive.
        EXPECT_FALSE(w->IsVcr());
        deck->SetTape(true);
        ASSERT_TRUE(WaitFor([&] { return EnabledDeckButtons(w) == 7; }, 2000)) << "within half a second";
        EXPECT_EQ(w.Text(CCaptureDialog::IDC_SIGNAL), QStringLiteral("PAL"));
    }
    {
        SCOPED_TRACE("a camcorder in camera mode sending no timecode: the graph's own, moving on");
        const std::string scratch = ScratchDir("capture_window_camera");
        const std::string tape = scratch + "/notc.dv";
        // 120000 is the size of a 525-line frame. The tape written here has no timecode left, so
        // whatever the window shows cannot come from the pictures.
        WriteWithoutTimecode(Media("dv525.dv"), tape, 120000);
        SimulatedDeckConfig c;
        c.file = QString::fromStdString(tape);
        c.deviceType = ED_DEVTYPE_CAMERA;
        ScopedDeckCaptureWindow deck(c);
        Window w;
        ASSERT_NE(w->Engine(), nullptr);
        w->OnTimer(CCaptureDialog::kTimerDevice);
        EXPECT_EQ(w.Text(CCaptureDialog::IDC_MODE), QStringLiteral("Camera"));
        EXPECT_EQ(w.Text(CCaptureDialog::IDC_SIGNAL), QStringLiteral("NTSC"));
        EXPECT_EQ(EnabledDeckButtons(w), 0);
        ASSERT_TRUE(WaitFor([&] { return !w.Text(CCaptureDialog::IDC_TIMECODE).isEmpty(); }, 3000));
        // It counts the frames of a capture.
        w->SetCapturePath(QString::fromStdString(scratch) + QStringLiteral("/cam.avi"));
        w->OnCapture();
        ASSERT_TRUE(w->IsCapturing());
        const QString first = w.Text(CCaptureDialog::IDC_TIMECODE);
        // The count has to begin within the first ten seconds. Both separators are allowed before
        // the frames, since the check is about the starting value and not about drop-frame.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^00:00:0\\d[:;]\\d\\d$")).match(first).hasMatch())
            << first.toStdString();
        EXPECT_TRUE(WaitFor([&] { return w.Text(CCaptureDialog::IDC_TIMECODE) != first; }, 3000))
            << "the made-up timecode moves on";
        w->OnCapture();
        ASSERT_TRUE(WaitFor([&] { return !w->IsCapturing(); }, 3000));
    }
}

TEST(CaptureWindow, DeviceTimecodeTextsShowDropFrameWithASemicolon)
{
    SimulatedDeckConfig c = Deck("dv525.dv");
    ScopedDeckCaptureWindow deck(c);
    Window w;
    ASSERT_NE(w->Engine(), nullptr);
    w->OnTimer(CCaptureDialog::kTimerTimecode);
    EXPECT_EQ(w.Text(CCaptureDialog::IDC_TIMECODE), QString()) << "a stopped deck before any picture";
    deck->SetMode(ED_MODE_PLAY);
    // A few pictures must have gone through before the pause, because the timecode shown comes
    // with them; the field was empty while none had been sent.
    ASSERT_TRUE(WaitFor([&] { return deck->FramesDelivered() > 3; }, 5000));
    deck->SetMode(ED_MODE_FREEZE);
    Settle(200);
    w->OnTimer(CCaptureDialog::kTimerTimecode);
    const QString tc = w.Text(CCaptureDialog::IDC_TIMECODE);
    // Just the seconds and the semicolon are fixed. The frame number depends on the moment the
    // pause took hold.
    EXPECT_TRUE(tc.startsWith(QStringLiteral("00:00:58;"))) << tc.toStdString();
}

TEST(CaptureWindow, StatusMessagesBecomeTheirTexts)
{
    Window w([](AppSettings& s) {
        s.DateFormat = 3;
        s.CentThresh = 90;
    });
    // Hours, minutes and seconds are packed into one number with 8 bits for each of the lower two,
    // so this is 14:05:09. The date below is packed likewise as year, month and day, with 5 for
    // the two-digit year.
    const WPARAM time = 14 * 65536 + 5 * 256 + 9;
    const LPARAM date = 5 * 65536 + 3 * 256 + 1;
    w->OnRecDateTime(time, date);
    EXPECT_EQ(w.Text(CCaptureDialog::IDC_DATETIME), QStringLiteral("2005-03-01  14:05:09"));
    // The same second again: not redrawn even with another date.
    w->OnRecDateTime(time, 6 * 65536 + 3 * 256 + 1);
    EXPECT_EQ(w.Text(CCaptureDialog::IDC_DATETIME), QStringLiteral("2005-03-01  14:05:09"));
    // The year 5 lies below 90 and became 2005. With the threshold at 5 it is no longer below, so
    // the same value now means 1905.
    w.settings.CentThresh = 5;
    w->OnRecDateTime(time + 1, date);
    EXPECT_EQ(w.Text(CCaptureDialog::IDC_DATETIME), QStringLiteral("1905-03-01  14:05:10"));
    w.settings.DateFormat = 2;
    w->OnRecDateTime(time + 2, date);
    EXPECT_EQ(w.Text(CCaptureDialog::IDC_DATETIME), QStringLiteral("03/01/1905  14:05:11"));
    w.settings.DateFormat = 1;
    w->OnRecDateTime(time + 3, date);
    EXPECT_EQ(w.Text(CCaptureDialog::IDC_DATETIME), QStringLiteral("01/03/1905  14:05:12"));
    // Minus one in both values means that the picture carries no recording date, and the field is
    // emptied.
    w->OnRecDateTime(WPARAM(-1), LPARAM(-1));
    EXPECT_EQ(w.Text(CCaptureDialog::IDC_DATETIME), QString());

    // Hours are not limited to two digits and do not turn into days: 360000 seconds are shown as
    // 100 hours.
    const std::pair<uint64_t, const char*> durations[] = {{0, "00:00:00"}, {3661, "01:01:01"}, {360000, "100:00:00"}};
    for (const auto& [s, text] : durations) {
        w->OnDuration(s);
        EXPECT_EQ(w.Text(CCaptureDialog::IDC_DURATION), QLatin1String(text));
    }
    EXPECT_EQ(w.Text(CCaptureDialog::IDC_DROPPED), QStringLiteral("0"));
    // The number is larger than 32 bits can hold, so a narrower counter on the way to the label
    // would show something else.
    w->OnFrames(5000000000ull);
    EXPECT_EQ(w.Text(CCaptureDialog::IDC_DROPPED), QStringLiteral("5000000000"));
    // Enter and Escape leave the window open.
    for (int k : {Qt::Key_Escape, Qt::Key_Return}) {
        QKeyEvent e(QEvent::KeyPress, k, Qt::NoModifier);
        QApplication::sendEvent(w.dlg, &e);
        EXPECT_TRUE(w->isVisible());
    }
}

// The deck's mode is changed step by step and the window has to follow: record starts a capture,
// record pause halts it, record resumes it and stop ends it. No button of the window is pressed.
// The waits between the steps let the window see each mode before the next one replaces it.
TEST(CaptureWindow, SlaveToCameraFollowsTheCamcordersRecordButtonButNotTheFirstMode)
{
    const std::string scratch = ScratchDir("capture_window_slave");
    const QString dir = QString::fromStdString(scratch);
    SimulatedDeckConfig c = Deck();
    c.deviceType = ED_DEVTYPE_CAMERA;
    c.initialMode = ED_MODE_RECORD;
    c.loop = true;
    ScopedDeckCaptureWindow deck(c);
    CMessageBoxRecorder boxes;
    Window w([](AppSettings& s) { s.CapSlaveCam = 1; });
    w->SetCapturePath(dir + QStringLiteral("/Tape1.avi"));
    ASSERT_NE(w->Engine(), nullptr);
    ASSERT_TRUE(WaitFor([&] { return w->CurrentMode() == ED_MODE_RECORD; }, 3000));
    // Gives a capture time to start wrongly. The window has seen the record mode already, so an
    // immediate check could pass too early.
    Settle(600);
    EXPECT_FALSE(w->IsCapturing()) << "the first mode a new window sees starts nothing";

    deck->SetMode(ED_MODE_RECORD_FREEZE);
    ASSERT_TRUE(WaitFor([&] { return w->CurrentMode() == ED_MODE_RECORD_FREEZE; }, 3000));
    EXPECT_FALSE(w->IsCapturing());
    deck->SetMode(ED_MODE_RECORD);
    ASSERT_TRUE(WaitFor([&] { return w->IsCapturing(); }, 3000));
    Settle(400);
    deck->SetMode(ED_MODE_RECORD_FREEZE);
    ASSERT_TRUE(WaitFor([&] { return w->IsPaused(); }, 3000));
    Settle(200);
    deck->SetMode(ED_MODE_RECORD);
    ASSERT_TRUE(WaitFor([&] { return !w->IsPaused(); }, 3000));
    EXPECT_TRUE(w->IsCapturing());
    Settle(400);
    deck->SetMode(ED_MODE_STOP);
    ASSERT_TRUE(WaitFor([&] { return !w->IsCapturing(); }, 3000));
    ASSERT_TRUE(WaitFor([&] { return ReadAllCaptureWindow(dir + QStringLiteral("/Tape1.log")).find("Capture ended on") !=
                                     std::string::npos; },
                        10000));
    EXPECT_GE(AviFilesCaptureWindow(dir).size(), 1);
    EXPECT_TRUE(boxes.Requests().empty());
}

TEST(CaptureWindow, NoFramesForSomeSecondsEndsTheCaptureAndStopsTheDeck)
{
    const std::string scratch = ScratchDir("capture_window_noframes");
    const QString dir = QString::fromStdString(scratch);
    SimulatedDeckConfig c = Deck();
    c.gaps = {{5, 1000000}}; // the deck plays on, but sends nothing after five pictures
    ScopedDeckCaptureWindow deck(c);
    Window w([](AppSettings& s) {
        s.CapSTrig = 2;
        s.CapSNF = 2;
    });
    ASSERT_TRUE(WaitFor([&] { return w->IsVcr(); }, 3000));
    w->SetCapturePath(dir + QStringLiteral("/Tape1.avi"));
    w->OnCapture();
    ASSERT_TRUE(w->IsCapturing());
    // The five pictures have to arrive first, so that the end of the capture is caused by the
    // silence after them and not by a deck that never sent anything.
    ASSERT_TRUE(WaitFor([&] { return deck->FramesDelivered() >= 5; }, 5000));
    EXPECT_TRUE(w->IsCapturing());
    ASSERT_TRUE(WaitFor([&] { return !w->IsCapturing(); }, 6000));
    EXPECT_TRUE(WaitFor([&] { return deck->Mode() == ED_MODE_STOP; }, 3000)) << "the deck is told to stop";
    EXPECT_EQ(w->TimerId(CCaptureDialog::kTimerNoFrames), 0);
}

TEST(CaptureWindow, LossOfTheDeviceIsReportedOnceLoggedAndLeavesEveryFrame)
{
    const std::string scratch = ScratchDir("capture_window_loss");
    const QString dir = QString::fromStdString(scratch);
    for (const bool asErrorAbort : {true, false}) {
        SCOPED_TRACE(asErrorAbort);
        const QString sub = dir + (asErrorAbort ? QStringLiteral("/a") : QStringLiteral("/b"));
        // A folder for each way of losing the device, because both runs use the same file names
        // and one file is expected in each.
        QDir().mkpath(sub);
        SimulatedDeckConfig c = Deck();
        c.loseAfterFrames = 30;
        c.lossAsErrorAbort = asErrorAbort;
        // In the first run the loss is announced in two ways, as an aborted graph and as a lost
        // device. The list compared below holds a single box, so the second notice must not
        // produce another.
        c.lossAsDeviceLost = true;
        ScopedDeckCaptureWindow deck(c);
        CMessageBoxRecorder boxes;
        Window w;
        ASSERT_TRUE(WaitFor([&] { return w->IsVcr(); }, 3000));
        CaptureReelName() = QStringLiteral("Tape1");
        w->SetCapturePath(sub + QStringLiteral("/Tape1.avi"));
        w->OnCapture();
        ASSERT_TRUE(WaitFor([&] { return !boxes.Requests().empty(); }, 10000));
        // Time for a second message to appear before the boxes are counted.
        Settle(300);
        ASSERT_EQ(Texts(boxes), std::vector<QString>{QStringLiteral(
                                    "Device removed or unplugged|Currently used Capture device has been removed.")});
        EXPECT_EQ(w->Engine(), nullptr);
        EXPECT_FALSE(w.Enabled(CCaptureDialog::IDC_CAPTURE));
        const QStringList files = AviFilesCaptureWindow(sub);
        ASSERT_EQ(files.size(), 1);
        EXPECT_EQ(FfprobeFramesCaptureWindow(sub + u'/' + files[0]), 30);
        EXPECT_TRUE(SameFramesAsSource(sub + u'/' + files[0], Media("dv625.dv"), 0, 30, kFrame625CaptureWindow, scratch));
        const std::string log = ReadAllCaptureWindow(sub + QStringLiteral("/Tape1.log"));
        EXPECT_NE(log.find("\r\nError: Capture device has been removed\r\n\r\nCapture ended on "), std::string::npos)
            << log;
        // The timecode chunk shows that the file was finished in the normal way after the loss and
        // not merely left as it was.
        EXPECT_NE(ReadAllCaptureWindow(sub + u'/' + files[0]).find("tc_O"), std::string::npos);
    }
}

TEST(CaptureWindow, MainWindowOpensOneWindowMirrorsTheMixerAndKeepsThePlacement)
{
    using vokt::test::FakeBackend;
    using vokt::test::FakeCard;
    const QString dir = QString::fromStdString(ScratchDir("capture_window_main"));
    FakeCard card;
    card.devices = {{true, true, true, 0, 65535}};
    // The factory refers to the card in this test, so it is replaced by an empty one at the end.
    // It has to be set before the main window is created for the window to find the simulated
    // mixer.
    SetMixerBackendFactory([&card] { return std::make_unique<FakeBackend>(card); });
    CProfileStore profile(dir + QStringLiteral("/vokt-pro.ini"));
    QueryOsVersion();
    CMessageBoxRecorder boxes;
    {
        CVOKTDlg main(profile);
        main.OnInitDialog();
        ASSERT_TRUE(main.VolumeSlider()->isEnabled());
        main.CommandAction(ID_CAPTURE)->trigger();
        auto* w = qobject_cast<CCaptureDialog*>(main.CaptureWindow());
        ASSERT_NE(w, nullptr);
        main.CommandAction(ID_CAPTURE)->trigger();
        EXPECT_EQ(main.CaptureWindow(), w) << "a second command raises the open window";

        // Volume both ways.
        QSlider* slider = w->VolumeSlider();
        EXPECT_TRUE(slider->isEnabled());
        EXPECT_EQ(slider->maximum(), 65535);
        EXPECT_EQ(slider->value(), 30000);
        slider->setValue(1234);
        EXPECT_EQ(main.VolumeSlider()->value(), 1234);
        // Value 11 of the card is the volume and 12, used further down, the mute switch. A change
        // in one window must reach the other window and the card within the same call.
        EXPECT_EQ(card.values[11], 1234u);
        main.VolumeSlider()->setValue(4321);
        EXPECT_EQ(slider->value(), 4321);
        card.ChangeFromOutside(11, 999);
        // A change from outside arrives through the event loop, so it is waited for, unlike the
        // changes made in the windows.
        ASSERT_TRUE(WaitFor([&] { return slider->value() == 999; }, 2000));
        // Mute both ways.
        w->OnMute();
        EXPECT_EQ(main.MuteState(), 1);
        EXPECT_EQ(card.values[12], 1u);
        EXPECT_TRUE(main.Button(BtnMute)->AlternateState());
        main.OnMuteButton();
        EXPECT_EQ(w->MuteState(), 0);
        card.ChangeFromOutside(12, 1);
        ASSERT_TRUE(WaitFor([&] { return w->MuteState() == 1; }, 2000));

        // The main window refuses to close while the capture window is open.
        EXPECT_FALSE(main.OnClose());
        boxes.Clear();
        w->move(40, 30);
        w->resize(w->width(), w->height() + 60);
        // Measured before closing. The height is that of the whole frame, which is the value the
        // profile must hold afterwards.
        const int height = w->frameGeometry().height(), width = w->width();
        w->OnClose();
        EXPECT_EQ(main.CaptureWindow(), nullptr);
        // Closing only marks the window for deletion. Deferred deletions are not carried out by
        // merely going on, so they are sent here; the old window is then gone before its stored
        // values are read and a new one opens.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(int(profile.GetProfileInt(QStringLiteral("Options"), QStringLiteral("RCWh"), 0)), height);
        main.OnCaptureDV();
        auto* again = qobject_cast<CCaptureDialog*>(main.CaptureWindow());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->frameGeometry().height(), height);
        EXPECT_EQ(again->width(), width) << "the width is never stored";
        EXPECT_EQ(again->frameGeometry().top(), 30);
        again->OnClose();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    SetMixerBackendFactory({});
}

TEST(CaptureWindow, BrowseSetsThePathTheFolderAndTheReelNameTheOlderDialogTakesAnEmptyOne)
{
    const QString dir = QString::fromStdString(ScratchDir("capture_window_browse"));
    CMessageBoxRecorder boxes;
    Window w;
    for (const bool classic : {false, true}) {
        SCOPED_TRACE(classic ? "older dialog" : "modern dialog");
        SetModernFileDialogsAvailable(!classic);
        CaptureReelName() = QStringLiteral("Old");
        // Puts a text into the log field that the engine would have left there, to show that
        // choosing a new path clears it.
        w->Item(CCaptureDialog::IDC_LOGFILE)->setProperty("text", QStringLiteral("stale"));
        QString offered;
        // The answer has to be prepared before OnBrowse, because that call does not return until
        // the dialog has been answered.
        vokt::test::AnswerNextFileDialog([&](QFileDialog* d) {
            auto* edit = d->findChild<QLineEdit*>(QStringLiteral("reelNameEdit"));
            ASSERT_NE(edit, nullptr);
            offered = edit->text();
            // The modern dialog gets a name with spaces around it, which must be stored as "Tape
            // 7". The older one gets spaces alone, which must end up as an empty reel name.
            edit->setText(classic ? QStringLiteral("  ") : QStringLiteral(" Tape 7 "));
            d->selectFile(dir + QStringLiteral("/tape7.avi"));
            vokt::test::AcceptDialog(d);
        });
        w->OnBrowse();
        EXPECT_EQ(offered, QStringLiteral("Old"));
        EXPECT_EQ(QFileInfo(w->CapturePath()).fileName(), QStringLiteral("tape7.avi"));
        EXPECT_TRUE(w->CaptureFolder().endsWith(u'/'));
        EXPECT_EQ(qobject_cast<QLineEdit*>(w->Item(CCaptureDialog::IDC_PATH))->text(), w->CapturePath());
        EXPECT_EQ(CaptureReelName(), classic ? QString() : QStringLiteral("Tape 7"));
        EXPECT_EQ(w.Text(CCaptureDialog::IDC_REEL), CaptureReelName());
        EXPECT_EQ(w.Text(CCaptureDialog::IDC_LOGFILE), QString()) << "the engine's fields are emptied";
        EXPECT_TRUE(boxes.Requests().empty());
    }
    // The choice of dialog and the reel name belong to the whole process, so both are put back for
    // the tests that follow.
    SetModernFileDialogsAvailable(true);
    CaptureReelName().clear();
}
