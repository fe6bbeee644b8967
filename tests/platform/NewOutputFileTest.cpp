// New outputs and opens of existing files: the final name changes only at Commit, never over a file
// another open of the program holds, and a full disk or a kill leaves it as it was; opening a FIFO,
// socket or device named like a file never waits.
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/FileOpen.h"
#include "platform/NewOutputFile.h"
#include "tests/common/SmallDisk.h"
#include "tests/common/TestSupport.h"

using namespace vokt::test;

namespace {

QString Scratch(const char* name) { return QString::fromStdString(ScratchDir(name)); }

QByteArray Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<absent>");
}

void Write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// Every name in the folder, hidden ones and FIFOs included.
QStringList AllNames(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

// Runs the body once with unnamed temporary files and once with hidden named ones. Outside the unnamed
// namespace: the test classes derived from it are not in it.
class TemporaryStyles : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { CNewOutputFile::UseNamedTemporaryFiles(GetParam()); }
    void TearDown() override { CNewOutputFile::UseNamedTemporaryFiles(false); }
};

TEST_P(TemporaryStyles, TheFinalNameChangesOnlyAtCommit)
{
    const QString dir = Scratch("newoutput-commit");
    for (const bool hadFile : {false, true}) {
        SCOPED_TRACE(hadFile ? "replacing a file" : "new name");
        const QString path = dir + "/out.bin";
        QFile::remove(path);
        if (hadFile) {
            Write(path, "old contents");
            ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
        }
        const QByteArray before = Read(path);
        CNewOutputFile out;
        ASSERT_TRUE(out.Create(path)) << out.Error();
        EXPECT_FALSE(out.IsDevice());
        ASSERT_TRUE(out.WriteAt(0, "hello", 5));
        ASSERT_TRUE(out.WriteAt(8, "!", 1)); // positioned writes leave a gap of zeros
        char back[6] = {};
        ASSERT_EQ(::pread(out.Fd(), back, 5, 0), 5); // read back while written, as header editors do
        EXPECT_STREQ(back, "hello");
        EXPECT_EQ(Read(path), before);
        EXPECT_EQ(VisibleNames(dir), hadFile ? QStringList{"out.bin"} : QStringList{});

        ASSERT_TRUE(out.Commit()) << out.Error();
        EXPECT_FALSE(out.IsOpen());
        EXPECT_EQ(Read(path), QByteArray("hello\0\0\0!", 9));
        EXPECT_EQ(AllNames(dir), QStringList{"out.bin"}) << "no temporary file stays";
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        if (hadFile) {
            EXPECT_EQ(st.st_mode & 07777, 0640u) << "a replaced file's permissions carry over";
        }
    }
}

TEST_P(TemporaryStyles, DiscardAndDestructionLeaveWhatWasThere)
{
    const QString dir = Scratch("newoutput-discard");
    const QString kept = dir + "/kept.csv";
    Write(kept, "the old export");
    {
        CNewOutputFile out;
        ASSERT_TRUE(out.Create(kept));
        ASSERT_TRUE(out.WriteAt(0, "half a new export", 17));
        out.Discard();
        EXPECT_FALSE(out.IsOpen());
        EXPECT_FALSE(out.Commit()); // nothing left to commit
    }
    {
        CNewOutputFile out;
        ASSERT_TRUE(out.Create(kept));
        ASSERT_TRUE(out.WriteAt(0, "abandoned", 9));
        CNewOutputFile moved(std::move(out)); // ownership moves with the object
        EXPECT_FALSE(out.IsOpen());
        ASSERT_TRUE(moved.IsOpen());
    } // destroyed without Commit
    {
        CNewOutputFile out;
        ASSERT_TRUE(out.Create(dir + "/never.csv"));
    }
    EXPECT_EQ(Read(kept), "the old export");
    EXPECT_EQ(AllNames(dir), QStringList{"kept.csv"});
}

