// The DV AVI splitter on real files: where it cuts, what each file holds (FFmpeg's reading of its frames
// against the input's), how the files are named, stamped and dated, its log and batch list, pre-roll,
// both AVI types, and how it ends when the disk fills, the user cancels or the input has nothing to split.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QThread>

#include "dv/DVFile.h"
#include "dv/DVFileWriterGraph.h"
#include "dv/DVSplitter.h"
#include "platform/graph/FileWriter.h"
#include "tests/common/SmallDisk.h"
#include "tests/dv/AviTestFiles.h"
#include "tests/common/JobTestSupport.h"
#include "tests/common/Waiting.h"

using namespace jobtest;
using vokt::test::Frame;
using vokt::test::Media;
using vokt::test::ReadAll;
using vokt::test::ReadDvFrames;
using vokt::test::ReadFirstDvFrame;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;
using vokt::test::WriteAll;

namespace {

QString QSplitter(const std::string& s) { return QString::fromStdString(s); }

// The owner window: each notification of the graphs goes to the splitter, as the main window does.
class SplitOwner : public QObject, public CMessageTarget {
public:
    SplitOwner() : CMessageTarget(this) {}
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    CDVSplitter* splitter = nullptr;
    bool done = false;
    HRESULT failure = S_OK;

protected:
    LRESULT OnWindowMessage(UINT, WPARAM, LPARAM lParam) override
    {
        if (!splitter || done || FAILED(failure)) return 0;
        bool d = false;
        const HRESULT hr = splitter->OnGraphEvent(lParam, &d);
        if (FAILED(hr)) failure = hr;
        done = d;
        return 0;
    }
};

struct Options {
    int32_t naming = NameByTimecode, trigger = SplitOnTimecode, threshold = 1, preroll = 0, pivot = 90;
};

struct SplitResult {
    HRESULT start = E_FAIL;
    HRESULT failure = S_OK;
    bool done = false;
    bool noFiles = false;
    std::string error;
    std::vector<std::string> files;
    std::string log, list;
};

// Splits as the main window does; `stopWhen` (optional) ends the run early, and the splitter is deleted.
SplitResult Split(const std::string& input, const std::string& base, const Options& o = {},
                  const QString& reel = QStringLiteral("Tape"),
                  std::function<bool(CDVSplitter&)> stopWhen = nullptr)
{
    SplitOwner owner;
    SplitResult r;
    {
        CDVSplitter s;
        owner.splitter = &s;
        s.SetOptions(o.naming, o.trigger, o.threshold, o.preroll, o.pivot);
        s.SetNotifyWindow(&owner, WM_APP + 6);
        s.SetOutputPath(reel);
        r.start = s.Start(QSplitter(base), QSplitter(input));
        r.error = s.ErrorText().toStdString();
        r.noFiles = s.NoSplitFiles();
        if (FAILED(r.start)) return r;
        EXPECT_GT(s.GetFramesDone(), 0);
        EXPECT_EQ(s.RunSourceGraph(), S_OK);
        QElapsedTimer t;
        t.start();
        while (!owner.done && SUCCEEDED(owner.failure) && t.elapsed() < 60000) {
            vokt::test::ProcessEventsOrSleep(2);
            if (stopWhen && stopWhen(s)) break;
        }
        r.done = owner.done;
        r.failure = owner.failure;
        r.error = s.ErrorText().toStdString();
        for (const QString& f : s.FinishedFiles()) r.files.push_back(f.toStdString());
        r.log = s.LogPath().toStdString();
        r.list = s.ListPath().toStdString();
    }
    return r;
}

std::string Text(const std::string& path)
{
    const auto b = ReadAll(path);
    return {b.begin(), b.end()};
}

// The text of a "Tdat" entry in the file's bytes, up to its zero.
std::string TdatEntry(const std::string& path, const char* id)
{
    const std::string b = Text(path);
    const size_t at = b.find(std::string("Tdat"));
    if (at == std::string::npos) return "<no Tdat>";
    const size_t e = b.find(id, at);
    if (e == std::string::npos) return "<no entry>";
    return std::string(b.c_str() + e + 8);
}

std::vector<Frame> Slice(const std::vector<Frame>& all, size_t from, size_t to)
{
    return {all.begin() + long(from), all.begin() + long(to)};
}

int64_t ModifiedSeconds(const std::string& path)
{
    return std::stoll(RunCommand("stat -c %Y " + ShellQuoted(path)));
}

int64_t LocalSeconds(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s)).toSecsSinceEpoch();
}

} // namespace

