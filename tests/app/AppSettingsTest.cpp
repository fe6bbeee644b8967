/*
 * Checks how program settings travel between a profile file and an AppSettings record, in both
 * directions. For loading, a test writes raw values straight into a store in a scratch directory,
 * runs the loader on it and compares single fields with the repaired or default result. For
 * saving, a record is changed in memory, saved, and then read back as raw typed values or through
 * a second store on the same file. Writing raw values first matters, because it puts numbers in
 * the store that the saving code would not produce. The renderer mask, the system generation, the
 * date picture and the locale are passed in as arguments, so the tests choose the machine they
 * pretend to run on.
 */
#include <QFile>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "options/AppSettings.h"
#include "platform/ProfileStore.h"
#include "tests/common/TestSupport.h"

namespace {

// With the three renderer bits set, a stored renderer is not replaced for being missing, so a test
// that is not about renderers sees its own value.
constexpr int kAllRenderers = kRendererMaskEvr | kRendererMaskVmr9 | kRendererMaskVmr7;

// The order of the two members matters: they are initialised as declared, and the store is built
// from the path. Swapping them would hand the store a string that is not constructed yet.
struct Profile {
    explicit Profile(const std::string& name)
        : path(QString::fromStdString(vokt::test::ScratchDir(name)) + "/vokt-pro.ini"), store(path)
    {
    }
    QString path;
    CProfileStore store;
};

// The default arguments are part of the expected results below: the picture beginning with "d"
// gives DateFormat 1, and 0x0809 comes back as Lcid when the store holds none. A generation of 4
// leaves the AVI resize flag as stored, while 0 clears it.
AppSettings Load(const CProfileStore& store, int mask = kAllRenderers, int generation = 4,
                 const QString& picture = "dd/MM/yyyy", int lcid = 0x0809)
{
    AppSettings s;
    LoadAppSettings(s, store, mask, generation, picture, lcid);
    return s;
}

// Checks the stored type before the number. The odd fallback makes a missing value stand out,
// where a fallback of 0 would pass unnoticed for a flag expected to be 0.
DWORD Dword(const CProfileStore& store, const char* name)
{
    EXPECT_EQ(store.GetValueType(kOptionsSection, name), ProfileValueType::Dword) << name;
    return store.GetProfileInt(kOptionsSection, name, 0xDEADBEEF);
}

} // namespace

// Nothing is written before the load, so these numbers are the loader's own defaults. Other tests
// rely on them as the result of a rejected value, so a changed default has to be changed there as
// well.
TEST(AppSettings, EmptyOptionsGiveTheDefaults)
{
    Profile p("settings-empty");
    const AppSettings s = Load(p.store);
    // 5 survives here because the mask contains the EVR bit; without that bit the same default
    // would become 2 or 1.
    EXPECT_EQ(s.Renderer, 5);
    EXPECT_EQ(s.FdarForce, 0);
    EXPECT_EQ(s.FdarMode, 2);
    EXPECT_EQ(s.DateFormat, 1); // the picture begins with "d"
    EXPECT_EQ(s.CentThresh, 90);
    EXPECT_EQ(s.MsDVAVI, 2);
    EXPECT_EQ(s.MsDVMOV, 2);
    EXPECT_EQ(s.MsM2PS, 9);
    EXPECT_EQ(s.MsHDV, 2);
    EXPECT_EQ(s.MsMTS, 9);
    EXPECT_EQ(s.MsMP4, 9);
    EXPECT_EQ(s.BurnUPV, DefaultBurnPositions());
    // The table holds two bytes per position, so position n starts at index 2n: position 0 is at 0
    // and 1, position 11 at 22, and position 23 at 46 and 47.
    EXPECT_EQ(s.BurnUPV[0], 5);
    EXPECT_EQ(s.BurnUPV[1], 20);
    EXPECT_EQ(s.BurnUPV[46], 71); // position 23
    EXPECT_EQ(s.BurnUPV[47], 30);
    EXPECT_EQ(s.BurnUPV[22], 0); // position 11 is unused
    // The three output kinds share one default size. Naming the type of the first pair lets the
    // two braced entries after it convert to the same type.
    for (auto [w, h] : {std::pair{s.BurnWmvResizeW, s.BurnWmvResizeH}, {s.BurnAviResizeW, s.BurnAviResizeH},
                        {s.BurnMpgResizeW, s.BurnMpgResizeH}}) {
        EXPECT_EQ(w, 720);
        EXPECT_EQ(h, 480);
    }
    EXPECT_EQ(s.BurnUFN, "Courier New");
    EXPECT_EQ(s.BurnCompName, "Uncompressed");
    EXPECT_EQ(s.Lcid, 0x0809);
    // An unselected decoder still carries a display name, so code showing the name needs no
    // special case for it.
    for (const CodecChoice* c : {&s.Mpeg2, &s.AvcV, &s.Mpeg4V, &s.Ac3A, &s.AacA}) {
        EXPECT_FALSE(c->IsSelected());
        EXPECT_EQ(c->name, "Not selected");
    }
    EXPECT_EQ(s.BurnItem, 0x19FF3);
    // A position packs x into the high byte and y into the low byte: 0x55A is x 5, y 90, and 0x54B
    // for the logo is x 5, y 75. The on flag is a separate field in the record, although the
    // profile keeps it in the same number.
    EXPECT_EQ(s.BurnCustTPos, 0x55A);
    EXPECT_EQ(s.BurnCustTOn, 0);
    EXPECT_EQ(s.BurnLogoPos, 0x54B);
    EXPECT_EQ(s.ImgTyp, 2);
    EXPECT_EQ(s.ImgJpegQual, 70);
    EXPECT_EQ(s.SceneDetect, 16);
    EXPECT_EQ(s.BurnWmvQual, 24);
    EXPECT_EQ(s.BurnMpgRate, 93);
    EXPECT_EQ(s.BurnMpgDvdRate, 93);
    EXPECT_EQ(s.CapSH, 1);
    EXPECT_EQ(s.CapSNF, 10);
    EXPECT_EQ(s.CapSplit, 1);
    EXPECT_EQ(s.ExpOp, 1);
    EXPECT_EQ(s.GPSMap, 1);
    // The Modify DV Metadata group starts fresh: both modes "Adjust by", "16:9" and "drop frame".
    EXPECT_EQ(s.MdTcMode, 2);
    EXPECT_EQ(s.MdDtMode, 2);
    EXPECT_EQ(s.MdWideSel, 0);
    EXPECT_EQ(s.MdNtscDf, 1);
}

