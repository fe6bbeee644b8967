// The DV conversions on real media: raw DV into AVI type 1 and 2, the AVI types into each other and AVI
// back into raw DV, checked against the input frames through FFmpeg's reading of the outputs; their
// placeholders and editor chunks; and the ways they fail.
#include <QDir>
#include <QFile>
#include <csignal>
#include <string_view>
#include <sys/resource.h>

#include "dv/DVConvertGraph.h"
#include "dv/DVFile.h"
#include "foundation/PinHelpers.h"
#include "platform/dv/DvFilters.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "tests/platform/graph/GraphTestFilters.h"
#include "tests/common/JobTestSupport.h"

using namespace jobtest;
using vokt::test::Media;
using vokt::test::ReadAll;
using vokt::test::ReadDvFrames;
using vokt::test::RunCommand;
using vokt::test::SameFileBytes;
using vokt::test::ScratchDir;

namespace {

QString QConvertGraph(const std::string& s) { return QString::fromStdString(s); }

// Runs the job in an inner scope, so that its graph is destroyed and its hold on the output gone
// before the static FinishOutput works on the path with the job's end code. If Build fails, the
// function returns a default-constructed Outcome without finishing, and *finish keeps what it had.
Outcome RawToAvi(const std::string& raw, const std::string& out, int type, QString* finish = nullptr)
{
    // Declared before the job's scope, so the window outlives the job that posts to it.
    OwnerWindow window;
    Outcome o;
    {
        CDVRawToAviGraph job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        const HRESULT hr = job.Build(QConvertGraph(raw), QConvertGraph(out), type);
        EXPECT_EQ(hr, S_OK) << job.GetErrorText().toStdString();
        if (FAILED(hr)) return o;
        // The length has to be known as soon as Build returns, before the graph has run.
        EXPECT_GT(job.Duration(), 0);
        o = RunJob(job);
    }
    const QString text = CDVRawToAviGraph::FinishOutput(o.code, QConvertGraph(out));
    if (finish) *finish = text;
    return o;
}

// A negative placeholder means "take the size from the input's own metadata chunks"; zero or more
// goes to Build unchanged. FinishOutput must report success here, so this helper suits only
// conversions that are expected to complete.
Outcome ConvertAvi(const std::string& in, const std::string& out, int type, int32_t placeholder = -1)
{
    OwnerWindow window;
    // Opened apart from the job, which opens the same path for itself. It serves twice: its chunks
    // give the placeholder size before Build, and FinishOutput takes it after the job is gone, so
    // it has to live to the end of the function.
    CDVFile input;
    EXPECT_NE(input.Open(QConvertGraph(in), false), kNoFile);
    uint32_t chunks = 0;
    // An input that yields no chunks gives size 0, for which the job writes no placeholder entry,
    // as PlaceholderSizeDecidesTheInfoEntry checks.
    if (placeholder < 0) placeholder = input.CollectMetadataChunks(chunks) ? int32_t(chunks) : 0;
    Outcome o;
    {
        CDVConvertGraph job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        const HRESULT hr = job.Build(QConvertGraph(in), QConvertGraph(out), type, placeholder);
        EXPECT_EQ(hr, S_OK) << job.GetErrorText().toStdString();
        if (FAILED(hr)) return o;
        o = RunJob(job);
    }
    EXPECT_EQ(CDVConvertGraph::FinishOutput(o.code, QConvertGraph(out), input).toStdString(), "Conversion complete.");
    return o;
}

// Works in another order than the two helpers above: the output is created first and Build gets
// its handle instead of a path. The CNewOutputFile stays outside the job's scope because
// FinishOutput needs it once the graph has let go of the handle.
Outcome AviToRaw(const std::string& in, const std::string& out, int inputType)
{
    OwnerWindow window;
    QString error;
    CNewOutputFile file;
    const FileHandle h = CDVAviToRawGraph::CreateOutput(QConvertGraph(in), QConvertGraph(out), file, &error);
    EXPECT_NE(h, nullptr) << error.toStdString();
    Outcome o;
    {
        CDVAviToRawGraph job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        const HRESULT hr = job.Build(QConvertGraph(in), h, inputType);
        EXPECT_EQ(hr, S_OK) << job.GetErrorText().toStdString();
        // A failed Build leaves the Outcome at its defaults, and control still reaches
        // FinishOutput, so the created file is finished on this path too.
        if (SUCCEEDED(hr)) o = RunJob(job);
    }
    CDVAviToRawGraph::FinishOutput(o.code, file);
    return o;
}

// Every frame of the output, as FFmpeg reads it, against the raw input: camera and video blocks equal. The
// frames read are left in *read for further checks.
void ExpectFramesKept(const std::string& raw, const std::string& out, const std::string& dir,
                      std::vector<Frame>* read = nullptr)
{
    // The input must hold at least one frame, since its first frame gives the size by which the
    // output is cut up: 144000 bytes for 625 lines, 120000 for 525.
    const auto in = ReadDvFrames(raw);
    std::string errors;
    std::vector<Frame> kept;
    // With a caller's vector the frames go straight into it, so they stay available there even
    // when a check below fails.
    std::vector<Frame>& got = read ? *read : kept;
    got = FfmpegVideoFramesAndDecodeErrors(out, in.front().size(), dir, &errors);
    EXPECT_EQ(errors, "") << out;
    // Guards the got[i] below. A failing ASSERT returns from this function alone, so the calling
    // test goes on to its next statement.
    ASSERT_EQ(got.size(), in.size()) << out;
    for (size_t i = 0; i < in.size(); ++i) {
        std::string where;
        ASSERT_TRUE(SameCameraAndVideoBlocks(in[i], got[i], &where)) << out << " frame " << i << ": " << where;
    }
}

// The offset of the first occurrence of the bytes in the file, or npos.
size_t Find(const std::vector<uint8_t>& file, const std::string& what)
{
    // string_view's find runs in the library's memchr and memcmp; std::search over the vector's iterators
    // steps through every byte in test code.
    return std::string_view(reinterpret_cast<const char*>(file.data()), file.size()).find(what);
}

std::string TwelveBitRaw(const std::string& dir) { return vokt::test::MakeTwelveBit625(dir); }

} // namespace

