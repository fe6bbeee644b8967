#pragma once
// CPSAudioGraph: extracts the audio of an MPEG-2 program stream. "PS reader" feeds the platform's
// MPEG-2 demultiplexer, whose "Audio" pin carries the file's audio stream: AC-3 goes as raw bytes into
// "AC3 Writer"; 16-bit LPCM through "Audio Sizer" (big-endian samples swapped) and MPEG-1 audio through
// the MPEG audio decoder into "Wav Dest" and the file writer. Run without a clock; owner's thread.
#include <QString>

#include "foundation/AudioGraphJob.h"
#include "foundation/DumpFilter.h"
#include "platform/graph/TransInPlaceFilter.h"
#include "ps/PSSource.h"

// "AC3 Trim": drops the bytes of the first sample that come before the first AC-3 frame (the tail of a
// frame that began before the stream does), once; every later byte passes unchanged. A failure of the
// writer after it is reported to the graph as an error abort.
class CPSAc3TrimTrans : public CTransInPlaceFilter {
public:
    // lead: the bytes the first packet holds before its first frame (first access unit pointer - 1).
    CPSAc3TrimTrans(int lead, HRESULT* phr = nullptr);
    HRESULT CheckInputType(const CMediaType* mt) override;
    HRESULT Transform(IMediaSample* sample) override;
    // A writer that refuses a sample (its disk ran full) ends the run as an error, not as a silent stop.
    HRESULT Receive(IMediaSample* sample) override;

private:
    int m_lead;
    bool m_failed = false; // streaming thread
    bool m_done = false; // streaming thread
};

class CPSAudioGraph : public CAudioGraphJob {
public:
    CPSAudioGraph();

    HRESULT Build(const QString& source, const QString& output);
    // The WAV writer's audio bytes, else whether the AC-3 writer wrote (its last write); 0: no audio came.
    int32_t GetAudioBytesWritten() const;

    int AudioKind() const { return m_kind; }

private:
    int64_t SourceReadPosition() const override { return m_pin->LastReadPosition(); }

    CPSSourcePin* m_pin = nullptr; // held by the source
    ComPtr<CDump> m_dump;
    int m_kind = 0;
};
