// AVI header chunks: the placeholder our writers reserve, the start timecode list, the video
// properties chunk and the editor chunks copied between files. Every edited file must still be read
// by ffprobe, frame for frame.
#include <gtest/gtest.h>

#include <filesystem>

#include "dv/DVFile.h"
#include "tests/common/TestSupport.h"
#include "tests/dv/AviTestFiles.h"

using namespace vokt::test;
using avitest::Get32;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The raw stream is cut into frames of 144000 bytes, and the first n of them become the video of a
// test file.
std::vector<std::vector<uint8_t>> Frames(size_t n = 3) { return avitest::RawFrames(Media("dv625.dv"), 144000, n); }

// Number of video packets ffprobe reads, or -1 when it cannot read the file.
int ProbePackets(const std::string& path)
{
    int rc = 0;
    // The csv option without a section name prints the bare number. Error output is merged in, so
    // a complaint by ffprobe ends up in the same text.
    const std::string out = RunCommand("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                       "stream=nb_read_packets -of csv=p=0 '" + path + "' 2>&1", &rc);
    if (rc != 0) return -1;
    // stoi throws on empty or non-numeric text, which happens when ffprobe succeeds but finds no
    // video stream.
    try {
        return std::stoi(out);
    } catch (...) {
        return -1;
    }
}

size_t Find(const std::vector<uint8_t>& b, const char* a, const char* t = nullptr, size_t from = 0)
{
    // Steps byte by byte, not chunk by chunk, so it still works when the sizes are damaged, but it
    // may also match bytes inside a payload. The type is compared at i + 8, after the id and the
    // size, and the loop bound keeps those 12 bytes inside the buffer.
    for (size_t i = from; i + 12 <= b.size(); ++i)
        if (std::memcmp(&b[i], a, 4) == 0 && (!t || std::memcmp(&b[i + 8], t, 4) == 0)) return i;
    return std::string::npos;
}

// A "Tdat" list with the given sub-chunks.
std::vector<uint8_t> Tdat(const std::vector<std::pair<const char*, std::string>>& entries, uint32_t entrySize = 18)
{
    std::vector<uint8_t> data;
    avitest::PutId(data, "Tdat");
    for (const auto& [id, text] : entries) {
        avitest::PutId(data, id);
        avitest::Put32(data, entrySize);
        // The entry is filled with zeros first, so a shorter text ends in zeros and a longer one
        // is cut. An 11-character timecode leaves 7 zero bytes in the default 18.
        std::vector<uint8_t> t(entrySize, 0);
        std::copy_n(text.begin(), std::min<size_t>(text.size(), entrySize), t.begin());
        data.insert(data.end(), t.begin(), t.end());
    }
    std::vector<uint8_t> list;
    // The chunk writer adds the LIST id and the size in front. Four default entries give a size of
    // 4 + 4 * (8 + 18) = 108.
    avitest::Chunk(list, "LIST", data);
    return list;
}

TEST(AviChunkTest, StartTimecodeIntoThePlaceholder)
{
    const std::string dir = ScratchDir("avichunk_tdat");
    avitest::Options o;
    // The figure includes the 8-byte chunk header, as the size 152 checked below shows.
    o.placeholder = 160;
    const std::string p = dir + "/out.avi";
    avitest::WriteAll(p, avitest::Build(Frames(), o));
    const auto before = avitest::ReadAll(p);
    const size_t at = Find(before, "LIST", "INFO");
    ASSERT_NE(at, std::string::npos);

    CDVFile f;
    ASSERT_NE(f.OpenAviForWrite(Q(p)), kNoFile);
    EXPECT_EQ(f.FindPlaceholderChunk(f.m_file), 160);
    // Moving by 0 from the current place just reports the position: the search ends at the start
    // of the placeholder.
    EXPECT_EQ(SeekFile(FILE_CURRENT, f.m_file, 0), static_cast<LONGLONG>(at));
    // The last argument selects semicolons between the numbers instead of colons.
    ASSERT_TRUE(f.WriteTdatChunk(1, 2, 3, 4, true));
    // Closed before the bytes are read back, so that everything written has reached the file.
    f.Close();

    const auto after = avitest::ReadAll(p);
    ASSERT_EQ(after.size(), before.size());
    // Every byte in front of the placeholder and every byte behind it must be as before. The edit
    // is confined to these 160 bytes.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + static_cast<long>(at), after.begin()));
    EXPECT_TRUE(std::equal(before.begin() + static_cast<long>(at + 160), before.end(),
                           after.begin() + static_cast<long>(at + 160)));
    // The layout adds up from here. The list header takes 12 bytes, then each entry has 8 bytes of
    // id and size before its text. The two timecode entries start at 12 and 38 with 18 bytes of
    // text, the two reel entries at 64 and 112 with 40 bytes each. The last one ends at 112 + 8 +
    // 40 = 160, exactly the placeholder's size.
    const uint8_t* t = &after[at];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t), 4), "LIST");
    EXPECT_EQ(Get32(after, at + 4), 152u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + 8), 8), "Tdattc_O");
    EXPECT_EQ(Get32(after, at + 16), 18u);
    EXPECT_STREQ(reinterpret_cast<const char*>(t + 20), "01;02;03;04");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + 38), 4), "tc_A");
    EXPECT_STREQ(reinterpret_cast<const char*>(t + 46), "01;02;03;04");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + 64), 4), "rn_O");
    EXPECT_EQ(Get32(after, at + 68), 40u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + 112), 4), "rn_A");
    EXPECT_TRUE(std::all_of(t + 72, t + 112, [](uint8_t c) { return c == 0; }));

    CDVFile r;
    ASSERT_NE(r.Open(Q(p), false), kNoFile);
    EXPECT_EQ(r.GetTdatTimecode().toStdString(), "01;02;03;04");
    // The reel entries exist but hold zeros, and an empty name is reported as null.
    EXPECT_TRUE(r.GetReelName().isNull());
    EXPECT_EQ(ProbePackets(p), 3);

    // A placeholder of the other size is left alone.
    o.placeholder = 108;
    const std::string p2 = dir + "/small.avi";
    avitest::WriteAll(p2, avitest::Build(Frames(), o));
    CDVFile g;
    ASSERT_NE(g.Open(Q(p2), true), kNoFile);
    // The timecode list needs 160 bytes and this placeholder has 108. The refusal must leave the
    // file identical byte for byte.
    EXPECT_FALSE(g.WriteTdatChunk(1, 2, 3, 4, false));
    g.Close();
    EXPECT_TRUE(avitest::ReadAll(p2) == avitest::Build(Frames(), o));
}

