#pragma once
// Writes the 16-bit PCM sound of an MP4 or MOV file ('sowt' or 'twos', two mono tracks joined as stereo)
// into a WAV file: file source -> MP4 demultiplexer -> WAV writer -> file writer, run without a clock.
// AAC and AC-3 sound is copied by CMP4AudioExtractor instead.
#include "foundation/AudioGraphJob.h"

class CMP4AudioGraph : public CAudioGraphJob
{
public:
    CMP4AudioGraph();

    HRESULT Build(const QString &input, const QString &output);
    // Data bytes the WAV writer has written; E_NOINTERFACE (and 0) before Build made it.
    HRESULT GetAudioBytesWritten(uint64_t *bytes) const;
};
