// The chunks of a file read by a few threads and handed out in file order: the bytes equal the file's
// at every size around the chunks, a failed read is reported, a file shortened while it is read ends
// where it ends now, and an owner that stops early is not held up by the threads; and the push source's
// reads, which go through them once they follow each other.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "ps/PSFileChunks.h"
#include "ps/PSPushStream.h"
#include "tests/common/TestSupport.h"

using ps::CPSFileChunks;
using vokt::test::ScratchDir;
using Cached = CPSFileChunks::CachedReads;

namespace {

constexpr Cached kBothModes[] = {Cached::Threads, Cached::Caller};

constexpr size_t kChunk = 4096;

std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 131 + i / 4096) & 0xFF);
    return b;
}

void Write(const std::string& path, const std::vector<uint8_t>& b)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Every chunk up to the end, concatenated; false when a read failed (error set).
bool ReadAllChunks(CPSFileChunks& chunks, std::vector<uint8_t>& all, int& error, size_t& shortChunks)
{
    for (CPSFileChunks::Chunk c;;) {
        if (!chunks.Next(c)) {
            error = c.error;
            return false;
        }
        if (c.bytes.empty()) return true;
        if (c.bytes.size() < kChunk) ++shortChunks;
        all.insert(all.end(), c.bytes.begin(), c.bytes.end());
    }
}

// The share of the pages of [from, to) the page cache holds now.
double ResidentShare(int fd, size_t fileSize, size_t from, size_t to)
{
    void* map = ::mmap(nullptr, fileSize, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return -1;
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((fileSize + page - 1) / page);
    const bool ok = ::mincore(map, fileSize, resident.data()) == 0;
    ::munmap(map, fileSize);
    if (!ok) return -1;
    size_t held = 0, all = 0;
    for (size_t p = from / page; p < (to + page - 1) / page && p < resident.size(); ++p, ++all) held += resident[p] & 1;
    return all ? double(held) / double(all) : 1.0;
}

// What the device has read for this process (all its threads), in bytes.
int64_t ProcessDeviceReads()
{
    rusage use{};
    return ::getrusage(RUSAGE_SELF, &use) == 0 ? int64_t(use.ru_inblock) * 512 : 0;
}

// What the device read for the calling thread: the count the chunk reader itself goes by.
int64_t ThreadDeviceReads()
{
    rusage use{};
    return ::getrusage(RUSAGE_THREAD, &use) == 0 ? int64_t(use.ru_inblock) * 512 : 0;
}

} // namespace

TEST(PsFileChunks, BytesInFileOrderAtEverySizeAroundTheChunks)
{
    const std::string path = ScratchDir("ps-chunks") + "/file.bin";
    // Fewer than three chunks are read by the caller itself; more by the threads, past the read-ahead
    // window of at most ten chunks.
    for (const size_t size : {size_t(0), size_t(1), kChunk - 1, kChunk, 2 * kChunk + 7, 3 * kChunk, 40 * kChunk + 1,
                              64 * kChunk}) {
        const auto bytes = Pattern(size);
        Write(path, bytes);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        for (const Cached mode : kBothModes) {
            CPSFileChunks chunks(fd, int64_t(size), kChunk, 0, mode);
            std::vector<uint8_t> all;
            int error = 0;
            size_t shortChunks = 0;
            EXPECT_TRUE(ReadAllChunks(chunks, all, error, shortChunks)) << size;
            EXPECT_TRUE(all == bytes) << size;
            EXPECT_EQ(shortChunks, size % kChunk ? 1u : 0u) << size;
            // The end stays the end.
            CPSFileChunks::Chunk c;
            EXPECT_TRUE(chunks.Next(c) && c.bytes.empty()) << size;
            // A file in the page cache is read by the caller alone when it asks so.
            EXPECT_EQ(chunks.ThreadsFrom(), mode == Cached::Caller || (size + kChunk - 1) / kChunk < 3 ? -1 : 0) << size;
        }
        ::close(fd);
    }
}

