// The shared read-ahead: ranges handed out in order with their own bytes whatever the thread count, a
// hook's findings kept per slot, the end of the file, a failed read, and an owner that stops early;
// ranges mapped instead of read, and a mapped file cut short under the hook.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "foundation/FileReadAhead.h"
#include "tests/common/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// The byte at a file position: each 4-byte word holds its own number, so any 4 aligned bytes tell where
// in the file they came from.
uint8_t PatternAt(int64_t at) { return uint8_t((uint64_t(at) / 4) >> (8 * (at % 4))); }

class FileReadAheadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = fs::path(vokt::test::ScratchDir("readahead")) / "input.bin";
        std::vector<char> bytes(kFileBytes);
        for (int64_t i = 0; i < kFileBytes; ++i) bytes[size_t(i)] = char(PatternAt(i));
        std::ofstream(m_path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(m_fd, 0);
    }
    void TearDown() override
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    static bool Matches(const CFileReadAhead::Block& b, int64_t start)
    {
        for (size_t i = 0; i < b.bytes; ++i)
            if (b.data[i] != PatternAt(start + int64_t(i))) return false;
        return true;
    }

    static constexpr int64_t kFileBytes = 3 * 1024 * 1024 + 12345;
    fs::path m_path;
    int m_fd = -1;
};

TEST_F(FileReadAheadTest, HandsOutRangesInOrderWithTheirBytes)
{
    // Contiguous chunks, and scattered ranges out of file order with gaps and overlaps (frames found by
    // an index), the last one running past the end of the file.
    const std::vector<CFileReadAhead::Range> scattered = {
        {2000000, 150000}, {0, 4096}, {100, 4096}, {kFileBytes - 5000, 70000}};
    for (unsigned threads : {1u, 2u, 3u, 0u}) {
        for (const auto& ranges : {CFileReadAhead::Split(0, kFileBytes, 100000), scattered}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << ranges.size() << " ranges");
            CFileReadAhead reader(m_fd, ranges, {}, threads);
            CFileReadAhead::Block b;
            size_t k = 0;
            for (; reader.Next(b); ++k) {
                ASSERT_LT(k, ranges.size());
                EXPECT_EQ(b.index, int64_t(k));
                EXPECT_EQ(b.error, 0);
                const int64_t expected = std::min<int64_t>(int64_t(ranges[k].bytes), kFileBytes - ranges[k].start);
                EXPECT_EQ(int64_t(b.bytes), expected);
                EXPECT_TRUE(Matches(b, ranges[k].start));
            }
            EXPECT_EQ(k, ranges.size());
            EXPECT_EQ(b.error, 0);
            EXPECT_FALSE(reader.Next(b)); // stays at the end
        }
    }
}

TEST_F(FileReadAheadTest, HookFindingsBelongToTheRangeHandedOut)
{
    // The hook runs on the reading threads; what it keeps for a slot must still be the finding of the
    // range the caller gets from that slot (a slot is not reused before the range is let go).
    const auto ranges = CFileReadAhead::Split(0, kFileBytes, 65536);
    for (unsigned threads : {1u, 2u, 4u}) {
        std::vector<int64_t> foundAt(CFileReadAhead::kMostSlots, -1);
        std::mutex lock; // the test's own count only
        int calls = 0;
        CFileReadAhead reader(
            m_fd, ranges,
            [&](size_t slot, const uint8_t* data, size_t bytes) {
                // Where the range came from, told by its first word.
                if (slot < foundAt.size() && bytes >= 4)
                    foundAt[slot] = 4 * int64_t(data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24);
                std::lock_guard hold(lock);
                ++calls;
            },
            threads);
        ASSERT_LE(reader.Slots(), foundAt.size());
        CFileReadAhead::Block b;
        int64_t k = 0;
        while (reader.Next(b)) {
            EXPECT_EQ(foundAt[b.slot], ranges[size_t(k)].start) << "range " << k << ", " << threads << " threads";
            ++k;
        }
        EXPECT_EQ(k, int64_t(ranges.size()));
        EXPECT_EQ(calls, int(ranges.size()));
    }
}

