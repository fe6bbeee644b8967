// A whole run in the window with real jobs: one file of each of the nine types through five operations,
// every log compared with a kept copy, and the outputs against the same jobs started on their own.
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <gtest/gtest.h>
#include <functional>
#include <set>

#include "dv/DVFile.h"
#include "jobs/AspectJobs.h"
#include "jobs/AudioJobs.h"
#include "jobs/BurnInJobs.h"
#include "jobs/DVJobs.h"
#include "jobs/ExportJobs.h"
#include "options/TreePropSheet.h"
#include "platform/codecs/CodecIds.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/common/JobTestSupport.h"
#include "tests/common/Waiting.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/platform/avi/AviTestUtil.h"
#include "tests/platform/dv/DvTestUtil.h"

using namespace vokt::test;

namespace {

// The message the single jobs are given to report with. SplitOwner acts on this number and ignores
// others.
constexpr UINT kSingleDone = WM_APP + 21;

// A log as kept: the scratch folder and the dates masked, continuation lines joined (the folder's length
// decides where long lines wrap), LF line ends.
QString Masked(QString log, const QString& dir)
{
    // The order matters: the wrap mark is matched together with its CR LF, and the date pattern
    // stops at the CR. Were the line ends changed first, no wrapped line would be joined and the
    // first date match would swallow the rest of the log.
    log.replace("\r\n> ", " ");
    log.replace(dir, "<dir>");
    log.replace(QRegularExpression("(Started|Finished) on [^\r]*"), "\\1 on <date>");
    log.replace("\r\n", "\n");
    return log;
}

} // namespace

TEST(BatchWholeRun, NineTypesThroughFiveOperationsLogAsKept)
{
    BatchWindowRun r("batch-whole");
    const QString &dir = r.dir, &out = r.out;
    const QStringList files = NineTypes(r.in);
    std::vector<QByteArray> inputs;
    // The bytes are read before any operation runs, to show at the end that five runs over the
    // same files changed none of them.
    for (const QString& f : files) inputs.push_back(FileBytes(f));
    // An earlier run's log is in the folder already: this run's logs are numbered beside it.
    {
        QFile old(out + "/Batch-log.txt");
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("an earlier run\r\n");
    }

    AppSettings& s = r.owner.settings;
    UseStockDecoders(s);
    UseSmallUncompressedAvi(s);
    s.MsM2PS = 8;
    s.MsMP4 = 8;

    CBatchDialog* w = r.w;
    r.owner.choices = {files};
    w->OnAdd();
    ASSERT_EQ(w->RowCount(), 9);

    struct Run {
        int op;
        int processed; // the summary's count of files done
    };
    // The counts follow from which of the nine types an operation can take. Extracting audio does
    // 8 and so must report 1 failed; the split does 2 and must report 7.
    const Run runs[] = {{BATCHOP_EXPORT_METADATA, 9},
                        {BATCHOP_EXTRACT_AUDIO, 8},
                        {BATCHOP_BURNIN_METADATA, 8},
                        {BATCHOP_TO_DVAVI_TYPE2, 2},
                        {BATCHOP_SPLIT_DVAVI, 2}};
    QString all;
    // Batch-log.txt is taken by the file written above, so the five runs are expected to write
    // "Batch-log (1).txt" to "Batch-log (5).txt".
    int number = 1;
    for (const Run& run : runs) {
        SCOPED_TRACE(run.op);
        // The recorder keeps the boxes of earlier runs until cleared, and the count of warnings
        // below is meant for this run alone.
        r.boxes.Clear();
        r.Start(run.op, 600000);
        const QString name = QString("Batch-log (%1).txt").arg(number++);
        EXPECT_EQ(w->LogPath(), out + "/" + name);
        const QString log = QString::fromUtf8(FileBytes(w->LogPath()));
        const int failed = 9 - run.processed;
        EXPECT_TRUE(log.endsWith(QString("\r\n%1 file%2 successfully processed, %3 failed\r\n")
                                     .arg(run.processed)
                                     .arg(run.processed == 1 ? "" : "s")
                                     .arg(failed)))
            << log.toStdString();
        // The warning box counts the files not processed; a run without failures shows none.
        QStringList warnings;
        for (const auto& b : r.boxes.Requests())
            if (b.caption == "Warning") warnings << b.text;
        if (failed == 0) {
            EXPECT_TRUE(warnings.isEmpty()) << warnings.join("|").toStdString();
        } else {
            ASSERT_EQ(warnings.size(), 1);
            // The verb goes into the placeholder with the plural: 1 gives "1 file was not
            // processed." and 7 gives "7 files were not processed."
            EXPECT_TRUE(warnings[0].startsWith(QString("WARNING: %1 file%2 not processed.")
                                                   .arg(failed)
                                                   .arg(failed == 1 ? " was" : "s were")))
                << warnings[0].toStdString();
        }
        // Each log goes in under its name, so that a difference in the kept copy can be traced to
        // its run. The order of the runs table is therefore part of the kept text.
        all += "==== " + name + "\n" + Masked(log, dir);
    }
    EXPECT_EQ(FileBytes(out + "/Batch-log.txt"), QByteArray("an earlier run\r\n"));
    for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(FileBytes(files[qsizetype(i)]), inputs[i]) << "inputs untouched";

    const QString kept = QString::fromStdString(SourcePath("tests/batch/data/whole-run-logs.txt"));
    // After a deliberate change to the log, VOKT_UPDATE_GOLDEN=1 rewrites the kept copy (review its diff).
    if (qEnvironmentVariableIsSet("VOKT_UPDATE_GOLDEN")) {
        // The file object ends with this block, which flushes and closes it before the kept copy
        // is read again below. With the variable set, the comparison therefore reads what was just
        // written.
        QFile f(kept);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(all.toUtf8());
    }
    EXPECT_EQ(all, QString::fromUtf8(FileBytes(kept)));
}

