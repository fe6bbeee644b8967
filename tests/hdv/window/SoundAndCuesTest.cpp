// HDV files of every picture rate HDV has (1080 lines at 29.97 and 25 pictures a second, 720 lines at
// 59.94 and 29.97), made by the test media maker with white-noise sound whose first frame starts before
// the first picture and a shutter that changes part way, run as a user runs them: the main window's Tools
// commands and the batch run.
// - The subtitle cues say the shutter speed the CSV export says for the picture each cue starts at; a file
//   of two recordings joined gives every picture its row and cue in order, each with its own recording's values.
// - The burn-ins' sound is FFmpeg's decode of the file from the first picture's time on, sample for sample
//   in step with the pictures, to its end: measured in the output against FFmpeg's decode of the input.
//   A file whose sound starts after its first picture (made here, 1080/29.97) keeps it there: in AVI, which
//   plays each stream from the file's start, silence comes before it.
#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QPushButton>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/VOKTDlg.h"
#include "batch/BatchOperation.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "platform/codecs/CodecIds.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/common/FlashAndBeep.h"
#include "tests/common/SrtCues.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/hdv/jobs/HdvJobSupport.h"

using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ShellQuoted;

namespace {

constexpr int kJobLimitMs = hdvjobs::kJobHangMs;

struct SyncMedium {
    const char* file;
    double fps;
    const char* shutters; // the CSV's shutter texts of the file's two values, where the test checks them
    // The first picture's time from the file's first clock reference is a whole number of frames (the
    // 25-picture file's is three and a half, which the frame-grid writers must keep).
    bool wholeFrames;
};
const SyncMedium kMedia[] = {
    {"hdvsync1080.m2t", 30000.0 / 1001, "", true},
    {"hdvsync1080_25.m2t", 25.0, "500 60", false},
    {"hdvsync720.m2t", 60000.0 / 1001, "", true},
    {"hdvsync720_30p.m2t", 30000.0 / 1001, "", true},
};

class SyncDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;

protected:
    bool ConfirmBurnIn(bool, bool) override { return true; }
    bool ConfirmExport(bool) override { return true; }
};

