// Sound against picture in burn-ins of program streams and AVCHD clips, started as a user starts them (the
// main window's Tools command and the batch run). Each source is made here with a white flash and a beep
// at the same moment; the offset between them in FFmpeg's decode of the output must be the one in FFmpeg's
// decode of the source: decoded sound starts at the first picture's own time, and AC-3 units copied as
// they are start with the unit playing at the first picture. Sound that starts after the first picture
// (as a camera or an editor that cuts a clip leaves it) keeps its place: silence up to it when decoded,
// the copied units at their own time.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ProgressWnd.h"
#include "app/VOKTDlg.h"
#include "batch/BatchOperation.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/common/FlashAndBeep.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"
#include "tests/ps/PsInjector.h"
#include "tests/ps/PsStampEdits.h"

using vokt::test::RunCommand;

namespace {

std::string Quoted(const QString& path) { return vokt::test::ShellQuoted(path.toStdString()); }

enum class Family { Ps, Avchd };
enum class Sound { Ac3, Mp2, Lpcm };

struct SourceKind {
    Family family;
    Sound sound;
    bool pal;          // 25 fps, else 29.97
    double late = 0.0; // the sound put this much later (seconds), so that it starts after the first picture
    double lead = 0.0; // the pictures put this much later (seconds), so that the sound starts before them
    bool cut = false;  // cut with `dd bs=2048 skip=N` just before the second GOP's camera pack
};

std::string KindName(const SourceKind& k)
{
    std::string s = k.family == Family::Ps ? "ps" : "avchd";
    s += k.sound == Sound::Ac3 ? "_ac3" : k.sound == Sound::Mp2 ? "_mp2" : "_lpcm";
    s += k.pal ? "_25" : "_2997";
    if (k.late > 0) s += "_late";
    if (k.lead > 0) s += "_lead" + std::to_string(std::lround(k.lead * 1000));
    if (k.cut) s += "_cut";
    return s;
}

// The file a cut source was cut from.
QString WholeOf(const QString& cut) { return QString(cut).replace(".MOD", ".whole"); }

// A 2.5 s source whose pictures turn white for one frame at 1.2 s while a 1 kHz beep starts (with a lead,
// the pictures start that much later, not filled from the start with copies of the first, and the beep comes
// that much later too). The program stream is DVD-style (as cameras write them); the AVCHD clip is laid out as
// a camera lays it out.
QString MakeSource(const QString& dir, const SourceKind& k)
{
    const bool ps = k.family == Family::Ps;
    const char* size = ps ? (k.pal ? "352x288" : "352x240") : "640x360";
    const char* rate = k.pal ? "25" : "30000/1001";
    const std::string beep = std::to_string(1.2 + k.lead), beepEnd = std::to_string(1.26 + k.lead);
    const std::string inputs = (k.lead > 0 ? "-itsoffset " + std::to_string(k.lead) + " " : std::string()) +
                               "-f lavfi -i \"testsrc2=size=" + size + ":rate=" + rate +
                               ",drawbox=w=iw:h=ih:color=white:t=fill:enable='between(t,1.2,1.23)'\" " +
                               (k.late > 0 ? "-itsoffset " + std::to_string(k.late) + " " : std::string()) +
                               "-f lavfi -i \"aevalsrc='if(between(t," + beep + "," + beepEnd +
                               "),0.7*sin(2*PI*1000*t),0)':s=48000:c=stereo\" -t " + std::to_string(2.5 + k.lead) +
                               " -map 0:v -map 1:a " + (k.lead > 0 ? "-fps_mode passthrough " : "");
    const QString name = dir + "/" + QString::fromStdString(KindName(k));
    if (ps) {
        const char* sound = k.sound == Sound::Ac3 ? "-c:a ac3 -b:a 192k" : k.sound == Sound::Mp2 ? "-c:a mp2 -b:a 192k"
                                                                                                  : "-c:a pcm_dvd -sample_fmt s16";
        const QString out = name + ".MOD";
        RunCommand("ffmpeg -nostdin -v error -y " + inputs + "-c:v mpeg2video -b:v 3M -maxrate 9M -bufsize 1835k -g 12 " +
                   sound + " -f dvd -muxrate 10080000 -packetsize 2048 " + Quoted(out) + " 2>/dev/null");
        // Camera packs in place of the navigation packs, as the burn-in needs a record for every picture.
        std::vector<uint8_t> b = pstest::ReadAll(out.toStdString());
        EXPECT_GT(pstest::InjectCameraPacks(b), 0);
        EXPECT_TRUE(pstest::WriteAll(out.toStdString(), b));
        if (k.cut) {
            // The whole file stays beside the cut one (as Prepare's oracle).
            const int64_t skip = pstest::CutPack(b, pstest::CutAt::Gop);
            EXPECT_GT(skip, 0);
            const QString whole = WholeOf(out);
            QFile::remove(whole);
            QFile::rename(out, whole);
            RunCommand("dd bs=2048 skip=" + std::to_string(skip) + " if=" + Quoted(whole) + " of=" + Quoted(out) +
                       " 2>/dev/null");
        }
        return out;
    }
    const QString ts = name + ".ts", clip = name + ".m2ts";
    RunCommand("ffmpeg -nostdin -v error -y " + inputs +
               "-c:v libx264 -preset ultrafast -profile:v high -level 4.0 -pix_fmt yuv420p -g 12 -bf 2 "
               "-x264-params aud=1:8x8dct=1 -bsf:v filter_units=remove_types=6 -c:a ac3 -b:a 192k -ac 2 -f mpegts "
               "-streamid 0:0x1011 -streamid 1:0x1100 " +
               Quoted(ts));
    RunCommand("python3 " + vokt::test::ShellQuoted(vokt::test::SourcePath("tests/media/avchd_clip.py")) + " " +
               Quoted(ts) + " " + Quoted(clip) + " --start '2024-05-01 10:00:00'");
    QFile::remove(ts);
    return clip;
}

// What FFmpeg's decode of a file shows: when the first white picture and the beep start, on one clock.
using Decoded = vokt::test::FlashAndBeep;
Decoded Decode(const QString& path, const QString& scratch) { return vokt::test::DecodeFlashAndBeep(path, scratch); }

double StartOf(const QString& path, const char* stream)
{
    return std::atof(RunCommand("ffprobe -v error -select_streams " + std::string(stream) +
                                " -show_entries stream=start_time -of csv=p=0 " + Quoted(path) + " 2>/dev/null")
                         .c_str());
}

enum Output { kAviPcm, kAviAsItIs, kMpg, kMpgDvd, kWmv, kOverlay, kOverlayAsItIs };

const char* OutputName(Output o)
{
    switch (o) {
    case kAviPcm: return "AVI, sound as PCM";
    case kAviAsItIs: return "AVI, sound as it is";
    case kMpg: return "MPG";
    case kMpgDvd: return "MPG for DVD";
    case kWmv: return "WMV";
    case kOverlay: return "transparent overlay, sound as PCM";
    case kOverlayAsItIs: return "transparent overlay, sound as it is";
    }
    return "";
}

const char* Extension(Output o) { return o == kWmv ? ".wmv" : o == kMpg || o == kMpgDvd ? ".mpg" : ".avi"; }

// Burn-ins of the date and time, small where the type allows, with the sound kept.
void ChooseOutput(AppSettings& s, Output o)
{
    s.BurnItem = 0x30;
    s.BurnTBG = o == kOverlay || o == kOverlayAsItIs;
    s.BurnCompName = QStringLiteral("Uncompressed");
    s.BurnAviResize = 1;
    s.BurnAviResizeW = 320;
    s.BurnAviResizeH = 176;
    s.BurnIA = s.BurnWmvIA = s.BurnMpgIA = s.BurnMpgDvdIA = 1;
    s.BurnUAD = o == kAviPcm || o == kOverlay;
    s.BurnWmvUAD = 1;
    s.BurnWmvResize = 1;
    s.BurnWmvResizeW = 320;
    s.BurnWmvResizeH = 176;
    s.BurnFType = o == kAviPcm || o == kAviAsItIs || o == kOverlay || o == kOverlayAsItIs ? 0
                  : o == kWmv                                                             ? 1
                  : o == kMpg                                                             ? 2
                                                                                          : 3;
}

// A source with the offsets FFmpeg decodes from it.
struct Source {
    SourceKind kind;
    QString path;
    Decoded decoded;
    double soundLead = 0; // seconds from the first sound unit's start to the first picture (negative: after it)
    double soundEnd = 0;  // where the source's sound ends, from its first picture
    double picture = 0;   // the first picture's time on the decode's clock
    // The sound unit (FFmpeg's packet) playing at the first picture: how long before the picture it starts
    // (0 when the sound starts after the picture), and a unit's length.
    double unitLead = 0, unit = 0;
};

Source Prepare(const QString& dir, const SourceKind& k)
{
    Source s{k, MakeSource(dir, k), {}, 0, 0, 0};
    s.decoded = Decode(s.path, dir);
    if (k.cut) {
        // FFmpeg gives the first packet's time to the piece of a frame before the first whole one, so its
        // decode of the cut file plays all of the sound a frame late; the file it was cut from has the beep
        // where it is.
        const Decoded whole = Decode(WholeOf(s.path), dir);
        QFile::remove(WholeOf(s.path));
        const double late = (s.decoded.beep - s.decoded.flash) - (whole.beep - whole.flash);
        s.decoded.beep -= late;
        s.decoded.soundEnd -= late;
    }
    const double v = StartOf(s.path, "v:0"), a = StartOf(s.path, "a:0");
    s.soundLead = v - a;
    // The decode's clock starts at the earlier stream.
    s.picture = v - std::min(v, a);
    s.soundEnd = s.decoded.soundEnd - s.picture;
    const std::string packets = RunCommand("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time,"
                                           "duration_time -of csv=p=0 " + Quoted(s.path) + " 2>/dev/null");
    for (const QString& line : QString::fromStdString(packets).split('\n', Qt::SkipEmptyParts)) {
        const double pts = line.section(',', 0, 0).toDouble(), d = line.section(',', 1, 1).toDouble();
        if (pts + d > v + 1e-6) {
            s.unitLead = std::max(0.0, v - pts);
            s.unit = d;
            break;
        }
    }
    EXPECT_GT(s.unit, 0.0) << "no sound unit at the first picture";
    return s;
}

// MediaInfo's number (a stream's delay or duration, milliseconds) of a file, as the second reader of the
// outputs' sound; NaN when it says none.
double MediaInfoMs(const QString& path, const char* inform)
{
    const std::string v =
        RunCommand("mediainfo --Inform='" + std::string(inform) + "' " + Quoted(path) + " 2>/dev/null");
    return v.find_first_of("0123456789") == std::string::npos ? std::nan("") : std::atof(v.c_str());
}

// The output's sound against its picture, as the source's: the offset between flash and beep within 2 ms
// (the faults were 5 ms and more); copied AC-3 starts with the unit playing at the first picture (the units
// that end before it are left out), so the beep comes as late as that unit starts early, and units that start
// after it keep their own time (an AVCHD clip's AVI stream counts whole AC-3 frames, so its start is the
// nearest frame's). The output's sound runs from its first picture to the end of the source's, within one
// sound unit; MediaInfo reads the copy as starting with the file and lasting as long.
void ExpectInStep(const Source& src, Output o, const QString& output, const QString& scratch)
{
    ASSERT_TRUE(QFileInfo::exists(output)) << output.toStdString();
    ASSERT_GT(src.decoded.flash, 0);
    ASSERT_GT(src.decoded.beep, 0);
    const Decoded out = Decode(output, scratch);
    const bool copied = (o == kAviAsItIs || o == kOverlayAsItIs) && src.kind.sound == Sound::Ac3;
    const double lead = copied ? src.unitLead : 0.0;
    if (copied && src.soundLead > 0) {
        EXPECT_NEAR(MediaInfoMs(output, "Audio;%Delay%"), 0.0, 0.5) << "MediaInfo: the copy starts late";
        EXPECT_NEAR(MediaInfoMs(output, "Audio;%Duration%") / 1000, src.soundEnd + lead, src.unit + 0.002)
            << "MediaInfo: the copy does not start with the unit playing at the first picture";
    }
    if (o == kOverlay || o == kOverlayAsItIs) {
        // The overlay's pictures are transparent: its first is the source's first, and the beep comes as long
        // after it as in the source.
        ASSERT_GT(out.beep, 0) << "no beep in " << output.toStdString();
        EXPECT_NEAR(out.beep, src.decoded.beep - src.picture + lead, 0.002) << "sound off the overlay's pictures";
        EXPECT_NEAR(out.soundEnd, src.soundEnd + lead, 0.035) << "sound lost or added at the start or the end";
        return;
    }
    ASSERT_GT(out.flash, 0) << "no flash in " << output.toStdString();
    ASSERT_GT(out.beep, 0) << "no beep in " << output.toStdString();
    const double expected = src.decoded.offsetMs() + lead * 1000.0;
    const bool wholeFrames = copied && src.soundLead < 0 && src.kind.family == Family::Avchd;
    EXPECT_NEAR(out.offsetMs(), expected, wholeFrames ? 1536.0 / 48 / 2 + 0.5 : 2.0)
        << "sound " << (out.offsetMs() < expected ? "early" : "late") << " by " << std::abs(out.offsetMs() - expected)
        << " ms";
    if (o == kAviPcm || o == kAviAsItIs) {
        // AVI plays both from the file's start: the sound's length is where it ends after the first picture.
        const double expectedEnd = src.soundEnd + lead;
        EXPECT_NEAR(out.soundEnd, expectedEnd, 0.035) << "sound lost or added at the start or the end";
    }
}

class SyncWindow : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;

protected:
    bool ConfirmBurnIn(bool, bool) override { return true; }
};