TEST(AviChunkTest, VideoPropertiesMoveTheHeaderNotTheFrames)
{
    const std::string dir = ScratchDir("avichunk_vprp");
    struct Case {
        uint32_t rate, scale, refresh;
        int32_t ax, ay;
        bool interlaced;
        uint32_t aspectField;
    };
    // The third case has an aspect ratio too large for two 16-bit halves. Dividing both by 4 turns
    // 160000 : 90000 into 40000 : 22500, which fits and keeps the ratio. The second case checks
    // that 30000 / 1001, about 29.97, is rounded to 30.
    for (const Case& c : {Case{25, 1, 25, 16, 9, true, (16u << 16) | 9}, Case{30000, 1001, 30, 4, 3, false, (4u << 16) | 3},
                          Case{25, 1, 25, 160000, 90000, true, (40000u << 16) | 22500}}) {
        avitest::Options o;
        o.placeholder = 108;
        o.rate = c.rate;
        o.scale = c.scale;
        const std::string p = dir + "/v.avi";
        avitest::WriteAll(p, avitest::Build(Frames(), o));
        const auto before = avitest::ReadAll(p);

        CDVFile f;
        ASSERT_NE(f.Open(Q(p), true), kNoFile);
        ASSERT_TRUE(f.WriteVprpChunk(c.ax, c.ay, c.interlaced));
        f.Close();
        const auto after = avitest::ReadAll(p);
        ASSERT_EQ(after.size(), before.size());
        // The new chunk takes 8 + 100 = 108 bytes, the same as the placeholder it replaces. It
        // belongs to the stream list, which lies inside the header list, so both sizes grow by 108
        // while the file keeps its length.
        EXPECT_EQ(Get32(after, 16), Get32(before, 16) + 108);
        EXPECT_EQ(Get32(after, 92), Get32(before, 92) + 108);
        // The stream list's size field is at 92 and its content starts at 96, so its old end is 96
        // plus the old size. The chunk is expected there, and what stood between that point and
        // the placeholder moves back.
        const size_t s = Get32(before, 92) + 96;
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(&after[s]), 4), "vprp");
        EXPECT_EQ(Get32(after, s + 4), 100u);
        const size_t d = s + 8;
        EXPECT_EQ(Get32(after, d + 8), c.refresh);
        EXPECT_EQ(Get32(after, d + 12), 720u);
        EXPECT_EQ(Get32(after, d + 16), 576u);
        EXPECT_EQ(Get32(after, d + 20), c.aspectField);
        EXPECT_EQ(Get32(after, d + 32), c.interlaced ? 2u : 1u);
        // Interlaced video has two fields of 576 / 2 = 288 lines, progressive video one of 576.
        // The field records start at d + 36 and d + 68 with 32 bytes each, so the second one stays
        // zero for progressive video.
        EXPECT_EQ(Get32(after, d + 36), c.interlaced ? 288u : 576u);
        EXPECT_EQ(Get32(after, d + 40), 720u);
        EXPECT_EQ(Get32(after, d + 68), c.interlaced ? 288u : 0u);
        EXPECT_EQ(Get32(after, d + 96), c.interlaced ? 288u : 0u);
        // Everything from the old placeholder's end on is where it was.
        const size_t ph = Find(before, "LIST", "INFO");
        // The frames must not move, because the offsets stored in the file's index would no longer
        // point at them.
        EXPECT_TRUE(std::equal(before.begin() + static_cast<long>(ph + 108), before.end(),
                               after.begin() + static_cast<long>(ph + 108)));
        CDVFile r;
        ASSERT_NE(r.Open(Q(p), false), kNoFile);
        ASSERT_TRUE(r.BuildFrameIndex());
        EXPECT_EQ(r.m_frameCount, 3);
        EXPECT_EQ(ProbePackets(p), 3);
    }
}

