// "AVI Mux", "DV Splitter" and "DV Mux" in real graphs, built the way the DV jobs build them: raw DV
// -> type-1 AVI -> type-2 AVI -> raw DV keeps the camera data, FFmpeg reads both AVI types, and the
// INFO placeholder from the property bag lands where the header editors look.
#include <QFile>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "platform/avi/AviDvCatalogue.h"
#include "platform/avi/AviMuxFilter.h"
#include "platform/dv/DvFilters.h"
#include "platform/graph/FileWriter.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/RecordingSink.h"
#include "tests/platform/avi/AviGraphUtil.h"
#include "tests/platform/avi/AviTestUtil.h"

using namespace vokt;
using namespace vokt::test;

namespace {

uint32_t Le32At(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

} // namespace

TEST(AviDvGraph, FiltersAreInTheCatalogue)
{
    for (const auto& [clsid, name] : {std::pair{CLSID_AviDest, "AVI Mux"}, {CLSID_DVSplitter, "DV Splitter"},
                                      {CLSID_DVMux, "DV Mux"}}) {
        const auto entry = CFilterCatalogue::Instance().Find(clsid);
        ASSERT_TRUE(entry.has_value()) << name;
        EXPECT_EQ(entry->friendlyName, QString::fromLatin1(name));
        ComPtr<IBaseFilter> f;
        ASSERT_EQ(CoCreateInstance(clsid, f), S_OK) << name;
        CLSID got{};
        f->GetClassID(&got);
        EXPECT_EQ(got, clsid);
    }
}

// The DV splitter's outputs follow the format record: one audio output for two-channel audio, two for
// four-channel 12-bit audio, none when the record says there is none.
TEST(AviDvGraph, SplitterOutputsFollowTheFormatRecord)
{
    struct Case {
        std::array<uint8_t, 4> src0, src1;
        int audioPins;
    };
    const Case cases[] = {
        {{0xD8, 0x00, 0xE0, 0x80}, {0xD8, 0x01, 0xE0, 0x80}, 1}, // 48 kHz 16-bit
        {{0xCF, 0x30, 0xC0, 0xD1}, {0xCF, 0x3F, 0xC0, 0xD1}, 1}, // 12-bit, second pair empty
        {{0xD0, 0x30, 0xE0, 0xD1}, {0xD0, 0x31, 0xE0, 0xD1}, 2}, // 12-bit, four channels
        {{0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}, 0}, // no audio
        {{0xD8, 0x0F, 0xE0, 0x80}, {0xD8, 0x0F, 0xE0, 0x80}, 0}, // audio mode 0xF
    };
    for (const auto& c : cases) {
        dv::DvInfoBytes info;
        info.fill(0xFF);
        std::copy(c.src0.begin(), c.src0.end(), info.begin());
        std::copy(c.src1.begin(), c.src1.end(), info.begin() + 8);
        std::fill(info.begin() + 24, info.end(), 0);
        EXPECT_EQ(dv::DvInfoAudioRate(info, 0) != 0, c.audioPins >= 1);
        EXPECT_EQ(dv::DvInfoAudioRate(info, 1) != 0, c.audioPins >= 2);
    }
}

// raw DV -> type 1 -> type 2 -> raw DV, each step a graph of its own; one source per row, so a row
// fits its time limit on a busy machine.
class AviDvRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(AviDvRoundTrip, RoundTripKeepsCameraData)
{
    const std::string name = GetParam();
    const std::string dir = ScratchDir("avidv_graph_roundtrip_" + name);
    std::string source;
    if (name == "twelve_bit_625") {
        source = MakeTwelveBit625(dir);
    } else if (name == "camera_525_twelve_bit") {
        VOKT_REQUIRE_FIXTURE(sony, "dv/sony_good_quality.dv");
        source = sony;
    } else {
        source = Media(name + ".dv");
    }
    ASSERT_FALSE(source.empty());
    const auto original = ReadDvFrames(source);
    const std::string t1 = dir + "/t1.avi", t2 = dir + "/t2.avi", back = dir + "/back.dv";