struct WindowFixture {
    explicit WindowFixture(const std::string& name)
        : dir(QDir(QString::fromStdString(vokt::test::ScratchDir(name))).absolutePath()),
          profile(dir + "/vokt-pro.ini"), dlg(std::make_unique<SyncWindow>(profile))
    {
        QueryOsVersion();
        dlg->SetScreenSizeForLayout(QSize(1600, 1000));
        dlg->OnInitDialog();
        dlg->show();
        vokt::test::UseStockDecoders(dlg->Settings());
        boxes.Clear();
    }
    bool Open(const QString& path, Family f)
    {
        dlg->SetRequestedPath(path);
        const bool opened = dlg->OpenMediaFileFrom(false) == 0 &&
                            (f == Family::Ps ? dlg->PSGraph() != nullptr : dlg->AVCGraph() != nullptr);
        boxes.Clear();
        return opened;
    }
    bool Said(const QString& text) const
    {
        for (const auto& r : boxes.Requests())
            if (r.text == text) return true;
        return false;
    }
    QString Texts() const
    {
        QStringList t;
        for (const auto& r : boxes.Requests()) t << r.caption + ": " + r.text;
        return t.join(" | ");
    }
    QString dir;
    CProfileStore profile;
    CMessageBoxRecorder boxes{IDYES};
    std::unique_ptr<SyncWindow> dlg;
};

