#pragma once
// CDVAudioGraph: writes the audio of a DV AVI (type 1 or 2) or raw DV file into a WAV file. The audio of
// interleaved DV comes out of the DV splitter; a type-2 AVI gives its own PCM stream. Run without a
// clock; the WAV header is written when the graph stops. An output that is the input is refused.
#include "foundation/AudioGraphJob.h"

class CDVAudioGraph : public CAudioGraphJob {
public:
    CDVAudioGraph();

    // A build failure with NoAudio() set means the source has no audio stream (no error text then).
    HRESULT Build(const QString& output, const QString& input, bool rawDv);
    bool NoAudio() const { return m_noAudio; }

private:
    HRESULT AddSource(const QString& input, bool rawDv, ComPtr<IBaseFilter>* source);

    bool m_noAudio = false;
};
