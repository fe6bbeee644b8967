// A capture killed with SIGKILL keeps what it had received: a child process (this program again)
// captures the simulated deck's two scenes; the parent kills it once the files on the disk show enough
// frames, then checks what is left with ffprobe, ffmpeg and cmp.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QWidget>
#include <fstream>

#include "capture/CaptureEngine.h"
#include "platform/WindowMessages.h"
#include "platform/capture/SimulatedDeck.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"

using namespace vokt::capture;
using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace {

constexpr size_t kFrame625CaptureKill = 144000;
constexpr const char* kChildDirVariable = "VOKT_CAPTURE_KILL_DIR";
constexpr const char* kChildSpeedVariable = "VOKT_CAPTURE_KILL_SPEED";

// Plays the capture window's part for the engine.
class CWindowCaptureKill : public QObject, public CMessageTarget {
public:
    CWindowCaptureKill() : CMessageTarget(this) {}
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    CCaptureEngine* engine = nullptr;

protected:
    LRESULT OnWindowMessage(UINT msg, WPARAM, LPARAM lParam) override
    {
        if (!engine) return 0;
        if (msg == WM_CAPTURE_NEXTFILE) {
            if (!engine->WriterRunning()) engine->StartNextFile();
            else ++engine->PendingNextFiles();
        } else if (msg == WM_CAPTURE_GRAPHEVENT) {
            bool removed = false, finished = false;
            engine->PollGraphs(int(lParam), &removed, &finished);
        }
        return 0;
    }
};

std::string ReadAllCaptureKill(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll().toStdString();
}

// Frames of the file as ffprobe counts them by decoding; -1 when it cannot read the file.
int64_t DecodedFrames(const QString& avi)
{
    int rc = -1;
    const std::string out = RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                       "stream=nb_read_frames -of csv=p=0 '" + avi.toStdString() + "' 2>/dev/null",
                                       &rc);
    return rc == 0 && !out.empty() ? std::atoll(out.c_str()) : -1;
}

// Video packets ffprobe finds, without decoding (cheap enough to poll a growing file).
int64_t Packets(const QString& avi)
{
    if (!QFileInfo::exists(avi)) return -1;
    int rc = -1;
    const std::string out = RunCommand("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                                       "stream=nb_read_packets -of csv=p=0 '" + avi.toStdString() + "' 2>/dev/null",
                                       &rc);
    return rc == 0 && !out.empty() ? std::atoll(out.c_str()) : -1;
}

// True when the file's DV frames, as ffmpeg copies them out, are byte for byte (cmp) the tape's
// frames from `first` on, `count` of them.
bool HoldsTapeFrames(const QString& avi, int64_t first, int64_t count, const std::string& scratch)
{
    const std::string copied = scratch + "/copied.dv", expected = scratch + "/expected.dv";
    int rc = -1;
    RunCommand("ffmpeg -nostdin -v error -y -i '" + avi.toStdString() + "' -map 0:v -c copy -f rawvideo '" + copied +
                   "' 2>&1",
               &rc);
    if (rc != 0) return false;
    {
        std::ifstream in(Media("dv625_scenes.dv"), std::ios::binary);
        in.seekg(std::streamoff(first * int64_t(kFrame625CaptureKill)));
        std::string bytes(size_t(count) * kFrame625CaptureKill, '\0');
        in.read(bytes.data(), std::streamsize(bytes.size()));
        if (in.gcount() != std::streamsize(bytes.size())) return false;
        std::ofstream(expected, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    RunCommand("cmp '" + copied + "' '" + expected + "' 2>&1", &rc);
    return rc == 0;
}

// Runs the child capturing the two-scene tape into dir at the given speed, waits until ready() (or a
// generous bound), and kills it. False when ready() never held.
bool CaptureAndKill(const QString& dir, double speed, const std::function<bool()>& ready)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(kChildDirVariable), dir);
    env.insert(QLatin1String(kChildSpeedVariable), QString::number(speed));
    child.setProcessEnvironment(env);
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments({QStringLiteral("--gtest_filter=CaptureKill.ChildCapturesUntilKilled")});
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start();
    if (!child.waitForStarted(10000)) return false;
    QElapsedTimer t;
    t.start();
    bool reached = false;
    while (!reached && child.state() == QProcess::Running && t.elapsed() < 60000) {
        reached = ready();
        if (!reached) QThread::msleep(50); // polling interval
    }
    child.kill(); // SIGKILL: nothing of the child runs after this
    child.waitForFinished(20000);
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit) << child.readAll().toStdString();
    return reached;
}

} // namespace

