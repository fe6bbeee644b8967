#pragma once
// The MP4/MOV questions of the file model, answered through the MP4 box reader: is this a movie the
// program plays (and is its video DV), and where are the DV frames of a DV movie.
#include <cstdint>
#include <vector>

#include "dv/DVFileIo.h"

struct Mp4ProbeResult {
    uint32_t codec = 0;      // the video codec's four-character code
    uint32_t streamKind = 0; // 1 H.264, 2 MPEG-4 part 2, 3 MPEG-2 video, 4 DV
    int64_t sampleCount = 0; // video samples
};

// True when the file is an MP4/MOV with video and audio the program accepts.
bool ProbeMp4File(DVFileHandle file, Mp4ProbeResult& result);

struct Mp4DvIndex {
    std::vector<int64_t> offsets; // -1 marks a missing frame (a sample of 4 bytes or less)
    uint32_t frameSize = 0;       // the largest sample
    int64_t presentFrames = 0;
    int64_t largestSegment = 0;
};

// Frame offsets of the video samples of a DV movie; false when the reader cannot open it.
bool BuildMp4DvIndex(DVFileHandle file, int64_t fileSize, Mp4DvIndex& index);