// A placeholder inside the header list cannot give the video properties their room: moving it would
// leave the list 108 bytes longer than what it holds. The file is refused and left as it was.
TEST(AviChunkTest, VideoPropertiesRefuseAPlaceholderInsideTheHeaderList)
{
    const std::string dir = ScratchDir("avichunk_vprp_inside");
    avitest::Options o;
    o.placeholder = 108;
    auto bytes = avitest::Build(Frames(), o);
    const size_t info = Find(bytes, "LIST", "INFO");
    // The header list's size field is at 16 and counts from 20, so adding 20 to the size gives its
    // end in the file.
    const size_t hdrlEnd = Get32(bytes, 16) + 20;
    ASSERT_EQ(info, hdrlEnd) << "the writer puts the placeholder right after the header list";
    avitest::Set32(bytes, 16, Get32(bytes, 16) + 108); // the header list now ends after the placeholder
    const std::string p = dir + "/inside.avi";
    avitest::WriteAll(p, bytes);
    CDVFile f;
    ASSERT_NE(f.Open(Q(p), true), kNoFile);
    // The search still finds the placeholder, so it is the writing step that has to notice where
    // it lies.
    EXPECT_EQ(f.FindPlaceholderChunk(f.m_file), 108);
    EXPECT_FALSE(f.WriteVprpChunk(16, 9, true));
    f.Close();
    EXPECT_TRUE(avitest::ReadAll(p) == bytes);
}