TEST(DVSplit, ANewTapeSplitsIntoFilesNamedByTimecodeWithTheFramesOfTheirScenes)
{
    const std::string dir = ScratchDir("split-tape");
    const std::string input = Media("split_ab_type2.avi");
    const auto frames = ReadDvFrames(Media("split_ab.dv"));
    ASSERT_EQ(frames.size(), 120u);
    const SplitResult r = Split(input, dir + "/clip.avi");
    ASSERT_EQ(r.start, S_OK) << r.error;
    ASSERT_TRUE(r.done) << r.error;
    const std::vector<std::string> expected = {dir + "/clip 10.00.00.00.avi", dir + "/clip 09.00.00.00.avi"};
    ASSERT_EQ(r.files, expected);
    EXPECT_EQ(vokt::test::VisibleNames(QSplitter(dir)),
              QStringList({"clip 09.00.00.00.avi", "clip 10.00.00.00.avi", "clip.csv", "clip.log"}));

    const char* reels[] = {"Tape", "TapeA"}; // the timecode ran backwards: a new tape
    const char* starts[] = {"10:00:00:00", "09:00:00:00"};
    const int64_t times[] = {LocalSeconds(2022, 6, 1, 10, 0, 0), LocalSeconds(2022, 7, 15, 18, 30, 0)};
    long total = 0;
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i]);
        const std::string streams = FfprobeStreams(expected[i]);
        EXPECT_NE(streams.find("dvvideo|video|60"), std::string::npos) << streams;
        EXPECT_NE(streams.find("pcm_s16le|audio|"), std::string::npos) << "a type-2 input gives type-2 files";
        const auto got = FfmpegVideoFrames(expected[i], 144000, dir);
        total += long(got.size());
        EXPECT_TRUE(got == Slice(frames, 60 * i, 60 * i + 60)) << "the scene's frames, byte for byte";
        EXPECT_EQ(TdatEntry(expected[i], "tc_O"), starts[i]);
        EXPECT_EQ(TdatEntry(expected[i], "tc_A"), starts[i]);
        EXPECT_EQ(TdatEntry(expected[i], "rn_O"), reels[i]);
        EXPECT_EQ(TdatEntry(expected[i], "rn_A"), reels[i]);
        EXPECT_EQ(Text(expected[i]).find("VoKt"), std::string::npos) << "the placeholder became the list";
        EXPECT_EQ(ModifiedSeconds(expected[i]), times[i]) << "the file time is the recording time";
        EXPECT_EQ(vokt::test::FfmpegDecodeErrors(expected[i]), "");
    }
    EXPECT_EQ(total, long(vokt::test::FfprobePacketCounts(input).front()));

    const std::string log = Text(dir + "/clip.log");
    for (const char* line : {"Split file #1 created\r\nFile name: ", "Start TC: 10:00:00:00\r\n",
                             "End TC: 10:00:02:09\r\n\r\n", "Split file #2 created\r\n", "Start TC: 09:00:00:00\r\n",
                             "End TC: 09:00:02:09\r\n\r\n", "Split ended on "})
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
    // The editor's list as capture writes it: one row per file, no header.
    EXPECT_EQ(Text(dir + "/clip.csv"), "Tape,10:00:00:00,10:00:02:09," + expected[0] + ",2022-06-01,10:00:00\r\n" +
                                           "TapeA,09:00:00:00,09:00:02:09," + expected[1] + ",2022-07-15,18:30:00\r\n");

    // Again into the same folder: every name is taken, so each gets a number.
    const SplitResult again = Split(input, dir + "/clip.avi");
    ASSERT_TRUE(again.done) << again.error;
    EXPECT_EQ(again.files, (std::vector<std::string>{dir + "/clip 10.00.00.00 (1).avi", dir + "/clip 09.00.00.00 (1).avi"}));
    EXPECT_EQ(again.log, dir + "/clip (1).log");
    EXPECT_EQ(again.list, dir + "/clip (1).csv");
}