// A main window on a profile of its own with the catalogue's MPEG-2 decoder chosen.
struct SyncWindow {
    explicit SyncWindow(const std::string& name)
        : dir(QDir(QString::fromStdString(vokt::test::ScratchDir(name))).absolutePath()), profile(dir + "/vokt-pro.ini")
    {
        profile.WriteProfileString(kOptionsSection, QStringLiteral("Mpeg2Guid"),
                                   QString::fromStdString(CLSID_CMPEG2VidDecoderDS.ToStdString()));
        profile.WriteProfileString(kOptionsSection, QStringLiteral("Mpeg2Name"), QStringLiteral("MPEG-2 Video Decoder"));
        QueryOsVersion();
        dlg = std::make_unique<SyncDlg>(profile);
        dlg->SetScreenSizeForLayout(QSize(1600, 1000));
        dlg->OnInitDialog();
        dlg->show();
        boxes.Clear();
    }
    ~SyncWindow() { QDir(dir).removeRecursively(); }
    // Opens a copy of the test media file (or of `from`) under its name in the window's folder.
    QString Open(const std::string& media, const std::string& from = std::string())
    {
        const QString path = dir + "/" + QString::fromStdString(media);
        const QString source = QString::fromStdString(from.empty() ? Media(media) : from);
        if (source != path) {
            QFile::remove(path);
            EXPECT_TRUE(QFile::copy(source, path));
        }
        QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        dlg->SetRequestedPath(path);
        EXPECT_EQ(dlg->OpenMediaFileFrom(false), 0) << Texts();
        EXPECT_TRUE(dlg->HasPlayer()) << media << " " << Texts();
        boxes.Clear();
        return path;
    }
    // Runs the menu command into `output` and waits for the box that says it is done.
    void Run(int command, const QString& output, const QString& done)
    {
        QFile::remove(output);
        vokt::test::ChooseInNextFileDialog(output);
        QAction* a = dlg->CommandAction(command);
        ASSERT_NE(a, nullptr);
        ASSERT_TRUE(a->isEnabled()) << command;
        a->trigger();
        QElapsedTimer t;
        t.start();
        auto said = [&] {
            for (const auto& r : boxes.Requests())
                if (r.text == done) return true;
            return false;
        };
        while (!said() && t.elapsed() < kJobLimitMs) vokt::test::ProcessEventsPastTimers(5);
        ASSERT_TRUE(said()) << Texts();
        while (dlg->HasJob() && t.elapsed() < kJobLimitMs) vokt::test::ProcessEventsPastTimers(5);
        boxes.Clear();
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
    std::unique_ptr<SyncDlg> dlg;
};

QString WithSuffix(QString path, const QString& suffix)
{
    path.truncate(path.lastIndexOf('.'));
    return path + suffix;
}

// ---- subtitles

// Every picture's shutter text from a CSV export (one row a picture).
std::vector<QString> CsvShutters(const QString& path)
{
    std::vector<QString> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return out;
    QStringList lines = QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    if (lines.isEmpty()) return out;
    const int column = int(lines.takeFirst().split(',').indexOf(QStringLiteral("Shutter Speed")));
    EXPECT_GE(column, 0);
    for (const QString& l : lines) out.push_back(l.split(',').value(column));
    return out;
}

void SetExportOptions(AppSettings& s)
{
    s.ExpOp = 0; // a row for every picture
    s.ExpH = 1;
}

// Each cue's first line says the shutter of the picture it starts at (its third item); the file's two
// values are both said.
void ExpectCuesSayTheCsvShutter(const SyncMedium& m, const QString& srt, const QString& csv)
{
    SCOPED_TRACE(m.file);
    const std::vector<QString> shutters = CsvShutters(csv);
    ASSERT_GT(shutters.size(), 40u);
    std::set<QString> values(shutters.begin(), shutters.end());
    values.erase(QString()); // pictures after the last camera payload have none
    ASSERT_EQ(values.size(), 2u) << "the file's shutter changes once: " << QStringList(values.begin(), values.end()).join('|').toStdString();
    if (*m.shutters) {
        const QStringList want = QString::fromLatin1(m.shutters).split(' ');
        EXPECT_EQ(values, std::set<QString>(want.begin(), want.end()));
    }
    const auto cues = vokt::test::ReadSrtCues(srt.toStdString());
    ASSERT_GE(cues.size(), 2u);
    std::set<QString> said;
    for (const auto& c : cues) {
        const size_t frame = size_t(std::llround(double(c.start) * m.fps / 1000.0));
        ASSERT_LT(frame, shutters.size()) << c;
        const QString first = QString::fromStdString(c.text.substr(0, c.text.find("\r\n")));
        const QStringList items = first.split(' ', Qt::SkipEmptyParts);
        ASSERT_GE(items.size(), 3) << c;
        EXPECT_EQ(items[2], shutters[frame]) << c;
        said.insert(items[2]);
    }
    EXPECT_EQ(said, values) << "the cues say both shutter speeds";
}

// The export tests' files: the table's, and the 1080/29.97 and 720/59.94 ones joined to themselves as `cat`
// joins two recordings (the clock falls back where the second copy begins), into `dir`.
struct ExportMedium {
    const SyncMedium* medium;
    std::string name, path;
    int64_t copyFrames = 0; // joined: the pictures of one copy, by ffprobe
};
std::vector<ExportMedium> ExportMedia(const std::string& dir)
{
    std::vector<ExportMedium> files;
    for (const SyncMedium& m : kMedia) files.push_back({&m, m.file, Media(m.file)});
    for (const SyncMedium& m : kMedia) {
        const std::string name = m.file;
        if (name != "hdvsync1080.m2t" && name != "hdvsync720.m2t") continue;
        const std::string path = dir + "/joined_" + name;
        RunCommand("cat " + ShellQuoted(Media(name)) + " " + ShellQuoted(Media(name)) + " > " + ShellQuoted(path));
        files.push_back({&m, "joined_" + name, path, int64_t(vokt::test::FfprobePictureTimes(Media(name)).size())});
    }
    return files;
}

// The frames a progress text (HH:MM:SS;FF, the first minute) counts at the nominal rate.
int64_t ProgressFrames(const QString& text, double fps)
{
    const QStringList f = QString(text).replace(';', ':').split(':');
    if (f.size() != 4) return -1;
    return (f[0].toLongLong() * 3600 + f[1].toLongLong() * 60 + f[2].toLongLong()) * std::llround(fps) +
           f[3].toLongLong();
}

// A CSV export of two joined copies: the second copy's rows are the first's, each with its own recording's
// values, their progress one copy's pictures on. With every picture's row, one row a picture of the file
// (ffprobe's count) and the progress counting them.
void ExpectJoinedCsv(const ExportMedium& f, const QString& csv, bool everyPicture)
{
    SCOPED_TRACE(csv.toStdString());
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QStringList rows = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_FALSE(rows.isEmpty());
    rows.removeFirst();
    if (everyPicture) {
        ASSERT_EQ(rows.size(), 2 * f.copyFrames);
        ASSERT_EQ(int64_t(vokt::test::FfprobePictureTimes(f.path).size()), 2 * f.copyFrames);
    }
    ASSERT_EQ(rows.size() % 2, 0) << rows.join('|').toStdString();
    const int64_t half = rows.size() / 2;
    for (int64_t i = 0; i < half; ++i) {
        const QStringList a = rows[i].split(','), b = rows[i + half].split(',');
        ASSERT_EQ(a.size(), 13) << rows[i].toStdString();
        EXPECT_FALSE(a[1].isEmpty()) << "row " << i << " has no time code";
        EXPECT_EQ(b.mid(1), a.mid(1)) << "rows " << i << " and " << i + half;
        if (everyPicture) {
            EXPECT_EQ(ProgressFrames(a[0], f.medium->fps), i) << a[0].toStdString();
        }
        EXPECT_EQ(ProgressFrames(b[0], f.medium->fps) - ProgressFrames(a[0], f.medium->fps), f.copyFrames)
            << a[0].toStdString() << " and " << b[0].toStdString();
    }
}

// The subtitles of two joined copies: the second copy's cues say what the first's say, one copy's length on
// (their progress too).
void ExpectJoinedCues(const ExportMedium& f, const QString& srt)
{
    SCOPED_TRACE(srt.toStdString());
    const auto cues = vokt::test::ReadSrtCues(srt.toStdString());
    ASSERT_GE(cues.size(), 2u);
    ASSERT_EQ(cues.size() % 2, 0u);
    const size_t half = cues.size() / 2;
    const double copyMs = double(f.copyFrames) * 1000.0 / f.medium->fps;
    for (size_t i = 0; i < half; ++i) {
        const QRegularExpression space(QStringLiteral("\\s+"));
        const QStringList a = QString::fromStdString(cues[i].text).split(space, Qt::SkipEmptyParts);
        const QStringList b = QString::fromStdString(cues[i + half].text).split(space, Qt::SkipEmptyParts);
        ASSERT_EQ(b.size(), a.size()) << cues[i] << " and " << cues[i + half];
        for (qsizetype k = 0; k < a.size(); ++k) {
            if (a[k] == b[k]) continue;
            EXPECT_EQ(ProgressFrames(b[k], f.medium->fps) - ProgressFrames(a[k], f.medium->fps),
                      f.copyFrames)
                << cues[i] << " and " << cues[i + half];
        }
        EXPECT_NEAR(double(cues[i + half].start - cues[i].start), copyMs, 1.0) << cues[i] << " and " << cues[i + half];
    }
}

// ---- sound

// FFmpeg's decode of a file's first audio stream, 16-bit stereo at 48 kHz, and where the file puts its
// first sound and its first picture (seconds).
struct Sound {
    std::vector<int16_t> samples; // interleaved
    double audioStart = 0, videoStart = 0;
    size_t Frames() const { return samples.size() / 2; }
};

Sound DecodeSound(const std::string& path, const std::string& scratch)
{
    Sound s;
    const std::string raw = scratch + "/sound.raw";
    RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(path) +
               " -map 0:a:0 -f s16le -ac 2 -ar 48000 " + ShellQuoted(raw));
    QFile f(QString::fromStdString(raw));
    if (f.open(QIODevice::ReadOnly)) {
        const QByteArray b = f.readAll();
        s.samples.resize(size_t(b.size()) / 2);
        std::memcpy(s.samples.data(), b.constData(), s.samples.size() * 2);
    }
    QFile::remove(QString::fromStdString(raw));
    const QJsonObject o = vokt::test::FfprobeJson("-show_entries stream=codec_type,start_time", path);
    bool audio = false, video = false;
    for (const QJsonValue& v : o.value("streams").toArray()) {
        const QJsonObject st = v.toObject();
        const double start = st.value("start_time").toString().toDouble();
        if (st.value("codec_type").toString() == "audio" && !audio) s.audioStart = start, audio = true;
        if (st.value("codec_type").toString() == "video" && !video) s.videoStart = start, video = true;
    }
    EXPECT_TRUE(audio && video) << path;
    return s;
}

