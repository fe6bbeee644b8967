/*
 * Runs the file functions on real files, each test in its own scratch folder, and compares the
 * outcome with what QFile, stat or a second handle sees. A call reports through its return value,
 * the g_bFile flags and GetLastError(). These outlive the call, so tests often preset them to the
 * wrong answer first and check them before another call can change them. Handles from
 * CreateFileForWrite hold a lock that keeps out a second writer and TruncateAndDeleteFile, while
 * read handles keep out the delete; several tests therefore depend on exactly when a handle is
 * closed.
 */
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/FileAccess.h"
#include "platform/graph/AsyncFileSource.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/PinnedZone.h"
#include "tests/foundation/QStringPrinter.h"

namespace {

QString ScratchFileAccess(const char* name) { return QString::fromStdString(vokt::test::ScratchDir(name)); }

// A failed ASSERT leaves only this helper, and the calling test runs on.
void WriteWholeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// QFile takes no lock, so this can look into a file that a handle still holds for writing.
QByteArray ReadWholeFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll();
}

QByteArray Pattern(int n)
{
    QByteArray b(n, '\0');
    // The values go 1, 8, 15 and so on and repeat only after 256 bytes, so data taken from a
    // slightly wrong offset does not match.
    for (int i = 0; i < n; ++i) b[i] = char(i * 7 + 1);
    return b;
}

} // namespace

TEST(FileAccess, ReadsSetTheShortReadAndErrorFlags)
{
    const QString path = ScratchFileAccess("fa_read") + "/data.bin";
    WriteWholeFile(path, Pattern(1000));
    FileHandle h = OpenFileForRead(path);
    ASSERT_NE(h, nullptr);

    char buf[100];
    // A stale error is planted so that the good read has to clear it.
    g_bFileReadError = true;
    EXPECT_EQ(ReadFileBytes(buf, h, 100), 100u);
    EXPECT_FALSE(g_bFileReadError);
    EXPECT_FALSE(g_bFileShortRead);
    EXPECT_EQ(QByteArray(buf, 100), Pattern(1000).left(100));

    // 100 bytes asked 40 bytes before the end.
    ASSERT_EQ(SeekFile(FILE_END, h, -40), 960);
    // The seek went to 1000 - 40 = 960, so 40 of the 100 bytes exist. A short read is a success
    // with its own flag, not an error.
    EXPECT_EQ(ReadFileBytes(buf, h, 100), 40u);
    EXPECT_FALSE(g_bFileReadError);
    EXPECT_TRUE(g_bFileShortRead);
    EXPECT_EQ(QByteArray(buf, 40), Pattern(1000).right(40));
    // At the end: still a success, with nothing delivered.
    EXPECT_EQ(ReadFileBytes(buf, h, 100), 0u);
    EXPECT_FALSE(g_bFileReadError);
    EXPECT_TRUE(g_bFileShortRead);

    // Positioned reads leave the file position alone and follow the same flag rules.
    ASSERT_EQ(SeekFile(FILE_BEGIN, h, 10), 10);
    // Only bytes 950 to 999 are left, so 50 arrive. The seek by 0 below then still answers 10, the
    // position set before this read.
    EXPECT_EQ(ReadFileBytesAt(buf, h, 100, 950), 50u);
    EXPECT_TRUE(g_bFileShortRead);
    EXPECT_EQ(QByteArray(buf, 50), Pattern(1000).right(50));
    EXPECT_EQ(SeekFile(FILE_CURRENT, h, 0), 10);
    EXPECT_TRUE(CloseFileHandle(h));
}

