#pragma once
// Files made by ffmpeg and then damaged the way the tests need them: a movie whose sample-to-chunk table
// claims more samples per chunk than its video track holds, and streams whose pictures are hidden from the
// decoder (made into ones a decoder passes over) while their headers stay. In a program or transport
// stream the video is read back as a demultiplexer reads it, so a start code that the packet headers cut in
// two is found as well.
#include <gtest/gtest.h>
#include <algorithm>
#include <iterator>
#include <map>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/common/TestSupport.h"

namespace vokt::test {

namespace damaged {

inline uint32_t Be32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

inline void PutBe32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// The payload offset of the first child box of type `type` in [from, to), or 0.
inline size_t Child(const std::vector<uint8_t>& b, size_t from, size_t to, const char* type, size_t* end = nullptr)
{
    for (size_t at = from; at + 8 <= to;) {
        const uint32_t size = Be32(b, at);
        if (size < 8 || at + size > to) return 0;
        if (std::equal(type, type + 4, b.begin() + long(at + 4))) {
            if (end) *end = at + size;
            return at + 8;
        }
        at += size;
    }
    return 0;
}

inline void SaveBytes(const std::string& path, const std::vector<uint8_t>& b)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size()) << path;
    std::fclose(f);
}

// One video elementary stream as a demultiplexer reads it back out of a file: its bytes, and where each
// piece of them lies in the file.
struct Elementary {
    struct Piece {
        size_t at;     // offset in bytes
        size_t inFile; // offset in the file
        size_t header; // where the PES packet that carries it starts in the file
    };
    std::vector<uint8_t> bytes;
    std::vector<Piece> pieces; // in order

    void Add(const std::vector<uint8_t>& file, size_t from, size_t to, size_t header = 0)
    {
        if (to <= from) return;
        pieces.push_back({bytes.size(), from, header});
        bytes.insert(bytes.end(), file.begin() + long(from), file.begin() + long(to));
    }
    const Piece& PieceOf(size_t at) const
    {
        return *std::prev(std::upper_bound(pieces.begin(), pieces.end(), at,
                                           [](size_t a, const Piece& p) { return a < p.at; }));
    }
    // Where the stream's byte `at` lies in the file.
    size_t FileAt(size_t at) const { return at - PieceOf(at).at + PieceOf(at).inFile; }
};

// The video streams of a program stream (stream ids 0xE0 to 0xEF) or a transport stream (188-byte
// packets, or 192 with a 4-byte prefix; the PIDs whose PES carry such a stream id); for any other file, the
// whole file as one stream.
inline std::vector<Elementary> VideoStreams(const std::vector<uint8_t>& b)
{
    std::vector<Elementary> out;
    const auto isTs = [&](size_t stride, size_t at) {
        for (size_t k = 0; k < 5; ++k)
            if (at + k * stride >= b.size() || b[at + k * stride] != 0x47) return false;
        return true;
    };
    if (b.size() > 14 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0xBA) {
        std::map<uint8_t, size_t> index;
        for (size_t i = 0; i + 14 <= b.size();) {
            if (!(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xBA)) {
                ++i;
                continue;
            }
            size_t j = i + 14 + (b[i + 13] & 7);
            while (j + 6 <= b.size() && b[j] == 0 && b[j + 1] == 0 && b[j + 2] == 1 && b[j + 3] != 0xBA) {
                const uint8_t id = b[j + 3];
                const size_t end = std::min(b.size(), j + 6 + (size_t(b[j + 4]) << 8 | b[j + 5]));
                if (id >= 0xE0 && id <= 0xEF && j + 9 <= end) {
                    if (!index.count(id)) {
                        index[id] = out.size();
                        out.emplace_back();
                    }
                    out[index[id]].Add(b, std::min(end, j + 9 + b[j + 8]), end, j);
                }
                j = end;
            }
            i = std::max(j, i + 1);
        }
        return out;
    }
    for (const size_t stride : {size_t(188), size_t(192)}) {
        const size_t at = stride == 192 ? 4 : 0;
        if (!isTs(stride, at)) continue;
        std::map<uint16_t, size_t> index, header;
        for (size_t p = at; p + 188 <= b.size(); p += stride) {
            if (b[p] != 0x47) continue;
            const uint16_t pid = uint16_t((b[p + 1] & 0x1F) << 8 | b[p + 2]);
            const bool start = b[p + 1] & 0x40;
            size_t from = p + 4;
            if (b[p + 3] & 0x20) from += 1 + b[p + 4];
            if (!(b[p + 3] & 0x10) || from >= p + 188) continue;
            if (start) {
                const size_t q = from;
                if (q + 9 > p + 188 || b[q] || b[q + 1] || b[q + 2] != 1) continue;
                if (b[q + 3] < 0xE0 || b[q + 3] > 0xEF) continue;
                if (!index.count(pid)) {
                    index[pid] = out.size();
                    out.emplace_back();
                }
                from = q + 9 + b[q + 8];
                header[pid] = q;
            }
            if (index.count(pid)) out[index[pid]].Add(b, std::min(from, p + 188), p + 188, header[pid]);
        }
        return out;
    }
    out.emplace_back();
    out.back().Add(b, 0, b.size());
    return out;
}

