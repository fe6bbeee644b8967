// The metadata CSV export: header, row selection, every field's text, file-date rows and failures.
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dv/DVFile.h"
#include "dv/ScanProgress.h"
#include "platform/MessageBoxService.h"
#include "platform/WindowMessages.h"
#include <QCoreApplication>
#include <QElapsedTimer>
#include "tests/common/SmallDisk.h"
#include "tests/common/TestSupport.h"
#include "tests/dv/AviTestFiles.h"

using namespace vokt::test;

namespace {

// Exports DV test files and hand-made frames to CSV and compares the rows that come back with
// known texts. Most tests open a file in CDVFile, call ExportCsv and pass the result to ReadCsv;
// RowOf instead fills the pack table from a synthetic frame and writes a single row. Later tests
// turn to outcomes: refusal, cancelling, failed writes, a worker thread, a full disk and a killed
// process. They check that the output name holds its former contents, a complete CSV or nothing.
// Output goes to a scratch directory named per test, so cases that share a directory may reuse a
// file name.
QString QCsvExport(const std::string& s) { return QString::fromStdString(s); }

// Splits on plain commas, with no handling of quotes, so it suits only field texts that contain no
// comma. With a header pointer the first line goes there; without one it counts as an ordinary
// row, which callers must allow for in their row counts.
std::vector<std::vector<std::string>> ReadCsv(const std::string& path, std::string* header = nullptr)
{
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::vector<std::vector<std::string>> rows;
    bool first = true;
    while (std::getline(in, line)) {
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\r') << "rows end in CR LF";
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The header is taken once: clearing the flag here and going on to the next line keeps it
        // out of the returned rows.
        if (first && header) {
            *header = line;
            first = false;
            continue;
        }
        first = false;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) f.push_back(cell);
        // getline yields no final cell after a trailing comma: "a,b," gives two cells, and this
        // adds the third. Without it a row whose last field is blank would fail the 15-column
        // checks.
        if (!line.empty() && line.back() == ',') f.push_back("");
        rows.push_back(f);
    }
    return rows;
}

// The second argument of ExportCsv asks for the header line, the third picks the row mode (0
// writes a row for each frame) and the last takes a progress object or null.
TEST(CsvExportTest, EveryFrameOfTheTestDv)
{
    const std::string dir = ScratchDir("csv_all");
    CDVFile f;
    ASSERT_NE(f.Open(QCsvExport(Media("dv625.dv")), false), kNoFile);
    const std::string out = dir + "/dv625.csv";
    ASSERT_TRUE(f.ExportCsv(QCsvExport(out), true, 0, nullptr));
    std::string header;
    const auto rows = ReadCsv(out, &header);
    EXPECT_EQ(header, "File progress,Timecode,User Bits,Rec Date,Rec Time,Shutter Speed,Iris,Image Stabilizer,"
                      "Gain (dB),Exposure Mode,White Balance,Focus,Focus Mode,Audio Sampling (kHz),Audio Lock");
    ASSERT_EQ(rows.size(), 100u);
    for (size_t n = 0; n < rows.size(); ++n) {
        // An assertion rather than an expectation, because the checks below index fixed columns
        // and a short row would be read out of bounds.
        ASSERT_EQ(rows[n].size(), 15u) << "row " << n;
        EXPECT_EQ(rows[n][0], std::to_string(n));
        EXPECT_EQ(rows[n][3], "2024-05-18"); // the creation_time the file was made with
        EXPECT_EQ(rows[n][13], "48");
    }
    EXPECT_EQ(rows[0][1], "10:20:30:05");
    EXPECT_EQ(rows[1][1], "10:20:30:06");
    // At 25 frames a second the first timecode, 10:20:30:05, reaches the next second after 20
    // frames: 5 + 20 = 25, which rolls over to 31:00.
    EXPECT_EQ(rows[20][1], "10:20:31:00");
    EXPECT_EQ(rows[0][4], "14:30:15");
    // ffmpeg writes no camera packs: those fields stay empty.
    for (int i : {5, 6, 7, 8, 9, 10, 11, 12}) EXPECT_EQ(rows[0][static_cast<size_t>(i)], "") << "field " << i;

    // A drop-frame file in both notations, and the progress as a timecode.
    CDVFile ntsc;
    ASSERT_NE(ntsc.Open(QCsvExport(Media("dv525.dv")), false), kNoFile);
    ntsc.m_progressAsFrame = false;
    ntsc.m_dropNotation = 1;
    ASSERT_TRUE(ntsc.ExportCsv(QCsvExport(dir + "/ntsc1.csv"), false, 0, nullptr));
    auto r = ReadCsv(dir + "/ntsc1.csv");
    // No header was asked for in this export, so all 119 lines are frames and the row index equals
    // the frame number.
    ASSERT_EQ(r.size(), 119u);
    // Progress counts from the start of the file, whatever the recorded timecode says: 60 frames
    // at a nominal 30 a second make two seconds.
    EXPECT_EQ(r[60][0], "00;00;02;00");
    // The recorded timecode crosses a minute here. Drop-frame counting skips labels 00 and 01 at
    // that point, so the label after 00;00;59;29 is 00;01;00;02.
    EXPECT_EQ(r[60][1], "00;01;00;02");
    EXPECT_EQ(r[0][3], "2023-12-31");
    // Notation 0 keeps the semicolon before the frame number only, while notation 1 above uses it
    // between all parts. The counted values stay the same; only the separators differ.
    ntsc.m_dropNotation = 0;
    ntsc.m_dateFormat = 1;
    ASSERT_TRUE(ntsc.ExportCsv(QCsvExport(dir + "/ntsc0.csv"), false, 0, nullptr));
    r = ReadCsv(dir + "/ntsc0.csv");
    EXPECT_EQ(r[60][0], "00:00:02;00");
    EXPECT_EQ(r[60][1], "00:01:00;02");
    EXPECT_EQ(r[0][3], "31/12/2023");
}