    // Raw DV -> type 1 with the fixed 160-byte placeholder.
    ASSERT_EQ(ConvertRawToType1(source, t1, std::string(139, '*')), S_OK);
    // Type 1 -> type 2 through the DV splitter.
    ASSERT_EQ(ConvertType1ToType2(t1, t2), S_OK);
    for (const auto& avi : {t1, t2}) {
        int rc = -1;
        const auto counts = FfprobePacketCounts(avi, &rc);
        EXPECT_EQ(rc, 0);
        ASSERT_GE(counts.size(), 2u); // FFmpeg shows four-channel 12-bit audio as two streams
        EXPECT_EQ(counts[0], long(original.size()));
        EXPECT_EQ(FfmpegDecodeErrors(avi), "");
    }
    // Type 2 -> raw DV through the DV mux, recorded frame by frame.
    std::vector<Frame> frames;
    ASSERT_EQ(ConvertType2ToFrames(t2, &frames), S_OK);
    ASSERT_EQ(frames.size(), original.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        size_t diff = 0;
        ASSERT_TRUE(CameraBytesEqual(frames[i], original[i], &diff)) << "frame " << i << " byte " << diff;
    }
    ASSERT_TRUE(WriteAll(back, Concat(frames)));
    const auto pcm = FfmpegPcms({source, back, t2});
    const auto& expected = pcm[0];
    EXPECT_TRUE(pcm[1] == expected) << back;
    EXPECT_TRUE(pcm[2] == expected) << t2;
}

INSTANTIATE_TEST_SUITE_P(AviDvGraph, AviDvRoundTrip,
                         ::testing::Values("dv625", "dv525", "dv625_32k", "twelve_bit_625", "camera_525_twelve_bit"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The property bag's INFO entry: a 160-byte list right after the header list, where the header
// editors find it, with the text given.
TEST(AviDvGraph, PropertyBagPlaceholderLandsInTheHeader)
{
    const std::string dir = ScratchDir("avidv_graph_info");
    for (const auto& [chars, total] : {std::pair{139, 160}, {87, 108}}) {
        const std::string out = dir + "/p.avi";
        std::string text;
        while (int(text.size()) < chars) text += "vokt";
        text.resize(size_t(chars));
        ASSERT_EQ(ConvertRawToType1(Media("dv625.dv"), out, text), S_OK);
        const auto file = ReadAll(out);
        avi::FileByteSource src;
        ASSERT_TRUE(src.Open(QString::fromStdString(out)));
        avi::AviReader r;
        ASSERT_TRUE(r.Open(src));
        ASSERT_GE(r.TopChunks().size(), 2u);
        const auto& info = r.TopChunks()[1];
        EXPECT_EQ(info.listType, MakeFourCC('I', 'N', 'F', 'O'));
        EXPECT_EQ(info.size + 8, uint32_t(total));
        EXPECT_EQ(Le32At(file, info.offset + 12), MakeFourCC('V', 'o', 'K', 't'));
        EXPECT_EQ(Le32At(file, info.offset + 16), uint32_t(chars + 1));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[info.offset + 20]), size_t(chars)), text);
    }
}

// Type 2 -> type 1 through the DV mux and the AVI mux, as the conversion graph does it; the AVI mux
// reports its position for the progress display.
TEST(AviDvGraph, Type2ToType1AndProgress)
{
    const std::string dir = ScratchDir("avidv_graph_t2t1");
    const std::string t1 = dir + "/t1.avi";
    LONGLONG position = -1;
    ASSERT_EQ(ConvertType2ToType1(Media("dv525_type2.avi"), t1, &position), S_OK);
    const auto frames = ReadDvFrames(Media("dv525.dv"));
    EXPECT_EQ(position, LONGLONG(frames.size()) * 1001 * 10000000 / 30000);
    int rc = -1;
    const auto counts = FfprobePacketCounts(t1, &rc);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0], long(frames.size()));
    EXPECT_EQ(FfmpegDecodeErrors(t1), "");
    EXPECT_TRUE(FfmpegPcm(t1) == FfmpegPcm(Media("dv525.dv")));
    avi::FileByteSource src;
    ASSERT_TRUE(src.Open(QString::fromStdString(t1)));
    avi::AviReader r;
    ASSERT_TRUE(r.Open(src));
    ASSERT_EQ(r.Streams().size(), 1u);
    EXPECT_EQ(r.Streams()[0].type, MakeFourCC('i', 'a', 'v', 's'));
    // The format record is the first frame's own, not the one made at connection.
    const auto info = dv::MakeDvInfo(frames[0]);
    EXPECT_TRUE(std::equal(info.begin(), info.end(), r.Streams()[0].format.begin()));
}