TEST(FileAccess, InvalidHandlesFailWithoutShortRead)
{
    char buf[16];
    // Null, and a descriptor number nothing has open.
    for (FileHandle h : {FileHandle(nullptr), FileHandleFromDescriptor(987654)}) {
        // Both flags start opposite to what is expected, so the failing read has to set one and
        // clear the other.
        g_bFileShortRead = true;
        g_bFileReadError = false;
        EXPECT_EQ(ReadFileBytes(buf, h, sizeof buf), 0u);
        EXPECT_TRUE(g_bFileReadError);
        EXPECT_FALSE(g_bFileShortRead);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

        g_bFileWriteError = false;
        EXPECT_EQ(WriteFileBytes(sizeof buf, buf, h), 0u);
        EXPECT_TRUE(g_bFileWriteError);
        // Failure is -1 because 0 is a valid position.
        EXPECT_EQ(SeekFile(FILE_BEGIN, h, 0), -1);
        EXPECT_FALSE(CloseFileHandle(h));
    }
    // A read error stays until the next read, which clears it.
    const QString path = ScratchFileAccess("fa_invalid") + "/x.bin";
    WriteWholeFile(path, "abc");
    FileHandle ok = OpenFileForRead(path);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ReadFileBytes(buf, ok, 3), 3u);
    EXPECT_FALSE(g_bFileReadError);
    CloseFileHandle(ok);
}

