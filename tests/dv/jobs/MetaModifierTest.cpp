// The DV metadata modifier on real files of both systems in both AVI types and in MOV, checked with cmp
// (what differs) and mediainfo (what the camera data now say); the rewriting rules on single frames; the
// editors' start timecode; and the ways the job fails or is cancelled.
#include <QFile>
#include <QThread>
#include <set>

#include "dv/DVMetaModifier.h"
#include "foundation/DVPacks.h"
#include "dv/DVSplitRules.h"
#include "tests/common/SmallDisk.h"
#include "tests/dv/AviTestFiles.h"
#include "tests/common/JobTestSupport.h"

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

QString QMetaModifier(const std::string& s) { return QString::fromStdString(s); }

// Runs an opened modifier to its end as the main window does; true when it succeeded.
bool RunModifier(CDVMetaModifier& m)
{
    // The job gets a window to notify, but the end is found by polling IsRunning, so no message
    // has to be dispatched here.
    OwnerWindow window;
    m.SetNotifyWindow(&window, WM_APP + 7);
    if (!m.Start()) return false;
    QElapsedTimer t;
    // The 60 second limit turns a job that hangs into a failed expectation instead of a test run
    // that never ends.
    t.start();
    while (m.IsRunning() && t.elapsed() < 60000) QThread::msleep(2);
    EXPECT_FALSE(m.IsRunning());
    // The end of the thread alone says nothing about success; only a stage of none does.
    return m.Stage() == kStageNone;
}

std::string MediaInfo(const std::string& path, const std::string& inform)
{
    // The single quotes keep the shell from interpreting the percent signs and semicolons of the
    // template. Trailing line ends are stripped so that callers can compare with plain text.
    std::string out = RunCommand("mediainfo --Inform='" + inform + "' " + ShellQuoted(path));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Offsets where the files differ, as cmp lists them (0-based).
std::vector<uint64_t> DifferencesMetaModifier(const std::string& a, const std::string& b)
{
    std::vector<uint64_t> out;
    // cmp reports a difference in length only on its error stream, which is dropped here, so
    // callers have to compare the file sizes themselves.
    const std::string listing = RunCommand("cmp -l " + ShellQuoted(a) + " " + ShellQuoted(b) + " 2>/dev/null");
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        uint64_t offset = 0;
        // Each line of cmp -l holds a 1-based decimal offset and two octal byte values. Only the
        // offset is read, and 1 is taken off to make it a file position.
        if (fields >> offset) out.push_back(offset - 1);
    }
    return out;
}

// True when the byte of a frame is part of a subcode, VAUX or AAUX pack.
bool IsPackByte(size_t inFrame)
{
    // A frame is a row of 12000-byte sequences, each made of 150 blocks of 80 bytes. Frame offset
    // 12094, for example, is 94 bytes into the second sequence: block 1, byte 14.
    const size_t block = (inFrame % 12000) / 80, b = inFrame % 80;
    // Subcode blocks hold six 8-byte sync blocks from byte 6 on, and the pack is the first five
    // bytes of each. Byte 14 gives (14 - 6) % 8 = 0, the identifier of the second sync block's
    // pack; bytes 11 to 13 belong to no pack.
    if (block == 1 || block == 2) return b >= 6 && (b - 6) % 8 < 5 && b < 6 + 8 * 6;
    // Fifteen packs of five bytes fill bytes 3 to 77; the last two bytes of the block are not part
    // of a pack.
    if (block >= 3 && block <= 5) return b >= 3 && b < 78;
    // Audio blocks come every 16 blocks from block 6 to block 134, nine in a sequence, and each
    // has a single pack behind its three-byte header.
    if (block >= 6 && (block - 6) % 16 == 0) return b >= 3 && b < 8;
    return false;
}

// The video packets' file offsets and sizes, as ffprobe gives them.
std::vector<std::pair<uint64_t, uint64_t>> VideoPackets(const std::string& path)
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const std::string listing = RunCommand(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of csv=p=0 " + ShellQuoted(path));
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        uint64_t size = 0, pos = 0;
        // ffprobe prints the fields in its own order, size before position, whatever order the
        // command names them in. They are stored position first so that the pairs sort by file
        // offset.
        if (std::sscanf(line.c_str(), "%lu,%lu", &size, &pos) == 2) out.emplace_back(pos, size);
    }
    return out;
}

