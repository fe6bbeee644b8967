// The batch run against the single-file jobs it strings together, as whole processes:
// - Export Metadata and Extract Audio over 20 small files of each family (DV AVI, HDV, AVCHD, program
//   stream, MP4): one batch process in the offscreen window against 20 processes that each set up and run
//   the same job for one file (the set-up the main window's command shares with the batch run), with no
//   window; the batch must cost at most 1.05 times their sum. The job time inside the processes (from
//   START to the window idle, against the sum of the single jobs' own times) is printed beside it.
// - the user-interface thread's longest stall during a batch of DV burn-ins: a 2 ms timer on that thread
//   records the longest gap between its ticks (under 50 ms), the processor time the thread used in it and
//   the time it waited for a processor, and the longest gap less that wait;
// - the resident size of one batch process over 200 files (Extract Audio, the five families in turn)
//   after its 10th and after its last file (at most 10 % more).
// The load of the machine is printed before and after.
//
// Usage: bench_batch_run [work folder]   (default: bench-batch in the current folder; the inputs are hard
//        links to the test media, VOKT_TEST_MEDIA or build/test/test-media)
//        bench_batch_run --batch OP OUT LIST [--probe] [--rss N]   (one batch run of the files listed)
//        bench_batch_run --single OP IN OUT                        (one job for one file)
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "batch/BatchDialog.h"
#include "batch/BatchJob.h"
#include "batch/BatchOwner.h"
#include "batch/BatchWorkers.h"
#include "options/AppSettings.h"
#include "options/TreePropSheet.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"

namespace
{

using namespace bench;

long ResidentKb() { return OwnStatusKb("VmRSS:"); }

// The processor time of the calling thread.
qint64 ThreadCpuNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// How long the calling thread has been ready to run but waiting for a processor (the kernel's run-queue
// delay); -1 where the kernel does not say.
qint64 ThreadRunQueueNs()
{
    std::FILE *f = std::fopen("/proc/thread-self/schedstat", "r");
    if (!f)
        return -1;
    unsigned long long cpu = 0, wait = 0;
    const bool ok = std::fscanf(f, "%llu %llu", &cpu, &wait) == 2;
    std::fclose(f);
    return ok ? qint64(wait) : -1;
}

// The main window's side as a batch run needs it: default settings, no decoder refused, no pickers.
class BenchOwner : public IBatchOwner
{
public:
    explicit BenchOwner(const QString &ini) : m_profile(ini) {}
    AppSettings &BatchSettings() override { return m_settings; }
    CProfileStore &BatchProfile() override { return m_profile; }
    void SaveSettings() override {}
    void SetSceneDetect(int) override {}
    void SetTaskbarProgress(int64_t) override {}
    void SetTaskbarNoProgress() override {}
    void BatchWindowClosed(QWidget *) override {}
    bool CheckMpeg2Decoder() override { return true; }
    bool CheckAvcDecoder() override { return true; }
    bool CheckMpeg4Decoder() override { return true; }
    bool CheckAc3Decoder() override { return true; }
    bool CheckAacDecoder() override { return true; }
    bool CheckLogoImage(QWidget *) override { return true; }
    HRESULT ShowBatchAddFilesDialog(QWidget *, QStringList &, bool &shown, bool &chosen) override
    {
        shown = chosen = false;
        return E_FAIL;
    }
    bool ShowOpenFilesDialogClassic(QWidget *, QStringList &) override { return false; }
    HRESULT PickFolder(QWidget *, QString &, bool &shown, bool &chosen) override
    {
        shown = chosen = false;
        return E_FAIL;
    }
    bool BrowseForFolder(const QString &, QString &, QWidget *) override { return false; }
    bool SelectAspectRatio(QWidget *, bool &to16x9) override
    {
        to16x9 = true;
        return true;
    }

private:
    AppSettings m_settings;
    CProfileStore m_profile;
};

// One batch run in the window: the files of the list, the operation, OK on its settings sheet and Yes
// on its questions. Prints "job S", and "stall MS" and "rss KB KB" when asked for.
int RunBatch(int op, const QString &out, const QString &list, bool probe, int rssAfter)
{
    QFile f(list);
    if (!f.open(QIODevice::ReadOnly))
        return 2;
    const QStringList files = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    BenchOwner owner(out + "/bench.ini");
    CMessageBoxRecorder boxes(IDYES);
    QTimer sheets;
    sheets.setInterval(20);
    QObject::connect(&sheets, &QTimer::timeout, [] {
        auto *sheet = qobject_cast<TreePropSheet::CTreePropSheet *>(QApplication::activeModalWidget());
        if (sheet && sheet->isVisible())
            sheet->OkButton()->click();
    });
    sheets.start();
    CBatchDialog *w = OpenBatchWindow(&owner);
    if (!w)
        return 3;
    w->AddDroppedFiles(files);
    if (w->RowCount() != files.size() || !w->SelectOperation(op))
        return 4;
    w->SetOutputFolder(out);

    // The probe: the longest gap between ticks of a 2 ms timer on this thread while the run goes on.
    // VOKT_BENCH_TRACE_STALLS set: every gap over 20 ms with the log's last lines, to find what stalls.
    const bool traceStalls = qEnvironmentVariableIsSet("VOKT_BENCH_TRACE_STALLS");
    // Beside each gap, the processor time the thread itself used in it: a long gap the thread spent waiting
    // for a processor is the machine's load, one it spent working is the program's.
    // And the time it waited for a processor: the gap less that wait is what the program held the thread
    // for (working, or blocked on the job), whatever else the machine runs.
    QElapsedTimer clock;
    qint64 last = -1, worst = 0, lastCpu = 0, worstCpu = 0, busiest = 0, lastQueue = 0, worstQueue = 0, own = 0;
    QTimer probeTimer;
    probeTimer.setTimerType(Qt::PreciseTimer);
    probeTimer.setInterval(2);
    QObject::connect(&probeTimer, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed(), cpu = ThreadCpuNs(), queue = ThreadRunQueueNs();
        const qint64 waited = queue >= 0 && lastQueue >= 0 ? queue - lastQueue : 0;
        if (last >= 0) {
            if (now - last > worst) {
                worst = now - last;
                worstCpu = cpu - lastCpu;
                worstQueue = waited;
            }
            busiest = std::max(busiest, cpu - lastCpu);
            own = std::max(own, now - last - waited);
        }
        if (traceStalls && now - last > 20000000)
            std::fprintf(stderr, "stall %.1f ms (thread busy %.1f ms, waiting for a processor %.1f ms) after: %s\n",
                         double(now - last) / 1e6, double(cpu - lastCpu) / 1e6, double(waited) / 1e6,
                         qPrintable(w->LogPaneText().section('\n', -2, -1).simplified()));
        last = now;
        lastCpu = cpu;
        lastQueue = queue;
    });
    long rssAtN = 0;
    QTimer rssTimer;
    rssTimer.setInterval(20);
    QObject::connect(&rssTimer, &QTimer::timeout, [&] {
        if (!rssAtN && w->SuccessCount() >= rssAfter)
            rssAtN = ResidentKb();
    });