// Interleaving settings and the property bag: checked values, INFO entries in and out.
TEST(AviDvGraph, MuxConfiguration)
{
    ComPtr<IBaseFilter> f;
    ASSERT_EQ(CoCreateInstance(CLSID_AviDest, f), S_OK);
    auto config = f.As<IConfigInterleaving>();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->put_Mode(InterleavingMode(7)), E_INVALIDARG);
    EXPECT_EQ(config->put_Mode(INTERLEAVE_FULL), S_OK);
    const REFERENCE_TIME zero = 0, half = 5000000, preroll = 0;
    EXPECT_EQ(config->put_Interleaving(&zero, nullptr), E_INVALIDARG);
    EXPECT_EQ(config->put_Interleaving(&half, &preroll), S_OK);
    InterleavingMode mode = INTERLEAVE_NONE;
    REFERENCE_TIME got = 0;
    config->get_Mode(&mode);
    config->get_Interleaving(&got, nullptr);
    EXPECT_EQ(mode, INTERLEAVE_FULL);
    EXPECT_EQ(got, half);

    ComPtr<IMediaPropertyBag> bag;
    ASSERT_EQ(CreateMediaPropertyBag(&bag), S_OK);
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = QString(139, '*');
    bag->Write("INFO/VoKt", &v);
    v.bstrVal = "VOKT";
    bag->Write("INFO/ISFT", &v);
    bag->Write("INFO/TOOLONG", &v); // not a four-character tag
    VARIANT number;
    number.vt = VT_I4;
    bag->Write("INFO/INUM", &number); // not text
    auto persist = f.As<IPersistMediaPropertyBag>();
    ASSERT_TRUE(persist);
    ASSERT_EQ(persist->Load(bag.Get(), nullptr), S_OK);
    auto* mux = dynamic_cast<avi::CAviMuxFilter*>(f.Get());
    ASSERT_NE(mux, nullptr);
    const auto entries = mux->InfoEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, MakeFourCC('V', 'o', 'K', 't'));
    EXPECT_EQ(entries[0].second, std::string(139, '*'));
    EXPECT_EQ(entries[1].first, MakeFourCC('I', 'S', 'F', 'T'));

    ComPtr<IMediaPropertyBag> saved;
    CreateMediaPropertyBag(&saved);
    ASSERT_EQ(persist->Save(saved.Get(), TRUE, TRUE), S_OK);
    VARIANT back;
    ASSERT_EQ(saved->Read("INFO/ISFT", &back, nullptr), S_OK);
    EXPECT_EQ(back.bstrVal, QString("VOKT"));
    EXPECT_EQ(saved->Read("INFO/TOOLONG", &back, nullptr), E_INVALIDARG);
}

// Full interleaving in groups of half a second gives a file FFmpeg reads like any other.
TEST(AviDvGraph, FullInterleavingThroughTheFilter)
{
    const std::string dir = ScratchDir("avidv_graph_full");
    const std::string t1 = dir + "/t1.avi", t2 = dir + "/t2.avi";
    ASSERT_EQ(ConvertRawToType1(Media("dv625.dv"), t1, ""), S_OK);
    AviTestGraph g;
    auto* source = new CTestAviSource();
    ComPtr<IBaseFilter> src(source);
    ASSERT_TRUE(source->OpenAvi(QString::fromStdString(t1)));
    g.graph->AddFilter(src.Get(), "AVI Demux");
    auto split = g.Add(CLSID_DVSplitter, "DV Splitter");
    auto mux = g.Add(CLSID_AviDest, "AVI Mux");
    auto writer = g.AddWriter(t2);
    ASSERT_TRUE(split && mux && writer);
    auto config = mux.As<IConfigInterleaving>();
    const REFERENCE_TIME half = 5000000;
    ASSERT_EQ(config->put_Mode(INTERLEAVE_FULL), S_OK);
    ASSERT_EQ(config->put_Interleaving(&half, nullptr), S_OK);
    ASSERT_EQ(g.Connect(src.Get(), split.Get()), S_OK);
    ASSERT_EQ(g.Connect(split.Get(), mux.Get()), S_OK);
    ASSERT_EQ(g.Connect(split.Get(), mux.Get()), S_OK);
    ASSERT_EQ(g.Connect(mux.Get(), writer.Get()), S_OK);
    ASSERT_EQ(g.RunToEnd(), EC_COMPLETE);
    g.graph.Reset();
    const auto counts = FfprobePacketCounts(t2);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0], long(DvFrameCount(Media("dv625.dv"))));
    EXPECT_EQ(FfmpegDecodeErrors(t2), "");
    EXPECT_TRUE(FfmpegPcm(t2) == FfmpegPcm(Media("dv625.dv")));
}

