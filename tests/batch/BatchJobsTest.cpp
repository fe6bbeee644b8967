// Whole runs with real jobs: one file of each of the nine types through the operations whose starters
// exist, the outputs checked with ffprobe, and abort leaving nothing half-written under a final name.
#include <QDirIterator>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "batch/BatchJob.h"
#include "batch/BatchWorkers.h"
#include "foundation/BackgroundStep.h"
#include "jobs/BurnInJobs.h"
#include "jobs/DVJobs.h"
#include "options/TreePropSheet.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/VideoDecoderFilter.h"
#include "platform/graph/FilterCatalogue.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/common/JobRunner.h"
#include "tests/common/Waiting.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/platform/avi/AviTestUtil.h"
#include "tests/platform/dv/DvTestUtil.h"
#include "tests/ps/PsTestMedia.h"

using namespace vokt::test;

namespace {

using JobsRun = BatchWindowRun;

std::string Probe(const QString& path, const std::string& entries)
{
    return RunCommand("ffprobe -v error -show_entries " + entries + " -of csv=p=0 '" + path.toStdString() + "' 2>&1");
}

// Each file's lines after its "Processing file" line, up to the next empty line.
QStringList Block(const QString& log, const QString& file)
{
    const qsizetype at = log.indexOf(FormatLogLine("Processing file: " + file));
    if (at < 0) return {};
    const QString rest = log.mid(at + FormatLogLine("Processing file: " + file).size());
    return rest.left(rest.indexOf("\r\n\r\n")).split("\r\n");
}

} // namespace

TEST(BatchJobs, ExtractAudioFromEveryType)
{
    JobsRun r("batch-audio");
    const QStringList files = NineTypes(r.in);
    r.owner.choices = {files};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), 9);
    r.Start(BATCHOP_EXTRACT_AUDIO);
    const QString log = r.Log();
    struct Expect {
        QString output;
        QString codec;
    };
    const Expect expect[] = {
        {"clip-type1.wav", "pcm_s16le"}, {"dv625_type2.wav", "pcm_s16le"}, {"dv625.wav", "pcm_s16le"},
        {"hdv1080.wav", "pcm_s16le"},    {"hdv720.wav", "pcm_s16le"},      {"avchd.ac3", "ac3"},
        {"ps.ac3", "ac3"},               {"h264_aac.aac", "aac"},          {},
    };
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(files[i].toStdString());
        const QStringList lines = Block(log, files[i]);
        ASSERT_FALSE(lines.isEmpty()) << log.toStdString();
        if (i == 8) {
            EXPECT_EQ(lines, QStringList{"File skipped - audio extraction from DV MOV file type not currently supported"});
            continue;
        }
        EXPECT_EQ(lines.value(0), "Extracting audio ...");
        EXPECT_EQ(lines.value(1), FormatLogLine("Output file: " + r.out + "/" + expect[i].output).chopped(2));
        EXPECT_EQ(lines.last(), "Audio Extraction Complete") << lines.join(" | ").toStdString();
        const QString path = r.out + "/" + expect[i].output;
        EXPECT_EQ(Probe(path, "stream=codec_name"), expect[i].codec.toStdString() + "\n");
    }
    EXPECT_TRUE(log.contains("8 files successfully processed, 1 failed")) << log.toStdString();
    // No temporary or partial files beside the outputs.
    EXPECT_EQ(r.Outputs().size(), 8) << r.Outputs().join(" ").toStdString();
}

TEST(BatchJobs, ExportsAndConversionsOfEveryType)
{
    JobsRun r("batch-export");
    const QStringList files = NineTypes(r.in);
    r.owner.choices = {files};
    r.w->OnAdd();
    r.owner.settings.ExpH = 1;
    r.Start(BATCHOP_EXPORT_METADATA);
    QString log = r.Log();
    const QStringList names{"clip-type1", "dv625_type2", "dv625", "hdv1080", "hdv720", "avchd", "ps", "h264_aac", "dv625"};
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(files[i].toStdString());
        const QStringList lines = Block(log, files[i]);
        ASSERT_GE(lines.size(), 3) << log.toStdString();
        EXPECT_EQ(lines[0], "Exporting metadata ...");
        EXPECT_TRUE(lines[1].startsWith("Output file: ")) << lines[1].toStdString();
        EXPECT_EQ(lines.last(), "Metadata export complete") << lines.join(" | ").toStdString();
    }
    // The two raw DV names collide (dv625.dv and dv625.mov): the second is numbered, never replaced.
    for (const QString& csv : QStringList{"clip-type1.csv", "dv625_type2.csv", "dv625.csv", "dv625 (1).csv", "hdv1080.csv",
                               "hdv720.csv", "avchd.csv", "ps.csv", "h264_aac.csv"}) {
        QFile f(r.out + "/" + csv);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << csv.toStdString();
        EXPECT_GT(f.size(), 0) << csv.toStdString();
    }
    EXPECT_TRUE(log.contains("9 files successfully processed, 0 failed"));

    // DV conversion to type 2: the type-1 file and the raw file convert, the type-2 file is skipped.
    r.Start(BATCHOP_TO_DVAVI_TYPE2);
    log = r.Log();
    EXPECT_EQ(Block(log, files[1]), QStringList{"File skipped - conversion to same file type was requested"});
    for (int i : {0, 2}) {
        const QStringList lines = Block(log, files[i]);
        EXPECT_EQ(lines.value(0), i == 0 ? "Converting from AVI Type 1 to AVI Type 2 ..."
                                         : "Converting from Raw DV to AVI Type 2 ...");
        EXPECT_EQ(lines.last(), "Conversion Complete") << lines.join(" | ").toStdString();
    }
    for (const QString& avi : QStringList{"clip-type1-conv.avi", "dv625-conv.avi"}) {
        const QString path = r.out + "/" + avi;
        EXPECT_EQ(Probe(path, "stream=codec_name"), "dvvideo\npcm_s16le\n") << avi.toStdString();
        EXPECT_EQ(FfprobePacketCounts(path.toStdString()).front(), 100) << avi.toStdString();
    }
    EXPECT_TRUE(log.contains("2 files successfully processed, 7 failed"));
}

