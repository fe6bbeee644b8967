#pragma once
// The pins the AVCHD jobs ask of the platform's MPEG-2 demultiplexer: the sound (AC-3 or LPCM, as the
// source describes it), the private Vaux packets, each mapped to its PID.
#include <QString>

#include "platform/mpeg2/Mpeg2Demultiplexer.h"

// The "Audio" pin's type: AC-3 (wave format 0x2000) or 16/24-bit PCM, from the source's description.
CMediaType AudioPinType(int kind, int sampleRate, int bitRate, int bitsPerSample, int channels, int ac3FrameSize);
// The "Vaux" pin's type: a stream of transport payloads without a format.
CMediaType VauxPinType();
// A pin of the type mapped to one PID. On failure *step says what failed: 1 create, 2 query, 3 assign.
HRESULT MakeDemuxPin(IMpeg2Demultiplexer* demux, const CMediaType& type, const QString& name, ULONG pid,
                     ComPtr<IPin>* pin, int* step);
// "Could not create audio pin" and its kin for a failed step.
QString DemuxPinFailure(int step, const QString& what);