// The format follows the first letter of the picture in either case: a leading month gives 2, a
// leading day or year gives 1, and an empty picture gives 2. The picture matters at load only when
// the stored number is outside 1 to 3.
TEST(AppSettings, DateFormatFollowsTheLocalesShortDatePicture)
{
    const std::pair<const char*, int> cases[] = {{"M/d/yyyy", 2}, {"mm-dd-yy", 2}, {"dd.MM.yyyy", 1},
                                                 {"yyyy-MM-dd", 1}, {"", 2}};
    for (auto [picture, expected] : cases) EXPECT_EQ(DateFormatFromPicture(picture), expected) << picture;

    Profile p("settings-dateformat");
    // The month-first picture is chosen so that the fallback is 2. With the day-first default
    // picture the fallback would be 1.
    for (int stored : {0, 4, -1}) {
        p.store.WriteProfileInt(kOptionsSection, "DateFormat", DWORD(stored));
        // A negative value is out of range as much as 0 or 4 is.
        const AppSettings s = Load(p.store, kAllRenderers, 4, "M/d/yyyy");
        EXPECT_EQ(s.DateFormat, 2) << stored;
    }
    // 3 is a result that none of the pictures above produce, so getting it back shows that the
    // stored number was used.
    p.store.WriteProfileInt(kOptionsSection, "DateFormat", 3);
    EXPECT_EQ(Load(p.store).DateFormat, 3);
}