// Each raw clip goes through both output types. The name out1.avi or out2.avi is used again for
// the next clip, so a conversion also has to replace an earlier output.
TEST(DVConvert, RawDvIntoBothAviTypesKeepsEveryFrameAndGetsItsStartTimecode)
{
    const std::string dir = ScratchDir("raw2avi");
    struct Row {
        std::string raw;
        // Null skips the timecode checks for that clip; the frames and streams are still compared.
        const char* timecode;
    } rows[] = {{Media("dv625.dv"), "10:20:30:05"}, {Media("dv525.dv"), "00;00;58;00"}, {TwelveBitRaw(dir), nullptr}};
    for (const Row& r : rows) {
        const std::vector<Frame> rawFrames = ReadDvFrames(r.raw);
        const size_t frames = rawFrames.size();
        for (int type : {1, 2}) {
            const std::string out = dir + "/out" + std::to_string(type) + ".avi";
            QString finish;
            const Outcome o = RawToAvi(r.raw, out, type, &finish);
            EXPECT_EQ(o.code, EC_COMPLETE) << r.raw;
            EXPECT_EQ(o.terminal, 1);
            EXPECT_EQ(finish.toStdString(), "Conversion complete.");
            const std::string streams = FfprobeStreams(out);
            EXPECT_NE(streams.find("dvvideo|video|" + std::to_string(frames)), std::string::npos) << streams;
            // A type-1 file carries its sound inside the DV frames and a type-2 file in a stream
            // of its own, yet the same audio entry is expected of both.
            EXPECT_NE(streams.find("pcm_s16le|audio|"), std::string::npos) << streams;
            std::vector<Frame> read;
            ExpectFramesKept(r.raw, out, dir, &read);
            // Type 1 keeps whole frames, audio blocks included.
            if (type == 1) { EXPECT_EQ(read, rawFrames); }

            const auto bytes = ReadAll(out);
            EXPECT_EQ(Find(bytes, "VoKt"), std::string::npos) << "the placeholder is replaced";
            // The list type "Tdat" and the id of its first chunk, "tc_O", are neighbours in the
            // file, so one search finds both and gives the offset of the list type.
            const size_t tdat = Find(bytes, "Tdattc_O");
            if (r.timecode) {
                ASSERT_NE(tdat, std::string::npos);
                // In a RIFF list the size stands just before the list type and counts from that
                // type on. With "LIST" and the size field in front, the whole list is 8 + 152 =
                // 160 bytes and starts at tdat - 8.
                EXPECT_EQ(GetLE32(&bytes[tdat - 4]), 152u);
                // The text starts 12 bytes in: 4 for "Tdat", 4 for "tc_O" and 4 for that chunk's
                // size. The string is read up to its zero byte, so the comparison also fails if
                // the terminator is misplaced.
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[tdat + 12])), r.timecode);
            }
        }
    }
}