TEST(PsFileChunks, FailedReadShortenedFileAndEarlyStop)
{
    const std::string path = ScratchDir("ps-chunks-edges") + "/file.bin";
    const auto bytes = Pattern(40 * kChunk);
    Write(path, bytes);

    for (const Cached mode : kBothModes) {
    SCOPED_TRACE(mode == Cached::Caller ? "cached chunks read by the caller" : "chunks read by the threads");
    Write(path, bytes);
    // A descriptor that cannot be read: the first chunk fails with the system's error.
    {
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        {
            CPSFileChunks chunks(fd, int64_t(bytes.size()), kChunk, 0, mode);
            CPSFileChunks::Chunk c;
            EXPECT_FALSE(chunks.Next(c));
            EXPECT_EQ(c.error, EBADF);
        }
        ::close(fd);
    }

    // Shortened to 20.5 chunks after the first was taken (the threads are then at most ten chunks
    // ahead): the bytes end where the file now ends.
    {
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        {
            CPSFileChunks chunks(fd, int64_t(bytes.size()), kChunk, 0, mode);
            CPSFileChunks::Chunk first;
            ASSERT_TRUE(chunks.Next(first));
            ASSERT_EQ(first.bytes.size(), kChunk);
            const size_t now = 20 * kChunk + kChunk / 2;
            ASSERT_EQ(::truncate(path.c_str(), off_t(now)), 0);
            std::vector<uint8_t> all(first.bytes.begin(), first.bytes.end());
            int error = 0;
            size_t shortChunks = 0;
            EXPECT_TRUE(ReadAllChunks(chunks, all, error, shortChunks));
            EXPECT_TRUE(all == std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(now)));
            EXPECT_EQ(shortChunks, 1u);
        }
        ::close(fd);
    }

    // An owner that takes one chunk of many and goes: the threads waiting to read ahead end with it.
    {
        Write(path, bytes);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < 20; ++i) {
            CPSFileChunks chunks(fd, int64_t(bytes.size()), kChunk, 0, mode);
            CPSFileChunks::Chunk c;
            ASSERT_TRUE(chunks.Next(c));
            EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), bytes.begin()));
        }
        ::close(fd);
    }
    }
}