// Covers one stored value at a time and shows the kinds of repair: falling back to a default,
// clamping to a limit, and splitting a packed number before its parts are checked.
TEST(AppSettings, OutOfRangeValuesAreRepairedAtLoad)
{
    struct Case {
        const char* name;
        int32_t stored;
        // A callable rather than a fixed field, so one table row can pick out either part of a
        // packed value, such as the width or the height of the same stored number.
        std::function<int(const AppSettings&)> field;
        int expected;
    };
    // Some rows traced: CentThresh keeps the last two digits, so 150 gives 50. BurnWmvResizeD
    // holds the width in the upper 16 bits, so 2048 by 1080 is cut to 1920 by 1080. RendererFDAR
    // has the force flag in bit 0 and the mode above it: 7 splits into force 1 and mode 3, which
    // loads as 1, while 4 is force 0 and mode 2. BurnLogoI 0x0122 has nothing in bit 16, so the
    // logo flag is 0.
    const Case cases[] = {
        {"CentThresh", 150, [](const AppSettings& s) { return s.CentThresh; }, 50},
        {"MsM2PS", 1, [](const AppSettings& s) { return s.MsM2PS; }, 9},
        {"MsM2PS", 10, [](const AppSettings& s) { return s.MsM2PS; }, 9},
        {"MsM2PS", 8, [](const AppSettings& s) { return s.MsM2PS; }, 8},
        {"MsM2PS", -3, [](const AppSettings& s) { return s.MsM2PS; }, 9},
        {"MsDVAVI", 0, [](const AppSettings& s) { return s.MsDVAVI; }, 2},
        {"MsHDV", 12, [](const AppSettings& s) { return s.MsHDV; }, 2},
        {"MsMTS", 1, [](const AppSettings& s) { return s.MsMTS; }, 9},
        {"DvDecoderRes", 2, [](const AppSettings& s) { return s.DvDecoderRes; }, 0},
        {"DvDecoderRes", 1, [](const AppSettings& s) { return s.DvDecoderRes; }, 1},
        {"DropNotn", 5, [](const AppSettings& s) { return s.DropNotn; }, 0},
        {"DropNotn", -2, [](const AppSettings& s) { return s.DropNotn; }, 0},
        {"GPSFormat", 7, [](const AppSettings& s) { return s.GPSFormat; }, 1},
        {"GPSMap", 3, [](const AppSettings& s) { return s.GPSMap; }, 2},
        {"ImgTyp", 7, [](const AppSettings& s) { return s.ImgTyp; }, 2},
        {"ImgTyp", 4, [](const AppSettings& s) { return s.ImgTyp; }, 4},
        {"BurnFType", 4, [](const AppSettings& s) { return s.BurnFType; }, 0},
        {"BurnWmvQual", 40, [](const AppSettings& s) { return s.BurnWmvQual; }, 28},
        {"BurnWmvQual", -1, [](const AppSettings& s) { return s.BurnWmvQual; }, 0},
        {"BurnMpgRate", 5, [](const AppSettings& s) { return s.BurnMpgRate; }, 10},
        {"BurnMpgRate", 500, [](const AppSettings& s) { return s.BurnMpgRate; }, 400},
        {"BurnMpgDvdRate", 100, [](const AppSettings& s) { return s.BurnMpgDvdRate; }, 94},
        {"BurnTSNS", 9, [](const AppSettings& s) { return s.BurnTSNS; }, 1},
        {"CapSplit", 0, [](const AppSettings& s) { return s.CapSplit; }, 0},
        {"BurnWmvResizeD", int32_t((2048u << 16) | 1080), [](const AppSettings& s) { return s.BurnWmvResizeW; }, 1920},
        {"BurnWmvResizeD", int32_t((2048u << 16) | 1080), [](const AppSettings& s) { return s.BurnWmvResizeH; }, 1080},
        {"BurnAviResizeD", (10 << 16) | 10, [](const AppSettings& s) { return s.BurnAviResizeW; }, 100},
        {"BurnAviResizeD", (10 << 16) | 10, [](const AppSettings& s) { return s.BurnAviResizeH; }, 100},
        {"BurnMpgResizeD", (1280 << 16) | 2000, [](const AppSettings& s) { return s.BurnMpgResizeH; }, 1080},
        {"BurnMpgResizeD", (1280 << 16) | 2000, [](const AppSettings& s) { return s.BurnMpgResizeW; }, 1280},
        {"BurnCustT", 0x1055A, [](const AppSettings& s) { return s.BurnCustTOn; }, 1},
        {"BurnCustT", 0x1055A, [](const AppSettings& s) { return s.BurnCustTPos; }, 0x55A},
        {"BurnLogoI", 0x0122, [](const AppSettings& s) { return s.BurnLogoOn; }, 0},
        {"RendererFDAR", 7, [](const AppSettings& s) { return s.FdarForce; }, 1},
        {"RendererFDAR", 7, [](const AppSettings& s) { return s.FdarMode; }, 1},
        {"RendererFDAR", 4, [](const AppSettings& s) { return s.FdarMode; }, 2},
        {"Lcid", 0x0407, [](const AppSettings& s) { return s.Lcid; }, 0x0407},
    };
    for (const Case& c : cases) {
        Profile p("settings-repair");
        // The cast keeps the bit pattern, so -3 is stored as 0xFFFFFFFD. The loader has to read it
        // as signed again, or it would look like a huge positive number.
        p.store.WriteProfileInt(kOptionsSection, c.name, DWORD(c.stored));
        EXPECT_EQ(c.field(Load(p.store)), c.expected) << c.name << " stored as " << c.stored;
    }
}

