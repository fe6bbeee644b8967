#pragma once
// The push source at the head of every AVCHD job graph ("AVC reader"): one pin "Out" that reads an
// .MTS/.M2TS clip block by block and delivers it as a stride-aware transport stream to the platform's
// MPEG-2 demultiplexer. On the way the pin puts copies of the program tables and the clock packet in
// front of the first block after a start or seek (the program map announcing a private stream on PID
// 0x0811), hides what lies before the first I picture, holds the audio back until the unit that plays
// at the first displayed picture and leaves out a last audio unit that the end of the data cuts short,
// puts recordings joined in one file on one clock (the pictures without a hole, each one's sound with them),
// strips the 4-byte LPCM header, and - when Vaux insertion is on - appends one 188-byte Vaux packet per
// picture in display order, carrying the picture's camera record (MDPM).
//
// Positions, the duration and the sample times are byte counts counted from the first packet of the
// file. The job's thread calls Load (and SetVauxEnabled, FindGopStart) before the graph runs; the
// streaming thread fills. Every fill holds the pin lock, so a seek waits for the fill in hand.
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "avchd/AVCClipIndex.h"
#include "avchd/AVCPackets.h"
#include "platform/graph/PushSourcePin.h"

inline constexpr CLSID CLSID_AVCSource =
    MakeGuid(0xE6F0D716, 0x1226, 0x11DE, 0xBD, 0xE3, 0x54, 0xD4, 0x55, 0xD8, 0x95, 0x93);

// Reasons Load gives (0 is success).
enum AVCSourceLoadReason : int32_t {
    AVCSRC_CANNOT_OPEN = 1,
    AVCSRC_TOO_SMALL = 2,
    AVCSRC_NO_PACKETS = 3,
    AVCSRC_SEEK_FAILED = 4,
    AVCSRC_NO_READ_BUFFER = 5,
    AVCSRC_NO_I_PICTURE = 6,
    AVCSRC_NO_PARAMETER_SETS = 7,
    AVCSRC_NO_PROGRAM_TABLES = 8,
    AVCSRC_NO_LAST_GOP = 9,
    AVCSRC_NO_VAUX_BUFFER = 10,
};

// Audio kinds of a clip.
constexpr int kAVCAudioAc3 = 3, kAVCAudioLpcm = 5;

// The largest SPS and PPS the pin keeps.
constexpr size_t kAVCMaxSequenceHeader = 376;

// What one fill gives the pin.
using AVCSourceFill = PushFill;

class CAVCSource;

class CAVCSourcePin : public CPushSourcePin {
public:
    CAVCSourcePin(HRESULT* phr, CAVCSource* filter);
    ~CAVCSourcePin() override;

    // Opens and indexes the clip: 0 or a reason of AVCSourceLoadReason.
    int32_t Load(const QString& path);
    // The same over bytes held in memory (tests and fuzzing).
    int32_t LoadBytes(std::vector<uint8_t> bytes);
    // Vaux insertion on or off (on after construction); false when the collect buffer cannot be had.
    bool SetVauxEnabled(bool on);
    bool VauxEnabled() const { return m_vauxOn; }
    // Set before the graph runs when the sound goes into the output as it is, in whole units that no later
    // stage cuts: where recordings are joined, the new recording's sound then starts with the first unit
    // that comes no more than half a unit late after the last recording's sound.
    void SetSoundKeptWhole(bool on) { m_soundWhole = on; }
    // Moves a byte position onto the I picture that starts its group of pictures, with the group's
    // counts. False when no I picture lies at or before it.
    bool FindGopStart(int64_t& position, int& pictures, int& leadingB, bool& found);