namespace {

// A graph job set up as the single-file command sets it up, run to its end and finished; true when complete.
template <class Job>
bool RunSingle(JobSetup<Job> setup, const std::function<bool(const jobtest::Outcome&)>& finish = {})
{
    // gtest's ASSERT macros need a function returning void, so the failure is recorded with its
    // text here and the next line leaves by hand.
    EXPECT_TRUE(setup.Ready()) << setup.failure.text.toStdString();
    if (!setup.Ready()) return false;
    const jobtest::Outcome o = jobtest::RunJob(*setup.job, 240000);
    setup.job.reset(); // a complete output takes its name
    // The finish function runs after the job has been destroyed, so it may use the outcome, the
    // paths and objects of the caller, but nothing of the job. Without one, the graph must have
    // ended with EC_COMPLETE and also stopped without an error.
    return finish ? finish(o) : o.code == EC_COMPLETE && SUCCEEDED(o.stop);
}

// A worker job set up as the single-file command sets it up, waited for; true when it succeeded.
template <class Job> bool RunSingleWorker(JobSetup<Job> setup, jobtest::OwnerWindow& window)
{
    EXPECT_TRUE(setup.Ready()) << setup.failure.text.toStdString();
    if (!setup.Ready()) return false;
    // The metadata modifier gets its window and message when it is set up, so its Start takes no
    // arguments; the other workers are given them here.
    if constexpr (std::is_same_v<Job, CDVMetaModifier>) EXPECT_TRUE(setup.job->Start());
    else EXPECT_TRUE(setup.job->Start(&window, kSingleDone));
    EXPECT_TRUE(vokt::test::WaitUntil([&] { return !setup.job->IsRunning(); }, std::chrono::seconds(240)));
    // The stage has to be read before the job is destroyed on the next line. kStageNone after the
    // end counts as success, any other stage as the place where the job failed.
    const bool ok = setup.job->Stage() == kStageNone;
    setup.job.reset();
    return ok;
}

// The split's owner: each of its graphs' messages goes back to the split, as the main window does it.
class SplitOwner : public QObject, public CMessageTarget {
public:
    SplitOwner() : CMessageTarget(this) {}
    // Window messages reach this object as Qt events, so they are tried first; what is not one of
    // them goes on to QObject, which needs its own events.
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    // Borrowed from the setup that owns the split. It is null until the test fills it in, which
    // has to happen before the source graph is started.
    CDVSplitter* job = nullptr;
    bool done = false, failed = false;

protected:
    LRESULT OnWindowMessage(UINT msg, WPARAM, LPARAM lParam) override
    {
        // After the end or a failure the pointer is not used again. The test destroys the split
        // while this object still holds its address, so a late message must stop here.
        if (msg != kSingleDone || !job || done || failed) return 0;
        bool complete = false;
        if (FAILED(job->OnGraphEvent(lParam, &complete))) failed = true;
        done = complete;
        return 0;
    }
};

} // namespace