// Every difference lies in a pack of a frame, or in the given extra ranges.
void ExpectOnlyPackBytesDiffer(const std::string& in, const std::string& out,
                               const std::vector<std::pair<uint64_t, uint64_t>>& extra = {})
{
    const auto packets = VideoPackets(in);
    ASSERT_FALSE(packets.empty()) << in;
    const auto diffs = DifferencesMetaModifier(in, out);
    // An unchanged output must fail too, otherwise a job that did nothing would pass.
    EXPECT_FALSE(diffs.empty()) << "nothing changed in " << out;
    size_t bad = 0;
    for (uint64_t d : diffs) {
        bool ok = false;
        for (const auto& r : extra) ok = ok || (d >= r.first && d < r.first + r.second);
        // Pairing d with the largest size makes a packet that starts exactly at d sort before the
        // search key. With packets at 100 and 200, d = 100 finds the one at 200, and one step back
        // gives the packet at 100. The packets must be in ascending file order for this.
        auto it = std::upper_bound(packets.begin(), packets.end(), std::make_pair(d, UINT64_MAX));
        if (it != packets.begin()) {
            --it;
            ok = ok || (d < it->first + it->second && IsPackByte(d - it->first));
        }
        // Only the first three stray bytes are reported, so a badly damaged output doesn't flood
        // the log.
        if (!ok && ++bad <= 3) ADD_FAILURE() << out << ": byte " << d << " outside the frames' packs changed";
    }
}

// The timecode and date of a frame as the split rule reads them.
SplitFrameValues Values(const Frame& f) { return ReadSplitFrameValues(f.data(), uint32_t(f.size() / 12000), true); }

std::string TimecodeOf(const Frame& f)
{
    const auto v = Values(f);
    char t[32];
    // The semicolon marks drop-frame counting, which exists only in 525/60 material, so the flag
    // is used only for frames of 120000 bytes.
    std::snprintf(t, sizeof t, v.dropFrame && f.size() == 120000 ? "%02d:%02d:%02d;%02d" : "%02d:%02d:%02d:%02d",
                  v.timecode[0], v.timecode[1], v.timecode[2], v.timecode[3]);
    return t;
}

std::string DateOf(const Frame& f)
{
    const auto v = Values(f);
    char t[32];
    // The year is printed as its two stored digits, so 2000 and 2100 both read as 00.
    std::snprintf(t, sizeof t, "%02d-%02d-%02d %02d:%02d:%02d", v.year, v.month, v.day, v.hours, v.minutes, v.seconds);
    return t;
}

// Calls f on every pack (subcode, VAUX, AAUX) of a frame.
template <typename F> void ForEveryPack(Frame& frame, F&& f)
{
    // The callback gets a pointer into the frame itself and may change the pack in place. The
    // letter tells where the pack lies: S for subcode, V for VAUX, A for AAUX. Empty places are
    // visited as well, with 0xFF as their identifier. A sequence has 12 + 45 + 9 = 66 places.
    for (size_t s = 0; s < frame.size() / 12000; ++s) {
        uint8_t* seq = frame.data() + s * 12000;
        for (int b : {1, 2})
            for (int k = 0; k < 6; ++k) f(seq + b * 80 + 6 + 8 * k, 'S');
        for (int b : {3, 4, 5})
            for (int k = 0; k < 15; ++k) f(seq + b * 80 + 3 + 5 * k, 'V');
        for (int b : {6, 22, 38, 54, 70, 86, 102, 118, 134}) f(seq + b * 80 + 3, 'A');
    }
}

// Every timecode pack set to hh:mm:ss:ff (BCD, flags kept).
void SetTimecodes(Frame& frame, int h, int m, int s, int f)
{
    // Puts the tens in the upper four bits and the units in the lower ones, so 23 becomes 0x23.
    // Values have to be below 100.
    auto bcd = [](int v) { return uint8_t((v / 10) << 4 | (v % 10)); };
    ForEveryPack(frame, [&](uint8_t* p, char) {
        if (p[0] != 0x13) return;
        // The masks keep the flag bits above the digits: two in the frame and hour bytes, one in
        // the second and minute bytes. Bit 0x40 of the frame byte is the drop-frame flag, so the
        // counting mode of the source frame survives.
        p[1] = uint8_t((p[1] & 0xC0) | bcd(f));
        p[2] = uint8_t((p[2] & 0x80) | bcd(s));
        p[3] = uint8_t((p[3] & 0x80) | bcd(m));
        p[4] = uint8_t((p[4] & 0xC0) | bcd(h));
    });
}