// Calls f(stream, offset of the byte after 00 00 01) for every start code of every video stream of the file
// whose byte after it fits the stream.
template <class F>
void ForEachVideoStartCode(const std::vector<Elementary>& streams, F f)
{
    for (const Elementary& e : streams)
        for (size_t i = 0; i + 3 < e.bytes.size(); ++i)
            if (e.bytes[i] == 0 && e.bytes[i + 1] == 0 && e.bytes[i + 2] == 1) f(e, i + 3);
}

// The payload offset of the first track whose handler is `handler` ("vide", "soun") in a movie's bytes, its
// end in `end`; 0 when there is none.
inline size_t TrackOf(const std::vector<uint8_t>& b, const char* handler, size_t* end)
{
    size_t moovEnd = 0;
    const size_t moov = Child(b, 0, b.size(), "moov", &moovEnd);
    for (size_t at = moov; moov && at + 8 <= moovEnd; at += Be32(b, at)) {
        if (Be32(b, at) < 8) break;
        if (!std::equal("trak", "trak" + 4, b.begin() + long(at + 4))) continue;
        const size_t trakEnd = at + Be32(b, at);
        size_t mdiaEnd = 0, hdlrEnd = 0;
        const size_t mdia = Child(b, at + 8, trakEnd, "mdia", &mdiaEnd);
        const size_t hdlr = mdia ? Child(b, mdia, mdiaEnd, "hdlr", &hdlrEnd) : 0;
        if (!hdlr || !std::equal(handler, handler + 4, b.begin() + long(hdlr + 8))) continue;
        *end = trakEnd;
        return at + 8;
    }
    return 0;
}

// The payload offset of the video track's sample table ('stbl') in a movie's bytes, its end in `end`; 0 when
// there is none.
inline size_t VideoSampleTable(const std::vector<uint8_t>& b, size_t* end)
{
    size_t trakEnd = 0, mdiaEnd = 0, minfEnd = 0;
    const size_t trak = TrackOf(b, "vide", &trakEnd);
    const size_t mdia = trak ? Child(b, trak, trakEnd, "mdia", &mdiaEnd) : 0;
    const size_t minf = mdia ? Child(b, mdia, mdiaEnd, "minf", &minfEnd) : 0;
    return minf ? Child(b, minf, minfEnd, "stbl", end) : 0;
}

} // namespace damaged

// Copies the movie `from` to `to` with the first sample-to-chunk entry of its video track claiming
// `perChunk` samples per chunk, or twice the track's sample count when `perChunk` is 0. The track's sample
// count is returned (0 when the boxes were not found).
inline uint32_t CopyWithDamagedSampleToChunk(const std::string& from, const std::string& to, uint32_t perChunk)
{
    using namespace damaged;
    std::vector<uint8_t> b = FileContents(from);
    size_t stblEnd = 0, stszEnd = 0, stscEnd = 0;
    const size_t stbl = VideoSampleTable(b, &stblEnd);
    const size_t stsz = stbl ? Child(b, stbl, stblEnd, "stsz", &stszEnd) : 0;
    const size_t stsc = stbl ? Child(b, stbl, stblEnd, "stsc", &stscEnd) : 0;
    if (!stsz || !stsc || Be32(b, stsc + 4) == 0) return 0;
    const uint32_t samples = Be32(b, stsz + 8);
    PutBe32(b, stsc + 8 + 4, perChunk ? perChunk : 2 * samples);
    SaveBytes(to, b);
    return samples;
}

// Copies the movie `from` to `to` with `bytes` bytes of its video track's 32-bit chunk offsets ('stco')
// inverted, from two bytes into the table's middle entry on, as a bad sector leaves them: every offset touched
// points far past the file's end. Returns how many offsets were changed (0 when the table was not found or
// is too short for it).
inline uint32_t CopyWithVideoChunkOffsetsInverted(const std::string& from, const std::string& to, size_t bytes)
{
    using namespace damaged;
    std::vector<uint8_t> b = FileContents(from);
    size_t stblEnd = 0, stcoEnd = 0;
    const size_t stbl = VideoSampleTable(b, &stblEnd);
    const size_t stco = stbl ? Child(b, stbl, stblEnd, "stco", &stcoEnd) : 0;
    if (!stco || bytes == 0) return 0;
    const size_t count = Be32(b, stco + 4), first = stco + 8 + count / 2 * 4 + 2;
    if (stco + 8 + count * 4 > stcoEnd || first + bytes > stco + 8 + count * 4) return 0;
    for (size_t i = first; i < first + bytes; ++i) b[i] = uint8_t(~b[i]);
    SaveBytes(to, b);
    return uint32_t((first + bytes - 1 - (stco + 8)) / 4 - (first - (stco + 8)) / 4 + 1);
}

