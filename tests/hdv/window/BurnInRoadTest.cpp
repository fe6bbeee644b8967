// The HDV burn-ins as a user runs them from the main window (Tools > Burn-In Time Stamp, Tools > Burn-In
// Metadata, the transparent overlay), on files whose camera time codes count the pictures from
// 00:00:00;00 and whose pictures are black where the texts go: the drawn rows are then the texts alone.
// FFmpeg reads the outputs back: every picture is there and is the source's own (found by its picture,
// testsrc2's moving counter included), the time code drawn on it is drawn exactly as the frame's own
// progress counter beside it, and the recording date and time change on the very frames where the CSV
// export (made from the same window) says they change.
#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "app/VOKTDlg.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "platform/codecs/CodecIds.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/common/Waiting.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/hdv/HdvOracle.h"
#include "tests/hdv/jobs/HdvJobSupport.h"

using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ShellQuoted;

namespace {

// A job that hangs ends the wait; a slow, busy machine finishes long before.
constexpr int kJobLimitMs = hdvjobs::kJobHangMs;

class RoadDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;

protected:
    // The settings sheet each command offers first is answered "OK" as it stands.
    bool ConfirmBurnIn(bool, bool) override { return true; }
    bool ConfirmExport(bool) override { return true; }
};

// A main window on a profile of its own with the catalogue's MPEG-2 decoder chosen.
struct Window {
    explicit Window(const std::string& name)
        : dir(QDir(QString::fromStdString(vokt::test::ScratchDir(name))).absolutePath()), profile(dir + "/vokt-pro.ini")
    {
        profile.WriteProfileString(kOptionsSection, QStringLiteral("Mpeg2Guid"),
                                   QString::fromStdString(CLSID_CMPEG2VidDecoderDS.ToStdString()));
        profile.WriteProfileString(kOptionsSection, QStringLiteral("Mpeg2Name"), QStringLiteral("MPEG-2 Video Decoder"));
        QueryOsVersion();
        dlg = std::make_unique<RoadDlg>(profile);
        dlg->SetScreenSizeForLayout(QSize(1600, 1000));
        dlg->OnInitDialog();
        dlg->show();
        boxes.Clear();
    }
    ~Window() { QDir(dir).removeRecursively(); }
    // Opens a copy of the medium from the window's folder.
    QString Open(const std::string& media)
    {
        const QString path = dir + "/" + QString::fromStdString(media);
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(QString::fromStdString(Media(media)), path));
        QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        dlg->SetRequestedPath(path);
        EXPECT_EQ(dlg->OpenMediaFileFrom(false), 0) << Texts();
        EXPECT_TRUE(dlg->HasPlayer()) << media << " " << Texts();
        boxes.Clear();
        return path;
    }
    // Runs the menu command, accepts the output name its file dialog proposes, and waits for the box.
    void Run(int command, const QString& output, const QString& done)
    {
        QFile::remove(output);
        vokt::test::AnswerNextFileDialog([output](QFileDialog* d) {
            EXPECT_EQ(d->selectedFiles().value(0), output);
            vokt::test::AcceptDialog(d);
        });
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
    std::unique_ptr<RoadDlg> dlg;
};

QString Beside(QString input, const QString& suffix)
{
    input.truncate(input.lastIndexOf('.'));
    return input + suffix;
}

// The CSV export's rows by column name.
struct Csv {
    QStringList header;
    std::vector<QStringList> rows;
    QString At(size_t row, const QString& column) const { return rows[row].value(int(header.indexOf(column))); }
};
Csv ReadCsv(const QString& path)
{
    Csv c;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return c;
    QStringList lines = QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    if (lines.isEmpty()) return c;
    c.header = lines.takeFirst().split(',');
    for (const QString& l : lines) c.rows.push_back(l.split(','));
    return c;
}