// A GPS track export of every family the batch takes it from, over files with and without one: the warning of no
// GPS data stands exactly where the GPX written holds no track point, as xmllint counts them.
TEST(BatchJobs, GpsTrackExportWarnsOnlyOfATrackWithoutPoints)
{
    JobsRun r("batch-gpx");
    struct Case {
        const char* media;
        QString name; // under the input folder
        bool gps;
    };
    const Case cases[] = {
        {"avchdjobs_ac3.m2ts", "avchd-gps.m2ts", true},   {"avchd_nomdpm.m2ts", "avchd-none.m2ts", false},
        {"ps-variants/pal_ari.MOD", "ps-gps.MOD", true},  {"ps.vob", "ps-none.vob", false},
    };
    pstest::Variant("pal_ari.MOD"); // made on first use, whichever test program runs first
    QStringList files;
    for (const Case& c : cases) files << CopyMedia(c.media, r.in, c.name);
    r.owner.choices = {files};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), int(std::size(cases)));
    r.Start(BATCHOP_EXPORT_GPS_TRACK);
    const QString log = r.Log();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name.toStdString());
        const QString gpx = r.out + "/" + c.name + ".gpx";
        QStringList expected{"Exporting GPS track ...", FormatLogLine("Output file: " + gpx).chopped(2)};
        if (!c.gps) expected << "WARNING: No GPS data found";
        expected << "GPS Track export complete";
        EXPECT_EQ(Block(log, files[qsizetype(i)]), expected);
        ASSERT_EQ(RunCommand("xmllint --noout '" + gpx.toStdString() + "' 2>&1"), "");
        const long points = std::atol(
            RunCommand("xmllint --xpath 'count(//*[local-name()=\"trkpt\"])' '" + gpx.toStdString() + "'").c_str());
        if (c.gps) EXPECT_GT(points, 0);
        else EXPECT_EQ(points, 0);
    }
    EXPECT_TRUE(log.contains("4 files successfully processed, 0 failed")) << log.toStdString();
}

TEST(BatchJobs, AbortLeavesNoPartialOutput)
{
    JobsRun r("batch-abort");
    // Several large inputs, so a job is running when Abort comes.
    QStringList files;
    for (int i = 0; i < 4; ++i) files << CopyMedia("hdv1080.m2t", r.in, QString("big%1.m2t").arg(i));
    r.owner.choices = {files};
    r.w->OnAdd();
    ASSERT_TRUE(r.w->SelectOperation(BATCHOP_EXPORT_METADATA));
    r.w->SetOutputFolder(r.out);
    qobject_cast<QPushButton*>(r.w->Item(CBatchDialog::IDC_START))->click();
    ASSERT_TRUE(WaitFor([&] { return r.w->IsRunning() && r.w->Item(CBatchDialog::IDC_ABORT)->isEnabled(); }));
    qobject_cast<QPushButton*>(r.w->Item(CBatchDialog::IDC_ABORT))->click();
    ASSERT_TRUE(WaitFor([&] { return !r.w->IsRunning(); }));
    const QString log = r.Log();
    EXPECT_TRUE(log.contains("Operation ABORTED by user!")) << log.toStdString();
    const QStringList aborted = r.boxes.Requests().empty() ? QStringList() : QStringList{r.boxes.Requests().back().caption};
    EXPECT_EQ(aborted, QStringList{"Aborted"});
    const int done = int(log.count("Metadata export complete"));
    EXPECT_EQ(r.boxes.Requests().back().text,
              done == 0 ? QString("Operation Aborted")
                        : QString("Operation Aborted\r\n\r\nIf necessary, please check the contents of the \"Output "
                                  "log\" pane for details of any files that may have been successfully processed "
                                  "before the abort occurred."));
    // Only the finished exports are there, and nothing else (no temporary names).
    EXPECT_EQ(r.Outputs().size(), done) << r.Outputs().join(" ").toStdString();
    EXPECT_LT(done, 4);
    for (const auto& box : r.boxes.Requests()) EXPECT_FALSE(box.text.contains("not processed")) << "no warning after an abort";
}

// A container family's burn-in into WMV is built (codecs opened, the graph paused for the decoded format)
// off the window's thread: Abort is taken while a set-up goes on, and no output of it is left.
TEST(BatchJobs, AbortDuringABurnInSetUpLeavesNoOutput)
{
    JobsRun r("batch-abort-setup");
    QStringList files;
    for (int i = 0; i < 3; ++i) files << CopyMedia("avchd_mdpm.m2ts", r.in, QString("clip%1.m2ts").arg(i));
    r.owner.choices = {files};
    r.w->OnAdd();
    AppSettings& s = r.owner.settings;
    UseStockDecoders(s);
    s.BurnFType = 1;
    ASSERT_TRUE(r.w->SelectOperation(BATCHOP_BURNIN_METADATA));
    r.w->SetOutputFolder(r.out);
    qobject_cast<QPushButton*>(r.w->Item(CBatchDialog::IDC_START))->click();
    ASSERT_TRUE(WaitFor([&] { return r.w->LogPaneText().contains("Burning-in metadata ..."); }));
    qobject_cast<QPushButton*>(r.w->Item(CBatchDialog::IDC_ABORT))->click();
    ASSERT_TRUE(WaitFor([&] { return !r.w->IsRunning(); }));
    const QString log = r.Log();
    EXPECT_TRUE(log.contains("Operation ABORTED by user!")) << log.toStdString();
    EXPECT_EQ(log.count("Processing file: "), 1) << "no file after the abort";
    EXPECT_FALSE(log.contains("Burn-in Complete")) << log.toStdString();
    EXPECT_EQ(r.Outputs(), QStringList{}) << "nothing under a final or a temporary name";
    ASSERT_FALSE(r.boxes.Requests().empty());
    EXPECT_EQ(r.boxes.Requests().back().text, "Operation Aborted");
}

