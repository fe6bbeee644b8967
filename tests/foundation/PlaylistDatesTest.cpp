/*
 * Checks how a clip's recording date is worked out from an AVCHD playlist. Playlist bytes are
 * built from play items and dated entries, written to a scratch file and read back for one clip;
 * the truncation check passes the bytes on directly. A clip that starts a recording gets its
 * entry's date as it stands, while one joined with connection 6 gets the date of the recording it
 * continues, moved on by the distance between the in-times. The other tests cover impossible dates
 * and playlists with no answer.
 */
#include <gtest/gtest.h>

#include <QString>

#include "foundation/PlaylistDates.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/H264TestWriter.h"
#include "tests/foundation/MdpmInjector.h"
#include "tests/foundation/PlaylistTestWriter.h"

using namespace vokt::test;

namespace {

using mplstest::BuildMpls;
using mplstest::ClipEntry;
using mplstest::PlayItem;

// The file name is the same on each call, so the tests read one playlist before they write the
// next.
QString WritePlaylist(const std::vector<uint8_t>& bytes)
{
    const std::string path = ScratchDir("mpls") + "/00000.MPL";
    WriteAll(path, bytes);
    return QString::fromStdString(path);
}

} // namespace

// Carried dates move on by whole seconds. In the year-end case the second clip starts 630 seconds
// and 44,999 ticks after the first; those ticks fall short of a second and are dropped, so
// 23:59:59 becomes 00:10:29 on 1 January.
TEST(PlaylistDate, ClipDatesWithCarry)
{
    // With a first in-time of 12 seconds, adding a clip's own in-time instead of the difference
    // would show: the leap-year case would give 00:05:12, not 00:05:00.
    const uint32_t t0 = 45000 * 12;
    const uint32_t tenMinutes = 45000 * 600;
    struct Case {
        const char* what;
        std::vector<PlayItem> items;
        std::vector<ClipEntry> entries;
        const char* clip;
        int year, month, day, hour, minute, second;
        uint8_t entryByte;
    } cases[] = {
        {"the first clip of a recording", {{"00001", 1, t0}}, {{1, 0x5A, 2024, 2, 28, 23, 55, 0}}, "00001.MTS",
         2024, 2, 28, 23, 55, 0, 0x5A},
        {"a continuation across midnight of 28 February, leap year",
         {{"00001", 1, t0}, {"00002", 6, t0 + tenMinutes}}, {{1, 0x11, 2024, 2, 28, 23, 55, 0}}, "00002.MTS",
         2024, 2, 29, 0, 5, 0, 0x11},
        {"the same in a common year", {{"00001", 1, t0}, {"00002", 6, t0 + tenMinutes}},
         {{1, 0, 2023, 2, 28, 23, 55, 0}}, "00002.MTS", 2023, 3, 1, 0, 5, 0, 0},
        {"into the next year", {{"00001", 1, t0}, {"00002", 6, t0 + tenMinutes + 45000 * 30 + 44999}},
         {{1, 0, 2023, 12, 31, 23, 59, 59}}, "00002.MTS", 2024, 1, 1, 0, 10, 29, 0},
        {"a second recording with its own entry", {{"00001", 1, t0}, {"00003", 1, t0 + tenMinutes}},
         {{1, 0, 2020, 5, 1, 10, 0, 0}, {3, 0, 2020, 5, 2, 11, 30, 0}}, "00003.MTS", 2020, 5, 2, 11, 30, 0, 0},
        {"unnumbered entries follow the recordings", {{"00001", 1, t0}, {"00004", 1, t0}, {"00005", 6, t0 + 45000 * 5}},
         {{0xFFFF, 1, 2019, 1, 1, 0, 0, 0}, {0, 2, 2019, 6, 30, 23, 59, 58}}, "00005.MTS", 2019, 7, 1, 0, 0, 3, 2},
    };
    for (const auto& c : cases) {
        MplsClipDate d;
        ASSERT_TRUE(ReadMplsClipDateTime(QString("/clips/STREAM/") + c.clip, WritePlaylist(BuildMpls(c.items, c.entries)), d))
            << c.what;
        EXPECT_EQ(d.year, c.year) << c.what;
        EXPECT_EQ(d.month, c.month) << c.what;
        EXPECT_EQ(d.day, c.day) << c.what;
        EXPECT_EQ(d.hour, c.hour) << c.what;
        EXPECT_EQ(d.minute, c.minute) << c.what;
        EXPECT_EQ(d.second, c.second) << c.what;
        EXPECT_EQ(d.entryByte, c.entryByte) << c.what;
    }
}

