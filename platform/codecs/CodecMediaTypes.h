#pragma once
// Between the graph's media types and FFmpeg: which decoder a compressed type asks for, the uncompressed
// video and audio types the codec filters offer, and how a picture lies in a sample of a given type.
#include <vector>

#include "platform/codecs/AudioResampler.h"
#include "platform/codecs/DecoderCore.h"
#include "platform/codecs/VideoConverter.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/MediaType.h"

namespace vokt::codecs
{

// What a video stream looks like, as far as the output types need it.
struct VideoDesc {
    int width = 0, height = 0;
    REFERENCE_TIME avgTimePerFrame = 0;
    int aspectX = 0, aspectY = 0; // picture aspect, 0 when unknown
    bool interlaced = false;
    DWORD bitRate = 0;
};

// The FFmpeg decoder and its set-up for a compressed type; false when no decoder of ours takes it.
bool DecoderSetupFromMediaType(const CMediaType &mt, DecoderSetup *out);
// Size, frame time and aspect of a video type (any of VideoInfo, VideoInfo2, MPEG2Video).
bool VideoDescFromMediaType(const CMediaType &mt, VideoDesc *out);

// Pixel format of an uncompressed subtype (RGB32 read as BGR0, written as BGRA), or NONE.
AVPixelFormat PixelFormatOfSubtype(const GUID &subtype, bool forWriting);
// The uncompressed subtype's bit count and compression code for a bitmap header.
bool BitmapFieldsOfSubtype(const GUID &subtype, WORD *bitCount, DWORD *compression);
// How a picture of an uncompressed video type lies in a sample.
bool PictureLayoutFromMediaType(const CMediaType &mt, PictureLayout *out, bool forWriting = false);

// An uncompressed video type (VideoInfo or VideoInfo2), RGB bottom-up as bitmaps are.
CMediaType MakeVideoType(const GUID &subtype, const VideoDesc &desc, bool videoInfo2);
// The types a video decoder offers, in its order of preference.
std::vector<CMediaType> DecoderOutputTypes(const VideoDesc &desc);

// 16-bit PCM (WAVEFORMATEXTENSIBLE above two channels).
CMediaType MakePcmType(int sampleRate, int channels, int bits = 16);
// The sample format of a PCM or DVD LPCM audio type.
bool AudioFormatFromMediaType(const CMediaType &mt, AudioFormat *out);

// Parameter sets of length-prefixed H.264 (the sequence header of an 'AVC1' type) as an avcC record.
std::vector<uint8_t> AvcConfigFromParameterSets(const uint8_t *p, size_t n, int nalLengthSize);

} // namespace vokt::codecs
