// Program streams as editors and cameras leave them, through the main window's Tools commands and the
// batch run: a file cut with `dd` inside a GOP (its first timed sequence header lies further in than the
// first block) exports its metadata, a row for every picture from its first I picture on as ffprobe counts
// them; and Extract Audio of a file whose sound starts long before its first picture keeps all of the
// sound, every sample FFmpeg decodes from the file.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/VOKTDlg.h"
#include "batch/BatchOperation.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"
#include "tests/ps/PsInjector.h"

namespace cutandlead {

using vokt::test::RunCommand;
using vokt::test::ShellQuoted;

constexpr int kJobLimitMs = 180000;

std::string Quoted(const QString& path) { return ShellQuoted(path.toStdString()); }

class ToolsDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;

protected:
    bool ConfirmExport(bool) override { return true; }
};

struct ToolsWindow {
    explicit ToolsWindow(const std::string& name)
        : dir(QDir(QString::fromStdString(vokt::test::ScratchDir(name))).absolutePath()),
          profile(dir + "/vokt-pro.ini"), dlg(std::make_unique<ToolsDlg>(profile))
    {
        QueryOsVersion();
        dlg->SetScreenSizeForLayout(QSize(1600, 1000));
        dlg->OnInitDialog();
        dlg->show();
        vokt::test::UseStockDecoders(dlg->Settings());
        boxes.Clear();
    }
    bool Open(const QString& path)
    {
        dlg->SetRequestedPath(path);
        const bool opened = dlg->OpenMediaFileFrom(false) == 0 && dlg->PSGraph() != nullptr;
        boxes.Clear();
        return opened;
    }
    // The command into `output`, to the box that says `done` (false at the first box that says anything
    // else once the job has ended).
    bool Run(int command, const QString& output, const QString& done)
    {
        QFile::remove(output);
        QAction* a = dlg->CommandAction(command);
        if (!a || !a->isEnabled()) return false;
        vokt::test::ChooseInNextFileDialog(output);
        a->trigger();
        auto ended = [&] { return !boxes.Requests().empty() && !dlg->HasJob(); };
        vokt::test::WaitFor(ended, kJobLimitMs);
        said = Texts();
        const bool ok = ended() && boxes.Requests().back().text == done;
        boxes.Clear();
        return ok;
    }
    std::string Texts() const
    {
        QStringList t;
        for (const auto& r : boxes.Requests()) t << r.caption + ": " + r.text;
        return t.join(" | ").toStdString();
    }
    QString dir;
    CProfileStore profile;
    CMessageBoxRecorder boxes{IDYES};
    std::unique_ptr<ToolsDlg> dlg;
    std::string said;
};

// ---- a file cut inside a GOP --------------------------------------------------------------------------

// 2 s of PAL pictures in GOPs of 12 without B pictures, AC-3 sound, DVD-style with camera packs, cut with
// `dd` at the first P picture of the second GOP.
QString MakeCutInsideGop(const QString& dir)
{
    const QString whole = dir + "/whole.MOD", cut = dir + "/cut.MOD";
    RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i "
               "sine=frequency=600:sample_rate=48000 -t 2 -map 0:v -map 1:a -c:v mpeg2video -b:v 3M -maxrate 9M "
               "-bufsize 1835k -g 12 -bf 0 -c:a ac3 -b:a 192k -f dvd -muxrate 10080000 -packetsize 2048 -threads 1 " +
               Quoted(whole));
    std::vector<uint8_t> b = pstest::ReadAll(whole.toStdString());
    EXPECT_GT(pstest::InjectCameraPacks(b), 0);
    const int64_t skip = pstest::CutPack(b, pstest::CutAt::PPicture);
    EXPECT_GT(skip, 0);
    b.erase(b.begin(), b.begin() + std::max<int64_t>(skip, 0) * int64_t(pstest::kPack));
    EXPECT_TRUE(pstest::WriteAll(cut.toStdString(), b));
    QFile::remove(whole);
    return cut;
}

struct CutVideo {
    int64_t firstKeyPos = -1; // where ffprobe finds the first I picture
    int pictures = 0;         // pictures from it on
};

CutVideo ProbeCut(const QString& path)
{
    CutVideo v;
    std::istringstream in(RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pos,flags -of csv=p=0 " +
                                     Quoted(path) + " 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
        if (v.firstKeyPos < 0 && line.find('K') != std::string::npos) v.firstKeyPos = std::atoll(line.c_str());
        if (v.firstKeyPos >= 0) ++v.pictures;
    }
    return v;
}

// The rows of a CSV export (its header line left out).
int CsvRows(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QList<QByteArray> lines = f.readAll().split('\n');
    int rows = 0;
    for (const QByteArray& l : lines)
        if (!l.trimmed().isEmpty()) ++rows;
    return rows - 1;
}

void SetExportOptions(AppSettings& s)
{
    s.ExpOp = 0; // a row for every picture
    s.ExpH = 1;
}

