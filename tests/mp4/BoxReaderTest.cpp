#include <gtest/gtest.h>

#include "mp4/Atom.h"
#include "tests/mp4/Mp4TestFiles.h"

using namespace mp4test;
using mp4::BoxType;

namespace
{

// Types of the children of a box, in order.
std::vector<std::string> ChildTypes(Atom *box)
{
    std::vector<std::string> out;
    for (int i = 0; i < box->GetChildCount(); ++i) {
        uint32_t t = box->GetChild(i)->GetType();
        out.push_back({char(t >> 24), char(t >> 16), char(t >> 8), char(t)});
    }
    return out;
}

// A reader of a given length that serves zeros and counts reads; stands in for files too big to make.
class HugeReader : public AtomReader
{
public:
    explicit HugeReader(int64_t length) : m_length(length) {}
    HRESULT ReadAt(int64_t, int32_t length, uint8_t *buffer) override
    {
        std::fill(buffer, buffer + length, 0);
        ++reads;
        return S_OK;
    }
    int64_t GetLength() override { return m_length; }
    bool IsLoaded() override { return false; }
    const uint8_t *LoadData() override { return nullptr; }
    void ReleaseData() override {}
    int reads = 0;

private:
    int64_t m_length;
};

} // namespace

TEST(mp4BoxReader, ScansChildrenWithEveryKindOfSize)
{
    // A 64-bit size box, then a box whose size 0 runs to the end of the file.
    Bytes large;
    mp4test::Put32(large, 1);
    PutStr(large, "mdat");
    Put64(large, 16 + 4);
    PutStr(large, "DATA");
    Bytes last;
    mp4test::Put32(last, 0);
    PutStr(last, "free");
    PutStr(last, "rest of the file");
    MemoryAtomReader reader(Cat({Box("ftyp", {'i', 's', 'o', 'm'}), large, last}));
    auto root = Atom::CreateRoot(&reader);
    ASSERT_EQ(ChildTypes(root.get()), (std::vector<std::string>{"ftyp", "mdat", "free"}));
    Atom *mdat = root->GetChild(1);
    EXPECT_EQ(mdat->GetHeaderSize(), 16u);
    EXPECT_EQ(mdat->GetLength(), 20);
    uint8_t payload[4];
    ASSERT_EQ(mdat->ReadAt(mdat->GetHeaderSize(), 4, payload), S_OK);
    EXPECT_EQ(std::string(payload, payload + 4), "DATA");
    EXPECT_EQ(root->GetChild(2)->GetLength(), 8 + 16);
    EXPECT_EQ(root->GetChild(3), nullptr);
    EXPECT_EQ(root->GetChild(-1), nullptr);
}

TEST(mp4BoxReader, ChildrenThatOverrunTheirParentEndTheScan)
{
    struct Case {
        const char *name;
        int delta; // how far the middle child's declared size differs from what fits
        std::vector<std::string> expected;
    };
    for (const Case &c :
         {Case{"ends exactly at the parent's end", 0, {"aaaa", "bbbb"}}, Case{"ends one byte past it", 1, {"aaaa"}}}) {
        Bytes b = Box("bbbb", Bytes(4, 0));
        b[3] = uint8_t(b[3] + c.delta);
        MemoryAtomReader reader(Box("moov", Cat({Box("aaaa", {}), b})));
        auto root = Atom::CreateRoot(&reader);
        EXPECT_EQ(ChildTypes(root->GetChild(0)), c.expected) << c.name;
    }
    // Sizes below a header that never advance (a 64-bit size of 0) end the scan instead of looping.
    Bytes zero64;
    mp4test::Put32(zero64, 1);
    PutStr(zero64, "bad!");
    Put64(zero64, 0);
    MemoryAtomReader reader(Box("moov", Cat({Box("aaaa", {}), zero64, Box("cccc", {})})));
    auto root = Atom::CreateRoot(&reader);
    EXPECT_EQ(ChildTypes(root->GetChild(0)), (std::vector<std::string>{"aaaa"}));
}