// Compares whole files byte for byte, so audio blocks, subcode and frame count have to survive as
// well as the picture. The type-2 route is the harder one, as the sound has to be put back into
// the frames from its separate stream.
TEST(DVConvert, AviBackToRawIsTheRawDvItWasMadeFrom)
{
    const std::string dir = ScratchDir("avi2raw");
    // Type 1 made by our AVI Mux, and type 2 made by FFmpeg, from the same raw DV.
    for (const std::string& raw : {Media("dv625.dv"), Media("dv525.dv"), TwelveBitRaw(dir)}) {
        const std::string type1 = dir + "/t1.avi", back1 = dir + "/back1.dv";
        // The outcome isn't looked at here; a job that ended badly would show in the conversion
        // back and the byte comparison that follow.
        RawToAvi(raw, type1, 1);
        EXPECT_EQ(AviToRaw(type1, back1, 1).code, EC_COMPLETE);
        EXPECT_TRUE(SameFileBytes(back1, raw)) << raw << " through type 1";
    }
    for (const char* name : {"dv625", "dv525"}) {
        const std::string raw = Media(std::string(name) + ".dv"), back2 = dir + "/back2.dv";
        EXPECT_EQ(AviToRaw(Media(std::string(name) + "_type2.avi"), back2, 2).code, EC_COMPLETE);
        EXPECT_TRUE(SameFileBytes(back2, raw)) << name << " through FFmpeg's type 2";
        EXPECT_EQ(vokt::test::FfmpegDecodeErrors(back2), "");
    }
}

// Follows one clip from raw to type 1, to type 2 and to type 1 again. The second hop shows that
// the list can be collected from a type-2 file too, and that nothing is lost when a copy is itself
// copied.
TEST(DVConvert, AviTypesConvertIntoEachOtherWithTheirEditorChunks)
{
    const std::string dir = ScratchDir("type");
    for (const char* name : {"dv625", "dv525"}) {
        const std::string raw = Media(std::string(name) + ".dv");
        const size_t frames = vokt::test::DvFrameCount(raw);
        // Our type 1 carries a "Tdat" list, which the conversion copies into its placeholder.
        const std::string t1 = dir + "/t1.avi", t2 = dir + "/t2.avi", t1again = dir + "/t1again.avi";
        RawToAvi(raw, t1, 1);
        const auto source = ReadAll(t1);
        const size_t tdat = Find(source, "Tdattc_O");
        ASSERT_NE(tdat, std::string::npos);
        // Cuts out the complete list, header included: from tdat - 8, where "LIST" stands, to tdat
        // + 152, the end given by its size field, 160 bytes in all.
        const std::vector<uint8_t> tdatList(source.begin() + long(tdat) - 8, source.begin() + long(tdat) + 152);

        EXPECT_EQ(ConvertAvi(t1, t2, 2).code, EC_COMPLETE);
        EXPECT_NE(FfprobeStreams(t2).find("dvvideo|video|" + std::to_string(frames)), std::string::npos);
        ExpectFramesKept(raw, t2, dir);
        auto out = ReadAll(t2);
        // Searching for all 160 bytes requires the list to arrive unchanged and in one piece, but
        // leaves its place in the output open.
        EXPECT_NE(std::search(out.begin(), out.end(), tdatList.begin(), tdatList.end()), out.end())
            << "the input's Tdat list is in the type-2 output";

        EXPECT_EQ(ConvertAvi(t2, t1again, 1).code, EC_COMPLETE);
        EXPECT_NE(FfprobeStreams(t1again).find("dvvideo|video|" + std::to_string(frames)), std::string::npos);
        ExpectFramesKept(raw, t1again, dir);
        out = ReadAll(t1again);
        EXPECT_NE(std::search(out.begin(), out.end(), tdatList.begin(), tdatList.end()), out.end());

        // FFmpeg's own type 2 into type 1.
        EXPECT_EQ(ConvertAvi(Media(std::string(name) + "_type2.avi"), t1again, 1).code, EC_COMPLETE);
        ExpectFramesKept(raw, t1again, dir);
    }
}