TEST_F(FileReadAheadTest, PiecesReachTheHookInOrderAndBlocksCarryOnlyTheirSize)
{
    // Ranges read in pieces for the hook alone: each range's pieces come in order, the first flagged,
    // together the whole range (the last range cut by the end of the file); the blocks hold no bytes.
    const auto ranges = CFileReadAhead::Split(0, kFileBytes, 300000);
    for (unsigned threads : {1u, 3u}) {
        struct Seen {
            int64_t start = -1, next = -1;
            bool inOrder = true;
        };
        std::vector<Seen> seen(CFileReadAhead::kMostSlots);
        CFileReadAhead reader(
            m_fd, ranges, 4096 * 3,
            [&](size_t slot, const uint8_t* data, size_t bytes, bool first) {
                Seen& s = seen[slot];
                const int64_t at = 4 * int64_t(data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24);
                if (first) s = Seen{at, at, true};
                s.inOrder = s.inOrder && at == s.next && bytes <= 4096 * 3;
                s.next = at + int64_t(bytes);
            },
            threads);
        CFileReadAhead::Block b;
        size_t k = 0;
        for (; reader.Next(b); ++k) {
            const int64_t expected = std::min<int64_t>(int64_t(ranges[k].bytes), kFileBytes - ranges[k].start);
            EXPECT_EQ(b.data, nullptr);
            EXPECT_EQ(int64_t(b.bytes), expected);
            EXPECT_EQ(seen[b.slot].start, ranges[k].start) << "range " << k;
            EXPECT_EQ(seen[b.slot].next, ranges[k].start + expected) << "range " << k;
            EXPECT_TRUE(seen[b.slot].inOrder) << "range " << k;
        }
        EXPECT_EQ(k, ranges.size());
    }
}

TEST_F(FileReadAheadTest, AFailedReadEndsTheRangesWithItsError)
{
    // A descriptor open for writing only cannot be read: the first range fails with its errno and
    // nothing after it is handed out.
    const int writeOnly = ::open(m_path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writeOnly, 0);
    {
        CFileReadAhead reader(writeOnly, CFileReadAhead::Split(0, kFileBytes, 100000), {}, 2);
        CFileReadAhead::Block b;
        EXPECT_FALSE(reader.Next(b));
        EXPECT_EQ(b.error, EBADF);
        EXPECT_EQ(b.index, 0);
        EXPECT_FALSE(reader.Next(b));
    }
    ::close(writeOnly);
}

TEST_F(FileReadAheadTest, StopsEarlyWithRangesReadAhead)
{
    // The owner stops after two ranges (a cancelled scan): the threads end without being waited out.
    for (int round = 0; round < 20; ++round) {
        CFileReadAhead reader(m_fd, CFileReadAhead::Split(0, kFileBytes, 4096), {}, 3);
        CFileReadAhead::Block b;
        ASSERT_TRUE(reader.Next(b));
        ASSERT_TRUE(reader.Next(b));
        EXPECT_TRUE(Matches(b, 4096));
    }
    // Nothing to read: no range, no thread.
    CFileReadAhead empty(m_fd, {}, {}, 2);
    CFileReadAhead::Block b;
    EXPECT_FALSE(empty.Next(b));
    EXPECT_EQ(b.error, 0);
}

