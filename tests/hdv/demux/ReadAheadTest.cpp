// The worker's read-ahead on real files: every block in order and whole, from any start, with a taker
// slower or faster than the reads, up to the end or to a file shorter than it claimed; started anew
// mid-way and stopped while it waits for room.
#include <gtest/gtest.h>

#include <QString>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "foundation/FileAccess.h"
#include "hdv/M2TReadAhead.h"
#include "tests/common/TestSupport.h"

using vokt::test::ScratchDir;

namespace {

std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + i / 251);
    return v;
}

// The file, written once per size.
std::string FileOf(const std::vector<uint8_t>& bytes)
{
    const std::string path = ScratchDir("m2t_read_ahead") + "/bytes_" + std::to_string(bytes.size());
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_TRUE(f);
    if (f) {
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }
    return path;
}

// Takes blocks until the reader has none: the bytes, in order, and the size of each.
std::vector<uint8_t> TakeAll(CM2TReadAhead& r, std::vector<DWORD>* sizes, std::chrono::microseconds pause = {})
{
    std::vector<uint8_t> out;
    for (;;) {
        const uint8_t* data = nullptr;
        const DWORD got = r.Next(&data);
        if (got == 0) break;
        sizes->push_back(got);
        out.insert(out.end(), data, data + got);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return out;
}

} // namespace

TEST(M2TReadAhead, DeliversTheFileInOrderFromAnyStart)
{
    const struct {
        size_t fileSize;
        uint32_t blockSize;
        size_t blocks;
        int64_t start;
        int64_t claimedEnd; // -1: the file's size
        int slowTakerUs;
    } cases[] = {
        {1000, 4096, 2, 0, -1, 0},                  // less than one block
        {4096 * 5, 4096, 2, 0, -1, 0},              // whole blocks, a ring of two
        {4096 * 5 + 100, 4096, 3, 4096 * 2, -1, 0}, // a short last block, from a later block
        {4096 * 7 + 17, 4096, 4, 999, -1, 500},     // from inside a block, the taker slower than the reads
        {4096 * 40, 4096, 64, 0, -1, 0},            // more room than the file needs
        {4096 * 3, 4096, 2, 4096 * 3, -1, 0},       // from the end: nothing
        {4096 * 3 + 5, 4096, 2, 0, 4096 * 6, 0},    // a file shorter than claimed ends at its real end
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "file " << k.fileSize << ", blocks of " << k.blockSize << " x "
                                        << k.blocks << ", from " << k.start);
        const auto bytes = Pattern(k.fileSize);
        UniqueFileHandle f(OpenFileForRead(QString::fromStdString(FileOf(bytes))));
        ASSERT_TRUE(f);
        CM2TReadAhead r;
        r.Reserve(k.blockSize, k.blocks);
        const int64_t end = k.claimedEnd < 0 ? int64_t(k.fileSize) : k.claimedEnd;
        r.Start(f.get(), k.start, end);
        std::vector<DWORD> sizes;
        const auto got = TakeAll(r, &sizes, std::chrono::microseconds(k.slowTakerUs));
        const size_t from = size_t(std::min<int64_t>(k.start, int64_t(k.fileSize)));
        EXPECT_TRUE(got == std::vector<uint8_t>(bytes.begin() + long(from), bytes.end()));
        for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], k.blockSize) << "block " << i;
        // The end stays the end.
        const uint8_t* data = nullptr;
        EXPECT_EQ(r.Next(&data), 0u);
        r.Stop();
    }
}

TEST(M2TReadAhead, StartsAnewAndStopsWhileWaitingForRoom)
{
    const uint32_t block = 4096;
    const auto bytes = Pattern(block * 32);
    UniqueFileHandle f(OpenFileForRead(QString::fromStdString(FileOf(bytes))));
    ASSERT_TRUE(f);
    CM2TReadAhead r;
    r.Reserve(block, 4);
    // Two blocks taken, then a new start elsewhere (a seek): the blocks are the new place's, none of the
    // old ones left in the ring.
    r.Start(f.get(), 0, int64_t(bytes.size()));
    const uint8_t* data = nullptr;
    ASSERT_EQ(r.Next(&data), block);
    ASSERT_EQ(r.Next(&data), block);
    EXPECT_EQ(data[0], bytes[block]);
    r.Start(f.get(), 20 * block, int64_t(bytes.size()));
    std::vector<DWORD> sizes;
    const auto got = TakeAll(r, &sizes);
    EXPECT_TRUE(got == std::vector<uint8_t>(bytes.begin() + 20 * block, bytes.end()));
    // The reader fills its four slots and waits for room; a stop ends it at once, and nothing more is
    // handed out.
    r.Start(f.get(), 0, int64_t(bytes.size()));
    ASSERT_EQ(r.Next(&data), block);
    const auto waitFrom = std::chrono::steady_clock::now();
    while (!r.ReaderWaitsForRoom() && std::chrono::steady_clock::now() - waitFrom < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(r.ReaderWaitsForRoom());
    const auto t0 = std::chrono::steady_clock::now();
    r.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(r.Next(&data), 0u);
}
