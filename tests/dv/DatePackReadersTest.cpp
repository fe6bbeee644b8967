// Every reader of a DV recording-date pack judges it by the same rule: a clip made by ffmpeg, its date
// packs patched to damaged and valid values, read by the panel, the CSV and subtitle exports, the
// burn-in, the file properties' first-frame date, the splitter's frame values and its queue.
#include <QFile>
#include <gtest/gtest.h>

#include <regex>

#include "dv/DVBurnInTexts.h"
#include "dv/DVFile.h"
#include "dv/DVFrameQueue.h"
#include "dv/DVMetaPanel.h"
#include "foundation/DVPacks.h"
#include "dv/DVSplitRules.h"
#include "tests/common/SrtCues.h"
#include "tests/common/TestSupport.h"
#include "tests/dv/AviTestFiles.h"

using namespace vokt::test;

namespace {

// Builds one short DV clip, then for each table row overwrites its recording-date packs and asks
// the readers in turn for the date. The row's day/month/year string is the single expectation:
// when it is empty, a reader must report no date in its own way, such as a placeholder, an empty
// field, a false flag or a negative year. The patched bytes go to disk for the readers that open a
// path and stay in memory for those that take a frame pointer. Both views come from one buffer, so
// a difference between readers can only come from how they judge the packs.
QString QDatePackReaders(const std::string& s) { return QString::fromStdString(s); }

// Five PAL frames recorded "2011-04-05 10:20:30", each frame's date packs (subcode and VAUX) replaced.
std::vector<uint8_t> PatchedClip(const std::vector<uint8_t>& clip, const std::array<uint8_t, 4>& pc)
{
    std::vector<uint8_t> out = clip;
    int patched = 0;
    for (size_t f = 0; f + dv::kFrameSize625 <= out.size(); f += dv::kFrameSize625)
        for (uint32_t s = 0; s < 12; ++s) {
            uint8_t* seq = out.data() + f + size_t(s) * dv::kDifSequenceSize;
            auto patch = [&](const uint8_t* cp) {
                // The walkers hand out const pointers; casting that away is legal because they
                // point into out, this function's own non-const copy.
                auto* p = const_cast<uint8_t*>(cp);
                if (p[0] == dv::kPackRecDate) {
                    // The id byte p[0] stays, so readers still find a date pack and have to judge
                    // its four data bytes.
                    std::copy(pc.begin(), pc.end(), p + 1);
                    ++patched;
                }
                return true;
            };
            dv::ForEachSubcodePack(seq, patch);
            dv::ForEachVauxPack(seq, patch);
        }
    // Five frames must give more than five hits, since a frame repeats its date pack; a lower
    // count means packs were missed and the rows would test the original date.
    EXPECT_GT(patched, 5);
    return out;
}

std::string IsoOf(const std::string& dmy)
{
    // "05/04/2011" becomes "2011-04-05". The empty case returns early because substr(6, 4) throws
    // on an empty string.
    return dmy.empty() ? std::string() : dmy.substr(6, 4) + "-" + dmy.substr(3, 2) + "-" + dmy.substr(0, 2);
}

} // namespace