// Sum of squared differences of `n` stereo frames of a from frame `at` and of b from frame `bt`.
double Difference(const Sound& a, int64_t at, const Sound& b, int64_t bt, int64_t n)
{
    double sum = 0;
    for (int64_t i = 0; i < 2 * n; ++i) {
        const double d = double(a.samples[size_t(2 * at + i)]) - double(b.samples[size_t(2 * bt + i)]);
        sum += d * d;
    }
    return sum;
}

double Energy(const Sound& a, int64_t at, int64_t n)
{
    double sum = 0;
    for (int64_t i = 0; i < 2 * n; ++i) sum += double(a.samples[size_t(2 * at + i)]) * a.samples[size_t(2 * at + i)];
    return sum;
}

// The output's sound against the input's: it starts with the output's first picture, and where the
// output's sound at some time lies in the input (by the best match of a stretch of noise within 50 ms
// either way of where it belongs) is where the picture is; the output runs to the input's end. Where the
// output keeps the decoded samples as they are, its first and last stretches are the input's own, and
// the input's sound that starts after the picture has silence before it.
void ExpectSoundInStep(const std::string& input, const std::string& output, const std::string& scratch, bool lossless)
{
    const Sound in = DecodeSound(input, scratch), out = DecodeSound(output, scratch);
    ASSERT_GT(in.Frames(), 48000u);
    ASSERT_GT(out.Frames(), 24000u);
    // The input's sample playing at the first picture (negative: the sound starts that many after it); the
    // output's sample at the output's first picture.
    const double inLead = (in.videoStart - in.audioStart) * 48000.0;
    const double outLead = (out.videoStart - out.audioStart) * 48000.0;
    // Sound written as decoded starts at the first picture, or no later than the input's does; an encoder's
    // own delay may come before it.
    EXPECT_GE(outLead, std::min(inLead, 0.0) - 48) << "the output's sound starts " << -outLead / 48
                                                   << " ms after its picture";
    if (lossless) {
        EXPECT_NEAR(outLead, 0, 48) << "the output's sound starts " << outLead / 48 << " ms before its picture";
    }
    // Output frame j belongs with input frame j + lag.
    const int64_t lag = std::llround(inLead - outLead);
    constexpr int64_t kWindow = 2400, kAt = 9600, kSearch = 2400;
    ASSERT_GT(int64_t(out.Frames()), kAt + kWindow);
    int64_t best = 0;
    double bestDiff = 1e300;
    for (int64_t d = -kSearch; d <= kSearch; ++d) {
        const int64_t from = kAt + lag + d;
        if (from < 0 || from + kWindow > int64_t(in.Frames())) continue;
        const double diff = Difference(out, kAt, in, from, kWindow);
        if (diff < bestDiff) bestDiff = diff, best = d;
    }
    const double energy = Energy(in, kAt + lag + best, kWindow);
    ASSERT_LT(bestDiff, 0.1 * energy) << "the output's sound is not the input's";
    EXPECT_LE(std::abs(best), lossless ? 1 : 24)
        << "the sound is " << double(best) / 48.0 << " ms " << (best > 0 ? "early" : "late") << " against the picture";
    // From the first sample on: the first 10 ms are the input's at the first picture, or, for sound that
    // starts after it, silence up to the input's first sample and then that sample's 10 ms.
    const int64_t first = lag + best;
    if (lossless && first >= 0) {
        EXPECT_LT(Difference(out, 0, in, first, 480), 0.01 * Energy(in, first, 480)) << "the first 10 ms differ";
    } else if (lossless) {
        ASSERT_GT(int64_t(out.Frames()), 480 - first);
        EXPECT_LT(Energy(out, 0, -first), 1e-6 * Energy(in, 0, -first)) << "no silence before the late sound";
        EXPECT_LT(Difference(out, -first, in, 0, 480), 0.01 * Energy(in, 0, 480)) << "the first 10 ms differ";
    }
    // To the end: the input's sound after the first picture is all there (within one sound frame the
    // output may end with its last picture).
    const int64_t rest = int64_t(in.Frames()) - first;
    EXPECT_GE(int64_t(out.Frames()), rest - 1152) << "the output's sound is "
                                                   << double(rest - int64_t(out.Frames())) / 48.0 << " ms short";
    const int64_t tail = std::min<int64_t>(rest, int64_t(out.Frames())) - 480;
    if (lossless && tail > 0) {
        EXPECT_LT(Difference(out, tail, in, first + tail, 480), 0.01 * Energy(in, first + tail, 480))
            << "the last 10 ms differ";
    }
}