// The fault was "parse error" from both roads: the opening check looked for the sequence header in the
// first 96 KB only.
TEST(PsCutAndLead, FileCutInsideAGopExportsItsMetadata)
{
    ToolsWindow w("ps-cut-export");
    const QString cut = MakeCutInsideGop(w.dir);
    const CutVideo v = ProbeCut(cut);
    ASSERT_GT(v.firstKeyPos, int64_t(96 * 1024)) << "the first I picture lies within the first block";
    ASSERT_TRUE(w.Open(cut)) << w.Texts();
    SetExportOptions(w.dlg->Settings());
    const QString csv = w.dir + "/cut.csv";
    EXPECT_TRUE(w.Run(ID_EXPORT_METADATA, csv, QStringLiteral("Export complete."))) << w.said;
    EXPECT_EQ(CsvRows(csv), v.pictures);

    vokt::test::BatchWindowRun r("ps-cut-export-batch");
    const QString input = r.in + "/cut.MOD";
    ASSERT_TRUE(QFile::copy(cut, input));
    r.owner.choices = {{input}};
    r.w->OnAdd();
    SetExportOptions(r.owner.settings);
    ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_EXPORT_METADATA));
    ASSERT_TRUE(r.Log().contains(QStringLiteral("1 file successfully processed, 0 failed"))) << r.Log().toStdString();
    ASSERT_EQ(r.Outputs(), QStringList{QStringLiteral("cut.csv")});
    EXPECT_EQ(CsvRows(r.out + "/cut.csv"), v.pictures);
}

// ---- sound that starts long before the first picture --------------------------------------------------

struct LeadKind {
    const char* name;
    const char* codec; // FFmpeg's options for the sound
    double lead;       // seconds of sound before the first picture
    const char* extension;
};

const LeadKind kLeads[] = {
    {"ac3_lead2000", "-c:a ac3 -b:a 192k", 2.0, ".ac3"},
    {"mp2_lead2000", "-c:a mp2 -b:a 192k", 2.0, ".wav"},
    {"mp2_lead700", "-c:a mp2 -b:a 192k", 0.7, ".wav"},
    {"lpcm_lead2000", "-c:a pcm_dvd -sample_fmt s16", 2.0, ".wav"},
};

// 1 s of PAL pictures that start `lead` seconds after the sound, DVD-style with camera packs.
QString MakeLead(const QString& dir, const LeadKind& k)
{
    const QString out = dir + "/" + k.name + ".MOD";
    RunCommand("ffmpeg -nostdin -v error -y -itsoffset " + std::to_string(k.lead) +
               " -f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i sine=frequency=600:sample_rate=48000 -t " +
               std::to_string(k.lead + 1.0) + " -map 0:v -map 1:a -fps_mode passthrough -c:v mpeg2video -b:v 3M "
               "-maxrate 9M -bufsize 1835k -g 12 " + k.codec + " -f dvd -muxrate 10080000 -packetsize 2048 " +
               Quoted(out) + " 2>/dev/null");
    std::vector<uint8_t> b = pstest::ReadAll(out.toStdString());
    EXPECT_GT(pstest::InjectCameraPacks(b), 0);
    EXPECT_TRUE(pstest::WriteAll(out.toStdString(), b));
    return out;
}

// The sample frames FFmpeg decodes from a file's first sound stream.
int64_t SoundSamples(const QString& path)
{
    return std::atoll(RunCommand("ffmpeg -nostdin -v error -i " + Quoted(path) +
                                 " -map 0:a:0 -ac 1 -f s16le - 2>/dev/null | wc -c")
                          .c_str()) /
           2;
}

// The fault kept about 0.65 s of a 2.0 s lead (the sound from the first GOP's block on; MPEG audio lost
// more, its packs before the GOP start being hidden): the extract holds every sample of the file's sound.
TEST(PsCutAndLead, ExtractAudioKeepsSoundThatStartsLongBeforeThePicture)
{
    ToolsWindow w("ps-lead-extract");
    QStringList inputs;
    std::vector<int64_t> samples;
    for (const LeadKind& k : kLeads) {
        SCOPED_TRACE(k.name);
        const QString input = MakeLead(w.dir, k);
        samples.push_back(SoundSamples(input));
        ASSERT_GT(samples.back(), int64_t((k.lead + 0.9) * 48000));
        ASSERT_TRUE(w.Open(input)) << w.Texts();
        const QString output = w.dir + "/" + k.name + "-out" + k.extension;
        EXPECT_TRUE(w.Run(ID_EXTRACT_AUDIO, output, QStringLiteral("Audio extraction complete."))) << w.said;
        EXPECT_EQ(SoundSamples(output), samples.back()) << "Extract Audio";
        inputs << input;
    }
    // The batch window's box recorder is the one in force from here on.
    vokt::test::BatchWindowRun r("ps-lead-extract-batch");
    for (QString& input : inputs) {
        const QString copy = r.in + "/" + QFileInfo(input).fileName();
        ASSERT_TRUE(QFile::copy(input, copy));
        input = copy;
    }
    r.owner.choices = {inputs};
    r.w->OnAdd();
    ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_EXTRACT_AUDIO));
    ASSERT_TRUE(r.Log().contains(QStringLiteral("%1 files successfully processed, 0 failed").arg(inputs.size())))
        << r.Log().toStdString();
    for (size_t i = 0; i < std::size(kLeads); ++i) {
        SCOPED_TRACE(kLeads[i].name);
        EXPECT_EQ(SoundSamples(r.out + "/" + kLeads[i].name + kLeads[i].extension), samples[i]) << "the batch run";
    }
}

} // namespace cutandlead
