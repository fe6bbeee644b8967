// The capture engine on the simulated deck, driven as the capture window drives it: named files split
// at the scene break, their bytes, editor chunks and times checked with ffmpeg and ffprobe; the log,
// the batch list; a capture without frames; the loss of the device mid-file.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QWidget>
#include <fstream>
#include <sstream>

#include "capture/CaptureEngine.h"
#include "foundation/ErrorTexts.h"
#include "platform/WindowMessages.h"
#include "platform/capture/SimulatedDeck.h"
#include "tests/common/SmallDisk.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"

using namespace vokt::capture;
using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace {

// Bytes of one 625-line DV frame: 12 sequences of 150 blocks of 80 bytes, 12 * 150 * 80 = 144000.
constexpr size_t kFrame625 = 144000;
// Bound of a wait for a capture to play through the tape or to finish its files: it only ends a hang. A
// busy machine holds the deck, the writer and the window's events back for many seconds.
constexpr int kCaptureBoundMs = 60000;

// Plays the window's part: next-file requests and graph events go to the engine.
class CWindow : public QObject, public CMessageTarget {
public:
    CWindow() : CMessageTarget(this) {}
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    // Not owned. While it is null, messages are dropped, so a test sets it once the engine exists;
    // the captures without frames leave it null, as they wait for no event.
    CCaptureEngine* engine = nullptr;
    // Both flags stay set once an event has raised them, so one window object serves one capture.
    bool finished = false, removed = false;
    HRESULT failure = S_OK;
    // Handles events between the checks, because the engine's messages reach OnWindowMessage only
    // that way. The condition is evaluated once more at the end, so one that comes true right at
    // the limit still counts.
    bool WaitFor(const std::function<bool()>& cond, int ms)
    {
        QElapsedTimer t;
        t.start();
        while (!cond() && t.elapsed() < ms) vokt::test::ProcessEventsOrSleep(10);
        return cond();
    }

protected:
    LRESULT OnWindowMessage(UINT msg, WPARAM, LPARAM lParam) override
    {
        if (!engine) return 0;
        if (msg == WM_CAPTURE_NEXTFILE) {
            // The next file is started only when the writer of the previous one has stopped. A
            // request that comes earlier is counted in the engine instead of being started.
            if (!engine->WriterRunning()) failure = engine->StartNextFile();
            else ++engine->PendingNextFiles();
        } else if (msg == WM_CAPTURE_GRAPHEVENT) {
            // One poll can report the removal, the end and a failure together. The flags are or-ed
            // in, so a later poll without news does not clear them.
            bool rem = false, fin = false;
            const HRESULT hr = engine->PollGraphs(int(lParam), &rem, &fin);
            if (FAILED(hr)) failure = hr;
            removed |= rem;
            finished |= fin;
        }
        return 0;
    }
};

// Keeps the simulated deck installed for one scope and removes it at the end, so the next test or
// loop pass can install its own. The tests declare it before the window and the engine, which
// makes it outlive both.
struct ScopedDeck {
    std::shared_ptr<CSimulatedDeck> deck;
    explicit ScopedDeck(SimulatedDeckConfig c) : deck(CSimulatedDeck::Install(std::move(c))) {}
    ~ScopedDeck() { deck->Remove(); }
    CSimulatedDeck* operator->() const { return deck.get(); }
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadAll(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll().toStdString();
}

// Cuts a run of whole frames out of a raw DV file by offset. Frames 100 to 149 start at byte 100 *
// 144000 = 14400000 and take 7200000 bytes. If the file is shorter, the string keeps its full
// length with zeros at the end, so a comparison fails.
std::string FileFrames(const std::string& path, int64_t first, int64_t count)
{
    std::ifstream f(path, std::ios::binary);
    f.seekg(std::streamoff(first * int64_t(kFrame625)));
    std::string s(size_t(count) * kFrame625, '\0');
    f.read(s.data(), std::streamsize(s.size()));
    return s;
}

// The raw DV frames of a capture file, as ffmpeg reads them.
std::string VideoOf(const QString& avi, const std::string& scratch)
{
    // A fixed name in the scratch folder, overwritten by each call. The test of the date stamping
    // relies on finding the captured video here afterwards.
    const std::string raw = scratch + "/video.dv";
    int rc = -1;
    // With "-c copy" the stored frames are written out without decoding, so they can be compared
    // byte for byte with the tape.
    RunCommand("ffmpeg -v error -y -i '" + avi.toStdString() + "' -map 0:v -c copy -f rawvideo '" + raw + "'", &rc);
    EXPECT_EQ(rc, 0);
    return ReadAll(QString::fromStdString(raw));
}

// Counts the video packets actually present, one per DV frame, and does not rely on a count in the
// header. Output that is not a number gives 0.
int64_t FfprobeFrames(const QString& avi)
{
    const std::string out = RunCommand("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                                       "stream=nb_read_packets -of csv=p=0 '" + avi.toStdString() + "'");
    return std::atoll(out.c_str());
}

// Sorted by name, not by time of capture. Tests that index the result depend on this order.
QStringList AviFiles(const QString& dir)
{
    return QDir(dir).entryList({QStringLiteral("*.avi")}, QDir::Files, QDir::Name);
}

} // namespace

// Captures a tape of 150 frames, with a break after frame 100, once for each of the two AVI types.
// Names, frames, chunks, file time, log and batch list are then all checked against the same two
// scenes.
TEST(CaptureEngine, TwoScenesBecomeTwoNamedFilesHoldingTheTapesFramesWithTheirChunksAndTimes)
{
    for (const int32_t type : {1, 2}) {
        SCOPED_TRACE(type);
        const std::string scratch = ScratchDir("capture_engine_scenes_" + std::to_string(type));
        const QString dir = QString::fromStdString(scratch);
        SimulatedDeckConfig c;
        c.file = QString::fromStdString(Media("dv625_scenes.dv"));
        c.speed = 4;
        ScopedDeck deck(c);
        CWindow window;
        QWidget preview; // outlives the engine, whose renderer draws into it
    CCaptureEngine engine;
    engine.SetPreviewWindow(&preview);
        window.engine = &engine;
        engine.SetNotifyWindow(window.GetSafeHwnd());
        engine.SetReelName(QStringLiteral("Tape1"));
        // The first argument is the AVI type. The second chooses the naming: the tests get
        // timecode names with 2, numbered names with 1 and recording dates with 3.
        engine.SetOptions(type, 2, 1, 1, 0, true, false, false, 90);
        // The 64-bit device id is handed over as its low and then its high 32 bits.
        ASSERT_EQ(engine.CreateGraphs(uint32_t(c.id), uint32_t(c.id >> 32)), S_OK) << engine.ErrorText().toStdString();
        // The capture starts while the tape is still standing, so that the tape's first frame is
        // also the first one captured.
        ASSERT_EQ(engine.StartCapture(dir + QStringLiteral("/Tape1.avi")), S_OK);
        bool busy = false;
        ASSERT_TRUE(engine.TransportCommand(ED_MODE_PLAY, &busy));
        // The deck stops by itself at the end of the tape. The position is checked as well, so
        // that a stop mode from before playing cannot end the wait.
        ASSERT_TRUE(window.WaitFor([&] { return deck->Mode() == ED_MODE_STOP && deck->Position() > 100; }, 15000));
        engine.StopCapture();
        // The files may be read only after a graph event has reported the end, since the writer
        // can still be busy when StopCapture returns.
        ASSERT_TRUE(window.WaitFor([&] { return window.finished; }, 15000));
        EXPECT_EQ(window.failure, S_OK);

        const QStringList files = AviFiles(dir);
        ASSERT_EQ(files.size(), 2) << files.join(u' ').toStdString();
        // The start timecode goes into the name with dots for colons: 10:20:30:05 becomes
        // 10.20.30.05.
        EXPECT_EQ(files[0], QStringLiteral("Tape1 10.20.30.05.avi"));
        EXPECT_EQ(files[1], QStringLiteral("Tape1 11.00.00.00.avi"));
        const std::string source = Media("dv625_scenes.dv");
        const QString first = dir + u'/' + files[0], second = dir + u'/' + files[1];
        EXPECT_EQ(FfprobeFrames(first), 100);
        EXPECT_EQ(FfprobeFrames(second), 50);
        // A plain comparison inside EXPECT_TRUE keeps megabytes of frame data out of the message
        // when it fails.
        EXPECT_TRUE(VideoOf(first, scratch) == FileFrames(source, 0, 100));
        EXPECT_TRUE(VideoOf(second, scratch) == FileFrames(source, 100, 50));

        // The editors' list: start timecode and reel name in place of the placeholder.
        const std::string bytes = ReadAll(second);
        const size_t tdat = bytes.find("LIST");
        ASSERT_NE(bytes.find("Tdat"), std::string::npos);
        const size_t tc = bytes.find("tc_O");
        ASSERT_NE(tc, std::string::npos);
        // A chunk is a four-byte id, a four-byte size and then its data, so the text begins 8
        // bytes after the id. Building the string from a char pointer ends it at the first zero
        // byte.
        EXPECT_EQ(std::string(bytes.c_str() + tc + 8), "11:00:00:00");
        const size_t rn = bytes.find("rn_O");
        ASSERT_NE(rn, std::string::npos);
        EXPECT_EQ(std::string(bytes.c_str() + rn + 8), "Tape1");
        (void)tdat;
        if (type == 1) {
            // A type-1 file's stream format is the 32-byte DV record.
            EXPECT_EQ(bytes.substr(164, 4), "strf");
            EXPECT_EQ(uint8_t(bytes[168]), 32);
        }
        // The file's time is the first frame's recording time.
        const QDateTime t = QFileInfo(second).lastModified();
        EXPECT_EQ(t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), QStringLiteral("2024-05-19 09:05:00"));

        const std::string log = ReadAll(engine.LogFileName());
        // The end timecode is that of the last frame itself. At 25 frames a second, frame 100 lies
        // 99 frames after the first, which is 3 seconds and 24 frames: 10:20:30:05 becomes
        // 10:20:34:04.
        EXPECT_NE(log.find("Capture file #1 created\r\nFile name: " + first.toStdString() +
                           "\r\nStart TC: 10:20:30:05\r\nEnd TC: 10:20:34:04\r\n\r\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("Capture file #2 created"), std::string::npos);
        EXPECT_NE(log.find("Capture ended on "), std::string::npos);
        const std::string list = ReadAll(engine.BatchListFileName());
        // One line for each file: reel, first and last timecode, path, recording date and time.
        // The second scene has 50 frames, so it ends 49 frames after its start, at 11:00:01:24.
        EXPECT_EQ(list, "Tape1,10:20:30:05,10:20:34:04," + first.toStdString() + ",2024-05-18,14:30:15\r\n" +
                            "Tape1,11:00:00:00,11:00:01:24," + second.toStdString() + ",2024-05-19,09:05:00\r\n");
    }
}

TEST(CaptureEngine, SequenceNamesSkipFilesOnDiskAndLogsAreMadeUniqueApart)
{
    const std::string scratch = ScratchDir("capture_engine_sequence");
    const QString dir = QString::fromStdString(scratch);
    // Empty files are enough, as it is their names that are taken. Numbers 0001 and 0002 are in
    // use, so the capture must write 0003.
    for (const char* name : {"Tape1 0001.avi", "Tape1 0002.avi", "Tape1.log"}) {
        QFile f(dir + u'/' + QLatin1String(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    SimulatedDeckConfig c;
    c.file = QString::fromStdString(Media("dv625.dv"));
    c.speed = 4;
    ScopedDeck deck(c);
    CWindow window;
    QWidget preview; // outlives the engine, whose renderer draws into it
    CCaptureEngine engine;
    engine.SetPreviewWindow(&preview);
    window.engine = &engine;
    engine.SetNotifyWindow(window.GetSafeHwnd());
    engine.SetOptions(2, 1, 1, 1, 0, true, false, false, 90);
    ASSERT_EQ(engine.CreateGraphs(uint32_t(c.id), uint32_t(c.id >> 32)), S_OK);
    ASSERT_EQ(engine.StartCapture(dir + QStringLiteral("/Tape1.avi")), S_OK);
    // Both names are settled by StartCapture, before any frame arrives. Only the log's name is
    // taken, so it alone gets " (1)" and the batch list keeps the plain name.
    EXPECT_EQ(engine.LogFileName(), dir + QStringLiteral("/Tape1 (1).log"));
    EXPECT_EQ(engine.BatchListFileName(), dir + QStringLiteral("/Tape1.csv"));
    deck->SetMode(ED_MODE_PLAY);
    // A few frames are enough for one file, so this test does not wait for the end of the tape.
    ASSERT_TRUE(window.WaitFor([&] { return deck->FramesDelivered() >= 20; }, 10000));
    engine.StopCapture();
    ASSERT_TRUE(window.WaitFor([&] { return window.finished; }, 15000));
    EXPECT_TRUE(QFileInfo::exists(dir + QStringLiteral("/Tape1 0003.avi")));
}

// The deck is never set to play. The capture is started and stopped at once, and the log must
// still have its start, an explanation and its end.
TEST(CaptureEngine, ACaptureWithoutFramesLogsThatNoFileWasCreated)
{
    const std::string scratch = ScratchDir("capture_engine_noframes");
    const QString dir = QString::fromStdString(scratch);
    SimulatedDeckConfig c;
    c.file = QString::fromStdString(Media("dv625.dv"));
    ScopedDeck deck(c);
    CWindow window;
    QWidget preview; // outlives the engine, whose renderer draws into it
    CCaptureEngine engine;
    engine.SetPreviewWindow(&preview);
    engine.SetNotifyWindow(window.GetSafeHwnd());
    ASSERT_EQ(engine.CreateGraphs(uint32_t(c.id), uint32_t(c.id >> 32)), S_OK);
    ASSERT_EQ(engine.StartCapture(dir + QStringLiteral("/Tape1.avi")), S_OK);
    engine.StopCapture();
    // Read without waiting: when no frame has arrived, the closing lines are in the log by the
    // time StopCapture returns.
    const std::string log = ReadAll(dir + QStringLiteral("/Tape1.log"));
    // Searching backwards from position 0 can match only at the very beginning, so this tests what
    // the log starts with.
    EXPECT_EQ(log.rfind("\r\nCapture started on ", 0), 0u) << log;
    EXPECT_NE(log.find("\r\n\r\nNo capture files were created because no video frames were encountered\r\n\r\n"
                       "Capture ended on "),
              std::string::npos)
        << log;
    EXPECT_TRUE(AviFiles(dir).isEmpty());
}

// The deck disappears after 30 of the tape's 100 frames. StopCapture is not called here; the test
// closes the file and the log itself, once the window has seen the removal.
TEST(CaptureEngine, LossOfTheDeviceKeepsEveryFrameReceivedInAFinishedFile)
{
    const std::string scratch = ScratchDir("capture_engine_loss");
    const QString dir = QString::fromStdString(scratch);
    SimulatedDeckConfig c;
    c.file = QString::fromStdString(Media("dv625.dv"));
    c.loseAfterFrames = 30;
    ScopedDeck deck(c);
    CWindow window;
    QWidget preview; // outlives the engine, whose renderer draws into it
    CCaptureEngine engine;
    engine.SetPreviewWindow(&preview);
    window.engine = &engine;
    engine.SetNotifyWindow(window.GetSafeHwnd());
    engine.SetReelName(QStringLiteral("Tape1"));
    ASSERT_EQ(engine.CreateGraphs(uint32_t(c.id), uint32_t(c.id >> 32)), S_OK);
    ASSERT_EQ(engine.StartCapture(dir + QStringLiteral("/Tape1.avi")), S_OK);
    deck->SetMode(ED_MODE_PLAY);
    ASSERT_TRUE(window.WaitFor([&] { return window.removed; }, 10000));
    // The order matters for the log: first the error, then the entry of the file being finished,
    // then the end of the capture. Without FinishCurrentFile the file would not be complete for
    // the checks below.
    engine.LogError(QStringLiteral("Capture device has been removed"), 0);
    engine.FinishCurrentFile();
    engine.LogCaptureEnd();
    const QStringList files = AviFiles(dir);
    ASSERT_EQ(files.size(), 1);
    const QString file = dir + u'/' + files[0];
    EXPECT_EQ(FfprobeFrames(file), 30);
    EXPECT_TRUE(VideoOf(file, scratch) == FileFrames(Media("dv625.dv"), 0, 30));
    int rc = -1;
    // Reads the whole file and throws the result away; a non-zero exit code means that ffmpeg
    // could not process it.
    RunCommand("ffmpeg -v error -i '" + file.toStdString() + "' -f null - 2>&1", &rc);
    EXPECT_EQ(rc, 0);
    const std::string log = ReadAll(dir + QStringLiteral("/Tape1.log"));
    EXPECT_NE(log.find("\r\nError: Capture device has been removed\r\n\r\n"), std::string::npos) << log;
    // Thirty frames from 10:20:30:05 end 29 frames later, which is 1 second and 4 frames:
    // 10:20:31:09.
    EXPECT_NE(log.find("End TC: 10:20:31:09\r\n"), std::string::npos) << log;
    EXPECT_NE(ReadAll(file).find("tc_O"), std::string::npos);
}

TEST(CaptureEngine, DateNamesAndTheReelLetterAfterTheTimecodeRunsBackwards)
{
    const std::string scratch = ScratchDir("capture_engine_backward");
    const QString dir = QString::fromStdString(scratch);
    // A later recording first, then an earlier one: the timecode jumps back at the join (a new tape).
    const std::string tape = scratch + "/tape.dv";
    int rc = -1;
    // Raw DV is a plain row of frames of equal size without a file header, so two recordings can
    // be joined with cat.
    RunCommand("cat '" + Media("dv625_b.dv") + "' '" + Media("dv625.dv") + "' > '" + tape + "'", &rc);
    ASSERT_EQ(rc, 0);
    SimulatedDeckConfig c;
    c.file = QString::fromStdString(tape);
    c.speed = 4;
    ScopedDeck deck(c);
    CWindow window;
    QWidget preview; // outlives the engine, whose renderer draws into it
    CCaptureEngine engine;
    engine.SetPreviewWindow(&preview);
    window.engine = &engine;
    engine.SetNotifyWindow(window.GetSafeHwnd());
    engine.SetReelName(QStringLiteral("Tape1"));
    engine.SetOptions(2, 3, 1, 1, 0, true, false, false, 90);
    ASSERT_EQ(engine.CreateGraphs(uint32_t(c.id), uint32_t(c.id >> 32)), S_OK);
    // The path is given without an extension here, and the files must end in .avi all the same.
    ASSERT_EQ(engine.StartCapture(dir + QStringLiteral("/Tape1")), S_OK);
    deck->SetMode(ED_MODE_PLAY);
    // The first recording has 50 frames, so a position above 60 lies beyond the join.
    ASSERT_TRUE(window.WaitFor([&] { return deck->Mode() == ED_MODE_STOP && deck->Position() > 60; }, kCaptureBoundMs));
    engine.StopCapture();
    ASSERT_TRUE(window.WaitFor([&] { return window.finished; }, kCaptureBoundMs));
    const QStringList files = AviFiles(dir);
    // The dates sort the other way round from the capture: files[0] is the recording captured
    // second.
    ASSERT_EQ(files, (QStringList{QStringLiteral("Tape1 2024-05-18 14.30.15.avi"), QStringLiteral("Tape1 2024-05-19 09.05.00.avi")}));
    // Returns "?" when there is no reel chunk, so that a missing chunk shows up as a wrong name
    // and no text is read from a bad offset.
    auto reelOf = [&](const QString& name) {
        const std::string bytes = ReadAll(dir + u'/' + name);
        const size_t rn = bytes.find("rn_O");
        return rn == std::string::npos ? std::string("?") : std::string(bytes.c_str() + rn + 8);
    };
    EXPECT_EQ(reelOf(files[1]), "Tape1");  // recorded first
    // When the timecode runs backwards, the engine takes it for a new tape and adds a letter to
    // the reel name.
    EXPECT_EQ(reelOf(files[0]), "Tape1A"); // after the backward jump
    EXPECT_EQ(FfprobeFrames(dir + u'/' + files[0]), 100);
    EXPECT_EQ(FfprobeFrames(dir + u'/' + files[1]), 50);
}

TEST(CaptureEngine, AFullDiskEndsTheCaptureWithTheWritersFailureAndKeepsTheEarlierFile)
{
    // In this style the child starts the test program again and runs this test up to the death
    // check, because a bare fork would carry over only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string scratch = ScratchDir("capture_engine_full"), disk = scratch + "/disk";
    // Runs in the child process, where a failed EXPECT would not reach the parent, so each step
    // reports through its own exit code. For example, 4 means that no failure arrived within 20
    // seconds and 7 that the first file has the wrong number of frames.
    auto child = [&] {
        // Room for the first file (100 frames, 14.4 MB) but not the second; where only a limit per
        // file can be had, room for neither.
        auto kind = vokt::test::MakeSmallDisk(disk, 17 * 1024 * 1024);
        // The video of the two files takes 14400000 and 7200000 bytes. A disk of 17 MiB, 17825792
        // bytes, holds the first but not both. As a limit for each file, 17 MiB would stop neither
        // of them, while 6 MiB, 6291456 bytes, is below both.
        if (kind == vokt::test::SmallDisk::FileSizeLimit) kind = vokt::test::MakeSmallDisk(disk, 6 * 1024 * 1024);
        // Without a limited disk the failure cannot be brought about, so the child ends as passed.
        if (kind == vokt::test::SmallDisk::None) std::_Exit(0);
        SimulatedDeckConfig c;
        c.file = QString::fromStdString(Media("dv625_scenes.dv"));
        c.speed = 4;
        auto deck = CSimulatedDeck::Install(c);
        CWindow window;
        // Declared outside the block because it is compared after the engine has been destroyed.
        // The files are examined only then, when the engine no longer holds them.
        QString error;
        {
            QWidget preview; // outlives the engine, whose renderer draws into it
            CCaptureEngine engine;
            engine.SetPreviewWindow(&preview);
            window.engine = &engine;
            engine.SetNotifyWindow(window.GetSafeHwnd());
            engine.SetOptions(2, 2, 1, 1, 0, true, false, false, 90);
            if (engine.CreateGraphs(uint32_t(c.id), uint32_t(c.id >> 32)) != S_OK) std::_Exit(2);
            if (engine.StartCapture(QString::fromStdString(disk + "/Tape1.avi")) != S_OK) std::_Exit(3);
            deck->SetMode(ED_MODE_PLAY);
            // The failure comes in through a message, either from polling the graphs or from
            // starting the next file.
            if (!window.WaitFor([&] { return FAILED(window.failure); }, 20000)) std::_Exit(4);
            error = engine.ErrorText();
            // As the window does after a failure: log it, end the log, delete the engine.
            engine.LogError(error, window.failure);
            engine.LogCaptureEnd();
            // From here on the window drops messages, so that none reaches the engine while it is
            // being destroyed.
            window.engine = nullptr;
        }
        if (error != QStringLiteral("Failed while writing output file (source)")) std::_Exit(5);
        const QString dir = QString::fromStdString(disk);
        const QStringList avis = AviFiles(dir);
        // Only a limit on the whole disk leaves room for a complete first file. With a limit for
        // each file, the first one already fails, so its name and length are not checked.
        if (kind == vokt::test::SmallDisk::Tmpfs) {
            if (avis.isEmpty() || avis[0] != QStringLiteral("Tape1 10.20.30.05.avi")) std::_Exit(6);
            if (FfprobeFrames(dir + u'/' + avis[0]) != 100) std::_Exit(7);
        }
        // The failing file is either finished (readable up to its last frame) or gone.
        for (const QString& a : avis) {
            int rc = -1;
            RunCommand("ffmpeg -v error -i '" + (dir + u'/' + a).toStdString() + "' -f null - 2>/dev/null", &rc);
            if (rc != 0) std::_Exit(8);
        }
        // The log lies on the same full disk and must still have received the error line.
        if (ReadAll(dir + QStringLiteral("/Tape1.log")).find("Error: Failed while writing output file (source)") ==
            std::string::npos)
            std::_Exit(9);
        deck->Remove();
        std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

namespace {

// The log with its dates and times masked and the capture folder named <dir>.
std::string MaskedLog(const QString& path, const QString& dir)
{
    QString text = QString::fromUtf8(QByteArray::fromStdString(ReadAll(path)));
    // The pattern excludes carriage returns, so a match cannot run beyond its own line, and \1
    // puts back the words in front of the date.
    text.replace(QRegularExpression(QStringLiteral("(Capture (started|ended) on )[^\\r]* at [^\\r]*\\r\\n")),
                 QStringLiteral("\\1<date> at <time>\r\n"));
    text.replace(dir, QStringLiteral("<dir>"));
    return text.toStdString();
}

// Runs one capture of the tape to its end, as the window does, and returns when its logs are closed.
void CaptureTape(CWindow& window, CCaptureEngine& engine, CSimulatedDeck& deck, const QString& path)
{
    // The graphs must exist and window.engine must be set before the call. The window must not
    // have seen an earlier capture, or its finished flag would end the second wait at once. A
    // failed ASSERT leaves this function only, and the caller goes on.
    ASSERT_EQ(engine.StartCapture(path), S_OK);
    deck.SetMode(ED_MODE_PLAY);
    ASSERT_TRUE(window.WaitFor([&] { return deck.Mode() == ED_MODE_STOP && deck.Position() > 50; }, kCaptureBoundMs));
    engine.StopCapture();
    ASSERT_TRUE(window.WaitFor([&] { return window.finished; }, kCaptureBoundMs));
    EXPECT_EQ(window.failure, S_OK);
}

} // namespace

// Compares whole logs and batch lists, so a change of wording, blank lines or order shows up. One
// capture covers files and discarded frames, the other logged errors without any file.
TEST(CaptureEngine, LogsMatchTheirGoldenCopies)
{
    const std::string scratch = ScratchDir("capture_engine_golden");
    const QString dir = QString::fromStdString(scratch);
    {
        SCOPED_TRACE("files, and a segment that ended inside its pre-roll");
        // Three recordings: the middle one (2 s) is shorter than the pre-roll; the third runs backwards.
        const std::string tape = scratch + "/tape.dv";
        int rc = -1;
        RunCommand("cat '" + Media("dv625_scenes.dv") + "' '" + Media("dv625.dv") + "' > '" + tape + "'", &rc);
        ASSERT_EQ(rc, 0);
        SimulatedDeckConfig c;
        c.file = QString::fromStdString(tape);
        c.speed = 4;
        ScopedDeck deck(c);
        CWindow window;
        QWidget preview; // outlives the engine, whose renderer draws into it
        CCaptureEngine engine;
        engine.SetPreviewWindow(&preview);
        window.engine = &engine;
        engine.SetNotifyWindow(window.GetSafeHwnd());
        engine.SetReelName(QStringLiteral("Tape1"));
        // The fifth argument asks for a pre-roll of 2 seconds, 50 frames. The first and last
        // recordings have 100 frames and keep 50 each. The middle one has just 50 and is discarded
        // whole, so it leaves a log entry but no file.
        engine.SetOptions(2, 2, 1, 1, 2, true, false, false, 90);
        ASSERT_EQ(engine.CreateGraphs(uint32_t(c.id), uint32_t(c.id >> 32)), S_OK);
        const QString sub = dir + QStringLiteral("/files");
        QDir().mkpath(sub);
        CaptureTape(window, engine, *deck.deck, sub + QStringLiteral("/Tape1.avi"));
        // The discarded segment uses up no file number, so the third recording becomes file #2.
        // After the pre-roll it starts at the same timecode as the first, and " (1)" keeps its
        // name apart.
        EXPECT_EQ(MaskedLog(sub + QStringLiteral("/Tape1.log"), sub),
                  "\r\nCapture started on <date> at <time>\r\n\r\n"
                  "Capture file #1 created\r\nFile name: <dir>/Tape1 10.20.32.05.avi\r\n"
                  "Start TC: 10:20:32:05\r\nEnd TC: 10:20:34:04\r\n\r\n"
                  "Frames discarded by preroll delay\r\nStart TC: 11:00:00:00\r\nEnd TC: 11:00:01:24\r\n\r\n"
                  "Capture file #2 created\r\nFile name: <dir>/Tape1 10.20.32.05 (1).avi\r\n"
                  "Start TC: 10:20:32:05\r\nEnd TC: 10:20:34:04\r\n\r\n"
                  "Capture ended on <date> at <time>\r\n\r\n");
        const std::string list = ReadAll(sub + QStringLiteral("/Tape1.csv"));
        // The time is that of the first frame kept: 14:30:15 plus 2 seconds of pre-roll is
        // 14:30:17. The last recording's timecode runs back from 11:00 to 10:20, so its reel is
        // Tape1A.
        EXPECT_EQ(list, "Tape1,10:20:32:05,10:20:34:04," + sub.toStdString() + "/Tape1 10.20.32.05.avi,2024-05-18,14:30:17\r\n"
                        "Tape1A,10:20:32:05,10:20:34:04," + sub.toStdString() + "/Tape1 10.20.32.05 (1).avi,2024-05-18,14:30:17\r\n");
        const QStringList files = AviFiles(sub);
        ASSERT_EQ(files.size(), 2);
        for (const QString& f : files) EXPECT_EQ(FfprobeFrames(sub + u'/' + f), 50) << f.toStdString();
    }
    {
        SCOPED_TRACE("no frames, with an error logged during the capture");
        SimulatedDeckConfig c;
        c.file = QString::fromStdString(Media("dv625.dv"));
        ScopedDeck deck(c);
        CWindow window;
        QWidget preview; // outlives the engine, whose renderer draws into it
        CCaptureEngine engine;
        engine.SetPreviewWindow(&preview);
        engine.SetNotifyWindow(window.GetSafeHwnd());
        ASSERT_EQ(engine.CreateGraphs(uint32_t(c.id), uint32_t(c.id >> 32)), S_OK);
        const QString sub = dir + QStringLiteral("/none");
        QDir().mkpath(sub);
        ASSERT_EQ(engine.StartCapture(sub + QStringLiteral("/Tape1.avi")), S_OK);
        // A failure code adds the system's text after a dash, whereas S_OK leaves the message as
        // it is. The expected log has one line of each kind.
        const HRESULT full = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
        engine.LogError(QStringLiteral("Failed while writing output file (source)"), full);
        engine.LogError(QStringLiteral("Capture device has been removed"), S_OK);
        engine.StopCapture();
        EXPECT_EQ(MaskedLog(sub + QStringLiteral("/Tape1.log"), sub),
                  "\r\nCapture started on <date> at <time>\r\n\r\n"
                  "\r\nError: Failed while writing output file (source) - There is not enough space on the disk.\r\n\r\n"
                  "\r\nError: Capture device has been removed\r\n\r\n"
                  "No capture files were created because no video frames were encountered\r\n\r\n"
                  "Capture ended on <date> at <time>\r\n\r\n");
        // Errors go to the log alone; the batch list has lines for files and so stays empty.
        EXPECT_EQ(ReadAll(sub + QStringLiteral("/Tape1.csv")), "");
    }
}

TEST(CaptureEngine, StampingTheCurrentDateAndTimeChangesOnlyTheRecordingDatePacks)
{
    const std::string scratch = ScratchDir("capture_engine_curtod");
    const QString dir = QString::fromStdString(scratch);
    SimulatedDeckConfig c;
    c.file = QString::fromStdString(Media("dv625.dv"));
    c.speed = 4;
    ScopedDeck deck(c);
    CWindow window;
    QWidget preview; // outlives the engine, whose renderer draws into it
    CCaptureEngine engine;
    engine.SetPreviewWindow(&preview);
    window.engine = &engine;
    engine.SetNotifyWindow(window.GetSafeHwnd());
    // The eighth argument, false in the other tests, turns on the stamping of the current date and
    // time.
    engine.SetOptions(2, 1, 1, 1, 0, true, false, true, 90);
    ASSERT_EQ(engine.CreateGraphs(uint32_t(c.id), uint32_t(c.id >> 32)), S_OK);
    CaptureTape(window, engine, *deck.deck, dir + QStringLiteral("/Tape1.avi"));
    const QStringList files = AviFiles(dir);
    ASSERT_EQ(files.size(), 1);
    const QString file = dir + u'/' + files[0];
    ASSERT_EQ(FfprobeFrames(file), 100);
    const std::string captured = VideoOf(file, scratch);
    const std::string source = FileFrames(Media("dv625.dv"), 0, 100);
    // With equal sizes, cmp compares both files to the end and each offset means the same place in
    // both.
    ASSERT_EQ(captured.size(), source.size());
    {
        // cmp needs the source frames in a file as well. The temporary stream is closed at the end
        // of this statement, so everything is written before cmp runs.
        std::ofstream(scratch + "/source.dv", std::ios::binary).write(source.data(), std::streamsize(source.size()));
    }
    // Every byte cmp finds different lies in a recording date or time pack of the captured frame.
    const std::string diff = RunCommand("cmp -l '" + scratch + "/video.dv' '" + scratch + "/source.dv'");
    std::istringstream lines(diff);
    std::string line;
    size_t count = 0, outside = 0;
    while (std::getline(lines, line)) {
        // cmp -l prints a line for each differing byte, beginning with its position counted from
        // 1.
        const size_t offset = size_t(std::stoull(line)) - 1;
        ++count;
        // DV data comes in blocks of 80 bytes, each with a 3-byte header. Offset 1000 lies in the
        // block that starts at 960, at position 40.
        const size_t block = offset / 80 * 80, at = offset % 80;
        // The top three bits of a block's first byte tell its section: 1 is subcode, 2 is video
        // auxiliary data and 3 is audio.
        const int type = uint8_t(captured[block]) >> 5;
        int id = -1;
        // Video auxiliary blocks hold 15 packs of 5 bytes from position 3, and the first byte of
        // each is its id. Position 40 belongs to the pack that starts at 3 + 37 / 5 * 5 = 38.
        if (type == 2 && at >= 3 && at < 78) id = uint8_t(captured[block + 3 + (at - 3) / 5 * 5]);
        // Subcode blocks hold six groups of 8 bytes: 3 bytes of identification, then a pack of 5.
        // A difference in those first 3 bytes belongs to no pack, so id stays -1 and it counts as
        // outside.
        if (type == 1 && at >= 3 && at < 51 && (at - 3) % 8 >= 3) id = uint8_t(captured[block + 3 + (at - 3) / 8 * 8 + 3]);
        // An audio block carries a single pack, at positions 3 to 7; the samples after it must not
        // change.
        if (type == 3 && at >= 3 && at < 8) id = uint8_t(captured[block + 3]);
        // 0x62 and 0x63 are the recording date and time packs of the video, 0x52 and 0x53 those of
        // the audio.
        if (id != 0x62 && id != 0x63 && id != 0x52 && id != 0x53) ++outside;
    }
    // Without this check, a capture that stamped nothing would leave no differences and pass the
    // next one.
    EXPECT_GT(count, 0u) << "the packs carry today's date";
    EXPECT_EQ(outside, 0u) << diff.substr(0, 400);
}