// One output type of the burn-in and the settings that choose it with sound.
struct SoundOutput {
    const char* name;
    const char* suffix;
    bool lossless;
    void (*set)(AppSettings&);
};

void SmallAvi(AppSettings& s)
{
    s.BurnFType = 0;
    s.BurnCompName = QStringLiteral("Uncompressed");
    s.BurnAviResize = 1;
    s.BurnAviResizeW = 320;
    s.BurnAviResizeH = 180;
    s.BurnIA = 1;
}
const SoundOutput kOutputs[] = {
    {"AVI, sound as PCM", "-burn.avi", true, [](AppSettings& s) { SmallAvi(s), s.BurnUAD = 1; }},
    {"AVI, sound as it is", "-burn.avi", true, [](AppSettings& s) { SmallAvi(s), s.BurnUAD = 0; }},
    {"WMV", "-burn.wmv", false,
     [](AppSettings& s) {
         s.BurnFType = 1;
         s.BurnWmvIA = 1;
         s.BurnWmvResize = 1;
         s.BurnWmvResizeW = 320;
         s.BurnWmvResizeH = 180;
     }},
    {"MPG", "-burn.mpg", false,
     [](AppSettings& s) {
         s.BurnFType = 2;
         s.BurnMpgIA = 1;
         s.BurnMpgResize = 1;
         s.BurnMpgResizeW = 320;
         s.BurnMpgResizeH = 180;
     }},
};

void BurnTimeStampOnly(AppSettings& s) { s.BurnItem = 0x4; }

// A 1080/29.97 file as the test media maker makes the ones above, with the sound put 50 ms later so that
// it starts after the first picture (as an editor that cuts or re-muxes a clip leaves it): `dir`/name.
std::string MakeLateSoundFile(const std::string& dir, const std::string& name)
{
    const std::string src = dir + "/late.src.m2t", out = dir + "/" + name;
    RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1440x1080:rate=30000/1001 -itsoffset 0.05 "
               "-f lavfi -i anoisesrc=sample_rate=48000:amplitude=0.4:seed=7 -t 2 -c:v mpeg2video -b:v 25M "
               "-minrate 25M -maxrate 25M -bufsize 9781248 -g 15 -bf 2 -aspect 16:9 -flags +ilme+ildct -top 1 "
               "-c:a mp2 -ac 2 -b:a 384k -f mpegts -muxdelay 0.02 -streamid 0:0x810 -streamid 1:0x814 "
               "-mpegts_pmt_start_pid 0x81 " + ShellQuoted(src));
    RunCommand("python3 " + ShellQuoted(vokt::test::SourcePath("tests/media/hdv_aux.py")) + " 1080 " +
               ShellQuoted(src) + " " + ShellQuoted(out) + " shutter");
    QFile::remove(QString::fromStdString(src));
    const Sound s = DecodeSound(out, dir);
    EXPECT_LT(s.videoStart + 0.03, s.audioStart) << "the sound starts after the first picture";
    return out;
}

// A 1080/29.97 file as the one above, with the pictures put `lead` seconds later (not filled from the start
// with copies of the first) so that the sound starts that much before the first picture, as a camera that
// starts recording sound first leaves it: `dir`/name. Its noise is pink, which the MPG output's layer II
// (at a lower rate than the file's) keeps close enough to be matched wherever the comparison falls.
std::string MakeLeadSoundFile(const std::string& dir, const std::string& name, double lead)
{
    const std::string src = dir + "/lead.src.m2t", out = dir + "/" + name;
    RunCommand("ffmpeg -nostdin -v error -y -itsoffset " + std::to_string(lead) +
               " -f lavfi -i testsrc2=size=1440x1080:rate=30000/1001 -f lavfi -i "
               "anoisesrc=sample_rate=48000:amplitude=0.4:color=pink:seed=7 -t " + std::to_string(2 + lead) +
               " -fps_mode passthrough -c:v mpeg2video -b:v 25M -minrate 25M -maxrate 25M -bufsize 9781248 -g 15 -bf 2 "
               "-aspect 16:9 -flags +ilme+ildct -top 1 -c:a mp2 -ac 2 -b:a 384k -f mpegts -muxdelay 0.02 "
               "-streamid 0:0x810 -streamid 1:0x814 -mpegts_pmt_start_pid 0x81 " + ShellQuoted(src));
    RunCommand("python3 " + ShellQuoted(vokt::test::SourcePath("tests/media/hdv_aux.py")) + " 1080 " +
               ShellQuoted(src) + " " + ShellQuoted(out) + " shutter");
    QFile::remove(QString::fromStdString(src));
    const Sound s = DecodeSound(out, dir);
    EXPECT_NEAR(s.videoStart - s.audioStart, lead, 0.04) << "the sound starts before the first picture";
    return out;
}

