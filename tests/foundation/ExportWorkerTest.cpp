// The worker-job plumbing on real files and posted messages: success commits the output and posts 0,
// a failure or a full device posts 1 and leaves the old file, a cancel by deletion posts nothing and
// leaves the old file.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>

#include "foundation/ExportWorker.h"
#include "tests/common/DoneReceiver.h"
#include "tests/common/TestSupport.h"

namespace {

// The receiver type below is built for this id, so every Start() has to pass the same one for its
// message to be counted.
constexpr UINT kDone = WM_APP + 0x77;

using CReceiver = vokt::test::CDoneReceiver<kDone>;

// Writes `lines` numbered lines; fails with stage 6 at line `failAt`; waits on the gate at line `gateAt`.
class CLineWorker : public CExportWorker {
public:
    // Halt() has to run here: the thread executes this class's Run() and reads its members, and
    // both are gone by the time a base destructor runs.
    ~CLineWorker() override { Halt(); }
    int lines = 100;
    // The loop index starts at 0, so -1 never matches and leaves the failure or the gate switched
    // off.
    int failAt = -1;
    int gateAt = -1;
    // Set on the worker thread and polled by the test thread, hence atomic.
    std::atomic<bool> reachedGate{false};
    std::atomic<bool> open{false};

protected:
    bool Run() override
    {
        for (int i = 0; i < lines; ++i) {
            if (Cancelled()) return false;
            if (i == failAt) return Fail(kStageFormat);
            if (i == gateAt) {
                // Raised before the wait, so a test that sees it knows the worker is inside Run().
                // The wait also watches Cancelled(); without that, halting a worker held here
                // would never end.
                reachedGate = true;
                while (!open && !Cancelled()) std::this_thread::yield();
            }
            // No Fail() here: the failed write has already recorded its own stage and error, as
            // the full-device test checks.
            if (!WriteOutputText(QString("line %1\r\n").arg(i))) return false;
            SetProgress(i + 1);
        }
        return true;
    }
};

QByteArray ReadFile(const QString& path)
{
    // The marker keeps a missing file distinct from an empty one.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

struct Fixture {
    QString path;
    // QFile closes at the end of the constructor, so the old contents are on file before a worker
    // is given the path.
    explicit Fixture(const char* name)
    {
        path = QString::fromStdString(vokt::test::ScratchDir(name)) + "/out.csv";
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old contents");
    }
};

std::unique_ptr<CLineWorker> Worker(const QString& path)
{
    auto w = std::make_unique<CLineWorker>();
    CNewOutputFile out;
    EXPECT_TRUE(out.Create(path));
    w->SetOutput(std::move(out));
    return w;
}

TEST(ExportWorker, SuccessCommitsTheOutputAndPostsZero)
{
    Fixture fx("export-ok");
    CReceiver rx;
    auto w = Worker(fx.path);
    ASSERT_TRUE(w->Start(&rx, kDone));
    ASSERT_TRUE(rx.WaitForDone(10000));
    EXPECT_EQ(rx.done, std::vector<WPARAM>{0});
    EXPECT_FALSE(w->IsRunning());
    EXPECT_EQ(w->Progress(), 100);
    EXPECT_TRUE(ReadFile(fx.path).startsWith("line 0\r\nline 1\r\n"));
    EXPECT_TRUE(ReadFile(fx.path).endsWith("line 99\r\n"));
    EXPECT_FALSE(w->Start(&rx, kDone)); // once
}

TEST(ExportWorker, FailuresPostOneWithTheirStageAndKeepTheOldFile)
{
    {
        Fixture fx("export-fail");
        CReceiver rx;
        auto w = Worker(fx.path);
        w->failAt = 50;
        ASSERT_TRUE(w->Start(&rx, kDone));
        ASSERT_TRUE(rx.WaitForDone(10000));
        EXPECT_EQ(rx.done, std::vector<WPARAM>{1});
        EXPECT_EQ(w->Stage(), kStageFormat);
        EXPECT_EQ(ReadFile(fx.path), "old contents");
    }
    {
        CReceiver rx;
        auto w = std::make_unique<CLineWorker>();
        CNewOutputFile full;
        // Opening this device succeeds and only writing to it fails, so the error reaches the
        // worker through its writes.
        ASSERT_TRUE(full.Create("/dev/full"));
        w->SetOutput(std::move(full));
        ASSERT_TRUE(w->Start(&rx, kDone));
        ASSERT_TRUE(rx.WaitForDone(10000));
        EXPECT_EQ(rx.done, std::vector<WPARAM>{1});
        EXPECT_EQ(w->Stage(), kStageWrite);
        EXPECT_EQ(w->LastError(), uint32_t(ENOSPC));
    }
}

TEST(ExportWorker, DeletingARunningWorkerCancelsItPostingNothingAndKeepingTheOldFile)
{
    Fixture fx("export-cancel");
    CReceiver rx;
    auto w = Worker(fx.path);
    w->gateAt = 10;
    ASSERT_TRUE(w->Start(&rx, kDone));
    while (!w->reachedGate) std::this_thread::yield();
    EXPECT_TRUE(w->IsRunning());
    w.reset(); // returns once the thread has ended
    // Delivers whatever is still queued; otherwise an empty list could just mean an undelivered
    // message.
    QCoreApplication::processEvents();
    EXPECT_TRUE(rx.done.empty());
    EXPECT_EQ(ReadFile(fx.path), "old contents");
    // The one file is the old one; hidden entries are listed too, so a leftover temporary would
    // count.
    EXPECT_EQ(QDir(QFileInfo(fx.path).path()).entryList(QDir::Files | QDir::Hidden).size(), 1);

    // Deleting one that never started neither waits nor posts.
    auto idle = std::make_unique<CLineWorker>();
    idle.reset();
}

} // namespace