TEST(BatchJobs, BurnInOfEveryFamilyMetadataChangeAndAspectRepair)
{
    JobsRun r("batch-burn");
    const QStringList files = NineTypes(r.in);
    r.owner.choices = {files};
    r.w->OnAdd();
    // The stock decoders, and small uncompressed AVI output for the container families.
    AppSettings& s = r.owner.settings;
    UseStockDecoders(s);
    UseSmallUncompressedAvi(s);
    // Program streams and MP4 files without side files take their dates from the file system.
    s.MsM2PS = 8;
    s.MsMP4 = 8;
    // The inputs are read once for the three runs below (no burn-in changes them).
    std::map<QString, StreamProbe> inputs;
    auto input = [&](int i) -> const StreamProbe& {
        auto it = inputs.find(files[i]);
        if (it == inputs.end()) it = inputs.emplace(files[i], ProbeStreams(files[i], "codec_type")).first;
        return it->second;
    };
    // A burn-in of every DV kind: the same streams and every frame of the input.
    r.Start(BATCHOP_BURNIN_METADATA);
    QString log = r.Log();
    const std::pair<int, QString> burnt[] = {{0, "clip-type1-burn.avi"}, {1, "dv625_type2-burn.avi"},
                                             {8, "dv625-burn.mov"}};
    for (const auto& [i, name] : burnt) {
        SCOPED_TRACE(name.toStdString());
        const QStringList lines = Block(log, files[i]);
        EXPECT_EQ(lines.value(0), "Burning-in metadata ...");
        EXPECT_EQ(lines.value(1), "Metadata Source: Embedded");
        EXPECT_EQ(lines.last(), "Burn-in Complete") << lines.join(" | ").toStdString();
        const StreamProbe output = ProbeStreams(r.out + "/" + name, "codec_type");
        EXPECT_EQ(output.streams, input(i).streams);
        ASSERT_FALSE(output.packets.empty());
        ASSERT_FALSE(input(i).packets.empty());
        EXPECT_EQ(output.packets.front(), input(i).packets.front());
    }
    EXPECT_EQ(Block(log, files[2]), QStringList{"File skipped - burn-in of Raw DV file type not currently supported"});
    // The container families into AVI: one video stream (no audio kept) with every frame of the input.
    const std::tuple<int, QString, QString> families[] = {
        {3, "hdv1080-burn.avi", "Embedded"},         {4, "hdv720-burn.avi", "Embedded"},
        {5, "avchd-burn.avi", "None available"},     {6, "ps-burn.avi", "Filesystem Date Modified"},
        {7, "h264_aac-burn.avi", "Filesystem Date Modified"}};
    for (const auto& [i, name, source] : families) {
        SCOPED_TRACE(name.toStdString());
        const QStringList lines = Block(log, files[i]);
        EXPECT_EQ(lines.value(0), "Burning-in metadata ...");
        EXPECT_EQ(lines.value(1), "Metadata Source: " + source);
        EXPECT_EQ(lines.value(2), FormatLogLine("Output file: " + r.out + "/" + name).chopped(2));
        EXPECT_EQ(lines.last(), "Burn-in Complete") << lines.join(" | ").toStdString();
        const QString path = r.out + "/" + name;
        const StreamProbe output = ProbeStreams(path, "codec_type,codec_name,width,height");
        EXPECT_EQ(output.streams, "rawvideo,video,352,288\n");
        ASSERT_EQ(output.packets.size(), 1u);
        ASSERT_FALSE(input(i).packets.empty());
        EXPECT_EQ(output.packets.front(), input(i).packets.front());
        EXPECT_EQ(RunCommand("ffmpeg -v error -i '" + path.toStdString() + "' -f null - 2>&1"), "");
    }
    EXPECT_TRUE(log.contains("8 files successfully processed, 1 failed")) << log.toStdString();

    // A transparent background into AVI takes the overlay jobs; the first outputs keep their names.
    for (int i : {0, 1, 2, 8}) r.w->SetRowChecked(i, false);
    s.BurnTBG = 1;
    r.Start(BATCHOP_BURNIN_TIMESTAMP);
    log = r.Log();
    for (const auto& [i, name, source] : families) {
        SCOPED_TRACE(name.toStdString());
        const QStringList lines = Block(log, files[i]);
        const QString path = r.out + "/" + QString(name).replace("-burn.avi", "-burn (1).avi");
        EXPECT_EQ(lines.value(1), "Metadata Source: " + source);
        EXPECT_TRUE(log.contains(FormatLogLine("Output file: " + path))) << lines.join(" | ").toStdString();
        EXPECT_EQ(lines.last(), "Burn-in Time Stamp Complete") << lines.join(" | ").toStdString();
        // The overlay carries its transparency.
        const StreamProbe output = ProbeStreams(path, "codec_type,codec_name,width,height,pix_fmt");
        EXPECT_EQ(output.streams, "rawvideo,video,352,288,bgra\n");
        ASSERT_EQ(output.packets.size(), 1u);
        ASSERT_FALSE(input(i).packets.empty());
        EXPECT_EQ(output.packets.front(), input(i).packets.front());
        EXPECT_EQ(RunCommand("ffmpeg -v error -i '" + path.toStdString() + "' -f null - 2>&1"), "");
    }
    EXPECT_TRUE(log.contains("5 files successfully processed, 0 failed")) << log.toStdString();

    // MPEG-2 output: the transparent background does not apply, the output takes ".mpg".
    for (int i : {3, 4, 5, 7}) r.w->SetRowChecked(i, false);
    s.BurnFType = 2;
    r.Start(BATCHOP_BURNIN_METADATA);
    log = r.Log();
    EXPECT_EQ(Block(log, files[6]).last(), "Burn-in Complete") << log.toStdString();
    const std::string mpg = (r.out + "/ps-burn.mpg").toStdString();
    const StreamProbe mpgProbe = ProbeStreams(QString::fromStdString(mpg), "codec_type,codec_name");
    EXPECT_EQ(mpgProbe.streams.substr(0, 17), "mpeg2video,video,");
    ASSERT_FALSE(mpgProbe.packets.empty());
    ASSERT_FALSE(input(6).packets.empty());
    EXPECT_EQ(mpgProbe.packets.front(), input(6).packets.front());
    EXPECT_EQ(RunCommand("ffmpeg -v error -i '" + mpg + "' -f null - 2>&1"), "");
    for (int i : {3, 4, 5, 7}) r.w->SetRowChecked(i, true);
    s.BurnFType = 0;
    s.BurnTBG = 0;
    for (int i : {0, 1, 2, 8}) r.w->SetRowChecked(i, true);

    // The metadata change writes a copy; the input stays as it was.
    const QByteArray before = [&] {
        QFile f(files[1]);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    r.owner.settings.MdTc = 1;
    r.owner.settings.MdTcMode = 1;
    r.owner.settings.MdTcH = 1;
    r.Start(BATCHOP_MODIFY_DV_METADATA);
    log = r.Log();
    EXPECT_EQ(Block(log, files[1]).last(), "Metadata modification complete") << log.toStdString();
    {
        CDVFile model;
        ASSERT_NE(model.Open(r.out + "/dv625_type2-mod.avi", false), kNoFile);
        int32_t h = 0, m = 0, s = 0, f = 0, df = 0;
        ASSERT_TRUE(model.GetFrameTimecode(0, h, m, s, f, df));
        EXPECT_EQ(h, 1);
        EXPECT_EQ(m, 0);
    }
    QFile in(files[1]);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(in.readAll(), before);

    // The aspect repair of the program stream (made 16:9) to 4:3.
    r.owner.aspectAnswer = false;
    r.Start(BATCHOP_FIX_ASPECT_RATIO);
    log = r.Log();
    const QStringList lines = Block(log, files[6]);
    EXPECT_EQ(lines.value(0), "Fixing aspect ratio to 4x3 ...");
    EXPECT_EQ(lines.last(), "Fix aspect ratio complete") << lines.join(" | ").toStdString();
    const std::string dar = RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                       "stream=display_aspect_ratio -of csv=p=0 '" +
                                       (r.out + "/ps-4x3.vob").toStdString() + "'");
    EXPECT_EQ(dar.substr(0, 4), "4:3,") << dar;
    EXPECT_TRUE(log.contains("1 file successfully processed, 8 failed"));
}

