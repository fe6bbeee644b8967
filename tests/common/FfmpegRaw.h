#pragma once
// FFmpeg's raw decoding of one or several files (pictures or samples) from one ffmpeg start, split back
// per file and per frame: a start costs more than decoding a few frames.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/common/TestSupport.h"

namespace vokt::test {

// What is decoded of each input.
struct RawDecode {
    std::string stream = "v:0"; // of each input (-map <input>:<stream>); "a:..." decodes samples
    std::string filter{}; // -vf / -af before the format, "" for none
    std::string format{}; // pixel format of video ("rgb24"), raw sample format of audio ("s16le")
    int frames = 0; // video frames at most, 0 for all
    std::string inputOptions{}; // before each input
};

// The raw decoding of each input, in the order given. One input comes on standard output through
// RunKeptDecode, so a decode of unchanging test media is kept for the run; several go to files of a
// scratch folder of their own.
inline std::vector<std::string> FfmpegRaw(const std::vector<std::string>& paths, const RawDecode& how)
{
    const bool audio = how.stream.rfind("a", 0) == 0;
    auto output = [&](size_t input, const std::string& to) {
        std::string o = " -map " + std::to_string(input) + ":" + how.stream;
        if (!how.filter.empty()) o += (audio ? " -af " : " -vf ") + ShellQuoted(how.filter);
        if (audio) return o + " -f " + how.format + " -c:a pcm_" + how.format + " " + to;
        o += " -fps_mode passthrough";
        if (how.frames > 0) o += " -frames:v " + std::to_string(how.frames);
        return o + " -f rawvideo -pix_fmt " + how.format + " " + to;
    };
    std::string inputs;
    for (const auto& p : paths) inputs += (how.inputOptions.empty() ? "" : " " + how.inputOptions) + " -i " + ShellQuoted(p);
    if (paths.size() == 1) return {RunKeptDecode("ffmpeg -nostdin -v error" + inputs + output(0, "-"))};

    // Tests run in parallel processes: each call gets a folder of its own.
    static int calls = 0;
    const std::string dir = ScratchDir("ffraw_" + std::to_string(::getpid()) + "_" + std::to_string(++calls));
    std::string outputs;
    for (size_t i = 0; i < paths.size(); ++i) outputs += output(i, ShellQuoted(dir + "/" + std::to_string(i) + ".raw"));
    RunCommand("ffmpeg -nostdin -v error -y" + inputs + outputs);
    std::vector<std::string> all;
    for (size_t i = 0; i < paths.size(); ++i) all.push_back(FileText(dir + "/" + std::to_string(i) + ".raw"));
    return all;
}

// The frames at display positions `ns` of one or several files from one ffmpeg start: FFmpeg's select
// filter, then `after` ("" for nothing more), to the pixel format. Each frame is a view of its file's
// buffer; a file whose decoding does not split into frames of one size fails the test, and its frames
// are empty.
class SelectedFrames {
public:
    // ns in rising order, each once: the select filter passes the frames in display order.
    SelectedFrames(const std::vector<std::string>& paths, const std::vector<int>& ns, const std::string& pixFmt,
                   const std::string& after = "")
        : count_(ns.size())
    {
        if (ns.empty() || paths.empty()) return;
        std::string select;
        for (const int n : ns) select += (select.empty() ? "" : "+") + ("eq(n\\," + std::to_string(n) + ")");
        all_ = FfmpegRaw(paths, {.stream = "v:0",
                                 .filter = "select=" + select + (after.empty() ? "" : "," + after),
                                 .format = pixFmt,
                                 .frames = int(ns.size())});
        for (size_t i = 0; i < paths.size(); ++i) {
            const size_t size = all_[i].size() / count_;
            const bool even = size > 0 && size * count_ == all_[i].size();
            EXPECT_TRUE(even) << paths[i] << ": " << all_[i].size() << " bytes for " << count_ << " frames";
            sizes_.push_back(even ? size : 0);
        }
    }
    SelectedFrames(const std::string& path, const std::vector<int>& ns, const std::string& pixFmt,
                   const std::string& after = "")
        : SelectedFrames(std::vector<std::string>{path}, ns, pixFmt, after)
    {
    }
    // Frames per file.
    size_t size() const { return count_; }
    // Frame k of the first file.
    std::span<const uint8_t> operator[](size_t k) const { return At(0, k); }
    // Frame k of file `input`.
    std::span<const uint8_t> At(size_t input, size_t k) const
    {
        if (input >= sizes_.size()) return {};
        return {reinterpret_cast<const uint8_t*>(all_[input].data()) + k * sizes_[input], sizes_[input]};
    }
    std::vector<uint8_t> Copy(size_t k, size_t input = 0) const
    {
        const auto f = At(input, k);
        return {f.begin(), f.end()};
    }

private:
    std::vector<std::string> all_;
    std::vector<size_t> sizes_;
    size_t count_ = 0;
};

} // namespace vokt::test
