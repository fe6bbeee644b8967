// The AVCHD burn-in job on the test clips: every output chain (AVI uncompressed and through each
// compressor, WMV, MPG, MPG for DVD; sound kept, decoded or sized; resized) checked by FFmpeg (codec, size,
// frame count, duration, a clean decode, the RIFF INFO placeholder); the Build failures; the pixels outside
// the drawn band against the same job with nothing selected; a record per frame; and the failures while
// running.
#include <QFile>
#include <cmath>
#include <QFileInfo>
#include <QRect>
#include <mutex>
#include <string_view>

#include "avchd/AVCBurnInGraph.h"
#include "platform/codecs/CodecIds.h"
#include "tests/avchd/jobs/AvchdJobSupport.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/hdv/jobs/HdvJobSupport.h"

using namespace hdvjobs;
using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace {

// Both choices pair a class id with a display name. When the decoder cannot be created, Build puts
// both into its error text, as the "Gone" case in BuildFailuresNameTheirStep shows.
const CodecChoice kH264{CLSID_FfmpegH264Decoder, QStringLiteral("FFmpeg H.264 Video Decoder")};
const CodecChoice kAc3BurnInJob{CLSID_FfmpegAc3Decoder, QStringLiteral("FFmpeg AC-3 Audio Decoder")};

// What one job is asked to do. A media value that starts with '/' is used as a path; anything else
// is looked up among the test clips by Media(). The struct holds bare pointers, so a string whose
// c_str() is put in here must outlive the case. A resizeWidth of 0 means no resize is set.
struct BurnCase {
    const char* media;
    int32_t type;
    bool audio = false, decodeAudio = false;
    const char* compressor = "Uncompressed";
    int resizeWidth = 0, resizeHeight = 0;
};

// What Burn saw of one job. After a failed Build only build, error and kind are filled in and the
// rest keeps its defaults, so a test has to assert build before it reads further.
struct BurnResult {
    HRESULT build = E_FAIL;
    QString error;
    Outcome outcome;
    uint64_t skipped = 0;
    BandRows band;
    // The map sorts by start time, so walking it gives display order whatever order the callbacks
    // came in. Two frames with the same start time would share one entry, which the size checks in
    // the tests would show as a missing frame.
    std::map<REFERENCE_TIME, std::array<QString, ItemCount>> drawn; // by frame start time
    LONGLONG position = 0, duration = 0;
    int32_t kind = 0;
    std::map<int, QRect> boxes; // item: its text box in the layout
    QStringList filters;        // the names in the built graph
};

// Builds and runs one job, then copies out what the tests look at before the job goes away. The
// setup callable runs after the common settings and before Build, so it can override them, as the
// playlist test does with m_date.kind.
template <class Setup>
BurnResult Burn(const BurnCase& burn, const std::string& output, uint32_t mask, Setup setup)
{
    // The window is declared before the job and so is destroyed after it: the job never outlives
    // the window it notifies. The same order keeps r and lock alive for as long as the job that
    // holds the callback.
    OwnerWindow window;
    BurnResult r;
    std::mutex lock;
    CAVCBurnInGraph job;
    job.SetNotifyWindow(&window, WM_APP + 6);
    job.m_itemMask = mask;
    job.SetTextLevels(80, 40, 0, false);
    // The width alone decides whether a size is set, and both the AVI and the MPG setter get it,
    // so a case need not say which one applies to its type.
    if (burn.resizeWidth) {
        job.SetAviResize(burn.resizeWidth, burn.resizeHeight, true);
        job.SetMpgResize(burn.resizeWidth, burn.resizeHeight, true);
    }
    setup(job);
    // Stores the text of every item, selected or not, under the frame's start time. The lock
    // serialises the callbacks among themselves; the tests read the map after the run and take no
    // lock.
    job.m_onDrawn = [&](REFERENCE_TIME start, const CAVCMetaItems& items) {
        std::lock_guard lk(lock);
        auto& t = r.drawn[start];
        for (int i = 0; i < ItemCount; ++i) t[size_t(i)] = items.Text(i);
    };
    const std::string input = burn.media[0] == '/' ? std::string(burn.media) : Media(burn.media);
    r.build = job.Build(Q(input), kH264, Q(output), kAc3BurnInJob, QString::fromLatin1(burn.compressor), burn.type, burn.audio,
                        burn.decodeAudio);
    r.error = job.GetErrorText();
    r.kind = job.m_date.kind;
    if (FAILED(r.build)) return r;
    ComPtr<IEnumFilters> all;
    // Collects the filter names between Build and the run, so that a test can tell which chain was
    // built for the metadata.
    if (SUCCEEDED(job.Graph()->EnumFilters(&all))) {
        ComPtr<IBaseFilter> f;
        ULONG got = 0;
        while (all->Next(1, &f, &got) == S_OK && got == 1) {
            FILTER_INFO info;
            f->QueryFilterInfo(&info);
            r.filters << info.achName;
            f = nullptr;
        }
    }
    r.outcome = RunJob(job);
    // The count, layout and position are read after RunJob has returned and while the job still
    // exists, so they describe the finished run.
    r.skipped = job.GetSkippedFrameCount();
    const CAVCBurnInLayout& layout = job.Layer()->Layout();
    r.band = layout.Band();
    // A box covers the first four character cells of an item, not its whole text. Items whose mask
    // bit is clear get no box, so with mask 0 the map stays empty.
    for (int i = 0; i < ItemCount; ++i)
        if ((mask >> i) & 1) r.boxes[i] = QRect(layout.ItemX(i), layout.ItemY(i), 4 * layout.CharWidth(), layout.CellHeight());
    job.GetCurrentPosition(&r.position);
    job.GetDuration(&r.duration);
    // The callback refers to locals of this function, so it is taken off the layer before they go
    // out of scope.
    job.Layer()->m_onDrawn = nullptr;
    return r;
}
// The default mask 0x77FF sets bits 0 to 10 and 12 to 14; bit 11 stays clear.
BurnResult Burn(const BurnCase& burn, const std::string& output, uint32_t mask = 0x77FF)
{
    return Burn(burn, output, mask, [](CAVCBurnInGraph&) {});
}

// The RIFF INFO placeholder: LIST (100 bytes) INFO, chunk "VoKt" of 88 bytes: 87 asterisks and a zero.
bool HasInfoPlaceholder(const std::string& path)
{
    QFile f(Q(path));
    if (!f.open(QIODevice::ReadOnly)) return false;
    // The search covers the first 64 KiB of the file, so a placeholder further in counts as
    // absent.
    const QByteArray b = f.read(1 << 16);
    const std::string s(b.constData(), size_t(b.size()));
    // With "INFO" found at `at`, "LIST" lies 8 bytes before it and the list size 4 before it; the
    // chunk size follows at 8 and the text at 12. The list size of 100 is 4 for "INFO", 8 for the
    // chunk header and 88 for the data. A hit below offset 8 is refused because at - 8 would wrap
    // round.
    const size_t at = s.find("INFOVoKt");
    if (at == std::string::npos || at < 8) return false;
    // Puts the number together byte by byte, lowest first: 64 00 00 00 in hex gives 100. The casts
    // to uint8_t keep bytes of 0x80 and above from being sign-extended.
    auto le32 = [&](size_t i) {
        return uint32_t(uint8_t(s[i])) | uint32_t(uint8_t(s[i + 1])) << 8 | uint32_t(uint8_t(s[i + 2])) << 16 |
               uint32_t(uint8_t(s[i + 3])) << 24;
    };
    if (s.compare(at - 8, 4, "LIST") != 0 || le32(at - 4) != 100 || le32(at + 8) != 88) return false;
    return s.compare(at + 12, 87, std::string(87, '*')) == 0 && s[at + 12 + 87] == 0;
}

int64_t SourceFramesBurnInJob(const std::string& media)
{
    // Asked without a pipe, ffprobe's answer about a test clip is kept for the run.
    return vokt::test::FfprobeCount(Media(media));
}

// The picture types of a clip's pictures in display order, as FFmpeg decodes them.
std::vector<QString> PictureTypes(const std::string& media)
{
    const QString out = QString::fromStdString(RunCommand(
        "ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 " + ShellQuoted(Media(media))));
    std::vector<QString> types;
    // A line may end in a comma or a carriage return, and the output ends in a newline. Both
    // characters are stripped and empty lines dropped, so that the vector has one entry per
    // picture and its size can be compared with the number of drawn frames.
    for (QString line : out.split(QLatin1Char('\n'))) {
        line.remove(QLatin1Char(',')).remove(QLatin1Char('\r'));
        if (!line.isEmpty()) types.push_back(line);
    }
    return types;
}


} // namespace