TEST(BatchJobs, HdvBurnInWarnsOfTimingJumpsInItsInput)
{
    JobsRun r("batch-burn-joined");
    // Two recordings joined end to end: the clock jumps back where the second begins.
    const QString one = CopyMedia("hdv1080_short.m2t", r.in, "hdv1080.m2t");
    QFile f(one);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    f.close();
    const QString joined = r.in + "/joined.m2t";
    QFile out(joined);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes + bytes);
    out.close();
    r.owner.choices = {{joined}};
    r.w->OnAdd();
    AppSettings& s = r.owner.settings;
    s.Mpeg2 = {CLSID_CMPEG2VidDecoderDS, QStringLiteral("DTV-DVD Video Decoder")};
    UseSmallUncompressedAvi(s);
    for (int overlay : {0, 1}) {
        SCOPED_TRACE(overlay);
        s.BurnTBG = overlay;
        r.Start(BATCHOP_BURNIN_TIMESTAMP);
        const QStringList lines = Block(r.Log(), joined);
        EXPECT_EQ(lines.last(), "Burn-in Time Stamp Complete") << lines.join(" | ").toStdString();
        EXPECT_EQ(lines.value(lines.size() - 2),
                  overlay ? "WARNING: One or more timing discontinuities were encountered in the input file"
                          : "WARNING: One or more areas of spurious or corrupt data were encountered in the input file")
            << lines.join(" | ").toStdString();
    }
}

// A burn-in or overlay into AVI fills the output's 'vprp' placeholder with the input's display shape, as the
// main window's commands do: ffprobe then gives the output the input's display aspect, and a burn-in of an
// interlaced input says two fields (an overlay never does).
TEST(BatchJobs, BurnInIntoAviGivesTheOutputTheInputsDisplayShape)
{
    JobsRun r("batch-burn-vprp");
    const QStringList files = {CopyMedia("hdv1080_short.m2t", r.in, "hdv1080.m2t"), CopyMedia("avchd.m2ts", r.in),
                               CopyMedia("avchdburn_2997i.m2ts", r.in), CopyMedia("ps.vob", r.in),
                               CopyMedia("h264_aac.mp4", r.in)};
    r.owner.choices = {files};
    r.w->OnAdd();
    AppSettings& s = r.owner.settings;
    UseStockDecoders(s);
    UseSmallUncompressedAvi(s);
    s.MsM2PS = 8;
    s.MsMP4 = 8;
    auto le32 = [](const QByteArray& b, qsizetype at) {
        return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
               uint32_t(uint8_t(b[at + 3])) << 24;
    };
    // Each input's shape, read once for both runs (no burn-in changes its input).
    std::vector<std::string> shapes;
    for (const QString& input : files) shapes.push_back(Probe(input, "stream=display_aspect_ratio,field_order"));
    for (int overlay : {0, 1}) {
        s.BurnTBG = overlay;
        r.Start(BATCHOP_BURNIN_TIMESTAMP);
        const QString log = r.Log();
        EXPECT_TRUE(log.contains("5 files successfully processed, 0 failed")) << log.toStdString();
        for (qsizetype f = 0; f < files.size(); ++f) {
            const QString& input = files[f];
            const QString name = QFileInfo(input).completeBaseName() + (overlay ? "-burn (1).avi" : "-burn.avi");
            SCOPED_TRACE(name.toStdString());
            const QString output = r.out + "/" + name;
            const std::string& shape = shapes[size_t(f)];
            const QStringList in = QString::fromStdString(shape).split('\n').value(0).split(',');
            ASSERT_GE(in.size(), 2) << shape;
            const QStringList dar = in[0].split(':');
            ASSERT_EQ(dar.size(), 2) << shape;
            // The oracle reads the chunk: 352x288 pictures shown at the input's shape.
            EXPECT_EQ(QString::fromStdString(Probe(output, "stream=width,height,display_aspect_ratio"))
                          .split('\n')
                          .value(0),
                      "352,288," + in[0]);
            QFile f(output);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            const QByteArray bytes = f.read(64 * 1024);
            const qsizetype at = bytes.indexOf("vprp");
            ASSERT_GT(at, 0);
            EXPECT_EQ(le32(bytes, at + 4), 100u);
            const uint32_t aspect = le32(bytes, at + 8 + 20);
            EXPECT_EQ(uint64_t(aspect >> 16) * dar[1].toUInt(), uint64_t(aspect & 0xFFFF) * dar[0].toUInt()) << aspect;
            EXPECT_EQ(le32(bytes, at + 8 + 24), 352u);
            EXPECT_EQ(le32(bytes, at + 8 + 28), 288u);
            const bool twoFields = !overlay && (in[1] == "tt" || in[1] == "bb");
            EXPECT_EQ(le32(bytes, at + 8 + 32), twoFields ? 2u : 1u) << shape;
        }
    }
}

