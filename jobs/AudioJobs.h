#pragma once
// Audio extraction of the HDV, AVCHD, program-stream and MP4/MOV families (the DV one is in DVJobs.h): the
// kind of sound a file holds, and the job that writes it as WAV or copies it as it is.
#include <QString>

#include "avchd/AVCAudioJobs.h"
#include "hdv/M2TAudioGraph.h"
#include "jobs/JobSetup.h"
#include "mp4/MP4AudioExtractor.h"
#include "mp4/MP4AudioGraph.h"
#include "ps/PSAudioGraph.h"

// The kind of sound of an input (kAudioKind... of the stream probes, MP4_AUDIO_... for MP4/MOV).
struct AudioProbe {
    enum Result { Ok, OpenFailed, ProbeFailed } result = ProbeFailed;
    int32_t kind = 0;
    uint32_t code = 0; // errno of a failed open
};
AudioProbe ProbeTsAudio(const QString& input);  // AVCHD
AudioProbe ProbePsAudio(const QString& input);  // program stream
AudioProbe ProbeMp4Audio(const QString& input); // MP4/MOV
// The extension of the extracted sound (".wav", ".ac3", ".aac"); empty when the family offers no extraction
// of that kind. `family`: 'A' AVCHD, 'P' program stream, 'M' MP4/MOV.
QString AudioOutputExtension(char family, int32_t kind);

// HDV (1080 or 720 lines) into WAV.
JobSetup<CM2TAudioGraph> SetUpM2TAudio(const QString& input, const QString& output, bool is720, JobNotify notify);
// AVCHD LPCM into WAV.
JobSetup<CAVCAudioGraph> SetUpAVCAudio(const QString& input, const QString& output, JobNotify notify);
// AVCHD AC-3 copied; `length` in packets / 256 (the unit of its progress / 256).
JobSetup<CAVCAudioExtractor> SetUpAVCAudioCopy(const QString& input, const QString& output);
// Program stream into WAV or AC-3.
JobSetup<CPSAudioGraph> SetUpPSAudio(const QString& input, const QString& output, JobNotify notify);
// MP4/MOV PCM into WAV.
JobSetup<CMP4AudioGraph> SetUpMP4Audio(const QString& input, const QString& output, JobNotify notify);
// MP4/MOV AC-3 or AAC copied; `length` in samples.
JobSetup<CMP4AudioExtractor> SetUpMP4AudioCopy(const QString& input, const QString& output);
