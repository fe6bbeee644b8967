/*
 * Checks the path from raw H.264 bytes to values: single bits and Exp-Golomb codes first, then the
 * picture size from a sequence parameter set, then the camera's MDPM record inside an SEI unit and
 * the date decoded from it. Most input is built in memory by the writer helpers, so the expected
 * numbers follow from the recipe or entry list beside them; two tests use real x264 streams
 * instead. The bit reader signals running out of data through its overrun flag, while the parsers
 * and the finder return false. The tests therefore also pin down what the output arguments, the
 * buffer and the cursor hold after a failure.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/BitReader.h"
#include "foundation/H264ParamSets.h"
#include "foundation/Mdpm.h"
#include "tests/foundation/H264TestWriter.h"
#include "tests/foundation/MdpmInjector.h"

using namespace vokt::test;

namespace {

// Without unescaping, the reader points straight into the caller's vector, as the r.data checks
// below show. The vector must outlive the reader and stay unchanged while it is in use.
BitReader ReaderOf(const std::vector<uint8_t>& bytes, bool unescape = false)
{
    return BitReader::Start(bytes, unescape);
}

// Does not look at the overrun flag itself, so a caller that cares whether all n bytes were really
// there has to check it afterwards.
std::vector<uint8_t> ReadBytes(BitReader& r, int n)
{
    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i) out.push_back(uint8_t(BitReader::ReadBits(8, r)));
    return out;
}

} // namespace

TEST(BitReader, ExpGolombCodes)
{
    struct Case {
        std::vector<uint8_t> bytes;
        int32_t value;
    } cases[] = {
        {{0x80}, 0},                   // 1
        {{0x40}, 1},                   // 010
        {{0x60}, 2},                   // 011
        {{0x38}, 6},                   // 00111
        {{0x00, 0x01, 0xFF, 0xFF}, 65534}, // 15 zeros, a 1, 15 ones: 2^15 - 1 + 2^15 - 1
    };
    for (const auto& c : cases) {
        // The bits after each code are only padding. In 0x38 (00111000) two zeros announce two
        // bits after the 1, so the value is 2^2 - 1 + 3 = 6 and the last three bits stay unread.
        BitReader r = ReaderOf(c.bytes);
        EXPECT_EQ(BitReader::ReadUE(r), c.value);
        EXPECT_FALSE(r.overrun);
    }
    // se(v) from the same codes: 1 -> +1, 2 -> -1, 6 -> -3.
    std::vector<uint8_t> se = {0x40};
    // The reader refers to the contents of se, so it is started afresh after every assignment to
    // the vector.
    BitReader r = ReaderOf(se);
    EXPECT_EQ(BitReader::ReadSE(r), 1);
    se = {0x60};
    r = ReaderOf(se);
    EXPECT_EQ(BitReader::ReadSE(r), -1);
    se = {0x38};
    r = ReaderOf(se);
    EXPECT_EQ(BitReader::ReadSE(r), -3);
}

TEST(BitReader, ReadsAndSkipsWithinTheData)
{
    const std::vector<uint8_t> bytes = {0xDE, 0xAD, 0xBE, 0xEF, 0x5A};
    BitReader r = ReaderOf(bytes);
    // Reading zero bits must return 0 and leave the position alone; the next two checks confirm
    // that.
    EXPECT_EQ(BitReader::ReadBits(0, r), 0u);
    EXPECT_EQ(r.data, bytes.data());
    // The bit index counts down from 7, the most significant bit of the byte, to 0.
    EXPECT_EQ(r.bit, 7);
    EXPECT_EQ(BitReader::ReadBits(32, r), 0xDEADBEEFu);
    // Five bytes hold 40 bits. After 32 of them the next four are the high half of 0x5A, which is
    // 5.
    EXPECT_EQ(BitReader::ReadBits(4, r), 0x5u);
    EXPECT_FALSE(r.overrun);

    r = ReaderOf(bytes);
    BitReader::SkipBits(3, r);
    EXPECT_EQ(r.data, bytes.data());
    // Three bits are used up, 7, 6 and 5, so bit 4 is next and the byte pointer has not moved.
    EXPECT_EQ(r.bit, 4);
    BitReader::SkipBits(8, r); // from bit 4: into the next byte at bit 4
    EXPECT_EQ(r.data, bytes.data() + 1);
    EXPECT_EQ(r.bit, 4);
    r = ReaderOf(bytes);
    BitReader::SkipBits(8, r);
    EXPECT_EQ(r.data, bytes.data() + 1);
    EXPECT_EQ(r.bit, 7);
    // 8 + 32 bits use up all five bytes. Standing at the end is not an overrun; only asking for
    // more is.
    BitReader::SkipBits(32, r); // exactly to the end
    EXPECT_FALSE(r.overrun);
}

TEST(BitReader, ReportsRunningOffTheEnd)
{
    const std::vector<uint8_t> bytes = {0xFF, 0x00};
    BitReader r = ReaderOf(bytes);
    EXPECT_EQ(BitReader::ReadBits(16, r), 0xFF00u);
    EXPECT_FALSE(r.overrun);
    // A bit past the end reads as 0, which looks like real data. Only the overrun flag tells the
    // two apart.
    EXPECT_EQ(BitReader::ReadBits(1, r), 0u);
    EXPECT_TRUE(r.overrun);

    // An Exp-Golomb prefix of zeros that never ends.
    const std::vector<uint8_t> zeros(8, 0);
    r = ReaderOf(zeros);
    // The 64 zero bits run out before a 1 appears. The result 0 is also the value of the valid
    // code "1", so callers have to check overrun before trusting it.
    EXPECT_EQ(BitReader::ReadUE(r), 0);
    EXPECT_TRUE(r.overrun);

    r = ReaderOf(bytes);
    BitReader::SkipBits(17, r);
    EXPECT_TRUE(r.overrun);
    r = ReaderOf(bytes);
    // The skip count needs 64 bits. The low 32 bits of 2^40 are all zero, so a count cut to 32
    // bits would skip nothing and leave overrun false.
    BitReader::SkipBits(int64_t{1} << 40, r);
    EXPECT_TRUE(r.overrun);

    // No data at all.
    r = BitReader::Start({}, true);
    EXPECT_EQ(BitReader::ReadBits(8, r), 0u);
    EXPECT_TRUE(r.overrun);
}

TEST(BitReader, DropsEmulationPreventionBytes)
{
    // Each case lists the escaped bytes and what must remain. A 03 goes only when two zeros stand
    // before it, and the count of zeros starts again after a dropped byte, which is why the second
    // case loses both of its 03 bytes.
    struct Case {
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
    } cases[] = {
        {{0x64, 0x00, 0x00, 0x03, 0x01}, {0x64, 0x00, 0x00, 0x01}},
        {{0x64, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01}, {0x64, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {{0x00, 0x00, 0x03, 0x03}, {0x00, 0x00, 0x03}}, // only the first 03 after the zeros goes
        {{0x03, 0x00, 0x00}, {0x03, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        BitReader r = ReaderOf(c.in, true);
        EXPECT_EQ(ReadBytes(r, int(c.out.size())), c.out);
        EXPECT_FALSE(r.overrun);
        BitReader::ReadBits(1, r);
        EXPECT_TRUE(r.overrun) << "the reader must end where the unescaped data ends";

        // Unescaping never makes the data longer, so the input size is enough room. The returned
        // length then trims the copy, and the result must match what the reader gave bit by bit.
        std::vector<uint8_t> copy(c.in.size());
        copy.resize(RemoveEmulationPrevention(c.in.data(), c.in.size(), copy.data()));
        EXPECT_EQ(copy, c.out);
    }
    // Skipping steps over dropped bytes too.
    const std::vector<uint8_t> esc = {0x00, 0x00, 0x03, 0xAB};
    BitReader r = ReaderOf(esc, true);
    // The 16 bits cover the two zeros, and the dropped 03 comes next. The read that follows must
    // give 0xAB, not 0x03.
    BitReader::SkipBits(16, r);
    EXPECT_EQ(BitReader::ReadBits(8, r), 0xABu);
}

TEST(SpsPictureSize, HandBuiltSets)
{
    // The expected size is the coded one, 16 pixels per macroblock and no cropping: 45 x 36 gives
    // 720x576. With field coding a map unit covers two macroblock rows, so 34 units give 34 * 2 *
    // 16 = 1088 rows. The varied profiles, POC types and scaling lists all put different fields
    // ahead of the size, and one wrongly skipped field would shift every later read.
    struct Case {
        const char* what;
        SpsRecipe recipe;
        int width, height;
    } cases[] = {
        {"High 4.0 progressive", {}, 1920, 1088},
        {"High 4.0 field coding", [] { SpsRecipe s; s.frameMbsOnly = false; s.heightMapUnits = 34; return s; }(), 1920,
         1088},
        {"Main, POC type 1 with a cycle", [] { SpsRecipe s; s.profile = 77; s.pocType = 1; s.pocCycle = 255;
                                              s.widthMbs = 45; s.heightMapUnits = 36; return s; }(), 720, 576},
        {"High with scaling matrices", [] { SpsRecipe s; s.scalingMatrix = true; s.widthMbs = 80; s.heightMapUnits = 45;
                                           return s; }(), 1280, 720},
        {"4:4:4 Predictive with twelve lists", [] { SpsRecipe s; s.profile = 244; s.chromaFormat = 3;
                                                   s.scalingMatrix = true; return s; }(), 1920, 1088},
        {"POC type 2", [] { SpsRecipe s; s.pocType = 2; s.widthMbs = 22; s.heightMapUnits = 18; return s; }(), 352, 288},
    };
    for (const auto& c : cases) {
        const auto nal = SpsNal(c.recipe);
        // The starting values of -1 cannot be mistaken for a result, so a field the parser forgets
        // to set shows up.
        int profile = -1, level = -1, width = -1, height = -1;
        ASSERT_TRUE(ParseSpsPictureSize(nal, profile, level, width, height)) << c.what;
        EXPECT_EQ(profile, c.recipe.profile) << c.what;
        EXPECT_EQ(level, c.recipe.level) << c.what;
        EXPECT_EQ(width, c.width) << c.what;
        EXPECT_EQ(height, c.height) << c.what;
    }
}

TEST(SpsPictureSize, RejectsWhatIsNotAWholeSet)
{
    const auto good = SpsNal(SpsRecipe{});
    // Odd starting values reveal what a failed parse touches: width and height are cleared to 0,
    // while profile and level keep what the caller had.
    int profile = 7, level = 9, width = 1, height = 1;

    std::vector<uint8_t> threeByte(good.begin() + 1, good.end()); // 00 00 01 start code
    EXPECT_FALSE(ParseSpsPictureSize(threeByte, profile, level, width, height));
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    EXPECT_EQ(profile, 7);
    EXPECT_EQ(level, 9);

    auto pps = good;
    // Index 4 is the NAL header, right after the four-byte start code. 0x68 & 0x1F is 8, a picture
    // parameter set, where an SPS has type 7.
    pps[4] = 0x68;
    EXPECT_FALSE(ParseSpsPictureSize(pps, profile, level, width, height));

    // Cut before frame_mbs_only_flag: the reader runs off the end.
    for (size_t cut = 5; cut < 12; ++cut) {
        std::vector<uint8_t> shortSet(good.begin(), good.begin() + long(cut));
        // Set back to 1 each time, because the previous failure left zeros that would hide a
        // parser not clearing them.
        width = height = 1;
        EXPECT_FALSE(ParseSpsPictureSize(shortSet, profile, level, width, height)) << cut;
        EXPECT_EQ(width, 0);
    }

    // A POC cycle longer than 255 entries is no valid set, whatever follows.
    SpsRecipe longCycle;
    longCycle.pocType = 1;
    // One more than the 255 entries accepted in HandBuiltSets, so the two tests hold the limit
    // from both sides.
    longCycle.pocCycle = 256;
    EXPECT_FALSE(ParseSpsPictureSize(SpsNal(longCycle), profile, level, width, height));
}

TEST(SpsPictureSize, X264HighProfileStream)
{
    const auto raw = ReadAll(Media("avchd_high.h264"));
    ASSERT_FALSE(raw.empty());
    // The SPS follows the first access-unit delimiter.
    size_t at = 0;
    // Stops at the first four-byte start code whose NAL type is 7. The bound on at + 5 keeps
    // raw[at + 4] inside the data, and the assertion after the loop fails if no SPS was found.
    while (at + 5 < raw.size() && !(raw[at] == 0 && raw[at + 1] == 0 && raw[at + 2] == 0 && raw[at + 3] == 1 &&
                                     (raw[at + 4] & 0x1F) == 7))
        ++at;
    ASSERT_LT(at + 5, raw.size());
    int profile = 0, level = 0, width = 0, height = 0;
    // Only 64 bytes are handed over, as the size fields come early in the set. The stream must
    // have at least that many left, since subspan does not allow a longer count.
    ASSERT_TRUE(ParseSpsPictureSize(std::span(raw).subspan(at, 64), profile, level, width, height));
    EXPECT_EQ(profile, 100);
    EXPECT_EQ(level, 40);
    EXPECT_EQ(width, 1920);
    EXPECT_EQ(height, 1088);
}

// The shown size of x264's parameter sets equals ffprobe's, whatever the cropping: 1080 lines coded
// as 1088 progressive and interlaced (crop unit of 4 rows), 4:2:2 (2 rows), 4:4:4 and monochrome
// (1 row), a width cropped too, and sizes coded without cropping.
TEST(SpsDisplaySize, EqualsFfprobesSize)
{
    struct Case {
        const char* size;
        const char* options;
    } cases[] = {
        {"1920x1080", "-pix_fmt yuv420p"},
        {"1920x1080", "-pix_fmt yuv420p -flags +ildct+ilme -x264-params tff=1"},
        {"1440x1080", "-pix_fmt yuv420p -flags +ildct+ilme -x264-params bff=1"},
        {"1280x720", "-pix_fmt yuv420p"},
        {"718x478", "-pix_fmt yuv422p -flags +ildct+ilme -x264-params tff=1"},
        {"202x94", "-pix_fmt yuv444p"},
        {"202x94", "-pix_fmt gray"},
    };
    const std::string dir = ScratchDir("sps_display");
    // Every clip from one start of ffmpeg: one input and one output per case.
    std::string inputs, outputs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Input i is paired with output i through -map, so clip i always belongs to case i.
        inputs += std::string(" -f lavfi -i testsrc2=size=") + cases[i].size + ":rate=25";
        outputs += " -map " + std::to_string(i) + ":v -frames:v 1 -c:v libx264 -preset ultrafast " +
                   cases[i].options + " -f h264 '" + dir + "/clip" + std::to_string(i) + ".h264'";
    }
    int rc = -1;
    // Errors are sent to standard output by 2>&1, so an empty string together with exit code 0
    // means ffmpeg had nothing to complain about.
    EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -y" + inputs + outputs + " 2>&1", &rc), "");
    EXPECT_EQ(rc, 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::string(c.size) + " " + c.options);
        const std::string file = dir + "/clip" + std::to_string(i) + ".h264";
        const std::string probe =
            RunCommand("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + file + "'");
        const auto raw = ReadAll(file);
        size_t at = 0;
        while (at + 5 < raw.size() && !(raw[at] == 0 && raw[at + 1] == 0 && raw[at + 2] == 0 && raw[at + 3] == 1 &&
                                         (raw[at + 4] & 0x1F) == 7))
            ++at;
        ASSERT_LT(at + 5, raw.size());
        int width = 0, height = 0;
        ASSERT_TRUE(ParseSpsDisplaySize(std::span(raw).subspan(at), width, height));
        // ffprobe prints the width, a comma, the height and a newline, so the parsed numbers are
        // put into the same form and compared as text.
        EXPECT_EQ(std::to_string(width) + "," + std::to_string(height) + "\n", probe);
        int profile = 0, level = 0, codedW = 0, codedH = 0;
        ASSERT_TRUE(ParseSpsPictureSize(std::span(raw).subspan(at), profile, level, codedW, codedH));
        // Neither remainder can be negative, so the sum is 0 only when both are. For example
        // 202x94 is coded as 208x96.
        EXPECT_EQ(codedW % 16 + codedH % 16, 0) << "the coded size is whole macroblocks";
        EXPECT_LE(width, codedW);
        EXPECT_LE(height, codedH);
    }
}

TEST(SpsDisplaySize, CroppingOfNothingOrPastTheEnd)
{
    // A set cut right after frame_mbs_only_flag gives no display size; one cropping more than the
    // picture keeps the coded size.
    int width = 1, height = 1;
    const auto good = SpsNal(SpsRecipe{});
    int profile = 0, level = 0, codedW = 0, codedH = 0;
    ASSERT_TRUE(ParseSpsPictureSize(good, profile, level, codedW, codedH));
    ASSERT_TRUE(ParseSpsDisplaySize(good, width, height));
    EXPECT_EQ(width, codedW);
    EXPECT_EQ(height, codedH);
    SpsFields sps;
    // (119 + 1) * 16 = 1920 wide and (67 + 1) * 16 = 1088 high. The crop unit here is two rows, so
    // crop_bottom = 4 takes away 8 and leaves 1080.
    sps.pic_width_in_mbs_minus1 = 119;
    sps.pic_height_in_map_units_minus1 = 67;
    sps.crop_bottom = 4;
    EXPECT_EQ(sps.DisplayHeight(), 1080);
    // 544 * 2 = 1088 would leave no row at all, so the coded height is returned instead.
    sps.crop_bottom = 544;
    EXPECT_EQ(sps.DisplayHeight(), 1088) << "a cropping of every row is ignored";
    sps.crop_right = 2000;
    EXPECT_EQ(sps.DisplayWidth(), 1920);
}

TEST(MdpmFinder, FindsTheRecordAndItsEntries)
{
    // Entries with zero runs force emulation-prevention bytes into the NAL.
    const std::vector<MdpmTestEntry> entries = {{0x18, 0x13, 0x20, 0x19, 0x02}, {0x19, 0x28, 0x23, 0x59, 0x30},
                                                {0xA1, 0x00, 0x00, 0x01, 0x00}, {0xB0, 0x02, 0x02, 0x00, 0x00}};
    const std::vector<uint8_t> picTiming = {0x12, 0x34};
    for (bool fourByte : {true, false}) {
        auto nal = SeiNal({{1, picTiming}, {5, MdpmPayload(entries)}});
        // Removing the first zero turns the four-byte start code into the three-byte one; unlike
        // the SPS parser, the finder must accept both.
        if (!fourByte) nal.erase(nal.begin());
        const std::vector<uint8_t> next = {0x00, 0x00, 0x01, 0x65, 0x88};
        std::vector<uint8_t> stream = nal;
        stream.insert(stream.end(), next.begin(), next.end());

        const uint8_t* cursor = stream.data();
        std::vector<uint8_t> buffer;
        size_t offset = 0, length = 0;
        ASSERT_TRUE(FindMdpmInSei(stream.size(), cursor, buffer, offset, length));
        EXPECT_EQ(cursor, stream.data() + nal.size()) << "the cursor stops at the next start code";
        ASSERT_LE(offset + length, buffer.size());
        // One count byte, then five bytes per entry, a tag and four data bytes: 1 + 5 * 4 = 21,
        // counted after unescaping.
        EXPECT_EQ(length, 1u + 5 * entries.size());
        const auto record = std::span<const uint8_t>(buffer).subspan(offset, length);
        const auto read = ReadMdpmEntries(record);
        ASSERT_EQ(read.size(), entries.size());
        // This entry contains 00 00 01, which has to be escaped inside a NAL. Getting it back
        // unchanged shows that the buffer holds unescaped data.
        EXPECT_EQ(read[2].tag, 0xA1);
        EXPECT_EQ(read[2].data, (std::array<uint8_t, 4>{0x00, 0x00, 0x01, 0x00}));

        MdpmDate date;
        // Date digits are packed two to a byte: 0x20 0x19 0x02 reads as 2019, month 2, and 0x28
        // 0x23 0x59 0x30 as day 28, 23:59:30.
        DecodeMdpmDate(record, date);
        EXPECT_EQ(date.year, 2019);
        EXPECT_EQ(date.month, 2);
        EXPECT_EQ(date.day, 28);
        EXPECT_EQ(date.hour, 23);
        EXPECT_EQ(date.minute, 59);
        EXPECT_EQ(date.second, 30);
        EXPECT_EQ(date.timeZone, 570);
        EXPECT_TRUE(MdpmHasGpsVersion22(record));
    }
}

TEST(MdpmFinder, FailsWithoutARecordAndStillMovesTheCursor)
{
    const std::vector<uint8_t> next = {0x00, 0x00, 0x01, 0x65};
    // In the first case a second message does carry a record, yet the search must fail: the first
    // user-data message decides. The 20 bytes of the last case are the 16-byte UUID and a
    // four-byte identifier, after which the record starts.
    struct Case {
        const char* what;
        std::vector<uint8_t> nal;
    } cases[] = {
        {"another UUID's user data comes first",
         SeiNal({{5, MdpmPayload({{0x18, 0, 0x20, 0x10, 1}}, 0x17, "XXXX")}, {5, MdpmPayload({{0x18, 0, 0, 0, 0}})}})},
        {"15 body bytes", MakeNal(0x06, std::vector<uint8_t>(15, 0x11))},
        {"only picture timing", SeiNal({{1, std::vector<uint8_t>(30, 0x42)}})},
        {"a user-data payload shorter than 20 bytes", SeiNal({{5, std::vector<uint8_t>(19, 0x42)}})},
    };
    for (const auto& c : cases) {
        auto stream = c.nal;
        stream.insert(stream.end(), next.begin(), next.end());
        const uint8_t* cursor = stream.data();
        std::vector<uint8_t> buffer;
        size_t offset = 0, length = 0;
        EXPECT_FALSE(FindMdpmInSei(stream.size(), cursor, buffer, offset, length)) << c.what;
        // The cursor moves on to the next start code even on failure, so a caller walking through
        // a stream keeps making progress.
        EXPECT_EQ(cursor, stream.data() + c.nal.size()) << c.what;
        EXPECT_TRUE(buffer.empty()) << c.what;
    }
}

TEST(MdpmFinder, SizesThatDoNotFitEndTheSearch)
{
    // A message that claims more bytes than the unit holds, before a good MDPM message.
    std::vector<uint8_t> rbsp = {0x04, 0xFF, 0xFF, 0x10};
    // The size is coded as 255 + 255 + 16 = 526 bytes, far more than follows. The search must end
    // there and not pick up the good message placed after the filler.
    rbsp.insert(rbsp.end(), 24, 0x55);
    AppendSeiMessage(rbsp, 5, MdpmPayload({{0x18, 0, 0x20, 0x10, 1}}));
    rbsp.push_back(0x80);
    auto nal = MakeNal(0x06, rbsp);
    const uint8_t* cursor = nal.data();
    std::vector<uint8_t> buffer;
    size_t offset = 0, length = 0;
    EXPECT_FALSE(FindMdpmInSei(nal.size(), cursor, buffer, offset, length));
    EXPECT_EQ(cursor, nal.data() + nal.size());

    // An MDPM message whose size runs past the unit: no record, no read beyond it.
    std::vector<uint8_t> cut;
    AppendSeiMessage(cut, 5, MdpmPayload({{0x18, 0, 0x20, 0x10, 1}, {0x19, 1, 2, 3, 4}}));
    // Type 5 takes one byte, so index 1 is the size. The payload really holds 20 + 1 + 2 * 5 = 31
    // bytes.
    cut[1] = 0x60; // claims 96 bytes
    nal = MakeNal(0x06, cut);
    cursor = nal.data();
    EXPECT_FALSE(FindMdpmInSei(nal.size(), cursor, buffer, offset, length));

    // A record whose count promises more entries than it holds gives only the whole ones.
    const std::vector<uint8_t> record = {9, 0x18, 0x00, 0x20, 0x24, 0x12, 0x19, 0x31};
    // After the count byte and one whole entry only two bytes remain, 0x19 and 0x31, too few for a
    // second entry whatever the count of 9 says.
    EXPECT_EQ(ReadMdpmEntries(record).size(), 1u);
}

TEST(MdpmDate, TimeZonesAndMissingTags)
{
    // The low five bits count half hours and 0x20 makes the offset negative: 0x13 is 19 * 30 = 570
    // minutes and 0x33 is -570. 0x1F would be 930 minutes and gives kNoTimeZone.
    struct Case {
        uint8_t zone;
        int32_t minutes;
    } zones[] = {{0x13, 570}, {0x33, -570}, {0xFF, kNoTimeZone}, {0x00, 0}, {0x02, 60}, {0x1F, kNoTimeZone},
                 {0x18, 720}, {0x38, -720}};
    for (const auto& z : zones) {
        const auto p = MdpmPayload({{0x18, z.zone, 0x20, 0x11, 0x07}});
        MdpmDate date;
        // The first 20 bytes of the payload come before the record, and the decoder expects to
        // start at the count byte.
        DecodeMdpmDate(std::span(p).subspan(20), date);
        EXPECT_EQ(date.timeZone, z.minutes) << int(z.zone);
        EXPECT_EQ(date.year, 2011);
        EXPECT_EQ(date.month, 7);
        EXPECT_EQ(date.hour, -1) << "no time tag";
    }
    // Only the time tag: the year stays -1, the caller's month survives.
    const auto p = MdpmPayload({{0x19, 0x14, 0x18, 0x05, 0x09}});
    MdpmDate date;
    // Set beforehand to show that without a 0x18 entry the decoder leaves the month alone, so a
    // caller reusing a date can find an old month beside a year of -1.
    date.month = 11;
    DecodeMdpmDate(std::span(p).subspan(20), date);
    EXPECT_EQ(date.year, -1);
    EXPECT_EQ(date.month, 11);
    EXPECT_EQ(date.day, 14);
    EXPECT_EQ(date.hour, 18);
    EXPECT_EQ(date.second, 9);
    EXPECT_EQ(date.timeZone, kNoTimeZone);
}