struct Row {
    SourceKind kind;
    std::vector<Output> outputs;
};

const std::vector<Output> kDecodedOnly = {kAviPcm, kMpg, kMpgDvd, kWmv};
const std::vector<Output> kEveryOutput = {kAviPcm, kAviAsItIs, kMpg, kMpgDvd, kWmv};

// Tools > Burn-In Metadata of the open file into `output`, to its completion.
void BurnOneFromTools(WindowFixture& f, const QString& output)
{
    QFile::remove(output);
    f.boxes.Clear();
    vokt::test::ChooseInNextFileDialog(output);
    f.dlg->CommandAction(ID_BURN_METADATA)->trigger();
    ASSERT_NE(f.dlg->ProgressWindow(), nullptr) << f.Texts().toStdString();
    ASSERT_TRUE(vokt::test::WaitFor([&] { return !f.dlg->HasJob(); }, 180000));
    ASSERT_TRUE(f.Said("Burn-in complete.")) << f.Texts().toStdString();
}

void BurnFromTools(const std::string& name, const std::vector<Row>& rows)
{
    WindowFixture f(name);
    for (const Row& row : rows) {
        SCOPED_TRACE(KindName(row.kind));
        const Source src = Prepare(f.dir, row.kind);
        ASSERT_TRUE(f.Open(src.path, row.kind.family)) << src.path.toStdString();
        for (Output o : row.outputs) {
            SCOPED_TRACE(OutputName(o));
            ChooseOutput(f.dlg->Settings(), o);
            const QString output = f.dir + "/" + QString::fromStdString(KindName(row.kind)) + "-" +
                                   QString::number(int(o)) + Extension(o);
            ASSERT_NO_FATAL_FAILURE(BurnOneFromTools(f, output));
            ExpectInStep(src, o, output, f.dir);
        }
    }
}

