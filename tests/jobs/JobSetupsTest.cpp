// The job set-ups the main window and the batch run share: each family's jobs set up from the settings on
// the small test media and run to their end as their owner runs them, the outputs read by ffprobe; and the
// failures they hand back for a missing input, an output folder that cannot take the file and a file of
// another family.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <cstring>
#include <functional>

#include "dv/DVFile.h"
#include "jobs/AspectJobs.h"
#include "jobs/AudioJobs.h"
#include "jobs/BurnInJobs.h"
#include "jobs/DVJobs.h"
#include "jobs/ExportJobs.h"
#include "platform/codecs/CodecIds.h"
#include "tests/common/Waiting.h"
#include "tests/common/JobTestSupport.h"
#include "tests/ps/PsTestMedia.h"

using namespace jobtest;
using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace {

// The graph jobs are given this number in their JobNotify, one below the WM_APP + 7 that the
// worker jobs of the first test use, so the two kinds do not share a message.
constexpr UINT kGraphDoneJobSetups = WM_APP + 6;

QString QJobSetups(const std::string& s) { return QString::fromStdString(s); }

// What a row ended with: the step a set-up stopped at, or Ready and whether the job then completed.
struct Ran {
    // A failed set-up leaves its step here with completed still false, so the rows check the step
    // first and look at completed only after that.
    SetupStep step = SetupStep::Ready;
    bool completed = false;
};

// A graph job run to its end and deleted, then finished as its owner finishes it (`finish`: true when
// complete).
template <class Job>
Ran RunGraphJobSetups(JobSetup<Job> setup, const std::function<bool(const Outcome&)>& finish = {})
{
    // A set-up that failed is answered with its own step, and its job is not touched.
    if (!setup.Ready()) return {setup.failure.step, false};
    // Tested here because none of the later checks on the output would show a length of zero.
    EXPECT_GT(setup.length, 0);
    // The Outcome holds both the completion code and the result of stopping the graph. Without a
    // finisher both count: EC_COMPLETE with a failed stop is not a completed job.
    const Outcome o = RunJob(*setup.job, 240000);
    setup.job.reset(); // a complete output takes its name
    // An empty std::function tests false, so a row that passes no finisher is judged by the code
    // and the stop result alone. A finisher runs after the job is deleted, so it may use only the
    // outcome and what it captured itself, such as the path or the output file.
    const bool complete = finish ? finish(o) : o.code == EC_COMPLETE && SUCCEEDED(o.stop);
    return {SetupStep::Ready, complete};
}

// The conversions' FinishOutput answers with a message for the user. Only this exact text counts
// as success, so any other message fails the row.
const QString kConverted = QStringLiteral("Conversion complete.");

// A worker job started and waited for; deleting it commits or discards its output.
template <class Job> Ran RunWorkerJobSetups(JobSetup<Job> setup, QObject& window)
{
    // Nothing is started for a failed set-up; its step goes back to the row as it came.
    if (!setup.Ready()) return {setup.failure.step, false};
    // The metadata change was given its window by its set-up.
    if constexpr (std::is_same_v<Job, CDVMetaModifier>) EXPECT_TRUE(setup.job->Start());
    else EXPECT_TRUE(setup.job->Start(&window, WM_APP + 7));
    // Polls until the worker has stopped, for at most 240 seconds. A time-out is recorded as a
    // failure but does not leave the function, so the job is still deleted below.
    EXPECT_TRUE(vokt::test::WaitUntil([&] { return !setup.job->IsRunning(); }, std::chrono::seconds(240)));
    // The stage has to be read between the end of the run and the reset: before the end it is not
    // final, and after the reset there is no job left to ask.
    const bool ok = setup.job->Stage() == kStageNone;
    setup.job.reset();
    return {SetupStep::Ready, ok};
}

// The entries are in ffprobe's own form, such as "stream=codec_name", and p=0 leaves the section
// name out of each line. Error output is joined to the answer, so a file ffprobe cannot read shows
// its reason in the failed expectation.
std::string ProbeJobSetups(const std::string& path, const char* entries)
{
    return RunCommand("ffprobe -v error -show_entries " + std::string(entries) + " -of csv=p=0 " + ShellQuoted(path) +
                      " 2>&1");
}

// The stream entries ffprobe shows of an output, one line per stream as `-of csv=p=0` prints them, and the
// video frames FFmpeg decodes from its first video stream (-1 when none), from one start of ffprobe.
struct OutputProbe {
    std::string entries;
    // The negative start value also tells the loop below that no video stream has been met yet, so
    // a second video stream does not overwrite the first one's count.
    int64_t videoFrames = -1;
};

OutputProbe ProbeOutputJobSetups(const std::string& path, const char* streamEntries)
{
    // The rows write their entries with "stream=" in front, which is cut off so the names can
    // follow the two fields asked for here: "stream=width,height" becomes "width,height". An entry
    // of another section, such as "format=format_name", would be asked of the streams instead, so
    // a row with one must leave sameFrames false.
    const QString fields = QString::fromLatin1(streamEntries).mid(int(std::strlen("stream=")));
    // With -count_frames ffprobe decodes the streams to fill in nb_read_frames, so the count is of
    // pictures that really decode and not a number taken from the file's header.
    const QJsonObject o = vokt::test::FfprobeJson(
        "-count_frames -show_entries stream=codec_type,nb_read_frames," + fields.toStdString(), path);
    OutputProbe p;
    // If ffprobe gives no streams the array is empty and the loop does not run: entries stays
    // empty and the count stays -1, which fails the caller's check for more than zero.
    for (const QJsonValue& v : o.value("streams").toArray()) {
        const QJsonObject st = v.toObject();
        QStringList line;
        // Values are joined in the order the row asked for them, so width 352 and height 288 give
        // the line "352,288".
        for (const QString& f : fields.split(',')) {
            const QJsonValue x = st.value(f);
            // QJsonValue::toString gives an empty string for a number, so numbers such as width
            // are converted by hand. A field the stream does not have becomes an empty place
            // between commas.
            line << (x.isDouble() ? QString::number(x.toInteger()) : x.toString());
        }
        p.entries += line.join(',').toStdString() + "\n";
        // ffprobe writes nb_read_frames as a JSON string, hence the conversion from text. A video
        // stream without a usable count gives 0, which the caller refuses as well.
        if (p.videoFrames < 0 && st.value("codec_type").toString() == "video")
            p.videoFrames = st.value("nb_read_frames").toString().toLongLong();
    }
    return p;
}

// The settings the first two tests start from. They hold them as const, so a row that needs other
// values changes a copy.
AppSettings TestSettings()
{
    AppSettings s;
    s.Mpeg2 = {CLSID_CMPEG2VidDecoderDS, QStringLiteral("DTV-DVD Video Decoder")};
    s.Ac3A = {CLSID_FfmpegAc3Decoder, QStringLiteral("AC-3 decoder")};
    s.BurnCompName = QStringLiteral("Uncompressed");
    // Resizing is on with 352 by 288, far from the size of the 1080-line HDV source, so the HDV
    // burn-in row can tell from the output's size that the settings reached the job.
    s.BurnAviResize = 1;
    s.BurnAviResizeW = 352;
    s.BurnAviResizeH = 288;
    s.BurnIA = 0;
    return s;
}

} // namespace