// One job with what FFmpeg must report about its output. Width, height and fps describe the
// output, not the clip: a halved case from 50 pictures a second states 25.
struct OutputCase {
    const char* name;
    BurnCase burn;
    const char* codec;
    int width, height;
    const char* streams; // codec names of every stream, in order
    double fps;
    bool halved = false; // DVD from 50 pictures a second
};

// The two resized cases ask for 1282x722 and expect 1280x720, so they also check how the size is
// adjusted. MpgResizedLpcm needs its smaller size, because Build refuses the same clip as MPG at
// full size. AC-3 sound that is not decoded is expected to stay AC-3, while LPCM comes out as
// pcm_s16le either way.
const OutputCase kOutputCases[] = {
    {"AviAc3Kept", {"avchdjobs_ac3.m2ts", kBurnAvi, true}, "rawvideo", 1920, 1080, "rawvideo,ac3", 25},
    {"AviAc3Decoded", {"avchdjobs_ac3.m2ts", kBurnAvi, true, true}, "rawvideo", 1920, 1080, "rawvideo,pcm_s16le", 25},
    {"AviLpcmSized", {"avchdjobs_lpcm2.m2ts", kBurnAvi, true}, "rawvideo", 1920, 1080, "rawvideo,pcm_s16le", 25},
    {"AviResized", {"avchdjobs_ac3.m2ts", kBurnAvi, true, false, "Uncompressed", 1282, 722}, "rawvideo", 1280, 720,
     "rawvideo,ac3", 25},
    {"AviMjpeg", {"avchdburn_576p50.m2ts", kBurnAvi, false, false, "Motion JPEG Compressor"}, "mjpeg", 720, 576,
     "mjpeg", 50},
    {"AviMpeg4", {"avchdburn_576p50.m2ts", kBurnAvi, false, false, "MPEG-4 Part 2 Compressor"}, "mpeg4", 720, 576,
     "mpeg4", 50},
    {"AviH264", {"avchdburn_576p50.m2ts", kBurnAvi, true, true, "H.264 Compressor (x264)"}, "h264", 720, 576,
     "h264,pcm_s16le", 50},
    {"AviHuffyuv", {"avchdburn_576p50.m2ts", kBurnAvi, false, false, "HuffYUV Lossless Compressor"}, "huffyuv", 720,
     576, "huffyuv", 50},
    {"AviFfv1", {"avchdburn_576p50.m2ts", kBurnAvi, false, false, "FFV1 Lossless Compressor"}, "ffv1", 720, 576,
     "ffv1", 50},
    {"AviUtVideo", {"avchdburn_576p50.m2ts", kBurnAvi, false, false, "Ut Video Compressor"}, "utvideo", 720, 576,
     "utvideo", 50},
    {"WmvInterlaced", {"avchdburn_2997i.m2ts", kBurnWmv, true, true}, "wmv2", 1920, 1080, "wmv2,pcm_s16le", 29.97},
    {"MpgAc3", {"avchdjobs_ac3.m2ts", kBurnMpg, true, true}, "mpeg2video", 1920, 1080, "mpeg2video,mp2", 25},
    {"MpgResizedLpcm", {"avchdburn_50p.m2ts", kBurnMpg, true, true, "Uncompressed", 1282, 722}, "mpeg2video", 1280,
     720, "mpeg2video,mp2", 50},
    // The DVD multiplexer writes its navigation packs as a data stream of their own, and AC-3 sound.
    {"Dvd50p", {"avchdburn_50p.m2ts", kBurnMpgDvd, true, true}, "mpeg2video", 720, 576,
     "dvd_nav_packet,mpeg2video,ac3", 25, true},
    {"Dvd2997i", {"avchdburn_2997i.m2ts", kBurnMpgDvd, true, true}, "mpeg2video", 720, 480,
     "dvd_nav_packet,mpeg2video,ac3", 29.97},
    {"Dvd576p50Halved", {"avchdburn_576p50.m2ts", kBurnMpgDvd, false}, "mpeg2video", 720, 576,
     "dvd_nav_packet,mpeg2video", 25, true},
};

class AVCBurnInOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(AVCBurnInOutput, FfmpegAgrees)
{
    const OutputCase& c = GetParam();
    // The directory carries the case name, so the cases do not write over each other's output.
    const std::string dir = ScratchDir(std::string("avc_burn_") + c.name);
    const std::string ext = c.burn.type == kBurnAvi ? ".avi" : c.burn.type == kBurnWmv ? ".wmv" : ".mpg";
    const std::string out = dir + "/out" + ext;
    const BurnResult r = Burn(c.burn, out);
    ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
    EXPECT_EQ(r.outcome.code, EC_COMPLETE);
    EXPECT_EQ(r.outcome.errorAborts, 0);
    EXPECT_EQ(r.skipped, 0u);
    EXPECT_EQ(r.kind, 2); // the clips carry the camera's entries
    // Records taken from the camera's entries go through "AVC grab" and need no "AVC Metadata"
    // filter. RecordsFromThePlaylistGoThroughTheVauxPath expects the reverse.
    EXPECT_TRUE(r.filters.contains(QStringLiteral("AVC grab")));
    EXPECT_FALSE(r.filters.contains(QStringLiteral("AVC Metadata")));
    // Progress ends near the clip's last block.
    EXPECT_GE(r.position, r.duration * 9 / 10);
    // With a duration of 100 the position may lie from 90 to 112. The extra 2 leaves room when the
    // duration is so small that a tenth of it rounds to 0.
    EXPECT_LE(r.position, r.duration + r.duration / 10 + 2);
    const OutputProbe probe = ProbeOutput(out);
    const StreamInfo& s = probe.video;
    EXPECT_EQ(s.codec, c.codec);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    const int64_t source = SourceFramesBurnInJob(c.burn.media);
    // The integer division drops an odd last picture: 101 source pictures give 50. Halved cases
    // may then be one frame off, while every other case must match exactly.
    const int64_t expected = c.halved ? source / 2 : source;
    EXPECT_NEAR(double(s.frames), double(expected), c.halved ? 1 : 0);
    EXPECT_EQ(probe.codecs, c.streams);
    const double duration = probe.videoDuration;
    // A probe without a duration and all WMV output skip this check. For the rest the tolerance is
    // one frame plus a millisecond, 0.041 s at 25 frames a second.
    if (duration > 0 && c.burn.type != kBurnWmv) {
        EXPECT_NEAR(duration, double(expected) / c.fps, 1.0 / c.fps + 1e-3);
    }
    EXPECT_EQ(probe.errors, "");
    if (c.burn.type == kBurnAvi) {
        EXPECT_TRUE(HasInfoPlaceholder(out));
    }
    RemoveOutputs(dir);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Chains, AVCBurnInOutput, testing::ValuesIn(kOutputCases),
                         [](const testing::TestParamInfo<OutputCase>& i) { return std::string(i.param.name); });