// A DV mux without audio passes the frames as they came.
TEST(AviDvGraph, DvMuxWithoutAudioPassesFrames)
{
    AviTestGraph g;
    auto* source = new CTestAviSource();
    ComPtr<IBaseFilter> src(source);
    ASSERT_TRUE(source->OpenAvi(QString::fromStdString(Media("dv625_type2.avi"))));
    g.graph->AddFilter(src.Get(), "AVI Demux");
    auto dvmux = g.Add(CLSID_DVMux, "DV Mux");
    auto* recorder = new CRecordingSink();
    recorder->SetCaptureBytes(dv::kFrameSize625);
    ComPtr<IBaseFilter> rec(recorder);
    g.graph->AddFilter(rec.Get(), "Recorder");
    ASSERT_EQ(g.Connect(src.Get(), dvmux.Get(), MEDIATYPE_Video), S_OK);
    ASSERT_EQ(g.Connect(dvmux.Get(), rec.Get()), S_OK);
    ASSERT_EQ(g.RunToEnd(), EC_COMPLETE);
    const auto frames = ReadDvFrames(Media("dv625.dv"));
    const auto samples = recorder->Samples();
    ASSERT_EQ(samples.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_TRUE(std::equal(frames[i].begin(), frames[i].end(), samples[i].data.begin())) << i;
        EXPECT_EQ(samples[i].start, REFERENCE_TIME(i) * 400000);
    }
}

// A source that flushes the mux's two inputs (as a seek does), nested or one after the other, and then
// streams again from the start: the mux comes back and gives the same frames, each with its audio.
TEST(AviDvGraph, DvMuxRestartsAfterItsInputsFlushInAnyOrder)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, bool>> steps; // (pin 0 video / 1 audio, begin or end of its flush)
    };
    const Case cases[] = {
        {"video then audio", {{0, true}, {0, false}, {1, true}, {1, false}}},
        {"audio then video", {{1, true}, {1, false}, {0, true}, {0, false}}},
        {"nested", {{0, true}, {1, true}, {0, false}, {1, false}}},
    };
    const size_t frames = DvFrameCount(Media("dv625.dv"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AviTestGraph g;
        auto* source = new CTestAviSource();
        ComPtr<IBaseFilter> src(source);
        ASSERT_TRUE(source->OpenAvi(QString::fromStdString(Media("dv625_type2.avi"))));
        g.graph->AddFilter(src.Get(), "AVI Demux");
        auto dvmux = g.Add(CLSID_DVMux, "DV Mux");
        auto* recorder = new CRecordingSink();
        recorder->SetCaptureBytes(dv::kFrameSize625);
        ComPtr<IBaseFilter> rec(recorder);
        g.graph->AddFilter(rec.Get(), "Recorder");
        ASSERT_EQ(g.Connect(src.Get(), dvmux.Get(), MEDIATYPE_Video), S_OK);
        ASSERT_EQ(g.Connect(src.Get(), dvmux.Get(), MEDIATYPE_Audio), S_OK);
        ASSERT_EQ(g.Connect(dvmux.Get(), rec.Get()), S_OK);
        auto control = g.graph.As<IMediaControl>();
        ASSERT_EQ(control->Run(), S_OK);
        ASSERT_TRUE(recorder->WaitForEndOfStream(20000));
        ASSERT_EQ(recorder->SampleCount(), frames);

        const std::array<CSourceStream*, 2> pins{static_cast<CSourceStream*>(source->GetPin(0)),
                                                 static_cast<CSourceStream*>(source->GetPin(1))};
        // As a seeking source pin does: its thread stops while the pin flushes.
        for (const auto& [pin, begin] : c.steps) {
            if (begin) {
                pins[size_t(pin)]->DeliverBeginFlush();
                pins[size_t(pin)]->Stop();
            } else {
                pins[size_t(pin)]->DeliverEndFlush();
            }
        }
        pins[0]->Run();
        pins[1]->Run();
        ASSERT_TRUE(recorder->WaitForSamples(2 * frames, 20000)) << recorder->SampleCount();
        const auto samples = recorder->Samples();
        for (size_t i = 0; i < frames; ++i)
            ASSERT_TRUE(samples[frames + i].data == samples[i].data) << "frame " << i << " differs the second time";
        control->Stop();
    }
}