// Looks at the entry as the job leaves it: the class's FinishOutput isn't called here, unlike in
// ConvertAvi, so the asterisks are still in the file.
TEST(DVConvert, PlaceholderSizeDecidesTheInfoEntry)
{
    const std::string dir = ScratchDir("placeholder");
    struct Row {
        // The length of the text doesn't simply follow the size: 120 expects 99 asterisks, 21
        // fewer, while the smaller 118 expects 107, 11 fewer. A change to the size arithmetic has
        // to keep both rows.
        int32_t size;
        int asterisks; // -1: no entry
    } rows[] = {{16, -1}, {0, -1}, {120, 99}, {118, 107}};
    for (const Row& r : rows) {
        const std::string out = dir + "/p.avi";
        {
            CDVConvertGraph job;
            ASSERT_EQ(job.Build(QConvertGraph(Media("dv625_type2.avi")), QConvertGraph(out), 1, r.size), S_OK) << job.GetErrorText().toStdString();
            EXPECT_EQ(RunJob(job).code, EC_COMPLETE);
        }
        const auto bytes = ReadAll(out);
        const size_t at = Find(bytes, "VoKt");
        if (r.asterisks < 0) {
            EXPECT_EQ(at, std::string::npos) << r.size;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << r.size;
        const std::string stars(size_t(r.asterisks), '*');
        // The id and the size field take 8 bytes, then the text begins. Reading to the zero byte
        // makes the test demand the exact number of asterisks and not just a run that is long
        // enough.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[at + 8])), stars) << r.size;
    }
}

TEST(DVConvert, AudioModeNoneInTheStreamFormatGetsTheSubtypeFilterBeforeTheSplitter)
{
    // A splitter input whose DV format record says "no audio mode": the adaptor goes in between and the
    // splitter then offers the audio the record describes.
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CreateFilterGraph(&graph), S_OK);
    graphtest::SourceConfig cfg;
    auto frames = ReadDvFrames(Media("dv625.dv"));
    auto info = vokt::dv::MakeDvInfo(frames.front());
    // Sets the low four bits of the record's second byte, which hold the audio mode; all ones
    // stands for no mode. The rest of the record still describes the clip's real sound.
    info[1] |= 0x0F;
    cfg.type = vokt::dv::DvInterleavedMediaType(info);
    // One 625-line frame: 12 sequences of 150 blocks of 80 bytes make 144000 bytes.
    cfg.sampleSize = 144000;
    ComPtr<graphtest::CTestSource> src(new graphtest::CTestSource(cfg));
    ComPtr<IBaseFilter> splitter;
    ASSERT_EQ(CoCreateInstance(CLSID_DVSplitter, splitter), S_OK);
    graph->AddFilter(src.Get(), "Source");
    graph->AddFilter(splitter.Get(), "DV Splitter");
    ASSERT_EQ(ConnectFilters(graph.Get(), src.Get(), splitter.Get()), S_OK);
    QString text;
    // Called once source and splitter are connected, since the filter is put into that existing
    // connection. The pin count further down has to come after it, because the audio pin is
    // offered as a result.
    ASSERT_EQ(InsertSubtypeFilterIfNeeded(graph.Get(), splitter.Get(), &text), S_OK) << text.toStdString();
    QStringList names;
    ComPtr<IEnumFilters> e;
    graph->EnumFilters(&e);
    ComPtr<IBaseFilter> f;
    ULONG got = 0;
    while (e->Next(1, &f, &got) == S_OK && got == 1) {
        FILTER_INFO fi;
        f->QueryFilterInfo(&fi);
        names << fi.achName;
    }
    EXPECT_TRUE(names.contains("DV Subtype Filter")) << names.join(", ").toStdString();
    ComPtr<IEnumPins> pins;
    splitter->EnumPins(&pins);
    int outputs = 0;
    ComPtr<IPin> p;
    while (pins->Next(1, &p, &got) == S_OK && got == 1) {
        PIN_DIRECTION d;
        p->QueryDirection(&d);
        outputs += d == PINDIR_OUTPUT;
    }
    EXPECT_EQ(outputs, 2); // video and the first audio pair

    // A type-1 file with that record converts with its audio: the AVI reader already reads the mode as 0.
    const std::string dir = ScratchDir("mode");
    const std::string t1 = dir + "/t1.avi", out = dir + "/t2.avi";
    RawToAvi(Media("dv625.dv"), t1, 1);
    auto bytes = ReadAll(t1);
    const size_t strf = Find(bytes, "strf");
    ASSERT_NE(strf, std::string::npos);
    // The chunk's id and size take 8 bytes and the format record follows, so offset 8 + 1 is the
    // same byte as info[1] above. The change is made in the file itself, so it reaches the job
    // through the AVI reader.
    bytes[strf + 8 + 1] |= 0x0F;
    ASSERT_TRUE(vokt::test::WriteAll(t1, bytes));
    EXPECT_EQ(ConvertAvi(t1, out, 2, 0).code, EC_COMPLETE);
    ExpectFramesKept(Media("dv625.dv"), out, dir);
    EXPECT_NE(FfprobeStreams(out).find("pcm_s16le|audio|"), std::string::npos);
}