// A DV burn-in of the batch draws into the frames as the single-file job does (the set-up the main window's
// command runs, started and finished as it does): the two outputs are the same bytes, and not the input's.
TEST(BatchJobs, DvBurnInIsTheSingleFileJobsOutput)
{
    JobsRun r("batch-burn-dv");
    const QStringList files = {CopyMedia("dv625_type2.avi", r.in), CopyMedia("dv625.mov", r.in)};
    r.owner.choices = {files};
    r.w->OnAdd();
    r.Start(BATCHOP_BURNIN_METADATA);
    const QString log = r.Log();
    EXPECT_TRUE(log.contains("2 files successfully processed, 0 failed")) << log.toStdString();
    vokt::test::OwnerWindow window;
    const AppSettings& s = r.owner.settings;
    for (const QString& input : files) {
        const bool movie = input.endsWith(".mov");
        const QString name = QFileInfo(input).completeBaseName() + (movie ? "-burn.mov" : "-burn.avi");
        SCOPED_TRACE(name.toStdString());
        const QString alone = r.out + "/single-" + name;
        CDVFile model;
        model.Open(input, false);
        auto setup = SetUpDVBurnIn(s, model, input, alone, BurnInItemMask(s, false), movie, {&window, WM_APP + 6});
        ASSERT_TRUE(setup.Ready()) << setup.failure.text.toStdString();
        ASSERT_EQ(setup.job->Start(), S_OK);
        long code = 0;
        LONG_PTR param = 0;
        ASSERT_TRUE(vokt::test::WaitUntil([&] { return setup.job->GetCompletionEvent(&code, &param); },
                                          std::chrono::seconds(240)));
        EXPECT_TRUE(setup.job->FinishOutput(code, setup.job->Stop()));
        setup.job.reset();
        auto quoted = [](const QString& path) { return "'" + path.toStdString() + "'"; };
        const std::string batch = quoted(r.out + "/" + name);
        EXPECT_EQ(RunCommand("cmp " + batch + " " + quoted(alone) + " 2>&1"), "");
        EXPECT_NE(RunCommand("cmp " + batch + " " + quoted(input) + " 2>&1"), "") << "nothing drawn";
    }
}

// A DV burn-in is set up and started on a thread of its own without the window's thread, fonts and glyphs
// included: here the window's thread takes no events at all until the job runs.
TEST(BatchJobs, DvBurnInIsSetUpWithoutTheWindowThread)
{
    const QString dir = Scratch("batch-burn-unattended");
    const QString input = CopyMedia("dv625_type2.avi", dir);
    vokt::test::OwnerWindow window;
    AppSettings settings;
    settings.BurnUFH = 61; // a size no other test renders: its glyphs are not in the cache yet
    BatchWorkerContext context{&window, BATCHOP_BURNIN_METADATA, DVFT_AVI_TYPE2, input, dir, QString(), settings,
                               true, 100};
    BatchWorkerResult result;
    CBackgroundStep step;
    step.Start([&] { StartBatchWorker(context, result); }, nullptr, 0);
    EXPECT_TRUE(vokt::test::WaitUntil([&] { return step.IsDone(); }, std::chrono::seconds(120)));
    step.Wait();
    const std::string lines = result.lines.join(" | ").toStdString();
    ASSERT_NE(result.job, nullptr) << lines;
    EXPECT_EQ(result.outputPath, dir + "/dv625_type2-burn.avi");
    EXPECT_TRUE(result.lines.contains("Output file: " + result.outputPath)) << lines;
    result.job.reset(); // stopped where it is
}