// What one decoded output frame holds below the picture's black edge: its runs of rows with anything
// drawn (each the bytes of those rows), and all of those rows together.
struct Drawn {
    std::vector<std::string> runs;
    std::string rows;
};
// `alpha`: the overlay's pictures, where anything drawn is opaque to some degree; otherwise a pixel with
// any channel above black is drawn.
std::vector<Drawn> ReadDrawn(const std::string& path, int width, int height, int fromRow, bool alpha)
{
    const size_t pixel = alpha ? 4 : 3, row = size_t(width) * pixel;
    std::vector<Drawn> frames;
    hdvjobs::ForEachDecodedFrame(path, alpha ? "rgba" : "rgb24", row * size_t(height),
                                 [&](int64_t, const std::vector<uint8_t>& f) {
        Drawn d;
        std::string run;
        for (int y = fromRow; y < height; ++y) {
            const uint8_t* r = f.data() + size_t(y) * row;
            bool ink = false;
            for (size_t x = 0; x < row && !ink; x += pixel)
                ink = alpha ? r[x + 3] != 0 : std::max({r[x], r[x + 1], r[x + 2]}) > 16;
            const std::string_view bytes(reinterpret_cast<const char*>(r), row);
            d.rows.append(bytes);
            if (ink) run.append(bytes);
            if ((!ink || y == height - 1) && !run.empty()) {
                d.runs.push_back(std::move(run));
                run.clear();
            }
        }
        frames.push_back(std::move(d));
    });
    return frames;
}

// Small grey pictures of the part above the black edge, one a frame.
std::vector<std::vector<uint8_t>> Thumbnails(const std::string& path, int blackFrom)
{
    constexpr int W = 192, H = 64;
    std::vector<std::vector<uint8_t>> out;
    const std::string cmd = "ffmpeg -nostdin -v error -i " + ShellQuoted(path) + " -map 0:v -vf crop=iw:" +
                            std::to_string(blackFrom) + ":0:0,scale=" + std::to_string(W) + ":" + std::to_string(H) +
                            ",format=gray -f rawvideo -";
    std::istringstream in(RunCommand(cmd));
    std::vector<uint8_t> f(size_t(W) * H);
    while (in.read(reinterpret_cast<char*>(f.data()), std::streamsize(f.size()))) out.push_back(f);
    return out;
}

// Each output frame is the source's picture of the same number: none is nearer among the pictures around it.
void ExpectSourcePictures(const std::string& output, const std::string& source, int blackFrom)
{
    const auto out = Thumbnails(output, blackFrom), in = Thumbnails(source, blackFrom);
    ASSERT_EQ(out.size(), in.size());
    auto distance = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        int64_t sum = 0;
        for (size_t i = 0; i < a.size(); ++i) sum += (int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
        return sum;
    };
    for (size_t k = 0; k < out.size(); ++k) {
        size_t nearest = k;
        int64_t best = distance(out[k], in[k]);
        for (size_t j = k >= 3 ? k - 3 : 0; j < std::min(in.size(), k + 4); ++j)
            if (const int64_t d = distance(out[k], in[j]); d < best) best = d, nearest = j;
        EXPECT_EQ(nearest, k) << "output frame " << k;
    }
}