TEST(AviChunkTest, EditorChunksCopiedOverThePlaceholder)
{
    const std::string dir = ScratchDir("avichunk_copy");
    // Source: a start timecode list and a project chunk in the first RIFF, a capture chunk in a second one.
    avitest::Options src;
    // The first timecode and the first reel entry carry text and their counterparts are empty. The
    // reads below must return the filled ones.
    src.extra = Tdat({{"tc_O", "10:00:00:00"}, {"tc_A", ""}, {"rn_O", "Tape 7"}, {"rn_A", ""}});
    // Thirty-three bytes are an odd size. AVI chunks start on even offsets, so a padding byte
    // follows and the chunk takes 8 + 34 bytes.
    avitest::Chunk(src.extra, "PrmA", std::vector<uint8_t>(33, 'p'));
    avitest::Chunk(src.extra, "JUNK", std::vector<uint8_t>(20, 0)); // not an editor chunk
    std::vector<uint8_t> avix;
    avitest::Chunk(avix, "Cr8r", std::vector<uint8_t>(10, 'c'));
    // The header is put in front once the content exists, with its size left at zero. The next
    // line fills it in as the whole length less the 8 bytes of id and size: 12 + 18 - 8 = 22.
    avix.insert(avix.begin(), {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', 'X'});
    avitest::Set32(avix, 4, static_cast<uint32_t>(avix.size() - 8));
    src.tail = avix;
    const std::string sp = dir + "/src.avi";
    avitest::WriteAll(sp, avitest::Build(Frames(), src));

    CDVFile s;
    ASSERT_NE(s.Open(Q(sp), false), kNoFile);
    EXPECT_EQ(s.GetTdatTimecode().toStdString(), "10:00:00:00");
    EXPECT_EQ(s.GetReelName().toStdString(), "Tape 7");
    uint32_t total = 0;
    ASSERT_TRUE(s.CollectMetadataChunks(total));
    // Each sum counts the chunk header and the padded data: 116 + 42 + 18 = 176. The padding chunk
    // is not in the total, while the one from the second RIFF is.
    const uint32_t tdatBytes = 8 + 4 + 4 * 26, prmaBytes = 8 + 34, cr8rBytes = 8 + 10;
    EXPECT_EQ(total, tdatBytes + prmaBytes + cr8rBytes);
    EXPECT_EQ(s.m_chunkSet.size(), 3u);

    struct Case {
        const char* name;
        uint32_t placeholder;
        bool junkAfter;
    };
    // The placeholder sized exactly, 10 bytes larger as the writers size it, and followed by padding.
    for (const Case& c : {Case{"exact", total, false}, Case{"plus10", total + 10, false},
                          Case{"junk", total + 24, true}}) {
        SCOPED_TRACE(c.name);
        avitest::Options o;
        // With a total of 176 the three placeholders are 176, 186 and 200 bytes, which leaves 0,
        // 10 or 24 bytes to account for.
        o.placeholder = c.placeholder;
        if (c.junkAfter) avitest::Chunk(o.extra, "JUNK", std::vector<uint8_t>(30, 0));
        const std::string tp = dir + "/" + c.name + ".avi";
        avitest::WriteAll(tp, avitest::Build(Frames(), o));
        const auto before = avitest::ReadAll(tp);
        CDVFile t;
        ASSERT_NE(t.OpenAviForWrite(Q(tp)), kNoFile);
        // The source stays open through the loop and writes into the handle of each target in
        // turn.
        ASSERT_TRUE(s.WriteMetadataChunks(t.m_file));
        t.Close();
        const auto after = avitest::ReadAll(tp);
        ASSERT_EQ(after.size(), before.size());
        const size_t at = Find(before, "LIST", "INFO");
        // The size 0x6c is 108, the list without its 8-byte header. The length 12 is given because
        // the text contains zero bytes and would otherwise end at the first one.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&after[at]), 12), std::string("LIST\x6c\0\0\0Tdat", 12));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&after[at + tdatBytes]), 4), "PrmA");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&after[at + tdatBytes + prmaBytes]), 4), "Cr8r");
        const size_t end = at + total;
        if (c.placeholder == total) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&after[end]), 4), "LIST"); // the movie list
        } else {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&after[end]), 4), "JUNK");
            // Leftover room must become a valid chunk, or a reader would lose its place. Ten bytes
            // give an 8-byte header and 2 bytes of data. With 24 bytes left and a 30-byte padding
            // chunk behind them, both merge into one: 24 + 8 + 30 = 62 bytes, of which 54 are
            // data.
            EXPECT_EQ(Get32(after, end + 4), c.junkAfter ? 30u + (c.placeholder - total) : 2u);
        }
        CDVFile r;
        ASSERT_NE(r.Open(Q(tp), false), kNoFile);
        EXPECT_EQ(r.GetTdatTimecode().toStdString(), "10:00:00:00");
        ASSERT_TRUE(r.BuildFrameIndex());
        EXPECT_EQ(r.m_frameCount, 3);
        EXPECT_EQ(ProbePackets(tp), 3);
    }

    // Chunks that do not fit the placeholder are not written at all.
    avitest::Options small;
    // Forty bytes cannot hold the 176 collected ones. No part of them may be written, so the file
    // is compared with a freshly built one.
    small.placeholder = 40;
    const std::string tp = dir + "/small.avi";
    avitest::WriteAll(tp, avitest::Build(Frames(), small));
    CDVFile t;
    ASSERT_NE(t.OpenAviForWrite(Q(tp)), kNoFile);
    EXPECT_FALSE(s.WriteMetadataChunks(t.m_file));
    t.Close();
    EXPECT_TRUE(avitest::ReadAll(tp) == avitest::Build(Frames(), small));
}

