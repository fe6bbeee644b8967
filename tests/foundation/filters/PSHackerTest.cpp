// The program-stream display-size fixer: the display size of every sequence display extension becomes the
// coded size when the encoder wrote 0xA0, wherever the extension lies (inside a timed packet, near the end
// of an untimed one, across the boundary into the next timed one), and nothing else changes. Checked on
// packs of our own with chosen cuts and on ffmpeg's program stream, with ffmpeg demultiplexing the result.
#include <QFile>
#include <gtest/gtest.h>

#include "foundation/PSHackerTrans.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/filters/FilterTestSupport.h"
#include "tests/foundation/filters/ProgramStreamPacker.h"

using namespace filtertest;
using Packer = CProgramStreamPacker;

namespace {

const std::vector<uint8_t> kCodedDisplay = {0x16, 0x82, 0x21, 0xC0}; // 1440 x 1080
const std::vector<uint8_t> kBadDisplay = {0xA0, 0x02, 0x2D, 0x00};

// A small elementary stream: a 1440x1080 sequence header, its display extension, a picture, then filler,
// and further display extensions at the offsets given (each with the bad display size).
std::vector<uint8_t> SyntheticEs(size_t length, const std::vector<size_t>& extensions, uint8_t byte8 = 0xA0)
{
    std::vector<uint8_t> es(length, 0x55);
    const uint8_t head[] = {0x00, 0x00, 0x01, 0xB3, 0x5A, 0x04, 0x38, 0x33, 0x00, 0x00, 0x01, 0xB5, 0x2B, 0x02, 0x02,
                            0x02, byte8, 0x02, 0x2D, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0F};
    std::copy(std::begin(head), std::end(head), es.begin());
    for (size_t at : extensions) {
        const uint8_t ext[] = {0x00, 0x00, 0x01, 0xB5, 0x2B, 0x02, 0x02, 0x02, byte8, 0x02, 0x2D, 0x00};
        std::copy(std::begin(ext), std::end(ext), es.begin() + ptrdiff_t(at));
    }
    return es;
}

// The video payload of our own packs, in order.
std::vector<uint8_t> Depacketize(const std::vector<uint8_t>& ps)
{
    std::vector<uint8_t> es;
    for (size_t p = 0; p + Packer::kPack <= ps.size(); p += Packer::kPack) {
        const uint8_t* pes = ps.data() + p + 14;
        const size_t length = (size_t(pes[4]) << 8) | pes[5];
        const size_t payload = 9 + pes[8];
        es.insert(es.end(), pes + payload, pes + 6 + length);
    }
    return es;
}

std::vector<uint8_t> WithDisplay(std::vector<uint8_t> es, const std::vector<uint8_t>& display)
{
    for (size_t at : DisplayExtensions(es)) std::copy(display.begin(), display.end(), es.begin() + ptrdiff_t(at + 8));
    return es;
}

void Fix(std::vector<uint8_t>& ps, size_t sampleSize)
{
    CPSDisplaySizeFix fix;
    for (size_t at = 0; at < ps.size(); at += sampleSize)
        fix.Process(std::span<uint8_t>(ps).subspan(at, std::min(sampleSize, ps.size() - at)));
}

std::string ShellPSHacker(const std::string& cmd)
{
    int rc = 0;
    std::string out = vokt::test::RunCommand(cmd, &rc);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    return out;
}

} // namespace

// Extensions inside a timed packet, near the end of an untimed packet, straddling an untimed/timed
// boundary 4 and 9 bytes before the untimed packet's end: all get the coded display size, in samples
// of any size.
TEST(PSDisplaySizeFix, RewritesEveryExtensionWhereverItLies)
{
    // Packet cuts: [0 timed] [2000 untimed] ... each cut at an ES offset.
    const size_t nearEnd = 5000 - 30;   // start code 30 bytes before the end of an untimed packet
    const size_t across4 = 9000 - 5;    // start code at the packet's last byte - 4
    const size_t across9 = 13000 - 10;  // start code at last - 9: display bytes on both sides
    const size_t inTimed = 17000 + 40;  // inside a timed packet
    auto es = SyntheticEs(20000, {nearEnd, across4, across9, inTimed});
    const auto ps = Packer::Pack(es, {{3000, false}, {5000, false}, {9000, true}, {13000, true}, {17000, true}});
    for (size_t sample : {size_t(2048), size_t(6144), size_t(64 * 1024)}) {
        SCOPED_TRACE(sample);
        auto out = ps;
        Fix(out, sample);
        EXPECT_EQ(Depacketize(out), WithDisplay(es, kCodedDisplay));
        // Only display bytes changed.
        size_t changed = 0;
        for (size_t i = 0; i < ps.size(); ++i) changed += ps[i] != out[i];
        EXPECT_LE(changed, 5u * 4);
    }
    CPSDisplaySizeFix fix;
    auto out = ps;
    fix.Process(out);
    EXPECT_EQ(fix.CodedWidth(), 1440);
    EXPECT_EQ(fix.CodedHeight(), 1080);
    EXPECT_EQ(std::vector<uint8_t>(fix.DisplaySizeBytes().begin(), fix.DisplaySizeBytes().end()), kCodedDisplay);
}

