// The value formats the properties pages share, as tables: sizes, durations and bit rates, sample
// rates, each family's time zones (with the half hours west of UTC), GPS dates by DateFormat, display
// aspect ratios, the audio header decoders and the MPEG-2 names.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/properties/AVCPropScan.h"
#include "app/properties/FilePropDV.h"
#include "app/properties/FilePropMP4.h"
#include "app/properties/PSPropScan.h"
#include "app/properties/PropText.h"
#include "tests/foundation/QStringPrinter.h"

using namespace props;

namespace {

// Grouping and decimal signs come from the user's locale: pinned before the program reads it.
const bool kLocalePinnedPropFormats = [] {
    // The last argument 1 replaces an LC_ALL the shell already exported, and LC_ALL outranks LANG
    // and the single LC_ categories. As the initializer of a namespace-scope constant this runs
    // before any test body.
    setenv("LC_ALL", "C.UTF-8", 1);
    return true;
}();

TEST(PropFormats, Sizes)
{
    ASSERT_TRUE(kLocalePinnedPropFormats);
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 KiB (0 bytes)"},
        {1023, "0 KiB (1,023 bytes)"},
        {1500000, "1,464 KiB (1,500,000 bytes)"},
        {1073741823, "1,048,575 KiB (1,073,741,823 bytes)"},
        {1073741824, "1,024 MiB (1,073,741,824 bytes)"},
        {5368709121ULL, "5,120 MiB (5,368,709,121 bytes)"},
    };
    // Units are cut, not rounded: 1,500,000 / 1024 is 1464.8 and shows 1,464. KiB lasts up to one
    // byte below 2^30, where MiB takes over with 1,024; the bytes in parentheses stay exact.
    for (const auto& c : cases) EXPECT_EQ(SizeText(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

TEST(PropFormats, DurationsAndBitRates)
{
    const struct {
        // Milliseconds round to whole seconds first, and the bit rate divides by that rounded
        // value: 61500 ms becomes 62 s, and 15,500,000 * 8 / 62 gives 2.00 Mbps. At 499 ms the
        // seconds are 0, so a duration is shown but no rate.
        int64_t ms;
        uint64_t size;
        // Hours wrap at 24 in the text only: 25 hours show as 01:00:00, while the rate still
        // divides by all 90,000 seconds and gives 8.00 Mbps.
        const char* duration;
        const char* bitrate;
    } cases[] = {
        {0, 1000000, "", ""},
        {-40, 1000000, "", ""},
        {499, 1000000, "00:00:00", ""},
        {500, 1000000, "00:00:01", "8.00 Mbps"},
        {1499, 3000000, "00:00:01", "24.00 Mbps"},
        {61500, 15500000, "00:01:02", "2.00 Mbps"},
        {int64_t(25) * 3600 * 1000, 90000000000ULL, "01:00:00", "8.00 Mbps"},
        {int64_t(3599) * 1000 + 400, 1000000000, "00:59:59", "2.22 Mbps"},
    };
    for (const auto& c : cases) {
        // Fresh strings for each case, so a case that expects empty text cannot see what the case
        // before it left behind.
        QString duration, bitrate;
        DurationAndBitrate(c.ms, c.size, duration, bitrate);
        EXPECT_EQ(duration, QString::fromUtf8(c.duration)) << c.ms;
        EXPECT_EQ(bitrate, QString::fromUtf8(c.bitrate)) << c.ms;
    }
}

TEST(PropFormats, AudioAndFrameRates)
{
    const struct {
        int hz;
        const char* text;
    } rates[] = {{0, ""}, {32000, "32 kHz"}, {44100, "44.100 kHz"}, {22050, "22.050 kHz"},
                 {48000, "48 kHz"}, {11025, "11.025 kHz"}, {96000, "96 kHz"}};
    // Whole multiples of 1000 Hz print without decimals, others with three; 0 means unknown and
    // gives empty text.
    for (const auto& c : rates) EXPECT_EQ(AudioSamplingText(c.hz), QString::fromUtf8(c.text)) << c.hz;

    EXPECT_EQ(AudioBitRateText(0), "");
    EXPECT_EQ(AudioBitRateText(384), "384 kbps");
    EXPECT_EQ(ChannelsText(0, "L, R"), "");
    EXPECT_EQ(ChannelsText(2, ""), "2");
    EXPECT_EQ(ChannelsText(6, "L, C, R, SL, SR, LFE"), "6 (L, C, R, SL, SR, LFE)");
    // The arguments are the raw codes of the MPEG audio header, not the numbers shown: version 3
    // is MPEG-1 and 0 is MPEG-2.5, layer code 2 is Layer 2 and 1 is Layer 3. Version 1 and layer 0
    // are reserved codes.
    EXPECT_EQ(MpegAudioFormatText(3, 2), "MPEG-1 Layer 2");
    EXPECT_EQ(MpegAudioFormatText(0, 1), "MPEG-2.5 Layer 3");
    EXPECT_EQ(MpegAudioFormatText(1, 0), "");

    EXPECT_EQ(FrameRateText(30000, 1001), "29.9700");
    EXPECT_EQ(FrameRateText(25, 1), "25.0000");
    EXPECT_EQ(FrameRateText(0, 1), "");
    EXPECT_EQ(FrameRateText(25, 0), "");
    // 60000 / 2002 is 29.97. The suffix brings its own leading blank, so the two texts join
    // directly, and a repeat of 1 adds nothing.
    EXPECT_EQ(FrameRateText(60000, 1001 * 2) + RepeatSuffix(2), "29.9700 (frame doubling)");
    EXPECT_EQ(RepeatSuffix(3), " (frame tripling)");
    EXPECT_EQ(RepeatSuffix(1), "");
}

TEST(PropFormats, DvAndHdvTimeZoneBytes)
{
    // DV pages print the hours as they come, HDV pages with two digits; bit 7 changes nothing, and half
    // an hour west of UTC keeps its sign.
    const struct {
        // The low six bits select the zone and a clear bit 6 adds 30 minutes eastward: 0x60 is
        // -4:00, so 0x20 is -240 + 30 = -210 minutes, or -3:30. In the same way 0x23 is -60 + 30 =
        // -30, where the hour part is 0 and cannot carry the sign.
        uint8_t byte;
        const char* dv;
        const char* hdv;
    } cases[] = {
        {0x49, "+9:00\n", "+09:00\n"},  {0x09, "+9:30\n", "+09:30\n"},  {0xC9, "+9:00\n", "+09:00\n"},
        {0x60, "-4:00\n", "-04:00\n"},  {0x20, "-3:30\n", "-03:30\n"},  {0x23, "-0:30\n", "-00:30\n"},
        {0x63, "-1:00\n", "-01:00\n"},  {0x24, "+0:30\n", "+00:30\n"},  {0x64, "+0:00\n", "+00:00\n"},
        {0x52, "+12:00\n", "+12:00\n"}, {0x13, "-10:30\n", "-10:30\n"}, {0xFF, "", ""},
        {0x3A, "", ""},                 {0x65, "", ""},
    };
    for (const auto& c : cases) {
        int minutes = 0;
        const bool has = DvZoneMinutes(c.byte, minutes);
        // The first flag of ZoneText pads the hours to two digits, the second appends the line
        // break. A null QString compares equal to an empty one, so a rejected byte matches the ""
        // in the table.
        EXPECT_EQ(has ? ZoneText(minutes, false, true) : QString(), QString::fromUtf8(c.dv)) << int(c.byte);
        EXPECT_EQ(has ? ZoneText(minutes, true, true) : QString(), QString::fromUtf8(c.hdv)) << int(c.byte);
    }
}

TEST(PropFormats, MovieAvchdAndProgramStreamTimeZones)
{
    // MP4: minutes east of UTC, "%+03d:%02d" with the sign of the whole offset.
    const struct {
        int minutes;
        const char* text;
    } movie[] = {{-330, "-05:30"}, {540, "+09:00"}, {-30, "-00:30"}, {30, "+00:30"}, {0, "+00:00"}, {1439, "+23:59"}};
    for (const auto& c : movie) EXPECT_EQ(ZoneText(c.minutes, true, false), QString::fromUtf8(c.text)) << c.minutes;

    // AVCHD: the MDPM byte (sign bit 5, hours bits 4-1, half hour bit 0; hours 15 means none).
    const struct {
        // 0x33 is 11 0011 in binary: bit 5 set is west, bits 4-1 are 9, bit 0 adds the half hour,
        // giving -09:30. 0x1E has hours 15 and so shows nothing, even though its sign and
        // half-hour bits are clear.
        uint8_t byte;
        const char* text;
    } avchd[] = {{0x3F, ""}, {0xFF, ""}, {0x1E, ""}, {0x12, "+09:00\n"}, {0x33, "-09:30\n"},
                 {0x00, "+00:00\n"}, {0x21, "-00:30\n"}, {0x1C, "+14:00\n"}};
    for (const auto& c : avchd) EXPECT_EQ(AvcZoneText(c.byte), QString::fromUtf8(c.text)) << int(c.byte);

    // Program streams: the camera record's 12-bit two's complement minutes.
    const struct {
        // 0xDE4 is 3556, less 4096 is -540 minutes, or -09:00. Offsets of a full day are refused
        // on both sides: 0x59F (1439) still prints, 0x5A0 (1440) and 0xA60 (-1440) do not. The
        // field is an int so that -1 can stand for no value, apart from any 12-bit one.
        int value;
        const char* text;
    } ps[] = {{0x21C, "+09:00"}, {0xDE4, "-09:00"}, {-1, ""}, {0, "+00:00"}, {0xFE2, "-00:30"}, {0x5A0, ""},
              {0x59F, "+23:59"}, {0xA60, ""}};
    for (const auto& c : ps) EXPECT_EQ(PsZoneText(c.value), QString::fromUtf8(c.text)) << c.value;
}

TEST(PropFormats, GpsTextsAndDateFormats)
{
    for (int format : {0, 1, 2, 3, 4, -1}) {
        static const char* expected[] = {"", "12/06/2023", "06/12/2023", "2023-06-12", ""};
        // The range check keeps -1 from indexing in front of the array. Day 12 and month 6 differ,
        // so a swapped order in formats 1 and 2 would show.
        const char* want = format >= 0 && format <= 4 ? expected[format] : "";
        EXPECT_EQ(RawGpsDateText("2023:06:12", format), QString::fromUtf8(want)) << format;
        EXPECT_EQ(GpsDateText(2023, 6, 12, format), QString::fromUtf8(want)) << format;
    }
    EXPECT_EQ(RawGpsDateText("", 3), "");

    EXPECT_EQ(CoordinateText(48, 7, 2.28f, 'N'), QString::fromUtf8("48\u00B0 7' 2.3\" N"));
    // 59.97 would round to 60.0 with one decimal; the seconds stop at 59.9 instead, while 2.28
    // above rounds normally to 2.3.
    EXPECT_EQ(CoordinateText(11, 31, 59.97f, 'E'), QString::fromUtf8("11\u00B0 31' 59.9\" E"));
    EXPECT_EQ(AltitudeText(-12.24f), "-12.2 m");
    EXPECT_EQ(SpeedText(22.4f, 'K'), "22.4 km/h");
    EXPECT_EQ(SpeedText(3.0f, 'M'), "3.0 mi/h");
    EXPECT_EQ(SpeedText(3.0f, 'N'), "3.0 knots");
    // An unknown unit letter keeps the number and its trailing blank.
    EXPECT_EQ(SpeedText(3.0f, 'X'), "3.0 ");
    EXPECT_EQ(DirectionText(84.4f, 'T'), QString::fromUtf8("84.4\u00B0 true"));
    EXPECT_EQ(DirectionText(84.4f, 'M'), QString::fromUtf8("84.4\u00B0 magnetic"));
    // The last argument is the upper limit for the seconds: 59.9995 would round to 60.000 and is
    // held at 59.999. Seconds below the limit, such as 3.5, pass unchanged.
    EXPECT_EQ(GpsTimeText(12, 0, 59.9995f, 59.999f), "12:00:59.999 UTC");
    EXPECT_EQ(GpsTimeText(12, 0, 59.95f, 59.9f), "12:00:59.900 UTC");
    EXPECT_EQ(GpsTimeText(7, 5, 3.5f, 59.999f), "07:05:03.500 UTC");
}

TEST(PropFormats, DisplayAspectRatios)
{
    // Program streams: the aspect code corrected by the display extension (704 and 701-719 wide count as 720).
    const struct {
        // The coded ratio is multiplied by width over display width: code 2 (4:3) with 720 over
        // 540 gives 16:9, and code 1 with 1920 over 480 gives 4:1. A display size of 0 x 0 leaves
        // the code uncorrected; code 4 or a height of 0 gives empty text.
        uint32_t width, height, aspect, displayWidth, displayHeight;
        const char* text;
    } ps[] = {
        {720, 480, 2, 704, 480, "4 x 3"},   {704, 576, 2, 720, 576, "4 x 3"},  {720, 576, 3, 0, 0, "16 x 9"},
        {720, 576, 2, 540, 576, "16 x 9"},  {720, 576, 1, 720, 576, "1 x 1"},  {720, 576, 4, 0, 0, ""},
        {1920, 1080, 1, 480, 1080, "4 x 1"}, {720, 0, 2, 704, 0, ""},          {720, 576, 2, 720, 576, "4 x 3"},
    };
    for (const auto& c : ps) {
        PSProperties r;
        r.width = c.width;
        r.height = c.height;
        r.aspect = c.aspect;
        r.displayWidth = c.displayWidth;
        r.displayHeight = c.displayHeight;
        EXPECT_EQ(PsAspectText(r), QString::fromUtf8(c.text)) << c.width << "x" << c.height << " " << c.aspect;
    }
    // MP4: width x SAR over the height (1088 as 1080), reduced.
    EXPECT_EQ(Mp4AspectText(1920, 1088, 1, 1), "16 x 9");
    EXPECT_EQ(Mp4AspectText(1440, 1080, 4, 3), "16 x 9");
    // 720 * 16 / 15 is 768, and 768:576 reduces to 4:3.
    EXPECT_EQ(Mp4AspectText(720, 576, 16, 15), "4 x 3");
    EXPECT_EQ(Mp4AspectText(640, 480, 1, 1), "4 x 3");
    EXPECT_EQ(Mp4AspectText(0, 480, 1, 1), "");
    EXPECT_EQ(Mp4AspectText(640, 480, 0, 0), "");
    // AVCHD: the display-aspect code.
    EXPECT_EQ(AvcAspectText(1440, 1080, 4, 3), "16 x 9");
    EXPECT_EQ(AvcAspectText(1920, 1088, 1, 1), "16 x 9");
    // 720 * 10 / 11 over 480 is exactly 15:11, yet the text is 4 x 3: unlike the MP4 text this is
    // not an exact reduction. 1920 x 800 is close to none of the known ratios and stays empty.
    EXPECT_EQ(AvcAspectText(720, 480, 10, 11), "4 x 3");
    EXPECT_EQ(AvcAspectText(1080, 1080, 1, 1), "1 x 1");
    EXPECT_EQ(AvcAspectText(1920, 800, 1, 1), "");
    EXPECT_EQ(AvcAspectText(1920, 0, 1, 0), "");
    EXPECT_EQ(AvcShownHeight(1088), 1080);
    // A height of 0 becomes 1, which keeps the result usable as a divisor.
    EXPECT_EQ(AvcShownHeight(0), 1);
}

TEST(PropFormats, Ac3AndLpcmHeaders)
{
    // 0B 77, CRC, fscod/frmsizecod, bsid/bsmod, acmod and the fields behind it.
    const struct {
        // b4 has the sampling code in its top two bits and the frame size code below: 0x52 is code
        // 1 (44100 Hz) and size code 18, whose half, 9, selects 160 kbps. The top three bits of b6
        // are acmod, which decides how many bits come before lfeon.
        uint8_t b4, b6;
        int rate, kbps, channels;
        const char* layout;
    } ac3[] = {
        {0x1C, 0xE1, 48000, 384, 6, "L, C, R, SL, SR, LFE"}, // acmod 7: two mix levels, lfeon in bit 0
        {0x1C, 0xE0, 48000, 384, 5, "L, C, R, SL, SR"},
        {0x52, 0x44, 44100, 160, 3, "L, R, LFE"},            // acmod 2: dsurmod, lfeon in bit 2
        {0x92, 0x30, 32000, 160, 2, "C, LFE"},               // acmod 1: no field, lfeon in bit 4
        {0x18, 0x04, 48000, 256, 2, "Ch1, Ch2"},             // acmod 0: bit 2 is not lfeon
        {0xD6, 0xC4, 0, 224, 5, "L, R, SL, SR, LFE"},        // acmod 6: surround mix level, fscod 3
        {0x3E, 0x00, 48000, 0, 2, "Ch1, Ch2"},               // frmsizecod beyond the table
    };
    for (const auto& c : ac3) {
        const uint8_t frame[8] = {0x0B, 0x77, 0, 0, c.b4, 0x40, c.b6, 0};
        PropAudio a;
        // Decoding succeeds even when the rate or bit rate code is unknown; that one field is then
        // 0 and the channels are still filled in.
        ASSERT_TRUE(DecodeAc3Frame(frame, a));
        EXPECT_EQ(a.kind, 3);
        EXPECT_EQ(a.rate, c.rate) << int(c.b4);
        EXPECT_EQ(a.bitRate, c.kbps) << int(c.b4);
        EXPECT_EQ(a.channels, c.channels) << int(c.b6);
        EXPECT_EQ(a.layout, QString::fromUtf8(c.layout)) << int(c.b6);
    }
    // One byte short of the acmod byte at index 6; what is there equals the first table case, so
    // only the length can cause the refusal.
    const uint8_t shortFrame[6] = {0x0B, 0x77, 0, 0, 0x1C, 0x40};
    PropAudio none;
    EXPECT_FALSE(DecodeAc3Frame(shortFrame, none));

    // Blu-ray LPCM: channel assignment, sampling frequency and bits.
    const int channelsOf[16] = {0, 1, 0, 2, 2, 3, 4, 4, 5, 6, 7, 8, 0, 0, 0, 0};
    for (int assignment = 0; assignment < 16; ++assignment) {
        // Byte 2 holds the channel assignment above the sampling code (1 is 48 kHz), byte 3 the
        // sample size in its top two bits (0x40 is 16 bits).
        const uint8_t header[4] = {0x03, 0xC0, uint8_t(assignment << 4 | 1), 0x40};
        PropAudio a;
        ASSERT_TRUE(DecodeAvcLpcmHeader(header, a));
        EXPECT_EQ(a.channels, channelsOf[assignment]) << assignment;
        EXPECT_EQ(a.kind, 5);
        EXPECT_EQ(a.rate, 48000);
        EXPECT_EQ(a.bits, 16);
        // In kbps: assignment 9 has 6 channels, so 48 * 16 * 6 = 4608. Assignments without a
        // channel count are still accepted, with 0 channels and a rate of 0.
        EXPECT_EQ(a.bitRate, 48 * 16 * channelsOf[assignment]);
    }
    const struct {
        uint8_t b2, b3;
        int rate, bits;
    } lpcm[] = {{0x34, 0x80, 96000, 20}, {0x35, 0xC0, 192000, 24}, {0x32, 0x00, 0, 0}};
    for (const auto& c : lpcm) {
        const uint8_t header[4] = {0x03, 0xC0, c.b2, c.b3};
        PropAudio a;
        ASSERT_TRUE(DecodeAvcLpcmHeader(header, a));
        EXPECT_EQ(a.rate, c.rate);
        EXPECT_EQ(a.bits, c.bits);
    }
}

TEST(PropFormats, NamesAndDvTexts)
{
    EXPECT_EQ(Mpeg2ProfileName(4) + '@' + Mpeg2LevelName(6), "Main@High-1440");
    EXPECT_EQ(Mpeg2ProfileName(1) + '@' + Mpeg2LevelName(4), "High@High");
    EXPECT_EQ(Mpeg2ProfileName(5) + '@' + Mpeg2LevelName(10), "Simple@Low");
    // Unknown codes give empty names, so the bare separator remains.
    EXPECT_EQ(Mpeg2ProfileName(0) + '@' + Mpeg2LevelName(7), "@");
    uint32_t num = 0, den = 0;
    Mpeg2RateOfCode(4, num, den);
    EXPECT_EQ(num, 30000u);
    EXPECT_EQ(den, 1001u);
    // A code beyond the table overwrites the earlier result with 0/1, a pair for which
    // FrameRateText returns empty text.
    Mpeg2RateOfCode(9, num, den);
    EXPECT_EQ(num, 0u);
    EXPECT_EQ(den, 1u);

    // The rate is in units of 100 Hz, so 441 is 44.1 KHz. A sample size of -1 drops only its own
    // part, a rate of -1 empties the whole text.
    EXPECT_EQ(DvAudioText(480, 16, 1), "48 KHz, 16 bit, locked");
    EXPECT_EQ(DvAudioText(441, 16, 0), "44.1 KHz, 16 bit, unlocked");
    EXPECT_EQ(DvAudioText(320, 12, 1), "32 KHz, 12 bit, locked");
    EXPECT_EQ(DvAudioText(320, -1, 1), "32 KHz, locked");
    EXPECT_EQ(DvAudioText(-1, 16, 1), "");
    // Drop-frame counting skips frame numbers 0 and 1 at the start of each minute except every
    // tenth, so frame 1800 is labelled ;02. The count without drops gives 1800 / 30 = 60 seconds
    // exactly.
    EXPECT_EQ(DvDurationText(kDvSystemNtscDrop, 1800), "00:01:00;02");
    EXPECT_EQ(DvDurationText(kDvSystemNtsc, 1800), "00:01:00:00");
    // A full day of 25 fps frames wraps to zero; the 30 left over are 1 second and 5 frames.
    EXPECT_EQ(DvDurationText(kDvSystemPal, 25 * 3600 * 24 + 30), "00:00:01:05");
    EXPECT_EQ(DvSystemText(kDvSystemPal), "625 (PAL)");
    EXPECT_EQ(DvSystemText(kDvSystemNtsc), "525 (NTSC, non-drop frame)");
    EXPECT_EQ(DvSystemText(kDvSystemNtscDrop), "525 (NTSC, drop frame)");
    // The lowest byte is the first character: 0x64, 0x76, 0x73, 0x64.
    EXPECT_EQ(FourCCText(0x64737664), "dvsd");
    // The span runs past the NUL, but the text ends there.
    EXPECT_EQ(ByteText(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ABC\0XYZ"), 7)), "ABC");
    // Five bytes of UTF-8 plus the literal's terminator, which must not appear in the text.
    EXPECT_EQ(ByteText(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("\xC3\xA9t\xC3\xA9"), 6)),
              QString::fromUtf8("\u00E9t\u00E9"));
}

} // namespace
