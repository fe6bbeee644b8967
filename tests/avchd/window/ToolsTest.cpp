// AVCHD jobs on clips made here, started as a user starts them (the main window's Tools commands and the
// batch run) and checked with FFmpeg: a burn-in that keeps the AC-3 sound starts it with the first
// picture, and every job on a clip cut inside a packet and inside a sound unit (a copy stopped part way)
// ends at the end of its data, with no more output than the data holds.
#include <QAction>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPushButton>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/ProgressWnd.h"
#include "app/VOKTDlg.h"
#include "batch/BatchOperation.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"
#include "platform/NewOutputFile.h"
#include "platform/ProfileStore.h"
#include "platform/codecs/CodecIds.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/avchd/jobs/AvchdJobSupport.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"
#include "tests/foundation/QStringPrinter.h"

using vokt::test::Media;
using vokt::test::ReadAll;
using vokt::test::RunCommand;

namespace {

std::string Quoted(const QString& path) { return "'" + path.toStdString() + "'"; }

// The frames FFmpeg decodes from a file's first video stream.
int FramesOf(const QString& path)
{
    return std::atoi(RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=nb_read_frames -of csv=p=0 " + Quoted(path))
                         .c_str());
}

class ToolsWindow : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;

protected:
    bool ConfirmBurnIn(bool, bool) override { return true; }
    bool ConfirmExport(bool) override { return true; }
};

// A main window on a profile of its own with FFmpeg's decoders chosen.
struct ToolsFixture {
    explicit ToolsFixture(const std::string& name)
        : dir(QDir(QString::fromStdString(vokt::test::ScratchDir(name))).absolutePath()),
          profile(dir + "/vokt-pro.ini"), dlg(std::make_unique<ToolsWindow>(profile))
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
        const bool opened = dlg->OpenMediaFileFrom(false) == 0 && dlg->AVCGraph();
        boxes.Clear();
        return opened;
    }
    bool Said(const QString& text) const
    {
        for (const auto& r : boxes.Requests())
            if (r.text == text) return true;
        return false;
    }
    QStringList Texts() const
    {
        QStringList t;
        for (const auto& r : boxes.Requests()) t << r.caption + ": " + r.text;
        return t;
    }
    QString dir;
    CProfileStore profile;
    CMessageBoxRecorder boxes{IDYES};
    std::unique_ptr<ToolsWindow> dlg;
};

// The bytes of the files in a folder and below it whose names hold a part (outputs are written under a
// temporary name beside their final one first).
int64_t BytesOf(const QString& folder, const QString& part)
{
    int64_t total = 0;
    for (QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        it.next();
        if (it.fileName().contains(part)) total += it.fileInfo().size();
    }
    return total;
}

// While it lives, outputs are written under a hidden name the folder lists, so that their growth is seen.
struct ListedOutputs {
    ListedOutputs() { CNewOutputFile::UseNamedTemporaryFiles(true); }
    ~ListedOutputs() { CNewOutputFile::UseNamedTemporaryFiles(false); }
};

// Waits for a job to end; a job that writes more than `bound` bytes is stopped by `stop` and counts as not
// ended. The time limit only ends a hang.
bool EndsWithin(const std::function<bool()>& running, const QString& folder, const QString& part, int64_t bound,
                const std::function<void()>& stop)
{
    QElapsedTimer t;
    t.start();
    while (running()) {
        if (BytesOf(folder, part) > bound || t.elapsed() > 240000) {
            ADD_FAILURE() << "still writing: " << BytesOf(folder, part) << " bytes after " << t.elapsed() << " ms";
            stop();
            vokt::test::WaitFor([&] { return !running(); }, 60000);
            return false;
        }
        vokt::test::ProcessEventsPastTimers(20);
    }
    return true;
}

