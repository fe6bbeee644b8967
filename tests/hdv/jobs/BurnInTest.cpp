// The HDV burn-in job: whole test files burned into every output type, checked by FFmpeg.
#include "hdv/M2TBurnInGraph.h"
#include "platform/codecs/CodecIds.h"
#include "tests/hdv/jobs/HdvJobSupport.h"

using namespace hdvjobs;
using vokt::test::Media;
using vokt::test::ScratchDir;

namespace {

struct BurnRun {
    HRESULT build = E_FAIL;
    QString error;
    Outcome outcome;
    int64_t skipped = 0;
    bool inputErrors = false;
};

template <class Setup>
BurnRun Burn(const std::string& input, const std::string& output, int32_t type, bool is720, bool audio, Setup setup)
{
    OwnerWindow window;
    BurnRun r;
    CM2TBurnInGraph job;
    job.SetNotifyWindow(&window, WM_APP + 6);
    setup(job);
    r.build = job.Build(QStringLiteral("DTV-DVD Video Decoder"), QStringLiteral("Uncompressed"), Q(input), Q(output),
                        CLSID_CMPEG2VidDecoderDS, type, is720, audio);
    r.error = job.GetErrorText();
    if (FAILED(r.build)) return r;
    r.outcome = RunJob(job);
    r.skipped = job.GetSkippedFrameCount();
    r.inputErrors = job.HadInputErrors();
    return r;
}

void AllItems(CM2TBurnInGraph& job)
{
    job.m_itemMask = 0x77FF;
    job.SetTextLevels(80, 40, 0, false);
}

} // namespace

TEST(HdvBurnIn, Smoke1080Avi)
{
    const std::string dir = ScratchDir("hdv_burn_smoke");
    const std::string out = dir + "/out.avi";
    const BurnRun r = Burn(Media("hdv1080_short.m2t"), out, 0, false, true, AllItems);
    ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
    EXPECT_EQ(r.outcome.code, EC_COMPLETE);
    const StreamInfo s = ProbeVideo(out);
    std::cerr << s.codec << " " << s.width << "x" << s.height << " " << s.frames << " sar " << s.sar << "\n";
    std::cerr << StreamKinds(out) << "\n" << DecodeErrors(out) << "\n";
}
