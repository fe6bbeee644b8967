#pragma once
// Builds small DV AVI files byte by byte from raw DV frames: type 1 ('iavs') or type 2 ('vids'), with a
// legacy index (absolute or relative offsets) or an OpenDML index, the INFO placeholder our writers
// reserve, editor chunks and missing frames. Enough for detection, indexing and chunk editing tests.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>
#include "tests/common/TestSupport.h"

namespace avitest {

inline void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Put16(std::vector<uint8_t>& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutId(std::vector<uint8_t>& b, const char* id) { b.insert(b.end(), id, id + 4); }
inline void Set32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get32(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A chunk appended at a given place, data padded to even.
inline void Chunk(std::vector<uint8_t>& b, const char* id, const std::vector<uint8_t>& data)
{
    PutId(b, id);
    Put32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1) b.push_back(0);
}

// The INFO list with one "VoKt" entry, of total size t (t - 20 a multiple of 4).
inline std::vector<uint8_t> Placeholder(uint32_t t)
{
    std::vector<uint8_t> b;
    const uint32_t n = t - 20;
    PutId(b, "LIST");
    Put32(b, n + 12);
    PutId(b, "INFO");
    PutId(b, "VoKt");
    Put32(b, n);
    for (uint32_t i = 0; i + 1 < n; ++i) b.push_back('*');
    b.push_back(0);
    return b;
}

struct Options {
    bool type1 = true;
    bool relativeIdx1 = true;
    bool openDml = false;        // an 'indx' super index in the stream list and one 'ix00' in the movie list
    uint32_t placeholder = 0;    // size of the INFO placeholder after the header list, 0 for none
    std::vector<uint8_t> extra;  // top-level chunks put before the movie list
    std::vector<uint8_t> tail;   // bytes appended at the end of the file (a further RIFF, for example)
    std::set<size_t> missing;    // frames whose index entry has size 0 (their data is still written)
    uint32_t width = 720, height = 576, rate = 25, scale = 1;
    const char* handler = "dvsd";
};

// Wraps whole DV frames into an AVI.
inline std::vector<uint8_t> Build(const std::vector<std::vector<uint8_t>>& frames, const Options& o = {})
{
    std::vector<uint8_t> b;
    PutId(b, "RIFF");
    Put32(b, 0);
    PutId(b, "AVI ");
    PutId(b, "LIST");
    const size_t hdrlSize = b.size();
    Put32(b, 0);
    PutId(b, "hdrl");
    // Main header.
    PutId(b, "avih");
    Put32(b, 56);
    Put32(b, 1000000 * o.scale / o.rate);
    Put32(b, 3600000);
    Put32(b, 0);
    Put32(b, 0x10);
    Put32(b, static_cast<uint32_t>(frames.size()));
    Put32(b, 0);
    Put32(b, 1);
    Put32(b, 144008);
    Put32(b, o.width);
    Put32(b, o.height);
    for (int i = 0; i < 4; ++i) Put32(b, 0);
    // Stream list.
    PutId(b, "LIST");
    const size_t strlSize = b.size();
    Put32(b, 0);
    PutId(b, "strl");
    PutId(b, "strh");
    Put32(b, 56);
    PutId(b, o.type1 ? "iavs" : "vids");
    PutId(b, o.handler);
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, o.scale);
    Put32(b, o.rate);
    Put32(b, 0);
    Put32(b, static_cast<uint32_t>(frames.size()));
    Put32(b, 144008);
    Put32(b, 0xFFFFFFFF);
    Put32(b, 0);
    Put16(b, 0);
    Put16(b, 0);
    Put16(b, static_cast<uint16_t>(o.width));
    Put16(b, static_cast<uint16_t>(o.height));
    if (o.type1) {
        std::vector<uint8_t> dvinfo(32, 0);
        Chunk(b, "strf", dvinfo);
    } else {
        std::vector<uint8_t> bih;
        Put32(bih, 40);
        Put32(bih, o.width);
        Put32(bih, o.height);
        Put16(bih, 1);
        Put16(bih, 24);
        PutId(bih, o.handler);
        Put32(bih, 144000);
        for (int i = 0; i < 4; ++i) Put32(bih, 0);
        Chunk(b, "strf", bih);
    }
    size_t superAt = 0;
    if (o.openDml) {
        PutId(b, "indx");
        Put32(b, 24 + 16);
        superAt = b.size();
        Put16(b, 4);
        b.push_back(0);
        b.push_back(0); // index of indexes
        Put32(b, 1);
        PutId(b, "00__");
        for (int i = 0; i < 3; ++i) Put32(b, 0);
        for (int i = 0; i < 4; ++i) Put32(b, 0); // one entry, filled below
    }
    Set32(b, strlSize, static_cast<uint32_t>(b.size() - strlSize - 4));
    Set32(b, hdrlSize, static_cast<uint32_t>(b.size() - hdrlSize - 4));
    if (o.placeholder) {
        const auto p = Placeholder(o.placeholder);
        b.insert(b.end(), p.begin(), p.end());
    }
    b.insert(b.end(), o.extra.begin(), o.extra.end());
    // Movie list.
    const size_t moviAt = b.size();
    PutId(b, "LIST");
    Put32(b, 0);
    PutId(b, "movi");
    std::vector<size_t> chunkAt;
    const char* id = o.type1 ? "00__" : "00dc";
    for (const auto& f : frames) {
        chunkAt.push_back(b.size());
        Chunk(b, id, f);
    }
    size_t ixAt = 0;
    if (o.openDml) {
        ixAt = b.size();
        PutId(b, "ix00");
        Put32(b, static_cast<uint32_t>(24 + 8 * frames.size()));
        Put16(b, 2);
        b.push_back(0);
        b.push_back(1); // index of chunks
        Put32(b, static_cast<uint32_t>(frames.size()));
        PutId(b, id);
        Put32(b, 0); // base offset 0: entries are absolute
        Put32(b, 0);
        Put32(b, 0);
        for (size_t i = 0; i < frames.size(); ++i) {
            Put32(b, static_cast<uint32_t>(chunkAt[i] + 8));
            Put32(b, o.missing.count(i) ? 0u : static_cast<uint32_t>(frames[i].size()));
        }
    }
    Set32(b, moviAt + 4, static_cast<uint32_t>(b.size() - moviAt - 8));
    if (o.openDml) {
        Set32(b, superAt + 24, static_cast<uint32_t>(ixAt));
        Set32(b, superAt + 28, 0);
        Set32(b, superAt + 32, static_cast<uint32_t>(24 + 8 * frames.size() + 8));
        Set32(b, superAt + 36, static_cast<uint32_t>(frames.size()));
    } else {
        std::vector<uint8_t> idx;
        for (size_t i = 0; i < frames.size(); ++i) {
            PutId(idx, id);
            Put32(idx, 0x10);
            Put32(idx, static_cast<uint32_t>(o.relativeIdx1 ? chunkAt[i] - (moviAt + 8) : chunkAt[i]));
            Put32(idx, o.missing.count(i) ? 0u : static_cast<uint32_t>(frames[i].size()));
        }
        Chunk(b, "idx1", idx);
    }
    Set32(b, 4, static_cast<uint32_t>(b.size() - 8));
    b.insert(b.end(), o.tail.begin(), o.tail.end());
    return b;
}

inline std::vector<uint8_t> ReadAll(const std::string& path)
{
    return vokt::test::FileContents(path);
}
inline void WriteAll(const std::string& path, const std::vector<uint8_t>& b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// The first `count` frames of a raw DV file.
inline std::vector<std::vector<uint8_t>> RawFrames(const std::string& path, size_t frameSize, size_t count)
{
    const auto all = ReadAll(path);
    std::vector<std::vector<uint8_t>> f;
    for (size_t i = 0; i < count && (i + 1) * frameSize <= all.size(); ++i)
        f.emplace_back(all.begin() + static_cast<long>(i * frameSize), all.begin() + static_cast<long>((i + 1) * frameSize));
    return f;
}

// The read system calls this process has made so far, all its threads (the kernel's count); -1 when the
// kernel keeps none. A walk that steps through a file's zeros eight bytes at a time makes millions.
inline int64_t ReadCalls()
{
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);)
        if (line.rfind("syscr:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

} // namespace avitest