// The batch run burns `paths` into each of `outputs` in turn (the output folder emptied before each) and
// hands each input's output file to `check` with the input's place in `paths`.
void BatchBurnIns(vokt::test::BatchWindowRun& r, const QStringList& paths, const std::vector<Output>& outputs,
                  const std::function<void(Output, qsizetype, const QString&)>& check)
{
    r.owner.choices = {paths};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), paths.size());
    AppSettings& s = r.owner.settings;
    vokt::test::UseStockDecoders(s);
    const QString done = paths.size() == 1
                             ? QStringLiteral("1 file successfully processed, 0 failed")
                             : QStringLiteral("%1 files successfully processed, 0 failed").arg(paths.size());
    for (Output o : outputs) {
        SCOPED_TRACE(OutputName(o));
        for (const QString& name : QDir(r.out).entryList(QDir::Files | QDir::Hidden)) QFile::remove(r.out + "/" + name);
        ChooseOutput(s, o);
        ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_BURNIN_METADATA));
        const QString log = r.Log();
        ASSERT_TRUE(log.contains(done)) << log.toStdString();
        for (qsizetype i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(paths[i].toStdString());
            check(o, i, r.out + "/" + QFileInfo(paths[i]).completeBaseName() + "-burn" + Extension(o));
        }
    }
}

} // namespace

// The cases alternate between the program's two shards: the AC-3 ones on one, the rest on the other.
// A file cut with `dd` at a pack boundary starts inside an AC-3 frame: the first packet's pointer places the
// first whole frame in that packet only, and every output keeps the sound (it was silent throughout).
TEST(PsSoundSync, ProgramStreamAc3BurnInsKeepSoundWithPicture)
{
    std::vector<Output> cut = kEveryOutput;
    cut.insert(cut.end(), {kOverlay, kOverlayAsItIs});
    BurnFromTools("pssync-ps-ac3", {{{Family::Ps, Sound::Ac3, true}, kEveryOutput},
                                    {{Family::Ps, Sound::Ac3, false}, kEveryOutput},
                                    {{Family::Ps, Sound::Ac3, true, 0, 0, true}, cut}});
}

TEST(PsSoundSync, ProgramStreamMpegAndLpcmBurnInsKeepSoundWithPicture)
{
    BurnFromTools("pssync-ps-pcm", {{{Family::Ps, Sound::Mp2, true}, kDecodedOnly},
                                    {{Family::Ps, Sound::Mp2, false}, kDecodedOnly},
                                    {{Family::Ps, Sound::Lpcm, true}, kDecodedOnly},
                                    {{Family::Ps, Sound::Lpcm, false}, kDecodedOnly}});
}

TEST(PsSoundSync, AvchdBurnInsKeepSoundWithPicture)
{
    BurnFromTools("pssync-avchd", {{{Family::Avchd, Sound::Ac3, true}, kEveryOutput},
                                   {{Family::Avchd, Sound::Ac3, false}, kEveryOutput}});
}

// Sound that starts 50 ms after the first picture, in a PAL program stream and an NTSC AVCHD clip with
// AC-3: into AVI (decoded, and copied as it is) and the transparent overlay it keeps its place, as it does
// into MPG, MPG for DVD and WMV.
TEST(PsSoundSync, SoundThatStartsAfterThePictureKeepsItsPlace)
{
    std::vector<Output> outputs = kEveryOutput;
    outputs.push_back(kOverlay);
    BurnFromTools("pssync-late", {{{Family::Ps, Sound::Ac3, true, 0.05}, outputs},
                                  {{Family::Avchd, Sound::Ac3, false, 0.05}, outputs}});
}