// A short AVCHD clip as a camera lays it out, of 640 x 360 pictures and stereo AC-3 sound of white
// noise (no two AC-3 frames alike); the sound starts a little before the first picture.
QString MakeAc3Clip(const QString& dir)
{
    const QString ts = dir + "/source.ts", clip = dir + "/noise.m2ts";
    RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "
               "anoisesrc=sample_rate=48000:amplitude=0.5:seed=7 -map 0:v -map 1:a -t 2 -c:v libx264 -preset "
               "ultrafast -profile:v high -level 4.0 -pix_fmt yuv420p -g 12 -bf 2 -x264-params aud=1:8x8dct=1 "
               "-bsf:v filter_units=remove_types=6 -c:a ac3 -b:a 192k -ac 2 -f mpegts -streamid 0:0x1011 "
               "-streamid 1:0x1100 " +
               Quoted(ts));
    RunCommand("python3 '" + vokt::test::SourcePath("tests/media/avchd_clip.py") + "' " + Quoted(ts) + " " +
               Quoted(clip) + " --start '2024-05-01 10:00:00'");
    QFile::remove(ts);
    return clip;
}

// The AC-3 frames FFmpeg reads from a file's first audio stream, each 768 bytes at 192 kbit/s.
std::vector<std::vector<uint8_t>> Ac3Frames(const QString& path, const QString& scratch)
{
    const QString out = scratch + "/frames.ac3";
    QFile::remove(out);
    RunCommand("ffmpeg -nostdin -v error -y -i " + Quoted(path) + " -map 0:a:0 -c copy -f ac3 " + Quoted(out));
    const std::vector<uint8_t> bytes = ReadAll(out.toStdString());
    EXPECT_EQ(bytes.size() % 768, 0u);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at + 768 <= bytes.size(); at += 768) {
        EXPECT_TRUE(bytes[at] == 0x0B && bytes[at + 1] == 0x77) << at;
        frames.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + 768));
    }
    return frames;
}

// The PTS of the first PES of a PID in a clip of 192-byte packets, and the bytes of its payload.
struct FirstPes {
    int64_t pts = 0;
    size_t bytes = 0;
};

FirstPes FirstPesOf(const std::vector<uint8_t>& file, uint16_t pid)
{
    const auto pes = avchdjobs::PesOf(avchdjobs::Packets(file, 0, 192), pid);
    if (pes.empty()) return {};
    return {avchdjobs::PesPts(pes[0].data() + 9), avchdjobs::PesPayload(pes[0]).size()};
}

// Burn-ins into uncompressed AVI of 320 x 176 with the sound kept as it is.
void KeepSoundInSmallAvi(AppSettings& s)
{
    s.BurnFType = 0;
    s.BurnIA = 1;
    s.BurnUAD = 0;
    s.BurnCompName = QStringLiteral("Uncompressed");
    s.BurnAviResize = 1;
    s.BurnAviResizeW = 320;
    s.BurnAviResizeH = 176;
    s.BurnItem = 0x31;
}

void BurnFromMenu(ToolsFixture& f, const QString& output)
{
    QFile::remove(output);
    vokt::test::ChooseInNextFileDialog(output);
    f.dlg->CommandAction(ID_BURN_METADATA)->trigger();
    ASSERT_NE(f.dlg->ProgressWindow(), nullptr) << f.Texts().join(" | ").toStdString();
}

} // namespace

TEST(AvchdTools, BurnInKeepingAc3StartsTheSoundWithTheFirstPicture)
{
    ToolsFixture f("avctools-ac3");
    const QString clip = MakeAc3Clip(f.dir);
    // The clip's first sound unit starts before its first picture and holds several AC-3 frames.
    const std::vector<uint8_t> bytes = ReadAll(clip.toStdString());
    const FirstPes video = FirstPesOf(bytes, 0x1011), audio = FirstPesOf(bytes, 0x1100);
    ASSERT_LT(audio.pts, video.pts);
    ASSERT_GE(audio.bytes, 2 * 768u);

    KeepSoundInSmallAvi(f.dlg->Settings());
    f.dlg->Settings().BurnTBG = 0;
    ASSERT_TRUE(f.Open(clip));
    const QString output = f.dir + "/noise-burn.avi";
    ASSERT_NO_FATAL_FAILURE(BurnFromMenu(f, output));
    ASSERT_TRUE(vokt::test::WaitFor([&] { return !f.dlg->HasJob(); }, 120000));
    ASSERT_TRUE(f.Said("Burn-in complete.")) << f.Texts().join(" | ").toStdString();

    EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + Quoted(output)),
              "rawvideo\nac3\n");
    EXPECT_EQ(FramesOf(output), FramesOf(clip));
    const auto in = Ac3Frames(clip, f.dir), out = Ac3Frames(output, f.dir);
    ASSERT_GT(in.size(), 40u);
    ASSERT_FALSE(out.empty());
    // The output's sound is the clip's from its first AC-3 frame on, frame for frame.
    size_t first = 0;
    while (first < in.size() && in[first] != out[0]) ++first;
    ASSERT_LT(first, in.size()) << "the output's first AC-3 frame is not the clip's";
    EXPECT_EQ(first, 0u) << "AC-3 frames dropped before the first";
    for (size_t i = 1; i < out.size() && first + i < in.size(); ++i) EXPECT_TRUE(out[i] == in[first + i]) << i;
    EXPECT_GE(out.size() + first + 2, in.size()) << "frames lost at the end";
    // Against the picture: the output's sound at its first picture is the clip's at (its first kept frame's
    // time - the first picture's time), within one AC-3 frame of 32 ms.
    const double offsetMs = double(first) * 32.0 + double(audio.pts - video.pts) / 90.0;
    EXPECT_LT(std::abs(offsetMs), 32.0) << "the sound is " << -offsetMs << " ms ahead of the picture";
}