TEST(DVSplit, ScenesOfTheSameNameEachKeepAFileWhileTheOneBeforeIsStillBeingFlushed)
{
    // Frames without user bits name every file alike: the second file's name must pass over the one the
    // first is still on its way to behind the split.
    const std::string dir = ScratchDir("split-same-name");
    const auto frames = ReadDvFrames(Media("split_ab.dv"));
    ASSERT_EQ(frames.size(), 120u);
    Options o;
    o.naming = NameByUserBits;
    const SplitResult r = Split(Media("split_ab_type2.avi"), dir + "/clip.avi", o);
    ASSERT_TRUE(r.done) << r.error;
    const std::vector<std::string> expected = {dir + "/clip --.--.--.--.avi", dir + "/clip --.--.--.-- (1).avi"};
    ASSERT_EQ(r.files, expected);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_TRUE(FfmpegVideoFrames(expected[i], 144000, dir) == Slice(frames, 60 * i, 60 * i + 60));
        EXPECT_EQ(TdatEntry(expected[i], "tc_O"), i == 0 ? "10:00:00:00" : "09:00:00:00");
    }
}

TEST(DVSplit, TypeOneGivesTypeOneAndPrerollDropsTheStartOfEveryScene)
{
    const std::string dir = ScratchDir("split-type1");
    const auto frames = ReadDvFrames(Media("split_ab.dv"));
    const std::string input = dir + "/in.avi";
    ASSERT_TRUE(vokt::test::WriteDvAvi(input, frames, 1));
    Options o;
    o.naming = NameBySequence;
    o.preroll = 2;
    QDir().mkpath(QSplitter(dir + "/out"));
    QDir().mkpath(QSplitter(dir + "/none"));
    const SplitResult r = Split(input, dir + "/out/part.avi", o, QString());
    ASSERT_TRUE(r.done) << r.error;
    ASSERT_EQ(r.files, (std::vector<std::string>{dir + "/out/part 0001.avi", dir + "/out/part 0002.avi"}));
    for (size_t i = 0; i < 2; ++i) {
        const std::string bytes = Text(r.files[i]);
        EXPECT_EQ(bytes.substr(bytes.find("strh") + 8, 4), "iavs") << "one interleaved stream";
        // Two seconds of 25 frames go at the start of each scene.
        const auto got = FfmpegVideoFrames(r.files[i], 144000, dir);
        EXPECT_TRUE(got == Slice(frames, 60 * i + 50, 60 * i + 60)) << r.files[i];
        EXPECT_EQ(TdatEntry(r.files[i], "tc_O"), i == 0 ? "10:00:02:00" : "09:00:02:00");
        EXPECT_EQ(TdatEntry(r.files[i], "rn_O"), "");
    }
    const std::string log = Text(r.log);
    EXPECT_NE(log.find("Start TC: 10:00:02:00"), std::string::npos) << log;

    // A pre-roll longer than every scene leaves nothing to split.
    o.preroll = 3;
    const SplitResult none = Split(input, dir + "/none/part.avi", o);
    EXPECT_TRUE(FAILED(none.start));
    EXPECT_TRUE(none.noFiles);
    EXPECT_EQ(none.error, "No frames were found in the input file after applying pre-roll delay.");
    EXPECT_TRUE(vokt::test::VisibleNames(QSplitter(dir + "/none")).isEmpty());
}