TEST(AviChunkTest, RewritingOrAppendingTheStartTimecode)
{
    const std::string dir = ScratchDir("avichunk_rewrite");
    const std::string plain = dir + "/plain.avi";
    avitest::WriteAll(plain, avitest::Build(Frames()));
    const auto size0 = std::filesystem::file_size(plain);
    {
        // The inner scope closes the file before its size is read below.
        CDVFile f;
        ASSERT_NE(f.Open(Q(plain), true), kNoFile);
        EXPECT_TRUE(f.GetTdatTimecode().isNull());
        // Zero means success here, unlike the calls that return true. The file has no timecode
        // list yet, so this one is added and the file grows.
        EXPECT_EQ(f.WriteTdatTimecode(0, 59, 59, 24, false), 0);
        // Read through the same open object, so the new list is found without opening the file
        // again.
        EXPECT_EQ(f.GetTdatTimecode().toStdString(), "00:59:59:24");
    }
    EXPECT_EQ(std::filesystem::file_size(plain), size0 + 172);
    EXPECT_EQ(ProbePackets(plain), 3);

    avitest::Options o;
    o.extra = Tdat({{"tc_O", "00;01;00;02"}, {"tc_A", ""}, {"rn_O", ""}, {"rn_A", "Reel"}});
    const std::string tagged = dir + "/tagged.avi";
    avitest::WriteAll(tagged, avitest::Build(Frames(), o));
    const auto before = avitest::ReadAll(tagged);
    {
        CDVFile f;
        ASSERT_NE(f.Open(Q(tagged), true), kNoFile);
        EXPECT_EQ(f.GetTdatTimecode().toStdString(), "00;01;00;02"); // the empty "_A" text falls back
        // The first reel entry is empty, so the name comes from the second one.
        EXPECT_EQ(f.GetReelName().toStdString(), "Reel");
        EXPECT_EQ(f.WriteTdatTimecode(1, 0, 0, 0, true), 0);
    }
    const auto after = avitest::ReadAll(tagged);
    // An existing list is overwritten in place, so the length does not change.
    ASSERT_EQ(after.size(), before.size());
    size_t differ = 0;
    // Each comparison adds 0 or 1, which counts the bytes that differ. Two texts of 11 characters
    // limit this to 22, so the reel name and all other bytes must be untouched.
    for (size_t i = 0; i < after.size(); ++i) differ += after[i] != before[i];
    EXPECT_GT(differ, 0u);
    EXPECT_LE(differ, 22u); // only the two timecode texts
    CDVFile r;
    ASSERT_NE(r.Open(Q(tagged), false), kNoFile);
    EXPECT_EQ(r.GetTdatTimecode().toStdString(), "01;00;00;00");

    CDVFile raw;
    ASSERT_NE(raw.Open(Q(Media("dv625.dv")), false), kNoFile);
    // A raw DV stream has no chunks to hold a timecode, so the call reports 1 instead of writing.
    EXPECT_EQ(raw.WriteTdatTimecode(1, 0, 0, 0, false), 1);
    EXPECT_TRUE(raw.GetTdatTimecode().isNull());
}