// A stop before the end: the multiplexer still finishes the file, which the writer keeps only when
// told to (capture); otherwise the unfinished output goes and the path keeps the file it had.
TEST(AviDvGraph, StopBeforeTheEndKeepsAReadableFileOnlyWhenAsked)
{
    const std::string dir = ScratchDir("avidv_graph_stop");
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "default");
        const std::string out = dir + (keep ? "/kept.avi" : "/stopped.avi");
        const QByteArray old(1000, 'o');
        auto content = [&] {
            QFile f(QString::fromStdString(out));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        auto framesKept = [&]() -> size_t {
            avi::FileByteSource src;
            avi::AviReader r;
            if (!src.Open(QString::fromStdString(out)) || !r.Open(src) || r.Streams().empty()) return 0;
            return r.Streams()[0].chunks.size();
        };
        // Runs and stops as soon as the file grows; false when the stream had ended by then anyway. On a
        // busy machine the whole stream can reach the writer before the stop does, its end not yet
        // reported: a kept file of every frame says so too.
        auto stopEarly = [&] {
            {
                QFile f(QString::fromStdString(out));
                EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(old) == old.size());
            }
            AviTestGraph g;
            auto* source = new CTestAviSource();
            ComPtr<IBaseFilter> src(source);
            EXPECT_TRUE(source->OpenRawDv(QString::fromStdString(Media("dv625_scenes.dv"))));
            g.graph->AddFilter(src.Get(), "Raw DV Source");
            auto mux = g.Add(CLSID_AviDest, "AVI Mux");
            auto writer = g.AddWriter(out);
            auto* fileWriter = dynamic_cast<CFileWriter*>(writer.Get());
            EXPECT_TRUE(fileWriter);
            if (!fileWriter) return false;
            fileWriter->SetKeepIncomplete(keep);
            EXPECT_EQ(g.Connect(src.Get(), mux.Get()), S_OK);
            EXPECT_EQ(g.Connect(mux.Get(), writer.Get()), S_OK);
            auto control = g.graph.As<IMediaControl>();
            auto seeking = mux.As<IMediaSeeking>();
            EXPECT_EQ(control->Run(), S_OK);
            LONGLONG pos = 0;
            for (int i = 0; i < 200 && pos == 0; ++i) {
                seeking->GetCurrentPosition(&pos);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            control->Stop();
            EXPECT_EQ(content(), old) << "replaced before the graph let the writer go";
            long code = 0;
            LONG_PTR p1 = 0, p2 = 0;
            bool ended = false;
            while (g.graph.As<IMediaEventEx>()->GetEvent(&code, &p1, &p2, 0) == S_OK) ended = ended || code == EC_COMPLETE;
            return !ended && (!keep || framesKept() < 150u);
        };
        bool stopped = false;
        for (int attempt = 0; attempt < 5 && !stopped; ++attempt) stopped = stopEarly();
        ASSERT_TRUE(stopped) << "the stream always ended before the stop";
        if (!keep) {
            EXPECT_EQ(content(), old);
            continue;
        }
        avi::FileByteSource src;
        ASSERT_TRUE(src.Open(QString::fromStdString(out)));
        avi::AviReader r;
        ASSERT_TRUE(r.Open(src)) << r.Error();
        const size_t written = r.Streams()[0].chunks.size();
        EXPECT_GT(written, 0u);
        EXPECT_LT(written, 150u);
        int rc = -1;
        const auto counts = FfprobePacketCounts(out, &rc);
        EXPECT_EQ(rc, 0);
        ASSERT_FALSE(counts.empty());
        EXPECT_EQ(counts[0], long(written));
    }
}