// A damaged file (every bit set, huge or negative numbers) never gives a value its page refuses: quantities
// come back clamped into the page's range, choices as the choice the page would show.
TEST(AppSettings, CorruptNumbersComeBackInsideTheirPagesRanges)
{
    constexpr int32_t kAllBits = -1; // 0xFFFFFFFF
    // A pointer to member is enough in this table, because each row compares one plain int field
    // with no calculation.
    struct Case {
        const char* name;
        int32_t stored;
        int AppSettings::*field;
        int expected;
    };
    // All bits set reads as -1 for a plain number, so a quantity lands on its lower limit: BurnUFH
    // gives 10, not 300. Inside a packed size each half is 65535 instead, so it lands on the upper
    // limit, 1920 by 1080. A choice goes back to a listed choice, as Renderer -1 gives 5. Position
    // bytes may go up to 99, and one bad byte replaces the whole position: 0x0A63 (y 99) is kept,
    // 0x0A64 (y 100) is not. Sizes are rounded down to steps of 4, so 723 by 481 becomes 720 by
    // 480.
    const Case cases[] = {
        {"BurnUFH", kAllBits, &AppSettings::BurnUFH, 10},      // text height 1.0 %
        {"BurnUFH", 301, &AppSettings::BurnUFH, 300},          // 30.0 %
        {"BurnUFH", 0, &AppSettings::BurnUFH, 10},
        {"BurnLogoH", kAllBits, &AppSettings::BurnLogoH, 10},  // logo height 1.0 %
        {"BurnLogoH", 5000, &AppSettings::BurnLogoH, 999},     // 99.9 %
        {"BurnLogoTR", kAllBits, &AppSettings::BurnLogoTR, 0},
        {"BurnUFP", kAllBits, &AppSettings::BurnUFP, 1},
        {"BurnD", 0, &AppSettings::BurnD, 1},
        {"BurnD", 100000, &AppSettings::BurnD, 999},
        {"BurnTB", kAllBits, &AppSettings::BurnTB, 0},
        {"BurnOB", 101, &AppSettings::BurnOB, 100},
        {"BurnTR", 100, &AppSettings::BurnTR, 99},
        {"BurnMode", kAllBits, &AppSettings::BurnMode, 0},
        {"BurnDU", 2, &AppSettings::BurnDU, 0},
        {"BurnPT", kAllBits, &AppSettings::BurnPT, 2},
        {"BurnOM", 3, &AppSettings::BurnOM, 0},
        {"BurnCustI", kAllBits, &AppSettings::BurnCustI, 0},
        {"BurnCustT", kAllBits, &AppSettings::BurnCustTPos, 0x55A},
        {"BurnCustT", 0x6400, &AppSettings::BurnCustTPos, 0x55A}, // x = 100
        {"BurnLogoI", 0x0A64, &AppSettings::BurnLogoPos, 0x54B},  // y = 100
        {"BurnLogoI", 0x0A63, &AppSettings::BurnLogoPos, 0x0A63},
        {"CapSH", kAllBits, &AppSettings::CapSH, 1}, // 0, and with minutes and seconds 0 no duration at all
        {"CapSH", 24, &AppSettings::CapSH, 23},
        {"CapSM", 60, &AppSettings::CapSM, 59},
        {"CapSS", kAllBits, &AppSettings::CapSS, 0},
        {"CapSH", 0, &AppSettings::CapSH, 1}, // with minutes and seconds 0: no duration at all
        {"CapSNF", 0, &AppSettings::CapSNF, 1},
        {"CapSNF", kAllBits, &AppSettings::CapSNF, 1},
        {"CapSTrig", kAllBits, &AppSettings::CapSTrig, 0},
        {"SplitTc", kAllBits, &AppSettings::SplitTc, 1},
        {"SplitTod", 1000, &AppSettings::SplitTod, 999},
        {"SplitDelay", kAllBits, &AppSettings::SplitDelay, 0},
        {"SplitSeq", kAllBits, &AppSettings::SplitSeq, 1},
        {"SplitTrig", 5, &AppSettings::SplitTrig, 1},
        {"ExpOp", kAllBits, &AppSettings::ExpOp, 2},
        {"ExpSubOp", 6, &AppSettings::ExpSubOp, 4},
        {"ImgJpegQual", kAllBits, &AppSettings::ImgJpegQual, 0},
        {"ImgJpegQual", 101, &AppSettings::ImgJpegQual, 100},
        {"MsTAdjYe", -100, &AppSettings::MsTAdjYe, -99},
        {"MsTAdjMo", 12, &AppSettings::MsTAdjMo, 11},
        {"MsTAdjDa", kAllBits, &AppSettings::MsTAdjDa, -1}, // -1 day is a valid adjustment
        {"MsTAdjHo", 24, &AppSettings::MsTAdjHo, 23},
        {"MsTAdjMi", -60, &AppSettings::MsTAdjMi, -59},
        {"MsTAdjSe", 60, &AppSettings::MsTAdjSe, 59},
        {"MsDVAVI", kAllBits, &AppSettings::MsDVAVI, 2},
        {"DateFormat", kAllBits, &AppSettings::DateFormat, 1}, // from the picture "dd/MM/yyyy"
        {"CentThresh", kAllBits, &AppSettings::CentThresh, 90},
        {"DvDecoderRes", kAllBits, &AppSettings::DvDecoderRes, 0},
        {"DropNotn", kAllBits, &AppSettings::DropNotn, 0},
        {"Renderer", kAllBits, &AppSettings::Renderer, 5},
        {"Renderer", 9, &AppSettings::Renderer, 5},
        {"Renderer", 3, &AppSettings::Renderer, 3},
        {"DMode", kAllBits, &AppSettings::DMode, 1},
        {"BurnWmvResizeD", kAllBits, &AppSettings::BurnWmvResizeW, 1920},
        {"BurnWmvResizeD", kAllBits, &AppSettings::BurnWmvResizeH, 1080},
        {"BurnWmvResizeD", (723 << 16) | 481, &AppSettings::BurnWmvResizeW, 720}, // steps of 4
        {"BurnWmvResizeD", (723 << 16) | 481, &AppSettings::BurnWmvResizeH, 480},
        {"BurnMpgResizeD", 0, &AppSettings::BurnMpgResizeW, 100},
    };
    for (const Case& c : cases) {
        // The rows depend on not seeing each other's values. If CapSM from an earlier row were
        // still stored, it would load as 59, and CapSH 0 would then be part of a real duration
        // instead of being raised to 1.
        Profile p("settings-corrupt");
        p.store.WriteProfileInt(kOptionsSection, c.name, DWORD(c.stored));
        // The call binds tighter than the member access, so this reads the field from the freshly
        // loaded record without extra parentheses.
        EXPECT_EQ(Load(p.store).*c.field, c.expected) << c.name << " stored as " << c.stored;
    }
}

// A type mismatch counts as a missing value, and nothing is converted between text and number.
TEST(AppSettings, ValuesOfTheWrongTypeGiveTheDefault)
{
    Profile p("settings-types");
    // "3" and "50" would both be acceptable as numbers. A loader that parsed the text would return
    // them, and the comparisons with 5 and 90 would fail.
    p.store.WriteProfileString(kOptionsSection, "Renderer", "3");
    p.store.WriteProfileString(kOptionsSection, "CentThresh", "50");
    p.store.WriteProfileInt(kOptionsSection, "BurnUFN", 7);
    p.store.WriteProfileInt(kOptionsSection, "BurnUPV", 7);
    const AppSettings s = Load(p.store);
    EXPECT_EQ(s.Renderer, 5);
    EXPECT_EQ(s.CentThresh, 90);
    EXPECT_EQ(s.BurnUFN, "Courier New");
    EXPECT_EQ(s.BurnUPV, DefaultBurnPositions());
}

