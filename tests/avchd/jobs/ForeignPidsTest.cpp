// Clips that FFmpeg multiplexes itself (its program map on PID 0x1000, the clock on the video packets, the
// streams on the camera's PIDs or on FFmpeg's own): the player, the burn-in, the metadata export and the
// sound extraction all follow the program tables, so that each of them takes the clip the player plays,
// and FFmpeg reads what each of them wrote.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <gtest/gtest.h>

#include "avchd/AVCAudioJobs.h"
#include "avchd/AVCBurnInGraph.h"
#include "avchd/AVCMetaExporter.h"
#include "platform/codecs/CodecIds.h"
#include "tests/avchd/ForeignPidClips.h"
#include "tests/avchd/player/AvchdPlayerSupport.h"
#include "tests/common/DoneReceiver.h"
#include "tests/hdv/jobs/HdvJobSupport.h"

using vokt::test::RunCommand;
using vokt::test::ScratchDir;
using vokt::test::ShellQuoted;

namespace
{

constexpr UINT kDoneForeignPids = WM_APP + 0x7C;

using CDoneReceiver = vokt::test::CDoneReceiver<kDoneForeignPids>;

// A worker job (exporter or extractor) to its completion: its wParam, or -1 (no open), -2 (no end).
template <class Job> int RunWorker(Job &job, const std::string &input, const std::string &output)
{
    if (!job.Open(QString::fromStdString(input)))
        return -1;
    CNewOutputFile file;
    if (!file.Create(QString::fromStdString(output)))
        return -3;
    job.SetOutput(std::move(file));
    CDoneReceiver r;
    if (!job.Start(r.GetSafeHwnd(), kDoneForeignPids))
        return -4;
    if (!r.WaitForDone(60000))
        return -2;
    return int(r.done.front());
}

} // namespace

TEST(AvchdForeignPids, EveryJobTakesWhatThePlayerPlays)
{
    const std::string dir = ScratchDir("avchd_foreign_pids");
    for (const avchdtest::ForeignPidLayout &c : avchdtest::kForeignPidLayouts) {
        SCOPED_TRACE(c.name);
        const std::string clip = dir + "/clip.m2ts";
        ASSERT_EQ(avchdtest::MakeForeignPidClip(clip, c), 0);
        const int frames = avchdtest::ProbeFrameCount(clip);
        ASSERT_EQ(frames, 50);

        // The player plays it to its end.
        {
            avchdtest::AvchdPlayer p;
            ASSERT_EQ(p.Build(clip), S_OK) << p.graph.ErrorText().toStdString();
            ASSERT_EQ(p.graph.Pause(), S_OK);
            ASSERT_TRUE(p.WaitForVideoFrames(1, 20000));
            ASSERT_EQ(p.graph.Run(), S_OK);
            EXPECT_EQ(p.WaitForCompletion(30000, 0), 1);
            EXPECT_GE(p.VideoRenderer()->FramesPresented(), frames);
            p.graph.Stop();
        }
        // The burn-in writes every frame.
        {
            const std::string out = dir + "/burnt.avi";
            QFile::remove(QString::fromStdString(out));
            // The job's output takes its name when the job is done with.
            {
                hdvjobs::OwnerWindow window;
                CAVCBurnInGraph job;
                job.SetNotifyWindow(&window, WM_APP + 6);
                ASSERT_EQ(job.Build(QString::fromStdString(clip),
                                    {CLSID_FfmpegH264Decoder, QStringLiteral("FFmpeg H.264 Video Decoder")},
                                    QString::fromStdString(out),
                                    {CLSID_FfmpegAc3Decoder, QStringLiteral("FFmpeg AC-3 Audio Decoder")},
                                    QStringLiteral("Uncompressed"), kBurnAvi, true, true),
                          S_OK)
                    << job.GetErrorText().toStdString();
                const hdvjobs::Outcome o = hdvjobs::RunJob(job);
                EXPECT_EQ(o.code, EC_COMPLETE);
            }
            const hdvjobs::StreamInfo v = hdvjobs::ProbeVideo(out);
            EXPECT_EQ(v.width, 640);
            EXPECT_EQ(v.frames, frames);
            EXPECT_EQ(hdvjobs::StreamKinds(out), "video,audio");
            QFile::remove(QString::fromStdString(out));
        }
        // The export has a row for every frame.
        {
            const std::string out = dir + "/rows.csv";
            CAVCMetaExporter x;
            x.format = kAVCExportCsvAllFrames;
            x.headerFlag = false;
            ASSERT_EQ(RunWorker(x, clip, out), 0);
            EXPECT_EQ(RunCommand("wc -l < " + ShellQuoted(out)), std::to_string(frames) + "\n");
        }
        // The sound: AC-3 copied as FFmpeg copies it, LPCM to a WAV file of FFmpeg's decode.
        if (!c.lpcm) {
            const std::string out = dir + "/sound.ac3", ref = dir + "/ref.ac3";
            CAVCAudioExtractor x;
            ASSERT_EQ(RunWorker(x, clip, out), 0);
            RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(clip) + " -map 0:a -c copy -f ac3 " +
                       ShellQuoted(ref));
            int rc = -1;
            RunCommand("cmp " + ShellQuoted(out) + " " + ShellQuoted(ref), &rc);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(vokt::test::Ffprobe("-show_entries stream=codec_name -of csv=p=0", out),
                      "ac3\n");
        } else {
            const std::string out = dir + "/sound.wav";
            {
                CAVCAudioGraph job;
                ASSERT_EQ(job.Build(QString::fromStdString(clip), QString::fromStdString(out)), S_OK)
                    << job.GetErrorText().toStdString();
                EXPECT_EQ(hdvjobs::RunJob(job).code, EC_COMPLETE);
            }
            EXPECT_EQ(vokt::test::Ffprobe("-show_entries stream=codec_name,channels -of csv=p=0", out),
                      "pcm_s16le,2\n");
        }
    }
}