// Sound that starts before the first picture (as a camera that starts recording sound first leaves it), 700 ms
// and a short lead of two units or so, starts with the picture in every output of the Tools command: decoded
// sound from the first picture's own time, AC-3 copied as it is from the unit playing at that time. LPCM that
// leads by a second or more (its first GOP further in than the first block read) runs on by its bytes from
// the file's first packet, as FFmpeg decodes it, not from the time stamp of the first packet read, which the
// muxer stamped 8 to 10 ms late.
TEST(PsSoundSync, ProgramStreamSoundThatStartsBeforeThePictureStartsWithIt)
{
    std::vector<Output> ac3 = kEveryOutput, mp2 = kDecodedOnly;
    ac3.insert(ac3.end(), {kOverlay, kOverlayAsItIs});
    mp2.push_back(kOverlay);
    BurnFromTools("pssync-lead-ps", {{{Family::Ps, Sound::Ac3, true, 0, 0.7}, ac3},
                                     {{Family::Ps, Sound::Mp2, true, 0, 0.7}, mp2},
                                     {{Family::Ps, Sound::Ac3, false, 0, 0.06}, ac3},
                                     {{Family::Ps, Sound::Mp2, false, 0, 0.05}, mp2},
                                     {{Family::Ps, Sound::Lpcm, true, 0, 1.0}, mp2},
                                     {{Family::Ps, Sound::Lpcm, false, 0, 2.0}, {kAviPcm, kMpg}}});
}

TEST(PsSoundSync, AvchdSoundThatStartsBeforeThePictureStartsWithIt)
{
    std::vector<Output> outputs = kEveryOutput;
    outputs.insert(outputs.end(), {kOverlay, kOverlayAsItIs});
    BurnFromTools("pssync-lead-avchd", {{{Family::Avchd, Sound::Ac3, true, 0, 0.7}, outputs},
                                        {{Family::Avchd, Sound::Ac3, false, 0, 0.06}, outputs}});
}

// The batch run sets its burn-ins up as the Tools command does: a 25 fps program stream with MPEG audio,
// an AVCHD clip, a program stream whose sound starts after its first picture and one cut at a pack
// boundary, to AVI with the sound as PCM and to MPG.
TEST(PsSoundSync, BatchBurnInsKeepSoundWithPicture)
{
    using namespace vokt::test;
    BatchWindowRun r("pssync-batch");
    const Source sources[] = {Prepare(r.in, {Family::Ps, Sound::Mp2, true}),
                              Prepare(r.in, {Family::Avchd, Sound::Ac3, true}),
                              Prepare(r.in, {Family::Ps, Sound::Ac3, false, 0.05}),
                              Prepare(r.in, {Family::Ps, Sound::Ac3, true, 0, 0, true})};
    BatchBurnIns(r, {sources[0].path, sources[1].path, sources[2].path, sources[3].path}, {kAviPcm, kMpg},
                 [&](Output o, qsizetype i, const QString& output) { ExpectInStep(sources[i], o, output, r.dir); });
}

// ---- two recordings joined into one file ----------------------------------------------------------------

namespace {

// A PAL DVD-style program stream of two recordings joined as `cat` joins them (the second one's clock starts
// again at its own beginning), camera packs in place of the navigation packs: each recording 4 s long, white
// for one frame at 1.00 s while a 1 kHz beep starts. The recording alone stays beside it.
struct JoinedRecordings {
    QString path, recording;
    vokt::test::FlashesAndBeeps one; // FFmpeg's decode of the recording alone
    double length = 4.0;             // seconds of one recording's pictures
    double soundLead = 0;            // the recording's sound start before its first picture
    double picture = 0;              // the recording's first picture on its decode's clock
};

// `raise`: seconds the second recording's clock is raised by (a recorder whose clock ran on between them).
JoinedRecordings PrepareJoined(const QString& dir, double raise = 0)
{
    JoinedRecordings j;
    j.recording = dir + "/recording.MOD";
    j.path = dir + "/joined.MOD";
    RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i \"testsrc2=size=352x288:rate=25,drawbox=w=iw:h=ih:color=white:"
               "t=fill:enable='between(t,1.0,1.03)'\" -f lavfi -i \"aevalsrc='if(between(t,1.0,1.06),"
               "0.7*sin(2*PI*1000*t),0)':s=48000:c=stereo\" -t 4 -map 0:v -map 1:a -c:v mpeg2video -b:v 3M "
               "-maxrate 9M -bufsize 1835k -g 12 -c:a ac3 -b:a 192k -f dvd -muxrate 10080000 -packetsize 2048 "
               "-threads 1 " +
               Quoted(j.recording) + " 2>/dev/null");
    std::vector<uint8_t> one = pstest::ReadAll(j.recording.toStdString());
    std::vector<uint8_t> two = one, second = one;
    pstest::RaiseClock(second, std::llround(raise * 90000));
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_GT(pstest::InjectCameraPacks(two), 0);
    EXPECT_TRUE(pstest::WriteAll(j.path.toStdString(), two));
    j.one = vokt::test::DecodeFlashesAndBeeps(j.recording, dir);
    const double v = StartOf(j.recording, "v:0"), a = StartOf(j.recording, "a:0");
    j.soundLead = v - a;
    j.picture = v - std::min(v, a);
    return j;
}