// A missing renderer is replaced by the best one present. The search goes from 5 to 2 to 1, so a
// stored 1 without VMR-7 tries 5 first and then 2. This depends on the machine, so the same file
// can load differently under another mask.
TEST(AppSettings, RendererIsRepairedAgainstTheRenderersThatExist)
{
    struct Case {
        int stored, mask, expected;
    };
    // The row with 4 and an empty mask shows that kinds 3 and 4 are not compared with the mask,
    // even when no renderer bit is set.
    const Case cases[] = {
        {5, kRendererMaskVmr7, 1},                      // only VMR-7
        {5, kRendererMaskVmr9 | kRendererMaskVmr7, 2},  // no EVR
        {2, kRendererMaskEvr, 5},                       // VMR-9 missing, EVR there
        {2, kRendererMaskVmr7, 1},                      // neither
        {1, kRendererMaskEvr | kRendererMaskVmr9, 5},   // VMR-7 missing
        {1, kRendererMaskVmr9, 2},
        {3, kRendererMaskEvr, 3},                       // windowed kinds are left alone
        {4, 0, 4},
        {5, kAllRenderers, 5},
    };
    for (const Case& c : cases) {
        Profile p("settings-renderer");
        p.store.WriteProfileInt(kOptionsSection, "Renderer", DWORD(c.stored));
        EXPECT_EQ(Load(p.store, c.mask).Renderer, c.expected) << c.stored << " mask " << c.mask;
    }
}

// Covers a stored table that is shorter than the 64 bytes of the record and one that is longer.
TEST(AppSettings, BurnPositionsAreCompletedAndCapped)
{
    Profile p("settings-upv");
    // 38 bytes are 19 positions of two bytes, numbers 0 to 18, so positions 19 to 23 are absent
    // from the stored value.
    QByteArray shortTable(38, char(7));
    // 120 is above the limit of 99 and has to be cut, while its neighbours of 7 stay as stored.
    shortTable[5] = char(120);
    p.store.WriteProfileBinary(kOptionsSection, "BurnUPV", shortTable);
    AppSettings s = Load(p.store);
    const auto defaults = DefaultBurnPositions();
    for (int i = 0; i < 38; ++i) EXPECT_EQ(s.BurnUPV[size_t(i)], i == 5 ? 99 : 7) << i;
    // Bytes 38 to 47, which are positions 19 to 23, are taken from the defaults. Leaving them at 0
    // would put those items in the corner at 0, 0.
    for (int i = 38; i < 48; ++i) EXPECT_EQ(s.BurnUPV[size_t(i)], defaults[size_t(i)]) << i;
    // The tail past position 23 has no default and stays at 0.
    for (int i = 48; i < 64; ++i) EXPECT_EQ(s.BurnUPV[size_t(i)], 0) << i;

    // Positions 19 to 23 already set: kept; longer values are cut to 64 bytes.
    QByteArray full(80, char(3));
    p.store.WriteProfileBinary(kOptionsSection, "BurnUPV", full);
    s = Load(p.store);
    for (uint8_t b : s.BurnUPV) EXPECT_EQ(b, 3);
}

// Identifier and name are treated as one choice: if the identifier cannot be parsed, the name goes
// too, so the record does not show a decoder that cannot be created.
TEST(AppSettings, AnUnparsableDecoderIdentifierClearsTheChoice)
{
    Profile p("settings-codec");
    p.store.WriteProfileString(kOptionsSection, "AvcVGuid", "{not-a-class}");
    p.store.WriteProfileString(kOptionsSection, "AvcVName", "Some Decoder");
    // The well-formed entry beside the broken one shows that a failure clears its own choice and
    // not the others.
    p.store.WriteProfileString(kOptionsSection, "Mpeg2Guid", "{212690FB-83E5-4526-8FD7-74478B7939CD}");
    p.store.WriteProfileString(kOptionsSection, "Mpeg2Name", "DTV decoder");
    const AppSettings s = Load(p.store);
    EXPECT_FALSE(s.AvcV.IsSelected());
    EXPECT_EQ(s.AvcV.name, "Not selected");
    ASSERT_TRUE(s.Mpeg2.IsSelected());
    EXPECT_EQ(s.Mpeg2.clsid.ToString(), "{212690FB-83E5-4526-8FD7-74478B7939CD}");
    EXPECT_EQ(s.Mpeg2.name, "DTV decoder");
}