void SetDates(Frame& frame, int yy, int mo, int d)
{
    ForEveryPack(frame, [&](uint8_t* p, char) {
        // The recording date is held twice, as pack 0x62 in the video data and 0x52 in the audio
        // data; both are set so that they agree.
        if (p[0] == 0x62 || p[0] == 0x52) SetDVDatePack(p, yy, mo, d);
    });
}

// Counts the packs of an identifier by where they are.
std::map<char, int> CountPacks(Frame& frame, uint8_t id)
{
    std::map<char, int> n;
    // Adding the comparison result creates a key for each place even when nothing matches, which
    // is why the expected maps list zero counts.
    ForEveryPack(frame, [&](uint8_t* p, char where) { n[where] += p[0] == id; });
    return n;
}

std::string TypeOneAvi(const std::string& raw, const std::string& out)
{
    EXPECT_TRUE(vokt::test::WriteDvAvi(out, ReadDvFrames(raw), 1));
    return out;
}

} // namespace

TEST(DVModify, CopiesOfBothSystemsInEveryContainerDifferOnlyInTheFramesPacks)
{
    const std::string dir = ScratchDir("modify-copy");
    struct Row {
        std::string input;
        const char* timecode; // as mediainfo shows the new first timecode
    };
    const std::vector<Row> rows = {
        {TypeOneAvi(Media("dv625.dv"), dir + "/t1_625.avi"), "01:02:03:04"},
        {Media("dv625_type2.avi"), "01:02:03:04"},
        {Media("dv625.mov"), "01:02:03:04"},
        {TypeOneAvi(Media("dv525.dv"), dir + "/t1_525.avi"), "01:02:03;04"},
        {Media("dv525_type2.avi"), "01:02:03;04"},
        {Media("dv525.mov"), "01:02:03;04"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.input);
        const bool mov = r.input.ends_with(".mov");
        const std::string out = dir + (mov ? "/out-mod.mov" : "/out-mod.avi");
        const auto before = ReadAll(r.input);
        {
            // The modifier lives in its own block so that it is gone, with its files closed,
            // before the output is examined.
            CDVMetaModifier m;
            // Mode 1 gives the first frame this exact value, here 01:02:03:04, and later frames
            // count on from it.
            m.SetTimecode(true, 1, 1, 2, 3, 4);
            m.SetDateTime(true, 1, 5, 6, 7, 8, 9, 10);
            m.SetInputPath(QMetaModifier(r.input));
            m.SetOutputPath(QMetaModifier(out));
            ASSERT_TRUE(m.Open()) << m.GetErrorText().toStdString();
            EXPECT_EQ(m.FrameCount(), int64_t(VideoPackets(r.input).size()));
            ASSERT_TRUE(RunModifier(m)) << m.GetErrorText().toStdString();
            EXPECT_EQ(m.FramesWritten(), m.FrameCount());
        }
        // Compared separately because the byte comparison below does not notice a difference in
        // length.
        EXPECT_EQ(QFile(QMetaModifier(out)).size(), QFile(QMetaModifier(r.input)).size());
        ExpectOnlyPackBytesDiffer(r.input, out);
        EXPECT_EQ(MediaInfo(out, "General;%Recorded_Date%"), "2005-06-07 08:09:10.000");
        EXPECT_EQ(MediaInfo(out, "Video;%TimeCode_FirstFrame%"), r.timecode);
        EXPECT_EQ(vokt::test::FfmpegDecodeErrors(out), "");
        EXPECT_EQ(ReadAll(r.input), before) << "the input is untouched";
    }
}