TEST(AVCBurnIn, BuildFailuresNameTheirStep)
{
    const std::string dir = ScratchDir("avc_burn_fail");
    const std::string bad = dir + "/bad.MTS";
    {
        // The inner block closes the file before Build reads it, so all 65536 bytes are on disk by
        // then.
        QFile f(Q(bad));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(0x10000, 'x'));
    }
    struct Case {
        const char* what;
        BurnCase burn;
        CodecChoice decoder;
        const char* text;
    };
    const Case cases[] = {
        {"23.976 to DVD", {"avchdburn_23976.m2ts", kBurnMpgDvd}, kH264,
         "The frame rate of the source video is 23.976 which is not DVD compliant"},
        {"50p 1080 to MPG", {"avchdburn_50p.m2ts", kBurnMpg}, kH264,
         "The MPEG-2 video encoding frame size is too large for this frame rate. The MPEG-2 encoder can only encode "
         "frame rates of 50.000 if the target frame size is 1280x720 or smaller."},
        {"a decoder class nobody serves", {"avchdjobs_ac3.m2ts", kBurnAvi}, CodecChoice{MakeGuid(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11), QStringLiteral("Gone")},
         "Could not load the third-party AVC video decoder::\r\n\r\nName:\tGone\r\nGUID:\t{00000001-0002-0003-0405-060708090A0B}"},
        {"a compressor not in the catalogue", {"avchdjobs_ac3.m2ts", kBurnAvi, false, false, "No Such Compressor"}, kH264,
         "Could not create AVI Compressor"},
        {"a file that is no clip", {bad.c_str(), kBurnAvi}, kH264, "Could not load AVC file (reason 3)"},
    };
    // This loop passes no sound and sets no resize, so those BurnCase fields have no effect here.
    // The error is compared by its beginning, which leaves room for further detail after it.
    for (const Case& c : cases) {
        CAVCBurnInGraph job;
        const std::string input = c.burn.media[0] == '/' ? std::string(c.burn.media) : Media(c.burn.media);
        const HRESULT hr = job.Build(Q(input), c.decoder, Q(dir + "/out.avi"), kAc3BurnInJob, QString::fromLatin1(c.burn.compressor),
                                     c.burn.type, false, false);
        EXPECT_TRUE(FAILED(hr)) << c.what;
        EXPECT_TRUE(job.GetErrorText().startsWith(QString::fromLatin1(c.text))) << c.what << ": "
                                                                                 << job.GetErrorText().toStdString();
    }
    // The input as the output: refused before anything opens it, the clip unchanged.
    const std::string copy = dir + "/00001.MTS";
    // Works on a copy, so that a job which did write to its input could not damage the clip other
    // tests share. The checksum is compared after each type, which tells which one changed the
    // file.
    ASSERT_TRUE(QFile::copy(Q(Media("avchdjobs_ac3.m2ts")), Q(copy)));
    const std::string before = RunCommand("md5sum < " + ShellQuoted(copy));
    for (int32_t type : {kBurnAvi, kBurnWmv, kBurnMpg}) {
        CAVCBurnInGraph job;
        EXPECT_TRUE(FAILED(job.Build(Q(copy), kH264, Q(copy), kAc3BurnInJob, QStringLiteral("Uncompressed"), type, true, true)));
        EXPECT_EQ(RunCommand("md5sum < " + ShellQuoted(copy)), before) << type;
    }
}