TEST(DVSplit, AFullDiskEndsTheSplitWithoutAHalfWrittenFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string scratch = ScratchDir("split-full"), disk = scratch + "/disk";
    const std::string input = Media("split_ab_type2.avi");
    auto child = [&] {
        // Room for the first file (8.9 MB) but not the second; where only a limit per file can be
        // had, room for neither.
        auto kind = vokt::test::MakeSmallDisk(disk, 12 * 1024 * 1024);
        if (kind == vokt::test::SmallDisk::FileSizeLimit) kind = vokt::test::MakeSmallDisk(disk, 6 * 1024 * 1024);
        if (kind == vokt::test::SmallDisk::None) std::_Exit(0);
        const SplitResult r = Split(input, disk + "/clip.avi");
        if (r.start != S_OK) std::_Exit(2);
        if (SUCCEEDED(r.failure) || r.done) std::_Exit(3);
        if (r.error != "Failed while writing output file") std::_Exit(4);
        // The finished file, the log with its error and the batch list of the finished file; nothing of the
        // one that failed (without a finished file, no batch list either).
        QStringList expected = {"clip.log"};
        if (kind == vokt::test::SmallDisk::Tmpfs) expected = QStringList{"clip 10.00.00.00.avi", "clip.csv", "clip.log"};
        if (vokt::test::VisibleNames(QSplitter(disk)) != expected) std::_Exit(5);
        if (kind == vokt::test::SmallDisk::Tmpfs && FfmpegVideoFrames(disk + "/clip 10.00.00.00.avi", 144000, scratch).size() != 60)
            std::_Exit(7);
        if (Text(disk + "/clip.log").find("Error: Failed while writing output file") == std::string::npos)
            std::_Exit(6);
        std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(DVSplit, ACancelKeepsTheFinishedFilesAndNeverNamesTheOneBeingWritten)
{
    const std::string dir = ScratchDir("split-cancel");
    const SplitResult r = Split(Media("dv625_scenes6_type2.avi"), dir + "/clip.avi", {}, QStringLiteral("Tape"),
                                [](CDVSplitter& s) { return s.FinishedFiles().size() == 1; });
    ASSERT_EQ(r.files.size(), 1u) << r.error;
    EXPECT_FALSE(r.done);
    const QStringList names = vokt::test::VisibleNames(QSplitter(dir));
    EXPECT_TRUE(names.contains("clip 08.00.00.00.avi"));
    if (names.contains("clip 09.30.10.00.avi")) {
        // It was complete before the cancel came: then it is whole.
        EXPECT_EQ(FfmpegVideoFrames(dir + "/clip 09.30.10.00.avi", 144000, dir).size(), 150u);
    }
    EXPECT_NE(Text(r.log).find("Split cancelled"), std::string::npos);
}

TEST(DVSplit, InputsWithNothingToSplitEndWithTheirReasonAndCreateNothing)
{
    const std::string dir = ScratchDir("split-nothing");
    auto frames = ReadDvFrames(Media("split_ab.dv"));
    frames.resize(20);
    // Frames without the VAUX source pack are no DV video to the splitter.
    auto blank = [](Frame& f) {
        for (size_t s = 0; s < f.size() / 12000; ++s)
            for (int b : {1, 2, 3, 4, 5})
                for (size_t i = 0; i < 80; ++i)
                    if (f[s * 12000 + b * 80 + i] == 0x60) f[s * 12000 + b * 80 + i] = 0xFF;
    };
    struct Case {
        const char* what;
        std::function<void(std::vector<Frame>&)> change;
        size_t framesWritten; // of the one file, or 0 for none
        const char* error;
    } cases[] = {
        {"only the last frame lacks it: its end comes with the reading graph's end", [&](auto& f) { blank(f.back()); },
         19, nullptr},
        {"no frame has it", [&](auto& f) { for (auto& x : f) blank(x); }, 0, "No frames were found in the input file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto input = frames;
        c.change(input);
        const std::string path = dir + "/in.avi", out = dir + "/out" + std::to_string(&c - cases);
        QDir().mkpath(QSplitter(out));
        ASSERT_TRUE(vokt::test::WriteDvAvi(path, input, 1));
        QElapsedTimer t;
        t.start();
        const SplitResult r = Split(path, out + "/clip.avi");
        EXPECT_LT(t.elapsed(), 20000) << "no thirty-second wait";
        if (c.framesWritten) {
            ASSERT_TRUE(r.done) << r.error;
            ASSERT_EQ(r.files.size(), 1u);
            EXPECT_EQ(FfmpegVideoFrames(r.files[0], 144000, dir).size(), c.framesWritten);
        } else {
            EXPECT_TRUE(r.noFiles);
            EXPECT_EQ(r.error, c.error);
            EXPECT_TRUE(vokt::test::VisibleNames(QSplitter(out)).isEmpty());
        }
    }
    // A truncated AVI and a file that is no AVI: the reading graph cannot be built.
    const auto whole = ReadAll(Media("split_ab_type2.avi"));
    const std::string truncated = dir + "/truncated.avi";
    ASSERT_TRUE(WriteAll(truncated, std::vector<uint8_t>(whole.begin(), whole.begin() + 4000)));
    QDir().mkpath(QSplitter(dir + "/bad"));
    for (const std::string& in : {truncated, Media("h264_aac.mp4")}) {
        const SplitResult r = Split(in, dir + "/bad/clip.avi");
        EXPECT_TRUE(FAILED(r.start)) << in;
        EXPECT_FALSE(r.noFiles);
        EXPECT_TRUE(r.error.starts_with("Could not load AVI file (reason ")) << r.error;
        EXPECT_TRUE(r.error.ends_with(") (sink)")) << r.error;
    }
    EXPECT_TRUE(vokt::test::VisibleNames(QSplitter(dir + "/bad")).isEmpty());
}

TEST(DVSplit, NamesReelsAndTheWriterGraphsTypes)
{
    // Reel names after each new tape.
    struct Reel {
        int counter;
        const char* name;
    } reels[] = {{0, "TapeA"}, {25, "TapeZ"}, {26, "TapeAA"}, {701, "TapeZZ"}, {702, "TapeA"}};
    for (const Reel& r : reels) EXPECT_EQ(CDVSplitter::ReelNameAfter("Tape", r.counter), r.name) << r.counter;

    // File-name suffixes from the next frame in the queue.
    Frame f = ReadFirstDvFrame(Media("split_ab.dv")); // 10:00:00:00, 2022-06-01 10:00:00, no user bits
    auto named = [&](int32_t naming, const Frame& frame, int32_t pivot) {
        CDVFrameQueue q;
        EXPECT_TRUE(q.Create(4));
        q.SetFormat(uint32_t(frame.size()), 400000);
        q.Push(CDVFrameQueue::Frame, frame.data(), 0);
        q.StartReading();
        return CDVSplitter::NameSuffix(naming, 7, q, pivot).toStdString();
    };
    Frame bare = f; // no timecode, date or user bits
    for (size_t i = 0; i + 5 <= bare.size(); ++i) {
        const size_t block = (i % 12000) / 80;
        if (block >= 1 && block <= 5 && (bare[i] == 0x13 || bare[i] == 0x62 || bare[i] == 0x63)) bare[i] = 0xFF;
    }
    Frame old = f; // recorded in 89
    for (size_t i = 0; i + 5 <= old.size(); ++i)
        if ((i % 12000) / 80 >= 1 && (i % 12000) / 80 <= 5 && old[i] == 0x62) old[i + 4] = 0x89;
    EXPECT_EQ(named(NameBySequence, f, 90), " 0007");
    EXPECT_EQ(named(NameByTimecode, f, 90), " 10.00.00.00");
    EXPECT_EQ(named(NameByTimecode, bare, 90), " --.--.--.--");
    EXPECT_EQ(named(NameByDateTime, f, 90), " 2022-06-01 10.00.00");
    EXPECT_EQ(named(NameByDateTime, bare, 90), " -------- --.--.--");
    EXPECT_EQ(named(NameByDateTime, old, 90), " 2089-06-01 10.00.00");
    EXPECT_EQ(named(NameByDateTime, old, 85), " 1989-06-01 10.00.00");
    EXPECT_EQ(named(NameByUserBits, f, 90), " --.--.--.--");

    // The editors' list holds the reel name within its 40 bytes, cut at a character.
    const std::string longReel = std::string(37, 'R') + "\xC3\xA9" + "AB"; // 41 bytes
    const auto list = BuildTdatList("10:00:00:00", longReel);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&list[72])), std::string(37, 'R') + "\xC3\xA9");
    EXPECT_EQ(list[111], 0);
    const auto cut = BuildTdatList("", std::string(38, 'R') + "\xC3\xA9");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&cut[120])), std::string(38, 'R'));

    // The writer graph takes AVI types 1 and 2 only.
    CDVFrameQueue q;
    ASSERT_TRUE(q.Create(4));
    for (int32_t type : {0, 3}) {
        QString text;
        CDVFileWriterGraph w;
        w.SetOwnerText(&text);
        EXPECT_EQ(w.Build(QStringLiteral("/nowhere/x.avi"), &q, type), E_FAIL);
        EXPECT_EQ(text, "Illegal DV AVI file type (source)");
    }
}

