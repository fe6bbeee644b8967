/*
 * Fills the general page of an HDV stream from two separate reads: one for the picture, timecode
 * and reel data, and one for the MPEG audio. The first must succeed or the page keeps only its
 * labels; the second may fail without affecting the other rows. All 22 labels are created up front
 * and the values are written by fixed index, so a change to the list shifts every assignment after
 * it. The owner supplies the file handle and the graph kind, which decides the subtype alone.
 */
#include "app/properties/FilePropM2T.h"

#include "app/properties/M2TPropScan.h"
#include "foundation/StreamProbes.h"
#include "foundation/Timecode.h"

using namespace props;

PropRows CFilePropM2T::ReadRows()
{
    PropRows rows = LabelRows({"Type:",
                               "Subtype:",
                               "Profile/Level:",
                               "Size:",
                               "Duration:",
                               "",
                               "Frame rate:",
                               "Source frame rate:",
                               "Frame type:",
                               "Video size:",
                               "Display aspect ratio:",
                               "",
                               "Audio format:",
                               "Audio sampling:",
                               "Audio bit rate:",
                               "Channels:",
                               "",
                               "Time zone:",
                               "",
                               "Prem Start timecode:",
                               "Prem Reel:",
                               "Prem Number of frames:"});
    const CPropFile file(m_hFile);
    if (!file.IsOpen()) return rows;
    M2TProperties r;
    if (!ReadM2TProperties(file, r)) return rows;

    MpegAudioParams audio;
    bool haveAudio;
    {
        // The probe reads through the file position; the file model's stays where it was.
        CKeepFilePosition keep(m_hFile);
        haveAudio = ProbeTsMpegAudio(m_hFile, audio);
    }
    // The reset discards anything a failed probe left behind. The format text is then made from
    // version 1 and the struct's default layer.
    if (!haveAudio) {
        audio = MpegAudioParams();
        audio.version = 1;
    }

    rows[0].value = QStringLiteral("MPEG-2 transport stream");
    // Kinds other than 3 and 4, including the default 0, show as Unknown.
    rows[1].value = m_graphKind == 3 ? QStringLiteral("HDV2") : m_graphKind == 4 ? QStringLiteral("HDV1")
                                                                                 : QStringLiteral("Unknown");
    rows[2].value = Mpeg2ProfileName(int(r.profile)) + '@' + Mpeg2LevelName(int(r.level));
    const int64_t size = file.Size();
    if (size >= 0) rows[3].value = SizeText(uint64_t(size));
    QString bitrate; // this page shows no overall bit rate
    // A failed size is negative, and casting it directly to unsigned would make it enormous, so it
    // is clamped to 0 first.
    DurationAndBitrate(r.durationMs, uint64_t(std::max<int64_t>(size, 0)), rows[4].value, bitrate);
    rows[6].value = FrameRateText(r.rateNum, r.rateDen);
    rows[7].value = FrameRateText(r.sourceNum, r.sourceDen);
    rows[8].value = r.frameType == 1 ? QStringLiteral("Interlaced") : r.frameType == 2 ? QStringLiteral("Progressive")
                                                                                     : QString();
    if (r.width != 0) rows[9].value = QString::asprintf("%u x %u", r.width, r.height);
    rows[10].value = r.aspect == 1 ? QStringLiteral("1 x 1")
                     : r.aspect == 2 ? QStringLiteral("4 x 3")
                     : r.aspect == 3 ? QStringLiteral("16 x 9")
                                     : QString();
    rows[12].value = MpegAudioFormatText(audio.version, audio.layer);
    rows[13].value = AudioSamplingText(audio.samplingRate);
    rows[14].value = AudioBitRateText(audio.bitRate);
    rows[15].value = CountText(audio.channels);
    int minutes = 0;
    if (DvZoneMinutes(r.zone, minutes)) rows[17].value = ZoneText(minutes, true, true);
    rows[19].value = r.startTimecode;
    rows[20].value = r.reel;
    // The flag separates an absent count from a count of 0: without it the row stays empty.
    if (r.privateSeen) FormatGroupedUInt64(rows[21].value, r.frames);
    return rows;
}