TEST(AVCBurnIn, OnlyTheBandChangesAndEachFrameGetsItsRecord)
{
    // FFV1 keeps what it is given: the job with the items against the job with none differ in the band
    // only, inside each drawn item's box; the recording second steps at the frames the clip says.
    const std::string dir = ScratchDir("avc_burn_band");
    const BurnCase burn{"avchdjobs_ac3.m2ts", kBurnAvi, false, false, "FFV1 Lossless Compressor"};
    const uint32_t mask = (1u << ItemRecTime) | (1u << ItemRecDate) | (1u << ItemIris) | (1u << ItemTimecode) |
                          (1u << ItemFileProgress);
    const BurnResult drawn = Burn(burn, dir + "/drawn.avi", mask);
    // Mask 0 sends the same clip through the same compressor with no item selected. A difference
    // between the two files therefore comes from the drawing and not from the decoder or the
    // colour conversion.
    const BurnResult plain = Burn(burn, dir + "/plain.avi", 0);
    ASSERT_EQ(drawn.build, S_OK) << drawn.error.toStdString();
    ASSERT_EQ(plain.build, S_OK) << plain.error.toStdString();
    ASSERT_FALSE(drawn.band.Empty());
    const int W = 1920, H = 1080;
    // rgb24 takes three bytes a pixel, so a row is 5760 bytes and a frame 6,220,800. All frames of
    // the plain file stay in memory during the comparison, which limits how long a clip this test
    // can use.
    const size_t frameBytes = size_t(W) * H * 3, row = size_t(W) * 3;
    std::vector<std::vector<uint8_t>> plainFrames;
    ForEachDecodedFrame(dir + "/plain.avi", "rgb24", frameBytes,
                        [&](int64_t, const std::vector<uint8_t>& f) { plainFrames.push_back(f); });
    size_t outside = 0;
    std::map<int, size_t> inBoxes;
    const int64_t frames = ForEachDecodedFrame(dir + "/drawn.avi", "rgb24", frameBytes, [&](int64_t n, const std::vector<uint8_t>& f) {
        // Guards the index into plainFrames. Surplus frames are not compared here, but the frame
        // count check below fails on them.
        if (size_t(n) >= plainFrames.size()) return;
        const auto& p = plainFrames[size_t(n)];
        for (int y = 0; y < H; ++y) {
            // The band's bottom row is exclusive. Outside the band whole rows are compared, so
            // `outside` counts differing rows, not pixels.
            if (y >= drawn.band.top && y < drawn.band.bottom) continue;
            outside += std::memcmp(f.data() + size_t(y) * row, p.data() + size_t(y) * row, row) != 0;
        }
        // Counts changed pixels for each item. QRect's right() and bottom() are the last column
        // and row inside the box, hence the <= in the loops; the other limits clip a box that
        // reaches past the picture.
        for (const auto& [item, box] : drawn.boxes)
            for (int y = std::max(box.top(), 0); y <= box.bottom() && y < H; ++y)
                for (int x = std::max(box.left(), 0); x <= box.right() && x < W; ++x) {
                    const size_t at = size_t(y) * row + size_t(x) * 3;
                    inBoxes[item] += std::memcmp(f.data() + at, p.data() + at, 3) != 0;
                }
    });
    // The total over all frames must exceed the number of frames, so on average more than one
    // pixel changes per frame. A box that no text reached gives 0 and fails.
    for (const auto& [item, box] : drawn.boxes) EXPECT_GT(inBoxes[item], size_t(frames)) << item;
    EXPECT_EQ(frames, int64_t(plainFrames.size()));
    EXPECT_EQ(frames, SourceFramesBurnInJob(burn.media));
    EXPECT_EQ(outside, 0u);
    // Each frame drew its own record: the recording time steps with the clip's own second.
    const avchdjobs::ClipRecords records = avchdjobs::LoadClipRecords(Media(burn.media));
    // Equal sizes are needed before the loop: the n-th drawn frame is paired with the n-th record,
    // and n indexes the records without a check of its own.
    ASSERT_EQ(drawn.drawn.size(), records.frames.size());
    size_t n = 0;
    for (const auto& [start, t] : drawn.drawn) {
        const auto& entries = records.frames[n].entries;
        auto time = std::find_if(entries.begin(), entries.end(), [](const avchdjobs::Entry& e) { return e[0] == 0x19; });
        ASSERT_NE(time, entries.end());
        // Each half of the byte is one decimal digit: 0x59 gives 5 * 10 + 9 = 59. The masks at the
        // calls remove the top bits, which are not part of the number.
        const auto bcd = [](uint8_t b) { return (b >> 4) * 10 + (b & 15); };
        EXPECT_EQ(t[ItemRecTime], QString::asprintf("%02d:%02d:%02d", bcd((*time)[2] & 0x3F), bcd((*time)[3] & 0x7F),
                                                      bcd((*time)[4] & 0x7F)))
            << n;
        // Seconds and frames of the running picture number at 25 a second: picture 30 reads
        // 00:00:01:05. The minutes are fixed at 00, so the clip has to be shorter than a minute.
        EXPECT_EQ(t[ItemFileProgress], QString::asprintf("00:00:%02d:%02d", int(n) / 25, int(n) % 25)) << n;
        ++n;
    }
    RemoveOutputs(dir);
}

