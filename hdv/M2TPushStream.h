#pragma once
// What the HDV push source does with the bytes of a file, apart from the graph: loading (packet framing,
// the first sequence header, the program tables, the last GOP) and filling one sample after another with
// a block of packet slots, reworked for the platform's MPEG-2 demultiplexer: program tables in front of
// the first block after a start or seek, packets before the first GOP start hidden, the time stamps of
// recordings joined in one file put on one clock ((1080) with the clock references), and every auxiliary
// packet turned into private-stream PES packets, one for each picture it describes, carrying the number of
// the read block. CM2TPushStream reads 1080-line files, CM2TPushStream720 720-line files. The pins of
// hdv/M2TSource.h drive them; tests and fuzzing call them directly. Not thread-safe: the pin serialises
// every call under its lock.
#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "foundation/Timecode.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/PushFill.h"
#include "platform/Types.h"

namespace hdv {

// The file the stream reads: sequential reads at a position that moves.
class IM2TInput {
public:
    virtual ~IM2TInput() = default;
    // The size in bytes; negative when it cannot be had.
    virtual int64_t Size() = 0;
    // Moves the read position; false when it cannot.
    virtual bool Seek(int64_t position) = 0;
    // Reads up to count bytes at the position and moves on; 0 at the end or on a failure.
    virtual uint32_t Read(uint8_t* buffer, uint32_t count) = 0;
};
// The file at the path, opened for reading (null when it cannot be opened).
std::unique_ptr<IM2TInput> OpenM2TFile(const QString& path);
// Bytes held in memory (tests and fuzzing).
std::unique_ptr<IM2TInput> M2TMemoryInput(std::vector<uint8_t> bytes);

// The 720 time code pack as the push source makes it: a pack whose first two data bytes are both 0xFF (or
// an end-of-list pack) becomes a time code pack filled from the GOP header's 32 bits.
void FillTimecodeFromGop(uint8_t* pack5, uint32_t gopBits);
// The FrameRateCode of the 720 time code from the MPEG-2 frame_rate_code and the pack's drop-frame flag;
// `current` for an unknown code.
::FrameRateCode TimecodeRate720(int32_t mpegCode, bool dropFrame, ::FrameRateCode current);

// The time code of one copy of a 1080 auxiliary payload (data from the first data byte): into the frame
// pack's time code and into the payload's time code pack 0x00 when it carries one, so that whichever of
// the two a reader meets first says the copy's time code.
void WriteCopyTimecode(std::span<uint8_t> data, size_t framePack, int hours, int minutes, int seconds, int frames);

// What one fill gives the pin.
using M2TFill = ::PushFill;

class CM2TPushStream {
public:
    virtual ~CM2TPushStream();

    // Loads the file: 0, or the reason code 1 to 8 (see the .cpp). On failure the input is dropped.
    int32_t Load(std::unique_ptr<IM2TInput> input);
    // The streaming state of a new start (the thread's creation).
    virtual void OnThreadCreate();
    // A new start position (a seek): the read state for it; the fill in progress, if any, is void.
    virtual void ChangeStart(int64_t start);
    // The next sample starts anew (each start of the streaming loop).
    void MarkDiscontinuity() { m_discontinuity = true; }
    // Fills the buffer: S_OK with the sample's length and times, S_FALSE when there is nothing more.
    HRESULT Fill(uint8_t* buffer, long size, double rate, int64_t stopPosition, M2TFill* out);

    // After Load, before streaming: whether a packet of camera data (the auxiliary PID) comes within the
    // first `bytes` of the file. The read position is back at the start afterwards.
    bool FindAuxPacket(int64_t bytes);

    // Values read after Load.
    bool Loaded() const { return m_input != nullptr; }
    int64_t FileSize() const { return m_fileSize; }
    int64_t BlockSize() const { return m_blockSize; }
    uint32_t PacketSize() const { return m_packetSize; }
    uint32_t PacketOffset() const { return m_packetOffset; }
    MPEG2_TRANSPORT_STRIDE Stride() const { return {m_packetOffset, 188, m_packetSize}; }
    int32_t FrameRateCode() const { return m_frameRateCode; }
    int32_t ScanType() const { return m_scanType; }
    const std::vector<uint8_t>& SequenceHeader() const { return m_sequenceHeader; }
    int32_t FrameDuration() const { return m_frameDuration; }
    int64_t FirstPts() const { return m_firstPts; }
    bool FirstGopClosed() const { return m_firstGopClosed; }
    int64_t FirstGopPosition() const { return m_firstGopPosition; }
    uint32_t FirstGopIndex() const { return m_firstGopIndex; }
    // Where the next start begins: follows the GOP starts the stream delivers.
    int64_t SeekingStart() const { return m_seekingStart; }
    // Any thread: the progress poll reads it while the streaming thread reads on.
    int64_t LastReadPosition() const { return m_lastReadPosition.load(std::memory_order_relaxed); }
    int64_t CurrentPosition() const { return m_currentPosition; }
    // The three program-table slots (PAT, program map, clock reference), each packet-size long.
    const std::vector<uint8_t>& ProgramTables() const { return m_tables; }
    // The time-stamp correction, and whether the stream repaired a jump in its time stamps since it started.
    int64_t Correction() const { return m_correction; }
    bool RepairedJump() const { return m_repaired; }
    uint32_t LastBlockNumber() const { return m_lastBlockNumber; }