// The child's part: not a test of its own (skipped when run without the parent).
TEST(CaptureKill, ChildCapturesUntilKilled)
{
    const char* dir = std::getenv(kChildDirVariable);
    if (!dir || !*dir) GTEST_SKIP() << "run by the kill tests in a process of its own";
    SimulatedDeckConfig c;
    c.file = QString::fromStdString(Media("dv625_scenes.dv"));
    if (const char* speed = std::getenv(kChildSpeedVariable)) c.speed = std::atof(speed);
    auto deck = CSimulatedDeck::Install(c);
    CWindowCaptureKill window;
    QWidget preview; // outlives the engine, whose renderer draws into it
    CCaptureEngine engine;
    engine.SetPreviewWindow(&preview);
    window.engine = &engine;
    engine.SetNotifyWindow(window.GetSafeHwnd());
    engine.SetReelName(QStringLiteral("Tape1"));
    engine.SetOptions(2, 2, 1, 1, 0, true, false, false, 90);
    ASSERT_EQ(engine.CreateGraphs(uint32_t(c.id), uint32_t(c.id >> 32)), S_OK);
    ASSERT_EQ(engine.StartCapture(QString::fromLocal8Bit(dir) + QStringLiteral("/Tape1.avi")), S_OK);
    deck->SetMode(ED_MODE_PLAY);
    // Captures until killed: at the tape's end the deck stops and the second file waits for more.
    // The bound only ends a child whose parent went away.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 120000) vokt::test::ProcessEventsOrSleep(50);
    std::_Exit(3);
}

TEST(CaptureKill, KilledEarlyInTheFirstFileKeepsItsFramesItsLogAndItsList)
{
    const std::string scratch = ScratchDir("capture_kill_early");
    const QString dir = QString::fromStdString(scratch);
    const QString first = dir + QStringLiteral("/Tape1 10.20.30.05.avi");
    // At half the tape's speed the first scene lasts 8 s: the kill comes while it is being written,
    // once the file on the disk shows a second of it (on a very busy machine the poll may see it
    // later; what is checked holds either way).
    int64_t seen = -1;
    ASSERT_TRUE(CaptureAndKill(dir, 0.5, [&] { return (seen = Packets(first)) >= 25; }));

    const int64_t frames = DecodedFrames(first);
    EXPECT_GE(frames, seen) << "frames shown before the kill are gone";
    EXPECT_LE(frames, 100);
    EXPECT_TRUE(HoldsTapeFrames(first, 0, frames, scratch));
    int rc = -1;
    EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i '" + first.toStdString() + "' -f null - 2>&1", &rc), "");
    EXPECT_EQ(rc, 0);

    const std::string log = ReadAllCaptureKill(dir + QStringLiteral("/Tape1.log"));
    EXPECT_EQ(log.rfind("\r\nCapture started on ", 0), 0u) << log;
    EXPECT_NE(log.find("Capture file #1 created\r\nFile name: " + first.toStdString() + "\r\nStart TC: 10:20:30:05\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(ReadAllCaptureKill(dir + QStringLiteral("/Tape1.csv")), "<missing>");
}

TEST(CaptureKill, KilledDuringTheSecondFileKeepsTheFirstCompleteAndTheSecondReadable)
{
    const std::string scratch = ScratchDir("capture_kill_second");
    const QString dir = QString::fromStdString(scratch);
    const QString first = dir + QStringLiteral("/Tape1 10.20.30.05.avi");
    const QString second = dir + QStringLiteral("/Tape1 11.00.00.00.avi");
    // The kill comes once the second file on the disk shows the whole second scene (the deck stopped
    // at the tape's end; the file stays open, waiting for frames).
    ASSERT_TRUE(CaptureAndKill(dir, 4.0, [&] { return Packets(second) >= 50; }));

    // The first file was finished before: all its frames, its start timecode stamped in.
    EXPECT_EQ(DecodedFrames(first), 100);
    EXPECT_TRUE(HoldsTapeFrames(first, 0, 100, scratch));
    const std::string firstBytes = ReadAllCaptureKill(first);
    const size_t tc = firstBytes.find("tc_O");
    ASSERT_NE(tc, std::string::npos);
    EXPECT_EQ(std::string(firstBytes.c_str() + tc + 8), "10:20:30:05");
    // The second holds the whole scene, received seconds before the kill.
    EXPECT_EQ(DecodedFrames(second), 50);
    EXPECT_TRUE(HoldsTapeFrames(second, 100, 50, scratch));

    const std::string log = ReadAllCaptureKill(dir + QStringLiteral("/Tape1.log"));
    EXPECT_NE(log.find("Capture file #1 created\r\nFile name: " + first.toStdString() +
                       "\r\nStart TC: 10:20:30:05\r\nEnd TC: 10:20:34:04\r\n\r\n"
                       "Capture file #2 created\r\nFile name: " + second.toStdString() +
                       "\r\nStart TC: 11:00:00:00\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(ReadAllCaptureKill(dir + QStringLiteral("/Tape1.csv")),
              "Tape1,10:20:30:05,10:20:34:04," + first.toStdString() + ",2024-05-18,14:30:15\r\n");
}
