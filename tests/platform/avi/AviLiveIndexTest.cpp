// The writer's live index: a file that is cut off after any of its writes (a killed recording) is
// still an AVI FFmpeg reads, holding exactly the first frames, at least those written before the last
// refresh; finished, it is an ordinary OpenDML file.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/platform/avi/AviTestUtil.h"

using namespace vokt;
using namespace vokt::test;

namespace {

// Keeps every write, so the file can be rebuilt as it was after any of them.
class RecordingSink : public avi::ByteSink {
public:
    struct Write {
        uint64_t pos;
        std::vector<uint8_t> bytes;
    };
    bool WriteAt(uint64_t pos, const uint8_t* data, size_t size) override
    {
        writes.push_back({pos, std::vector<uint8_t>(data, data + size)});
        return true;
    }
    std::vector<uint8_t> ImageAfter(size_t count) const
    {
        std::vector<uint8_t> image;
        for (size_t i = 0; i < count; ++i) {
            const Write& w = writes[i];
            if (image.size() < w.pos + w.bytes.size()) image.resize(w.pos + w.bytes.size());
            std::copy(w.bytes.begin(), w.bytes.end(), image.begin() + ptrdiff_t(w.pos));
        }
        return image;
    }
    std::vector<Write> writes;
};

// The video frames FFmpeg copies out of the file, or "failed".
std::string CopiedVideo(const std::string& avi, const std::string& dir)
{
    const std::string raw = dir + "/copied.dv";
    std::remove(raw.c_str());
    int rc = -1;
    RunCommand("ffmpeg -nostdin -v error -y -i '" + avi + "' -map 0:v -c copy -f rawvideo '" + raw + "' 2>&1", &rc);
    if (rc != 0) return "failed";
    const auto bytes = ReadAll(raw);
    return std::string(bytes.begin(), bytes.end());
}

// CopiedVideo of several files from one FFmpeg run (each input copied to an output of its own): a start
// of FFmpeg costs more than copying a short file. When that run fails, each file is copied on its own, so
// that only the files FFmpeg refuses read "failed".
std::vector<std::string> CopiedVideos(const std::vector<std::string>& avis, const std::string& dir)
{
    std::string inputs, outputs;
    std::vector<std::string> raws;
    for (size_t i = 0; i < avis.size(); ++i) {
        raws.push_back(dir + "/copied" + std::to_string(i) + ".dv");
        std::remove(raws.back().c_str());
        inputs += " -i '" + avis[i] + "'";
        outputs += " -map " + std::to_string(i) + ":v -c copy -f rawvideo '" + raws.back() + "'";
    }
    int rc = -1;
    RunCommand("ffmpeg -nostdin -v error -y" + inputs + outputs + " 2>&1", &rc);
    std::vector<std::string> videos;
    for (size_t i = 0; i < avis.size(); ++i) {
        if (rc != 0) {
            videos.push_back(CopiedVideo(avis[i], dir));
            continue;
        }
        const auto bytes = ReadAll(raws[i]);
        videos.emplace_back(bytes.begin(), bytes.end());
        std::remove(raws[i].c_str());
    }
    return videos;
}

} // namespace