TEST_F(FileReadAheadTest, MappedRangesReachTheHookWithTheFilesBytes)
{
    // The same ranges as read, the last scattered one cut by the end of the file; the blocks hold no
    // bytes, only the count.
    const std::vector<CFileReadAhead::Range> scattered = {
        {2000000, 150000}, {0, 4096}, {100, 4096}, {kFileBytes - 5000, 70000}, {kFileBytes + 10, 100}};
    for (unsigned threads : {1u, 3u, 0u}) {
        for (const auto& ranges : {CFileReadAhead::Split(0, kFileBytes, 100000), scattered}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << ranges.size() << " ranges");
            // What the hook saw of each slot's range: its size and a sum that tells bytes and their order.
            struct Seen {
                size_t bytes = 0;
                uint64_t sum = 0;
            };
            auto sum = [](auto byteAt, size_t bytes) {
                uint64_t v = 0;
                for (size_t i = 0; i < bytes; ++i) v = v * 31 + byteAt(i);
                return v;
            };
            std::vector<Seen> seen(CFileReadAhead::kMostSlots);
            CFileReadAhead reader(
                m_fd, ranges, CFileReadAhead::Mapped{},
                [&](size_t slot, const uint8_t* data, size_t bytes) {
                    seen[slot] = {bytes, sum([&](size_t i) { return data[i]; }, bytes)};
                },
                threads);
            CFileReadAhead::Block b;
            size_t k = 0;
            for (; reader.Next(b); ++k) {
                ASSERT_LT(k, ranges.size());
                const int64_t start = ranges[k].start;
                const auto expected = size_t(std::clamp<int64_t>(kFileBytes - start, 0, int64_t(ranges[k].bytes)));
                EXPECT_EQ(b.data, nullptr);
                EXPECT_EQ(b.bytes, expected) << "range " << k;
                EXPECT_EQ(seen[b.slot].bytes, expected) << "range " << k;
                EXPECT_EQ(seen[b.slot].sum, sum([&](size_t i) { return PatternAt(start + int64_t(i)); }, expected))
                    << "range " << k;
            }
            EXPECT_EQ(k, ranges.size());
            EXPECT_EQ(b.error, 0);
        }
    }
}

TEST_F(FileReadAheadTest, AMappedFileCutShortFailsTheRangesItNoLongerReaches)
{
    // The hook of the second range cuts the file in the middle of that range and reads on: the ranges
    // the file no longer reaches fail with kShrank (whichever thread reads them, while the hook cuts or
    // after), the one before is whole, and the process goes on.
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        {
            std::vector<char> bytes(kFileBytes);
            for (int64_t i = 0; i < kFileBytes; ++i) bytes[size_t(i)] = char(PatternAt(i));
            std::ofstream(m_path, std::ios::binary | std::ios::trunc)
                .write(bytes.data(), std::streamsize(bytes.size()));
        }
        const auto ranges = CFileReadAhead::Split(0, kFileBytes, 300000);
        const int64_t cut = ranges[1].start + 5000;
        std::vector<uint64_t> sums(CFileReadAhead::kMostSlots);
        CFileReadAhead reader(
            m_fd, ranges, CFileReadAhead::Mapped{},
            [&](size_t slot, const uint8_t* data, size_t bytes) {
                if (bytes < 4) return;
                if (4 * int64_t(data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24) == ranges[1].start) {
                    ASSERT_EQ(::truncate(m_path.c_str(), cut), 0);
                }
                uint64_t sum = 0;
                for (size_t i = 0; i < bytes; ++i) sum += data[i];
                sums[slot] = sum;
            },
            threads);
        CFileReadAhead::Block b;
        ASSERT_TRUE(reader.Next(b));
        EXPECT_EQ(b.bytes, ranges[0].bytes);
        EXPECT_FALSE(reader.Next(b));
        EXPECT_EQ(b.index, 1);
        EXPECT_EQ(b.error, CFileReadAhead::kShrank);
        EXPECT_FALSE(reader.Next(b));
    }
    // A fault in a mapping outside any hook is still the process's end, not swallowed.
    EXPECT_DEATH(
        {
            const int fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
            void* bytes = ::mmap(nullptr, 1 << 20, PROT_READ, MAP_SHARED, fd, 0);
            const auto* map = static_cast<const volatile uint8_t*>(bytes);
            (void)!::ftruncate(fd, 0);
            std::printf("%d\n", map[4096]);
        },
        "");
}

} // namespace
