#pragma once
// The sample entry of a track: its kind, decoder configuration and picture or sound parameters, the media
// types the demultiplexer can offer for it, and the format handler that delivers its samples.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "mp4/Atom.h"
#include "mp4/FormatHandlers.h"
#include "platform/graph/MediaType.h"

enum MP4TrackKind : int32_t {
    MP4_KIND_NONE = 0,
    MP4_KIND_MPEG4 = 1,
    MP4_KIND_H264 = 2,
    MP4_KIND_H263 = 3,
    MP4_KIND_DV25 = 4,
    MP4_KIND_RAW_VIDEO = 5,
    MP4_KIND_MPEG2 = 6,
    MP4_KIND_AAC = 7,
    MP4_KIND_AC3 = 8,
    MP4_KIND_PCM = 9,
    MP4_KIND_MP3 = 10,
    MP4_KIND_TEXT = 11,
};

inline bool IsVideoKind(int32_t k)
{
    return k >= 1 && k <= 6;
}
inline bool IsAudioKind(int32_t k)
{
    return k >= 7 && k <= 10;
}

// Descriptor header of an MPEG-4 elementary stream descriptor.
struct DescriptorHeader {
    uint8_t tag = 0;
    int32_t headerLength = 0;
    int32_t payloadSize = 0;
};
bool ReadDescriptorHeader(const uint8_t *bytes, int32_t length, DescriptorHeader *out);

class CMP4SampleFormat
{
public:
    CMP4SampleFormat();
    ~CMP4SampleFormat();

    bool ParseSampleEntry(int64_t averageDuration, Atom *entry);
    bool ParseEsds(Atom *esds);

    // Media types offered for the demultiplexer's pin, from index 0 until the first false.
    bool GetMediaType(int index, CMediaType *out) const;
    // Makes an offered type current and creates its handler; false for a type that was not offered.
    bool SetMediaType(const CMediaType &type);
    FormatHandler *GetHandler() const { return m_handler.get(); }
    const CMediaType &GetCurrentMediaType() const { return m_currentType; }
    // A new handler for the kind alone, owned by the caller.
    std::unique_ptr<FormatHandler> CreateHandler() const;

    int32_t kind = MP4_KIND_NONE;
    SharedBytes configuration; // avcC / DecoderSpecificInfo / dac3 / WAVEFORMATEX by kind
    int32_t ConfigurationLength() const { return configuration ? int32_t(configuration->size()) : 0; }
    std::array<uint32_t, 8> dvInfo;
    uint32_t averageByteRate = 0;
    uint32_t averageBitRate = 0;
    uint32_t maximumBitRate = 0;
    bool mpeg2Flag = false;
    int32_t width = 0;
    int32_t height = 0;
    int64_t averageSampleDuration = 0;
    uint32_t fourcc = 0;
    int32_t depth = 0;
    // True once an 'esds' gave an AudioSpecificConfig; an 'mp4a' without one offers no AAC type.
    bool hasAudioSpecificConfig = false;
    // objectTypeIndication of the 'esds' DecoderConfigDescriptor, 0 without one.
    uint8_t objectType = 0;

    // Block alignment of the WAVEFORMATEX configuration (kinds 9 and 10), 0 without one.
    int32_t BlockAlign() const;

private:
    bool ParseChildren(Atom *entry, int64_t childrenStart, uint32_t entryType);

    CMediaType m_currentType;
    std::unique_ptr<FormatHandler> m_handler;
};

// Sampling-frequency table of the AudioSpecificConfig (indexes 0 to 12).
int32_t AacSamplingFrequency(int index);
// The AAC sampling rate an AudioSpecificConfig signals: the table value, doubled for implicit SBR
// (object types other than 5 at 24000 Hz or below); 0 for a reserved index.
int32_t AacOutputRate(const uint8_t *asc, int32_t length);

// Parses the single sample entry of an 'stsd' box into a new format; nullptr when the track cannot be used.
std::shared_ptr<CMP4SampleFormat> ParseSampleDescription(Atom *stsd, int64_t averageDuration, bool mpeg2Flag);
