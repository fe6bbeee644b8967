/*
 * Holds the fixed data that makes one decoder scan and one selection dialog serve five kinds of
 * decoder. The table is built once, on the first request, and then handed out by reference;
 * callers pick a row by the enum value, so the rows must stand in the order of DecoderKind. Each
 * row copies the shared reject list for video or audio, extended for some kinds, and IsRejected
 * searches that copy.
 */
#include "options/DecoderKinds.h"

#include <algorithm>

#include "platform/codecs/CodecIds.h"
#include "platform/codecs/DmoInterfaces.h"
#include "platform/graph/MediaType.h"

namespace
{

// Decoders known to misbehave in the program's graphs; every video or audio list leaves them out.
const std::vector<CLSID> kRejectedVideo = {
    MakeGuid(0xFF890B51, 0xA4C5, 0x4B19, 0x87, 0xCF, 0x65, 0xD8, 0x6E, 0xC1, 0x2F, 0x1C),
    MakeGuid(0xFF890B41, 0xA4C5, 0x4B19, 0x87, 0xCF, 0x65, 0xD8, 0x6E, 0xC1, 0x2F, 0x1C),
    MakeGuid(0xFF890B61, 0xA4C5, 0x4B19, 0x87, 0xCF, 0x65, 0xD8, 0x6E, 0xC1, 0x2F, 0x1C),
    MakeGuid(0x25AD5750, 0x4DE0, 0x4CF8, 0x95, 0x2A, 0x2A, 0xEF, 0x53, 0xAC, 0x43, 0x21),
    MakeGuid(0x25AD5780, 0x4DE0, 0x4CF8, 0x95, 0x2A, 0x2A, 0xEF, 0x53, 0xAC, 0x43, 0x21),
    MakeGuid(0x25AD5720, 0x4DE0, 0x4CF8, 0x95, 0x2A, 0x2A, 0xEF, 0x53, 0xAC, 0x43, 0x21),
    MakeGuid(0x25AD5740, 0x4DE0, 0x4CF8, 0x95, 0x2A, 0x2A, 0xEF, 0x53, 0xAC, 0x43, 0x21),
    MakeGuid(0x25AD5760, 0x4DE0, 0x4CF8, 0x95, 0x2A, 0x2A, 0xEF, 0x53, 0xAC, 0x43, 0x21),
};
// Two of these ids also stand in the video list. The lists stay separate because a row takes only
// one of them, so an id to be refused for both media has to be entered twice.
const std::vector<CLSID> kRejectedAudio = {
    MakeGuid(0x214CD0D1, 0xFC06, 0x41B1, 0x8B, 0xB8, 0x84, 0xDA, 0x4C, 0xFB, 0x17, 0xD9),
    MakeGuid(0x866DFE40, 0x5582, 0x4FA6, 0xB4, 0xBC, 0x66, 0x57, 0x81, 0xA0, 0x07, 0xE6),
    MakeGuid(0x25AD5730, 0x4DE0, 0x4CF8, 0x95, 0x2A, 0x2A, 0xEF, 0x53, 0xAC, 0x43, 0x21),
    MakeGuid(0x25AD5770, 0x4DE0, 0x4CF8, 0x95, 0x2A, 0x2A, 0xEF, 0x53, 0xAC, 0x43, 0x21),
    MakeGuid(0x25AD5780, 0x4DE0, 0x4CF8, 0x95, 0x2A, 0x2A, 0xEF, 0x53, 0xAC, 0x43, 0x21),
    MakeGuid(0x25AD5720, 0x4DE0, 0x4CF8, 0x95, 0x2A, 0x2A, 0xEF, 0x53, 0xAC, 0x43, 0x21),
};

// The first list is taken by value and extended, so the shared constant lists are never changed.
// Order and duplicates do not matter to IsRejected, which only looks for a match.
std::vector<CLSID> Joined(std::vector<CLSID> first, const std::vector<CLSID> &then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// The text for what must bring its own article, as in "an H.264 video decoder", because it is
// dropped into the middle of a sentence. The hint about a separate configuration program is asked
// for by the three video kinds and not by the two audio kinds.
QString RemovalText(const char *what, bool configurationHint)
{
    QString text = QStringLiteral("The property changes you made have rendered the decoder no longer suitable as %1 "
                                  "in VOKT Pro. The decoder has therefore been removed from the list.")
                       .arg(QLatin1String(what));
    if (configurationHint)
        text += QStringLiteral("\r\n\r\nSome decoders are supplied with a separate configuration program that you can "
                               "use to change the decoder's properties back to their previous settings. The decoder "
                               "will then reappear in the list.");
    return text;
}

// Rows are filled by position, so the values must follow the member order of DecoderKindInfo
// exactly. Neighbours of the same type, such as the dialog id, width and height or the run of
// texts, can be swapped without any complaint from the compiler. A new kind needs its row at the
// position of its enum value.
std::vector<DecoderKindInfo> BuildTable()
{
    std::vector<DecoderKindInfo> t;
    // The extra id is refused for MPEG-2 only. This row and the AVC row are the two with a
    // built-in decoder, a second creation attempt after "class not registered" and a help topic
    // (1010) on the empty-list box.
    t.push_back(DecoderKindInfo{
        DecoderKind::Mpeg2,
        MEDIATYPE_Video,
        MEDIASUBTYPE_MPEG2_VIDEO,
        DecoderOutputCheck::Video1080,
        CLSID_OwnMpeg2Decoder,
        QStringLiteral("Intel QuickSync MPEG-2 Video Decoder"),
        Joined({MakeGuid(0x936E6340, 0x19A8, 0x4A58, 0x92, 0xAE, 0x69, 0x5F, 0xD6, 0x4B, 0x94, 0x18)}, kRejectedVideo),
        true,
        true,
        DMOCATEGORY_VIDEO_DECODER,
        179,
        303,
        113,
        QStringLiteral("Select MPEG-2 Video Decoder"),
        QStringLiteral("Select an MPEG-2 Decoder from the above list which is installed on this computer."),
        QStringLiteral("This will be used to decode the video of HDV and MPEG-2 Program Stream files. Please note "
                       "that these are third-party codecs which may not be fully compatible with HDV resolutions."),
        QStringLiteral("Options_Video_Decoders.htm#MPEG2"),
        QStringLiteral("Failed to examine installed MPEG-2 video decoders"),
        QStringLiteral("No suitable installed MPEG-2 video decoders could be found"),
        1010,
        RemovalText("an MPEG-2 video decoder", true)});
    // Asks for the same 1080-line output as MPEG-2, but has its own extra refused id, added to the
    // common video list.
    t.push_back(DecoderKindInfo{
        DecoderKind::Avc,
        MEDIATYPE_Video,
        MEDIASUBTYPE_H264,
        DecoderOutputCheck::Video1080,
        CLSID_OwnAvcDecoder,
        QStringLiteral("Intel QuickSync AVC/H.264 Video Decoder"),
        Joined({MakeGuid(0xCCCE52FD, 0x02CB, 0x482C, 0xAC, 0x81, 0x1E, 0x55, 0xEF, 0x1D, 0x61, 0xEE)}, kRejectedVideo),
        true,
        true,
        DMOCATEGORY_VIDEO_DECODER,
        181,
        303,
        112,
        QStringLiteral("Select AVC/H.264 Video Decoder"),
        QStringLiteral("Select an AVC/H.264 Decoder from the above list that is installed on this computer."),
        QStringLiteral("This will be used to decode the video of AVCHD files and some MP4/MOV files. Please note "
                       "that these are third-party codecs which may not be fully compatible with all AVCHD "
                       "resolutions."),
        QStringLiteral("Options_Video_Decoders.htm#AVC"),
        QStringLiteral("Failed to examine installed AVC video decoders"),
        QStringLiteral("No suitable installed AVC/H.264 video decoders could be found"),
        1010,
        RemovalText("an H.264 video decoder", true)});
    // GUID_NULL makes HasBuiltIn false, so the scan adds no entry of its own and the list holds
    // installed decoders only. Video720 is the looser check: 720 lines are enough and
    // FORMAT_VideoInfo is accepted beside FORMAT_VideoInfo2. The 0 near the end gives the
    // empty-list box no Help button.
    t.push_back(DecoderKindInfo{
        DecoderKind::Mpeg4,
        MEDIATYPE_Video,
        MEDIASUBTYPE_MP4V,
        DecoderOutputCheck::Video720,
        GUID_NULL,
        QString(),
        kRejectedVideo,
        false,
        false,
        DMOCATEGORY_VIDEO_DECODER,
        191,
        295,
        111,
        QStringLiteral("Select MPEG-4 Part 2 Video Decoder"),
        QStringLiteral("Select an MPEG-4 Decoder from the above list which is installed on this computer."),
        QStringLiteral("This will be used to decode the video of some MP4/MOV files. Please note that these are "
                       "third-party codecs which may not be fully compatible with MPEG-4 Part 2 video."),
        QStringLiteral("Options_Video_Decoders.htm#MPEG4"),
        QStringLiteral("Failed to examine installed MPEG-4 Part 2 video decoders"),
        QStringLiteral("No suitable installed MPEG-4 Part 2 video decoders could be found"),
        0,
        RemovalText("an MPEG-4 Part 2 video decoder", true)});
    // The extra id follows the common audio list here, where the video rows put it first; the
    // search gives the same answer either way.
    t.push_back(DecoderKindInfo{
        DecoderKind::Ac3,
        MEDIATYPE_Audio,
        MEDIASUBTYPE_DOLBY_AC3,
        DecoderOutputCheck::Audio,
        GUID_NULL,
        QString(),
        Joined(kRejectedAudio, {MakeGuid(0xE1F1A0B8, 0xBEEE, 0x490D, 0xBA, 0x7C, 0x06, 0x6C, 0x40, 0xB5, 0xE2, 0xB9)}),
        false,
        false,
        DMOCATEGORY_AUDIO_DECODER,
        183,
        284,
        110,
        QStringLiteral("Select AC-3 Audio Decoder"),
        QStringLiteral("Select an AC-3 Decoder from the above list which is installed on this computer."),
        QStringLiteral("This will be used to decode the audio of most AVCHD and MPEG-2 Program Stream files. Please "
                       "note that these are third-party codecs which may not be fully compatible with AVCHD audio."),
        QStringLiteral("Options_Audio_Decoders.htm#AC3"),
        QStringLiteral("Failed to examine installed AC-3 audio decoders"),
        QStringLiteral("No suitable installed AC-3 audio decoders could be found"),
        0,
        RemovalText("an AC-3 audio decoder", false)});
    // The common audio list is used unextended, so the id added for AC-3 is not refused for AAC.
    t.push_back(DecoderKindInfo{
        DecoderKind::Aac,
        MEDIATYPE_Audio,
        MEDIASUBTYPE_RAW_AAC1,
        DecoderOutputCheck::Audio,
        GUID_NULL,
        QString(),
        kRejectedAudio,
        false,
        false,
        DMOCATEGORY_AUDIO_DECODER,
        189,
        284,
        110,
        QStringLiteral("Select AAC Audio Decoder"),
        QStringLiteral("Select an AAC Decoder from the above list which is installed on this computer."),
        QStringLiteral("This will be used to decode the audio of some MP4/MOV files. Please note that these are "
                       "third-party codecs which may not be fully compatible with AAC audio."),
        QStringLiteral("Options_Audio_Decoders.htm#AAC"),
        QStringLiteral("Failed to examine installed AAC audio decoders"),
        QStringLiteral("No suitable installed AAC audio decoders could be found"),
        0,
        RemovalText("an AAC audio decoder", false)});
    return t;
}

} // namespace

// Compares whole class ids; an empty list rejects nothing.
bool DecoderKindInfo::IsRejected(REFCLSID clsid) const
{
    return std::find(rejectList.begin(), rejectList.end(), clsid) != rejectList.end();
}

const DecoderKindInfo &GetDecoderKindInfo(DecoderKind kind)
{
    // A local static is constructed once even when several threads ask at the same moment, and the
    // returned reference stays valid until the program ends. The first call copies this file's
    // reject lists, so it must not come from another file's static initialiser, which could run
    // before they exist.
    static const std::vector<DecoderKindInfo> table = BuildTable();
    // The index is not checked, so kind must be one of the five enumerators.
    return table[size_t(kind)];
}
