#pragma once
// Files made by ffmpeg and then damaged the way the tests need them: a movie whose sample-to-chunk table
// claims more samples per chunk than its video track holds, and streams whose every picture is hidden from
// the decoder (its start code or NAL type turned into one a decoder passes over) while their headers stay.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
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

} // namespace damaged

// Copies the movie `from` to `to` with the first sample-to-chunk entry of its video track claiming
// `perChunk` samples per chunk, or twice the track's sample count when `perChunk` is 0. The track's sample
// count is returned (0 when the boxes were not found).
inline uint32_t CopyWithDamagedSampleToChunk(const std::string& from, const std::string& to, uint32_t perChunk)
{
    using namespace damaged;
    std::vector<uint8_t> b = FileContents(from);
    size_t moovEnd = 0;
    const size_t moov = Child(b, 0, b.size(), "moov", &moovEnd);
    for (size_t at = moov; moov && at + 8 <= moovEnd; at += Be32(b, at)) {
        if (Be32(b, at) < 8) break;
        if (!std::equal("trak", "trak" + 4, b.begin() + long(at + 4))) continue;
        const size_t trakEnd = at + Be32(b, at);
        size_t mdiaEnd = 0, minfEnd = 0, stblEnd = 0, hdlrEnd = 0, stszEnd = 0, stscEnd = 0;
        const size_t mdia = Child(b, at + 8, trakEnd, "mdia", &mdiaEnd);
        const size_t hdlr = mdia ? Child(b, mdia, mdiaEnd, "hdlr", &hdlrEnd) : 0;
        if (!hdlr || !std::equal("vide", "vide" + 4, b.begin() + long(hdlr + 8))) continue;
        const size_t minf = Child(b, mdia, mdiaEnd, "minf", &minfEnd);
        const size_t stbl = minf ? Child(b, minf, minfEnd, "stbl", &stblEnd) : 0;
        const size_t stsz = stbl ? Child(b, stbl, stblEnd, "stsz", &stszEnd) : 0;
        const size_t stsc = stbl ? Child(b, stbl, stblEnd, "stsc", &stscEnd) : 0;
        if (!stsz || !stsc || Be32(b, stsc + 4) == 0) return 0;
        const uint32_t samples = Be32(b, stsz + 8);
        PutBe32(b, stsc + 8 + 4, perChunk ? perChunk : 2 * samples);
        SaveBytes(to, b);
        return samples;
    }
    return 0;
}

// Copies an MPEG-2 or MPEG-4 Part 2 video file (elementary, program or transport stream, or a movie) with
// every picture start code (MPEG-2 0x00, MPEG-4 Part 2 VOP 0xB6) turned into a user-data start code: the
// sequence and group headers stay, no picture decodes. The number of pictures hidden.
inline int CopyWithPicturesHidden(const std::string& from, const std::string& to, uint8_t pictureStartCode = 0x00)
{
    std::vector<uint8_t> b = FileContents(from);
    int hidden = 0;
    for (size_t i = 0; i + 3 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == pictureStartCode) {
            b[i + 3] = 0xB2;
            ++hidden;
        }
    damaged::SaveBytes(to, b);
    return hidden;
}

// Copies an H.264 stream (Annex B, as in a transport stream) with every slice NAL unit given a reserved
// type: the parameter sets stay, no picture decodes. The number of slices hidden.
inline int CopyWithH264SlicesHidden(const std::string& from, const std::string& to)
{
    std::vector<uint8_t> b = FileContents(from);
    int hidden = 0;
    for (size_t i = 0; i + 3 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && !(b[i + 3] & 0x80) &&
            ((b[i + 3] & 0x1F) == 1 || (b[i + 3] & 0x1F) == 5)) {
            b[i + 3] = uint8_t((b[i + 3] & 0x60) | 23);
            ++hidden;
        }
    damaged::SaveBytes(to, b);
    return hidden;
}

} // namespace vokt::test