// Each row's run does the whole life of a job: set up, run, finish, delete. The loop then looks
// only at the file left on disk, in one of three ways: entries with a frame count, entries alone,
// or the first line of a text file.
TEST(JobSetups, EachFamilysJobsRunToTheirEndFromTheSettings)
{
    const std::string dir = ScratchDir("jobsetups");
    const AppSettings s = TestSettings();
    // Declared ahead of the rows so that it outlives the jobs, which live only inside the row
    // functions and hold a pointer to it.
    OwnerWindow window;
    const JobNotify notify{&window, kGraphDoneJobSetups};
    struct Row {
        const char* name;
        const char* input;
        const char* output;
        std::function<Ran(const QString& in, const QString& out)> run;
        const char* entries; // what ffprobe shows of the output ("" for a text file)
        const char* expect;  // a line of ffprobe's answer, or the text file's first line (the camera's values
                             // the media recipe wrote, where the file has them)
        bool sameFrames = false; // a video output with every picture of the input's
    };
    // Shared by the conversion to type 1 and the two burn-in rows. Each of them closes it first,
    // so a file left open by an earlier row does not carry over.
    CDVFile model;
    const Row rows[] = {
        {"DV AVI type 2 to type 1", "dv625_type2.avi", "t1.avi",
         [&](const QString& in, const QString& out) {
             model.Close();
             return RunGraphJobSetups<CDVConvertGraph>(SetUpDVConvert(model, in, out, 1, notify),
                                              [&](const Outcome& o) {
                                                  // The finisher is a static function given the output
                                                  // path and the model, because the job itself has
                                                  // been deleted by the time it is called.
                                                  return CDVConvertGraph::FinishOutput(o.code, out, model) ==
                                                         kConverted;
                                              });
         },
         "stream=codec_name", "dvvideo", true},
        {"raw DV to AVI type 2", "dv625.dv", "t2.avi",
         [&](const QString& in, const QString& out) {
             // The 2 asks for a type 2 AVI, which carries the sound as a stream of its own beside
             // the video. That is why this row looks for pcm_s16le, while the type 1 row above
             // looks for dvvideo.
             return RunGraphJobSetups<CDVRawToAviGraph>(SetUpDVRawToAvi(in, out, 2, notify), [&](const Outcome& o) {
                 return CDVRawToAviGraph::FinishOutput(o.code, out) == kConverted;
             });
         },
         "stream=codec_name", "pcm_s16le", true},
        {"DV AVI to raw DV", "dv625_type2.avi", "raw.dv",
         [&](const QString& in, const QString& out) {
             DVAviToRawSetup setup = SetUpDVAviToRaw(in, out, 2, notify);
             // The output file is taken out before the set-up is moved into the runner, since
             // FinishOutput needs it after the job is gone. It is destroyed when this function
             // returns, before the loop probes the output.
             CNewOutputFile file = std::move(setup.file);
             return RunGraphJobSetups<CDVAviToRawGraph>(std::move(setup), [&](const Outcome& o) {
                 return CDVAviToRawGraph::FinishOutput(o.code, file) == kConverted;
             });
         },
         "format=format_name", "dv"},
        {"DV audio", "dv625.dv", "dv.wav",
         [&](const QString& in, const QString& out) {
             // This finisher wants the stop result as well as the completion code and answers with
             // a bool, not a message.
             return RunGraphJobSetups<CDVAudioGraph>(SetUpDVAudio(in, out, true, notify), [](const Outcome& o) {
                 return CDVAudioGraph::FinishOutput(o.code, o.stop);
             });
         },
         "stream=codec_name", "pcm_s16le"},
        {"DV burn-in", "dv625_type2.avi", "burn.avi",
         [&](const QString& in, const QString& out) {
             // The set-up is handed the model as well as the path, so the model must already be
             // open on the same input.
             model.Close();
             model.Open(in, false);
             auto setup = SetUpDVBurnIn(s, model, in, out, BurnInItemMask(s, true), false, notify);
             if (!setup.Ready()) return Ran{setup.failure.step, false};
             // This job is run by hand because its FinishOutput is a member and needs the job
             // alive; RunGraphJobSetups would delete the job before calling the finisher.
             EXPECT_EQ(setup.job->Start(), S_OK);
             Outcome o;
             // GetCompletionEvent fills in the code and its parameter once it has an event, which
             // ends the wait. After a time-out the steps below still run, so the graph is stopped
             // and the job deleted.
             EXPECT_TRUE(vokt::test::WaitUntil([&] { return setup.job->GetCompletionEvent(&o.code, &o.param); },
                                               std::chrono::seconds(240)));
             // The order matters: stop the graph, let FinishOutput judge both results, then delete
             // the job, all before the loop opens the output.
             o.stop = setup.job->Stop();
             const bool done = setup.job->FinishOutput(o.code, o.stop);
             setup.job.reset();
             return Ran{SetupStep::Ready, done};
         },
         "stream=codec_name", "dvvideo", true},
        {"DV metadata change", "dv625_type2.avi", "mod.avi",
         [&](const QString& in, const QString& out) {
             // A copy takes the two wide settings, so the rows after this one still get the
             // settings as TestSettings made them.
             AppSettings m = s;
             m.MdWide = 1;
             m.MdWideSel = 1;
             // The window and message go in with the set-up here, because RunWorkerJobSetups
             // starts this one kind of job without arguments.
             return RunWorkerJobSetups<CDVMetaModifier>(SetUpDVModify(m, in, out, {&window, WM_APP + 7}), window);
         },
         "stream=codec_name", "dvvideo", true},
        {"HDV audio", "hdv.m2t", "hdv.wav",
         [&](const QString& in, const QString& out) { return RunGraphJobSetups(SetUpM2TAudio(in, out, false, notify)); },
         "stream=codec_name", "pcm_s16le"},
        {"AVCHD LPCM audio", "avchdjobs_lpcm2.m2ts", "avc.wav",
         [&](const QString& in, const QString& out) { return RunGraphJobSetups(SetUpAVCAudio(in, out, notify)); },
         "stream=codec_name", "pcm_s16le"},
        {"AVCHD AC-3 copied", "avchdjobs_ac3.m2ts", "avc.ac3",
         [&](const QString& in, const QString& out) { return RunWorkerJobSetups(SetUpAVCAudioCopy(in, out), window); },
         "stream=codec_name", "ac3"},
        {"program stream audio", "ps_lpcm.mpg", "ps.wav",
         [&](const QString& in, const QString& out) { return RunGraphJobSetups(SetUpPSAudio(in, out, notify)); },
         "stream=codec_name", "pcm_s16le"},
        {"MP4 PCM audio", "twos.mov", "mp4.wav",
         [&](const QString& in, const QString& out) { return RunGraphJobSetups(SetUpMP4Audio(in, out, notify)); },
         "stream=codec_name", "pcm_s16le"},
        {"MP4 AAC copied", "h264_aac.mp4", "mp4.aac",
         [&](const QString& in, const QString& out) { return RunWorkerJobSetups(SetUpMP4AudioCopy(in, out), window); },
         "stream=codec_name", "aac"},
        {"program stream aspect repair", "ps_pal.MOD", "ps-16x9.MOD",
         [&](const QString& in, const QString& out) { return RunWorkerJobSetups(SetUpPSAspectFix(in, out, true), window); },
         "stream=display_aspect_ratio", "16:9"},
        {"HDV export", "hdv1080_short.m2t", "hdv.csv",
         [&](const QString& in, const QString& out) {
             // The expected text is the file's first line, so the values of the first entry must
             // come at once, with no heading line above them.
             return RunWorkerJobSetups(SetUpM2TExport(s, in, out, ExportKind::Metadata, false), window);
         },
         "", "00:00:00;00,01:00:00;02,78:56:34:12,31/12/2009,23:59:30,60,2.0,ON,12,IRIS,SUNLGT,20,MANL"},
        {"AVCHD subtitles", "avchd_mdpm.m2ts", "avc.srt",
         [&](const QString& in, const QString& out) {
             // A SubRip file opens with the number of its first subtitle, hence the expected "1".
             return RunWorkerJobSetups(SetUpAVCExport(s, in, out, ExportKind::Subtitles), window);
         },
         "", "1"},
        {"program stream export", "ps-variants/pal_ari.MOD", "ps.csv",
         [&](const QString& in, const QString& out) {
             // Values the recording does not have stay as empty places between commas, so the
             // commas in the expected line are part of the check.
             return RunWorkerJobSetups(SetUpPSExport(s, in, out, ExportKind::Metadata), window);
         },
         "", "00:00:00:00,,,04/07/2012,23:59:50,60,,ON,0,MANL,AWB,0.50,AUTO,48 07 23.4 N,11 31 06.0 W,519.5,m,36.0,km/h,84.5,T"},
        {"MP4 export", "meta.mov", "mp4.csv",
         [&](const QString& in, const QString& out) {
             // This file yields only a date and a time. The run of trailing commas must still be
             // there, as the whole line is compared.
             return RunWorkerJobSetups(SetUpMP4Export(s, in, out, ExportKind::Metadata), window);
         },
         "", "00:00:00:00,,,12/06/2021,08:15:30,,,,,,,,,,,,,,,,"},
        {"DV in MOV export", "dv625_dated.mov", "dvmov.csv",
         [&](const QString& in, const QString& out) {
             return RunWorkerJobSetups(SetUpMP4DVExport(s, in, out, ExportKind::Metadata), window);
         },
         "", "00:00:00:00,10:20:30:05,,18/05/2024,14:30:15,,,,,,,,,48,UNLOCKED"},
        {"DV in MOV burn-in", "dv625.mov", "burn.mov",
         [&](const QString& in, const QString& out) {
             model.Close();
             model.Open(in, false);
             // The two flags are the reverse of those in the DV AVI burn-in row. The rest of the
             // sequence is the same and is run by hand for the same reason.
             auto setup = SetUpDVBurnIn(s, model, in, out, BurnInItemMask(s, false), true, notify);
             if (!setup.Ready()) return Ran{setup.failure.step, false};
             EXPECT_EQ(setup.job->Start(), S_OK);
             Outcome o;
             EXPECT_TRUE(vokt::test::WaitUntil([&] { return setup.job->GetCompletionEvent(&o.code, &o.param); },
                                               std::chrono::seconds(240)));
             o.stop = setup.job->Stop();
             const bool done = setup.job->FinishOutput(o.code, o.stop);
             setup.job.reset();
             // Last use of the model, closed here so it does not keep the input open through the
             // remaining rows.
             model.Close();
             return Ran{SetupStep::Ready, done};
         },
         "stream=codec_name", "dvvideo", true},
        {"HDV burn-in", "hdv1080_short.m2t", "hdv-burn.avi",
         [&](const QString& in, const QString& out) {
             // No finisher is given, so this row and the overlay rows below count as complete when
             // the graph reports EC_COMPLETE and stops without error. The expected size is the one
             // in the settings, not the source's.
             return RunGraphJobSetups(SetUpM2TBurnIn(s, in, out, BurnInItemMask(s, true), false, notify));
         },
         "stream=width,height", "352,288", true},
        {"HDV overlay", "hdv1080_short.m2t", "hdv-overlay.avi",
         [&](const QString& in, const QString& out) {
             // Only the kind of stream is looked for, so the weight of the overlay rows lies in
             // the frame count, which must equal the input's.
             return RunGraphJobSetups(SetUpM2TOverlay(s, in, out, BurnInItemMask(s, true), false, notify));
         },
         "stream=codec_type", "video", true},
        {"MP4 overlay", "burn15.mp4", "mp4-overlay.avi",
         [&](const QString& in, const QString& out) {
             return RunGraphJobSetups(SetUpMP4Overlay(s, in, out, BurnInItemMask(s, true), notify));
         },
         "stream=codec_type", "video", true},
        {"AVCHD overlay", "avchd_mdpm.m2ts", "overlay.avi",
         [&](const QString& in, const QString& out) {
             return RunGraphJobSetups(SetUpAVCOverlay(s, in, out, BurnInItemMask(s, true), notify));
         },
         "stream=codec_type", "video", true},
    };
    // The program stream export row reads this file, so it has to exist before the loop starts.
    pstest::Variant("pal_ari.MOD"); // made on first use, whichever test program runs first
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string out = dir + "/" + r.output;
        // A file left by an earlier run would pass the size check below even if this run wrote
        // nothing.
        QFile::remove(QJobSetups(out));
        const Ran ran = r.run(QJobSetups(Media(r.input)), QJobSetups(out));
        // A set-up that fails ends the whole test here, as there is no output to examine. A job
        // that ran but did not complete is only recorded, and its output is still looked at.
        ASSERT_EQ(ran.step, SetupStep::Ready);
        EXPECT_TRUE(ran.completed);
        ASSERT_TRUE(QFileInfo(QJobSetups(out)).size() > 0);
        if (r.sameFrames) {
            // The output's entries and frame count from one start; the input's count is kept for the run.
            const OutputProbe p = ProbeOutputJobSetups(out, r.entries);
            // Checked apart from the comparison, so that two counts that both came out as nothing
            // cannot pass as equal.
            EXPECT_GT(p.videoFrames, 0);
            EXPECT_EQ(p.videoFrames, vokt::test::FfprobeCount(Media(r.input)));
            // A search and not an equality: the output may have several streams, and the expected
            // text may stand on any one of their lines.
            EXPECT_NE(p.entries.find(r.expect), std::string::npos) << p.entries;
        } else if (*r.entries) {
            // The second probe after the << runs only when the expectation fails, to show the full
            // answer.
            EXPECT_NE(ProbeJobSetups(out, r.entries).find(r.expect), std::string::npos) << ProbeJobSetups(out, r.entries);
        } else {
            QFile f(QJobSetups(out));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            // Trimming takes off the line end, whichever kind it is; the rest must match in full,
            // unlike the searches above.
            EXPECT_EQ(f.readLine().trimmed().toStdString(), r.expect);
        }
    }
}