    const JobStopwatch job;
    clock.start();
    if (rssAfter > 0)
        rssTimer.start();
    // START returns once the settings are confirmed and the run is under way; the probe watches the run.
    qobject_cast<QPushButton *>(w->Item(CBatchDialog::IDC_START))->click();
    const double startSeconds = job.Seconds();
    if (probe) {
        last = clock.nsecsElapsed();
        lastCpu = ThreadCpuNs();
        lastQueue = ThreadRunQueueNs();
        probeTimer.start();
    }
    while (w->IsRunning())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    const double seconds = job.Seconds();
    probeTimer.stop();
    const long rssEnd = ResidentKb();
    std::printf("job %.6f\n", seconds);
    std::printf("done %d of %d\n", w->SuccessCount(), int(files.size()));
    if (probe)
        std::printf("stall %.3f %.3f %.3f %.3f %.3f\nstart %.3f\n", double(worst) / 1e6, double(worstCpu) / 1e6,
                    double(busiest) / 1e6, double(worstQueue) / 1e6, double(own) / 1e6, startSeconds * 1000);
    if (rssAfter > 0)
        std::printf("rss %ld %ld\n", rssAtN, rssEnd);
    std::fflush(stdout);
    const bool allDone = w->SuccessCount() == int(files.size());
    w->OnClose();
    ReportOwnPeak(&job);
    return allDone ? 0 : 5;
}