TEST(FileAccess, OpeningFailuresGiveNullAndAReason)
{
    const QString dir = ScratchFileAccess("fa_open");
    struct Case {
        QString path;
        DWORD error;
    } cases[] = {
        {"", ERROR_PATH_NOT_FOUND},
        {dir + "/missing.avi", ERROR_FILE_NOT_FOUND},
        {dir + "/no/such/folder/x.avi", ERROR_FILE_NOT_FOUND},
        {dir, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        // Neighbouring cases can expect the same code, so a leftover from the case before could
        // otherwise pass for this one's.
        SetLastError(0);
        EXPECT_EQ(OpenFileForRead(c.path), nullptr) << c.path.toStdString();
        EXPECT_EQ(GetLastError(), c.error) << c.path.toStdString();
    }
    // Creating makes no missing folders, and it refuses a folder or an empty path as reading does.
    EXPECT_EQ(CreateFileForWrite(dir + "/no/such/folder/x.avi"), nullptr);
    EXPECT_EQ(CreateFileForWrite(dir), nullptr);
    EXPECT_EQ(CreateFileForWrite(""), nullptr);

    EXPECT_TRUE(FileExists(dir)); // a folder counts
    // The link's target does not exist. FileExists asks whether the name is in use, so it can say
    // yes where opening for reading fails.
    ASSERT_TRUE(QFile::link(dir + "/gone.avi", dir + "/dangling.avi"));
    EXPECT_TRUE(FileExists(dir + "/dangling.avi")); // the name is taken
    EXPECT_EQ(OpenFileForRead(dir + "/dangling.avi"), nullptr);
    EXPECT_FALSE(FileExists(""));
    EXPECT_FALSE(FileExists(dir + "/missing.avi"));
}

TEST(FileAccess, SeeksBeyondFourGigabytesInASparseFile)
{
    const QString path = ScratchFileAccess("fa_seek") + "/sparse.bin";
    FileHandle h = CreateFileForWrite(path);
    ASSERT_NE(h, nullptr);
    const LONGLONG size = 5LL * 1024 * 1024 * 1024;
    // Sets the length to 5368709120 bytes without writing them, so on a file system with sparse
    // files the test needs hardly any disk space.
    ASSERT_EQ(ftruncate(FileDescriptor(h), size), 0);
    const char marker[] = "MARK";
    // The offset is 2^32 - 1: the first byte lies just below the 4 GiB line and the other three
    // beyond it, so an offset cut to 32 bits would go wrong.
    ASSERT_EQ(WriteFileBytesAt(4, marker, h, 4294967295LL), 4u);

    // A position whose low 32 bits are all ones is a position, not a failure.
    EXPECT_EQ(SeekFile(FILE_BEGIN, h, 4294967295LL), 4294967295LL);
    char buf[4] = {};
    EXPECT_EQ(ReadFileBytes(buf, h, 4), 4u);
    EXPECT_EQ(QByteArray(buf, 4), QByteArray("MARK"));
    // The read moved the position to 4294967299, and four back is the marker again.
    EXPECT_EQ(SeekFile(FILE_CURRENT, h, -4), 4294967295LL);
    EXPECT_EQ(SeekFile(FILE_END, h, 0), size);
    EXPECT_EQ(SeekFile(FILE_END, h, -size), 0);

    // A position before the start is refused with its own error code, and the next bad call passes
    // an origin that is none of the three known ones.
    EXPECT_EQ(SeekFile(FILE_BEGIN, h, -1), -1);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(SeekFile(7, h, 0), -1);
    EXPECT_TRUE(CloseFileHandle(h));
}

TEST(FileAccess, CreateForWriteTruncatesAndRefusesASecondNoSharingOpen)
{
    const QString path = ScratchFileAccess("fa_create") + "/out.avi";
    WriteWholeFile(path, "old content");
    FileHandle h = CreateFileForWrite(path);
    ASSERT_NE(h, nullptr);
    // Creating has already emptied the file, before anything is written.
    EXPECT_EQ(QFileInfo(path).size(), 0);
    EXPECT_EQ(WriteFileBytes(5, "hello", h), 5u);
    EXPECT_FALSE(g_bFileWriteError);

    // Another open file description, even in this process, is refused and truncates nothing.
    SetLastError(0);
    // The lock has to be won before the file is emptied. If a refused open truncated first, the
    // "hello" read back below would be gone.
    EXPECT_EQ(CreateFileForWrite(path), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(TruncateAndDeleteFile(path));
    EXPECT_EQ(ReadFileBytesAt(nullptr, h, 0, 0), 0u);
    char back[5];
    EXPECT_EQ(ReadFileBytesAt(back, h, 5, 0), 5u); // opened for reading too
    EXPECT_EQ(QByteArray(back, 5), QByteArray("hello"));
    // Readers are still allowed.
    FileHandle r = OpenFileForRead(path);
    EXPECT_NE(r, nullptr);
    CloseFileHandle(r);

    EXPECT_TRUE(CloseFileHandle(h));
    EXPECT_EQ(ReadWholeFile(path), QByteArray("hello"));
    // Closing released the lock; so does an owner going out of scope.
    {
        // The owner closes its handle at the end of the block. Without that the delete after it
        // would be refused.
        UniqueFileHandle owned(CreateFileForWrite(path));
        ASSERT_TRUE(owned);
        EXPECT_EQ(CreateFileForWrite(path), nullptr);
    }
    EXPECT_TRUE(TruncateAndDeleteFile(path));
    EXPECT_FALSE(FileExists(path));
}

TEST(FileAccess, FileHeldWithoutSharingByAnotherProcessSurvivesTruncateAndDelete)
{
    const QString path = ScratchFileAccess("fa_fork") + "/held.avi";
    // The child reports on `ready` that it holds the file, then waits on `release` until the
    // parent has finished its checks.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FileHandle h = CreateFileForWrite(path);
        char ok = (h && WriteFileBytes(8, "precious", h) == 8) ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        // Blocks with the handle still open, which keeps the lock in place while the parent tries
        // to delete.
        char c;
        (void)!read(release[0], &c, 1);
        // Ends the child without running the rest of the test program or its exit handlers. The
        // kernel closes the handle, which drops the lock.
        _exit(0);
    }
    char ok = 0;
    // Waits until the child has the lock and its bytes are written; without this the checks below
    // would race with it.
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    EXPECT_FALSE(TruncateAndDeleteFile(path));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ReadWholeFile(path), QByteArray("precious"));
    EXPECT_EQ(CreateFileForWrite(path), nullptr);
    EXPECT_EQ(ReadWholeFile(path), QByteArray("precious"));

    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    // The lock is surely gone only when the child has ended, so the delete below has to come after
    // this wait.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
    // Once the holder is gone the partial output can go.
    EXPECT_TRUE(TruncateAndDeleteFile(path));
    EXPECT_FALSE(FileExists(path));
}

