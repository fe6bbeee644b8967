// The codec layer's entries of the filter catalogue: class id, friendly name, category, merit and the
// input types each filter takes.
#include <mutex>

#include "platform/codecs/AudioDecoderFilter.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/CodecRegistry.h"
#include "platform/codecs/VideoDecoderFilter.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/MediaType.h"

namespace vokt::codecs
{

namespace
{

using TypeList = std::vector<std::pair<GUID, GUID>>;

// Pairs each subtype with the video major type, in the order given, so the entries below can list
// bare subtypes: {dvsd, dvhd} becomes (Video, dvsd), (Video, dvhd).
TypeList VideoOf(std::initializer_list<GUID> subtypes)
{
    TypeList l;
    for (const GUID &s : subtypes)
        l.emplace_back(MEDIATYPE_Video, s);
    return l;
}

TypeList AudioOf(std::initializer_list<GUID> subtypes)
{
    TypeList l;
    for (const GUID &s : subtypes)
        l.emplace_back(MEDIATYPE_Audio, s);
    return l;
}

// Case counts in these codes: 'dv25' and 'DV25' would be two different subtypes. Keep them above
// s_registered: variables of one source file that are initialized at run time are set in order of
// definition, and the initializer of s_registered reads these through CodecCatalogueEntries.
const GUID kDv25 = FourCCGuid(MakeFourCC('d', 'v', '2', '5'));
const GUID kFmp4 = FourCCGuid(MakeFourCC('F', 'M', 'P', '4'));
const GUID kDx50 = FourCCGuid(MakeFourCC('D', 'X', '5', '0'));

} // namespace

std::vector<FilterCatalogueEntry> CodecCatalogueEntries()
{
    std::vector<FilterCatalogueEntry> e;
    // The type list and the factory come in by value and are moved into the entry, so h264, a
    // const list used by two entries, is copied at each call and stays whole.
    auto add = [&](CLSID id, const char *name, FilterCategory cat, DWORD merit, TypeList types, FilterFactory f) {
        FilterCatalogueEntry x;
        x.clsid = id;
        x.friendlyName = QString::fromUtf8(name);
        x.category = cat;
        x.merit = merit;
        x.inputTypes = std::move(types);
        x.factory = std::move(f);
        e.push_back(std::move(x));
    };
    // Both spellings of each code are listed because a subtype GUID carries the case of its
    // characters. The FFmpeg and the QuickSync entry share this list, so a change here alters
    // both.
    const TypeList h264 = VideoOf({MEDIASUBTYPE_H264, MEDIASUBTYPE_h264, MEDIASUBTYPE_AVC1, MEDIASUBTYPE_avc1});

    // Video decoders.
    add(CLSID_DVVideoCodec, "DV Video Decoder", FilterCategory::VideoDecoder, MERIT_PREFERRED,
        VideoOf({MEDIASUBTYPE_dvsd, MEDIASUBTYPE_dvhd, MEDIASUBTYPE_dvsl, kDv25}),
        [](ComPtr<IBaseFilter> *o) { return CreateDvDecoder(o); });
    // The extra 1 puts this entry ahead of plain MERIT_NORMAL, since higher merit is tried first.
    // CreateMpeg2Decoder also serves the QuickSync entry below with another class id and flag, so
    // each factory must pass the id its own entry is registered under.
    add(CLSID_CMPEG2VidDecoderDS, "DTV-DVD Video Decoder", FilterCategory::VideoDecoder, MERIT_NORMAL + 1,
        VideoOf({MEDIASUBTYPE_MPEG2_VIDEO}),
        [](ComPtr<IBaseFilter> *o) { return CreateMpeg2Decoder(CLSID_CMPEG2VidDecoderDS, false, o); });
    add(CLSID_FfmpegH264Decoder, "FFmpeg H.264 Video Decoder", FilterCategory::VideoDecoder, MERIT_NORMAL, h264,
        [](ComPtr<IBaseFilter> *o) { return CreateH264Decoder(CLSID_FfmpegH264Decoder, false, o); });
    add(CLSID_FfmpegMpeg4Decoder, "FFmpeg MPEG-4 Part 2 Video Decoder", FilterCategory::VideoDecoder, MERIT_NORMAL,
        VideoOf({MEDIASUBTYPE_MP4V, MEDIASUBTYPE_mp4v, MEDIASUBTYPE_DIVX, MEDIASUBTYPE_XVID, kFmp4, kDx50}),
        [](ComPtr<IBaseFilter> *o) { return CreateMpeg4Decoder(o); });
    // The program's own QuickSync decoders: never offered by the mapper (do-not-use merit), created by id.
    add(CLSID_OwnMpeg2Decoder, "Intel QuickSync MPEG-2 Video Decoder", FilterCategory::VideoDecoder, MERIT_DO_NOT_USE,
        VideoOf({MEDIASUBTYPE_MPEG2_VIDEO}),
        [](ComPtr<IBaseFilter> *o) { return CreateMpeg2Decoder(CLSID_OwnMpeg2Decoder, true, o); });
    add(CLSID_OwnAvcDecoder, "Intel QuickSync AVC/H.264 Video Decoder", FilterCategory::VideoDecoder, MERIT_DO_NOT_USE,
        h264, [](ComPtr<IBaseFilter> *o) { return CreateH264Decoder(CLSID_OwnAvcDecoder, true, o); });

    // Audio decoders.
    add(CLSID_CMpegAudioCodec, "MPEG Audio Decoder", FilterCategory::AudioDecoder, MERIT_NORMAL,
        AudioOf({MEDIASUBTYPE_MPEG1Payload, MEDIASUBTYPE_MPEG1Packet, MEDIASUBTYPE_MPEG1AudioPayload,
                 MEDIASUBTYPE_MPEG2_AUDIO}),
        [](ComPtr<IBaseFilter> *o) { return CreateMpegAudioDecoder(o); });
    add(CLSID_FfmpegAc3Decoder, "FFmpeg AC-3 Audio Decoder", FilterCategory::AudioDecoder, MERIT_NORMAL,
        AudioOf({MEDIASUBTYPE_DOLBY_AC3, MEDIASUBTYPE_WAVE_DOLBY_AC3}),
        [](ComPtr<IBaseFilter> *o) { return CreateAc3Decoder(o); });
    add(CLSID_FfmpegAacDecoder, "FFmpeg AAC Audio Decoder", FilterCategory::AudioDecoder, MERIT_NORMAL,
        AudioOf({MEDIASUBTYPE_RAW_AAC1, MEDIASUBTYPE_MPEG_ADTS_AAC}),
        [](ComPtr<IBaseFilter> *o) { return CreateAacDecoder(o); });

    // These append to the same vector, so the decoders come first in the list and converters,
    // renderers and encoders follow.
    AppendConverterEntries(e);
    AppendRendererEntries(e);
    AppendEncoderEntries(e);
    return e;
}

bool RegisterCodecFilters()
{
    static std::once_flag once;
    // Later calls do nothing, and a thread that arrives during the first call waits until it has
    // finished. The vector is a temporary that lives until the loop ends, so its entries can be
    // moved out.
    std::call_once(once, [] {
        CFilterCatalogue &c = CFilterCatalogue::Instance();
        for (auto &entry : CodecCatalogueEntries())
            c.Register(std::move(entry));
    });
    // A constant result, there so that the call can initialize s_registered during start-up.
    return true;
}

namespace
{
// Programs that never name a codec class id still find the codecs in the catalogue (the platform's
// link options keep this object in every program).
const bool s_registered = RegisterCodecFilters();
} // namespace

} // namespace vokt::codecs