// Modes 1 and 2 write the first frame and then the frames where something selected by the scene
// mask changes. The test file has one such place, frame 100, where both the recording date and the
// timecode jump.
TEST(CsvExportTest, RowsAtChangesAndScenes)
{
    const std::string dir = ScratchDir("csv_modes");
    struct Case {
        int32_t mode;
        uint32_t mask;
        std::vector<std::string> frames;
    };
    // The shutter mask matches no change in this file, so in mode 2 only frame 0 remains. With
    // mode 0 the same mask must have no effect: all 150 frames are written, and the frame list in
    // that case is not used.
    for (const Case& c : {Case{1, DVBREAK_RECDATE, {"0", "100"}}, Case{2, DVBREAK_RECDATE, {"0", "100"}},
                          Case{2, DVBREAK_TIMECODE, {"0", "100"}}, Case{2, DVBREAK_SHUTTER, {"0"}},
                          Case{0, DVBREAK_SHUTTER, {}}}) {
        CDVFile f;
        ASSERT_NE(f.Open(QCsvExport(Media("dv625_scenes.dv")), false), kNoFile);
        f.m_sceneMask = c.mask;
        const std::string out = dir + "/m.csv";
        ASSERT_TRUE(f.ExportCsv(QCsvExport(out), false, c.mode, nullptr));
        const auto rows = ReadCsv(out);
        if (c.mode == 0) {
            EXPECT_EQ(rows.size(), 150u);
            continue;
        }
        // Column 0 holds the frame number here because progress is left at its default form, so it
        // tells which frames were chosen.
        std::vector<std::string> got;
        for (const auto& row : rows) got.push_back(row[0]);
        EXPECT_EQ(got, c.frames) << "mode " << c.mode << " mask " << c.mask;
        ASSERT_EQ(rows.size(), c.frames.size());
        if (rows.size() == 2) {
            EXPECT_EQ(rows[1][1], "11:00:00:00");
            EXPECT_EQ(rows[1][3], "2024-05-19");
            EXPECT_EQ(rows[1][4], "09:05:00");
        }
    }
}