    // Read by the job graphs after Load.
    bool MdpmPresent() const { return m_ix.hasMdpm; }
    int FrameRateNumerator() const { return m_ix.timing.timeScale; }
    int FrameRateDenominator() const { return m_ix.timing.tickCount; }
    int SarX() const { return m_ix.timing.sarNum; }
    int SarY() const { return m_ix.timing.sarDen; }
    int ScanKind() const { return m_scanKind; }
    size_t SequenceHeaderLength() const { return m_ix.parameterSets.size(); }
    const std::vector<uint8_t>& SequenceHeader() const { return m_ix.parameterSets; }
    // The text of a refusal by Load: its reason and, where the program tables or a stream were not
    // found, which.
    QString LoadFailureText(int32_t reason) const;
    // The video and audio PIDs the clip's program tables name.
    uint16_t VideoPid() const { return m_ix.pids.video; }
    uint16_t AudioPid() const { return m_ix.pids.audio; }
    int64_t BlockSize() const { return m_ix.blockSize; }
    int64_t DataSize() const { return m_ix.dataSize; }
    int PacketStride() const { return m_ix.layout.packetSize; }
    int64_t FirstPacketOffset() const { return m_ix.layout.startOffset; }
    // Where the first I picture starts (bytes from the first packet), and its group's counts.
    int64_t FirstIPosition() const { return m_firstIBlock + m_firstIIndex * int64_t(m_ix.layout.packetSize); }
    int FirstGopPictures() const { return m_firstGop.pictures; }
    int FirstGopLeadingB() const { return m_firstGop.leading; }
    int64_t LastIPosition() const { return m_lastIBlock + m_lastIIndex * int64_t(m_ix.layout.packetSize); }
    int LastGopPictures() const { return m_lastGop.pictures; }
    uint64_t BasePts() const { return m_basePts; }
    const AVCAudioFormat& Audio() const { return m_audio; }
    int AudioBitRate() const { return m_audioBitRate; }
    int Ac3FrameSize() const { return m_ac3FrameSize; }
    // The three saved packets (PAT, patched PMT, clock), each a stride long.
    const std::array<std::vector<uint8_t>, 3>& SavedPackets() const { return m_saved; }
    // Under the pin lock, while the graph runs: progress = this / block size.
    int64_t LastReadPosition();

    // ---- the graph side
    HRESULT Notify(IBaseFilter*, Quality) { return E_NOTIMPL; }

    // One fill into a buffer of `size` bytes (the graph's FillBuffer; tests and fuzzing call it
    // directly): S_OK with the sample's length and times, S_FALSE at the end.
    HRESULT Fill(uint8_t* buffer, long size, AVCSourceFill& out);
    // The sample buffer size the pin asks for: one block, six header packets and twelve Vaux packets.
    long SampleBufferSize() const;

    // ---- packet rewrites (static: also fed by fuzzing)
    // Appends the private stream (type 0xA1, PID 0x0811) to a PMT packet and renews its CRC. False when
    // the packet holds no PMT section or the longer section would not fit the packet.
    static bool PatchPmt(uint8_t* packet188);
    // Removes n bytes of header in front of an audio PES's payload (the LPCM header), keeping the
    // packet 188 bytes long through its adaptation field. False when the packet holds no whole PES
    // header followed by n bytes.
    static bool StripLpcmHeader(uint8_t* packet188, int n = 4);
    // The MPEG-2 systems CRC-32 of the bytes.
    static uint32_t Crc32(const uint8_t* data, size_t length);

protected:
    BlockStream StreamFormat() override;
    HRESULT FillSample(BYTE* data, long size, PushFill* fill) override { return Fill(data, size, *fill); }
    void SampleBuffers(long* size, long* count) override
    {
        *size = SampleBufferSize();
        *count = 20;
    }
    void StartReading() override { ResetStreaming(m_rtStart, true); }
    void MarkDiscontinuity() override { m_discPending = true; }
    // The requested start stays the seeking start until the thread (re)starts from it.
    void MoveStart() override
    {
        ResetStreaming(m_rtStart, false);
        m_discPending = true;
    }
    REFERENCE_TIME ReadingPosition() override { return m_readPos; }

private:
    struct GopCounts {
        int pictures = 1, leading = 0;
        bool found = false;
    };

    int32_t LoadSource(std::unique_ptr<IAVCByteSource> source);
    void Close();
    bool FindFirstVideoAccessUnit();
    GopCounts MeasureGop(int64_t position);
    // Calls `unit` with the picture type and PES header of each video access unit that starts at or after
    // `position`, in stream order, until it answers false, the data ends or `blocks` blocks have been read.
    void WalkVideoUnits(int64_t position, int64_t blocks, const std::function<bool(int, const PesHeader&)>& unit);
    bool ReadStreamInfo();
    bool CollectPsiPackets();
    // The program clock rides on the video or audio packets rather than on packets of its own.
    QString m_missing; // what CollectPsiPackets did not find
    bool PcrOnStream() const { return m_ix.pids.pcr == m_ix.pids.video || m_ix.pids.pcr == m_ix.pids.audio; }
    bool ParseAudioHeader(std::span<const uint8_t> es);
    bool FindLastGop();
    // Where the file's last audio PES starts when the data ends before the length it states (-1: none).
    int64_t FindCutAudio();
    // The first I-picture access unit start in the block at blockPosition (last = the last one); -1 none.
    int64_t FindIPictureStart(int64_t blockPosition, bool last);
    size_t ReadBlockAt(int64_t position, uint8_t* buffer, size_t count);

