#pragma once
// CM2TAudioGraph: copies the audio of an HDV transport stream (1080 or 720 lines) into a WAV file.
// "M2T reader" feeds the platform's MPEG-2 demultiplexer; its "Audio" pin goes, through whatever MPEG
// audio decoder the intelligent connection inserts, into "Wav Dest" and the file writer. Without a
// decoder the WAV file holds the MPEG audio frames (format tag 0x50). Run without a clock; owner's thread.
#include <QString>

#include "foundation/AudioGraphJob.h"
#include "hdv/M2TSource.h"

class CM2TAudioGraph : public CAudioGraphJob {
public:
    CM2TAudioGraph();

    HRESULT Build(const QString& output, bool is720, const QString& input);
    // The format tag the WAV file was written with.
    uint16_t FormatTag() const { return m_wavDest ? m_wavDest->m_wFormatTag : 0; }

private:
    int64_t SourceReadPosition() const override { return m_pin->LastReadPosition(); }

    CM2TSourcePinBase* m_pin = nullptr; // held by the source
};