// Every reader of the program holds a shared lock: a file being read is never emptied and deleted as
// a partial output, whatever name the delete is given.
TEST(FileAccess, AFileBeingReadSurvivesTruncateAndDelete)
{
    const QString dir = ScratchFileAccess("fa_read_held");
    const QString path = dir + "/playing.dv";
    WriteWholeFile(path, "frames being played");
    // A hard link gives the same file a second name, so a lock tied to the path alone would miss
    // it.
    ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(dir + "/other.dv").constData()), 0);
    // Pairs the opening and closing of one kind of reader, so the same checks run while each holds
    // the file.
    struct Reader {
        const char* what;
        std::function<void()> open, close;
    };
    FileHandle h = nullptr;
    ComPtr<CAsyncFileSource> source;
    const Reader readers[] = {
        {"file functions", [&] { h = OpenFileForRead(path); }, [&] { CloseFileHandle(h); }},
        {"graph file source", [&] {
             source = new CAsyncFileSource();
             // Loaded through the other name, yet deleting by the first name must be refused too.
             // A failed ASSERT here leaves only the lambda.
             ASSERT_EQ(source->Load(dir + "/other.dv", nullptr), S_OK);
         },
         [&] { source.Reset(); }},
    };
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.what);
        r.open();
        // The plain path, a different spelling of it and the hard link all lead to the same file.
        for (const QString& name : {path, dir + "/./playing.dv", dir + "/other.dv"}) {
            EXPECT_FALSE(TruncateAndDeleteFile(name));
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
            EXPECT_EQ(ReadWholeFile(path), QByteArray("frames being played"));
        }
        r.close();
    }
    // With no reader left, the file is emptied and this one name removed. The other name remains
    // and shows the emptied contents, so the result is "" and not "<missing>".
    EXPECT_TRUE(TruncateAndDeleteFile(dir + "/other.dv"));
    EXPECT_EQ(ReadWholeFile(path), QByteArray("")) << "the names share one file";
}

// Opening a FIFO for reading never waits for a writer.
TEST(FileAccess, OpenForReadRefusesWhatIsNotAPlainFile)
{
    const QString dir = ScratchFileAccess("fa_read_fifo");
    const QString fifo = dir + "/x.dv";
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Both paths exist, so the reason is denied access and not a missing file.
    for (const QString& path : {fifo, dir}) {
        SetLastError(0);
        EXPECT_EQ(OpenFileForRead(path), nullptr) << path.toStdString();
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
}

TEST(FileAccess, TruncateAndDeleteOfAMissingPathIsTrueAndLeavesNothing)
{
    const QString dir = ScratchFileAccess("fa_delete");
    // Nothing to delete counts as done, so the answer is true, but only if the folder exists: the
    // path with missing folders below gives false.
    EXPECT_TRUE(TruncateAndDeleteFile(dir + "/never-was.avi"));
    EXPECT_FALSE(FileExists(dir + "/never-was.avi"));
    EXPECT_FALSE(TruncateAndDeleteFile(dir + "/no/folder/x.avi"));
    EXPECT_FALSE(TruncateAndDeleteFile(dir)); // a folder is not a partial output
    EXPECT_TRUE(FileExists(dir));
    // Nor is a pipe or device, even one that opens for writing.
    const QString fifo = dir + "/pipe";
    // Mode 0600 lets the owner write to it, so it is its kind and not its permissions that gets it
    // refused.
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_FALSE(TruncateAndDeleteFile(fifo));
    EXPECT_TRUE(FileExists(fifo));
}

TEST(FileAccess, WriteToAFullDeviceSetsTheWriteError)
{
    if (!FileExists("/dev/full")) GTEST_SKIP() << "/dev/full is absent";
    FileHandle h = CreateFileForWrite("/dev/full");
    // The device opens normally; the lack of space shows only when something is written.
    ASSERT_NE(h, nullptr);
    g_bFileWriteError = false;
    EXPECT_EQ(WriteFileBytes(4, "data", h), 0u);
    EXPECT_TRUE(g_bFileWriteError);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);

    g_bFileWriteError = false;
    EXPECT_EQ(WriteFileAnsi(4, h, "text"), 0u);
    EXPECT_TRUE(g_bFileWriteError);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL); // the write's reason survives
    CloseFileHandle(h);

    // The next good write clears the flag.
    const QString path = ScratchFileAccess("fa_full") + "/ok.txt";
    FileHandle ok = CreateFileForWrite(path);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(WriteFileBytes(2, "ok", ok), 2u);
    EXPECT_FALSE(g_bFileWriteError);
    CloseFileHandle(ok);
}