// A clip cut inside a packet and a sound unit: a burn-in keeping its AC-3 sound and a transparent overlay
// from the Tools menu end at the end of the data, with no more frames than the data holds and sound that
// decodes cleanly.
TEST(AvchdTools, BurnInOfAClipCutInsideAPacketEnds)
{
    ToolsFixture f("avctools-cut");
    ListedOutputs listed;
    const QString cut = f.dir + "/cut.m2ts";
    std::vector<uint8_t> bytes = ReadAll(Media("avchdjobs_ac3.m2ts"));
    bytes.resize(avchdjobs::CutInsideAudioUnit(bytes, 2000000));
    vokt::test::WriteAll(cut.toStdString(), bytes);
    ASSERT_NE(QFileInfo(cut).size() % 192, 0) << "cut inside a packet";
    const int inFrames = FramesOf(cut);
    ASSERT_GT(inFrames, 10);
    ASSERT_LT(inFrames, FramesOf(QString::fromStdString(Media("avchdjobs_ac3.m2ts"))));

    AppSettings& s = f.dlg->Settings();
    KeepSoundInSmallAvi(s);
    ASSERT_TRUE(f.Open(cut));
    for (bool overlay : {false, true}) {
        SCOPED_TRACE(overlay ? "transparent overlay" : "burn-in");
        s.BurnTBG = overlay;
        f.boxes.Clear();
        const QString output = f.dir + "/cut-burn.avi";
        ASSERT_NO_FATAL_FAILURE(BurnFromMenu(f, output));
        // Uncompressed pictures of at most 32 bits: the frames the data holds, the sound and room for the
        // headers.
        const int64_t bound = int64_t(inFrames + 2) * 320 * 176 * 4 + QFileInfo(cut).size() + (1 << 20);
        const bool ended = EndsWithin([&] { return f.dlg->HasJob(); }, f.dir, QStringLiteral("burn"), bound, [&] {
            if (CProgressWnd* p = f.dlg->ProgressWindow()) p->m_bCancelled = true;
            f.dlg->OnJobPollTick();
        });
        ASSERT_TRUE(ended);
        ASSERT_TRUE(f.Said("Burn-in complete.")) << f.Texts().join(" | ").toStdString();
        EXPECT_LE(QFileInfo(output).size(), bound);
        const int outFrames = FramesOf(output);
        EXPECT_LE(outFrames, inFrames);
        EXPECT_GE(outFrames, inFrames - 2) << "the frames that are there";
        EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i " + Quoted(output) + " -f null - 2>&1"), "");
        QFile::remove(output);
    }
    EXPECT_EQ(ReadAll(cut.toStdString()), bytes);
}