TEST(PSDisplaySizeFix, WithoutTheBadDisplaySizeNothingChanges)
{
    auto es = SyntheticEs(9000, {4000, 7000 - 5}, 0x16);
    const auto ps = Packer::Pack(es, {{7000, true}});
    auto out = ps;
    CPSDisplaySizeFix fix;
    fix.Process(out);
    EXPECT_TRUE(fix.Scanned());
    EXPECT_FALSE(fix.Rewriting());
    EXPECT_EQ(out, ps);
    // The decision is taken on the first sample: a bad extension later changes nothing.
    auto later = Packer::Pack(SyntheticEs(3000, {}), {});
    const auto before = later;
    fix.Process(later);
    EXPECT_EQ(later, before);
}

// A timed packet after another timed packet: the window still holds the tail of the untimed packet
// before them, which must not be taken for this boundary.
TEST(PSDisplaySizeFix, StaleBoundaryWindowRewritesNothing)
{
    const size_t across = 4000 - 5;
    auto es = SyntheticEs(9000, {across});
    const auto ps = Packer::Pack(es, {{4000, true}, {6000, true}});
    auto out = ps;
    Fix(out, 2048);
    const auto want = WithDisplay(es, kCodedDisplay);
    EXPECT_EQ(Depacketize(out), want); // bytes 3..6 of the packet at 6000 stay as they were
}

// Whole packs only: of a 5000-byte sample the last 904 bytes are not looked at; a packet whose length
// runs past its pack is left alone; a system header before the packet is stepped over.
TEST(PSDisplaySizeFix, PackBoundsAndLayout)
{
    auto es = SyntheticEs(6000, {1990, 4500});
    auto ps = Packer::Pack(es, {{2000, true}, {4000, true}});
    ASSERT_EQ(ps.size(), 3 * Packer::kPack);
    {
        auto out = ps;
        CPSDisplaySizeFix fix;
        fix.Process(std::span<uint8_t>(out).first(5000));
        EXPECT_TRUE(std::equal(out.begin() + 4096, out.end(), ps.begin() + 4096));
        EXPECT_NE(out, ps);
    }
    {
        auto out = ps;
        out[2048 + 14 + 4] = 0x08; // the second packet claims 2048+ bytes
        const auto before = out;
        Fix(out, 2048);
        EXPECT_TRUE(std::equal(out.begin() + 2048, out.begin() + 4096, before.begin() + 2048));
    }
    {
        // A system header in the first pack: the pack is rebuilt with it before the video packet.
        auto first = std::vector<uint8_t>(ps.begin(), ps.begin() + 2048);
        const uint8_t sys[] = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x06, 0x80, 0xC4, 0xE1, 0x04, 0xE1, 0xFF};
        // Move the padding's room: shorten the padding packet at the end by the header's 12 bytes.
        std::vector<uint8_t> pack(first.begin(), first.begin() + 14);
        pack.insert(pack.end(), std::begin(sys), std::end(sys));
        const size_t pesLength = (size_t(first[18]) << 8) | first[19];
        pack.insert(pack.end(), first.begin() + 14, first.begin() + 14 + 6 + ptrdiff_t(pesLength));
        const size_t pad = 2048 - pack.size();
        ASSERT_GE(pad, 6u);
        const uint8_t padHead[] = {0x00, 0x00, 0x01, 0xBE, uint8_t((pad - 6) >> 8), uint8_t(pad - 6)};
        pack.insert(pack.end(), std::begin(padHead), std::end(padHead));
        pack.resize(2048, 0xFF);
        CPSDisplaySizeFix fix;
        fix.Process(pack);
        EXPECT_TRUE(fix.Rewriting());
        EXPECT_TRUE(std::equal(kCodedDisplay.begin(), kCodedDisplay.end(), pack.begin() + 14 + 12 + 9 + 5 + 16));
    }
}