// Frames with camera packs, written through the model's row writer.
std::vector<std::string> RowOf(CDVFile& f, const std::array<std::array<uint8_t, 5>, 8>& packs, int64_t frame = 0)
{
    // A frame of 0xFF bytes reads as packs without information, so only the packs placed below
    // contribute. 144000 bytes is the size of a 625/50 DV frame.
    std::vector<uint8_t> b(144000, 0xFF);
    // DIF blocks are 80 bytes long and begin with a 3-byte ID, so the first pack lands at 3 * 80 +
    // 3 = 243 in block 3, and the next ones follow at 248, 253 and so on. Eight packs take 40
    // bytes and fit in the 77 data bytes of that block.
    for (size_t k = 0; k < packs.size(); ++k) std::copy(packs[k].begin(), packs[k].end(), b.data() + 3 * 80 + 3 + 5 * k);
    // The order matters: clear, fill, decode, then write. FieldTexts uses one model for all its
    // cases, so without clearing, a pack from the previous case could show up in a row that does
    // not supply it.
    f.ClearPackTable();
    f.FillPackTable(b.data(), b.size());
    f.DecodePacks();
    const std::string path = ScratchDir("csv_row") + "/row.csv";
    const DVFileHandle out = CreateFileForWrite(QCsvExport(path));
    EXPECT_TRUE(f.AttachCsvOutput(out));
    EXPECT_TRUE(f.WriteCsvRow(frame));
    // Detached before the handle is closed, so that the model is not left holding a closed handle.
    // The file is read only after the close.
    EXPECT_TRUE(f.AttachCsvOutput(kNoFile));
    CloseFileHandle(out);
    const auto rows = ReadCsv(path);
    // A missing row comes back as an empty vector, so callers check the size before they index
    // columns.
    return rows.empty() ? std::vector<std::string>{} : rows[0];
}