    // The audio job's stream: audio is kept from the PES before the one playing at the first picture's
    // time, so that every sample from that time on decodes as in the whole stream. Jobs that write the
    // pictures too keep it from up to two frames earlier still and cut the decoded sound at the first
    // picture (foundation/SoundPlacement.h), to start the two together.
    bool m_primeAudio = false;

protected:
    struct Pids {
        uint16_t video, aux, audio, programMap, clock;
    };
    explicit CM2TPushStream(const Pids& pids);

    // ---- variant hooks
    virtual void ParseSequenceRate(int frameRateCode) = 0;
    // The closed-GOP test of the first GOP (the block holds the first GOP start at its index).
    virtual bool FirstGopIsClosed(const uint8_t* gopPacket, const uint8_t* nextVideoPacket) = 0;
    virtual bool ProgramMapFinal(bool audioSeen) const = 0;
    virtual bool FindLastGop() = 0;
    // One packet of the read block.
    virtual void HandlePacket(uint8_t* p) = 0;
    // The start of a start or seek, at the packet that ends the skip (a PES with PTS and DTS).
    virtual void StartAt(int64_t pts, int64_t dts) = 0;
    // Appended at the end of the file, before the repeated last GOP packet.
    virtual void AppendEnd() = 0;

    // ---- shared steps
    bool DetectPacketSize();
    bool FindFirstSequenceHeader();
    void ParseSequenceHeader(const uint8_t* packet);
    void CheckFirstGop();
    bool FindPsiPackets();
    uint8_t* Packet(uint8_t* block, uint32_t slot) const { return block + size_t(slot) * m_packetSize + m_packetOffset; }
    // Reads up to n bytes at the input's position (as many reads as it takes); the bytes read.
    uint32_t ReadFully(uint8_t* buffer, uint32_t n);
    // Appends the 188 bytes as one more slot of the sample; false when no slot is free.
    bool AppendSlot(const uint8_t* packet188);
    void HandleAudio(uint8_t* p);
    // A video packet, before anything else reads its times. Recordings joined in one file (as `cat` joins
    // them) are made one clock: an anchor picture (PTS and DTS) whose PTS lies more than four frames from
    // the last anchor's starts a new recording, whose first picture shown then comes one frame after the
    // last one's (the last anchor's) and whose sound starts with the unit playing at that picture. The
    // correction goes into the PES's time stamps.
    void CorrectVideoTimes(uint8_t* p);
    // The PTS of the first picture shown of those from the anchor whose PES starts in the packet (of the
    // block being handled) up to the next anchor, read ahead in the file.
    int64_t FirstShownPts(const uint8_t* p, int64_t anchorPts);
    // The copy's 33-bit time is before the file's first picture, or not after the last copy made since
    // the start or seek: no picture of its own stands there.
    bool CopyHasNoPicture(int64_t copyPts) const;
    void NoteCopy(int64_t copyPts) { m_lastMadePts = copyPts; }
    // The position of the 33-bit value as a count that keeps growing across a wrap.
    static int64_t Signed33(int64_t a, int64_t b);

    // Video, auxiliary and audio as the player has them; the program map and clock PIDs as the file's
    // program tables say (0x1FFF: none found).
    Pids m_pids;
    std::unique_ptr<IM2TInput> m_input;
    int64_t m_fileSize = 0;
    uint32_t m_packetOffset = 0;
    uint32_t m_packetSize = 188;
    int64_t m_bytesDelivered = 0;
    int64_t m_bytesAdded = 0;
    uint32_t m_lastBlockNumber = 0;
    int32_t m_frameRateCode = 3;
    std::vector<uint8_t> m_sequenceHeader;
    int32_t m_scanType = 0;
    int64_t m_blockSize = 0;
    uint32_t m_auxCounter = 0;
    uint32_t m_appended = 0;
    uint32_t m_freeSlots = 0;
    uint8_t* m_writePtr = nullptr;
    bool m_discontinuity = false;
    bool m_seekDuringFill = false;
    int64_t m_currentPosition = 0;
    std::atomic<int64_t> m_lastReadPosition{0};
    int64_t m_videoPesCount = 0;
    int64_t m_firstGopPosition = 0;
    uint32_t m_firstGopIndex = 0;
    int32_t m_skipCount = -1;
    bool m_firstGopClosed = false;
    int64_t m_firstPts = 0;
    bool m_audioHold = true;
    int64_t m_startPts = 0;
    int64_t m_startPtsCopy = 0;
    std::vector<uint8_t> m_tables;
    std::vector<uint8_t> m_block;
    int64_t m_lastCopyPts = 0;
    int64_t m_lastMadePts = -1; // the last copy made since the start or seek
    int32_t m_frameDuration = 3003;
    int64_t m_correction = 0;
    int64_t m_lastAnchorPts = -1;
    bool m_repaired = false;
    std::optional<int64_t> m_joinedPicture; // a joined recording's first picture, until its sound starts
    bool m_dropUnit = false;                // the audio PES being read is left out
    const uint8_t* m_fillBlock = nullptr;   // the block Fill hands to HandlePacket, and the bytes read into it
    uint32_t m_fillRead = 0;
    int64_t m_seekingStart = 0;
    std::array<uint8_t, 188> m_lastGopPacket{};
    bool m_hasLastGop = false;

public:
    // The copy of the file's last GOP start, re-stamped (see Fill for why it is not appended).
    const std::array<uint8_t, 188>& LastGopPacket() const { return m_lastGopPacket; }
    bool m_appendLastGop = false;
};

class CM2TPushStream1080 : public CM2TPushStream {
public:
    CM2TPushStream1080();
    void OnThreadCreate() override;
    void ChangeStart(int64_t start) override;