// All refusals share the one output name x.avi, so a single check after the loop shows that none
// of them created it.
TEST(DVConvert, BadInputsAndOutputsFailBeforeAnythingIsWritten)
{
    const std::string dir = ScratchDir("bad");
    {
        CDVConvertGraph job;
        EXPECT_EQ(job.Build(QConvertGraph(Media("dv625_type2.avi")), QConvertGraph(dir + "/x.avi"), 3, 0), E_FAIL);
        EXPECT_EQ(job.GetErrorText().toStdString(), "Illegal DV AVI file type");
        // A refused Build must not leave a half-made graph behind for the owner to run.
        EXPECT_EQ(job.Graph(), nullptr);
        CDVRawToAviGraph raw;
        EXPECT_EQ(raw.Build(QConvertGraph(Media("dv625.dv")), QConvertGraph(dir + "/x.avi"), 0), E_FAIL);
        EXPECT_EQ(raw.GetErrorText().toStdString(), "Illegal DV AVI file type");
    }
    // A truncated AVI, and a file that is no DV AVI at all.
    auto avi = ReadAll(Media("dv625_type2.avi"));
    // Cut to its first 3000 bytes, the file still begins like an AVI but has lost nearly all its
    // content.
    avi.resize(3000);
    vokt::test::WriteAll(dir + "/truncated.avi", avi);
    RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -t 0.2 -c:v mjpeg " +
               ShellQuoted(dir + "/mjpeg.avi"));
    for (const std::string& in : {dir + "/truncated.avi", dir + "/mjpeg.avi", Media("h264_aac.mp4")}) {
        CDVConvertGraph job;
        EXPECT_EQ(job.Build(QConvertGraph(in), QConvertGraph(dir + "/x.avi"), 1, 0), E_FAIL);
        EXPECT_TRUE(job.GetErrorText().startsWith("Could not load AVI file (reason ")) << job.GetErrorText().toStdString();
        CDVAviToRawGraph toRaw;
        // The input is loaded before the output matters, so a null handle is enough to reach the
        // load error.
        EXPECT_EQ(toRaw.Build(QConvertGraph(in), nullptr, 2), E_FAIL);
        EXPECT_TRUE(toRaw.GetErrorText().startsWith("Could not load AVI file (reason "));
    }
    EXPECT_FALSE(FileExistsOnDisk(dir + "/x.avi"));

    // The input itself as the output: refused, the input untouched.
    const std::string t2 = dir + "/in.avi", raw = dir + "/in.dv";
    QFile::copy(QConvertGraph(Media("dv625_type2.avi")), QConvertGraph(t2));
    QFile::copy(QConvertGraph(Media("dv625.dv")), QConvertGraph(raw));
    // Taken before the attempts, because opening the input for writing could truncate it even if
    // the job then failed.
    const auto aviBefore = ReadAll(t2), rawBefore = ReadAll(raw);
    {
        CDVConvertGraph job;
        // The extra "/./" spells the same file differently, so comparing the two path strings
        // wouldn't notice the clash.
        EXPECT_TRUE(FAILED(job.Build(QConvertGraph(t2), QConvertGraph(dir + "/./in.avi"), 1, 0)));
        EXPECT_EQ(job.Graph(), nullptr);
        EXPECT_FALSE(job.GetErrorText().isEmpty());
        CDVRawToAviGraph rawJob;
        EXPECT_TRUE(FAILED(rawJob.Build(QConvertGraph(raw), QConvertGraph(raw), 1)));
        EXPECT_EQ(rawJob.Graph(), nullptr);
        QString error;
        CNewOutputFile file;
        // In this direction the refusal belongs to CreateOutput, which comes before any job
        // exists; the file object must stay closed so that finishing it can't touch the input.
        EXPECT_EQ(CDVAviToRawGraph::CreateOutput(QConvertGraph(t2), QConvertGraph(t2), file, &error), nullptr);
        EXPECT_FALSE(error.isEmpty());
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_EQ(ReadAll(t2), aviBefore);
    EXPECT_EQ(ReadAll(raw), rawBefore);
}