    // Streaming.
    void ResetStreaming(int64_t start, bool roundSeekingStart);
    void PreScan(int64_t position);
    HRESULT ClosingPath(uint8_t* buffer, long size, AVCSourceFill& out);
    void HandleVideo(uint8_t* p, int64_t position);
    void ProcessVideoPes();
    void QueueRepeatVaux(int pictureType);
    void FlushVaux();
    void WriteVauxFields(uint8_t* packet, int pictureType);
    uint64_t BuildingPts() const;
    // Recordings joined in one file (as `cat` joins clips): on every video PES start, the picture and sound
    // times are made one clock, on which a joined recording's first picture shown comes one frame after the
    // last one's, and the PES's times are put on it.
    void JoinVideo(uint8_t* p, int64_t position);
    // The PTS (as read) of the first picture shown of those from the I or P picture whose PES starts at
    // `position` up to the next I or P picture.
    uint64_t FirstShownPts(int64_t position, uint64_t anchorPts);
    // Whether the audio unit whose PES starts in the packet (its times on the one clock) goes on: a joined
    // recording's sound starts with the unit that plays at its first picture.
    bool KeepSoundUnit(const uint8_t* p);
    // The 90 kHz ticks of sound an audio PES starting in the packet carries (0 when its length is not
    // stated or the format not known).
    uint64_t AudioUnitTicks(const uint8_t* p) const;

    std::unique_ptr<IAVCByteSource> m_source;
    FileHandle m_file = nullptr;
    AVCClipIndex m_ix;
    int m_scanKind = 2;
    AVCAudioFormat m_audio;
    int m_audioBitRate = 0, m_ac3FrameSize = 0;
    std::array<std::vector<uint8_t>, 3> m_saved;
    std::vector<uint8_t> m_block;
    int64_t m_firstIBlock = 0, m_firstIIndex = 0, m_lastIBlock = 0, m_lastIIndex = 0;
    GopCounts m_firstGop, m_lastGop;
    int64_t m_audioCutAt = -1; // the audio from here on is not delivered: a unit the data cuts short
    uint64_t m_firstPts = 0, m_basePts = 0;

    // Streaming state (guarded by m_pinLock: every fill holds it).
    int64_t m_readPos = 0;
    std::atomic<int64_t> m_lastReadPos{0}; // read by the progress poll without the pin's lock
    uint64_t m_delivered = 0, m_inserted = 0;
    int64_t m_skip = 0;
    uint64_t m_startPts = 0;
    bool m_audioBlank = true, m_discPending = false, m_eos = false;
    uint8_t m_lastVideoCc = 0;
    std::array<int64_t, 3> m_iHistory{};
    CAVCJoinedClock m_clock;
    std::optional<uint64_t> m_joinedPicture; // a joined recording's first picture, until its sound starts
    std::optional<uint64_t> m_soundEnd;      // where the last audio unit delivered ends
    bool m_dropUnit = false;                 // the audio PES being read is left out
    bool m_soundWhole = false;

    // Vaux insertion.
    bool m_vauxOn = true;
    std::vector<uint8_t> m_collect; // 12 packets of payload
    size_t m_collectFill = 0;
    int m_collectPackets = 0;
    bool m_collecting = false;
    int64_t m_pesStart = 0;
    std::array<uint8_t, 188> m_building{};
    std::array<uint8_t, 188> m_latest{}; // empty while its first byte is 0
    uint8_t m_vauxCc = 0;
    std::map<uint64_t, std::array<uint8_t, 188>> m_pending;
    std::vector<uint8_t> m_walk; // WalkVideoUnits' block
    uint8_t* m_writePos = nullptr;
    long m_freeSlots = 0, m_usedSlots = 0;
};

class CAVCSource : public CSource, public IFileSourceFilter {
public:
    explicit CAVCSource(HRESULT* phr = nullptr);
    CAVCSourcePin* Pin() const { return m_pin; }

    // IFileSourceFilter: the pin opens the file; the name is always "unknown.ts".
    HRESULT Load(const QString& fileName, const AM_MEDIA_TYPE* pmt) override;
    HRESULT GetCurFile(QString* fileName, AM_MEDIA_TYPE* pmt) override;

    // The stored SPS and PPS (at most 376 bytes) into dest; the bytes copied.
    size_t GetSequenceHeader(uint8_t* dest) const;
    void GetAudioFormat(int& kind, int& sampleRate, int& bitRate, int& bitsPerSample, int& channels,
                        int& ac3FrameSize) const;

private:
    CAVCSourcePin* m_pin = nullptr; // owned by the source's stream list
};