TEST(mp4BoxReader, FindChildGivesTheFirstOfATypeAndExplicitScansSkipLeadingFields)
{
    MemoryAtomReader reader(Box("moov", Cat({Box("trak", {1}), Box("trak", {2}), Box("udta", {})})));
    auto root = Atom::CreateRoot(&reader);
    Atom *moov = root->FindChild(BoxType("moov"));
    ASSERT_NE(moov, nullptr);
    Atom *trak = moov->FindChild(BoxType("trak"));
    ASSERT_NE(trak, nullptr);
    uint8_t v = 0;
    trak->ReadAt(8, 1, &v);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(moov->FindChild(BoxType("mdia")), nullptr);

    // A full box scanned past its version and flags.
    MemoryAtomReader full(FullBox("meta", 0, 0, Box("hdlr", {})));
    auto froot = Atom::CreateRoot(&full);
    Atom *meta = froot->GetChild(0);
    meta->ScanChildren(4);
    EXPECT_EQ(ChildTypes(meta), (std::vector<std::string>{"hdlr"}));
}

TEST(mp4BoxReader, LoadingInsideALoadedParentSharesItsMemory)
{
    Bytes bytes = Box("moov", Cat({Box("mvhd", {1, 2, 3}), Box("trak", {})}));
    // A file-backed root (not in memory), so the boxes load their own buffers.
    class Reader : public HugeReader
    {
    public:
        explicit Reader(Bytes b) : HugeReader(int64_t(b.size())), m_b(std::move(b)) {}
        HRESULT ReadAt(int64_t off, int32_t len, uint8_t *buf) override
        {
            ++reads;
            std::copy(m_b.begin() + off, m_b.begin() + off + len, buf);
            return S_OK;
        }
        Bytes m_b;
    } reader(bytes);
    auto root = Atom::CreateRoot(&reader);
    Atom *moov = root->GetChild(0);
    Atom *mvhd = moov->GetChild(0);
    EXPECT_FALSE(moov->IsLoaded());
    const uint8_t *parent = moov->LoadData();
    ASSERT_NE(parent, nullptr);
    EXPECT_TRUE(mvhd->IsLoaded());
    int readsBefore = reader.reads;
    const uint8_t *child = mvhd->LoadData();
    EXPECT_EQ(child, parent + 8);
    EXPECT_EQ(child[8], 1);
    uint8_t b = 0;
    EXPECT_EQ(mvhd->ReadAt(10, 1, &b), S_OK);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(reader.reads, readsBefore) << "a box inside a loaded parent is served from memory";
    mvhd->ReleaseData();
    EXPECT_TRUE(moov->IsLoaded());
    moov->ReleaseData();
    EXPECT_FALSE(moov->IsLoaded());
    EXPECT_FALSE(mvhd->IsLoaded());
}

TEST(mp4BoxReader, ReadsAreBoundedByTheBoxAndHugeBoxesAreNotLoaded)
{
    MemoryAtomReader reader(Cat({Box("free", {'a', 'b'}), Box("skip", {'c', 'd'})}));
    auto root = Atom::CreateRoot(&reader);
    Atom *free = root->GetChild(0);
    uint8_t buf[6];
    std::fill(buf, buf + 6, 0xEE);
    // Crossing the box's end: the bytes inside are read, the rest zero-filled, and the short read reported.
    EXPECT_EQ(free->ReadAt(8, 6, buf), MP4_E_SHORT_READ);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[1], 'b');
    for (int i = 2; i < 6; ++i)
        EXPECT_EQ(buf[i], 0) << i;

    HugeReader huge(int64_t(1) << 31);
    auto hroot = Atom::CreateRoot(&huge);
    EXPECT_EQ(hroot->LoadData(), nullptr);
    EXPECT_EQ(huge.reads, 0);
}