TEST(AviChunkTest, DamagedListsNeverLoopOrOverrun)
{
    const std::string dir = ScratchDir("avichunk_damaged");
    struct Case {
        const char* name;
        std::vector<uint8_t> extra;
        int32_t lastError;
    };
    std::vector<Case> cases;
    {
        // Sub-chunk sizes that run past the list, and a short timecode entry.
        auto t = Tdat({{"tc_O", "01:02:03:04"}, {"tc_A", "x"}}, 6);
        // Offset 16 is the first entry's size, after 12 bytes of list header and 4 of id. The list
        // holds 4 + 2 * 14 = 32 bytes, so a size of 4000 runs far past its end.
        avitest::Set32(t, 12 + 4, 4000);
        cases.push_back({"overrun", t, 0});
    }
    {
        // A list must hold at least its 4-byte type, so a size of 2 is impossible. This breaks the
        // walk over the file itself, hence the expected error 6, whereas the other case spoils
        // just the content of one list.
        std::vector<uint8_t> bad{'L', 'I', 'S', 'T', 2, 0, 0, 0};
        cases.push_back({"tinylist", bad, 6});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        avitest::Options o;
        o.extra = c.extra;
        const std::string p = dir + "/" + c.name + ".avi";
        avitest::WriteAll(p, avitest::Build(Frames(), o));
        const auto before = avitest::ReadAll(p);
        CDVFile f;
        ASSERT_NE(f.Open(Q(p), true), kNoFile);
        // Both kinds of damage read as no timecode. The last error tells them apart.
        EXPECT_TRUE(f.GetTdatTimecode().isNull());
        EXPECT_EQ(f.m_lastError, c.lastError);
        uint32_t total = 0;
        if (c.lastError == 6) {
            EXPECT_FALSE(f.CollectMetadataChunks(total));
            EXPECT_EQ(f.m_lastError, 6);
            // A file that cannot be walked gets nothing appended.
            EXPECT_NE(f.WriteTdatTimecode(1, 0, 0, 0, false), 0);
        } else {
            // The outer chunk sizes are still right here, so the file can be walked and a timecode
            // can be written.
            EXPECT_EQ(f.WriteTdatTimecode(1, 0, 0, 0, false), 0);
        }
        // Zero means that no placeholder was found.
        EXPECT_EQ(f.FindPlaceholderChunk(f.m_file), 0);
    }
}

