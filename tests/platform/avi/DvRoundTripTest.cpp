// Raw DV -> type-1 AVI -> type-2 AVI -> raw DV through the writer, reader, DV audio codec and the
// two multiplexing cores: the camera data comes back byte for byte and the audio as FFmpeg decodes it.
#include <gtest/gtest.h>

#include "platform/avi/AviMuxCore.h"
#include "platform/dv/DvMuxCore.h"
#include "tests/platform/avi/AviTestUtil.h"

using namespace vokt;
using namespace vokt::test;

namespace {

// Copies each chunk of one stream into a vector of its own, in stream order. A file that can't be
// opened or parsed gives an empty result, which Type1ToType2 takes as failure. The stream index
// isn't checked, so it must name a stream the file has.
std::vector<Frame> ReadAviStream(const std::string& path, int stream)
{
    avi::FileByteSource src;
    avi::AviReader r;
    std::vector<Frame> out;
    if (!src.Open(QString::fromStdString(path)) || !r.Open(src)) return out;
    for (size_t i = 0; i < r.Streams()[size_t(stream)].chunks.size(); ++i) {
        out.emplace_back();
        r.ReadChunk(stream, i, out.back());
    }
    return out;
}

// Type 1 -> type 2 as the splitter and the mux do it: per frame the audio first, then the video.
bool Type1ToType2(const std::string& in, const std::string& out)
{
    // Stream 0 of a type-1 file holds whole DV frames with their audio inside, so this one stream
    // is enough to produce both output streams.
    const auto frames = ReadAviStream(in, 0);
    if (frames.empty()) return false;
    // The first frame fixes the sample rate of the whole PCM stream. The loop still reads each
    // frame's own format for decoding.
    const auto fmt = dv::ReadAudioFormat(frames[0]);
    avi::FileByteSink sink;
    if (!sink.Open(QString::fromStdString(out))) return false;
    avi::AviMuxCore core;
    // Streams are numbered in the order they are added: video is 0 and audio is 1. The Push and
    // EndStream calls below rely on that.
    core.AddStream(DvVideoStream(frames[0]));
    core.AddStream(PcmStream(fmt.sampleRate));
    if (!core.Start(sink)) return false;
    std::vector<int16_t> pcm;
    for (const auto& f : frames) {
        pcm.clear();
        dv::DecodeAudio(f, dv::ReadAudioFormat(f), 0, pcm);
        // The size counts 16-bit values, the core wants bytes: 1920 stereo samples are 3840
        // values, or 7680 bytes.
        if (!core.Push(1, reinterpret_cast<const uint8_t*>(pcm.data()), uint32_t(pcm.size() * 2))) return false;
        if (!core.Push(0, f.data(), uint32_t(f.size()))) return false;
    }
    // Both streams are ended before Finish, and the sink commits only if Finish succeeds.
    core.EndStream(0);
    core.EndStream(1);
    return core.Finish() && sink.Commit();
}

// Type 2 -> raw DV through the DV mux core, video and audio on threads of their own.
std::vector<Frame> Type2ToRaw(const std::string& in, int sampleRate)
{
    const auto video = ReadAviStream(in, 0);
    const auto audio = ReadAviStream(in, 1);
    std::vector<Frame> out;
    dv::DvMuxCore core(
        [&](dv::DvMuxFrame& f) {
            // The bytes are copied out, so the result doesn't depend on how long the core's buffer
            // lives.
            out.emplace_back(f.data, f.data + f.size);
            return true;
        },
        {});
    EXPECT_TRUE(core.SetAudioFormat(sampleRate, 2));
    core.Start();
    // The thread uses the audio chunks and the core by reference, so it must be joined before this
    // function returns.
    std::thread a([&] {
        // A stereo sample of two 16-bit values takes 4 bytes, so a chunk of 7680 bytes is pushed
        // as 1920 samples.
        for (const auto& c : audio) core.PushAudio(reinterpret_cast<const int16_t*>(c.data()), c.size() / 4);
        core.EndAudio();
    });
    for (const auto& v : video) {
        // The frame carries only a raw pointer; the shared owner travels with it and keeps the
        // bytes alive after this pass of the loop ends.
        auto bytes = std::make_shared<Frame>(v);
        dv::DvMuxFrame f;
        f.data = bytes->data();
        f.size = bytes->size();
        f.owner = bytes;
        core.PushVideo(std::move(f));
    }
    core.EndVideo();
    a.join();
    return out;
}

// The AAUX packs other than the source pack (recording date and time, source control).
bool OtherAauxPacksEqual(const Frame& a, const Frame& b)
{
    for (int s = 0; s < dv::SequenceCount(a.size()); ++s)
        for (int k = 0; k < 9; ++k) {
            // Each DIF block starts with a 3-byte ID; the 5-byte AAUX pack follows it. The pack
            // type is taken from the first frame, and as the type byte is compared too, a
            // different pack in the second frame fails.
            const size_t at = dv::AudioBlockOffset(s, k) + 3;
            if (a[at] == dv::kPackAauxSource) continue;
            if (!std::equal(&a[at], &a[at + 5], &b[at])) return false;
        }
    return true;
}

} // namespace