// The count passed in is in UTF-16 units, while the result is in UTF-8 bytes.
TEST(FileAccess, WriteAnsiWritesUtf8SizedForTheConvertedText)
{
    const QString path = ScratchFileAccess("fa_ansi") + "/text.csv";
    FileHandle h = CreateFileForWrite(path);
    ASSERT_NE(h, nullptr);

    // Nothing to write: 0 bytes, and no error.
    g_bFileWriteError = true;
    EXPECT_EQ(WriteFileAnsi(0, h, "ignored"), 0u);
    EXPECT_FALSE(g_bFileWriteError);

    const QString text = QString::fromUtf8("Grüße 東京 €\r\n");
    const QByteArray utf8 = text.toUtf8();
    // The text has 12 units but 20 bytes: ü and ß take two each, 東, 京 and € three each. A buffer
    // or result sized by the character count would cut it short.
    ASSERT_GT(utf8.size(), text.size());
    EXPECT_EQ(WriteFileAnsi(int(text.size()), h, text), DWORD(utf8.size()));
    EXPECT_FALSE(g_bFileWriteError);
    // Only the characters counted are written.
    EXPECT_EQ(WriteFileAnsi(3, h, QString::fromUtf8("äbcdef")), 4u);
    // A count beyond the text writes the text.
    EXPECT_EQ(WriteFileAnsi(100, h, "xy"), 2u);

    // Text with no UTF-8 form is an error and writes nothing.
    const QChar lone[] = {QChar(u'a'), QChar(0xD800), QChar(u'b')};
    // The middle unit is half of a surrogate pair with no partner. The "a" before it is not
    // written either.
    EXPECT_EQ(WriteFileAnsi(3, h, QString(lone, 3)), 0u);
    EXPECT_TRUE(g_bFileWriteError);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    // So is a count that cuts a surrogate pair in half.
    const QString emoji = QString::fromUtf8("a😀");
    // The text is three units, "a" and a surrogate pair, so a count of 2 ends inside the pair. A
    // count of 3 takes it whole and gives 1 + 4 = 5 bytes.
    EXPECT_EQ(WriteFileAnsi(2, h, emoji), 0u);
    EXPECT_TRUE(g_bFileWriteError);
    EXPECT_EQ(WriteFileAnsi(3, h, emoji), 5u);
    EXPECT_FALSE(g_bFileWriteError);
    CloseFileHandle(h);

    // The whole file is compared, 20 + 4 + 2 + 5 = 31 bytes, which also shows that the refused
    // calls left nothing behind.
    EXPECT_EQ(ReadWholeFile(path), utf8 + QString::fromUtf8("äbc").toUtf8() + "xy" + emoji.toUtf8());
}