// The outputs of the sound tests and, for sound that leads the picture, MPG for DVD and the transparent
// overlay (whose first picture is the file's first).
std::vector<SoundOutput> LeadOutputs()
{
    std::vector<SoundOutput> outputs(std::begin(kOutputs), std::end(kOutputs));
    outputs.push_back({"MPG for DVD", "-burn.mpg", false, [](AppSettings& s) { s.BurnFType = 3, s.BurnMpgDvdIA = 1; }});
    outputs.push_back({"transparent overlay", "-burn.avi", true,
                       [](AppSettings& s) { SmallAvi(s), s.BurnUAD = 1, s.BurnTBG = 1; }});
    return outputs;
}

} // namespace

// And a file of two joined recordings gives each picture its row, in order, with its own recording's
// values, in the list of every picture, the list of changes and the subtitles alike.
TEST(HdvSoundAndCues, ToolsSubtitlesSayTheShutterOfTheCsv)
{
    for (const ExportMedium& f : ExportMedia(vokt::test::ScratchDir("hdv_cues_media"))) {
        SCOPED_TRACE(f.name);
        SyncWindow w("hdv_cues_tools");
        SetExportOptions(w.dlg->Settings());
        const QString input = w.Open(f.name, f.path);
        const QString csv = WithSuffix(input, ".csv"), srt = WithSuffix(input, ".srt");
        ASSERT_NO_FATAL_FAILURE(w.Run(ID_EXPORT_METADATA, csv, QStringLiteral("Export complete.")));
        ASSERT_NO_FATAL_FAILURE(w.Run(ID_EXPORT_SUBTITLES, srt, QStringLiteral("Export complete.")));
        ExpectCuesSayTheCsvShutter(*f.medium, srt, csv);
        if (!f.copyFrames) continue;
        ExpectJoinedCsv(f, csv, true);
        ExpectJoinedCues(f, srt);
        w.dlg->Settings().ExpOp = 1; // the rows where something changed
        const QString changes = WithSuffix(input, "-changes.csv");
        ASSERT_NO_FATAL_FAILURE(w.Run(ID_EXPORT_METADATA, changes, QStringLiteral("Export complete.")));
        ExpectJoinedCsv(f, changes, false);
    }
}

TEST(HdvSoundAndCues, BatchSubtitlesSayTheShutterOfTheCsv)
{
    using namespace vokt::test;
    BatchWindowRun r("hdv_cues_batch");
    const std::vector<ExportMedium> media = ExportMedia(r.dir.toStdString());
    QStringList files;
    for (const ExportMedium& f : media) {
        files << r.in + "/" + QString::fromStdString(f.name);
        ASSERT_TRUE(QFile::copy(QString::fromStdString(f.path), files.back()));
    }
    r.owner.choices = {files};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), int(media.size()));
    UseStockDecoders(r.owner.settings);
    SetExportOptions(r.owner.settings);
    const QString done = QStringLiteral("%1 files successfully processed, 0 failed").arg(media.size());
    for (int op : {BATCHOP_EXPORT_METADATA, BATCHOP_EXPORT_SUBTITLES}) {
        ASSERT_NO_FATAL_FAILURE(r.Start(op));
        EXPECT_TRUE(r.Log().contains(done)) << r.Log().toStdString();
    }
    for (const ExportMedium& f : media) {
        SCOPED_TRACE(f.name);
        const QString base = r.out + "/" + WithSuffix(QString::fromStdString(f.name), "");
        ExpectCuesSayTheCsvShutter(*f.medium, base + ".srt", base + ".csv");
        if (!f.copyFrames) continue;
        ExpectJoinedCsv(f, base + ".csv", true);
        ExpectJoinedCues(f, base + ".srt");
    }
    // The rows where something changed, into an empty folder.
    for (const QString& name : r.Outputs()) QFile::remove(r.out + "/" + name);
    r.owner.settings.ExpOp = 1;
    ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_EXPORT_METADATA));
    EXPECT_TRUE(r.Log().contains(done)) << r.Log().toStdString();
    for (const ExportMedium& f : media) {
        if (f.copyFrames) ExpectJoinedCsv(f, r.out + "/" + WithSuffix(QString::fromStdString(f.name), ".csv"), false);
    }
}

// The files of the sound tests, named: the four above and one made here whose sound starts after its first
// picture (into `scratch`).
std::vector<std::pair<std::string, std::string>> SoundFiles(const std::string& scratch)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const SyncMedium& m : kMedia) files.emplace_back(m.file, Media(m.file));
    files.emplace_back("hdvlate1080.m2t", MakeLateSoundFile(scratch, "hdvlate1080.m2t"));
    return files;
}

// Burns each of the named files in from the main window's Tools command into each output and checks its sound
// against its picture.
void ToolsBurnInsInStep(const char* scratch, const std::vector<std::pair<std::string, std::string>>& sources,
                        const std::vector<SoundOutput>& outputs)
{
    for (const auto& [name, path] : sources) {
        SyncWindow w(scratch);
        BurnTimeStampOnly(w.dlg->Settings());
        const QString input = w.Open(name, path);
        for (const SoundOutput& o : outputs) {
            SCOPED_TRACE(name + ", " + o.name);
            w.dlg->Settings().BurnTBG = 0;
            o.set(w.dlg->Settings());
            const QString output = WithSuffix(input, QString::fromLatin1(o.suffix));
            ASSERT_NO_FATAL_FAILURE(w.Run(ID_BURN_METADATA, output, QStringLiteral("Burn-in complete.")));
            ExpectSoundInStep(path, output.toStdString(), w.dir.toStdString(), o.lossless);
            QFile::remove(output);
        }
    }
}