// Each recording of the output keeps its sound with its picture as FFmpeg decodes the recording alone, and
// the second one follows the first without a gap, pictures and sound alike.
void ExpectJoinedInStep(const JoinedRecordings& src, Output o, const QString& output, const QString& scratch)
{
    ASSERT_TRUE(QFileInfo::exists(output)) << output.toStdString();
    ASSERT_EQ(src.one.flashes.size(), 1u);
    ASSERT_EQ(src.one.beeps.size(), 1u);
    const vokt::test::FlashesAndBeeps out = vokt::test::DecodeFlashesAndBeeps(output, scratch);
    ASSERT_EQ(out.beeps.size(), 2u) << output.toStdString();
    EXPECT_NEAR(out.beeps[1] - out.beeps[0], src.length, 0.002) << "sound lost or added at the join";
    if (o == kOverlay) {
        // Transparent pictures: the overlay's first is the recording's first, and the beeps come as long after
        // it as in the recording; the pictures go on across the join as they do within a recording.
        EXPECT_NEAR(out.beeps[0], src.one.beeps[0] - src.picture, 0.002) << "sound off the overlay's pictures";
        EXPECT_EQ(vokt::test::FfprobeCount(output.toStdString()), 2 * int64_t(std::lround(src.length * 25)));
        return;
    }
    ASSERT_EQ(out.flashes.size(), 2u) << output.toStdString();
    EXPECT_NEAR(out.flashes[1] - out.flashes[0], src.length, 0.002) << "pictures lost or added at the join";
    const bool copied = o == kAviAsItIs;
    const double lead = copied ? std::max(src.soundLead, 0.0) : 0.0;
    const double expected = (src.one.beeps[0] - src.one.flashes[0] + lead) * 1000.0;
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k == 0 ? "first recording" : "second recording");
        const double offset = (out.beeps[k] - out.flashes[k]) * 1000.0;
        EXPECT_NEAR(offset, expected, 2.0) << "sound " << (offset < expected ? "early" : "late") << " by "
                                           << std::abs(offset - expected) << " ms";
    }
}

} // namespace

// ---- Two recordings joined in one file ----
// Two 1 s AVCHD clips whose clocks lie 490 s apart, joined as `cat` joins them: after the join the pictures
// and the sound go on from one point on one clock, and each recording's beep comes as long after its flash
// as in FFmpeg's decode of that clip before the join.