TEST(AviChunkTest, HdvReelNameInTheFirstPackets)
{
    const std::string dir = ScratchDir("avichunk_hdvreel");
    auto base = avitest::ReadAll(Media("hdv.m2t"));
    // Make it HDV: one audio packet becomes an auxiliary-pack packet.
    for (size_t p = 0, seen = 0; p + 188 <= base.size(); p += 188)
        if ((((base[p + 1] & 0x1F) << 8) | base[p + 2]) == 0x814 && seen++ == 1) {
            // The packet id has 13 bits, the low 5 of this byte and the whole next one, and
            // becomes 0x811. The mask 0xE0 keeps the three flag bits above it. The counter rises
            // on matching packets alone, so the second audio packet is the one changed.
            base[p + 1] = static_cast<uint8_t>((base[p + 1] & 0xE0) | 0x08);
            base[p + 2] = 0x11;
            break;
        }
    std::vector<uint8_t> reel(188, 0xFF);
    // A transport packet starts with the sync byte 0x47. The next two bytes give the packet id
    // 0x1FFD, and 0x10 marks a packet that carries payload without an adaptation field.
    reel[0] = 0x47;
    reel[1] = 0x1F;
    reel[2] = 0xFD;
    reel[3] = 0x10;
    const std::string name = "CAM-REEL-01";
    // The name starts at byte 72 and has 11 characters, so its closing zero lands on byte 83. The
    // bytes after it stay 0xFF.
    std::copy(name.begin(), name.end(), reel.begin() + 72);
    reel[72 + name.size()] = 0;
    for (const size_t at : {size_t{4}, size_t{5}}) {
        // A fresh copy each time, so that the second file does not also contain the packet
        // inserted for the first.
        auto b = base;
        // Inserting a whole packet of 188 bytes at a multiple of 188 keeps all later packets
        // aligned.
        b.insert(b.begin() + static_cast<long>(at * 188), reel.begin(), reel.end());
        const std::string p = dir + "/reel" + std::to_string(at) + ".m2t";
        avitest::WriteAll(p, b);
        CDVFile f;
        DVFileType type = 0;
        ASSERT_NE(f.Open(Q(p), false, nullptr, &type), kNoFile);
        // The type is checked first: the name lookup is meant to be tried on a file recognised as
        // HDV.
        ASSERT_EQ(type, 4);
        if (at == 4) { EXPECT_EQ(f.GetReelName().toStdString(), name); } // the fifth packet
        else EXPECT_TRUE(f.GetReelName().isNull());                   // the sixth is too late
    }
}

} // namespace

// A file whose sizes claim more than was written into it, the rest zeros (a writer that took its space and
// its sizes ahead, then stopped): every chunk walk ends where the data ends, at once, with what was there.
TEST(AviChunkTest, WalksEndWhereTheDataEndsBeforeTheZeros)
{
    const std::string dir = ScratchDir("avichunk_zero_tail");
    const std::string p = dir + "/ahead.avi";
    avitest::Options o;
    // One entry makes a list of 8 + 4 + 26 = 38 bytes, which is the total expected from the
    // collection below.
    o.extra = Tdat({{"tc_O", "01:02:03:04"}});
    std::vector<uint8_t> b = avitest::Build(Frames(), o);
    avitest::Set32(b, 4, 0xFFFFFFF0u); // the RIFF claims 4 GiB
    avitest::WriteAll(p, b);
    // Growing a file this way fills the new part with zeros. Read as chunks, they are empty ones
    // of 8 bytes each, so 64 MB would take 67108864 / 8 = 8388608 steps.
    std::filesystem::resize_file(p, uint64_t(64) << 20); // sparse zeros to 64 MB

    // Bounded well above what reading the few chunks takes, far below the eight million steps of a walk
    // through the zeros.
    constexpr int64_t kMostReads = 100000;
    // The count is taken before the file is opened, so the limit covers every walk below together.
    // A negative value means there is no count to compare, and the limit is then not checked.
    const int64_t before = avitest::ReadCalls();
    CDVFile f;
    ASSERT_NE(f.Open(Q(p), true), kNoFile);
    ASSERT_TRUE(f.BuildFrameIndex());
    // The frames come before the zeros, so ending the walk early must not lose one of them.
    EXPECT_EQ(f.m_frameCount, 3);
    EXPECT_EQ(f.GetTdatTimecode().toStdString(), "01:02:03:04");
    uint32_t listSize = 0;
    EXPECT_FALSE(f.FindListChunk(listSize, "INFO", true)) << "no such list before the zeros";
    uint32_t total = 0;
    ASSERT_TRUE(f.CollectMetadataChunks(total));
    EXPECT_EQ(total, o.extra.size()) << "the start timecode list";
    // The file was built without a placeholder, so this search also has to run to the end of the
    // data before it can answer 0.
    EXPECT_EQ(f.FindPlaceholderChunk(f.m_file), 0);
    if (before >= 0) {
        EXPECT_LT(avitest::ReadCalls() - before, kMostReads);
    }
}