TEST(FileAccess, SetFileWriteTimeTakesLocalTimeOfThatDate)
{
    // Berlin is +1 h in winter and +2 h in summer.
    PinnedZone zone("Europe/Berlin");
    const QString path = ScratchFileAccess("fa_time") + "/clip.mts";
    WriteWholeFile(path, "x");
    // Taken before the first change, as the reference for the access time after each case.
    struct stat before;
    ASSERT_EQ(stat(QFile::encodeName(path).constData(), &before), 0);

    // Local fields and the UTC second they must become. The leap day case, 23:59:59 in winter, is
    // 22:59:59 UTC; midnight on 31 December 1999 falls on the 30th in UTC.
    struct Case {
        int y, mo, d, h, mi, s;
        time_t utc;
    } cases[] = {
        {2024, 1, 15, 12, 0, 0, 1705316400},   // 11:00 UTC
        {2024, 7, 1, 12, 0, 0, 1719828000},    // 10:00 UTC
        {2024, 2, 29, 23, 59, 59, 1709247599}, // leap day
        {1999, 12, 31, 0, 0, 0, 946594800},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(SetFileWriteTime(path, c.y, c.mo, c.d, c.h, c.mi, c.s));
        struct stat st;
        ASSERT_EQ(stat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, c.utc) << c.y << "-" << c.mo << "-" << c.d;
        EXPECT_EQ(st.st_atim.tv_sec, before.st_atim.tv_sec); // last access left alone
    }

    // Open elsewhere for reading and writing: still set.
    FileHandle held = CreateFileForWrite(path);
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(SetFileWriteTime(path, 2010, 5, 6, 7, 8, 9));
    CloseFileHandle(held);

    EXPECT_FALSE(SetFileWriteTime(path + ".missing", 2010, 5, 6, 7, 8, 9));
    // A folder has a write time as well, but only files are accepted.
    EXPECT_FALSE(SetFileWriteTime(GetFolderPart(path), 2010, 5, 6, 7, 8, 9));
    // Each row, in the order year to second, has one bad field: 29 February outside a leap year,
    // month 13, 31 April, hour 24, minute 60 and the year 1600. They must be refused, not rolled
    // over into the next valid date.
    for (auto bad :
         {std::array{2023, 2, 29, 0, 0, 0}, std::array{2023, 13, 1, 0, 0, 0}, std::array{2023, 4, 31, 0, 0, 0},
          std::array{2023, 1, 1, 24, 0, 0}, std::array{2023, 1, 1, 0, 60, 0}, std::array{1600, 1, 1, 0, 0, 0}})
        EXPECT_FALSE(SetFileWriteTime(path, bad[0], bad[1], bad[2], bad[3], bad[4], bad[5])) << bad[1] << "/" << bad[2];
}

TEST(FileAccess, SameFileIsDecidedByDeviceAndInode)
{
    const QString dir = ScratchFileAccess("fa_same");
    const QString a = dir + "/a.avi";
    WriteWholeFile(a, "a");
    WriteWholeFile(dir + "/b.avi", "b");
    ASSERT_EQ(link(QFile::encodeName(a).constData(), QFile::encodeName(dir + "/hard.avi").constData()), 0);
    // The target is made absolute because a relative one would be resolved from the link's own
    // folder.
    ASSERT_TRUE(QFile::link(QFileInfo(a).absoluteFilePath(), dir + "/soft.avi"));

    EXPECT_TRUE(IsSameFile(a, a));
    EXPECT_TRUE(IsSameFile(a, dir + "/./a.avi"));
    // Leaves the folder and enters it again by name, so the strings differ while the file is the
    // same.
    EXPECT_TRUE(IsSameFile(a, dir + "/../" + QFileInfo(dir).fileName() + "/a.avi"));
    EXPECT_TRUE(IsSameFile(a, dir + "/hard.avi"));
    EXPECT_TRUE(IsSameFile(dir + "/soft.avi", a));
    EXPECT_FALSE(IsSameFile(a, dir + "/b.avi"));
    EXPECT_FALSE(IsSameFile(a, dir + "/new-output.avi")); // an output not made yet
    // Equal strings are not enough: an empty path names no file, so there is nothing to be the
    // same.
    EXPECT_FALSE(IsSameFile("", ""));
}

