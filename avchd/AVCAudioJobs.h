#pragma once
// Saving the sound of an AVCHD clip as a file of its own:
//  - CAVCAudioGraph (LPCM sound): "AVC reader" -> MPEG-2 demultiplexer -> "Audio Sizer" (16-bit byte swap)
//    -> "Wav Dest" -> file writer, a .wav file; run without a clock, it reports through the graph's events.
//  - CAVCAudioExtractor (AC-3 sound): a worker that copies the PES payload bytes of the audio PID straight
//    from the transport stream into a raw .ac3 file, in file order.
#include <QString>

#include <cstdint>
#include <vector>

#include "avchd/AVCSource.h"
#include "foundation/AudioGraphJob.h"
#include "foundation/ExportWorker.h"
#include "foundation/FileAccess.h"

class CAVCAudioGraph : public CAudioGraphJob {
public:
    CAVCAudioGraph();

    // Builds the graph; on failure the error text says which step failed.
    HRESULT Build(const QString& input, const QString& output);

private:
    int64_t SourceReadPosition() const override { return m_pin->LastReadPosition(); }

    CAVCSourcePin* m_pin = nullptr; // held by the source
};

class CAVCAudioExtractor : public CExportWorker {
public:
    CAVCAudioExtractor();
    ~CAVCAudioExtractor() override;

    // Opens the clip and finds its packet layout; false with Stage() and LastError() set (1 open, 2 read or
    // seek, 5 memory, 6 not a usable stream) and nothing left open.
    bool Open(const QString& path);
    // Transport packets in the clip (the progress total; Progress() counts the packets examined).
    uint64_t PacketTotal() const { return m_packetTotal; }
    int32_t PacketStride() const { return m_stride; }
    int64_t FirstPacketOffset() const { return m_firstPacketOffset; }

    // The payload bytes of one audio packet that go to the output, given the bytes of its PES still to
    // come (a budget of payload bytes; unbounded when the PES length is 0); the budget is updated. Empty for
    // a packet that carries none. Static for fuzzing.
    static std::span<const uint8_t> AudioPayload(const uint8_t* packet188, int64_t& remaining);

protected:
    bool Run() override;

private:
    QString m_inputPath;
    UniqueFileHandle m_in;
    std::vector<uint8_t> m_buffer;
    int32_t m_stride = 188, m_prefix = 0;
    int64_t m_firstPacketOffset = 0;
    uint16_t m_pid = 0xFFFF;
    uint64_t m_packetTotal = 0;
};