namespace {

struct JoinedKind {
    bool pal;
    double clockGap; // seconds between the clocks of the two clips
};

std::string JoinedName(const JoinedKind& k)
{
    return std::string("avchd_joined") + (k.pal ? "_25" : "_2997");
}

// One recording of a joined file: FFmpeg's decode of the clip as it was before the join.
struct JoinedClip {
    Decoded decoded;
    double soundLead = 0; // as Source's
    double picture = 0;   // the first picture's time on the decode's clock
    double soundEnd = 0;  // where the clip's sound ends, from its first picture
    size_t pictures = 0;
};

struct JoinedSource {
    JoinedKind kind;
    QString path;
    std::vector<JoinedClip> recordings;
    double frame = 0;   // seconds a picture lasts
    double seconds = 0; // the recordings' pictures end to end
    size_t Pictures() const { return size_t(std::llround(seconds / frame)); }
};

// A 1 s clip, white for one picture while a 1 kHz beep starts at `flash` seconds, its clock starting at
// `clock` seconds, laid out as a camera lays it out (one sound unit a PES).
QString MakeAvchdClip(const QString& name, const JoinedKind& k, double flash, double clock)
{
    const std::string f = std::to_string(flash);
    const std::string inputs = std::string("-f lavfi -i \"testsrc2=size=640x360:rate=") +
                               (k.pal ? "25" : "30000/1001") +
                               ",drawbox=w=iw:h=ih:color=white:t=fill:enable='between(t," + f + "," + f +
                               "+0.03)'\" -f lavfi -i \"aevalsrc='if(between(t," + f + "," + f +
                               "+0.06),0.7*sin(2*PI*1000*t),0)':s=48000:c=stereo\" -t 1 -map 0:v -map 1:a ";
    const QString ts = name + ".ts", clip = name + ".m2ts";
    RunCommand("ffmpeg -nostdin -v error -y " + inputs +
               "-c:v libx264 -preset ultrafast -profile:v high -level 4.0 -pix_fmt yuv420p -g 12 -bf 2 "
               "-x264-params aud=1:8x8dct=1 -bsf:v filter_units=remove_types=6 " +
               "-c:a ac3 -b:a 192k -ac 2 -f mpegts -pes_payload_size 0 -streamid 0:0x1011 -streamid 1:0x1100 " +
               Quoted(ts));
    RunCommand("python3 " + vokt::test::ShellQuoted(vokt::test::SourcePath("tests/media/avchd_clip.py")) + " " +
               Quoted(ts) + " " + Quoted(clip) + " --start '2024-05-01 10:00:00' --pts-base " +
               std::to_string(std::llround(clock * 90000)) + (k.pal ? "" : " --rate 30000/1001"));
    QFile::remove(ts);
    return clip;
}

JoinedSource PrepareAvchdJoined(const QString& dir, const JoinedKind& k)
{
    JoinedSource s{k, dir + "/" + QString::fromStdString(JoinedName(k)) + ".m2ts", {}, k.pal ? 0.04 : 1.001 / 30, 0};
    const double flashes[] = {0.4, 0.6};
    QStringList clips;
    for (int i = 0; i < 2; ++i) {
        const QString clip = MakeAvchdClip(dir + "/" + QString::fromStdString(JoinedName(k)) + "_" + QString::number(i), k,
                                      flashes[i], 10.0 + i * k.clockGap);
        clips << clip;
        JoinedClip r;
        r.decoded = Decode(clip, dir);
        const double v = StartOf(clip, "v:0"), a = StartOf(clip, "a:0");
        r.soundLead = v - a;
        r.picture = v - std::min(v, a);
        r.soundEnd = r.decoded.soundEnd - r.picture;
        r.pictures = vokt::test::FfprobePictureTimes(clip.toStdString()).size();
        s.seconds += double(r.pictures) * s.frame;
        s.recordings.push_back(r);
    }
    QFile::remove(s.path);
    RunCommand("cat " + Quoted(clips[0]) + " " + Quoted(clips[1]) + " > " + Quoted(s.path));
    return s;
}

// The output of a joined source: every picture once, one after the other without a hole (ffprobe's
// times); each recording's beep as far from its flash as in its clip (within 2 ms of decoded sound; copied
// AC-3 units keep the first clip's lead on the picture, within half a unit at the join, where whole units
// meet); the sound runs to the end of the second clip's sound.
void ExpectAvchdJoinedInStep(const JoinedSource& src, Output o, const QString& output, const QString& scratch)
{
    ASSERT_TRUE(QFileInfo::exists(output)) << output.toStdString();
    const std::vector<double> times = vokt::test::FfprobePictureTimes(output.toStdString());
    ASSERT_FALSE(times.empty()) << "no pictures in " << output.toStdString();
    EXPECT_EQ(times.size(), src.Pictures()) << "pictures lost or added";
    double hole = 0;
    for (size_t i = 1; i < times.size(); ++i) hole = std::max(hole, times[i] - times[i - 1] - src.frame);
    EXPECT_LT(hole, src.frame / 2) << "a hole of " << hole << " s between the pictures";
    EXPECT_NEAR(times.back() - times.front() + src.frame, src.seconds, src.frame / 2) << "the pictures' length";

    const vokt::test::FlashesAndBeeps out = vokt::test::DecodeFlashesAndBeeps(output, scratch);
    ASSERT_EQ(out.beeps.size(), 2u) << "beeps in " << output.toStdString();
    const JoinedClip& second = src.recordings[1];
    // Where the second recording's first picture comes after the first one's.
    const double join = double(src.recordings[0].pictures) * src.frame;
    if (o == kOverlay) {
        for (size_t k = 0; k < 2; ++k) {
            const JoinedClip& r = src.recordings[k];
            EXPECT_NEAR(out.beeps[k], (k ? join : 0.0) + r.decoded.beep - r.picture, 0.002)
                << "recording " << k + 1 << ": sound off the overlay's pictures";
        }
        EXPECT_NEAR(out.soundEnd, join + second.soundEnd, 0.035) << "sound lost or added";
        return;
    }
    ASSERT_EQ(out.flashes.size(), 2u) << "flashes in " << output.toStdString();
    const bool copied = o == kAviAsItIs;
    const double lead = copied ? std::max(src.recordings[0].soundLead, 0.0) : 0.0;
    for (size_t k = 0; k < 2; ++k) {
        const double expected = src.recordings[k].decoded.offsetMs() + lead * 1000.0;
        const double tolerance = copied && k > 0 ? 1536.0 / 48 / 2 + 0.5 : 2.0;
        const double offset = (out.beeps[k] - out.flashes[k]) * 1000.0;
        EXPECT_NEAR(offset, expected, tolerance) << "recording " << k + 1 << ": sound "
                                                 << (offset < expected ? "early" : "late") << " by "
                                                 << std::abs(offset - expected) << " ms";
    }
    if (o == kAviPcm || o == kAviAsItIs) {
        EXPECT_NEAR(out.soundEnd, join + second.soundEnd + lead, copied ? 0.035 + 0.016 : 0.035)
            << "sound lost or added";
    }
}

struct JoinedRow {
    JoinedKind kind;
    std::vector<Output> outputs;
};

const std::vector<Output> kJoinedOutputs = {kAviPcm, kAviAsItIs, kMpg, kMpgDvd, kWmv, kOverlay};

QString JoinedOutput(const QString& dir, const JoinedKind& k, Output o)
{
    return dir + "/" + QString::fromStdString(JoinedName(k)) + "-" + QString::number(int(o)) + Extension(o);
}

void BurnAvchdJoinedFromTools(const std::string& name, const std::vector<JoinedRow>& rows)
{
    WindowFixture f(name);
    for (const JoinedRow& row : rows) {
        SCOPED_TRACE(JoinedName(row.kind));
        const JoinedSource src = PrepareAvchdJoined(f.dir, row.kind);
        f.boxes.Clear();
        f.dlg->SetRequestedPath(src.path);
        ASSERT_TRUE(f.dlg->OpenMediaFileFrom(false) == 0 && f.dlg->AVCGraph()) << f.Texts().toStdString();
        f.boxes.Clear();
        for (Output o : row.outputs) {
            SCOPED_TRACE(OutputName(o));
            ChooseOutput(f.dlg->Settings(), o);
            const QString output = JoinedOutput(f.dir, row.kind, o);
            ASSERT_NO_FATAL_FAILURE(BurnOneFromTools(f, output));
            ExpectAvchdJoinedInStep(src, o, output, f.dir);
        }
    }
}

} // namespace