// The same through the batch run, all the files in one run per output.
void BatchBurnInsInStep(const char* scratch, const std::vector<std::pair<std::string, std::string>>& sources,
                        const std::vector<SoundOutput>& outputs)
{
    using namespace vokt::test;
    BatchWindowRun r(scratch);
    QStringList files;
    for (const auto& [name, path] : sources) {
        files << r.in + "/" + QString::fromStdString(name);
        ASSERT_TRUE(QFile::copy(QString::fromStdString(path), files.back()));
    }
    r.owner.choices = {files};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), int(sources.size()));
    AppSettings& s = r.owner.settings;
    UseStockDecoders(s);
    BurnTimeStampOnly(s);
    for (const SoundOutput& o : outputs) {
        SCOPED_TRACE(o.name);
        for (const QString& name : QDir(r.out).entryList(QDir::Files | QDir::Hidden)) QFile::remove(r.out + "/" + name);
        s.BurnTBG = 0;
        o.set(s);
        ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_BURNIN_METADATA));
        EXPECT_TRUE(r.Log().contains(QStringLiteral("%1 files successfully processed, 0 failed").arg(sources.size())))
            << r.Log().toStdString();
        for (const auto& [name, path] : sources) {
            SCOPED_TRACE(name);
            const QString output =
                r.out + "/" + WithSuffix(QString::fromStdString(name), QString::fromLatin1(o.suffix));
            ASSERT_TRUE(QFile::exists(output)) << r.Outputs().join(" ").toStdString();
            ExpectSoundInStep(path, output.toStdString(), r.dir.toStdString(), o.lossless);
        }
    }
}

// ---- Two copies of a clip joined in one file ----
// A 3 s clip of each picture rate of the table above, white for a picture while a beep starts, made here
// with the media maker's camera-data helper; two copies of it joined as `cat` joins them. After the join the
// pictures and the sound go on from one point on one clock (every picture once, no hole), and each copy's
// beep comes as long after its flash as in FFmpeg's decode of the clip.

