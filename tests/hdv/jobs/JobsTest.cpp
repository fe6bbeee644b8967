#include "hdv/M2TAlphaGraph.h"
#include "hdv/M2TAudioGraph.h"
#include "hdv/M2TMetaExporter.h"
#include "tests/hdv/jobs/HdvJobSupport.h"
#include "tests/hdv/HdvOracle.h"

using namespace hdvjobs;
using vokt::test::Media;
using vokt::test::ScratchDir;

TEST(HdvExplore, All)
{
    for (bool is720 : {false, true}) {
        const std::string dir = ScratchDir("x");
        for (int fmt : {0, 3}) {
            const std::string out = dir + (fmt == 3 ? "/out.srt" : "/out.csv");
            std::unique_ptr<CM2TExporterBase> job;
            if (is720) job = std::make_unique<CM2T720MetaExporter>();
            else job = std::make_unique<CM2TMetaExporter>();
            job->Open(Q(Media(is720 ? "hdv720.m2t" : "hdv1080_short.m2t")));
            job->m_format = fmt;
            CNewOutputFile file;
            ASSERT_TRUE(file.Create(Q(out)));
            job->SetOutput(std::move(file));
            ASSERT_TRUE(job->Start(nullptr, 0));
            while (job->IsRunning()) QThread::msleep(5);
            std::cerr << "rows " << job->RowsWritten() << " stage " << job->Stage() << "\n";
            std::cerr << vokt::test::RunCommand("head -4 " + Quote(out) + "; tail -2 " + Quote(out)) << "\n";
        }
        for (int t : {0, 30}) {
        const std::string out = dir + "/a.avi";
        OwnerWindow w;
        {
            CM2TAlphaGraph job;
            job.SetNotifyWindow(&w, WM_APP + 6);
            job.m_itemMask = 0x77FF;
            job.SetTextLevels(80, 40, t, false);
            HRESULT hr = job.Build("Uncompressed", Q(out), Q(Media(is720 ? "hdv720.m2t" : "hdv1080_short.m2t")), is720, true, false);
            ASSERT_EQ(hr, S_OK) << job.GetErrorText().toStdString();
            Outcome o = RunJob(job);
            EXPECT_EQ(o.code, EC_COMPLETE);
        }
        StreamInfo s = ProbeVideo(out);
        std::cerr << s.codec << " " << s.pixfmt << " " << s.width << "x" << s.height << " " << s.frames << " src " << hdvtest::ProbeFrameCount(Media(is720 ? "hdv720.m2t" : "hdv1080_short.m2t")) << "\n";
        std::cerr << StreamKinds(out) << "\n" << DecodeErrors(out) << "\n";
        std::cerr << vokt::test::RunCommand("ffmpeg -v error -i " + out + " -f rawvideo -pix_fmt bgra - | python3 -c \"import sys,collections; d=sys.stdin.buffer.read(); print(sorted(collections.Counter(d[3::4]).items()))\"");
        }
        {
            const std::string out = dir + "/out.wav";
            OwnerWindow w;
            {
                CM2TAudioGraph job;
                job.SetNotifyWindow(&w, WM_APP + 6);
                HRESULT hr = job.Build(Q(out), is720, Q(Media(is720 ? "hdv720.m2t" : "hdv1080_short.m2t")));
                ASSERT_EQ(hr, S_OK) << job.GetErrorText().toStdString();
                Outcome o = RunJob(job);
                EXPECT_EQ(o.code, EC_COMPLETE);
                std::cerr << "bytes " << job.AudioBytes() << " tag " << job.FormatTag() << "\n";
            }
            std::cerr << vokt::test::RunCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration -of csv=p=0 " + Quote(out)) << "\n";
            vokt::test::RunCommand("cp " + out + " /tmp/hdvj/" + (is720 ? "720" : "1080") + ".wav");
        }
    }
}
