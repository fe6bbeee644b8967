/*
 * Reads a movie's tables through CMP4RawReader to classify its video and to locate DV frames. Each
 * function opens its own reader on the caller's handle, so neither depends on the other having
 * run. The probe writes its result only after its checks pass, while the index builder clears its
 * output early and may leave it partly filled when it returns false.
 */
#include "dv/DVFileMp4Probe.h"

#include <algorithm>
#include <new>

#include "mp4/MP4RawReader.h"

namespace {

// The first character sits in the lowest byte, giving 0x64737664.
constexpr uint32_t kDvsdEntry = 'd' | ('v' << 8) | ('s' << 16) | (static_cast<uint32_t>('d') << 24);

bool IsDvTrack(const CMP4Track* t)
{
    return t && (t->Kind() == MP4_KIND_DV25 || t->GetFormat()->fourcc == kDvsdEntry);
}

} // namespace

bool ProbeMp4File(DVFileHandle file, Mp4ProbeResult& result)
{
    CMP4RawReader reader;
    if (reader.Open(file) != S_OK) return false;
    const CMP4Track* video = reader.GetVideoTrack();
    if (!video || !video->GetSampleTable()) return false;
    uint32_t kind;
    const bool dv = IsDvTrack(video);
    switch (video->Kind()) {
    case MP4_KIND_H264: kind = 1; break;
    case MP4_KIND_MPEG4: kind = 2; break;
    case MP4_KIND_MPEG2: kind = 3; break;
    default:
        if (!dv) return false;
        kind = 4;
        break;
    }
    // The audio kind matters only for other video; a DV movie passes whatever its sound is.
    if (!dv) {
        switch (reader.GetAudioKind()) {
        case MP4_AUDIO_NONE:
        case MP4_AUDIO_AAC:
        case MP4_AUDIO_AC3:
        case MP4_AUDIO_PCM_LE:
        case MP4_AUDIO_PCM_BE: break;
        default: return false;
        }
    }
    result.codec = video->GetFormat()->fourcc;
    result.streamKind = kind;
    result.sampleCount = video->GetSampleTable()->GetSampleCount();
    return true;
}

bool BuildMp4DvIndex(DVFileHandle file, int64_t fileSize, Mp4DvIndex& index)
{
    CMP4RawReader reader;
    if (reader.Open(file) != S_OK) return false;
    const CMP4Track* video = reader.GetVideoTrack();
    const CMP4SampleTable* table = video ? video->GetSampleTable() : nullptr;
    if (!table) return false;
    const int32_t count = table->GetSampleCount();
    if (count <= 0 || table->GetLargestSampleSize() <= 0) return false;
    index = {};
    try {
        // With room for count entries made here, the push_backs below need no new memory.
        index.offsets.reserve(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        return false;
    }
    index.frameSize = static_cast<uint32_t>(table->GetLargestSampleSize());
    const int32_t fixed = table->GetFixedSampleSize();
    int64_t previous = 0, lastPresent = 0;
    int32_t lastSize = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int64_t offset = static_cast<int64_t>(table->GetSampleOffset(i));
        const int32_t size = fixed > 0 ? fixed : table->GetSampleSize(i);
        lastSize = size;
        // A sample outside the file is as good as missing.
        if (size > 4 && offset > 0 && offset + size <= fileSize) {
            index.offsets.push_back(offset);
            ++index.presentFrames;
            // Distance from the present frame before, or from the file start for the first:
            // offsets 1000, 121000 and 361000 give 1000, 120000 and 240000, so 240000 stays.
            index.largestSegment = std::max(index.largestSegment, offset - previous);
            previous = offset;
            lastPresent = offset;
        } else {
            // The placeholder keeps entry i matching sample i.
            index.offsets.push_back(-1);
        }
    }
    // The tail counts too: a 700000-byte file whose last frame of 120000 bytes starts at 361000
    // leaves 219000.
    index.largestSegment = std::max(index.largestSegment, fileSize - lastSize - lastPresent);
    return index.presentFrames > 0;
}
