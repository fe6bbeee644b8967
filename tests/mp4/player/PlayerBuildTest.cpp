// Building the MP4/MOV player: the decoder choices it reports missing, the files it refuses and why, the
// files it plays as far as they go, the recording date by source, graph events, renderer kinds and their
// placement, and rebuilding the renderers.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include "foundation/PinHelpers.h"
#include "mp4/MP4RawReader.h"
#include "tests/common/StillImage.h"
#include "tests/foundation/ExifTestWriter.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/mp4/player/MP4PlayerTestSupport.h"
#include "tests/platform/codecs/MediaReader.h"

using namespace mp4player;
using vokt::test::Media;

namespace {

std::string CopyTo(const std::string& from, const std::string& to)
{
    // QFile::copy does not overwrite an existing file, so a copy left by an earlier run has to go
    // first.
    QFile::remove(QString::fromStdString(to));
    EXPECT_TRUE(QFile::copy(QString::fromStdString(from), QString::fromStdString(to)));
    return to;
}

// A .THM beside a movie: a JPEG whose EXIF block has the date and some camera values.
void WriteThm(const QString& path, const std::string& date)
{
    vokt::test::ExifBlockWriter w(false);
    // The pointer entry links the first directory to the block at index 1 of the list below, where
    // the date, exposure time and aperture are. 1/250 and 28/10 are the values the panel later
    // shows as "250" and "f2.8".
    std::vector<vokt::test::ExifTestEntry> ifd0 = {w.Pointer(0x8769, 1)};
    std::vector<vokt::test::ExifTestEntry> exif = {w.Text(0x9003, date), w.Rat(0x829A, 1, 250), w.Rat(0x829D, 28, 10)};
    const auto jpeg = vokt::test::JpegWithSegment(vokt::test::ExifApp1(w.Block({{ifd0}, {exif}})));
    QFile f(path);
    // A failure here returns from this helper alone; the calling test carries on without a side
    // file.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(jpeg.data()), qint64(jpeg.size()));
}

} // namespace

// Clears one decoder choice at a time and builds a file that needs it, so each failure can be
// traced to a single kind.
TEST(MP4PlayerBuild, MissingDecoderChoicesAreReportedByKind)
{
    struct Case {
        const char* file;
        // A pointer to member lets the table name the field to clear. h264_aac.mp4 appears twice
        // because it needs both a video and an audio decoder.
        CLSID Decoders::*cleared;
        int32_t code;
    } cases[] = {{"h264_aac.mp4", &Decoders::avc, MissingDecoderAvc},
                 {"mpeg4.mp4", &Decoders::mpeg4, MissingDecoderMpeg4},
                 {"mpeg2.mov", &Decoders::mpeg2, MissingDecoderMpeg2},
                 {"h264_aac.mp4", &Decoders::aac, MissingDecoderAac},
                 {"ac3.mp4", &Decoders::ac3, MissingDecoderAc3}};
    for (const Case& c : cases) {
        Player p;
        p.decoders.*c.cleared = GUID_NULL;
        int32_t missing = -1;
        EXPECT_EQ(p.Build(Media(c.file), 2, &missing), E_FAIL) << c.file;
        EXPECT_EQ(missing, c.code) << c.file;
        // A missing decoder is reported by its code alone; the error text stays empty, unlike for
        // the refused files in the next test.
        EXPECT_TRUE(p.graph.ErrorText().isEmpty()) << c.file << " " << p.graph.ErrorText().toStdString();
    }
}

// Each refused file must fail with its own text, which shows at which stage the build stopped:
// connecting the file reader, getting the source's outputs, finding a video track or accepting a
// media type.
TEST(MP4PlayerBuild, FilesThatCannotPlaySayWhy)
{
    struct Case {
        std::string path;
        const char* text;
    };
    std::vector<Case> cases = {{Media("dv625.mov"), "Unsupported video type. Must be H.264 or MPEG-4"},
                               {Media("mp3.mp4"), "Unrecognised audio type"},
                               {Media("h264_alaw.mov"), "Failed to get source outputs"}, // A-law: no type offered
                               {Media("audio.m4a"), "No video track"},
                               {Media("text.mp4"), "Could not connect from file reader"},
                               {Media("frag.mp4"), "Could not connect from file reader"}};
    const std::string mjpeg = vokt::test::Fixture("mp4/pentax_mjpeg_header.mov");
    // The camera fixture is optional, and without it the other cases still run.
    if (!mjpeg.empty()) cases.push_back({mjpeg, "Unsupported video type. Must be H.264 or MPEG-4"});
    for (const Case& c : cases) {
        Player p;
        EXPECT_TRUE(FAILED(p.Build(c.path))) << c.path;
        EXPECT_EQ(p.graph.ErrorText(), QString::fromLatin1(c.text)) << c.path;
    }
}