// A caller that reads the cached chunks itself reads the rest of a chunk the page cache refuses, as it
// does now and then in a file it holds, and goes on reading the cached chunks; the bytes are the file's,
// the short last chunk included. Two refused chunks in a row hand the rest of the file to the threads.
TEST(PsFileChunks, RefusedChunksOfACachedFileAreReadByTheCaller)
{
    const std::string path = ScratchDir("ps-chunks-refused") + "/file.bin";
    constexpr size_t kMiB = 1 << 20;
    const auto bytes = Pattern(40 * kMiB + 100); // 41 chunks
    Write(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct Case {
        std::vector<int64_t> refused;
        int64_t threadsFrom;
    } const cases[] = {
        {{5}, -1},      {{0}, -1},   {{40}, -1}, {{5, 9}, -1}, {{0, 1}, 2}, {{5, 6, 7}, 7},
        {{39, 40}, -1}, // the second ends the file: nothing left to read ahead
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(::testing::PrintToString(t.refused));
        CPSFileChunks chunks(fd, int64_t(bytes.size()), kMiB, 0, Cached::Caller);
        chunks.RefuseCachedReads(t.refused);
        std::vector<uint8_t> all;
        int error = 0;
        size_t shortChunks = 0;
        const int64_t deviceBefore = ProcessDeviceReads();
        EXPECT_TRUE(ReadAllChunks(chunks, all, error, shortChunks));
        EXPECT_TRUE(all == bytes);
        // Under memory pressure the page cache may drop the file while it is read: the device then reads
        // megabytes, and the threads rightly take over.
        if (ProcessDeviceReads() - deviceBefore >= (4 << 20)) continue;
        EXPECT_EQ(chunks.ThreadsFrom(), t.threadsFrom);
    }
    ::close(fd);
}

// A file whose pages from some point on were dropped from the page cache: the caller reads the cached
// chunks itself and the first chunk not all in the cache, and the threads take over soon after, however
// much the page cache reads ahead. (The page cache keeps files in blocks of up to 2 MiB, so the chunks
// are large.)
TEST(PsFileChunks, TheThreadsReadOnOnceTheFileIsPastThePageCache)
{
    const std::string path = ScratchDir("ps-chunks-cache") + "/file.bin";
    constexpr size_t kBig = 4 << 20;
    const auto bytes = Pattern(8 * kBig);
    Write(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fdatasync(fd), 0);
    // Dropped from: the start (nothing cached), the middle of chunk 3.
    for (const size_t k : {size_t(0), size_t(3)}) {
        SCOPED_TRACE(k);
        // Everything in the cache, then what follows chunk k's first half (none of chunk 0) out of it.
        std::vector<uint8_t> sink(bytes.size());
        ASSERT_EQ(::pread(fd, sink.data(), sink.size(), 0), ssize_t(sink.size()));
        const off_t dropFrom = off_t(k == 0 ? 0 : k * kBig + kBig / 2);
        ASSERT_EQ(::posix_fadvise(fd, dropFrom, 0, POSIX_FADV_DONTNEED), 0);
        // A file system may keep the pages anyway, the page cache keep some that were just in use, or
        // memory pressure drop the rest: then there is nothing to see.
        if (ResidentShare(fd, bytes.size(), size_t(dropFrom), bytes.size()) > 0.1 ||
            ResidentShare(fd, bytes.size(), 0, size_t(dropFrom)) < 0.99)
            GTEST_SKIP() << "the page cache did not drop exactly the part after chunk " << k;

        CPSFileChunks chunks(fd, int64_t(bytes.size()), kBig, 0, Cached::Caller);
        std::vector<uint8_t> all;
        int error = 0;
        size_t shortChunks = 0;
        const int64_t deviceBefore = ProcessDeviceReads();
        const int64_t threadBefore = ThreadDeviceReads();
        EXPECT_TRUE(ReadAllChunks(chunks, all, error, shortChunks));
        EXPECT_TRUE(all == bytes);
        const int64_t deviceRead = ProcessDeviceReads() - deviceBefore;
        const int64_t threadRead = ThreadDeviceReads() - threadBefore;
        if (deviceRead > int64_t(bytes.size()) - dropFrom + 2 * int64_t(kBig))
            GTEST_SKIP() << "the page cache dropped more of the file while it was read";
        if (chunks.ThreadsFrom() < 0 && deviceRead < (4 << 20))
            GTEST_SKIP() << "the device read only " << deviceRead << " bytes: the page cache held the file after all";
        // The reader goes by what the device read for its own thread. Once on a busy machine the process's
        // count grew by the whole dropped part while no threads started: where the thread's own count
        // stays short, the reader cannot see the device, and its other sign (two chunks refused in a row)
        // does not come when the page cache's read-ahead has filled the next chunk in time.
        if (chunks.ThreadsFrom() < 0 && threadRead < (4 << 20))
            GTEST_SKIP() << "the device read " << deviceRead << " bytes for the process but only " << threadRead
                         << " were charged to the reading thread";
        EXPECT_GE(chunks.ThreadsFrom(), int64_t(k + 1))
            << deviceRead << " bytes read by the device, " << threadRead << " for the reading thread";
        EXPECT_LE(chunks.ThreadsFrom(), int64_t(k + 3));
    }
    ::close(fd);
}

// A file whose first part was dropped from the page cache, as the page cache drops the pages it read
// longest ago first: the threads read that part, and once they have found tens of megabytes in a row in
// the page cache the caller reads the rest itself again.
TEST(PsFileChunks, TheCallerReadsAgainOnceTheThreadsFindTheRestInThePageCache)
{
    if (!CPSFileChunks::CountsDeviceReads()) GTEST_SKIP() << "the system does not count the device's reads";
    const std::string path = ScratchDir("ps-chunks-cache-again") + "/file.bin";
    constexpr size_t kMiB = 1 << 20;
    const auto bytes = Pattern(64 * kMiB);
    Write(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fdatasync(fd), 0);
    std::vector<uint8_t> sink(bytes.size());
    // The threads' run of cached chunks is broken by any page of the cached part dropped or locked while
    // they read (other programs writing gigabytes beside): the reads stay right, the hand-back may not
    // come, so a broken run is tried again.
    std::string tries;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_EQ(::pread(fd, sink.data(), sink.size(), 0), ssize_t(sink.size()));
        ASSERT_EQ(::posix_fadvise(fd, 0, off_t(8 * kMiB), POSIX_FADV_DONTNEED), 0);
        if (ResidentShare(fd, bytes.size(), 0, 8 * kMiB) > 0.1 ||
            ResidentShare(fd, bytes.size(), 8 * kMiB, bytes.size()) < 0.99) {
            // A try again that cannot be set up leaves the broken runs before it standing.
            if (attempt > 0) {
                ADD_FAILURE() << "the caller never read the cached rest again:" << tries;
                break;
            }
            GTEST_SKIP() << "the page cache did not drop exactly the first part";
        }

        CPSFileChunks chunks(fd, int64_t(bytes.size()), kMiB, 0, Cached::Caller);
        std::vector<uint8_t> all;
        int error = 0;
        size_t shortChunks = 0;
        const int64_t deviceBefore = ProcessDeviceReads();
        EXPECT_TRUE(ReadAllChunks(chunks, all, error, shortChunks));
        ASSERT_TRUE(all == bytes);
        const int64_t deviceRead = ProcessDeviceReads() - deviceBefore;
        // Started within the dropped part, not again later.
        EXPECT_GE(chunks.ThreadsFrom(), 1);
        EXPECT_LE(chunks.ThreadsFrom(), 8);
        if (chunks.CallerAgainFrom() >= chunks.ThreadsFrom() + 32 && chunks.CallerAgainFrom() < 64) break;
        tries += " threads from " + std::to_string(chunks.ThreadsFrom()) + ", caller again from " +
                 std::to_string(chunks.CallerAgainFrom()) + ", " + std::to_string(deviceRead) + " bytes read;";
        if (attempt == 2) ADD_FAILURE() << "the caller never read the cached rest again:" << tries;
    }
    ::close(fd);
}