// Output type 1 (WMV) for the families that have it: each batch output against the single-file job's (the
// set-up the main window's command runs, with the same settings), stream by stream and packet by packet.
TEST(BatchJobs, WmvBurnInOfEachFamilyMatchesTheSingleFileJob)
{
    JobsRun r("batch-burn-wmv");
    const QStringList files = NineTypes(r.in);
    r.owner.choices = {files};
    r.w->OnAdd();
    AppSettings& s = r.owner.settings;
    UseStockDecoders(s);
    s.BurnFType = 1;
    s.MsM2PS = 8;
    s.MsMP4 = 8;
    for (int i : {0, 1, 2, 8}) r.w->SetRowChecked(i, false);
    r.Start(BATCHOP_BURNIN_METADATA);
    const QString log = r.Log();
    EXPECT_TRUE(log.contains("5 files successfully processed, 0 failed")) << log.toStdString();

    vokt::test::OwnerWindow window;
    const JobNotify notify{&window, WM_APP + 6};
    const uint32_t mask = BurnInItemMask(s, false);
    auto single = [](auto setup) {
        EXPECT_TRUE(setup.Ready()) << setup.failure.text.toStdString();
        if (!setup.Ready()) return;
        const vokt::test::JobOutcome o = vokt::test::RunGraphJob(*setup.job, 240000);
        EXPECT_EQ(o.code, EC_COMPLETE);
        setup.job.reset(); // the complete output takes its name
    };
    const std::pair<int, std::function<void(const QString&, const QString&)>> families[] = {
        {3, [&](const QString& in, const QString& out) { single(SetUpM2TBurnIn(s, in, out, mask, false, notify)); }},
        {4, [&](const QString& in, const QString& out) { single(SetUpM2TBurnIn(s, in, out, mask, true, notify)); }},
        {5, [&](const QString& in, const QString& out) { single(SetUpAVCBurnIn(s, in, out, mask, notify)); }},
        {6, [&](const QString& in, const QString& out) { single(SetUpPSBurnIn(s, in, out, mask, notify)); }},
        {7, [&](const QString& in, const QString& out) { single(SetUpMP4BurnIn(s, in, out, mask, notify)); }}};
    for (const auto& [i, run] : families) {
        const QString name = QFileInfo(files[i]).completeBaseName() + "-burn.wmv";
        SCOPED_TRACE(name.toStdString());
        const QStringList lines = Block(log, files[i]);
        EXPECT_EQ(lines.value(2), FormatLogLine("Output file: " + r.out + "/" + name).chopped(2));
        EXPECT_EQ(lines.last(), "Burn-in Complete") << lines.join(" | ").toStdString();
        const std::string batch = (r.out + "/" + name).toStdString();
        const QString alone = r.out + "/single-" + name;
        run(files[i], alone);
        const std::string streams = "codec_type,codec_name,width,height";
        const StreamProbe batchProbe = ProbeStreams(QString::fromStdString(batch), streams);
        const StreamProbe aloneProbe = ProbeStreams(alone, streams);
        EXPECT_EQ(batchProbe.streams, aloneProbe.streams);
        EXPECT_NE(aloneProbe.streams.find("video"), std::string::npos) << aloneProbe.streams;
        const std::vector<long>& packets = batchProbe.packets;
        EXPECT_EQ(packets, aloneProbe.packets);
        ASSERT_FALSE(packets.empty());
        EXPECT_GT(packets.front(), 0);
        EXPECT_EQ(RunCommand("ffmpeg -v error -i '" + batch + "' -f null - 2>&1"), "");
    }
}

TEST(BatchJobs, SplitByScene)
{
    JobsRun r("batch-split");
    const QString clip = CopyMedia("split_ab_type2.avi", r.in);
    const QString raw = CopyMedia("dv625.dv", r.in);
    r.owner.choices = {{clip, raw}};
    r.w->OnAdd();
    r.Start(BATCHOP_SPLIT_DVAVI);
    const QString log = r.Log();
    const QStringList lines = Block(log, clip);
    EXPECT_EQ(lines.value(0), "Splitting DV AVI File ...");
    EXPECT_EQ(lines.value(1), FormatLogLine("Output stem: " + r.out + "/split_ab_type2").chopped(2));
    EXPECT_EQ(lines.last(), "Split Complete") << log.toStdString();
    EXPECT_EQ(Block(log, raw), QStringList{"File skipped - splitting of Raw DV file type not supported"});
    // Every frame of the input is in exactly one part.
    long frames = 0;
    int parts = 0;
    for (const QString& name : QDir(r.out).entryList({"split_ab_type2*.avi"}, QDir::Files)) {
        frames += FfprobePacketCounts((r.out + "/" + name).toStdString()).front();
        ++parts;
    }
    EXPECT_GE(parts, 2);
    EXPECT_EQ(frames, FfprobePacketCounts(clip.toStdString()).front());
}

namespace {

constexpr CLSID CLSID_StalledDecoder = MakeGuid(0x5B7A1C30, 0x2E4D, 0x4F61, 0x9A, 0x0B, 0x63, 0x1D, 0x7E, 0x25, 0x48, 0xC9);

// An MPEG-2 decoder that takes the first picture it is given and never hands anything on, as a decoder
// unfit for burning-in does: the source waits on it, so the job's position stays 0 and it never ends.
// It lets go when the graph stops it (downstream filters stop first).
class CStalledDecoder : public vokt::codecs::CVideoDecoderFilter {
public:
    CStalledDecoder()
        : CVideoDecoderFilter(CLSID_StalledDecoder, "Stalled Decoder", {AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MPEG1VIDEO})
    {
    }
    HRESULT Stop() override
    {
        m_stopping = true;
        return CVideoDecoderFilter::Stop();
    }
    HRESULT StartStreaming() override
    {
        m_stopping = false;
        return CVideoDecoderFilter::StartStreaming();
    }
    HRESULT ProcessSample(IMediaSample*) override
    {
        while (!m_stopping) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return S_OK;
    }

private:
    std::atomic<bool> m_stopping{false};
};

// The stalled decoder in the catalogue for the life of the object.
struct StalledDecoderEntry {
    StalledDecoderEntry()
    {
        FilterCatalogueEntry e;
        e.clsid = CLSID_StalledDecoder;
        e.friendlyName = QStringLiteral("Stalled Decoder");
        e.category = FilterCategory::VideoDecoder;
        e.merit = MERIT_DO_NOT_USE;
        e.inputTypes = {{MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO}};
        e.factory = [](ComPtr<IBaseFilter>* out) {
            *out = ComPtr<IBaseFilter>(new CStalledDecoder);
            return S_OK;
        };
        EXPECT_EQ(CFilterCatalogue::Instance().Register(std::move(e)), S_OK);
    }
    ~StalledDecoderEntry() { CFilterCatalogue::Instance().Unregister(CLSID_StalledDecoder); }
};

} // namespace