namespace {

// The file through source -> "PSH" -> sink in samples of 32 KiB; the bytes that came out.
std::vector<uint8_t> ThroughFilter(const std::vector<uint8_t>& ps)
{
    CMediaType type(MEDIATYPE_Stream);
    type.subtype = MEDIASUBTYPE_MPEG2_PROGRAM;
    std::vector<TestSample> samples;
    for (size_t at = 0; at < ps.size(); at += 32768)
        samples.push_back(Untimed(std::vector<uint8_t>(ps.begin() + ptrdiff_t(at),
                                                       ps.begin() + ptrdiff_t(std::min(ps.size(), at + 32768)))));
    Graph g;
    auto src = ComPtr<CSampleListSource>(new CSampleListSource(type, std::move(samples)));
    auto psh = ComPtr<CPSHackerTrans>(new CPSHackerTrans());
    auto sink = WholeSampleSink();
    EXPECT_EQ(g.Add(src.Get(), "Source"), S_OK);
    EXPECT_EQ(g.Add(psh.Get(), "PSH"), S_OK);
    EXPECT_EQ(g.Add(sink.Get(), "File Writer"), S_OK);
    EXPECT_EQ(g.Connect(src.Get(), psh.Get()), S_OK);
    EXPECT_EQ(g.Connect(psh.Get(), sink.Get()), S_OK);
    EXPECT_TRUE(Saw(g.RunToEnd(), EC_COMPLETE));
    std::vector<uint8_t> out;
    for (const auto& s : sink->Samples()) out.insert(out.end(), s.data.begin(), s.data.end());
    return out;
}

} // namespace

// ffmpeg's 1440x1080 stream with every display extension patched to 0xA0, packed by ffmpeg and by us
// (with an extension split across packets): what ffmpeg demultiplexes from the output is the encoder's
// stream again, every display size 16 82 21 C0; without 0xA0 the program stream passes unchanged.
TEST(PSHackerTrans, FfmpegProgramStreamComesOutWithCodedDisplaySizes)
{
    const std::string dir = vokt::test::ScratchDir("psh");
    const std::string original = vokt::test::Media("psh_1080.m2v");
    const auto es = ReadAll(original);
    const auto extensions = DisplayExtensions(es);
    ASSERT_GE(extensions.size(), 3u);
    ASSERT_EQ(WithDisplay(es, kCodedDisplay), es); // the encoder wrote the coded size
    ASSERT_TRUE(WriteAll(dir + "/bad.m2v", WithDisplay(es, kBadDisplay)));

    // ffmpeg packs: a VOB-style program stream of 2048-byte packs.
    ShellPSHacker("ffmpeg -nostdin -v error -y -fflags +genpts -r 25 -f mpegvideo -i '" + dir + "/bad.m2v' -c copy -f vob '" + dir + "/ffmpeg.mpg'");
    ShellPSHacker("ffmpeg -nostdin -v error -y -fflags +genpts -r 25 -f mpegvideo -i '" + original + "' -c copy -f vob '" + dir + "/good.mpg'");
    // Our packs: each sequence header starts a timed packet, except the second one's display extension,
    // which starts 4 bytes before the end of an untimed packet and ends in the timed one after it.
    const auto headers = SequenceHeaders(es);
    ASSERT_EQ(headers.size(), extensions.size());
    std::map<size_t, bool> cuts{{headers[1] - 700, false}, {extensions[1] + 5, true}};
    for (size_t k = 2; k < headers.size(); ++k) cuts[headers[k]] = true;
    ASSERT_TRUE(WriteAll(dir + "/split.mpg", Packer::Pack(WithDisplay(es, kBadDisplay), cuts)));

    for (const char* name : {"ffmpeg", "split", "good"}) {
        SCOPED_TRACE(name);
        const std::string in = dir + "/" + name + ".mpg", out = dir + "/" + name + "-out.mpg";
        const auto bytes = ReadAll(in);
        ASSERT_EQ(bytes.size() % 2048, 0u);
        ASSERT_TRUE(WriteAll(out, ThroughFilter(bytes)));
        // Only the 4 display bytes of each extension may differ.
        const std::string diff = ShellPSHacker("cmp -l '" + in + "' '" + out + "' | wc -l; true");
        const int changed = std::stoi(diff);
        if (std::string(name) == "good") { EXPECT_EQ(changed, 0); }
        else {
            EXPECT_GT(changed, 0);
            EXPECT_LE(changed, int(4 * extensions.size()));
        }
        ShellPSHacker("ffmpeg -nostdin -v error -y -i '" + out + "' -map 0:v -c copy -f mpeg2video '" + dir + "/" + name + "-out.m2v'");
        ShellPSHacker("cmp '" + original + "' '" + dir + "/" + name + "-out.m2v'");
    }
}
