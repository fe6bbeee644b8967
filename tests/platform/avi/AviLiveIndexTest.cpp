// The writer's live index: a file that is cut off after any of its writes (a killed recording) is
// still an AVI FFmpeg reads, holding exactly the first frames, at least those written before the last
// refresh; finished, it is an ordinary OpenDML file.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/common/AviChunkWalk.h"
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

// The video frames FFmpeg copies out of the file, or "failed". `inputOpts` "-fflags +sortdts" has it take the
// chunks the index gives, not read on past the end the file declares.
std::string CopiedVideo(const std::string& avi, const std::string& dir, const std::string& inputOpts = "")
{
    const std::string raw = dir + "/copied.dv";
    std::remove(raw.c_str());
    int rc = -1;
    RunCommand("ffmpeg -nostdin -v error -y " + inputOpts + " -i '" + avi + "' -map 0:v -c copy -f rawvideo '" + raw +
                   "' 2>&1",
               &rc);
    if (rc != 0) return "failed";
    const auto bytes = ReadAll(raw);
    return std::string(bytes.begin(), bytes.end());
}

// CopiedVideo of several files from one FFmpeg run (each input copied to an output of its own): a start
// of FFmpeg costs more than copying a short file. When that run fails, each file is copied on its own, so
// that only the files FFmpeg refuses read "failed".
std::vector<std::string> CopiedVideos(const std::vector<std::string>& avis, const std::string& dir,
                                      const std::string& inputOpts = "")
{
    std::string inputs, outputs;
    std::vector<std::string> raws;
    for (size_t i = 0; i < avis.size(); ++i) {
        raws.push_back(dir + "/copied" + std::to_string(i) + ".dv");
        std::remove(raws.back().c_str());
        inputs += " " + inputOpts + " -i '" + avis[i] + "'";
        outputs += " -map " + std::to_string(i) + ":v -c copy -f rawvideo '" + raws.back() + "'";
    }
    int rc = -1;
    RunCommand("ffmpeg -nostdin -v error -y" + inputs + outputs + " 2>&1", &rc);
    std::vector<std::string> videos;
    for (size_t i = 0; i < avis.size(); ++i) {
        if (rc != 0) {
            videos.push_back(CopiedVideo(avis[i], dir, inputOpts));
            continue;
        }
        const auto bytes = ReadAll(raws[i]);
        videos.emplace_back(bytes.begin(), bytes.end());
        std::remove(raws[i].c_str());
    }
    return videos;
}

// The frames the files are recorded from: a dozen, enough for three RIFFs of a megabyte.
std::vector<Frame> TwelveFrames()
{
    auto f = ReadDvFrames(Media("dv625.dv"));
    f.resize(12);
    return f;
}

} // namespace

