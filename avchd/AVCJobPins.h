#pragma once
// The pin types of AVCHD streams: the H.264 video type (the player's demultiplexer and the jobs' pins on
// the platform's MPEG-2 demultiplexer), and the sound pin the jobs ask for: AC-3 or LPCM, as the source
// describes it.
#include <QString>
#include <vector>

#include "platform/mpeg2/Mpeg2Demultiplexer.h"

// The "Audio" pin's type: AC-3 (wave format 0x2000) or 16/24-bit PCM, from the source's description.
CMediaType AudioPinType(int kind, int sampleRate, int bitRate, int bitsPerSample, int channels, int ac3FrameSize);

// The H.264 "Video" type: the coded size in the header, the size shown (as the SPS crops it) in the
// rectangles, the parameter sets after it. Samples of a fixed size carry no temporal compression flag.
CMediaType H264VideoType(int codedWidth, int codedHeight, int shownWidth, int shownHeight, uint32_t aspectX,
                         uint32_t aspectY, int profile, int level, const std::vector<uint8_t>& parameterSets,
                         bool fixedSizeSamples);