TEST(DVConvert, AFullDiskEndsEachJobWithOneErrorAndLeavesNoPartialFile)
{
    const std::string dir = ScratchDir("full");
    const std::string t1 = dir + "/t1.avi";
    RawToAvi(Media("dv625.dv"), t1, 1);

    // A device that refuses every byte: one error abort per job, and the device itself stays.
    {
        CDVConvertGraph job;
        // Opening /dev/full works and only writing to it fails, with "no space left". Build
        // therefore succeeds and the error has to come out of the running graph.
        ASSERT_EQ(job.Build(QConvertGraph(t1), "/dev/full", 2, 0), S_OK) << job.GetErrorText().toStdString();
        const Outcome o = RunJob(job);
        EXPECT_EQ(o.code, EC_ERRORABORT);
        EXPECT_EQ(o.errorAborts, 1);
    }
    for (const bool withWindow : {true, false}) { // an owner that only polls hears of the failure too
        OwnerWindow window;
        CNewOutputFile file;
        const FileHandle h = CDVAviToRawGraph::CreateOutput(QConvertGraph(t1), "/dev/full", file, nullptr);
        ASSERT_NE(h, nullptr);
        Outcome o;
        {
            CDVAviToRawGraph job;
            if (withWindow) job.SetNotifyWindow(&window, WM_APP + 6);
            ASSERT_EQ(job.Build(QConvertGraph(t1), h, 1), S_OK);
            o = RunJob(job);
        }
        EXPECT_EQ(o.code, EC_ERRORABORT);
        EXPECT_EQ(o.errorAborts, 1);
        EXPECT_EQ(CDVAviToRawGraph::FinishOutput(o.code, file).toStdString(), "Failed while converting AVI to Raw DV file");
        // Finishing a failed job deletes a partial output, but a device node is not one and must
        // survive.
        EXPECT_TRUE(QFile::exists("/dev/full"));
    }

    // A disk that fills up part of the way: the partial output is deleted by the owner's finish.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered, so the process may raise it again afterwards. 3 MiB is
    // 3145728 bytes, room for 21 whole frames of 144000 (3024000) but not for 22, so the clip has
    // to be longer than that. t1.avi was written before the limit applies.
    small.rlim_cur = 3 * 1024 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string rawOut = dir + "/part.dv", aviOut = dir + "/part.avi";
    const Outcome toRaw = AviToRaw(t1, rawOut, 1);
    QString finish;
    const Outcome toAvi = RawToAvi(Media("dv625.dv"), aviOut, 2, &finish);
    // The limit holds for the whole process, so it is put back before the checks and before other
    // tests write their files.
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(toRaw.code, EC_ERRORABORT);
    EXPECT_EQ(toRaw.errorAborts, 1);
    EXPECT_EQ(toAvi.code, EC_ERRORABORT);
    EXPECT_EQ(toAvi.errorAborts, 1);
    EXPECT_EQ(finish.toStdString(), "Failed while converting Raw DV to AVI file");
    // With t1.avi as the sole file left, both partial outputs are gone, whichever helper finished
    // them.
    EXPECT_EQ(QDir(QConvertGraph(dir)).entryList(QDir::Files), QStringList{"t1.avi"});
}