// Copies an MPEG-2 or MPEG-4 Part 2 video file (elementary, program or transport stream, or a movie) with
// every picture hidden from the decoder, the sequence and group headers kept. An MPEG-2 picture becomes a B
// picture in an open group, which a decoder without an earlier reference picture passes over (while a
// stream reader still takes the stream for MPEG-2 video by its pictures); an MPEG-4 Part 2 VOP start code
// (0xB6) becomes a user-data start code. The number of pictures hidden.
inline int CopyWithPicturesHidden(const std::string& from, const std::string& to, uint8_t pictureStartCode = 0x00)
{
    using namespace damaged;
    std::vector<uint8_t> b = FileContents(from);
    int hidden = 0;
    ForEachVideoStartCode(VideoStreams(b), [&](const Elementary& e, size_t at) {
        const uint8_t code = e.bytes[at];
        if (pictureStartCode == 0x00 && code == 0xB8 && at + 4 < e.bytes.size()) {
            b[e.FileAt(at + 4)] &= uint8_t(~0x40); // closed_gop
        } else if (code == pictureStartCode && pictureStartCode != 0x00) {
            b[e.FileAt(at)] = 0xB2;
            ++hidden;
        } else if (code == pictureStartCode && at + 2 < e.bytes.size()) {
            uint8_t& type = b[e.FileAt(at + 2)];
            type = uint8_t((type & 0xC7) | 3 << 3);
            ++hidden;
        }
    });
    damaged::SaveBytes(to, b);
    return hidden;
}

// Copies an MPEG-2 video file with the start codes of the pictures that `damage` names (by their place in
// coded order, from 0) turned into user-data start codes, as a transfer that lost them leaves it: the
// pictures' slices stay behind without a picture header. The number of pictures damaged.
inline int CopyWithPicturesDamaged(const std::string& from, const std::string& to,
                                   const std::function<bool(int picture)>& damage)
{
    using namespace damaged;
    std::vector<uint8_t> b = FileContents(from);
    int picture = 0, count = 0;
    ForEachVideoStartCode(VideoStreams(b), [&](const Elementary& e, size_t at) {
        if (e.bytes[at] != 0x00 || !damage(picture++)) return;
        b[e.FileAt(at)] = 0xB2;
        ++count;
    });
    SaveBytes(to, b);
    return count;
}

// Copies a program stream with the time stamps taken out of the video packet in which MPEG-2 picture
// `index` (in coded order, from 0) begins: the header keeps its length, the stamps become stuffing. False
// when there is no such picture or its packet had no time stamp.
inline bool CopyWithPictureUntimed(const std::string& from, const std::string& to, int index)
{
    using namespace damaged;
    std::vector<uint8_t> b = FileContents(from);
    int picture = 0;
    bool done = false;
    ForEachVideoStartCode(VideoStreams(b), [&](const Elementary& e, size_t at) {
        if (e.bytes[at] != 0x00 || picture++ != index) return;
        const size_t h = e.PieceOf(at - 3).header; // where its start code begins
        if (h + 9 > b.size() || !(b[h + 7] & 0x80)) return;
        b[h + 7] &= 0x3F;
        std::fill(b.begin() + long(h + 9), b.begin() + long(std::min(b.size(), h + 9 + b[h + 8])), uint8_t(0xFF));
        done = true;
    });
    SaveBytes(to, b);
    return done;
}

// Copies an H.264 stream (Annex B, as in a transport stream) with every slice NAL unit given a reserved
// type: the parameter sets stay, no picture decodes. The number of slices hidden.
inline int CopyWithH264SlicesHidden(const std::string& from, const std::string& to)
{
    using namespace damaged;
    std::vector<uint8_t> b = FileContents(from);
    int hidden = 0;
    ForEachVideoStartCode(VideoStreams(b), [&](const Elementary& e, size_t at) {
        const uint8_t nal = e.bytes[at];
        if ((nal & 0x80) || ((nal & 0x1F) != 1 && (nal & 0x1F) != 5)) return;
        b[e.FileAt(at)] = uint8_t((nal & 0x60) | 23);
        ++hidden;
    });
    damaged::SaveBytes(to, b);
    return hidden;
}

// FFmpeg's count of the pictures it decodes from the file's first video stream: -1 when it finds no video
// stream at all, 0 when it finds one and decodes none of it.
inline int64_t DecodedPictureCount(const std::string& path)
{
    const std::string out =
        Ffprobe("-select_streams v:0 -count_frames -show_entries stream=codec_type,nb_read_frames -of csv=p=0", path);
    if (out.rfind("video,", 0) != 0) return -1;
    const std::string n = out.substr(6);
    return n.empty() || n[0] < '0' || n[0] > '9' ? 0 : std::stoll(n);
}

} // namespace vokt::test
