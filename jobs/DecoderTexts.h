#pragma once
// What is said when a job needs a decoder the settings do not name: the main window's box (its caption and
// text) and the batch log's line, which names the decoder by the same caption. Numbered as a failed MP4/MOV
// build names the missing one.
#include <QString>
#include <cstdint>

enum MissingDecoder : int32_t {
    kMissingAvcDecoder = 1,
    kMissingMpeg4Decoder = 2,
    kMissingMpeg2Decoder = 3,
    kMissingAacDecoder = 4,
    kMissingAc3Decoder = 5,
};

struct MissingDecoderText {
    QString caption;
    QString text;
    bool audio; // the audio decoders' help topic, else the video decoders'
};

// The texts of that decoder; null for a number that names none.
inline const MissingDecoderText* FindMissingDecoderText(int32_t missing)
{
    // The five messages differ only in the decoder's name and kind.
    static const auto make = [](const QString& caption, const QString& article, const QString& name, bool audio) {
        const QString section = audio ? QStringLiteral("Audio Decoders") : QStringLiteral("Video Decoders");
        return MissingDecoderText{
            caption,
            QStringLiteral("VOKT Pro is not yet configured with %1.\r\n\r\nPlease go to the \"%2\" section of the "
                           "Tools>Options dialog and select a third-party %3 from the list of those which are "
                           "installed on your PC. If the list is empty then your PC does not have a suitable %3 "
                           "installed, and you will need to install one before proceeding.\r\n\r\nFor more details, "
                           "see the \"Options - %2\" help topic.")
                .arg(article, section, name),
            audio};
    };
    static const MissingDecoderText kTexts[] = {
        make(QStringLiteral("No AVC video decoder configured"), QStringLiteral("an AVC video decoder"),
             QStringLiteral("AVC video decoder"), false),
        make(QStringLiteral("No MPEG-4 Part 2 video decoder configured"),
             QStringLiteral("a \"MPEG-4 Part 2\" video decoder"), QStringLiteral("MPEG-4 Part 2 video decoder"), false),
        make(QStringLiteral("No MPEG-2 video decoder configured"), QStringLiteral("a MPEG-2 video decoder"),
             QStringLiteral("MPEG-2 video decoder"), false),
        make(QStringLiteral("No AAC audio decoder configured"), QStringLiteral("a third-party AAC audio decoder"),
             QStringLiteral("AAC audio decoder"), true),
        make(QStringLiteral("No AC-3 audio decoder configured"), QStringLiteral("a third-party AC-3 audio decoder"),
             QStringLiteral("AC-3 audio decoder"), true),
    };
    if (missing < kMissingAvcDecoder || missing > kMissingAc3Decoder) return nullptr;
    return &kTexts[missing - 1];
}
