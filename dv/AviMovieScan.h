#pragma once
// Where the DV data of a file ends, for files whose index never got written or that are longer than
// their data: a capture or a copy that stopped before the end, after its space was taken. Indexing an
// AVI movie list by walking its chunks, and counting the frames a raw DV file holds before its zeros.
// Plain code over a read callback, shared by the demultiplexer, the raw DV reader and the file model.
#include <cstdint>
#include <functional>

namespace dv {

struct AviMovieChunk {
    uint32_t id = 0;     // the chunk identifier, "00dc", "01wb", ...
    int64_t dataPos = 0; // absolute position of the chunk data
    uint32_t size = 0;
};

// Reads exactly n bytes at pos; false on an error or when the file ends first.
using AviReadAt = std::function<bool(int64_t pos, uint8_t* buf, uint32_t n)>;

// Walks the movie list whose "LIST" header is at moviPos and gives onChunk each stream chunk (an
// identifier starting with two digits) whose data lies whole inside the list and the file, in file
// order; "rec " lists are walked into, other chunks (indexes, padding) stepped over. A list whose
// size was never written, or that runs past the file, ends with the file. The walk stops at the
// chunk the file was cut in and at bytes that are no chunk header (the zeros of a file written
// ahead of its data, or cut and padded), so only whole chunks are ever given: a video frame just before
// such bytes is given only when its last DIF block was written.
void ScanAviMovieList(const AviReadAt& read, int64_t moviPos, int64_t fileSize,
                      const std::function<void(const AviMovieChunk&)>& onChunk);

// The frames of a raw DV file of `frameSize`-byte frames up to the last one whose last DIF block was
// written (the whole frames when the last one was): zeros after the data are no frames. One read when
// the file ends in a frame, else one for each unwritten frame, counted back from the end.
int64_t WrittenRawDvFrames(const AviReadAt& read, int64_t fileSize, uint32_t frameSize);

} // namespace dv