// A continued clip of an entry the calendar has not gets the entry's fields as they stand, which the callers
// refuse, not a date carried into the next month or year.
TEST(PlaylistDate, AContinuationOfAnImpossibleEntryIsNotCarried)
{
    const std::vector<PlayItem> items = {{"00001", 1, 0}, {"00002", 6, 45000 * 600}};
    // The writer stores these fields as BCD digits without checking them, so 13, 24 and 60 reach
    // the reader unchanged.
    const ClipEntry entries[] = {{1, 0, 2018, 2, 30, 23, 55, 0},   {1, 0, 2018, 13, 31, 23, 55, 0},
                                 {1, 0, 2018, 0, 1, 23, 55, 0},    {1, 0, 2018, 4, 31, 23, 55, 0},
                                 {1, 0, 2018, 12, 31, 24, 0, 0},   {1, 0, 2018, 12, 31, 23, 60, 0},
                                 {1, 0, 2018, 12, 31, 23, 59, 60}, {1, 0, 2019, 2, 29, 23, 55, 0}};
    for (const ClipEntry& e : entries) {
        MplsClipDate d;
        ASSERT_TRUE(ReadMplsClipDateTime("00002.MTS", WritePlaylist(BuildMpls(items, {e})), d));
        EXPECT_EQ(std::vector<int>({d.year, d.month, d.day, d.hour, d.minute, d.second}),
                  std::vector<int>({e.year, e.month, e.day, e.hour, e.minute, e.second}));
    }
}

TEST(PlaylistDate, PlaylistsWithoutADateForTheClip)
{
    const std::vector<PlayItem> items = {{"00001", 1, 0}, {"00002", 6, 45000}};
    const std::vector<ClipEntry> entries = {{1, 0, 2024, 2, 28, 23, 55, 0}};
    // The same items and entries first give a date, so a refusal below comes from what its case
    // changes.
    const QString good = WritePlaylist(BuildMpls(items, entries));
    MplsClipDate d;
    ASSERT_TRUE(ReadMplsClipDateTime("00002.MTS", good, d));

    // Clip number 65535 equals 0xFFFF, the value that marks entries kept in recording order, so it
    // cannot name a clip.
    struct Case {
        const char* what;
        QString clip;
        std::vector<uint8_t> playlist;
    } cases[] = {
        {"no maker extension", "00001.MTS", BuildMpls(items, entries, "XXXX")},
        {"a clip name without a dot in the sixth place", "0001.MTS", BuildMpls(items, entries)},
        {"a clip the playlist does not list", "00007.MTS", BuildMpls(items, entries)},
        {"a clip name that is no number", "ABCDE.MTS", BuildMpls({{"ABCDE", 1, 0}}, entries)},
        {"no entry for the recording", "00001.MTS", BuildMpls(items, {{9, 0, 2024, 2, 28, 23, 55, 0}})},
        {"no play items", "00001.MTS", BuildMpls({}, entries)},
        {"clip number 65535", "65535.MTS", BuildMpls({{"65535", 1, 0}}, entries)},
        {"not a playlist", "00001.MTS", std::vector<uint8_t>(500, 0x4D)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(ReadMplsClipDateTime(c.clip, WritePlaylist(c.playlist), d)) << c.what;
    }
    // Truncated anywhere, the playlist gives nothing and is read safely.
    const auto whole = BuildMpls(items, entries);
    // The whole playlist is 662 bytes and the longest cut 658. The date digits end at byte 613, so
    // the cuts from 616 on still hold them and must fail all the same, because the 66-byte entry
    // is incomplete.
    for (size_t cut = 0; cut < whole.size(); cut += 7)
        EXPECT_FALSE(MplsClipDateTime(std::span(whole).first(cut), "00002", d)) << cut;
    EXPECT_FALSE(ReadMplsClipDateTime("00001.MTS", "/nonexistent/00000.MPL", d));
}