    // Set by the audio job before Load: the program map is the first one after the first audio packet.
    bool m_audioGate = false;

    int32_t AnchorsAfterLastAux() const { return m_anchorsAfterLastAux; }
    bool HasEndTemplate() const { return m_hasEndTemplate; }

protected:
    void ParseSequenceRate(int frameRateCode) override;
    bool FirstGopIsClosed(const uint8_t* gopPacket, const uint8_t* nextVideoPacket) override;
    bool ProgramMapFinal(bool audioSeen) const override { return !m_audioGate || audioSeen; }
    bool FindLastGop() override;
    void HandlePacket(uint8_t* p) override;
    void StartAt(int64_t pts, int64_t dts) override;
    void AppendEnd() override;

private:
    void HandleClock(uint8_t* p);
    void HandleVideo(uint8_t* p);
    void HandleAux(uint8_t* p);
    // True when an anchor was recorded.
    bool MapAnchor(const uint8_t* p);
    void FlushPendingAux();
    void RetimeAuxPacket(uint8_t* packet);
    bool MakeEndTemplate();
    void AppendEndCopies();

    bool m_streamFlag = true;
    int64_t m_lastPcr = -1;
    int64_t m_lastAnchorDts = 0;
    int64_t m_startDts = 0;
    bool m_waitForStart = false;
    bool m_afterGopStart = false;
    int32_t m_anchorsAfterLastAux = 0;
    int64_t m_lastAuxTime = 0;
    std::array<uint8_t, 188> m_endTemplate{};
    bool m_hasEndTemplate = false;
    size_t m_endHead = 0; // bytes of the end template before its PES
    std::map<int64_t, int64_t> m_anchorPts;    // corrected DTS -> PTS of the anchors read
    std::map<int64_t, uint32_t> m_anchorBlock; // DTS -> read block
    std::set<int64_t> m_closedGops;
    std::map<int64_t, std::array<uint8_t, 188>> m_pendingAux;
};

class CM2TPushStream720 : public CM2TPushStream {
public:
    CM2TPushStream720();
    void OnThreadCreate() override;
    void ChangeStart(int64_t start) override;

    bool HasTemplate() const { return m_hasTemplate; }

protected:
    void ParseSequenceRate(int frameRateCode) override;
    bool FirstGopIsClosed(const uint8_t* gopPacket, const uint8_t* nextVideoPacket) override;
    bool ProgramMapFinal(bool) const override { return true; }
    bool FindLastGop() override;
    void HandlePacket(uint8_t* p) override;
    void StartAt(int64_t pts, int64_t dts) override;
    void AppendEnd() override;

private:
    enum class CopyKind { GopStart, Anchor };
    void RestageAux(const uint8_t* packet);
    void EmitAuxCopies(int64_t pts, CopyKind kind);
    void WriteCopyTime(int64_t pts);
    // Appends the template as the copy at the time.
    void AppendCopy(int64_t copyPts);
    // The copy's time lies just after the file's last picture.
    bool AfterLastPicture(int64_t copyPts) const;

    std::array<uint8_t, 188> m_template{};
    bool m_hasTemplate = false;
    int64_t m_basePts = 0;
    uint32_t m_baseBlock = 0;
    uint32_t m_gopTimeCode = 0;
    int m_timecodePack = -1; // offset of the time code pack in the template; -1 none
    bool m_dropFrame = false;
    ::FrameRateCode m_tcRate = 4;
    int64_t m_frameCount = 0;
    int64_t m_lastPicturePts = -1; // the file's last picture shown; -1 unknown
};

} // namespace hdv