TEST(AviLiveIndex, AFileCutOffAfterAnyIndexOrHeaderWriteHoldsEveryRefreshedFrame)
{
    const auto frames = [] {
        auto f = ReadDvFrames(Media("dv625.dv"));
        f.resize(12);
        return f;
    }();
    const auto all = Concat(frames);
    const std::string source(all.begin(), all.end());
    const std::string dir = ScratchDir("avi_live_prefixes");

    // Small RIFFs, so the cut also falls while "AVIX" extensions are opened and closed.
    RecordingSink sink;
    avi::AviWriter w(sink, 1u << 20);
    const auto fmt = dv::ReadAudioFormat(frames.front());
    w.AddStream(DvVideoStream(frames.front()));
    w.AddStream(PcmStream(fmt.sampleRate));
    w.AddInfoChunk(MakeFourCC('V', 'o', 'K', 't'), std::string(139, 'v'));
    w.SetLiveIndex(true);
    ASSERT_TRUE(w.Start());
    // Cuts (as counts of writes done) where the file is checked: after every write of the steps that
    // change the file's structure (a RIFF closed and the next opened, the first refresh after that, the
    // end), and before and after each other refresh.
    std::set<size_t> cuts;
    auto everyWriteOf = [&](size_t before) {
        for (size_t k = before + 1; k <= sink.writes.size(); ++k) cuts.insert(k);
    };
    // Writes done when a refresh had made that many frames part of the file.
    std::map<size_t, size_t> refreshed;
    std::vector<int16_t> pcm;
    bool riffChanged = false;
    for (size_t i = 0; i < frames.size(); ++i) {
        pcm.clear();
        dv::DecodeAudio(frames[i], fmt, 0, pcm);
        const size_t before = sink.writes.size();
        const int riffs = w.RiffCount();
        ASSERT_TRUE(w.WriteChunk(1, reinterpret_cast<const uint8_t*>(pcm.data()), uint32_t(pcm.size() * 2)));
        ASSERT_TRUE(w.WriteChunk(0, frames[i].data(), uint32_t(frames[i].size())));
        if (w.RiffCount() != riffs) {
            everyWriteOf(before);
            riffChanged = true;
        }
        if (i % 2 == 1) {
            const size_t atRefresh = sink.writes.size();
            ASSERT_TRUE(w.Refresh());
            refreshed[sink.writes.size()] = i + 1;
            cuts.insert(atRefresh);
            cuts.insert(sink.writes.size());
            if (riffChanged) everyWriteOf(atRefresh);
            riffChanged = false;
        }
    }
    ASSERT_GE(w.RiffCount(), 3);
    const size_t beforeFinish = sink.writes.size();
    ASSERT_TRUE(w.Finish());
    everyWriteOf(beforeFinish);

    // The cut files are handed to FFmpeg a batch at a time, which bounds the disk they take.
    struct Cut {
        size_t writes, atLeast;
        std::string path;
    };
    std::vector<Cut> batch;
    size_t checked = 0;
    auto checkBatch = [&] {
        std::vector<std::string> paths;
        for (const Cut& c : batch) paths.push_back(c.path);
        const std::vector<std::string> videos = CopiedVideos(paths, dir);
        for (size_t i = 0; i < batch.size(); ++i) {
            SCOPED_TRACE("cut after write " + std::to_string(batch[i].writes) + " of " +
                         std::to_string(sink.writes.size()));
            const std::string& video = videos[i];
            EXPECT_NE(video, "failed");
            if (video == "failed") continue;
            EXPECT_EQ(video.size() % frames[0].size(), 0u);
            if (video.size() % frames[0].size() != 0) continue;
            EXPECT_GE(video.size() / frames[0].size(), batch[i].atLeast);
            EXPECT_TRUE(video == source.substr(0, video.size())) << "frames that are not the first ones";
            ++checked;
            std::remove(batch[i].path.c_str());
        }
        batch.clear();
    };
    for (const size_t k : cuts) {
        size_t atLeast = 0;
        for (const auto& [writes, count] : refreshed)
            if (writes <= k) atLeast = count;
        if (k == sink.writes.size()) atLeast = frames.size();
        if (atLeast == 0) continue;
        const std::string path = dir + "/cut" + std::to_string(k) + ".avi";
        ASSERT_TRUE(WriteAll(path, sink.ImageAfter(k))) << "cut after write " << k;
        batch.push_back({k, atLeast, path});
        if (batch.size() == 16) checkBatch();
    }
    if (!batch.empty()) checkBatch();
    EXPECT_GT(checked, 20u);

    // Finished, the file is an ordinary one: every frame through the OpenDML index, nothing FFmpeg
    // complains about, the legacy index of the first RIFF, and the placeholder where it was.
    const std::string path = dir + "/finished.avi";
    ASSERT_TRUE(WriteAll(path, sink.ImageAfter(sink.writes.size())));
    int rc = -1;
    const auto counts = FfprobePacketCounts(path, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0], long(frames.size()));
    EXPECT_EQ(FfmpegDecodeErrors(path), "");
    avi::FileByteSource src;
    ASSERT_TRUE(src.Open(QString::fromStdString(path)));
    avi::AviReader r;
    ASSERT_TRUE(r.Open(src)) << r.Error();
    EXPECT_EQ(r.TotalFramesOdml(), frames.size());
    EXPECT_FALSE(r.UsedLegacyIndex());
    ASSERT_EQ(r.Streams()[0].chunks.size(), frames.size());
    std::vector<uint8_t> data;
    ASSERT_TRUE(r.ReadChunk(0, frames.size() - 1, data));
    EXPECT_TRUE(data == frames.back());
    const std::string raw = dir + "/source.dv";
    ASSERT_TRUE(WriteAll(raw, all));
    EXPECT_TRUE(FfmpegPcm(path) == FfmpegPcm(raw));
}