// What a batch run writes for a file is what the single-file job writes from the same settings: byte for
// byte where the job is deterministic, and for burn-ins the same streams and pictures.
TEST(BatchWholeRun, OutputsEqualTheSingleFileJobsWithTheSameSettings)
{
    BatchWindowRun r("batch-same-output");
    const QString &dir = r.dir, &in = r.in;
    // The single jobs write here under the very names the batch uses, so the two sets need
    // separate folders.
    const QString single = dir + "/single";
    QDir().mkpath(single);
    AppSettings& s = r.owner.settings;
    UseStockDecoders(s);
    UseSmallUncompressedAvi(s);
    s.MdTc = 1;
    s.MdTcMode = 1;
    s.MdTcH = 1;
    s.ExpH = 1;
    // The window's question about the aspect ratio is answered with "not 16:9". This has to agree
    // with the false given to SetUpPSAspectFix and with the expected name ps-4x3.vob.
    r.owner.aspectAnswer = false;

    const QStringList inputs{CopyMedia("dv625_type2.avi", in), CopyMedia("dv625.dv", in),
                             CopyMedia("hdv1080_short.m2t", in, "hdv1080.m2t"),     CopyMedia("avchd.m2ts", in),
                             CopyMedia("ps.vob", in),          CopyMedia("h264_aac.mp4", in),
                             CopyMedia("split_ab_type2.avi", in)};
    auto input = [&](const char* name) { return in + "/" + name; };
    // The jobs' notify structures and the lambdas of the table refer to this window, so it is
    // declared before them and outlives them.
    jobtest::OwnerWindow window;
    const JobNotify notify{&window, kSingleDone};
    // The finishing functions of the conversions return a text for the user rather than a flag; a
    // row succeeds when it is exactly this one.
    const QString converted = QStringLiteral("Conversion complete.");

    struct Row {
        const char* what;
        int op;
        const char* input;
        QString output; // the batch's name for it; the single job writes the same name elsewhere
        std::function<bool(const QString& in, const QString& out)> run;
        bool exact = true; // false: a burn-in, compared by its streams and pictures
    };
    const Row rows[] = {
        {"AVI type 2 to type 1", BATCHOP_TO_DVAVI_TYPE1, "dv625_type2.avi", "dv625_type2-conv.avi",
         [&](const QString& i, const QString& o) {
             // The model is used by the conversion and again by FinishOutput once the job is gone,
             // so it lives in the lambda, around the whole call. The inner r is the job's outcome
             // and hides the test's BatchWindowRun.
             CDVFile model;
             return RunSingle(SetUpDVConvert(model, i, o, 1, notify), [&](const jobtest::Outcome& r) {
                 return CDVConvertGraph::FinishOutput(r.code, o, model) == converted;
             });
         }},
        {"raw DV to AVI type 2", BATCHOP_TO_DVAVI_TYPE2, "dv625.dv", "dv625-conv.avi",
         [&](const QString& i, const QString& o) {
             return RunSingle(SetUpDVRawToAvi(i, o, 2, notify), [&](const jobtest::Outcome& r) {
                 return CDVRawToAviGraph::FinishOutput(r.code, o) == converted;
             });
         }},
        {"AVI to raw DV", BATCHOP_TO_RAW_DV, "dv625_type2.avi", "dv625_type2-conv.dv",
         [&](const QString& i, const QString& o) {
             DVAviToRawSetup setup = SetUpDVAviToRaw(i, o, 2, notify);
             // Taken out before the setup is moved into RunSingle, because FinishOutput needs the
             // file after RunSingle has destroyed the job.
             CNewOutputFile file = std::move(setup.file);
             return RunSingle<CDVAviToRawGraph>(std::move(setup), [&](const jobtest::Outcome& r) {
                 return CDVAviToRawGraph::FinishOutput(r.code, file) == converted;
             });
         }},
        {"DV audio", BATCHOP_EXTRACT_AUDIO, "dv625.dv", "dv625.wav",
         [&](const QString& i, const QString& o) {
             return RunSingle(SetUpDVAudio(i, o, true, notify), [](const jobtest::Outcome& r) {
                 return CDVAudioGraph::FinishOutput(r.code, r.stop);
             });
         }},
        {"HDV audio", BATCHOP_EXTRACT_AUDIO, "hdv1080.m2t", "hdv1080.wav",
         [&](const QString& i, const QString& o) { return RunSingle(SetUpM2TAudio(i, o, false, notify)); }},
        {"AVCHD audio", BATCHOP_EXTRACT_AUDIO, "avchd.m2ts", "avchd.ac3",
         [&](const QString& i, const QString& o) { return RunSingleWorker(SetUpAVCAudioCopy(i, o), window); }},
        {"PS audio", BATCHOP_EXTRACT_AUDIO, "ps.vob", "ps.ac3",
         [&](const QString& i, const QString& o) { return RunSingle(SetUpPSAudio(i, o, notify)); }},
        {"MP4 audio", BATCHOP_EXTRACT_AUDIO, "h264_aac.mp4", "h264_aac.aac",
         [&](const QString& i, const QString& o) { return RunSingleWorker(SetUpMP4AudioCopy(i, o), window); }},
        {"DV metadata change", BATCHOP_MODIFY_DV_METADATA, "dv625_type2.avi", "dv625_type2-mod.avi",
         [&](const QString& i, const QString& o) {
             // The notification is passed at set-up here, which is why RunSingleWorker has a
             // branch of its own for this job.
             return RunSingleWorker<CDVMetaModifier>(SetUpDVModify(s, i, o, {&window, kSingleDone}), window);
         }},
        {"PS aspect repair", BATCHOP_FIX_ASPECT_RATIO, "ps.vob", "ps-4x3.vob",
         [&](const QString& i, const QString& o) { return RunSingleWorker(SetUpPSAspectFix(i, o, false), window); }},
        {"DV export", BATCHOP_EXPORT_METADATA, "dv625_type2.avi", "dv625_type2.csv",
         [&](const QString& i, const QString& o) {
             CDVFile model;
             // A length of zero or less leaves nothing to export, and the row fails before an
             // export is started.
             if (SetUpDVExport(model, s, i).length <= 0) return false;
             if (!StartDVExport(model, s, o, false, notify)) return false;
             // The export runs within the model and there is no job object to hold, so the model
             // itself is polled, and closed only after the wait.
             EXPECT_TRUE(vokt::test::WaitUntil([&] { return !model.IsExportRunning(); }, std::chrono::seconds(240)));
             model.Close();
             return true;
         }},
        {"HDV export", BATCHOP_EXPORT_METADATA, "hdv1080.m2t", "hdv1080.csv",
         [&](const QString& i, const QString& o) {
             return RunSingleWorker(SetUpM2TExport(s, i, o, ExportKind::Metadata, false), window);
         }},
        {"AVCHD export", BATCHOP_EXPORT_METADATA, "avchd.m2ts", "avchd.csv",
         [&](const QString& i, const QString& o) {
             return RunSingleWorker(SetUpAVCExport(s, i, o, ExportKind::Metadata), window);
         }},
        {"PS export", BATCHOP_EXPORT_METADATA, "ps.vob", "ps.csv",
         [&](const QString& i, const QString& o) {
             return RunSingleWorker(SetUpPSExport(s, i, o, ExportKind::Metadata), window);
         }},
        {"MP4 export", BATCHOP_EXPORT_METADATA, "h264_aac.mp4", "h264_aac.csv",
         [&](const QString& i, const QString& o) {
             return RunSingleWorker(SetUpMP4Export(s, i, o, ExportKind::Metadata), window);
         }},
        {"DV subtitles", BATCHOP_EXPORT_SUBTITLES, "dv625_type2.avi", "dv625_type2.srt",
         [&](const QString& i, const QString& o) {
             CDVFile model;
             if (SetUpDVExport(model, s, i).length <= 0) return false;
             // The same call as for the metadata export, with true in place of false to get
             // subtitles.
             if (!StartDVExport(model, s, o, true, notify)) return false;
             EXPECT_TRUE(vokt::test::WaitUntil([&] { return !model.IsExportRunning(); }, std::chrono::seconds(240)));
             model.Close();
             return true;
         }},
        {"HDV subtitles", BATCHOP_EXPORT_SUBTITLES, "hdv1080.m2t", "hdv1080.srt",
         [&](const QString& i, const QString& o) {
             return RunSingleWorker(SetUpM2TExport(s, i, o, ExportKind::Subtitles, false), window);
         }},
        {"AVCHD subtitles", BATCHOP_EXPORT_SUBTITLES, "avchd.m2ts", "avchd.srt",
         [&](const QString& i, const QString& o) {
             return RunSingleWorker(SetUpAVCExport(s, i, o, ExportKind::Subtitles), window);
         }},
        {"PS subtitles", BATCHOP_EXPORT_SUBTITLES, "ps.vob", "ps.srt",
         [&](const QString& i, const QString& o) {
             return RunSingleWorker(SetUpPSExport(s, i, o, ExportKind::Subtitles), window);
         }},
        {"MP4 subtitles", BATCHOP_EXPORT_SUBTITLES, "h264_aac.mp4", "h264_aac.srt",
         [&](const QString& i, const QString& o) {
             return RunSingleWorker(SetUpMP4Export(s, i, o, ExportKind::Subtitles), window);
         }},
        {"AVCHD GPS track", BATCHOP_EXPORT_GPS_TRACK, "avchd.m2ts", "avchd.m2ts.gpx",
         [&](const QString& i, const QString& o) {
             return RunSingleWorker(SetUpAVCExport(s, i, o, ExportKind::GpsTrack), window);
         }},
        {"PS GPS track", BATCHOP_EXPORT_GPS_TRACK, "ps.vob", "ps.vob.gpx",
         [&](const QString& i, const QString& o) {
             return RunSingleWorker(SetUpPSExport(s, i, o, ExportKind::GpsTrack), window);
         }},
        {"DV burn-in", BATCHOP_BURNIN_METADATA, "dv625_type2.avi", "dv625_type2-burn.avi",
         [&](const QString& i, const QString& o) {
             CDVFile model;
             model.Open(i, false);
             // RunSingle does not fit here: it destroys the job before finishing, while this job's
             // FinishOutput is a member and has to be called first. The steps are therefore
             // written out, and the model is closed after the job that was set up with it is gone.
             auto setup = SetUpDVBurnIn(s, model, i, o, BurnInItemMask(s, false), false, notify);
             EXPECT_TRUE(setup.Ready()) << setup.failure.text.toStdString();
             if (!setup.Ready()) return false;
             const jobtest::Outcome r = jobtest::RunJob(*setup.job, 240000);
             const bool ok = setup.job->FinishOutput(r.code, r.stop);
             setup.job.reset();
             model.Close();
             return ok;
         },
         false},
        {"HDV burn-in", BATCHOP_BURNIN_METADATA, "hdv1080.m2t", "hdv1080-burn.avi",
         [&](const QString& i, const QString& o) {
             // No finish function is given, so the outcome's code and stop result alone decide
             // whether this row ran.
             return RunSingle(SetUpM2TBurnIn(s, i, o, BurnInItemMask(s, false), false, notify));
         },
         false},
    };

    CBatchDialog* w = r.w;
    r.owner.choices = {inputs};
    w->OnAdd();
    ASSERT_EQ(w->RowCount(), inputs.size());
    // The operations already run. Several rows share one: the five audio rows need a single batch
    // run, started by the first of them, and the other four just look up their files in its
    // folder.
    std::set<int> ran;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each operation runs once over all the inputs, into its own folder.
        const QString out = dir + QString("/op%1").arg(row.op);
        if (ran.insert(row.op).second) {
            QDir().mkpath(out);
            // Start hands r.out to the window as the output folder, so it is changed before the
            // call.
            r.out = out;
            r.Start(row.op, 600000);
        }
        const QString batch = out + "/" + row.output;
        const QString alone = single + "/" + row.output;
        // An ASSERT that fails inside Start leaves Start alone and not this test. A missing output
        // is caught here, with the log of the latest run as the explanation.
        ASSERT_TRUE(QFileInfo::exists(batch)) << QString::fromUtf8(FileBytes(w->LogPath())).toStdString();
        ASSERT_TRUE(row.run(input(row.input), alone));
        if (row.exact) {
            // Starts at -1 so that a result that was not filled in does not pass for equality; cmp
            // returns 0 for identical files.
            int rc = -1;
            RunCommand("cmp '" + batch.toStdString() + "' '" + alone.toStdString() + "'", &rc);
            EXPECT_EQ(rc, 0);
        } else {
            // Burn-ins are held to less than equal bytes: the same streams in the same order, with
            // equal type, codec and picture size, and the same number of packets in each.
            const StreamProbe batchProbe = ProbeStreams(batch, "codec_type,codec_name,width,height");
            const StreamProbe aloneProbe = ProbeStreams(alone, "codec_type,codec_name,width,height");
            EXPECT_EQ(batchProbe.streams, aloneProbe.streams);
            EXPECT_EQ(batchProbe.packets, aloneProbe.packets);
        }
    }

    // The split: the same parts, byte for byte, as the split started on its own with the reel name the
    // batch takes (the file's own, else the first 8 characters of its name).
    const QString clip = input("split_ab_type2.avi");
    int kind = 0;
    DVFileType type = DVFT_NONE;
    uint32_t codec = 0;
    int64_t units = 0;
    QString reel;
    // Zero means the file was opened. The reel name is the value wanted here; the others are
    // filled in because the call asks for them.
    ASSERT_EQ(w->OpenInputFile(clip, &kind, &type, &codec, &units, &reel), 0);
    if (reel.isEmpty()) reel = QStringLiteral("split_ab");
    const QString splitOut = dir + "/op8";
    QDir().mkpath(splitOut);
    r.out = splitOut;
    // The window still holds all the inputs, so this run goes over every one of them and not just
    // the clip to be split.
    r.Start(BATCHOP_SPLIT_DVAVI, 600000);
    const QString splitSingle = dir + "/split";
    QDir().mkpath(splitSingle);
    // Declared before the setup, so that it is destroyed after the split that sends it messages.
    SplitOwner splitWindow;
    auto setup = SetUpDVSplit(s, clip, splitSingle + "/split_ab_type2", reel, {&splitWindow, kSingleDone});
    ASSERT_TRUE(setup.Ready()) << setup.failure.text.toStdString();
    // Set before the graph starts, since a message that arrives while the pointer is null is
    // dropped and the split would not move on.
    splitWindow.job = setup.job.get();
    ASSERT_TRUE(SUCCEEDED(setup.job->RunSourceGraph()));
    // WaitFor processes events while it waits, and the split depends on that: its messages are
    // delivered to splitWindow on this thread, and each one is handed back to OnGraphEvent.
    ASSERT_TRUE(WaitFor([&] { return splitWindow.done || splitWindow.failed; }, 240000));
    EXPECT_FALSE(splitWindow.failed);
    setup.job.reset();
    const QStringList parts = QDir(splitSingle).entryList({"*.avi"}, QDir::Files, QDir::Name);
    // With fewer than two parts nothing was split, and the comparison below would prove little.
    EXPECT_GE(parts.size(), 2);
    // The name filter leaves out the log and whatever the run wrote for other inputs. Both lists
    // are sorted by name, so they can be compared as they are, and a part missing or left over on
    // either side shows up here.
    EXPECT_EQ(QDir(splitOut).entryList({"split_ab_type2*.avi"}, QDir::Files, QDir::Name), parts);
    for (const QString& part : parts) {
        int rc = -1;
        RunCommand("cmp '" + (splitOut + "/" + part).toStdString() + "' '" + (splitSingle + "/" + part).toStdString() +
                       "'",
                   &rc);
        EXPECT_EQ(rc, 0) << part.toStdString();
    }
}