TEST(MP4PlayerBuild, CutFilesPlayWhatTheyHoldThenComplete)
{
    // The movie box first, the media data cut: the whole frames play, then one completion.
    const std::string path = Media("truncated.mp4");
    CMP4RawReader reader;
    ASSERT_EQ(reader.OpenFile(QString::fromStdString(path)), S_OK);
    CMP4SampleTable* table = reader.GetVideoTrack()->GetSampleTable();
    int64_t whole = 0;
    // Counts the samples that lie entirely within the cut file. One that ends exactly at the
    // file's length is whole; one that runs a single byte past it is not. The sum is made in 64
    // bits so that large offsets do not overflow.
    for (int32_t i = 0; i < table->GetSampleCount(); ++i)
        if (int64_t(table->GetSampleOffset(i)) + table->GetSampleSize(i) <= reader.GetLength()) ++whole;
    Player p;
    ASSERT_EQ(p.Build(path), S_OK) << p.graph.ErrorText().toStdString();
    ASSERT_EQ(p.Cue(), S_OK);
    ASSERT_EQ(p.graph.Run(), S_OK);
    // The helper keeps listening for a while after the first completion, so a second one would be
    // counted and make this fail.
    EXPECT_EQ(p.WaitForCompletion(20000), 1);
    // Exactly the whole samples are shown; the last picture is the complete file's frame, not a padded one.
    EXPECT_EQ(p.VideoRenderer()->FramesPresented(), whole);
    // Turns the time of the last picture into a frame number. With 400000-unit frames, a picture
    // 4000000 units after the first frame is frame 10.
    const int64_t last = (p.VideoRenderer()->CurrentImageTime() - p.graph.FirstFrameTime()) / p.graph.FrameDuration();
    // The cut file's last picture is compared with the same frame of faststart.mp4, so a picture
    // decoded from incomplete data would fall below the 40 dB limit.
    EXPECT_GE(PictureMatch(p, Media("faststart.mp4"), last), 40.0) << "frame " << last;
    p.graph.Stop();

    // A camera header without media data: no picture, one completion, no hang.
    const std::string header = vokt::test::Fixture("mp4/sony_xavc_header_only.MP4");
    // The skip ends the test here and marks it as skipped, but the checks on the cut file above
    // have already run.
    if (header.empty()) GTEST_SKIP() << "camera fixture mp4/sony_xavc_header_only.MP4 is absent";
    Player h;
    ASSERT_EQ(h.Build(header), S_OK) << h.graph.ErrorText().toStdString();
    ASSERT_EQ(h.Cue(), S_OK);
    ASSERT_EQ(h.graph.Run(), S_OK);
    EXPECT_EQ(h.WaitForCompletion(20000), 1);
    EXPECT_EQ(h.VideoRenderer()->FramesPresented(), 0);
    h.graph.Stop();
}