TEST(DvRoundTrip, KeepsCameraDataAndAudio)
{
    const std::string dir = ScratchDir("dv_roundtrip");
    // Each source is paired with its audio sample rate, which Type2ToRaw needs because it sees
    // only PCM.
    std::vector<std::pair<std::string, int>> sources = {
        {Media("dv625.dv"), 48000}, {Media("dv525.dv"), 48000}, {Media("dv625_32k.dv"), 32000},
        {MakeTwelveBit625(dir), 32000}};
    if (auto sony = Fixture("dv/sony_good_quality.dv"); !sony.empty())
        sources.emplace_back(sony, 32000);
    else
        std::cout << "camera fixture dv/sony_good_quality.dv is absent; 525/60 12-bit case skipped\n";

    for (const auto& [source, rate] : sources) {
        SCOPED_TRACE(source);
        const auto original = ReadDvFrames(source);
        ASSERT_FALSE(original.empty());
        const std::string t1 = dir + "/t1.avi", t2 = dir + "/t2.avi", raw = dir + "/back.dv";
        ASSERT_TRUE(WriteDvAvi(t1, original, 1));
        ASSERT_TRUE(Type1ToType2(t1, t2));
        for (const auto& avi : {t1, t2}) {
            // Starting at -1 keeps a result that was never set from passing as exit code 0.
            int rc = -1;
            const auto counts = FfprobePacketCounts(avi, &rc);
            EXPECT_EQ(rc, 0);
            ASSERT_FALSE(counts.empty());
            EXPECT_EQ(counts[0], long(original.size()));
            EXPECT_EQ(FfmpegDecodeErrors(avi), "");
        }
        const auto back = Type2ToRaw(t2, rate);
        ASSERT_EQ(back.size(), original.size());
        for (size_t i = 0; i < back.size(); ++i) {
            size_t diff = 0;
            ASSERT_TRUE(CameraBytesEqual(back[i], original[i], &diff)) << "frame " << i << " byte " << diff;
            ASSERT_TRUE(OtherAauxPacksEqual(back[i], original[i])) << "frame " << i;
        }
        ASSERT_TRUE(WriteAll(raw, Concat(back)));
        // The results come in the order of the paths: source, rebuilt raw DV, type-2 AVI. The
        // source must decode to something, or empty results would compare equal and prove nothing.
        const auto pcm = FfmpegPcms({source, raw, t2});
        const auto& expected = pcm[0];
        ASSERT_FALSE(expected.empty());
        EXPECT_TRUE(pcm[1] == expected) << raw;
        EXPECT_TRUE(pcm[2] == expected) << t2;
    }
}