namespace {

struct JoinClip {
    const char* name;
    const char* size;
    const char* rate; // ffmpeg's picture rate
    double fps;
    int gop;
    const char* bitRate; // a 720-line file's first second passes the 3 MB the program reads to take it for HDV
    const char* pids;    // ffmpeg's stream and program-map options
    const char* options; // the camera-data helper's
};
const JoinClip kJoinClips[] = {
    {"hdvjoin1080", "1440x1080", "30000/1001", 30000.0 / 1001, 15, "25M",
     "-flags +ilme+ildct -top 1 -streamid 0:0x810 -streamid 1:0x814 -mpegts_pmt_start_pid 0x81", "1080 shutter"},
    {"hdvjoin1080_25", "1440x1080", "25", 25.0, 12, "25M",
     "-flags +ilme+ildct -top 1 -streamid 0:0x810 -streamid 1:0x814 -mpegts_pmt_start_pid 0x81",
     "1080 25p short shutter"},
    {"hdvjoin720", "1280x720", "60000/1001", 60000.0 / 1001, 6, "48M",
     "-streamid 0:0x1000 -streamid 1:0x1002 -mpegts_pmt_start_pid 0x6E", "720 seconds shutter"},
    {"hdvjoin720_30p", "1280x720", "30000/1001", 30000.0 / 1001, 6, "48M",
     "-streamid 0:0x1000 -streamid 1:0x1002 -mpegts_pmt_start_pid 0x6E", "720 30p seconds shutter"},
};

// The joined file and FFmpeg's decode of the clip it holds twice.
struct JoinedFile {
    const JoinClip* clip = nullptr;
    std::string path;
    vokt::test::FlashAndBeep decoded;
    double picture = 0;  // the clip's first picture on the decode's clock
    double soundEnd = 0; // where the clip's sound ends, from its first picture
    size_t pictures = 0; // the clip's
    double Seconds() const { return 2.0 * double(pictures) / clip->fps; }
};

JoinedFile MakeJoinedFile(const JoinClip& c, const std::string& dir)
{
    JoinedFile j;
    j.clip = &c;
    const std::string src = dir + "/" + c.name + ".src.m2t", one = dir + "/" + c.name + ".one.m2t";
    j.path = dir + "/" + c.name + ".m2t";
    RunCommand(std::string("ffmpeg -nostdin -v error -y -f lavfi -i \"testsrc2=size=") + c.size + ":rate=" + c.rate +
               ",drawbox=w=iw:h=ih:color=white:t=fill:enable='between(t,1.2,1.23)'\" -f lavfi -i "
               "\"aevalsrc='if(between(t,1.2,1.26),0.7*sin(2*PI*1000*t),0)':s=48000:c=stereo\" -t 3 -map 0:v "
               "-map 1:a -c:v mpeg2video -b:v " + c.bitRate + " -minrate " + c.bitRate + " -maxrate " + c.bitRate +
               " -bufsize 9781248 -g " + std::to_string(c.gop) +
               " -bf 2 -aspect 16:9 -c:a mp2 -ac 2 -b:a 384k -f mpegts -muxdelay 0.02 " +
               c.pids + " " + ShellQuoted(src));
    RunCommand("python3 " + ShellQuoted(vokt::test::SourcePath("tests/media/hdv_aux.py")) + " " +
               QString::fromLatin1(c.options).section(' ', 0, 0).toStdString() + " " + ShellQuoted(src) + " " +
               ShellQuoted(one) + " " + QString::fromLatin1(c.options).section(' ', 1).toStdString());
    QFile::remove(QString::fromStdString(src));
    j.decoded = vokt::test::DecodeFlashAndBeep(QString::fromStdString(one), QString::fromStdString(dir));
    const Sound s = DecodeSound(one, dir);
    j.picture = s.videoStart - std::min(s.videoStart, s.audioStart);
    j.soundEnd = j.decoded.soundEnd - j.picture;
    j.pictures = vokt::test::FfprobePictureTimes(one).size();
    RunCommand("cat " + ShellQuoted(one) + " " + ShellQuoted(one) + " > " + ShellQuoted(j.path));
    QFile::remove(QString::fromStdString(one));
    return j;
}

// The settings of one of kOutputs, by its name.
void SetSoundOutput(const std::string& name, AppSettings& s)
{
    for (const SoundOutput& o : kOutputs)
        if (name == o.name) o.set(s);
}

struct JoinOutput {
    const char* name;
    const char* suffix;
    bool overlay;
    void (*set)(AppSettings&);
};
const JoinOutput kJoinOutputs[] = {
    {"AVI, sound as PCM", "-burn.avi", false, [](AppSettings& s) { SmallAvi(s), s.BurnUAD = 1, s.BurnTBG = 0; }},
    {"AVI, sound as it is", "-burn.avi", false, [](AppSettings& s) { SmallAvi(s), s.BurnUAD = 0, s.BurnTBG = 0; }},
    {"MPG", "-burn.mpg", false, [](AppSettings& s) { SetSoundOutput("MPG", s), s.BurnTBG = 0; }},
    {"MPG for DVD", "-burn.mpg", false,
     [](AppSettings& s) {
         s.BurnFType = 3;
         s.BurnMpgDvdIA = 1;
         s.BurnTBG = 0;
     }},
    {"WMV", "-burn.wmv", false, [](AppSettings& s) { SetSoundOutput("WMV", s), s.BurnTBG = 0; }},
    {"transparent overlay", "-burn.avi", true, [](AppSettings& s) { SmallAvi(s), s.BurnUAD = 1, s.BurnTBG = 1; }},
};
const JoinOutput& JoinOutputNamed(const std::string& name)
{
    for (const JoinOutput& o : kJoinOutputs)
        if (name == o.name) return o;
    return kJoinOutputs[0];
}

// Every picture of the two copies once, one after the other without a hole (ffprobe's times); each copy's
// beep as far from its flash as in the clip, within 2 ms (the overlay's transparent pictures: as far from
// where its copy starts); the sound to the end of the second copy's, within an MPEG audio frame.
void ExpectJoinedInStep(const JoinedFile& j, const JoinOutput& o, const QString& output, const QString& scratch)
{
    ASSERT_TRUE(QFile::exists(output)) << output.toStdString();
    const double frame = 1.0 / j.clip->fps;
    const std::vector<double> times = vokt::test::FfprobePictureTimes(output.toStdString());
    ASSERT_FALSE(times.empty()) << "no pictures in " << output.toStdString();
    EXPECT_EQ(times.size(), 2 * j.pictures) << "pictures lost or added";
    double hole = 0;
    for (size_t i = 1; i < times.size(); ++i) hole = std::max(hole, times[i] - times[i - 1] - frame);
    EXPECT_LT(hole, frame / 2) << "a hole of " << hole * 1000 << " ms between the pictures";
    EXPECT_NEAR(times.back() - times.front() + frame, j.Seconds(), frame / 2) << "the pictures' length";

    const vokt::test::FlashesAndBeeps out = vokt::test::DecodeFlashesAndBeeps(output, scratch);
    ASSERT_EQ(out.beeps.size(), 2u) << "beeps in " << output.toStdString();
    const double join = double(j.pictures) / j.clip->fps;
    if (o.overlay) {
        for (size_t k = 0; k < 2; ++k) {
            EXPECT_NEAR(out.beeps[k], (k ? join : 0.0) + j.decoded.beep - j.picture, 0.002)
                << "copy " << k + 1 << ": sound off the overlay's pictures";
        }
    } else {
        ASSERT_EQ(out.flashes.size(), 2u) << "flashes in " << output.toStdString();
        for (size_t k = 0; k < 2; ++k) {
            const double offset = (out.beeps[k] - out.flashes[k]) * 1000.0;
            EXPECT_NEAR(offset, j.decoded.offsetMs(), 2.0)
                << "copy " << k + 1 << ": sound " << (offset < j.decoded.offsetMs() ? "early" : "late") << " by "
                << std::abs(offset - j.decoded.offsetMs()) << " ms";
        }
    }
    if (o.overlay || std::string(o.suffix) == "-burn.avi") {
        EXPECT_NEAR(out.soundEnd, join + j.soundEnd, 0.024) << "sound lost or added";
    }
}

// The Tools command into `output`; its box says the burn-in is complete (with the warning of a repaired
// jump in the input's time stamps where the family gives one).
void BurnJoined(SyncWindow& w, const QString& output)
{
    QFile::remove(output);
    w.boxes.Clear();
    vokt::test::ChooseInNextFileDialog(output);
    QAction* a = w.dlg->CommandAction(ID_BURN_METADATA);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->isEnabled());
    a->trigger();
    QElapsedTimer t;
    t.start();
    auto complete = [&] {
        for (const auto& r : w.boxes.Requests())
            if (r.text.startsWith(QStringLiteral("Burn-in complete."))) return true;
        return false;
    };
    while (!complete() && t.elapsed() < kJobLimitMs) vokt::test::ProcessEventsPastTimers(5);
    ASSERT_TRUE(complete()) << w.Texts();
    while (w.dlg->HasJob() && t.elapsed() < kJobLimitMs) vokt::test::ProcessEventsPastTimers(5);
    w.boxes.Clear();
}