// A burn-in whose decoder never delivers: after 50 polls at position 0 the run ends with the family's
// time-out line, the output is gone and the files after it are not started.
TEST(BatchJobs, BurnInThatNeverMovesEndsTheRunAtTheStallTime)
{
    JobsRun r("batch-stall");
    StalledDecoderEntry decoder;
    const QString hdv = CopyMedia("hdv1080_short.m2t", r.in, "hdv1080.m2t");
    const QString next = CopyMedia("dv625_type2.avi", r.in);
    r.owner.choices = {{hdv, next}};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), 2);
    AppSettings& s = r.owner.settings;
    s.Mpeg2 = {CLSID_StalledDecoder, QStringLiteral("Stalled Decoder")};
    UseSmallUncompressedAvi(s);
    s.BurnTBG = 0;
    QElapsedTimer t;
    t.start();
    r.Start(BATCHOP_BURNIN_TIMESTAMP);
    // 50 polls of 200 ms (a coarse timer may come a little early, never much).
    EXPECT_GE(t.elapsed(), 9000);
    const QString log = r.Log();
    const QStringList lines = Block(log, hdv);
    ASSERT_GE(lines.size(), 4) << log.toStdString();
    EXPECT_EQ(lines.value(0), "Burning-in the Time Stamp ...");
    EXPECT_EQ(lines.value(2), FormatLogLine("Output file: " + r.out + "/hdv1080-burn.avi").chopped(2));
    EXPECT_TRUE(log.contains(FormatLogLine(
        "ERROR: Burn-in timed out - This is probably due to the selected 3rd party MPEG-2 Decoder filter being unable "
        "to provide the features necessary for burning-in.\r\n\r\nPlease try selecting another \"MPEG-2 Video "
        "Decoder\" in the Tools>Options menu.")))
        << log.toStdString();
    EXPECT_FALSE(log.contains("Processing file: " + next)) << "the run ends with the stalled file";
    EXPECT_TRUE(log.endsWith("\r\n0 files successfully processed, 1 failed\r\n")) << log.toStdString();
    EXPECT_EQ(r.Outputs(), QStringList()) << "the stalled output is deleted";
    EXPECT_TRUE(r.w->Item(CBatchDialog::IDC_START)->isEnabled());
    EXPECT_FALSE(r.w->Item(CBatchDialog::IDC_ABORT)->isEnabled());
}

// The output folder removed while a job runs: every later file says so and the run goes on to its end;
// the folder is not made again.
TEST(BatchJobs, OutputFolderRemovedMidRunGivesItsLineForEachLaterFile)
{
    JobsRun r("batch-folder-gone");
    const QStringList files{CopyMedia("hdv1080_short.m2t", r.in, "hdv1080.m2t"), CopyMedia("dv625_type2.avi", r.in),
                            CopyMedia("ps.vob", r.in)};
    r.owner.choices = {files};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), 3);
    auto* pane = qobject_cast<QPlainTextEdit*>(r.w->Item(CBatchDialog::IDC_LOG));
    ASSERT_NE(pane, nullptr);
    bool removed = false;
    QObject::connect(pane, &QPlainTextEdit::textChanged, [&] {
        if (!removed && pane->toPlainText().contains("Output file: ")) removed = QDir(r.out).removeRecursively();
    });
    r.Start(BATCHOP_EXPORT_METADATA);
    ASSERT_TRUE(removed);
    const QString text = pane->toPlainText();
    const QStringList blocks = text.split("\nProcessing file: ").mid(1);
    ASSERT_EQ(blocks.size(), 3) << text.toStdString();
    EXPECT_TRUE(blocks[0].contains("\nOutput file: ")) << blocks[0].toStdString();
    for (int i : {1, 2})
        EXPECT_EQ(blocks[i].section('\n', 1, 1), "ERROR: Batch output folder does not exist") << blocks[i].toStdString();
    EXPECT_TRUE(text.contains(QRegularExpression("\n[01] files? successfully processed, [23] failed$")))
        << text.toStdString();
    EXPECT_FALSE(QFileInfo::exists(r.out));
    EXPECT_TRUE(r.w->Item(CBatchDialog::IDC_START)->isEnabled());
}