// The same cut clips through the batch run: a burn-in keeping the sound, a transparent overlay, the sound
// (the AC-3 copy and the WAV of LPCM sound) and the three exports each end, with no more output than the
// data holds.
TEST(AvchdTools, BatchJobsOnClipsCutInsideAPacketEnd)
{
    using namespace vokt::test;
    BatchWindowRun r("avctools-batch-cut");
    ListedOutputs listed;
    QStringList files;
    std::vector<int> frames;
    for (const char* media : {"avchdjobs_ac3.m2ts", "avchdjobs_lpcm2.m2ts"}) {
        std::vector<uint8_t> bytes = ReadAll(Media(media));
        bytes.resize(avchdjobs::CutInsideAudioUnit(bytes, 2000000));
        const QString path = r.in + "/cut_" + QString::fromLatin1(media);
        WriteAll(path.toStdString(), bytes);
        files << path;
        frames.push_back(FramesOf(path));
        ASSERT_GT(frames.back(), 10);
    }
    r.owner.choices = {files};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), 2);
    AppSettings& s = r.owner.settings;
    UseStockDecoders(s);
    UseSmallUncompressedAvi(s);
    s.BurnIA = 1;
    s.BurnUAD = 0;
    const int64_t frameBytes = 352 * 288 * 4;
    struct Op {
        const char* name;
        int op;
        bool overlay;
        QStringList outputs;
        QString done;
    };
    const Op ops[] = {
        {"burn-in", BATCHOP_BURNIN_METADATA, false, {"cut_avchdjobs_ac3-burn.avi", "cut_avchdjobs_lpcm2-burn.avi"},
         "Burn-in Complete"},
        {"overlay", BATCHOP_BURNIN_METADATA, true, {"cut_avchdjobs_ac3-burn.avi", "cut_avchdjobs_lpcm2-burn.avi"},
         "Burn-in Complete"},
        {"sound", BATCHOP_EXTRACT_AUDIO, false, {"cut_avchdjobs_ac3.ac3", "cut_avchdjobs_lpcm2.wav"}, {}},
        {"metadata", BATCHOP_EXPORT_METADATA, false, {}, {}},
        {"subtitles", BATCHOP_EXPORT_SUBTITLES, false, {}, {}},
        {"track", BATCHOP_EXPORT_GPS_TRACK, false, {}, {}},
    };
    for (const Op& o : ops) {
        SCOPED_TRACE(o.name);
        for (const QString& name : QDir(r.out).entryList(QDir::Files | QDir::Hidden)) QFile::remove(r.out + "/" + name);
        s.BurnTBG = o.overlay;
        ASSERT_TRUE(r.w->SelectOperation(o.op));
        r.w->SetOutputFolder(r.out);
        qobject_cast<QPushButton*>(r.w->Item(CBatchDialog::IDC_START))->click();
        const int64_t bound = int64_t(frames[0] + frames[1] + 4) * frameBytes + QFileInfo(files[0]).size() +
                              QFileInfo(files[1]).size() + (1 << 20);
        ASSERT_TRUE(EndsWithin([&] { return r.w->IsRunning(); }, r.out, QStringLiteral("cut_"), bound,
                               [&] { r.w->OnAbort(); }));
        const QString log = r.Log();
        EXPECT_TRUE(log.contains("2 files successfully processed, 0 failed")) << log.toStdString();
        if (!o.done.isEmpty()) {
            EXPECT_EQ(log.count(o.done), 2) << log.toStdString();
        }
        for (int i = 0; i < int(o.outputs.size()); ++i) {
            const QString out = r.out + "/" + o.outputs[i];
            ASSERT_TRUE(QFileInfo::exists(out)) << out.toStdString() << "\n" << r.Outputs().join(" ").toStdString();
            if (o.op == BATCHOP_BURNIN_METADATA) {
                EXPECT_LE(FramesOf(out), frames[size_t(i)]);
                EXPECT_GE(FramesOf(out), frames[size_t(i)] - 2);
            } else {
                EXPECT_LT(QFileInfo(out).size(), QFileInfo(files[i]).size());
            }
            EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i " + Quoted(out) + " -f null - 2>&1"), "");
        }
        EXPECT_EQ(r.Outputs().size(), 2) << r.Outputs().join(" ").toStdString();
        // An export has a few lines a picture at most.
        if (o.outputs.isEmpty()) {
            for (const QString& name : r.Outputs()) {
                EXPECT_LE(FileBytes(r.out + "/" + name).count('\n'), 8 * (frames[0] + frames[1]) + 20)
                    << name.toStdString();
            }
        }
    }
}