TEST(FileAccess, PathParts)
{
    // Slash and backslash both separate, and the last of either kind ends the folder. An extension
    // starts at the last dot of the name, so "file.tar.gz" gives "gz" and a dot in a folder does
    // not count. A leading dot, as in ".THM", starts no extension. "movie." has an empty one,
    // which is not the same as none.
    struct Case {
        QString path;
        QString folder;
        QString name;
        QString ext; // null: no extension
        QString stripped;
    } cases[] = {
        {"C:\\clips\\00001.MTS", "C:\\clips", "00001.MTS", "MTS", "C:\\clips\\00001"},
        {"D:\\a\\b.avi", "D:\\a", "b.avi", "avi", "D:\\a\\b"},
        {"movie.mpg", "", "movie.mpg", "mpg", "movie"},
        {"movie.MTS", "", "movie.MTS", "MTS", "movie"},
        {"C:\\dir.old\\movie", "C:\\dir.old", "movie", QString(), "C:\\dir.old\\movie"},
        {"/home/u/dir.old/movie", "/home/u/dir.old", "movie", QString(), "/home/u/dir.old/movie"},
        {".THM", "", ".THM", QString(), ".THM"},
        {"/media/card/PRIVATE/AVCHD/BDMV/STREAM/00000.MTS", "/media/card/PRIVATE/AVCHD/BDMV/STREAM", "00000.MTS", "MTS",
         "/media/card/PRIVATE/AVCHD/BDMV/STREAM/00000"},
        {"mixed/dir\\file.tar.gz", "mixed/dir", "file.tar.gz", "gz", "mixed/dir\\file.tar"},
        {"/root.avi", "", "root.avi", "avi", "/root"},
        {"folder/", "folder", "", QString(), "folder/"},
        {"movie.", "", "movie.", "", "movie"},
        {"", "", "", QString(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(GetFolderPart(c.path), c.folder);
        EXPECT_EQ(GetFileNamePart(c.path), c.name);
        const QString ext = GetExtensionPart(c.path);
        // QString treats null and empty as equal, so the comparison below cannot tell "no
        // extension" from the empty one of "movie."; this line does.
        EXPECT_EQ(ext.isNull(), c.ext.isNull());
        EXPECT_EQ(ext, c.ext);
        // StripExtension edits its argument, so it gets a copy. It returns true if there was an
        // extension to remove, and for "movie." that removes just the dot.
        QString p = c.path;
        EXPECT_EQ(StripExtension(p), !c.ext.isNull());
        EXPECT_EQ(p, c.stripped);
    }
}

TEST(FileAccess, PositionedReadsShareOneHandleAcrossThreads)
{
    // Reader threads of one demultiplexer read their own regions through one handle at once.
    const QString path = ScratchFileAccess("fa_threads") + "/shared.bin";
    const QByteArray data = Pattern(64 * 1024);
    WriteWholeFile(path, data);
    UniqueFileHandle h(OpenFileForRead(path));
    ASSERT_TRUE(h);
    // Four threads may count a mismatch at once, so the counter is atomic; it is checked once they
    // have all ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            // Each thread has its own buffer; only the handle and the expected data are shared.
            char buf[1000];
            for (int round = 0; round < 200; ++round) {
                // Thread t starts at t * 16384 and moves on 61 bytes a round. Its last read starts
                // 199 * 61 = 12139 bytes in and ends at 13139, still inside its own 16384. Thread
                // 3 gets to 61291, below the limit of 64536, so every read can be full.
                const LONGLONG pos = (t * 16 * 1024 + round * 61) % (data.size() - 1000);
                if (ReadFileBytesAt(buf, h.get(), 1000, pos) != 1000 || QByteArray(buf, 1000) != data.mid(pos, 1000))
                    ++wrong;
            }
        });
    }
    // The threads use the handle, the data and the counter by reference, so they have to end
    // before those go out of scope.
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(SeekFile(FILE_CURRENT, h.get(), 0), 0); // the shared position never moved
}