TEST(DatePackReaders, DamagedPacksGiveNoDateAndValidOnesTheSameDateEverywhere)
{
    const std::string dir = ScratchDir("date_pack_readers");
    const std::string made = dir + "/made.dv";
    // 0.2 s at 25 fps gives the five frames that the size check below insists on.
    RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i "
               "sine=sample_rate=48000 -t 0.2 -target pal-dv -metadata creation_time=2011-04-05T10:20:30 "
               "-timecode 10:00:00:00 '" + made + "'");
    const std::vector<uint8_t> clip = avitest::ReadAll(made);
    ASSERT_EQ(clip.size(), 5u * dv::kFrameSize625);

    // The digits are BCD behind flag bits: 0xC5 is day 05 and 0xE4 month 04 once the top bits are
    // masked off. Plain tens * 10 + units would turn year 0x1C into 22, month 0x0C into 12 and day
    // 0x0F into 15, all plausible, so those rows pass only if each nibble is checked. Month 0x13
    // and the zero rows have proper digits and need the range check.
    struct Case {
        const char* what;
        std::array<uint8_t, 4> pc; // PC1..PC4: zone, day, month, year
        const char* date;          // day/month/year, empty for none
    } cases[] = {
        {"as made", {0xFF, 0x05, 0x04, 0x11}, "05/04/2011"},
        {"flag bits over day and month", {0xFF, 0xC5, 0xE4, 0x11}, "05/04/2011"},
        {"last day of the century", {0xFF, 0x31, 0x12, 0x99}, "31/12/1999"},
        {"damaged in every digit", {0xFF, 0xD8, 0x1E, 0xAB}, ""},
        {"year tens not decimal", {0xFF, 0x05, 0x04, 0xA1}, ""},
        {"year units not decimal", {0xFF, 0x05, 0x04, 0x1C}, ""},
        {"month units not decimal", {0xFF, 0x05, 0x0C, 0x11}, ""},
        {"day units not decimal", {0xFF, 0x0F, 0x04, 0x11}, ""},
        {"month 13", {0xFF, 0x05, 0x13, 0x11}, ""},
        {"month 0", {0xFF, 0x05, 0x00, 0x11}, ""},
        {"day 0", {0xFF, 0x00, 0x04, 0x11}, ""},
    };
    const std::regex anyDate(R"(\d{4}-\d\d-\d\d)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dmy = c.date;
        const bool valid = !dmy.empty();
        const std::vector<uint8_t> bytes = PatchedClip(clip, c.pc);
        const std::string path = dir + "/clip.dv";
        // Each row rewrites the same path; the CDVFile objects below live in their own blocks, so
        // they are destroyed before the next row does so.
        avitest::WriteAll(path, bytes);
        const uint8_t* frame = bytes.data();

        // The panel, fed the whole frame.
        CDVMetaPanel panel;
        panel.m_metaSourceKind = 2;
        panel.m_found = true;
        panel.SetStride(720);
        CDVMetaPanel::SampleInfo at;
        at.hasMediaTime = true;
        at.mediaStart = 0;
        panel.ProcessFrame(frame, dv::kFrameSize625, true, at);
        const std::string shown = panel.m_texts[CDVMetaPanel::Date].toStdString();
        EXPECT_EQ(shown, valid ? dmy : "--/--/----");

        // The CSV export in the panel's date order: the same date, or an empty field.
        {
            CDVFile f;
            ASSERT_NE(f.Open(QDatePackReaders(path), false), kNoFile);
            f.m_dateFormat = 1;
            const std::string out = dir + "/clip.csv";
            ASSERT_TRUE(f.ExportCsv(QDatePackReaders(out), false, 0, nullptr));
            const std::string csv = [&] {
                QFile in(QDatePackReaders(out));
                in.open(QIODevice::ReadOnly);
                return in.readLine().toStdString();
            }();
            std::vector<std::string> cells;
            size_t from = 0;
            // Runs one step past the last character so that the end of the line closes the final
            // field like a comma. Quotes are not understood, so the fields up to the date must
            // hold no comma.
            for (size_t i = 0; i <= csv.size(); ++i)
                if (i == csv.size() || csv[i] == ',') {
                    cells.push_back(csv.substr(from, i - from));
                    from = i + 1;
                }
            ASSERT_GE(cells.size(), 5u) << csv;
            EXPECT_EQ(cells[3], dmy) << csv;
            EXPECT_EQ(cells[3], valid ? shown : std::string()) << "panel and CSV agree";
        }
        // The subtitle export: a dated cue or none with a date.
        {
            CDVFile f;
            ASSERT_NE(f.Open(QDatePackReaders(path), false), kNoFile);
            f.m_subtitleLayout = 3;
            f.m_dateSource = 2;
            const std::string out = dir + "/clip.srt";
            ASSERT_TRUE(f.ExportCsv(QDatePackReaders(out), true, DVEXPORT_SUBTITLES, nullptr));
            const auto cues = ReadSrtCues(out);
            // An undated clip must still give cues; with an empty list the loop below would check
            // nothing.
            ASSERT_FALSE(cues.empty());
            for (const auto& cue : cues) {
                if (valid) { EXPECT_EQ(cue.text.substr(0, 10), IsoOf(dmy)) << cue.text; }
                else EXPECT_FALSE(std::regex_search(cue.text, anyDate)) << cue.text;
            }
        }
        // The first frame's date and time (file properties, split file times).
        {
            CDVFile f;
            ASSERT_NE(f.Open(QDatePackReaders(path), false), kNoFile);
            int32_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
            uint8_t zone = 0;
            EXPECT_EQ(f.GetRecordingDateTime(y, mo, d, h, mi, s, zone), valid);
            if (valid) { EXPECT_EQ(QString::asprintf("%02d/%02d/%04d", d, mo, y).toStdString(), dmy); }
        }
        // The burn-in's date record.
        dv::DVPackTable table;
        dv::FillPackTable(table, std::span<const uint8_t>(frame, dv::kFrameSize625));
        DVBurnInDate burn;
        burn.FromPacks(table, 90);
        EXPECT_EQ(burn.dateValid, valid);
        if (valid) { EXPECT_EQ(BurnInDateText(burn.record, 1).toStdString(), dmy); }
        // The splitter's frame values (scene names) and its queue's look at the next frame.
        const SplitFrameValues v = ReadSplitFrameValues(frame, 12, false);
        EXPECT_EQ(v.dateValid, valid);
        CDVFrameQueue q;
        ASSERT_TRUE(q.Create(4));
        q.SetFormat(dv::kFrameSize625, 400000);
        q.Push(CDVFrameQueue::Frame, frame, 0);
        int32_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
        q.PeekDateTime(&y, &mo, &d, &h, &mi, &s);
        // y starts at 0, which counts as valid here, so the rows without a date pass only if
        // PeekDateTime writes a negative year.
        EXPECT_EQ(y >= 0, valid);
        if (valid) {
            EXPECT_EQ(QString::asprintf("%02d/%02d/%02d", v.day, v.month, v.year).toStdString(),
                      dmy.substr(0, 6) + dmy.substr(8, 2));
            // The splitter and its queue give two-digit years, so the century is cut out of the
            // expected text: "31/12/1999" becomes "31/12/99".
            EXPECT_EQ(QString::asprintf("%02d/%02d/%02d", d, mo, y).toStdString(), dmy.substr(0, 6) + dmy.substr(8, 2));
        }
    }
}
