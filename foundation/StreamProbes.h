#pragma once
// Small questions answered from a fixed window at the start of a file, without a graph: does the
// stream carry GPS data, which kind of audio does it hold, what are its MPEG audio parameters.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/AvchdStreamInfo.h"

// Audio kind codes (shared with the MP4 reader).
constexpr int kAudioKindMpeg = 2;
constexpr int kAudioKindAc3 = 3;
constexpr int kAudioKindLpcm = 5;

constexpr size_t kPsPackSize = 2048;
constexpr size_t kAriWindowSize = 3145728;
constexpr size_t kAriSmallestFile = 20480;
constexpr size_t kGpsSmallestFile = 94000;
constexpr size_t kGpsSmallestRead = 376000;
constexpr size_t kTsAudioWindowSize = 2096952; // 11,154 packets of 188 bytes
constexpr size_t kPsAudioChunkSize = 98304;    // 48 packs
constexpr int kPsAudioChunks = 50;

struct MpegAudioParams {
    int version = 0;      // 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1, 1 reserved
    int layer = 0;        // 1 Layer III, 2 Layer II, 3 Layer I
    int samplingRate = 0; // Hz
    int bitRate = 0;      // kbit/s
    int channels = 0;
};

// ---- On an open file (the position is left after the last read) ----
bool IsPsWithAriData(FileHandle file);
bool IsAvchdWithGpsData(FileHandle file);
bool ProbeTsAudioKind(FileHandle file, int& kind);
bool ProbePsAudioKind(FileHandle file, int& kind);
bool ProbeTsMpegAudio(FileHandle file, MpegAudioParams& params);

// ---- The same on bytes already read from the start of a file ----
bool PsWindowHasAriData(std::span<const uint8_t> window);
bool AvchdWindowHasGpsData(std::span<const uint8_t> window);
bool TsWindowAudioKind(std::span<const uint8_t> window, int& kind);
// One chunk of whole packs; false when no pack of it decides.
bool PsChunkAudioKind(std::span<const uint8_t> chunk, int& kind);
bool TsWindowMpegAudio(std::span<const uint8_t> window, MpegAudioParams& params);
// Decodes a four-byte MPEG audio frame header.
bool DecodeMpegAudioHeader(std::span<const uint8_t> header, MpegAudioParams& params);

// The start of the video (on videoPid) from its first unit start, at most maxPackets packets of
// that PID; a later unit start restarts the bytes but not the count. False on a lost sync byte.
bool GatherTsVideoStart(std::span<const uint8_t> window, const TsFraming& framing, size_t maxPackets,
                        std::vector<uint8_t>& gathered, uint16_t videoPid = kAvchdVideoPid);
// Walks the NAL units of gathered video bytes (all but the last `tail`) over parameter sets and
// delimiters up to the first other unit, and returns the first MDPM record of their SEI units.
bool FindMdpmInVideoStart(std::span<const uint8_t> gathered, size_t tail, std::vector<uint8_t>& buffer,
                          size_t& offset, size_t& length);