// FFmpeg's hash of every decoded frame.
std::vector<std::string> FrameHashes(const std::string& path)
{
    std::vector<std::string> hashes;
    std::istringstream in(RunCommand("ffmpeg -nostdin -v error -i " + ShellQuoted(path) + " -map 0:v -f framemd5 -"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
    return hashes;
}

// One burn-in from the menu and what its output must show.
struct Road {
    const char* name;
    int command;
    bool overlay;
    uint32_t items; // Burn-In Metadata's items (the time stamp draws date and time)
    const char* compressor = "Ut Video Compressor";
};
constexpr uint32_t kTimecodeAndProgress = 0x5;
const Road kRoads[] = {
    {"time stamp", ID_BURN_TIMESTAMP, false, 0},
    {"metadata", ID_BURN_METADATA, false, kTimecodeAndProgress},
    {"metadata, FFV1", ID_BURN_METADATA, false, kTimecodeAndProgress, "FFV1 Lossless Compressor"},
    {"transparent overlay", ID_BURN_METADATA, true, kTimecodeAndProgress},
};

struct Medium {
    const char* file;
    int width, height;
    int blackFrom; // the first black row
};

// Runs every road on the medium; `also` checks each road's output further.
void BurnEveryRoad(const std::string& scratch, const Medium& m,
                   const std::function<void(const Road&, const std::string&)>& also = {})
{
    Window w(scratch);
    AppSettings& s = w.dlg->Settings();
    s.ExpOp = 0;
    s.ExpH = 1;
    s.BurnFType = 0;
    const QString input = w.Open(m.file);
    const std::string source = input.toStdString();
    const int64_t pictures = hdvtest::ProbeFrameCount(Media(m.file));
    ASSERT_GT(pictures, 0);

    const QString csvPath = Beside(input, QStringLiteral(".csv"));
    ASSERT_NO_FATAL_FAILURE(w.Run(ID_EXPORT_METADATA, csvPath, QStringLiteral("Export complete.")));
    const Csv csv = ReadCsv(csvPath);
    for (const char* column : {"File progress", "Timecode", "Rec Date", "Rec Time"})
        ASSERT_TRUE(csv.header.contains(QLatin1String(column))) << column;
    ASSERT_EQ(int64_t(csv.rows.size()), pictures);
    // The file's time codes count its pictures: row k's is the progress counter's text of row k.
    bool changes = false;
    for (size_t k = 0; k < csv.rows.size(); ++k) {
        EXPECT_EQ(csv.At(k, "Timecode"), csv.At(k, "File progress")) << k;
        if (k > 0) changes |= csv.At(k, "Rec Time") != csv.At(k - 1, "Rec Time");
    }
    ASSERT_TRUE(changes) << "the recording time changes within the file";

    for (const Road& r : kRoads) {
        SCOPED_TRACE(r.name);
        s.BurnItem = int(r.items);
        s.BurnTBG = r.overlay;
        s.BurnCompName = QString::fromLatin1(r.compressor);
        const QString output = Beside(input, QStringLiteral("-burn.avi"));
        ASSERT_NO_FATAL_FAILURE(w.Run(r.command, output, QStringLiteral("Burn-in complete.")));
        const std::string out = output.toStdString();
        EXPECT_EQ(vokt::test::FfprobeCount(out), pictures);
        const auto drawn = ReadDrawn(out, m.width, m.height, r.overlay ? 0 : m.blackFrom, r.overlay);
        ASSERT_EQ(int64_t(drawn.size()), pictures);
        if (!r.overlay) ExpectSourcePictures(out, source, m.blackFrom);
        if (r.items == kTimecodeAndProgress) {
            // Two texts at one column: the time code above, the frame's progress counter below.
            for (size_t k = 0; k < drawn.size(); ++k) {
                ASSERT_EQ(drawn[k].runs.size(), 2u) << "frame " << k;
                EXPECT_TRUE(drawn[k].runs[0] == drawn[k].runs[1]) << "the time code drawn on frame " << k
                                                                   << " is not the frame's own";
            }
        } else {
            for (size_t k = 0; k < drawn.size(); ++k) {
                EXPECT_FALSE(drawn[k].runs.empty()) << "nothing drawn on frame " << k;
                if (k == 0) continue;
                const bool same = drawn[k].rows == drawn[k - 1].rows;
                const bool csvSame = csv.At(k, "Rec Date") == csv.At(k - 1, "Rec Date") &&
                                     csv.At(k, "Rec Time") == csv.At(k - 1, "Rec Time");
                EXPECT_EQ(same, csvSame) << "frame " << k << ": " << csv.At(k, "Rec Time").toStdString();
            }
        }
        if (also) also(r, out);
        QFile::remove(output);
    }
}

} // namespace

// 1080-line files whose auxiliary packets come in every form: with the adaptation field the usual files
// have, without one (stuffing after the data), with one too short to give up 8 bytes, and without one
// and full of data. Each burn-in draws every picture's values, exactly as from the same file whose
// packets all have the usual room.
TEST(HdvBurnInRoad, EveryFormOfCameraPacketDrawsItsValues)
{
    std::map<std::string, std::vector<std::string>> usual;
    BurnEveryRoad("hdv_road_room", {"hdv1080_room.m2t", 1440, 1080, 720},
                  [&](const Road& r, const std::string& out) { usual[r.name] = FrameHashes(out); });
    BurnEveryRoad("hdv_road_mixed", {"hdv1080_mixed.m2t", 1440, 1080, 720}, [&](const Road& r, const std::string& out) {
        const auto hashes = FrameHashes(out);
        EXPECT_FALSE(hashes.empty());
        EXPECT_TRUE(hashes == usual[r.name]) << "the frames differ from those of the file with the usual packets";
    });
}

// 720-line files: the values of each auxiliary packet land on each anchor of its GOP and the two pictures
// shown after it, as the panel and the CSV export give them, not two pictures earlier.
TEST(HdvBurnInRoad, Hdv720ValuesLandOnTheirOwnFrames)
{
    BurnEveryRoad("hdv_road_720", {"hdv720_30p.m2t", 1280, 720, 480});
}