// Each row gives one thing wrong and a right value for the rest, so the step returned can be put
// down to that one cause. None of the jobs is started.
TEST(JobSetups, FailuresComeBackWithTheirStepAndLeaveNoOutput)
{
    const std::string dir = ScratchDir("jobsetups_fail");
    const AppSettings s = TestSettings();
    OwnerWindow window;
    const JobNotify notify{&window, kGraphDoneJobSetups};
    const std::string missing = dir + "/missing.dv";
    // Only named, not created, so an output below it cannot be opened.
    const std::string noFolder = dir + "/no-such-folder";
    CDVFile model;
    struct Row {
        const char* name;
        std::string input, output;
        std::function<SetupStep(const QString& in, const QString& out)> setUp;
        SetupStep expect;
    };
    // A set-up that succeeds against expectation comes out as Ready and so fails the comparison.
    // The set-up passed in is a temporary that is gone when the row's function returns, so the
    // loop looks at the folder after its clean-up.
    auto step = [](const auto& setup) { return setup.Ready() ? SetupStep::Ready : setup.failure.step; };
    // In these rows a missing or foreign input stops the graph jobs at Build, as the file is
    // opened while the graph is built, and the worker jobs at Open.
    const Row rows[] = {
        // A missing input.
        {"DV conversion", missing, dir + "/a.avi",
         [&](const QString& in, const QString& out) { return step(SetUpDVConvert(model, in, out, 1, notify)); },
         SetupStep::Build},
        {"program stream audio", dir + "/missing.mod", dir + "/a.wav",
         [&](const QString& in, const QString& out) { return step(SetUpPSAudio(in, out, notify)); }, SetupStep::Build},
        {"AVCHD AC-3 copy", dir + "/missing.m2ts", dir + "/a.ac3",
         [&](const QString& in, const QString& out) { return step(SetUpAVCAudioCopy(in, out)); }, SetupStep::Open},
        {"program stream export", dir + "/missing.mod", dir + "/a.csv",
         [&](const QString& in, const QString& out) {
             return step(SetUpPSExport(s, in, out, ExportKind::Metadata));
         },
         SetupStep::Open},
        {"DV metadata change", missing, dir + "/a-mod.avi",
         [&](const QString& in, const QString& out) { return step(SetUpDVModify(s, in, out, notify)); },
         SetupStep::Open},
        // An output folder that is not there.
        {"DV AVI to raw", Media("dv625_type2.avi"), noFolder + "/a.dv",
         [&](const QString& in, const QString& out) { return step(SetUpDVAviToRaw(in, out, 2, notify)); },
         SetupStep::Output},
        {"aspect repair", Media("ps_pal.MOD"), noFolder + "/a.MOD",
         [&](const QString& in, const QString& out) { return step(SetUpPSAspectFix(in, out, false)); },
         SetupStep::Output},
        {"AVCHD export", Media("avchd_mdpm.m2ts"), noFolder + "/a.csv",
         [&](const QString& in, const QString& out) {
             return step(SetUpAVCExport(s, in, out, ExportKind::Metadata));
         },
         SetupStep::Output},
        {"MP4 AAC copy", Media("h264_aac.mp4"), noFolder + "/a.aac",
         [&](const QString& in, const QString& out) { return step(SetUpMP4AudioCopy(in, out)); }, SetupStep::Output},
        // A file of another family.
        {"HDV audio of DV", Media("dv625.dv"), dir + "/b.wav",
         [&](const QString& in, const QString& out) { return step(SetUpM2TAudio(in, out, false, notify)); },
         SetupStep::Build},
        {"MP4 AAC copy of HDV", Media("hdv.m2t"), dir + "/b.aac",
         [&](const QString& in, const QString& out) { return step(SetUpMP4AudioCopy(in, out)); }, SetupStep::Open},
        {"program stream overlay of a file without metadata", Media("ps_pal.MOD"), dir + "/b-burn.avi",
         [&](const QString& in, const QString& out) {
             // The file opens and is of the right family, but there is nothing in it to draw,
             // which has a step of its own apart from Build.
             return step(SetUpPSOverlay(s, in, out, BurnInItemMask(s, true), notify));
         },
         SetupStep::NoMetadata},
        {"raw DV to AVI of program stream", Media("ps_pal.MOD"), dir + "/b.avi",
         [&](const QString& in, const QString& out) { return step(SetUpDVRawToAvi(in, out, 2, notify)); },
         SetupStep::Build},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.setUp(QJobSetups(r.input), QJobSetups(r.output)), r.expect);
        // Checked after every row, since several rows share an output name and a file left by one
        // would otherwise be blamed on a later one.
        EXPECT_FALSE(QFile::exists(QJobSetups(r.output)));
    }
    // Nothing but what was there before: no temporary file left beside a refused output.
    EXPECT_EQ(QDir(QJobSetups(dir)).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

TEST(JobSetups, FileNameDatesAndTheAudioExtension)
{
    // The same array is used for all the calls below, so values left by one call are there when
    // the next begins.
    std::array<int32_t, 6> v{};
    EXPECT_TRUE(DateTimeFromFileName(QStringLiteral("beach 08-07-14 10.30.00.avi"), v));
    // The six numbers come back in the order the name has them, with no century added: 14 stays
    // 14.
    EXPECT_EQ(v, (std::array<int32_t, 6>{8, 7, 14, 10, 30, 0}));
    EXPECT_TRUE(DateTimeFromFileName(QStringLiteral("beach 08-07-14.avi"), v));
    // The name has no time, and the array still held 10 and 30 from the call before, so the zeros
    // show that the time is cleared and not just left alone.
    EXPECT_EQ(v, (std::array<int32_t, 6>{8, 7, 14, 0, 0, 0}));
    // The second number is the month, and 13 is refused rather than swapped with its neighbour.
    EXPECT_FALSE(DateTimeFromFileName(QStringLiteral("beach 08-13-01.avi"), v));

    AppSettings s;
    s.MdDt = 1;
    s.MdDtMode = CDVMetaModifier::kFromFileName;
    EXPECT_FALSE(ModifyDateTime(s, QStringLiteral("/x/clip.avi"), v));
    // The input does not exist either, yet the answer is FileNameDate and not Open: the name is
    // examined before the file is opened. An empty JobNotify will do, as no job comes of it.
    EXPECT_EQ(SetUpDVModify(s, QStringLiteral("/x/clip.avi"), QStringLiteral("/x/o.avi"), {}).failure.step,
              SetupStep::FileNameDate);

    struct Row {
        const char* media;
        // The letter picks the probe in the loop below and is also handed to AudioOutputExtension.
        char family;
        const char* ext;
    };
    // The extension follows the kind of sound found, not the container: AC-3 gives .ac3 from a
    // transport stream and from an MP4 alike, and the uncompressed files give .wav.
    const Row rows[] = {
        {"avchdjobs_ac3.m2ts", 'A', ".ac3"}, {"avchdjobs_lpcm2.m2ts", 'A', ".wav"}, {"ps_lpcm.mpg", 'P', ".wav"},
        {"twos.mov", 'M', ".wav"},           {"h264_aac.mp4", 'M', ".aac"},         {"ac3.mp4", 'M', ".ac3"},
    };
    for (const Row& r : rows) {
        const QString in = QJobSetups(Media(r.media));
        const AudioProbe p = r.family == 'A' ? ProbeTsAudio(in) : r.family == 'P' ? ProbePsAudio(in) : ProbeMp4Audio(in);
        // The kind is used only after the probe has answered Ok, so a file that cannot be read
        // stops the test here.
        ASSERT_EQ(p.result, AudioProbe::Ok) << r.media;
        EXPECT_EQ(AudioOutputExtension(r.family, p.kind), QString::fromLatin1(r.ext)) << r.media;
    }
    EXPECT_EQ(ProbeTsAudio(QStringLiteral("/no/such.m2ts")).result, AudioProbe::OpenFailed);
    EXPECT_EQ(BurnInSuffix(0), "-burn.avi");
    EXPECT_EQ(BurnInSuffix(3), "-burn.mpg");
    EXPECT_EQ(BurnInSuffix(1), "-burn.wmv");
}