// A writer graph torn down before its stream ended (a cancelled split or copy): the abort of the queue ends
// the stream like a last frame would, but the file must not take its name with the frames it has. One
// that reached its end keeps them all.
TEST(DVFileWriter, TornDownBeforeItsEndLeavesNoFileAndAfterItsEndAWholeOne)
{
    const auto frames = ReadDvFrames(Media("split_ab.dv"));
    ASSERT_GE(frames.size(), 12u);
    const QString dir = QString::fromStdString(ScratchDir("writer-teardown"));
    for (const bool ended : {false, true}) {
        SCOPED_TRACE(ended ? "ended" : "torn down");
        const QString out = dir + (ended ? "/whole.avi" : "/cut.avi");
        CDVFrameQueue q;
        ASSERT_TRUE(q.Create(32));
        q.SetFormat(uint32_t(frames[0].size()), 400000);
        q.StartWriting();
        for (size_t i = 0; i < 10; ++i) q.Push(CDVFrameQueue::Frame, frames[i].data(), 0);
        if (ended) q.Push(CDVFrameQueue::EndOfStream, nullptr, 0);
        {
            auto writer = std::make_unique<CDVFileWriterGraph>();
            ASSERT_EQ(writer->Build(out, &q, 2), S_OK);
            ASSERT_TRUE(SUCCEEDED(writer->Run()));
            // Every frame in the file (and, with the end queued, the end reached) before the teardown.
            CFileWriter* file = nullptr;
            ComPtr<IEnumFilters> e;
            ASSERT_EQ(writer->Graph()->EnumFilters(&e), S_OK);
            ULONG got = 0;
            for (ComPtr<IBaseFilter> f; !file && e->Next(1, &f, &got) == S_OK && got == 1;)
                file = dynamic_cast<CFileWriter*>(f.Get());
            ASSERT_NE(file, nullptr);
            const LONGLONG frameBytes = LONGLONG(frames[0].size());
            EXPECT_TRUE(vokt::test::WaitUntil([&] { return file->FileSize() >= 10 * frameBytes; }))
                << file->FileSize();
            if (ended) {
                long code = 0;
                LONG_PTR param = 0;
                EXPECT_TRUE(vokt::test::WaitUntil([&] { return writer->GetCompletionEvent(&code, &param); }));
                EXPECT_EQ(code, EC_COMPLETE);
            }
        }
        EXPECT_EQ(QFile::exists(out), ended);
        if (ended) {
            EXPECT_EQ(vokt::test::FfprobePacketCounts(out.toStdString()).front(), 10);
        }
    }
}