// The push source's file: reads that follow each other come from the chunks read ahead, any other read
// from the file; every read gives the file's bytes, with jumps back and forward, short reads at the end
// and reads of other sizes in between.
TEST(PsFileChunks, PushSourceReadsGiveTheFilesBytesWhateverTheOrder)
{
    const std::string path = ScratchDir("ps-chunks-push") + "/file.bin";
    const size_t block = ps::kBlockSize;
    const auto bytes = Pattern(40 * block + 1234);
    Write(path, bytes);
    auto source = ps::OpenPSFileBytes(QString::fromStdString(path));
    ASSERT_TRUE(source);
    ASSERT_EQ(source->Size(), int64_t(bytes.size()));
    struct Read {
        int64_t pos;
        size_t n;
    };
    std::vector<Read> reads;
    for (int k = 0; k < 20; ++k) reads.push_back({int64_t(k * block), block}); // reading ahead from the third
    reads.push_back({int64_t(3 * block), block});                             // back: from the file
    for (int k = 4; k < 8; ++k) reads.push_back({int64_t(k * block), block});
    reads.push_back({int64_t(8 * block), 100});      // a small read that follows
    reads.push_back({int64_t(8 * block + 100), block});
    reads.push_back({int64_t(30 * block + 7), block}); // forward
    for (int64_t pos = 31 * block + 7; pos < int64_t(bytes.size()) + int64_t(block); pos += int64_t(block))
        reads.push_back({pos, block}); // to the end and past it
    std::vector<uint8_t> buffer(block + 64);
    for (const Read& r : reads) {
        const int64_t want =
            std::max<int64_t>(0, std::min<int64_t>(int64_t(r.n), int64_t(bytes.size()) - r.pos));
        const int64_t got = source->ReadAt(r.pos, buffer.data(), r.n);
        ASSERT_EQ(got, want) << r.pos;
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, bytes.begin() + r.pos)) << r.pos;
    }
}