// The clips differ in line system and frame size, so data that strayed from one job into the
// other's output would break the byte comparisons. Both jobs also report to the same window, so
// their events must not be confused.
TEST(DVConvert, TwoAviToRawJobsAtOnceEachWriteTheirOwnOutput)
{
    const std::string dir = ScratchDir("two");
    OwnerWindow window;
    const std::string outA = dir + "/a.dv", outB = dir + "/b.dv";
    CNewOutputFile fileA, fileB;
    const FileHandle a = CDVAviToRawGraph::CreateOutput(QConvertGraph(Media("dv625_type2.avi")), QConvertGraph(outA), fileA, nullptr);
    const FileHandle b = CDVAviToRawGraph::CreateOutput(QConvertGraph(Media("dv525_type2.avi")), QConvertGraph(outB), fileB, nullptr);
    Outcome oa, ob;
    {
        CDVAviToRawGraph jobA, jobB;
        jobA.SetNotifyWindow(&window, WM_APP + 6);
        jobB.SetNotifyWindow(&window, WM_APP + 6);
        ASSERT_EQ(jobA.Build(QConvertGraph(Media("dv625_type2.avi")), a, 2), S_OK);
        ASSERT_EQ(jobB.Build(QConvertGraph(Media("dv525_type2.avi")), b, 2), S_OK);
        ASSERT_EQ(jobB.Run(), S_OK); // the second job runs while the first is built and started
        oa = RunJob(jobA);
        ob = RunJob(jobB);
    }
    // Both files are finished after the scope that held the two jobs, so neither graph can still
    // be writing through its handle.
    CDVAviToRawGraph::FinishOutput(oa.code, fileA);
    CDVAviToRawGraph::FinishOutput(ob.code, fileB);
    EXPECT_TRUE(SameFileBytes(outA, Media("dv625.dv"))) << outA;
    EXPECT_TRUE(SameFileBytes(outB, Media("dv525.dv"))) << outB;
}

// Cancels a job without calling FinishOutput: for an AVI output, stopping and destroying the job
// has to be enough to remove it.
TEST(DVConvert, StoppingMidwayAndDeletingTheOutputLeavesNothingBehind)
{
    const std::string dir = ScratchDir("cancel");
    const std::string out = dir + "/c.avi";
    {
        CDVRawToAviGraph job;
        ASSERT_EQ(job.Build(QConvertGraph(Media("dv625_scenes.dv")), QConvertGraph(out), 2), S_OK);
        ASSERT_EQ(job.Run(), S_OK);
        LONGLONG pos = 0;
        QElapsedTimer t;
        t.start();
        // Waits until the position has moved, so that Stop meets a graph that is already streaming
        // and not one that has yet to start. The 10-second bound keeps a stuck job from hanging
        // the test.
        while (pos <= 0 && t.elapsed() < 10000) {
            job.GetCurrentPosition(&pos);
            QThread::msleep(1);
        }
        EXPECT_EQ(job.Stop(), S_OK);
    }
    // The job is gone and with it the unfinished output: no file under the name, no temporary beside it.
    EXPECT_TRUE(QDir(QConvertGraph(dir)).entryList(QDir::Files | QDir::Hidden).isEmpty());
}