// The splitter's outputs carry the frames' times: the video as it came, each frame's audio with the
// frame's own times, and as many samples as the frame's source pack says.
TEST(AviDvGraph, SplitterCarriesTimesAndPerFrameCounts)
{
    AviTestGraph g;
    auto* source = new CTestAviSource();
    ComPtr<IBaseFilter> src(source);
    ASSERT_TRUE(source->OpenRawDv(QString::fromStdString(Media("dv525.dv"))));
    g.graph->AddFilter(src.Get(), "Raw DV Source");
    auto split = g.Add(CLSID_DVSplitter, "DV Splitter");
    auto* video = new CRecordingSink();
    auto* audio = new CRecordingSink();
    audio->SetCaptureBytes(8000);
    ComPtr<IBaseFilter> v(video), a(audio);
    g.graph->AddFilter(v.Get(), "Video");
    g.graph->AddFilter(a.Get(), "Audio");
    ASSERT_EQ(g.Connect(src.Get(), split.Get()), S_OK);
    ASSERT_EQ(g.Connect(split.Get(), v.Get()), S_OK);
    ASSERT_EQ(g.Connect(split.Get(), a.Get()), S_OK);
    EXPECT_NE(g.Connect(split.Get(), a.Get()), S_OK); // two-channel audio: one audio output only
    ASSERT_EQ(g.RunToEnd(), EC_COMPLETE);
    const auto frames = ReadDvFrames(Media("dv525.dv"));
    const auto vs = video->Samples(), as = audio->Samples();
    ASSERT_EQ(vs.size(), frames.size());
    ASSERT_EQ(as.size(), frames.size());
    std::vector<int16_t> all;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(vs[i].start, REFERENCE_TIME(i) * 1001 * 10000000 / 30000);
        EXPECT_EQ(as[i].start, vs[i].start);
        EXPECT_EQ(as[i].stop, vs[i].stop);
        EXPECT_EQ(as[i].length, dv::ReadAudioFormat(frames[i]).samples * 4);
        const auto* p = reinterpret_cast<const int16_t*>(as[i].data.data());
        all.insert(all.end(), p, p + as[i].length / 2);
    }
    EXPECT_TRUE(all == FfmpegPcm(Media("dv525.dv")));
}

// Frames larger than the system their format record names (a 525/60 record over 625/50-sized frames)
// cannot pass the splitter: the run ends with an error instead of waiting for ever.
TEST(AviDvGraph, SplitterEndsTheRunOnFramesOfTheOtherSystem)
{
    auto frames = ReadDvFrames(Media("dv525.dv"));
    ASSERT_FALSE(frames.empty());
    for (auto& f : frames) f.resize(dv::kFrameSize625, 0xFF);
    frames[0][3] |= 0x80; // the reader takes the 625/50 frame size from the first header
    const std::string path = ScratchDir("avidv_graph_other_system") + "/other_system.dv";
    ASSERT_TRUE(WriteAll(path, Concat(frames)));

    AviTestGraph g;
    auto* source = new CTestAviSource();
    ComPtr<IBaseFilter> src(source);
    ASSERT_TRUE(source->OpenRawDv(QString::fromStdString(path)));
    g.graph->AddFilter(src.Get(), "Raw DV Source");
    auto split = g.Add(CLSID_DVSplitter, "DV Splitter");
    ComPtr<IBaseFilter> video(new CRecordingSink());
    g.graph->AddFilter(video.Get(), "Video");
    ASSERT_EQ(g.Connect(src.Get(), split.Get()), S_OK);
    ASSERT_EQ(g.Connect(split.Get(), video.Get()), S_OK);
    EXPECT_EQ(g.RunToEnd(15000), EC_ERRORABORT);
}

// A write that fails (a full disk) ends the run with an error-abort event carrying the failure.
TEST(AviDvGraph, WriteFailureAbortsTheRun)
{
    if (!QFile::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    AviTestGraph g;
    auto* source = new CTestAviSource();
    ComPtr<IBaseFilter> src(source);
    ASSERT_TRUE(source->OpenRawDv(QString::fromStdString(Media("dv625.dv"))));
    g.graph->AddFilter(src.Get(), "Raw DV Source");
    auto mux = g.Add(CLSID_AviDest, "AVI Mux");
    auto writer = g.AddWriter("/dev/full");
    ASSERT_TRUE(mux && writer);
    ASSERT_EQ(g.Connect(src.Get(), mux.Get()), S_OK);
    ASSERT_EQ(g.Connect(mux.Get(), writer.Get()), S_OK);
    EXPECT_EQ(g.RunToEnd(30000), EC_ERRORABORT);
}