TEST(CsvExportTest, FieldTexts)
{
    CDVFile f;
    // The shutter time is a count of line periods, here 64 microseconds each. In the first case
    // the bytes 0x38 and 0x01 form 0x138 = 312 lines, and 312 * 0.000064 s is about 0.01997 s,
    // which gives the expected "50".
    f.m_linePeriod = 0.000064;
    using P = std::array<uint8_t, 5>;
    const P none{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        std::array<P, 8> packs;
        std::map<int, std::string> want;
    };
    // Each case pairs up to eight packs with the texts wanted by column number, and columns left
    // out of the map are not checked. The cases walk through ordinary values, then the limits of a
    // field: in the 0x70 pack, iris codes 8 and 31 give numbers, while 61 and 62 give "<1" and
    // "CLOSE".
    const Case cases[] = {
        {{P{0x60, 0, 0, 0x20, 0}, P{0x14, 0x12, 0x34, 0x56, 0x78}, P{0x70, 0x08, 0x00, 0x00, 0x2D},
          P{0x7F, 0, 0, 0x38, 0x01}, P{0x71, 0, 0x00, 0, 0}, P{0x50, 0x00, 0, 0, 0x00}, none, none},
         {{2, "78:56:34:12"}, {5, "50"}, {6, "2.0"}, {7, "ON"}, {8, "-3"}, {9, "AUTO"}, {10, "AWB"}, {11, "1.1"},
          {12, "AUTO"}, {13, "48"}, {14, "LOCKED"}}},
        {{P{0x70, 31, 0x3E, 0x65, 0x0C}, P{0x7F, 0, 0, 0, 0}, P{0x71, 0, 0x80, 0, 0}, P{0x50, 0x80, 0, 0, 0x10},
          none, none, none, none},
         {{5, ""}, {6, "15"}, {7, "OFF"}, {8, "39"}, {9, "IRIS"}, {10, "CLOUDY"}, {11, "0.03"}, {12, "AUTO"},
          {13, "32"}, {14, "UNLOCKED"}}},
        {{P{0x70, 61, 0x40, 0x20, 0x7F}, none, none, none, none, none, none, none},
         {{6, "<1"}, {9, "MANL"}, {10, "HOLD"}, {11, "INF"}, {12, "AUTO"}}},
        {{P{0x70, 62, 0x0F, 0x80, 0xAB}, none, none, none, none, none, none, none},
         {{6, "CLOSE"}, {8, ""}, {10, ""}, {11, "100"}, {12, "MANL"}}},
        {{P{0x70, 63, 0x5F, 0x40, 0xFF}, P{0x13, 0xFF, 0xFF, 0x00, 0x00}, none, none, none, none, none, none},
         {{1, ""}, {6, ""}, {9, ""}, {10, "1-PUSH"}, {11, ""}, {12, ""}, {13, ""}, {14, ""}}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto row = RowOf(f, cases[i].packs);
        ASSERT_EQ(row.size(), 15u) << "case " << i;
        for (const auto& [field, text] : cases[i].want) EXPECT_EQ(row[static_cast<size_t>(field)], text) << "case " << i << " field " << field;
    }

    // Progress as a timecode counted from the start of a 25 fps file.
    f.m_progressAsFrame = false;
    // The expected hour follows from 25 frames a second: 90000 / 25 = 3600 seconds.
    f.m_frameRateCode = 2;
    const auto row = RowOf(f, {P{0x60, 0, 0, 0x20, 0}, none, none, none, none, none, none, none}, 90000);
    EXPECT_EQ(row[0], "01:00:00:00");
}

// One rule judges a date pack for the model and for the CSV: a pack with any damaged digit gives no
// date (and no valid recording time), never a date made of the digits that were left.
TEST(CsvExportTest, DamagedDatePacksGiveNoDate)
{
    using P = std::array<uint8_t, 5>;
    const P none{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const P time{0x63, 0xFF, 0xD8, 0xD5, 0xD9}; // 19:55:58
    struct Case {
        const char* what;
        P date;
        std::string text;
    };
    // Each damaged case changes one digit of the whole pack to a value above 9, such as the year
    // 0x24 turned into 0x2F or 0xA4. The other digits stay good, which shows that one bad digit is
    // enough to reject the date.
    const Case cases[] = {
        {"whole", {0x62, 0xFF, 0xC8, 0xE7, 0x24}, "2024-07-08"},
        {"year units damaged", {0x62, 0xFF, 0xC8, 0xE7, 0x2F}, ""},
        {"year tens damaged", {0x62, 0xFF, 0xC8, 0xE7, 0xA4}, ""},
        {"month units damaged", {0x62, 0xFF, 0xC8, 0xEC, 0x24}, ""},
        {"day units damaged", {0x62, 0xFF, 0xCA, 0xE7, 0x24}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh model for each case, so that a date accepted earlier cannot stand in for a
        // rejected one.
        CDVFile f;
        const auto row = RowOf(f, {c.date, time, none, none, none, none, none, none});
        ASSERT_EQ(row.size(), 15u);
        EXPECT_EQ(row[3], c.text);
        // The time pack is intact in all cases, so validity here depends on the date alone.
        EXPECT_EQ(f.m_meta.cur.recValid, c.text.empty() ? 0 : 1);
    }
}

// 525/60 material without timecode packs counts its progress in 29.97 drop frame.
TEST(CsvExportTest, ProgressWithoutTimecodePacks)
{
    using P = std::array<uint8_t, 5>;
    const P none{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        P source;
        int64_t frame;
        std::string progress;
    };
    // Drop-frame counting skips two labels a minute except in each tenth minute. Frame 1800 is
    // therefore 00:01:00;02, and ten minutes hold 18000 - 9 * 2 = 17982 frames. The third source
    // pack selects 25 frames a second instead: 1800 / 25 = 72 seconds, written with a colon before
    // the frames.
    for (const Case& c : {Case{{0x60, 0xFF, 0xFF, 0x00, 0xFF}, 1800, "00:01:00;02"},
                          Case{{0x60, 0xFF, 0xFF, 0x00, 0xFF}, 17982, "00:10:00;00"},
                          Case{{0x60, 0xFF, 0xFF, 0x20, 0xFF}, 1800, "00:01:12:00"}}) {
        CDVFile f;
        f.m_progressAsFrame = false;
        const auto row = RowOf(f, {c.source, none, none, none, none, none, none, none}, c.frame);
        ASSERT_FALSE(row.empty());
        EXPECT_EQ(row[0], c.progress) << "frame " << c.frame;
        EXPECT_EQ(row[1], "");
    }
}

// With a file-based date source the rows are computed from the file's own time plus the frame's
// offset. Sources 8 and 7 are checked against the write time and the birth time; source 1 leaves
// date and time blank.
TEST(CsvExportTest, FileDateRows)
{
    const std::string dir = ScratchDir("csv_filedate");
    const std::string input = dir + "/in.dv";
    std::filesystem::copy_file(Media("dv625.dv"), input);
    // The fixed clock times expected at the end of the loop need a local time zone that jumps from
    // 02:00 to 03:00 on this date, as central European time does.
    ASSERT_TRUE(SetFileWriteTime(QCsvExport(input), 2021, 3, 28, 1, 59, 58)); // just before the clocks go forward
    const QDateTime base = QDateTime(QDate(2021, 3, 28), QTime(1, 59, 58), Qt::LocalTime);
    struct Case {
        int32_t source;
        bool timeShift;
    };
    for (const Case& c : {Case{8, false}, Case{8, true}, Case{1, false}, Case{7, false}}) {
        SCOPED_TRACE(c.source);
        CDVFile f;
        ASSERT_NE(f.Open(QCsvExport(input), false), kNoFile);
        f.m_dateSource = c.source;
        f.m_timeShiftOn = c.timeShift;
        // The third element counts days, matching addDays(1) in the expected value. It is set in
        // each case but must count only while the shift is switched on.
        f.m_timeShift = {0, 0, 1, 0, 0, 0};
        const std::string out = dir + "/d.csv";
        // Row mode 2 is passed on purpose: it would normally thin out the rows, but must not do so
        // for file-date rows.
        ASSERT_TRUE(f.ExportCsv(QCsvExport(out), false, 2, nullptr));
        const auto rows = ReadCsv(out);
        ASSERT_EQ(rows.size(), 100u); // every frame whatever the row mode
        EXPECT_EQ(rows[25][0], "25");
        // The input does carry timecodes, as the first test shows, yet file-date rows leave the
        // columns taken from packs blank.
        for (int i : {1, 2, 5, 6, 14}) EXPECT_EQ(rows[25][static_cast<size_t>(i)], "");
        if (c.source == 1) {
            EXPECT_EQ(rows[25][3], "");
            EXPECT_EQ(rows[25][4], "");
            continue;
        }
        const QDateTime created = QFileInfo(QCsvExport(input)).birthTime();
        if (c.source == 7 && !created.isValid()) continue; // no birth time on this file system: none rows
        const QDateTime t0 = c.source == 7 ? created : base;
        // Frame 25 is one second on, in local time: across the daylight-saving step.
        const QDateTime t25 = t0.addSecs(1).addDays(c.timeShift ? 1 : 0);
        EXPECT_EQ(rows[25][3], t25.toString("yyyy-MM-dd").toStdString());
        EXPECT_EQ(rows[25][4], t25.toString("HH:mm:ss").toStdString());
        if (c.source == 8 && !c.timeShift) {
            EXPECT_EQ(rows[25][4], "01:59:59");
            EXPECT_EQ(rows[99][4], "03:00:01"); // 3.96 s on, past the hour the clocks skip
        }
    }
}

// Reports a cancel from the first time it is asked, so the export is stopped without depending on
// timing.
class CancelAtOnce : public IScanProgress {
public:
    int32_t SetPos(int32_t p) override { return p; }
    void PumpMessages() override {}
    bool IsCancelled() const override { return true; }
};

TEST(CsvExportTest, FailuresLeaveNoPartialOutput)
{
    const std::string dir = ScratchDir("csv_fail");
    CMessageBoxRecorder boxes;
    const std::string input = dir + "/in.dv";
    std::filesystem::copy_file(Media("dv625.dv"), input);
    // Kept in memory to prove, byte for byte, that refused exports did not touch the input.
    const auto original = avitest::ReadAll(input);

    CDVFile f;
    ASSERT_NE(f.Open(QCsvExport(input), false), kNoFile);
    // The export never writes over its own input.
    EXPECT_FALSE(f.ExportCsv(QCsvExport(input), true, 0, nullptr));
    EXPECT_TRUE(avitest::ReadAll(input) == original);
    // The same file spelled through a parent directory: comparing path strings would miss it, so
    // the refusal has to recognise the file itself.
    EXPECT_FALSE(f.ExportCsv(QCsvExport(dir + "/../csv_fail/in.dv"), true, 0, nullptr));
    EXPECT_TRUE(avitest::ReadAll(input) == original);

    // A cancelled export removes the file it made, and an export over an older one leaves that one.
    CancelAtOnce cancel;
    const std::string out = dir + "/cancelled.csv";
    EXPECT_FALSE(f.ExportCsv(QCsvExport(out), true, 0, &cancel));
    // The error codes tell the causes apart: 7 after a cancel, 1 when the output cannot be opened,
    // 4 when a write fails.
    EXPECT_EQ(f.m_lastError, 7);
    EXPECT_FALSE(std::filesystem::exists(out));
    const std::string older = dir + "/older.csv";
    const std::vector<uint8_t> olderRows{'1', ',', '2', '\r', '\n'};
    avitest::WriteAll(older, olderRows);
    EXPECT_FALSE(f.ExportCsv(QCsvExport(older), true, 0, &cancel));
    EXPECT_TRUE(avitest::ReadAll(older) == olderRows);
    // Also catches leftovers: a temporary file that a cancelled export left under a visible name
    // would appear in this list.
    EXPECT_EQ(VisibleNames(QCsvExport(dir)), (QStringList{"in.dv", "older.csv"}));

    // A file another open of the program holds is not replaced: the open fails with a sharing violation.
    {
        // The block limits the life of this handle: it has to stay open during the export below
        // and is released before the next part.
        const UniqueFileHandle holder(OpenFileForRead(QCsvExport(older)));
        ASSERT_TRUE(holder);
        EXPECT_FALSE(f.ExportCsv(QCsvExport(older), true, 0, nullptr));
        EXPECT_EQ(f.m_lastError, 1);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_TRUE(avitest::ReadAll(older) == olderRows);
    }

    // A write that fails ends the scan with the write error.
    const DVFileHandle full = CreateFileForWrite("/dev/full");
    ASSERT_NE(full, kNoFile);
    // ScanFrames is called directly here, so the test does the setup itself: it clears the break
    // maps and attaches the output first.
    f.ClearBreakMaps();
    f.AttachCsvOutput(full);
    EXPECT_FALSE(f.ScanFrames(nullptr));
    EXPECT_EQ(f.m_lastError, 4);
    f.AttachCsvOutput(kNoFile);
    CloseFileHandle(full);
    // Cleaning up after a failed write must not delete the device node that served as output.
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

// Stands in for the window that is told when an export ends, and records each message so the test
// can check number and contents.
class DoneWindow : public QObject, public CMessageTarget {
public:
    DoneWindow() : CMessageTarget(this) {}
    // Posted messages arrive as Qt events. They are offered to the message dispatcher first, and
    // what it does not handle goes to QObject as usual.
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    LRESULT OnWindowMessage(UINT msg, WPARAM w, LPARAM l) override
    {
        messages.push_back({msg, w, l});
        return 0;
    }
    struct Msg {
        UINT msg;
        WPARAM w;
        LPARAM l;
    };
    std::vector<Msg> messages;
};

TEST(CsvExportTest, ExportOnAWorkerThread)
{
    const std::string dir = ScratchDir("csv_worker");
    constexpr UINT kDone = WM_APP + 0x77;
    // Declared outside the blocks below so that it outlives both models, whose workers are given
    // its handle.
    DoneWindow window;
    {
        CDVFile f;
        ASSERT_NE(f.Open(QCsvExport(Media("dv625_scenes.dv")), false), kNoFile);
        ASSERT_TRUE(f.StartCsvExport(QCsvExport(dir + "/w.csv"), true, 0, window.GetSafeHwnd(), kDone));
        // One model runs one export at a time: a second start is refused while the first is under
        // way.
        EXPECT_FALSE(f.StartCsvExport(QCsvExport(dir + "/w2.csv"), true, 0, window.GetSafeHwnd(), kDone));
        // The completion message is delivered only while this thread processes events, hence the
        // loop. The 20-second limit turns a message that never comes into a failed assertion
        // instead of a hang.
        QElapsedTimer t;
        t.start();
        while (window.messages.empty() && t.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        ASSERT_EQ(window.messages.size(), 1u);
        EXPECT_EQ(window.messages[0].msg, kDone);
        // A first parameter of 1 reports success.
        EXPECT_EQ(window.messages[0].w, 1u);
        EXPECT_FALSE(f.IsExportRunning());
        // The position is a zero-based frame number, so 150 frames end at 149.
        EXPECT_EQ(f.GetScanPosition(), 149);
        EXPECT_EQ(ReadCsv(dir + "/w.csv").size(), 151u); // header and every frame
    }
    // Closing the model while its export runs stops it and leaves either the whole file or none.
    {
        CDVFile f;
        ASSERT_NE(f.Open(QCsvExport(Media("dv625_scenes.dv")), false), kNoFile);
        // The model goes out of scope right after the start, so its destructor meets an export
        // that is probably still running.
        ASSERT_TRUE(f.StartCsvExport(QCsvExport(dir + "/stopped.csv"), false, 0, window.GetSafeHwnd(), kDone));
    }
    // How far the worker gets depends on timing, so both outcomes pass. If the file exists, it
    // must have all 150 rows; no header was requested.
    if (std::filesystem::exists(dir + "/stopped.csv")) {
        EXPECT_EQ(ReadCsv(dir + "/stopped.csv").size(), 150u);
    }
}

// A disk that fills up during the export: the export fails with the write error, and the CSV that had
// the name is still whole.
TEST(CsvExportTest, AFullDiskKeepsTheOldCsv)
{
    // In this style the child process starts the test program anew instead of going on from a bare
    // fork, which matters in a program that may have other threads. The lines before the death
    // test run again in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string disk = ScratchDir("csv_full") + "/disk";
    const std::string input = Media("dv625_scenes.dv");
    // The child reports through its exit code: 2 to 6 each mark a different failed step. Code 0
    // also covers a system where no small disk can be made, so the test then passes without
    // checking anything.
    EXPECT_EXIT(
        {
            const SmallDisk kind = MakeSmallDisk(disk, 8 * 1024);
            if (kind == SmallDisk::None) std::_Exit(0);
            const std::string out = disk + "/meta.csv";
            const std::vector<uint8_t> old(4000, 'x');
            avitest::WriteAll(out, old);
            CDVFile f;
            if (f.Open(QCsvExport(input), false) == kNoFile) std::_Exit(2);
            if (f.ExportCsv(QCsvExport(out), true, 0, nullptr)) std::_Exit(3); // 150 rows do not fit
            if (f.m_lastError != 4) std::_Exit(4);
            if (!(avitest::ReadAll(out) == old)) std::_Exit(5);
            if (VisibleNames(QCsvExport(disk)) != QStringList{"meta.csv"}) std::_Exit(6);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Kill -9 at any moment of an export, again and again: the name holds the old CSV or the complete new
// one, never a CSV that stops after some row.
TEST(CsvExportTest, AKillAtAnyMomentLeavesTheOldOrTheWholeCsv)
{
    // The child of each round repeats the lines above its death test. It therefore measures its
    // own export time and puts the old CSV back before it starts exporting.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = ScratchDir("csv_kill");
    const std::string input = Media("dv625_scenes.dv");
    const std::string out = dir + "/meta.csv";
    const std::vector<uint8_t> old{'o', 'l', 'd', '\r', '\n'};
    CDVFile f;
    ASSERT_NE(f.Open(QCsvExport(input), false), kNoFile);
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(f.ExportCsv(QCsvExport(out), true, 0, nullptr));
    // The length of one full export in microseconds, used to spread the kill times. The minimum of
    // 1000 keeps the delays of different rounds apart when the export is very quick.
    const int64_t onceUs = std::max<int64_t>(t.nsecsElapsed() / 1000, 1000);
    // The reference for a complete result. Comparing bytes works because repeated exports of the
    // same input with the same settings are expected to be identical.
    const auto whole = avitest::ReadAll(out);
    ASSERT_EQ(ReadCsv(out).size(), 151u);
    avitest::WriteAll(out, old);
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        // Delays run from zero to almost two export lengths: with 12000 microseconds, round 1
        // waits 12000 * 1 / 12 * 2 = 2000 and round 11 waits 22000. Later kills can thus hit an
        // export that replaces a finished new CSV. The loop has no exit, so the signal is what
        // ends the child.
        EXPECT_EXIT(
            {
                KillSelfAfter(std::chrono::microseconds(onceUs * round / kRounds * 2));
                for (;;) f.ExportCsv(QCsvExport(out), true, 0, nullptr);
            },
            ::testing::KilledBySignal(SIGKILL), "");
        const auto now = avitest::ReadAll(out);
        EXPECT_TRUE(now == old || now == whole) << "round " << round << ": " << now.size() << " bytes";
        // A killed process cannot tidy up, so unfinished output must not sit under a visible name
        // at any moment of the export.
        EXPECT_EQ(VisibleNames(QCsvExport(dir)), QStringList{"meta.csv"});
    }
}

} // namespace
