#pragma once
// Writes the 16-bit PCM sound of an MP4 or MOV file ('sowt' or 'twos', two mono tracks joined as stereo)
// into a WAV file: file source -> MP4 demultiplexer -> WAV writer -> file writer, run without a clock.
// AAC and AC-3 sound is copied by CMP4AudioExtractor instead.
#include "foundation/GraphJob.h"

class CMP4AudioGraph : public CGraphJob
{
public:
    CMP4AudioGraph();
    ~CMP4AudioGraph() override;

    HRESULT Build(const QString &input, const QString &output);
    // Data bytes the WAV writer has written; E_NOINTERFACE (and 0) before Build made it.
    HRESULT GetAudioBytesWritten(uint64_t *bytes) const;
    // Owner, after Stop and deleting the job: true when the WAV file is complete.
    static bool FinishOutput(long code, HRESULT stopResult) { return code == EC_COMPLETE && SUCCEEDED(stopResult); }

private:
    class CWavDestFilter *m_wavDest = nullptr; // held by the graph
};