struct JoinRow {
    const JoinClip& clip;
    std::vector<std::string> outputs;
};

} // namespace

// The faults: two copies of the 1080/29.97 clip into MPG put the second copy's pictures 81 ms late on its
// sound (a hole of 100 ms at the join, where the sound had 21 ms), and into AVI its sound 21 ms late (the
// first copy's sound outlasts its pictures by part of a sound frame).
TEST(HdvSoundAndCues, ToolsBurnInOfJoinedCopiesKeepsOneClock)
{
    const std::string media = vokt::test::ScratchDir("hdv_join_media");
    const std::vector<std::string> every = {"AVI, sound as PCM", "AVI, sound as it is", "MPG", "MPG for DVD", "WMV",
                                            "transparent overlay"};
    const JoinRow rows[] = {{kJoinClips[0], every},
                            {kJoinClips[1], {"AVI, sound as PCM", "MPG"}},
                            {kJoinClips[2], {"AVI, sound as PCM", "MPG"}},
                            {kJoinClips[3], {"AVI, sound as PCM", "WMV"}}};
    for (const JoinRow& row : rows) {
        SCOPED_TRACE(row.clip.name);
        const JoinedFile j = MakeJoinedFile(row.clip, media);
        SyncWindow w("hdv_join_tools");
        BurnTimeStampOnly(w.dlg->Settings());
        const QString input = w.Open(std::string(row.clip.name) + ".m2t", j.path);
        for (const std::string& name : row.outputs) {
            SCOPED_TRACE(name);
            const JoinOutput& o = JoinOutputNamed(name);
            o.set(w.dlg->Settings());
            const QString output = WithSuffix(input, QString::fromLatin1(o.suffix));
            ASSERT_NO_FATAL_FAILURE(BurnJoined(w, output));
            ExpectJoinedInStep(j, o, output, w.dir);
        }
    }
}

TEST(HdvSoundAndCues, BatchBurnInOfJoinedCopiesKeepsOneClock)
{
    using namespace vokt::test;
    BatchWindowRun r("hdv_join_batch");
    std::vector<JoinedFile> joined;
    QStringList files;
    for (const JoinClip& c : kJoinClips) {
        joined.push_back(MakeJoinedFile(c, r.in.toStdString()));
        files << QString::fromStdString(joined.back().path);
    }
    r.owner.choices = {files};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), int(joined.size()));
    AppSettings& s = r.owner.settings;
    UseStockDecoders(s);
    BurnTimeStampOnly(s);
    for (const char* name : {"AVI, sound as PCM", "MPG"}) {
        SCOPED_TRACE(name);
        for (const QString& f : QDir(r.out).entryList(QDir::Files | QDir::Hidden)) QFile::remove(r.out + "/" + f);
        const JoinOutput& o = JoinOutputNamed(name);
        o.set(s);
        ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_BURNIN_METADATA));
        EXPECT_TRUE(r.Log().contains(QStringLiteral("%1 files successfully processed, 0 failed").arg(joined.size())))
            << r.Log().toStdString();
        for (const JoinedFile& j : joined) {
            SCOPED_TRACE(j.clip->name);
            const QString output = r.out + "/" + QString::fromLatin1(j.clip->name) + QString::fromLatin1(o.suffix);
            ExpectJoinedInStep(j, o, output, r.dir);
        }
    }
}

TEST(HdvSoundAndCues, ToolsBurnInSoundIsInStepWithThePicture)
{
    ToolsBurnInsInStep("hdv_sound_tools", SoundFiles(vokt::test::ScratchDir("hdv_sound_media")),
                       {std::begin(kOutputs), std::end(kOutputs)});
}

TEST(HdvSoundAndCues, BatchBurnInSoundIsInStepWithThePicture)
{
    BatchBurnInsInStep("hdv_sound_batch", SoundFiles(vokt::test::ScratchDir("hdv_sound_media")),
                       {std::begin(kOutputs), std::end(kOutputs)});
}

// Sound that starts 700 ms and 50 ms before the first picture starts with it in every output of the Tools
// burn-in and in the transparent overlay: the input's sound from the first picture's time on.
TEST(HdvSoundAndCues, ToolsSoundThatStartsBeforeThePictureStartsWithIt)
{
    const std::string media = vokt::test::ScratchDir("hdv_lead_media");
    ToolsBurnInsInStep("hdv_lead_tools",
                       {{"hdvlead700.m2t", MakeLeadSoundFile(media, "hdvlead700.m2t", 0.7)},
                        {"hdvlead50.m2t", MakeLeadSoundFile(media, "hdvlead50.m2t", 0.05)}},
                       LeadOutputs());
}

// The batch run's burn-ins and overlays of the files whose sound starts 700 ms and 50 ms before their first
// picture start the sound with the picture as the Tools command's do.
TEST(HdvSoundAndCues, BatchSoundThatStartsBeforeThePictureStartsWithIt)
{
    const std::string media = vokt::test::ScratchDir("hdv_lead_media");
    BatchBurnInsInStep("hdv_lead_batch",
                       {{"hdvlead700.m2t", MakeLeadSoundFile(media, "hdvlead700.m2t", 0.7)},
                        {"hdvlead50.m2t", MakeLeadSoundFile(media, "hdvlead50.m2t", 0.05)}},
                       LeadOutputs());
}