// Outputs of many MiB have the disk started on them from a thread of the file's own while they are
// written: moving the object midway, rewriting the start at the end (as a header is) and committing or
// dropping it must still give the whole file, or leave the old one.
TEST_P(TemporaryStyles, ALargeOutputStartedOnWhileWrittenCommitsWholeOrLeavesTheOldFile)
{
    const QString dir = Scratch("newoutput-large");
    const QString path = dir + "/big.avi";
    constexpr int kPieces = 40, kPiece = 1 << 20;
    QByteArray expected(kPieces * kPiece, '\0');
    for (int i = 0; i < kPieces; ++i) std::memset(expected.data() + qsizetype(i) * kPiece, 'a' + i % 26, kPiece);
    std::memcpy(expected.data(), "RIFF", 4);
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "dropped");
        Write(path, "the old file");
        CNewOutputFile first;
        ASSERT_TRUE(first.Create(path));
        CNewOutputFile out;
        for (int i = 0; i < kPieces; ++i) {
            if (i == kPieces / 2) out = std::move(first); // while the first half is being started on
            CNewOutputFile& to = i < kPieces / 2 ? first : out;
            ASSERT_TRUE(to.WriteAt(uint64_t(i) * kPiece, expected.constData() + qsizetype(i) * kPiece, kPiece));
        }
        ASSERT_TRUE(out.WriteAt(0, "RIFF", 4));
        if (commit) {
            ASSERT_TRUE(out.Commit()) << out.Error();
            EXPECT_TRUE(Read(path) == expected);
        } else {
            out.Discard();
            EXPECT_EQ(Read(path), "the old file");
        }
        EXPECT_EQ(AllNames(dir), QStringList{"big.avi"});
    }
}