// Looks at the raw profile after a save, because a test that only loads again would not notice a
// packing mistake made in the same way on both sides.
TEST(AppSettings, TheWriterStoresEveryValueWithItsNameTypeAndPacking)
{
    Profile p("settings-writer");
    AppSettings s = Load(p.store);
    // The writer reduces the number to its last two digits, so 1995 is stored as 95.
    s.CentThresh = 1995;
    s.BurnCustTOn = 1;
    s.BurnCustTPos = (5 << 8) | 90;
    s.BurnLogoOn = 7; // any non-zero byte is a set flag
    s.BurnLogoPos = (10 << 8) | 20;
    s.FdarForce = 1;
    s.FdarMode = 2;
    s.BurnWmvResizeW = 720;
    s.BurnWmvResizeH = 576;
    s.GPSImp = 9;
    // ImgTyp and MdTc are set so that the list of names below can show that the writer leaves both
    // out.
    s.ImgTyp = 4;
    s.MdTc = 1;
    s.Mpeg2.clsid = *GUID::Parse("{DD0B47B2-BE12-11E1-9404-57DE6188709B}");
    s.Mpeg2.name = "Own decoder";
    SaveAppSettings(s, p.store, 4);

    EXPECT_EQ(Dword(p.store, "CentThresh"), 95u);
    // Flag, x and y go into one number as flag * 65536 + x * 256 + y: 1, 5 and 90 give 0x1055A.
    // The logo works the same way, and its flag of 7 is stored as 1: 1, 10 and 20 give 0x10A14.
    EXPECT_EQ(Dword(p.store, "BurnCustT"), 0x1055Au);
    EXPECT_EQ(Dword(p.store, "BurnLogoI"), 0x10A14u);
    // Force sits in bit 0 and the mode above it: 1 + 2 * 2 = 5. After the second save below, force
    // 0 and mode 1 give 2.
    EXPECT_EQ(Dword(p.store, "RendererFDAR"), 5u);
    // Width in the upper half, height in the lower: 720 is 0x2D0 and 576 is 0x240.
    EXPECT_EQ(Dword(p.store, "BurnWmvResizeD"), 0x2D00240u);
    EXPECT_EQ(Dword(p.store, "GPSImp"), 1u);
    EXPECT_EQ(p.store.GetProfileString(kOptionsSection, "Mpeg2Guid"), "{DD0B47B2-BE12-11E1-9404-57DE6188709B}");
    // An unselected decoder is written out in full instead of being skipped, so an earlier choice
    // in the file is replaced.
    EXPECT_EQ(p.store.GetProfileString(kOptionsSection, "AvcVGuid"), "{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(p.store.GetProfileString(kOptionsSection, "AvcVName"), "Not selected");
    QByteArray upv;
    ASSERT_TRUE(p.store.GetProfileBinary(kOptionsSection, "BurnUPV", upv));
    EXPECT_EQ(upv.size(), 64);

    s.FdarForce = 0;
    s.FdarMode = 1;
    SaveAppSettings(s, p.store, 4);
    EXPECT_EQ(Dword(p.store, "RendererFDAR"), 2u);

    // Exactly these values, of these types; ImgTyp, the placement and the Modify DV Metadata group are not written.
    const QStringList strings = {"Mpeg2Guid", "Mpeg2Name", "AvcVGuid", "AvcVName", "Mpeg4VGuid", "Mpeg4VName",
                                 "Ac3AGuid", "Ac3AName", "AacAGuid", "AacAName", "BurnUFN", "BurnLogoPath",
                                 "BurnCompName", "BurnCustRD", "BurnCustRT", "BurnCustTT"};
    const QStringList dwords = {
        "DvDecoderRes", "DateFormat", "CentThresh", "DropNotn", "GPSFormat", "GPSImp", "FPFrame", "DMode", "RMWPos",
        "ImgJpegQual", "MsDVAVI", "MsDVMOV", "MsM2PS", "MsHDV", "MsMTS", "MsMP4", "MsTAdj", "MsTAdjYe", "MsTAdjMo",
        "MsTAdjDa", "MsTAdjHo", "MsTAdjMi", "MsTAdjSe", "SceneDetect", "BurnUFP", "BurnUFH", "BurnMode", "BurnD",
        "BurnDU", "BurnItem", "BurnCustT", "BurnLogoI", "BurnLogoH", "BurnLogoTR", "BurnPT", "BurnTSNS", "BurnTB",
        "BurnOB", "BurnTR", "BurnOM", "BurnFType", "BurnWmvQual", "BurnWmvDeint", "BurnWmvResize", "BurnWmvResizeD",
        "BurnWmvIA", "BurnWmvUAD", "BurnAviResize", "BurnAviResizeD", "BurnCR", "BurnTBG", "BurnIA", "BurnUAD",
        "BurnMpgRate", "BurnMpgResize", "BurnMpgResizeD", "BurnMpgIA", "BurnMpgDvdRate", "BurnMpgDvdIA", "Lcid",
        "BurnCustI", "Renderer", "RendererFDAR", "SplitSeq", "SplitTrig", "SplitTc", "SplitTod", "SplitDelay",
        "CapSTrig", "CapSH", "CapSM", "CapSS", "CapSNF", "CapAvi", "CapSplit", "CapSlaveCam", "CapCurTod", "ExpOp",
        "ExpSubOp", "ExpH"};
    // Both lists are sorted, so the order in the file does not matter. Comparing them whole
    // catches a value that is missing as well as one that was added; a new setting has to be
    // entered in the list of its type.
    QStringList names = p.store.ValueNames(kOptionsSection);
    names.sort();
    QStringList expected = strings + dwords + QStringList{"BurnUPV"};
    expected.sort();
    EXPECT_EQ(names, expected);
    for (const QString& n : strings)
        EXPECT_EQ(p.store.GetValueType(kOptionsSection, n), ProfileValueType::String) << n.toStdString();
    for (const QString& n : dwords)
        EXPECT_EQ(p.store.GetValueType(kOptionsSection, n), ProfileValueType::Dword) << n.toStdString();
}

// Needs values that the loader accepts unchanged, since a repaired value would look like a loss in
// saving. When a setting is added, it needs a value here and an entry in the comparison list.
TEST(AppSettings, SavingAndLoadingRoundTripsEveryStoredValue)
{
    Profile p("settings-roundtrip");
    AppSettings a = Load(p.store);
    // Distinct values everywhere, all inside the ranges the loader keeps.
    a.Renderer = 3;
    a.FdarForce = 1;
    a.FdarMode = 1;
    a.DvDecoderRes = 1;
    a.Mpeg2 = {*GUID::Parse("{DD0B47B2-BE12-11E1-9404-57DE6188709B}"), "M2"};
    a.AvcV = {*GUID::Parse("{C1659742-BE12-11E1-9B94-1DDE6188709B}"), "AVC"};
    a.Mpeg4V = {*GUID::Parse("{2A11BAE2-FE6E-4249-864B-9E9ED6E8DBC2}"), "M4"};
    // The name contains a letter outside ASCII, so a wrong text encoding in the file would show up
    // as a difference.
    a.Ac3A = {*GUID::Parse("{A753A1EC-973E-4718-AF8E-A3F554D45C44}"), "AC3 ü"};
    a.AacA = {*GUID::Parse("{E1F1A0B8-BEEE-490D-BA7C-066C40B5E2B9}"), "AAC"};
    a.DateFormat = 3;
    a.CentThresh = 42;
    a.DropNotn = 1;
    a.FPFrame = a.GPSFormat = a.GPSImp = a.RMWPos = a.MsTAdj = a.BurnTSNS = 1;
    a.DMode = 1;
    a.ImgJpegQual = 55;
    a.MsDVAVI = 3, a.MsDVMOV = 4, a.MsM2PS = 5, a.MsHDV = 6, a.MsMTS = 7, a.MsMP4 = 8;
    // Negative numbers pass through an unsigned DWORD on the way to the file, so their sign has to
    // be restored at load.
    a.MsTAdjYe = -1, a.MsTAdjMo = 2, a.MsTAdjDa = -3, a.MsTAdjHo = 4, a.MsTAdjMi = -5, a.MsTAdjSe = 6;
    a.SceneDetect = 0x55;
    a.BurnItem = 0xF00F;
    a.BurnMode = 1, a.BurnD = 999, a.BurnDU = 1;
    a.BurnTB = 80, a.BurnOB = 20, a.BurnTR = 30, a.BurnOM = 1, a.BurnPT = 2;
    // Gives the bytes 1 to 64, different from each other and below the limit of 99, so swapped or
    // shifted entries are noticed.
    for (size_t i = 0; i < a.BurnUPV.size(); ++i) a.BurnUPV[i] = uint8_t(i + 1);
    a.BurnUFN = "Liberation Sans";
    a.BurnUFH = 120, a.BurnUFP = 3;
    a.Lcid = 0x0407;
    a.BurnCustI = 3;
    a.BurnCustRD = "dd MMM yyyy";
    a.BurnCustRT = "HH:mm";
    a.BurnCustTOn = 1, a.BurnCustTPos = (12 << 8) | 34;
    a.BurnCustTT = "Holiday, 2026";
    a.BurnLogoOn = 1, a.BurnLogoPos = (50 << 8) | 60;
    a.BurnLogoH = 250, a.BurnLogoTR = 40;
    a.BurnLogoPath = "/home/user/logo.png";
    a.BurnFType = 3, a.BurnWmvQual = 12;
    a.BurnWmvDeint = a.BurnWmvResize = a.BurnWmvIA = a.BurnWmvUAD = 1;
    // Sizes in this test are multiples of 4 within the allowed range; others would be rounded at
    // load and no longer match.
    a.BurnWmvResizeW = 1280, a.BurnWmvResizeH = 720;
    a.BurnCompName = "FFV1";
    a.BurnAviResize = 1, a.BurnAviResizeW = 640, a.BurnAviResizeH = 360;
    a.BurnTBG = a.BurnCR = a.BurnIA = a.BurnUAD = 1;
    a.BurnMpgRate = 150, a.BurnMpgResize = 1, a.BurnMpgResizeW = 704, a.BurnMpgResizeH = 576, a.BurnMpgIA = 1;
    a.BurnMpgDvdRate = 80, a.BurnMpgDvdIA = 1;
    a.SplitSeq = 2, a.SplitTrig = 3, a.SplitTc = 4, a.SplitTod = 5, a.SplitDelay = 6;
    a.CapSTrig = 2, a.CapSH = 3, a.CapSM = 4, a.CapSS = 5, a.CapSNF = 6, a.CapAvi = 2;
    a.CapSplit = 0, a.CapSlaveCam = 1, a.CapCurTod = 1;
    a.ExpOp = 2, a.ExpH = 1, a.ExpSubOp = 5;
    SaveAppSettings(a, p.store, 4);

    // A second store on the same path has to take its values from the file, whereas the first
    // might still hold them in memory.
    CProfileStore reopened(p.path);
    const AppSettings b = Load(reopened, kAllRenderers, 4);
// The macro adds the field name to the message, because a failed comparison of two numbers would
// not tell which setting was lost.
#define SAME(f) EXPECT_EQ(a.f, b.f) << #f
    SAME(Renderer); SAME(FdarForce); SAME(FdarMode); SAME(DvDecoderRes);
    SAME(Mpeg2.clsid); SAME(Mpeg2.name); SAME(AvcV.clsid); SAME(AvcV.name); SAME(Mpeg4V.clsid); SAME(Mpeg4V.name);
    SAME(Ac3A.clsid); SAME(Ac3A.name); SAME(AacA.clsid); SAME(AacA.name);
    SAME(DateFormat); SAME(CentThresh); SAME(DropNotn); SAME(FPFrame); SAME(GPSFormat); SAME(GPSImp); SAME(DMode);
    SAME(RMWPos); SAME(ImgJpegQual); SAME(MsDVAVI); SAME(MsDVMOV); SAME(MsM2PS); SAME(MsHDV); SAME(MsMTS);
    SAME(MsMP4); SAME(MsTAdj); SAME(MsTAdjYe); SAME(MsTAdjMo); SAME(MsTAdjDa); SAME(MsTAdjHo); SAME(MsTAdjMi);
    SAME(MsTAdjSe); SAME(SceneDetect); SAME(BurnItem); SAME(BurnTSNS); SAME(BurnMode); SAME(BurnD); SAME(BurnDU);
    SAME(BurnTB); SAME(BurnOB); SAME(BurnTR); SAME(BurnOM); SAME(BurnPT); SAME(BurnUPV); SAME(BurnUFN);
    SAME(BurnUFH); SAME(BurnUFP); SAME(Lcid); SAME(BurnCustI); SAME(BurnCustRD); SAME(BurnCustRT);
    SAME(BurnCustTOn); SAME(BurnCustTPos); SAME(BurnCustTT); SAME(BurnLogoOn); SAME(BurnLogoPos); SAME(BurnLogoH);
    SAME(BurnLogoTR); SAME(BurnLogoPath); SAME(BurnFType); SAME(BurnWmvQual); SAME(BurnWmvDeint);
    SAME(BurnWmvResize); SAME(BurnWmvResizeW); SAME(BurnWmvResizeH); SAME(BurnWmvIA); SAME(BurnWmvUAD);
    SAME(BurnCompName); SAME(BurnAviResize); SAME(BurnAviResizeW); SAME(BurnAviResizeH); SAME(BurnTBG);
    SAME(BurnCR); SAME(BurnIA); SAME(BurnUAD); SAME(BurnMpgRate); SAME(BurnMpgResize); SAME(BurnMpgResizeW);
    SAME(BurnMpgResizeH); SAME(BurnMpgIA); SAME(BurnMpgDvdRate); SAME(BurnMpgDvdIA); SAME(SplitSeq);
    SAME(SplitTrig); SAME(SplitTc); SAME(SplitTod); SAME(SplitDelay); SAME(CapSTrig); SAME(CapSH); SAME(CapSM);
    SAME(CapSS); SAME(CapSNF); SAME(CapAvi); SAME(CapSplit); SAME(CapSlaveCam); SAME(CapCurTod); SAME(ExpOp);
    SAME(ExpH); SAME(ExpSubOp);
#undef SAME
}

// Generation 0 stands for a system before Vista. The rule applies at both ends: the saving code
// clears the flags, and the loader ignores a set AVI flag from elsewhere.
TEST(AppSettings, BeforeVistaTheResizeFlagsAreClearedInTheRecordAndTheProfile)
{
    Profile p("settings-xp");
    AppSettings s = Load(p.store, kAllRenderers, 0);
    s.BurnAviResize = 1;
    s.BurnMpgResize = 1;
    s.BurnWmvResize = 1;
    // Saving changes the record passed in, not just the profile, so the caller's settings agree
    // with what was written. The WMV flag is left as it was.
    SaveAppSettings(s, p.store, 0);
    EXPECT_EQ(s.BurnAviResize, 0);
    EXPECT_EQ(s.BurnMpgResize, 0);
    EXPECT_EQ(s.BurnWmvResize, 1);
    EXPECT_EQ(Dword(p.store, "BurnAviResize"), 0u);
    EXPECT_EQ(Dword(p.store, "BurnMpgResize"), 0u);
    // A stored AVI resize flag is forced off at load as well on such a system.
    p.store.WriteProfileInt(kOptionsSection, "BurnAviResize", 1);
    EXPECT_EQ(Load(p.store, kAllRenderers, 0).BurnAviResize, 0);
    // The same store gives 1 under generation 4, so the load before it cleared the flag in its
    // record and left the stored value alone.
    EXPECT_EQ(Load(p.store, kAllRenderers, 4).BurnAviResize, 1);
}

// Owner read and write is the exact mode expected; the mask removes the file type bits that stat
// puts in the same field.
TEST(AppSettings, TheSettingsFileIsReadableByItsOwnerOnly)
{
    Profile p("settings-mode");
    AppSettings s = Load(p.store);
    SaveAppSettings(s, p.store, 4);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(p.path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
