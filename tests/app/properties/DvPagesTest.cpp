// The DV pages on real files: raw DV and type-2 AVIs of both systems, a type-1 AVI made by our own
// multiplexer and DV in MOV, every row checked against ffprobe, mediainfo and exiftool; the time zone and
// audio lock written into a copy (no tool reads them); dropped frames and a damaged stream header; the
// camera fixtures.
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

#include "app/properties/FilePropDV.h"
#include "dv/DVConvertGraph.h"
#include "dv/DVFile.h"
#include "foundation/DVPacks.h"
#include "tests/app/properties/PropTestSupport.h"
#include "tests/dv/AviTestFiles.h"

using namespace proptest;
using vokt::test::Media;
using vokt::test::ScratchDir;

namespace {

const bool kLocalePinnedDvPages = [] {
    setenv("LC_ALL", "C.UTF-8", 1);
    return true;
}();

QString Q(const std::string& s) { return QString::fromStdString(s); }

props::PropRows AviRows(const std::string& path)
{
    CDVFile file;
    EXPECT_NE(file.Open(Q(path), false), kNoFile) << path;
    CFilePropAvi page;
    page.m_pDVFile = &file;
    return page.ReadRows();
}

props::PropRows MovRows(const std::string& path)
{
    OpenFile f(path);
    CFilePropDV25MP4 page;
    page.m_hFile = f.get();
    return page.ReadRows();
}

// A type-1 AVI of a raw DV file, written by the program's own conversion job.
std::string MakeType1(const std::string& raw, const std::string& out)
{
    long code = 0;
    {
        CDVRawToAviGraph job;
        if (FAILED(job.Build(Q(raw), Q(out), 1)) || FAILED(job.Run())) return {};
        QElapsedTimer t;
        t.start();
        LONG_PTR param = 0;
        while (!job.GetCompletionEvent(&code, &param) && t.elapsed() < 60000) QThread::msleep(5);
        job.Stop();
    }
    // The owner finishes the output once the job is gone.
    return CDVRawToAviGraph::FinishOutput(code, Q(out)) == "Conversion complete." ? out : std::string();
}

// Sets the time-zone byte of every recording-date pack and the lock flag of every audio source pack.
void PatchDvPacks(std::vector<uint8_t>& bytes, size_t frameSize, uint8_t zone, bool locked)
{
    for (size_t frame = 0; frame + frameSize <= bytes.size(); frame += frameSize) {
        uint8_t* base = bytes.data() + frame;
        for (uint32_t s = 0; s < dv::SequenceCount(frameSize); ++s) {
            const uint8_t* seq = base + s * dv::kDifSequenceSize;
            auto patch = [&](const uint8_t* p) {
                uint8_t* w = base + (p - base);
                if (w[0] == 0x62) w[1] = zone;
                if (w[0] == 0x50) w[1] = uint8_t(locked ? (w[1] & 0x7F) : (w[1] | 0x80));
                return true;
            };
            dv::ForEachSubcodePack(seq, patch);
            dv::ForEachVauxPack(seq, patch);
            dv::ForEachAauxPack(seq, patch);
        }
    }
}

// The independent readings of a DV file's rows.
struct DvOracle {
    QString subtype, frameRate, videoSize, aspect, system;
    int frames = 0;
    int rate = 0, bits = 0;
};

DvOracle ReadOracle(const std::string& path)
{
    const Probe probe = FfProbe(path);
    const QJsonObject v = probe.Stream("video");
    DvOracle o;
    o.subtype = v.value("codec_tag_string").toString();
    o.frameRate = RateText(v.value("r_frame_rate").toString());
    o.videoSize = QString("%1 x %2").arg(v.value("width").toInt()).arg(v.value("height").toInt());
    o.aspect = v.value("display_aspect_ratio").toString().replace(':', " x ");
    const QString tc = v.value("tags").toObject().value("timecode").toString() +
                       probe.format.value("tags").toObject().value("timecode").toString();
    o.system = v.value("height").toInt() == 576 ? "625 (PAL)"
               : tc.contains(';')              ? "525 (NTSC, drop frame)"
                                               : "525 (NTSC, non-drop frame)";
    o.frames = CountFrames(path);
    // The first audio stream's rate and depth from one start of mediainfo.
    const QString audio = MediaInfo(path, "Audio;%SamplingRate% %BitDepth%\\n").section('\n', 0, 0);
    o.rate = audio.section(' ', 0, 0).toInt();
    o.bits = audio.section(' ', 1, 1).toInt();
    return o;
}

QString GroupedCount(int n)
{
    QString s;
    FormatGroupedUInt64(s, uint64_t(n));
    return s;
}

TEST(DvPages, RowsMatchTheToolsOnEveryDvContainer)
{
    ASSERT_TRUE(kLocalePinnedDvPages);
    const std::string dir = ScratchDir("dvpages");
    const std::string type1 = MakeType1(Media("dv625.dv"), dir + "/type1.avi");
    ASSERT_FALSE(type1.empty());

    const struct {
        std::string path;
        const char* type; // "MOV" for the movie page
        const char* duration;
    } cases[] = {
        {Media("dv625.dv"), "Raw DV", "00:00:04:00"},
        {Media("dv525.dv"), "Raw DV", "00:00:03;29"},
        {Media("dv625_32k.dv"), "Raw DV", "00:00:02:00"},
        {Media("dv625_type2.avi"), "DV AVI Type 2", "00:00:04:00"},
        {Media("dv525_type2.avi"), "DV AVI Type 2", "00:00:03;29"},
        {type1, "DV AVI Type 1", "00:00:04:00"},
        {Media("dv625.mov"), "MOV", "00:00:04:00"},
        {Media("dv525.mov"), "MOV", "00:00:03;29"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const bool mov = std::string(c.type) == "MOV";
        const props::PropRows rows = mov ? MovRows(c.path) : AviRows(c.path);
        const DvOracle o = ReadOracle(c.path);
        EXPECT_EQ(Value(rows, "Type:"), c.type);
        if (std::string(c.type) != "Raw DV" && std::string(c.type) != "DV AVI Type 1")
            EXPECT_EQ(Value(rows, "Subtype:"), o.subtype);
        else
            EXPECT_EQ(Value(rows, "Subtype:"), "dvsd");
        EXPECT_EQ(Value(rows, "Size:"), SizeOf(c.path));
        EXPECT_EQ(Value(rows, "Number of frames:"), GroupedCount(o.frames));
        EXPECT_EQ(Value(rows, "Duration:"), c.duration);
        EXPECT_EQ(Value(rows, "System:"), o.system);
        EXPECT_EQ(Value(rows, "Frame rate:"), o.frameRate);
        EXPECT_EQ(Value(rows, "Video size:"), o.videoSize);
        EXPECT_EQ(Value(rows, "Display aspect ratio:"), o.aspect);
        const QString audio = Value(rows, "Audio sampling:");
        EXPECT_TRUE(audio.startsWith(props::DvAudioText(o.rate / 100, o.bits, 1).section(", ", 0, 1) + ", "))
            << audio.toStdString() << " vs " << o.rate << " Hz " << o.bits << " bit";
        // The tools read no time zone from these files, and neither do the pages.
        EXPECT_EQ(Value(rows, "Time zone:"), "");
        const bool avi = std::string(c.type).starts_with("DV AVI");
        EXPECT_EQ(HasLabel(rows, "Prem Start timecode:"), avi);
        EXPECT_EQ(HasLabel(rows, "Prem Reel:"), avi);
        EXPECT_EQ(rows.size(), avi ? 17u : 15u);
    }

    // Our conversion writes the source's first timecode as the editor's start timecode.
    const QString tc = FfProbe(Media("dv625.dv")).Stream("video").value("tags").toObject().value("timecode").toString();
    EXPECT_EQ(Value(AviRows(type1), "Prem Start timecode:"), tc.isEmpty() ? QString("10:20:30:05") : tc);
    EXPECT_EQ(Value(AviRows(type1), "Prem Reel:"), "");

    // A 16:9 recording without sound.
    const props::PropRows wide = AviRows(Media("dv625_wide.dv"));
    EXPECT_EQ(Value(wide, "Display aspect ratio:"), "16 x 9");
    EXPECT_EQ(Value(wide, "Display aspect ratio:"), ReadOracle(Media("dv625_wide.dv")).aspect);
}

TEST(DvPages, TimeZoneAndAudioLockWrittenIntoTheFile)
{
    const std::string dir = ScratchDir("dvzone");
    const struct {
        uint8_t zone;
        bool locked;
        const char* zoneText;
        const char* lockText;
    } cases[] = {
        {0x49, true, "+9:00\n", "locked"},  {0x09, false, "+9:30\n", "unlocked"}, {0x60, true, "-4:00\n", "locked"},
        {0x20, true, "-3:30\n", "locked"},  {0xA3, true, "-0:30\n", "locked"},    {0x3A, true, "", "locked"},
    };
    for (const auto& c : cases) {
        for (const char* name : {"dv625.dv", "dv625_type2.avi"}) {
            std::vector<uint8_t> bytes = ReadBytes(Media(name));
            // The frames of the AVI start after its header; patching sequence by sequence from the first
            // DIF header keeps to whole frames of the raw file and to the AVI's chunks alike.
            const std::string path = dir + "/" + std::to_string(c.zone) + name;
            if (std::string(name).ends_with(".dv")) {
                PatchDvPacks(bytes, 144000, c.zone, c.locked);
            } else {
                CDVFile probe;
                ASSERT_NE(probe.Open(Q(Media(name)), false), kNoFile);
                ASSERT_TRUE(probe.BuildFrameIndex());
                for (int64_t offset : probe.m_index) {
                    std::vector<uint8_t> frame(bytes.begin() + offset, bytes.begin() + offset + 144000);
                    PatchDvPacks(frame, 144000, c.zone, c.locked);
                    std::copy(frame.begin(), frame.end(), bytes.begin() + offset);
                }
            }
            WriteBytes(path, bytes);
            const props::PropRows rows = AviRows(path);
            EXPECT_EQ(Value(rows, "Time zone:"), c.zoneText) << name << " " << int(c.zone);
            EXPECT_TRUE(Value(rows, "Audio sampling:").endsWith(QString(", ") + c.lockText)) << name;
            // What the tools do read is unchanged by the patch.
            EXPECT_EQ(Value(rows, "Audio sampling:").section(", ", 0, 1), "48 KHz, 16 bit");
        }
    }
}

TEST(DvPages, DroppedFramesDamagedHeaderAndEditorChunks)
{
    const std::string dir = ScratchDir("dvdropped");
    const auto frames = avitest::RawFrames(Media("dv625.dv"), 144000, 12);
    ASSERT_EQ(frames.size(), 12u);

    // Index entries of size 0 are frames without data: counted and named.
    avitest::Options o;
    o.type1 = false;
    o.missing = {3, 4, 9};
    const std::vector<uint8_t> tdat = [] {
        std::vector<uint8_t> data;
        avitest::PutId(data, "Tdat");
        for (const auto& [id, text] : std::vector<std::pair<const char*, std::string>>{
                 {"tc_O", "10:00:00:00"}, {"tc_A", ""}, {"rn_O", "Tape 7"}, {"rn_A", ""}}) {
            avitest::PutId(data, id);
            avitest::Put32(data, 18);
            std::vector<uint8_t> t(18, 0);
            std::copy(text.begin(), text.end(), t.begin());
            data.insert(data.end(), t.begin(), t.end());
        }
        std::vector<uint8_t> list;
        avitest::Chunk(list, "LIST", data);
        return list;
    }();
    o.extra = tdat;
    avitest::WriteAll(dir + "/dropped.avi", avitest::Build(frames, o));
    props::PropRows rows = AviRows(dir + "/dropped.avi");
    EXPECT_EQ(Value(rows, "Number of frames:"), "12 (inc 3 dropped)");
    EXPECT_EQ(Value(rows, "Frame rate:"), "25.0000");
    EXPECT_EQ(Value(rows, "Prem Start timecode:"), "10:00:00:00");
    EXPECT_EQ(Value(rows, "Prem Reel:"), "Tape 7");

    // A stream header whose scale or rate is 0 gives no frame rate (and no division by zero).
    for (auto [rate, scale] : {std::pair<uint32_t, uint32_t>{25, 0}, {0, 1}}) {
        avitest::Options d;
        d.type1 = false;
        std::vector<uint8_t> bytes = avitest::Build(frames, d);
        avitest::Set32(bytes, 0x80, scale); // the first stream header's dwScale and dwRate
        avitest::Set32(bytes, 0x84, rate);
        avitest::WriteAll(dir + "/damaged.avi", bytes);
        rows = AviRows(dir + "/damaged.avi");
        EXPECT_EQ(Value(rows, "Type:"), "DV AVI Type 2");
        EXPECT_EQ(Value(rows, "Frame rate:"), "");
        EXPECT_EQ(Value(rows, "System:"), "625 (PAL)");
    }

    // The movie page takes the DV codes only.
    const props::PropRows h264 = MovRows(Media("h264_aac.mp4"));
    EXPECT_TRUE(LabelsOnly(h264));
    EXPECT_EQ(h264.size(), 15u);
}

TEST(DvPages, CameraFixtures)
{
    VOKT_REQUIRE_FIXTURE(good, "dv/sony_good_quality.dv");
    props::PropRows rows = AviRows(good);
    EXPECT_EQ(Value(rows, "Type:"), "Raw DV");
    EXPECT_EQ(Value(rows, "Number of frames:"), "5");
    EXPECT_EQ(Value(rows, "Duration:"), "00:00:00;05");
    EXPECT_EQ(Value(rows, "System:"), "525 (NTSC, drop frame)");
    EXPECT_EQ(Value(rows, "Frame rate:"), "29.9700");
    EXPECT_EQ(Value(rows, "Video size:"), "720 x 480");
    EXPECT_EQ(Value(rows, "Video size:"),
              ExifTool(good, "ImageWidth") + " x " + ExifTool(good, "ImageHeight"));
    const QString rate = ExifTool(good, "AudioSampleRate", true), bits = ExifTool(good, "AudioBitsPerSample", true);
    ASSERT_FALSE(rate.isEmpty());
    EXPECT_TRUE(Value(rows, "Audio sampling:").startsWith(props::DvAudioText(rate.toInt() / 100, bits.toInt(), 1).section(", ", 0, 1)))
        << Value(rows, "Audio sampling:").toStdString();
    EXPECT_EQ(Value(rows, "Display aspect ratio:"), ExifTool(good, "AspectRatio").replace(':', " x "));

    // One-frame files: what the damaged frames hold, the rest empty.
    for (const char* name : {"dv/sony_subcode_errors.dv", "dv/sony_head_clog.dv", "dv/sony_drop_frame.dv"}) {
        const std::string path = vokt::test::Fixture(name);
        if (path.empty()) continue;
        SCOPED_TRACE(name);
        rows = AviRows(path);
        EXPECT_EQ(Value(rows, "Type:"), "Raw DV");
        EXPECT_EQ(Value(rows, "Number of frames:"), "1");
        EXPECT_EQ(Value(rows, "Video size:"), "720 x 480");
        EXPECT_EQ(Value(rows, "Time zone:"), "");
    }
    // The dropped frame holds no packs: no aspect, no audio.
    if (const std::string drop = vokt::test::Fixture("dv/sony_drop_frame.dv"); !drop.empty()) {
        rows = AviRows(drop);
        EXPECT_EQ(Value(rows, "Display aspect ratio:"), "");
        EXPECT_EQ(Value(rows, "Audio sampling:"), "");
        EXPECT_EQ(Value(rows, "System:"), "525 (NTSC, drop frame)"); // ten failed timecode reads
    }
}

} // namespace