TEST(AviLiveIndex, AFileCutOffAfterAnyIndexOrHeaderWriteHoldsEveryRefreshedFrame)
{
    const auto frames = TwelveFrames();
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

namespace {

// A file on a disk that fills: it may grow to `room` bytes; a write that would pass that puts what fits and
// fails, as a full file system does. Writes over bytes the file has succeed.
class FillingDiskSink : public avi::ByteSink {
public:
    explicit FillingDiskSink(uint64_t room) : m_room(room) {}
    bool WriteAt(uint64_t pos, const uint8_t* data, size_t size) override
    {
        const uint64_t fits = pos >= m_room ? 0 : std::min<uint64_t>(size, m_room - pos);
        if (image.size() < pos + fits) image.resize(pos + fits);
        std::copy(data, data + fits, image.begin() + ptrdiff_t(pos));
        return fits == size;
    }
    std::vector<uint8_t> image;

private:
    uint64_t m_room;
};

// Records the frames live as a capture does (sound, then picture; a refresh every second frame) until a
// write fails, then finishes the file; true when nothing failed.
bool RecordLive(avi::ByteSink& sink, const std::vector<Frame>& frames, uint64_t riffLimit)
{
    avi::AviWriter w(sink, riffLimit);
    const auto fmt = dv::ReadAudioFormat(frames.front());
    w.AddStream(DvVideoStream(frames.front()));
    w.AddStream(PcmStream(fmt.sampleRate));
    w.AddInfoChunk(MakeFourCC('V', 'o', 'K', 't'), std::string(139, 'v'));
    w.SetLiveIndex(true);
    bool ok = w.Start();
    std::vector<int16_t> pcm;
    for (size_t i = 0; ok && i < frames.size(); ++i) {
        pcm.clear();
        dv::DecodeAudio(frames[i], fmt, 0, pcm);
        ok = w.WriteChunk(1, reinterpret_cast<const uint8_t*>(pcm.data()), uint32_t(pcm.size() * 2)) &&
             w.WriteChunk(0, frames[i].data(), uint32_t(frames[i].size())) && (i % 2 == 0 || w.Refresh());
    }
    return w.Finish() && ok;
}

} // namespace

// The disk fills wherever the file has got to (in a frame, in the sound before it, as a RIFF closes with its
// legacy index, as the next opens with its indexes): the file left declares every picture it holds whole, in
// its header, its index and its RIFF and list sizes, and no more. (What the failed write put beyond that stays
// in the file, past its declared end, where FFmpeg going by the index does not look.)
TEST(AviLiveIndex, AFileWhoseDiskFillsDeclaresEveryWholeFrameItHolds)
{
    const auto frames = TwelveFrames();
    const auto all = Concat(frames);
    const std::string source(all.begin(), all.end());
    const std::string dir = ScratchDir("avi_live_disk_full");
    constexpr uint64_t kRiffLimit = 1u << 20; // small RIFFs, so the disk also fills as they change

    // Where everything lands when nothing fails.
    FillingDiskSink whole(UINT64_MAX);
    ASSERT_TRUE(RecordLive(whole, frames, kRiffLimit));
    avi::MemoryByteSource src(whole.image.data(), whole.image.size());
    avi::AviReader r;
    ASSERT_TRUE(r.Open(src)) << r.Error();
    ASSERT_EQ(r.Streams()[0].chunks.size(), frames.size());
    std::vector<uint64_t> pictureEnds;
    for (const auto& c : r.Streams()[0].chunks) pictureEnds.push_back(c.dataPos + c.size);
    std::set<uint64_t> rooms;
    for (uint64_t end : pictureEnds) rooms.insert({end - 1, end, end - frames[0].size() - 100});
    const std::string image(whole.image.begin(), whole.image.end());
    int extensions = 0;
    for (const char* mark : {"AVIX", "idx1"})
        for (size_t at = image.find(mark); at != std::string::npos; at = image.find(mark, at + 1)) {
            extensions += mark[0] == 'A';
            for (uint64_t past : {4, 16, 200}) rooms.insert(at + past);
        }
    ASSERT_GE(extensions, 2);

    struct Cut {
        uint64_t room;
        size_t pictures; // whole in the file
        std::string path;
    };
    std::vector<Cut> cuts;
    for (uint64_t room : rooms) {
        if (room >= whole.image.size()) continue; // the whole file fits
        FillingDiskSink sink(room);
        EXPECT_FALSE(RecordLive(sink, frames, kRiffLimit)) << room;
        const auto pictures = size_t(std::count_if(pictureEnds.begin(), pictureEnds.end(), [&](uint64_t e) { return e <= room; }));
        if (pictures == 0) continue;
        EXPECT_EQ(VideoChunksWalked(sink.image), long(pictures)) << "pictures the RIFF and list sizes hold, disk full at " << room;
        cuts.push_back({room, pictures, dir + "/full" + std::to_string(room) + ".avi"});
        ASSERT_TRUE(WriteAll(cuts.back().path, sink.image));
    }
    ASSERT_GT(cuts.size(), 20u);
    for (size_t from = 0; from < cuts.size(); from += 16) {
        const size_t to = std::min(cuts.size(), from + 16);
        std::vector<std::string> paths;
        for (size_t i = from; i < to; ++i) paths.push_back(cuts[i].path);
        const std::vector<std::string> videos = CopiedVideos(paths, dir, "-fflags +sortdts");
        // The pictures the header counts, as MediaInfo reads them: a line for each file, in order.
        std::string quoted;
        for (const std::string& p : paths) quoted += " '" + p + "'";
        std::istringstream counted(RunCommand("mediainfo --Inform='Video;%FrameCount%\\n'" + quoted + " 2>/dev/null"));
        for (size_t i = from; i < to; ++i) {
            const Cut& c = cuts[i];
            SCOPED_TRACE("the disk full at " + std::to_string(c.room) + " bytes, " + std::to_string(c.pictures) +
                         " pictures whole");
            const std::string& video = videos[i - from];
            EXPECT_EQ(video.size(), c.pictures * frames[0].size()) << "pictures the index gives";
            EXPECT_TRUE(video == source.substr(0, video.size())) << "pictures that are not the first ones";
            std::string declared;
            std::getline(counted, declared);
            EXPECT_EQ(declared, std::to_string(c.pictures)) << "pictures the header gives";
            std::remove(c.path.c_str());
        }
    }
}
