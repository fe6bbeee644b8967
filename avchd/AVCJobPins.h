#pragma once
// The sound pin the AVCHD jobs ask of the platform's MPEG-2 demultiplexer: AC-3 or LPCM, as the source
// describes it.
#include <QString>

#include "platform/mpeg2/Mpeg2Demultiplexer.h"

// The "Audio" pin's type: AC-3 (wave format 0x2000) or 16/24-bit PCM, from the source's description.
CMediaType AudioPinType(int kind, int sampleRate, int bitRate, int bitsPerSample, int channels, int ac3FrameSize);