// Two recordings joined with `cat`: through Tools > Burn-In Metadata into every output type and the
// transparent overlay, each recording's flash and beep are as far apart as FFmpeg decodes them from the
// recording alone, and the second recording goes on where the first ends.
TEST(PsSoundSync, JoinedRecordingsEachKeepSoundWithPicture)
{
    WindowFixture f("pssync-joined");
    const JoinedRecordings src = PrepareJoined(f.dir);
    ASSERT_TRUE(f.Open(src.path, Family::Ps)) << src.path.toStdString();
    std::vector<Output> outputs = kEveryOutput;
    outputs.push_back(kOverlay);
    for (Output o : outputs) {
        SCOPED_TRACE(OutputName(o));
        ChooseOutput(f.dlg->Settings(), o);
        const QString output = f.dir + "/joined-" + QString::number(int(o)) + Extension(o);
        ASSERT_NO_FATAL_FAILURE(BurnOneFromTools(f, output));
        ExpectJoinedInStep(src, o, output, f.dir);
    }
}

// The batch run burns the same file into every output type and the overlay with the same result.
TEST(PsSoundSync, BatchBurnInsOfJoinedRecordingsKeepSoundWithPicture)
{
    using namespace vokt::test;
    BatchWindowRun r("pssync-joined-batch");
    const JoinedRecordings src = PrepareJoined(r.in);
    QFile::remove(src.recording); // the batch takes the joined file alone
    BatchBurnIns(r, {src.path}, {kAviPcm, kAviAsItIs, kMpg, kMpgDvd, kWmv, kOverlay},
                 [&](Output o, qsizetype, const QString& output) { ExpectJoinedInStep(src, o, output, r.dir); });
}

// Two recordings whose clock jumps 20 s forward at the join, as a disc recorder joins them: the second
// recording goes on where the first ends, its sound with its pictures, through Tools into the outputs that
// follow the pictures' clock, and through the batch run.
TEST(PsSoundSync, RecordingsWhoseClockJumpsForwardAreJoinedToo)
{
    WindowFixture f("pssync-joined-forward");
    const JoinedRecordings src = PrepareJoined(f.dir, 20);
    ASSERT_TRUE(f.Open(src.path, Family::Ps)) << src.path.toStdString();
    for (Output o : {kAviPcm, kMpg, kMpgDvd, kWmv, kOverlay}) {
        SCOPED_TRACE(OutputName(o));
        ChooseOutput(f.dlg->Settings(), o);
        const QString output = f.dir + "/forward-" + QString::number(int(o)) + Extension(o);
        ASSERT_NO_FATAL_FAILURE(BurnOneFromTools(f, output));
        ExpectJoinedInStep(src, o, output, f.dir);
    }
}

TEST(PsSoundSync, BatchBurnInsOfRecordingsWhoseClockJumpsForwardJoinThem)
{
    using namespace vokt::test;
    BatchWindowRun r("pssync-joined-forward-batch");
    const JoinedRecordings src = PrepareJoined(r.in, 20);
    QFile::remove(src.recording);
    BatchBurnIns(r, {src.path}, {kMpg, kWmv},
                 [&](Output o, qsizetype, const QString& output) { ExpectJoinedInStep(src, o, output, r.dir); });
}

// The fault was a hole as long as the clocks' jump in MPG, MPG for DVD and WMV (a still picture for eight
// minutes, then the rest without sound).
TEST(PsSoundSync, AvchdJoinedRecordingsBurnIntoOnePictureAndSoundClock)
{
    BurnAvchdJoinedFromTools("pssync-avchd-joined", {{{true, 490}, kJoinedOutputs}});
}

// The batch run: the joined clip at 29.97 pictures a second, to AVI with the sound as PCM, MPG and WMV.
TEST(PsSoundSync, BatchAvchdJoinedRecordingsBurnIntoOnePictureAndSoundClock)
{
    using namespace vokt::test;
    BatchWindowRun r("pssync-avchd-joined-batch");
    const JoinedSource src = PrepareAvchdJoined(r.in, {false, 490});
    BatchBurnIns(r, {src.path}, {kAviPcm, kMpg, kWmv},
                 [&](Output o, qsizetype, const QString& output) { ExpectAvchdJoinedInStep(src, o, output, r.dir); });
}

// The batch run's burn-ins and overlays of sources whose sound starts before the first picture start the
// sound with the picture as the Tools command's do: a program stream with AC-3, one with MPEG audio and an
// AVCHD clip 700 ms, and a program stream with LPCM 1.5 s.
TEST(PsSoundSync, BatchSoundThatStartsBeforeThePictureStartsWithIt)
{
    using namespace vokt::test;
    BatchWindowRun r("pssync-lead-batch");
    const Source sources[] = {Prepare(r.in, {Family::Ps, Sound::Ac3, true, 0, 0.7}),
                              Prepare(r.in, {Family::Ps, Sound::Mp2, false, 0, 0.7}),
                              Prepare(r.in, {Family::Avchd, Sound::Ac3, true, 0, 0.7}),
                              Prepare(r.in, {Family::Ps, Sound::Lpcm, false, 0, 1.5})};
    BatchBurnIns(r, {sources[0].path, sources[1].path, sources[2].path, sources[3].path},
                 {kAviPcm, kAviAsItIs, kMpg, kOverlay, kOverlayAsItIs},
                 [&](Output o, qsizetype i, const QString& output) { ExpectInStep(sources[i], o, output, r.dir); });
}