// The end message of the one job of a single-file run.
class SingleTarget : public QObject, public CMessageTarget
{
public:
    SingleTarget() : CMessageTarget(this) {}
    bool event(QEvent *e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    LRESULT OnWindowMessage(UINT, WPARAM wParam, LPARAM lParam) override
    {
        bool success = false;
        QStringList lines;
        if (job && job->Finish(wParam, lParam, success, lines)) {
            ended = true;
            ok = success;
            loop.quit();
        }
        return 0;
    }
    std::unique_ptr<CBatchJob> job;
    QEventLoop loop;
    bool ended = false, ok = false;
};

// One job for one file: the file's type, the job set up and started as the batch starts it, then run to
// its end message. Prints "job S".
int RunSingle(int op, const QString &in, const QString &out)
{
    const JobStopwatch job;
    DVFileType type = DVFT_NONE;
    QString reel;
    {
        CDVFile probe;
        int32_t reason = 0;
        if (probe.Open(in, false, &reason, &type) == kNoFile)
            return 2;
        reel = probe.GetReelName();
    }
    AppSettings settings;
    SingleTarget target;
    BatchWorkerContext context{&target, op, type, in, out, reel, settings, true, 1};
    BatchWorkerResult result;
    StartBatchWorker(context, result);
    if (!result.job) {
        std::fprintf(stderr, "%s\n", qPrintable(result.lines.join('\n')));
        return 3;
    }
    target.job = std::move(result.job);
    if (!target.ended)
        target.loop.exec();
    target.job.reset();
    std::printf("job %.6f\n", job.Seconds());
    ReportOwnPeak(&job);
    return target.ok ? 0 : 4;
}

double Field(const std::string &output, const char *name, int index = 0)
{
    const std::string key = std::string(name) + " ";
    const size_t at = output.find(key);
    if (at == std::string::npos)
        return -1;
    const char *p = output.c_str() + at + key.size();
    double v = -1;
    for (int i = 0; i <= index; ++i) {
        char *end = nullptr;
        v = std::strtod(p, &end);
        p = end;
    }
    return v;
}

std::string Load()
{
    std::FILE *f = std::fopen("/proc/loadavg", "r");
    char buf[128] = {};
    if (f) {
        if (!std::fgets(buf, sizeof buf, f))
            buf[0] = 0;
        std::fclose(f);
    }
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n'))
        s.pop_back();
    return s;
}

struct Family {
    const char *name;
    const char *media;
    const char *ext;
};

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--batch" && argc >= 5) {
        QApplication app(argc, argv);
        bool probe = false;
        int rss = 0;
        for (int i = 5; i < argc; ++i) {
            if (std::string(argv[i]) == "--probe")
                probe = true;
            else if (std::string(argv[i]) == "--rss" && i + 1 < argc)
                rss = std::atoi(argv[++i]);
        }
        return RunBatch(std::atoi(argv[2]), QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]), probe,
                        rss);
    }
    if (mode == "--single" && argc == 5) {
        // The burn-ins draw text and need the GUI application; the others start up the core only.
        const int op = std::atoi(argv[2]);
        std::unique_ptr<QCoreApplication> app(op <= BATCHOP_BURNIN_METADATA ? new QApplication(argc, argv)
                                                                            : new QCoreApplication(argc, argv));
        return RunSingle(op, QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));
    }

    QCoreApplication app(argc, argv);
    const QString media = qEnvironmentVariable("VOKT_TEST_MEDIA", "build/test/test-media");
    const QString work = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath() + "/bench-batch")
                             .absolutePath();
    const std::string self = SelfExe();
    const Family families[] = {{"DV AVI", "dv625_type2.avi", "avi"},
                               {"HDV", "hdv1080.m2t", "m2t"},
                               {"AVCHD", "avchd_mdpm.m2ts", "m2ts"},
                               {"PS", "ps.vob", "vob"},
                               {"MP4", "h264_aac.mp4", "mp4"}};
    auto s = [](const QString &q) { return q.toStdString(); };
    // The inputs: the family's test clip under 200 names.
    QStringList all[5];
    for (int k = 0; k < 5; ++k) {
        const QString source = media + "/" + families[k].media;
        if (!QFile::exists(source)) {
            std::fprintf(stderr, "cannot read %s (make the test media first)\n", qPrintable(source));
            return 1;
        }
        const QString dir = work + "/in/" + families[k].ext;
        QDir().mkpath(dir);
        for (int i = 0; i < 40; ++i) {
            const QString p = dir + QStringLiteral("/clip%1.%2").arg(i, 3, 10, QChar('0')).arg(families[k].ext);
            // Hard links: 200 names without 200 copies (each name is a file of its own to the batch list).
            if (!QFile::exists(p) && ::link(QFile::encodeName(source).constData(), QFile::encodeName(p).constData()) != 0 &&
                !QFile::copy(source, p))
                return 1;
            all[k] << p;
        }
    }
    auto freshFolder = [&](const QString &name) {
        const QString d = work + "/out/" + name;
        QDir(d).removeRecursively();
        QDir().mkpath(d);
        return d;
    };
    auto writeList = [&](const QString &path, const QStringList &files) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.write(files.join('\n').toUtf8());
        return true;
    };
    std::printf("load before: %s\n", Load().c_str());
    bool pass = true;

    // 1. The batch of 20 against the 20 single jobs, per family and operation.
    std::printf("\n%-8s %-16s %10s %10s %7s %10s %10s %7s\n", "family", "operation", "batch s", "singles s", "ratio",
                "batch job", "jobs sum", "ratio");
    for (int op : {int(BATCHOP_EXPORT_METADATA), int(BATCHOP_EXTRACT_AUDIO)}) {
        for (int k = 0; k < 5; ++k) {
            const QStringList files = all[k].mid(0, 20);
            const QString batchOut = freshFolder("batch"), list = work + "/out/list.txt";
            if (!writeList(list, files))
                return 1;
            const ProcessRun batch = RunProcess({self, "--batch", std::to_string(op), s(batchOut), s(list)});
            const QString singleOut = freshFolder("single");
            double singles = 0, singleJobs = 0;
            bool singlesOk = true;
            for (const QString &f : files) {
                const ProcessRun one = RunProcess({self, "--single", std::to_string(op), s(f), s(singleOut)});
                singlesOk = singlesOk && one.ok;
                singles += one.wall;
                singleJobs += Field(one.output, "job");
            }
            const double batchJob = Field(batch.output, "job");
            const double ratio = batch.wall / singles, jobRatio = batchJob / singleJobs;
            const bool ok = batch.ok && singlesOk && ratio <= 1.05;
            pass = pass && ok;
            std::printf("%-8s %-16s %10.3f %10.3f %7.3f %10.3f %10.3f %7.3f%s\n", families[k].name,
                        op == BATCHOP_EXPORT_METADATA ? "Export Metadata" : "Extract Audio", batch.wall, singles, ratio,
                        batchJob, singleJobs, jobRatio,
                        ok ? "" : (!batch.ok || !singlesOk ? "  FAILED (a job failed)" : "  over 1.05"));
            std::fflush(stdout);
        }
    }

    // 2. The user-interface thread during DV burn-ins.
    {
        const QString out = freshFolder("burn"), list = work + "/out/list.txt";
        writeList(list, all[0].mid(0, 6));
        const ProcessRun run =
            RunProcess({self, "--batch", std::to_string(int(BATCHOP_BURNIN_METADATA)), s(out), s(list), "--probe"});
        const double stall = Field(run.output, "stall");
        const bool ok = run.ok && stall >= 0 && stall < 50;
        pass = pass && ok;
        std::printf("\nDV burn-ins (6 files, %.1f s): longest stall of the user-interface thread %.1f ms%s\n"
                    "  (the thread itself busy %.1f ms of it, waiting for a processor %.1f ms; its busiest gap %.1f ms)\n"
                    "  (longest gap less the wait for a processor: %.1f ms)\n"
                    "  (START with its settings sheet before the run: %.1f ms)\n",
                    Field(run.output, "job"), stall, ok ? "" : (run.ok ? "  (50 ms or more)" : "  FAILED"),
                    Field(run.output, "stall", 1), Field(run.output, "stall", 3), Field(run.output, "stall", 2),
                    Field(run.output, "stall", 4), Field(run.output, "start"));
        std::fflush(stdout);
    }

    // 3. The resident size over 200 files.
    {
        QStringList files;
        for (int i = 0; i < 40; ++i)
            for (int k = 0; k < 5; ++k)
                files << all[k][i];
        const QString out = freshFolder("rss"), list = work + "/out/list.txt";
        writeList(list, files);
        const ProcessRun run = RunProcess(
            {self, "--batch", std::to_string(int(BATCHOP_EXTRACT_AUDIO)), s(out), s(list), "--rss", "10"});
        const double after10 = Field(run.output, "rss", 0), after200 = Field(run.output, "rss", 1);
        const bool ok = run.ok && after10 > 0 && after200 <= after10 * 1.10;
        pass = pass && ok;
        std::printf("\nExtract Audio over 200 files (%.1f s): resident %.0f KiB after 10 files, %.0f KiB after 200 "
                    "(%+.1f %%)%s\n",
                    Field(run.output, "job"), after10, after200, after10 > 0 ? (after200 / after10 - 1) * 100 : 0.0,
                    ok ? "" : (run.ok ? "  (over 10 %)" : "  FAILED"));
    }
    QDir(work + "/out").removeRecursively();
    std::printf("\nload after: %s\n%s\n", Load().c_str(), pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