// Builds the same movie with different date sources, with and without a side file, and checks
// which source is settled on and whether it gave a date.
TEST(MP4PlayerBuild, RecordingDateBySource)
{
    const std::string dir = vokt::test::ScratchDir("player_dates");
    // The test works on a copy in a scratch folder because it adds and removes a side file next to
    // the movie.
    const std::string movie = CopyTo(Media("meta.mov"), dir + "/clip.mov");
    struct Case {
        const char* name;
        int32_t source;
        bool thm;
        // The source in use after the build. Source 9 becomes 3 without a side file and 6 with
        // one; the others stay as asked.
        int32_t resolved;
        // The creation date depends on the file system: where it keeps no birth time, the "file
        // created" case expects no date.
        bool found;
    } cases[] = {{"automatic without a side file: the header", 9, false, 3, true},
                 {"automatic with a side file", 9, true, 6, true},
                 {"side file asked for and missing", 6, false, 6, false},
                 {"file created", 7, false, 7, QFileInfo(QString::fromStdString(movie)).birthTime().isValid()},
                 {"file modified", 8, false, 8, true},
                 {"embedded: nothing in a movie", 2, false, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have left its side file behind, and the "asked for and missing" case
        // follows one that writes it, so the folder is cleared every time.
        QFile::remove(QString::fromStdString(dir + "/clip.THM"));
        if (c.thm) WriteThm(QString::fromStdString(dir + "/clip.THM"), "2010:04:05 06:07:08");
        Player p;
        // A source that gives no date does not fail the build; it shows up in DateFound.
        ASSERT_EQ(p.Build(movie, 2, nullptr, c.source), S_OK) << p.graph.ErrorText().toStdString();
        EXPECT_EQ(p.graph.MetaSourceKind(), c.resolved);
        EXPECT_EQ(p.graph.DateFound(), c.found);
        if (c.thm) {
            ASSERT_EQ(p.graph.Pause(), S_OK);
            ASSERT_EQ(p.ShownFrame(0), 0);
            const auto t = p.graph.Overlay()->LastTexts();
            ASSERT_GE(t.size(), 8u);
            // In the default layout the time and date are texts 3 and 4, whereas the GPS layout
            // has them at 1 and 2.
            EXPECT_EQ(t[3], "06:07:08");
            EXPECT_EQ(t[4], "05/04/2010");
            EXPECT_EQ(t[5], "250");
            EXPECT_EQ(t[6], "f2.8");
            p.graph.Stop();
        }
    }

    // The side file's name is cut at the last dot of the whole path, a folder's included.
    QDir().mkpath(QString::fromStdString(dir + "/take.one"));
    // The file has no extension, so the last dot is the one in "take.one". Cutting there turns
    // ".../take.one/clip" into ".../take", and the side file is looked for as ".../take.THM",
    // outside the movie's folder.
    const std::string bare = CopyTo(Media("meta.mov"), dir + "/take.one/clip");
    WriteThm(QString::fromStdString(dir + "/take.THM"), "2011:01:01 00:00:00");
    Player p;
    ASSERT_EQ(p.Build(bare, 2, nullptr, 9), S_OK) << p.graph.ErrorText().toStdString();
    EXPECT_EQ(p.graph.MetaSourceKind(), 6);
}

// Posts events straight into the graph and checks what each GetGraphEvent call makes of the whole
// queue. The steps share one queue, so their order matters.
TEST(MP4PlayerBuild, GraphEventsAreDrainedWithAbortsFirst)
{
    Player p;
    ASSERT_EQ(p.Build(Media("meta.mov")), S_OK) << p.graph.ErrorText().toStdString();
    auto sink = ComPtr<IGraphBuilder>(p.graph.Graph()).As<IMediaEventSink>();
    long code = 0;
    LONG_PTR param = 0;
    // An abort carrying this particular result comes out as EC_DEVICE_LOST with a zero parameter.
    // The abort with E_FAIL below keeps its code and its result.
    sink->Notify(EC_ERRORABORT, LONG_PTR(HRESULT(0x80070651)), 0);
    EXPECT_TRUE(p.graph.GetGraphEvent(&code, &param));
    EXPECT_EQ(code, EC_DEVICE_LOST);
    EXPECT_EQ(param, 0);
    sink->Notify(EC_ERRORABORT, LONG_PTR(E_FAIL), 0);
    // With both events queued, one call returns the abort. The completion is dropped with it: it
    // does not turn up later, where the panel pin's event has to give false.
    sink->Notify(EC_COMPLETE, LONG_PTR(S_OK), 0);
    EXPECT_TRUE(p.graph.GetGraphEvent(&code, &param));
    EXPECT_EQ(code, EC_ERRORABORT);
    EXPECT_EQ(param, LONG_PTR(E_FAIL));
    sink->Notify(EC_USERABORT, 0, 0);
    EXPECT_TRUE(p.graph.GetGraphEvent(&code, &param));
    EXPECT_EQ(code, EC_USERABORT);
    // A display change counts only for the video renderer's input pin.
    ComPtr<IPin> panelIn, videoIn;
    ASSERT_EQ(GetConnectedInputPin(p.graph.PanelRenderer(), &panelIn), S_OK);
    ASSERT_EQ(GetConnectedInputPin(p.graph.VideoRenderer(), &videoIn), S_OK);
    // With a second parameter of 0 the first one is a single pin. The panel's pin does not count,
    // so the event is taken off the queue and the call returns false.
    sink->Notify(EC_DISPLAY_CHANGED, reinterpret_cast<LONG_PTR>(panelIn.Get()), 0);
    EXPECT_FALSE(p.graph.GetGraphEvent(&code, &param));
    IPin* pins[2] = {panelIn.Get(), videoIn.Get()};
    // Here the second parameter is the number of pins in an array. The video pin stands second, so
    // the whole list has to be searched and not just its first entry.
    sink->Notify(EC_DISPLAY_CHANGED, reinterpret_cast<LONG_PTR>(pins), 2);
    EXPECT_TRUE(p.graph.GetGraphEvent(&code, &param));
    EXPECT_EQ(code, EC_DISPLAY_CHANGED);
    EXPECT_FALSE(p.graph.GetGraphEvent(&code, &param)) << "nothing left";
}

// The still of 1080-line H.264 (coded as 1088 lines) is the 1920 x 1080 picture FFmpeg decodes; the first
// pause shows it once.
TEST(MP4PlayerBuild, StillOf1080LineVideoIsThePictureShown)
{
    const std::string path = Media("burn1080.mp4");
    for (int kind : {2, 5}) {
        SCOPED_TRACE(kind);
        Player p;
        ASSERT_EQ(p.Build(path, kind), S_OK) << p.graph.ErrorText().toStdString();
        LONG w = 0, h = 0;
        ASSERT_EQ(p.graph.GetNativeVideoSize(&w, &h), S_OK);
        EXPECT_EQ(w, 1920);
        EXPECT_EQ(h, 1080);
        RECT dst{0, 0, w, h};
        // The area has the size of the video itself, so the picture is placed without scaling.
        p.graph.SetVideoPosition(RECT{0, 0, w, h}, &dst);
        ASSERT_EQ(p.graph.Pause(), S_OK);
        ASSERT_EQ(p.ShownFrame(0), 0);
        // Gives an unwanted second decode time to arrive before the frames are counted.
        Pump(300);
        EXPECT_EQ(p.VideoRenderer()->FramesPresented(), 1) << "the first pause is on a frame already: no second decode";
        BITMAPINFOHEADER header;
        BYTE* bits = nullptr;
        ASSERT_EQ(p.graph.GetCurrentImage(&header, &bits), S_OK);
        const QImage still = vokt::test::StillImage(header, bits);
        ASSERT_EQ(still.size(), QSize(1920, 1080));
        // The still is compared with FFmpeg's frame at the still's own size, so the size check
        // above is what proves that the 8 extra coded lines are gone.
        EXPECT_GE(ImageMatch(p, still, path, 0), 45.0);
        p.graph.Stop();
    }
}

// Plays one file through each of the five renderer kinds and checks the panel width, still image
// support and window ownership, then the width and frame rate rules by themselves.
TEST(MP4PlayerBuild, EveryRendererKindWithItsPanelWidth)
{
    struct Case {
        int kind;
        int32_t panel;
        bool image;
    } cases[] = {{1, 640, true}, {2, 720, true}, {3, 640, false}, {4, 720, false}, {5, 720, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Player p;
        ASSERT_EQ(p.Build(Media("mpeg2.mov"), c.kind), S_OK) << p.graph.ErrorText().toStdString();
        EXPECT_EQ(p.graph.PanelWidth(), c.panel);
        EXPECT_EQ(p.graph.RendererKind(), c.kind);
        ASSERT_EQ(p.graph.Pause(), S_OK);
        ASSERT_EQ(p.ShownFrame(0), 0);
        LONG w = 0, h = 0;
        EXPECT_EQ(p.graph.GetNativeVideoSize(&w, &h), S_OK);
        EXPECT_EQ(h, 576);
        BITMAPINFOHEADER header;
        BYTE* bits = nullptr;
        // Kinds 3 and 4 are expected to give no still, so success must match the table in both
        // directions.
        EXPECT_EQ(SUCCEEDED(p.graph.GetCurrentImage(&header, &bits)), c.image);
        // The caller owns the returned bits. They start as null, so nothing is freed when the call
        // gave no image.
        if (bits) CoTaskMemFree(bits);
        // These two kinds draw in windows of their own, so both window interfaces must exist and
        // the video's must belong to the test's owner widget.
        if (c.kind == 3 || c.kind == 4) {
            ASSERT_TRUE(p.graph.m_pVideoWindow && p.graph.m_pMetaVideoWindow);
            HWND owner = nullptr;
            p.graph.m_pVideoWindow->get_Owner(&owner);
            EXPECT_EQ(owner, &p.w.owner);
        }
        p.graph.Stop();
    }
    // The panel width is held between 640 and 800: 1920 comes down to 800, 760 stays as it is and
    // 352 is raised to 640.
    EXPECT_EQ(CMP4PlayerGraph::PanelWidthFor(1920, 2), 800);
    EXPECT_EQ(CMP4PlayerGraph::PanelWidthFor(760, 1), 760);
    EXPECT_EQ(CMP4PlayerGraph::PanelWidthFor(352, 5), 640);
    // Durations are in units of 100 ns: 400000 is 25 frames a second, 333333 is 30 and 333667 is
    // 29.97. The 23.976 and 24 rates share code 1. Durations that match no listed rate, such as
    // 666666 or one too large for 32 bits, get code 4.
    struct Rate {
        int64_t d;
        int32_t code;
    } rates[] = {{417083, 1}, {416667, 1}, {400000, 2}, {333333, 3}, {333667, 4}, {208333, 5},
                 {200000, 6}, {166667, 7}, {166833, 8}, {666666, 4}, {int64_t(1) << 32, 4}};
    for (const Rate& r : rates) EXPECT_EQ(CMP4PlayerGraph::FrameRateCodeFor(r.d), r.code) << r.d;
}

TEST(MP4PlayerBuild, PicturePlacementWithAForcedAspect)
{
    Player p;
    p.graph.SetForcedAspect(true, 2);
    ASSERT_EQ(p.Build(Media("meta.mov")), S_OK) << p.graph.ErrorText().toStdString();
    RECT dst{0, 0, 960, 600};
    p.graph.SetVideoPosition(RECT{0, 0, 1920, 1088}, &dst);
    // 1920 x 1088 scaled to a width of 960 is 544 lines high. That leaves 56 of the 600 lines, so
    // 28 go above the picture and 28 below: top 28, bottom 572.
    EXPECT_EQ(dst.top, 28);
    EXPECT_EQ(dst.bottom, 572);
    EXPECT_EQ(dst.left, 0);
    EXPECT_EQ(dst.right, 960);
    // With mode 1 the 800 x 600 area is filled completely, although 720 x 576 in its own
    // proportions would be just 750 wide at that height.
    p.graph.SetForcedAspect(true, 1);
    RECT full{0, 0, 800, 600};
    p.graph.SetVideoPosition(RECT{0, 0, 720, 576}, &full);
    EXPECT_EQ(full.top, 0);
    EXPECT_EQ(full.bottom, 600);
    EXPECT_EQ(full.right, 800);
    // Without forcing, a windowless renderer letterboxes by itself: the area is given as it is.
    p.graph.SetForcedAspect(false, 2);
    RECT as{0, 0, 960, 600};
    p.graph.SetVideoPosition(RECT{0, 0, 640, 360}, &as);
    // A 640 x 360 picture would be 540 lines high at this width, so an unchanged bottom of 600
    // shows that the player did no fitting itself.
    EXPECT_EQ(as.bottom, 600);
}

// Rebuilds the renderers of a paused player, first with the same kind and then with another, and
// checks that it still shows and seeks to the right frames.
TEST(MP4PlayerBuild, RenderersAreRebuiltAndTheFrameStays)
{
    Player p;
    ASSERT_EQ(p.Build(Media("h264_aac.mp4")), S_OK) << p.graph.ErrorText().toStdString();
    ASSERT_EQ(p.graph.Pause(), S_OK);
    ASSERT_EQ(p.graph.SeekToFrame(17), S_OK);
    ASSERT_EQ(p.ShownFrame(17), 17);
    ASSERT_EQ(p.graph.ReconnectRenderer(), S_OK) << p.graph.ErrorText().toStdString();
    ASSERT_EQ(p.graph.Pause(), S_OK);
    // A step of zero frames must leave the position at 17, and the new renderers must then hold
    // the picture and the panel record of that frame.
    ASSERT_EQ(p.graph.StepFrames(0), S_OK);
    EXPECT_EQ(p.Frame(), 17);
    EXPECT_EQ(p.ShownFrame(17), 17);
    EXPECT_FALSE(p.VideoRenderer()->CurrentImage().isNull());

    // Another kind: both renderers are new, the panel path too.
    ASSERT_EQ(p.graph.ChangeRenderer(5), S_OK) << p.graph.ErrorText().toStdString();
    EXPECT_EQ(p.graph.RendererKind(), 5);
    EXPECT_TRUE(p.graph.m_pDisplay && p.graph.m_pMetaDisplay);
    // The build used kind 2 by default; its interfaces must be released when kind 5 takes over, so
    // that no later call reaches the old renderer.
    EXPECT_FALSE(p.graph.m_pWc9 || p.graph.m_pMetaWc9);
    ASSERT_EQ(p.graph.Pause(), S_OK);
    ASSERT_EQ(p.graph.SeekToFrame(30), S_OK);
    EXPECT_EQ(p.ShownFrame(30), 30);
    EXPECT_EQ(p.graph.ReconnectRenderer(), S_OK) << "nothing to do for the enhanced renderer";
    // Kinds run from 1 to 5 in these tests; 6 must be refused with an error.
    EXPECT_EQ(p.graph.ChangeRenderer(6), E_FAIL);
    p.graph.Stop();
}
