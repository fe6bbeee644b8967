// DV AVI files that stop before their index (an interrupted copy or capture): the player, the CSV export
// and the conversions take the whole frames the movie list holds, as many as ffprobe reads whole; a
// file cut inside its header is still refused, with a text that says why.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <sstream>

#include "dv/DVConvertGraph.h"
#include "dv/DVFile.h"
#include "foundation/DVPacks.h"
#include "dv/DVPlayerGraph.h"
#include "platform/avi/AviWriter.h"
#include "platform/avi/ByteSink.h"
#include "platform/dv/DvInfo.h"
#include "tests/common/JobTestSupport.h"

using namespace jobtest;
using vokt::test::ReadAll;
using vokt::test::ReadDvFrames;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace {

// Cuts generated type-1 and type-2 DV AVI files at chosen offsets and checks that the player, the
// CSV export and two conversions agree on the frames that remain. The test makes a 40-frame raw
// clip with ffmpeg, wraps it in both AVI types, then writes shortened copies and runs the
// consumers on each copy in turn. The expected count comes from ffprobe, so the application's own
// reader is not its own reference; the recorded raw frames are the reference for content. Copies
// cut near the start must be refused with an exact error text.
QString QTruncatedAvi(const std::string& s) { return QString::fromStdString(s); }

// Writes only the first size bytes, which is how a cut file is made; size must not exceed
// bytes.size(). Truncate drops the contents of an earlier file when a path is used again, as
// header_cut.avi is.
void Write(const std::string& path, const std::vector<uint8_t>& bytes, size_t size)
{
    QFile f(QTruncatedAvi(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(reinterpret_cast<const char*>(bytes.data()), qint64(size));
}

// A type-1 AVI of the frames as our own writer makes it (OpenDML indexes and the legacy index).
void WriteType1(const std::vector<Frame>& frames, const std::string& path)
{
    vokt::avi::FileByteSink sink;
    ASSERT_TRUE(sink.Open(QTruncatedAvi(path)));
    vokt::avi::AviWriter w(sink);
    vokt::avi::AviStreamInfo info;
    info.type = vokt::avi::kFccIavs;
    info.handler = vokt::avi::kFccDvsd;
    info.width = 720;
    info.height = 576;
    // The stream format is derived from the first frame, so the list must not be empty. Width and
    // height are fixed, so the frames must be 720x576.
    const auto dvinfo = vokt::dv::MakeDvInfo(frames.front());
    info.format.assign(dvinfo.begin(), dvinfo.end());
    info.suffix[0] = info.suffix[1] = '_';
    w.AddStream(info);
    ASSERT_TRUE(w.Start());
    for (const auto& f : frames) ASSERT_TRUE(w.WriteChunk(0, f.data(), uint32_t(f.size())));
    // Finish has to follow the last chunk and Commit has to follow Finish, so that the file is
    // complete when the test reads it back.
    ASSERT_TRUE(w.Finish());
    ASSERT_TRUE(sink.Commit());
}

// Offset of the first occurrence of a four-character code at or after `from`.
size_t FindTruncatedAvi(const std::vector<uint8_t>& b, const char* id, size_t from = 0)
{
    // A plain byte scan that knows nothing of chunk bounds. Callers start it at "movi" so that a
    // match in the header is not taken for a chunk of the movie list.
    for (size_t i = from; i + 4 <= b.size(); ++i)
        if (std::memcmp(&b[i], id, 4) == 0) return i;
    return std::string::npos;
}

// ffprobe's count of the whole video frames of a file: its packets of a full DV frame's size.
int64_t WholeFramesByFfprobe(const std::string& path)
{
    const std::string sizes =
        RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 " + ShellQuoted(path));
    int64_t n = 0;
    std::istringstream in(sizes);
    // A frame cut short comes out as a smaller packet, so comparing the whole line with 144000,
    // the size of a 625/50 frame, leaves it out of the count.
    for (std::string line; std::getline(in, line);) n += line == "144000";
    return n;
}

// Both panels are children of owner, which deletes them. Declare this before the graph that uses
// the windows, so that the graph is destroyed first.
struct PlayerWindows {
    QWidget owner;
    QWidget* video = new QWidget(&owner);
    QWidget* meta = new QWidget(&owner);
    PlayerWindows()
    {
        owner.resize(800, 700);
        video->setGeometry(0, 0, 768, 576);
        meta->setGeometry(0, 580, 768, 100);
        owner.show();
    }
};

// The frame the player's panel took after the last seek, once it is the one expected.
int64_t ShownFrame(CDVPlayerGraph& g, int64_t expect, DVPackTable* packs)
{
    int64_t f = -1;
    QElapsedTimer t;
    t.start();
    // Runs the event loop between polls, for at most 30 seconds. On a timeout the last frame
    // number seen is returned, so the caller's assertion shows which frame was there instead. The
    // packs come from the same call as that number.
    while (t.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        g.GetCurrentPackTable(nullptr, &f, packs);
        if (f == expect) break;
        QThread::msleep(5);
    }
    return f;
}

Outcome AviToRawTruncatedAvi(const std::string& in, const std::string& out, int inputType)
{
    OwnerWindow window;
    QString error;
    CNewOutputFile file;
    const FileHandle h = CDVAviToRawGraph::CreateOutput(QTruncatedAvi(in), QTruncatedAvi(out), file, &error);
    EXPECT_NE(h, nullptr) << error.toStdString();
    // If Build fails, the outcome keeps its default value and is still handed to FinishOutput.
    Outcome o;
    {
        // The inner scope destroys the job before FinishOutput deals with the file it was writing
        // to.
        CDVAviToRawGraph job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        const HRESULT hr = job.Build(QTruncatedAvi(in), h, inputType);
        EXPECT_EQ(hr, S_OK) << job.GetErrorText().toStdString();
        if (SUCCEEDED(hr)) o = RunJob(job);
    }
    CDVAviToRawGraph::FinishOutput(o.code, file);
    return o;
}

} // namespace

TEST(TruncatedAvi, WholeFramesOfAFileWithoutItsIndexPlayExportAndConvert)
{
    const std::string dir = ScratchDir("truncated_avi");
    const std::string raw = dir + "/clip.dv", type2 = dir + "/type2.avi", type1 = dir + "/type1.avi";
    RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i "
               "sine=sample_rate=48000 -t 1.6 -target pal-dv -metadata creation_time=2015-06-01T12:00:00 "
               "-timecode 10:00:00:00 " +
               ShellQuoted(raw));
    RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(raw) + " -map 0:v -map 0:a -c:v copy -c:a pcm_s16le " +
               ShellQuoted(type2));
    const std::vector<Frame> frames = ReadDvFrames(raw);
    // 1.6 seconds at 25 frames per second give 40 frames; the limits and the timecode check below
    // rely on this number.
    ASSERT_EQ(frames.size(), 40u);
    WriteType1(frames, type1);
    const auto t2 = ReadAll(type2), t1 = ReadAll(type1);
    // Each offset is where an index chunk starts, so a copy of that many bytes ends just before
    // it. Cutting type 1 at idx1 keeps its ix00 chunk, while cutting at ix00 loses both.
    const size_t t2Idx1 = FindTruncatedAvi(t2, "idx1", FindTruncatedAvi(t2, "movi")), t1Ix = FindTruncatedAvi(t1, "ix00", FindTruncatedAvi(t1, "movi"));
    const size_t t1Idx1 = FindTruncatedAvi(t1, "idx1", t1Ix);
    ASSERT_NE(t2Idx1, std::string::npos);
    ASSERT_NE(t1Ix, std::string::npos);
    ASSERT_NE(t1Idx1, std::string::npos);

    // The size is the number of bytes kept. 11/20 keeps 55 percent of the file, roughly 22 of the
    // 40 frames. Stopping 1000 bytes before idx1 breaks the last chunk of the movie list, and
    // ffprobe decides whether that costs a video frame.
    struct Case {
        const char* name;
        const std::vector<uint8_t>* bytes;
        int type;
        size_t size;
    } cases[] = {
        {"type2_no_idx1", &t2, 2, t2Idx1},
        {"type2_cut_mid_file", &t2, 2, t2.size() * 11 / 20},
        {"type2_cut_in_last_chunk", &t2, 2, t2Idx1 - 1000},
        {"type1_no_idx1", &t1, 1, t1Idx1},
        {"type1_no_indexes", &t1, 1, t1Ix},
        {"type1_cut_mid_file", &t1, 1, t1.size() * 11 / 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name + ".avi";
        Write(path, *c.bytes, c.size);
        const int64_t whole = WholeFramesByFfprobe(path);
        // Guards the reference itself: a failed ffprobe run would give 0. The upper limit of 40
        // also keeps the later lookups in frames within range.
        ASSERT_GT(whole, 5);
        ASSERT_LT(whole, 41);

        // The player: the frame count, and the last whole frame on screen with its own timecode.
        {
            PlayerWindows w;
            CDVPlayerGraph g;
            g.m_hwndVideo = w.video;
            g.m_hwndMeta = w.meta;
            g.m_hwndOwner = &w.owner;
            ASSERT_EQ(g.Build(QTruncatedAvi(path), 0, c.type == 1 ? DVFT_AVI_TYPE1 : DVFT_AVI_TYPE2, 2, 0, 1, 90, 0, false, 700,
                              100),
                      S_OK)
                << g.ErrorText().toStdString();
            int64_t count = 0;
            ASSERT_EQ(g.GetFrameCount(&count), S_OK);
            EXPECT_EQ(count, whole);
            ASSERT_EQ(g.Pause(), S_OK);
            // Frame numbers start at 0, so whole - 1 is the last frame that can be shown.
            ASSERT_EQ(g.SeekToFrame(whole - 1), S_OK);
            DVPackTable packs;
            ASSERT_EQ(ShownFrame(g, whole - 1, &packs), whole - 1);
            ASSERT_TRUE(packs.Has(0x13));
            const auto& tc = packs.Pack(0x13);
            // The clip starts at 10:00:00:00 and lasts under a minute, so seconds and frames alone
            // give the frame number. Frame 39 carries 1 second and 14 frames: 1 * 25 + 14 = 39.
            // The masks select the tens digit of each BCD byte.
            EXPECT_EQ(dv::Bcd(tc[2], 0x70) * 25 + dv::Bcd(tc[1], 0x30), whole - 1);
            g.Stop();
        }
        // The CSV export: a row for each whole frame.
        {
            CDVFile f;
            ASSERT_NE(f.Open(QTruncatedAvi(path), false), kNoFile);
            const std::string csv = dir + "/" + c.name + ".csv";
            ASSERT_TRUE(f.ExportCsv(QTruncatedAvi(csv), false, 0, nullptr)) << f.m_lastError;
            const std::string text = [&] {
                const auto b = ReadAll(csv);
                return std::string(b.begin(), b.end());
            }();
            // Counts line ends, so an additional heading line would make this fail.
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), whole);
        }
        // Back to raw DV: the whole frames, as FFmpeg reads them, are the recorded ones.
        {
            const std::string out = dir + "/" + c.name + ".dv";
            const Outcome o = AviToRawTruncatedAvi(path, out, c.type);
            EXPECT_EQ(o.code, EC_COMPLETE);
            const auto got = FfmpegVideoFrames(out, 144000, dir);
            // Must stay fatal: the loop indexes frames by the position in got. A cut only removes
            // frames from the end, so equal positions mean the same recorded frame.
            ASSERT_EQ(int64_t(got.size()), whole);
            for (size_t i = 0; i < got.size(); ++i) {
                std::string where;
                ASSERT_TRUE(SameCameraAndVideoBlocks(frames[i], got[i], &where)) << "frame " << i << ": " << where;
            }
        }
        // Into the other AVI type.
        {
            OwnerWindow window;
            const std::string out = dir + "/" + c.name + "_converted.avi";
            CDVFile input;
            // The source is opened before the job runs because FinishOutput takes it together with
            // the outcome.
            ASSERT_NE(input.Open(QTruncatedAvi(path), false), kNoFile);
            Outcome o;
            {
                CDVConvertGraph job;
                job.SetNotifyWindow(&window, WM_APP + 6);
                ASSERT_EQ(job.Build(QTruncatedAvi(path), QTruncatedAvi(out), c.type == 1 ? 2 : 1, 0), S_OK) << job.GetErrorText().toStdString();
                o = RunJob(job);
            }
            EXPECT_EQ(CDVConvertGraph::FinishOutput(o.code, QTruncatedAvi(out), input).toStdString(), "Conversion complete.");
            EXPECT_EQ(WholeFramesByFfprobe(out), whole);
        }
    }

    // Cut inside the header: refused, with a text that says the file is incomplete.
    struct Refused {
        // Three depths of cut into the type-2 file. At 2000 bytes the open fails with reason 3 and
        // no added explanation; at 5000 bytes it is reason 6, reported as incomplete. The last
        // keeps 100 bytes from "movi" on, far less than one 144000-byte frame, so there is nothing
        // whole to play.
        size_t size;
        const char* text;
    } refused[] = {
        {2000, "Could not load AVI file (reason 3)"},
        {5000, "Could not load AVI file (reason 6): the file is incomplete (its index is missing)"},
        {FindTruncatedAvi(t2, "movi") + 100, "Could not load AVI file (reason 6): the file is incomplete (its index is missing)"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.size);
        const std::string path = dir + "/header_cut.avi";
        Write(path, t2, r.size);
        PlayerWindows w;
        CDVPlayerGraph g;
        g.m_hwndVideo = w.video;
        g.m_hwndMeta = w.meta;
        g.m_hwndOwner = &w.owner;
        EXPECT_EQ(g.Build(QTruncatedAvi(path), 0, DVFT_AVI_TYPE2, 2, 0, 1, 90, 0, false, 700, 100), E_FAIL);
        // Compares the entire text, so a change to the wording or the reason number has to be made
        // here too.
        EXPECT_EQ(g.ErrorText().toStdString(), r.text);
    }
}
