#pragma once
// The byte side of the MPEG-2 demultiplexer: cuts a transport stream (any packet stride) or a program
// stream into the PES payloads of the mapped streams, with their presentation times. Plain C++ over
// the bytes it is fed, in pieces of any size; the filter in Mpeg2Demultiplexer.h hands the payloads to
// its output pins.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class CMpeg2DemuxCore {
public:
    enum class Input { Transport, Program };

    // A payload for one output (its index as given when mapped). pts: 90 kHz, 33 bits, when the PES had
    // one. Called on the feeding thread.
    using Sink = std::function<void(int output, const uint8_t* data, size_t length, std::optional<int64_t> pts)>;

    explicit CMpeg2DemuxCore(Sink sink) : m_sink(std::move(sink)) {}

    // Transport packets of 188 bytes found `offset` bytes into every `stride` bytes.
    void SetTransport(uint32_t offset, uint32_t stride);
    void SetProgram();
    Input GetInput() const { return m_input; }

    // Transport: the PES payloads of the PID go to the output.
    void MapPid(uint16_t pid, int output);
    // Program: the PES payloads of the stream id go to the output. With a sub-stream (private streams:
    // the first payload byte), only packets of it; dataOffset bytes of each payload are skipped.
    void MapStreamId(uint8_t streamId, std::optional<uint8_t> substream, int dataOffset, int output);
    void UnmapOutput(int output);

    // Bytes of the stream, in order.
    void Feed(const uint8_t* data, size_t length);
    // End of the stream: delivers what is complete enough to deliver.
    void Finish();
    // Drops partial packets and PES (a flush).
    void Reset();

    // The first clock reference (PCR or SCR, 90 kHz) seen since the last reset, if any.
    std::optional<int64_t> FirstClockReference() const { return m_firstClock; }

private:
    struct PesAssembly {
        std::vector<uint8_t> bytes;
        bool started = false;
    };
    struct StreamMap {
        std::optional<uint8_t> substream;
        int dataOffset = 0;
        int output = -1;
    };

    void FeedTransport(const uint8_t* data, size_t length);
    void TransportPacket(const uint8_t* p);
    void DeliverPes(PesAssembly& pes, int output);
    void FeedProgram(const uint8_t* data, size_t length);
    // Parses one program-stream unit at the start of the buffer: bytes used, 0 when more data is needed.
    size_t ProgramUnit(const uint8_t* p, size_t n, bool final);
    void ProgramPes(const uint8_t* p, size_t n);
    void NoteClock(int64_t value);

    Sink m_sink;
    Input m_input = Input::Transport;
    uint32_t m_offset = 0;
    uint32_t m_stride = 188;
    std::map<uint16_t, int> m_pidOutputs;
    std::map<uint16_t, PesAssembly> m_pes;
    std::multimap<uint8_t, StreamMap> m_streamMaps;
    std::vector<uint8_t> m_carry; // bytes of an incomplete packet or unit
    std::optional<int64_t> m_firstClock;
};

// Reads the 33-bit time stamp of the five bytes (PTS/DTS layout).
int64_t ReadPesTimestamp(const uint8_t* p);
// Splits a PES packet (from its 00 00 01 start code) into payload and PTS. False when the header does not
// fit the bytes.
bool ParsePesHeader(const uint8_t* p, size_t n, size_t* payloadOffset, std::optional<int64_t>* pts);
