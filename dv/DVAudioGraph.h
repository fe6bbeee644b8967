#pragma once
// CDVAudioGraph: writes the audio of a DV AVI (type 1 or 2) or raw DV file into a WAV file. The audio of
// interleaved DV comes out of the DV splitter; a type-2 AVI gives its own PCM stream. Run without a
// clock; the WAV header is written when the graph stops. An output that is the input is refused.
#include "foundation/GraphJob.h"

class CDVAudioGraph : public CGraphJob {
public:
    CDVAudioGraph();
    ~CDVAudioGraph() override;

    // A build failure with NoAudio() set means the source has no audio stream (no error text then).
    HRESULT Build(const QString& output, const QString& input, bool rawDv);
    bool NoAudio() const { return m_noAudio; }

    // Owner, after Stop and deleting the job: a run that ended with an error abort, or whose header could
    // not be written at the stop, leaves no output. True when the WAV file is complete.
    static bool FinishOutput(long code, HRESULT stopResult, const QString& output);

private:
    HRESULT AddSource(const QString& input, bool rawDv, ComPtr<IBaseFilter>* source);

    bool m_noAudio = false;
};
