#pragma once
// Opening and indexing an AVCHD clip without a graph: the packet layout, the first and the last group
// of pictures, the sequence parameters and timing, the audio format, and the location of the group of
// pictures around any byte position. Every read is one block of 256 packets; positions are byte offsets
// counted from the first packet. There is no stored table of groups: seeks and steps scan around their
// target.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "avchd/AVCPackets.h"
#include "foundation/FileAccess.h"

// The bytes of a clip: a file, or bytes in memory for tests and fuzzing.
class IAVCByteSource {
public:
    virtual ~IAVCByteSource() = default;
    // The size in bytes, or -1.
    virtual int64_t Size() = 0;
    // Up to n bytes at an absolute offset; the count read (0 at the end or on failure).
    virtual DWORD ReadAt(int64_t offset, uint8_t* buffer, DWORD n) = 0;
    // The open file, for readers that take a file (null for bytes in memory).
    virtual FileHandle Handle() { return nullptr; }
};

class CAVCFileSource : public IAVCByteSource {
public:
    explicit CAVCFileSource(FileHandle file) : m_file(file) {}
    int64_t Size() override;
    DWORD ReadAt(int64_t offset, uint8_t* buffer, DWORD n) override;
    FileHandle Handle() override { return m_file; }

private:
    FileHandle m_file;
};

class CAVCMemorySource : public IAVCByteSource {
public:
    explicit CAVCMemorySource(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    int64_t Size() override { return int64_t(m_bytes.size()); }
    DWORD ReadAt(int64_t offset, uint8_t* buffer, DWORD n) override;

private:
    std::vector<uint8_t> m_bytes;
};

// Load reason codes.
enum AVCLoadReason : int32_t {
    AVCLOAD_OK = 0,
    AVCLOAD_CANNOT_OPEN = 1,
    AVCLOAD_TOO_SMALL = 2,
    AVCLOAD_NO_PACKETS = 3,
    AVCLOAD_SEEK_FAILED = 4,
    AVCLOAD_NO_READ_BUFFER = 5,
    AVCLOAD_NO_WORK_BUFFER = 6,
    AVCLOAD_NO_I_FRAME_OR_AUDIO = 8,
    AVCLOAD_NO_PARAMETER_SETS = 9,
    AVCLOAD_NO_META_TEMPLATE = 11,
    AVCLOAD_NO_LATEST_META = 12,
    AVCLOAD_NO_LAST_GOP = 13,
};
// Files below this size are refused.
constexpr int64_t kAVCSmallestFile = 49152;
// Blocks read backwards from the end for the last group of pictures.
constexpr int kAVCLastGopBlocks = 512;

// One group of pictures as a count from its I-frame.
struct AVCGopCount {
    bool found = false;  // an I-frame was met
    int64_t start = 0;   // position of the I-frame packet
    uint64_t iPts = 0;   // its PTS
    int64_t end = 0;     // position of the next I-frame packet (the data size for the last group)
    int frames = 0;      // frames shown from the I-frame up to the next one
    int leading = 0;     // frames decoded after the I-frame but shown before it
    int maxVideoPesPackets = 0, maxAudioPesPackets = 0;
    int packetsToAudio = 0; // video packets from the I-frame to the first audio PES at or after its PTS
};

// Where delivery of a position starts.
struct AVCGopLocation {
    int64_t gopPosition = 0;
    uint64_t segmentStartPts = 0;
    int frameIndex = 0;
    int gopFrames = 1;
    int64_t gopEnd = 0;
};

// What Load learns of a clip.
struct AVCClipIndex {
    AVCPacketLayout layout;
    AVCStreamPids pids; // as the program tables name them (the camera's PIDs when there are none)
    bool firstIFound = false; // Load met an I-picture (with no sound in the clip the clip is refused)
    bool soundBeforePictures = false; // all of the sound ends before the first picture: none is played
    int64_t blockSize = 256 * 192;
    int64_t dataSize = 0; // file size less the start offset
    int64_t firstGopPosition = 0, firstGopEnd = 0, lastGopPosition = 0;
    int firstGopFrames = 1, lastGopFrames = 1;
    int endMargin = 1;
    uint64_t firstGopPts = 0, lastGopPts = 0, fileStartPts = 0;
    int maxAudioPesPackets = 0;
    bool hasMdpm = false;
    std::vector<uint8_t> parameterSets; // SPS and PPS NAL units with their start codes
    int width = 1920, height = 1080, profile = 77, level = 40;
    // The picture shown: the coded size less the SPS cropping (1080 of 1088 coded lines).
    int displayWidth = 1920, displayHeight = 1080;
    SpsTiming timing;       // 30000 / 1001 unless the SPS says otherwise
    int frameDuration = 3003; // 90 kHz ticks
    AVCAudioFormat audio;
    int64_t audioBufferSize = 0;
};

// The text of a refusal by Load: its reason and, where a stream was not found, which.
std::string AVCLoadFailureText(int32_t reason, const AVCClipIndex& index);

class CAVCClipScanner {
public:
    explicit CAVCClipScanner(IAVCByteSource& source) : m_source(source) {}

    // Indexes the clip; the reason code (0 success). Reads the start, at most 512 blocks at the end,
    // and one group of pictures.
    int32_t Load(AVCClipIndex& index);

    // The steps of Load, on the index being built.
    bool DetectPacketSize(AVCClipIndex& index);
    // Follows the PAT to the program map in the first blocks; without tables the camera's PIDs stay.
    void FindProgramStreams(AVCClipIndex& index);
    bool FindFirstFrameAndAudio(AVCClipIndex& index);
    bool ReadStreamTiming(AVCClipIndex& index);
    bool FindLastGop(AVCClipIndex& index);
    // Counts the group of pictures that starts at the first I-frame at or after the packet at `position`.
    AVCGopCount CountGopFrames(const AVCClipIndex& index, int64_t position);
    // The group of pictures of a byte position and the frame the position stands for; false only when
    // no I-frame lies at or before it (a read failure).
    bool LocateGop(const AVCClipIndex& index, int64_t position, AVCGopLocation& where);

    // Walks the NAL units of one gathered access unit for the parameter sets and camera metadata.
    // True once an SPS and a PPS were held.
    bool ScanAccessUnit(AVCClipIndex& index, std::span<const uint8_t> unit, bool& haveSps, bool& havePps);

private:
    // Reads the block at a position counted from the first packet; the bytes read.
    size_t ReadBlock(const AVCClipIndex& index, int64_t blockPosition, std::vector<uint8_t>& block);
    const uint8_t* PacketIn(const AVCClipIndex& index, const std::vector<uint8_t>& block, size_t bytes, int64_t k);

    IAVCByteSource& m_source;
};