TEST(AVCBurnIn, RecordsFromThePlaylistGoThroughTheVauxPath)
{
    // Kind 5 with a playlist that lists the clip: no "AVC grab", a "Vaux" pin into "AVC Metadata" and a null
    // renderer; the drawn date is the playlist's. A picture's Vaux packet comes after the picture, yet every
    // picture is drawn with its own: the picture type drawn is the picture's.
    const std::string dir = ScratchDir("avc_burn_mpl");
    // The copy is named 00001 because that is the clip name written into the playlist, and both
    // files lie in the same directory.
    const std::string clip = dir + "/00001.MTS";
    ASSERT_TRUE(QFile::copy(Q(Media("avchdjobs_lpcm2.m2ts")), Q(clip)));
    {
        // A playlist listing clip 00001, recorded 2022-05-06 07:08:09.
        std::vector<uint8_t> b(68 + 82 + 10 + 354 + 66, 0);
        // The date block starts at 68 + 82 + 10 = 160, and bytes 18 and 19 hold that offset with
        // the high byte first. If one of the part sizes changes, the buffer size above has to
        // change with it.
        const size_t ext = 68 + 82 + 10;
        std::memcpy(b.data(), "MPLS0200", 8);
        b[18] = uint8_t(ext >> 8), b[19] = uint8_t(ext);
        b[65] = 1;
        b[69] = 80;
        std::memcpy(b.data() + 70, "00001M2TS", 9);
        std::memcpy(b.data() + ext + 24, "PLEX", 4);
        b[ext + 353] = 1;
        b[ext + 354 + 9] = 1;
        // Two decimal digits to a byte: year 2022, month 05, day 06, then the time. The expected
        // text 06/05/2022 is therefore day first.
        const uint8_t date[7] = {0x20, 0x22, 0x05, 0x06, 0x07, 0x08, 0x09};
        std::memcpy(b.data() + ext + 354 + 11, date, 7);
        QFile f(Q(dir + "/00000.MPL"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(b.data()), qint64(b.size()));
    }
    // The path must begin with '/', or Burn would look for it among the test clips. Kind 5 is set
    // through the setup callable because Build has to see it.
    const BurnResult r = Burn({clip.c_str(), kBurnAvi, true}, dir + "/out.avi",
                              (1u << ItemRecDate) | (1u << ItemRecTime) | (1u << ItemFrameType),
                              [](CAVCBurnInGraph& j) { j.m_date.kind = 5; });
    ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
    EXPECT_EQ(r.kind, 5);
    EXPECT_FALSE(r.filters.contains(QStringLiteral("AVC grab"))) << r.filters.join(',').toStdString();
    EXPECT_TRUE(r.filters.contains(QStringLiteral("AVC Metadata"))) << r.filters.join(',').toStdString();
    EXPECT_TRUE(r.filters.contains(QStringLiteral("Null Renderer"))) << r.filters.join(',').toStdString();
    EXPECT_EQ(r.outcome.code, EC_COMPLETE);
    ASSERT_FALSE(r.drawn.empty());
    EXPECT_EQ(r.drawn.begin()->second[ItemRecDate], QStringLiteral("06/05/2022"));
    EXPECT_EQ(r.drawn.begin()->second[ItemRecTime], QStringLiteral("07:08:09"));
    // The time drawn runs on from the playlist's start: the last picture of two seconds begins
    // more than one and less than two seconds in, so 09 becomes 10.
    EXPECT_EQ(r.drawn.rbegin()->second[ItemRecTime], QStringLiteral("07:08:10")); // 2 s of pictures
    const std::vector<QString> types = PictureTypes("avchdjobs_lpcm2.m2ts");
    ASSERT_EQ(r.drawn.size(), types.size());
    size_t n = 0, wrong = 0;
    for (const auto& [start, t] : r.drawn) {
        // Counts every mismatch but reports the first five, so that a shift by one picture does
        // not flood the log.
        if (t[ItemFrameType] != types[n] && ++wrong <= 5)
            ADD_FAILURE() << "picture " << n << " drawn as " << t[ItemFrameType].toStdString() << ", is "
                          << types[n].toStdString();
        ++n;
    }
    RemoveOutputs(dir);
}

TEST(AVCBurnIn, AFullDiskAbortsOnce)
{
    if (!QFileInfo::exists(QStringLiteral("/dev/full"))) GTEST_SKIP() << "no /dev/full";
    // Opening /dev/full succeeds and each write to it fails with "no space left", so Build passes
    // and the error arises while the graph runs. The owner must hear of it once, however many
    // writes fail.
    const BurnResult r = Burn({"avchdjobs_ac3.m2ts", kBurnAvi, true}, "/dev/full");
    ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
    EXPECT_EQ(r.outcome.code, EC_ERRORABORT);
    EXPECT_EQ(r.outcome.errorAborts, 1);
}

TEST(AVCBurnIn, StoppedMidRunLeavesNoOutput)
{
    const std::string dir = ScratchDir("avc_burn_stop");
    const std::string out = dir + "/out.avi";
    {
        // The block ends the job's life before the directory is inspected, so files the job
        // removes on destruction are gone by then.
        OwnerWindow window;
        CAVCBurnInGraph job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        job.m_itemMask = 0x30;
        ASSERT_EQ(job.Build(Q(Media("avchdjobs_ac3.m2ts")), kH264, Q(out), kAc3BurnInJob, QStringLiteral("Uncompressed"),
                            kBurnAvi, true, false),
                  S_OK)
            << job.GetErrorText().toStdString();
        ASSERT_EQ(job.Run(), S_OK);
        LONGLONG position = 0;
        QElapsedTimer t;
        t.start();
        // Waits until some of the clip has been processed, so that Stop hits a job that has begun
        // work. Events are handled meanwhile, and the 20 second limit turns a stuck job into a
        // failure instead of a hang.
        while (position == 0 && t.elapsed() < 20000) {
            QCoreApplication::processEvents();
            job.GetCurrentPosition(&position);
            QThread::msleep(2);
        }
        EXPECT_GT(position, 0);
        EXPECT_EQ(job.Stop(), S_OK);
    }
    // The owner deletes the job and the output path; nothing that looks finished is left either way.
    QFile::remove(Q(out));
    // Lists the files under any name, so a temporary file left beside the output path fails the
    // test as well.
    EXPECT_TRUE(QDir(Q(dir)).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty());
}

TEST(AVCBurnIn, H264OutsideTheBandIsTheVideoWithinCodecNoise)
{
    // Through x264 the rows outside the band differ from the job with nothing selected only by the
    // encoder's noise: 40 dB or better.
    const std::string dir = ScratchDir("avc_burn_x264");
    const BurnCase burn{"avchdburn_576p50.m2ts", kBurnAvi, false, false, "H.264 Compressor (x264)"};
    const BurnResult drawn = Burn(burn, dir + "/drawn.avi", (1u << ItemRecTime) | (1u << ItemRecDate));
    const BurnResult plain = Burn(burn, dir + "/plain.avi", 0);
    ASSERT_EQ(drawn.build, S_OK) << drawn.error.toStdString();
    ASSERT_EQ(plain.build, S_OK) << plain.error.toStdString();
    const int W = 720, H = 576;
    const size_t frameBytes = size_t(W) * H * 3, row = size_t(W) * 3;
    std::vector<std::vector<uint8_t>> plainFrames;
    ForEachDecodedFrame(dir + "/plain.avi", "rgb24", frameBytes,
                        [&](int64_t, const std::vector<uint8_t>& f) { plainFrames.push_back(f); });
    double squares = 0, inBand = 0;
    size_t samples = 0;
    ForEachDecodedFrame(dir + "/drawn.avi", "rgb24", frameBytes, [&](int64_t n, const std::vector<uint8_t>& f) {
        if (size_t(n) >= plainFrames.size()) return;
        const auto& p = plainFrames[size_t(n)];
        for (int y = 0; y < H; ++y) {
            // Differences inside and outside the band are summed apart. `samples` counts colour
            // values outside the band alone, as the mean is taken over those.
            const bool band = y >= drawn.band.top && y < drawn.band.bottom;
            for (size_t x = 0; x < row; ++x) {
                const double d = double(f[size_t(y) * row + x]) - double(p[size_t(y) * row + x]);
                if (band) {
                    inBand += d * d;
                } else {
                    squares += d * d;
                    ++samples;
                }
            }
        }
    });
    // Without samples the division below would be 0 / 0; this also catches a run that gave no
    // frames to compare.
    ASSERT_GT(samples, 0u);
    const double mse = squares / double(samples);
    // 40 dB corresponds to a mean squared error of about 6.5, since 65025 / 6.5 is about 10000.
    // Identical pictures have an error of 0, where the formula would divide by zero, so 99 stands
    // in.
    const double psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
    EXPECT_GE(psnr, 40.0);
    EXPECT_GT(inBand, squares); // the text is there
    RemoveOutputs(dir);
}