INSTANTIATE_TEST_SUITE_P(NewOutputFile, TemporaryStyles, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

// An output never replaces a file another open of the program holds (a reader's shared lock, an
// editor's exclusive one), whatever name reaches it.
TEST(NewOutputFile, RefusesAFileTheProgramHoldsOpenUnderAnyName)
{
    const QString dir = Scratch("newoutput-held");
    const QString input = dir + "/input.dv";
    const QByteArray original(4096, 'd');
    Write(input, original);
    ASSERT_EQ(::link(QFile::encodeName(input).constData(), QFile::encodeName(dir + "/hard.dv").constData()), 0);
    ASSERT_TRUE(QFile::link(input, dir + "/soft.dv"));
    const QString names[] = {input, dir + "/./input.dv", dir + "/hard.dv", dir + "/soft.dv"};

    struct Holder {
        const char* what;
        std::function<int()> open;
    };
    const Holder holders[] = {
        {"reader", [&] { return OpenRegularFileForRead(input); }},
        {"editor", [&] {
             const int fd = OpenRegularFile(input, O_RDWR);
             EXPECT_TRUE(LockFileExclusive(fd));
             return fd;
         }},
    };
    for (const Holder& h : holders) {
        SCOPED_TRACE(h.what);
        const int fd = h.open();
        ASSERT_GE(fd, 0);
        for (const QString& name : names) {
            CNewOutputFile out;
            EXPECT_FALSE(out.Create(name)) << name.toStdString();
            EXPECT_EQ(out.Error(), ETXTBSY) << name.toStdString();
            EXPECT_TRUE(IsFileHeldOpen(name));
        }
        ::close(fd);
        EXPECT_FALSE(IsFileHeldOpen(input));
    }
    EXPECT_EQ(Read(input), original);
    // Once nobody holds it the output may replace it.
    CNewOutputFile out;
    ASSERT_TRUE(out.Create(dir + "/hard.dv"));
    ASSERT_TRUE(out.WriteAt(0, "new", 3));
    ASSERT_TRUE(out.Commit());
    EXPECT_EQ(Read(dir + "/hard.dv"), "new");
    EXPECT_EQ(Read(input), original) << "the other hard link keeps the old file";
}

TEST(NewOutputFile, FinalPathsThatAreNotPlainFiles)
{
    const QString dir = Scratch("newoutput-special");
    const QString fifo = dir + "/pipe.avi";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QDir().mkpath(dir + "/folder.avi");
    const QString target = dir + "/target.avi", link = dir + "/link.avi", dangling = dir + "/dangling.avi";
    Write(target, "old target");
    ASSERT_TRUE(QFile::link(target, link));
    ASSERT_TRUE(QFile::link(dir + "/nowhere/x.avi", dangling));

    struct Case {
        QString path;
        int error; // 0: created
    };
    for (const Case& c : {Case{fifo, EACCES}, Case{dir + "/folder.avi", EISDIR}, Case{dir + "/no/folder/x.avi", ENOENT},
                          Case{QString(), ENOENT}}) {
        CNewOutputFile out;
        QElapsedTimer t;
        t.start();
        EXPECT_FALSE(out.Create(c.path)) << c.path.toStdString();
        EXPECT_EQ(out.Error(), c.error) << c.path.toStdString();
        EXPECT_LT(t.elapsed(), 1000);
    }
    EXPECT_TRUE(QFileInfo::exists(fifo));

    // A link to a file: the file it names is replaced and the link stays a link.
    {
        CNewOutputFile out;
        ASSERT_TRUE(out.Create(link));
        ASSERT_TRUE(out.WriteAt(0, "new target", 10));
        ASSERT_TRUE(out.Commit());
        EXPECT_TRUE(QFileInfo(link).isSymLink());
        EXPECT_EQ(Read(target), "new target");
    }
    // A dangling link is replaced itself: nothing is written where it points.
    {
        CNewOutputFile out;
        ASSERT_TRUE(out.Create(dangling));
        ASSERT_TRUE(out.WriteAt(0, "x", 1));
        ASSERT_TRUE(out.Commit());
        EXPECT_FALSE(QFileInfo(dangling).isSymLink());
        EXPECT_FALSE(QFileInfo::exists(dir + "/nowhere"));
    }
    // A character device is written as it is and stays a device.
    if (QFileInfo::exists("/dev/null")) {
        CNewOutputFile out;
        ASSERT_TRUE(out.Create("/dev/null"));
        EXPECT_TRUE(out.IsDevice());
        EXPECT_TRUE(out.WriteAt(0, "gone", 4));
        EXPECT_TRUE(out.Commit());
        struct stat st {};
        ASSERT_EQ(::stat("/dev/null", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

// A disk that fills up while the output is written: the write fails, nothing is committed and the
// file that had the name is whole.
TEST(NewOutputFile, AFullDiskLeavesTheOldFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = ScratchDir("newoutput-full") + "/disk";
    for (const bool named : {false, true}) {
        EXPECT_EXIT(
            {
                const SmallDisk kind = MakeSmallDisk(dir, 256 * 1024);
                if (kind == SmallDisk::None) std::_Exit(0);
                CNewOutputFile::UseNamedTemporaryFiles(named);
                const QString path = QString::fromStdString(dir) + "/out.avi";
                const QByteArray old(64 * 1024, 'o');
                {
                    QFile f(path);
                    if (!f.open(QIODevice::WriteOnly) || f.write(old) != old.size()) std::_Exit(2);
                }
                CNewOutputFile out;
                if (!out.Create(path)) std::_Exit(3);
                const std::vector<char> block(64 * 1024, 'n');
                bool failed = false;
                for (uint64_t pos = 0; pos < 1024 * 1024 && !failed; pos += block.size())
                    failed = !out.WriteAt(pos, block.data(), block.size());
                if (!failed) std::_Exit(4);
                if (out.Error() != (kind == SmallDisk::Tmpfs ? ENOSPC : EFBIG)) std::_Exit(5);
                out.Discard();
                if (Read(path) != old) std::_Exit(6);
                if (AllNames(QString::fromStdString(dir)) != QStringList{"out.avi"}) std::_Exit(7);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << (named ? "named" : "unnamed") << " temporary file";
    }
}

// Kill -9 at any moment between Create and the end of Commit: the name holds the old file or the
// complete new one, never a part.
TEST(NewOutputFile, AKillAtAnyMomentLeavesTheOldOrTheWholeFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString dir = Scratch("newoutput-kill");
    const QString path = dir + "/out.bin";
    const QByteArray old(100 * 1000, 'o');
    Write(path, old);
    QByteArray whole;
    for (int i = 0; i < 40; ++i) whole += QByteArray(25 * 1000, char('a' + i % 26));
    auto writeOnce = [&] {
        CNewOutputFile out;
        if (!out.Create(path)) return false;
        for (qsizetype at = 0; at < whole.size(); at += 25 * 1000)
            if (!out.WriteAt(uint64_t(at), whole.constData() + at, 25 * 1000)) return false;
        return out.Commit();
    };
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(writeOnce());
    const int64_t onceUs = std::max<int64_t>(t.nsecsElapsed() / 1000, 200);
    Write(path, old);
    constexpr int kRounds = 16;
    for (int round = 0; round < kRounds; ++round) {
        const bool named = round % 2 == 1;
        EXPECT_EXIT(
            {
                CNewOutputFile::UseNamedTemporaryFiles(named);
                KillSelfAfter(std::chrono::microseconds(onceUs * round / kRounds * 3));
                for (;;) writeOnce();
            },
            ::testing::KilledBySignal(SIGKILL), "");
        const QByteArray now = Read(path);
        EXPECT_TRUE(now == old || now == whole) << "round " << round << ": " << now.size() << " bytes";
        EXPECT_EQ(VisibleNames(dir), QStringList{"out.bin"});
    }
}

// A live recording has its name from its first byte, never replaces a file, and keeps what it got
// however it ends: committed, discarded or left behind by a process killed while writing.
TEST(NewOutputFile, ALiveFileIsNamedFromItsFirstByteAndAlwaysKept)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString dir = Scratch("newoutput-live");
    {
        const QString existing = dir + "/existing.bin";
        Write(existing, "old");
        CNewOutputFile out;
        EXPECT_FALSE(out.CreateLive(existing));
        EXPECT_EQ(out.Error(), EEXIST);
        EXPECT_EQ(Read(existing), QByteArray("old"));
    }
    enum class End { Commit, Discard, Kill };
    for (const End end : {End::Commit, End::Discard, End::Kill}) {
        const QString path = dir + QString("/live%1.bin").arg(int(end));
        auto write = [&] {
            CNewOutputFile out;
            if (!out.CreateLive(path) || !out.WriteAt(0, "first", 5)) return false;
            if (Read(path) != QByteArray("first")) return false; // visible at once, under its name
            if (!out.WriteAt(5, " second", 7) || !out.Flush()) return false;
            if (end == End::Commit) return out.Commit();
            if (end == End::Kill) ::kill(::getpid(), SIGKILL);
            out.Discard();
            return true;
        };
        if (end == End::Kill)
            EXPECT_EXIT(write(), ::testing::KilledBySignal(SIGKILL), "");
        else
            EXPECT_TRUE(write());
        EXPECT_EQ(Read(path), QByteArray("first second")) << int(end);
    }
    EXPECT_EQ(VisibleNames(dir), (QStringList{"existing.bin", "live0.bin", "live1.bin", "live2.bin"}));
}

TEST(OpenRegularFileForRead, NeverWaitsOnAFifoSocketOrDevice)
{
    const QString dir = Scratch("open-special");
    const QString fifo = dir + "/fifo.dv", socketPath = dir + "/socket.dv", device = dir + "/device.dv";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    // A socket's path is short: the folder is reached through its descriptor.
    const int folder = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/socket.dv", folder);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(folder);
    ASSERT_TRUE(QFileInfo::exists(socketPath));
    // A device node where the system allows making one, else a link to one.
    if (::mknod(QFile::encodeName(device).constData(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
        ASSERT_TRUE(QFile::link("/dev/null", device));
    }
    // Should an open wait on the FIFO after all, a writer comes after three seconds so the test ends.
    std::promise<void> finished;
    std::thread unblock([&, done = finished.get_future()] {
        if (done.wait_for(std::chrono::seconds(3)) == std::future_status::ready) return;
        const int w = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
    });
    for (const QString& path : {fifo, socketPath, device, dir}) {
        QElapsedTimer t;
        t.start();
        int error = 0;
        const int fd = OpenRegularFileForRead(path, &error);
        EXPECT_LT(fd, 0) << path.toStdString();
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(error, path == dir ? EISDIR : EACCES) << path.toStdString();
        EXPECT_LT(t.elapsed(), 1000) << path.toStdString();
    }
    finished.set_value();
    unblock.join();
    ::close(s);

    // A plain file opens blocking and shared: a second reader is welcome, an exclusive lock is not.
    const QString plain = dir + "/plain.dv";
    Write(plain, "frames");
    const int a = OpenRegularFileForRead(plain), b = OpenRegularFileForRead(plain);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(::fcntl(a, F_GETFL) & O_NONBLOCK, 0);
    const int editor = OpenRegularFile(plain, O_RDWR);
    ASSERT_GE(editor, 0);
    EXPECT_FALSE(LockFileExclusive(editor));
    ::close(a);
    ::close(b);
    EXPECT_TRUE(LockFileExclusive(editor));
    ::close(editor);
}