// Abort while a graph job (a burn-in) or a split runs: the run ends with its line and box, every output
// left under a final name is whole (finished burn-ins, the split's finished parts), and nothing else.
TEST(BatchJobs, AbortDuringAGraphJobAndASplit)
{
    struct Case {
        const char* what;
        int op;
        const char* media;
        const char* started; // the pane line that says the job runs
        const char* complete;
    };
    const Case cases[] = {
        {"burn-in", BATCHOP_BURNIN_TIMESTAMP, "hdv1080.m2t", "Output file: ", "Burn-in Time Stamp Complete"},
        {"split", BATCHOP_SPLIT_DVAVI, "split_ab_type2.avi", "Output stem: ", "Split Complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobsRun r(std::string("batch-abort-") + c.what);
        const QString ext = QFileInfo(c.media).suffix();
        QStringList files;
        for (int i = 0; i < 3; ++i) files << CopyMedia(c.media, r.in, QString("clip%1.%2").arg(i).arg(ext));
        r.owner.choices = {files};
        r.w->OnAdd();
        AppSettings& s = r.owner.settings;
        s.Mpeg2 = {CLSID_CMPEG2VidDecoderDS, QStringLiteral("DTV-DVD Video Decoder")};
        UseSmallUncompressedAvi(s);
        auto* pane = qobject_cast<QPlainTextEdit*>(r.w->Item(CBatchDialog::IDC_LOG));
        ASSERT_TRUE(r.w->SelectOperation(c.op));
        r.w->SetOutputFolder(r.out);
        qobject_cast<QPushButton*>(r.w->Item(CBatchDialog::IDC_START))->click();
        ASSERT_TRUE(WaitFor([&] { return pane->toPlainText().contains(c.started) || !r.w->IsRunning(); }));
        qobject_cast<QPushButton*>(r.w->Item(CBatchDialog::IDC_ABORT))->click();
        ASSERT_TRUE(WaitFor([&] { return !r.w->IsRunning(); }));
        const QString log = r.Log();
        EXPECT_TRUE(log.contains("\r\nOperation ABORTED by user!\r\n")) << log.toStdString();
        ASSERT_FALSE(r.boxes.Requests().empty());
        EXPECT_EQ(r.boxes.Requests().back().caption, "Aborted");
        const int done = int(log.count(c.complete));
        EXPECT_LT(done, 3);
        EXPECT_EQ(r.boxes.Requests().back().text.startsWith("Operation Aborted\r\n\r\nIf necessary"), done > 0);
        // Whatever has a final name decodes whole; a burn-in leaves only the finished ones.
        const QStringList outputs = r.Outputs();
        if (c.op == BATCHOP_BURNIN_TIMESTAMP) { EXPECT_EQ(outputs.size(), done) << outputs.join(" ").toStdString(); }
        for (const QString& name : outputs) {
            SCOPED_TRACE(name.toStdString());
            EXPECT_FALSE(name.startsWith('.')) << "no temporary file is left";
            const std::string path = (r.out + "/" + name).toStdString();
            if (c.op == BATCHOP_SPLIT_DVAVI && !name.endsWith(".avi")) continue; // the split's own list
            EXPECT_EQ(RunCommand("ffmpeg -v error -i '" + path + "' -f null - 2>&1"), "");
            EXPECT_GT(FfprobePacketCounts(path).front(), 0);
        }
    }
}

// A burn-in whose build stops for a decoder the settings do not name: the file's line names that decoder by
// the caption of the main window's box, and nothing is left in the output folder. The other families name
// the decoder they could not load in their own words.
TEST(BatchJobs, BuildStoppedForAMissingDecoderNamesIt)
{
    struct Row {
        const char* media;
        std::function<void(AppSettings&)> change;
        QString line; // whole, or the start of a longer text
        bool whole;
    };
    const auto audioKept = [](AppSettings& s) {
        s.BurnIA = 1;
        s.BurnUAD = 1;
    };
    const auto overlay = [&](AppSettings& s) {
        audioKept(s);
        s.BurnTBG = 1;
    };
    const Row rows[] = {
        {"h264_aac.mp4", [](AppSettings& s) { s.AvcV = {}; }, "No AVC video decoder configured", true},
        {"mpeg4.mp4", [](AppSettings& s) { s.Mpeg4V = {}; }, "No MPEG-4 Part 2 video decoder configured", true},
        {"mpeg2.mov", [](AppSettings& s) { s.Mpeg2 = {}; }, "No MPEG-2 video decoder configured", true},
        {"h264_aac.mp4", [&](AppSettings& s) { audioKept(s); s.AacA = {}; }, "No AAC audio decoder configured", true},
        {"ac3.mp4", [&](AppSettings& s) { audioKept(s); s.Ac3A = {}; }, "No AC-3 audio decoder configured", true},
        // The overlay decodes no video; the sound it keeps decoded still needs its decoder.
        {"h264_aac.mp4", [&](AppSettings& s) { overlay(s); s.AacA = {}; }, "No AAC audio decoder configured", true},
        {"ac3.mp4", [&](AppSettings& s) { overlay(s); s.Ac3A = {}; }, "No AC-3 audio decoder configured", true},
        {"hdv1080.m2t", [](AppSettings& s) { s.Mpeg2 = {}; }, "Could not load the third-party MPEG-2 video decoder::", false},
        {"avchd.m2ts", [](AppSettings& s) { s.AvcV = {}; }, "Could not load the third-party AVC video decoder::", false},
        {"avchd.m2ts", [&](AppSettings& s) { audioKept(s); s.Ac3A = {}; }, "Could not load the third-party audio decoder::", false},
        {"ps.vob", [](AppSettings& s) { s.Mpeg2 = {}; }, "Could not load the third-party MPEG-2 video decoder::", false},
        {"ps.vob", [&](AppSettings& s) { overlay(s); s.Ac3A = {}; }, "Could not load the third-party audio decoder::", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.media) + " " + row.line.toStdString());
        JobsRun r("batch-missing-decoder");
        const QString input = CopyMedia(row.media, r.in);
        r.owner.choices = {{input}};
        r.w->OnAdd();
        ASSERT_EQ(r.w->RowCount(), 1);
        AppSettings& s = r.owner.settings;
        UseStockDecoders(s);
        s.Mpeg4V = {CLSID_FfmpegMpeg4Decoder, QStringLiteral("FFmpeg MPEG-4")};
        UseSmallUncompressedAvi(s);
        s.MsMP4 = 8;
        s.MsM2PS = 8;
        s.BurnIA = 0;
        s.BurnTBG = 0;
        row.change(s);
        r.Start(BATCHOP_BURNIN_METADATA);
        const QString log = r.Log();
        const QStringList lines = Block(log, input);
        // The longer texts go on over continuation lines.
        ASSERT_GE(lines.size(), row.whole ? 2 : 3) << log.toStdString();
        if (row.whole) {
            EXPECT_EQ(lines.size(), 2) << log.toStdString();
        }
        EXPECT_EQ(lines[0], "Burning-in metadata ...");
        if (row.whole) {
            EXPECT_EQ(lines[1], "ERROR: Build failed - " + row.line);
        } else {
            EXPECT_TRUE(lines[1].startsWith("ERROR: Build failed - " + row.line)) << lines[1].toStdString();
        }
        EXPECT_TRUE(log.contains("\r\n0 files successfully processed, 1 failed\r\n")) << log.toStdString();
        EXPECT_EQ(r.Outputs(), QStringList());
    }
}