TEST(DVModify, InPlaceChangesOnlyTheFramesPacksAndKeepsTheEditorsListCurrent)
{
    const std::string dir = ScratchDir("modify-inplace");
    // Our own type 1 with the editors' start timecode list, and FFmpeg's type 2 without one.
    const std::string withTdat = dir + "/tdat.avi", original = dir + "/original.avi";
    // This source has its start timecode list added next; the other source of the loop, the type 2
    // file, has none. Together they cover updating a list and not creating one.
    ASSERT_TRUE(vokt::test::WriteDvAvi(withTdat, ReadDvFrames(Media("dv625.dv")), 1, std::string(139, 'v')));
    {
        CDVFile f;
        ASSERT_NE(f.Open(QMetaModifier(withTdat), true), kNoFile);
        // The list starts at 10:20:30:05. One hour added gives the 11:20:30:05 that is expected
        // below from the frames and from the list alike.
        ASSERT_TRUE(f.WriteTdatChunk(10, 20, 30, 5, false));
    }
    for (const std::string& source : {withTdat, Media("dv625_type2.avi")}) {
        SCOPED_TRACE(source);
        const std::string file = dir + "/edited.avi";
        // QFile::copy does not overwrite, so the file left by the previous round has to go first.
        QFile::remove(QMetaModifier(file));
        ASSERT_TRUE(QFile::copy(QMetaModifier(source), QMetaModifier(file)));
        // An unusual set of permissions, so that a job which put a newly created file in place of
        // the old one would be noticed.
        ASSERT_TRUE(QFile::setPermissions(QMetaModifier(file), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
        const auto before = ReadAll(file);
        {
            CDVMetaModifier m;
            m.SetTimecode(true, 2, 1, 0, 0, 0); // one hour later
            m.SetUserBits(true, 0x12, 0x34, 0x56, 0x78);
            m.SetInputPath(QMetaModifier(file));
            m.SetInPlace();
            ASSERT_TRUE(m.Open()) << m.GetErrorText().toStdString();
            ASSERT_TRUE(RunModifier(m)) << m.GetErrorText().toStdString();
        }
        const auto after = ReadAll(file);
        ASSERT_EQ(after.size(), before.size());
        // The User flags describe the current user's access and repeat the owner's, so they are
        // masked out before comparing.
        EXPECT_EQ(QFile::permissions(QMetaModifier(file)) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup)
            << "the changed file keeps its permissions";
        std::vector<std::pair<uint64_t, uint64_t>> tdatText;
        const std::string bytes(after.begin(), after.end());
        // After the four-byte identifier and four-byte size come 12 bytes of text, eleven
        // characters and a terminating zero. They may change along with the frames. A file without
        // these entries gets no extra range.
        for (const char* id : {"tc_O", "tc_A"})
            if (const size_t at = bytes.find(id); at != std::string::npos) tdatText.emplace_back(at + 8, 12);
        ExpectOnlyPackBytesDiffer(source, file, tdatText);
        EXPECT_EQ(MediaInfo(file, "Video;%TimeCode_FirstFrame%"), "11:20:30:05");
        if (source == withTdat) {
            CDVFile f;
            ASSERT_NE(f.Open(QMetaModifier(file), false), kNoFile);
            EXPECT_EQ(f.GetTdatTimecode(), "11:20:30:05") << "the editors' start timecode follows the frames";
        } else {
            EXPECT_EQ(bytes.find("Tdat"), std::string::npos) << "no list is created where there was none";
        }
    }
}

TEST(DVModify, RewritingRulesOnSingleFrames)
{
    const Frame pal = ReadFirstDvFrame(Media("dv625.dv"));
    const Frame ntsc = ReadFirstDvFrame(Media("dv525.dv")); // 00:00:58;00, drop-frame
    // One rewriting rule: prepare (optional) alters a copy of the source frame, set configures the
    // modifier, and check looks at the rewritten frame.
    struct Case {
        const char* what;
        const Frame* source;
        std::function<void(Frame&)> prepare;
        std::function<void(CDVMetaModifier&)> set;
        int framesBefore; // frames already written when the checked frame comes
        std::function<void(Frame&)> check;
    };
    // Drop-frame counting skips labels 00 and 01 at each minute not divisible by ten, so 00:01:00
    // starts at 02 while 00:10:00 stays. At 25 frames a second, frame 24 is still in the first
    // second and frame 25 opens the next, here a new year. Two-digit years split between 91 and
    // 92: 2091 + 9 is 2100, where 28 February is followed by 1 March; 1992 + 8 is 2000, where it
    // is followed by 29 February.
    const std::vector<Case> cases = {
        {"a drop-frame start on a minute that has no label 00 starts at label 02", &ntsc, nullptr,
         [](CDVMetaModifier& m) { m.SetTimecode(true, 1, 0, 1, 0, 0); }, 0,
         [](Frame& f) { EXPECT_EQ(TimecodeOf(f), "00:01:00;02"); }},
        {"a drop-frame start on a tenth minute stays", &ntsc, nullptr,
         [](CDVMetaModifier& m) { m.SetTimecode(true, 1, 0, 10, 0, 0); }, 0,
         [](Frame& f) { EXPECT_EQ(TimecodeOf(f), "00:10:00;00"); }},
        {"one hour later on 23:30:00:00 wraps into the day", &pal, [](Frame& f) { SetTimecodes(f, 23, 30, 0, 0); },
         [](CDVMetaModifier& m) { m.SetTimecode(true, 2, 1, 0, 0, 0); }, 0,
         [](Frame& f) { EXPECT_EQ(TimecodeOf(f), "00:30:00:00"); }},
        {"a start of 31 December 23:59:59 is 1 January on frame 25", &pal, nullptr,
         [](CDVMetaModifier& m) { m.SetDateTime(true, 1, 99, 12, 31, 23, 59, 59); }, 25,
         [](Frame& f) { EXPECT_EQ(DateOf(f), "00-01-01 00:00:00"); }},
        {"... and still 31 December on frame 24", &pal, nullptr,
         [](CDVMetaModifier& m) { m.SetDateTime(true, 1, 99, 12, 31, 23, 59, 59); }, 24,
         [](Frame& f) { EXPECT_EQ(DateOf(f), "99-12-31 23:59:59"); }},
        {"year 91 is 2091: nine years on is 2100, no leap year", &pal, [](Frame& f) { SetDates(f, 91, 2, 28); },
         [](CDVMetaModifier& m) { m.SetDateTime(true, 2, 9, 0, 1, 0, 0, 0); }, 0,
         [](Frame& f) { EXPECT_EQ(DateOf(f).substr(0, 8), "00-03-01"); }},
        {"year 92 is 1992: eight years on is 2000, a leap year", &pal, [](Frame& f) { SetDates(f, 92, 2, 28); },
         [](CDVMetaModifier& m) { m.SetDateTime(true, 2, 8, 0, 1, 0, 0, 0); }, 0,
         [](Frame& f) { EXPECT_EQ(DateOf(f).substr(0, 8), "00-02-29"); }},
        {"a user bit of 300 is written as FF, new packs only in the first half's subcode", &pal, nullptr,
         [](CDVMetaModifier& m) { m.SetUserBits(true, 300, 0x01, 0x02, 0x03); }, 0,
         [](Frame& f) {
             const auto v = Values(f);
             ASSERT_TRUE(v.userBitsFound);
             // The four bytes are read back in the reverse of the order they were set, so the
             // first argument, 300 limited to 0xFF, comes last.
             EXPECT_EQ(v.userBits, (std::array<uint8_t, 4>{0x03, 0x02, 0x01, 0xFF}));
             EXPECT_EQ(CountPacks(f, 0x14), (std::map<char, int>{{'A', 0}, {'S', 6 * 2}, {'V', 0}}));
         }},
        {"4:3 clears the display bits of every source control pack", &pal, nullptr,
         [](CDVMetaModifier& m) { m.SetWidescreen(true, 1); }, 0,
         [](Frame& f) {
             // Counts the packs looked at, because a frame without any 0x61 pack would otherwise
             // pass unchecked.
             int n = 0;
             ForEveryPack(f, [&](uint8_t* p, char) {
                 if (p[0] != 0x61) return;
                 ++n;
                 EXPECT_EQ(p[2] & 0x07, 0);
                 EXPECT_EQ(p[3] & 0x03, 0);
             });
             EXPECT_GT(n, 0);
         }},
        {"16:9 on 625/50 sets them", &pal, nullptr, [](CDVMetaModifier& m) { m.SetWidescreen(true, 0); }, 0,
         [](Frame& f) {
             ForEveryPack(f, [&](uint8_t* p, char) {
                 if (p[0] != 0x61) return;
                 EXPECT_EQ(p[2] & 0x07, 0x07);
                 EXPECT_EQ(p[3] & 0x03, 0x01);
             });
         }},
        {"a frame without timecode gets new packs only in the subcode in mode 1", &pal,
         [](Frame& f) { ForEveryPack(f, [](uint8_t* p, char) { if (p[0] == 0x13) std::fill_n(p, 5, 0xFF); }); },
         [](CDVMetaModifier& m) { m.SetTimecode(true, 1, 2, 0, 0, 0); }, 0,
         [](Frame& f) {
             EXPECT_EQ(TimecodeOf(f), "02:00:00:00");
             // sync blocks 3 and 5 of both subcode blocks in the first six sequences, 3 in the others
             EXPECT_EQ(CountPacks(f, 0x13), (std::map<char, int>{{'A', 0}, {'S', 6 * 4 + 6 * 2}, {'V', 0}}));
         }},
        {"... and stays without in mode 2", &pal,
         [](Frame& f) { ForEveryPack(f, [](uint8_t* p, char) { if (p[0] == 0x13) std::fill_n(p, 5, 0xFF); }); },
         [](CDVMetaModifier& m) { m.SetTimecode(true, 2, 2, 0, 0, 0); }, 0,
         [](Frame& f) { EXPECT_EQ(CountPacks(f, 0x13), (std::map<char, int>{{'A', 0}, {'S', 0}, {'V', 0}})); }},
        {"a date start on a frame without date packs adds them per sequence", &pal,
         [](Frame& f) {
             // Overwriting all five bytes with 0xFF makes the place empty, so both the identifier
             // and the old value are gone before the rewrite.
             ForEveryPack(f, [](uint8_t* p, char) {
                 if (p[0] == 0x52 || p[0] == 0x53 || p[0] == 0x62 || p[0] == 0x63) std::fill_n(p, 5, 0xFF);
             });
         },
         [](CDVMetaModifier& m) { m.SetDateTime(true, 1, 20, 1, 2, 3, 4, 5); }, 0,
         [](Frame& f) {
             EXPECT_EQ(DateOf(f), "20-01-02 03:04:05");
             // A 625/50 frame has 12 sequences, so 12 means one new pack in each. Packs 0x62 and
             // 0x63 go to the video data, 0x52 and 0x53 to the audio data, and the subcode gets
             // none.
             EXPECT_EQ(CountPacks(f, 0x62), (std::map<char, int>{{'A', 0}, {'S', 0}, {'V', 12}}));
             EXPECT_EQ(CountPacks(f, 0x52), (std::map<char, int>{{'A', 12}, {'S', 0}, {'V', 0}}));
             EXPECT_EQ(CountPacks(f, 0x63), (std::map<char, int>{{'A', 0}, {'S', 0}, {'V', 12}}));
             EXPECT_EQ(CountPacks(f, 0x53), (std::map<char, int>{{'A', 12}, {'S', 0}, {'V', 0}}));
         }},
        {"drop-frame notation to non-drop converts the subcode only", &ntsc,
         [](Frame& f) { SetTimecodes(f, 0, 10, 0, 0); },
         [](CDVMetaModifier& m) { m.SetNtscTimecode(true, false); }, 0,
         [](Frame& f) {
             // 00:10:00;00 is frame 17982, which non-drop counting labels 00:09:59:12.
             EXPECT_EQ(TimecodeOf(f), "00:09:59:12");
             // The label follows from 17982 = 599 * 30 + 12, and 599 seconds are 9:59. The subcode
             // packs must also lose the drop-frame flag, bit 0x40, while the other packs still
             // show minute 10 as prepared.
             ForEveryPack(f, [](uint8_t* p, char where) {
                 if (p[0] != 0x13) return;
                 if (where == 'S') { EXPECT_EQ(p[1] & 0x40, 0); }
                 else EXPECT_EQ(p[3], 0x10) << "VAUX and AAUX packs keep their label";
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Works on a copy, because several cases share the same source frame.
        Frame f = *c.source;
        if (c.prepare) c.prepare(f);
        CDVMetaModifier m;
        c.set(m);
        // NTSC material whose first frames carry drop-frame timecode.
        m.PrepareFrames(uint32_t(f.size()), f.size() == 120000 ? 1 : -1);
        // Moves the frame counter on without rewriting anything: after 25 calls the checked frame
        // is one second after the start value in 625/50.
        for (int i = 0; i < c.framesBefore; ++i) m.NextFrame();
        // Taken after prepare, so the comparison below sees only what RewriteFrame changed.
        const Frame untouched = f;
        m.RewriteFrame(f.data(), f.size());
        for (size_t i = 0; i < f.size(); ++i)
            if (f[i] != untouched[i] && !IsPackByte(i)) {
                ADD_FAILURE() << "byte " << i << " outside the packs changed";
                break;
            }
        c.check(f);
    }
    // NTSC frames whose first looked-at frames have no timecode count as drop-frame.
    CDVMetaModifier m;
    m.SetTimecode(true, 1, 0, 1, 0, 0);
    // The second argument is 1 where drop-frame timecode was found and -1 where none was. With -1
    // the start 00:01:00:00 must still move to label 02.
    m.PrepareFrames(120000, -1);
    Frame f = ntsc;
    m.RewriteFrame(f.data(), f.size());
    EXPECT_EQ(TimecodeOf(f), "00:01:00;02");
}

TEST(DVModify, EditorsListWalkStaysInsideTheListWhateverItsSizesSay)
{
    const std::string dir = ScratchDir("modify-tdat");
    // A list whose first entry claims nearly 4 GB, then an entry the walk must not reach.
    std::vector<uint8_t> list;
    // RIFF sizes are little-endian, so the lowest byte goes first.
    auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) list.push_back(uint8_t(v >> (8 * i))); };
    auto id = [&](const char* s) { list.insert(list.end(), s, s + 4); };
    id("LIST");
    // The list's own size is right: 4 bytes of list type and two entries, each with an 8-byte
    // header and 18 bytes of text, 56 in all. Only the entry inside it lies.
    put32(4 + 8 + 18 + 8 + 18);
    id("Tdat");
    id("tc_O");
    // The entry really holds 18 bytes. In 32-bit sums a step of 8 + 0xFFFFFFF1 wraps round to 7
    // bytes backwards, so the walk has to check the size against the end of the list before it
    // moves.
    put32(0xFFFFFFF1);
    for (int i = 0; i < 18; ++i) list.push_back('x');
    id("tc_A");
    put32(18);
    for (int i = 0; i < 18; ++i) list.push_back('y');
    const std::string in = dir + "/in.avi", out = dir + "/out.avi";
    avitest::Options o;
    o.extra = list;
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& f : ReadDvFrames(Media("dv625.dv"))) frames.push_back(f);
    frames.resize(10);
    ASSERT_TRUE(WriteAll(in, avitest::Build(frames, o)));
    CDVMetaModifier m;
    m.SetTimecode(true, 1, 3, 0, 0, 0);
    m.SetInputPath(QMetaModifier(in));
    m.SetOutputPath(QMetaModifier(out));
    ASSERT_TRUE(m.Open()) << m.GetErrorText().toStdString();
    ASSERT_TRUE(RunModifier(m)) << m.GetErrorText().toStdString();
    const auto a = ReadAll(in), b = ReadAll(out);
    ASSERT_EQ(a.size(), b.size());
    const std::string text(b.begin(), b.end());
    // The match starts at the list type, so the first entry's text begins 12 bytes on: 4 for Tdat,
    // 4 for tc_O and 4 for the size.
    const size_t at = text.find("Tdattc_O");
    ASSERT_NE(at, std::string::npos);
    // The first entry gets the start timecode; the walk cannot step over it, so the second keeps its text
    // and nothing after the list is touched.
    EXPECT_EQ(std::string(text.c_str() + at + 12), "03:00:00:00");
    // The text takes 12 of the 18 bytes, and the remaining six have to keep their old content.
    EXPECT_EQ(text.substr(at + 12 + 12, 6), "xxxxxx");
    EXPECT_EQ(text.substr(at + 4 + 8 + 18 + 8, 18), std::string(18, 'y'));
    // Only the first entry's 12 bytes are allowed as an extra range, so a change to the second
    // entry or behind the list would fail here.
    ExpectOnlyPackBytesDiffer(in, out, {{at + 12, 12}});
}

TEST(DVModify, FailuresAndCancelLeaveNoOutputAndTheInputAsItWas)
{
    const std::string dir = ScratchDir("modify-fail");
    // Raw DV and a non-DV file: not for this job.
    for (const std::string& input : {Media("dv625.dv"), Media("h264_aac.mp4")}) {
        CDVMetaModifier m;
        m.SetTimecode(true, 1, 0, 0, 0, 0);
        m.SetInputPath(QMetaModifier(input));
        m.SetOutputPath(QMetaModifier(dir + "/never.avi"));
        EXPECT_FALSE(m.Open());
        EXPECT_EQ(m.GetErrorText().toStdString(), "File type not supported") << input;
    }
    // A truncated AVI has no index to copy by.
    const std::string truncated = dir + "/truncated.avi";
    const auto whole = ReadAll(Media("dv625_type2.avi"));
    // Half the file still opens as an AVI with its headers in place, so the failure comes from
    // indexing and not from the file type.
    ASSERT_TRUE(WriteAll(truncated, std::vector<uint8_t>(whole.begin(), whole.begin() + long(whole.size() / 2))));
    {
        CDVMetaModifier m;
        m.SetTimecode(true, 1, 0, 0, 0, 0);
        m.SetInputPath(QMetaModifier(truncated));
        m.SetOutputPath(QMetaModifier(dir + "/never.avi"));
        EXPECT_FALSE(m.Open());
        EXPECT_EQ(m.GetErrorText().toStdString(), "Failed to index input file");
    }
    // The input as its own output.
    {
        CDVMetaModifier m;
        m.SetTimecode(true, 1, 0, 0, 0, 0);
        m.SetInputPath(QMetaModifier(Media("dv625_type2.avi")));
        m.SetOutputPath(QMetaModifier(Media("dv625_type2.avi")));
        EXPECT_FALSE(m.Open());
        // Using the input as output is refused in Open and reported as a problem with the output,
        // before a job can start.
        EXPECT_EQ(m.Stage(), kStageWrite);
    }
    // The failing jobs above share this output name, so one check shows that none of them left a
    // file.
    EXPECT_FALSE(QFile::exists(QMetaModifier(dir + "/never.avi")));

    // A full disk: stage 4 with the write text.
    {
        CDVMetaModifier m;
        m.SetTimecode(true, 1, 0, 0, 0, 0);
        m.SetInputPath(QMetaModifier(Media("dv625_type2.avi")));
        // The device can be opened, but each write to it fails with ENOSPC. That is why Open
        // succeeds here and the error appears only while the job runs.
        m.SetOutputPath(QStringLiteral("/dev/full"));
        ASSERT_TRUE(m.Open()) << m.GetErrorText().toStdString();
        EXPECT_FALSE(RunModifier(m));
        EXPECT_EQ(m.Stage(), kStageWrite);
        EXPECT_EQ(m.LastError(), uint32_t(ENOSPC));
        EXPECT_EQ(m.GetErrorText().toStdString(), "Failed writing to output file");
    }

    // Cancelled copies and in-place changes: no copy, and the input as it was.
    const std::string big = dir + "/big.avi";
    {
        std::vector<Frame> frames;
        const auto one = ReadDvFrames(Media("dv625.dv"));
        // Three times the frames make the job long enough for the cancel to arrive while it is
        // still working.
        for (int i = 0; i < 3; ++i) frames.insert(frames.end(), one.begin(), one.end());
        ASSERT_TRUE(vokt::test::WriteDvAvi(big, frames, 2));
    }
    const auto before = ReadAll(big);
    // The copy comes first because it leaves the input alone; an in-place job that finishes early
    // changes the file that the before bytes were read from.
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "copy");
        const std::string out = dir + "/cancelled.avi";
        // Declared outside the modifier's block so that the window outlives the job that may still
        // post to it.
        OwnerWindow window;
        bool finishedFirst = false;
        {
            CDVMetaModifier m;
            m.SetTimecode(true, 1, 0, 0, 0, 0);
            m.SetInputPath(QMetaModifier(big));
            if (inPlace) m.SetInPlace();
            else m.SetOutputPath(QMetaModifier(out));
            ASSERT_TRUE(m.Open());
            m.SetNotifyWindow(&window, WM_APP + 7);
            // The wait that follows ends after five written frames or when the job stops. The
            // cancel therefore comes when output already exists or, in place, when frames have
            // already been changed and must be put back.
            ASSERT_TRUE(m.Start());
            while (m.FramesWritten() < 5 && m.IsRunning()) QThread::usleep(100);
        } // deleting the job cancels it
        // A job that got to its end before the cancel has a complete result; that proves nothing here.
        const std::string result = inPlace ? big : out;
        // Tells a job that won the race from a cancelled one: in place the input has changed, for
        // a copy the output exists under its final name.
        finishedFirst = inPlace ? ReadAll(big) != before : QFile::exists(QMetaModifier(out));
        if (finishedFirst) {
            EXPECT_EQ(QFile(QMetaModifier(result)).size(), qint64(before.size()));
            if (!inPlace) QFile::remove(QMetaModifier(out));
            continue;
        }
        EXPECT_FALSE(QFile::exists(QMetaModifier(out)));
        EXPECT_EQ(ReadAll(big), before);
        // Looks for any name containing that of the output, so a leftover temporary file named
        // after it would be found as well.
        EXPECT_EQ(vokt::test::VisibleNames(QMetaModifier(dir)).filter("cancelled").size(), 0);
    }
}
